// SPDX-License-Identifier: MIT
#include "core/import/member_stream_p.hpp"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace ludra::import_detail {

namespace {

// Reads ZIP members as a stream and later re-reads any byte range of them without starting from
// the beginning. stream_member() inflates deflated data itself, passing the output to a sink in
// chunks and noting access points in MemberAccess: positions in input and output plus the output
// window before them. read_member_range() needs that record, resumes at the nearest earlier point
// and discards output up to the range. Stored members and other methods are left to libzip's own
// decoding. Errors are thrown as ExportZipError, while a sink returning false ends the streaming
// with false.
constexpr std::size_t kOutChunk = 1u << 20;
constexpr std::size_t kInChunk = 256u << 10;

// Closes the member on every way out, including exceptions. Code that closes it by hand must reset
// or replace `f`, or it would be closed twice.
struct ZipFile {
    zip_file_t* f = nullptr;
    ~ZipFile() {
        if (f) zip_fclose(f);  // read side only: nothing to report
    }
};

struct Inflater {
    z_stream strm{};
    bool open = false;
    Inflater() {
        // Negative window bits select raw deflate, the form inside a ZIP, which has no zlib header
        // or checksum. That is why stream_member() computes the CRC itself.
        if (inflateInit2(&strm, -15) != Z_OK) throw ExportZipError("inflate init failed");
        open = true;
    }
    ~Inflater() {
        if (open) inflateEnd(&strm);
    }
};

[[noreturn]] void fail(const std::string& name, const std::string& what) {
    throw ExportZipError("member " + name + ": " + what);
}

bool stream_plain(zip* archive, const ExportEntry& entry, const ChunkSink& sink) {
    ZipFile zf;
    zf.f = zip_fopen_index(archive, static_cast<zip_uint64_t>(entry.zip_index), 0);
    if (!zf.f) fail(entry.name, zip_strerror(archive));
    std::string buf(kOutChunk, '\0');
    for (;;) {
        zip_int64_t got = zip_fread(zf.f, buf.data(), buf.size());
        if (got < 0) fail(entry.name, zip_file_strerror(zf.f));
        if (got == 0) break;
        if (!sink(buf.data(), static_cast<std::size_t>(got))) return false;
    }
    // Closed by hand because the return code reports errors the reads did not, which the
    // destructor would drop. A sink that stops early skips this check.
    int rc = zip_fclose(zf.f);
    zf.f = nullptr;
    if (rc != 0) fail(entry.name, "damaged (CRC)");
    return true;
}

}  // namespace

