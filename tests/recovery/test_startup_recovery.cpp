// SPDX-License-Identifier: MIT
// Start-up recovery on real buffer files with the window replaced by a
// scripted answer: purging, when the window is offered, processing the
// answer, and the recovery save's names, folders and formats.
#include "core/recovery/startup_recovery.hpp"

#include "core/base/tool_config.hpp"
#include "core/i18n/i18n.hpp"
#include "core/settings/settings_store.hpp"
#include "tests/support/conversation_fixture.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ctime>
#include <regex>

#include <utime.h>

namespace ludra {
namespace {
namespace fs = std::filesystem;
using J = nlohmann::ordered_json;

// Gives the regular files at any depth, sorted, because directory iteration has no fixed order and
// the tests compare by index or as whole lists. A folder that does not exist yields an empty list,
// so a test may ask about a save folder that was never created.
std::vector<fs::path> files_under(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// Each test writes real buffer files with orphan(), writes the settings file, scripts the window
// through answer and then runs the recovery. What happened is read back from the counts, the files
// on disk and the three recorders: logs, dialogs_shown and infos. These keep growing across
// several runs within one test.
class StartupRecoveryTest : public ::testing::Test {
protected:
    test::TempAppEnv env;
    std::vector<std::pair<std::string, LogContext>> logs;
    int dialogs_shown = 0;
    std::vector<std::string> infos;
    // Stands in for the user's choice in the window. While unset, the window returns an empty
    // decision; a test may also make it throw.
    std::function<RecoveryDecision(BufferManager&)> answer;

    // English is forced because the tests compare visible texts such as "(untitled)" and "Auto
    // Recovery" literally.
    void SetUp() override {
        register_shared_translations();
        set_lang_override("en");
        RecoveryUi ui;
        // Both callbacks capture this fixture, so they must not stay installed after the test;
        // TearDown replaces them.
        ui.show_dialog = [this](BufferManager& m, QWidget*) {
            ++dialogs_shown;
            return answer ? answer(m) : RecoveryDecision{};
        };
        ui.show_info = [this](const std::string& title, const std::string& body, QWidget*) {
            infos.push_back(title + "|" + body);
        };
        set_recovery_ui(ui);
    }
    // The recovery UI and the language override outlive a single test, so both are reset here.
    void TearDown() override {
        set_recovery_ui({});
        set_lang_override(std::nullopt);
    }

    fs::path buffer_dir() const { return env.local_app_data() / "Claude_Ludra" / "buffer"; }
    // The default save folder as the program derives it (log sub-folder included).
    fs::path saves() const { return env.root() / "saves" / "Claude_Ludra_Log"; }
    // Writes the given JSON as the whole settings content; nothing is merged with keys from an
    // earlier call.
    void settings(J s) { test::write_text(settings_path(), s.dump()); }

    RecoveryLogFn log_fn() {
        // The message is copied into a string because a string_view does not own its text.
        return [this](std::string_view m, const LogContext& c) { logs.emplace_back(std::string(m), c); };
    }
    // Compares the whole message text and ignores the context. Entries from earlier runs in the
    // same test count too.
    bool logged(const std::string& m) const {
        return std::any_of(logs.begin(), logs.end(), [&](const auto& l) { return l.first == m; });
    }

    // A buffer file as a capture leaves it.
    fs::path orphan(std::optional<std::string> id, const std::string& title, const MessageList& messages,
                    double age_days = 0) {
        BufferManager m("claude", buffer_dir(), true, std::nullopt, std::nullopt);
        // Without an id the url is empty as well, which gives the file of a conversation that has
        // no id yet.
        auto h = m.open(id, {title, id ? "https://claude.ai/chat/" + *id : ""});
        // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and cannot be
        // used in a function that returns a path.
        EXPECT_TRUE(m.write_batch(&*h, messages, "1:t"));
        // Closes the handle but leaves the file in place, which is what makes it an orphan. It
        // comes before the time change below, since a later write would set the modification time
        // to now again.
        m.close_only(&*h);
        if (age_days > 0) {
            // Moves the file's age into the past: 8 days become 8 * 86400 = 691200 seconds before
            // now. Access and modification time both get this value.
            auto t = std::time(nullptr) - static_cast<std::time_t>(age_days * 86400);
            struct utimbuf ub {t, t};
            ::utime(h->path.c_str(), &ub);
        }
        return h->path;
    }

    // Roles alternate starting with the user. The default of three messages gives the user's first
    // text, "reply 1" from the assistant and "reply 2" from the user, with ids m0 to m2.
    static MessageList chat(const std::string& first_user_text, int n = 3) {
        MessageList out;
        for (int i = 0; i < n; ++i) {
            MessageRecord m;
            m.role = i % 2 ? "assistant" : "user";
            m.text = i == 0 ? first_user_text : "reply " + std::to_string(i);
            m.msg_id = "m" + std::to_string(i);
            out.push_back(std::move(m));
        }
        return out;
    }

    // The outputs carry their inputs (title, url, message count), so a test can tell from a file
    // what the renderer received. An unset pdf function stands for a build without pdf support.
    // The pdf renderer writes its file itself, while the others return text.
    RecoveryRenderers fake_renderers(bool with_pdf) {
        RecoveryRenderers r;
        r.html = [](const RenderArgs& a) { return "<h1>" + a.title + "</h1>\n" + std::to_string(a.messages->size()); };
        r.md = [](const RenderArgs& a) { return "# " + a.title + "\nline two\n"; };
        r.txt = [](const RenderArgs& a) { return a.title + "\n" + a.url + "\n"; };
        if (with_pdf)
            r.pdf = [](const RenderArgs& a, const fs::path& out) { test::write_text(out, "%PDF-1.4 " + a.title); };
        return r;
    }
    // The title function passed here keeps the first text unchanged and falls back to the second
    // when the first is empty. That is why "My chat" appears in file names with its space.
    RecoverySaveFn save_fn(bool with_pdf = false) {
        return make_recovery_save_fn(saves(), fake_renderers(with_pdf),
                                     [](std::string_view t, std::string_view d) {
                                         std::string s(t);
                                         return s.empty() ? std::string(d) : s;
                                     },
                                     log_fn());
    }
};

TEST_F(StartupRecoveryTest, DisabledBufferPurgesExpiredFilesAndShowsNothing) {
    // Against the limit of 7 days set below, the files aged 8 and 9 days are removed and the one
    // aged 1 day stays.
    orphan(std::string("old1"), "Old one", chat("a"), 8);
    orphan(std::string("old2"), "Old two", chat("b"), 9);
    auto fresh = orphan(std::string("fresh"), "Fresh", chat("c"), 1);
    settings({{"CRASH_BUFFER_ENABLED", false}, {"CRASH_BUFFER_AUTO_DELETE_DAYS", 7}});
    auto counts = run_startup_recovery("Claude", nullptr, save_fn(), log_fn());
    EXPECT_EQ(counts.purged, 2);
    EXPECT_EQ(dialogs_shown, 0) << "a file left from an earlier opt-in never blocks the start";
    EXPECT_EQ(files_under(buffer_dir()), std::vector<fs::path>{fresh});
}

TEST_F(StartupRecoveryTest, DaysSettingMustBeAWholeNumberAboveZero) {
    // The file is 30 days old, so reading "7" as 7 or cutting 2.5 down to 2 would remove it. A
    // purge count of 0 shows that an invalid value switches the purge off.
    for (J days : {J(true), J(0), J(-3), J("7"), J(2.5), J(nullptr)}) {
        SCOPED_TRACE(days.dump());
        orphan(std::string("old"), "Old", chat("a"), 30);
        settings({{"CRASH_BUFFER_ENABLED", false}, {"CRASH_BUFFER_AUTO_DELETE_DAYS", days}});
        EXPECT_EQ(run_startup_recovery("Claude", nullptr, save_fn(), log_fn()).purged, 0);
        // Clears the folder so that each value is tested against exactly one file.
        fs::remove_all(buffer_dir());
    }
}

TEST_F(StartupRecoveryTest, EnabledBufferOffersTheOrphansAndProcessesTheAnswer) {
    auto a = orphan(std::string("a1"), "First", chat("one"));
    auto b = orphan(std::string("b2"), "Second", chat("two"));
    auto c = orphan(std::nullopt, "", chat("three"));
    settings({{"CRASH_BUFFER_ENABLED", true}, {"OUTPUT_FORMAT", J::array({"html"})}});
    answer = [&](BufferManager& m) {
        // The run is started with "Claude", while the manager carries the lower-case form used in
        // the buffer file names.
        EXPECT_EQ(m.platform(), "claude");
        EXPECT_EQ(m.scan_orphans().size(), 3u);
        // The three lists are, in order, save, discard and later: a and c are saved, b is kept for
        // the next start.
        return RecoveryDecision{{a, c}, {}, {b}};
    };
    auto counts = run_startup_recovery("Claude", nullptr, save_fn(), log_fn());
    EXPECT_EQ(dialogs_shown, 1);
    EXPECT_EQ(counts.saved, 2);
    EXPECT_EQ(counts.deferred, 1);
    EXPECT_EQ(counts.discarded, 0);
    // A buffer file goes away once its save has succeeded; its content now lives in the save
    // folder.
    EXPECT_FALSE(fs::exists(a));
    EXPECT_FALSE(fs::exists(c));
    EXPECT_TRUE(fs::exists(b)) << "offered again next time";
    auto written = files_under(saves());
    // Must stop the test on a mismatch, because names[0] and names[1] are accessed below.
    ASSERT_EQ(written.size(), 2u);
    std::vector<std::string> names;
    for (const auto& p : written) names.push_back(p.parent_path().filename().string() + "/" + p.filename().string());
    // Upper case sorts before lower case, so "First" comes first and "recovered_pending-" second.
    // The second name belongs to c, which has neither title nor id and is named after its pending
    // id.
    std::sort(names.begin(), names.end());
    EXPECT_TRUE(std::regex_match(names[0], std::regex("html/First_\\d{8}_\\d{6}\\.html"))) << names[0];
    EXPECT_TRUE(std::regex_match(names[1], std::regex("html/recovered_pending-[0-9a-f]{32}_\\d{8}_\\d{6}\\.html")))
        << names[1];

    // Discard.
    answer = [&](BufferManager&) { return RecoveryDecision{{}, {b}, {}}; };
    counts = run_startup_recovery("Claude", nullptr, save_fn(), log_fn());
    EXPECT_EQ(counts.discarded, 1);
    EXPECT_FALSE(fs::exists(b));
    EXPECT_EQ(dialogs_shown, 2);
    // The script would still answer, but with b discarded the folder is empty and the window is
    // not opened, so the count stays at 2.
    counts = run_startup_recovery("Claude", nullptr, save_fn(), log_fn());
    EXPECT_EQ(dialogs_shown, 2) << "nothing left: no window";
}

TEST_F(StartupRecoveryTest, FailedSavesAndAFailedWindowLeaveTheFiles) {
    auto a = orphan(std::string("a1"), "First", chat("one"));
    auto b = orphan(std::string("b2"), "Second", chat("two"));
    settings({{"CRASH_BUFFER_ENABLED", true}});
    answer = [&](BufferManager&) { return RecoveryDecision{{a, b}, {}, {}}; };
    int calls = 0;
    // One save throws and the other returns false, covering both ways to fail. Two calls show that
    // the exception does not end the loop over the chosen files.
    RecoverySaveFn flaky = [&](const std::string& id, const std::string&, const std::string&, const MessageList&) {
        ++calls;
        if (id == "a1") throw std::runtime_error("disk full");
        return false;
    };
    auto counts = run_startup_recovery("Claude", nullptr, flaky, log_fn());
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(counts.saved, 0);
    // A buffer file may be deleted only after a successful save; otherwise the only copy of the
    // conversation would be lost.
    EXPECT_TRUE(fs::exists(a) && fs::exists(b));
    EXPECT_TRUE(logged("recovery save_fn failed"));

    // An exception from the window must not reach the program start. It is logged, no decision is
    // processed and both files stay.
    answer = [](BufferManager&) -> RecoveryDecision { throw std::runtime_error("no window"); };
    counts = run_startup_recovery("Claude", nullptr, save_fn(), log_fn());
    EXPECT_EQ(counts.saved, 0);
    EXPECT_TRUE(logged("recovery dialog failed"));
    EXPECT_TRUE(fs::exists(a) && fs::exists(b));
}

TEST_F(StartupRecoveryTest, WithoutADisplayEverythingWaitsAndTheLogSaysWhere) {
    orphan(std::string("a1"), "First", chat("one"));
    orphan(std::string("b2"), "Second", chat("two"));
    settings({{"CRASH_BUFFER_ENABLED", true}});
    // Starts from the UI installed in SetUp and changes only the availability, so an unexpected
    // window would still be counted.
    RecoveryUi ui = recovery_ui();
    ui.available = [] { return false; };
    set_recovery_ui(ui);
    auto counts = run_startup_recovery("Claude", nullptr, save_fn(), log_fn());
    EXPECT_EQ(dialogs_shown, 0);
    // Both files count as deferred although no window was shown and no decision was made.
    EXPECT_EQ(counts.deferred, 2);
    EXPECT_EQ(files_under(buffer_dir()).size(), 2u);
    // Finds the entry by its two context pairs instead of its wording: the number of waiting files
    // as text, then the buffer folder.
    auto it = std::find_if(logs.begin(), logs.end(), [](const auto& l) { return l.second.size() == 2; });
    ASSERT_NE(it, logs.end());
    EXPECT_EQ(it->second[0], (std::pair<std::string, std::string>{"count", "2"}));
    EXPECT_EQ(it->second[1].second, buffer_dir().string());
}

TEST_F(StartupRecoveryTest, OnDemandCheckWorksWithTheBufferDisabledAndSaysWhenNothingWaits) {
    settings({{"CRASH_BUFFER_ENABLED", false}});
    auto counts = run_recovery_now("Claude", nullptr, save_fn(), log_fn());
    EXPECT_EQ(dialogs_shown, 0);
    // Unlike the start-up run, the check on demand reports an empty result, so the user sees that
    // it ran.
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0], "Auto Recovery|No unsaved logs were found.");

