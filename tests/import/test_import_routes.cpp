// SPDX-License-Identifier: MIT
// The import's routes on the real receiver over loopback HTTP, with real
// archives, real files and the real ledger.
#include "core/base/fs_util.hpp"
#include "core/bridge/local_receiver.hpp"
#include "core/i18n/i18n.hpp"
#include "core/import/import_page.hpp"
#include "core/import/import_server.hpp"
#include "core/import/main_thread_queue.hpp"
#include "core/render/html/html_render.hpp"
#include "core/render/renderers.hpp"
#include "core/save/import_ledger.hpp"
#include "core/save/output_placement.hpp"
#include "core/settings/settings_store.hpp"
#include "core/titles/titles.hpp"
#include "tests/import/export_fixture.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

namespace ludra {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;
using OJ = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Drives the import's HTTP routes through a real receiver on the loopback address and checks both
// the answers and what lands on disk. The fixture prepares settings, a small Claude archive and
// the shared server context; install then hangs the routes into the receiver, and the tests send
// requests with its token. Requests are handled on other threads while the test's thread can play
// the main loop by pumping a queue. Tests steer the routes by changing fields of the shared
// context, often after the routes are installed.
std::string enc(const std::string& s) { return httplib::detail::encode_query_param(s); }

// Holds everything a route needs for one test: a temporary application folder, the receiver, the
// save context and the server context that the routes share with the test. SetUp leaves the routes
// out, so a test can look at the receiver without them or change the context first. The handlers
// call back into this object, so the receiver must be stopped before its members go.
class ImportRoutesTest : public ::testing::Test {
protected:
    test::TempAppEnv env;
    // Port 0 lets the system choose a free port, so test programs running side by side do not
    // collide; the client asks the receiver which one it got.
    test::ScopedEnv port_env{"LUDRA_LOCAL_RECEIVER_PORT", "0"};
    // These variables are cleared for the length of the test, so values from the surrounding
    // environment cannot stand in for the settings saved in SetUp.
    test::ScopedEnv f1{"OUTPUT_FORMATS", std::nullopt}, f2{"OUTPUT_FORMAT", std::nullopt},
        sd{"SAVE_DIRECTORY", std::nullopt}, lang{"LANGUAGE", std::nullopt};
    fs::path saves = env.root() / "saves";
    fs::path archive = env.root() / "export.zip";
    VendorSpec spec;
    SaveContext save;
    std::shared_ptr<LocalReceiver> rx;
    std::shared_ptr<ImportServerContext> ctx = std::make_shared<ImportServerContext>();
    // The time the routes see, in seconds. Tests set it between requests and then compare it with
    // the times the context has noted.
    double clock = 1000;
    // The saves' own clock: names and ledger times never straddle a second.
    test::ManualClock save_clock;

    void SetUp() override {
        register_shared_translations();
        spec.edition.vendor_name = "claude";
        spec.edition.default_title = "Claude_Conversation";
        spec.edition.detect_project_from_title = [](std::string_view t) { return detect_project_from_title(t); };
        spec.render.render_markdown = [](const RenderArgs& a) { return render_markdown(a); };
        spec.render.render_html = [](const RenderArgs& a) { return render_html(a); };
        spec.render.render_text = [](const RenderArgs& a) { return render_text(a); };
        save = make_save_context(spec);
        save.clock = &save_clock;
        // The folder is looked up on each call rather than stored, so a test that saves another
        // SAVE_DIRECTORY moves the following requests there without building the routes again.
        save.current_save_dir = [this] { return current_save_dir(env.root() / "default"); };
        OJ s = load_settings();
        s["SAVE_DIRECTORY"] = saves.string();
        s["USE_LUDRA_LOG_SUBFOLDER"] = false;
        s["OUTPUT_FORMAT"] = OJ::array({"txt", "md", "html"});
        s["TITLE_CONFIRM"] = true;  // never asked for imports
        save_settings(s);

        // The receiver starts first because the token comes from it; the context must carry the
        // same one or the routes would refuse the requests of these tests.
        rx = start_local_receiver();
        ctx->token = rx->token();
        ctx->save_conversation = [this](ImportSaveRequest r) {
            return save_imported_conversation(save, std::move(r));
        };
        ctx->current_save_dir = save.current_save_dir;
        ctx->output_formats = [] { return current_output_set(); };
        // The first candidate never exists and the second only after a test writes it, which
        // covers both the missing script and the search past the first path.
        ctx->parser_script_candidates = {env.root() / "missing.js", env.app_dir() / "claude_extension" / "conversation_parse.js"};
        ctx->now = [this] { return clock; };
        ctx->uploads.set_dir(env.root() / "uploads");

        OJ convs = OJ::array();
        // Two exchanges give c-1 four messages, c-1-m0 to c-1-m3. The empty title of c-2 brings
        // out the placeholder title in the list.
        convs.push_back(test::linear_conversation("c-1", "Inflate notes", 2, 12, 1, 1735725600));
        convs.push_back(test::linear_conversation("c-2", "", 1, 5, 2, 1735729200));
        // A conversation whose only message says nothing: listed with 0 messages.
        convs.push_back(test::export_conversation(
            "c-3", "Nothing said", "2025-01-03T00:00:00Z", "2025-01-03T00:00:00Z",
            OJ::array({test::export_message("c-3-m0", test::kRoot, "human", "", "2025-01-03T00:00:00Z")})));
        test::write_claude_export(archive, convs.dump());
    }
    // Building the router has effects of its own, such as sweeping out stale uploads, so tests
    // that prepare files for it call this afterwards.
    void install() { rx->set_extra_router(build_router(ctx)); }
    void TearDown() override {
        // Stopping here ends the serving of requests while the objects the handlers use still
        // exist. The pointer is null when SetUp failed before the receiver was started.
        if (rx) rx->stop();
    }

