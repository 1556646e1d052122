// Sounds and voices: every format loads and plays, files that can't be used (devices and pipes
// among them) are refused with their reason, decoded sounds hold a bounded share, handles and
// their controls, scene sound sources, one-shots and their fall-off, the level start, spoken
// lines and mod overrides.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "AudioTestKit.h"
#include "FlacFile.h"
#include "dist/Mods.h"
#include "scene/components/Transform.h"
#include "scene/components/Audio.h"
#include "scene/Scene.h"

using namespace kx;
using audiotest::kSounds;
using audiotest::Mixer;

namespace {

// The result is an absolute or relative path just as kSounds gives it, with the extension put
// after "tone."; the caller names the format without its dot.
std::string Tone(const char* extension) { return (kSounds / (std::string("tone.") + extension)).string(); }

ma_sound* SoundOf(const Voice& v) { return v.sound.get(); }

// A voice that plays samples decoded in advance has v.decoded set, while one opened through
// miniaudio's resource manager has a data source whose flags tell how it was opened. The source
// pointer is tested first because it is null for a sound that wasn't made through the resource
// manager.
bool Streamed(const Voice& v) {
    const ma_resource_manager_data_source* source = v.sound->pResourceManagerDataSource;
    return source && (source->flags & MA_RESOURCE_MANAGER_DATA_SOURCE_FLAG_STREAM) != 0 && !v.decoded;
}

} // namespace

TEST_F(Mixer, EveryFormatLoadsAndPlaysAtItsLevel) {
    // A quarter second of 440 Hz at half scale, mono, in each format.
    Scene scene;
    // MP3 adds its encoder's padding.
    struct Case {
        const char* format;
        float shortest, longest;
    };
    // The WAV and FLAC files must be exactly a quarter second long, so both bounds are the same;
    // the two lossy formats get a little room at the upper end.
    for (const Case& c : {Case{"wav", 0.25f, 0.25f}, Case{"flac", 0.25f, 0.25f}, Case{"mp3", 0.25f, 0.32f},
                          Case{"ogg", 0.25f, 0.26f}}) {
        SCOPED_TRACE(c.format);
        const std::int32_t id = audio_.PlayLine(Tone(c.format), 1.0f, entt::null, 0, 1.0f);
        ASSERT_GT(id, 0);
        EXPECT_GE(audio_.LineLength(id), c.shortest);
        EXPECT_LE(audio_.LineLength(id), c.longest);
        // 9600 frames are 0.2 s at 48 kHz, less than the shortest case, so the line is still
        // sounding through the whole of this mix. Measuring starts at frame 2400, 50 ms in, which
        // keeps a quiet lead-in out of the figures.
        const std::vector<float> mix = Render(9600);
        // Both channels carry the mono file on the voice bus.
        EXPECT_NEAR(audiotest::Rms(mix, 2400, 4800, 0), 0.5 / std::sqrt(2.0), 0.02);
        // The RMS of a sine is its peak over the square root of two, so a peak of 0.5 should read
        // about 0.354. Measuring the right channel as well catches a mono file that lands on one
        // side.
        EXPECT_NEAR(audiotest::Rms(mix, 2400, 4800, 1), 0.5 / std::sqrt(2.0), 0.02);
        EXPECT_NEAR(audiotest::Frequency(mix, 2400, 4800, 0), 440.0, 15.0);
        // With the first mix this makes 19200 frames, or 0.4 s, which is past the 0.32 s allowed
        // to the longest format. The line has therefore ended before Update is asked to drop it.
        Render(9600);
        audio_.Update(scene, glm::vec3(0.0f), glm::vec3(0, 0, -1), 0.016f, nullptr);
        EXPECT_TRUE(Impl().one_shots.empty());  // finished lines go
    }
}

