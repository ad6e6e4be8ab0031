// SPDX-License-Identifier: MIT
// Lookup, language decision, override and change listeners of the
// translation state, with the stored LANGUAGE in a temporary settings.json.
#include "core/i18n/i18n.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace ludra {
namespace {

// Exercises the translation state shared by the whole process: registered texts, the choice of the
// current language, and the listeners told when it changes. Tests feed the choice through the
// stored LANGUAGE, the environment variable or the override, then read it back with get_lang() or
// t(). Storing a value only writes the file; the next get_lang(), or t() without a language, picks
// it up and notifies, while set_lang_override() notifies by itself. Because the state outlives a
// test, the fixture resets it before and after each one.
const TranslationTable kSmall = {
    {"en", {{"greet", "Hello"}, {"bye", "Goodbye"}}},
    {"ja", {{"greet", "\u3053\u3093\u306B\u3061\u306F"}, {"bye", "\u3055\u3088\u3046\u306A\u3089"}}},
};

// The temporary environment and the unset LANGUAGE are members, so they are in place before SetUp
// resets the state and stay until after TearDown. Without the unset variable, the language of the
// machine running the tests could decide results.
class I18nTest : public ::testing::Test {
protected:
    void SetUp() override { reset_i18n_for_tests(); }
    void TearDown() override { reset_i18n_for_tests(); }

    // Stores LANGUAGE (or nothing) in the temporary settings.json.
    void store_language(std::optional<std::string> code) {
        auto path = env.data_dir() / "settings.json";
        // Removing the file also clears what an earlier row of a table stored; remove() does not
        // fail when there is no file.
        if (!code) {
            std::filesystem::remove(path);
            return;
        }
        // The code is pasted in without JSON escaping, so pass only plain codes without quotes or
        // backslashes.
        test::write_text(path, "{\"LANGUAGE\": \"" + *code + "\"}");
    }

