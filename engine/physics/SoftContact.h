#pragma once
// What the cloth and the hair share: the rigid world they live in, their layers, the soft-body
// time and the view for levels of detail (one plain record the soft bodies own and both read),
// the contact test of a sphere against a rigid body's shape, the broad-phase gather and the level
// of detail by screen size.
#include <cstdint>
#include <vector>

#include <glm/vec3.hpp>

class btCollisionObject;
class btCollisionShape;
class btDiscreteDynamicsWorld;
class btTransform;
class btVector3;

namespace kx {

struct SoftWorld {
    btDiscreteDynamicsWorld* world = nullptr;
    std::uint16_t cloth_layer = 1, hair_layer = 3;
    float time = 0.0f;   // advanced by every substep
    // tan of half the vertical field of view, the orthographic half height (0: perspective), and
    // whether levels of detail are on.
    float tan_half_fov = 0.7f, ortho_half_height = 0.0f;
    bool lod_on = true;
};

// How far a sphere at p (world, radius r, coming from `from`) lies inside the shape: the
// correction that takes it out, false for no contact. A sphere that crossed a triangle of a
// concave shape on its way from `from` is put back on the side it came from, and `side` (when
// given) becomes that triangle's normal on that side (otherwise it is left as it was).
bool SoftContact(const btCollisionShape* shape, const btTransform& tr, const btVector3& p, const btVector3& from, float r,
                 btVector3& correction, btVector3* side = nullptr);

// The bodies whose broad-phase boxes overlap the box (lo, hi), into `out` (emptied first).
void SoftNearby(btDiscreteDynamicsWorld& world, const btVector3& lo, const btVector3& hi,
                std::vector<const btCollisionObject*>& out);

// The screen size of a sphere seen from the eye (its radius over the half height of the view).
float SoftScreenSize(float tan_half_fov, float ortho_half_height, const glm::vec3& eye, const glm::vec3& centre,
                     float radius);

// The next level of detail (0 full, 1 reduced, 2 frozen) at a screen size from the current one.
int ClothLod(float screen_size, int current);

} // namespace kx
