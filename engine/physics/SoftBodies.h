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
// every frame after the cloth (see Hair.h). Cloth and hair are peers over a shared SoftWorld
// (see SoftContact.h).
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "scene/Entity.h"
#include <glm/vec3.hpp>

#include "physics/PhysicsWorld.h"
#include "physics/SoftContact.h"

class btCollisionObject;
class btCollisionShape;
class btDiscreteDynamicsWorld;

namespace kx {

class Scene;
class HairSims;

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
    void SetComputeSystem(GpuCompute* system, GpuComputeQueue* queue, GpuBufferHandleFunction buffer_handle,
                          GpuFailureFunction failure);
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
    // Full, reduced and frozen.
    std::array<std::int32_t, 3> ClothLodCounts() const;
    // The hair, its peer: its counts, its inspection and its builds in flight.
    const HairSims& Hair() const;
    // The hair's statistics the step reports (see HairSims).
    std::int32_t HairCount() const;
    std::array<std::int32_t, 3> HairCounts() const;
    std::array<std::int32_t, 3> HairTotals() const;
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

    struct Impl;

private:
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

} // namespace kx