    // Each request gets a client of its own, so tests may send from several threads without
    // sharing a connection. The long read timeout leaves room for routes that wait on purpose.
    std::unique_ptr<httplib::Client> client() {
        auto c = std::make_unique<httplib::Client>("127.0.0.1", rx->port());
        c->set_read_timeout(30s);
        return c;
    }
    // Only the token is encoded here. The query is appended as it is, so callers must encode its
    // values themselves.
    std::string with_token(const std::string& path, const std::string& query = "") {
        return path + "?token=" + enc(rx->token()) + (query.empty() ? "" : "&" + query);
    }
    httplib::Result get(const std::string& path, const std::string& query = "") {
        return client()->Get(with_token(path, query));
    }
    httplib::Result post(const std::string& path, const std::string& query = "", const std::string& body = "",
                         const char* type = "application/json") {
        return client()->Post(with_token(path, query), body, type);
    }
    static Json body(const httplib::Result& r) { return Json::parse(r->body); }
    static void expect_error(const httplib::Result& r, int status, const char* word) {
        // A failed ASSERT leaves only this helper, not the test that called it. Loops over many
        // cases therefore look at HasFailure afterwards to stop at the first bad one.
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, status) << r->body;
        auto j = body(r);
        EXPECT_EQ(j["ok"], false) << r->body;
        EXPECT_EQ(j["error"], word) << r->body;
    }
    Json save_body(const std::string& id, const std::string& title, bool force = false, const std::string& run = "") {
        Json messages = Json::array({{{"role", "user"}, {"text", "Where does inflate resume?"}},
                               {{"role", "assistant"}, {"text", "At an access point."}}});
        Json b = {{"zip", archive.string()}, {"id", id}, {"title", title}, {"updated", 1735725600},
               {"messages", messages}, {"url", "https://claude.ai/chat/" + id}, {"force", force}};
        // The run is left out altogether when it is empty, so such a body is a save that belongs
        // to no named run.
        if (!run.empty()) b["run"] = run;
        return b;
    }
    httplib::Result post_save(const Json& b) { return post("/import/api/save", "", b.dump()); }
    std::string zipq() { return "zip=" + enc(archive.string()); }
};

TEST_F(ImportRoutesTest, EveryRouteWantsTheToken) {
    install();
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"GET", "/import"}, {"GET", "/import/"}, {"GET", "/import/parser.js"}, {"GET", "/import/api/list"},
        {"GET", "/import/api/conversation"}, {"GET", "/import/api/sizes"}, {"GET", "/import/api/formats"},
        {"GET", "/import/api/texts"}, {"GET", "/import/api/progress"}, {"GET", "/import/anything/else"},
        {"POST", "/import/api/save"}, {"POST", "/import/api/ping"}, {"POST", "/import/api/closed"},
        {"POST", "/import/api/unplaced"}, {"POST", "/import/api/cancel"}, {"POST", "/import/api/upload/begin"},
        {"POST", "/import/api/upload/chunk"}, {"POST", "/import/api/upload/end"}, {"POST", "/import/api/pick"},
        {"POST", "/import/api/handoff"}, {"POST", "/import/api/settings"}};
    for (const auto& [method, path] : routes) {
        // Tried are no token, an empty one, a wrong one, and the right one with a letter added,
        // which a comparison of the beginning alone would let through.
        const std::vector<std::string> queries = {"", "token=", "token=not-the-token",
                                                  "token=" + enc(rx->token() + "x")};
        for (const auto& query : queries) {
            const std::string target = query.empty() ? path : path + "?" + query;
            auto r = method == "GET" ? client()->Get(target) : client()->Post(target, "{}", "application/json");
            expect_error(r, 403, "forbidden");
            if (HasFailure()) FAIL() << method << " " << target;
        }
        // With the right token other errors are fine, since most routes here lack their
        // parameters; it matters only that the answer is no longer 403.
        auto r = method == "GET" ? get(path) : post(path, "", "{}");
        ASSERT_TRUE(r);
        EXPECT_NE(r->status, 403) << method << " " << path << " " << r->body;
    }
    // Unknown paths with the token, and unknown POST paths, are the receiver's.
    expect_error(get("/import/anything/else"), 404, "not_found");
    // This request carries no token and still gets 404, while a GET of an unknown path below
    // /import/ gets 403 without one. A POST is claimed only for known paths, a GET for the whole
    // tree, and "/importer" lies outside it.
    expect_error(client()->Post("/import/api/unknown", "{}", "application/json"), 404, "not_found");
    expect_error(get("/import/api/save"), 404, "not_found");
    expect_error(client()->Get("/importer"), 404, "not_found");
}

