#pragma once
// The call layer's conversion of a script call: the receiver of a method, the places of the
// arguments after it, and the value type of a property, each checked strictly before a body runs.
//
// A call form is a text of one character per place:
//   n  number: a Lua number (integer or float), narrowed to a 32-bit float
//   i  integer: a Lua integer only (2.0 is refused), its low 32 bits
//   s  string: a Lua string only (numbers are not converted)
//   b  boolean
//   t  table: a table, or a userdata (which may behave like one)
//   v  vec3: a vec3 value only (a table with x, y, z is refused)
//   e  Entity: an Entity value
//   f  function: anything callable, held as a protected function by the body
//   a  value: anything, nil included; never fails
//   *  the rest of the arguments, from this place to the top, as they are
// An upper-case letter is an optional place: no argument, nil or a value of another kind is
// absent (no error), and the place still counts, so later arguments keep their positions.
// A required place that fails raises the binding library's argument error for its stack index,
// and nothing has changed. A property's form is its value type's one letter.
#include <cstdint>
#include <string_view>

#include <glm/vec3.hpp>

#include "script/LuaBinding.h"
#include "script/ScriptHost.h"

namespace kx {

// One converted place.
struct CallArg {
    bool given;          // false: an optional place that counts as absent
    int index;           // its stack index
    float number;
    lua_Integer integer;
    bool boolean;
    std::string_view text;
    glm::vec3 vector;
    entt::entity entity;
};

inline constexpr int kMaxCallPlaces = 8;

// A call's receiver and its converted places, in the form's order.
struct CallArgs {
    uint32_t self = 0;           // the receiver: an entity handle, a sound's entity or a cut's id
    glm::vec3 self_vector{0.0f}; // the receiver of a vec3 method
    int count = 0;               // places converted
    int rest = 0;                // the first stack index of the rest of the arguments; 0: none
    int top = 0;                 // the last stack index of the call
    CallArg at[kMaxCallPlaces];

    const CallArg& operator[](int place) const { return at[place]; }
    entt::entity Self() const { return entt::entity{self}; }
    // How many values the rest of the arguments holds.
    int RestCount() const { return rest ? top - rest + 1 : 0; }
};

// The body of a method or function whose call form the layer converts: it pushes its results
// and returns their count.
using MethodBody = int (*)(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);

// Checks and converts the arguments from stack index `first` on by `form` into `out`, raising
// the argument error of the first required place that fails.
void ConvertArguments(lua_State* L, const char* form, int first, CallArgs& out);

// The receivers of methods.
enum class Receiver : std::uint8_t { Entity, SoundHandle, KnifeCut, Vec3 };
// The registry reference of the receiver type's value metatable in this state.
int ReceiverMetatable(lua_State* L, Receiver receiver);
const char* ReceiverTypeName(Receiver receiver);
// Reads the receiver at index 1: nil or nothing raises the nil-self error of methods, a value of
// another type the argument error for index 1.
void ReadReceiver(lua_State* L, Receiver receiver, CallArgs& out);

// A property's value type and, for vec3 and Entity values, their metatable, from its one-letter
// form.
void SetValueType(lua_State* L, char form, lua::PropertyEntry& entry);

// Values already checked against a property's value type, converted.
float NumberValue(lua_State* L, int index);
// The low 32 bits of a Lua integer, as a signed value.
int32_t Integer32(lua_Integer value);

} // namespace kx
