#pragma once
// A 16-bit PCM WAV written on the spot, for the audio tests and the end-to-end runs.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

namespace wavfile {

// A 16-bit PCM WAV of `frames` frames; sample(frame, channel) gives values in -1..1.
inline void WriteWav(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels, std::uint32_t frames,
                     const std::function<float(std::uint32_t, std::uint16_t)>& sample) {
    std::vector<std::int16_t> data(std::size_t(frames) * channels);
    for (std::uint32_t f = 0; f < frames; ++f)
        for (std::uint16_t c = 0; c < channels; ++c)
            data[std::size_t(f) * channels + c] =
                static_cast<std::int16_t>(std::lround(std::clamp(sample(f, c), -1.0f, 1.0f) * 32767.0f));
    const std::uint32_t bytes = static_cast<std::uint32_t>(data.size() * 2);
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(channels);
    u32(rate);
    u32(rate * channels * 2);
    u16(static_cast<std::uint16_t>(channels * 2));
    u16(16);
    out.write("data", 4);
    u32(bytes);
    out.write(reinterpret_cast<const char*>(data.data()), bytes);
}

} // namespace wavfile
