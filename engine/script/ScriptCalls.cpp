// Calls into scripts from outside their own callbacks: another entity's script function
// (Entity:call) and the developer console's lines, completions and inspection.
#include <set>
#include <string>
#include <vector>

#include "scene/Components.h"
#include "scene/Scene.h"
#include "script/ApiSurface.h"
#include "script/BindingHelpers.h"
#include "script/GameContext.h"
#include "script/ScriptConversions.h"
#include "script/ScriptFiles.h"
#include "script/ScriptHost.h"

namespace kx {

namespace {

constexpr int kTableEntriesShown = 12;
constexpr size_t kMaxCandidates = 60;

bool IsWordCharacter(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 128 && std::isalnum(u)) || c == '.' || c == ':' || c == '_';
}

// Loads "return " + text, else the text itself, as a chunk of that name; false with the
// statement's compile message on top when neither compiles.
bool LoadLine(lua_State* L, const std::string& text, const char* name) {
    const std::string expression = "return " + text;
    if (luaL_loadbufferx(L, expression.data(), expression.size(), name, "t") == LUA_OK) return true;
    lua_pop(L, 1);
    return luaL_loadbufferx(L, text.data(), text.size(), name, "t") == LUA_OK;
}

} // namespace

// The scene script's environment when the level has one, else the host's own console table,
// which reads through to the globals and keeps the console's assignments.
const lua::Ref& ScriptSystem::Impl::ConsoleEnvironment() {
    for (const ScriptInstance& instance : instances)
        if (instance.entity == entt::null && instance.name == "Scene script" && !instance.env.Empty()) return instance.env;
    if (console_env.Empty()) {
        lua_State* L = this->L();
        lua_newtable(L);
        lua_createtable(L, 0, 1);
        lua_pushglobaltable(L);
        lua_setfield(L, -2, "__index");
        lua_setmetatable(L, -2);
        console_env = lua::Ref::Pop(L);
    }
    return console_env;
}

std::string ScriptSystem::Impl::DescribeConsoleValue(int index, int depth) {
    lua_State* L = this->L();
    index = lua_absindex(L, index);
    switch (lua_type(L, index)) {
        case LUA_TNIL: return "nil";
        case LUA_TSTRING: {
            size_t size = 0;
            const char* text = lua_tolstring(L, index, &size);
            return "\"" + std::string(text, size) + "\"";
        }
        case LUA_TTABLE: {
            if (depth >= 2) return "{...}";
            std::string text = "{";
            int shown = 0;
            lua_pushnil(L);
            while (lua_next(L, index)) {
                if (shown == kTableEntriesShown) {
                    text += ", ...";
                    lua_pop(L, 2);
                    break;
                }
                if (shown++) text += ", ";
                if (lua_type(L, -2) == LUA_TSTRING)
                    text += lua_tostring(L, -2);
                else
                    text += "[" + DescribeConsoleValue(-2, depth + 1) + "]";
                text += " = " + DescribeConsoleValue(-1, depth + 1);
                lua_pop(L, 1);
            }
            return text + "}";
        }
        default: break;
    }
    entt::entity e = entt::null;
    if (ToEntity(L, index, e)) return DescribeEntity(e);
    lua_getglobal(L, "tostring");
    lua_pushvalue(L, index);
    lua_call(L, 1, 1);
    std::string text = lua::ErrorText(L, -1);
    lua_pop(L, 1);
    return text;
}

std::string ScriptSystem::Impl::RunConsoleLine(const std::string& line) {
    lua_State* L = this->L();
    if (!L) return "(no level running)\n";
    std::string output;
    console_output = &output;
    const int top = lua_gettop(L);
    const bool ran = lua::RunProtected(L, [&](lua_State*) {
        if (!LoadLine(L, line, "=console")) {
            output += "error: " + lua::ErrorText(L, -1) + "\n";
            return;
        }
        ConsoleEnvironment().Push(L);
        lua::SetChunkEnvironment(L, -2, -1);
        lua_pop(L, 1);
        const int base = lua_gettop(L) - 1;
        if (lua_pcall(L, 0, LUA_MULTRET, 0) != LUA_OK) {
            output += "error: " + lua::ErrorText(L, -1) + "\n";
            return;
        }
        for (int i = base + 1; i <= lua_gettop(L); ++i) output += DescribeConsoleValue(i, 0) + "\n";
    }, nullptr);
    if (!ran) output += "error: the line's result couldn't be shown\n";
    lua_settop(L, top);
    console_output = nullptr;
    return output;
}

