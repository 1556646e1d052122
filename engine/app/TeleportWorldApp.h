#pragma once
// The game around the level's teleporters, over the application's systems: the player and what
// it rides and holds, the physics world, the camera, the network, streaming and the level switch.
#include <set>
#include <string>

#include "scene/Teleporters.h"

namespace kx {

class Application;

class AppTeleportWorld final : public TeleportWorld {
public:
    explicit AppTeleportWorld(Application& application) : app(application) {}
    float GameTime() const override;
    entt::entity Player() const override;
    entt::entity PlayerMount() const override;
    entt::entity CameraFollow() const override;
    entt::entity Held() const override;
    bool IsDynamic(entt::entity e) const override;
    bool BodyBounds(entt::entity e, glm::vec3& min, glm::vec3& max) const override;
    glm::vec3 Velocity(entt::entity e) const override;
    glm::vec3 AngularVelocity(entt::entity e) const override;
    void SetVelocity(entt::entity e, const glm::vec3& v) override;
    void SetAngularVelocity(entt::entity e, const glm::vec3& w) override;
    void SetPlayerVelocity(const glm::vec3& v) override;
    glm::vec3 PlayerPosition() const override;
    void TeleportPlayer(const glm::vec3& position) override;
    void TeleportBody(entt::entity e, const glm::vec3& position, const glm::quat& rotation) override;
    float CameraYaw() const override;
    void TurnView(float degrees) override;
    void SnapCamera() override;
    bool IsClient() const override;
    bool IsMine(entt::entity e) const override;
    // A new epoch for the player or the object, so that remote copies snap instead of gliding.
    void BumpPlayerEpoch() override;
    void BumpObjectEpoch(entt::entity e) override;
    bool StreamsCells() const override;
    bool CellLoadedIn(const glm::vec3& min, const glm::vec3& max) const override;
    // Only a level inside the game's folder; a refusal is one warning naming the path.
    bool RequestLevel(const std::string& level, const std::string& spawn) override;

private:
    Application& app;
    std::set<std::string> refused_levels;
};

// Whether the path, taken inside `folder` when relative, lies inside that folder.
bool LevelInsideFolder(const std::string& folder, const std::string& level);

} // namespace kx
