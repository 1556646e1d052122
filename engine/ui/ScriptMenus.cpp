/*
 * Draws the themed windows of the scripts' menus and of the pause menu with Dear ImGui, together
 * with the backdrop, nine-sliced panels and picture buttons that go with them. DrawScriptMenu or
 * BeginPauseMenuWindow computes the sizes, pushes the look and opens the window; its own end
 * function must follow, because the theme object carries the push counts, the font and clip flags
 * and the saved touch padding from one to the other. FinishThemedWindow, shared by both ends,
 * measures the finished content and stores a scale under the menu's name, which the next begin of
 * that menu reads, so a menu that is too tall shrinks over the following frames. ReleaseMenuCamera
 * gives the camera back once a pass goes by without a menu that holds it.
 */
#include "ui/ScriptMenus.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "scene/Camera.h"
#include "ui/ImGuiCompat.h"

namespace kx {

namespace {

constexpr float kPi = 3.14159265358979f;

ImVec4 Colour(const ThemeColour& c) { return ImVec4(c.r, c.g, c.b, c.a); }
ImVec4 WithAlpha(ImVec4 c, float a) { return ImVec4(c.x, c.y, c.z, a); }
// The integer is first brought to pointer width, as the library's texture handle is cast from a
// pointer-sized value.
ImTextureID TextureId(uint64_t texture) { return reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(texture)); }

// The picture of a path, when the run can load it and it has at least a pixel.
bool LoadPicture(const ThemeContext& context, const std::string& path, UiPicture& out) {
    // Without a path or a loader `out` is left as it was, but a load that fails the test below has
    // already overwritten it. Callers therefore read `out` only after true, or pass a spare
    // picture as ChooseButtonImage does.
    if (path.empty() || !context.load_picture) return false;
    out = context.load_picture(path);
    return out.texture != 0 && out.width >= 1 && out.height >= 1;
}

// The window name "##menu_" + name, in storage that lives for the frame.
const char* MenuWindowName(std::string_view name) {
    // There is one buffer for all menus, so the next call rewrites the text behind an earlier
    // pointer. Passing the result straight to ImGui::Begin is fine; keeping it is not.
    static std::string buffer;
    buffer.assign("##menu_");
    buffer.append(name.data(), name.size());
    return buffer.c_str();
}

// Colours that must last until the window's end go through here and variables through PushVar,
// because the end functions pop exactly the counted number. A direct library push left open would
// unbalance the style stack.
void PushColour(UiTheme& theme, ImGuiCol slot, const ImVec4& colour) {
    ImGui::PushStyleColor(slot, colour);
    ++theme.pushed_colours;
}

void PushVar(UiTheme& theme, ImGuiStyleVar var, const ImVec2& value) {
    ImGui::PushStyleVar(var, value);
    ++theme.pushed_vars;
}

void PushVar(UiTheme& theme, ImGuiStyleVar var, float value) {
    ImGui::PushStyleVar(var, value);
    ++theme.pushed_vars;
}

// The panel picture's borders at the window's scale (0 without a panel picture).
struct Borders {
    float left = 0.0f, top = 0.0f, right = 0.0f, bottom = 0.0f;
};
// Only the path decides, not whether the picture loads, so a menu keeps the same padding while its
// panel picture is unavailable.
Borders PanelBorders(const UiTheme& theme, float m) {
    if (theme.panel_image.path.empty()) return {};
    const ThemeImage& p = theme.panel_image;
    return {p.left * m, p.top * m, p.right * m, p.bottom * m};
}

// The body font a themed window pushes: the theme's loaded one when its fonts are built, else
// the default body face.
ImFont* ThemeFont(const ThemeContext& context, size_t index, void* fallback) {
    // Each pointer is tested before it is followed. The list must hold exactly two fonts, index 0
    // for the body and 1 for titles, and a missing body font sends titles to their fallback as
    // well.
    const bool loaded = context.font_requests && !context.font_requests->empty() && context.fonts_dirty &&
                        !*context.fonts_dirty && context.ui_fonts && context.ui_fonts->size() == 2 &&
                        (*context.ui_fonts)[0];
    if (loaded && (*context.ui_fonts)[index]) return static_cast<ImFont*>((*context.ui_fonts)[index]);
    return static_cast<ImFont*>(fallback);
}

// With no font at all nothing is pushed and font_pushed stays false, which keeps
// FinishThemedWindow from popping a font that belongs to someone else.
void PushBodyFont(UiTheme& theme, const ThemeContext& context) {
    if (ImFont* font = ThemeFont(context, 0, context.default_body_font)) {
        ImGui::PushFont(font);
        theme.font_pushed = true;
    }
}

// The scale every pixel size of an open window is multiplied by.
float WindowScale(const UiTheme& theme) { return theme.fit_scale * theme.ui_scale; }

// A menu with no stored fit is drawn at full scale; the entry appears when FinishThemedWindow
// first measures it.
float FitScaleOf(const UiTheme& theme, std::string_view name) {
    const auto fit = theme.fits.find(name);
    return fit != theme.fits.end() ? fit->second.scale : 1.0f;
}

// The colour of titles and the scroll thumb: the title colour, else the text's, else `fallback`.
ImVec4 AccentOr(const UiTheme& theme, ImGuiCol fallback) {
    if (theme.title_color.set) return Colour(theme.title_color);
    if (theme.text.set) return Colour(theme.text);
    return ImGui::GetStyle().Colors[fallback];
}

// Places the camera at the theme's point and turns it towards the look point, with the heading
// swinging around the script's vertical z axis. It works from the theme's values each time and not
// from the camera's last pose, so the swing can't drift.
void ApplyMenuCamera(UiTheme& theme, ThemeContext& context) {
    Camera& camera = *context.camera;
    if (context.hold_camera) context.hold_camera(true);
    camera.roll = 0.0f;
    camera.fov_extra = 0.0f;
    const auto& pos = theme.camera_pos;
    const auto& look = theme.camera_look;
    camera.position = {pos[0], pos[2], -pos[1]};
    // The angle runs as a sine between -sway and +sway degrees, one full swing per `period`
    // seconds, and is turned into radians. With a sway of 2 it reaches 2 degrees a quarter of the
    // way through the period.
    const float a = std::sin(2.0f * kPi * static_cast<float>(ImGui::GetTime()) / theme.period) * theme.sway *
                    (kPi / 180.0f);
    const float dx = look[0] - pos[0], dy = look[1] - pos[1];
    const float rx = std::cos(a) * dx - std::sin(a) * dy;
    const float ry = std::sin(a) * dx + std::cos(a) * dy;
    const float dz = look[2] - pos[2];
    // Script axes (x, y, z) are the engine's (x, z, -y).
    float ex = rx, ey = dz, ez = -ry;
    const float length = std::sqrt(ex * ex + ey * ey + ez * ez);
    // When the look point coincides with the position there is no direction to normalise. The test
    // is written as a negation so that a NaN length also leaves here, keeping the old pitch and
    // yaw.
    if (!(length > 1e-5f)) return;
    ex /= length;
    ey /= length;
    ez /= length;
    // Rounding can push the component slightly past 1, where asin gives NaN, hence the clamp.
    // Looking along script +y gives the direction (0, 0, -1), so pitch 0 and yaw -90.
    camera.pitch = std::asin(std::clamp(ey, -1.0f, 1.0f)) * (180.0f / kPi);
    // Looking almost straight up or down leaves ex and ez near zero, where atan2 would jump about
    // with rounding, so the yaw is fixed instead.
    camera.yaw = std::abs(ey) < 0.9999f ? std::atan2(ez, ex) * (180.0f / kPi) : -90.0f;
}

// The window's colours for step 8 of a themed menu: the panel, text and focus frame, and the
// frames of inputs and sliders.
void PushMenuColours(UiTheme& theme, const ThemeContext& context, ImGuiWindowFlags& flags) {
    // This has to run before ImGui::Begin: the background colours, the alpha and the flags take
    // effect as the window opens.
    UiPicture panel;
    if (LoadPicture(context, theme.panel_image.path, panel)) {
        // DrawPanel paints the picture itself, so the library's background and border are made
        // invisible. Its scrollbar goes too, and FinishThemedWindow draws one inside the picture's
        // borders.
        PushColour(theme, ImGuiCol_WindowBg, ImVec4(0, 0, 0, 0));
        PushColour(theme, ImGuiCol_Border, ImVec4(0, 0, 0, 0));
        flags |= ImGuiWindowFlags_NoScrollbar;
    } else if (theme.panel.set) {
        PushColour(theme, ImGuiCol_WindowBg, Colour(theme.panel));
        PushColour(theme, ImGuiCol_Border, ImVec4(0, 0, 0, 0));
    } else {
        // This applies to the next window only and is no style push, so it isn't counted.
        ImGui::SetNextWindowBgAlpha(0.6f);
    }
    if (theme.text.set) PushColour(theme, ImGuiCol_Text, Colour(theme.text));
    if (theme.title_color.set) PushColour(theme, ui::compat::kColNavCursor, Colour(theme.title_color));
    if (theme.touch_active) {
        // Under touch the hovered frame looks like the resting one, since the pointer stays where
        // the finger last was and would leave a field lit.
        PushColour(theme, ImGuiCol_FrameBgHovered,
                   theme.input.set ? Colour(theme.input) : ImGui::GetStyle().Colors[ImGuiCol_FrameBg]);
    } else if (theme.input.set) {
        // Hovering lightens each channel and caps it at 1: 0.5 becomes 0.64, while 0.9 would give
        // 1.12 and ends at 1. The alpha is kept.
        const ThemeColour& c = theme.input;
        PushColour(theme, ImGuiCol_FrameBgHovered,
                   ImVec4(std::min(1.2f * c.r + 0.04f, 1.0f), std::min(1.2f * c.g + 0.04f, 1.0f),
                          std::min(1.2f * c.b + 0.04f, 1.0f), c.a));
    }
    if (theme.input.set) {
        PushColour(theme, ImGuiCol_FrameBg, Colour(theme.input));
        PushColour(theme, ImGuiCol_FrameBgActive, Colour(theme.input));
    }
}

ImVec2 DisplaySize() { return ImGui::GetIO().DisplaySize; }

} // namespace

