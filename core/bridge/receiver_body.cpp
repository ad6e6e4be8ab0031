// SPDX-License-Identifier: MIT
#include "core/bridge/receiver_body.hpp"

#include <zlib.h>

namespace ludra {
namespace {

// Looks into posted bodies as raw bytes, before a JSON document is built from them. Scanner moves
// one cursor forward over the text, and the scan functions use it to step over members until the
// wanted one turns up, leaving unclear cases as Unknown. The gzip functions run zlib over a body
// held whole in memory, either to the end under a cap or just for its first bytes. LargeBodyGate
// is separate: it counts places under a mutex, and a ticket gives its place back when its last
// copy goes.
constexpr std::uint64_t kGrowStep = 1024 * 1024;

// Keeps a view, not a copy, so the scanned text must outlive it. A failed string() or value() can
// leave the cursor midway, so callers give up at the first false.
class Scanner {
public:
    explicit Scanner(std::string_view s) : s_(s) {}

    void ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    bool eat(char c) {
        ws();
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    bool peek(char c) {
        ws();
        return i_ < s_.size() && s_[i_] == c;
    }
    // A string at the cursor; `raw` is its text when it has no escapes.
    bool string(std::string_view& raw, bool& escaped) {
        ws();
        if (i_ >= s_.size() || s_[i_] != '"') return false;
        std::size_t start = ++i_;
        escaped = false;
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c == '"') {
                raw = s_.substr(start, i_ - start);
                ++i_;
                return true;
            }
            if (c == '\\') {
                escaped = true;
                // Steps over the escaped character too, so an escaped quote does not end the
                // string. A backslash as the last byte moves the cursor past the end, which ends
                // the loop and answers false.
                i_ += 2;
                continue;
            }
            if (static_cast<unsigned char>(c) < 0x20) return false;
            ++i_;
        }
        return false;
    }
    // Skips any value: strings, nested containers (strings inside skipped
    // whole) and scalars up to the next delimiter.
    bool value() {
        ws();
        if (i_ >= s_.size()) return false;
        char c = s_[i_];
        if (c == '"') {
            std::string_view raw;
            bool esc;
            return string(raw, esc);
        }
        if (c == '{' || c == '[') {
            // One counter serves braces and brackets alike, and there is no recursion, so deep
            // nesting costs no stack. In {"a":"}"} the inner brace is skipped with its string, and
            // only the last one brings depth from 1 to 0.
            std::size_t depth = 0;
            while (i_ < s_.size()) {
                char d = s_[i_];
                if (d == '"') {
                    std::string_view raw;
                    bool esc;
                    if (!string(raw, esc)) return false;
                    continue;
                }
                if (d == '{' || d == '[') ++depth;
                else if (d == '}' || d == ']') {
                    if (--depth == 0) {
                        ++i_;
                        return true;
                    }
                }
                ++i_;
            }
            return false;
        }
        // The scalar's text is not checked: a misspelt literal passes here and is left to the
        // parser. Only an empty one fails, as in {"a":,}.
        std::size_t start = i_;
        while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']' && s_[i_] != ' ' &&
               s_[i_] != '\n' && s_[i_] != '\r' && s_[i_] != '\t')
            ++i_;
        return i_ > start;
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace

TokenScan scan_top_level_token(std::string_view body) { return scan_top_level_string(body, "token"); }

// For {"a":[1,2],"token":"x"} and the name token, the array is skipped, the comma leads to the
// next key and x is Found; {"a":1} gives Missing. The scan stops at the first match, so nothing
// behind it is looked at. The value found points into body and is valid only as long as body is.
TokenScan scan_top_level_string(std::string_view body, std::string_view name) {
    Scanner sc(body);
    TokenScan out;
    if (!sc.eat('{')) return out;
    if (sc.eat('}')) {
        out.state = TokenScan::State::Missing;
        return out;
    }
    for (;;) {
        std::string_view key;
        bool key_escaped = false;
        if (!sc.string(key, key_escaped) || !sc.eat(':')) return out;
        if (key_escaped) return out;  // "\u0074oken" is "token" too: let the parser decide
        if (key == name) {
            if (!sc.peek('"')) return out;  // null or another type: the parser decides
            std::string_view raw;
            bool escaped = false;
            if (!sc.string(raw, escaped) || escaped) return out;
            out.state = TokenScan::State::Found;
            out.value = raw;
            return out;
        }
        if (!sc.value()) return out;
        if (sc.eat(',')) continue;
        if (sc.eat('}')) {
            out.state = TokenScan::State::Missing;
            return out;
        }
        return out;
    }
}

std::optional<std::uint32_t> gzip_claimed_size(std::string_view in) {
    // A gzip member has at least a 10-byte header and an 8-byte trailer.
    if (in.size() < 18) return std::nullopt;
    auto b = reinterpret_cast<const unsigned char*>(in.data() + in.size() - 4);
    // The size is stored lowest byte first: 00 00 10 00 gives 0x10 << 16 = 1048576. It is only a
    // claim, so gunzip_capped still counts what really comes out.
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

InflateResult gunzip_capped(std::string_view in, std::uint64_t cap, std::string& out,
                            const std::function<bool(std::uint64_t)>& grew) {
    out.clear();
    z_stream zs{};
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return InflateResult::Corrupt;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    std::uint64_t next_report = kGrowStep;
    char buf[64 * 1024];
    // Stays Corrupt unless a branch below sets something else, so the bare breaks for zlib errors
    // and cut-off input need no assignment.
    InflateResult result = InflateResult::Corrupt;
    for (;;) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        int rc = inflate(&zs, Z_NO_FLUSH);
        std::size_t got = sizeof buf - zs.avail_out;
        // Checked before the append, so out never grows past cap; at most one 64 KiB buffer is
        // inflated beyond it.
        if (out.size() + got > cap) {
            result = InflateResult::TooLarge;
            break;
        }
        out.append(buf, got);
        // Sixteen full buffers of 64 KiB make 1048576 bytes, which triggers the first call; the
        // next is then due at 2097152.
        if (grew && out.size() >= next_report) {
            if (!grew(out.size())) {
                result = InflateResult::Refused;
                break;
            }
            while (next_report <= out.size()) next_report += kGrowStep;
        }
        if (rc == Z_STREAM_END) {
            // One member only, and nothing after it.
            result = zs.avail_in == 0 ? InflateResult::Ok : InflateResult::Corrupt;
            break;
        }
        // Z_BUF_ERROR only means that this call could make no progress, so it is not fatal by
        // itself. It ends the loop below once no input is left.
        if (rc != Z_OK && rc != Z_BUF_ERROR) break;
        if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;  // truncated
    }
    inflateEnd(&zs);
    if (result != InflateResult::Ok) out.clear();
    return result;
}

std::string gunzip_head(std::string_view in, std::size_t n) {
    std::string out(n, '\0');
    z_stream zs{};
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return {};
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(n);
    while (zs.avail_out > 0) {
        const int rc = inflate(&zs, Z_NO_FLUSH);
        // The end of the stream and damaged data both stop here, and what was inflated up to then
        // is still returned.
        if (rc != Z_OK) break;
    }
    out.resize(n - zs.avail_out);
    inflateEnd(&zs);
    return out;
}

LargeBodyGate::Ticket LargeBodyGate::try_enter() {
    std::lock_guard lock(mutex_);
    if (inside_ >= limit_) return nullptr;
    ++inside_;
    // The ticket owns no memory: its deleter only lowers the count. It holds a plain pointer to
    // the gate, so the gate must outlive its tickets.
    return Ticket(static_cast<void*>(this), [](void* p) {
        auto* gate = static_cast<LargeBodyGate*>(p);
        std::lock_guard lock(gate->mutex_);
        --gate->inside_;
    });
}

std::size_t LargeBodyGate::inside() const {
    std::lock_guard lock(mutex_);
    return inside_;
}

}  // namespace ludra