    test::TempAppEnv env;
    test::ScopedEnv lang_env{"LANGUAGE", std::nullopt};
};

// --- lookup ------------------------------------------------------------------------

struct LookupCase {
    const char* key;
    // nullopt and "" are different inputs: with nullopt a failed lookup returns the key, with ""
    // it returns the empty text.
    std::optional<std::string_view> fallback;
    std::optional<std::string_view> lang;
    const char* expected;
};

// The language map is chosen first and the key is looked up in that map only. "greet" in "fr"
// finds no French map and so reads the Japanese one; "missing" in "fr" takes the same path, finds
// nothing there and ends as its own key.
TEST_F(I18nTest, LookupPicksTheLanguageMapOrFallsBack) {
    register_translations(kSmall);
    const LookupCase cases[] = {
        {"greet", std::nullopt, "en", "Hello"},
        {"greet", std::nullopt, "EN", "Hello"},  // codes are lower-cased
        {"greet", std::nullopt, "ja", "\u3053\u3093\u306B\u3061\u306F"},
        {"greet", std::nullopt, "fr", "\u3053\u3093\u306B\u3061\u306F"},  // no map: Japanese
        {"greet", "unused", "en", "Hello"},
        {"missing", "default text", "en", "default text"},
        {"missing", "", "en", ""},  // an empty default is a default
        {"missing", std::nullopt, "en", "missing"},
        {"missing", std::nullopt, "fr", "missing"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(t(c.key, c.fallback, c.lang), c.expected)
            << c.key << " lang=" << c.lang.value_or("-") << " fallback=" << c.fallback.value_or("-");
    }
}

TEST_F(I18nTest, BeforeRegistrationEveryLookupGivesItsDefaultOrKey) {
    EXPECT_EQ(t("settings.title"), "settings.title");
    EXPECT_EQ(t("settings.title", "Settings"), "Settings");
    EXPECT_EQ(t("settings.title", std::nullopt, "en"), "settings.title");
    EXPECT_EQ(t("settings.title", "", "ja"), "");
}

TEST_F(I18nTest, EmptyLanguageMapFallsBackToJapaneseAndNoJapaneseMeansKey) {
    register_translations({{"en", {}}, {"ja", {{"a", "A-ja"}}}});
    EXPECT_EQ(t("a", std::nullopt, "en"), "A-ja");
    // Registering merges into what is already there, so without this reset the Japanese map above
    // would still answer the lookups below.
    reset_i18n_for_tests();
    register_translations({{"en", {{"a", "A-en"}}}});
    EXPECT_EQ(t("a", std::nullopt, "fr"), "a");
    EXPECT_EQ(t("a", "d", "ja"), "d");
}

// The counterpart of the empty map above: one entry is enough for the English map to be chosen,
// and a key it lacks is then not searched for in Japanese.
TEST_F(I18nTest, NoFallbackToTheOtherLanguageForOneMissingKey) {
    register_translations({{"en", {{"only_ja", "x"}}}, {"ja", {{"only_ja", "J"}, {"ja2", "J2"}}}});
    EXPECT_EQ(t("ja2", std::nullopt, "en"), "ja2");
}

TEST_F(I18nTest, LookupWithoutLanguageFollowsTheCurrentLanguage) {
    register_translations(kSmall);
    store_language("en");
    EXPECT_EQ(t("greet"), "Hello");
    store_language("ja");
    EXPECT_EQ(t("greet"), "\u3053\u3093\u306B\u3061\u306F");
}

TEST_F(I18nTest, RegisteringASecondTableChangesOnlyItsKeys) {
    register_translations(kSmall);
    register_translations({{"en", {{"greet", "Hi"}}}, {"fr", {{"greet", "Bonjour"}}}});
    EXPECT_EQ(t("greet", std::nullopt, "en"), "Hi");
    EXPECT_EQ(t("bye", std::nullopt, "en"), "Goodbye");
    EXPECT_EQ(t("greet", std::nullopt, "ja"), "\u3053\u3093\u306B\u3061\u306F");
    EXPECT_EQ(t("greet", std::nullopt, "fr"), "Bonjour");  // a new language is created
}

TEST_F(I18nTest, SharedTableServesBothLanguages) {
    register_shared_translations();
    EXPECT_EQ(t("settings.title", std::nullopt, "en"), "Ludra Settings");
    EXPECT_EQ(t("settings.title"), "Ludra \u8A2D\u5B9A");  // Japanese by default
    EXPECT_EQ(t("no.such.key"), "no.such.key");
}

// --- filling -------------------------------------------------------------------------

TEST(I18nFill, ReplacesKnownNamesOnly) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // In "{a {n}}" the outer braces enclose no known name and stay, while the inner {n} is still
    // found and replaced, which gives "{a 3}". Unpaired braces pass through unchanged.
    const Case cases[] = {
        {"{n} of {total} selected", "3 of 7 selected"},
        {"{n}/{n}", "3/3"},
        {"{tag} stays", "{tag} stays"},
        {"{a {n}}", "{a 3}"},
        {"open { brace", "open { brace"},
        {"close } brace {n", "close } brace {n"},
        {"{}", "{}"},
        {"", ""},
        {"{path}", "{total}"},  // values are not filled again
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fill(c.text, {{"n", "3"}, {"total", "7"}, {"path", "{total}"}}), c.expected) << c.text;
    }
}

// --- language decision -------------------------------------------------------------

struct DecisionCase {
    std::optional<std::string> stored;
    std::optional<std::string> env;
    const char* expected;
};

// Only a stored en settles the matter; anything else leaves it to LANGUAGE, and Japanese is the
// last resort. The stored value may differ in case but must otherwise match whole, while the
// variable may carry a region: "EN-gb" gives en there, but a stored "en-US" does not.
TEST_F(I18nTest, LanguageComesFromStoredValueThenEnvironment) {
    const DecisionCase cases[] = {
        {std::nullopt, std::nullopt, "ja"},
        {"en", std::nullopt, "en"},
        {"EN", std::nullopt, "en"},
        {"ja", "en", "en"},  // a stored ja lets the environment speak
        {"en", "ja", "en"},  // a stored en does not
        {std::nullopt, "en_US", "en"},
        {std::nullopt, "EN-gb", "en"},
        {std::nullopt, "ja_JP.UTF-8", "ja"},
        {std::nullopt, "", "ja"},
        {std::nullopt, "fr", "ja"},
        {"fr", "en", "en"},           // an unknown stored value counts as ja
        {"en-US", std::nullopt, "ja"},  // the stored value must be exactly ja or en
    };
    for (const auto& c : cases) {
        store_language(c.stored);
        test::ScopedEnv e("LANGUAGE", c.env);
        EXPECT_EQ(get_lang(), c.expected) << "stored=" << c.stored.value_or("<none>")
                                          << " env=" << c.env.value_or("<unset>");
    }
}

