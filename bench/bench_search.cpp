// SPDX-License-Identifier: MIT
// The search index on a large save folder: rebuild time, index size against
// the conversations' text, the put of one conversation with and without the
// write-ahead log, and the query table (each query with and without a
// filter), side by side with `rg -F -c` over the Markdown folder in the same
// run.
//
// Input: a save folder of Markdown files with its ledger. Without one
// (LUDRA_BENCH_SEARCH_DIR, by default /tmp/ludra_bench_search), the export
// of bench_import (LUDRA_BENCH_EXPORT, or gen_claude_export.py --mib 300
// into /tmp) is imported first as Markdown through the unattended save,
// which takes a few minutes once.
#include "bench/bench_timing.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/text_util.hpp"
#include "core/import/export_index_p.hpp"
#include "core/import/import_save.hpp"
#include "core/import/vendor_reader.hpp"
#include "core/render/html/html_render.hpp"
#include "core/render/renderers.hpp"
#include "core/save/import_ledger.hpp"
#include "core/save/output_placement.hpp"
#include "core/search/rebuild.hpp"
#include "core/search/index_writer.hpp"
#include "core/search/search_index.hpp"
#include "core/search/saved_markdown.hpp"
#include "core/titles/titles.hpp"
#include "tests/support/temp_env.hpp"

#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

