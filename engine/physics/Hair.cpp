// Hair: grooms grown into strand simulations in the background, stepped after the cloth and
// written into camera-facing ribbon meshes.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include <btBulletDynamicsCommon.h>
#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "base/Log.h"
#include "physics/Hair.h"
#include "physics/PhysicsImpl.h"
#include "render_data/Material.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "scene/components/Physics.h"
#include "scene/NodeExtras.h"
#include "scene/Scene.h"

namespace kx {

namespace {

using Clock = std::chrono::steady_clock;

float Ms(Clock::duration d) { return std::chrono::duration<float, std::milli>(d).count(); }

bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// An entity without a name component gives an empty string, so the log lines and the names built
// from it still work.
std::string NameOf(const Scene& scene, entt::entity e) {
    const NameComponent* n = scene.registry.try_get<NameComponent>(e);
    return n ? n->name : std::string();
}

// Splits the root's world matrix into parts. The rotation is normalized because it is later
// inverted by conjugation, which holds only for unit quaternions. The scale is written only when
// asked for: the build bakes it into the points, and the per-frame step passes null.
void RootPlace(const Scene& scene, entt::entity root, glm::vec3& position, glm::quat& rotation, glm::vec3* scale) {
    const Transform t = Transform::FromMatrix(scene.WorldMatrix(root));
    position = t.position;
    rotation = glm::normalize(t.rotation);
    if (scale) *scale = t.scale;
}

// The level's wind on one groom, added to its gravity: gusts of its own phase (from its entity)
// along the wind's direction, `k` the strength's square root term.
glm::vec3 WindPush(entt::entity groom, float answer, float time, const glm::vec2& direction, float strength, float k) {
    // Written as negated comparisons so that a NaN answer or strength also gives no wind.
    if (!(answer > 0.0f) || !(strength > 0.0f)) return glm::vec3(0.0f);
    // The entity's number modulo 97 shifts the phase of both sines, so neighbouring grooms don't
    // sway in step.
    const float e = float(entt::to_integral(groom) % 97u);
    // The two sines swing the gust between 0.45 and 1.55 of its mean, 0.35 * k² * answer. With
    // strength 1, k is 8, so an answer of 1 gives a push between about 10 and 35; the cap of 40
    // holds strong winds down.
    const float w = std::min(
        40.0f, (0.2f * std::sin(3.7f * time + 2.1f * e) + 0.35f * std::sin(1.3f * time + e) + 1.0f) * 0.35f * k * k * answer);
    return glm::vec3(w * direction.x, 0.0f, w * direction.y);
}

} // namespace

// Only the exact text "0" turns GPU hair off; an unset variable (null) or any other value leaves
// it allowed.
bool GpuHairAllowed(const char* setting) { return !(setting && std::strcmp(setting, "0") == 0); }

// Picks the stride at which usable strands are kept: first from the CPU strand limit, then from
// the vertex limit of one ribbon mesh. StrandVertices must apply the same stride over the same
// usable strands, or the counts returned here won't match what it writes.
HairThinning ThinStrands(const std::vector<std::uint32_t>& counts, const std::vector<bool>& usable_strand,
                         std::int32_t cpu_strands, bool on_gpu, size_t max_vertices) {
    HairThinning t;
    for (size_t i = 0; i < counts.size(); ++i)
        if (usable_strand[i]) ++t.usable;
    // Rounded up, so the kept strands never exceed the limit: 1000 usable strands with a limit of
    // 300 give a step of 4 and 250 kept; rounding down to 3 would keep 334. A limit of zero or
    // less means no limit.
    if (!on_gpu && cpu_strands > 0 && size_t(cpu_strands) < t.usable)
        t.step = (t.usable + size_t(cpu_strands) - 1) / size_t(cpu_strands);
    // Recounts kept strands and their points for a step. Only usable strands advance n, so broken
    // ones don't shift the pattern, and the first usable strand is kept at any step.
    const auto keep = [&](size_t step) {
        t.kept = t.points = 0;
        size_t n = 0;
        for (size_t i = 0; i < counts.size(); ++i) {
            if (!usable_strand[i]) continue;
            if (n++ % step == 0) ++t.kept, t.points += counts[i];
        }
    };
    keep(t.step);
    // Each point becomes two ribbon vertices, hence the doubling. A limit of zero turns the cap
    // off.
    if (max_vertices > 0 && t.points * 2 > max_vertices) {
        t.capped = true;
        // Start from the share that would fit if strands were alike, then step up to a fit.
        t.step = std::max(t.step + 1, static_cast<size_t>(double(t.step) * double(t.points) * 2.0 / double(max_vertices)));
        for (keep(t.step); t.points * 2 > max_vertices && t.kept > 0; keep(t.step)) ++t.step;
    }
    return t;
}

// Hashes the strand's index into a texture column between 0.01 and 0.99, clear of the texture's
// edges. It depends on the index alone, so a strand keeps its column from frame to frame and
// neighbouring strands get unrelated ones.
float HairColumn(std::uint32_t i) {
    std::uint32_t t = (i + 1u) * 2654435761u;
    t ^= t >> 15;
    t *= 0x85ebca77u;
    t ^= t >> 13;
    return float(t & 0xffffu) * 0.98f / 65535.0f + 0.01f;
}

// Makes the left and right ribbon vertices of one strand point. The tangent runs from the point
// before to the point after (the point itself stands in at a strand's ends), and the side is
// perpendicular to both the tangent and the line to the eye, which turns the ribbon's flat face to
// the viewer.
void RibbonPair(const glm::vec3& p, const glm::vec3& before, const glm::vec3& after, const glm::vec3& eye,
                const glm::vec3& centre, float f, float width, float tip, float u, Vertex& left, Vertex& right) {
    glm::vec3 t = after - before;
    const float tl = glm::length(t);
    // When neighbouring points coincide there is no direction to normalize, so the strand is taken
    // to hang straight down.
    t = tl > 1e-9f ? t / tl : glm::vec3(0.0f, -1.0f, 0.0f);
    glm::vec3 side = glm::cross(t, eye - p);
    // Looking straight along the strand makes the cross product vanish. Any perpendicular will do
    // then: the y axis is crossed in unless the strand is nearly vertical, where the x axis is
    // used.
    if (glm::dot(side, side) < 1e-12f)
        side = std::fabs(t.y) < 0.9f ? glm::cross(t, glm::vec3(0.0f, 1.0f, 0.0f)) : glm::cross(t, glm::vec3(1.0f, 0.0f, 0.0f));
    side = glm::normalize(side);
    glm::vec3 normal = glm::cross(side, t);
    // The cross product may point either way; the normal is flipped to the viewer's side so the
    // lit face is the one seen.
    if (glm::dot(normal, eye - p) < 0.0f) normal = -normal;
    const glm::vec3 out = p - centre;
    // Leaning the normal outwards from the hair's centre shades the groom as one rounded volume
    // instead of as separate flat ribbons. A point at the centre itself has no outward direction
    // and keeps its own normal.
    if (glm::dot(out, out) > 1e-12f) normal = glm::normalize(0.6f * glm::normalize(out) + 0.4f * normal);
    // The width tapers linearly from root (f = 0) to end (f = 1). With width 0.004 and tip 0.25
    // the half width is 0.002 at the root, 0.00125 midway and 0.0005 at the end.
    const float half = (f * tip + (1.0f - f)) * width * 0.5f;
    left.position = p - side * half;
    right.position = p + side * half;
    left.normal = right.normal = normal;
    left.tangent = right.tangent = glm::vec4(t, 1.0f);
    // A negative u spreads the texture across the ribbon from 0 to 1; otherwise both edges sample
    // the strand's single column. The v coordinate runs from root to end.
    left.uv = glm::vec2(u < 0.0f ? 0.0f : u, f);
    right.uv = glm::vec2(u < 0.0f ? 1.0f : u, f);
}


// The environment variable is read once, here; changing it later has no effect on this object.
HairSims::HairSims(const SoftWorld& shared) : shared_(shared), gpu_hair_(GpuHairAllowed(std::getenv("KX_GPU_HAIR"))) {}

// The floor keeps the bias positive, since it multiplies the screen size that is tested against a
// groom's range.
void HairSims::SetLodBias(float bias) { hair_bias_ = std::max(0.01f, bias); }

// More than a question: the first groom that qualifies makes the programs load, and a failed load
// clears the GPU context. The test order matters, because grooms that stay on the CPU must not
// trigger the load.
bool HairSims::WantsGpu(const HairGroom& groom) {
    return HairOnGpu(groom.gpu, gpu_hair_, gpu_context_.system != nullptr) && GpuProgramsLoaded();
}

// The hair programs load when a groom first wants the GPU: a level without GPU hair never waits
// for the driver to make them at its start. Programs that don't load leave no GPU context.
bool HairSims::GpuProgramsLoaded() {
    // Without a system, ready is false, so this one return covers both the loaded case and the
    // case of no GPU.
    if (gpu_context_.ready || !gpu_context_.system) return gpu_context_.ready;
    std::string why;
    if (!gpu_context_.shaders.Load(*gpu_context_.system, why)) {
        Log(LogLevel::Warn, "GPU hair: its programs didn't load (%s); hair stays on the CPU", why.c_str());
        // Clearing the context also drops the system, so later calls return at the top and the
        // load isn't tried, or warned about, again until SetHairCompute hands in a new one.
        gpu_context_ = {};
        return false;
    }
    gpu_context_.ready = true;
    return true;
}

// Both outcomes are remembered, so the probe runs once and its failure is logged once.
bool HairSims::EnsureCpuCompute() {
    if (cpu_context_.ready) return true;
    if (cpu_context_.failed) return false;
    // The CPU solver needs no device; what can fail is memory for its scratch.
    try {
        // Allocates one vec4 for each cell of the cubic grid and frees it at once, which shows
        // early whether that much memory can be had.
        std::vector<glm::vec4> probe(size_t(HairSettings::kGridSize) * HairSettings::kGridSize * HairSettings::kGridSize);
        (void)probe;
    } catch (const std::exception& e) {
        Log(LogLevel::Error, "Hair: no compute system (%s)", e.what());
        cpu_context_.failed = true;
        return false;
    }
    cpu_context_.ready = true;
    return true;
}

// Removes the drawn entity and marks the groom unbuilt, so UpdateHair finds it again as a fresh
// one. The simulation itself stays in the list; the caller erases it. Either entity may already be
// gone.
void HairSims::DropHair(Scene& scene, HairSim& hair) {
    auto& reg = scene.registry;
    if (reg.valid(hair.drawn)) reg.destroy(hair.drawn);
    if (reg.valid(hair.groom))
        if (HairGroom* g = reg.try_get<HairGroom>(hair.groom)) {
            g->built = false;
            g->drawn = entt::null;
        }
}

// Blocks until the sent work has run and gives up its read-backs: with the flags cleared,
// FinishGpuWork won't take those results. Callers use it when the GPU strands are about to be
// destroyed.
void HairSims::WaitForGpu() {
    if (gpu_in_flight_ && gpu_context_.queue) gpu_context_.queue->Wait();
    gpu_in_flight_ = false;
    for (HairSim& h : hairs_) h.readback_in_flight = false;
}

void HairSims::ClearHair() {
    // The GPU must be done before the list is cleared, since destroying the simulations lets go of
    // strands its work may still use.
    WaitForGpu();
    for (PendingHair& p : pending_)
        if (p.task.valid()) p.task.wait();
    pending_.clear();
    hairs_.clear();
    rebuild_.clear();
    gpu_in_flight_ = false;
}

// Unlike ClearHair, this also destroys the drawn entities and marks each groom unbuilt, so the
// next update grows them all again.
void HairSims::ResetHair(Scene& scene) {
    ClearHair();
    auto& reg = scene.registry;
    // The drawn entities are gathered first and destroyed after the loop, because destroying other
    // entities while a view is being walked can disturb the storage under it.
    std::vector<entt::entity> drawn;
    reg.view<HairGroom>().each([&](HairGroom& g) {
        if (reg.valid(g.drawn)) drawn.push_back(g.drawn);
        g.built = false;
        g.drawn = entt::null;
        g.on_gpu = false;
    });
    for (entt::entity e : drawn)
        if (reg.valid(e)) reg.destroy(e);
}

// Replaces the GPU context, or with a null system or queue just removes it. Simulations already on
// the GPU belong to the old context and are dropped; CPU ones carry on untouched. Ones still being
// prepared are dealt with in FinishHair.
void HairSims::SetHairCompute(GpuCompute* system, GpuComputeQueue* queue, GpuBufferHandleFunction buffer_handle,
                              GpuFailureFunction failure) {
    WaitForGpu();
    for (auto it = hairs_.begin(); it != hairs_.end();) {
        if (!it->on_gpu) {
            ++it;
            continue;
        }
        // No scene is at hand here to destroy the drawn entity or reset the groom, so the pair is
        // kept for the start of the next UpdateHair.
        rebuild_.emplace_back(it->groom, it->drawn);
        it = hairs_.erase(it);
    }
    // Cleared only after the GPU simulations are erased, since they were created from this
    // context's system and shaders. The programs load again when a groom next wants the new
    // context.
    gpu_context_ = {};
    if (!system || !queue || !gpu_hair_) return;
    gpu_context_.system = system;
    gpu_context_.queue = queue;
    gpu_context_.buffer_handle = buffer_handle;
    gpu_context_.failure = failure;
}

// Counts grooms still being prepared as well as running ones, so several started in the same
// update can't together pass the limit BuildHair checks.
std::int64_t HairSims::HairPointsHeld() const {
    std::int64_t held = 0;
    for (const HairSim& h : hairs_) held += h.settings ? std::int64_t(h.settings->vertices.size()) : 0;
    for (const PendingHair& p : pending_) held += std::int64_t(p.points);
    return held;
}

namespace {

// The skin a groom's roots may follow (its own, or the one its cloth keeps), and whether they do.
struct GroomSkin {
    const Skin* skin = nullptr;
    const MeshRenderer* mesh = nullptr;
    bool follows = false;
};

GroomSkin SkinOfGroom(const Scene& scene, entt::entity e, const HairGroom& groom, const std::string& name) {
    const auto& reg = scene.registry;
    GroomSkin found;
    found.skin = reg.try_get<Skin>(e);
    // A groom without a skin of its own falls back to the one its cloth keeps, provided that one
    // has joints.
    if (!found.skin)
        if (const Cloth* cloth = reg.try_get<Cloth>(e); cloth && !cloth->kept_skin.joints.empty())
            found.skin = &cloth->kept_skin;
    const bool has_joints = found.skin && !found.skin->joints.empty();
    if (groom.skinned && !has_joints)
        Log(LogLevel::Warn, "Hair on %s: Skinned, but its mesh has no skin (its roots follow the object)", name.c_str());
    found.mesh = reg.try_get<MeshRenderer>(e);
    // Roots follow the skin only when it is asked for, the skin has joints and there is a mesh to
    // attach them to; BuildScalp relies on both pointers being set in that case.
    found.follows = groom.skinned && has_joints && found.mesh;
    return found;
}

// The bone a groom names as its root: the sim's root and its inverse bind, when the skin has it.
void RootBone(const Scene& scene, const HairGroom& groom, const Skin* skin, const std::string& name, HairSim& sim) {
    const auto& reg = scene.registry;
    // The first joint with the name wins. When none matches, the simulation's root is left as the
    // caller set it, the groom itself.
    if (skin)
        for (size_t j = 0; j < skin->joints.size(); ++j) {
            const NameComponent* n = reg.valid(skin->joints[j]) ? reg.try_get<NameComponent>(skin->joints[j]) : nullptr;
            if (n && n->name == groom.bone) {
                sim.root = skin->joints[j];
                // The inverse bind takes the groom's points into the bone's own space, so they
                // move with the bone. A skin with fewer matrices than joints gets the identity for
                // the rest.
                sim.root_matrix = j < skin->inverse_bind.size() ? skin->inverse_bind[j] : glm::mat4(1.0f);
                return;
            }
        }
    Log(LogLevel::Warn, "Hair on %s: no bone %s in its skin (it follows the object)", name.c_str(), groom.bone.c_str());
}

// Which strands are used: two or more finite points each; `start` is each strand's first point.
std::vector<bool> UsableStrands(const HairGroom& groom, std::vector<size_t>& start) {
    std::vector<bool> usable(groom.counts.size(), false);
    start.assign(groom.counts.size(), 0);
    size_t at = 0;
    for (size_t i = 0; i < groom.counts.size(); ++i) {
        start[i] = at;
        const size_t n = groom.counts[i];
        // The bounds test comes before the loop, so a count that runs past the point array is
        // refused without reading beyond it.
        bool ok = n >= 2 && at + n <= groom.points.size();
        for (size_t k = 0; ok && k < n; ++k) ok = Finite(groom.points[at + k]);
        usable[i] = ok;
        // The offset advances even past a refused strand, because its points still take up room in
        // the array. Counts of 3, 1 and 2 start at 0, 3 and 4; the middle one is unusable, yet the
        // last still reads its own points.
        at += n;
    }
    return usable;
}

// The kept strands' points in hair space (scaled, through the root's inverse bind), their roots fixed.
void StrandVertices(const HairGroom& groom, const std::vector<bool>& usable, const std::vector<size_t>& start,
                    const HairThinning& thin, const glm::vec3& scale, const glm::mat4& root_matrix,
                    HairSettings& settings) {
    settings.vertices.reserve(thin.points);
    size_t n = 0;
    for (size_t i = 0; i < groom.counts.size(); ++i) {
        // The same counting as in ThinStrands: n goes up for usable strands only, which makes the
        // vertices written match the reserved number.
        if (!usable[i] || n++ % thin.step != 0) continue;
        HairStrand strand;
        strand.first = static_cast<std::uint32_t>(settings.vertices.size());
        for (size_t k = 0; k < groom.counts[i]; ++k) {
            HairVertex v;
            // The scale is baked in here because the simulation's root carries only a position and
            // a rotation.
            v.position = scale * glm::vec3(root_matrix * glm::vec4(groom.points[start[i] + k], 1.0f));
            // An inverse mass of zero makes the root immovable by the solver; the other points all
            // weigh the same.
            v.inv_mass = k == 0 ? 0.0f : 1.0f;
            settings.vertices.push_back(v);
        }
        // The end is one past the last point, so a strand's points are those from first up to but
        // not including end.
        strand.end = static_cast<std::uint32_t>(settings.vertices.size());
        settings.strands.push_back(strand);
    }
}

// The strands' material from the groom's settings.
HairMaterial MaterialOfGroom(const HairGroom& groom, float width, bool follows_skin) {
    HairMaterial m;
    m.collide = groom.collide;
    m.long_range = true;
    m.linear_damping = m.angular_damping = groom.damping;
    m.max_linear_velocity = 10.0f;
    m.max_angular_velocity = 50.0f;
    m.gravity_factor = {0.1f * groom.gravity, groom.gravity, 0.2f, 0.8f};
    m.friction = 0.2f;
    const float s = groom.stiffness;
    float p;
    // Maps stiffness to a power of ten for the bend compliance, where smaller means stiffer.
    // Stiffness 0 gives 10^-2, 0.2 gives 10^-5 from either branch, so there is no jump, and 1
    // gives 10^-9. The softest fifth of the range thus covers three of the seven decades.
    if (s >= 0.2f) {
        p = -9.0f * s - 4.0f * (1.0f - s);
    } else {
        const float v = s / 0.2f;
        p = -5.0f * v - 2.0f * (1.0f - v);
    }
    m.bend_compliance = std::pow(10.0f, p);
    m.bend_multiplier = {1.0f, 100.0f, 100.0f, 1.0f};
    m.stretch_compliance = 1e-8f;
    m.inertia_multiplier = 10.0f;
    m.hair_radius = {width / 2.0f, width / 2.0f * groom.tip, 0.0f, 1.0f};
    m.world_influence = {0.0f, 1.0f, 0.0f, 1.0f};
    m.grid_velocity = {0.05f, 0.01f, 0.0f, 1.0f};
    m.grid_density_force = 0.0f;
    // A groom without hold still gets a weak pull of 0.01 towards its rest shape.
    m.global_pose = groom.hold > 0.0f ? HairGradient{groom.hold, 0.0f, 0.0f, 1.0f} : HairGradient{0.01f, 0.0f, 0.0f, 0.3f};
    m.skin_global_pose = follows_skin
                             ? HairGradient{1.0f, groom.skin_follow >= 0.999f ? 1.0f : 0.0f, 0.0f, std::max(0.01f, groom.skin_follow)}
                             : HairGradient{1.0f, 0.0f, 0.0f, 0.1f};
    m.simulated = groom.simulated;
    return m;
}

// The scalp of skin-following hair: every vertex and triangle of the mesh's parts, weighted to
// the skin's joints, and the joints' inverse binds undoing the root's scale.
void BuildScalp(const Skin& skin, const MeshRenderer& mr, const glm::vec3& scale, HairScalp& scalp) {
    const size_t joints = skin.joints.size();
    for (const MeshPart& part : mr.parts) {
        if (!part.mesh) continue;
        // Triangle indices are local to each part; adding the number of vertices gathered so far
        // makes them index the joined scalp.
        const std::uint32_t base = static_cast<std::uint32_t>(scalp.vertices.size());
        for (const Vertex& v : part.mesh->vertices) {
            scalp.vertices.push_back(v.position * scale);
            glm::uvec4 j(0);
            glm::vec4 w(0.0f);
            for (int k = 0; k < 4; ++k) {
                const float index = v.joints[k];
                // An influence that names no joint of this skin is left at joint 0 with no weight,
                // so the scalp never indexes past the joint matrices.
                if (index >= 0.0f && index < float(joints)) {
                    j[k] = static_cast<std::uint32_t>(index);
                    w[k] = v.weights[k];
                }
            }
            const float sum = w.x + w.y + w.z + w.w;
            // Dropped influences would leave weights that sum to less than 1 and pull the vertex
            // towards the origin. Weights of 0.5 and 0.3 become 0.625 and 0.375; a vertex left
            // with no weight goes wholly to its first slot.
            if (sum > 1e-6f) w /= sum;
            else w = glm::vec4(1.0f, 0.0f, 0.0f, 0.0f);
            scalp.joints.push_back(j);
            scalp.weights.push_back(w);
        }
        const auto& idx = part.mesh->indices;
        for (size_t t = 0; t + 2 < idx.size(); t += 3)
            scalp.triangles.emplace_back(base + idx[t], base + idx[t + 1], base + idx[t + 2]);
    }
    // The scalp's vertices were multiplied by the scale above, so each bind matrix first divides
    // it out again. The floor avoids a division by zero for a flattened root.
    const glm::vec3 inv = 1.0f / glm::max(glm::vec3(1e-6f), scale);
    for (size_t j = 0; j < joints; ++j) {
        const glm::mat4 bind = j < skin.inverse_bind.size() ? skin.inverse_bind[j] : glm::mat4(1.0f);
        scalp.inverse_bind.push_back(bind * glm::scale(glm::mat4(1.0f), inv));
    }
}


// A hair rooted on its skin starts from where its joints are now, in its root's frame.
void PlaceScalpJoints(Scene& scene, HairSim& sim) {
    // The teleport is repeated over the next four stepped frames, counted down in StepHair, so
    // hair isn't flung about while the skin settles into its pose.
    sim.teleported = true;
    sim.teleport_frames = 4;
    sim.joint_matrices.assign(sim.scalp_joints.size(), glm::mat4(1.0f));
    // Undoes the root's position and rotation but not its scale, the same frame the strand points
    // live in. StepHair builds the same matrix each frame and the two must agree.
    const glm::mat4 back = glm::inverse(glm::translate(glm::mat4(1.0f), sim.position) * glm::mat4_cast(sim.rotation));
    // A joint that no longer exists keeps the identity matrix here; in StepHair it keeps its last
    // one.
    for (size_t j = 0; j < sim.scalp_joints.size(); ++j)
        if (scene.registry.valid(sim.scalp_joints[j])) sim.joint_matrices[j] = back * scene.WorldMatrix(sim.scalp_joints[j]);
    if (sim.gpu) sim.gpu->SetJointMatrices(sim.joint_matrices);
    else sim.hair->SetJointMatrices(sim.joint_matrices);
}

// The drawn points at their rest places, the bounds around them and each strand's column.
void StartPoints(HairSim& sim, const HairSettings& settings) {
    const size_t count = settings.vertices.size();
    sim.points.resize(count);
    glm::vec3 sum(0.0f);
    for (size_t i = 0; i < count; ++i) sum += sim.points[i] = settings.vertices[i].position;
    // The divisor is at least 1, so no points give a centre at zero instead of a NaN.
    sim.centre = sum / float(std::max<size_t>(1, count));
    sim.radius = 0.01f;
    for (const glm::vec3& q : sim.points) sim.radius = std::max(sim.radius, glm::distance(q, sim.centre));
    // Columns are indexed by kept strand, the same order as the settings' strands.
    sim.columns.resize(settings.strands.size());
    for (size_t i = 0; i < settings.strands.size(); ++i) sim.columns[i] = HairColumn(static_cast<std::uint32_t>(i));
}

// The ribbon mesh: two vertices a point (written each frame) and two triangles a segment.
std::shared_ptr<Mesh> RibbonMesh(const HairSettings& settings) {
    const size_t count = settings.vertices.size();
    std::vector<Vertex> vertices(count * 2);
    std::vector<std::uint32_t> indices;
    // A strand of n points has n - 1 segments, so segments are points minus strands, at six
    // indices each. Two strands of three points give 12 vertices, 4 segments and 24 indices.
    indices.reserve((count - settings.strands.size()) * 6);
    for (const HairStrand& st : settings.strands)
        for (std::uint32_t i = st.first; i + 1 < st.end; ++i) {
            // Point i owns vertices 2i (left) and 2i + 1 (right), the layout WriteHair fills. The
            // loop stops one point short of the end, so no triangle bridges two strands.
            const std::uint32_t f = 2 * i;
            indices.insert(indices.end(), {f, f + 2, f + 1, f + 1, f + 2, f + 3});
        }
    auto mesh = std::make_shared<Mesh>(std::move(vertices), std::move(indices));
    mesh->dynamic = true;
    return mesh;
}

// The ribbons' material: the groom's colour and roughness, both sides, and the groom mesh's
// base colour texture when the groom is textured.
std::shared_ptr<Material> RibbonMaterial(const HairGroom& groom, const MeshRenderer* own, const std::string& name) {
    auto material = std::make_shared<Material>();
    material->name = name + " hair";
    material->base_color = glm::vec4(groom.color, 1.0f);
    material->roughness = groom.roughness;
    material->double_sided = true;
    if (groom.textured) {
        // Only the mesh's first part is looked at for the texture.
        if (own && !own->parts.empty() && own->parts[0].material && own->parts[0].material->base_color_texture)
            material->base_color_texture = own->parts[0].material->base_color_texture;
        else
            Log(LogLevel::Warn, "Hair on %s: Textured, but its material has no base colour texture", name.c_str());
    }
    return material;
}

// The entity the ribbons are drawn with, casting shadows as the groom's own mesh does.
entt::entity AddDrawnRibbons(Scene& scene, const std::string& name, const std::shared_ptr<Mesh>& mesh,
                             const std::shared_ptr<Material>& material, const MeshRenderer* own) {
    // The transform stays at identity because the ribbon vertices are written in world space.
    const entt::entity drawn = scene.CreateEntity(name + "_hair", Transform{});
    MeshRenderer renderer;
    renderer.parts.push_back({mesh, material});
    if (own) renderer.cast_shadows = own->cast_shadows;
    scene.registry.emplace<MeshRenderer>(drawn, std::move(renderer));
    scene.registry.emplace<Deforming>(drawn);
    return drawn;
}

} // namespace

// Checks a groom, thins it and starts its preparation on another thread; FinishHair takes over
// once that is ready. Anything that touches the scene happens here or there, on the calling
// thread, and the task gets only the settings.
void HairSims::BuildHair(Scene& scene, entt::entity e) {
    auto& reg = scene.registry;
    const Clock::time_point asked = Clock::now();
    HairGroom& groom = reg.get<HairGroom>(e);
    // Set before anything can fail, so a groom that can't be built is reported once and not tried
    // again every frame.
    groom.built = true;
    const std::string name = NameOf(scene, e);

    const GroomSkin skin = SkinOfGroom(scene, e, groom, name);
    const bool on_gpu = WantsGpu(groom);
    if (!on_gpu && !EnsureCpuCompute()) return;
    groom.on_gpu = on_gpu;

    HairSim sim;
    sim.groom = e;
    sim.root = e;
    // A named bone counts only when the roots don't follow the skin; skinned roots already move
    // with all their joints.
    if (!groom.bone.empty() && !skin.follows) RootBone(scene, groom, skin.skin, name, sim);
    glm::vec3 scale(1.0f);
    RootPlace(scene, sim.root, sim.position, sim.rotation, &scale);

    std::vector<size_t> start;
    const std::vector<bool> usable = UsableStrands(groom, start);
    const HairThinning thin = ThinStrands(groom.counts, usable, groom.cpu_strands, on_gpu);
    // The groom's own points aren't in the held total yet, as it joins the pending list only at
    // the end, so they are added here.
    if (HairPointsHeld() + std::int64_t(thin.points) > kMostHairPoints) {
        Log(LogLevel::Warn, "Hair on %s is not started: its %zu points would take the hair past the engine's total of %lld",
            name.c_str(), thin.points, static_cast<long long>(kMostHairPoints));
        return;
    }
    if (thin.capped)
        Log(LogLevel::Warn, "Hair on %s: too many points for one ribbon mesh (every %zu-th strand is kept)", name.c_str(), thin.step);
    // Fewer strands are drawn wider to keep the hair looking full: keeping every 4th doubles the
    // width, and from every 9th on it stays at three times.
    const float width = std::min(std::sqrt(float(thin.step)), 3.0f) * groom.width;

    auto settings = std::make_shared<HairSettings>();
    StrandVertices(groom, usable, start, thin, scale, sim.root_matrix, *settings);
    if (settings->strands.empty()) {
        Log(LogLevel::Warn, "Hair on %s: no strands of two or more points", name.c_str());
        return;
    }
    settings->material = MaterialOfGroom(groom, width, skin.follows);
    // Gravity is turned into the root's frame, where the strand points are, by the inverse of the
    // root's rotation.
    settings->initial_gravity = glm::conjugate(sim.rotation) * (shared_.world ? physics::Glm(shared_.world->getGravity()) : glm::vec3(0, -9.81f, 0));
    if (skin.follows) {
        BuildScalp(*skin.skin, *skin.mesh, scale, settings->scalp);
        sim.scalp_joints = skin.skin->joints;
    }
    sim.skinned = skin.follows;
    sim.on_gpu = on_gpu;
    sim.width = width;
    sim.tip = groom.tip;
    sim.textured = groom.textured;
    sim.settings = settings;

    PendingHair pend;
    pend.width = width;
    pend.points = settings->vertices.size();
    pend.asked = asked;
    // The task owns its settings until the main thread takes the result.
    pend.task = std::async(std::launch::async, [settings]() { return settings->Prepare(); });
    pend.sim = std::move(sim);
    pending_.push_back(std::move(pend));
}

// Turns prepared settings into running hair: makes the strands on the chosen device, places the
// joints, runs an update of no time and creates the drawn entity. A return before the end drops
// the simulation with the pending record.
void HairSims::FinishHair(Scene& scene, PendingHair& pend) {
    auto& reg = scene.registry;
    HairSim sim = std::move(pend.sim);
    const std::string name = NameOf(scene, sim.groom);
    float worst = 0.0f;
    try {
        // Rethrows whatever the task threw, so a failed preparation is caught and logged here on
        // the calling thread.
        worst = pend.task.get();
    } catch (const std::exception& e) {
        Log(LogLevel::Error, "Hair on %s: its strands can't be prepared (%s)", name.c_str(), e.what());
        return;
    }
    // The groom may have been destroyed or lost its component while the task ran, so it is looked
    // up again instead of being kept across frames.
    if (!reg.valid(sim.groom) || !reg.all_of<HairGroom>(sim.groom)) return;
    HairGroom& groom = reg.get<HairGroom>(sim.groom);
    if (!sim.on_gpu && !EnsureCpuCompute()) return;
    // The GPU context went away during preparation. Marking the groom unbuilt sends it through
    // BuildHair again, which picks the device afresh.
    if (sim.on_gpu && !gpu_context_.ready) {
        groom.built = false;
        return;
    }
    // The value is a squared distance, as the root taken for the message shows: 0.0025 is 5 cm.
    if (sim.skinned && worst > 0.0025f)
        Log(LogLevel::Warn, "Hair on %s: a root %.2f m off its mesh (grown on another?)", name.c_str(), std::sqrt(worst));

    const Clock::time_point main_start = Clock::now();
    const HairSettings& settings = *sim.settings;
    sim.full_rate = std::max(1, settings.iterations_per_second);
    if (sim.on_gpu) {
        if (!StartGpuStrands(sim, name)) return;
    } else {
        sim.hair = std::make_unique<HairStrands>(sim.settings, sim.position, sim.rotation);
    }
    // Comes before the first update so that it already sees the joints where they are now.
    if (sim.skinned) PlaceScalpJoints(scene, sim);
    // The first update, of no time.
    if (sim.gpu) {
        // This only records work on the queue; the flag makes SendGpuWork schedule the read-back
        // and send it at the end of the coming step.
        sim.gpu->Update(0.0f, glm::vec3(0.0f), *gpu_context_.queue);
        sim.gpu_updated = true;
    } else {
        sim.hair->Update(0.0f, glm::vec3(0.0f), nullptr);
    }
    StartPoints(sim, settings);
    sim.mesh = RibbonMesh(settings);
    const MeshRenderer* own = reg.try_get<MeshRenderer>(sim.groom);
    const std::shared_ptr<Material> material = RibbonMaterial(groom, own, name);
    sim.drawn = AddDrawnRibbons(scene, name, sim.mesh, material, own);
    groom.drawn = sim.drawn;
    // Needs the drawn entity to attach to and the columns that StartPoints made, so it comes after
    // both.
    if (sim.gpu) AddRibbonsGpu(scene, sim);

    Log(LogLevel::Info, "Hair on %s: %zu strands (%zu simulated), %zu points, on the %s%s; ready %.0f ms after it was asked for, %.1f ms of it on the main thread",
        name.c_str(), settings.strands.size(), settings.SimulatedStrands(), pend.points, sim.on_gpu ? "GPU" : "CPU",
        sim.skinned ? ", rooted on its skin" : "", Ms(Clock::now() - pend.asked), Ms(Clock::now() - main_start));
    hairs_.push_back(std::move(sim));
}

// Moves each hair's root, settles its level of detail and visibility, then steps the ones that are
// near enough and shown. CPU hair has its new points at once; GPU hair is only recorded here and
// its points arrive at the start of the next step.
void HairSims::StepHair(Scene& scene, float dt, const glm::vec3& eye) {
    auto& reg = scene.registry;
    const glm::vec3 gravity = shared_.world ? physics::Glm(shared_.world->getGravity()) : glm::vec3(0.0f, -9.81f, 0.0f);
    const WorldSettings& env = scene.environment;
    glm::vec2 wind_dir = env.wind_direction;
    const float wl = glm::length(wind_dir);
    wind_dir = wl > 1e-6f ? wind_dir / wl : glm::vec2(0.0f);
    const float strength = std::isfinite(env.wind_strength) ? env.wind_strength : 0.0f;
    // With no strength this is 1, but WindPush then returns nothing, so calm air adds no push.
    const float k = 7.0f * std::max(0.0f, strength) + 1.0f;

    // Must run before the loop: it takes the last step's results, and after a GPU failure it
    // erases entries from the very list walked below.
    FinishGpuWork(scene);
    for (HairSim& h : hairs_) {
        if (!reg.valid(h.groom)) continue;
        HairGroom* groom = reg.try_get<HairGroom>(h.groom);
        if (!groom) continue;
        glm::vec3 position;
        glm::quat rotation;
        RootPlace(scene, reg.valid(h.root) ? h.root : h.groom, position, rotation, nullptr);
        // A root that jumps more than 2 m in one frame is treated as moved, not swung; otherwise
        // the hair would be dragged across the gap.
        if (glm::distance(position, h.position) > 2.0f) h.teleported = true;
        h.position = position;
        h.rotation = rotation;
        if (h.gpu) h.gpu->SetRoot(position, rotation);
        else h.hair->SetRoot(position, rotation);

        const glm::vec3 centre = position + rotation * h.centre;
        const float size = SoftScreenSize(shared_.tan_half_fov, shared_.ortho_half_height, eye, centre, h.radius);
        const int level = shared_.lod_on ? ClothLod(size, h.lod) : 0;
        // Level 2 hair isn't stepped, so its points are out of date when it comes closer again and
        // must be reset to the new place.
        if (h.lod == 2 && level != 2) h.teleported = true;
        h.lod = level;
        // Level 1 halves the solver's rate, for example from 240 to 120 iterations a second, and
        // never goes below one.
        const int rate = level == 1 ? std::max(1, h.full_rate / 2) : h.full_rate;
        if (h.gpu) h.gpu->SetRate(rate);
        else h.hair->SetRate(rate);

        // A near of zero with a far of 1e8 or more means the groom has no range, and hair hidden
        // under an earlier range is shown again by the other branch.
        if (groom->lod_near > 0.0f || groom->lod_far < 1e8f) {
            // The previous state goes in along with the new size, so the decision can depend on
            // whether the hair was hidden before.
            const bool hidden = HairHidden(h.hidden, size * hair_bias_, groom->lod_near, groom->lod_far);
            if (h.hidden && !hidden) h.teleported = true;
            h.hidden = hidden;
        } else if (h.hidden) {
            h.hidden = false;
            h.teleported = true;
        }
        groom->hidden_by_range = h.hidden;

        // Skipped hair keeps its teleported flag, so a jump made while it was hidden, far off or
        // paused still takes effect at its next step.
        if (!(dt > 0.0f) || h.lod == 2 || h.hidden) continue;
        if (h.skinned) {
            const glm::mat4 back = glm::inverse(glm::translate(glm::mat4(1.0f), position) * glm::mat4_cast(rotation));
            for (size_t j = 0; j < h.scalp_joints.size(); ++j)
                if (reg.valid(h.scalp_joints[j])) h.joint_matrices[j] = back * scene.WorldMatrix(h.scalp_joints[j]);
            if (h.gpu) h.gpu->SetJointMatrices(h.joint_matrices);
            else h.hair->SetJointMatrices(h.joint_matrices);
        }
        if (h.teleport_frames > 0) {
            h.teleported = true;
            --h.teleport_frames;
        }
        if (h.teleported) {
            if (h.gpu) h.gpu->Teleport();
            else h.hair->Teleport();
        }
        // Cleared only once a step is really made, after the teleport has been passed on.
        h.teleported = false;
        const glm::vec3 g = gravity + WindPush(h.groom, groom->wind, shared_.time, wind_dir, strength, k);
        const std::uint16_t layer = h.skinned ? shared_.hair_layer : shared_.cloth_layer;
        if (h.gpu) {
            if (shared_.world && h.settings->material.collide) {
                // Collects bodies within the hair's radius plus half a metre, room for strands
                // that swing outwards. One gatherer serves all grooms, so its result is handed to
                // this one before the next groom gathers again.
                gpu_world_.Gather(*shared_.world, layer, position + rotation * h.centre, h.radius + 0.5f,
                                  h.settings->material.friction);
                h.gpu->SetBodies(gpu_world_.Bodies(), gpu_world_.Geometry());
            }
            h.gpu->Update(dt, g, *gpu_context_.queue);
            h.gpu_updated = true;
            continue;
        }
        if (shared_.world) {
            HairWorldCollider collider(*shared_.world, layer);
            h.hair->Update(dt, g, &collider);
        } else {
            h.hair->Update(dt, g, nullptr);
        }
        h.points = h.hair->Points();
        groom->swing = h.hair->Swing();
    }
    SendGpuWork();
}

// Waits for the work sent by the last step and takes its points, then checks for device failures.
// On a failure all GPU hair is dropped and, with the context gone, grows again on the CPU in the
// next update.
void HairSims::FinishGpuWork(Scene& scene) {
    HairCompute& gpu = gpu_context_;
    if (gpu_in_flight_) {
        gpu.queue->Wait();
        gpu_in_flight_ = false;
        for (HairSim& h : hairs_)
            if (h.gpu && h.readback_in_flight) TakeHairReadback(scene, h);
    }
    if (!gpu.system || !gpu.failure) return;
    // Asked after the wait, so a failure of the wait or of a read-back is noticed in the same
    // frame.
    if (const char* failed = gpu.failure()) {
        Log(LogLevel::Warn, "GPU hair: the Vulkan compute failed (%s); its hair goes back to the CPU", failed);
        // The ribbon pass lets go of the points buffers now: they are freed before the next frame
        // draws, while the drawn entities wait for the rebuild.
        for (HairSim& h : hairs_)
            if (h.gpu && scene.registry.valid(h.drawn)) scene.registry.remove<HairRibbonsGpu>(h.drawn);
        // Erases the GPU simulations and queues their grooms for rebuilding, so no reference to
        // one may be held across this call.
        SetHairCompute(nullptr, nullptr, nullptr, nullptr);
    }
}

// Schedules a read-back for each hair updated since the last send, then submits everything in one
// go without waiting. Hair that was skipped this frame has no new points and asks for none.
void HairSims::SendGpuWork() {
    if (!gpu_context_.queue) return;
    bool any = false;
    for (HairSim& h : hairs_) {
        if (!h.gpu || !h.gpu_updated) continue;
        h.gpu_updated = false;
        h.gpu->ScheduleReadback(*gpu_context_.queue);
        h.readback_in_flight = true;
        any = true;
    }
    // With nothing sent, the in-flight flag stays down and the next step doesn't wait.
    if (!any) return;
    gpu_context_.queue->Execute();
    gpu_in_flight_ = true;
}

// Accepts a finished read-back into the hair's points after checking it. The points are in the
// root's frame; WriteHairGpu places them in the world.
void HairSims::TakeHairReadback(Scene& scene, HairSim& h) {
    h.readback_in_flight = false;
    std::vector<glm::vec3>& points = h.scratch_world;
    if (!h.gpu->TakeReadback(points)) return;
    HairGroom* groom = scene.registry.valid(h.groom) ? scene.registry.try_get<HairGroom>(h.groom) : nullptr;
    if (!std::all_of(points.begin(), points.end(), [](const glm::vec3& p) { return Finite(p); })) {
        // This groom's GPU run is over: the next update builds it again on the CPU.
        Log(LogLevel::Warn, "GPU hair on %s: its points came back not finite; it goes back to the CPU",
            NameOf(scene, h.groom).c_str());
        // The groom now no longer wants the GPU while its simulation is on it. UpdateHair sees the
        // mismatch, drops the simulation and builds a CPU one.
        if (groom) groom->gpu = false;
        return;
    }
    const HairSettings& settings = *h.settings;
    // Swing is the mean distance of the points from their rest places. Summing in double keeps
    // precision over many thousands of small terms.
    double swing = 0.0;
    for (size_t i = 0; i < points.size(); ++i) swing += double(glm::distance(points[i], settings.vertices[i].position));
    // Swapping instead of copying leaves the old points' memory in the scratch vector for the next
    // read-back.
    h.points.swap(points);
    if (groom) groom->swing = h.points.empty() ? 0.0f : float(swing / double(h.points.size()));
}

bool HairSims::StartGpuStrands(HairSim& sim, const std::string& name) {
    HairCompute& gpu = gpu_context_;
    sim.gpu = std::make_unique<GpuStrands>(*gpu.system, gpu.shaders, sim.settings, sim.position, sim.rotation);
    std::string why;
    bool points_failed = false;
    if (sim.gpu->Create(why, points_failed)) return true;
    if (points_failed) Log(LogLevel::Error, "Hair on %s: no buffer for its points on the GPU (%s)", name.c_str(), why.c_str());
    else Log(LogLevel::Error, "Hair on %s: no buffers for its strands on the GPU (%s)", name.c_str(), why.c_str());
    // Lets go of whatever was created before the failure. The groom stays marked as built, so this
    // isn't attempted every frame.
    sim.gpu.reset();
    return false;
}

// Gives the renderer what it needs to build ribbons from the GPU's points buffer, so the vertices
// needn't be written on the CPU each frame. The data for each point is fixed at creation; only the
// transform and the centre change later.
void HairSims::AddRibbonsGpu(Scene& scene, const HairSim& sim) {
    const HairSettings& settings = *sim.settings;
    HairRibbonsGpu ribbons;
    ribbons.points = gpu_context_.buffer_handle ? gpu_context_.buffer_handle(&sim.gpu->PointsBuffer()) : 0;
    ribbons.count = std::int64_t(settings.vertices.size());
    ribbons.along.resize(settings.vertices.size());
    for (size_t s = 0; s < settings.strands.size(); ++s) {
        const HairStrand& st = settings.strands[s];
        const float column = sim.textured ? sim.columns[s] : 0.0f;
        for (std::uint32_t i = st.first; i < st.end; ++i) {
            const float f = st.end - st.first > 1 ? float(i - st.first) / float(st.end - st.first - 1) : 0.0f;
            std::uint32_t fraction_bits, column_bits;
            // The floats' bits are copied into the integer vector unchanged, to be reinterpreted
            // as floats by whoever reads them.
            std::memcpy(&fraction_bits, &f, 4);
            std::memcpy(&column_bits, &column, 4);
            // Holds the previous point, the next point, the fraction along the strand and the
            // column. In a strand of points 4 to 6, point 4 gets 4, 5 and 0; point 5 gets 4, 6 and
            // 0.5; point 6 gets 5, 6 and 1. An end names itself as its missing neighbour.
            ribbons.along[i] = glm::uvec4(i > st.first ? i - 1 : i, i + 1 < st.end ? i + 1 : i, fraction_bits, column_bits);
        }
    }
    ribbons.width = sim.width;
    ribbons.tip = sim.tip;
    scene.registry.emplace_or_replace<HairRibbonsGpu>(sim.drawn, std::move(ribbons));
}

// The GPU counterpart of the vertex writing in WriteHair: it updates only the bounds, the
// transform and the groom's copies of the points. The points are from the last read-back, placed
// by the root's current position.
void HairSims::WriteHairGpu(Scene& scene, HairSim& h) {
    auto& reg = scene.registry;
    const size_t count = h.points.size();
    std::vector<glm::vec3> world(count);
    glm::vec3 sum(0.0f), lo(std::numeric_limits<float>::max()), hi(-std::numeric_limits<float>::max());
    for (size_t i = 0; i < count; ++i) {
        world[i] = h.position + h.rotation * h.points[i];
        sum += world[i];
        lo = glm::min(lo, world[i]), hi = glm::max(hi, world[i]);
    }
    const glm::vec3 centre = sum / float(std::max<size_t>(1, count));
    float radius = 0.01f;
    for (const glm::vec3& p : world) radius = std::max(radius, glm::distance(p, centre));
    h.radius = radius;
    // Stored in the root's frame, so StepHair can find the world centre from a root that has moved
    // since.
    h.centre = glm::conjugate(h.rotation) * (centre - h.position);
    // Without points the minimum and maximum still hold their extreme starting values and would
    // make inverted bounds.
    if (count > 0) {
        // Widens the box by the ribbon's width plus 5 cm, to cover the ribbon edges beyond the
        // points and some movement since the read-back.
        const glm::vec3 grow(h.width + 0.05f);
        h.mesh->bounds_min = lo - grow;
        h.mesh->bounds_max = hi + grow;
    }
    if (HairRibbonsGpu* ribbons = reg.try_get<HairRibbonsGpu>(h.drawn)) {
        ribbons->to_world = glm::translate(glm::mat4(1.0f), h.position) * glm::mat4_cast(h.rotation);
        ribbons->centre = centre;
    }
    if (HairGroom* groom = reg.try_get<HairGroom>(h.groom)) {
        // The world points are moved out here, so they can't be used after this line.
        groom->world_points = std::move(world);
        groom->hair_points = h.points;
    }
}

void HairSims::WriteHair(Scene& scene, HairSim& h, const glm::vec3& eye) {
    auto& reg = scene.registry;
    if (!reg.valid(h.drawn) || !reg.valid(h.groom)) return;
    MeshRenderer* drawn = reg.try_get<MeshRenderer>(h.drawn);
    HairGroom* groom = reg.try_get<HairGroom>(h.groom);
    if (!drawn || !groom) return;
    const MeshRenderer* own = reg.try_get<MeshRenderer>(h.groom);
    // The ribbons show only when the groom's own mesh, the groom's switch and its range all allow
    // it; a groom without a mesh passes the first test.
    drawn->visible = (!own || (own->visible && !own->hidden)) && groom->visible && !h.hidden;
    if (!drawn->visible) return;
    if (h.gpu) {
        WriteHairGpu(scene, h);
        return;
    }

    const glm::vec3 centre_world = h.position + h.rotation * h.centre;
    // Far hair isn't stepped, so its ribbons change only when the root moves or the view of them
    // turns. The cosine limit of 0.99985 is about one degree; within it the ribbons already
    // written still face the eye closely enough.
    if (h.lod == 2 && h.written && h.written_position == h.position && h.written_rotation == h.rotation) {
        const glm::vec3 a = h.written_eye - centre_world, b = eye - centre_world;
        const float la = glm::length(a), lb = glm::length(b);
        if (la > 0.001f && lb > 0.001f && glm::dot(a, b) / (la * lb) > 0.99985f) return;
    }
    h.written = true;
    h.written_position = h.position;
    h.written_rotation = h.rotation;
    // The eye is remembered only when the ribbons are really rewritten, so slow turns add up until
    // they pass the limit.
    h.written_eye = eye;

    const size_t count = h.points.size();
    h.scratch_world.resize(count);
    glm::vec3 sum(0.0f);
    for (size_t i = 0; i < count; ++i) sum += h.scratch_world[i] = h.position + h.rotation * h.points[i];
    const glm::vec3 centre = sum / float(std::max<size_t>(1, count));
    float radius = 0.01f;
    for (const glm::vec3& p : h.scratch_world) radius = std::max(radius, glm::distance(p, centre));
    // The radius and centre found here feed the next step's screen size and level of detail.
    h.radius = radius;
    h.centre = glm::conjugate(h.rotation) * (centre - h.position);

    const HairSettings& settings = *h.settings;
    h.scratch_vertices.resize(count * 2);
    for (size_t s = 0; s < settings.strands.size(); ++s) {
        const HairStrand& st = settings.strands[s];
        // Minus one tells RibbonPair to spread the texture coordinate across the ribbon instead of
        // using a column.
        const float u = h.textured ? h.columns[s] : -1.0f;
        for (std::uint32_t i = st.first; i < st.end; ++i) {
            const glm::vec3& p = h.scratch_world[i];
            const glm::vec3& before = i > st.first ? h.scratch_world[i - 1] : p;
            const glm::vec3& after = i + 1 < st.end ? h.scratch_world[i + 1] : p;
            const float f = st.end - st.first > 1 ? float(i - st.first) / float(st.end - st.first - 1) : 0.0f;
            RibbonPair(p, before, after, eye, centre, f, h.width, h.tip, u, h.scratch_vertices[2 * i],
                       h.scratch_vertices[2 * i + 1]);
        }
    }
    h.mesh->UpdateVertices(h.scratch_vertices);
    groom->world_points = h.scratch_world;
    groom->hair_points = h.points;
}

// Runs one frame of hair in a fixed order: clean up after a lost GPU, drop what no longer fits,
// start new grooms, finish prepared ones, step, then write the ribbons. Grooms marked unbuilt by
// the first two stages are started again in the same call.
void HairSims::UpdateHair(Scene& scene, float simulated, const glm::vec3& eye) {
    auto& reg = scene.registry;
    // GPU hair whose compute went away is built again.
    for (const auto& [groom, drawn] : rebuild_) {
        if (reg.valid(drawn)) reg.destroy(drawn);
        if (reg.valid(groom))
            if (HairGroom* g = reg.try_get<HairGroom>(groom)) g->built = false, g->drawn = entt::null;
    }
    rebuild_.clear();

    for (auto it = hairs_.begin(); it != hairs_.end();) {
        const HairGroom* g = reg.valid(it->groom) ? reg.try_get<HairGroom>(it->groom) : nullptr;
        // Hair goes when its groom is gone, or when the device it runs on is no longer the one the
        // groom would get.
        if (g && WantsGpu(*g) == it->on_gpu) {
            ++it;
            continue;
        }
        // A GPU hair's buffers go once the work that uses them has run.
        if (it->gpu && gpu_in_flight_) gpu_context_.queue->Wait();
        DropHair(scene, *it);
        it = hairs_.erase(it);
    }

    std::vector<entt::entity> fresh;
    reg.view<HairGroom, WorldTransform>().each([&](entt::entity e, HairGroom& g, WorldTransform&) {
        // Templates are never grown, and a groom is picked up only once it has a world transform
        // to place it by.
        if (!g.built && !reg.all_of<Template>(e)) fresh.push_back(e);
    });
    // Building waits for the GPU's work; its read-backs are still taken by the step.
    if (!fresh.empty() && gpu_in_flight_) gpu_context_.queue->Wait();
    for (entt::entity e : fresh) {
        // Running out of memory costs only this groom: it stays marked as built, so it isn't tried
        // again, and the others still go ahead.
        try {
            BuildHair(scene, e);
        } catch (const std::bad_alloc&) {
            Log(LogLevel::Error, "Hair on %s: its strands can't be prepared (%s)", NameOf(scene, e).c_str(), "out of memory");
        }
    }

    for (size_t i = 0; i < pending_.size();) {
        // A wait of zero seconds only asks whether the task is done, so the frame never stalls on
        // a preparation.
        if (pending_[i].task.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            ++i;
            continue;
        }
        // Taken out of the list before it is finished, so a groom that fails in FinishHair isn't
        // met again. The index stays put because the next entry moves into its place.
        PendingHair done = std::move(pending_[i]);
        pending_.erase(pending_.begin() + std::ptrdiff_t(i));
        try {
            FinishHair(scene, done);
        } catch (const std::bad_alloc&) {
            Log(LogLevel::Error, "Hair on %s: its strands can't be prepared (%s)", NameOf(scene, done.sim.groom).c_str(),
                "out of memory");
        }
    }

    const Clock::time_point step_start = Clock::now();
    // Stepping comes before writing, so CPU ribbons show this frame's points. The two parts are
    // timed separately.
    StepHair(scene, simulated, eye);
    const Clock::time_point write_start = Clock::now();
    for (HairSim& h : hairs_) WriteHair(scene, h, eye);
    hair_ms_ = Ms(write_start - step_start);
    hair_write_ms_ = Ms(Clock::now() - write_start);
}

// The statistics.
std::int32_t HairSims::HairCount() const { return static_cast<std::int32_t>(hairs_.size()); }

// The number of grooms at each level of detail, hidden ones included.
std::array<std::int32_t, 3> HairSims::HairCounts() const {
    std::array<std::int32_t, 3> n{0, 0, 0};
    for (const HairSim& h : hairs_) ++n[static_cast<size_t>(std::clamp(h.lod, 0, 2))];
    return n;
}

// Returns the hidden grooms, then the strands and the points of those that are shown.
std::array<std::int32_t, 3> HairSims::HairTotals() const {
    std::array<std::int32_t, 3> n{0, 0, 0};
    for (const HairSim& h : hairs_) {
        if (h.hidden) {
            ++n[0];
            continue;
        }
        n[1] += static_cast<std::int32_t>(h.settings->strands.size());
        n[2] += static_cast<std::int32_t>(h.points.size());
    }
    return n;
}

// Looks only among running hair: a groom whose strands are still being prepared isn't found, even
// though its component is already marked as built.
HairSims::HairView HairSims::InspectHair(entt::entity groom) const {
    HairView view;
    for (const HairSim& h : hairs_) {
        if (h.groom != groom) continue;
        view.built = true;
        view.strands = h.settings->strands.size();
        view.simulated = h.settings->SimulatedStrands();
        view.points = h.points.size();
        view.width = h.width;
        view.lod = h.lod;
        // Exactly one of the two solvers exists for a running hair, so the rate comes from
        // whichever is set.
        view.rate = h.gpu ? h.gpu->Rate() : h.hair->Rate();
        view.hidden = h.hidden;
        view.skinned = h.skinned;
        view.on_gpu = h.on_gpu;
        view.root = h.root;
        view.guides = h.settings->guides;
    }
    return view;
}

} // namespace kx
