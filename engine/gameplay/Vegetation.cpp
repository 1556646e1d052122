/*
 * Keeps a square grid of horizontal pushes around a focus point, so plants lean away from bodies
 * and spring back, and packs it with fast movers' wake trails into one block for the GPU. Each
 * Update refreshes the mover list when due, moves the grid, stamps the bodies, relaxes the
 * untouched cells and uploads. The grid wraps: a world cell keeps its slot while the window slides
 * over it. Stamp marks the cells that Relax must hold for that frame, and the active and dirty
 * flags let idle frames skip work. Name rules separately choose which materials bend or sway.
 */
#include "gameplay/Vegetation.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <glm/geometric.hpp>

#include "gameplay/Crowds.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "scene/NodeExtras.h"
#include "scene/Scene.h"
#include "scene/components/Animation.h"
#include "scene/components/Physics.h"
#include "scene/components/Render.h"
#include "scene/components/Transform.h"
#include "scene/components/Vehicles.h"

namespace kx {

namespace {

constexpr float kTeleportSpeedSquared = 2500.0f;   // 50 m/s

// Euclidean remainder.
int Mod(int v, int m) { return ((v % m) + m) % m; }

bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The motion kinds a bending rule may change: none, wind sway and sway with bending. The
// ocean's, the rivers', the impostors' and the hair's own motion kinds stay theirs.
bool RuleMayChange(const glm::vec4& motion) {
    return motion.x == float(MotionNone) || motion.x == float(MotionWind) || motion.x == float(MotionBend);
}

// One rule on one material's motion vector.
void ApplyRule(const BendRule& rule, glm::vec4& m) {
    // A sway rule leaves bending materials alone, so it can't cancel a bend rule. A sway of 0 or
    // less removes the motion altogether.
    if (rule.sway_only) {
        if (m.x == float(MotionBend)) return;
        m = rule.sway > 0.0f ? glm::vec4(MotionWind, rule.sway, std::max(0.2f, rule.stiffness), std::max(0.0f, rule.flutter))
                             : glm::vec4(0.0f);
    } else if (rule.on) {
        // A sway of 0 or more replaces all the numbers. A negative one keeps those the material
        // already has and changes just its kind; a material with no motion gets bending without
        // sway.
        if (rule.sway >= 0.0f)
            m = glm::vec4(MotionBend, rule.sway, std::max(0.2f, rule.stiffness), std::max(0.0f, rule.flutter));
        else if (m.x == float(MotionWind) || m.x == float(MotionBend))
            m.x = MotionBend;
        else
            m = glm::vec4(MotionBend, 0.0f, 1.0f, 0.0f);
    } else if (m.x == float(MotionBend)) {
        // Turning bending off falls back to wind sway with the same numbers, or to no motion when
        // there was no sway.
        m = m.y > 0.0f ? glm::vec4(MotionWind, m.y, m.z, m.w) : glm::vec4(0.0f);
    }
}

// Every material of a renderer's parts and of its detail levels' parts.
template <typename F> void ForEachMaterial(MeshRenderer& r, F&& f) {
    // Parts without a material are skipped. A material shared by several parts is visited once for
    // each, so f must give the same result when repeated.
    for (MeshPart& part : r.parts)
        if (part.material) f(*part.material);
    for (MeshLod& lod : r.lods)
        for (MeshPart& part : lod.parts)
            if (part.material) f(*part.material);
}

} // namespace

Vegetation::Vegetation()
    : push_grid(kGridCells, glm::vec2(0.0f)), velocity_grid(kGridCells, glm::vec2(0.0f)), touched(kGridCells, 0),
      gpu(kGpuEntries, glm::vec4(0.0f)) {}

// The slot depends on the world cell alone, not on the corner, which is why moving the window
// needs no copying. Two cells kCells apart share a slot, so callers must first check that the cell
// lies inside the window.
int Vegetation::SlotOf(int i, int j) const { return Mod(j, kCells) * kCells + Mod(i, kCells); }

void Vegetation::Reset() {
    ClearGrids();
    movers.clear();
    last_positions.clear();
    pushes.clear();
    trails.clear();
    // Without a corner, Stamp and PushAt do nothing until MoveGrid has set one.
    corner_x = corner_z = kNoCorner;
    bent_cells = wake_points = last_wake_points_ = 0;
    // A timer at zero makes the next Update rebuild the mover list at once.
    refresh_timer = 0.0f;
    bodies = 0;
    active = false;
    // Marked dirty so that the Upload below publishes the emptied state now and not at the next
    // change.
    dirty = true;
    Upload();
}

float Vegetation::Update(Scene& scene, Crowds& crowds, const glm::vec3& focus, float dt) {
    const auto start = std::chrono::steady_clock::now();
    refresh_timer -= dt;
    if (refresh_timer <= 0.0f) {
        refresh_timer = 0.5f;
        RefreshMovers(scene);
    }
    // Must come before the stamps, which are clipped to the current corner and would otherwise
    // fall in cells about to be cleared.
    MoveGrid(focus);
    bodies = 0;
    // The share of the way a cell moves towards a new push in one frame: 0.5 at 60 frames a
    // second, and the full push at 30 or fewer.
    stamp_blend_ = std::min(1.0f, 30.0f * dt);
    if (on && dt > 0.0f) {
        std::vector<WakeCandidate> candidates;
        StampMovers(scene, focus, dt, candidates);
        UpdateWakes(candidates, focus, dt);
        StampCrowds(crowds, focus);
        for (const VegetationPush& p : pushes) {
            Stamp(p.position, p.velocity, p.radius, p.amount);
            ++bodies;
        }
    }
    // Queued pushes last for one Update, even when bending is off or dt is 0.
    pushes.clear();
    // Runs even when bending is off, so plants already pushed go on settling. It has to follow the
    // stamps because it consumes their touched marks.
    if (dt > 0.0f) Relax(dt);
    Upload();
    update_ms = std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - start).count();
    return update_ms;
}

