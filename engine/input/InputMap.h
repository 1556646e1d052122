#pragma once
// Input actions, their bindings and the contexts they belong to.
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kx {

// One named action: the bindings that drive it and its state of this frame.
struct InputAction {
    std::string context = "default";
    std::vector<std::string> bindings;
    float value = 0.0f;
    bool down = false;
    bool pressed = false;
    bool released = false;
};

class InputMap {
public:
    InputMap();
    ~InputMap();
    InputMap(const InputMap&) = delete;
    InputMap& operator=(const InputMap&) = delete;

    // The built-in definitions; more come from a level's JSON.
    void LoadBuiltInDefinitions();

    std::string active_context = "default";
    std::string definitions_file;
    std::function<void(int pad)> pad_hook;
    std::unordered_map<std::string, InputAction> actions;
};

} // namespace kx
