#include "physics/ClothSim.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "physics/PhysicsImpl.h"
#include "physics/SoftBodies.h"

namespace kx {

namespace {

bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

glm::vec3 Apply(const glm::mat4& m, const glm::vec3& p) { return glm::vec3(m * glm::vec4(p, 1.0f)); }

// Integer cells and quantised positions hash as three primes xor-ed, each integer taken to 64 bits.
struct CellHash {
    size_t operator()(const std::array<std::int64_t, 3>& k) const {
        return static_cast<size_t>((k[0] * 73856093) ^ (k[1] * 19349663) ^ (k[2] * 83492791));
    }
};

// Exact positions, with -0 and +0 alike, as three integers of their bits.
std::array<std::int64_t, 3> WeldKey(glm::vec3 p) {
    p += glm::vec3(0.0f);
    std::array<std::int64_t, 3> k{};
    for (int i = 0; i < 3; ++i) {
        std::int32_t bits;
        std::memcpy(&bits, &p[i], 4);
        k[i] = bits;
    }
    return k;
}

// The pins of one build, bucketed in cells of the match tolerance.
class PinGrid {
public:
    PinGrid(const std::vector<ClothPin>& pins, float cell) : pins_(pins), cell_(cell) {
        for (size_t i = 0; i < pins.size(); ++i) cells_[Cell(pins[i].position)].push_back(static_cast<std::uint32_t>(i));
    }
    // The weight of the nearest pin within the tolerance (the last of equally near ones), 0 for none.
    float Weight(const glm::vec3& p) const {
        const auto c = Cell(p);
        float best = cell_, weight = 0.0f;
        bool found = false;
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dz = -1; dz <= 1; ++dz) {
                    const auto it = cells_.find({c[0] + dx, c[1] + dy, c[2] + dz});
                    if (it == cells_.end()) continue;
                    for (std::uint32_t i : it->second) {
                        const float d = glm::distance(pins_[i].position, p);
                        if (d <= best || (found && d == best)) {
                            if (d > cell_) continue;
                            best = d;
                            weight = pins_[i].w;
                            found = true;
                        }
                    }
                }
        return found ? std::clamp(weight, 0.0f, 1.0f) : 0.0f;
    }

private:
    std::array<std::int64_t, 3> Cell(const glm::vec3& p) const {
        return {static_cast<std::int64_t>(std::floor(p.x / cell_)), static_cast<std::int64_t>(std::floor(p.y / cell_)),
                static_cast<std::int64_t>(std::floor(p.z / cell_))};
    }
    const std::vector<ClothPin>& pins_;
    float cell_;
    std::unordered_map<std::array<std::int64_t, 3>, std::vector<std::uint32_t>, CellHash> cells_;
};

// The particles welded from the rest parts' vertices, in the mesh's space.
struct Welded {
    std::vector<glm::vec3> rest;
    std::vector<const Vertex*> first_vertex;   // the vertex each particle was first seen as
    bool finite = true;
};

// Welding by exact position: every vertex of the parts maps to one particle (c.remap).
Welded WeldParticles(const std::vector<MeshPart>& parts, std::vector<std::int32_t>& remap) {
    Welded welded;
    std::unordered_map<std::array<std::int64_t, 3>, std::int32_t, CellHash> weld;
    for (const MeshPart& part : parts) {
        if (!part.mesh) continue;
        for (const Vertex& vtx : part.mesh->vertices) {
            if (!Finite(vtx.position)) welded.finite = false;
            const auto [it, fresh] = weld.try_emplace(WeldKey(vtx.position), static_cast<std::int32_t>(welded.rest.size()));
            if (fresh) {
                welded.rest.push_back(vtx.position + glm::vec3(0.0f));
                welded.first_vertex.push_back(&vtx);
            }
            remap.push_back(it->second);
        }
    }
    return welded;
}

// Faces: corners through the remap, each set of three particles once whatever its winding.
std::vector<glm::uvec3> CollectFaces(const std::vector<MeshPart>& parts, const std::vector<std::int32_t>& remap) {
    std::vector<glm::uvec3> faces;
    std::set<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> seen;
    size_t base = 0;
    for (const MeshPart& part : parts) {
        if (!part.mesh) continue;
        const auto& idx = part.mesh->indices;
        const size_t count = part.mesh->vertices.size();
        for (size_t t = 0; t + 2 < idx.size(); t += 3) {
            if (idx[t] >= count || idx[t + 1] >= count || idx[t + 2] >= count) continue;
            const glm::uvec3 f(remap[base + idx[t]], remap[base + idx[t + 1]], remap[base + idx[t + 2]]);
            if (f.x == f.y || f.y == f.z || f.x == f.z) continue;
            std::array<std::uint32_t, 3> s{f.x, f.y, f.z};
            std::sort(s.begin(), s.end());
            if (!seen.insert({s[0], s[1], s[2]}).second) continue;
            faces.push_back(f);
        }
        base += count;
    }
    return faces;
}

// Pin weights: each particle takes the weight of the nearest finite pin within a tolerance of
// the cloth's size.
std::vector<float> PinWeights(const std::vector<ClothPin>& authored, const std::vector<glm::vec3>& rest) {
    std::vector<float> pin(rest.size(), 0.0f);
    std::vector<ClothPin> pins;
    for (const ClothPin& p : authored)
        if (Finite(p.position) && std::isfinite(p.w)) pins.push_back(p);
    if (pins.empty()) return pin;
    glm::vec3 lo(std::numeric_limits<float>::max()), hi(-std::numeric_limits<float>::max());
    for (const glm::vec3& p : rest) lo = glm::min(lo, p), hi = glm::max(hi, p);
    const float tolerance = std::max(glm::length(hi - lo) * 1e-4f, 1e-5f);
    const PinGrid grid(pins, tolerance);
    for (size_t i = 0; i < rest.size(); ++i) pin[i] = grid.Weight(rest[i]);
    return pin;
}

// The body's frame: the particles in world space, their centre (the body's position) and the
// matrix from the body to the mesh.
struct BodyFrame {
    std::vector<glm::vec3> world;
    glm::vec3 centre{0.0f};
    glm::mat4 body_to_mesh{1.0f};
};

BodyFrame PlaceBody(const ClothSource& source, bool skinned, const std::vector<glm::vec3>& rest) {
    glm::mat4 frame = source.world;
    if (skinned)
        frame = source.joint_worlds[0] * (source.skin.inverse_bind.empty() ? glm::mat4(1.0f) : source.skin.inverse_bind[0]);
    BodyFrame body;
    const size_t n = rest.size();
    body.world.resize(n);
    for (size_t i = 0; i < n; ++i) body.centre += (body.world[i] = Apply(frame, rest[i]));
    body.centre /= static_cast<float>(n);
    body.body_to_mesh = glm::inverse(frame) * glm::translate(glm::mat4(1.0f), body.centre);
    return body;
}

// The particles at rest in the body's frame and their inverse masses from the faces' areas; fully
// pinned particles of an unskinned cloth are fixed. Returns how many are fully pinned.
size_t PlaceParticles(ClothSim& c, const BodyFrame& body, const std::vector<float>& pin,
                      const std::vector<glm::vec3>& rest, float density, bool skinned) {
    const size_t n = rest.size();
    std::vector<float> area(n, 0.0f);
    for (const glm::uvec3& f : c.faces) {
        const float a = 0.5f * glm::length(glm::cross(body.world[f.y] - body.world[f.x], body.world[f.z] - body.world[f.x]));
        area[f.x] += a / 3.0f, area[f.y] += a / 3.0f, area[f.z] += a / 3.0f;
    }
    c.position = body.centre;
    c.x.resize(n);
    c.w.resize(n);
    c.v.assign(n, glm::vec3(0.0f));
    size_t pinned = 0;
    for (size_t i = 0; i < n; ++i) {
        c.x[i] = body.world[i] - body.centre;
        if (pin[i] >= 0.999f) ++pinned;
        if (!skinned && pin[i] >= 0.999f) {
            c.w[i] = 0.0f;
            c.fixed.push_back(static_cast<std::uint32_t>(i));
            c.fixed_rest.push_back(rest[i]);
        } else {
            c.w[i] = 1.0f / std::max(area[i] * density, 1e-5f);
        }
    }
    c.previous = c.x;
    c.fixed_velocity.assign(c.fixed.size(), glm::vec3(0.0f));
    return pinned;
}

// Compliances: the edges' from the stiffness and the bends' from the bend, both scaled by the
// sub-step and the mean inverse mass (the bends' also by the mean edge length).
void Compliances(ClothSim& c, const Cloth& cloth, const std::vector<glm::vec3>& world) {
    c.iterations = std::max(1, cloth.iterations);
    c.current_iterations = c.iterations;
    const float step = physics::kFixedStep / static_cast<float>(c.iterations);
    double wsum = 0.0;
    size_t wcount = 0;
    for (float w : c.w)
        if (w > 0.0f) wsum += w, ++wcount;
    const float k = step * step * (wcount ? static_cast<float>(wsum / static_cast<double>(wcount)) : 1.0f);
    const float soft = 3.0f * (1.0f - cloth.stiffness);
    c.edge_compliance = k * soft * soft;
    if (cloth.bend > 0.0f) {
        double e_sum = 0.0;
        for (const glm::uvec3& f : c.faces) e_sum += glm::distance(world[f.x], world[f.y]);
        const float e_mean = std::max(0.001f, static_cast<float>(e_sum / static_cast<double>(c.faces.size())));
        c.bend_compliance = k * std::pow(10.0f, 3.0f * (1.0f - cloth.bend) - 2.0f * cloth.bend) / (e_mean * e_mean);
    } else {
        c.bend_compliance = std::numeric_limits<float>::max();
    }
}

// Edges and bends: every unique triangle edge, and across every edge two triangles share a bend
// (and, where the two make a quad, its diagonal as a shear edge).
void EdgesAndBends(ClothSim& c, bool bending, const std::vector<glm::vec3>& world) {
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> edge_opposite;
    for (const glm::uvec3& f : c.faces)
        for (int j = 0; j < 3; ++j) {
            std::uint32_t a = f[j], b = f[(j + 1) % 3], o = f[(j + 2) % 3];
            if (a > b) std::swap(a, b);
            const auto [it, fresh] = edge_opposite.try_emplace({a, b}, o);
            if (fresh) {
                c.edges.push_back({a, b, glm::distance(world[a], world[b])});
            } else if (it->second != o) {
                const std::uint32_t o1 = it->second;
                if (bending) c.bends.push_back({a, b, o1, o, DihedralAngle(world[a], world[b], world[o1], world[o])});
                if (IsQuad(world[a], world[b], world[o1], world[o]))
                    c.edges.push_back({o1, o, glm::distance(world[o1], world[o])});
            }
        }
}

// Long-range attachments of every free particle to the nearest fixed particle.
void LongRangeAttachments(ClothSim& c, const std::vector<glm::vec3>& world) {
    for (size_t i = 0; i < c.x.size(); ++i) {
        if (c.w[i] == 0.0f) continue;
        float best = std::numeric_limits<float>::max();
        std::uint32_t anchor = 0;
        for (std::uint32_t f : c.fixed) {
            const float d = glm::distance(world[i], world[f]);
            if (d < best) best = d, anchor = f;
        }
        c.long_range.push_back({static_cast<std::uint32_t>(i), anchor, best * 1.1f});
    }
}

// A skinned particle's joints and weights from the vertex it was first seen as (its joint 0 when
// it has none in range), the weights summing to 1.
void SkinWeights(ClothSim::SkinnedLimit& s, const Vertex& vertex, size_t joint_count) {
    int kept = 0;
    float sum = 0.0f;
    for (int j = 0; j < 4; ++j) {
        const float wt = vertex.weights[j];
        const auto joint = static_cast<std::int32_t>(vertex.joints[j]);
        if (wt > 0.0f && joint >= 0 && static_cast<size_t>(joint) < joint_count) {
            s.joints[kept] = joint, s.weights[kept] = wt, sum += wt, ++kept;
        }
    }
    if (kept == 0) {
        kept = 1, s.joints[0] = 0, s.weights[0] = 1.0f, sum = 1.0f;
    }
    s.count = kept;
    if (sum > 0.0f)
        for (int j = 0; j < kept; ++j) s.weights[j] /= sum;
}

// Skinned limits: every particle of a skinned cloth, and the partly pinned ones of another, may
// stray at most their pin reach from where the skin (or the body) carries them.
void SkinnedLimits(ClothSim& c, const std::vector<float>& pin, const Welded& welded, const ClothSource& source,
                   bool skinned, const glm::mat4& body_to_mesh) {
    const size_t joint_count = skinned ? source.skin.joints.size() : 1;
    for (size_t i = 0; i < c.x.size(); ++i) {
        if (!skinned && !(pin[i] > 0.0f && pin[i] < 0.999f)) continue;
        ClothSim::SkinnedLimit s;
        s.particle = static_cast<std::uint32_t>(i);
        s.max_distance = pin[i] >= 0.999f ? 0.0f : (1.0f - pin[i]) * source.cloth.pin_reach;
        s.rest = c.x[i];
        if (skinned) SkinWeights(s, *welded.first_vertex[i], joint_count);
        s.target = s.rest;
        c.skinned.push_back(s);
    }
    c.has_skinned = !c.skinned.empty();
    if (!c.has_skinned) return;
    const std::vector<glm::mat4>& binds = source.skin.inverse_bind;
    for (size_t j = 0; j < joint_count; ++j) {
        const glm::mat4 ib = skinned && j < binds.size() ? binds[j] : glm::mat4(1.0f);
        c.inverse_bind.push_back(ib * body_to_mesh);
    }
}

// The starting pose: the joints' matrices in the body's frame, a skinned cloth's particles on its
// skin, and the record's material values.
void StartPose(ClothSim& c, const ClothSource& source, bool skinned) {
    const Cloth& cloth = source.cloth;
    const size_t joint_count = skinned ? source.skin.joints.size() : 1;
    c.gravity = cloth.gravity;
    c.damping = cloth.damping;
    c.friction = cloth.friction;
    c.thickness = cloth.thickness;
    if (skinned) c.joints = source.skin.joints;
    c.joint_matrices.assign(joint_count, glm::mat4(1.0f));
    if (c.has_skinned) {
        const glm::mat4 to_body = glm::inverse(glm::translate(glm::mat4(1.0f), c.position));
        for (size_t j = 0; j < joint_count; ++j)
            c.joint_matrices[j] = to_body * (skinned ? source.joint_worlds[j] : source.world);
        PlaceSkinnedLimits(c);
        if (skinned)
            for (const ClothSim::SkinnedLimit& s : c.skinned) c.x[s.particle] = s.target;
        c.previous = c.x;
    }
    c.wind = Finite(cloth.wind) ? cloth.wind : glm::vec3(0.0f);
    c.gusts = cloth.gusts;
    c.density = cloth.density;
}

} // namespace

