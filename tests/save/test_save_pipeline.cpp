// SPDX-License-Identifier: MIT
// The whole save in-process: a pushed or missing snapshot goes through title,
// tags, names, the real text renderers and the ledger, with a screen that
// records what it was asked and a clock the test sets.
#include "core/save/import_ledger.hpp"
#include "core/base/text_util.hpp"
#include "core/save/save_orchestration.hpp"
#include "core/platform/platform.hpp"
#include "core/settings/settings_store.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <thread>

namespace ludra {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

// Records every request; answers the title confirmation as told.
class RecordingUi : public UiOperations {
public:
    // The kind and the first string are dropped, so tests compare only the message text.
    void show_message(MessageKind, const std::string&, const std::string& message) override {
        note("message: " + message);
    }
    void show_pdf_dependency_warning() override { note("pdf warning"); }
    void show_no_messages_notice() override { note("no messages"); }
    void show_bridge_extension_disabled_dialog() override { note("extension not ready"); }
    // The request is noted before it is answered, so a cancelled prompt still leaves an entry.
    // With no answer set, the proposed name is accepted unchanged.
    TitlePromptResult confirm_title_prompt(const TitlePromptRequest& request) override {
        note("title: " + request.proposed_name);
        return answer ? *answer : TitlePromptResult{true, request.proposed_name};
    }
    // Returns a copy made under the lock, so a test can compare it without holding the mutex.
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Every call that shows something happened on this thread.
    bool all_on(std::thread::id id) {
        std::lock_guard lock(mutex_);
        // With nothing recorded the loop does not run and the result is true, so tests check
        // calls() as well.
        for (auto t : threads_)
            if (t != id) return false;
        return true;
    }
    std::optional<TitlePromptResult> answer;

private:
    // One lock covers both pushes, which keeps entry i of calls_ and entry i of threads_ about the
    // same request.
    void note(std::string what) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(what));
        threads_.push_back(std::this_thread::get_id());
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<std::thread::id> threads_;
};

// Member order matters here: save_dir is initialised from env.root(), so env has to be declared
// before it. The constructor body runs once all members exist, and both contexts are given the
// address of the one manual clock.
class SavePipelineTest : public ::testing::Test {
protected:
    SavePipelineTest() {
        save_settings(SettingsMap{{"OUTPUT_FORMAT", {"md", "html", "txt"}}});
        spec.edition.vendor_name = "claude";
        spec.edition.default_title = "Claude_Conversation";
        spec.edition.conv_id_regex = "/chat/([A-Za-z0-9\\-]+)";
        spec.render.render_markdown = [](const RenderArgs& a) { return render_markdown(a); };
        spec.render.render_text = [](const RenderArgs& a) { return render_text(a); };
        // A stub that holds only the title; Markdown and text go through the real renderers.
        spec.render.render_html = [](const RenderArgs& a) { return "<html>" + a.title + "</html>"; };
        spec.ui = ui;
        bridge = make_bridge_context(spec);
        bridge.clock = &clock;
        // Tests assign new renderers to spec.render after this call and expect the save to use
        // them, so the context has to see later changes to spec.
        save = make_save_context(spec);
        save.clock = &clock;
        // Reads save_dir at the time of the call, so a test can point the save elsewhere after the
        // fixture is built.
        save.current_save_dir = [this] { return save_dir; };
    }

    // A null snapshot makes the save wait for one. The tests see false for a cancelled title, an
    // empty conversation or a missing status, and an exception when nothing could be written.
    bool run(const std::shared_ptr<const json>& pushed) {
        return save_once_impl(bridge, save, spec.capture, SaveMode::Save, pushed);
    }

    static std::shared_ptr<const json> pushed(const std::string& title, int messages) {
        json msgs = json::array();
        for (int i = 0; i < messages; ++i)
            msgs.push_back({{"role", i % 2 ? "assistant" : "user"}, {"text", "line " + std::to_string(i)}});
        return std::make_shared<const json>(json{{"url", "https://claude.ai/chat/abc-123"},
                                                 {"title", title},
                                                 {"timestamp", "2025-01-02 03:04:05"},
                                                 {"messages", msgs}});
    }

