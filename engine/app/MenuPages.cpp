// The pause menu's pages: accessibility, a level context's bindings and the mods.
#include <nlohmann/json.hpp>

#include "app/Application.h"
#include "app/PauseMenu.h"
#include "ui/MenuWidgets.h"

namespace kx {

namespace {

constexpr ui::Rgba4 kWarnColour{1.0f, 0.45f, 0.35f, 1.0f};
constexpr ui::Rgba4 kActiveModColour{1.0f, 1.0f, 1.0f, 1.0f};
constexpr ui::Rgba4 kInactiveModColour{0.6f, 0.6f, 0.6f, 1.0f};
constexpr ui::Rgba4 kErrorColour{0.95f, 0.45f, 0.4f, 1.0f};
constexpr ui::Rgba4 kNoteColour{0.9f, 0.75f, 0.35f, 1.0f};

// One entry of a pick list: value is what the settings store and compare, label is what the player
// reads. Changing a value orphans settings already saved with it, while a label can change freely.
struct Choice {
    const char* value;
    const char* label;
};

constexpr Choice kColourFilters[] = {{"none", "None"},
                                     {"protanopia", "Protanopia (red)"},
                                     {"deuteranopia", "Deuteranopia (green)"},
                                     {"tritanopia", "Tritanopia (blue)"}};
constexpr Choice kFilterModes[] = {{"correct", "Correct colours"}, {"simulate", "Simulate (to check)"}};
constexpr Choice kCrosshairs[] = {{"dot", "Dot"}, {"cross", "Cross"}, {"circle", "Circle"}, {"none", "None"}};
constexpr Choice kCrosshairColours[] = {{"#ffffff", "White"},
                                        {"#ffe066", "Yellow"},
                                        {"#66ff99", "Green"},
                                        {"#66ccff", "Cyan"},
                                        {"#ff66cc", "Magenta"}};

// The controls bound to one accessibility setting by name.
struct AccessRows {
    AccessibilitySettings& settings;

