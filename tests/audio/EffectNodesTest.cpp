// The filter and the reverb on their own: what a new one passes, how targets are kept to their
// ranges, how changes glide, the echo tap and the delay lines' lengths.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "audio/EffectNodes.h"

using kx::FilterEffect;
using kx::ReverbEffect;
using kx::ReverbParams;

namespace {

std::vector<float> Noise(std::size_t frames, unsigned seed = 7) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-0.9f, 0.9f);
    std::vector<float> s(2 * frames);
    for (float& v : s) v = value(random);
    return s;
}

std::vector<float> Sine(std::size_t frames, double hz, float amplitude = 0.5f) {
    std::vector<float> s(2 * frames);
    for (std::size_t i = 0; i < frames; ++i)
        s[2 * i] = s[2 * i + 1] = amplitude * static_cast<float>(std::sin(6.283185307179586 * hz * double(i) / 48000.0));
    return s;
}

template <class Effect>
std::vector<float> Through(Effect& effect, const std::vector<float>& in, std::uint32_t block = 512) {
    std::vector<float> out(in.size());
    const std::uint32_t frames = static_cast<std::uint32_t>(in.size() / 2);
    for (std::uint32_t at = 0; at < frames; at += block)
        effect.Process(in.data() + 2 * at, out.data() + 2 * at, std::min(block, frames - at));
    return out;
}

double Peak(const std::vector<float>& s, std::size_t from) {
    double peak = 0.0;
    for (std::size_t i = 2 * from; i < s.size(); ++i) peak = std::max(peak, double(std::fabs(s[i])));
    return peak;
}

} // namespace

TEST(FilterEffect, ANewFilterPassesItsInputExactlyAndMetersIt) {
    FilterEffect filter(48000.0f);
    const std::vector<float> in = Noise(4800);
    EXPECT_EQ(Through(filter, in), in);
    EXPECT_GT(filter.Level(), 0.3f);
    // No input at all is silence, and the meter falls towards it.
    std::vector<float> out(2 * 48000, 1.0f);
    for (int second = 0; second < 2; ++second) {
        filter.Process(nullptr, out.data(), 48000);
        EXPECT_EQ(Peak(out, 0), 0.0);
    }
    EXPECT_LT(filter.Level(), 1e-4f);
}

TEST(FilterEffect, TargetsAreKeptToTheirRanges) {
    struct Case {
        float cutoff, stored_cutoff, gain, stored_gain;
    };
    for (const Case& c : {Case{5.0f, 20.0f, -1.0f, 0.0f}, Case{30000.0f, 20000.0f, 2.5f, 2.5f},
                          Case{1000.0f, 1000.0f, 0.5f, 0.5f}}) {
        FilterEffect filter(0.0f);  // 0 means 48 kHz
        filter.SetCutoff(c.cutoff);
        filter.SetGain(c.gain);
        EXPECT_EQ(filter.CutoffTarget(), c.stored_cutoff) << c.cutoff;
        EXPECT_EQ(filter.GainTarget(), c.stored_gain) << c.gain;
        EXPECT_EQ(filter.SampleRate(), 48000.0f);
    }
}

TEST(FilterEffect, CutoffAndGainGlideInsteadOfStepping) {
    FilterEffect filter(48000.0f);
    filter.SetCutoff(1000.0f);
    filter.SetGain(0.0f);
    const float target = 1.0f - std::exp(-6.2831853f * 1000.0f / 48000.0f);
    std::vector<float> in = Noise(1440), out(in.size());
    filter.Process(in.data(), out.data(), 1);
    // One frame moves the coefficient by 1/1440 of the way (30 ms), the gain by 1/720 (15 ms).
    EXPECT_NEAR(filter.Coefficient(), 1.0f - (1.0f - target) * (1.0f - std::exp(-1.0f / 1440.0f)), 1e-6f);
    EXPECT_NEAR(filter.Gain(), std::exp(-1.0f / 720.0f), 1e-6f);
    filter.Process(in.data() + 2, out.data() + 2, 1439);
    EXPECT_NEAR(filter.Coefficient(), target + (1.0f - target) * std::exp(-1.0f), 1e-4f);
    EXPECT_NEAR(filter.Gain(), std::exp(-2.0f), 1e-3f);
}

TEST(FilterEffect, ALowCutoffTakesTheHighsAndLeavesTheLows) {
    struct Case {
        double hz;
        double low, high;  // the output's peak relative to the input's
    };
    for (const Case& c : {Case{100.0, 0.9, 1.01}, Case{10000.0, 0.0, 0.05}}) {
        FilterEffect filter(48000.0f);
        filter.SetCutoff(500.0f);
        const std::vector<float> out = Through(filter, Sine(48000, c.hz));
        const double ratio = Peak(out, 24000) / 0.5;
        EXPECT_GE(ratio, c.low) << c.hz;
        EXPECT_LE(ratio, c.high) << c.hz;
    }
}

