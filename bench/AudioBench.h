#pragma once
// What the audio benchmarks share: their sound files, and their peer, miniaudio's own engine
// without a device (2 channels at 48 kHz, one listener), its sounds decoded whole from files and
// mixed straight to its endpoint.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <miniaudio.h>

#include "../tests/audio/WavFile.h"

namespace benchpeer {

// What an audio pair compares when its two mixes can't match sample for sample: how many steps
// each mixed, and how many of them sound.
struct MixedSteps {
    int steps = 0, sounding = 0;
    void Add(const std::vector<float>& out, std::size_t samples) {
        ++steps;
        for (std::size_t i = 0; i < samples && i < out.size(); ++i)
            if (std::fabs(out[i]) > 1e-4f) {
                ++sounding;
                return;
            }
    }
    std::string Text() const { return std::to_string(steps) + " steps mixed, " + std::to_string(sounding) + " sounding"; }
    double SoundingShare() const { return steps ? double(sounding) / steps : 0.0; }
};

// `count` 16-bit WAVs at 48 kHz in the temporary folder's `folder`: file i holds a tone of
// 220 + 55 i Hz (1 Hz more on each further channel) at `amplitude`.
inline std::vector<std::string> ToneFiles(const char* folder, int count, std::uint32_t frames, std::uint16_t channels,
                                          float amplitude) {
    std::vector<std::string> paths;
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / folder;
    std::filesystem::create_directories(dir);
    for (int i = 0; i < count; ++i) {
        const std::filesystem::path path = dir / ("tone" + std::to_string(i) + ".wav");
        wavfile::WriteWav(path, 48000, channels, frames, [=](std::uint32_t f, std::uint16_t c) {
            return amplitude * static_cast<float>(std::sin(6.283185307 * (220.0 + 55.0 * i + c) * f / 48000.0));
        });
        paths.push_back(path.string());
    }
    return paths;
}

class MiniaudioPeer {
public:
    // `count` sounds, the files taken in turn, each at `volume`, not started; decoded whole, with
    // any further sound flags.
    MiniaudioPeer(const std::vector<std::string>& files, int count, float volume, ma_uint32 flags = 0)
        : sounds_(std::size_t(count)) {
        ma_engine_config config = ma_engine_config_init();
        config.noDevice = MA_TRUE;
        config.channels = 2;
        config.sampleRate = 48000;
        config.listenerCount = 1;
        ma_engine_init(&config, &engine_);
        for (std::size_t v = 0; v < sounds_.size(); ++v) {
            ma_sound_init_from_file(&engine_, files[v % files.size()].c_str(), MA_SOUND_FLAG_DECODE | flags, nullptr,
                                    nullptr, &sounds_[v]);
            ma_sound_set_volume(&sounds_[v], volume);
        }
    }
    ~MiniaudioPeer() {
        for (ma_sound& s : sounds_) ma_sound_uninit(&s);
        ma_engine_uninit(&engine_);
    }
    MiniaudioPeer(const MiniaudioPeer&) = delete;
    MiniaudioPeer& operator=(const MiniaudioPeer&) = delete;

    ma_engine& engine() { return engine_; }
    ma_sound& sound(int v) { return sounds_[std::size_t(v)]; }
    void Read(std::vector<float>& out, ma_uint32 frames) {
        ma_engine_read_pcm_frames(&engine_, out.data(), frames, nullptr);
    }

private:
    ma_engine engine_{};
    std::vector<ma_sound> sounds_;
};

} // namespace benchpeer
