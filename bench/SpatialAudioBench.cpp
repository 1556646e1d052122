// Sound in space for 10 s: 64 looping placed voices on a ring around a listener that walks
// through it, occlusion on (walls in a physics world) and the listener inside a reverb zone,
// mixed offline through the recording tap with the audio system's frame update every 1/60 s;
// against miniaudio's own engine mixing 64 spatialised sounds from the same places, its listener
// moved the same way, with no nodes of ours. Loading is not timed.
//
//   bench/ratios.py <build>/bench/bench_SpatialAudioBench quillmoor miniaudio
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "AudioBench.h"
#include "audio/AudioSystem.h"
#include "physics/PhysicsWorld.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/Components.h"
#include "scene/Scene.h"
#include "SameWork.h"

namespace {

constexpr int kVoices = 64;
constexpr int kFiles = 8;
constexpr std::int32_t kFrames = 480000;  // 10 s at 48 kHz
constexpr std::int32_t kStep = 800;       // one frame at 60 a second
constexpr float kFrameTime = 1.0f / 60.0f;

// Eight 2 s mono 16-bit WAVs of different tones, written once; the voices loop them.
const std::vector<std::string>& Sounds() {
    static const std::vector<std::string> files = benchpeer::ToneFiles("kx_spatial_bench", kFiles, 96000, 1, 0.3f);
    return files;
}

// Voice v's place: on a ring of 12 m, at ear height.
glm::vec3 Place(int v) {
    const float a = 6.2831853f * float(v) / float(kVoices);
    return {12.0f * std::cos(a), 1.5f, 12.0f * std::sin(a)};
}

// The listener at frame f: walking along x through the ring and back; and its velocity, which
// the peer is told as the audio system works it out, so both mixes apply doppler.
glm::vec3 Listener(std::int32_t frame) {
    return {8.0f * std::sin(float(frame) * kFrameTime * 0.5f), 1.5f, 0.0f};
}
glm::vec3 ListenerVelocity(std::int32_t frame) {
    return {4.0f * std::cos(float(frame) * kFrameTime * 0.5f), 0.0f, 0.0f};
}

// The mixes can't match sample for sample (occlusion, reverb and the mixers' own filters differ),
// so the two sides compare how much they mixed and that every step of it sounds.
using Mixed = benchpeer::MixedSteps;

// A scene of the voices, four walls across the ring and a reverb zone around its middle.
void BuildLevel(kx::Scene& scene, kx::PhysicsWorld& physics) {
    for (int v = 0; v < kVoices; ++v) {
        kx::Transform t;
        t.position = Place(v);
        const entt::entity e = scene.CreateEntity("speaker", t);
        kx::SoundSource s;
        s.sound = Sounds()[v % kFiles];
        s.loop = true;
        s.autoplay = true;
        s.radius = 6.0f;
        s.volume = 1.0f / 8.0f;
        scene.registry.emplace<kx::SoundSource>(e, s);
    }
    for (int w = 0; w < 4; ++w) {
        kx::Transform t;
        const float a = 1.5707963f * float(w);
        t.position = glm::vec3(9.0f * std::cos(a), 1.5f, 9.0f * std::sin(a));
        const entt::entity e = scene.CreateEntity("wall", t);
        kx::MeshRenderer renderer;
        const glm::vec3 half = w % 2 ? glm::vec3(4.0f, 3.0f, 0.1f) : glm::vec3(0.1f, 3.0f, 4.0f);
        renderer.parts.push_back(kx::MeshPart{kx::MakeBoxMesh(half, 1.0f), nullptr});
        scene.registry.emplace<kx::MeshRenderer>(e, std::move(renderer));
        kx::PhysicsBody body;
        body.shape = kx::BodyShape::Box;
        scene.registry.emplace<kx::PhysicsBody>(e, body);
    }
    kx::Transform zone_at;
    zone_at.scale = glm::vec3(10.0f);
    const entt::entity zone = scene.CreateEntity("hall", zone_at);
    kx::ReverbZone z;
    z.preset = "hall";
    scene.registry.emplace<kx::ReverbZone>(zone, z);
    scene.UpdateWorldTransforms();
    physics.BuildLevel(scene);
}

void BM_Quillmoor(benchmark::State& state) {
    setenv("KX_AUDIO_NULL", "1", 1);
    kx::GlRendererActive = false;
    std::vector<float> out;
    for (auto _ : state) {
        state.PauseTiming();
        kx::Scene scene;
        kx::PhysicsWorld physics;
        kx::AudioSystem audio;
        audio.Init();
        audio.BeginRecording(true, 10.0, 0.0f, 0.0f);
        BuildLevel(scene, physics);
        audio.StartLevel(scene);
        Mixed mixed;
        state.ResumeTiming();
        for (std::int32_t frame = 0; frame * kStep < kFrames; ++frame) {
            audio.Update(scene, Listener(frame), glm::vec3(0.0f, 0.0f, -1.0f), kFrameTime, &physics);
            audio.ReadRecording(out, kStep);
            benchmark::DoNotOptimize(out.data());
            mixed.Add(out, 2 * kStep);
        }
        state.PauseTiming();
        audio.EndRecording();
        audio.Shutdown();
        state.ResumeTiming();
        if (!bench::SameWork(state, "SpatialMix", mixed.Text())) break;
    }
}
BENCHMARK(BM_Quillmoor)->Name("SpatialMix/quillmoor")->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_Miniaudio(benchmark::State& state) {
    std::vector<float> out(2 * kStep);
    for (auto _ : state) {
        state.PauseTiming();
        {
            benchpeer::MiniaudioPeer peer(Sounds(), kVoices, 1.0f / 8.0f);
            for (int v = 0; v < kVoices; ++v) {
                ma_sound& sound = peer.sound(v);
                const glm::vec3 p = Place(v);
                ma_sound_set_position(&sound, p.x, p.y, p.z);
                ma_sound_set_min_distance(&sound, 1.5f);
                ma_sound_set_max_distance(&sound, 24.0f);
                ma_sound_set_looping(&sound, MA_TRUE);
                ma_sound_start(&sound);
            }
            Mixed mixed;
            state.ResumeTiming();
            for (std::int32_t frame = 0; frame * kStep < kFrames; ++frame) {
                const glm::vec3 at = Listener(frame);
                ma_engine_listener_set_position(&peer.engine(), 0, at.x, at.y, at.z);
                const glm::vec3 velocity = ListenerVelocity(frame);
                ma_engine_listener_set_direction(&peer.engine(), 0, 0.0f, 0.0f, -1.0f);
                ma_engine_listener_set_velocity(&peer.engine(), 0, velocity.x, velocity.y, velocity.z);
                peer.Read(out, kStep);
                benchmark::DoNotOptimize(out.data());
                mixed.Add(out, 2 * kStep);
            }
            state.PauseTiming();
            if (!bench::SameWork(state, "SpatialMix", mixed.Text())) break;
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Miniaudio)->Name("SpatialMix/miniaudio")->Unit(benchmark::kMillisecond)->MinTime(3.0);

} // namespace
