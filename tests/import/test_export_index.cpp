// SPDX-License-Identifier: MIT
// Listing and loading Claude conversations from real archives through the
// reader, and the per-archive index behind it.
#include "core/import/export_index_p.hpp"
#include "core/import/vendor_reader.hpp"
#include "tests/import/export_fixture.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>

#include <random>

namespace ludra {
namespace {
namespace fs = std::filesystem;
using J = nlohmann::ordered_json;
using test::export_conversation;
using test::export_message;
using test::iso_utc;
using test::kRoot;

// Writes real ZIP files into a temporary directory and reads them back through the Claude reader
// and the index behind it. A typical test builds conversations as JSON, stores them, compares the
// listed ids, then opens the archive again to check the read report and load single conversations.
// Indexes are cached across archive handles, so the cache is emptied before each test, and again
// inside loops that write the same path more than once; otherwise a row could be answered from the
// one before.
class ExportIndexTest : public ::testing::Test {
protected:
    test::TempDir dir;
    VendorReader reader = *reader_for(ExportKind::claude);
    void SetUp() override { clear_export_index_cache(); }

    // The archive is open only during this call, so a test can rewrite or damage the file
    // afterwards.
    std::vector<std::string> listed_ids(const fs::path& path) {
        ExportZip zip(path);
        std::vector<std::string> out;
        for (const auto& s : reader.list_conversations(zip)) out.push_back(s.conv_id);
        return out;
    }
};

TEST_F(ExportIndexTest, ListsNewestFirstAndArchiveOrderOnTies) {
    J convs = J::array();
    auto add = [&](const std::string& id, const std::string& created, const std::string& updated) {
        J msgs = J::array({export_message(id + "-h", kRoot, "human", "q", created)});
        J c = export_conversation(id, "T " + id, created, updated, msgs);
        // An empty string asks for the key to be absent, which is a different case from a key with
        // an empty value.
        if (updated.empty()) c.erase("updated_at");
        if (created.empty()) c.erase("created_at");
        convs.push_back(c);
    };
    add("old", "2025-01-01T00:00:00Z", "2025-01-02T00:00:00Z");
    add("tie-1", "2025-01-01T00:00:00Z", "2025-03-01T00:00:00Z");
    add("created-only", "2025-02-01T00:00:00Z", "");
    add("no-times", "", "");
    add("tie-2", "2025-01-01T00:00:00Z", "2025-03-01T00:00:00Z");
    add("new", "2025-01-01T00:00:00Z", "2025-04-01T00:00:00Z");
    // With a creation date in May this one would head the list if conversations without messages
    // were listed. Its absence below therefore comes from the empty list and not from its time.
    convs.push_back(export_conversation("empty", "no messages", "2025-05-01T00:00:00Z", "", J::array()));
    convs.push_back(J("not a conversation"));
    auto path = dir / "export.zip";
    test::write_claude_export(path, convs.dump());
    // Sorted by update time, with the creation time standing in where that is missing: April, the
    // two from March in archive order, February, 2 January, and last the one with no time.
    EXPECT_EQ(listed_ids(path),
              (std::vector<std::string>{"new", "tie-1", "tie-2", "created-only", "old", "no-times"}));

    ExportZip zip(path);
    auto rows = reader.list_conversations(zip);
    EXPECT_EQ(rows[0].title, "T new");
    EXPECT_EQ(rows[0].message_count, 1);
    // The last row is the conversation without times; it is listed with an empty update time.
    EXPECT_FALSE(rows.back().update_time);
    auto loaded = reader.load_conversation(zip, "empty");
    ASSERT_TRUE(loaded) << "not listed, but loadable";
    EXPECT_EQ((*loaded)["chat_messages"], J::array());
    EXPECT_FALSE(reader.load_conversation(zip, "missing"));
}

TEST_F(ExportIndexTest, RegeneratedReplyLoadsTheNewerBranch) {
    J msgs = J::array({export_message("h1", kRoot, "human", "question", "2025-01-01T10:00:00Z"),
                       export_message("a-old", "h1", "assistant", "first answer", "2025-01-01T10:01:00Z"),
                       export_message("a-new", "h1", "assistant", "regenerated", "2025-01-01T10:02:00Z"),
                       export_message("h2", "a-new", "human", "thanks", "2025-01-01T10:03:00Z")});
    auto path = dir / "branched.zip";
    test::write_claude_export(path, J::array({export_conversation("c1", "Branched", "2025-01-01T10:00:00Z",
                                                                  "2025-01-01T10:03:00Z", msgs)})
                                        .dump());
    ExportZip zip(path);
    auto rows = reader.list_conversations(zip);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].has_branches);
    // The chain is h1, a-new and h2; a-old belongs to the replaced branch and is not counted.
    EXPECT_EQ(rows[0].message_count, 3);
    // The blanks around the id check that it is trimmed before the lookup.
    auto conv = reader.load_conversation(zip, " c1 ");
    ASSERT_TRUE(conv);
    EXPECT_EQ((*conv)["current_leaf_message_uuid"], "h2");
    // All four messages come back, a-old included. Choosing the branch is left to the leaf id
    // checked above.
    EXPECT_EQ((*conv)["chat_messages"], msgs);
    EXPECT_EQ((*conv)["name"], "Branched");
}

