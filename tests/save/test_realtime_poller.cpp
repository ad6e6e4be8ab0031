// SPDX-License-Identifier: MIT
// The realtime capture's poll against the stand-in extension over loopback,
// without a window: batches in the crash buffer while the chat grows, a chat
// switch, new and temporary chats, provisional ids, the three ways out, and a
// capture process killed with SIGKILL.
#include "core/recovery/startup_recovery.hpp"
#include "core/save/realtime_capture.hpp"
#include "core/save/save_orchestration.hpp"
#include "tests/save/capture_fixture.hpp"
#include "tests/support/subprocess.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace ludra {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kOtherChat = "https://claude.ai/chat/7b1e4d20-aaaa-4bbb-8ccc-0123456789ab";

// The page of the stand-in: a chat that grows by `step` messages with every
// snapshot it sends (up to `limit`), at an address the test may change.
class GrowingChat {
public:
    GrowingChat(int start, int step, int limit) : count_(start), step_(step), limit_(limit) {}
    // Sends the current count and grows afterwards, so the first snapshot has the starting size:
    // 2, 2, 10 gives 2, 4, 6, 8, 10 and then 10 again.
    std::optional<json> snapshot() {
        std::lock_guard lock(mutex_);
        const int n = count_;
        count_ = std::min(limit_, count_ + step_);
        ++served_;
        return test::page_event(json{{"timestamp", "2025-01-02T03:04:05Z"},
                                     {"messages", test::make_conversation_messages(n)},
                                     {"debug", {{"isTemporaryChat", temporary_}}}},
                                url_, title_);
    }
    // Another chat of `count` messages that no longer grows.
    void move_to(std::string url, int count, bool temporary = false, std::string title = "Other chat") {
        // Address, messages and title change under one lock, so no snapshot can pair the old
        // address with the new chat.
        std::lock_guard lock(mutex_);
        url_ = std::move(url);
        count_ = count;
        // The limit still applies without growth, so count should not exceed it: with a limit of
        // 6, a move to 8 messages would send 8 once and 6 from then on.
        step_ = 0;
        temporary_ = temporary;
        title_ = std::move(title);
    }
    // Lets a test wait for a number of further snapshots when the progress itself is expected not
    // to change.
    int served() {
        std::lock_guard lock(mutex_);
        return served_;
    }

private:
    std::mutex mutex_;
    int count_, step_, limit_;
    int served_ = 0;
    bool temporary_ = false;
    std::string url_ = test::kChatUrl;
    std::string title_ = "Sorting algorithms";
};

std::optional<std::string> claude_id(const std::string& url) {
    EditionInfo e;
    e.conv_id_regex = "/chat/([A-Za-z0-9\\-]+)";
    return extract_conv_id_from_url(url, e);
}

// Polls as the window would (every 60 ms) until `done` holds or 10 s pass.
RealtimeProgress poll_until(RealtimePoller& poller, const std::function<bool(const RealtimeProgress&)>& done) {
    RealtimeProgress p;
    // 160 rounds of 60 ms are 9.6 s of waiting, to which the polls add their own time.
    for (int i = 0; i < 160; ++i) {
        p = poller.poll();
        if (done(p)) return p;
        std::this_thread::sleep_for(60ms);
    }
    // Marks the test as failed but does not end it; the caller goes on with the last progress
    // seen.
    ADD_FAILURE() << "the poll never reached the expected state; last count " << p.count;
    return p;
}

std::vector<fs::path> buffer_files(const test::CaptureWorld& w) {
    std::vector<fs::path> out;
    // The buffer folder may not exist yet. With the error code the iterator is then simply empty
    // instead of throwing, and the result is an empty list.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(w.env.local_app_data() / "Claude_Ludra" / "buffer", ec))
        if (e.path().extension() == ".jsonl") out.push_back(e.path());
    // Directory order is unspecified, so the list is sorted to be the same on each run.
    std::sort(out.begin(), out.end());
    return out;
}

// Stops the stand-in's page at the end of a scope, before the chat it reads
// goes away (also when an assertion ends the test early).
struct StopPage {
    // Must be declared after whatever the page callback refers to, since locals are destroyed in
    // reverse order. Tests also call stop_page themselves, so the destructor often stops the page
    // a second time.
    test::TestExtension& extension;
    ~StopPage() { extension.stop_page(); }
};

