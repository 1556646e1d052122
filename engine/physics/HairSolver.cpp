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

float HairSettings::Prepare() {
    const size_t nv = vertices.size(), ns = strands.size();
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

    // The guides, taken evenly.
    guides.clear();
    if (ns > 0) {
        size_t count = static_cast<size_t>(std::lround(double(material.simulated) * double(ns)));
        count = std::clamp<size_t>(count, 1, ns);
        for (size_t j = 0; j < count; ++j) guides.push_back(static_cast<std::uint32_t>(j * ns / count));
    }

    // Each strand follows the guide whose root lies nearest at rest, found through a grid of the
    // guides' roots.
    guide_of.assign(ns, 0);
    if (!guides.empty()) {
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

    // The roots on the scalp.
    float worst = 0.0f;
    scalp_binding.assign(ns, ScalpBinding{});
    if (!scalp.triangles.empty()) {
        for (size_t s = 0; s < ns; ++s) {
            const glm::vec3 r = vertices[strands[s].first].position;
            float best = std::numeric_limits<float>::max();
            for (size_t t = 0; t < scalp.triangles.size(); ++t) {
                const glm::uvec3 tri = scalp.triangles[t];
                if (tri.x >= scalp.vertices.size() || tri.y >= scalp.vertices.size() || tri.z >= scalp.vertices.size())
                    continue;
                glm::vec3 bary;
                const glm::vec3 q =
                    ClosestOnTriangle(r, scalp.vertices[tri.x], scalp.vertices[tri.y], scalp.vertices[tri.z], bary);
                const float d2 = glm::dot(q - r, q - r);
                if (d2 < best) {
                    best = d2;
                    scalp_binding[s] = {static_cast<std::uint32_t>(t), bary, r - q};
                }
            }
            if (best < std::numeric_limits<float>::max()) worst = std::max(worst, best);
        }
    }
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

void HairStrands::SubStep(float h, const glm::vec3& gravity, const glm::vec3& p0, const glm::quat& q0,
                          const glm::vec3& p1, const glm::quat& q1, float, float s1, HairCollider* collider) {
    const HairSettings& s = *settings_;
    const HairMaterial& m = s.material;
    const size_t guides = first_.size() - 1;
    const glm::mat3 turn = glm::mat3_cast(q1 * glm::conjugate(q0));
    const glm::mat3 r1 = glm::mat3_cast(q1);
    const bool moved = p0 != p1 || q0 != q1;
    const float damping = std::exp(-m.linear_damping * h);
    const float vmax = m.max_linear_velocity, vmax2 = vmax * vmax;
    const float stretch = m.stretch_compliance / (h * h);
    const float inv_h2 = 1.0f / (h * h);
    const float previous_share = 1.0f / std::max(1.0f, m.inertia_multiplier);

    for (size_t g = 0; g < guides; ++g) {
        const std::uint32_t a = first_[g], b = first_[g + 1];
        // The root goes to the root's place, or to its scalp triangle.
        glm::vec3 root = rest_[a];
        if (skinned_) {
            const std::uint32_t strand = s.guides[g];
            root = glm::mix(scalp_from_[strand], scalp_to_[strand], s1);
        }
        x_[a] = p_[a] = p1 + r1 * root;
        if (moved) start_[a] = x_[a];
        v_[a] = glm::vec3(0.0f);
        for (std::uint32_t k = a + 1; k < b; ++k) {
            glm::vec3 x = x_[k];
            // The share of the root's motion this vertex is carried by.
            if (moved && influence_[k] != 0.0f) x += influence_[k] * (p1 + turn * (x - p0) - x);
            glm::vec3 v = v_[k] + gravity * (gravity_[k] * h);
            v *= damping;
            const float v2 = glm::dot(v, v);
            if (v2 > vmax2) v *= vmax / std::sqrt(v2);
            v_[k] = v;
            if (moved) start_[k] = x;
            p_[k] = x + v * h;
        }
    }

    // The rest directions in world space, again only when the root turns.
    if (world_direction_.size() != direction_.size() || q1 != direction_turn_) {
        direction_turn_ = q1;
        world_direction_.resize(direction_.size());
        for (size_t k = 0; k < direction_.size(); ++k) world_direction_[k] = r1 * direction_[k];
    }
    // The constraints' inverse stiffness terms depend only on the sub-step's length.
    if (h != solved_h_) {
        solved_h_ = h;
        inv_stretch_.assign(p_.size(), 0.0f);
        inv_bend_.assign(p_.size(), 0.0f);
        for (size_t g = 0; g < guides; ++g)
            for (std::uint32_t k = first_[g] + 1; k < first_[g + 1]; ++k) {
                const float wsum = w_[k] + w_[k - 1];
                inv_stretch_[k] = wsum > 0.0f ? 1.0f / (wsum + stretch) : 0.0f;
                const float d = w_[k] + w_[k - 1] * previous_share + bend_[k] * inv_h2;
                inv_bend_[k] = d > 1e-12f ? 1.0f / d : 0.0f;
            }
    }
    for (size_t g = 0; g < guides; ++g) {
        const std::uint32_t a = first_[g], b = first_[g + 1];
        // Stretch: each segment at its rest length.
        for (std::uint32_t k = a + 1; k < b; ++k) {
            const glm::vec3 d = p_[k] - p_[k - 1];
            const float l2 = glm::dot(d, d);
            if (!(l2 > 1e-18f)) continue;
            const float inv_l = 1.0f / std::sqrt(l2);
            const glm::vec3 corr = d * ((1.0f - length_[k] * inv_l) * inv_stretch_[k]);
            p_[k] -= w_[k] * corr;
            p_[k - 1] += w_[k - 1] * corr;
        }
        // Bend: each segment toward its rest direction, carried by the segment before it (the
        // root's frame for the first).
        glm::vec3 before_rest = world_direction_[a];
        glm::vec3 before_now = before_rest;
        for (std::uint32_t k = a + 1; k < b; ++k) {
            const glm::vec3 rest_world = world_direction_[k];
            const glm::vec3 want = k == a + 1 ? rest_world : Arc(before_rest, before_now, rest_world);
            const glm::vec3 target = p_[k - 1] + want * length_[k];
            const float wp = w_[k - 1] * previous_share;
            const glm::vec3 c = (p_[k] - target) * inv_bend_[k];
            p_[k] -= w_[k] * c;
            p_[k - 1] += wp * c;
            before_rest = rest_world;
            const glm::vec3 seg = p_[k] - p_[k - 1];
            const float sl2 = glm::dot(seg, seg);
            before_now = sl2 > 1e-20f ? seg * (1.0f / std::sqrt(sl2)) : rest_world;
        }
        // Long-range attachments: no vertex further from its root than its rest path.
        if (m.long_range) {
            const glm::vec3 root = p_[a];
            for (std::uint32_t k = a + 1; k < b; ++k) {
                const glm::vec3 d = p_[k] - root;
                const float l2 = glm::dot(d, d);
                if (l2 > path_[k] * path_[k] && l2 > 0.0f) p_[k] = root + d * (path_[k] / std::sqrt(l2));
            }
        }
        // The pull toward the rest pose in the root's frame (and, on skinned hair, as the scalp
        // carries its root).
        glm::vec3 skin_shift(0.0f);
        if (skinned_) skin_shift = glm::mix(scalp_from_[s.guides[g]], scalp_to_[s.guides[g]], s1) - rest_[a];
        if (skinned_)
            for (std::uint32_t k = a + 1; k < b; ++k)
                if (skin_[k] > 0.0f) p_[k] += skin_[k] * (p1 + r1 * (rest_[k] + skin_shift) - p_[k]);
    }
    if (!posed_.empty()) {
        if (pose_position_ != p1 || pose_turn_ != q1 || pose_target_.size() != posed_.size()) {
            pose_position_ = p1, pose_turn_ = q1;
            pose_target_.resize(posed_.size());
            for (size_t i = 0; i < posed_.size(); ++i) pose_target_[i] = p1 + r1 * rest_[posed_[i]];
        }
        for (size_t i = 0; i < posed_.size(); ++i) {
            const std::uint32_t k = posed_[i];
            p_[k] += pose_[k] * (pose_target_[i] - p_[k]);
        }
    }

    // Where each vertex started this sub-step: moved with the root when it moved.
    const std::vector<glm::vec3>& from = moved ? start_ : x_;
    if (m.collide && collider) collider->Collide(p_, from, radius_, w_, m.friction, h);

    // The velocities from the motion, then each moved toward the mean of its grid cell.
    // The turn of a segment is at most the greatest angular velocity.
    const float inv_h = 1.0f / h;
    const float wmax = m.max_angular_velocity;
    glm::vec3 lo(std::numeric_limits<float>::max()), hi(-std::numeric_limits<float>::max());
    bool grid = false;
    for (size_t g = 0; g < guides; ++g) {
        v_[first_[g]] = glm::vec3(0.0f);
        for (std::uint32_t k = first_[g] + 1; k < first_[g + 1]; ++k) {
            glm::vec3 v = (p_[k] - from[k]) * inv_h;
            const glm::vec3 rel = v - v_[k - 1];
            const float most = wmax * length_[k];
            const float r2 = glm::dot(rel, rel);
            if (r2 > most * most && r2 > 0.0f) {
                v = v_[k - 1] + rel * (most / std::sqrt(r2));
                p_[k] = from[k] + v * h;
            }
            v_[k] = v;
            lo = glm::min(lo, p_[k]), hi = glm::max(hi, p_[k]);
            grid = grid || grid_[k] > 0.0f;
        }
    }
    if (grid) {
        constexpr int G = HairSettings::kGridSize;
        if (grid_cells_.size() != size_t(G) * G * G) grid_cells_.assign(size_t(G) * G * G, glm::vec4(0.0f));
        const glm::vec3 scale = float(G) / glm::max(hi - lo, glm::vec3(1e-4f));
        cell_of_.resize(p_.size());
        touched_.clear();
        // Neighbours along a strand mostly share a cell: their velocities are summed in a run
        // and added to the cell when the run ends.
        std::uint32_t run_cell = ~0u;
        glm::vec4 run(0.0f);
        const auto flush = [&]() {
            if (run_cell == ~0u) return;
            glm::vec4& sum = grid_cells_[run_cell];
            if (sum.w == 0.0f) touched_.push_back(run_cell);
            sum += run;
        };
        for (size_t k = 0; k < p_.size(); ++k) {
            if (w_[k] <= 0.0f) continue;
            const glm::vec3 f = glm::clamp((p_[k] - lo) * scale, glm::vec3(0.0f), glm::vec3(float(G) - 0.5f));
            const std::uint32_t cell =
                (std::uint32_t(f.z) * G + std::uint32_t(f.y)) * G + std::uint32_t(f.x);
            cell_of_[k] = cell;
            if (cell != run_cell) {
                flush();
                run_cell = cell;
                run = glm::vec4(0.0f);
            }
            run += glm::vec4(v_[k], 1.0f);
        }
        flush();
        // Each touched cell's sum becomes its mean, and is emptied again after use.
        for (std::uint32_t cell : touched_) {
            glm::vec4& c = grid_cells_[cell];
            c = glm::vec4(glm::vec3(c) * (1.0f / c.w), -1.0f);
        }
        for (size_t k = 0; k < p_.size(); ++k) {
            if (w_[k] <= 0.0f || grid_[k] <= 0.0f) continue;
            v_[k] += grid_[k] * (glm::vec3(grid_cells_[cell_of_[k]]) - v_[k]);
        }
        for (std::uint32_t cell : touched_) grid_cells_[cell] = glm::vec4(0.0f);
    }
    x_.swap(p_);
}

void HairStrands::Follow() {
    const HairSettings& s = *settings_;
    const glm::mat3 back = glm::mat3_cast(glm::conjugate(target_rotation_));
    const size_t guides = first_.size() - 1;
    std::vector<glm::vec3>& out = points_;
    // The guides in hair space, and how each of their segments turned from rest.
    turns_.resize(x_.size());
    for (size_t g = 0; g < guides; ++g) {
        const HairStrand& strand = s.strands[s.guides[g]];
        for (std::uint32_t k = first_[g], i = strand.first; k < first_[g + 1]; ++k, ++i) {
            out[i] = back * (x_[k] - target_position_);
            if (k > first_[g])
                turns_[k] = ArcMatrix(s.rest_direction[i], SafeUnit(out[i] - out[i - 1], s.rest_direction[i]));
        }
    }
    for (size_t si = 0; si < s.strands.size(); ++si) {
        const std::uint32_t gi = s.guide_of[si];
        if (gi < s.guides.size() && s.guides[gi] == si) continue;
        const HairStrand& strand = s.strands[si];
        const HairStrand& guide = s.strands[s.guides[gi]];
        const std::uint32_t glen = guide.end - guide.first;
        if (strand.end == strand.first) continue;
        out[strand.first] = skinned_ ? scalp_to_[si] : s.vertices[strand.first].position;
        for (std::uint32_t i = strand.first + 1; i < strand.end; ++i) {
            const glm::vec3 rest = s.vertices[i].position - s.vertices[i - 1].position;
            out[i] = glen < 2 ? out[i - 1] + rest : out[i - 1] + turns_[first_[gi] + std::min(i - strand.first, glen - 1)] * rest;
        }
    }
    // Four running sums keep the additions from waiting on each other.
    float part[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    const size_t n = out.size();
    size_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (int j = 0; j < 4; ++j) {
            const glm::vec3 d = out[i + size_t(j)] - s.vertices[i + size_t(j)].position;
            part[j] += std::sqrt(glm::dot(d, d));
        }
    for (; i < n; ++i) part[0] += glm::length(out[i] - s.vertices[i].position);
    swing_ = n == 0 ? 0.0f : (part[0] + part[1] + part[2] + part[3]) / float(n);
}

} // namespace kx
