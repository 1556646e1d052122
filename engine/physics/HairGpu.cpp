#include "physics/HairGpu.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kx {

namespace {

constexpr char kSolveShader[] = "HairSolveGuides.spv";
constexpr char kFollowShader[] = "HairFollowStrands.spv";
constexpr std::uint32_t kGroup = 64;

// What the programs read, laid out as their std430 blocks.
struct VertexTerms {
    glm::vec4 rest_w, dir_len, factors, bend;
};
struct VertexState {
    glm::vec4 x, v, p;
};
struct FrameHeader {
    glm::vec4 gravity_h, limits, switches, teleport_from, teleport_to, teleport_turn;
};
struct FollowPush {
    glm::vec4 position, back;
    std::uint32_t strand_count, pad[3];
};

glm::vec4 Quat(const glm::quat& q) { return {q.x, q.y, q.z, q.w}; }

std::uint32_t Groups(std::uint32_t n) { return (n + kGroup - 1) / kGroup; }

// Writes `bytes` of `data` into a Shared buffer; false when it can't be mapped.
bool Put(GpuCompute& compute, const GpuBuffer& buffer, const void* data, size_t bytes) {
    void* mapped = compute.MapBuffer(buffer);
    if (!mapped) return false;
    std::memcpy(mapped, data, bytes);
    compute.UnmapBuffer(buffer);
    return true;
}

} // namespace

bool GpuHairShaders::Load(GpuCompute& compute, std::string& why) {
    solve = compute.CreateShader(kSolveShader);
    follow = solve ? compute.CreateShader(kFollowShader) : nullptr;
    if (Loaded()) return true;
    why = compute.ErrorText();
    solve.reset();
    follow.reset();
    return false;
}

std::vector<GpuSubStep> HairSubSteps(float dt, int rate, double& carry, const glm::vec3& p, const glm::quat& q,
                                     const glm::vec3& tp, const glm::quat& tq) {
    std::vector<GpuSubStep> steps;
    if (!(dt > 0.0f) || !std::isfinite(dt)) return steps;
    rate = std::max(1, rate);
    carry += double(dt) * double(rate);
    int n = static_cast<int>(std::floor(carry + 1e-6));
    carry = std::max(0.0, carry - double(n));
    const int most = std::max(1, rate / 4);
    if (n > most) n = most, carry = 0.0;
    for (int i = 0; i < n; ++i) {
        const float a0 = float(i) / float(n), a1 = float(i + 1) / float(n);
        const glm::vec3 p0 = glm::mix(p, tp, a0), p1 = glm::mix(p, tp, a1);
        const glm::quat q0 = glm::slerp(q, tq, a0), q1 = glm::slerp(q, tq, a1);
        GpuSubStep s;
        s.p0 = glm::vec4(p0, p0 != p1 || q0 != q1 ? 1.0f : 0.0f);
        s.p1 = glm::vec4(p1, 0.0f);
        s.q1 = Quat(q1);
        s.turn = Quat(q1 * glm::conjugate(q0));
        steps.push_back(s);
    }
    return steps;
}

GpuStrands::GpuStrands(GpuCompute& compute, const GpuHairShaders& shaders, std::shared_ptr<const HairSettings> settings,
                       const glm::vec3& position, const glm::quat& rotation)
    : compute_(compute), shaders_(shaders), settings_(std::move(settings)), position_(position),
      target_position_(position), rotation_(rotation), target_rotation_(rotation) {
    rate_ = std::max(1, settings_->iterations_per_second);
    most_steps_ = std::uint32_t(std::max(1, rate_ / 4));
    guide_count_ = std::uint32_t(settings_->guides.size());
    for (std::uint32_t g : settings_->guides) packed_ += settings_->strands[g].end - settings_->strands[g].first;
}

GpuStrands::~GpuStrands() {
    for (GpuBuffer* b : {&terms_, &states_, &guides_, &strands_, &rest_, &frame_, &points_, &readback_, &bodies_})
        compute_.FreeBuffer(*b);
}

bool GpuStrands::Create(std::string& why, bool& points_failed) {
    const HairSettings& s = *settings_;
    const std::uint64_t points = std::uint64_t(s.vertices.size()) * 12u;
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
    made = made && compute_.CreateBuffer(16u + std::uint64_t(kMostBodies) * sizeof(GpuHairBody), GpuMemory::Shared, bodies_);
    made = made && Fill();
    SetBodies({});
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
            const float w = i == strand.first ? 0.0f : s.vertices[i].inv_mass;
            const glm::vec3 rest = s.vertices[i].position;
            terms.push_back({glm::vec4(rest, w), glm::vec4(s.rest_direction[i], s.rest_length[i]),
                             glm::vec4(s.gravity_factor[i], s.influence[i], w > 0.0f ? s.pose_factor[i] : 0.0f,
                                       s.path_length[i]),
                             glm::vec4(s.bend_compliance[i], s.radius[i], 0.0f, 0.0f)});
            const glm::vec4 x(position_ + rotation_ * rest, 0.0f);
            states.push_back({x, glm::vec4(0.0f), x});
        }
        guides.emplace_back(first, std::uint32_t(terms.size()), g, 0u);
    }
    for (std::uint32_t si = 0; si < s.strands.size(); ++si) {
        const std::uint32_t gi = s.guide_of[si];
        const bool guide = gi < s.guides.size() && s.guides[gi] == si;
        strands.emplace_back(s.strands[si].first, s.strands[si].end, gi, guide ? 1u : 0u);
    }
    std::vector<glm::vec4> rest;
    rest.reserve(s.vertices.size() * 2);
    for (size_t i = 0; i < s.vertices.size(); ++i) {
        rest.emplace_back(s.vertices[i].position, 0.0f);
        rest.emplace_back(s.rest_direction[i], 0.0f);
    }
    return Put(compute_, terms_, terms.data(), terms.size() * sizeof(VertexTerms)) &&
           Put(compute_, states_, states.data(), states.size() * sizeof(VertexState)) &&
           Put(compute_, guides_, guides.data(), guides.size() * 16u) &&
           Put(compute_, strands_, strands.data(), strands.size() * 16u) &&
           Put(compute_, rest_, rest.data(), rest.size() * 16u);
}

