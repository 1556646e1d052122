// The application's calls into persistence: the world file at level start (after the network
// numbered the level's objects), the players and saves every frame, a leaving player's file, the
// world left at a level change and the end of the run.
#include <filesystem>

#include "app/Application.h"
#include "app/WorldKeeping.h"

namespace kx {

void WorldKeeper::RestorePersistedWorld() {
    PhysicsBodies bodies(app.physics);
    ScriptsForPersistence hosts(app.scripts);
    NetworkForPersistence net(app.network);
    app.persistence.RestoreWorld(app.scene, bodies, hosts, net, std::filesystem::path(app.context.level_path).stem().string());
}

void WorldKeeper::UpdatePersistence(float dt) {
    PhysicsBodies bodies(app.physics);
    ScriptsForPersistence hosts(app.scripts);
    NetworkForPersistence net(app.network);
    app.persistence.Update(dt, app.scene, bodies, hosts, net);
}

void WorldKeeper::SaveLeavingPlayer(int32_t player) {
    ScriptsForPersistence hosts(app.scripts);
    app.persistence.SavePlayer(player, hosts);
}

// The autosave alone would lose up to 30 s of the level being left: it is saved before the
// change.
void WorldKeeper::SaveWorldBeforeLevelChange() {
    if (!app.persistence.on || !app.network.IsHost() || app.persistence.level.empty()) return;
    PhysicsBodies bodies(app.physics);
    ScriptsForPersistence hosts(app.scripts);
    NetworkForPersistence net(app.network);
    app.persistence.SaveAll(app.scene, bodies, hosts, net);
}

void WorldKeeper::ShutdownPersistence() {
    PhysicsBodies bodies(app.physics);
    ScriptsForPersistence hosts(app.scripts);
    NetworkForPersistence net(app.network);
    app.persistence.Shutdown(app.scene, bodies, hosts, net);
}

} // namespace kx
