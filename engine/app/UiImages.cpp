// The interface's pictures and videos, by file: loaded the first frame they are asked for,
// halved down to the size limit, kept while drawn, and freed only once no frame in flight can
// still sample them.
#include <algorithm>
#include <utility>
#include <vector>

#include "app/Application.h"
#include "base/Files.h"
#include "base/FrameTiming.h"
#include "base/Log.h"
#include "render_data/Texture.h"
#include "vk/Renderer.h"

namespace kx {

namespace {

constexpr double kRetryAfterFailure = 0.5;
constexpr double kVideoKeepSeconds = 1.0;
constexpr uint64_t kRetiredFrames = 4;

// Halves the picture while it is larger than the limit on either side (and both sides are at
// least 2): each pixel the rounded-down mean of its 2 x 2 source pixels.
void HalveToLimit(std::vector<uint8_t>& rgba, int& width, int& height, int32_t limit) {
    while (limit > 0 && (width > limit || height > limit) && width >= 2 && height >= 2) {
        const int w = width / 2, h = height / 2;
        std::vector<uint8_t> half(static_cast<size_t>(w) * h * 4);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 4; ++c) {
                    const auto at = [&](int sx, int sy) {
                        return static_cast<unsigned>(rgba[(static_cast<size_t>(sy) * width + sx) * 4 + c]);
                    };
                    const unsigned sum = at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) + at(2 * x, 2 * y + 1) +
                                         at(2 * x + 1, 2 * y + 1);
                    half[(static_cast<size_t>(y) * w + x) * 4 + c] = static_cast<uint8_t>((sum + 2) / 4);
                }
        rgba = std::move(half);
        width = w;
        height = h;
    }
}

// The texture id the interface draws with: the OpenGL texture's name, or the Vulkan image's id.
uint64_t InterfaceId(const InterfaceMedia::UiTexture& t) { return t.texture ? t.texture->gl_name : t.interface_id; }

} // namespace

uint64_t InterfaceMedia::LoadUiImage(const std::string& path, int32_t& width, int32_t& height) {
    const double now = SecondsNow();
    auto found = ui_images.find(path);
    // A failed picture is tried again at the first request half a second after it failed.
    if (found != ui_images.end() && found->second.failed_at >= 0.0 &&
        now - found->second.failed_at > kRetryAfterFailure) {
        ui_images.erase(found);
        found = ui_images.end();
    }
    if (found == ui_images.end()) {
        found = ui_images.emplace(path, UiImageEntry{}).first;
        UiImageEntry& entry = found->second;
        std::vector<uint8_t> bytes, rgba;
        int w = 0, h = 0;
        const bool read = ReadWholeFile(std::filesystem::u8path(path), bytes);
        // A run without a renderer reads the size from the header and makes no texture.
        const bool decoded = read && (DrawsUiTextures() ? DecodeImage(bytes.data(), bytes.size(), rgba, w, h)
                                                        : EncodedImageSize(bytes.data(), bytes.size(), w, h));
        if (!decoded || w < 1 || h < 1) {
            Log(LogLevel::Warn, "ui.image: can't read %s", path.c_str());
            entry.failed_at = now;
            return 0;
        }
        entry.source_width = w;
        entry.source_height = h;
        if (DrawsUiTextures()) {
            HalveToLimit(rgba, w, h, app.context.max_size);
            entry.texture = MakeUiTexture(rgba.data(), w, h);
        }
    }
    UiImageEntry& entry = found->second;
    if (entry.failed_at >= 0.0) return 0;
    entry.last_use = now;
    width = entry.source_width;
    height = entry.source_height;
    return entry.source_width != 0 ? InterfaceId(entry.texture) : 0;
}

