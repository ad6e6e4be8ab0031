// SPDX-License-Identifier: MIT
// The save road end to end: the real program, a stand-in extension over
// loopback HTTP, and the files and ledger it writes.
#include "core/base/fs_util.hpp"
#include "tests/support/program_env.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_env.hpp"
#include "tests/support/test_extension.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

namespace ludra {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Ends in kChatId. The ledger check looks the chat up as "claude:" plus that id, so the two
// constants must change together.
const std::string kRoadChatUrl = "https://claude.ai/chat/0f9e8d7c-1234-4abc-9def-001122334455";
const std::string kChatId = "0f9e8d7c-1234-4abc-9def-001122334455";

// For the shell that popen starts: single quotes keep spaces and brackets in a file name as one
// argument. The path itself must not contain a single quote.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Collects standard output only and drops the exit status. A tool that is not installed therefore
// gives an empty string, which the callers' searches report as a failed expectation.
std::string command_output(const std::string& cmd) {
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
        ::pclose(f);
    }
    return out;
}

// A filled message list makes the save a push. The pull tests send an empty "messages" array
// instead, so they do not use this helper.
json snapshot_for(const std::string& url, const std::string& title, int n, json debug = json::object()) {
    return json{{"url", url}, {"title", title}, {"messages", test::make_conversation_messages(n)}, {"debug", debug}};
}

// Each test calls start() itself, because the settings must be on disk before the program
// launches. The members are destroyed in reverse order, so dir comes last and the folder outlives
// the process and the extension that use it.
class SaveRoadTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::unique_ptr<test::ChildProcess> program;
    std::unique_ptr<test::TestExtension> ext;
    fs::path out_log;

    fs::path state() const { return dir.path() / "local" / "Claude_Ludra"; }
    fs::path data() const { return dir.path() / "data"; }
    fs::path saves() const { return dir.path() / "saves" / "Claude_Ludra_Log"; }
    std::string output() const { return test::read_text(out_log); }

    // The order matters: settings.json first, then the process that reads it, then the extension,
    // which needs the state folder of a running program. Without a chosen OUTPUT_FORMAT one save
    // gives three files, the number many tests wait for.
    void start(json settings = json::object(), bool external = true, const test::ProgramEnv& extra = {}) {
        if (!settings.contains("OUTPUT_FORMAT")) settings["OUTPUT_FORMAT"] = {"md", "html", "txt"};
        test::write_text(data() / "settings.json", settings.dump(2));
        out_log = dir.path() / "program.out";
        auto env = test::program_env(dir.path());
        env["LUDRA_USE_EXTERNAL_CHROME_FOR_EXTENSION"] = external ? "1" : "0";
        // Applied last, so a test's own values win over the defaults set above.
        for (const auto& [k, v] : extra) env[k] = v;
        program = std::make_unique<test::ChildProcess>(test::program_path(), std::vector<std::string>{}, env, out_log);
        ext = std::make_unique<test::TestExtension>(state(), 20s);
    }

    // Also runs after a failed ASSERT, when the program may still be up. It is first asked to end
    // through the closed tab and killed only when that takes too long.
    void TearDown() override {
        if (ext) ext->stop_page();
        if (program && program->running()) {
            // No extension when the program never published its receiver.
            if (ext) ext->tab_closed();
            // wait() gives an empty optional on time-out. An exit code of 0 is still a value, so a
            // normal end does not lead to kill().
            if (!program->wait(test::kProgramEndWait)) program->kill();
        }
    }

    // Returns as soon as at least n files exist, so a surplus file does not run into the time-out.
    // Tests that need an exact number check the size afterwards.
    bool wait_for_files(std::size_t n, std::chrono::milliseconds timeout = 20s) {
        return test::wait_until([&] { return test::files_under(saves()).size() >= n; }, timeout);
    }
    // Searches the whole output so far, so text printed before the call counts as well.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = 20s) {
        return test::wait_until([&] { return output().find(text) != std::string::npos; }, timeout);
    }
    // Parsing throws on a missing or empty text, so wait for the file to exist before calling
    // this.
    json ledger() { return json::parse(test::read_text(data() / "import_index.json")); }
};

