#include "physics/HairSolver.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <glm/geometric.hpp>
#include <glm/mat3x3.hpp>

namespace kx {

float HairGradient::At(float f) const {
    if (f <= fmin) return min;
    if (f >= fmax) return max;
    const float span = fmax - fmin;
    return span > 1e-9f ? min + (max - min) * ((f - fmin) / span) : max;
}

namespace {

// The bend multiplier's curve through its four values at 0, 1/3, 2/3 and 1.
float Curve(const std::array<float, 4>& c, float f) {
    const float s = std::clamp(f, 0.0f, 1.0f) * 3.0f;
    const int i = std::min(2, static_cast<int>(s));
    return c[size_t(i)] + (c[size_t(i) + 1] - c[size_t(i)]) * (s - float(i));
}

glm::vec3 ClosestOnTriangle(const glm::vec3& p, const glm::vec3& a, const glm::vec3& b, const glm::vec3& c,
                            glm::vec3& bary) {
    const glm::vec3 ab = b - a, ac = c - a, ap = p - a;
    const float d1 = glm::dot(ab, ap), d2 = glm::dot(ac, ap);
    if (d1 <= 0 && d2 <= 0) return bary = {1, 0, 0}, a;
    const glm::vec3 bp = p - b;
    const float d3 = glm::dot(ab, bp), d4 = glm::dot(ac, bp);
    if (d3 >= 0 && d4 <= d3) return bary = {0, 1, 0}, b;
    const float vc = d1 * d4 - d3 * d2;
    if (vc <= 0 && d1 >= 0 && d3 <= 0) {
        const float v = d1 / (d1 - d3);
        return bary = {1 - v, v, 0}, a + ab * v;
    }
    const glm::vec3 cp = p - c;
    const float d5 = glm::dot(ab, cp), d6 = glm::dot(ac, cp);
    if (d6 >= 0 && d5 <= d6) return bary = {0, 0, 1}, c;
    const float vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0) {
        const float w = d2 / (d2 - d6);
        return bary = {1 - w, 0, w}, a + ac * w;
    }
    const float va = d3 * d6 - d5 * d4;
    if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) {
        const float w = (d4 - d3) / ((d4 - d3) + (d5 - d6));
        return bary = {0, 1 - w, w}, b + (c - b) * w;
    }
    const float denom = 1.0f / (va + vb + vc);
    const float v = vb * denom, w = vc * denom;
    return bary = {1 - v - w, v, w}, a + ab * v + ac * w;
}

// Turns c by the shortest rotation that takes the unit a onto the unit b.
inline glm::vec3 Arc(const glm::vec3& a, const glm::vec3& b, const glm::vec3& c) {
    const float cosine = glm::dot(a, b);
    if (cosine < -0.9999f) return -c;
    const glm::vec3 axis = glm::cross(a, b);
    return c * cosine + glm::cross(axis, c) + axis * (glm::dot(axis, c) / (1.0f + cosine));
}

// The same turn as a matrix, for many vectors.
inline glm::mat3 ArcMatrix(const glm::vec3& a, const glm::vec3& b) {
    const float cosine = glm::dot(a, b);
    if (cosine < -0.9999f) return glm::mat3(-1.0f);
    const glm::vec3 x = glm::cross(a, b);
    const float k = 1.0f / (1.0f + cosine);
    // Columns: the images of the unit axes.
    return glm::mat3(glm::vec3(cosine + x.x * x.x * k, x.z + x.x * x.y * k, -x.y + x.x * x.z * k),
                     glm::vec3(-x.z + x.y * x.x * k, cosine + x.y * x.y * k, x.x + x.y * x.z * k),
                     glm::vec3(x.y + x.z * x.x * k, -x.x + x.z * x.y * k, cosine + x.z * x.z * k));
}

inline glm::vec3 SafeUnit(const glm::vec3& d, const glm::vec3& fallback) {
    const float l2 = glm::dot(d, d);
    return l2 > 1e-20f ? d / std::sqrt(l2) : fallback;
}

} // namespace