    // The value is read again on each draw, so the row keeps no state. A missing setting or one of
    // another type shows as off, and stays as it is until the player clicks.
    void Check(const char* label, const char* key) const {
        const nlohmann::json v = settings.Get(key);
        bool on = v.is_boolean() && v.get<bool>();
        if (ui::Checkbox(label, on)) settings.Set(key, on);
    }
    // A setting that isn't a number shows as 0, even where min is above that. The value is written
    // as a double, and only on a draw where the slider reports a change.
    void Slider(const char* label, const char* key, float min, float max, const char* format) const {
        const nlohmann::json v = settings.Get(key);
        float value = v.is_number() ? v.get<float>() : 0.0f;
        if (ui::SliderFloat(label, value, min, max, format)) settings.Set(key, static_cast<double>(value));
    }
    // N comes from the table itself, so a list can grow without a count to maintain. A stored
    // value that isn't in the table is shown raw as the preview and no entry is marked: a
    // crosshair colour of "#123456" reads just that.
    template <size_t N> void Pick(const char* label, const char* key, const Choice (&choices)[N]) const {
        const nlohmann::json v = settings.Get(key);
        const std::string current = v.is_string() ? v.get<std::string>() : std::string();
        std::string preview = current;
        for (const Choice& c : choices)
            if (current == c.value) preview = c.label;
        // A closed list ends here; EndCombo belongs only to a BeginCombo that returned true.
        if (!ui::BeginCombo(label, preview)) return;
        for (const Choice& c : choices)
            if (ui::ComboEntry(c.label, current == c.value)) settings.Set(key, std::string(c.value));
        ui::EndCombo();
    }
};

} // namespace

// Looks in the same tables the page's lists use: "crosshair" with "dot" gives "Dot", while an
// unknown key or value comes back unchanged. In that last case the result points into the caller's
// own text, so it mustn't outlive it.
std::string_view AccessibilityChoiceLabel(std::string_view key, std::string_view value) {
    // Generic because each table has its own array length. The return type is spelled out since
    // one path returns a C string and the other a view.
    const auto find = [&](const auto& list) -> std::string_view {
        for (const Choice& c : list)
            if (value == c.value) return c.label;
        return value;
    };
    if (key == "color_filter") return find(kColourFilters);
    if (key == "color_filter_mode") return find(kFilterModes);
    if (key == "crosshair") return find(kCrosshairs);
    if (key == "crosshair_color") return find(kCrosshairColours);
    return value;
}

// Most rows go through the accessibility settings by key. The hold-to-toggle boxes, the preset,
// the field of view and motion blur instead edit the input, camera or renderer directly.
void HudAndMenus::DrawAccessibilityPage() {
    ui::SeparatorText("Accessibility");
    // Popped at the end of the function, so an early return in between would leave the width on
    // the stack.
    ui::PushItemWidth(0.38f * ui::AvailableWidth());
    const AccessRows rows{app.accessibility};
    if (ui::TreeNode("Subtitles and captions", true)) {
        rows.Check("Subtitles", "subtitles");
        rows.Slider("Subtitle size", "subtitle_size", 0.75f, 2.0f, "%.2f");
        rows.Slider("Subtitle background", "subtitle_background", 0.0f, 1.0f, "%.2f");
        rows.Check("Speaker names", "speaker_names");
        rows.Check("Speaker colours", "speaker_colors");
        rows.Check("Sound captions", "captions");
        rows.Check("Direction indicators", "direction_indicators");
        ui::TreePop();
    }
    if (ui::TreeNode("Seeing", false)) {
        rows.Pick("Colour filter", "color_filter", kColourFilters);
        rows.Pick("Filter mode", "color_filter_mode", kFilterModes);
        rows.Slider("Filter strength", "color_filter_strength", 0.0f, 1.0f, "%.2f");
        rows.Check("High-contrast HUD", "high_contrast");
        rows.Slider("Text size", "text_scale", 0.8f, 2.0f, "%.2f");
        rows.Pick("Crosshair", "crosshair", kCrosshairs);
        rows.Slider("Crosshair size", "crosshair_size", 0.5f, 3.0f, "%.2f");
        rows.Pick("Crosshair colour", "crosshair_color", kCrosshairColours);
        rows.Check("Crosshair outline", "crosshair_outline");
        ui::TreePop();
    }
    if (ui::TreeNode("Controls", false)) {
        rows.Check("Auto-sprint", "auto_sprint");
        // The action number is also the index into hold_to_toggle.
        for (int32_t action : {kActionSprint, kActionCrouch, kActionGrab, kActionThrow}) {
            const std::string label = std::string("Toggle ") + ActionName(action) + " (no holding)";
            bool on = app.input.hold_to_toggle[static_cast<size_t>(action)];
            if (ui::Checkbox(label.c_str(), on)) {
                app.input.SetHoldToToggle(action, on);
                // This state lives in the input system and doesn't pass through the settings' Set,
                // so its key is added to the changed ones by hand; the preset below does the same.
                app.accessibility.changed_keys.push_back("hold_to_toggle");
            }
        }
        if (ui::BeginCombo("One-handed keys", app.input.preset)) {
            // The list of names ends with a null pointer, not with a count.
            for (const char* const* name = PresetNames(); *name; ++name) {
                if (!ui::ComboEntry(*name, app.input.preset == *name)) continue;
                app.input.ApplyPreset(*name);
                app.accessibility.changed_keys.push_back("preset");
            }
            ui::EndCombo();
        }
        rows.Slider("Timing windows", "timing_scale", 1.0f, 3.0f, "x%.1f");
        rows.Check("Aim assist", "aim_assist");
        rows.Slider("Aim assist strength", "aim_assist_strength", 0.0f, 1.0f, "%.2f");
        rows.Check("Aim assist with the mouse", "aim_assist_mouse");
        ui::TreePop();
    }
    if (ui::TreeNode("Comfort", false)) {
        rows.Slider("Camera shake", "shake_scale", 0.0f, 1.0f, "%.2f");
        rows.Slider("Head bob", "head_bob_scale", 0.0f, 1.0f, "%.2f");
        rows.Check("Reduce flashing", "reduce_flashing");
        // Edits the camera's own value in place, as the next row does with the renderer's; neither
        // adds a changed key here.
        ui::SliderFloat("Field of view##comfort", app.camera.fov, 50.0f, 110.0f, "%.0f");
        ui::Checkbox("Motion blur##comfort", app.renderer.motion_blur);
        ui::TreePop();
    }
    if (ui::TreeNode("Narration", false)) {
        rows.Check("Read menus and dialogue aloud", "narration");
        // The hint needs a narrator that exists but has no voice, and narration switched on;
        // without a narrator nothing is said.
        if (app.narrator && !app.narrator->HasVoice() && app.accessibility.narration)
            ui::TextDisabled("(no speech voice on this system)");
        rows.Slider("Speech rate", "narration_rate", -10.0f, 10.0f, "%.0f");
        rows.Slider("Speech volume", "narration_volume", 0.0f, 1.0f, "%.2f");
        ui::TreePop();
    }
    ui::PopItemWidth();
}

// Draws one row for each action of context c: its label, then a keyboard and mouse cell, then a
// gamepad cell. Clicking a cell only starts a capture, which later draws recognise from the
// capture fields in actions. Context 0 and numbers past the end draw nothing.
void HudAndMenus::DrawInputBindings(int32_t c, float button_width, float button_height) {
    InputActions& actions = app.input.actions;
    if (c < 1 || static_cast<size_t>(c) >= actions.contexts.size()) return;
    const InputContext& ctx = actions.contexts[static_cast<size_t>(c)];
    if (ctx.exclusive) ui::TextDisabled("While this is on, nothing else is.");
    if (!ui::BeginTable("context_bindings", 3)) return;
    const bool vr = app.xr.Running();
    // A forced device wins over the detected pad; a negative forced_device means none is forced.
    // Forcing anything other than PlayStation therefore gives the Xbox style, even when the
    // detected pad is a PlayStation one.
    const DeviceKind padStyle = actions.forced_device == static_cast<int32_t>(DeviceKind::PlayStation) ||
                                        (actions.forced_device < 0 && actions.pad_kind == DeviceKind::PlayStation)
                                    ? DeviceKind::PlayStation
                                    : DeviceKind::Xbox;
    // Negative when there is no such action. Entries with a negative action are skipped below, so
    // it then matches no row.
    const int32_t viewAction = actions.FindAction("view");
    for (size_t e = 0; e < ctx.entries.size(); ++e) {
        const ContextEntry& entry = ctx.entries[e];
        // An entry whose action number is out of range is skipped before any id is pushed or row
        // begun, which keeps the id stack balanced.
        if (entry.action < 0 || static_cast<size_t>(entry.action) >= actions.actions.size()) continue;
        const InputAction& action = actions.actions[static_cast<size_t>(entry.action)];
        // With the view locked, rows that turn it are left out: the view action itself, and any
        // action with a binding that takes kActionView as its input.
        if (app.player.view_locked) {
            bool follows_view = entry.action == viewAction;
            for (const InputBinding& b : entry.bindings)
                for (const DeviceInput& in : b.inputs)
                    if (in.device == InputDevice::Action && in.code == kActionView) follows_view = true;
            if (follows_view) continue;
        }
        ui::PushId(static_cast<int32_t>(e));
        ui::TableNextRow();
        ui::TableColumn(0);
        // Conflicts gives action names. The tooltip turns each into its label where the action is
        // found and otherwise shows the name.
        const std::vector<std::string> shares = actions.Conflicts(c, entry.action);
        if (shares.empty()) {
            ui::Text(action.label);
        } else {
            ui::TextColoured(kWarnColour, action.label);
            std::string tip = "Shares a key or button with:";
            for (const std::string& name : shares) {
                const int32_t other = actions.FindAction(name);
                tip += ' ';
                tip += other >= 0 ? actions.actions[static_cast<size_t>(other)].label : name;
            }
            ui::ItemTooltipText(tip);
        }
        // Column 1 is keyboard and mouse, column 2 the gamepad. Each path that leaves the body
        // early has to pop the device id first.
        for (int device = 0; device < 2; ++device) {
            ui::TableColumn(1 + device);
            ui::PushId(device);
            const InputClass family = device == 0 ? InputClass::KeyboardMouse : InputClass::Gamepad;
            // The first binding of this device family, or -1 when there is none. The -1 is handed
            // on to StartCapture as it is.
            int32_t slot = -1;
            bool refers = false;
            for (size_t b = 0; b < entry.bindings.size(); ++b) {
                const InputBinding& binding = entry.bindings[b];
                if (slot < 0 && BindingDeviceClass(binding) == family) slot = static_cast<int32_t>(b);
                // Counts a reference to another action in any binding, whatever the family, so
                // both cells can end up with the referring label.
                for (const DeviceInput& in : binding.inputs)
                    if (in.device == InputDevice::Action) refers = true;
            }
            // Context, action and device must all match, so just one cell of the page asks for a
            // press.
            const bool capturing = actions.capture_context == c && actions.capture_action == entry.action &&
                                   actions.capture_gamepad == (device == 1);
            // While VR runs, the gamepad cell is plain text with the Quest glyph and can't be
            // rebound here.
            if (vr && device == 1) {
                ui::Text(actions.GlyphText(action.name, static_cast<int32_t>(DeviceKind::Quest)));
                ui::PopId();
                continue;
            }
            const DeviceKind kind = device == 0 ? DeviceKind::Keyboard : padStyle;
            const InputBinding* binding = slot >= 0 ? &entry.bindings[static_cast<size_t>(slot)] : nullptr;
            // A binding made of several parts gets a button for each, so one direction can be
            // changed alone. During a capture the cell falls through to the single prompt button
            // instead. The check for empty inputs also keeps the width below from dividing by
            // zero.
            if (binding && binding->composite && !capturing && !binding->inputs.empty()) {
                const size_t parts = binding->inputs.size();
                // Takes the gaps off before sharing the width: 212 units for 4 parts leave 212 - 3
                // x 4 = 200, so 50 for each button.
                const float w = (ui::AvailableWidth() - 4.0f * static_cast<float>(parts - 1)) / static_cast<float>(parts);
                for (size_t k = 0; k < parts; ++k) {
                    if (k > 0) ui::SameLine(4.0f);
                    ui::PushId(static_cast<int32_t>(k));
                    // Passes the part's index k, where the single button further down passes -1
                    // for no particular part.
                    if (ui::Button(InputActions::BindingText(binding->inputs[k], kind).text, w, 0.0f))
                        actions.StartCapture(c, entry.action, device == 1, slot, static_cast<int32_t>(k));
                    ui::PopId();
                }
                ui::PopId();
                continue;
            }
            std::string label;
            if (capturing) {
                label = device == 0 ? "press a key..." : "press a button...";
            } else if (binding) {
                InputGlyph glyph;
                // A dash stands for a binding that can't be displayed or whose glyph has no text.
                label = actions.BindingDisplay(*binding, family, kind, glyph) && !glyph.text.empty() ? glyph.text : "-";
            } else if (refers) {
                // No binding of this family, but the entry refers to another action: the cell
                // shows the glyph found under this action's own name.
                label = actions.Glyph(action.name, static_cast<int32_t>(kind)).text + " (as On foot)";
            } else {
                label = "-";
            }
            if (ui::Button(label, -1.0f, 0.0f)) {
                // The prompt itself is the button during a capture, so a second click calls it
                // off.
                if (capturing)
                    actions.CancelCapture();
                else
                    actions.StartCapture(c, entry.action, device == 1, slot, -1);
            }
            // An empty binding text clears the slot. It needs an existing binding, so slot is
            // never -1 here. Cells split into parts have already left the loop and don't react to
            // a right click.
            if (binding && ui::ItemRightClicked()) actions.Rebind(c, entry.action, slot, "");
            ui::PopId();
        }
        ui::PopId();
    }
    ui::EndTable();
    ui::TextDisabled("Click to rebind, right click to clear; Esc keeps what it was.");
    // Comes last because resetting changes the context that ctx refers to; nothing reads ctx
    // afterwards.
    if (ui::Button("Reset " + ctx.label, button_width, button_height)) actions.ResetContext(c);
}

// Lists the mods with their order, switch and messages, then the files several of them change.
// Edits go to app.mods at once, but the level keeps running as it is until it is loaded again.
void HudAndMenus::DrawModsPage() {
    ui::SeparatorText("Mods");
    if (app.mods.records.empty()) {
        ui::TextDisabled("No mods: put one in mods/ (a folder or a .zip with a mod.json).");
        return;
    }
    // When the run names a pause page, packs and mods with errors start out unfolded; otherwise
    // all start folded.
    const bool openBroken = !app.run.pause_page.empty();
    for (size_t i = 0; i < app.mods.records.size(); ++i) {
        // A move or a toggle changes the records: each row reads its own again.
        const std::string id = app.mods.records[i].id;
        ui::PushId(static_cast<int32_t>(i));
        // Set by any of the three controls, so the settings are taken once, after the last of them
        // has acted.
        bool retake = false;
        if (ui::ArrowButton("##up", true)) {
            app.mods.MoveInOrder(id, -1);
            retake = true;
        }
        ui::SameLine(2.0f);
        if (ui::ArrowButton("##down", false)) {
            app.mods.MoveInOrder(id, +1);
            retake = true;
        }
        ui::SameLine();
        // Looked up by id only after the arrows, since a move changes the records and row i may by
        // now hold another mod.
        const ModRecord* mod = app.mods.Find(id);
        bool on = mod && mod->enabled;
        if (ui::Checkbox("##on", on)) {
            app.mods.SetEnabled(id, on);
            retake = true;
        }
        if (retake) app.mods_settings = app.mods.SettingsJson();
        // Looked up again because the checkbox may have changed the records too. If the id is
        // gone, the row ends here with its id popped.
        mod = app.mods.Find(id);
        if (!mod) {
            ui::PopId();
            continue;
        }
        ui::SameLine();
        const bool broken = !mod->errors.empty();
        // Errors win over the active state: a mod that is active but has an error is drawn in the
        // error colour.
        const ui::Rgba4 colour = broken ? kErrorColour : mod->active ? kActiveModColour : kInactiveModColour;
        if (ui::TreeNodeColoured("##mod", ModNodeText(*mod), colour, openBroken && (mod->pack || broken))) {
            if (!mod->author.empty()) ui::Text("by " + mod->author);
            if (!mod->description.empty()) ui::TextWrapped(mod->description);
            ui::TextDisabled(ModDetailLine(*mod));
            for (const std::string& e : mod->errors) ui::TextWrappedColoured(kErrorColour, e);
            for (const std::string& w : mod->warnings) ui::TextWrappedColoured(kNoteColour, w);
            ui::TreePop();
        }
        ui::PopId();
    }
    if (!app.mods.conflicts.empty() && ui::TreeNode("Files more than one mod changes", false)) {
        for (const FileConflict& conflict : app.mods.conflicts) {
            std::string line = conflict.path + ":";
            // Joins the mods in their stored order, for example "a/b.png: first < second".
            for (size_t m = 0; m < conflict.mods.size(); ++m) line += (m == 0 ? " " : " < ") + conflict.mods[m];
            ui::BulletText(line);
        }
        ui::TreePop();
    }
    // Changes the flag directly and doesn't touch the mod settings, so it doesn't bring up the
    // reload note by itself.
    ui::Checkbox("Fetch a host's mods when joining", app.mods_download);
    if (app.mods.settings_changed) {
        ui::TextColoured(kNoteColour, "Changes take effect when the level loads again.");
        if (ui::SmallButton("Apply (load the level again)")) {
            // The settings are saved before the reload is requested. Only the file name of the
            // level's path is passed on, so "levels/town.json" becomes "town.json". The request
            // also keeps a loading screen up for as long as it waits.
            app.SaveSettings();
            app.paused = false;
            app.context.requested_level = std::filesystem::path(app.options.level).filename().string();
        }
    }
}

} // namespace kx