class RealtimePollerTest : public ::testing::Test {
protected:
    // Tests set CRASH_BUFFER_ENABLED before calling this, so that the buffer manager is built with
    // the variable in place.
    RealtimePoller make_poller() {
        return RealtimePoller(w.bridge, build_crash_buffer_manager(w.spec.edition, nullptr), claude_id);
    }
    // The callback keeps a reference to chat, so the chat must outlive the running page; a
    // StopPage in the same scope sees to that.
    void run_chat(GrowingChat& chat) {
        w.extension->run_page(test::kChatUrl, "ready", [&chat] { return chat.snapshot(); }, 20ms);
    }
    test::CaptureWorld w{false};
};

TEST_F(RealtimePollerTest, AGrowingChatIsWrittenAsCompleteBatchesWhenTheBufferIsOn) {
    for (bool enabled : {true, false}) {
        SCOPED_TRACE(enabled ? "buffer on" : "buffer off");
        test::ScopedEnv on("CRASH_BUFFER_ENABLED", enabled ? "true" : "false");
        GrowingChat chat(2, 2, 10);
        StopPage stop{*w.extension};
        run_chat(chat);
        RealtimePoller poller = make_poller();
        poller.begin();
        EXPECT_EQ(poller.crash_buffer_enabled(), enabled);
        auto p = poll_until(poller, [](const RealtimeProgress& p) { return p.count == 10; });
        EXPECT_EQ(p.tail_role, "assistant");
        // Questions and answers alternate from index 0, so the tenth message is "Answer 9". The
        // preview is a single line of at most 40 bytes.
        EXPECT_EQ(p.tail_text.rfind("Answer 9:", 0), 0u) << p.tail_text;
        EXPECT_LE(p.tail_text.size(), 40u);
        EXPECT_EQ(p.tail_text.find('\n'), std::string::npos);
        EXPECT_EQ(poller.current_conv_id(), "3f2a9c1e-0b4d-4e8f-9a61-5c7d2e8b1a90");
        poller.end_closed();
        w.extension->stop_page();
        auto files = buffer_files(w);
        if (!enabled) {
            EXPECT_TRUE(files.empty());
            continue;
        }
        ASSERT_EQ(files.size(), 1u);
        EXPECT_NE(files[0].filename().string().find("3f2a9c1e-0b4d-4e8f-9a61-5c7d2e8b1a90"), std::string::npos);
        BufferManager m("claude", files[0].parent_path(), true, std::nullopt, std::nullopt);
        auto restored = m.restore(files[0]);
        ASSERT_EQ(restored.messages.size(), 10u);
        const json expected = test::make_conversation_messages(10);
        // The buffer was filled over several polls, so comparing each text shows that the batches
        // join without a gap, a repeat or a change of order.
        for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(restored.messages[i].text, expected[i]["text"]) << i;
        ASSERT_FALSE(restored.messages[1].code_blocks.empty());
        ASSERT_FALSE(restored.meta.empty());
        EXPECT_EQ(restored.meta.back().title, "Sorting algorithms");
        // Both rounds share one environment; a file left here would make the round with the buffer
        // off fail.
        m.purge_path(files[0]);
    }
}

TEST_F(RealtimePollerTest, AChatSwitchKeepsTheOldBufferOpensANewOneAndResetsTheCount) {
    test::ScopedEnv on("CRASH_BUFFER_ENABLED", "1");
    GrowingChat chat(2, 2, 6);
    StopPage stop{*w.extension};
    // The page's snapshot from before the capture: the floor, not recorded.
    auto before = chat.snapshot();
    const int posted = w.extension->post("snapshot", (*before)["source"], (*before)["payload"]);
    ASSERT_TRUE(posted == 200 || posted == 202) << posted;
    run_chat(chat);
    RealtimePoller poller = make_poller();
    poller.begin();
    // The id is known before the first poll.
    EXPECT_EQ(poller.current_conv_id(), "3f2a9c1e-0b4d-4e8f-9a61-5c7d2e8b1a90");
    poll_until(poller, [](const RealtimeProgress& p) { return p.count == 6; });
    chat.move_to(kOtherChat, 2);
    // Stops at the first answer that is not the old count, so a poll that jumped straight from 6
    // to 2 would be caught by the next check.
    auto switched = poll_until(poller, [](const RealtimeProgress& p) { return p.count < 6; });
    EXPECT_EQ(switched.count, 0) << "the switch itself answers 0";
    EXPECT_EQ(switched.tail_text, "");
    EXPECT_EQ(poller.current_conv_id(), "7b1e4d20-aaaa-4bbb-8ccc-0123456789ab");
    auto after = poll_until(poller, [](const RealtimeProgress& p) { return p.count > 0; });
    EXPECT_EQ(after.count, 2) << "counting starts again for the new chat";
    // One start command comes from begin and the second from the switch. The page fetches commands
    // in its own time, hence the wait.
    EXPECT_TRUE(test::wait_until([&] { return w.commands_named("start_realtime_capture").size() == 2; }, 3s))
        << "the extension is told to collect the new chat";
    poller.end_closed();
    w.extension->stop_page();

    auto files = buffer_files(w);
    ASSERT_EQ(files.size(), 2u);
    BufferManager m("claude", files[0].parent_path(), true, std::nullopt, std::nullopt);
    std::map<std::string, std::size_t> by_chat;
    // Grouped by the id taken from the file, because the sorted order says nothing about which
    // chat came first.
    for (const auto& f : files) by_chat[recovery_conversation_id(f)] = m.restore(f).messages.size();
    EXPECT_EQ(by_chat["3f2a9c1e-0b4d-4e8f-9a61-5c7d2e8b1a90"], 6u);
    EXPECT_EQ(by_chat["7b1e4d20-aaaa-4bbb-8ccc-0123456789ab"], 2u);
}

