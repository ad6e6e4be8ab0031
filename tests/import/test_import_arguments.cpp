// SPDX-License-Identifier: MIT
// "claude-ludra --import ARCHIVE": the archive as a path, or as the file://
// address that file managers and desktops hand over.
#include "core/import/import_launcher.hpp"

#include <gtest/gtest.h>

namespace ludra {
namespace {
namespace fs = std::filesystem;

TEST(ImportArchiveArgument, PathsAndFileAddresses) {
    struct Case {
        const char* argument;
        const char* path;
    };
    const Case cases[] = {
        {"/home/u/My Export.zip", "/home/u/My Export.zip"},
        {"relative/data.zip", "relative/data.zip"},
        {"file:///home/u/My%20Export.zip", "/home/u/My Export.zip"},
        {"FILE:///home/u/a.zip", "/home/u/a.zip"},
        {"file://localhost/home/u/a.zip", "/home/u/a.zip"},
        {"file://LocalHost/home/u/a.zip", "/home/u/a.zip"},
        // UTF-8 names come percent-encoded byte by byte.
        {"file:///home/u/%E3%82%A8%E3%82%AF%E3%82%B9%E3%83%9D%E3%83%BC%E3%83%88.zip", "/home/u/エクスポート.zip"},
        {"file:///home/u/%e3%82%a8.zip", "/home/u/エ.zip"},
        {"file:///home/u/100%25%20sure%23.zip", "/home/u/100% sure#.zip"},
        // Already readable names, "+" and stray "%" stay as they are.
        {"file:///home/u/ready name.zip", "/home/u/ready name.zip"},
        {"file:///home/u/a+b.zip", "/home/u/a+b.zip"},
        {"file:///home/u/50%.zip", "/home/u/50%.zip"},
        {"file:///home/u/%zz.zip", "/home/u/%zz.zip"},
        {"file:///home/u/a.zip%2", "/home/u/a.zip%2"},
        // No NUL ever enters a path.
        {"file:///home/u/a%00b.zip", "/home/u/a%00b.zip"},
        // A query or fragment is not part of the path.
        {"file:///home/u/a.zip?x=1", "/home/u/a.zip"},
        {"file:///home/u/a.zip#top", "/home/u/a.zip"},
        // Another machine's file names nothing here: left as it came.
        {"file://server/share/a.zip", "file://server/share/a.zip"},
        {"file://localhost.example/a.zip", "file://localhost.example/a.zip"},
        {"file:relative.zip", "file:relative.zip"},
    };
    for (const auto& c : cases) EXPECT_EQ(archive_from_argument(c.argument), fs::u8path(c.path)) << c.argument;
}

TEST(ImportArchiveArgument, TheLauncherTakesTheFirstArchiveAfterImport) {
    fs::path archive;
    EXPECT_FALSE(parse_import_arguments({"file:///a.zip"}, archive));
    EXPECT_TRUE(archive.empty());
    EXPECT_TRUE(parse_import_arguments({"--import"}, archive));
    EXPECT_TRUE(archive.empty());
    EXPECT_TRUE(parse_import_arguments({"--import", "--verbose", "file:///home/u/My%20Export.zip", "/other.zip"},
                                       archive));
    EXPECT_EQ(archive, fs::path("/home/u/My Export.zip"));
}

}  // namespace
}  // namespace ludra