    std::vector<std::string> files_in(const std::string& fmt) const {
        std::vector<std::string> out;
        // With the error code, a folder that was never created gives an empty list instead of an
        // exception, which is how tests check that nothing was written.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(save_dir / fmt, ec)) out.push_back(e.path().filename().string());
        // Directory order is unspecified, so the names are sorted before anyone compares them.
        std::sort(out.begin(), out.end());
        return out;
    }

    test::TempAppEnv env;
    // These settings are given no value here, so that what the developer's own shell holds does
    // not decide the outcome.
    test::ScopedEnv f1{"OUTPUT_FORMATS", std::nullopt}, f2{"OUTPUT_FORMAT", std::nullopt},
        tc{"TITLE_CONFIRM", std::nullopt}, tp{"TITLE_PARTS", std::nullopt};
    fs::path save_dir = env.root() / "saved";
    test::ManualClock clock;  // 2025-01-02 03:04:05 UTC
    std::shared_ptr<RecordingUi> ui = std::make_shared<RecordingUi>();
    VendorSpec spec;
    BridgeContext bridge;
    SaveContext save;
};

TEST_F(SavePipelineTest, PushedSnapshotWritesEachFormatAndRecordsTheConversation) {
    ASSERT_TRUE(run(pushed("Sorting: compared", 4)));
    for (const char* fmt : {"md", "html", "txt"}) {
        auto files = files_in(fmt);
        ASSERT_EQ(files.size(), 1u) << fmt;
        // The search stops before the colon, so the check does not depend on how a file name
        // treats that character.
        EXPECT_NE(files[0].find("Sorting"), std::string::npos) << files[0];
        EXPECT_EQ(files[0].substr(files[0].size() - std::string(fmt).size()), fmt);
    }
    auto md = test::read_text(save_dir / "md" / files_in("md")[0]);
    for (int i = 0; i < 4; ++i) EXPECT_NE(md.find("line " + std::to_string(i)), std::string::npos);
    auto ledger = load_ledger(save_dir, false);
    EXPECT_TRUE(ledger_has(&ledger, "claude", "abc-123"));
    EXPECT_TRUE(ui->calls().empty());

    // The same conversation again: a second set of files beside the first.
    ASSERT_TRUE(run(pushed("Sorting: compared", 4)));
    EXPECT_EQ(files_in("md").size(), 2u);
}

TEST_F(SavePipelineTest, FileNameDateComesFromTheClock) {
    save_settings(SettingsMap{{"OUTPUT_FORMAT", {"md"}}, {"TITLE_PARTS", {"date", "title"}}});
    ASSERT_TRUE(run(pushed("Dated", 2)));
    auto files = files_in("md");
    ASSERT_EQ(files.size(), 1u);
    // Goes through local time because the expected prefix must be worked out in the machine's own
    // zone. Only the year is compared, and rfind at position 0 finds it only at the very start of
    // the name.
    const std::tm tm = platform::local_time(std::chrono::system_clock::to_time_t(clock.wall_now()));
    char date[16];
    std::strftime(date, sizeof date, "%Y", &tm);
    EXPECT_EQ(files[0].rfind(date, 0), 0u) << files[0];
}

TEST_F(SavePipelineTest, TitleConfirmationCancelledOrRenamed) {
    save_settings(SettingsMap{{"OUTPUT_FORMAT", {"md"}}, {"TITLE_CONFIRM", true}});
    ui->answer = TitlePromptResult{false, ""};
    EXPECT_FALSE(run(pushed("Cancelled", 2)));
    EXPECT_TRUE(files_in("md").empty());

    ui->answer = TitlePromptResult{true, "My own name  "};
    ASSERT_TRUE(run(pushed("Renamed", 2)));
    // The trailing spaces of the answer are gone, and the exact list also shows that the cancelled
    // save left no file behind.
    EXPECT_EQ(files_in("md"), std::vector<std::string>{"My own name.md"});
}

TEST_F(SavePipelineTest, EmptyConversationIsSaidOnceAndWritesNothing) {
    EXPECT_FALSE(run(std::make_shared<const json>(json{{"url", "https://claude.ai/chat/x"}, {"messages", json::array()}})));
    // Comparing the whole list catches a repeated notice as well as a missing one.
    EXPECT_EQ(ui->calls(), std::vector<std::string>{"no messages"});
    EXPECT_TRUE(ui->all_on(std::this_thread::get_id()));
    EXPECT_TRUE(files_in("md").empty());
}

