// The scripts' vector: three 32-bit floats held by value in a userdata. Every operation works on
// copies and makes a new value; only a field assignment changes one in place.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "script/ApiSurface.h"

namespace kx {

namespace {

// "%.3f" of a float needs at most 44 characters (a sign, 39 digits, the point and 3 decimals),
// so three of them with the frame fit here; Vec3Text still measures rather than cut short.
constexpr size_t kVec3TextBuffer = 160;
constexpr const char* kVec3Format = "vec3(%.3f, %.3f, %.3f)";

const glm::vec3& CheckVec3(lua_State* L, int index) {
    const glm::vec3* v = TestVec3(L, index);
    if (!v) lua::RaiseArgument(L, index, kVec3Type, texts::kNotUserdataOfType);
    return *v;
}

int PushLength(lua_State* L, const glm::vec3& v) {
    lua_pushnumber(L, std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z));
    return 1;
}

} // namespace

void PushVec3(lua_State* L, const glm::vec3& v) {
    void* storage = lua_newuserdatauv(L, sizeof(glm::vec3), 0);
    std::memcpy(storage, &v, sizeof(glm::vec3));
    lua_rawgeti(L, LUA_REGISTRYINDEX, LuaState::Of(L).vec3_metatable);
    lua_setmetatable(L, -2);
}

glm::vec3* TestVec3(lua_State* L, int index) {
    return static_cast<glm::vec3*>(lua::TestUserdata(L, index, LuaState::Of(L).vec3_metatable));
}

std::string Vec3Text(const glm::vec3& v) {
    char buffer[kVec3TextBuffer];
    const int size = std::snprintf(buffer, sizeof(buffer), kVec3Format, v.x, v.y, v.z);
    if (size < 0) return {};
    if (static_cast<size_t>(size) < sizeof(buffer)) return std::string(buffer, static_cast<size_t>(size));
    std::string text(static_cast<size_t>(size) + 1, '\0');
    std::snprintf(text.data(), text.size(), kVec3Format, v.x, v.y, v.z);
    text.resize(static_cast<size_t>(size));
    return text;
}

namespace api {

// vec3(), vec3(s), vec3(x, y, z); the type table is the first argument.
int Vec3Construct(lua_State* L) {
    const int count = lua_gettop(L) - 1;
    for (int i = 2; i <= count + 1; ++i)
        if (!lua::HasNumber(L, i)) lua::Raise(L, texts::kNoMatchingCall);
    if (count == 0) {
        PushVec3(L, glm::vec3(0.0f));
    } else if (count == 1) {
        PushVec3(L, glm::vec3(lua::CheckNumber(L, 2)));
    } else if (count == 3) {
        PushVec3(L, glm::vec3(lua::CheckNumber(L, 2), lua::CheckNumber(L, 3), lua::CheckNumber(L, 4)));
    } else {
        lua::Raise(L, texts::kNoMatchingCall);
    }
    return 1;
}

// vec3.new() or vec3:new(): nothing but the type table itself.
int Vec3New(lua_State* L) {
    const int count = lua_gettop(L);
    bool fits = count == 0;
    if (count == 1) {
        lua::PushTypeTable(L, kVec3Type);
        fits = lua_rawequal(L, 1, -1);
    }
    if (!fits) lua::Raise(L, texts::kNoMatchingCall);
    PushVec3(L, glm::vec3(0.0f));
    return 1;
}

int Vec3Add(lua_State* L) {
    const glm::vec3 a = CheckVec3(L, 1);
    PushVec3(L, a + CheckVec3(L, 2));
    return 1;
}

int Vec3Sub(lua_State* L) {
    const glm::vec3 a = CheckVec3(L, 1);
    PushVec3(L, a - CheckVec3(L, 2));
    return 1;
}

// vec3 * number, number * vec3, vec3 * vec3, tried in that order.
int Vec3Mul(lua_State* L) {
    if (lua_gettop(L) != 2) lua::Raise(L, texts::kNoMatchingCall);
    const glm::vec3* a = TestVec3(L, 1);
    const glm::vec3* b = TestVec3(L, 2);
    if (a && lua::HasNumber(L, 2)) {
        PushVec3(L, *a * lua::CheckNumber(L, 2));
    } else if (b && lua::HasNumber(L, 1)) {
        PushVec3(L, lua::CheckNumber(L, 1) * *b);
    } else if (a && b) {
        PushVec3(L, *a * *b);
    } else {
        lua::Raise(L, texts::kNoMatchingCall);
    }
    return 1;
}

// vec3 / number, without a test for zero.
int Vec3Div(lua_State* L) {
    const glm::vec3 a = CheckVec3(L, 1);
    PushVec3(L, a / lua::CheckNumber(L, 2));
    return 1;
}

int Vec3Unm(lua_State* L) {
    PushVec3(L, -CheckVec3(L, 1));
    return 1;
}

// Component by component as floats, so a NaN component is never equal.
int Vec3Eq(lua_State* L) {
    const glm::vec3 a = CheckVec3(L, 1);
    const glm::vec3 b = CheckVec3(L, 2);
    lua_pushboolean(L, a.x == b.x && a.y == b.y && a.z == b.z);
    return 1;
}

int Vec3ToString(lua_State* L) {
    const std::string text = Vec3Text(CheckVec3(L, 1));
    lua_pushlstring(L, text.data(), text.size());
    return 1;
}

int Vec3GetField(lua_State* L, const lua::PropertyEntry& entry) {
    lua_pushnumber(L, (*TestVec3(L, 1))[entry.tag]);
    return 1;
}

void Vec3SetField(lua_State* L, const lua::PropertyEntry& entry, int value_index) {
    (*TestVec3(L, 1))[entry.tag] = NumberValue(L, value_index);
}

int Vec3Length(lua_State* L, ScriptSystem::Impl&, const CallArgs& args) { return PushLength(L, args.self_vector); }

// Divided by its length when that is above 1e-8, else an unchanged copy.
int Vec3Normalized(lua_State* L, ScriptSystem::Impl&, const CallArgs& args) {
    const glm::vec3& v = args.self_vector;
    const float length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    PushVec3(L, length > 1e-8f ? v * (1.0f / length) : v);
    return 1;
}

int Vec3Dot(lua_State* L, ScriptSystem::Impl&, const CallArgs& args) {
    const glm::vec3& a = args.self_vector;
    const glm::vec3& b = args[0].vector;
    lua_pushnumber(L, a.x * b.x + a.y * b.y + a.z * b.z);
    return 1;
}

int Vec3Cross(lua_State* L, ScriptSystem::Impl&, const CallArgs& args) {
    const glm::vec3& a = args.self_vector;
    const glm::vec3& b = args[0].vector;
    PushVec3(L, glm::vec3(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x));
    return 1;
}

int Vec3Distance(lua_State* L, ScriptSystem::Impl&, const CallArgs& args) {
    return PushLength(L, args[0].vector - args.self_vector);
}

// (1 - t) a + t b, so t = 0 and t = 1 give a and b exactly; t is not clamped.
int Vec3Lerp(lua_State* L, ScriptSystem::Impl&, const CallArgs& args) {
    const float t = args[1].number;
    PushVec3(L, (1.0f - t) * args.self_vector + t * args[0].vector);
    return 1;
}

} // namespace api
} // namespace kx
