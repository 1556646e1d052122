// The world's script globals: the rooms table (rooms and portals, their reverb, which room holds
// a point and what the last view saw) and forest_settings, draw_distance and streaming_settings.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>

#include <glm/gtc/matrix_transform.hpp>
#include <lua.h>

#include "gameplay/Forest.h"
#include "scene/Rooms.h"
#include "scene/Scene.h"
#include "scene/WorldStreaming.h"
#include "script/BindingHelpers.h"
#include "script/GameContext.h"
#include "script/LuaBinding.h"
#include "script/ScriptHost.h"
#include "script/SubsystemBindings.h"

namespace kx {

namespace {

// Each global is a C closure that carries the GameContext address as its upvalue, so a call
// reaches the scene or the streaming state through it. The three settings functions work alike:
// they read an optional argument, write what was given, then return the values now in force. The
// room functions go through RoomsOf, which raises a Lua error without a scene and refreshes the
// room data before it is used. Points and boxes arrive in script axes and are converted before
// they reach the room code. BindWorldScripts has to run before a script can call any of this.
constexpr float kMinDrawDistance = 10.0f;
constexpr float kMaxDrawDistance = 100000.0f;
constexpr float kMinLoadDistance = 1.0f;

// Upvalue 1 is set by PushFunction and SetTableFunction; a function registered without it would
// read a null or foreign pointer here.
GameContext& Context(lua_State* L) { return *static_cast<GameContext*>(lua_touserdata(L, lua_upvalueindex(1))); }

// The closure keeps only the address of the context and does not own it, so the context must
// outlive every call a script can make.
void PushFunction(lua_State* L, GameContext& context, lua_CFunction f, const char* name) {
    lua_pushlightuserdata(L, &context);
    lua_pushcclosure(L, f, 1);
    lua_setglobal(L, name);
}

// An option of the table at `index`: the number when the key holds one, else `fallback`.
float NumberOption(lua_State* L, int index, const char* key, float fallback) {
    lua_getfield(L, index, key);
    // The type test is strict: the string "2" counts as absent, where lua_isnumber would have
    // accepted it.
    const float value = lua_type(L, -1) == LUA_TNUMBER ? static_cast<float>(lua_tonumber(L, -1)) : fallback;
    lua_pop(L, 1);
    return value;
}

// An integer option: a number with a float subtype (2.0) or a fraction counts as absent.
int32_t IntegerOption(lua_State* L, int index, const char* key, int32_t fallback) {
    lua_getfield(L, index, key);
    int32_t value = fallback;
    if (lua_isinteger(L, -1)) {
        const lua_Integer v = lua_tointeger(L, -1);
        // The clamp comes before the narrowing cast so that a large integer saturates instead of
        // wrapping: 3000000000 becomes 2147483647.
        value = static_cast<int32_t>(std::clamp<lua_Integer>(v, INT32_MIN, INT32_MAX));
    }
    lua_pop(L, 1);
    return value;
}

// The target table must be on top of the stack; once the value is pushed the table sits at -2, and
// lua_setfield pops the value again.
void SetNumber(lua_State* L, const char* key, double value) {
    lua_pushnumber(L, value);
    lua_setfield(L, -2, key);
}

void SetInteger(lua_State* L, const char* key, lua_Integer value) {
    lua_pushinteger(L, value);
    lua_setfield(L, -2, key);
}

// Called without a table it only reports. Without a scene the result is an empty table, so a
// script reads nil for each key instead of getting an error.
int ForestSettingsFn(lua_State* L) {
    Scene* scene = Context(L).scene;
    if (!scene) {
        lua_newtable(L);
        return 1;
    }
    if (lua_type(L, 1) == LUA_TTABLE) {
        // The current values serve as fallbacks, so a table that holds only lod_scale leaves both
        // shadow settings as they were.
        SetForestSettings(*scene, NumberOption(L, 1, "lod_scale", scene->forest_lod_scale),
                          NumberOption(L, 1, "shadow_distance", scene->forest_shadow_distance),
                          IntegerOption(L, 1, "shadow_lod", scene->forest_shadow_lod));
    }
    lua_createtable(L, 0, 5);
    SetNumber(L, "lod_scale", scene->forest_lod_scale);
    SetNumber(L, "shadow_distance", scene->forest_shadow_distance);
    SetInteger(L, "shadow_lod", scene->forest_shadow_lod);
    SetInteger(L, "trees", static_cast<lua_Integer>(scene->registry.storage<ForestTree>().size()));
    SetInteger(L, "trees_placed", scene->trees_placed);
    return 1;
}

// Getter and setter in one: a number changes the distance, anything else leaves it, and the value
// in force is returned. Without a scene the result is nil.
int DrawDistanceFn(lua_State* L) {
    Scene* scene = Context(L).scene;
    if (!scene) {
        lua_pushnil(L);
        return 1;
    }
    // This is a reference, so the assignment below writes straight into the scene's environment.
    float& distance = scene->environment.draw_distance;
    if (lua_type(L, 1) == LUA_TNUMBER) {
        const double asked = lua_tonumber(L, 1);
        // NaN compares false with both bounds and would pass through the clamp, so it is filtered
        // first. Other input lands in range: 5 gives 10, and infinity gives 100000.
        if (!std::isnan(asked))
            distance = static_cast<float>(std::clamp<double>(asked, kMinDrawDistance, kMaxDrawDistance));
    }
    lua_pushnumber(L, distance);
    return 1;
}

int StreamingSettingsFn(lua_State* L) {
    WorldStreaming* streaming = Context(L).streaming;
    if (!streaming) {
        lua_newtable(L);
        return 1;
    }
    if (lua_type(L, 1) == LUA_TTABLE) {
        // Each missing key falls back to the field's own value, so a partial table changes only
        // what it names.
        streaming->hlod = NumberOption(L, 1, "hlod", streaming->hlod);
        streaming->fade = NumberOption(L, 1, "fade", streaming->fade);
        lua_getfield(L, 1, "distance");
        if (lua_type(L, -1) == LUA_TNUMBER) {
            const float asked = static_cast<float>(lua_tonumber(L, -1));
            // NaN keeps the old distance; anything below the minimum is raised to it, so 0.2 gives
            // 1.
            streaming->distance = std::isnan(asked) ? streaming->distance : std::max(asked, kMinLoadDistance);
            // The unload distance follows the load distance by half a cell, so a cell near the
            // border is not loaded and dropped in turn. With distance 200 and cell size 64 it is
            // 232.
            streaming->unload_distance = streaming->distance + streaming->cell_size * 0.5f;
        }
        lua_pop(L, 1);
    }
    lua_createtable(L, 0, 9);
    SetNumber(L, "distance", streaming->distance);
    SetNumber(L, "hlod", streaming->hlod);
    SetNumber(L, "fade", streaming->fade);
    SetInteger(L, "hlod_shown", streaming->HiddenCount());
    SetInteger(L, "fading", streaming->FadingCount());
    SetInteger(L, "baked", streaming->baked_far);
    SetInteger(L, "stale", streaming->stale_far);
    SetInteger(L, "far", streaming->FarOnlyCount());
    SetInteger(L, "loaded", streaming->LoadedCount());
    return 1;
}

// ---- rooms

constexpr float kDegrees = 0.017453292f;

// A script point (Z up) in the engine's axes.
glm::vec3 EngineAxes(const glm::vec3& v) { return glm::vec3(v.x, v.z, -v.y); }

bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// For arguments that must be a vec3. The dereference after the check relies on RaiseArgument not
// returning.
glm::vec3 RequiredPoint(lua_State* L, int index) {
    const glm::vec3* v = TestVec3(L, index);
    if (!v) lua::RaiseArgument(L, index, kVec3Type, texts::kNotUserdataOfType);
    return *v;
}

// A vec3 option of the table at `index`; `fallback` when the key holds no vec3.
glm::vec3 Vec3Option(lua_State* L, int index, const char* key, const glm::vec3& fallback) {
    lua_getfield(L, index, key);
    const glm::vec3* v = TestVec3(L, -1);
    // The vector is copied before the pop, because afterwards the stack no longer keeps the Lua
    // value alive.
    const glm::vec3 value = v ? *v : fallback;
    lua_pop(L, 1);
    return value;
}

// The output is written only when the key holds a real string, so a caller can preset a default
// and ignore the result, as the name options do.
bool StringOption(lua_State* L, int index, const char* key, std::string& out) {
    lua_getfield(L, index, key);
    const bool found = lua_type(L, -1) == LUA_TSTRING;
    if (found) out = lua_tostring(L, -1);
    lua_pop(L, 1);
    return found;
}

// Tells an absent key from one that holds the default, so that a caller can leave a field
// untouched.
bool HasNumberOption(lua_State* L, int index, const char* key) {
    lua_getfield(L, index, key);
    const bool found = lua_type(L, -1) == LUA_TNUMBER;
    lua_pop(L, 1);
    return found;
}

// The scene's rooms; a script that runs without a scene gets a Lua error.
RoomCulling& RoomsOf(lua_State* L) {
    Scene* scene = Context(L).scene;
    // luaL_error does not return, so the dereference below is reached only with a scene.
    if (!scene) luaL_error(L, "rooms: there is no scene");
    return Rooms::Refresh(*scene);
}

// The room matrix of a script box: its centre, full size along script X, Y and Z, and its yaw.
glm::mat4 RoomBox(const glm::vec3& centre, const glm::vec3& size, float yaw_degrees) {
    // The matrix maps the cube from -1 to 1 onto the box. Scale applies first, then yaw, then the
    // move to the centre; another order would skew the box or swing it around the origin.
    glm::mat4 m = glm::translate(glm::mat4(1.0f), EngineAxes(centre));
    // The engine's Y axis is the script's Z axis, so yaw turns the box about the vertical.
    m = glm::rotate(m, yaw_degrees * kDegrees, glm::vec3(0.0f, 1.0f, 0.0f));
    // Sizes swap Y and Z but take no sign change, unlike points. The half is there because the
    // cube is 2 wide: a size of 4, 6, 3 gives the scale 2, 1.5, 3.
    return glm::scale(m, glm::vec3(size.x, size.z, size.y) * 0.5f);
}

// The box is checked in full before AddRoom runs, so a rejected one leaves no room behind. The
// result is the room's number, counted from 1.
int RoomsAdd(lua_State* L) {
    lua::CheckTable(L, 1);
    const glm::vec3 centre = Vec3Option(L, 1, "center", glm::vec3(0.0f));
    const glm::vec3 size = Vec3Option(L, 1, "size", glm::vec3(4.0f));
    const float yaw = NumberOption(L, 1, "yaw", 0.0f);
    std::string name = "room", reverb;
    StringOption(L, 1, "name", name);
    if (!Finite(centre) || !Finite(size) || !std::isfinite(yaw))
        luaL_error(L, "rooms.add: the centre, size and yaw must be finite numbers");
    // A zero side would flatten the matrix, which then has no inverse.
    if (size.x == 0.0f || size.y == 0.0f || size.z == 0.0f) {
        char text[160];
        // The text is formatted here because luaL_error's own formatter does not know %g.
        std::snprintf(text, sizeof text, "rooms.add: a box of size %g x %g x %g holds nothing", double(size.x),
                      double(size.y), double(size.z));
        luaL_error(L, "%s", text);
    }
    RoomCulling& r = RoomsOf(L);
    const int index = Rooms::AddRoom(*Context(L).scene, name, RoomBox(centre, size, yaw));
    if (index < 0) luaL_error(L, "rooms.add: the level already holds %d rooms", int(kMaxRooms));
    Room& room = r.rooms[size_t(index)];
    // An absent reverb or reverb_blend leaves what AddRoom gave the room.
    if (StringOption(L, 1, "reverb", reverb)) room.reverb = reverb;
    if (HasNumberOption(L, 1, "reverb_blend")) room.reverb_blend = NumberOption(L, 1, "reverb_blend", 1.0f);
    lua_pushinteger(L, index + 1);
    return 1;
}

// Applies to every room that bears the name; an unknown name changes nothing and raises no error.
int RoomsSetReverb(lua_State* L) {
    const std::string name(lua::CheckString(L, 1));
    const std::string preset(lua::CheckString(L, 2));
    const bool blend_given = lua_type(L, 3) == LUA_TNUMBER;
    const float blend = blend_given ? static_cast<float>(lua_tonumber(L, 3)) : 0.0f;
    for (Room& room : RoomsOf(L).rooms) {
        if (room.name != name) continue;
        room.reverb = preset;
        // A missing or non-finite blend keeps the room's old one, while the preset is still
        // replaced.
        if (blend_given && std::isfinite(blend)) room.reverb_blend = blend;
    }
    return 0;
}

int RoomsAt(lua_State* L) {
    const glm::vec3 point = RequiredPoint(L, 1);
    const RoomCulling& r = RoomsOf(L);
    const std::int32_t room = Rooms::RoomAt(r, EngineAxes(point));
    // A negative index means that no room holds the point, and the script gets nil.
    if (room < 0) lua_pushnil(L);
    else lua_pushstring(L, r.rooms[size_t(room)].name.c_str());
    return 1;
}

// The corners of rooms.portal's options: the `corners` table's entries 1 to 4 (a missing or
// wrong entry is the origin), else the upright rectangle of the centre, width, height and yaw.
std::array<glm::vec3, 4> PortalCornersOption(lua_State* L, int index) {
    std::array<glm::vec3, 4> corners{};
    lua_getfield(L, index, "corners");
    if (lua_istable(L, -1)) {
        for (int i = 0; i < 4; ++i) {
            lua_rawgeti(L, -1, i + 1);
            const glm::vec3* v = TestVec3(L, -1);
            corners[size_t(i)] = v ? *v : glm::vec3(0.0f);
            lua_pop(L, 1);
        }
    } else {
        // The corners value is still on the stack here, so index must be absolute; a negative one
        // would now point at another slot.
        const glm::vec3 c = Vec3Option(L, index, "center", glm::vec3(0.0f));
        const float w = NumberOption(L, index, "width", 1.2f) * 0.5f;
        const float h = NumberOption(L, index, "height", 2.2f) * 0.5f;
        const float yaw = NumberOption(L, index, "yaw", 0.0f) * kDegrees;
        const float cs = std::cos(yaw), sn = std::sin(yaw);
        // The corners run around the rectangle: two at the bottom, then two at the top in reverse.
        // With the default size at the origin and yaw 0 they are (-0.6, 0, -1.1), (0.6, 0, -1.1),
        // (0.6, 0, 1.1) and (-0.6, 0, 1.1).
        corners = {glm::vec3(c.x - cs * w, c.y - sn * w, c.z - h), glm::vec3(c.x + cs * w, c.y + sn * w, c.z - h),
                   glm::vec3(c.x + cs * w, c.y + sn * w, c.z + h), glm::vec3(c.x - cs * w, c.y - sn * w, c.z + h)};
    }
    lua_pop(L, 1);
    // Both branches build script axes, so the conversion happens once, here.
    for (glm::vec3& corner : corners) corner = EngineAxes(corner);
    return corners;
}

int RoomsPortal(lua_State* L) {
    lua::CheckTable(L, 1);
    const std::array<glm::vec3, 4> corners = PortalCornersOption(L, 1);
    std::string name = "portal";
    StringOption(L, 1, "name", name);
    // Called for its effect alone: it raises the error for a missing scene before the scene is
    // dereferenced below.
    RoomsOf(L);
    if (!std::all_of(corners.begin(), corners.end(), Finite))
        luaL_error(L, "rooms.portal: the corners must be finite numbers");
    const int index = Rooms::AddPortal(*Context(L).scene, name, corners);
    if (index < 0) luaL_error(L, "rooms.portal: the level already holds %d portals", int(kMaxPortals));
    lua_pushinteger(L, index + 1);
    return 1;
}

int RoomsSetOpen(lua_State* L) {
    const std::string name(lua::CheckString(L, 1));
    // Only a real boolean is accepted, so a forgotten argument raises an error instead of closing
    // the portal as nil would.
    if (!lua_isboolean(L, 2)) lua::RaiseArgument(L, 2, "boolean", "not a boolean");
    const bool open = lua_toboolean(L, 2) != 0;
    for (Portal& p : RoomsOf(L).portals)
        if (p.name == name) p.open = open;
    return 0;
}

// Switches culling when given a boolean and returns the setting either way; other arguments only
// read it.
int RoomsEnabled(lua_State* L) {
    RoomCulling& r = RoomsOf(L);
    if (lua_isboolean(L, 1)) r.enabled = lua_toboolean(L, 1) != 0;
    lua_pushboolean(L, r.enabled);
    return 1;
}

int RoomsCurrent(lua_State* L) {
    const RoomCulling& r = RoomsOf(L);
    // The index is checked at both ends before use; with culling inactive or no camera room the
    // script gets nil.
    if (r.active && r.camera_room >= 0 && size_t(r.camera_room) < r.rooms.size())
        lua_pushstring(L, r.rooms[size_t(r.camera_room)].name.c_str());
    else lua_pushnil(L);
    return 1;
}

int RoomsVisible(lua_State* L) {
    const std::string name(lua::CheckString(L, 1));
    const RoomCulling& r = RoomsOf(L);
    // While culling is inactive every name counts as visible, even one that no room bears.
    bool visible = !r.active;
    if (r.active) {
        // This name is reserved for the space beyond the rooms and is tested first, so a room
        // called "outside" is not looked up.
        if (name == "outside") {
            visible = r.outside;
        } else {
            const auto it =
                std::find_if(r.rooms.begin(), r.rooms.end(), [&](const Room& room) { return room.name == name; });
            // An unknown name is not visible; among rooms that share a name the first one decides.
            visible = it != r.rooms.end() && it->visible;
        }
    }
    lua_pushboolean(L, visible);
    return 1;
}

int RoomsList(lua_State* L) {
    const RoomCulling& r = RoomsOf(L);
    lua_createtable(L, static_cast<int>(r.rooms.size()), 0);
    for (size_t i = 0; i < r.rooms.size(); ++i) {
        lua_pushstring(L, r.rooms[i].name.c_str());
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    return 1;
}

int RoomsStats(lua_State* L) {
    const RoomCulling& r = RoomsOf(L);
    // A portal joins something only if its two sides differ: front 0 and back 1 counts, front 2
    // and back 2 does not.
    const auto joined = std::count_if(r.portals.begin(), r.portals.end(), [](const Portal& p) { return p.front != p.back; });
    lua_createtable(L, 0, 8);
    SetIntegerField(L, "rooms", static_cast<long long>(r.rooms.size()));
    SetIntegerField(L, "portals", static_cast<long long>(r.portals.size()));
    SetBoolField(L, "active", r.active);
    // The key is left out when there is no camera room, so a script reads nil.
    if (r.active && r.camera_room >= 0 && size_t(r.camera_room) < r.rooms.size())
        SetStringField(L, "camera_room", r.rooms[size_t(r.camera_room)].name);
    // With culling inactive the outside counts as seen and nothing as hidden, whatever the last
    // active view left in the fields.
    SetBoolField(L, "outside", !r.active || r.outside);
    SetIntegerField(L, "hidden", r.active ? r.hidden : 0);
    SetIntegerField(L, "portals_seen", r.portals_seen);
    SetIntegerField(L, "portals_joined", static_cast<long long>(joined));
    return 1;
}

// Like PushFunction, but the closure goes into the table on top of the stack, which stays there
// for the next call.
void SetTableFunction(lua_State* L, GameContext& context, lua_CFunction f, const char* name) {
    lua_pushlightuserdata(L, &context);
    lua_pushcclosure(L, f, 1);
    lua_setfield(L, -2, name);
}

} // namespace

void BindWorldScripts(lua_State* L, GameContext& context, const BindingConverters&) {
    lua_newtable(L);
    SetTableFunction(L, context, RoomsAdd, "add");
    SetTableFunction(L, context, RoomsSetReverb, "set_reverb");
    SetTableFunction(L, context, RoomsAt, "at");
    SetTableFunction(L, context, RoomsPortal, "portal");
    SetTableFunction(L, context, RoomsSetOpen, "set_open");
    SetTableFunction(L, context, RoomsEnabled, "enabled");
    SetTableFunction(L, context, RoomsCurrent, "current");
    SetTableFunction(L, context, RoomsVisible, "visible");
    SetTableFunction(L, context, RoomsList, "list");
    // This pops the table, so it is fetched again below to add stats, and the last pop leaves the
    // stack as it was found.
    lua_setglobal(L, "rooms");
    PushFunction(L, context, ForestSettingsFn, "forest_settings");
    PushFunction(L, context, DrawDistanceFn, "draw_distance");
    PushFunction(L, context, StreamingSettingsFn, "streaming_settings");
    lua_getglobal(L, "rooms");
    SetTableFunction(L, context, RoomsStats, "stats");
    lua_pop(L, 1);
}

} // namespace kx
