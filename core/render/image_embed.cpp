// SPDX-License-Identifier: MIT
#include "core/render/image_embed.hpp"

#include "core/render/image_destination.hpp"

#include "core/base/base64.hpp"
#include "core/base/logger.hpp"
#include "core/settings/settings_store.hpp"
#include "core/base/text_util.hpp"

#include <curl/curl.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>

namespace ludra {
namespace {

// Applies one embed mode to the image blocks of a message list: fetches web images into data URIs,
// shrinks large ones, or strips blocks down to links or marks. apply_image_embed_policy drives it,
// calling the fetcher and then downscale_data_uri for each block and counting what is left. The
// default fetcher walks redirects hop by hop: it splits the address, resolves the host, judges the
// addresses found, then lets curl connect to the first one only. Failures inside a fetch or a
// downscale come back as an empty optional, and the block then keeps what it had.
constexpr std::size_t kDownscaleThreshold = 204800;  // decoded bytes
constexpr int kMaxSide = 1024;
// Images larger than this are never decoded: 64 megapixels are 256 MB as
// 32-bit pixels, and a data URI can claim any size in a few bytes.
constexpr qint64 kMaxDecodePixels = 64LL * 1000 * 1000;

// curl's global set-up should run once, before any handle exists; call_once also makes
// simultaneous first fetches wait for it to finish.
void ensure_curl_initialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Shared between one transfer and write_body. max_bytes has to be set before the transfer starts,
// as its initial 0 refuses any body data.
struct Download {
    std::string bytes;
    std::size_t max_bytes = 0;
    bool too_large = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* d = static_cast<Download*>(user);
    const std::size_t n = size * count;
    // The test comes before the append, so bytes never grows past max_bytes; a body of exactly
    // max_bytes is still accepted.
    if (d->bytes.size() + n > d->max_bytes) {
        d->too_large = true;
        return 0;  // aborts the transfer
    }
    d->bytes.append(data, n);
    return n;
}

// Reduces a Content-Type header to a bare lower-case type: "Image/PNG; q=1" becomes "image/png". A
// missing header, or a type outside image/, becomes "image/jpeg", so the result can go straight
// into a data URI.
std::string media_type(const char* header) {
    std::string type = header ? header : "";
    if (auto semi = type.find(';'); semi != std::string::npos) type.resize(semi);
    type = to_lower_ascii(trim(type));
    if (!starts_with(type, "image/")) type = "image/jpeg";
    return type;
}

// Only a view into the URI text that was parsed, which must outlive it.
struct DataUri {
    std::string_view payload;  // base64
};

std::optional<DataUri> parse_base64_data_uri(std::string_view uri) {
    if (uri.size() < 5 || to_lower_ascii(uri.substr(0, 5)) != "data:") return std::nullopt;
    // The scheme is matched in any case, but this marker only in lower case. The payload starts 8
    // characters on, the length of the marker.
    const std::size_t marker = uri.find(";base64,");
    if (marker == std::string_view::npos) return std::nullopt;
    return DataUri{uri.substr(marker + 8)};
}

QByteArray encode_image(const QImage& image, const char* format, int quality) {
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    // An empty array stands for a failed write; downscale_data_uri checks for it.
    if (!writer.write(image)) return {};
    return out;
}

// libjpeg fills a cut-off picture with grey and still reports success, so a
// JPEG counts as whole only when an end-of-image marker follows its last
// start-of-scan marker (neither can occur inside byte-stuffed scan data).
bool jpeg_is_complete(std::string_view bytes) {
    // rfind finds the last of each marker, so the end marker of an embedded thumbnail, which comes
    // before the main scan, does not make a cut-off picture look whole.
    const std::size_t sos = bytes.rfind("\xFF\xDA");
    const std::size_t eoi = bytes.rfind("\xFF\xD9");
    return sos != std::string_view::npos && eoi != std::string_view::npos && eoi > sos;
}

bool is_web_address(std::string_view src) {
    const std::string lower = to_lower_ascii(src.substr(0, 8));
    return starts_with(lower, "http://") || starts_with(lower, "https://");
}

}  // namespace

std::string normalize_image_embed_mode(std::string_view mode) {
    const std::string m = to_lower_ascii(trim(mode));
    if (m == "full" || m == "downscale" || m == "link" || m == "mark") return m;
    return "downscale";
}

std::string image_embed_mode() { return image_embed_mode(*SettingsSnapshot::load()); }

std::string image_embed_mode(const SettingsSnapshot& settings) {
    return normalize_image_embed_mode(settings.env_or_text("IMAGE_EMBED_MODE", "downscale"));
}

namespace {

// Counts redirects, not requests: the loop in fetch_image_via runs for hops 0 to 10, so at most 11
// requests are made.
constexpr int kMaxRedirects = 10;

struct Destination {
    std::string host;  // without brackets
    std::string port;
    // True when the host is itself an IP address; there is then no name to pin for curl.
    bool literal = false;
};

// The host and port of an http(s) address; none for anything else.
std::optional<Destination> destination_of(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<Destination> out;
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    // The default-port flag fills in 80 or 443 when the address names no port. The port is needed
    // later, because a pinned entry for curl applies to one host and port pair.
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        const std::string s = to_lower_ascii(scheme);
        if (s == "http" || s == "https") {
            Destination d;
            d.host = host;
            // curl returns an IPv6 host in its brackets; they are dropped so that the host reads
            // the same to the parser, the resolver and the log.
            if (d.host.size() >= 2 && d.host.front() == '[' && d.host.back() == ']')
                d.host = d.host.substr(1, d.host.size() - 2);
            d.port = port;
            d.literal = parse_ip_address(d.host).has_value();
            out = d;
        }
    }
    // These strings belong to curl and were copied into the Destination above. Any that were never
    // filled are still null, which curl_free accepts.
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(u);
    return out;
}

// curl opens its socket here: only towards the address that was checked.
curl_socket_t open_checked_socket(void* user, curlsocktype, curl_sockaddr* addr) {
    const auto* checked = static_cast<const IpAddress*>(user);
    // Starts zeroed, because the comparison below covers all 16 bytes and IPv4 fills only the
    // first four.
    IpAddress target;
    if (addr->family == AF_INET && addr->addrlen >= sizeof(sockaddr_in)) {
        std::memcpy(target.bytes.data(), &reinterpret_cast<const sockaddr_in*>(&addr->addr)->sin_addr, 4);
    } else if (addr->family == AF_INET6 && addr->addrlen >= sizeof(sockaddr_in6)) {
        target.v6 = true;
        std::memcpy(target.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(&addr->addr)->sin6_addr, 16);
    } else {
        return CURL_SOCKET_BAD;
    }
    // Returning CURL_SOCKET_BAD makes curl give up the connection, so nothing is sent to an
    // address other than the one judged.
    if (!(target == *checked)) return CURL_SOCKET_BAD;
    return ::socket(addr->family, addr->socktype, addr->protocol);
}

enum class HopOutcome { Done, Redirect, Failed };

// The system resolver has no time limit of its own (a dead name server holds
// getaddrinfo for its own retries, tens of seconds): it runs on a thread of
// its own and the fetch waits only for what is left of its time. A late
// answer is dropped when it comes.
std::vector<IpAddress> resolve_within(const HostResolver& resolve, const std::string& host,
                                      std::chrono::milliseconds left) {
    struct Answer {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        std::vector<IpAddress> addresses;
    };
    // Owned jointly by the waiter and the thread. After a time-out this function returns while the
    // thread may still be running, and the thread's copy keeps the mutex and the result alive
    // until it is done.
    auto answer = std::make_shared<Answer>();
    try {
        // Captures by value for the same reason: the caller's resolver and host string may be gone
        // before the thread ends.
        std::thread([answer, resolve, host] {
            std::vector<IpAddress> got;
            // An exception that left the thread function would end the whole program, so it is
            // turned into an empty answer here.
            try {
                got = resolve(host);
            } catch (...) {
                log_swallowed_exception("Ignored failure of the image host resolver");  // no addresses: not fetched
            }
            std::lock_guard lock(answer->mu);
            answer->addresses = std::move(got);
            answer->done = true;
            answer->cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return resolve(host);  // no thread to spare: asked here, as before
    }
    std::unique_lock lock(answer->mu);
    // The done flag, not the notification, decides: an answer that came before the wait began is
    // seen at once, and a spurious wake-up just waits on.
    if (!answer->cv.wait_for(lock, left, [&] { return answer->done; })) {
        log_info("image host not resolved in time", {{"host", utf8_prefix(host, 120)}});
        return {};
    }
    return std::move(answer->addresses);
}

}  // namespace

std::optional<FetchedImage> fetch_image(const std::string& url, std::chrono::milliseconds timeout,
                                        std::size_t max_bytes) {
    // An empty route makes fetch_image_via fall back to the system resolver and the public-address
    // rule.
    return fetch_image_via(url, timeout, max_bytes, ImageFetchRoute{});
}

std::optional<FetchedImage> fetch_image_via(const std::string& url, std::chrono::milliseconds timeout,
                                            std::size_t max_bytes, const ImageFetchRoute& route) {
    if (timeout.count() <= 0) return std::nullopt;
    ensure_curl_initialised();
    const HostResolver resolve = route.resolve ? route.resolve : HostResolver(&resolve_host);
    const auto allowed = route.allowed ? route.allowed : std::function<bool(const IpAddress&)>(&is_public_address);
    // One deadline is set for the whole chain, so each redirect starts with only the time the
    // earlier hops left over.
    const auto deadline = std::chrono::steady_clock::now() + timeout;

    // Redirects are followed here, not by curl, so that every hop's address
    // is resolved and judged before anything connects to it.
    std::string current = url;
    for (int hop = 0; hop <= kMaxRedirects; ++hop) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A zero must not reach curl, which takes a time-out of 0 as no limit at all.
        if (left.count() <= 0) return std::nullopt;
        const auto dest = destination_of(current);
        if (!dest) return std::nullopt;
        std::vector<IpAddress> addresses;
        // A literal address skips the resolver but still goes through the same check as resolved
        // ones.
        if (auto literal = parse_ip_address(dest->host)) addresses.push_back(*literal);
        else addresses = resolve_within(resolve, dest->host, left);
        if (addresses.empty()) return std::nullopt;
        // One address outside the public internet refuses the whole name: a
        // mixed answer is how a name is pointed at this machine.
        for (const auto& a : addresses) {
            if (!allowed(a)) {
                log_info("image address refused", {{"host", utf8_prefix(dest->host, 120)}, {"address", a.text()}});
                return std::nullopt;
            }
        }
        // Only the first address is tried. It must stay alive until the transfer ends, since the
        // socket callback gets a pointer to it.
        const IpAddress checked = addresses.front();

        CURL* curl = curl_easy_init();
        if (!curl) return std::nullopt;
        Download download;
        download.max_bytes = max_bytes;
        curl_slist* headers = curl_slist_append(nullptr, "Accept: image/*");
        curl_slist* pinned = nullptr;
        if (!dest->literal) {
            // The name maps to the checked address only: curl resolves nothing itself.
            const std::string addr = checked.v6 ? "[" + checked.text() + "]" : checked.text();
            pinned = curl_slist_append(nullptr, (dest->host + ":" + dest->port + ":" + addr).c_str());
            curl_easy_setopt(curl, CURLOPT_RESOLVE, pinned);
        }
        curl_easy_setopt(curl, CURLOPT_URL, current.c_str());
        curl_easy_setopt(curl, CURLOPT_USERAGENT, "Mozilla/5.0 (Ludra)");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        // Keeps curl from using signals for its time-outs, which is unsuitable in a program with
        // several threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left.count()));
        // With following switched off, a 3xx reply ends the transfer normally and curl reports the
        // target as CURLINFO_REDIRECT_URL, already made absolute against the current address.
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        // A proxy would connect wherever it is told; images go direct.
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &open_checked_socket);
        curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &checked);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        // Turns a status of 400 or above into an error code, so an error page is not taken for an
        // image.
        curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
        // Lets curl refuse early when the server announces a larger size; write_body enforces the
        // limit on what really arrives.
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &write_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &download);
        const CURLcode rc = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        const char* content_type = nullptr;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type);
        const char* location = nullptr;
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);

        HopOutcome outcome = HopOutcome::Failed;
        std::optional<FetchedImage> result;
        // A 3xx reply without a target stays Failed, and its body is not used as an image.
        if (rc == CURLE_OK && status >= 300 && status < 400) {
            if (location && *location) {
                // The location text belongs to the curl handle, so it is copied before the
                // clean-up below; the content type is likewise read before then.
                current = location;
                outcome = HopOutcome::Redirect;
            }
        } else if (rc == CURLE_OK && !download.too_large && !download.bytes.empty()) {
            result = FetchedImage{media_type(content_type), std::move(download.bytes)};
            outcome = HopOutcome::Done;
        }
        curl_slist_free_all(pinned);
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        // Done returns the image and Failed the still empty result; only a redirect goes round
        // again, where the new address is resolved and judged from scratch.
        if (outcome != HopOutcome::Redirect) return result;
    }
    return std::nullopt;  // too many redirects
}

