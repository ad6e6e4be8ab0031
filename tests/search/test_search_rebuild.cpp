// SPDX-License-Identifier: MIT
// Rebuilding from a save folder as the program leaves it (Markdown files
// from the real renderer, the ledger from the real ledger writer), the
// staleness check, and the terminal commands.
#include "core/search/rebuild.hpp"

#include "core/base/fs_util.hpp"
#include "core/render/renderers.hpp"
#include "core/save/import_ledger.hpp"
#include "core/search/search_index.hpp"
#include "core/search/search_print.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace ludra::search {
namespace {
namespace fs = std::filesystem;

// Sets up a save folder with three ledger records: c1 and c2 have two messages each in a rendered
// Markdown file, while c3 has only an HTML file. The counts in the tests, 3 conversations and 4
// messages, follow from this.
class SearchRebuild : public testing::Test {
protected:
    void SetUp() override {
        save_ = env_.root() / "Saves";
        index_path_ = env_.data_dir() / "search_index.sqlite3";
        save_conversation("c1", "Kyoto trip", {{"user", "Where to eat ramen in 京都?"}, {"assistant", "Try the ramen street near the station."}});
        save_conversation("c2", "Database migration", {{"user", "Plan the migration to PostgreSQL."},
                                                       {"assistant", "First dump the schema:\n\n```sql\nSELECT * FROM accounts;\n```"}});
        // A record whose Markdown file is gone but whose HTML file stays.
        fs::create_directories(save_ / "html");
        test::write_text(save_ / "html" / "Old notes.html", "<html></html>");
        // Both paths go into the ledger, although only the HTML file was written. The rebuild has
        // to notice the missing one by itself.
        const std::vector<std::string> paths{(save_ / "md" / "Old notes.md").string(), (save_ / "html" / "Old notes.html").string()};
        record_saved_conversation(save_, "claude", "c3", "Old notes", &paths);
    }

    // Goes through the same two steps as a save, rendering the Markdown and then recording its
    // path in the ledger. The title doubles as the file name, so it must be usable as one and
    // differ between conversations.
    void save_conversation(const std::string& id, const std::string& title,
                           const std::vector<std::pair<std::string, std::string>>& messages) {
        MessageList list;
        for (const auto& [role, text] : messages) {
            MessageRecord m;
            m.role = role;
            m.text = text;
            list.push_back(m);
        }
        RenderArgs args;
        args.title = title;
        args.url = "https://claude.ai/chat/" + id;
        // The ledger call below gets no time, so the date the index reports later can only be read
        // back from the Markdown.
        args.ts = "2025-03-02 10:00:00";
        // args holds a pointer to the local list, which therefore has to live until
        // render_markdown has returned.
        args.messages = &list;
        args.settings = std::make_shared<SettingsSnapshot>();
        const fs::path md = save_ / "md" / (title + ".md");
        test::write_text(md, render_markdown(args));
        const std::vector<std::string> paths{md.string()};
        record_saved_conversation(save_, "claude", id, title, &paths);
    }

    std::vector<std::string> find(SearchIndex& index, const std::string& q) {
        std::vector<std::string> out;
        for (const auto& c : index.search(SearchRequest{q}).conversations) out.push_back(c.conv_id);
        return out;
    }

