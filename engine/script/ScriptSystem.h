#pragma once
// The Lua script host. For each level it makes a fresh Lua state with the whole script API,
// runs the level's scripts (the built-in living-world script, the scene script, start-up
// scripts and the scripts of objects) as instances, calls their callbacks every frame and
// reloads edited script files keeping their state. No Lua state exists before Start or after
// Stop. Main thread only.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>
#include <nlohmann/json_fwd.hpp>

#include "scene/Entity.h"
#include "scene/WorldStreaming.h"
#include "script/BehaviourView.h"

namespace kx {

struct GameContext;
struct PreparedGltf;
struct SensorEvent;
struct UiTheme;
struct ThemeContext;

// What the engine's systems report to scripts (engine axes).
struct ScriptContact {
    entt::entity a = entt::null;
    entt::entity b = entt::null;
    glm::vec3 point{0.0f};
    float impulse = 0.0f;  // impact speed times the pair's reduced mass
    float speed = 0.0f;    // along the contact normal, m/s
};
struct ScriptTeleport {
    entt::entity who = entt::null;
    entt::entity from = entt::null;  // the teleporter
    entt::entity to = entt::null;    // null: it leads to another level
};
struct ScriptBotShot {
    int32_t player = 0;
    entt::entity hit = entt::null;
    glm::vec3 point{0.0f};
    glm::vec3 normal{0.0f};
    float distance = 0.0f;
    glm::vec3 direction{0.0f};
    bool missed = false;
};

class ScriptSystem : public CellHost {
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
    // Runs the spawn function of the script that defined the data layer and puts what it returns
    // into the layer; nothing for a layer no script spawns.
    void SpawnScriptedLayer(const std::string& layer);
    // The data layers' record of inactive objects: true adds the entity, false takes it out.
    void SetInactive(entt::entity entity, bool inactive);
    bool IsInactive(entt::entity entity) const;

    // Runs the changed script files and modules again (every one with `force`) keeping their
    // state; appends one line per reload to `log` when given. Returns how many reloaded; 0
    // without a Lua state or when the run doesn't allow script files.
    int HotReload(bool force, std::string* log);
    // Starts the script of an object that now carries a kx::Script (the live link's edit).
    void AttachScriptFile(entt::entity entity) override;

    // The scripts' global `game` as compact JSON text; empty without a Lua state or when nil.
    std::string GameStateJson();
    // The look scripts set with ui.theme, and what its windows reach of the game context (for
    // the pause menu's themed window; current after the scripts' update).
    kx::UiTheme& UiTheme();
    kx::ThemeContext& UiThemeContext();
    // Applies the interface input ui.simulate queued, in order, and empties the queue; the frame
    // calls it just before the interface frame begins.
    void ApplySimulatedInput();

    // ---- engine events to scripts (nothing without a Lua state, FireInteract's removals aside).
    // A mod's callback runs under its budgets in every one of them.

    // The callback of that name in the entity's instance, with self (and the value).
    void FireEvent(entt::entity entity, const std::string& callback);
    void FireEventWith(entt::entity entity, const std::string& callback, const nlohmann::json& value);
    // on_anim_state(self, state, layer) of the nearest scripted ancestor-or-self that has it.
    void FireAnimState(entt::entity entity, const std::string& state, const std::string& layer);
    // on_trigger_enter or on_trigger_exit(self, other) of the trigger's instance.
    void FireTrigger(const SensorEvent& event);
    // on_interact(self, player); then the entities queued for removal go.
    void FireInteract(entt::entity entity);
    // on_collision(self, other, impulse, point, speed) of a's instance, then of b's, each when the
    // impact speed reaches its collision_speed (1 when absent).
    void FireCollision(const ScriptContact& contact);
    // Every instance: on_joint_break([self,] joint), on_teleport([self,] who, from, to),
    // on_bot_shot([self,] player, info or nil).
    void FireJointBreak(entt::entity joint);
    void FireTeleport(const ScriptTeleport& teleport);
    void FireBotShot(const ScriptBotShot& shot);
    // The slowest impact speed an on_collision wants (0: none); scanned every 31st call.
    float CollisionSpeedThreshold();

