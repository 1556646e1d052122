// Sound in space on a real sound card (ALSA's file plugin), with a fixed camera at the origin
// looking along -z: a placed tone to the right is louder on the right, a wall half-way to a tone
// muffles it, a beep in a cave rings on after it and music ducks while a voice plays.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "../audio/WavFile.h"
#include "Process.h"
#include "SoundCard.h"

namespace fs = std::filesystem;
using e2e::Result;

namespace {

constexpr double kTwoPi = 6.283185307179586;

std::string Base64(const std::vector<unsigned char>& bytes) {
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const unsigned v = bytes[i] << 16 | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) |
                           (i + 2 < bytes.size() ? bytes[i + 2] : 0);
        out += digits[v >> 18 & 63];
        out += digits[v >> 12 & 63];
        out += i + 1 < bytes.size() ? digits[v >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? digits[v & 63] : '=';
    }
    return out;
}

// A glTF level of the given nodes (JSON objects' text) with one mesh: the unit cube, which a
// node scales into a wall (a mesh without keys is a static body).
std::string Level(const std::vector<std::string>& nodes) {
    std::vector<unsigned char> bytes;
    auto put = [&](const void* p, std::size_t n) {
        const unsigned char* b = static_cast<const unsigned char*>(p);
        bytes.insert(bytes.end(), b, b + n);
    };
    for (int i = 0; i < 8; ++i) {
        const float corner[3] = {i & 1 ? 0.5f : -0.5f, i & 2 ? 0.5f : -0.5f, i & 4 ? 0.5f : -0.5f};
        put(corner, sizeof corner);
    }
    const unsigned short faces[36] = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                                      2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
    put(faces, sizeof faces);
    std::string list, indices;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        list += (i ? ", " : "") + nodes[i];
        indices += (i ? ", " : "") + std::to_string(i);
    }
    return R"({"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [)" + indices + R"(]}],
        "nodes": [)" + list + R"(],
        "meshes": [{"primitives": [{"attributes": {"POSITION": 0}, "indices": 1}]}],
        "accessors": [
            {"bufferView": 0, "componentType": 5126, "count": 8, "type": "VEC3",
             "min": [-0.5, -0.5, -0.5], "max": [0.5, 0.5, 0.5]},
            {"bufferView": 1, "componentType": 5123, "count": 36, "type": "SCALAR"}],
        "bufferViews": [{"buffer": 0, "byteOffset": 0, "byteLength": 96, "target": 34962},
                        {"buffer": 0, "byteOffset": 96, "byteLength": 72, "target": 34963}],
        "buffers": [{"byteLength": 168, "uri": "data:application/octet-stream;base64,)" +
           Base64(bytes) + R"("}]})";
}

std::string Node(const std::string& name, const std::string& translation, const std::string& extras) {
    return R"({"name": ")" + name + R"(", "translation": )" + translation + R"(, "extras": )" + extras + "}";
}

// The amplitude of the tone of `hz` over `count` frames of the left channel (a whole number of
// its periods, so other whole-period tones don't count).
double Amplitude(const std::vector<float>& s, std::size_t first, std::size_t count, double hz) {
    double sine = 0.0, cosine = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double phase = kTwoPi * hz * double(i) / 48000.0;
        sine += s[2 * (first + i)] * std::sin(phase);
        cosine += s[2 * (first + i)] * std::cos(phase);
    }
    return 2.0 / double(count) * std::sqrt(sine * sine + cosine * cosine);
}

class SpatialAudioRun : public e2e::ScratchTest {
protected:
    SpatialAudioRun() : ScratchTest("kx_spatial_") {}

    void SetUp() override {
        if (!e2e::DisplayWrapper()) GTEST_SKIP() << "no display and no xvfb-run";
        ScratchTest::SetUp();
    }

    fs::path Work(const std::string& name) const { return root_ / "work" / name; }

    void Tone(const std::string& name, double hz, float amplitude, double seconds) const {
        const auto frames = static_cast<std::uint32_t>(seconds * 48000.0);
        wavfile::WriteWav(Work(name), 48000, 1, frames, [=](std::uint32_t f, std::uint16_t) {
            return amplitude * static_cast<float>(std::sin(kTwoPi * hz * f / 48000.0));
        });
    }

