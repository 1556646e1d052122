#pragma once
// The mixer's own effects, stereo interleaved 32-bit float: the filter (a gain stage, a
// two-pole low-pass and a level meter; every bus and every placed voice has one) and the
// reverb (eight parallel combs and four series all-passes a channel, a pre-delay and a single
// echo tap; its input passes through unchanged and the wet signal is added).
//
// The main thread sets targets; the device thread reads them once a block and glides towards
// them, so a change never clicks. Targets and meters cross between the threads as relaxed
// atomics; everything else belongs to the device thread. Processing allocates nothing (the
// reverb's scratch grows only for a block longer than 4096 frames), and every recursive state
// flushes values below 1e-15 to 0 (the filter's at the end of each block) so decaying tails
// never turn into slow denormals.
#include <atomic>
#include <cstdint>
#include <vector>

#include "audio/ReverbParams.h"

namespace kx {

// Smoothed mean square of a block, as both effects meter their output.
void MeterBlock(std::atomic<float>& level, const float* samples, std::uint32_t frames, std::uint32_t channels,
                float sample_rate);

class FilterEffect {
public:
    // A rate of 0 means 48000. Starts open: gain 1, cutoff 20000 Hz, passing its input as is.
    explicit FilterEffect(float sample_rate);

    void SetGain(float gain);      // target; never below 0
    void SetCutoff(float hz);      // target; kept to 20..20000
    float GainTarget() const { return gain_target_.load(std::memory_order_relaxed); }
    float CutoffTarget() const { return cutoff_target_.load(std::memory_order_relaxed); }
    // Root mean square of the output, smoothed over about 0.1 s.
    float Level() const;

    // `in` may be null (silence).
    void Process(const float* in, float* out, std::uint32_t frames);

    float SampleRate() const { return sample_rate_; }
    float Gain() const { return gain_; }
    float Coefficient() const { return coefficient_; }
    // Four frames a register where the processor has AVX (the default there), else two; off
    // gives the two-frame steps anywhere, for comparing the two.
    void SetWideSteps(bool on);

private:
    // `keep_*`: what one frame keeps of a glide's distance to its target.
    template <bool kHasInput>
    void Pass(const float* in, float* out, std::uint32_t frames, float gain_target, float keep_gain);
    template <bool kHasInput>
    void Filter(const float* in, float* out, std::uint32_t frames, float target, float gain_target,
                float keep_coefficient, float keep_gain);

    float sample_rate_;
    std::atomic<float> gain_target_{1.0f};
    std::atomic<float> cutoff_target_{20000.0f};
    float gain_ = 1.0f;
    float coefficient_ = 1.0f;   // one-pole coefficient in use; 1 filters nothing
    float stage1_[2] = {0.0f, 0.0f};
    float stage2_[2] = {0.0f, 0.0f};
    std::atomic<float> level_{0.0f};
    bool wide_ = false;
};

class ReverbEffect {
public:
    // A rate of 0 means 48000. Allocates its delay lines; all start silent.
    explicit ReverbEffect(float sample_rate);

    // Wet and echo level are kept at 0 or above; the rest is stored as given (processing
    // keeps each to its range).
    void SetParams(const ReverbParams& params);
    ReverbParams Params() const;
    // Root mean square of the wet signal alone, smoothed.
    float WetLevel() const;
    float OutputLevel() const;

    // `in` may be null (silence).
    void Process(const float* in, float* out, std::uint32_t frames);

    float SampleRate() const { return sample_rate_; }
    // Lengths of the delay lines in samples: combs 0..7 left, 8..15 right; all-passes 0..3
    // left, 4..7 right.
    std::size_t CombLength(int index) const { return combs_[index].buffer.size(); }
    std::size_t AllPassLength(int index) const { return all_passes_[index].buffer.size(); }

private:
    struct Line {
        std::vector<float> buffer;
        std::size_t position = 0;
        float store = 0.0f;  // the comb's damping filter
    };
    // The glides of one frame, held in locals while a block is processed.
    struct Glides {
        float wet, echo, pre_delay, echo_delay, echo_feedback, comb_feedback, comb_damping;
    };
    // What the block's stages hand on, a value per frame.
    struct BlockLanes {
        std::vector<float> comb_input, damping, undamped, feedback, left, right, wet, echo;
        void Reserve(std::uint32_t frames);  // allocates only for a block longer than any before
    };
    static float ReadBehind(const Line& line, float delay);
    void AdvanceGlides(Glides& g) const;
    void PrepareFrames(const float* in, std::uint32_t frames, Glides& g);
    void RunCombs(std::uint32_t frames);
    void RunCombStretch(std::uint32_t start, std::uint32_t count);
    void RunAllPasses(std::uint32_t frames);

    float sample_rate_;
    std::atomic<float> wet_{0.0f};
    std::atomic<float> room_{0.5f};
    std::atomic<float> damping_{0.5f};
    std::atomic<float> pre_delay_{0.0f};
    std::atomic<float> echo_{0.0f};
    std::atomic<float> echo_delay_{0.3f};
    std::atomic<float> echo_feedback_{0.3f};

    // Glides of the device thread.
    float smooth_wet_ = 0.0f;
    float smooth_echo_ = 0.0f;
    float smooth_pre_delay_ = 0.0f;   // samples
    float smooth_echo_delay_ = 0.3f;  // samples; glides to its target after creation
    float smooth_echo_feedback_ = 0.3f;
    float smooth_comb_feedback_ = 0.84f;
    float smooth_comb_damping_ = 0.2f;

    // This block's targets and glide factors.
    struct BlockTargets {
        float pre_delay, echo_delay, echo_feedback, comb_feedback, comb_damping, wet, echo, fast, slow;
    } block_{};
    BlockLanes lanes_;

    Line combs_[16];
    Line all_passes_[8];
    Line pre_delay_line_;
    Line echo_line_;
    std::atomic<float> wet_level_{0.0f};
    std::atomic<float> output_level_{0.0f};
    std::vector<float> scratch_;
};

} // namespace kx
