// Music tracks, cues and the interactive score against the real mixer on the silent device,
// rendered offline through the recording tap: cross-fades and the playlist's rules, cue picks,
// variation and limits, and the score's grid, intensity, sections and stingers.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "AudioTestKit.h"
#include "Goertzel.h"
#include "scene/Scene.h"
#include "scene/WorldSettings.h"

using namespace kx;
using audiotest::Mixer;

namespace {

// Drives the audio system by hand: Tone writes sine files, Play renders the mix in steps of 800
// frames and updates the system after each, and the tests then measure tones in the samples or
// read the mixer's inner state. Time moves on through Play and Step alone, so ramps, playlist
// moves and grid times fall at predictable points. Tests that listen or follow the mixer's clock
// call StartOfflineMix first; several cue tests read just the reported picks and do without it.
// ScorePlay adds ready-made scores on top of the Music fixture, while the grid arithmetic is
// tested with no fixture.
constexpr double kPi = 3.14159265358979323846;

using goertzel::Amplitude;

// Holds one scene for the whole test, since Step needs a scene for every update. The tone files
// live in the test's own folder, so short names such as a.wav can be used again by the next test.
class Music : public Mixer {
protected:
    // A mono tone of `hz` at half scale, `seconds` long, in the test's folder.
    std::string Tone(const std::string& name, double hz, double seconds) {
        const std::string path = File(name);
        // The sample count is cut to a whole number, so 0.05 s gives 2,400 samples. The peak of
        // 0.5 is the factor that later amplitude checks multiply by the track or score volume.
        audiotest::WriteWav(path, 48000, 1, static_cast<std::uint32_t>(seconds * 48000.0),
                            [hz](std::uint32_t f, std::uint16_t) { return 0.5f * float(std::sin(2.0 * kPi * hz * f / 48000.0)); });
        return path;
    }
    // The listener stays at the origin facing down -z. Calling this without rendering moves the
    // update's clock but not the mixer's, which is enough for cue cooldowns.
    void Step(float dt) { audio_.Update(scene_, glm::vec3(0.0f), glm::vec3(0, 0, -1), dt, nullptr); }
    // Renders `seconds` in frames of 1/60 s with the update after each.
    std::vector<float> Play(double seconds) {
        std::vector<float> all;
        // Rounds to whole steps, so short times are coarse: 0.25 s is 15 steps or 12,000 frames,
        // and 0.02 s is 1.2 steps, played as one.
        const int frames = static_cast<int>(std::lround(seconds * 60.0));
        for (int i = 0; i < frames; ++i) {
            // 800 frames at 48 kHz are exactly the 1/60 s given to Step, which keeps the mixer's
            // clock and the update's in pace. Because the update comes last, a test reading state
            // after Play sees it as of the end of the samples.
            const std::vector<float> part = Render(800);
            all.insert(all.end(), part.begin(), part.end());
            Step(1.0f / 60.0f);
        }
        return all;
    }
    // The mixer's clock in sample frames, the unit of the score's origin, switch and duck times.
    // Without rendering it stands still, so a start time can be compared with it exactly.
    std::uint64_t Now() { return ma_engine_get_time_in_pcm_frames(&Impl().engine); }
    Scene scene_;
};

// Repeats the draw that the shuffle is expected to make: the product is taken in 64 bits and cut
// to the low 32. Counter 1 gives 2654435761, which modulo 3 is track 1; counter 3 wraps to
// 3668339987, which is track 2.
std::uint32_t ShuffleDraw(std::uint32_t counter) { return static_cast<std::uint32_t>(std::uint64_t(counter) * 2654435761u); }

} // namespace

// ---- tracks

TEST_F(Music, TracksCrossFadeLinearlyOverTheFade) {
    StartOfflineMix();
    const std::string a = Tone("a.wav", 440, 4), b = Tone("b.wav", 1000, 4);
    audio_.PlayMusic(a, {0.8f, 0.5f, true, 0.0f});
    std::vector<float> mix = Play(0.25);
    EXPECT_NEAR(audio_.MusicInfo().volume, 0.4f, 0.05f);  // half way up
    Play(0.5);
    EXPECT_NEAR(audio_.MusicInfo().volume, 0.8f, 1e-4f);
    EXPECT_TRUE(audio_.MusicInfo().streamed);

    audio_.PlayMusic(b, {0.8f, 0.5f, true, 0.0f});
    // Half of the 0.5 s fade: the old track has come down from 0.8 to 0.4 while the new one has
    // climbed to 0.4. An equal-power fade would put both near 0.57, so these two checks pin the
    // linear shape.
    Play(0.25);
    MusicStatus info = audio_.MusicInfo();
    EXPECT_EQ(info.fading, 1);
    EXPECT_NEAR(info.volume, 0.4f, 0.05f);
    EXPECT_NEAR(info.fading_volume, 0.4f, 0.05f);
    mix = Play(0.5);
    info = audio_.MusicInfo();
    EXPECT_EQ(info.fading, 0);
    EXPECT_TRUE(Impl().fading_tracks.empty());  // freed once stopped
    // The last 0.1 s of the 24,000 frames, starting at 19,200; the fade ended near 12,000. In
    // 4,800 frames 440 Hz makes 44 whole cycles and 1000 Hz makes 100, so neither tone leaks into
    // the other's measurement.
    const std::size_t tail = mix.size() / 2 - 4800;
    EXPECT_NEAR(Amplitude(mix, tail, 4800, 1000), 0.5 * 0.8, 0.02);  // the music bus, panned centre
    EXPECT_LT(Amplitude(mix, tail, 4800, 440), 0.005);
}

