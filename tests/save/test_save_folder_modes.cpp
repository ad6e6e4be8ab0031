// SPDX-License-Identifier: MIT
// The default save folder is the user's alone; a folder the user chose keeps
// the usual modes.
#include "core/base/config_values.hpp"
#include "core/save/vendor_spec.hpp"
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

TEST(SaveFolderModes, DefaultFolderIsPrivateAChosenOneFollowsTheUmask) {
    mode_t old = ::umask(022);
    {
        test::TempAppEnv env;
        const fs::path root = default_save_directory();
        ASSERT_EQ(root, env.app_dir() / "Claude_Ludra_Log");
        ensure_dir(root / "md");
        EXPECT_EQ(mode_of(root), 0700u);
        EXPECT_TRUE(fs::is_directory(root / "md"));

        const fs::path chosen = env.root() / "chosen" / "md";
        ensure_dir(chosen);
        EXPECT_EQ(mode_of(chosen), 0755u);
        EXPECT_EQ(mode_of(chosen.parent_path()), 0755u);
    }
    ::umask(old);
}

}  // namespace
}  // namespace ludra
