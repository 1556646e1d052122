// The audio system's device and mixer: bus names, the retry schedule, which device a run
// gets, the mixer's graph, moving to another output, pause, the time scale, the device
// thread's counters and what a system that never started answers.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "AudioTestKit.h"
#include "audio/RecordingTap.h"
#include "scene/Scene.h"

using namespace kx;
using audiotest::Mixer;

// miniaudio's PulseAudio back end keeps the client it made when no sound server answers (as on
// the test machines) instead of freeing it: not ours to free, and left out of the leak report.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpulse.so\n"; }

TEST(AudioBuses, NamesReadAndWrite) {
    struct Case {
        const char* name;
        bool known;
        std::int32_t bus;
    };
    for (const Case& c : {Case{"master", true, 0}, Case{"Music", true, 1}, Case{"SFX", true, 2}, Case{"effect", true, 2},
                          Case{"effects", true, 2}, Case{"VOICE", true, 3}, Case{"Ambient", true, 4},
                          Case{"ambience", true, 4}, Case{"reverb", false, 0}, Case{"", false, 0},
                          Case{"sfx ", false, 0}}) {
        std::int32_t bus = 77;
        EXPECT_EQ(ParseBus(c.name, bus), c.known) << c.name;
        EXPECT_EQ(bus, c.known ? c.bus : 77) << c.name;  // untouched when refused
    }
    EXPECT_STREQ(BusName(0), "master");
    EXPECT_STREQ(BusName(4), "ambience");
    EXPECT_STREQ(BusName(5), "?");
    EXPECT_STREQ(BusName(7), "?");
    EXPECT_STREQ(BusName(-1), "?");
}

TEST(AudioOutput, RetriesWaitTwoFourEightThenTenSeconds) {
    const double expected[] = {2, 4, 8, 10, 10, 10};
    for (int tries = 0; tries < 6; ++tries) EXPECT_EQ(OutputRetryDelay(tries), expected[tries]) << tries;
}

TEST(AudioOutput, SilentDeviceWhenForcedOrWhenNoDeviceOpens) {
    coretest::SavedEnv env;
    for (const char* name : {"KX_AUDIO_NULL", "ALSA_CONFIG_PATH", "PULSE_SERVER"}) env.Save(name);
    // Without a usable device of any kind: ALSA knows no device, PulseAudio has no server.
    const std::filesystem::path folder = coretest::FreshTempFolder("kx-audio-none-");
    std::ofstream(folder / "alsa.conf") << "# no devices\n";
    setenv("ALSA_CONFIG_PATH", (folder / "alsa.conf").c_str(), 1);
    setenv("PULSE_SERVER", "unix:/nonexistent/quillmoor-test", 1);
    struct Case {
        const char* value;  // null: unset
        const char* line;
    };
    const char* forced = "[Quillmoor] info  Audio: mixing to a silent device (KX_AUDIO_NULL)\n";
    const char* fallback = "[Quillmoor] warn  Audio device unavailable - mixing to a silent one\n";
    for (const Case& c : {Case{"1", forced}, Case{"yes", forced}, Case{nullptr, fallback}, Case{"", fallback},
                          Case{"0", fallback}, Case{"0yes", fallback}}) {
        if (c.value) setenv("KX_AUDIO_NULL", c.value, 1);
        else unsetenv("KX_AUDIO_NULL");
        AudioSystem audio;
        testing::internal::CaptureStderr();
        EXPECT_TRUE(audio.Init());
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(coretest::Count(log, c.line), 1u) << (c.value ? c.value : "unset") << "\n" << log;
        EXPECT_EQ(audio.impl()->context.backend, ma_backend_null);
        EXPECT_TRUE(audio.impl()->output_started);
        // Sounds still get handles and play on the silent device.
        EXPECT_EQ(audio.Play((audiotest::kSounds / "tone.wav").string(), 0), 0);
    }
    std::filesystem::remove_all(folder);
}

TEST_F(Mixer, BusesFeedMasterDirectlyOrThroughTheReverb) {
    AudioSystem::Impl& s = Impl();
    auto feeds = [](void* source, void* destination) {
        ma_node_output_bus& out = static_cast<ma_node_base*>(source)->pOutputBuses[0];
        return out.pInputNode == destination;
    };
    EXPECT_TRUE(feeds(s.buses[kBusMaster], ma_engine_get_endpoint(&s.engine)));
    EXPECT_TRUE(feeds(s.buses[kBusMusic], s.buses[kBusMaster]));
    EXPECT_TRUE(feeds(s.reverb, s.buses[kBusMaster]));
    for (std::int32_t bus : {kBusEffects, kBusVoice, kBusAmbience}) EXPECT_TRUE(feeds(s.buses[bus], s.reverb)) << bus;
    // A link refused by the rule (a node onto itself, or nothing) changes nothing.
    EXPECT_FALSE(LinkNodes(s.buses[kBusMusic], s.buses[kBusMusic]));
    EXPECT_FALSE(LinkNodes(nullptr, s.buses[kBusMaster]));
    EXPECT_TRUE(feeds(s.buses[kBusMusic], s.buses[kBusMaster]));
}