// Each vertex's fraction along its strand, the rest length and direction of the segment that
// ends at it, and its path from the root.
void HairSettings::RestShape() {
    const size_t nv = vertices.size();
    fraction.assign(nv, 0.0f);
    rest_length.assign(nv, 0.0f);
    rest_direction.assign(nv, glm::vec3(0.0f, -1.0f, 0.0f));
    path_length.assign(nv, 0.0f);
    for (const HairStrand& s : strands) {
        const std::uint32_t n = s.end - s.first;
        float path = 0.0f;
        for (std::uint32_t i = s.first; i < s.end; ++i) {
            fraction[i] = n > 1 ? float(i - s.first) / float(n - 1) : 0.0f;
            if (i == s.first) continue;
            const glm::vec3 d = vertices[i].position - vertices[i - 1].position;
            rest_length[i] = glm::length(d);
            rest_direction[i] = SafeUnit(d, i > s.first + 1 ? rest_direction[i - 1] : glm::vec3(0.0f, -1.0f, 0.0f));
            path += rest_length[i];
            path_length[i] = path;
        }
        if (n > 1) rest_direction[s.first] = rest_direction[s.first + 1];
    }
}

// The guides, taken evenly.
void HairSettings::ChooseGuides() {
    const size_t ns = strands.size();
    guides.clear();
    if (ns == 0) return;
    size_t count = static_cast<size_t>(std::lround(double(material.simulated) * double(ns)));
    count = std::clamp<size_t>(count, 1, ns);
    for (size_t j = 0; j < count; ++j) guides.push_back(static_cast<std::uint32_t>(j * ns / count));
}

// Each strand follows the guide whose root lies nearest at rest, found through a grid of the
// guides' roots.
void HairSettings::AssignGuides() {
    const size_t ns = strands.size();
    guide_of.assign(ns, 0);
    if (guides.empty()) return;
    glm::vec3 lo(std::numeric_limits<float>::max()), hi(-std::numeric_limits<float>::max());
    for (std::uint32_t g : guides) {
        const glm::vec3& r = vertices[strands[g].first].position;
        lo = glm::min(lo, r), hi = glm::max(hi, r);
    }
    const int cells = std::clamp(static_cast<int>(std::cbrt(double(guides.size()))), 1, 64);
    const glm::vec3 size = glm::max(hi - lo, glm::vec3(1e-6f)) / float(cells);
    const auto cell = [&](const glm::vec3& p) {
        glm::ivec3 c = glm::ivec3(glm::floor((p - lo) / size));
        return glm::clamp(c, glm::ivec3(0), glm::ivec3(cells - 1));
    };
    std::vector<std::vector<std::uint32_t>> grid(size_t(cells) * size_t(cells) * size_t(cells));
    const auto at = [&](const glm::ivec3& c) -> std::vector<std::uint32_t>& {
        return grid[(size_t(c.z) * size_t(cells) + size_t(c.y)) * size_t(cells) + size_t(c.x)];
    };
    for (size_t j = 0; j < guides.size(); ++j)
        at(cell(vertices[strands[guides[j]].first].position)).push_back(static_cast<std::uint32_t>(j));
    const float step = std::min({size.x, size.y, size.z});
    for (size_t s = 0; s < ns; ++s) {
        const glm::vec3 r = vertices[strands[s].first].position;
        const glm::ivec3 c = cell(r);
        float best = std::numeric_limits<float>::max();
        std::uint32_t found = 0;
        for (int ring = 0; ring <= cells; ++ring) {
            // Every guide of a ring lies at least (ring - 1) cells away.
            if (ring > 1 && best < (float(ring - 1) * step) * (float(ring - 1) * step)) break;
            for (int z = c.z - ring; z <= c.z + ring; ++z)
                for (int y = c.y - ring; y <= c.y + ring; ++y)
                    for (int x = c.x - ring; x <= c.x + ring; ++x) {
                        if (std::max({std::abs(x - c.x), std::abs(y - c.y), std::abs(z - c.z)}) != ring) continue;
                        if (x < 0 || y < 0 || z < 0 || x >= cells || y >= cells || z >= cells) continue;
                        for (std::uint32_t j : at({x, y, z})) {
                            const glm::vec3 d = vertices[strands[guides[j]].first].position - r;
                            const float d2 = glm::dot(d, d);
                            if (d2 < best || (d2 == best && j < found)) best = d2, found = j;
                        }
                    }
        }
        guide_of[s] = found;
    }
    for (size_t j = 0; j < guides.size(); ++j) guide_of[guides[j]] = static_cast<std::uint32_t>(j);
}

