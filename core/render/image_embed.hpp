// SPDX-License-Identifier: MIT
// The image embed policy, run once per save before any format is rendered:
// web images are fetched into data URIs (within fixed limits), large data
// URIs are downscaled, or images are reduced to links or marks.
#pragma once

#include "core/base/clock.hpp"
#include "core/model/message_model.hpp"
#include "core/render/image_destination.hpp"
#include "core/settings/settings_store.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ludra {

// "full", "downscale", "link" or "mark" (IMAGE_EMBED_MODE from the
// environment, then the settings; unknown values count as "downscale").
std::string image_embed_mode();
std::string image_embed_mode(const SettingsSnapshot& settings);
std::string normalize_image_embed_mode(std::string_view mode);

struct ImageFetchLimits {
    int max_fetches = 60;                                  // attempts per save
    std::chrono::milliseconds total_budget{30000};         // time spent fetching per save
    std::chrono::milliseconds per_fetch_timeout{6000};     // one image
    std::size_t max_bytes = 12582912;                      // one image (12 MiB)
};

struct FetchedImage {
    std::string content_type;  // lower-case, without parameters, always "image/..."
    std::string bytes;
};

// One HTTP(S) GET with the User-Agent "Mozilla/5.0 (Ludra)" and Accept
// "image/*". Fails (none) on any transport error, an HTTP error status,
// nothing received, more than `max_bytes`, or the time-out (which covers
// every redirect). Up to 10 redirects are followed, to http and https only.
// Only public addresses are reached (image_destination.hpp): every hop's
// host is resolved and judged first, and the connection goes to the address
// that was judged, never through a proxy.
std::optional<FetchedImage> fetch_image(const std::string& url, std::chrono::milliseconds timeout,
                                        std::size_t max_bytes);
// The same with the resolver and address rule of `route`.
std::optional<FetchedImage> fetch_image_via(const std::string& url, std::chrono::milliseconds timeout,
                                            std::size_t max_bytes, const ImageFetchRoute& route);

// Downscaling of a base64 "data:" URI larger than 200 KiB: at most 1024
// pixels on the longer side, PNG with transparency, else JPEG quality 80;
// none when the URI is not eligible, cannot be decoded, is too large to
// decode safely, or the result would not be smaller.
std::optional<std::string> downscale_data_uri(std::string_view data_uri);

struct ImageEmbedSummary {
    std::string mode;
    int total = 0;
    int embedded = 0;
    int linked = 0;
    int placeholder = 0;
    int web_fetch_ok = 0;
    int web_fetch_ng = 0;
    int web_fetch_skipped = 0;
};

using ImageFetcher =
    std::function<std::optional<FetchedImage>(const std::string& url, std::chrono::milliseconds timeout,
                                              std::size_t max_bytes)>;

struct ImageEmbedOptions {
    std::optional<std::string> mode;  // default: image_embed_mode()
    ImageFetchLimits limits;
    ImageFetcher fetcher;             // default: fetch_image
    const Clock* clock = nullptr;     // measures the total budget; default: system_clock()
};

// Changes the image blocks of `messages` in place and logs "image policy
// summary" when there is at least one image.
ImageEmbedSummary apply_image_embed_policy(MessageList& messages, const ImageEmbedOptions& options = {});

}  // namespace ludra
