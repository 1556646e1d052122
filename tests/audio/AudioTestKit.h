#pragma once
// Shared by the audio tests: WAV files written on the spot, a mixer on the silent device with
// an offline recording tap to read what it mixes, and measures of the samples read.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../base/TempFolder.h"
#include "WavFile.h"
#include "audio/AudioImpl.h"
#include "audio/AudioSystem.h"

namespace audiotest {

namespace fs = std::filesystem;
using wavfile::WriteWav;

inline const fs::path kSounds = fs::path(KX_TEST_DATA_DIR) / "sounds";

// The value a 16-bit WAV holds for `v`, as miniaudio decodes it.
inline float Quantised(float v) { return static_cast<float>(std::lround(v * 32767.0f)) / 32768.0f; }

inline double Rms(const std::vector<float>& s, std::size_t first, std::size_t count, int channel) {
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) sum += double(s[2 * (first + i) + channel]) * s[2 * (first + i) + channel];
    return count ? std::sqrt(sum / double(count)) : 0.0;
}

// Frequency from upward zero crossings over `count` frames of one channel.
inline double Frequency(const std::vector<float>& s, std::size_t first, std::size_t count, int channel,
                        double rate = 48000.0) {
    int crossings = 0;
    for (std::size_t i = first + 1; i < first + count; ++i)
        if (s[2 * (i - 1) + channel] < 0.0f && s[2 * i + channel] >= 0.0f) ++crossings;
    return crossings * rate / double(count);
}

// A mixer on the silent device (the tests never reach a sound card), its files in a fresh
// folder, and the offline tap armed by Render's first call.
class Mixer : public ::testing::Test {
protected:
    void SetUp() override {
        env_.Save("KX_AUDIO_NULL");
        setenv("KX_AUDIO_NULL", "1", 1);
        folder_ = coretest::FreshTempFolder("kx-audio-");
        ASSERT_TRUE(audio_.Init());
    }
    void TearDown() override {
        audio_.EndRecording();
        audio_.Shutdown();
        fs::remove_all(folder_);
    }

    kx::AudioSystem::Impl& Impl() { return *audio_.impl(); }
    std::string File(const std::string& name) const { return (folder_ / name).string(); }

    // The next `frames` frames of the mix, rendered offline (from the moment of the first call
    // on, in one long recording without fades).
    // Stops the silent device and starts the offline mix. A test that reads where a sound has got
    // to calls it before the sound starts, so the device's own thread can't advance the mix
    // between the test's calls: what the test renders is all that plays.
    void StartOfflineMix() {
        if (!recording_) {
            audio_.BeginRecording(true, 3600.0, 0.0f, 0.0f);
            recording_ = true;
        }
    }
    std::vector<float> Render(std::int32_t frames) {
        StartOfflineMix();
        std::vector<float> out;
        EXPECT_TRUE(audio_.ReadRecording(out, frames));
        return out;
    }

    kx::AudioSystem audio_;
    fs::path folder_;
    coretest::SavedEnv env_;
    bool recording_ = false;
};

} // namespace audiotest