// The material's gradients, per vertex.
void HairSettings::MaterialValues() {
    const size_t nv = vertices.size();
    gravity_factor.resize(nv), influence.resize(nv), radius.resize(nv), grid_factor.resize(nv);
    pose_factor.resize(nv), skin_factor.resize(nv), bend_compliance.resize(nv);
    for (size_t i = 0; i < nv; ++i) {
        const float f = fraction[i];
        gravity_factor[i] = material.gravity_factor.At(f);
        influence[i] = material.world_influence.At(f);
        radius[i] = material.hair_radius.At(f);
        grid_factor[i] = material.grid_velocity.At(f);
        pose_factor[i] = std::clamp(material.global_pose.At(f), 0.0f, 1.0f);
        skin_factor[i] = std::clamp(material.skin_global_pose.At(f), 0.0f, 1.0f);
        bend_compliance[i] = material.bend_compliance * Curve(material.bend_multiplier, f);
    }
}

// The roots on the scalp: each strand's nearest triangle. Returns the largest squared distance.
float HairSettings::BindScalp() {
    const size_t ns = strands.size();
    float worst = 0.0f;
    scalp_binding.assign(ns, ScalpBinding{});
    if (scalp.triangles.empty()) return worst;
    for (size_t s = 0; s < ns; ++s) {
        const glm::vec3 r = vertices[strands[s].first].position;
        float best = std::numeric_limits<float>::max();
        for (size_t t = 0; t < scalp.triangles.size(); ++t) {
            const glm::uvec3 tri = scalp.triangles[t];
            if (tri.x >= scalp.vertices.size() || tri.y >= scalp.vertices.size() || tri.z >= scalp.vertices.size())
                continue;
            glm::vec3 bary;
            const glm::vec3 q = ClosestOnTriangle(r, scalp.vertices[tri.x], scalp.vertices[tri.y], scalp.vertices[tri.z], bary);
            const float d2 = glm::dot(q - r, q - r);
            if (d2 < best) {
                best = d2;
                scalp_binding[s] = {static_cast<std::uint32_t>(t), bary, r - q};
            }
        }
        if (best < std::numeric_limits<float>::max()) worst = std::max(worst, best);
    }
    return worst;
}

float HairSettings::Prepare() {
    RestShape();
    ChooseGuides();
    AssignGuides();
    MaterialValues();
    const float worst = BindScalp();
    prepared = true;
    return worst;
}

HairStrands::HairStrands(std::shared_ptr<const HairSettings> settings, const glm::vec3& position,
                         const glm::quat& rotation)
    : settings_(std::move(settings)), position_(position), target_position_(position), rotation_(rotation),
      target_rotation_(rotation) {
    const HairSettings& s = *settings_;
    rate_ = std::max(1, s.iterations_per_second);
    first_.push_back(0);
    for (std::uint32_t g : s.guides) {
        const HairStrand& strand = s.strands[g];
        for (std::uint32_t i = strand.first; i < strand.end; ++i) {
            source_.push_back(i);
            rest_.push_back(s.vertices[i].position);
            w_.push_back(i == strand.first ? 0.0f : s.vertices[i].inv_mass);
            radius_.push_back(s.radius[i]);
            gravity_.push_back(s.gravity_factor[i]);
            influence_.push_back(s.influence[i]);
            grid_.push_back(s.grid_factor[i]);
            pose_.push_back(s.pose_factor[i]);
            skin_.push_back(s.skin_factor[i]);
            bend_.push_back(s.bend_compliance[i]);
            length_.push_back(s.rest_length[i]);
            path_.push_back(s.path_length[i]);
            direction_.push_back(s.rest_direction[i]);
        }
        first_.push_back(static_cast<std::uint32_t>(source_.size()));
    }
    const size_t n = source_.size();
    for (size_t k = 0; k < n; ++k)
        if (w_[k] > 0.0f && pose_[k] > 0.0f) posed_.push_back(static_cast<std::uint32_t>(k));
    x_.resize(n);
    for (size_t k = 0; k < n; ++k) x_[k] = position_ + rotation_ * rest_[k];
    v_.assign(n, glm::vec3(0.0f));
    p_ = x_;
    start_ = x_;
    skinned_ = !s.scalp.triangles.empty();
    scalp_from_.resize(s.strands.size());
    for (size_t i = 0; i < s.strands.size(); ++i) scalp_from_[i] = s.vertices[s.strands[i].first].position;
    scalp_to_ = scalp_from_;
    points_.resize(s.vertices.size());
    for (size_t i = 0; i < points_.size(); ++i) points_[i] = s.vertices[i].position;
}

