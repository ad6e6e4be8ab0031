// SPDX-License-Identifier: MIT
// The index on a real file: what a search finds, how it groups, ranks,
// filters and marks the matches, and what happens to replaced, removed and
// foreign files.
#include "core/search/search_index.hpp"

#include "core/search/search_tokenizer.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

namespace ludra::search {
namespace {
namespace fs = std::filesystem;

IndexedMessage msg(int place, std::string role, std::string text, std::string code = {}) {
    IndexedMessage m;
    m.place = place;
    m.role = std::move(role);
    m.text = std::move(text);
    m.code = std::move(code);
    return m;
}

// Noon of a local day, half a day away from either midnight, so a date filter that compares whole
// local days can't be tipped by an hour. day(2025, 3, 10) is the start of 10 March plus 43200
// seconds.
std::int64_t day(int y, int mo, int d) { return local_day_start(CivilDate{y, mo, d}) + 12 * 3600; }

// Builds a record under the vendor "claude" whose two file paths are derived from the id. No such
// files are written; the knows_file checks below rely on these exact strings, for example
// "/saves/md/parser.md" for the id "parser".
IndexedConversation conv(std::string id, std::string title, std::vector<IndexedMessage> messages,
                         std::int64_t updated = day(2025, 3, 10)) {
    IndexedConversation c;
    c.vendor = "claude";
    c.conv_id = std::move(id);
    c.title = std::move(title);
    c.updated_at = updated;
    c.messages = std::move(messages);
    c.files["md"] = {"/saves/md/" + c.conv_id + ".md"};
    c.files["html"] = {"/saves/html/" + c.conv_id + ".html"};
    return c;
}

// The snippet with its matches in [brackets].
std::string marked(const MessageHit& m) {
    // Appends the parts in order without separators, so the result is the snippet text plus
    // brackets. The fixture texts hold no brackets of their own, which keeps the comparison
    // unambiguous.
    std::string s;
    for (const auto& p : m.snippet) s += p.hit ? "[" + p.text + "]" : p.text;
    return s;
}

// Keeps the order of the results, so comparing these lists checks the ranking as well as which
// conversations were found.
std::vector<std::string> ids(const SearchResults& r) {
    std::vector<std::string> out;
    for (const auto& c : r.conversations) out.push_back(c.conv_id);
    return out;
}

// Gives each test a fresh index of three conversations with 3, 4 and 2 messages. Their dates are 2
// April (kyoto), 15 March (search) and 1 February (parser), so date order differs from several of
// the relevance orders expected below. Changing a fixture text shifts hit counts and rankings in
// more than one test.
class SearchIndexTest : public testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.path() / "data" / "search_index.sqlite3";
        index_ = std::make_unique<SearchIndex>(path_, SearchIndex::Access::ReadWrite, clock_);
        auto kyoto = conv("kyoto", "Trip to Kyoto",
                          {msg(1, "user", "Plan a trip to 京都 in spring. 東京から行きます。"),
                           msg(2, "assistant", "京都 has many temples. The Café near the station opens early."),
                           msg(3, "user", "What about 検索 of train times?")},
                          day(2025, 4, 2));
        kyoto.project = "Travel Plans";
        kyoto.tags = {"travel", "Japan"};
        auto parser = conv("parser", "Refactor the parser",
                           {msg(1, "user", "The parser is slow with memory allocation everywhere."),
                            msg(2, "assistant", "Use an arena: memory allocation drops.", "def parse(tokens):\n    return arena_alloc(tokens)"),
                            msg(3, "user", "Also python asyncio?"),
                            msg(4, "assistant", "python works; avoid java for this.")},
                           day(2025, 2, 1));
        parser.tags = {"work"};
        auto search = conv("search", "全文検索の設計",
                           {msg(1, "user", "全文検索エンジンを作りたい。検索は速く。"),
                            msg(2, "assistant", "転置インデックスで検索します。python でも書けます。")},
                           day(2025, 3, 15));
        search.project = "Work";
        index_->put(std::vector<IndexedConversation>{kyoto, parser, search});
    }

    // Sets only the query and the sort order, so limit and offset keep the defaults of
    // SearchRequest.
    SearchResults find(const std::string& q, SortOrder sort = SortOrder::Relevance) {
        SearchRequest r;
        r.query = q;
        r.sort = sort;
        return index_->search(r);
    }

