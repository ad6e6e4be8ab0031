// SPDX-License-Identifier: MIT
#include "core/import/export_zip.hpp"
#include "tests/import/export_fixture.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace ludra {
namespace {
namespace fs = std::filesystem;
using test::ZipMember;

// Writes small archives into a temporary folder, opens them with ExportZip and checks names,
// order, lookup, contents and the exception types of failed opens. Members go in through write_zip
// and come back as entries, whose raw name or entry object is then handed to read or read_text.
// Detection of the export kind is checked mostly on hand-built entry lists, without an archive.
// Each test owns its temporary folder, so no state passes from one test to the next.
TEST(ExportZipNames, DecodedByFlagThenCodePage932ThenCodePage437) {
    struct Case {
        const char* what;
        ZipMember member;
        std::string expected;
    };
    // The third member field is the UTF-8 flag; without it the decoder has to judge the bytes. In
    // the code page 437 case 0x81 becomes "ü" and 0x20 stays a space, which gives "badü name.txt".
    const Case cases[] = {
        {"UTF-8 with the flag", {"会話/データ.json", "x", true}, "会話/データ.json"},
        // "マイ アクティビティ" in Shift-JIS, as Gemini archives store it.
        {"Shift-JIS without the flag",
         {"Takeout/\x83\x7d\x83\x43 \x83\x41\x83\x4e\x83\x65\x83\x42\x83\x72\x83\x65\x83\x42/a.html", "x", false},
         "Takeout/マイ アクティビティ/a.html"},
        // 0x81 0x20 is a lead byte without a trail byte: not code page 932.
        {"not code page 932", {"bad\x81\x20name.txt", "x", false}, "badü name.txt"},
        {"plain ASCII", {"users.json", "x", false}, "users.json"},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        auto path = dir / "names.zip";
        test::write_zip(path, {c.member});
        ExportZip zip(path);
        ASSERT_EQ(zip.entries().size(), 1u) << c.what;
        EXPECT_EQ(zip.entries()[0].name, c.expected) << c.what;
        // The raw name must keep the stored bytes untouched, because read looks members up by it
        // and the decoded text may consist of other bytes.
        EXPECT_EQ(zip.entries()[0].raw_name, c.member.name) << c.what;
        EXPECT_EQ(zip.read(zip.entries()[0].raw_name), "x") << c.what << ": raw name is the key";
    }
}

TEST(ExportZipKind, DetectionRulesInOrder) {
    struct Case {
        std::vector<std::string> names;
        ExportKind expected;
    };
    // Several rows match more than one rule, so they pin the order: a Gemini activity page wins
    // over conversations.json with users.json, and that pair wins over conversations.json alone. A
    // numbered conversations file means ChatGPT even beside users.json, and a Takeout folder alone
    // does not mean Gemini.
    const Case cases[] = {
        {{"conversations-000.json", "users.json"}, ExportKind::chatgpt},
        {{"users.json", "conversations.json"}, ExportKind::claude},
        {{"export/users.json", "export/conversations.json"}, ExportKind::claude},
        {{"conversations.json"}, ExportKind::chatgpt},
        {{"Takeout/My Activity/Gemini Apps/MyActivity.html", "conversations.json", "users.json"}, ExportKind::gemini},
        {{"Takeout/x.json", "conversations-001.json"}, ExportKind::chatgpt},
        {{"マイ アクティビティ/Gemini/マイ アクティビティ.html"}, ExportKind::gemini},
        {{"notes.txt", "users.json"}, ExportKind::unknown},
        {{}, ExportKind::unknown},
    };
    for (const auto& c : cases) {
        std::vector<ExportEntry> entries;
        for (const auto& n : c.names) entries.push_back({n, n, 1, 0});
        EXPECT_EQ(export_kind_name(detect_export_kind(entries)), export_kind_name(c.expected))
            << ::testing::PrintToString(c.names);
    }
    // Every kind, unknown included, must survive the trip to its name and back. The lookup is
    // case-sensitive, so "Claude" yields no kind.
    for (auto k : {ExportKind::chatgpt, ExportKind::claude, ExportKind::gemini, ExportKind::unknown})
        EXPECT_EQ(export_kind_from_name(export_kind_name(k)), k);
    EXPECT_FALSE(export_kind_from_name("Claude"));
}

TEST(ExportZip, EntriesInArchiveOrderWithoutFolders) {
    test::TempDir dir;
    auto path = dir / "a.zip";
    // The order is deliberately unsorted, z before a, so a listing that sorted its entries would
    // fail. The folder "docs/" drops out and leaves three of the four members.
    test::write_zip(path, {{"z/conversations.json", "[]"},
                           {"docs/", ""},
                           {"users.json", std::string(70000, 'u'), true, true},
                           {"a/conversations.json", "{\"x\": \"\xff\"}"}});
    ExportZip zip(path);
    ASSERT_EQ(zip.entries().size(), 3u);
    EXPECT_EQ(zip.entries()[0].name, "z/conversations.json");
    EXPECT_EQ(zip.entries()[1].name, "users.json");
    EXPECT_EQ(zip.entries()[1].size, 70000);
    EXPECT_EQ(zip.entries()[2].basename(), "conversations.json");
    // The search goes by base name, so both folders match, in archive order.
    auto found = zip.find("conversations.json");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0]->name, "z/conversations.json");
    EXPECT_EQ(found[1]->name, "a/conversations.json");
    EXPECT_EQ(zip.read(*found[0]), "[]");
    // The lone byte 0xFF turns into the three bytes of U+FFFD, so the 10 stored bytes become 12.
    EXPECT_EQ(zip.read_text(*found[1]), "{\"x\": \"\xef\xbf\xbd\"}") << "invalid UTF-8 replaced";
    EXPECT_EQ(zip.read("users.json").size(), 70000u);
    EXPECT_THROW(zip.read("missing.json"), ExportZipError);
    EXPECT_EQ(zip.kind(), ExportKind::claude);
    zip.close();
    zip.close();  // a second close is harmless
    EXPECT_THROW(zip.read("users.json"), ExportZipError);
}