TEST_F(Mixer, FilesThatCantBeUsedAreRefusedWithTheirReason) {
    const std::string wav = coretest::ReadAll(Tone("wav"));
    const std::string notASound = "not a sound the engine reads (WAV, FLAC, MP3 or Ogg Vorbis), or damaged";
    const std::string notAFile = "not a regular file (a folder, a device or a pipe)";
    // Up from the test's folder to the root and down again: a level's path that leads out of it.
    std::string upAndOut = "sounds";
    // One step up is added for each part of the folder's path, the root included. For /tmp/x the
    // parts are "/", "tmp" and "x", and three steps up from /tmp/x/sounds arrive exactly at the
    // root.
    for (const auto& part : folder_) {
        (void)part;
        upAndOut += "/..";
    }
    struct Case {
        std::string name;   // in the test's folder, or a path of its own
        std::string bytes;  // empty: no file written
        std::string reason; // empty: the warning alone
    };
    // Each path must appear once in this table, since a second case with the same path would get
    // no warning. The cut WAV keeps 30 bytes, fewer than the 44 that a plain PCM header takes, so
    // it ends before any samples.
    const Case cases[] = {
        {"missing.wav", "", ""},
        {"cut.wav", wav.substr(0, 30), notASound},
        {"garbage.ogg", std::string(4000, '\x5a'), notASound},
        {"picture.wav", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(200, '\0'), notASound},
        {"folder.mp3", "", notAFile},
        {"pipe.wav", "", notAFile},
        {"/dev/zero", "", notAFile},
        {upAndOut + "/dev/urandom", "", notAFile},
        // A FLAC header whose format no converter takes (found by fuzzing).
        {"unusable.flac", coretest::ReadAll(std::string(KX_SOURCE_DIR) +
                                            "/tests/fuzz/regressions/sound-flac-unusable-format.flac"),
         notASound},
    };
    std::filesystem::create_directories(folder_ / "folder.mp3");
    // The system resolves ".." through real folders, so without this one the path that climbs out
    // would fail as a missing file and never reach the device.
    std::filesystem::create_directories(folder_ / "sounds");
    // Opening a pipe for reading normally waits for a writer, and this one has none. The load has
    // to refuse it by its kind before such an open, or the test would hang here.
    ASSERT_EQ(::mkfifo(File("pipe.wav").c_str(), 0600), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The climbing path starts with "sounds" and so still goes through File; the plain device
        // path is taken as it stands.
        const std::string path = c.name[0] == '/' ? c.name : File(c.name);
        // Leaving out the write for empty bytes matters beyond the missing file: opening the pipe
        // for writing would wait for a reader, and the device cases must not be written to.
        if (!c.bytes.empty()) std::ofstream(path, std::ios::binary) << c.bytes;
        // A missing file gives the first line alone. The others add a second line with the reason,
        // in this order.
        std::string lines = "[Quillmoor] warn  Could not load sound " + path + "\n";
        if (!c.reason.empty()) lines += "[Quillmoor] warn  Sound " + path + ": " + c.reason + "\n";
        testing::internal::CaptureStderr();
        // The failure values differ because handles count from 0 and line ids from 1, so -1 and 0
        // are the values that can't be mistaken for a sound. All three ways of playing run under
        // one capture, which must hold a single set of warnings.
        EXPECT_EQ(audio_.Play(path, 0), -1);
        EXPECT_EQ(audio_.PlayLine(path, 1.0f, entt::null, 0, 1.0f), 0);
        audio_.PlayAt(path, 1.0f, glm::vec3(0.0f), 0, {});
        // Told once: a path that failed is not warned about again in the run.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), lines);
    }
    EXPECT_TRUE(Impl().voices.empty());
    EXPECT_TRUE(Impl().one_shots.empty());
    // A file whose name lies about its format still plays: the decoders look at the contents.
    std::filesystem::copy_file(Tone("flac"), folder_ / "really_flac.mp3");
    // Handle 0 also shows that none of the refused files used up a handle.
    EXPECT_EQ(audio_.Play(File("really_flac.mp3"), 0), 0);
}