void Vegetation::StampMovers(Scene& scene, const glm::vec3& focus, float dt, std::vector<WakeCandidate>& candidates) {
    std::unordered_map<entt::entity, glm::vec3> fresh;
    for (const VegetationMover& m : movers) {
        if (!scene.registry.valid(m.entity)) continue;
        const WorldTransform* wt = scene.registry.try_get<WorldTransform>(m.entity);
        if (!wt) continue;
        const glm::vec3 q(wt->world[3]);
        if (!Finite(q)) continue;
        // Recorded before the range test, so a mover that comes into range already has a last
        // position and thus a velocity.
        fresh[m.entity] = q;
        if (glm::length(q - focus) > range) continue;
        glm::vec3 v(0.0f);
        if (auto it = last_positions.find(m.entity); it != last_positions.end()) v = (q - it->second) / dt;
        // At dt = 0.016 a step of more than 0.8 m counts as a jump. The body still pushes where it
        // lands, but without direction or wake.
        if (glm::dot(v, v) > kTeleportSpeedSquared) v = glm::vec3(0.0f);
        Stamp(q, v, m.radius, 1.0f);
        candidates.push_back({m.entity, q, v, m.radius});
        ++bodies;
    }
    // Replacing the whole map drops movers that have gone, so a later return doesn't yield a
    // velocity measured from an old place.
    last_positions = std::move(fresh);
}

void Vegetation::StampCrowds(Crowds& crowds, const glm::vec3& focus) {
    for (size_t g = 0; g < crowds.groups.size(); ++g)
        for (const glm::vec3& q : crowds.Agents(static_cast<int>(g)))
            if (glm::length(q - focus) <= range) {
                // Agents are stamped as standing still: they push outwards evenly and leave no
                // wake.
                Stamp(q, glm::vec3(0.0f), agent, 1.0f);
                ++bodies;
            }
}

