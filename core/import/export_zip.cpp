// SPDX-License-Identifier: MIT
#include "core/import/export_zip.hpp"

#include "core/base/text_util.hpp"

#include <unicode/ucnv.h>
#include <zip.h>

#include <memory>

namespace ludra {
namespace fs = std::filesystem;

// Reads an export archive through libzip and guesses which service it came from. The constructor
// opens the file and builds the member list once, decoding the stored names to UTF-8; find() and
// the kind detection then work on that list alone. Reading goes back to libzip with the archive
// index kept in the entry and returns the whole member in memory. All reads share one handle, so
// after close() they throw, while the list, find() and kind() keep working.
std::string_view export_kind_name(ExportKind kind) {
    switch (kind) {
    case ExportKind::chatgpt: return "chatgpt";
    case ExportKind::claude: return "claude";
    case ExportKind::gemini: return "gemini";
    case ExportKind::unknown: break;
    }
    return "unknown";
}

// Compares against export_kind_name, so the two directions cannot disagree, but a new kind has to
// be added to this list as well. The text "unknown" gives ExportKind::unknown; a text that matches
// nothing gives none.
std::optional<ExportKind> export_kind_from_name(std::string_view name) {
    for (auto k : {ExportKind::chatgpt, ExportKind::claude, ExportKind::gemini, ExportKind::unknown})
        if (export_kind_name(k) == name) return k;
    return std::nullopt;
}

std::string ExportEntry::basename() const {
    auto slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

namespace {

// Converts with an ICU converter that stops at the first unmappable or
// illegal byte sequence; none on failure.
std::optional<std::string> convert_strict(const char* charset, std::string_view raw) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, void (*)(UConverter*)> conv(ucnv_open(charset, &status), ucnv_close);
    if (U_FAILURE(status) || !conv) return std::nullopt;
    // ICU's default puts a substitute character in place of bad bytes and reports success.
    // Stopping turns them into an error status, which lets decode_member_name move on to the next
    // code page.
    ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) return std::nullopt;
    std::u16string wide(raw.size() * 2 + 4, u'\0');
    int32_t n = ucnv_toUChars(conv.get(), reinterpret_cast<UChar*>(wide.data()), static_cast<int32_t>(wide.size()),
                              raw.data(), static_cast<int32_t>(raw.size()), &status);
    if (U_FAILURE(status)) return std::nullopt;
    std::string out;
    for (int32_t i = 0; i < n; ++i) {
        char32_t c = wide[i];
        // Joins a surrogate pair into one code point before encoding it: 0xD83D 0xDE00 gives
        // 0x10000 + 0xF400 + 0x200 = 0x1F600.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
            ++i;
        }
        append_utf8(out, c);
    }
    return out;
}

bool all_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

}  // namespace

// The order matters: code page 437 gives a meaning to every byte value, so tried first it would
// accept any name and code page 932 would never get its turn. The last line serves when neither
// converter gives a result.
std::string decode_member_name(std::string_view raw, bool utf8_flag) {
    if (utf8_flag || all_ascii(raw)) return sanitize_utf8(raw);
    if (auto sjis = convert_strict("windows-31j", raw)) return *sjis;
    if (auto cp437 = convert_strict("ibm-437", raw)) return *cp437;
    return sanitize_utf8(raw);
}

ExportKind detect_export_kind(const std::vector<ExportEntry>& entries) {
    bool users = false, conversations = false;
    for (const auto& e : entries) {
        auto base = e.basename();
        // One file such as conversations-001.json settles it, even with users.json beside it, so
        // this runs before the claude rule.
        if (starts_with(base, "conversations-") && ends_with(base, ".json")) return ExportKind::chatgpt;
    }
    for (const auto& e : entries)
        if (starts_with(e.name, "Takeout/")) return ExportKind::gemini;
    for (const auto& e : entries) {
        auto base = e.basename();
        users = users || base == "users.json";
        conversations = conversations || base == "conversations.json";
    }
    // users.json only decides between the two services that have a plain conversations.json; on
    // its own it settles nothing.
    if (users && conversations) return ExportKind::claude;
    if (conversations) return ExportKind::chatgpt;
    for (const auto& e : entries)
        if (ends_with(e.name, ".html") && e.name.find("アクティビティ") != std::string::npos) return ExportKind::gemini;
    return ExportKind::unknown;
}

