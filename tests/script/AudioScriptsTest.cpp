// The scripts' cue, music-track and score functions and the built-in music director, against
// the real mixer on the silent device.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "../audio/WavFile.h"
#include "ScriptTestHost.h"
#include "audio/AudioImpl.h"
#include "audio/AudioSystem.h"
#include "script/SubsystemBindings.h"

using namespace kx;
using scripttest::Host;

namespace {

// A host whose level folder holds a few tones, with the mixer on the silent device and its
// clock driven offline by the test.
struct AudioHost : Host {
    AudioSystem audio;
    scripttest::fs::path folder;

    AudioHost() {
        setenv("KX_AUDIO_NULL", "1", 1);
        folder = scripttest::FreshFolder();
        for (const char* name : {"a.wav", "b.wav", "c.wav", "pad.wav", "lead.wav", "hit.wav"})
            wavfile::WriteWav(folder / name, 48000, 1, 24000,
                              [](std::uint32_t f, std::uint16_t) { return 0.5f * std::sin(0.05f * float(f)); });
        // Relative clip names resolve against this folder, so the scripts can say 'a.wav'.
        scene.level_folder = folder.string();
        EXPECT_TRUE(audio.Init());
        audio.BeginRecording(true, 3600.0, 0.0f, 0.0f);
        context.audio = &audio;
        Start();
    }
    ~AudioHost() {
        // The scripts go first since they call the mixer, then the recording and the mixer, and
        // the folder last, when nothing plays from its files any more.
        scripts.Stop();
        audio.EndRecording();
        audio.Shutdown();
        scripttest::fs::remove_all(folder);
    }
    // `seconds` of mix in frames of 1/60 s, each with the audio update and the director's tick.
    void Advance(double seconds) {
        std::vector<float> out;
        for (int i = 0; i < static_cast<int>(std::lround(seconds * 60.0)); ++i) {
            // 800 samples are one 60th of a second at 48 kHz, so the mix clock moves in step with
            // the time given to the two calls below.
            audio.ReadRecording(out, 800);
            audio.Update(scene, glm::vec3(0.0f), glm::vec3(0, 0, -1), 1.0f / 60.0f, nullptr);
            TickMusicScript(L(), 1.0f / 60.0f);
        }
    }
};

// Runs the code and returns "" or the error's text.
std::string Fails(AudioHost& h, const std::string& code) { return h.Run(code); }

} // namespace

TEST(AudioScripts, RequiredArgumentsRaiseAndOptionalOnesDefault) {
    AudioHost h;
    struct Case {
        const char* code;
        bool raises;
    };
    // An argument of the wrong type raises where the function can't work without it and falls back
    // to a default where it is optional. 7.0 is whole and passes as a seed; 1.5 and the string '7'
    // do not.
    const Case cases[] = {
        {"audio.cue('x')", true},
        {"audio.cue(5, {})", true},
        {"audio.cue_stats(5)", true},
        {"audio.seed_cues(1.5)", true},
        {"audio.seed_cues('7')", true},
        {"audio.seed_cues(7.0)", false},
        {"play_cue()", true},
        {"play_cue('none', 'here', 'loud')", false},
        {"queue_music()", true},
        {"play_music()", false},
        {"play_music(5)", false},
        {"music.define()", true},
        {"music.define(5)", true},
        {"music.play()", true},
        {"music.stinger()", true},
        {"music.defined(nil)", true},
        {"music.stop('soon')", false},
        {"music.section(5)", false},
        {"music.intensity('high')", false},
        {"stop_music('later')", false},
    };
    for (const Case& c : cases) {
        const std::string error = Fails(h, c.code);
        EXPECT_EQ(!error.empty(), c.raises) << c.code << ": " << error;
    }
    // With nothing defined or playing, these functions answer rather than raise: false where
    // something should have been played or found, nil where a table of figures would come back.
    EXPECT_EQ(h.Eval("music.defined('nothing')"), "false");
    EXPECT_EQ(h.Eval("music.play('nothing')"), "false");
    EXPECT_EQ(h.Eval("play_cue('nothing')"), "false");
    EXPECT_EQ(h.Eval("audio.cue_stats('nothing')"), "nil");
    EXPECT_EQ(h.Eval("music.info()"), "nil");
    EXPECT_EQ(h.Eval("music_info()"), "nil");
    EXPECT_EQ(h.Eval("music.section()"), "");
    EXPECT_EQ(h.Eval("music.intensity()"), "0.0");
    EXPECT_EQ(h.Eval("music.stinger('hit', 'now')"), "false");
}