// Opens the menu's window and leaves it open for the caller's widgets; EndScriptMenu must close
// it. The sizes stored here, content_width and button_px, are what ThemedButton and PushInputStyle
// use in between.
void DrawScriptMenu(UiTheme& theme, ThemeContext& context, std::string_view name, std::string_view title) {
    const float dpi = ThemeDpi(theme, context);
    UpdateUiScale(theme, context);
    // The name is kept because EndScriptMenu gets no name and files the measured fit under this
    // one.
    theme.current_menu.assign(name.data(), name.size());
    // It must be stored before WindowScale reads it below, or the window would be laid out with
    // the previous menu's fit.
    theme.fit_scale = FitScaleOf(theme, name);
    // ReleaseMenuCamera reads this mark and clears it, so it has to be set again by every drawn
    // menu for the camera to stay held.
    theme.menu_drawn = true;
    const float m = WindowScale(theme);
    const ImVec2 display = DisplaySize();
    const float W = display.x, H = display.y;

    DrawMenuBackdrop(theme, context);
    if (theme.has_camera && !context.vr && context.camera) {
        ApplyMenuCamera(theme, context);
        theme.camera_held = true;
    }

    const ImGuiStyle& style = ImGui::GetStyle();
    // A button is at least as tall as a line of text with its frame padding, even if the theme
    // asks for less.
    theme.button_px = std::max(m * theme.button_height, m * (2.0f * style.FramePadding.y + theme.font_size));
    if (theme.touch_active) {
        // Touch targets never shrink below 7 mm (or touch_height when that is smaller).
        const float mm = std::max(std::min(theme.touch_height, 7.0f), theme.touch_height * theme.fit_scale);
        theme.button_px = std::max(theme.button_px, mm / 25.4f * dpi);
    }

    const Borders b = PanelBorders(theme, m);
    // The padding clears the wider of the two opposite borders, so the content stays centred in
    // the panel even when the picture's borders differ.
    const float pad_x = std::max(std::max(b.left, b.right) + 10.0f * m, m * theme.padding_x);
    const float pad_y = std::max(std::max(b.top, b.bottom) + 8.0f * m, m * theme.padding_y);
    // For a display 1000 wide, a pad_x of 30 and a scaled theme width of 1000, the content gets
    // 920 - 60 = 860. The floor of 40 keeps the width positive when the paddings use up a tiny
    // display.
    theme.content_width = std::max(std::min(0.92f * W - 2.0f * pad_x, m * theme.width), 40.0f);

    // The pivot is the point of the window that lands on `pos`. Each alignment moves both on one
    // axis, so a window against the right edge grows leftwards and one at the bottom grows upwards
    // as its size changes.
    ImVec2 pos(0.5f * W, 0.55f * H), pivot(0.5f, 0.5f);
    switch (theme.align) {
    case 1:
        pos.x = theme.margin * W;
        pivot.x = 0.0f;
        break;
    case 2:
        pos.x = (1.0f - theme.margin) * W;
        pivot.x = 1.0f;
        break;
    case 3:
        pos.y = (1.0f - theme.margin) * H;
        pivot.y = 1.0f;
        break;
    case 4:
        pos.y = theme.margin * H;
        pivot.y = 0.0f;
        break;
    default:
        break;
    }
    ImGui::SetNextWindowPos(pos, ImGuiCond_Always, pivot);
    // The 0.88 has to agree with the limit EndScriptMenu passes on, because the fit is judged
    // against the height at which this window stops growing.
    ImGui::SetNextWindowSizeConstraints(ImVec2(0.0f, 0.0f), ImVec2(0.95f * W, 0.88f * H));

    // The counts start at zero before the first push, as EndScriptMenu pops whatever they hold.
    theme.pushed_colours = theme.pushed_vars = 0;
    theme.font_pushed = theme.clip_pushed = false;
    ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                             ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize |
                             ImGuiWindowFlags_NoSavedSettings;
    PushMenuColours(theme, context, flags);

    const float spacing_y = m * theme.spacing * (theme.touch_active ? 1.5f : 1.0f);
    const float scrollbar = m * style.ScrollbarSize;
    PushVar(theme, ImGuiStyleVar_WindowPadding, ImVec2(pad_x, pad_y));
    PushVar(theme, ImGuiStyleVar_ItemSpacing, ImVec2(10.0f * m, spacing_y));
    PushVar(theme, ImGuiStyleVar_ScrollbarSize, scrollbar);
    ImGuiStyle& mutable_style = ImGui::GetStyle();
    // The library has no style variable for this field, so it is saved here and put back by hand
    // in EndScriptMenu.
    theme.saved_touch_padding = {mutable_style.TouchExtraPadding.x, mutable_style.TouchExtraPadding.y};
    if (theme.touch_active) mutable_style.TouchExtraPadding = ImVec2(3.0f * m, 3.0f * m);

    // Begin's result isn't needed: the library wants an End for every Begin, even for a window
    // that is clipped away, and FinishThemedWindow makes that call.
    ImGui::Begin(MenuWindowName(name), nullptr, flags);
    // The font scale belongs to the current window, so it can only be set after Begin, and it
    // comes before the title is measured.
    ImGui::SetWindowFontScale(theme.fit_scale);
    DrawPanel(theme, context);

    UiPicture logo;
    if (LoadPicture(context, theme.logo, logo)) {
        // The size follows the picture's proportions and is then held to 0.3 of the display's
        // height. A 400 by 200 logo with m at 1 and a content width of 300 starts 400 wide; on a
        // display 500 high it is cut to 300 by 150.
        float lw = theme.logo_width > 0.0f ? m * theme.logo_width
                                           : std::min(1.4f * theme.content_width, m * static_cast<float>(logo.width));
        float lh = static_cast<float>(logo.height) * lw / static_cast<float>(logo.width);
        if (lh > 0.3f * H) {
            lw *= 0.3f * H / lh;
            lh = 0.3f * H;
        }
        // Centred, but never left of the padding, which matters for a logo wider than the window.
        ImGui::SetCursorPosX(std::max((ImGui::GetWindowWidth() - lw) * 0.5f, ImGui::GetCursorPosX()));
        ImGui::Image(TextureId(logo.texture), ImVec2(lw, lh));
        ImGui::Spacing();
    } else {
        DrawMenuTitle(theme, context, title);
    }
    // The body font comes last because DrawMenuTitle pushes and pops a font of its own; from here
    // it stays until FinishThemedWindow pops it.
    PushBodyFont(theme, context);
}

