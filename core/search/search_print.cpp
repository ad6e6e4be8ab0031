// SPDX-License-Identifier: MIT
#include "core/search/search_print.hpp"

#include "core/search/rebuild.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include <ctime>

namespace ludra::search {
namespace fs = std::filesystem;

namespace {

std::string local_date(std::int64_t t) {
    // Ten dashes, as wide as a date, keep the titles in line when the time is unknown.
    if (t <= 0) return "----------";
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// For the JSON output, independent of the machine's time zone: 86400 gives "1970-01-02T00:00:00Z".
// An unknown time gives an empty string, not the dashes of local_date.
std::string iso_utc(std::int64_t t) {
    if (t <= 0) return {};
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Joins the parts without their marks: "foo " and the hit "bar" give "foo bar".
std::string plain(const std::vector<SnippetPart>& parts) {
    std::string s;
    for (const auto& p : parts) s += p.text;
    return s;
}

std::string place_label(const MessageHit& m) {
    if (m.role == "title") return "title";
    // Place 3 of role "user" with a match in code gives "#3 user (code)".
    return "#" + std::to_string(m.place) + " " + m.role + (m.in_code ? " (code)" : "");
}

}  // namespace

// Picks the one file to show for a conversation. The formats are tried in this order, and within a
// format the last path of the list wins: html with a.html and b.html beside a pdf gives b.html.
std::string preferred_file(const ConversationHit& hit) {
    for (const char* f : {"md", "html", "txt", "pdf"}) {
        auto it = hit.files.find(f);
        if (it != hit.files.end() && !it->second.empty()) return it->second.back();
    }
    // Formats outside the list come in the map's alphabetical order. With no path at all the
    // result is empty, and print_results then leaves the line out.
    for (const auto& [format, paths] : hit.files)
        if (!paths.empty()) return paths.back();
    return {};
}

void print_results(const SearchResults& results, std::ostream& out, bool color) {
    // Without color the three codes are empty strings, so the printing below needs no second
    // branch.
    const char* on = color ? "\x1b[1;31m" : "";
    const char* off = color ? "\x1b[0m" : "";
    const char* bold = color ? "\x1b[1m" : "";
    for (const auto& c : results.conversations) {
        out << local_date(c.date) << "  " << bold << c.title << off;
        if (!c.project.empty()) out << "  [" << c.project << "]";
        for (const auto& t : c.tags) out << "  #" << t;
        if (c.hits) out << "  (" << c.hits << (c.hits == 1 ? " hit)" : " hits)");
        out << "\n";
        if (auto f = preferred_file(c); !f.empty()) out << "    " << f << "\n";
        for (const auto& m : c.messages) {
            out << "    " << place_label(m) << ": ";
            for (const auto& p : m.snippet) {
                // The color is reset after each hit, so it does not run on into the text that
                // follows.
                if (p.hit) out << on << p.text << off;
                else out << p.text;
            }
            out << "\n";
        }
    }
    // Appears when the page holds fewer conversations than matched, such as "(20 of 57
    // conversations)".
    if (results.total_conversations > results.conversations.size()) {
        out << "(" << results.conversations.size() << " of " << results.total_conversations << " conversations)\n";
    }
}

std::string results_json(const SearchResults& results, std::string_view query) {
    using J = nlohmann::ordered_json;
    // ordered_json keeps the keys in the order they are set here; the plain json type would sort
    // them.
    J top = J::object();
    J list = J::array();
    for (const auto& c : results.conversations) {
        J r = J::object();
        r["vendor"] = c.vendor;
        r["id"] = c.conv_id;
        r["title"] = c.title;
        r["project"] = c.project;
        r["tags"] = c.tags;
        r["date"] = iso_utc(c.date);
        r["hits"] = c.hits;
        r["title_hit"] = c.title_hit;
        r["score"] = c.score;
        r["file"] = preferred_file(c);
        J files = J::object();
        for (const auto& [format, paths] : c.files) files[format] = paths;
        r["files"] = files;
        J msgs = J::array();
        for (const auto& m : c.messages) {
            J parts = J::array();
            for (const auto& p : m.snippet) parts.push_back(J{{"text", p.text}, {"hit", p.hit}});
            // "snippet" and "parts" carry the same text, once joined and once split with the hit
            // marks, so a reader that does not highlight can ignore the parts.
            msgs.push_back(J{{"place", m.place},
                             {"role", m.role},
                             {"time", iso_utc(m.time)},
                             {"in_code", m.in_code},
                             {"snippet", plain(m.snippet)},
                             {"parts", parts}});
        }
        r["messages"] = msgs;
        list.push_back(r);
    }
    top["query"] = std::string(query);
    top["total_conversations"] = results.total_conversations;
    top["total_hits"] = results.total_hits;
    top["results"] = list;
    // Indents by one space and leaves non-ASCII characters as they are. With the replace handler
    // invalid UTF-8 becomes U+FFFD; the default handler would throw and lose the whole output.
    return top.dump(1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

int run_search_command(const fs::path& index_path, std::string_view query, const PrintOptions& options,
                       std::ostream& out, std::ostream& err) {
    std::error_code ec;
    // Has to come before the index is opened: ReadWrite access would create an empty one, and the
    // search would then report no matches instead of a missing index.
    if (!fs::exists(index_path, ec)) {
        err << "No search index yet (" << index_path.string() << "): run with --reindex first.\n";
        return kExitError;
    }
    try {
        SearchIndex index(index_path, SearchIndex::Access::ReadWrite);
        if (index.needs_rebuild()) {
            err << "The search index must be rebuilt: run with --reindex.\n";
            return kExitError;
        }
        SearchRequest request;
        request.query = std::string(query);
        request.sort = options.sort;
        request.limit = options.limit;
        SearchResults results = index.search(request);
        // One part of the query that was not understood is enough to hold back all results; the
        // parts are named on err and out stays empty.
        if (!results.query.invalid.empty()) {
            err << "Not understood:";
            for (const auto& i : results.query.invalid) err << " " << i;
            err << "\n";
            return kExitError;
        }
        if (options.json) {
            out << results_json(results, query) << "\n";
        } else {
            print_results(results, out, options.color);
        }
        // Decided by the total, not by the page that was printed, so a script can tell "nothing
        // found" from "found" by the exit code.
        return results.total_conversations > 0 ? kExitMatched : kExitNothing;
    } catch (const std::exception& e) {
        err << "Search failed: " << e.what() << "\n";
        return kExitError;
    }
}

std::string progress_bar(std::size_t done, std::size_t total, std::size_t width) {
    // Rounds down: 3 of 8 at width 20 fills 7 and gives "[#######.............]  37% 3/8". The min
    // keeps width - filled from wrapping below zero when done exceeds total. A total of 0 counts
    // as finished.
    const std::size_t filled = total ? std::min(width, done * width / total) : width;
    const std::size_t pct = total ? done * 100 / total : 100;
    std::string s = "[" + std::string(filled, '#') + std::string(width - filled, '.') + "] ";
    std::string p = std::to_string(pct) + "%";
    // The percentage is padded to the four characters of "100%", so the counts after it do not
    // shift.
    s += std::string(p.size() < 4 ? 4 - p.size() : 0, ' ') + p + " " + std::to_string(done) + "/" + std::to_string(total);
    return s;
}

int run_reindex_command(const fs::path& index_path, const fs::path& save_dir, const fs::path& ledger_path,
                        std::ostream& out, std::ostream& err, bool bar) {
    try {
        // No real percentage is 101, so the first call draws the bar in any case.
        std::size_t last_pct = 101;
        auto stats = rebuild_index(index_path, save_dir, ledger_path, [&](std::size_t done, std::size_t total) {
            if (!bar) return;
            const std::size_t pct = total ? done * 100 / total : 100;
            // Redraws when the percentage changes: of 1000 steps, ten share one value and the
            // first of them draws. The last step is let through so that the bar ends on the full
            // count.
            if (pct == last_pct && done != total) return;
            last_pct = pct;
            // The carriage return overwrites the line before, and without a newline the flush is
            // what makes it visible. The bar goes to err, which leaves out for the summary.
            err << "\r" << progress_bar(done, total) << std::flush;
        });
        if (bar) err << "\n";
        // The seconds are cut to tenths, not rounded: 12.37 becomes 123 and then 12.3.
        out << "Indexed " << stats.conversations << " conversations (" << stats.messages << " messages) in "
            << static_cast<long>(stats.seconds * 10) / 10.0 << " s: " << index_path.string() << "\n";
        return 0;
    } catch (const std::exception& e) {
        // Ends the bar's line first, or the message would be written on the end of it.
        if (bar) err << "\n";
        err << "Rebuilding the search index failed: " << e.what() << "\n";
        return kExitError;
    }
}

// Returns nullopt when the arguments ask for no command-line work. Options not known here are
// skipped without an error.
std::optional<SearchCommand> parse_search_arguments(const std::vector<std::string>& args) {
    SearchCommand cmd;
    bool search = false, print = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--reindex") {
            cmd.reindex = true;
        } else if (a == "--search") {
            search = true;
            // The query: the words up to the next option.
            while (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) {
                // Words are joined by one space: --search foo bar --print gives "foo bar". Two
                // dashes end the query, one does not, so "-foo" stays a part of it. A second
                // --search adds to the same query.
                if (!cmd.query.empty()) cmd.query += ' ';
                cmd.query += args[++i];
            }
        } else if (a == "--print") {
            print = true;
        } else if (a == "--json") {
            cmd.print.json = true;
        } else if (a == "--color") {
            cmd.print.color = true;
        } else if (a == "--sort=date") {
            cmd.print.sort = SortOrder::Date;
        } else if (a.rfind("--limit=", 0) == 0) {
            try {
                // The 8 is the length of "--limit=". Values below 1 become 1, and a value that is
                // no number, or too large for a long, throws and leaves the default limit.
                cmd.print.limit = static_cast<std::size_t>(std::max(1L, std::stol(a.substr(8))));
            } catch (const std::exception&) {
            }
        }
    }
    // --search alone is not enough, it needs --print as well; --reindex stands on its own and may
    // carry a query.
    if (cmd.reindex || (search && print)) return cmd;
    return std::nullopt;
}

int run_search_cli(const SearchCommand& command, const fs::path& index_path, const fs::path& save_dir,
                   const fs::path& ledger_path, std::ostream& out, std::ostream& err) {
    if (command.reindex) {
        // Rebuilds first, so that a query given along with it searches the new index. A failed
        // rebuild ends the command without searching.
        const int rc = run_reindex_command(index_path, save_dir, ledger_path, out, err, true);
        if (rc != 0 || command.query.empty()) return rc;
    }
    // Just a note: the search runs all the same, and as the note goes to err, JSON on out stays
    // readable to a parser.
    if (index_freshness(index_path, save_dir, ledger_path) == Freshness::Older)
        err << "(The search index is older than the save folder: run with --reindex for the newest saves.)\n";
    return run_search_command(index_path, command.query, command.print, out, err);
}

}  // namespace ludra::search