void GpuStrands::SetBodies(const std::vector<GpuHairBody>& bodies) {
    if (!bodies_) return;
    const std::uint32_t count = std::min<std::uint32_t>(kMostBodies, std::uint32_t(bodies.size()));
    // A hair whose material doesn't collide meets nothing.
    const std::uint32_t kept = settings_->material.collide ? count : 0u;
    auto* mapped = static_cast<unsigned char*>(compute_.MapBuffer(bodies_));
    if (!mapped) return;
    const glm::vec4 header(float(kept), 0.0f, 0.0f, 0.0f);
    std::memcpy(mapped, &header, sizeof header);
    if (kept) std::memcpy(mapped + sizeof header, bodies.data(), kept * sizeof(GpuHairBody));
    compute_.UnmapBuffer(bodies_);
}

void GpuStrands::SetRoot(const glm::vec3& position, const glm::quat& rotation) {
    target_position_ = position;
    target_rotation_ = rotation;
}

void GpuStrands::WriteFrame(const std::vector<GpuSubStep>& steps, const glm::vec3& gravity) {
    const HairMaterial& m = settings_->material;
    const float h = 1.0f / float(rate_);
    FrameHeader header;
    header.gravity_h = glm::vec4(gravity, h);
    header.limits = glm::vec4(std::exp(-m.linear_damping * h), m.max_linear_velocity, m.max_angular_velocity,
                              1.0f / std::max(1.0f, m.inertia_multiplier));
    header.switches = glm::vec4(m.stretch_compliance, m.long_range ? 1.0f : 0.0f, float(steps.size()),
                                teleport_ ? 1.0f : 0.0f);
    header.teleport_from = glm::vec4(teleport_from_, 0.0f);
    header.teleport_to = glm::vec4(teleport_to_, 0.0f);
    header.teleport_turn = Quat(teleport_turn_);
    auto* mapped = static_cast<unsigned char*>(compute_.MapBuffer(frame_));
    if (!mapped) return;
    std::memcpy(mapped, &header, sizeof header);
    if (!steps.empty()) std::memcpy(mapped + sizeof header, steps.data(), steps.size() * sizeof(GpuSubStep));
    compute_.UnmapBuffer(frame_);
}

void GpuStrands::Update(float dt, const glm::vec3& gravity, GpuComputeQueue& queue) {
    const bool teleport = teleport_;
    if (teleport) {
        // Everything moves with the root, at rest relative to it.
        teleport_from_ = position_;
        teleport_to_ = target_position_;
        teleport_turn_ = target_rotation_ * glm::conjugate(rotation_);
        position_ = target_position_;
        rotation_ = target_rotation_;
    }
    std::vector<GpuSubStep> steps = HairSubSteps(dt, rate_, carry_, position_, rotation_, target_position_, target_rotation_);
    if (steps.size() > most_steps_) steps.resize(most_steps_);
    substeps_ = int(steps.size());
    if (!steps.empty()) {
        position_ = target_position_;
        rotation_ = target_rotation_;
    }
    if (guide_count_ > 0 && (teleport || !steps.empty())) {
        WriteFrame(steps, gravity);
        const GpuBuffer* bound[5] = {&terms_, &states_, &guides_, &frame_, &bodies_};
        queue.Dispatch(*shaders_.solve, bound, 5, &guide_count_, sizeof guide_count_, Groups(guide_count_));
        queue.Barrier();
    }
    teleport_ = false;
    FollowPush push{glm::vec4(target_position_, 0.0f), Quat(glm::conjugate(target_rotation_)),
                    std::uint32_t(settings_->strands.size()), {0, 0, 0}};
    const GpuBuffer* bound[5] = {&strands_, &rest_, &states_, &guides_, &points_};
    if (guide_count_ > 0) queue.Dispatch(*shaders_.follow, bound, 5, &push, sizeof push, Groups(push.strand_count));
    queue.Barrier();
}

void GpuStrands::ScheduleReadback(GpuComputeQueue& queue) { queue.Copy(points_, readback_, points_.size); }

bool GpuStrands::TakeReadback(std::vector<glm::vec3>& points) {
    const size_t count = settings_->vertices.size();
    const void* mapped = compute_.MapBuffer(readback_);
    if (!mapped) return false;
    points.resize(count);
    std::memcpy(points.data(), mapped, count * sizeof(glm::vec3));
    compute_.UnmapBuffer(readback_);
    return true;
}

} // namespace kx
