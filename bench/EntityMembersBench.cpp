// Entity members through the binding layer against hand-written lua_CFunctions doing the same
// engine call: `e.rotation = v`, `e:move(1, 0, 0)`, `e.velocity = v` and
// `e:play_animation("walk", true)`. The peer is what one writes by hand: a userdata with a plain
// metatable whose __index finds methods in a table and __newindex picks the key by name,
// luaL_checkudata and luaL_checknumber on every operand, then the body.
//
// And `e:children()` on an entity of N children in a scene of M entities: the time should grow
// with N and stay flat with M (no walk over every parent link).
//
//   bench/ratios.py build/bench/bench_EntityMembersBench binding peer --benchmark_filter=-Children
//   build/bench/bench_EntityMembersBench --benchmark_filter=Children
#include <benchmark/benchmark.h>

#include <cstring>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "physics/PhysicsWorld.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "LuaLoop.h"
#include "PeerEntity.h"
#include "SameWork.h"
#include "script/GameContext.h"
#include "script/ScriptConversions.h"
#include "script/ScriptHost.h"
#include "script/ScriptSystem.h"
#include "scene/components/Render.h"
#include "scene/components/Physics.h"

namespace {

constexpr int kCallsPerRun = 1000;
constexpr const char* kPeerEntity = "PeerEntity";

kx::ScriptSystem::Impl* gHost = nullptr;

// ---- the hand-written peer

entt::entity PeerCheck(lua_State* L, int index) { return bench::PeerCheck(L, index, kPeerEntity); }

const glm::vec3& PeerVec3(lua_State* L, int index) {
    return *static_cast<const glm::vec3*>(luaL_checkudata(L, index, kx::kVec3Type));
}

bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

int PeerNewIndex(lua_State* L) {
    const entt::entity self = PeerCheck(L, 1);
    const char* key = luaL_checkstring(L, 2);
    if (std::strcmp(key, "rotation") == 0) {
        const glm::vec3 v = PeerVec3(L, 3);
        if (Finite(v)) gHost->SetEntityRotation(self, kx::QuatFromEulerDegrees(v.x, v.y, v.z));
        return 0;
    }
    if (std::strcmp(key, "velocity") == 0) {
        const glm::vec3 v = PeerVec3(L, 3);
        if (gHost->EntityAlive(self) && Finite(v)) gHost->context->physics->SetVelocity(self, kx::ZUpToYUp(v));
        return 0;
    }
    return luaL_error(L, "no such property");
}

int PeerMove(lua_State* L) {
    const entt::entity self = PeerCheck(L, 1);
    const glm::vec3 d(static_cast<float>(luaL_checknumber(L, 2)), static_cast<float>(luaL_checknumber(L, 3)),
                      static_cast<float>(luaL_checknumber(L, 4)));
    if (!gHost->EntityAlive(self) || !Finite(d)) return 0;
    gHost->SetEntityPosition(self, kx::EntityScriptPosition(*gHost->scene(), self) + d);
    return 0;
}

int PeerPlayAnimation(lua_State* L) {
    const entt::entity self = PeerCheck(L, 1);
    const std::string clip = luaL_checkstring(L, 2);
    const std::optional<float> speed =
        lua_type(L, 4) == LUA_TNUMBER ? std::optional<float>(static_cast<float>(lua_tonumber(L, 4))) : std::nullopt;
    const kx::AnimationOptions options = kx::ScriptSystem::Impl::ReadAnimationOptions(L, 3, speed);
    gHost->ReplicateEvent(self, nlohmann::json{{"anim", clip}, {"loop", options.loop}, {"speed", options.speed},
                                               {"fade", options.fade}});
    const bool played = gHost->scene()->PlayAnimation(clip, options, self);
    std::erase_if(gHost->follow_up_animations, [self](const kx::FollowUpAnimation& f) { return f.entity == self; });
    lua_pushboolean(L, played);
    return 1;
}

void RegisterPeer(lua_State* L) {
    luaL_newmetatable(L, kPeerEntity);
    lua_newtable(L);
    lua_pushcfunction(L, &PeerMove);
    lua_setfield(L, -2, "move");
    lua_pushcfunction(L, &PeerPlayAnimation);
    lua_setfield(L, -2, "play_animation");
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, &PeerNewIndex);
    lua_setfield(L, -2, "__newindex");
    lua_pop(L, 1);
}