TEST(AudioScripts, CueDefinitionsPlaysAndStats) {
    AudioHost h;
    EXPECT_EQ(h.Eval("audio.cue('steps', {clips = {'a.wav', 'b.wav'}})"), "true");
    const CueState& steps = h.audio.impl()->cues.at("steps");
    ASSERT_EQ(steps.definition.clips.size(), 2u);
    // The bare name has been joined to the level folder in the stored definition.
    EXPECT_EQ(steps.definition.clips[0].file, (h.folder / "a.wav").string());
    // A clip given as a plain string gets layer 1 and weight 1, and a cue without a pick shuffles.
    EXPECT_EQ(steps.definition.clips[1].layer, 1);
    EXPECT_FLOAT_EQ(steps.definition.clips[1].weight, 1.0f);
    EXPECT_EQ(steps.definition.pick, "shuffle");

    // No usable clip: refused, the earlier cue stays.
    EXPECT_EQ(h.Eval("audio.cue('steps', {clips = {5, true}})"), "false");
    EXPECT_EQ(h.Eval("audio.cue('steps', {})"), "false");
    EXPECT_EQ(h.audio.impl()->cues.at("steps").definition.clips.size(), 2u);

    // Layer 0 is below the lowest and becomes 1; 2.5 isn't whole and also gives 1, while 3.0 is
    // taken as 3. The fractional max_instances falls back to 0 and the infinite volume to 1.
    EXPECT_EQ(h.Eval("audio.cue('layered', {clips = {{file = 'a.wav', layer = 0}, {file = 'b.wav', layer = 2.5},"
                     " {file = 'c.wav', layer = 3.0, weight = 0 / 0}}, max_instances = 2.5, volume = 1 / 0})"),
              "true");
    const SoundCue& layered = h.audio.impl()->cues.at("layered").definition;
    EXPECT_EQ(layered.clips[0].layer, 1);
    EXPECT_EQ(layered.clips[1].layer, 1);
    EXPECT_EQ(layered.clips[2].layer, 3);
    EXPECT_FLOAT_EQ(layered.clips[2].weight, 1.0f);  // not a number: the default
    EXPECT_EQ(layered.max_instances, 0);
    EXPECT_FLOAT_EQ(layered.volume, 1.0f);

    // A second argument that is no vec3 is no position; the volume is still the third.
    EXPECT_EQ(h.Eval("play_cue('steps', 0.5)"), "true");
    // `last` describes the latest play, so its first entry changes with each one.
    EXPECT_EQ(h.Eval("audio.cue_stats('steps').last[1].volume"), "1.0");
    EXPECT_EQ(h.Eval("play_cue('steps', vec3(1, 2, 3), 0.25)"), "true");
    EXPECT_EQ(h.Eval("audio.cue_stats('steps').last[1].volume"), "0.25");
    const glm::vec3 at = h.audio.impl()->one_shots.back().position;
    EXPECT_EQ(at, glm::vec3(1, 3, -2));  // in the engine's axes
    EXPECT_EQ(h.Eval("audio.cue_stats('steps').plays"), "2");

    // A sequence lists its picks by file name.
    EXPECT_EQ(h.Run("audio.cue('seq', {pick = 'sequence', clips = {'a.wav', 'b.wav', 'c.wav'}})\n"
                    "picks = {}\n"
                    "for i = 1, 4 do play_cue('seq'); picks[i] = audio.cue_stats('seq').last[1].file end"),
              "");
    EXPECT_EQ(h.Eval("table.concat(picks, ' ')"), "a.wav b.wav c.wav a.wav");

    // The cooldown refuses a second play within it and counts it.
    EXPECT_EQ(h.Run("audio.cue('door', {clips = {'a.wav'}, cooldown = 1})"), "");
    EXPECT_EQ(h.Eval("play_cue('door')"), "true");
    // Half of the one-second cooldown, so the next play still falls within it.
    h.Advance(0.5);
    EXPECT_EQ(h.Eval("play_cue('door')"), "false");
    EXPECT_EQ(h.Eval("audio.cue_stats('door').skipped"), "1");

    // Seeding twice repeats the same shuffle.
    EXPECT_EQ(h.Run("audio.cue('mix', {clips = {'a.wav', 'b.wav', 'c.wav'}})\n"
                    "function run()\n"
                    "  audio.seed_cues(7); audio.cue('mix', {clips = {'a.wav', 'b.wav', 'c.wav'}})\n"
                    "  local out = {}\n"
                    "  for i = 1, 8 do play_cue('mix'); out[i] = audio.cue_stats('mix').last[1].file end\n"
                    "  return table.concat(out, ' ')\n"
                    "end"),
              "");
    EXPECT_EQ(h.Eval("run()"), h.Eval("run()"));
}