TEST_F(Mixer, OutputMovesToADeviceNamedLikeAFragment) {
    struct Case {
        std::wstring id;
        std::vector<std::string> fragments;
        bool found;
        const char* label;
    };
    const Case cases[] = {
        {L"", {"null"}, true, "NULL Playback Device"},
        {L"", {"headset", "PLAYBACK"}, true, "NULL Playback Device"},
        {L"", {""}, true, "NULL Playback Device"},       // an empty fragment takes the first device
        {L"", {}, true, "the default output"},
        {L"", {"speakers nobody has"}, false, nullptr},
        {L"{0.0.0.00000000}.{device}", {}, false, nullptr},  // no device ids on this back end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label ? c.label : "no match");
        testing::internal::CaptureStderr();
        EXPECT_EQ(audio_.SetOutputDevice(c.id, c.fragments), c.found);
        const std::string log = testing::internal::GetCapturedStderr();
        if (c.found) {
            EXPECT_EQ(log, std::string("[Quillmoor] info  Audio: playing through ") + c.label + "\n");
        }
        else EXPECT_EQ(log, "");
        EXPECT_TRUE(Impl().device_initialised);
        EXPECT_TRUE(Impl().output_started);
        EXPECT_TRUE(ma_device_is_started(&Impl().device));
    }
}

TEST_F(Mixer, VoicesSurviveAMoveToAnotherOutput) {
    audiotest::WriteWav(folder_ / "dc.wav", 48000, 1, 48000, [](std::uint32_t, std::uint16_t) { return 0.5f; });
    audio_.PlayAt(File("dc.wav"), 1.0f, std::nullopt, 0, {});
    ASSERT_TRUE(audio_.SetOutputDevice(L"", {"null"}));
    const std::vector<float> mix = Render(4800);
    EXPECT_NEAR(audiotest::Rms(mix, 0, 4800, 0), 0.5, 1e-3);
}

TEST_F(Mixer, PauseStopsTheDeviceAndResumeStartsIt) {
    audio_.SetPaused(true);
    EXPECT_FALSE(ma_device_is_started(&Impl().device));
    audio_.SetPaused(false);
    EXPECT_TRUE(ma_device_is_started(&Impl().device));

    // An output that never started is opened again on resume.
    ma_device_uninit(&Impl().device);
    Impl().device_initialised = false;
    Impl().output_started = false;
    audio_.SetPaused(true);
    EXPECT_FALSE(Impl().device_initialised);
    audio_.SetPaused(false);
    EXPECT_TRUE(Impl().device_initialised);
    EXPECT_TRUE(Impl().output_started);
    EXPECT_TRUE(ma_device_is_started(&Impl().device));
}

TEST_F(Mixer, AnOutputThatWontStartIsRetriedOnTheAudioClock) {
    // An output that can't start: its device is gone.
    ma_device_uninit(&Impl().device);
    Impl().device_initialised = false;
    Impl().output_started = false;
    Scene scene;
    auto frame = [&](float dt) { audio_.Update(scene, glm::vec3(0.0f), glm::vec3(0, 0, -1), dt, nullptr); };
    testing::internal::CaptureStderr();
    EXPECT_FALSE(audio_.TryStartOutput(false));
    EXPECT_DOUBLE_EQ(Impl().next_try, 2.0);
    EXPECT_FALSE(audio_.TryStartOutput(false));
    EXPECT_DOUBLE_EQ(Impl().next_try, 4.0);
    frame(3.9f);                        // not yet
    EXPECT_FALSE(Impl().device_initialised);
    audio_.SetPaused(true);
    frame(0.2f);                        // due, but a paused mix waits
    EXPECT_FALSE(Impl().device_initialised);
    Impl().paused = false;              // (resuming would try at once)
    frame(-5.0f);                       // time never runs backwards; the retry opens the default output
    EXPECT_TRUE(Impl().output_started);
    EXPECT_NEAR(Impl().clock, 4.1, 1e-6);
    EXPECT_EQ(Impl().start_tries, 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log,
              "[Quillmoor] warn  Audio: the output didn't start; trying again (sounds play once it does)\n"
              "[Quillmoor] info  Audio: the output started (on try 3)\n");
}

