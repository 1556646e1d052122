#pragma once
// The interface library's names that differ between the release the engine is written against
// (1.91: named keys, the nav cursor, mouse sources) and the one Debian ships (1.86: a key map
// into KeysDown, gamepad navigation inputs, the nav highlight). The engine's own key names are
// these; this table is the one place that knows how the library in use spells them, so nothing
// else in the tree names a version's identifier. Only engine/ui includes it.
#include <imgui.h>
#include <imgui_internal.h>

namespace kx::ui {

// The keys and pad buttons the interface reads and scripts simulate, by their 1.91 names.
enum class Key : unsigned char {
    Tab,
    LeftArrow,
    RightArrow,
    UpArrow,
    DownArrow,
    Backspace,
    Space,
    Enter,
    Escape,
    GamepadFaceDown,   // A / cross
    GamepadFaceRight,  // B / circle
    GamepadDpadLeft,
    GamepadDpadRight,
    GamepadDpadUp,
    GamepadDpadDown,
    GamepadLStickUp,
    GamepadLStickDown,
};

namespace compat {

// The colour of the keyboard and pad focus frame (1.91: ImGuiCol_NavCursor).
inline constexpr ImGuiCol kColNavCursor = ImGuiCol_NavHighlight;

inline bool IsKeyboardKey(Key key) { return key <= Key::Escape; }

// The keyboard key's slot in io.KeysDown (1.86 reaches it through the key map).
inline int KeyboardIndex(Key key) {
    static constexpr ImGuiKey_ kKeys[] = {ImGuiKey_Tab,       ImGuiKey_LeftArrow, ImGuiKey_RightArrow,
                                          ImGuiKey_UpArrow,   ImGuiKey_DownArrow, ImGuiKey_Backspace,
                                          ImGuiKey_Space,     ImGuiKey_Enter,     ImGuiKey_Escape};
    return ImGui::GetIO().KeyMap[kKeys[static_cast<int>(key)]];
}

// The pad button's navigation input (1.86 has no gamepad keys of its own).
inline ImGuiNavInput PadInput(Key key) {
    switch (key) {
    case Key::GamepadFaceDown:
        return ImGuiNavInput_Activate;
    case Key::GamepadFaceRight:
        return ImGuiNavInput_Cancel;
    case Key::GamepadDpadLeft:
        return ImGuiNavInput_DpadLeft;
    case Key::GamepadDpadRight:
        return ImGuiNavInput_DpadRight;
    case Key::GamepadDpadUp:
        return ImGuiNavInput_DpadUp;
    case Key::GamepadDpadDown:
        return ImGuiNavInput_DpadDown;
    case Key::GamepadLStickUp:
        return ImGuiNavInput_LStickUp;
    default:
        return ImGuiNavInput_LStickDown;
    }
}

// Whether the key or pad button is held this frame.
inline bool KeyHeld(Key key) {
    const ImGuiIO& io = ImGui::GetIO();
    if (IsKeyboardKey(key)) {
        const int index = KeyboardIndex(key);
        return index >= 0 && index < IM_ARRAYSIZE(io.KeysDown) && io.KeysDown[index];
    }
    return io.NavInputs[PadInput(key)] > 0.0f;
}

// Whether it went down this frame (no repeat).
inline bool KeyPressed(Key key) {
    if (IsKeyboardKey(key)) {
        const int index = KeyboardIndex(key);
        return index >= 0 && ImGui::IsKeyPressed(index, false);
    }
    return ImGui::IsNavInputTest(PadInput(key), ImGuiInputReadMode_Pressed);
}

// Sets a keyboard key's state in the input record.
inline void SetKeyDown(Key key, bool down) {
    const int index = KeyboardIndex(key);
    ImGuiIO& io = ImGui::GetIO();
    if (index >= 0 && index < IM_ARRAYSIZE(io.KeysDown)) io.KeysDown[index] = down;
}

// Sets a pad button's state for this frame (1.86 clears the pad's inputs at every frame's end).
inline void SetPadDown(Key key, bool down) { ImGui::GetIO().NavInputs[PadInput(key)] = down ? 1.0f : 0.0f; }

// Enter activates the focused item as it does in 1.91 (1.86 only starts text input with it and
// leaves buttons, boxes and tree nodes to Space). Called between the back ends' new frame, which
// clears the navigation inputs, and the library's.
inline void ActivateWithEnter() {
    ImGuiIO& io = ImGui::GetIO();
    if (!(io.ConfigFlags & ImGuiConfigFlags_NavEnableKeyboard)) return;
    const auto held = [&io](int index) { return index >= 0 && index < IM_ARRAYSIZE(io.KeysDown) && io.KeysDown[index]; };
    if (held(io.KeyMap[ImGuiKey_Enter]) || held(io.KeyMap[ImGuiKey_KeyPadEnter]))
        io.NavInputs[ImGuiNavInput_Activate] = 1.0f;
}

// The keyboard and pad focus frame shown or hidden (1.91: SetNavCursorVisible).
inline void SetNavCursorVisible(bool visible) { ImGui::GetCurrentContext()->NavDisableHighlight = !visible; }
inline bool NavCursorVisible() { return !ImGui::GetCurrentContext()->NavDisableHighlight; }

// A run without a window: every key of the library stands for itself (1.86 reaches keys through
// a key map that its back ends fill).
inline void MapKeysToThemselves() {
    ImGuiIO& io = ImGui::GetIO();
    for (int key = 0; key < ImGuiKey_COUNT; ++key) io.KeyMap[key] = key;
}

// Whether the last mouse input came from a touch screen (1.86 doesn't tell the sources apart).
inline bool MouseFromTouch() { return false; }
// The mouse's input marked as coming from a mouse (1.86 has one source only).
inline void SetMouseSourceMouse() {}

} // namespace compat
} // namespace kx::ui
