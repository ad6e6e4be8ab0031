// SPDX-License-Identifier: MIT
#include "core/recovery/crash_buffer.hpp"

#include "core/base/base64.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/text_util.hpp"
#include "core/base/tool_config.hpp"
#include "core/recovery/buffer_files_p.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#ifdef LUDRA_HAVE_SIMDJSON
#include <simdjson.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace ludra {
namespace fs = std::filesystem;
using J = nlohmann::ordered_json;
namespace bf = buffer_files;

// --- helpers -----------------------------------------------------------------

BufferLogger BufferLogger::process() {
    BufferLogger l;
    l.info = [](std::string_view m, const LogContext& c) { log_info(m, c); };
    l.warning = [](std::string_view m, const LogContext& c) { log_warning(m, c); };
    return l;
}

fs::path default_buffer_dir(std::string_view subdir) { return local_app_data_dir() / fs::path(std::string(subdir)); }

namespace {

// Plain ASCII ranges, so the result doesn't depend on the locale and bytes of non-ASCII letters
// are refused.
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
// Empty text fails, which is how the file name parser rejects names with an empty piece.
bool all_of(std::string_view s, bool (*pred)(char)) {
    return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}
bool id_char(char c) { return is_alnum(c) || c == '-'; }
bool start_char(char c) { return (c >= '0' && c <= '9') || c == 'T' || c == 'Z' || c == '-'; }

// Letters, digits and "-" only: an id taken from a page address never
// reaches the file system with a path separator in it.
std::string clean_id(std::string_view id) {
    std::string out;
    for (char c : trim_view(id))
        if (id_char(c)) out += c;
    return out;
}

std::string clean_platform(std::string_view p) {
    std::string out;
    for (char c : trim_view(p))
        if (is_alnum(c)) out += c;
    // Dropping "_" here matters: it separates the pieces of a buffer file name, so a platform
    // containing one would make the name unreadable to parse_buffer_file_name.
    return out.empty() ? std::string("unknown") : out;
}

std::string utc_text(const char* fmt) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, fmt, &tm);
    return buf;
}

// Indent -1 keeps the record on one line, as the line-based file needs. Non-ASCII text stays as it
// is, and invalid UTF-8 is replaced where the default handler would throw.
std::string dump_line(const J& j) { return j.dump(-1, ' ', false, J::error_handler_t::replace); }

// A compaction cut short by a crash can leave its temporary ("<file>.<random>.tmp")
// beside the file; it goes with the file.
void remove_compaction_leftovers(const fs::path& file) {
    // The dot after the full file name keeps the match to this buffer: "a.jsonl." fits
    // "a.jsonl.x1.tmp" but not "a.jsonl2.x1.tmp".
    const std::string prefix = file.filename().string() + ".";
    std::error_code ec;
    for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (starts_with(name, prefix) && ends_with(name, ".tmp")) {
            // A separate error code, so that one file that can't be removed doesn't end the walk
            // through the folder.
            std::error_code rm;
            fs::remove(it->path(), rm);
        }
    }
}

}  // namespace

std::string utc_iso_now() { return utc_text("%Y-%m-%dT%H:%M:%SZ"); }

std::string sha256_hex(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 0xF];
    }
    return out;
}

// Hashes the content exactly as given, without trimming, so a change in white space alone counts
// as new content.
std::string buffer_content_hash(std::string_view content) { return "sha256:" + sha256_hex(content); }

// The media type is trimmed and lower-cased first. Unknown types get "bin", so an image is still
// stored when its type isn't listed.
std::string vault_extension_for_media_type(std::string_view media_type) {
    std::string m = to_lower_ascii(trim_view(media_type));
    if (m == "image/png") return "png";
    if (m == "image/jpeg" || m == "image/jpg") return "jpg";
    if (m == "image/gif") return "gif";
    if (m == "image/webp") return "webp";
    if (m == "image/svg+xml") return "svg";
    if (m == "image/bmp") return "bmp";
    return "bin";
}

