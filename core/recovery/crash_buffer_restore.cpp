// SPDX-License-Identifier: MIT
// Reading a buffer file back. A capture writes one batch per changed poll,
// and files of older builds hold hundreds of copies of a long conversation
// (newer ones are compacted): the first pass only
// classifies each line (meta, batch member, single line) and keeps its place
// in the file; the second pass reads the chosen lines in full.
#include "core/recovery/crash_buffer.hpp"

#include "core/base/base64.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/text_util.hpp"

#include <nlohmann/json.hpp>

#ifdef LUDRA_HAVE_SIMDJSON
#include <simdjson.h>
#endif

#include <cstdio>
#include <cstring>
#include <map>
#include <fstream>
#include <memory>
#include <unordered_map>

namespace ludra {
namespace fs = std::filesystem;
using PlainJson = nlohmann::json;

namespace {

// Kept in place of the line's text, so that memory holds a few bytes for each line however long
// the messages are. The length leaves out the line feed and a carriage return before it.
struct LinePlace {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
};

// The kind starts as Corrupt, so a classifier can return at once on a parse failure or a
// non-object. Which fields hold data depends on the kind: meta for Meta, the batch fields, seq and
// ts for Batch, msg_id for Single.
struct LineClass {
    enum Kind { Corrupt, Meta, Batch, Single, Ignored } kind = Corrupt;
    std::string batch_id;
    std::int64_t batch_index = 0, batch_size = 0;
    std::int64_t seq = 0;  // 0 when the line has none
    std::string ts;
    std::string msg_id;
    BufferMeta meta;
};

struct Batch {
    // Ordered by index, so walking it gives the messages in order even if their lines lie
    // otherwise in the file.
    std::map<std::int64_t, LinePlace> lines;  // index -> line
    std::int64_t size = 0;
    std::uint64_t last_line = 0;
    // When it was written: the highest "seq" and the latest "ts" of its lines.
    std::int64_t seq = 0;
    std::string ts;
    // Keys are distinct, so the count and both ends together rule out a gap. With size 3, {0,1,2}
    // passes, {0,2} fails on the count and {0,1,3} fails on the last key. The size test first
    // keeps begin() away from an empty map.
    bool complete() const {
        if (size <= 0 || static_cast<std::int64_t>(lines.size()) != size) return false;
        return lines.begin()->first == 0 && lines.rbegin()->first == size - 1;
    }
};

// An absent key and a value of another type both come back empty. The type test matters because
// get<std::string>() throws on a non-string.
std::string text_of(const PlainJson& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Whole numbers only (a boolean or 2.5 is not one).
std::optional<std::int64_t> whole(const PlainJson& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return std::nullopt;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_float()) {
        double d = it->get<double>();
        if (d == static_cast<double>(static_cast<std::int64_t>(d))) return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// The order of the tests decides: a true "_meta" wins over batch fields, and batch fields win over
// msg_id. A line with a batch_id but no usable index or size falls through and can still count as
// a single line. classify_fast must keep the same order, or the two builds would restore
// differently.
LineClass classify_parsed(const PlainJson& j) {
    LineClass c;
    if (!j.is_object()) return c;
    if (auto m = j.find("_meta"); m != j.end() && m->is_boolean() && m->get<bool>()) {
        c.kind = LineClass::Meta;
        c.meta = BufferMeta{text_of(j, "ts"), text_of(j, "title"), text_of(j, "url")};
        return c;
    }
    std::string bid = text_of(j, "batch_id");
    auto bi = whole(j, "batch_index"), bs = whole(j, "batch_size");
    if (!bid.empty() && bi && bs && *bi >= 0 && *bs >= 0) {
        c.kind = LineClass::Batch;
        c.batch_id = std::move(bid);
        c.batch_index = *bi;
        c.batch_size = *bs;
        c.seq = whole(j, "seq").value_or(0);
        c.ts = text_of(j, "ts");
        return c;
    }
    c.msg_id = text_of(j, "msg_id");
    // Valid JSON that nothing can be restored from is Ignored, which restore does not add to
    // skipped_lines; only Corrupt lines are counted there.
    c.kind = c.msg_id.empty() ? LineClass::Ignored : LineClass::Single;
    return c;
}

#ifdef LUDRA_HAVE_SIMDJSON
// The same decision on simdjson's tree, about ten times faster; it validates
// the whole line (a torn line does not parse).
LineClass classify_fast(simdjson::dom::parser& parser, const char* data, std::size_t len, std::size_t capacity) {
    LineClass c;
    simdjson::dom::element doc;
    // simdjson may read past the end of its input by up to its padding. With enough room behind
    // the line it parses in place; otherwise the last argument of parse makes it copy the line
    // into a padded buffer first.
    const bool padded = capacity >= len + simdjson::SIMDJSON_PADDING;
    if (parser.parse(reinterpret_cast<const std::uint8_t*>(data), len, !padded).get(doc) != simdjson::SUCCESS)
        return c;
    simdjson::dom::object obj;
    if (doc.get_object().get(obj) != simdjson::SUCCESS) return c;
    // The view points into memory the parser reuses at the next parse, so the text is copied out.
    // A missing key carries its error through the chain and ends as an empty string.
    auto str = [&](const char* key) {
        std::string_view v;
        return obj[key].get_string().get(v) == simdjson::SUCCESS ? std::string(v) : std::string();
    };
    auto num = [&](const char* key) -> std::optional<std::int64_t> {
        simdjson::dom::element e;
        if (obj[key].get(e) != simdjson::SUCCESS) return std::nullopt;
        std::int64_t i;
        // Integers are tried before doubles because get_double also accepts them and would lose
        // precision on large ones. An unsigned value beyond the signed range turns negative in the
        // cast, and as an index or size it then fails the >= 0 test.
        if (e.get_int64().get(i) == simdjson::SUCCESS) return i;
        std::uint64_t u;
        if (e.get_uint64().get(u) == simdjson::SUCCESS) return static_cast<std::int64_t>(u);
        double d;
        if (e.get_double().get(d) == simdjson::SUCCESS && d == static_cast<double>(static_cast<std::int64_t>(d)))
            return static_cast<std::int64_t>(d);
        return std::nullopt;
    };
    bool meta = false;
    if (obj["_meta"].get_bool().get(meta) == simdjson::SUCCESS && meta) {
        c.kind = LineClass::Meta;
        c.meta = BufferMeta{str("ts"), str("title"), str("url")};
        return c;
    }
    std::string bid = str("batch_id");
    auto bi = num("batch_index"), bs = num("batch_size");
    if (!bid.empty() && bi && bs && *bi >= 0 && *bs >= 0) {
        c.kind = LineClass::Batch;
        c.batch_id = std::move(bid);
        c.batch_index = *bi;
        c.batch_size = *bs;
        c.seq = num("seq").value_or(0);
        c.ts = str("ts");
        return c;
    }
    c.msg_id = str("msg_id");
    c.kind = c.msg_id.empty() ? LineClass::Ignored : LineClass::Single;
    return c;
}
#endif

// Fields of the wrong type become empty instead of failing the message, and a blank role becomes
// "message". Image blocks get only their reference here; restore fills in data_uri from the vault
// afterwards.
MessageRecord record_from_line(const PlainJson& j) {
    MessageRecord m;
    m.role = trim(text_of(j, "role"));
    if (m.role.empty()) m.role = "message";
    m.text = text_of(j, "content");
    std::string id = text_of(j, "msg_id");
    if (!id.empty()) m.msg_id = id;
    if (auto it = j.find("code_blocks"); it != j.end() && it->is_array()) {
        for (const auto& cb : *it) {
            if (!cb.is_object()) continue;
            CodeBlock b;
            b.body = text_of(cb, "body");
            b.lang = trim(text_of(cb, "lang"));
            b.title = text_of(cb, "title");
            b.artifact_kind = text_of(cb, "artifact_kind");
            b.media_type = text_of(cb, "media_type");
            m.code_blocks.push_back(std::move(b));
        }
    }
    if (auto it = j.find("image_blocks"); it != j.end() && it->is_array()) {
        for (const auto& ib : *it) {
            if (!ib.is_object()) continue;
            ImageBlock b;
            b.alt = text_of(ib, "alt");
            b.src = text_of(ib, "src");
            b.title = text_of(ib, "title");
            b.img_ref = text_of(ib, "img_ref");
            m.image_blocks.push_back(std::move(b));
        }
    }
    m.created_at = text_of(j, "created_at");
    m.display_role = text_of(j, "display_role");
    if (auto it = j.find("attachment_only"); it != j.end() && it->is_boolean()) m.attachment_only = it->get<bool>();
    return m;
}

// Vault file names are digests with an extension; anything else (a path
// written by hand into the file) is not followed.
bool plain_vault_name(const std::string& name) {
    // The permitted characters include no slash, backslash or colon, so a name cannot leave the
    // vault folder: "ab12.png" passes, "../ab12.png" does not. An empty reference stops here too.
    if (name.empty() || name.size() > 80) return false;
    for (char c : name)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '.')) return false;
    return name.find("..") == std::string::npos;
}

}  // namespace

// A failed open or read gives read_ok false and no content, while an empty file gives read_ok true
// with no messages, so callers must look at the flag to tell them apart. The buffer file itself is
// not changed.
RestoredBuffer BufferManager::restore(const fs::path& path) const {
    RestoredBuffer out;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        warn("crash_buffer restore failed", {{"path", path.string()}, {"error", "cannot open"}});
        out.read_ok = false;
        return out;
    }
    std::unordered_map<std::string, Batch> batches;
    std::unordered_map<std::string, LinePlace> singles;
    std::vector<std::string> single_order;
    bool saw_batch = false;

#ifdef LUDRA_HAVE_SIMDJSON
    simdjson::dom::parser parser;
#endif
    // Lines are read in blocks; each line is classified where it lies.
    constexpr std::size_t kBlock = 1 << 22;
    std::string buf;
    std::uint64_t buf_offset = 0;  // file offset of buf[0]
    std::uint64_t line_no = 0;
    std::string carry;
    bool eof = false;
    // The pointer refers into buf and is valid only during the call, so just offsets and copied
    // strings are kept. The capacity counts the bytes from data to the end of buf, which tells the
    // fast parser whether it has its padding.
    auto handle_line = [&](const char* data, std::size_t len, std::size_t capacity, std::uint64_t offset) {
        ++line_no;
        std::string_view view(data, len);
        if (!view.empty() && view.back() == '\r') view.remove_suffix(1);
        // Blank lines leave before classification; otherwise they would be counted as corrupt.
        if (trim_view(view).empty()) return;
        LineClass c;
#ifdef LUDRA_HAVE_SIMDJSON
        c = classify_fast(parser, view.data(), view.size(), capacity - (len - view.size()));
#else
        (void)capacity;
        // The false argument turns exceptions off: a torn line yields a discarded value and c
        // stays Corrupt.
        PlainJson j = PlainJson::parse(view, nullptr, false);
        if (!j.is_discarded()) c = classify_parsed(j);
#endif
        const LinePlace place{offset, static_cast<std::uint32_t>(view.size())};
        switch (c.kind) {
        case LineClass::Corrupt:
            ++out.skipped_lines;
            break;
        case LineClass::Meta:
            out.meta.push_back(std::move(c.meta));
            break;
        case LineClass::Batch: {
            saw_batch = true;
            Batch& b = batches[c.batch_id];
            // A repeated index replaces the earlier line, so the last one written counts.
            b.lines[c.batch_index] = place;
            b.size = std::max(b.size, c.batch_size);
            b.last_line = line_no;
            b.seq = std::max(b.seq, c.seq);
            // Times in the fixed form "2025-03-04T05:12:30Z" sort as text in time order, so a
            // string comparison finds the latest.
            if (c.ts > b.ts) b.ts = std::move(c.ts);
            break;
        }
        case LineClass::Single:
            // A message keeps the position of its first line but takes the content of its last:
            // lines a, b, a again restore as a, b, with a read from the third line.
            if (singles.find(c.msg_id) == singles.end()) single_order.push_back(c.msg_id);
            singles[c.msg_id] = place;
            break;
        case LineClass::Ignored:
            break;
        }
    };

