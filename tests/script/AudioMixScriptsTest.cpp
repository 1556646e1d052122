// The audio table's mix and reverb functions against the real mixer on the silent device: bus
// names and volumes, snapshots, duck rules, the thread's figures, Doppler, occlusion, reverb
// presets, the default reverb and the scripts' zones.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ScriptTestHost.h"
#include "audio/AudioImpl.h"
#include "audio/AudioSystem.h"

using namespace kx;
using scripttest::Host;

namespace {

// Drives the audio table from Lua against a working mixer and checks the returned text as well as
// the mixer's own state. The host selects the silent device, initialises the audio system, hands
// it to the script context and only then starts the scripts; on the way out it stops the scripts
// before the mixer they call. A test that needs gains, snapshots or blends to settle runs a
// stretch of frames with Mix. Several tests build on earlier calls in the same body, so the order
// of their lines matters.
struct MixHost : Host {
    AudioSystem audio;

    MixHost() {
        setenv("KX_AUDIO_NULL", "1", 1);
        EXPECT_TRUE(audio.Init());
        context.audio = &audio;
        Start();
    }
    ~MixHost() {
        scripts.Stop();
        audio.Shutdown();
    }
    void Mix(float seconds) {
        // Adding 0.5 rounds to the nearest whole frame, so a product a hair below 3 isn't cut to
        // 2: 0.05 s gives 3 frames, 0.5 s gives 30.
        for (int i = 0; i < int(seconds * 60.0f + 0.5f); ++i)
            audio.Update(scene, glm::vec3(0.0f), glm::vec3(0, 0, -1), 1.0f / 60.0f, nullptr);
    }
};

} // namespace

TEST(AudioMixScripts, EveryMixAndReverbFunctionIsThere) {
    MixHost h;
    // pairs has no fixed order, hence the sort. The whole list is compared, so adding or renaming
    // a function means changing this text.
    EXPECT_EQ(h.Eval("(function() local n = {} for k in pairs(audio) do n[#n + 1] = k end table.sort(n) "
                     "return table.concat(n, ' ') end)()"),
              "bus cue cue_stats doppler duck ducks level occlusion remove_reverb_zone reverb reverb_preset reverb_zone "
              "seed_cues set_reverb set_snapshot snapshot thread volume");
}

TEST(AudioMixScripts, RequiredArgumentsRaise) {
    MixHost h;
    // Names must be real strings and ids whole numbers: 1 isn't taken as a name, nor 1.5 or '1' as
    // an id.
    const char* raising[] = {"audio.level()", "audio.volume()", "audio.volume(1, 2)", "audio.bus({})",
                             "audio.set_snapshot()", "audio.duck()", "audio.duck('music')",
                             "audio.reverb_preset()", "audio.set_reverb()", "audio.reverb_zone()",
                             "audio.remove_reverb_zone(1.5)", "audio.remove_reverb_zone('1')"};
    for (const char* code : raising) EXPECT_FALSE(h.Run(code).empty()) << code;
    // Optional arguments of the wrong type are ignored. 2.0 passes as an id since it is whole, and
    // removing an id that doesn't exist is no error.
    const char* quiet[] = {"audio.snapshot(5)", "audio.thread('yes')", "audio.doppler('fast')", "audio.occlusion(3)",
                           "audio.remove_reverb_zone(99)", "audio.remove_reverb_zone(2.0)", "audio.reverb()"};
    for (const char* code : quiet) EXPECT_EQ(h.Run(code), "") << code;
}

TEST(AudioMixScripts, VolumesLevelsAndBusesByName) {
    MixHost h;
    struct Case {
        const char* code;
        const char* result;
    } cases[] = {
        {"audio.volume('SFX', 2)", "1.0"},       {"audio.volume('effects')", "1.0"},
        {"audio.volume('drums', 0.5)", "0.0"},   {"audio.volume('music', -1)", "0.0"},
        {"audio.volume('Ambient', 0.25)", "0.25"}, {"audio.level('reverb')", "0.0"},
        {"audio.level('Reverb')", "0.0"},        {"audio.level('voice')", "0.0"},
        {"audio.bus('drums')", "nil"},           {"audio.bus('effects').lowpass", "20000.0"},
    };
    // The cases run in order on one host and leave their volumes behind: music at 0 (from -1,
    // clamped) and ambience at 0.25 are read again below. 'SFX' and 'effects' name the same bus,
    // so the second row reads what the first wrote, 2 held at 1.
    for (const Case& c : cases) EXPECT_EQ(h.Eval(c.code), c.result) << c.code;
    h.Mix(0.05f);
    EXPECT_EQ(h.Eval("audio.bus('music').volume"), "0.0") << "as the mix update leaves it";
    EXPECT_EQ(h.Eval("audio.bus('music').gain"), "0.0");
    EXPECT_FLOAT_EQ(h.audio.BusVolume(kBusAmbience), 0.25f);
    EXPECT_EQ(h.Eval("(function() local n = 0 for _ in pairs(audio.bus('voice')) do n = n + 1 end return n end)()"), "6");
}

