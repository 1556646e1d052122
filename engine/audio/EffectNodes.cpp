#include "audio/EffectNodes.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <type_traits>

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

} // namespace

void MeterBlock(std::atomic<float>& level, const float* samples, std::uint32_t frames, std::uint32_t channels,
                float sample_rate) {
    const std::uint32_t count = frames * channels;
    if (count == 0) return;
    // Four running sums, so the additions don't wait on each other.
    float a = 0.0f, b = 0.0f, c = 0.0f, d = 0.0f;
    std::uint32_t i = 0;
    for (; i + 4 <= count; i += 4) {
        a += samples[i] * samples[i];
        b += samples[i + 1] * samples[i + 1];
        c += samples[i + 2] * samples[i + 2];
        d += samples[i + 3] * samples[i + 3];
    }
    for (; i < count; ++i) a += samples[i] * samples[i];
    const float mean = static_cast<float>((double(a) + double(b) + double(c) + double(d)) / count);
    float value = level.load(kRelaxed);
    value += (1.0f - std::exp(-float(frames) / (0.1f * sample_rate))) * (mean - value);
    level.store(Flush(value), kRelaxed);
}

// ---- filter

FilterEffect::FilterEffect(float sample_rate) : sample_rate_(RateOrDefault(sample_rate)) {}

void FilterEffect::SetGain(float gain) { gain_target_.store(std::max(0.0f, gain), kRelaxed); }

void FilterEffect::SetCutoff(float hz) { cutoff_target_.store(std::clamp(hz, 20.0f, 20000.0f), kRelaxed); }

float FilterEffect::Level() const { return std::sqrt(std::max(0.0f, level_.load(kRelaxed))); }

void FilterEffect::Process(const float* in, float* out, std::uint32_t frames) {
    const float cutoff = cutoff_target_.load(kRelaxed);
    const float gain_target = gain_target_.load(kRelaxed);
    const bool bypass = cutoff >= 19999.0f && coefficient_ >= 0.9999f;
    const float target = cutoff >= 19999.0f ? 1.0f : 1.0f - std::exp(-kTwoPi * std::max(20.0f, cutoff) / sample_rate_);
    const float kg = GlideFactor(0.015f, sample_rate_);
    const float kc = GlideFactor(0.03f, sample_rate_);

    // An open filter whose glides have come to rest (a step that changes nothing in float)
    // only scales its input: the same result as the steps below, without them.
    const bool resting =
        coefficient_ + (target - coefficient_) * kc == coefficient_ && gain_ + (gain_target - gain_) * kg == gain_;
    if (bypass && resting) {
        const std::uint32_t samples = 2 * frames;
        if (in) {
            for (std::uint32_t i = 0; i < samples; ++i) out[i] = in[i] * gain_;
        } else {
            std::fill(out, out + samples, 0.0f);
        }
        if (frames > 0)
            for (int c = 0; c < 2; ++c) stage1_[c] = stage2_[c] = in ? in[2 * (frames - 1) + c] : 0.0f;
        MeterBlock(level_, out, frames, 2, sample_rate_);
        return;
    }

    if (in) Filter<true>(in, out, frames, bypass, target, gain_target, kc, kg);
    else Filter<false>(in, out, frames, bypass, target, gain_target, kc, kg);
    MeterBlock(level_, out, frames, 2, sample_rate_);
}

