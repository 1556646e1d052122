// The engine's sound reaching a real device: ALSA's file plugin stands in for a sound card
// (the run's own ~/.asoundrc makes it the default output, writing the raw samples into a pipe
// this test drains at the pace of a real card). A level's looping sound arrives at the file's
// level and pitch, a level without sounds is silence, KX_AUDIO_NULL leaves the device alone,
// a run with no usable device mixes silently and plays on, and headless runs say why they are
// silent and which sound files they could not load.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdint>

#include "../audio/FlacFile.h"
#include "../audio/WavFile.h"
#include "Process.h"
#include "SoundCard.h"

namespace fs = std::filesystem;
using e2e::FirstSound;
using e2e::Frequency;
using e2e::Has;
using e2e::PacedSink;
using e2e::Result;
using e2e::Rms;

namespace {

// A level of one node with the given extras (a JSON object's text).
std::string LevelWithNode(const std::string& extras) {
    return R"({"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}],
               "nodes": [{"name": "Speaker", "extras": )" +
           extras + "}]}";
}

class AudioRun : public e2e::ScratchTest {
protected:
    AudioRun() : ScratchTest("kx_audio_") {}

    fs::path Work(const std::string& name) const { return root_ / "work" / name; }

    void SoundCardWritingTo(const fs::path& output) const { e2e::SoundCardWritingTo(root_ / "home", output); }

    // A windowed run (OpenGL on the suite's display) of the level for a few seconds. The
    // PulseAudio client finds no server, so ALSA is the back end.
    Result RunWindowed(const std::string& level, const std::string& env = "", int seconds = 5) {
        e2e::RunOptions o;
        o.display = true;
        o.wrapper = e2e::DisplayWrapper().value_or("");
        o.env = "PULSE_SERVER=unix:/nonexistent/quillmoor-test " + env;
        o.seconds = e2e::WindowedWait();
        return RunProcess(e2e::Bin(), {level, "--opengl", "--size", "320", "180", "--timeout", std::to_string(seconds)},
                          o);
    }

    void WriteToneLevel() {
        wavfile::WriteWav(Work("tone.wav"), 48000, 1, 48000, [](std::uint32_t f, std::uint16_t) {
            return 0.5f * static_cast<float>(std::sin(6.283185307179586 * 440.0 * f / 48000.0));
        });
        std::ofstream(Work("tone.gltf")) << LevelWithNode(
            R"({"kx_sound": "tone.wav", "kx_sound_loop": true, "kx_sound_autoplay": true, "kx_sound_spatial": false})");
    }
};

} // namespace

TEST_F(AudioRun, HeadlessRunsMixSilentlyAndNameTheSoundsTheyCantLoad) {
    std::ofstream(Work("missing.gltf")) << LevelWithNode(R"({"kx_sound": "sounds/gone.wav", "kx_sound_autoplay": true})");
    Result r = RunProcess(e2e::Bin(), {"--server", Work("missing.gltf").string(), "--timeout", "1"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "[Quillmoor] info  Audio: mixing to a silent device (KX_AUDIO_NULL)\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "[Quillmoor] warn  Could not load sound " + Work("sounds/gone.wav").string() + "\n"))
        << r.err;
}

TEST_F(AudioRun, SoundsThatArentFilesOrDecodeTooLargeAreRefusedAndTheLevelRuns) {
    // A device, another reached by climbing out of the level's folder, a pipe nobody writes to,
    // a folder, and 45 KB of FLAC that decode to 1.1 GiB; a looping ambience (streamed) of one of
    // them; and a tone that plays.
    fs::create_directories(Work("sounds/folder.wav"));
    ASSERT_EQ(::mkfifo(Work("sounds/pipe.ogg").c_str(), 0600), 0);
    flacfile::WriteSilence(Work("sounds/hours.flac"), 48000, 2, (std::uint64_t(1100) << 20) / 8, true);
    wavfile::WriteWav(Work("sounds/tone.wav"), 48000, 1, 4800, [](std::uint32_t, std::uint16_t) { return 0.1f; });
    std::string urandom = "sounds";
    for (int i = 0; i < 24; ++i) urandom += "/..";
    urandom += "/dev/urandom";
    const char* kinds[] = {"/dev/zero", urandom.c_str(), "sounds/pipe.ogg", "sounds/folder.wav", "sounds/hours.flac"};
    std::string nodes, roots;
    int n = 0;
    for (const char* file : kinds) {
        nodes += std::string(n ? "," : "") + R"({"name": "S)" + std::to_string(n) + R"(", "extras": {"kx_sound": ")" +
                 file + R"(", "kx_sound_autoplay": true}})";
        roots += std::string(n ? "," : "") + std::to_string(n);
        ++n;
    }
    nodes += R"(, {"name": "Ambience", "extras": {"kx_sound": "/dev/zero", "kx_sound_loop": true, "kx_sound_spatial": false}})";
    nodes += R"(, {"name": "Tone", "extras": {"kx_sound": "sounds/tone.wav", "kx_sound_autoplay": true}})";
    roots += "," + std::to_string(n) + "," + std::to_string(n + 1);
    std::ofstream(Work("hostile.gltf")) << R"({"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [)" +
                                               roots + R"(]}], "nodes": [)" + nodes + "]}";
    e2e::RunOptions o;
    o.seconds = 30;
    const Result r = RunProcess(e2e::Bin(), {"--server", Work("hostile.gltf").string(), "--timeout", "1"}, o);
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string notAFile = "not a regular file (a folder, a device or a pipe)";
    const struct {
        std::string path, reason;
        int times;
    } refused[] = {
        {"/dev/zero", notAFile, 1},   // two sounds name it: warned about once a run
        {"/dev/urandom", notAFile, 1},
        {Work("sounds/pipe.ogg").string(), notAFile, 1},
        {Work("sounds/folder.wav").string(), notAFile, 1},
        {Work("sounds/hours.flac").string(),
         "it decodes to more than the 1024 MiB of samples the level's decoded sounds may hold", 1},
    };
    for (const auto& x : refused) {
        EXPECT_EQ(e2e::Count(r.err, "[Quillmoor] warn  Could not load sound " + x.path + "\n"), std::size_t(x.times)) << r.err;
        EXPECT_EQ(e2e::Count(r.err, "[Quillmoor] warn  Sound " + x.path + ": " + x.reason + "\n"), std::size_t(x.times)) << r.err;
    }
    EXPECT_FALSE(Has(r.err, "sounds/tone.wav")) << r.err;
}

