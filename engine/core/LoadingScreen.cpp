// The loading screen's state as the frame keeps it. Drawing its picture, progress bar and text
// belongs to the HUD, which isn't built yet: the screen shows nothing of its own so far.
#include "core/Application.h"

namespace kx {

namespace {

constexpr int32_t kDrawsBeforeItGoes = 10;
constexpr int32_t kDrawsAtZero = 2;   // with nothing streaming, the bar stays empty this long

} // namespace

void Application::DrawLoadingScreen() {
    LoadingScreen& screen = context.loading_screen;
    const int32_t loaded = streaming.LoadedCount(), pending = streaming.PendingCount();
    if (loaded + pending > 0)
        screen.progress = static_cast<float>(loaded) / static_cast<float>(loaded + pending);
    else
        screen.progress = screen.draws < kDrawsAtZero ? 0.0f : 1.0f;
    ++screen.draws;
    if (!screen.hold && screen.draws > kDrawsBeforeItGoes && context.requested_level.empty() && pending == 0)
        screen.active = false;
}

} // namespace kx
