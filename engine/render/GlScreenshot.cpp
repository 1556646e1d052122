#include "render/GlScreenshot.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include <zlib.h>

#include "base/Files.h"
#include "base/JobPool.h"
#include "base/Log.h"
#include "render_data/GlLoader.h"

namespace kx {

namespace {

void PutBigEndian(std::vector<uint8_t>& out, uint32_t v) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                              static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    out.insert(out.end(), bytes, bytes + 4);
}

void PutChunk(std::vector<uint8_t>& out, const char* type, const uint8_t* data, size_t size) {
    PutBigEndian(out, static_cast<uint32_t>(size));
    const size_t typeAt = out.size();
    out.insert(out.end(), type, type + 4);
    if (size) out.insert(out.end(), data, data + size);
    const uLong crc = crc32(0L, out.data() + typeAt, static_cast<uInt>(size + 4));
    PutBigEndian(out, static_cast<uint32_t>(crc));
}

// One band of rows as PNG scanlines, each with the Sub filter (every byte less the same channel
// of the pixel to its left): on rendered pictures it shrinks the data about as much as the
// adaptive filters do, at a fraction of their cost.
void SubFilterRows(const uint8_t* rgb, int width, int height, bool bottomUp, int firstRow, int rowCount,
                   std::vector<uint8_t>& rows) {
    const size_t stride = static_cast<size_t>(width) * 3;
    rows.resize((stride + 1) * static_cast<size_t>(rowCount));
    for (int r = 0; r < rowCount; ++r) {
        const int y = firstRow + r;
        const uint8_t* src = rgb + stride * static_cast<size_t>(bottomUp ? height - 1 - y : y);
        uint8_t* dst = rows.data() + (stride + 1) * static_cast<size_t>(r);
        dst[0] = 1;
        std::copy_n(src, 3, dst + 1);
        for (size_t i = 3; i < stride; ++i) dst[1 + i] = static_cast<uint8_t>(src[i] - src[i - 3]);
    }
}

// A band of the picture's data as raw deflate blocks: zlib's fastest level with run-length
// matches only (distance one pixel byte). After the Sub filter a rendered picture is mostly
// runs of small differences, so this packs a screenshot smaller than the default strategy
// does, in about a tenth of a best-compression writer's time. A band that isn't the last ends
// on a byte boundary without the final-block mark, so the bands' blocks join into one stream.
struct DeflatedBand {
    std::vector<uint8_t> bytes;
    uLong adler = 1;
    size_t size = 0;
    bool ok = false;
};

void DeflateBand(const std::vector<uint8_t>& data, bool last, DeflatedBand& band) {
    band.adler = adler32(1L, data.data(), static_cast<uInt>(data.size()));
    band.size = data.size();
    z_stream z{};
    if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_RLE) != Z_OK) return;
    band.bytes.resize(deflateBound(&z, static_cast<uLong>(data.size())) + 16);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = band.bytes.data();
    z.avail_out = static_cast<uInt>(band.bytes.size());
    const int result = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    band.ok = last ? result == Z_STREAM_END : result == Z_OK && z.avail_in == 0 && z.avail_out > 0;
    band.bytes.resize(z.total_out);
    deflateEnd(&z);
}

// The zlib stream of the whole picture: its bands deflated side by side on the job pool (a
// 1280 x 720 picture is eight bands of 90 rows), joined behind the zlib header and followed by
// the checksum of all of them.
bool DeflatePicture(const uint8_t* rgb, int width, int height, bool bottomUp, std::vector<uint8_t>& out) {
    constexpr int kBandRows = 90;
    const int bands = (height + kBandRows - 1) / kBandRows;
    std::vector<DeflatedBand> deflated(static_cast<size_t>(bands));
    JobPool::ParallelFor(static_cast<uint64_t>(bands), 1, [&](uint64_t begin, uint64_t end) {
        std::vector<uint8_t> rows;
        for (uint64_t i = begin; i < end; ++i) {
            const int first = static_cast<int>(i) * kBandRows;
            SubFilterRows(rgb, width, height, bottomUp, first, std::min(kBandRows, height - first), rows);
            DeflateBand(rows, static_cast<int>(i) == bands - 1, deflated[i]);
        }
    });
    out = {0x78, 0x01};   // deflate, 32 KiB window, fastest level
    uLong adler = 1;
    for (const DeflatedBand& band : deflated) {
        if (!band.ok) return false;
        out.insert(out.end(), band.bytes.begin(), band.bytes.end());
        adler = adler32_combine(adler, band.adler, static_cast<z_off_t>(band.size));
    }
    PutBigEndian(out, static_cast<uint32_t>(adler));
    return true;
}

} // namespace

