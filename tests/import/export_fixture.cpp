// SPDX-License-Identifier: MIT
#include "tests/import/export_fixture.hpp"

#include <zip.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace ludra::test {
using J = nlohmann::ordered_json;

// Builds the archives and conversation JSON that the import tests read, then damages them in
// chosen ways. Messages nest in a conversation, a list of conversations is dumped to text, and
// write_zip stores that text as a member. Checksum damage is done on the finished file's bytes,
// because libzip itself would write a matching checksum. libzip does not copy the buffers it is
// given here, so the members must stay alive until zip_close has written them.
void write_zip(const std::filesystem::path& path, const std::vector<ZipMember>& members) {
    int err = 0;
    zip_t* z = zip_open(path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) throw std::runtime_error("zip_open failed");
    for (const auto& m : members) {
        zip_source_t* src = zip_source_buffer(z, m.data.data(), m.data.size(), 0);
        // CP437 names are stored as given, without the UTF-8 flag.
        zip_int64_t idx = zip_file_add(z, m.name.c_str(), src, m.utf8_flag ? ZIP_FL_ENC_UTF_8 : ZIP_FL_ENC_CP437);
        // libzip takes over the source only when the add succeeds, so on failure it must still be
        // freed here. Discarding then drops the archive without writing it.
        if (idx < 0) {
            zip_source_free(src);
            zip_discard(z);
            throw std::runtime_error("zip_file_add failed: " + m.name);
        }
        zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), m.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    }
    if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
}

// The fraction is always zero: 1700000000 gives 2023-11-14T22:13:20.000000Z.
std::string iso_utc(long epoch_seconds) {
    std::time_t t = epoch_seconds;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000000Z", &tm);
    return buf;
}

// The text goes in twice, as the plain field and as a content part, so a test that wants a message
// without text must empty both.
J export_message(const std::string& uuid, const std::string& parent, const std::string& sender,
                 const std::string& text, const std::string& created_at) {
    J m = J::object();
    m["uuid"] = uuid;
    m["text"] = text;
    m["content"] = J::array({J{{"type", "text"}, {"text", text}, {"citations", J::array()}}});
    m["sender"] = sender;
    m["created_at"] = created_at;
    m["updated_at"] = created_at;
    m["attachments"] = J::array();
    m["files"] = J::array();
    if (!parent.empty()) m["parent_message_uuid"] = parent;
    return m;
}

J export_conversation(const std::string& uuid, const std::string& name, const std::string& created_at,
                      const std::string& updated_at, J messages) {
    J c = J::object();
    c["uuid"] = uuid;
    c["name"] = name;
    c["summary"] = "";
    c["created_at"] = created_at;
    c["updated_at"] = updated_at;
    c["account"] = J{{"uuid", "acct-1"}};
    c["chat_messages"] = std::move(messages);
    return c;
}

J linear_conversation(const std::string& uuid, const std::string& name, int turns, int words, unsigned seed,
                      long start) {
    // Quotes, backslashes, control characters, brackets and multi-byte letters force escapes in
    // the dumped JSON and put braces inside strings.
    static const char* vocab[] = {"alpha", "beta", "gamma", "delta", "内容", "設計", "parser", "\"quoted\"",
                                  "back\\slash", "line\nbreak", "tab\there", "emoji😀", "{brace}", "[bracket]"};
    std::mt19937 rng(seed);
    auto text = [&] {
        std::string s;
        for (int i = 0; i < words; ++i) {
            if (i) s += ' ';
            s += vocab[rng() % std::size(vocab)];
            s += std::to_string(rng() % 100000);
        }
        return s;
    };
    J msgs = J::array();
    std::string parent = kRoot;
    long t = start;
    for (int k = 0; k < turns; ++k) {
        for (const char* sender : {"human", "assistant"}) {
            std::string id = uuid + "-m" + std::to_string(msgs.size());
            msgs.push_back(export_message(id, parent, sender, text(), iso_utc(t)));
            parent = id;
            t += 60;
        }
    }
    // t already stands one step past the last message: two turns from 0 use 0, 60, 120 and 180 and
    // leave t at 240, so 180 is the update time.
    return export_conversation(uuid, name, iso_utc(start), iso_utc(t - 60), std::move(msgs));
}

void write_claude_export(const std::filesystem::path& path, const std::string& conversations_json, bool stored) {
    write_zip(path, {{"users.json", R"([{"uuid":"acct-1","full_name":"Test User"}])"},
                     {"conversations.json", conversations_json, true, stored}});
}

namespace {

// The casts to unsigned char keep bytes above 0x7f from sign-extending. Bytes 50 4b 01 02 give
// 0x02014b50; at + 3 must lie inside b.
std::uint32_t le32(const std::string& b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t le16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      static_cast<unsigned char>(b[at + 1]) << 8);
}

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

void break_member_checksum(const std::filesystem::path& path, const std::string& member) {
    std::string b = read_all(path);
    // Searched from the back, since the same four bytes could also turn up in member data further
    // ahead.
    const auto eocd = b.rfind(std::string("PK\x05\x06", 4));
    if (eocd == std::string::npos) throw std::runtime_error("no end of central directory");
    std::size_t at = le32(b, eocd + 16);
    const std::size_t count = le16(b, eocd + 10);
    for (std::size_t i = 0; i < count; ++i) {
        if (le32(b, at) != 0x02014b50) throw std::runtime_error("bad central directory");
        const std::size_t name_len = le16(b, at + 28), extra = le16(b, at + 30), comment = le16(b, at + 32);
        // Compares the whole stored name, so a member whose name merely starts or ends with the
        // wanted one does not match.
        if (b.compare(at + 46, name_len, member) == 0) {
            b[at + 16] = static_cast<char>(~b[at + 16]);  // the CRC-32's first byte
            std::ofstream(path, std::ios::binary | std::ios::trunc).write(b.data(), static_cast<std::streamsize>(b.size()));
            return;
        }
        // Headers vary in length: 46 fixed bytes, then the name, extra field and comment.
        at += 46 + name_len + extra + comment;
    }
    throw std::runtime_error("no member " + member);
}

// A keep above the present size would lengthen the file with zeros instead of cutting it.
void truncate_file(const std::filesystem::path& path, std::uintmax_t keep) { std::filesystem::resize_file(path, keep); }

std::string conversations_with_malformed(const J& conversations, std::size_t broken) {
    std::string out = "[";
    for (std::size_t i = 0; i < conversations.size(); ++i) {
        if (i) out += ",";
        std::string text = conversations[i].dump();
        // Counting from 1 lets 0 mean that nothing is broken.
        if (i + 1 == broken) {
            // {"uuid":"...","name":...  ->  {"uuid":"..." "name":...
            const auto comma = text.find("\",\"name\"");
            if (comma == std::string::npos) throw std::runtime_error("no name member to break");
            // The match starts at the quote that closes the uuid, so the comma is one further on.
            // Quotes and braces stay balanced, which confines the error to this element.
            text.erase(comma + 1, 1);
        }
        out += text;
    }
    return out + "]";
}

}  // namespace ludra::test
