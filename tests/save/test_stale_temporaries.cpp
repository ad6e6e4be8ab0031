// SPDX-License-Identifier: MIT
// A save killed while writing leaves nothing behind, and what older writes
// left is removed at start-up: only the program's own temporary names, only
// in the save folder's format folders, only once they are an hour old.
#include "core/base/config_values.hpp"
#include "core/base/fs_util.hpp"
#include "core/save/output_placement.hpp"
#include "core/save/stale_temporaries.hpp"
#include "core/settings/settings_store.hpp"
#include "core/titles/titles.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace ludra {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(StaleTemporaries, NamesAreMatchedExactly) {
    const std::pair<const char*, bool> cases[] = {
        // text outputs written where nameless files are missing
        {".2025-01-02_Chat.md.0123456789ab.part", true},
        {".Chat (1).html.abcdefabcdef.part", true},
        {".a.b.txt.000000000000.part", true},
        {".Chat.md.0123456789a.part", false},     // 11 digits
        {".Chat.md.0123456789abc.part", false},   // 13 digits
        {".Chat.md.0123456789AB.part", false},    // upper-case hex is not ours
        {".Chat.docx.0123456789ab.part", false},  // not an output format
        {"..md.0123456789ab.part", false},        // no name before the extension
        {"Chat.md.0123456789ab.part", false},     // not hidden
        // PDFs waiting for their name, and being written
        {".Chat.3fa9c2.pdf.part", true},
        {".Chat_20250102_030405.pdf.part", true},
        {".Chat.3fa9c2.pdf.part.0123456789ab.tmp", true},
        {".Chat.pdf.part.0123456789ab.tmp", true},
        {"..pdf.part", false},
        {".Chat.pdf.part.0123.tmp", false},
        {".Chat.pdf.tmp", false},
        {".Chat.html.0123456789ab.tmp", false},
        // the user's own files
        {".hidden", false},
        {"notes.part", false},
        {".download.part", false},
        {".settings.json.0123456789ab.tmp", false},
        {"Chat.pdf", false},
    };
    for (const auto& [name, ours] : cases) EXPECT_EQ(is_output_temporary_name(name), ours) << name;
}

void make_file(const fs::path& p, fs::file_time_type written) {
    fs::create_directories(p.parent_path());
    test::write_text(p, "leftover");
    fs::last_write_time(p, written);
}

