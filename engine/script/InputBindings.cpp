// The input table: keys, buttons, the pointer and the built-in actions; faked input; presets;
// and the data-defined actions and contexts with their callbacks, glyphs and rebinding. Without
// an input map (a dedicated server, a bot) every query answers its neutral value.
#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/Files.h"
#include "base/Window.h"
#include "input/InputMap.h"
#include "script/ApiSurface.h"
#include "script/InputTable.h"
#include "script/ScriptConversions.h"
#include "script/ScriptFiles.h"
#include "script/ScriptJson.h"
#include "ui/Prompts.h"

namespace kx {

namespace {

using json = nlohmann::json;

// The cap is 16 shifted left by 20 bits, 16,777,216 bytes (16 MiB). input.load hands it to the
// file reader, and the cast comes before the shift so the arithmetic is done in 64 bits.
constexpr uint64_t kMaxDefinitionsFileBytes = uint64_t(16) << 20;

// Null when there is no game context or when the context has no input map. Callers test the result
// before using it. A result that isn't null also proves host.context is set, which some functions
// below rely on.
InputMap* MapOf(ScriptSystem::Impl& host) { return host.context ? host.context->input : nullptr; }
Window* WindowOf(ScriptSystem::Impl& host) { return host.context ? host.context->window : nullptr; }

// Makes an owned copy, because a view into a Lua string needn't be zero-terminated and the lookups
// below are handed std::string names.
std::string Text(std::string_view view) { return std::string(view.data(), view.size()); }

// The length is passed along, so a zero byte inside the text doesn't cut the Lua string short.
void PushString(lua_State* L, const std::string& text) { lua_pushlstring(L, text.data(), text.size()); }

// Accepts MOUSE1 and MOUSE2 in any letter case and writes a zero-based button: "mouse2" gives '2'
// - '1' = 1. `button` is written only on a match, so callers must not read it after false.
bool IsMouseButtonName(std::string_view name, int& button) {
    if (name.size() != 6) return false;
    static constexpr char kMouse[] = "MOUSE";
    for (size_t i = 0; i < 5; ++i) {
        // Folds ASCII letters by hand, so the result doesn't depend on the C locale.
        const char c = name[i] >= 'a' && name[i] <= 'z' ? static_cast<char>(name[i] - 'a' + 'A') : name[i];
        if (c != kMouse[i]) return false;
    }
    if (name[5] != '1' && name[5] != '2') return false;
    button = name[5] - '1';
    return true;
}

// Only `text` is folded to lower case, so `prefix` must be passed in lower case already. "KEY:e"
// matches "key:", but a prefix written "KEY:" would match no text.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// The action lookup of the state functions: its index, or -1 after the warning under `who`.
int32_t LookUpAction(ScriptSystem::Impl& host, const InputMap& map, std::string_view name, const char* who) {
    // A miss is reported here and still returned as -1. Several state queries hand that -1
    // straight to InputActions, so its state methods must go on accepting a negative index.
    const int32_t index = map.actions.FindAction(Text(name));
    if (index < 0) host.ReportError(who, "no input action \"" + Text(name) + "\"");
    return index;
}

// The context counterpart of LookUpAction. Index 0 is a valid result and means the built-in table,
// so callers that can't work on that table have to test for it separately.
int32_t LookUpContext(ScriptSystem::Impl& host, const InputMap& map, std::string_view name, const char* who) {
    const int32_t index = map.actions.FindContext(Text(name));
    if (index < 0) host.ReportError(who, "no input context \"" + Text(name) + "\"");
    return index;
}

// The device kind a name asks glyphs for; -1 (the current device) for none or an unknown name.
int32_t DeviceArgument(lua_State* L, int index) {
    DeviceKind kind;
    // The type is tested first because lua_tostring also accepts a number and rewrites it in place
    // on the stack as a string.
    if (lua_type(L, index) == LUA_TSTRING && InputActions::ParseDevice(lua_tostring(L, index), kind))
        return static_cast<int32_t>(kind);
    return -1;
}

// Loads definitions; a loader's refusal is the warning under `who`.
bool LoadDefinitions(ScriptSystem::Impl& host, InputMap& map, const json& definitions, const char* who) {
    // The definitions are marked as coming from a script, whether they were built from a Lua table
    // or read from a file by input.load.
    std::string error;
    if (map.actions.Load(definitions, &error, InputActions::DefinitionSource::Script)) return true;
    host.ReportError(who, error);
    return false;
}

// ---- input.simulate

// The n-th extra argument as a value: a boolean as 1 or 0, a number as itself, `fallback` when
// missing; anything else (nil given too) raises the number conversion's error.
float SimulatedValue(lua_State* L, int n, float fallback) {
    // Argument 1 is the simulated name, so extra argument n sits at stack index n + 1. The check
    // against lua_gettop counts an explicit nil as present, which is why nil reaches CheckNumber
    // and not the fallback.
    const int index = 1 + n;
    if (index > lua_gettop(L)) return fallback;
    if (lua_type(L, index) == LUA_TBOOLEAN) return lua_toboolean(L, index) ? 1.0f : 0.0f;
    return lua::CheckNumber(L, index);
}

// Puts the controls at rest but leaves `active` and `name` alone, so callers decide those.
// Triggers rest at -1 and not 0, because their axis runs from -1 (released) to 1 (fully pulled).
void ClearPad(InjectedPad& pad) {
    pad.buttons.fill(false);
    pad.sticks.fill(0.0f);
    pad.triggers = {-1.0f, -1.0f};
    pad.in_use = false;
}

// The simulated gamepad, on and in use.
InjectedPad& PadInUse(InputMap& map) {
    // Only the first use clears the pad. Later calls keep what is already held, so a script can
    // press a button, then push a stick, and have both in effect together.
    if (!map.injected_pad.active) {
        map.injected_pad.active = true;
        ClearPad(map.injected_pad);
    }
    map.injected_pad.in_use = true;
    return map.injected_pad;
}

// Index 0 of each pair is the left hand and index 1 the right. Any VR control simulated here also
// marks the controllers as present, so a script needn't send "vr" first.
void SimulateVr(lua_State* L, InputMap& map, int32_t code) {
    VrControllerState& vr = map.vr;
    vr.present = true;
    switch (code) {
    case 0: vr.trigger[0] = SimulatedValue(L, 1, 1.0f); break;
    case 1: vr.trigger[1] = SimulatedValue(L, 1, 1.0f); break;
    case 2: vr.grip[0] = SimulatedValue(L, 1, 1.0f); break;
    case 3: vr.grip[1] = SimulatedValue(L, 1, 1.0f); break;
    // Buttons are stored as on or off: a value must be above 0.5 to press, so exactly 0.5
    // releases. Triggers and grips keep the number as given.
    case 4: vr.lower_button[1] = SimulatedValue(L, 1, 1.0f) > 0.5f; break;  // A, right hand
    case 5: vr.upper_button[1] = SimulatedValue(L, 1, 1.0f) > 0.5f; break;  // B
    case 6: vr.lower_button[0] = SimulatedValue(L, 1, 1.0f) > 0.5f; break;  // X, left hand
    case 7: vr.upper_button[0] = SimulatedValue(L, 1, 1.0f) > 0.5f; break;  // Y
    case 8: vr.stick_click[0] = SimulatedValue(L, 1, 1.0f) > 0.5f; break;
    case 9: vr.stick_click[1] = SimulatedValue(L, 1, 1.0f) > 0.5f; break;
    case 10:
    case 11: {
        // Both axes fall back to 0, so naming a stick without values centres it. Code 10 lands in
        // stick[0] and code 11 in stick[1], with y kept as given, unlike the gamepad sticks.
        const float x = SimulatedValue(L, 1, 0.0f), y = SimulatedValue(L, 2, 0.0f);
        vr.stick[code - 10] = glm::vec2(x, y);
        break;
    }
    default: break;
    }
}

// A gamepad or VR name: true when it was one (handled or warned).
void SimulatePadOrVr(lua_State* L, ScriptSystem::Impl& host, InputMap& map, Window* window, const std::string& name) {
    if (name == "pad_name") {
        // A missing name, or one that isn't a string, resets the simulated pad's name to empty.
        map.injected_pad.name = lua_type(L, 2) == LUA_TSTRING ? lua_tostring(L, 2) : "";
        return;
    }
    if (name == "pad") {
        map.injected_pad.active = SimulatedValue(L, 1, 1.0f) > 0.0f;
        // Clearing happens when switching on as well as off, so "pad" also serves to let go of
        // everything held. The name set through "pad_name" survives.
        ClearPad(map.injected_pad);
        return;
    }
    if (name == "vr") {
        const bool on = SimulatedValue(L, 1, 1.0f) > 0.0f;
        // The whole state is replaced before `present` is set, so sending "vr" again drops every
        // simulated trigger, grip, button and stick.
        map.vr = VrControllerState{};
        map.vr.present = on;
        return;
    }
    if (name == "mouse:wheel") {
        const float v = SimulatedValue(L, 1, 1.0f);
        // Wheel steps add up: two calls with 1 before the window takes them leave 2 waiting.
        if (window) window->injected_scroll.y += v;
        return;
    }
    InputBinding binding;
    std::string message;
    // The name must parse to exactly one plain input. A name that parses but is composite, or has
    // several inputs, can leave `message` empty, and then the general wording is used.
    if (!InputActions::ParseBinding(name, binding, &message) || binding.composite || binding.inputs.size() != 1) {
        host.ReportError("input.simulate", message.empty() ? "\"" + name + "\": a gamepad's or a VR controller's" : message);
        return;
    }
    const DeviceInput input = binding.inputs.front();
    if (input.device == InputDevice::PadButton && input.code >= 0 && input.code < 15) {
        // The value is read before PadInUse is called, so a bad argument raises its error before
        // the simulated pad is switched on. The other gamepad branches keep the same order.
        const float v = SimulatedValue(L, 1, 1.0f);
        PadInUse(map).buttons[static_cast<size_t>(input.code)] = v > 0.5f;
    } else if (input.device == InputDevice::PadAxis && (input.code == 100 || input.code == 101)) {
        // Codes 100 and 101 are whole sticks taking x and y. Each fills two neighbouring slots:
        // 100 writes sticks[0] and sticks[1], 101 writes sticks[2] and sticks[3].
        const float x = SimulatedValue(L, 1, 0.0f), y = SimulatedValue(L, 2, 0.0f);
        InjectedPad& pad = PadInUse(map);
        const size_t at = input.code == 100 ? 0 : 2;
        pad.sticks[at] = x;
        // Scripts give up as positive while the pad state holds down as positive, so y changes
        // sign: (0.5, 1) is stored as (0.5, -1).
        pad.sticks[at + 1] = -y;
    } else if (input.device == InputDevice::PadAxis && (input.code == 4 || input.code == 5)) {
        const float v = SimulatedValue(L, 1, 1.0f);
        // Maps the script's 0 to 1 onto the trigger axis: 0 becomes -1, 0.5 becomes 0 and 1
        // becomes 1. The subtraction turns codes 4 and 5 into trigger slots 0 and 1.
        PadInUse(map).triggers[static_cast<size_t>(input.code - 4)] = v * 2.0f - 1.0f;
    } else if (input.device == InputDevice::PadAxis && input.code >= 0 && input.code <= 3) {
        const float v = SimulatedValue(L, 1, 0.0f);
        // Single stick axes: even codes are x and keep their sign, odd codes are y and are flipped
        // as for a whole stick. Code 3 with 0.5 stores -0.5 in sticks[3].
        PadInUse(map).sticks[static_cast<size_t>(input.code)] = input.code % 2 == 0 ? v : -v;
    } else if (input.device == InputDevice::PadAxis && input.code == 102) {
        // The d-pad as a whole parses as one axis input, but the simulated pad holds it only as
        // separate buttons, so the script is told which names to use.
        host.ReportError("input.simulate", "the d-pad is its buttons: pad:dpad_up ...");
    } else if (input.device == InputDevice::Vr) {
        SimulateVr(L, map, input.code);
    } else {
        host.ReportError("input.simulate", "\"" + name + "\": a gamepad's or a VR controller's");
    }
}

void InjectKeyChecked(ScriptSystem::Impl& host, Window* window, int key, bool down, const std::string& name) {
    // The range is checked before the window, so an unknown key is reported even when there is no
    // window to receive it.
    if (key < 0 || key >= kWindowKeyCount) {
        host.ReportError("input.simulate", "unknown key \"" + name + "\"");
        return;
    }
    if (window) window->InjectKey(key, down);
}

// Keys and mouse buttons: a "key:" or "mouse:" binding, a built-in action's key or button,
// MOUSE1 and MOUSE2, then key names.
void SimulateKeyOrButton(lua_State* L, ScriptSystem::Impl& host, InputMap* map, Window* window, const std::string& name) {
    // A missing second argument means press. A given one follows Lua truth: false and an explicit
    // nil release, while 0 counts as true and presses.
    const bool down = lua_gettop(L) < 2 || lua_toboolean(L, 2);
    if (StartsWithNoCase(name, "key:") || StartsWithNoCase(name, "mouse:")) {
        InputBinding binding;
        std::string message;
        if (!InputActions::ParseBinding(name, binding, &message)) {
            host.ReportError("input.simulate", message);
            return;
        }
        // front() on an empty list is undefined, so an empty binding gets a default input here and
        // is then turned away by the size tests below.
        const DeviceInput input = binding.inputs.empty() ? DeviceInput{} : binding.inputs.front();
        if (binding.inputs.size() == 1 && input.device == InputDevice::Key) {
            // A chord or any other binding with more than one input isn't injected piece by piece;
            // it falls through to the warning.
            InjectKeyChecked(host, window, input.code, down, name);
        } else if (binding.inputs.size() == 1 && input.device == InputDevice::MouseButton && input.code >= 0 &&
                   input.code < kWindowButtonCount) {
            if (window) window->InjectMouseButton(input.code, down);
        } else {
            host.ReportError("input.simulate", "\"" + name + "\": a key or a mouse button (or \"look\" for the mouse)");
        }
        return;
    }
    int32_t action = -1;
    // Built-in actions are tried before plain key names, so a name that is both an action and a
    // key injects whatever that action is bound to.
    if (map && ActionIndex(name, action)) {
        const BindingSlots& slots = map->bindings[static_cast<size_t>(action)];
        // The key in slot 0 wins, and the mouse button in slot 2 is used only when there is no
        // such key. With neither bound, nothing is injected and nothing is reported.
        if (slots[0] >= 0)
            InjectKeyChecked(host, window, slots[0], down, name);
        else if (slots[2] >= 0 && slots[2] < kWindowButtonCount && window)
            window->InjectMouseButton(slots[2], down);
        return;
    }
    int button = 0;
    if (IsMouseButtonName(name, button)) {
        if (window) window->InjectMouseButton(button, down);
        return;
    }
    const int key = KeyCodeFromName(name);
    // KeyCodeFromName answers a negative code for a name it doesn't know. InjectKeyChecked then
    // tests the upper bound as well.
    if (key < 0) {
        host.ReportError("input.simulate", "unknown key \"" + name + "\"");
        return;
    }
    InjectKeyChecked(host, window, key, down, name);
}

// The phase bits of an on_action word list: each word found as a part of the text.
uint32_t PhaseMask(std::string_view words) {
    uint32_t mask = 0;
    if (words.find("started") != std::string_view::npos) mask |= kEventStarted;
    if (words.find("ongoing") != std::string_view::npos) mask |= kEventOngoing;
    if (words.find("triggered") != std::string_view::npos) mask |= kEventTriggered;
    if (words.find("completed") != std::string_view::npos) mask |= kEventCompleted;
    // The shorter "cancel" is searched for, so both "canceled" and "cancelled" set the bit.
    if (words.find("cancel") != std::string_view::npos) mask |= kEventCanceled;
    // A text with no known word falls back to triggered, so a subscription never ends up with an
    // empty mask. "started completed" gives just those two bits.
    return mask ? mask : kEventTriggered;
}

// The first context's bindings are the built-in table: one key, mouse button or pad button.
bool RebindBuiltin(ScriptSystem::Impl& host, InputMap& map, const std::string& action, const std::string& text) {
    static const char* const kOneInput = "the built-in actions take one key, button or pad button";
    int32_t index = -1;
    if (!ActionIndex(action, index)) {
        host.ReportError("input.rebind", kOneInput);
        return false;
    }
    InputBinding binding;
    std::string message;
    if (!InputActions::ParseBinding(text, binding, &message)) {
        host.ReportError("input.rebind", message.empty() ? kOneInput : message);
        return false;
    }
    // A slot holds one code, so composites and chords have no place to go here even when they
    // parse.
    if (binding.composite || binding.inputs.size() != 1) {
        host.ReportError("input.rebind", kOneInput);
        return false;
    }
    BindingSlots& slots = map.bindings[static_cast<size_t>(index)];
    const DeviceInput input = binding.inputs.front();
    switch (input.device) {
    case InputDevice::Key:
        // A key replaces the whole keyboard and mouse side: slots 1 and 2 are emptied so the
        // former key or button stops working. Slot 3, the gamepad's, is left as it was.
        slots[0] = input.code;
        slots[1] = -1;
        slots[2] = -1;
        return true;
    case InputDevice::MouseButton:
        slots[0] = -1;
        slots[1] = -1;
        // The mirror of the key case: the button goes to slot 2 and both key slots are emptied,
        // since InputSimulate prefers slot 0 and would otherwise still press the old key.
        slots[2] = input.code;
        return true;
    case InputDevice::PadButton:
        // Only the gamepad slot changes, so the action keeps its key or mouse button beside it.
        slots[3] = input.code;
        return true;
    case InputDevice::PadAxis:
        if (input.code == 4 || input.code == 5) {
            // Triggers are axes, not buttons, so they are stored in the same slot as special
            // marker values. Sticks and the d-pad as a whole leave the switch and end in the
            // warning below.
            slots[3] = input.code == 4 ? kPadSlotLeftTrigger : kPadSlotRightTrigger;
            return true;
        }
        break;
    default:
        break;
    }
    host.ReportError("input.rebind", "the built-in actions take a key, a mouse button or a gamepad button");
    return false;
}

} // namespace

// ---- devices and the built-in actions

bool InputDown(ScriptSystem::Impl& host, std::string_view name, bool pressed) {
    InputMap* map = MapOf(host);
    // Only the built-in lookup needs the map. With a window but no map, mouse buttons and keys can
    // still be read.
    if (map) {
        const int32_t index = BuiltinActionOf(name);
        if (index >= 0) return pressed ? map->Pressed(index) : map->Down(index);
    }
    Window* window = WindowOf(host);
    int button = 0;
    if (IsMouseButtonName(name, button)) return window && (pressed ? window->MousePressed(button) : window->MouseDown(button));
    const int key = KeyCodeFromName(Text(name));
    if (key < 0 || !window) return false;
    return pressed ? window->KeyPressed(key) : window->KeyDown(key);
}

int32_t BuiltinActionOf(std::string_view name) {
    // The match is exact, letter case included, and the first hit is returned. The index also
    // addresses map->bindings and map->hold_to_toggle.
    for (int32_t i = 0; i < kBuiltinActionCount; ++i)
        if (name == ActionName(i)) return i;
    return -1;
}

namespace api {

int InputDownBody(lua_State* L, ScriptSystem::Impl& host) {
    lua_pushboolean(L, InputDown(host, lua::CheckString(L, 1), false));
    return 1;
}

int InputPressedBody(lua_State* L, ScriptSystem::Impl& host) {
    lua_pushboolean(L, InputDown(host, lua::CheckString(L, 1), true));
    return 1;
}

int InputMove(lua_State* L, ScriptSystem::Impl& host) {
    const glm::vec2 move = MapOf(host) ? MapOf(host)->MoveValue() : glm::vec2(0.0f);
    lua_pushnumber(L, move.x);
    lua_pushnumber(L, move.y);
    return 2;
}

int InputPointer(lua_State* L, ScriptSystem::Impl& host) {
    float x = 0.0f, y = 0.0f;
    const char* source = "mouse";
    const GameContext* context = host.context;
    // A simulated pointer outranks everything, so a test gets the position it set even with a
    // headset or a mouse active. It is reported as coming from "mouse".
    if (host.simulated_pointer.set) {
        x = host.simulated_pointer.x;
        y = host.simulated_pointer.y;
    } else if (context && context->vr_active && (context->vr_hands[1].pointer_hit || context->vr_hands[0].pointer_hit)) {
        // The right hand wins when both hands point at something; the left is used only when the
        // right has no hit.
        const int hand = context->vr_hands[1].pointer_hit ? 1 : 0;
        x = context->vr_hands[hand].pointer_x;
        y = context->vr_hands[hand].pointer_y;
        source = hand == 1 ? "right" : "left";
    } else if (const Window* window = WindowOf(host)) {
        // The last resort is the window's cursor. With no window either, the answer stays 0, 0,
        // "mouse".
        x = static_cast<float>(window->cursor.x);
        y = static_cast<float>(window->cursor.y);
    }
    lua_pushnumber(L, x);
    lua_pushnumber(L, y);
    lua_pushstring(L, source);
    return 3;
}

int InputGamepad(lua_State* L, ScriptSystem::Impl& host) {
    // Reads the connection flag of the map's `pad`, not the `active` flag of the simulated one.
    lua_pushboolean(L, MapOf(host) && MapOf(host)->pad.connected);
    return 1;
}

int InputSimulate(lua_State* L, ScriptSystem::Impl& host) {
    const std::string name = Text(lua::CheckString(L, 1));
    const int extra = lua_gettop(L) - 1;
    Window* window = WindowOf(host);
    if (name == "pointer") {
        // Two numbers place the pointer: ("pointer", 10, 20) sets x to 10 and y to 20. Fewer
        // arguments, or a second one that isn't a number, give the pointer back to the real
        // devices.
        if (extra >= 2 && lua_type(L, 2) == LUA_TNUMBER) {
            host.simulated_pointer.x = lua::CheckNumber(L, 2);
            host.simulated_pointer.y = SimulatedValue(L, 2, 0.0f);
            host.simulated_pointer.set = true;
        } else {
            host.simulated_pointer.set = false;
        }
        return 0;
    }
    if (name == "look") {
        const float dx = SimulatedValue(L, 1, 0.0f);
        const float dy = extra >= 2 ? SimulatedValue(L, 2, 0.0f) : 0.0f;
        // Motion adds up in the window instead of replacing it, so several calls before it is
        // consumed combine: (3, 0) then (2, 1) leave (5, 1).
        if (window) window->injected_motion += glm::vec2(dx, dy);
        return 0;
    }
    InputMap* map = MapOf(host);
    // The prefix test is case-sensitive and takes any name beginning with "pad". "mouse:wheel" has
    // to be caught here, because the key and button path handles the other "mouse:" names and has
    // no wheel.
    const bool padOrVr = name.rfind("pad", 0) == 0 || name.rfind("vr:", 0) == 0 || name == "mouse:wheel" || name == "vr";
    if (map && padOrVr) {
        SimulatePadOrVr(L, host, *map, window, name);
        return 0;
    }
    SimulateKeyOrButton(L, host, map, window, name);
    return 0;
}

int InputLabel(lua_State* L, ScriptSystem::Impl& host) {
    const std::string name = Text(lua::CheckString(L, 1));
    const InputMap* map = MapOf(host);
    std::string label = "?";
    if (map) {
        const int32_t builtin = BuiltinActionOf(name);
        // In VR a built-in action is labelled with its controller control. A data-defined action
        // uses its glyph text in both modes, and a name that is neither stays "?". host.context
        // can't be null here, since the map came from it.
        if (builtin >= 0 && host.context->vr_active)
            label = ControlName(*map, builtin, true);
        else if (builtin >= 0 || map->actions.FindAction(name) >= 0)
            label = map->actions.GlyphText(name, -1);
    }
    PushString(L, label);
    return 1;
}

int InputPreset(lua_State* L, ScriptSystem::Impl& host) {
    InputMap* map = MapOf(host);
    if (!map) {
        lua_pushliteral(L, "");
        return 1;
    }
    if (lua_type(L, 1) == LUA_TSTRING) {
        const std::string name = lua_tostring(L, 1);
        // An unknown preset is reported, and the name returned below is whatever the map holds
        // after the attempt. Called without a string, the function is a plain query.
        if (!map->ApplyPreset(name)) host.ReportError("input.preset", "no preset \"" + name + "\"");
    }
    PushString(L, map->preset);
    return 1;
}

// ---- definitions and contexts

namespace {

// The bindings a script put into an action's definition: a "bindings" member (a list, a table's
// values or one value), or the table's own list part (a definition that reads as a list).
std::vector<const json*> BindingsGivenToAction(const json& definition) {
    // The pointers refer into `definition`, which must outlive the returned list and stay
    // unmodified meanwhile.
    std::vector<const json*> given;
    const json* list = &definition;
    if (definition.is_object()) {
        const auto member = definition.find("bindings");
        // An object without "bindings", or with a null one, gave no bindings. Its other members
        // are ordinary action settings and must not be taken for bindings.
        if (member == definition.end() || member->is_null()) return given;
        list = &*member;
    }
    if (list->is_array() || list->is_object()) {
        for (const json& element : *list) given.push_back(&element);
    } else {
        // A single value counts as a list of one, so bindings = "key:e" is reported just like
        // bindings = {"key:e"}.
        given.push_back(list);
    }
    return given;
}

// An action holds no bindings: a context binds inputs to it. Each binding given is said, with
// the binding parser's own message when it doesn't even read as one; false when any was given.
bool SayBindingsGivenToAction(ScriptSystem::Impl& host, const std::string& action, const json& definition) {
    const std::vector<const json*> given = BindingsGivenToAction(definition);
    for (const json* element : given) {
        InputBinding binding;
        std::string message;
        // Parsed only to choose the better message; the parsed binding itself is dropped.
        if (!InputActions::ParseBindingEntry(*element, binding, &message)) {
            host.ReportError("input.define_action", action + ": " + message);
            continue;
        }
        // A string is quoted as written, while a table is shown as JSON text, since
        // get<std::string> would throw on it.
        const std::string text = element->is_string() ? element->get<std::string>() : element->dump();
        host.ReportError("input.define_action", action + ": \"" + text +
                                                    "\" is not bound: a context binds an action's inputs "
                                                    "(input.define_context)");
    }
    return given.empty();
}

} // namespace

int InputDefineAction(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    InputMap* map = MapOf(host);
    if (!map) return PushNeutral(L, Neutral::False);
    const std::string name = Text(args[0].text);
    json given = args[1].given ? LuaToJson(L, args[1].index) : json::object();
    // `given` is copied, not moved, because the binding report below still needs it whole. A
    // definition that reads as a list becomes an empty object, so the action is still defined with
    // default settings.
    json definition = given.is_object() ? given : json::object();
    // Bindings are taken out before loading, so the loader sees only the action's own settings.
    definition.erase("bindings");
    json wrapped = {{"actions", json::object()}};
    // The loader takes whole documents, so the single action is wrapped as {"actions": {name:
    // definition}}.
    wrapped["actions"][name] = std::move(definition);
    const bool defined = LoadDefinitions(host, *map, wrapped, "input.define_action");
    // Called on its own line and not inside the && below, so the bindings are reported even when
    // loading failed. An action given bindings is therefore defined, yet the script gets false.
    const bool nothing_dropped = SayBindingsGivenToAction(host, name, given);
    lua_pushboolean(L, defined && nothing_dropped);
    return 1;
}

int InputDefineContext(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    InputMap* map = MapOf(host);
    if (!map) return PushNeutral(L, Neutral::False);
    json wrapped = {{"contexts", json::object()}};
    // Wrapped the same way as a single action, under "contexts", so that both share one loader.
    wrapped["contexts"][Text(args[0].text)] = LuaToJson(L, args[1].index);
    lua_pushboolean(L, LoadDefinitions(host, *map, wrapped, "input.define_context"));
    return 1;
}

int InputDefine(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    InputMap* map = MapOf(host);
    if (!map) return PushNeutral(L, Neutral::False);
    // Here the script's table is the whole document, with its own "actions" and "contexts"
    // members, so nothing is wrapped around it.
    lua_pushboolean(L, LoadDefinitions(host, *map, LuaToJson(L, args[0].index), "input.define"));
    return 1;
}

int InputLoad(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    InputMap* map = MapOf(host);
    if (!map) return PushNeutral(L, Neutral::False);
    const std::string given = Text(args[0].text);
    std::filesystem::path path;
    std::string why, text;
    // The path is resolved first, and the file is read only if that succeeds. Both failures share
    // one warning, with the resolver's reason on a second line when there is one.
    if (!ResolveScriptFile(host, given, false, path, why) ||
        ReadWholeFileChecked(path, text, kMaxDefinitionsFileBytes) != FileReadError::Ok) {
        host.ReportError("input.load", "can't open " + given + (why.empty() ? "" : "\n" + why));
        return PushNeutral(L, Neutral::False);
    }
    // With exceptions turned off, bad JSON comes back as a discarded value, which must be tested
    // before the document is used.
    const json definitions = json::parse(text, nullptr, false);
    if (definitions.is_discarded()) {
        host.ReportError("input.load", given + " isn't JSON");
        return PushNeutral(L, Neutral::False);
    }
    lua_pushboolean(L, LoadDefinitions(host, *map, definitions, "input.load"));
    return 1;
}

int InputPush(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    InputMap* map = MapOf(host);
    const std::string name = Text(args[0].text);
    // A missing map takes the same path as an unknown context, so this call warns where most
    // others quietly return their neutral value.
    if (!map || map->actions.FindContext(name) < 0) {
        host.ReportError("input.push", "no input context \"" + name + "\" (input.define_context first)");
        return PushNeutral(L, Neutral::False);
    }
    // INT32_MIN stands for "no priority given", so a script asking for exactly that number can't
    // be told apart from one that left it out.
    const int32_t priority = args[1].given ? Integer32(args[1].integer) : INT32_MIN;
    lua_pushboolean(L, map->actions.Push(name, priority));
    return 1;
}

int InputPop(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    InputMap* map = MapOf(host);
    // The null test comes first in the &&, so without a map nothing is popped and the answer is
    // false.
    lua_pushboolean(L, map && map->actions.Pop(Text(args[0].text)));
    return 1;
}

int InputIsActive(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    InputMap* map = MapOf(host);
    lua_pushboolean(L, map && map->actions.IsContextActive(Text(args[0].text)));
    return 1;
}

int InputActive(lua_State* L, ScriptSystem::Impl& host) {
    InputMap* map = MapOf(host);
    PushStringList(L, map ? map->actions.ActiveContexts() : std::vector<std::string>{});
    return 1;
}

int InputContexts(lua_State* L, ScriptSystem::Impl& host) {
    InputMap* map = MapOf(host);
    const size_t count = map ? map->actions.contexts.size() : 0;
    // The outer table is left on the stack while each context's table is built above it.
    // lua_setfield pops the value it stores and lua_rawseti pops the finished row, so only the
    // outer table remains to be returned.
    lua_createtable(L, static_cast<int>(count), 0);
    for (size_t i = 0; i < count; ++i) {
        const InputContext& c = map->actions.contexts[i];
        lua_createtable(L, 0, 5);
        PushString(L, c.name);
        lua_setfield(L, -2, "name");
        PushString(L, c.label);
        lua_setfield(L, -2, "label");
        lua_pushinteger(L, c.priority);
        lua_setfield(L, -2, "priority");
        lua_pushboolean(L, map->actions.IsContextActive(c.name));
        lua_setfield(L, -2, "active");
        lua_pushboolean(L, c.exclusive);
        lua_setfield(L, -2, "exclusive");
        // Lua lists start at 1, so context 0, the built-in table, is the script's first row.
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    return 1;
}

int InputHasAction(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    InputMap* map = MapOf(host);
    lua_pushboolean(L, map && map->actions.FindAction(Text(args[0].text)) >= 0);
    return 1;
}

// ---- action states

int InputValueBody(lua_State* L, ScriptSystem::Impl& host) {
    const std::string_view name = lua::CheckString(L, 1);
    glm::vec2 value(0.0f);
    // After a failed lookup Value is called with -1, so it has to cope with a negative index.
    // Without a map the zero vector is pushed and no warning is given.
    if (InputMap* map = MapOf(host)) value = map->actions.Value(LookUpAction(host, *map, name, "input.value"));
    lua_pushnumber(L, value.x);
    lua_pushnumber(L, value.y);
    return 2;
}

// The queried state is a template argument, so the four functions below differ only in the
// InputActions method and the name used in warnings. As with input.value, the method can receive
// -1.
template <bool (InputActions::*State)(int32_t) const> int ActionState(lua_State* L, ScriptSystem::Impl& host, const char* who) {
    const std::string_view name = lua::CheckString(L, 1);
    InputMap* map = MapOf(host);
    lua_pushboolean(L, map && (map->actions.*State)(LookUpAction(host, *map, name, who)));
    return 1;
}

int InputTriggered(lua_State* L, ScriptSystem::Impl& host) {
    return ActionState<&InputActions::Triggered>(L, host, "input.triggered");
}
int InputStarted(lua_State* L, ScriptSystem::Impl& host) {
    return ActionState<&InputActions::Started>(L, host, "input.started");
}
int InputCompleted(lua_State* L, ScriptSystem::Impl& host) {
    return ActionState<&InputActions::Completed>(L, host, "input.completed");
}
int InputOngoing(lua_State* L, ScriptSystem::Impl& host) {
    return ActionState<&InputActions::Ongoing>(L, host, "input.ongoing");
}

int InputHeld(lua_State* L, ScriptSystem::Impl& host) {
    const std::string_view name = lua::CheckString(L, 1);
    InputMap* map = MapOf(host);
    // Pushes a number even on failure, so scripts can compare the result without testing for nil.
    lua_pushnumber(L, map ? map->actions.Held(LookUpAction(host, *map, name, "input.held")) : 0.0f);
    return 1;
}

// The action's type decides what comes back: a button gives one boolean, a one-axis action one
// number, and a two-axis action two numbers. A missing action gives the single neutral false
// whatever type was expected.
int InputAction(lua_State* L, ScriptSystem::Impl& host) {
    const std::string_view name = lua::CheckString(L, 1);
    InputMap* map = MapOf(host);
    const int32_t index = map ? LookUpAction(host, *map, name, "input.action") : -1;
    if (index < 0) return PushNeutral(L, Neutral::False);
    const InputActions& actions = map->actions;
    const glm::vec2 value = actions.Value(index);
    switch (actions.actions[static_cast<size_t>(index)].type) {
    case ValueType::Button:
        // A button answers whether it triggered, the same as input.triggered, and not its raw
        // value.
        lua_pushboolean(L, actions.Triggered(index));
        return 1;
    case ValueType::Axis1D:
        lua_pushnumber(L, value.x);
        return 1;
    case ValueType::Axis2D:
        lua_pushnumber(L, value.x);
        lua_pushnumber(L, value.y);
        return 2;
    }
    return PushNeutral(L, Neutral::False);
}

// ---- callbacks

int InputOnAction(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    InputMap* map = MapOf(host);
    if (!map) return PushNeutral(L, Neutral::IntZero);
    // The name is resolved once and the subscription keeps the index. The lookup comes before the
    // id is taken, so a failed call doesn't use up an id.
    const int32_t action = LookUpAction(host, *map, args[0].text, "input.on_action");
    if (action < 0) return PushNeutral(L, Neutral::IntZero);
    ActionSubscription subscription;
    subscription.id = host.next_action_id++;
    subscription.action = action;
    // Without a phase argument the handler runs on triggered only. Several phases go in one text,
    // for example "started completed".
    subscription.phases = PhaseMask(args[2].given ? args[2].text : std::string_view("triggered"));
    subscription.handler = host.MakeCallback(L, args[1].index);  // a mod's handler runs as that mod's
    host.action_subscriptions.push_back(std::move(subscription));
    // The id is read back from the stored entry, since the local subscription has been moved from.
    lua_pushinteger(L, host.action_subscriptions.back().id);
    return 1;
}

int InputOff(lua_State* L, ScriptSystem::Impl& host) {
    const lua_Integer id = lua::CheckInteger(L, 1, false);
    auto& list = host.action_subscriptions;
    // Removes the matching subscription; an id that isn't found changes nothing. The stored id is
    // widened for the comparison instead of narrowing the script's number, so an oversized number
    // can't wrap round to another subscription's id.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [id](const ActionSubscription& s) { return static_cast<lua_Integer>(s.id) == id; }),
               list.end());
    return 0;
}

// ---- prompts and devices

int InputGlyphText(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    InputMap* map = MapOf(host);
    // An omitted or unknown device becomes -1, the current device, without a warning. The "?" is
    // the same placeholder input.label uses.
    PushString(L, map ? map->actions.GlyphText(Text(args[0].text), DeviceArgument(L, 2)) : std::string("?"));
    return 1;
}

int InputGlyphId(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    InputMap* map = MapOf(host);
    // Only the glyph's id is handed to the script; without a map it is an empty string, not nil.
    PushString(L, map ? map->actions.Glyph(Text(args[0].text), DeviceArgument(L, 2)).id : std::string());
    return 1;
}

int InputPlain(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    InputMap* map = MapOf(host);
    const std::string_view text = args[0].text;
    if (!map) {
        // Without a map there are no bindings to fill in, so the text goes back unchanged, prompt
        // markup included.
        lua_pushlstring(L, text.data(), text.size());
        return 1;
    }
    PushString(L, PlainPromptText(*map, text));
    return 1;
}

int InputDevice(lua_State* L, ScriptSystem::Impl& host) {
    InputMap* map = MapOf(host);
    // Reports current_device, not the forced one. Without a map the answer is the keyboard's name,
    // so scripts get a usable device either way.
    lua_pushstring(L, DeviceName(map ? map->actions.current_device : DeviceKind::Keyboard));
    return 1;
}

int InputSetDevice(lua_State* L, ScriptSystem::Impl& host) {
    InputMap* map = MapOf(host);
    if (!map) return 0;
    if (lua_type(L, 1) != LUA_TSTRING) {
        // Anything that isn't a string, a missing argument included, ends the forcing; -1 means no
        // device is forced.
        map->actions.forced_device = -1;
        return 0;
    }
    const std::string name = lua_tostring(L, 1);
    DeviceKind kind;
    if (!InputActions::ParseDevice(name, kind)) {
        // An unknown name leaves the device forced earlier in place.
        host.ReportError("input.set_device", "unknown device " + name);
        return 0;
    }
    map->actions.forced_device = static_cast<int32_t>(kind);
    return 0;
}

// ---- bindings

int InputBindings(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    InputMap* map = MapOf(host);
    if (!map) return PushNeutral(L, Neutral::EmptyTable);
    const int32_t action = LookUpAction(host, *map, args[0].text, "input.bindings");
    if (action < 0) return PushNeutral(L, Neutral::EmptyTable);
    const InputActions& actions = map->actions;
    // Collects the binding texts for this action in one context. The index isn't checked here, so
    // callers must pass a valid one.
    const auto textsIn = [&](int32_t c) {
        std::vector<std::string> texts;
        for (const ContextEntry& entry : actions.contexts[static_cast<size_t>(c)].entries)
            if (entry.action == action)
                for (const InputBinding& binding : entry.bindings) texts.push_back(binding.text);
        return texts;
    };
    if (args[1].given) {
        const int32_t c = actions.FindContext(Text(args[1].text));
        // Asking about a named context searches only that one. An unknown context gives an empty
        // list with no warning, while an unknown action was already reported above.
        PushStringList(L, c >= 0 ? textsIn(c) : std::vector<std::string>{});
        return 1;
    }
    std::vector<int32_t> order;
    // Contexts on the stack come first, so the answer favours bindings in use now; the full list
    // follows to cover inactive ones. A context can appear twice, which does no harm, as the
    // search ends at the first one with a binding.
    for (const ContextStackEntry& e : actions.stack) order.push_back(e.context);
    for (size_t c = 0; c < actions.contexts.size(); ++c) order.push_back(static_cast<int32_t>(c));
    for (const int32_t c : order) {
        std::vector<std::string> texts = textsIn(c);
        // The first context that binds the action supplies the whole answer; lists from several
        // contexts aren't merged.
        if (texts.empty()) continue;
        PushStringList(L, texts);
        return 1;
    }
    return PushNeutral(L, Neutral::EmptyTable);
}

int InputRebind(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    InputMap* map = MapOf(host);
    if (!map) return PushNeutral(L, Neutral::False);
    const int32_t context = LookUpContext(host, *map, args[0].text, "input.rebind");
    // Both lookups run before either result is tested, so a call with two wrong names gets both
    // warnings.
    const int32_t action = LookUpAction(host, *map, args[1].text, "input.rebind");
    if (context < 0 || action < 0) return PushNeutral(L, Neutral::False);
    const std::string text = Text(args[2].text);
    // Context 0 is the built-in table, which is kept in map->bindings and has its own rules. The
    // slot argument has no effect there.
    if (context == 0) {
        lua_pushboolean(L, RebindBuiltin(host, *map, Text(args[1].text), text));
        return 1;
    }
    // Scripts count slots from 1 and the engine from 0, so slot 2 becomes 1. With no slot given,
    // -1 is passed.
    const int32_t slot = args[3].given ? Integer32(args[3].integer) - 1 : -1;
    std::string error;
    const bool done = map->actions.Rebind(context, action, slot, text, &error);
    if (!done) host.ReportError("input.rebind", error);
    lua_pushboolean(L, done);
    return 1;
}

int InputCapture(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    InputMap* map = MapOf(host);
    if (!map) return PushNeutral(L, Neutral::False);
    const int32_t context = LookUpContext(host, *map, args[0].text, "input.capture");
    const int32_t action = LookUpAction(host, *map, args[1].text, "input.capture");
    // Unlike input.rebind, capture turns context 0 away. It does so without a warning, while
    // unknown names (below 0) were already reported by the lookups.
    if (context <= 0 || action < 0) return PushNeutral(L, Neutral::False);
    const std::string_view device = args[2].given ? args[2].text : std::string_view("keyboard");
    // Only these names choose a gamepad capture; every other text, like a missing argument, means
    // keyboard.
    const bool gamepad = device == "gamepad" || device == "pad" || device == "xbox" || device == "playstation";
    const int32_t slot = args[3].given ? Integer32(args[3].integer) - 1 : -1;
    map->actions.StartCapture(context, action, gamepad, slot, -1);
    // True means the capture was started, not that an input was caught. Scripts follow it with
    // input.capturing.
    lua_pushboolean(L, 1);
    return 1;
}

int InputCapturing(lua_State* L, ScriptSystem::Impl& host) {
    InputMap* map = MapOf(host);
    lua_pushboolean(L, map && map->actions.CaptureRunning());
    return 1;
}

int InputConflicts(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    InputMap* map = MapOf(host);
    if (!map) return PushNeutral(L, Neutral::EmptyTable);
    const int32_t context = LookUpContext(host, *map, args[0].text, "input.conflicts");
    const int32_t action = LookUpAction(host, *map, args[1].text, "input.conflicts");
    // Conflicts is asked only when both names were found; otherwise the warnings have been given
    // and the list is empty.
    PushStringList(L, context >= 0 && action >= 0 ? map->actions.Conflicts(context, action) : std::vector<std::string>{});
    return 1;
}

int InputHoldToToggle(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    InputMap* map = MapOf(host);
    if (!map) return PushNeutral(L, Neutral::False);
    const std::string name = Text(args[0].text);
    const int32_t builtin = BuiltinActionOf(name);
    // Built-in actions keep this setting in the map, the others in map->actions. The built-in name
    // is tried first, so it wins if a defined action shares it.
    if (builtin >= 0) {
        if (args[1].given) map->SetHoldToToggle(builtin, args[1].boolean);
        // The value is read back after any change, so the call works both as a setter and, without
        // the second argument, as a query.
        lua_pushboolean(L, map->hold_to_toggle[static_cast<size_t>(builtin)]);
        return 1;
    }
    if (args[1].given) map->actions.SetHoldToToggle(name, args[1].boolean);
    lua_pushboolean(L, map->actions.HoldToToggle(name));
    return 1;
}

int InputReset(lua_State* L, ScriptSystem::Impl& host) {
    InputMap* map = MapOf(host);
    if (!map) return 0;
    if (lua_type(L, 1) == LUA_TSTRING) {
        const int32_t context = map->actions.FindContext(lua_tostring(L, 1));
        if (context == 0) {
            map->ResetToPreset();
            // ResetToPreset works on the map and not on map->actions, so the change is marked here
            // by hand.
            map->actions.dirty = true;
        } else if (context > 0) {
            // An unknown context name matches neither branch, so nothing is reset and nothing is
            // reported.
            map->actions.ResetContext(context);
        }
        return 0;
    }
    // Without a name both halves are reset: the data-defined contexts first, then the built-in
    // table.
    map->actions.ResetAll();
    map->ResetToPreset();
    map->actions.dirty = true;
    return 0;
}

int InputSave(lua_State* L, ScriptSystem::Impl& host) {
    InputMap* map = MapOf(host);
    if (!map) return PushNeutral(L, Neutral::False);
    if (lua_type(L, 1) != LUA_TSTRING) {
        // Without a path nothing is written here. The flag only asks for the settings to be saved,
        // so true means the request was made. host.context can't be null, since the map came from
        // it.
        host.context->settings_changed = true;
        lua_pushboolean(L, 1);
        return 1;
    }
    const std::string given = lua_tostring(L, 1);
    std::filesystem::path path;
    std::string why;
    if (!ResolveScriptFile(host, given, true, path, why)) {
        host.ReportError("input.save", why);
        return PushNeutral(L, Neutral::False);
    }
    // The result is that of the write itself, so false here, with no warning, means the path was
    // accepted but writing failed.
    lua_pushboolean(L, WriteFileAtomic(path, map->WriteSettings()));
    return 1;
}

int InputLoadBindings(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    InputMap* map = MapOf(host);
    if (!map) return PushNeutral(L, Neutral::False);
    std::filesystem::path path;
    std::string why, reason;
    json value;
    // The tests run in order and stop at the first failure. An unresolved path, an unreadable file
    // and an empty document all answer false without a warning, unlike input.load, and the current
    // bindings are kept.
    if (!ResolveScriptFile(host, Text(args[0].text), false, path, why) ||
        ReadJsonFile(path, value, reason) != JsonFileResult::Read || value.is_null() || value.empty())
        return PushNeutral(L, Neutral::False);
    map->ReadSettings(value);
    lua_pushboolean(L, 1);
    return 1;
}

} // namespace api

std::string PlainPromptText(const InputMap& map, std::string_view text) { return PromptPlainText(text, map.actions); }

} // namespace kx
