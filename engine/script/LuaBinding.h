#pragma once
// The binding layer between the engine and Lua 5.4. Lua is the C++ build: a Lua error unwinds
// as a C++ exception (a thrown pointer), so destructors of engine objects on the way run. This
// layer keeps every other C++ exception out of Lua: a function Lua calls goes through Guarded,
// which turns an exception into a Lua error with its text.
//
// What it gives the script host: registry references, protected functions with one state-wide
// message handler, loading text chunks, argument checks with the binding library's texts, and
// usertypes (methods, read-only and read-write properties, metamethods, no constructor).
//
// Only engine/script includes this header; no Lua type appears in a header outside it.
#include <lauxlib.h>
#include <lua.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "script/ScriptTexts.h"

namespace kx::lua {

// ---- references

// A registry reference to one Lua value. Empty after default construction, for nil, and after
// Reset. It keeps the state's main thread (never a coroutine, which may be collected), and it
// must be reset before the state closes.
class Ref {
public:
    Ref() = default;
    // References the value at `index`; nil or no value gives an empty reference.
    Ref(lua_State* L, int index);
    // References the value on top of the stack and pops it.
    static Ref Pop(lua_State* L);
    ~Ref() { Reset(); }
    Ref(Ref&& other) noexcept;
    Ref& operator=(Ref&& other) noexcept;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;

    // A second reference to the same value.
    Ref Copy() const;
    void Reset();
    // Forgets the reference without releasing it: for one whose state is already closed.
    void Abandon() {
        main_ = nullptr;
        ref_ = LUA_NOREF;
    }
    bool Empty() const { return ref_ == LUA_NOREF || ref_ == LUA_REFNIL; }
    // Pushes the value (nil for an empty reference).
    void Push(lua_State* L) const;
    int id() const { return ref_; }

private:
    lua_State* main_ = nullptr;
    int ref_ = LUA_NOREF;
};

// A Lua function held with the message handler its protected calls use (the state's default
// handler when it was made). Both empty when the value was no function.
struct ProtectedFunction {
    Ref function;
    Ref handler;
    // The mod that handed the function over, recorded when it did ("" for the game's): the
    // engine's later calls of it run under that mod's budgets, whatever kind of callable it is.
    std::string mod;

