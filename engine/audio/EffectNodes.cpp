#include "audio/EffectNodes.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <type_traits>

#include <immintrin.h>  // SSE, which every x86-64 processor has; AVX where the processor says so

#include "audio/AudioImpl.h"

namespace kx {

namespace {

constexpr float kTiny = 1e-15f;
constexpr float kTwoPi = 6.28318530717958647692f;
constexpr std::memory_order kRelaxed = std::memory_order_relaxed;

float Flush(float v) { return std::fabs(v) < kTiny ? 0.0f : v; }
float RateOrDefault(float rate) { return rate > 0.0f ? rate : 48000.0f; }
// The per-sample factor of a glide with the given time constant in seconds.
float GlideFactor(float seconds, float rate) { return 1.0f - std::exp(-1.0f / std::max(1.0f, seconds * rate)); }

// Freeverb's tunings at 44.1 kHz; the right channel's lines are 23 samples longer.
constexpr int kCombTunings[8] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
constexpr int kAllPassTunings[4] = {556, 441, 341, 225};
constexpr int kStereoSpread = 23;

std::size_t ScaledLength(int tuning, float rate) {
    return std::max<std::size_t>(1, static_cast<std::size_t>(std::floor(double(tuning) * rate / 44100.0)));
}

// The four running sums of squares a meter keeps, as one register: sample i of a block goes to
// lane i % 4, so the additions don't wait on each other.
struct SquareSums {
    __m128 lanes = _mm_setzero_ps();
    void Add(__m128 samples) { lanes = _mm_add_ps(lanes, _mm_mul_ps(samples, samples)); }
};

// The block's mean square into the smoothed level; `tail` holds the count % 4 samples the lanes
// did not take.
void UpdateMeter(std::atomic<float>& level, const SquareSums& sums, const float* tail, std::uint32_t frames,
                 std::uint32_t channels, float sample_rate) {
    const std::uint32_t count = frames * channels;
    if (count == 0) return;
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, sums.lanes);
    for (std::uint32_t i = 0; i < count % 4; ++i) lanes[0] += tail[i] * tail[i];
    const float mean =
        static_cast<float>((double(lanes[0]) + double(lanes[1]) + double(lanes[2]) + double(lanes[3])) / count);
    float value = level.load(kRelaxed);
    value += (1.0f - std::exp(-float(frames) / (0.1f * sample_rate))) * (mean - value);
    level.store(Flush(value), kRelaxed);
}

// A glide's values two stereo frames at a time, laid out as the frames are: [v0, v0, v1, v1].
// Frame i of a block takes target + d r^(i+1), d being how far from its target the glide starts
// the block and r what one frame keeps of that distance; so no frame's value waits on the
// frame before's.
class PairGlide {
public:
    PairGlide(float value, float target, float keep)
        : target_(_mm_set1_ps(target)), step_(_mm_set1_ps(keep * keep)),
          distance_(_mm_setr_ps((value - target) * keep, (value - target) * keep, (value - target) * keep * keep,
                                (value - target) * keep * keep)) {}
    __m128 Next() {
        const __m128 values = _mm_add_ps(target_, distance_);
        distance_ = _mm_mul_ps(distance_, step_);
        return values;
    }
    // The first of the next two frames' values, for a block's last odd frame.
    float NextSingle() const { return _mm_cvtss_f32(_mm_add_ps(target_, distance_)); }

private:
    __m128 target_, step_, distance_;
};

// Where a glide ends a block: at its target once it is there in float, or once what is left is
// too small to matter (and would decay into the slow denormals).
float GlideEnd(float value, float target) { return std::fabs(value - target) < kTiny ? target : value; }

// The last of the two frames' values in a pair.
float HighLane(__m128 pair) { return _mm_cvtss_f32(_mm_shuffle_ps(pair, pair, _MM_SHUFFLE(3, 3, 3, 3))); }

// One stage over a pair of frames: y = y (1 - c) + x c for each frame in turn, worked out as
// y1 = y_before (1 - c0)(1 - c1) + (x1 c1 + x0 c0 (1 - c1)) so the chain from one pair to the
// next is one multiply and one add. `before` holds the state before the pair in both halves;
// `keep` is [1 - c0, 1 - c0, 1 - c1, 1 - c1], `keep_both` [1 - c0, 1 - c0, (1 - c0)(1 - c1), ...].
__m128 StagePair(__m128 x, __m128 c, __m128 keep, __m128 keep_both, __m128 before) {
    const __m128 fresh = _mm_mul_ps(x, c);
    const __m128 carried = _mm_add_ps(fresh, _mm_mul_ps(keep, _mm_movelh_ps(_mm_setzero_ps(), fresh)));
    return _mm_add_ps(_mm_mul_ps(keep_both, before), carried);
}

// Lane `n` of four, in all four.
template <int n>
__m128 Lane(__m128 v) {
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(n, n, n, n));
}

