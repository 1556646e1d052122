#pragma once
// An input map over a headless window, stepped frame by frame the way the application's "Input"
// phase steps it. Keys and mouse buttons are injected into the window; the gamepad is the
// simulated pad (no real pad exists under the test display).
#include <string>

#include <gtest/gtest.h>
#include <glm/geometric.hpp>

#include <nlohmann/json.hpp>

#include "base/Window.h"
#include "input/InputMap.h"

namespace inputtest {

inline constexpr float kDt = 1.0f / 60.0f;

struct Rig {
    kx::Window window;
    kx::InputMap map;

    Rig() { window.InitHeadless(1920, 1080); }

    void Frame(float dt = kDt) {
        window.PollInput();
        map.Update(&window, dt);
    }
    void Frames(int n, float dt = kDt) {
        for (int i = 0; i < n; ++i) Frame(dt);
    }
    void Key(int key, bool down) { window.InjectKey(key, down); }
    void Mouse(int button, bool down) { window.InjectMouseButton(button, down); }
    void PadButton(int button, bool down) {
        map.injected_pad.active = true;
        map.injected_pad.buttons[static_cast<size_t>(button)] = down;
    }
    void Stick(int axis, float value) {
        map.injected_pad.active = true;
        map.injected_pad.sticks[static_cast<size_t>(axis)] = value;
    }
    // Loads definitions; the test fails on a refusal.
    void Load(const char* definitions) {
        std::string error;
        EXPECT_TRUE(map.actions.Load(nlohmann::json::parse(definitions), &error)) << error;
    }
    int32_t Action(const char* name) const { return map.actions.FindAction(name); }
    uint32_t Events(const char* name) const {
        const int32_t index = Action(name);
        return index < 0 ? 0u : map.actions.actions[static_cast<size_t>(index)].event_flags;
    }
};

} // namespace inputtest
