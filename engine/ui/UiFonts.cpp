/*
 * Fills the interface library's shared font atlas and answers questions about it. A build clears
 * the atlas, adds the engine's fonts and then the theme's, and merges the coverage fonts into each
 * one before the next is added. Rasterising comes afterwards and reads the font bytes and ranges
 * through stored pointers, so these must outlive the build call. The functions that reach the
 * atlas or its settings check for an interface context first and return a neutral value without
 * one.
 */
#include "ui/UiFonts.h"

#include <imgui.h>

#include <cstring>

#include <stb_truetype.h>

#include "ui/InterfaceDrawing.h"

namespace kx::ui {

// MergeCoverage reinterprets the uint16_t ranges as ImWchar; with a 32-bit ImWchar each pair of
// code points would be read as one.
static_assert(sizeof(ImWchar) == sizeof(uint16_t), "coverage ranges are 16-bit code points");

namespace {

// Latin with its supplements and extensions A, Greek, Cyrillic, punctuation, the euro sign.
const ImWchar kBodyRanges[] = {0x0020, 0x00FF, 0x0100, 0x017F, 0x0370, 0x03FF, 0x0400, 0x052F,
                               0x2010, 0x205E, 0x20AC, 0x20AC, 0};
// First and last code points in pairs, closed by 0. The atlas keeps the pointer and not a copy, so
// the array has to be static.
const ImWchar kThemeRanges[] = {0x0020, 0x017F, 0x2010, 0x205E, 0x20AC, 0x20AC, 0};

// A font from bytes the atlas must not free.
ImFont* AddFace(ImFontAtlas& atlas, const void* data, size_t size, float pixels, const ImWchar* ranges,
                int oversample_h, int face = 0, bool merge = false) {
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;
    config.OversampleH = oversample_h;
    config.FontNo = face;
    config.MergeMode = merge;
    // Merged glyphs advance by whole pixels, which keeps them aligned with the font they join.
    config.PixelSnapH = merge;
    return atlas.AddFontFromMemoryTTF(const_cast<void*>(data), static_cast<int>(size), pixels, &config, ranges);
}

// The coverage fonts merged into the font just added, at its size.
void MergeCoverage(ImFontAtlas& atlas, std::span<const CoverageFont> coverage, float pixels) {
    for (const CoverageFont& extra : coverage) {
        // The ranges are passed on without their length, so a list that isn't empty must carry its
        // own closing 0.
        if (!extra.bytes || extra.bytes->empty() || extra.ranges.empty()) continue;
        AddFace(atlas, extra.bytes->data(), extra.bytes->size(), pixels,
                reinterpret_cast<const ImWchar*>(extra.ranges.data()), 1, extra.face, true);
    }
}

ImFont* AddWithCoverage(ImFontAtlas& atlas, const FontFace& face, float pixels, const ImWchar* ranges,
                        int oversample_h, std::span<const CoverageFont> coverage) {
    // Merge mode adds glyphs to the font added last, so no other font may come between this call
    // and MergeCoverage.
    ImFont* font = AddFace(atlas, face.data, face.size, pixels, ranges, oversample_h);
    MergeCoverage(atlas, coverage, pixels);
    return font;
}

} // namespace

bool IsFontFile(std::span<const uint8_t> bytes) {
    if (bytes.size() < 12) return false;
    static constexpr uint8_t kTrueType[4] = {0x00, 0x01, 0x00, 0x00};
    return std::memcmp(bytes.data(), kTrueType, 4) == 0 || std::memcmp(bytes.data(), "OTTO", 4) == 0 ||
           std::memcmp(bytes.data(), "true", 4) == 0 || std::memcmp(bytes.data(), "ttcf", 4) == 0;
}

bool FontReadable(std::span<const uint8_t> bytes) {
    if (!IsFontFile(bytes)) return false;
    // In a collection this finds where face 0 starts; a negative result means there is no such
    // face. The offset comes from the file itself, so it is compared with the size before the
    // tables are read there.
    const int offset = stbtt_GetFontOffsetForIndex(bytes.data(), 0);
    if (offset < 0 || static_cast<size_t>(offset) >= bytes.size()) return false;
    stbtt_fontinfo info;
    return stbtt_InitFont(&info, bytes.data(), offset) != 0;
}

FontAtlasFonts BuildFontAtlas(const FontAtlasRequest& request) {
    FontAtlasFonts out;
    if (!ImGui::GetCurrentContext()) return out;
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    // Font handles from an earlier build dangle from here on; callers must take the new ones from
    // the result.
    atlas.Clear();
    const std::span<const CoverageFont> coverage = request.coverage;
    // The interface scale applies to the body font alone: at 1.5 it is made at 27 pixels while the
    // large one stays at 26.
    out.body = AddWithCoverage(atlas, RegularFace(), kBodyFontSize * request.interface_scale, kBodyRanges, 2, coverage);
    out.large = AddWithCoverage(atlas, RegularFace(), kLargeFontSize, kBodyRanges, 3, coverage);
    out.title = AddWithCoverage(atlas, BoldFace(), kTitleFontSize, kBodyRanges, 3, coverage);
    if (request.huge) out.huge = AddWithCoverage(atlas, BoldFace(), kHugeFontSize, kBodyRanges, 3, coverage);
    for (const ThemeFontRequest& theme : request.theme) {
        ImFont* font = nullptr;
        if (!theme.file.empty() && FontReadable(theme.file)) {
            font = AddFace(atlas, theme.file.data(), theme.file.size(), theme.size, kThemeRanges, 3);
            MergeCoverage(atlas, coverage, theme.size);
        }
        // Reached for an empty or unreadable file as well as for a font the atlas refused, so one
        // bad theme file costs its own face and not the build.
        if (!font) font = AddWithCoverage(atlas, theme.bold ? BoldFace() : RegularFace(), theme.size, kThemeRanges, 3,
                                          coverage);
        // One entry per request, in the same order, so callers can find a theme font by its
        // request's index.
        out.theme.push_back(font);
    }
    ImGui::GetIO().FontDefault = static_cast<ImFont*>(out.body);
    return out;
}

bool RasteriseFontAtlas(int& width, int& height) {
    width = height = 0;
    if (!ImGui::GetCurrentContext()) return false;
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    unsigned char* pixels = nullptr;
    atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
    atlas.SetTexID(reinterpret_cast<ImTextureID>(uintptr_t(kInterfaceFontTexture)));
    return pixels != nullptr;
}

void FontAtlasSize(int& width, int& height) {
    width = height = 0;
    if (!ImGui::GetCurrentContext()) return;
    width = ImGui::GetIO().Fonts->TexWidth;
    height = ImGui::GetIO().Fonts->TexHeight;
}

void SetFontScale(float scale) {
    if (ImGui::GetCurrentContext()) ImGui::GetIO().FontGlobalScale = scale;
}

float FontScale() { return ImGui::GetCurrentContext() ? ImGui::GetIO().FontGlobalScale : 1.0f; }

float CurrentFontSize() { return ImGui::GetCurrentContext() ? ImGui::GetFontSize() : 0.0f; }

} // namespace kx::ui

namespace kx::ui {

bool DefaultFontHasGlyphs(std::string_view text) {
    if (!ImGui::GetCurrentContext()) return false;
    const ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    if (!atlas || atlas->Fonts.Size == 0) return false;
    ImFont* font = atlas->Fonts[0];
    for (const char32_t c : Utf8CodePoints(text)) {
        if (c <= 31) continue;
        // The range test has to come before the cast: U+1F600 cut to 16 bits would look up U+F600
        // instead.
        if (c > 0xFFFF || !font->FindGlyphNoFallback(static_cast<ImWchar>(c))) return false;
    }
    return true;
}

} // namespace kx::ui
