// A mod's sandbox (the environment its scripts and modules run on) and the budgeted calls the
// engine makes into mods' code.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "base/Log.h"
#include "dist/Mods.h"
#include "dist/Plugins.h"
#include "script/GameContext.h"
#include "script/ModBudget.h"
#include "script/ScriptDebugger.h"
#include "script/ScriptHost.h"

namespace kx {

namespace {

// Runs once per mod and level over (globals, permissions, mod id, require, input, os, own
// functions, the names of native plugins' tables, the copier) and returns the sandbox. A table
// global but `game` reaches the mod as its own copy, made the first time the mod reads it: the
// same entries, metatables and lengths as the game's, and what the mod writes into it stays in
// the mod.
constexpr const char* kSandboxChunk = R"lua(local G, perms, mod, req, safe_input, safe_os, own_functions, plugin_tables, copy = ...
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
local type, next, error, pcall, pack, unpack, rawset = type, next, error, pcall, table.pack, table.unpack, rawset
local views = setmetatable({}, {__mode = "k"})
local function view(t, name)
  local v = views[t]
  if v then return v end
  v = {}
  views[t] = v
  return setmetatable(v, {
    __index = function(_, k)
      local x = t[k]
      if type(x) == "table" then return view(x, name) end
      return x
    end,
    __newindex = function() error(name .. " is read-only in a mod", 2) end,
    __pairs = function()
      return function(_, k)
        local nk, nx = next(t, k)
        if type(nx) == "table" then nx = view(nx, name) end
        return nk, nx
      end, v, nil
    end,
    __len = function() return #t end,
    __metatable = false,
  })
end
local proxy = {}
-- A module of the game's or of another mod reaches the mod as a read-only view; its own modules
-- it gets as they are.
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
if type(G.mods) == "table" then
  local m = copy(G.mods)
  m.enable, m.move, m.apply = nil, nil, nil
  own.mods = m
end
setmetatable(proxy, {
  __index = function(_, key)
    local value = own[key]
    if value ~= nil then return value end
    if deny[key] and not allow[key] or plugin_tables[key] then return nil end
    value = G[key]
    if type(value) == "table" and key ~= "game" then
      value = copy(value)
      rawset(proxy, key, value)
    end
    return value
  end,
  __metatable = "sandbox",
})
return proxy
)lua";

// The deepest table a sandbox copies; deeper nesting is an error in the mod that reads it.
constexpr int kMaxCopyDepth = 200;

// Pushes the sandbox's copy of the table at `source`, made through the memo at `memo` (original
// to copy): tables inside it are copied the same way, once each, and so is its metatable unless
// that is protected (the mod sees only its __metatable field then). Functions, userdata and keys
// stay what they are. The shadows at `shadows` keep, for each original, the values it had when
// the copy last took them (SyncModCopies brings the game's later changes over).
void PushCopy(lua_State* L, int memo, int shadows, int source, int depth) {
    source = lua_absindex(L, source);
    lua_pushvalue(L, source);
    if (lua_rawget(L, memo) != LUA_TNIL) return;
    lua_pop(L, 1);
    if (depth > kMaxCopyDepth) luaL_error(L, "a global nested over %d tables deep can't be copied for a mod", kMaxCopyDepth);
    luaL_checkstack(L, 8, "copying a global for a mod");
    const int size = static_cast<int>(std::min<lua_Unsigned>(lua_rawlen(L, source), 1u << 20));
    lua_createtable(L, size, 0);
    const int copy = lua_gettop(L);
    lua_pushvalue(L, source);
    lua_pushvalue(L, copy);
    lua_rawset(L, memo);
    lua_createtable(L, size, 0);
    const int shadow = lua_gettop(L);
    lua_pushvalue(L, source);
    lua_pushvalue(L, shadow);
    lua_rawset(L, shadows);
    lua_pushnil(L);
    while (lua_next(L, source)) {
        lua_pushvalue(L, -2);
        lua_pushvalue(L, -2);
        lua_rawset(L, shadow);
        if (lua_type(L, -1) == LUA_TTABLE) {
            PushCopy(L, memo, shadows, -1, depth + 1);
            lua_replace(L, -2);
        }
        lua_pushvalue(L, -2);
        lua_insert(L, -2);
        lua_rawset(L, copy);
    }
    lua_pop(L, 1);  // the shadow
    if (lua_getmetatable(L, source)) {
        lua_pushliteral(L, "__metatable");
        const bool protected_metatable = lua_rawget(L, -2) != LUA_TNIL;
        lua_pop(L, 1);
        if (!protected_metatable) {
            PushCopy(L, memo, shadows, -1, depth + 1);
            lua_replace(L, -2);
        }
        lua_setmetatable(L, copy);
    }
}

// The sandbox's copier: upvalues 1 and 2 are its memo and shadows.
int CopyForSandbox(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    PushCopy(L, lua_upvalueindex(1), lua_upvalueindex(2), 1, 0);
    return 1;
}

// Brings the original's changes since the last sync into its copy: a key whose value the game
// changed takes the new value (a table as its copy), a key the game removed goes; what the mod
// wrote under keys the game left alone stays.
void SyncCopy(lua_State* L, int memo, int shadows, int original) {
    lua_pushvalue(L, original);
    lua_rawget(L, memo);
    const int copy = lua_gettop(L);
    lua_pushvalue(L, original);
    lua_rawget(L, shadows);
    const int shadow = lua_gettop(L);
    if (!lua_istable(L, copy) || !lua_istable(L, shadow)) {
        lua_settop(L, copy - 1);
        return;
    }
    lua_pushnil(L);
    while (lua_next(L, original)) {
        lua_pushvalue(L, -2);
        lua_rawget(L, shadow);
        const bool same = lua_rawequal(L, -1, -2);
        lua_pop(L, 1);
        if (same) {
            lua_pop(L, 1);
            continue;
        }
        lua_pushvalue(L, -2);
        lua_pushvalue(L, -2);
        lua_rawset(L, shadow);
        if (lua_type(L, -1) == LUA_TTABLE) {
            PushCopy(L, memo, shadows, -1, 0);
            lua_replace(L, -2);
        }
        lua_pushvalue(L, -2);
        lua_insert(L, -2);
        lua_rawset(L, copy);
    }
    // Clearing fields while lua_next walks a table is allowed.
    lua_pushnil(L);
    while (lua_next(L, shadow)) {
        lua_pop(L, 1);
        lua_pushvalue(L, -1);
        if (lua_rawget(L, original) != LUA_TNIL) {
            lua_pop(L, 1);
            continue;
        }
        lua_pop(L, 1);
        lua_pushvalue(L, -1);
        lua_pushnil(L);
        lua_rawset(L, copy);
        lua_pushvalue(L, -1);
        lua_pushnil(L);
        lua_rawset(L, shadow);
    }
    lua_settop(L, copy - 1);
}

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
        PushSandboxMetaFunctions(L, lua->budget.OwnerOf(mod));
        lua_newtable(L);
        if (const Plugins* plugins = context ? context->plugins : nullptr)
            for (const PluginRecord& p : plugins->plugins)
                if (!p.functions.empty()) {
                    lua_pushboolean(L, 1);
                    lua_setfield(L, -2, p.id.c_str());
                }
        // The memo starts with what stays shared: `game`, and the globals table (the sandbox
        // stands for it).
        lua_newtable(L);
        const int memo = lua_gettop(L);
        lua_getglobal(L, "game");
        if (lua_istable(L, -1)) {
            lua_pushvalue(L, -1);
            lua_rawset(L, memo);
        } else {
            lua_pop(L, 1);
        }
        lua_newtable(L);
        mod_copies[mod] = {lua::Ref(L, memo), lua::Ref(L, -1)};
        lua_pushcclosure(L, &CopyForSandbox, 2);
        made = lua_pcall(L, 9, 1, 0) == LUA_OK && lua_istable(L, -1);
    }
    if (!made) {
        lua_settop(L, top);
        lua_newtable(L);
    }
    lua::Ref sandbox = lua::Ref::Pop(L);
    if (const auto copies = mod_copies.find(mod); copies != mod_copies.end()) {
        // The globals table stands for the sandbox in what the mod copies.
        copies->second.memo.Push(L);
        lua_pushglobaltable(L);
        sandbox.Push(L);
        lua_rawset(L, -3);
    }
    lua_settop(L, top);
    lua::Ref copy = sandbox.Copy();
    mod_sandboxes.emplace(mod, std::move(sandbox));
    return copy;
}