// The capture follows the newest snapshot: a message edited (the chat gets
// shorter) is what the count, the preview and the buffer show; a copy the
// extension could only take from the page (partial, fewer messages) replaces
// nothing.
TEST_F(RealtimePollerTest, AnEditedChatIsCapturedAsEditedAndAPartialCopyReplacesNothing) {
    test::ScopedEnv on("CRASH_BUFFER_ENABLED", "1");
    std::mutex mutex;
    json shown = test::make_conversation_messages(6);
    bool partial = false;
    // Atomic because the test reads it without holding the mutex.
    std::atomic<int> served{0};
    StopPage stop{*w.extension};
    w.extension->run_page(
        test::kChatUrl, "ready",
        [&]() -> std::optional<json> {
            std::lock_guard lock(mutex);
            ++served;
            json payload{{"timestamp", "2025-01-02T03:04:05Z"}, {"messages", shown}};
            if (partial) {
                payload["partial"] = true;
                payload["partial_reason"] = "api_timeout";
            }
            return test::page_event(payload);
        },
        20ms);
    RealtimePoller poller = make_poller();
    poller.begin();
    poll_until(poller, [](const RealtimeProgress& p) { return p.count == 6; });

    {
        std::lock_guard lock(mutex);
        shown = test::make_conversation_messages(4);
        // Fewer messages and a changed last one: the count must fall from 6 to 4 and the preview
        // must come from the new text.
        shown[3]["text"] = "Answer 3, written again after the question was edited";
    }
    auto edited = poll_until(poller, [](const RealtimeProgress& p) { return p.count == 4; });
    EXPECT_EQ(edited.tail_text.rfind("Answer 3, written again", 0), 0u) << edited.tail_text;
    ASSERT_TRUE(poller.capture());
    EXPECT_EQ(poller.capture()->messages.size(), 4u);

    {
        std::lock_guard lock(mutex);
        shown = test::make_conversation_messages(2);
        // A complete snapshot with fewer messages was accepted just above, so the partial mark is
        // what makes the difference here.
        partial = true;
    }
    const int before = served.load();
    // A copy that is turned down changes nothing the test could wait for, so it waits until four
    // more snapshots were served.
    auto p = poll_until(poller, [&](const RealtimeProgress&) { return served.load() >= before + 4; });
    EXPECT_EQ(p.count, 4) << "a partial copy with fewer messages is not the capture";
    EXPECT_EQ(poller.capture()->messages.size(), 4u);
    poller.end_closed();
    w.extension->stop_page();

    auto files = buffer_files(w);
    ASSERT_EQ(files.size(), 1u);
    BufferManager m("claude", files[0].parent_path(), true, std::nullopt, std::nullopt);
    auto restored = m.restore(files[0]);
    ASSERT_EQ(restored.messages.size(), 4u) << "the next start offers the chat as edited";
    EXPECT_EQ(restored.messages[3].text, "Answer 3, written again after the question was edited");
}