// Reverse of vault_extension_for_media_type, though not exactly: "image/jpg" is stored as "jpg"
// and comes back as "image/jpeg", and an unlisted type comes back as "application/octet-stream".
std::string media_type_for_vault_extension(std::string_view ext) {
    std::string e = to_lower_ascii(ext);
    if (e == "png") return "image/png";
    if (e == "jpg" || e == "jpeg") return "image/jpeg";
    if (e == "gif") return "image/gif";
    if (e == "webp") return "image/webp";
    if (e == "svg") return "image/svg+xml";
    if (e == "bmp") return "image/bmp";
    return "application/octet-stream";
}

std::optional<BufferName> parse_buffer_file_name(std::string_view name, std::string_view platform) {
    // These two tests also guarantee that the name is long enough for the substr below, which cuts
    // the 6 characters of ".jsonl".
    if (!starts_with(name, "buffer_") || !ends_with(name, ".jsonl")) return std::nullopt;
    // Ids and start times hold no "_", so a valid name splits into exactly four pieces:
    // "buffer_web_abc-1_T1Z.jsonl" gives "buffer", "web", "abc-1" and "T1Z".
    auto pieces = split(name.substr(0, name.size() - 6), '_');
    if (pieces.size() != 4 || pieces[0] != "buffer") return std::nullopt;
    if (!all_of(pieces[1], is_alnum) || !all_of(pieces[2], id_char) || !all_of(pieces[3], start_char))
        return std::nullopt;
    // An empty platform accepts buffers of every platform.
    if (!platform.empty() && pieces[1] != platform) return std::nullopt;
    return BufferName{pieces[1], pieces[2], pieces[3]};
}

// --- manager -------------------------------------------------------------------

BufferManager::BufferManager(std::string platform, fs::path buffer_dir, bool enabled, std::optional<int> days,
                             std::optional<BufferLogger> logger)
    : platform_(clean_platform(platform)), dir_(std::move(buffer_dir)), enabled_(enabled), logger_(std::move(logger)) {
    // Zero and negative values are ignored: they would put the cutoff of auto_purge at the present
    // or in the future, and every buffer older than that would go.
    if (days && *days > 0) days_ = days;
    if (enabled_) prepare_folder();
}

// Both the logger and its single callbacks may be unset; the message is then dropped.
void BufferManager::info(std::string_view msg, const LogContext& ctx) const {
    if (logger_ && logger_->info) logger_->info(msg, ctx);
}
void BufferManager::warn(std::string_view msg, const LogContext& ctx) const {
    if (logger_ && logger_->warning) logger_->warning(msg, ctx);
}

// Runs in the constructor and again on each open, so a folder deleted in between is made anew. A
// mode that couldn't be tightened is only logged and still counts as success.
bool BufferManager::prepare_folder() {
    std::string error;
    bool mode_failed = false;
    if (!bf::make_private_dir(dir_, &error, &mode_failed)) {
        warn("crash_buffer mkdir failed", {{"path", dir_.string()}, {"error", error}});
        return false;
    }
    // A folder of someone else (or a file system without modes) stays as it is.
    if (mode_failed) info("crash_buffer ACL apply skipped", {{"path", dir_.string()}});
    return true;
}

// Maps "x.jsonl" to "x.images" in the same folder. Any other name gives an empty path, which
// callers must test before they create, rename or delete anything.
fs::path BufferManager::vault_dir_for(const fs::path& file) const {
    std::string name = file.filename().string();
    if (!ends_with(name, ".jsonl")) return {};
    return file.parent_path() / (name.substr(0, name.size() - 6) + ".images");
}

