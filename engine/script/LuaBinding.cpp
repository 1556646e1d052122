#include "script/LuaBinding.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace kx::lua {

namespace {

// The registry key of the state-wide default message handler.
constexpr const char* kDefaultHandlerKey = "kx.message_handler";
constexpr const char* kErrorOriginKey = "kx.error_origin";  // the source of the last traceback's outermost frame
constexpr const char* kErrorTextKey = "kx.error_text";      // and the traceback it went with

lua_State* MainThread(lua_State* L) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
    lua_State* main = lua_tothread(L, -1);
    lua_pop(L, 1);
    return main;
}

// The registry keys of a usertype's member table and type table.
std::string MembersKey(const char* type) { return std::string(type) + ".members"; }
std::string TypeTableKey(const char* type) { return std::string(type) + ".type"; }

int NotConstructible(lua_State* L) { Raise(L, texts::kNotConstructible); }

// Whether the value at `index` has the metatable at `metatable` (an absolute or upvalue index).
bool HasMetatable(lua_State* L, int index, int metatable) {
    if (!lua_getmetatable(L, index)) return false;
    const bool same = lua_rawequal(L, -1, metatable);
    lua_pop(L, 1);
    return same;
}

// The property entry of a member table's value on top of the stack, or null for a method.
const PropertyEntry* EntryOnTop(lua_State* L) {
    if (lua_type(L, -1) != LUA_TUSERDATA) return nullptr;
    return static_cast<const PropertyEntry*>(lua_touserdata(L, -1));
}

int ReadProperty(lua_State* L, const PropertyEntry& entry) {
    return Guarded(L, [&] { return entry.get(L, entry); });
}

int WriteProperty(lua_State* L, const PropertyEntry& entry, int value_index) {
    return Guarded(L, [&] {
        entry.set(L, entry, value_index);
        return 0;
    });
}

// __index of a usertype's values: upvalue 1 is the member table, upvalue 2 the value metatable.
// A method is returned as its function, a property is read through its getter, anything else is
// nil.
int UsertypeIndex(lua_State* L) {
    lua_settop(L, 2);
    lua_pushvalue(L, 2);
    lua_rawget(L, lua_upvalueindex(1));
    const PropertyEntry* entry = EntryOnTop(L);
    if (!entry) return 1;
    if (!HasMetatable(L, 1, lua_upvalueindex(2))) Raise(L, texts::kNilSelfProperty);
    lua_settop(L, 1);
    return ReadProperty(L, *entry);
}

// __newindex of a usertype's values: only a read-write property takes a value, of its type.
int UsertypeNewIndex(lua_State* L) {
    lua_settop(L, 3);
    lua_pushvalue(L, 2);
    lua_rawget(L, lua_upvalueindex(1));
    const PropertyEntry* entry = EntryOnTop(L);
    if (!entry) Raise(L, texts::kNoNewIndex);
    if (!HasMetatable(L, 1, lua_upvalueindex(2))) Raise(L, texts::kNilSelfProperty);
    if (!entry->set) Raise(L, texts::kReadonlyProperty);
    if (!AcceptsValue(L, 3, *entry)) RaiseValueType(L, 3, *entry);
    lua_pop(L, 1);
    return WriteProperty(L, *entry, 3);
}

// A property's call form: upvalue 1 is its entry, upvalue 2 the value metatable.
int PropertyCall(lua_State* L) {
    const PropertyEntry& entry = *static_cast<const PropertyEntry*>(lua_touserdata(L, lua_upvalueindex(1)));
    const int count = lua_gettop(L);
    const bool receiver = count >= 1 && HasMetatable(L, 1, lua_upvalueindex(2));
    if (!entry.set && count == 0) Raise(L, texts::kWriteonlyProperty);
    if (count == 1 && receiver) return ReadProperty(L, entry);
    if (count == 2 && receiver && entry.set && AcceptsValue(L, 2, entry)) return WriteProperty(L, entry, 2);
    Raise(L, texts::kNoMatchingCall);
}

// __newindex of an open type table (argument 1): upvalue 1 is the type's name. A function under
// a string key becomes a method as SetMethod makes one; the type table is written raw, since a
// write through it would come back here.
int OpenTypeTableNewIndex(lua_State* L) {
    lua_settop(L, 3);
    if (lua_type(L, 2) == LUA_TSTRING && lua_isfunction(L, 3)) {
        const char* type = lua_tostring(L, lua_upvalueindex(1));
        PushMembers(L, type);
        lua_pushvalue(L, 2);
        lua_pushvalue(L, 3);
        lua_rawset(L, -3);
        PushMetatable(L, type);
        lua_pushvalue(L, 2);
        lua_pushnil(L);
        lua_rawset(L, -3);
        lua_settop(L, 3);
    }
    lua_rawset(L, 1);
    return 0;
}

