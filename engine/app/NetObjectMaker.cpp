/*
 * Hands the network's requests to make and remove objects straight to the script system and keeps
 * no record of its own.
 */
#include "app/NetObjectMaker.h"

#include "script/ScriptSystem.h"

namespace kx {

entt::entity ScriptNetObjects::SpawnModel(const std::string& path, const glm::vec3& position,
                                          const glm::quat& rotation, std::vector<entt::entity>& made) {
    // The caller's list goes on by address for the script system to fill.
    return scripts_.SpawnReplicatedModel(path, position, rotation, &made);
}

entt::entity ScriptNetObjects::SpawnNamed(const std::string& name, const glm::vec3& position,
                                          const glm::quat& rotation) {
    return scripts_.SpawnTemplate(name, position, rotation);
}

void ScriptNetObjects::DestroyEntity(entt::entity entity) { scripts_.DestroyEntity(entity); }

} // namespace kx