TEST_F(ImportRoutesTest, ListsConversationsWithTheirLedgerState) {
    install();
    expect_error(get("/import/api/list"), 400, "zip_required");
    expect_error(get("/import/api/list", "zip=" + enc((env.root() / "gone.zip").string())), 404, "zip_not_found");

    auto r = get("/import/api/list", zipq());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_NE(r->body.find("(無題)"), std::string::npos) << "non-ASCII unescaped";
    auto rows = body(r)["conversations"];
    ASSERT_EQ(rows.size(), 3u);
    std::map<std::string, Json> by_id;
    // The rows are gathered by id, so the checks do not depend on the order of the list.
    for (const auto& row : rows) by_id[row["id"]] = row;
    EXPECT_EQ(by_id["c-1"]["title"], "Inflate notes");
    EXPECT_EQ(by_id["c-1"]["messages"], 4);
    EXPECT_EQ(by_id["c-1"]["images"], 0);
    EXPECT_EQ(by_id["c-1"]["branches"], false);
    EXPECT_TRUE(by_id["c-1"]["updated"].is_number());
    EXPECT_EQ(by_id["c-2"]["title"], "(無題)");
    EXPECT_EQ(by_id["c-3"]["title"], "Nothing said");
    for (const auto& row : rows) EXPECT_EQ(row["imported"], false);

    ASSERT_EQ(post_save(save_body("c-1", "Inflate notes"))->status, 200);
    // After one save exactly that conversation is marked, which shows that the list reads the
    // ledger anew on each request.
    for (const auto& row : body(get("/import/api/list", zipq()))["conversations"])
        EXPECT_EQ(row["imported"], row["id"] == "c-1") << row.dump();

    // Another save folder has records of its own.
    OJ s = load_settings();
    s["SAVE_DIRECTORY"] = (env.root() / "other").string();
    save_settings(s);
    for (const auto& row : body(get("/import/api/list", zipq()))["conversations"]) EXPECT_EQ(row["imported"], false);
}

TEST_F(ImportRoutesTest, ChatGptArchiveIsTheWrongVendor) {
    install();
    fs::path gpt = env.root() / "chatgpt.zip";
    OJ conv = {{"title", "GPT chat"}, {"create_time", 1.7e9}, {"mapping", OJ::object()}, {"id", "g-1"}};
    test::write_zip(gpt, {{"conversations.json", OJ::array({conv}).dump()}, {"chat.html", "<html></html>"},
                          {"user.json", "{}"}});
    auto r = get("/import/api/list", "zip=" + enc(gpt.string()));
    expect_error(r, 400, "wrong_vendor");
    // Besides the error word the answer names both vendors, what was found and what this edition
    // expects.
    auto j = body(r);
    EXPECT_EQ(j["detected"], "chatgpt");
    EXPECT_EQ(j["expected"], "claude");
}

TEST_F(ImportRoutesTest, HandsOutOneRawConversationAndTheSizes) {
    install();
    auto r = get("/import/api/conversation", zipq() + "&id=c-1");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    auto c = body(r)["conversation"];
    EXPECT_EQ(c["uuid"], "c-1");
    EXPECT_EQ(c["chat_messages"].size(), 4u);
    // The four messages are numbered from 0, so the last one and current leaf is m3.
    EXPECT_EQ(c["current_leaf_message_uuid"], "c-1-m3");
    expect_error(get("/import/api/conversation", zipq() + "&id=nope"), 404, "conversation_not_found");
    // bare=1 answers with the conversation itself; errors keep their shape.
    auto bare = get("/import/api/conversation", zipq() + "&id=c-1&bare=1");
    ASSERT_TRUE(bare);
    ASSERT_EQ(bare->status, 200);
    // The bare form must equal the wrapped conversation exactly; only the envelope around it falls
    // away.
    EXPECT_EQ(body(bare), c);
    expect_error(get("/import/api/conversation", zipq() + "&id=nope&bare=1"), 404, "conversation_not_found");

    auto sizes = body(get("/import/api/sizes", zipq()));
    EXPECT_EQ(sizes["ok"], true);
    EXPECT_EQ(sizes["unplaced"], 0);
    EXPECT_GT(sizes["conversations"]["c-1"]["text"].get<double>(), 0);
    EXPECT_EQ(sizes["conversations"]["c-1"]["embed"], 0);
    expect_error(get("/import/api/sizes"), 400, "zip_required");
    expect_error(get("/import/api/sizes", "zip=" + enc((env.root() / "gone.zip").string())), 404, "zip_not_found");
    test::write_text(env.root() / "not-a.zip", "plain text");
    expect_error(get("/import/api/sizes", "zip=" + enc((env.root() / "not-a.zip").string())), 400, "zip_invalid");
}

