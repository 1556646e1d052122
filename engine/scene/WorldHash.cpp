/*
 * Chains HashBytes calls, each continuing from the hash before it, so the order of the steps is
 * part of the result: a field moved, added or dropped changes it for the same world.
 */
#include "scene/WorldHash.h"

#include "scene/Camera.h"
#include "scene/Scene.h"
#include "scene/components/Physics.h"
#include "scene/components/Transform.h"

namespace kx {

uint64_t HashWorldState(float game_time, const glm::vec3& player, const Camera& camera, const Scene& scene) {
    uint64_t hash = HashBytes(kWorldHashStart, &game_time, sizeof game_time);
    hash = HashBytes(hash, &player, sizeof player);
    hash = HashBytes(hash, &camera.position, sizeof camera.position);
    hash = HashBytes(hash, &camera.yaw, sizeof camera.yaw);
    hash = HashBytes(hash, &camera.pitch, sizeof camera.pitch);
    // Position and rotation: the first 28 bytes of the transform.
    static_assert(offsetof(Transform, rotation) == 12 && sizeof(glm::quat) == 16, "the hash reads 28 bytes");
    scene.registry.view<PhysicsBody, Transform>().each(
        [&hash](const PhysicsBody& body, const Transform& t) {
            // Bodies of other motions add nothing, and the 28 bytes stop short of the fields after
            // the rotation.
            if (body.motion == BodyMotion::Dynamic) hash = HashBytes(hash, &t, 28);
        });
    return hash;
}

} // namespace kx
