#pragma once
// Multiplayer play over the network: the player's lasting identity, joining a host with other mods,
// the other players' grapple ropes and what the sending steps keep between frames.
// The application owns one and calls its steps from its frame; the steps reach the systems
// through the application they belong to.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include <glm/vec3.hpp>
#include <nlohmann/json_fwd.hpp>
#include "scene/Entity.h"
#include "app/HostModJoin.h"
#include "app/RopeSending.h"
#include "net/Network.h"
#include "physics/RopeLine.h"

namespace kx {

class Application;

class NetPlay {
public:
    explicit NetPlay(Application& application) : app(application) {}
    NetPlay(const NetPlay&) = delete;
    NetPlay& operator=(const NetPlay&) = delete;

    // The player's lasting network identity (NetworkRole.cpp).
    std::string PlayerId() const;
    // Joining a host with other mods (HostModSteps.cpp): the comparison on "connected", the
    // transfer messages, the fetch's end every frame, and the rejoin at the next level start.
    void CheckHostMods();
    void SendModToPlayer(const std::string& name, const nlohmann::json& payload, int32_t from);
    void ReceiveHostMods();
    void RejoinHostAfterReload();
    // The host's mod list in the shared state, whenever it differs.
    void PublishHostMods();
    // The other players' grapple ropes, and this player's sent to them.
    void UpdateRemoteRopes(float dt);
    void ShowRemoteRopes(const std::vector<NetPlayer>& players);
    void DestroyRemoteRopes();
    std::vector<std::string> host_mods;
    std::unique_ptr<HostModJoin> host_mod_join;   // made on first use
    bool rejoin_host = false;                     // leave, reload, then join the host again
    // Network bookkeeping.
    float net_send_timer = 0.0f;
    float ragdoll_pose_timer = 0.0f;                 // since the last limp poses were sent
    std::set<entt::entity> ragdoll_settled_sent;     // settled poses already sent
    uint32_t net_sequence = 0;
    std::vector<glm::vec3> grapple_rope_points;     // this player's rope this frame (hook first)
    RopeSendRule rope_sending;
    std::map<int32_t, RopeLine> remote_ropes;       // a player's id to its rope visual

    Application& app;
};

} // namespace kx
