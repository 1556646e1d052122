// The Entity members that reach an object's physics body and its clips: mass, velocities,
// pushes, switching and locking the body; playing, cross-fading, chaining, stopping and timing
// clips, and the character animation that picks locomotion clips by speed.
//
// Clip commands also go to the other machines of a network game as entity events, so every
// machine plays the same clips.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "physics/PhysicsWorld.h"
#include "scene/components/Transform.h"
#include "scene/components/Physics.h"
#include "scene/components/Animation.h"
#include "scene/Scene.h"
#include "script/ApiSurface.h"
#include "script/EntityTree.h"
#include "script/GameContext.h"
#include "script/ScriptConversions.h"
#include "script/SystemCalls.h"

namespace kx {

namespace {

// Scripts give and read spin in degrees while the physics calls here take and return radians; this
// factor serves the reads and the next one the writes.
constexpr float kDegreesPerRadian = 57.29578f;
constexpr float kRadiansPerDegree = 0.017453292f;
constexpr float kCrossfadeSeconds = 0.3f;
// Used for the follow-up clip when the one-shot was played without a fade of its own.
constexpr float kNextFadeSeconds = 0.25f;
// The floor for a band's speed in animate_character.
constexpr float kSlowestBand = 0.1f;

// The lock-2D words by mode; mode 0 is "off".
constexpr const char* kLockNames[] = {"off", "plane", "fixed", "top", "top_fixed"};


// Null covers both a dead entity and a game without a physics world, so the members below need one
// test before they touch the body.
PhysicsWorld* LivePhysics(const ScriptSystem::Impl& host, entt::entity e) {
    return host.EntityAlive(e) ? host.context->physics : nullptr;
}

// The event carries the clip, loop, speed and fade only. A follow-up clip named with "next" is not
// part of it.
void SendClipEvent(ScriptSystem::Impl& host, entt::entity e, const std::string& clip, const AnimationOptions& o) {
    host.ReplicateEvent(e, nlohmann::json{{"anim", clip}, {"loop", o.loop}, {"speed", o.speed}, {"fade", o.fade}});
}

// A string field of the table at `table`, or "" for any other value.
std::string StringField(lua_State* L, int table, const char* key) {
    lua_getfield(L, table, key);
    std::string text;
    // The type is tested first because lua_tostring would also accept a number, and here only a
    // real string counts. The text is copied before the pop, after which Lua no longer guarantees
    // the pointer.
    if (lua_type(L, -1) == LUA_TSTRING) text = lua_tostring(L, -1);
    lua_pop(L, 1);
    return text;
}

float NumberField(lua_State* L, int table, const char* key, float fallback) {
    lua_getfield(L, table, key);
    float value = fallback;
    if (lua_type(L, -1) == LUA_TNUMBER) {
        const float number = lua::NarrowToFloat(lua_tonumber(L, -1));
        // The test is on the narrowed float, since that is the value the caller will store.
        // Anything but a finite number gives the fallback.
        if (std::isfinite(number)) value = number;
    }
    lua_pop(L, 1);
    return value;
}

} // namespace

namespace api {

// ---- the body

int EntityMass(lua_State* L, const lua::PropertyEntry& entry) {
    const ScriptSystem::Impl& host = PropertyHost(entry);
    const entt::entity e = PropertyReceiver(L);
    const PhysicsWorld* physics = LivePhysics(host, e);
    float mass = physics ? physics->GetMass(e) : 0.0f;
    // Without a positive mass from the physics world, the ragdoll definition is asked. The alive
    // test is repeated because a null `physics` may also mean a live entity in a game without
    // physics. !(mass > 0) catches NaN too.
    if (host.EntityAlive(e) && !(mass > 0.0f) && host.context->ragdolls)
        mass = RagdollDefinitionMass(*host.context, e);
    // No mass from either source reads as nil, never as 0.
    if (mass > 0.0f)
        lua_pushnumber(L, mass);
    else
        lua_pushnil(L);
    return 1;
}

int EntityVelocity(lua_State* L, const lua::PropertyEntry& entry) {
    const PhysicsWorld* physics = LivePhysics(PropertyHost(entry), PropertyReceiver(L));
    // A dead entity or a missing physics world reads as standing still, not as nil.
    PushVec3(L, physics ? ToScriptAxes(physics->GetVelocity(PropertyReceiver(L))) : glm::vec3(0.0f));
    return 1;
}

void SetEntityVelocity(lua_State* L, const lua::PropertyEntry& entry, int value_index) {
    PhysicsWorld* physics = LivePhysics(PropertyHost(entry), PropertyReceiver(L));
    // The value must already be known to be a vector here, as TestVec3's result is dereferenced at
    // once.
    const glm::vec3 v = *TestVec3(L, value_index);
    // One NaN or infinite component drops the whole write, and the body keeps its former velocity.
    if (physics && IsFiniteVector(v)) physics->SetVelocity(PropertyReceiver(L), ZUpToYUp(v));
}

int EntitySpin(lua_State* L, const lua::PropertyEntry& entry) {
    const PhysicsWorld* physics = LivePhysics(PropertyHost(entry), PropertyReceiver(L));
    // The vector is turned into script axes and then scaled: 3.14159 radians a second about engine
    // y reads as 180 degrees about script z.
    PushVec3(L, physics ? ToScriptAxes(physics->GetAngularVelocity(PropertyReceiver(L))) * kDegreesPerRadian
                        : glm::vec3(0.0f));
    return 1;
}

void SetEntitySpin(lua_State* L, const lua::PropertyEntry& entry, int value_index) {
    PhysicsWorld* physics = LivePhysics(PropertyHost(entry), PropertyReceiver(L));
    const glm::vec3 degrees = *TestVec3(L, value_index);
    // The reverse of the read: 90 degrees a second about script z becomes about 1.5708 radians
    // about engine y.
    if (physics && IsFiniteVector(degrees)) physics->SetAngularVelocity(PropertyReceiver(L), ZUpToYUp(degrees) * kRadiansPerDegree);
}

int EntityImpulse(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    PhysicsWorld* physics = LivePhysics(host, args.Self());
    const glm::vec3 push(args[0].number, args[1].number, args[2].number);
    // The three numbers form one push in script axes; if any of them isn't finite, no part of it
    // is applied.
    if (physics && IsFiniteVector(push)) physics->AddImpulse(args.Self(), ZUpToYUp(push));
    return 0;
}

// A body of its own is switched alone; else every body of the tree.
int EntitySetPhysics(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    if (!host.EntityAlive(args.Self())) return 0;
    // When the entity has its own body, bodies further down the tree keep their state.
    if (HasPhysicsBody(*host.context, args.Self()))
        SetBodyEnabled(*host.context, args.Self(), args[0].boolean);
    else
        SetSubtreeBodiesEnabled(*host.context, args.Self(), args[0].boolean);
    return 0;
}

int EntityLock2d(lua_State* L, const lua::PropertyEntry& entry) {
    const ScriptSystem::Impl& host = PropertyHost(entry);
    const entt::entity e = PropertyReceiver(L);
    const PhysicsBody* body = host.EntityAlive(e) ? host.scene()->registry.try_get<PhysicsBody>(e) : nullptr;
    const int mode = body ? static_cast<int>(body->lock_2d) : 0;
    // Mode 0 and any value outside the word table read as false, so a script never sees the word
    // "off" and the array is never indexed past its end.
    if (mode >= 1 && mode <= 4)
        lua_pushstring(L, kLockNames[mode]);
    else
        lua_pushboolean(L, 0);
    return 1;
}

// An unknown word warns and unlocks the body, as false does.
void SetEntityLock2d(lua_State* L, const lua::PropertyEntry& entry, int value_index) {
    ScriptSystem::Impl& host = PropertyHost(entry);
    const entt::entity e = PropertyReceiver(L);
    if (!host.EntityAlive(e)) return;
    // Stays 0, which unlocks, for false, the word "off", an unknown word and any value that is
    // neither boolean nor string.
    std::uint8_t mode = 0;
    if (lua_type(L, value_index) == LUA_TBOOLEAN) {
        // Plain true means mode 1, the same as "plane".
        mode = lua_toboolean(L, value_index) ? 1 : 0;
    } else if (lua_type(L, value_index) == LUA_TSTRING) {
        const std::string word = lua_tostring(L, value_index);
        // A word's place in the table is its mode, so "top" gives 3. Reordering the names would
        // change what each word does.
        const auto* found = std::find(std::begin(kLockNames), std::end(kLockNames), word);
        if (found != std::end(kLockNames))
            mode = static_cast<std::uint8_t>(found - std::begin(kLockNames));
        else
            host.ReportError("lock_2d", "use \"plane\", \"fixed\", \"top\", \"top_fixed\" or false, not \"" + word + "\"");
    }
    // Mode 0 is passed on too, since that is how a locked body is released.
    if (host.context->physics) host.context->physics->SetLock2D(*host.scene(), e, mode);
}

// ---- clips

// A one-shot may name the clip to loop once it ends; a new play_animation replaces that.
int EntityPlayAnimation(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const entt::entity e = args.Self();
    if (!host.EntityAlive(e)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    const std::string clip(args[0].text);
    // An absent speed is passed as nullopt, so that ReadAnimationOptions can tell it from a given
    // number.
    const std::optional<float> speed = args[2].given ? std::optional<float>(args[2].number) : std::nullopt;
    const AnimationOptions options = ScriptSystem::Impl::ReadAnimationOptions(L, args[1].index, speed);
    // Sent before the clip is tried here and whatever comes of it, so the other machines get the
    // command even if this one can't play the clip.
    SendClipEvent(host, e, clip, options);
    const bool played = host.scene()->PlayAnimation(clip, options, e);
    // Any earlier follow-up is dropped, even when the new clip failed to play. This has to come
    // before the push below, or it would erase the new entry as well.
    std::erase_if(host.follow_up_animations, [e](const FollowUpAnimation& f) { return f.entity == e; });
    // A looping clip has no end for a follow-up to wait for, so "next" counts for one-shots only.
    // The table test is there because the options may be left out.
    if (played && !options.loop && lua_istable(L, args[1].index)) {
        const std::string next = StringField(L, args[1].index, "next");
        // The follow-up takes over the one-shot's fade when that is above 0: a fade of 0.5 is
        // kept, while 0 becomes 0.25.
        if (!next.empty())
            host.follow_up_animations.push_back({e, clip, next, options.fade > 0.0f ? options.fade : kNextFadeSeconds});
    }
    lua_pushboolean(L, played);
    return 1;
}

int EntityCrossfade(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    if (!host.EntityAlive(args.Self())) {
        lua_pushboolean(L, 0);
        return 1;
    }
    const std::string clip(args[0].text);
    AnimationOptions options;
    // A cross-faded clip loops unless the third argument says otherwise.
    options.loop = args[2].given ? args[2].boolean : true;
    // A fade that is missing or not finite becomes 0.3 seconds; without the test a NaN would go
    // out in the event as well.
    options.fade = args[1].given && std::isfinite(args[1].number) ? args[1].number : kCrossfadeSeconds;
    SendClipEvent(host, args.Self(), clip, options);
    lua_pushboolean(L, host.scene()->PlayAnimation(clip, options, args.Self()));
    return 1;
}

int EntityStopAnimation(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    if (!host.EntityAlive(args.Self())) return 0;
    const std::string clip(args[0].text);
    // Without a usable fade the clip is stopped with a fade of 0.
    const float fade = args[1].given && std::isfinite(args[1].number) ? args[1].number : 0.0f;
    host.ReplicateEvent(args.Self(), nlohmann::json{{"stop", clip}, {"fade", fade}});
    host.scene()->StopAnimation(clip, fade, args.Self());
    return 0;
}

int EntityAnimationSpeed(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const std::string clip(args[0].text);
    // With a second argument this is a setter that returns whether it worked; without one it is a
    // getter that returns the speed or nil.
    if (args[1].given) {
        const float speed = args[1].number;
        // The finite test is folded in here, so a NaN or infinite speed is neither sent nor set,
        // and the script gets false.
        const bool alive = host.EntityAlive(args.Self()) && std::isfinite(speed);
        if (alive) host.ReplicateEvent(args.Self(), nlohmann::json{{"aspeed", clip}, {"v", speed}});
        lua_pushboolean(L, alive && host.scene()->SetAnimationSpeed(clip, speed, args.Self()));
        return 1;
    }
    // -1 marks a dead entity, and any negative speed becomes nil below. A speed of 0 is still
    // returned as a number.
    const float speed = host.EntityAlive(args.Self()) ? host.scene()->AnimationSpeed(clip, args.Self()) : -1.0f;
    if (speed < 0.0f)
        lua_pushnil(L);
    else
        lua_pushnumber(L, speed);
    return 1;
}

// Also the clip that the motion matcher of the entity or an ancestor plays, while it runs.
int EntityIsPlaying(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    bool playing = false;
    if (host.EntityAlive(args.Self())) {
        const Scene& s = *host.scene();
        const std::string clip(args[0].text);
        playing = s.IsAnimationPlaying(clip, args.Self());
        // Remembers the entities visited, so that a loop in the parent links ends the climb
        // instead of running forever.
        std::unordered_set<entt::entity, EntityHash> passed;
        // The loop steps through `at` at its end. The valid() test stops it at a null or stale
        // parent, and an insert that finds the entity already present stops it at a repeat.
        for (entt::entity at = args.Self(); !playing && s.registry.valid(at) && passed.insert(at).second;) {
            const MotionMatcher* matcher = s.registry.try_get<MotionMatcher>(at);
            // The nearest matcher that is running decides, whether or not its clip is the one
            // asked for. Those that are disabled, suspended or not yet built are passed over and
            // the climb goes on.
            if (matcher && matcher->enabled && !matcher->suspended && matcher->built) {
                playing = matcher->clip_name == clip;
                break;
            }
            const Parent* link = s.registry.try_get<Parent>(at);
            if (!link) break;
            at = link->parent;
        }
    }
    lua_pushboolean(L, playing);
    return 1;
}

int EntityAnimations(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    lua_newtable(L);
    if (!host.EntityAlive(args.Self())) return 1;
    const Scene& s = *host.scene();
    lua_Integer n = 0;
    for (const Clip& clip : s.clips) {
        // Skipped clips don't advance n, so the list has no holes. A dead entity gets an empty
        // list.
        if (!s.ClipAffects(clip, args.Self())) continue;
        lua_pushlstring(L, clip.name.data(), clip.name.size());
        lua_rawseti(L, -2, ++n);
    }
    return 1;
}

// ---- character animation

int EntityAutoAnimate(lua_State* L, const lua::PropertyEntry& entry) {
    const ScriptSystem::Impl& host = PropertyHost(entry);
    const entt::entity e = PropertyReceiver(L);
    const CharacterAnimation* anim =
        host.EntityAlive(e) ? host.scene()->registry.try_get<CharacterAnimation>(e) : nullptr;
    // An entity without the component reads as false, the same as one with the switch off.
    lua_pushboolean(L, anim && anim->auto_animate);
    return 1;
}

void SetEntityAutoAnimate(lua_State* L, const lua::PropertyEntry& entry, int value_index) {
    ScriptSystem::Impl& host = PropertyHost(entry);
    const entt::entity e = PropertyReceiver(L);
    CharacterAnimation* anim = host.EntityAlive(e) ? host.scene()->registry.try_get<CharacterAnimation>(e) : nullptr;
    // The switch doesn't create the component; animate_character does that.
    if (!anim) return;
    const bool on = lua_toboolean(L, value_index);
    anim->auto_animate = on;
    anim->current.clear();  // the next update picks a clip afresh
    host.ReplicateEvent(e, nlohmann::json{{"auto", on}});
}

int EntityAnimateCharacter(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    if (!host.EntityAlive(args.Self())) return 0;
    const int options = args[0].index;
    // Starts from the component's defaults, so a speed that is missing or unusable keeps its
    // default, and a clip that isn't named is an empty string.
    CharacterAnimation anim;
    anim.idle = StringField(L, options, "idle");
    anim.walk = StringField(L, options, "walk");
    anim.run = StringField(L, options, "run");
    anim.jump = StringField(L, options, "jump");
    anim.walk_speed = NumberField(L, options, "walk_speed", anim.walk_speed);
    anim.run_speed = NumberField(L, options, "run_speed", anim.run_speed);
    lua_getfield(L, options, "bands");
    if (lua_istable(L, -1)) {
        // The absolute index is kept because the pushes below shift every relative one, and
        // lua_next needs the same table each time.
        const int bands = lua_gettop(L);
        lua_pushnil(L);
        // lua_next promises no order, so the bands may be stored in another order than the script
        // wrote them.
        while (lua_next(L, bands)) {
            if (lua_istable(L, -1)) {
                lua_rawgeti(L, -1, 1);
                // The first push moved the pair down by one, hence -2. For {"jog", 3} the name is
                // now at -2 and the speed at -1.
                lua_rawgeti(L, -2, 2);
                // Both types must match exactly; an entry that fails is skipped without a warning.
                const bool pair = lua_type(L, -2) == LUA_TSTRING && lua_type(L, -1) == LUA_TNUMBER;
                const float speed = pair ? lua::NarrowToFloat(lua_tonumber(L, -1)) : 0.0f;
                // Speeds below the floor are raised to it, so a band given 0 or -2 is stored with
                // 0.1.
                if (pair && std::isfinite(speed))
                    anim.bands.push_back({lua_tostring(L, -2), std::max(speed, kSlowestBand)});
                lua_pop(L, 2);
            }
            // Removes the value but leaves the key, from which lua_next goes on.
            lua_pop(L, 1);
        }
    }
    // Pops "bands" itself, which was pushed whether or not it was a table.
    lua_pop(L, 1);
    // Replaces the whole component, so nothing of an earlier call survives, the current clip
    // included. No event is sent from here.
    host.scene()->registry.emplace_or_replace<CharacterAnimation>(args.Self(), std::move(anim));
    return 0;
}

} // namespace api
} // namespace kx
