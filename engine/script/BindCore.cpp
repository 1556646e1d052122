// The registration of the script API into a level's fresh Lua state: the standard libraries
// scripts get, then every table, function and type in its fixed order.
#include <lualib.h>

#include "script/ApiSurface.h"

namespace kx {

namespace {

using Impl = ScriptSystem::Impl;

int NeutralAnswer(lua_State* L) {
    return PushNeutral(L, static_cast<Neutral>(lua_tointeger(L, lua_upvalueindex(1))));
}

int NeutralRead(lua_State* L, const lua::PropertyEntry& entry) {
    if (PushNeutral(L, static_cast<Neutral>(entry.tag)) == 0) lua_pushnil(L);
    return 1;
}

void IgnoreWrite(lua_State*, const lua::PropertyEntry&, int) {}

void PushFunction(lua_State* L, Impl& impl, const ApiFunction& f) {
    if (f.body) {
        PushClosure(L, impl, f.body);
        return;
    }
    lua_pushinteger(L, static_cast<lua_Integer>(f.neutral));
    lua_pushcclosure(L, &NeutralAnswer, 1);
}

void SetFunctions(lua_State* L, Impl& impl, int table, FunctionList functions) {
    table = lua_absindex(L, table);
    for (const ApiFunction& f : functions) {
        PushFunction(L, impl, f);
        lua_setfield(L, table, f.name);
    }
}

void NewGlobalTable(lua_State* L, Impl& impl, const char* name, FunctionList functions) {
    lua_newtable(L);
    SetFunctions(L, impl, -1, functions);
    lua_setglobal(L, name);
}

void SetGlobals(lua_State* L, Impl& impl, FunctionList functions) {
    for (const ApiFunction& f : functions) {
        PushFunction(L, impl, f);
        lua_setglobal(L, f.name);
    }
}

void AddMembers(lua_State* L, Impl& impl, const char* type, MemberList members) {
    for (const ApiMember& m : members) {
        if (m.kind == MemberKind::Method) {
            PushFunction(L, impl, ApiFunction{m.name, m.neutral, m.method});
            lua::SetMethod(L, type, m.name);
            continue;
        }
        lua::PropertyEntry entry;
        entry.get = m.get ? m.get : &NeutralRead;
        if (m.kind == MemberKind::ReadWrite) entry.set = m.set ? m.set : &IgnoreWrite;
        entry.context = &impl;
        entry.tag = m.get ? m.tag : static_cast<int>(m.neutral);
        lua::SetProperty(L, type, m.name, entry);
    }
}

void SetMetamethods(lua_State* L, Impl& impl, const char* type, FunctionList metamethods) {
    for (const ApiFunction& f : metamethods) {
        PushFunction(L, impl, f);
        lua::SetMetamethod(L, type, f.name);
    }
}

// The standard libraries scripts get; package, io and debug are never opened.
void OpenLibraries(lua_State* L) {
    const luaL_Reg libraries[] = {
        {LUA_GNAME, luaopen_base},         {LUA_MATHLIBNAME, luaopen_math},
        {LUA_STRLIBNAME, luaopen_string},  {LUA_TABLIBNAME, luaopen_table},
        {LUA_COLIBNAME, luaopen_coroutine}, {LUA_OSLIBNAME, luaopen_os},
        {LUA_UTF8LIBNAME, luaopen_utf8},
    };
    for (const luaL_Reg& library : libraries) {
        luaL_requiref(L, library.name, library.func, 1);
        lua_pop(L, 1);
    }
}

// The definition of require over the loader, which only it can reach afterwards.
constexpr const char* kRequireText = R"lua(local loader = __kx_require
__kx_require = nil
function require(name)
    local value, err = loader(name)
    if err ~= nil then error(err, 2) end
    return value
end
)lua";

int RequireEntry(lua_State* L, Impl& impl) {
    const std::string name(lua::CheckString(L, 1));
    return impl.RequireModule(L, name);
}

} // namespace

