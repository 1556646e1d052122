// Sounds from scripts against the real mixer on the silent device: play_sound's one-shots and
// its looping and attached sounds with their SoundHandle, and an object's sound emitters
// (add_sound, volume, pitch and what the mixer reports of the voice).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "../audio/WavFile.h"
#include "ScriptTestHost.h"
#include "audio/AudioSystem.h"
#include "scene/components/Transform.h"
#include "scene/components/Audio.h"

using namespace kx;
using scripttest::Host;

namespace {

// A vector's text without the sign of a zero.
constexpr const char* kShow =
    "function show(v) return string.format('(%.3f, %.3f, %.3f)', v.x + 0.0, v.y + 0.0, v.z + 0.0) end";

// A host whose level folder holds "beep.wav", with the mixer on the silent device.
struct SoundHost : Host {
    AudioSystem audio;
    scripttest::fs::path folder;

    SoundHost() {
        setenv("KX_AUDIO_NULL", "1", 1);
        folder = scripttest::FreshFolder();
        wavfile::WriteWav(folder / "beep.wav", 48000, 1, 4800,
                          [](std::uint32_t f, std::uint16_t) { return 0.5f * std::sin(0.05f * float(f)); });
        scene.level_folder = folder.string();
        EXPECT_TRUE(audio.Init());
        context.audio = &audio;
        Start();
        EXPECT_EQ(Run(kShow), "");
    }
    ~SoundHost() {
        scripts.Stop();
        audio.Shutdown();
        scripttest::fs::remove_all(folder);
    }
    size_t ScriptSounds() {
        size_t n = 0;
        for (entt::entity e : scene.registry.view<NameComponent>())
            n += scene.registry.get<NameComponent>(e).name == "script_sound";
        return n;
    }
};

} // namespace

TEST(EntitySounds, PlaySoundOneShotsGiveNilAndLoopsGiveAHandleThatPlays) {
    SoundHost h;
    EXPECT_EQ(h.Eval("play_sound('beep.wav')"), "nil");
    EXPECT_EQ(h.Eval("play_sound('beep.wav', 0.5, vec3(1, 2, 3), 'music')"), "nil");
    EXPECT_EQ(h.ScriptSounds(), 0u);

    // Loop without a position: a sound at the origin that isn't placed in the world.
    ASSERT_EQ(h.Run("s = play_sound('beep.wav', 1, nil, {loop = true})"), "");
    EXPECT_EQ(h.Eval("s.playing"), "true");
    EXPECT_EQ(h.Eval("s.pitch"), "1.0");
    const entt::entity sound = h.scene.FindEntity("script_sound");
    ASSERT_NE(sound, entt::null);
    const SoundSource& source = h.scene.registry.get<SoundSource>(sound);
    EXPECT_FALSE(source.spatial);
    EXPECT_TRUE(source.loop);
    EXPECT_EQ(source.sound, (h.folder / "beep.wav").string());
    EXPECT_EQ(h.scene.registry.get<Transform>(sound).position, glm::vec3(0.0f));

    // Writes clamp; what isn't a number changes nothing.
    ASSERT_EQ(h.Run("s.pitch = 20 s.volume = -1"), "");
    EXPECT_EQ(h.Eval("s.pitch"), "8.0");
    EXPECT_EQ(h.Eval("s.volume"), "0.0");
    ASSERT_EQ(h.Run("s.pitch = 0/0 s.volume = 0/0 s.pitch = 0"), "");
    EXPECT_EQ(h.Eval("s.volume"), "0.0");
    EXPECT_FLOAT_EQ(source.pitch, 0.05f);
    // The position reads back in script axes, at once.
    ASSERT_EQ(h.Run("s.position = vec3(1, 2, 3)"), "");
    EXPECT_EQ(h.Eval("show(s.position)"), "(1.000, 2.000, 3.000)");

    ASSERT_EQ(h.Run("s:remove()"), "");
    h.scripts.Update(0.016f);
    EXPECT_EQ(h.Eval("s.playing"), "false");
    EXPECT_EQ(h.Eval("s.pitch"), "1.0");
    EXPECT_EQ(h.ScriptSounds(), 0u);
}