TEST_F(Mixer, DecodedSoundsHoldAtMostTheirShareAtOnce) {
    // The limit is 1,048,576 bytes, set before anything is loaded. Six seconds of mono floats take
    // 6 * 48000 * 4 = 1,152,000 bytes and exceed it alone; 3.5 s take 672,000 and fit, but two
    // different files of that length need 1,344,000 and don't.
    Impl().decoded_limit = std::uint64_t(1) << 20;
    const std::string tooBig = ": it decodes to more than the 1 MiB of samples the level's decoded sounds may hold\n";
    // Silence of 6 s (1.1 MiB as floats), stating its length or not; and two of 3.5 s.
    flacfile::WriteSilence(File("long.flac"), 48000, 1, 6 * 48000, true);
    // Without a stated length the excess can't be known from the header and shows up during
    // decoding, so this file and long.flac test the limit at different moments.
    flacfile::WriteSilence(File("unstated.flac"), 48000, 1, 6 * 48000, false);
    flacfile::WriteSilence(File("a.flac"), 48000, 1, 3 * 48000 + 24000, true);
    flacfile::WriteSilence(File("b.flac"), 48000, 1, 3 * 48000 + 24000, false);
    for (const char* name : {"long.flac", "unstated.flac"}) {
        SCOPED_TRACE(name);
        testing::internal::CaptureStderr();
        EXPECT_EQ(audio_.PlayLine(File(name), 1.0f, entt::null, 0, 1.0f), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Quillmoor] warn  Could not load sound " + File(name) +
                                                              "\n[Quillmoor] warn  Sound " + File(name) + tooBig);
    }
    // The unstated file may have been partly decoded before it was refused; whatever it had been
    // charged must be given back.
    EXPECT_EQ(Impl().decoded_bytes, 0u);

    // What one sound holds is no longer the others' while it plays; two voices of one file share it.
    const std::int32_t a = audio_.PlayLine(File("a.flac"), 1.0f, entt::null, 0, 1.0f);
    ASSERT_GT(a, 0);
    EXPECT_GT(audio_.PlayLine(File("a.flac"), 1.0f, entt::null, 0, 1.0f), 0);
    // Two voices play a.flac here, yet its 168,000 frames of four bytes are counted once, as
    // 672,000.
    EXPECT_EQ(Impl().decoded_bytes, std::uint64_t(3 * 48000 + 24000) * 4);
    testing::internal::CaptureStderr();
    // On its own b.flac would fit; it is refused because 672,000 bytes are already held, leaving
    // 376,576.
    EXPECT_EQ(audio_.PlayLine(File("b.flac"), 1.0f, entt::null, 0, 1.0f), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(tooBig), std::string::npos);
    // Dropping the voices directly releases their decoded samples without rendering to the end of
    // the lines.
    Impl().one_shots.clear();
    EXPECT_EQ(Impl().decoded_bytes, 0u);
    // The same path was refused a moment ago, so a refusal for lack of room must not bar the file
    // for the rest of the run.
    EXPECT_GT(audio_.PlayLine(File("b.flac"), 1.0f, entt::null, 0, 1.0f), 0);
    // This is a second voice of b.flac beside the one above, which fits because the samples are
    // shared. Its header states no length, so the 3.5 s has to come from what was decoded.
    EXPECT_NEAR(audio_.LineLength(audio_.PlayLine(File("b.flac"), 1.0f, entt::null, 0, 1.0f)), 3.5f, 0.001f);
}

