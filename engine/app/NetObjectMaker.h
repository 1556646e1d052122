#pragma once
// What the network makes the host's announced objects with: the script host's copies of models
// and of named objects or templates.
#include "net/Network.h"

namespace kx {

class ScriptSystem;

class ScriptNetObjects : public NetObjectMaker {
public:
    explicit ScriptNetObjects(ScriptSystem& scripts) : scripts_(scripts) {}
    entt::entity SpawnModel(const std::string& path, const glm::vec3& position, const glm::quat& rotation,
                            std::vector<entt::entity>& made) override;
    entt::entity SpawnNamed(const std::string& name, const glm::vec3& position, const glm::quat& rotation) override;
    void DestroyEntity(entt::entity entity) override;

private:
    ScriptSystem& scripts_;
};

} // namespace kx
