// Character members through the binding layer against hand-written lua_CFunctions doing the same
// component work: `e:anim_set(name, v)` on a graph of 16 parameters, `e:head_look(p)` and
// `e.montage`. The peer is what one writes by hand: a userdata with a plain metatable whose
// __index finds methods in a table and answers `montage` by name, luaL_checkudata and the
// luaL_check functions on every operand, then the body.
//
// And `e:play_montage(clip, {mask = 12 names})` against a direct Scene::PlayMontage with the
// options already made (the montages a run leaves are dropped outside the timing), and against
// the floor of any binding of it: a hand-written lua_CFunction reading the same options table
// (luaL_check on the operands, the mask by lua_rawgeti, the four numbers and the flag by
// lua_getfield) before the same direct call.
//
//   bench/ratios.py build/bench/bench_CharacterMembersBench binding peer
//   bench/ratios.py build/bench/bench_CharacterMembersBench binding floor
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "gameplay/CharacterIk.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "LuaLoop.h"
#include "PeerEntity.h"
#include "SameWork.h"
#include "script/ApiSurface.h"
#include "script/CharacterEvents.h"
#include "script/GameContext.h"
#include "script/ScriptConversions.h"
#include "script/ScriptHost.h"
#include "script/ScriptSystem.h"
#include "script/SystemCalls.h"