// ---- four stereo frames a register, where the processor has AVX

#define KX_AVX __attribute__((target("avx")))

bool ProcessorHasAvx() {
    static const bool has = [] {
        __builtin_cpu_init();   // safe even before the runtime's own constructors have run
        return __builtin_cpu_supports("avx") != 0;
    }();
    return has;
}

// The last frame of each 128-bit half, in both frames of that half.
KX_AVX inline __m256 LastFrameOfHalves(__m256 v) { return _mm256_shuffle_ps(v, v, _MM_SHUFFLE(3, 2, 3, 2)); }
// The last of the four frames, in all four.
KX_AVX inline __m256 LastFrame(__m256 v) { return LastFrameOfHalves(_mm256_permute2f128_ps(v, v, 0x11)); }

// What the frames of a register keep of the one-pole's state for coefficients c0..c3 (frame f in
// lanes 2f, 2f + 1): `keep` 1 - c per frame, `pair` the product over the frame and the one
// before it in its half, `all` the product from frame 0 through the frame.
struct QuadKeeps {
    __m256 keep, pair, all;
};

KX_AVX inline QuadKeeps KeepsOf(__m256 c) {
    const __m256 one = _mm256_set1_ps(1.0f);
    QuadKeeps k;
    k.keep = _mm256_sub_ps(one, c);
    k.pair = _mm256_mul_ps(k.keep, _mm256_shuffle_ps(one, k.keep, _MM_SHUFFLE(1, 0, 1, 0)));
    k.all = _mm256_mul_ps(k.pair, LastFrameOfHalves(_mm256_permute2f128_ps(k.pair, one, 0x02)));
    return k;
}

// One stage over four frames: y = y (1 - c) + x c for each frame in turn, as a scan. Each frame
// first takes the fresh part of the frame before it in its half, the upper half then takes what
// the lower half's last frame gathered, and every frame the state before the four (`state`, the
// last frame in all lanes). The next state is worked out in all lanes at once from the same
// figures as the last frame's, so the chain from one register to the next is one multiply and
// one add.
KX_AVX inline __m256 StageQuad(__m256 x, __m256 c, const QuadKeeps& k, __m256 all_last, __m256& state) {
    const __m256 fresh = _mm256_mul_ps(x, c);
    const __m256 within =
        _mm256_add_ps(fresh, _mm256_mul_ps(k.keep, _mm256_shuffle_ps(_mm256_setzero_ps(), fresh, _MM_SHUFFLE(1, 0, 1, 0))));
    const __m256 across =
        _mm256_add_ps(within, _mm256_mul_ps(k.pair, LastFrameOfHalves(_mm256_permute2f128_ps(within, within, 0x08))));
    const __m256 y = _mm256_add_ps(_mm256_mul_ps(k.all, state), across);
    state = _mm256_add_ps(_mm256_mul_ps(all_last, state), LastFrame(across));
    return y;
}

// A glide's values four stereo frames at a time, as PairGlide does two.
struct QuadGlide {
    __m256 target, step, distance;
};

KX_AVX inline QuadGlide StartQuadGlide(float value, float target, float keep) {
    const float d1 = (value - target) * keep, d2 = d1 * keep, d3 = d2 * keep, d4 = d3 * keep;
    const float keep2 = keep * keep;
    return {_mm256_set1_ps(target), _mm256_set1_ps(keep2 * keep2), _mm256_setr_ps(d1, d1, d2, d2, d3, d3, d4, d4)};
}

KX_AVX inline __m256 NextOf(QuadGlide& glide) {
    const __m256 values = _mm256_add_ps(glide.target, glide.distance);
    glide.distance = _mm256_mul_ps(glide.distance, glide.step);
    return values;
}

KX_AVX inline float LastLane(__m256 v) {
    return _mm_cvtss_f32(_mm_shuffle_ps(_mm256_extractf128_ps(v, 1), _mm256_extractf128_ps(v, 1), _MM_SHUFFLE(3, 3, 3, 3)));
}

// The filter's first 4 x `quads` frames, both stages and the gain, with the squares summed into
// `sums` (sample i to lane i % 4, as SquareSums takes them). Leaves the glides' and stages'
// values after the last frame in the state (not yet flushed).
struct FilterState {
    float& coefficient;
    float& gain;
    float* stage1;
    float* stage2;
};