TEST(EntitySounds, BusWordsAndAttachedSounds) {
    SoundHost h;
    struct Case {
        const char* word;
        const char* bus;
    };
    for (const Case& c : {Case{"SFX", "effects"}, Case{"effect", "effects"}, Case{"Ambient", "ambience"},
                          Case{"music", "music"}, Case{"VOICE", "voice"}, Case{"nowhere", "effects"}}) {
        ASSERT_EQ(h.Run(std::string("s = play_sound('beep.wav', 1, nil, {loop = true, bus = '") + c.word + "'})"), "");
        const entt::entity e = h.scene.FindEntity("script_sound");
        ASSERT_NE(e, entt::null);
        EXPECT_EQ(h.scene.registry.get<SoundSource>(e).bus, c.bus) << c.word;
        ASSERT_EQ(h.Run("s:remove()"), "");
        h.scripts.Update(0.016f);
    }

    // Attached to a destroyed entity without loop: a one-shot, no entity made.
    const entt::entity gone = h.scene.CreateEntity("Gone");
    h.SetEntity("gone", gone);
    h.scene.registry.destroy(gone);
    EXPECT_EQ(h.Eval("play_sound('beep.wav', 1, nil, {attach = gone})"), "nil");
    EXPECT_EQ(h.ScriptSounds(), 0u);

    // Attached to a cube scaled by 2: the offset stays 2 m in the world.
    Transform big;
    big.position = glm::vec3(5, 0, 0);
    big.scale = glm::vec3(2.0f);
    const entt::entity cube = h.scene.CreateEntity("Cube", big);
    h.SetEntity("cube", cube);
    ASSERT_EQ(h.Run("a = play_sound('beep.wav', 1, nil, {attach = cube, offset = vec3(0, 0, 2)})"), "");
    EXPECT_EQ(h.Eval("show(a.position)"), "(5.000, 0.000, 2.000)");
    const entt::entity attached = h.scene.FindEntity("script_sound");
    EXPECT_EQ(h.scene.registry.get<Parent>(attached).parent, cube);
    EXPECT_TRUE(h.scene.registry.get<SoundSource>(attached).spatial);
    // Moving it unparents it.
    ASSERT_EQ(h.Run("a.position = vec3(0, 0, 0)"), "");
    EXPECT_FALSE(h.scene.registry.all_of<Parent>(attached));
    ASSERT_EQ(h.Run("a:attach(cube, vec3(2, 0, 0))"), "");
    EXPECT_EQ(h.Eval("show(a.position)"), "(7.000, 0.000, 0.000)");
}

TEST(EntitySounds, SoundsTheMixerCantStartLeaveNothingAndTheirNumberIsCapped) {
    SoundHost h;
    testing::internal::CaptureStderr();
    EXPECT_EQ(h.Eval("play_sound('missing.wav', 1, nil, {loop = true})"), "nil");
    h.scripts.Update(0.016f);
    EXPECT_EQ(h.ScriptSounds(), 0u);

    ASSERT_EQ(h.Run("for i = 1, 256 do assert(play_sound('beep.wav', 1, nil, {loop = true})) end"), "");
    EXPECT_EQ(h.Eval("play_sound('beep.wav', 1, nil, {loop = true})"), "nil");
    EXPECT_EQ(h.Eval("play_sound('beep.wav', 1, nil, {loop = true})"), "nil");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(h.ScriptSounds(), 256u);
    size_t warnings = 0;
    for (size_t at = log.find("script sounds exist already"); at != std::string::npos;
         at = log.find("script sounds exist already", at + 1))
        ++warnings;
    EXPECT_EQ(warnings, 1u) << log;
}

