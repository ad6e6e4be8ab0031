// SPDX-License-Identifier: MIT
// The crash buffer on real files: names, lines, batches, the image vault,
// private modes, restore's choice of batch, scanning and purging.
#include "core/recovery/crash_buffer.hpp"

#include "core/base/base64.hpp"
#include "tests/support/conversation_fixture.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include <sys/stat.h>
#include <utime.h>

namespace ludra {
namespace {
namespace fs = std::filesystem;
using J = nlohmann::ordered_json;

// Drives BufferManager through the life of a buffer file: open, write messages or batches, rename,
// close, then scan, restore or purge. The fixture gives each test a temporary folder and managers
// whose log calls land in one list, so a test can check both the disk and what was reported. Files
// are read back as JSON lines, apart from the manager's own restore, which keeps the written
// format and the reading of it under separate checks. Handles carry the path, sequence number and
// open state from call to call, so the order of calls within a test matters.
struct LogLine {
    std::string level, message;
    LogContext ctx;
};

class CrashBufferTest : public ::testing::Test {
protected:
    test::TempDir tmp;
    std::vector<LogLine> logs;
    // Two levels below the temporary folder and not created here, so a test can tell whether a
    // manager has made it.
    fs::path dir() const { return tmp.path() / "Claude_Ludra" / "buffer"; }

