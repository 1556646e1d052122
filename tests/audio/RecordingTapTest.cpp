// The recording tap: offline it renders exactly what is asked and matches the file played,
// both fades, the real-time gathering from the device thread, and silence in place of the
// buffers it could not take so the sound keeps step with the picture.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "AudioTestKit.h"
#include "audio/RecordingTap.h"

using namespace kx;
using audiotest::Mixer;

namespace {

// Frames of exact zeros in one channel.
std::size_t SilentFrames(const std::vector<float>& s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); i += 2) n += s[i] == 0.0f ? 1 : 0;
    return n;
}

} // namespace

TEST_F(Mixer, OfflineTapOfAnUnplacedWavMatchesTheFile) {
    auto value = [](std::uint32_t f, std::uint16_t c) {
        const double t = f / 48000.0;
        return c == 0 ? 0.4f * float(std::sin(6.283185307 * 440.0 * t)) : 0.3f * float(std::cos(6.283185307 * 660.0 * t));
    };
    audiotest::WriteWav(folder_ / "stereo.wav", 48000, 2, 48000, value);
    audio_.BeginRecording(true, 2.0, 0.0f, 0.0f);
    EXPECT_FALSE(ma_device_is_started(&Impl().device));  // offline: the live output stays silent
    audio_.PlayAt(File("stereo.wav"), 1.0f, std::nullopt, 0, {});
    std::vector<float> mix, chunk;
    for (int frame = 0; frame < 60; ++frame) {  // one second of video frames at 60 a second
        ASSERT_TRUE(audio_.ReadRecording(chunk, 800));
        ASSERT_EQ(chunk.size(), 1600u);
        mix.insert(mix.end(), chunk.begin(), chunk.end());
    }
    // The sound's pitch stage (a resampler, also at pitch 1) delays it by one frame.
    EXPECT_EQ(mix[0], 0.0f);
    EXPECT_EQ(mix[1], 0.0f);
    double worst = 0.0;
    for (std::uint32_t f = 0; f + 1 < 48000; ++f)
        for (std::uint16_t c = 0; c < 2; ++c)
            worst = std::max(worst, double(std::fabs(mix[2 * (f + 1) + c] - audiotest::Quantised(value(f, c)))));
    EXPECT_LT(worst, 1e-6);
    audio_.EndRecording();
    EXPECT_TRUE(ma_device_is_started(&Impl().device));
}

TEST_F(Mixer, FadesRampTheStartAndTheEnd) {
    audiotest::WriteWav(folder_ / "dc.wav", 48000, 1, 11 * 48000, [](std::uint32_t, std::uint16_t) { return 0.5f; });
    const float level = audiotest::Quantised(0.5f);
    audio_.BeginRecording(true, 10.0, 1.0f, 2.0f);
    audio_.PlayAt(File("dc.wav"), 1.0f, std::nullopt, 0, {});
    std::vector<float> mix, chunk;
    while (mix.size() < 2 * 520000) {
        ASSERT_TRUE(audio_.ReadRecording(chunk, 800));
        mix.insert(mix.end(), chunk.begin(), chunk.end());
    }
    struct Case {
        std::size_t frame;
        double gain;
    };
    for (const Case& c : {Case{0, 0.0}, Case{12000, 0.25}, Case{24000, 0.5}, Case{47999, 47999.0 / 48000.0},
                          Case{48000, 1.0}, Case{200000, 1.0}, Case{384000, 1.0}, Case{408000, 0.75},
                          Case{432000, 0.5}, Case{479000, 1000.0 / 96000.0}, Case{480000, 0.0},
                          Case{519999, 0.0}}) {
        EXPECT_NEAR(mix[2 * c.frame], level * c.gain, 1e-5) << c.frame;
        EXPECT_EQ(mix[2 * c.frame], mix[2 * c.frame + 1]) << c.frame;
    }

    // Arming again ends the last recording first; a fade-out with no length is silence.
    audio_.BeginRecording(true, 0.0, 0.0f, 1.0f);
    ASSERT_TRUE(audio_.ReadRecording(chunk, 4800));
    EXPECT_EQ(chunk, std::vector<float>(9600, 0.0f));
    EXPECT_EQ(ProcessRecordingTap().frames_done, 4800);
}