template <bool kHasInput>
KX_AVX void FilterQuads(const float* in, float* out, std::uint32_t quads, FilterState state, float target,
                        float gain_target, float keep_coefficient, float keep_gain, SquareSums& sums) {
    QuadGlide coefficient = StartQuadGlide(state.coefficient, target, keep_coefficient);
    QuadGlide gain = StartQuadGlide(state.gain, gain_target, keep_gain);
    __m256 squares = _mm256_setzero_ps();
    __m256 a_state = _mm256_setr_ps(state.stage1[0], state.stage1[1], state.stage1[0], state.stage1[1],
                                    state.stage1[0], state.stage1[1], state.stage1[0], state.stage1[1]);
    __m256 b_state = _mm256_setr_ps(state.stage2[0], state.stage2[1], state.stage2[0], state.stage2[1],
                                    state.stage2[0], state.stage2[1], state.stage2[0], state.stage2[1]);
    __m256 c = _mm256_set1_ps(state.coefficient), g = _mm256_set1_ps(state.gain);
    for (std::uint32_t q = 0; q < quads; ++q) {
        c = NextOf(coefficient);
        g = NextOf(gain);
        const QuadKeeps k = KeepsOf(c);
        const __m256 all_last = LastFrame(k.all);
        const __m256 x = kHasInput ? _mm256_loadu_ps(in + 8 * q) : _mm256_setzero_ps();
        const __m256 a = StageQuad(x, c, k, all_last, a_state);
        const __m256 y = _mm256_mul_ps(StageQuad(a, c, k, all_last, b_state), g);
        _mm256_storeu_ps(out + 8 * q, y);
        squares = _mm256_add_ps(squares, _mm256_mul_ps(y, y));
    }
    sums.lanes = _mm_add_ps(sums.lanes, _mm_add_ps(_mm256_castps256_ps128(squares), _mm256_extractf128_ps(squares, 1)));
    alignas(32) float sa[8], sb[8];
    _mm256_store_ps(sa, a_state);
    _mm256_store_ps(sb, b_state);
    state.stage1[0] = sa[0];
    state.stage1[1] = sa[1];
    state.stage2[0] = sb[0];
    state.stage2[1] = sb[1];
    state.coefficient = LastLane(c);
    state.gain = LastLane(g);
    _mm256_zeroupper();
}

#undef KX_AVX

} // namespace

void MeterBlock(std::atomic<float>& level, const float* samples, std::uint32_t frames, std::uint32_t channels,
                float sample_rate) {
    const std::uint32_t count = frames * channels;
    SquareSums sums;
    std::uint32_t i = 0;
    for (; i + 4 <= count; i += 4) sums.Add(_mm_loadu_ps(samples + i));
    UpdateMeter(level, sums, samples + i, frames, channels, sample_rate);
}

// ---- filter

FilterEffect::FilterEffect(float sample_rate) : sample_rate_(RateOrDefault(sample_rate)), wide_(ProcessorHasAvx()) {}

void FilterEffect::SetWideSteps(bool on) { wide_ = on && ProcessorHasAvx(); }

void FilterEffect::SetGain(float gain) { gain_target_.store(std::max(0.0f, gain), kRelaxed); }

void FilterEffect::SetCutoff(float hz) { cutoff_target_.store(std::clamp(hz, 20.0f, 20000.0f), kRelaxed); }

float FilterEffect::Level() const { return std::sqrt(std::max(0.0f, level_.load(kRelaxed))); }

void FilterEffect::Process(const float* in, float* out, std::uint32_t frames) {
    const float cutoff = cutoff_target_.load(kRelaxed);
    const float gain_target = gain_target_.load(kRelaxed);
    const bool bypass = cutoff >= 19999.0f && coefficient_ >= 0.9999f;
    const float target = cutoff >= 19999.0f ? 1.0f : 1.0f - std::exp(-kTwoPi * std::max(20.0f, cutoff) / sample_rate_);
    const float keep_gain = 1.0f - GlideFactor(0.015f, sample_rate_);
    const float keep_coefficient = 1.0f - GlideFactor(0.03f, sample_rate_);

    if (bypass) {
        // An open filter only scales its input (by the gain as it glides); the coefficient
        // goes on towards its target, as it would filtering.
        if (in) Pass<true>(in, out, frames, gain_target, keep_gain);
        else Pass<false>(in, out, frames, gain_target, keep_gain);
        if (frames > 0)
            coefficient_ = GlideEnd(
                target + (coefficient_ - target) * std::pow(keep_coefficient, static_cast<float>(frames)), target);
    } else if (in) {
        Filter<true>(in, out, frames, target, gain_target, keep_coefficient, keep_gain);
    } else {
        Filter<false>(in, out, frames, target, gain_target, keep_coefficient, keep_gain);
    }
}