    // The callbacks hold a pointer to the fixture and append to logs, so a manager made with them
    // must not log after the fixture is gone. The message arrives as a view and is copied.
    BufferLogger capture() {
        BufferLogger l;
        l.info = [this](std::string_view m, const LogContext& c) { logs.push_back({"info", std::string(m), c}); };
        l.warning = [this](std::string_view m, const LogContext& c) { logs.push_back({"warning", std::string(m), c}); };
        return l;
    }
    // Creates an enabled manager, whose constructor also makes the folder. The optional number of
    // days is the age limit auto_purge works with.
    BufferManager manager(std::optional<int> days = std::nullopt) {
        return BufferManager("claude", dir(), true, days, capture());
    }
    // Returns the first entry with exactly this text. The pointer goes into logs, so it is valid
    // only until the next log call or clear.
    const LogLine* find_log(const std::string& message) const {
        for (const auto& l : logs)
            if (l.message == message) return &l;
        return nullptr;
    }
    // A missing key gives an empty string, the same as a key with an empty value.
    static std::string ctx_value(const LogLine& l, const std::string& key) {
        for (const auto& [k, v] : l.ctx)
            if (k == key) return v;
        return {};
    }
    // The parser throws on a line that is not whole JSON, so a torn line fails the test here. The
    // ordered JSON type keeps the keys as they stand in the file.
    static std::vector<J> lines(const fs::path& p) {
        std::vector<J> out;
        std::ifstream in(p);
        std::string line;
        while (std::getline(in, line))
            if (!line.empty()) out.push_back(J::parse(line));
        return out;
    }
    // Keeps just the permission bits. For a missing file the zeroed struct gives 0, which matches
    // none of the expected modes.
    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 0777;
    }
    // Moves both the access and the modification time into the past. Fractions of a day work: 0.5
    // becomes 43200 seconds.
    static void set_age_days(const fs::path& p, double days) {
        auto t = std::time(nullptr) - static_cast<std::time_t>(days * 86400);
        struct utimbuf ub {t, t};
        ::utime(p.c_str(), &ub);
    }
    // Without an id the record keeps an empty msg_id, which makes the manager build a synthetic
    // one when it writes the line.
    static MessageRecord msg(std::string role, std::string text, std::optional<std::string> id = std::nullopt) {
        MessageRecord m;
        m.role = std::move(role);
        m.text = std::move(text);
        m.msg_id = std::move(id);
        return m;
    }
    // Even positions are the user's and odd ones the assistant's, with the fixed ids m0, m1 and so
    // on, so a later snapshot repeats the ids of an earlier one.
    static MessageList numbered(int n, const std::string& tag = "") {
        MessageList out;
        for (int i = 0; i < n; ++i)
            out.push_back(msg(i % 2 ? "assistant" : "user", "message " + std::to_string(i) + tag, "m" + std::to_string(i)));
        return out;
    }
};

TEST_F(CrashBufferTest, PendingFileIsNamedAndFollowsTheRealIdWithItsVault) {
    auto m = manager();
    auto h = m.open(std::nullopt, {"  A title ", "https://claude.ai/new"});
    ASSERT_TRUE(h);
    const std::string name = h->path.filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex("buffer_claude_pending-[0-9a-f]{32}_\\d{4}-\\d{2}-\\d{2}T\\d{6}Z\\.jsonl")))
        << name;
    EXPECT_TRUE(h->pending);
    // The name can be rebuilt from the handle's id and start time. A rename replaces the id part
    // and leaves the start time as it was.
    EXPECT_EQ(name, "buffer_claude_" + h->conversation_id + "_" + h->started_at + ".jsonl");

    // The first meta record carries the trimmed title and address.
    auto first = lines(h->path);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]["_meta"], true);
    EXPECT_EQ(first[0]["title"], "A title");
    EXPECT_TRUE(std::regex_match(first[0]["ts"].get<std::string>(), std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ")));

    MessageRecord with_image = msg("user", "look [[LUDRA_IMAGE_0]]", "u1");
    with_image.image_blocks.push_back(ImageBlock{"photo", "", test::tiny_png_data_uri(), "", "", false, false, ""});
    ASSERT_TRUE(m.write_batch(&*h, {with_image}, "1:t:1"));
    // The vault's name is the file's name with .jsonl replaced by .images. A rename therefore has
    // to move both, or the references in the lines would lead nowhere.
    const fs::path old_vault = dir() / (h->path.stem().string() + ".images");
    ASSERT_TRUE(fs::is_directory(old_vault));

    ASSERT_TRUE(m.rename_to_real(&*h, "0f3c-real-id"));
    EXPECT_FALSE(h->pending);
    EXPECT_EQ(h->path.filename().string(), "buffer_claude_0f3c-real-id_" + h->started_at + ".jsonl");
    EXPECT_TRUE(fs::exists(h->path));
    EXPECT_FALSE(fs::exists(old_vault));
    EXPECT_TRUE(fs::is_directory(dir() / ("buffer_claude_0f3c-real-id_" + h->started_at + ".images")));
    // Asking again for the id the file already has counts as success, so a caller may repeat the
    // call without tracking whether it was done.
    EXPECT_TRUE(m.rename_to_real(&*h, "0f3c-real-id")) << "already carries the id";
    EXPECT_FALSE(m.rename_to_real(&*h, "  ")) << "an empty id";

    // Lines hold just a reference to the image. The data can come back only if restore finds the
    // vault under the new name.
    auto restored = m.restore(h->path);
    ASSERT_EQ(restored.messages.size(), 1u);
    EXPECT_EQ(restored.messages[0].image_blocks[0].data_uri, test::tiny_png_data_uri()) << "the vault moved with the file";
}

TEST_F(CrashBufferTest, FolderVaultAndFilesArePrivateFromTheStart) {
    auto m = manager();
    EXPECT_EQ(mode_of(dir()), 0700u);
    auto h = m.open(std::string("c1"));
    ASSERT_TRUE(h);
    EXPECT_EQ(mode_of(h->path), 0600u);
    MessageRecord r = msg("user", "x [[LUDRA_IMAGE_0]]", "u1");
    r.image_blocks.push_back(ImageBlock{"", "", test::tiny_png_data_uri(), "", "", false, false, ""});
    ASSERT_TRUE(m.write_batch(&*h, {r}, "b"));
    const fs::path vault = dir() / (h->path.stem().string() + ".images");
    EXPECT_EQ(mode_of(vault), 0700u);
    // The image files are checked one by one, because a private folder alone says nothing about
    // the modes of the files in it.
    for (const auto& e : fs::directory_iterator(vault)) EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();

    // A folder left open by hand is made private again.
    ::chmod(dir().c_str(), 0755);
    // The constructor sets the mode on a folder that already exists too, not just on one it
    // creates.
    BufferManager again("claude", dir(), true, std::nullopt, capture());
    EXPECT_EQ(mode_of(dir()), 0700u);
}

// A file name consists of platform, id and a start time in whole seconds, so two opens of one id
// within a second would meet in the same file. The second gets eight hex digits added to its id,
// and its handle carries the longer form.
TEST_F(CrashBufferTest, SecondOpenOfTheSameIdInOneSecondGetsALongerId) {
    auto m = manager();
    std::optional<BufferHandle> a, b;
    for (int attempt = 0; attempt < 5; ++attempt) {  // both inside one second
        a = m.open(std::string("conv-1"));
        b = m.open(std::string("conv-1"));
        ASSERT_TRUE(a && b);
        if (a->started_at == b->started_at) break;
    }
    ASSERT_EQ(a->started_at, b->started_at);
    EXPECT_EQ(a->conversation_id, "conv-1");
    EXPECT_TRUE(std::regex_match(b->conversation_id, std::regex("conv-1-[0-9a-f]{8}"))) << b->conversation_id;
    EXPECT_NE(a->path, b->path);

    // Two pending captures of one conversation renamed to its id in the same second.
    std::optional<BufferHandle> p, q;
    for (int attempt = 0; attempt < 5; ++attempt) {
        p = m.open(std::nullopt);
        q = m.open(std::nullopt);
        if (p->started_at == q->started_at) break;
    }
    // The two pending files have different random ids and cannot clash when opened. The clash
    // comes at the rename, where both want conv-2 with the same start time.
    ASSERT_TRUE(m.rename_to_real(&*p, "conv-2"));
    ASSERT_TRUE(m.rename_to_real(&*q, "conv-2"));
    EXPECT_TRUE(std::regex_match(q->conversation_id, std::regex("conv-2-[0-9a-f]{8}"))) << q->conversation_id;
    const fs::path renamed = q->path;
    // The handle now carries the longer id, yet is asked for plain conv-2 again. This must count
    // as done, or each further call would move the file to yet another name.
    EXPECT_TRUE(m.rename_to_real(&*q, "conv-2")) << "the next poll finds it done";
    EXPECT_EQ(q->path, renamed);
    EXPECT_TRUE(fs::exists(p->path) && fs::exists(q->path));
}

TEST_F(CrashBufferTest, IdsWithPathCharactersNeverLeaveTheFolder) {
    auto m = manager();
    auto h = m.open(std::string("../../etc/x_y"));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->path.parent_path(), dir());
    // Dots and slashes are dropped, and so is the underscore, since it separates the fields of the
    // file name. "../../etc/x_y" becomes etcxy, and the name can still be taken apart again.
    EXPECT_EQ(h->conversation_id, "etcxy");
    EXPECT_TRUE(parse_buffer_file_name(h->path.filename().string(), "claude"));
}