void Vegetation::RefreshMovers(Scene& scene) {
    std::vector<VegetationMover> list;
    // Keeps one entry per entity with the largest radius asked for, since an entity can turn up in
    // several of the views below.
    auto add = [&list](entt::entity e, float radius) {
        for (VegetationMover& m : list)
            if (m.entity == e) {
                m.radius = std::max(m.radius, radius);
                return;
            }
        list.push_back({e, radius});
    };
    auto& reg = scene.registry;
    for (entt::entity e : reg.view<CharacterAnimation>()) add(e, character);
    for (entt::entity e : reg.view<MotionMatcher>()) add(e, character);
    for (entt::entity e : reg.view<AnimGraph>()) add(e, character);
    for (entt::entity e : reg.view<PlayerModel>()) add(e, character);
    if (reg.valid(player)) add(player, character);
    for (entt::entity e : reg.view<GaitAnimation>()) add(e, horse);
    for (entt::entity e : reg.view<Vehicle>()) {
        const VehicleKind kind = reg.get<Vehicle>(e).kind;
        // Bounds set the size of other vehicles: never below the vehicle radius, and the bounds
        // themselves count for at most 4 m.
        if (kind == VehicleKind::Horse) add(e, horse);
        else if (kind == VehicleKind::Motorbike) add(e, 1.5f * character);
        else add(e, std::max(vehicle, std::min(4.0f, BoundsRadius(scene, e))));
    }
    for (entt::entity e : reg.view<PhysicsBody>()) {
        const PhysicsBody& b = reg.get<PhysicsBody>(e);
        if (b.motion != BodyMotion::Dynamic || b.on_bone || reg.all_of<Vehicle>(e)) continue;
        // The upper limit is raised to body when body exceeds 3, because std::clamp needs its
        // limits in order.
        add(e, std::clamp(BoundsRadius(scene, e), body, std::max(body, 3.0f)));
    }
    // Templates, and the parts of listed entities, don't push on their own.
    auto listed = [&list](entt::entity e) {
        return std::any_of(list.begin(), list.end(), [e](const VegetationMover& m) { return m.entity == e; });
    };
    auto has_listed_ancestor = [&](entt::entity e) {
        // The depth limit ends the walk even if the parent links form a loop.
        for (int depth = 0; depth < 64; ++depth) {
            const Parent* p = reg.try_get<Parent>(e);
            if (!p || p->parent == entt::null) return false;
            e = p->parent;
            if (listed(e)) return true;
        }
        return false;
    };
    std::vector<VegetationMover> kept;
    // When the player has no body, the player and everything beneath it are left out.
    auto bodiless_player = [&](entt::entity e) {
        return !player_has_body && reg.valid(player) && scene.IsAncestorOrSelf(player, e);
    };
    // Ancestors are looked up in the full list, not in kept, so the parts of a dropped template
    // don't come back as movers of their own.
    for (const VegetationMover& m : list)
        if (!reg.all_of<Template>(m.entity) && !has_listed_ancestor(m.entity) && !bodiless_player(m.entity))
            kept.push_back(m);
    movers = std::move(kept);
    // Applied again at each refresh so that meshes added since the last one also get the standing
    // rules.
    ApplyRules(scene);
}

// Gives 0.8 of the farthest bounds corner's horizontal distance from the entity's origin. A
// centred box 2 m by 4 m has corners at about 2.24 m and yields about 1.79 m. Without a renderer
// or transform it returns 0, and the callers' minimum radius takes over.
float Vegetation::BoundsRadius(const Scene& scene, entt::entity e) {
    const MeshRenderer* r = scene.registry.try_get<MeshRenderer>(e);
    const WorldTransform* wt = scene.registry.try_get<WorldTransform>(e);
    if (!r || !wt) return 0.0f;
    // The 3x3 part keeps rotation and scale and drops the position, so the distances are measured
    // from the entity itself.
    const glm::mat3 turn(wt->world);
    float largest = 0.0f;
    for (const MeshPart& part : r->parts) {
        if (!part.mesh) continue;
        const glm::vec3 lo = part.mesh->bounds_min, hi = part.mesh->bounds_max;
        // Inverted bounds, as an empty mesh may have, and NaN bounds fail this test and are
        // skipped.
        if (!(lo.x <= hi.x && lo.y <= hi.y && lo.z <= hi.z)) continue;
        for (int k = 0; k < 8; ++k) {
            const glm::vec3 corner(k & 1 ? hi.x : lo.x, k & 2 ? hi.y : lo.y, k & 4 ? hi.z : lo.z);
            const glm::vec3 c = turn * corner;
            largest = std::max(largest, std::sqrt(c.x * c.x + c.z * c.z));
        }
    }
    return largest * 0.8f;
}

void Vegetation::ClearGrids() {
    std::fill(push_grid.begin(), push_grid.end(), glm::vec2(0.0f));
    std::fill(velocity_grid.begin(), velocity_grid.end(), glm::vec2(0.0f));
    std::fill(touched.begin(), touched.end(), 0);
}

