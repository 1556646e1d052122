#pragma once
// The interface's media: its fonts, and the pictures and videos scripts and the loading screen
// draw, as textures on the renderer that draws.
// The application owns one and calls its steps from its frame; the steps reach the systems
// through the application they belong to.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include "devtools/VideoPlayer.h"
#include "render_data/Texture.h"

namespace kx {

class Application;

class InterfaceMedia {
public:
    explicit InterfaceMedia(Application& application) : app(application) {}
    InterfaceMedia(const InterfaceMedia&) = delete;
    InterfaceMedia& operator=(const InterfaceMedia&) = delete;

    // The interface's fonts: the interface scale the body size follows, the model viewer's huge
    // font, and the theme's font files read once each for the run (path to bytes, kept even
    // when they are no font, so a bad file warns once).
    struct UiFonts {
        float scale = 1.0f;
        void* huge = nullptr;
        std::map<std::string, std::vector<uint8_t>> theme_files;
    };
    // The interface's fonts into its atlas (body, large and title sizes, the theme's and the
    // language's fonts).
    void LoadUiFonts();
    // The atlas and its GPU texture made again (the language's or the theme's fonts changed):
    // "Fonts rebuilt: %d x %d atlas".
    void RebuildFonts();
    UiFonts ui_fonts;
    // The interface's pictures and videos by file (ui.image, ui.video, the loading screen): their
    // textures, kept while drawn, and the textures retired until no frame in flight uses them.
    struct UiTexture {
        std::shared_ptr<Texture> texture;   // OpenGL
        std::shared_ptr<void> image;        // Vulkan: the image, freed (and forgotten by the interface) with its last holder
        uint64_t interface_id = 0;          // Vulkan: the id the interface draws it by
        int32_t width = 0, height = 0;      // as uploaded
        bool Held() const { return texture || image; }
    };
    struct UiImageEntry {
        UiTexture texture;
        int32_t source_width = 0, source_height = 0;   // as decoded, before any halving
        double last_use = 0.0;
        double failed_at = -1.0;                        // -1: none
    };
    struct UiVideoEntry {
        UiTexture texture;                     // the newest frame
        std::unique_ptr<VideoPlayer> player;   // none when the file didn't open
        double last_use = 0.0;
    };
    std::map<std::string, UiImageEntry> ui_images;
    std::map<std::string, UiVideoEntry> ui_videos;
    std::vector<std::pair<UiTexture, uint64_t>> retired_ui_textures;   // with the frame they went
    uint64_t ui_image_frames = 0;                                      // "HUD and menus" phases
    // The bodies of the run's image and video hooks: the texture to draw (0: none) and the
    // picture's own size; the frame's upkeep; forgetting one picture; freeing them all.
    uint64_t LoadUiImage(const std::string& path, int32_t& width, int32_t& height);
    uint64_t PlayUiVideo(const std::string& path, bool loop, int32_t& width, int32_t& height, bool& finished);
    void UpdateUiImageCache();
    void TakeVideoFrame(UiVideoEntry& entry);
    // An interface texture of RGBA pixels on the renderer that draws (none without one).
    UiTexture MakeUiTexture(const uint8_t* rgba, int32_t width, int32_t height);
    bool DrawsUiTextures() const;
    void RetireUiImage(const std::string& path);
    // Every interface picture released (before the interface's back ends stop).
    void ReleaseUiTextures();

    Application& app;
};

} // namespace kx
