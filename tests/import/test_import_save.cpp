// SPDX-License-Identifier: MIT
// Unattended saving of imported conversations with real renderers, real
// files and a real ledger, and the size estimate of an archive.
#include "core/import/import_save.hpp"
#include "core/import/vendor_reader.hpp"
#include "core/render/html/html_render.hpp"
#include "core/render/renderers.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/text_util.hpp"
#include "core/save/output_placement.hpp"
#include "core/settings/settings_store.hpp"
#include "core/titles/titles.hpp"
#include "tests/import/export_fixture.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ludra {
namespace {
namespace fs = std::filesystem;
using J = nlohmann::ordered_json;

// Counts what would reach the user's screen.
class CountingUi : public UiOperations {
public:
    // Nothing is shown; the count is all that stays behind, so a save that raised the warning is
    // caught by a non-zero pdf_warnings.
    void show_pdf_dependency_warning() override { ++pdf_warnings; }
    // Answers with a title that no test expects, so a prompt that did come through would show in
    // the count and could show in the file name too.
    TitlePromptResult confirm_title_prompt(const TitlePromptRequest&) override {
        ++prompts;
        return TitlePromptResult{true, "typed by hand"};
    }
    int pdf_warnings = 0, prompts = 0;
};

// Each test gets its own app environment and a complete save context whose UI only counts. Member
// order matters here: saves is built from env, and the two counter references bind to the object
// that ui holds, so env and ui must be declared before them.
class ImportSaveTest : public ::testing::Test {
protected:
    test::TempAppEnv env;
    // Environment variables take precedence over the settings file, so those that could change
    // formats, folders, tags or prompts are cleared for the length of a test. Otherwise the
    // developer's own shell could decide the result.
    test::ScopedEnv f1{"OUTPUT_FORMATS", std::nullopt}, f2{"OUTPUT_FORMAT", std::nullopt},
        sd{"SAVE_DIRECTORY", std::nullopt}, ps{"USE_PROJECT_SUBFOLDER", std::nullopt},
        bt{"BODY_INCLUDE_TAGS", std::nullopt}, tc{"TITLE_CONFIRM", std::nullopt};
    // Only the path is formed here. Tests that need the folder before the first save have to
    // create it themselves.
    fs::path saves = env.root() / "saves";
    VendorSpec spec;
    SaveContext save;
    std::shared_ptr<CountingUi> ui = std::make_shared<CountingUi>();
    // Shorthand for the assertions. The reference points into the object created above, so ui must
    // keep that same object for the whole test.
    const int& pdf_warnings = ui->pdf_warnings;
    const int& prompts = ui->prompts;
    // File names carry the save time: a clock that stands still keeps two
    // saves of one test in the same second.
    test::ManualClock clock{std::chrono::system_clock::now()};