TEST_F(Music, TrackRulesOfPlayQueueAndShuffle) {
    StartOfflineMix();
    const std::string a = Tone("a.wav", 440, 2), b = Tone("b.wav", 660, 2), c = Tone("c.wav", 880, 2);
    struct Case {
        const char* what;
        std::function<void()> check;
    };
    // The cases run in this order on one mixer, so what a case leaves behind, such as the shuffle
    // counter, reaches the next. The lambdas hold the paths by reference and must run within this
    // test.
    const Case cases[] = {
        {"the same path only ramps",
         [&] {
             audio_.PlayMusic(a, {0.6f, 0.0f, true, 0.0f});
             ma_sound* first = Impl().track.sound.get();
             Play(0.1);
             audio_.PlayMusic(a, {0.3f, 0.2f, false, 0.0f});
             EXPECT_EQ(Impl().track.sound.get(), first);
             EXPECT_TRUE(Impl().fading_tracks.empty());
             EXPECT_TRUE(Impl().music_options.loop);  // only the volume is taken
             // Outlasts the 0.2 s ramp. With the 0.1 s before it the track has played about 0.4 s,
             // while one restarted by the second call could have reached no more than 0.3 s.
             Play(0.3);
             EXPECT_NEAR(audio_.MusicInfo().volume, 0.3f, 1e-3f);
             EXPECT_GT(audio_.MusicInfo().position, 0.3f);  // not restarted
         }},
        {"a fade of 0 swaps at once",
         [&] {
             audio_.PlayMusic(a, {0.6f, 0.0f, true, 0.0f});
             Play(0.05);
             audio_.PlayMusic(b, {0.6f, 0.0f, true, 0.0f});
             const std::vector<float> mix = Play(0.1);
             // From the mixer's next period on (what it had mixed ahead still holds the old one).
             EXPECT_LT(Amplitude(mix, 800, 4000, 440), 0.01);  // the new tone's leakage only
             // 660 Hz makes 55 whole cycles in 4,000 frames, so the reading is the plain product
             // of 0.5 and 0.6. 440 Hz makes 36.67, which is why the check before it needs a looser
             // limit.
             EXPECT_NEAR(Amplitude(mix, 800, 4000, 660), 0.3, 0.01);
             EXPECT_EQ(audio_.MusicInfo().fading, 0);
         }},
        {"two paths don't loop, one does",
         [&] {
             audio_.PlayTracks({a, b}, {0.6f, 0.0f, true, 0.0f}, false);
             // The options ask for looping, but a looping first track would never end and b would
             // not get its turn. With a single path the option is honoured.
             EXPECT_FALSE(ma_sound_is_looping(Impl().track.sound.get()));
             EXPECT_EQ(Impl().track_name, a);
             audio_.PlayTracks({c}, {0.6f, 0.0f, true, 0.0f}, false);
             EXPECT_TRUE(ma_sound_is_looping(Impl().track.sound.get()));
             EXPECT_EQ(audio_.MusicInfo().count, 1);
             // The reported index counts from 1 within a playlist, whereas playlist_index counts
             // from 0. A lone track started outside a playlist reports 0.
             EXPECT_EQ(audio_.MusicInfo().index, 1);
         }},
        {"a shuffle of three never repeats",
         [&] {
             // Taken before the call, because the first track is drawn from the counter as it
             // stood then.
             const std::uint32_t counter = Impl().shuffle_counter;
             audio_.PlayTracks({a, b, c}, {0.6f, 0.0f, true, 0.0f}, true);
             EXPECT_EQ(Impl().playlist_index, std::int32_t(ShuffleDraw(counter) % 3));
             std::int32_t previous = Impl().playlist_index;
             // Twelve moves make luck an unlikely explanation: free draws among three tracks would
             // avoid a repeat in 2 of 3 moves, or about 0.8% of the time over twelve.
             for (int i = 0; i < 12; ++i) {
                 audio_.NextTrack();
                 EXPECT_NE(Impl().playlist_index, previous);
                 previous = Impl().playlist_index;
             }
         }},
        {"a shuffle of two alternates in order",
         [&] {
             audio_.PlayTracks({a, b}, {0.6f, 0.0f, true, 0.0f}, true);
             const std::int32_t first = Impl().playlist_index;
             audio_.NextTrack();
             // With two tracks, 1 - first is the other index, whichever one the draw began with.
             EXPECT_EQ(Impl().playlist_index, 1 - first);
             audio_.NextTrack();
             EXPECT_EQ(Impl().playlist_index, first);
         }},
        {"queueing onto a single track",
         [&] {
             audio_.PlaySingleTrack(a, 0.6f, 0.0f);
             EXPECT_EQ(audio_.MusicInfo().index, 0);
             audio_.QueueMusic(b);
             // The track already playing becomes the first entry and the queued file the second.
             // Its looping has to be switched off in place, or the playlist would stay on a.
             EXPECT_EQ(Impl().playlist, (std::vector<std::string>{a, b}));
             EXPECT_EQ(audio_.MusicInfo().index, 1);
             EXPECT_FALSE(ma_sound_is_looping(Impl().track.sound.get()));
         }},
        {"queueing with nothing playing starts the file",
         [&] {
             audio_.StopMusic(0.0f);
             audio_.QueueMusic(c);
             EXPECT_EQ(Impl().track_name, c);
             EXPECT_EQ(Impl().playlist_index, 0);
         }},
        {"a volume below 0 is 0",
         [&] {
             audio_.PlayMusic(a, {-1.0f, 0.0f, true, 0.0f});
             Play(0.05);
             EXPECT_FLOAT_EQ(audio_.MusicInfo().target, 0.0f);
             EXPECT_FLOAT_EQ(audio_.MusicInfo().volume, 0.0f);
         }},
        {"a file that can't be loaded leaves the music silent",
         [&] {
             audio_.PlaySingleTrack(a, 0.6f, 0.0f);
             audio_.PlaySingleTrack(File("missing.ogg"), 0.6f, 0.0f);
             // The earlier track is gone too: a failed load does not fall back to what was
             // playing, and with a fade of 0 nothing is left fading.
             EXPECT_FALSE(Impl().track.sound);
             Play(0.05);
             EXPECT_EQ(audio_.MusicInfo().fading, 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.check();
        // Stops at once and runs one step, so the next case begins with no track playing.
        audio_.StopMusic(0.0f);
        Play(0.02);
    }
}

TEST_F(Music, ThePlaylistMovesOnTheFadeBeforeTheEnd) {
    StartOfflineMix();
    const std::string a = Tone("a.wav", 440, 0.5), b = Tone("b.wav", 660, 0.5);
    audio_.PlayTracks({a, b}, {0.6f, 0.2f, true, 0.0f}, false);
    Play(0.25);
    EXPECT_EQ(Impl().track_name, a);
    // The move is due 0.3 s into a. 0.25 s is just short of it and 0.35 s is past it, so the two
    // checks bracket the moment.
    Play(0.1);  // past 0.5 - 0.2
    EXPECT_EQ(Impl().track_name, b);
    EXPECT_EQ(audio_.MusicInfo().fading, 1);  // a fades out over its end
    // Brings the total to 0.85 s. b took over near 0.3 s and gave way near 0.6 s, and a would hand
    // over again near 0.9 s, so a is current here.
    Play(0.5);
    EXPECT_EQ(Impl().track_name, a);  // wrapped

    // A single track never moves on.
    audio_.PlaySingleTrack(a, 0.6f, 0.2f);
    // Longer than the 0.5 s file, so the track has passed both the fade point and its own end.
    Play(0.6);
    EXPECT_EQ(Impl().track_name, a);
}

TEST_F(Music, MusicStopsAScoreAndAScoreStopsMusic) {
    StartOfflineMix();
    const std::string a = Tone("a.wav", 440, 2);
    Score score;
    score.name = "calm";
    // The fade-in pair of 0, 0 gives full weight from intensity 0 up. The fade-out pair of 2, 2
    // lies above the intensities used here, so the layer is heard at all of them.
    score.layers.push_back({"pad", a, "", 1.0f, {0, 0}, {2, 2}});
    audio_.DefineScore(score);
    ASSERT_TRUE(audio_.PlayScore("calm", "", 0.0f));
    audio_.PlayMusic(a, {0.6f, 0.7f, true, 0.0f});
    EXPECT_FALSE(Impl().score.playing);
    // The score takes over the fade time of the music that replaces it, so the two cross at the
    // same speed.
    EXPECT_FLOAT_EQ(Impl().score.fade_time, 0.7f);
    EXPECT_FLOAT_EQ(Impl().score.fade_target, 0.0f);

    ASSERT_TRUE(audio_.PlayScore("calm", "", 0.0f));
    EXPECT_FALSE(Impl().track.sound);
    // The track has left the current slot but is still held in the fading list, so it can ramp
    // down instead of being cut.
    EXPECT_EQ(audio_.MusicInfo().fading, 1);
}

// ---- cues

namespace {

// A clip is given as file, layer and weight. Fields not set here keep SoundCue's defaults; tests
// that need a cooldown, limit or variance set it on the returned cue before DefineCue.
SoundCue Cue(const std::string& name, std::vector<SoundClip> clips, const std::string& pick = "shuffle") {
    SoundCue cue;
    cue.name = name;
    cue.clips = std::move(clips);
    cue.pick = pick;
    return cue;
}

// Reads the cue's latest play, one pick per layer in layer order. An index past the end gives
// "(none)", so a missing pick fails the comparison instead of reading outside the vector.
std::string Picked(AudioSystem& audio, const std::string& cue, std::size_t i = 0) {
    const CueReport r = audio.CueStats(cue);
    return i < r.last.size() ? r.last[i].file : "(none)";
}

} // namespace

TEST_F(Music, CuePicksBySequenceShuffleAndWeight) {
    const std::string a = Tone("a.wav", 440, 0.05), b = Tone("b.wav", 660, 0.05), c = Tone("c.wav", 880, 0.05);
    // A play takes one clip from each layer: a, b and c take turns on layer 1 while layer 2 has
    // just c. The fourth play wraps the sequence back to a.
    audio_.DefineCue(Cue("seq", {{a, 1, 1}, {b, 1, 1}, {c, 1, 1}, {c, 2, 1}}, "sequence"));
    std::vector<std::string> order;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(audio_.PlayCue("seq", std::nullopt, 1.0f));
        order.push_back(Picked(audio_, "seq"));
        EXPECT_EQ(Picked(audio_, "seq", 1), c);  // the second layer's only clip, layers in order
    }
    EXPECT_EQ(order, (std::vector<std::string>{a, b, c, a}));
    // A redefinition starts the sequence again and keeps the counters.
    audio_.DefineCue(Cue("seq", {{a, 1, 1}, {b, 1, 1}}, "sequence"));
    audio_.PlayCue("seq", std::nullopt, 1.0f);
    EXPECT_EQ(Picked(audio_, "seq"), a);
    // Four plays before the redefinition and one after it.
    EXPECT_EQ(audio_.CueStats("seq").plays, 5);

    // Uses the default shuffle. It must not repeat the last clip, so with two candidates the picks
    // alternate.
    audio_.DefineCue(Cue("two", {{a, 1, 1}, {b, 1, 1}}));
    audio_.PlayCue("two", std::nullopt, 1.0f);
    std::string previous = Picked(audio_, "two");
    for (int i = 0; i < 8; ++i) {
        audio_.PlayCue("two", std::nullopt, 1.0f);
        EXPECT_NE(Picked(audio_, "two"), previous);
        previous = Picked(audio_, "two");
    }

    // Weights of 0 or less lose to any positive one; when all are 0 the last candidate plays.
    audio_.DefineCue(Cue("weighted", {{a, 1, 0}, {b, 1, -3}, {c, 1, 1}}, "random"));
    audio_.DefineCue(Cue("zeros", {{a, 1, 0}, {b, 1, 0}, {c, 1, 0}}, "random"));
    // Twenty rounds, because an even draw among three clips could well land on c once or twice by
    // chance.
    for (int i = 0; i < 20; ++i) {
        audio_.PlayCue("weighted", std::nullopt, 1.0f);
        EXPECT_EQ(Picked(audio_, "weighted"), c);
        audio_.PlayCue("zeros", std::nullopt, 1.0f);
        EXPECT_EQ(Picked(audio_, "zeros"), c);
    }
    EXPECT_FALSE(audio_.PlayCue("nothing", std::nullopt, 1.0f));
    EXPECT_FALSE(audio_.HasCue("nothing"));
    EXPECT_EQ(audio_.CueStats("nothing").plays, 0);
}

TEST_F(Music, CueCooldownAndInstanceLimitsCountSkips) {
    StartOfflineMix();
    const std::string a = Tone("long.wav", 440, 3);
    SoundCue cooled = Cue("cooled", {{a, 1, 1}});
    cooled.cooldown = 0.5f;
    audio_.DefineCue(cooled);
    EXPECT_TRUE(audio_.PlayCue("cooled", std::nullopt, 1.0f));
    Step(0.2f);
    EXPECT_FALSE(audio_.PlayCue("cooled", std::nullopt, 1.0f));
    EXPECT_EQ(audio_.CueStats("cooled").skipped, 1);
    // 0.51 s after the first play but only 0.31 s after the refused one. The play succeeds, so a
    // skip does not start the cooldown again.
    Step(0.31f);
    EXPECT_TRUE(audio_.PlayCue("cooled", std::nullopt, 1.0f));
    EXPECT_EQ(audio_.CueStats("cooled").plays, 2);

    SoundCue limited = Cue("limited", {{a, 1, 1}, {a, 2, 1}});
    limited.max_instances = 2;
    audio_.DefineCue(limited);
    EXPECT_TRUE(audio_.PlayCue("limited", std::nullopt, 1.0f));
    EXPECT_TRUE(audio_.PlayCue("limited", std::nullopt, 1.0f));
    // The limit counts plays of the cue, not voices: two instances with two layers each give four
    // voices, and the third play is refused. The 3 s file keeps them all sounding meanwhile.
    EXPECT_EQ(audio_.CueStats("limited").playing, 4);
    EXPECT_FALSE(audio_.PlayCue("limited", std::nullopt, 1.0f));
    EXPECT_EQ(audio_.CueStats("limited").skipped, 1);

    // Clips on layer 0 count no instances: the limit never applies.
    SoundCue flat = Cue("flat", {{a, 0, 1}});
    flat.max_instances = 1;
    audio_.DefineCue(flat);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(audio_.PlayCue("flat", std::nullopt, 1.0f));
}

TEST_F(Music, CueVariationStaysInBoundsAndSeedsRepeat) {
    const std::string a = Tone("a.wav", 440, 0.05), b = Tone("b.wav", 660, 0.05), c = Tone("c.wav", 880, 0.05);
    SoundCue varied = Cue("varied", {{a, 1, 1}, {b, 1, 2}, {c, 1, 3}});
    varied.volume = 0.5f;
    varied.volume_variance = 1.0f;
    varied.pitch_variance = 10.0f;
    audio_.DefineCue(varied);
    // Starting values far outside the range, so the first pick replaces both.
    float lowest = 1e9f, highest = -1e9f;
    for (int i = 0; i < 200; ++i) {
        audio_.PlayCue("varied", std::nullopt, 1.0f);
        const CuePick pick = audio_.CueStats("varied").last[0];
        EXPECT_GE(pick.volume, 0.0f);
        EXPECT_LE(pick.volume, 1.0f);
        EXPECT_GE(pick.pitch, 0.05f);
        EXPECT_LE(pick.pitch, 8.0f);
        lowest = std::min(lowest, pick.volume);
        highest = std::max(highest, pick.volume);
    }
    // Bounds alone would also hold if the variance did nothing and each pick stayed at 0.5. These
    // two checks show that the draws spread over nearly the whole range.
    EXPECT_LT(lowest, 0.1f);
    EXPECT_GT(highest, 0.9f);

    auto run = [&] {
        // Seeding alone isn't enough to repeat a run: a shuffle also depends on the clip picked
        // last, so the cue is defined anew to start from the same state.
        audio_.SeedCues(7);
        audio_.DefineCue(varied);
        std::vector<std::string> picks;
        for (int i = 0; i < 10; ++i) {
            audio_.PlayCue("varied", std::nullopt, 1.0f);
            // Joining file and pitch compares the choice of clip and the variation drawn with it,
            // so a change in either one breaks the match.
            picks.push_back(Picked(audio_, "varied") + std::to_string(audio_.CueStats("varied").last[0].pitch));
        }
        return picks;
    };
    EXPECT_EQ(run(), run());

    // The same draws without a mixer: a system never started makes the same choices.
    AudioSystem silent;
    silent.SeedCues(7);
    silent.DefineCue(varied);
    audio_.SeedCues(7);
    audio_.DefineCue(varied);
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(silent.PlayCue("varied", std::nullopt, 1.0f));
        audio_.PlayCue("varied", std::nullopt, 1.0f);
        EXPECT_EQ(Picked(silent, "varied"), Picked(audio_, "varied"));
    }
    // Just the silent system's count is checked, since the other has been counting plays of this
    // cue since the start of the test.
    EXPECT_EQ(silent.CueStats("varied").plays, 10);
}

TEST_F(Music, CueOneShotsPlayOnTheirBusPlacedOrNot) {
    StartOfflineMix();
    const std::string a = Tone("a.wav", 440, 0.5);
    SoundCue cue = Cue("hit", {{a, 1, 1}, {File("missing.wav"), 2, 1}});
    cue.radius = 8.0f;
    cue.bus = "master";  // master means effects
    audio_.DefineCue(cue);
    ASSERT_TRUE(audio_.PlayCue("hit", glm::vec3(1, 2, 3), 0.5f));
    // An assertion that ends the test, because back() on an empty container is undefined.
    ASSERT_EQ(Impl().one_shots.size(), 1u);  // the missing clip is left out, the rest plays
    // This reference is used before the next PlayCue adds a voice, as growing the container could
    // leave it dangling.
    const Voice& v = Impl().one_shots.back();
    EXPECT_EQ(v.bus, kBusEffects);
    EXPECT_EQ(v.cue, "hit");
    EXPECT_TRUE(v.spatial);
    // The radius of 8 is spread to a quarter and to four times its size: 8 / 4 = 2 for the near
    // distance and 8 * 4 = 32 for the far one.
    EXPECT_FLOAT_EQ(ma_sound_get_min_distance(v.sound.get()), 2.0f);
    EXPECT_FLOAT_EQ(ma_sound_get_max_distance(v.sound.get()), 32.0f);
    EXPECT_FLOAT_EQ(ma_sound_get_volume(v.sound.get()), 0.5f);

    audio_.PlayCue("hit", std::nullopt, 1.0f);
    EXPECT_FALSE(Impl().one_shots.back().spatial);
    // The report lists what was picked, not what sounded, so the missing file still counts here
    // though it has no voice.
    EXPECT_EQ(audio_.CueStats("hit").last.size(), 2u);  // both layers were chosen
}

TEST_F(Music, TheLevelDefinesItsCues) {
    // The cue is placed in the scene and not passed to DefineCue; StartLevel has to pick it up
    // from the environment.
    scene_.environment.sound_cues.push_back(Cue("door", {{Tone("a.wav", 440, 0.05), 1, 1}}));
    audio_.StartLevel(scene_);
    EXPECT_TRUE(audio_.HasCue("door"));
    EXPECT_TRUE(audio_.PlayCue("door", std::nullopt, 1.0f));
}

// ---- the score

TEST(ScoreGrid, LayerWeightsAndGridTimes) {
    ScoreLayer layer;
    layer.fade_in[0] = 0.3f;
    layer.fade_in[1] = 0.6f;
    layer.fade_out[0] = 0.9f;
    layer.fade_out[1] = 1.0f;
    // Points on the rise, the plateau and the fall: 0.45 gives (0.45 - 0.3) / 0.3 = 0.5, and 0.95
    // gives (1.0 - 0.95) / 0.1 = 0.5.
    const std::pair<float, float> weights[] = {{0.2f, 0.0f}, {0.45f, 0.5f}, {0.7f, 1.0f}, {0.95f, 0.5f}};
    for (auto [x, w] : weights) EXPECT_NEAR(LayerWeight(layer, x), w, 1e-5f) << x;
    ScoreLayer plain;
    for (float x : {0.0f, 0.5f, 1.0f}) EXPECT_FLOAT_EQ(LayerWeight(plain, x), 1.0f);
    ScoreLayer step;
    // Equal ends make a ramp of no width, where a plain slope would divide by zero. It must act as
    // a switch that is already on at the value itself.
    step.fade_in[0] = step.fade_in[1] = 0.4f;
    EXPECT_FLOAT_EQ(LayerWeight(step, 0.39f), 0.0f);
    EXPECT_FLOAT_EQ(LayerWeight(step, 0.4f), 1.0f);

    // 120 bpm in 4/4 at 48000 Hz: a bar is 96000 frames; 10 ms before a bar line waits a bar.
    EXPECT_EQ(NextGridTime(96000 - 480, 0, 96000.0, 48000, 2), 192000u);
    // 1,500 frames are 31 ms, just over the 30 ms lead a start needs, so this bar line can still
    // be met; the 480 frames above are too few.
    EXPECT_EQ(NextGridTime(96000 - 1500, 0, 96000.0, 48000, 2), 96000u);
    EXPECT_EQ(NextGridTime(1000, 0, 24000.0, 48000, 1), 24000u);
    // Mode 0 ignores the grid and adds the lead alone: 1000 + 1440 = 2440.
    EXPECT_EQ(NextGridTime(1000, 0, 24000.0, 48000, 0), 2440u);
    // Before the origin: now gives the origin, not earlier.
    EXPECT_EQ(NextGridTime(1000, 50000, 24000.0, 48000, 0), 50000u);
    // Days into a score the grid is still exact.
    const std::uint64_t days = std::uint64_t(48000) * 86400 * 5;
    // Five days are 20,736,000,000 frames, or exactly 216,000 bars, so the expected time is one
    // bar after that line. The value doesn't fit in 32 bits, and a float could not hold it to the
    // frame.
    EXPECT_EQ(NextGridTime(days - 480, 0, 96000.0, 48000, 2), days + 96000);
}

TEST_F(Music, ScoreDefinitionsAreKeptInRange) {
    Score score;
    score.name = "wide";
    score.bpm = 1000.0f;
    score.beats = 0;
    score.layers.push_back({"all", "x.wav", "", 1, {0, 0}, {2, 2}});
    score.layers.push_back({"calm", "y.wav", "explore", -2, {0, 0}, {2, 2}});
    // Not a number compares false with everything, so range checks alone may let it through. It
    // has to become the usual volume, 0.6.
    score.volume = std::nanf("");
    audio_.DefineScore(score);
    ASSERT_TRUE(audio_.HasScore("wide"));
    const Score& kept = Impl().scores.at("wide");
    EXPECT_FLOAT_EQ(kept.bpm, 400.0f);
    EXPECT_EQ(kept.beats, 1);
    // The score names no section, so it takes the first one named by a layer. The layer before it
    // has an empty section, which is skipped.
    EXPECT_EQ(kept.section, "explore");
    EXPECT_FLOAT_EQ(kept.layers[1].volume, 0.0f);  // gains are never negative
    EXPECT_FLOAT_EQ(kept.volume, 0.6f);
    EXPECT_FALSE(audio_.PlayScore("other", "", 0.0f));
}

class ScorePlay : public Music {
protected:
    // The base set-up has to come first, as the mix and the tone files rely on it. The scores are
    // defined but not started, so a test can still check what happens with no score playing.
    void SetUp() override {
        Music::SetUp();
        StartOfflineMix();
        pad_ = Tone("pad.wav", 440, 2);
        lead_ = Tone("lead.wav", 1000, 2);
        Score calm;
        calm.name = "calm";
        calm.bpm = 120.0f;
        calm.layers.push_back({"pad", pad_, "", 1.0f, {0, 0}, {2, 2}});
        // Silent up to intensity 0.5 and full from 0.6, so 0 and 1 switch the lead cleanly off and
        // on.
        calm.layers.push_back({"lead", lead_, "", 1.0f, {0.5f, 0.6f}, {2, 2}});
        calm.layers.push_back({"drums", Tone("drums.wav", 1500, 2), "fight", 1.0f, {0, 0}, {2, 2}});
        calm.layers.push_back({"broken", File("missing.wav"), "", 1.0f, {0, 0}, {2, 2}});
        // The last three values are the volume, the grid the stinger waits for by default (1 is
        // the next beat) and the level the score ducks to.
        calm.stingers.push_back({"hit", Tone("hit.wav", 2000, 0.25), 1.0f, 1, 0.3f});
        calm.stingers.push_back({"boom", Tone("boom.wav", 2500, 0.5), 1.0f, 1, 0.8f});
        calm.fade = 0.0f;
        calm.section = "explore";
        audio_.DefineScore(calm);
        Score other = calm;
        other.name = "other";
        // Leaves just the pad, so this score differs from calm in its layers but shares its tempo
        // and stingers.
        other.layers.resize(1);
        audio_.DefineScore(other);
    }
    std::string pad_, lead_;
};

TEST_F(ScorePlay, IntensityDecidesTheLayersHeard) {
    ASSERT_TRUE(audio_.PlayScore("calm", "", 0.0f));
    EXPECT_EQ(Impl().score.layers.size(), 2u);  // pad and lead; drums is another section's, broken didn't load
    // Nothing has been rendered since PlayScore, so the comparison is exact: the first beat lies
    // 1,440 frames or 30 ms ahead, which gives the layers time to start together.
    EXPECT_EQ(Impl().score.origin, Now() + 1440);
    // Every layer starts on the same frame.
    for (const PlayingLayer& l : Impl().score.layers)
        EXPECT_EQ(ma_node_get_state_time(l.voice.sound.get(), ma_node_state_started), Impl().score.origin);
    std::vector<float> mix = Play(1.0);
    const std::size_t tail = mix.size() / 2 - 9600;
    const double pad = Amplitude(mix, tail, 9600, 440);
    // The tone's 0.5 times the score's default volume of 0.6. The 0.2 s window holds 88 cycles of
    // the pad and 200 of the lead, so the silent lead reads close to zero.
    EXPECT_NEAR(pad, 0.5 * 0.6, 0.02);
    EXPECT_LT(Amplitude(mix, tail, 9600, 1000), 0.005);

    audio_.SetIntensity(1.0f, true);
    mix = Play(0.5);
    EXPECT_NEAR(Amplitude(mix, mix.size() / 2 - 9600, 9600, 1000), pad, 0.02);
    EXPECT_NEAR(Amplitude(mix, mix.size() / 2 - 9600, 9600, 440), pad, 0.02);

    const ScoreStatus info = audio_.ScoreInfo();
    // 1.5 s have been rendered, less the 30 ms lead, at 2 beats a second: 2.94 beats. Bars and
    // beats are reported from 1, so this is the third beat of bar 1.
    EXPECT_NEAR(info.beats, (1.5 - 0.03) * 2.0, 0.05);
    EXPECT_EQ(info.bar, 1);
    EXPECT_EQ(info.beat, 3);
    EXPECT_FLOAT_EQ(info.seconds_per_beat, 0.5f);
    ASSERT_EQ(info.layers.size(), 2u);
    EXPECT_TRUE(info.layers[1].playing);
    EXPECT_FLOAT_EQ(info.layers[1].volume, 1.0f);
}

TEST_F(ScorePlay, IntensityGlidesWithRiseAndFallAndSnaps) {
    Score slow = Impl().scores.at("calm");
    slow.name = "slow";
    slow.rise = 1.0f;
    slow.fall = 2.0f;
    audio_.DefineScore(slow);
    ASSERT_TRUE(audio_.PlayScore("slow", "", 0.0f));
    audio_.SetIntensity(1.0f, false);
    // Called directly, so one step can span a whole second without rendering. The glide covers 1 -
    // e^(-dt / rise) of the gap: about 0.632 after 1 s with a rise of 1.
    audio_.UpdateScore(1.0f);
    EXPECT_NEAR(Impl().score.intensity, 1.0f - std::exp(-1.0f), 1e-5f);
    audio_.SetIntensity(0.0f, false);
    const float from = Impl().score.intensity;
    audio_.UpdateScore(1.0f);
    // Falling uses its own time of 2 s, so 1 s leaves e^(-0.5), about 0.607 of the level.
    EXPECT_NEAR(Impl().score.intensity, from * std::exp(-0.5f), 1e-5f);
    audio_.SetIntensity(Impl().score.intensity + 0.0015f, false);
    // One millisecond of gliding would barely narrow a gap of 0.0015. Exact equality therefore
    // shows the snap onto the target, without which the glide would approach it endlessly.
    audio_.UpdateScore(0.001f);
    EXPECT_EQ(Impl().score.intensity, Impl().score.target);
    audio_.SetIntensity(std::nanf(""), true);  // not a number: ignored
    EXPECT_TRUE(std::isfinite(Impl().score.intensity));
}

TEST_F(ScorePlay, SectionsChangeOnTheBar) {
    ASSERT_TRUE(audio_.PlayScore("calm", "", 0.0f));
    EXPECT_FALSE(audio_.SetSection("nowhere", false));
    Play(0.5);
    ASSERT_TRUE(audio_.SetSection("fight", false));
    const std::uint64_t bar = Impl().score.origin + 96000;
    EXPECT_EQ(Impl().score.switch_time, bar);
    // The pad and lead belong to no section and play on; the drums are added ahead of time for the
    // bar line.
    EXPECT_EQ(Impl().score.layers.size(), 3u);
    const std::size_t fading = Impl().score_fading.size();
    EXPECT_TRUE(audio_.SetSection("fight", false));  // already pending: nothing new
    EXPECT_EQ(Impl().score.layers.size(), 3u);
    EXPECT_EQ(Impl().score_fading.size(), fading);
    EXPECT_EQ(audio_.ScoreInfo().pending, "fight");
    // 2.1 s in total is frame 100,800, past the bar line at 97,440.
    Play(1.6);
    EXPECT_EQ(audio_.ScoreInfo().section, "fight");
    EXPECT_EQ(audio_.ScoreInfo().section_changes, 1);
    EXPECT_TRUE(audio_.ScoreInfo().pending.empty());
}

TEST_F(ScorePlay, StingersLandOnTheGridAndDuck) {
    EXPECT_FALSE(audio_.PlayStinger("hit", 0));  // no score
    ASSERT_TRUE(audio_.PlayScore("calm", "", 0.0f));
    Play(0.3);
    ASSERT_TRUE(audio_.PlayStinger("hit", -1));  // its own: the next beat
    const std::uint64_t beat = Impl().score.origin + 24000;
    EXPECT_EQ(Impl().score.duck_from, beat);
    // The duck lasts as long as the stinger: 0.25 s is 12,000 frames.
    EXPECT_EQ(Impl().score.duck_to, beat + 12000);
    ASSERT_TRUE(audio_.PlayStinger("boom", 2));  // the next bar
    EXPECT_EQ(Impl().score.duck_from, beat);
    // The two ducks merge into one span, from the first stinger's start to the second's end: the
    // bar at 96,000 plus the 24,000 frames of boom.
    EXPECT_EQ(Impl().score.duck_to, Impl().score.origin + 96000 + 24000);
    EXPECT_FLOAT_EQ(Impl().score.duck_level, 0.8f);  // the latest one's
    EXPECT_EQ(audio_.ScoreInfo().stingers, 2);
    EXPECT_EQ(audio_.ScoreInfo().last_stinger, "boom");
    EXPECT_DOUBLE_EQ(audio_.ScoreInfo().last_stinger_beat, 4.0);
    EXPECT_FALSE(audio_.PlayStinger("Hit", 0));
    // At 1.3 s hit has ended and boom has not begun, yet the merged span keeps the score ducked.
    Play(1.0);
    EXPECT_NEAR(Impl().score.duck, 0.8f, 0.01f);
    // 3.3 s is past the span's end near 2.53 s, so the level has had time to come back.
    Play(2.0);
    EXPECT_NEAR(Impl().score.duck, 1.0f, 0.01f);
    EXPECT_TRUE(Impl().score_fading.empty());  // played out
}

TEST_F(ScorePlay, ANowStingerWaitsForTheScoresStart) {
    ASSERT_TRUE(audio_.PlayScore("calm", "", 0.6f));
    Play(0.5);
    ASSERT_TRUE(audio_.PlayScore("other", "", -1.0f));  // on calm's next bar, its intensity kept
    EXPECT_FLOAT_EQ(Impl().score.target, 0.6f);
    const std::uint64_t origin = Impl().score.origin;
    // The new score starts at frame 97,440 while the clock stands at 24,000, which leaves more
    // than a second in which a stinger could come too early.
    EXPECT_GT(origin, Now() + 48000);
    ASSERT_TRUE(audio_.PlayStinger("hit", 0));
    // The stinger's voice is kept last in score_fading, so it must be read before anything else is
    // added there.
    EXPECT_EQ(ma_node_get_state_time(Impl().score_fading.back().sound.get(), ma_node_state_started), origin);
    EXPECT_DOUBLE_EQ(audio_.ScoreInfo().last_stinger_beat, 0.0);
    // Before the origin the count is held at 0 and doesn't go negative.
    EXPECT_DOUBLE_EQ(audio_.ScoreInfo().beats, 0.0);

    // A fresh start with -1 is at intensity 0.
    audio_.StopScore(0.0f);
    // Lets an update finish the stop, so the next PlayScore finds no running score whose intensity
    // it would keep.
    Play(0.05);
    ASSERT_TRUE(audio_.PlayScore("calm", "", -1.0f));
    EXPECT_FLOAT_EQ(Impl().score.intensity, 0.0f);
}

TEST_F(ScorePlay, AStoppedScoreFadesOutAndGoes) {
    ASSERT_TRUE(audio_.PlayScore("calm", "", 0.0f));
    Play(0.2);
    audio_.StopScore(0.5f);
    Play(0.25);
    // Half of the 0.5 s fade. The layers and the name must last until it ends, and the 0.3 s that
    // follow carry it past that point.
    EXPECT_NEAR(Impl().score.fade, 0.5f, 0.05f);
    EXPECT_FALSE(audio_.ScoreInfo().name.empty());  // still fading
    Play(0.3);
    EXPECT_TRUE(Impl().score.layers.empty());
    EXPECT_TRUE(audio_.ScoreInfo().name.empty());
}

TEST_F(ScorePlay, BeatsStayExactDaysIntoAScore) {
    const std::uint64_t days = std::uint64_t(48000) * 86400 * 3;
    // Set before PlayScore so that the origin lies at this late time too. Three days are
    // 12,441,600,000 frames, beyond 32 bits, and a float there moves in steps of 1,024 frames; the
    // beats must come from the difference to the origin.
    ma_engine_set_time_in_pcm_frames(&Impl().engine, days);
    ASSERT_TRUE(audio_.PlayScore("calm", "", 0.0f));
    Play(1.0);
    const ScoreStatus info = audio_.ScoreInfo();
    // 0.97 s at 2 beats a second is 1.94, the second beat of the first bar, the same as for a
    // score started at time 0.
    EXPECT_NEAR(info.beats, (1.0 - 0.03) * 2.0, 0.05);
    EXPECT_EQ(info.bar, 1);
    EXPECT_EQ(info.beat, 2);
}
