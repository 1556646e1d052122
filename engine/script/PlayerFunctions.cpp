// The player globals: how the local player moves and looks (player_options), the body it wears
// (player_body) and what that body plays (player_animation), what its hands hold (player_hold,
// player_held), and the small switches of its controls, aim, flight, crouch, seat and scripted
// movement. They only leave values in the game context; the frame carries them out.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>

#include "base/Log.h"
#include "gameplay/CharacterIk.h"
#include "physics/PhysicsWorld.h"
#include "scene/components/Transform.h"
#include "scene/Scene.h"
#include "script/ApiSurface.h"
#include "script/BindingHelpers.h"
#include "script/GameContext.h"
#include "script/ScriptConversions.h"

namespace kx {

namespace fs = std::filesystem;

namespace {

constexpr float kGravityTwice = 19.62f;   // a jump of height h takes off at sqrt(19.62 h)

// WarnUnknownOptions checks keys against this list and nothing else does, so a key that
// ApplyOptions reads but that is missing here would be applied and still warned about.
const char* const kOptionNames[] = {"respawn_key", "carrying",     "fly",          "crouch",       "walk_speed",
                                    "sprint_speed", "crouch_speed", "jump",        "jump_height",  "max_slope",
                                    "max_slope_deg", "flight",      "flight_speed", "flight_boost", "climb",
                                    "glide",        "vr_seated_body", "body_cutout", "eye_height"};

// The options table's value of `key` pushed; its Lua type.
int PushOption(lua_State* L, int options, const char* key) {
    // One value is left on the stack even when the key is absent (then it is nil), so each caller
    // pops exactly one, whatever type comes back.
    lua_getfield(L, options, key);
    return lua_type(L, -1);
}

// A boolean key sets the flag; any other value leaves it.
void ReadFlag(lua_State* L, int options, const char* key, bool& flag) {
    if (PushOption(L, options, key) == LUA_TBOOLEAN) flag = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
}

// A finite number of the key, or nothing: a value that isn't a number, or isn't finite, keeps
// the setting (a NaN never reaches the character, the camera or the clips).
bool ReadNumber(lua_State* L, int options, const char* key, double& out) {
    bool found = false;
    if (PushOption(L, options, key) == LUA_TNUMBER) {
        const double v = lua_tonumber(L, -1);
        if (std::isfinite(v)) {
            out = v;
            found = true;
        }
    }
    lua_pop(L, 1);
    return found;
}

// An absent or unusable value leaves out as it was. The clamp runs on the double, before
// narrowing, so a huge number cannot overflow the float: with a range of 0 to 100, 250 stores 100
// and -3 stores 0.
void ReadClamped(lua_State* L, int options, const char* key, double lo, double hi, float& out) {
    double v = 0.0;
    if (ReadNumber(L, options, key, v)) out = static_cast<float>(std::clamp(v, lo, hi));
}

// A partial update: keys not in the table keep their current setting. Keys are read in the order
// written here, not the table's, and that order decides which one wins where two set the same
// field.
void ApplyOptions(lua_State* L, int t, GameContext& c) {
    PlayerOptions& o = c.player_options;
    PlayerMovement& m = c.movement;
    ReadFlag(L, t, "respawn_key", o.respawn_key);
    ReadFlag(L, t, "carrying", o.carrying);
    ReadFlag(L, t, "fly", o.fly);
    ReadFlag(L, t, "crouch", o.crouch);
    ReadClamped(L, t, "walk_speed", 0.0, 100.0, m.walk_speed);
    ReadClamped(L, t, "sprint_speed", 0.0, 200.0, m.sprint_speed);
    ReadClamped(L, t, "crouch_speed", 0.0, 100.0, m.crouch_speed);
    ReadClamped(L, t, "jump", 0.0, 100.0, m.jump);
    double v = 0.0;
    // Read after "jump" and written to the same field, so the height wins when both are given. A
    // height of 1.25 stores sqrt(1.25 * 19.62), about 4.95, as the take-off speed.
    if (ReadNumber(L, t, "jump_height", v)) m.jump = static_cast<float>(std::sqrt(std::clamp(v, 0.0, 500.0) * kGravityTwice));
    // max_slope_deg wins over max_slope; only the final value is clamped.
    double slope = m.max_slope;
    // Each read leaves slope alone when its key is missing. The second call stands on the left of
    // the ||, since on the right it would be skipped whenever max_slope was given. With max_slope
    // 95 and max_slope_deg 40 the result is 40; with 95 alone it is 89.
    bool slope_given = ReadNumber(L, t, "max_slope", slope);
    slope_given = ReadNumber(L, t, "max_slope_deg", slope) || slope_given;
    if (slope_given) m.max_slope = static_cast<float>(std::clamp(slope, 1.0, 89.0));
    ReadFlag(L, t, "flight", o.flight);
    // Flight speed and boost have a floor but no ceiling here: a speed of 0.1 becomes 0.5, and a
    // boost of 0.5 becomes 1, so boosting never slows the flight.
    if (ReadNumber(L, t, "flight_speed", v)) o.flight_speed = static_cast<float>(std::max(0.5, v));
    if (ReadNumber(L, t, "flight_boost", v)) o.flight_boost = static_cast<float>(std::max(1.0, v));
    ReadFlag(L, t, "climb", o.climb);
    ReadFlag(L, t, "glide", o.glide);
    ReadFlag(L, t, "vr_seated_body", o.vr_seated_body);
    ReadClamped(L, t, "body_cutout", 0.0, 2.0, m.body_cutout);
    // This key takes a number or the string "auto", so the value is examined in place. Auto is
    // stored as 0, which no number can produce because numbers are clamped to at least 0.3.
    // Anything else keeps the setting.
    const int eye = PushOption(L, t, "eye_height");
    if (eye == LUA_TNUMBER && std::isfinite(lua_tonumber(L, -1)))
        m.eye_height = static_cast<float>(std::clamp(lua_tonumber(L, -1), 0.3, 5.0));
    else if (eye == LUA_TSTRING && std::string(lua_tostring(L, -1)) == "auto")
        m.eye_height = 0.0f;
    lua_pop(L, 1);
}

// Every key that is none of the nineteen is named in a warning ("?" for a key that isn't a
// string); the known ones are applied already.
void WarnUnknownOptions(lua_State* L, int t) {
    // lua_next works on a real table only, so any other kind of value ends the check here. The
    // index must be an absolute one, as the loop pushes onto the stack while using it.
    if (!lua_istable(L, t)) return;
    lua_pushnil(L);
    while (lua_next(L, t) != 0) {
        // The value goes first, leaving the key on top both for the test below and for the next
        // lua_next. The key is turned to text only if it is a string already: lua_tostring would
        // change a number key in place and confuse the traversal.
        lua_pop(L, 1);
        const bool text = lua_type(L, -1) == LUA_TSTRING;
        const std::string key = text ? lua_tostring(L, -1) : "?";
        const bool known = text && std::any_of(std::begin(kOptionNames), std::end(kOptionNames),
                                                [&](const char* name) { return key == name; });
        if (!known)
            Log(LogLevel::Warn, "player_options: unknown option \"%s\" (respawn_key, carrying, fly, crouch, walk_speed, "
                         "sprint_speed, crouch_speed, jump, jump_height, max_slope_deg (or max_slope), flight, "
                         "flight_speed, flight_boost, climb, glide, body_cutout, eye_height)",
                key.c_str());
    }
}

// The table is built anew on each call, so a script that changes it alters no setting. The slope
// is reported under max_slope_deg only.
void PushOptionsReport(lua_State* L, const GameContext& c) {
    const PlayerOptions& o = c.player_options;
    const PlayerMovement& m = c.movement;
    lua_createtable(L, 0, 18);
    SetBoolField(L, "vr_seated_body", o.vr_seated_body);
    // The height in effect, not the stored setting, which is 0 while it is on auto.
    SetNumberField(L, "eye_height", m.effective_eye_height);
    SetNumberField(L, "body_cutout", m.body_cutout);
    SetBoolField(L, "glide", o.glide);
    SetBoolField(L, "climb", o.climb);
    SetNumberField(L, "flight_boost", o.flight_boost);
    SetNumberField(L, "flight_speed", o.flight_speed);
    SetBoolField(L, "flight", o.flight);
    SetNumberField(L, "max_slope_deg", m.max_slope);
    // The inverse of the square root in ApplyOptions, so it also holds when the script set "jump"
    // directly: a take-off speed of 4.95 reports a height of about 1.25.
    SetNumberField(L, "jump_height", static_cast<double>(m.jump) * m.jump / kGravityTwice);
    SetNumberField(L, "jump", m.jump);
    SetNumberField(L, "crouch_speed", m.crouch_speed);
    SetNumberField(L, "sprint_speed", m.sprint_speed);
    SetNumberField(L, "walk_speed", m.walk_speed);
    SetBoolField(L, "crouch", o.crouch);
    SetBoolField(L, "fly", o.fly);
    SetBoolField(L, "carrying", o.carrying);
    SetBoolField(L, "respawn_key", o.respawn_key);
}

// The hand an options table or a hand name means: 0 for "left", else 1 (the right).
int HandOf(std::string_view name) { return name == "left" ? 0 : 1; }

} // namespace

namespace api {

// Without an argument this is a query returning the report; with one it applies the options and
// returns nothing.
int PlayerOptions(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    GameContext& c = *host.context;
    if (!args[0].given) {
        PushOptionsReport(L, c);
        return 1;
    }
    ApplyOptions(L, args[0].index, c);
    WarnUnknownOptions(L, args[0].index);
    return 0;
}

// Returns whether the body loaded, then an error text or nil. A first argument that isn't a string
// counts as an empty model name, which leaves the path empty too.
int PlayerBody(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    GameContext& c = *host.context;
    const bool named = lua_type(L, args[0].index) == LUA_TSTRING;
    const std::string model = named ? lua_tostring(L, args[0].index) : std::string();

    // The model's file: "engine:" names the engine's assets; other relative names the level's
    // folder. Where it may be read from is the body loader's to judge.
    std::string path;
    // rfind with position 0 tests the prefix only, and "engine:" is seven characters long, so
    // "engine:a/b.glb" resolves "a/b.glb".
    if (model.rfind("engine:", 0) == 0) {
        path = ResolveModelPath(model.substr(7));
    } else if (!model.empty()) {
        // With a level folder "levels/one", "hero.glb" becomes "levels/one/hero.glb". Absolute
        // names, and names given while there is no level folder, pass through unchanged.
        const fs::path given(model);
        const std::string folder = host.scene() ? host.scene()->level_folder : std::string();
        path = given.is_absolute() || folder.empty() ? model : (fs::path(folder) / given).string();
    }

    // Starts at 1 on each call, so leaving the scale out returns to normal size rather than
    // keeping the last one. A scale of 9 becomes 5.
    float scale = 1.0f;
    if (args[1].given) {
        lua_getfield(L, args[1].index, "scale");
        if (lua_type(L, -1) == LUA_TNUMBER && std::isfinite(lua_tonumber(L, -1)))
            scale = static_cast<float>(std::clamp(lua_tonumber(L, -1), 0.2, 5.0));
        lua_pop(L, 1);
    }
    BodyClipMap clips;
    if (args[1].given && !model.empty()) {
        const ClipSet set = ScriptSystem::Impl::ReadClipSet(L, args[1].index, "player_body");
        clips = BodyClipMap{set.clips, set.speeds, set.sprint_from, set.scale};
    }

    // The player entity's IK settings go over to a new player entity.
    const entt::entity before = c.player_entity_of ? c.player_entity_of() : entt::entity{entt::null};
    Scene* scene = host.scene();
    // Held as a copy, not a pointer: loading a body can replace the player entity, and a pointer
    // into the registry would not outlive that.
    std::optional<CharacterIK> ik;
    if (scene && scene->registry.valid(before))
        if (const CharacterIK* found = scene->registry.try_get<CharacterIK>(before)) ik = *found;

    // A new scale or clip set takes effect on a fresh load: the body on now is dropped first.
    if ((scale != c.body_scale || !(clips == c.body_clips)) && !model.empty()) {
        c.body_scale = scale;
        if (c.set_player_body) c.set_player_body("");
    }
    // The load call is handed only the path, so scale and clips must be in the context before it.
    // If it fails the clips are emptied again, while the scale stays.
    c.body_scale = scale;
    c.body_clips = clips;
    const bool loaded = c.set_player_body && c.set_player_body(path);
    if (!loaded) c.body_clips = BodyClipMap{};

    // Asked again because the load may have changed the entity. If it is the same one, its IK
    // component is left untouched.
    const entt::entity after = c.player_entity_of ? c.player_entity_of() : entt::entity{entt::null};
    if (ik && scene && after != before && scene->registry.valid(after)) {
        ForgetCharacterBones(*ik);  // the goals go over, not the old body's bones
        scene->registry.emplace_or_replace<CharacterIK>(after, *ik);
    }

    lua_pushboolean(L, loaded);
    // The error text is given only when the load failed and left one; a failure without a text
    // returns false and nil.
    if (loaded || c.body_error.empty()) lua_pushnil(L);
    else lua_pushlstring(L, c.body_error.data(), c.body_error.size());
    return 2;
}

int PlayerAnimation(lua_State* L, ScriptSystem::Impl& host, const CallArgs&) {
    const PlayerAnimationReport& a = host.context->player_animation;
    lua_createtable(L, 0, 5);
    SetStringField(L, "clip", a.clip);
    SetNumberField(L, "rate", a.rate);
    SetNumberField(L, "walk_speed", a.walk_speed);
    SetNumberField(L, "run_speed", a.run_speed);
    // Left out when it isn't positive, so a script reads nil instead of a speed of 0.
    if (a.sprint_speed > 0.0f) SetNumberField(L, "sprint_speed", a.sprint_speed);
    return 1;
}

// Options are read before the entity because the hand to empty depends on them. Anything but a
// live entity empties that hand and returns false.
int PlayerHold(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    GameContext& c = *host.context;
    // 0 stands for no options, as it is never a valid stack index.
    const int options = args[1].given ? args[1].index : 0;
    int hand = 1;
    HandHold hold;
    if (options) {
        lua_getfield(L, options, "hand");
        // Only the exact name "left" picks the left hand; a missing or different value means the
        // right. The four fields read here stay on the stack until the single pop at the end of
        // the block.
        hand = HandOf(lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "");
        lua_getfield(L, options, "grip");
        // One test covers three components: a NaN or an infinity in any of them makes the sum
        // non-finite. The default grip then stays.
        if (const glm::vec3* grip = TestVec3(L, -1); grip && std::isfinite(grip->x + grip->y + grip->z))
            hold.grip = ZUpToYUp(*grip);
        lua_getfield(L, options, "turn");
        if (const glm::vec3* turn = TestVec3(L, -1); turn && std::isfinite(turn->x + turn->y + turn->z))
            hold.turn = QuatFromEulerDegrees(turn->x, turn->y, turn->z);
        lua_getfield(L, options, "close");
        // true is stored as -1 and false as 0. Numbers are raised to at least 0, so a script's -1
        // becomes 0 and can't be taken for true.
        if (lua_type(L, -1) == LUA_TBOOLEAN) hold.close = lua_toboolean(L, -1) ? -1.0f : 0.0f;
        else if (lua_type(L, -1) == LUA_TNUMBER && std::isfinite(lua_tonumber(L, -1)))
            hold.close = static_cast<float>(std::max(0.0, lua_tonumber(L, -1)));
        lua_pop(L, 4);
    }
    entt::entity entity = entt::null;
    if (!ScriptSystem::Impl::ToEntity(L, args[0].index, entity) || !host.EntityAlive(entity)) {
        c.hands[hand] = HandHold{};
        lua_pushboolean(L, 0);
        return 1;
    }
    // One entity is never in both hands.
    for (HandHold& h : c.hands)
        if (h.entity == entity) h = HandHold{};
    Scene& scene = *host.scene();
    if (scene.registry.all_of<Parent>(entity)) {
        // The world matrix is read while the parent still counts and written back once it is gone.
        // An object at 2 under a parent at 10 stands at 12; without the write it would be left
        // with its local 2.
        const glm::mat4 world = scene.WorldMatrix(entity);
        scene.registry.remove<Parent>(entity);
        scene.SetWorldMatrix(entity, world);
    }
    // The hand's earlier hold is replaced whole, so a grip, turn or close not given now falls back
    // to its default instead of carrying over.
    hold.entity = entity;
    c.hands[hand] = hold;
    lua_pushboolean(L, 1);
    return 1;
}

int PlayerHeld(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    // No name means the right hand. An entity that has since died is reported as the null entity,
    // though the hand's record is not cleared here.
    const HandHold& hold = host.context->hands[HandOf(args[0].given ? args[0].text : std::string_view())];
    ScriptSystem::Impl::EntityObject(L, host.EntityAlive(hold.entity) ? hold.entity : entt::entity{entt::null});
    return 1;
}

int PlayerControls(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    host.context->player_input = args[0].boolean;
    return 0;
}

int PlayerAim(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    // Inside this namespace the plain name PlayerOptions is the function above, so the type needs
    // its qualifier.
    kx::PlayerOptions& o = host.context->player_options;
    o.aiming = args[0].boolean;
    // A call without a text keeps the one set earlier, even when it turns aiming off.
    if (args[1].given) o.aim_text = std::string(args[1].text);
    return 0;
}

int PlayerAimAmount(lua_State* L, ScriptSystem::Impl& host, const CallArgs&) {
    lua_pushnumber(L, host.context->aim_amount);
    return 1;
}

int PlayerFlying(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    GameContext& c = *host.context;
    if (args[0].given) {
        // The request is left even if the flight option is off; the answer then is false. So with
        // an argument the result tells whether flight is allowed, and only the call without one
        // tells whether the player is flying.
        c.flight_request = args[0].boolean ? 1 : 0;
        lua_pushboolean(L, args[0].boolean && c.player_options.flight);
    } else {
        lua_pushboolean(L, c.flying);
    }
    return 1;
}

int ShowPlayerBody(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    host.context->show_player_body = args[0].boolean;
    return 0;
}

int PlayerCrouching(lua_State* L, ScriptSystem::Impl& host, const CallArgs&) {
    lua_pushboolean(L, host.context->crouching);
    return 1;
}

int PlayerCrouch(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    // Kept apart from the crouching state that PlayerCrouching reads, so this call alone doesn't
    // change what that one returns.
    host.context->crouch_request = args[0].boolean;
    return 0;
}

int PlayerSeated(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    GameContext& c = *host.context;
    PhysicsWorld* physics = c.physics;
    entt::entity seat = entt::null;
    // An entity that is null or dead changes nothing, and doesn't fall through to the boolean
    // case.
    if (ScriptSystem::Impl::ToEntity(L, args[0].index, seat)) {
        if (seat != entt::null && host.EntityAlive(seat)) {
            c.player_seat = seat;
            if (physics) physics->SetPlayerCollisionOff(true);
        }
    } else if (lua_type(L, args[0].index) == LUA_TBOOLEAN) {
        // true turns collision off without naming a seat and keeps any seat already set; false
        // turns it on again and clears the seat. Any other value only queries.
        const bool off = lua_toboolean(L, args[0].index) != 0;
        if (physics) physics->SetPlayerCollisionOff(off);
        if (!off) c.player_seat = entt::null;
    }
    // The answer comes from the physics world, so without one it is false even when a seat was
    // just recorded.
    lua_pushboolean(L, physics && physics->IsPlayerCollisionOff());
    return 1;
}

int MovePlayer(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    GameContext& c = *host.context;
    // The first argument's presence, not its value, switches scripted movement on: passing 0 holds
    // the player under script control without moving along x, while passing nothing ends it.
    c.scripted_move = args[0].given;
    c.scripted_move_x = args[0].given ? args[0].number : 0.0f;
    c.scripted_move_y = args[1].given ? args[1].number : 0.0f;
    c.scripted_move_run = args[2].given && args[2].boolean;
    return 0;
}

int LevelName(lua_State* L, ScriptSystem::Impl& host, const CallArgs&) {
    // Without a scene the result is an empty string, not nil, so scripts can use it as text
    // unchecked.
    const std::string name = host.scene() ? host.scene()->title : std::string();
    lua_pushlstring(L, name.data(), name.size());
    return 1;
}

} // namespace api
} // namespace kx