std::optional<std::string> downscale_data_uri(std::string_view data_uri) {
    const auto uri = parse_base64_data_uri(data_uri);
    if (!uri) return std::nullopt;
    // The size is worked out from the text alone, so small images are passed over without being
    // decoded. One of exactly 204800 bytes is left as it is.
    const auto size = base64_decoded_size(uri->payload);
    if (!size || *size <= kDownscaleThreshold) return std::nullopt;
    try {
        const auto bytes = base64_decode(uri->payload);
        if (!bytes) return std::nullopt;
        // Wraps the decoded bytes without copying them, so bytes has to outlive raw, the buffer
        // and the reader.
        QByteArray raw = QByteArray::fromRawData(bytes->data(), static_cast<int>(bytes->size()));
        QBuffer buffer(&raw);
        if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
        QImageReader reader(&buffer);
        // The header tells the size; refuse before any pixel memory is taken.
        const QSize source = reader.size();
        if (!source.isValid() || source.isEmpty()) return std::nullopt;
        // Widened before multiplying, because the product can exceed an int: 50000 x 50000 is
        // 2,500,000,000.
        if (static_cast<qint64>(source.width()) * source.height() > kMaxDecodePixels) return std::nullopt;

        const bool is_jpeg = reader.format() == "jpeg";
        // A cut-off JPEG is left alone; re-encoding it would turn the grey filling into a picture
        // that looks whole.
        if (is_jpeg && !jpeg_is_complete(*bytes)) return std::nullopt;

        const int longer = std::max(source.width(), source.height());
        QSize target = source;
        if (longer > kMaxSide) {
            // Scales by 1024 / longer, rounding down: 4000 x 3000 becomes 1024 x 768. A very thin
            // image needs the lower bound of 1: for 10000 x 5 the height would come out as 0.
            target = QSize(std::max<int>(1, static_cast<int>(qint64(source.width()) * kMaxSide / longer)),
                           std::max<int>(1, static_cast<int>(qint64(source.height()) * kMaxSide / longer)));
            // JPEG decodes straight to a reduced size, which saves most of the work.
            if (is_jpeg) reader.setScaledSize(target);
        }
        QImage image = reader.read();
        if (image.isNull()) return std::nullopt;
        // Covers formats that were read at full size, and a JPEG whose decoder did not deliver the
        // exact target. The aspect ratio can be ignored because target already holds it.
        if (image.size() != target) {
            image = image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            if (image.isNull()) return std::nullopt;
        }
        QByteArray encoded;
        std::string type;
        // JPEG cannot store transparency, so an image with an alpha channel goes to PNG even if
        // all its pixels are opaque.
        if (image.hasAlphaChannel()) {
            encoded = encode_image(image, "png", 0);  // quality 0: strongest compression
            type = "image/png";
        } else {
            encoded = encode_image(image.convertToFormat(QImage::Format_RGB888), "jpeg", 80);
            type = "image/jpeg";
        }
        // Compares decoded sizes. An encoding that failed or saved nothing returns none, and the
        // caller keeps the original URI.
        if (encoded.isEmpty() || static_cast<std::size_t>(encoded.size()) >= bytes->size()) return std::nullopt;
        return "data:" + type + ";base64," +
               base64_encode(std::string_view(encoded.constData(), static_cast<std::size_t>(encoded.size())));
    } catch (...) {
        log_swallowed_exception_once("image_embed.downscale", "image downscaling failed");
        return std::nullopt;
    }
}

