#pragma once
// Destruction in play: once a frame after physics the breaks and structure requests carried out,
// the damage passed on, and breakage shared between the players.
// The application owns one and calls its steps from its frame; the steps reach the systems
// through the application they belong to.
#include <functional>
#include <set>
#include <string>
#include <vector>
#include <glm/vec3.hpp>
#include <nlohmann/json_fwd.hpp>
#include "scene/Entity.h"
#include "app/DestructionStep.h"
#include "physics/Breakables.h"

namespace kx {

class Application;

class DestructionPlay {
public:
    explicit DestructionPlay(Application& application) : app(application) {}
    DestructionPlay(const DestructionPlay&) = delete;
    DestructionPlay& operator=(const DestructionPlay&) = delete;

    // ---- destruction after physics (app/DestructionStep.cpp)
    // Once a frame after the physics step: the scripts' breaks, the network's breaks, the
    // scripts' unbreaks and structure requests, the collisions to the scripts, the contacts to
    // the damage pass and the breakables, then the shared breakage and structure states.
    void UpdateDestruction();
    // The network is connected and the entity is replicated.
    bool IsNetShared(entt::entity e) const;
    // This machine decides breakage: not connected, or the host.
    bool IsDestructionAuthority() const;
    // Tells the players the object broke, and sets its "bk:" state.
    void AnnounceBreak(entt::entity e, const glm::vec3& point, float strength);
    // Applies a structure request (kill and sleep fields on every machine), or sends a client's
    // other requests to the host as "__st_req".
    void HandleStructureRequest(const DestructionRequest& request, bool authority);
    // A client's "__st_req" on the host: checked, then queued for the next destruction step.
    void TakeStructureRequestMessage(int32_t sender, const nlohmann::json& payload);
    // At level start, after the level's bodies: the last level's records go and the pieces of
    // whole objects are hidden.
    void StartDestructionLevel();
    // Registers the handler of the host's "dmg" object events: a connected client applies each
    // delta (dents, parts, health) as it comes, as a late joiner applies the stored state.
    void InstallDamageEvents();
    // The destruction step's parts.
    struct DestructionQueues {
        std::vector<BreakRequest> breaks;
        std::vector<entt::entity> unbreaks;
        std::vector<DestructionRequest> requests;
    };
    DestructionQueues TakeDestructionQueues();
    void CarryOutBreaks(const std::vector<BreakRequest>& breaks, BreakableEvents& events, float t);
    void CarryOutNetworkBreaks(BreakableEvents& events, float t);
    void CarryOutUnbreaks(const std::vector<entt::entity>& unbreaks, BreakableEvents& events);
    void ApplyStructureRequest(const DestructionRequest& request);
    void ShareDestructionState(BreakableEvents& events, float t);
    void FollowHostStructures(BreakableEvents& events, float t, const std::function<bool(entt::entity)>& shared_name);
    void FollowHostBreakables(BreakableEvents& events, float t);
    void RebuildChangedGround();
    // Destruction bookkeeping.
    float structure_check_time = 0.0f;              // a client's next look at the host's states
    ClientRequestGate client_request_gate;          // the host's check of clients' requests
    std::set<std::string> warned_shared_structure_names;
    bool warned_destruction_values = false;

    Application& app;
};

} // namespace kx
