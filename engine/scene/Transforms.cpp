// World transforms: composing local transforms up parent chains, and the per-pass cache.
#include "scene/Transforms.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#define GLM_ENABLE_EXPERIMENTAL
#include <glm/gtc/constants.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtx/matrix_decompose.hpp>

#include "base/JobPool.h"
#include "base/Profiler.h"
#include "render_data/Mesh.h"
#include "scene/Scene.h"
#include "scene/components/Physics.h"
#include "scene/components/Render.h"

namespace kx {

namespace {

constexpr int kMaxParentLinks = 64;

// parent × local for a local matrix made by Transform::Matrix, whose last row is (0, 0, 0, 1):
// the product glm's operator* gives, without the terms that row makes zero.
inline glm::mat4 TimesAffine(const glm::mat4& parent, const glm::mat4& local) {
    glm::mat4 r;
    for (int c = 0; c < 4; ++c) r[c] = parent[0] * local[c].x + parent[1] * local[c].y + parent[2] * local[c].z;
    r[3] += parent[3];
    return r;
}

// The storages one world-transform pass works on.
struct PassStorages {
    const Registry& registry;
    Storage<Transform>& transforms;
    Storage<WorldTransform>& worlds;
    Storage<Parent>& parents;
    std::uint32_t stamp;
};

// Brings an entity's WorldTransform up to date for this pass, following its parent first while
// fewer than 64 links were followed. The entity must hold a Transform and a WorldTransform.
WorldTransform& Resolve(PassStorages& ps, entt::entity e, int depth) {
    WorldTransform& wt = ps.worlds.get(e);
    if (wt.visited_pass == ps.stamp) return wt;
    const Transform& t = ps.transforms.get(e);

    bool recompute = false;
    entt::entity parentNow = entt::null;
    const WorldTransform* parentWorld = nullptr;
    if (const Parent* link = ps.parents.try_get(e); link && depth < kMaxParentLinks) {
        const entt::entity p = link->parent;
        if (ps.registry.valid(p) && ps.transforms.contains(p) && ps.worlds.contains(p)) {
            parentWorld = &Resolve(ps, p, depth + 1);
            parentNow = p;
            if (parentWorld->changed_pass == ps.stamp) recompute = true;
        }
    }
    if (entt::to_integral(parentNow) != entt::to_integral(wt.parent) || !(t == wt.local) || wt.changed_pass == 0) {
        recompute = true;
    }
    if (recompute) {
        wt.local = t;
        wt.parent = parentNow;
        wt.world = parentWorld ? TimesAffine(parentWorld->world, t.Matrix()) : t.Matrix();
        wt.changed_pass = ps.stamp;
    }
    wt.visited_pass = ps.stamp;
    return wt;
}

} // namespace

glm::mat4 Transform::Matrix() const {
    // translate(position) x rotate(rotation) x scale(scale), built column by column: the same
    // numbers as the three products, without the multiplications by 0 and 1.
    const glm::mat3 r = glm::mat3_cast(rotation);
    return glm::mat4(glm::vec4(r[0] * scale.x, 0.0f), glm::vec4(r[1] * scale.y, 0.0f), glm::vec4(r[2] * scale.z, 0.0f),
                     glm::vec4(position, 1.0f));
}

Transform Transform::FromMatrix(const glm::mat4& m) {
    Transform t;
    glm::vec3 scale, translation, skew;
    glm::vec4 perspective;
    glm::quat orientation;
    if (!glm::decompose(m, scale, orientation, translation, skew, perspective)) return t;
    t.position = translation;
    t.scale = scale;
    const float len = glm::length(orientation);
    t.rotation = len > 0.0f ? orientation / len : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    return t;
}

glm::quat MatrixRotation(const glm::mat4& m) {
    glm::mat3 r(m);
    for (int i = 0; i < 3; ++i) {
        const float len = glm::length(r[i]);
        if (len > 1e-8f) r[i] /= len;
    }
    const glm::quat q = glm::quat_cast(r);
    const float len = glm::length(q);
    if (!(len > 0.0f)) return glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    return q / len;
}

glm::vec3 MatrixScale(const glm::mat4& m) {
    return glm::vec3(glm::length(glm::vec3(m[0])), glm::length(glm::vec3(m[1])), glm::length(glm::vec3(m[2])));
}

glm::quat QuatFromBasis(const glm::mat4& m) {
    glm::mat3 r(m);
    for (int i = 0; i < 3; ++i) {
        const float len = glm::length(r[i]);
        if (len > 1e-8f) r[i] /= len;
    }
    // glm builds the quaternion from its largest component, as wanted.
    return NormalizedOrIdentity(glm::quat_cast(r));
}

glm::quat RotationBetween(const glm::vec3& from, const glm::vec3& to) {
    const float d = glm::dot(from, to);
    if (d >= 0.9999999f) return glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    if (d < -0.9999999f) {
        glm::vec3 axis = glm::cross(glm::vec3(0.0f, 0.0f, 1.0f), from);
        if (glm::dot(axis, axis) < 1.1920929e-7f) axis = glm::cross(glm::vec3(1.0f, 0.0f, 0.0f), from);
        return glm::angleAxis(glm::pi<float>(), glm::normalize(axis));
    }
    const float s = std::sqrt(2.0f * (1.0f + d));
    const glm::vec3 axis = glm::cross(from, to) / s;
    return glm::quat(s * 0.5f, axis.x, axis.y, axis.z);
}

glm::quat RotationBetweenDirections(const glm::vec3& from, const glm::vec3& to) {
    const float lf = glm::length(from), lt = glm::length(to);
    if (!(lf >= 1e-6f) || !(lt >= 1e-6f)) return glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    return RotationBetween(from / lf, to / lt);
}

float QuatAngle(const glm::quat& q) {
    if (std::abs(q.w) > 0.87758255f) {
        const float a = 2.0f * std::asin(std::min(1.0f, glm::length(glm::vec3(q.x, q.y, q.z))));
        return q.w < 0.0f ? glm::two_pi<float>() - a : a;
    }
    return 2.0f * std::acos(std::clamp(q.w, -1.0f, 1.0f));
}

glm::quat NormalizedOrIdentity(const glm::quat& q) {
    const float len = glm::length(q);
    if (!(len > 0.0f) || !std::isfinite(len)) return glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    return q / len;
}

glm::quat Scene::WorldRotation(entt::entity e) const { return NormalizedOrIdentity(MatrixRotation(WorldMatrix(e))); }

void Scene::SetWorldRotation(entt::entity e, const glm::quat& rotation) {
    if (!registry.valid(e)) return;
    Transform* t = registry.try_get<Transform>(e);
    if (!t) return;
    const entt::entity parent = ParentOf(e);
    const glm::quat parentRotation = parent == entt::null ? glm::quat(1.0f, 0.0f, 0.0f, 0.0f) : WorldRotation(parent);
    t->rotation = NormalizedOrIdentity(glm::inverse(parentRotation) * rotation);
}

void Scene::SetWorldPosition(entt::entity e, const glm::vec3& point) {
    if (!registry.valid(e)) return;
    Transform* t = registry.try_get<Transform>(e);
    if (!t) return;
    const entt::entity parent = ParentOf(e);
    const glm::mat4 parentWorld = parent == entt::null ? glm::mat4(1.0f) : WorldMatrix(parent);
    t->position = glm::vec3(glm::inverse(parentWorld) * glm::vec4(point, 1.0f));
}

glm::mat4 Scene::WorldMatrix(entt::entity e) const {
    if (!registry.valid(e)) return glm::mat4(1.0f);
    const Transform* t = registry.try_get<Transform>(e);
    if (!t) return glm::mat4(1.0f);
    glm::mat4 m = t->Matrix();
    entt::entity cur = e;
    for (int i = 0; i < kMaxParentLinks; ++i) {
        const Parent* link = registry.try_get<Parent>(cur);
        if (!link) break;
        const entt::entity p = link->parent;
        if (!registry.valid(p)) break;
        const Transform* pt = registry.try_get<Transform>(p);
        if (!pt) break;
        m = TimesAffine(pt->Matrix(), m);
        cur = p;
    }
    return m;
}

namespace {

// A rotation a transform's matrix turns by without stretching (its length 1 as far as a float
// holds it).
bool Unit(const glm::quat& q) { return std::fabs(glm::dot(q, q) - 1.0f) < 1e-6f; }

bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// The world pose composed from the transforms (Scene::WorldPose); false when it can't be.
bool ComposeWorldPose(const Registry& registry, entt::entity e, Transform& pose) {
    const Transform* t = registry.try_get<Transform>(e);
    if (!t || !(t->scale.x > 0.0f && t->scale.y > 0.0f && t->scale.z > 0.0f) || !Unit(t->rotation)) return false;
    pose = *t;
    // Up the chain as WorldMatrix goes; a parent of one positive scale keeps the pose a pose.
    entt::entity cur = e;
    for (int i = 0; i < kMaxParentLinks; ++i) {
        const Parent* link = registry.try_get<Parent>(cur);
        if (!link || !registry.valid(link->parent)) break;
        const Transform* up = registry.try_get<Transform>(link->parent);
        if (!up) break;
        const float s = up->scale.x;
        if (!(s > 0.0f) || up->scale.y != s || up->scale.z != s || !Unit(up->rotation)) return false;
        pose.position = up->position + up->rotation * (s * pose.position);
        pose.rotation = up->rotation * pose.rotation;
        pose.scale *= s;
        cur = link->parent;
    }
    // (Far from the scales a decomposition gives up on, answering them with the identity.)
    const float volume = pose.scale.x * pose.scale.y * pose.scale.z;
    if (!(volume > 1e-6f) || !std::isfinite(volume) || !Finite(pose.position)) return false;
    pose.rotation /= glm::length(pose.rotation);
    return true;
}

} // namespace

Transform Scene::WorldPose(entt::entity e) const {
    Transform pose;
    if (registry.valid(e) && ComposeWorldPose(registry, e, pose)) return pose;
    return Transform::FromMatrix(WorldMatrix(e));
}

void Scene::RefreshWorldChain(entt::entity e, int ancestors) {
    const Storage<Transform>* transforms = registry.find_storage<Transform>();
    Storage<WorldTransform>* worlds = registry.find_storage<WorldTransform>();
    const Storage<Parent>* parents = registry.find_storage<Parent>();
    if (!transforms || !worlds) return;
    const int links = std::clamp(ancestors, 0, kMaxParentLinks);
    const Transform* locals[kMaxParentLinks + 1];
    WorldTransform* stored[kMaxParentLinks + 1];
    int count = 0;
    glm::mat4 world(1.0f);
    // A storage holds no dead entity, so its look-up alone says whether the link is alive.
    for (entt::entity cur = e; cur != entt::null;) {
        const Transform* local = transforms->try_get(cur);
        if (!local) break;
        WorldTransform* world_here = worlds->try_get(cur);
        if (count > links) {
            world = world_here ? world_here->world : WorldMatrix(cur);
            break;
        }
        locals[count] = local;
        stored[count++] = world_here;
        const Parent* link = parents ? parents->try_get(cur) : nullptr;
        if (!link) break;
        cur = link->parent;
    }
    // Only the world matrix is written: a pass compares each Transform with the local it last
    // used, so the entities changed since then are still recomputed with their descendants.
    for (int i = count - 1; i >= 0; --i) {
        world = TimesAffine(world, locals[i]->Matrix());
        if (stored[i]) stored[i]->world = world;
    }
}

void Scene::SetWorldMatrix(entt::entity e, const glm::mat4& world) {
    if (!registry.valid(e)) return;
    Transform* t = registry.try_get<Transform>(e);
    if (!t) return;
    glm::mat4 local = world;
    if (const Parent* link = registry.try_get<Parent>(e); link && registry.valid(link->parent)) {
        local = glm::inverse(WorldMatrix(link->parent)) * world;
    }
    *t = Transform::FromMatrix(local);
}

void Scene::Unparent(entt::entity e) {
    if (!registry.valid(e)) return;
    const Parent* link = registry.try_get<Parent>(e);
    if (!link || !registry.all_of<Transform>(e)) return;
    const entt::entity former = link->parent;

    // Streaming membership: the first streamed cell root up the chain.
    entt::entity cur = former;
    for (int i = 0; i < kMaxParentLinks; ++i) {
        if (!registry.valid(cur)) break;
        if (registry.all_of<StreamCellRoot>(cur)) {
            registry.emplace_or_replace<CellMember>(e, CellMember{cur});
            break;
        }
        const Parent* up = registry.try_get<Parent>(cur);
        if (!up) break;
        cur = up->parent;
    }

    const Transform world = WorldPose(e);
    registry.emplace_or_replace<DetachedFrom>(e, DetachedFrom{former});
    registry.remove<Parent>(e);
    if (Transform* t = registry.try_get<Transform>(e)) *t = world;
}

bool Scene::HasStructure(entt::entity e) const {
    return registry.valid(e) && registry.all_of<Structure>(e);
}

bool Scene::MeshWorldBounds(entt::entity e, glm::vec3& min, glm::vec3& max) const {
    const MeshRenderer* renderer = registry.valid(e) ? registry.try_get<MeshRenderer>(e) : nullptr;
    if (!renderer) return false;
    glm::vec3 lo(1e30f), hi(-1e30f);
    bool any = false;
    for (const MeshPart& part : renderer->parts) {
        if (!part.mesh) continue;
        lo = glm::min(lo, part.mesh->bounds_min);
        hi = glm::max(hi, part.mesh->bounds_max);
        any = true;
    }
    if (!any) return false;
    const glm::mat4 world = WorldMatrix(e);
    min = glm::vec3(1e30f);
    max = glm::vec3(-1e30f);
    for (int corner = 0; corner < 8; ++corner) {
        const glm::vec3 local(corner & 1 ? hi.x : lo.x, corner & 2 ? hi.y : lo.y, corner & 4 ? hi.z : lo.z);
        const glm::vec3 p(world * glm::vec4(local, 1.0f));
        min = glm::min(min, p);
        max = glm::max(max, p);
    }
    return true;
}

namespace {

// Every Transform gets a WorldTransform.
void AdoptOrphans(Registry& registry) {
    std::vector<entt::entity> orphans;
    for (entt::entity e : registry.view<Transform>(entt::exclude<WorldTransform>)) orphans.push_back(e);
    for (entt::entity e : orphans) registry.emplace<WorldTransform>(e);
}

// A root's world is its local matrix; computed again only when its local changed.
// Whether a root's world was made from its local as it is now.
inline bool RootIsStill(const Transform& t, const WorldTransform& wt) {
    return t == wt.local && wt.parent == entt::null && wt.changed_pass != 0;
}

inline void UpdateRoot(const Transform& t, WorldTransform& wt, std::uint32_t stamp) {
    if (RootIsStill(t, wt)) {
        wt.visited_pass = stamp;
        return;
    }
    wt.local = t;
    wt.parent = entt::null;
    wt.world = t.Matrix();
    wt.visited_pass = stamp;
    wt.changed_pass = stamp;
}

// Still roots on this thread, the moved ones on the pool: storages don't change size while it runs.
void UpdateRoots(Registry& registry, std::uint32_t stamp) {
    std::vector<entt::entity> moved;
    Storage<Transform>& transforms = registry.storage<Transform>();
    Storage<WorldTransform>& worlds = registry.storage<WorldTransform>();
    for (entt::entity e : registry.view<Transform>(entt::exclude<Parent>)) {
        WorldTransform* wt = worlds.try_get(e);
        if (!wt) continue;
        if (RootIsStill(transforms.get(e), *wt)) {
            wt->visited_pass = stamp;
        } else {
            moved.push_back(e);
        }
    }
    JobPool::ParallelFor(moved.size(), 512, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t i = begin; i < end; ++i) UpdateRoot(transforms.get(moved[i]), worlds.get(moved[i]), stamp);
    });
}