TEST(ExportZip, OpenFailures) {
    test::TempDir dir;
    EXPECT_THROW(ExportZip(dir / "missing.zip"), ExportZipNotFound);
    // The link itself exists but its target does not, and that still counts as missing.
    fs::create_symlink(dir / "missing.zip", dir / "dangling.zip");
    EXPECT_THROW(ExportZip(dir / "dangling.zip"), ExportZipNotFound);

    // Something is there, but no archive: never opened (a pipe would wait
    // for a writer for ever), told apart from a missing file.
    ASSERT_EQ(::mkfifo((dir / "pipe.zip").c_str(), 0600), 0);
    for (const fs::path& not_a_file : {dir.path(), fs::path("/dev/null"), dir / "pipe.zip"}) {
        // ExportZipNotFound is caught first, so a wrong verdict of "missing" is reported and does
        // not pass as the general error.
        try {
            ExportZip zip(not_a_file);
            ADD_FAILURE() << not_a_file << " opened";
        } catch (const ExportZipNotFound&) {
            ADD_FAILURE() << not_a_file << " told as missing";
        } catch (const ExportZipError&) {
        }
    }

    test::write_text(dir / "notes.zip", "this is not a zip archive\n");
    EXPECT_THROW(ExportZip(dir / "notes.zip"), ExportZipError);
    test::write_text(dir / "conversations.json", "[]");
    EXPECT_THROW(ExportZip(dir / "conversations.json"), ExportZipError);
    if (::geteuid() != 0) {  // permissions do not stop root
        // Two bytes are no archive either, so expecting ExportZipUnreadable shows that the denied
        // access decides, not the content.
        test::write_text(dir / "private.zip", "PK");
        fs::permissions(dir / "private.zip", fs::perms::none);
        EXPECT_THROW(ExportZip(dir / "private.zip"), ExportZipUnreadable);
    }

    auto whole = dir / "whole.zip";
    test::write_claude_export(whole, "[" + test::linear_conversation("c1", "t", 30, 40, 1, 1700000000).dump() + "]");
    std::string bytes = test::read_text(whole);
    // A zip keeps its central directory at the end, so the first half lacks it. The temporary
    // stream closes at the end of this statement, which puts the bytes on disk before the archive
    // is opened.
    std::ofstream(dir / "cut.zip", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 2));
    EXPECT_THROW(ExportZip(dir / "cut.zip"), ExportZipError) << "truncated: no central directory";
}

}  // namespace
}  // namespace ludra
