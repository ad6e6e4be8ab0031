// SPDX-License-Identifier: MIT
#include "core/save/import_ledger.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace ludra {
namespace {
namespace fs = std::filesystem;
using J = nlohmann::ordered_json;

// Checks how saved conversations are remembered, per save folder, in one JSON store. Tests write
// entries with record_saved_conversation or put JSON in the store by hand, then read them back
// through load_ledger and ask ledger_has. Those calls share the store at store_path(), so a record
// must be written before the load that should see it. The fixture gives each test its own
// temporary environment and an existing save folder, and touch creates the small files that stand
// for saved output.
class LedgerTest : public ::testing::Test {
protected:
    test::TempAppEnv env;
    fs::path save = env.root() / "Saves";
    void SetUp() override { fs::create_directories(save); }
    fs::path touch(const std::string& rel) {
        auto p = save / rel;
        test::write_text(p, "x");
        return p;
    }
};

TEST_F(LedgerTest, RecordedConversationCountsWhileAnyFileExists) {
    auto a = touch("md/a.md"), b = touch("html/b.html");
    std::vector<std::string> first{a.string()}, second{b.string(), a.string()};
    record_saved_conversation(save, "Claude", "id-1", "a", &first);
    // The same conversation again: vendor case and blanks around the id do not matter, so both
    // calls land on the key "claude:id-1". The later base replaces the earlier one, while the
    // paths add up in the order first seen: [a], then [a, b].
    record_saved_conversation(save, "claude", " id-1 ", "b", &second);
    auto ledger = load_ledger(save);
    EXPECT_TRUE(ledger_has(&ledger, "CLAUDE", "id-1"));
    J entry = (*ledger.entries)["claude:id-1"];
    EXPECT_EQ(entry["base"], "b");
    EXPECT_EQ(entry["paths"], J::array({a.string(), b.string()})) << "accumulated without duplicates";
    // The ledger is not loaded again after this, so the answers below show that recorded paths are
    // looked up on disk at the time of the question.
    fs::remove(a);
    EXPECT_TRUE(ledger_has(&ledger, "claude", "id-1"));
    fs::remove(b);
    EXPECT_FALSE(ledger_has(&ledger, "claude", "id-1")) << "deleted files: not saved any more";
    EXPECT_FALSE(ledger_has(&ledger, "claude", ""));
    EXPECT_FALSE(ledger_has(nullptr, "claude", "id-1"));
}

TEST_F(LedgerTest, RootKeysIgnoreCaseSlashesAndTrailingSeparators) {
    EXPECT_EQ(root_key(save), root_key(fs::path(save.string() + "/")));
    // The folder x was never created, so a path that detours through a missing folder must still
    // give the same key.
    EXPECT_EQ(root_key(save), root_key(fs::path(save.string() + "/x/..")));
    auto p = touch("t.txt");
    std::vector<std::string> paths{p.string()};
    record_saved_conversation(save, "claude", "c", "t", &paths);
    auto other = env.root() / "Other";
    fs::create_directories(other);
    auto ledger_other = load_ledger(other);
    EXPECT_FALSE(ledger_has(&ledger_other, "claude", "c")) << "another folder has its own records";
    auto again = load_ledger(save);
    EXPECT_TRUE(ledger_has(&again, "claude", "c")) << "switching back finds the old records";
}

TEST_F(LedgerTest, RecordWithoutPathsMatchesPresentStemsAnywhereBelow) {
    touch("deep/er/Conversation 1.PDF");
    // An entry with a base but no paths has only its file stem to go by: "Conversation 1" matches
    // a file two folders down, whatever its extension.
    J file = {{"version", 2}, {"roots", {{root_key(save), {{"claude:x", {{"base", "Conversation 1"}}}}}}}};
    test::write_text(store_path(), file.dump());
    auto ledger = load_ledger(save);
    EXPECT_TRUE(ledger_has(&ledger, "claude", "x"));
    // With false as the second argument no stems are available, so an entry without paths cannot
    // count as saved.
    auto no_stems = load_ledger(save, false);
    EXPECT_FALSE(ledger_has(&no_stems, "claude", "x"));
}

TEST_F(LedgerTest, LegacyIndexIsMergedOnceAndDeleted) {
    auto p = touch("a.md");
    std::vector<std::string> mine{p.string()};
    // Recorded before the old index appears, so the key "claude:same" exists on both sides when
    // load_ledger merges them.
    record_saved_conversation(save, "claude", "same", "mine", &mine);
    J legacy = {{"entries", {{"claude:same", {{"base", "legacy"}}}, {"claude:old", {{"base", "old"}}}}}};
    test::write_text(save / ".ludra_import_index.json", legacy.dump());
    auto ledger = load_ledger(save);
    EXPECT_FALSE(fs::exists(save / ".ludra_import_index.json"));
    EXPECT_EQ((*ledger.entries)["claude:same"]["base"], "mine") << "the ledger's own entry wins";
    EXPECT_EQ((*ledger.entries)["claude:old"]["base"], "old");
    J disk = J::parse(test::read_text(store_path()));
    EXPECT_TRUE(disk["roots"][root_key(save)].contains("claude:old")) << "written at once";
}

TEST_F(LedgerTest, CorruptLedgerCountsAsEmptyAndIsReplacedByTheNextWrite) {
    test::write_text(store_path(), "{ not json");
    auto ledger = load_ledger(save);
    EXPECT_FALSE(ledger_has(&ledger, "claude", "a"));
    auto p = touch("a.md");
    std::vector<std::string> paths{p.string()};
    record_saved_conversation(save, "claude", "a", "a", &paths);
    J disk = J::parse(test::read_text(store_path()));
    EXPECT_EQ(disk["version"], 2);
    // The text searched for is a line break, one blank and the key, which is how a top-level key
    // looks in the indented store.
    EXPECT_NE(test::read_text(store_path()).find("\n \"roots\""), std::string::npos) << "one-space indentation";
}

TEST_F(LedgerTest, ConcurrentRecordsAreAllKept) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                // These files are never created, so the test counts entries instead of asking
                // ledger_has. Four threads with ten distinct ids each must give 40; a load and
                // write that overlapped another thread's would lose some.
                auto p = save / ("f" + std::to_string(t) + "_" + std::to_string(i) + ".md");
                std::vector<std::string> paths{p.string()};
                record_saved_conversation(save, "claude", "c" + std::to_string(t) + "_" + std::to_string(i), "b",
                                          &paths);
            }
        });
    }
    for (auto& th : threads) th.join();
    auto ledger = load_ledger(save, false);
    EXPECT_EQ(ledger.entries->size(), 40u);
}

}  // namespace
}  // namespace ludra