TEST_F(Mixer, HandlesStartSilentAndFollowTheirControls) {
    const std::int32_t h = audio_.Play(Tone("wav"), 0);
    ASSERT_EQ(h, 0);
    // This reference points into the list of voices. Its last use comes before the bus cases below
    // add more voices, so nothing here relies on elements staying where they are.
    const Voice& v = Impl().voices[0];
    EXPECT_EQ(v.bus, kBusAmbience);
    EXPECT_TRUE(Streamed(v));
    EXPECT_TRUE(ma_sound_is_looping(SoundOf(v)));
    EXPECT_EQ(ma_sound_get_volume(SoundOf(v)), 0.0f);
    // A handle is loaded and looping but not started, and its volume is 0 as well, so it takes
    // both SetVolume and StartSound to hear it.
    EXPECT_FALSE(audio_.IsPlaying(h));

    audio_.SetVolume(h, -2.0f);
    EXPECT_EQ(ma_sound_get_volume(SoundOf(v)), 0.0f);
    audio_.SetVolume(h, 0.7f);
    EXPECT_FLOAT_EQ(ma_sound_get_volume(SoundOf(v)), 0.7f);
    // The order matters: NaN comes last, right after 9.0. If it were ignored, the pan would stay
    // where 9.0 had put it and the check for 0 would fail.
    for (float pan : {-3.0f, 0.25f, 9.0f, std::nanf("")}) audio_.SetPan(h, pan);
    EXPECT_EQ(ma_sound_get_pan(SoundOf(v)), 0.0f);  // not a number is the middle
    audio_.SetPan(h, -3.0f);
    EXPECT_EQ(ma_sound_get_pan(SoundOf(v)), -1.0f);
    audio_.StartSound(h, false);
    EXPECT_TRUE(audio_.IsPlaying(h));
    audio_.Stop(h);
    EXPECT_FALSE(audio_.IsPlaying(h));
    audio_.StartSound(h, true);
    EXPECT_TRUE(audio_.IsPlaying(h));

    // Buses given by number; 0 and anything that is no bus take the operation's own.
    struct BusCase {
        std::int32_t asked, got;
    };
    for (const BusCase& c : {BusCase{kBusMusic, kBusMusic}, BusCase{kBusEffects, kBusEffects},
                             BusCase{kNoBus, kBusAmbience}, BusCase{-4, kBusAmbience}, BusCase{40, kBusAmbience}}) {
        const std::int32_t handle = audio_.Play(Tone("wav"), c.asked);
        // A handle is the index of its voice. A failed Play would give -1, which becomes a huge
        // index that at() rejects instead of reading outside the list.
        EXPECT_EQ(Impl().voices.at(std::size_t(handle)).bus, c.got) << c.asked;
    }

    // Bad handles change nothing and read as nothing.
    for (std::int32_t bad : {-1, 99}) {
        // Six voices exist by now, with handles 0 to 5, so -1 and 99 lie on either side of the
        // valid range. The values read back below are neutral ones: silence, an open filter and
        // unchanged pitch.
        audio_.StartSound(bad, true);
        audio_.SetVolume(bad, 1.0f);
        audio_.SetPitch(bad, 2.0f);
        EXPECT_FALSE(audio_.IsPlaying(bad));
        EXPECT_EQ(audio_.SoundLevel(bad), 0.0f);
        EXPECT_EQ(audio_.OcclusionInfo(bad).cutoff, 20000.0f);
        EXPECT_EQ(audio_.DopplerInfo(bad).pitch, 1.0f);
    }

    // The level's voices go at once; handles start again at 0.
    audio_.StopAllSounds();
    EXPECT_TRUE(Impl().voices.empty());
    EXPECT_EQ(audio_.Play(Tone("wav"), 0), 0);
}

// Adds a scene to the mixer. Source puts a sound source into it, PlaySpatial or StartLevel then
// writes a handle into the component, and VoiceOf follows that handle to the voice.
class SceneMixer : public Mixer {
protected:
    // The component is a copy of the argument, so a test can change its SoundSource afterwards and
    // reuse it for the next entity. No voice exists until the audio system is asked for one.
    entt::entity Source(const SoundSource& source, const glm::vec3& at = glm::vec3(0.0f)) {
        Transform t;
        t.position = at;
        const entt::entity e = scene.CreateEntity("source", t);
        scene.registry.emplace<SoundSource>(e, source);
        return e;
    }
    // The entity must already have been given a voice. One that has none holds -1, and at() then
    // throws. Take the reference anew after adding voices.
    const Voice& VoiceOf(entt::entity e) {
        return Impl().voices.at(std::size_t(scene.registry.get<SoundSource>(e).voice));
    }
    Scene scene;
};