    // The spec is filled in completely before make_save_context receives it; the clock and the
    // folder lookup are then set on the finished context. The settings come last and give every
    // test the same starting point.
    void SetUp() override {
        spec.edition.vendor_name = "claude";
        spec.edition.default_title = "Claude_Conversation";
        spec.edition.detect_project_from_title = [](std::string_view t) { return detect_project_from_title(t); };
        spec.render.render_markdown = [](const RenderArgs& a) { return render_markdown(a); };
        spec.render.render_html = [](const RenderArgs& a) { return render_html(a); };
        spec.render.render_text = [](const RenderArgs& a) { return render_text(a); };
        spec.ui = ui;
        save = make_save_context(spec);
        // A plain pointer to a fixture member: the context does not own the clock, which lives as
        // long as the test object.
        save.clock = &clock;
        // Evaluated when a save asks for it, so a SAVE_DIRECTORY changed by a test is picked up.
        // The "default" folder is only the fallback; the tests expect their files under saves.
        save.current_save_dir = [this] { return current_save_dir(env.root() / "default"); };
        settings(J{{"SAVE_DIRECTORY", saves.string()}, {"USE_LUDRA_LOG_SUBFOLDER", false},
                   {"OUTPUT_FORMAT", J::array({"md", "html", "txt"})}});
    }
    // Merges at the top level only: a named key is replaced as a whole and all others keep their
    // stored value. Calls therefore add up within a test. After SetUp, passing OUTPUT_FORMAT "pdf"
    // replaces the list of three formats but leaves SAVE_DIRECTORY alone.
    void settings(const J& partial) {
        J s = load_settings();
        for (auto it = partial.begin(); it != partial.end(); ++it) s[it.key()] = it.value();
        save_settings(s);
    }
    static MessageList chat() {
        MessageList m(2);
        m[0].role = "user";
        m[0].text = "What is an access point?";
        m[1].role = "assistant";
        m[1].text = "A place where inflate can resume.";
        return m;
    }
    // Every request describes the same conversation, so a second one with the same ledger meets
    // the first one's entry. Tests change single fields afterwards. The ledger is borrowed and may
    // be null, which saves without any record.
    ImportSaveRequest request(ImportLedger* ledger, bool force = false) {
        ImportSaveRequest r;
        r.messages = chat();
        // The colon is deliberate test data: file names must show it as an underscore, while the
        // heading in the document keeps it.
        r.raw_title = "Inflate: notes";
        r.source_url = "https://claude.ai/chat/c-1";
        r.conv_id = "c-1";
        r.timestamp = 1735725600.0;  // 2025-01-01T10:00:00Z
        r.ledger = ledger;
        r.force = force;
        return r;
    }
    // Results carry paths as strings while the planner returns path objects; this brings both to
    // one type for comparison.
    static std::vector<std::string> strings(const std::vector<fs::path>& paths) {
        std::vector<std::string> out;
        for (const auto& p : paths) out.push_back(p.string());
        return out;
    }
};

TEST_F(ImportSaveTest, WritesEveryFormatAndRecordsTheLedger) {
    // Both header lines are switched on so that the address and the time can be looked for in the
    // Markdown file below.
    settings(J{{"BODY_INCLUDE_TIMESTAMP", true}, {"BODY_INCLUDE_URL", true}});
    auto ledger = load_ledger(saves);
    auto result = save_imported_conversation(save, request(&ledger));
    ASSERT_TRUE(result.saved);
    EXPECT_FALSE(result.skipped_existing);
    EXPECT_FALSE(result.pdf_unavailable);
    // A search rather than an equality, because the base name also carries the save time.
    EXPECT_NE(result.base.find("Inflate_ notes"), std::string::npos) << result.base;
    ASSERT_EQ(result.paths.size(), 3u);
    EXPECT_EQ(result.paths[0], (saves / "md" / (result.base + ".md")).string()) << "written in md, html, txt order";
    EXPECT_EQ(result.paths[1], (saves / "html" / (result.base + ".html")).string());
    EXPECT_EQ(result.paths[2], (saves / "txt" / (result.base + ".txt")).string());
    // Planning sorts the formats by name, giving html, md, txt, while writing gives md, html, txt.
    // Hence the indices 1, 0, 2: the two lists hold the same paths but must not be compared
    // position by position.
    EXPECT_EQ(strings(planned_output_paths(result.base, save, std::nullopt, load_settings())),
              (std::vector<std::string>{result.paths[1], result.paths[0], result.paths[2]}))
        << "planned in sorted format order";
    std::string md = test::read_text(result.paths[0]);
    EXPECT_NE(md.find("A place where inflate can resume."), std::string::npos);
    EXPECT_NE(md.find("https://claude.ai/chat/c-1"), std::string::npos);
    // The same instant as in request(). The expected text is built with the machine's own time
    // zone, so the test holds wherever it runs.
    std::time_t t = 1735725600;
    std::tm tm{};
    localtime_r(&t, &tm);
    char shown[32];
    std::strftime(shown, sizeof shown, "%Y-%m-%d %H:%M:%S", &tm);
    EXPECT_NE(md.find(shown), std::string::npos) << "the export's update time, in local time";
    EXPECT_EQ(md.find("\r\n") != std::string::npos, kNativeLineEnding == "\r\n") << "the platform's line ends";
    // rfind with position 0 can match only at the very start, so this checks that the file begins
    // with the heading.
    EXPECT_EQ(md.rfind("# Inflate: notes" + std::string(kNativeLineEnding), 0), 0u) << "the title as written";

    // The key joins the vendor name and the conversation id, so equal ids from different vendors
    // stay apart.
    EXPECT_EQ((*ledger.entries)["claude:c-1"]["paths"], J(result.paths));
    EXPECT_EQ((*ledger.entries)["claude:c-1"]["base"], result.base);
    EXPECT_FALSE(fs::exists(store_path())) << "the caller writes the ledger";
}

TEST_F(ImportSaveTest, SkipsSavedConversationsUnlessForced) {
    {
        // This ledger ends with the block. The one loaded afterwards knows the conversation only
        // from what save_ledger put on disk, so the skip below also proves the round trip.
        auto ledger = load_ledger(saves);
        ASSERT_TRUE(save_imported_conversation(save, request(&ledger)).saved);
        save_ledger(&ledger);
    }
    auto ledger = load_ledger(saves);
    auto skipped = save_imported_conversation(save, request(&ledger));
    EXPECT_FALSE(skipped.saved);
    EXPECT_TRUE(skipped.skipped_existing);
    EXPECT_EQ(skipped.base, "Inflate_ notes");

    // A copy, taken before the forced save adds its own three paths to the same ledger entry.
    auto first_paths = (*ledger.entries)["claude:c-1"]["paths"];
    auto forced = save_imported_conversation(save, request(&ledger, true));
    ASSERT_TRUE(forced.saved);
    ASSERT_EQ(forced.paths.size(), 3u);
    for (const auto& p : forced.paths) {
        EXPECT_TRUE(fs::exists(p)) << p;
        // The clock stands still, so the second save arrives at the same base name and has to step
        // aside with a number instead of overwriting.
        EXPECT_NE(p.find(" (1)."), std::string::npos) << "beside the existing file: " << p;
    }
    EXPECT_EQ((*ledger.entries)["claude:c-1"]["paths"].size(), 6u) << "both saves' files";

    // Once the user deletes the files, the conversation can be imported again.
    for (const auto& p : first_paths) fs::remove(p.get<std::string>());
    // The entry now lists six files, so both sets must go before the unforced request that
    // follows.
    for (const auto& p : forced.paths) fs::remove(p);
    EXPECT_TRUE(save_imported_conversation(save, request(&ledger)).saved);
}

// With no messages there is no output folder and no ledger entry, so a later import of the same
// conversation is not held back. The blank title also shows the fallback to the edition's default
// title.
TEST_F(ImportSaveTest, NoMessagesIsNeitherSavedNorSkipped) {
    auto ledger = load_ledger(saves);
    auto r = request(&ledger);
    r.messages.clear();
    r.raw_title = "  ";
    auto result = save_imported_conversation(save, std::move(r));
    EXPECT_FALSE(result.saved);
    EXPECT_FALSE(result.skipped_existing);
    EXPECT_EQ(result.base, "Claude_Conversation");
    EXPECT_TRUE(result.paths.empty());
    EXPECT_FALSE(fs::exists(saves / "md"));
    EXPECT_FALSE(ledger.entries->contains("claude:c-1"));
}

TEST_F(ImportSaveTest, NoTitleConfirmationAndTagsFromTheSettings) {
    // TITLE_PARTS is limited to the title, which keeps the save time out of the name and allows an
    // exact comparison. The pattern is applied to each tag in turn and the results are joined at
    // the end: "Inflate_ notes" + "[a]" + "[b]".
    settings(J{{"TITLE_CONFIRM", true}, {"TAG_LIST", J::array({"a", "b"})}, {"TAG_PATTERN", "[{tag}]"},
               {"TAG_POSITION", "tail"}, {"TAG_APPLY_TO_FILENAME", true}, {"TAG_APPLY_TO_BODY_TITLE", false},
               {"TITLE_PARTS", "title"}});
    auto result = save_imported_conversation(save, request(nullptr));
    ASSERT_TRUE(result.saved);
    EXPECT_EQ(prompts, 0) << "no dialog whatever TITLE_CONFIRM says";
    EXPECT_EQ(result.base, "Inflate_ notes[a][b]");
    std::string html = test::read_text(result.paths[1]);
    EXPECT_EQ(html.find("[a][b]"), std::string::npos) << "the document title has no tags";
}

TEST_F(ImportSaveTest, ProjectFromTheRawTitle) {
    settings(J{{"USE_PROJECT_SUBFOLDER", true}, {"OUTPUT_FORMAT", "md"}});
    auto r = request(nullptr);
    // The bracketed prefix is what detect_project_from_title turns into the project "Alpha", which
    // becomes a folder below the format folder.
    r.raw_title = "[Alpha] notes";
    auto result = save_imported_conversation(save, std::move(r));
    ASSERT_EQ(result.paths.size(), 1u);
    EXPECT_EQ(fs::path(result.paths[0]).parent_path(), saves / "md" / "Alpha");
}

TEST_F(ImportSaveTest, MissingPdfIsOnlyNoted) {
    settings(J{{"OUTPUT_FORMAT", J::array({"md", "pdf"})}});
    auto ledger = load_ledger(saves);
    auto result = save_imported_conversation(save, request(&ledger));
    EXPECT_TRUE(result.saved);
    EXPECT_TRUE(result.pdf_unavailable);
    EXPECT_EQ(pdf_warnings, 0) << "no warning window";
    // When another format was written, the PDF path is left out of the result; compare the
    // PDF-only case below.
    ASSERT_EQ(result.paths.size(), 1u);
    EXPECT_TRUE(ends_with(result.paths[0], ".md"));

    // With only PDF chosen nothing is written: the planned paths are recorded.
    settings(J{{"OUTPUT_FORMAT", "pdf"}});
    auto r = request(&ledger);
    // A new id is needed, since c-1 is already in this ledger and would be skipped.
    r.conv_id = "c-2";
    auto only_pdf = save_imported_conversation(save, std::move(r));
    EXPECT_TRUE(only_pdf.saved);
    EXPECT_TRUE(only_pdf.pdf_unavailable);
    ASSERT_EQ(only_pdf.paths.size(), 1u);
    EXPECT_EQ(only_pdf.paths[0], (saves / "pdf" / (only_pdf.base + ".pdf")).string());
    // Here saved is true and a path is reported although no file exists, so a listed path alone
    // does not prove that something was written.
    EXPECT_FALSE(fs::exists(only_pdf.paths[0]));
}

TEST_F(ImportSaveTest, WriteFailureEscapesAndRecordsNothing) {
    fs::create_directories(saves);
    // A regular file in place of the folder makes it impossible to create saves/md, which forces a
    // real file system error. The parent folder has to exist first, or this file could not be
    // written.
    test::write_text(saves / "md", "a file where the md folder should be");
    auto ledger = load_ledger(saves);
    EXPECT_ANY_THROW(save_imported_conversation(save, request(&ledger)));
    // The entry may appear only after the files are written. If it came earlier, a failed
    // conversation would look saved.
    EXPECT_FALSE(ledger.entries->contains("claude:c-1"));
}

TEST(ImportSizes, TextBytesPerConversation) {
    using test::export_message;
    // The message's own text is only whitespace, so the size comes from its content blocks. The
    // tool_use block adds neither text nor a second separator: 2 + 1 + 6 = 9 bytes.
    J blank = export_message("m2", "m1", "assistant", " \n ", "2025-01-01T10:01:00Z");
    blank["content"] = J::array({J{{"type", "text"}, {"text", "ab"}}, J{{"type", "tool_use"}},
                                 J{{"type", "text"}, {"text", "日本"}}});
    // The outer spaces are trimmed before counting, and sizes are UTF-8 bytes, not characters: "é"
    // takes two.
    J msgs = J::array({export_message("m1", test::kRoot, "human", "  héllo  ", "2025-01-01T10:00:00Z"), blank});
    J convs = J::array({test::export_conversation("c1", "A", "2025-01-01T10:00:00Z", "", msgs),
                        test::export_conversation("c2", "B", "2025-01-01T10:00:00Z", "", J::array()),
                        test::export_conversation("", "no id", "2025-01-01T10:00:00Z", "", msgs)});
    test::TempDir dir;
    auto path = dir / "sizes.zip";
    test::write_claude_export(path, convs.dump());
    ExportZip zip(path);
    auto sizes = estimate_sizes(zip, zip.kind());
    // "héllo" is 6 bytes; the blank message counts "ab" + " " + "日本" (6 bytes).
    EXPECT_EQ(sizes["conversations"]["c1"], (nlohmann::json{{"text", 6 + 9}, {"embed", 0}, {"copy", 0}}));
    // A conversation without messages is still listed, with size 0, whereas the one with an empty
    // id gets no entry. That leaves two out of three.
    EXPECT_EQ(sizes["conversations"]["c2"]["text"], 0);
    EXPECT_EQ(sizes["conversations"].size(), 2u);
    EXPECT_EQ(sizes["unplaced"], 0);
    // Asking for a kind that the archive does not hold gives an empty estimate, not an error.
    auto other = estimate_sizes(zip, ExportKind::chatgpt);
    EXPECT_TRUE(other["conversations"].empty());
    EXPECT_EQ(other["unplaced"], 0);
}

}  // namespace
}  // namespace ludra
