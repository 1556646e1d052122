// KX_XR_STANDIN_DUMP (a folder) and KX_XR_STANDIN_DUMP_FRAMES (frame numbers as the log counts
// them, "60,150"): the images a frame submitted as 8-bit RGBA PNGs, top row first, in the
// display's colours (sRGB images as they are, linear ones encoded to sRGB): eye0_<n>.png,
// eye1_<n>.png and, with a quad layer, quad_<n>.png. OpenGL sessions only: a Vulkan image's
// read-back needs a queue of the application's, which the stand-in doesn't take.
#include <volk.h>
#include <GL/gl.h>
#include <openxr/openxr.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Frames.h"

namespace standin {

namespace {

constexpr GLenum kSrgb8Alpha8 = 0x8C43;

bool Dumped(uint64_t frame) {
    const char* folder = std::getenv("KX_XR_STANDIN_DUMP");
    const char* frames = std::getenv("KX_XR_STANDIN_DUMP_FRAMES");
    if (!folder || !*folder || !frames) return false;
    std::stringstream list(frames);
    for (std::string item; std::getline(list, item, ',');)
        if (std::strtoull(item.c_str(), nullptr, 10) == frame) return true;
    return false;
}

void Chunk(std::string& png, const char* type, const std::string& data) {
    const uint32_t n = uint32_t(data.size());
    const char length[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    png.append(length, 4);
    const std::string body = std::string(type, 4) + data;
    png += body;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()));
    const char c[4] = {char(crc >> 24), char(crc >> 16), char(crc >> 8), char(crc)};
    png.append(c, 4);
}

void WritePng(const std::string& path, const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h) {
    std::string raw;
    for (uint32_t y = 0; y < h; ++y) {
        raw.push_back('\0');
        raw.append(reinterpret_cast<const char*>(rgba.data()) + size_t(y) * w * 4, size_t(w) * 4);
    }
    uLongf size = compressBound(uLong(raw.size()));
    std::string packed(size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()), 6);
    packed.resize(size);
    std::string header;
    for (uint32_t v : {w, h}) header += std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    header += std::string{8, 6, 0, 0, 0};  // 8-bit RGBA
    std::string png("\x89PNG\r\n\x1a\n", 8);
    Chunk(png, "IHDR", header);
    Chunk(png, "IDAT", packed);
    Chunk(png, "IEND", "");
    std::ofstream(path, std::ios::binary) << png;
}

uint8_t EncodeSrgb(uint8_t linear) {
    const double v = linear / 255.0;
    const double s = v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
    return uint8_t(std::lround(s * 255.0));
}

// The image the sub-image's swapchain released last, read from its texture.
void DumpImage(const Session& s, const XrSwapchainSubImage& sub, const std::string& name) {
    const Swapchain* chain = Find<Swapchain>(sub.swapchain);
    if (!chain || chain->textures.empty() || !s.gl.getTexImage) return;
    const uint32_t w = chain->info.width, h = chain->info.height;
    std::vector<uint8_t> pixels(size_t(w) * h * 4);
    s.gl.bindTexture(GL_TEXTURE_2D, chain->textures[chain->lastReleased]);
    s.gl.getTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    s.gl.bindTexture(GL_TEXTURE_2D, 0);
    const bool srgb = chain->info.format == kSrgb8Alpha8;
    std::vector<uint8_t> top(pixels.size());
    for (uint32_t y = 0; y < h; ++y)
        for (size_t i = 0; i < size_t(w) * 4; ++i) {
            const uint8_t v = pixels[size_t(h - 1 - y) * w * 4 + i];
            top[size_t(y) * w * 4 + i] = srgb || i % 4 == 3 ? v : EncodeSrgb(v);
        }
    WritePng((std::string(std::getenv("KX_XR_STANDIN_DUMP")) + "/" + name).c_str(), top, w, h);
}

} // namespace

void DumpFrame(Session& s, uint64_t frame, const XrFrameEndInfo* info) {
    if (s.vulkan || !Dumped(frame)) return;
    const std::string n = std::to_string(frame) + ".png";
    for (uint32_t i = 0; i < info->layerCount; ++i) {
        const XrCompositionLayerBaseHeader* layer = info->layers[i];
        if (layer->type == XR_TYPE_COMPOSITION_LAYER_PROJECTION) {
            const auto* p = reinterpret_cast<const XrCompositionLayerProjection*>(layer);
            for (uint32_t v = 0; v < p->viewCount && v < 2; ++v) DumpImage(s, p->views[v].subImage, "eye" + std::to_string(v) + "_" + n);
        } else if (layer->type == XR_TYPE_COMPOSITION_LAYER_QUAD) {
            DumpImage(s, reinterpret_cast<const XrCompositionLayerQuad*>(layer)->subImage, "quad_" + n);
        }
    }
}

} // namespace standin