bool EncodePngRgb(const uint8_t* rgb, int width, int height, bool bottomUp, std::vector<uint8_t>& png) {
    png.clear();
    if (!rgb || width <= 0 || height <= 0) return false;
    std::vector<uint8_t> compressed;
    if (!DeflatePicture(rgb, width, height, bottomUp, compressed)) return false;
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    png.assign(kSignature, kSignature + 8);
    std::vector<uint8_t> header;
    PutBigEndian(header, static_cast<uint32_t>(width));
    PutBigEndian(header, static_cast<uint32_t>(height));
    header.insert(header.end(), {8, 2, 0, 0, 0});   // 8 bits a channel, RGB, deflate, filtered rows, not interlaced
    PutChunk(png, "IHDR", header.data(), header.size());
    PutChunk(png, "IDAT", compressed.data(), compressed.size());
    PutChunk(png, "IEND", nullptr, 0);
    return true;
}

bool WritePngRgb(const std::string& path, const std::vector<uint8_t>& rgb, int width, int height, bool bottomUp,
                 FileFailure* failure) {
    auto fail = [&](const std::string& why) {
        if (failure) *failure = {"Could not write " + path, why};
        return false;
    };
    if (path.empty() || width <= 0 || height <= 0 ||
        rgb.size() < static_cast<size_t>(width) * static_cast<size_t>(height) * 3)
        return fail("no picture to write");
    std::vector<uint8_t> png;
    if (!EncodePngRgb(rgb.data(), width, height, bottomUp, png)) return fail("the picture could not be encoded");
    // A picture's file is "not written" whatever step failed; a failed rename says so below.
    FileFailure why;
    if (!ReplaceFileAtomically(std::filesystem::path(path),
                               std::string_view(reinterpret_cast<const char*>(png.data()), png.size()), why))
        return fail(why.reason.empty() ? why.line : why.reason);
    return true;
}

std::vector<uint8_t> ReadBackBufferRgb(int width, int height) {
    std::vector<uint8_t> rgb;
    if (width <= 0 || height <= 0) return rgb;
    rgb.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGB, GL_UNSIGNED_BYTE, rgb.data());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    return rgb;
}

bool WriteScreenshot(const std::string& path, const std::vector<uint8_t>& rgb, int width, int height, bool bottomUp) {
    FileFailure failure;
    if (WritePngRgb(path, rgb, width, height, bottomUp, &failure)) {
        Log(LogLevel::Info, "Saved screenshot %s", path.c_str());
        return true;
    }
    LogWithReason(LogLevel::Error, failure.line, failure.reason);
    return false;
}

bool SaveScreenshotGl(const std::string& path, int width, int height) {
    return WriteScreenshot(path, ReadBackBufferRgb(width, height), width, height, true);
}

bool StartPixelRead(int width, int height, PixelRead& out) { return StartFramebufferRead(0, width, height, out); }

bool StartFramebufferRead(uint32_t framebuffer, int width, int height, PixelRead& out) {
    if (width <= 0 || height <= 0) return false;
    out.width = width;
    out.height = height;
    glGenBuffers(1, &out.buffer);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, out.buffer);
    glBufferData(GL_PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(width) * height * 4, nullptr, GL_STREAM_READ);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
    glReadBuffer(framebuffer ? GL_COLOR_ATTACHMENT0 : GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    out.fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    return true;
}

PixelReadState FinishPixelRead(PixelRead& read, std::vector<uint8_t>& rgb) {
    rgb.clear();
    GLenum state = GL_WAIT_FAILED;
    if (read.fence) {
        state = glClientWaitSync(static_cast<GLsync>(read.fence), 0, 0);
        if (state != GL_ALREADY_SIGNALED && state != GL_CONDITION_SATISFIED && state != GL_WAIT_FAILED)
            return PixelReadState::Waiting;
        glDeleteSync(static_cast<GLsync>(read.fence));
        read.fence = nullptr;
    }
    const size_t w = static_cast<size_t>(std::max(read.width, 0)), h = static_cast<size_t>(std::max(read.height, 0));
    glBindBuffer(GL_PIXEL_PACK_BUFFER, read.buffer);
    const void* mapped = read.buffer && w && h ? glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0,
                                                                   static_cast<GLsizeiptr>(w * h * 4), GL_MAP_READ_BIT)
                                               : nullptr;
    const bool ok = mapped && state != GL_WAIT_FAILED;
    if (ok) {
        const uint8_t* src = static_cast<const uint8_t*>(mapped);
        rgb.resize(w * h * 3);
        for (size_t y = 0; y < h; ++y) {
            const uint8_t* row = src + (h - 1 - y) * w * 4;
            uint8_t* dst = rgb.data() + y * w * 3;
            for (size_t x = 0; x < w; ++x) {
                dst[x * 3] = row[x * 4];
                dst[x * 3 + 1] = row[x * 4 + 1];
                dst[x * 3 + 2] = row[x * 4 + 2];
            }
        }
    }
    if (mapped) glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    if (read.buffer) glDeleteBuffers(1, &read.buffer);
    read.buffer = 0;
    return ok ? PixelReadState::Done : PixelReadState::Failed;
}

} // namespace kx