void HairStrands::SetRoot(const glm::vec3& position, const glm::quat& rotation) {
    target_position_ = position;
    target_rotation_ = rotation;
}

void HairStrands::SetJointMatrices(const std::vector<glm::mat4>& matrices) {
    joints_ = matrices;
    if (skinned_) SkinnedRoots(scalp_to_);
}

// Every strand's root on the skinned scalp, in hair space.
void HairStrands::SkinnedRoots(std::vector<glm::vec3>& out) const {
    const HairSettings& s = *settings_;
    const HairScalp& scalp = s.scalp;
    const auto skinned = [&](std::uint32_t v) {
        glm::vec3 p(0.0f);
        const glm::vec4 rest(scalp.vertices[v], 1.0f);
        for (int k = 0; k < 4; ++k) {
            const float weight = scalp.weights[v][k];
            if (weight == 0.0f) continue;
            const std::uint32_t j = scalp.joints[v][k];
            if (j >= joints_.size() || j >= scalp.inverse_bind.size()) continue;
            p += weight * glm::vec3(joints_[j] * (scalp.inverse_bind[j] * rest));
        }
        return p;
    };
    out.resize(s.strands.size());
    for (size_t i = 0; i < s.strands.size(); ++i) {
        const HairSettings::ScalpBinding& b = s.scalp_binding[i];
        const glm::uvec3 t = scalp.triangles[b.triangle];
        out[i] = b.barycentric.x * skinned(t.x) + b.barycentric.y * skinned(t.y) + b.barycentric.z * skinned(t.z) +
                 b.offset;
    }
}

void HairStrands::Update(float dt, const glm::vec3& gravity, HairCollider* collider) {
    if (teleport_) {
        // Everything moves with the root, at rest relative to it.
        const glm::quat turn = target_rotation_ * glm::conjugate(rotation_);
        for (size_t k = 0; k < x_.size(); ++k) {
            x_[k] = target_position_ + turn * (x_[k] - position_);
            v_[k] = glm::vec3(0.0f);
        }
        DropGridBlend();
        position_ = target_position_;
        rotation_ = target_rotation_;
        scalp_from_ = scalp_to_;
        teleport_ = false;
    }
    substeps_ = 0;
    if (dt > 0.0f && std::isfinite(dt)) {
        carry_ += double(dt) * double(rate_);
        int n = static_cast<int>(std::floor(carry_ + 1e-6));
        carry_ = std::max(0.0, carry_ - double(n));
        // A long frame (a hitch) is stepped as a quarter of a second at most.
        const int most = std::max(1, rate_ / 4);
        if (n > most) n = most, carry_ = 0.0;
        const float h = 1.0f / float(rate_);
        for (int i = 0; i < n; ++i) {
            const float a0 = float(i) / float(n), a1 = float(i + 1) / float(n);
            SubStep(h, gravity, glm::mix(position_, target_position_, a0), glm::slerp(rotation_, target_rotation_, a0),
                    glm::mix(position_, target_position_, a1), glm::slerp(rotation_, target_rotation_, a1), a0, a1,
                    collider);
        }
        substeps_ = n;
        if (n > 0) {
            position_ = target_position_;
            rotation_ = target_rotation_;
            scalp_from_ = scalp_to_;
        }
    }
    Follow();
}

// The rest directions in world space, again only when the root turns.
void HairStrands::TurnRestDirections(const glm::quat& q1) {
    if (world_direction_.size() == direction_.size() && q1 == direction_turn_) return;
    direction_turn_ = q1;
    const glm::mat3 r1 = glm::mat3_cast(q1);
    world_direction_.resize(direction_.size());
    for (size_t k = 0; k < direction_.size(); ++k) world_direction_[k] = r1 * direction_[k];
}