// Clears the slot columns and rows whose world cell differs between the old corner and the
// current one.
void Vegetation::ClearChangedSlots(int old_x, int old_z) {
    for (int s = 0; s < kCells; ++s) {
        // Each side gives the world cell that slot s holds for a corner. With 8 cells and the
        // corner going from 0 to 1, slot 0 changes from cell 0 to cell 8 and is cleared, while
        // slot 1 holds cell 1 both times and keeps its push.
        if (old_x + Mod(s - old_x, kCells) != corner_x + Mod(s - corner_x, kCells))
            for (int row = 0; row < kCells; ++row) {
                push_grid[row * kCells + s] = velocity_grid[row * kCells + s] = glm::vec2(0.0f);
                touched[row * kCells + s] = 0;
            }
        if (old_z + Mod(s - old_z, kCells) != corner_z + Mod(s - corner_z, kCells))
            for (int column = 0; column < kCells; ++column) {
                push_grid[s * kCells + column] = velocity_grid[s * kCells + column] = glm::vec2(0.0f);
                touched[s * kCells + column] = 0;
            }
    }
}

void Vegetation::MoveGrid(const glm::vec3& p) {
    // Keeps the doubled coordinates within int range; a bad focus leaves the window where it was.
    if (!std::isfinite(p.x) || !std::isfinite(p.z) || std::abs(p.x) > 1e8f || std::abs(p.z) > 1e8f) return;
    // The factor 2 counts half-metre cells, so it has to agree with kCellSize here, in Stamp and
    // in PushAt. Subtracting half the cells centres the window on the focus.
    const int nx = static_cast<int>(std::floor(2.0f * p.x)) - kCells / 2;
    const int nz = static_cast<int>(std::floor(2.0f * p.z)) - kCells / 2;
    if (nx == corner_x && nz == corner_z) return;
    dirty = true;
    const int old_x = corner_x, old_z = corner_z;
    corner_x = nx;
    corner_z = nz;
    // While inactive the grids hold zeros, so there is nothing to clear.
    if (!active) return;
    // After a jump of a whole window or more no cell is shared with the old one. The 64-bit
    // difference can't overflow, however far apart the corners are.
    if (old_x == kNoCorner || std::abs(static_cast<int64_t>(nx) - old_x) >= kCells ||
        std::abs(static_cast<int64_t>(nz) - old_z) >= kCells) {
        ClearGrids();
        active = false;
    } else {
        ClearChangedSlots(old_x, old_z);
    }
}

void Vegetation::Stamp(const glm::vec3& q, const glm::vec3& v, float r, float a) {
    if (corner_x == kNoCorner || !Finite(q) || !Finite(v) || !std::isfinite(r) || !std::isfinite(a)) return;
    // The push reaches 0.6 m beyond the body's radius.
    const float reach = r + 0.6f;
    const float s = std::sqrt(v.x * v.x + v.z * v.z);
    const bool moving = s > 0.3f;
    const glm::vec2 d = moving ? glm::vec2(v.x, v.z) / s : glm::vec2(0.0f);
    const glm::vec2 side_dir(-d.y, d.x);
    // The float limits apply before the conversion to int, which is undefined for values outside
    // its range; the corner limits then keep the loops inside the window.
    const int i_lo = std::max(corner_x, static_cast<int>(std::floor(std::max(2.0f * (q.x - reach), -2e9f)))),
              i_hi = std::min(corner_x + kCells - 1, static_cast<int>(std::floor(std::min(2.0f * (q.x + reach), 2e9f))));
    const int j_lo = std::max(corner_z, static_cast<int>(std::floor(std::max(2.0f * (q.z - reach), -2e9f)))),
              j_hi = std::min(corner_z + kCells - 1, static_cast<int>(std::floor(std::min(2.0f * (q.z + reach), 2e9f))));
    for (int j = j_lo; j <= j_hi; ++j)
        for (int i = i_lo; i <= i_hi; ++i) {
            const glm::vec2 o = glm::vec2((i + 0.5f) * kCellSize, (j + 0.5f) * kCellSize) - glm::vec2(q.x, q.z);
            float e = glm::length(o);
            if (e > reach) continue;
            // Shortens the distance of cells ahead of a moving body by up to 35 %, fully from 6
            // m/s, which stretches the footprint forwards.
            if (moving && e > 0.001f) e = (1.0f - std::max(0.0f, glm::dot(o / e, d)) * 0.35f * std::min(1.0f, s / 6.0f)) * e;
            // A cell right at the centre has no outward direction, so it takes the direction of
            // travel, or +X for a still body.
            glm::vec2 u = e > 0.001f ? o / e : (moving ? d : glm::vec2(1.0f, 0.0f));
            if (moving) {
                const float side = glm::dot(side_dir, u) >= 0.0f ? 1.0f : -1.0f;
                const float f = std::max(0.0f, glm::dot(u, d));
                // Plants ahead part to the side they stand on instead of being pushed straight on:
                // dead ahead, the direction turns by about 31 degrees.
                u = glm::normalize(u + side * side_dir * f * 0.6f);
            }
            const float t = std::clamp((e - 0.5f * r) / (reach - 0.5f * r), 0.0f, 1.0f);
            // Full weight up to half the radius, then a smooth fall to 0 at the reach. With r =
            // 0.4, a cell at e = 0.6 has t = 0.5 and half the weight.
            const float w = (1.0f - t * t * (3.0f - 2.0f * t)) * a * strength;
            if (w <= 0.0f) continue;
            const glm::vec2 fresh = u * std::min(1.0f, w);
            const int k = SlotOf(i, j);
            glm::vec2& push = push_grid[k];
            // A weaker push in roughly the same direction doesn't replace a stronger one. Such a
            // cell isn't marked as touched, so it goes on springing back.
            if (glm::dot(push, push) - glm::dot(fresh, fresh) > 1e-4f && glm::dot(push, fresh) > 0.0f) continue;
            push += (fresh - push) * stamp_blend_;
            // The spring starts from rest when the body leaves.
            velocity_grid[k] = glm::vec2(0.0f);
            touched[k] = 1;
            active = true;
        }
}

