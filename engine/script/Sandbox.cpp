// A mod's sandbox (the environment its scripts and modules run on) and the budgeted calls the
// engine makes into mods' code.
#include <cstring>
#include <string>
#include <string_view>

#include "core/Log.h"
#include "dist/Mods.h"
#include "dist/Plugins.h"
#include "script/GameContext.h"
#include "script/ModBudget.h"
#include "script/ScriptDebugger.h"
#include "script/ScriptHost.h"

namespace kx {

namespace {

// Runs once per mod and level over (globals, permissions, mod id, require, input, os, own
// functions, the names of native plugins' tables) and returns the sandbox. Table-valued globals but `game` reach the mod as read-only
// views, each made once per sandbox, so nothing a mod writes lands in the game's tables.
constexpr const char* kSandboxChunk = R"lua(local G, perms, mod, req, safe_input, safe_os, own_functions, plugin_tables = ...
local deny = {io = true, os = true, dofile = true, loadfile = true, load = true, package = true, debug = true,
  collectgarbage = true, plugins = true, console = true, scripts = true, require = true, input = true,
  localisation = true, persist = true, save = true, net = true, _G = true, behaviour_compile = true,
  save_slot = true, save_slots = true, delete_save = true, user_folder = true}
local allow = {}
if perms.network then allow.net = true end
if perms.saves then
  allow.save = true; allow.load = true; allow.persist = true
  allow.save_slot = true; allow.save_slots = true; allow.delete_save = true; allow.user_folder = true
end
local rawget, type, next, error, pcall, pack, unpack = rawget, type, next, error, pcall, table.pack, table.unpack
local views = setmetatable({}, {__mode = "k"})
local function view(t, name, hidden)
  local v = views[t]
  if v then return v end
  v = {}
  views[t] = v
  return setmetatable(v, {
    __index = function(_, k)
      if hidden and hidden[k] then return nil end
      local x = t[k]
      if type(x) == "table" then return view(x, name) end
      return x
    end,
    __newindex = function() error(name .. " is read-only in a mod", 2) end,
    __pairs = function()
      return function(_, k)
        local nk, nx = next(t, k)
        while nk ~= nil and hidden and hidden[nk] do nk, nx = next(t, nk) end
        if type(nx) == "table" then nx = view(nx, name) end
        return nk, nx
      end, v, nil
    end,
    __len = function() return #t end,
    __metatable = false,
  })
end
local proxy = {}
-- A module of the game's or of another mod reaches the mod as a read-only view, like the
-- game's globals; its own modules it gets as they are.
local function sandbox_require(name)
  local value, err, owner = req(name)
  if err ~= nil then error(err, 2) end
  if owner ~= mod and type(value) == "table" then return view(value, tostring(name)) end
  return value
end
local own = {os = safe_os, require = sandbox_require, input = safe_input, MOD = mod, _G = proxy,
  getmetatable = own_functions.getmetatable, setmetatable = own_functions.setmetatable}
-- Lua runs a message handler before it unwinds, with hooks off when the error came from one: a
-- mod's handler runs after the unwinding here, under its budget like the rest of its code.
own.xpcall = function(f, handler, ...)
  local results = pack(pcall(f, ...))
  if results[1] then return unpack(results, 1, results.n) end
  local _, value = pcall(handler, results[2])
  return false, value
end
if type(G.mods) == "table" then own.mods = view(G.mods, "mods", {enable = true, move = true, apply = true}) end
setmetatable(proxy, {
  __index = function(_, key)
    local value = own[key]
    if value ~= nil then return value end
    if deny[key] and not allow[key] or plugin_tables[key] then return nil end
    value = G[key]
    if type(value) == "table" and key ~= "game" then return view(value, key) end
    return value
  end,
  __metatable = "sandbox",
})
return proxy
)lua";

// The entries of a table or userdata global, copied (all but `skip` when given; only `keep`
// when given).
void CopyEntries(lua_State* L, const char* global, const char* const* keep, size_t keep_count,
                 const char* const* skip, size_t skip_count) {
    lua_newtable(L);
    const int copy = lua_gettop(L);
    lua_getglobal(L, global);
    const int source = lua_gettop(L);
    if (lua_istable(L, source) || lua_isuserdata(L, source)) {
        if (keep) {
            for (size_t i = 0; i < keep_count; ++i) {
                lua_getfield(L, source, keep[i]);
                lua_setfield(L, copy, keep[i]);
            }
        } else if (lua_istable(L, source)) {
            lua_pushnil(L);
            while (lua_next(L, source)) {
                bool skipped = lua_type(L, -2) != LUA_TSTRING;
                for (size_t i = 0; !skipped && i < skip_count; ++i)
                    skipped = std::string_view(lua_tostring(L, -2)) == skip[i];
                if (skipped) {
                    lua_pop(L, 1);
                    continue;
                }
                lua_pushvalue(L, -2);
                lua_insert(L, -2);
                lua_rawset(L, copy);
            }
        }
    }
    lua_settop(L, copy);
}

// The sandbox's loader: (value, nil, owner) or (nil, message), as the game's.
int ModRequire(lua_State* L, ScriptSystem::Impl& impl) {
    const std::string name(lua::CheckString(L, 1));
    const std::string mod = lua_tostring(L, lua_upvalueindex(2));
    return impl.RequireModule(L, name, mod);
}

// Puts the handler (the state's default one when null) below the function at `function_index`;
// its index then, or 0 when there is none.
int InsertHandler(lua_State* L, int function_index, const lua::Ref* message_handler) {
    if (message_handler)
        message_handler->Push(L);
    else
        lua::PushDefaultHandler(L);
    if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        return 0;
    }
    lua_insert(L, function_index);
    return function_index;
}

