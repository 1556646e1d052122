// Damageable objects: the hit, the dents and the meshes they bend, the damage level, repair.
#include <algorithm>
#include <cmath>

#include <glm/gtc/matrix_inverse.hpp>
#include <nlohmann/json.hpp>

#include "physics/Damage.h"
#include "physics/DamageNet.h"
#include "physics/PhysicsWorld.h"
#include "render_data/Mesh.h"
#include "scene/components/Physics.h"
#include "scene/components/Render.h"
#include "scene/components/Transform.h"
#include "scene/components/Vehicles.h"
#include "scene/NodeExtras.h"
#include "scene/Scene.h"

namespace kx {

// An existing component keeps its health, dents and meshes; only the four settings are replaced,
// so this can be called again on a damaged object.
void Damage::MakeDamageable(Scene& scene, entt::entity entity, const DamageableSettings& settings) {
    if (!scene.registry.valid(entity)) return;
    Damageable& d = scene.registry.get_or_emplace<Damageable>(entity);
    d.strength = settings.strength;
    d.toughness = settings.toughness;
    d.max_depth = settings.max_depth;
    d.radius = settings.radius;
}

// A hinged part answers for its owner before its parents are looked at, so hits on a dangling door
// still damage the car. Once lost, it goes by its own parents like any other entity. The limit on
// levels also ends the walk if the parents form a loop.
entt::entity Damage::RootOf(const Scene& scene, entt::entity entity) const {
    const Registry& registry = scene.registry;
    if (!registry.valid(entity)) return entt::null;
    if (const DamagePart* part = registry.try_get<DamagePart>(entity);
        part && part->hinged && !part->lost && registry.valid(part->owner))
        return part->owner;
    entt::entity at = entity;
    for (int level = 0; level < kMaxRootDepth && registry.valid(at); ++level) {
        if (registry.all_of<Damageable>(at)) return at;
        const Parent* parent = registry.try_get<Parent>(at);
        if (!parent) break;
        at = parent->parent;
    }
    return entt::null;
}

float Damage::MassOf(const Scene& scene, entt::entity entity) {
    // Only a dynamic body's mass is the object's: static and kinematic bodies carry the
    // component's default of 1 kg, which would make a wall as frail as a bottle.
    const PhysicsBody* body = scene.registry.valid(entity) ? scene.registry.try_get<PhysicsBody>(entity) : nullptr;
    const bool real = body && body->motion == BodyMotion::Dynamic && body->mass > 0.0f;
    return real ? body->mass : kMassWithoutBody;
}

std::string Damage::NameOf(const Scene& scene, entt::entity entity) {
    const NameComponent* name = scene.registry.valid(entity) ? scene.registry.try_get<NameComponent>(entity) : nullptr;
    return name ? name->name : std::string();
}

// The root is resolved here, so callers may pass a mesh, a part or the object itself. A machine
// without authority changes nothing locally: it sends the hit and waits for the host's delta to
// come back through ApplyNetState.
void Damage::ApplyHit(Scene& scene, PhysicsWorld* physics, DamageEvents* events, entt::entity entity,
                      const glm::vec3& point, float strength, float radius, float time) {
    const entt::entity object = RootOf(scene, entity);
    if (object == entt::null) return;
    if (!IsAuthority(scene, object)) {
        if (network) network->SendDamage(object, point, strength, radius);
        return;
    }
    nlohmann::json result = nlohmann::json::object();
    HitObject(scene, physics, events, object, point, strength, radius, time, result);
    // A hit below the dent threshold that detached nothing is not shared. It may still have added
    // to a part's damage_taken, which stays on this machine.
    if (!result["dents"].empty() || !result["parts"].empty()) PublishState(scene, object, DeltaToShare(scene, object, result));
}

// What the other players get of a hit: each dent as the object now keeps it (a hit merged into an
// older dent sends that dent, deepened), so a client that overwrites dents by position ends with
// the host's list, not one more for every merge.
nlohmann::json Damage::DeltaToShare(const Scene& scene, entt::entity object, const nlohmann::json& result) {
    const Damageable* d = scene.registry.try_get<Damageable>(object);
    if (!d || !result.contains("dents")) return result;
    nlohmann::json delta = result;
    for (nlohmann::json& hit : delta["dents"]) {
        const std::optional<Dent> made = DentFromJson(hit);
        if (!made) continue;
        // The same distance rule as MakeDent's merge finds the dent that took the hit in. Equal
        // points are accepted too, which finds the dent even if its radius is 0.
        const auto kept = std::find_if(d->dents.begin(), d->dents.end(), [&](const Dent& dent) {
            return glm::distance(dent.point, made->point) < 0.3f * dent.radius || dent.point == made->point;
        });
        if (kept != d->dents.end()) hit = DentToJson(*kept);
    }
    return delta;
}

// Example with no settings and 800 kg: the threshold is 1600 and the toughness 20000. A hit of
// 5600 has an excess of 4000, so health drops by 0.2. A hit of 1600 or less makes no dent, but can
// still break parts off.
void Damage::HitObject(Scene& scene, PhysicsWorld* physics, DamageEvents* events, entt::entity object,
                       const glm::vec3& point, float strength, float radius, float time, nlohmann::json& result) {
    result = {{"dents", nlohmann::json::array()}, {"parts", nlohmann::json::array()}};
    if (!scene.registry.all_of<Damageable>(object)) return;
    const float mass = MassOf(scene, object);
    const Damageable& settings = scene.registry.get<Damageable>(object);
    const float threshold = settings.strength > 0.0f ? settings.strength : 2.0f * mass;
    const float toughness = settings.toughness > 0.0f ? settings.toughness : 25.0f * mass;
    const float excess = strength - threshold;
    bool gave_way = false;
    // Parts come before the dent and get the full strength, not the excess, so many weak hits can
    // wear a part down without denting the body. The figures above are worked out first, so the
    // settings reference isn't needed after a detach.
    HitParts(scene, physics, events, object, point, strength, time, result["parts"], gave_way);
    if (excess > 0.0f) {
        MakeDent(scene, object, point, excess, radius, result["dents"]);
        Damageable& d = scene.registry.get<Damageable>(object);
        d.health = std::max(0.0f, d.health - excess / toughness);
        ApplyDents(scene, object);
    } else if (!gave_way) {
        // Nothing gave way, so the delta has no "health" and scripts hear nothing of the hit.
        return;
    }
    UpdateLevel(scene, object);
    result["health"] = scene.registry.get<Damageable>(object).health;
    FireDamaged(scene, events, object, strength, &point);
}

void Damage::HitParts(Scene& scene, PhysicsWorld* physics, DamageEvents* events, entt::entity object,
                      const glm::vec3& point, float strength, float time, nlohmann::json& parts, bool& gave_way) {
    // The parts hit are collected first because DetachPart changes components that the view and
    // the lookups read.
    std::vector<entt::entity> hit;
    for (const entt::entity e : scene.registry.view<DamagePart>()) {
        const DamagePart& part = scene.registry.get<DamagePart>(e);
        if (part.lost || (RootOf(scene, e) != object && part.owner != object)) continue;
        glm::vec3 lo, hi;
        if (!PartBounds(scene, e, lo, hi)) continue;
        const glm::vec3 q = glm::vec3(glm::inverse(scene.WorldMatrix(e)) * glm::vec4(point, 1.0f));
        // The point is tested in the part's own space against its box grown by 0.4 on every side,
        // since a contact often lies a little off the part's meshes. One hit can therefore count
        // for several neighbouring parts.
        const glm::vec3 grow(0.4f);
        if (glm::any(glm::lessThan(q, lo - grow)) || glm::any(glm::greaterThan(q, hi + grow))) continue;
        hit.push_back(e);
    }
    const bool has_body = physics && physics->HasBody(object);
    for (const entt::entity e : hit) {
        DamagePart& part = scene.registry.get<DamagePart>(e);
        // Damage adds up over hits: with a strength of 400, a first hit of 250 leaves the part on
        // and a second one brings it to 500, so it gives way.
        part.damage_taken += strength;
        if (part.damage_taken < part.strength) continue;
        gave_way = true;
        // The name is copied before the detach, so the entry doesn't depend on the part's state
        // afterwards.
        const std::string name = NameOf(scene, e);
        // The hinge is a step between attached and lost. A part that already hangs, has no hinge
        // setting, or whose object has no physics body to hang on is knocked off instead.
        if (part.hinge && !part.hinged && has_body) {
            if (DetachPart(scene, physics, events, e, point, 0.0f, time)) parts.push_back({name, "hinge"});
        } else if (DetachPart(scene, physics, events, e, point, strength, time)) {
            parts.push_back({name, "lost"});
        }
    }
}

// Needs PrepareMeshes to have run, since it reads the object's mesh copies. The bounds are brought
// into the object's space, where dents are kept.
glm::vec3 Damage::MeshCentre(const Scene& scene, entt::entity object) const {
    const Damageable& d = scene.registry.get<Damageable>(object);
    const glm::mat4 to_object = glm::inverse(scene.WorldMatrix(object));
    // The box starts inside out, so if no mesh widens it, lo stays above hi and the object's
    // origin is returned.
    glm::vec3 lo(1e30f), hi(-1e30f);
    for (const DentedMesh& m : d.meshes) {
        if (!scene.registry.valid(m.entity) || !m.mesh) continue;
        const glm::mat4 r = to_object * scene.WorldMatrix(m.entity);
        const glm::vec3 a = glm::vec3(r * glm::vec4(m.mesh->bounds_min, 1.0f));
        const glm::vec3 b = glm::vec3(r * glm::vec4(m.mesh->bounds_max, 1.0f));
        lo = glm::min(lo, a);
        hi = glm::max(hi, b);
    }
    return lo.x <= hi.x ? (lo + hi) * 0.5f : glm::vec3(0.0f);
}

// Dents are kept in the object's space, so they move with it. The push goes from the hit towards
// the centre of the meshes, which makes it point inwards from whichever side was hit.
void Damage::MakeDent(Scene& scene, entt::entity object, const glm::vec3& point, float excess, float radius,
                      nlohmann::json& dents) {
    PrepareMeshes(scene, object);
    const float mass = MassOf(scene, object);
    const glm::vec3 local = glm::vec3(glm::inverse(scene.WorldMatrix(object)) * glm::vec4(point, 1.0f));
    const glm::vec3 towards = MeshCentre(scene, object) - local;
    const glm::vec3 direction = glm::length(towards) > 0.001f ? glm::normalize(towards) : glm::vec3(0.0f, -1.0f, 0.0f);
    Damageable& d = scene.registry.get<Damageable>(object);
    // With 800 kg, an excess of 4000 is half of 10 times the mass, so the depth is half of
    // max_depth: 0.15 of 0.3. The lower bound of 0.08 keeps a dent from a hit just over the
    // threshold visible.
    const float depth = std::clamp(excess / (10.0f * mass), 0.08f, 1.0f) * d.max_depth;
    // A radius that isn't given grows with the excess from one to two times the object's radius:
    // 4000 over 16000 gives 1.25 times 0.8, which is 1.0.
    const float dent_radius = radius > 0.0f ? radius : (1.0f + std::clamp(excess / (20.0f * mass), 0.0f, 1.0f)) * d.radius;
    // A hit within 0.3 of an existing dent's radius deepens that dent instead of adding one, so
    // repeated hits on one spot don't use up the list. The older dent keeps its point and
    // direction, and its depth stops at max_depth.
    const auto near = std::find_if(d.dents.begin(), d.dents.end(), [&](const Dent& dent) {
        return glm::distance(dent.point, local) < 0.3f * dent.radius;
    });
    if (near != d.dents.end()) {
        near->depth = std::min(near->depth + depth, d.max_depth);
        near->radius = std::max(dent_radius, near->radius);
    } else {
        // Makes room by dropping the oldest dents, so the list never exceeds 64. Their push
        // disappears at the next ApplyDents, as the meshes are rebuilt from the whole list.
        if (d.dents.size() >= kMaxDents) d.dents.erase(d.dents.begin(), d.dents.end() - (kMaxDents - 1));
        d.dents.push_back(Dent{local, direction, depth, dent_radius});
    }
    // The hit's own dent is reported even after a merge; DeltaToShare replaces it with the merged
    // one before it is sent.
    dents.push_back(DentToJson(Dent{local, direction, depth, dent_radius}));
}

namespace {

// Whether the mesh entity's nearest damageable (itself not counted) up its parents is the object.
bool BelongsTo(const Scene& scene, entt::entity entity, entt::entity object) {
    entt::entity at = entity;
    for (int level = 0; level < Damage::kMaxRootDepth && scene.registry.valid(at); ++level) {
        // Tested before the check for other damageables, because the object itself carries that
        // component and would otherwise end the walk with false.
        if (at == object) return true;
        if (at != entity && scene.registry.all_of<Damageable>(at)) return false;
        const Parent* parent = scene.registry.try_get<Parent>(at);
        if (!parent) return false;
        at = parent->parent;
    }
    return false;
}

} // namespace

// The copies are needed because a mesh can be shared: bending the original would dent every object
// that draws it. Meshes added to the object after the first call are not picked up. Skinned meshes
// and templates are left out.
void Damage::PrepareMeshes(Scene& scene, entt::entity object) {
    Damageable& d = scene.registry.get<Damageable>(object);
    if (d.meshes_ready) return;
    // Set before the search, so an object without meshes isn't searched again at every hit.
    d.meshes_ready = true;
    std::vector<entt::entity> gathered;
    for (const entt::entity e : scene.registry.view<MeshRenderer>(entt::exclude<Template, Skin>))
        if (BelongsTo(scene, e, object)) gathered.push_back(e);
    std::vector<DentedMesh> copies;
    for (const entt::entity e : gathered) {
        MeshRenderer& renderer = scene.registry.get<MeshRenderer>(e);
        for (std::size_t i = 0; i < renderer.parts.size(); ++i) {
            const std::shared_ptr<Mesh>& source = renderer.parts[i].mesh;
            if (!source || source->vertices.empty()) continue;
            auto copy = std::make_shared<Mesh>(source->vertices, source->indices);
            copy->dynamic = true;
            renderer.parts[i].mesh = copy;
            // The copy's undented vertices are stored as the rest shape. ApplyDents always starts
            // from them and Repair returns to them, so they must not change.
            copies.push_back(DentedMesh{e, static_cast<std::int32_t>(i), copy, copy->vertices});
        }
        // Dents bend only the copies in parts, so the levels of detail, which would show other
        // meshes, are dropped.
        renderer.lods.clear();
        // Patching an existing component notifies EnTT's update listeners, as emplacing a new one
        // notifies the construction listeners.
        if (scene.registry.all_of<Deforming>(e))
            scene.registry.patch<Deforming>(e);
        else
            scene.registry.emplace<Deforming>(e);
    }
    Damageable& after = scene.registry.get<Damageable>(object);
    for (DentedMesh& m : copies) after.meshes.push_back(std::move(m));
}

namespace {

// The dents filed by a uniform grid of cells as wide as the widest dent, so that a vertex looks
// only at the dents of its own cell; each cell lists its dents in the dents' order, so the pushes
// add up in the same order as over the whole list.
class DentGrid {
public:
    static constexpr int kMaxCells = 32;  // a side