int RunWork(lua_State* L) {
    const auto* work = static_cast<const std::function<void(lua_State*)>*>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    return Guarded(L, [&] {
        (*work)(L);
        return 0;
    });
}

} // namespace

// ---- references

Ref::Ref(lua_State* L, int index) {
    if (lua_isnoneornil(L, index)) return;
    main_ = MainThread(L);
    lua_pushvalue(L, index);
    ref_ = luaL_ref(L, LUA_REGISTRYINDEX);
}

Ref Ref::Pop(lua_State* L) {
    Ref r(L, -1);
    lua_pop(L, 1);
    return r;
}

Ref::Ref(Ref&& other) noexcept : main_(other.main_), ref_(other.ref_) {
    other.main_ = nullptr;
    other.ref_ = LUA_NOREF;
}

Ref& Ref::operator=(Ref&& other) noexcept {
    if (this != &other) {
        Reset();
        main_ = other.main_;
        ref_ = other.ref_;
        other.main_ = nullptr;
        other.ref_ = LUA_NOREF;
    }
    return *this;
}

Ref Ref::Copy() const {
    if (Empty()) return Ref();
    Push(main_);
    return Pop(main_);
}

void Ref::Reset() {
    if (main_ && !Empty()) luaL_unref(main_, LUA_REGISTRYINDEX, ref_);
    main_ = nullptr;
    ref_ = LUA_NOREF;
}

void Ref::Push(lua_State* L) const {
    if (Empty())
        lua_pushnil(L);
    else
        lua_rawgeti(L, LUA_REGISTRYINDEX, ref_);
}

// ---- errors

void Raise(lua_State* L, const char* text) {
    luaL_error(L, "%s", text);
    std::terminate();  // luaL_error does not return
}

void RaiseArgument(lua_State* L, int index, const char* expected, const char* reason) {
    const char* received = lua_typename(L, lua_type(L, index));
    luaL_error(L, texts::kArgumentErrorFormat, index, expected, received, reason, "");
    std::terminate();
}

std::string ErrorText(lua_State* L, int index) {
    const int type = lua_type(L, index);
    if (type == LUA_TSTRING || type == LUA_TNUMBER) {
        size_t size = 0;
        lua_pushvalue(L, index);  // lua_tolstring turns a number into text in place
        const char* s = lua_tolstring(L, -1, &size);
        std::string text(s, size);
        lua_pop(L, 1);
        return text;
    }
    return texts::kUnknownException;
}

// ---- protected calls

namespace {

// How many frames from the bottom of the stack the search for the outermost Lua frame looks at:
// below the script the engine called there are only the engine's own C functions.
constexpr int kOutermostFramesLookedAt = 8;

// The source of the outermost Lua frame on the stack: where the engine's call into a script began.
// Looked for from the bottom up, a few frames at most: each frame asked for walks the stack from
// the top, so a walk of every frame of a runaway recursion would take the square of its depth.
std::string OutermostLuaSource(lua_State* L) {
    lua_Debug ar;
    const int depth = StackDepth(L);
    for (int level = depth - 1; level >= 1 && level >= depth - kOutermostFramesLookedAt; --level)
        if (lua_getstack(L, level, &ar) && lua_getinfo(L, "S", &ar) && ar.source && ar.what &&
            std::string_view(ar.what) != "C")
            return ar.source;
    return {};
}

} // namespace

int StackDepth(lua_State* L) {
    lua_Debug ar;
    if (!lua_getstack(L, 0, &ar)) return 0;
    // Doubling, then halving: a few dozen questions for a stack a million frames deep.
    int present = 0, absent = 1;
    while (absent < (1 << 29) && lua_getstack(L, absent, &ar)) {
        present = absent;
        absent *= 2;
    }
    while (absent - present > 1) {
        const int middle = present + (absent - present) / 2;
        if (lua_getstack(L, middle, &ar))
            present = middle;
        else
            absent = middle;
    }
    return absent;
}