TEST_F(SaveRoadTest, PushSaveWritesEveryChosenFormatAndRecordsTheLedger) {
    start();
    ext->run_page(kRoadChatUrl, "ready", nullptr);
    ASSERT_EQ(ext->widget_save_open(snapshot_for(kRoadChatUrl, "Sorting in Rust", 6)), 202);
    ASSERT_TRUE(wait_for_files(3)) << output();
    auto files = test::files_under(saves());
    ASSERT_EQ(files.size(), 3u);
    std::set<std::string> exts;
    for (const auto& f : files) {
        exts.insert(f.extension().string());
        // The sub-folder is the extension without its dot: ".md" lies in "md".
        EXPECT_EQ(f.parent_path().filename(), f.extension().string().substr(1)) << "format sub-folder";
        EXPECT_NE(f.stem().string().find("Sorting in Rust"), std::string::npos);
        auto text = test::read_text(f);
        // The platform's line ends throughout: LF here, CR LF on Windows.
        if (kNativeLineEnding == "\n") {
            EXPECT_EQ(text.find('\r'), std::string::npos) << "LF line ends";
        } else {
            EXPECT_NE(text.find("\r\n"), std::string::npos) << "CR LF line ends";
            EXPECT_EQ(text.find("\r\r"), std::string::npos);
        }
    }
    EXPECT_EQ(exts, (std::set<std::string>{".md", ".html", ".txt"}));
    for (const auto& f : files) EXPECT_GT(fs::file_size(f), 100u) << f;
    // The ledger is written after the documents, so seeing three files does not mean it exists
    // yet.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(data() / "import_index.json"); }, 5s));
    json l = ledger();
    EXPECT_EQ(l["version"], 2);
    ASSERT_EQ(l["roots"].size(), 1u);
    // Roots are keyed by folder, and with exactly one root begin() is the right one. A missing
    // chat would give a null entry with no paths, which fails the size check below instead of
    // throwing.
    auto entry = l["roots"].begin().value()["claude:" + kChatId];
    EXPECT_EQ(entry["paths"].size(), 3u);
    EXPECT_TRUE(ext->commands_seen().empty()) << "a pushed snapshot needs no command";
}

TEST_F(SaveRoadTest, DuplicateClicksGiveOneSave) {
    start(json{{"TITLE_PARTS", "title"}});
    ext->run_page(kRoadChatUrl, "ready", nullptr);
    auto snap = snapshot_for(kRoadChatUrl, "Once only", 4);
    // 202 means the click was accepted, not that it leads to a save: all three clicks get it,
    // though two are dropped later.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(ext->widget_save_open(snap), 202);
    ASSERT_TRUE(wait_for_files(3)) << output();
    // Time for a wrong second save to show up. Three saves in three formats would give 9 files
    // instead of 3.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(test::files_under(saves()).size(), 3u) << output();
    auto out = output();
    // Timing decides which message appears: the spare clicks may be queued before the dispatch
    // starts or arrive while it runs.
    EXPECT_TRUE(out.find("Discard duplicate widget actions in initial drain") != std::string::npos ||
                out.find("Discard widget actions queued during dispatch") != std::string::npos)
        << out;
}

TEST_F(SaveRoadTest, PullSavesAskTheExtensionEvenWithinOneSecond) {
    start(json{{"OUTPUT_FORMAT", {"md"}}});
    // The clicks below carry no title, so "Pulled chat" in a file name can only come from this
    // answer.
    ext->run_page(kRoadChatUrl, "ready", [] {
        return json{{"source", {{"url", kRoadChatUrl}, {"title", "Pulled chat"}}},
                    {"payload", {{"messages", test::make_conversation_messages(4)}}}};
    });
    // Two pulls back to back: the second answer arrives in the same second as
    // the first and must still count as new.
    ASSERT_EQ(ext->widget_save_open(json{{"url", kRoadChatUrl}, {"messages", json::array()}}), 202);
    ASSERT_TRUE(wait_for_files(1)) << output();
    std::this_thread::sleep_for(300ms);  // the first save's dispatch ends after its file appears
    ASSERT_EQ(ext->widget_save_open(json{{"url", kRoadChatUrl}, {"messages", json::array()}}), 202);
    ASSERT_TRUE(wait_for_files(2)) << output();
    auto files = test::files_under(saves());
    ASSERT_EQ(files.size(), 2u);
    EXPECT_NE(files[0].filename().string().find("Pulled chat"), std::string::npos);
    auto cmds = ext->commands_seen();
    // Two commands for two saves: the second save asked again and did not reuse the first answer.
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "capture_snapshot"), 2);
}

struct RefusalCase {
    const char* page_state;
    const char* expected_text;
    bool answer_commands;
};

