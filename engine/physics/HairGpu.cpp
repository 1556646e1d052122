/*
 * Steps one hair on the GPU by packing its settings into buffers and recording compute dispatches
 * over them. Create fills the buffers with the hair at rest; before each frame the owner may give
 * a new root, joint matrices and rigid bodies. Update cuts the frame into sub-steps, writes them
 * to the frame buffer, then records the skin, solve and grid, and follow work in that order, since
 * each reads what the one before wrote. Buffers are written by mapping at once while dispatches
 * run later, so the last frame's work must have finished before the next inputs are set.
 */
#include "physics/HairGpu.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kx {

namespace {

constexpr char kSolveShader[] = "HairSolveGuides.spv";
constexpr char kGridShader[] = "HairVelocityGrid.spv";
constexpr char kSkinShader[] = "HairSkinRoots.spv";
constexpr char kFollowShader[] = "HairFollowStrands.spv";
constexpr std::uint32_t kGroup = 64;
constexpr std::uint32_t kGridCells = std::uint32_t(HairSettings::kGridSize) * HairSettings::kGridSize * HairSettings::kGridSize;

// What the programs read, laid out as their std430 blocks.
struct VertexTerms {
    // The four spare w components carry scalars: inverse mass, segment length, path length and the
    // grid factor. Fill writes them in this order, and any change here has to be made in the
    // programs too.
    glm::vec4 rest_w, dir_len, factors, bend;
};
struct VertexState {
    glm::vec4 x, v, p, was;
};
// Six vec4, 96 bytes without padding; the frame's sub-steps follow directly after it in the same
// buffer.
struct FrameHeader {
    glm::vec4 gravity_h, limits, switches, teleport_from, teleport_to, teleport_turn;
};
// The pad rounds the two counts up to a whole vec4, 48 bytes in all.
struct FollowPush {
    glm::vec4 position, back;
    std::uint32_t strand_count, flags, pad[2];
};
// What the solver, grid and skin programs share.
struct SolvePush {
    std::uint32_t guide_count, packed, first_step, step_count, flags, strands, joints, grid_scale;
};
// The grid sums velocities in fixed point: as fine as the sum of every guide vertex at twice the
// greatest speed allows without overflow.
std::uint32_t GridScale(std::uint32_t packed, float max_speed) {
    // With 10000 packed vertices and a greatest speed of 10, the room is 2147483647 / 200000, a
    // scale of 10737; 1000 vertices would allow 107374, which the clamp brings down to 65536.
    const double room = 2147483647.0 / (double(std::max(packed, 1u)) * 2.0 * std::max(1.0, double(max_speed)));
    return std::uint32_t(std::clamp(room, 1.0, 65536.0));
}
// Bits of SolvePush::flags, tested by the programs, so the values must stay the same on both
// sides.
enum SolveFlags : std::uint32_t { kReadGrid = 1, kParity = 2, kSkinned = 4, kTeleport = 8, kGridOn = 16 };
struct RootRecord {
    glm::uvec4 triangle;
    glm::vec4 barycentric, offset, from, to;
};
struct ScalpRecord {
    glm::vec4 position;
    glm::uvec4 joints;
    glm::vec4 weights;
};

// Copies by name because glm's quaternion constructor takes w first while the programs read x, y,
// z, w.
glm::vec4 Quat(const glm::quat& q) { return {q.x, q.y, q.z, q.w}; }

// Rounds up so that a partly filled last group still runs: 64 items take one group, 65 take two,
// none take none.
std::uint32_t Groups(std::uint32_t n) { return (n + kGroup - 1) / kGroup; }

// Writes `bytes` of `data` into a Shared buffer; false when it can't be mapped.
bool Put(GpuCompute& compute, const GpuBuffer& buffer, const void* data, size_t bytes) {
    // There is no size check: `bytes` must fit the buffer, which callers ensure by creating or
    // fitting it to the same count first.
    void* mapped = compute.MapBuffer(buffer);
    if (!mapped) return false;
    std::memcpy(mapped, data, bytes);
    compute.UnmapBuffer(buffer);
    return true;
}

} // namespace

bool GpuHairShaders::Load(GpuCompute& compute, std::string& why) {
    // Each program is created only if the one before it was, so the error text read below belongs
    // to the first failure. A partial set is released whole, leaving Loaded false.
    solve = compute.CreateShader(kSolveShader);
    grid = solve ? compute.CreateShader(kGridShader) : nullptr;
    skin = grid ? compute.CreateShader(kSkinShader) : nullptr;
    follow = skin ? compute.CreateShader(kFollowShader) : nullptr;
    if (Loaded()) return true;
    why = compute.ErrorText();
    solve.reset();
    grid.reset();
    skin.reset();
    follow.reset();
    return false;
}

