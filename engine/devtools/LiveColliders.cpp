// After an edit: the changed objects' bodies made again, the walkable area they touched marked
// for the navigation rebuild, and cells whose far version no longer matches noted.
#include <unordered_set>

#include "base/Log.h"
#include "devtools/LiveEdits.h"
#include "physics/PhysicsWorld.h"
#include "scene/Components.h"
#include "scene/Scene.h"

namespace kx {

namespace {

// Static and kinematic bodies shape the walkable ground; nav-ignored ones don't count.
bool ShapesNavigation(const PhysicsBody& body) {
    return (body.motion == BodyMotion::Static || body.motion == BodyMotion::Kinematic) && !body.nav_ignore;
}

void GrowBox(glm::vec3& min, glm::vec3& max, const glm::vec3& lo, const glm::vec3& hi) {
    min = glm::min(min, lo);
    max = glm::max(max, hi);
}

bool UsesFarVersions(const Scene& scene) {
    if (scene.environment.stream_hlod > 0.0f) return true;
    const Storage<StreamFar>* far = scene.registry.find_storage<StreamFar>();
    return far && !far->empty();
}

// Where the entity hangs in the scene tree: its parent link and its local transform. Making a
// body changes it only when the body takes its entity off its parent (a dynamic one does).
struct TreePlace {
    bool parented = false;
    entt::entity parent = entt::null;
    Transform local;

    static TreePlace Of(const Registry& registry, entt::entity e) {
        TreePlace place;
        if (const Parent* link = registry.try_get<Parent>(e)) {
            place.parented = true;
            place.parent = link->parent;
        }
        if (const Transform* t = registry.try_get<Transform>(e)) place.local = *t;
        return place;
    }
    bool operator==(const TreePlace& other) const {
        return parented == other.parented && parent == other.parent && local == other.local;
    }
};

} // namespace

entt::entity CellRootOf(const Scene& scene, entt::entity e) {
    for (int depth = 0; depth < 256 && scene.registry.valid(e); ++depth) {
        if (scene.registry.all_of<StreamCellRoot>(e)) return e;
        const Parent* parent = scene.registry.try_get<Parent>(e);
        if (!parent || parent->parent == entt::null) return entt::null;
        e = parent->parent;
    }
    return entt::null;
}

namespace {

// Each entity once, in its first place, the ones gone left out.
std::vector<entt::entity> DistinctLiving(const Registry& registry, const std::vector<entt::entity>& entities) {
    std::unordered_set<entt::entity, EntityHash> seen;
    std::vector<entt::entity> distinct;
    distinct.reserve(entities.size());
    for (entt::entity e : entities)
        if (registry.valid(e) && seen.insert(e).second) distinct.push_back(e);
    return distinct;
}

bool AnyHasBody(const Registry& registry, const std::vector<entt::entity>& entities) {
    for (entt::entity e : entities)
        if (registry.all_of<PhysicsBody>(e)) return true;
    return false;
}

} // namespace

void LiveEdits::RebuildColliders(const std::vector<entt::entity>& entities, LiveEditContext& context) {
    Scene& scene = context.scene;
    PhysicsWorld& physics = context.physics;
    const std::vector<entt::entity> distinct = DistinctLiving(scene.registry, entities);
    // Each body is made with the world transforms up to date. Only making a body can change them
    // between two bodies, and only by taking its own entity off its parent: the pass runs before
    // the first body and again before the next one after such a change, and the transforms end
    // as a pass before every body would leave them. The shapes are built ahead on the job pool,
    // as a level start builds them, from the transforms of the first pass.
    bool transformsCurrent = false;
    if (AnyHasBody(scene.registry, distinct)) {
        scene.UpdateWorldTransforms();
        transformsCurrent = true;
        physics.PrepareShapes(scene, distinct);
    }
    for (entt::entity e : distinct) {
        if (!scene.registry.valid(e)) continue;
        glm::vec3 min(1e30f), max(-1e30f), lo, hi;
        if (physics.GetBodyBounds(e, lo, hi)) GrowBox(min, max, lo, hi);
        physics.RemoveBody(e);
        if (scene.registry.all_of<PhysicsBody>(e)) {
            if (!transformsCurrent) scene.UpdateWorldTransforms();
            const TreePlace before = TreePlace::Of(scene.registry, e);
            if (physics.EnsureBody(scene, e)) ++colliders;
            transformsCurrent = scene.registry.valid(e) && TreePlace::Of(scene.registry, e) == before;
            if (physics.GetBodyBounds(e, lo, hi)) GrowBox(min, max, lo, hi);
            // The component is read again: making the body may have added components.
            if (!ShapesNavigation(scene.registry.get<PhysicsBody>(e))) continue;
        }
        if (min.x <= max.x) GrowNavBox(min, max);
    }
    physics.DropPreparedShapes();
}

void LiveEdits::NoteStaleStandIn(LiveEditContext& context, entt::entity e) {
    const Scene& scene = context.scene;
    const entt::entity root = CellRootOf(scene, e);
    if (root == entt::null || !UsesFarVersions(scene)) return;
    const std::string& name = NameOf(scene, root);
    if (!stale_stand_ins.insert(name).second) return;
    Log(LogLevel::Info, "Live link: %s's far stand-in shows its objects as they were exported (export again to bake it)",
        name.c_str());
}

} // namespace kx
