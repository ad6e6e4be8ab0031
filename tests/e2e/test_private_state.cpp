// SPDX-License-Identifier: MIT
// The real program under umask 022: its state, logs, settings, ledger and
// token are the user's alone, saved conversations in a chosen folder follow
// the umask, and another account cannot read the token.
#include "tests/support/program_env.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_env.hpp"
#include "tests/support/test_extension.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>


namespace ludra {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Starts the program under a known umask, has the test extension save one conversation, and
// compares the permission bits of what appears on disk. Most modes are read while the program
// runs, but the token file is checked after it has ended. When the test runs as root, it also
// tries to read the token under another user id.
const std::string kPrivateChatUrl = "https://claude.ai/chat/0f9e8d7c-1234-4abc-9def-001122334455";

// Keeps the permission, set-id and sticky bits and drops the file type. A failed stat gives 0, so
// a missing file fails the comparisons below instead of passing unnoticed.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::vector<fs::path> saved_files(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().filename().string()[0] != '.') out.push_back(e.path());
    return out;
}

TEST(PrivateState, ModesOfEverythingTheProgramWrites) {
    // The child inherits the mask, so it must be set before the launch. Under 022 an ordinary file
    // request of 0666 ends as 0644 and a folder's 0777 as 0755, so 0600 and 0700 below cannot come
    // from the mask alone.
    mode_t old_mask = ::umask(022);
    test::TempDir dir;
    // Parents others may enter, so that only the program's own modes decide.
    fs::permissions(dir.path(), fs::perms(0755));
    const fs::path local = dir.path() / "local";
    const fs::path state = local / "Claude_Ludra";
    const fs::path data = dir.path() / "data";
    const fs::path saves = dir.path() / "saves";
    test::write_text(data / "settings.json", R"({"OUTPUT_FORMAT": ["md", "txt"]})");
    const fs::path out_log = dir.path() / "program.out";
    const auto env = test::program_env(dir.path());
    test::ChildProcess program(test::program_path(), {}, env, out_log);
    test::TestExtension ext(state, 20s);
    ::umask(old_mask);

    json snapshot = {{"url", kPrivateChatUrl}, {"title", "Private"}, {"messages", test::make_conversation_messages(4)}};
    ext.run_page(kPrivateChatUrl, "ready", nullptr);
    ASSERT_EQ(ext.widget_save_open(snapshot), 202);
    // Two output formats are set, so one save is complete only when two files exist.
    ASSERT_TRUE(test::wait_until([&] { return saved_files(saves).size() >= 2; }, 20s)) << test::read_text(out_log);
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(data / "import_index.json"); }, 10s));

    EXPECT_EQ(mode_of(state), 0700u);
    EXPECT_EQ(mode_of(state / "extension_bridge.json"), 0600u);
    EXPECT_EQ(mode_of(data / "import_index.json"), 0600u);
    // The log folder sits beside the program, outside the temporary directory.
    const fs::path logs = test::program_path().parent_path() / "info_log";
    EXPECT_EQ(mode_of(logs), 0700u);
    EXPECT_EQ(mode_of(logs / "run_latest.log"), 0600u);
    for (const auto& f : saved_files(saves)) EXPECT_EQ(mode_of(f), 0644u) << f;

    ext.stop_page();
    ext.tab_closed();
    ASSERT_TRUE(program.wait(15s).has_value());
    const fs::path token = state / "extension_bridge_token.json";
    ASSERT_TRUE(fs::exists(token));
    EXPECT_EQ(mode_of(token), 0600u);

    // Another account cannot read it (needs root to switch users).
    if (::geteuid() == 0 && fs::exists("/usr/bin/setpriv")) {
        const fs::path probe = test::program_path().parent_path().parent_path() / "tests" / "support" / "peer_probe";
        ASSERT_TRUE(fs::exists(probe));
        // Clearing the supplementary groups matters as much as changing the ids, because a
        // leftover group could still grant access. setpriv replaces itself with the probe, so the
        // status 3 expected below is the probe's own.
        test::ChildProcess reader("/usr/bin/setpriv",
                                  {"--reuid=65534", "--regid=65534", "--clear-groups", "--", probe.string(), "read",
                                   token.string()},
                                  {}, dir.path() / "probe.out");
        EXPECT_EQ(reader.wait(10s), 3) << test::read_text(dir.path() / "probe.out");
    }
}

}  // namespace
}  // namespace ludra