std::vector<GpuSubStep> HairSubSteps(float dt, int rate, double& carry, const glm::vec3& p, const glm::quat& q,
                                     const glm::vec3& tp, const glm::quat& tq) {
    std::vector<GpuSubStep> steps;
    // The negated comparison also turns away NaN; a refused frame leaves `carry` as it was.
    if (!(dt > 0.0f) || !std::isfinite(dt)) return steps;
    rate = std::max(1, rate);
    // At 240 a second, frames of 0.01 s add 2.4 each: the first gives 2 sub-steps and leaves 0.4,
    // the second gives 2 and leaves 0.8, the third gives 3 and leaves 0.2.
    carry += double(dt) * double(rate);
    // The small term lets a sum just under a whole number, such as 3.9999999, count as 4. The
    // carry can then come out slightly negative, hence the floor at zero below.
    int n = static_cast<int>(std::floor(carry + 1e-6));
    carry = std::max(0.0, carry - double(n));
    const int most = std::max(1, rate / 4);
    // At 240 a second a one second frame is cut from 240 sub-steps to 60. The carry is dropped as
    // well, so a stall leaves no backlog for later frames.
    if (n > most) n = most, carry = 0.0;
    for (int i = 0; i < n; ++i) {
        // Fractions are taken over the cut count, so the last sub-step ends at 1 and the root
        // reaches its target even in a shortened frame.
        const float a0 = float(i) / float(n), a1 = float(i + 1) / float(n);
        const glm::vec3 p0 = glm::mix(p, tp, a0), p1 = glm::mix(p, tp, a1);
        const glm::quat q0 = glm::slerp(q, tq, a0), q1 = glm::slerp(q, tq, a1);
        GpuSubStep s;
        s.p0 = glm::vec4(p0, p0 != p1 || q0 != q1 ? 1.0f : 0.0f);
        s.p1 = glm::vec4(p1, a1);
        s.q1 = Quat(q1);
        // The world-space rotation that takes q0 to q1. The conjugate stands in for the inverse,
        // which holds for unit quaternions only.
        s.turn = Quat(q1 * glm::conjugate(q0));
        steps.push_back(s);
    }
    return steps;
}

// The compute system and the shaders are kept by reference and must outlive this object; the
// destructor still frees its buffers through the former.
GpuStrands::GpuStrands(GpuCompute& compute, const GpuHairShaders& shaders, std::shared_ptr<const HairSettings> settings,
                       const glm::vec3& position, const glm::quat& rotation)
    : compute_(compute), shaders_(shaders), settings_(std::move(settings)), position_(position),
      target_position_(position), rotation_(rotation), target_rotation_(rotation) {
    rate_ = std::max(1, settings_->iterations_per_second);
    // Fixed here from the settings' rate because it sizes the frame buffer; SetRate doesn't change
    // it.
    most_steps_ = std::uint32_t(std::max(1, rate_ / 4));
    guide_count_ = std::uint32_t(settings_->guides.size());
    for (std::uint32_t g : settings_->guides) {
        const HairStrand& strand = settings_->strands[g];
        packed_ += strand.end - strand.first;
        // The root vertex is skipped since it is pinned. One other vertex with a grid factor above
        // zero turns the grid on for the whole hair.
        for (std::uint32_t i = strand.first + 1; i < strand.end; ++i) grid_on_ = grid_on_ || settings_->grid_factor[i] > 0.0f;
    }
    skinned_ = !settings_->scalp.triangles.empty();
}

GpuStrands::~GpuStrands() {
    for (GpuBuffer* b : {&terms_, &states_, &guides_, &strands_, &rest_, &frame_, &points_, &readback_, &bodies_,
                         &geometry_, &grid_, &roots_, &scalp_, &joints_})
        compute_.FreeBuffer(*b);
}