// Takes the handler below a call's results away; a mod's failure gets "mod <id>: " in front of
// its text (a string or number as it is, else "Unknown exception": no metamethod of the mod's
// runs for it).
int FinishCall(lua_State* L, const std::string& mod, int status, int handler) {
    if (status != LUA_OK && !mod.empty()) {
        const std::string text = "mod " + mod + ": " + lua::ErrorText(L, -1);
        lua_pop(L, 1);
        lua_pushlstring(L, text.data(), text.size());
    }
    if (handler) lua_remove(L, handler);
    return status;
}

} // namespace

lua::Ref ScriptSystem::Impl::MakeSandbox(const std::string& mod) {
    const auto it = mod_sandboxes.find(mod);
    if (it != mod_sandboxes.end()) return it->second.Copy();
    lua_State* L = this->L();
    const int top = lua_gettop(L);
    bool made = luaL_loadbufferx(L, kSandboxChunk, std::strlen(kSandboxChunk), "=sandbox", nullptr) == LUA_OK;
    if (made) {
        lua_pushglobaltable(L);
        lua_newtable(L);
        if (const Mods* mods = ActiveMods())
            if (const ModRecord* record = mods->Find(mod))
                for (const std::string& permission : record->permissions) {
                    lua_pushboolean(L, 1);
                    lua_setfield(L, -2, permission.c_str());
                }
        lua_pushlstring(L, mod.data(), mod.size());
        // Its own require: modules it loads are cached apart from the game's and other mods'.
        lua_pushlightuserdata(L, this);
        lua_pushlstring(L, mod.data(), mod.size());
        lua_pushcclosure(L, &Closure<ModRequire>, 2);
        static constexpr const char* kInputSkipped[] = {"load", "load_bindings", "save"};
        CopyEntries(L, "input", nullptr, 0, kInputSkipped, std::size(kInputSkipped));
        static constexpr const char* kOsKept[] = {"time", "clock", "date", "difftime"};
        CopyEntries(L, "os", kOsKept, std::size(kOsKept), nullptr, 0);
        PushSandboxMetaFunctions(L);
        lua_newtable(L);
        if (const Plugins* plugins = context ? context->plugins : nullptr)
            for (const PluginRecord& p : plugins->plugins)
                if (!p.functions.empty()) {
                    lua_pushboolean(L, 1);
                    lua_setfield(L, -2, p.id.c_str());
                }
        made = lua_pcall(L, 8, 1, 0) == LUA_OK && lua_istable(L, -1);
    }
    if (!made) {
        lua_settop(L, top);
        lua_newtable(L);
    }
    lua::Ref sandbox = lua::Ref::Pop(L);
    lua_settop(L, top);
    lua::Ref copy = sandbox.Copy();
    mod_sandboxes.emplace(mod, std::move(sandbox));
    return copy;
}

std::string ScriptSystem::Impl::FunctionMod(lua_State* L, int index) const {
    if (chunk_mods.empty() || lua_type(L, index) != LUA_TFUNCTION || lua_iscfunction(L, index)) return {};
    lua_Debug ar;
    lua_pushvalue(L, index);
    if (!lua_getinfo(L, ">S", &ar) || !ar.source) return {};
    const auto it = chunk_mods.find(ar.source);
    return it == chunk_mods.end() ? std::string() : it->second;
}

void ScriptSystem::Impl::RegisterModChunk(const std::string& chunk, const std::string& mod) {
    if (!mod.empty()) chunk_mods["@" + chunk] = mod;
}

std::string ScriptSystem::Impl::RunningMod() const {
    if (!lua) return {};
    const ModBudget& b = lua->budget;
    return b.depth > 0 ? b.owners[b.charged] : std::string();
}