std::vector<std::string> ScriptSystem::Impl::CompleteConsoleLine(const std::string& line) {
    lua_State* L = this->L();
    if (!L) return {};
    size_t start = line.size();
    while (start > 0 && IsWordCharacter(line[start - 1])) --start;
    const std::string head = line.substr(0, start);
    const std::string word = line.substr(start);
    const size_t separator = word.find_last_of(".:");
    const std::string expression = separator == std::string::npos ? "" : word.substr(0, separator);
    const std::string partial = separator == std::string::npos ? word : word.substr(separator + 1);
    std::set<std::string> names;
    const int top = lua_gettop(L);
    lua::RunProtected(L, [&](lua_State*) {
        if (expression.empty()) {
            ConsoleEnvironment().Push(L);
            CollectKeys(L, -1, partial, names);
            lua_pushglobaltable(L);
            CollectKeys(L, -1, partial, names);
            return;
        }
        const std::string text = "return " + expression;
        if (luaL_loadbufferx(L, text.data(), text.size(), "=complete", "t") != LUA_OK) return;
        ConsoleEnvironment().Push(L);
        lua::SetChunkEnvironment(L, -2, -1);
        lua_pop(L, 1);
        if (lua_pcall(L, 0, 1, 0) != LUA_OK) return;
        if (lua_istable(L, -1)) {
            CollectKeys(L, -1, partial, names);
        } else if (lua_isuserdata(L, -1) && lua_getmetatable(L, -1)) {
            CollectKeys(L, -1, partial, names);
            lua_getfield(L, -1, "__index");
            CollectKeys(L, -1, partial, names);
        }
    }, nullptr);
    lua_settop(L, top);
    std::vector<std::string> candidates;
    for (const std::string& name : names) {
        if (candidates.size() == kMaxCandidates) break;
        candidates.push_back(head + (expression.empty() ? "" : expression + word[separator]) + name);
    }
    return candidates;
}

std::string ScriptSystem::Impl::DescribeEntity(entt::entity e) const {
    const Scene* s = scene();
    if (!s || !s->registry.valid(e)) return "Entity (gone)";
    const NameComponent* name = s->registry.try_get<NameComponent>(e);
    std::string text = "Entity " + (name ? name->name : std::string("?"));
    std::vector<const char*> parts;
    if (s->registry.all_of<MeshRenderer>(e)) parts.push_back("mesh");
    if (s->registry.all_of<PhysicsBody>(e)) parts.push_back("body");
    if (s->registry.all_of<Script>(e)) parts.push_back("script");
    if (s->registry.all_of<SoundSource>(e)) parts.push_back("sound");
    if (s->registry.all_of<Vehicle>(e)) parts.push_back("vehicle");
    if (s->registry.all_of<NavAgent>(e)) parts.push_back("agent");
    if (s->registry.all_of<AimTarget>(e)) parts.push_back("aim target");
    if (parts.empty()) return text;
    text += " (";
    for (size_t i = 0; i < parts.size(); ++i) text += (i ? ", " : "") + std::string(parts[i]);
    return text + ")";
}

std::string ScriptSystem::RunConsole(const std::string& line) { return impl_->RunConsoleLine(line); }

std::vector<std::string> ScriptSystem::Complete(const std::string& line) { return impl_->CompleteConsoleLine(line); }

std::string ScriptSystem::InspectEntity(entt::entity entity) {
    Impl& s = *impl_;
    if (!s.L() || !s.scene() || !s.scene()->registry.valid(entity)) return "(nothing there)\n";
    s.RunHostWork("console inspect", [&](lua_State* L) {
        s.ConsoleEnvironment().Push(L);
        Impl::EntityObject(L, entity);
        lua_setfield(L, -2, "_e");
        lua_pop(L, 1);
    });
    std::string text = "_e = " + s.DescribeEntity(entity) + "\n";
    if (const ScriptInstance* instance = s.FindInstance(entity)) text += "  its script: " + instance->name + "\n";
    return text;
}