template <bool kHasInput>
void FilterEffect::Pass(const float* in, float* out, std::uint32_t frames, float gain_target, float keep_gain) {
    PairGlide gain(gain_, gain_target, keep_gain);
    SquareSums sums;
    const std::uint32_t pairs = frames / 2;
    __m128 g = _mm_set1_ps(gain_);
    for (std::uint32_t p = 0; p < pairs; ++p) {
        g = gain.Next();
        const __m128 x = kHasInput ? _mm_loadu_ps(in + 4 * p) : _mm_setzero_ps();
        const __m128 y = _mm_mul_ps(x, g);
        _mm_storeu_ps(out + 4 * p, y);
        sums.Add(y);
    }
    float last_gain = HighLane(g);
    if (frames % 2) {
        last_gain = gain.NextSingle();
        const std::uint32_t i = 2 * (frames - 1);
        out[i] = kHasInput ? in[i] * last_gain : 0.0f;
        out[i + 1] = kHasInput ? in[i + 1] * last_gain : 0.0f;
    }
    gain_ = GlideEnd(last_gain, gain_target);
    if (frames > 0)
        for (int c = 0; c < 2; ++c) stage1_[c] = stage2_[c] = kHasInput ? in[2 * (frames - 1) + c] : 0.0f;
    UpdateMeter(level_, sums, out + 4 * pairs, frames, 2, sample_rate_);
}

template <bool kHasInput>
void FilterEffect::Filter(const float* in, float* out, std::uint32_t frames, float target, float gain_target,
                          float keep_coefficient, float keep_gain) {
    // Two stereo frames a register, both stages worked out a pair at a time (StagePair), and the
    // output's squares summed for the meter on the way. The states are flushed once a block:
    // one that decays from above 1e-15 into the denormals within a block decays fast and
    // reaches 0 within a few samples.
    // Where the processor has AVX, four frames a register take the most of the block.
    SquareSums sums;
    const std::uint32_t block = frames;
    if (wide_ && frames >= 4) {
        const std::uint32_t quads = frames / 4;
        FilterQuads<kHasInput>(in, out, quads, FilterState{coefficient_, gain_, stage1_, stage2_}, target,
                               gain_target, keep_coefficient, keep_gain, sums);
        if (kHasInput) in += 8 * quads;
        out += 8 * quads;
        frames -= 4 * quads;
    }
    PairGlide coefficient(coefficient_, target, keep_coefficient);
    PairGlide gain(gain_, gain_target, keep_gain);
    const __m128 one = _mm_set1_ps(1.0f);
    __m128 a = _mm_setr_ps(stage1_[0], stage1_[1], stage1_[0], stage1_[1]);
    __m128 b = _mm_setr_ps(stage2_[0], stage2_[1], stage2_[0], stage2_[1]);
    __m128 c = _mm_set1_ps(coefficient_), g = _mm_set1_ps(gain_);
    const std::uint32_t pairs = frames / 2;
    for (std::uint32_t p = 0; p < pairs; ++p) {
        c = coefficient.Next();
        g = gain.Next();
        const __m128 keep = _mm_sub_ps(one, c);
        const __m128 keep_both = _mm_mul_ps(keep, _mm_movelh_ps(one, keep));
        const __m128 x = kHasInput ? _mm_loadu_ps(in + 4 * p) : _mm_setzero_ps();
        a = StagePair(x, c, keep, keep_both, _mm_movehl_ps(a, a));
        b = StagePair(a, c, keep, keep_both, _mm_movehl_ps(b, b));
        const __m128 y = _mm_mul_ps(b, g);
        _mm_storeu_ps(out + 4 * p, y);
        sums.Add(y);
    }
    alignas(16) float sa[4], sb[4];
    _mm_store_ps(sa, a);
    _mm_store_ps(sb, b);
    float a0 = sa[2], a1 = sa[3], b0 = sb[2], b1 = sb[3];
    float last_coefficient = HighLane(c), last_gain = HighLane(g);
    if (frames % 2) {
        last_coefficient = coefficient.NextSingle();
        last_gain = gain.NextSingle();
        const std::uint32_t i = 2 * (frames - 1);
        const float x0 = kHasInput ? in[i] : 0.0f;
        const float x1 = kHasInput ? in[i + 1] : 0.0f;
        const float k = 1.0f - last_coefficient;
        a0 = a0 * k + x0 * last_coefficient;
        a1 = a1 * k + x1 * last_coefficient;
        b0 = b0 * k + a0 * last_coefficient;
        b1 = b1 * k + a1 * last_coefficient;
        out[i] = b0 * last_gain;
        out[i + 1] = b1 * last_gain;
    }
    if (block > 0) {
        coefficient_ = GlideEnd(last_coefficient, target);
        gain_ = GlideEnd(last_gain, gain_target);
    }
    stage1_[0] = Flush(a0);
    stage1_[1] = Flush(a1);
    stage2_[0] = Flush(b0);
    stage2_[1] = Flush(b1);
    UpdateMeter(level_, sums, out + 4 * pairs, block, 2, sample_rate_);
}