    orphan(std::string("a1"), "First", chat("one"));
    answer = [](BufferManager& m) {
        RecoveryDecision d;
        // Defers whatever the scan finds, so the same file is still there for the check through
        // the settings below.
        for (const auto& i : m.scan_orphans()) d.later.push_back(i.path);
        return d;
    };
    counts = run_recovery_now("Claude", nullptr, save_fn(), log_fn());
    EXPECT_EQ(dialogs_shown, 1);
    EXPECT_EQ(counts.deferred, 1);

    EXPECT_FALSE(check_unsaved_logs_now(nullptr)) << "nothing installed yet";
    // From here on the check can run, because it takes the save and log functions from this
    // installation. Before it, the call returned an empty result.
    install_recovery_callbacks({save_fn(), log_fn()});
    auto via_settings = check_unsaved_logs_now(nullptr);
    ASSERT_TRUE(via_settings);
    EXPECT_EQ(dialogs_shown, 2);
    // The installed functions point to this fixture and would outlive it, so they are cleared
    // before the test ends.
    install_recovery_callbacks({});
}

TEST_F(StartupRecoveryTest, RecoverySaveNamesFoldersAndFormats) {
    const MessageList msgs = chat("hello");
    struct Case {
        const char* name;
        J settings;
        bool pdf;
        std::vector<std::string> expected;  // paths under saves(), with NAME for the base
    };
    // Expected paths are listed in sorted order, as the result is sorted too. " TXT, docx ,md" is
    // split at commas, trimmed and lower-cased; docx is dropped, leaving txt and md. In the last
    // case md goes straight into the save folder, and "off" as text also switches a format folder
    // off, so the txt file lands in the home folder's "texts".
    const std::vector<Case> cases = {
        {"empty format: html only", {{"OUTPUT_FORMAT", J::array()}}, false, {"html/NAME.html"}},
        {"pdf without support: skipped, still a success",
         {{"OUTPUT_FORMAT", J::array({"html", "pdf"})}}, false, {"html/NAME.html"}},
        {"text form, order as stored, unknown words dropped",
         {{"OUTPUT_FORMAT", " TXT, docx ,md"}}, false, {"md/NAME.md", "txt/NAME.txt"}},
        {"pdf with support", {{"OUTPUT_FORMAT", J::array({"pdf"})}}, true, {"pdf/NAME.pdf"}},
        {"format folder off and an own folder",
         {{"OUTPUT_FORMAT", J::array({"md", "txt"})}, {"USE_MD_SUBFOLDER", false},
          {"TXT_SAVE_DIRECTORY", "~/texts"}, {"USE_TXT_SUBFOLDER", "off"}},
         false,
         {"HOME/texts/NAME.txt", "NAME.md"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both possible targets are emptied, otherwise files of the previous case would be counted
        // in this one.
        fs::remove_all(saves());
        fs::remove_all(user_home_dir() / "texts");
        J s = c.settings;
        settings(s);
        ASSERT_TRUE(save_fn(c.pdf)("conv-9", "My chat", "https://claude.ai/chat/conv-9", msgs));
        std::vector<std::string> got;
        for (const auto& p : files_under(saves())) got.push_back(fs::relative(p, saves()).string());
        for (const auto& p : files_under(user_home_dir() / "texts"))
            got.push_back("HOME/texts/" + p.filename().string());
        std::sort(got.begin(), got.end());
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            // Only the shape of the time stamp is checked, as the clock decides its digits:
            // "html/NAME.html" becomes "html/My chat_", eight digits, "_", six digits, ".html".
            std::string pattern = std::regex_replace(c.expected[i], std::regex("NAME"), "My chat_\\d{8}_\\d{6}");
            EXPECT_TRUE(std::regex_match(got[i], std::regex(pattern))) << got[i] << " vs " << pattern;
        }
    }
    // Line ends of this platform, the file title as document title, the url.
    fs::remove_all(saves());
    settings({{"OUTPUT_FORMAT", J::array({"md", "txt"})}});
    ASSERT_TRUE(save_fn()("conv-9", "My chat", "https://claude.ai/chat/conv-9", msgs));
    for (const auto& p : files_under(saves())) {
        const std::string text = test::read_text(p);
        EXPECT_EQ(text.find('\r'), std::string::npos) << "LF on this platform: " << p;
        if (p.extension() == ".txt") {
            // The title line has no time stamp: the stamp belongs to the file name, not to the
            // document title.
            EXPECT_EQ(text, "My chat\nhttps://claude.ai/chat/conv-9\n");
        }
    }
    EXPECT_FALSE(save_fn()("conv-9", "My chat", "", {})) << "no messages: nothing written";
}

TEST_F(StartupRecoveryTest, ExistingTargetsGetANumberAndUnwritableFoldersAreSkipped) {
    settings({{"OUTPUT_FORMAT", J::array({"html"})}});
    // Used again after the settings change further down, which works because the function reads
    // the settings at each save.
    auto fn = save_fn();
    // Same second, same title: the second save takes " (1)".
    std::vector<std::string> names;
    // The number is added only if both saves fall into the same second. When the clock ticks
    // between them the names differ by themselves, so the pair is repeated up to five times.
    for (int attempt = 0; attempt < 5; ++attempt) {
        fs::remove_all(saves());
        ASSERT_TRUE(fn("c", "Same", "", chat("x")));
        ASSERT_TRUE(fn("c", "Same", "", chat("x")));
        names.clear();
        for (const auto& p : files_under(saves())) names.push_back(p.filename().string());
        // Twenty characters cover the title and the stamp: "Same_" is 5, the date 8, the
        // underscore 1 and the time 6.
        if (names.size() == 2 && names[0].substr(0, 20) == names[1].substr(0, 20)) break;
    }
    ASSERT_EQ(names.size(), 2u);
    // A space sorts before a dot, so the name with " (1)" comes first although it was written
    // second.
    std::sort(names.begin(), names.end());
    EXPECT_TRUE(std::regex_match(names[0], std::regex("Same_\\d{8}_\\d{6} \\(1\\)\\.html"))) << names[0];
    EXPECT_TRUE(std::regex_match(names[1], std::regex("Same_\\d{8}_\\d{6}\\.html"))) << names[1];

    // A regular file where a parent folder is needed makes creating "blocker/sub" fail, whatever
    // rights the user running the tests has.
    test::write_text(env.root() / "blocker", "x");
    settings({{"OUTPUT_FORMAT", J::array({"md", "html"})},
              {"MD_SAVE_DIRECTORY", (env.root() / "blocker" / "sub").string()}});
    fs::remove_all(saves());
    // One written format is enough for success; the md folder that cannot be created is logged and
    // skipped.
    EXPECT_TRUE(fn("c", "Next", "", chat("x"))) << "the html file still counts";
    EXPECT_TRUE(logged("recovery dir create failed"));
    EXPECT_EQ(files_under(saves()).size(), 1u);

    RecoveryRenderers broken;
    broken.html = [](const RenderArgs&) -> std::string { throw std::runtime_error("render boom"); };
    settings({{"OUTPUT_FORMAT", J::array({"html"})}});
    auto bad = make_recovery_save_fn(saves(), broken, nullptr, log_fn());
    // Here html is the only format and its renderer throws. The exception is caught and logged,
    // and with no format written the save reports failure.
    EXPECT_FALSE(bad("c", "Broken", "", chat("x")));
    EXPECT_TRUE(logged("recovery render failed"));
}

TEST_F(StartupRecoveryTest, RowsShowTitleOrIdPreviewAndLocalTimes) {
    {
        test::ScopedEnv tz("TZ", "Asia/Tokyo");
        // The C library keeps the zone it has read, so it must be told that TZ changed.
        tzset();
        // Tokyo is nine hours ahead of UTC: 05:12 becomes 14:12, and the seconds are dropped.
        EXPECT_EQ(recovery_start_local_text("2025-03-04T051230Z"), "2025-03-04 14:12");
        EXPECT_EQ(recovery_start_local_text("2025-03-04T0512"), "2025-03-04T0512") << "unreadable: as it is";
    }
    // Runs after the inner block has ended, so that the Tokyo zone does not stay active for the
    // local times below.
    tzset();

    const std::string long_text(150, 'a');
    orphan(std::string("abc-123"), "", chat(long_text));
    MessageList no_user = chat("x");
    // Without a user message there is nothing to preview, so this row must have no preview at all.
    for (auto& m : no_user) m.role = "assistant";
    orphan(std::nullopt, "", no_user);
    orphan(std::string("t1"), "Titled", chat("short question"));
    BufferManager m("claude", buffer_dir(), false, std::nullopt, std::nullopt);
    auto rows = build_recovery_rows(m);
    ASSERT_EQ(rows.size(), 3u);
    // Looked up by title, so the test does not depend on the order of the rows; the three titles
    // are distinct.
    std::map<std::string, RecoveryRow> by_title;
    for (auto& r : rows) by_title[r.title] = r;
    // These checks come before the lookups with [], which would silently insert an empty row for a
    // missing title.
    ASSERT_TRUE(by_title.count("abc-123")) << "the id of a file that is not pending";
    ASSERT_TRUE(by_title.count("(untitled)"));
    ASSERT_TRUE(by_title.count("Titled"));
    // The 150 characters are cut to 100 and an ellipsis is added; the shorter "short question"
    // below stays as it is.
    EXPECT_EQ(by_title["abc-123"].preview, std::string(100, 'a') + "\u2026");
    EXPECT_FALSE(by_title["(untitled)"].preview);
    EXPECT_EQ(by_title["Titled"].preview, "short question");
    // Start and update times depend on the clock and the zone, so only their format is checked.
    // The 3 is the default length of chat().
    EXPECT_TRUE(std::regex_match(by_title["Titled"].meta_line,
                                 std::regex("Started: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d  /  Last update: "
                                            "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d  /  Messages: 3")))
        << by_title["Titled"].meta_line;
}

TEST_F(StartupRecoveryTest, FileIdTitleAndMessagesOfARestoredFile) {
    // The id is the part between the platform and the time stamp. A name that does not follow this
    // pattern gives "unknown".
    EXPECT_EQ(recovery_conversation_id("/x/buffer_claude_abc-1_2025-03-04T051230Z.jsonl"), "abc-1");
    EXPECT_EQ(recovery_conversation_id("/x/odd_name.jsonl"), "unknown");
    // Title and url are chosen separately, each being the last non-empty value after trimming: "B"
    // comes from the third entry, "u2" from the second.
    EXPECT_EQ(recovery_title_and_url({{"t", " A ", "u1"}, {"t", "", " u2 "}, {"t", "B", ""}}),
              (std::pair<std::string, std::string>{"B", "u2"}));
    RestoredBuffer r;
    MessageRecord m;
    m.role = "";
    m.text = "hi";
    m.msg_id = "x";
    m.created_at = "2025-01-01";
    r.messages.push_back(m);
    auto out = recovered_messages(r);
    ASSERT_EQ(out.size(), 1u);
    // An empty role is replaced by "message". The message id is dropped, while the creation time
    // is carried over unchanged.
    EXPECT_EQ(out[0].role, "message");
    EXPECT_FALSE(out[0].msg_id);
    EXPECT_EQ(out[0].created_at, "2025-01-01");
}

}  // namespace
}  // namespace ludra