TEST_F(CrashBufferTest, DisabledManagerAndClosedHandlesDoNothing) {
    BufferManager off("claude", dir(), false, std::nullopt, capture());
    EXPECT_FALSE(off.open(std::string("c")));
    EXPECT_FALSE(fs::exists(dir())) << "a disabled manager does not create the folder";

    auto m = manager();
    // A null handle is what a caller holds after a failed open, so these calls return false and
    // need no check before them.
    EXPECT_FALSE(m.update_meta(nullptr, "t", "u"));
    EXPECT_FALSE(m.write_message(nullptr, "id", "user", "text"));
    EXPECT_FALSE(m.write_batch(nullptr, numbered(2), "b"));
    auto h = m.open(std::string("c"));
    ASSERT_TRUE(m.write_message(&*h, "id", "user", "text"));
    // After this the handle is closed. The calls below return false, including a second close, and
    // leave the file as it is.
    ASSERT_TRUE(m.close_only(&*h));
    EXPECT_TRUE(fs::exists(h->path)) << "a file with a message stays for recovery";
    EXPECT_FALSE(m.write_message(&*h, "id2", "user", "more"));
    EXPECT_FALSE(m.update_meta(&*h, "t", "u"));
    EXPECT_FALSE(m.rename_to_real(&*h, "real"));
    EXPECT_FALSE(m.close_only(&*h));
    // One line in all: open was given no title or address and wrote no meta record, and nothing
    // was added after the close.
    EXPECT_EQ(lines(h->path).size(), 1u);
}

TEST_F(CrashBufferTest, MessageLinesFollowTheTableAndSkipRepeats) {
    auto m = manager();
    auto h = m.open(std::string("c"));
    ASSERT_TRUE(h);

    EXPECT_FALSE(m.write_message(&*h, "blank", "user", "  ")) << "blank content";
    EXPECT_FALSE(m.write_message(&*h, "none", "user", std::nullopt));
    // A refused message uses up no sequence number, so the numbers in the file have no gaps.
    EXPECT_EQ(h->seq, 0);

    std::vector<CodeBlock> code{{"print(1)\n", "  python ", "x.py", "code", "application/vnd.ant.code"}};
    BufferManager::MessageLineOptions o;
    // The options hold a pointer and not a copy, so the vector has to outlive the write calls that
    // use them.
    o.code_blocks = &code;
    o.created_at = "2025-03-04T05:12:30.000Z";
    // The id and role are written with the spaces around them gone and the role in lower case, so
    // this line and the next call's "a1" and "assistant" count as the same message.
    ASSERT_TRUE(m.write_message(&*h, " a1 ", " Assistant ", "日本語 [[LUDRA_CODE_BLOCK_0]]", o));
    EXPECT_FALSE(m.write_message(&*h, "a1", "assistant", "日本語 [[LUDRA_CODE_BLOCK_0]]", o)) << "same id and hash";
    // The same id with new text has a different hash and is written as a further line. The earlier
    // line stays in the file.
    ASSERT_TRUE(m.write_message(&*h, "a1", "assistant", "changed", o));
    BufferManager::MessageLineOptions batch = o;
    batch.batch_id = "7:ts:1";
    batch.batch_index = 0;
    batch.batch_size = 1;
    // A batch needs all its lines to count as complete, so a line that belongs to one may not be
    // dropped as a repeat.
    ASSERT_TRUE(m.write_message(&*h, "a1", "assistant", "changed", batch));
    ASSERT_TRUE(m.write_message(&*h, "a1", "assistant", "changed", batch)) << "batch lines are always written";
    ASSERT_TRUE(m.write_message(&*h, "", "", "no id"));

    auto ls = lines(h->path);
    // Seven calls since the options were set up, two of them outside the repeat check, would be
    // easy to miscount: written are a1, its change, two batch lines and the one without an id.
    ASSERT_EQ(ls.size(), 5u);
    std::vector<std::string> keys;
    for (auto it = ls[3].begin(); it != ls[3].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"seq", "ts", "msg_id", "role", "content", "content_hash", "code_blocks",
                                              "batch_id", "batch_index", "batch_size", "created_at"}));
    EXPECT_EQ(ls[0]["seq"], 1);
    EXPECT_EQ(ls[4]["seq"], 5);
    EXPECT_EQ(ls[0]["msg_id"], "a1");
    EXPECT_EQ(ls[0]["role"], "assistant");
    EXPECT_EQ(ls[0]["content"], "日本語 [[LUDRA_CODE_BLOCK_0]]");
    EXPECT_EQ(ls[0]["content_hash"], "sha256:" + sha256_hex("日本語 [[LUDRA_CODE_BLOCK_0]]"));
    EXPECT_EQ(ls[0]["code_blocks"], J::parse(R"([{"body":"print(1)\n","lang":"python","title":"x.py",
        "artifact_kind":"code","media_type":"application/vnd.ant.code"}])"));
    EXPECT_FALSE(ls[0].contains("batch_id"));
    EXPECT_EQ(ls[4]["role"], "message");
    // A blank role becomes "message". The synthetic id is made of that role, a running index and
    // 16 hex digits of the content's hash.
    EXPECT_TRUE(std::regex_match(ls[4]["msg_id"].get<std::string>(), std::regex("synth-message-0-[0-9a-f]{16}")));
    // Non-ASCII text is stored as it is, not escaped.
    std::ifstream in(h->path);
    std::string first;
    std::getline(in, first);
    EXPECT_NE(first.find("日本語"), std::string::npos);
}