TEST(AudioMixScripts, ASnapshotIsDefinedWithoutSwitchingAndThenSetAtOnce) {
    MixHost h;
    // The answer is the snapshot in force, still "default", not the one just defined. The unknown
    // bus foo is dropped, which leaves two entries.
    EXPECT_EQ(h.Eval("audio.snapshot('combat', {music = 0.4, effects = {lowpass = 800}, foo = 1})"), "default");
    const std::vector<SnapshotEntry>& combat = h.audio.impl()->snapshots.at("combat");
    ASSERT_EQ(combat.size(), 2u);
    for (const SnapshotEntry& e : combat) {
        if (e.bus == kBusMusic) {
            EXPECT_FLOAT_EQ(e.volume, 0.4f);
            // A part left out takes its neutral value: lowpass 20000 here, volume 1 for the
            // effects.
            EXPECT_FLOAT_EQ(e.lowpass, 20000.0f);
        } else {
            EXPECT_EQ(e.bus, kBusEffects);
            EXPECT_FLOAT_EQ(e.volume, 1.0f);
            EXPECT_FLOAT_EQ(e.lowpass, 800.0f);
        }
    }
    EXPECT_EQ(h.Eval("audio.set_snapshot('never')"), "false");
    EXPECT_EQ(h.Eval("audio.snapshot()"), "default");
    EXPECT_EQ(h.Eval("audio.set_snapshot('combat', 0)"), "true");
    EXPECT_EQ(h.Eval("audio.snapshot()"), "combat");
    h.Mix(0.1f);
    EXPECT_NEAR(h.audio.GetBusState(kBusMusic).snapshot, 0.4f, 1e-4f) << "a fade of 0 applies at once";
    EXPECT_EQ(h.Eval("audio.set_snapshot('default')"), "true");
    EXPECT_EQ(h.Eval("audio.snapshot()"), "default");
}

TEST(AudioMixScripts, DuckRulesAreStoredReplacedAndRemoved) {
    MixHost h;
    // An empty rule is complete by its defaults: music ducked by voice with amount 0.35.
    EXPECT_EQ(h.Eval("audio.duck({})"), "true");
    EXPECT_EQ(h.Eval("audio.duck({bus = 'drums'})"), "false");
    EXPECT_EQ(h.Eval("audio.duck({bus = 'ambience', by = 'sfx', amount = 0.5, attack = 'slow'})"), "true");
    EXPECT_EQ(h.Eval("#audio.ducks()"), "2");
    // 0.35 is held as a float; widened to Lua's double and printed with 14 digits it reads this
    // way.
    EXPECT_EQ(h.Eval("audio.ducks()[1].bus .. ' ' .. audio.ducks()[1].by .. ' ' .. audio.ducks()[1].amount"),
              "music voice 0.34999999403954");
    EXPECT_EQ(h.Eval("audio.ducks()[2].by .. ' ' .. audio.ducks()[2].attack"), "effects 0.079999998211861");
    EXPECT_EQ(h.Eval("audio.duck({bus = 'music', by = 'voice', amount = 1})"), "true");
    // Answers true although nothing is stored, so only the count below shows it.
    EXPECT_EQ(h.Eval("audio.duck({bus = 'ambience', by = 'ambience'})"), "true");
    EXPECT_EQ(h.Eval("#audio.ducks()"), "1") << "amount 1 removed the pair's rule; a bus can't duck itself";
    EXPECT_EQ(h.Eval("audio.ducks()[1].bus"), "ambience");
}

TEST(AudioMixScripts, TheThreadsPeaksAreReadThenReset) {
    MixHost h;
    EXPECT_EQ(h.Eval("(function() local t = audio.thread() return type(t.callbacks) .. type(t.frames) .. "
                     "type(t.load) .. type(t.peak_load) .. type(t.max_gap) .. type(t.buffer_ms) end)()"),
              "numbernumbernumbernumbernumbernumber");
    h.Mix(0.2f);
    // A global, because a local would end with this chunk and be gone for the next Eval.
    h.Run("first = audio.thread(true)");
    EXPECT_EQ(h.Eval("audio.thread().peak_load <= first.peak_load"), "true");
}

