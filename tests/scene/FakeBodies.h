#pragma once
// A physics world of boxes for the data layers' and persistence's tests.
#include <map>

#include "scene/DataLayers.h"

namespace kx {

// A physics world of boxes: a body is a place and a half size, enabled or not.
class FakeBodies : public BodyAccess {
public:
    struct Body {
        glm::vec3 at{0.0f};
        glm::vec3 half{0.5f};
        bool enabled = true;
        bool dynamic = false;
        glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
    };
    std::map<entt::entity, Body> bodies;
    int switches = 0;

    bool HasBody(entt::entity e) const override { return bodies.count(e) != 0; }
    bool GetBodyBounds(entt::entity e, glm::vec3& min, glm::vec3& max) const override {
        const auto found = bodies.find(e);
        if (found == bodies.end()) return false;
        min = found->second.at - found->second.half;
        max = found->second.at + found->second.half;
        return true;
    }
    void SetBodyEnabled(entt::entity e, bool on) override {
        bodies[e].enabled = on;
        ++switches;
    }
    bool IsDynamic(entt::entity e) const override { return HasBody(e) && bodies.at(e).dynamic; }
    void Teleport(entt::entity e, const glm::vec3& position, const glm::quat& rotation) override {
        bodies[e].at = position;
        bodies[e].rotation = rotation;
    }
};

} // namespace kx