// ---- reverb

ReverbEffect::ReverbEffect(float sample_rate) : sample_rate_(RateOrDefault(sample_rate)) {
    for (int i = 0; i < 8; ++i) {
        combs_[i].buffer.assign(ScaledLength(kCombTunings[i], sample_rate_), 0.0f);
        combs_[8 + i].buffer.assign(ScaledLength(kCombTunings[i] + kStereoSpread, sample_rate_), 0.0f);
    }
    for (int i = 0; i < 4; ++i) {
        all_passes_[i].buffer.assign(ScaledLength(kAllPassTunings[i], sample_rate_), 0.0f);
        all_passes_[4 + i].buffer.assign(ScaledLength(kAllPassTunings[i] + kStereoSpread, sample_rate_), 0.0f);
    }
    pre_delay_line_.buffer.assign(static_cast<std::size_t>(0.5f * sample_rate_), 0.0f);
    echo_line_.buffer.assign(static_cast<std::size_t>(1.5f * sample_rate_), 0.0f);
    scratch_.assign(8192, 0.0f);
    lanes_.Reserve(4096);
}

void ReverbEffect::SetParams(const ReverbParams& p) {
    wet_.store(std::max(0.0f, p.wet), kRelaxed);
    room_.store(p.room, kRelaxed);
    damping_.store(p.damping, kRelaxed);
    pre_delay_.store(p.pre_delay, kRelaxed);
    echo_.store(std::max(0.0f, p.echo), kRelaxed);
    echo_delay_.store(p.echo_delay, kRelaxed);
    echo_feedback_.store(p.echo_feedback, kRelaxed);
}

ReverbParams ReverbEffect::Params() const {
    return {wet_.load(kRelaxed),       room_.load(kRelaxed),       damping_.load(kRelaxed),
            pre_delay_.load(kRelaxed), echo_.load(kRelaxed),       echo_delay_.load(kRelaxed),
            echo_feedback_.load(kRelaxed)};
}

float ReverbEffect::WetLevel() const { return std::sqrt(std::max(0.0f, wet_level_.load(kRelaxed))); }
float ReverbEffect::OutputLevel() const { return std::sqrt(std::max(0.0f, output_level_.load(kRelaxed))); }

// The line read `delay` samples behind its write position, between the two nearest samples
// (no delay in use is as long as its line).
float ReverbEffect::ReadBehind(const Line& line, float delay) {
    const double length = double(line.buffer.size());
    double at = double(line.position) - double(delay);
    if (at < 0.0) at += length;
    const std::size_t i0 = std::min(static_cast<std::size_t>(at), line.buffer.size() - 1);
    const std::size_t i1 = i0 + 1 == line.buffer.size() ? 0 : i0 + 1;
    const float t = static_cast<float>(at - double(i0));
    return line.buffer[i0] + (line.buffer[i1] - line.buffer[i0]) * t;
}

void ReverbEffect::AdvanceGlides(Glides& g) const {
    const BlockTargets& t = block_;
    g.wet += (t.wet - g.wet) * t.fast;
    g.echo += (t.echo - g.echo) * t.fast;
    g.echo_feedback += (t.echo_feedback - g.echo_feedback) * t.fast;
    g.comb_feedback += (t.comb_feedback - g.comb_feedback) * t.fast;
    g.comb_damping += (t.comb_damping - g.comb_damping) * t.fast;
    g.pre_delay += (t.pre_delay - g.pre_delay) * t.slow;
    g.echo_delay += (t.echo_delay - g.echo_delay) * t.slow;
}

