// Snapshots fading the buses, duck rules and the duck gain's glide, the bus report, and music
// ducking under a voice in the mix.
#include "AudioTestKit.h"
#include "scene/Scene.h"

using namespace kx;

TEST(Snapshots, EntriesAreKeptToTheirRangesAndTheLastOneWins) {
    AudioSystem audio;
    audio.DefineSnapshot("muffled", {{kBusMusic, 0.8f, 500.0f},
                                     {kBusMusic, 0.5f, 5.0f},
                                     {kBusEffects, -1.0f, 50000.0f},
                                     {9, 0.1f, 100.0f}});
    EXPECT_EQ(audio.CurrentSnapshot(), "default");
    ASSERT_TRUE(audio.SetSnapshot("muffled", 0.0f));
    EXPECT_EQ(audio.CurrentSnapshot(), "muffled");
    struct Case {
        std::int32_t bus;
        float snapshot, lowpass;
    };
    for (const Case& c : {Case{kBusMaster, 1.0f, 20000.0f}, Case{kBusMusic, 0.5f, 20.0f},
                          Case{kBusEffects, 0.0f, 20000.0f}, Case{kBusAmbience, 1.0f, 20000.0f}}) {
        const BusReport r = audio.GetBusState(c.bus);
        EXPECT_FLOAT_EQ(r.snapshot, c.snapshot) << BusName(c.bus);
        EXPECT_FLOAT_EQ(r.lowpass, c.lowpass) << BusName(c.bus);
        EXPECT_FLOAT_EQ(r.gain, c.snapshot) << BusName(c.bus);
    }

    // A name never defined changes nothing.
    EXPECT_FALSE(audio.SetSnapshot("underwater", 0.0f));
    EXPECT_EQ(audio.CurrentSnapshot(), "muffled");
    EXPECT_FLOAT_EQ(audio.GetBusState(kBusMusic).snapshot, 0.5f);

    // "default" with no fade opens every bus at once, whatever was defined under that name.
    audio.DefineSnapshot("default", {{kBusMaster, 0.1f, 100.0f}});
    ASSERT_TRUE(audio.SetSnapshot("default", 0.0f));
    for (std::int32_t bus = 0; bus < kBusCount; ++bus) {
        EXPECT_FLOAT_EQ(audio.GetBusState(bus).snapshot, 1.0f) << BusName(bus);
        EXPECT_FLOAT_EQ(audio.GetBusState(bus).lowpass, 20000.0f) << BusName(bus);
    }
    // Bus 5 reports an untouched bus.
    const BusReport none = audio.GetBusState(kNoBus);
    EXPECT_EQ(none.volume, 1.0f);
    EXPECT_EQ(none.lowpass, 20000.0f);
    EXPECT_EQ(none.level, 0.0f);
}

TEST(Snapshots, AFadeMovesVolumeLinearlyAndLowPassGeometricallyAndChains) {
    AudioSystem audio;
    audio.DefineSnapshot("pause", {{kBusMusic, 0.2f, 200.0f}});
    ASSERT_TRUE(audio.SetSnapshot("pause", 1.0f));
    audio.UpdateBuses(0.5f);
    BusReport r = audio.GetBusState(kBusMusic);
    EXPECT_NEAR(r.snapshot, 0.6f, 1e-5f);
    EXPECT_NEAR(r.lowpass, 2000.0f, 0.1f);  // 20000 x (200 / 20000) ^ 0.5
    // Half-way, back to default over 1 s: starts from where the bus is.
    ASSERT_TRUE(audio.SetSnapshot("default", 1.0f));
    audio.UpdateBuses(0.5f);
    r = audio.GetBusState(kBusMusic);
    EXPECT_NEAR(r.snapshot, 0.8f, 1e-5f);
    EXPECT_NEAR(r.lowpass, std::sqrt(2000.0f * 20000.0f), 0.5f);
    audio.UpdateBuses(5.0f);
    EXPECT_FLOAT_EQ(audio.GetBusState(kBusMusic).snapshot, 1.0f);
    // The player's volume multiplies in, kept to 0..1.
    audio.BusVolume(kBusMusic) = 1.5f;
    audio.BusVolume(kBusEffects) = 0.25f;
    audio.UpdateBuses(0.0f);
    EXPECT_FLOAT_EQ(audio.GetBusState(kBusMusic).volume, 1.0f);
    EXPECT_FLOAT_EQ(audio.GetBusState(kBusEffects).gain, 0.25f);
}