// Children on this thread: Resolve writes ancestors shared by many children.
void UpdateChildren(Registry& registry, std::uint32_t stamp) {
    PassStorages ps{registry, registry.storage<Transform>(), registry.storage<WorldTransform>(),
                    registry.storage<Parent>(), stamp};
    registry.view<Parent, Transform>(entt::exclude<FixedTransform>).each([&](entt::entity e, Parent&, Transform&) {
        if (ps.worlds.contains(e)) Resolve(ps, e, 0);
    });
}

// Entities asking for one recomputation of their fixed transform.
void UpdateFixedOnce(Registry& registry, std::uint32_t stamp) {
    Storage<FixedTransformDirty>* once = registry.find_storage<FixedTransformDirty>();
    if (!once || once->empty()) return;
    PassStorages ps{registry, registry.storage<Transform>(), registry.storage<WorldTransform>(),
                    registry.storage<Parent>(), stamp};
    std::vector<entt::entity> list(once->begin(), once->end());  // last slot first
    for (entt::entity e : list) {
        if (ps.transforms.contains(e) && ps.worlds.contains(e)) Resolve(ps, e, 0);
    }
    for (entt::entity e : list) registry.remove<FixedTransformDirty>(e);
}

// Changes to the shape of the scene tree: a Transform, WorldTransform, Parent or FixedTransform
// made or removed, or a Parent replaced. The storages' listeners own it; a plan only watches it,
// so a registry whose storages went away reads as changed.
struct TreeChanges {
    std::uint64_t count = 0;
};