TEST_F(CrashBufferTest, BatchesAreCompleteAndAnUnchangedSnapshotIsWrittenOnce) {
    auto m = manager();
    auto h = m.open(std::string("c"));
    MessageList snap = numbered(4);
    // The blank message goes in the middle, at position 2 of five, so the check below also proves
    // that the indexes close the gap: 0 to 3 with a batch size of 4.
    snap.insert(snap.begin() + 2, msg("assistant", "   ", "empty"));
    ASSERT_TRUE(m.write_batch(&*h, snap, "1:a:5"));
    auto ls = lines(h->path);
    ASSERT_EQ(ls.size(), 4u) << "the blank message is left out";
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(ls[i]["batch_index"], i);
        EXPECT_EQ(ls[i]["batch_size"], 4);
        EXPECT_EQ(ls[i]["batch_id"], "1:a:5");
    }
    const auto size_after_one = fs::file_size(h->path);
    // Ten more polls bring new batch ids with the same messages. Each returns true though nothing
    // is written, so true means the snapshot is on disk, not that the file has grown.
    for (int poll = 2; poll < 12; ++poll)
        ASSERT_TRUE(m.write_batch(&*h, snap, std::to_string(poll) + ":a:5"));
    EXPECT_EQ(fs::file_size(h->path), size_after_one) << "an unchanged snapshot is not written again";
    EXPECT_EQ(h->seq, 4);

    // A streaming code block grows while the text with its marker stays.
    snap[0].code_blocks.push_back(CodeBlock{"line 1\n", "txt", "", "", ""});
    // The message text is unchanged here, so the comparison with the previous snapshot must take
    // in the code blocks as well.
    ASSERT_TRUE(m.write_batch(&*h, snap, "12:a:5"));
    snap[0].code_blocks[0].body += "line 2\n";
    ASSERT_TRUE(m.write_batch(&*h, snap, "13:a:5"));
    // Open got no title, so there are no meta lines and every line belongs to a batch of four.
    // Three batches were written by now, which would be 12 lines without compaction.
    EXPECT_EQ(lines(h->path).size() % 4, 0u) << "whole batches";
    EXPECT_LE(lines(h->path).size(), 8u) << "at most two: older ones are compacted away";
    auto r = m.restore(h->path);
    ASSERT_EQ(r.messages.size(), 4u);
    EXPECT_EQ(r.messages[0].code_blocks.at(0).body, "line 1\nline 2\n");
}

// While a reply streams, each poll brings the whole conversation with a longer
// last message: the file stays within a small multiple of one batch, holds
// whole batches only, and restores the newest state with its title, address
// and images, through a rename to the real id as well.
TEST_F(CrashBufferTest, AStreamingReplyKeepsTheFileWithinASmallMultipleOfTheConversation) {
    auto m = manager();
    auto h = m.open(std::nullopt, {"Streaming chat", "https://claude.ai/new"});
    ASSERT_TRUE(h);
    MessageList snap = numbered(30);
    snap[4].text += " [[LUDRA_IMAGE_0]]";
    snap[4].image_blocks.push_back(ImageBlock{"chart", "", test::tiny_png_data_uri(), "", "", false, false, ""});
    snap[5].code_blocks.push_back(CodeBlock{"print(1)\n", "python", "", "", ""});
    // The address changes and the title goes blank: the last non-empty ones stay.
    ASSERT_TRUE(m.update_meta(&*h, "", "https://claude.ai/chat/c"));
    for (int poll = 1; poll <= 60; ++poll) {
        SCOPED_TRACE("poll " + std::to_string(poll));
        // The rename comes in the middle, so the file is compacted under its pending name and
        // under its real one.
        if (poll == 20) ASSERT_TRUE(m.rename_to_real(&*h, "c"));
        snap.back().text += " streaming words " + std::to_string(poll);
        BufferManager::reset_synth_index(&*h);
        ASSERT_TRUE(m.write_batch(&*h, snap, std::to_string(poll) + ":t:30"));
        // Whole batches only, at most two; the newest one is this poll's.
        std::map<std::string, std::size_t> batch_lines, batch_bytes;
        std::ifstream in(h->path);
        std::string line, newest;
        while (std::getline(in, line)) {
            J j = J::parse(line);
            // Meta records have no batch id and are left out of the counts.
            if (!j.contains("batch_id")) continue;
            newest = j["batch_id"].get<std::string>();
            ++batch_lines[newest];
            // getline drops the newline, so one byte is added back to match the size on disk.
            batch_bytes[newest] += line.size() + 1;
        }
        ASSERT_EQ(newest, std::to_string(poll) + ":t:30");
        EXPECT_LE(batch_lines.size(), 2u);
        for (const auto& [id, n] : batch_lines) EXPECT_EQ(n, 30u) << id;
        // The ceiling is tied to the newest batch and rises as the reply grows. The file's size
        // includes the meta records, so these have to fit under it too.
        EXPECT_LE(static_cast<double>(fs::file_size(h->path)), BufferManager::kCompactAt * batch_bytes[newest]);
        // The handle keeps its own count of the bytes in the file. It must be right after an
        // append, a compaction and a rename alike.
        EXPECT_EQ(static_cast<std::uintmax_t>(h->file_bytes), fs::file_size(h->path));
    }
    // At least 15 compactions in 60 polls, so on average one for every four polls or fewer. This
    // shows that the size limit was really reached and the checks above were put to work.
    EXPECT_GE(h->compactions, 15);
    EXPECT_EQ(mode_of(h->path), 0600u) << "a replaced file is as private as the first";
    for (const auto& e : fs::directory_iterator(dir()))
        EXPECT_NE(e.path().extension(), ".tmp") << "no temporary is left: " << e.path();

    auto r = m.restore(h->path);
    ASSERT_EQ(r.messages.size(), 30u);
    for (std::size_t i = 0; i < 30; ++i) EXPECT_EQ(r.messages[i].text, snap[i].text) << i;
    EXPECT_EQ(r.messages[4].image_blocks.at(0).data_uri, test::tiny_png_data_uri()) << "the vault stays with the file";
    EXPECT_EQ(r.messages[5].code_blocks.at(0).body, "print(1)\n");
    ASSERT_FALSE(r.meta.empty());
    // Reads the records in file order and lets a later value win unless it is blank. The title
    // therefore comes from open and the address from the update.
    std::string title, url;
    for (const auto& meta : r.meta) {
        if (!meta.title.empty()) title = meta.title;
        if (!meta.url.empty()) url = meta.url;
    }
    EXPECT_EQ(title, "Streaming chat");
    EXPECT_EQ(url, "https://claude.ai/chat/c");
    EXPECT_EQ(r.skipped_lines, 0u);
}