void ScriptSystem::Impl::SyncModCopies() {
    lua_State* L = this->L();
    for (const auto& [mod, copies] : mod_copies) {
        const int top = lua_gettop(L);
        copies.memo.Push(L);
        copies.shadows.Push(L);
        const int memo = top + 1, shadows = top + 2;
        // The originals first: syncing copies new tables into the shadows.
        lua_newtable(L);
        const int originals = lua_gettop(L);
        lua_Integer count = 0;
        lua_pushnil(L);
        while (lua_next(L, shadows)) {
            lua_pop(L, 1);
            lua_pushvalue(L, -1);
            lua_rawseti(L, originals, ++count);
        }
        for (lua_Integer i = 1; i <= count; ++i) {
            lua_rawgeti(L, originals, i);
            SyncCopy(L, memo, shadows, lua_gettop(L));
            lua_pop(L, 1);
        }
        lua_settop(L, top);
    }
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

std::string ScriptSystem::Impl::RunningMod() const { return lua ? lua->budget.RunningMod() : std::string(); }

lua::ProtectedFunction ScriptSystem::Impl::MakeCallback(lua_State* L, int index) const {
    lua::ProtectedFunction f = lua::MakeProtected(L, index);
    if (!f.Empty()) f.mod = RunningMod();
    return f;
}

int ScriptSystem::Impl::BudgetedPcall(const std::string& mod, int nargs, int nresults, int handler) const {
    if (mod.empty()) return lua_pcall(L(), nargs, nresults, handler);
    return BudgetedPcallAs(lua->budget.OwnerOf(mod), nargs, nresults, handler);
}

namespace {

// The count hook as a budgeted call sets it: a call made inside another one finds it in place
// and leaves it, so the count goes on across both without losing the periods they share.
bool CountHookSet(lua_State* L) {
    return lua_gethook(L) == &CpuBudgetHook && lua_gethookmask(L) == LUA_MASKCOUNT &&
           lua_gethookcount(L) == kBudgetHookPeriod;
}

// The status a budgeted call that ended with `status` comes to once its memory is judged: the
// growth of the heap since `heap_before` and the engine memory charged since `external_before`
// (garbage doesn't count), or a refusal at the ceiling. An overrun leaves its text above `base`.
int MemoryVerdict(lua_State* L, ModBudget& b, int status, int base, bool outermost, size_t heap_before,
                  size_t external_before) {
    // Live growth past the budget found while this call (or one inside it) ran.
    const int64_t live_over_kb = b.live_over_depth > b.depth ? static_cast<int64_t>(b.live_over / 1024) : 0;
    if (live_over_kb > 0) {
        b.live_over = 0;
        b.live_over_depth = 0;
    }
    // Refused at the ceiling: the call is over its memory budget whatever it made of the refusal.
    if (b.ceiling_hit && (outermost || status == LUA_ERRMEM)) {
        lua_settop(L, base);
        const std::string text = MemoryBudgetText(static_cast<int64_t>(b.ceiling_growth / (1024 * 1024)));
        lua_pushlstring(L, text.data(), text.size());
        return LUA_ERRRUN;
    }
    if (status != LUA_OK && status != LUA_YIELD) return status;
    const int64_t engine_kb = static_cast<int64_t>((b.external - external_before) / 1024);
    const auto growth_kb = [&] { return (static_cast<int64_t>(b.heap) - static_cast<int64_t>(heap_before)) / 1024 + engine_kb; };
    const int64_t grown_kb = growth_kb();
    if (grown_kb <= kModMemoryBudgetKb && live_over_kb == 0) return status;
    if (live_over_kb == 0) {
        lua_gc(L, LUA_GCCOLLECT);
        if (growth_kb() <= kModMemoryBudgetKb) return status;
    }
    lua_settop(L, base);
    const std::string text = MemoryBudgetText(std::max(grown_kb, live_over_kb) / 1024);
    lua_pushlstring(L, text.data(), text.size());
    return LUA_ERRRUN;
}

} // namespace

int ScriptSystem::Impl::BudgetedPcallAs(uint32_t owner, int nargs, int nresults, int handler, int mark_table) const {
    lua_State* L = this->L();
    ModBudget& b = lua->budget;
    const int base = lua_gettop(L) - nargs - 1;
    const bool outermost = b.depth == 0;
    // The state's hook (the debugger's, or an outer budgeted call's) comes back afterwards, and
    // an outer call goes on with its own count. Meanwhile the count hook alone runs: the
    // debugger's breakpoints and steps don't fire inside a mod's call.
    const bool counted = CountHookSet(L);
    const lua_Hook saved_hook = lua_gethook(L);
    const int saved_mask = lua_gethookmask(L);
    const int saved_count = lua_gethookcount(L);
    const int64_t outer_remaining = b.remaining;
    const bool outer_spent = b.spent;
    const uint32_t outer_owner = b.charged;
    if (outermost) {
        b.call_heap_base = b.heap;
        b.external = 0;
        b.ceiling_hit = false;
        b.ceiling_growth = 0;
        b.call_thread = L;
        b.live_check_due = false;
        b.live_over = 0;
        b.live_over_depth = 0;
        StartBackstop(L);
    }
    // The allocator's own count of the heap, the one the collector keeps: no query of Lua's.
    const size_t heap_before = b.heap;
    const size_t external_before = b.external;
    b.remaining = kModInstructionBudget;
    b.spent = false;
    b.charged = owner;
    ++b.depth;
    MarkRunningOwner(b.charged, mark_table);
    if (!counted) lua_sethook(L, &CpuBudgetHook, LUA_MASKCOUNT, kBudgetHookPeriod);
    const int status = lua_pcall(L, nargs, nresults, handler);
    // The call has ended before its hook is put back: a backstop signal that comes later finds
    // no call and leaves the restored hook alone.
    if (outermost) {
        StopBackstop();
        b.call_thread = nullptr;
        b.live_check_due = false;
    }
    if (!counted || !CountHookSet(L)) lua_sethook(L, saved_hook, saved_mask, saved_count);
    // Breakpoints set, or chunks registered, while the call ran.
    if (context && context->script_debugger) context->script_debugger->UpdateHook();
    --b.depth;
    b.charged = outer_owner;
    MarkRunningOwner(b.depth > 0 ? outer_owner : 0, mark_table);
    b.remaining = outer_remaining;
    b.spent = outer_spent;
    return MemoryVerdict(L, b, status, base, outermost, heap_before, external_before);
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

// A mod's instance calls everything as that mod, whatever kind of callable it is; the game's
// instances run a mod's Lua function (one the game took from a mod) under that mod's budgets.
std::string ScriptSystem::Impl::CallMod(const ScriptInstance& instance, int function_index) const {
    if (!instance.mod.empty()) return instance.mod;
    return FunctionMod(L(), function_index);
}

int ScriptSystem::Impl::CallBudgeted(const lua::ProtectedFunction& function, int nargs, int nresults) const {
    lua_State* L = this->L();
    function.function.Push(L);
    lua_insert(L, -(nargs + 1));
    const int function_index = lua_gettop(L) - nargs;
    const std::string mod = function.mod.empty() ? FunctionMod(L, function_index) : function.mod;
    const int handler = function.handler.Empty() ? 0 : InsertHandler(L, function_index, &function.handler);
    return FinishCall(L, mod, BudgetedPcall(mod, nargs, nresults, handler), handler);
}

int ScriptSystem::Impl::CallValue(int nargs, int nresults, const std::string& owner) const {
    lua_State* L = this->L();
    const std::string mod = owner.empty() ? FunctionMod(L, lua_gettop(L) - nargs) : owner;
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

namespace {

int BehaviourOwner(lua_State* L) {
    auto* host = static_cast<ScriptSystem::Impl*>(lua_touserdata(L, lua_upvalueindex(1)));
    const std::string mod = host->RunningMod();
    if (mod.empty()) return 0;
    lua_pushlstring(L, mod.data(), mod.size());
    host->MakeSandbox(mod).Push(L);
    return 2;
}

int BehaviourCallAsMod(lua_State* L) {
    auto* host = static_cast<ScriptSystem::Impl*>(lua_touserdata(L, lua_upvalueindex(1)));
    const std::string mod = luaL_checkstring(L, 1);
    luaL_checktype(L, 2, LUA_TFUNCTION);
    lua_remove(L, 1);
    const int status = host->BudgetedPcall(mod, lua_gettop(L) - 1, LUA_MULTRET, 0);
    lua_pushboolean(L, status == LUA_OK);
    lua_insert(L, 1);
    return lua_gettop(L);
}

} // namespace

void ScriptSystem::Impl::BindBehaviourOwners() {
    lua_State* L = this->L();
    lua_pushlightuserdata(L, this);
    lua_pushcclosure(L, &BehaviourOwner, 1);
    lua_setglobal(L, "__kx_behaviour_owner");
    lua_pushlightuserdata(L, this);
    lua_pushcclosure(L, &BehaviourCallAsMod, 1);
    lua_setglobal(L, "__kx_behaviour_call");
}

} // namespace kx