// The dragging has to be handled first, while the menu is still the current window. The style is
// popped last, since FinishThemedWindow measures with the spacing and padding this menu pushed.
void EndScriptMenu(UiTheme& theme, ThemeContext& /*context*/) {
    if (theme.touch_active && ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem) &&
        ImGui::IsMouseDragging(ImGuiMouseButton_Left, 12.0f * theme.ui_scale) && ImGui::GetScrollMaxY() > 0.0f) {
        // A drag that began on a button scrolls the list instead of pressing it.
        ImGui::SetScrollY(ImGui::GetScrollY() - ImGui::GetIO().MouseDelta.y);
        // Without an active item, letting go of the finger no longer counts as a click on the
        // button where the drag began.
        ImGui::ClearActiveID();
    }
    FinishThemedWindow(theme, theme.current_menu, 0.88f * DisplaySize().y);
    ImGui::GetStyle().TouchExtraPadding = ImVec2(theme.saved_touch_padding[0], theme.saved_touch_padding[1]);
    ImGui::PopStyleVar(theme.pushed_vars);
    ImGui::PopStyleColor(theme.pushed_colours);
    theme.pushed_vars = theme.pushed_colours = 0;
}

// Measures the content, chooses the scale for the menu's next frame, draws the scroll thumb for
// picture panels and ends the window. `limit` is the greatest window height in pixels. It needs
// the begin's style still pushed and its fit_scale unchanged.
void FinishThemedWindow(UiTheme& theme, std::string_view name, float limit) {
    const ImGuiStyle& style = ImGui::GetStyle();
    // The empty item finishes a row left open by a same-line call, so the cursor is below the last
    // widget. The spacing the library adds after an item is then taken off and the bottom padding
    // added; the cursor's position includes the scrolled part, so scrolling doesn't alter h.
    ImGui::Dummy(ImVec2(1.0f, 0.0f));
    const float h = ImGui::GetCursorPosY() - style.ItemSpacing.y + style.WindowPadding.y;
    const float min_scale = theme.shrink > 0.0f ? theme.shrink : (theme.touch_active ? 0.55f : 0.7f);

    if (h > 1.0f) {
        // The fit works with a ceiling, a scale already seen to overflow. Text doesn't shrink
        // exactly in proportion, so without it the menu could flicker between a scale that fits
        // and one that doesn't. A ceiling of 2 means none, since scales end at 1.
        const float f = theme.fit_scale;
        auto found = theme.fits.find(name);
        if (found == theme.fits.end()) found = theme.fits.emplace(std::string(name), MenuFit{}).first;
        MenuFit& e = found->second;
        // The ceiling is dropped when the limit has moved, or when the height changed at an
        // unchanged scale, which means the content itself changed. A new height after a new scale
        // is expected and leaves it alone.
        if (std::abs(e.limit - limit) > 1.0f)
            e.ceiling = 2.0f;
        else if (e.last_scale == f && std::abs(e.height - h) > 2.0f)
            e.ceiling = 2.0f;
        e.height = h;
        e.last_scale = f;
        // This is the height the content would have at scale 1, assuming it scales evenly.
        const float u = h / f;
        float w = e.ceiling;
        // A ceiling is also lifted once the content would fit at that scale with 5 percent to
        // spare; the spare room keeps small differences from lifting it again and again.
        if (e.ceiling <= 1.0f && e.ceiling > f && u * e.ceiling < (limit - 4.0f) * 0.95f) {
            e.ceiling = 2.0f;
            w = 2.0f;
        }
        // Example with a limit of 880: at scale 1 a height of 1000 overflows, so the ceiling
        // becomes 1 and the target 876 / 1000 = 0.876. If the next frame then measures 876, that
        // is below 877, the target is unchanged and the scale rests.
        const bool overflow = h > limit - 3.0f;
        if (overflow && f < w) {
            e.ceiling = f;
            e.limit = limit;
            w = f;
        }
        float target = std::clamp((limit - 4.0f) / u, min_scale, 1.0f);
        // The scale stays a step below the one that overflowed, unless the minimum is reached;
        // from there the window scrolls.
        if (target >= w) target = std::max(w - 0.01f, min_scale);
        // Growth and small corrections need a difference above 0.01, so the size doesn't tremble,
        // but an overflowing menu shrinks by however little is needed.
        if ((overflow && target < f) || std::abs(target - f) > 0.01f) e.scale = target;
    }

    const float max_scroll = ImGui::GetScrollMaxY();
    if (!theme.panel_image.path.empty() && max_scroll > 3.0f * theme.ui_scale) {
        const float m = WindowScale(theme);
        const Borders b = PanelBorders(theme, m);
        const float bw = 4.0f * m;
        const ImVec2 wp = ImGui::GetWindowPos(), ws = ImGui::GetWindowSize();
        const float right = wp.x + ws.x;
        const float x0 = right - b.right - 2.0f * bw, x1 = right - b.right - bw;
        const float y0 = wp.y + b.top + 6.0f * m, y1 = wp.y + ws.y - b.bottom - 6.0f * m;
        // The thumb covers the visible share of the content: 600 pixels shown with 200 more to
        // scroll give 0.75, and the thumb travels over the remaining quarter of the track. The
        // floor of 0.1 keeps it visible in very long lists.
        const float fraction = std::clamp(ws.y / (ws.y + max_scroll), 0.1f, 1.0f);
        const float track = y1 - y0;
        const float top = y0 + ImGui::GetScrollY() / max_scroll * track * (1.0f - fraction);
        ImDrawList* list = ImGui::GetWindowDrawList();
        list->AddRectFilled(ImVec2(x0, y0), ImVec2(x1, y1), IM_COL32(0, 0, 0, 64), bw * 0.5f);
        const ImVec4 thumb = WithAlpha(AccentOr(theme, ImGuiCol_ScrollbarGrab), 0.8f);
        list->AddRectFilled(ImVec2(x0, top), ImVec2(x1, top + track * fraction), ImGui::GetColorU32(thumb),
                            bw * 0.5f);
    }

    // Both were pushed inside this window, so they are popped before End closes it; the flags tell
    // whether there is anything to pop.
    if (theme.font_pushed) ImGui::PopFont();
    if (theme.clip_pushed) ImGui::PopClipRect();
    theme.font_pushed = theme.clip_pushed = false;
    ImGui::End();
}