TEST(AudioMixScripts, DopplerAndOcclusionKeepTheirRanges) {
    MixHost h;
    EXPECT_EQ(h.Eval("audio.doppler()"), "1.0");
    EXPECT_EQ(h.Eval("audio.doppler(-2)"), "0.0");
    EXPECT_FLOAT_EQ(h.audio.doppler_scale, 0.0f);
    EXPECT_EQ(h.Eval("audio.doppler(2.5)"), "2.5");
    // The answer is the table after the change: -5 rays become 0, and 'no' is not a boolean, so
    // enabled keeps its value.
    EXPECT_EQ(h.Eval("audio.occlusion({rays = -5, enabled = 'no'}).rays"), "0");
    EXPECT_TRUE(h.audio.occlusion.enabled);
    EXPECT_EQ(h.Eval("audio.occlusion({rays = 8.0, wall_volume = 0.2, air = false, rays_used = 40}).rays"), "8");
    EXPECT_EQ(h.Eval("audio.occlusion({rays = 8.5}).rays"), "8") << "a fraction is no whole number";
    EXPECT_FLOAT_EQ(h.audio.occlusion.wall_volume, 0.2f);
    EXPECT_FALSE(h.audio.occlusion.air);
    EXPECT_EQ(h.Eval("audio.occlusion().rays_used"), "0") << "read only";
    EXPECT_EQ(h.Eval("(function() local n = 0 for _ in pairs(audio.occlusion()) do n = n + 1 end return n end)()"), "12");
}

TEST(AudioMixScripts, ReverbPresetsByLowerCaseName) {
    MixHost h;
    EXPECT_EQ(h.Eval("audio.reverb_preset('HALL').wet"), "0.31999999284744");
    // Reading an unknown preset doesn't create it; the call with a table below does, starting from
    // defaults such as room 0.5 and echo_delay 0.3.
    EXPECT_EQ(h.Eval("audio.reverb_preset('bunker')"), "nil");
    EXPECT_EQ(h.Eval("audio.reverb_preset('Bunker', {wet = 0.5}).room"), "0.5");
    ReverbParams bunker;
    ASSERT_TRUE(h.audio.ReverbPreset("bunker", bunker));
    EXPECT_FLOAT_EQ(bunker.wet, 0.5f);
    EXPECT_FLOAT_EQ(bunker.echo_delay, 0.3f);
    EXPECT_EQ(h.Eval("audio.reverb_preset('bunker').wet"), "0.5");
    EXPECT_EQ(h.Eval("audio.reverb_preset('hall', {wet = 'loud'}).wet"), "0.31999999284744");
    EXPECT_EQ(h.Eval("(function() local n = 0 for _ in pairs(audio.reverb_preset('cave')) do n = n + 1 end return n end)()"),
              "7");
}

TEST(AudioMixScripts, TheDefaultReverbAndTheBlend) {
    MixHost h;
    EXPECT_EQ(h.Eval("audio.reverb().default"), "none");
    h.Run("audio.set_reverb('hall')");
    EXPECT_EQ(h.Eval("audio.reverb().default"), "hall");
    h.Mix(0.5f);
    EXPECT_EQ(h.Eval("audio.reverb().zones.hall"), "1.0");
    EXPECT_EQ(h.Eval("audio.reverb().target.wet"), "0.31999999284744");
    h.Run("audio.set_reverb('')");
    EXPECT_EQ(h.Eval("audio.reverb().default"), "none");
}

TEST(AudioMixScripts, ReverbZonesTurnScriptAxesIntoEngineBoxes) {
    MixHost h;
    EXPECT_EQ(h.Eval("audio.reverb_zone({})"), "1");
    EXPECT_EQ(h.Eval("audio.reverb_zone({position = vec3(1, 2, 3), size = vec3(4, -6, 8), blend = -1, preset = 'cave'})"),
              "2");
    // A reference to the live list, so it follows the removal further down.
    const std::vector<ScriptReverbZone>& zones = h.audio.impl()->script_zones;
    ASSERT_EQ(zones.size(), 2u);
    EXPECT_EQ(zones[0].min, glm::vec3(-5.0f));
    EXPECT_EQ(zones[0].preset, "room");
    EXPECT_FLOAT_EQ(zones[0].blend, 2.0f);
    // The centre (1, 2, 3) becomes (1, 3, -2) and the size (4, -6, 8) becomes (4, 8, 6), its sign
    // dropped. Half of that each way gives -1 to 3, -1 to 7 and -5 to 1.
    EXPECT_EQ(zones[1].min, glm::vec3(-1.0f, -1.0f, -5.0f));
    EXPECT_EQ(zones[1].max, glm::vec3(3.0f, 7.0f, 1.0f));
    EXPECT_FLOAT_EQ(zones[1].blend, 0.0f);
    h.Run("audio.remove_reverb_zone(1)");
    ASSERT_EQ(zones.size(), 1u);
    EXPECT_EQ(zones[0].id, 2);
    // A new level drops the zones; the count goes on.
    h.audio.StartLevel(h.scene);
    EXPECT_TRUE(h.audio.impl()->script_zones.empty());
    EXPECT_EQ(h.Eval("audio.reverb_zone({size = 'big'})"), "3");
    EXPECT_EQ(h.audio.impl()->script_zones[0].max, glm::vec3(5.0f));
}
