// Mixing 32 decoded voices for 10 s: the engine's mix (the effects bus and the reverb, the
// master bus, through the offline recording tap in video-frame steps) against miniaudio's own
// engine mixing the same sounds straight to its endpoint in the same steps. Loading is not
// timed. The peer runs with spatialisation off, as the engine's unplaced voices do, and (the
// second figure) with miniaudio's default, spatialisation on.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <miniaudio.h>

#include "../tests/audio/WavFile.h"
#include "audio/AudioSystem.h"

namespace {

constexpr int kVoices = 32;
constexpr int kFiles = 8;            // each file plays four times
constexpr std::int32_t kFrames = 480000;  // 10 s at 48 kHz
constexpr std::int32_t kStep = 800;  // one video frame at 60 a second

// Eight 10.5 s stereo 16-bit WAVs of different tones, written once.
const std::vector<std::string>& Sounds() {
    static const std::vector<std::string> files = [] {
        std::vector<std::string> paths;
        const std::filesystem::path folder = std::filesystem::temp_directory_path() / "kx_audio_bench";
        std::filesystem::create_directories(folder);
        for (int i = 0; i < kFiles; ++i) {
            const std::filesystem::path path = folder / ("tone" + std::to_string(i) + ".wav");
            wavfile::WriteWav(path, 48000, 2, 504000, [i](std::uint32_t f, std::uint16_t c) {
                return 0.37f * static_cast<float>(std::sin(6.283185307 * (220.0 + 55.0 * i + c) * f / 48000.0));
            });
            paths.push_back(path.string());
        }
        return paths;
    }();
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
        state.ResumeTiming();
        for (std::int32_t done = 0; done < kFrames; done += kStep) {
            audio.ReadRecording(out, kStep);
            benchmark::DoNotOptimize(out.data());
        }
        state.PauseTiming();
        audio.EndRecording();
        audio.Shutdown();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_EngineMixThroughTap)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_MiniaudioEngineToEndpoint(benchmark::State& state) {
    const bool spatial = state.range(0) != 0;
    std::vector<float> out(2 * kStep);
    for (auto _ : state) {
        state.PauseTiming();
        ma_engine_config config = ma_engine_config_init();
        config.noDevice = MA_TRUE;
        config.channels = 2;
        config.sampleRate = 48000;
        config.listenerCount = 1;
        ma_engine engine;
        ma_engine_init(&config, &engine);
        std::vector<ma_sound> sounds(kVoices);
        for (int v = 0; v < kVoices; ++v) {
            ma_sound_init_from_file(&engine, Sounds()[v % kFiles].c_str(), MA_SOUND_FLAG_DECODE, nullptr, nullptr,
                                    &sounds[v]);
            ma_sound_set_volume(&sounds[v], 1.0f / kVoices);
            ma_sound_set_spatialization_enabled(&sounds[v], spatial ? MA_TRUE : MA_FALSE);
            ma_sound_start(&sounds[v]);
        }
        state.ResumeTiming();
        for (std::int32_t done = 0; done < kFrames; done += kStep) {
            ma_engine_read_pcm_frames(&engine, out.data(), kStep, nullptr);
            benchmark::DoNotOptimize(out.data());
        }
        state.PauseTiming();
        for (ma_sound& s : sounds) ma_sound_uninit(&s);
        ma_engine_uninit(&engine);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_MiniaudioEngineToEndpoint)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3.0);

} // namespace