TEST_F(SceneMixer, SoundSourcesGetTheirVoices) {
    SoundSource base;
    base.sound = Tone("wav");
    struct Case {
        const char* bus;
        std::int32_t expected;
    };
    // Names that match no bus of their own, "master" among them, end on effects, while "Ambient"
    // shows that a capitalised name can be matched.
    for (const Case& c : {Case{"master", kBusEffects}, Case{"nonsense", kBusEffects}, Case{"Ambient", kBusAmbience},
                          Case{"music", kBusMusic}, Case{"sfx", kBusEffects}}) {
        SoundSource s = base;
        s.bus = c.bus;
        const entt::entity e = Source(s);
        ASSERT_GE(audio_.PlaySpatial(scene, e, 0.0f), 0) << c.bus;
        EXPECT_EQ(VoiceOf(e).bus, c.expected) << c.bus;
    }

    // Placed at the object, with a filter; looping unplaced sources stream, the rest decode.
    SoundSource placed = base;
    placed.autoplay = true;
    placed.pitch = 1.5f;
    placed.doppler = 0.5f;
    placed.occlude = false;
    // The three coordinates differ in size and sign, so a swapped or negated axis would show in
    // the checks.
    const entt::entity p = Source(placed, glm::vec3(3.0f, 1.0f, -2.0f));
    const std::int32_t handle = audio_.PlaySpatial(scene, p, 0.0f);
    ASSERT_EQ(handle, scene.registry.get<SoundSource>(p).voice);
    const Voice& v = VoiceOf(p);
    // Turning occlusion off clears the voice's occlusion flag but leaves its filter in place.
    EXPECT_TRUE(v.spatial && v.filter && !v.occlusion);
    EXPECT_EQ(v.entity, p);
    EXPECT_EQ(v.doppler, 0.5f);
    EXPECT_FLOAT_EQ(ma_sound_get_pitch(SoundOf(v)), 1.5f);
    EXPECT_EQ(v.position, glm::vec3(3.0f, 1.0f, -2.0f));
    const ma_vec3f at = ma_sound_get_position(SoundOf(v));
    EXPECT_EQ(glm::vec3(at.x, at.y, at.z), v.position);
    EXPECT_TRUE(ma_sound_is_spatialization_enabled(SoundOf(v)));
    // Autoplay is what starts this one inside PlaySpatial; the ambience source below leaves it
    // unset and stays stopped.
    EXPECT_TRUE(audio_.IsPlaying(handle));
    EXPECT_FALSE(Streamed(v));

    SoundSource ambience = base;
    ambience.spatial = false;
    ambience.loop = true;
    const entt::entity a = Source(ambience);
    EXPECT_GE(audio_.PlaySpatial(scene, a, 0.0f), 0);
    EXPECT_TRUE(Streamed(VoiceOf(a)));
    EXPECT_FALSE(VoiceOf(a).filter);
    EXPECT_FALSE(ma_sound_is_spatialization_enabled(SoundOf(VoiceOf(a))));
    EXPECT_FALSE(audio_.IsPlaying(scene.registry.get<SoundSource>(a).voice));

    // A source with only a cue, or none at all, gets no voice.
    SoundSource cue_only;
    cue_only.cue = "steps";
    const entt::entity c = Source(cue_only);
    EXPECT_EQ(audio_.PlaySpatial(scene, c, 0.0f), -1);
    EXPECT_EQ(scene.registry.get<SoundSource>(c).voice, -1);
    EXPECT_EQ(audio_.PlaySpatial(scene, scene.CreateEntity("bare"), 0.0f), -1);
}

