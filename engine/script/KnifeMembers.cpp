// What scripts call to cut objects with a knife: Entity:cut_begin and the KnifeCut members add,
// finish, object, active, pieces and stats.
#include <cmath>
#include <cstring>

#include "base/Axes.h"
#include "physics/knife/EditMesh.h"
#include "scene/Scene.h"
#include "script/ApiSurface.h"
#include "script/BindingHelpers.h"
#include "script/ScriptConversions.h"

namespace kx {

namespace {

// Gives scripts a small userdata that holds just the id of a knife record, while the record itself
// stays in the host's `knife_cuts` map. Beginning a cut creates the record and its working entity,
// adding strokes cuts at once or queues, and finishing closes the stroke and clears `active`. Each
// later call looks the record up again by id, so a handle whose record is gone gets nil or does
// nothing. Object, pieces and stats are read from the record and can still be read after
// finishing.
void PushKnifeCut(lua_State* L, uint32_t id) {
    std::memcpy(lua_newuserdatauv(L, sizeof(id), 0), &id, sizeof(id));
    lua_rawgeti(L, LUA_REGISTRYINDEX, LuaState::Of(L).knife_cut_metatable);
    lua_setmetatable(L, -2);
}

// The options after collide; a value of another type keeps the default.
void ReadKnifeOptions(lua_State* L, ScriptSystem::Impl& host, int options, KnifeRecord& knife) {
    PushOption(L, options, "cap_material");
    knife.settings.cap_material = host.ReadCapMaterial(L, lua_gettop(L));
    lua_pop(L, 1);
    float number = 0.0f;
    // This scale is not clamped, so infinity has to be refused here as well as NaN; the two
    // options below bound their value and refuse only NaN.
    if (ReadNumberOption(L, options, "cap_uv_scale", number) && std::isfinite(number)) knife.settings.cap_uv_scale = number;
    // NaN fails both comparisons inside `std::clamp` and would come out unchanged, hence the test
    // first. A gap of 0.5 is stored as 0.02 and -1 as 0.
    if (ReadNumberOption(L, options, "gap", number) && !std::isnan(number))
        knife.settings.gap = std::clamp(number, 0.0f, 0.02f);
    if (ReadNumberOption(L, options, "min_volume", number) && !std::isnan(number))
        knife.min_volume = std::max(number, 0.0f);
    // `PushOption` leaves the value on the stack whatever its type, so the pop below runs even
    // when no callback is made.
    if (PushOption(L, options, "on_separate") == LUA_TFUNCTION) knife.on_separate = host.MakeCallback(L, lua_gettop(L));
    lua_pop(L, 1);
}

KnifeRecord* FindKnife(ScriptSystem::Impl& host, uint32_t id) {
    const auto found = host.knife_cuts.find(id);
    return found == host.knife_cuts.end() ? nullptr : &found->second;
}

// The receiver helper answers with an entity type; here the number inside it is a knife id, a key
// of `knife_cuts`, and must not be looked up in the scene registry.
uint32_t KnifeId(lua_State* L) { return entt::to_integral(api::PropertyReceiver(L)); }

} // namespace

namespace api {

int EntityCutBegin(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    // The object may be gone already, replaced by the working entity or the pieces it points to.
    const entt::entity object = host.CurrentCutEntity(args.Self());
    if (object == entt::null) {
        lua_pushnil(L);
        return 1;
    }
    // 0 is no valid stack index, so it stands for a call without options.
    const int options = args[0].given ? args[0].index : 0;
    bool collide = true;
    // `collide` is read ahead of the other options because `BeginKnifeCut` needs it, while the
    // others are written into a record that does not exist yet.
    if (options) ReadBoolOption(L, options, "collide", collide);
    const entt::entity working = host.BeginKnifeCut(object, collide);
    if (working == entt::null) {
        lua_pushnil(L);
        return 1;
    }
    // Room is made before the insertion, so the new record cannot be among those considered and
    // the reference taken below is not disturbed.
    host.MakeRoomForKnife();
    const uint32_t id = host.next_knife_cut_id++;
    KnifeRecord& knife = host.knife_cuts[id];
    knife.id = id;
    knife.object = working;
    if (options) ReadKnifeOptions(L, host, options, knife);
    PushKnifeCut(L, id);
    return 1;
}

int KnifeCutAdd(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    KnifeRecord* knife = FindKnife(host, args.self);
    // Every path returns two values: nil, nil for a cut that is gone or finished; the stroke's
    // result and nil for one made now; nil and "queued" for one put off.
    if (!knife || !knife->active) {
        lua_pushnil(L);
        lua_pushnil(L);
        return 2;
    }
    const glm::vec3 a = ZUpToYUp(args[0].vector), b = ZUpToYUp(args[1].vector);
    // A stroke runs at once only if the record's last frame is not the current one; otherwise its
    // end points, already in engine axes, wait in the record.
    if (knife->last_frame != host.frame_number) {
        host.KnifeStroke(*knife, a, b).Push(L);
        lua_pushnil(L);
        return 2;
    }
    knife->stroke_queued = true;
    knife->queued_start = a;
    knife->queued_end = b;
    lua_pushnil(L);
    lua_pushstring(L, "queued");
    return 2;
}

int KnifeCutFinish(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    KnifeRecord* knife = FindKnife(host, args.self);
    if (!knife) return 0;
    // Calling finish again skips this block, so the mesh's stroke is closed once. If the working
    // mesh has left the cache, only the flags change.
    if (knife->active) {
        if (const auto working = host.volume_cache.find(knife->object); working != host.volume_cache.end())
            working->second.mesh->FinishStroke(knife->stroke);
        knife->active = false;
    }
    knife->stroke_queued = false;
    return 0;
}

int KnifeCutObject(lua_State* L, const lua::PropertyEntry& entry) {
    ScriptSystem::Impl& host = PropertyHost(entry);
    const KnifeRecord* knife = FindKnife(host, KnifeId(L));
    const entt::entity object = knife ? knife->object : entt::null;
    // The order matters: null is ruled out before the registry is asked, and an entity listed in
    // `cut_pieces` no longer counts as the object being cut.
    const bool valid = object != entt::null && host.scene()->registry.valid(object) && !host.cut_pieces.count(object);
    ScriptSystem::Impl::EntityObject(L, valid ? object : entt::null);
    return 1;
}

int KnifeCutPieces(lua_State* L, const lua::PropertyEntry& entry) {
    const KnifeRecord* knife = FindKnife(PropertyHost(entry), KnifeId(L));
    // No pieces yet gives nil, not an empty table, so a script can test the property directly.
    if (!knife || knife->pieces.empty()) {
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, static_cast<int>(knife->pieces.size()), 0);
    for (size_t i = 0; i < knife->pieces.size(); ++i) {
        ScriptSystem::Impl::EntityObject(L, knife->pieces[i]);
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    return 1;
}

int KnifeCutStats(lua_State* L, const lua::PropertyEntry& entry) {
    ScriptSystem::Impl& host = PropertyHost(entry);
    const KnifeRecord* knife = FindKnife(host, KnifeId(L));
    if (!knife) {
        lua_pushnil(L);
        return 1;
    }
    const KnifeStats& s = knife->stats;
    const auto working = host.volume_cache.find(knife->object);
    lua_createtable(L, 0, 13);
    SetIntegerField(L, "adds", s.adds);
    SetNumberField(L, "last_ms", s.last_ms);
    SetNumberField(L, "worst_ms", s.worst_ms);
    // The mean is worked out on reading, with 0 before the first stroke: 3 adds taking 6 ms in
    // total give 2.
    SetNumberField(L, "mean_ms", s.adds > 0 ? s.total_ms / s.adds : 0.0);
    SetNumberField(L, "sweep_ms", s.sweep_ms);
    SetNumberField(L, "split_ms", s.split_ms);
    SetNumberField(L, "draw_ms", s.draw_ms);
    SetNumberField(L, "separate_ms", s.separate_ms);
    // Unlike the recorded figures, this is the working mesh's live face count, and 0 once that
    // mesh is not in the cache.
    SetIntegerField(L, "triangles", working != host.volume_cache.end() ? working->second.mesh->alive_faces : 0);
    SetIntegerField(L, "crossed", s.counts.chords);
    SetIntegerField(L, "wound", s.counts.cap_faces);
    SetIntegerField(L, "opened", s.counts.split_vertices);
    SetIntegerField(L, "missed", s.counts.missed_chords);
    return 1;
}

} // namespace api

} // namespace kx
