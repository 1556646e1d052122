#pragma once
// The data-defined layer of input: named actions (a button, a one-axis or a two-axis value)
// bound to device inputs inside named contexts that a game pushes and pops. Definitions come as
// JSON from the level start and the scripts; the input map mirrors its 22 built-in actions and
// "move" and "look" into the default context, which is always active and evaluated last.
//
// Actions and contexts are only ever appended, so an index stays an action's or a context's
// identity for the whole run. Main thread only.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <glm/vec2.hpp>
#include <nlohmann/json_fwd.hpp>

#include "input/InputTypes.h"

namespace kx {

class InputMap;

struct InputAction {
    std::string name;   // compared exactly
    std::string label;  // derived from the name when none is given
    ValueType type = ValueType::Button;
    std::vector<InputTrigger> triggers;    // for bindings without triggers of their own
    std::vector<InputModifier> modifiers;  // applied to the combined value
    float actuation = 0.5f;
    glm::vec2 value{0.0f};
    bool triggered = false;
    bool was_triggered = false;
    bool ongoing = false;
    bool was_ongoing = false;
    bool actuated = false;
    uint32_t event_flags = 0;  // this frame's ActionEventKind bits
    float held_time = 0.0f;
    bool toggle_mode = false;
    bool toggle_state = false;
    bool toggle_last = false;
    int32_t built_in_link = -1;  // 0..21 a built-in action, 200 move, 201 look; -1 an ordinary action
    glm::vec2 smoothed{0.0f};  // the state of a smoothing modifier in the action's own list
};

struct ContextEntry {
    int32_t action = -1;
    std::vector<InputBinding> bindings;
    std::vector<InputBinding> defaults;  // as defined, for resets
};

struct InputContext {
    std::string name;
    std::string label;
    int32_t priority = 0;
    bool consume = true;     // a pushed context uses up the inputs it binds
    bool exclusive = false;  // a pushed context blocks every context below it
    bool built_in = false;
    std::vector<ContextEntry> entries;
    std::vector<std::string> list_order;  // names in the order a list-form "actions" gave them
};

struct ContextStackEntry {
    int32_t context = -1;
    int32_t priority = 0;
    int32_t sequence = 0;
};

// Slots of the consumed table: one flag per input.
inline constexpr int kConsumedKeys = 0;            // 512 keys
inline constexpr int kConsumedMouseButtons = 512;  // 8
inline constexpr int kConsumedMouseAxes = 520;     // x, y, delta
inline constexpr int kConsumedPadButtons = 523;    // 16
inline constexpr int kConsumedPadAxes = 539;       // 6
inline constexpr int kConsumedVr = 545;            // 24
inline constexpr int kConsumedTouch = 569;         // 4
inline constexpr int kConsumedActions = 573;       // 64
inline constexpr int kConsumedCount = 637;

class InputActions {
public:
    InputActions();
    ~InputActions();
    InputActions(const InputActions&) = delete;
    InputActions& operator=(const InputActions&) = delete;

    // --- definitions ---

    // Where definitions come from: a level's own are taken whole; scripts' (and so mods') are
    // capped, so a script can't grow the lists without bound.
    enum class DefinitionSource { Level, Script };
    // Applies definitions ({"actions": ..., "contexts": ...}); false on the first failure with
    // its message in `error`. What was applied before the failure stays.
    bool Load(const nlohmann::json& definitions, std::string* error = nullptr,
              DefinitionSource source = DefinitionSource::Level);
    // Finds or creates the action; returns its index.
    int32_t DefineAction(const std::string& name, ValueType type, const std::string& label);
    // Registers a context (its defaults, the player's overrides, its label) and returns its
    // index; a context named "default" is discarded (0).
    int32_t AddContext(InputContext context);
    int32_t FindAction(const std::string& name) const;   // -1 when none
    int32_t FindContext(const std::string& name) const;  // -1 when none
    // Defines an action bound to one input in the context being filled; returns its index.
    int32_t AddBuiltinAction(InputContext& context, const std::string& name, ValueType type, DeviceInput input);
    // Mirrors the built-in actions into the default context when their bindings changed.
    void SyncBuiltins(InputMap& map);

    // --- binding strings ---