TEST(StaleTemporaries, SweepKeepsToTheFormatFoldersAndOldFiles) {
    test::TempAppEnv env;
    const fs::path save = env.root() / "saves";
    test::ScopedEnv save_env("SAVE_DIRECTORY", save.string());
    nlohmann::ordered_json settings = nlohmann::ordered_json::object();
    settings["PDF_SAVE_DIRECTORY"] = (env.root() / "pdfs").string();
    settings["MD_SAVE_DIRECTORY"] = (env.root() / "mine").string();  // the user's own folder for md
    settings["USE_MD_SUBFOLDER"] = false;
    save_settings(settings);

    const fs::path root = current_save_dir(default_save_directory());
    ASSERT_EQ(root, save / "Claude_Ludra_Log");
    const auto now = fs::file_time_type::clock::now();
    const auto old = now - 2h;
    const auto young = now - 50min;

    struct Case {
        fs::path path;
        fs::file_time_type written;
        bool removed;
    };
    const fs::path mine = env.root() / "mine";
    const std::vector<Case> cases = {
        {mine / ".Chat.md.0123456789ab.part", old, true},
        {root / "html" / ".Chat.html.0123456789ab.part", old, true},
        {env.root() / "pdfs" / "pdf" / ".Chat.1f.pdf.part", old, true},
        {env.root() / "pdfs" / "pdf" / ".Chat.1f.pdf.part.0123456789ab.tmp", old, true},
        {root / "txt" / "Secret Mode" / ".T.txt.0123456789ab.part", old, true},
        {root / "txt" / "一時チャット" / "Group Chat" / "Code" / "Alpha" / ".P.txt.0123456789ab.part", old, true},
        // kept: too young, not ours, or outside the format folders
        {root / "html" / ".Young.html.0123456789ab.part", young, false},
        {root / "html" / ".notes.part", old, false},
        {root / "html" / "Chat.html", old, false},
        {root / "txt" / "a" / "b" / "c" / "d" / "e" / ".Deep.txt.0123456789ab.part", old, false},
        {mine / "Alpha" / ".Chat.md.0123456789ab.part", old, false},  // below a folder the user named
        {root / ".Chat.md.0123456789ab.part", old, false},            // the save folder itself
        {root / "md" / ".Chat.md.0123456789ab.part", old, false},     // md is saved elsewhere now
        {root / "pdf" / ".Chat.1f.pdf.part", old, false},
        {save / ".Chat.md.0123456789ab.part", old, false},
    };
    for (const auto& c : cases) make_file(c.path, c.written);
    // A link named like a leftover is never followed or removed.
    const fs::path outside = env.root() / "precious.txt";
    test::write_text(outside, "keep");
    fs::create_symlink(outside, root / "html" / ".L.html.0123456789ab.part");

    EXPECT_EQ(remove_stale_output_temporaries(root, now), 6);
    for (const auto& c : cases) EXPECT_EQ(!fs::exists(c.path), c.removed) << c.path;
    EXPECT_TRUE(fs::is_symlink(root / "html" / ".L.html.0123456789ab.part"));
    EXPECT_EQ(test::read_text(outside), "keep");

    // A missing save folder is nothing to sweep.
    EXPECT_EQ(remove_stale_output_temporaries(env.root() / "nowhere", now), 0);
}

// The anonymous file a child is writing, once /proc shows it open.
bool writing_anonymously(pid_t pid, const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code ec2;
        const std::string target = fs::read_symlink(it->path(), ec2).string();
        if (!ec2 && target.rfind(dir.string() + "/#", 0) == 0) return true;
    }
    return false;
}

TEST(StaleTemporaries, AKillDuringAWriteLeavesNothing) {
    test::TempDir dir;
    struct Writer {
        const char* what;
        void (*write)(const fs::path& dir, const std::string& data);
    };
    const Writer writers[] = {
        {"text output", [](const fs::path& d, const std::string& data) { write_file_exclusive(d / "Chat.md", data); }},
        {"PDF file", [](const fs::path& d, const std::string& data) { write_file_atomic(d / ".Chat.1f.pdf.part", data); }},
    };
    for (const auto& w : writers) {
        SCOPED_TRACE(w.what);
        bool caught = false;
        for (std::size_t mib = 64; mib <= 512 && !caught; mib *= 2) {
            const std::string data(mib << 20, 'x');
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                w.write(dir.path(), data);
                ::_exit(0);
            }
            const auto until = std::chrono::steady_clock::now() + 20s;
            while (std::chrono::steady_clock::now() < until) {
                if (writing_anonymously(child, dir.path())) {
                    caught = ::kill(child, SIGKILL) == 0;
                    break;
                }
                if (::waitpid(child, nullptr, WNOHANG) == child) break;  // done before it was seen
            }
            int status = 0;
            ::waitpid(child, &status, 0);
            if (!caught) {
                for (const auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
                continue;
            }
            EXPECT_TRUE(WIFSIGNALED(status));
            // Nothing at all is left: not the output, not a temporary.
            EXPECT_TRUE(fs::is_empty(dir.path()));
            // And the next start finds nothing to remove.
            EXPECT_EQ(remove_stale_output_temporaries(dir.path(), fs::file_time_type::clock::now() + 2h), 0);
        }
        EXPECT_TRUE(caught) << "the writer was never seen mid-write";
    }
}

}  // namespace
}  // namespace ludra
