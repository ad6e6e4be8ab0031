// SPDX-License-Identifier: MIT
// Golden files: every folder below tests/data/render_plain holds input.json
// (renderer arguments, language, environment switches, and either the
// messages or the conversation fixture's options) and the expected
// reference.txt and reference.md. Run with LUDRA_UPDATE_REFERENCE=1 (see
// scripts/update-render-plain-reference.sh) to rewrite the references after a
// reviewed change.
#include "core/i18n/i18n.hpp"
#include "core/render/renderers.hpp"
#include "core/base/text_util.hpp"
#include "tests/support/conversation_fixture.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>

namespace ludra {
namespace {

namespace fs = std::filesystem;

// Renders stored cases to text and Markdown and compares each result byte for byte with its
// reference, or overwrites the references when an update is requested. The root folder comes from
// LUDRA_SOURCE_DIR, or from the working directory if that is unset. For each case folder,
// render_case sets up language and switches, renders both formats and resets the language state.
// On a mismatch, line_diff shortens the report to the lines around the first difference.
fs::path data_root() {
    const auto src = get_env("LUDRA_SOURCE_DIR");
    return fs::path(src ? *src : ".") / "tests" / "data" / "render_plain";
}

// A short line diff: the first differing line with two lines of context.
std::string line_diff(const std::string& expected, const std::string& actual) {
    const auto a = split(expected, '\n');
    const auto b = split(actual, '\n');
    // Stops at the first mismatch or at the end of the shorter text, so a missing tail is reported
    // as a difference at that point.
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    std::ostringstream out;
    out << "first difference at line " << (i + 1) << "\n";
    // The test avoids unsigned wraparound near the top: i = 1 starts at 0, while i = 5 starts at 3
    // and shows two equal lines.
    const std::size_t from = i >= 2 ? i - 2 : 0;
    for (std::size_t k = from; k < i; ++k) out << "  " << a[k] << "\n";
    for (std::size_t k = i; k < std::min(a.size(), i + 3); ++k) out << "- " << a[k] << "\n";
    for (std::size_t k = i; k < std::min(b.size(), i + 3); ++k) out << "+ " << b[k] << "\n";
    return out.str();
}

struct GoldenOutput {
    std::string text, markdown;
};

GoldenOutput render_case(const fs::path& dir) {
    const auto input = nlohmann::json::parse(test::read_text(dir / "input.json"));
    MessageList messages;
    // A "fixture" entry takes precedence over "messages". Without either, at() throws and the test
    // fails.
    if (auto f = input.find("fixture"); f != input.end()) {
        test::ConversationOptions o;
        // A missing key falls back to the default already held in the options.
        o.messages = f->value("messages", o.messages);
        o.seed = f->value("seed", o.seed);
        messages = test::make_conversation(o);
    } else {
        messages = messages_from_json(input.at("messages"));
    }
    reset_i18n_for_tests();
    register_shared_translations();
    set_lang_override(input.value("language", std::string("en")));
    // Keeps the overrides alive until the function returns; a plain local inside the loop would
    // end before the rendering.
    std::vector<std::unique_ptr<test::ScopedEnv>> env;
    for (const char* key : {"BODY_INCLUDE_TIMESTAMP", "BODY_INCLUDE_URL", "BODY_INCLUDE_TAGS"}) {
        // A switch that the case does not name is still overridden, with an empty optional.
        std::optional<std::string> value;
        if (auto e = input.find("env"); e != input.end() && e->contains(key)) value = e->at(key).get<std::string>();
        env.push_back(std::make_unique<test::ScopedEnv>(key, value));
    }
    RenderArgs args;
    args.title = input.value("title", std::string());
    args.url = input.value("url", std::string());
    args.ts = input.value("ts", std::string());
    // A missing or null "tags" entry leaves the optional unset, which differs from an empty
    // string.
    if (auto t = input.find("tags"); t != input.end() && t->is_string()) args.tags = t->get<std::string>();
    args.is_temporary_chat = input.value("is_temporary_chat", false);
    // Points at the local list, so both renders must happen before this function returns.
    args.messages = &messages;
    GoldenOutput out{render_text(args), render_markdown(args)};
    reset_i18n_for_tests();
    return out;
}

TEST(RenderPlainGolden, OutputsMatchTheReferences) {
    test::TempAppEnv app;  // no stored settings can leak in
    std::vector<fs::path> cases;
    for (const auto& entry : fs::directory_iterator(data_root())) {
        if (entry.is_directory() && fs::exists(entry.path() / "input.json")) cases.push_back(entry.path());
    }
    // Directory iteration has no fixed order; sorting keeps failure reports stable.
    std::sort(cases.begin(), cases.end());
    // Without a minimum, an almost empty folder would pass with nothing compared.
    ASSERT_GE(cases.size(), 3u) << "golden cases missing under " << data_root();
    const bool update = env_truthy("LUDRA_UPDATE_REFERENCE");
    for (const auto& dir : cases) {
        const GoldenOutput out = render_case(dir);
        const std::pair<const char*, const std::string*> files[] = {{"reference.txt", &out.text},
                                                                   {"reference.md", &out.markdown}};
        for (const auto& [name, actual] : files) {
            const fs::path ref = dir / name;
            // Update mode writes the file and skips the comparison.
            if (update) {
                test::write_text(ref, *actual);
                continue;
            }
            ASSERT_TRUE(fs::exists(ref)) << ref << " missing; run scripts/update-render-plain-reference.sh";
            const std::string expected = test::read_text(ref);
            // EXPECT_EQ continues after a mismatch, so one run reports every differing file. The
            // diff is built only on failure.
            EXPECT_EQ(expected, *actual) << dir.filename() << "/" << name << ": " << line_diff(expected, *actual);
        }
    }
}

}  // namespace
}  // namespace ludra