// A compaction cut short leaves its temporary beside the file: never listed,
// removed with the file. A file removed meanwhile is not brought back.
TEST_F(CrashBufferTest, CompactionLeftoversGoWithTheFileAndARemovedFileStaysRemoved) {
    auto m = manager();
    auto h = m.open(std::string("c"), {"T", "u"});
    MessageList snap = numbered(3);
    ASSERT_TRUE(m.write_batch(&*h, snap, "1"));
    // A temporary's name is the full file name followed by a hex part and .tmp. Because it begins
    // with the buffer's name, purging can find it.
    const fs::path leftover = fs::path(h->path.string() + ".3f9a0c1b2d4e.tmp");
    test::write_text(leftover, "half a file");
    ASSERT_EQ(m.scan_orphans().size(), 1u);
    EXPECT_EQ(m.scan_orphans()[0].path, h->path);
    ASSERT_TRUE(m.purge_path(h->path));
    EXPECT_FALSE(fs::exists(leftover));

    auto h2 = m.open(std::string("d"));
    ASSERT_TRUE(m.write_batch(&*h2, snap, "1"));
    snap.back().text += " more";
    ASSERT_TRUE(m.write_batch(&*h2, snap, "2"));
    // The first two batches are just appended. The third would need a compaction, which is the
    // step this test wants to meet with the file gone.
    EXPECT_EQ(h2->compactions, 0);
    fs::remove(h2->path);
    snap.back().text += " and more";
    // Compaction writes a whole new file and could easily create it again. The call must fail
    // instead, so that a buffer purged by someone else does not return.
    EXPECT_FALSE(m.write_batch(&*h2, snap, "3")) << "a third batch would replace the file";
    EXPECT_FALSE(fs::exists(h2->path));
    ASSERT_TRUE(find_log("crash_buffer write failed"));
}

// The index in a synthetic id counts messages within one snapshot. Without the reset before each
// batch, "hello" would go on from index 2 in the second one and look like a different message.
TEST_F(CrashBufferTest, SyntheticIdsRepeatAfterTheCounterReset) {
    auto m = manager();
    auto h = m.open(std::string("c"));
    MessageList snap{msg("user", "hello"), msg("assistant", "hi there")};
    BufferManager::reset_synth_index(&*h);
    ASSERT_TRUE(m.write_batch(&*h, snap, "1"));
    snap.push_back(msg("user", "next"));
    BufferManager::reset_synth_index(&*h);
    ASSERT_TRUE(m.write_batch(&*h, snap, "2"));
    auto ls = lines(h->path);
    // Two lines from the first batch and three from the second. Both are still there, since two
    // batches do not yet cause a compaction.
    ASSERT_EQ(ls.size(), 5u);
    EXPECT_EQ(ls[0]["msg_id"], ls[2]["msg_id"]);
    EXPECT_EQ(ls[1]["msg_id"], ls[3]["msg_id"]);
    EXPECT_EQ(ls[0]["msg_id"], "synth-user-0-" + sha256_hex("hello").substr(0, 16));
    EXPECT_EQ(ls[4]["msg_id"], "synth-user-2-" + sha256_hex("next").substr(0, 16));
}

