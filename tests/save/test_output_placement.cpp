// SPDX-License-Identifier: MIT
#include "core/base/fs_util.hpp"
#include "core/save/output_placement.hpp"
#include "core/settings/settings_store.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ludra {
namespace {
namespace fs = std::filesystem;
using J = nlohmann::ordered_json;

// Checks where output goes and how its text ends its lines: the chosen formats, the save folder,
// the subfolders beneath it and a file name that is still free. The fixture clears the environment
// variables that could override the settings, so a test starts from settings alone and sets a
// variable only where it wants one to win. Its settings helper merges a few keys into the stored
// settings, so keys from an earlier call in the same test stay in force until they are set again.
class PlacementTest : public ::testing::Test {
protected:
    test::TempAppEnv env;
    test::ScopedEnv f1{"OUTPUT_FORMATS", std::nullopt}, f2{"OUTPUT_FORMAT", std::nullopt},
        sd{"SAVE_DIRECTORY", std::nullopt}, ps{"USE_PROJECT_SUBFOLDER", std::nullopt};
    void settings(const J& partial) {
        J s = load_settings();
        for (auto it = partial.begin(); it != partial.end(); ++it) s[it.key()] = it.value();
        save_settings(s);
    }
};

// Text files carry the platform's line ends whatever the message text held.
TEST(LineEndings, TextComesOutWithThePlatformsLineEnd) {
    const std::string nl(kNativeLineEnding);
    struct Case {
        std::string in, out;
    };
    // A line break and a carriage return with line break each become one native end, never a
    // doubled one. A carriage return alone is text and stays.
    const std::vector<Case> cases = {
        {"", ""},
        {"one line", "one line"},
        {"a\nb\n", "a" + nl + "b" + nl},
        {"a\r\nb\nc\r\n", "a" + nl + "b" + nl + "c" + nl},
        {"lone\rcarriage return", "lone\rcarriage return"},
        {"\r\n\r\n", nl + nl},
    };
    for (const auto& c : cases) EXPECT_EQ(to_native_line_endings(c.in), c.out) << c.in;
}

TEST_F(PlacementTest, OutputSetFromEnvironmentThenSettings) {
    struct Case {
        std::optional<std::string> env_plural, env_single;
        J setting;
        std::vector<std::string> expected;
    };
    // The plural variable comes first, then the single one, then the setting, then html. " PDF ,
    // md, doc " is trimmed and lowercased, loses the unknown doc and comes out as md, pdf. "doc"
    // alone leaves nothing, so the setting decides; so does a list written into the single
    // variable.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, J::array(), {"html"}},
        {" PDF , md, doc ", std::nullopt, J::array({"txt"}), {"md", "pdf"}},
        {"doc", std::nullopt, J::array({"txt", "md"}), {"md", "txt"}},
        {std::nullopt, "txt", J::array({"md"}), {"txt"}},
        {std::nullopt, "['html', 'md']", J::array({"pdf"}), {"pdf"}},
        {std::nullopt, std::nullopt, J("html,MD"), {"md", "html"}},
    };
    for (const auto& c : cases) {
        test::ScopedEnv a("OUTPUT_FORMATS", c.env_plural), b("OUTPUT_FORMAT", c.env_single);
        settings(J{{"OUTPUT_FORMAT", c.setting}});
        EXPECT_EQ(current_output_set(), c.expected) << c.env_plural.value_or("-") << " " << c.setting.dump();
    }
}

TEST_F(PlacementTest, SaveDirRules) {
    fs::path def = env.root() / "app" / "Claude_Ludra_Log";
    EXPECT_EQ(current_save_dir(def), def);
    settings(J{{"USE_LUDRA_LOG_SUBFOLDER", false}});
    EXPECT_EQ(current_save_dir(def), def.parent_path());
    // The subfolder key must be turned on again here, because the false stored above would
    // otherwise still hold. The directory is trimmed and gets the last part of the default path
    // appended.
    settings(J{{"SAVE_DIRECTORY", "  /data/chats "}, {"USE_LUDRA_LOG_SUBFOLDER", true}});
    EXPECT_EQ(current_save_dir(def), fs::path("/data/chats/Claude_Ludra_Log"));
    test::ScopedEnv e("SAVE_DIRECTORY", "/env/dir");
    EXPECT_EQ(current_save_dir(def), fs::path("/env/dir/Claude_Ludra_Log"));
}

TEST_F(PlacementTest, FolderOrderAndProjectNames) {
    fs::path save = "/s";
    settings(J{{"USE_TEMPORARY_CHAT_SUBFOLDER", true}, {"USE_GROUP_CHAT_SUBFOLDER", true}, {"USE_PROJECT_SUBFOLDER", true}});
    auto dir = output_dir_for("md", save, OutputPlacement{true, std::string("Alpha"), true, false});
    auto rel = fs::relative(dir, save);
    std::vector<std::string> parts;
    // Iterating over a path yields its components, so four parts mean md, two folders for the kind
    // of chat, and the project innermost.
    for (const auto& p : rel) parts.push_back(p.string());
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0], "md");
    EXPECT_EQ(parts[3], "Alpha");
    // A slash in a project name becomes an underscore, so the name stays one folder; ".." gives no
    // project folder at all.
    EXPECT_EQ(output_dir_for("md", save, OutputPlacement{false, std::string("a/b"), false, false}), save / "md" / "a_b");
    EXPECT_EQ(output_dir_for("md", save, OutputPlacement{false, std::string(".."), false, false}), save / "md");
    // The PDF directory replaces the save folder for pdf, and the string "0" counts as off, so
    // nothing is appended.
    settings(J{{"PDF_SAVE_DIRECTORY", "/pdfs"}, {"USE_PDF_SUBFOLDER", "0"}, {"USE_PROJECT_SUBFOLDER", false}});
    EXPECT_EQ(output_dir_for("pdf", save, OutputPlacement{false, std::string("Alpha"), false, false}), fs::path("/pdfs"));
}

TEST_F(PlacementTest, FreeNamesNeverReuseAnExistingFile) {
    auto d = env.root() / "out";
    fs::create_directories(d);
    EXPECT_EQ(free_output_path(d, "a", ".md"), d / "a.md");
    test::write_text(d / "a.md", "x");
    test::write_text(d / "a (1).md", "x");
    EXPECT_EQ(free_output_path(d, "a", ".md"), d / "a (2).md");
    // Takes each numbered name up to 999 ("a (1).md" exists already). The name returned after that
    // is left open, except that it must be free, start with "a (" and keep its extension.
    for (int i = 2; i <= 999; ++i) test::write_text(d / ("a (" + std::to_string(i) + ").md"), "x");
    auto beyond = free_output_path(d, "a", ".md");
    EXPECT_FALSE(fs::exists(beyond));
    EXPECT_EQ(beyond.extension(), ".md");
    EXPECT_EQ(beyond.filename().string().rfind("a (", 0), 0u);
}

}  // namespace
}  // namespace ludra