    // Members are destroyed in reverse order, so index_ closes its database before clock_ and the
    // temporary folder go. index_ is built with clock_ and follows its later advances, so keep it
    // declared last.
    test::TempDir dir_;
    test::ManualClock clock_;
    fs::path path_;
    std::unique_ptr<SearchIndex> index_;
};

TEST_F(SearchIndexTest, TheFileIsTheUsersAlone) {
    struct stat st {};
    // An ASSERT here, because st would hold nothing meaningful if stat failed.
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    const fs::path wal = path_.string() + "-wal";
    // SQLite keeps recent writes in the "-wal" file next to the database when it runs in WAL mode.
    // That file holds the same private text, so it needs the same mode, but its presence depends
    // on the journal state.
    if (fs::exists(wal)) {
        ASSERT_EQ(::stat(wal.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600);
    }
    EXPECT_FALSE(index_->needs_rebuild());
    auto stats = index_->stats();
    EXPECT_EQ(stats.conversations, 3u);
    // 3 messages of kyoto, 4 of parser and 2 of search; titles are not counted as messages.
    EXPECT_EQ(stats.messages, 9u);
}

struct FindCase {
    const char* query;
    std::vector<std::string> ids;  // in relevance order; empty: nothing found
};

TEST_F(SearchIndexTest, FindsWhatEachKindOfQueryMeans) {
    // Some rows depend on fixture details. "京東" finds nothing because kyoto has the two characters
    // only as 東京. "tag:travel tag:work" finds nothing because several tags must all be on one
    // conversation. "検索 after:2025-03-16" drops search, dated one day earlier, and keeps kyoto.
    // Project and tag values match regardless of case: "work" finds "Work".
    const FindCase cases[] = {
        {"parser", {"parser"}},
        {"PARSER", {"parser"}},
        {"cafe", {"kyoto"}},
        {"\"memory allocation\"", {"parser"}},
        {"\"allocation memory\"", {}},
        {"pars*", {"parser"}},
        {"京", {"kyoto"}},            // one character
        {"検", {"search", "kyoto"}},  // one character, in two conversations
        {"検索", {"search", "kyoto"}},
        {"全文検索", {"search"}},
        {"東京", {"kyoto"}},
        {"京東", {}},
        {"python", {"parser", "search"}},  // two matching messages of four beat one of two
        {"python -java", {"search"}},     // java is in another message of parser: the conversation goes
        {"python -\"転置インデックス\"", {"parser"}},
        {"arena_alloc", {"parser"}},      // code text
        {"kyoto", {"kyoto"}},             // title only
        {"project:\"travel plans\" temples", {"kyoto"}},
        {"project:work", {"search"}},
        {"tag:japan", {"kyoto"}},
        {"tag:travel tag:work", {}},
        {"python role:user", {"parser"}},
        {"python role:assistant", {"search", "parser"}},
        {"after:2025-03-01", {"kyoto", "search"}},   // filters alone: newest first
        {"before:2025-03-01", {"parser"}},
        {"検索 after:2025-03-16", {"kyoto"}},
        {"nothing-like-this", {}},
    };
    // EXPECT lets the loop go on after a mismatch, and the query in the message tells which row
    // failed.
    for (const auto& c : cases) EXPECT_EQ(ids(find(c.query)), c.ids) << c.query;
}

TEST_F(SearchIndexTest, GroupsHitsPerConversationWithMarkedSnippets) {
    auto r = find("検索");
    ASSERT_EQ(r.conversations.size(), 2u);
    const auto& s = r.conversations[0];
    EXPECT_EQ(s.conv_id, "search");
    EXPECT_TRUE(s.title_hit);
    // hits counts matching messages, not occurrences and not the title: message 1 has the word
    // twice but adds one, message 2 adds one. total_hits is 3 with the single matching message of
    // kyoto. The list of messages has 3 entries because the title match is put in front of the
    // two.
    EXPECT_EQ(s.hits, 2u);
    EXPECT_EQ(r.total_hits, 3u);
    ASSERT_EQ(s.messages.size(), 3u);
    EXPECT_EQ(s.messages[0].role, "title");
    EXPECT_EQ(marked(s.messages[0]), "全文[検索]の設計");
    // Both occurrences are marked although the message counts as one hit.
    EXPECT_EQ(marked(s.messages[1]), "全文[検索]エンジンを作りたい。[検索]は速く。");
    EXPECT_EQ(s.messages[2].place, 2);
    EXPECT_EQ(s.messages[2].role, "assistant");
    EXPECT_EQ(s.project, "Work");
    EXPECT_EQ(s.files.at("html"), std::vector<std::string>{"/saves/html/search.html"});

    // One character, words folded for case and accents, phrases, prefixes.
    EXPECT_EQ(marked(find("京").conversations[0].messages[0]), "Plan a trip to [京]都 in spring. 東[京]から行きます。");
    // The query is folded to match, but the snippet shows the original spelling with its capital
    // and accent.
    EXPECT_EQ(marked(find("cafe").conversations[0].messages[0]), "京都 has many temples. The [Café] near the station opens early.");
    // The words of a phrase share one mark, including the space between them.
    EXPECT_EQ(marked(find("\"memory allocation\"").conversations[0].messages[0]),
              "The parser is slow with [memory allocation] everywhere.");
    EXPECT_EQ(marked(find("temp*").conversations[0].messages[0]), "京都 has many [temples]. The Café near the station opens early.");
    // Copied by value on purpose: the results of find are a temporary, and a reference into them
    // would dangle after this statement.
    auto code = find("arena_alloc").conversations[0].messages[0];
    EXPECT_TRUE(code.in_code);
    // The line break and the four spaces of indentation come out as a single space. The tokenizer
    // splits arena_alloc at the underscore, yet the mark spans the whole name.
    EXPECT_EQ(marked(code), "def parse(tokens): return [arena_alloc](tokens)");
}

TEST_F(SearchIndexTest, LongMessagesShowTheTextAroundTheMatch) {
    // 400 times 21 bytes of filler precede the needle sentence and 400 times 18 follow it, about
    // 15600 bytes in all, so a snippet can't reach either end of the message.
    std::string text;
    for (int i = 0; i < 400; ++i) text += "filler words go here ";
    text += "the needle is here";
    for (int i = 0; i < 400; ++i) text += " more filler after";
    index_->put(conv("long", "Long", {msg(1, "assistant", text)}));
    auto r = find("needle");
    ASSERT_EQ(r.conversations.size(), 1u);
    const std::string s = marked(r.conversations[0].messages[0]);
    // rfind with position 0 can match only at the start, so this checks that the snippet begins
    // with the ellipsis for the text left out.
    EXPECT_EQ(s.rfind("…", 0), 0u) << s;
    EXPECT_NE(s.find("the [needle] is here"), std::string::npos) << s;
    // size() counts bytes, so the brackets and the three bytes of each ellipsis are included in
    // the limit.
    EXPECT_LT(s.size(), 260u);
}

TEST_F(SearchIndexTest, SortsByRelevanceOrDateAndPages) {
    // "python": parser has it in two of four messages, search in one of two.
    auto rel = find("python");
    ASSERT_EQ(rel.conversations.size(), 2u);
    EXPECT_GT(rel.conversations[0].score, rel.conversations[1].score);
    // The order flips: search is from 15 March and parser from 1 February, while relevance puts
    // parser first.
    EXPECT_EQ(ids(find("python", SortOrder::Date)), (std::vector<std::string>{"search", "parser"}));
    EXPECT_EQ(ids(find("検", SortOrder::Date)), (std::vector<std::string>{"kyoto", "search"}));

    // A conversation that comes back to the word again and again wins.
    index_->put(conv("many", "Notes", {msg(1, "user", "python"), msg(2, "assistant", "python"), msg(3, "user", "python")},
                     day(2024, 1, 1)));
    // "many" matches in three of three messages. Being dated 2024 it is the oldest of all, so its
    // first place can only come from the relevance score.
    EXPECT_EQ(ids(find("python")).front(), "many");

    // Offset 1 with limit 1 skips the best conversation and returns the second alone.
    SearchRequest page;
    page.query = "python";
    page.limit = 1;
    page.offset = 1;
    auto second = index_->search(page);
    // The total counts the matches before paging: parser, search and many.
    EXPECT_EQ(second.total_conversations, 3u);
    ASSERT_EQ(second.conversations.size(), 1u);
    // The page has to agree with the same position in the unpaged list, so ordering must not
    // depend on limit or offset.
    EXPECT_EQ(second.conversations[0].conv_id, ids(find("python"))[1]);
}

TEST_F(SearchIndexTest, PutReplacesAndRemoveForgets) {
    // Moves the clock away from the time of the fixture's own put, so the write time checked below
    // can only come from the put that follows.
    clock_.advance(60);
    index_->put(conv("parser", "Refactor the lexer", {msg(1, "user", "The lexer needs work.")}));
    // The new version has one message in place of four. Message text and code of the old version
    // must both leave the index, or searches would lead to text that no longer exists.
    EXPECT_TRUE(find("\"memory allocation\"").conversations.empty());
    EXPECT_TRUE(find("arena_alloc").conversations.empty());
    EXPECT_EQ(ids(find("lexer")), std::vector<std::string>{"parser"});
    // Still 3, because a put with the same vendor and id replaces the conversation instead of
    // adding a fourth.
    EXPECT_EQ(index_->stats().conversations, 3u);
    // The write time is stored as decimal text in milliseconds: (1735787045 + 60) * 1000 gives
    // "1735787105000".
    EXPECT_EQ(index_->meta(kMetaWrittenAt), std::to_string((1735787045LL + 60) * 1000));

    // The return value tells whether there was something to remove, so the second call with the
    // same key answers false without throwing.
    EXPECT_TRUE(index_->remove("claude", "parser"));
    EXPECT_FALSE(index_->remove("claude", "parser"));
    EXPECT_TRUE(find("lexer").conversations.empty());
    // Removing a conversation also takes away its file paths, while those of the others stay
    // known.
    EXPECT_FALSE(index_->knows_file("/saves/md/parser.md"));
    EXPECT_TRUE(index_->knows_file("/saves/md/kyoto.md"));
    // Paths are compared in normalised form, so a detour through ".." still names the stored file.
    EXPECT_TRUE(index_->knows_file("/saves/html/../html/kyoto.html"));
    EXPECT_FALSE(index_->knows_file("/etc/passwd"));
}

TEST_F(SearchIndexTest, WhatTheUserTypesNeverBreaksTheQuery) {
    // Unbalanced quotes, bare operators, FTS5 keywords, an SQL fragment, an emoji, an ideographic
    // space and half-typed filters. Each has to come back as a result, even an empty one, and not
    // as an exception.
    for (const char* q : {"\"", "\"\"", "*", "-", "-\"", "a OR", "NEAR(a b)", "col:x", "^a", "(a", "a\"b\"c", "'; DROP TABLE messages; --",
                          "😀", "　", "project:\"", "after:", "-python"}) {
        EXPECT_NO_THROW(find(q)) << q;
    }
    // The count shows that the DROP TABLE text was searched for and not executed.
    EXPECT_EQ(index_->stats().conversations, 3u);
    // An exclusion without a positive term starts from the whole index: parser and search contain
    // the word, so kyoto remains.
    EXPECT_EQ(ids(find("-python")), std::vector<std::string>{"kyoto"});
}

TEST_F(SearchIndexTest, AnotherConnectionsWritesAreSeen) {
    // Searching before the other write matters: index_ has then already read the old state, and
    // the second search shows that it doesn't hold on to it.
    EXPECT_TRUE(find("ramen").conversations.empty());
    {
        // The inner scope closes this second connection before index_ searches again.
        SearchIndex other(path_);
        other.put(conv("ramen", "Ramen", {msg(1, "user", "Best ramen in Sapporo?")}));
    }
    EXPECT_EQ(ids(find("ramen")), std::vector<std::string>{"ramen"});
}

TEST(SearchIndexFiles, ForeignOrOlderFilesAskForARebuild) {
    test::TempDir dir;
    const fs::path junk = dir.path() / "junk.sqlite3";
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the index opens the file.
    std::ofstream(junk) << "this is not a database at all, just some text that is long enough";
    SearchIndex a(junk);
    // Opening an unusable file in the default mode does not throw. It leaves an object that
    // reports needs_rebuild and refuses both reading and writing with SearchError.
    EXPECT_TRUE(a.needs_rebuild());
    EXPECT_THROW(a.search(SearchRequest{"x"}), SearchError);
    EXPECT_THROW(a.put(IndexedConversation{}), SearchError);

    const fs::path old = dir.path() / "old.sqlite3";
    { SearchIndex fresh(old); }
    // The index above created a valid file and closed it, so a plain connection can now change
    // nothing but the version number.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(old.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "PRAGMA user_version=999", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    // The file is an intact database, but its user_version differs from the one the index expects,
    // which is enough to ask for a rebuild.
    EXPECT_TRUE(SearchIndex(old).needs_rebuild());

    // Read-only access can't create the file, so a missing one throws in the constructor. The
    // default access created old.sqlite3 above.
    EXPECT_THROW(SearchIndex(dir.path() / "missing.sqlite3", SearchIndex::Access::ReadOnly), SearchError);
}

}  // namespace
}  // namespace ludra::search
