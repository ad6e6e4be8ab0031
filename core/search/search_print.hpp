// SPDX-License-Identifier: MIT
// `--search QUERY --print [--json]` and `--reindex` without a browser: the
// results on the terminal, exit statuses like grep's.
#pragma once

#include "core/search/search_index.hpp"

#include <filesystem>
#include <optional>
#include <vector>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace ludra::search {

struct PrintOptions {
    bool json = false;
    bool color = false;  // highlight matches with terminal colours
    SortOrder sort = SortOrder::Relevance;
    std::size_t limit = 20;
};

// Exit statuses, as grep has them.
inline constexpr int kExitMatched = 0;
inline constexpr int kExitNothing = 1;
inline constexpr int kExitError = 2;

// One result block per conversation: date, title, file, then a line per
// matching message with its snippet.
void print_results(const SearchResults& results, std::ostream& out, bool color);
// The results as one JSON object.
std::string results_json(const SearchResults& results, std::string_view query);

// The file a terminal user opens: Markdown, else HTML, text, PDF.
std::string preferred_file(const ConversationHit& hit);

// Searches the index at `index_path` and prints; returns 0 when something
// matched, 1 when nothing did, 2 on an error (no index, an unreadable one,
// a filter not understood), with the reason on `err`.
int run_search_command(const std::filesystem::path& index_path, std::string_view query, const PrintOptions& options,
                       std::ostream& out, std::ostream& err);

// Rebuilds the index with a progress bar on `err` (when `bar`); 0 or 2.
int run_reindex_command(const std::filesystem::path& index_path, const std::filesystem::path& save_dir,
                        const std::filesystem::path& ledger_path, std::ostream& out, std::ostream& err, bool bar);

// The command line's search options: `--reindex`, or `--search QUERY
// --print` with `--json`, `--color`, `--sort=date` and `--limit=N`. None when
// the arguments ask for neither (`--search` without `--print` is the
// search page's).
struct SearchCommand {
    bool reindex = false;
    std::string query;
    PrintOptions print;
};
std::optional<SearchCommand> parse_search_arguments(const std::vector<std::string>& args);

// Runs the command; the exit status.
int run_search_cli(const SearchCommand& command, const std::filesystem::path& index_path,
                   const std::filesystem::path& save_dir, const std::filesystem::path& ledger_path, std::ostream& out,
                   std::ostream& err);

// "[#######.....]  42% 1234/2807" for the terminal.
std::string progress_bar(std::size_t done, std::size_t total, std::size_t width = 30);

}  // namespace ludra::search
