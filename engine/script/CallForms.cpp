/*
 * Turns the raw Lua stack of a script call into typed C++ values before a body runs.
 * ConvertArguments walks a form letter by letter, offers each stack slot to TakePlace, and passes
 * a required place that fails to RaisePlace, which does not return. ReadReceiver does the matching
 * job for index 1 of a method, comparing metatables kept in the record of the Lua state. The two
 * fill separate fields of one CallArgs, so neither relies on the other having run. SetValueType,
 * NumberValue and Integer32 serve properties and bodies with the same letters and narrowing.
 */
#include "script/CallForms.h"

#include <cstring>
#include <utility>

namespace kx {

namespace {

bool IsOptional(char place) { return place >= 'A' && place <= 'Z'; }
char Lower(char place) { return IsOptional(place) ? static_cast<char>(place - 'A' + 'a') : place; }

// Whether the value at `index` is of the place's kind; converts it into `arg` when it is.
bool TakePlace(lua_State* L, char kind, int index, CallArg& arg) {
    const int type = lua_type(L, index);
    switch (kind) {
    case 'n':
        // The exact type is compared because lua_isnumber would also accept a string such as "12".
        if (type != LUA_TNUMBER) return false;
        arg.number = lua::NarrowToFloat(lua_tonumber(L, index));
        return true;
    case 'i':
        if (!lua_isinteger(L, index)) return false;
        arg.integer = lua_tointeger(L, index);
        return true;
    case 's': {
        if (type != LUA_TSTRING) return false;
        size_t size = 0;
        const char* text = lua_tolstring(L, index, &size);
        // The view borrows Lua's own buffer, so it lasts while the string stays on the stack; the
        // explicit size keeps embedded zeros.
        arg.text = std::string_view(text, size);
        return true;
    }
    case 'b':
        if (type != LUA_TBOOLEAN) return false;
        arg.boolean = lua_toboolean(L, index) != 0;
        return true;
    case 't':
        // Nothing is stored for a table: the body reaches it through arg.index, as it does for the
        // kinds 'f' and 'a'.
        return type == LUA_TTABLE || type == LUA_TUSERDATA;
    case 'v': {
        const void* storage = lua::TestUserdata(L, index, LuaState::Of(L).vec3_metatable);
        if (!storage) return false;
        std::memcpy(&arg.vector, storage, sizeof(glm::vec3));
        return true;
    }
    case 'e': {
        const void* storage = lua::TestUserdata(L, index, LuaState::Of(L).entity_metatable);
        if (!storage) return false;
        uint32_t handle = 0;
        std::memcpy(&handle, storage, sizeof(handle));
        arg.entity = entt::entity{handle};
        return true;
    }
    case 'f':
        return lua::IsCallable(L, index);
    default:  // 'a'
        return true;
    }
}

// Its kinds have to match those of TakePlace. 'a' has no case because it cannot fail, and the
// cases need no break because the raise leaves the function.
[[noreturn]] void RaisePlace(lua_State* L, char kind, int index) {
    switch (kind) {
    case 'n':
        lua::RaiseArgument(L, index, "number", texts::kNotNumeric);
    case 'i':
        lua::RaiseArgument(L, index, "number", texts::kNotInteger);
    case 's':
        lua::RaiseArgument(L, index, "string", texts::kNotString);
    case 'b':
        lua::RaiseArgument(L, index, "boolean", texts::kNotBoolean);
    case 't':
        lua::RaiseArgument(L, index, "table", texts::kNotTable);
    case 'v':
        lua::RaiseArgument(L, index, kVec3Type, texts::kNotUserdataOfType);
    case 'e':
        lua::RaiseArgument(L, index, kEntityType, texts::kNotUserdataOfType);
    default:  // 'f'
        lua::RaiseArgument(L, index, "function", texts::kNotCallable);
    }
}

} // namespace

void ConvertArguments(lua_State* L, const char* form, int first, CallArgs& out) {
    out.top = lua_gettop(L);
    int index = first;
    int place = 0;
    for (const char* p = form; *p; ++p, ++index) {
        // The star ends the form and is not counted as a place. With first 2 and form "n*", three
        // arguments give rest 3 and one value, while two give rest 0.
        if (*p == '*') {
            out.rest = index <= out.top ? index : 0;
            break;
        }
        // Tested before the slot is taken, so a ninth letter raises instead of writing past the
        // array; a star may still follow eight places.
        if (place == kMaxCallPlaces) lua::Raise(L, texts::kNoMatchingCall);  // no form is this long
        CallArg& arg = out.at[place++];
        arg.index = index;
        const char kind = Lower(*p);
        // A mismatch leaves given false and the loop still advances the index: for "Ns" from index
        // 1, a string there makes place 0 absent and place 1 is read from index 2.
        if (IsOptional(*p)) {
            // Nothing and nil are absent for every kind, a value (A) included.
            arg.given = !lua_isnoneornil(L, index) && TakePlace(L, kind, index, arg);
            continue;
        }
        if (!TakePlace(L, kind, index, arg)) RaisePlace(L, kind, index);
        arg.given = true;
    }
    out.count = place;
}

int ReceiverMetatable(lua_State* L, Receiver receiver) {
    const LuaState& state = LuaState::Of(L);
    switch (receiver) {
    case Receiver::Entity:
        return state.entity_metatable;
    case Receiver::SoundHandle:
        return state.sound_handle_metatable;
    case Receiver::KnifeCut:
        return state.knife_cut_metatable;
    case Receiver::Vec3:
        break;
    }
    return state.vec3_metatable;
}

const char* ReceiverTypeName(Receiver receiver) {
    switch (receiver) {
    case Receiver::Entity:
        return kEntityType;
    case Receiver::SoundHandle:
        return kSoundHandleType;
    case Receiver::KnifeCut:
        return kKnifeCutType;
    case Receiver::Vec3:
        break;
    }
    return kVec3Type;
}

void ReadReceiver(lua_State* L, Receiver receiver, CallArgs& out) {
    // Tested ahead of the type check, which would otherwise report a nil self as a plain type
    // mismatch.
    if (lua_isnoneornil(L, 1)) lua::Raise(L, texts::kNilSelfMethod);
    const void* storage = lua::TestUserdata(L, 1, ReceiverMetatable(L, receiver));
    if (!storage) lua::RaiseArgument(L, 1, ReceiverTypeName(receiver), texts::kNotUserdataOfType);
    // A vec3 fills three floats, while the other receivers begin with a 32-bit handle or id, so
    // each needs its own destination.
    if (receiver == Receiver::Vec3)
        std::memcpy(&out.self_vector, storage, sizeof(glm::vec3));
    else
        std::memcpy(&out.self, storage, sizeof(out.self));
}

void SetValueType(lua_State* L, char form, lua::PropertyEntry& entry) {
    using lua::ValueType;
    static constexpr std::pair<char, ValueType> kPlainTypes[] = {{'n', ValueType::Number},  {'i', ValueType::Integer},
                                                                 {'b', ValueType::Boolean}, {'s', ValueType::String},
                                                                 {'t', ValueType::Table}};
    // Any stands for letters found neither in the table nor below, such as 'a' and 'f'.
    entry.value = ValueType::Any;
    for (const auto& [letter, type] : kPlainTypes)
        if (letter == form) entry.value = type;
    // For the plain types the metatable and name fields stay as the caller left them.
    if (form != 'v' && form != 'e') return;
    const bool vector = form == 'v';
    entry.value = ValueType::Userdata;
    entry.value_metatable = vector ? LuaState::Of(L).vec3_metatable : LuaState::Of(L).entity_metatable;
    entry.value_name = vector ? kVec3Type : kEntityType;
}

float NumberValue(lua_State* L, int index) { return lua::NarrowToFloat(lua_tonumber(L, index)); }

int32_t Integer32(lua_Integer value) {
    // Unsigned steps drop the high bits by wrapping: 4294967295 becomes -1 and 4294967296 becomes
    // 0.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

} // namespace kx