// Frame by frame: the glides, the pre-delay and the echo tap, leaving for each frame what the
// combs take in and what the output adds.
void ReverbEffect::PrepareFrames(const float* in, std::uint32_t frames, Glides& g) {
    BlockLanes& b = lanes_;
    for (std::uint32_t i = 0; i < frames; ++i) {
        AdvanceGlides(g);
        const float left = in ? in[2 * i] : 0.0f;
        const float right = in ? in[2 * i + 1] : 0.0f;
        float m = (left + right) * 0.5f;

        Line& pre = pre_delay_line_;
        pre.buffer[pre.position] = m;
        if (g.pre_delay >= 1.0f) m = ReadBehind(pre, g.pre_delay);
        if (++pre.position == pre.buffer.size()) pre.position = 0;

        Line& echo = echo_line_;
        const float e = ReadBehind(echo, std::max(1.0f, g.echo_delay));
        echo.buffer[echo.position] = Flush(e * g.echo_feedback + m);
        if (++echo.position == echo.buffer.size()) echo.position = 0;

        b.comb_input[i] = m * 0.03f;
        b.damping[i] = g.comb_damping;
        b.undamped[i] = 1.0f - g.comb_damping;
        b.feedback[i] = g.comb_feedback;
        b.wet[i] = g.wet;
        b.echo[i] = e * g.echo;
    }
}

// The sixteen combs over the block, a stretch at a time that no comb wraps within.
void ReverbEffect::RunCombs(std::uint32_t frames) {
    for (std::uint32_t done = 0; done < frames;) {
        std::size_t stretch = frames - done;
        for (const Line& comb : combs_) stretch = std::min(stretch, comb.buffer.size() - comb.position);
        RunCombStretch(done, static_cast<std::uint32_t>(stretch));
        for (Line& comb : combs_)
            if ((comb.position += stretch) == comb.buffer.size()) comb.position = 0;
        done += static_cast<std::uint32_t>(stretch);
    }
}

// Frames [start, start + count) of the block through the combs, which hold still meanwhile
// (their positions are where the stretch starts). Four frames at a time the combs go four to a
// register: each comb's four samples are read as one row and turned so that the four combs'
// damping filters, which wait on the frame before, run side by side; the rows summed as read
// are the channels' comb sums, added comb by comb as the single frames at the end add them.
void ReverbEffect::RunCombStretch(std::uint32_t start, std::uint32_t count) {
    BlockLanes& b = lanes_;
    float* at[16];
    for (int j = 0; j < 16; ++j) at[j] = combs_[j].buffer.data() + combs_[j].position;
    __m128 stores[4];
    for (int q = 0; q < 4; ++q)
        stores[q] = _mm_setr_ps(combs_[4 * q].store, combs_[4 * q + 1].store, combs_[4 * q + 2].store,
                                combs_[4 * q + 3].store);
    const __m128 sign = _mm_set1_ps(-0.0f), tiny = _mm_set1_ps(kTiny);
    std::uint32_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const std::uint32_t f = start + i;
        const __m128 damping = _mm_loadu_ps(&b.damping[f]), undamped = _mm_loadu_ps(&b.undamped[f]);
        const __m128 feedback = _mm_loadu_ps(&b.feedback[f]), input = _mm_loadu_ps(&b.comb_input[f]);
        const __m128 d[4] = {Lane<0>(damping), Lane<1>(damping), Lane<2>(damping), Lane<3>(damping)};
        const __m128 u[4] = {Lane<0>(undamped), Lane<1>(undamped), Lane<2>(undamped), Lane<3>(undamped)};
        const __m128 fb[4] = {Lane<0>(feedback), Lane<1>(feedback), Lane<2>(feedback), Lane<3>(feedback)};
        const __m128 x[4] = {Lane<0>(input), Lane<1>(input), Lane<2>(input), Lane<3>(input)};
        __m128 sums[2] = {_mm_setzero_ps(), _mm_setzero_ps()};
        for (int q = 0; q < 4; ++q) {
            float* const* line = at + 4 * q;
            __m128 r0 = _mm_loadu_ps(line[0] + i), r1 = _mm_loadu_ps(line[1] + i);
            __m128 r2 = _mm_loadu_ps(line[2] + i), r3 = _mm_loadu_ps(line[3] + i);
            __m128& sum = sums[q / 2];
            sum = _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_add_ps(sum, r0), r1), r2), r3);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            __m128 frame[4] = {r0, r1, r2, r3};
            __m128 store = stores[q];
            for (int t = 0; t < 4; ++t) {
                store = _mm_add_ps(_mm_mul_ps(frame[t], u[t]), _mm_mul_ps(store, d[t]));
                store = _mm_and_ps(store, _mm_cmpge_ps(_mm_andnot_ps(sign, store), tiny));  // Flush
                frame[t] = _mm_add_ps(_mm_mul_ps(store, fb[t]), x[t]);
            }
            stores[q] = store;
            _MM_TRANSPOSE4_PS(frame[0], frame[1], frame[2], frame[3]);
            for (int j = 0; j < 4; ++j) _mm_storeu_ps(line[j] + i, frame[j]);
        }
        _mm_storeu_ps(&b.left[f], sums[0]);
        _mm_storeu_ps(&b.right[f], sums[1]);
    }
    alignas(16) float held[16];
    for (int q = 0; q < 4; ++q) _mm_store_ps(held + 4 * q, stores[q]);
    for (; i < count; ++i) {
        const std::uint32_t f = start + i;
        float sums[2] = {0.0f, 0.0f};
        for (int j = 0; j < 16; ++j) {
            float& sample = at[j][i];
            const float out = sample;
            held[j] = Flush(out * b.undamped[f] + held[j] * b.damping[f]);
            sample = held[j] * b.feedback[f] + b.comb_input[f];
            sums[j / 8] += out;
        }
        b.left[f] = sums[0];
        b.right[f] = sums[1];
    }
    for (int j = 0; j < 16; ++j) combs_[j].store = held[j];
}