TEST_F(ExportIndexTest, OlderExportWithoutParentLinks) {
    J msgs = J::array();
    // Eight messages a minute apart end at 1600000420, the conversation's update time. None names
    // a parent, so all eight must count, and m7 is the newest.
    for (int i = 0; i < 8; ++i)
        msgs.push_back(J{{"uuid", "m" + std::to_string(i)},
                         {"text", "older format text " + std::to_string(i)},
                         {"sender", i % 2 ? "assistant" : "human"},
                         {"created_at", iso_utc(1600000000 + 60 * i)},
                         {"updated_at", iso_utc(1600000000 + 60 * i)},
                         {"attachments", J::array()}});
    auto path = dir / "older.zip";
    test::write_claude_export(
        path, J::array({export_conversation("old-1", "Older", iso_utc(1600000000), iso_utc(1600000420), msgs)})
                  .dump());
    ExportZip zip(path);
    auto rows = reader.list_conversations(zip);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].message_count, 8);
    EXPECT_FALSE(rows[0].has_branches);
    EXPECT_EQ((*reader.load_conversation(zip, "old-1"))["current_leaf_message_uuid"], "m7");
}

// What cannot be read is skipped and told; everything else is still listed.
TEST_F(ExportIndexTest, BrokenMembersKeepWhatCouldBeReadAndTellTheRest) {
    J two = J::array({test::linear_conversation("g1", "Good 1", 2, 5, 1, 1700000000),
                      test::linear_conversation("g2", "Good 2", 2, 5, 2, 1700003600)});
    std::string cut = two.dump();
    // The text ends in }]}], so dropping three characters keeps the last message's brace but
    // leaves its list, the conversation and the outer array open.
    cut.resize(cut.size() - 3);  // the second conversation loses its end
    struct Case {
        const char* what;
        std::string data;
        std::vector<std::string> listed;  // besides "other" of the sound member
        // Pairs of reason and position, where the position is that of the element concerned,
        // counted from 1.
        std::vector<std::pair<std::string, int>> problems;
        int malformed;
        bool incomplete;
    };
    // A bad element whose end can still be found costs only itself: it is reported at 2 and g2
    // after it is still listed. Where reading cannot go on, the position is that of the first
    // element not read, so text after two good conversations gives 3 although both are listed. g2
    // starts an hour after g1 and therefore comes first. In the string row the brackets are inside
    // quotes and must not be taken for a list.
    const Case cases[] = {
        {"not JSON", "this is not JSON", {}, {{"malformed_rest", 1}}, 0, true},
        {"cut short", cut, {"g1"}, {{"malformed_rest", 2}}, 0, true},
        {"a bad element", "[" + two[0].dump() + ", {\"uuid\": \"x\", nope}, " + two[1].dump() + "]", {"g2", "g1"},
         {{"malformed", 2}}, 1, false},
        {"text after the end", two.dump() + " trailing", {"g2", "g1"}, {{"malformed_rest", 3}}, 0, true},
        {"a top-level string", "\"[]\"", {}, {{"malformed_rest", 1}}, 0, true},
        {"empty", "", {}, {{"malformed_rest", 1}}, 0, true},
        {"sound", two.dump(), {"g2", "g1"}, {}, 0, false},
    };
    for (const auto& c : cases) {
        clear_export_index_cache();
        auto path = dir / "bad.zip";
        // The faulty member comes first, so listing "other" shows that one bad member does not
        // stop the next from being read.
        test::write_zip(path, {{"users.json", "[]"},
                               {"a/conversations.json", c.data},
                               {"b/conversations.json", J::array({test::linear_conversation(
                                                                      "other", "Other", 1, 3, 3, 1600000000)})
                                                            .dump()}});
        // "other" starts at 1600000000, long before g1 and g2, so it comes last whichever of them
        // are listed.
        auto expected = c.listed;
        expected.push_back("other");
        EXPECT_EQ(listed_ids(path), expected) << c.what;
        ExportZip zip(path);
        const ReadReport report = reader.read_report(zip);
        std::vector<std::pair<std::string, int>> got;
        for (const auto& p : report.problems) {
            // Problems may name only the faulty member, never the sound one beside it.
            EXPECT_EQ(p.member, "a/conversations.json") << c.what;
            got.emplace_back(p.reason, p.position);
        }
        EXPECT_EQ(got, c.problems) << c.what;
        EXPECT_EQ(report.malformed, c.malformed) << c.what;
        EXPECT_EQ(report.incomplete, c.incomplete) << c.what;
        // Being listed is not enough: each of them must also load from the archive with the faulty
        // member.
        for (const auto& id : c.listed) EXPECT_TRUE(reader.load_conversation(zip, id)) << c.what << " " << id;
    }
    // A single conversation object at the top counts as a list of one.
    clear_export_index_cache();
    auto path = dir / "single.zip";
    // The dumped text is the conversation object itself, with no array around it.
    test::write_claude_export(path, test::linear_conversation("solo", "Solo", 1, 3, 4, 1700000000).dump());
    EXPECT_EQ(listed_ids(path), std::vector<std::string>{"solo"});
}

