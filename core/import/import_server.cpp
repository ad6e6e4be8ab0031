// SPDX-License-Identifier: MIT
#include "core/import/import_server.hpp"

#include "core/base/fs_util.hpp"
#include "core/base/logger.hpp"
#include "core/base/text_util.hpp"
#include "core/base/tool_config.hpp"
#include "core/i18n/i18n.hpp"
#include "core/import/import_page.hpp"
#include "core/import/vendor_reader.hpp"
#include "core/save/import_ledger.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <utility>

namespace ludra {
namespace fs = std::filesystem;

// Answers the HTTP routes under /import. build_router() returns a closure that checks the token,
// looks up method and path in a fixed table and runs one handler, which turns query and body into
// a status, content type and body. The handlers share one ImportServerContext, whose counters,
// stop mark, open pages and save road sit behind separate mutexes, since requests may run on
// several threads. An import reads the archive's list, fetches conversations raw and posts them
// back converted; post_save() writes them through the save road, then updates ledger and counters.
// expect_save_road() has to come before the routes serve if the road is attached later.
void ImportProgress::set_current(std::string title) {
    std::lock_guard lock(mu_);
    v_.current = std::move(title);
}

// `done` grows on every call, the other two counters only with their flag, so a save that was
// neither written nor skipped moves `done` alone. The PDF flag is sticky: once true, no later save
// clears it.
void ImportProgress::count(bool saved, bool skipped, bool pdf_unavailable) {
    std::lock_guard lock(mu_);
    ++v_.done;
    if (saved) ++v_.saved;
    if (skipped) ++v_.skipped;
    if (pdf_unavailable) v_.pdf_unavailable = true;
}

// Returns a copy taken under the lock, so the numbers and the title belong to the same moment even
// while saves are counting.
ImportProgress::Values ImportProgress::values() const {
    std::lock_guard lock(mu_);
    return v_;
}

// A later stop replaces the run name of an earlier one. With an empty name, the next save that
// names a run clears the mark.
void ImportStopMark::stop(std::string run) {
    std::lock_guard lock(mu_);
    set_ = true;
    run_ = std::move(run);
}

// Test and clearing happen under one lock, so two saves cannot both act on the old mark. After
// stop("a"), "a" and "" are blocked; "b" clears the mark and passes, and from then on the mark
// blocks nothing until the next stop().
bool ImportStopMark::blocks(const std::string& run) {
    std::lock_guard lock(mu_);
    if (!set_) return false;
    // A save of another run begins that run: the old stop is over.
    if (!run.empty() && run != run_) {
        set_ = false;
        run_.clear();
        return false;
    }
    return true;
}

// Reads the mark without clearing it, unlike blocks(), so polling the progress cannot end a stop.
bool ImportStopMark::is_set() const {
    std::lock_guard lock(mu_);
    return set_;
}

void ImportServerContext::page_alive(const std::string& page, double now) {
    std::lock_guard lock(pages_mutex_);
    // With 256 ids recorded, a known page is still refreshed while a new one is left out.
    if (pages_.size() >= 256 && !pages_.count(page)) return;  // ids are the pages' own: bounded
    pages_[page] = now;
}

void ImportServerContext::page_gone(const std::string& page) {
    std::lock_guard lock(pages_mutex_);
    pages_.erase(page);
}

// Silent pages are left out of the count but stay in the map, so one that pings again counts
// again. With now 100 and silent_after 30, a page last heard at 70 counts and one heard at 69 does
// not.
std::size_t ImportServerContext::pages_open(double now, double silent_after) const {
    std::lock_guard lock(pages_mutex_);
    std::size_t n = 0;
    for (const auto& [id, seen] : pages_)
        if (now - seen <= silent_after) ++n;
    return n;
}

// Raises the flag that makes wait_for_save_road() block and lets post_settings() queue its job
// before there is a dialog to open.
void ImportServerContext::expect_save_road() {
    std::lock_guard lock(road_mutex_);
    road_expected_ = true;
}

void ImportServerContext::attach_save_road(ImportSaveRoad road) {
    {
        // The parts and the flag change under one lock, so save_road() copies the set from before
        // or after the change, not a mix, and a woken waiter finds the new parts in place.
        std::lock_guard lock(road_mutex_);
        save_conversation = std::move(road.save_conversation);
        if (road.current_save_dir) current_save_dir = std::move(road.current_save_dir);
        open_settings = std::move(road.open_settings);
        road_expected_ = false;
    }
    // Wakes all waiting saves at once; the lock is already released, so they can take it straight
    // away.
    road_ready_.notify_all();
}

bool ImportServerContext::wait_for_save_road(double wait_seconds) const {
    std::unique_lock lock(road_mutex_);
    if (!road_expected_) return true;
    // Written as a negated comparison so that NaN counts as "do not wait", like zero and negative
    // values.
    if (!(wait_seconds > 0)) return false;
    // The predicate guards against spurious wake-ups, and its value at the time limit is the
    // result: false means the road is still missing.
    return road_ready_.wait_for(lock, std::chrono::duration<double>(wait_seconds), [&] { return !road_expected_; });
}

bool ImportServerContext::save_road_expected() const {
    std::lock_guard lock(road_mutex_);
    return road_expected_;
}

// Hands out copies, so callers run the functions without holding road_mutex_; a long save
// therefore does not hold up attach_save_road() or other requests.
ImportSaveRoad ImportServerContext::save_road() const {
    std::lock_guard lock(road_mutex_);
    return {save_conversation, current_save_dir, open_settings};
}

// Only builds the paths. Whether a file lies there is tested in get_parser() at each request.
std::vector<fs::path> default_parser_script_candidates(const std::string& vendor_name) {
    const fs::path folder = vendor_name + "_extension";
    const fs::path app = app_dir();
    return {app / folder / "conversation_parse.js", app / "_internal" / folder / "conversation_parse.js"};
}

namespace {

using J = nlohmann::json;
using OJ = nlohmann::ordered_json;
using Ctx = ImportServerContext;
using Handler = std::function<RouteAnswer(Ctx&, const QueryParams&, const std::string& body)>;

constexpr const char* kJson = "application/json; charset=utf-8";

// Puts "ok" first. The body's own "ok" wins over the one derived from the status (200 gives true,
// 404 gives false), which lets a handler answer 200 with ok=false, as post_handoff() does.
RouteAnswer answer(int status, OJ body) {
    OJ out = OJ::object();
    out["ok"] = body.contains("ok") ? body["ok"] : OJ(status < 400);
    for (auto& [k, v] : body.items())
        if (k != "ok") out[k] = std::move(v);
    // Titles and paths may hold bytes that are not valid UTF-8. The replace handler substitutes
    // them, where the default handler would throw and lose the whole answer.
    return {status, kJson, out.dump(-1, ' ', false, OJ::error_handler_t::replace)};
}

// Sets "ok" and "error" last, so they override the same keys in `extra`; its other members go out
// beside them. fail(404, "zip_not_found") gives {"ok":false,"error":"zip_not_found"}.
RouteAnswer fail(int status, const std::string& word, OJ extra = OJ::object()) {
    extra["ok"] = false;
    extra["error"] = word;
    return answer(status, std::move(extra));
}

// A missing parameter and an empty one both come back as "", so callers test for emptiness only.
// Of a repeated parameter the first value counts.
std::string param(const QueryParams& q, const char* name) {
    auto it = q.find(name);
    return it == q.end() || it->second.empty() ? std::string() : it->second.front();
}

// Collects the differences of all byte pairs instead of stopping at the first, so for equal
// lengths the time taken does not show where the texts differ. Used for the token; an early return
// in the loop would undo this.
bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The fallback is the steady clock, so setting the system time does not shift the ages computed
// from last_seen, closed_at and the page times. These values must all come from this one clock to
// be comparable.
double now_of(const Ctx& ctx) {
    if (ctx.now) return ctx.now();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Without a main-thread caller the job runs here and `wait` has no effect. An exception becomes an
// empty result, the same outcome MainThreadQueue::submit() gives for a failed job, so callers
// handle one kind of failure.
std::optional<J> on_main(Ctx& ctx, MainThreadJob job, double wait) {
    if (ctx.call_on_main) return ctx.call_on_main(std::move(job), wait);
    try {
        return job();
    } catch (...) {
        log_exception("import: job failed");
        return std::nullopt;
    }
}

// Asked anew on each call, so a changed save folder takes effect with the next request. With no
// folder function set, the working directory is used.
fs::path save_dir_of(const Ctx& ctx) {
    auto dir = ctx.save_road().current_save_dir;
    return dir ? dir() : fs::path(".");
}

// What the page is told about an archive that cannot be read; its texts
// name each word in plain words.
RouteAnswer zip_refusal(const ExportZipError& e) {
    log_swallowed_exception("import: archive unreadable", {{"error", e.what()}});
    // The parameter is the base class, so the subclass has to be asked for at run time to choose
    // between the two words.
    if (dynamic_cast<const ExportZipUnreadable*>(&e)) return fail(400, "zip_unreadable");
    return fail(400, "zip_invalid");  // not a ZIP, cut short, not a file, or damaged
}

// The archive named by "zip": none with the answer to give instead.
std::unique_ptr<ExportZip> open_zip(const QueryParams& q, std::optional<RouteAnswer>& refusal) {
    const std::string zip = param(q, "zip");
    if (zip.empty()) {
        refusal = fail(400, "zip_required");
        return nullptr;
    }
    // On return either the archive is there or `refusal` is filled, so callers may dereference
    // `refusal` whenever the pointer is null.
    try {
        return std::make_unique<ExportZip>(fs::u8path(zip));
    } catch (const ExportZipNotFound&) {
        refusal = fail(404, "zip_not_found");
    } catch (const ExportZipError& e) {
        refusal = zip_refusal(e);
    }
    return nullptr;
}

// "count" is the reader's own number of malformed entries, not the length of the "problems" list.
OJ report_json(const ReadReport& report) {
    OJ problems = OJ::array();
    for (const auto& p : report.problems)
        problems.push_back(OJ{{"reason", p.reason}, {"member", p.member}, {"position", p.position}});
    return OJ{{"count", report.malformed}, {"incomplete", report.incomplete}, {"problems", std::move(problems)}};
}

// --- GET ---------------------------------------------------------------------

RouteAnswer get_page(Ctx& ctx, const QueryParams&, const std::string&) {
    ctx.last_seen = now_of(ctx);  // a reloaded page follows its close beacon
    auto reader = reader_for(ctx.expected_kind);
    if (!reader) return fail(501, "vendor_unsupported");
    ImportPageArgs args;
    args.token = ctx.token;
    args.vendor = ctx.vendor_name;
    args.parser_global = reader->parser_global;
    args.parser_entry = reader->parser_entry;
    args.conversation_url_prefix = reader->conversation_url("");
    return {200, "text/html; charset=utf-8", build_import_page(args)};
}

RouteAnswer get_parser(Ctx& ctx, const QueryParams&, const std::string&) {
    for (const auto& candidate : ctx.parser_script_candidates) {
        // The error-code overload keeps a path that cannot be examined from throwing; such a
        // candidate is passed over like a missing one.
        std::error_code ec;
        if (!fs::is_regular_file(candidate, ec)) continue;
        // A file that exists but cannot be read does not end the search: the next candidate gets
        // its turn, and 404 follows only when none could be read.
        if (auto bytes = read_file(candidate)) return {200, "text/javascript; charset=utf-8", std::move(*bytes)};
    }
    return fail(404, "parser_missing");
}

RouteAnswer get_list(Ctx& ctx, const QueryParams& q, const std::string&) {
    std::optional<RouteAnswer> refusal;
    auto zip = open_zip(q, refusal);
    if (!zip) return *refusal;
    const ExportKind kind = zip->kind();
    // Checked before any conversation is read. Both kinds go into the answer, so the page can name
    // what it was given as well as what it needed.
    if (kind != ctx.expected_kind) {
        return fail(400, "wrong_vendor", OJ{{"detected", std::string(export_kind_name(kind))},
                                            {"expected", std::string(export_kind_name(ctx.expected_kind))}});
    }
    auto reader = reader_for(ctx.expected_kind);
    if (!reader) return fail(501, "vendor_unsupported");
    std::vector<ConversationSummary> summaries;
    ReadReport report;
    // Opening the archive may succeed and damage show up only while members are read, so errors
    // are turned into a refusal here as well.
    try {
        summaries = reader->list_conversations(*zip);
        if (reader->read_report) report = reader->read_report(*zip);
    } catch (const ExportZipError& e) {
        return zip_refusal(e);
    }
    ImportLedger ledger;
    {
        // Held only while the ledger is loaded; the rows are then built from this local copy
        // without blocking saves.
        auto lock = lock_ledger();
        ledger = load_ledger(save_dir_of(ctx));
    }
    OJ rows = OJ::array();
    for (const auto& s : summaries) {
        OJ row;
        row["id"] = s.conv_id;
        row["title"] = s.title.empty() ? std::string("(無題)") : s.title;
        row["messages"] = s.message_count;
        row["images"] = s.image_count;
        row["branches"] = s.has_branches;
        // null marks an unknown time, which keeps it apart from a real timestamp of 0.
        row["updated"] = s.update_time ? OJ(*s.update_time) : OJ(nullptr);
        // Looked up by vendor name and conversation id together, the same pair post_save() records
        // under.
        row["imported"] = ledger_has(&ledger, ctx.vendor_name, s.conv_id);
        rows.push_back(std::move(row));
    }
    // Conversations that could not be read are told, not left out in silence.
    return answer(200, OJ{{"conversations", std::move(rows)}, {"unreadable", report_json(report)}});
}

RouteAnswer get_conversation(Ctx& ctx, const QueryParams& q, const std::string&) {
    auto reader = reader_for(ctx.expected_kind);
    if (!reader) return fail(501, "vendor_unsupported");
    std::optional<RouteAnswer> refusal;
    auto zip = open_zip(q, refusal);
    if (!zip) return *refusal;
    std::optional<OJ> raw;
    try {
        raw = reader->load_conversation(*zip, param(q, "id"));
    } catch (const ExportZipError& e) {
        return zip_refusal(e);  // the member is damaged where this conversation lies
    }
    // An empty result means the archive was read but holds no such id, hence 404; damage has
    // already been answered with 400 above. A request without "id" searches for the empty id.
    if (!raw) return fail(404, "conversation_not_found");
    // bare=1: the conversation itself, for a reader that parses text anyway.
    if (param(q, "bare") == "1")
        return {200, kJson, raw->dump(-1, ' ', false, OJ::error_handler_t::replace)};
    return answer(200, OJ{{"conversation", std::move(*raw)}});
}

RouteAnswer get_sizes(Ctx&, const QueryParams& q, const std::string&) {
    std::optional<RouteAnswer> refusal;
    auto zip = open_zip(q, refusal);
    if (!zip) return *refusal;
    try {
        // Uses the kind found in the archive, not ctx.expected_kind, so unlike get_list() this
        // route does not refuse another vendor's export.
        OJ sizes = estimate_sizes(*zip, zip->kind());
        return answer(200, std::move(sizes));
    } catch (const std::exception& e) {
        log_swallowed_exception("import: size estimate failed", {{"error", e.what()}});
    }
    // Sizes are an extra: after a failed estimate the page gets a normal answer with no sizes
    // instead of an error that could stop the import.
    return answer(200, OJ{{"conversations", OJ::object()}, {"unplaced", 0}});
}

RouteAnswer get_formats(Ctx& ctx, const QueryParams&, const std::string&) {
    std::vector<std::string> formats;
    try {
        if (ctx.output_formats) formats = ctx.output_formats();
    } catch (const std::exception& e) {
        log_swallowed_exception("import: formats unreadable", {{"error", e.what()}});
        formats.clear();
    }
    // Sorted so that the page sees the same order whatever order the program keeps the formats in.
    std::sort(formats.begin(), formats.end());
    return answer(200, OJ{{"formats", formats}});
}

RouteAnswer get_texts(Ctx&, const QueryParams&, const std::string&) {
    // Read once, so that the language named in the answer and the texts belong together even if
    // the setting changes meanwhile.
    const std::string lang = get_lang();
    return answer(200, OJ{{"lang", lang}, {"texts", page_texts(lang)}});
}

RouteAnswer get_progress(Ctx& ctx, const QueryParams&, const std::string&) {
    auto v = ctx.progress.values();
    OJ p;
    p["total"] = v.total;
    p["done"] = v.done;
    p["saved"] = v.saved;
    p["skipped"] = v.skipped;
    p["failed"] = v.failed;
    p["current"] = v.current;
    // Comes from the stop mark, not from the counters, and so turns false again when a save of
    // another run clears the mark.
    p["cancelled"] = ctx.stop_mark.is_set();
    p["finished"] = v.finished;
    p["pdf_unavailable"] = v.pdf_unavailable;
    return answer(200, OJ{{"progress", std::move(p)}});
}

// --- POST --------------------------------------------------------------------

std::string text_member(const J& j, const char* name) {
    // A member of another type counts as missing: {"id": 5} gives "", not an exception.
    auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

RouteAnswer post_save(Ctx& ctx, const QueryParams&, const std::string& body) {
    // The third argument turns parse exceptions off; bad input comes back as a discarded value,
    // which the next line tests.
    J doc = J::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return fail(400, "invalid_json");
    auto messages = doc.find("messages");
    if (messages == doc.end() || !messages->is_array()) return fail(400, "messages_required");
    // Tested before the wait for the save road and before anything is written. Besides answering,
    // the call clears an old mark when this save names a new run. A cancelled save is answered 200
    // and leaves the counters alone.
    if (ctx.stop_mark.blocks(text_member(doc, "run"))) return answer(200, OJ{{"ok", true}, {"cancelled", true}});

    ctx.last_seen = now_of(ctx);
    ImportSaveRequest req;
    req.raw_title = text_member(doc, "title");
    ctx.progress.set_current(req.raw_title);
    req.messages = messages_from_json(*messages);
    req.source_url = text_member(doc, "url");
    req.conv_id = text_member(doc, "id");
    // Any other type leaves the timestamp as the request type initialises it.
    if (auto u = doc.find("updated"); u != doc.end() && u->is_number()) req.timestamp = u->get<double>();
    if (auto f = doc.find("force"); f != doc.end() && f->is_boolean()) req.force = f->get<bool>();
    // Right after the start the save road may still be on its way; the page
    // tries a "busy" save again a little later.
    if (!ctx.wait_for_save_road(ctx.save_road_wait_seconds)) return fail(503, "busy");
    // One copy for the whole save, taken after the wait, so it contains the road that was just
    // attached.
    const ImportSaveRoad road = ctx.save_road();
    if (!road.save_conversation) throw std::runtime_error("no save operation");

    // The files are written outside the ledger's lock, so that several
    // conversations of a run are saved at once; the record is then added to
    // the ledger as it is on disk by then (the normal save and the other
    // request threads record into it too).
    const fs::path save_dir = save_dir_of(ctx);
    // Copied because `req` is moved into the save operation below while the id is still needed for
    // the ledger record.
    const std::string conv_id = req.conv_id;
    ImportLedger ledger;
    {
        auto lock = lock_ledger();
        ledger = load_ledger(save_dir);
    }
    // Points at the local snapshot, which dies with this handler: the save operation must not keep
    // the pointer after it returns.
    req.ledger = &ledger;
    ImportSaveResult result = road.save_conversation(std::move(req));
    // Skipped and failed conversations are not recorded, so the list does not show them as
    // imported because of this request.
    if (result.saved) record_saved_conversation(save_dir, ctx.vendor_name, conv_id, result.base, &result.paths);
    ctx.progress.count(result.saved, result.skipped_existing, result.pdf_unavailable);
    return answer(200, OJ{{"saved", result.saved},
                          {"skipped", result.skipped_existing},
                          {"base", result.base},
                          {"images", OJ{{"total", 0}, {"filled", 0}, {"missing", 0}}},
                          {"files", 0}});
}

// A page's id: what the page made up for itself (letters, digits, "-").
std::string page_id(const QueryParams& q) {
    std::string id = param(q, "page");
    // An id that is too long or holds other characters becomes "", which both callers treat as "no
    // id sent".
    if (id.size() > 64) return {};
    for (char c : id)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return {};
    return id;
}

RouteAnswer post_ping(Ctx& ctx, const QueryParams& q, const std::string&) {
    const double now = now_of(ctx);
    // Updated even without a usable page id, so such a page still counts as a sign of life though
    // pages_open() does not know it.
    ctx.last_seen = now;
    if (auto id = page_id(q); !id.empty()) ctx.page_alive(id, now);
    return answer(200, OJ::object());
}

RouteAnswer post_closed(Ctx& ctx, const QueryParams& q, const std::string&) {
    if (auto id = page_id(q); !id.empty()) ctx.page_gone(id);
    // Stored before page_closed is raised: a thread that sees the flag then also sees the time
    // belonging to it. The reverse order could pair the flag with an old time.
    ctx.closed_at = now_of(ctx);
    ctx.page_closed = true;
    return answer(200, OJ::object());
}

RouteAnswer post_unplaced(Ctx&, const QueryParams&, const std::string&) {
    // A Claude export holds no files of its own to place.
    return answer(200, OJ{{"files", 0}});
}

RouteAnswer post_cancel(Ctx& ctx, const QueryParams& q, const std::string&) {
    // Only sets the mark. A save already past its check in post_save() runs to its end; the
    // following ones of this run are answered "cancelled".
    ctx.stop_mark.stop(param(q, "run"));
    return answer(200, OJ::object());
}

RouteAnswer post_upload_begin(Ctx& ctx, const QueryParams&, const std::string& body) {
    J doc = J::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return fail(400, "invalid_json");
    std::uint64_t size = 0;
    // A missing, non-numeric, zero or negative size is passed on as 0, and a fraction is cut off:
    // 10.7 becomes 10. Testing for > 0 first matters because converting a negative double to an
    // unsigned type is undefined.
    if (auto s = doc.find("size"); s != doc.end() && s->is_number() && s->get<double>() > 0)
        size = static_cast<std::uint64_t>(s->get<double>());
    auto begun = ctx.uploads.begin(text_member(doc, "name"), size);
    return answer(200, OJ{{"upload_id", begun.upload_id}, {"chunk_size", kUploadChunkSize}});
}

RouteAnswer post_upload_chunk(Ctx& ctx, const QueryParams& q, const std::string& body) {
    // The id travels in the query so that the body can be the raw bytes of the chunk, without any
    // wrapping.
    auto r = ctx.uploads.append(param(q, "id"), body);
    switch (r.status) {
        case UploadStore::ChunkStatus::Appended: return answer(200, OJ{{"received", r.received}});
        case UploadStore::ChunkStatus::NotFound: return fail(404, "upload_not_found");
        case UploadStore::ChunkStatus::TooLarge: return fail(400, "upload_too_large");
        case UploadStore::ChunkStatus::WriteFailed: return fail(500, "upload_write_failed");
    }
    // Reached only if a status outside the listed cases turns up; it keeps the function from
    // ending without a value.
    return fail(500, "upload_write_failed");
}

RouteAnswer post_upload_end(Ctx& ctx, const QueryParams& q, const std::string&) {
    auto path = ctx.uploads.end(param(q, "id"));
    if (!path) return fail(400, "upload_incomplete");
    // u8string() yields char8_t text in newer C++ standards and plain char text in older ones;
    // copying through iterators builds a std::string from either.
    const auto u8 = path->u8string();
    return answer(200, OJ{{"path", std::string(u8.begin(), u8.end())}});
}

RouteAnswer post_pick(Ctx& ctx, const QueryParams&, const std::string&) {
    if (!ctx.pick_zip) return fail(503, "picker_unavailable");
    // The job owns a copy of the function: when the wait runs out it stays queued and may run
    // after this handler has returned.
    auto pick = ctx.pick_zip;
    auto got = on_main(ctx, [pick] { return J(pick()); }, ctx.pick_wait_seconds);
    // No result means the wait ran out or the job failed. That is told apart from an empty path,
    // which means the chooser was closed without a choice.
    if (!got || !got->is_string()) return answer(200, OJ{{"ok", true}, {"path", ""}, {"reason", "no_response"}});
    std::string path = got->get<std::string>();
    const char* reason = path.empty() ? "cancelled" : "";
    return answer(200, OJ{{"ok", true}, {"path", path}, {"reason", reason}});
}

// The hand-off runs here, on the request's own thread: starting another
// edition may take up to its 40 s start-up wait, and the main thread has
// saves and windows to serve meanwhile. One hand-off runs at a time, so
// that two requests never start the same edition twice.
RouteAnswer post_handoff(Ctx& ctx, const QueryParams& q, const std::string&) {
    auto kind = export_kind_from_name(param(q, "kind"));
    if (!kind) return fail(400, "bad_kind");
    if (!ctx.handoff) return answer(200, OJ{{"ok", false}, {"reason", "not_installed"}, {"url", ""}});
    std::unique_lock turn(ctx.handoff_running, std::defer_lock);
    // A negative setting is raised to 0, which amounts to a single try. The lock is then held
    // until the handler returns; a request that does not get its turn in time answers
    // "no_response" without starting anything.
    if (!turn.try_lock_for(std::chrono::duration<double>(std::max(0.0, ctx.handoff_wait_seconds))))
        return answer(200, OJ{{"ok", false}, {"reason", "no_response"}, {"url", ""}});
    HandoffAnswer a;
    try {
        a = ctx.handoff(*kind, param(q, "zip"));
    } catch (const std::exception& e) {
        // The message is cut at 300 so that a long error text does not flood the log.
        log_warning("import: hand-off failed", {{"error", utf8_prefix(e.what(), 300)}});
        a = {false, "no_response", ""};
    }
    return answer(200, OJ{{"ok", a.ok}, {"reason", a.reason}, {"url", a.url}});
}

RouteAnswer post_settings(Ctx& ctx, const QueryParams&, const std::string&) {
    // The dialog is opened by the main thread once it gets to the job; a
    // save road still on its way will have come by then.
    if (!ctx.save_road().open_settings && !ctx.save_road_expected()) return fail(503, "settings_unavailable");
    // The job is not waited for and may run after the request is over, so it holds the context
    // itself. This requires the context to be owned by a shared_ptr; otherwise shared_from_this()
    // throws.
    auto c = ctx.shared_from_this();
    on_main(ctx, [c] {
        // Reads the save road when the job runs, not when it is queued, so a road attached in
        // between is used. If there is still no dialog function, nothing happens.
        if (auto open = c->save_road().open_settings) open();
        return J();
    }, 0);
    // With a main-thread caller, this says that the job was handed over, not that the dialog has
    // opened.
    return answer(200, OJ::object());
}

const std::map<std::pair<std::string, std::string>, Handler>& routes() {
    // Built once on first use, which C++ makes thread-safe for a local static, and only read
    // afterwards, so requests need no lock. Lookup is by exact method and path.
    static const std::map<std::pair<std::string, std::string>, Handler> table = {
        {{"GET", "/import"}, get_page},
        {{"GET", "/import/parser.js"}, get_parser},
        {{"GET", "/import/api/list"}, get_list},
        {{"GET", "/import/api/conversation"}, get_conversation},
        {{"GET", "/import/api/sizes"}, get_sizes},
        {{"GET", "/import/api/formats"}, get_formats},
        {{"GET", "/import/api/texts"}, get_texts},
        {{"GET", "/import/api/progress"}, get_progress},
        {{"POST", "/import/api/save"}, post_save},
        {{"POST", "/import/api/ping"}, post_ping},
        {{"POST", "/import/api/closed"}, post_closed},
        {{"POST", "/import/api/unplaced"}, post_unplaced},
        {{"POST", "/import/api/cancel"}, post_cancel},
        {{"POST", "/import/api/upload/begin"}, post_upload_begin},
        {{"POST", "/import/api/upload/chunk"}, post_upload_chunk},
        {{"POST", "/import/api/upload/end"}, post_upload_end},
        {{"POST", "/import/api/pick"}, post_pick},
        {{"POST", "/import/api/handoff"}, post_handoff},
        {{"POST", "/import/api/settings"}, post_settings},
    };
    return table;
}

}  // namespace

ExtraRouter build_router(std::shared_ptr<ImportServerContext> ctx) {
    // Done before the router exists, so the clean-up cannot meet an upload begun through it.
    ctx->uploads.remove_stale();
    ctx->last_seen = now_of(*ctx);
    // The closure shares ownership of the context, which therefore lives at least as long as the
    // router.
    return [ctx](const std::string& method, const std::string& route, const QueryParams& query,
                 const std::string& body) -> std::optional<RouteAnswer> {
        // nullopt means "not ours". The slash in the prefix matters: "/import/x" is handled here,
        // "/importer" is not.
        if (route != "/import" && route.rfind("/import/", 0) != 0) return std::nullopt;
        // An empty context token matches nothing, so a context whose token was not set refuses its
        // routes instead of opening them to requests without one.
        const bool token_ok = !ctx->token.empty() && same_text(param(query, "token"), ctx->token);
        auto it = routes().find({method, route});
        if (it == routes().end()) {
            // An unknown GET path without the token is answered 403, just like a known one, so the
            // answer does not tell which paths exist. With the token, or for another method, the
            // path is declined.
            if (method == "GET" && !token_ok) return fail(403, "forbidden");
            return std::nullopt;
        }
        if (!token_ok) return fail(403, "forbidden");
        return it->second(*ctx, query, body);
    };
}

}  // namespace ludra
