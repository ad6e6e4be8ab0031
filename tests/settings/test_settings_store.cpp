// SPDX-License-Identifier: MIT
#include "core/settings/settings_store.hpp"
#include "core/base/text_util.hpp"
#include "core/base/tool_config.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace ludra {
namespace {
using J = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Each test runs in its own temporary data folder and starts without a settings file.
class SettingsTest : public ::testing::Test {
protected:
    test::TempAppEnv env;
    fs::path file() const { return env.data_dir() / "settings.json"; }
    void write(const std::string& text) { test::write_text(file(), text); }
    // Reads the raw file, past the defaults and corrections of load_settings, so a test can tell
    // what was stored from what was only handed back. Parsing throws if the file is no valid JSON.
    J on_disk() const { return J::parse(test::read_text(file())); }
};

TEST_F(SettingsTest, MissingFileGivesEveryDefault) {
    J s = load_settings();
    EXPECT_EQ(s["OUTPUT_FORMAT"], J::array({"html"}));
    EXPECT_EQ(s["TITLE_PARTS"], "date,time,project,title");
    EXPECT_EQ(s["LANGUAGE"], "ja");
    // The default is null and not an empty list, because an empty list would mean that all tags
    // are switched off.
    EXPECT_TRUE(s["TAG_ENABLED"].is_null());
    EXPECT_EQ(s.size(), settings_schema().size());
    // Schema order.
    std::size_t i = 0;
    // Walks settings and schema side by side. This works because the JSON type keeps insertion
    // order, and the equal sizes checked above keep the index within the schema.
    for (auto it = s.begin(); it != s.end(); ++it, ++i) EXPECT_EQ(it.key(), settings_schema()[i].key);
    EXPECT_FALSE(fs::exists(file())) << "reading alone must not create the file";
}

TEST_F(SettingsTest, DamagedFilesGiveDefaultsAndAreLeftUntilTheNextWrite) {
    // An empty file, a cut-off object, values that are valid JSON but no object, and invalid UTF-8
    // inside a string.
    const std::vector<std::string> damaged = {
        "", "{\"LANGUAGE\": \"en\"", "[1, 2, 3]", "\"text\"", "{\"LANGUAGE\": \"\xff\xfe\"}", "null",
    };
    for (const auto& text : damaged) {
        write(text);
        J s = load_settings();
        EXPECT_EQ(s["LANGUAGE"], "ja") << text;
        // Keeping the damaged file leaves the user a chance to repair it by hand.
        EXPECT_EQ(test::read_text(file()), text) << "damaged file must stay until the next write";
    }
    // The file still holds the last damaged text, "null". The update starts from the defaults and
    // replaces it.
    update_settings(J{{"LANGUAGE", "en"}});
    EXPECT_EQ(on_disk()["LANGUAGE"], "en");
}

TEST_F(SettingsTest, WrongTypesAreHandedBackAsStoredWithoutCrashing) {
    write(R"({"TITLE_PARTS": 5, "TAG_LIST": "x", "WINDOW_GEOMETRIES": [1], "DIALOG_TOPMOST": {}})");
    J s = load_settings();
    // load_settings does not correct the type. The typed readers deal with it: setting_text turns
    // the number into "5", while the list and bool readers answer nullopt, so callers must be
    // ready for a missing value.
    EXPECT_EQ(s["TITLE_PARTS"], 5);
    EXPECT_EQ(setting_text("TITLE_PARTS"), "5");
    EXPECT_EQ(setting_string_list("TAG_LIST"), std::nullopt);
    EXPECT_EQ(setting_bool("DIALOG_TOPMOST"), std::nullopt);
}

// stored is raw JSON text that is spliced into the file, so a case can hold any type, quotes
// included.
struct OutputFormatCase {
    std::string stored;
    J expected;
};

TEST_F(SettingsTest, OutputFormatNormalisedOnRead) {
    // Text is split at commas, folded to lower case and stripped of unknown names: "HTML, pdf,
    // doc" gives html and pdf. A list is only filtered, so "PDF" in capitals is unknown and leaves
    // nothing, while the repeated "md" stays. Whenever nothing is left, the default html steps in.
    const std::vector<OutputFormatCase> cases = {
        {R"("HTML, pdf, doc")", J::array({"html", "pdf"})},
        {R"(["PDF"])", J::array({"html"})},
        {R"(["md", "md", 3, "txt"])", J::array({"md", "md", "txt"})},
        {R"(42)", J::array({"html"})},
        {R"("")", J::array({"html"})},
    };
    for (const auto& c : cases) {
        write("{\"OUTPUT_FORMAT\": " + c.stored + "}");
        EXPECT_EQ(load_settings()["OUTPUT_FORMAT"], c.expected) << c.stored;
        // Reading corrects the value in memory only; the file keeps what the user wrote.
        EXPECT_EQ(test::read_text(file()), "{\"OUTPUT_FORMAT\": " + c.stored + "}") << "no rewrite for this alone";
    }
}

TEST_F(SettingsTest, UpdateOutputFormatFoldsCaseAndDropsRepeats) {
    // An update is stricter than a read: "PDF" and "pdf" become one entry, and the first position
    // is kept.
    auto s = update_settings(J{{"OUTPUT_FORMAT", J::array({"PDF", "pdf", "md"})}});
    EXPECT_EQ(s["OUTPUT_FORMAT"], J::array({"pdf", "md"}));
    EXPECT_EQ(on_disk()["OUTPUT_FORMAT"], J::array({"pdf", "md"}));
    // The environment variable has a plural name, unlike the setting, and joins the formats with a
    // comma.
    EXPECT_EQ(get_env("OUTPUT_FORMATS"), "pdf,md");
}

struct MigrationCase {
    std::string key, stored, expected;
};

TEST_F(SettingsTest, MigrationsRewriteTheFile) {
    // Both the plain and the full-width slash turn into an underscore, other characters unfit for
    // file names into their full-width forms, and a separator of 20 characters is cut to 16.
    // Slashes in a date format become underscores too.
    const std::vector<MigrationCase> cases = {
        {"TITLE_SEPARATOR", "/", "_"},
        {"TITLE_SEPARATOR", "\uFF0F", "_"},
        {"TITLE_SEPARATOR", "a:b", "a\uFF1Ab"},
        {"TITLE_SEPARATOR", "12345678901234567890", "1234567890123456"},
        {"DATE_FORMAT", "%Y/%m/%d", "%Y_%m_%d"},
    };
    for (const auto& c : cases) {
        // The unknown key travels along to show that the rewrite neither drops it nor moves it in
        // front of the migrated key.
        write(J{{c.key, c.stored}, {"UNKNOWN_KEY", 1}}.dump());
        EXPECT_EQ(load_settings()[c.key], c.expected) << c.stored;
        J disk = on_disk();
        EXPECT_EQ(disk[c.key], c.expected) << "file rewritten for " << c.stored;
        EXPECT_EQ(disk["UNKNOWN_KEY"], 1);
        EXPECT_EQ(disk.begin().key(), c.key) << "file order kept";
    }
}

// TAG_ENABLED has one meaning: a list names the enabled tags, and a file
// without one (older files) enables every registered tag. Such a file gets
// the list written once, so every reader sees the same tags.
TEST_F(SettingsTest, TagEnabledBecomesTheListItStoodForOnce) {
    // rewritten says whether loading has to store the list in the file; if not, the file must stay
    // the same to the byte.
    struct Case {
        const char* name;
        J stored;  // the file's members
        J expected;
        bool rewritten;
    };
    const J tags = J::array({"alpha", "beta", "gamma"});
    // In the map form only an explicit false switches a tag off: beta is false and gamma true, and
    // alpha, which is not mentioned, stays on. The text form keeps the order of its names. Without
    // registered tags the value stays null, so tags added later are not shut out by an empty list.
    const Case cases[] = {
        {"missing: every tag", {{"TAG_LIST", tags}}, tags, true},
        {"null: every tag", {{"TAG_LIST", tags}, {"TAG_ENABLED", nullptr}}, tags, true},
        {"blank text: every tag", {{"TAG_LIST", "alpha, beta\ngamma"}, {"TAG_ENABLED", "  "}}, tags, true},
        {"text: its names", {{"TAG_LIST", tags}, {"TAG_ENABLED", "gamma, alpha"}}, J::array({"gamma", "alpha"}), true},
        {"map: the tags not switched off", {{"TAG_LIST", tags}, {"TAG_ENABLED", {{"beta", false}, {"gamma", true}}}},
         J::array({"alpha", "gamma"}), true},
        {"an empty list stays empty", {{"TAG_LIST", tags}, {"TAG_ENABLED", J::array()}}, J::array(), false},
        {"a list stays as it is", {{"TAG_LIST", tags}, {"TAG_ENABLED", J::array({"beta"})}}, J::array({"beta"}), false},
        {"no tags: nothing to store", J::object(), nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.stored.dump());
        const std::string before = test::read_text(file());
        const J s = load_settings();
        EXPECT_EQ(s["TAG_ENABLED"], c.expected);
        // Reads the enabled tags once from the loaded settings and once from the raw members, so
        // the migration must not change what a reader sees.
        EXPECT_EQ(enabled_tags_setting(s), enabled_tags_setting(c.stored)) << "the same tags before and after";
        if (c.rewritten) {
            EXPECT_EQ(on_disk()["TAG_ENABLED"], c.expected) << "stored in the file";
            // Once: the next reading finds the list and leaves the file alone.
            const std::string migrated = test::read_text(file());
            // A second load must not find anything left to migrate, or the file would be rewritten
            // on every start.
            load_settings();
            EXPECT_EQ(test::read_text(file()), migrated);
        } else {
            EXPECT_EQ(test::read_text(file()), before) << "file untouched";
        }
    }
}

TEST_F(SettingsTest, NullMeansDefaultAndUnknownKeysSurvive) {
    // The unknown key holds a nested value with a non-ASCII letter, to check that structure and
    // encoding survive loading and saving.
    write(R"({"MY_OWN": {"a": [1, "é"]}, "LANGUAGE": null, "USE_CODE_CHAT_SUBFOLDER": true})");
    J s = load_settings();
    EXPECT_EQ(s["LANGUAGE"], "ja");
    EXPECT_EQ(s["MY_OWN"], (J{{"a", J::array({1, "é"})}}));
    save_settings(s);
    J disk = on_disk();
    EXPECT_EQ(disk["MY_OWN"], s["MY_OWN"]);
    EXPECT_EQ(disk["USE_CODE_CHAT_SUBFOLDER"], true);
    EXPECT_NE(test::read_text(file()).find("é"), std::string::npos) << "non-ASCII stored as is";
    EXPECT_NE(test::read_text(file()).find("\n  \""), std::string::npos) << "two-space indentation";
}

struct ValidationCase {
    std::string key;
    J value;
    bool accepted;
};

TEST_F(SettingsTest, Validation) {
    // Rules differ between keys that look alike. USE_HTML_SUBFOLDER accepts 1 and DIALOG_TOPMOST
    // does not; PDF_MARGIN_MM accepts a number as text and OUTPUT_RETENTION_DAYS does not. A JSON
    // true is refused where a number is wanted. Text is trimmed, so "  x  " is accepted and a
    // blank theme name is refused. A tag pattern must contain {tag}.
    const std::vector<ValidationCase> cases = {
        {"CRASH_BUFFER_AUTO_DELETE_DAYS", true, false},
        {"CRASH_BUFFER_AUTO_DELETE_DAYS", 0, false},
        {"CRASH_BUFFER_AUTO_DELETE_DAYS", 7, true},
        {"CRASH_BUFFER_AUTO_DELETE_DAYS", nullptr, true},
        {"LANGUAGE", "en-US", true},
        {"LANGUAGE", "fr", false},
        {"TAG_PATTERN", "#{tag} ", true},
        {"TAG_PATTERN", "#tag", false},
        {"USE_HTML_SUBFOLDER", "yes", false},
        {"USE_HTML_SUBFOLDER", " TRUE ", true},
        {"USE_HTML_SUBFOLDER", 1, true},
        {"USE_HTML_SUBFOLDER", 2, false},
        {"DIALOG_TOPMOST", "off", true},
        {"DIALOG_TOPMOST", 1, false},
        {"PDF_MARGIN_MM", " 12.5 ", true},
        {"PDF_MARGIN_MM", "abc", false},
        {"PDF_MARGIN_MM", true, false},
        {"OUTPUT_RETENTION_DAYS", "30", false},
        {"LUDRA_ICON_COMPACT", "123456789", false},
        {"LUDRA_ICON_COMPACT", "  x  ", true},
        {"LUDRA_TTK_THEME", "   ", false},
        {"TAG_POSITION", "TAIL", true},
        {"TAG_ENABLED", J::array({"a", 1}), false},
        {"HTML_STYLE", "fancy", false},
        {"OUTPUT_FORMAT", J::array(), true},
    };
    // The rows share one file, so accepted values stay in place for the rows after them.
    for (const auto& c : cases) {
        if (c.accepted) {
            EXPECT_NO_THROW(update_settings(J{{c.key, c.value}})) << c.key << "=" << c.value.dump();
        } else {
            EXPECT_THROW(update_settings(J{{c.key, c.value}}), std::invalid_argument) << c.key << "=" << c.value.dump();
        }
    }
}

TEST_F(SettingsTest, RefusedUpdateWritesNothing) {
    update_settings(J{{"TITLE_PARTS", "title"}});
    auto before = test::read_text(file());
    J partial;
    // A valid change goes in together with a faulty one. The update must check both before
    // writing, otherwise TITLE_PARTS would change although the call fails.
    partial["TITLE_PARTS"] = "date,title";
    partial["LANGUAGE"] = "fr";
    try {
        update_settings(partial);
        FAIL() << "expected a refusal";
    } catch (const std::invalid_argument& e) {
        // The text names the key and the refused value.
        EXPECT_EQ(std::string(e.what()), "Invalid value for LANGUAGE: fr");
    }
    EXPECT_EQ(test::read_text(file()), before);
}

TEST_F(SettingsTest, UnchangedValueWritesNothingAndAppliesNothing) {
    update_settings(J{{"HTML_STYLE", "simple"}});
    auto mtime = fs::last_write_time(file());
    // The first update has set the variable, so it is cleared here. If the second update applied
    // its unchanged value again, the variable would be back.
    test::ScopedEnv clear("HTML_STYLE", std::nullopt);
    // The unknown key raises no error and doesn't count as a change, so there is still nothing to
    // write.
    update_settings(J{{"HTML_STYLE", "simple"}, {"NOT_A_KEY", 1}});
    EXPECT_EQ(fs::last_write_time(file()), mtime);
    EXPECT_EQ(get_env("HTML_STYLE"), std::nullopt) << "no immediate effect without a change";
    EXPECT_FALSE(on_disk().contains("NOT_A_KEY")) << "unknown keys of an update are skipped";
}

TEST_F(SettingsTest, ImmediateEffectsMirrorIntoTheEnvironment) {
    // Clears the variables first, so the values found later must come from the update and not from
    // the surroundings of the test run.
    test::ScopedEnv a("BODY_INCLUDE_URL", std::nullopt), b("DIALOG_TOPMOST", std::nullopt),
        c("TITLE_SEPARATOR", std::nullopt), d("LANGUAGE", std::nullopt);
    update_settings(J{{"BODY_INCLUDE_URL", true}, {"DIALOG_TOPMOST", "off"}, {"TITLE_SEPARATOR", "-"}});
    // Booleans are mirrored as "1" and "0", also when they were given as text such as "off".
    EXPECT_EQ(get_env("BODY_INCLUDE_URL"), "1");
    EXPECT_EQ(get_env("DIALOG_TOPMOST"), "0");
    EXPECT_EQ(get_env("TITLE_SEPARATOR"), "-");
    // Not immediate: no mirror.
    test::ScopedEnv e("TITLE_CONFIRM", std::nullopt);
    update_settings(J{{"TITLE_CONFIRM", true}});
    EXPECT_EQ(get_env("TITLE_CONFIRM"), std::nullopt);
    // The value comes back although this key has no mirror; nullopt is kept for keys that don't
    // exist.
    EXPECT_EQ(apply_setting("TITLE_CONFIRM", false), J(false));
    EXPECT_EQ(apply_setting("NO_SUCH_KEY", 1), std::nullopt);
}

TEST(SettingsNormalisers, FullWidthSubstitution) {
    // All nine characters that are reserved in Windows file names are replaced by their full-width
    // counterparts, and the letters between them stay.
    EXPECT_EQ(translate_fs_chars("a/b\\c:d*e?f\"g<h>i|j"),
              "a\uFF0Fb\uFF3Cc\uFF1Ad\uFF0Ae\uFF1Ff\uFF02g\uFF1Ch\uFF1Ei\uFF5Cj");
    // utf8_length counts characters: four colons stay four characters, although each now takes
    // three bytes instead of one.
    EXPECT_EQ(utf8_length(translate_fs_chars("::::")), 4u);
    // The limit of 16 is counted in characters, too. The result has 16 characters in 48 bytes, and
    // a cut by bytes could split one.
    EXPECT_EQ(normalize_title_separator("日本語の区切り文字がとても長い場合は切り詰める"),
              "日本語の区切り文字がとても長い場");
}

TEST(SettingsEnvText, PythonLikeForms) {
    // Lists and maps use single quotes and booleans are capitalised, unlike JSON. This form also
    // differs from the "1" and "0" of the mirrored settings.
    EXPECT_EQ(setting_env_text(J::array({"html", "md"})), "['html', 'md']");
    EXPECT_EQ(setting_env_text(J(true)), "True");
    EXPECT_EQ(setting_env_text(J(false)), "False");
    EXPECT_EQ(setting_env_text(J(30)), "30");
    EXPECT_EQ(setting_env_text(J("x")), "x");
    EXPECT_EQ(setting_env_text(J{{"k", "v"}}), "{'k': 'v'}");
}

// --- locations ---------------------------------------------------------------------------

class SettingsLocationTest : public ::testing::Test {
protected:
    // dir has to stay the first member: the initialisers of local and app below use its path, and
    // members are initialised in the order of declaration.
    test::TempDir dir;
    // Unsets the override and, further down, the test mode, so that the machine running the tests
    // can't decide which data folder is chosen.
    test::ScopedEnv no_override{"Claude_Ludra_DATA_DIR", std::nullopt};
    test::ScopedEnv local{"LOCALAPPDATA", (dir.path() / "local").string()};
    test::ScopedEnv test_mode{"LUDRA_TEST_MODE", std::nullopt};
    fs::path app = dir.path() / "app";
    void SetUp() override {
        register_tool(claude_tool_config());
        fs::create_directories(app);
        set_app_dir_override(app);
    }
    // The override is global state; without the reset, later tests would go on using a folder that
    // has been deleted.
    void TearDown() override { set_app_dir_override({}); }
};

TEST_F(SettingsLocationTest, SharedPortableTestAndOverride) {
    EXPECT_EQ(data_dir(), dir.path() / "local" / "Claude_Ludra");
    // An empty marker file next to the program is enough: its presence counts, not its contents.
    test::write_text(app / ".test", "");
    EXPECT_EQ(data_dir(), dir.path() / "local" / "Claude_Ludra" / "test");
    // Removed so that the portable marker is tested on its own.
    fs::remove(app / ".test");
    test::write_text(app / ".portable", "");
    EXPECT_EQ(data_dir(), app / "user_data");
    // Set while .portable still exists, which shows that the variable beats the marker. The spaces
    // around the value are trimmed and "~" becomes the home folder.
    test::ScopedEnv over("Claude_Ludra_DATA_DIR", "  ~/elsewhere ");
    EXPECT_EQ(data_dir(), user_home_dir() / "elsewhere");
}

TEST_F(SettingsLocationTest, LegacyTakeOverMergesNewestAndWritesMarker) {
    auto shared = dir.path() / "local" / "Claude_Ludra";
    test::write_text(shared / "installs" / "old" / "settings.json", R"({"TITLE_PARTS": "title", "LANGUAGE": "en"})");
    test::write_text(shared / "installs" / "new" / "settings.json",
                     R"({"TITLE_PARTS": "date,title", "LANGUAGE": "en", "TAG_LIST": ["a"]})");
    auto now = fs::file_time_type::clock::now();
    // The two files were written moments apart, so their times are set by hand: "new" is one hour
    // old and "old" two, which makes the newest one certain.
    fs::last_write_time(shared / "installs" / "old" / "settings.json", now - std::chrono::hours(2));
    fs::last_write_time(shared / "installs" / "new" / "settings.json", now - std::chrono::hours(1));
    test::write_text(shared / "settings.json", R"({"LANGUAGE": "ja"})");

    J s = load_settings();
    // Both legacy files have this key and the newer one wins. LANGUAGE is "en" in both, but the
    // shared file already has "ja", and that stays.
    EXPECT_EQ(s["TITLE_PARTS"], "date,title");
    EXPECT_EQ(s["TAG_LIST"], J::array({"a"}));
    EXPECT_EQ(s["LANGUAGE"], "ja") << "the shared file's keys win";
    EXPECT_EQ(test::read_text(shared / ".settings_migrated"), "PL-131\n");

    // The marker alone decides: a later change of the legacy files is not taken over again.
    test::write_text(shared / "installs" / "new" / "settings.json", R"({"TITLE_PARTS": "project"})");
    // Had the take-over run again, the legacy value "project" could have shown up here.
    EXPECT_EQ(load_settings()["TITLE_PARTS"], "date,title");
}

TEST_F(SettingsLocationTest, NoTakeOverForPortableInstallations) {
    auto shared = dir.path() / "local" / "Claude_Ludra";
    test::write_text(shared / "installs" / "a" / "settings.json", R"({"TITLE_PARTS": "title"})");
    test::write_text(app / ".portable", "");
    // The default shows that the legacy file was not read. The marker stays absent as well, so a
    // later shared installation can still do its take-over.
    EXPECT_EQ(load_settings()["TITLE_PARTS"], "date,time,project,title");
    EXPECT_FALSE(fs::exists(shared / ".settings_migrated"));
}

// --- crash safety ---------------------------------------------------------------------------

TEST_F(SettingsTest, KilledWriterLeavesOldOrNewFileNeverATornOne) {
    J small = load_settings();
    small["TITLE_PARTS"] = "small";
    save_settings(small);
    J big = small;
    big["TITLE_PARTS"] = "big";
    // Two megabytes of padding make each save last longer, so the kill is likely to land in the
    // middle of a write.
    big["PADDING"] = std::string(2 * 1024 * 1024, 'x');

    // The waiting time grows by 7 ms per round, from 3 ms to 80 ms, so the kills hit different
    // points of the writing loop.
    for (int round = 0; round < 12; ++round) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child saves in turn without end and leaves only through SIGKILL, which it can't
            // catch. It therefore never returns into the test framework and gets no chance to tidy
            // up.
            for (;;) {
                save_settings(big);
                save_settings(small);
            }
        }
        ::usleep(3000 + round * 7000);
        ::kill(pid, SIGKILL);
        // Waiting for the child makes sure it is really gone before the file is read; otherwise it
        // could still be writing.
        int status = 0;
        ::waitpid(pid, &status, 0);
        J disk;
        ASSERT_NO_THROW(disk = on_disk()) << "torn file after kill in round " << round;
        std::string parts = disk["TITLE_PARTS"].get<std::string>();
        EXPECT_TRUE(parts == "small" || parts == "big");
        // A file can be valid JSON and still lack data, so the big version must also have its full
        // padding. The small one has none to check.
        if (parts == "big") EXPECT_EQ(disk["PADDING"].get<std::string>().size(), big["PADDING"].get<std::string>().size());
    }
}

}  // namespace
}  // namespace ludra