TEST(EntitySounds, EmittersAddTuneAndReport) {
    SoundHost h;
    Transform big;
    big.scale = glm::vec3(2.0f);
    const entt::entity speaker = h.scene.CreateEntity("Speaker", big);
    h.SetEntity("speaker", speaker);
    const entt::entity plain = h.scene.CreateEntity("Plain");
    h.SetEntity("plain", plain);

    EXPECT_EQ(h.Eval("speaker:add_sound{}"), "nil");
    EXPECT_EQ(h.Eval("speaker:add_sound{file = ''}"), "nil");
    ASSERT_EQ(h.Run("s = speaker:add_sound{file = 'beep.wav', offset = vec3(0, 0, 2)}"), "");
    EXPECT_EQ(h.Eval("s.playing"), "true");
    EXPECT_EQ(h.Eval("show(s.position)"), "(0.000, 0.000, 2.000)");
    const entt::entity child = h.scene.FindEntity("script_sound");
    EXPECT_EQ(h.scene.registry.get<Parent>(child).parent, speaker);
    EXPECT_EQ(h.scene.registry.get<Transform>(child).position, glm::vec3(0, 1, 0));
    EXPECT_TRUE(h.scene.registry.get<SoundSource>(child).loop);
    ASSERT_EQ(h.Run("quiet = speaker:add_sound{file = 'beep.wav', autoplay = false, loop = false}"), "");
    EXPECT_EQ(h.Eval("quiet.playing"), "false");

    // The emitter members on the new child.
    h.SetEntity("child", child);
    ASSERT_EQ(h.Run("child.sound_pitch = 0 child.sound_volume = -3"), "");
    EXPECT_EQ(h.Eval("string.format('%.3f', child.sound_pitch)"), "0.050");
    EXPECT_EQ(h.Eval("child.sound_volume"), "0.0");
    EXPECT_EQ(h.Eval("child.sound_playing"), "true");
    ASSERT_EQ(h.Run("child:stop_sound()"), "");
    EXPECT_EQ(h.Eval("child.sound_playing"), "false");
    ASSERT_EQ(h.Run("child:play_sound()"), "");
    EXPECT_EQ(h.Eval("child.sound_playing"), "true");

    // An object without a sound: the neutral values and the tables of defaults.
    EXPECT_EQ(h.Eval("plain.sound_pitch"), "1.0");
    EXPECT_EQ(h.Eval("plain.sound_level"), "0.0");
    ASSERT_EQ(h.Run("o = plain.sound_occlusion d = plain.sound_doppler"), "");
    EXPECT_EQ(h.Eval("o.route .. ' ' .. o.cutoff .. ' ' .. o.air .. ' ' .. o.filter .. ' ' .. o.volume"),
              "straight 20000.0 20000.0 20000.0 1.0");
    EXPECT_EQ(h.Eval("d.pitch .. ' ' .. d.speed .. ' ' .. show(d.velocity)"), "1.0 0.0 (0.000, 0.000, 0.000)");
    // A source that never played reports the same.
    EXPECT_EQ(h.Eval("quiet ~= nil and speaker.sound_occlusion.route"), "straight");
    // The twelve keys, in order of the table (every one present).
    EXPECT_EQ(h.Eval("(function() local n = 0 for _, k in ipairs{'walls', 'target', 'volume', 'cutoff', 'route', "
                     "'portals', 'path', 'bend', 'sealed', 'apparent', 'air', 'filter'} do "
                     "if o[k] ~= nil then n = n + 1 end end return n end)()"),
              "12");

    // A file the mixer can't open: nil, and no child left after the update.
    EXPECT_EQ(h.Eval("speaker:add_sound{file = 'nope.wav'}"), "nil");
    h.scripts.Update(0.016f);
    EXPECT_EQ(h.ScriptSounds(), 2u);
}