// The constraints' inverse stiffness terms depend only on the sub-step's length.
void HairStrands::ConstraintTerms(float h) {
    if (h == solved_h_) return;
    solved_h_ = h;
    const HairMaterial& m = settings_->material;
    const float stretch = m.stretch_compliance / (h * h);
    const float inv_h2 = 1.0f / (h * h);
    const float previous_share = 1.0f / std::max(1.0f, m.inertia_multiplier);
    inv_stretch_.assign(p_.size(), 0.0f);
    inv_bend_.assign(p_.size(), 0.0f);
    for (size_t g = 0; g + 1 < first_.size(); ++g)
        for (std::uint32_t k = first_[g] + 1; k < first_[g + 1]; ++k) {
            const float wsum = w_[k] + w_[k - 1];
            inv_stretch_[k] = wsum > 0.0f ? 1.0f / (wsum + stretch) : 0.0f;
            const float d = w_[k] + w_[k - 1] * previous_share + bend_[k] * inv_h2;
            inv_bend_[k] = d > 1e-12f ? 1.0f / d : 0.0f;
        }
}

// The rest-pose targets, again only when the root moves.
void HairStrands::PoseTargets(const glm::vec3& p1, const glm::quat& q1) {
    if (posed_.empty() || (pose_position_ == p1 && pose_turn_ == q1 && pose_target_.size() == posed_.size())) return;
    pose_position_ = p1, pose_turn_ = q1;
    const glm::mat3 r1 = glm::mat3_cast(q1);
    pose_target_.resize(posed_.size());
    for (size_t i = 0; i < posed_.size(); ++i) pose_target_[i] = p1 + r1 * rest_[posed_[i]];
}

// The root to the root's place (or to its scalp triangle), and every other vertex predicted:
// carried by its share of the root's motion, pulled toward the last sub-step's grid velocity,
// under gravity and damping, within the greatest velocity. Returns how far the scalp moved the
// root from rest.
inline glm::vec3 HairStrands::Predict(size_t g, const SubStepTerms& t) {
    const std::uint32_t a = first_[g], b = first_[g + 1];
    glm::vec3* const x = x_.data();
    glm::vec3* const v = v_.data();
    glm::vec3* const p = p_.data();
    const glm::vec4* const cells = grid_cells_.data();
    const std::uint32_t* const cell_of = cell_of_.data();
    glm::vec3 root = rest_[a];
    glm::vec3 skin_shift(0.0f);
    if (skinned_) {
        const std::uint32_t strand = settings_->guides[g];
        root = glm::mix(scalp_from_[strand], scalp_to_[strand], t.s1);
        skin_shift = root - rest_[a];
    }
    x[a] = p[a] = t.p1 + t.r1 * root;
    if (t.moved) start_[a] = x[a];
    v[a] = glm::vec3(0.0f);
    for (std::uint32_t k = a + 1; k < b; ++k) {
        glm::vec3 xk = x[k];
        // The share of the root's motion this vertex is carried by.
        if (t.moved && influence_[k] != 0.0f) xk += influence_[k] * (t.p1 + t.turn * (xk - t.p0) - xk);
        glm::vec3 u = v[k];
        if (t.blend && w_[k] > 0.0f && grid_[k] > 0.0f) u += grid_[k] * (glm::vec3(cells[cell_of[k]]) - u);
        u += t.gravity * (gravity_[k] * t.h);
        u *= t.damping;
        const float u2 = glm::dot(u, u);
        if (u2 > t.vmax2) u *= t.vmax / std::sqrt(u2);
        v[k] = u;
        if (t.moved) start_[k] = xk;
        p[k] = xk + u * t.h;
    }
    return skin_shift;
}

// Stretch: each segment at its rest length. The vertex both segments share is carried from one
// to the next in registers.
inline void HairStrands::Stretch(std::uint32_t a, std::uint32_t b) {
    if (b <= a + 1) return;
    glm::vec3* const p = p_.data();
    glm::vec3 before = p[a];
    float w_before = w_[a];
    for (std::uint32_t k = a + 1; k < b; ++k) {
        glm::vec3 now = p[k];
        const float w_now = w_[k];
        const glm::vec3 d = now - before;
        const float l2 = glm::dot(d, d);
        if (l2 > 1e-18f) {
            const glm::vec3 corr = d * ((1.0f - length_[k] / std::sqrt(l2)) * inv_stretch_[k]);
            now -= w_now * corr;
            before += w_before * corr;
        }
        p[k - 1] = before;
        before = now, w_before = w_now;
    }
    p[b - 1] = before;
}

