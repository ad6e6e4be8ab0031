// SPDX-License-Identifier: MIT
// Official export archives (ZIP) held open for reading, never extracted, and
// the recognition of the service an archive came from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct zip;

namespace ludra {

enum class ExportKind { chatgpt, claude, gemini, unknown };

// "chatgpt", "claude", "gemini", "unknown".
std::string_view export_kind_name(ExportKind kind);
std::optional<ExportKind> export_kind_from_name(std::string_view name);

struct ExportEntry {
    std::string raw_name;  // the stored name bytes; the key for reading
    std::string name;      // decoded for display (UTF-8)
    std::int64_t size = 0; // uncompressed bytes
    std::int64_t zip_index = -1;
    std::string basename() const;
};

// The archive file does not exist.
class ExportZipNotFound : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// The file is not a ZIP archive (or not a file at all), is cut short, or a
// member is damaged.
class ExportZipError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// The file exists but may not be opened (permissions).
class ExportZipUnreadable : public ExportZipError {
public:
    using ExportZipError::ExportZipError;
};

class ExportZip {
public:
    // Throws ExportZipNotFound when nothing is at `path`, ExportZipUnreadable
    // when it may not be opened, ExportZipError for anything else.
    explicit ExportZip(const std::filesystem::path& path);
    ~ExportZip();
    ExportZip(const ExportZip&) = delete;
    ExportZip& operator=(const ExportZip&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // File members (no directories), in archive order.
    const std::vector<ExportEntry>& entries() const { return entries_; }

    std::string read(const ExportEntry& entry) const;
    std::string read(std::string_view raw_name) const;
    // The member as UTF-8; invalid bytes become U+FFFD.
    std::string read_text(const ExportEntry& entry) const;
    std::string read_text(std::string_view raw_name) const;
    // Entries whose basename equals `basename`, in archive order.
    std::vector<const ExportEntry*> find(std::string_view basename) const;
    ExportKind kind() const;
    // Failures ignored; also done by the destructor.
    void close() noexcept;

    // The open libzip handle (for the readers' streaming access).
    zip* handle() const;

private:
    std::filesystem::path path_;
    zip* zip_ = nullptr;
    std::vector<ExportEntry> entries_;
};

// Member names: the stored bytes are UTF-8 when the archive marks them so
// (general-purpose flag bit 11); otherwise code page 932, and code page 437
// when they are not valid code page 932.
std::string decode_member_name(std::string_view raw, bool utf8_flag);

// The detection rules, first match wins.
ExportKind detect_export_kind(const std::vector<ExportEntry>& entries);

}  // namespace ludra