    // The level, played windowed for `seconds` with the camera at the origin looking along -z;
    // what the sound card received.
    std::vector<float> Hear(const std::vector<std::string>& nodes, int seconds) {
        std::ofstream(Work("level.gltf")) << Level(nodes);
        const fs::path card = root_ / "card.raw";
        fs::remove(card);
        e2e::SoundCardWritingTo(root_ / "home", card);
        e2e::PacedSink sink(card);
        EXPECT_TRUE(sink.Opened());
        e2e::RunOptions o;
        o.display = true;
        o.wrapper = e2e::DisplayWrapper().value_or("");
        o.env = "PULSE_SERVER=unix:/nonexistent/quillmoor-test";
        o.seconds = e2e::WindowedWait();
        const Result r = RunProcess(e2e::Bin(),
                                    {Work("level.gltf").string(), "--opengl", "--size", "320", "180", "--camera-yup",
                                     "0", "0", "0", "-90", "0", "--timeout", std::to_string(seconds)},
                                    o);
        std::vector<float> s = sink.Stop();
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_FALSE(e2e::Has(r.err, "silent")) << r.err;
        return s;
    }
};

// Seconds a run plays for.
constexpr int kSeconds = 7;

const char* kLoopingTone = R"({"kx_sound": "tone.wav", "kx_sound_loop": true, "kx_sound_autoplay": true})";

// The first frame of the second that ends a quarter of a second before the card stopped: a run
// starts late on a loaded machine (the card may get only half its seconds), so what is measured
// is at the end. Null when the card got less than 2.5 s (a run heard again may still pass, so
// this fails nothing itself: its callers do, when no hearing was long enough).
std::optional<std::size_t> LastSecond(const std::vector<float>& s) {
    const std::size_t frames = s.size() / 2;
    if (frames <= 120000u) return std::nullopt;
    return frames - 60000;
}

} // namespace

TEST_F(SpatialAudioRun, APlacedToneToTheRightIsLouderOnTheRight) {
    Tone("tone.wav", 440.0, 0.5f, 1.0);
    const std::vector<float> s = Hear({Node("Speaker", "[4, 0, 0]", kLoopingTone)}, kSeconds);
    const std::optional<std::size_t> at = LastSecond(s);
    ASSERT_TRUE(at);
    const double left = e2e::Rms(s, *at, 48000, 0), right = e2e::Rms(s, *at, 48000, 1);
    EXPECT_GT(right, 0.05);
    EXPECT_GE(right, 2.5 * left) << "left " << left << ", right " << right;
}

TEST_F(SpatialAudioRun, AWallHalfWayToAToneTakesItsLevelToAboutFourTenths) {
    Tone("tone.wav", 440.0, 0.5f, 1.0);
    const std::string speaker = Node("Speaker", "[0, 0, -6]", kLoopingTone);
    auto level = [&](bool wall) {
        std::vector<std::string> nodes{speaker};
        // Unseen, so the run draws nothing and its frames come at once.
        if (wall)
            nodes.push_back(R"({"name": "Wall", "mesh": 0, "translation": [0, 0, -3], "scale": [8, 8, 0.2],
                                "extras": {"kx_visible": false}})");
        const std::vector<float> s = Hear(nodes, kSeconds);
        const std::optional<std::size_t> at = LastSecond(s);
        return at ? e2e::Rms(s, *at, 48000, 0) + e2e::Rms(s, *at, 48000, 1) : 0.0;
    };
    // A run whose first frames come late on a loaded machine plays the tone before the wall is
    // heard, so the pair is heard again, up to three times; a wall that muffles wrongly fails
    // every time.
    double open = 0.0, walled = 0.0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        open = level(false);
        walled = level(true);
        if (open > 0.05 && std::fabs(walled / open - 0.4) <= 0.06) break;
    }
    ASSERT_GT(open, 0.05);
    EXPECT_NEAR(walled / open, 0.4, 0.06) << "open " << open << ", behind the wall " << walled;
}