    static bool ParseBinding(const std::string& text, InputBinding& out, std::string* error = nullptr);
    static bool ParseDeviceInput(const std::string& text, DeviceInput& out, std::string* error = nullptr);
    // One element of a definitions' bindings list: a binding string, or an object with
    // "binding" (or "1"), "modifiers" and "triggers".
    static bool ParseBindingEntry(const nlohmann::json& element, InputBinding& out, std::string* error);
    static std::vector<DeviceInput> InputsOf(const ContextEntry& entry);
    // Gives `replacement` the old binding's lists it lacks, when the old binding is of `family`.
    static void InheritBindingLists(const InputBinding& old, InputClass family, InputBinding& replacement);

    // --- devices and glyphs ---

    // "keyboard" and "mouse", "xbox" and "gamepad", "playstation", "ps" and "dualsense", "quest"
    // and "vr", "touch" (any case); false for anything else.
    static bool ParseDevice(const std::string& name, DeviceKind& out);
    // The glyph of one device input: its binding string, its display name (pad names in the
    // PlayStation style when that kind is asked for, else the Xbox style).
    static InputGlyph BindingText(const DeviceInput& input, DeviceKind kind);
    // A whole binding shown for one device family: a single input's glyph, a composite's parts
    // (four read up, left, down, right), or a built-in reference's slot; false when the binding
    // shows nothing for the family.
    bool BindingDisplay(const InputBinding& binding, InputClass family, DeviceKind kind, InputGlyph& out) const;
    // A built-in action's (or move's, 200, or look's, 201) input for the family, from the input
    // map's slots; false without an input map or a slot for the family.
    bool BuiltinDisplay(int32_t code, InputClass family, DeviceKind kind, InputGlyph& out) const;
    // The glyph of an action's binding for a device kind (-1: the forced device, else the one
    // used last), searched in one context or, with none named, in the stack's contexts, the
    // default one and then the rest by index; the action's label (or the name of an action that
    // doesn't exist) with no binding string when nothing is bound.
    InputGlyph Glyph(const std::string& action, int32_t kind, const std::string& context = {}) const;
    std::string GlyphText(const std::string& action, int32_t kind) const;

    // --- rebinding ---

    // Puts a binding string into the action's list in the context: into `slot`, or (-1) into the
    // first binding of the text's device family, appended when there is none; an empty text
    // removes the binding at `slot`. False with the message for bad indices or text.
    bool Rebind(int32_t context, int32_t action, int32_t slot, const std::string& text, std::string* error = nullptr);
    // Starts capturing the next input of the gamepad (or the keyboard and mouse) as a binding
    // of the action in the context: into binding `slot` (-1: the family's), only input `part`
    // of a composite (-1: the whole binding). The two updates that follow take nothing.
    void StartCapture(int32_t context, int32_t action, bool gamepad, int32_t slot, int32_t part);
    // Ends a capture without a change.
    void CancelCapture();
    // A context's bindings back to their definitions; ResetAll does it for every context but the
    // default one.
    void ResetContext(int32_t context);
    void ResetAll();
    // The other actions of the context that share an input with the action.
    std::vector<std::string> Conflicts(int32_t context, int32_t action) const;

    // --- the context stack ---

    // priority INT32_MIN: the context's own. False for a name not defined, and for "default".
    bool Push(const std::string& name, int32_t priority);
    bool Pop(const std::string& name);
    // Empties the stack and ends any capture; the script host calls it whenever scripts stop.
    void Reset();
    bool IsContextActive(const std::string& name) const;
    std::vector<std::string> ActiveContexts() const;

    // --- the frame ---

    void ConsumePass(InputMap& map, float dt);
    void DetectDevice(const InputMap& map);
    bool IsConsumed(DeviceInput input, bool respectExclusive) const;
    void MarkConsumed(DeviceInput input, const InputMap& map);
    void MarkBuiltinConsumed(int32_t builtin, const InputMap& map);
    // One frame of a capture of this layer (the rebinding page and the scripts start them).
    void CaptureStep(InputMap& map);
    void Evaluate(InputMap& map, float dt);
    glm::vec2 BindingValue(const InputMap& map, InputBinding& binding);
    glm::vec2 RawValue(const InputMap& map, DeviceInput input) const;
    // Advances one binding's triggers; returns whether it triggered, with `ongoing` set.
    bool EvaluateTriggers(InputBinding& binding, const InputAction& action, float dt, bool& ongoing);