BendSpring Vegetation::SpringFor(float recover, float bounce, float dt) {
    BendSpring s;
    // e^-4.6 is about 0.01, so at this rate e^(-omega * t) falls to about 1 % after recover
    // seconds. The floor of 0.05 avoids dividing by zero.
    s.omega = 4.6f / std::max(0.05f, recover);
    // No bounce gives critical damping; more bounce lowers it, but never below 0.15, so the swing
    // still dies out.
    s.zeta = std::clamp(1.0f - bounce, 0.15f, 1.0f);
    // Enough steps to keep omega times the step at 0.5 or less, up to 8. With omega 9.2 and dt 0.1
    // that makes 2 steps.
    s.steps = std::clamp(static_cast<int>(std::ceil(2.0f * s.omega * dt)), 1, 8);
    return s;
}

void Vegetation::Relax(float dt) {
    if (!active) return;
    const BendSpring spring = SpringFor(recover, bounce, dt);
    const float h = dt / static_cast<float>(spring.steps), w2 = spring.omega * spring.omega;
    const float damping = 2.0f * spring.zeta * spring.omega;
    int count = 0;
    for (int k = 0; k < kGridCells; ++k) {
        // Cells stamped this frame are held as they are, and their mark is taken off so that they
        // spring from the next frame unless stamped again.
        if (touched[k]) {
            touched[k] = 0;
            ++count;
            continue;
        }
        glm::vec2& p = push_grid[k];
        glm::vec2& v = velocity_grid[k];
        if (p == glm::vec2(0.0f) && v == glm::vec2(0.0f)) continue;
        for (int n = 0; n < spring.steps; ++n) {
            // The velocity is updated first and the position then uses the new value; this order
            // keeps the spring steadier than using the old velocity.
            v += (-w2 * p - damping * v) * h;
            p += v * h;
        }
        if (glm::dot(p, p) > 1.0f) p = glm::normalize(p);
        // Snapping tiny remainders to exact zero lets the count reach 0, which ends the work until
        // the next stamp.
        if (glm::dot(p, p) < 1e-6f && glm::dot(v, v) < 1e-5f) p = v = glm::vec2(0.0f);
        else ++count;
    }
    bent_cells = count;
    active = count > 0;
    dirty = true;
}

void Vegetation::AddTrailPoint(const WakeCandidate& c, float s) {
    WakeTrail& trail = trails[c.entity];
    // At most one point every 0.1 s for each mover. Index 0 is the newest.
    if (trail.count > 0 && clock - static_cast<double>(trail.where[0].z) < 0.1) return;
    // Shifts from the back so that nothing is overwritten before it is copied; a full trail loses
    // its oldest point.
    for (int k = std::min(trail.count, WakeTrail::kPoints - 1); k > 0; --k) {
        trail.where[k] = trail.where[k - 1];
        trail.how[k] = trail.how[k - 1];
    }
    trail.count = std::min(trail.count + 1, WakeTrail::kPoints);
    // Holds x, z, the time of the point and the wake's width, which grows with the body's radius
    // and speed.
    trail.where[0] = glm::vec4(c.position.x, c.position.z, static_cast<float>(clock), 2.0f + c.radius + 0.25f * s);
    // The third number is the strength. With wake_speed 5 and s = 7.5 it is (7.5 - 3.5) * 0.125 =
    // 0.5, times wake.
    trail.how[0] = glm::vec4(c.velocity.x, c.velocity.z, std::clamp((s - 0.7f * wake_speed) * 0.125f, 0.0f, 1.5f) * wake, 0.0f);
}