// Paints the picture, the shade and the vignette behind all windows, in that order. The frame
// number lets only the first call in a frame draw, as a second would darken the translucent layers
// twice.
void DrawMenuBackdrop(UiTheme& theme, ThemeContext& context) {
    if (context.vr || theme.backdrop_frame == ImGui::GetFrameCount()) return;
    theme.backdrop_frame = ImGui::GetFrameCount();
    ImDrawList* list = ImGui::GetBackgroundDrawList();
    const ImVec2 display = DisplaySize();
    const float W = display.x, H = display.y;

    UiPicture picture;
    if (LoadPicture(context, theme.background, picture)) {
        const float w = static_cast<float>(picture.width), h = static_cast<float>(picture.height);
        // The picture covers the display and its surplus is cropped evenly. A 1000 by 1000 picture
        // on 1600 by 900 gets s = 1.6, so su is 1 and sv 0.5625, and v runs from 0.21875 to
        // 0.78125.
        const float s = std::max(W / w, H / h);
        const float su = W / (s * w), sv = H / (s * h);
        const ImVec2 uv0((1.0f - su) * 0.5f, (1.0f - sv) * 0.5f);
        list->AddImage(TextureId(picture.texture), ImVec2(0, 0), display, uv0, ImVec2(uv0.x + su, uv0.y + sv));
    }

    const ImVec4 shade = theme.shade_color.set ? Colour(theme.shade_color) : ImVec4(0.03f, 0.02f, 0.04f, 1.0f);
    if (theme.shade > 0.0f) {
        const ImU32 solid = ImGui::GetColorU32(WithAlpha(shade, std::clamp(theme.shade, 0.0f, 1.0f)));
        // The same colour with no alpha, so the gradient fades out without changing its hue on the
        // way.
        const ImU32 clear = ImGui::GetColorU32(WithAlpha(shade, 0.0f));
        // Corners: upper left, upper right, bottom right, bottom left.
        switch (theme.align) {
        case 1:
            list->AddRectFilledMultiColor(ImVec2(0, 0), ImVec2(0.65f * W, H), solid, clear, clear, solid);
            break;
        case 2:
            list->AddRectFilledMultiColor(ImVec2(0.35f * W, 0), ImVec2(W, H), clear, solid, solid, clear);
            break;
        case 4:
            list->AddRectFilledMultiColor(ImVec2(0, 0), ImVec2(W, 0.6f * H), solid, solid, clear, clear);
            break;
        default:
            list->AddRectFilledMultiColor(ImVec2(0, 0.3f * H), ImVec2(W, H), clear, clear, solid, solid);
            break;
        }
    }

    const float v = theme.vignette;
    if (v > 0.0f) {
        constexpr int kPoints = 64;
        // Three ellipses joined by two bands. Times 1.15 the radii are 0.483, 0.713 and 0.8625 of
        // the display's size; a corner lies at 0.707, so the outer ring is off the screen and the
        // corners are covered, while nothing is drawn inside the clear inner ring.
        const float radii[3] = {0.42f, 0.62f, 0.75f};
        const float alphas[3] = {0.0f, std::clamp(0.75f * v, 0.0f, 1.0f), std::clamp(v, 0.0f, 1.0f)};
        const ImVec2 centre(0.5f * W, 0.5f * H);
        // Shapes in the library's draw lists are textured too; the font texture's white pixel
        // leaves the vertex colours as they are.
        const ImVec2 uv = ImGui::GetFontTexUvWhitePixel();
        // The amounts must match what the loops write: 3 rings of 64 points are 192 vertices, and
        // 2 bands of 64 quads with 6 indices each are 768.
        list->PrimReserve(2 * kPoints * 6, 3 * kPoints);
        // Read after the reservation, which can begin a new draw command and restart the vertex
        // numbering, and before the first vertex is written, which moves the counter on.
        const ImDrawIdx base = static_cast<ImDrawIdx>(list->_VtxCurrentIdx);
        for (int k = 0; k < 3; ++k) {
            const ImU32 colour = ImGui::GetColorU32(WithAlpha(shade, alphas[k]));
            for (int j = 0; j < kPoints; ++j) {
                const float theta = 2.0f * kPi * static_cast<float>(j) / kPoints;
                list->PrimWriteVtx(ImVec2(centre.x + std::cos(theta) * W * radii[k] * 1.15f,
                                          centre.y + std::sin(theta) * H * radii[k] * 1.15f),
                                   uv, colour);
            }
        }
        for (int band = 0; band < 2; ++band)
            for (int j = 0; j < kPoints; ++j) {
                // The last point joins the first again, so 63 is followed by 0 and the ring
                // closes.
                const int next = (j + 1) % kPoints;
                const ImDrawIdx i0 = static_cast<ImDrawIdx>(base + band * kPoints + j);
                const ImDrawIdx i1 = static_cast<ImDrawIdx>(base + band * kPoints + next);
                const ImDrawIdx o0 = static_cast<ImDrawIdx>(i0 + kPoints), o1 = static_cast<ImDrawIdx>(i1 + kPoints);
                list->PrimWriteIdx(i0);
                list->PrimWriteIdx(i1);
                list->PrimWriteIdx(o1);
                list->PrimWriteIdx(i0);
                list->PrimWriteIdx(o1);
                list->PrimWriteIdx(o0);
            }
    }
}

