// What the engine draws over the game each frame ("HUD and menus"): the HUD's layers, the
// speech text, the captions, the fade, the pause menu, and what the narrator reads of them.
#include "core/Application.h"
#include "core/Log.h"
#include "ui/Hud.h"
#include "ui/Interface.h"
#include "ui/MenuWidgets.h"
#include "ui/Narrator.h"
#include "ui/TextCanvas.h"
#include "ui/UiFonts.h"

namespace kx {

void Application::FillHudFrame(ui::HudFrame& f) {
    const GameContext& c = context;
    f.cinematic = cinematics.playing >= 0;
    f.letterbox = cinematics.Letterbox();
    f.skip_prompt = f.cinematic && cinematics.IsSkippable() && !paused;
    f.hud_hidden = c.player_options.hud_hidden || cinematics.HidesHud();
    f.vr_cursor = xr.Running() && hud.pointer_on_panel;
    const bool crosshairTime = !f.hud_hidden && !paused && !c.free_camera && !c.ui_cursor && hud.player_controls_on;
    f.crosshair = crosshairTime && !xr.Running();
    // The player's interactions give the prompt; something it can use is in focus when it does.
    f.crosshair_highlight = focused_entity != entt::null && !c.interaction_prompt.empty();
    f.use_prompt_shown = crosshairTime;
    f.use_prompt = c.interaction_prompt;
    f.message = c.ui_message;
    f.message_time = c.message_time;
    f.hud_texts.clear();
    for (const auto& [key, text] : c.hud_values) f.hud_texts.push_back(text);
    f.bars.clear();
    for (const auto& [name, bar] : c.hud_bars) f.bars.push_back({name, bar.value, bar.r, bar.g, bar.b});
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
    f.errors = run.packaged ? nullptr : &c.script_errors;
    f.font_scale = ui_fonts.scale;
}

void Application::DrawCinematicBars() {
    float w = 0.0f, h = 0.0f;
    if (cinematics.playing < 0 || !ui::InterfaceDisplaySize(w, h)) return;
    ui::HudFrame bars;
    bars.cinematic = true;
    bars.letterbox = cinematics.Letterbox();
    bars.hud_hidden = true;
    ui::DrawHud(bars, accessibility, input.actions);
}

void Application::DrawMenus() {
    float w = 0.0f, h = 0.0f;
    if (!ui::InterfaceDisplaySize(w, h)) return;
    FillHudFrame(hud.frame);
    ui::DrawHud(hud.frame, accessibility, input.actions);
    ForegroundCanvas canvas;
    speech.DrawSubtitlesAndBubbles(scene, camera, w, h, canvas);
    captions.Draw(accessibility, camera, w, h, ui::CurrentFontSize());
    ui::DrawFade(context.fade);
    pause_menu.window_rect = {};
    if (paused) DrawPauseMenu();
    DrawLuaConsole();
    NarrateInterface();
}

void Application::DrawCrosshair(float x, float y, bool highlight) {
    ui::DrawCrosshair(accessibility, x, y, highlight, ui_fonts.scale);
}

void Application::NarrateInterface() {
    if (!accessibility.narration || !narrator) return;
    const std::string focus = FocusedItemText();
    if (!focus.empty()) narrator->Speak(focus, true);
    // A new subtitle of the spoken lines is read after what is being said.
    const std::string& subtitle = speech.lastSubtitle;
    if (subtitle != hud.last_spoken_subtitle) {
        hud.last_spoken_subtitle = subtitle;
        if (!subtitle.empty()) narrator->Speak(subtitle, false);
    }
}

} // namespace kx
