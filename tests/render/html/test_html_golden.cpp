// SPDX-License-Identifier: MIT
// Golden pages: each conversation under tests/data/render_html/input is
// rendered and compared with reference/<name>.html. After a reviewed change,
// regenerate the references with tests/data/render_html/update-references.sh.
#include "core/render/html/html_render.hpp"
#include "core/i18n/i18n.hpp"
#include "core/base/text_util.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace ludra {
namespace {

namespace fs = std::filesystem;

// Finds the data under LUDRA_SOURCE_DIR, or under the working directory when that is unset. Each
// .json name from input_names() becomes one MatchesReference test, which renders it with
// render_input() and either writes the reference or compares the two pages, using
// first_difference() for the message.
fs::path data_dir() { return fs::path(get_env("LUDRA_SOURCE_DIR").value_or(".")) / "tests/data/render_html"; }

// A short unified-style report of the first differing lines.
std::string first_difference(const std::string& want, const std::string& got) {
    std::istringstream a(want), b(got);
    std::string la, lb;
    for (int line = 1;; ++line) {
        // Both streams advance before anything is compared, so the line number holds for both.
        const bool ea = !std::getline(a, la);
        const bool eb = !std::getline(b, lb);
        if (ea && eb) return "identical";
        if (ea || eb || la != lb) {
            std::size_t col = 0;
            while (col < la.size() && col < lb.size() && la[col] == lb[col]) ++col;
            // Keeps 80 characters of context: a difference at index 200 shows the text from index
            // 120. The start never passes the end of a line being printed, because col stops at
            // the shorter one.
            const std::size_t from = col > 80 ? col - 80 : 0;
            return "line " + std::to_string(line) + ", column " + std::to_string(col + 1) + "\n- " +
                   (ea ? "<end>" : la.substr(from, 240)) + "\n+ " + (eb ? "<end>" : lb.substr(from, 240));
        }
    }
}

std::string render_input(const fs::path& input) {
    const nlohmann::json doc = nlohmann::json::parse(test::read_text(input));
    // messages, title, url and ts are required, as at() throws without them; the other keys have
    // defaults.
    const MessageList messages = messages_from_json(doc.at("messages"));
    // These overrides last until the function returns, so they cover the render below.
    test::ScopedEnv style("HTML_STYLE", doc.value("style", "modern"));
    test::ScopedEnv font("HTML_FONT_FAMILY", doc.value("font", ""));
    RenderArgs args;
    args.title = doc.at("title").get<std::string>();
    args.url = doc.at("url").get<std::string>();
    args.ts = doc.at("ts").get<std::string>();
    // A missing tag string and an empty one are treated alike: args.tags is left untouched.
    if (!doc.value("tags", "").empty()) args.tags = doc.at("tags").get<std::string>();
    args.is_temporary_chat = doc.value("is_temporary_chat", false);
    args.messages = &messages;
    HtmlRenderOptions options;
    options.logo_folders = {fs::path(get_env("LUDRA_SOURCE_DIR").value_or(".")) / "core/render/assets"};
    return render_html(args, options);
}

class HtmlGolden : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        register_shared_translations();
        set_lang_override("ja");
    }
    void TearDown() override { set_lang_override(std::nullopt); }

    test::TempAppEnv app_;
    // Updating the references runs through this fixture too, so they depend on these settings and
    // on the language.
    test::ScopedEnv tags_{"BODY_INCLUDE_TAGS", "true"};
    test::ScopedEnv stamp_{"BODY_INCLUDE_TIMESTAMP", "true"};
    test::ScopedEnv url_{"BODY_INCLUDE_URL", "true"};
};

TEST_P(HtmlGolden, MatchesReference) {
    const fs::path input = data_dir() / "input" / (GetParam() + ".json");
    const fs::path reference = data_dir() / "reference" / (GetParam() + ".html");
    const std::string page = render_input(input);
    // Update mode writes the page and skips, so such a run is not reported as a passed comparison.
    if (env_truthy("LUDRA_UPDATE_REFERENCES")) {
        test::write_text(reference, page);
        GTEST_SKIP() << "reference written: " << reference;
    }
    ASSERT_TRUE(fs::exists(reference)) << "missing " << reference << "; run update-references.sh";
    const std::string want = test::read_text(reference);
    // EXPECT_EQ would print both whole pages on failure; this prints only the first difference.
    EXPECT_TRUE(want == page) << GetParam() << ": " << first_difference(want, page);
}

std::vector<std::string> input_names() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(data_dir() / "input")) {
        if (entry.path().extension() == ".json") names.push_back(entry.path().stem().string());
    }
    // Directory order is unspecified; sorting keeps the test order stable.
    std::sort(names.begin(), names.end());
    return names;
}

// GoogleTest puts the file stem in the test name, so it may hold only ASCII letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Pages, HtmlGolden, ::testing::ValuesIn(input_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace ludra