// Lua's own traceback shows the first ten and the last eleven frames of a deep stack, finding
// the depth by halving as StackDepth does.
int TracebackHandler(lua_State* L) {
    const int type = lua_type(L, 1);
    if (type != LUA_TSTRING && type != LUA_TNUMBER) return 1;
    if (!lua_checkstack(L, 4)) return 1;
    const std::string origin = OutermostLuaSource(L);
    luaL_traceback(L, L, lua_tostring(L, 1), 1);
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, kErrorTextKey);
    lua_pushlstring(L, origin.data(), origin.size());
    lua_setfield(L, LUA_REGISTRYINDEX, kErrorOriginKey);
    return 1;
}

std::string ErrorOrigin(lua_State* L, const std::string& message) {
    lua_getfield(L, LUA_REGISTRYINDEX, kErrorTextKey);
    size_t size = 0;
    const char* text = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &size) : nullptr;
    const bool same = text && message == std::string_view(text, size);
    lua_pop(L, 1);
    if (!same) return {};
    lua_getfield(L, LUA_REGISTRYINDEX, kErrorOriginKey);
    std::string origin = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "";
    lua_pop(L, 1);
    return origin;
}

void SetDefaultHandler(lua_State* L, int index) {
    lua_pushvalue(L, index);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kDefaultHandlerKey);
}

// Keyed by an address, not a name: every protected call looks it up.
void PushDefaultHandler(lua_State* L) { lua_rawgetp(L, LUA_REGISTRYINDEX, &kDefaultHandlerKey); }

ProtectedFunction MakeProtected(lua_State* L, int index) {
    ProtectedFunction f;
    if (!IsCallable(L, index)) return f;
    f.function = Ref(L, index);
    PushDefaultHandler(L);
    f.handler = Ref::Pop(L);
    return f;
}

int CallProtected(lua_State* L, const ProtectedFunction& f, int nargs, int nresults) {
    const int base = lua_gettop(L) - nargs;  // the arguments are at base + 1 ...
    if (f.handler.Empty()) {
        f.function.Push(L);
        lua_insert(L, base + 1);
        return lua_pcall(L, nargs, nresults, 0);
    }
    f.handler.Push(L);
    f.function.Push(L);
    lua_rotate(L, base + 1, 2);  // handler, function, arguments
    const int status = lua_pcall(L, nargs, nresults, base + 1);
    lua_remove(L, base + 1);
    return status;
}

int CallWithDefaultHandler(lua_State* L, int nargs, int nresults) {
    const int function = lua_gettop(L) - nargs;
    PushDefaultHandler(L);
    if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        return lua_pcall(L, nargs, nresults, 0);
    }
    lua_insert(L, function);
    const int status = lua_pcall(L, nargs, nresults, function);
    lua_remove(L, function);
    return status;
}

bool RunProtected(lua_State* L, const std::function<void(lua_State*)>& work, std::string* error) {
    lua_pushcfunction(L, &RunWork);
    lua_pushlightuserdata(L, const_cast<std::function<void(lua_State*)>*>(&work));
    if (lua_pcall(L, 1, 0, 0) == LUA_OK) return true;
    if (error) *error = ErrorText(L, -1);
    lua_pop(L, 1);
    return false;
}

// ---- chunks

int LoadText(lua_State* L, std::string_view text, std::string_view name) {
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        text.remove_prefix(3);
    std::string chunk(1, '@');
    chunk.append(name);
    return luaL_loadbufferx(L, text.data(), text.size(), chunk.c_str(), "t");
}

namespace {

constexpr size_t kChunkCacheBytes = 64u << 20;

int AppendDump(lua_State*, const void* bytes, size_t size, void* out) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(bytes), size);
    return 0;
}

} // namespace

int ChunkCache::Load(lua_State* L, std::string_view text, std::string_view name) {
    std::string key;
    key.reserve(name.size() + 1 + text.size());
    key.append(name).push_back('\0');
    key.append(text);
    if (const auto it = compiled_.find(key); it != compiled_.end()) {
        std::string chunk(1, '@');
        chunk.append(name);
        return luaL_loadbufferx(L, it->second.data(), it->second.size(), chunk.c_str(), "b");
    }
    const int status = LoadText(L, text, name);
    if (status != LUA_OK || bytes_ + key.size() > kChunkCacheBytes) return status;
    std::string dump;
    if (lua_dump(L, &AppendDump, &dump, 0) != 0 || bytes_ + key.size() + dump.size() > kChunkCacheBytes) return status;
    bytes_ += key.size() + dump.size();
    compiled_.emplace(std::move(key), std::move(dump));
    return status;
}

