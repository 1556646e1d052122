#pragma once
// The Lua script host. For each level it makes a fresh Lua state with the whole script API,
// runs the level's scripts (the built-in living-world script, the scene script, start-up
// scripts and the scripts of objects) as instances, calls their callbacks every frame and
// reloads edited script files keeping their state. No Lua state exists before Start or after
// Stop. Main thread only.
#include <cstdint>
#include <memory>
#include <string>

#include "scene/Entity.h"

namespace kx {

struct GameContext;
struct SensorEvent;
struct UiTheme;

class ScriptSystem {
public:
    struct Impl;

    ScriptSystem();
    // Stops the scripts, then destroys the private state.
    ~ScriptSystem();
    ScriptSystem(const ScriptSystem&) = delete;
    ScriptSystem& operator=(const ScriptSystem&) = delete;

    // Stops what runs, makes the level's Lua state, registers the script API and starts every
    // script of the level (their on_start included). Logs "Scripts: %zu running".
    void Start(GameContext& context);
    // Throws the level's Lua state away with every instance, timer and handler. Safe to call
    // when nothing runs.
    void Stop();
    bool Running() const;

    // The per-frame update (game time step, seconds): timers, frame hooks, on_update of every
    // instance. Nothing without a Lua state.
    void Update(float dt);
    // Polls the data-layer bindings (at most four times a second of frame time).
    void UpdateLayerBindings(float dt);

    // Runs the changed script files and modules again (every one with `force`) keeping their
    // state; appends one line per reload to `log` when given. Returns how many reloaded; 0
    // without a Lua state or when the run doesn't allow script files.
    int HotReload(bool force, std::string* log);
    // Starts the script of an object that now carries a kx::Script (the live link's edit).
    void AttachScriptFile(entt::entity entity);

    // The scripts' global `game` as compact JSON text; empty without a Lua state or when nil.
    std::string GameStateJson();
    // The look scripts set with ui.theme.
    kx::UiTheme& UiTheme();

    // The scripts' callbacks of a trigger entered or left, and of a joint that broke (no script
    // hears them yet).
    void FireTrigger(const SensorEvent& event);
    void FireJointBreak(entt::entity joint);

    // Holds or releases the per-frame update of one entity's script.
    void SetScriptSuspended(entt::entity entity, bool suspended);
    // Passes the state of the behaviour debug view to the scripts.
    void SetBehaviourDebugOpen(bool open);

    // Calls on_anim_event(entity, event, clip) of the script instance that owns the entity.
    void FireAnimEvent(entt::entity entity, const std::string& event, const std::string& clip);
    // Calls on_montage_end(entity, clip, interrupted) of the script instance that owns the entity.
    void FireMontageEnd(entt::entity entity, const std::string& clip, bool interrupted);

    Impl* impl() { return impl_.get(); }

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace kx