TEST_F(RealtimePollerTest, ANewChatIsRecordedOnlyOnceItHasAnIdUnlessItIsTemporary) {
    test::ScopedEnv on("CRASH_BUFFER_ENABLED", "1");
    struct Case {
        const char* url;
        bool temporary;
        int expected_count;
    };
    const Case cases[] = {
        {"https://claude.ai/new", false, 0},
        {"https://claude.ai/new?incognito", true, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        GrowingChat chat(4, 0, 4);
        StopPage stop{*w.extension};
        // Moved before the page starts, so no snapshot with the default address and its id is ever
        // sent.
        chat.move_to(c.url, 4, c.temporary);
        run_chat(chat);
        RealtimePoller poller = make_poller();
        poller.begin();
        const int before = chat.served();
        auto p = poll_until(poller, [&](const RealtimeProgress& p) { return chat.served() >= before + 4 && p.count >= 0; });
        EXPECT_EQ(p.count, c.expected_count);
        // Neither address carries an id, so the temporary chat is recorded without one.
        EXPECT_EQ(poller.current_conv_id(), "");
        poller.end_closed();
        w.extension->stop_page();
        auto files = buffer_files(w);
        // An empty buffer is dropped on closing; a temporary chat's stays.
        EXPECT_EQ(files.size(), c.expected_count ? 1u : 0u);
        // Both cases use the same buffer folder, and the next one counts its files.
        for (const auto& f : files) fs::remove(f);
    }
}

TEST_F(RealtimePollerTest, AProvisionalBufferTakesTheFirstConfirmedIdAndKeepsGoing) {
    test::ScopedEnv on("CRASH_BUFFER_ENABLED", "1");
    GrowingChat chat(2, 2, 8);
    StopPage stop{*w.extension};
    chat.move_to("https://claude.ai/new?incognito", 2, true, "New chat");
    run_chat(chat);
    RealtimePoller poller = make_poller();
    poller.begin();
    ASSERT_TRUE(poller.buffer());
    // Without an id the buffer is opened at once under a provisional name and marked pending until
    // an id is confirmed.
    EXPECT_TRUE(poller.buffer()->pending);
    poll_until(poller, [](const RealtimeProgress& p) { return p.count >= 2; });
    // The page has its id now: the extension confirms it, then the address follows.
    const int status = w.extension->post("conversation_id_confirmed", json{{"url", kOtherChat}},
                                         json{{"real_uuid", "7b1e4d20-aaaa-4bbb-8ccc-0123456789ab"}, {"url", kOtherChat}});
    ASSERT_TRUE(status == 200 || status == 202) << status;
    // The confirmation is taken in by a poll, so polling goes on until the mark is gone.
    poll_until(poller, [&](const RealtimeProgress&) { return !poller.buffer()->pending; });
    EXPECT_EQ(poller.buffer()->conversation_id, "7b1e4d20-aaaa-4bbb-8ccc-0123456789ab");
    // The address now carries the id the buffer already took, so this must count as the same chat
    // although its title and size differ.
    chat.move_to(kOtherChat, 6, false, "Named chat");
    auto p = poll_until(poller, [](const RealtimeProgress& p) { return p.count >= 6; });
    EXPECT_EQ(p.count, 6) << "no switch: the renamed buffer is this chat's";
    poller.end_closed();
    w.extension->stop_page();
    auto files = buffer_files(w);
    // A switch would have left a second file. The one file there is carries the confirmed id, so
    // the provisional one was renamed and written on.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(recovery_conversation_id(files[0]), "7b1e4d20-aaaa-4bbb-8ccc-0123456789ab");
}

// Closing keeps the file for the next start, cancelling deletes it, and saving returns its path so
// that the caller can purge it once the save is done.
TEST_F(RealtimePollerTest, EveryWayOutStopsTheExtensionAndTreatsTheBufferAsItShould) {
    test::ScopedEnv on("CRASH_BUFFER_ENABLED", "1");
    enum class Way { Closed, Cancelled, Saved };
    struct Case {
        const char* name;
        Way way;
        bool file_stays;
    };
    const Case cases[] = {{"close box", Way::Closed, true}, {"cancel", Way::Cancelled, false}, {"save", Way::Saved, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GrowingChat chat(4, 0, 4);
        StopPage stop{*w.extension};
        run_chat(chat);
        RealtimePoller poller = make_poller();
        poller.begin();
        poll_until(poller, [](const RealtimeProgress& p) { return p.count == 4; });
        // The commands of earlier cases are still in the record, so the test looks for an increase
        // and not for a fixed number.
        const auto stops_before = w.commands_named("stop_realtime_capture").size();
        std::optional<fs::path> kept;
        if (c.way == Way::Closed) poller.end_closed();
        if (c.way == Way::Cancelled) poller.end_cancelled();
        if (c.way == Way::Saved) kept = poller.end_saved();
        // The page has to be running to fetch the stop command, so it is stopped only after the
        // command has been seen.
        ASSERT_TRUE(test::wait_until([&] { return w.commands_named("stop_realtime_capture").size() > stops_before; }, 3s));
        w.extension->stop_page();
        EXPECT_EQ(buffer_files(w).size(), c.file_stays ? 1u : 0u);
        if (c.way == Way::Closed) {
            // What the next start offers.
            auto rows = build_recovery_rows(BufferManager("claude", buffer_files(w)[0].parent_path(), true));
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0].message_count, 4u);
            EXPECT_EQ(rows[0].title, "Sorting algorithms");
        }
        if (c.way == Way::Saved) {
            ASSERT_TRUE(kept);
            // end_saved left the file in place; purging the returned path is the separate last
            // step of a save.
            EXPECT_TRUE(poller.manager()->purge_path(*kept));
        }
        for (const auto& f : buffer_files(w)) fs::remove(f);
    }
}