TEST_F(SpatialAudioRun, ABeepInACaveRingsOnIntoTheSilenceAfterIt) {
    // A tenth of a second of 440 Hz, then silence, once a second.
    wavfile::WriteWav(Work("beep.wav"), 48000, 1, 48000, [](std::uint32_t f, std::uint16_t) {
        return f < 4800 ? 0.5f * static_cast<float>(std::sin(kTwoPi * 440.0 * f / 48000.0)) : 0.0f;
    });
    const std::string beep = Node("Beep", "[0, 0, -2]", R"({"kx_sound": "beep.wav", "kx_sound_loop": true,
        "kx_sound_autoplay": true, "kx_sound_spatial": false, "kx_sound_bus": "effects"})");
    const std::string cave =
        Node("Cave", "[0, 0, 0]", R"({"kx_reverb": {"preset": "cave", "min": [-10, -10, -10], "max": [10, 10, 10]}})");
    auto tail = [&](bool in_cave) {
        std::vector<std::string> nodes{beep};
        if (in_cave) nodes.push_back(cave);
        const std::vector<float> s = Hear(nodes, kSeconds);
        // The last beep that has half a second after it: its loudest samples are the beep's own.
        const std::optional<std::size_t> at = LastSecond(s);
        if (!at) return -1.0;
        std::size_t beep_end = 0;
        for (std::size_t f = *at - 48000; f < *at + 24000; ++f)
            if (std::fabs(s[2 * f]) > 0.45f) beep_end = f;
        if (beep_end == 0) return -1.0;
        // From 0.02 s after it, for a quarter of a second.
        return e2e::Rms(s, beep_end + 960, 12000, 0);
    };
    // A loaded machine can break the sound card's stream up (a late period puts part of a beep
    // where silence should be), so the pair is heard again, up to three times, until it is
    // clean. A dry tail that really rings, or a cave that really doesn't, fails every time.
    double dry = -1.0, wet = -1.0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        dry = tail(false);
        wet = tail(true);
        if (dry >= 0.0 && dry < 1e-3 && wet > 0.01) break;
    }
    EXPECT_GE(dry, 0.0);
    EXPECT_LT(dry, 1e-3);
    EXPECT_GT(wet, 0.01) << "dry " << dry;
}

TEST_F(SpatialAudioRun, MusicDucksWhileAVoicePlays) {
    Tone("music.wav", 330.0, 0.4f, 2.0);
    Tone("speech.wav", 880.0, 0.3f, 2.0);
    const std::string music = Node("Music", "[0, 0, 0]", R"({"kx_sound": "music.wav", "kx_sound_loop": true,
        "kx_sound_autoplay": true, "kx_sound_spatial": false, "kx_sound_bus": "music"})");
    const std::string speech = Node("Speech", "[0, 0, 0]", R"({"kx_sound": "speech.wav", "kx_sound_loop": true,
        "kx_sound_autoplay": true, "kx_sound_spatial": false, "kx_sound_bus": "voice"})");
    // The ducking follows the frames: heard again, up to three times, when a loaded machine
    // started them too late (as for the wall above).
    std::vector<float> alone, talked_over;
    std::optional<std::size_t> a, b;
    double full = 0.0, under = 0.0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        alone = Hear({music}, kSeconds);
        talked_over = Hear({music, speech}, kSeconds);
        a = LastSecond(alone);
        b = LastSecond(talked_over);
        if (!a || !b) continue;
        full = Amplitude(alone, *a, 48000, 330.0);
        under = Amplitude(talked_over, *b, 48000, 330.0);
        if (full > 0.3 && std::fabs(under / full - 0.35) <= 0.04) break;
    }
    ASSERT_TRUE(a && b);
    EXPECT_GT(Amplitude(talked_over, *b, 48000, 880.0), 0.2);
    ASSERT_GT(full, 0.3);
    EXPECT_NEAR(under / full, 0.35, 0.04) << "under the voice " << under << ", alone " << full;
}