// The world-transform pass in a fixed order, made once the scene tree kept its shape from one
// pass to the next: the roots, then the children parent-first, each with its components at hand.
// A pass over the plan makes the same comparisons as the walk over the storages (each local
// against the local its world was made from, the parent it was made under, whether the parent
// changed in this pass), so a still entity costs a compare and no look-ups. When the tree changes
// shape the pass goes back to the walk, and the plan is made again once the tree is still.
class WorldTransformPlan {
public:
    // Does this pass over the plan; false when the plan no longer fits the tree (then the walk
    // must do the pass, and the entries done so far are already marked visited).
    bool Run(Registry& registry, std::uint32_t stamp);
    // After a walk: makes the plan when the tree kept its shape since the last walk.
    void AfterWalk(Registry& registry);

private:
    struct Child {
        const Transform* local;
        WorldTransform* world;
        const Parent* link;
        entt::entity planned_parent;          // the link's parent when planned
        const WorldTransform* parent_world;   // null when the walk finds no parent to follow
    };
    struct Root {
        const Transform* local;
        WorldTransform* world;
    };
    // A link the walk wouldn't follow (64 followed from where its Resolve started) leaves the
    // pass to the walk: the plan is made in the walk's order, so it follows exactly its links.
    static constexpr int kPlannedDepth = kMaxParentLinks;
    static constexpr std::uint64_t kNever = ~std::uint64_t(0);