// Each channel's comb sums through its four all-passes in series, one all-pass over the whole
// block at a time.
void ReverbEffect::RunAllPasses(std::uint32_t frames) {
    for (int channel = 0; channel < 2; ++channel) {
        float* x = channel == 0 ? lanes_.left.data() : lanes_.right.data();
        for (int i = 0; i < 4; ++i) {
            Line& pass = all_passes_[4 * channel + i];
            float* buffer = pass.buffer.data();
            const std::size_t size = pass.buffer.size();
            std::size_t position = pass.position;
            for (std::uint32_t f = 0; f < frames; ++f) {
                const float b = Flush(buffer[position]);
                buffer[position] = b * 0.5f + x[f];
                x[f] = b - x[f];
                if (++position == size) position = 0;
            }
            pass.position = position;
        }
    }
}

void ReverbEffect::Process(const float* in, float* out, std::uint32_t frames) {
    const float wet = wet_.load(kRelaxed);
    const float echo = echo_.load(kRelaxed);
    BlockTargets& t = block_;
    t.wet = wet;
    t.echo = echo;
    t.pre_delay = std::clamp(pre_delay_.load(kRelaxed), 0.0f, 0.45f) * sample_rate_;
    t.echo_delay = std::clamp(echo_delay_.load(kRelaxed), 0.02f, 1.4f) * sample_rate_;
    t.echo_feedback = std::clamp(echo_feedback_.load(kRelaxed), 0.0f, 0.9f);
    t.comb_feedback = 0.7f + 0.28f * std::clamp(room_.load(kRelaxed), 0.0f, 1.0f);
    t.comb_damping = 0.4f * std::clamp(damping_.load(kRelaxed), 0.0f, 1.0f);
    t.fast = GlideFactor(0.05f, sample_rate_);
    t.slow = GlideFactor(0.25f, sample_rate_);
    // Only a block longer than any before (4096 frames fit the first size) allocates.
    if (scratch_.size() < std::size_t(2) * frames) scratch_.resize(std::size_t(2) * frames);
    lanes_.Reserve(frames);
    const bool silent = wet <= 0.0f && smooth_wet_ < 0.00001f && echo <= 0.0f && smooth_echo_ < 0.00001f;

    // In locals, so the stores to `out` (which could alias the members) don't reload them.
    Glides g{smooth_wet_,           smooth_echo_,          smooth_pre_delay_,  smooth_echo_delay_,
             smooth_echo_feedback_, smooth_comb_feedback_, smooth_comb_damping_};
    float* wet_out = scratch_.data();
    if (silent) {
        // The lines hold still; the glides go on.
        for (std::uint32_t i = 0; i < frames; ++i) AdvanceGlides(g);
        if (in) std::copy(in, in + std::size_t(2) * frames, out);
        else std::fill(out, out + std::size_t(2) * frames, 0.0f);
        std::fill(wet_out, wet_out + std::size_t(2) * frames, 0.0f);
    } else {
        PrepareFrames(in, frames, g);
        RunCombs(frames);
        RunAllPasses(frames);
        const BlockLanes& b = lanes_;
        for (std::uint32_t i = 0; i < frames; ++i) {
            const float wet_left = b.left[i] * b.wet[i] * 3.0f + b.echo[i];
            const float wet_right = b.right[i] * b.wet[i] * 3.0f + b.echo[i];
            const float left = in ? in[2 * i] : 0.0f;
            const float right = in ? in[2 * i + 1] : 0.0f;
            out[2 * i] = left + wet_left;
            out[2 * i + 1] = right + wet_right;
            wet_out[2 * i] = wet_left;
            wet_out[2 * i + 1] = wet_right;
        }
    }
    smooth_wet_ = g.wet;
    smooth_echo_ = g.echo;
    smooth_pre_delay_ = g.pre_delay;
    smooth_echo_delay_ = g.echo_delay;
    smooth_echo_feedback_ = g.echo_feedback;
    smooth_comb_feedback_ = g.comb_feedback;
    smooth_comb_damping_ = g.comb_damping;
    MeterBlock(wet_level_, scratch_.data(), frames, 2, sample_rate_);
    MeterBlock(output_level_, out, frames, 2, sample_rate_);
}

