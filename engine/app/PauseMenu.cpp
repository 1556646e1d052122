// The pause menu: its window and buttons, the settings section row by row, and the built-in
// controls table; its pages are in MenuPages.cpp.
#include <algorithm>
#include <cmath>

#include "app/Application.h"
#include "app/PauseMenu.h"
#include "ui/Bidi.h"
#include "ui/Hud.h"
#include "ui/MenuWidgets.h"
#include "ui/Narrator.h"
#include "ui/ScriptMenus.h"
#include "ui/UiTheme.h"

namespace kx {

namespace {

// Also passed to DrawInputBindings, so the buttons on the other control tabs match the plain menu
// buttons.
constexpr float kPlainButtonHeight = 34.0f;
constexpr ui::Rgba4 kConflictColour{1.0f, 0.45f, 0.35f, 1.0f};
constexpr const char* kGiCascadesTooltip =
    "Probe grids round the camera for open worlds, each twice as far apart as the one inside it.\nAuto: one "
    "grid fitted to a small level, four round the camera in a big one (three without\nray tracing hardware). "
    "More cascades light farther, for a little more GPU time.";
// The position is the value stored in Renderer::upscaler, and UpscalerEnabled switches on the same
// 0 to 3, so a new entry has to be added in both places.
constexpr const char* kUpscalerLabels[4] = {"TAA (built in)", "AMD FSR 3.1", "Intel XeSS", "NVIDIA DLSS"};
// PauseMenuRules.cpp holds its own copy of these names for the combo's preview; keep the two in
// the same order, as both are indexed by mode number.
constexpr const char* kUpscaleModeLabels[5] = {"Native AA", "Quality", "Balanced", "Performance",
                                               "Ultra Performance"};

// Gathers the device's abilities into plain flags, so the rules in PauseMenuRules.cpp need neither
// Vulkan nor the Application. On OpenGL it returns before reading the Vulkan context, which leaves
// every flag false and greys the rows that depend on them.
GraphicsCaps CapsOf(const Application& app) {
    GraphicsCaps caps;
    caps.vulkan = app.using_vulkan;
    if (!caps.vulkan) return caps;
    const vk::Context& vk = app.vk_context;
    caps.single_target = vk.singleTarget;
    caps.fsr = vk.CanUseFsr();
    // The vendor upscalers and frame generation the run found at start-up.
    const std::vector<std::string>& found = app.context.upscalers;
    caps.xess = std::find(found.begin(), found.end(), "xess") != found.end();
    caps.dlss = std::find(found.begin(), found.end(), "dlss") != found.end();
    caps.frame_generation = app.context.frame_generation_available;
    // A format left at VK_FORMAT_UNDEFINED means that output isn't offered; HDR10 and scRGB are
    // judged separately, so a display may have just one of them.
    caps.hdr10 = vk.hdr10Format != VK_FORMAT_UNDEFINED;
    caps.scrgb = vk.scrgbFormat != VK_FORMAT_UNDEFINED;
    caps.vrs = vk.shadingRate;
    caps.reflex = vk.nvLowLatency;
    caps.anti_lag = vk.amdAntiLag;
    caps.present_wait = vk.presentWait;
    return caps;
}

// Leaving the menu through one of its buttons.
void ResumeGame(Application& app) {
    // Shared by Resume, the game's own buttons and Restart level. The settings rows change live
    // values without saving them, so SaveSettings is called here, once, as the menu is left.
    app.paused = false;
    app.window.SetMouseCaptured(true);
    app.audio.SetPaused(false);
    app.SaveSettings();
}

void VolumeRows(Application& app) {
    ui::SliderFloat("Volume", app.audio.BusVolume(kBusMaster), 0.0f, 1.0f, "%.3f");
    if (ui::TreeNode("Sound", false)) {
        static constexpr const char* kBuses[4] = {"Music", "Effects", "Voices", "Ambience"};
        // The label is found with bus - 1, so the music bus must be number 1 and the four buses
        // must follow one another in the order of kBuses.
        for (int32_t bus = kBusMusic; bus <= kBusAmbience; ++bus)
            ui::SliderFloat(kBuses[bus - 1], app.audio.BusVolume(bus), 0.0f, 1.0f, "%.3f");
        ui::TreePop();
    }
}

void LanguageRow(Application& app) {
    Localisation& loc = app.localisation;
    // With fewer than two languages there is nothing to choose, so the row is left out.
    if (loc.languages.size() < 2) return;
    if (!ui::BeginCombo("Language", BidiReorder(loc.DisplayName(loc.shown)))) return;
    for (const auto& [code, name] : loc.languages)
        if (ui::ComboEntry(BidiReorder(name) + "##" + code, code == loc.shown)) loc.HasLanguage(code);
    ui::EndCombo();
}

void PlayerRows(Application& app) {
    bool fullscreen = app.window.IsFullscreen();
    // The checkbox edits a local copy, and the window is switched only on a click. In a test run
    // the && stops before the checkbox, so it isn't drawn at all.
    if (!app.test_run && ui::Checkbox("Fullscreen (F11)", fullscreen)) app.window.SetFullscreen(fullscreen);
    ui::SliderFloat("Field of view", app.camera.fov, 50.0f, 110.0f, "%.0f");
    LanguageRow(app);
    const WorldSettings& level = app.scene.environment;
    // Mouse, stick and view settings matter only where the level has a player; the field of view
    // and language above are offered in every level.
    if (level.player) {
        ui::SliderFloat("Mouse speed", app.input.mouse_sensitivity, 0.02f, 0.4f, "%.3f");
        ui::SliderFloat("Stick speed", app.input.stick_sensitivity, 40.0f, 400.0f, "%.0f");
        ui::Checkbox("Invert look", app.input.invert_y);
        // The level must allow switching and the view must not be locked, otherwise the player
        // could leave a view the game has forced.
        if (level.view_switch && !app.player.view_locked) {
            ui::SameLine();
            ui::Checkbox("Third person", app.player.third_person);
        }
    }
    if (app.xr.Active()) {
        ui::Text("Turning");
        ui::SameLine();
        // Both radio buttons show one flag, smooth_turn, so exactly one is marked. The speed
        // slider follows the flag's new value and appears in the same frame as a click on Smooth.
        if (ui::RadioButton("Snap", !app.xr_play.vr_state.smooth_turn)) app.xr_play.vr_state.smooth_turn = false;
        ui::SameLine();
        if (ui::RadioButton("Smooth", app.xr_play.vr_state.smooth_turn)) app.xr_play.vr_state.smooth_turn = true;
        if (app.xr_play.vr_state.smooth_turn)
            ui::SliderFloat("Turn speed", app.xr_play.vr_state.turn_speed, 30.0f, 360.0f, "%.0f deg/s");
    }
}

void QualityRows(Renderer& r) {
    static constexpr const char* kTiers[5] = {"Low (integrated graphics)", "Medium", "High", "Ultra", "Custom"};
    // The tier indexes kTiers, so a value outside 0 to 4 is brought into range before it is used.
    const int tier = std::clamp(r.Quality(), 0, 4);
    ui::SetNextItemWidth(220.0f);
    if (ui::BeginCombo("Quality", kTiers[tier])) {
        for (int t = 0; t < 4; ++t)
            if (ui::ComboEntry(kTiers[t], t == tier)) r.ApplyQuality(t);
        // The result is ignored on purpose: "Custom" reports that settings were changed by hand
        // and has no preset to apply, so choosing it changes nothing.
        ui::ComboEntry(kTiers[4], tier == 4);
        ui::EndCombo();
    }
    ui::ItemTooltip(false, "Sets everything below at once. Custom: changed by hand.");
    ui::Checkbox("Real-time GI", r.gi);
    ui::ItemTooltip(false, "Light bouncing off walls and floors, traced every frame (on in Ultra). Costs a few ms.");
    if (r.gi) {
        static constexpr const char* kCascades[6] = {"Fitted to the level", "Auto", "1", "2", "3", "4"};
        // The stored count runs from -1 (fitted) through 0 (auto) to 4, and the list starts at 0,
        // hence the shift by one: a stored 3 selects entry 4, labelled "3", and choosing entry 0
        // stores -1.
        const int entry = std::clamp(r.gi_settings.cascades + 1, 0, 5);
        ui::SameLine();
        ui::SetNextItemWidth(150.0f);
        if (ui::BeginCombo("GI cascades", kCascades[entry])) {
            for (int i = 0; i < 6; ++i)
                if (ui::ComboEntry(kCascades[i], i == entry)) r.gi_settings.cascades = i - 1;
            ui::EndCombo();
        }
        ui::ItemTooltip(false, "%s", kGiCascadesTooltip);
    }
    ui::SameLine();
    ui::Checkbox("Path tracing (reference)", r.path_tracing);
    ui::ItemTooltip(false, "Every light bounce traced: the true picture, clearing up while the view holds still");
    ui::Checkbox("Ambient occlusion", r.ssao);
    ui::SameLine();
    ui::Checkbox("Bloom", r.bloom);
    ui::SameLine();
    ui::Checkbox("Lamp shadows", r.shadows);
}

void AntiAliasingRows(Renderer& r, const GraphicsCaps& caps) {
    static constexpr const char* kModes[3] = {"TAA (temporal)", "MSAA 4x", "Off"};
    static constexpr int32_t kValues[3] = {2, 1, 0};
    // The list runs from best to off while the stored values run the other way, so kValues turns
    // an entry back into a value: entry 0 stores 2. Any stored value other than 2 or 1 is shown as
    // "Off".
    const int entry = r.aa == 2 ? 0 : r.aa == 1 ? 1 : 2;
    ui::SetNextItemWidth(180.0f);
    if (ui::BeginCombo("Anti-aliasing", kModes[entry])) {
        for (int i = 0; i < 3; ++i)
            if (ui::ComboEntry(kModes[i], i == entry)) r.aa = kValues[i];
        ui::EndCombo();
    }
    // Taken after the combo, so choosing another mode greys or frees the rows that need TAA within
    // the same frame.
    const bool taa = r.aa == 2;
    ui::SameLine();
    ui::BeginDisabled(!taa);
    ui::Checkbox("Reflections", r.ssr);
    ui::EndDisabled();
    // Tooltips of rows that can be greyed pass true here, and those of rows that are never greyed
    // pass false; keep to that when adding a row.
    ui::ItemTooltip(true, "Screen-space reflections on shiny surfaces (needs TAA)");
    ui::Checkbox("Volumetric fog", r.volumetrics);
    ui::ItemTooltip(false, "Light shafts and glowing fog in levels that have them");
    ui::SameLine();
    ui::BeginDisabled(!taa);
    ui::Checkbox("Motion blur", r.motion_blur);
    ui::EndDisabled();
    ui::ItemTooltip(true, "Needs TAA");
    ui::SameLine();
    ui::Checkbox("Depth of field", r.dof);
    ui::ItemTooltip(false, "Lens blur in levels and cutscenes that use it");

    ui::BeginDisabled(!taa);
    // Read before the combo and used by all the rows below, so after a new choice the quality
    // modes and the slider's lower end follow one frame later.
    const int32_t upscaler = std::clamp(r.upscaler, 0, 3);
    ui::SetNextItemWidth(180.0f);
    if (ui::BeginCombo("Upscaler", kUpscalerLabels[upscaler])) {
        for (int32_t u = 0; u < 4; ++u) {
            const bool enabled = UpscalerEnabled(u, caps);
            // This nests inside the TAA block, so each BeginDisabled needs its own EndDisabled
            // even when the entry can be chosen.
            ui::BeginDisabled(!enabled);
            if (ui::ComboEntry(kUpscalerLabels[u], u == upscaler)) {
                r.upscaler = u;
                // Raises the scale to what the new upscaler accepts but doesn't lower it: with a
                // minimum of 0.5, a scale of 0.4 becomes 0.5 and 0.8 stays.
                r.render_scale = std::max(r.render_scale, MinRenderScale(u));
            }
            ui::EndDisabled();
            // The reason is null for an entry that can be chosen, so such an entry gets no
            // tooltip.
            if (const char* why = UpscalerGreyedReason(u, caps)) ui::ItemTooltip(true, "%s", why);
        }
        ui::EndCombo();
    }
    ui::EndDisabled();
    ui::ItemTooltip(true,
                    "What builds the full-size picture from smaller, jittered frames. FSR 3.1 works on any GPU, "
                    "XeSS on most, DLSS on NVIDIA RTX");
    ui::SameLine();
    ui::BeginDisabled(!taa);
    ui::SetNextItemWidth(160.0f);
    if (ui::BeginCombo("Quality##upscale", UpscaleQualityPreview(r.render_scale))) {
        for (int mode = 0; mode < 5; ++mode) {
            ui::BeginDisabled(!UpscaleModeEnabled(mode, upscaler));
            if (ui::ComboEntry(kUpscaleModeLabels[mode], UpscaleModeFor(r.render_scale) == mode))
                r.render_scale = UpscaleModeScale(mode);
            ui::EndDisabled();
        }
        ui::EndCombo();
    }
    // Rounded rather than cut, so a scale of 2/3 reads 67%. The scale is written back only when
    // the slider moves, so drawing the row doesn't turn an exact 2/3 from a quality mode into
    // 0.67.
    int percent = static_cast<int>(std::lround(r.render_scale * 100.0f));
    ui::SetNextItemWidth(180.0f);
    if (ui::SliderInt("Render scale", percent, RenderScaleFloorPercent(upscaler), 100, "%d%%"))
        r.render_scale = static_cast<float>(percent) / 100.0f;
    ui::EndDisabled();
    ui::ItemTooltip(true,
                    "Renders fewer pixels and lets the upscaler rebuild the full picture: faster, a little softer");
    // Stands outside the TAA block, since it depends on the device and not on the anti-aliasing
    // mode.
    if (caps.vulkan && caps.single_target) {
        ui::Checkbox("Sharp upscaling", r.spatial_upscale);
        ui::ItemTooltip(false,
                        "Below a render scale of 100%%: a sharpened bicubic up to the screen, not a plain stretch");
    }
}

void FrameRows(Renderer& r, const GraphicsCaps& caps) {
    // AntiAliasingRows has already run this frame, so this sees a mode chosen there a moment ago.
    const bool taa = r.aa == 2;
    ui::BeginDisabled(!(caps.vulkan && caps.frame_generation && taa));
    ui::Checkbox("Frame generation", r.frame_generation);
    ui::EndDisabled();
    ui::ItemTooltip(true, "%s", FrameGenerationTooltip(caps));

    const std::string latency = LowLatencyName(caps);
    static constexpr const char* kLatency[3] = {"Off", "On", "On + boost"};
    // "On + boost" is offered with Reflex only. A stored 2 on another device is clamped to show
    // "On", and the stored value stays 2 until the player picks an entry.
    const int entries = caps.reflex ? 3 : 2;
    const int mode = std::clamp(r.low_latency, 0, entries - 1);
    ui::BeginDisabled(latency.empty());
    ui::SetNextItemWidth(130.0f);
    if (ui::BeginCombo("Low latency", kLatency[mode])) {
        for (int i = 0; i < entries; ++i)
            if (ui::ComboEntry(kLatency[i], i == mode)) r.low_latency = i;
        ui::EndCombo();
    }
    ui::EndDisabled();
    ui::ItemTooltip(true, "%s", LowLatencyTooltip(caps).c_str());

    ui::SameLine();
    int fps = static_cast<int>(std::lround(r.fps_limit));
    ui::SetNextItemWidth(160.0f);
    // Values from 1 to 9 are stored as 0, so dragging to 5 reads "Off" in the next frame, while 10
    // is kept. "Off" serves as the format itself and prints no number.
    if (ui::SliderInt("Frame rate limit", fps, 0, 240, fps == 0 ? "Off" : "%d fps"))
        r.fps_limit = StoredFrameRateLimit(fps);
    ui::ItemTooltip(false, "Frames a second at most (Off: as many as the GPU and vsync allow)");

    static constexpr const char* kHdr[3] = {"Off (SDR)", "HDR10", "scRGB"};
    const bool hdrPossible = caps.hdr10 || caps.scrgb;
    const int hdr = std::clamp(r.hdr, 0, 2);
    ui::BeginDisabled(!hdrPossible);
    ui::SetNextItemWidth(130.0f);
    if (ui::BeginCombo("HDR output", kHdr[hdr])) {
        // Plain SDR can be chosen whenever the list opens, so the player can turn HDR off even if
        // just one of the two HDR formats is there.
        const bool possible[3] = {true, caps.hdr10, caps.scrgb};
        for (int i = 0; i < 3; ++i) {
            ui::BeginDisabled(!possible[i]);
            if (ui::ComboEntry(kHdr[i], i == hdr)) r.hdr = i;
            ui::EndDisabled();
        }
        ui::EndCombo();
    }
    ui::EndDisabled();
    ui::ItemTooltip(true, "%s", HdrTooltip(caps));
    // Both tests are needed: a setting of HDR may remain from a display that had it, and the
    // brightness sliders have no use without an HDR format.
    if (r.hdr != 0 && hdrPossible) {
        // The sliders work on whole-number copies, written back only on a change. HUD brightness
        // is a factor shown as a percentage: 1.25 reads 125, and 80 stores 0.8.
        int paper = static_cast<int>(r.hdr_paper_white), peak = static_cast<int>(r.hdr_peak);
        int hud = static_cast<int>(std::lround(r.hud_brightness * 100.0f));
        ui::SetNextItemWidth(160.0f);
        if (ui::SliderInt("Paper white", paper, 80, 500, "%d nits")) r.hdr_paper_white = static_cast<float>(paper);
        ui::ItemTooltip(false, "How bright white paper, and the SDR picture's white, look");
        ui::SameLine();
        ui::SetNextItemWidth(160.0f);
        if (ui::SliderInt("Peak brightness", peak, 400, 4000, "%d nits")) r.hdr_peak = static_cast<float>(peak);
        ui::ItemTooltip(false, "The display's brightest: the highlights roll off to it");
        ui::SameLine();
        ui::SetNextItemWidth(140.0f);
        if (ui::SliderInt("HUD brightness", hud, 50, 200, "%d%%")) r.hud_brightness = static_cast<float>(hud) / 100.0f;
    }
    ui::SameLine();
    ui::BeginDisabled(!(caps.vrs && taa));
    ui::Checkbox("Variable rate shading", r.vrs);
    ui::EndDisabled();
    ui::ItemTooltip(true, "%s", VrsTooltip(caps));
}

} // namespace

// Draws one full-width button in the game's theme when that is active, otherwise in the plain
// style, and returns whether it was clicked. RecordLastItem refers to the item just drawn, so
// nothing may be drawn between it and ThemedButton.
bool HudAndMenus::MenuButton(std::string_view label) {
    kx::UiTheme& theme = app.scripts.UiTheme();
    if (!theme.active) return ui::Button(label, -1.0f, kPlainButtonHeight);
    const bool clicked = ThemedButton(theme, app.scripts.UiThemeContext(), label, 0.0f, 0.0f);
    RecordLastItem(label);
    return clicked;
}

void HudAndMenus::DrawPauseMenu() {
    kx::UiTheme& theme = app.scripts.UiTheme();
    // Held for the whole call so that the End at the bottom matches the Begin chosen here.
    const bool themed = theme.active;
    // Worked out before the buttons that open and close the pages, so a click changes the width in
    // the next frame.
    const float width = PauseMenuWidth(pause_menu.settings_open, app.mods_menu_open);
    if (themed)
        BeginPauseMenuWindow(theme, app.scripts.UiThemeContext(), "paused", "Paused", width);
    else
        ui::BeginCentredWindow("Paused", width);

    const bool appearing = ui::WindowAppearing();
    const bool resume = MenuButton("Resume");
    // Focuses the item drawn last, so it must come straight after the Resume button. That is why
    // the click is kept in a variable and acted on afterwards.
    if (appearing) ui::FocusLastItemWithCursor();
    if (resume) ResumeGame(app);
    for (size_t i = 0; i < app.context.pause_button_labels.size(); ++i) {
        // The index serves as the id, so two of the game's buttons may carry the same label and
        // still be told apart.
        ui::PushId(static_cast<int32_t>(i));
        const bool clicked = MenuButton(BidiReorder(ui::CutText(app.context.pause_button_labels[i])));
        ui::PopId();
        if (!clicked) continue;
        // Leaves the index for the game to pick up, then closes the menu; the button does nothing
        // else here.
        app.context.pause_button_pressed = static_cast<int32_t>(i);
        ResumeGame(app);
    }
    if (MenuButton("Restart level")) {
        // Only raises a flag. The level isn't torn down while the menu is still being drawn from
        // it.
        app.context.restart_request = true;
        ResumeGame(app);
    }
    if (MenuButton(pause_menu.settings_open ? "Hide controls" : "Settings & controls"))
        pause_menu.settings_open = !pause_menu.settings_open;
    if (MenuButton(pause_menu.accessibility_open ? "Hide accessibility" : "Accessibility"))
        pause_menu.accessibility_open = !pause_menu.accessibility_open;
    if (pause_menu.accessibility_open) DrawAccessibilityPage();
    // The button needs at least one mod record, while the page below depends on the open flag
    // alone. A click shows or hides the page in the same frame.
    if (!app.mods.records.empty() && MenuButton(app.mods_menu_open ? "Hide mods" : "Mods")) app.mods_menu_open = !app.mods_menu_open;
    if (app.mods_menu_open) DrawModsPage();
    if (pause_menu.settings_open) DrawSettingsSection();
    ui::Separator();
    if (MenuButton("Quit")) app.window.RequestClose();

    // Must be read before the window is ended, while the menu is still the current window.
    pause_menu.window_rect = ui::CurrentWindowRect();
    if (themed)
        EndPauseMenuWindow(theme, app.scripts.UiThemeContext());
    else
        ui::EndWindow();
}

void HudAndMenus::DrawSettingsSection() {
    // Taken once per draw and shared by the graphics rows, so they agree on what the device can
    // do. AntiAliasingRows has to stay ahead of FrameRows, which reads the mode it may have
    // changed.
    const GraphicsCaps caps = CapsOf(app);
    ui::SeparatorText("Settings");
    VolumeRows(app);
    PlayerRows(app);
    ui::SeparatorText("Graphics");
    QualityRows(app.renderer);
    AntiAliasingRows(app.renderer, caps);
    FrameRows(app.renderer, caps);
    ui::SeparatorText(app.input.PadActive() ? "Controls (gamepad connected)" : "Controls");
    DrawControls();
}

// Shows one tab for each input context when there is more than one to show. Tab 0 is the built-in
// table drawn below; the others go to DrawInputBindings. With a single context there is no tab bar
// and the built-in table follows directly.
void HudAndMenus::DrawControls() {
    InputActions& actions = app.input.actions;
    std::vector<int32_t> tabs = {0};
    for (size_t c = 1; c < actions.contexts.size(); ++c) {
        const InputContext& ctx = actions.contexts[c];
        // A context without entries or without a label gets no tab, and a label starting with "_"
        // hides one: "_debug" would not appear.
        if (!ctx.entries.empty() && !ctx.label.empty() && ctx.label[0] != '_') tabs.push_back(static_cast<int32_t>(c));
    }
    // A reference into the game context, so clearing it uses up the request. Left set, it would
    // scroll to the top and force the same tab in every frame.
    std::string& requested = app.context.pause_tab;
    if (!requested.empty()) ui::ScrollCursorToTop();
    // 0 stands for the built-in table, a higher number for that context, and -1 for no tab found
    // open yet.
    int32_t open = tabs.size() < 2 ? 0 : -1;
    if (tabs.size() >= 2) {
        if (ui::BeginTabBar("##contexts")) {
            for (int32_t c : tabs) {
                const InputContext& ctx = actions.contexts[static_cast<size_t>(c)];
                // The context's number goes into the id, so two contexts with the same label still
                // have separate tabs.
                const std::string label = ctx.label + "##ctx" + std::to_string(c);
                if (ui::BeginTab(label.c_str(), !requested.empty() && ctx.name == requested)) {
                    open = c;
                    ui::EndTab();
                }
            }
            ui::EndTabBar();
        }
        // Cleared after the loop, not inside it, because each tab compares its name with the
        // request.
        requested.clear();
        if (open > 0) {
            DrawInputBindings(open, -1.0f, kPlainButtonHeight);
            return;
        }
        // No tab reported itself open this frame, so there is nothing to draw under the bar.
        if (open < 0) return;
    }
    // Reached without a tab bar too, where a request has no tab to select but must still be
    // dropped.
    requested.clear();

    std::vector<ControlsRow> hints;
    for (const GameContext::ControlHint& h : app.context.control_hints) hints.push_back({h.label, h.action});
    ControlsRowRules rules;
    // Free flight is for unpackaged runs; in a packaged game the level's own flight setting can
    // still bring back part of the fly rows.
    rules.flying_allowed = !app.run.packaged;
    rules.level_flight = app.scene.environment.flight;
    rules.grapple = app.scene.environment.grapple.enabled;
    rules.first_person_forced = app.player.view_locked;
    const std::vector<ControlsRow> rows = ControlsRows(hints, rules);
    const bool vr = app.xr.Running();
    if (ui::BeginTable("bindings", 3)) {
        for (size_t i = 0; i < rows.size(); ++i) {
            const ControlsRow& row = rows[i];
            ui::PushId(static_cast<int32_t>(i));
            ui::TableNextRow();
            ui::TableColumn(0);
            ui::Text(row.label);
            ui::TableColumn(1);
            // In VR the row names the controller's control and can't be rebound; the third column
            // stays empty.
            if (vr) {
                ui::Text(VrControlName(row.action));
            } else {
                const bool keyCapture = app.input.capture_action == row.action && !app.input.capture_pad;
                // The "##k" and "##p" endings keep the key and pad buttons of a row apart when
                // both show the same text.
                if (ui::Button(keyCapture ? std::string("press a key...") : app.input.KeyboardLabel(row.action) + "##k",
                               -1.0f, 0.0f)) {
                    // Only starts waiting for input. From the next frame the button reads "press a
                    // key..." until capture_action no longer names this row; starting a capture on
                    // another row moves the wait there.
                    app.input.SetCapture(row.action, false);
                    pause_menu.pad_capture = false;
                }
                ui::TableColumn(2);
                const bool padCapture = app.input.capture_action == row.action && app.input.capture_pad;
                if (ui::Button(padCapture ? std::string("press a button...") : PadButtonName(app.input, row.action) + "##p",
                               -1.0f, 0.0f)) {
                    app.input.SetCapture(row.action, true);
                    pause_menu.pad_capture = true;
                }
            }
            ui::PopId();
        }
        ui::EndTable();
    }
    // Worked out anew in each frame, so the warning goes as soon as a rebinding or a reset clears
    // the clash.
    const std::string conflict = BuiltinConflict(app.input);
    if (!conflict.empty()) ui::TextColoured(kConflictColour, "Conflict: " + conflict);
    if (MenuButton("Reset controls")) app.input.ResetToPreset();
}

} // namespace kx