TEST(AudioScripts, MusicTrackForms) {
    AudioHost h;
    EXPECT_EQ(h.Run("play_music('a.wav')"), "");
    AudioSystem::Impl& s = *h.audio.impl();
    EXPECT_EQ(s.track_name, (h.folder / "a.wav").string());
    EXPECT_FLOAT_EQ(s.music_options.volume, 0.6f);
    EXPECT_FLOAT_EQ(s.music_options.fade, 1.0f);
    EXPECT_TRUE(s.music_options.loop);
    // A track given as a plain string has no playlist, hence 0 of 0.
    EXPECT_EQ(h.Eval("music_info().index .. ' ' .. music_info().count .. ' ' .. music_info().track"), "0 0 a.wav");

    // The table carries no fade, so the 4 after it is used. With an options table the track
    // becomes a playlist of one, which is why index and count read 1 below.
    EXPECT_EQ(h.Run("play_music('b.wav', {loop = false, start = 0.2, volume = 1}, 4)"), "");
    EXPECT_FALSE(s.music_options.loop);
    EXPECT_FLOAT_EQ(s.music_options.fade, 4.0f);
    EXPECT_FLOAT_EQ(s.music_options.start, 0.2f);
    EXPECT_EQ(h.Eval("music_info().index .. ' ' .. music_info().count"), "1 1");
    EXPECT_EQ(h.Eval("music_info().fading"), "1");

    // The 5 is no file name and is left out, so two of the three entries remain and queue_music
    // brings the list back to three.
    EXPECT_EQ(h.Run("play_music({files = {'a.wav', 5, 'c.wav'}, shuffle = true, fade = 0})"), "");
    EXPECT_EQ(s.playlist.size(), 2u);
    EXPECT_TRUE(s.shuffle);
    EXPECT_EQ(h.Run("queue_music('b.wav')"), "");
    EXPECT_EQ(s.playlist.size(), 3u);
    EXPECT_EQ(h.Run("next_track()"), "");

    EXPECT_EQ(h.Run("play_music({files = {}, fade = 0})"), "");  // an empty list stops
    EXPECT_FALSE(s.track.sound);
    EXPECT_EQ(h.Run("play_music('a.wav', 0 / 0, 0)"), "");  // not a number: the default volume
    EXPECT_FLOAT_EQ(s.music_options.volume, 0.6f);
    // With a fade of 0 the current track ends at once, but music_info answers nil only when the
    // older track has faded out as well.
    EXPECT_EQ(h.Run("stop_music(0)"), "");
    h.Advance(4.1);  // the first track fades out over the second's 4 s
    EXPECT_EQ(h.Eval("music_info()"), "nil");
}