std::optional<BufferHandle> BufferManager::open(std::optional<std::string> conversation_id,
                                                const BufferOpenOptions& options) {
    if (!enabled_) return std::nullopt;
    // The result isn't needed here: without the folder, creating the file below fails and is
    // reported there.
    prepare_folder();
    std::string id = conversation_id ? clean_id(*conversation_id) : std::string();
    const bool pending = id.empty();
    // Without a usable id the buffer gets a random placeholder, which rename_to_real replaces once
    // the real id is known.
    if (pending) id = "pending-" + bf::random_hex(32);
    // No colons in the time, unlike utc_iso_now: parse_buffer_file_name accepts only digits, "T",
    // "Z" and "-" in this piece.
    const std::string start = utc_text("%Y-%m-%dT%H%M%SZ");
    fs::path path;
    // Starts as EEXIST so that the loop runs at least once. Only a name clash leads to another
    // attempt; any other error ends the loop and is logged.
    int err = EEXIST;
    // A second capture of the same conversation within the same second gets
    // a longer id instead of sharing the file.
    for (int attempt = 0; attempt < 8 && err == EEXIST; ++attempt) {
        std::string try_id = attempt == 0 ? id : id + "-" + bf::random_hex(8);
        path = dir_ / ("buffer_" + platform_ + "_" + try_id + "_" + start + ".jsonl");
        err = bf::create_private_file(path);
        // The handle must carry the id that is really in the file name, suffix included, because
        // rename_to_real compares against it.
        if (err == 0) id = try_id;
    }
    if (err != 0) {
        warn("crash_buffer open failed", {{"path", path.string()}, {"error", std::strerror(err)}});
        return std::nullopt;
    }
    BufferHandle h;
    h.path = path;
    h.conversation_id = id;
    // An id that was passed in with the "pending-" prefix is a placeholder too, and scan_orphans
    // judges by the same prefix.
    h.pending = pending || starts_with(id, "pending-");
    h.started_at = start;
    // A failed meta record doesn't fail the open: the file exists and messages can still be
    // written to it.
    if (!trim(options.title).empty() || !trim(options.url).empty()) update_meta(&h, options.title, options.url);
    return h;
}

bool BufferManager::append(const fs::path& path, std::string_view data, std::string* error) const {
    return bf::append_synced(path, data, error);
}

// Writes a meta record when title or address differ from the last one written. False means that
// nothing was written, which covers an unchanged pair as well as an error.
bool BufferManager::update_meta(BufferHandle* h, std::string_view title_in, std::string_view url_in) {
    if (!h || h->closed) return false;
    std::string title = trim(title_in), url = trim(url_in);
    if (title.empty() && url.empty()) return false;
    if (title == h->current_title && url == h->current_url) return false;
    J j;
    j["_meta"] = true;
    j["ts"] = utc_iso_now();
    j["title"] = title;
    j["url"] = url;
    const std::string line = dump_line(j) + "\n";
    std::string error;
    if (!append(h->path, line, &error)) {
        warn("crash_buffer meta write failed", {{"path", h->path.string()}, {"error", error}});
        return false;
    }
    // The handle changes only after the append succeeded, so a failed record is tried again on the
    // next call with the same values.
    h->file_bytes += line.size();
    h->current_title = title;
    h->current_url = url;
    // These keep the last non-empty values for compact_with. After ("A", "") and then ("", "u")
    // the current title is empty, while meta_title is still "A" and meta_url is "u".
    if (!title.empty()) h->meta_title = title;
    if (!url.empty()) h->meta_url = url;
    return true;
}

// Made-up ids contain a running index. Restarting it before each pass over the same conversation
// gives the same messages the same ids, and without that write_batch couldn't recognise an
// unchanged batch.
void BufferManager::reset_synth_index(BufferHandle* h) {
    if (h) h->synth_index = 0;
}

std::string BufferManager::message_id_for(BufferHandle* h, std::optional<std::string_view> msg_id,
                                          const std::string& role, const std::string& content) const {
    if (msg_id) {
        std::string id = trim(*msg_id);
        if (!id.empty()) return id;
    }
    // Only the start of the content enters the id, so a streamed reply that grows beyond it keeps
    // its id as long as role and index stay the same. The first user message gets "synth-user-0-"
    // and 16 hex digits.
    std::string head = utf8_prefix(content, 200);
    return "synth-" + role + "-" + std::to_string(h->synth_index++) + "-" + sha256_hex(head).substr(0, 16);
}