TEST_F(CrashBufferTest, ImageVaultStoresEachImageOnceAndRefusesOversizedOnes) {
    auto m = manager();
    auto h = m.open(std::string("c"));
    const std::string png_uri = test::tiny_png_data_uri();
    const std::string png = *base64_decode(png_uri.substr(png_uri.find(',') + 1));
    // Bytes 1 to 3 of a PNG file spell its name, so this confirms that the decoding worked before
    // the hash is relied on.
    ASSERT_EQ(png.substr(1, 3), "PNG");
    const std::string big_uri = "data:image/png;base64," + base64_encode(std::string(9 * 1024 * 1024, 'x'));

    MessageRecord a = msg("user", "[[LUDRA_IMAGE_0]] [[LUDRA_IMAGE_1]] [[LUDRA_IMAGE_2]]", "u1");
    a.image_blocks = {ImageBlock{"photo", " https://x/y.png ", png_uri, " Title ", "", true, true, "chart"},
                      ImageBlock{"too big", "", big_uri, "", "", false, false, ""},
                      ImageBlock{"gif", "", test::tiny_gif_data_uri(), "", "", false, false, ""}};
    MessageRecord b = msg("assistant", "same picture again [[LUDRA_IMAGE_0]]", "a1");
    b.image_blocks = {ImageBlock{"again", "", png_uri, "", "", false, false, ""}};
    // A refused image does not fail the batch. The message is still written, and its text matters
    // more than one picture.
    ASSERT_TRUE(m.write_batch(&*h, {a, b}, "1"));

    const fs::path vault = dir() / (h->path.stem().string() + ".images");
    // A stored image is named by the hash of its bytes. The same picture in two messages therefore
    // leads to one file, and both lines refer to it.
    const std::string png_name = sha256_hex(png) + ".png";
    std::vector<std::string> stored;
    for (const auto& e : fs::directory_iterator(vault)) stored.push_back(e.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted before they are compared.
    std::sort(stored.begin(), stored.end());
    ASSERT_EQ(stored.size(), 2u) << "the PNG once, the GIF once, the 9 MiB image not at all";
    EXPECT_TRUE(std::find(stored.begin(), stored.end(), png_name) != stored.end());
    EXPECT_EQ(test::read_text(vault / png_name), png);
    // The prefix "data:image/gif;base64," is 22 characters long, so the cut leaves the encoded
    // bytes. The PNG counts once although two messages use it.
    EXPECT_EQ(h->image_vault_bytes, png.size() + base64_decode(test::tiny_gif_data_uri().substr(22))->size());

    auto ls = lines(h->path);
    EXPECT_EQ(ls[0]["image_blocks"][0], J::parse(R"({"alt":"photo","src":"https://x/y.png","title":"Title","img_ref":")" +
                                                  png_name + "\"}"))
        << "only the four keys are kept";
    // The refused image keeps its entry with an empty reference. Dropping it would shift the GIF
    // from 2 to 1, and the numbered markers in the text would point to the wrong pictures.
    EXPECT_EQ(ls[0]["image_blocks"][1]["img_ref"], "");
    EXPECT_EQ(ls[1]["image_blocks"][0]["img_ref"], png_name);
    ASSERT_TRUE(find_log("crash_buffer image store failed"));

    auto r = m.restore(h->path);
    ASSERT_EQ(r.messages.size(), 2u);
    EXPECT_EQ(r.messages[0].image_blocks[0].data_uri, png_uri);
    EXPECT_EQ(r.messages[0].image_blocks[1].data_uri, "") << "becomes an image mark when rendered";
    EXPECT_EQ(r.messages[0].image_blocks[2].data_uri, test::tiny_gif_data_uri());

    // A line written again from recovered data keeps its reference.
    MessageRecord again = r.messages[1];
    // With the data cleared, the reference that restore left in the record is all there is, and
    // the write has to pass it on unchanged.
    again.image_blocks[0].data_uri.clear();
    auto h2 = m.open(std::string("c2"));
    ASSERT_TRUE(m.write_batch(&*h2, {again}, "1"));
    EXPECT_EQ(lines(h2->path)[0]["image_blocks"][0]["img_ref"], png_name);
}

TEST_F(CrashBufferTest, CloseOnlyOfAnEmptyFileAndCloseAndDeleteRemoveIt) {
    auto m = manager();
    auto empty = m.open(std::string("e"), {"title only", ""});
    // The file holds a meta record but no message, so closing it also deletes it.
    ASSERT_TRUE(m.close_only(&*empty));
    EXPECT_FALSE(fs::exists(empty->path)) << "no message: nothing to recover";

    auto h = m.open(std::string("d"));
    MessageRecord r = msg("user", "[[LUDRA_IMAGE_0]]", "u");
    r.image_blocks.push_back(ImageBlock{"", "", test::tiny_png_data_uri(), "", "", false, false, ""});
    ASSERT_TRUE(m.write_batch(&*h, {r}, "1"));
    // Unlike close_only, this removes the file even though it holds a message, and the image vault
    // goes with it.
    ASSERT_TRUE(m.close_and_delete(&*h));
    EXPECT_FALSE(fs::exists(h->path));
    EXPECT_FALSE(fs::exists(dir() / (h->path.stem().string() + ".images")));
    EXPECT_TRUE(m.purge_path(dir() / "buffer_claude_missing_2025-01-01T000000Z.jsonl")) << "a missing file is fine";
}

// Restore's choice, as written lines.
struct RestoreCase {
    const char* name;
    // "B id index size text [seq [ts]]" batch line ("-" leaves seq out),
    // "S id text" single, "M title", or raw
    std::vector<std::string> lines;
    // Texts in the order restore must return them, which for batches follows the index and not the
    // place in the file.
    std::vector<std::string> expected_texts;
    // Counts lines that are not a whole JSON object. An object that merely has no id is passed
    // over without being counted.
    std::size_t skipped;
};

std::string make_line(const std::string& spec) {
    std::istringstream in(spec);
    std::string kind;
    in >> kind;
    J j;
    if (kind == "B") {
        // The last two fields may be missing. Reading past the end of the spec leaves these
        // strings as they are, so seq stays 1 and ts stays x.
        std::string id, text, seq = "1", ts = "x";
        long index, size;
        in >> id >> index >> size >> text >> seq >> ts;
        j = {{"seq", 1}, {"ts", ts}, {"msg_id", text}, {"role", "user"}, {"content", text},
             {"batch_id", id}, {"batch_index", index}, {"batch_size", size}};
        // Removing the key lets a case test the choice by time alone.
        if (seq == "-") j.erase("seq");
        else j["seq"] = std::stol(seq);
    } else if (kind == "S") {
        std::string id, text;
        in >> id >> text;
        j = {{"seq", 1}, {"ts", "x"}, {"msg_id", id}, {"role", "user"}, {"content", text}};
    } else if (kind == "M") {
        std::string title;
        in >> title;
        j = {{"_meta", true}, {"ts", "x"}, {"title", title}, {"url", ""}};
    } else {
        return spec;
    }
    return j.dump();
}

// The cases fix an order of rules: a complete batch before an incomplete one, then the higher
// sequence, the later time, the larger size and last the later place in the file. In the first
// case b2 wins with sequence 5 against 3, though it has two lines against three. Single lines are
// used when there is no batch.
TEST_F(CrashBufferTest, RestoreChoosesTheBestBatch) {
    const std::vector<RestoreCase> cases = {
        {"the newer complete batch wins, also when it is shorter (a message was edited)",
         {"B b1 0 3 a0 1", "B b1 1 3 a1 2", "B b1 2 3 a2 3", "B b2 0 2 a0 4", "B b2 1 2 e1 5"},
         {"a0", "e1"},
         0},
        {"newer by sequence, wherever it stands in the file",
         {"B b2 0 2 a0 4", "B b2 1 2 e1 5", "B b1 0 3 a0 1", "B b1 1 3 a1 2", "B b1 2 3 a2 3"},
         {"a0", "e1"},
         0},
        {"without a sequence, newer by time",
         {"B b1 0 1 late - 2025-03-04T05:12:31Z", "B b2 0 2 x - 2025-03-04T05:12:30Z",
          "B b2 1 2 y - 2025-03-04T05:12:30Z"},
         {"late"},
         0},
        {"the same sequence and time: the larger breaks the tie",
         {"B b1 0 5 a0", "B b1 1 5 a1", "B b1 2 5 a2", "B b1 3 5 a3", "B b1 4 5 a4", "B b2 0 6 b0", "B b2 1 6 b1",
          "B b2 2 6 b2", "B b2 3 6 b3", "B b2 4 6 b4", "B b2 5 6 b5", "B b3 0 2 c0", "B b3 1 2 c1"},
         {"b0", "b1", "b2", "b3", "b4", "b5"},
         0},
        {"complete beats incomplete with more lines",
         {"B b1 0 3 a0", "B b1 1 3 a1", "B b1 2 3 a2", "B b2 0 5 b0", "B b2 1 5 b1", "B b2 2 5 b2", "B b2 3 5 b3"},
         {"a0", "a1", "a2"},
         0},
        {"equal complete batches: the later one",
         {"B b1 0 2 a0", "B b1 1 2 a1", "B b2 0 2 b0", "B b2 1 2 b1"}, {"b0", "b1"}, 0},
        {"torn last line is skipped",
         {"M Title", "B b1 0 2 a0", "B b1 1 2 a1", "B b2 0 2 b0", R"({"seq":1,"ts":"x","msg_id":"b1","content":"b1","ba)"},
         {"a0", "a1"},
         1},
        {"incomplete only: the one with more lines",
         {"B b1 0 4 a0", "B b1 1 4 a1", "B b2 0 9 b0", "B b2 1 9 b1", "B b2 2 9 b2"}, {"b0", "b1", "b2"}, 0},
        {"later index replaces an earlier one", {"B b1 0 2 a0", "B b1 1 2 a1", "B b1 1 2 a9"}, {"a0", "a9"}, 0},
        {"singles: last line per id, first appearance order",
         {"S x one", "S y two", "S x three", R"({"seq":4,"content":"no id"})", "[1,2]", "not json"}, {"three", "two"}, 2},
    };
    auto m = manager();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case looks for the warning or its absence, so entries from the case before have to
        // go first.
        logs.clear();
        fs::path p = dir() / "buffer_claude_case_2025-03-04T051230Z.jsonl";
        std::string text;
        for (const auto& l : c.lines) text += make_line(l) + "\n";
        // A write that was cut off has no newline at its end, so the one added by the loop is
        // taken away.
        if (std::string(c.name) == "torn last line is skipped") text.pop_back();
        test::write_text(p, text);
        auto r = m.restore(p);
        std::vector<std::string> got;
        for (const auto& msg : r.messages) got.push_back(msg.text);
        EXPECT_EQ(got, c.expected_texts);
        EXPECT_EQ(r.skipped_lines, c.skipped);
        const LogLine* l = find_log("crash_buffer restore skipped corrupt lines");
        if (c.skipped) {
            ASSERT_TRUE(l);
            EXPECT_EQ(ctx_value(*l, "count"), std::to_string(c.skipped));
        } else {
            EXPECT_FALSE(l);
        }
    }
    auto missing = m.restore(dir() / "nope.jsonl");
    EXPECT_TRUE(missing.messages.empty());
    // This flag tells a file that could not be read from one that was read and held no messages.
    EXPECT_FALSE(missing.read_ok);
    EXPECT_TRUE(find_log("crash_buffer restore failed"));
}