TEST(AudioScripts, ScoreDefinitionsAndPlay) {
    AudioHost h;
    // Without a name the score is called "score". The 5 is skipped but keeps its place in the
    // numbering, so the unnamed layers are layer1 and layer3.
    EXPECT_EQ(h.Eval("music.define({layers = {{file = 'pad.wav'}, 5, {file = 'lead.wav', fade_in = {0.4}}}})"),
              "score");
    const Score& score = h.audio.impl()->scores.at("score");
    ASSERT_EQ(score.layers.size(), 2u);
    EXPECT_EQ(score.layers[0].name, "layer1");
    EXPECT_EQ(score.layers[1].name, "layer3");
    // A fade range with a single number uses it for both ends.
    EXPECT_FLOAT_EQ(score.layers[1].fade_in[0], 0.4f);
    EXPECT_FLOAT_EQ(score.layers[1].fade_in[1], 0.4f);
    EXPECT_FLOAT_EQ(score.layers[0].fade_out[0], 2.0f);

    // Tempo 1000 is held at 400, and 3.5 beats, not being whole, give 4. The stinger 'x' is
    // dropped, yet the last one is still named stinger4 after its place. The score names no
    // section of its own, so it takes fight from the layer that has one.
    EXPECT_EQ(h.Eval("music.define({name = 'odd', bpm = 1000, beats = 3.5, stingers = {{file = 'hit.wav', at = 'BAR'},"
                     " {name = 'big', file = 'hit.wav', at = 'bar'}, 'x', {at = 'now'}},"
                     " layers = {{name = 'pad', file = 'pad.wav'}, {name = 'drums', file = 'lead.wav', section = 'fight',"
                     " fade_in = {0.2, 0.6}}}})"),
              "odd");
    const Score& odd = h.audio.impl()->scores.at("odd");
    EXPECT_FLOAT_EQ(odd.bpm, 400.0f);
    EXPECT_EQ(odd.beats, 4);
    EXPECT_EQ(odd.section, "fight");
    ASSERT_EQ(odd.stingers.size(), 3u);
    EXPECT_EQ(odd.stingers[0].name, "stinger1");
    EXPECT_EQ(odd.stingers[0].at, 1);  // BAR in capitals is the next beat
    // The names match by exact case: 'now' is stored as 0, the next beat as 1 and 'bar' as 2.
    EXPECT_EQ(odd.stingers[1].at, 2);
    EXPECT_EQ(odd.stingers[2].name, "stinger4");
    EXPECT_EQ(odd.stingers[2].at, 0);
    // Zero is a whole number, so unlike 3.5 it isn't replaced by 4 but raised to the lowest value,
    // 1.
    EXPECT_EQ(h.Eval("music.define({name = 'zero', beats = 0})"), "zero");
    EXPECT_EQ(h.audio.impl()->scores.at("zero").beats, 1);

    EXPECT_EQ(h.Eval("music.play('odd', {intensity = 2})"), "true");
    EXPECT_EQ(h.Eval("music.intensity()"), "1.0");
    EXPECT_EQ(h.Eval("music.intensity(0.5)"), "1.0");  // the target moves, the intensity glides
    // With true the value is set without gliding, so it is read back at once; the digits are the
    // float 0.8 widened to a double.
    EXPECT_EQ(h.Eval("music.intensity(0.8, true)"), "0.80000001192093");
    EXPECT_EQ(h.Eval("music.section('nowhere')"), "false");
    EXPECT_EQ(h.Eval("music.section('fight')"), "true");
    EXPECT_EQ(h.Eval("music.section('fight')"), "true");
    EXPECT_EQ(h.Eval("music.stinger('big')"), "true");
    EXPECT_EQ(h.Eval("music.stinger('Big')"), "false");
    h.Advance(0.3);
    EXPECT_EQ(h.Eval("music.info().name .. ' ' .. music.info().section .. ' ' .. #music.info().layers"), "odd fight 2");
    // A layer's volume is found both under its own name and in the list, at the layer's place.
    EXPECT_EQ(h.Eval("music.info().drums == music.info().layers[2].volume"), "true");
    EXPECT_EQ(h.Eval("music.info().last_stinger"), "big");
    EXPECT_EQ(h.Eval("music.info().pending"), "nil");

    EXPECT_EQ(h.Run("music.stop(0)"), "");
    h.Advance(0.05);
    EXPECT_EQ(h.Eval("music.info()"), "nil");
}

