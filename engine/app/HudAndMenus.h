#pragma once
// The interface of play in "HUD and menus": the HUD, the captions and the fade, the pause menu and
// its pages, the narration and the loading screen.
// The application owns one and calls its steps from its frame; the steps reach the systems
// through the application they belong to.
#include <cstdint>
#include <string>
#include <string_view>
#include "scene/Entity.h"
#include "ui/Hud.h"
#include "ui/MenuWidgets.h"

namespace kx {

class Application;

class HudAndMenus {
public:
    explicit HudAndMenus(Application& application) : app(application) {}
    HudAndMenus(const HudAndMenus&) = delete;
    HudAndMenus& operator=(const HudAndMenus&) = delete;

    // The loading screen while it is shown, once a frame in "HUD and menus" after the menus: the
    // fitted picture, the progress over the streaming cells, the bar and the text, and its count
    // of frames drawn (a level change waits for two); it goes by itself once drawn more than 10
    // times with nothing left to load, unless it holds.
    void DrawLoadingScreen();
    // After a level start that left cells around the start point to the updates: the loading
    // screen shows (its own text when no level change set one up) with the progress over them.
    void ShowCellsStillLoading();
    // ---- the HUD and the pause menu ("HUD and menus")
    // The HUD's layers, the captions, the fade, the pause menu while paused, then the narration.
    // A --screenshot run's picture keeps a playing cinematic's letterbox: the bars are part of the
    // cinematic's picture, not of the interface.
    void DrawCinematicBars();
    void DrawMenus();
    void DrawCrosshair(float x, float y, bool highlight);
    void NarrateInterface();
    // The "Paused" window and its pages; each change goes straight into the system that owns it.
    void DrawPauseMenu();
    void DrawAccessibilityPage();
    void DrawModsPage();
    // A level context's rebinding table (context 1 and up), with the menu button's size.
    void DrawInputBindings(int32_t context_index, float button_width, float button_height);
    // The pause menu's parts and the HUD's frame record.
    bool MenuButton(std::string_view label);
    void DrawSettingsSection();
    void DrawControls();
    void FillHudFrame(ui::HudFrame& frame);
    // The pause menu's own state (none of it saved) and the HUD's.
    struct PauseMenuState {
        bool settings_open = false;
        bool accessibility_open = false;
        bool pad_capture = false;               // the running capture is of the pad column
        ui::ScreenRect window_rect;             // where the menu lies this frame; the developer
                                                // windows keep off it (empty while closed)
    } pause_menu;
    struct HudState {
        ui::HudFrame frame;                     // reused every frame
        bool player_controls_on = true;
        bool pointer_on_panel = false;          // a VR controller points at the menu panel
        bool entry_limit_warned = false;
        std::string last_spoken_subtitle;
    } hud;

    Application& app;
};

} // namespace kx
