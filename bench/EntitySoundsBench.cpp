// Sound and lamp members through the binding layer against hand-written lua_CFunctions doing the
// same component work: `h.pitch = x` on a SoundHandle, a read of `e.sound_occlusion` and
// `e.light_spot_size = x`; and `play_sound` of a one-shot against a direct AudioSystem::PlayAt of
// the resolved path. The peer is what one writes by hand: a userdata with a plain metatable
// whose __index and __newindex pick the key by name, luaL_checkudata and luaL_checknumber on
// every operand, then the body. The mixer runs on the silent device.
//
//   bench/ratios.py build/bench/bench_EntitySoundsBench binding peer
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "audio/AudioImpl.h"
#include "audio/AudioSystem.h"
#include "render_data/RenderFlags.h"
#include "scene/Camera.h"
#include "scene/components/Render.h"
#include "scene/components/Audio.h"
#include "scene/Scene.h"
#include "LuaLoop.h"
#include "SameWork.h"
#include "PeerEntity.h"
#include "script/GameContext.h"
#include "script/ScriptConversions.h"
#include "script/ScriptHost.h"
#include "script/ScriptSystem.h"

namespace {

namespace fs = std::filesystem;

constexpr int kCallsPerRun = 1000;
constexpr int kSoundsPerRun = 50;  // one-shots pile up until the mixer frees them: a run clears them
constexpr const char* kPeerEntity = "PeerEntity";

kx::ScriptSystem::Impl* gHost = nullptr;

// ---- the hand-written peer

entt::entity PeerCheck(lua_State* L, int index) { return bench::PeerCheck(L, index, kPeerEntity); }

int PeerNewIndex(lua_State* L) {
    const entt::entity self = PeerCheck(L, 1);
    const char* key = luaL_checkstring(L, 2);
    const float value = static_cast<float>(luaL_checknumber(L, 3));
    kx::Registry& registry = gHost->scene()->registry;
    if (std::strcmp(key, "pitch") == 0) {
        kx::SoundSource* source = registry.valid(self) ? registry.try_get<kx::SoundSource>(self) : nullptr;
        if (!source || !std::isfinite(value)) return 0;
        source->pitch = std::clamp(value, 0.05f, 8.0f);
        gHost->context->audio->SetPitch(source->voice, source->pitch);
        return 0;
    }
    if (std::strcmp(key, "light_spot_size") == 0) {
        kx::Light* light = gHost->EntityAlive(self) ? registry.try_get<kx::Light>(self) : nullptr;
        if (!light || !std::isfinite(value)) return 0;
        const float half = std::clamp(value, 1.0f, 180.0f) * 3.14159265f / 180.0f * 0.5f;
        const float blend = light->outer_cone > 0.0f ? 1.0f - light->inner_cone / light->outer_cone : 0.0f;
        light->inner_cone = (1.0f - blend) * half;
        light->outer_cone = half;
        return 0;
    }
    return luaL_error(L, "no such property");
}

void Field(lua_State* L, const char* key, double value) {
    lua_pushnumber(L, value);
    lua_setfield(L, -2, key);
}

int PeerIndex(lua_State* L) {
    const entt::entity self = PeerCheck(L, 1);
    const char* key = luaL_checkstring(L, 2);
    if (std::strcmp(key, "sound_occlusion") != 0) return luaL_error(L, "no such property");
    const kx::SoundSource* source =
        gHost->EntityAlive(self) ? gHost->scene()->registry.try_get<kx::SoundSource>(self) : nullptr;
    const kx::OcclusionState o = source ? gHost->context->audio->OcclusionInfo(source->voice) : kx::OcclusionState{};
    static const char* const kRoutes[] = {"straight", "walls", "doorways", "sealed"};
    lua_createtable(L, 0, 12);
    Field(L, "walls", o.walls);
    Field(L, "target", o.target);
    Field(L, "volume", o.volume);
    Field(L, "cutoff", o.cutoff);
    lua_pushstring(L, kRoutes[std::clamp(o.route, 0, 3)]);
    lua_setfield(L, -2, "route");
    lua_pushinteger(L, o.portals);
    lua_setfield(L, -2, "portals");
    Field(L, "path", o.path);
    Field(L, "bend", o.bend);
    Field(L, "sealed", o.sealed);
    kx::PushVec3(L, kx::ToScriptAxes(o.apparent));
    lua_setfield(L, -2, "apparent");
    Field(L, "air", o.air);
    Field(L, "filter", o.filter);
    return 1;
}

void RegisterPeer(lua_State* L) {
    luaL_newmetatable(L, kPeerEntity);
    lua_pushcfunction(L, &PeerIndex);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, &PeerNewIndex);
    lua_setfield(L, -2, "__newindex");
    lua_pop(L, 1);
}