void Impl::Bind() {
    lua_State* L = this->L();
    OpenLibraries(L);

    PushClosure(L, *this, &Closure<api::Print>);
    lua_pushvalue(L, -1);
    lua_setglobal(L, "print");
    lua_setglobal(L, "log");

    NewGlobalTable(L, *this, "scripts", kScriptsTable);
    NewGlobalTable(L, *this, "console", kConsoleTable);

    lua::NewUsertype(L, kVec3Type, &api::Vec3Construct);
    lua::PushMetatable(L, kVec3Type);
    lua->vec3_metatable = luaL_ref(L, LUA_REGISTRYINDEX);
    AddMembers(L, *this, kVec3Type, kVec3Fields);
    SetMetamethods(L, *this, kVec3Type, kVec3Metamethods);
    AddMembers(L, *this, kVec3Type, kVec3Methods);

    lua::NewUsertype(L, kEntityType);
    lua::PushMetatable(L, kEntityType);
    lua->entity_metatable = luaL_ref(L, LUA_REGISTRYINDEX);
    AddMembers(L, *this, kEntityType, kEntityMembers);
    SetMetamethods(L, *this, kEntityType, kEntityMetamethods);

    AddMembers(L, *this, kEntityType, kEntityCuttingMembers);
    SetGlobals(L, *this, kSliceStatsFunction);
    AddMembers(L, *this, kEntityType, kEntityKnifeMembers);

    lua::NewUsertype(L, kKnifeCutType);
    AddMembers(L, *this, kKnifeCutType, kKnifeCutMembers);

    AddMembers(L, *this, kEntityType, kEntityDestructionMembers);
    NewGlobalTable(L, *this, "crowds", kCrowdsTable);
    NewGlobalTable(L, *this, "destruction", kDestructionTable);
    SetGlobals(L, *this, kDebrisFunction);

    AddMembers(L, *this, kEntityType, kEntityCharacterMembers);
    SetGlobals(L, *this, kPlayerMotionMatchFunction);
    AddMembers(L, *this, kEntityType, kEntityMotionMembers);

    SetGlobals(L, *this, kWorldFunctions);
    NewGlobalTable(L, *this, "terrain", kTerrainTable);
    SetGlobals(L, *this, kTimeFunctions);

    lua::NewUsertype(L, kSoundHandleType);
    AddMembers(L, *this, kSoundHandleType, kSoundHandleMembers);

    SetGlobals(L, *this, kFlowFunctions);

    lua_newtable(L);
    lua_setglobal(L, "game");

    NewGlobalTable(L, *this, "input", kInputTable);
    NewGlobalTable(L, *this, "access", kAccessTable);
    SetGlobals(L, *this, kSaveFunctions);
    NewGlobalTable(L, *this, "ui", kUiTable);

    SetGlobals(L, *this, kSettingsFunctions);

    lua_newtable(L);
    lua_setglobal(L, "time");
    NewGlobalTable(L, *this, "camera", kCameraTable);
    NewGlobalTable(L, *this, "cameras", kCamerasTable);
    NewGlobalTable(L, *this, "layers", kLayersTable);
    NewGlobalTable(L, *this, "mods", kModsTable);
    NewGlobalTable(L, *this, "grapple", kGrappleTable);
}

void Impl::BindNet() {
    lua_State* L = this->L();
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_setglobal(L, "net");
    SetFunctions(L, *this, -1, kNetFirstFunctions);
    NewGlobalTable(L, *this, "persist", kPersistTable);
    SetFunctions(L, *this, -1, kNetLaterFunctions);
    lua_pop(L, 1);
}

void Impl::BindVr() { NewGlobalTable(L(), *this, "vr", kVrTable); }

void Impl::BindPlugins() {
    lua_State* L = this->L();
    lua_newtable(L);
    loaded_modules = lua::Ref::Pop(L);

    PushClosure(L, *this, &Closure<RequireEntry>);
    lua_setglobal(L, "__kx_require");
    if (lua::LoadText(L, kRequireText, "require") != LUA_OK) lua_error(L);
    lua_call(L, 0, 0);

    SetGlobals(L, *this, kPluginsFunction);
    // Native plugins' script functions join a table named after their plugin; the plugin host
    // hands out no script functions yet.
}

void Impl::BindPopulation() { SetGlobals(L(), *this, kPopulationFunctions); }

void Impl::BindEntityTextureMembers() { AddMembers(L(), *this, kEntityType, kEntityTextureMembers); }

void Impl::BindEntitySpeechMembers() { AddMembers(L(), *this, kEntityType, kEntitySpeechMembers); }

} // namespace kx
