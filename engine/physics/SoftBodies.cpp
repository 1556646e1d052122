/*
 * Simulates cloth as particles held by compliant constraints, beside a Bullet world, and passes
 * hair on to HairSims, which shares its world, layers, clock and view. Update drops dead cloths,
 * builds new ones, picks each one's detail level and writes the particles into the meshes.
 * DriveCloth advances the particles by one physics substep: it sets the targets of pinned and
 * skinned particles, adds wind, then solves and collides. Particle positions are relative to the
 * cloth's `position`, with world axes, so code that needs world space adds it. At level 2 a cloth
 * is neither solved nor written until Update thaws it.
 */
#include "physics/SoftBodies.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <btBulletDynamicsCommon.h>
#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/mat3x3.hpp>
#include <glm/mat4x4.hpp>

#include "base/Log.h"
#include "physics/ClothSim.h"
#include "physics/Hair.h"
#include "physics/PhysicsImpl.h"
#include "render_data/Mesh.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "scene/components/Physics.h"
#include "scene/NodeExtras.h"
#include "scene/Scene.h"

namespace kx {

namespace {

// Upper limit for a free particle's speed, applied in Solve before the particle moves.
constexpr float kMaxSpeed = 500.0f;

bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// Transforms a point without dividing by w, so the matrix must be affine.
glm::vec3 Apply(const glm::mat4& m, const glm::vec3& p) { return glm::vec3(m * glm::vec4(p, 1.0f)); }

using Distance = ClothSim::Distance;
using Bend = ClothSim::Bend;
using LongRange = ClothSim::LongRange;
using SkinnedLimit = ClothSim::SkinnedLimit;

} // namespace

namespace {

// atan2 by a minimax polynomial (within 1e-5 rad): the bends take one per constraint and
// sub-step, where the library's is most of their cost.
float FastAtan2(float y, float x) {
    const float ax = std::fabs(x), ay = std::fabs(y);
    const float hi = std::max(ax, ay), lo = std::min(ax, ay);
    if (!(hi > 0.0f)) return 0.0f;
    const float z = lo / hi, z2 = z * z;
    float r = z * (0.99997726f +
                   z2 * (-0.33262347f + z2 * (0.19354346f + z2 * (-0.11643287f + z2 * (0.05265332f + z2 * -0.01172120f)))));
    if (ay > ax) r = 1.57079633f - r;
    if (x < 0.0f) r = 3.14159265f - r;
    return y < 0.0f ? -r : r;
}

// The dihedral angle across the edge (e0, e1) and, when asked, its gradient for the four
// corners, from the two unnormalised normals: false when the pair is degenerate.
bool Dihedral(const glm::vec3& e0, const glm::vec3& e1, const glm::vec3& w0, const glm::vec3& w1, float& angle,
              std::array<glm::vec3, 4>* g) {
    const glm::vec3 e = e1 - e0;
    const float el2 = glm::dot(e, e);
    // The second normal takes the edge in the opposite order, so both normals of a flat pair point
    // the same way and the angle is 0.
    const glm::vec3 n1 = glm::cross(e0 - w0, e1 - w0), n2 = glm::cross(e1 - w1, e0 - w1);
    const float l1 = glm::dot(n1, n1), l2 = glm::dot(n2, n2);
    // These are squared lengths: an edge below 1e-9, or a triangle without area, has no usable
    // normal and would be divided by below.
    if (el2 < 1e-18f || l1 < 1e-18f || l2 < 1e-18f) {
        angle = 0.0f;
        return false;
    }
    const float el = std::sqrt(el2);
    // atan2 is the same for any positive scale of its two arguments.
    angle = FastAtan2(glm::dot(glm::cross(n1, n2), e), el * glm::dot(n1, n2));
    if (!g) return true;
    // Each wing's gradient runs along its normal with length 1 / (its height over the edge). The
    // edge's ends share the opposite amount, so the four sum to zero and a bend can't push the
    // cloth as a whole.
    const glm::vec3 u1 = n1 * (-1.0f / l1), u2 = n2 * (-1.0f / l2);
    const float inv = 1.0f / el;
    (*g)[2] = el * u1;
    (*g)[3] = el * u2;
    (*g)[0] = (glm::dot(w0 - e1, e) * inv) * u1 + (glm::dot(w1 - e1, e) * inv) * u2;
    (*g)[1] = (-glm::dot(w0 - e0, e) * inv) * u1 - (glm::dot(w1 - e0, e) * inv) * u2;
    return true;
}

} // namespace

// The signed angle between the triangles (e0, e1, w0) and (e1, e0, w1) across their shared edge.
float DihedralAngle(const glm::vec3& e0, const glm::vec3& e1, const glm::vec3& w0, const glm::vec3& w1) {
    float angle = 0.0f;
    Dihedral(e0, e1, w0, w1, angle, nullptr);
    return angle;
}

// The angle's gradient for the four corners (e0, e1, w0, w1); false when it is degenerate.
bool DihedralGradient(const glm::vec3& e0, const glm::vec3& e1, const glm::vec3& w0, const glm::vec3& w1,
                      std::array<glm::vec3, 4>& g) {
    float angle = 0.0f;
    return Dihedral(e0, e1, w0, w1, angle, &g);
}

// Two triangles sharing the edge (e0, e1) make a quad: their normals within 8 degrees and the
// quad's four corners within 8 degrees of square.
bool IsQuad(const glm::vec3& e0, const glm::vec3& e1, const glm::vec3& w0, const glm::vec3& w1) {
    constexpr float kTolerance = 8.0f * 3.14159265f / 180.0f;
    if (std::fabs(DihedralAngle(e0, e1, w0, w1)) > kTolerance) return false;
    // The shared edge is the quad's diagonal, so going round alternates edge ends and wings. Two
    // equilateral triangles are flat but have corners of 60 and 120 degrees, so they fail.
    const glm::vec3 ring[4] = {e0, w0, e1, w1};
    for (int i = 0; i < 4; ++i) {
        const glm::vec3 p = ring[(i + 3) % 4] - ring[i], q = ring[(i + 1) % 4] - ring[i];
        const float lp = glm::length(p), lq = glm::length(q);
        if (lp < 1e-9f || lq < 1e-9f) return false;
        // Rounding can take the cosine just past 1, where acos would return NaN.
        const float angle = std::acos(std::clamp(glm::dot(p, q) / (lp * lq), -1.0f, 1.0f));
        if (std::fabs(angle - 0.5f * 3.14159265f) > kTolerance) return false;
    }
    return true;
}

namespace {

// One XPBD step for a bend: the angle's error is divided by the weighted gradients plus the
// compliance, then spread by inverse mass. `alpha` is the compliance already divided by h²; a
// pinned corner has w = 0 and stays.
void ProjectBend(std::vector<glm::vec3>& x, const std::vector<float>& w, const Bend& b, float alpha) {
    std::array<glm::vec3, 4> g;
    float angle = 0.0f;
    if (!Dihedral(x[b.e0], x[b.e1], x[b.w0], x[b.w1], angle, &g)) return;
    const std::uint32_t id[4] = {b.e0, b.e1, b.w0, b.w1};
    float denominator = alpha;
    for (int i = 0; i < 4; ++i) denominator += w[id[i]] * glm::dot(g[i], g[i]);
    // With all four corners pinned and no compliance the sum is zero, so there is nothing to move
    // and nothing to divide by.
    if (!(denominator > 1e-12f)) return;
    float c = angle - b.rest;
    // Takes the short way round: an angle of 3.1 against a rest of -3.1 differs by 6.2, which
    // becomes -0.083 instead of nearly a full turn.
    if (c > 3.14159265f) c -= 2.0f * 3.14159265f;
    if (c < -3.14159265f) c += 2.0f * 3.14159265f;
    const float lambda = -c / denominator;
    for (int i = 0; i < 4; ++i) x[id[i]] += w[id[i]] * lambda * g[i];
}

} // namespace

// The cloth and its peer, the hair, over the world, layers, time and view they share.
struct SoftBodies::Impl {
    // Must stay declared before `hair`, which is constructed with a reference to it.
    SoftWorld shared;
    HairSims hair{shared};
    // Held by value, so building or erasing cloths moves them: a pointer to one must not be kept
    // across Update.
    std::vector<ClothSim> cloths;
    // The player, for the substep: its inner body (passed through) and its character (met).
    const btCollisionObject* player_inner = nullptr;
    // Null while there is no character to collide with.
    const btCollisionShape* player_shape = nullptr;
    btTransform player_at = btTransform::getIdentity();
    std::vector<const btCollisionObject*> nearby;   // the collision's scratch