// Stores the image in the buffer's image folder and returns its file name there, or an empty
// string when it can't be stored. A failure is logged and doesn't stop the message line from being
// written.
std::string BufferManager::store_image(BufferHandle* h, const ImageBlock& block) {
    const std::string& uri = block.data_uri;
    // The lookup key is built from the length and both ends of the address, so an image seen on
    // every poll is neither decoded nor hashed again.
    std::string key = std::to_string(uri.size()) + ":" + uri.substr(0, 64) + ":" +
                      (uri.size() > 64 ? uri.substr(uri.size() - 64) : uri);
    if (auto it = h->image_key_to_ref.find(key); it != h->image_key_to_ref.end()) return it->second;
    std::string ref;
    auto fail = [&](const std::string& error) {
        warn("crash_buffer image store failed", {{"path", h->path.string()}, {"error", error}});
    };
    // Runs once; the loop exists so that break can leave from any step and still reach the line
    // that records the result.
    do {
        auto marker = uri.find(";base64,");
        if (!starts_with(uri, "data:") || marker == std::string::npos) {
            fail("not a base64 data URI");
            break;
        }
        // For "data:image/png;base64,AAAA" the marker is at 14: the media type is the 9 characters
        // from 5, and the data starts at 22, after the 8 characters of the marker.
        std::string media = uri.substr(5, marker - 5);
        std::string_view data = std::string_view(uri).substr(marker + 8);
        auto size = base64_decoded_size(data);
        // Tested before decoding, so an oversized image doesn't cost the memory of its decoded
        // bytes. The test after decoding covers data whose size couldn't be told beforehand.
        if (size && *size > kMaxImageBytes) {
            fail("image larger than 8 MiB");
            break;
        }
        auto bytes = base64_decode(data);
        if (!bytes || bytes->empty()) {
            fail("undecodable image data");
            break;
        }
        if (bytes->size() > kMaxImageBytes) {
            fail("image larger than 8 MiB");
            break;
        }
        // Named by its content, so the same picture under different addresses is stored once per
        // extension.
        std::string name = sha256_hex(*bytes) + "." + vault_extension_for_media_type(media);
        fs::path vault = vault_dir_for(h->path);
        std::string error;
        if (vault.empty() || !bf::make_private_dir(vault, &error)) {
            fail(error.empty() ? "no image folder" : error);
            break;
        }
        std::error_code ec;
        // A file that is already there is reused and doesn't count towards the limit, which adds
        // up only what this handle wrote.
        if (!fs::exists(vault / name, ec)) {
            if (h->image_vault_bytes + bytes->size() > kMaxVaultBytesPerHandle) {
                fail("image folder limit of 256 MiB reached");
                break;
            }
            int err = bf::write_private_file(vault / name, *bytes);
            // EEXIST means that the file appeared after the check above. Its name comes from the
            // content hash, so it is used as it is, without adding to the byte count.
            if (err != 0 && err != EEXIST) {
                fail(std::strerror(err));
                break;
            }
            if (err == 0) h->image_vault_bytes += bytes->size();
        }
        ref = name;
    } while (false);
    // Failures are remembered too, as an empty reference: the same bad image is neither tried nor
    // logged again on later polls of this handle.
    h->image_key_to_ref[key] = ref;
    return ref;
}

