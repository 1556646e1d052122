#include "render/GlScreenshot.h"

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

} // namespace kx
