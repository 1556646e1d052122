#pragma once
// The strand solver on the GPU: one hair's guides stepped by a compute program (one invocation a
// guide, every sub-step of the frame in one dispatch) and its drawn points made by a second (one
// invocation a strand) straight into a buffer the renderer's ribbon pass reads. The CPU takes the
// points back a frame late through a read-back buffer. The bodies near the hair (spheres,
// capsules, boxes) are handed to the solver program each frame; skin-following roots, the
// velocity grid and bodies of other shapes stay with the CPU solver.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "physics/GpuCompute.h"
#include "physics/HairSolver.h"

namespace kx {

// The hair's two programs, loaded into one compute system.
struct GpuHairShaders {
    std::unique_ptr<GpuShader> solve, follow;
    // False (and `why` tells) when either didn't load.
    bool Load(GpuCompute& compute, std::string& why);
    bool Loaded() const { return solve && follow; }
};

// One sub-step of a frame as the solver program reads it.
struct GpuSubStep {
    glm::vec4 p0{0.0f};     // w: 1 when the root moves during the sub-step
    glm::vec4 p1{0.0f};
    glm::vec4 q1{0.0f, 0.0f, 0.0f, 1.0f};     // x, y, z, w
    glm::vec4 turn{0.0f, 0.0f, 0.0f, 1.0f};
};

// A body the solver program pushes the hair out of: a sphere (a: centre, radius), a capsule (a: one
// end, radius; b: the other end) or a box (a: centre; b: half extents; turn: its rotation, x y z w),
// the kind in b.w; the friction between it and the hair in friction.x. World space.
struct GpuHairBody {
    enum Kind { Sphere = 0, Capsule = 1, Box = 2 };
    glm::vec4 a{0.0f}, b{0.0f};
    glm::vec4 turn{0.0f, 0.0f, 0.0f, 1.0f};
    glm::vec4 friction{0.0f};
};

// A frame's sub-steps of a hair whose root moves from (p, q) to (tp, tq), `carry` the fraction
// of a sub-step left from before (updated): as the CPU solver cuts a frame (whole sub-steps at
// `rate` a second, a long frame cut to a quarter second).
std::vector<GpuSubStep> HairSubSteps(float dt, int rate, double& carry, const glm::vec3& p, const glm::quat& q,
                                     const glm::vec3& tp, const glm::quat& tq);

class GpuStrands {
public:
    GpuStrands(GpuCompute& compute, const GpuHairShaders& shaders, std::shared_ptr<const HairSettings> settings,
               const glm::vec3& position, const glm::quat& rotation);
    ~GpuStrands();
    GpuStrands(const GpuStrands&) = delete;
    GpuStrands& operator=(const GpuStrands&) = delete;

    // The buffers, filled with the hair at rest. False when the points buffer (`points_failed`)
    // or another one couldn't be made; `why` is the compute system's text.
    bool Create(std::string& why, bool& points_failed);

    void SetRoot(const glm::vec3& position, const glm::quat& rotation);
    void Teleport() { teleport_ = true; }
    void SetRate(int per_second) { rate_ = per_second < 1 ? 1 : per_second; }
    int Rate() const { return rate_; }
    int SubStepsTaken() const { return substeps_; }

    // The bodies the next updates push the hair out of (at most kMostBodies are kept).
    static constexpr std::uint32_t kMostBodies = 16;
    void SetBodies(const std::vector<GpuHairBody>& bodies);
    // Records the frame's sub-steps and the drawn points under `gravity` (world, m/s²).
    void Update(float dt, const glm::vec3& gravity, GpuComputeQueue& queue);
    // Records the copy of the drawn points into the read-back buffer.
    void ScheduleReadback(GpuComputeQueue& queue);
    // The drawn points (hair space) of the last read-back, once its work has run.
    bool TakeReadback(std::vector<glm::vec3>& points);
    const GpuBuffer& PointsBuffer() const { return points_; }

private:
    bool Fill();
    void WriteFrame(const std::vector<GpuSubStep>& steps, const glm::vec3& gravity);

    GpuCompute& compute_;
    const GpuHairShaders& shaders_;
    std::shared_ptr<const HairSettings> settings_;
    glm::vec3 position_, target_position_;
    glm::quat rotation_, target_rotation_;
    bool teleport_ = false;
    glm::vec3 teleport_from_{0.0f}, teleport_to_{0.0f};
    glm::quat teleport_turn_{1.0f, 0.0f, 0.0f, 0.0f};
    int rate_ = HairSettings::kFullRate;
    double carry_ = 0.0;
    int substeps_ = 0;
    std::uint32_t guide_count_ = 0, packed_ = 0, most_steps_ = 0;
    // Per packed guide vertex: its terms and state; per guide and per strand their tables; the
    // settings' rest points and directions; the frame's terms; the points and their read-back.
    GpuBuffer terms_, states_, guides_, strands_, rest_, frame_, points_, readback_, bodies_;
};

} // namespace kx