    bool BuildCloth(Scene& scene, entt::entity e);
    void Undo(Scene& scene, entt::entity e, Cloth& cloth, bool skinned, const Skin& skin);
    void Solve(ClothSim& c, float substep);
    void Collide(ClothSim& c, float h);
    void CollideWith(ClothSim& c, float h, const btCollisionShape* shape, const btTransform& tr, const btVector3& bmin,
                     const btVector3& bmax, float friction, btRigidBody* dynamic_body);
    void WriteBack(Scene& scene, ClothSim& c);
    void Thaw(Scene& scene, ClothSim& c);
};

namespace {

// The cross products are summed at full length, twice the triangle's area, so large faces weigh
// more. A vertex without faces, or whose faces cancel, gets straight up instead of a division by
// zero.
void VertexNormals(const std::vector<glm::vec3>& p, const std::vector<glm::uvec3>& faces, std::vector<glm::vec3>& n) {
    n.assign(p.size(), glm::vec3(0.0f));
    for (const glm::uvec3& f : faces) {
        const glm::vec3 c = glm::cross(p[f.y] - p[f.x], p[f.z] - p[f.x]);
        n[f.x] += c, n[f.y] += c, n[f.z] += c;
    }
    for (glm::vec3& v : n) {
        const float l = glm::length(v);
        v = l > 1e-12f ? v / l : glm::vec3(0.0f, 1.0f, 0.0f);
    }
}

std::string NameOf(const Scene& scene, entt::entity e) {
    const NameComponent* n = scene.registry.try_get<NameComponent>(e);
    return n ? n->name : std::string();
}

} // namespace

// A horizontal direction across the wind `d`, which must have unit length. A vertical wind has no
// such cross product, so X is used.
glm::vec3 WindSide(const glm::vec3& d) {
    const glm::vec3 s = glm::cross(d, glm::vec3(0.0f, 1.0f, 0.0f));
    return glm::dot(s, s) > 1e-6f ? glm::normalize(s) : glm::vec3(1.0f, 0.0f, 0.0f);
}

// The velocity change one substep of wind gives a particle, from the wind's speed relative to it,
// so the push fades as the cloth catches up. With wind 5 square on a resting cloth, gusts 0,
// density 0.3 and a substep of 1/60, it is 25 * (0.6 / 0.3) / 60 = 0.83.
glm::vec3 WindDelta(const glm::vec3& wind, float gusts, float density, const glm::vec3& p, const glm::vec3& n,
                    const glm::vec3& v, float t, float substep) {
    if (!Finite(wind)) return glm::vec3(0.0f);
    const float L = glm::length(wind);
    if (!(L > 0.0f)) return glm::vec3(0.0f);
    const glm::vec3 d = wind / L, s = WindSide(d);
    // The position enters the phase, so a gust reaches different parts of the cloth at different
    // moments.
    const float e = 0.21f * p.x + 0.13f * p.y + 0.17f * p.z + t;
    // The amplitudes add up to 1, so the factor stays between 1 - gusts and 1 + gusts; the max
    // keeps gusts above 1 from reversing the wind.
    const float g = std::max(
        0.0f, (0.3f * std::sin(2.9f * e + 1.7f) + 0.5f * std::sin(1.3f * e) + 0.2f * std::sin(6.1f * e + 0.4f)) * gusts +
                  1.0f);
    const float c = glm::dot(p, d);
    // Two ripples that travel downwind, one sideways and one across both. Their size `a` grows
    // with gusts and wind speed, so a wind without gusts doesn't flutter.
    const float k1 = std::sin(4.2f * c - L * 0.6f * 4.2f * t);
    const float k2 = 0.5f * std::sin(7.14f * c - L * 0.78f * 4.2f * t + 2.1f);
    const float a = gusts * 0.35f * L;
    const glm::vec3 r = g * wind + a * (k1 * s + k2 * glm::cross(s, d)) - v;
    const float rn = glm::dot(r, n);
    const glm::vec3 rt = r - rn * n;
    // Pressure along the normal grows with the square of the speed; rn * |rn| keeps its sign, so
    // wind from either side pushes the right way. The part along the surface drags at 0.15 of
    // that.
    glm::vec3 dv = (rn * std::fabs(rn) * n + 0.15f * glm::length(rt) * rt) * (0.6f / density) * substep;
    const float l = glm::length(dv);
    // Limits the change per substep to 2, so that strong wind on a light cloth can't throw
    // particles about.
    if (l > 2.0f) dv *= 2.0f / l;
    // A density of zero ends here as no wind, because the division leaves infinities or NaN.
    return Finite(dv) ? dv : glm::vec3(0.0f);
}


// Keeps a pointer to the world, which must outlive this object. A hair layer of 0xFFFF means that
// hair uses the cloth's layer.
SoftBodies::SoftBodies(btDiscreteDynamicsWorld& world, std::uint16_t cloth_layer, std::uint16_t hair_layer)
    : impl_(std::make_unique<Impl>()) {
    impl_->shared.world = &world;
    impl_->shared.cloth_layer = cloth_layer;
    impl_->shared.hair_layer = hair_layer == 0xFFFF ? cloth_layer : hair_layer;
}

SoftBodies::~SoftBodies() { Clear(); }

const HairSims& SoftBodies::Hair() const { return impl_->hair; }
std::int32_t SoftBodies::HairCount() const { return impl_->hair.HairCount(); }
std::array<std::int32_t, 3> SoftBodies::HairCounts() const { return impl_->hair.HairCounts(); }
std::array<std::int32_t, 3> SoftBodies::HairTotals() const { return impl_->hair.HairTotals(); }
float SoftBodies::HairMs() const { return impl_->hair.HairMs(); }
float SoftBodies::HairWriteMs() const { return impl_->hair.HairWriteMs(); }

// Drops the simulations but leaves the components alone: a Cloth still marked as built isn't
// simulated again until ResetForLevel clears the mark.
void SoftBodies::Clear() {
    impl_->cloths.clear();
    impl_->hair.ClearHair();
}

void SoftBodies::ResetForLevel(Scene& scene) {
    Clear();
    // With the mark cleared, the next Update builds each cloth anew, from the rest meshes and skin
    // its component keeps.
    scene.registry.view<Cloth>().each([](Cloth& cloth) { cloth.built = false; });
    impl_->hair.ResetHair(scene);
}

// Goes to the hair alone; the cloth is solved on the CPU.
void SoftBodies::SetComputeSystem(GpuCompute* system, GpuComputeQueue* queue, GpuBufferHandleFunction buffer_handle,
                          GpuFailureFunction failure) {
    impl_->hair.SetHairCompute(system, queue, buffer_handle, failure);
}

void SoftBodies::SetView(float tan_half_fov, float ortho_half_height, bool lod_on) {
    impl_->shared.tan_half_fov = tan_half_fov;
    impl_->shared.ortho_half_height = ortho_half_height;
    impl_->shared.lod_on = lod_on;
}

// The pointers are borrowed, so they must stay valid for as long as cloths are driven or until
// they are replaced. The character is placed at the centre without rotation.
void SoftBodies::SetPlayer(const btCollisionObject* inner_body, const btCollisionShape* character,
                           const glm::vec3& centre) {
    impl_->player_inner = inner_body;
    impl_->player_shape = character;
    impl_->player_at = btTransform(btQuaternion::getIdentity(), btVector3(centre.x, centre.y, centre.z));
}

void SoftBodies::SetHairLodBias(float bias) { impl_->hair.SetLodBias(bias); }

std::int32_t SoftBodies::ClothCount() const { return static_cast<std::int32_t>(impl_->cloths.size()); }

std::array<std::int32_t, 3> SoftBodies::ClothLodCounts() const {
    std::array<std::int32_t, 3> n{0, 0, 0};
    // The level is used as an index, so it must stay within 0 to 2.
    for (const ClothSim& c : impl_->cloths) ++n[static_cast<size_t>(c.lod)];
    return n;
}

// Copies the state out, with positions in world space. An entity without a simulated cloth gives a
// default view.
SoftBodies::ClothView SoftBodies::Inspect(entt::entity e) const {
    ClothView view;
    for (const ClothSim& c : impl_->cloths) {
        if (c.entity != e) continue;
        for (const glm::vec3& p : c.x) view.positions.push_back(c.position + p);
        view.velocities = c.v;
        view.lod = c.lod;
        view.iterations = c.current_iterations;
        view.faces = c.faces.size();
        view.edges = c.edges.size();
        view.bends = c.bends.size();
        view.skinned = c.skinned.size();
        view.fixed = c.fixed.size();
        view.long_range = c.long_range.size();
        view.edge_compliance = c.edge_compliance;
        view.bend_compliance = c.bend_compliance;
        view.inverse_masses = c.w;
    }
    return view;
}

// Takes back what a build changes on the entity: the rest meshes return, a removed Skin is put
// back and the Deforming mark goes.
void SoftBodies::Impl::Undo(Scene& scene, entt::entity e, Cloth& cloth, bool skinned, const kx::Skin& skin) {
    if (MeshRenderer* mr = scene.registry.try_get<MeshRenderer>(e)) mr->parts = cloth.rest_parts;
    if (skinned && !scene.registry.all_of<kx::Skin>(e)) scene.registry.emplace<kx::Skin>(e, skin);
    scene.registry.remove<Deforming>(e);
}

bool SoftBodies::Impl::BuildCloth(Scene& scene, entt::entity e) {
    auto& reg = scene.registry;
    Cloth& cloth = reg.get<Cloth>(e);
    // Set before the outcome is known, so a refused cloth isn't tried and logged again at each
    // Update.
    cloth.built = true;
    MeshRenderer& mr = reg.get<MeshRenderer>(e);
    // Filled on the first build only: on a later one the renderer may hold deformed copies, which
    // must not become the rest shape.
    if (cloth.rest_parts.empty()) cloth.rest_parts = mr.parts;
    // After an earlier build the Skin component is gone, so the kept one is used. This is a copy,
    // which the removal below can't invalidate.
    const kx::Skin skin = reg.all_of<kx::Skin>(e) ? reg.get<kx::Skin>(e) : cloth.kept_skin;
    const bool skinned = !skin.joints.empty();
    const std::string name = NameOf(scene, e);
    ClothSource source{cloth, skin, scene.WorldMatrix(e), {}};
    for (entt::entity joint : skin.joints) source.joint_worlds.push_back(scene.WorldMatrix(joint));
    ClothBuild build = BuildClothSim(source);
    if (!build.built) {
        Log(LogLevel::Warn, "Cloth %s: %s", name.c_str(), build.refusal.c_str());
        Undo(scene, e, cloth, skinned, skin);
        return false;
    }
    ClothSim& c = build.sim;
    c.entity = e;
    // The simulation now follows the joints itself, so the component comes off, while kept_skin
    // saves it for a rebuild.
    if (skinned) {
        cloth.kept_skin = skin;
        reg.remove<kx::Skin>(e);
    }
    mr.parts = cloth.rest_parts;
    for (MeshPart& part : mr.parts) {
        if (!part.mesh) continue;
        // Each cloth deforms its own copy, so other entities that share the mesh keep their shape.
        // The renderer and the simulation hold the same copy, so WriteBack's changes show without
        // replacing the part.
        auto copy = std::make_shared<Mesh>(part.mesh->vertices, part.mesh->indices);
        copy->dynamic = true;
        part.mesh = copy;
        c.meshes.push_back(copy);
    }
    // The simulation moves just the meshes in `parts`; other detail meshes would show the cloth
    // undeformed.
    mr.lods.clear();
    reg.emplace_or_replace<Deforming>(e);
    Log(LogLevel::Info, "Cloth %s: %zu vertices, %zu faces, %zu pinned%s", name.c_str(), c.x.size(), c.faces.size(),
        build.pinned, skinned ? ", skinned" : "");
    // Comes after the log line, which still reads the sizes that the move empties.
    cloths.push_back(std::move(c));
    return true;
}

// Expects a substep above zero, since pinned velocities divide by it. Update must have built the
// cloths first.
void SoftBodies::DriveCloth(Scene& scene, float substep) {
    Impl& m = *impl_;
    // The clock is in the shared state and advances even when no cloth is active.
    m.shared.time += substep;
    auto& reg = scene.registry;
    for (ClothSim& c : m.cloths) {
        if (!reg.valid(c.entity)) continue;
        // Read again at each substep, so wind changed at run time takes effect without a rebuild.
        if (const Cloth* cloth = reg.try_get<Cloth>(c.entity)) {
            c.wind = Finite(cloth->wind) ? cloth->wind : glm::vec3(0.0f);
            c.gusts = cloth->gusts;
        }
        if (c.lod == 2) continue;
        const bool windy = c.wind != glm::vec3(0.0f);
        // The matrices are worked out only for a cloth that follows something or feels wind.
        if (c.has_skinned || !c.fixed.empty() || windy) {
            const glm::mat4 to_body = glm::inverse(glm::translate(glm::mat4(1.0f), c.position));
            const glm::mat4 world = scene.WorldMatrix(c.entity);
            if (c.has_skinned) {
                if (c.joints.empty()) {
                    c.joint_matrices.assign(1, to_body * world);
                } else {
                    // The old entries stay, so a joint that has been destroyed keeps its last
                    // matrix, or identity if it never had one.
                    c.joint_matrices.resize(c.joints.size(), glm::mat4(1.0f));
                    for (size_t j = 0; j < c.joints.size(); ++j)
                        if (reg.valid(c.joints[j])) c.joint_matrices[j] = to_body * scene.WorldMatrix(c.joints[j]);
                }
                PlaceSkinnedLimits(c);
            }
            for (size_t i = 0; i < c.fixed.size(); ++i) {
                const glm::vec3 target = Apply(to_body, Apply(world, c.fixed_rest[i]));
                // The speed that brings a pinned particle to its target exactly at the substep's
                // end, so it sweeps there instead of jumping. A gap of 0.1 in 1/60 s gives 6,
                // which four iterations cover in steps of 0.025.
                c.fixed_velocity[i] = (target - c.x[c.fixed[i]]) / substep;
            }
            if (windy) {
                c.scratch_positions.resize(c.x.size());
                for (size_t i = 0; i < c.x.size(); ++i) c.scratch_positions[i] = c.position + c.x[i];
                VertexNormals(c.scratch_positions, c.faces, c.scratch_normals);
                for (size_t i = 0; i < c.x.size(); ++i) {
                    // Pinned particles take their speed from the target alone.
                    if (c.w[i] <= 0.0f) continue;
                    c.v[i] += WindDelta(c.wind, c.gusts, c.density, c.scratch_positions[i], c.scratch_normals[i], c.v[i],
                                        m.shared.time, substep);
                }
            }
        }
        m.Solve(c, substep);
    }
}

namespace {

// Moves two particles towards a rest distance with the compliance already divided by h².
inline __attribute__((always_inline)) void ProjectDistance(std::vector<glm::vec3>& x, const std::vector<float>& w,
                                                          std::uint32_t a, std::uint32_t b, float rest, float alpha) {
    const float wa = w[a], wb = w[b], ws = wa + wb;
    // Both ends are pinned, so neither may move.
    if (ws <= 0.0f) return;
    const glm::vec3 d = x[a] - x[b];
    const float l = glm::length(d);
    // Coincident particles give no direction to push along.
    if (l < 1e-9f) return;
    // The error is shared by inverse mass: two equal particles 1.2 apart with rest 1 and no
    // compliance get -0.2 / 2 = -0.1 and each moves 0.1. A pinned one stays and the other goes the
    // whole way.
    const float lambda = -(l - rest) / (ws + alpha);
    const glm::vec3 g = d / l;
    x[a] += wa * lambda * g;
    x[b] -= wb * lambda * g;
}

} // namespace

// Splits the substep into `iterations` small steps, each of which moves the particles, projects
// every constraint, collides and then derives the velocities from the positions.
void SoftBodies::Impl::Solve(ClothSim& c, float substep) {
    const int iterations = std::max(1, c.current_iterations);
    const float h = substep / static_cast<float>(iterations);
    const btVector3 bg = shared.world->getGravity();
    const glm::vec3 gravity(bg.x() * c.gravity, bg.y() * c.gravity, bg.z() * c.gravity);
    // Held at zero, since damping * h above 1 would otherwise turn the velocity round.
    const float damp = std::max(0.0f, 1.0f - c.damping * h);
    // Dividing the compliance by h² keeps the stiffness much the same when the number of
    // iterations changes.
    const float edge_alpha = c.edge_compliance / (h * h);
    // The largest float marks a cloth without bends; dividing it by h² would overflow.
    const bool bending = c.bend_compliance < std::numeric_limits<float>::max();
    const float bend_alpha = bending ? c.bend_compliance / (h * h) : 0.0f;
    for (size_t i = 0; i < c.fixed.size(); ++i) c.v[c.fixed[i]] = c.fixed_velocity[i];
    c.start = c.x;
    for (int it = 0; it < iterations; ++it) {
        // The step's start is needed twice: for friction in CollideWith and for the velocity at
        // the end.
        c.previous = c.x;
        for (size_t i = 0; i < c.x.size(); ++i) {
            // Gravity, damping and the speed limit are for free particles; pinned ones move on at
            // the velocity set above.
            if (c.w[i] > 0.0f) {
                c.v[i] = (c.v[i] + gravity * h) * damp;
                const float s = glm::length(c.v[i]);
                if (s > kMaxSpeed) c.v[i] *= kMaxSpeed / s;
            }
            c.x[i] += c.v[i] * h;
        }
        // Edges and shears forward, then back: one Gauss-Seidel sweep a sub-step turns rounding
        // noise into a growing ripple on a fine cloth (a 50 x 50 grid over 2 m at 5 iterations
        // explodes), while a symmetric sweep's corrections don't feed the next sub-step's.
        for (const Distance& d : c.edges) ProjectDistance(c.x, c.w, d.a, d.b, d.rest, edge_alpha);
        for (auto d = c.edges.rbegin(); d != c.edges.rend(); ++d)
            ProjectDistance(c.x, c.w, d->a, d->b, d->rest, edge_alpha);
        if (bending)
            for (const Bend& b : c.bends) ProjectBend(c.x, c.w, b, bend_alpha);
        // A one-sided tether: it acts only beyond its reach and moves the particle, not the
        // anchor. At length 1.25 with reach 1 the offset is scaled by 0.8. This stops stretch that
        // the edges pass on too slowly.
        for (const LongRange& l : c.long_range) {
            const glm::vec3 d = c.x[l.particle] - c.x[l.anchor];
            const float len = glm::length(d);
            if (len > l.reach) c.x[l.particle] = c.x[l.anchor] + d * (l.reach / len);
        }
        // Keeps a particle within a sphere around its skinned position; a distance of 0 fixes it
        // there.
        for (const SkinnedLimit& s : c.skinned) {
            const glm::vec3 d = c.x[s.particle] - s.target;
            const float len = glm::length(d);
            if (len > s.max_distance) c.x[s.particle] = len > 0.0f ? s.target + d * (s.max_distance / len) : s.target;
        }
        // Last of the corrections, so a particle that a constraint has pulled into a body is
        // pushed out again before its velocity is taken.
        Collide(c, h);
        // Taking the velocity from the real movement carries the constraints' and contacts' effect
        // into the next step.
        for (size_t i = 0; i < c.x.size(); ++i) c.v[i] = (c.x[i] - c.previous[i]) / h;
    }
    // A particle gone non-finite takes the cloth back to where the substep began, at rest.
    for (const glm::vec3& p : c.x)
        if (!Finite(p)) {
            c.x = c.start;
            c.previous = c.start;
            std::fill(c.v.begin(), c.v.end(), glm::vec3(0.0f));
            break;
        }
}

void SoftBodies::Impl::Collide(ClothSim& c, float h) {
    if (c.x.empty()) return;
    glm::vec3 lo(std::numeric_limits<float>::max()), hi(-std::numeric_limits<float>::max());
    for (const glm::vec3& p : c.x) lo = glm::min(lo, p), hi = glm::max(hi, p);
    // The box was gathered in the cloth's own space; here it moves to world space and grows by the
    // thickness.
    lo += c.position - glm::vec3(c.thickness), hi += c.position + glm::vec3(c.thickness);
    const auto overlaps = [&](const btVector3& bmin, const btVector3& bmax) {
        return !(bmax.x() < lo.x || bmin.x() > hi.x || bmax.y() < lo.y || bmin.y() > hi.y || bmax.z() < lo.z ||
                 bmin.z() > hi.z);
    };
    // Combined as the world combines two bodies' friction.
    const auto combined = [&](float other) { return std::sqrt(std::max(0.0f, c.friction * other)); };
    // The bodies whose broad-phase boxes overlap the cloth's.
    SoftNearby(*shared.world, btVector3(lo.x, lo.y, lo.z), btVector3(hi.x, hi.y, hi.z), nearby);
    for (const btCollisionObject* obj : nearby) {
        if (!obj) continue;
        // Sensors, the layers the cloth's layer doesn't meet (hair, hitboxes), and the player's
        // inner body (its character stands in for it) are passed through.
        if (obj == player_inner || (obj->getCollisionFlags() & btCollisionObject::CF_NO_CONTACT_RESPONSE)) continue;
        const btBroadphaseProxy* proxy = obj->getBroadphaseHandle();
        if (!proxy || !physics::LayersCollide(shared.cloth_layer, physics::LayerOf(proxy))) continue;
        if (!obj->getCollisionShape()) continue;
        // upcast gives null for an object that isn't a rigid body. Only a body with mass is handed
        // on, so static and kinematic ones push the cloth but receive no impulse.
        btRigidBody* body = const_cast<btRigidBody*>(btRigidBody::upcast(obj));
        CollideWith(c, h, obj->getCollisionShape(), obj->getWorldTransform(), proxy->m_aabbMin, proxy->m_aabbMax,
                    combined(static_cast<float>(obj->getFriction())),
                    body && body->getInvMass() > 0.0f ? body : nullptr);
    }
    // The character shape is given separately by SetPlayer, so it is tested here against its own
    // box. It pushes the cloth but gets no impulse back, and without an inner body its friction
    // counts as 0.5.
    if (player_shape) {
        btVector3 bmin, bmax;
        player_shape->getAabb(player_at, bmin, bmax);
        if (overlaps(bmin, bmax))
            CollideWith(c, h, player_shape, player_at, bmin, bmax,
                        combined(player_inner ? static_cast<float>(player_inner->getFriction()) : 0.5f), nullptr);
    }
}

void SoftBodies::Impl::CollideWith(ClothSim& c, float h, const btCollisionShape* shape, const btTransform& tr,
                                   const btVector3& bmin, const btVector3& bmax, float friction,
                                   btRigidBody* dynamic_body) {
    // A cloth with no thickness still gets a small contact radius.
    const float r = std::max(c.thickness, 1e-4f);
    for (size_t i = 0; i < c.x.size(); ++i) {
        if (c.w[i] <= 0.0f) continue;
        const glm::vec3 p = c.position + c.x[i];
        // A cheap box test first, as the shape query runs per particle, body and iteration.
        if (p.x + r < bmin.x() || p.x - r > bmax.x() || p.y + r < bmin.y() || p.y - r > bmax.y() ||
            p.z + r < bmin.z() || p.z - r > bmax.z())
            continue;
        const glm::vec3 was = c.position + c.previous[i];
        btVector3 push;
        if (!SoftContact(shape, tr, btVector3(p.x, p.y, p.z), btVector3(was.x, was.y, was.z), r, push)) continue;
        const glm::vec3 correction(push.x(), push.y(), push.z());
        const float depth = glm::length(correction);
        // Written as a negation so that a NaN depth is rejected too.
        if (!(depth > 0.0f) || !Finite(correction)) continue;
        const glm::vec3 nrm = correction / depth;
        c.x[i] += correction;
        // Friction: the substep's tangential motion is cut by at most friction × the correction.
        const glm::vec3 moved = c.x[i] - c.previous[i];
        const glm::vec3 tangential = moved - glm::dot(moved, nrm) * nrm;
        const float tl = glm::length(tangential);
        // With friction 0.5 and a push of 0.01 at most 0.005 is taken off: a slide of 0.02 becomes
        // 0.015, while one of 0.004 stops completely.
        if (tl > 0.0f) c.x[i] -= tangential * (std::min(tl, friction * depth) / tl);
        if (dynamic_body) {
            // The particle's mass times the speed the correction amounts to, turned round, so the
            // body feels the cloth's weight. Dividing by w is possible because pinned particles
            // were skipped above.
            const glm::vec3 impulse = -(correction / h) / c.w[i];
            dynamic_body->applyImpulse(btVector3(impulse.x, impulse.y, impulse.z),
                                       btVector3(p.x, p.y, p.z) - tr.getOrigin());
            // An impulse alone doesn't wake a sleeping body, which would then ignore the cloth.
            dynamic_body->activate(true);
        }
    }
}

// Turns the particles into mesh vertices. The mesh is drawn with the entity's matrix, so world
// positions go through its inverse.
void SoftBodies::Impl::WriteBack(Scene& scene, ClothSim& c) {
    const size_t n = c.x.size();
    c.scratch_positions.resize(n);
    for (size_t i = 0; i < n; ++i) c.scratch_positions[i] = c.position + c.x[i];
    VertexNormals(c.scratch_positions, c.faces, c.scratch_normals);
    glm::vec3 lo(std::numeric_limits<float>::max()), hi(-std::numeric_limits<float>::max());
    for (const glm::vec3& p : c.scratch_positions) lo = glm::min(lo, p), hi = glm::max(hi, p);
    const glm::mat4 world = scene.WorldMatrix(c.entity);
    const glm::mat4 inverse = glm::inverse(world);
    // Normals go to world space by the inverse transpose, so the way back is the plain transpose;
    // the result is scaled to unit length below, as the matrix may scale.
    const glm::mat3 normal_matrix = glm::transpose(glm::mat3(world));
    // The centre is kept in the entity's space, so Update can place it with the current matrix
    // even while the cloth is frozen; the radius stays in world units.
    c.centre = Apply(inverse, 0.5f * (lo + hi));
    c.radius = std::max(0.01f, 0.5f * glm::length(hi - lo));
    size_t base = 0;
    for (const auto& mesh : c.meshes) {
        // Starts from the mesh's vertices so that texture coordinates and the other attributes
        // carry over.
        c.scratch_vertices = mesh->vertices;
        for (size_t v = 0; v < c.scratch_vertices.size(); ++v) {
            const size_t at = base + v;
            if (at >= c.remap.size()) break;
            // `remap` covers the vertices of all meshes one after another, and several can share a
            // particle. An index outside the particles leaves the vertex as it was.
            const auto p = static_cast<size_t>(c.remap[at]);
            if (p >= n) continue;
            c.scratch_vertices[v].position = Apply(inverse, c.scratch_positions[p]);
            const glm::vec3 nn = normal_matrix * c.scratch_normals[p];
            const float l = glm::length(nn);
            c.scratch_vertices[v].normal = l > 1e-12f ? nn / l : glm::vec3(0.0f, 1.0f, 0.0f);
        }
        base += mesh->vertices.size();
        ComputeTangents(c.scratch_vertices, mesh->indices);
        mesh->UpdateVertices(c.scratch_vertices);
    }
}

// While frozen, the mesh moves with its entity but the particles stay behind. This puts them back
// on the mesh at the entity's present place, with no velocity, so the gap doesn't turn into a
// violent pull.
void SoftBodies::Impl::Thaw(Scene& scene, ClothSim& c) {
    const glm::mat4 to_body = glm::inverse(glm::translate(glm::mat4(1.0f), c.position)) * scene.WorldMatrix(c.entity);
    size_t base = 0;
    for (const auto& mesh : c.meshes) {
        for (size_t v = 0; v < mesh->vertices.size(); ++v) {
            const size_t at = base + v;
            if (at >= c.remap.size()) break;
            const auto p = static_cast<size_t>(c.remap[at]);
            if (p >= c.x.size()) continue;
            c.x[p] = c.previous[p] = Apply(to_body, mesh->vertices[v].position);
            c.v[p] = glm::vec3(0.0f);
        }
        base += mesh->vertices.size();
    }
}

void SoftBodies::Update(Scene& scene, float simulated, const glm::vec3& eye) {
    Impl& m = *impl_;
    auto& reg = scene.registry;
    // Comes first, because the steps below read the entity's matrix without checking that it still
    // exists.
    m.cloths.erase(std::remove_if(m.cloths.begin(), m.cloths.end(),
                                  [&](const ClothSim& c) { return !reg.valid(c.entity) || !reg.all_of<Cloth>(c.entity); }),
                   m.cloths.end());
    // Collected first and built after, since BuildCloth adds and removes components, which is
    // unsafe while a view is being walked.
    std::vector<entt::entity> fresh;
    reg.view<Cloth, MeshRenderer, WorldTransform>().each([&](entt::entity e, Cloth& cloth, MeshRenderer&, WorldTransform&) {
        if (!cloth.built && !reg.all_of<Template>(e)) fresh.push_back(e);
    });
    for (entt::entity e : fresh) m.BuildCloth(scene, e);
    for (ClothSim& c : m.cloths) {
        int level = 0;
        if (m.shared.lod_on) {
            const glm::vec3 centre = Apply(scene.WorldMatrix(c.entity), c.centre);
            level = ClothLod(SoftScreenSize(m.shared.tan_half_fov, m.shared.ortho_half_height, eye, centre, c.radius), c.lod);
        }
        if (level != c.lod) {
            // Has to happen before the level changes, and before WriteBack would overwrite the
            // mesh from stale particles.
            if (c.lod == 2) m.Thaw(scene, c);
            // Level 1 solves with half the iterations but at least one: 5 becomes 2, and 1 stays
            // 1.
            c.current_iterations = level == 1 ? std::max(1, c.iterations / 2) : c.iterations;
            c.lod = level;
        }
        // Runs for levels 0 and 1, also when no substep was simulated, so the drawn cloth matches
        // the entity's current matrix.
        if (c.lod != 2) m.WriteBack(scene, c);
    }
    m.hair.UpdateHair(scene, simulated, eye);
}

} // namespace kx