bool GpuStrands::Create(std::string& why, bool& points_failed) {
    const HairSettings& s = *settings_;
    // Three tightly packed floats a point, matching the glm::vec3 array TakeReadback copies into.
    const std::uint64_t points = std::uint64_t(s.vertices.size()) * 12u;
    // Made first and on its own so the caller can tell this failure from the others. After it, the
    // chain stops at the first thing that fails, and the error text is read straight after.
    points_failed = !compute_.CreateBuffer(points, GpuMemory::Device, points_);
    bool made = !points_failed;
    made = made && compute_.CreateBuffer(points, GpuMemory::Readback, readback_);
    made = made && compute_.CreateBuffer(std::uint64_t(packed_) * sizeof(VertexTerms), GpuMemory::Shared, terms_);
    made = made && compute_.CreateBuffer(std::uint64_t(packed_) * sizeof(VertexState), GpuMemory::Shared, states_);
    made = made && compute_.CreateBuffer(std::uint64_t(guide_count_) * 16u, GpuMemory::Shared, guides_);
    made = made && compute_.CreateBuffer(std::uint64_t(s.strands.size()) * 16u, GpuMemory::Shared, strands_);
    made = made && compute_.CreateBuffer(std::uint64_t(s.vertices.size()) * 32u, GpuMemory::Shared, rest_);
    made = made && compute_.CreateBuffer(sizeof(FrameHeader) + std::uint64_t(most_steps_) * sizeof(GpuSubStep),
                                         GpuMemory::Shared, frame_);
    // The empty body list is set here so that the body and geometry buffers exist before the first
    // dispatch binds them.
    made = made && Fill() && FillSkin() && FillGrid() && SetBodies({});
    if (!made) why = compute_.ErrorText();
    return made;
}

// The guides packed as the CPU solver packs them, the hair at rest about its root.
bool GpuStrands::Fill() {
    const HairSettings& s = *settings_;
    std::vector<VertexTerms> terms;
    std::vector<VertexState> states;
    std::vector<glm::uvec4> guides, strands;
    terms.reserve(packed_), states.reserve(packed_);
    for (std::uint32_t g : s.guides) {
        const HairStrand& strand = s.strands[g];
        const std::uint32_t first = std::uint32_t(terms.size());
        for (std::uint32_t i = strand.first; i < strand.end; ++i) {
            // Zero inverse mass pins the root: the solver can't move it, only the root's placement
            // or the skin does. The pose factor below is zeroed along with it.
            const float w = i == strand.first ? 0.0f : s.vertices[i].inv_mass;
            const glm::vec3 rest = s.vertices[i].position;
            terms.push_back({glm::vec4(rest, w), glm::vec4(s.rest_direction[i], s.rest_length[i]),
                             glm::vec4(s.gravity_factor[i], s.influence[i], w > 0.0f ? s.pose_factor[i] : 0.0f,
                                       s.path_length[i]),
                             glm::vec4(s.bend_compliance[i], s.radius[i], s.skin_factor[i], s.grid_factor[i])});
            // From hair space to world space. All three positions start equal and the velocity at
            // zero, so the hair begins without motion.
            const glm::vec4 x(position_ + rotation_ * rest, 0.0f);
            states.push_back({x, glm::vec4(0.0f), x, x});
        }
        // A guide's range in the packed arrays, then its strand index: guides of 8 and 5 points
        // get 0 to 8 and 8 to 13.
        guides.emplace_back(first, std::uint32_t(terms.size()), g, 0u);
    }
    for (std::uint32_t si = 0; si < s.strands.size(); ++si) {
        const std::uint32_t gi = s.guide_of[si];
        // guide_of indexes the guide list, not the strands. With guides {0, 5}, strand 5 has index
        // 1 and is marked as a guide itself, while strand 3 following index 0 isn't. The range
        // check comes first to keep the lookup in bounds.
        const bool guide = gi < s.guides.size() && s.guides[gi] == si;
        strands.emplace_back(s.strands[si].first, s.strands[si].end, gi, guide ? 1u : 0u);
    }
    std::vector<glm::vec4> rest;
    rest.reserve(s.vertices.size() * 2);
    for (size_t i = 0; i < s.vertices.size(); ++i) {
        // Position at entry 2i and direction at 2i + 1, the 32 bytes a vertex Create reserved.
        rest.emplace_back(s.vertices[i].position, 0.0f);
        rest.emplace_back(s.rest_direction[i], 0.0f);
    }
    return Put(compute_, terms_, terms.data(), terms.size() * sizeof(VertexTerms)) &&
           Put(compute_, states_, states.data(), states.size() * sizeof(VertexState)) &&
           Put(compute_, guides_, guides.data(), guides.size() * 16u) &&
           Put(compute_, strands_, strands.data(), strands.size() * 16u) &&
           Put(compute_, rest_, rest.data(), rest.size() * 16u);
}

