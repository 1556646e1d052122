// Voice-chat streams: the jitter buffer's start, underrun and latency cap, the delay's limits,
// ids, and a stream heard straight through its filter.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "AudioTestKit.h"
#include "scene/Scene.h"

using namespace kx;

namespace {

class Streams : public audiotest::Mixer {
protected:
    // A stream the device thread never reads: the offline mix is started first, and the test
    // reads the source itself.
    std::int32_t QuietStream() {
        StartOfflineMix();
        const std::int32_t id = audio_.CreateStream(0);
        EXPECT_GT(id, 0);
        return id;
    }
    PcmStreamSource& Source(std::int32_t id) { return FindStream(Impl(), id)->source; }
    // Writes `count` samples numbered from `first` (the value is the number / 100000).
    void Write(std::int32_t id, int first, int count) {
        std::vector<float> samples(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) samples[static_cast<std::size_t>(i)] = float(first + i) / 100000.0f;
        EXPECT_EQ(WriteStream(Impl(), id, samples.data(), static_cast<std::uint32_t>(count)), std::uint32_t(count));
    }
    std::vector<float> Read(std::int32_t id, int count) {
        std::vector<float> out(static_cast<std::size_t>(count), -1.0f);
        EXPECT_EQ(ReadPcmStream(Source(id), out.data(), out.size()), MA_SUCCESS);
        return out;
    }
};

bool Silent(const std::vector<float>& s) {
    for (float v : s)
        if (v != 0.0f) return false;
    return true;
}

} // namespace

TEST_F(Streams, WaitForTheThresholdThenPlayAndBufferAgainAfterAnUnderrun) {
    const std::int32_t id = QuietStream();
    Write(id, 1, 2000);
    EXPECT_TRUE(Silent(Read(id, 480)));  // 2000 of the 2880 frames of 60 ms: still waiting
    EXPECT_NEAR(audio_.StreamBuffered(id), 2000.0f / 48000.0f, 1e-6f);
    Write(id, 2001, 880);
    const std::vector<float> first = Read(id, 480);
    EXPECT_FLOAT_EQ(first[0], 1.0f / 100000.0f);
    EXPECT_FLOAT_EQ(first[479], 480.0f / 100000.0f);

    // 2400 left: a read of 3000 plays them, then silence, and the stream waits again.
    const std::vector<float> dry = Read(id, 3000);
    EXPECT_FLOAT_EQ(dry[2399], 2880.0f / 100000.0f);
    EXPECT_EQ(dry[2400], 0.0f);
    EXPECT_TRUE(Source(id).buffering.load());
    Write(id, 5000, 1000);
    EXPECT_TRUE(Silent(Read(id, 480)));
}

TEST_F(Streams, TooMuchBufferedSkipsToTheNewestThreshold) {
    const std::int32_t id = QuietStream();
    Write(id, 0, 14000);
    const std::vector<float> out = Read(id, 100);
    EXPECT_FLOAT_EQ(out[0], 11120.0f / 100000.0f);  // 14000 - 2880 skipped
    EXPECT_EQ(ma_pcm_rb_available_read(&Source(id).ring), 2880u - 100u);
}

TEST_F(Streams, TheDelayIsKeptWithinItsLimits) {
    const std::int32_t id = QuietStream();
    struct Case {
        float delay;
        std::uint32_t threshold;
    } cases[] = {{1.0f, 24000}, {0.0f, 960}, {0.06f, 2880}, {0.3f, 14400}};
    for (const Case& c : cases) {
        StreamParams params;
        params.delay = c.delay;
        audio_.SetStream(id, params);
        EXPECT_EQ(Source(id).threshold.load(), c.threshold) << c.delay;
        EXPECT_EQ(Source(id).cap.load(), c.threshold + 9600) << c.delay;
    }
}

TEST(StreamIds, NoneWithoutAMixerAndNeverReused) {
    AudioSystem idle;
    EXPECT_EQ(idle.CreateStream(0), 0);
    EXPECT_EQ(idle.StreamBuffered(1), 0.0f);
    EXPECT_EQ(idle.StreamLevel(1), 0.0f);
    EXPECT_EQ(idle.StreamOcclusion(1).volume, 1.0f);
}

TEST_F(Streams, IdsCountOnAndMissingOnesReportNothing) {
    const std::int32_t a = QuietStream();
    audio_.RemoveStream(a);
    const std::int32_t b = audio_.CreateStream(kBusVoice);
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(audio_.StreamBuffered(a), 0.0f);
    EXPECT_EQ(audio_.StreamOcclusion(a).filter, 20000.0f);
    audio_.SetStream(a, StreamParams{});  // nothing to set
    EXPECT_EQ(FindStream(Impl(), b)->voice.bus, kBusVoice);
    EXPECT_EQ(FindStream(Impl(), b)->voice.doppler, 0.0f);
}

TEST_F(Streams, AStreamHeardStraightPlaysThroughItsFilter) {
    const std::int32_t id = QuietStream();
    StreamParams params;
    params.spatial = false;
    params.volume = 0.5f;
    params.lowpass = 3000.0f;
    audio_.SetStream(id, params);
    const Voice& v = FindStream(Impl(), id)->voice;
    EXPECT_FLOAT_EQ(v.gain_factor, 0.5f);
    EXPECT_FLOAT_EQ(v.cutoff_limit, 3000.0f);

    // A 200 Hz tone passes at half its level; a 12 kHz one is cut far below it.
    auto level = [&](float hz) {
        std::vector<float> tone(9600);
        for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(6.2831853f * hz * float(i) / 48000.0f);
        WriteStream(Impl(), id, tone.data(), static_cast<std::uint32_t>(tone.size()));
        Render(2880);  // the jitter buffer's start and the filter's settling
        const std::vector<float> mix = Render(4800);
        Render(4800);  // what is left runs dry
        return audiotest::Rms(mix, 0, 4800, 0);
    };
    EXPECT_NEAR(level(200.0f), 0.5 * 0.5 / std::sqrt(2.0), 0.03);
    EXPECT_LT(level(12000.0f), 0.05);
}

TEST_F(Streams, AnEmptyStreamIsStarvedAfterHalfASecond) {
    const std::int32_t id = QuietStream();
    Scene scene;
    for (int i = 0; i < 40; ++i) audio_.Update(scene, glm::vec3(0.0f), glm::vec3(0, 0, -1), 1.0f / 60.0f, nullptr);
    EXPECT_TRUE(FindStream(Impl(), id)->voice.starved);
    Write(id, 0, 960);
    audio_.Update(scene, glm::vec3(0.0f), glm::vec3(0, 0, -1), 1.0f / 60.0f, nullptr);
    EXPECT_FALSE(FindStream(Impl(), id)->voice.starved);
}
