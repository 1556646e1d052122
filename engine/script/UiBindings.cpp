// The ui table: the HUD's records (message, values, title, fade, bars, control hints, pause-menu
// buttons), the theme, menus with their buttons, inputs and sliders, free drawing, pictures and
// video, the interface's queries and its simulated input; and pause_game. The drawing functions
// draw nothing while the interface frame is closed and give their stated values then.
#include <algorithm>
#include <cmath>
#include <string>
#include <optional>
#include <string_view>
#include <tuple>

#include "audio/AudioSystem.h"
#include "base/Log.h"
#include "input/InputMap.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "script/GameContext.h"
#include "script/InputTable.h"
#include "script/UiTable.h"
#include "ui/Prompts.h"
#include "ui/ScriptInterface.h"
#include "ui/ScriptMenus.h"

namespace kx {

namespace {

using Impl = ScriptSystem::Impl;

// Pi / 180, from degrees to radians: 90 * 0.017453292 is about 1.5708.
constexpr float kDegrees = 0.017453292f;

// Whether the scripts may draw now: the frame opened the interface frame.
bool Drawing(const Impl& host) { return host.context->ui_frame_open && ui::InterfaceFrameOpen(); }

std::string LevelFolder(const Impl& host) {
    const Scene* scene = host.scene();
    return scene ? scene->level_folder : std::string();
}

// ---- option readers (a value of another type is the default; nothing raises)

bool IsTable(lua_State* L, int index) { return index != 0 && lua_type(L, index) == LUA_TTABLE; }

// An index of 0 means no options were given. Only finite values are wanted in some places and
// FiniteOption serves those, as NaN and infinity can pass through here.
float NumberOption(lua_State* L, int options, const char* key, float fallback) {
    if (!IsTable(L, options)) return fallback;
    lua_getfield(L, options, key);
    const float value = lua_type(L, -1) == LUA_TNUMBER ? lua::NarrowToFloat(lua_tonumber(L, -1)) : fallback;
    lua_pop(L, 1);
    return value;
}

// A number option that isn't finite is its default.
float FiniteOption(lua_State* L, int options, const char* key, float fallback) {
    const float value = NumberOption(L, options, key, fallback);
    return std::isfinite(value) ? value : fallback;
}

bool BooleanOption(lua_State* L, int options, const char* key, bool fallback) {
    if (!IsTable(L, options)) return fallback;
    lua_getfield(L, options, key);
    // The type is tested first because lua_toboolean reads a missing value as false, which would
    // hide a default of true.
    const bool value = lua_type(L, -1) == LUA_TBOOLEAN ? lua_toboolean(L, -1) != 0 : fallback;
    lua_pop(L, 1);
    return value;
}

// Entries 1..n of a table option, each a number or its default.
void NumbersOption(lua_State* L, int options, const char* key, float* out, int count, bool finite) {
    // The caller fills `out` with the defaults beforehand; whatever is missing or unsuitable
    // leaves them standing. `out` must have room for `count` numbers.
    if (!IsTable(L, options)) return;
    lua_getfield(L, options, key);
    if (lua_type(L, -1) == LUA_TTABLE)
        for (int i = 0; i < count; ++i) {
            lua_rawgeti(L, -1, i + 1);
            if (lua_type(L, -1) == LUA_TNUMBER) {
                const float v = lua::NarrowToFloat(lua_tonumber(L, -1));
                // Each entry stands alone: {0.5} for a pair changes the first number and keeps the
                // second.
                if (!finite || std::isfinite(v)) out[i] = v;
            }
            lua_pop(L, 1);
        }
    lua_pop(L, 1);
}

// `color` as a vec3 or {r, g, b} over the default's components; then `alpha` (1, kept to 0..1).
ui::Colour4 ReadColorOption(lua_State* L, int options, ui::Colour4 colour) {
    if (IsTable(L, options) || (options != 0 && lua_type(L, options) == LUA_TUSERDATA)) {
        lua_getfield(L, options, "color");
        if (const glm::vec3* v = TestVec3(L, -1)) {
            colour.r = v->x;
            colour.g = v->y;
            colour.b = v->z;
        } else if (lua_type(L, -1) == LUA_TTABLE) {
            float* parts[3] = {&colour.r, &colour.g, &colour.b};
            for (int i = 0; i < 3; ++i) {
                lua_rawgeti(L, -1, i + 1);
                // A component that isn't a number keeps the default's, so {0.5, nil, 0} sets red
                // and blue and leaves green.
                if (lua_type(L, -1) == LUA_TNUMBER) *parts[i] = lua::NarrowToFloat(lua_tonumber(L, -1));
                lua_pop(L, 1);
            }
        }
        lua_pop(L, 1);
    }
    // Opacity comes from `alpha` alone and replaces the one in the default colour. An alpha of 2
    // becomes 1, and -1 becomes 0.
    colour.a = std::clamp(NumberOption(L, options, "alpha", 1.0f), 0.0f, 1.0f);
    return colour;
}

// Turns anything but a table into 0, the index the option readers take as "no options".
int OptionsAt(lua_State* L, int index) { return lua_type(L, index) == LUA_TTABLE ? index : 0; }

std::string_view TextAt(lua_State* L, int index) {
    size_t size = 0;
    // The view points into Lua's own string, so it must be copied before that string can be
    // collected. Callers test for LUA_TSTRING first, since lua_tolstring would convert a number in
    // place and so change the stack slot.
    const char* text = lua_tolstring(L, index, &size);
    return std::string_view(text, size);
}

// A picture's drawn size from `w` and `h`: neither positive is its own size, one of them keeps
// its proportions.
void DrawnSize(lua_State* L, int options, float own_w, float own_h, float& w, float& h) {
    w = FiniteOption(L, options, "w", 0.0f);
    h = FiniteOption(L, options, "h", 0.0f);
    // For a 200 by 100 picture, w = 50 alone gives h = 100 * 50 / 200 = 25. With both given the
    // picture is stretched to them. The divisions need a positive own size, which UiImage and
    // UiVideo check before calling.
    if (w <= 0.0f && h <= 0.0f) {
        w = own_w;
        h = own_h;
    } else if (w <= 0.0f) {
        w = own_w * h / own_h;
    } else if (h <= 0.0f) {
        h = own_h * w / own_w;
    }
}

// A picture outside a menu: its centre from the corner at (x, y) and `align`, turned by `angle`
// degrees (positive: clockwise on the screen).
void DrawPictureQuad(lua_State* L, int options, uint64_t texture, float w, float h, const float uv[4],
                     const ui::Colour4& tint) {
    // The point (x, y) is the top left corner by default; {0.5, 0.5} makes it the centre and {1,
    // 1} the bottom right corner.
    float align[2] = {0.0f, 0.0f};
    NumbersOption(L, options, "align", align, 2, true);
    const float x = FiniteOption(L, options, "x", 0.0f), y = FiniteOption(L, options, "y", 0.0f);
    const float angle = FiniteOption(L, options, "angle", 0.0f) * kDegrees;
    // With x = 10 and w = 100, an align of 0 puts the centre at 60, 0.5 at 10 and 1 at -40.
    // Working from the centre lets the picture turn about its own middle whatever its alignment.
    const float cx = x + (0.5f - align[0]) * w, cy = y + (0.5f - align[1]) * h;
    const float c = std::cos(angle), s = std::sin(angle);
    // Corner offsets from the centre: top left, top right, bottom right, bottom left, with y
    // growing downwards.
    const float half[8] = {-w / 2, -h / 2, w / 2, -h / 2, w / 2, h / 2, -w / 2, h / 2};
    float corners[8];
    for (int i = 0; i < 4; ++i) {
        // A plain rotation. As y grows downwards, a quarter turn takes the offset (1, 0) to (0,
        // 1), from right to below, which is clockwise on the screen.
        corners[2 * i] = cx + c * half[2 * i] - s * half[2 * i + 1];
        corners[2 * i + 1] = cy + s * half[2 * i] + c * half[2 * i + 1];
    }
    // Must list the corners in the same sequence as `half`, or the picture would come out mirrored
    // or twisted. `uv` holds left, top, right, bottom.
    const float quad_uv[8] = {uv[0], uv[1], uv[2], uv[1], uv[2], uv[3], uv[0], uv[3]};
    ui::DrawImageQuad(texture, corners, quad_uv, tint);
}

void PushRect(lua_State* L, const ui::ItemRect& r) {
    const float w = r.max_x - r.min_x, h = r.max_y - r.min_y;
    // The rectangle can be read by name or by position, r.w or r[3], hence four array places and
    // four named ones. Its size is the difference of the edges: 10 to 110 gives a width of 100.
    lua_createtable(L, 4, 4);
    const float values[4] = {r.min_x, r.min_y, w, h};
    const char* names[4] = {"x", "y", "w", "h"};
    for (int i = 0; i < 4; ++i) {
        lua_pushnumber(L, values[i]);
        lua_setfield(L, -2, names[i]);
        // Pushed a second time because lua_setfield has popped the first copy.
        lua_pushnumber(L, values[i]);
        lua_rawseti(L, -2, i + 1);
    }
}

// A text with "{@action}" placeholders, one line: each placeholder drawn as its binding's glyph.
void DrawPromptLine(const Impl& host, std::string_view text) { PromptItem(text, host.context->input->actions, 0); }

// What one nested ui.menu must give back to the menu it was opened in.
struct OpenMenu {
    bool inside = false;
    bool themed = false;
    bool body_pushed = false;
    // The row lists are borrowed: just the pointers are kept, not copies of the rows.
    std::vector<int32_t>* rows = nullptr;
    const std::vector<int32_t>* previous_rows = nullptr;
    std::string name;
    int32_t items = 0;
    bool centring = true;
    UiTheme window;  // the theme's open-window fields
};

OpenMenu SaveOpenMenu(const ui::ScriptUiState& state, const UiTheme& theme) {
    // Filled by position, so the values must follow the order of OpenMenu's fields. The last one,
    // the theme part, starts empty and is filled below.
    OpenMenu saved{state.inside_menu, state.menu_themed, state.default_body_pushed, state.rows,
                   state.previous_rows, state.current_menu, state.item_counter, state.centring, {}};
    // Only the fields that belong to an open window are copied. The rest of `window` holds
    // defaults, so it must not be assigned back to the theme as a whole.
    UiTheme& w = saved.window;
    w.current_menu = theme.current_menu;
    w.fit_scale = theme.fit_scale;
    w.content_width = theme.content_width;
    w.button_px = theme.button_px;
    w.pushed_colours = theme.pushed_colours;
    w.pushed_vars = theme.pushed_vars;
    w.font_pushed = theme.font_pushed;
    w.clip_pushed = theme.clip_pushed;
    w.saved_touch_padding = theme.saved_touch_padding;
    return saved;
}

// The counterpart of SaveOpenMenu, field for field. A new value that belongs to one open menu has
// to be added to the struct and to both functions, or a nested menu would leave its own value in
// the outer one.
void RestoreOpenMenu(ui::ScriptUiState& state, UiTheme& theme, const OpenMenu& saved) {
    state.inside_menu = saved.inside;
    state.menu_themed = saved.themed;
    state.default_body_pushed = saved.body_pushed;
    state.rows = saved.rows;
    state.previous_rows = saved.previous_rows;
    state.current_menu = saved.name;
    state.item_counter = saved.items;
    state.centring = saved.centring;
    const UiTheme& w = saved.window;
    theme.current_menu = w.current_menu;
    theme.fit_scale = w.fit_scale;
    theme.content_width = w.content_width;
    theme.button_px = w.button_px;
    theme.pushed_colours = w.pushed_colours;
    theme.pushed_vars = w.pushed_vars;
    theme.font_pushed = w.font_pushed;
    theme.clip_pushed = w.clip_pushed;
    theme.saved_touch_padding = w.saved_touch_padding;
}

} // namespace

ThemeContext& ScriptSystem::Impl::ThemeHost() {
    // The context is a member, and its plain values are copied afresh on each call, so callers go
    // through this function instead of keeping an older copy of the camera, fonts or screen
    // values.
    ThemeContext& t = theme_context;
    GameContext& c = *context;
    t.display_dpi = c.display_dpi;
    t.touch_screen = c.touch_screen;
    t.vr = c.vr_active;
    t.camera = c.camera;
    t.default_body_font = c.large_font;
    t.default_title_font = c.title_font;
    // These three are pointers into the game context, so whatever is written through them lands
    // there directly.
    t.ui_fonts = &c.theme_fonts;
    t.font_requests = &c.font_requests;
    t.fonts_dirty = &c.fonts_changed;
    // The callbacks are set once. This one test stands for all three, so they must be installed
    // together.
    if (!t.hold_camera) {
        // The callbacks reach the context the host runs with when they are called.
        t.hold_camera = [this](bool held) {
            context->script_camera = held;
            // The anchor and the followed entity are cleared both when the camera is taken and
            // when it is given back, so neither carries over.
            context->camera_anchor = entt::null;
            context->camera_follow = entt::null;
        };
        t.load_picture = [this](const std::string& path) {
            UiPicture picture;
            // Without a loader the theme gets a default-constructed picture instead of an error.
            if (!context->load_image) return picture;
            const GameContext::ImageHandle handle = context->load_image(path);
            picture.texture = handle.texture;
            picture.width = handle.width;
            picture.height = handle.height;
            return picture;
        };
        // The click is found in the game's folder (the level's without one); the audio system
        // applies the mods' overrides as it opens it.
        t.play_click = [this](const std::string& file, float volume) {
            if (!context->audio) return;
            const std::string folder = !context->game_folder.empty() ? context->game_folder : LevelFolder(*this);
            const std::string path = InterfaceFilePath(folder, file);
            // An empty path means the file was not accepted, and the click is then skipped without
            // a sound or a report.
            if (!path.empty()) context->audio->PlayAt(path, volume, std::nullopt, 2, PlayOptions{});
        };
    }
    return t;
}

namespace api {

// ---- the HUD's records

int UiMessage(lua_State*, Impl& host, const CallArgs& args) {
    // A new message replaces the one before it and its time, whether or not that had run out.
    // Without a time it gets 3.
    host.context->ui_message.assign(args[0].text);
    host.context->message_time = args[1].given ? args[1].number : 3.0f;
    return 0;
}

int UiSet(lua_State* L, Impl& host, const CallArgs& args) {
    auto& values = host.context->hud_values;
    const std::string key(args[0].text);
    // Only a string with at least one byte is stored. An empty string, nil, or a value such as a
    // number removes the entry, so a script clears a value by setting it to "".
    if (args[1].given && lua_type(L, args[1].index) == LUA_TSTRING && lua_rawlen(L, args[1].index) > 0)
        values[key] = TextAt(L, args[1].index);
    else
        values.erase(key);
    return 0;
}

int UiTitle(lua_State*, Impl& host, const CallArgs& args) {
    GameContext& c = *host.context;
    c.ui_title.assign(args[0].text);
    // A title without a subtitle clears the earlier one, which would otherwise show under the new
    // title.
    c.ui_subtitle.assign(args[1].given ? args[1].text : std::string_view());
    c.title_time = args[2].given ? args[2].number : 4.0f;
    return 0;
}

int UiFade(lua_State*, Impl& host, const CallArgs& args) {
    GameContext& c = *host.context;
    const float target = args[0].number;
    // NaN is tested first because std::clamp would hand it back, its comparisons with NaN being
    // false. It becomes 0, like any negative target.
    c.fade_target = std::isnan(target) ? 0.0f : std::clamp(target, 0.0f, 1.0f);
    // The script gives a duration and the context keeps a speed, its reciprocal: 0.5 gives 2, the
    // same as the default. Zero, a negative number or NaN gives 1000, as good as at once.
    if (!args[1].given)
        c.fade_speed = 2.0f;
    else
        c.fade_speed = args[1].number > 0.0f ? 1.0f / args[1].number : 1000.0f;
    return 0;
}

int UiFading(lua_State* L, Impl& host) {
    // Compared with a tolerance, so a difference too small to see does not count as a fade still
    // running.
    lua_pushboolean(L, std::abs(host.context->fade - host.context->fade_target) > 0.001f);
    return 1;
}

int UiHud(lua_State* L, Impl& host, const CallArgs& args) {
    // Scripts speak of the HUD being shown while the options store it as hidden, so the value is
    // inverted both ways. The reference makes the assignment below change the options themselves.
    bool& hidden = host.context->player_options.hud_hidden;
    if (args[0].given) hidden = !args[0].boolean;
    lua_pushboolean(L, !hidden);
    return 1;
}

int UiBar(lua_State*, Impl& host, const CallArgs& args) {
    auto& bars = host.context->hud_bars;
    // A name without a value removes the bar; removing one that doesn't exist does nothing.
    if (!args[1].given) {
        const auto found = bars.find(args[0].text);
        if (found != bars.end()) bars.erase(found);
        return 0;
    }
    auto found = bars.find(args[0].text);
    if (found == bars.end()) found = bars.emplace(std::string(args[0].text), GameContext::HudBar{}).first;
    GameContext::HudBar& bar = found->second;
    bar.value = std::isnan(args[1].number) ? 0.0f : std::clamp(args[1].number, 0.0f, 1.0f);
    // A new bar starts with HudBar's own colours, and a component left out keeps what the bar has.
    // Later calls can therefore pass just the name and the new value.
    if (args[2].given) bar.r = args[2].number;
    if (args[3].given) bar.g = args[3].number;
    if (args[4].given) bar.b = args[4].number;
    return 0;
}

int UiCursor(lua_State*, Impl& host, const CallArgs& args) {
    host.context->ui_cursor = args[0].boolean;
    return 0;
}

int UiControls(lua_State* L, Impl& host, const CallArgs& args) {
    auto& hints = host.context->control_hints;
    // Each call replaces the whole list, so a call without a table simply empties it.
    hints.clear();
    if (!args[0].given || lua_type(L, args[0].index) != LUA_TTABLE) return 0;
    const int list = args[0].index;
    lua_pushnil(L);
    while (lua_next(L, list) != 0) {
        // lua_next has put the key at entry - 1 and the value at `entry`; everything above is this
        // loop's own.
        const int entry = lua_gettop(L);
        std::string label, action = "?";
        int32_t index = -1;
        if (lua_type(L, entry) == LUA_TTABLE) {
            lua_rawgeti(L, entry, 1);
            lua_rawgeti(L, entry, 2);
            // The action is read before the label is tested, so the report below can name it even
            // when the label is at fault. "?" remains when there is no action text.
            if (lua_type(L, -1) == LUA_TSTRING) {
                action = TextAt(L, -1);
                if (lua_type(L, -2) == LUA_TSTRING) {
                    label = TextAt(L, -2);
                    index = BuiltinActionOf(action);
                }
            }
        }
        // Drops the value and all that was pushed on it but keeps the key, which lua_next needs to
        // find the following entry.
        lua_settop(L, entry - 1);
        // Still negative for an entry of the wrong shape as well as for an unknown action, so one
        // test covers both. Good entries are kept even when others are refused.
        if (index >= 0)
            hints.push_back({std::move(label), index});
        else
            host.ReportError("ui.controls", "each entry is {\"Label\", \"action\"}; unknown action \"" + action + "\"");
    }
    return 0;
}

int UiPauseButtons(lua_State* L, Impl& host, const CallArgs& args) {
    auto& labels = host.context->pause_button_labels;
    labels.clear();
    // Labels and functions are parallel lists: a button's index picks its label in the context and
    // its function in the host. They must be cleared and filled together.
    host.pause_buttons.clear();
    // An index left from a press on the old list could pick a different function in the new one.
    host.context->pause_button_pressed = -1;
    if (!args[0].given || lua_type(L, args[0].index) != LUA_TTABLE) return 0;
    const int list = args[0].index;
    lua_pushnil(L);
    while (lua_next(L, list) != 0) {
        const int entry = lua_gettop(L);
        bool taken = false;
        if (lua_type(L, entry) == LUA_TTABLE) {
            lua_rawgeti(L, entry, 1);
            lua_rawgeti(L, entry, 2);
            if (lua_type(L, -2) == LUA_TSTRING && lua_type(L, -1) == LUA_TFUNCTION) {
                // Both lists grow only for an entry that is good in both parts. A refused entry
                // takes no index, so the two stay in step.
                labels.emplace_back(TextAt(L, -2));
                host.pause_buttons.push_back(lua::MakeProtected(L, -1));
                taken = true;
            }
        }
        lua_settop(L, entry - 1);
        if (!taken) host.ReportError("ui.pause_buttons", "each entry is {\"Label\", function}");
    }
    return 0;
}

int UiSetTheme(lua_State* L, Impl& host, const CallArgs& args) {
    // The open window keeps its own state in the theme, such as the counts of pushed colours and
    // variables, and EndScriptMenuWindow needs the theme that BeginScriptMenu worked with.
    if (host.ui_state.inside_menu) {
        host.ReportError("ui.theme", "set it before ui.menu, not inside one");
        return 0;
    }
    // Calling with nothing, or with anything but a table, goes back to the built-in theme.
    if (args[0].given && lua_type(L, args[0].index) == LUA_TTABLE) {
        const std::string warnings = SetUiTheme(host.ui_theme, L, args[0].index, LevelFolder(host));
        if (!warnings.empty()) host.ReportError("ui.theme", warnings);
    } else {
        ResetUiTheme(host.ui_theme);
    }
    return 0;
}

int UiScreen(lua_State* L, Impl& host) {
    const GameContext& c = *host.context;
    const UiTheme& theme = host.ui_theme;
    // Without a theme the script gets the device's own touch flag and a scale of 1.
    bool touch = c.touch_screen;
    float scale = 1.0f;
    if (theme.active) {
        // The theme's resolved touch mode and scale (every language's scale is 1).
        const ThemeContext& theme_context = host.ThemeHost();
        // Touch is resolved first because the scale depends on the result.
        touch = ResolvedTouch(theme, theme_context);
        scale = ResolvedUiScale(theme, theme_context, touch);
    }
    lua_createtable(L, 0, 3);
    lua_pushnumber(L, c.display_dpi);
    lua_setfield(L, -2, "dpi");
    lua_pushboolean(L, touch);
    lua_setfield(L, -2, "touch");
    lua_pushnumber(L, scale);
    lua_setfield(L, -2, "scale");
    return 1;
}

// ---- menus

int UiMenu(lua_State* L, Impl& host, const CallArgs& args) {
    // With no interface frame the menu's function isn't called at all, so scripts should not count
    // on it for work other than the interface.
    if (!Drawing(host)) return 0;
    ui::ScriptUiState& state = host.ui_state;
    const bool nested = state.inside_menu;
    OpenMenu outer;
    // Saved before BeginScriptMenu, which sets up the same state and theme fields for the new
    // window.
    if (nested) outer = SaveOpenMenu(state, host.ui_theme);
    ThemeContext& theme_context = host.ThemeHost();
    host.menu_opened = true;
    ui::BeginScriptMenu(state, host.ui_theme, theme_context, args[0].text);
    state.inside_menu = true;
    // A copy of the function is pushed because the call consumes what it calls; the argument stays
    // in its place.
    lua_pushvalue(L, args[1].index);
    const int status = host.CallValue(0, 0);
    // Cleared on success and on failure alike. For a nested menu RestoreOpenMenu sets it again, so
    // the outer one carries on as open.
    state.inside_menu = false;
    std::string error;
    if (status != LUA_OK) {
        // The text is copied out before the error value is popped, since it is reported only after
        // the window is closed.
        error = lua::ErrorText(L, -1);
        lua_pop(L, 1);
    }
    // The window closes before the report: a failing menu never leaves one open.
    ui::EndScriptMenuWindow(state, host.ui_theme, theme_context);
    // Has to follow the closing call, which still needs the inner window's own pushed counts and
    // flags. Restored earlier, it would close with the outer menu's values.
    if (nested) RestoreOpenMenu(state, host.ui_theme, outer);
    if (status != LUA_OK) host.ReportError("ui.menu", error.empty() ? texts::kUnknownException : error);
    return 0;
}

int UiButton(lua_State* L, Impl& host, const CallArgs& args) {
    // ScriptButton is not reached while the frame is closed, so the answer is then a plain false.
    const bool clicked = Drawing(host) && ui::ScriptButton(host.ui_state, host.ui_theme, host.ThemeHost(), args[0].text);
    lua_pushboolean(L, clicked);
    return 1;
}

int UiInput(lua_State* L, Impl& host, const CallArgs& args) {
    // Called even while nothing can be drawn, with the last argument telling which case it is,
    // because the script still expects the field's text back.
    const std::string& text = ui::ScriptInput(host.ui_state, host.ui_theme, args[0].text,
                                              args[1].given ? args[1].text : std::string_view(), Drawing(host));
    lua_pushlstring(L, text.data(), text.size());
    return 1;
}

int UiSlider(lua_State* L, Impl& host, const CallArgs& args) {
    // While the frame is closed the script's own value comes back unchanged, so `v =
    // ui.slider("Volume", v)` does not lose it. The range is 0 to 1 unless given.
    float value = args[1].number;
    if (Drawing(host))
        value = ui::ScriptSlider(host.ui_state, host.ui_theme, args[0].text, value, args[2].given ? args[2].number : 0.0f,
                                 args[3].given ? args[3].number : 1.0f, args[4].given ? args[4].text : "%.2f");
    lua_pushnumber(L, value);
    return 1;
}

int UiSpace(lua_State*, Impl& host, const CallArgs& args) {
    if (Drawing(host)) ui::ScriptSpace(host.ui_state, host.ui_theme, args[0].given ? args[0].number : 10.0f);
    return 0;
}

int UiCenter(lua_State*, Impl& host, const CallArgs& args) {
    // No argument switches centring on. The setting is among those saved for an outer menu, so a
    // change made in a nested one ends with it.
    host.ui_state.centring = args[0].given ? args[0].boolean : true;
    return 0;
}

int UiBack(lua_State* L, Impl& host) {
    lua_pushboolean(L, Drawing(host) && ui::BackPressed());
    return 1;
}

int UiSameLine(lua_State*, Impl& host) {
    // Tested for an open menu as well as an open frame, since it places an item beside the one
    // before it in a menu.
    if (Drawing(host) && host.ui_state.inside_menu) ui::ScriptSameLine(host.ui_state);
    return 0;
}

int UiSize(lua_State* L, Impl& host) {
    float w = 0.0f, h = 0.0f;
    if (Drawing(host)) ui::DisplaySize(w, h);
    lua_pushnumber(L, w);
    lua_pushnumber(L, h);
    return 2;
}

// ---- text and free drawing

int UiTextSize(lua_State* L, Impl& host, const CallArgs& args) {
    float w = 0.0f, h = 0.0f;
    if (Drawing(host))
        std::tie(w, h) = ui::MeasureText(args[0].text, args[1].given ? args[1].number : 0.0f,
                                         args[2].given ? args[2].number : 0.0f);
    lua_pushnumber(L, w);
    lua_pushnumber(L, h);
    return 2;
}

int UiText(lua_State* L, Impl& host) {
    // Two forms share the name. A number first, with at least three arguments, draws at a position
    // and returns the size; a string first goes into the flow of the interface and returns
    // nothing. The arguments are read off the stack here because the forms differ in their places.
    const int count = lua_gettop(L);
    if (count >= 3 && lua_type(L, 1) == LUA_TNUMBER) {
        // Checked before the frame test, so a wrong y raises an error whether or not anything can
        // be drawn.
        const float x = lua::CheckNumber(L, 1), y = lua::CheckNumber(L, 2);
        const std::string_view text = lua_type(L, 3) == LUA_TSTRING ? TextAt(L, 3) : std::string_view();
        const int options = count >= 4 ? OptionsAt(L, 4) : 0;
        float w = 0.0f, h = 0.0f;
        if (Drawing(host)) {
            ui::TextOptions o;
            // A size given is at least 1 pixel; without one (or not finite), the current font's.
            const float size = NumberOption(L, options, "size", NAN);
            o.size = std::isfinite(size) ? std::max(size, 1.0f) : 0.0f;
            o.wrap = NumberOption(L, options, "wrap", 0.0f);
            float align[2] = {0.0f, 0.0f};
            // {0, 0} is set beforehand and stays in force for entries that are absent or not
            // finite.
            NumbersOption(L, options, "align", align, 2, true);
            o.align_x = align[0];
            o.align_y = align[1];
            o.colour = ReadColorOption(L, options, {});
            o.shadow = BooleanOption(L, options, "shadow", true);
            std::tie(w, h) = ui::DrawScriptText(x, y, text, o);
        }
        lua_pushnumber(L, w);
        lua_pushnumber(L, h);
        return 2;
    }
    if (lua_type(L, 1) != LUA_TSTRING || !Drawing(host)) return 0;
    const std::string_view text = TextAt(L, 1);
    // Placeholders need the input map for their bindings. Without one, the text is written as it
    // stands, braces included.
    if (host.context->input && text.find("{@") != std::string_view::npos)
        DrawPromptLine(host, text);
    else
        ui::ScriptFlowingText(host.ui_state, host.ui_theme, text);
    return 0;
}

int UiGlyph(lua_State*, Impl& host, const CallArgs& args) {
    if (!Drawing(host) || !host.context->input) return 0;
    // Builds the same placeholder a text would hold, then draws it the same way: "jump" with "pad"
    // becomes "{@jump:pad}".
    std::string text = "{@";
    text.append(args[0].text);
    if (args[1].given) {
        text.push_back(':');
        text.append(args[1].text);
    }
    text.push_back('}');
    DrawPromptLine(host, text);
    return 0;
}

int UiLine(lua_State* L, Impl& host, const CallArgs& args) {
    if (!Drawing(host)) return 0;
    const int options = args[4].given ? args[4].index : 0;
    const ui::Colour4 colour = ReadColorOption(L, options, {});
    ui::DrawScriptLine(args[0].number, args[1].number, args[2].number, args[3].number, colour,
                       NumberOption(L, options, "thickness", 2.0f));
    return 0;
}

int UiRect(lua_State* L, Impl& host) {
    // Four numbers or more draw a rectangle and return nothing. A single text asks for the
    // recorded rectangle of the item with that label. Any other first argument gives nil.
    const int count = lua_gettop(L);
    if (count >= 4 && lua_type(L, 1) == LUA_TNUMBER) {
        const float x = lua::CheckNumber(L, 1), y = lua::CheckNumber(L, 2);
        const float w = lua::CheckNumber(L, 3), h = lua::CheckNumber(L, 4);
        // Comes after the number checks, so a wrong argument raises even while the frame is
        // closed.
        if (!Drawing(host)) return 0;
        const int options = count >= 5 ? OptionsAt(L, 5) : 0;
        ui::RectOptions o;
        o.colour = ReadColorOption(L, options, {});
        o.rounding = NumberOption(L, options, "rounding", 0.0f);
        o.fill = BooleanOption(L, options, "fill", false);
        o.thickness = NumberOption(L, options, "thickness", 2.0f);
        ui::DrawScriptRect(x, y, w, h, o);
        return 0;
    }
    if (lua_type(L, 1) != LUA_TSTRING) {
        lua_pushnil(L);
        return 1;
    }
    const auto& rects = host.ui_state.item_rects;
    // The lookup doesn't ask for an open frame; it reads the rectangle last recorded under that
    // label and gives nil if there is none.
    const auto found = rects.find(TextAt(L, 1));
    if (found == rects.end())
        lua_pushnil(L);
    else
        PushRect(L, found->second);
    return 1;
}

// ---- pictures and video

int UiImage(lua_State* L, Impl& host, const CallArgs& args) {
    const int options = args[1].given ? args[1].index : 0;
    GameContext& c = *host.context;
    // The returned size is the picture's own, not the drawn one. It stays 0, 0 while the frame is
    // closed and when the path is refused or no picture is there, so a script can test for that.
    int w_out = 0, h_out = 0;
    if (Drawing(host) && c.load_image) {
        const std::string path = InterfaceFilePath(LevelFolder(host), args[0].text);
        const GameContext::ImageHandle image = path.empty() ? GameContext::ImageHandle{} : c.load_image(path);
        if (image.texture != 0 && image.width > 0 && image.height > 0) {
            float w = 0.0f, h = 0.0f;
            DrawnSize(L, options, static_cast<float>(image.width), static_cast<float>(image.height), w, h);
            float uv[4] = {0.0f, 0.0f, 1.0f, 1.0f};
            // The whole picture by default, as left, top, right, bottom; {0, 0, 0.5, 1} shows its
            // left half.
            NumbersOption(L, options, "uv", uv, 4, true);
            float tint[3] = {1.0f, 1.0f, 1.0f};
            NumbersOption(L, options, "color", tint, 3, true);
            const ui::Colour4 colour{tint[0], tint[1], tint[2],
                                     std::clamp(FiniteOption(L, options, "alpha", 1.0f), 0.0f, 1.0f)};
            // Inside a menu the picture is an item in the flow, so x, y, align and angle are not
            // read. Outside, they place it and no theme scale applies.
            if (host.ui_state.inside_menu) {
                // Both theme factors apply: with a ui_scale of 1.5 and a fit_scale of 0.8, a width
                // of 100 is drawn as 120.
                const float scale = host.ui_theme.active ? host.ui_theme.ui_scale * host.ui_theme.fit_scale : 1.0f;
                ui::DrawImageItem(image.texture, w * scale, h * scale, uv[0], uv[1], uv[2], uv[3], colour);
            } else {
                DrawPictureQuad(L, options, image.texture, w, h, uv, colour);
            }
            w_out = image.width;
            h_out = image.height;
        }
    }
    lua_pushinteger(L, w_out);
    lua_pushinteger(L, h_out);
    return 2;
}

// The file this run's last recording wrote plays by the full path record's on_done gave; any
// other path names a file inside the level's folder, and one refused is said once.
static std::string VideoPath(Impl& host, std::string_view given) {
    const std::string& recorded = host.context->recording_path;
    // The recording's path must match exactly, and it is returned without going through
    // InterfaceFilePath, which works from the level's folder.
    if (!recorded.empty() && given == recorded) return recorded;
    std::string path = InterfaceFilePath(LevelFolder(host), given);
    // insert().second is true only the first time a path goes in, so a script that asks on every
    // frame logs one warning per path. An empty path is refused without one.
    if (path.empty() && !given.empty() && host.refused_video_paths.insert(std::string(given)).second)
        Log(LogLevel::Warn, "ui.video: %.*s is not a file of the game's: give a path inside the level's folder "
            "(or the path record's on_done gave)", static_cast<int>(given.size()), given.data());
    return path;
}

int UiVideo(lua_State* L, Impl& host, const CallArgs& args) {
    const int options = args[1].given ? args[1].index : 0;
    GameContext& c = *host.context;
    int w_out = 0, h_out = 0;
    bool finished = false;
    // The frame loader is optional in the context; without it the script gets 0, 0 and false.
    if (Drawing(host) && c.load_image_ex) {
        const std::string path = VideoPath(host, args[0].text);
        if (!path.empty()) {
            const auto [frame, done] = c.load_image_ex(path, BooleanOption(L, options, "loop", false));
            // Taken before the frame is looked at, so the script learns of the end even when there
            // is no picture to show.
            finished = done;
            if (frame.texture != 0 && frame.width > 0 && frame.height > 0) {
                w_out = frame.width;
                h_out = frame.height;
                float w = 0.0f, h = 0.0f;
                DrawnSize(L, options, static_cast<float>(frame.width), static_cast<float>(frame.height), w, h);
                const ui::Colour4 white;
                if (host.ui_state.inside_menu) {
                    ui::DrawImageItem(frame.texture, w, h, 0.0f, 0.0f, 1.0f, 1.0f, white);
                } else {
                    const float x = FiniteOption(L, options, "x", 0.0f), y = FiniteOption(L, options, "y", 0.0f);
                    // Clockwise from the top left, the same sequence as `uv`. A video has only a
                    // position and a size here; align and angle are not read.
                    const float corners[8] = {x, y, x + w, y, x + w, y + h, x, y + h};
                    const float uv[8] = {0, 0, 1, 0, 1, 1, 0, 1};
                    ui::DrawImageQuad(frame.texture, corners, uv, white);
                }
            }
        }
    }
    lua_pushinteger(L, w_out);
    lua_pushinteger(L, h_out);
    lua_pushboolean(L, finished);
    return 3;
}

int UiImageForget(lua_State*, Impl& host, const CallArgs& args) {
    if (!host.context->release_image) return 0;
    // Built exactly as in UiImage, so the same text from a script names the same picture in the
    // loader.
    const std::string path = InterfaceFilePath(LevelFolder(host), args[0].text);
    if (!path.empty()) host.context->release_image(path);
    return 0;
}

int UiImageStats(lua_State* L, Impl& host) {
    int32_t loaded = 0, releasing = 0;
    double mb = 0.0;
    // Fills the three values by reference; without the query they stay 0, and the script still
    // gets all three fields.
    if (host.context->frame_query) host.context->frame_query(loaded, mb, releasing);
    lua_createtable(L, 0, 3);
    lua_pushinteger(L, loaded);
    lua_setfield(L, -2, "loaded");
    lua_pushnumber(L, mb);
    lua_setfield(L, -2, "mb");
    lua_pushinteger(L, releasing);
    lua_setfield(L, -2, "releasing");
    return 1;
}

int UiImageSettings(lua_State* L, Impl& host, const CallArgs& args) {
    GameContext& c = *host.context;
    const int options = args[0].index;
    lua_getfield(L, options, "max_size");
    if (lua_type(L, -1) == LUA_TNUMBER) {
        const double v = lua_tonumber(L, -1);
        // Rounded and clamped as a double before the cast, which keeps it in the range of int32_t:
        // 1024.6 becomes 1025, and -5 becomes 0.
        if (std::isfinite(v)) c.max_size = static_cast<int32_t>(std::clamp(std::round(v), 0.0, 2147483647.0));
    }
    lua_getfield(L, options, "keep_seconds");
    if (lua_type(L, -1) == LUA_TNUMBER) {
        const float v = lua::NarrowToFloat(lua_tonumber(L, -1));
        // NaN is ignored, a negative time becomes 0, and infinity is let through.
        if (!std::isnan(v)) c.keep_seconds = std::max(v, 0.0f);
    }
    lua_pop(L, 2);
    return 0;
}

// ---- simulated input

int UiSimulate(lua_State* L, Impl& host) {
    // The number and types of the arguments depend on the kind, so they are read off the stack one
    // by one instead of through CallArgs.
    const std::string_view kind = lua::CheckString(L, 1);
    const int count = lua_gettop(L);
    // A boolean place that is absent gives `fallback`; any other value is an argument error.
    const auto flag = [&](int index, bool fallback, bool& given) {
        // Tells the caller whether the flag was there at all, which its value alone cannot show;
        // the tap below depends on it.
        given = !lua_isnoneornil(L, index);
        if (!given) return fallback;
        if (lua_type(L, index) != LUA_TBOOLEAN) lua::RaiseArgument(L, index, "boolean", texts::kNotBoolean);
        return lua_toboolean(L, index) != 0;
    };
    ui::SimulatedEvent event;
    bool given = false;
    if (kind == "mouse") {
        // A call that is too short is reported and dropped, whereas a value of the wrong type
        // raises an error.
        if (count < 3) {
            host.ReportError("ui.simulate", "mouse needs x and y");
            return 0;
        }
        event.kind = ui::SimulatedEvent::Kind::Mouse;
        event.x = lua::CheckNumber(L, 2);
        event.y = lua::CheckNumber(L, 3);
        // Without the flag the button is up, so ui.simulate("mouse", x, y) just moves the pointer.
        event.down = flag(4, false, given);
    } else if (kind == "key" || kind == "pad") {
        const bool pad = kind == "pad";
        if (count < 2) {
            host.ReportError("ui.simulate", std::string(kind) + " needs a name");
            return 0;
        }
        const std::string_view name = lua::CheckString(L, 2);
        event.down = flag(3, true, given);
        const std::optional<ui::Key> key = ui::ParseSimulatedKey(name, pad);
        // Nothing is queued for an unknown name, so a typing error has no effect besides the
        // report.
        if (!key) {
            host.ReportError("ui.simulate", "unknown " + std::string(kind) + " \"" + std::string(name) + "\"");
            return 0;
        }
        event.kind = pad ? ui::SimulatedEvent::Kind::Pad : ui::SimulatedEvent::Kind::Key;
        event.key = *key;
        // Without a flag the event is marked as a tap, with `down` true. An explicit true or false
        // is passed on as just that state.
        event.tap = !given;
    } else if (kind == "text") {
        if (count < 2) {
            host.ReportError("ui.simulate", "text needs a text");
            return 0;
        }
        event.kind = ui::SimulatedEvent::Kind::Text;
        event.text = lua::CheckString(L, 2);
    } else {
        host.ReportError("ui.simulate", "unknown kind \"" + std::string(kind) + "\" (mouse, key, pad or text)");
        return 0;
    }
    // Each refused call has returned by now, so only complete events join the queue, in the order
    // the script made them.
    host.ui_simulation_queue.push_back(std::move(event));
    return 0;
}

// ---- pause_game

int PauseGame(lua_State* L, Impl& host, const CallArgs& args) {
    GameContext& c = *host.context;
    // Only the boolean true gives 2; false or no argument gives 1.
    c.pause_request = args[0].given && args[0].boolean ? 2 : 1;
    // What an earlier call left behind is cleared before the options are read, so a plain
    // pause_game() does not inherit its tab, countdown or screenshot.
    c.pause_tab.clear();
    c.pause_countdown = 0;
    c.pending_screenshot.clear();
    if (!args[1].given || lua_type(L, args[1].index) != LUA_TTABLE) return 0;
    const int options = args[1].index;
    lua_getfield(L, options, "tab");
    if (lua_type(L, -1) == LUA_TSTRING) c.pause_tab = TextAt(L, -1);
    lua_getfield(L, options, "frames");
    if (lua_type(L, -1) == LUA_TNUMBER) {
        const double frames = lua_tonumber(L, -1);
        // Clamped before the cast, as a larger double would not fit an int32_t. The fraction is
        // cut off: 2.7 becomes 2.
        if (std::isfinite(frames)) c.pause_countdown = static_cast<int32_t>(std::clamp(frames, -1e9, 1e9));
    }
    lua_getfield(L, options, "screenshot");
    if (lua_type(L, -1) == LUA_TSTRING) c.pending_screenshot = TextAt(L, -1);
    lua_pop(L, 3);
    // A screenshot needs a countdown of at least 3: frames = 1 is raised to 3, and 10 stays 10. It
    // is done last so that it sees both options.
    if (!c.pending_screenshot.empty()) c.pause_countdown = std::max(c.pause_countdown, 3);
    return 0;
}

} // namespace api

} // namespace kx
