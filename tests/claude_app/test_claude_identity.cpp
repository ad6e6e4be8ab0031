// SPDX-License-Identifier: MIT
#include "claude_app/claude_identity.hpp"
#include "claude_app/early_bootstrap.hpp"
#include "core/settings/settings_store.hpp"
#include "core/base/text_util.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ludra {
namespace {

// Checks how the program classifies Claude addresses, cleans its command line and copies saved
// settings into the environment. Each row here pairs an address with the answers of three separate
// predicates; they do not exclude each other, as a chat address with an incognito parameter is
// both restorable and temporary.
struct UrlCase {
    const char* url;
    bool restorable, family, temporary;
};

TEST(ClaudeUrlPredicates, Table) {
    test::TempAppEnv env;
    // Blanks and letter case do not matter. The parameter must be named exactly "incognito", with
    // or without a value, so "notincognito" does not count.
    const UrlCase cases[] = {
        {"https://claude.ai/chat/123", true, true, false},
        {"  HTTPS://CLAUDE.AI/chat/abc  ", true, true, false},
        {"https://claude.ai/", false, true, false},
        {"https://claude.ai/new?incognito", false, true, true},
        {"https://claude.ai/new?incognito=", false, true, true},
        {"https://claude.ai/chat/1?x=1&incognito=true", true, true, true},
        {"https://example.com/new?incognito", false, false, false},
        {"https://claude.ai/new?notincognito=1", false, true, false},
        {"", false, false, false},
        {"   ", false, false, false},
        {"not a url", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(claude::is_restorable_chat_url(c.url), c.restorable) << c.url;
        EXPECT_EQ(claude::is_claude_family_url(c.url), c.family) << c.url;
        EXPECT_EQ(claude::is_temporary_chat_url(c.url), c.temporary) << c.url;
    }
}

TEST(ParseArgv, TrimsAndDropsBlanks) {
    const char* raw[] = {"prog", "  ", "", " --reset-dialog-geometry ", "x"};
    // The program name is skipped, and of the four remaining arguments two are blank.
    auto args = claude::parse_argv(5, const_cast<char**>(raw));
    EXPECT_EQ(args, (std::vector<std::string>{"--reset-dialog-geometry", "x"}));
    EXPECT_TRUE(claude::is_maintenance_argv(args));
    // The start of a maintenance option is not enough.
    EXPECT_FALSE(claude::is_maintenance_argv({"--reset"}));
}

TEST(SettingsMirror, NeverOverwritesAndRemovesCancelNotify) {
    test::TempAppEnv env;
    // Already set, so the saved "date,title" must not replace it; the variables cleared below are
    // free to be filled.
    test::ScopedEnv keep("TITLE_PARTS", "title");
    test::ScopedEnv fmt("OUTPUT_FORMAT", std::nullopt);
    test::ScopedEnv cancel("CANCEL_NOTIFY", "1");
    test::ScopedEnv topmost("DIALOG_TOPMOST", std::nullopt);
    test::ScopedEnv tags("TAG_ENABLED", std::nullopt);
    nlohmann::ordered_json s = load_settings();
    s["TITLE_PARTS"] = "date,title";
    s["OUTPUT_FORMAT"] = {"html", "md"};
    s["CANCEL_NOTIFY"] = true;
    save_settings(s);
    claude::mirror_settings_into_environment(load_settings());
    EXPECT_EQ(get_env("TITLE_PARTS"), "title");
    // Lists and booleans are written in Python's notation, hence the quotes and "True".
    EXPECT_EQ(get_env("OUTPUT_FORMAT"), "['html', 'md']");
    EXPECT_EQ(get_env("DIALOG_TOPMOST"), "True");
    EXPECT_EQ(get_env("TAG_ENABLED"), std::nullopt) << "null values are not mirrored";
    EXPECT_EQ(get_env("CANCEL_NOTIFY"), std::nullopt);
    // The saved value was true, so the option is switched off in the settings as well as removed
    // from the environment.
    EXPECT_EQ(load_settings()["CANCEL_NOTIFY"], false);
}

}  // namespace
}  // namespace ludra