    bool Fits(Registry& registry) const;
    void UpdateRoots(std::uint32_t stamp);
    bool Watches(Registry& registry) const { return registry.find_storage<Transform>() == watched_; }
    std::shared_ptr<TreeChanges> Watch(Registry& registry);
    void Make(Registry& registry);
    bool PlanChild(Registry& registry, entt::entity e, int depth);
    bool Planned(entt::entity e) const {
        const std::uint32_t i = entt::to_entity(e);
        return i < planned_.size() && planned_[i];
    }
    void MarkPlanned(entt::entity e) {
        const std::uint32_t i = entt::to_entity(e);
        if (i >= planned_.size()) planned_.resize(i + 1, false);
        planned_[i] = true;
    }

    std::weak_ptr<TreeChanges> changes_;
    const StorageBase* watched_ = nullptr;   // the Transform storage of the registry watched
    std::uint64_t made_at_ = kNever;   // the change count the plan was made at
    std::uint64_t seen_at_ = kNever;   // the change count after the last walk
    std::uint64_t refused_at_ = kNever;   // the change count at which no plan could be made
    std::vector<Root> roots_;
    std::vector<std::uint32_t> moved_roots_;   // this pass's roots whose local changed
    std::vector<Child> children_;
    std::vector<bool> planned_;        // by entity index, while making the plan
};