    try {
        while (!eof) {
            // buf = carried partial line + next block, with room for the parser's padding.
            buf = std::move(carry);
            carry.clear();
            const std::size_t had = buf.size();
            buf.resize(had + kBlock + 64);
            in.read(buf.data() + had, static_cast<std::streamsize>(kBlock));
            const std::size_t got = static_cast<std::size_t>(in.gcount());
            // A short read at the end of the file sets the end and fail bits too, so only the bad
            // bit means a real error.
            if (in.bad()) throw std::runtime_error("read error");
            // When the file ends exactly on a block boundary, one more round reads 0 bytes and
            // then handles what was carried.
            eof = got < kBlock;
            const std::size_t filled = had + got;
            std::size_t start = 0;
            for (;;) {
                const void* nl = std::memchr(buf.data() + start, '\n', filled - start);
                if (!nl) break;
                std::size_t end = static_cast<const char*>(nl) - buf.data();
                handle_line(buf.data() + start, end - start, buf.size() - start, buf_offset + start);
                start = end + 1;
            }
            if (eof) {
                // The last line may lack its line feed, either whole or cut off by a crash;
                // parsing decides which.
                if (start < filled) handle_line(buf.data() + start, filled - start, buf.size() - start, buf_offset + start);
            } else {
                carry.assign(buf, start, filled - start);
                // The next buffer begins with the carried part, so its file offset advances by
                // start and not by the bytes read. If 4194304 bytes are filled and the last line
                // feed is at 4194000, start is 4194001, 303 bytes are carried and the offset grows
                // by 4194001.
                buf_offset += start;
            }
        }
    } catch (const std::exception& e) {
        warn("crash_buffer restore failed", {{"path", path.string()}, {"error", e.what()}});
        // What was collected before the error is dropped, so a partial read cannot pass for a
        // shorter conversation.
        out = RestoredBuffer{};
        out.read_ok = false;
        return out;
    }

