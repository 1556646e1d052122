// What scripts call to slice objects and measure them: Entity:slice, the volume and cut_area
// properties, Entity:cut_info and slice_stats.
#include <cmath>

#include <glm/geometric.hpp>
#include <glm/mat3x3.hpp>

#include "base/Axes.h"
#include "physics/CutParts.h"
#include "physics/knife/EditMesh.h"
#include "render_data/Mesh.h"
#include "scene/components/Render.h"
#include "scene/components/Physics.h"
#include "scene/Scene.h"
#include "script/ApiSurface.h"
#include "script/BindingHelpers.h"
#include "script/EntityTree.h"
#include "script/ScriptConversions.h"

namespace kx {

namespace {

// Gives as many values as FinishSlice does, so a refused cut and a finished one unpack alike in a
// script.
int PushThreeNils(lua_State* L) {
    lua_pushnil(L);
    lua_pushnil(L);
    lua_pushnil(L);
    return 3;
}

// The options after point and normal; a value of another type keeps the default.
void ReadSliceOptions(lua_State* L, ScriptSystem::Impl& host, int options, SliceRequest& request) {
    // PushOption leaves a value on the stack whatever its type, hence the unconditional pop.
    // ReadCapMaterial pushes more values while it reads, so it gets the absolute index from
    // lua_gettop.
    PushOption(L, options, "cap_material");
    request.cap_material = host.ReadCapMaterial(L, lua_gettop(L));
    lua_pop(L, 1);
    float number = 0.0f;
    if (ReadNumberOption(L, options, "cap_uv_scale", number) && std::isfinite(number)) request.cap_uv_scale = number;
    // std::max(NaN, 0.0f) would return NaN, and SliceMesh's "volume < min_volume" tests would then
    // never refuse a cut. A limit of -2 becomes 0.
    if (ReadNumberOption(L, options, "min_volume", number) && !std::isnan(number))
        request.min_volume = std::max(number, 0.0f);
    ReadBoolOption(L, options, "islands", request.islands);
    if (PushOption(L, options, "on_done") == LUA_TFUNCTION) request.on_done = host.MakeCallback(L, lua_gettop(L));
    lua_pop(L, 1);
}

} // namespace

namespace api {

// Checks the request completely before storing anything, then cuts at once if the frame's slice is
// still free. Otherwise the request waits in queued_slices and the script gets nil, "queued", nil.
int EntitySlice(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const entt::entity e = args.Self();
    if (!host.EntityAlive(e)) return PushThreeNils(L);
    const int options = args[0].index;
    glm::vec3 point, normal;
    if (!ReadVec3Option(L, options, "point", point) || !ReadVec3Option(L, options, "normal", normal))
        return PushThreeNils(L);
    // Scripts choose the plane: a plane that isn't a number anywhere cuts nothing.
    if (!IsFiniteVector(point) || !IsFiniteVector(normal)) return PushThreeNils(L);
    const float length = glm::length(normal);
    if (!(length >= 1e-8f)) return PushThreeNils(L);
    // A cut object stays in the scene until the drain, so it can still count as alive here;
    // RetireCutSource's mark in cut_pieces stops a second cut.
    if (host.cut_pieces.count(e)) return PushThreeNils(L);
    SliceRequest request;
    request.entity = e;
    request.point = ZUpToYUp(point);
    request.normal = ZUpToYUp(normal / length);
    ReadSliceOptions(L, host, options, request);
    // SliceMesh sets the flag as soon as it accepts an entity, so even a cut that yields no pieces
    // uses up the frame's turn.
    if (!host.slice_done_this_frame) return host.FinishSlice(std::move(request));
    host.queued_slices.push_back(std::move(request));
    lua_pushnil(L);
    lua_pushstring(L, "queued");
    lua_pushnil(L);
    return 3;
}

// Tries the cheapest exact source that applies: the knife's edit mesh, then the volume stored on a
// slice piece, and last a fresh measurement of the whole subtree in world space.
int EntityVolume(lua_State* L, const lua::PropertyEntry& entry) {
    ScriptSystem::Impl& host = PropertyHost(entry);
    const entt::entity e = PropertyReceiver(L);
    if (!host.EntityAlive(e)) {
        lua_pushnil(L);
        return 1;
    }
    // A knife's object is measured on its edit mesh as the cut now leaves it.
    if (const std::shared_ptr<knife::EditMesh> mesh = host.KnifeObjectMesh(e)) {
        float volume = 0.0f, area = 0.0f;
        MeasureParts(mesh->ExportPieces(), true, volume, area);
        // The edit mesh is measured in its own space, so the volume grows with the cube of the
        // scale, read from the world matrix's first column: a scale of 2 turns 0.5 into 4.
        const float scale = glm::length(glm::vec3(host.scene()->WorldMatrix(e)[0]));
        lua_pushnumber(L, volume * scale * scale * scale);
        return 1;
    }
    const Scene& scene = *host.scene();
    if (const Sliced* sliced = scene.registry.try_get<Sliced>(e)) {
        lua_pushnumber(L, sliced->volume);
        return 1;
    }
    PartList parts;
    host.GatherWorldMeshes(SubtreeDepthFirst(scene, e), parts, nullptr);
    // Nothing to measure gives nil, which a script can tell from a volume of 0.
    if (parts.empty()) {
        lua_pushnil(L);
        return 1;
    }
    float volume = 0.0f, area = 0.0f;
    MeasureParts(parts, true, volume, area);
    lua_pushnumber(L, volume);
    return 1;
}

// A piece reports the area stored when it was made. An object with a renderer that was never
// sliced has 0, and one without a renderer has nil.
int EntityCutArea(lua_State* L, const lua::PropertyEntry& entry) {
    ScriptSystem::Impl& host = PropertyHost(entry);
    const entt::entity e = PropertyReceiver(L);
    if (!host.EntityAlive(e)) {
        lua_pushnil(L);
        return 1;
    }
    const Registry& registry = host.scene()->registry;
    if (const Sliced* sliced = registry.try_get<Sliced>(e))
        lua_pushnumber(L, sliced->cut_area);
    else if (registry.all_of<MeshRenderer>(e))
        lua_pushnumber(L, 0.0);
    else
        lua_pushnil(L);
    return 1;
}

// Sums the cap triangles in world space, in doubles, to get their area, their mean normal and how
// far they deviate from one plane.
int EntityCutInfo(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const entt::entity e = args.Self();
    const Scene& scene = *host.scene();
    const MeshRenderer* renderer = host.EntityAlive(e) ? scene.registry.try_get<MeshRenderer>(e) : nullptr;
    const Sliced* sliced = renderer ? scene.registry.try_get<Sliced>(e) : nullptr;
    // caps runs parallel to the renderer's parts; if the counts differ, the flags no longer say
    // which part is a cut face.
    if (!sliced || sliced->caps.size() != renderer->parts.size()) {
        lua_pushnil(L);
        return 1;
    }
    const glm::dmat4 world(scene.WorldMatrix(e));
    double area = 0.0;
    glm::dvec3 sum(0.0);
    for (size_t p = 0; p < renderer->parts.size(); ++p) {
        const Mesh* mesh = renderer->parts[p].mesh.get();
        if (!sliced->caps[p] || !mesh) continue;
        const size_t n = mesh->vertices.size();
        for (size_t t = 0; t + 2 < mesh->indices.size(); t += 3) {
            const uint32_t i0 = mesh->indices[t], i1 = mesh->indices[t + 1], i2 = mesh->indices[t + 2];
            if (i0 >= n || i1 >= n || i2 >= n) continue;
            const glm::dvec3 p0(world * glm::dvec4(glm::dvec3(mesh->vertices[i0].position), 1.0));
            const glm::dvec3 p1(world * glm::dvec4(glm::dvec3(mesh->vertices[i1].position), 1.0));
            const glm::dvec3 p2(world * glm::dvec4(glm::dvec3(mesh->vertices[i2].position), 1.0));
            // Half the cross product is the triangle's normal scaled by its area, so large
            // triangles weigh more in the sum.
            const glm::dvec3 c = glm::cross(p1 - p0, p2 - p0);
            area += glm::length(c) / 2.0;
            sum += c / 2.0;
        }
    }
    if (!(area > 0.0)) {
        lua_pushnil(L);
        return 1;
    }
    // The mean has length 1 when all cap triangles face one way, giving a spread of 0. Two equal
    // faces at right angles give about 0.707 and a spread of 0.293; opposite ones cancel, leaving
    // a zero normal and a spread of 1.
    const glm::dvec3 mean = sum / area;
    const double spread = glm::length(mean);
    const glm::vec3 normal = spread > 1e-9 ? glm::vec3(mean / spread) : glm::vec3(0.0f);
    lua_createtable(L, 0, 3);
    SetNumberField(L, "area", area);
    PushVec3(L, ToScriptAxes(normal) + glm::vec3(0.0f));  // no "-0" in what scripts print
    lua_setfield(L, -2, "normal");
    SetNumberField(L, "spread", 1.0 - spread);
    return 1;
}

// count and islands change only when a slice makes pieces, while the last_cut figures come from
// SliceMesh's finish step, which also runs for cuts that made none.
int SliceStatsTable(lua_State* L, ScriptSystem::Impl& host) {
    const SliceCounters& s = host.slice_stats;
    lua_createtable(L, 0, 10);
    SetIntegerField(L, "count", s.count);
    SetNumberField(L, "last_ms", s.last_ms);
    SetNumberField(L, "worst_ms", s.worst_ms);
    SetIntegerField(L, "triangles", s.last_cut.triangles);
    SetIntegerField(L, "loops", s.last_cut.loops);
    SetIntegerField(L, "closed", s.last_cut.closed);
    SetIntegerField(L, "dropped", s.last_cut.dropped);
    SetIntegerField(L, "unfilled", s.last_cut.unfilled);
    SetIntegerField(L, "queued", static_cast<long long>(host.queued_slices.size()));
    SetIntegerField(L, "islands", s.last_pieces);
    return 1;
}

} // namespace api

} // namespace kx
