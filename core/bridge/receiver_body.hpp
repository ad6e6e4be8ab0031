// SPDX-License-Identifier: MIT
// Posted bodies before they are parsed: the token found without building the
// document, gzip bodies inflated under a cap, and the gate that admits only a
// few large bodies at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ludra {

// The top-level "token" member of a JSON object, found by skipping over the
// other members. Unknown: the text is not a plain object as far as the scan
// went, or the token is not a plain string (escapes); the caller then parses.
struct TokenScan {
    enum class State { Unknown, Missing, Found } state = State::Unknown;
    std::string_view value;  // Found: the token's text (no escapes in it)
};
TokenScan scan_top_level_token(std::string_view body);
// The same for any top-level member with a plain string value; a cut-off
// body answers as far as it goes.
TokenScan scan_top_level_string(std::string_view body, std::string_view name);

// Gzip (RFC 1952) inflation with a cap on the inflated size. `grew` is told
// each time the output passes another MiB and may refuse (answer false).
enum class InflateResult { Ok, TooLarge, Corrupt, Refused };
// The first `n` bytes (or fewer) that `in` inflates to, whatever follows.
std::string gunzip_head(std::string_view in, std::size_t n);
InflateResult gunzip_capped(std::string_view in, std::uint64_t cap, std::string& out,
                            const std::function<bool(std::uint64_t produced)>& grew = {});
// The inflated size the gzip trailer claims (modulo 4 GiB); nothing when the
// data is too short to have one.
std::optional<std::uint32_t> gzip_claimed_size(std::string_view in);

// Admits at most `limit` large bodies at once; a ticket holds a place until
// it is destroyed.
class LargeBodyGate {
public:
    explicit LargeBodyGate(std::size_t limit) : limit_(limit) {}
    using Ticket = std::shared_ptr<void>;
    // A ticket, or null when every place is taken.
    Ticket try_enter();
    std::size_t inside() const;

private:
    mutable std::mutex mutex_;
    std::size_t limit_;
    std::size_t inside_ = 0;
};

}  // namespace ludra