bool WorldTransformPlan::Fits(Registry& registry) const {
    const std::shared_ptr<TreeChanges> changes = changes_.lock();
    return changes && made_at_ != kNever && changes->count == made_at_ && Watches(registry);
}

bool WorldTransformPlan::Run(Registry& registry, std::uint32_t stamp) {
    if (!Fits(registry)) return false;
    UpdateRoots(stamp);
    for (const Child& c : children_) {
        // Written in place, without the replace that tells the listeners: the tree changed.
        if (entt::to_integral(c.link->parent) != entt::to_integral(c.planned_parent)) {
            made_at_ = kNever;
            return false;
        }
        const Transform& t = *c.local;
        WorldTransform& wt = *c.world;
        const entt::entity parentNow = c.parent_world ? c.planned_parent : entt::null;
        if ((c.parent_world && c.parent_world->changed_pass == stamp) ||
            entt::to_integral(parentNow) != entt::to_integral(wt.parent) || !(t == wt.local) || wt.changed_pass == 0) {
            wt.local = t;
            wt.parent = parentNow;
            wt.world = c.parent_world ? TimesAffine(c.parent_world->world, t.Matrix()) : t.Matrix();
            wt.changed_pass = stamp;
        }
        wt.visited_pass = stamp;
    }
    return true;
}

// The still roots are found on this thread, a compare each (transforms are written in place by
// many systems, so every root is compared every pass); only the roots that moved are recomposed,
// on the pool when there are enough of them. A still level so starts no loop on the workers.
void WorldTransformPlan::UpdateRoots(std::uint32_t stamp) {
    moved_roots_.clear();
    for (std::size_t i = 0; i < roots_.size(); ++i) {
        const Root& r = roots_[i];
        if (RootIsStill(*r.local, *r.world)) {
            r.world->visited_pass = stamp;
        } else {
            moved_roots_.push_back(static_cast<std::uint32_t>(i));
        }
    }
    JobPool::ParallelFor(moved_roots_.size(), 512, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t i = begin; i < end; ++i) {
            const Root& r = roots_[moved_roots_[i]];
            UpdateRoot(*r.local, *r.world, stamp);
        }
    });
}

