// The surface-depth query of scripts: how deep a point lies inside an object, answered from a
// knife's edit mesh or from the host's cache of measuring meshes, and the resolution of an
// object to the editable copy that earlier knife cuts put in its place.
#include <algorithm>
#include <cmath>
#include <memory>

#include <glm/geometric.hpp>
#include <glm/mat4x4.hpp>

#include "physics/CutParts.h"
#include "physics/knife/EditMesh.h"
#include "scene/components/Render.h"
#include "scene/components/Transform.h"
#include "scene/Scene.h"
#include "script/ApiSurface.h"
#include "script/BindingHelpers.h"
#include "script/ScriptConversions.h"
#include "script/ScriptHost.h"

namespace kx {

namespace {

// Joints count only on an entity that also has a MeshRenderer; a Skin with an empty joint list is
// treated as rigid.
bool HasSkinnedPart(const Scene& scene, const std::vector<entt::entity>& entities) {
    for (entt::entity e : entities) {
        const Skin* skin = scene.registry.try_get<Skin>(e);
        if (skin && !skin->joints.empty() && scene.registry.all_of<MeshRenderer>(e)) return true;
    }
    return false;
}

std::string NameOf(const Scene& scene, entt::entity e) {
    const NameComponent* name = scene.registry.try_get<NameComponent>(e);
    return name ? name->name : std::string();
}

} // namespace

entt::entity ScriptSystem::Impl::ResolveCutTarget(entt::entity entity) { return CurrentCutEntity(entity); }

std::shared_ptr<knife::EditMesh> ScriptSystem::Impl::KnifeObjectMesh(entt::entity object) const {
    const auto found = volume_cache.find(object);
    return found == volume_cache.end() ? nullptr : found->second.mesh;
}

// Returns the object's mesh in its own local space, cached per entity, or null when its subtree
// yields no parts. Rigid entries are reused without a pose check; skinned ones are compared with
// the current pose, at most once per frame number.
std::shared_ptr<knife::EditMesh> ScriptSystem::Impl::MeasuringMesh(entt::entity object) {
    const Scene& s = *scene();
    const uint64_t now = ++depth_cache_clock;
    auto found = depth_cache.find(object);
    if (found != depth_cache.end()) {
        DepthRecord& entry = found->second;
        entry.last_used = now;
        if (!entry.skinned || entry.checked_update == frame_number) return entry.mesh;
        entry.checked_update = frame_number;
        const uint64_t pose = MeshPoseFingerprint(object, entry.entities);
        // A fingerprint of 0 never counts as a match, so such an entry is rebuilt at its next
        // check.
        if (pose == entry.pose_hash && pose != 0) return entry.mesh;
        // This ends the life of `entry` and `found`, so nothing below may use them. Callers that
        // hold the shared mesh keep it.
        depth_cache.erase(found);  // the pose changed: built again below
    }

    const std::vector<entt::entity> entities = SubtreeDepthFirst(s, object);
    PartList parts;
    GatherWorldMeshes(entities, parts, nullptr);
    if (parts.empty()) return nullptr;
    const glm::mat4 to_local = glm::inverse(s.WorldMatrix(object));
    // Vertices arrive in world space; storing them locally keeps the mesh valid when the whole
    // object moves, turns or scales.
    for (cut::MeshPart& part : parts)
        for (Vertex& v : part.vertices) v.position = glm::vec3(to_local * glm::vec4(v.position, 1.0f));

    // A full cache drops the entry with the smallest clock value: among 5, 9 and 7, the one at 5
    // goes.
    if (depth_cache.size() >= kMostMeasuringMeshes) {
        const auto oldest = std::min_element(depth_cache.begin(), depth_cache.end(), [](const auto& a, const auto& b) {
            return a.second.last_used < b.second.last_used;
        });
        depth_cache.erase(oldest);
    }
    DepthRecord entry;
    entry.mesh = std::make_shared<knife::EditMesh>(parts, NameOf(s, object));
    entry.entities = entities;
    entry.skinned = HasSkinnedPart(s, entities);
    entry.pose_hash = entry.skinned ? MeshPoseFingerprint(object, entities) : 0;
    entry.checked_update = frame_number;
    entry.last_used = now;
    return depth_cache.emplace(object, std::move(entry)).first->second.mesh;
}

namespace api {

int EntitySurfaceDepth(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const entt::entity object = host.EntityAlive(args.Self()) ? host.ResolveCutTarget(args.Self()) : entt::null;
    if (object == entt::null) {
        lua_pushnil(L);
        return 1;
    }
    // The knife's mesh takes precedence; a measuring mesh is looked up or built only when there is
    // none.
    std::shared_ptr<knife::EditMesh> mesh = host.KnifeObjectMesh(object);
    if (!mesh) mesh = host.MeasuringMesh(object);
    const glm::mat4 world = host.scene()->WorldMatrix(object);
    const glm::vec3 local = glm::vec3(glm::inverse(world) * glm::vec4(ZUpToYUp(args[0].vector), 1.0f));
    const float distance = mesh ? mesh->SignedDistance(local) : -1e30f;
    // Written as a negation so that NaN fails it too; a missing mesh, set to -1e30 above, also
    // ends as nil.
    if (!(distance >= -1e29f)) {
        lua_pushnil(L);
        return 1;
    }
    // The distance was measured in local units, so the world length of the local x axis scales it
    // back: 0.25 in an object scaled by 2 gives 0.5.
    lua_pushnumber(L, distance * glm::length(glm::vec3(world[0])));
    return 1;
}

} // namespace api

} // namespace kx