namespace api {

// Another entity's script function, called with the rest of the arguments under the budgets of
// whoever wrote it; its first result, or nil (an error is reported under that script's name).
int EntityCall(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const entt::entity e = args.Self();
    const Scene* s = host.scene();
    ScriptInstance* instance =
        s && s->registry.valid(e) && s->registry.all_of<Transform>(e) ? host.FindInstance(e) : nullptr;
    if (!instance || instance->removed || instance->env.Empty()) {
        lua_pushnil(L);
        return 1;
    }
    instance->env.Push(L);
    lua_pushlstring(L, args[0].text.data(), args[0].text.size());
    lua_gettable(L, -2);
    lua_remove(L, -2);
    if (lua_isnil(L, -1)) return 1;
    const int count = args.RestCount();
    for (int i = 0; i < count; ++i) lua_pushvalue(L, args.rest + i);
    if (host.CallValue(count, 1, instance->mod) != LUA_OK) {
        host.ReportError(instance->name, lua::ErrorText(L, -1));
        lua_pop(L, 1);
        lua_pushnil(L);
    }
    return 1;
}

int ConsoleRun(lua_State* L, ScriptSystem::Impl& host) {
    const std::string line(lua::CheckString(L, 1));
    // A console line run from a script keeps that script's own capture of print.
    std::string* outer = host.console_output;
    const std::string output = host.RunConsoleLine(line);
    host.console_output = outer;
    lua_pushlstring(L, output.data(), output.size());
    return 1;
}

int ConsoleComplete(lua_State* L, ScriptSystem::Impl& host) {
    const std::vector<std::string> candidates = host.CompleteConsoleLine(std::string(lua::CheckString(L, 1)));
    lua_createtable(L, static_cast<int>(candidates.size()), 0);
    for (size_t i = 0; i < candidates.size(); ++i) {
        lua_pushlstring(L, candidates[i].data(), candidates[i].size());
        lua_rawseti(L, -2, static_cast<lua_Integer>(i) + 1);
    }
    return 1;
}

int VrActive(lua_State* L, ScriptSystem::Impl& host) {
    lua_pushboolean(L, host.context->vr_active);
    return 1;
}

int VrAimHand(lua_State* L, ScriptSystem::Impl& host) {
    lua_pushstring(L, host.context->vr_default_hand != 0 ? "right" : "left");
    return 1;
}

// vr.haptic(hand, [strength = 0.5], [seconds = 0.1]): only exactly "left" is the left hand, and
// a strength or duration that isn't a number counts as left out.
int VrHaptic(lua_State* L, ScriptSystem::Impl& host) {
    const bool left = lua::CheckString(L, 1) == "left";
    GameContext::VrPulse pulse;
    if (lua_type(L, 2) == LUA_TNUMBER) pulse.strength = static_cast<float>(lua_tonumber(L, 2));
    if (lua_type(L, 3) == LUA_TNUMBER) pulse.seconds = static_cast<float>(lua_tonumber(L, 3));
    pulse.right = left ? 0 : 1;
    host.context->vr_haptics.push_back(pulse);
    ++host.haptic_pulses[left ? 0 : 1];
    return 0;
}

namespace {

// 0 for exactly "left", 1 for any other text.
int HandIndex(lua_State* L, int index) { return lua::CheckString(L, index) == "left" ? 0 : 1; }

void SetVec3Field(lua_State* L, const char* key, const glm::vec3& engine) {
    PushVec3(L, ToScriptAxes(engine));
    lua_setfield(L, -2, key);
}

} // namespace

// vr.hand(hand): the hand's controller, in script axes. The fingers come as the hand model
// numbers them: the record's fifth slot first, then its first four.
int VrHand(lua_State* L, ScriptSystem::Impl& host) {
    const int hand = HandIndex(L, 1);
    const GameContext& c = *host.context;
    const GameContext::VrHandState& h = c.vr_hands[hand];
    lua_createtable(L, 0, 19);
    SetBoolField(L, "active", h.active);
    SetVec3Field(L, "position", h.position);
    SetVec3Field(L, "forward", h.forward);
    SetVec3Field(L, "up", h.up);
    SetVec3Field(L, "aim_position", c.vr_aim_origin[hand]);
    SetVec3Field(L, "aim_forward", c.vr_aim_direction[hand]);
    SetNumberField(L, "trigger", h.trigger);
    SetNumberField(L, "grip", h.grip);
    SetBoolField(L, "primary", h.primary);
    SetBoolField(L, "secondary", h.secondary);
    SetBoolField(L, "stick_click", h.stick_click);
    SetNumberField(L, "stick_x", h.stick_x);
    SetNumberField(L, "stick_y", h.stick_y);
    SetBoolField(L, "holding", h.holding);
    SetBoolField(L, "busy", h.busy);
    SetBoolField(L, "snapped", c.vr_snap[hand].entity != entt::null);
    lua_pushinteger(L, host.haptic_pulses[hand]);
    lua_setfield(L, -2, "haptics");
    lua_createtable(L, 5, 0);
    for (int i = 0; i < 5; ++i) {
        const int slot = (i + 4) % 5;
        lua_createtable(L, 0, 2);
        SetNumberField(L, "curl", h.curl[slot]);
        if (h.gap[slot] >= -0.5f) SetNumberField(L, "gap", h.gap[slot]);
        lua_rawseti(L, -2, i + 1);
    }
    lua_setfield(L, -2, "fingers");
    lua_pushinteger(L, h.wrap_recomputes);
    lua_setfield(L, -2, "wrap_recomputes");
    return 1;
}

// vr.hand_busy(hand, [busy]): a boolean sets the hand's flag; the flag is the answer.
int VrHandBusy(lua_State* L, ScriptSystem::Impl& host) {
    bool& busy = host.context->vr_hands[HandIndex(L, 1)].busy;
    if (lua_isboolean(L, 2)) busy = lua_toboolean(L, 2);
    lua_pushboolean(L, busy);
    return 1;
}

// vr.pointer([hand]): where the hand's aim ray meets the interface panel, in panel pixels;
// nil, nil off VR or when it misses.
int VrPointer(lua_State* L, ScriptSystem::Impl& host) {
    const int hand = lua_type(L, 1) == LUA_TSTRING && lua::CheckString(L, 1) == "left" ? 0 : 1;
    const GameContext::VrHandState& h = host.context->vr_hands[hand];
    if (!host.context->vr_active || !h.pointer_hit) {
        lua_pushnil(L);
        lua_pushnil(L);
        return 2;
    }
    lua_pushnumber(L, h.pointer_x);
    lua_pushnumber(L, h.pointer_y);
    return 2;
}

// vr.snap_hand(hand, entity, point, [options]): a new request every call; it holds the entity
// only when the entity lives with a world transform and the point (world, script axes) is given.
int VrSnapHand(lua_State* L, ScriptSystem::Impl& host) {
    const int hand = HandIndex(L, 1);
    GameContext& c = *host.context;
    GameContext::VrSnapRequest& request = c.vr_snap[hand];
    request = {};
    ++c.vr_hand_requests[hand];
    entt::entity e = entt::null;
    const glm::vec3* point = TestVec3(L, 3);
    Scene* s = host.scene();
    if (s && point && ScriptSystem::Impl::ToEntity(L, 2, e) && host.EntityAlive(e))
        if (const WorldTransform* world = s->registry.try_get<WorldTransform>(e)) {
            request.entity = e;
            request.point = glm::vec3(glm::inverse(world->world) * glm::vec4(ZUpToYUp(*point), 1.0f));
            request.valid = true;
        }
    if (lua_istable(L, 4)) {
        lua_getfield(L, 4, "trigger");
        request.trigger_only = lua_isboolean(L, -1) && lua_toboolean(L, -1);
        lua_pop(L, 1);
        request.palm_given = ReadDirectionOption(L, 4, "palm", request.palm);
        request.fingers_given = ReadDirectionOption(L, 4, "fingers", request.fingers);
    }
    return 0;
}

// vr.wrap_hand(hand, entity, [options]): a new request every call; it names the entity only when
// that lives with a transform, the index staying on the trigger with options.trigger true.
int VrWrapHand(lua_State* L, ScriptSystem::Impl& host) {
    const int hand = HandIndex(L, 1);
    GameContext& c = *host.context;
    GameContext::VrWrapRequest& request = c.vr_wrap[hand];
    request = {};
    ++c.vr_hand_requests[hand];
    entt::entity e = entt::null;
    Scene* s = host.scene();
    if (!s || !ScriptSystem::Impl::ToEntity(L, 2, e) || !host.EntityAlive(e) || !s->registry.all_of<Transform>(e))
        return 0;
    request.entity = e;
    if (lua_istable(L, 3)) {
        lua_getfield(L, 3, "trigger");
        request.trigger_only = lua_isboolean(L, -1) && lua_toboolean(L, -1);
        lua_pop(L, 1);
    }
    return 0;
}

// vr.hands(model): a model path (resolved as script files are), false for the built-in hands
// ("gloves"), anything else for the level's or the game's own.
int VrHands(lua_State* L, ScriptSystem::Impl& host) {
    std::string& model = host.context->vr_hands_model;
    if (lua_type(L, 1) == LUA_TSTRING) {
        const std::string given = lua_tostring(L, 1);
        std::filesystem::path path;
        std::string why;
        // A file that isn't there or lies out of reach is named as given: the hands loader then
        // says it couldn't read it.
        model = ResolveScriptFile(host, given, false, path, why) ? path.string() : given;
    } else if (lua_isboolean(L, 1) && !lua_toboolean(L, 1)) {
        model = "gloves";
    } else {
        model.clear();
    }
    return 0;
}

} // namespace api

} // namespace kx