// Runs right after Begin, so the panel lies under every widget. The picture is drawn before the
// clip is pushed, otherwise its own borders would be cut off; the clip then keeps scrolled widgets
// off them until FinishThemedWindow pops it.
void DrawPanel(UiTheme& theme, ThemeContext& context) {
    const float m = WindowScale(theme);
    const ImVec2 wp = ImGui::GetWindowPos(), ws = ImGui::GetWindowSize();
    UiPicture panel;
    if (LoadPicture(context, theme.panel_image.path, panel)) {
        // The tint multiplies the picture, so white shows it unchanged and a panel colour stains
        // it.
        const ImVec4 tint = theme.panel.set ? Colour(theme.panel) : ImVec4(1, 1, 1, 1);
        const ThemeImage& p = theme.panel_image;
        DrawNineSlice(ImGui::GetWindowDrawList(), panel.texture, static_cast<float>(panel.width),
                      static_cast<float>(panel.height), p.left * p.scale, p.top * p.scale, p.right * p.scale,
                      p.bottom * p.scale, m, wp.x, wp.y, wp.x + ws.x, wp.y + ws.y, ImGui::GetColorU32(tint));
    }
    const Borders b = PanelBorders(theme, m);
    ImGui::PushClipRect(ImVec2(wp.x + b.left + 2.0f * m, wp.y + b.top + 2.0f * m),
                        ImVec2(wp.x + ws.x - b.right - 2.0f * m, wp.y + ws.y - b.bottom - 2.0f * m), true);
    theme.clip_pushed = true;
}

// Draws the title centred in the title font. An empty title takes up no room at all.
void DrawMenuTitle(UiTheme& theme, ThemeContext& context, std::string_view title) {
    if (title.empty()) return;
    ImFont* font = ThemeFont(context, 1, context.default_title_font);
    if (font) ImGui::PushFont(font);
    const char* begin = title.data();
    const char* end = begin + title.size();
    // Measured with the title font already pushed, since the size depends on the current font.
    const ImVec2 size = ImGui::CalcTextSize(begin, end);
    ImGui::SetCursorPosX(std::max((ImGui::GetWindowWidth() - size.x) * 0.5f, ImGui::GetCursorPosX()));
    ImVec4 colour = ImGui::GetStyle().Colors[ImGuiCol_Text];
    if (theme.title_color.set)
        colour = Colour(theme.title_color);
    else if (theme.text.set)
        colour = Colour(theme.text);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    DrawShadowedText(ImGui::GetWindowDrawList(), at.x, at.y, ImGui::GetColorU32(colour), begin, end, theme.shadow,
                     1.5f * WindowScale(theme));
    // Text put straight into the draw list doesn't move the layout, so an item of the same size
    // reserves its place.
    ImGui::Dummy(size);
    if (font) ImGui::PopFont();
    ImGui::Spacing();
}

// Meant to run once per frame. The camera stays held while a menu was drawn since the last call
// and the theme still has a camera; otherwise the hold ends and the roll and extra field of view
// are reset. Either way the mark is cleared, so the next call needs a freshly drawn menu.
void ReleaseMenuCamera(UiTheme& theme, ThemeContext& context) {
    if (!theme.camera_held || (theme.menu_drawn && theme.has_camera)) {
        theme.menu_drawn = false;
        return;
    }
    if (context.hold_camera) context.hold_camera(false);
    if (context.camera) {
        context.camera->roll = 0.0f;
        context.camera->fov_extra = 0.0f;
    }
    theme.camera_held = false;
    theme.menu_drawn = false;
}

