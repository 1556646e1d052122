// The scripts' vector: three 32-bit floats held by value in a userdata.
#include <cstring>

#include "script/ApiSurface.h"

namespace kx {

void PushVec3(lua_State* L, const glm::vec3& v) {
    void* storage = lua_newuserdatauv(L, sizeof(glm::vec3), 0);
    std::memcpy(storage, &v, sizeof(glm::vec3));
    lua_rawgeti(L, LUA_REGISTRYINDEX, LuaState::Of(L).vec3_metatable);
    lua_setmetatable(L, -2);
}

glm::vec3* TestVec3(lua_State* L, int index) {
    void* storage = lua_touserdata(L, index);
    if (!storage || !lua_getmetatable(L, index)) return nullptr;
    lua_rawgeti(L, LUA_REGISTRYINDEX, LuaState::Of(L).vec3_metatable);
    const bool vec3 = lua_rawequal(L, -1, -2);
    lua_pop(L, 2);
    return vec3 ? static_cast<glm::vec3*>(storage) : nullptr;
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

// vec3 * number, number * vec3, vec3 * vec3, tried in that order.
int Vec3Mul(lua_State* L) {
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
    const glm::vec3* a = TestVec3(L, 1);
    if (!a || !lua::HasNumber(L, 2)) lua::Raise(L, texts::kNoMatchingCall);
    PushVec3(L, *a / lua::CheckNumber(L, 2));
    return 1;
}

int Vec3GetField(lua_State* L, const lua::PropertyEntry& entry) {
    const glm::vec3* v = TestVec3(L, 1);
    if (!v) lua::Raise(L, texts::kNilSelfProperty);
    lua_pushnumber(L, (*v)[entry.tag]);
    return 1;
}

void Vec3SetField(lua_State* L, const lua::PropertyEntry& entry, int value_index) {
    glm::vec3* v = TestVec3(L, 1);
    if (!v) lua::Raise(L, texts::kNilSelfProperty);
    (*v)[entry.tag] = lua::CheckNumber(L, value_index);
}

} // namespace api
} // namespace kx
