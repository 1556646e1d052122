/*
 * Answers the teleporters' questions and carries out their moves by forwarding to the
 * application's physics, camera, network, streaming and context. It keeps no copy of that state,
 * so a read after a write goes back to the system concerned. The only thing it remembers itself is
 * which levels it has refused, and a level switch is merely recorded in the context here.
 */
#include "app/TeleportWorldApp.h"

#include "app/Application.h"
#include "base/Files.h"
#include "base/Log.h"

namespace kx {

namespace {

// The registry check also rejects a handle whose entity has been destroyed, even if its slot has
// been reused since.
bool Valid(const Application& app, entt::entity e) { return e != entt::null && app.scene.registry.valid(e); }

} // namespace

bool LevelInsideFolder(const std::string& folder, const std::string& level) { return PathInsideFolder(folder, level); }

float AppTeleportWorld::GameTime() const { return app.context.game_time; }
entt::entity AppTeleportWorld::Player() const { return app.context.player_entity; }
entt::entity AppTeleportWorld::PlayerMount() const {
    // The stored seat can outlive its entity, so a stale one is reported as null; the player,
    // camera and held entities are returned just as stored.
    const entt::entity seat = app.context.player_seat;
    return Valid(app, seat) ? seat : entt::entity{entt::null};
}
entt::entity AppTeleportWorld::CameraFollow() const { return app.context.camera_follow; }
entt::entity AppTeleportWorld::Held() const { return app.physics.held_entity; }
bool AppTeleportWorld::IsDynamic(entt::entity e) const { return app.physics.IsDynamic(e); }
bool AppTeleportWorld::BodyBounds(entt::entity e, glm::vec3& min, glm::vec3& max) const {
    return app.physics.GetBodyBounds(e, min, max);
}
glm::vec3 AppTeleportWorld::Velocity(entt::entity e) const { return app.physics.GetVelocity(e); }
glm::vec3 AppTeleportWorld::AngularVelocity(entt::entity e) const { return app.physics.GetAngularVelocity(e); }
void AppTeleportWorld::SetVelocity(entt::entity e, const glm::vec3& v) { app.physics.SetVelocity(e, v); }
void AppTeleportWorld::SetAngularVelocity(entt::entity e, const glm::vec3& w) { app.physics.SetAngularVelocity(e, w); }
void AppTeleportWorld::SetPlayerVelocity(const glm::vec3& v) { app.physics.SetPlayerVelocity(v); }
glm::vec3 AppTeleportWorld::PlayerPosition() const { return app.physics.PlayerPosition(); }
void AppTeleportWorld::TeleportPlayer(const glm::vec3& position) { app.physics.TeleportPlayer(position); }
void AppTeleportWorld::TeleportBody(entt::entity e, const glm::vec3& position, const glm::quat& rotation) {
    app.physics.Teleport(e, position, rotation);
}
// The player looks and heads where the camera does.
float AppTeleportWorld::CameraYaw() const { return app.camera.yaw; }
// Adds to the yaw without wrapping it: 350 turned by 20 becomes 370, so a reader of CameraYaw
// can't assume a range of 0 to 360.
void AppTeleportWorld::TurnView(float degrees) { app.camera.yaw += degrees; }
void AppTeleportWorld::SnapCamera() { app.camera.cut = true; }
bool AppTeleportWorld::IsClient() const { return app.network.IsClient(); }
bool AppTeleportWorld::IsMine(entt::entity e) const { return app.network.IsMine(e); }
void AppTeleportWorld::BumpPlayerEpoch() { app.network.BumpPlayerEpoch(); }
void AppTeleportWorld::BumpObjectEpoch(entt::entity e) { app.network.BumpObjectEpoch(e); }
bool AppTeleportWorld::StreamsCells() const { return !app.streaming.cells.empty(); }
bool AppTeleportWorld::CellLoadedIn(const glm::vec3& min, const glm::vec3& max) const {
    return app.streaming.CellAt(min, max).found;
}

bool AppTeleportWorld::RequestLevel(const std::string& level, const std::string& spawn) {
    // Without a game folder in the options, the current level's folder is the boundary instead.
    const std::string& folder = app.options.game_folder.empty() ? app.scene.level_folder : app.options.game_folder;
    if (!LevelInsideFolder(folder, level)) {
        // The insert succeeds only for a path not refused before, so a teleporter that keeps
        // asking logs one warning, while each request still returns false and leaves any pending
        // one untouched.
        if (refused_levels.insert(level).second)
            Log(LogLevel::Warn, "Teleporter: the level %s isn't inside the game's folder", level.c_str());
        return false;
    }
    // Level and spawn name are set together, so a later accepted request replaces both; true means
    // the request was recorded, not that the level has loaded.
    app.context.requested_level = level;
    app.context.spawn_name = spawn;
    return true;
}

} // namespace kx