J thirteen_conversations() {
    J convs = J::array();
    // Each chat lasts five minutes and starts an hour before the previous one, so the order by
    // time equals the order in the archive and the expected ids can be read straight off the
    // array.
    for (int i = 0; i < 13; ++i)
        convs.push_back(test::linear_conversation("c" + std::to_string(i), "Chat " + std::to_string(i), 3, 400,
                                                  10 + i, 1700000000 - i * 3600));  // newest first
    return convs;
}

// Both bounds count from 1 and are included: 5, 5 leaves out c4. With 0, 0 nothing is left out,
// because the smallest position is 1.
std::vector<std::string> ids_except(const J& convs, std::size_t skipped_from, std::size_t skipped_to) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < convs.size(); ++i)
        if (i + 1 < skipped_from || i + 1 > skipped_to) out.push_back(convs[i]["uuid"]);
    return out;
}

TEST_F(ExportIndexTest, OneMalformedConversationAmongThirteen) {
    const J convs = thirteen_conversations();
    // Run once deflated and once stored, since the member's bytes are read differently but the
    // result must be the same.
    for (bool stored : {false, true}) {
        clear_export_index_cache();
        auto path = dir / "one-bad.zip";
        // The fifth conversation is c4. Only a comma is missing from it, so its end can still be
        // found and the eight after it are read.
        test::write_claude_export(path, test::conversations_with_malformed(convs, 5), stored);
        EXPECT_EQ(listed_ids(path), ids_except(convs, 5, 5)) << "stored " << stored;
        ExportZip zip(path);
        const ReadReport report = reader.read_report(zip);
        ASSERT_EQ(report.problems.size(), 1u);
        EXPECT_EQ(report.problems[0].reason, "malformed");
        EXPECT_EQ(report.problems[0].member, "conversations.json");
        EXPECT_EQ(report.problems[0].position, 5);
        EXPECT_EQ(report.malformed, 1);
        // The bad conversation is counted as malformed, but the member was read to its end, so the
        // report does not call it incomplete.
        EXPECT_FALSE(report.incomplete);
        // The index gives back the element exactly as stored, without the leaf id that the reader
        // adds, so it can be compared with the source JSON.
        EXPECT_EQ(*export_index_for(zip)->load(zip, "c12"), convs[12]) << "the ones after it load";
    }
}

TEST_F(ExportIndexTest, ChecksumErrorStillListsEveryConversation) {
    const J convs = thirteen_conversations();
    for (bool stored : {false, true}) {
        clear_export_index_cache();
        auto path = dir / "crc.zip";
        test::write_claude_export(path, convs.dump(), stored);
        // Done after writing, since the damage is made in the finished file. Only the recorded
        // checksum changes, so the data still inflates and parses in full.
        test::break_member_checksum(path, "conversations.json");
        EXPECT_EQ(listed_ids(path), ids_except(convs, 0, 0)) << "stored " << stored;
        ExportZip zip(path);
        const ReadReport report = reader.read_report(zip);
        // The mismatch must be told once, as a checksum problem and not as malformed JSON.
        ASSERT_EQ(report.problems.size(), 1u);
        EXPECT_EQ(report.problems[0].reason, "checksum");
        EXPECT_EQ(report.malformed, 0);
        EXPECT_FALSE(report.incomplete) << "nothing is missing";
        for (const auto& c : convs) EXPECT_EQ(*export_index_for(zip)->load(zip, c["uuid"]), c) << c["uuid"];
    }
}

