// SPDX-License-Identifier: MIT
#include "core/render/image_embed.hpp"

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
#include <mutex>

namespace ludra {
namespace {

constexpr std::size_t kDownscaleThreshold = 204800;  // decoded bytes
constexpr int kMaxSide = 1024;
// Images larger than this are never decoded: 64 megapixels are 256 MB as
// 32-bit pixels, and a data URI can claim any size in a few bytes.
constexpr qint64 kMaxDecodePixels = 64LL * 1000 * 1000;

void ensure_curl_initialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Download {
    std::string bytes;
    std::size_t max_bytes = 0;
    bool too_large = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* d = static_cast<Download*>(user);
    const std::size_t n = size * count;
    if (d->bytes.size() + n > d->max_bytes) {
        d->too_large = true;
        return 0;  // aborts the transfer
    }
    d->bytes.append(data, n);
    return n;
}

std::string media_type(const char* header) {
    std::string type = header ? header : "";
    if (auto semi = type.find(';'); semi != std::string::npos) type.resize(semi);
    type = to_lower_ascii(trim(type));
    if (!starts_with(type, "image/")) type = "image/jpeg";
    return type;
}

struct DataUri {
    std::string_view payload;  // base64
};

std::optional<DataUri> parse_base64_data_uri(std::string_view uri) {
    if (uri.size() < 5 || to_lower_ascii(uri.substr(0, 5)) != "data:") return std::nullopt;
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
    if (!writer.write(image)) return {};
    return out;
}

// libjpeg fills a cut-off picture with grey and still reports success, so a
// JPEG counts as whole only when an end-of-image marker follows its last
// start-of-scan marker (neither can occur inside byte-stuffed scan data).
bool jpeg_is_complete(std::string_view bytes) {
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

std::optional<FetchedImage> fetch_image(const std::string& url, std::chrono::milliseconds timeout,
                                        std::size_t max_bytes) {
    if (timeout.count() <= 0) return std::nullopt;
    ensure_curl_initialised();
    CURL* curl = curl_easy_init();
    if (!curl) return std::nullopt;
    Download download;
    download.max_bytes = max_bytes;
    curl_slist* headers = curl_slist_append(nullptr, "Accept: image/*");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Mozilla/5.0 (Ludra)");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &write_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &download);
    const CURLcode rc = curl_easy_perform(curl);
    const char* content_type = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type);
    std::optional<FetchedImage> result;
    if (rc == CURLE_OK && !download.too_large && !download.bytes.empty()) {
        result = FetchedImage{media_type(content_type), std::move(download.bytes)};
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return result;
}

std::optional<std::string> downscale_data_uri(std::string_view data_uri) {
    const auto uri = parse_base64_data_uri(data_uri);
    if (!uri) return std::nullopt;
    const auto size = base64_decoded_size(uri->payload);
    if (!size || *size <= kDownscaleThreshold) return std::nullopt;
    try {
        const auto bytes = base64_decode(uri->payload);
        if (!bytes) return std::nullopt;
        QByteArray raw = QByteArray::fromRawData(bytes->data(), static_cast<int>(bytes->size()));
        QBuffer buffer(&raw);
        if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
        QImageReader reader(&buffer);
        // The header tells the size; refuse before any pixel memory is taken.
        const QSize source = reader.size();
        if (!source.isValid() || source.isEmpty()) return std::nullopt;
        if (static_cast<qint64>(source.width()) * source.height() > kMaxDecodePixels) return std::nullopt;

        const bool is_jpeg = reader.format() == "jpeg";
        if (is_jpeg && !jpeg_is_complete(*bytes)) return std::nullopt;

        const int longer = std::max(source.width(), source.height());
        QSize target = source;
        if (longer > kMaxSide) {
            target = QSize(std::max<int>(1, static_cast<int>(qint64(source.width()) * kMaxSide / longer)),
                           std::max<int>(1, static_cast<int>(qint64(source.height()) * kMaxSide / longer)));
            // JPEG decodes straight to a reduced size, which saves most of the work.
            if (is_jpeg) reader.setScaledSize(target);
        }
        QImage image = reader.read();
        if (image.isNull()) return std::nullopt;
        if (image.size() != target) {
            image = image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            if (image.isNull()) return std::nullopt;
        }
        QByteArray encoded;
        std::string type;
        if (image.hasAlphaChannel()) {
            encoded = encode_image(image, "png", 0);  // quality 0: strongest compression
            type = "image/png";
        } else {
            encoded = encode_image(image.convertToFormat(QImage::Format_RGB888), "jpeg", 80);
            type = "image/jpeg";
        }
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
    sum.mode = normalize_image_embed_mode(options.mode ? *options.mode : image_embed_mode());
    const ImageFetcher fetcher = options.fetcher ? options.fetcher : ImageFetcher(&fetch_image);
    const auto& limits = options.limits;
    int attempts = 0;
    std::chrono::steady_clock::duration spent{};

    for (MessageRecord& m : messages) {
        for (ImageBlock& b : m.image_blocks) {
            if (sum.mode == "mark") {
                b.data_uri.clear();
                b.src.clear();
            } else if (sum.mode == "link") {
                b.data_uri.clear();
            } else {
                if (b.data_uri.empty() && !b.inline_ && is_web_address(b.src)) {
                    // A fetch never runs past what is left of the save's total budget.
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limits.total_budget - spent);
                    if (attempts >= limits.max_fetches || left.count() <= 0) {
                        ++sum.web_fetch_skipped;
                    } else {
                        ++attempts;
                        const auto timeout = std::min(limits.per_fetch_timeout, left);
                        const auto started = std::chrono::steady_clock::now();
                        std::optional<FetchedImage> got;
                        try {
                            got = fetcher(b.src, timeout, limits.max_bytes);
                        } catch (...) {
                            log_swallowed_exception_once("image_embed.fetch", "image fetch failed");
                        }
                        spent += std::chrono::steady_clock::now() - started;
                        if (got && !got->bytes.empty() && got->bytes.size() <= limits.max_bytes) {
                            const std::string type = got->content_type.empty() ? "image/jpeg" : got->content_type;
                            b.data_uri = "data:" + type + ";base64," + base64_encode(got->bytes);
                            ++sum.web_fetch_ok;
                        } else {
                            ++sum.web_fetch_ng;
                        }
                    }
                }
                if (sum.mode == "downscale" && !b.data_uri.empty()) {
                    if (auto smaller = downscale_data_uri(b.data_uri)) b.data_uri = std::move(*smaller);
                }
            }
            ++sum.total;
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
        const bool fetching_mode = sum.mode == "full" || sum.mode == "downscale";
        if (fetching_mode && (sum.placeholder > 0 || sum.web_fetch_ng > 0)) log_warning("image policy summary", ctx);
        else log_info("image policy summary", ctx);
    }
    return sum;
}

}  // namespace ludra