namespace {

// The button's face colours (hidden under a picture) pushed; returns how many.
int PushButtonColours(const UiTheme& theme, bool pictures, bool touch) {
    const ImGuiStyle& style = ImGui::GetStyle();
    if (pictures) {
        // The library's button still handles the clicks and the focus but shows nothing;
        // DrawPictureButton paints the face and the label over its rectangle.
        for (ImGuiCol slot : {ImGuiCol_Button, ImGuiCol_ButtonHovered, ImGuiCol_ButtonActive, ImGuiCol_Text})
            ImGui::PushStyleColor(slot, ImVec4(0, 0, 0, 0));
        return 4;
    }
    const ImVec4 face = theme.button.set ? Colour(theme.button) : style.Colors[ImGuiCol_Button];
    ImGui::PushStyleColor(ImGuiCol_Button, face);
    // Under touch the hover colour equals the face, so a button doesn't stay lit where the finger
    // left it.
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered,
                          touch                    ? face
                          : theme.button_hover.set ? Colour(theme.button_hover)
                                                   : style.Colors[ImGuiCol_ButtonHovered]);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, theme.button_pressed.set ? Colour(theme.button_pressed)
                                                                          : style.Colors[ImGuiCol_ButtonActive]);
    if (!theme.button_text.set) return 3;
    ImGui::PushStyleColor(ImGuiCol_Text, Colour(theme.button_text));
    return 4;
}

// A width of 0 is the menu's content width and a negative one leaves that much of the row; a
// height of 0 is the theme's button height.
ImVec2 ButtonSize(const UiTheme& theme, float width, float height) {
    ImVec2 size(width, height);
    if (width == 0.0f)
        size.x = theme.content_width;
    else if (width < 0.0f)
        size.x = ImGui::GetContentRegionAvail().x + width + 1.0f;
    if (height == 0.0f) size.y = theme.button_px;
    return size;
}

// The pressed or highlighted picture where the theme has one and it loads, else the resting one.
const ThemeImage* ChooseButtonImage(const UiTheme& theme, ThemeContext& context, bool held, bool highlighted,
                                    UiPicture& picture) {
    const ThemeImage* image = &theme.button_image;
    const auto choose = [&](const ThemeImage& candidate) {
        // A spare picture takes the result, so a failed load can't spoil the resting one already
        // in `picture`.
        UiPicture other;
        if (LoadPicture(context, candidate.path, other)) {
            image = &candidate;
            picture = other;
        }
    };
    // Being held goes before being highlighted. A pressed picture that is named but doesn't load
    // falls back to the resting one, not to the highlighted one.
    if (held && !theme.button_pressed_image.path.empty())
        choose(theme.button_pressed_image);
    else if (highlighted && !theme.button_hover_image.path.empty())
        choose(theme.button_hover_image);
    return image;
}

// The picture's tint: the theme's colour for the state, else white over a picture of the state's
// own, else a darker grey pressed and a lighter one at rest.
ImVec4 ButtonTint(const UiTheme& theme, bool held, bool highlighted) {
    if (held)
        return theme.button_pressed.set                 ? Colour(theme.button_pressed)
               : !theme.button_pressed_image.path.empty() ? ImVec4(1, 1, 1, 1)
                                                        : ImVec4(0.72f, 0.72f, 0.72f, 1.0f);
    // With one picture and no colours the states still differ by brightness: 0.86 at rest, 1
    // highlighted and 0.72 pressed.
    if (highlighted) return theme.button_hover.set ? Colour(theme.button_hover) : ImVec4(1, 1, 1, 1);
    return theme.button.set                       ? Colour(theme.button)
           : !theme.button_hover_image.path.empty() ? ImVec4(1, 1, 1, 1)
                                                  : ImVec4(0.86f, 0.86f, 0.86f, 1.0f);
}

// The label (up to its "##") centred on the button with the theme's shadow, sunk while held.
void DrawButtonLabel(const UiTheme& theme, std::string_view label, ImDrawList* list, ImVec2 lo, ImVec2 hi, bool held,
                     float s) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const char* begin = label.data();
    const char* end = begin + label.size();
    if (label.size() >= 2) {
        const size_t id = label.find("##");
        if (id != std::string_view::npos) end = begin + id;
    }
    const ImVec2 text_size = ImGui::CalcTextSize(begin, end);
    // Taken from the current style, so the transparent text colour of PushButtonColours must be
    // popped by now, or a theme without text colours would get an invisible label.
    ImVec4 colour = style.Colors[ImGuiCol_Text];
    if (theme.button_text.set)
        colour = Colour(theme.button_text);
    else if (theme.text.set)
        colour = Colour(theme.text);
    const float sink = held ? 1.5f * s : 0.0f;
    // Whole pixels keep the glyphs sharp. The sinking is added before rounding, so the label moves
    // by whole pixels as well.
    DrawShadowedText(list, std::floor((lo.x + hi.x - text_size.x) * 0.5f),
                     std::floor((lo.y + hi.y - text_size.y) * 0.5f + sink), ImGui::GetColorU32(colour), begin, end,
                     theme.shadow, s);
}

// The button drawn last as its picture for its state, nine-sliced to its rectangle, and its label.
void DrawPictureButton(const UiTheme& theme, ThemeContext& context, const UiPicture& rest, std::string_view label,
                       bool touch, float s) {
    // These queries and the rectangle below refer to the last item, so no other item may come
    // between the button and this call.
    const bool held = ImGui::IsItemActive();
    const bool highlighted =
        (!touch && ImGui::IsItemHovered()) || (ImGui::IsItemFocused() && ui::compat::NavCursorVisible());
    UiPicture picture = rest;
    const ThemeImage* image = ChooseButtonImage(theme, context, held, highlighted, picture);
    const ImVec4 tint = ButtonTint(theme, held, highlighted);

    const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
    const float pw = static_cast<float>(picture.width), ph = static_cast<float>(picture.height);
    // The borders grow with the tighter axis: a 200 by 50 picture on a 400 by 75 button has ratios
    // 2 and 1.5, so with an image scale of 1 a border of 10 texels is drawn 15 pixels wide.
    const float scale = std::min((hi.x - lo.x) / pw, (hi.y - lo.y) / ph);
    ImDrawList* list = ImGui::GetWindowDrawList();
    DrawNineSlice(list, picture.texture, pw, ph, image->left * image->scale, image->top * image->scale,
                  image->right * image->scale, image->bottom * image->scale, scale, lo.x, lo.y, hi.x, hi.y,
                  ImGui::GetColorU32(tint));
    DrawButtonLabel(theme, label, list, lo, hi, held, s);
}

} // namespace

