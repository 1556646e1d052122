#pragma once
// The strand solver of the hair: a fraction of the strands (the guides) is stepped with small
// position-based sub-steps (stretch, bend toward the rest shape, long-range attachments, a pull
// toward the rest pose, collisions and a velocity grid); the other strands follow the guide whose
// root lies nearest, turning each segment as that guide's segment turned from rest.
//
// HairSettings is what a groom's strands become once prepared (the slow part, any thread);
// HairStrands is one hair made from shared settings, stepped on the main thread.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat3x3.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace kx {

// A value along a strand: `min` up to the fraction `fmin`, `max` from `fmax`, linear between.
struct HairGradient {
    float min = 0.0f, max = 0.0f, fmin = 0.0f, fmax = 1.0f;
    float At(float fraction) const;
};

// The settings of the strands' one material.
struct HairMaterial {
    bool collide = true;
    bool long_range = true;
    float linear_damping = 2.0f, angular_damping = 2.0f;
    float max_linear_velocity = 10.0f, max_angular_velocity = 50.0f;
    HairGradient gravity_factor{0.1f, 1.0f, 0.2f, 0.8f};
    float friction = 0.2f;
    float bend_compliance = 1e-7f;
    std::array<float, 4> bend_multiplier{1.0f, 100.0f, 100.0f, 1.0f};   // at 0, 1/3, 2/3 and 1
    float stretch_compliance = 1e-8f;
    float inertia_multiplier = 10.0f;
    HairGradient hair_radius{0.001f, 0.0003f, 0.0f, 1.0f};
    HairGradient world_influence{0.0f, 1.0f, 0.0f, 1.0f};
    HairGradient grid_velocity{0.05f, 0.01f, 0.0f, 1.0f};
    float grid_density_force = 0.0f;
    HairGradient global_pose{0.01f, 0.0f, 0.0f, 0.3f};
    HairGradient skin_global_pose{1.0f, 0.0f, 0.0f, 0.1f};
    float simulated = 0.1f;   // the share of strands that are guides
};

struct HairVertex {
    glm::vec3 position{0.0f};   // hair space
    float inv_mass = 1.0f;      // 0: the root
};

struct HairStrand {
    std::uint32_t first = 0, end = 0;   // vertices [first, end)
    std::uint32_t material = 0;
};

// The skinned mesh the roots of skin-following hair sit on, in hair space.
struct HairScalp {
    std::vector<glm::vec3> vertices;
    std::vector<glm::uvec3> triangles;
    std::vector<glm::uvec4> joints;
    std::vector<glm::vec4> weights;
    std::vector<glm::mat4> inverse_bind;   // per joint
};

class HairSettings {
public:
    static constexpr int kFullRate = 360;   // sub-steps per second at full detail
    static constexpr int kGridSize = 16;

    std::vector<HairVertex> vertices;
    std::vector<HairStrand> strands;
    HairMaterial material;
    HairScalp scalp;
    int iterations_per_second = kFullRate;
    glm::vec3 initial_gravity{0.0f, -9.81f, 0.0f};   // in hair space

    // The slow part: guide choice, rest lengths and directions, the followers' guides, the
    // per-vertex values of the material's gradients and the scalp binding of every root.
    // Returns the largest squared distance from a root to the scalp (0 without a scalp).
    float Prepare();

    bool prepared = false;
    std::vector<std::uint32_t> guides;        // strand indices, in order
    std::vector<std::uint32_t> guide_of;      // per strand: its guide's place in `guides`
    // Per vertex (all strands).
    std::vector<float> fraction;              // along its strand, 0 at the root, 1 at the tip
    std::vector<float> rest_length;           // of the segment from the previous vertex (0 at a root)
    std::vector<glm::vec3> rest_direction;    // unit, from the previous vertex, hair space
    std::vector<float> path_length;           // along the strand from its root
    // Per vertex, the material's values.
    std::vector<float> gravity_factor, influence, radius, grid_factor, pose_factor, skin_factor, bend_compliance;
    // Per strand: its root on the scalp (triangle, barycentrics, offset in hair space).
    struct ScalpBinding {
        std::uint32_t triangle = 0;
        glm::vec3 barycentric{1.0f, 0.0f, 0.0f};
        glm::vec3 offset{0.0f};
    };
    std::vector<ScalpBinding> scalp_binding;

    size_t SimulatedStrands() const { return guides.size(); }

private:
    void RestShape();
    void ChooseGuides();
    void AssignGuides();
    void MaterialValues();
    float BindScalp();
};

// The rigid world a hair meets: pushes the spheres at `x` (world, radius `r`) out of the bodies,
// cutting their slide (from `from`, where the sub-step started them once the root carried them)
// by friction. `was` is where each sphere was before the root carried it: a sphere whose move
// from there crossed a surface goes back to the side it came from.
class HairCollider {
public:
    virtual ~HairCollider() = default;
    virtual void Collide(std::vector<glm::vec3>& x, const std::vector<glm::vec3>& from, const std::vector<glm::vec3>& was,
                         const std::vector<float>& r, const std::vector<float>& inv_mass, float friction, float h) = 0;
};

class HairStrands {
public:
    // A hair from prepared settings, its root at `position` and `rotation`, at rest.
    HairStrands(std::shared_ptr<const HairSettings> settings, const glm::vec3& position, const glm::quat& rotation);

