// The interface's fonts: the atlas built from the engine's two faces, the theme's font files and
// the language's coverage fonts, and made again (with its GPU texture) when those change.
#include <filesystem>
#include <string>
#include <vector>

#include "app/Application.h"
#include "base/Files.h"
#include "base/Log.h"
#include "ui/UiFonts.h"
#include "vk/Renderer.h"

namespace kx {

namespace {

constexpr uint64_t kMaxFontFileBytes = uint64_t(64) << 20;

} // namespace

void InterfaceMedia::LoadUiFonts() {
    ui::FontAtlasRequest request;
    request.interface_scale = ui_fonts.scale;
    request.huge = app.options.viewer;
    request.coverage = app.localisation.FindFonts();
    for (const FontRequest& spec : app.context.font_requests) {
        ui::ThemeFontRequest font;
        font.size = spec.size;
        font.bold = spec.title;
        if (!spec.path.empty()) {
            auto cached = ui_fonts.theme_files.find(spec.path);
            if (cached == ui_fonts.theme_files.end()) {
                // Read once a run: a file that is no font warns once, however often themes ask.
                std::vector<uint8_t> bytes;
                if (ReadWholeFileChecked(std::filesystem::u8path(spec.path), bytes, kMaxFontFileBytes) !=
                        FileReadError::Ok ||
                    !ui::IsFontFile(bytes)) {
                    Log(LogLevel::Warn, "ui.theme: %s isn't a font file (TTF or OTF) that can be read", spec.path.c_str());
                }
                cached = ui_fonts.theme_files.emplace(spec.path, std::move(bytes)).first;
            }
            if (ui::IsFontFile(cached->second)) font.file = cached->second;
        }
        request.theme.push_back(font);
    }
    const ui::FontAtlasFonts fonts = ui::BuildFontAtlas(request);
    app.context.large_font = fonts.large;
    app.context.title_font = fonts.title;
    app.context.theme_fonts = fonts.theme;
    ui_fonts.huge = fonts.huge;
    // A run without a GPU texture for the atlas reads its pixels (headless, Vulkan's own pass).
    if (app.run.headless || app.using_vulkan) {
        int w = 0, h = 0;
        ui::RasteriseFontAtlas(w, h);
    }
    app.context.fonts_changed = false;
}

void InterfaceMedia::RebuildFonts() {
    if (app.run.headless) {
        LoadUiFonts();
    } else if (app.using_vulkan) {
        if (app.vk_renderer) app.vk_renderer->ReleaseInterface();
        LoadUiFonts();
    } else {
        ui::DestroyFontTextureOpenGl();
        LoadUiFonts();
        ui::CreateFontTextureOpenGl();
    }
    app.localisation.fonts_stale = false;
    int w = 0, h = 0;
    ui::FontAtlasSize(w, h);
    Log(LogLevel::Info, "Fonts rebuilt: %d x %d atlas", w, h);
}

} // namespace kx
