/*
 * Adapts the physics world, the script system and the network to the abstract interfaces through
 * which persistence and the data layers reach them. Each adapter holds only a reference to its
 * system, so it owns nothing and the system must outlive it. Most calls are passed straight on;
 * the player list is converted and placing a player becomes a network message.
 */
#pragma once
// The application's systems as the data layers and persistence see them.
#include <nlohmann/json.hpp>

#include "net/Network.h"
#include "physics/PhysicsWorld.h"
#include "scene/DataLayers.h"
#include "scene/Persistence.h"
#include "script/ScriptSystem.h"

namespace kx {

class PhysicsBodies final : public BodyAccess {
public:
    explicit PhysicsBodies(PhysicsWorld& world) : world_(world) {}
    bool HasBody(entt::entity e) const override { return world_.HasBody(e); }
    bool GetBodyBounds(entt::entity e, glm::vec3& min, glm::vec3& max) const override {
        return world_.GetBodyBounds(e, min, max);
    }
    void SetBodyEnabled(entt::entity e, bool on) override { world_.SetBodyEnabled(e, on); }
    bool IsDynamic(entt::entity e) const override { return world_.IsDynamic(e); }
    void Teleport(entt::entity e, const glm::vec3& position, const glm::quat& rotation) override {
        world_.Teleport(e, position, rotation);
    }

private:
    PhysicsWorld& world_;
};

class ScriptsForPersistence final : public PersistenceScripts {
public:
    explicit ScriptsForPersistence(ScriptSystem& scripts) : scripts_(scripts) {}
    void DestroyEntity(entt::entity entity) override { scripts_.DestroyEntity(entity); }
    // Goes out through the script system's BroadcastEvent; this adapter itself sends nothing over
    // the network.
    void DispatchNetMessage(const char* event, const nlohmann::json& arguments) override {
        scripts_.BroadcastEvent(event, arguments);
    }

private:
    ScriptSystem& scripts_;
};

class NetworkForPersistence final : public PersistenceNetwork {
public:
    explicit NetworkForPersistence(Network& network) : network_(network) {}
    bool IsHost() const override { return network_.IsHost(); }
    int32_t LocalId() const override { return network_.LocalId(); }
    // Builds a new list on every call, so the result is a copy that doesn't follow later changes.
    // The fourth value is always 0, since nothing is read from the network player for it;
    // position_valid goes along so the reader can tell whether the position counts.
    std::vector<PersistPlayer> Players() const override {
        std::vector<PersistPlayer> players;
        for (const NetPlayer& p : network_.Players())
            players.push_back(PersistPlayer{p.id, p.name, p.position, 0.0f, p.position_valid});
        return players;
    }
    std::string UidOf(int32_t player) const override { return network_.UidOf(player); }
    // The host tells the player's process where to stand ("place" with "p" and "yaw").
    void Place(int32_t player, const glm::vec3& feet, std::optional<float> yaw) override {
        // On a client the call does nothing and reports nothing.
        if (!network_.IsHost()) return;
        nlohmann::json message = {{"p", {feet.x, feet.y, feet.z}}};
        // The key is left out when no yaw is given, so the receiver can tell that from a yaw of 0:
        // feet at (1, 0, 2) alone send {"p": [1, 0, 2]}.
        if (yaw) message["yaw"] = *yaw;
        network_.Send("place", message, player);
    }
    entt::entity EntityOf(uint32_t id) const override { return network_.EntityOf(id); }
    std::vector<uint32_t> GoneIds() const override { return network_.GoneIds(); }

private:
    Network& network_;
};

} // namespace kx