TEST_F(SceneMixer, PlacedSoundsFadeWithDistanceAsAsked) {
    struct Case {
        const char* name;
        float radius, range;
        ma_attenuation_model model;
        float near, far;
    };
    // In the rows with a range, near is a tenth of it but at least 0.5, and far is the range but
    // at least 1: a range of 3 would give 0.3 and so gets 0.5. In the rows without one, near is a
    // quarter of the radius, again at least 0.5, and far is four times the radius: 40 gives 10 and
    // 160.
    const Case cases[] = {
        {"range 200", 10.0f, 200.0f, ma_attenuation_model_linear, 20.0f, 200.0f},
        {"short range", 10.0f, 3.0f, ma_attenuation_model_linear, 0.5f, 3.0f},
        {"range under 1", 10.0f, 0.5f, ma_attenuation_model_linear, 0.5f, 1.0f},
        {"radius 1", 1.0f, 0.0f, ma_attenuation_model_inverse, 0.5f, 4.0f},
        {"radius 40", 40.0f, 0.0f, ma_attenuation_model_inverse, 10.0f, 160.0f},
    };
    for (const Case& c : cases) {
        SoundSource s;
        s.sound = Tone("wav");
        s.radius = c.radius;
        const entt::entity e = Source(s);
        ASSERT_GE(audio_.PlaySpatial(scene, e, c.range), 0) << c.name;
        ma_sound* sound = SoundOf(VoiceOf(e));
        EXPECT_EQ(ma_sound_get_attenuation_model(sound), c.model) << c.name;
        EXPECT_FLOAT_EQ(ma_sound_get_min_distance(sound), c.near) << c.name;
        EXPECT_FLOAT_EQ(ma_sound_get_max_distance(sound), c.far) << c.name;
    }

    struct OneShot {
        const char* name;
        PlayOptions options;
        ma_attenuation_model model;
        float near, far, rolloff;
    };
    // This is the largest float, which miniaudio keeps as the maximum distance when none is set,
    // so these sounds have no far limit in practice.
    const float default_far = 3.4028235e38f;
    // A linear fade needs near to be below far. Asking for near 50 with range 10 is therefore held
    // to 9.9, just under the range, and near 0 is raised to 0.1. Without a range, near and rolloff
    // pass through as given.
    const OneShot shots[] = {
        {"range 10 near 50", {10.0f, 50.0f, 1.0f, 1.0f}, ma_attenuation_model_linear, 9.9f, 10.0f, 1.0f},
        {"range 10 near 0", {10.0f, 0.0f, 1.0f, 1.0f}, ma_attenuation_model_linear, 0.1f, 10.0f, 1.0f},
        {"near 3 rolloff 2", {0.0f, 3.0f, 2.0f, 1.0f}, ma_attenuation_model_inverse, 3.0f, default_far, 2.0f},
        {"defaults", {}, ma_attenuation_model_inverse, 1.0f, default_far, 1.0f},
    };
    for (const OneShot& c : shots) {
        audio_.PlayAt(Tone("wav"), 0.8f, glm::vec3(0.0f, 0.0f, -5.0f), 0, c.options);
        // The newest one-shot is the last element. The reference is taken again on each pass
        // because the next PlayAt adds to the list.
        const Voice& v = Impl().one_shots.back();
        ma_sound* sound = SoundOf(v);
        EXPECT_TRUE(v.spatial && v.filter) << c.name;
        EXPECT_EQ(ma_sound_get_attenuation_model(sound), c.model) << c.name;
        EXPECT_FLOAT_EQ(ma_sound_get_min_distance(sound), c.near) << c.name;
        EXPECT_FLOAT_EQ(ma_sound_get_max_distance(sound), c.far) << c.name;
        EXPECT_FLOAT_EQ(ma_sound_get_rolloff(sound), c.rolloff) << c.name;
        EXPECT_EQ(v.position, glm::vec3(0.0f, 0.0f, -5.0f)) << c.name;
    }
    // Unplaced: no filter, no spatialisation, the effects bus for 0.
    audio_.PlayAt(Tone("wav"), 0.8f, std::nullopt, 0, {});
    const Voice& flat = Impl().one_shots.back();
    EXPECT_FALSE(flat.spatial || flat.filter);
    EXPECT_EQ(flat.bus, kBusEffects);
    EXPECT_FALSE(ma_sound_is_spatialization_enabled(SoundOf(flat)));
    EXPECT_FLOAT_EQ(ma_sound_get_volume(SoundOf(flat)), 0.8f);
}

