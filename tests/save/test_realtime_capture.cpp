// SPDX-License-Identifier: MIT
// Realtime capture through the save road: the real window (offscreen, fast
// polls), the stand-in extension over loopback, the crash buffer and the
// real text renderers. Save reuses a recent snapshot, asks again for an old
// one, writes what a normal save writes, and drops the buffer only once the
// files exist.
#include "core/dialogs/dialog_test_seam.hpp"
#include "core/save/realtime_capture.hpp"
#include "core/save/save_orchestration.hpp"
#include "core/save/snapshot_acquisition.hpp"
#include "core/save/widget_loop.hpp"
#include "core/i18n/i18n.hpp"
#include "tests/save/capture_fixture.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/subprocess.hpp"

#include <nlohmann/json.hpp>

#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace ludra {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

const RealtimeWindowOptions kQuickRealtime{false, 50, 80};

std::optional<std::string> claude_id(const std::string& url) {
    EditionInfo e;
    e.conv_id_regex = "/chat/([A-Za-z0-9\\-]+)";
    return extract_conv_id_from_url(url, e);
}

// The snapshot the stand-in sends: the first `n` messages of the chat.
json chat_snapshot(int n) {
    return test::page_event(json{{"timestamp", "2025-01-02T03:04:05Z"}, {"messages", test::make_conversation_messages(n)}});
}

// Runs the real window, then whatever the test wants done before Save is
// processed (the stand-in stopped, the clock moved).
class AfterWindow : public ForwardingUiOperations {
public:
    using ForwardingUiOperations::ForwardingUiOperations;
    std::optional<bool> show_realtime_dialog(const RealtimePoll& poll, const RealtimeWindowOptions& options) override {
        RealtimePoll watched = poll;
        if (on_poll) {
            watched = [this, poll] {
                RealtimeProgress p = poll();
                on_poll(p);
                return p;
            };
        }
        auto answer = inner_.show_realtime_dialog(watched, options);
        if (after) after();
        return answer;
    }
    TitlePromptResult confirm_title_prompt(const TitlePromptRequest& request) override {
        return {accept_title, request.proposed_name};
    }
    void show_message(MessageKind, const std::string&, const std::string& message) override {
        told.push_back(message);
    }
    void show_save_complete_notice(const std::string& note) override { notices.push_back(note); }
    std::function<void()> after;
    std::function<void(const RealtimeProgress&)> on_poll;  // after each poll, before the window shows it
    bool accept_title = true;
    std::vector<std::string> told, notices;
};

class RealtimeCaptureTest : public ::testing::Test {
protected:
    RealtimeCaptureTest() : w(true, [this] { return std::chrono::system_clock::now() + std::chrono::seconds(skew.load()); }) {
        ui = std::make_shared<AfterWindow>(*w.spec.ui);
        w.bridge.ui = ui.get();
        w.save.ui = ui.get();
        w.spec.edition.realtime_request_timeout = 3.0;
        capture.realtime = [this](BridgeSaveSession& s, const BridgeContext& b) {
            return acquire_realtime_snapshot_impl(
                s, b, [this] { return build_crash_buffer_manager(w.spec.edition, nullptr); }, claude_id, kQuickRealtime);
        };
        reset_dialog_test_seam();
    }
    ~RealtimeCaptureTest() override { reset_dialog_test_seam(); }

    // As the save road does before a capture: wait for the page's status.
    AcquireResult run_capture(BridgeSaveSession& session) {
        wait_for_bridge_status_impl(session, w.bridge, 5.0);
        return capture.realtime(session, w.bridge);
    }

    std::vector<fs::path> buffer_files() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(w.env.local_app_data() / "Claude_Ludra" / "buffer", ec))
            if (e.path().extension() == ".jsonl") out.push_back(e.path());
        return out;
    }

    // The chat grows by two messages with each snapshot, up to `limit`.
    void run_growing_chat(int limit) {
        w.extension->run_page(
            test::kChatUrl, "ready",
            [this, limit]() -> std::optional<json> {
                int n = std::min(limit, grown += 2);
                return chat_snapshot(n);
            },
            20ms);
    }

    std::atomic<int> skew{0};  // seconds added to the bridge state's clock
    test::CaptureWorld w;
    std::shared_ptr<AfterWindow> ui;
    CaptureModes capture;
    std::atomic<int> grown{0};
    test::ScopedEnv buffer_on{"CRASH_BUFFER_ENABLED", "true"};
};