// The roots of skin-following hair (each on its scalp triangle, starting at rest), the scalp's
// vertices and room for its joints; hair without a skin gets the smallest buffers.
bool GpuStrands::FillSkin() {
    const HairSettings& s = *settings_;
    const HairScalp& scalp = s.scalp;
    // Hair without a skin still gets one zeroed record in each buffer, because the solve and grid
    // dispatches bind all ten buffers whatever the hair.
    std::vector<RootRecord> roots(skinned_ ? s.strands.size() : 1, RootRecord{});
    std::vector<ScalpRecord> vertices(skinned_ ? std::max<size_t>(1, scalp.vertices.size()) : 1, ScalpRecord{});
    if (skinned_) {
        for (size_t i = 0; i < s.strands.size(); ++i) {
            const HairSettings::ScalpBinding& b = s.scalp_binding[i];
            const glm::vec4 rest(s.vertices[s.strands[i].first].position, 0.0f);
            roots[i] = {glm::uvec4(scalp.triangles[b.triangle], 0u), glm::vec4(b.barycentric, 0.0f),
                        glm::vec4(b.offset, 0.0f), rest, rest};
        }
        for (size_t v = 0; v < scalp.vertices.size(); ++v)
            vertices[v] = {glm::vec4(scalp.vertices[v], 1.0f), scalp.joints[v], scalp.weights[v]};
    }
    // The joint buffer is only sized here. joint_count_ stays 0 until SetJointMatrices succeeds,
    // and Update records no skin work before that.
    const size_t joints = std::max<size_t>(1, skinned_ ? scalp.inverse_bind.size() : 1);
    return compute_.CreateBuffer(roots.size() * sizeof(RootRecord), GpuMemory::Shared, roots_) &&
           compute_.CreateBuffer(vertices.size() * sizeof(ScalpRecord), GpuMemory::Shared, scalp_) &&
           compute_.CreateBuffer(joints * sizeof(glm::mat4), GpuMemory::Shared, joints_) &&
           Put(compute_, roots_, roots.data(), roots.size() * sizeof(RootRecord)) &&
           Put(compute_, scalp_, vertices.data(), vertices.size() * sizeof(ScalpRecord));
}

// Both halves of the grid empty, their boxes empty, and a cell for each guide vertex.
bool GpuStrands::FillGrid() {
    // Four header entries come first, then the two halves, then one entry for each packed guide
    // vertex.
    const size_t cells = grid_on_ ? 2u * size_t(kGridCells) + packed_ : 1u;
    std::vector<glm::uvec4> grid(4 + cells, glm::uvec4(0u));
    // A low corner at the largest value over a high corner of zero makes an empty box, which the
    // first vertex added replaces.
    grid[0] = grid[2] = glm::uvec4(0xffffffffu);
    return compute_.CreateBuffer(grid.size() * sizeof(glm::uvec4), GpuMemory::Shared, grid_) &&
           Put(compute_, grid_, grid.data(), grid.size() * sizeof(glm::uvec4));
}

bool GpuStrands::Fit(GpuBuffer& buffer, std::uint64_t bytes) {
    if (buffer && buffer.size >= bytes) return true;
    // Doubling keeps a slowly growing world from reallocating every frame: 1000 bytes asked for
    // 1100 become 2000, asked for 3000 become 3000. The old contents are lost, so callers rewrite
    // all they need.
    const std::uint64_t size = std::max(bytes, buffer.size * 2);
    compute_.FreeBuffer(buffer);
    return compute_.CreateBuffer(size, GpuMemory::Shared, buffer);
}

bool GpuStrands::SetBodies(const std::vector<GpuHairBody>& bodies, const std::vector<glm::vec4>& geometry) {
    // A hair whose material doesn't collide meets nothing.
    const bool collide = settings_->material.collide;
    const std::uint32_t kept = collide ? std::uint32_t(bodies.size()) : 0u;
    const size_t entries = collide ? geometry.size() : 0u;
    // The count leads the buffer and the bodies start 16 bytes in. A count of zero is still
    // written, so bodies from an earlier frame are no longer met.
    const glm::vec4 header(float(kept), 0.0f, 0.0f, 0.0f);
    if (!Fit(bodies_, sizeof header + std::uint64_t(std::max(kept, 1u)) * sizeof(GpuHairBody)) ||
        !Fit(geometry_, std::max<size_t>(1, entries) * sizeof(glm::vec4)))
        return false;
    auto* mapped = static_cast<unsigned char*>(compute_.MapBuffer(bodies_));
    if (!mapped) return false;
    std::memcpy(mapped, &header, sizeof header);
    if (kept) std::memcpy(mapped + sizeof header, bodies.data(), kept * sizeof(GpuHairBody));
    compute_.UnmapBuffer(bodies_);
    return entries == 0 || Put(compute_, geometry_, geometry.data(), entries * sizeof(glm::vec4));
}

