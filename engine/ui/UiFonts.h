#pragma once
// The interface's font atlas: the faces compiled into the engine, the check of a font file, and
// building the atlas's fonts (body, large, title, the model viewer's huge one, the theme's),
// each with the language's coverage fonts merged in. Fonts are opaque handles here; only the
// interface library knows their type. Main thread only.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ui/Localisation.h"

namespace kx::ui {

// Font file bytes that live as long as the program (the atlas doesn't own them).
struct FontFace {
    const unsigned char* data = nullptr;
    size_t size = 0;
};

// The regular face (Open Sans, standing in for Droid Sans) and the bold one (Roboto Medium).
FontFace RegularFace();
FontFace BoldFace();

// A TrueType or OpenType file (a collection too): at least 12 bytes that begin with 00 01 00 00,
// "OTTO", "true" or "ttcf".
bool IsFontFile(std::span<const uint8_t> bytes);
// Whether the font tables of face 0 can be read (a file can pass the header check and still be
// broken inside, which would fail the whole atlas).
bool FontReadable(std::span<const uint8_t> bytes);

inline constexpr float kBodyFontSize = 18.0f;
inline constexpr float kLargeFontSize = 26.0f;
inline constexpr float kTitleFontSize = 56.0f;
inline constexpr float kHugeFontSize = 120.0f;

// One font a theme asks for: its file's bytes (empty: none that could be used), its size and
// whether it is bold (the fallback face is Roboto Medium then, else the regular face).
struct ThemeFontRequest {
    std::span<const uint8_t> file;
    float size = kLargeFontSize;
    bool bold = false;
};

struct FontAtlasRequest {
    float interface_scale = 1.0f;     // multiplies the body size
    bool huge = false;                // the model viewer's 120-pixel font
    // The language's coverage fonts: their ranges and bytes are read when the atlas is built,
    // so the caller keeps them (the localisation does) for as long as the atlas is in use.
    std::span<const CoverageFont> coverage;
    std::vector<ThemeFontRequest> theme;
};

// The fonts made, as the interface library's font handles (null when none was made).
struct FontAtlasFonts {
    void* body = nullptr;
    void* large = nullptr;
    void* title = nullptr;
    void* huge = nullptr;
    std::vector<void*> theme;
};

// Clears the atlas and adds the fonts of the request, in order (body first, the default). The
// atlas is rasterised when first asked for (or by RasteriseFontAtlas). Needs an interface
// context; without one nothing is made.
FontAtlasFonts BuildFontAtlas(const FontAtlasRequest& request);
// Rasterises the atlas on the CPU (its pixels as RGBA, the texture id the renderers know) and
// gives its size; false without an interface context or when the atlas can't be built.
bool RasteriseFontAtlas(int& width, int& height);
// The atlas's size in pixels once rasterised (0, 0 before).
void FontAtlasSize(int& width, int& height);
// The interface library's global font scale (the text size setting): takes effect at once.
void SetFontScale(float scale);
float FontScale();
// The interface's current font size in pixels (0 outside a frame).
float CurrentFontSize();
// OpenGL: the atlas's texture goes, and is made again from the atlas's pixels.
void DestroyFontTextureOpenGl();
bool CreateFontTextureOpenGl();
// OpenGL: the back end's program, buffers and atlas texture, which its first frame would
// otherwise make; made once a start, with the window's context current. Nothing on the other
// back ends.
void MakeOpenGlDeviceObjects();

} // namespace kx::ui

namespace kx::ui {

// Whether the atlas's first font (the interface's default once built) draws every character of
// the text with a glyph of its own: control characters pass, anything above U+FFFF doesn't.
// False while the atlas holds no font.
bool DefaultFontHasGlyphs(std::string_view text);

} // namespace kx::ui