    bool Empty() const { return function.Empty(); }
    void Reset() {
        function.Reset();
        handler.Reset();
        mod.clear();
    }
};

// ---- errors

// Raises a Lua error with the text, after the position of the Lua code that called (when a Lua
// function did).
[[noreturn]] void Raise(lua_State* L, const char* text);
// Raises the argument error "stack index %d, expected %s, received %s: %s %s" for the value at
// `index`, with the expected type's name and the reason.
[[noreturn]] void RaiseArgument(lua_State* L, int index, const char* expected, const char* reason);
// The text of an error value: a string (or number) as it is, anything else "Unknown exception".
std::string ErrorText(lua_State* L, int index);

// Runs `body`, which returns the number of results it pushed. A C++ exception it throws ends as
// a Lua error carrying the exception's text; Lua's own errors pass through unchanged.
template <class Body> int Guarded(lua_State* L, Body&& body) {
    std::string message;
    try {
        return body();
    } catch (void*) {
        throw;  // a Lua error unwinding (the C++ build of Lua throws a pointer)
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
        message = texts::kUnknownException;
    }
    lua_pushlstring(L, message.data(), message.size());
    return lua_error(L);
}

// ---- protected calls

// The number of active call levels of `L` (levels 0, 1, 2 ... that Lua's stack query finds),
// in a number of queries that grows with the logarithm of the depth.
int StackDepth(lua_State* L);
// The message handler protected functions use when no debugger gives its own: the message with
// a stack traceback cut to its first and last frames (values that are not text pass through).
// It also notes where the failed call began (ErrorOrigin).
int TracebackHandler(lua_State* L);
// The chunk ("@name" as loaded) of the outermost Lua function on the stack when the handler made
// `message`: the script code the engine called and whose error escaped it. "" when the handler
// made another message last (or none).
std::string ErrorOrigin(lua_State* L, const std::string& message);
// Makes the value at `index` the state-wide default handler that new protected functions take.
void SetDefaultHandler(lua_State* L, int index);
// Pushes the state-wide default handler (nil when there is none).
void PushDefaultHandler(lua_State* L);
// A protected function of the value at `index` with the default handler; empty when the value
// isn't callable.
ProtectedFunction MakeProtected(lua_State* L, int index);
// Calls the function with the `nargs` values on top of the stack as its arguments, through its
// handler. Returns Lua's status; on success `nresults` results (LUA_MULTRET: all) are left, on
// failure the handler's result (the error value) is left in their place.
int CallProtected(lua_State* L, const ProtectedFunction& f, int nargs, int nresults);
// The same for the function below the `nargs` arguments on the stack (a loaded chunk), through
// the state's default handler.
int CallWithDefaultHandler(lua_State* L, int nargs, int nresults);
// Runs `work` in protected mode: any Lua error (a memory error, a metamethod of a value the
// host touches) or C++ exception inside it ends there. False with the error's text otherwise.
bool RunProtected(lua_State* L, const std::function<void(lua_State*)>& work, std::string* error = nullptr);

// ---- chunks

// Loads `text` as Lua source (text only: a precompiled chunk is refused) named "@" + `name`; a
// UTF-8 byte-order mark at its start is skipped. Pushes the chunk, or the error message, and
// returns Lua's status.
int LoadText(lua_State* L, std::string_view text, std::string_view name);
// Makes the table at `env` the environment (_ENV) of the loaded chunk at `chunk`.
void SetChunkEnvironment(lua_State* L, int chunk, int env);

// Texts loaded again and again (a level's many copies of one object script) are parsed once: the
// rest load the function from the compiled form this cache made of it with lua_dump, debug
// information kept, so each copy is the function the text gives, its lines and names included.
// Nothing but what the cache dumped itself is ever loaded as compiled code. Bounded in bytes;
// past the bound, texts are parsed every time.
class ChunkCache {
public:
    // As LoadText.
    int Load(lua_State* L, std::string_view text, std::string_view name);
    void Clear();

private:
    std::unordered_map<std::string, std::string> compiled_;  // name, a zero byte, the text -> the dump
    size_t bytes_ = 0;
};

// ---- arguments

// A float from a double, saturating to infinity beyond the float's range (the plain conversion
// is undefined there).
float NarrowToFloat(double value);
bool IsCallable(lua_State* L, int index);

// Required places: the value or an argument error with the binding library's reason.
float CheckNumber(lua_State* L, int index);
double CheckDouble(lua_State* L, int index);
// A Lua integer; a float with an integral value also when `integral_floats` is set.
lua_Integer CheckInteger(lua_State* L, int index, bool integral_floats);
std::string_view CheckString(lua_State* L, int index);
void CheckTable(lua_State* L, int index);
void CheckCallable(lua_State* L, int index);

// Optional places: the value when it has the expected type, else the default.
float OptNumber(lua_State* L, int index, float fallback);
bool OptBoolean(lua_State* L, int index, bool fallback);
bool HasNumber(lua_State* L, int index);

// ---- usertypes

// The userdata at `index` when its metatable is the one the registry reference names, else null.
void* TestUserdata(lua_State* L, int index, int metatable_ref);

// The Lua type a property takes on a write (and a call-form write): a number (any Lua number), an
// integer (a Lua integer only, never a float), a boolean, a string (never a number), a table (or
// a userdata, which may behave like one), a userdata of one usertype, or any value, nil too.
// Only the type tag (and the integer subtype) is tested, never a conversion.
enum class ValueType : std::uint8_t { Number, Integer, Boolean, String, Table, Userdata, Any };

// A property's two sides. The getter finds the receiver (already checked) at index 1 and pushes
// one value; the setter finds the receiver at 1 and the new value, already checked against
// `value`, at `value_index`. A read-only property has no setter. `context` and `tag` are the
// registering code's.
struct PropertyEntry;
using Getter = int (*)(lua_State* L, const PropertyEntry& entry);
using Setter = void (*)(lua_State* L, const PropertyEntry& entry, int value_index);
struct PropertyEntry {
    Getter get = nullptr;
    Setter set = nullptr;
    void* context = nullptr;
    int tag = 0;
    ValueType value = ValueType::Any;
    int value_metatable = LUA_NOREF;   // ValueType::Userdata: the usertype's metatable
    const char* value_name = "userdata";  // ValueType::Userdata: its name in argument errors
};

// Whether the value at `index` is of the property's value type.
bool AcceptsValue(lua_State* L, int index, const PropertyEntry& entry);
// The argument error of a value of the wrong type at `index`, with the value type's reason.
[[noreturn]] void RaiseValueType(lua_State* L, int index, const PropertyEntry& entry);

// Makes the usertype `name`: its value metatable (kept in the registry under the name, so
// luaL_checkudata and luaL_testudata know it) and its global type table, which holds the
// methods. With `constructor` null, calling the type table or its `new` raises the
// non-constructible error; else calling the type table calls the constructor (the type table
// is its first argument) and no `new` key is made.
//
// Values of the type index their members: a method gives its function, a property is read by its
// getter, any other key gives nil. Assigning writes a read-write property after its value check;
// a read-only property or any other key refuses. A receiver of another type (reached through the
// metatable's own functions) raises the nil-self error of properties.
void NewUsertype(lua_State* L, const char* name, lua_CFunction constructor = nullptr);
// Pops a function and makes it the method `key` (a later one replaces an earlier one, method or
// property).
void SetMethod(lua_State* L, const char* type, const char* key);
// Makes `key` a property (replacing an earlier member of that key). Its call form, a function
// under the key in the type table and in the value metatable, reads with the receiver alone and
// writes with the receiver and a value of its type; anything else raises the no-matching-call
// error (a read-only property called without any argument: the write-only error).
void SetProperty(lua_State* L, const char* type, const char* key, const PropertyEntry& entry);
// Pops a function and makes it the metamethod `key` ("__eq", "__tostring", ...).
void SetMetamethod(lua_State* L, const char* type, const char* key);
// Pushes the value metatable of the type.
void PushMetatable(lua_State* L, const char* type);
// Pushes the type's global table (its methods and call forms).
void PushTypeTable(lua_State* L, const char* type);
// Pushes the type's member table (methods as functions, properties as their entries).
void PushMembers(lua_State* L, const char* type);
// Opens the type table to scripts: a function a script stores in it (`Entity.attr = function
// (self, ...) end`) becomes a method of the type's values as well, so built-in scripts add their
// own members. Other values are kept in the type table only.
void OpenTypeTable(lua_State* L, const char* type);
// Whether the function at `index` is the refusal that calling a type without a constructor gives.
bool IsNotConstructible(lua_State* L, int index);

} // namespace kx::lua