TEST_F(RealtimeCaptureTest, SaveRightAfterAPollUsesThatSnapshotWithoutAskingAgain) {
    run_growing_chat(6);
    set_next_dialog_answer("realtime", DialogAnswer{"ok", "6", 0});
    std::uint64_t latest_at_save = 0;
    std::chrono::steady_clock::time_point saved_at;
    ui->after = [&] {
        // The page goes quiet: a new request could only time out (3 s, twice).
        w.extension->stop_page();
        w.bridge_state.ingest(w.receiver->drain_events());
        latest_at_save = w.bridge_state.latest_snapshot_sequence();
        saved_at = std::chrono::steady_clock::now();
    };
    BridgeSaveSession session;
    ASSERT_EQ(run_capture(session), AcquireResult::Obtained);
    EXPECT_LT(std::chrono::steady_clock::now() - saved_at, 2500ms) << "a new request would wait 3 s";
    ASSERT_TRUE(session.snapshot_payload);
    EXPECT_EQ(session.snapshot_payload->messages.size(), 6u);
    EXPECT_EQ(session.snapshot_payload->sequence, latest_at_save);
    EXPECT_TRUE(w.commands_named("capture_snapshot_quick").empty());
}

TEST_F(RealtimeCaptureTest, AnOldSnapshotAtSaveIsAskedForAgain) {
    run_growing_chat(4);
    set_next_dialog_answer("realtime", DialogAnswer{"ok", "4", 0});
    std::uint64_t latest_at_save = 0;
    std::thread page_back;
    ui->after = [&] {
        w.extension->stop_page();
        w.bridge_state.ingest(w.receiver->drain_events());
        latest_at_save = w.bridge_state.latest_snapshot_sequence();
        skew = 10;  // the latest snapshot is now 10 s old
        // The page answers again a moment later: only a new request gets a newer snapshot.
        page_back = std::thread([this] {
            std::this_thread::sleep_for(300ms);
            run_growing_chat(4);
        });
    };
    BridgeSaveSession session;
    const AcquireResult result = run_capture(session);
    if (page_back.joinable()) page_back.join();
    ASSERT_EQ(result, AcquireResult::Obtained);
    ASSERT_TRUE(session.snapshot_payload);
    EXPECT_EQ(session.snapshot_payload->messages.size(), 4u);
    EXPECT_GT(session.snapshot_payload->sequence, latest_at_save);
}

TEST_F(RealtimeCaptureTest, SaveWritesWhatANormalSaveOfThatSnapshotWritesThenDropsTheBuffer) {
    run_growing_chat(8);
    set_next_dialog_answer("realtime", DialogAnswer{"ok", "8", 0});
    test::ManualClock clock;
    w.save.clock = &clock;
    bool buffer_during_write = false;
    w.spec.render.render_text = [&](const RenderArgs& a) {
        buffer_during_write = !buffer_files().empty();
        return render_text(a);
    };
    ASSERT_TRUE(save_once_impl(w.bridge, w.save, capture, SaveMode::Realtime, nullptr));
    w.extension->stop_page();
    EXPECT_TRUE(buffer_during_write) << "the buffer is still there while the files are written";
    EXPECT_TRUE(buffer_files().empty()) << "and gone once they exist";

    // The same snapshot saved as the widget's save button would.
    const fs::path realtime_dir = w.save_dir;
    w.save_dir = w.env.root() / "normal";
    json pushed = chat_snapshot(8)["payload"];
    pushed["url"] = test::kChatUrl;
    pushed["title"] = "Sorting algorithms";
    ASSERT_TRUE(save_once_impl(w.bridge, w.save, capture, SaveMode::Save, std::make_shared<const json>(pushed)));
    for (const char* fmt : {"md", "txt"}) {
        std::vector<fs::path> a, b;
        for (const auto& e : fs::directory_iterator(realtime_dir / fmt)) a.push_back(e.path());
        for (const auto& e : fs::directory_iterator(w.save_dir / fmt)) b.push_back(e.path());
        ASSERT_EQ(a.size(), 1u) << fmt;
        ASSERT_EQ(b.size(), 1u) << fmt;
        EXPECT_EQ(a[0].filename(), b[0].filename()) << fmt;
        EXPECT_EQ(test::read_text(a[0]), test::read_text(b[0])) << fmt;
    }
}