template <bool kHasInput>
void FilterEffect::Filter(const float* in, float* out, std::uint32_t frames, bool bypass, float target,
                          float gain_target, float kc, float kg) {
    // The state in locals: `out` could alias the members, which would keep the compiler from
    // holding them in registers across the loop.
    //
    // Each stage is y = y x (1 - c) + x x c, so the chain from one sample to the next is one
    // multiply and one add. The states are flushed once a block: one that decays from above
    // 1e-15 into the denormals within a block decays fast and reaches 0 within a few samples.
    float coefficient = coefficient_, gain = gain_;
    float a0 = stage1_[0], a1 = stage1_[1], b0 = stage2_[0], b1 = stage2_[1];
    for (std::uint32_t i = 0; i < frames; ++i) {
        coefficient += (target - coefficient) * kc;
        gain += (gain_target - gain) * kg;
        const float x0 = kHasInput ? in[2 * i] : 0.0f;
        const float x1 = kHasInput ? in[2 * i + 1] : 0.0f;
        if (bypass) {
            a0 = b0 = x0;
            a1 = b1 = x1;
        } else {
            const float keep = 1.0f - coefficient;
            a0 = a0 * keep + x0 * coefficient;
            a1 = a1 * keep + x1 * coefficient;
            b0 = b0 * keep + a0 * coefficient;
            b1 = b1 * keep + a1 * coefficient;
        }
        out[2 * i] = b0 * gain;
        out[2 * i + 1] = b1 * gain;
    }
    coefficient_ = coefficient;
    gain_ = gain;
    stage1_[0] = Flush(a0);
    stage1_[1] = Flush(a1);
    stage2_[0] = Flush(b0);
    stage2_[1] = Flush(b1);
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

// The line read `delay` samples behind its write position, between the two nearest samples.
float ReverbEffect::ReadBehind(const Line& line, float delay) {
    const double length = double(line.buffer.size());
    double at = double(line.position) - double(delay);
    at = std::fmod(at, length);
    if (at < 0.0) at += length;
    const std::size_t i0 = std::min(static_cast<std::size_t>(at), line.buffer.size() - 1);
    const std::size_t i1 = (i0 + 1) % line.buffer.size();
    const float t = static_cast<float>(at - double(i0));
    return line.buffer[i0] + (line.buffer[i1] - line.buffer[i0]) * t;
}

void ReverbEffect::ProcessFrame(float left, float right, const Glides& g, float& wet_left, float& wet_right) {
    float m = (left + right) * 0.5f;

    Line& pre = pre_delay_line_;
    pre.buffer[pre.position] = m;
    if (g.pre_delay >= 1.0f) m = ReadBehind(pre, g.pre_delay);
    if (++pre.position == pre.buffer.size()) pre.position = 0;

    const float input = m * 0.03f;
    const float damping = g.comb_damping;
    const float feedback = g.comb_feedback;
    float sums[2] = {0.0f, 0.0f};
    for (int i = 0; i < 16; ++i) {
        Line& comb = combs_[i];
        const float out = comb.buffer[comb.position];
        comb.store = Flush(out * (1.0f - damping) + comb.store * damping);
        comb.buffer[comb.position] = comb.store * feedback + input;
        if (++comb.position == comb.buffer.size()) comb.position = 0;
        sums[i / 8] += out;
    }
    for (int channel = 0; channel < 2; ++channel) {
        float x = sums[channel];
        for (int i = 0; i < 4; ++i) {
            Line& pass = all_passes_[4 * channel + i];
            const float b = Flush(pass.buffer[pass.position]);
            pass.buffer[pass.position] = b * 0.5f + x;
            x = b - x;
            if (++pass.position == pass.buffer.size()) pass.position = 0;
        }
        sums[channel] = x;
    }

    Line& echo = echo_line_;
    const float e = ReadBehind(echo, std::max(1.0f, g.echo_delay));
    echo.buffer[echo.position] = Flush(e * g.echo_feedback + m);
    if (++echo.position == echo.buffer.size()) echo.position = 0;

    wet_left = sums[0] * g.wet * 3.0f + e * g.echo;
    wet_right = sums[1] * g.wet * 3.0f + e * g.echo;
}

void ReverbEffect::Process(const float* in, float* out, std::uint32_t frames) {
    const float wet = wet_.load(kRelaxed);
    const float echo = echo_.load(kRelaxed);
    BlockTargets& t = block_;
    t.pre_delay = std::clamp(pre_delay_.load(kRelaxed), 0.0f, 0.45f) * sample_rate_;
    t.echo_delay = std::clamp(echo_delay_.load(kRelaxed), 0.02f, 1.4f) * sample_rate_;
    t.echo_feedback = std::clamp(echo_feedback_.load(kRelaxed), 0.0f, 0.9f);
    t.comb_feedback = 0.7f + 0.28f * std::clamp(room_.load(kRelaxed), 0.0f, 1.0f);
    t.comb_damping = 0.4f * std::clamp(damping_.load(kRelaxed), 0.0f, 1.0f);
    t.fast = GlideFactor(0.05f, sample_rate_);
    t.slow = GlideFactor(0.25f, sample_rate_);
    // Only a block longer than any before (4096 frames fit the first size) allocates.
    if (scratch_.size() < std::size_t(2) * frames) scratch_.resize(std::size_t(2) * frames);
    const bool silent = wet <= 0.0f && smooth_wet_ < 0.00001f && echo <= 0.0f && smooth_echo_ < 0.00001f;

    // In locals, so the stores to `out` (which could alias the members) don't reload them.
    Glides g{smooth_wet_,           smooth_echo_,          smooth_pre_delay_,  smooth_echo_delay_,
             smooth_echo_feedback_, smooth_comb_feedback_, smooth_comb_damping_};
    float* wet_out = scratch_.data();
    for (std::uint32_t i = 0; i < frames; ++i) {
        g.wet += (wet - g.wet) * t.fast;
        g.echo += (echo - g.echo) * t.fast;
        g.echo_feedback += (t.echo_feedback - g.echo_feedback) * t.fast;
        g.comb_feedback += (t.comb_feedback - g.comb_feedback) * t.fast;
        g.comb_damping += (t.comb_damping - g.comb_damping) * t.fast;
        g.pre_delay += (t.pre_delay - g.pre_delay) * t.slow;
        g.echo_delay += (t.echo_delay - g.echo_delay) * t.slow;

        const float left = in ? in[2 * i] : 0.0f;
        const float right = in ? in[2 * i + 1] : 0.0f;
        float wet_left = 0.0f;
        float wet_right = 0.0f;
        if (!silent) ProcessFrame(left, right, g, wet_left, wet_right);
        out[2 * i] = left + wet_left;
        out[2 * i + 1] = right + wet_right;
        wet_out[2 * i] = wet_left;
        wet_out[2 * i + 1] = wet_right;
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