TEST_F(ImportRoutesTest, FormatsTextsAndTheScript) {
    install();
    // The settings hold the order txt, md, html, yet the answer comes as html, md, txt: the
    // formats are told in a fixed order, not in the order they were saved.
    EXPECT_EQ(body(get("/import/api/formats")), Json({{"ok", true}, {"formats", {"html", "md", "txt"}}}));

    auto ja = body(get("/import/api/texts"));
    EXPECT_EQ(ja["lang"], "ja");
    EXPECT_EQ(ja["texts"].size(), import_page_text_keys().size());
    EXPECT_EQ(ja["texts"]["btn.start"], "取り込みを開始");
    OJ s = load_settings();
    s["LANGUAGE"] = "en";
    save_settings(s);
    // The language is looked up for each request, so the change takes effect without installing
    // the routes again.
    auto en = body(get("/import/api/texts"));
    EXPECT_EQ(en["lang"], "en");
    EXPECT_EQ(en["texts"]["btn.start"], "Start import");
    for (auto& [key, text] : en["texts"].items()) EXPECT_NE(text, "import.page." + key) << "missing text " << key;
    for (auto& [key, text] : ja["texts"].items()) EXPECT_NE(text, "import.page." + key) << "missing text " << key;

    // The script is asked for before and after its file is written, with the same routes: the
    // candidates are searched at each request and a miss is not remembered.
    expect_error(get("/import/parser.js"), 404, "parser_missing");
    test::write_text(env.app_dir() / "claude_extension" / "conversation_parse.js", "var LUDRA_CLAUDE_PARSE = {};\n");
    auto js = get("/import/parser.js");
    ASSERT_TRUE(js);
    EXPECT_EQ(js->status, 200);
    EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(js->body, "var LUDRA_CLAUDE_PARSE = {};\n");
}

TEST_F(ImportRoutesTest, SavesConvertedConversationsAndCounts) {
    install();
    expect_error(post("/import/api/save", "", "{not json"), 400, "invalid_json");
    // A body that is valid JSON but not an object is refused with the same word as broken JSON;
    // messages that are no list get a word of their own.
    expect_error(post("/import/api/save", "", "[1]"), 400, "invalid_json");
    expect_error(post("/import/api/save", "", R"({"messages": "none"})"), 400, "messages_required");

    auto r = post_save(save_body("c-1", "Inflate notes"));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    auto j = body(r);
    EXPECT_EQ(j["saved"], true);
    EXPECT_EQ(j["skipped"], false);
    EXPECT_EQ(j["images"], Json({{"total", 0}, {"filled", 0}, {"missing", 0}}));
    EXPECT_EQ(j["files"], 0);
    const std::string base = j["base"];
    for (const char* fmt : {"md", "html", "txt"}) {
        // Each format has a folder of its own below the save folder, and all three files share one
        // base name.
        fs::path file = saves / fmt / (base + "." + fmt);
        ASSERT_TRUE(fs::exists(file)) << file;
        EXPECT_NE(test::read_text(file).find("At an access point."), std::string::npos);
    }
    // A save counts as a sign of life as well: the last time seen is the test clock's 1000
    // although no ping was sent.
    EXPECT_EQ(clock, ctx->last_seen.load());

    // Again: the ledger has it; forced: a second set beside the first.
    EXPECT_EQ(body(post_save(save_body("c-1", "Inflate notes")))["skipped"], true);
    // The force flag passes over the ledger. The existing files stay as they are, and the new set
    // takes the number (1).
    auto forced = body(post_save(save_body("c-1", "Inflate notes", true)));
    EXPECT_EQ(forced["saved"], true);
    EXPECT_TRUE(fs::exists(saves / "md" / (base + " (1).md")));

    // Three saves were carried through: two saved and one skipped make 3 done. The three refused
    // bodies at the start moved no counter, and total stays 0 because nothing here announced one.
    auto p = body(get("/import/api/progress"))["progress"];
    EXPECT_EQ(p, Json({{"total", 0}, {"done", 3}, {"saved", 2}, {"skipped", 1}, {"failed", 0},
                    {"current", "Inflate notes"}, {"cancelled", false}, {"finished", false},
                    {"pdf_unavailable", false}}));
    auto ledger = load_ledger(saves);
    EXPECT_TRUE(ledger_has(&ledger, "claude", "c-1"));
}