bool stream_member(zip* archive, const ExportEntry& entry, const ChunkSink& sink, MemberAccess& access) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(entry.zip_index), 0, &st) != 0)
        fail(entry.name, zip_strerror(archive));
    access.zip_index = entry.zip_index;
    access.name = entry.name;
    access.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    access.points.clear();
    // Only unencrypted deflate data can be inflated here from the raw bytes; for all else libzip
    // has to decode, and no access points arise.
    bool deflate = (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == ZIP_CM_DEFLATE &&
                   (!(st.valid & ZIP_STAT_ENCRYPTION_METHOD) || st.encryption_method == ZIP_EM_NONE);
    access.deflated = false;
    access.stored = (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == ZIP_CM_STORE;
    if (!deflate) return stream_plain(archive, entry, sink);

    ZipFile zf;
    zf.f = zip_fopen_index(archive, static_cast<zip_uint64_t>(entry.zip_index), ZIP_FL_COMPRESSED);
    if (!zf.f) fail(entry.name, zip_strerror(archive));
    Inflater inf;
    z_stream& strm = inf.strm;
    std::unique_ptr<unsigned char[]> in(new unsigned char[kInChunk]);
    // [kInflateWindow bytes of earlier output][kOutChunk bytes being filled]
    std::unique_ptr<unsigned char[]> ob(new unsigned char[kInflateWindow + kOutChunk]());
    std::size_t fill = 0;
    std::uint64_t totin = 0, totout = 0, last = 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    // The start of the stream is the first access point.
    AccessPoint first;
    first.window.reset(new unsigned char[kInflateWindow]());
    access.points.push_back(std::move(first));
    // The points stay usable when the data turns out damaged further on:
    // what was read before the damage can still be read again.
    access.deflated = true;
    bool ended = false, input_done = false;
    while (!ended) {
        // Refilled only when all input is used up, since next_in still points into the buffer
        // until then.
        if (strm.avail_in == 0 && !input_done) {
            zip_int64_t got = zip_fread(zf.f, in.get(), kInChunk);
            if (got < 0) fail(entry.name, zip_file_strerror(zf.f));
            // Inflate may still hold output after the last input byte.
            input_done = got == 0;
            strm.next_in = in.get();
            strm.avail_in = static_cast<uInt>(got);
        }
        unsigned char* out = ob.get() + kInflateWindow + fill;
        // Not zero here, because a full buffer is emptied at the end of the loop; without room
        // inflate could make no progress.
        uInt room = static_cast<uInt>(kOutChunk - fill);
        strm.next_out = out;
        strm.avail_out = room;
        uInt before_in = strm.avail_in;
        // Z_BLOCK makes inflate stop at block boundaries, the places where decoding can be resumed
        // with just the window and a few leftover bits.
        int ret = inflate(&strm, Z_BLOCK);
        std::size_t produced = room - strm.avail_out;
        totin += before_in - strm.avail_in;
        totout += produced;
        fill += produced;
        crc = crc32(crc, out, static_cast<uInt>(produced));
        if (ret == Z_NEED_DICT || ret == Z_DATA_ERROR || ret == Z_MEM_ERROR || ret == Z_STREAM_ERROR)
            fail(entry.name, "bad compressed data");
        // The end marker decides, not the end of input: output may still be pending. Failure is
        // declared only when input is gone and a call yields nothing, which would otherwise loop
        // forever.
        if (ret == Z_STREAM_END) ended = true;
        else if (input_done && produced == 0 && strm.avail_in == 0) fail(entry.name, "compressed data ends early");
        // At the end of a block (not the last): an access point when far
        // enough from the previous one, and always one at the start.
        if (!ended && (strm.data_type & 128) && !(strm.data_type & 64) && totout - last >= kAccessSpan) {
            AccessPoint p;
            p.out = totout;
            // Counts a partly used byte as consumed; `bits` tells how many of its bits still
            // belong to the following block.
            p.in = totin;
            p.bits = strm.data_type & 7;
            p.window.reset(new unsigned char[kInflateWindow]);
            // Output so far ends at ob + kInflateWindow + fill, so the window before it starts at
            // ob + fill. It may span the kept bytes and the current chunk.
            std::memcpy(p.window.get(), ob.get() + fill, kInflateWindow);
            access.points.push_back(std::move(p));
            last = totout;
        }
        if (fill == kOutChunk || (ended && fill > 0)) {
            if (!sink(reinterpret_cast<const char*>(ob.get() + kInflateWindow), fill)) return false;
            // Keeps the last window of output in front of the buffer for the next access point.
            // The regions overlap when `fill` is smaller than the window, hence memmove.
            std::memmove(ob.get(), ob.get() + fill, kInflateWindow);
            fill = 0;
        }
    }
    // The sink has already received the data by now, so its owner must treat an exception here as
    // spoiling what it was given.
    if ((st.valid & ZIP_STAT_SIZE) && totout != st.size) fail(entry.name, "wrong length");
    if ((st.valid & ZIP_STAT_CRC) && static_cast<std::uint32_t>(crc) != st.crc) fail(entry.name, "damaged (CRC)");
    return true;
}

std::string read_member_range(zip* archive, const MemberAccess& access, std::uint64_t offset, std::uint64_t length) {
    std::string out;
    if (length == 0) return out;
    out.reserve(length);
    if (!access.deflated) {
        ZipFile zf;
        zf.f = zip_fopen_index(archive, static_cast<zip_uint64_t>(access.zip_index), 0);
        if (!zf.f) fail(access.name, zip_strerror(archive));
        // Without a seek, everything before the range is read and dropped. With offset 1500000 and
        // full chunks of 1048576 bytes, the first chunk is skipped whole and the second from byte
        // 451424 on.
        std::uint64_t skip = offset;
        // A failed seek leaves the file in error: only stored data is sought.
        if (access.stored && zip_fseek(zf.f, static_cast<zip_int64_t>(offset), SEEK_SET) == 0) skip = 0;
        std::string buf(kOutChunk, '\0');
        while (out.size() < length) {
            zip_int64_t got = zip_fread(zf.f, buf.data(), buf.size());
            if (got < 0) fail(access.name, zip_file_strerror(zf.f));
            if (got == 0) fail(access.name, "ends before the range");
            std::size_t n = static_cast<std::size_t>(got), from = 0;
            if (skip) {
                from = static_cast<std::size_t>(std::min<std::uint64_t>(skip, n));
                skip -= from;
            }
            out.append(buf.data() + from, std::min<std::size_t>(n - from, length - out.size()));
        }
        return out;
    }
    // The last access point at or before the range.
    auto it = std::upper_bound(access.points.begin(), access.points.end(), offset,
                               [](std::uint64_t off, const AccessPoint& p) { return off < p.out; });
    // The first point lies at output 0, so this happens only when no points were recorded.
    if (it == access.points.begin()) fail(access.name, "no access point");
    // upper_bound finds the first point beyond the offset, the one before it is wanted. With
    // points at 0, 5000 and 11000, offset 7000 resumes at 5000.
    const AccessPoint& point = *std::prev(it);
    ZipFile zf;
    zf.f = zip_fopen_index(archive, static_cast<zip_uint64_t>(access.zip_index), ZIP_FL_COMPRESSED);
    if (!zf.f) fail(access.name, zip_strerror(archive));
    // With leftover bits the block starts inside the byte before point.in, so that byte has to be
    // read again.
    std::uint64_t start = point.in - (point.bits ? 1 : 0);
    std::unique_ptr<unsigned char[]> in(new unsigned char[kInChunk]);
    if (zip_fseek(zf.f, static_cast<zip_int64_t>(start), SEEK_SET) != 0) {
        // No seeking here (the failed seek leaves the file in error): open
        // it again and read forward to the point.
        zip_fclose(zf.f);
        zf.f = zip_fopen_index(archive, static_cast<zip_uint64_t>(access.zip_index), ZIP_FL_COMPRESSED);
        if (!zf.f) fail(access.name, zip_strerror(archive));
        for (std::uint64_t left = start; left > 0;) {
            zip_int64_t got = zip_fread(zf.f, in.get(), std::min<std::uint64_t>(left, kInChunk));
            if (got <= 0) fail(access.name, "cannot reach the access point");
            left -= static_cast<std::uint64_t>(got);
        }
    }
    Inflater inf;
    z_stream& strm = inf.strm;
    if (point.bits) {
        unsigned char byte = 0;
        if (zip_fread(zf.f, &byte, 1) != 1) fail(access.name, "cannot read the access point");
        // Deflate takes bits from the low end, so the unused ones are at the top: with bits = 3,
        // byte >> 5 leaves just those three. This must precede any other input.
        inflatePrime(&strm, point.bits, byte >> (8 - point.bits));
    }
    // Later data may refer back to output before the point; the saved window supplies those bytes.
    inflateSetDictionary(&strm, point.window.get(), kInflateWindow);
    std::uint64_t skip = offset - point.out;
    std::unique_ptr<unsigned char[]> discard(new unsigned char[kOutChunk]);
    bool input_done = false;
    while (out.size() < length) {
        if (strm.avail_in == 0 && !input_done) {
            zip_int64_t got = zip_fread(zf.f, in.get(), kInChunk);
            if (got < 0) fail(access.name, zip_file_strerror(zf.f));
            input_done = got == 0;
            strm.next_in = in.get();
            strm.avail_in = static_cast<uInt>(got);
        }
        unsigned char* dst;
        std::size_t room;
        if (skip) {
            dst = discard.get();
            // Capped at `skip`, so the discarding stops exactly at the offset and the next round
            // writes straight into `out`.
            room = static_cast<std::size_t>(std::min<std::uint64_t>(skip, kOutChunk));
        } else {
            std::size_t have = out.size();
            room = static_cast<std::size_t>(std::min<std::uint64_t>(length - have, kOutChunk));
            out.resize(have + room);
            dst = reinterpret_cast<unsigned char*>(out.data() + have);
        }
        strm.next_out = dst;
        strm.avail_out = static_cast<uInt>(room);
        int ret = inflate(&strm, Z_NO_FLUSH);
        std::size_t produced = room - strm.avail_out;
        // While skipping, `out` is untouched; otherwise it was grown by `room` and is trimmed back
        // to what inflate really produced.
        if (skip) skip -= produced;
        else out.resize(out.size() - room + produced);
        if (ret == Z_NEED_DICT || ret == Z_DATA_ERROR || ret == Z_MEM_ERROR || ret == Z_STREAM_ERROR)
            fail(access.name, "bad compressed data");
        // Reaching the end is an error only if bytes are still owed; a range that ends with the
        // member is complete.
        if ((ret == Z_STREAM_END || (input_done && produced == 0)) && out.size() < length)
            fail(access.name, "ends before the range");
    }
    return out;
}

}  // namespace ludra::import_detail
