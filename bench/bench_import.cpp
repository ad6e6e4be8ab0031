// SPDX-License-Identifier: MIT
// Reading an official Claude export: listing every conversation, loading one
// conversation after the listing, the size estimate, and one unattended save.
//
// The floor of the listing is inflating the same member with
// `unzip -p ARCHIVE conversations.json > /dev/null`, timed in the same run
// and alternated with the listing. The listing runs in a fresh child process
// (this program with --list-once) so that its peak memory is its own.
//
// Input: an archive as the first argument or in LUDRA_BENCH_EXPORT; without
// one, gen_claude_export.py (LUDRA_GEN_CLAUDE_EXPORT, by default
// /work/shared/bench/gen_claude_export.py) writes a 300 MiB one into /tmp.
#include "bench/bench_timing.hpp"
#include "core/base/text_util.hpp"
#include "core/import/export_index_p.hpp"
#include "core/import/import_save.hpp"
#include "core/import/vendor_reader.hpp"
#include "core/render/html/html_render.hpp"
#include "core/render/renderers.hpp"
#include "core/titles/titles.hpp"
#include "core/save/output_placement.hpp"
#include "core/settings/settings_store.hpp"
#include "tests/support/temp_env.hpp"

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

namespace {
namespace fs = std::filesystem;
using ludra::bench::ms_since;
using ludra::bench::median;
using ludra::bench::process_cpu_ms;
using namespace ludra;

struct ChildRun {
    double ms = 0;
    long peak_kib = 0;
    int status = -1;
};

// Runs argv as a child; wall time and the child's peak resident memory.
ChildRun run_child(const std::vector<std::string>& argv, const char* stdout_to = nullptr) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::fflush(stdout);  // the child must not inherit unwritten output
    auto t0 = bench::Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        if (stdout_to) {
            if (!std::freopen(stdout_to, "w", stdout)) _exit(126);
        }
        execvp(args[0], args.data());
        _exit(127);
    }
    ChildRun r;
    rusage u{};
    int status = 0;
    wait4(pid, &status, 0, &u);
    r.ms = ms_since(t0);
    r.peak_kib = u.ru_maxrss;
    r.status = status;
    return r;
}

int list_once(const fs::path& archive) {
    ExportZip zip(archive);
    auto rows = reader_for(ExportKind::claude)->list_conversations(zip);
    std::printf("%zu\n", rows.size());
    return rows.empty() ? 1 : 0;
}

