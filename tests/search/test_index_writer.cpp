// SPDX-License-Identifier: MIT
// The writer thread: what is handed over is found after a flush, and a
// failing index never reaches the one handing over.
#include "core/search/index_writer.hpp"

#include "core/search/search_index.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace ludra::search {
namespace {
namespace fs = std::filesystem;

IndexedConversation writer_conv(const std::string& id, const std::string& text) {
    IndexedConversation c;
    c.vendor = "claude";
    c.conv_id = id;
    c.title = "Conversation " + id;
    IndexedMessage m;
    m.place = 1;
    m.role = "user";
    m.text = text;
    c.messages.push_back(m);
    return c;
}

TEST(IndexWriterThread, PutsAndRemovesInOrder) {
    test::TempDir dir;
    const fs::path path = dir.path() / "index.sqlite3";
    {
        IndexWriter writer(path);
        for (int i = 0; i < 150; ++i) writer.put(writer_conv("c" + std::to_string(i), i % 2 ? "odd tempura" : "even soba"));
        writer.remove("claude", "c1");
        writer.put(writer_conv("c3", "changed to udon"));
        writer.flush();
        EXPECT_EQ(writer.failures(), 0u);
        SearchIndex index(path);
        EXPECT_EQ(index.search(SearchRequest{"tempura"}).total_conversations, 73u);  // 75 odd, c1 removed, c3 changed
        EXPECT_EQ(index.search(SearchRequest{"udon"}).total_conversations, 1u);
        EXPECT_EQ(index.stats().conversations, 149u);
        writer.put(writer_conv("last", "handed over just before the end"));
    }
    // The destructor wrote what was still queued.
    EXPECT_EQ(SearchIndex(path).search(SearchRequest{"handed"}).total_conversations, 1u);
}

TEST(IndexWriterThread, AFailingIndexIsCountedNotThrown) {
    test::TempDir dir;
    const fs::path path = dir.path() / "index.sqlite3";
    std::ofstream(path) << "not a database, and long enough to look like a header to SQLite";
    IndexWriter writer(path);
    EXPECT_NO_THROW(writer.put(writer_conv("a", "text")));
    writer.flush();
    EXPECT_EQ(writer.failures(), 1u);
}

}  // namespace
}  // namespace ludra::search
