#pragma once
// Multiplayer: hosting and joining, game messages and state snapshots.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scene/Entity.h"

namespace kx {

class Scene;

// What happened on the connection since the last frame.
struct NetEvent {
    enum class Kind { Connected, Disconnected, Joined, Left, Message };
    Kind kind = Kind::Message;
    int32_t player = 0;          // the own id (Connected), the joining or leaving player, the sender
    std::string reason;          // Disconnected
    std::string name;            // Message
    nlohmann::json payload;      // Message
};

class Network {
public:
    struct Impl;

    static constexpr uint16_t kDefaultPort = 27960;

    Network();
    // Destroys the private state, then the address text.
    ~Network();
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    // While an ENet host exists (hosting or joined); connected to a game; hosting or serving; joined
    // to another host. All false until the transport starts.
    bool IsActive() const;
    bool IsConnected() const;
    bool IsHost() const;
    bool IsClient() const;
    // This player's network id (the host is 1); 0 without a game.
    int32_t LocalId() const;
    // Answers LAN discovery searches and services lobby datagrams; every frame, also without a
    // game.
    void UpdateDiscovery(float dt);
    // The connection events gathered since the last call, moved out.
    std::vector<NetEvent> TakeEvents();
    // Leaves or stops the game and destroys the ENet host.
    void Disconnect();
    // The local player's character-creator weights (name to value), kept as the local player's
    // look and sent to the other players with it (nothing is sent until the game messages are
    // built); LocalMorphs gives back the set last stored.
    void SetMorphs(const std::map<std::string, float>& weights);
    const std::map<std::string, float>& LocalMorphs() const;
    // Replays another player's animation-graph message for the entity on its graph: "aset" (a
    // parameter to "v"), "atrig" (a trigger), "agoto" (a jump, with "fade" on the layer named by
    // "layer") and "aweight" (a bound layer's weight to "v"). Values of the wrong type take the
    // defaults; a value that isn't finite is 0.
    static void ApplyAnimMessage(Scene& scene, entt::entity entity, const nlohmann::json& message);

    uint16_t port = kDefaultPort;
    // The session's two timing values (seconds); the multiplayer layer gives them their
    // figures when it sets up a host.
    float snapshot_interval = 0.0f;
    float timeout = 0.0f;
    std::string address;

private:
    std::unique_ptr<Impl> impl_;
};

// Whether the transport library has been started in this process.
bool NetworkTransportStarted();

} // namespace kx