TEST(AudioScripts, ScoreBeatsAdvanceTwiceASecondAt120) {
    AudioHost h;
    EXPECT_EQ(h.Run("music.define({name = 'calm', bpm = 120, layers = {{name = 'pad', file = 'pad.wav'}}})\n"
                    "music.play('calm', {intensity = 0})"),
              "");
    // The first reading is taken after a second of play, so a late start cancels out of the
    // difference. At 120 beats a minute one second adds 2.
    h.Advance(1.0);
    const double first = std::stod(h.Eval("music.info().beats"));
    h.Advance(1.0);
    const double second = std::stod(h.Eval("music.info().beats"));
    EXPECT_NEAR(second - first, 2.0, 0.02);
    // Counted from one, 1:4 covers the stretch from 3 to 4 beats into the score.
    EXPECT_EQ(h.Eval("music.info().bar .. ':' .. music.info().beat"), "1:4");
}

TEST(AudioScripts, TheDirectorDrivesTheScore) {
    AudioHost h;
    EXPECT_EQ(h.Eval("music.auto()"), "nil");
    // combat is replaced by a stub, so the threat is exactly what `fighters` says: 1 above zero,
    // else 0. A rise and fall of 0.01 let the intensity follow its target almost at once.
    // fighters, speed and opts are globals so that later chunks can change them under the running
    // director.
    EXPECT_EQ(h.Run("music.define({name = 'd', rise = 0.01, fall = 0.01, fade = 0,"
                    " stingers = {{name = 'go', file = 'hit.wav', at = 'now'}, {name = 'calm', file = 'hit.wav', at = 'now'}},"
                    " layers = {{file = 'pad.wav', section = 'explore'}, {file = 'lead.wav', section = 'fight'}}})\n"
                    "fighters = 0\n"
                    "combat = {threat = function(centre, radius) return fighters > 0 and 1 or 0, {fighting = fighters} end}\n"
                    "speed = 0\n"
                    "opts = {speed = {}, speed_of = function() return speed end,"
                    " sections = {explore = 0, fight = 0.8}, on_fight = 'go', on_clear = 'calm', clear_after = 1}\n"
                    "state = music.auto(opts)"),
              "");
    // Without a playing score nothing changes.
    h.Advance(0.1);
    EXPECT_EQ(h.Eval("state.target"), "0");
    EXPECT_EQ(h.Run("music.play('d', {intensity = 0})"), "");

    struct Case {
        double speed;
        double target;
    };
    // The empty speed table leaves the built-in range: 11 gives 0.3, 20 gives 0.6 and 3 gives
    // nothing. Ending with the low speed shows that the target falls again.
    for (const Case c : {Case{11, 0.3}, Case{20, 0.6}, Case{3, 0.0}}) {
        EXPECT_EQ(h.Run("speed = " + std::to_string(c.speed)), "");
        h.Advance(0.05);
        EXPECT_NEAR(std::stod(h.Eval("state.target")), c.target, 1e-5) << c.speed;
    }
    EXPECT_EQ(h.Eval("music.auto() == state"), "true");
    EXPECT_EQ(h.Run("opts.speed = nil"), "");  // the options are read again each frame

    // A fight: the stinger once, the fight section, then the clear stinger after a second of calm.
    EXPECT_EQ(h.Run("fighters = 1"), "");
    h.Advance(0.2);
    EXPECT_EQ(h.Eval("state.in_fight"), "true");
    EXPECT_EQ(h.Eval("music.info().stingers"), "1");
    EXPECT_EQ(h.Eval("music.info().last_stinger"), "go");
    EXPECT_EQ(h.Eval("state.section"), "fight");
    // The switch may still be waiting for its moment in the music; the new section is then found
    // under pending.
    EXPECT_EQ(h.Eval("music.info().pending or music.info().section"), "fight");
    EXPECT_EQ(h.Run("fighters = 0"), "");
    // Half a second of calm is less than clear_after = 1, so the fight is still on when the
    // fighter returns.
    h.Advance(0.5);
    EXPECT_EQ(h.Run("fighters = 1"), "");  // back before the clear: no second fight stinger
    h.Advance(0.1);
    EXPECT_EQ(h.Eval("music.info().stingers"), "1");
    EXPECT_EQ(h.Run("fighters = 0"), "");
    // Longer than clear_after by itself, so the earlier half second isn't needed; the clear
    // stinger then brings the count to 2.
    h.Advance(1.2);
    EXPECT_EQ(h.Eval("state.in_fight"), "false");
    EXPECT_EQ(h.Eval("music.info().last_stinger"), "calm");
    EXPECT_EQ(h.Eval("music.info().stingers"), "2");
    EXPECT_EQ(h.Eval("state.section"), "explore");

    // Base and max bound the target.
    EXPECT_EQ(h.Run("state = music.auto({base = 0.2, max = 0.5, source = function() return 0.9 end})"), "");
    h.Advance(0.05);
    EXPECT_EQ(h.Eval("state.target"), "0.5");
    EXPECT_EQ(h.Run("state = music.auto({base = 0.2, max = 0.5, source = function() return 0 end})"), "");
    h.Advance(0.05);
    EXPECT_EQ(h.Eval("state.target"), "0.2");

    // Off: the score keeps its intensity.
    EXPECT_EQ(h.Eval("music.auto(false)"), "nil");
    const std::string kept = h.Eval("music.info().target");
    h.Advance(0.1);
    EXPECT_EQ(h.Eval("music.info().target"), kept);
    EXPECT_EQ(h.Eval("music.auto()"), "nil");
}