void ChunkCache::Clear() {
    compiled_.clear();
    bytes_ = 0;
}

void SetChunkEnvironment(lua_State* L, int chunk, int env) {
    chunk = lua_absindex(L, chunk);
    lua_pushvalue(L, env);
    if (!lua_setupvalue(L, chunk, 1)) lua_pop(L, 1);
}

// ---- arguments

float NarrowToFloat(double value) {
    constexpr double kMax = std::numeric_limits<float>::max();
    if (value > kMax) return std::numeric_limits<float>::infinity();
    if (value < -kMax) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);  // NaN stays NaN
}

bool IsCallable(lua_State* L, int index) {
    const int type = lua_type(L, index);
    if (type == LUA_TFUNCTION) return true;
    if (type != LUA_TTABLE && type != LUA_TUSERDATA) return false;
    const bool callable = luaL_getmetafield(L, index, "__call") != LUA_TNIL;
    if (callable) lua_pop(L, 1);
    return callable;
}

double CheckDouble(lua_State* L, int index) {
    if (lua_type(L, index) != LUA_TNUMBER) RaiseArgument(L, index, "number", texts::kNotNumeric);
    return lua_tonumber(L, index);
}

float CheckNumber(lua_State* L, int index) { return NarrowToFloat(CheckDouble(L, index)); }

lua_Integer CheckInteger(lua_State* L, int index, bool integral_floats) {
    if (lua_isinteger(L, index)) return lua_tointeger(L, index);
    if (integral_floats && lua_type(L, index) == LUA_TNUMBER) {
        int exact = 0;
        const lua_Integer value = lua_tointegerx(L, index, &exact);
        if (exact) return value;
    }
    RaiseArgument(L, index, "number", texts::kNotInteger);
}

std::string_view CheckString(lua_State* L, int index) {
    if (lua_type(L, index) != LUA_TSTRING) RaiseArgument(L, index, "string", texts::kNotString);
    size_t size = 0;
    const char* s = lua_tolstring(L, index, &size);
    return std::string_view(s, size);
}

void CheckTable(lua_State* L, int index) {
    const int type = lua_type(L, index);
    if (type != LUA_TTABLE && type != LUA_TUSERDATA) RaiseArgument(L, index, "table", texts::kNotTable);
}

void CheckCallable(lua_State* L, int index) {
    if (!IsCallable(L, index)) RaiseArgument(L, index, "function", texts::kNotCallable);
}

float OptNumber(lua_State* L, int index, float fallback) {
    return lua_type(L, index) == LUA_TNUMBER ? NarrowToFloat(lua_tonumber(L, index)) : fallback;
}

bool OptBoolean(lua_State* L, int index, bool fallback) {
    return lua_type(L, index) == LUA_TBOOLEAN ? lua_toboolean(L, index) != 0 : fallback;
}

bool HasNumber(lua_State* L, int index) { return lua_type(L, index) == LUA_TNUMBER; }

// ---- usertypes

void* TestUserdata(lua_State* L, int index, int metatable_ref) {
    void* storage = lua_touserdata(L, index);
    if (!storage || !lua_getmetatable(L, index)) return nullptr;
    lua_rawgeti(L, LUA_REGISTRYINDEX, metatable_ref);
    const bool same = lua_rawequal(L, -1, -2);
    lua_pop(L, 2);
    return same ? storage : nullptr;
}

bool AcceptsValue(lua_State* L, int index, const PropertyEntry& entry) {
    const int type = lua_type(L, index);
    switch (entry.value) {
    case ValueType::Number:
        return type == LUA_TNUMBER;
    case ValueType::Integer:
        return lua_isinteger(L, index);
    case ValueType::Boolean:
        return type == LUA_TBOOLEAN;
    case ValueType::String:
        return type == LUA_TSTRING;
    case ValueType::Table:
        return type == LUA_TTABLE || type == LUA_TUSERDATA;
    case ValueType::Userdata:
        return TestUserdata(L, index, entry.value_metatable) != nullptr;
    case ValueType::Any:
        return true;
    }
    return false;
}

void RaiseValueType(lua_State* L, int index, const PropertyEntry& entry) {
    switch (entry.value) {
    case ValueType::Number:
        RaiseArgument(L, index, "number", texts::kNotNumeric);
    case ValueType::Integer:
        RaiseArgument(L, index, "number", texts::kNotInteger);
    case ValueType::Boolean:
        RaiseArgument(L, index, "boolean", texts::kNotBoolean);
    case ValueType::String:
        RaiseArgument(L, index, "string", texts::kNotString);
    case ValueType::Table:
        RaiseArgument(L, index, "table", texts::kNotTable);
    case ValueType::Userdata:
    case ValueType::Any:
        break;
    }
    RaiseArgument(L, index, entry.value_name, texts::kNotUserdataOfType);
}