TEST_F(SceneMixer, LevelStartReplacesTheVoicesWithTheLevelsSources) {
    // These two take handles 0 and 1, the same numbers the level's own sources must receive after
    // the start.
    ASSERT_EQ(audio_.Play(Tone("wav"), 0), 0);
    ASSERT_EQ(audio_.Play(Tone("wav"), 0), 1);
    audio_.PlayAt(Tone("wav"), 1.0f, std::nullopt, 0, {});
    SoundSource s;
    s.sound = Tone("wav");
    const entt::entity first = Source(s);
    // The first source was stored as a copy before this change, so it stays without autoplay and
    // the later two have it.
    s.autoplay = true;
    const entt::entity second = Source(s);
    const entt::entity third = Source(s);
    audio_.StartLevel(scene);
    // The old handles are gone; the storage is visited from its last element to its first.
    ASSERT_EQ(Impl().voices.size(), 3u);
    EXPECT_EQ(scene.registry.get<SoundSource>(third).voice, 0);
    EXPECT_EQ(scene.registry.get<SoundSource>(second).voice, 1);
    EXPECT_EQ(scene.registry.get<SoundSource>(first).voice, 2);
    // Handles 0 and 1 belong to the third and second sources, which have autoplay; handle 2 is the
    // first source, which waits to be started.
    EXPECT_TRUE(audio_.IsPlaying(0));
    EXPECT_TRUE(audio_.IsPlaying(1));
    EXPECT_FALSE(audio_.IsPlaying(2));
    EXPECT_EQ(Impl().one_shots.size(), 1u);  // one-shots play on
}

TEST_F(Mixer, LinesHaveIdsLengthsAndPositions) {
    StartOfflineMix();
    const std::int32_t first = audio_.PlayLine(Tone("wav"), 1.0f, entt::null, 0, 1.0f);
    // The capture keeps the expected warning out of the test's output; its text is dropped because
    // another test checks it.
    testing::internal::CaptureStderr();
    EXPECT_EQ(audio_.PlayLine(File("missing.wav"), 1.0f, entt::null, 0, 1.0f), 0);
    testing::internal::GetCapturedStderr();
    Scene scene;
    const entt::entity speaker = scene.CreateEntity("speaker");
    const std::int32_t second = audio_.PlayLine(Tone("wav"), 1.0f, speaker, kBusEffects, 2.0f);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);  // a line that didn't load took no id
    // Index 1 is the speaker's line, since the line that failed to load left no entry between the
    // two. Having a speaker is what makes it placed.
    const Voice& said = Impl().one_shots.at(1);
    EXPECT_TRUE(said.spatial && said.filter);
    EXPECT_EQ(said.bus, kBusEffects);
    EXPECT_EQ(Impl().one_shots.at(0).bus, kBusVoice);
    EXPECT_FLOAT_EQ(ma_sound_get_min_distance(SoundOf(said)), 2.0f);
    EXPECT_FLOAT_EQ(ma_sound_get_pitch(SoundOf(said)), 2.0f);

    EXPECT_FLOAT_EQ(audio_.LineLength(first), 0.25f);
    Render(4800);
    // 4800 frames at 48 kHz are 0.1 s; the tolerance of 0.005 s amounts to 240 frames.
    EXPECT_NEAR(audio_.LinePosition(first), 0.1f, 0.005f);
    EXPECT_TRUE(audio_.LinePlaying(first));
    EXPECT_EQ(audio_.LineLength(99), 0.0f);
    EXPECT_FALSE(audio_.LinePlaying(0));

    audio_.StopLine(0);  // stops nothing
    EXPECT_TRUE(audio_.LinePlaying(first) && audio_.LinePlaying(second));
    audio_.StopLine(first);
    EXPECT_FALSE(audio_.LinePlaying(first));
    // A stopped line stays in the list until Update removes it. The second line must survive this:
    // at pitch 2 its 0.25 s last 0.125 s, and just 0.1 s has been mixed.
    audio_.Update(scene, glm::vec3(0.0f), glm::vec3(0, 0, -1), 0.016f, nullptr);
    ASSERT_EQ(Impl().one_shots.size(), 1u);
    EXPECT_EQ(Impl().one_shots[0].line_id, second);
}

