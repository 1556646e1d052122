// Entity trees and the host's moves of single entities: the subtree walk and its actions, the
// query filter of ray and sphere queries, spawn collection, and the position, rotation and
// visibility changes that keep the scene, the physics bodies and the navigation agents in step.
#include "script/EntityTree.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "gameplay/Navigation.h"
#include "render_data/Material.h"
#include "scene/Scene.h"
#include "script/GameContext.h"
#include "script/ScriptConversions.h"
#include "script/ScriptHost.h"
#include "script/SystemCalls.h"
#include "scene/components/Render.h"
#include "scene/components/Characters.h"

namespace kx {

namespace {

constexpr int kMaxParentSteps = 64;
constexpr float kMaxMotionBlur = 8.0f;

bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
bool Finite(const glm::quat& q) { return Finite(glm::vec3(q.x, q.y, q.z)) && std::isfinite(q.w); }

bool SameHandle(entt::entity a, entt::entity b) { return entt::to_integral(a) == entt::to_integral(b); }

// Every part of a mesh, the main ones in order and then each level of detail's.
template <class Visit> void ForEachPart(MeshRenderer& mesh, Visit&& visit) {
    for (MeshPart& part : mesh.parts) visit(part);
    for (MeshLod& lod : mesh.lods)
        for (MeshPart& part : lod.parts) visit(part);
}

// Puts the scene's spawn sink back however the spawn ends (a Lua error unwinds through it).
struct SpawnSinkScope {
    Scene& scene;
    std::vector<entt::entity>* kept;
    ~SpawnSinkScope() { scene.created_entities = kept; }
};

} // namespace

// ---- walks

void ForEachInSubtree(const Scene& scene, entt::entity root, const std::function<void(entt::entity)>& action) {
    // Each list in the storage's visiting order (last slot first), so the child of the first slot
    // is pushed last and taken next.
    std::unordered_map<entt::entity, std::vector<entt::entity>, EntityHash> children;
    for (entt::entity e : scene.registry.view<Parent>()) children[scene.registry.get<Parent>(e).parent].push_back(e);
    std::unordered_set<entt::entity, EntityHash> visited;
    std::vector<entt::entity> stack{root};
    while (!stack.empty()) {
        const entt::entity e = stack.back();
        stack.pop_back();
        if (!visited.insert(e).second) continue;
        action(e);
        const auto it = children.find(e);
        if (it != children.end()) stack.insert(stack.end(), it->second.begin(), it->second.end());
    }
}

std::vector<entt::entity> SubtreeDepthFirst(const Scene& scene, entt::entity root) {
    std::vector<entt::entity> out;
    if (!scene.registry.valid(root)) return out;
    ForEachInSubtree(scene, root, [&](entt::entity e) { out.push_back(e); });
    return out;
}

std::shared_ptr<Material> ScriptSystem::Impl::FindFirstMaterial(entt::entity entity) const {
    const Scene& s = *scene();
    const auto first_of = [&](entt::entity e) -> std::shared_ptr<Material> {
        if (const MeshRenderer* mesh = s.registry.try_get<MeshRenderer>(e))
            for (const MeshPart& part : mesh->parts)
                if (part.material) return part.material;
        return nullptr;
    };
    // The entity's own mesh comes first in the walk: most answers need no walk of the tree.
    if (!s.registry.valid(entity)) return nullptr;
    if (std::shared_ptr<Material> own = first_of(entity)) return own;
    for (const entt::entity e : SubtreeDepthFirst(s, entity))
        if (std::shared_ptr<Material> found = first_of(e)) return found;
    return nullptr;
}

bool IsInSubtree(const Scene& scene, entt::entity root, entt::entity entity) {
    entt::entity current = entity;
    for (int steps = 0;; ++steps) {
        if (!scene.registry.valid(current)) return false;
        if (SameHandle(current, root)) return true;
        const Parent* parent = scene.registry.try_get<Parent>(current);
        if (!parent || steps == kMaxParentSteps) return false;
        current = parent->parent;
    }
}

float SubtreeMotionBlur(Scene& scene, entt::entity root, const float* value, float start) {
    float amount = start;
    ForEachInSubtree(scene, root, [&](entt::entity e) {
        MeshRenderer* mesh = scene.registry.try_get<MeshRenderer>(e);
        if (!mesh) return;
        if (value) mesh->motion_blur = std::clamp(*value, 0.0f, kMaxMotionBlur);
        amount = mesh->motion_blur;
    });
    return amount;
}

std::shared_ptr<Material> FindFirstMaterial(const Scene& scene, entt::entity root) {
    std::shared_ptr<Material> found;
    ForEachInSubtree(scene, root, [&](entt::entity e) {
        const MeshRenderer* mesh = scene.registry.try_get<MeshRenderer>(e);
        if (found || !mesh) return;
        for (const MeshPart& part : mesh->parts)
            if (part.material) {
                found = part.material;
                return;
            }
    });
    return found;
}

namespace {

// Whether any mesh of the tree has the flag set.
bool AnyMeshFlag(const Scene& scene, entt::entity root, bool MeshRenderer::*flag) {
    bool any = false;
    ForEachInSubtree(scene, root, [&](entt::entity e) {
        const MeshRenderer* mesh = scene.registry.try_get<MeshRenderer>(e);
        any = any || (mesh && mesh->*flag);
    });
    return any;
}

} // namespace

bool SubtreeVisible(const Scene& scene, entt::entity root) { return AnyMeshFlag(scene, root, &MeshRenderer::visible); }

bool SubtreeHiddenFromCamera(const Scene& scene, entt::entity root) {
    return AnyMeshFlag(scene, root, &MeshRenderer::hidden_from_camera);
}

void SetSubtreeHiddenFromCamera(Scene& scene, entt::entity root, bool hidden) {
    ForEachInSubtree(scene, root, [&](entt::entity e) {
        if (MeshRenderer* mesh = scene.registry.try_get<MeshRenderer>(e)) mesh->hidden_from_camera = hidden;
    });
}

void SetSubtreeCastShadow(Scene& scene, entt::entity root, bool cast) {
    ForEachInSubtree(scene, root, [&](entt::entity e) { SetCastShadow(scene, e, cast); });
}

entt::entity FindInSubtreeByName(const Scene& scene, entt::entity root, const std::string& name) {
    entt::entity found = entt::null;
    ForEachInSubtree(scene, root, [&](entt::entity e) {
        const NameComponent* n = scene.registry.try_get<NameComponent>(e);
        if (found == entt::null && n && n->name == name) found = e;
    });
    return found;
}

void SetSubtreeBodiesEnabled(GameContext& context, entt::entity root, bool enabled) {
    if (!context.scene) return;
    ForEachInSubtree(*context.scene, root, [&](entt::entity e) { SetBodyEnabled(context, e, enabled); });
}

// Instanced forest trees keep a shadow flag of their own.
void SetCastShadow(Scene& scene, entt::entity entity, bool cast) {
    if (MeshRenderer* mesh = scene.registry.try_get<MeshRenderer>(entity)) mesh->cast_shadows = cast;
    if (ForestTree* tree = scene.registry.try_get<ForestTree>(entity)) tree->cast_shadows = cast;
}

// ---- material copies

void CopyMaterialsOnce(Scene& scene, entt::entity entity) {
    MeshRenderer* mesh = scene.registry.try_get<MeshRenderer>(entity);
    if (!mesh || scene.registry.all_of<MaterialOverride>(entity)) return;
    MaterialOverride kept;
    ForEachPart(*mesh, [&](MeshPart& part) {
        kept.materials.push_back(part.material);
        if (part.material) part.material = std::make_shared<Material>(*part.material);
    });
    scene.registry.emplace<MaterialOverride>(entity, std::move(kept));
}

std::vector<MeshPart*> PartsWithMaterial(Scene& scene, entt::entity entity, const std::string& name) {
    std::vector<MeshPart*> parts;
    MeshRenderer* mesh = scene.registry.try_get<MeshRenderer>(entity);
    if (!mesh) return parts;
    const MaterialOverride* kept = scene.registry.try_get<MaterialOverride>(entity);
    size_t index = 0;
    ForEachPart(*mesh, [&](MeshPart& part) {
        const Material* before =
            kept && index < kept->materials.size() ? kept->materials[index].get() : nullptr;
        ++index;
        const bool named = (part.material && part.material->name == name) || (before && before->name == name);
        if (name == "*" || named) parts.push_back(&part);
    });
    return parts;
}

void RestoreMaterials(Scene& scene, entt::entity entity) {
    const MaterialOverride* kept = scene.registry.try_get<MaterialOverride>(entity);
    if (!kept) return;
    if (MeshRenderer* mesh = scene.registry.try_get<MeshRenderer>(entity)) {
        size_t index = 0;
        ForEachPart(*mesh, [&](MeshPart& part) {
            if (index < kept->materials.size()) part.material = kept->materials[index];
            ++index;
        });
    }
    scene.registry.remove<MaterialOverride>(entity);
}

// ---- the host's moves

void ScriptSystem::Impl::SetEntityPosition(entt::entity entity, const glm::vec3& script_position) {
    // A position that is no finite point would reach the renderer and the physics bodies.
    if (!EntityAlive(entity) || !Finite(script_position)) return;
    Scene& s = *scene();
    const glm::vec3 position = ZUpToYUp(script_position);
    if (SameHandle(entity, context->player_entity)) {
        TeleportPlayer(*context, position);
        s.registry.get<Transform>(entity).position = position;
        return;
    }
    glm::mat4 world = s.WorldMatrix(entity);
    world[3] = glm::vec4(position, 1.0f);
    s.SetWorldMatrix(entity, world);
    if (IsDynamicBody(*context, entity)) TeleportBody(*context, entity, position, s.registry.get<Transform>(entity).rotation);
    PlaceAgentsAgain(entity);
}

// Every agent on the moved entity or below it that walks the crowd joins it again where it now
// stands, idle.
void ScriptSystem::Impl::PlaceAgentsAgain(entt::entity moved) {
    if (!context->navigation) return;
    Scene& s = *scene();
    std::vector<entt::entity> agents;
    for (entt::entity agent : s.registry.view<NavAgent>())
        if (IsInSubtree(s, moved, agent)) agents.push_back(agent);
    for (entt::entity agent : agents) context->navigation->ResetAgent(s, agent);
}

void ScriptSystem::Impl::SetEntityRotation(entt::entity entity, const glm::quat& rotation) {
    if (!EntityAlive(entity) || !Finite(rotation)) return;
    Scene& s = *scene();
    const glm::mat4 world = s.WorldMatrix(entity);
    Transform turned;
    turned.position = glm::vec3(world[3]);
    turned.rotation = rotation;
    turned.scale = MatrixScale(world);
    s.SetWorldMatrix(entity, turned.Matrix());
    if (IsDynamicBody(*context, entity)) TeleportBody(*context, entity, turned.position, rotation);
}

// Hiding marks the meshes it hid, so showing again leaves a mesh hidden that was hidden before.
void ScriptSystem::Impl::SetEntityVisible(entt::entity entity, bool visible) {
    Scene& s = *scene();
    if (MeshRenderer* mesh = s.registry.try_get<MeshRenderer>(entity)) {
        if (visible && mesh->hidden) {
            mesh->visible = true;
            mesh->hidden = false;
        } else if (!visible && mesh->visible) {
            mesh->visible = false;
            mesh->hidden = true;
        }
    }
    if (Sprite* sprite = s.registry.try_get<Sprite>(entity)) sprite->visible = visible;
}

void ScriptSystem::Impl::SetSubtreeVisible(entt::entity root, bool visible) {
    ForEachInSubtree(*scene(), root, [&](entt::entity e) { SetEntityVisible(e, visible); });
}

// ---- queries and spawns

bool ScriptSystem::Impl::PassesQueryFilter(const QueryFilter& filter, entt::entity entity, uint32_t layer) const {
    if (layer > 31 || !(filter.mask & (1u << layer))) return false;
    const Scene& s = *scene();
    for (entt::entity ignored : filter.ignore)
        if (IsInSubtree(s, ignored, entity)) return false;
    if (!filter.ignore_tags.empty() && entity != entt::null && HasAnyTag(entity, filter.ignore_tags)) return false;
    return true;
}

// The gameplay tags live in the scripts' global `tags` (the abilities script's). Reading it or
// calling its `has` may run script code, so it all runs protected; a failure, or any answer but
// true, is no tag, and nothing is reported.
bool ScriptSystem::Impl::HasAnyTag(entt::entity entity, const std::vector<std::string>& tags) const {
    lua_State* L = this->L();
    if (!L) return false;
    bool found = false;
    lua::RunProtected(L, [&](lua_State* S) {
        lua_getglobal(S, "tags");
        const int type = lua_type(S, -1);
        if (type != LUA_TTABLE && type != LUA_TUSERDATA) return;
        lua_getfield(S, -1, "has");
        if (!lua::IsCallable(S, -1)) return;
        const int has = lua_gettop(S);
        for (const std::string& tag : tags) {
            lua_pushvalue(S, has);
            EntityObject(S, entity);
            lua_pushlstring(S, tag.data(), tag.size());
            const bool answered = CallValue(2, 1) == LUA_OK;
            found = answered && lua_isboolean(S, -1) && lua_toboolean(S, -1);
            lua_pop(S, 1);
            if (found) return;
        }
    });
    return found;
}

std::vector<entt::entity> ScriptSystem::Impl::CollectSpawned(std::vector<entt::entity>& created,
                                                             const std::function<std::vector<entt::entity>()>& spawn) {
    Scene& s = *scene();
    std::vector<entt::entity>* kept = s.created_entities;
    std::vector<entt::entity> roots;
    {
        SpawnSinkScope scope{s, kept};
        s.created_entities = &created;
        roots = spawn();
    }
    // An outer collection sees what a nested spawn made too.
    if (kept) kept->insert(kept->end(), created.begin(), created.end());
    return roots;
}

} // namespace kx
