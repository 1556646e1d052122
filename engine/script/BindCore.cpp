// The registration of the script API into a level's fresh Lua state: the standard libraries
// scripts get, then every table, function and type in its fixed order.
#include <lualib.h>

#include "script/ApiSurface.h"
#include "script/ModBudget.h"

namespace kx {

namespace {

using Impl = ScriptSystem::Impl;

// The value comes from the closure's one upvalue, an integer stored by PushFunction. The script's
// arguments are never looked at, and the result count is whatever PushNeutral reports.
int NeutralAnswer(lua_State* L) {
    return PushNeutral(L, static_cast<Neutral>(lua_tointeger(L, lua_upvalueindex(1))));
}

// A property read has to leave exactly one value. PushNeutral can push nothing and return 0, so
// nil is pushed in that case and the count stays 1. The tag holds a Neutral here because
// AddMembers puts one there when a row has no getter.
int NeutralRead(lua_State* L, const lua::PropertyEntry& entry) {
    if (PushNeutral(L, static_cast<Neutral>(entry.tag)) == 0) lua_pushnil(L);
    return 1;
}

// Stands in for the setter of a ReadWrite row that has none: the assignment is accepted and the
// value dropped.
void IgnoreWrite(lua_State*, const lua::PropertyEntry&, int) {}

// A function whose arguments the layer converts (upvalue 1 the host, 2 its row): the converted
// call runs its body, or gives the neutral value until that is built.
int ConvertedFunction(lua_State* L) {
    auto& host = *static_cast<Impl*>(lua_touserdata(L, lua_upvalueindex(1)));
    const auto& row = *static_cast<const ApiFunction*>(lua_touserdata(L, lua_upvalueindex(2)));
    return lua::Guarded(L, [&] {
        CallArgs args;
        // Conversion comes before the row's call is looked at, so a row still without a body puts
        // its arguments through the same conversion as a finished one.
        ConvertArguments(L, row.form, 1, args);
        return row.call ? row.call(L, host, args) : PushNeutral(L, row.neutral);
    });
}

// A method (upvalue 1 the host, 2 its row): the receiver and the arguments are checked and
// converted before the body runs.
template <Receiver R> int Method(lua_State* L) {
    auto& host = *static_cast<Impl*>(lua_touserdata(L, lua_upvalueindex(1)));
    const auto& row = *static_cast<const ApiMember*>(lua_touserdata(L, lua_upvalueindex(2)));
    return lua::Guarded(L, [&] {
        CallArgs args;
        ReadReceiver(L, R, args);
        // Arguments start at stack index 2 because the receiver of a colon call sits at index 1.
        ConvertArguments(L, row.form, 2, args);
        if (!row.method) return PushNeutral(L, row.neutral);
        return row.method(L, host, args);
    });
}

// A lua_CFunction cannot carry the receiver kind itself, so each kind has its own instantiation of
// Method. Vec3 breaks out to the final return, which also gives a valid pointer for a value
// outside the cases.
lua_CFunction MethodFor(Receiver receiver) {
    switch (receiver) {
    case Receiver::Entity:
        return &Method<Receiver::Entity>;
    case Receiver::SoundHandle:
        return &Method<Receiver::SoundHandle>;
    case Receiver::KnifeCut:
        return &Method<Receiver::KnifeCut>;
    case Receiver::Vec3:
        break;
    }
    return &Method<Receiver::Vec3>;
}

// The upvalue order, host then row, is what ConvertedFunction, Method and AnswersNeutral rely on.
// Both are light userdata, which Lua neither owns nor keeps alive, so the host and the row must
// outlive every closure made here.
void PushRowClosure(lua_State* L, Impl& impl, const void* row, lua_CFunction function) {
    lua_pushlightuserdata(L, &impl);
    lua_pushlightuserdata(L, const_cast<void*>(row));
    lua_pushcclosure(L, function, 2);
}

// The first match wins: a body is bound directly, then a form goes through ConvertedFunction, and
// a row with neither answers its neutral value. In the form case the address of f is stored in the
// closure, so f must be a lasting table row and not a temporary.
void PushFunction(lua_State* L, Impl& impl, const ApiFunction& f) {
    if (f.body) {
        PushClosure(L, impl, f.body);
    } else if (f.form) {
        PushRowClosure(L, impl, &f, &ConvertedFunction);
    } else {
        lua_pushinteger(L, static_cast<lua_Integer>(f.neutral));
        lua_pushcclosure(L, &NeutralAnswer, 1);
    }
}

void SetFunctions(lua_State* L, Impl& impl, int table, FunctionList functions) {
    // Pushing a closure shifts relative indices. With the table at slot 3 and passed as -1, the
    // closure lands in slot 4 and -1 would name it; the absolute index 3 still names the table.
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

void AddMembers(lua_State* L, Impl& impl, const char* type, Receiver receiver, MemberList members) {
    for (const ApiMember& m : members) {
        if (m.kind == MemberKind::Method) {
            PushRowClosure(L, impl, &m, MethodFor(receiver));
            lua::SetMethod(L, type, m.name);
            continue;
        }
        lua::PropertyEntry entry;
        // Choosing NeutralRead here is also what ReadsNeutral later recognises a property by.
        entry.get = m.get ? m.get : &NeutralRead;
        if (m.kind == MemberKind::ReadWrite) {
            entry.set = m.set ? m.set : &IgnoreWrite;
            // The first character of the form gives the type of the assigned value, so a ReadWrite
            // row must have a form.
            SetValueType(L, m.form[0], entry);
        }
        entry.context = &impl;
        // The tag has two meanings: the row's own tag when it has a getter, otherwise its Neutral
        // as an integer, which NeutralRead casts back.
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

// A usertype of the host, with its value metatable's registry reference kept for the hot paths.
void NewHostType(lua_State* L, const char* type, int& metatable_ref, lua_CFunction constructor = nullptr) {
    lua::NewUsertype(L, type, constructor);
    lua::PushMetatable(L, type);
    // luaL_ref pops the metatable and returns an integer key, so later code can fetch it from the
    // registry without looking it up by name.
    metatable_ref = luaL_ref(L, LUA_REGISTRYINDEX);
}

} // namespace

// The standard libraries scripts get; package, io and debug are never opened.
void OpenLibraries(lua_State* L) {
    const luaL_Reg libraries[] = {
        {LUA_GNAME, luaopen_base},         {LUA_MATHLIBNAME, luaopen_math},
        {LUA_STRLIBNAME, luaopen_string},  {LUA_TABLIBNAME, luaopen_table},
        {LUA_COLIBNAME, luaopen_coroutine}, {LUA_OSLIBNAME, luaopen_os},
        {LUA_UTF8LIBNAME, luaopen_utf8},
    };
    for (const luaL_Reg& library : libraries) {
        // The last argument, 1, also sets the library as a global. The call leaves the module on
        // the stack, hence the pop in each round.
        luaL_requiref(L, library.name, library.func, 1);
        lua_pop(L, 1);
    }
}

namespace {

// The definition of require over the loader, which only it can reach afterwards.
constexpr const char* kRequireText = R"lua(local loader = __kx_require
__kx_require = nil
function require(name)
    local value, err = loader(name)
    if err ~= nil then error(err, 2) end
    return value
end
)lua";

// The results follow the order the require text reads them in: value, then error. A non-nil second
// result is raised there at level 2, which places the error at the script's own require call.
int RequireEntry(lua_State* L, Impl& impl) {
    const std::string name(lua::CheckString(L, 1));
    return impl.RequireModule(L, name);
}

} // namespace

// Tells by function pointer, without calling anything, whether a bound function still gives only
// its neutral value. A row with a form and no call yields true; a function bound through its body
// matches none of the pointers and yields false.
bool AnswersNeutral(lua_State* L, int index) {
    const lua_CFunction f = lua_iscfunction(L, index) ? lua_tocfunction(L, index) : nullptr;
    if (!f) return false;
    if (f == &NeutralAnswer) return true;
    const bool converted = f == &ConvertedFunction;
    const bool method = f == &Method<Receiver::Entity> || f == &Method<Receiver::SoundHandle> ||
                        f == &Method<Receiver::KnifeCut> || f == &Method<Receiver::Vec3>;
    if (!converted && !method) return false;
    index = lua_absindex(L, index);
    // Upvalue 2 is the row stored by PushRowClosure. Only closures with that layout get this far,
    // so one value is pushed and the pop balances it.
    lua_getupvalue(L, index, 2);
    const void* row = lua_touserdata(L, -1);
    lua_pop(L, 1);
    if (!row) return false;
    return converted ? static_cast<const ApiFunction*>(row)->call == nullptr
                     : static_cast<const ApiMember*>(row)->method == nullptr;
}

bool ReadsNeutral(const lua::PropertyEntry& entry) { return entry.get == &NeutralRead; }

void Impl::Bind() {
    lua_State* L = this->L();
    OpenLibraries(L);
    InstallBudgetedLibrary(L);

    PushClosure(L, *this, &Closure<api::Print>);
    // Each lua_setglobal pops one value, so the copy lets print and log share one closure. This
    // has to follow OpenLibraries, whose base library sets its own print.
    lua_pushvalue(L, -1);
    lua_setglobal(L, "print");
    lua_setglobal(L, "log");

    NewGlobalTable(L, *this, "scripts", kScriptsTable);
    NewGlobalTable(L, *this, "console", kConsoleTable);

    NewHostType(L, kVec3Type, lua->vec3_metatable, &api::Vec3Construct);
    lua::PushTypeTable(L, kVec3Type);
    lua_pushcfunction(L, &api::Vec3New);
    lua_setfield(L, -2, "new");
    lua_pop(L, 1);
    AddMembers(L, *this, kVec3Type, Receiver::Vec3, kVec3Fields);
    SetMetamethods(L, *this, kVec3Type, kVec3Metamethods);
    AddMembers(L, *this, kVec3Type, Receiver::Vec3, kVec3Methods);

    NewHostType(L, kEntityType, lua->entity_metatable);
    lua::OpenTypeTable(L, kEntityType);  // the built-in scripts add their members
    AddMembers(L, *this, kEntityType, Receiver::Entity, kEntityMembers);
    SetMetamethods(L, *this, kEntityType, kEntityMetamethods);

    AddMembers(L, *this, kEntityType, Receiver::Entity, kEntityCuttingMembers);
    SetGlobals(L, *this, kSliceStatsFunction);
    AddMembers(L, *this, kEntityType, Receiver::Entity, kEntityKnifeMembers);

    NewHostType(L, kKnifeCutType, lua->knife_cut_metatable);
    AddMembers(L, *this, kKnifeCutType, Receiver::KnifeCut, kKnifeCutMembers);

    AddMembers(L, *this, kEntityType, Receiver::Entity, kEntityDestructionMembers);
    NewGlobalTable(L, *this, "crowds", kCrowdsTable);
    NewGlobalTable(L, *this, "destruction", kDestructionTable);
    SetGlobals(L, *this, kDebrisFunction);

    AddMembers(L, *this, kEntityType, Receiver::Entity, kEntityCharacterMembers);
    SetGlobals(L, *this, kPlayerMotionMatchFunction);
    AddMembers(L, *this, kEntityType, Receiver::Entity, kEntityMotionMembers);

    SetGlobals(L, *this, kWorldFunctions);
    // The hook captures this as a bare pointer, so it must not run once the Impl is gone.
    frame_hooks.push_back([this] { DrawScriptRopes(); });
    // Read right after the world functions are set, so the reference keeps the function the global
    // holds now, even if a script later assigns another to draw_rope.
    lua_getglobal(L, "draw_rope");
    engine_draw_rope = lua::Ref::Pop(L);
    NewGlobalTable(L, *this, "terrain", kTerrainTable);
    SetGlobals(L, *this, kTimeFunctions);

    NewHostType(L, kSoundHandleType, lua->sound_handle_metatable);
    AddMembers(L, *this, kSoundHandleType, Receiver::SoundHandle, kSoundHandleMembers);

    SetGlobals(L, *this, kFlowFunctions);

    lua_newtable(L);
    lua_setglobal(L, "game");

    NewGlobalTable(L, *this, "input", kInputTable);
    NewGlobalTable(L, *this, "access", kAccessTable);
    SetGlobals(L, *this, kTrFunction);
    NewGlobalTable(L, *this, "localisation", kLocalisationTable);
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
    // The copy goes to the global and the original stays on the stack for both SetFunctions calls.
    // NewGlobalTable leaves the stack as it found it, so -1 still means the net table after
    // persist is made.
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
    // The loader is a global only until the text below runs, which moves it into a local and
    // clears the name before defining require.
    lua_setglobal(L, "__kx_require");
    // A load failure is raised as a Lua error with the message on top of the stack, and the
    // lua_call below is unprotected too, so this must run inside a protected call.
    if (lua::LoadText(L, kRequireText, "require") != LUA_OK) lua_error(L);
    lua_call(L, 0, 0);

    SetGlobals(L, *this, kPluginsFunction);
    BindPluginFunctions();
}

void Impl::BindPopulation() { SetGlobals(L(), *this, kPopulationFunctions); }

// Adds to the entity type that Bind creates, so Bind must have run first.
void Impl::BindEntityTextureMembers() {
    AddMembers(L(), *this, kEntityType, Receiver::Entity, kEntityTextureMembers);
}

void Impl::BindBody() {
    lua_State* L = this->L();
    NewGlobalTable(L, *this, "body", kBodyTable);
    // If net is neither a table nor userdata, for instance nil because BindNet has not run, the
    // morphs function is left out and the rest still binds. The value is popped either way.
    const int net = lua_getglobal(L, "net");
    if (net == LUA_TTABLE || net == LUA_TUSERDATA) {
        PushFunction(L, *this, kNetMorphsFunction);
        lua_setfield(L, -2, kNetMorphsFunction.name);
    }
    lua_pop(L, 1);
}

void Impl::BindEntitySpeechMembers() {
    AddMembers(L(), *this, kEntityType, Receiver::Entity, kEntitySpeechMembers);
}

} // namespace kx