namespace {

bool valid_utf8(std::string_view s) {
#ifdef LUDRA_HAVE_SIMDJSON
    return simdjson::validate_utf8(s.data(), s.size());
#else
    return is_valid_utf8(s);
#endif
}

// JSON string writer: the lines are built directly (a batch of a long
// conversation is a megabyte or two, once a second on the main thread).
// Non-ASCII text is kept as it is; invalid UTF-8 becomes U+FFFD.
void put_string(std::string& out, std::string_view raw) {
    std::string fixed;
    if (!valid_utf8(raw)) {
        fixed = sanitize_utf8(raw);
        // The view now points into the repaired copy, which is why that string is declared outside
        // the if and lives until the end of the function.
        raw = fixed;
    }
    static const char* hex = "0123456789abcdef";
    out += '"';
    // Start of the stretch not copied yet. Plain characters are only passed over and copied in one
    // go at the next escape: for a"b the loop copies a, writes the escaped quote and sets this to
    // 2, and the append after the loop adds b.
    std::size_t run = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const auto c = static_cast<unsigned char>(raw[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(raw.data() + run, i - run);
        run = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    out.append(raw.data() + run, raw.size() - run);
    out += '"';
}

// Writes the comma as well, so the object must already have a member; that is why each object here
// opens with a literal first key. The key isn't escaped and must be plain text.
void put_key(std::string& out, const char* key) {
    out += ",\"";
    out += key;
    out += "\":";
}

}  // namespace

std::string BufferManager::line_blocks(BufferHandle* h, const BufferLineOptions& o) {
    std::string out;
    if (o.code_blocks && !o.code_blocks->empty()) {
        put_key(out, "code_blocks");
        out += '[';
        bool first = true;
        for (const auto& cb : *o.code_blocks) {
            if (!first) out += ',';
            first = false;
            out += "{\"body\":";
            put_string(out, cb.body);
            put_key(out, "lang");
            put_string(out, trim_view(cb.lang));
            if (!cb.title.empty()) put_key(out, "title"), put_string(out, cb.title);
            if (!cb.artifact_kind.empty()) put_key(out, "artifact_kind"), put_string(out, cb.artifact_kind);
            if (!cb.media_type.empty()) put_key(out, "media_type"), put_string(out, cb.media_type);
            out += '}';
        }
        out += ']';
    }
    if (o.image_blocks && !o.image_blocks->empty()) {
        put_key(out, "image_blocks");
        out += '[';
        bool first = true;
        for (const auto& ib : *o.image_blocks) {
            if (!first) out += ',';
            first = false;
            out += "{\"alt\":";
            put_string(out, ib.alt);
            put_key(out, "src");
            put_string(out, trim_view(ib.src));
            put_key(out, "title");
            put_string(out, trim_view(ib.title));
            put_key(out, "img_ref");
            // Image data goes to the image folder and the line holds just the file name. Without
            // data, a reference the block already has is passed on.
            put_string(out, !ib.data_uri.empty() ? store_image(h, ib) : ib.img_ref);
            out += '}';
        }
        out += ']';
    }
    return out;
}

// Optional members, left out when empty. Like line_blocks it returns a piece with a leading comma,
// and write_batch puts both into its digest.
std::string BufferManager::line_extras(const BufferLineOptions& o) {
    std::string out;
    if (!o.created_at.empty()) put_key(out, "created_at"), put_string(out, o.created_at);
    if (!trim_view(o.display_role).empty()) put_key(out, "display_role"), put_string(out, o.display_role);
    if (o.attachment_only) out += ",\"attachment_only\":true";
    return out;
}

void BufferManager::append_line(std::string& out, std::int64_t seq, const std::string& ts, const std::string& id,
                                const std::string& role, std::string_view content, const std::string& hash,
                                const std::string& blocks, const BufferLineOptions& o, const std::string& extras) {
    // "seq" is written by hand as the first member, since put_key begins with a comma. Blocks and
    // extras come ready-made and are added unescaped.
    out += "{\"seq\":";
    out += std::to_string(seq);
    put_key(out, "ts");
    put_string(out, ts);
    put_key(out, "msg_id");
    put_string(out, id);
    put_key(out, "role");
    put_string(out, role);
    put_key(out, "content");
    put_string(out, content);
    put_key(out, "content_hash");
    put_string(out, hash);
    out += blocks;
    // The batch keys are written together or not at all, so a reader doesn't meet an index without
    // its size.
    if (!trim_view(o.batch_id).empty() && o.batch_index && o.batch_size) {
        put_key(out, "batch_id");
        put_string(out, trim_view(o.batch_id));
        put_key(out, "batch_index");
        out += std::to_string(*o.batch_index);
        put_key(out, "batch_size");
        out += std::to_string(*o.batch_size);
    }
    out += extras;
    out += "}\n";
}

// Appends one message. False covers empty content, a closed handle and an unchanged message as
// well as a failed write; only the last of these is logged.
bool BufferManager::write_message(BufferHandle* h, std::optional<std::string_view> msg_id, std::string_view role_in,
                                  std::optional<std::string_view> content_in, const BufferLineOptions& o) {
    if (!h || h->closed) return false;
    std::string_view content = content_in.value_or("");
    if (trim_view(content).empty()) return false;
    std::string role = to_lower_ascii(trim(role_in));
    if (role.empty()) role = "message";
    std::string id = message_id_for(h, msg_id, role, std::string(content));
    const bool batch = !trim(o.batch_id).empty() && o.batch_index && o.batch_size;
    std::string hash = buffer_content_hash(content);
    // A repeated message with the same id and hash is skipped, but not inside a batch, where a
    // left-out line would make the batch incomplete.
    if (!batch) {
        auto it = h->hash_map.find(id);
        if (it != h->hash_map.end() && it->second == hash) return false;
    }
    ++h->seq;
    std::string line;
    append_line(line, h->seq, utc_iso_now(), id, role, content, hash, line_blocks(h, o), o, line_extras(o));
    std::string error;
    if (!append(h->path, line, &error)) {
        warn("crash_buffer write failed", {{"path", h->path.string()}, {"msg_id", id}, {"error", error}});
        // Gives the number back, so the next message that is written takes it and the failed one
        // leaves no gap.
        --h->seq;
        return false;
    }
    h->file_bytes += line.size();
    // Remembered only after the write, or a failed message would be taken for a duplicate when it
    // is tried again.
    if (!batch) h->hash_map[id] = hash;
    return true;
}

// Writes the whole conversation as one block of lines sharing a batch id. It first prepares all
// messages and hashes them, and returns early if nothing changed since the last batch written.
bool BufferManager::write_batch(BufferHandle* h, const MessageList& messages, std::string_view batch_id_in) {
    if (!h || h->closed) return false;
    const std::string batch_id = trim(batch_id_in);
    if (batch_id.empty()) return false;
    struct Item {
        const MessageRecord* m;
        std::string id, role, hash, blocks, extras;
        BufferLineOptions o;
    };
    std::vector<Item> items;
    items.reserve(messages.size());
    // What identifies the batch: every line without seq, ts and the batch
    // keys, with the content stood in for by its hash.
    std::string& digest_input = scratch_digest_;
    digest_input.clear();
    for (const auto& m : messages) {
        // Skipped here, so batch_size and the indexes count only the messages that are written:
        // three messages with one empty give size 2 and indexes 0 and 1.
        if (trim_view(m.text).empty()) continue;
        Item it{&m, {}, to_lower_ascii(trim(m.role)), buffer_content_hash(m.text), {}, {}, {}};
        if (it.role.empty()) it.role = "message";
        it.id = message_id_for(h, m.msg_id ? std::optional<std::string_view>(*m.msg_id) : std::nullopt, it.role,
                               m.text);
        it.o.code_blocks = &m.code_blocks;
        it.o.image_blocks = &m.image_blocks;
        it.o.created_at = m.created_at;
        it.o.display_role = m.display_role;
        it.o.attachment_only = m.attachment_only;
        it.blocks = line_blocks(h, it.o);
        it.extras = line_extras(it.o);
        for (const std::string* part : {&it.id, &it.role, &it.hash, &it.blocks, &it.extras}) {
            digest_input += *part;
            // Separates the parts, so that "ab" and "c" don't give the same input as "a" and "bc".
            digest_input += '\x1f';
        }
        digest_input += '\n';
        items.push_back(std::move(it));
    }
    if (items.empty()) return false;
    std::string digest = sha256_hex(digest_input);
    // True although nothing is written: the same batch is already in the file. The batch id isn't
    // part of the digest, so a new id alone doesn't cause a write.
    if (digest == h->last_batch_digest) return true;

    const auto size = static_cast<std::int64_t>(items.size());
    const std::string ts = utc_iso_now();
    std::size_t reserve = 0;
    // An estimate of the text plus 256 bytes for the other members of each line; longer lines just
    // make the string grow.
    for (const auto& m : messages) reserve += m.text.size() + 256;
    // The buffer is kept between polls: a fresh megabyte-sized one costs a
    // page fault per page on every poll.
    std::string& data = scratch_lines_;
    data.clear();
    data.reserve(reserve);
    // Counted in a local copy, so a failed write leaves the handle's number as it was. From 10,
    // three messages get 11 to 13, and the handle moves to 13 at the end.
    std::int64_t seq = h->seq;
    for (std::int64_t i = 0; i < size; ++i) {
        Item& it = items[static_cast<std::size_t>(i)];
        it.o.batch_id = batch_id;
        it.o.batch_index = i;
        it.o.batch_size = size;
        append_line(data, ++seq, ts, it.id, it.role, it.m->text, it.hash, it.blocks, it.o, it.extras);
    }
    // While a reply streams every poll brings a new batch of the whole
    // conversation: past a small multiple of it, the older batches go.
    const bool compact = h->seq > 0 && static_cast<double>(h->file_bytes + data.size()) >
                                           kCompactAt * static_cast<double>(data.size());
    // A failed compaction falls through to the plain append, so the batch still reaches the file.
    // compact_with sets file_bytes itself, and only the append adds to it.
    if (!compact || !compact_with(h, data)) {
        std::string error;
        if (!append(h->path, data, &error)) {
            warn("crash_buffer write failed",
                 {{"path", h->path.string()}, {"msg_id", items.front().id}, {"batch_id", batch_id}, {"error", error}});
            return false;
        }
        h->file_bytes += data.size();
    }
    h->seq = seq;
    // Set last: after a failed write the old digest stays, and the next poll tries the batch
    // again.
    h->last_batch_digest = std::move(digest);
    return true;
}

// Replaces the file with one merged meta record and the given batch; all earlier lines go. On
// false the handle is unchanged and the caller still has to write the batch.
bool BufferManager::compact_with(BufferHandle* h, std::string_view batch) {
    // A file removed meanwhile stays removed (the append then fails and says so).
    std::error_code exists_ec;
    if (!fs::is_regular_file(h->path, exists_ec)) return false;
    // Restore takes the last non-empty title and address among the meta
    // records: one record with both says the same.
    std::string whole;
    // The record is left out when no title or address was ever written; otherwise it comes first
    // in the new file.
    if (!h->meta_title.empty() || !h->meta_url.empty()) {
        J j;
        j["_meta"] = true;
        j["ts"] = utc_iso_now();
        j["title"] = h->meta_title;
        j["url"] = h->meta_url;
        whole = dump_line(j) + "\n";
    }
    whole.reserve(whole.size() + batch.size());
    whole += batch;
    try {
        // Written whole and synced under a temporary name, then renamed over
        // the file: a crash at any moment leaves the old file or the new one.
        write_file_atomic(h->path, whole, {}, FileAccess::Private);
    } catch (const std::exception& e) {
        // The batch is appended instead; the file stays larger, and whole.
        warn("crash_buffer compaction failed", {{"path", h->path.string()}, {"error", e.what()}});
        return false;
    }
    // Set and not added to, because the old content is gone. The next compaction is measured from
    // this smaller size.
    h->file_bytes = whole.size();
    ++h->compactions;
    return true;
}

// Moves the buffer from its placeholder name to the real conversation id, together with its image
// folder. On false the handle keeps its old path, so writing goes on and the call can be repeated.
bool BufferManager::rename_to_real(BufferHandle* h, std::string_view real_in) {
    if (!h || h->closed) return false;
    std::string real = clean_id(real_in);
    if (real.empty()) return false;
    // Already renamed: to the id itself, or to the id with a suffix because
    // another file of that conversation had the same start second.
    const bool suffixed = h->conversation_id.size() == real.size() + 9 && starts_with(h->conversation_id, real + "-");
    if (!h->pending && (h->conversation_id == real || suffixed)) return true;
    fs::path target;
    int err = EEXIST;
    std::string id = real;
    for (int attempt = 0; attempt < 8 && err == EEXIST; ++attempt) {
        id = attempt == 0 ? real : real + "-" + bf::random_hex(8);
        // Keeps the start time from the opening, so the name still tells when the capture began.
        target = h->path.parent_path() / ("buffer_" + platform_ + "_" + id + "_" + h->started_at + ".jsonl");
        err = bf::rename_no_replace(h->path, target);
    }
    if (err != 0) {
        info("crash_buffer rename deferred",
             {{"path", h->path.string()}, {"real_id", real}, {"error", std::strerror(err)}});
        return false;
    }
    // Taken from the old path, so this has to come before the handle gets its new one.
    fs::path old_vault = vault_dir_for(h->path);
    std::error_code ec;
    if (!old_vault.empty() && fs::exists(old_vault, ec)) {
        // The log entry is the only effect of a failure here: the buffer file has already moved,
        // so the handle must follow it.
        int verr = bf::rename_no_replace(old_vault, vault_dir_for(target));
        if (verr != 0)
            info("crash_buffer image dir rename deferred",
                 {{"path", old_vault.string()}, {"real_id", real}, {"error", std::strerror(verr)}});
    }
    h->path = target;
    h->conversation_id = id;
    h->pending = false;
    return true;
}

// Ends writing but keeps the file for a later restore.
bool BufferManager::close_only(BufferHandle* h) {
    if (!h || h->closed) return false;
    h->closed = true;
    // No message line was written, so there is nothing to restore: the file goes, even if it holds
    // a meta record.
    if (h->seq == 0) return purge_path(h->path);
    return true;
}

bool BufferManager::close_and_delete(BufferHandle* h) {
    if (!h || h->closed) return false;
    h->closed = true;
    return purge_path(h->path);
}

// Deletes a buffer with its image folder and compaction leftovers. A file that is already gone
// counts as success, since fs::remove reports no error for it.
bool BufferManager::purge_path(const fs::path& path) {
    std::error_code ec;
    fs::path vault = vault_dir_for(path);
    if (!vault.empty()) fs::remove_all(vault, ec);  // leftovers of a vault never stop the purge
    remove_compaction_leftovers(path);
    ec.clear();
    // The buffer file goes last: if the purge is cut short, scan_orphans still finds it and the
    // purge can be repeated.
    fs::remove(path, ec);
    if (ec) {
        warn("crash_buffer purge failed", {{"path", path.string()}, {"error", ec.message()}});
        return false;
    }
    return true;
}

// Lists this platform's buffers in the folder, oldest first. An unreadable folder gives an empty
// list, and files that vanish during the scan or have other names are skipped.
std::vector<BufferInfo> BufferManager::scan_orphans() const {
    std::vector<BufferInfo> out;
    std::error_code ec;
    fs::directory_iterator it(dir_, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code e2;
        if (!it->is_regular_file(e2)) continue;
        const fs::path& p = it->path();
        if (p.extension() != ".jsonl") continue;
        auto name = parse_buffer_file_name(p.filename().string(), platform_);
        if (!name) continue;
        auto mtime = bf::mtime_seconds(p);
        if (!mtime) continue;
        out.push_back(BufferInfo{p, name->platform, name->conversation_id, name->started_at, *mtime,
                                 starts_with(name->conversation_id, "pending-")});
    }
    // The path decides between equal times, which are common as they are whole seconds, so the
    // order doesn't depend on how the folder lists its files.
    std::stable_sort(out.begin(), out.end(), [](const BufferInfo& a, const BufferInfo& b) {
        return a.mtime != b.mtime ? a.mtime < b.mtime : a.path < b.path;
    });
    return out;
}

int BufferManager::auto_purge() {
    if (!days_) return 0;
    // Widened before multiplying: in int the product would overflow from 24856 days on. With 7
    // days the cutoff is 604800 seconds ago, and a file of exactly that age stays.
    const std::int64_t cutoff = static_cast<std::int64_t>(std::time(nullptr)) - std::int64_t(*days_) * 86400;
    int removed = 0;
    for (const auto& info_ : scan_orphans())
        if (info_.mtime < cutoff && purge_path(info_.path)) ++removed;
    if (removed > 0)
        info("crash_buffer auto-purged old buffers", {{"count", std::to_string(removed)}, {"days", std::to_string(*days_)}});
    return removed;
}

}  // namespace ludra
