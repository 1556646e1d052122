// The developer tools' tables: `profiler` switches the CPU profiler and its overlay, reads the
// CPU and GPU zones and times a script's own zones; `live_link` reads the live link's statistics
// and an object as the modelling tool would receive it.
#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_set>

#include <lauxlib.h>
#include <lua.h>
#include <nlohmann/json.hpp>

#include "base/Log.h"
#include "base/Profiler.h"
#include "devtools/LiveEdits.h"
#include "render/Renderer.h"
#include "script/BindingHelpers.h"
#include "script/GameContext.h"
#include "script/LuaBinding.h"
#include "script/SubsystemBindings.h"

namespace kx {

namespace {

constexpr std::size_t kMaxScriptZoneNames = 4096;
constexpr std::size_t kMaxOpenScriptZones = 256;
constexpr const char* kOtherScriptZones = "(other script zones)";

GameContext& Context(lua_State* L) { return *static_cast<GameContext*>(lua_touserdata(L, lua_upvalueindex(1))); }


int ProfilerEnable(lua_State* L) {
    const bool on = lua::OptBoolean(L, 1, true);
    Context(L).profiler_on = on;
    if (on) CpuProfiler::SetEnabled(true);
    return 0;
}

int ProfilerOverlay(lua_State* L) {
    const bool on = lua::OptBoolean(L, 1, true);
    Context(L).profiler_overlay = on;
    if (on) CpuProfiler::SetEnabled(true);
    return 0;
}

int ProfilerEnabled(lua_State* L) {
    lua_pushboolean(L, CpuProfiler::Enabled());
    return 1;
}

// An integer as it is; another number rounded, halves away from zero; anything else 0.
int ZoneCount(lua_State* L, int index) {
    if (lua_type(L, index) != LUA_TNUMBER) return 0;
    if (lua_isinteger(L, index)) return static_cast<int>(std::clamp<lua_Integer>(lua_tointeger(L, index), INT32_MIN, INT32_MAX));
    const double n = std::round(lua_tonumber(L, index));
    return std::isfinite(n) ? static_cast<int>(std::clamp(n, double(INT32_MIN), double(INT32_MAX))) : 0;
}

int ProfilerZones(lua_State* L) {
    const std::vector<ZoneStat> zones = CpuProfiler::TopZones(ZoneCount(L, 1));
    lua_createtable(L, static_cast<int>(zones.size()), 0);
    for (size_t i = 0; i < zones.size(); ++i) {
        lua_createtable(L, 0, 4);
        SetStringField(L, "name", zones[i].name ? zones[i].name : "");
        SetNumberField(L, "ms", zones[i].ms);
        SetNumberField(L, "max", zones[i].max_ms);
        SetIntegerField(L, "calls", zones[i].calls);
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    return 1;
}

int ProfilerZone(lua_State* L) {
    const std::string_view wanted = lua::CheckString(L, 1);
    for (const ZoneStat& zone : CpuProfiler::TopZones(0))
        if (zone.name && std::string_view(zone.name) == wanted) {
            lua_pushnumber(L, zone.ms);
            return 1;
        }
    lua_pushnil(L);
    return 1;
}

int ProfilerGpu(lua_State* L) {
    const Renderer* renderer = Context(L).renderer;
    std::vector<GpuZone> zones = renderer ? renderer->ActiveZones() : std::vector<GpuZone>{};
    std::sort(zones.begin(), zones.end(), [](const GpuZone& a, const GpuZone& b) { return a.ms > b.ms; });
    lua_createtable(L, static_cast<int>(zones.size()), 0);
    for (size_t i = 0; i < zones.size(); ++i) {
        lua_createtable(L, 0, 2);
        SetStringField(L, "name", zones[i].name);
        SetNumberField(L, "ms", zones[i].ms);
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    return 1;
}

// A script's zone name, interned for the life of the process: past kMaxScriptZoneNames distinct
// names (a script making a new one each frame) the rest share one zone. The name asked last is
// kept, since a script's zone is mostly the one it opened the time before.
const char* ScriptZoneName(std::string_view name) {
    static std::unordered_set<std::string> names;
    static std::string last_name;
    static const char* last_interned = nullptr;
    static bool told = false;
    if (last_interned && name == last_name) return last_interned;
    const char* interned = nullptr;
    if (names.count(std::string(name)) == 0 && names.size() >= kMaxScriptZoneNames) {
        if (!told) Log(LogLevel::Warn, "profiler.begin: over %zu zone names; the rest are timed as \"%s\"",
                       kMaxScriptZoneNames, kOtherScriptZones);
        told = true;
        interned = CpuProfiler::Intern(kOtherScriptZones);
    } else {
        names.emplace(name);
        interned = CpuProfiler::Intern(name);
    }
    last_name.assign(name);
    last_interned = interned;
    return interned;
}

int ProfilerBegin(lua_State* L) {
    const std::string_view name = lua::CheckString(L, 1);
    static bool told = false;
    if (CpuProfiler::OpenZones() >= kMaxOpenScriptZones) {
        if (!told) Log(LogLevel::Warn, "profiler.begin: %zu zones are open; a zone is opened only after one is finished",
                       kMaxOpenScriptZones);
        told = true;
        return 0;
    }
    CpuProfiler::BeginZone(ScriptZoneName(name));
    return 0;
}

int ProfilerFinish(lua_State*) {
    CpuProfiler::EndZone();
    return 0;
}

// No external frame-profiler viewer is part of this engine.
int ProfilerTracy(lua_State* L) {
    lua_pushliteral(L, "off");
    return 1;
}

int LiveLinkStats(lua_State* L) {
    const LiveEdits* edits = Context(L).live_edits;
    if (!edits) {
        lua_pushnil(L);
        return 1;
    }
    JsonValueToLua(L, edits->StatsJson());
    return 1;
}

int LiveLinkMeshInfo(lua_State* L) {
    const std::string name(lua::CheckString(L, 1));
    GameContext& context = Context(L);
    if (!context.live_edits || !context.scene || !context.physics) {
        lua_pushnil(L);
        return 1;
    }
    JsonValueToLua(L, context.live_edits->DescribeObject(*context.scene, *context.physics, name));
    return 1;
}

} // namespace

void JsonValueToLua(lua_State* L, const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::boolean: lua_pushboolean(L, value.get<bool>()); return;
    case nlohmann::json::value_t::string: {
        const std::string& s = value.get_ref<const std::string&>();
        lua_pushlstring(L, s.data(), s.size());
        return;
    }
    case nlohmann::json::value_t::number_integer: lua_pushnumber(L, static_cast<double>(value.get<int64_t>())); return;
    case nlohmann::json::value_t::number_unsigned: lua_pushnumber(L, static_cast<double>(value.get<uint64_t>())); return;
    case nlohmann::json::value_t::number_float: lua_pushnumber(L, value.get<double>()); return;
    case nlohmann::json::value_t::array: {
        lua_createtable(L, static_cast<int>(value.size()), 0);
        lua_Integer k = 0;
        for (const nlohmann::json& element : value) {
            ++k;
            if (element.is_null()) continue;
            JsonValueToLua(L, element);
            lua_rawseti(L, -2, k);
        }
        return;
    }
    case nlohmann::json::value_t::object: {
        lua_createtable(L, 0, static_cast<int>(value.size()));
        for (const auto& [key, member] : value.items()) {
            if (member.is_null()) continue;
            lua_pushlstring(L, key.data(), key.size());
            JsonValueToLua(L, member);
            lua_rawset(L, -3);
        }
        return;
    }
    default: lua_pushnil(L); return;
    }
}

void BindProfiler(lua_State* L, GameContext& context) {
    BindContextTable(L, context, "profiler",
                     {{"enable", ProfilerEnable},
                      {"overlay", ProfilerOverlay},
                      {"enabled", ProfilerEnabled},
                      {"zones", ProfilerZones},
                      {"zone", ProfilerZone},
                      {"gpu", ProfilerGpu},
                      {"begin", ProfilerBegin},
                      {"finish", ProfilerFinish},
                      {"tracy", ProfilerTracy}});
}

void BindLiveLink(lua_State* L, GameContext& context) {
    BindContextTable(L, context, "live_link", {{"stats", LiveLinkStats}, {"mesh_info", LiveLinkMeshInfo}});
}

} // namespace kx