    // A world-wide event (`arguments` a JSON array, one Lua argument per element): every
    // instance's function of that name (self first for those with an entity), the global of that
    // name once unless an instance reached it, and for the network's events the net.on handlers.
    void BroadcastEvent(const char* name, const nlohmann::json& arguments);
    // A network message for the abilities script (abilities._message(name, data, sender)), and
    // a player's leaving (abilities._player_left(player)).
    void DeliverAbilityMessage(const std::string& name, const nlohmann::json& data, int32_t sender);
    void AbilitiesPlayerLeft(int32_t player);

    // ---- entities the other systems spawn and remove while a level runs (each does nothing
    // and gives the null entity without a Lua state)

    // A network peer's copy of a model another machine spawned: `source` is the text after
    // "model:" (a path, then "|" and a scale). Only a relative or "engine:" path to a regular
    // file inside the level's, the game's or the engine's assets folder is spawned; anything else
    // spawns nothing, with one warning.
    entt::entity SpawnReplicatedModel(const std::string& source, const glm::vec3& position, const glm::quat& rotation,
                                      std::vector<entt::entity>* out);
    // A network copy of a spawned template (engine axes).
    entt::entity SpawnTemplate(const std::string& name, const glm::vec3& position, const glm::quat& rotation);
    // The objects of one data layer of a prepared model, under a new root of that name.
    entt::entity InstantiateLayer(const std::shared_ptr<PreparedGltf>& model, const std::string& layer,
                                  const std::string& root_name);
    // One streamed world cell under a new root (tagged kx::StreamCellRoot with `mark_root`).
    // Built whether or not a Lua state runs; the cell's scripts start only when one does.
    entt::entity InstantiateCell(const std::shared_ptr<PreparedGltf>& model, const std::string& cell, bool mark_root);
    // The streaming's name for InstantiateCell.
    entt::entity SpawnPreparedModel(const std::shared_ptr<PreparedGltf>& model, const std::string& root_name,
                                    bool cell_root) override {
        return InstantiateCell(model, root_name, cell_root);
    }
    // The shapes of the cell's bodies made from its meshes on a background task; nothing without
    // physics.
    void PrepareBodyShapes(const std::shared_ptr<PreparedGltf>& model) override;
    // Removes the entity with its tree, bodies, agents, sounds and script instances; nothing
    // without a running level.
    void DestroyEntity(entt::entity entity) override;
    // Whether the entity's live script has an on_interact; its `prompt` text ("Use" unless a
    // string) into `prompt` when given.
    bool InteractPrompt(entt::entity entity, std::string* prompt);

    // Holds or releases the per-frame update of one entity's script.
    void SetScriptSuspended(entt::entity entity, bool suspended);
    // Passes the state of the behaviour debug view to the scripts; whether the behaviour script
    // has it open (false without a level); the view of one entity's agent (the default view
    // without a level).
    void SetBehaviourDebugOpen(bool open);
    bool BehaviourDebugOpen() const;
    BehaviourView BehaviourDebugView(entt::entity entity) const;
    // The behaviour view's own switch (F7): kept by the host across levels, also without any
    // behaviour script (the view then says it has no agent), and passed on to the scripts. The
    // view shows while it is on or while a script opened it (behaviour.debug).
    void ShowBehaviourView(bool shown);
    bool BehaviourViewShown() const;

    // Calls on_anim_event(entity, event, clip) of the script instance that owns the entity.
    void FireAnimEvent(entt::entity entity, const std::string& event, const std::string& clip);
    // Calls on_montage_end(entity, clip, interrupted) of the script instance that owns the entity.
    void FireMontageEnd(entt::entity entity, const std::string& clip, bool interrupted);

    // The developer console: a line's output text ("(no level running)\n" without a level), up to
    // 60 completions of a line, and the inspector's text of an entity (which it also makes `_e`).
    std::string RunConsole(const std::string& line);
    std::vector<std::string> Complete(const std::string& line);
    std::string InspectEntity(entt::entity entity);

    Impl* impl() { return impl_.get(); }

private:
    std::unique_ptr<Impl> impl_;
    bool behaviour_view_shown_ = false;
};

} // namespace kx