TEST_F(Mixer, RealTimeTapGathersTheDevicesBuffersAndFillsWhatItLost) {
    audiotest::WriteWav(folder_ / "dc.wav", 48000, 1, 20 * 48000, [](std::uint32_t, std::uint16_t) { return 0.5f; });
    audio_.PlayAt(File("dc.wav"), 1.0f, std::nullopt, 0, {});
    audio_.BeginRecording(false, 60.0, 0.0f, 0.0f);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<float> first, second, third;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(audio_.ReadRecording(first, 800));
    EXPECT_GT(first.size(), 2u * 2400);                       // what the device mixed meanwhile
    EXPECT_NEAR(first.back(), audiotest::Quantised(0.5f), 1e-5);
    const auto lost = [] {
        std::lock_guard<std::mutex> held(ProcessRecordingTap().lock);
        return ProcessRecordingTap().lost_frames;
    };
    const std::int64_t lostBefore = lost();

    // The device thread never waits: buffers mixed while the tap is busy are lost, and the
    // same length of silence takes their place. How much the device mixes meanwhile depends on
    // how often it ran, so the silence is checked against what the tap counted as lost.
    // On a loaded machine the device thread may not run at all in the 150 ms, so the tap stays
    // busy until the device has found it busy at least once, and the silence is read only once
    // the device's next buffer has put it in place.
    const auto waitFor = [](const auto& done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    {
        std::lock_guard<std::mutex> busy(ProcessRecordingTap().lock);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        waitFor([] { return ProcessRecordingTap().missed_frames.load() > 0; });
    }
    waitFor([&] { return lost() > lostBefore; });
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    ASSERT_TRUE(audio_.ReadRecording(second, 800));
    const std::int64_t lostMeanwhile = lost() - lostBefore;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_TRUE(audio_.ReadRecording(third, 800));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_GT(lostMeanwhile, 0) << "the device mixed while the tap was busy";
    EXPECT_EQ(SilentFrames(second), std::size_t(lostMeanwhile)) << "the sound itself is never silent";
    EXPECT_EQ(coretest::Count(log, "Audio: the recording couldn't take "), 1u) << log;
    // Every frame the fades counted reached the recorder, silence included.
    std::lock_guard<std::mutex> held(ProcessRecordingTap().lock);
    EXPECT_EQ(std::int64_t(first.size() + second.size() + third.size() + ProcessRecordingTap().samples.size()) / 2,
              ProcessRecordingTap().frames_done);
}

TEST(RecordingTap, AFullBufferAndABusyLockBecomeSilenceInTheirPlace) {
    RecordingTap tap;
    ResetRecordingTap(tap, false, 100.0, 0.0f, 0.0f);
    tap.active = true;
    std::vector<float> ones(2 * 48000, 1.0f);
    for (int second = 0; second < 31; ++second) GatherDeviceBuffer(tap, ones.data(), 48000, 2);
    EXPECT_EQ(tap.samples.size(), kRecordingTapCapacity);  // 30 s kept, the 31st dropped
    EXPECT_EQ(tap.frames_done, 31 * 48000);
    std::vector<float> out;
    EXPECT_TRUE(TakeGathered(tap, out));
    ASSERT_EQ(out.size(), kRecordingTapCapacity + 2 * 48000);
    EXPECT_EQ(out[kRecordingTapCapacity - 1], 1.0f);
    EXPECT_EQ(out[kRecordingTapCapacity], 0.0f);
    EXPECT_TRUE(tap.samples.empty());

    std::vector<float> buffer(2 * 480, 1.0f);
    {
        std::lock_guard<std::mutex> busy(tap.lock);
        std::thread device([&] { GatherDeviceBuffer(tap, buffer.data(), 480, 2); });
        device.join();
    }
    EXPECT_EQ(tap.missed_frames.load(), 480);
    EXPECT_TRUE(tap.samples.empty());
    GatherDeviceBuffer(tap, buffer.data(), 480, 2);
    ASSERT_EQ(tap.samples.size(), 2u * 960);
    EXPECT_EQ(tap.samples[0], 0.0f);
    EXPECT_EQ(tap.samples[2 * 479 + 1], 0.0f);
    EXPECT_EQ(tap.samples[2 * 480], 1.0f);
    EXPECT_EQ(tap.frames_done, 31 * 48000 + 960);

    // Offline, disarmed or not stereo: the device's buffers are not the tap's.
    for (auto prepare : {+[](RecordingTap& t) { t.offline = true; }, +[](RecordingTap& t) { t.active = false; }}) {
        RecordingTap other;
        ResetRecordingTap(other, false, 10.0, 0.0f, 0.0f);
        other.active = true;
        prepare(other);
        GatherDeviceBuffer(other, buffer.data(), 480, 2);
        EXPECT_TRUE(other.samples.empty());
    }
    RecordingTap mono;
    mono.active = true;
    GatherDeviceBuffer(mono, buffer.data(), 480, 1);
    EXPECT_TRUE(mono.samples.empty());
}

TEST(RecordingTap, FadesFollowTheFramesOfTheRecording) {
    RecordingTap tap;
    ResetRecordingTap(tap, true, 1.0, 0.5f, 0.25f);
    std::vector<float> s(2 * 48000, 1.0f);
    ApplyRecordingFades(tap, s.data(), 48000);
    EXPECT_EQ(s[0], 0.0f);
    EXPECT_FLOAT_EQ(s[2 * 12000], 0.5f);
    EXPECT_FLOAT_EQ(s[2 * 24000], 1.0f);
    EXPECT_FLOAT_EQ(s[2 * 42000], 0.5f);
    EXPECT_FLOAT_EQ(s[2 * 47999 + 1], 1.0f / 12000.0f);
    // Negative fades and lengths count as none.
    ResetRecordingTap(tap, true, -5.0, -1.0f, -1.0f);
    EXPECT_EQ(tap.end_frame, 0);
    EXPECT_EQ(tap.fade_in, 0.0f);
    EXPECT_EQ(tap.fade_out, 0.0f);
}
