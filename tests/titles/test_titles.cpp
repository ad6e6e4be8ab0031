// SPDX-License-Identifier: MIT
// Title cleaning, project detection, base names, confirmed names, sub-folder
// switches and names, and the date/time formatter.
#include "core/titles/datetime_format.hpp"
#include "core/i18n/i18n.hpp"
#include "core/base/text_util.hpp"
#include "core/titles/titles.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ctime>

namespace ludra {
namespace {

using json = nlohmann::ordered_json;

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// 2025-03-04 14:05:09, a Tuesday.
std::tm fixed_time() {
    std::tm tm{};
    tm.tm_year = 125;
    tm.tm_mon = 2;
    tm.tm_mday = 4;
    tm.tm_hour = 14;
    tm.tm_min = 5;
    tm.tm_sec = 9;
    tm.tm_wday = 2;
    tm.tm_yday = 62;
    return tm;
}

// --- sanitize_title ---------------------------------------------------------------------

TEST(SanitizeTitle, Cases) {
    struct Case {
        std::string title;
        std::string fallback;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"Weekly review", "Claude_Conversation", "Weekly review"},
        {"  a/b:c*d?e\"f<g>h|i\\j  ", "D", "a_b_c_d_e_f_g_h_i_j"},
        {"..._ title _..", "D", "title"},
        {"", "Claude_Conversation", "Claude_Conversation"},
        {" \t\u3000 ", "Claude_Conversation", "Claude_Conversation"},  // ideographic space is white space
        {"._ ._", "Claude_Conversation", "Claude_Conversation"},
        {"...", "._odd_.", "._odd_."},  // the default is taken as it is
        {"", "", ""},
        {"\x01x\x7f", "D", "x"},
        {repeat("あ", 300), "D", repeat("あ", 120)},  // code points, not bytes
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_title(c.title, c.fallback), c.expected) << c.title;
}

// --- detect_project_from_title -----------------------------------------------------------

TEST(DetectProject, Cases) {
    struct Case {
        const char* title;
        std::optional<std::string> project;
    };
    const Case cases[] = {
        {"Acme | Weekly review", "Acme"},
        {"Acme - Weekly review", "Acme"},
        {"Acme : notes", "Acme"},
        {"[Acme] Weekly review", "Acme"},
        {"[Acme]Weekly", "Acme"},
        {"2024-01-02_123456_Acme - notes", "Acme"},
        {"2024-01-02_123456_Acme-x - notes", "Acme-x"},
        {"コーヒー - 豆", "コ-ヒ-"},
        {"Acme \u2013 notes", "Acme"},
        {"Acme \uFF1A notes", "Acme"},
        {"Acme \uFF5C notes", "Acme"},
        {"a - b - c", "a"},
        {"A-B - C", "A-B"},
        {"[a/b] notes", "a_b"},
        {"  Spaced | title  ", "Spaced"},
        {"No project here", std::nullopt},
        {"Acme -", std::nullopt},
        {"Acme-notes", std::nullopt},
        {"[Acme]", std::nullopt},
        {"[...] notes", std::nullopt},  // cleans to nothing
        {"... - notes", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(detect_project_from_title(c.title), c.project) << c.title;
}

// --- build_basename ------------------------------------------------------------------------

struct BasenameCase {
    const char* name;
    TitleOptions options;
    std::string title;
    std::optional<std::string> project;
    std::string expected;
};

TEST(BuildBasename, Cases) {
    const TitleOptions d;
    auto with = [&](auto change) {
        TitleOptions o = d;
        change(o);
        return o;
    };
    const std::vector<BasenameCase> cases = {
        {"defaults", d, "Weekly review", "Acme", "2025_03_04_140509_Acme_Weekly review"},
        {"project prefix removed", d, "Acme - Weekly review", "Acme", "2025_03_04_140509_Acme_Weekly review"},
        {"bracketed prefix removed", d, " [Acme] | Weekly review", "Acme", "2025_03_04_140509_Acme_Weekly review"},
        {"sanitized pipe keeps the name", d, "Acme _ Weekly review", "Acme",
         "2025_03_04_140509_Acme_Acme _ Weekly review"},
        {"project matched literally", d, "A.me - x", "A+me", "2025_03_04_140509_A+me_A.me - x"},
        {"no project", d, "Weekly review", std::nullopt, "2025_03_04_140509_Weekly review"},
        {"title then date", with([](auto& o) { o.title_parts = "title,date"; }), "Weekly review", "Acme",
         "Weekly review_2025_03_04"},
        {"no known token", with([](auto& o) { o.title_parts = "none"; }), "Acme - x", "Acme",
         "2025_03_04_140509_Acme - x"},
        {"project only without project", with([](auto& o) { o.title_parts = "project"; }), "T", std::nullopt,
         "2025_03_04_140509_T"},
        {"words without commas", with([](auto& o) { o.title_parts = "DateTimeTitle"; }), "T", "P",
         "2025_03_04_140509_T"},
        {"repeats dropped", with([](auto& o) { o.title_parts = "title,title,date"; }), "T", std::nullopt,
         "T_2025_03_04"},
        {"empty separator", with([](auto& o) { o.separator = ""; }), "T", "P", "2025_03_04140509PT"},
        {"blank separator", with([](auto& o) { o.separator = "   "; }), "T", "P", "2025_03_04 140509 P T"},
        {"full-width low line", with([](auto& o) { o.separator = "\uFF3F"; }), "T", std::nullopt,
         "2025_03_04_140509_T"},
        {"colon separator", with([](auto& o) { o.separator = ":"; }), "T", std::nullopt,
         "2025_03_04\uFF1A140509\uFF1AT"},
        {"long separator cut to 16", with([](auto& o) { o.separator = "-=-=-=-=-=-=-=-=XYZ"; }), "T",
         std::nullopt, "2025_03_04-=-=-=-=-=-=-=-=140509-=-=-=-=-=-=-=-=T"},
        {"slash in date format", with([](auto& o) { o.date_format = "%d/%m/%Y"; }), "T", std::nullopt,
         "04\uFF0F03\uFF0F2025_140509_T"},
        {"unusable date format", with([](auto& o) { o.date_format = "%Y%Q"; }), "T", std::nullopt,
         "2025-03-04_140509_T"},
        {"unusable time format", with([](auto& o) { o.time_format = "%H%"; }), "T", std::nullopt,
         "2025_03_04_140509_T"},
        {"invalid characters in project", d, "T", "a/b", "2025_03_04_140509_a_b_T"},
        {"edges stripped", with([](auto& o) { o.title_parts = "title"; }), "__x__", std::nullopt, "x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(build_basename(c.title, c.project, c.options, fixed_time()), c.expected) << c.name;
    }
}

TEST(BuildBasename, AtMost240CodePointsAndAFileSystemsBytes) {
    const std::string title = sanitize_title(repeat("題", 300), "D");
    EXPECT_EQ(utf8_length(title), 120u);
    TitleOptions o;
    o.title_parts = "title,title,project,date";
    // Three bytes a character: the byte limit cuts first, between characters.
    std::string base = build_basename(title, repeat("プ", 200), o, fixed_time());
    EXPECT_EQ(base, repeat("題", kMaxBasenameBytes / 3));
    // One byte a character: the code-point limit, then the byte limit.
    base = build_basename(repeat("t", 300), std::nullopt, TitleOptions{}, fixed_time());
    EXPECT_LE(base.size(), kMaxBasenameBytes);
    EXPECT_EQ(fit_name_bytes("ab. \u00e9", 4), "ab");  // the cut end drops dots and spaces
    EXPECT_EQ(fit_name_bytes(repeat("名", 100), kMaxFolderNameBytes), repeat("名", 80));
}

TEST(TitleOptions, SettingsThenEnvironmentThenDefaults) {
    test::ScopedEnv parts_env("TITLE_PARTS", std::nullopt);
    test::ScopedEnv sep_env("TITLE_SEPARATOR", std::nullopt);
    test::ScopedEnv date_env("DATE_FORMAT", " %d ");
    test::ScopedEnv time_env("TIME_FORMAT", "   ");

    auto o = title_options_from_settings(json{{"TITLE_PARTS", "  title , date "},
                                              {"TITLE_SEPARATOR", " - "},
                                              {"DATE_FORMAT", "   "},
                                              {"TIME_FORMAT", 5}});
    EXPECT_EQ(o.title_parts, "title , date");
    EXPECT_EQ(o.separator, " - ");  // untrimmed
    EXPECT_EQ(o.date_format, "%d");  // blank stored value: the environment
    EXPECT_EQ(o.time_format, "%H%M%S");  // blank environment too: the default

    o = title_options_from_settings(json{{"TITLE_SEPARATOR", ""}});
    EXPECT_EQ(o.separator, "");  // an empty stored separator is kept
    EXPECT_EQ(o.title_parts, "date,time,project,title");

    test::ScopedEnv sep_env2("TITLE_SEPARATOR", "+");
    EXPECT_EQ(title_options_from_settings(json{{"TITLE_SEPARATOR", nullptr}}).separator, "+");
    EXPECT_EQ(title_options_from_settings(json::object()).separator, "+");
}

TEST(BuildBasename, ReadsStoredSettingsAndTheClock) {
    test::TempAppEnv env;
    test::ScopedEnv parts_env("TITLE_PARTS", std::nullopt);
    test::ScopedEnv sep_env("TITLE_SEPARATOR", std::nullopt);
    test::ScopedEnv date_env("DATE_FORMAT", std::nullopt);
    test::write_text(env.data_dir() / "settings.json",
                     R"({"TITLE_PARTS": "title,date", "TITLE_SEPARATOR": "~", "DATE_FORMAT": "%Y"})");
    const std::string year = *format_datetime("%Y", local_now());
    EXPECT_EQ(build_basename("Notes", std::nullopt), "Notes~" + year);
}

// --- confirmed names ----------------------------------------------------------------------------

TEST(ConfirmedName, Cases) {
    const std::pair<std::string, std::string> cases[] = {
        {"a/b:c", "a\uFF0Fb\uFF1Ac"},
        {"x\uFF3Fy\u2017z", "x_y_z"},
        {"u\u0332v", "uv"},
        {"\x01name\x1f", "name"},
        {"..name._ ", "name"},
        {repeat("名", 300), repeat("名", kMaxBasenameBytes / 3)},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(basename_from_confirmed_name(in), out) << in;
}

// --- sub-folders ----------------------------------------------------------------------------------

TEST(SubfolderSwitches, SettingThenEnvironment) {
    struct Case {
        json stored;
        std::optional<std::string> env;
        bool expected;
    };
    const Case cases[] = {
        {json(true), std::nullopt, true},       {json(false), "1", false},  // a stored value wins
        {json(" Yes "), std::nullopt, true},    {json("0"), std::nullopt, false},
        {json(1), std::nullopt, true},          {json(nullptr), "on", true},
        {json(nullptr), "nope", false},         {json(nullptr), std::nullopt, false},
    };
    for (const char* key : {"USE_TEMPORARY_CHAT_SUBFOLDER", "USE_GROUP_CHAT_SUBFOLDER", "USE_CODE_CHAT_SUBFOLDER"}) {
        for (const auto& c : cases) {
            test::ScopedEnv env(key, c.env);
            const json settings{{key, c.stored}};
            bool got = false;
            if (std::string_view(key) == "USE_TEMPORARY_CHAT_SUBFOLDER") got = use_temporary_chat_subfolder(settings);
            else if (std::string_view(key) == "USE_GROUP_CHAT_SUBFOLDER") got = use_group_chat_subfolder(settings);
            else got = use_code_chat_subfolder(settings);
            EXPECT_EQ(got, c.expected) << key << " " << c.stored.dump();
        }
    }
}

TEST(SubfolderNames, FollowTheLanguage) {
    reset_i18n_for_tests();
    register_shared_translations();
    EXPECT_EQ(temporary_chat_subfolder_name("en"), "Secret Mode");
    EXPECT_EQ(temporary_chat_subfolder_name("ja"), "シークレットモード");
    EXPECT_EQ(group_chat_subfolder_name("en"), "Group Chat");
    EXPECT_EQ(group_chat_subfolder_name("ja"), "グループチャット");
    EXPECT_EQ(code_chat_subfolder_name("en"), "Code");
    EXPECT_EQ(code_chat_subfolder_name("ja"), "コード");
    set_lang_override("en");
    EXPECT_EQ(temporary_chat_subfolder_name(), "Secret Mode");
    set_lang_override("ja");
    EXPECT_EQ(temporary_chat_subfolder_name(), "シークレットモード");
    reset_i18n_for_tests();
}

TEST(SubfolderNames, CleanedAndFallBackWhenEmpty) {
    reset_i18n_for_tests();
    register_translations({{"en",
                            {{"title.temporary_chat", " a/b "},
                             {"title.group_chat", " ._. "},
                             {"title.code_chat", "<>"}}}});
    EXPECT_EQ(temporary_chat_subfolder_name("en"), "a_b");
    EXPECT_EQ(group_chat_subfolder_name("en"), "グループチャット");
    EXPECT_EQ(code_chat_subfolder_name("en"), "コード");  // "__" strips to nothing
    register_translations({{"en", {{"title.temporary_chat", "..."}}}});
    EXPECT_EQ(temporary_chat_subfolder_name("en"), "一時チャット");
    reset_i18n_for_tests();
}

// --- the date and time formatter -------------------------------------------------------------------

TEST(FormatDatetime, MatchesTheCLibraryForEveryDirective) {
    // Every day of several years, including the ISO-week edges around New Year.
    const char* directives[] = {"%a", "%A", "%b", "%B", "%c", "%C", "%d", "%D", "%e", "%F", "%g", "%G", "%h",
                                "%H", "%I", "%j", "%m", "%M", "%n", "%p", "%r", "%R", "%S", "%t", "%T", "%u",
                                "%U", "%V", "%w", "%W", "%x", "%X", "%y", "%Y", "%%", "%Ey", "%Od", "%OH"};
    std::tm start{};
    start.tm_year = 2019 - 1900;
    start.tm_mday = 1;
    start.tm_hour = 0;
    std::time_t t0 = timegm(&start);
    for (int day = 0; day < 365 * 10; day += 1) {
        std::time_t t = t0 + static_cast<std::time_t>(day) * 86400 + (day * 3671) % 86400;
        std::tm tm{};
        gmtime_r(&t, &tm);
        for (const char* d : directives) {
            char buf[128];
            const std::size_t n = std::strftime(buf, sizeof buf, d, &tm);
            const auto ours = format_datetime(d, tm);
            ASSERT_TRUE(ours) << d;
            ASSERT_EQ(*ours, std::string(buf, n)) << d << " day " << day;
        }
    }
}

TEST(FormatDatetime, LiteralTextAndFailures) {
    const std::tm tm = fixed_time();
    EXPECT_EQ(format_datetime("%Y年%m月%d日", tm), "2025年03月04日");
    EXPECT_EQ(format_datetime("", tm), "");
    EXPECT_EQ(format_datetime("100%%", tm), "100%");
    EXPECT_EQ(format_datetime("%I%p", tm), "02PM");
    for (const char* bad : {"%", "abc%", "%Q", "%E", "%Ez", "%O", "%Oq", "%-d", "%5Y", "%Y%"}) {
        EXPECT_FALSE(format_datetime(bad, tm)) << bad;
    }
    std::tm broken = tm;
    broken.tm_mon = 12;
    EXPECT_FALSE(format_datetime("%b", broken));
    broken = tm;
    broken.tm_wday = -1;
    EXPECT_FALSE(format_datetime("%a", broken));
}

}  // namespace
}  // namespace ludra

namespace ludra {
namespace {

bool has_forbidden(std::string_view s) {
    for (char32_t c : utf8_to_u32(s)) {
        if (c < 0x20 || c == 0x7F || std::u32string_view(U"\\/:*?\"<>|").find(c) != std::u32string_view::npos)
            return true;
    }
    return false;
}

// Random titles of marks, dashes, brackets, white space, multi-byte and
// invalid UTF-8: names stay file-safe and within their lengths.
TEST(TitlesHostile, RandomTitlesGiveSafeNames) {
    const std::vector<std::string> pieces = {"[", "]", " - ", " | ", " : ", "-", "/", "\\", ":", "*", "?", "\"", "<",
                                             ">", "|", "\t", "\n", "\x01", ".", "_", " ", "\u3000", "ー", "－", "｜",
                                             "：", "＿", "\u0332", "題", "😀", "\xff", "2024-01-02_123456_", "a", "%"};
    std::uint32_t state = 99;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    TitleOptions o;
    for (int round = 0; round < 3000; ++round) {
        std::string title;
        const int n = static_cast<int>(next() % 60);
        for (int i = 0; i < n; ++i) title += pieces[next() % pieces.size()];
        const std::string clean = sanitize_title(title, "Claude_Conversation");
        ASSERT_FALSE(clean.empty());
        ASSERT_LE(utf8_length(clean), 120u);
        ASSERT_FALSE(has_forbidden(clean)) << title;
        const auto project = detect_project_from_title(title);
        if (project) {
            ASSERT_FALSE(project->empty());
            ASSERT_FALSE(has_forbidden(*project)) << title;
        }
        o.separator = pieces[next() % pieces.size()];
        o.date_format = title.substr(0, 10);
        const std::string base = build_basename(clean, project ? project : std::optional<std::string>(title), o,
                                                fixed_time());
        ASSERT_LE(utf8_length(base), 240u);
        ASSERT_FALSE(has_forbidden(base)) << title;
        ASSERT_FALSE(has_forbidden(basename_from_confirmed_name(title))) << title;
    }
}

}  // namespace
}  // namespace ludra
