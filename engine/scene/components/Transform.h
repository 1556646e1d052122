#pragma once
// The scene tree's records: local and world placement, parents, names and the tags of the
// transform pass.

#include <cstdint>
#include <string>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include "scene/Entity.h"

namespace kx {

// Local placement: relative to the parent's world frame when the entity has a Parent, else world.
struct Transform {
    glm::vec3 position{0.0f, 0.0f, 0.0f};
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};  // (x, y, z, w) = (0, 0, 0, 1)
    glm::vec3 scale{1.0f, 1.0f, 1.0f};

    // translation(position) x rotation(rotation) x scale(scale). The quaternion is used as it is,
    // not normalised.
    glm::mat4 Matrix() const;
    // Position, rotation and scale of a matrix; the default transform when the matrix can't be
    // decomposed (a zero scale on an axis, a zero w element).
    static Transform FromMatrix(const glm::mat4& m);

    // Exact compare of the ten floats (a NaN never equals anything).
    bool operator==(const Transform& o) const noexcept {
        return position.x == o.position.x && position.y == o.position.y && position.z == o.position.z &&
               rotation.x == o.rotation.x && rotation.y == o.rotation.y && rotation.z == o.rotation.z &&
               rotation.w == o.rotation.w && scale.x == o.scale.x && scale.y == o.scale.y &&
               scale.z == o.scale.z;
    }
};

// The world matrix cache kept by Scene::UpdateWorldTransforms; `world` is what renderers, audio,
// physics and scripts read. Besides that pass, only Scene::SetWorldMatrix and passes that keep a
// few bones current mid-pass (the seated bodies) write `world`; these set changed_pass to 0 so
// the next pass computes the entity again.
struct WorldTransform {
    glm::mat4 world{1.0f};
    std::uint32_t visited_pass = 0;   // pass in which the entity was last visited
    std::uint32_t changed_pass = 0;   // pass in which `world` last changed; 0: never computed
    Transform local;                  // the local transform `world` was computed from
    entt::entity parent{entt::null};  // the parent it was computed under; -1: none
};

struct Parent {
    entt::entity parent{entt::null};
};

// The object name from the level file (case-sensitive, not necessarily unique). Rename through
// Scene::SetName, or replace/patch through the registry, so the scene's name index follows.
struct NameComponent {
    std::string name;
};

// Which way a body faces (Scene::FrontRotation caches its answer here).
struct BodyFront {
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
};

// Tag: the world matrix is not recomputed from the parent every pass.
struct FixedTransform {};

// Tag: recompute a FixedTransform entity once, at the next pass.
struct FixedTransformDirty {};

// Tag: a player spawn point.
struct PlayerStart {};

// The parent an entity was detached from (Scene::Unparent).
struct DetachedFrom {
    entt::entity from{entt::null};
};

// The streamed cell root an entity still belongs to after leaving its hierarchy.
struct CellMember {
    entt::entity cell{entt::null};
};

// Tag: the root entity of a streamed world cell.
struct StreamCellRoot {};

// The local transform of an animated entity when its clip was loaded.
struct RestPose {
    glm::vec3 position{0.0f, 0.0f, 0.0f};
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
    glm::vec3 scale{1.0f, 1.0f, 1.0f};
};

// The node's custom properties as text (JSON of the node's extras).
struct CustomProps {
    std::string json;
};

} // namespace kx
