// What the engine draws over the game each frame ("HUD and menus"): the HUD's layers, the
// speech text, the captions, the fade, the pause menu, and what the narrator reads of them.
#include "app/Application.h"
#include "base/Log.h"
#include "ui/Hud.h"
#include "ui/Interface.h"
#include "ui/MenuWidgets.h"
#include "ui/Narrator.h"
#include "ui/TextCanvas.h"
#include "ui/UiFonts.h"

namespace kx {

// Copies the frame's state out of the context and the systems, so that drawing reads one record.
// The caller's record is reused, which is why the lists are cleared before they are filled.
void HudAndMenus::FillHudFrame(ui::HudFrame& f) {
    const GameContext& c = app.context;
    f.cinematic = app.cinematics.playing >= 0;
    f.letterbox = app.cinematics.Letterbox();
    f.skip_prompt = f.cinematic && app.cinematics.IsSkippable() && !app.paused;
    f.hud_hidden = c.player_options.hud_hidden || app.cinematics.HidesHud();
    f.vr_cursor = app.xr.Running() && hud.pointer_on_panel;
    // The use prompt shares this condition, but the crosshair is also dropped in VR, so a headset
    // still shows the prompt.
    const bool crosshairTime = !f.hud_hidden && !app.paused && !c.free_camera && !c.ui_cursor && hud.player_controls_on;
    f.crosshair = crosshairTime && !app.xr.Running();
    // The player's interactions give the prompt; something it can use is in focus when it does.
    f.crosshair_highlight = app.player_play.focused_entity != entt::null && !c.interaction_prompt.empty();
    f.use_prompt_shown = crosshairTime;
    f.use_prompt = c.interaction_prompt;
    f.message = c.ui_message;
    f.message_time = c.message_time;
    f.hud_texts.clear();
    for (const auto& [key, text] : c.hud_values) f.hud_texts.push_back(text);
    f.bars.clear();
    for (const auto& [name, bar] : c.hud_bars) f.bars.push_back({name, bar.value, bar.r, bar.g, bar.b});
    // Texts and bars are measured separately against the limit: 5 texts and 3 bars count as 5, not
    // 8. The flag keeps the warning from repeating each frame.
    const size_t entries = std::max(f.hud_texts.size(), f.bars.size());
    if (entries > ui::kHudEntryLimit && !hud.entry_limit_warned) {
        hud.entry_limit_warned = true;
        Log(LogLevel::Warn, "HUD: only the first %zu HUD texts and bars are drawn", ui::kHudEntryLimit);
    }
    f.title = c.ui_title;
    f.subtitle = c.ui_subtitle;
    f.title_strength = c.title_time;
    f.title_font = c.title_font;
    f.subtitle_font = nullptr;
    // This points at the context's own list instead of copying it; a packaged game passes null.
    f.errors = app.run.packaged ? nullptr : &c.script_errors;
    f.font_scale = app.ui_media.ui_fonts.scale;
}

void HudAndMenus::DrawCinematicBars() {
    float w = 0.0f, h = 0.0f;
    if (app.cinematics.playing < 0 || !ui::InterfaceDisplaySize(w, h)) return;
    // A separate record leaves hud.frame untouched, and hiding the HUD in it leaves the letterbox
    // to be drawn.
    ui::HudFrame bars;
    bars.cinematic = true;
    bars.letterbox = app.cinematics.Letterbox();
    bars.hud_hidden = true;
    ui::DrawHud(bars, app.accessibility, app.input.actions);
}

void HudAndMenus::DrawMenus() {
    float w = 0.0f, h = 0.0f;
    if (!ui::InterfaceDisplaySize(w, h)) return;
    FillHudFrame(hud.frame);
    ui::DrawHud(hud.frame, app.accessibility, app.input.actions);
    ForegroundCanvas canvas;
    app.speech.DrawSubtitlesAndBubbles(app.scene, app.camera, w, h, canvas);
    app.captions.Draw(app.accessibility, app.camera, w, h, ui::CurrentFontSize());
    ui::DrawFade(app.context.fade);
    // Emptied each frame before the menu is drawn, so a closed menu leaves no old rectangle for
    // the developer windows to avoid.
    pause_menu.window_rect = {};
    if (app.paused) DrawPauseMenu();
    app.dev_tools.DrawLuaConsole();
    NarrateInterface();
}

void HudAndMenus::DrawCrosshair(float x, float y, bool highlight) {
    ui::DrawCrosshair(app.accessibility, x, y, highlight, app.ui_media.ui_fonts.scale);
}

void HudAndMenus::NarrateInterface() {
    if (!app.accessibility.narration || !app.narrator) return;
    const std::string focus = FocusedItemText();
    if (!focus.empty()) app.narrator->Speak(focus, true);
    // A new subtitle of the spoken lines is read after what is being said.
    const std::string& subtitle = app.speech.last_subtitle;
    // Empty subtitles are remembered too, so a line repeated after a gap is read again: "Go", "",
    // "Go" is spoken twice, while "Go" held over many frames is spoken once. While narration is
    // off nothing is remembered, so turning it on reads a subtitle that changed meanwhile.
    if (subtitle != hud.last_spoken_subtitle) {
        hud.last_spoken_subtitle = subtitle;
        if (!subtitle.empty()) app.narrator->Speak(subtitle, false);
    }
}

} // namespace kx
