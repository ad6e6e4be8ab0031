// SPDX-License-Identifier: MIT
// Files that hold conversations or the token are the user's alone, whatever
// the umask; saved conversations in a folder the user chose follow the umask.
#include "core/base/fs_util.hpp"
#include "core/base/logger.hpp"
#include "core/base/tool_config.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace ludra {
namespace {
namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Runs the scope under a given umask and restores the old one.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

TEST(PrivateFiles, ModesUnderAnOrdinaryUmask) {
    for (mode_t mask : {mode_t(022), mode_t(0), mode_t(002)}) {
        ScopedUmask um(mask);
        test::TempDir dir;
        SCOPED_TRACE("umask " + std::to_string(mask));

        create_private_dir(dir / "state" / "inner");
        EXPECT_EQ(mode_of(dir / "state" / "inner"), 0700u);
        // An older, open folder is tightened.
        fs::create_directory(dir / "old");
        fs::permissions(dir / "old", fs::perms(0755));
        create_private_dir(dir / "old");
        EXPECT_EQ(mode_of(dir / "old"), 0700u);

        write_file_atomic(dir / "settings.json", "{}", {}, FileAccess::Private);
        EXPECT_EQ(mode_of(dir / "settings.json"), 0600u);
        // Replacing a file that was 0644 gives 0600 too (the rename brings a new file).
        test::write_text(dir / "token.json", "old");
        fs::permissions(dir / "token.json", fs::perms(0644));
        write_file_atomic(dir / "token.json", "new", {}, FileAccess::Private);
        EXPECT_EQ(mode_of(dir / "token.json"), 0600u);
        EXPECT_TRUE(replace_file_unsynced(dir / "info.json", "{}", dir / "info.json.tmp", FileAccess::Private));
        EXPECT_EQ(mode_of(dir / "info.json"), 0600u);
        EXPECT_FALSE(fs::exists(dir / "info.json.tmp"));

        // Saved conversations follow the umask.
        write_file_atomic(dir / "chat.pdf", "x");
        EXPECT_EQ(mode_of(dir / "chat.pdf"), 0666u & ~static_cast<unsigned>(mask));
        ASSERT_TRUE(write_file_exclusive(dir / "chat.md", "x"));
        EXPECT_EQ(mode_of(dir / "chat.md"), 0666u & ~static_cast<unsigned>(mask));
    }
}

TEST(PrivateFiles, StateFolderAndLogsAreTheUsersOnly) {
    ScopedUmask um(022);
    test::TempAppEnv env;
    test::ScopedEnv home("HOME", (env.root() / "home").string());
    shutdown_logging_for_tests();
    EXPECT_EQ(mode_of(state_dir()), 0700u);
    log_error("boom");
    const fs::path logs = env.app_dir() / "info_log";
    EXPECT_EQ(mode_of(logs), 0700u);
    int files = 0;
    for (const auto& e : fs::directory_iterator(logs)) {
        EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
        ++files;
    }
    EXPECT_GE(files, 3);  // run_latest.log, fault_latest.log, error_*.log
    shutdown_logging_for_tests();
}

}  // namespace
}  // namespace ludra