TEST(Ducking, RulesReplaceEachOtherAndAnAmountOfOneRemoves) {
    AudioSystem audio;
    std::vector<DuckRule> rules = audio.DuckRules();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].ducked, kBusMusic);
    EXPECT_EQ(rules[0].trigger, kBusVoice);
    EXPECT_FLOAT_EQ(rules[0].amount, 0.35f);
    EXPECT_FLOAT_EQ(rules[0].threshold, 0.02f);

    DuckRule ambience{kBusAmbience, kBusVoice, 0.5f, 0.1f, 0.2f, 1.0f};
    audio.SetDuck(ambience);
    audio.SetDuck({kBusEffects, kBusEffects, 0.2f, 0.1f, 0.1f, 0.1f});  // a bus ducking itself
    DuckRule deeper = ambience;
    deeper.amount = 0.25f;
    audio.SetDuck(deeper);
    rules = audio.DuckRules();
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_FLOAT_EQ(rules[1].amount, 0.25f);
    audio.SetDuck({kBusMusic, kBusVoice, 1.0f, 0.02f, 0.08f, 0.6f});
    rules = audio.DuckRules();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].ducked, kBusAmbience);
}

TEST(Ducking, TheDuckGainAttacksReleasesAndSnaps) {
    AudioSystem audio;
    AudioSystem::Impl& s = *audio.impl();
    // The voice bus's last level, as the bus step reads it before it meters again.
    auto step = [&](float voice_level, float dt) {
        s.bus_state[kBusVoice].level = voice_level;
        audio.UpdateBuses(dt);
        return audio.GetBusState(kBusMusic).duck;
    };
    const float e1 = 1.0f - std::exp(-1.0f);
    struct Case {
        const char* what;
        float start, voice_level, dt, expected;
    };
    const Case cases[] = {
        {"attack over its time constant", 1.0f, 0.5f, 0.08f, 1.0f - e1 * 0.65f},
        {"below the threshold releases", 0.35f, 0.01f, 0.6f, 0.35f + e1 * 0.65f},
        {"at the threshold releases", 0.35f, 0.02f, 0.6f, 0.35f + e1 * 0.65f},
        {"within 0.0001 snaps down", 0.35009f, 0.5f, 0.0001f, 0.35f},
        {"within 0.0001 snaps up", 0.99991f, 0.0f, 0.0001f, 1.0f},
        {"no time, no change", 0.5f, 0.5f, 0.0f, 0.5f},
    };
    for (const Case& c : cases) {
        s.bus_state[kBusMusic].duck_gain = c.start;
        EXPECT_NEAR(step(c.voice_level, c.dt), c.expected, 1e-5f) << c.what;
        EXPECT_NEAR(audio.GetBusState(kBusMusic).gain, c.expected, 1e-5f) << c.what;
    }
    // Of two rules on one bus, the deeper one sets the target and its own times.
    audio.SetDuck({kBusMusic, kBusAmbience, 0.1f, 0.05f, 0.5f, 2.0f});
    s.bus_state[kBusAmbience].level = 0.5f;
    s.bus_state[kBusMusic].duck_gain = 1.0f;
    EXPECT_NEAR(step(0.5f, 0.5f), 1.0f - e1 * 0.9f, 1e-5f);
}

class DuckMixer : public audiotest::Mixer {};

TEST_F(DuckMixer, MusicDucksWhileAVoicePlaysAndComesBackAfter) {
    // Decoded whole (a one-shot), so the offline mix never outruns a stream's reader.
    audiotest::WriteWav(File("music.wav"), 48000, 1, 8 * 48000, [](std::uint32_t f, std::uint16_t) {
        return 0.5f * static_cast<float>(std::sin(6.283185307179586 * 330.0 * f / 48000.0));
    });
    audiotest::WriteWav(File("speech.wav"), 48000, 1, 48000, [](std::uint32_t f, std::uint16_t) {
        return 0.3f * static_cast<float>(std::sin(6.283185307179586 * 550.0 * f / 48000.0));
    });
    Scene scene;
    StartOfflineMix();
    audio_.PlayAt(File("music.wav"), 1.0f, std::nullopt, kBusMusic, {});
    // A frame is 800 frames of mix; the meters settle over a tenth of a second.
    auto frames = [&](int n) {
        for (int i = 0; i < n; ++i) {
            Render(800);
            audio_.Update(scene, glm::vec3(0.0f), glm::vec3(0, 0, -1), 1.0f / 60.0f, nullptr);
        }
        return audio_.BusLevel(kBusMusic);
    };
    const float alone = frames(30);
    ASSERT_GT(alone, 0.2f);
    audio_.PlayLine(File("speech.wav"), 1.0f, entt::null, 0, 1.0f);
    const float ducked = frames(45);
    EXPECT_NEAR(ducked / alone, 0.35f, 0.03f);
    EXPECT_NEAR(audio_.GetBusState(kBusMusic).duck, 0.35f, 1e-4f);
    frames(300);  // the line ends and the music comes back over its release
    EXPECT_NEAR(audio_.BusLevel(kBusMusic) / alone, 1.0f, 0.03f);
}