    // The chosen lines, in order.
    std::vector<LinePlace> chosen;
    // One batch line in the file is enough for the single lines to be left out entirely.
    if (saw_batch) {
        const Batch* best = nullptr;
        // A complete batch is a state the conversation was in, and the newest
        // one is the state to restore, also when it is shorter (a message was
        // edited, and the conversation went on from there): newer by its
        // sequence, else its time; the larger only breaks a tie. Without a
        // complete batch, the one with the most lines.
        auto better = [](const Batch& a, const Batch& b) {  // is a better than b?
            // Completeness comes first: a complete batch of 10 beats an incomplete one with 12
            // lines. Between complete ones, a batch of 3 ending at seq 55 beats a batch of 12
            // ending at seq 52.
            const bool ca = a.complete(), cb = b.complete();
            if (ca != cb) return ca;
            if (ca) {
                if (a.seq != b.seq) return a.seq > b.seq;
                if (a.ts != b.ts) return a.ts > b.ts;
                return a.size != b.size ? a.size > b.size : a.last_line > b.last_line;
            }
            return a.lines.size() != b.lines.size() ? a.lines.size() > b.lines.size() : a.last_line > b.last_line;
        };
        // The map's iteration order is unspecified, but each line belongs to one batch, so
        // last_line differs between batches and the choice is the same on every run.
        for (const auto& [id, b] : batches)
            if (!best || better(b, *best)) best = &b;
        for (const auto& [index, place] : best->lines) chosen.push_back(place);
    } else {
        for (const auto& id : single_order) chosen.push_back(singles[id]);
    }

