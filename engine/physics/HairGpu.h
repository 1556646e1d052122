#pragma once
// The strand solver on the GPU: one hair's guides stepped by a compute program (one invocation a
// guide; every sub-step of the frame in one dispatch, or one a sub-step with the velocity grid,
// which a second program fills between them), its roots placed on a skin by a third and its drawn
// points made by a fourth (one invocation a strand) straight into a buffer the renderer's ribbon
// pass reads. The CPU takes the points back a frame late through a read-back buffer. The pieces of
// the rigid world near the hair (spheres, capsules, boxes, hulls and triangles of meshes) are
// handed to the solver program each frame, as the CPU solver's collider meets them.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "physics/GpuCompute.h"
#include "physics/HairSolver.h"

namespace kx {

// The hair's four programs, loaded into one compute system.
struct GpuHairShaders {
    std::unique_ptr<GpuShader> solve, grid, skin, follow;
    // False (and `why` tells) when one didn't load.
    bool Load(GpuCompute& compute, std::string& why);
    bool Loaded() const { return solve && grid && skin && follow; }
};

// One sub-step of a frame as the solver program reads it.
struct GpuSubStep {
    glm::vec4 p0{0.0f};     // w: 1 when the root moves during the sub-step
    glm::vec4 p1{0.0f};     // w: the scalp's share of the root's motion by its end
    glm::vec4 q1{0.0f, 0.0f, 0.0f, 1.0f};     // x, y, z, w
    glm::vec4 turn{0.0f, 0.0f, 0.0f, 1.0f};
};

// A piece of the rigid world the solver program pushes the hair out of: a sphere (a: centre,
// radius), a capsule (a: one end, radius; b: the other end), a box (a: centre, margin; b: its
// core's half extents; turn: its rotation, x y z w), a convex hull (a.w: margin; `info` x its
// first geometry entry, y its core's face planes there (normal, offset), z the triangles of its
// faces after them, three points each) or a triangle mesh (info x and z: its triangles), the kind
// in b.w; the friction between it and the hair in friction.x. The pieces of one object follow each
// other, info.w 1 on the last; `lo` and `hi` are the object's box. World space.
struct GpuHairBody {
    enum Kind { Sphere = 0, Capsule = 1, Box = 2, Hull = 3, Mesh = 4 };
    glm::vec4 a{0.0f}, b{0.0f};
    glm::vec4 turn{0.0f, 0.0f, 0.0f, 1.0f};
    glm::vec4 friction{0.0f};
    glm::uvec4 info{0u, 0u, 0u, 1u};
    glm::vec4 lo{-1e30f}, hi{1e30f};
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

    // The pieces of the rigid world the next updates push the hair out of, and the planes and
    // triangles their hulls and meshes index. False when their buffers couldn't grow to them.
    bool SetBodies(const std::vector<GpuHairBody>& bodies, const std::vector<glm::vec4>& geometry = {});
    // Hair rooted on a skin: every scalp joint's matrix into hair space (the inverse of the
    // root's placement times the joint's world matrix).
    void SetJointMatrices(const std::vector<glm::mat4>& matrices);
    // Records the frame's sub-steps and the drawn points under `gravity` (world, m/s²).
    void Update(float dt, const glm::vec3& gravity, GpuComputeQueue& queue);
    // Records the copy of the drawn points into the read-back buffer.
    void ScheduleReadback(GpuComputeQueue& queue);
    // The drawn points (hair space) of the last read-back, once its work has run.
    bool TakeReadback(std::vector<glm::vec3>& points);
    const GpuBuffer& PointsBuffer() const { return points_; }

private:
    bool Fill();
    bool FillSkin();
    bool FillGrid();
    void WriteFrame(const std::vector<GpuSubStep>& steps, const glm::vec3& gravity);
    // Records the roots' placement on the skin, the sub-steps (with the grid between them) and the
    // drawn points.
    void RecordSkin(GpuComputeQueue& queue, bool teleport);
    void RecordSteps(GpuComputeQueue& queue, std::uint32_t steps, bool teleport);
    void RecordFollow(GpuComputeQueue& queue, bool stepped);
    // A Shared buffer of at least `bytes`, made anew (the old one freed) when it is smaller.
    bool Fit(GpuBuffer& buffer, std::uint64_t bytes);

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
    // Skinned roots: whether the hair has them, the joints of the last matrices and whether the
    // next update places the roots by them.
    bool skinned_ = false, joints_changed_ = false;
    std::uint32_t joint_count_ = 0;
    // The velocity grid: whether any vertex follows it, whether the last sub-step filled it (a
    // teleport empties it) and the parity of the next sub-step's half of it.
    bool grid_on_ = false, grid_ready_ = false;
    std::uint32_t parity_ = 0;
    // Per packed guide vertex: its terms and state; per guide and per strand their tables; the
    // settings' rest points and directions; the frame's terms; the points and their read-back;
    // the rigid world's pieces and geometry; the grid; the roots, scalp and joints of a skin.
    GpuBuffer terms_, states_, guides_, strands_, rest_, frame_, points_, readback_, bodies_, geometry_, grid_, roots_,
        scalp_, joints_;
};

} // namespace kx
