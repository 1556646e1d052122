// A score of 8 decoded layers at 120 bpm with a ducking stinger on every beat, mixed offline
// through the recording tap for 60 s in video-frame steps with the audio update after each,
// against miniaudio's own engine looping the same 8 decoded sounds to its endpoint and setting
// their volumes every step (with its default resampling sounds, and the second figure with
// pitch switched off, as the engine's music sounds have it). Loading is not timed.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "SameWork.h"
#include "AudioBench.h"
#include "audio/AudioSystem.h"
#include "scene/Scene.h"

namespace {

constexpr int kLayers = 8;
constexpr std::int32_t kFrames = 48000 * 60;  // 60 s at 48 kHz
constexpr std::int32_t kStep = 800;           // one video frame at 60 a second
constexpr float kDt = 1.0f / 60.0f;

// Eight 4 s stereo loops (two bars at 120 bpm) and a quarter-second stinger, written once.
const std::vector<std::string>& Layers() {
    static const std::vector<std::string> files = benchpeer::ToneFiles("kx_score_bench", kLayers, 192000, 2, 0.1f);
    return files;
}
const std::string& StingerFile() {
    static const std::string file = benchpeer::ToneFiles("kx_score_bench_stinger", 1, 12000, 2, 0.2f)[0];
    return file;
}

// The score and miniaudio's layers mix as many steps, and sound in all but the few the two
// start with at their own fade-in (within 1 %).
bool SameMix(benchmark::State& state, const benchpeer::MixedSteps& mixed) {
    return bench::SameWork(state, "ScoreMix steps", mixed.steps) &&
           bench::SameWork(state, "ScoreMix sounding", mixed.SoundingShare(), 0.01);
}

void BM_ScoreWithStingersThroughTap(benchmark::State& state) {
    setenv("KX_AUDIO_NULL", "1", 1);
    kx::Scene scene;
    std::vector<float> out;
    for (auto _ : state) {
        state.PauseTiming();
        kx::AudioSystem audio;
        audio.Init();
        audio.BeginRecording(true, 61.0, 0.0f, 0.0f);
        kx::Score score;
        score.name = "bench";
        score.bpm = 120.0f;
        for (int i = 0; i < kLayers; ++i) {
            kx::ScoreLayer layer;
            layer.name = "layer" + std::to_string(i);
            layer.file = Layers()[std::size_t(i)];
            layer.fade_in[0] = 0.1f * float(i);
            layer.fade_in[1] = 0.1f * float(i) + 0.2f;
            score.layers.push_back(layer);
        }
        score.stingers.push_back({"hit", StingerFile(), 1.0f, 1, 0.5f});
        audio.DefineScore(score);
        audio.PlayScore("bench", "", 0.5f);
        benchpeer::MixedSteps mixed;
        state.ResumeTiming();
        std::int32_t beat = -1;
        for (std::int32_t done = 0; done < kFrames; done += kStep) {
            audio.ReadRecording(out, kStep);
            benchmark::DoNotOptimize(out.data());
            mixed.Add(out, 2 * kStep);
            const std::int32_t now = std::int32_t(audio.ScoreInfo().beats);
            if (now != beat) {
                beat = now;
                audio.PlayStinger("hit", 1);
                audio.SetIntensity(0.5f + 0.5f * std::sin(0.3f * float(now)), false);
            }
            audio.Update(scene, glm::vec3(0.0f), glm::vec3(0, 0, -1), kDt, nullptr);
        }
        state.PauseTiming();
        audio.EndRecording();
        audio.Shutdown();
        state.ResumeTiming();
        if (!SameMix(state, mixed)) break;
    }
}
BENCHMARK(BM_ScoreWithStingersThroughTap)->Unit(benchmark::kMillisecond)->MinTime(5.0);

void BM_MiniaudioLayersWithVolumes(benchmark::State& state) {
    std::vector<float> out(2 * kStep);
    for (auto _ : state) {
        state.PauseTiming();
        {
            benchpeer::MiniaudioPeer peer(Layers(), kLayers, 0.0f, state.range(0) ? MA_SOUND_FLAG_NO_PITCH : 0);
            const ma_uint64 start = ma_engine_get_time_in_pcm_frames(&peer.engine()) + 1440;
            for (int v = 0; v < kLayers; ++v) {
                ma_sound_set_looping(&peer.sound(v), MA_TRUE);
                ma_sound_set_spatialization_enabled(&peer.sound(v), MA_FALSE);
                ma_sound_set_start_time_in_pcm_frames(&peer.sound(v), start);
                ma_sound_start(&peer.sound(v));
            }
            benchpeer::MixedSteps mixed;
            state.ResumeTiming();
            float t = 0.0f;
            for (std::int32_t done = 0; done < kFrames; done += kStep) {
                peer.Read(out, kStep);
                benchmark::DoNotOptimize(out.data());
                mixed.Add(out, 2 * kStep);
                t += kDt;
                for (int v = 0; v < kLayers; ++v)
                    ma_sound_set_volume(&peer.sound(v), 0.6f * (0.5f + 0.5f * std::sin(t + float(v))));
            }
            state.PauseTiming();
            if (!SameMix(state, mixed)) break;
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_MiniaudioLayersWithVolumes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(5.0);

} // namespace