TEST_F(CrashBufferTest, RestoreKeepsMetaAndTheRecordsExtrasAndReadsOlderLines) {
    auto m = manager();
    auto h = m.open(std::string("c"), {"First", "https://claude.ai/chat/c"});
    // Values are trimmed before they are compared with the last ones written, so added spaces
    // alone produce no new record.
    EXPECT_FALSE(m.update_meta(&*h, " First ", "https://claude.ai/chat/c ")) << "unchanged";
    EXPECT_FALSE(m.update_meta(&*h, "", "  ")) << "both empty";
    EXPECT_TRUE(m.update_meta(&*h, "Second", "https://claude.ai/chat/c"));
    MessageRecord a = msg("assistant", "Here [[LUDRA_CODE_BLOCK_0]]", "a1");
    a.created_at = "2025-03-04T05:12:30Z";
    a.display_role = "Hanako";
    a.attachment_only = true;
    a.code_blocks.push_back(CodeBlock{"# Doc\n", "markdown", "Plan", "document", "text/markdown"});
    ASSERT_TRUE(m.write_batch(&*h, {a}, "1"));
    // An older line without the extra keys.
    std::ofstream(h->path, std::ios::app) << R"({"seq":9,"ts":"x","msg_id":"o","role":"","content":"old",)"
                                          << R"("content_hash":"sha256:0","code_blocks":[{"body":"b","lang":"c"}],)"
                                          << R"("batch_id":"2","batch_index":0,"batch_size":2})" << "\n"
                                          << R"({"seq":10,"ts":"x","msg_id":"p","role":"user","content":"older",)"
                                          << R"("content_hash":"sha256:0","batch_id":"2","batch_index":1,"batch_size":2})"
                                          << "\n";
    auto r = m.restore(h->path);
    ASSERT_EQ(r.meta.size(), 2u);
    EXPECT_EQ(r.meta[0].title, "First");
    EXPECT_EQ(r.meta[1].title, "Second");
    // The hand-written lines have sequences 9 and 10, higher than that of the batch written before
    // them, and they form a complete batch. They win over it.
    ASSERT_EQ(r.messages.size(), 2u) << "the later complete batch of two";
    EXPECT_EQ(r.messages[0].role, "message");
    EXPECT_EQ(r.messages[0].code_blocks.at(0).body, "b");
    // An absent key comes back as an empty value, so older lines restore without an error.
    EXPECT_EQ(r.messages[0].created_at, "");

    fs::path only_first = dir() / "buffer_claude_x_2025-03-04T051230Z.jsonl";
    auto all = lines(h->path);
    test::write_text(only_first, all[2].dump() + "\n");
    auto r1 = m.restore(only_first);
    ASSERT_EQ(r1.messages.size(), 1u);
    const MessageRecord& got = r1.messages[0];
    EXPECT_EQ(got.created_at, a.created_at);
    EXPECT_EQ(got.display_role, "Hanako");
    EXPECT_TRUE(got.attachment_only);
    ASSERT_EQ(got.code_blocks.size(), 1u);
    EXPECT_EQ(got.code_blocks[0].title, "Plan");
    EXPECT_EQ(got.code_blocks[0].artifact_kind, "document");
    EXPECT_EQ(got.code_blocks[0].media_type, "text/markdown");
}