TEST_F(RealtimeCaptureTest, ABufferOutlivesASaveThatWroteNothing) {
    run_growing_chat(4);
    set_next_dialog_answer("realtime", DialogAnswer{"ok", "4", 0});
    save_settings(SettingsMap{{"OUTPUT_FORMAT", {"md", "txt"}}, {"TITLE_CONFIRM", true}});
    ui->accept_title = false;  // the user cancels the title confirmation
    EXPECT_FALSE(save_once_impl(w.bridge, w.save, capture, SaveMode::Realtime, nullptr));
    w.extension->stop_page();
    auto files = buffer_files();
    ASSERT_EQ(files.size(), 1u) << "the capture stays for recovery";
    BufferManager m("claude", files[0].parent_path(), true, std::nullopt, std::nullopt);
    EXPECT_EQ(m.restore(files[0]).messages.size(), 4u);
    EXPECT_TRUE(w.files_in("md").empty());
}

// The tab moves to another conversation while the window is open: the window
// shows nothing captured (no count, no preview of the old chat, Save off)
// until the new chat's first snapshot, then the new chat; Save saves it.
TEST_F(RealtimeCaptureTest, AConversationSwitchShowsTheNewChatAndNothingToSaveInBetween) {
    const std::string other = "https://claude.ai/chat/7b1e4d20-aaaa-4bbb-8ccc-0123456789ab";
    std::mutex mutex;
    std::string url = test::kChatUrl;
    int shown_count = 4;
    w.extension->run_page(
        test::kChatUrl, "ready",
        [&]() -> std::optional<json> {
            std::lock_guard lock(mutex);
            return test::page_event(json{{"messages", test::make_conversation_messages(shown_count)}}, url,
                                    url == test::kChatUrl ? "Sorting algorithms" : "Other chat");
        },
        20ms);
    QWidget* window = nullptr;
    set_dialog_shown_hook([&](const std::string& name, QWidget* w) {
        if (name == "realtime") window = w;
    });
    // A safety net: a window the test fails to end is cancelled after 30 s.
    set_next_dialog_answer("realtime", DialogAnswer{"cancel", std::nullopt, 30000});
    auto label = [&](const char* name) { return window->findChild<QLabel*>(QString::fromLatin1(name))->text(); };
    auto save_button = [&] { return window->findChild<QPushButton*>(QStringLiteral("save_button")); };
    int phase = 0;
    ui->on_poll = [&](const RealtimeProgress& p) {
        if (phase == 0 && p.count == 4) {
            phase = 1;
            std::lock_guard lock(mutex);
            url = other;
            shown_count = 2;
        } else if (phase == 1 && p.count == 0) {
            phase = 2;
            QTimer::singleShot(0, window, [&] {
                EXPECT_EQ(label("count_label"), QStringLiteral("Captured: 0 messages"));
                EXPECT_EQ(label("preview_label").trimmed(), QString()) << "no preview of the old chat";
                EXPECT_FALSE(save_button()->isEnabled()) << "nothing to save";
            });
        } else if (phase == 2 && p.count > 0) {
            phase = 3;
            QTimer::singleShot(0, window, [&] {
                EXPECT_EQ(label("count_label"), QStringLiteral("Captured: 2 messages"));
                EXPECT_TRUE(label("preview_label").startsWith(QStringLiteral("AI: Answer 1"))) << label("preview_label").toStdString();
                ASSERT_TRUE(save_button()->isEnabled());
                save_button()->click();
            });
        }
    };
    ASSERT_TRUE(save_once_impl(w.bridge, w.save, capture, SaveMode::Realtime, nullptr));
    w.extension->stop_page();
    EXPECT_EQ(phase, 3);
    auto md = w.files_in("md");
    ASSERT_EQ(md.size(), 1u);
    EXPECT_NE(md[0].filename().string().find("Other chat"), std::string::npos) << md[0];
    const std::string text = test::read_text(md[0]);
    EXPECT_NE(text.find("Answer 1"), std::string::npos);
    EXPECT_EQ(text.find("Question 2"), std::string::npos) << "nothing of the first chat";
}