TEST(FilterEffect, HowTheBlocksFallChangesNothingButRounding) {
    // The filter works frames in pairs: odd blocks and single frames end on a frame of their own.
    const std::vector<float> in = Noise(4800);
    auto run = [&](std::uint32_t block) {
        FilterEffect filter(48000.0f);
        filter.SetCutoff(2000.0f);
        filter.SetGain(0.3f);
        return Through(filter, in, block);
    };
    const std::vector<float> reference = run(512);
    for (std::uint32_t block : {1u, 3u, 333u, 4800u}) {
        const std::vector<float> out = run(block);
        double worst = 0.0;
        for (std::size_t i = 0; i < out.size(); ++i) worst = std::max(worst, double(std::fabs(out[i] - reference[i])));
        EXPECT_LT(worst, 1e-5) << block;
    }
}

TEST(FilterEffect, FourAndTwoFrameStepsFollowTheFilterWorkedOutInDoubles) {
    // Both ways of stepping against the two one-poles and the glides frame by frame in double
    // precision, while the cutoff and gain move between blocks (as the frame update moves them)
    // and through blocks of silence; blocks of 800 (a frame's worth), 333 and 7 frames end on
    // four, two and single frames.
    struct Change {
        float cutoff, gain;
        bool silent;
    };
    const Change changes[] = {{2000.0f, 0.3f, false}, {18900.0f, 0.8f, false}, {18850.0f, 0.8f, true},
                              {600.0f, 1.5f, false},  {19500.0f, 0.0f, false}};
    const std::vector<float> in = Noise(4000);
    for (const std::uint32_t block : {800u, 333u, 7u}) {
        // The model: what every frame does, in doubles.
        std::vector<double> model(in.size());
        double c = 1.0, g = 1.0, a[2] = {0, 0}, b[2] = {0, 0};
        const double keep_c = std::exp(-1.0 / 1440.0), keep_g = std::exp(-1.0 / 720.0);
        for (std::uint32_t at = 0, n = 0; at < 4000; at += block, ++n) {
            const Change& change = changes[n % 5];
            const double target = 1.0 - std::exp(-6.283185307179586 * change.cutoff / 48000.0);
            for (std::uint32_t f = at; f < std::min(4000u, at + block); ++f) {
                c = target + (c - target) * keep_c;
                g = change.gain + (g - change.gain) * keep_g;
                for (int ch = 0; ch < 2; ++ch) {
                    const double x = change.silent ? 0.0 : in[2 * f + ch];
                    a[ch] += (x - a[ch]) * c;
                    b[ch] += (a[ch] - b[ch]) * c;
                    model[2 * f + ch] = b[ch] * g;
                }
            }
        }
        for (const bool wide : {true, false}) {
            FilterEffect filter(48000.0f);
            filter.SetWideSteps(wide);
            std::vector<float> out(in.size());
            for (std::uint32_t at = 0, n = 0; at < 4000; at += block, ++n) {
                const Change& change = changes[n % 5];
                filter.SetCutoff(change.cutoff);
                filter.SetGain(change.gain);
                filter.Process(change.silent ? nullptr : in.data() + 2 * at, out.data() + 2 * at,
                               std::min(block, 4000u - at));
            }
            double worst = 0.0;
            for (std::size_t i = 0; i < out.size(); ++i) worst = std::max(worst, std::fabs(out[i] - model[i]));
            EXPECT_LT(worst, 2e-5) << "block " << block << (wide ? " four" : " two") << " frames a step";
            // The glides' per-frame factors are floats: over thousands of frames their powers
            // drift from the doubles' by a few parts in 1e5.
            EXPECT_NEAR(filter.Coefficient(), c, 5e-5);
            EXPECT_NEAR(filter.Gain(), g, 5e-5);
        }
    }
}

TEST(ReverbEffect, ANewReverbWithoutWetOrEchoPassesItsInputExactly) {
    ReverbEffect reverb(48000.0f);
    const std::vector<float> in = Noise(9600);
    EXPECT_EQ(Through(reverb, in, 4800), in);
    EXPECT_EQ(reverb.WetLevel(), 0.0f);
    EXPECT_GT(reverb.OutputLevel(), 0.3f);
    // A block longer than the scratch first holds still passes.
    const std::vector<float> long_block = Noise(10000, 3);
    std::vector<float> out(long_block.size());
    reverb.Process(long_block.data(), out.data(), 10000);
    EXPECT_EQ(out, long_block);
}