void NewUsertype(lua_State* L, const char* name, lua_CFunction constructor) {
    luaL_newmetatable(L, name);
    const int metatable = lua_gettop(L);

    lua_newtable(L);  // members
    const int members = lua_gettop(L);
    lua_pushvalue(L, members);
    lua_setfield(L, LUA_REGISTRYINDEX, MembersKey(name).c_str());
    lua_pushvalue(L, members);
    lua_pushvalue(L, metatable);
    lua_pushcclosure(L, &UsertypeIndex, 2);
    lua_setfield(L, metatable, "__index");
    lua_pushvalue(L, members);
    lua_pushvalue(L, metatable);
    lua_pushcclosure(L, &UsertypeNewIndex, 2);
    lua_setfield(L, metatable, "__newindex");

    lua_newtable(L);  // the type table
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, TypeTableKey(name).c_str());
    lua_newtable(L);  // its metatable
    lua_pushcfunction(L, constructor ? constructor : &NotConstructible);
    lua_setfield(L, -2, "__call");
    lua_setmetatable(L, -2);
    if (!constructor) {
        lua_pushcfunction(L, &NotConstructible);
        lua_setfield(L, -2, "new");
    }
    lua_setglobal(L, name);
    lua_settop(L, metatable - 1);
}

void SetMethod(lua_State* L, const char* type, const char* key) {
    const int function = lua_gettop(L);
    PushMembers(L, type);
    lua_pushvalue(L, function);
    lua_setfield(L, -2, key);
    PushTypeTable(L, type);  // raw: an open type table's own assignment makes members
    lua_pushstring(L, key);
    lua_pushvalue(L, function);
    lua_rawset(L, -3);
    // A property of the same name registered earlier leaves no call form behind.
    PushMetatable(L, type);
    lua_pushnil(L);
    lua_setfield(L, -2, key);
    lua_settop(L, function - 1);
}

void SetProperty(lua_State* L, const char* type, const char* key, const PropertyEntry& entry) {
    const int top = lua_gettop(L);
    PushMembers(L, type);
    void* storage = lua_newuserdatauv(L, sizeof(PropertyEntry), 0);
    std::memcpy(storage, &entry, sizeof(PropertyEntry));
    const int stored = lua_gettop(L);
    lua_pushvalue(L, stored);
    lua_setfield(L, -3, key);

    PushMetatable(L, type);
    const int metatable = lua_gettop(L);
    lua_pushvalue(L, stored);
    lua_pushvalue(L, metatable);
    lua_pushcclosure(L, &PropertyCall, 2);
    const int call = lua_gettop(L);
    lua_pushvalue(L, call);
    lua_setfield(L, metatable, key);
    PushTypeTable(L, type);
    lua_pushstring(L, key);
    lua_pushvalue(L, call);
    lua_rawset(L, -3);
    lua_settop(L, top);
}

void SetMetamethod(lua_State* L, const char* type, const char* key) {
    const int function = lua_gettop(L);
    PushMetatable(L, type);
    lua_pushvalue(L, function);
    lua_setfield(L, -2, key);
    lua_settop(L, function - 1);
}

void OpenTypeTable(lua_State* L, const char* type) {
    const int top = lua_gettop(L);
    PushTypeTable(L, type);
    if (lua_istable(L, -1) && lua_getmetatable(L, -1)) {
        lua_pushstring(L, type);
        lua_pushcclosure(L, &OpenTypeTableNewIndex, 1);
        lua_setfield(L, -2, "__newindex");
    }
    lua_settop(L, top);
}

void PushMetatable(lua_State* L, const char* type) { luaL_getmetatable(L, type); }

void PushTypeTable(lua_State* L, const char* type) {
    lua_getfield(L, LUA_REGISTRYINDEX, TypeTableKey(type).c_str());
}

bool IsNotConstructible(lua_State* L, int index) {
    return lua_iscfunction(L, index) && lua_tocfunction(L, index) == &NotConstructible;
}

void PushMembers(lua_State* L, const char* type) {
    lua_getfield(L, LUA_REGISTRYINDEX, MembersKey(type).c_str());
}

} // namespace kx::lua