    test::TempAppEnv env_;
    fs::path save_, index_path_;
};

TEST_F(SearchRebuild, IndexesEveryRecordOfTheSaveFolderWithProgress) {
    std::vector<std::pair<std::size_t, std::size_t>> calls;
    // The callback gets the number done and the total; the calls are kept in order for the checks
    // below.
    auto stats = rebuild_index(index_path_, save_, store_path(), [&](std::size_t d, std::size_t t) { calls.emplace_back(d, t); });
    EXPECT_EQ(stats.conversations, 3u);
    // Two messages each from c1 and c2. c3 adds none but still counts as a conversation, because
    // its title can be searched.
    EXPECT_EQ(stats.messages, 4u);
    EXPECT_EQ(stats.without_markdown, 1u);
    // Stops here if no progress was reported, since front() and back() on an empty vector are
    // undefined.
    ASSERT_FALSE(calls.empty());
    // Progress starts with 0 of 3, before any record is done, and ends with 3 of 3, so a progress
    // bar can show both ends.
    EXPECT_EQ(calls.front(), std::make_pair(std::size_t{0}, std::size_t{3}));
    EXPECT_EQ(calls.back(), std::make_pair(std::size_t{3}, std::size_t{3}));
    // Not strictly rising: the same number may be reported twice, but it must not fall.
    for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_GE(calls[i].first, calls[i - 1].first);

    SearchIndex index(index_path_);
    EXPECT_EQ(find(index, "ramen"), std::vector<std::string>{"c1"});
    EXPECT_EQ(find(index, "京都"), std::vector<std::string>{"c1"});
    EXPECT_EQ(find(index, "accounts"), std::vector<std::string>{"c2"});  // inside the fenced SQL
    EXPECT_EQ(find(index, "notes"), std::vector<std::string>{"c3"});     // the title only
    auto r = index.search(SearchRequest{"ramen role:assistant"});
    ASSERT_EQ(r.conversations.size(), 1u);
    EXPECT_EQ(r.conversations[0].title, "Kyoto trip");
    // Places count from 1, so the assistant's answer is 2. It is the first entry because "ramen"
    // is not in the title and the role filter leaves out the user's message.
    EXPECT_EQ(r.conversations[0].messages[0].place, 2);
    // The time written as text in the Markdown is taken as local time. The modification time of
    // the file, which is that of the test run, must not be used.
    EXPECT_EQ(r.conversations[0].updated_at, parse_local_time("2025-03-02 10:00:00"));
    // at(0) throws if nothing was found, which fails the test cleanly, where an index operator
    // would be undefined.
    auto old = index.search(SearchRequest{"notes"}).conversations.at(0);
    EXPECT_EQ(old.files.count("md"), 0u);  // the file that is gone is not offered
    EXPECT_EQ(old.files.at("html").size(), 1u);
    EXPECT_TRUE(index.knows_file(save_ / "md" / "Kyoto trip.md"));
}

TEST_F(SearchRebuild, FreshnessFollowsTheLedgerAndTheSaveFolder) {
    // Nothing has created the index yet, and asking about its state is no error.
    EXPECT_EQ(index_freshness(index_path_, save_, store_path()), Freshness::Missing);
    rebuild_index(index_path_, save_, store_path());
    EXPECT_EQ(index_freshness(index_path_, save_, store_path()), Freshness::Fresh);
    // An index belongs to the save folder it was built from. For another folder it counts as
    // wrong, even though the ledger has not changed.
    EXPECT_EQ(index_freshness(index_path_, env_.root() / "Elsewhere", store_path()), Freshness::OtherFolder);

    // A save the index did not hear of leaves the ledger newer.
    fs::last_write_time(store_path(), fs::file_time_type::clock::now() + std::chrono::hours(1));
    // The ledger's time was set an hour ahead because two real writes could fall too close
    // together to tell apart.
    EXPECT_EQ(index_freshness(index_path_, save_, store_path()), Freshness::Older);
    // The writer's put after that save brings the index level again.
    {
        // The scope closes the index before the next check, so the put is complete in the file.
        SearchIndex index(index_path_);
        IndexedConversation c;
        c.vendor = "claude";
        c.conv_id = "c4";
        c.title = "New";
        index.put(c);
    }
    // Takes the ledger back from the future to just before the put. The write time kept in the
    // index is then the later of the two, as after a normal save.
    fs::last_write_time(store_path(), fs::file_time_type::clock::now() - std::chrono::seconds(5));
    EXPECT_EQ(index_freshness(index_path_, save_, store_path()), Freshness::Fresh);

    // Replaces the index with text that is no database. The check has to answer Unusable instead
    // of throwing, and the rebuild after it has to work without the old contents.
    std::ofstream(index_path_, std::ios::trunc) << "garbage that is no database file, long enough to be read as a header";
    EXPECT_EQ(index_freshness(index_path_, save_, store_path()), Freshness::Unusable);
    rebuild_index(index_path_, save_, store_path());
    EXPECT_EQ(index_freshness(index_path_, save_, store_path()), Freshness::Fresh);
}

TEST_F(SearchRebuild, AnOpenIndexSeesTheRebuiltOne) {
    rebuild_index(index_path_, save_, store_path());
    // This object stays open across the second rebuild, as in a running program while the index is
    // rebuilt.
    SearchIndex open(index_path_);
    EXPECT_EQ(find(open, "postgresql"), std::vector<std::string>{"c2"});
    save_conversation("c5", "Sourdough", {{"user", "How long should sourdough rise?"}});
    rebuild_index(index_path_, save_, store_path());
    // c5 was saved after the index was opened, so finding it shows that the open object moved on
    // to the rebuilt contents without being reopened.
    EXPECT_EQ(find(open, "sourdough"), std::vector<std::string>{"c5"});
    // The rebuild starts from the whole ledger, so the earlier conversations are there again as
    // well.
    EXPECT_EQ(find(open, "postgresql"), std::vector<std::string>{"c2"});
    // No rebuild leaves its working file behind.
    for (const auto& e : fs::directory_iterator(index_path_.parent_path()))
        EXPECT_EQ(e.path().filename().string().find(".rebuild-"), std::string::npos) << e.path();
}

TEST_F(SearchRebuild, TerminalCommandsAnswerLikeGrep) {
    std::ostringstream out, err;
    // Without an index the command fails and names the option that builds one. An empty result
    // would look as if nothing matched.
    EXPECT_EQ(run_search_command(index_path_, "ramen", {}, out, err), kExitError);
    EXPECT_NE(err.str().find("--reindex"), std::string::npos);

    // The two streams are shared by all the steps. Emptying them first makes sure a check sees
    // only the output of the command just run.
    out.str("");
    err.str("");
    EXPECT_EQ(run_reindex_command(index_path_, save_, store_path(), out, err, true), 0);
    // The progress bar goes to err and the summary to out, so redirected output holds no bar. 3/3
    // counts the records, including the one without Markdown.
    EXPECT_NE(err.str().find("[##############################] 100% 3/3"), std::string::npos) << err.str();
    EXPECT_NE(out.str().find("Indexed 3 conversations (4 messages)"), std::string::npos) << out.str();

    out.str("");
    EXPECT_EQ(run_search_command(index_path_, "ramen", {}, out, err), kExitMatched);
    const std::string text = out.str();
    // Both messages of c1 contain the word, hence 2 hits, and the date is the one rendered into
    // the Markdown.
    EXPECT_NE(text.find("2025-03-02  Kyoto trip  (2 hits)"), std::string::npos) << text;
    EXPECT_NE(text.find((save_ / "md" / "Kyoto trip.md").string()), std::string::npos) << text;
    // The number after "#" is the place of the message in its conversation.
    EXPECT_NE(text.find("#1 user: Where to eat ramen in 京都?"), std::string::npos) << text;

    PrintOptions colour;
    colour.color = true;
    out.str("");
    EXPECT_EQ(run_search_command(index_path_, "ramen", colour, out, err), kExitMatched);
    // The match alone is wrapped: the first sequence switches to bold red and the second resets
    // it, so the rest of the line keeps its normal look.
    EXPECT_NE(out.str().find("\x1b[1;31mramen\x1b[0m"), std::string::npos);

    PrintOptions json;
    json.json = true;
    out.str("");
    EXPECT_EQ(run_search_command(index_path_, "京都", json, out, err), kExitMatched);
    auto j = nlohmann::json::parse(out.str());
    EXPECT_EQ(j["query"], "京都");
    EXPECT_EQ(j["total_conversations"], 1);
    EXPECT_EQ(j["results"][0]["title"], "Kyoto trip");
    // The snippet is cut at the match: part 0 is "Where to eat ramen in ", part 1 the match,
    // marked with hit, and part 2 the question mark.
    EXPECT_EQ(j["results"][0]["messages"][0]["parts"][1]["text"], "京都");
    EXPECT_EQ(j["results"][0]["messages"][0]["parts"][1]["hit"], true);

    out.str("");
    // Finding nothing has its own exit code and prints nothing to out, even without the JSON
    // option, so scripts can tell it from a failure.
    EXPECT_EQ(run_search_command(index_path_, "nothing-here", {}, out, err), kExitNothing);
    EXPECT_EQ(out.str(), "");
    err.str("");
    // A faulty filter makes the whole command fail although "ramen" alone would match. Ignoring it
    // would give results the user did not ask for, so the message quotes it.
    EXPECT_EQ(run_search_command(index_path_, "ramen after:2025-13-40", {}, out, err), kExitError);
    EXPECT_NE(err.str().find("after:2025-13-40"), std::string::npos);
}

}  // namespace
}  // namespace ludra::search