TEST_F(AudioRun, ALevelsLoopingSoundReachesTheSoundCardAtItsLevelAndPitch) {
    if (!e2e::DisplayWrapper()) GTEST_SKIP() << "no display and no xvfb-run";
    WriteToneLevel();
    const fs::path card = root_ / "card.raw";
    SoundCardWritingTo(card);
    PacedSink sink(card);
    ASSERT_TRUE(sink.Opened());
    Result r = RunWindowed(Work("tone.gltf").string());
    const std::vector<float> s = sink.Stop();
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(Has(r.err, "silent")) << r.err;
    const std::size_t start = FirstSound(s, 0.01f);
    ASSERT_GT(s.size() / 2, start + 48000 / 2 + 4800) << "the card received " << s.size() / 2 << " frames\n" << r.err;
    // A tenth of a second after it starts, half a second of the tone on both channels.
    for (int channel = 0; channel < 2; ++channel) {
        EXPECT_NEAR(Rms(s, start + 4800, 24000, channel), 0.5 / std::sqrt(2.0), 0.01) << channel;
        EXPECT_NEAR(Frequency(s, start + 4800, 24000, channel), 440.0, 4.0) << channel;
    }
}

TEST_F(AudioRun, ALevelWithoutSoundsIsSilenceOnTheSoundCard) {
    if (!e2e::DisplayWrapper()) GTEST_SKIP() << "no display and no xvfb-run";
    const fs::path card = root_ / "card.raw";
    SoundCardWritingTo(card);
    PacedSink sink(card);
    Result r = RunWindowed(std::string(KX_TEST_DATA_DIR) + "/level.glb", "", 3);
    const std::vector<float> s = sink.Stop();
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_GT(s.size() / 2, 48000u / 2) << r.err;  // the card was fed
    EXPECT_EQ(FirstSound(s, 0.0f), s.size() / 2);
}

TEST_F(AudioRun, ForcedSilenceLeavesTheSoundCardAlone) {
    if (!e2e::DisplayWrapper()) GTEST_SKIP() << "no display and no xvfb-run";
    WriteToneLevel();
    const fs::path card = root_ / "card.raw";  // a plain file: any use of the card makes it
    SoundCardWritingTo(card);
    Result r = RunWindowed(Work("tone.gltf").string(), "KX_AUDIO_NULL=1", 2);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "[Quillmoor] info  Audio: mixing to a silent device (KX_AUDIO_NULL)\n")) << r.err;
    EXPECT_FALSE(fs::exists(card));
}

TEST_F(AudioRun, WithoutAnyDeviceAWindowedRunMixesSilentlyAndPlaysOn) {
    if (!e2e::DisplayWrapper()) GTEST_SKIP() << "no display and no xvfb-run";
    WriteToneLevel();
    std::ofstream(root_ / "alsa.conf") << "# no devices at all\n";
    Result r = RunWindowed(Work("tone.gltf").string(), "ALSA_CONFIG_PATH=" + e2e::Quote((root_ / "alsa.conf").string()),
                           2);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "[Quillmoor] warn  Audio device unavailable - mixing to a silent one\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "[Quillmoor] warn  Timed out after 2 s\n")) << r.err;
    EXPECT_FALSE(Has(r.err, "Could not load sound")) << r.err;
}