void PushPeer(lua_State* L, entt::entity e) { bench::PushPeerEntity(L, e, kPeerEntity); }

// ---- the level and the loops

// A lamp that is a spot, a level speaker that loops a short tone, and a looping script sound
// held by the SoundHandle `h`.
struct Level {
    kx::Scene scene;
    kx::Camera camera;
    kx::AudioSystem audio;
    kx::GameContext context;
    kx::ScriptSystem scripts;
    fs::path folder;
    entt::entity spot = entt::null;
    entt::entity speaker = entt::null;
    entt::entity sound = entt::null;

    Level() {
        kx::GlRendererActive = false;
        setenv("KX_AUDIO_NULL", "1", 1);
        folder = fs::temp_directory_path() / ("kx_sounds_bench_" + std::to_string(::getpid()));
        fs::create_directories(folder);
        WriteTone(folder / "tone.wav");
        audio.Init();
        context.scene = &scene;
        context.camera = &camera;
        context.audio = &audio;
        scene.level_folder = folder.string();
        spot = scene.CreateEntity("Spot");
        kx::Light light;
        light.kind = kx::LightKind::Spot;
        scene.registry.emplace<kx::Light>(spot, light);
        speaker = scene.CreateEntity("Speaker");
        kx::SoundSource source;
        source.sound = (folder / "tone.wav").string();
        source.loop = true;
        source.autoplay = true;
        scene.registry.emplace<kx::SoundSource>(speaker, source);
        audio.StartLevel(scene);
        scripts.Start(context);
        gHost = scripts.impl();
        lua_State* L = gHost->L();
        RegisterPeer(L);
        luaL_dostring(L, "h = play_sound('tone.wav', 1, nil, {loop = true})");
        sound = scene.FindEntity("script_sound");
        kx::ScriptSystem::Impl::EntityObject(L, spot);
        lua_setglobal(L, "spot");
        kx::ScriptSystem::Impl::EntityObject(L, speaker);
        lua_setglobal(L, "speaker");
        PushPeer(L, spot);
        lua_setglobal(L, "pspot");
        PushPeer(L, speaker);
        lua_setglobal(L, "pspeaker");
        PushPeer(L, sound);
        lua_setglobal(L, "ph");
    }
    ~Level() {
        scripts.Stop();
        audio.Shutdown();
        gHost = nullptr;
        fs::remove_all(folder);
    }

    // A tenth of a second of a 16-bit mono tone at 48 kHz.
    static void WriteTone(const fs::path& path) {
        const uint32_t frames = 4800, bytes = frames * 2;
        std::ofstream out(path, std::ios::binary);
        const auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
        const auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
        out.write("RIFF", 4);
        u32(36 + bytes);
        out.write("WAVEfmt ", 8);
        u32(16);
        u16(1);
        u16(1);
        u32(48000);
        u32(96000);
        u16(2);
        u16(16);
        out.write("data", 4);
        u32(bytes);
        for (uint32_t f = 0; f < frames; ++f) u16(static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(0.06 * f))));
    }
};

// Runs `body` (Lua statements over the globals) `calls` times an iteration; `between` runs
// outside the timing after each iteration.
template <class Between>
void RunLoop(benchmark::State& state, const char* body, int calls, Between between) {
    lua_State* L = gHost->L();
    const int loop = bench::CompileLuaLoop(state, L, "local h, ph, spot, pspot, speaker, pspeaker = h, ph, spot, pspot, speaker, pspeaker", body, calls);
    if (loop == LUA_NOREF) return;
    bench::TimeLuaLoop(state, L, loop, calls, [&] { between(state); });
}

constexpr const char* kPrelude = "local h, ph, spot, pspot, speaker, pspeaker = h, ph, spot, pspot, speaker, pspeaker";

