// The loading screen over the picture while a level loads, and how long it stays.
#include "app/Application.h"
#include "ui/Hud.h"
#include "ui/Interface.h"

namespace kx {

namespace {

// Compared with > after the count goes up, so the screen can close on its 11th draw at the
// earliest.
constexpr int32_t kDrawsBeforeItGoes = 10;
constexpr int32_t kDrawsAtZero = 2;   // with nothing streaming, the bar stays empty this long
constexpr const char* kCellsLoadingText = "Loading the world";

} // namespace

void HudAndMenus::DrawLoadingScreen() {
    LoadingScreen& screen = app.context.loading_screen;
    int32_t tw = 0, th = 0;
    const uint64_t texture = screen.image.empty() ? 0 : app.ui_media.LoadUiImage(screen.image, tw, th);
    const int32_t loaded = app.streaming.LoadedCount(), pending = app.streaming.PendingCount();
    const int32_t wanted = app.streaming.StartCellsWanted(), left = app.streaming.StartCellsLeft();
    // Start cells come first: with 8 wanted and 6 left the bar stands at 0.25. Once none is left,
    // the share of loaded cells among loaded and pending ones takes over, so the bar can jump at
    // that point.
    if (left > 0)
        screen.progress = static_cast<float>(wanted - left) / static_cast<float>(wanted);
    else if (loaded + pending > 0)
        screen.progress = static_cast<float>(loaded) / static_cast<float>(loaded + pending);
    else
        screen.progress = screen.draws < kDrawsAtZero ? 0.0f : 1.0f;
    float w = 0.0f, h = 0.0f;
    if (ui::InterfaceDisplaySize(w, h))
        ui::DrawLoadingScreen(texture, tw, th, screen.show_progress, screen.progress, screen.text);
    ++screen.draws;
    // A level request that is still waiting keeps the screen up, as do pending cells, so it
    // doesn't vanish just before the next load.
    if (!screen.hold && screen.draws > kDrawsBeforeItGoes && app.context.requested_level.empty() && pending == 0 &&
        left == 0)
        screen.active = false;
}

void HudAndMenus::ShowCellsStillLoading() {
    if (app.run.headless || app.streaming.StartCellsLeft() == 0) return;
    LoadingScreen& screen = app.context.loading_screen;
    // A screen already up keeps its image and text and only gains the bar. Otherwise a fresh one
    // replaces all that the last screen left behind, its draw count included.
    if (!screen.active) {
        screen = LoadingScreen{};
        screen.active = true;
        screen.text = kCellsLoadingText;
    }
    screen.show_progress = true;
}

} // namespace kx