    // --- per-action queries (false or zero outside the actions) ---

    bool Triggered(int32_t action) const;
    bool Started(int32_t action) const;
    bool Ongoing(int32_t action) const;
    bool Completed(int32_t action) const;
    float Held(int32_t action) const;
    glm::vec2 Value(int32_t action) const;

    // --- the player's overrides ---

    void ReadOverrides(const nlohmann::json& overrides);
    void ApplyOverrides(InputContext& context);
    nlohmann::json WriteOverrides() const;
    void SetHoldToToggle(const std::string& name, bool on);
    bool HoldToToggle(const std::string& name) const;
    std::vector<std::string> ToggleNames() const;

    bool CaptureRunning() const { return capture_context >= 0; }

    // Scripts' definitions add at most this many actions of their own (beside the mirrored
    // built-in ones and the level's) and this many contexts.
    static constexpr size_t kMaxDefinedActions = 1024;
    static constexpr size_t kMaxDefinedContexts = 1024;

    // --- state, in this order ---
    std::vector<InputAction> actions;
    std::vector<InputContext> contexts;   // 0 is the default context
    std::vector<ContextStackEntry> stack;  // higher priority first, then the later push
    int32_t sequence = 0;
    std::vector<ActionEvent> events;       // this frame's
    std::array<uint8_t, kConsumedCount> consumed{};
    bool exclusive_block = false;  // a capture runs or an exclusive context was passed
    bool bypass = false;          // set while a binding's raw actuation is measured
    float frame_time = 1.0f / 60.0f;
    InputMap* input_map = nullptr;  // the owner, known once the built-in actions are mirrored
    std::unique_ptr<nlohmann::json> saved_overrides;  // always an object
    bool dirty = false;
    DeviceKind current_device = DeviceKind::Keyboard;
    DeviceKind pad_kind = DeviceKind::Xbox;
    int32_t forced_device = -1;  // a DeviceKind, or -1 for automatic
    int32_t capture_context = -1;
    int32_t capture_action = -1;
    bool capture_gamepad = false;
    int32_t capture_slot = -1;
    int32_t capture_part = -1;
    int32_t capture_delay = 0;
    std::string builtin_signature;
    std::vector<std::string> pending_toggles;

private:
    bool LoadAction(const std::string& name, const nlohmann::json& value, std::string* error);
    bool LoadContext(const std::string& name, const nlohmann::json& value, std::string* error);
    bool LoadContextList(InputContext& context, const nlohmann::json& list, std::string* error);
    bool LoadEntry(InputContext& context, const std::string& action, const nlohmann::json& value,
                   std::string* error);
    void Prime(InputBinding& binding, const InputAction& action);
    void ExpandBuiltinReference(ContextEntry& entry);
    void SortStack();

    std::vector<uint8_t> marked_;  // the evaluation's actuated actions, kept to reuse its storage
    // Names to indices, so that a definition of many actions loads in time linear in its size.
    std::unordered_map<std::string, int32_t> action_index_;
    std::unordered_map<std::string, int32_t> context_index_;
    // What scripts have added so far, against the caps; the level's own definitions don't count.
    DefinitionSource loading_ = DefinitionSource::Level;
    size_t script_actions_ = 0;
    size_t script_contexts_ = 0;
};

// Whether a binding's value actuates its action: a magnitude (|x| for a one-axis action, else
// the length) of at least the actuation, a quarter of it for axes, and above 0.0001.
bool Actuates(const InputAction& action, glm::vec2 value);

// The label of a name without one: underscores become blanks, the first letter upper case.
std::string DeriveLabel(const std::string& name);

// The glyph style of a gamepad from its name and GLFW's GUID: the vendor id in the GUID decides
// when it holds one (Sony's pads are PlayStation), else a word of the name ("ps", "ps4",
// "dualsense", "dualshock", "sony" or "wireless controller").
DeviceKind PadKindOf(const std::string& name, const std::string& guid);

} // namespace kx