// Four messages arrive, then the page stops answering or its tab closes, and
// only then does the user press Save (Auto Recovery off, as by default): the
// four messages are saved, and the notice says the last seconds may be missing.
TEST_F(RealtimeCaptureTest, SaveAfterThePageWentQuietSavesWhatWasCaptured) {
    test::ScopedEnv recovery_off{"CRASH_BUFFER_ENABLED", "false"};
    struct Case {
        const char* name;
        bool tab_closed;
    };
    for (const Case& c : {Case{"page quiet", false}, Case{"tab closed", true}}) {
        SCOPED_TRACE(c.name);
        grown = 0;
        skew = 0;
        w.runtime.tab_closed = false;
        w.save_dir = w.env.root() / c.name;
        run_growing_chat(4);
        set_next_dialog_answer("realtime", DialogAnswer{"ok", "4", 0});
        ui->after = [&] {
            w.extension->stop_page();
            // The window's last request may not have been fetched: it is not Save's.
            while (w.extension->next_command()) {
            }
            if (c.tab_closed) ASSERT_EQ(w.extension->tab_closed(), 202);
            skew = 10;  // Save is pressed 10 s later
        };
        SaveReport report;
        ASSERT_TRUE(save_once_impl(w.bridge, w.save, capture, SaveMode::Realtime, nullptr, &report));
        // What Save asked of the page (which no longer fetched its commands).
        std::vector<std::string> asked;
        while (auto cmd = w.extension->next_command()) asked.push_back(cmd->value("command", ""));
        const auto finals = std::count(asked.begin(), asked.end(), "get_realtime_buffer");
        auto md = w.files_in("md");
        ASSERT_EQ(md.size(), 1u);
        const std::string text = test::read_text(md[0]);
        for (const char* part : {"Question 0", "Answer 1", "Question 2", "Answer 3"})
            EXPECT_NE(text.find(part), std::string::npos) << part;
        EXPECT_EQ(report.completion_note, t("capture.last_seconds_missing"));
        EXPECT_FALSE(report.capture_kept_for_recovery);
        EXPECT_TRUE(ui->told.empty()) << ui->told.front();
        EXPECT_EQ(std::count(asked.begin(), asked.end(), "stop_realtime_capture"), 1);
        if (c.tab_closed) {
            EXPECT_TRUE(w.runtime.tab_closed) << "the loop ends after this save";
            EXPECT_EQ(finals, 0) << "a closed tab is not asked (nor waited for)";
        } else {
            EXPECT_FALSE(w.runtime.tab_closed);
            EXPECT_EQ(finals, 1) << "the page that went quiet is asked once more";
        }
    }
}