    // The grid keeps a reference to the list, so the dents must outlive it and stay unchanged
    // while it is in use; ApplyDents builds a new one on each call.
    explicit DentGrid(const std::vector<Dent>& dents) : dents_(dents) {
        float widest = 0.0f;
        glm::vec3 lo(1e30f), hi(-1e30f);
        for (const Dent& d : dents) {
            // Written as a negated comparison so that a NaN radius is skipped along with 0 and
            // negative ones.
            if (!(d.radius > 0.0f)) continue;
            widest = std::max(widest, d.radius);
            lo = glm::min(lo, d.point - glm::vec3(d.radius));
            hi = glm::max(hi, d.point + glm::vec3(d.radius));
        }
        if (widest <= 0.0f) return;
        origin_ = lo;
        // Normally a cell is as wide as the widest dent, but it grows when the box would need more
        // than 32 cells a side: a span of 64 with dents of 0.8 gives cells of 2.
        cell_ = std::max({widest, (hi.x - lo.x) / kMaxCells, (hi.y - lo.y) / kMaxCells, (hi.z - lo.z) / kMaxCells});
        // One dent of radius 0.8 spans 1.6, which makes 2 + 1 = 3 cells a side. The extra cell
        // holds the upper edge.
        size_ = glm::min(glm::ivec3((hi - lo) / cell_) + 1, glm::ivec3(kMaxCells));
        cells_.resize(static_cast<std::size_t>(size_.x) * size_.y * size_.z);
        for (std::size_t i = 0; i < dents.size(); ++i) {
            const Dent& d = dents[i];
            if (!(d.radius > 0.0f)) continue;
            // A dent is filed in each cell its bounding box touches, not just the one with its
            // centre. That is why Displacement can look in a single cell without missing a dent.
            const glm::ivec3 a = Cell(d.point - glm::vec3(d.radius)), b = Cell(d.point + glm::vec3(d.radius));
            for (int z = a.z; z <= b.z; ++z)
                for (int y = a.y; y <= b.y; ++y)
                    for (int x = a.x; x <= b.x; ++x) cells_[Index(x, y, z)].push_back(static_cast<std::uint32_t>(i));
        }
    }
    // The sum of the dents' pushes on a point of the object's space, at most `max_depth` long.
    glm::vec3 Displacement(const glm::vec3& p, float max_depth) const {
        glm::vec3 sum(0.0f);
        if (cells_.empty()) return sum;
        const glm::vec3 at = (p - origin_) / cell_;
        // Outside the grid no dent reaches, so the push is zero. The test also keeps the index
        // below within the array.
        if (at.x < 0.0f || at.y < 0.0f || at.z < 0.0f || at.x >= size_.x || at.y >= size_.y || at.z >= size_.z)
            return sum;
        for (const std::uint32_t i : cells_[Index(int(at.x), int(at.y), int(at.z))]) {
            const Dent& dent = dents_[i];
            const glm::vec3 offset = dent.point - p;
            const float squared = glm::dot(offset, offset);
            if (!(squared < dent.radius * dent.radius)) continue;  // the root only for the dents that reach
            // The push fades with the square of the remaining distance: at 0.4 from a dent of
            // radius 0.8 and depth 0.3, fall is 0.5 and the push 0.25 * 0.3 = 0.075. It reaches 0
            // smoothly at the rim, so no edge shows there.
            const float fall = 1.0f - std::sqrt(squared) / dent.radius;
            sum += fall * fall * dent.depth * dent.direction;
        }
        const float length = glm::length(sum);
        // Overlapping dents add up, so the total is shortened to max_depth with its direction
        // kept.
        if (length > max_depth && length > 0.0f) sum *= max_depth / length;
        return sum;
    }

private:
    glm::ivec3 Cell(const glm::vec3& p) const {
        // The clamp takes care of the box's edges, where rounding or the cap of 32 cells could
        // give an index just outside the grid.
        return glm::clamp(glm::ivec3(glm::floor((p - origin_) / cell_)), glm::ivec3(0), size_ - 1);
    }
    std::size_t Index(int x, int y, int z) const {
        return (static_cast<std::size_t>(z) * size_.y + y) * size_.x + x;
    }