TEST_F(ImportRoutesTest, AStopHoldsItsRunOnly) {
    install();
    ASSERT_EQ(body(post("/import/api/cancel", "run=run-a"))["ok"], true);
    EXPECT_EQ(body(get("/import/api/progress"))["progress"]["cancelled"], true);
    // The stopped run stays stopped when it asks again, and a save that names no run is held as
    // well. The answer carries no "saved" or "skipped", so the page can tell a stop from a result.
    for (const std::string run : {"run-a", "run-a", ""}) {
        auto j = body(post_save(save_body("c-1", "Inflate notes", false, run)));
        EXPECT_EQ(j, Json({{"ok", true}, {"cancelled", true}})) << run;
    }
    EXPECT_EQ(body(get("/import/api/progress"))["progress"]["done"], 0) << "no counter moved";
    EXPECT_FALSE(fs::exists(saves / "md"));

    // The next run proceeds: its first save ends the old stop.
    auto j = body(post_save(save_body("c-1", "Inflate notes", false, "run-b")));
    EXPECT_EQ(j["saved"], true);
    EXPECT_EQ(body(get("/import/api/progress"))["progress"]["cancelled"], false);
    // The second conversation of run-b goes through too, so the old stop is gone for good and not
    // just passed over once.
    EXPECT_EQ(body(post_save(save_body("c-2", "(無題)", false, "run-b")))["saved"], true);
}

TEST_F(ImportRoutesTest, SignsOfLife) {
    install();
    clock = 1500;
    EXPECT_EQ(body(post("/import/api/ping")), Json({{"ok", true}}));
    EXPECT_EQ(ctx->last_seen.load(), 1500);
    clock = 1600;
    EXPECT_FALSE(ctx->page_closed);
    EXPECT_EQ(body(post("/import/api/closed")), Json({{"ok", true}}));
    EXPECT_TRUE(ctx->page_closed);
    // The time of closing is kept apart from the last sign of life, so a later page load can
    // outweigh it.
    EXPECT_EQ(ctx->closed_at.load(), 1600);
    clock = 1700;
    ASSERT_EQ(get("/import")->status, 200);
    EXPECT_EQ(ctx->last_seen.load(), 1700) << "a loaded page is alive";
    EXPECT_EQ(body(post("/import/api/unplaced", zipq())), Json({{"ok", true}, {"files", 0}}));
}

TEST_F(ImportRoutesTest, UploadsJoinPiecesIntoAPrivateFile) {
    install();
    // A real archive sent in pieces of the announced size, then listed.
    std::string bytes = test::read_text(archive);
    auto begun = body(post("/import/api/upload/begin", "",
                           Json({{"name", "C:\\Downloads\\my<export>.zip"}, {"size", bytes.size()}}).dump()));
    ASSERT_EQ(begun["ok"], true) << begun.dump();
    EXPECT_EQ(begun["chunk_size"], 8388608);
    const std::string id = begun["upload_id"];
    EXPECT_TRUE(is_upload_id(id));
    // Rounding up gives three pieces, the last one a little shorter: 1000 bytes would go as 334,
    // 334 and 332. Each answer tells the running total, here 334, 668 and 1000, not the size of
    // the piece.
    const std::size_t piece = bytes.size() / 3 + 1;
    for (std::size_t off = 0; off < bytes.size(); off += piece) {
        auto got = body(post("/import/api/upload/chunk", "id=" + id, bytes.substr(off, piece),
                             "application/octet-stream"));
        EXPECT_EQ(got["received"], std::min(bytes.size(), off + piece));
    }
    auto ended = body(post("/import/api/upload/end", "id=" + id));
    ASSERT_EQ(ended["ok"], true);
    fs::path path = fs::u8path(ended["path"].get<std::string>());
    // The upload id stands before the cleaned name, so two uploads of the same name get different
    // files.
    EXPECT_EQ(path, env.root() / "uploads" / (id + "_myexport.zip"));
    EXPECT_EQ(test::read_text(path), bytes);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_EQ(body(get("/import/api/list", "zip=" + enc(path.string())))["conversations"].size(), 3u);
    expect_error(post("/import/api/upload/end", "id=" + id), 400, "upload_incomplete") ;  // already ended
}

TEST_F(ImportRoutesTest, UploadRefusals) {
    install();
    auto begin = [&](Json b) { return body(post("/import/api/upload/begin", "", b.dump())); };
    auto chunk = [&](const std::string& id, const std::string& data) {
        return post("/import/api/upload/chunk", "id=" + id, data, "application/octet-stream");
    };
    expect_error(post("/import/api/upload/begin", "", "{nope"), 400, "invalid_json");

    // Announced 10 bytes, 4 arrived: refused and deleted.
    auto short_one = begin({{"name", "short.zip"}, {"size", 10}});
    ASSERT_EQ(body(chunk(short_one["upload_id"], "abcd"))["received"], 4);
    // The second piece of 10 bytes would fit alone, but together with the 4 already there it makes
    // 14 and passes the announced 10. The end is then refused and no part of the file may be left
    // behind.
    expect_error(chunk(short_one["upload_id"], "0123456789"), 400, "upload_too_large");
    expect_error(post("/import/api/upload/end", "id=" + short_one["upload_id"].get<std::string>()), 400,
                 "upload_incomplete");
    EXPECT_TRUE(fs::is_empty(env.root() / "uploads"));

    // Size 0 (or none): whatever arrived is accepted; an empty name becomes "dropped".
    auto open_ended = begin(Json::object({{"name", ""}}));
    ASSERT_EQ(body(chunk(open_ended["upload_id"], std::string(5000, 'z')))["received"], 5000);
    auto done = body(post("/import/api/upload/end", "id=" + open_ended["upload_id"].get<std::string>()));
    EXPECT_EQ(fs::u8path(done["path"].get<std::string>()).filename().string(),
              open_ended["upload_id"].get<std::string>() + "_dropped");

    // Ids that are unknown or not of the form.
    for (const std::string id : {"0123456789abcdef0123456789abcdef", "..%2F..%2Fetc", "", "ABCDEF"}) {
        expect_error(chunk(id, "x"), 404, "upload_not_found");
        expect_error(post("/import/api/upload/end", "id=" + id), 400, "upload_incomplete");
    }
}

