// ui.theme's reader: every key of the table checked, every setting read with its form and
// range in a fixed order, one warning per problem, all joined into one report. And the rule for
// the files the interface's functions name.
#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/Files.h"
#include "dist/Mods.h"
#include "script/UiTable.h"

namespace kx {

namespace fs = std::filesystem;

std::string InterfaceFilePath(const std::string& folder, std::string_view given) {
    // An empty result stands for refusal throughout, so a caller tells a refused name from a
    // usable one by testing for empty.
    if (given.empty()) return {};
    // A drive ("C:..."), a root or a share, and any ".." step are refused: scripts name files
    // inside the game's folders only.
    if (given.size() >= 2 && given[1] == ':') return {};
    if (given.front() == '/' || given.front() == '\\') return {};
    size_t start = 0;
    // Splits on both slash kinds, so "a\..\b" is refused on every platform. Only a whole step
    // equal to ".." counts: "a..b/c" passes. The bound is <= because a trailing slash leaves start
    // equal to the size, where substr still gives a valid empty step; after the last step start is
    // size + 1 and the loop ends.
    while (start <= given.size()) {
        size_t end = given.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = given.size();
        if (given.substr(start, end - start) == "..") return {};
        start = end + 1;
    }
    // The bytes are taken as UTF-8, so names outside ASCII don't depend on the system's code page.
    const fs::path relative = fs::u8path(given.begin(), given.end());
    // A second check by the platform's own path rules, after the textual one above; joining a
    // rooted path with / could otherwise discard the folder.
    if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) return {};
    const fs::path joined = folder.empty() ? relative : fs::u8path(folder) / relative;
    return PathToUtf8(ResolveGamePath(joined));
}

namespace {

// Used only to spot unknown keys. A new setting needs both an entry here and a read in SetUiTheme:
// listed but never read, it is accepted without effect; read but not listed, it is applied and
// still reported as unknown.
constexpr std::string_view kThemeKeys[] = {
    "font",         "title_font",  "font_size",    "title_size",         "text",
    "title_color",  "button_text", "button",       "button_hover",       "button_pressed",
    "panel",        "input",       "shadow",       "rounding",           "background",
    "logo",         "logo_width",  "shade",        "shade_color",        "vignette",
    "button_image", "button_hover_image",          "button_pressed_image", "button_slice",
    "panel_image",  "panel_slice", "click_sound",  "click_volume",       "align",
    "width",        "margin",      "button_height", "spacing",           "padding",
    "touch",        "touch_height", "scale",       "dpi",                "camera",
    "shrink",
};
static_assert(std::size(kThemeKeys) == 40, "a theme knows 40 keys");

// The table's value of a key, pushed.
struct Field {
    lua_State* L;
    int top;
    // The stack height is noted before the push, so the value sits at top + 1 whatever is pushed
    // above it later.
    Field(lua_State* state, int table, const char* key) : L(state), top(lua_gettop(state)) {
        lua_getfield(L, table, key);
    }
    // Drops the value together with anything left above it, so a reader may return early, or leave
    // extra values pushed, and the stack is still balanced.
    ~Field() { lua_settop(L, top); }
    int index() const { return top + 1; }
    int type() const { return lua_type(L, top + 1); }
};

// Reads one table for the length of one SetUiTheme call. The table index must be absolute, because
// the methods push values while they use it, and the folder is held by reference, so it must
// outlive the reader.
struct Reader {
    lua_State* L;
    int table;
    const std::string& folder;
    std::string warnings;

    void Warn(std::string_view text) { AppendThemeWarning(warnings, text); }

    // A non-empty string resolved as a file; anything else counts as absent, silently.
    void File(const char* key, std::string& out) {
        // An absent or non-string value leaves out as it was, while a refused path overwrites it
        // with an empty text.
        Field f(L, table, key);
        if (f.type() != LUA_TSTRING) return;
        size_t size = 0;
        const char* text = lua_tolstring(L, f.index(), &size);
        out = InterfaceFilePath(folder, std::string_view(text, size));
    }

    // An absent key keeps the current value and a wrong type warns and keeps it too. A finite
    // number out of range is pulled to the nearest limit without a warning: font_size = 500
    // becomes 120.
    void Number(const char* key, float& out, float min, float max) {
        Field f(L, table, key);
        if (f.type() == LUA_TNIL) return;
        // The type is tested rather than converted, so the string "12" is not taken as a number.
        // NAN sends wrong types down the same path as infinite and NaN values.
        const double value = f.type() == LUA_TNUMBER ? lua_tonumber(L, f.index()) : NAN;
        if (!std::isfinite(value)) {
            Warn(std::string(key) + " is a number");
            return;
        }
        // The inner clamp works on the double, because casting a value beyond float's range is
        // undefined; 1e30 still fits a float.
        out = std::clamp(static_cast<float>(std::clamp(value, -1e30, 1e30)), min, max);
    }