    std::ifstream again(path, std::ios::binary);
    std::string line;
    for (const auto& place : chosen) {
        line.resize(place.length);
        again.seekg(static_cast<std::streamoff>(place.offset));
        again.read(line.data(), place.length);
        if (!again) {
            // Without clearing the fail state every later seek and read would fail as well; this
            // way only the one message is lost.
            again.clear();
            continue;
        }
        PlainJson j = PlainJson::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) continue;
        out.messages.push_back(record_from_line(j));
    }

    // Images back from the vault.
    const fs::path vault = path.parent_path() / (path.stem().string() + ".images");
    for (auto& m : out.messages) {
        for (auto& ib : m.image_blocks) {
            if (!plain_vault_name(ib.img_ref)) continue;
            auto bytes = read_file(vault / ib.img_ref);
            // An image missing from the vault keeps its block with alt, src and title, only
            // without data_uri.
            if (!bytes) continue;
            auto dot = ib.img_ref.rfind('.');
            std::string ext = dot == std::string::npos ? std::string() : ib.img_ref.substr(dot + 1);
            ib.data_uri = "data:" + media_type_for_vault_extension(ext) + ";base64," + base64_encode(*bytes);
        }
    }

    if (out.skipped_lines > 0)
        info("crash_buffer restore skipped corrupt lines",
             {{"path", path.string()}, {"count", std::to_string(out.skipped_lines)}});
    return out;
}

}  // namespace ludra
