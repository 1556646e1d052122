#pragma once
// The amplitude of one frequency in one channel of interleaved stereo samples at 48 kHz (the
// Goertzel filter), for mixes of several tones: the audio tests and the end-to-end runs.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace goertzel {

inline double Amplitude(const std::vector<float>& s, std::size_t first, std::size_t count, double hz, int channel = 0) {
    const double w = 2.0 * 3.14159265358979323846 * hz / 48000.0, c = 2.0 * std::cos(w);
    double a = 0.0, b = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double x = s[2 * (first + i) + std::size_t(channel)] + c * a - b;
        b = a;
        a = x;
    }
    return 2.0 * std::sqrt(std::max(0.0, a * a + b * b - c * a * b)) / double(count);
}

} // namespace goertzel