TEST_F(SavePipelineTest, WaitsRunOnTheClockNotInRealTime) {
    // No status ever arrives: the six-second status wait and the snapshot
    // wait pass on the test's clock.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(run(nullptr));
    // The real-time limit is half the six-second status wait, so a wait that truly slept would
    // fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_GE(clock.monotonic_seconds() - 1000.0, 6.0);
    EXPECT_EQ(ui->calls(), std::vector<std::string>{"extension not ready"});
}

TEST_F(SavePipelineTest, MissingPdfSupportWarnsOnTheCallerAndKeepsTheOtherFormats) {
    save_settings(SettingsMap{{"OUTPUT_FORMAT", {"md", "pdf"}}});
    // The exception stands for a machine without PDF support. The save still returns true because
    // the Markdown file was written.
    spec.render.render_pdf = [](const RenderArgs&, const fs::path&) { throw PdfUnavailableError("no cairo"); };
    ASSERT_TRUE(run(pushed("With PDF", 2)));
    EXPECT_EQ(files_in("md").size(), 1u);
    EXPECT_TRUE(files_in("pdf").empty());
    EXPECT_EQ(ui->calls(), std::vector<std::string>{"pdf warning"});
    EXPECT_TRUE(ui->all_on(std::this_thread::get_id()));
}

TEST_F(SavePipelineTest, OneSaveReadsTheSettingsOnce) {
    // Settings changed while the save runs do not mix into it: the renderers
    // see the values the save started with.
    save_settings(SettingsMap{{"OUTPUT_FORMAT", {"md", "txt"}}, {"BODY_INCLUDE_URL", false}});
    // The stored setting is flipped from inside a renderer, when the save is already under way. A
    // save that read the settings again for the text file would then include the URL.
    spec.render.render_markdown = [](const RenderArgs& a) {
        save_settings(SettingsMap{{"OUTPUT_FORMAT", {"md", "txt"}}, {"BODY_INCLUDE_URL", true}});
        return render_markdown(a);
    };
    ASSERT_TRUE(run(pushed("Snapshot", 2)));
    auto txt = test::read_text(save_dir / "txt" / files_in("txt")[0]);
    EXPECT_EQ(txt.find("claude.ai/chat"), std::string::npos);
}

TEST_F(SavePipelineTest, ASaveThatWritesNothingFailsWithItsCause) {
    // The save folder cannot exist: a file stands where its parent should be.
    test::write_text(env.root() / "blocker", "x");
    // Creating a folder below a regular file fails with the system's "Not a directory", the text
    // looked for in the exception.
    save_dir = env.root() / "blocker" / "saved";
    // This renderer writes its own file, while the Markdown one returns text for the save to
    // write, so the loop covers both ways a write can fail.
    spec.render.render_pdf = [](const RenderArgs&, const fs::path& out) { test::write_text(out, "%PDF-1.7"); };
    for (const char* format : {"md", "pdf"}) {
        save_settings(SettingsMap{{"OUTPUT_FORMAT", {format}}});
        try {
            run(pushed("Nowhere", 2));
            ADD_FAILURE() << format << ": reported as saved";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find("Not a directory"), std::string::npos) << format << ": " << e.what();
        }
    }
    // The failure reaches the caller as an exception alone, with no dialog.
    EXPECT_TRUE(ui->calls().empty());
}

TEST_F(SavePipelineTest, LongJapaneseTitlesFitTheFileSystem) {
    std::string title;
    // Each character takes three bytes in UTF-8, so 150 of them are well past the 255 bytes
    // allowed for one name.
    for (int i = 0; i < 150; ++i) title += "長";  // 450 bytes
    // The second round needs a different name for the same title, and whatever sets it apart has
    // to fit within the limit too.
    for (int copy = 1; copy <= 2; ++copy) ASSERT_TRUE(run(pushed(title + "：まとめ", 2))) << copy;
    for (const char* fmt : {"md", "html", "txt"}) {
        auto files = files_in(fmt);
        ASSERT_EQ(files.size(), 2u) << fmt;
        for (const auto& f : files) {
            EXPECT_LE(f.size(), 255u) << f;
            // A cut in the middle of a three-byte character would leave invalid UTF-8.
            EXPECT_TRUE(is_valid_utf8(f)) << f;
            EXPECT_NE(f.find("長長長"), std::string::npos) << f;
        }
    }
}

}  // namespace
}  // namespace ludra