std::shared_ptr<TreeChanges> WorldTransformPlan::Watch(Registry& registry) {
    auto changes = std::make_shared<TreeChanges>();
    auto count = [changes](Registry&, entt::entity) { ++changes->count; };
    registry.on_construct<Transform>().connect(count);
    registry.on_destroy<Transform>().connect(count);
    registry.on_construct<WorldTransform>().connect(count);
    registry.on_destroy<WorldTransform>().connect(count);
    registry.on_construct<Parent>().connect(count);
    registry.on_update<Parent>().connect(count);
    registry.on_destroy<Parent>().connect(count);
    registry.on_construct<FixedTransform>().connect(count);
    registry.on_destroy<FixedTransform>().connect(count);
    changes_ = changes;
    watched_ = &registry.storage<Transform>();
    made_at_ = kNever;
    return changes;
}

void WorldTransformPlan::AfterWalk(Registry& registry) {
    std::shared_ptr<TreeChanges> changes = changes_.lock();
    if (!changes || !Watches(registry)) {
        changes = Watch(registry);
        seen_at_ = kNever;
    }
    if (changes->count == seen_at_ && made_at_ != changes->count && refused_at_ != changes->count) {
        Make(registry);
        const bool made = !roots_.empty() || !children_.empty();
        made_at_ = made ? changes->count : kNever;
        refused_at_ = made ? kNever : changes->count;   // not tried again until the tree changes
    }
    seen_at_ = changes->count;
}

void WorldTransformPlan::Make(Registry& registry) {
    roots_.clear();
    children_.clear();
    planned_.assign(planned_.size(), false);
    Storage<Transform>& transforms = registry.storage<Transform>();
    Storage<WorldTransform>& worlds = registry.storage<WorldTransform>();
    for (entt::entity e : registry.view<Transform>(entt::exclude<Parent>)) {
        if (WorldTransform* wt = worlds.try_get(e)) {
            roots_.push_back({&transforms.get(e), wt});
            MarkPlanned(e);
        }
    }
    for (entt::entity e : registry.view<Parent, Transform>(entt::exclude<FixedTransform>)) {
        if (!worlds.contains(e) || PlanChild(registry, e, 0)) continue;
        roots_.clear();   // a chain too long or a loop: the walk keeps the pass
        children_.clear();
        return;
    }
}

// Plans the entity after its ancestors, following the links the walk's Resolve follows.
bool WorldTransformPlan::PlanChild(Registry& registry, entt::entity e, int depth) {
    if (Planned(e)) return true;
    if (depth >= kPlannedDepth) return false;
    Storage<Transform>& transforms = registry.storage<Transform>();
    Storage<WorldTransform>& worlds = registry.storage<WorldTransform>();
    const Parent* link = registry.storage<Parent>().try_get(e);
    if (!link) return false;   // a root is planned before any child
    const entt::entity p = link->parent;
    const WorldTransform* parentWorld = nullptr;
    if (registry.valid(p) && transforms.contains(p) && worlds.contains(p)) {
        if (!PlanChild(registry, p, depth + 1)) return false;
        parentWorld = &worlds.get(p);
    }
    children_.push_back({&transforms.get(e), &worlds.get(e), link, p, parentWorld});
    MarkPlanned(e);
    return true;
}

constexpr const char* kPlanKey = "world transforms";

WorldTransformPlan& PlanOf(Scene& scene) {
    std::shared_ptr<void>& slot = scene.system_caches[kPlanKey];
    if (!slot) slot = std::make_shared<WorldTransformPlan>();
    return *static_cast<WorldTransformPlan*>(slot.get());
}

} // namespace

void Scene::UpdateWorldTransforms() {
    ProfileScope zone("World transforms");
    const std::uint32_t stamp = ++transform_pass;
    WorldTransformPlan& plan = PlanOf(*this);
    if (!plan.Run(registry, stamp)) {
        AdoptOrphans(registry);
        UpdateRoots(registry, stamp);
        UpdateChildren(registry, stamp);
        plan.AfterWalk(registry);
    }
    UpdateFixedOnce(registry, stamp);
}

} // namespace kx
