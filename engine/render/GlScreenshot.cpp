#include "render/GlScreenshot.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include <stb_image_write.h>

#include "core/Log.h"
#include "render/GlLoader.h"

namespace kx {

namespace {

void WriteToFile(void* context, void* data, int size) {
    auto* state = static_cast<std::pair<std::FILE*, bool>*>(context);
    if (!state->first || size <= 0) return;
    if (std::fwrite(data, 1, static_cast<size_t>(size), state->first) != static_cast<size_t>(size)) state->second = false;
}

} // namespace

bool WritePngRgb(const std::string& path, const std::vector<uint8_t>& rgb, int width, int height, bool bottomUp) {
    if (path.empty() || width <= 0 || height <= 0 ||
        rgb.size() < static_cast<size_t>(width) * static_cast<size_t>(height) * 3)
        return false;
    const std::string temp = path + ".tmp";
    std::FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f) return false;
    std::pair<std::FILE*, bool> state{f, true};
    const int stride = width * 3;
    int ok = 0;
    if (bottomUp) {
        // Flip rows here rather than through the writer's global flag, which other threads' writes share.
        std::vector<uint8_t> upright(rgb.size());
        for (int y = 0; y < height; ++y)
            std::copy_n(rgb.begin() + static_cast<ptrdiff_t>(y) * stride, stride,
                        upright.begin() + static_cast<ptrdiff_t>(height - 1 - y) * stride);
        ok = stbi_write_png_to_func(WriteToFile, &state, width, height, 3, upright.data(), stride);
    } else {
        ok = stbi_write_png_to_func(WriteToFile, &state, width, height, 3, rgb.data(), stride);
    }
    const bool closed = std::fclose(f) == 0;
    std::error_code ec;
    if (!ok || !state.second || !closed) {
        std::filesystem::remove(temp, ec);
        return false;
    }
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        std::filesystem::remove(temp, ec);
        return false;
    }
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
    if (WritePngRgb(path, rgb, width, height, true)) {
        Log("info ", "Saved screenshot %s", path.c_str());
        return true;
    }
    Log("error", "Could not write %s", path.c_str());
    return false;
}

} // namespace kx