void PushPeerEntity(lua_State* L, entt::entity e) { bench::PushPeerEntity(L, e, kPeerEntity); }

// ---- the level and the loops

// A dynamic crate on a floor, with a looping clip "walk" of its own, and a holder with
// `children` children among `others` more entities.
struct Level {
    kx::Scene scene;
    kx::Camera camera;
    kx::PhysicsWorld physics;
    kx::GameContext context;
    kx::ScriptSystem scripts;
    entt::entity crate = entt::null;
    entt::entity holder = entt::null;

    Level(int children, int others) {
        kx::GlRendererActive = false;
        context.scene = &scene;
        context.camera = &camera;
        crate = scene.CreateEntity("Crate");
        kx::MeshRenderer mesh;
        mesh.parts.push_back(kx::MeshPart{kx::MakeBoxMesh(glm::vec3(0.25f), 1.0f), nullptr});
        scene.registry.emplace<kx::MeshRenderer>(crate, std::move(mesh));
        kx::PhysicsBody body;
        body.motion = kx::BodyMotion::Dynamic;
        body.shape = kx::BodyShape::Box;
        scene.registry.emplace<kx::PhysicsBody>(crate, body);
        scene.environment.gravity = glm::vec3(0.0f);
        kx::Clip walk;
        walk.name = "walk";
        walk.duration = 1.0f;
        kx::Clip::Channel channel;
        channel.target = crate;
        channel.path = kx::Clip::Path::Rotation;
        channel.times = {0.0f, 1.0f};
        channel.values = {{0, 0, 0, 1}, {0, 0.7071f, 0, 0.7071f}};
        walk.channels.push_back(channel);
        scene.clips.push_back(walk);

        holder = scene.CreateEntity("Holder");
        // The other entities hang under parents of their own, 64 a parent (the registry's parent
        // links are many), and the holder's children are spread among them.
        entt::entity other_parent = scene.CreateEntity("Other");
        const auto child = [&](entt::entity parent) {
            scene.registry.emplace<kx::Parent>(scene.CreateEntity("Node"), kx::Parent{parent});
        };
        const int step = children > 0 ? std::max(1, others / children) : 1;
        int made = 0;
        for (int i = 0; i < others; ++i) {
            child(other_parent);
            if (i % 64 == 63) other_parent = scene.CreateEntity("Other");
            if (made < children && i % step == 0) child(holder), ++made;
        }
        for (; made < children; ++made) child(holder);
        scene.UpdateWorldTransforms();
        physics.BuildLevel(scene);
        context.physics = &physics;
        scripts.Start(context);
        gHost = scripts.impl();
        lua_State* L = gHost->L();
        RegisterPeer(L);
        kx::ScriptSystem::Impl::EntityObject(L, crate);
        lua_setglobal(L, "e");
        kx::ScriptSystem::Impl::EntityObject(L, holder);
        lua_setglobal(L, "h");
        PushPeerEntity(L, crate);
        lua_setglobal(L, "pe");
    }
    ~Level() { gHost = nullptr; }
};

// Runs `body` (Lua statements over e, h, pe and the vector v) kCallsPerRun times per iteration.
void RunLoop(benchmark::State& state, Level& level, const char* body) {
    lua_State* L = gHost->L();
    const int loop = bench::CompileLuaLoop(state, L, "local e, h, pe = e, h, pe local v = vec3(10, 20, 30)", body, kCallsPerRun);
    if (loop == LUA_NOREF) return;
    bench::TimeLuaLoop(state, L, loop, kCallsPerRun);
    (void)level;
}