TEST_F(Mixer, ModsPutTheirOwnFileInPlaceOfTheGames) {
    // Makes a sample function that gives the same level for every frame and channel.
    auto dc = [](float level) { return [level](std::uint32_t, std::uint16_t) { return level; }; };
    std::filesystem::create_directories(folder_ / "game" / "sounds");
    std::filesystem::create_directories(folder_ / "game" / "mods" / "louder" / "sounds");
    audiotest::WriteWav(folder_ / "game" / "sounds" / "hit.wav", 48000, 1, 4800, dc(0.25f));
    // The mod's file is both twice as long and twice as loud as the game's, so length and level
    // each tell which of the two was loaded.
    audiotest::WriteWav(folder_ / "game" / "mods" / "louder" / "sounds" / "hit.wav", 48000, 1, 9600,
                        dc(0.5f));
    {
        // The braces around the stream close it, and so write out the manifest, before Resolve
        // reads the folder.
        std::ofstream manifest(folder_ / "game" / "mods" / "louder" / "mod.json");
        manifest << R"({"id": "louder", "name": "Louder"})";
    }
    ModsOptions options;
    options.game_folder = folder_ / "game";
    options.mod_folders = {folder_ / "game" / "mods"};
    options.cache_folder = folder_ / "mod_cache";
    Mods mods;
    mods.Resolve(options);
    ASSERT_EQ(mods.Redirect(folder_ / "game" / "sounds" / "hit.wav"),
              folder_ / "game" / "mods" / "louder" / "sounds" / "hit.wav");
    SetActiveMods(&mods);
    const std::int32_t id = audio_.PlayLine(File("game/sounds/hit.wav"), 1.0f, entt::null, 0, 1.0f);
    // The active mods are a plain pointer to a local object, so it is cleared before that object
    // goes out of scope. The line has been loaded by then and keeps the mod's samples.
    SetActiveMods(nullptr);
    // 9600 frames at 48 kHz give 0.2 s; the game's own file would give 0.1.
    EXPECT_FLOAT_EQ(audio_.LineLength(id), 0.2f);
    // The RMS of a constant signal is its level, and the tolerance covers rounding to 16 bits.
    EXPECT_NEAR(audiotest::Rms(Render(2400), 0, 2400, 0), 0.5, 1e-3);
}

TEST_F(Mixer, VoicesOfOneFileShareWhatItDecodedTo) {
    for (int i = 0; i < 2; ++i) audio_.PlayLine(Tone("ogg"), 1.0f, entt::null, 0, 1.0f);
    ASSERT_EQ(Impl().one_shots.size(), 2u);
    const Voice& first = Impl().one_shots[0];
    const Voice& second = Impl().one_shots[1];
    EXPECT_EQ(first.decoded->frames, second.decoded->frames);
    Render(2400);
    // Each reads at its own place: the second starts over.
    audio_.StopLine(1);
    audio_.PlayLine(Tone("ogg"), 1.0f, entt::null, 0, 1.0f);
    EXPECT_EQ(Impl().one_shots[2].decoded->reader.cursor, 0u);
    // About 2400 frames have been read by this voice; the lower bound leaves slack for how the
    // mixer fetches them.
    EXPECT_GT(Impl().one_shots[1].decoded->reader.cursor, 2000u);
    // Once no voice plays it, the decoded file goes.
    Scene scene;
    // Half a second is longer than the whole file, so both lines that were still playing reach
    // their end.
    Render(24000);
    audio_.Update(scene, glm::vec3(0.0f), glm::vec3(0, 0, -1), 0.016f, nullptr);
    EXPECT_TRUE(Impl().one_shots.empty());
    // The decoded files are checked after this call, so the test doesn't show that Update alone
    // lets them go.
    audio_.StopAllSounds();
    EXPECT_TRUE(Impl().decoded_files.empty());
}