int ScriptSystem::Impl::BudgetedPcall(const std::string& mod, int nargs, int nresults, int handler) const {
    lua_State* L = this->L();
    if (mod.empty()) return lua_pcall(L, nargs, nresults, handler);
    ModBudget& b = lua->budget;
    const int base = lua_gettop(L) - nargs - 1;
    const uint32_t owner = b.OwnerOf(mod);
    const uint32_t outer_owner = b.charged;
    const bool outermost = b.depth == 0;
    const lua_Hook saved_hook = lua_gethook(L);
    const int saved_mask = lua_gethookmask(L);
    const int saved_count = lua_gethookcount(L);
    const size_t live_before = b.live[owner];
    const int kb_before = lua_gc(L, LUA_GCCOUNT);
    if (outermost) {
        b.remaining = kModInstructionBudget;
        b.refused = false;
        // The debugger's hook is off for the call (no breakpoint or step fires in a mod).
        lua_sethook(L, nullptr, 0, 0);
        StartMetering(L);
    }
    // An inner call (a mod's code reached while another budgeted call runs) shares the outer
    // count, so it can't start it again.
    b.charged = owner;
    ++b.depth;
    int status = lua_pcall(L, nargs, nresults, handler);
    --b.depth;
    b.charged = outer_owner;
    if (outermost) {
        StopMetering();
        lua_sethook(L, saved_hook, saved_mask, saved_count);
    }

    if (status == LUA_ERRMEM && b.refused) {
        const int64_t growth = static_cast<int64_t>(b.refused_live) - static_cast<int64_t>(live_before);
        lua_pop(L, 1);
        const std::string text = MemoryBudgetText(growth / (1024 * 1024));
        lua_pushlstring(L, text.data(), text.size());
        return LUA_ERRRUN;
    }
    if (status != LUA_OK || !outermost) return status;
    const int kb_after = lua_gc(L, LUA_GCCOUNT);
    if (kb_after - kb_before <= kModMemoryBudgetKb) return status;
    lua_gc(L, LUA_GCCOLLECT);
    if (lua_gc(L, LUA_GCCOUNT) - kb_before <= kModMemoryBudgetKb) return status;
    lua_settop(L, base);
    const std::string text = MemoryBudgetText((kb_after - kb_before) / 1024);
    lua_pushlstring(L, text.data(), text.size());
    return LUA_ERRRUN;
}

void ScriptSystem::Impl::CallScript(ScriptInstance& instance, const lua::ProtectedFunction& function, int nargs) {
    lua_State* L = this->L();
    if (!Callable(instance, function)) {
        lua_pop(L, nargs);
        return;
    }
    function.function.Push(L);
    lua_insert(L, -(nargs + 1));
    CallScriptValue(instance, nargs, function.handler.Empty() ? nullptr : &function.handler);
}

void ScriptSystem::Impl::CallScriptValue(ScriptInstance& instance, int nargs, const lua::Ref* message_handler) {
    lua_State* L = this->L();
    if (instance.stopped || instance.removed) {
        lua_pop(L, nargs + 1);
        return;
    }
    if (context && context->script_debugger) context->script_debugger->SetCurrentCall(instance.name);
    const int function_index = lua_gettop(L) - nargs;
    const std::string mod = CallMod(instance, function_index);
    const int handler = InsertHandler(L, function_index, message_handler);
    const int status = BudgetedPcall(mod, nargs, 0, handler);
    if (handler) lua_remove(L, handler);
    if (status != LUA_OK) CallFailed(instance);
}

std::string ScriptSystem::Impl::CallMod(const ScriptInstance& instance, int function_index) const {
    lua_State* L = this->L();
    const std::string owner = FunctionMod(L, function_index);
    if (!owner.empty()) return owner;
    // A game function given as a mod's callback runs as the game's; a C function as the mod's.
    return lua_iscfunction(L, function_index) ? instance.mod : std::string();
}

int ScriptSystem::Impl::CallBudgeted(const lua::ProtectedFunction& function, int nargs, int nresults) const {
    lua_State* L = this->L();
    function.function.Push(L);
    lua_insert(L, -(nargs + 1));
    const int function_index = lua_gettop(L) - nargs;
    const std::string mod = FunctionMod(L, function_index);
    const int handler = function.handler.Empty() ? 0 : InsertHandler(L, function_index, &function.handler);
    return FinishCall(L, mod, BudgetedPcall(mod, nargs, nresults, handler), handler);
}

int ScriptSystem::Impl::CallValue(int nargs, int nresults) const {
    lua_State* L = this->L();
    const std::string mod = FunctionMod(L, lua_gettop(L) - nargs);
    const int handler = InsertHandler(L, lua_gettop(L) - nargs, nullptr);
    return FinishCall(L, mod, BudgetedPcall(mod, nargs, nresults, handler), handler);
}

int ScriptSystem::Impl::RunChunk(const std::string& mod, int nargs, int nresults) const {
    lua_State* L = this->L();
    const int handler = InsertHandler(L, lua_gettop(L) - nargs, nullptr);
    const int status = BudgetedPcall(mod, nargs, nresults, handler);
    if (handler) lua_remove(L, handler);
    return status;
}

} // namespace kx