TEST_F(CrashBufferTest, ScanListsThisPlatformOldestFirstAndAutoPurgeRemovesOldFiles) {
    auto m = manager(7);
    fs::create_directories(dir());
    // Name and age in days. Three names fit this platform. The others have a different platform,
    // an id with an underscore, no buffer name at all or the wrong extension, and they are old
    // enough to be purged if they were matched by mistake.
    const std::vector<std::pair<std::string, double>> files = {
        {"buffer_claude_new_2025-03-04T051230Z.jsonl", 0.5},
        {"buffer_claude_old_2025-03-01T000000Z.jsonl", 8},
        {"buffer_claude_pending-0123456789abcdef0123456789abcdef_2025-03-02T000000Z.jsonl", 3},
        {"buffer_chatgpt_other_2025-03-04T051230Z.jsonl", 9},
        {"buffer_claude_bad_id_2025-03-04T051230Z.jsonl", 9},
        {"notes.jsonl", 9},
        {"buffer_claude_txt_2025-03-04T051230Z.txt", 9},
    };
    for (const auto& [name, age] : files) {
        test::write_text(dir() / name, "{}\n");
        set_age_days(dir() / name, age);
    }
    fs::create_directories(dir() / "buffer_claude_old_2025-03-01T000000Z.images");
    // A folder with a fitting name is no buffer, and the expected list below leaves it out.
    fs::create_directories(dir() / "buffer_claude_dir_2025-03-01T000000Z.jsonl");

    auto found = m.scan_orphans();
    std::vector<std::string> ids;
    for (const auto& i : found) ids.push_back(i.conversation_id);
    // The order follows the files' ages of 8, 3 and 0.5 days.
    EXPECT_EQ(ids, (std::vector<std::string>{"old", "pending-0123456789abcdef0123456789abcdef", "new"}));
    EXPECT_TRUE(found[1].pending);
    EXPECT_EQ(found[0].platform, "claude");
    EXPECT_EQ(found[2].started_at, "2025-03-04T051230Z");

    // Just the 8-day file is over the limit of 7. The count is of buffers, so its image folder is
    // removed without being counted.
    EXPECT_EQ(m.auto_purge(), 1);
    EXPECT_FALSE(fs::exists(dir() / "buffer_claude_old_2025-03-01T000000Z.jsonl"));
    EXPECT_FALSE(fs::exists(dir() / "buffer_claude_old_2025-03-01T000000Z.images"));
    EXPECT_TRUE(fs::exists(dir() / "buffer_chatgpt_other_2025-03-04T051230Z.jsonl")) << "another platform's file stays";
    const LogLine* l = find_log("crash_buffer auto-purged old buffers");
    ASSERT_TRUE(l);
    EXPECT_EQ(ctx_value(*l, "count"), "1");
    EXPECT_EQ(ctx_value(*l, "days"), "7");

    BufferManager no_days("claude", dir(), true, std::nullopt, capture());
    // Without a number of days nothing is purged, whatever the age of the files.
    EXPECT_EQ(no_days.auto_purge(), 0);
    // Disabled, so the constructor does not create the folder. Scanning a folder that does not
    // exist gives an empty list and no error.
    BufferManager gone("claude", tmp.path() / "absent", false, std::nullopt, capture());
    EXPECT_TRUE(gone.scan_orphans().empty());
}

TEST_F(CrashBufferTest, FailuresAreLoggedAndKeepTheHandleUsable) {
    auto m = manager();
    auto h = m.open(std::string("c"));
    ASSERT_TRUE(m.write_batch(&*h, numbered(2), "1"));
    const auto seq = h->seq;
    fs::path saved = h->path;
    fs::rename(saved, tmp.path() / "moved.jsonl");  // the file vanishes under the capture
    // The write must not create a new file at the old path, as that would hold a part of the
    // conversation without its earlier lines.
    EXPECT_FALSE(m.write_batch(&*h, numbered(3), "2"));
    EXPECT_EQ(h->seq, seq) << "only lines that reached the disk count";
    EXPECT_FALSE(m.write_message(&*h, "x", "user", "y"));
    ASSERT_TRUE(find_log("crash_buffer write failed"));
    EXPECT_FALSE(m.update_meta(&*h, "t", "u"));
    EXPECT_TRUE(find_log("crash_buffer meta write failed"));
    EXPECT_FALSE(m.rename_to_real(&*h, "real"));
    EXPECT_TRUE(find_log("crash_buffer rename deferred"));
    // The failed rename leaves the handle with its old id, so it still describes the file once
    // that is back.
    EXPECT_TRUE(h->pending == false && h->conversation_id == "c");

    fs::rename(tmp.path() / "moved.jsonl", saved);
    // The same handle goes on after the file's return. The failures before did not close it.
    EXPECT_TRUE(m.write_batch(&*h, numbered(3), "3")) << "usable again";

    // A folder that cannot be created.
    test::write_text(tmp.path() / "file", "x");
    // The parent of the wanted folder is a regular file, so creating it must fail. The constructor
    // logs this and does not throw, and the failure shows again when open returns nothing.
    BufferManager broken("claude", tmp.path() / "file" / "buffer", true, std::nullopt, capture());
    EXPECT_TRUE(find_log("crash_buffer mkdir failed"));
    EXPECT_FALSE(broken.open(std::string("c")));
    EXPECT_TRUE(find_log("crash_buffer open failed"));
}

}  // namespace
}  // namespace ludra