    void Colour(const char* key, ThemeColour& out) {
        Field f(L, table, key);
        if (f.type() == LUA_TNIL) return;
        if (!ReadThemeColour(L, f.index(), out))
            Warn(std::string(key) + " is a colour: {r, g, b[, a]} or \"#rrggbb\"");
    }

    // The borders of a slice: a number for all four, or {left, top, right, bottom}.
    bool Slice(const char* key, float borders[4]) {
        // Returns true only when borders has been filled; on false the array is untouched and must
        // not be read. Negative and non-finite values become 0, and so do missing entries: 12
        // gives 12 on all four sides, {8, 4} gives 8, 4, 0, 0.
        Field f(L, table, key);
        if (f.type() == LUA_TNUMBER) {
            const double v = lua_tonumber(L, f.index());
            const float border = std::isfinite(v) ? static_cast<float>(std::clamp(v, 0.0, 1e6)) : 0.0f;
            std::fill(borders, borders + 4, border);
            return true;
        }
        if (f.type() == LUA_TTABLE) {
            for (int i = 0; i < 4; ++i) {
                lua_rawgeti(L, f.index(), i + 1);
                const double v = lua_type(L, -1) == LUA_TNUMBER ? lua_tonumber(L, -1) : 0.0;
                borders[i] = std::isfinite(v) ? static_cast<float>(std::clamp(v, 0.0, 1e6)) : 0.0f;
                lua_pop(L, 1);
            }
            return true;
        }
        if (f.type() != LUA_TNIL) Warn(std::string(key) + " is a number of pixels, or {left, top, right, bottom}");
        return false;
    }

    static void SetBorders(ThemeImage& image, const float borders[4]) {
        image.left = borders[0];
        image.top = borders[1];
        image.right = borders[2];
        image.bottom = borders[3];
    }

    void Align(UiTheme& theme) {
        // A value that isn't a string is skipped without a warning; only an unknown word is
        // reported. Both spellings of the centre map to 0.
        Field f(L, table, "align");
        if (f.type() != LUA_TSTRING) return;
        const std::string_view word = lua_tostring(L, f.index());
        static constexpr std::pair<std::string_view, int32_t> kAligns[] = {
            {"center", 0}, {"centre", 0}, {"left", 1}, {"right", 2}, {"bottom", 3}, {"top", 4}};
        for (const auto& [name, value] : kAligns)
            if (name == word) {
                theme.align = value;
                return;
            }
        Warn("align is \"center\", \"left\", \"right\", \"bottom\" or \"top\"");
    }

    void Padding(UiTheme& theme) {
        // One number sets both directions. In a table a missing y follows a given x, otherwise
        // each has its own default: {10} gives 10 and 10, {10, 6} gives 10 and 6, and {} gives 28
        // and 22. Other types are ignored silently.
        Field f(L, table, "padding");
        const auto finite = [](double v, float fallback) {
            return std::isfinite(v) ? static_cast<float>(std::clamp(v, -1e6, 1e6)) : fallback;
        };
        if (f.type() == LUA_TNUMBER) {
            theme.padding_x = theme.padding_y = finite(lua_tonumber(L, f.index()), 28.0f);
            return;
        }
        if (f.type() != LUA_TTABLE) return;
        lua_rawgeti(L, f.index(), 1);
        const bool has_x = lua_type(L, -1) == LUA_TNUMBER;
        theme.padding_x = has_x ? finite(lua_tonumber(L, -1), 28.0f) : 28.0f;
        // The first entry is still on the stack here; neither is popped by hand, since the Field's
        // destructor clears both.
        lua_rawgeti(L, f.index(), 2);
        theme.padding_y = lua_type(L, -1) == LUA_TNUMBER ? finite(lua_tonumber(L, -1), 22.0f)
                          : has_x                         ? theme.padding_x
                                                          : 22.0f;
    }

    void Touch(UiTheme& theme) {
        // The setting has three states: 1 for on, 0 for off and -1 for "auto". An absent key
        // leaves the value the reset gave.
        Field f(L, table, "touch");
        if (f.type() == LUA_TNIL) return;
        if (f.type() == LUA_TBOOLEAN) {
            theme.touch = lua_toboolean(L, f.index()) ? 1 : 0;
            return;
        }
        if (f.type() == LUA_TSTRING && std::string_view(lua_tostring(L, f.index())) == "auto") {
            theme.touch = -1;
            return;
        }
        Warn("touch is true, false or \"auto\"");
    }