uint64_t InterfaceMedia::PlayUiVideo(const std::string& path, bool loop, int32_t& width, int32_t& height,
                                  bool& finished) {
    const std::string key = loop ? path + "|loop" : path;
    auto found = ui_videos.find(key);
    if (found == ui_videos.end()) {
        found = ui_videos.emplace(key, UiVideoEntry{}).first;
        found->second.player = OpenVideo(path, loop);
        if (!found->second.player) Log(LogLevel::Warn, "ui.video: can't play %s", path.c_str());
    }
    UiVideoEntry& entry = found->second;
    entry.last_use = SecondsNow();
    finished = !entry.player || entry.player->Finished();
    if (entry.player) TakeVideoFrame(entry);
    width = entry.texture.width;
    height = entry.texture.height;
    return entry.texture.width != 0 ? InterfaceId(entry.texture) : 0;
}

// A newer frame of the entry's player replaces its texture (the old one retired); a run without a
// renderer keeps none.
void InterfaceMedia::TakeVideoFrame(UiVideoEntry& entry) {
    std::vector<uint8_t> rgba;
    int w = 0, h = 0;
    if (!entry.player->NewFrame(rgba, w, h)) return;
    if (entry.texture.Held()) retired_ui_textures.emplace_back(std::move(entry.texture), ui_image_frames);
    entry.texture = UiTexture{};
    if (DrawsUiTextures() && w > 0 && h > 0) entry.texture = MakeUiTexture(rgba.data(), w, h);
}

bool InterfaceMedia::DrawsUiTextures() const { return app.using_vulkan ? app.vk_renderer != nullptr : app.run.gl_context; }

// OpenGL: a texture of the pixels. Vulkan: an RGBA8 image (one level, uploaded) the interface
// samples through its own sampler and knows by id until the image's last holder lets it go.
InterfaceMedia::UiTexture InterfaceMedia::MakeUiTexture(const uint8_t* rgba, int32_t width, int32_t height) {
    UiTexture made;
    if (!app.using_vulkan) {
        made.texture = Texture::FromRgba8(rgba, width, height, false);
    } else if (app.vk_renderer) {
        vk::Image image = app.vk_context.CreateImage(uint32_t(width), uint32_t(height), VK_FORMAT_R8G8B8A8_UNORM,
                                                 VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT);
        if (!image.image) return made;
        app.vk_context.UploadImage(image, {rgba}, {size_t(width) * size_t(height) * 4}, false);
        made.interface_id = app.vk_renderer->AddInterfaceTexture(image.view);
        vk::Context* device = &app.vk_context;
        vk::Renderer* renderer = app.vk_renderer.get();
        const uint64_t id = made.interface_id;
        made.image = std::shared_ptr<void>(new vk::Image(image), [device, renderer, id](void* held) {
            auto* img = static_cast<vk::Image*>(held);
            renderer->RemoveInterfaceTexture(id);
            device->DestroyImage(*img);
            delete img;
        });
    }
    if (made.Held()) made.width = width, made.height = height;
    return made;
}

void InterfaceMedia::UpdateUiImageCache() {
    ++ui_image_frames;
    std::erase_if(retired_ui_textures,
                  [&](const auto& retired) { return retired.second + kRetiredFrames < ui_image_frames; });
    const double now = SecondsNow();
    for (auto it = ui_videos.begin(); it != ui_videos.end();) {
        if (now - it->second.last_use <= kVideoKeepSeconds) {
            ++it;
            continue;
        }
        if (it->second.texture.Held()) retired_ui_textures.emplace_back(std::move(it->second.texture), ui_image_frames);
        it = ui_videos.erase(it);
    }
    const float keep = app.context.keep_seconds;
    if (keep > 0.0f)
        std::erase_if(ui_images, [&](const auto& image) {
            return image.second.failed_at < 0.0 && now - image.second.last_use > keep;
        });
}

void InterfaceMedia::RetireUiImage(const std::string& path) {
    const auto found = ui_images.find(path);
    if (found == ui_images.end()) return;
    if (found->second.texture.Held())
        retired_ui_textures.emplace_back(std::move(found->second.texture), ui_image_frames);
    ui_images.erase(found);
}

void InterfaceMedia::ReleaseUiTextures() {
    // No frame may still sample what goes now.
    if (app.using_vulkan && app.vk_renderer && app.vk_context.device) vkDeviceWaitIdle(app.vk_context.device);
    ui_images.clear();
    ui_videos.clear();
    retired_ui_textures.clear();
}

} // namespace kx
