// The access table: the player's accessibility settings, the captions on screen and the lines
// handed to the narrator. Each answers its neutral value in a run without the service.
#include <cstring>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "script/ApiSurface.h"
#include "script/InputTable.h"
#include "script/ScriptJson.h"
#include "ui/AccessibilitySettings.h"
#include "ui/Captions.h"
#include "ui/Narrator.h"

namespace kx {

namespace {

// Used when access.caption gets no options table, or one whose "seconds" isn't a number.
constexpr float kCaptionSeconds = 3.0f;

// A vec3 value at `index`, or none.
std::optional<glm::vec3> Vec3At(lua_State* L, int index) {
    // Matched by metatable, so a plain table with x, y and z doesn't count as a vec3 and yields
    // none.
    const void* storage = lua::TestUserdata(L, index, LuaState::Of(L).vec3_metatable);
    if (!storage) return std::nullopt;
    glm::vec3 v;
    // Copied out of the userdata, so the result doesn't depend on Lua keeping that value alive.
    std::memcpy(&v, storage, sizeof(v));
    return v;
}

} // namespace

namespace api {

int AccessGet(lua_State* L, ScriptSystem::Impl& host) {
    const AccessibilitySettings* settings = host.context ? host.context->accessibility : nullptr;
    if (!settings) return PushNeutral(L, Neutral::Nil);
    // A strict type test: a number isn't taken as a key, so access.get(5) answers the whole
    // settings table just as access.get() does.
    if (lua_type(L, 1) == LUA_TSTRING)
        JsonToLua(L, settings->Get(lua_tostring(L, 1)));
    else
        JsonToLua(L, settings->ToJson());
    return 1;
}

int AccessSet(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    AccessibilitySettings* settings = host.context ? host.context->accessibility : nullptr;
    if (!settings) return PushNeutral(L, Neutral::False);
    const nlohmann::json value = LuaToJson(L, args[1].index);
    // The row's "a" lets the value be of any type; it is read by its stack index, and Set's own
    // verdict becomes the script's answer.
    lua_pushboolean(L, settings->Set(args[0].text, value));
    return 1;
}

int AccessNames(lua_State* L, ScriptSystem::Impl&) {
    PushStringList(L, AccessibilitySettings::Keys());
    return 1;
}

int AccessTiming(lua_State* L, ScriptSystem::Impl& host) {
    const AccessibilitySettings* settings = host.context ? host.context->accessibility : nullptr;
    // 1.0 leaves a duration unchanged when a script multiplies by it, so callers need no test for
    // a run without settings.
    lua_pushnumber(L, settings ? settings->timing_scale : 1.0f);
    return 1;
}

// access.caption(text, position, {seconds, color}): a vec3 position (script axes) makes the
// caption point toward its sound. Answers whether the player has captions on; the caption is
// queued either way.
int AccessCaption(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    Captions* captions = host.context ? host.context->captions : nullptr;
    const AccessibilitySettings* settings = host.context ? host.context->accessibility : nullptr;
    if (!captions || !settings) return PushNeutral(L, Neutral::False);
    float seconds = kCaptionSeconds;
    Rgba color = Captions::kDefaultColor;
    if (args[2].given) {
        const int options = args[2].index;
        // lua_getfield pushes nil for an absent key, so the stack grows by one either way; both
        // fields stay there until the single pop of two below.
        lua_getfield(L, options, "seconds");
        if (lua_type(L, -1) == LUA_TNUMBER) seconds = lua::NarrowToFloat(lua_tonumber(L, -1));
        lua_getfield(L, options, "color");
        if (const std::optional<glm::vec3> c = Vec3At(L, -1)) color = {c->x, c->y, c->z, 1.0f};
        lua_pop(L, 2);
    }
    std::optional<glm::vec3> position;
    // Script axes have Z up, engine axes have Y up: (1, 2, 3) from a script becomes (1, 3, -2).
    if (args[1].given) position = glm::vec3(args[1].vector.x, args[1].vector.z, -args[1].vector.y);
    captions->Show(args[0].text, position, seconds, color);
    lua_pushboolean(L, settings->captions);
    return 1;
}

int AccessCaptions(lua_State* L, ScriptSystem::Impl& host) {
    const Captions* captions = host.context ? host.context->captions : nullptr;
    // Without the service the count is 0 and the loop is skipped, so the script gets an empty
    // array it can still iterate.
    const size_t count = captions ? captions->items.size() : 0;
    lua_createtable(L, static_cast<int>(count), 0);
    for (size_t i = 0; i < count; ++i) {
        const Caption& c = captions->items[i];
        lua_createtable(L, 0, 3);
        lua_pushlstring(L, c.text.data(), c.text.size());
        lua_setfield(L, -2, "text");
        lua_pushnumber(L, c.time_left);
        lua_setfield(L, -2, "seconds_left");
        lua_pushboolean(L, c.positional);
        lua_setfield(L, -2, "positional");
        // Lua arrays start at 1, hence i + 1. The call also pops the caption's record, leaving the
        // outer table on top for the next turn.
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    return 1;
}

// access.say(text, interrupt): to the narrator only while "narration" is on.
int AccessSay(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    Narrator* narrator = host.context ? host.context->narrator : nullptr;
    const AccessibilitySettings* settings = host.context ? host.context->accessibility : nullptr;
    // Narration switched off answers false just like an absent narrator, so a script can't tell
    // the two apart from the result.
    if (!narrator || !settings || !settings->narration) return PushNeutral(L, Neutral::False);
    // Leaving out the second argument means no interruption.
    narrator->Speak(std::string(args[0].text), args[1].given && args[1].boolean);
    lua_pushboolean(L, 1);
    return 1;
}

int AccessSpoken(lua_State* L, ScriptSystem::Impl& host) {
    const Narrator* narrator = host.context ? host.context->narrator : nullptr;
    if (!narrator) return PushNeutral(L, Neutral::EmptyTable);
    PushStringList(L, narrator->RecentLines());
    return 1;
}

} // namespace api

} // namespace kx