// JSON that breaks off counts as no stored value, so the lookup neither throws nor stops the
// environment from being asked.
TEST_F(I18nTest, UnreadableSettingsLeaveJapaneseAndTheEnvironmentRule) {
    test::write_text(env.data_dir() / "settings.json", "{\"LANGUAGE\": ");
    EXPECT_EQ(get_lang(), "ja");
    test::ScopedEnv e("LANGUAGE", "en");
    EXPECT_EQ(get_lang(), "en");
}

struct OverrideCase {
    std::optional<std::string_view> value;
    const char* expected;  // stored is en, so a cleared override gives en
};

TEST_F(I18nTest, OverrideIsNormalisedOrCleared) {
    store_language("en");
    test::ScopedEnv e("LANGUAGE", "en");
    const OverrideCase cases[] = {
        {"ja", "ja"},          {"JA-jp", "ja"},     {"ja_JP", "ja"},
        {"en-US", "en"},       {"en_GB", "en"},     {"fr", "en"},
        {"", "en"},            {std::nullopt, "en"},
    };
    for (const auto& c : cases) {
        // An earlier override of ja exposes a call that does nothing: "fr", "" and nullopt must
        // clear it and uncover the stored en, not leave ja in force.
        set_lang_override("ja");  // start from a set override
        set_lang_override(c.value);
        EXPECT_EQ(get_lang(), c.expected) << c.value.value_or("<nothing>");
    }
}

TEST_F(I18nTest, OverrideBeatsStoredValueAndEnvironment) {
    store_language("en");
    test::ScopedEnv e("LANGUAGE", "en");
    set_lang_override("ja");
    EXPECT_EQ(get_lang(), "ja");
    store_language("ja");
    test::ScopedEnv e2("LANGUAGE", "ja");
    set_lang_override("en");
    EXPECT_EQ(get_lang(), "en");
}

// --- listeners ---------------------------------------------------------------------

class Recorder {
public:
    // The callable keeps a pointer to this Recorder, so the Recorder must outlive every
    // notification. Tests declare it before they add listeners.
    std::function<void(const std::string&)> fn(std::string name) {
        return [this, name](const std::string& lang) { calls.push_back(name + ":" + lang); };
    }
    // Hands over the calls and leaves the list empty, so each check sees only what happened since
    // the one before.
    std::vector<std::string> take() { return std::exchange(calls, {}); }
    std::vector<std::string> calls;
};

// After a reset no language has been decided yet, so the first decision counts as a change even
// though it gives the default, ja.
TEST_F(I18nTest, FirstCallNotifiesListenersRegisteredByThen) {
    Recorder rec;
    add_lang_listener(rec.fn("a"));
    add_lang_listener(rec.fn("b"));
    EXPECT_EQ(get_lang(), "ja");
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"a:ja", "b:ja"}));
    EXPECT_EQ(get_lang(), "ja");
    EXPECT_TRUE(rec.take().empty()) << "no change, nobody told";
}

TEST_F(I18nTest, EachChangeNotifiesEveryListenerOnceInOrder) {
    Recorder rec;
    // Uses up the notification of the first decision before anyone listens. The listeners added
    // next therefore hear only of real changes from ja.
    get_lang();
    add_lang_listener(rec.fn("a"));
    add_lang_listener(rec.fn("b"));
    set_lang_override("en");
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"a:en", "b:en"}));
    set_lang_override("en-US");
    EXPECT_TRUE(rec.take().empty());
    // Writing the file tells nobody. With en stored, clearing the override moves the source of the
    // language but not its value, so no round follows.
    store_language("en");
    set_lang_override(std::nullopt);  // stored en: still en
    EXPECT_TRUE(rec.take().empty());
    store_language("ja");
    EXPECT_EQ(get_lang(), "ja");  // a stored change is seen by the next call
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"a:ja", "b:ja"}));
}

// A lookup that names its language does not decide the current one. The stored change to en
// therefore stays unnoticed until the plain t("greet") below, which both uses and announces it.
TEST_F(I18nTest, ExplicitLanguageLookupsNeverNotify) {
    register_translations(kSmall);
    Recorder rec;
    get_lang();
    add_lang_listener(rec.fn("a"));
    store_language("en");
    EXPECT_EQ(t("greet", std::nullopt, "ja"), "\u3053\u3093\u306B\u3061\u306F");
    EXPECT_TRUE(rec.take().empty());
    EXPECT_EQ(t("greet"), "Hello");
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"a:en"}));
}

