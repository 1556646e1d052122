#pragma once
// Shared by the script host's tests: a scene and a game context with the host over them,
// scripts run in the level's Lua state, and fresh folders for script files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "../base/TempFolder.h"
#include "script/GameContext.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "script/ScriptHost.h"
#include "script/ScriptSystem.h"

namespace scripttest {

namespace fs = std::filesystem;

// An empty folder named after the running test (and the process, for parallel runs); it goes
// when the test passes.
inline fs::path FreshFolder() { return coretest::FreshTempFolder("kx_script_"); }

inline void WriteFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A clip named `name` that moves the target up by `rise` over one second.
inline void AddRisingClip(kx::Scene& scene, const char* name, entt::entity target, float rise) {
    kx::Clip::Channel channel;
    channel.target = target;
    channel.path = kx::Clip::Path::Translation;
    channel.times = {0.0f, 1.0f};
    channel.values = {{0, 0, 0, 1}, {0, rise, 0, 1}};
    kx::Clip clip;
    clip.name = name;
    clip.duration = 1.0f;
    clip.channels.push_back(channel);
    scene.clips.push_back(clip);
}

struct Host {
    kx::Scene scene;
    kx::Camera camera;
    kx::GameContext context;
    kx::ScriptSystem scripts;

    Host() {
        context.scene = &scene;
        context.camera = &camera;
    }
    kx::ScriptSystem::Impl& impl() { return *scripts.impl(); }
    lua_State* L() { return impl().L(); }

    // Starts the level with these start-up scripts ({name, text}).
    void Start(const std::vector<std::pair<std::string, std::string>>& startup = {}) {
        context.extra_scripts = startup;
        scripts.Start(context);
    }

    // Makes the entity's Lua value the global `name`.
    void SetEntity(const char* name, entt::entity e) {
        kx::ScriptSystem::Impl::EntityObject(L(), e);
        lua_setglobal(L(), name);
    }

    // Runs `code` (the chunk "code") in the global environment: "" when it ran, else the
    // error's text without the chunk's position in front.
    std::string Run(const std::string& code) { return Call(code, 0); }

    // The expression's value through tostring (an error's text after "error: ").
    std::string Eval(const std::string& expression) {
        const std::string error = Call("return tostring(" + expression + ")", 1);
        if (!error.empty()) return "error: " + error;
        std::string value = lua_tostring(L(), -1);
        lua_pop(L(), 1);
        return value;
    }

    std::string Call(const std::string& code, int results) {
        if (luaL_loadbufferx(L(), code.data(), code.size(), "=code", "t") == LUA_OK &&
            lua_pcall(L(), 0, results, 0) == LUA_OK)
            return "";
        std::string error = lua_tostring(L(), -1) ? lua_tostring(L(), -1) : "(no text)";
        lua_pop(L(), 1);
        if (error.rfind("code:1: ", 0) == 0) error.erase(0, 8);
        return error;
    }

    // A global of an instance's environment, through tostring.
    std::string InstanceGlobal(const std::string& instance, const std::string& name) {
        for (kx::ScriptInstance& i : impl().instances) {
            if (i.name != instance) continue;
            i.env.Push(L());
            lua_getglobal(L(), "tostring");
            lua_getfield(L(), -2, name.c_str());
            lua_call(L(), 1, 1);
            std::string value = lua_tostring(L(), -1);
            lua_pop(L(), 2);
            return value;
        }
        return "(no instance " + instance + ")";
    }

    std::vector<std::string> InstanceNames() {
        std::vector<std::string> names;
        for (const kx::ScriptInstance& i : impl().instances) names.push_back(i.name);
        return names;
    }
};

} // namespace scripttest