// Needs an open window whose begin has set content_width and button_px. Returns true in the frame
// of the click, after asking for the click sound if the theme names one.
bool ThemedButton(UiTheme& theme, ThemeContext& context, std::string_view label, float width, float height) {
    const bool touch = theme.touch_active || ui::compat::MouseFromTouch();
    const float s = theme.ui_scale * theme.fit_scale;

    UiPicture rest;
    const bool pictures = LoadPicture(context, theme.button_image.path, rest);
    const int colours = PushButtonColours(theme, pictures, touch);
    const bool rounded = theme.rounding >= 0.0f;
    // A negative rounding means the theme has none and the style's own stays; the same flag
    // decides on the pop.
    if (rounded) ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, theme.rounding * s);
    const ImVec2 size = ButtonSize(theme, width, height);
    // The label as a C string for the library (kept for the frame).
    static std::string text;
    text.assign(label.data(), label.size());
    const bool clicked = ImGui::Button(text.c_str(), size);
    if (rounded) ImGui::PopStyleVar();
    // The colours go before the picture is drawn, because DrawButtonLabel may read the text colour
    // from the style.
    ImGui::PopStyleColor(colours);

    if (pictures) DrawPictureButton(theme, context, rest, label, touch, s);
    if (clicked && !theme.click_sound.empty() && context.play_click)
        context.play_click(theme.click_sound, theme.click_volume);
    return clicked;
}

// Makes inputs as tall as buttons. A frame is the font's height plus twice the padding, so a
// button_px of 40 with a font of 20 gives 10 above and below. The style's padding is the minimum,
// for fonts nearly as tall as the button.
void PushInputStyle(UiTheme& theme) {
    const float s = theme.ui_scale * theme.fit_scale;
    const ImGuiStyle& style = ImGui::GetStyle();
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                        ImVec2(s * style.FramePadding.x,
                               std::max((theme.button_px - ImGui::GetFontSize()) * 0.5f, style.FramePadding.y)));
    if (theme.rounding >= 0.0f) ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, theme.rounding * s);
}

// The count is worked out from `rounding` again, so the theme's rounding mustn't change between
// PushInputStyle and this call.
void PopInputStyle(UiTheme& theme) { ImGui::PopStyleVar(theme.rounding >= 0.0f ? 2 : 1); }

// Like DrawScriptMenu, but without backdrop or camera, always centred and with a width fixed by
// the content. `id` is both the window's name and the key of its stored fit. EndPauseMenuWindow
// must close it.
void BeginPauseMenuWindow(UiTheme& theme, ThemeContext& context, std::string_view id, std::string_view title,
                          float content_width) {
    UpdateUiScale(theme, context);
    theme.current_menu.assign(id.data(), id.size());
    theme.fit_scale = FitScaleOf(theme, id);
    const float s = WindowScale(theme);
    const ImVec2 display = DisplaySize();
    const ImGuiStyle& style = ImGui::GetStyle();

    const Borders b = PanelBorders(theme, s);
    const float pad_x = std::max(std::max(b.left, b.right) + 10.0f * s, s * theme.padding_x);
    const float pad_y = std::max(std::max(b.top, b.bottom) + 8.0f * s, s * theme.padding_y);
    // The given width is stretched when the theme's font is larger than the current one. A font of
    // 36 scaled pixels over a current 18 gives k = 2, so a content width of 400 becomes 800, plus
    // the padding; a smaller font never narrows the window.
    const float k = std::max(theme.font_size * theme.ui_scale / std::max(ImGui::GetFontSize(), 1.0f), 1.0f);
    const float ww = std::min(0.95f * display.x, k * content_width + 2.0f * pad_x);
    theme.content_width = std::max(ww - 2.0f * pad_x, 40.0f);
    theme.button_px = std::max(s * theme.button_height, s * (2.0f * style.FramePadding.y + theme.font_size));

    // Width ww, the height fitted to the content (a size of 0 fits that axis) up to 0.9 H.
    ImGui::SetNextWindowPos(ImVec2(0.5f * display.x, 0.5f * display.y), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(ww, 0.0f), ImGuiCond_Always);
    ImGui::SetNextWindowSizeConstraints(ImVec2(ww, 0.0f), ImVec2(ww, 0.9f * display.y));

    theme.pushed_colours = theme.pushed_vars = 0;
    theme.font_pushed = theme.clip_pushed = false;
    // These three are copies made before the pushes below, so the shades derived from them don't
    // depend on the order of the pushes.
    const ImVec4 T = theme.text.set ? Colour(theme.text) : style.Colors[ImGuiCol_Text];
    const ImVec4 A = theme.title_color.set    ? Colour(theme.title_color)
                     : theme.button_hover.set ? Colour(theme.button_hover)
                                              : style.Colors[ImGuiCol_SliderGrab];
    const ImVec4 F = theme.input.set ? Colour(theme.input) : style.Colors[ImGuiCol_FrameBg];
    const auto lighten = [&](float factor) {
        return ImVec4(std::min(factor * F.x + 0.03f, 1.0f), std::min(factor * F.y + 0.03f, 1.0f),
                      std::min(factor * F.z + 0.03f, 1.0f), F.w);
    };

    ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                             ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings;
    UiPicture panel;
    if (LoadPicture(context, theme.panel_image.path, panel)) {
        PushColour(theme, ImGuiCol_WindowBg, ImVec4(0, 0, 0, 0));
        flags |= ImGuiWindowFlags_NoScrollbar;
    } else if (theme.panel.set) {
        PushColour(theme, ImGuiCol_WindowBg, Colour(theme.panel));
    }
    PushColour(theme, ImGuiCol_Border, ImVec4(0, 0, 0, 0));
    PushColour(theme, ImGuiCol_Text, T);
    PushColour(theme, ImGuiCol_TextDisabled, WithAlpha(T, 0.5f));
    PushColour(theme, ImGuiCol_FrameBg, F);
    PushColour(theme, ImGuiCol_FrameBgHovered, lighten(1.25f));
    PushColour(theme, ImGuiCol_FrameBgActive, lighten(1.45f));
    PushColour(theme, ImGuiCol_SliderGrab, WithAlpha(A, 0.85f));
    PushColour(theme, ImGuiCol_SliderGrabActive, A);
    PushColour(theme, ImGuiCol_CheckMark, A);
    PushColour(theme, ImGuiCol_Header, WithAlpha(A, 0.3f));
    PushColour(theme, ImGuiCol_HeaderHovered, WithAlpha(A, 0.45f));
    PushColour(theme, ImGuiCol_HeaderActive, WithAlpha(A, 0.6f));
    PushColour(theme, ImGuiCol_Separator, WithAlpha(A, 0.55f));
    PushColour(theme, ImGuiCol_PopupBg, WithAlpha(F, 0.98f));
    PushColour(theme, ImGuiCol_ScrollbarBg, ImVec4(0, 0, 0, 0));
    PushColour(theme, ImGuiCol_ScrollbarGrab, WithAlpha(A, 0.45f));
    PushColour(theme, ImGuiCol_ScrollbarGrabHovered, WithAlpha(A, 0.65f));
    PushColour(theme, ImGuiCol_ScrollbarGrabActive, WithAlpha(A, 0.85f));
    PushColour(theme, ui::compat::kColNavCursor, A);
    // Ordinary buttons in this window can't show the theme's picture, so a theme with one, or with
    // no button colour, gets faces derived from the input colour.
    if (!theme.button_image.path.empty() || !theme.button.set) {
        PushColour(theme, ImGuiCol_Button, lighten(1.2f));
        PushColour(theme, ImGuiCol_ButtonHovered, lighten(1.5f));
        PushColour(theme, ImGuiCol_ButtonActive, F);
    } else {
        const ImVec4 face = Colour(theme.button);
        PushColour(theme, ImGuiCol_Button, face);
        PushColour(theme, ImGuiCol_ButtonHovered, theme.button_hover.set ? Colour(theme.button_hover) : face);
        PushColour(theme, ImGuiCol_ButtonActive, theme.button_pressed.set ? Colour(theme.button_pressed) : face);
    }

    PushVar(theme, ImGuiStyleVar_WindowPadding, ImVec2(pad_x, pad_y));
    PushVar(theme, ImGuiStyleVar_ItemSpacing,
            ImVec2(10.0f * s, std::max(0.6f * s * theme.spacing, style.ItemSpacing.y)));
    if (theme.rounding >= 0.0f) {
        PushVar(theme, ImGuiStyleVar_FrameRounding, theme.rounding * s);
        PushVar(theme, ImGuiStyleVar_GrabRounding, theme.rounding * s);
    }
    theme.saved_touch_padding = {style.TouchExtraPadding.x, style.TouchExtraPadding.y};

    static std::string window_id;
    window_id.assign(id.data(), id.size());
    ImGui::Begin(window_id.c_str(), nullptr, flags);
    ImGui::SetWindowFontScale(theme.fit_scale);
    DrawPanel(theme, context);
    DrawMenuTitle(theme, context, title);
    PushBodyFont(theme, context);
}