// Auto Recovery on, and the save folder cannot be written: the save fails,
// its box says that the capture is kept for the next start, and it is.
TEST_F(RealtimeCaptureTest, ASaveThatCannotHappenKeepsTheCaptureForTheNextStart) {
    run_growing_chat(4);
    set_next_dialog_answer("realtime", DialogAnswer{"ok", "4", 0});
    test::write_text(w.env.root() / "a-file", "not a folder");
    w.save_dir = w.env.root() / "a-file" / "saves";
    VendorSpec loop_spec = w.spec;
    loop_spec.ui = ui;
    loop_spec.capture = capture;
    MainLoopDeps deps;
    deps.receiver = w.receiver;
    deps.bridge_state = &w.bridge_state;
    deps.runtime = &w.runtime;
    deps.bridge = &w.bridge;
    deps.save = &w.save;
    deps.spec = &loop_spec;
    MainLoop loop(std::move(deps));
    ASSERT_EQ(w.extension->post("widget_toggle_realtime"), 202);
    ASSERT_TRUE(test::wait_until(
        [&] {
            loop.run_cycle();
            return !ui->told.empty();
        },
        30s));
    w.extension->stop_page();
    ASSERT_EQ(ui->told.size(), 1u);
    const std::string failed = t("save.failed.body");
    EXPECT_EQ(ui->told[0].rfind(failed.substr(0, failed.find('{')), 0), 0u) << ui->told[0];
    EXPECT_NE(ui->told[0].find(t("capture.kept_for_recovery")), std::string::npos) << ui->told[0];
    EXPECT_TRUE(ui->notices.empty());
    auto files = buffer_files();
    ASSERT_EQ(files.size(), 1u) << "the capture waits for the next start";
    BufferManager m("claude", files[0].parent_path(), true, std::nullopt, std::nullopt);
    EXPECT_EQ(m.restore(files[0]).messages.size(), 4u);
}

TEST_F(RealtimeCaptureTest, TheCloseBoxKeepsTheBufferAndCancelDeletesIt) {
    struct Case {
        const char* answer;
        std::size_t files;
    };
    for (const Case& c : {Case{"close", 1u}, Case{"cancel", 0u}}) {
        SCOPED_TRACE(c.answer);
        grown = 0;
        run_growing_chat(4);
        // Answered once the count has shown 4.
        set_next_dialog_answer("realtime", DialogAnswer{c.answer, std::nullopt, 1500});
        BridgeSaveSession session;
        const auto stops = w.commands_named("stop_realtime_capture").size();
        EXPECT_EQ(run_capture(session), AcquireResult::NothingToSave);
        EXPECT_TRUE(test::wait_until([&] { return w.commands_named("stop_realtime_capture").size() > stops; }, 3s));
        w.extension->stop_page();
        EXPECT_EQ(buffer_files().size(), c.files);
        for (const auto& f : buffer_files()) fs::remove(f);
    }
}

// A screen that records what the road told the user.
class TellingRealtimeUi : public UiOperations {
public:
    explicit TellingRealtimeUi(bool screen) : screen_(screen) {}
    void show_message(MessageKind, const std::string&, const std::string& message) override { told.push_back(message); }
    void show_bridge_extension_disabled_dialog() override { told.push_back("extension not ready"); }
    bool can_show_capture_windows() override { return screen_; }
    std::optional<bool> show_realtime_dialog(const RealtimePoll&, const RealtimeWindowOptions&) override {
        ++windows;
        return false;
    }
    std::vector<std::string> told;
    int windows = 0;
    bool screen_;
};

TEST_F(RealtimeCaptureTest, WithoutAScreenOrOutsideExtensionModeNothingStarts) {
    struct Case {
        const char* name;
        bool external;
        bool screen;
        const char* told;
    };
    const Case cases[] = {
        {"no screen", true, false, "need a screen"},
        {"not in extension mode", false, true, "extension not ready"},
    };
    for (const auto& c : cases) {
        TellingRealtimeUi telling(c.screen);
        BridgeContext bridge = w.bridge;
        bridge.ui = &telling;
        bridge.external_extension_mode = c.external;
        BridgeSaveSession session;
        EXPECT_EQ(capture.realtime(session, bridge), AcquireResult::Told) << c.name;
        ASSERT_EQ(telling.told.size(), 1u) << c.name;
        EXPECT_NE(telling.told[0].find(c.told), std::string::npos) << telling.told[0];
        EXPECT_EQ(telling.windows, 0);
    }
    w.extension->run_page(test::kChatUrl, "ready", nullptr, 20ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(w.commands_named("start_realtime_capture").empty());
    EXPECT_TRUE(buffer_files().empty());
}

}  // namespace
}  // namespace ludra
