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

class ExportIndexTest : public ::testing::Test {
protected:
    test::TempDir dir;
    VendorReader reader = *reader_for(ExportKind::claude);
    void SetUp() override { clear_export_index_cache(); }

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
    convs.push_back(export_conversation("empty", "no messages", "2025-05-01T00:00:00Z", "", J::array()));
    convs.push_back(J("not a conversation"));
    auto path = dir / "export.zip";
    test::write_claude_export(path, convs.dump());
    EXPECT_EQ(listed_ids(path),
              (std::vector<std::string>{"new", "tie-1", "tie-2", "created-only", "old", "no-times"}));

    ExportZip zip(path);
    auto rows = reader.list_conversations(zip);
    EXPECT_EQ(rows[0].title, "T new");
    EXPECT_EQ(rows[0].message_count, 1);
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
    EXPECT_EQ(rows[0].message_count, 3);
    auto conv = reader.load_conversation(zip, " c1 ");
    ASSERT_TRUE(conv);
    EXPECT_EQ((*conv)["current_leaf_message_uuid"], "h2");
    EXPECT_EQ((*conv)["chat_messages"], msgs);
    EXPECT_EQ((*conv)["name"], "Branched");
}

TEST_F(ExportIndexTest, OlderExportWithoutParentLinks) {
    J msgs = J::array();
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

TEST_F(ExportIndexTest, UnreadableMembersContributeNothing) {
    J good = J::array({test::linear_conversation("good", "Good", 2, 5, 1, 1700000000)});
    std::string truncated = J::array({test::linear_conversation("cut", "Cut", 2, 5, 2, 1700000000)}).dump();
    truncated.resize(truncated.size() - 3);
    struct Case {
        const char* what;
        std::string data;
    };
    const Case cases[] = {
        {"not JSON", "this is not JSON"},
        {"truncated JSON", truncated},
        {"a bad element", "[" + good[0].dump() + ", {\"uuid\": \"x\", nope}]"},
        {"text after the end", good.dump() + " trailing"},
        {"a top-level string", "\"[]\""},
    };
    for (const auto& c : cases) {
        clear_export_index_cache();
        auto path = dir / "bad.zip";
        test::write_zip(path, {{"users.json", "[]"},
                               {"a/conversations.json", c.data},
                               {"b/conversations.json", J::array({test::linear_conversation(
                                                                      "other", "Other", 1, 3, 3, 1700000000)})
                                                            .dump()}});
        EXPECT_EQ(listed_ids(path), std::vector<std::string>{"other"}) << c.what;
    }
    // A single conversation object at the top counts as a list of one.
    clear_export_index_cache();
    auto path = dir / "single.zip";
    test::write_claude_export(path, test::linear_conversation("solo", "Solo", 1, 3, 4, 1700000000).dump());
    EXPECT_EQ(listed_ids(path), std::vector<std::string>{"solo"});
}

TEST_F(ExportIndexTest, DamagedCompressedDataIsNotListed) {
    auto path = dir / "damaged.zip";
    std::string json = J::array({test::linear_conversation("c", "C", 40, 60, 5, 1700000000)}).dump();
    test::write_claude_export(path, json);
    std::string bytes = test::read_text(path);
    // Flip bytes in the middle of the compressed conversations.json.
    auto at = bytes.find("conversations.json") + 200;
    for (int i = 0; i < 16; ++i) bytes[at + i] = static_cast<char>(~bytes[at + i]);
    test::write_text(path, bytes);
    EXPECT_TRUE(listed_ids(path).empty());
}

// Many conversations of random text across several access points: every
// conversation loaded through the index equals the same element of the
// whole member parsed at once, compressed or stored, and the summaries match
// those made from the parsed tree.
TEST_F(ExportIndexTest, RandomAccessMatchesWholeParse) {
    J convs = J::array();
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
        ASSERT_EQ(index->members().size(), 1u);
        EXPECT_EQ(index->members()[0].deflated, !stored);
        if (!stored) EXPECT_GE(index->members()[0].points.size(), 4u);
        auto rows = reader.list_conversations(zip);
        ASSERT_EQ(rows.size(), convs.size());
        std::vector<std::size_t> order(convs.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), std::mt19937(7));
        for (std::size_t i : order) {
            const J& expected = convs[i];
            std::string id = expected["uuid"];
            auto raw = index->load(zip, id);
            ASSERT_TRUE(raw) << id;
            EXPECT_EQ(*raw, expected) << id;
            auto page = reader.load_conversation(zip, id);
            EXPECT_EQ((*page)["current_leaf_message_uuid"], find_leaf_uuid(expected["chat_messages"]));
        }
        for (const auto& row : rows) {
            auto i = static_cast<std::size_t>(std::stoi(row.conv_id.substr(5)));
            auto tree = summarize_claude_conversation(convs[i]);
            EXPECT_EQ(row.title, tree->title);
            EXPECT_EQ(row.message_count, tree->message_count);
            EXPECT_EQ(row.update_time, tree->update_time);
        }
        EXPECT_EQ(rows.front().conv_id, "conv-59");
    }
}

// Text dense with escaped backslashes and quotes (and closing brackets that
// only count outside strings) puts the inflated chunk boundaries inside
// escapes; shifting it byte by byte hits every position of an escape.
TEST_F(ExportIndexTest, EscapesAcrossChunkBoundaries) {
    std::string nasty;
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
        EXPECT_EQ(*export_index_for(zip)->load(zip, "next"), convs[1]) << "pad " << pad;
    }
}

TEST_F(ExportIndexTest, CachedPerArchiveUntilTheFileChanges) {
    auto path = dir / "cache.zip";
    test::write_claude_export(path, J::array({test::linear_conversation("first", "A", 1, 3, 1, 1700000000)}).dump());
    std::shared_ptr<const ExportIndex> a, b;
    {
        ExportZip zip(path);
        a = export_index_for(zip);
        b = export_index_for(zip);
    }
    EXPECT_EQ(a, b) << "built once";
    test::write_claude_export(path, J::array({test::linear_conversation("second", "B", 1, 3, 2, 1700000000),
                                              test::linear_conversation("third", "C", 1, 3, 3, 1700000000)})
                                        .dump());
    fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(5));
    EXPECT_EQ(listed_ids(path), (std::vector<std::string>{"second", "third"})) << "a changed file is read afresh";
}

}  // namespace
}  // namespace ludra