TEST_F(SaveRoadTest, PullSaveRefusalsTellTheUserWhy) {
    // The first two states are refused without asking the page. The "ready" page is asked, but its
    // null handler supplies no conversation, so that refusal comes only after the attempt. The
    // texts all differ, so one case cannot pass on another's message.
    const RefusalCase cases[] = {
        {"fetching", "No chat is selected.", false},
        {"human_check", "A human verification challenge is being shown.", false},
        {"ready", "Could not retrieve the conversation from the extension.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page_state);
        start(json{{"OUTPUT_FORMAT", {"md"}}});
        ext->run_page(kRoadChatUrl, c.page_state, nullptr);
        // The refusal depends on the page state, so the state gets time to reach the program
        // before the click.
        std::this_thread::sleep_for(200ms);
        ASSERT_EQ(ext->widget_save_open(json{{"url", kRoadChatUrl}, {"messages", json::array()}}), 202);
        EXPECT_TRUE(wait_for_output(c.expected_text, 15s)) << output();
        EXPECT_TRUE(test::files_under(saves()).empty());
        if (std::string(c.page_state) != "ready") {
            auto cmds = ext->commands_seen();
            EXPECT_TRUE(cmds.empty()) << "no command for a page that cannot give a conversation";
        }
        ext->stop_page();
        ext->tab_closed();
        // An empty optional does not equal 0, so this fails on a time-out as well as on a bad exit
        // code.
        ASSERT_EQ(program->wait(test::kProgramEndWait), 0);
        // The token file outlives the program, so the state folder is removed to let the next case
        // begin without leftovers. This must wait until the process has ended.
        fs::remove_all(dir.path() / "local");
    }
}

TEST_F(SaveRoadTest, TabClosedEndsTheProgramAndKeepsTheToken) {
    start();
    std::string token = ext->token();
    ASSERT_EQ(ext->tab_closed(), 202);
    ASSERT_EQ(program->wait(test::kProgramEndWait), 0) << output();
    // The receiver and pid files belong to one run and go with it; the token file stays and holds
    // the same token.
    EXPECT_FALSE(fs::exists(state() / "extension_bridge.json"));
    json token_file = json::parse(test::read_text(state() / "extension_bridge_token.json"));
    EXPECT_EQ(token_file["token"], token);
    EXPECT_FALSE(fs::exists(state() / "ludra_main.pid"));
}

TEST_F(SaveRoadTest, EndsAtOnceWhileTheRenderersStillWarmUp) {
    // A formula engine whose script takes five minutes to load: the warm-up
    // is still busy with it when the tab closes, and the end does not wait.
    const fs::path script = dir.path() / "slow_tex2svg.js";
    // The loop runs for 300000 ms before tex2svg is defined, so the engine cannot become ready
    // within the test.
    test::write_text(script, "var until = Date.now() + 300000; while (Date.now() < until) {}\n"
                             "function tex2svg(tex, display) { return ''; }\n");
    start(json::object(), true, {{"LUDRA_MATH_SCRIPT", script.string()}});
    ASSERT_EQ(ext->tab_closed(), 202);
    ASSERT_EQ(program->wait(test::kProgramEndWait), 0) << output();
    EXPECT_EQ(output().find("math typesetting unavailable"), std::string::npos) << "an interrupted load is no fault";
}

TEST_F(SaveRoadTest, TemporaryChatIsSavedButNotRecorded) {
    start(json{{"OUTPUT_FORMAT", {"txt"}}});
    ext->run_page(kRoadChatUrl, "ready", nullptr);
    ASSERT_EQ(ext->widget_save_open(snapshot_for(kRoadChatUrl, "Secret", 2, json{{"isTemporaryChat", true}})), 202);
    ASSERT_TRUE(wait_for_files(1)) << output();
    // The ledger follows the document, so its absence right after the file appears would prove
    // nothing.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fs::exists(data() / "import_index.json"));
}

TEST_F(SaveRoadTest, SecondSaveNeverOverwrites) {
    // With the title alone as the file name, both saves aim at "Same name.md" and must collide.
    start(json{{"OUTPUT_FORMAT", {"md"}}, {"TITLE_PARTS", "title"}});
    ext->run_page(kRoadChatUrl, "ready", nullptr);
    ASSERT_EQ(ext->widget_save_open(snapshot_for(kRoadChatUrl, "Same name", 2)), 202);
    ASSERT_TRUE(wait_for_files(1)) << output();
    // A click while the first save still runs is dropped: wait for its end (the ledger write).
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(data() / "import_index.json"); }, 10s));
    // The dispatch can outlast the ledger write by a moment, and a click in that gap would be
    // dropped.
    std::this_thread::sleep_for(400ms);
    ASSERT_EQ(ext->widget_save_open(snapshot_for(kRoadChatUrl, "Same name", 4)), 202);
    ASSERT_TRUE(wait_for_files(2)) << output();
    auto files = test::files_under(saves());
    ASSERT_EQ(files.size(), 2u);
    // The list is expected in name order: after "Same name" a space sorts before a dot, so the
    // numbered second file comes first.
    EXPECT_EQ(files[0].filename(), "Same name (1).md");
    EXPECT_EQ(files[1].filename(), "Same name.md");
    // The saves hold 2 and 4 messages, so equal texts would mean that one had replaced the other.
    EXPECT_NE(test::read_text(files[0]), test::read_text(files[1]));
}