// The 0.9 repeats the height limit set in BeginPauseMenuWindow. As in EndScriptMenu, the style is
// popped only after the measuring.
void EndPauseMenuWindow(UiTheme& theme, ThemeContext& /*context*/) {
    FinishThemedWindow(theme, theme.current_menu, 0.9f * DisplaySize().y);
    ImGui::GetStyle().TouchExtraPadding = ImVec2(theme.saved_touch_padding[0], theme.saved_touch_padding[1]);
    ImGui::PopStyleVar(theme.pushed_vars);
    ImGui::PopStyleColor(theme.pushed_colours);
    theme.pushed_vars = theme.pushed_colours = 0;
}

// Draws a picture so that its corners keep their proportions while edges and centre stretch.
// Borders come in texels and border_scale turns them into pixels. Returns the drawn left, top,
// right and bottom borders, all zero if nothing was drawn or the picture wasn't sliced.
std::array<float, 4> DrawNineSlice(ImDrawList* list, uint64_t texture, float texture_width, float texture_height,
                                   float left, float top, float right, float bottom, float border_scale, float x0,
                                   float y0, float x1, float y1, uint32_t tint) {
    std::array<float, 4> drawn{0.0f, 0.0f, 0.0f, 0.0f};
    // The negated comparisons also turn away NaN sizes, and the texture's size is divided by
    // below.
    if (!list || !(x1 > x0) || !(y1 > y0) || !(texture_width > 0.0f) || !(texture_height > 0.0f) || texture == 0)
        return drawn;
    const ImTextureID id = TextureId(texture);
    if (left + top + right + bottom <= 0.0f) {
        list->AddImage(id, ImVec2(x0, y0), ImVec2(x1, y1), ImVec2(0, 0), ImVec2(1, 1), tint);
        return drawn;
    }
    float l = left * border_scale, r = right * border_scale, t = top * border_scale, b = bottom * border_scale;
    // Borders too wide for the target shrink together instead of crossing: 30 + 30 in a width of
    // 40 becomes 20 + 20 and the centre column vanishes. Each axis is handled alone.
    if (l + r > x1 - x0) {
        const float k = (x1 - x0) / (l + r);
        l *= k;
        r *= k;
    }
    if (t + b > y1 - y0) {
        const float k = (y1 - y0) / (t + b);
        t *= k;
        b *= k;
    }
    const float xs[4] = {x0, x0 + l, x1 - r, x1};
    // The cuts in the picture stay at the full texel borders even when the drawn ones shrank. For
    // a texture 100 wide with borders of 20 they are 0, 0.2, 0.8 and 1.
    const float us[4] = {0.0f, left / texture_width, 1.0f - right / texture_width, 1.0f};
    const float ys[4] = {y0, y0 + t, y1 - b, y1};
    const float vs[4] = {0.0f, top / texture_height, 1.0f - bottom / texture_height, 1.0f};
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 3; ++column) {
            // A cell without area, from a border of 0 or a vanished centre, is skipped.
            if (!(xs[column + 1] > xs[column]) || !(ys[row + 1] > ys[row])) continue;
            list->AddImage(id, ImVec2(xs[column], ys[row]), ImVec2(xs[column + 1], ys[row + 1]),
                           ImVec2(us[column], vs[row]), ImVec2(us[column + 1], vs[row + 1]), tint);
        }
    drawn = {l, t, r, b};
    return drawn;
}

// The shadow is drawn first so the text covers it. Its offset grows with `unit`, the caller's
// scale, and its opacity doesn't follow the alpha in `colour`. The text runs from begin to end and
// needs no terminator.
void DrawShadowedText(ImDrawList* list, float x, float y, uint32_t colour, const char* begin, const char* end,
                      float shadow_opacity, float unit) {
    if (shadow_opacity > 0.0f) {
        const auto alpha = static_cast<unsigned>(std::clamp(shadow_opacity, 0.0f, 1.0f) * 255.0f);
        list->AddText(ImVec2(x + 1.5f * unit, y + 2.0f * unit), IM_COL32(0, 0, 0, alpha), begin, end);
    }
    list->AddText(ImVec2(x, y), colour, begin, end);
}

} // namespace kx