// The capture process is killed with SIGKILL: every message a poll had
// answered before the kill is in the buffer the next start finds.
TEST(RealtimeCaptureKilled, LosesNoMessagePolledBeforeTheKill) {
    test::TempAppEnv env;
    test::ScopedEnv on("CRASH_BUFFER_ENABLED", "true");
    // Lies in the parent's temporary folder; the child knows the path from the fork and reports
    // through it.
    const fs::path report = env.root() / "polled.txt";
    // Forked before this test starts a receiver or page, because a fork copies only the calling
    // thread. The child builds its own in its own environment.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The capture: its own receiver, stand-in page and poller.
        int status = 0;
        // An exception must not leave this block, or the child would carry on into the test runner
        // as a second copy of it.
        try {
            test::CaptureWorld w(false);
            test::ScopedEnv buffer_on("CRASH_BUFFER_ENABLED", "true");
            // Far more messages than the 40 the parent waits for, so the chat is still growing
            // when the kill comes.
            GrowingChat chat(2, 2, 2000);
            StopPage stop{*w.extension};
            w.extension->run_page(test::kChatUrl, "ready", [&chat] { return chat.snapshot(); }, 10ms);
            RealtimePoller poller(w.bridge, build_crash_buffer_manager(w.spec.edition, nullptr), claude_id);
            poller.begin();
            // Has no exit of its own: the loop ends with the kill or with an exception.
            for (;;) {
                RealtimeProgress p = poller.poll();
                // The poll has returned: its messages count as captured.
                std::ofstream out(report, std::ios::app);
                out << p.count << ' ' << (poller.buffer() ? poller.buffer()->path.string() : "") << '\n';
                // Once flushed, the line is with the system and survives the death of the process.
                out.flush();
                std::this_thread::sleep_for(30ms);
            }
        } catch (...) {
            status = 3;
        }
        // Leaves without running the test runner's own exit handling in the child.
        _exit(status);
    }
    int polled = 0;
    std::string path;
    const bool reached = test::wait_until(
        [&] {
            std::ifstream in(report);
            int n = 0;
            std::string p;
            // Reads the whole report again each time and keeps the last line. polled and path
            // change only after both parts of a line were read.
            while (in >> n >> p) {
                polled = n;
                path = p;
            }
            return polled >= 40;
        },
        20s);
    // Sent whether or not the count was reached, and before any assertion can end the test, so no
    // child is left running. After waitpid returns, neither the report nor the buffer can change.
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(reached) << "the capture did not get going";
    ASSERT_TRUE(WIFSIGNALED(status));
    // The last reported count is at most what the buffer held when killed.
    std::ifstream in(report);
    // Read once more, because the child may have reported further polls between the last look and
    // the kill.
    int n = 0;
    std::string p;
    while (in >> n >> p) polled = n;
    ASSERT_FALSE(path.empty());
    BufferManager m("claude", fs::path(path).parent_path(), true, std::nullopt, std::nullopt);
    auto files = m.scan_orphans();
    ASSERT_EQ(files.size(), 1u);
    auto restored = m.restore(files[0].path);
    // More is allowed: the kill can fall after a poll wrote its batch but before its count was
    // reported, such as 48 messages in the buffer with 46 reported.
    ASSERT_GE(static_cast<int>(restored.messages.size()), polled);
    const json expected = test::make_conversation_messages(static_cast<int>(restored.messages.size()));
    for (std::size_t i = 0; i < restored.messages.size(); ++i)
        ASSERT_EQ(restored.messages[i].text, expected[i]["text"]) << i;
    // The child's temporary folder (<root>/local/Claude_Ludra/buffer) outlived it.
    const fs::path child_root = fs::path(path).parent_path().parent_path().parent_path().parent_path();
    // Four steps up from the file pass buffer, Claude_Ludra and local to reach the root. The
    // killed child ran no destructors, so the folder is removed here, and only if its name has the
    // prefix of a test folder.
    if (child_root.filename().string().rfind("ludra_test_", 0) == 0) fs::remove_all(child_root);
}

}  // namespace
}  // namespace ludra