TEST_F(SaveRoadTest, FormatFoldersAndProjectSubfolders) {
    auto html_dir = dir.path() / "html_elsewhere";
    start(json{{"OUTPUT_FORMAT", {"html", "md"}},
               {"HTML_SAVE_DIRECTORY", html_dir.string()},
               {"USE_HTML_SUBFOLDER", false},
               {"USE_PROJECT_SUBFOLDER", true},
               {"TITLE_PARTS", "title"}});
    ext->run_page(kRoadChatUrl, "ready", nullptr);
    json snap = snapshot_for(kRoadChatUrl, "Plan", 2);
    // The slash must not create two nested folders: the project becomes the single folder
    // "Alpha_Beta".
    snap["project"] = "Alpha/Beta";
    ASSERT_EQ(ext->widget_save_open(snap), 202);
    // wait_for_files() watches only saves(), while the HTML file goes elsewhere, so both places
    // are polled here.
    ASSERT_TRUE(test::wait_until([&] { return test::files_under(html_dir).size() == 1 && test::files_under(saves()).size() == 1; },
                                 20s))
        << output();
    // No "html" level here, since USE_HTML_SUBFOLDER is off; the Markdown file keeps its "md"
    // level.
    EXPECT_EQ(test::files_under(html_dir)[0], html_dir / "Alpha_Beta" / "Plan.html");
    EXPECT_EQ(test::files_under(saves())[0], saves() / "md" / "Alpha_Beta" / "Plan.md");
}

// Documents show the conversation's own title; only the file names are
// cleaned for the file system.
TEST_F(SaveRoadTest, DocumentsShowTheTitleAsWrittenAndFileNamesTheCleanedForm) {
    start(json{{"OUTPUT_FORMAT", {"md", "html", "txt", "pdf"}}, {"TITLE_PARTS", "title"}});
    ext->run_page(kRoadChatUrl, "ready", nullptr);
    // The outer blanks and the tab are trimmed and the bell character is removed, while the colon
    // stays in the documents and becomes "_" in file names.
    ASSERT_EQ(ext->widget_save_open(snapshot_for(kRoadChatUrl, "  Sample: Data\a Analysis\t ", 2)), 202);
    ASSERT_TRUE(wait_for_files(4, 60s)) << output();
    const std::string shown = "Sample: Data Analysis";
    for (const auto& f : test::files_under(saves())) {
        SCOPED_TRACE(f.string());
        // rfind with position 0 is a test for the beginning of the text; the checks on Markdown
        // and plain text below use it too.
        EXPECT_EQ(f.stem().string().rfind("Sample_ Data", 0), 0u) << "the file name is cleaned";
        if (f.extension() == ".pdf") {
            const auto info = command_output("pdfinfo " + quoted(f));
            // pdfinfo pads the field name to a width of its own choosing.
            const auto at = info.find("Title:");
            ASSERT_NE(at, std::string::npos) << info;
            // "Title:" is 6 characters long. With at = 0, 11 blanks and the 21-character title,
            // the line ends at 38, so 32 characters are taken and the next line strips the blanks.
            std::string value = info.substr(at + 6, info.find('\n', at) - (at + 6));
            value.erase(0, value.find_first_not_of(' '));
            EXPECT_EQ(value, shown) << info;
            // The closing "-" sends the text to standard output, where command_output() can read
            // it. This checks the title on the page, apart from the one in the file's properties.
            EXPECT_NE(command_output("pdftotext -enc UTF-8 " + quoted(f) + " -").find(shown), std::string::npos);
            continue;
        }
        const std::string text = test::read_text(f);
        EXPECT_EQ(text.find('\a'), std::string::npos);
        if (f.extension() == ".html") {
            EXPECT_NE(text.find("<title>" + shown + "</title>"), std::string::npos);
            EXPECT_NE(text.find(">" + shown + "</h1>"), std::string::npos);
        } else if (f.extension() == ".md") {
            EXPECT_EQ(text.rfind("# " + shown + "\n", 0), 0u) << text.substr(0, 80);
        } else {
            EXPECT_EQ(text.rfind(shown + "\n", 0), 0u) << text.substr(0, 80);
        }
    }
}

}  // namespace
}  // namespace ludra