void PlaceSkinnedLimits(ClothSim& c) {
    for (ClothSim::SkinnedLimit& s : c.skinned) {
        glm::vec3 p(0.0f);
        for (int j = 0; j < s.count; ++j) {
            const auto joint = static_cast<size_t>(s.joints[j]);
            if (joint >= c.joint_matrices.size() || joint >= c.inverse_bind.size()) continue;
            p += s.weights[j] * Apply(c.joint_matrices[joint] * c.inverse_bind[joint], s.rest);
        }
        s.target = p;
    }
}

ClothBuild BuildClothSim(const ClothSource& source) {
    const Cloth& cloth = source.cloth;
    const bool skinned = !source.skin.joints.empty();
    ClothBuild build;
    ClothSim& c = build.sim;
    const Welded welded = WeldParticles(cloth.rest_parts, c.remap);
    c.faces = CollectFaces(cloth.rest_parts, c.remap);
    const size_t n = welded.rest.size();
    if (!welded.finite || n < 3 || c.faces.empty()) {
        build.refusal = "its mesh has no faces";
        return build;
    }
    if (n > SoftBodies::kMaxParticles) {
        build.refusal = std::to_string(n) + " vertices is too many to simulate (at most " +
                        std::to_string(SoftBodies::kMaxParticles) + ": decimate it)";
        return build;
    }
    const std::vector<float> pin = PinWeights(cloth.pins, welded.rest);
    const BodyFrame body = PlaceBody(source, skinned, welded.rest);
    build.pinned = PlaceParticles(c, body, pin, welded.rest, cloth.density, skinned);
    Compliances(c, cloth, body.world);
    EdgesAndBends(c, cloth.bend > 0.0f, body.world);
    if (!skinned && build.pinned > 0) LongRangeAttachments(c, body.world);
    SkinnedLimits(c, pin, welded, source, skinned, body.body_to_mesh);
    StartPose(c, source, skinned);
    build.built = true;
    return build;
}

} // namespace kx
