// SPDX-License-Identifier: MIT
#include "core/render/pdf/pdf_images.hpp"

#include "core/base/base64.hpp"
#include "core/base/text_util.hpp"
#include "core/base/logger.hpp"

#include <cairo.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace ludra::pdf {
namespace {

// Images above this many pixels are refused before decoding: their pixels
// alone would take gigabytes.
constexpr qint64 kMaxSourcePixels = 120'000'000;

// Decoded pictures up to this size stay in memory between uses.
constexpr std::int64_t kKeepDecodedBytes = 1 << 20;

// Called by cairo once a surface drops its attached JPEG data. Deleting the heap-held shared_ptr
// gives up that surface's share of the bytes, so they may outlive the Picture.
void delete_holder(void* p) { delete static_cast<std::shared_ptr<const std::string>*>(p); }

}  // namespace

// Decoding comes first because it sets width and height, which the size test reads. A picture of
// 512 x 512 needs 1048576 bytes and is just kept; a larger one drops its pixels here but stays
// valid(), since the sizes remain.
Picture::Picture(std::shared_ptr<const std::string> bytes, int max_side) : bytes_(std::move(bytes)), max_side_(max_side) {
    surface_ = decode();
    keep_ = surface_ && std::int64_t(width) * height * 4 <= kKeepDecodedBytes;
    if (!keep_) release();
}

Picture::~Picture() {
    if (surface_) cairo_surface_destroy(surface_);
}

cairo_surface_t* Picture::surface() {
    std::lock_guard lock(mutex_);
    // decode() runs with mutex_ held and must not lock it again, as std::mutex is not recursive. A
    // picture whose first decoding failed is never retried.
    if (!surface_ && valid()) surface_ = decode();
    return surface_;
}

cairo_surface_t* Picture::acquire() {
    std::lock_guard lock(mutex_);
    if (!surface_ && valid()) surface_ = decode();
    return surface_ ? cairo_surface_reference(surface_) : nullptr;
}

void Picture::release() {
    std::lock_guard lock(mutex_);
    if (keep_ || !surface_) return;
    // Only the picture's own reference goes; a surface handed out by acquire() lives until its
    // holder destroys it.
    cairo_surface_destroy(surface_);
    surface_ = nullptr;
}

