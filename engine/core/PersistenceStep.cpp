// The application's calls into persistence: the world file at level start (after the network
// numbered the level's objects), the players and saves every frame, a leaving player's file, the
// world left at a level change and the end of the run.
#include <filesystem>

#include "core/Application.h"
#include "core/WorldKeeping.h"

namespace kx {

void Application::RestorePersistedWorld() {
    PhysicsBodies bodies(physics);
    ScriptsForPersistence hosts(scripts);
    NetworkForPersistence net(network);
    persistence.RestoreWorld(scene, bodies, hosts, net, std::filesystem::path(context.level_path).stem().string());
}

void Application::UpdatePersistence(float dt) {
    PhysicsBodies bodies(physics);
    ScriptsForPersistence hosts(scripts);
    NetworkForPersistence net(network);
    persistence.Update(dt, scene, bodies, hosts, net);
}

void Application::SaveLeavingPlayer(int32_t player) {
    ScriptsForPersistence hosts(scripts);
    persistence.SavePlayer(player, hosts);
}

// The autosave alone would lose up to 30 s of the level being left: it is saved before the
// change.
void Application::SaveWorldBeforeLevelChange() {
    if (!persistence.on || !network.IsHost() || persistence.level.empty()) return;
    PhysicsBodies bodies(physics);
    ScriptsForPersistence hosts(scripts);
    NetworkForPersistence net(network);
    persistence.SaveAll(scene, bodies, hosts, net);
}

void Application::ShutdownPersistence() {
    PhysicsBodies bodies(physics);
    ScriptsForPersistence hosts(scripts);
    NetworkForPersistence net(network);
    persistence.Shutdown(scene, bodies, hosts, net);
}

} // namespace kx
