// Joints and ropes from scripts: the globals joint, rope and draw_rope, the per-frame drawer of
// the ropes scripts hung, and the Entity members that read, retune and break joints and ropes
// and shatter breakables.
#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <glm/geometric.hpp>

#include "base/Axes.h"
#include "base/Log.h"
#include "physics/Joints.h"
#include "physics/PhysicsWorld.h"
#include "physics/Ragdolls.h"
#include "scene/components/Transform.h"
#include "scene/components/Physics.h"
#include "scene/Scene.h"
#include "script/ApiSurface.h"
#include "script/BindingHelpers.h"
#include "script/GameContext.h"
#include "script/ScriptConversions.h"

namespace kx {

namespace {

using Impl = ScriptSystem::Impl;

// KindNamed casts an index in this list straight to JointKind, so the order has to match that
// enum: a name put in the middle would shift the kind of those after it.
constexpr const char* kJointKinds[] = {"fixed", "point", "hinge", "slider", "piston",
                                       "cone",  "generic", "motor", "distance"};
// The floor applies twice: to the length a new rope is given, and to the length DrawScriptRopes
// reads back from the joint to work out the sag.
constexpr float kShortestRope = 0.05f;
// Used when the script gives no solver_steps of its own.
constexpr std::int32_t kRopeSolverSteps = 16;
constexpr float kRopeWidth = 0.03f;
constexpr std::size_t kMaxDrawnRopes = 1024;

// draw_rope's line `key` from `from` to `to` (engine axes): one segment, or eight dropping by
// 4 sag t (1 - t) when it sags. A new key past the cap is refused with one warning a run.
void DrawRopeLine(ScriptSystem::Impl& host, const std::string& key, glm::vec3 from, glm::vec3 to, const RopeStyle& style,
                  float sag) {
    // A key that already has a line skips the cap and is only redrawn, so ropes drawn before the
    // limit was reached keep moving.
    auto found = host.drawn_ropes.find(key);
    if (found == host.drawn_ropes.end()) {
        if (host.drawn_ropes.size() >= kMaxDrawnRopes) {
            static bool said = false;
            if (!said)
                Log(LogLevel::Warn, "draw_rope: %zu ropes are drawn already; \"%s\" is not drawn", kMaxDrawnRopes, key.c_str());
            said = true;
            return;
        }
        // The scene object behind a line is created once, when its key first appears; later calls
        // with that key only feed it new points.
        found = host.drawn_ropes.emplace(key, RopeLine{}).first;
        found->second.Create(*host.scene(), "Rope " + key);
    }
    const int segments = sag > 0.0f ? 8 : 1;
    // Nine points are what eight segments need; raising the segment count means growing this array
    // too.
    glm::vec3 points[9];
    for (int i = 0; i <= segments; ++i) {
        const float t = static_cast<float>(i) / static_cast<float>(segments);
        // The line runs backwards, t = 0 being `to` and t = 1 `from`. The drop is zero at both
        // ends and equals the sag in the middle: with a sag of 1, t = 0.25 drops 0.75 and t = 0.5
        // drops 1.
        points[i] = to + t * (from - to);
        points[i].y -= 4.0f * sag * t * (1.0f - t);
    }
    found->second.Draw(std::span<const glm::vec3>(points, static_cast<std::size_t>(segments) + 1), style);
}

// draw_rope's line `key` taken away, when there is one.
void EraseRopeLine(ScriptSystem::Impl& host, const std::string& key) {
    const auto found = host.drawn_ropes.find(key);
    if (found == host.drawn_ropes.end()) return;
    // The line is destroyed before its entry goes, since the entry holds the only handle to it
    // here.
    found->second.Destroy();
    host.drawn_ropes.erase(found);
}

// The kind a script names, in the order of kJointKinds; none for a name it doesn't list.
std::optional<JointKind> KindNamed(const std::string& name) {
    // The match is exact and case-sensitive, so "Hinge" finds nothing.
    for (std::int32_t k = 0; k < static_cast<std::int32_t>(std::size(kJointKinds)); ++k)
        if (name == kJointKinds[k]) return static_cast<JointKind>(k);
    return std::nullopt;
}

// A finite number option: NaN and infinities count as absent.
bool ReadFinite(lua_State* L, int options, const char* key, float& out) {
    // `out` is written only on success, so callers load it with their default first and can ignore
    // the result.
    float value = 0.0f;
    if (!ReadNumberOption(L, options, key, value) || !std::isfinite(value)) return false;
    out = value;
    return true;
}
// The same contract for a vector: one bad component rejects the whole vector and leaves `out` as
// it was.
bool ReadFiniteVector(lua_State* L, int options, const char* key, glm::vec3& out) {
    glm::vec3 value(0.0f);
    if (!ReadVec3Option(L, options, key, value) || !IsFiniteVector(value)) return false;
    out = value;
    return true;
}

// The translation column of the world matrix, so a parented entity gives its place in the world,
// in engine axes.
glm::vec3 WorldPosition(const Scene& scene, entt::entity e) { return glm::vec3(scene.WorldMatrix(e)[3]); }

// A ragdoll part counts as well as an ordinary body, which lets scripts joint things to a limp
// character's limbs.
bool HasJointBody(const Impl& host, entt::entity e) {
    const GameContext& context = *host.context;
    if (context.physics && context.physics->HasBody(e)) return true;
    return context.ragdolls && context.ragdolls->PartBody(e).has_value();
}

// The frame of a script's joint from its axis (engine axes): the slots a hinge turns about are
// (normal, axis x normal, axis); every other kind's are (axis, normal, axis x normal).
void SetJointAxes(Joint& joint, glm::vec3 axis) {
    const float length = glm::length(axis);
    // A zero or nearly zero axis can't be normalized, so it falls back to engine up.
    axis = length > 1e-6f ? axis / length : glm::vec3(0.0f, 1.0f, 0.0f);
    // The reference must not be parallel to the axis, or the cross product below would vanish and
    // normalize would give NaN. Y serves until the axis leans close to it, then X takes over. For
    // an axis of (0, 1, 0) the reference is X, the normal (0, 0, -1) and the third vector (-1, 0,
    // 0).
    const glm::vec3 reference = std::abs(axis.y) < 0.9f ? glm::vec3(0.0f, 1.0f, 0.0f) : glm::vec3(1.0f, 0.0f, 0.0f);
    const glm::vec3 normal = glm::normalize(glm::cross(axis, reference));
    // The cross of two perpendicular unit vectors already has length one, so this needs no
    // normalizing.
    const glm::vec3 third = glm::cross(axis, normal);
    if (joint.kind == JointKind::Hinge) {
        joint.axis = normal;
        joint.normal = third;
        joint.up = axis;
    } else {
        joint.axis = axis;
        joint.normal = normal;
        joint.up = third;
    }
}

// One bound is enough to switch limits on, and the one left out becomes 0: min = -2 alone gives
// the range -2 to 0. The kind decides whether the range is linear or angular, so joint.kind has to
// be set before this runs.
void ReadJointLimits(lua_State* L, int options, Joint& joint) {
    float low = 0.0f, high = 0.0f;
    const bool has_low = ReadFinite(L, options, "min", low);
    const bool has_high = ReadFinite(L, options, "max", high);
    if (has_low || has_high) {
        if (joint.kind == JointKind::Slider || joint.kind == JointKind::Piston) {
            joint.has_lin_limits = true;
            joint.lin_min = has_low ? low : 0.0f;
            joint.lin_max = has_high ? high : 0.0f;
        } else {
            joint.has_ang_limits = true;
            joint.ang_min = has_low ? low : 0.0f;
            joint.ang_max = has_high ? high : 0.0f;
        }
    }
    float length = 0.0f;
    // Read after min and max, so a length replaces the linear range they gave a slider or piston.
    // It leaves has_lin_limits alone. The rope drawer later reads lin_max back as the rope's
    // length.
    if (ReadFinite(L, options, "length", length)) {
        joint.lin_min = 0.0f;
        joint.lin_max = std::max(0.0f, length);
    }
}

// An option that is absent or not finite leaves the joint's own default standing. The motor value
// keeps its sign, while motor_max and break_impulse are raised to 0 when negative.
void ReadJointTuning(lua_State* L, int options, Joint& joint) {
    ReadFinite(L, options, "swing", joint.swing);
    ReadFinite(L, options, "twist", joint.twist);
    float value = 0.0f;
    if (ReadFinite(L, options, "break_impulse", value)) joint.break_force = std::max(0.0f, value);
    ReadBoolOption(L, options, "collide", joint.collide);
    ReadFinite(L, options, "motor", joint.motor);
    if (ReadFinite(L, options, "motor_max", value)) joint.motor_max = std::max(0.0f, value);
    std::int32_t steps = 0;
    // The clamp keeps a script from asking for a negative count or more than 64 steps for one
    // joint.
    if (ReadIntegerOption(L, options, "solver_steps", steps)) joint.solver_steps = std::clamp(steps, 0, 64);
}

// Gives null when the option is missing or isn't an entity. PushOption leaves a value on the stack
// even for nil, so the pop is needed on both paths.
entt::entity OptionEntity(lua_State* L, int options, const char* key) {
    entt::entity e = entt::null;
    if (PushOption(L, options, key) != LUA_TNIL) Impl::ToEntity(L, -1, e);
    lua_pop(L, 1);
    return e;
}

// Calls the function below the `nargs` values on the stack, dropping any error.
bool CallQuietly(lua_State* L, int nargs, int nresults) {
    // A failed lua_pcall replaces the function and its arguments with one error value. Popping
    // that leaves no results at all, so callers must not read or pop any after false.
    if (lua_pcall(L, nargs, nresults, 0) == LUA_OK) return true;
    lua_pop(L, 1);
    return false;
}

} // namespace

namespace api {

// The global joint{}: builds a Joint component from the options table and returns the new entity
// that carries it, or nil. An unknown type or a dead `a` gives nil silently, while an end without
// a body is also logged.
int JointFunction(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const int options = args[0].given ? args[0].index : 0;
    Scene& scene = *host.scene();
    std::string type = "point";
    if (options) ReadStringOption(L, options, "type", type);
    const std::optional<JointKind> kind = KindNamed(type);
    entt::entity a = entt::null, b = entt::null;
    if (options) {
        ReadEntityOption(L, options, "a", scene, a);
        ReadEntityOption(L, options, "b", scene, b);
    }
    if (!kind || !host.EntityAlive(a)) {
        lua_pushnil(L);
        return 1;
    }
    for (entt::entity end : {a, b}) {
        // `b` is optional, so a null end passes here and the joint's second end stays unset.
        if (end == entt::null || HasJointBody(host, end)) continue;
        Log(LogLevel::Warn, "joint{}: %s has no body (a collider, or a limp character's part after :ragdoll{})",
            scene.NameOf(end).c_str());
        lua_pushnil(L);
        return 1;
    }

    // `a` is filled only from the options table, so once it is known to be alive the options index
    // below is a real one. The kind goes in first because the axes and the limits both branch on
    // it.
    Joint joint;
    joint.kind = *kind;
    joint.frame_from_node = false;
    joint.body_a = a;
    joint.a = scene.NameOf(a);
    if (b != entt::null) {
        joint.body_b = b;
        joint.b = scene.NameOf(b);
    }
    glm::vec3 at(0.0f);
    // Only the script's point needs converting; the fallback, the position of `a`, is in engine
    // axes already.
    joint.pivot = ReadFiniteVector(L, options, "at", at) ? ZUpToYUp(at) : WorldPosition(scene, a);
    // Z is the default in script axes, which are Z-up, so it is converted like an axis the script
    // gave.
    glm::vec3 axis(0.0f, 0.0f, 1.0f);
    ReadFiniteVector(L, options, "axis", axis);
    SetJointAxes(joint, ZUpToYUp(axis));
    ReadJointLimits(L, options, joint);
    ReadJointTuning(L, options, joint);

    std::string name = "Joint";
    ReadStringOption(L, options, "name", name);
    Transform transform;
    // The pivot is copied out before the joint is moved into the registry. Physics isn't called
    // from here; the entity's joint property tells a script through `built` whether the joint has
    // been made.
    transform.position = joint.pivot;
    const entt::entity e = scene.CreateEntity(name, transform);
    scene.registry.emplace<Joint>(e, std::move(joint));
    Impl::EntityObject(L, e);
    return 1;
}

// The global rope{}: ties two objects together and returns the joint's entity, which the per-frame
// drawer then follows. A rope that involves the player takes a separate path without a joint
// entity.
int RopeFunction(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const int options = args[0].given ? args[0].index : 0;
    Scene& scene = *host.scene();
    const entt::entity a = options ? OptionEntity(L, options, "a") : entt::entity{entt::null};
    const entt::entity b = options ? OptionEntity(L, options, "b") : entt::entity{entt::null};
    if (!host.EntityAlive(a) || !host.EntityAlive(b) || a == b) {
        host.ReportError("rope", "needs two different objects, a= and b=");
        lua_pushnil(L);
        return 1;
    }
    const glm::vec3 pa = WorldPosition(scene, a), pb = WorldPosition(scene, b);
    // The present distance is the default length, so a rope given none starts out taut.
    float length = glm::distance(pa, pb);
    ReadFinite(L, options, "length", length);
    // Covers a length of zero or less as well as two objects at the same spot: length = 0 becomes
    // 0.05.
    length = std::max(length, kShortestRope);

    const entt::entity player = host.context->player_entity;
    // The player is roped by the physics world itself. No joint or RopeRecord is made, so the
    // drawer below never sees this rope, and options such as width or break_impulse aren't read.
    // The script gets the other object back, even when there is no physics.
    if (player != entt::null && (a == player || b == player)) {
        const entt::entity other = a == player ? b : a;
        if (host.context->physics) host.context->physics->AttachPlayerRope(WorldPosition(scene, other), length, other);
        Impl::EntityObject(L, other);
        return 1;
    }

    // The game's own joint (the global table, which a mod's environment can't replace).
    lua_getglobal(L, "joint");
    // The options for joint{} are built on top of the function just pushed, so nothing else may
    // stay on the stack before the call.
    lua_createtable(L, 0, 8);
    SetStringField(L, "type", "distance");
    // The ends swap here: the rope's `b` becomes the joint's `a`, and the rope's `a` becomes the
    // joint's `b`. The pivot still goes at the rope's `a`.
    Impl::EntityObject(L, b);
    lua_setfield(L, -2, "a");
    Impl::EntityObject(L, a);
    lua_setfield(L, -2, "b");
    // joint{} takes its point in script axes and converts it itself, so the engine position is
    // turned back first.
    PushVec3(L, ToScriptAxes(pa));
    lua_setfield(L, -2, "at");
    SetNumberField(L, "length", length);
    bool collide = false;
    ReadBoolOption(L, options, "collide", collide);
    SetBoolField(L, "collide", collide);
    std::int32_t steps = kRopeSolverSteps;
    ReadIntegerOption(L, options, "solver_steps", steps);
    SetIntegerField(L, "solver_steps", steps);
    std::string name = "Rope";
    ReadStringOption(L, options, "name", name);
    SetStringField(L, "name", name);
    float break_impulse = 0.0f;
    if (ReadFinite(L, options, "break_impulse", break_impulse)) SetNumberField(L, "break_impulse", break_impulse);

    entt::entity joint = entt::null;
    if (!CallQuietly(L, 1, 1)) {
        lua_pushnil(L);
        return 1;
    }
    // joint{} can succeed as a call and still return nil, for example when an end has no body, so
    // the result is checked before anything is recorded.
    const bool made = Impl::ToEntity(L, -1, joint);
    lua_pop(L, 1);
    if (!made) {
        lua_pushnil(L);
        return 1;
    }
    // The joint's entity number makes the key, so joint 12 draws under "rope:12". Scripts' own
    // draw_rope keys live in the same map, and the prefix sets these apart.
    RopeRecord record{joint, a, b, "rope:" + std::to_string(static_cast<std::uint32_t>(joint)), RopeStyle{}};

    // This table is what a game's own draw_rope receives as its style every frame, so the colour
    // is handed over just as the script wrote it.
    lua_createtable(L, 0, 3);
    float width = kRopeWidth;
    ReadFinite(L, options, "width", width);
    SetNumberField(L, "width", width);
    if (PushOption(L, options, "color") != LUA_TNIL)
        lua_setfield(L, -2, "color");
    else
        lua_pop(L, 1);
    // The look draw_rope takes from this table, kept for the drawer's own path.
    record.style.width = width;
    // The style table is on top again whichever branch ran, so the colour is read back from it.
    // This has to come before Ref::Pop takes the table off the stack. A colour that isn't finite
    // leaves the style's default.
    ReadFiniteVector(L, lua_gettop(L), "color", record.style.color);
    host.rope_options[joint] = lua::Ref::Pop(L);
    // The record and its rope_options entry share a lifetime: DrawScriptRopes drops both when the
    // rope ends.
    host.ropes.push_back(std::move(record));
    Impl::EntityObject(L, joint);
    return 1;
}

// The global draw_rope: draws or moves the line under a key, or removes it when either end is
// missing or not finite. Removal by nil ends is what DrawScriptRopes relies on when it goes
// through Lua.
int DrawRope(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const std::string key(args[0].text);
    const bool both = args[1].given && args[2].given && IsFiniteVector(args[1].vector) && IsFiniteVector(args[2].vector);
    if (!both) {
        EraseRopeLine(host, key);
        return 0;
    }
    RopeStyle style;
    // Without a sag option the line is one straight segment.
    float sag = 0.0f;
    if (args[3].given) {
        const int options = args[3].index;
        ReadFinite(L, options, "width", style.width);
        ReadBoolOption(L, options, "hook", style.hook);
        ReadFiniteVector(L, options, "color", style.color);
        ReadFinite(L, options, "sag", sag);
    }
    DrawRopeLine(host, key, ZUpToYUp(args[1].vector), ZUpToYUp(args[2].vector), style, sag);
    return 0;
}

} // namespace api

// Draws each recorded rope and forgets those whose joint is gone or broken or whose ends have
// died. The drawing function stays at stack index `draw` throughout, and the final settop removes
// it with anything left above.
void ScriptSystem::Impl::DrawScriptRopes() {
    if (ropes.empty()) return;
    lua_State* L = this->L();
    Scene& scene = *this->scene();
    lua_getglobal(L, "draw_rope");
    const int draw = lua_gettop(L);
    // While draw_rope is still the engine's own, the drawer does what calling it would do without
    // the round trip through Lua; a game's own draw_rope is called as it is.
    engine_draw_rope.Push(L);
    // A raw comparison tests identity only and runs no metamethod of the game's.
    const bool own = lua_rawequal(L, draw, -1) != 0;
    lua_pop(L, 1);
    // The index moves on only when a rope is kept; after an erase the next record has slid into
    // slot i. An index also survives the vector growing during a call, where an iterator would
    // not.
    for (std::size_t i = 0; i < ropes.size();) {
        const RopeRecord& rope = ropes[i];
        const Joint* joint = scene.registry.valid(rope.joint) ? scene.registry.try_get<Joint>(rope.joint) : nullptr;
        const bool holds = joint && !joint->broken && EntityAlive(rope.a) && EntityAlive(rope.b);
        float sag = 0.0f;
        glm::vec3 pa(0.0f), pb(0.0f);
        if (holds) {
            pa = WorldPosition(scene, rope.a);
            pb = WorldPosition(scene, rope.b);
            const float d = glm::distance(pa, pb);
            const float length = std::max(joint->lin_max, kShortestRope);
            // The rope is treated as two straight halves meeting at the lowest point. With length
            // 5 and ends 3 apart the sag is 0.5 * sqrt(25 - 9) = 2, and each half is sqrt(1.5 *
            // 1.5 + 2 * 2) = 2.5 long. A stretched rope gets 0, which also keeps the root from
            // going negative.
            sag = d < length ? 0.5f * std::sqrt(length * length - d * d) : 0.0f;
        }
        if (own) {
            if (holds) {
                DrawRopeLine(*this, rope.key, pa, pb, rope.style, sag);
                ++i;
                continue;
            }
            // `rope` refers into the vector, so its key and joint are used up before the record
            // itself is erased.
            EraseRopeLine(*this, rope.key);
            rope_options.erase(rope.joint);
            ropes.erase(ropes.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        // A game's draw_rope may hang more ropes, so the record is copied before the call.
        const entt::entity joint_entity = rope.joint;
        lua_pushvalue(L, draw);
        // Lua makes its own copy of the key here, so `rope` isn't needed once the call starts.
        // Ropes hung during the call go on the back, and slot i still holds this record
        // afterwards.
        lua_pushlstring(L, rope.key.data(), rope.key.size());
        if (holds) {
            // Indexing creates an empty reference when the joint has no entry. It is then filled
            // with a new table, which is kept and reused on later frames.
            lua::Ref& style = rope_options[joint_entity];
            if (style.Empty()) {
                lua_newtable(L);
                style = lua::Ref(L, -1);
                lua_pop(L, 1);
            }
            PushVec3(L, ToScriptAxes(pa));
            PushVec3(L, ToScriptAxes(pb));
            style.Push(L);
            // The sag is written into the same kept table each frame, over the last value.
            SetNumberField(L, "sag", sag);
            // An error in the game's function is dropped, so one failing rope doesn't stop the
            // rest from being drawn, and it is tried again on the next pass.
            CallQuietly(L, 4, 0);
            ++i;
            continue;
        }
        // Two nil ends tell the game's function that the rope is gone. The record goes even if
        // that call fails.
        lua_pushnil(L);
        lua_pushnil(L);
        CallQuietly(L, 3, 0);
        rope_options.erase(joint_entity);
        ropes.erase(ropes.begin() + static_cast<std::ptrdiff_t>(i));
    }
    lua_settop(L, draw - 1);
}

void ScriptSystem::Impl::DestroyDrawnRopes() {
    // At the application's end the scene may be gone before the host: then there is nothing
    // left to destroy.
    Scene* current = context ? context->scene : nullptr;
    for (auto& [key, line] : drawn_ropes)
        if (current && line.scene == current) line.Destroy();
    drawn_ropes.clear();
}

// ---- the Entity members

namespace api {

namespace {

// Null for a dead entity as well as for one without a Joint, so the members below need just one
// check. The pointer leads into the registry's storage and is meant for immediate use.
Joint* JointOf(ScriptSystem::Impl& host, entt::entity e) {
    return host.EntityAlive(e) ? host.scene()->registry.try_get<Joint>(e) : nullptr;
}

// Expects the table on top of the stack. A null entity sets no field, so the script reads nil
// there.
void SetEntityField(lua_State* L, const char* key, entt::entity e) {
    if (e == entt::null) return;
    ScriptSystem::Impl::EntityObject(L, e);
    lua_setfield(L, -2, key);
}

void PushValidEntities(lua_State* L, const Scene& scene, const std::vector<entt::entity>& list) {
    lua_createtable(L, static_cast<int>(list.size()), 0);
    // Counts only the entities pushed, so the list has no holes: three pieces with the middle one
    // gone come out at 1 and 2.
    lua_Integer n = 0;
    for (entt::entity e : list) {
        if (!scene.registry.valid(e)) continue;
        ScriptSystem::Impl::EntityObject(L, e);
        lua_rawseti(L, -2, ++n);
    }
}

} // namespace

// Returns a new table each time, a snapshot: writing to its fields doesn't change the joint, which
// is what EntitySetJoint is for. The ends are resolved from both the stored handle and the stored
// name.
int EntityJoint(lua_State* L, const lua::PropertyEntry& entry) {
    ScriptSystem::Impl& host = PropertyHost(entry);
    const Joint* joint = JointOf(host, PropertyReceiver(L));
    if (!joint) {
        lua_pushnil(L);
        return 1;
    }
    const Scene& scene = *host.scene();
    lua_createtable(L, 0, 9);
    SetStringField(L, "type", JointKindName(joint->kind));
    SetEntityField(L, "a", Joints::ResolveEnd(scene, joint->body_a, joint->a));
    SetEntityField(L, "b", Joints::ResolveEnd(scene, joint->body_b, joint->b));
    SetBoolField(L, "built", joint->made);
    SetBoolField(L, "broken", joint->broken);
    SetBoolField(L, "enabled", joint->enabled);
    SetNumberField(L, "impulse", joint->impulse);
    SetNumberField(L, "break_impulse", joint->break_force);
    SetNumberField(L, "motor", joint->motor);
    return 1;
}

// Also a snapshot, with pieces and joints that no longer exist left out. It reads the Rope
// component, not the records rope{} keeps, so the entity rope{} returns has no such table unless
// it carries that component too.
int EntityRope(lua_State* L, const lua::PropertyEntry& entry) {
    ScriptSystem::Impl& host = PropertyHost(entry);
    const entt::entity e = PropertyReceiver(L);
    const Rope* rope = host.EntityAlive(e) ? host.scene()->registry.try_get<Rope>(e) : nullptr;
    if (!rope) {
        lua_pushnil(L);
        return 1;
    }
    const Scene& scene = *host.scene();
    lua_createtable(L, 0, 4);
    PushValidEntities(L, scene, rope->pieces);
    lua_setfield(L, -2, "pieces");
    PushValidEntities(L, scene, rope->joints);
    lua_setfield(L, -2, "joints");
    SetNumberField(L, "length", rope->length);
    SetBoolField(L, "chain", rope->chain);
    return 1;
}

// False when there is no joint or no physics world; otherwise the answer is what the physics world
// reports.
int EntityBreakJoint(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const bool broke = JointOf(host, args.Self()) && host.context->physics &&
                       host.context->physics->BreakJoint(*host.scene(), args.Self(), true);
    lua_pushboolean(L, broke);
    return 1;
}

// Options left out keep their present values. Returns true whenever the entity has a joint, even
// without a physics world to pass the change on to.
int EntitySetJoint(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    Joint* joint = JointOf(host, args.Self());
    if (!joint) {
        lua_pushboolean(L, 0);
        return 1;
    }
    const int options = args[0].index;
    ReadBoolOption(L, options, "enabled", joint->enabled);
    ReadFinite(L, options, "motor", joint->motor);
    float value = 0.0f;
    if (ReadFinite(L, options, "motor_max", value)) joint->motor_max = std::max(0.0f, value);
    if (ReadFinite(L, options, "break_impulse", value)) joint->break_force = std::max(0.0f, value);
    // Comes after all the fields are written, so the physics world is handed the finished settings
    // in one go.
    if (host.context->physics) host.context->physics->ApplyJoint(*host.scene(), args.Self());
    lua_pushboolean(L, 1);
    return 1;
}

// Only queues the break in pending_breaks, so true means the request was taken and `broken` may
// still read false right afterwards.
int EntityBreakApart(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const entt::entity e = args.Self();
    if (!host.EntityAlive(e) || !host.scene()->registry.all_of<Breakable>(e)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    BreakRequest request;
    request.entity = e;
    // A point from the script is converted to engine axes; without a finite one the break starts
    // at the entity's own position, which already is in them.
    request.point = args[0].given && IsFiniteVector(args[0].vector) ? ZUpToYUp(args[0].vector)
                                                                     : WorldPosition(*host.scene(), e);
    // An impulse that is missing or not finite leaves the default of BreakRequest.
    if (args[1].given && std::isfinite(args[1].number)) request.impulse = args[1].number;
    host.context->pending_breaks.push_back(request);
    lua_pushboolean(L, 1);
    return 1;
}

// Answers false, not nil, for a dead entity or one that isn't breakable.
int EntityBroken(lua_State* L, const lua::PropertyEntry& entry) {
    ScriptSystem::Impl& host = PropertyHost(entry);
    const entt::entity e = PropertyReceiver(L);
    const Breakable* breakable = host.EntityAlive(e) ? host.scene()->registry.try_get<Breakable>(e) : nullptr;
    lua_pushboolean(L, breakable && breakable->broken);
    return 1;
}

} // namespace api

} // namespace kx
