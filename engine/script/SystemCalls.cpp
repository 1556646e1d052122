#include "script/SystemCalls.h"

#include <nlohmann/json.hpp>

#include "script/GameContext.h"
#include "audio/AudioSystem.h"
#include "dist/Mods.h"
#include "gameplay/Navigation.h"
#include "gameplay/SeatedBodies.h"
#include "input/InputActions.h"
#include "input/InputMap.h"
#include "net/Network.h"
#include "physics/PhysicsWorld.h"
#include "physics/Ragdolls.h"
#include "scene/DataLayers.h"
#include "scene/Scene.h"
#include "scene/components/Audio.h"

namespace kx {

// ---- mods and plugins

std::string ModOwnerOf(const std::string& path) {
    const Mods* mods = ActiveMods();
    return mods ? mods->OwnerOf(path) : std::string();
}

bool ModIsOfficial(const std::string& id) {
    // The active record of the id decides: an official pack that lost its id to a mod found
    // earlier lends that mod none of its trust.
    const Mods* mods = ActiveMods();
    if (!mods || id.empty()) return false;
    for (const ModRecord* record : mods->Active())
        if (record->id == id) return record->official;
    return false;
}

std::string ModFolder(const std::string& id) {
    const Mods* mods = ActiveMods();
    const ModRecord* record = mods ? mods->Find(id) : nullptr;
    return record ? record->folder.string() : std::string();
}

bool ModsChanged() {
    const Mods* mods = ActiveMods();
    return mods && mods->settings_changed;
}

bool ActiveModsHaveScripts() {
    const Mods* mods = ActiveMods();
    if (!mods) return false;
    for (const ModRecord* record : mods->Active())
        if (!record->scripts.empty()) return true;
    return false;
}

// ---- the network

bool NetworkConnected(GameContext& context) { return context.network && context.network->IsConnected(); }
bool NetworkActive(GameContext& context) { return context.network && context.network->IsActive(); }

int NetworkVehicleDriver(GameContext& context, entt::entity vehicle) {
    return context.network ? context.network->DriverOf(vehicle) : 0;
}

int NetworkNetIdOf(GameContext& context, entt::entity e) {
    return context.network ? static_cast<int>(context.network->NetIdOf(e)) : 0;
}

void SendPlayerEvent(GameContext& context, const nlohmann::json& event) {
    if (context.network) context.network->SendPlayerEvent(event);
}

void SendObjectEvent(GameContext& context, entt::entity entity, const nlohmann::json& event) {
    if (context.network) context.network->SendObjectEvent(entity, event);
}

bool ReadNetworkStats(GameContext& context, NetworkStatsView& out) {
    if (!context.network) return false;
    const Network::StatsRecord stats = context.network->Stats();
    out.out_kbs = stats.out_kbs;
    out.in_kbs = stats.in_kbs;
    out.snapshot_ms = stats.snapshot_ms;
    out.snapshots = stats.snapshots;
    out.speeding = stats.speeding;
    out.player_records = stats.player_records;
    out.object_records = stats.object_records;
    out.objects_heard = stats.objects_heard;
    out.players = static_cast<int>(context.network->Players().size());
    out.clients.clear();
    for (const Network::ClientStats& c : stats.clients) out.clients.push_back({c.id, c.kbs, c.entries, c.skipped});
    return true;
}

// ---- input

void ResetScriptActions(GameContext& context) {
    if (context.input) context.input->actions.Reset();
}

std::vector<ActionEvent> ActionEventsOfFrame(GameContext& context) {
    return context.input ? context.input->actions.events : std::vector<ActionEvent>{};
}

namespace {
const InputAction* FindAction(GameContext& context, int action) {
    if (!context.input || action < 0) return nullptr;
    const std::vector<InputAction>& actions = context.input->actions.actions;
    return static_cast<size_t>(action) < actions.size() ? &actions[static_cast<size_t>(action)] : nullptr;
}
} // namespace

std::string ActionName(GameContext& context, int action) {
    const InputAction* a = FindAction(context, action);
    return a ? a->name : std::string();
}

float ActionHeldSeconds(GameContext& context, int action) {
    return FindAction(context, action) ? context.input->actions.Held(action) : 0.0f;
}

bool ActionIsButton(GameContext& context, int action, bool& down) {
    const InputAction* a = FindAction(context, action);
    down = a && context.input->actions.Triggered(action);
    return a && a->type == ValueType::Button;
}

// ---- animation: the scene's clip player

bool PlayClip(Scene& scene, entt::entity entity, const std::string& clip, bool loop, float speed, float fade) {
    AnimationOptions options;
    options.loop = loop;
    options.speed = speed;
    options.fade = fade;
    return scene.PlayAnimation(clip, options, entity);
}

void StopClip(Scene& scene, entt::entity entity, const std::string& clip, float fade) {
    scene.StopAnimation(clip, fade, entity);
}

bool IsClipPlaying(Scene& scene, entt::entity entity, const std::string& clip) {
    return scene.IsAnimationPlaying(clip, entity);
}

// ---- physics

bool HasPhysicsBody(GameContext& context, entt::entity entity) {
    return context.physics && context.physics->HasBody(entity);
}

void RemovePhysicsBody(GameContext& context, entt::entity entity) {
    if (context.physics) context.physics->RemoveBody(entity);
}

void EnsurePhysicsBody(GameContext& context, entt::entity entity) {
    if (context.physics && context.scene) context.physics->EnsureBody(*context.scene, entity);
}

void PreparePhysicsShapes(GameContext& context, const std::vector<entt::entity>& entities,
                          const PreparedBodyShapes* ahead) {
    if (context.physics && context.scene) context.physics->PrepareShapes(*context.scene, entities, ahead);
}

void DropPreparedPhysicsShapes(GameContext& context) {
    if (context.physics) context.physics->DropPreparedShapes();
}

bool IsDynamicBody(GameContext& context, entt::entity entity) {
    return context.physics && context.physics->IsDynamic(entity);
}

void TeleportBody(GameContext& context, entt::entity entity, const glm::vec3& position, const glm::quat& rotation) {
    if (context.physics) context.physics->Teleport(entity, position, rotation);
}

void CreatePhysicsVehicle(GameContext& context, entt::entity vehicle) {
    if (context.physics && context.scene) context.physics->CreateVehicle(*context.scene, vehicle);
}

void SetBodyEnabled(GameContext& context, entt::entity entity, bool enabled) {
    if (context.physics) context.physics->SetBodyEnabled(entity, enabled);
}

float RagdollDefinitionMass(GameContext& context, entt::entity entity) {
    return context.scene ? Ragdolls::DefinitionMass(*context.scene, entity) : 0.0f;
}

bool PlayerOnGround(GameContext& context) { return context.physics && context.physics->IsPlayerOnGround(); }

void TeleportPlayer(GameContext& context, const glm::vec3& position) {
    if (context.physics) context.physics->TeleportPlayer(position);
}
bool CastRay(GameContext& context, const glm::vec3& origin, const glm::vec3& direction, float length,
             entt::entity ignore, glm::vec3& point) {
    if (!context.physics) return false;
    const std::optional<RayHit> hit = context.physics->RayCast(origin, direction, length, ignore);
    if (hit) point = hit->point;
    return hit.has_value();
}

// ---- navigation agents and the vehicles' grip parts

void AddNavAgent(GameContext& context, entt::entity entity) {
    if (context.navigation && context.scene) context.navigation->AddAgent(*context.scene, entity);
}

void RemoveNavAgent(GameContext& context, entt::entity entity) {
    if (context.navigation && context.scene) context.navigation->RemoveAgent(*context.scene, entity);
}

void ClearVehicleGripCache(GameContext& context) {
    if (context.scene) ClearVehicleGripCache(*context.scene);
}

// ---- sounds

void StopEntitySound(GameContext& context, entt::entity entity) {
    if (!context.audio || !context.scene) return;
    const SoundSource* source = context.scene->registry.try_get<SoundSource>(entity);
    if (!source || source->voice < 0) return;
    context.audio->Stop(source->voice);
    // The entity goes: so does its voice, so that sounds made and removed every frame don't pile up.
    context.audio->Release(source->voice);
}

// ---- data layers

std::string LayerBindPath(GameContext& context, const std::string& layer) {
    const DataLayerInfo* found = context.data_layers ? context.data_layers->Find(layer) : nullptr;
    return found ? found->bind : std::string();
}

std::string LayerStateFor(GameContext& context, const std::string& layer, bool value) {
    const DataLayerInfo* found = context.data_layers ? context.data_layers->Find(layer) : nullptr;
    return found ? LayerStateName(value ? found->when_true : found->when_false) : std::string();
}

bool LayerHasState(GameContext& context, const std::string& layer, const std::string& state) {
    LayerState parsed;
    return context.data_layers && context.data_layers->Find(layer) && ParseLayerState(state, parsed);
}

void SetLayerState(GameContext& context, const std::string& layer, const std::string& state) {
    LayerState parsed;
    if (context.data_layers && ParseLayerState(state, parsed)) context.data_layers->SetState(layer, parsed);
}

} // namespace kx