namespace {
namespace fs = std::filesystem;
using namespace ludra;
using bench::ms_since;
using bench::percentile;
using test::write_text;

// Runs argv with its output thrown away; the exit status, and the CPU time
// the child used in `cpu_ms` (all its threads).
int run_quiet(const std::vector<std::string>& argv, const char* stdout_to = "/dev/null", double* cpu_ms = nullptr) {
    // The pointers borrow the strings of argv, which outlive the call. execvp needs the closing
    // null pointer to find the end of the list.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Without this flush the child would inherit a copy of the text still in the buffer and write
    // it out a second time when it reopens stdout.
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        // The child leaves through _exit, so it doesn't run the parent's exit handlers or
        // destructors. 126 means that the output could not be redirected, 127 that the program
        // could not be started.
        if (!std::freopen(stdout_to, "w", stdout)) _exit(126);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage u{};
    // wait4 reports the usage of this one child, so earlier children don't add to the figure.
    wait4(pid, &status, 0, &u);
    // Seconds are scaled up and microseconds down to milliseconds: 1 s and 250000 µs give 1000 +
    // 250 = 1250 ms.
    if (cpu_ms)
        *cpu_ms = (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
    // A child ended by a signal has no exit status and is reported as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Takes the archive named in the environment, else the one left in /tmp by an earlier run, else
// generates it there. A failed generation ends the whole program with status 2.
fs::path find_export() {
    if (auto env = get_env("LUDRA_BENCH_EXPORT")) return *env;
    fs::path out = "/tmp/ludra_bench_export_300.zip";
    if (fs::exists(out)) return out;
    std::string gen = get_env("LUDRA_GEN_CLAUDE_EXPORT").value_or("/work/shared/bench/gen_claude_export.py");
    std::printf("generating %s with %s (takes a few minutes)\n", out.c_str(), gen.c_str());
    if (run_quiet({"python3", gen, out.string(), "--mib", "300"}) != 0) {
        std::fprintf(stderr, "cannot generate the archive\n");
        std::exit(2);
    }
    return out;
}

// Imports every conversation of the export as Markdown into `dir`/save, the
// ledger into `dir`/import_index.json. Also times the index's put of each
// conversation against its save, for the share indexing adds to an import.
void prepare(const fs::path& dir) {
    const fs::path archive = find_export();
    std::printf("importing %s as Markdown into %s\n", archive.c_str(), dir.c_str());
    test::TempAppEnv env;
    test::ScopedEnv formats("OUTPUT_FORMATS", "md");
    test::ScopedEnv save_dir("SAVE_DIRECTORY", (dir / "save").string());
    VendorSpec spec;
    spec.edition.vendor_name = "claude";
    spec.edition.default_title = "Claude_Conversation";
    spec.edition.detect_project_from_title = [](std::string_view t) { return detect_project_from_title(t); };
    spec.render.render_markdown = [](const RenderArgs& a) { return render_markdown(a); };
    SaveContext save = make_save_context(spec);
    save.current_save_dir = [&] { return current_save_dir(dir / "save"); };
    // The resolved folder is kept in a text file because main needs it on later runs, when this
    // import is skipped.
    write_text(dir / "save_folder.txt", current_save_dir(dir / "save").string());
    auto reader = *reader_for(ExportKind::claude);
    ExportZip zip(archive);
    auto rows = reader.list_conversations(zip);
    // This index exists only to time the puts and is removed at the end; the queries use the one
    // that main rebuilds from the saved files.
    search::SearchIndex index(dir / "put_probe.sqlite3");
    double save_ms = 0, put_ms = 0;
    std::size_t n = 0;
    // One ledger is loaded here and handed to each save by pointer, so it must outlive the loop.
    // It is written out every 200 saved conversations and once at the end.
    ImportLedger ledger = load_ledger(current_save_dir(dir / "save"), false);
    for (const auto& row : rows) {
        auto conv = reader.load_conversation(zip, row.conv_id);
        if (!conv) continue;
        const auto& msgs = (*conv)["chat_messages"];
        MessageList messages;
        // The chain yields indexes into msgs, worked out from the id of the current leaf. Messages
        // that are not on it are left out of the import.
        for (auto i : leaf_chain(msgs, (*conv).value("current_leaf_message_uuid", ""))) {
            MessageRecord m;
            // Anything but "human" counts as the assistant, a missing sender included.
            m.role = msgs[i].value("sender", "") == "human" ? "user" : "assistant";
            m.text = msgs[i].value("text", "");
            m.created_at = msgs[i].value("created_at", "");
            messages.push_back(std::move(m));
        }
        ImportSaveRequest req;
        // Copied and not moved: the request is given away below, while the same messages are
        // needed again to build the index entry.
        req.messages = messages;
        req.raw_title = row.title;
        req.source_url = reader.conversation_url(row.conv_id);
        req.conv_id = row.conv_id;
        req.timestamp = row.update_time;
        req.ledger = &ledger;
        auto t0 = bench::Clock::now();
        auto result = save_imported_conversation(save, std::move(req));
        save_ms += ms_since(t0);
        // The time of such a save is already in save_ms, but it has no put to set against it.
        if (!result.saved) continue;
        // What the writer will hand the index after the files are written.
        search::IndexedConversation ic;
        ic.vendor = "claude";
        ic.conv_id = row.conv_id;
        ic.title = row.title;
        ic.created_at = static_cast<std::int64_t>(row.create_time.value_or(0));
        ic.updated_at = static_cast<std::int64_t>(row.update_time.value_or(0));
        ic.files["md"] = result.paths;
        // Message numbers in the index start at 1, not 0.
        for (std::size_t i = 0; i < messages.size(); ++i)
            ic.messages.push_back(search::indexed_message(messages[i], static_cast<int>(i + 1)));
        // The clock restarts here, so building the entry counts neither as save nor as put.
        t0 = bench::Clock::now();
        index.put(ic);
        put_ms += ms_since(t0);
        // n counts saved conversations and rows.size() all listed ones, so the progress may end
        // below the total. Writing the ledger falls outside both timers.
        if (++n % 200 == 0) {
            save_ledger(&ledger);
            std::printf("  %zu/%zu\n", n, rows.size());
        }
    }
    save_ledger(&ledger);
    // Copied only after the whole import, because main takes the existence of this file as the
    // sign that the folder is prepared. An import that was cut short is therefore run again.
    fs::copy_file(store_path(), dir / "import_index.json", fs::copy_options::overwrite_existing);
    std::printf("imported %zu conversations: saves %.1f s, index puts %.1f s (%.1f %% of the saves; Markdown only, "
                "each put its own transaction)\n",
                n, save_ms / 1000, put_ms / 1000, 100 * put_ms / save_ms);
    fs::remove(dir / "put_probe.sqlite3");
}

// The share indexing adds to an import: N conversations of the export saved
// unattended as Markdown, HTML and text, once alone and once with each
// conversation handed to the index writer right after its save (as the
// writer of saved conversations will), alternated; the run with the index
// ends when the index has everything. Also the CPU time of a save and of a
// put of the same conversation.
void import_share(const fs::path& dir, std::size_t count) {
    // Loads a sample of conversations into memory first, then saves that same sample in each of
    // four rounds, so reading the archive is not part of the times.
    const fs::path archive = find_export();
    test::TempAppEnv env;
    test::ScopedEnv formats("OUTPUT_FORMATS", "md,html,txt");
    const fs::path folder = env.root() / "saves";
    test::ScopedEnv save_dir("SAVE_DIRECTORY", folder.string());
    VendorSpec spec;
    spec.edition.vendor_name = "claude";
    spec.edition.default_title = "Claude_Conversation";
    spec.edition.detect_project_from_title = [](std::string_view t) { return detect_project_from_title(t); };
    spec.render.render_markdown = [](const RenderArgs& a) { return render_markdown(a); };
    spec.render.render_html = [](const RenderArgs& a) { return render_html(a); };
    spec.render.render_text = [](const RenderArgs& a) { return render_text(a); };
    SaveContext save = make_save_context(spec);
    save.current_save_dir = [&] { return current_save_dir(folder); };
    auto reader = *reader_for(ExportKind::claude);
    std::vector<std::pair<ConversationSummary, MessageList>> convs;
    {
        ExportZip zip(archive);
        auto rows = reader.list_conversations(zip);
        // The step spreads the sample over the whole archive instead of taking its start: 5000
        // rows and a count of 100 give every 50th row. The size check stops the loop once enough
        // conversations are loaded, as the division rounds down.
        for (std::size_t i = 0; i < rows.size() && convs.size() < count; i += rows.size() / count) {
            auto conv = reader.load_conversation(zip, rows[i].conv_id);
            if (!conv) continue;
            const auto& msgs = (*conv)["chat_messages"];
            MessageList messages;
            for (auto k : leaf_chain(msgs, (*conv).value("current_leaf_message_uuid", ""))) {
                MessageRecord m;
                m.role = msgs[k].value("sender", "") == "human" ? "user" : "assistant";
                m.text = msgs[k].value("text", "");
                messages.push_back(std::move(m));
            }
            if (!messages.empty()) convs.emplace_back(rows[i], std::move(messages));
        }
    }
    // A copy of the full index: a put into a large index costs more than into an empty one.
    const fs::path copy = env.root() / "index.sqlite3";
    // The puts below change only this copy, so the query table in main still runs on the index as
    // it was rebuilt.
    fs::copy_file(dir / "bench_index.sqlite3", copy);
    std::vector<double> alone_ms, indexed_ms, save_cpu, put_cpu;
    for (int round = 0; round < 4; ++round) {
        // Rounds 0 and 2 save alone, rounds 1 and 3 with the index. Alternating them keeps a slow
        // drift of the machine from falling on one side only.
        const bool with_index = round % 2 == 1;
        std::optional<search::IndexWriter> writer;
        // The writer is opened before the clock starts, so opening it is not charged to the
        // import.
        if (with_index) writer.emplace(copy);
        auto t0 = bench::Clock::now();
        for (const auto& [row, messages] : convs) {
            ImportSaveRequest req;
            req.messages = messages;
            req.raw_title = row.title;
            req.conv_id = row.conv_id;
            req.force = true;
            // Samples come from all four rounds, with and without the index. The span closes
            // before the put, so handing over the entry is not in it.
            const double c0 = bench::thread_cpu_ms();
            auto result = save_imported_conversation(save, std::move(req));
            save_cpu.push_back(bench::thread_cpu_ms() - c0);
            if (!with_index) continue;
            search::IndexedConversation ic;
            ic.vendor = "claude";
            ic.conv_id = row.conv_id;
            ic.title = row.title;
            ic.files["md"] = result.paths;
            for (std::size_t k = 0; k < messages.size(); ++k)
                ic.messages.push_back(search::indexed_message(messages[k], static_cast<int>(k + 1)));
            writer->put(std::move(ic));
        }
        // Must come before the time is taken: puts still waiting in the writer would otherwise be
        // missing from the cost of indexing.
        if (writer) writer->flush();
        (with_index ? indexed_ms : alone_ms).push_back(ms_since(t0));
    }
    {
        // The CPU time of one put, in the caller's thread.
        search::SearchIndex index(copy);
        for (const auto& [row, messages] : convs) {
            search::IndexedConversation ic;
            ic.vendor = "claude";
            // The prefix makes ids that differ from those put in the rounds above, so these puts
            // don't replace the entries written there.
            ic.conv_id = "cpu-" + row.conv_id;
            ic.title = row.title;
            for (std::size_t k = 0; k < messages.size(); ++k)
                ic.messages.push_back(search::indexed_message(messages[k], static_cast<int>(k + 1)));
            const double c0 = bench::thread_cpu_ms();
            index.put(ic);
            put_cpu.push_back(bench::thread_cpu_ms() - c0);
        }
    }
    // The share is the ratio of the medians less one: 1000 ms alone and 1080 ms with the index
    // give 100 * (1.08 - 1) = 8 %.
    std::printf("import of %zu conversations as md+html+txt: %.0f ms alone, %.0f ms with the index writer "
                "(medians of 2; +%.1f %%, goal < 10 %%); CPU of one save %.1f ms, of one put %.1f ms (medians)\n",
                convs.size(), bench::median(alone_ms), bench::median(indexed_ms),
                100 * (bench::median(indexed_ms) / bench::median(alone_ms) - 1), bench::median(save_cpu),
                bench::median(put_cpu));
}

// Adds up the file sizes at any depth for one extension, which is compared with its dot (".md").
// These are lengths in bytes, not disk blocks.
std::size_t folder_bytes(const fs::path& dir, const char* ext) {
    std::size_t total = 0;
    for (auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().extension() == ext) total += e.file_size();
    return total;
}

// In write-ahead mode SQLite keeps data in two files beside the database, so all three count. One
// that doesn't exist sets the error code and adds nothing.
std::size_t index_bytes(const fs::path& p) {
    std::size_t total = 0;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::error_code ec;
        auto n = fs::file_size(p.string() + suffix, ec);
        if (!ec) total += n;
    }
    return total;
}

// The query is written in the index's own syntax, while the literal is the plain text for rg -F:
// quotes and the star would be searched for as characters there.
struct QueryCase {
    const char* label;
    std::string query;
    std::string literal;  // what rg looks for
};

}  // namespace

int main(int argc, char** argv) {
    fs::path dir = get_env("LUDRA_BENCH_SEARCH_DIR").value_or("/tmp/ludra_bench_search");
    // This mode returns before any import or rebuild, so it needs the index that an earlier run
    // left in the default or configured folder.
    if (argc > 2 && std::string(argv[1]) == "--repeat") {
        // For a profiler: one query, many times, on the index of the last run.
        search::SearchIndex index(dir / "bench_index.sqlite3");
        search::SearchRequest req;
        req.query = argv[2];
        if (auto n = get_env("LUDRA_BENCH_SNIPPETS")) req.snippets = std::stoul(*n);
        if (auto n = get_env("LUDRA_BENCH_LIMIT")) req.limit = std::stoul(*n);
        std::vector<double> ms, cpu;
        for (int i = 0; i < 200; ++i) {
            auto t0 = bench::Clock::now();
            // The CPU span lies inside the wall span: it starts after the wall clock and is closed
            // before it.
            const double c0 = bench::thread_cpu_ms();
            index.search(req);
            cpu.push_back(bench::thread_cpu_ms() - c0);
            ms.push_back(ms_since(t0));
        }
        std::printf("%s: p50 %.1f ms, p95 %.1f ms; CPU p50 %.1f ms, p95 %.1f ms\n", argv[2], bench::median(ms),
                    percentile(ms, 0.95), bench::median(cpu), percentile(cpu, 0.95));
        return 0;
    }
    if (argc > 1) dir = argv[1];
    // The import is done once per folder; later runs go straight to the rebuild.
    if (!fs::exists(dir / "import_index.json")) prepare(dir);
    const fs::path save = trim(*read_file(dir / "save_folder.txt"));
    const fs::path ledger = dir / "import_index.json";
    const fs::path md = save / "md";
    const fs::path index_path = dir / "bench_index.sqlite3";
    const std::size_t md_bytes = folder_bytes(md, ".md");

    // 1. Rebuild from the save folder, twice (a fresh file each time).
    std::vector<double> rebuild_s, rebuild_cpu_s;
    search::RebuildStats stats;
    // With a value of 0 no rebuild is run and the index of an earlier run is used as it is, which
    // must then exist.
    const int rebuilds = get_env("LUDRA_BENCH_SEARCH_REBUILDS") ? std::stoi(*get_env("LUDRA_BENCH_SEARCH_REBUILDS")) : 2;
    for (int i = 0; i < rebuilds; ++i) {
        // The side files go together with the database, since a leftover log belongs to the
        // deleted file and not to the new one. Removing a file that isn't there is no error.
        for (const char* s : {"", "-wal", "-shm"}) fs::remove(index_path.string() + s);
        auto t0 = bench::Clock::now();
        // Process time sums all threads, so it can exceed the wall time when work runs in
        // parallel.
        const double c0 = bench::process_cpu_ms();
        stats = search::rebuild_index(index_path, save, ledger);
        rebuild_s.push_back(ms_since(t0) / 1000);
        rebuild_cpu_s.push_back((bench::process_cpu_ms() - c0) / 1000);
    }
    if (!rebuild_s.empty())
        std::printf("rebuild: %zu conversations, %zu messages, %.0f MB of text (Markdown files %.0f MB): %.1f s median "
                    "of %zu (max %.1f s; CPU %.1f s; goal < 60 s)\n",
                    stats.conversations, stats.messages, stats.text_bytes / 1e6, md_bytes / 1e6,
                    bench::median(rebuild_s), rebuild_s.size(), bench::maximum(rebuild_s), bench::median(rebuild_cpu_s));
    // The flag is looked for in the last place, after the folder, because the first argument is
    // always taken as the folder.
    if (argc > 1 && std::string(argv[argc - 1]) == "--rebuild-only") return 0;
    // Measured before the next line opens the index, so the side files are counted as the rebuild
    // left them.
    const std::size_t size = index_bytes(index_path);
    // Asked of the index itself and not taken from the rebuild's figures, which stay at their
    // initial values when no rebuild was run.
    const std::size_t text_bytes = search::SearchIndex(index_path).stats().text_bytes;
    std::printf("index size: %.0f MB = %.2fx the conversations' text, %.2fx the Markdown files (goal < 1.5x)\n",
                size / 1e6, static_cast<double>(size) / static_cast<double>(text_bytes),
                static_cast<double>(size) / static_cast<double>(md_bytes));

    // 2. One conversation put into the full index, with and without the log.
    {
        search::SavedRecord probe;
        auto records = search::read_ledger_records(ledger, save);
        // Looks for the first saved conversation of 30 to 50 messages, measures with that one and
        // stops. If none fits, this part prints nothing.
        for (const auto& r : records) {
            auto path = search::markdown_path_of(r);
            if (path.empty()) continue;
            auto md_text = read_file(path);
            auto parsed = search::read_saved_markdown(*md_text);
            if (parsed.messages.size() < 30 || parsed.messages.size() > 50) continue;
            auto conv = search::conversation_from_saved(r, &parsed);
            for (const char* mode : {"WAL, synchronous=NORMAL", "rollback journal, synchronous=FULL"}) {
                // The label also selects the mode: only the first one starts with a W.
                const bool wal = mode[0] == 'W';
                fs::path copy = dir / "put_copy.sqlite3";
                // Each mode begins with a fresh copy of the full index, so the second doesn't
                // inherit the entries or the journal files of the first.
                for (const char* s : {"", "-wal", "-shm"}) fs::remove(copy.string() + s);
                fs::copy_file(index_path, copy);
                std::vector<double> ms;
                {
                    search::SearchIndex idx(copy);
                    if (!wal) idx.set_journal(search::SearchIndex::Journal::Rollback);
                    for (int k = 0; k < 20; ++k) {
                        // Five ids take turns: puts 0 to 4 add a conversation, puts 5 to 19
                        // replace one. With 15 of the 20 samples being replacements, the median
                        // mostly shows their cost.
                        conv.conv_id = "bench-put-" + std::to_string(k % 5);
                        auto t0 = bench::Clock::now();
                        idx.put(conv);
                        ms.push_back(ms_since(t0));
                    }
                }
                std::printf("put one conversation (%zu messages, replacing after the first 5): median %.1f ms, p95 "
                            "%.1f ms (%s)\n",
                            conv.messages.size(), bench::median(ms), percentile(ms, 0.95), mode);
                // The block above has closed the index by now, so the copy and its side files are
                // no longer in use.
                for (const char* s : {"", "-wal", "-shm"}) fs::remove(copy.string() + s);
            }
            break;
        }
    }

    // Comes after the rebuild because it copies the full index to put into.
    import_share(dir, 100);

    // 3. The query table, side by side with rg.
    // A filter that leaves part of the messages (the rebuilt dates of this
    // export are all the day of the import: a date filter would keep all).
    const std::string filter = " role:user";
    const std::vector<QueryCase> cases = {
        {"English word", "throughput", "throughput"},
        {"phrase", "\"memory allocation\"", "memory allocation"},
        {"prefix", "optim*", "optim"},
        {"Japanese 1 char", "表", "表"},
        {"Japanese 2 chars", "関数", "関数"},
        {"Japanese 4 chars", "移行計画", "移行計画"},
    };
    // One index object serves all queries, so what it keeps open or cached carries over from one
    // query to the next.
    search::SearchIndex index(index_path);
    const int runs = 30, rg_runs = 8;
    std::printf("%-17s %-24s %6s %6s | %7s %7s %7s | %8s %8s | %7s %7s\n", "query", "", "convs", "hits", "p50 ms",
                "p95 ms", "CPU p95", "rg p95", "rg CPU", "wall x", "CPU x");
    for (const auto& c : cases) {
        std::vector<double> rg_ms, rg_cpu;
        // rg is timed once per case and its figures stand in both rows, with and without the
        // filter, because it searches the plain text only. Its wall time includes starting the
        // process.
        for (int i = 0; i < rg_runs; ++i) {
            double cpu = 0;
            auto t0 = bench::Clock::now();
            // The exit status is ignored: rg returns 1 when nothing matches, which is a valid
            // result to time here.
            run_quiet({"rg", "-F", "-c", c.literal, md.string()}, "/dev/null", &cpu);
            rg_ms.push_back(ms_since(t0));
            rg_cpu.push_back(cpu);
        }
        const double rg95 = percentile(rg_ms, 0.95), rg_cpu95 = percentile(rg_cpu, 0.95);
        for (const std::string& q : {c.query, c.query + filter}) {
            std::vector<double> ms, cpu;
            search::SearchResults r;
            // The first three searches are run but not recorded, so 30 samples remain and the cost
            // of a first access stays out of the percentiles.
            for (int i = 0; i < runs + 3; ++i) {
                search::SearchRequest req;
                req.query = q;
                auto t0 = bench::Clock::now();
                const double c0 = bench::thread_cpu_ms();
                r = index.search(req);
                if (i >= 3) {
                    ms.push_back(ms_since(t0));
                    cpu.push_back(bench::thread_cpu_ms() - c0);
                }
            }
            // Both sides are compared at the same percentile: 600 ms for rg against 20 ms here
            // prints as 30x. The counts in the row come from the last search.
            const double p95 = percentile(ms, 0.95), cpu95 = percentile(cpu, 0.95);
            std::printf("%-17s %-24s %6zu %6zu | %7.1f %7.1f %7.1f | %8.0f %8.0f | %6.0fx %6.0fx\n", c.label, q.c_str(),
                        r.total_conversations, r.total_hits, bench::median(ms), p95, cpu95, rg95, rg_cpu95, rg95 / p95,
                        rg_cpu95 / cpu95);
        }
    }
    std::printf("(goals: p95 < 30 ms; rg -F -c over %s at least 20x slower at p95; rg counts lines, unranked;\n"
                " ours: the first 20 conversations ranked, with up to 3 marked snippets each)\n",
                md.c_str());
    return 0;
}
