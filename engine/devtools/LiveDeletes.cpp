// The "delete" edit and the records of edits kept for streamed cells.
#include "devtools/LiveEdits.h"
#include "physics/PhysicsWorld.h"
#include "scene/Components.h"
#include "scene/Scene.h"
#include "scene/WorldStreaming.h"

namespace kx {

namespace {

using nlohmann::json;

// The deleted object's other children stay in the level where they are; its numbered copies and
// breakable pieces go with it.
void KeepOtherChildren(Scene& scene, entt::entity e, const std::string& name, const ChildrenMap& children) {
    const auto it = children.find(e);
    if (it == children.end()) return;
    for (entt::entity child : it->second) {
        if (!scene.registry.valid(child) || scene.registry.all_of<BreakablePiece>(child)) continue;
        if (IsNumberedCopy(NameOf(scene, child), name)) continue;
        scene.Unparent(child);
    }
}

// The box of a static, walkable body that is about to go; false when it has none.
bool WalkableBodyBox(const Scene& scene, const PhysicsWorld& physics, entt::entity e, glm::vec3& min, glm::vec3& max) {
    const PhysicsBody* body = scene.registry.try_get<PhysicsBody>(e);
    if (!body || body->motion != BodyMotion::Static || body->nav_ignore) return false;
    return physics.GetBodyBounds(e, min, max) && min.x <= max.x;
}

} // namespace

ChildrenMap ChildrenByParent(const Scene& scene) {
    ChildrenMap children;
    if (const Storage<Parent>* parents = scene.registry.find_storage<Parent>())
        for (entt::entity e : *parents) children[parents->get(e).parent].push_back(e);
    return children;
}

bool IsNumberedCopy(const std::string& name, const std::string& base) {
    if (name.size() < base.size() + 2 || name.compare(0, base.size(), base) != 0 || name[base.size()] != '_')
        return false;
    for (std::size_t i = base.size() + 1; i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

std::string LiveEdits::DeleteObjects(const json& message, LiveEditContext& context, const EntityList* within,
                                     json& reply) {
    Scene& scene = context.scene;
    const ChildrenMap children = ChildrenByParent(scene);
    int32_t destroyed = 0;
    for (const std::string& name : ObjectNames(message, "objects")) {
        if (!within && context.Streams())
            RecordEdit(name, RecordedEdit{++next_seq, nullptr, nullptr, message}, true, CellOfName(context, name));
        for (entt::entity e : FindObjects(context, name, within)) {
            if (!scene.registry.valid(e)) continue;  // went with an earlier one of this message
            KeepOtherChildren(scene, e, name, children);
            glm::vec3 min, max;
            if (WalkableBodyBox(scene, context.physics, e, min, max)) GrowNavBox(min, max);
            if (context.scripts) context.scripts->DestroyEntity(e);
            // Without a running script state nothing is destroyed, and nothing is counted.
            if (!scene.registry.valid(e)) ++destroyed;
        }
    }
    if (!within) deleted += destroyed;
    reply["changed"] = destroyed;
    if (destroyed > 0 && context.scene_changed) context.scene_changed();
    return {};
}

} // namespace kx