// Points older than 1.05 s go from the tail, where the oldest are. Trails left empty are erased,
// so WriteWakes can rely on where[0].
void Vegetation::DropOldTrailPoints() {
    for (auto it = trails.begin(); it != trails.end();) {
        WakeTrail& t = it->second;
        while (t.count > 0 && clock - static_cast<double>(t.where[t.count - 1].z) > 1.05) --t.count;
        it = t.count == 0 ? trails.erase(it) : std::next(it);
    }
}

// The nearest trails within range, at most two and at least 2 m apart, into the GPU block.
int Vegetation::WriteWakes(const glm::vec3& p) {
    std::vector<std::pair<float, const WakeTrail*>> order;
    for (const auto& [entity, t] : trails) {
        const float dx = t.where[0].x - p.x, dz = t.where[0].y - p.z;
        order.emplace_back(dx * dx + dz * dz, &t);
    }
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<const WakeTrail*> taken;
    for (const auto& [d2, t] : order) {
        // The list is sorted by distance, so the first trail out of range ends the search.
        if (taken.size() == 2 || d2 > range * range) break;
        const bool near_taken = std::any_of(taken.begin(), taken.end(), [t = t](const WakeTrail* o) {
            const glm::vec2 d = glm::vec2(t->where[0]) - glm::vec2(o->where[0]);
            return glm::dot(d, d) < 4.0f;
        });
        if (!near_taken) taken.push_back(t);
    }
    int n = 0;
    for (const WakeTrail* t : taken)
        for (int k = 0; k < t->count && n < kMaxWakePoints; ++k, ++n) {
            const glm::vec4& w = t->where[k];
            // The stored time becomes an age, two entries per point, so the block must be written
            // again each frame while a wake lives.
            gpu[kWakeBase + 2 * n] = glm::vec4(w.x, w.y, static_cast<float>(clock - static_cast<double>(w.z)), w.w);
            gpu[kWakeBase + 2 * n + 1] = t->how[k];
        }
    return n;
}

void Vegetation::UpdateWakes(const std::vector<WakeCandidate>& candidates, const glm::vec3& p, float dt) {
    clock += dt;
    for (const WakeCandidate& c : candidates) {
        const float s = std::sqrt(c.velocity.x * c.velocity.x + c.velocity.z * c.velocity.z);
        if (wake <= 0.0f || s < wake_speed) continue;
        AddTrailPoint(c, s);
    }
    DropOldTrailPoints();
    const int written = WriteWakes(p);
    // The test on the last count gives one more upload after the final wake has gone; otherwise
    // its points would stay in the block.
    if (written > 0 || last_wake_points_ > 0) dirty = true;
    wake_points = last_wake_points_ = written;
}

void Vegetation::Upload() {
    if (!dirty) return;
    // Goes up once for each rebuilt block, so a reader can compare it to see whether the contents
    // changed.
    ++version;
    dirty = false;
    gpu[0] = glm::vec4(static_cast<float>(corner_x), static_cast<float>(corner_z), kCellSize, static_cast<float>(kCells));
    const bool trampling = on && active && corner_x != kNoCorner;
    gpu[1] = glm::vec4(trampling || wake_points > 0 ? 1.0f : 0.0f, static_cast<float>(wake_points), 0.0f, 0.0f);
    if (trampling) {
        // Two cells share one vec4, in slot order and not world order, so a reader has to wrap
        // world cells just as SlotOf does.
        for (int k = 0; k < kGridCells / 2; ++k)
            gpu[2 + k] = glm::vec4(push_grid[2 * k], push_grid[2 * k + 1]);
        cells_cleared = false;
    } else if (!cells_cleared) {
        // The zeros are written once; cells_cleared spares later uploads the fill until trampling
        // resumes.
        std::fill(gpu.begin() + 2, gpu.begin() + 2 + kGridCells / 2, glm::vec4(0.0f));
        cells_cleared = true;
    }
}