// The crate after two runs of `body` on a fresh level: its place, turn, velocity and playing
// clips.
std::string CheckCrate(const char* body) {
    Level level(1, 0);
    lua_State* L = gHost->L();
    const std::string code = std::string("local e, h, pe = e, h, pe local v = vec3(10, 20, 30) ") + body + " " + body;
    std::string text;
    if (luaL_loadstring(L, code.c_str()) != LUA_OK || lua_pcall(L, 0, 0, 0) != LUA_OK) {
        text = std::string("error: ") + lua_tostring(L, -1);
        lua_pop(L, 1);
    }
    const kx::Transform& t = level.scene.registry.get<kx::Transform>(level.crate);
    const glm::vec3 velocity = level.physics.GetVelocity(level.crate);
    for (float x : {t.position.x, t.position.y, t.position.z, t.rotation.x, t.rotation.y, t.rotation.z, t.rotation.w,
                    velocity.x, velocity.y, velocity.z})
        text += std::to_string(x) + " ";
    for (const kx::PlayingClip& p : level.scene.playing)
        text += "| clip " + std::to_string(p.clip) + " loop " + std::to_string(p.loop) + " speed " + std::to_string(p.speed) +
                " target " + std::to_string(p.target) + " fade " + std::to_string(p.fade_rate);
    return text;
}

void Pair(benchmark::State& state, const char* pair, const char* body) {
    {
        Level level(1, 0);
        RunLoop(state, level, body);
    }
    bench::SameWork(state, pair, CheckCrate(body));
}

void BM_RotationWrite_Binding(benchmark::State& state) { Pair(state, "RotationWrite", "e.rotation = v"); }
void BM_RotationWrite_Peer(benchmark::State& state) { Pair(state, "RotationWrite", "pe.rotation = v"); }
void BM_Move_Binding(benchmark::State& state) { Pair(state, "Move", "e:move(1, 0, 0)"); }
void BM_Move_Peer(benchmark::State& state) { Pair(state, "Move", "pe:move(1, 0, 0)"); }
void BM_VelocityWrite_Binding(benchmark::State& state) { Pair(state, "VelocityWrite", "e.velocity = v"); }
void BM_VelocityWrite_Peer(benchmark::State& state) { Pair(state, "VelocityWrite", "pe.velocity = v"); }
void BM_PlayAnimation_Binding(benchmark::State& state) { Pair(state, "PlayAnimation", "e:play_animation('walk', true)"); }
void BM_PlayAnimation_Peer(benchmark::State& state) { Pair(state, "PlayAnimation", "pe:play_animation('walk', true)"); }

// children() on a holder of range(0) children among range(1) other entities.
void BM_Children(benchmark::State& state) {
    Level level(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    RunLoop(state, level, "local c = h:children()");
    state.counters["children"] = static_cast<double>(state.range(0));
    state.counters["entities"] = static_cast<double>(state.range(1));
}

// Named in pairs for bench/ratios.py: <operation>/binding and <operation>/peer.
BENCHMARK(BM_RotationWrite_Binding)->Name("RotationWrite/binding");
BENCHMARK(BM_RotationWrite_Peer)->Name("RotationWrite/peer");
BENCHMARK(BM_Move_Binding)->Name("Move/binding");
BENCHMARK(BM_Move_Peer)->Name("Move/peer");
BENCHMARK(BM_VelocityWrite_Binding)->Name("VelocityWrite/binding");
BENCHMARK(BM_VelocityWrite_Peer)->Name("VelocityWrite/peer");
BENCHMARK(BM_PlayAnimation_Binding)->Name("PlayAnimation/binding");
BENCHMARK(BM_PlayAnimation_Peer)->Name("PlayAnimation/peer");
BENCHMARK(BM_Children)->Args({10, 100000})->Args({100, 1000})->Args({100, 100000})->Args({1000, 100000})->Unit(benchmark::kMicrosecond);

} // namespace
