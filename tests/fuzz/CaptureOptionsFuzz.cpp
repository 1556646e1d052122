// libFuzzer target: any bytes as the options tables a script (a mod's, too) hands `capture`,
// `render_target` and a render target's members, in a headless level. The bytes are read as a
// table of the options' keys with values of every kind (integers, floats with NaN and infinity,
// texts, booleans, vectors, nested tables, a live and a removed render target, entity names); no
// call may crash, and the frames after them serve the captures waiting.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <unistd.h>

#include <lauxlib.h>
#include <lua.h>

#include "render_data/RenderFlags.h"
#include "scene/Camera.h"
#include "scene/Components.h"
#include "scene/Scene.h"
#include "script/GameContext.h"
#include "script/ScriptHost.h"
#include "script/ScriptSystem.h"

namespace {

constexpr const char* kKeys[] = {
    "path", "width", "height", "thumb", "thumb_width", "hide_hud", "target", "camera", "pos", "look", "dir", "up",
    "rot", "fov", "flash", "flash_color", "flash_intensity", "grading", "exposure", "ir", "grain", "fps", "zoom",
    "near", "far", "quality", "brightness", "enabled", "offset", "hide", "override", "color", "emission",
    "strength", "alpha", "metallic", "roughness", "saturation", "contrast", "temperature", "tint", "vignette",
    "tonemap", "lut", "auto", "bias", "range", "on_done", "Cube", "Lamp"};
constexpr int kKeyCount = static_cast<int>(sizeof(kKeys) / sizeof(kKeys[0]));

// The input read front to back; past its end every read gives zeros.
struct Reader {
    const uint8_t* data;
    size_t size, at = 0;
    bool More() const { return at < size; }
    uint8_t Byte() { return at < size ? data[at++] : 0; }
    float Float() {
        uint32_t bits = 0;
        for (int i = 0; i < 4; ++i) bits |= uint32_t(Byte()) << (8 * i);
        float v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    int32_t Integer() { return static_cast<int32_t>(uint32_t(Byte()) | uint32_t(Byte()) << 8 | uint32_t(Byte()) << 16 |
                                                    uint32_t(Byte()) << 24); }
};

void PushTable(lua_State* L, Reader& in, int depth);

// One value of the kind the next byte names.
void PushValue(lua_State* L, Reader& in, int depth) {
    switch (in.Byte() % 11) {
    case 0: lua_pushnil(L); break;
    case 1: lua_pushinteger(L, in.Integer()); break;
    case 2: lua_pushnumber(L, in.Float()); break;
    case 3: {
        const size_t length = in.Byte() % 24;
        std::string text;
        for (size_t i = 0; i < length; ++i) text += static_cast<char>(in.Byte());
        lua_pushlstring(L, text.data(), text.size());
        break;
    }
    case 4: lua_pushboolean(L, in.Byte() & 1); break;
    case 5: {
        const float x = in.Float(), y = in.Float(), z = in.Float();
        kx::PushVec3(L, glm::vec3(x, y, z));
        break;
    }
    case 6: depth < 3 ? PushTable(L, in, depth + 1) : lua_pushnil(L); break;
    case 7: lua_getglobal(L, "live"); break;
    case 8: lua_getglobal(L, "gone"); break;
    case 9: lua_pushstring(L, kKeys[in.Byte() % kKeyCount]); break;
    default: lua_getglobal(L, "noop"); break;
    }
}

void PushTable(lua_State* L, Reader& in, int depth) {
    lua_newtable(L);
    const int entries = in.Byte() % 12;
    for (int i = 0; i < entries && in.More(); ++i) {
        if (in.Byte() & 1)
            lua_pushstring(L, kKeys[in.Byte() % kKeyCount]);
        else
            lua_pushinteger(L, 1 + in.Byte() % 4);
        PushValue(L, in, depth);
        lua_settable(L, -3);
    }
}

// What one input calls with its tables, each call protected: the handle made is kept in `made`.
constexpr const char* kCalls = R"lua(
local which, options = ...
if which == 0 then made[#made + 1] = render_target(options)
elseif which == 1 then capture(options)
elseif which == 2 then live:set_camera(options, options.rot, options.fov)
elseif which == 3 then live.override = options
elseif which == 4 then live:set_override(options.who or 'Cube', options)
elseif which == 5 then live.hide = options
elseif which == 6 then live.grading = options live.exposure = options.exposure
elseif which == 7 then live:capture(options)
else screenshot(options.path or 'x.png') end
)lua";

struct Level {
    kx::Scene scene;
    kx::Camera camera;
    kx::GameContext context;
    kx::ScriptSystem scripts;
    Level() {
        kx::GlRendererActive = false;
        kx::HeadlessRun = true;
        const std::filesystem::path root =
            std::filesystem::temp_directory_path() / ("kx_fuzz_capture_" + std::to_string(::getpid()));
        std::filesystem::create_directories(root);
        setenv("KX_USER_DIR", root.c_str(), 1);
        context.title = "Fuzz";
        context.scene = &scene;
        context.camera = &camera;
        const entt::entity cube = scene.CreateEntity("Cube", kx::Transform{});
        scene.registry.emplace<kx::MeshRenderer>(cube);
        const entt::entity lamp = scene.CreateEntity("Lamp", kx::Transform{});
        scene.registry.emplace<kx::Parent>(lamp, kx::Parent{cube});
        scripts.Start(context);
    }
    lua_State* L() { return scripts.impl()->L(); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Level level;
    lua_State* L = level.L();
    luaL_dostring(L, "noop = function() end made = {} live = render_target() gone = render_target() gone:remove()");
    luaL_loadstring(L, kCalls);
    const int calls = lua_gettop(L);
    Reader in{data, size};
    while (in.More()) {
        lua_pushvalue(L, calls);
        lua_pushinteger(L, in.Byte() % 9);
        PushTable(L, in, 0);
        lua_pcall(L, 2, 0, 0) == LUA_OK ? void() : lua_pop(L, 1);
    }
    lua_settop(L, 0);
    for (int i = 0; i < 3; ++i) level.scripts.Update(0.016f);
    luaL_dostring(L, "for _, t in ipairs(made) do t:remove() end live:remove() made = nil collectgarbage()");
    lua_settop(L, 0);
    if (!level.context.render_targets.empty()) __builtin_trap();
    return 0;
}