// What the members touch: the script sound's pitch, the spot's cones and the one-shots playing.
std::string LevelState(Level& level) {
    const kx::Registry& registry = level.scene.registry;
    const kx::Light& light = registry.get<kx::Light>(level.spot);
    std::string text = "pitch " + std::to_string(registry.get<kx::SoundSource>(level.sound).pitch) + " cones " +
                       std::to_string(light.inner_cone) + " " + std::to_string(light.outer_cone) + " one-shots " +
                       std::to_string(level.audio.impl()->one_shots.size());
    return text;
}

// A Lua value as text, a table's fields in the order of their keys.
constexpr const char* kShow =
    "(function(value) local function show(x) if type(x) ~= 'table' then return tostring(x) end "
    "local fields = {} for k, v in pairs(x) do fields[#fields + 1] = tostring(k) .. '=' .. show(v) end "
    "table.sort(fields) return '{' .. table.concat(fields, ',') .. '}' end return show(value) end)";

// One run of `body` on a fresh level after the timing: what it read (its local `o`) and the
// level's state after it.
std::string CheckBody(const char* body) {
    Level level;
    const std::string result = bench::LuaResult(gHost->L(), std::string(kPrelude) + " local o", body, std::string(kShow) + "(o)");
    return result + " | " + LevelState(level);
}

void Pair(benchmark::State& state, const char* pair, const char* body) {
    {
        Level level;
        RunLoop(state, body, kCallsPerRun, [](benchmark::State&) {});
    }
    bench::SameWork(state, pair, CheckBody(body));
}

void ClearOneShots(benchmark::State& state, Level& level) {
    state.PauseTiming();
    level.audio.impl()->one_shots.clear();
    state.ResumeTiming();
}

void BM_PitchWrite_Binding(benchmark::State& state) { Pair(state, "PitchWrite", "h.pitch = 1.5"); }
void BM_PitchWrite_Peer(benchmark::State& state) { Pair(state, "PitchWrite", "ph.pitch = 1.5"); }
void BM_OcclusionRead_Binding(benchmark::State& state) { Pair(state, "OcclusionRead", "local o = speaker.sound_occlusion"); }
void BM_OcclusionRead_Peer(benchmark::State& state) { Pair(state, "OcclusionRead", "local o = pspeaker.sound_occlusion"); }
void BM_SpotSizeWrite_Binding(benchmark::State& state) { Pair(state, "SpotSizeWrite", "spot.light_spot_size = 45"); }
void BM_SpotSizeWrite_Peer(benchmark::State& state) { Pair(state, "SpotSizeWrite", "pspot.light_spot_size = 45"); }

void BM_OneShot_Binding(benchmark::State& state) {
    {
        Level level;
        RunLoop(state, "play_sound('tone.wav')", kSoundsPerRun, [&](benchmark::State& s) { ClearOneShots(s, level); });
    }
    bench::SameWork(state, "OneShot", CheckBody("play_sound('tone.wav')"));
}

void BM_OneShot_Peer(benchmark::State& state) {
    {
        Level level;
        const std::string path = (level.folder / "tone.wav").string();
        for (auto _ : state) {
            for (int i = 0; i < kSoundsPerRun; ++i) level.audio.PlayAt(path, 1.0f, std::nullopt, kx::kBusEffects, {});
            ClearOneShots(state, level);
        }
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSoundsPerRun);
    }
    Level fresh;
    fresh.audio.PlayAt((fresh.folder / "tone.wav").string(), 1.0f, std::nullopt, kx::kBusEffects, {});
    bench::SameWork(state, "OneShot", "nil | " + LevelState(fresh));
}

// Named in pairs for bench/ratios.py: <operation>/binding and <operation>/peer.
BENCHMARK(BM_PitchWrite_Binding)->Name("PitchWrite/binding");
BENCHMARK(BM_PitchWrite_Peer)->Name("PitchWrite/peer");
BENCHMARK(BM_OcclusionRead_Binding)->Name("OcclusionRead/binding");
BENCHMARK(BM_OcclusionRead_Peer)->Name("OcclusionRead/peer");
BENCHMARK(BM_SpotSizeWrite_Binding)->Name("SpotSizeWrite/binding");
BENCHMARK(BM_SpotSizeWrite_Peer)->Name("SpotSizeWrite/peer");
BENCHMARK(BM_OneShot_Binding)->Name("OneShot/binding");
BENCHMARK(BM_OneShot_Peer)->Name("OneShot/peer");

} // namespace