TEST(AudioScripts, AFailingDirectorLogsEveryFrame) {
    AudioHost h;
    EXPECT_EQ(h.Run("music.define({name = 'd', layers = {{file = 'pad.wav'}}}); music.play('d')\n"
                    "music.auto({source = function() error('broken source') end})"),
              "");
    testing::internal::CaptureStderr();
    // Calls the tick directly, without mixing. Two ticks must log two errors: a failure neither
    // silences later ones nor switches the director off.
    TickMusicScript(h.L(), 0.016f);
    TickMusicScript(h.L(), 0.016f);
    const std::string log = testing::internal::GetCapturedStderr();
    std::size_t lines = 0;
    // The search goes on one past each hit, so every prefix counts once.
    for (std::size_t at = log.find("music.lua: "); at != std::string::npos; at = log.find("music.lua: ", at + 1))
        ++lines;
    EXPECT_EQ(lines, 2u) << log;
    EXPECT_NE(log.find("broken source"), std::string::npos);

    // A _tick that is no function fails the same way.
    EXPECT_EQ(h.Run("music._tick = 5"), "");
    testing::internal::CaptureStderr();
    TickMusicScript(h.L(), 0.016f);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("music.lua: "), std::string::npos);
}

TEST(AudioScripts, TheDirectorRisesWhenFightersEngageNearThePlayer) {
    AudioHost h;
    h.SetEntity("red", h.scene.CreateEntity("Red", Transform{}));
    // Here combat is not stubbed. The fighter's targets function returns nobody, so it stays calm
    // until the test alerts or engages it by hand.
    EXPECT_EQ(h.Run("music.define({name = 'd', rise = 0.01, fall = 0.01, fade = 0, layers = {{file = 'pad.wav'}}})\n"
                    "music.play('d', {intensity = 0})\n"
                    "state = music.auto({near = vec3(0, 0, 0)})\n"
                    "b = combat.attach(red, {targets = function() return {} end})"),
              "");
    h.Advance(0.1);
    EXPECT_EQ(h.Eval("state.target"), "0") << "a calm fighter";
    EXPECT_EQ(h.Run("b:alert(vec3(3, 0, 0))"), "");
    h.Advance(0.1);
    // An alert counts 0.55, below the 1 of a fighter engaged with an enemy.
    EXPECT_NEAR(std::stod(h.Eval("state.target")), 0.55, 1e-6) << "an alerted one";
    EXPECT_EQ(h.Run("b:engage({id = 'blue', pos = vec3(0, 5, 0)})"), "");
    h.Advance(0.1);
    EXPECT_EQ(h.Eval("state.target"), "1");
    EXPECT_EQ(h.Eval("state.fighting"), "1");
    EXPECT_EQ(h.Eval("state.in_fight"), "true");
}