// Bend: each segment toward its rest direction, carried by the segment before it (the root's
// frame for the first).
inline void HairStrands::Bend(std::uint32_t a, std::uint32_t b, float previous_share) {
    if (b <= a + 1) return;
    glm::vec3* const p = p_.data();
    glm::vec3 before_rest = world_direction_[a];
    glm::vec3 before_now = before_rest;
    glm::vec3 before = p[a];
    float w_before = w_[a];
    for (std::uint32_t k = a + 1; k < b; ++k) {
        const glm::vec3 rest_world = world_direction_[k];
        const glm::vec3 want = k == a + 1 ? rest_world : Arc(before_rest, before_now, rest_world);
        glm::vec3 now = p[k];
        const float w_now = w_[k];
        const glm::vec3 c = (now - (before + want * length_[k])) * inv_bend_[k];
        now -= w_now * c;
        before += (w_before * previous_share) * c;
        p[k - 1] = before;
        before_rest = rest_world;
        const glm::vec3 seg = now - before;
        const float sl2 = glm::dot(seg, seg);
        before_now = sl2 > 1e-20f ? seg * (1.0f / std::sqrt(sl2)) : rest_world;
        before = now, w_before = w_now;
    }
    p[b - 1] = before;
}

// Long-range attachments: no vertex further from its root than its rest path.
inline void HairStrands::LongRange(std::uint32_t a, std::uint32_t b) {
    glm::vec3* const p = p_.data();
    const glm::vec3 r = p[a];
    for (std::uint32_t k = a + 1; k < b; ++k) {
        const glm::vec3 d = p[k] - r;
        const float l2 = glm::dot(d, d);
        if (l2 > path_[k] * path_[k] && l2 > 0.0f) p[k] = r + d * (path_[k] / std::sqrt(l2));
    }
}

// The pull toward the rest pose in the root's frame, then, on skinned hair, toward the rest pose
// as the scalp carries its root. `posed` walks posed_ along the guides.
inline void HairStrands::Pose(std::uint32_t a, std::uint32_t b, size_t& posed, const SubStepTerms& t,
                              const glm::vec3& skin_shift) {
    glm::vec3* const p = p_.data();
    for (; posed < posed_.size() && posed_[posed] < b; ++posed) {
        const std::uint32_t k = posed_[posed];
        p[k] += pose_[k] * (pose_target_[posed] - p[k]);
    }
    if (skinned_)
        for (std::uint32_t k = a + 1; k < b; ++k)
            if (skin_[k] > 0.0f) p[k] += skin_[k] * (t.p1 + t.r1 * (rest_[k] + skin_shift) - p[k]);
}

// Velocities from the motion; a segment turns at most at the greatest angular velocity, the
// vertex moved back to where that takes it unless `keep_places` (after the world's contacts,
// whose places stand). The vertices' bounds and whether any moves with the grid are gathered for
// the grid.
inline void HairStrands::Velocities(std::uint32_t a, std::uint32_t b, const glm::vec3* from, const SubStepTerms& t,
                                    Extent& extent, bool keep_places) {
    glm::vec3* const v = v_.data();
    glm::vec3* const p = p_.data();
    v[a] = glm::vec3(0.0f);
    for (std::uint32_t k = a + 1; k < b; ++k) {
        glm::vec3 u = (p[k] - from[k]) * t.inv_h;
        const glm::vec3 rel = u - v[k - 1];
        const float most = t.wmax * length_[k];
        const float r2 = glm::dot(rel, rel);
        if (r2 > most * most && r2 > 0.0f) {
            u = v[k - 1] + rel * (most / std::sqrt(r2));
            if (!keep_places) p[k] = from[k] + u * t.h;
        }
        v[k] = u;
        extent.lo = glm::min(extent.lo, p[k]), extent.hi = glm::max(extent.hi, p[k]);
        extent.grid = extent.grid || grid_[k] > 0.0f;
    }
}