cairo_surface_t* Picture::decode() {
    const std::string& bytes = *bytes_;
    if (bytes.empty()) return nullptr;
    // fromRawData does not copy, so the array is usable only while bytes_ holds the string.
    QByteArray data =
        QByteArray::fromRawData(bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), INT32_MAX)));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    const QByteArray format = reader.format().toLower();
    QSize size = reader.size();
    // The size comes from the image header, so an oversized picture is turned away before its
    // pixels are allocated. An unknown size passes this test.
    if (size.isValid() && qint64(size.width()) * size.height() > kMaxSourcePixels) return nullptr;
    bool scaled = false;
    const bool vector = format == "svg" || format == "svgz";
    if (vector && size.isValid()) {
        // Drawings have no pixels of their own: render them sharp.
        reader.setScaledSize(size.scaled(max_side_, max_side_, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
        scaled = true;
    } else if (size.isValid() && (size.width() > max_side_ || size.height() > max_side_)) {
        reader.setScaledSize(size.scaled(max_side_, max_side_, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
        scaled = true;
    }
    QImage image = reader.read();
    if (image.isNull() || image.width() <= 0 || image.height() <= 0) return nullptr;
    // Formats that do not tell their size in advance are reduced only after a full decoding.
    if (!scaled && (image.width() > max_side_ || image.height() > max_side_)) {
        image = image.scaled(max_side_, max_side_, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        scaled = true;
    }
    const bool alpha = image.hasAlphaChannel();
    // Both Qt formats hold 32-bit native-endian pixels, laid out like the cairo format chosen
    // below; cairo expects premultiplied alpha.
    image = image.convertToFormat(alpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);

    const int w = image.width(), h = image.height();
    cairo_surface_t* surface = cairo_image_surface_create(alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, w, h);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    if (!valid()) {  // the first decoding; later ones (pages being written) only read the size
        width = w;
        height = h;
        // The image's own size (drawing never enlarges beyond it); the longer
        // side does not change under EXIF rotation.
        double factor = 1;
        // With max_side_ 2048, a photo of 4096 x 3072 decodes to 2048 x 1536; the factor 4096 /
        // 2048 = 2 restores 4096 x 3072. If EXIF turns it to 1536 x 2048, the result is 3072 x
        // 4096.
        if (scaled && size.isValid())
            factor = double(std::max(size.width(), size.height())) / std::max(image.width(), image.height());
        aspect_w = image.width() * factor;
        aspect_h = image.height() * factor;
    }
    cairo_surface_flush(surface);
    unsigned char* dst = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const std::size_t row_bytes = static_cast<std::size_t>(w) * 4;
    // Copied row by row because the strides of Qt and cairo may differ.
    for (int y = 0; y < h; ++y) std::memcpy(dst + y * stride, image.constScanLine(y), row_bytes);
    cairo_surface_mark_dirty(surface);
    // An unscaled JPEG goes into the PDF as it is: smaller and unchanged.
    if (!scaled && !alpha && (format == "jpeg" || format == "jpg") && !reader.transformation()) {
        // The raw file carries no applied rotation, hence the transformation test above. The
        // holder keeps the bytes alive as long as cairo refers to them; when attaching fails, it
        // is deleted here and the surface still works from its pixels.
        auto* holder = new std::shared_ptr<const std::string>(bytes_);
        if (cairo_surface_set_mime_data(surface, CAIRO_MIME_TYPE_JPEG,
                                        reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                        delete_holder, holder) != CAIRO_STATUS_SUCCESS)
            delete holder;
    }
    return surface;
}

std::shared_ptr<Picture> decode_picture(std::string bytes, int max_side) {
    if (bytes.empty()) return nullptr;
    auto pic = std::make_shared<Picture>(std::make_shared<const std::string>(std::move(bytes)), max_side);
    if (!pic->valid()) return nullptr;
    return pic;
}

ImageLoader::ImageLoader(ImageFetcher fetcher, FetchBudget budget)
    : fetcher_(fetcher ? std::move(fetcher) : ImageFetcher(fetch_image)), budget_(budget) {}

std::optional<std::string> ImageLoader::bytes_of(const std::string& source) {
    if (starts_with(source, "data:")) {
        const std::size_t marker = source.find(";base64,");
        const std::size_t comma = source.find(',');
        // The comma must be the one that ends ";base64,", seven characters after its start, so no
        // other comma may come earlier in the header.
        if (marker == std::string::npos || marker + 7 != comma) return std::nullopt;
        std::string_view payload(source);
        payload.remove_prefix(comma + 1);
        if (auto decoded = base64_decode(payload)) return decoded;
        // Line breaks and blanks inside the payload can make the first attempt fail, so a second
        // one runs without them.
        std::string compact;
        compact.reserve(payload.size());
        for (char c : payload)
            if (c != '\n' && c != '\r' && c != ' ' && c != '\t') compact += c;
        return base64_decode(compact);
    }
    const std::string lower = to_lower_ascii(source.substr(0, 8));
    if (!starts_with(lower, "http://") && !starts_with(lower, "https://")) return std::nullopt;
    // Checked before each fetch only: one that starts within the time limit may end beyond it.
    if (fetches_ok_ >= budget_.max_fetches || seconds_spent_ >= budget_.max_seconds) return std::nullopt;
    const Clock& clock = budget_.clock ? *budget_.clock : system_clock();
    const double t0 = clock.monotonic_seconds();
    std::optional<FetchedImage> got;
    try {
        got = fetcher_(source, budget_.per_fetch, budget_.max_bytes);
    } catch (...) {
        log_swallowed_exception("Ignored failure in bytes_of");
        got.reset();
    }
    // Failed fetches use up time too, but only usable results count towards max_fetches.
    seconds_spent_ += clock.monotonic_seconds() - t0;
    if (!got || got->bytes.empty() || got->bytes.size() > budget_.max_bytes) return std::nullopt;
    ++fetches_ok_;
    return std::move(got->bytes);
}

std::shared_ptr<Picture> ImageLoader::load(const std::string& source) {
    if (source.empty()) return nullptr;
    // Held during the fetch as well, so the budget counters change in one thread at a time and a
    // source asked for twice at once is fetched once.
    std::lock_guard lock(mutex_);
    auto it = cache_.find(source);
    if (it != cache_.end()) return it->second;
    std::shared_ptr<Picture> pic;
    if (auto bytes = bytes_of(source)) pic = decode_picture(std::move(*bytes));
    // A null result is cached too, so a broken address costs its waiting time only once.
    cache_.emplace(source, pic);
    return pic;
}

}  // namespace ludra::pdf
