// The loading screen over the picture while a level loads, and how long it stays.
#include "core/Application.h"
#include "ui/Hud.h"
#include "ui/Interface.h"

namespace kx {

namespace {

constexpr int32_t kDrawsBeforeItGoes = 10;
constexpr int32_t kDrawsAtZero = 2;   // with nothing streaming, the bar stays empty this long

} // namespace

void Application::DrawLoadingScreen() {
    LoadingScreen& screen = context.loading_screen;
    int32_t tw = 0, th = 0;
    const uint64_t texture = screen.image.empty() ? 0 : LoadUiImage(screen.image, tw, th);
    const int32_t loaded = streaming.LoadedCount(), pending = streaming.PendingCount();
    if (loaded + pending > 0)
        screen.progress = static_cast<float>(loaded) / static_cast<float>(loaded + pending);
    else
        screen.progress = screen.draws < kDrawsAtZero ? 0.0f : 1.0f;
    float w = 0.0f, h = 0.0f;
    if (ui::InterfaceDisplaySize(w, h))
        ui::DrawLoadingScreen(texture, tw, th, screen.show_progress, screen.progress, screen.text);
    ++screen.draws;
    if (!screen.hold && screen.draws > kDrawsBeforeItGoes && context.requested_level.empty() && pending == 0)
        screen.active = false;
}

} // namespace kx