void GpuStrands::SetJointMatrices(const std::vector<glm::mat4>& matrices) {
    if (!skinned_ || !joints_) return;
    const std::vector<glm::mat4>& binds = settings_->scalp.inverse_bind;
    std::vector<glm::mat4> placed(std::min(matrices.size(), binds.size()));
    // The inverse bind applies first, taking a scalp vertex into its joint's space, then the
    // joint's matrix takes it into hair space.
    for (size_t j = 0; j < placed.size(); ++j) placed[j] = matrices[j] * binds[j];
    // A failed write returns before the count and the flag change, so the skin keeps its earlier
    // state.
    if (!placed.empty() && !Put(compute_, joints_, placed.data(), placed.size() * sizeof(glm::mat4))) return;
    joint_count_ = std::uint32_t(placed.size());
    joints_changed_ = true;
}

void GpuStrands::SetRoot(const glm::vec3& position, const glm::quat& rotation) {
    // Only the target moves. Update brings the current placement to it once a sub-step runs, so
    // the motion of frames too short for one is made up in the next that has one.
    target_position_ = position;
    target_rotation_ = rotation;
}

void GpuStrands::WriteFrame(const std::vector<GpuSubStep>& steps, const glm::vec3& gravity) {
    const HairMaterial& m = settings_->material;
    const float h = 1.0f / float(rate_);
    FrameHeader header;
    header.gravity_h = glm::vec4(gravity, h);
    // Damping as a factor for one sub-step: multiplied over a second it comes to exp(-damping) at
    // any rate, so changing the rate doesn't change how fast motion dies.
    header.limits = glm::vec4(std::exp(-m.linear_damping * h), m.max_linear_velocity, m.max_angular_velocity,
                              1.0f / std::max(1.0f, m.inertia_multiplier));
    header.switches = glm::vec4(m.stretch_compliance, m.long_range ? 1.0f : 0.0f, float(steps.size()), 0.0f);
    header.teleport_from = glm::vec4(teleport_from_, 0.0f);
    header.teleport_to = glm::vec4(teleport_to_, 0.0f);
    header.teleport_turn = Quat(teleport_turn_);
    auto* mapped = static_cast<unsigned char*>(compute_.MapBuffer(frame_));
    if (!mapped) return;
    std::memcpy(mapped, &header, sizeof header);
    if (!steps.empty()) std::memcpy(mapped + sizeof header, steps.data(), steps.size() * sizeof(GpuSubStep));
    compute_.UnmapBuffer(frame_);
}

void GpuStrands::RecordSkin(GpuComputeQueue& queue, bool teleport) {
    const GpuBuffer* bound[10] = {&terms_, &states_, &guides_, &frame_, &bodies_, &geometry_, &grid_, &roots_, &scalp_, &joints_};
    const std::uint32_t strands = std::uint32_t(settings_->strands.size());
    // No sub-steps and a grid scale of 1, as placing the roots uses neither.
    const SolvePush push{guide_count_, packed_, 0, 0, teleport ? std::uint32_t(kTeleport) : 0u, strands, joint_count_, 1u};
    queue.Dispatch(*shaders_.skin, bound, 10, &push, sizeof push, Groups(strands));
    queue.Barrier();
}