void ReverbEffect::BlockLanes::Reserve(std::uint32_t frames) {
    if (left.size() >= frames) return;
    const std::size_t size = std::max<std::size_t>(frames, 4096);
    for (std::vector<float>* lane : {&comb_input, &damping, &undamped, &feedback, &left, &right, &wet, &echo})
        lane->assign(size, 0.0f);
}

// ---- the nodes in miniaudio's graph

static_assert(std::is_standard_layout_v<FilterNode> && std::is_standard_layout_v<ReverbNode>,
              "miniaudio hands the node back as its header");

namespace {

const ma_uint32 kStereo[1] = {2};

void ProcessFilterNode(ma_node* node, const float** in, ma_uint32*, float** out, ma_uint32* frames_out) {
    reinterpret_cast<FilterNode*>(node)->effect.Process(in ? in[0] : nullptr, out[0], *frames_out);
}

void ProcessReverbNode(ma_node* node, const float** in, ma_uint32*, float** out, ma_uint32* frames_out) {
    reinterpret_cast<ReverbNode*>(node)->effect.Process(in ? in[0] : nullptr, out[0], *frames_out);
}

const ma_node_vtable kFilterVtable = {ProcessFilterNode, nullptr, 1, 1, MA_NODE_FLAG_CONTINUOUS_PROCESSING};
const ma_node_vtable kReverbVtable = {ProcessReverbNode, nullptr, 1, 1, MA_NODE_FLAG_CONTINUOUS_PROCESSING};

template <class Node>
Node* CreateNode(ma_node_graph* graph, float sample_rate, const ma_node_vtable& vtable) {
    if (!graph) return nullptr;
    Node* node = new (std::nothrow) Node(sample_rate);
    if (!node) return nullptr;
    ma_node_config config = ma_node_config_init();
    config.vtable = &vtable;
    config.pInputChannels = kStereo;
    config.pOutputChannels = kStereo;
    if (ma_node_init(graph, &config, nullptr, &node->base) != MA_SUCCESS) {
        delete node;
        return nullptr;
    }
    return node;
}

template <class Node>
void DestroyNode(Node* node) {
    if (!node) return;
    ma_node_uninit(&node->base, nullptr);
    delete node;
}

} // namespace

FilterNode* CreateFilterNode(ma_node_graph* graph, float sample_rate) {
    return CreateNode<FilterNode>(graph, sample_rate, kFilterVtable);
}
void DestroyFilterNode(FilterNode* node) { DestroyNode(node); }
void SetFilterGain(FilterNode* node, float gain) {
    if (node) node->effect.SetGain(gain);
}
void SetFilterCutoff(FilterNode* node, float hz) {
    if (node) node->effect.SetCutoff(hz);
}
float FilterLevel(const FilterNode* node) { return node ? node->effect.Level() : 0.0f; }

ReverbNode* CreateReverbNode(ma_node_graph* graph, float sample_rate) {
    return CreateNode<ReverbNode>(graph, sample_rate, kReverbVtable);
}
void DestroyReverbNode(ReverbNode* node) { DestroyNode(node); }
void SetReverbParams(ReverbNode* node, const ReverbParams& params) {
    if (node) node->effect.SetParams(params);
}
float ReverbWetLevel(const ReverbNode* node) { return node ? node->effect.WetLevel() : 0.0f; }

bool LinkNodes(ma_node* source, ma_node* destination) {
    if (!source || !destination || source == destination) return false;
    if (ma_node_get_output_bus_count(source) < 1 || ma_node_get_input_bus_count(destination) < 1) return false;
    if (ma_node_get_output_channels(source, 0) != ma_node_get_input_channels(destination, 0)) return false;
    return ma_node_attach_output_bus(source, 0, destination, 0) == MA_SUCCESS;
}

} // namespace kx