TEST_F(ExportIndexTest, DamagedCompressedDataKeepsWhatCameBefore) {
    // Conversations of incompressible text, so that each fills its own
    // stretch of the compressed member and the damage near its end spares
    // the ones before.
    J convs = J::array();
    // The times fall by one second per conversation, so here too the listing order equals the
    // archive order.
    for (int i = 0; i < 13; ++i) {
        std::mt19937 rng(40 + i);
        std::string noise;
        for (int k = 0; k < 30000; ++k) noise += static_cast<char>('a' + rng() % 26);
        J msgs = J::array({export_message("m" + std::to_string(i), kRoot, "human", noise, iso_utc(1700000000 - i))});
        convs.push_back(export_conversation("d" + std::to_string(i), "Noise " + std::to_string(i),
                                            iso_utc(1700000000 - i), iso_utc(1700000000 - i), msgs));
    }
    auto path = dir / "damaged.zip";
    test::write_zip(path, {{"users.json", "[]"}, {"conversations.json", convs.dump()}});
    std::string bytes = test::read_text(path);
    // users.json comes first; then the local header of conversations.json
    // and its compressed data, ending where the central directory begins.
    const auto eocd = bytes.rfind(std::string("PK\x05\x06", 4));
    ASSERT_NE(eocd, std::string::npos);
    std::size_t data_end = 0;
    // Reads the four little-endian bytes from the highest down: 10 02 00 00 goes 0, 0, 2 and then
    // 2 * 256 + 16 = 528. The offset of the central directory is also the end of the last member's
    // data.
    for (int k = 3; k >= 0; --k) data_end = data_end * 256 + static_cast<unsigned char>(bytes[eocd + 16 + k]);
    // The first match is the name in the local header, because the one in the central directory
    // comes later in the file.
    const auto conv_start = bytes.find("conversations.json") + std::string("conversations.json").size();
    ASSERT_LT(conv_start, data_end);
    // Multiplying before dividing keeps the integer result exact enough: a stretch of 1000 bytes
    // gives 900. Thirteen conversations of equal size put nine tenths at about 11.7, inside the
    // twelfth.
    const std::size_t at = conv_start + (data_end - conv_start) * 9 / 10;
    // Inverting the bytes changes every one of them and keeps the file's length, so the offsets in
    // the directory stay right.
    for (std::size_t i = 0; i < 64; ++i) bytes[at + i] = static_cast<char>(~bytes[at + i]);
    test::write_text(path, bytes);

    auto listed = listed_ids(path);
    ExportZip zip(path);
    const ReadReport report = reader.read_report(zip);
    ASSERT_FALSE(report.problems.empty());
    const ReadProblem& last = report.problems.back();
    EXPECT_EQ(last.reason, "damaged") << "the member's data does not inflate to its end";
    EXPECT_TRUE(report.incomplete);
    // Everything before the damage is listed, in order, and loads.
    EXPECT_GE(listed.size(), 8u);
    // What is listed must be an unbroken run from the start: the expected ids leave out everything
    // after as many conversations as were found.
    EXPECT_EQ(listed, ids_except(convs, listed.size() + 1, convs.size()));
    // The reported position must lie beyond the last listed conversation, so a reader of the
    // report does not take a good one for lost.
    EXPECT_GE(last.position, static_cast<int>(listed.size()) + 1);
    for (const auto& id : listed) EXPECT_TRUE(reader.load_conversation(zip, id)) << id;
}