    // Three numbers of a table field (0 for each that isn't one).
    void Point(int holder, const char* key, std::array<float, 3>& out) {
        // The field must already be known to be a table, as lua_rawgeti does not check; Camera
        // tests both of its points first. Each entry is popped before the next read, so the table
        // is back at -1 every time.
        lua_getfield(L, holder, key);
        for (int i = 0; i < 3; ++i) {
            lua_rawgeti(L, -1, i + 1);
            const double v = lua_type(L, -1) == LUA_TNUMBER ? lua_tonumber(L, -1) : 0.0;
            out[i] = std::isfinite(v) ? static_cast<float>(std::clamp(v, -1e9, 1e9)) : 0.0f;
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
    }

    void Camera(UiTheme& theme) {
        // Both points are checked before anything is written, so a camera lacking either one warns
        // and leaves the theme's camera fields alone. A value that isn't a table is ignored
        // silently.
        Field f(L, table, "camera");
        if (f.type() != LUA_TTABLE) return;
        const int camera = f.index();
        lua_getfield(L, camera, "pos");
        const bool pos = lua_type(L, -1) == LUA_TTABLE;
        lua_getfield(L, camera, "look");
        const bool look = lua_type(L, -1) == LUA_TTABLE;
        // Both values come off the stack before the test, so either outcome continues from the
        // same height.
        lua_pop(L, 2);
        if (!pos || !look) {
            Warn("camera is {pos = {x, y, z}, look = {x, y, z}, sway = degrees, period = seconds}");
            return;
        }
        theme.has_camera = true;
        Point(camera, "pos", theme.camera_pos);
        Point(camera, "look", theme.camera_look);
        // A missing, mistyped or non-finite value gives the fallback, with no warning.
        const auto number = [&](const char* key, float fallback) {
            lua_getfield(L, camera, key);
            const double v = lua_type(L, -1) == LUA_TNUMBER ? lua_tonumber(L, -1) : fallback;
            lua_pop(L, 1);
            return std::isfinite(v) ? static_cast<float>(std::clamp(v, -1e9, 1e9)) : fallback;
        };
        theme.sway = number("sway", 0.0f);
        // The period is never below 1: 0 or a negative number becomes 1, and an absent one is 40.
        theme.period = std::max(number("period", 40.0f), 1.0f);
    }
};

// Reads two hex digits from at, which the caller must know to be inside the text. "80" is 8 * 16 +
// 0 = 128, giving 128 / 255, about 0.502; "ff" gives exactly 1. A bad digit returns false with out
// unchanged.
bool HexPair(std::string_view text, size_t at, float& out) {
    int value = 0;
    for (size_t i = at; i < at + 2; ++i) {
        const char c = text[i];
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) return false;
        value = value * 16 + digit;
    }
    out = static_cast<float>(value) / 255.0f;
    return true;
}

} // namespace

bool IsThemeKey(std::string_view key) {
    return std::find(std::begin(kThemeKeys), std::end(kThemeKeys), key) != std::end(kThemeKeys);
}

void AppendThemeWarning(std::string& text, std::string_view warning) {
    if (!text.empty()) text.append("; ");
    text.append(warning);
}

bool ReadThemeColour(lua_State* L, int index, ThemeColour& out) {
    // A relative index such as -1 would point elsewhere once the entries below are pushed, so it
    // is made absolute first.
    index = lua_absindex(L, index);
    if (lua_type(L, index) == LUA_TTABLE) {
        // Entries that are missing or not finite numbers stay 1, so {1, 0, 0} is opaque red and an
        // empty table is opaque white. A table therefore never fails.
        float c[4] = {1.0f, 1.0f, 1.0f, 1.0f};
        for (int i = 0; i < 4; ++i) {
            lua_rawgeti(L, index, i + 1);
            if (lua_type(L, -1) == LUA_TNUMBER) {
                const double v = lua_tonumber(L, -1);
                // The limit only keeps the cast in range; components are not held to 0..1.
                if (std::isfinite(v)) c[i] = static_cast<float>(std::clamp(v, -1e6, 1e6));
            }
            lua_pop(L, 1);
        }
        out = {c[0], c[1], c[2], c[3], true};
        return true;
    }
    if (lua_type(L, index) != LUA_TSTRING) return false;
    std::string_view text = lua_tostring(L, index);
    // The "#" is optional. The length test that follows also guarantees that every HexPair call
    // stays inside the text.
    if (!text.empty() && text.front() == '#') text.remove_prefix(1);
    if (text.size() != 6 && text.size() != 8) return false;
    // Parsed into a local colour, so a bad digit in the last pair can't leave out half changed.
    // With six digits alpha keeps ThemeColour's initial value.
    ThemeColour c;
    if (!HexPair(text, 0, c.r) || !HexPair(text, 2, c.g) || !HexPair(text, 4, c.b)) return false;
    if (text.size() == 8 && !HexPair(text, 6, c.a)) return false;
    c.set = true;
    out = c;
    return true;
}

