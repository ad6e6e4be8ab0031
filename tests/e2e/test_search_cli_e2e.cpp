// SPDX-License-Identifier: MIT
// The real program in the terminal: --reindex builds the index from the save
// folder with a progress bar, --search QUERY --print answers like grep.
#include "core/render/renderers.hpp"
#include "core/save/import_ledger.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ludra {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Prepares one saved conversation without running a save: the Markdown file comes from the real
// renderer and is entered in the ledger by hand. Each run() is a new process, so the index passes
// from one to the next only through the data folder on disk.
class SearchCommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        // The program saves into the "Claude_Ludra_Log" folder of SAVE_DIRECTORY.
        save_ = env_.root() / "Saves" / "Claude_Ludra_Log";
        MessageList list;
        for (const auto& [role, text] : std::vector<std::pair<std::string, std::string>>{
                 {"user", "Which temples in 京都 open early?"}, {"assistant", "Kiyomizu-dera opens at six."}}) {
            MessageRecord m;
            m.role = role;
            m.text = text;
            list.push_back(m);
        }
        RenderArgs args;
        args.title = "Kyoto temples";
        args.ts = "2025-03-02 10:00:00";
        args.messages = &list;
        args.settings = std::make_shared<SettingsSnapshot>();
        const fs::path md = save_ / "md" / "Kyoto temples.md";
        test::write_text(md, render_markdown(args));
        const std::vector<std::string> paths{md.string()};
        record_saved_conversation(save_, "claude", "k1", "Kyoto temples", &paths);
    }

    // Each call needs its own name, which becomes the log file. A process that does not end gives
    // -1, which matches none of the expected exit codes.
    std::pair<int, std::string> run(const std::vector<std::string>& args, const std::string& name) {
        const fs::path log = env_.root() / (name + ".out");
        test::ChildProcess p(test::program_path(), args,
                             {{"Claude_Ludra_DATA_DIR", env_.data_dir().string()},
                              {"LOCALAPPDATA", env_.local_app_data().string()},
                              {"SAVE_DIRECTORY", save_.parent_path().string()},
                              {"DISPLAY", std::nullopt},
                              {"QT_QPA_PLATFORM", "offscreen"},
                              {"HOME", (env_.root() / "home").string()}},
                             log);
        auto status = p.wait(60s);
        EXPECT_TRUE(status.has_value()) << name << " did not end";
        return {status.value_or(-1), test::read_text(log)};
    }

    test::TempAppEnv env_;
    fs::path save_;
};

// The steps build on each other: the first search must run before an index exists, the later ones
// need what --reindex wrote. The exit codes follow grep: 0 for a hit, 1 for none, 2 for an error.
TEST_F(SearchCommandLine, ReindexThenSearchLikeGrep) {
    auto [missing, missing_out] = run({"--search", "temples", "--print"}, "missing");
    EXPECT_EQ(missing, 2) << missing_out;
    EXPECT_NE(missing_out.find("--reindex"), std::string::npos) << missing_out;

    auto [built, built_out] = run({"--reindex"}, "reindex");
    EXPECT_EQ(built, 0) << built_out;
    // The fixture holds one conversation, hence 1/1.
    EXPECT_NE(built_out.find("100% 1/1"), std::string::npos) << built_out;
    EXPECT_TRUE(fs::exists(env_.data_dir() / "search_index.sqlite3"));

    auto [found, found_out] = run({"--search", "京都", "--print"}, "found");
    EXPECT_EQ(found, 0) << found_out;
    EXPECT_NE(found_out.find("Kyoto temples"), std::string::npos) << found_out;
    EXPECT_NE(found_out.find("Kyoto temples.md"), std::string::npos) << found_out;
    EXPECT_NE(found_out.find("Which temples in 京都 open early?"), std::string::npos) << found_out;

    // The two words arrive as separate arguments and are joined with a space into one query. The
    // lower-case "kiyomizu" must still find "Kiyomizu-dera".
    auto [json, json_out] = run({"--search", "kiyomizu", "opens", "--print", "--json"}, "json");
    EXPECT_EQ(json, 0) << json_out;
    // Skips any lines printed ahead of the JSON. With no brace in the output, substr throws and
    // the test fails.
    auto j = nlohmann::json::parse(json_out.substr(json_out.find('{')));
    EXPECT_EQ(j["query"], "kiyomizu opens");
    // Only the assistant's message contains these words, so the role shows that the matching
    // message was returned and not simply the first.
    EXPECT_EQ(j["results"][0]["messages"][0]["role"], "assistant");

    EXPECT_EQ(run({"--search", "pagoda", "--print"}, "nothing").first, 1);
    // "someday" is not a date, so the query is an error (2) and not a search without hits (1).
    EXPECT_EQ(run({"--search", "before:someday", "--print"}, "bad").first, 2);
}

}  // namespace
}  // namespace ludra