ImageEmbedSummary apply_image_embed_policy(MessageList& messages, const ImageEmbedOptions& options) {
    ImageEmbedSummary sum;
    // Settled once for the whole run, so every block gets the same treatment. A mode given in the
    // options is normalised too, and an unknown one becomes "downscale".
    sum.mode = normalize_image_embed_mode(options.mode ? *options.mode : image_embed_mode());
    const ImageFetcher fetcher = options.fetcher ? options.fetcher : ImageFetcher(&fetch_image);
    const auto& limits = options.limits;
    const Clock& clock = options.clock ? *options.clock : system_clock();
    int attempts = 0;
    std::chrono::duration<double> spent{};

    for (MessageRecord& m : messages) {
        for (ImageBlock& b : m.image_blocks) {
            // With both fields cleared the block is counted below as a placeholder. In link mode
            // src survives, so a block that has one counts as linked, and one that held only data
            // becomes a placeholder.
            if (sum.mode == "mark") {
                b.data_uri.clear();
                b.src.clear();
            } else if (sum.mode == "link") {
                b.data_uri.clear();
            } else {
                // Only blocks without data that are not marked inline and have an http or https
                // source are fetched; data already present is never replaced by a download.
                if (b.data_uri.empty() && !b.inline_ && is_web_address(b.src)) {
                    // A fetch never runs past what is left of the save's total budget.
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::duration<double>(limits.total_budget) - spent);
                    // Skipped blocks keep their src, so they end up as linked rather than failed.
                    if (attempts >= limits.max_fetches || left.count() <= 0) {
                        ++sum.web_fetch_skipped;
                    } else {
                        // Counted before the call, so failed fetches use up attempts as well.
                        ++attempts;
                        // With the default limits and 27.5 s already spent, 2500 ms are left, and
                        // the fetch gets those instead of its usual 6000.
                        const auto timeout = std::min(limits.per_fetch_timeout, left);
                        const double started = clock.monotonic_seconds();
                        std::optional<FetchedImage> got;
                        try {
                            got = fetcher(b.src, timeout, limits.max_bytes);
                        } catch (...) {
                            log_swallowed_exception_once("image_embed.fetch", "image fetch failed");
                        }
                        // Stands after the try block so that a fetch that threw is charged to the
                        // budget too.
                        spent += std::chrono::duration<double>(clock.monotonic_seconds() - started);
                        // The size is checked again because the fetcher can be supplied through
                        // the options and need not keep to the limit.
                        if (got && !got->bytes.empty() && got->bytes.size() <= limits.max_bytes) {
                            const std::string type = got->content_type.empty() ? "image/jpeg" : got->content_type;
                            b.data_uri = "data:" + type + ";base64," + base64_encode(got->bytes);
                            ++sum.web_fetch_ok;
                        } else {
                            ++sum.web_fetch_ng;
                        }
                    }
                }
                // Applies to images just fetched and to data URIs that were already there.
                if (sum.mode == "downscale" && !b.data_uri.empty()) {
                    if (auto smaller = downscale_data_uri(b.data_uri)) b.data_uri = std::move(*smaller);
                }
            }
            ++sum.total;
            // Each block lands in exactly one of the three counts, so they add up to total. Data
            // wins over src, which a fetched block still has.
            if (!b.data_uri.empty()) ++sum.embedded;
            else if (!b.src.empty()) ++sum.linked;
            else ++sum.placeholder;
        }
    }

    if (sum.total > 0) {
        const LogContext ctx{{"mode", sum.mode},
                             {"total", std::to_string(sum.total)},
                             {"embedded", std::to_string(sum.embedded)},
                             {"linked", std::to_string(sum.linked)},
                             {"placeholder", std::to_string(sum.placeholder)},
                             {"web_fetch_ok", std::to_string(sum.web_fetch_ok)},
                             {"web_fetch_ng", std::to_string(sum.web_fetch_ng)},
                             {"web_fetch_skipped", std::to_string(sum.web_fetch_skipped)}};
        // Placeholders are the expected outcome of "mark" and can be of "link"; only in the two
        // fetching modes do they mean that an image was lost.
        const bool fetching_mode = sum.mode == "full" || sum.mode == "downscale";
        if (fetching_mode && (sum.placeholder > 0 || sum.web_fetch_ng > 0)) log_warning("image policy summary", ctx);
        else log_info("image policy summary", ctx);
    }
    return sum;
}

}  // namespace ludra
