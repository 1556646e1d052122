// Lip sync from sound: loudness and four band energies every 20 ms, each window a viseme frame,
// short dips between loud stretches closed into "MBP".
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "audio/SoundDecode.h"
#include "base/Log.h"
#include "gameplay/LipSync.h"

namespace kx {

namespace {

constexpr std::uint32_t kAnalysisRate = 16000;
constexpr std::size_t kLongestAnalysis = 9600000;   // 600 s at 16 kHz
constexpr float kFramesPerSecond = 50.0f;
constexpr double kPi = 3.14159265358979323846;

// rms, then the squared outputs of the three band-passes and the high-pass summed over a window.
struct WindowMeasure {
    float rms = 0.0f;
    std::array<float, 4> energy{};
};

// The order is fixed, since ClassifyWindow reads energy[0] to energy[3] in these positions. The
// high-pass cutoff is 3500 Hz at 16 kHz, and at lower rates it drops to 0.4 of the rate (1600 Hz
// at 4 kHz) so it stays under half the sample rate.
std::array<Biquad, 4> AnalysisFilters(float fs) {
    return {BandPassBiquad(fs, 150.0f, 500.0f), BandPassBiquad(fs, 500.0f, 1000.0f),
            BandPassBiquad(fs, 1000.0f, 2500.0f), HighPassBiquad(fs, std::min(0.4f * fs, 3500.0f))};
}

std::vector<WindowMeasure> MeasureWindows(const float* x, std::size_t n, float fs) {
    // One set of filters runs through the whole sound, so their history carries over from window
    // to window. Starting them afresh in each window would add a transient to its energies.
    std::array<Biquad, 4> filters = AnalysisFilters(fs);
    // 320 samples at 16 kHz. The minimum of 1 keeps the loop below advancing.
    const std::size_t hop = std::max<std::size_t>(1, static_cast<std::size_t>(fs / kFramesPerSecond));
    std::vector<WindowMeasure> windows;
    windows.reserve(n / hop + 1);
    for (std::size_t start = 0; start < n; start += hop) {
        // The last window may be shorter. Its rms divides by its own length, and its energy sums
        // need no scaling because ClassifyWindow compares only their shares.
        const std::size_t end = std::min(start + hop, n);
        WindowMeasure m;
        double squares = 0.0;
        for (std::size_t i = start; i < end; ++i) {
            const float s = x[i];
            squares += static_cast<double>(s) * s;
            for (std::size_t f = 0; f < filters.size(); ++f) {
                const float y = filters[f].Step(s);
                m.energy[f] += y * y;
            }
        }
        m.rms = static_cast<float>(std::sqrt(squares / static_cast<double>(end - start)));
        windows.push_back(m);
    }
    return windows;
}

// The 95th percentile of the audible windows' rms, never below 0.0001.
float ReferenceLoudness(const std::vector<WindowMeasure>& windows) {
    std::vector<float> audible;
    for (const WindowMeasure& w : windows)
        if (w.rms > 0.0001f) audible.push_back(w.rms);
    float value = 0.0f;
    if (!audible.empty()) {
        const std::size_t m = audible.size();
        // The rank is rounded to the nearest: 100 audible windows give 99 * 0.95 + 0.5 = 94.55, so
        // index 94, and a single window gives index 0.
        const std::size_t rank = std::min(static_cast<std::size_t>(static_cast<double>(m - 1) * 0.95 + 0.5), m - 1);
        std::nth_element(audible.begin(), audible.begin() + static_cast<std::ptrdiff_t>(rank), audible.end());
        value = audible[rank];
    }
    // The floor keeps the caller's division by this value defined when no window is audible.
    return std::max(0.0001f, value);
}

// Judges by each band's share of the total, so the result doesn't depend on volume. The tests run
// in order and the first match wins: shares of 0.5, 0.35, 0.1, 0.05 give 4, while 0.45, 0.25, 0.2,
// 0.1 pass every test and end at 6.
int ClassifyWindow(const WindowMeasure& m) {
    const auto& e = m.energy;
    // The tiny addend prevents 0 / 0 for a window without energy.
    const double c = static_cast<double>(e[0]) + e[1] + e[2] + e[3] + 1e-12;
    const double s1 = e[0] / c, s2 = e[1] / c, s3 = e[2] / c, s4 = e[3] / c;
    if (s4 > 0.5) return s4 > 0.68 ? 3 : 2;
    if (s3 > 0.18 && s2 < 0.2) return 5;
    if (s2 >= 0.3 && s3 >= 0.08) return 4;
    if (s1 > 0.6 && s2 < 0.25 && s3 < 0.18) return 7;
    return 6;
}

LipSyncFrame FrameOfWindow(const WindowMeasure& m, float loud) {
    LipSyncFrame frame;
    frame.loud = loud;
    // Too quiet to classify: the frame stays at rest but keeps its loudness, which CloseDips reads
    // later.
    if (loud < 0.08f) return frame;
    const int v = ClassifyWindow(m);
    frame.viseme = static_cast<std::uint8_t>(v);
    // Full strength is reached from a loudness of 0.625.
    frame.strength = std::clamp(1.6f * loud, 0.0f, 1.0f);
    // The power below 1 lifts quiet frames: loudness 0.5 becomes about 0.574, so viseme 4 opens to
    // about 0.66.
    frame.open = std::clamp(std::pow(loud, 0.8f) * kVisemeJaw[v] * 1.15f, 0.0f, 1.0f);
    if (v == 2 || v == 3) frame.open = std::max(0.15f * loud, frame.open);
    return frame;
}

// Both ends are inclusive and cut to the track, so callers may pass positions outside it; an empty
// range gives 0.
float LoudestIn(const std::vector<LipSyncFrame>& frames, std::ptrdiff_t from, std::ptrdiff_t to) {
    float best = 0.0f;
    for (std::ptrdiff_t j = std::max<std::ptrdiff_t>(from, 0); j <= to && j < static_cast<std::ptrdiff_t>(frames.size()); ++j)
        best = std::max(best, frames[static_cast<std::size_t>(j)].loud);
    return best;
}

// A short dip between loud stretches is the lips meeting.
void CloseDips(std::vector<LipSyncFrame>& frames) {
    // 6 frames, or 120 ms, searched on each side.
    const std::ptrdiff_t k = static_cast<std::ptrdiff_t>(kFramesPerSecond * 0.12f);
    const std::ptrdiff_t count = static_cast<std::ptrdiff_t>(frames.size());
    for (std::ptrdiff_t j = 1; j + 1 < count; ++j) {
        const float v = frames[static_cast<std::size_t>(j)].loud;
        if (v > 0.3f || v > frames[static_cast<std::size_t>(j - 1)].loud || v > frames[static_cast<std::size_t>(j + 1)].loud)
            continue;
        // Taking the quieter side's peak demands loud speech both before and after. A dip of 0.2
        // between peaks of 0.8 and 0.6 closes, as 0.2 < 0.3; a dip of 0.3 there does not.
        const float around = std::min(LoudestIn(frames, j - k, j - 1), LoudestIn(frames, j + 1, j + k));
        if (around > 0.45f && v < 0.5f * around) {
            LipSyncFrame& f = frames[static_cast<std::size_t>(j)];
            // loud is left alone, so closing one frame can't affect the tests on later ones.
            f.viseme = 1;
            f.strength = 1.0f;
            f.open = 0.0f;
        }
    }
}

} // namespace

// Centred on the geometric mean of the edges (150 and 500 Hz give about 274 Hz), with the width
// taken in octaves. The centre must lie between 0 and half the sample rate, or the sine in the
// divisor reaches zero or changes sign.
Biquad BandPassBiquad(float fs, float low, float high) {
    const double f0 = std::sqrt(static_cast<double>(low) * high);
    const double w0 = 2.0 * kPi * f0 / fs;
    const double bandwidth = std::log2(static_cast<double>(high) / low);
    const double alpha = std::sin(w0) * std::sinh(std::log(2.0) / 2.0 * bandwidth * w0 / std::sin(w0));
    Biquad q;
    q.b0 = static_cast<float>(alpha / (1.0 + alpha));
    q.b1 = 0.0f;
    q.b2 = static_cast<float>(-alpha / (1.0 + alpha));
    q.a1 = static_cast<float>(-2.0 * std::cos(w0) / (1.0 + alpha));
    q.a2 = static_cast<float>((1.0 - alpha) / (1.0 + alpha));
    return q;
}

Biquad HighPassBiquad(float fs, float cutoff) {
    const double w0 = 2.0 * kPi * cutoff / fs;
    // 1.4142 is 2Q for Q = 0.7071, the Butterworth response, which is flat in the pass band
    // without a peak at the cutoff.
    const double alpha = std::sin(w0) / 1.4142;
    const double c = std::cos(w0);
    Biquad q;
    q.b0 = q.b2 = static_cast<float>((1.0 + c) / 2.0 / (1.0 + alpha));
    q.b1 = static_cast<float>(-(1.0 + c) / (1.0 + alpha));
    q.a1 = static_cast<float>(-2.0 * c / (1.0 + alpha));
    q.a2 = static_cast<float>((1.0 - alpha) / (1.0 + alpha));
    return q;
}

LipSyncTrack AnalyseLipSyncAudio(const float* samples, std::size_t count, float fs) {
    LipSyncTrack track;
    track.rate = kFramesPerSecond;
    track.source = "audio";
    // Written as a negated comparison so that a NaN rate is refused too. The track returned has
    // its rate and source set but no frames.
    if (count == 0 || !samples || !(fs >= 4000.0f)) return track;
    const std::vector<WindowMeasure> windows = MeasureWindows(samples, count, fs);
    // Taken from the samples rather than the frames, as the last window may be partial: 16100
    // samples at 16 kHz last 1.00625 s but fill 51 frames.
    track.length = static_cast<float>(static_cast<double>(count) / fs);
    const float ref = ReferenceLoudness(windows);
    track.frames.reserve(windows.size());
    for (const WindowMeasure& m : windows)
        track.frames.push_back(FrameOfWindow(m, std::clamp(m.rms / ref, 0.0f, 1.0f)));
    // Needs the finished list, because each dip is judged by frames after it as well as before it.
    CloseDips(track.frames);
    return track;
}

LipSyncTrack LipSyncFromAudio(const std::string& path) {
    LipSyncTrack track;
    {
        DecodedMono decoded;
        if (!DecodeMonoSamples(path, kAnalysisRate, kLongestAnalysis, decoded)) {
            Log(LogLevel::Warn, "Lip-sync: could not read %s", path.c_str());
            return track;
        }
        // The samples are let go here, before the caller stores the track.
        track = AnalyseLipSyncAudio(decoded.samples.data(), decoded.samples.size(), static_cast<float>(decoded.rate));
    }
    return track;
}

} // namespace kx