// Without the grid every sub-step goes in one dispatch; with it each sub-step is one, the grid
// filled after it from the vertices it moved, for the next one to read.
void GpuStrands::RecordSteps(GpuComputeQueue& queue, std::uint32_t steps, bool teleport) {
    // A teleport is recorded even with no sub-step due, since the solve program is what moves the
    // guide vertices with the root.
    if (guide_count_ == 0 || (!teleport && steps == 0)) return;
    const GpuBuffer* bound[10] = {&terms_, &states_, &guides_, &frame_, &bodies_, &geometry_, &grid_, &roots_, &scalp_, &joints_};
    const std::uint32_t base = (skinned_ ? std::uint32_t(kSkinned) : 0u) | (teleport ? std::uint32_t(kTeleport) : 0u);
    SolvePush push{guide_count_, packed_, 0, steps, base, std::uint32_t(settings_->strands.size()), joint_count_,
                   GridScale(packed_, settings_->material.max_linear_velocity)};
    if (!grid_on_ || steps == 0) {
        queue.Dispatch(*shaders_.solve, bound, 10, &push, sizeof push, Groups(guide_count_));
        queue.Barrier();
        return;
    }
    for (std::uint32_t i = 0; i < steps; ++i) {
        push.first_step = i;
        push.step_count = 1;
        // Only the first sub-step carries the teleport, or the hair would be moved again by each
        // one. The grid is read only once a sub-step has filled it since the start or the last
        // teleport.
        push.flags = (i == 0 ? base : base & ~std::uint32_t(kTeleport)) | kGridOn | (parity_ ? kParity : 0u) |
                     (grid_ready_ ? kReadGrid : 0u);
        queue.Dispatch(*shaders_.solve, bound, 10, &push, sizeof push, Groups(guide_count_));
        // The grid program reads the vertices just solved, and the next solve reads the grid, so
        // both dispatches need a barrier after them.
        queue.Barrier();
        queue.Dispatch(*shaders_.grid, bound, 10, &push, sizeof push, Groups(guide_count_));
        queue.Barrier();
        // Flipped only after both programs have used the same half. It lasts across frames: three
        // sub-steps from 0 use 0, 1, 0 and the next frame begins with 1.
        parity_ ^= 1u;
        grid_ready_ = true;
    }
}

void GpuStrands::RecordFollow(GpuComputeQueue& queue, bool stepped) {
    const std::uint32_t flags = skinned_ ? 1u | (stepped ? 2u : 0u) : 0u;
    // Points go back to hair space by the target placement, not the current one, because the
    // target is where the hair is drawn even when no sub-step ran.
    FollowPush push{glm::vec4(target_position_, 0.0f), Quat(glm::conjugate(target_rotation_)),
                    std::uint32_t(settings_->strands.size()), flags, {0, 0}};
    const GpuBuffer* bound[6] = {&strands_, &rest_, &states_, &guides_, &points_, &roots_};
    if (guide_count_ > 0) queue.Dispatch(*shaders_.follow, bound, 6, &push, sizeof push, Groups(push.strand_count));
    // Makes the points visible to whatever is recorded next, such as the read-back copy.
    queue.Barrier();
}

void GpuStrands::Update(float dt, const glm::vec3& gravity, GpuComputeQueue& queue) {
    const bool teleport = teleport_;
    if (teleport) {
        // Everything moves with the root, at rest relative to it, and the grid starts again.
        teleport_from_ = position_;
        // The old placement must be saved before it is overwritten. With start and target then
        // equal, the sub-steps below see a root at rest and the jump gives the hair no speed.
        teleport_to_ = target_position_;
        teleport_turn_ = target_rotation_ * glm::conjugate(rotation_);
        position_ = target_position_;
        rotation_ = target_rotation_;
        grid_ready_ = false;
    }
    std::vector<GpuSubStep> steps = HairSubSteps(dt, rate_, carry_, position_, rotation_, target_position_, target_rotation_);
    // The frame buffer holds no more than most_steps_ entries, and a rate raised through SetRate
    // could ask for more.
    if (steps.size() > most_steps_) steps.resize(most_steps_);
    substeps_ = int(steps.size());
    if (!steps.empty()) {
        position_ = target_position_;
        rotation_ = target_rotation_;
    }
    if (guide_count_ > 0 && (teleport || !steps.empty())) WriteFrame(steps, gravity);
    // A teleport places the roots again even when the joints haven't changed.
    if (skinned_ && joint_count_ > 0 && (joints_changed_ || teleport)) RecordSkin(queue, teleport);
    joints_changed_ = false;
    RecordSteps(queue, std::uint32_t(steps.size()), teleport);
    teleport_ = false;
    RecordFollow(queue, !steps.empty());
}

// To be recorded after Update, so that the copy takes this frame's points.
void GpuStrands::ScheduleReadback(GpuComputeQueue& queue) { queue.Copy(points_, readback_, points_.size); }

bool GpuStrands::TakeReadback(std::vector<glm::vec3>& points) {
    const size_t count = settings_->vertices.size();
    const void* mapped = compute_.MapBuffer(readback_);
    // Failing here leaves the caller's points from the last read-back untouched.
    if (!mapped) return false;
    points.resize(count);
    std::memcpy(points.data(), mapped, count * sizeof(glm::vec3));
    compute_.UnmapBuffer(readback_);
    return true;
}

} // namespace kx