TEST_F(ImportRoutesTest, MainThreadAnswersForPickHandoffAndSettings) {
    expect_error(post("/import/api/pick"), 404, "not_found");  // before the router is installed
    install();
    expect_error(post("/import/api/pick"), 503, "picker_unavailable");
    expect_error(post("/import/api/settings"), 503, "settings_unavailable");
    // Without a hand-off function the answer keeps the hand-off's own shape, with a reason and an
    // empty address, instead of the error form that picking and settings use here.
    EXPECT_EQ(body(post("/import/api/handoff", "kind=gemini&" + zipq())),
              Json({{"ok", false}, {"reason", "not_installed"}, {"url", ""}}));
    expect_error(post("/import/api/handoff", "kind=msn&" + zipq()), 400, "bad_kind");

    MainThreadQueue queue;
    // The caller keeps working on this local queue, so the test must finish all its requests
    // before the queue goes out of scope.
    ctx->call_on_main = make_caller(queue);
    std::string next_pick = "/home/me/export.zip";
    std::thread::id main_id = std::this_thread::get_id();
    std::atomic<bool> pick_on_main{false};
    ctx->pick_zip = [&] {
        pick_on_main = std::this_thread::get_id() == main_id;
        return next_pick;
    };
    int settings_opened = 0;
    ctx->open_settings = [&] { ++settings_opened; };
    // The main thread of this test pumps while requests wait.
    auto pumped = [&](auto request) {
        // The request has to run on another thread: its handler blocks until the pick has run, and
        // the thread that pumps cannot wait for the answer at the same time.
        auto fut = std::async(std::launch::async, request);
        while (fut.wait_for(10ms) != std::future_status::ready) queue.pump();
        return fut.get();
    };
    EXPECT_EQ(body(pumped([&] { return post("/import/api/pick"); })),
              Json({{"ok", true}, {"path", "/home/me/export.zip"}, {"reason", ""}}));
    EXPECT_TRUE(pick_on_main);
    // An empty path from the picker means that the user closed it. This is still an ok answer,
    // told apart by its reason.
    next_pick = "";
    EXPECT_EQ(body(pumped([&] { return post("/import/api/pick"); })),
              Json({{"ok", true}, {"path", ""}, {"reason", "cancelled"}}));

    // The settings dialog is queued, not waited for.
    EXPECT_EQ(body(post("/import/api/settings")), Json({{"ok", true}}));
    EXPECT_EQ(settings_opened, 0);
    EXPECT_EQ(queue.pump(), 1u);
    EXPECT_EQ(settings_opened, 1);

    // Nobody pumps: the wait runs out; the late answer is dropped.
    ctx->pick_wait_seconds = 0.2;
    EXPECT_EQ(body(post("/import/api/pick")), Json({{"ok", true}, {"path", ""}, {"reason", "no_response"}}));
    // The job was not taken back when the wait ran out; it stays queued and still runs at the next
    // pump.
    EXPECT_EQ(queue.pump(), 1u);
}