// Many conversations of random text across several access points: every
// conversation loaded through the index equals the same element of the
// whole member parsed at once, compressed or stored, and the summaries match
// those made from the parsed tree.
TEST_F(ExportIndexTest, RandomAccessMatchesWholeParse) {
    J convs = J::array();
    // Turns and word counts vary with different periods, so conversations differ in size and their
    // starts fall at irregular offsets.
    for (int i = 0; i < 60; ++i)
        convs.push_back(test::linear_conversation("conv-" + std::to_string(i), "会話 " + std::to_string(i),
                                                  1 + i % 7, 300 + 37 * (i % 11), 100 + i, 1700000000 + i * 3600));
    std::string json = convs.dump();
    ASSERT_GT(json.size(), 4u << 20) << "spans several access points";
    for (bool stored : {false, true}) {
        clear_export_index_cache();
        auto path = dir / (stored ? "stored.zip" : "deflated.zip");
        test::write_claude_export(path, json, stored);
        ExportZip zip(path);
        auto index = export_index_for(zip);
        // users.json is in the archive as well, but only the conversations member is indexed.
        ASSERT_EQ(index->members().size(), 1u);
        EXPECT_EQ(index->members()[0].deflated, !stored);
        // With fewer points the loads below would not test starting in the middle of the
        // compressed data.
        if (!stored) EXPECT_GE(index->members()[0].points.size(), 4u);
        auto rows = reader.list_conversations(zip);
        ASSERT_EQ(rows.size(), convs.size());
        std::vector<std::size_t> order(convs.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        // The fixed seed keeps the order the same on every run. A shuffled order makes loads jump
        // back and forth, so none can rely on the one before having left the stream in place.
        std::shuffle(order.begin(), order.end(), std::mt19937(7));
        for (std::size_t i : order) {
            const J& expected = convs[i];
            std::string id = expected["uuid"];
            // The raw element must equal the source exactly, whereas the page form below has a
            // leaf id added and is checked for that alone.
            auto raw = index->load(zip, id);
            ASSERT_TRUE(raw) << id;
            EXPECT_EQ(*raw, expected) << id;
            auto page = reader.load_conversation(zip, id);
            EXPECT_EQ((*page)["current_leaf_message_uuid"], find_leaf_uuid(expected["chat_messages"]));
        }
        for (const auto& row : rows) {
            // Rows are sorted newest first, so the number is taken from the id and not from the
            // row's place: "conv-42" gives 42.
            auto i = static_cast<std::size_t>(std::stoi(row.conv_id.substr(5)));
            auto tree = summarize_claude_conversation(convs[i]);
            EXPECT_EQ(row.title, tree->title);
            EXPECT_EQ(row.message_count, tree->message_count);
            EXPECT_EQ(row.update_time, tree->update_time);
        }
        // Start times rise by an hour and the longest chat lasts 13 minutes, so the last one in
        // the archive is the newest.
        EXPECT_EQ(rows.front().conv_id, "conv-59");
    }
}

// Text dense with escaped backslashes and quotes (and closing brackets that
// only count outside strings) puts the inflated chunk boundaries inside
// escapes; shifting it byte by byte hits every position of an escape.
TEST_F(ExportIndexTest, EscapesAcrossChunkBoundaries) {
    std::string nasty;
    // Each repeat is five characters and eight bytes of JSON. Where two repeats meet, five
    // backslashes stand before the quote; a scanner that loses count takes that quote for the end
    // of the string and the brackets after it for real ones.
    for (int i = 0; i < 300000; ++i) nasty += "\\\"}]\\";  // JSON: \\ \" } ] \\ .
    for (int pad = 0; pad < 6; ++pad) {
        clear_export_index_cache();
        J msgs = J::array({export_message("m1", kRoot, "human", std::string(pad, 'x') + nasty, iso_utc(1700000000)),
                           export_message("m2", "m1", "assistant", "after the escapes", iso_utc(1700000060))});
        J convs = J::array({export_conversation("esc", "Escapes", iso_utc(1700000000), iso_utc(1700000060), msgs),
                            test::linear_conversation("next", "Next", 1, 3, 9, 1600000000)});
        auto path = dir / "escapes.zip";
        test::write_claude_export(path, convs.dump());
        EXPECT_EQ(listed_ids(path), (std::vector<std::string>{"esc", "next"})) << "pad " << pad;
        ExportZip zip(path);
        EXPECT_EQ(*export_index_for(zip)->load(zip, "esc"), convs[0]) << "pad " << pad;
        // The conversation after the long text loads only if the true end of the first was found.
        EXPECT_EQ(*export_index_for(zip)->load(zip, "next"), convs[1]) << "pad " << pad;
    }
}

TEST_F(ExportIndexTest, CachedPerArchiveUntilTheFileChanges) {
    auto path = dir / "cache.zip";
    test::write_claude_export(path, J::array({test::linear_conversation("first", "A", 1, 3, 1, 1700000000)}).dump());
    // Declared outside the block so that the indexes outlive the archive handle, which is closed
    // before the file is written again.
    std::shared_ptr<const ExportIndex> a, b;
    {
        ExportZip zip(path);
        a = export_index_for(zip);
        b = export_index_for(zip);
    }
    // Compares the pointers, so it holds only if both calls gave the same object and not merely
    // equal ones.
    EXPECT_EQ(a, b) << "built once";
    test::write_claude_export(path, J::array({test::linear_conversation("second", "B", 1, 3, 2, 1700000000),
                                              test::linear_conversation("third", "C", 1, 3, 3, 1700000000)})
                                        .dump());
    // Moves the file's time on by five seconds, so the change shows even where both writes would
    // get the same time stamp.
    fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(5));
    EXPECT_EQ(listed_ids(path), (std::vector<std::string>{"second", "third"})) << "a changed file is read afresh";
}

}  // namespace
}  // namespace ludra