fs::path find_archive(int argc, char** argv) {
    if (argc > 1) return argv[1];
    if (auto env = get_env("LUDRA_BENCH_EXPORT")) return *env;
    fs::path out = "/tmp/ludra_bench_export_300.zip";
    if (fs::exists(out)) return out;
    std::string gen = get_env("LUDRA_GEN_CLAUDE_EXPORT").value_or("/work/shared/bench/gen_claude_export.py");
    std::printf("generating %s with %s (takes a few minutes)\n", out.c_str(), gen.c_str());
    auto r = run_child({"python3", gen, out.string(), "--mib", "300"});
    if (r.status != 0) {
        std::fprintf(stderr, "cannot generate the archive\n");
        std::exit(2);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::string(argv[1]) == "--list-once") return list_once(argv[2]);
    fs::path archive = find_archive(argc, argv);
    std::string member_size;
    {
        ExportZip zip(archive);
        for (auto* e : zip.find("conversations.json")) member_size = std::to_string(e->size >> 20) + " MiB";
    }
    std::printf("archive %s (%ld MB), conversations.json %s\n", archive.c_str(),
                static_cast<long>(fs::file_size(archive) / 1000000), member_size.c_str());

    // 1. Listing against the inflate floor, alternated, in fresh processes.
    const int rounds = 3;
    std::vector<double> floor_ms, list_ms;
    long list_peak = 0;
    std::string self = fs::read_symlink("/proc/self/exe").string();
    for (int i = 0; i < rounds; ++i) {
        auto f = run_child({"unzip", "-p", archive.string(), "conversations.json"}, "/dev/null");
        auto l = run_child({self, "--list-once", archive.string()}, "/dev/null");
        if (l.status != 0) {
            std::fprintf(stderr, "listing failed\n");
            return 1;
        }
        floor_ms.push_back(f.ms);
        list_ms.push_back(l.ms);
        list_peak = std::max(list_peak, l.peak_kib);
    }
    double floor_med = median(floor_ms), list_med = median(list_ms);
    std::printf("list all: median %.0f ms over %d runs; unzip -p floor median %.0f ms; ratio %.2fx (goal <= 1.7x)\n",
                list_med, rounds, floor_med, list_med / floor_med);
    std::printf("list all: peak memory %.0f MB (goal < 200 MB)\n", list_peak / 1024.0);

    // 2. One conversation after the listing: each request opens the archive.
    clear_export_index_cache();
    auto reader = *reader_for(ExportKind::claude);
    std::vector<ConversationSummary> rows;
    {
        ExportZip zip(archive);
        auto t0 = bench::Clock::now();
        rows = reader.list_conversations(zip);
        std::printf("in-process listing: %.0f ms, %zu conversations\n", ms_since(t0), rows.size());
    }
    std::mt19937 rng(11);
    std::vector<double> one_ms;
    std::size_t bytes = 0;
    for (int i = 0; i < 100; ++i) {
        const auto& id = rows[rng() % rows.size()].conv_id;
        auto t0 = bench::Clock::now();
        ExportZip zip(archive);
        auto conv = reader.load_conversation(zip, id);
        std::string body = conv->dump();
        one_ms.push_back(ms_since(t0));
        bytes += body.size();
    }
    std::sort(one_ms.begin(), one_ms.end());
    std::printf("one conversation: median %.1f ms, p90 %.1f ms, max %.1f ms over 100 random ids "
                "(avg %zu KB as JSON; goal < 50 ms median)\n",
                one_ms[50], one_ms[90], one_ms[99], bytes / 100 / 1000);

    // 3. Size estimate of all conversations.
    std::vector<double> est_ms;
    std::size_t counted = 0;
    for (int i = 0; i < 5; ++i) {
        auto t0 = bench::Clock::now();
        ExportZip zip(archive);
        auto sizes = estimate_sizes(zip, zip.kind());
        std::string body = sizes.dump();
        est_ms.push_back(ms_since(t0));
        counted = sizes["conversations"].size();
    }
    std::printf("size estimate: median %.1f ms for %zu conversations (goal < 100 ms)\n", median(est_ms), counted);

    // 4. Unattended save of a 40-message conversation as md, html and txt.
    test::TempAppEnv env;
    test::ScopedEnv formats("OUTPUT_FORMATS", "md,html,txt");
    VendorSpec spec;
    spec.edition.vendor_name = "claude";
    spec.edition.default_title = "Claude_Conversation";
    spec.edition.detect_project_from_title = [](std::string_view t) { return detect_project_from_title(t); };
    spec.render.render_markdown = [](const RenderArgs& a) { return render_markdown(a); };
    spec.render.render_html = [](const RenderArgs& a) { return render_html(a); };
    spec.render.render_text = [](const RenderArgs& a) { return render_text(a); };
    SaveContext save = make_save_context(spec);
    save.current_save_dir = [&] { return current_save_dir(env.root() / "default"); };
    const ConversationSummary* forty = nullptr;
    for (const auto& r : rows)
        if (r.message_count == 40 && !r.has_branches) forty = &r;
    if (!forty) forty = &rows.front();
    MessageList messages;
    {
        ExportZip zip(archive);
        auto conv = reader.load_conversation(zip, forty->conv_id);
        const auto& msgs = (*conv)["chat_messages"];
        for (auto i : leaf_chain(msgs, (*conv)["current_leaf_message_uuid"])) {
            MessageRecord m;
            m.role = msgs[i].value("sender", "") == "human" ? "user" : "assistant";
            m.text = msgs[i].value("text", "");
            messages.push_back(std::move(m));
        }
    }
    // Each written file is synced to disk by the save pipeline; a save
    // folder on a memory file system (/dev/shm) shows the cost without the disk.
    auto save_run = [&](const fs::path& folder) {
    test::ScopedEnv save_dir("SAVE_DIRECTORY", folder.string());
    std::vector<double> save_ms, save_cpu;
    for (int i = 0; i < 12; ++i) {
        ImportSaveRequest req;
        req.messages = messages;
        req.raw_title = forty->title;
        req.source_url = reader.conversation_url(forty->conv_id);
        req.conv_id = forty->conv_id;
        req.timestamp = forty->update_time;
        req.force = true;
        auto t0 = bench::Clock::now();
        double c0 = process_cpu_ms();
        auto result = save_imported_conversation(save, std::move(req));
        double ms = ms_since(t0), cpu = process_cpu_ms() - c0;
        if (i >= 2) {  // the first saves warm the renderers up
            save_ms.push_back(ms);
            save_cpu.push_back(cpu);
        }
        if (!result.saved || result.paths.size() != 3) {
            std::fprintf(stderr, "save failed\n");
            return 1;
        }
    }
    std::printf("unattended save (%zu messages, md+html+txt) into %s: median %.1f ms (CPU %.1f ms) over %zu saves "
                "(goal < 30 ms)\n",
                messages.size(), folder.c_str(), median(save_ms), median(save_cpu), save_ms.size());
    fs::remove_all(folder);
    return 0;
    };
    if (int rc = save_run(env.root() / "saves")) return rc;
    if (fs::is_directory("/dev/shm")) {
        fs::path shm = fs::path("/dev/shm") / ("ludra_bench_import_" + std::to_string(getpid()));
        if (int rc = save_run(shm)) return rc;
    }
    return 0;
}
