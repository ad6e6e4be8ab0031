// SPDX-License-Identifier: MIT
// The per-archive index of a Claude export.
//
// A real export's conversations.json reaches hundreds of MB, and the import
// page asks for the list, the sizes and then every chosen conversation one
// request at a time. Parsing the member for each request would inflate and
// parse it N+2 times, so the archive is read once into an index, cached in
// the process and keyed by the archive's path, size and modification time
// (a changed file is a different key and is read afresh):
//
// - Building streams each conversations.json member: inflating runs on a
//   helper thread while this thread scans the bytes for the top-level array's
//   elements (strings, escapes and nesting only), and parses one element at a
//   time with simdjson into the few facts a summary and an estimate need.
//   Memory holds one inflated chunk, the element being parsed and the index;
//   never the whole member.
// - For every conversation with an id the index keeps its summary (when it
//   can be listed), its text size for the estimate, and the member and byte
//   range of its JSON in the inflated member.
// - Loading one conversation re-reads only that byte range: the member's
//   access points (member_stream_p.hpp) let inflate resume within 1 MiB of
//   it, so a request inflates about 1.5 MiB instead of the whole member.
//
// Conversations are read one by one: a conversation that is not valid JSON
// is skipped and the ones after it are still listed; a member whose JSON
// breaks off, or whose data is damaged, keeps what was read before that
// point. Each such loss is kept as a ReadProblem, so that the page can say
// what could not be read instead of showing a shorter list in silence.
#pragma once

#include "core/import/member_stream_p.hpp"
#include "core/import/vendor_reader.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace ludra {

struct IndexedConversation {
    std::string conv_id;
    std::size_t member = 0;  // position in ExportIndex::members
    std::uint64_t offset = 0, length = 0;
    std::uint64_t text_bytes = 0;
    std::optional<ConversationSummary> summary;  // none: not listed
};

class ExportIndex {
public:
    // Reads every conversations.json member of the archive.
    static std::shared_ptr<const ExportIndex> build(const ExportZip& zip);

    // Listed conversations, newest first; equal times keep archive order.
    std::vector<ConversationSummary> listing() const;
    // The stored conversation object (as in the export), or none.
    std::optional<nlohmann::ordered_json> load(const ExportZip& zip, const std::string& conv_id) const;
    // Every conversation with an id, in archive order.
    const std::vector<IndexedConversation>& conversations() const { return conversations_; }
    const std::vector<import_detail::MemberAccess>& members() const { return members_; }
    // What could not be read.
    const ReadReport& report() const { return report_; }

private:
    std::vector<import_detail::MemberAccess> members_;
    ReadReport report_;
    std::vector<IndexedConversation> conversations_;
    std::vector<std::size_t> listing_order_;
    std::unordered_map<std::string, std::size_t> by_id_;  // first conversation with the id
};

// The cached index of this archive, built on first use.
std::shared_ptr<const ExportIndex> export_index_for(const ExportZip& zip);
// Forgets every cached index (tests and benchmarks).
void clear_export_index_cache();

}  // namespace ludra