namespace {

constexpr int kCallsPerRun = 1000;
constexpr int kMontagesPerRun = 100;
constexpr int kParams = 16;
constexpr int kMaskNames = 12;
constexpr const char* kPeerEntity = "PeerCharacter";

kx::ScriptSystem::Impl* gHost = nullptr;

// ---- the hand-written peer

entt::entity PeerCheck(lua_State* L, int index) { return bench::PeerCheck(L, index, kPeerEntity); }

int PeerAnimSet(lua_State* L) {
    const entt::entity self = PeerCheck(L, 1);
    size_t length = 0;
    const char* name = luaL_checklstring(L, 2, &length);
    const float value = lua_isboolean(L, 3) ? (lua_toboolean(L, 3) ? 1.0f : 0.0f)
                                            : static_cast<float>(luaL_optnumber(L, 3, 0.0));
    kx::AnimGraph* graph = gHost->EntityAlive(self) ? gHost->scene()->FindAnimGraph(self) : nullptr;
    const std::string_view key(name, length);
    const bool set = graph && graph->SetParam(key, value);
    if (set && kx::NetworkConnected(*gHost->context)) {
        const nlohmann::json event = kx::AnimSetEvent(key, value);
        if (kx::EventNamesFit(event)) gHost->ReplicateEvent(self, event);
    }
    lua_pushboolean(L, set);
    return 1;
}

int PeerHeadLook(lua_State* L) {
    const entt::entity self = PeerCheck(L, 1);
    const glm::vec3& p = *static_cast<const glm::vec3*>(luaL_checkudata(L, 2, kx::kVec3Type));
    if (!gHost->EntityAlive(self)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    kx::IkTarget& look = gHost->scene()->registry.get_or_emplace<kx::CharacterIK>(self).look;
    look.active = kx::IsFiniteVector(p);
    if (look.active) {
        look.entity = entt::null;
        look.point = kx::ZUpToYUp(p);
    }
    lua_pushboolean(L, look.active);
    return 1;
}

int PeerPlayMontage(lua_State* L) {
    const entt::entity self = PeerCheck(L, 1);
    size_t length = 0;
    const char* name = luaL_checklstring(L, 2, &length);
    kx::MontageOptions o;
    if (lua_istable(L, 3)) {
        if (lua_getfield(L, 3, "mask") == LUA_TTABLE) {
            const lua_Integer n = static_cast<lua_Integer>(lua_rawlen(L, -1));
            o.mask.reserve(static_cast<size_t>(n));
            for (lua_Integer i = 1; i <= n; ++i) {
                size_t size = 0;
                if (lua_rawgeti(L, -1, i) == LUA_TSTRING) o.mask.emplace_back(lua_tolstring(L, -1, &size), size);
                lua_pop(L, 1);
            }
        }
        lua_pop(L, 1);
        if (lua_getfield(L, 3, "children") == LUA_TBOOLEAN) o.children = lua_toboolean(L, -1) != 0;
        lua_pop(L, 1);
        float* numbers[] = {&o.blend_in, &o.blend_out, &o.speed, &o.start};
        const char* keys[] = {"blend_in", "blend_out", "speed", "start"};
        for (int i = 0; i < 4; ++i) {
            if (lua_getfield(L, 3, keys[i]) == LUA_TNUMBER) *numbers[i] = static_cast<float>(lua_tonumber(L, -1));
            lua_pop(L, 1);
        }
    }
    const bool played = gHost->EntityAlive(self) && gHost->scene()->PlayMontage(self, std::string(name, length), o) != 0;
    lua_pushboolean(L, played);
    return 1;
}

int PeerIndex(lua_State* L) {
    const entt::entity self = PeerCheck(L, 1);
    const char* key = luaL_checkstring(L, 2);
    if (std::strcmp(key, "montage") == 0) {
        const kx::Montage* m = gHost->EntityAlive(self) ? gHost->scene()->FindMontage(self) : nullptr;
        if (m)
            lua_pushstring(L, gHost->scene()->clips[static_cast<size_t>(m->clip)].name.c_str());
        else
            lua_pushnil(L);
        return 1;
    }
    lua_getfield(L, lua_upvalueindex(1), key);
    return 1;
}

void RegisterPeer(lua_State* L) {
    luaL_newmetatable(L, kPeerEntity);
    lua_newtable(L);
    lua_pushcfunction(L, &PeerAnimSet);
    lua_setfield(L, -2, "anim_set");
    lua_pushcfunction(L, &PeerHeadLook);
    lua_setfield(L, -2, "head_look");
    lua_pushcfunction(L, &PeerPlayMontage);
    lua_setfield(L, -2, "play_montage");
    lua_pushcclosure(L, &PeerIndex, 1);
    lua_setfield(L, -2, "__index");
    lua_pop(L, 1);
}

void PushPeerEntity(lua_State* L, entt::entity e) { bench::PushPeerEntity(L, e, kPeerEntity); }

// ---- the level and the loops

// A character with a graph of 16 float parameters, a spine of 12 named bones and a clip "wave"
// over them, playing as a montage.
struct Level {
    kx::Scene scene;
    kx::Camera camera;
    kx::GameContext context;
    kx::ScriptSystem scripts;
    entt::entity hero = entt::null;

    Level() {
        context.scene = &scene;
        context.camera = &camera;
        hero = scene.CreateEntity("Hero");
        auto definition = std::make_shared<kx::AnimGraphDef>();
        for (int i = 0; i < kParams; ++i) definition->params.push_back({"param" + std::to_string(i)});
        kx::AnimGraphDef::Layer base;
        for (const char* name : {"idle", "walk"}) base.states.emplace_back().name = name;
        definition->layers = {base};
        scene.registry.emplace<kx::AnimGraph>(hero).def = definition;
        kx::Clip wave;
        wave.name = "wave";
        wave.duration = 1.0f;
        entt::entity parent = hero;
        for (int i = 0; i < kMaskNames; ++i) {
            const entt::entity bone = scene.CreateEntity("bone" + std::to_string(i));
            scene.registry.emplace<kx::Parent>(bone, kx::Parent{parent});
            parent = bone;
            kx::Clip::Channel channel;
            channel.target = bone;
            channel.path = kx::Clip::Path::Rotation;
            channel.times = {0.0f, 1.0f};
            channel.values = {{0, 0, 0, 1}, {0, 0.7071f, 0, 0.7071f}};
            wave.channels.push_back(channel);
        }
        scene.clips.push_back(wave);
        scene.UpdateWorldTransforms();
        scripts.Start(context);
        gHost = scripts.impl();
        lua_State* L = gHost->L();
        RegisterPeer(L);
        kx::ScriptSystem::Impl::EntityObject(L, hero);
        lua_setglobal(L, "e");
        PushPeerEntity(L, hero);
        lua_setglobal(L, "pe");
        kx::MontageOptions playing;
        scene.PlayMontage(hero, "wave", playing);
    }
    ~Level() { gHost = nullptr; }
};

// The hero's state the operations touch: its graph's parameters, its look and its montages.
std::string HeroState(Level& level) {
    std::string text;
    for (float v : level.scene.registry.get<kx::AnimGraph>(level.hero).params) text += std::to_string(v) + ",";
    if (const kx::CharacterIK* ik = level.scene.registry.try_get<kx::CharacterIK>(level.hero))
        text += " look " + std::to_string(ik->look.active) + " " + std::to_string(ik->look.point.x) + " " +
                std::to_string(ik->look.point.y) + " " + std::to_string(ik->look.point.z);
    text += " montages " + std::to_string(level.scene.montages.size());
    for (const kx::Montage& m : level.scene.montages) {
        text += " " + std::to_string(m.clip) + ":" + std::to_string(m.speed) + ":";
        for (bool driven : m.mask) text += driven ? "1" : "0";
    }
    return text;
}

// One more run of a pair's operation after the timing, from the state a run starts with: what it
// returns and the hero's state after it. `call` is a Lua expression over the loop's locals.
std::string CheckCall(Level& level, const std::string& prelude, const std::string& call) {
    const std::string result = bench::LuaResult(gHost->L(), prelude, "local i = 7", call);
    return result + " | " + HeroState(level);
}

const char* const kPairPrelude = "local e, pe = e, pe local p = vec3(1, 2, 3) local m";

void Pair(benchmark::State& state, const char* pair, const char* body, const char* call) {
    Level level;
    lua_State* L = gHost->L();
    const int loop = bench::CompileLuaLoop(state, L, kPairPrelude, body, kCallsPerRun);
    if (loop == LUA_NOREF) return;
    bench::TimeLuaLoop(state, L, loop, kCallsPerRun);
    bench::SameWork(state, pair, CheckCall(level, kPairPrelude, call));
}

void BM_AnimSet_Binding(benchmark::State& state) { Pair(state, "AnimSet", "e:anim_set('param11', i)", "e:anim_set('param11', i)"); }
void BM_AnimSet_Peer(benchmark::State& state) { Pair(state, "AnimSet", "pe:anim_set('param11', i)", "pe:anim_set('param11', i)"); }
void BM_HeadLook_Binding(benchmark::State& state) { Pair(state, "HeadLook", "e:head_look(p)", "e:head_look(p)"); }
void BM_HeadLook_Peer(benchmark::State& state) { Pair(state, "HeadLook", "pe:head_look(p)", "pe:head_look(p)"); }
void BM_Montage_Binding(benchmark::State& state) { Pair(state, "Montage", "m = e.montage", "e.montage"); }
void BM_Montage_Peer(benchmark::State& state) { Pair(state, "Montage", "m = pe.montage", "pe.montage"); }

// The montages the runs started go outside the timing, so every run starts from one.
void DropMontages(benchmark::State& state, kx::Scene& scene) {
    state.PauseTiming();
    scene.montages.resize(1);
    state.ResumeTiming();
}

std::string MaskPrelude() {
    std::string mask = "{";
    for (int i = 0; i < kMaskNames; ++i) mask += "'bone" + std::to_string(i) + "', ";
    mask += "}";
    return "local e, pe = e, pe local o = {mask = " + mask + "}";
}

void PlayMontageLoop(benchmark::State& state, const char* call) {
    Level level;
    lua_State* L = gHost->L();
    const int loop = bench::CompileLuaLoop(state, L, MaskPrelude(), call, kMontagesPerRun);
    if (loop == LUA_NOREF) return;
    bench::TimeLuaLoop(state, L, loop, kMontagesPerRun, [&] { DropMontages(state, level.scene); });
    bench::SameWork(state, "PlayMontage", CheckCall(level, MaskPrelude(), call));
}

void BM_PlayMontage_Binding(benchmark::State& state) { PlayMontageLoop(state, "e:play_montage('wave', o)"); }
void BM_PlayMontage_Floor(benchmark::State& state) { PlayMontageLoop(state, "pe:play_montage('wave', o)"); }

void BM_PlayMontage_Peer(benchmark::State& state) {
    Level level;
    kx::MontageOptions options;
    for (int i = 0; i < kMaskNames; ++i) options.mask.push_back("bone" + std::to_string(i));
    for (auto _ : state) {
        for (int i = 0; i < kMontagesPerRun; ++i) benchmark::DoNotOptimize(level.scene.PlayMontage(level.hero, "wave", options));
        DropMontages(state, level.scene);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kMontagesPerRun);
    const bool played = level.scene.PlayMontage(level.hero, "wave", options) != 0;
    bench::SameWork(state, "PlayMontage", std::string(played ? "true" : "false") + " | " + HeroState(level));
}

// Named in pairs for bench/ratios.py: <operation>/binding and <operation>/peer.
BENCHMARK(BM_AnimSet_Binding)->Name("AnimSet/binding");
BENCHMARK(BM_AnimSet_Peer)->Name("AnimSet/peer");
BENCHMARK(BM_HeadLook_Binding)->Name("HeadLook/binding");
BENCHMARK(BM_HeadLook_Peer)->Name("HeadLook/peer");
BENCHMARK(BM_Montage_Binding)->Name("Montage/binding");
BENCHMARK(BM_Montage_Peer)->Name("Montage/peer");
BENCHMARK(BM_PlayMontage_Binding)->Name("PlayMontage/binding");
BENCHMARK(BM_PlayMontage_Peer)->Name("PlayMontage/peer");
BENCHMARK(BM_PlayMontage_Floor)->Name("PlayMontage/floor");

} // namespace
