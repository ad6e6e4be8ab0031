// SPDX-License-Identifier: MIT
// Pictures of the PDF renderer: bytes from data URIs or the web (within the
// document's fetch budget), decoded with Qt into cairo image surfaces. Large
// images are decoded at a reduced size; unscaled JPEG files keep their own
// bytes in the PDF.
#pragma once

#include "core/render/image_embed.hpp"

#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>

typedef struct _cairo_surface cairo_surface_t;

namespace ludra::pdf {

// A decoded image. Large pictures give their pixels back after each use
// and decode again when drawn next: a document with hundreds of photos then
// never holds them all at once.
class Picture {
public:
    Picture(std::shared_ptr<const std::string> bytes, int max_side);
    ~Picture();
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;

    // Decodes once to learn the size and that the bytes are an image.
    bool valid() const { return width > 0 && height > 0; }
    // Pixels (decoded when needed, borrowed), null when decoding fails.
    cairo_surface_t* surface();
    // The same for drawing: a new reference, which stays valid when another
    // thread calls release().
    cairo_surface_t* acquire();
    // Frees the pixels of a large picture.
    void release();
    // Small pictures stay decoded for the document's life.
    bool kept() const { return keep_; }

    int width = 0, height = 0;          // pixels of the surface
    double aspect_w = 0, aspect_h = 0;  // the image's own pixel size

private:
    cairo_surface_t* decode();
    std::shared_ptr<const std::string> bytes_;
    int max_side_;
    bool keep_ = false;  // small pictures stay decoded
    std::mutex mutex_;   // guards surface_
    cairo_surface_t* surface_ = nullptr;
};

struct FetchBudget {
    int max_fetches = 300;     // successful web fetches per document
    double max_seconds = 90;   // time spent fetching per document
    std::chrono::milliseconds per_fetch{6000};
    std::size_t max_bytes = 12582912;
    const Clock* clock = nullptr;  // measures max_seconds; default: system_clock()
};

// Safe to use from the page flow and its layout helper at once.
class ImageLoader {
public:
    explicit ImageLoader(ImageFetcher fetcher = {}, FetchBudget budget = {});
    // The decoded picture of a data URI or web address (cached per source),
    // or null when there are no bytes or they do not decode.
    std::shared_ptr<Picture> load(const std::string& source);
    int fetches_done() const { return fetches_ok_; }

private:
    std::optional<std::string> bytes_of(const std::string& source);
    ImageFetcher fetcher_;
    FetchBudget budget_;
    int fetches_ok_ = 0;
    double seconds_spent_ = 0;
    std::map<std::string, std::shared_ptr<Picture>> cache_;
    std::mutex mutex_;
};

// Decodes image bytes (PNG, JPEG, GIF, WebP, ...) into a picture of at most
// `max_side` pixels on each side; null when they are no image.
std::shared_ptr<Picture> decode_picture(std::string bytes, int max_side = 2048);

}  // namespace ludra::pdf