// Starting another edition can take its whole start-up wait: the hand-off
// runs on the request's thread, so the main thread (saves, windows) goes on.
TEST_F(ImportRoutesTest, HandoffRunsBesideTheMainThreadOneAtATime) {
    // If the hand-off went through this queue it would never run, so the waits below would fail
    // instead of passing unnoticed.
    MainThreadQueue queue;  // never pumped here
    ctx->call_on_main = make_caller(queue);
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    // The first counts the hand-offs inside the function right now, the other keeps the highest
    // such number; two that overlapped would leave a 2.
    std::atomic<int> running{0}, most{0};
    std::atomic<bool> on_main{false};
    const auto main_id = std::this_thread::get_id();
    ctx->handoff = [&](ExportKind kind, const std::string& zip) {
        on_main = on_main || std::this_thread::get_id() == main_id;
        most = std::max(most.load(), ++running);
        {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return release; });
        }
        --running;
        return HandoffAnswer{true, "", "http://127.0.0.1:1/import?zip=" + zip + "&k=" + std::string(export_kind_name(kind))};
    };
    install();
    auto first = std::async(std::launch::async, [&] { return post("/import/api/handoff", "kind=gemini&zip=%2Fa.zip"); });
    // The second request may be sent only once the first is inside the hand-off, otherwise it
    // would be open which of the two holds the turn.
    ASSERT_TRUE(test::wait_until([&] { return running == 1; }, 10s));
    // Meanwhile other requests are answered.
    EXPECT_EQ(body(get("/import/api/progress"))["ok"], true);
    auto second = std::async(std::launch::async, [&] { return post("/import/api/handoff", "kind=chatgpt&zip=%2Fb.zip"); });
    EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout) << "waits for the first";
    {
        std::lock_guard lock(mu);
        // The flag stays true, so the second hand-off passes the wait at once when its turn comes.
        // It is set under the mutex so that the waiting thread cannot miss it.
        release = true;
    }
    cv.notify_all();
    // The path was sent as %2Fa.zip and arrives as /a.zip: the query is decoded before the
    // hand-off gets it.
    EXPECT_EQ(body(first.get()), Json({{"ok", true}, {"reason", ""}, {"url", "http://127.0.0.1:1/import?zip=/a.zip&k=gemini"}}));
    EXPECT_EQ(body(second.get())["url"], "http://127.0.0.1:1/import?zip=/b.zip&k=chatgpt");
    EXPECT_EQ(most.load(), 1) << "one hand-off at a time";
    EXPECT_FALSE(on_main);
    EXPECT_EQ(queue.pending(), 0u) << "nothing was left for the main thread";

    // One that cannot get its turn in time says so in the word the page knows.
    {
        std::lock_guard lock(mu);
        release = false;
    }
    // The first hand-off blocks on the cleared flag and holds the turn, so the next one gives up
    // after 0.2 seconds and never enters the function.
    ctx->handoff_wait_seconds = 0.2;
    auto stuck = std::async(std::launch::async, [&] { return post("/import/api/handoff", "kind=gemini"); });
    ASSERT_TRUE(test::wait_until([&] { return running == 1; }, 10s));
    EXPECT_EQ(body(post("/import/api/handoff", "kind=gemini")), Json({{"ok", false}, {"reason", "no_response"}, {"url", ""}}));
    {
        // The blocked hand-off must be let go before its result is asked for, or the get below
        // would wait until the client's timeout.
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    EXPECT_EQ(body(stuck.get())["ok"], true);
}

// The program installs the routes before its receiver serves and builds the
// save road a moment later: a save that comes first waits for it.
TEST_F(ImportRoutesTest, SavesWaitForTheSaveRoad) {
    // The working functions are copied out of the context before it is emptied, so the same road
    // can be attached later in the test.
    auto road = ImportSaveRoad{ctx->save_conversation, ctx->current_save_dir, [] {}};
    ctx->save_conversation = nullptr;
    // This tells the context that a road will come, so a save without one waits instead of failing
    // at once. The wait is cut to 0.2 seconds, after which the answer is "busy".
    ctx->expect_save_road();
    ctx->save_road_wait_seconds = 0.2;
    MainThreadQueue queue;
    ctx->call_on_main = make_caller(queue);
    install();
    // Listing needs no save road; a save is told to come again.
    ASSERT_EQ(get("/import/api/list", zipq())->status, 200);
    expect_error(post_save(save_body("c-1", "Inflate notes")), 503, "busy");
    EXPECT_EQ(body(post("/import/api/settings")), Json({{"ok", true}})) << "queued for when the main loop runs";

    ctx->save_road_wait_seconds = 30;
    auto waiting = std::async(std::launch::async, [&] { return post_save(save_body("c-1", "Inflate notes")); });
    // Being still unanswered after 300 ms, longer than the earlier wait of 0.2 seconds, shows that
    // the save is really waiting for the road under the new limit.
    EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
    int opened = 0;
    // The dialog is put into the road before the road is attached, so the context receives it
    // together with the save function.
    road.open_settings = [&] { ++opened; };
    ctx->attach_save_road(road);
    auto saved = waiting.get();
    ASSERT_EQ(saved->status, 200) << saved->body;
    EXPECT_EQ(body(saved)["saved"], true);
    // This is the settings job queued before the road existed. It looks for the dialog when it
    // runs, not when it was queued, and so it finds the one that came later.
    EXPECT_EQ(queue.pump(), 1u);
    EXPECT_EQ(opened, 1) << "the settings job found the dialog once the road came";
}

TEST_F(ImportRoutesTest, StaleUploadsGoWhenTheRoutesAreBuilt) {
    fs::create_directories(env.root() / "uploads");
    test::write_text(env.root() / "uploads" / "old.zip", "x");
    test::write_text(env.root() / "uploads" / "new.zip", "x");
    // 25 hours is just past the limit of one day. The files must lie there before install, which
    // is what triggers the sweep.
    fs::last_write_time(env.root() / "uploads" / "old.zip",
                        fs::file_time_type::clock::now() - std::chrono::hours(25));
    install();
    EXPECT_FALSE(fs::exists(env.root() / "uploads" / "old.zip"));
    EXPECT_TRUE(fs::exists(env.root() / "uploads" / "new.zip"));
}