TEST_F(I18nTest, FailingAndSelfRemovingListenersDoNotDisturbOthers) {
    Recorder rec;
    get_lang();
    add_lang_listener([](const std::string&) { throw std::runtime_error("boom"); });
    // Throwing an int covers listeners whose exception does not derive from std::exception; the
    // round must go on after either kind.
    add_lang_listener([](const std::string&) { throw 42; });
    // Captured by reference because the id exists only once add_lang_listener has returned; the
    // listener reads it later, when it is called.
    LangListenerId self = 0;
    self = add_lang_listener([&](const std::string& lang) {
        rec.calls.push_back("self:" + lang);
        remove_lang_listener(self);
    });
    add_lang_listener(rec.fn("last"));
    set_lang_override("en");
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"self:en", "last:en"}));
    set_lang_override("ja");
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"last:ja"}));
}

// The first round starts with first, victim and third. The first listener removes victim before
// its turn and adds late, so only first and third are called; late joins in the second round.
TEST_F(I18nTest, ListenersChangedDuringARoundTakeEffectSafely) {
    Recorder rec;
    get_lang();
    LangListenerId victim = 0;
    bool added = false;
    add_lang_listener([&](const std::string& lang) {
        rec.calls.push_back("first:" + lang);
        remove_lang_listener(victim);  // e.g. a dialog closed by this listener
        // Without this flag every round would add one more "late" listener. The repeated removal
        // of victim needs no such guard, since removing an id twice has no effect.
        if (!added) {
            added = true;
            add_lang_listener(rec.fn("late"));
        }
    });
    victim = add_lang_listener(rec.fn("victim"));
    add_lang_listener(rec.fn("third"));
    set_lang_override("en");
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"first:en", "third:en"}))
        << "a removed listener is not called; one added is not called in the same round";
    set_lang_override("ja");
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"first:ja", "third:ja", "late:ja"}));
}

// Id 0 stands for no listener, so removing it, an unknown id or one already removed changes
// nothing. Both listeners record as "a"; the single "a:ja" at the end comes from the second.
TEST_F(I18nTest, ListenerIdsAreDistinctAndRemovalIsSafe) {
    Recorder rec;
    EXPECT_EQ(add_lang_listener({}), 0u) << "an empty callable is not listed";
    auto a = add_lang_listener(rec.fn("a"));
    auto b = add_lang_listener(rec.fn("a"));  // the same behaviour twice is two listeners
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, b);
    remove_lang_listener(a);
    remove_lang_listener(a);
    remove_lang_listener(9999);
    remove_lang_listener(0);
    get_lang();
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"a:ja"}));
}

// The callback calls back into the translation state, so no lock that those calls need may be held
// while listeners run. Exactly two entries also show that the nested calls started no further
// round.
TEST_F(I18nTest, ListenerMayLookUpTextsWhileBeingNotified) {
    register_translations(kSmall);
    get_lang();
    std::vector<std::string> seen;
    add_lang_listener([&](const std::string&) {
        seen.push_back(t("greet"));
        seen.push_back(get_lang());
    });
    set_lang_override("en");
    EXPECT_EQ(seen, (std::vector<std::string>{"Hello", "en"}));
}

// --- threads -----------------------------------------------------------------------

TEST_F(I18nTest, LookupsOnOtherThreadsWhileTheOverrideChanges) {
    register_translations(kSmall);
    std::atomic<int> notified{0};
    add_lang_listener([&](const std::string&) { ++notified; });
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 3; ++w) {
        workers.emplace_back([&, w] {
            while (!stop) {
                // Worker 0 names its language and the others follow the current one, so both kinds
                // of lookup run against the changing override.
                auto text = (w == 0) ? t("greet", std::nullopt, "en") : t("greet");
                if (text != "Hello" && text != "\u3053\u3093\u306B\u3061\u306F") ++bad;
            }
        });
    }
    for (int i = 0; i < 200; ++i) set_lang_override(i % 2 ? "en" : "ja");
    stop = true;
    for (auto& th : workers) th.join();
    EXPECT_EQ(bad, 0);
    // The loop alternates ja, en and so on, 200 values in all. If its first ja makes the first
    // decision, there are 200 notifications; if a worker has already decided on ja, that one
    // counts and the remaining 199 changes make up the rest.
    EXPECT_GE(notified, 200);
    set_lang_override("en");
    EXPECT_EQ(get_lang(), "en");
    EXPECT_EQ(t("greet"), "Hello");
}

}  // namespace
}  // namespace ludra