// Each velocity moved toward the mean of its grid cell: the cells' means are made here and taken
// by the next sub-step's prediction.
void HairStrands::GridMeans(const Extent& extent) {
    constexpr int G = HairSettings::kGridSize;
    const glm::vec3* const p = p_.data();
    const glm::vec3* const v = v_.data();
    const glm::vec3 scale = float(G) / glm::max(extent.hi - extent.lo, glm::vec3(1e-4f));
    cell_of_.resize(p_.size());
    touched_.clear();
    // Neighbours along a strand mostly share a cell: their velocities are summed in a run and
    // added to the cell when the run ends. Where a run ends is hard to foresee, so the run is
    // added every time without a branch: to its cell when it ended, else to one of a few scratch
    // cells past the grid (taken in turn, so no add waits on the one before). Every vertex lies
    // inside the box, so only the top needs clamping.
    constexpr std::uint32_t kCells = std::uint32_t(G) * G * G, kScratch = 4;
    if (grid_cells_.size() != kCells + kScratch) grid_cells_.assign(kCells + kScratch, glm::vec4(0.0f));
    glm::vec4* const sums = grid_cells_.data();
    std::uint32_t* const cell_of = cell_of_.data();
    const float top = float(G) - 0.5f;
    const auto at = [top](float c) { return static_cast<std::uint32_t>(static_cast<int>(std::min(c, top))); };
    std::uint32_t run_cell = kCells;
    glm::vec4 run(0.0f);
    std::uint32_t scratch = 0;
    for (size_t k = 0; k < p_.size(); ++k) {
        if (w_[k] <= 0.0f) continue;
        const glm::vec3 f = (p[k] - extent.lo) * scale;
        const std::uint32_t cell = (at(f.z) * G + at(f.y)) * G + at(f.x);
        cell_of[k] = cell;
        const bool same = cell == run_cell;
        scratch = (scratch + 1) & (kScratch - 1);
        const std::uint32_t target = same ? kCells + scratch : run_cell;
        glm::vec4& sum = sums[target];
        // A cell is listed the first time a run lands in it (seldom, so foreseeable).
        if ((sum.w == 0.0f) & (target < kCells)) touched_.push_back(target);
        sum += same ? glm::vec4(0.0f) : run;
        const glm::vec4 mine(v[k], 1.0f);
        run = same ? run + mine : mine;
        run_cell = cell;
    }
    if (run_cell < kCells) {
        if (sums[run_cell].w == 0.0f) touched_.push_back(run_cell);
        sums[run_cell] += run;
    }
    // Each touched cell's sum becomes its mean; the velocities take it at the next sub-step, and
    // the cells are emptied after.
    for (std::uint32_t cell : touched_) {
        glm::vec4& c = grid_cells_[cell];
        c = glm::vec4(glm::vec3(c) * (1.0f / c.w), -1.0f);
    }
    grid_blend_ = true;
}

void HairStrands::SubStep(float h, const glm::vec3& gravity, const glm::vec3& p0, const glm::quat& q0,
                          const glm::vec3& p1, const glm::quat& q1, float, float s1, HairCollider* collider) {
    const HairMaterial& m = settings_->material;
    const size_t guides = first_.size() - 1;
    SubStepTerms t;
    t.h = h, t.inv_h = 1.0f / h, t.s1 = s1;
    t.gravity = gravity, t.p0 = p0, t.p1 = p1;
    t.turn = glm::mat3_cast(q1 * glm::conjugate(q0));
    t.r1 = glm::mat3_cast(q1);
    t.moved = p0 != p1 || q0 != q1;
    t.damping = std::exp(-m.linear_damping * h);
    t.vmax = m.max_linear_velocity, t.vmax2 = t.vmax * t.vmax;
    t.wmax = m.max_angular_velocity;
    // The last sub-step's pull toward the velocity grid is taken in the prediction, as the
    // velocities are read again, rather than in a pass of its own.
    t.blend = grid_blend_;
    const float previous_share = 1.0f / std::max(1.0f, m.inertia_multiplier);
    TurnRestDirections(q1);
    ConstraintTerms(h);
    PoseTargets(p1, q1);

    // Each guide strand is taken through the whole sub-step while its vertices are at hand:
    // prediction, stretch, bend, long-range attachments, the pulls toward the rest pose and,
    // when nothing collides in between, its velocities.
    const bool colliding = m.collide && collider;
    // Where each vertex started this sub-step: moved with the root when it moved.
    const std::vector<glm::vec3>& from = t.moved ? start_ : x_;
    Extent extent{glm::vec3(std::numeric_limits<float>::max()), glm::vec3(-std::numeric_limits<float>::max()), false};
    Extent unused = extent;
    size_t posed = 0;
    for (size_t g = 0; g < guides; ++g) {
        const std::uint32_t a = first_[g], b = first_[g + 1];
        const glm::vec3 skin_shift = Predict(g, t);
        Stretch(a, b);
        Bend(a, b, previous_share);
        if (m.long_range) LongRange(a, b);
        Pose(a, b, posed, t, skin_shift);
        // Where the world is met, the turn limit moves the vertices ahead of it, so that nothing
        // it moves is left inside or across what they meet.
        Velocities(a, b, from.data(), t, colliding ? unused : extent, false);
    }
    DropGridBlend();
    if (colliding) {
        // x_ still holds where each vertex was before the root carried it.
        collider->Collide(p_, from, x_, radius_, w_, m.friction, h);
        for (size_t g = 0; g < guides; ++g) Velocities(first_[g], first_[g + 1], from.data(), t, extent, true);
    }
    if (extent.grid) GridMeans(extent);
    x_.swap(p_);
}

