// Mixing 32 decoded voices for 10 s: the engine's mix (the effects bus and the reverb, the
// master bus, through the offline recording tap in video-frame steps) against miniaudio's own
// engine mixing the same sounds straight to its endpoint in the same steps. Loading is not
// timed. The peer runs with spatialisation off, as the engine's unplaced voices do, and (the
// second figure) with miniaudio's default, spatialisation on. Both sides then compare how many
// steps they mixed and how many of them sound.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "AudioBench.h"
#include "SameWork.h"
#include "audio/AudioSystem.h"

namespace {

constexpr int kVoices = 32;
constexpr int kFiles = 8;            // each file plays four times
constexpr std::int32_t kFrames = 480000;  // 10 s at 48 kHz
constexpr std::int32_t kStep = 800;  // one video frame at 60 a second

// Eight 10.5 s stereo 16-bit WAVs of different tones, written once.
const std::vector<std::string>& Sounds() {
    static const std::vector<std::string> files = benchpeer::ToneFiles("kx_audio_bench", kFiles, 504000, 2, 0.37f);
    return files;
}

void BM_EngineMixThroughTap(benchmark::State& state) {
    setenv("KX_AUDIO_NULL", "1", 1);
    std::vector<float> out;
    for (auto _ : state) {
        state.PauseTiming();
        kx::AudioSystem audio;
        audio.Init();
        audio.BeginRecording(true, 10.0, 0.0f, 0.0f);
        for (int v = 0; v < kVoices; ++v)
            audio.PlayAt(Sounds()[v % kFiles], 1.0f / kVoices, std::nullopt, kx::kBusEffects, {});
        benchpeer::MixedSteps mixed;
        state.ResumeTiming();
        for (std::int32_t done = 0; done < kFrames; done += kStep) {
            audio.ReadRecording(out, kStep);
            benchmark::DoNotOptimize(out.data());
            mixed.Add(out, 2 * kStep);
        }
        state.PauseTiming();
        audio.EndRecording();
        audio.Shutdown();
        state.ResumeTiming();
        if (!bench::SameWork(state, "Mix", mixed.Text())) break;
    }
}
BENCHMARK(BM_EngineMixThroughTap)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_MiniaudioEngineToEndpoint(benchmark::State& state) {
    const bool spatial = state.range(0) != 0;
    std::vector<float> out(2 * kStep);
    for (auto _ : state) {
        state.PauseTiming();
        {
            benchpeer::MiniaudioPeer peer(Sounds(), kVoices, 1.0f / kVoices);
            for (int v = 0; v < kVoices; ++v) {
                ma_sound_set_spatialization_enabled(&peer.sound(v), spatial ? MA_TRUE : MA_FALSE);
                ma_sound_start(&peer.sound(v));
            }
            benchpeer::MixedSteps mixed;
            state.ResumeTiming();
            for (std::int32_t done = 0; done < kFrames; done += kStep) {
                peer.Read(out, kStep);
                benchmark::DoNotOptimize(out.data());
                mixed.Add(out, 2 * kStep);
            }
            state.PauseTiming();
            if (!bench::SameWork(state, "Mix", mixed.Text())) break;
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_MiniaudioEngineToEndpoint)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3.0);

} // namespace