    const std::vector<Dent>& dents_;
    glm::vec3 origin_{0.0f};
    float cell_ = 1.0f;
    glm::ivec3 size_{0};
    std::vector<std::vector<std::uint32_t>> cells_;
};

// Only moved vertices get a new normal; the rest keep the authored one, hard edges included. All
// three vectors must match in length: vertices, rest and moved are indexed together.
void RecomputeNormals(std::vector<Vertex>& vertices, const std::vector<Vertex>& rest,
                      const std::vector<std::uint32_t>& indices, const std::vector<char>& moved) {
    std::vector<glm::vec3> sums(vertices.size(), glm::vec3(0.0f));
    // Without indices, each three vertices in a row form a triangle.
    const std::size_t triangles = (indices.empty() ? vertices.size() : indices.size()) / 3;
    for (std::size_t t = 0; t < triangles; ++t) {
        const std::size_t i0 = indices.empty() ? 3 * t : indices[3 * t];
        const std::size_t i1 = indices.empty() ? 3 * t + 1 : indices[3 * t + 1];
        const std::size_t i2 = indices.empty() ? 3 * t + 2 : indices[3 * t + 2];
        if (i0 >= vertices.size() || i1 >= vertices.size() || i2 >= vertices.size()) continue;
        // A triangle with one moved corner is enough to count, so the sum of a moved vertex
        // includes all its triangles. Sums of unmoved vertices may be partial and are not used
        // below.
        if (!moved[i0] && !moved[i1] && !moved[i2]) continue;
        const glm::vec3& a = vertices[i0].position;
        // The cross product isn't normalized: its length is twice the triangle's area, so larger
        // triangles weigh more in the vertex normal.
        const glm::vec3 n = glm::cross(vertices[i1].position - a, vertices[i2].position - a);
        sums[i0] += n;
        sums[i1] += n;
        sums[i2] += n;
    }
    for (std::size_t i = 0; i < vertices.size(); ++i) {
        // If the triangles around a vertex have collapsed or cancel out, the sum is too short to
        // normalize and the rest normal stays.
        if (!moved[i] || glm::dot(sums[i], sums[i]) <= 1e-12f) continue;
        glm::vec3 n = glm::normalize(sums[i]);
        // Turned to the side of the rest normal, so the result doesn't depend on the winding of
        // the triangles.
        if (glm::dot(n, rest[i].normal) < 0.0f) n = -n;
        vertices[i].normal = n;
    }
}

} // namespace

// Each call starts from the rest vertices and adds all the dents, so calling it twice changes
// nothing and a removed dent leaves no trace. The dents must be up to date before the call.
void Damage::ApplyDents(Scene& scene, entt::entity object) {
    const Damageable& d = scene.registry.get<Damageable>(object);
    const glm::mat4 to_object = glm::inverse(scene.WorldMatrix(object));
    const DentGrid grid(d.dents);
    for (const DentedMesh& m : d.meshes) {
        if (!scene.registry.valid(m.entity) || !m.mesh) continue;
        const glm::mat4 r = to_object * scene.WorldMatrix(m.entity);
        // The push is found in the object's space but added in the mesh's. Only the 3x3 part is
        // used because a push is a direction with a length, which a translation must not shift.
        const glm::mat3 back = glm::mat3(glm::inverse(r));
        // A mesh in the object's own space skips two matrix products per vertex.
        const bool own_space = r == glm::mat4(1.0f);
        std::vector<Vertex> vertices = m.rest;
        std::vector<char> moved(vertices.size(), 0);
        bool any = false;
        for (std::size_t i = 0; i < vertices.size(); ++i) {
            const glm::vec3& v = m.rest[i].position;
            const glm::vec3 push = grid.Displacement(own_space ? v : glm::vec3(r * glm::vec4(v, 1.0f)), d.max_depth);
            if (glm::length(push) < 1e-5f) continue;
            vertices[i].position = v + (own_space ? push : back * push);
            moved[i] = 1;
            any = true;
        }
        if (any) {
            RecomputeNormals(vertices, m.rest, m.mesh->indices, moved);
            ComputeTangents(vertices, m.mesh->indices);
            m.mesh->UpdateVertices(vertices);
        } else if (m.mesh->vertices.size() == m.rest.size()) {
            m.mesh->UpdateVertices(m.rest);
        }
    }
}

// Everything is derived afresh from health and dents, so it must be called after either changes,
// and calling it again is harmless. Without dents the level is 0 whatever the health.
void Damage::UpdateLevel(Scene& scene, entt::entity object) {
    Damageable& d = scene.registry.get<Damageable>(object);
    d.level = d.dents.empty() ? 0 : d.health < 0.2f ? 3 : d.health < 0.5f ? 2 : 1;
    Vehicle* vehicle = scene.registry.try_get<Vehicle>(object);
    if (!vehicle) return;
    float side = 0.0f;
    for (const Dent& dent : d.dents) side += (dent.point.x > 0.0f ? 1.0f : -1.0f) * dent.depth;
    // Full health gives 1, no health still leaves 0.35 so the vehicle can move; at 0.4 the factor
    // is 0.61.
    vehicle->throttle_factor = 0.35f + 0.65f * d.health;
    // Dents at positive x count against those at negative x by depth, so even damage on both sides
    // cancels out. The pull is limited to 0.12 and scaled by lost health: at 0.4 it is at most
    // 0.072, and at full health there is none.
    vehicle->steering_offset =
        -std::clamp(side / std::max(0.001f, d.max_depth), -1.0f, 1.0f) * 0.12f * (1.0f - d.health);
    // The wobble sets in below 0.6 health and grows evenly: 0.08 at 0.4, and 0.24 at 0.
    vehicle->steering_wobble = d.health < 0.6f ? (0.6f - d.health) * 0.4f : 0.0f;
}

// Call it after UpdateLevel, since the level is read from the component and not worked out here.
void Damage::FireDamaged(Scene& scene, DamageEvents* events, entt::entity object, float impulse,
                         const glm::vec3* point) {
    if (!events) return;
    const Damageable& d = scene.registry.get<Damageable>(object);
    nlohmann::json table = {{"health", d.health},       {"level", d.level},
                            {"impulse", impulse},       {"dents", d.dents.size()},
                            {"parts_lost", d.parts_lost}};
    // The point goes out with its axes rearranged so that height comes last: (1, 2, 3) becomes (1,
    // -3, 2). Without a point the key is left out.
    if (point) table["point"] = {point->x, -point->z, point->y};
    events->Damaged(object, table);
}

void Damage::Repair(Scene& scene, PhysicsWorld*, entt::entity entity) {
    const entt::entity object = RootOf(scene, entity);
    if (object == entt::null) return;
    Damageable& d = scene.registry.get<Damageable>(object);
    // The list is emptied before ApplyDents and health is set before UpdateLevel, as those two
    // calls turn the new values into the rest shape and a vehicle's full power.
    d.dents.clear();
    d.health = 1.0f;
    ApplyDents(scene, object);
    UpdateLevel(scene, object);
    std::vector<entt::entity> parts;
    for (const entt::entity e : scene.registry.view<DamagePart>()) {
        const DamagePart& part = scene.registry.get<DamagePart>(e);
        // Hanging parts are included, because RootOf leads them to their owner. They stay on their
        // hinge; only their damage count starts again.
        if (!part.lost && RootOf(scene, e) == object) parts.push_back(e);
    }
    for (const entt::entity e : parts) scene.registry.get<DamagePart>(e).damage_taken = 0.0f;
}

} // namespace kx
