#pragma once
// What the script host asks of the engine's other systems, in one place. Each call goes to
// the system's own operation where the system offers it; where it doesn't yet, the call gives
// the system's answer for "nothing there" (no mod owns the file, no network event is sent,
// no clip plays) and changes nothing, so the host's steps stay in their places.
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>
#include <nlohmann/json_fwd.hpp>

#include "input/InputTypes.h"
#include "scene/Entity.h"

namespace kx {

struct GameContext;
struct PreparedBodyShapes;
class Scene;

// ---- mods and plugins

// The id of the active mod whose folder holds the file; empty when none does.
std::string ModOwnerOf(const std::string& path);
// Whether the mod is an official content pack (its scripts run as the game's own).
bool ModIsOfficial(const std::string& id);
// The folder an active mod's files are read from; empty when no such mod is known.
std::string ModFolder(const std::string& id);
// The mod manager's changed flag (set by enabling, disabling or reordering, cleared by a resolve).
bool ModsChanged();
// Whether active mods are there whose scripts would run.
bool ActiveModsHaveScripts();
// The file of a module a loaded plugin provides, or "".
std::string PluginModuleFile(GameContext& context, const std::string& name);

// ---- the network

bool NetworkConnected(GameContext& context);
bool NetworkActive(GameContext& context);
// The network id of the player who sits in the vehicle as the network reports it; 0 for none.
int NetworkVehicleDriver(GameContext& context, entt::entity vehicle);
// The network object id of a replicated entity; 0 when it isn't replicated.
int NetworkNetIdOf(GameContext& context, entt::entity entity);
void SendPlayerEvent(GameContext& context, const nlohmann::json& event);
void SendObjectEvent(GameContext& context, entt::entity entity, const nlohmann::json& event);
// The network's statistics, or false without them.
struct NetworkStatsRow {
    int id = 0;
    double kbs = 0.0;
    int entries = 0;
    int skipped = 0;
};
struct NetworkStatsView {
    double out_kbs = 0.0, in_kbs = 0.0, snapshot_ms = 0.0;
    int snapshots = 0, players = 0, speeding = 0;
    int player_records = 0, object_records = 0, objects_heard = 0;
    std::vector<NetworkStatsRow> clients;
};
bool ReadNetworkStats(GameContext& context, NetworkStatsView& out);

// ---- input

// Forgets what scripts defined of the input actions and contexts.
void ResetScriptActions(GameContext& context);
// This frame's input-action events (copied: a handler may define actions).
std::vector<ActionEvent> ActionEventsOfFrame(GameContext& context);
// The name of an action index ("" when none), its held time and, for a button, its state.
std::string ActionName(GameContext& context, int action);
float ActionHeldSeconds(GameContext& context, int action);
bool ActionIsButton(GameContext& context, int action, bool& down);

// ---- animation (the level's clips, entity -1 for the level's own)

bool PlayClip(Scene& scene, entt::entity entity, const std::string& clip, bool loop, float speed, float fade);
void StopClip(Scene& scene, entt::entity entity, const std::string& clip, float fade);
bool IsClipPlaying(Scene& scene, entt::entity entity, const std::string& clip);

// ---- physics (engine axes)

bool HasPhysicsBody(GameContext& context, entt::entity entity);
void RemovePhysicsBody(GameContext& context, entt::entity entity);
void EnsurePhysicsBody(GameContext& context, entt::entity entity);
// Builds the shapes of these entities' bodies on the job pool, side by side, for the
// EnsurePhysicsBody calls that follow; DropPreparedBodyShapes lets go of any left unused.
// Shapes made ahead (`ahead`) are taken by the bodies they fit.
void PreparePhysicsShapes(GameContext& context, const std::vector<entt::entity>& entities,
                          const PreparedBodyShapes* ahead = nullptr);
void DropPreparedPhysicsShapes(GameContext& context);
// Whether the entity's body moves under the simulation.
bool IsDynamicBody(GameContext& context, entt::entity entity);
// Puts the entity's body at the pose at once (a dynamic body stops).
void TeleportBody(GameContext& context, entt::entity entity, const glm::vec3& position, const glm::quat& rotation);
// Takes the entity's body out of the simulation or puts it back.
void SetBodyEnabled(GameContext& context, entt::entity entity, bool enabled);
// The total mass of the entity's ragdoll definition; 0 when it has none.
float RagdollDefinitionMass(GameContext& context, entt::entity entity);
// Whether the player's character stands on ground.
bool PlayerOnGround(GameContext& context);
// Makes the physics vehicle of an entity with a kx::Vehicle once its bodies exist.
void CreatePhysicsVehicle(GameContext& context, entt::entity vehicle);
// Puts the player's character at the position with no velocity.
void TeleportPlayer(GameContext& context, const glm::vec3& position);
// The closest body hit along the direction within the length (never sensors, the player or the
// ignored entity): its point, or false when nothing is there.
bool CastRay(GameContext& context, const glm::vec3& origin, const glm::vec3& direction, float length,
             entt::entity ignore, glm::vec3& point);

// ---- navigation agents, vehicles' grip parts, sounds

// Registers the entity's kx::NavAgent with the crowd, or takes it out.
void AddNavAgent(GameContext& context, entt::entity entity);
void RemoveNavAgent(GameContext& context, entt::entity entity);
// Drops the cached grip parts of every vehicle (found again by name).
void ClearVehicleGripCache(GameContext& context);
// Stops and frees the voice of the entity's kx::SoundSource (the entity is going).
void StopEntitySound(GameContext& context, entt::entity entity);

// ---- data layers

// The level's bind path of a layer ("" when it has none), its states for true and false, and
// the state change through the data-layer service.
std::string LayerBindPath(GameContext& context, const std::string& layer);
std::string LayerStateFor(GameContext& context, const std::string& layer, bool value);
bool LayerHasState(GameContext& context, const std::string& layer, const std::string& state);
void SetLayerState(GameContext& context, const std::string& layer, const std::string& state);

} // namespace kx
