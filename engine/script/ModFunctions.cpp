// The check a mod's every function begins with: written into the mod's text as it is loaded.
#include "script/ModFunctions.h"

#include <cctype>
#include <cstdio>
#include <random>

#include "script/ModBudget.h"
#include "script/ModCoroutines.h"
#include "script/ScriptHost.h"

namespace kx {

namespace {

bool IsNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Walks a chunk's text token by token as Lua's lexer reads it, far enough to tell the keyword
// `function` and the brackets of its parameter list from the same letters in strings and
// comments.
class ChunkScanner {
public:
    explicit ChunkScanner(std::string_view text) : text_(text) {}

    // The position just after the closing bracket of the next function's parameter list; npos
    // when no function follows.
    size_t NextParameterListEnd() {
        bool in_function = false, in_parameters = false;
        while (at_ < text_.size()) {
            const size_t start = at_;
            const char c = text_[at_];
            if (SkipSpaceOrComment() || SkipString()) continue;
            if (IsNameStart(c)) {
                while (at_ < text_.size() && IsNameChar(text_[at_])) ++at_;
                if (text_.substr(start, at_ - start) == "function") in_function = true;
                continue;
            }
            if (std::isdigit(static_cast<unsigned char>(c))) {
                while (at_ < text_.size() && (IsNameChar(text_[at_]) || text_[at_] == '.')) ++at_;
                continue;
            }
            ++at_;
            if (c == '(' && in_function) {
                in_function = false;
                in_parameters = true;
            } else if (c == ')' && in_parameters) {
                return at_;
            }
        }
        return std::string_view::npos;
    }

private:
    // The level of a long bracket opening at `at` ("[[" is 0, "[==[" is 2); -1 when none opens.
    int LongBracketLevel(size_t at) const {
        if (at >= text_.size() || text_[at] != '[') return -1;
        size_t i = at + 1;
        while (i < text_.size() && text_[i] == '=') ++i;
        return i < text_.size() && text_[i] == '[' ? static_cast<int>(i - at - 1) : -1;
    }

    // Past the long bracket's text that opens at `at_`, to its closing bracket of the same level.
    void SkipLongBracket(int level) {
        const std::string close = "]" + std::string(static_cast<size_t>(level), '=') + "]";
        const size_t end = text_.find(close, at_ + static_cast<size_t>(level) + 2);
        at_ = end == std::string_view::npos ? text_.size() : end + close.size();
    }

    bool SkipSpaceOrComment() {
        const char c = text_[at_];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++at_;
            return true;
        }
        if (c != '-' || at_ + 1 >= text_.size() || text_[at_ + 1] != '-') return false;
        at_ += 2;
        if (const int level = LongBracketLevel(at_); level >= 0) {
            SkipLongBracket(level);
            return true;
        }
        while (at_ < text_.size() && text_[at_] != '\n') ++at_;
        return true;
    }

    bool SkipString() {
        const char c = text_[at_];
        if (const int level = LongBracketLevel(at_); level >= 0) {
            SkipLongBracket(level);
            return true;
        }
        if (c != '"' && c != '\'') return false;
        ++at_;
        while (at_ < text_.size() && text_[at_] != c && text_[at_] != '\n') at_ += text_[at_] == '\\' ? 2 : 1;
        ++at_;
        return true;
    }

    std::string_view text_;
    size_t at_ = 0;
};

} // namespace

ModGuardNames MakeModGuardNames() {
    std::random_device device;
    const uint64_t key = (static_cast<uint64_t>(device()) << 32) ^ device();
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(key));
    return {std::string("__kx_running_") + hex, std::string("__kx_reenter_") + hex};
}

std::string GuardModFunctions(std::string_view source, const ModGuardNames& names, uint32_t owner) {
    if (source.size() >= 3 && source.substr(0, 3) == "\xEF\xBB\xBF") source.remove_prefix(3);
    const std::string id = std::to_string(owner);
    const std::string check =
        " if " + names.running + "[1]~=" + id + " then return " + names.reenter + "(" + id + ") end ";
    // All on the first line, so every line of the mod's text keeps its number.
    std::string out = "local " + names.running + "," + names.reenter + "=...;return function(...) ";
    out.reserve(out.size() + source.size() * 2);
    ChunkScanner scanner(source);
    size_t copied = 0;
    for (size_t end = scanner.NextParameterListEnd(); end != std::string_view::npos;
         end = scanner.NextParameterListEnd()) {
        out.append(source.substr(copied, end - copied));
        out += check;
        copied = end;
    }
    out.append(source.substr(copied));
    out += "\nend";
    return out;
}