ExportZip::ExportZip(const fs::path& path) : path_(path) {
    std::error_code ec;
    const auto st = fs::status(path, ec);
    if (!fs::exists(st)) throw ExportZipNotFound("zip_not_found: " + path.string());
    // A folder, a device or a pipe is no archive; opening a pipe or a
    // terminal would wait for input that never comes.
    if (!fs::is_regular_file(st)) throw ExportZipError("not a regular file: " + path.string());
    int err = 0;
    zip_ = zip_open(path.string().c_str(), ZIP_RDONLY, &err);
    if (!zip_) {
        zip_error_t ze;
        // zip_open hands back only a code, so a temporary error object turns it into text, copied
        // before zip_error_fini releases it.
        zip_error_init_with_code(&ze, err);
        std::string text = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        if (err == ZIP_ER_OPEN) throw ExportZipUnreadable("cannot open: " + text);
        throw ExportZipError("not a ZIP archive: " + text);
    }
    zip_int64_t n = zip_get_num_entries(zip_, 0);
    entries_.reserve(static_cast<std::size_t>(n > 0 ? n : 0));
    for (zip_int64_t i = 0; i < n; ++i) {
        const char* raw = zip_get_name(zip_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (!raw) continue;
        std::string raw_name = raw;
        if (!raw_name.empty() && raw_name.back() == '/') continue;  // a directory
        // libzip's strict reading is CP437 unless the UTF-8 flag is set, so
        // a non-ASCII name that comes back unchanged carries the flag.
        const char* strict = zip_get_name(zip_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_STRICT);
        bool utf8_flag = strict && raw_name == strict;
        zip_stat_t st;
        zip_stat_init(&st);
        std::int64_t size = 0;
        if (zip_stat_index(zip_, static_cast<zip_uint64_t>(i), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE))
            size = static_cast<std::int64_t>(st.size);
        // The index i also counts directories and skipped members, so it can differ from the
        // position in entries_: with a folder at 0 and users.json at 1, users.json is entries_[0]
        // with zip_index 1. A size the archive does not state is kept as 0.
        entries_.push_back({raw_name, decode_member_name(raw_name, utf8_flag), size, i});
    }
}

ExportZip::~ExportZip() { close(); }

// Clearing the pointer makes a second call do nothing, as when the destructor follows an explicit
// close().
void ExportZip::close() noexcept {
    if (zip_) zip_discard(zip_);  // read-only: nothing to write back
    zip_ = nullptr;
}

zip* ExportZip::handle() const {
    if (!zip_) throw ExportZipError("archive closed");
    return zip_;
}

std::string ExportZip::read(const ExportEntry& entry) const {
    zip_file_t* f = zip_fopen_index(handle(), static_cast<zip_uint64_t>(entry.zip_index), 0);
    if (!f) throw ExportZipError("cannot open member " + entry.name + ": " + zip_strerror(zip_));
    std::string out;
    out.reserve(static_cast<std::size_t>(entry.size));
    char buf[65536];
    for (;;) {
        zip_int64_t got = zip_fread(f, buf, sizeof buf);
        if (got < 0) {
            std::string text = zip_file_strerror(f);
            zip_fclose(f);
            throw ExportZipError("cannot read member " + entry.name + ": " + text);
        }
        if (got == 0) break;
        out.append(buf, static_cast<std::size_t>(got));
    }
    // zip_fclose reports a CRC mismatch found at the end.
    if (int rc = zip_fclose(f); rc != 0) throw ExportZipError("damaged member " + entry.name);
    return out;
}

std::string ExportZip::read(std::string_view raw_name) const {
    // Of several members with the same stored name the first is read; later ones can be reached
    // only through their ExportEntry.
    for (const auto& e : entries_)
        if (e.raw_name == raw_name) return read(e);
    throw ExportZipError("no member " + std::string(raw_name));
}

std::string ExportZip::read_text(const ExportEntry& entry) const { return sanitize_utf8(read(entry)); }
std::string ExportZip::read_text(std::string_view raw_name) const { return sanitize_utf8(read(raw_name)); }

std::vector<const ExportEntry*> ExportZip::find(std::string_view basename) const {
    // The pointers lead into entries_, so they are valid only as long as this ExportZip.
    std::vector<const ExportEntry*> out;
    for (const auto& e : entries_)
        if (e.basename() == basename) out.push_back(&e);
    return out;
}

ExportKind ExportZip::kind() const { return detect_export_kind(entries_); }

}  // namespace ludra