    // Where the root is to be at the end of the next update.
    void SetRoot(const glm::vec3& position, const glm::quat& rotation);
    // The next update jumps to the new root with everything it carries, without swinging.
    void Teleport() { teleport_ = true; }
    // Skin-following hair: every scalp joint's matrix into hair space (the inverse of the root's
    // placement times the joint's world matrix).
    void SetJointMatrices(const std::vector<glm::mat4>& matrices);
    void SetRate(int per_second) { rate_ = per_second < 1 ? 1 : per_second; }
    int Rate() const { return rate_; }

    // Steps `dt` seconds in whole sub-steps (the rest carried to the next update) under
    // `gravity` (world, m/s²); `collider` may be null.
    void Update(float dt, const glm::vec3& gravity, HairCollider* collider);

    // The drawn points of every strand in hair space, and their mean distance from rest.
    const std::vector<glm::vec3>& Points() const { return points_; }
    float Swing() const { return swing_; }
    const HairSettings& Settings() const { return *settings_; }
    // The guides' vertices in world space.
    const std::vector<glm::vec3>& GuidePositions() const { return x_; }
    int SubStepsTaken() const { return substeps_; }

private:
    void SkinnedRoots(std::vector<glm::vec3>& out) const;
    void SubStep(float h, const glm::vec3& gravity, const glm::vec3& p0, const glm::quat& q0, const glm::vec3& p1,
                 const glm::quat& q1, float s0, float s1, HairCollider* collider);
    // What one sub-step's guides share: its length, the root's motion (from p0 to p1, turned by
    // `turn`, r1 its final rotation, s1 the scalp's share) and the material's limits.
    struct SubStepTerms {
        float h = 0.0f, inv_h = 0.0f, s1 = 0.0f;
        float damping = 1.0f, vmax = 0.0f, vmax2 = 0.0f, wmax = 0.0f;
        glm::vec3 gravity{0.0f}, p0{0.0f}, p1{0.0f};
        glm::mat3 turn{1.0f}, r1{1.0f};
        bool moved = false, blend = false;
    };
    // The box of the guides' vertices after the sub-step, and whether any follows the grid.
    struct Extent {
        glm::vec3 lo, hi;
        bool grid;
    };
    void TurnRestDirections(const glm::quat& q1);
    void ConstraintTerms(float h);
    void PoseTargets(const glm::vec3& p1, const glm::quat& q1);
    glm::vec3 Predict(size_t guide, const SubStepTerms& t);
    void Stretch(std::uint32_t a, std::uint32_t b);
    void Bend(std::uint32_t a, std::uint32_t b, float previous_share);
    void LongRange(std::uint32_t a, std::uint32_t b);
    void Pose(std::uint32_t a, std::uint32_t b, size_t& posed, const SubStepTerms& t, const glm::vec3& skin_shift);
    void Velocities(std::uint32_t a, std::uint32_t b, const glm::vec3* from, const SubStepTerms& t, Extent& extent,
                    bool keep_places);
    void GridMeans(const Extent& extent);
    void Follow();

    std::shared_ptr<const HairSettings> settings_;
    glm::vec3 position_{0.0f}, target_position_{0.0f};
    glm::quat rotation_{1, 0, 0, 0}, target_rotation_{1, 0, 0, 0};
    bool teleport_ = false;
    int rate_ = HairSettings::kFullRate;
    double carry_ = 0.0;
    int substeps_ = 0;

    // The guides' vertices, packed: guide strand g owns [first_[g], first_[g + 1]).
    std::vector<std::uint32_t> first_;
    std::vector<std::uint32_t> source_;   // the settings' vertex of each packed vertex
    std::vector<glm::vec3> x_, v_, p_, start_;
    std::vector<float> w_, radius_;
    // The packed per-vertex constants.
    std::vector<float> gravity_, influence_, grid_, pose_, skin_, bend_, length_, path_;
    std::vector<glm::vec3> rest_, direction_;

    // Skinned roots in hair space, before and after this update's joint matrices.
    std::vector<glm::mat4> joints_;
    std::vector<glm::vec3> scalp_from_, scalp_to_;
    bool skinned_ = false;

    float solved_h_ = -1.0f;
    glm::quat direction_turn_{0.0f, 0.0f, 0.0f, 0.0f};
    std::vector<glm::vec3> world_direction_;
    std::vector<float> inv_stretch_, inv_bend_;
    std::vector<glm::mat3> turns_;   // per packed vertex: its segment's turn from rest, hair space
    // The vertices pulled toward the rest pose, and their targets while the root stays put.
    std::vector<std::uint32_t> posed_;
    std::vector<glm::vec3> pose_target_;
    glm::vec3 pose_position_{0.0f};
    glm::quat pose_turn_{0.0f, 0.0f, 0.0f, 0.0f};
    // The velocity grid's cells (sums, then means), the cells touched and each vertex's cell.
    std::vector<glm::vec4> grid_cells_;
    std::vector<std::uint32_t> touched_, cell_of_;
    bool grid_blend_ = false;   // the cells' means wait for the next sub-step's velocities
    void DropGridBlend();

    std::vector<glm::vec3> points_;
    float swing_ = 0.0f;
};

} // namespace kx
