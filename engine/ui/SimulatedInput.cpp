#include "ui/SimulatedInput.h"

#include <algorithm>
#include <array>
#include <vector>

#include "ui/ImGuiCompat.h"
#include "ui/ScriptInterface.h"

namespace kx::ui {

namespace {

constexpr int kKeys = static_cast<int>(Key::GamepadLStickDown) + 1;

struct Tap {
    Key key;
    unsigned long frame;  // the frame it went down in
};

// What scripts simulate, kept across frames: the pointer until the real mouse moves, pad
// buttons held (the library clears the pad's inputs every frame), and taps to release.
struct Simulation {
    unsigned long frames_begun = 0;
    bool pointer = false;
    float x = 0.0f, y = 0.0f;
    bool pointer_down = false;
    bool real_seen = false;
    bool real_pos_seen = false;
    ImVec2 real_pos{0.0f, 0.0f};  // the last position the back end read, while it read one
    bool real_down = false;
    std::array<bool, kKeys> pad_held{};
    std::vector<Tap> taps;
    bool gamepad = false;
} g_sim;

void RemoveTap(Key key) {
    std::erase_if(g_sim.taps, [&](const Tap& t) { return t.key == key; });
}

} // namespace

std::optional<Key> ParseSimulatedKey(std::string_view name, bool pad) {
    struct Row {
        std::string_view name;
        std::optional<Key> key, pad;
    };
    static const Row kRows[] = {
        {"down", Key::DownArrow, Key::GamepadDpadDown},  {"up", Key::UpArrow, Key::GamepadDpadUp},
        {"left", Key::LeftArrow, Key::GamepadDpadLeft},  {"right", Key::RightArrow, Key::GamepadDpadRight},
        {"enter", Key::Enter, std::nullopt},             {"space", Key::Space, std::nullopt},
        {"escape", Key::Escape, std::nullopt},           {"tab", Key::Tab, std::nullopt},
        {"backspace", Key::Backspace, std::nullopt},     {"a", std::nullopt, Key::GamepadFaceDown},
        {"b", std::nullopt, Key::GamepadFaceRight},
    };
    for (const Row& row : kRows)
        if (row.name == name) return pad ? row.pad : row.key;
    return std::nullopt;
}

void ApplySimulatedInput(std::span<const SimulatedEvent> events) {
    if (events.empty() || !ImGui::GetCurrentContext()) return;
    ImGuiIO& io = ImGui::GetIO();
    for (const SimulatedEvent& e : events) {
        switch (e.kind) {
        case SimulatedEvent::Kind::Mouse:
            compat::SetMouseSourceMouse();
            g_sim.pointer = true;
            g_sim.x = e.x;
            g_sim.y = e.y;
            g_sim.pointer_down = e.down;
            io.MousePos = ImVec2(e.x, e.y);
            io.MouseDown[0] = e.down;
            break;
        case SimulatedEvent::Kind::Key:
            io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
            compat::SetKeyDown(e.key, e.down);
            RemoveTap(e.key);
            if (e.tap) g_sim.taps.push_back({e.key, g_sim.frames_begun});
            break;
        case SimulatedEvent::Kind::Pad:
            io.ConfigFlags |= ImGuiConfigFlags_NavEnableGamepad;
            g_sim.gamepad = true;
            RemoveTap(e.key);
            g_sim.pad_held[static_cast<int>(e.key)] = e.down && !e.tap;
            if (e.tap) g_sim.taps.push_back({e.key, g_sim.frames_begun});
            break;
        case SimulatedEvent::Kind::Text:
            io.AddInputCharactersUTF8(e.text.c_str());
            break;
        }
    }
}

namespace detail {

void ReleaseTappedInput() {
    const unsigned long frame = g_sim.frames_begun;
    for (const Tap& tap : g_sim.taps)
        if (tap.frame < frame && compat::IsKeyboardKey(tap.key)) compat::SetKeyDown(tap.key, false);
    std::erase_if(g_sim.taps, [&](const Tap& t) { return t.frame < frame; });
    ++g_sim.frames_begun;
}

void ReapplySimulatedInput(bool backend_reads_devices, bool window_focused) {
    ImGuiIO& io = ImGui::GetIO();
    if (backend_reads_devices) {
        // The real mouse took over when a button changed since the last frame, or when it moved
        // while the window had the focus. Positions read without the focus (the pointer crossing
        // over, another window warping it) or none at all are not the mouse moving; a position
        // read again is held against the last one read.
        const ImVec2 pos = io.MousePos;
        const bool down = io.MouseDown[0];
        const bool read = window_focused && ImGui::IsMousePosValid(&pos);
        const bool moved = read && g_sim.real_pos_seen && (pos.x != g_sim.real_pos.x || pos.y != g_sim.real_pos.y);
        if (g_sim.pointer && g_sim.real_seen && (moved || down != g_sim.real_down)) g_sim.pointer = false;
        g_sim.real_seen = true;
        if (read) {
            g_sim.real_pos_seen = true;
            g_sim.real_pos = pos;
        }
        g_sim.real_down = down;
    }
    if (g_sim.pointer) {
        io.MousePos = ImVec2(g_sim.x, g_sim.y);
        io.MouseDown[0] = g_sim.pointer_down;
    }
    bool pad = false;
    for (int k = 0; k < kKeys; ++k) {
        const Key key = static_cast<Key>(k);
        if (compat::IsKeyboardKey(key)) continue;
        if (g_sim.pad_held[k]) {
            compat::SetPadDown(key, true);
            pad = true;
        }
    }
    // Taps of this frame (stamped before it began) are down for it alone.
    for (const Tap& tap : g_sim.taps)
        if (!compat::IsKeyboardKey(tap.key) && tap.frame + 1 == g_sim.frames_begun) {
            compat::SetPadDown(tap.key, true);
            pad = true;
        }
    if (pad || g_sim.gamepad) io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
}

void ResetSimulatedInput() { g_sim = Simulation{}; }

} // namespace detail
} // namespace kx::ui
