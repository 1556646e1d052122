#include "render/GlScreenshot.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include <stb_image_write.h>

#include "core/Files.h"
#include "core/Log.h"
#include "render/GlLoader.h"

namespace kx {

namespace {

void AppendBytes(void* context, void* data, int size) {
    if (size <= 0) return;
    auto* out = static_cast<std::string*>(context);
    out->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

} // namespace

bool WritePngRgb(const std::string& path, const std::vector<uint8_t>& rgb, int width, int height, bool bottomUp,
                 std::string* failure) {
    auto fail = [&](const std::string& why) {
        if (failure) *failure = why;
        return false;
    };
    if (path.empty() || width <= 0 || height <= 0 ||
        rgb.size() < static_cast<size_t>(width) * static_cast<size_t>(height) * 3)
        return fail("Could not write " + path + ": no picture to write");
    const int stride = width * 3;
    std::string png;
    int ok = 0;
    if (bottomUp) {
        // Flip rows here rather than through the writer's global flag, which other threads' writes share.
        std::vector<uint8_t> upright(rgb.size());
        for (int y = 0; y < height; ++y)
            std::copy_n(rgb.begin() + static_cast<ptrdiff_t>(y) * stride, stride,
                        upright.begin() + static_cast<ptrdiff_t>(height - 1 - y) * stride);
        ok = stbi_write_png_to_func(AppendBytes, &png, width, height, 3, upright.data(), stride);
    } else {
        ok = stbi_write_png_to_func(AppendBytes, &png, width, height, 3, rgb.data(), stride);
    }
    if (!ok) return fail("Could not write " + path + ": the picture could not be encoded");
    std::string why;
    if (!ReplaceFileAtomically(std::filesystem::path(path), png, why)) return fail(why);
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

bool SaveScreenshotGl(const std::string& path, int width, int height) {
    const std::vector<uint8_t> rgb = ReadBackBufferRgb(width, height);
    std::string failure;
    if (WritePngRgb(path, rgb, width, height, true, &failure)) {
        Log("info ", "Saved screenshot %s", path.c_str());
        return true;
    }
    Log("error", "%s", failure.c_str());
    return false;
}

bool StartPixelRead(int width, int height, PixelRead& out) {
    if (width <= 0 || height <= 0) return false;
    out.width = width;
    out.height = height;
    glGenBuffers(1, &out.buffer);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, out.buffer);
    glBufferData(GL_PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(width) * height * 4, nullptr, GL_STREAM_READ);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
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