std::string SetUiTheme(UiTheme& theme, lua_State* L, int index, const std::string& folder) {
    // The index is used after many pushes, both by the key walk and by the reader, so it has to be
    // absolute.
    index = lua_absindex(L, index);
    // The windows' shrink memory and this frame's backdrop and menu survive a new theme.
    auto fits = std::move(theme.fits);
    const int32_t backdrop = theme.backdrop_frame;
    const bool drawn = theme.menu_drawn;
    ResetUiTheme(theme);
    theme.fits = std::move(fits);
    theme.backdrop_frame = backdrop;
    theme.menu_drawn = drawn;
    // Set whatever the table holds: an empty one, or one full of warnings, still makes the theme
    // active.
    theme.active = true;

    Reader r{L, index, folder, {}};
    // A nil key starts the walk. Unknown keys are reported first, in lua_next's unspecified order,
    // ahead of the warnings from the settings below.
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        // Only the value is popped; lua_next needs the key left on top to find the next pair.
        lua_pop(L, 1);
        // lua_tolstring turns a number into a string in place, which would confuse lua_next, so it
        // is called on string keys only. Others, such as list entries, are reported as "?".
        if (lua_type(L, -1) == LUA_TSTRING) {
            size_t size = 0;
            const char* key = lua_tolstring(L, -1, &size);
            if (!IsThemeKey(std::string_view(key, size)))
                r.Warn("no setting called \"" + std::string(key, size) + "\"");
        } else {
            r.Warn("no setting called \"?\"");
        }
    }

    r.File("font", theme.font);
    r.File("title_font", theme.title_font);
    // Must follow both reads: a title font that is absent or refused falls back to the text font.
    if (theme.title_font.empty()) theme.title_font = theme.font;
    r.Number("font_size", theme.font_size, 8.0f, 120.0f);
    r.Number("title_size", theme.title_size, 8.0f, 200.0f);
    r.Colour("text", theme.text);
    r.Colour("title_color", theme.title_color);
    r.Colour("button_text", theme.button_text);
    r.Colour("button", theme.button);
    r.Colour("button_hover", theme.button_hover);
    r.Colour("button_pressed", theme.button_pressed);
    r.Colour("panel", theme.panel);
    r.Colour("input", theme.input);
    r.Colour("shade_color", theme.shade_color);
    r.Number("shadow", theme.shadow, 0.0f, 1.0f);
    r.Number("rounding", theme.rounding, 0.0f, 100.0f);
    r.File("background", theme.background);
    r.File("logo", theme.logo);
    r.Number("logo_width", theme.logo_width, 0.0f, 8192.0f);
    r.Number("shade", theme.shade, 0.0f, 1.0f);
    r.Number("vignette", theme.vignette, 0.0f, 1.0f);
    r.File("button_image", theme.button_image.path);
    r.File("button_hover_image", theme.button_hover_image.path);
    r.File("button_pressed_image", theme.button_pressed_image.path);
    // Left uninitialised and shared by both slices, which is fine only because each use is guarded
    // by Slice returning true.
    float borders[4];
    // One setting gives the same borders to all three button images, whether or not each has a
    // path.
    if (r.Slice("button_slice", borders))
        for (ThemeImage* image : {&theme.button_image, &theme.button_hover_image, &theme.button_pressed_image})
            Reader::SetBorders(*image, borders);
    r.File("panel_image", theme.panel_image.path);
    if (r.Slice("panel_slice", borders)) Reader::SetBorders(theme.panel_image, borders);
    {
        Field f(L, index, "click_sound");
        // The text is kept exactly as given and does not go through InterfaceFilePath as the fonts
        // and images do.
        if (f.type() == LUA_TSTRING) theme.click_sound = lua_tostring(L, f.index());
    }
    r.Number("click_volume", theme.click_volume, 0.0f, 4.0f);
    r.Align(theme);
    r.Number("width", theme.width, 40.0f, 4096.0f);
    r.Number("margin", theme.margin, 0.0f, 0.45f);
    r.Number("button_height", theme.button_height, 0.0f, 1024.0f);
    r.Number("spacing", theme.spacing, 0.0f, 400.0f);
    r.Number("shrink", theme.shrink, 0.3f, 1.0f);
    r.Padding(theme);
    r.Touch(theme);
    r.Number("touch_height", theme.touch_height, 4.0f, 40.0f);
    r.Number("scale", theme.scale, 0.0f, 8.0f);
    r.Number("dpi", theme.dpi, 0.0f, 2000.0f);
    r.Camera(theme);
    return r.warnings;
}

} // namespace kx
