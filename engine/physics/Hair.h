#pragma once
// The hair (private to the physics library): grooms built in the background into strand
// simulations, stepped after the cloth and written into ribbon meshes every frame. The cloth is
// its peer: what the two share (the world, the layers, the soft-body time and the view) comes in
// a SoftWorld the soft bodies own.
#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "physics/GpuCompute.h"
#include "physics/HairGpu.h"
#include "physics/HairSolver.h"
#include "physics/HairWorld.h"
#include "physics/PhysicsWorld.h"
#include "physics/SoftContact.h"
#include "render_data/Mesh.h"
#include "scene/Entity.h"

namespace kx {

class Scene;
struct HairGroom;

// The engine's total of hair points, every groom together: a groom whose points would take the
// hair past it is not started. Set from what the lowest quality still draws at 20 frames a
// second on Mesa's software renderers.
constexpr std::int64_t kMostHairPoints = 50000;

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
struct HairSim {
    entt::entity groom{entt::null}, root{entt::null}, drawn{entt::null};
    glm::mat4 root_matrix{1.0f};
    glm::vec3 position{0.0f};
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
    std::shared_ptr<HairSettings> settings;
    std::unique_ptr<HairStrands> hair;   // on the CPU
    std::unique_ptr<GpuStrands> gpu;     // on the GPU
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
    bool gpu_updated = false;          // GPU only: work was recorded for it this frame
};

struct PendingHair {
    HairSim sim;
    std::future<float> task;
    float width = 0.0f;
    size_t points = 0;
    std::chrono::steady_clock::time_point asked;
};

// A compute context the hair runs on: for the CPU our solver's one-time set-up; for the GPU the
// compute system and its queue (shared, not owned), the hair's programs loaded into it, the
// function giving the device buffer behind a compute buffer and the one telling the compute's
// first failure.
struct HairCompute {
    bool ready = false;
    bool failed = false;
    GpuCompute* system = nullptr;
    GpuComputeQueue* queue = nullptr;
    GpuHairShaders shaders;
    GpuBufferHandleFunction buffer_handle = nullptr;
    GpuFailureFunction failure = nullptr;
};

class HairSims {
public:
    // The hair reads the world, its layers, the time and the view from `shared`, which outlives it.
    explicit HairSims(const SoftWorld& shared);
    HairSims(const HairSims&) = delete;
    HairSims& operator=(const HairSims&) = delete;

    void UpdateHair(Scene& scene, float simulated, const glm::vec3& eye);
    // The GPU compute system and its queue (null: none) and its two functions; GPU hair built on
    // another is dropped and built again.
    void SetHairCompute(GpuCompute* system, GpuComputeQueue* queue, GpuBufferHandleFunction buffer_handle,
                        GpuFailureFunction failure);
    void SetLodBias(float bias);
    void ResetHair(Scene& scene);
    void ClearHair();

    std::int32_t HairCount() const;
    // Full, reduced and frozen.
    std::array<std::int32_t, 3> HairCounts() const;
    // Hidden grooms, and the strands and points of those shown.
    std::array<std::int32_t, 3> HairTotals() const;
    // The last update's hair step and hair write, in milliseconds.
    float HairMs() const { return hair_ms_; }
    float HairWriteMs() const { return hair_write_ms_; }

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
    size_t PendingHairCount() const { return pending_.size(); }

private:
    void BuildHair(Scene& scene, entt::entity e);
    // The points of the grooms built and being built.
    std::int64_t HairPointsHeld() const;
    void FinishHair(Scene& scene, PendingHair& pending);
    bool EnsureCpuCompute();
    void StepHair(Scene& scene, float dt, const glm::vec3& eye);
    void WriteHair(Scene& scene, HairSim& hair, const glm::vec3& eye);
    // The GPU side of the step: the last frame's work waited for and its points taken, a failure
    // of the compute sending every GPU hair back to the CPU; and, after the updates, the
    // read-backs of the points sent with the frame's work.
    void FinishGpuWork(Scene& scene);
    void SendGpuWork();
    void TakeHairReadback(Scene& scene, HairSim& hair);
    void WriteHairGpu(Scene& scene, HairSim& hair);
    // The GPU parts of a finished build: its strands on the compute and, once drawn, its ribbons' record.
    bool StartGpuStrands(HairSim& sim, const std::string& name);
    void AddRibbonsGpu(Scene& scene, const HairSim& sim);
    // Waits for the GPU work in flight.
    void WaitForGpu();
    // Drops a simulation: its drawn entity goes and its groom is to be built again.
    void DropHair(Scene& scene, HairSim& hair);
    bool WantsGpu(const HairGroom& groom);
    bool GpuProgramsLoaded();

    const SoftWorld& shared_;
    float hair_ms_ = 0.0f, hair_write_ms_ = 0.0f;
    float hair_bias_ = 1.0f;
    bool gpu_hair_ = true;   // hair may run on the GPU (KX_GPU_HAIR=0 keeps it on the CPU)
    // The GPU compute context (ready once the hair's programs loaded into a system handed in).
    HairCompute gpu_context_;
    bool gpu_in_flight_ = false;
    // The pieces of the world near the GPU hair being stepped (kept for their storage).
    HairWorldPieces gpu_world_;
    HairCompute cpu_context_;
    std::vector<HairSim> hairs_;
    std::vector<PendingHair> pending_;
    // GPU hair dropped when its compute went away: (groom, drawn entity), rebuilt next update.
    std::vector<std::pair<entt::entity, entt::entity>> rebuild_;
};

} // namespace kx