namespace {

// Who an overrun is reported under: the function that called the reentry (where it was
// defined), or the coroutine a resume ran.
std::string OverrunWho(lua_State* L, bool from_function) {
    lua_Debug ar;
    if (!from_function || !lua_getstack(L, 1, &ar) || !lua_getinfo(L, "S", &ar)) return "coroutine";
    return std::string(ar.short_src) + ":" + std::to_string(ar.linedefined);
}

// The failure of a mod's call on top of the stack, raised to its caller as a Lua error with the
// mod named in front; an overrun is also reported.
int RaiseModFailure(lua_State* L, ScriptSystem::Impl& host, uint32_t owner, bool from_function) {
    const std::string text = "mod " + host.lua->budget.owners[owner] + ": " + lua::ErrorText(L, -1);
    if (text.find(CpuBudgetText()) != std::string::npos || text.find("over its memory budget") != std::string::npos)
        host.ReportError(OverrunWho(L, from_function), text);
    lua_pushlstring(L, text.data(), text.size());
    return lua_error(L);
}

// Calls the function at index 1 with the values above it as a budgeted call of the mod
// `owner`, on the main thread, and returns what it returns. A failure goes on to the caller as
// its Lua error, the mod named in front; an overrun is also reported.
int CallAsOwner(lua_State* L, ScriptSystem::Impl& host, uint32_t owner, bool from_function) {
    const std::vector<std::string>& owners = host.lua->budget.owners;
    if (owner == 0 || owner >= owners.size()) return luaL_error(L, "a mod's function can't be called here");
    if (L != host.L())
        return luaL_error(L, "mod %s: its functions can't run in a coroutine of the game's", owners[owner].c_str());
    lua::PushDefaultHandler(L);
    lua_insert(L, 1);
    if (host.BudgetedPcallAs(owner, lua_gettop(L) - 2, LUA_MULTRET, 1, lua_upvalueindex(2)) != LUA_OK)
        return RaiseModFailure(L, host, owner, from_function);
    return lua_gettop(L) - 1;  // the results, above the handler
}

// A mod's function called outside its mod's budgeted call (owner index in argument 1): calls it
// again, with the arguments it was given, as a budgeted call of its mod.
int ReenterModFunction(lua_State* L, ScriptSystem::Impl& host) {
    const auto owner = static_cast<uint32_t>(lua_tointeger(L, 1));
    lua_Debug ar;
    if (!lua_getstack(L, 1, &ar) || !lua_getinfo(L, "fu", &ar)) return luaL_error(L, "a mod's function can't be called here");
    lua_replace(L, 1);
    lua_settop(L, 1);
    luaL_checkstack(L, ar.nparams + 1, "calling a mod's function");
    for (int i = 1; i <= ar.nparams; ++i)
        if (!lua_getlocal(L, &ar, i)) lua_pushnil(L);
    for (int k = 1; ar.isvararg; ++k) {
        luaL_checkstack(L, 1, "calling a mod's function");
        if (!lua_getlocal(L, &ar, -k)) break;
    }
    return CallAsOwner(L, host, owner, true);
}

// (owner, function, arguments ...): the function as a budgeted call of the owner's mod (a mod's
// coroutine resumed outside that mod's call).
int CallAsMod(lua_State* L, ScriptSystem::Impl& host) {
    const auto owner = static_cast<uint32_t>(lua_tointeger(L, 1));
    lua_remove(L, 1);
    return CallAsOwner(L, host, owner, false);
}

// Pushes the C function `body` over the host (upvalue 1) and the running-owner table (upvalue 2),
// so that the budgeted calls it makes mark the owner without looking the table up.
void PushGuardClosure(lua_State* L, ScriptSystem::Impl& host, lua_CFunction body) {
    lua_pushlightuserdata(L, &host);
    lua_rawgeti(L, LUA_REGISTRYINDEX, host.lua->running_owner);
    lua_pushcclosure(L, body, 2);
}

} // namespace

void ScriptSystem::Impl::MarkRunningOwner(uint32_t owner, int table) const {
    if (lua->running_owner == LUA_NOREF) return;
    lua_State* L = this->L();
    if (table != 0) {
        lua_pushinteger(L, owner);
        lua_rawseti(L, table, 1);
        return;
    }
    lua_rawgeti(L, LUA_REGISTRYINDEX, lua->running_owner);
    lua_pushinteger(L, owner);
    lua_rawseti(L, -2, 1);
    lua_pop(L, 1);
}

int ScriptSystem::Impl::LoadModChunk(std::string_view text, const std::string& chunk, const std::string& mod, int env,
                                     bool cached) {
    lua_State* L = this->L();
    env = lua_absindex(L, env);
    // The mod's own text must be a whole chunk: its errors are the ones reported, and such a text
    // can't close the function it is put in and reach what surrounds it.
    int status = lua::LoadText(L, text, chunk);
    if (status != LUA_OK) return status;
    lua_pop(L, 1);
    if (lua->guard_names.running.empty()) {
        lua->guard_names = MakeModGuardNames();
        lua_createtable(L, 1, 0);
        lua_pushinteger(L, lua->budget.depth > 0 ? lua->budget.charged : 0);
        lua_rawseti(L, -2, 1);
        lua->running_owner = luaL_ref(L, LUA_REGISTRYINDEX);
        PushGuardClosure(L, *this, &Closure<CallAsMod>);
        lua_setfield(L, LUA_REGISTRYINDEX, kCallAsModKey);
    }
    const std::string guarded = GuardModFunctions(text, lua->guard_names, lua->budget.OwnerOf(mod));
    status = cached ? chunk_cache.Load(L, guarded, chunk) : lua::LoadText(L, guarded, chunk);
    if (status != LUA_OK) return status;
    lua::SetChunkEnvironment(L, -1, env);
    lua_rawgeti(L, LUA_REGISTRYINDEX, lua->running_owner);
    PushGuardClosure(L, *this, &Closure<ReenterModFunction>);
    return lua_pcall(L, 2, 1, 0);
}

} // namespace kx