// Blends the four nearest cells by distance from their centres, which lie half a cell in. At x =
// 1, g.x is 1.5, halfway between cells 1 and 2, whose centres are at 0.75 and 1.25.
glm::vec2 Vegetation::PushAt(float x, float z) const {
    if (corner_x == kNoCorner || !std::isfinite(x) || !std::isfinite(z) || std::abs(x) > 1e8f || std::abs(z) > 1e8f)
        return glm::vec2(0.0f);
    const glm::vec2 g(2.0f * x - 0.5f, 2.0f * z - 0.5f);
    const glm::vec2 fl = glm::floor(g), f = g - fl;
    const int i0 = static_cast<int>(fl.x), j0 = static_cast<int>(fl.y);
    auto cell = [&](int i, int j) {
        // Outside the window the push is zero. Without this test SlotOf would wrap round to an
        // unrelated cell.
        if (i < corner_x || i > corner_x + kCells - 1 || j < corner_z || j > corner_z + kCells - 1) return glm::vec2(0.0f);
        return push_grid[SlotOf(i, j)];
    };
    const glm::vec2 a = cell(i0, j0), b = cell(i0 + 1, j0), c = cell(i0, j0 + 1), d = cell(i0 + 1, j0 + 1);
    return glm::mix(glm::mix(a, b, f.x), glm::mix(c, d, f.x), f.y);
}

int Vegetation::SetBendable(Scene& scene, const std::string& name, bool turn_on, float sway, float stiffness, float flutter) {
    const std::string lower = Lower(name);
    // A name has one rule at a time, so this also replaces a rule made by SetSway.
    std::erase_if(rules, [&](const BendRule& r) { return r.name == lower; });
    rules.push_back({lower, turn_on, sway, stiffness, flutter, false});
    const int matched = ApplyRules(scene, &lower);
    // An off rule acts once and is dropped, while an on rule stays and is applied again at each
    // mover refresh.
    if (!turn_on) std::erase_if(rules, [&](const BendRule& r) { return r.name == lower; });
    return matched;
}

int Vegetation::SetSway(Scene& scene, const std::string& name, float sway, float stiffness, float flutter) {
    const std::string lower = Lower(name);
    std::erase_if(rules, [&](const BendRule& r) { return r.name == lower; });
    rules.push_back({lower, false, sway, stiffness, flutter, true});
    return ApplyRules(scene, &lower);
}

// With a name, applies that name's rule alone, otherwise all of them in the order they were added.
// The result counts renderers with at least one matching material, not materials.
int Vegetation::ApplyRules(Scene& scene, const std::string* name) {
    int matched = 0;
    for (entt::entity e : scene.registry.view<MeshRenderer>()) {
        bool match = false;
        ForEachMaterial(scene.registry.get<MeshRenderer>(e), [&](Material& m) {
            if (!RuleMayChange(m.motion)) return;
            const std::string lower = Lower(m.name);
            for (const BendRule& rule : rules) {
                if (name && rule.name != *name) continue;
                // A rule matches any material whose lowercase name contains its own: "grass"
                // matches "Tall_Grass_01". An empty name matches every material.
                if (!rule.name.empty() && lower.find(rule.name) == std::string::npos) continue;
                ApplyRule(rule, m.motion);
                match = true;
            }
        });
        if (match) ++matched;
    }
    bendable_meshes = CountBendableMeshes(scene);
    return matched;
}

int Vegetation::CountBendableMeshes(Scene& scene) const {
    int n = 0;
    for (entt::entity e : scene.registry.view<MeshRenderer>()) {
        bool bendable = false;
        ForEachMaterial(scene.registry.get<MeshRenderer>(e), [&](Material& m) { bendable |= m.motion.x == float(MotionBend); });
        if (bendable) ++n;
    }
    return n;
}

void Vegetation::AddPush(const glm::vec3& position, float radius, const glm::vec3& velocity, float amount) {
    // An infinite amount passes and is clamped to 0..1, but NaN would survive the clamp, so it is
    // refused here.
    if (!Finite(position) || !std::isfinite(radius) || !Finite(velocity) || std::isnan(amount)) return;
    // The push waits for the next Update, which stamps it if bending is on and then empties the
    // queue.
    pushes.push_back({position, velocity, std::max(0.05f, radius), std::clamp(amount, 0.0f, 1.0f)});
}

} // namespace kx
