#pragma once
// The soft bodies: the level's cloth (and, later, hair), stepped with the rigid bodies.
//
// A cloth is an entity with a Cloth, a MeshRenderer and a WorldTransform. The first Update that
// sees it welds its mesh into particles and faces; a small-step position solver then moves the
// particles every substep (edges, bends, pins, skinned limits, collisions with the rigid world),
// the wind pushes them, and each frame the drawn mesh copies are rewritten from them.
//
// A groom is an entity with a HairGroom and a WorldTransform: the first Update that sees it grows
// its strands into a simulation whose slow preparation runs in the background; a later Update
// takes it in, makes the entity that draws its ribbons, and from then on steps and writes it
// every frame after the cloth (see HairSims.h).
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "scene/Entity.h"
#include <glm/vec3.hpp>

#include "physics/PhysicsWorld.h"

class btCollisionObject;
class btCollisionShape;
class btDiscreteDynamicsWorld;

namespace kx {

// The engine's total of hair points, every groom together: a groom whose points would take the
// hair past it is not started. Set from what the lowest quality still draws at 20 frames a
// second on Mesa's software renderers.
constexpr std::int64_t kMostHairPoints = 50000;

class Scene;
struct SoftBodiesHair;

class SoftBodies {
public:
    // At most this many particles in one cloth.
    static constexpr size_t kMaxParticles = 20000;

    // The world the cloth (on the moving layer) and the hair (on the hair layer) live in.
    SoftBodies(btDiscreteDynamicsWorld& world, std::uint16_t cloth_layer, std::uint16_t hair_layer);
    ~SoftBodies();
    SoftBodies(const SoftBodies&) = delete;
    SoftBodies& operator=(const SoftBodies&) = delete;

    // Drops every cloth and hair simulation.
    void Clear();
    // Clears, and every cloth of the scene is to be built again.
    void ResetForLevel(Scene& scene);
    void SetComputeSystem(void* compute, void* queue, ComputeFunction first, ComputeFunction second);
    // The view for levels of detail: tan of half the vertical field of view, the orthographic
    // half height (0: perspective), and whether levels of detail are on.
    void SetView(float tan_half_fov, float ortho_half_height, bool lod_on);
    void SetHairLodBias(float bias);
    // Before every substep, the player: cloth passes through its inner body and meets its
    // character instead, the character's shape (null while there is none or its collision is off)
    // standing at `centre`.
    void SetPlayer(const btCollisionObject* inner_body, const btCollisionShape* character, const glm::vec3& centre);
    // Before every substep: wind, pins and skeletons drive the cloth; then the cloth is stepped.
    void DriveCloth(Scene& scene, float substep);
    // The per-frame update after the substeps (simulated: the frame's stepped time, may be 0).
    void Update(Scene& scene, float simulated, const glm::vec3& eye);

    std::int32_t ClothCount() const;
    std::int32_t HairCount() const;
    // Full, reduced and frozen.
    std::array<std::int32_t, 3> ClothLodCounts() const;
    std::array<std::int32_t, 3> HairCounts() const;
    // Hidden grooms, and the strands and points of those shown.
    std::array<std::int32_t, 3> HairTotals() const;
    // The last update's hair step and hair write, in milliseconds.
    float HairMs() const;
    float HairWriteMs() const;

    // What the tests look at: one cloth's particles in world space (empty when the entity has
    // no simulation), its level of detail, and its constraint counts (edges, bends, skinned).
    struct ClothView {
        std::vector<glm::vec3> positions;
        std::vector<glm::vec3> velocities;
        std::int32_t lod = 0;
        std::int32_t iterations = 0;
        size_t faces = 0, edges = 0, bends = 0, skinned = 0, fixed = 0, long_range = 0;
        float edge_compliance = 0.0f, bend_compliance = 0.0f;
        std::vector<float> inverse_masses;
    };
    ClothView Inspect(entt::entity e) const;

    // What the tests look at of one groom's finished hair (built false while it has none).
    struct HairView {
        bool built = false;
        size_t strands = 0, simulated = 0, points = 0;
        float width = 0.0f;
        std::int32_t lod = 0, rate = 0;
        bool hidden = false, skinned = false, on_gpu = false;
        entt::entity root{entt::null};
        std::vector<std::uint32_t> guides;
    };
    HairView InspectHair(entt::entity groom) const;
    // Hair builds whose preparation hasn't been taken in yet.
    size_t PendingHairCount() const;

    struct Impl;

private:
    const SoftBodiesHair& impl_hair() const;
    std::unique_ptr<Impl> impl_;
};

// The wind's change of one particle's velocity in one substep (at most 2 m/s long): p its world
// position, n its vertex normal, v its velocity, t the soft-body time.
glm::vec3 WindDelta(const glm::vec3& wind, float gusts, float density, const glm::vec3& p, const glm::vec3& n,
                    const glm::vec3& v, float t, float substep);
// The side direction of a wind (unit, across it; (1, 0, 0) for a vertical one).
glm::vec3 WindSide(const glm::vec3& direction);
// The signed angle across the edge (e0, e1) between the triangles (e0, e1, w0) and (e1, e0, w1),
// its gradient for the four corners (false when degenerate), and whether the two make a quad
// (normals and corners within 8 degrees of flat and square).
float DihedralAngle(const glm::vec3& e0, const glm::vec3& e1, const glm::vec3& w0, const glm::vec3& w1);
bool DihedralGradient(const glm::vec3& e0, const glm::vec3& e1, const glm::vec3& w0, const glm::vec3& w1,
                      std::array<glm::vec3, 4>& gradient);
bool IsQuad(const glm::vec3& e0, const glm::vec3& e1, const glm::vec3& w0, const glm::vec3& w1);
// The next level of detail (0 full, 1 reduced, 2 frozen) at a screen size from the current one.
int ClothLod(float screen_size, int current);

} // namespace kx