// Archives that cannot be read are told in a word the page turns into plain
// words, with a 4xx: never the receiver's 500 "handler_failed".
TEST_F(ImportRoutesTest, FilesThatAreNoArchiveAreRefusedInPlainWords) {
    install();
    test::write_text(env.root() / "conversations.json", "[]");
    const std::string whole = test::read_text(archive);
    // A ZIP keeps its directory at the end, so an archive cut to two thirds has lost it although
    // its beginning still looks right.
    test::write_text(env.root() / "cut.zip", whole.substr(0, whole.size() * 2 / 3));
    // Opening a named pipe for reading blocks until somebody writes to it. Nobody does here, so
    // the route must notice what kind of file it is or the request would hang.
    ASSERT_EQ(::mkfifo((env.root() / "pipe.zip").c_str(), 0600), 0);
    const std::vector<fs::path> refused = {env.root() / "conversations.json", env.root() / "cut.zip",
                                           "/dev/null", env.root(), env.root() / "pipe.zip"};
    // Each path goes through all three reading routes, since each of them opens the archive named
    // in its own request.
    for (const auto& path : refused) {
        const std::string q = "zip=" + enc(path.string());
        expect_error(get("/import/api/list", q), 400, "zip_invalid");
        expect_error(get("/import/api/conversation", q + "&id=c-1"), 400, "zip_invalid");
        expect_error(get("/import/api/sizes", q), 400, "zip_invalid");
        if (HasFailure()) FAIL() << path;
    }
    expect_error(get("/import/api/conversation", "zip=" + enc((env.root() / "gone.zip").string()) + "&id=c-1"), 404,
                 "zip_not_found");

    // The archive changes under a cached index without its size and time
    // changing: the conversation's bytes are no JSON any more.
    ASSERT_EQ(get("/import/api/list", zipq())->status, 200);
    // The time is noted before the change and put back after it. Inverting bytes keeps the length,
    // so neither size nor time gives the change away.
    const auto when = fs::last_write_time(archive);
    std::string changed = whole;
    // The second quarter of the file is inverted: of 1200 bytes those from 300 to 599. The
    // beginning and the directory at the end stay whole, so the damage meets the packed content.
    for (std::size_t i = whole.size() / 4; i < whole.size() / 2; ++i) changed[i] = static_cast<char>(~changed[i]);
    test::write_text(archive, changed);
    fs::last_write_time(archive, when);
    expect_error(get("/import/api/conversation", zipq() + "&id=c-1"), 400, "zip_invalid");
}

TEST_F(ImportRoutesTest, ListsWhatCouldBeReadAndTellsWhatCouldNot) {
    install();
    OJ convs = OJ::array();
    for (int i = 0; i < 13; ++i)
        convs.push_back(test::linear_conversation("m-" + std::to_string(i), "Chat " + std::to_string(i), 1, 8, i,
                                                  1735725600 - i * 60));
    // One of the 13 conversations is spoilt at position 7. The other 12 must still be listed, and
    // the answer names the position and the member, so one bad entry does not cost the whole
    // archive.
    test::write_claude_export(archive, test::conversations_with_malformed(convs, 7));
    auto r = get("/import/api/list", zipq());
    ASSERT_EQ(r->status, 200) << r->body;
    auto j = body(r);
    EXPECT_EQ(j["conversations"].size(), 12u);
    EXPECT_EQ(j["unreadable"], Json({{"count", 1}, {"incomplete", false},
                                     {"problems", {{{"reason", "malformed"}, {"member", "conversations.json"}, {"position", 7}}}}}));

    auto sound = env.root() / "sound.zip";
    test::write_claude_export(sound, convs.dump());
    EXPECT_EQ(body(get("/import/api/list", "zip=" + enc(sound.string())))["unreadable"],
              Json({{"count", 0}, {"incomplete", false}, {"problems", Json::array()}}));
    // The same path was listed as sound a moment ago, so this change must show up in the next
    // listing. A wrong checksum is reported as a problem, but all 13 conversations can still be
    // read and are listed.
    test::break_member_checksum(sound, "conversations.json");
    auto crc = body(get("/import/api/list", "zip=" + enc(sound.string())));
    EXPECT_EQ(crc["conversations"].size(), 13u);
    EXPECT_EQ(crc["unreadable"]["problems"][0]["reason"], "checksum");
}

TEST_F(ImportRoutesTest, ConcurrentSavesAndPingsKeepTheCounters) {
    install();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            // The saves have different ids and titles, so none may be skipped as already imported;
            // the four run at once against one ledger.
            auto r = post_save(save_body("p-" + std::to_string(i), "Parallel " + std::to_string(i)));
            EXPECT_EQ(r->status, 200);
        });
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            // Forty pings run beside the saves. They touch the same context but are no saves, so
            // they must not move the counters.
            for (int k = 0; k < 10; ++k) post("/import/api/ping");
        });
    for (auto& t : threads) t.join();
    auto p = body(get("/import/api/progress"))["progress"];
    // An update lost between two threads would leave fewer than 4 here, or leave one of the ids
    // out of the ledger below.
    EXPECT_EQ(p["done"], 4);
    EXPECT_EQ(p["saved"], 4);
    auto ledger = load_ledger(saves);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(ledger_has(&ledger, "claude", "p-" + std::to_string(i))) << i;
}

}  // namespace
}  // namespace ludra
