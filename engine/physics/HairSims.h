#pragma once
// The hair half of the soft bodies (private to the physics library): grooms built in the
// background into strand simulations, stepped and written into ribbon meshes every frame. It also
// holds what cloth and hair share: the world, the layers, the soft-body time and the view.
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "physics/HairSolver.h"
#include "physics/PhysicsWorld.h"
#include "render/Mesh.h"
#include "scene/Entity.h"

class btDiscreteDynamicsWorld;
class btCollisionObject;
class btCollisionShape;
class btTransform;
class btVector3;

namespace kx {

class Scene;
struct HairGroom;

// How far a sphere at p (world, radius r, coming from `from`) lies inside the shape: the
// correction that takes it out, false for no contact. The cloth's test, shared with the hair.
bool SoftContact(const btCollisionShape* shape, const btTransform& tr, const btVector3& p, const btVector3& from, float r,
                 btVector3& correction);

// The bodies whose broad-phase boxes overlap the box (lo, hi), into `out` (emptied first).
void SoftNearby(btDiscreteDynamicsWorld& world, const btVector3& lo, const btVector3& hi,
                std::vector<const btCollisionObject*>& out);

// Where a groom runs: on the GPU only when it wants it, GPU hair is allowed and the GPU compute
// context exists.
inline bool HairOnGpu(bool wants_gpu, bool gpu_allowed, bool gpu_context) {
    return wants_gpu && gpu_allowed && gpu_context;
}
// GPU hair is allowed unless KX_GPU_HAIR is exactly "0" (null: unset).
bool GpuHairAllowed(const char* setting);

// Which strands a build keeps: every `step`-th usable strand (of two or more finite points),
// the first usable one first.
struct HairThinning {
    size_t usable = 0;     // strands of two or more finite points
    size_t step = 1;       // k
    size_t kept = 0;       // strands kept
    size_t points = 0;     // their points
    bool capped = false;   // thinned further to keep its ribbon within kMaxRibbonVertices
};
// The most ribbon vertices one groom may draw (two per point): the renderer's shared vertex
// buffer takes no more.
constexpr size_t kMaxRibbonVertices = size_t(1) << 24;
// `usable_strand` tells whether strand i is used at all.
HairThinning ThinStrands(const std::vector<std::uint32_t>& counts, const std::vector<bool>& usable_strand,
                         std::int32_t cpu_strands, bool on_gpu, size_t max_vertices = kMaxRibbonVertices);

// The texture column of drawn strand i.
float HairColumn(std::uint32_t i);
// The two ribbon vertices of one drawn point, as the ribbon shader makes them: p the point,
// before and after its neighbours along the strand (p itself at the ends), f its fraction along
// the strand, centre the hair's centre (world), u the strand's column (negative: 0 and 1).
void RibbonPair(const glm::vec3& p, const glm::vec3& before, const glm::vec3& after, const glm::vec3& eye,
                const glm::vec3& centre, float f, float width, float tip, float u, Vertex& left, Vertex& right);
// Whether a hair is hidden by its shown range [least, greatest) at a screen size (already times
// the hair bias): a shown hair stays shown within 15 % beyond either end.
inline bool HairHidden(bool hidden, float size, float least, float greatest) {
    if (hidden) return !(size >= least && size < greatest);
    return !(size >= least / 1.15f && size < 1.15f * greatest);
}
// The screen size of a sphere seen from the eye (its radius over the half height of the view).
float SoftScreenSize(float tan_half_fov, float ortho_half_height, const glm::vec3& eye, const glm::vec3& centre,
                     float radius);

struct HairSim {
    entt::entity groom{entt::null}, root{entt::null}, drawn{entt::null};
    glm::mat4 root_matrix{1.0f};
    glm::vec3 position{0.0f};
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
    std::shared_ptr<HairSettings> settings;
    std::unique_ptr<HairStrands> hair;
    std::vector<glm::vec3> points;   // hair space, from the last read-back
    float width = 0.002f, tip = 0.3f;
    int lod = 0;
    int full_rate = HairSettings::kFullRate;
    glm::vec3 centre{0.0f};   // hair space
    float radius = 0.01f;
    bool written = false;
    glm::vec3 written_position{0.0f}, written_eye{0.0f};
    glm::quat written_rotation{1.0f, 0.0f, 0.0f, 0.0f};
    std::shared_ptr<Mesh> mesh;
    std::vector<Vertex> scratch_vertices;
    std::vector<glm::vec3> scratch_world;
    bool on_gpu = false, skinned = false;
    std::vector<entt::entity> scalp_joints;
    std::vector<glm::mat4> joint_matrices;
    bool hidden = false;
    bool teleported = false;
    int teleport_frames = 0;
    std::vector<float> columns;
    bool textured = false;
    bool readback_in_flight = false;   // GPU only
};

struct PendingHair {
    HairSim sim;
    std::future<float> task;
    float width = 0.0f;
    size_t points = 0;
    std::chrono::steady_clock::time_point asked;
};

// A compute context the hair runs on: for the CPU our solver's one-time set-up.
struct HairCompute {
    bool ready = false;
    bool failed = false;
};

struct SoftBodiesHair {
    btDiscreteDynamicsWorld* world = nullptr;
    std::uint16_t cloth_layer = 1, hair_layer = 3;
    float time = 0.0f;
    float tan_half_fov = 0.7f, ortho_half_height = 0.0f;
    bool lod_on = true;
    float hair_ms = 0.0f, hair_write_ms = 0.0f;
    float hair_bias = 1.0f;
    bool gpu_hair = true;   // hair may run on the GPU (KX_GPU_HAIR=0 keeps it on the CPU)
    // The GPU compute system handed in (none yet: GPU hair's solver isn't built), and its context.
    void* compute = nullptr;
    void* queue = nullptr;
    ComputeFunction first = nullptr, second = nullptr;
    HairCompute gpu_context;
    bool gpu_in_flight = false;
    HairCompute cpu_context;
    std::vector<HairSim> hairs;
    std::vector<PendingHair> pending;
    // GPU hair dropped when its compute went away: (groom, drawn entity), rebuilt next update.
    std::vector<std::pair<entt::entity, entt::entity>> rebuild;

    void UpdateHair(Scene& scene, float simulated, const glm::vec3& eye);
    void BuildHair(Scene& scene, entt::entity e);
    // The points of the grooms built and being built.
    std::int64_t HairPointsHeld() const;
    void FinishHair(Scene& scene, PendingHair& pending);
    bool EnsureCpuCompute();
    void StepHair(Scene& scene, float dt, const glm::vec3& eye);
    void WriteHair(Scene& scene, HairSim& hair, const glm::vec3& eye);
    void SetHairCompute(void* compute, void* queue, ComputeFunction first, ComputeFunction second);
    // Drops a simulation: its drawn entity goes and its groom is to be built again.
    void DropHair(Scene& scene, HairSim& hair);
    void ResetHair(Scene& scene);
    void ClearHair();
    bool WantsGpu(const HairGroom& groom) const;
};

} // namespace kx