TEST(ReverbEffect, AnEchoAloneReturnsAClickAfterTheDelayThenScaledByTheFeedback) {
    ReverbEffect reverb(48000.0f);
    ReverbParams p;
    p.echo = 0.5f;
    p.echo_delay = 0.1f;
    p.echo_feedback = 0.5f;
    reverb.SetParams(p);
    // Three seconds of silence let the delay and the levels reach their targets.
    std::vector<float> in(2 * (3 * 48000 + 3 * 4800), 0.0f);
    const std::size_t click = 3 * 48000;
    in[2 * click] = in[2 * click + 1] = 1.0f;
    const std::vector<float> out = Through(reverb, in);
    // The echo (and its echo) within a few samples of the delay: the delay's float glide
    // settles about 3 samples short of 4800 at this rate.
    auto around = [&](std::size_t frame) {
        float sum = 0.0f;
        for (std::size_t f = frame - 8; f <= frame + 8; ++f) sum += out[2 * f];
        return sum;
    };
    EXPECT_NEAR(out[2 * click], 1.0f, 1e-6f);            // the dry click itself
    EXPECT_NEAR(around(click + 4800), 0.5f, 0.01f);      // the echo
    EXPECT_NEAR(around(click + 9600), 0.25f, 0.01f);     // fed back once
    EXPECT_NEAR(around(click + 2400), 0.0f, 1e-6f);      // nothing in between: no wet tail
    EXPECT_EQ(out[2 * (click + 4797)], out[2 * (click + 4797) + 1]);
}

TEST(ReverbEffect, ParametersActWithinTheirRanges) {
    // Each pair sounds the same: the first value is kept to the second's.
    struct Case {
        const char* name;
        ReverbParams beyond, limit;
    };
    auto with = [](float ReverbParams::*field, float value) {
        ReverbParams p;
        p.wet = 0.3f;
        p.echo = 0.4f;
        p.*field = value;
        return p;
    };
    const Case cases[] = {
        {"pre-delay", with(&ReverbParams::pre_delay, 1.0f), with(&ReverbParams::pre_delay, 0.45f)},
        {"long echo delay", with(&ReverbParams::echo_delay, 5.0f), with(&ReverbParams::echo_delay, 1.4f)},
        {"short echo delay", with(&ReverbParams::echo_delay, 0.001f), with(&ReverbParams::echo_delay, 0.02f)},
        {"echo feedback", with(&ReverbParams::echo_feedback, 2.0f), with(&ReverbParams::echo_feedback, 0.9f)},
        {"room", with(&ReverbParams::room, 3.0f), with(&ReverbParams::room, 1.0f)},
        {"damping", with(&ReverbParams::damping, -1.0f), with(&ReverbParams::damping, 0.0f)},
        {"negative wet", with(&ReverbParams::wet, -2.0f), with(&ReverbParams::wet, 0.0f)},
    };
    const std::vector<float> in = Noise(24000);
    for (const Case& c : cases) {
        ReverbEffect a(48000.0f), b(48000.0f);
        a.SetParams(c.beyond);
        b.SetParams(c.limit);
        EXPECT_EQ(Through(a, in), Through(b, in)) << c.name;
    }
    ReverbEffect stored(48000.0f);
    stored.SetParams(with(&ReverbParams::pre_delay, 1.0f));
    EXPECT_EQ(stored.Params().pre_delay, 1.0f);  // stored as given, kept to range in use
}

TEST(ReverbEffect, HowTheBlocksFallChangesNothing) {
    // The combs run four frames at a time between their wraps, the all-passes a block at a time;
    // a block longer than the lines (and than the first scratch) wraps them within it.
    ReverbParams p;
    p.wet = 0.4f;
    p.room = 0.9f;
    p.pre_delay = 0.01f;
    p.echo = 0.3f;
    p.echo_delay = 0.05f;
    const std::vector<float> in = Noise(12000);
    auto run = [&](std::uint32_t block) {
        ReverbEffect reverb(48000.0f);
        reverb.SetParams(p);
        return Through(reverb, in, block);
    };
    const std::vector<float> reference = run(512);
    for (std::uint32_t block : {1u, 3u, 37u, 12000u}) EXPECT_EQ(run(block), reference) << block;
}

TEST(ReverbEffect, WetSignalRingsOnAfterTheInputStops) {
    ReverbEffect reverb(48000.0f);
    ReverbParams p;
    p.wet = 0.4f;
    p.room = 0.9f;
    reverb.SetParams(p);
    std::vector<float> in = Sine(48000, 440.0);
    in.resize(2 * 96000, 0.0f);
    const std::vector<float> out = Through(reverb, in);
    EXPECT_GT(Peak(out, 48000 + 4800), 0.01);  // the tail 0.1 s after the input ended
    EXPECT_GT(reverb.WetLevel(), 0.0f);
}

TEST(ReverbEffect, DelayLinesFollowTheSampleRate) {
    const int combs[8] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
    const int passes[4] = {556, 441, 341, 225};
    ReverbEffect at44(44100.0f);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(at44.CombLength(i), std::size_t(combs[i]));
        EXPECT_EQ(at44.CombLength(8 + i), std::size_t(combs[i] + 23));
    }
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(at44.AllPassLength(i), std::size_t(passes[i]));
        EXPECT_EQ(at44.AllPassLength(4 + i), std::size_t(passes[i] + 23));
    }
    ReverbEffect at48(0.0f);
    EXPECT_EQ(at48.CombLength(0), 1214u);
    EXPECT_EQ(at48.CombLength(8), 1239u);
}