void HairStrands::DropGridBlend() {
    if (!grid_blend_) return;
    for (std::uint32_t cell : touched_) grid_cells_[cell] = glm::vec4(0.0f);
    touched_.clear();
    grid_blend_ = false;
}

void HairStrands::Follow() {
    const HairSettings& s = *settings_;
    const glm::mat3 back = glm::mat3_cast(glm::conjugate(target_rotation_));
    const size_t guides = first_.size() - 1;
    glm::vec3* const out = points_.data();
    const HairVertex* const rest = s.vertices.data();
    // The swing is summed as the points are made, strand by strand, while they are at hand.
    double swing = 0.0;
    // The guides in hair space, and how each of their segments turned from rest.
    turns_.resize(x_.size());
    for (size_t g = 0; g < guides; ++g) {
        const HairStrand& strand = s.strands[s.guides[g]];
        float sum = 0.0f;
        for (std::uint32_t k = first_[g], i = strand.first; k < first_[g + 1]; ++k, ++i) {
            out[i] = back * (x_[k] - target_position_);
            if (k > first_[g])
                turns_[k] = ArcMatrix(s.rest_direction[i], SafeUnit(out[i] - out[i - 1], s.rest_direction[i]));
            const glm::vec3 d = out[i] - rest[i].position;
            sum += std::sqrt(glm::dot(d, d));
        }
        swing += double(sum);
    }
    // Every other strand: its guide's turn of each segment applied to its own rest segment (the
    // guide's last turn past the guide's end).
    for (size_t si = 0; si < s.strands.size(); ++si) {
        const std::uint32_t gi = s.guide_of[si];
        if (gi < s.guides.size() && s.guides[gi] == si) continue;
        const HairStrand& strand = s.strands[si];
        if (strand.end == strand.first) continue;
        const HairStrand& guide = s.strands[s.guides[gi]];
        const std::uint32_t glen = guide.end - guide.first, n = strand.end - strand.first;
        const glm::mat3* const turn = turns_.data() + first_[gi];
        const HairVertex* const r = rest + strand.first;
        glm::vec3* const o = out + strand.first;
        glm::vec3 at = skinned_ ? scalp_to_[si] : r[0].position;
        o[0] = at;
        glm::vec3 d = at - r[0].position;
        float sum = std::sqrt(glm::dot(d, d));
        if (glen < 2) {
            for (std::uint32_t j = 1; j < n; ++j) {
                at += r[j].position - r[j - 1].position;
                o[j] = at;
                d = at - r[j].position;
                sum += std::sqrt(glm::dot(d, d));
            }
        } else {
            const std::uint32_t along = std::min(n, glen);
            std::uint32_t j = 1;
            for (; j < along; ++j) {
                at += turn[j] * (r[j].position - r[j - 1].position);
                o[j] = at;
                d = at - r[j].position;
                sum += std::sqrt(glm::dot(d, d));
            }
            const glm::mat3& last = turn[glen - 1];
            for (; j < n; ++j) {
                at += last * (r[j].position - r[j - 1].position);
                o[j] = at;
                d = at - r[j].position;
                sum += std::sqrt(glm::dot(d, d));
            }
        }
        swing += double(sum);
    }
    swing_ = points_.empty() ? 0.0f : float(swing / double(points_.size()));
}

} // namespace kx