TEST_F(Mixer, TimeScaleBendsPitchButMusicKeepsItsOwn) {
    const std::string tone = (audiotest::kSounds / "tone.wav").string();
    const std::int32_t effects = audio_.Play(tone, kBusEffects);
    const std::int32_t music = audio_.Play(tone, kBusMusic);
    ASSERT_EQ(effects, 0);
    ASSERT_EQ(music, 1);
    auto pitch = [&](std::int32_t h) { return ma_sound_get_pitch(Impl().voices[std::size_t(h)].sound.get()); };
    struct Case {
        float scale, global;
    };
    for (const Case& c : {Case{0.25f, 0.5f}, Case{0.01f, 0.4f}, Case{16.0f, 2.0f}, Case{4.0f, 2.0f},
                          Case{-3.0f, 0.4f}, Case{1.0f, 1.0f}}) {
        audio_.SetTimeScale(c.scale);
        EXPECT_FLOAT_EQ(Impl().global_pitch, c.global) << c.scale;
        EXPECT_FLOAT_EQ(pitch(effects), c.global) << c.scale;
        EXPECT_FLOAT_EQ(pitch(music), 1.0f) << c.scale;
    }
    // A voice's own pitch is kept to 0.05..8 and combines with the time scale.
    audio_.SetTimeScale(0.25f);
    struct PitchCase {
        float asked, kept;
    };
    for (const PitchCase& c : {PitchCase{100.0f, 8.0f}, PitchCase{0.01f, 0.05f}, PitchCase{1.5f, 1.5f}}) {
        audio_.SetPitch(effects, c.asked);
        audio_.SetPitch(music, c.asked);
        EXPECT_FLOAT_EQ(Impl().voices[0].pitch, c.kept);
        EXPECT_FLOAT_EQ(pitch(effects), 0.5f * c.kept);
        EXPECT_FLOAT_EQ(pitch(music), c.kept);
    }
    // New voices take the global pitch: at a quarter of the speed an effects one-shot reads
    // half as many frames of its file. The silent device stops first, so its thread can't read
    // on between the start and the render.
    StartOfflineMix();
    audio_.PlayAt(tone, 1.0f, std::nullopt, kBusEffects, {});
    Render(4800);
    ma_uint64 cursor = 0;
    ma_sound_get_cursor_in_pcm_frames(Impl().one_shots.at(0).sound.get(), &cursor);
    EXPECT_NEAR(double(cursor), 2400.0, 64.0);
}

TEST_F(Mixer, TheDeviceThreadCountsItsCallbacks) {
    const AudioThreadStats before = audio_.ThreadStats();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    audio_.SetPaused(true);  // no callback from here on
    const AudioThreadStats after = audio_.ThreadStats();
    EXPECT_GT(after.callbacks, before.callbacks);
    EXPECT_GT(after.frames, before.frames);
    EXPECT_GT(after.buffer_ms, 0.0f);
    EXPECT_GT(after.max_gap, 0.0f);
    EXPECT_GT(after.peak_load, 0.0f);
    EXPECT_EQ(audio_.ResetThreadPeaks(), after.peak_load);
    EXPECT_EQ(audio_.ThreadStats().peak_load, 0.0f);
    EXPECT_EQ(audio_.ThreadStats().max_gap, 0.0f);
    EXPECT_EQ(audio_.ThreadStats().callbacks, after.callbacks);
}

TEST_F(Mixer, ShutdownFreesEverythingAndCanRepeat) {
    const std::string tone = (audiotest::kSounds / "tone.wav").string();
    ASSERT_GE(audio_.Play(tone, 0), 0);
    audio_.PlayAt(tone, 1.0f, glm::vec3(1.0f), 0, {});
    audio_.Shutdown();
    EXPECT_FALSE(audio_.Ready());
    EXPECT_FALSE(audio_.DeviceOpen());
    EXPECT_TRUE(Impl().voices.empty());
    EXPECT_TRUE(Impl().one_shots.empty());
    audio_.Shutdown();
    EXPECT_EQ(audio_.Play(tone, 0), -1);
}

TEST(AudioNotStarted, AnswersWithNeutralValuesAndKeepsVolumes) {
    AudioSystem audio;
    const std::string tone = (audiotest::kSounds / "tone.wav").string();
    EXPECT_FALSE(audio.DeviceOpen());
    EXPECT_EQ(audio.Play(tone, 0), -1);
    EXPECT_EQ(audio.PlayLine(tone, 1.0f, entt::null, 0, 1.0f), 0);
    audio.PlayAt(tone, 1.0f, std::nullopt, 0, {});
    EXPECT_TRUE(audio.impl()->one_shots.empty());
    EXPECT_FALSE(audio.SetOutputDevice(L"", {"null"}));
    EXPECT_EQ(audio.BusLevel(kBusMaster), 0.0f);
    EXPECT_FALSE(audio.IsPlaying(0));
    EXPECT_FALSE(audio.TryStartOutput(true));
    audio.SetPaused(true);
    audio.SetTimeScale(0.5f);
    EXPECT_FALSE(audio.impl()->paused);
    // Volumes are kept for when it starts; bus 5 (no bus) and anything else is master's slot.
    audio.BusVolume(kBusMusic) = 0.25f;
    audio.BusVolume(kNoBus) = 0.75f;
    EXPECT_EQ(audio.BusVolume(kBusMusic), 0.25f);
    EXPECT_EQ(audio.BusVolume(kBusMaster), 0.75f);
    EXPECT_EQ(&audio.BusVolume(9), &audio.BusVolume(kBusMaster));
    // A recording without a running device is silence that keeps its timeline.
    audio.BeginRecording(false, 10.0, 0.0f, 0.0f);
    std::vector<float> out;
    EXPECT_TRUE(audio.ReadRecording(out, 800));
    EXPECT_EQ(out, std::vector<float>(1600, 0.0f));
    EXPECT_EQ(ProcessRecordingTap().frames_done, 800);
    audio.EndRecording();
    EXPECT_FALSE(audio.ReadRecording(out, 800));
}
