// Spoken lines: priorities against the current line, lines from the network, voice keys and the
// recordings they find, voices with fallbacks, lines without audio, and the line messages.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../audio/WavFile.h"
#include "audio/AudioSystem.h"
#include "gameplay/FaceSpeech.h"
#include "scene/Scene.h"

using namespace kx;
namespace fs = std::filesystem;

namespace {

// Checks how FaceSpeech accepts, refuses and replaces spoken lines, how it finds their recordings
// and what it hands on for the network. Speakers holds a scene with two entities and hooks that
// log ended and started lines, so a test calls Say or SayJson and then reads the returned id, the
// logs and speech.lines. Ids start at 1, and 0 means that no line started. Folder supplies real
// files on disk for the recordings. Lines said with a null AudioSystem take their timing from the
// text.
struct Speakers {
    Scene scene;
    // Members are initialised in the order of declaration, so scene must stay above the entities
    // it creates.
    entt::entity guard = scene.CreateEntity("Guard");
    entt::entity other = scene.CreateEntity("Maid");
    FaceSpeech speech;
    std::vector<std::pair<std::int32_t, bool>> ended;
    std::vector<nlohmann::json> sent;

    Speakers() {
        // Both hooks capture this, so a Speakers must not be copied or moved: the copy's hooks
        // would still write to the first object's logs.
        speech.on_line_ended = [this](std::int32_t id, bool interrupted) { ended.emplace_back(id, interrupted); };
        speech.on_line_started = [this](entt::entity, const nlohmann::json& line) { sent.push_back(line); };
    }
    std::int32_t Say(const std::string& text, std::int32_t priority = 0, bool interrupt = true, AudioSystem* audio = nullptr,
                     const std::string& file = {}) {
        SayOptions o;
        o.text = text;
        o.file = file;
        o.priority = priority;
        o.interrupt = interrupt;
        return speech.Say(scene, audio, guard, o);
    }
};

struct Folder {
    // The running test's name is part of the path, so tests with different names do not disturb
    // each other's files.
    fs::path dir = fs::temp_directory_path() /
                   ("kx_lines_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    Folder() {
        // Clears what an aborted run may have left, since an old recording would change what the
        // lookups find.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~Folder() { fs::remove_all(dir); }
    std::string Touch(const fs::path& relative) const {
        fs::create_directories((dir / relative).parent_path());
        // The stream is a temporary, so the file is closed at the end of this statement. An empty
        // file is enough where only its presence counts.
        std::ofstream(dir / relative) << "";
        return (dir / relative).string();
    }
};

} // namespace

TEST(SpokenLinePriorities, LowerAndEqualWithoutInterruptAreRefused) {
    struct Case {
        std::int32_t priority;
        bool interrupt;
        bool starts;
    };
    // The current line has priority 5: a lower one is refused even with interrupt, an equal one
    // needs interrupt, and a higher one starts without it.
    const Case cases[] = {{4, true, false}, {5, false, false}, {5, true, true}, {6, false, true}};
    for (const Case& c : cases) {
        Speakers s;
        const std::int32_t first = s.Say("First line", 5);
        ASSERT_EQ(first, 1);
        const std::int32_t second = s.Say("Second line", c.priority, c.interrupt);
        EXPECT_EQ(second != 0, c.starts) << c.priority << c.interrupt;
        // The first line took id 1, so the counter stands at 2 and moves to 3 only if the second
        // line starts.
        EXPECT_EQ(s.speech.next_line_id, c.starts ? 3u : 2u);   // a refused line changes nothing
        if (c.starts) {
            EXPECT_EQ(s.ended, (std::vector<std::pair<std::int32_t, bool>>{{first, true}}));
            EXPECT_EQ(s.speech.lines.at(s.guard).text, "Second line");
        } else {
            EXPECT_TRUE(s.ended.empty());
            EXPECT_EQ(s.speech.lines.at(s.guard).id, first);
        }
    }
}

TEST(SpokenLinePriorities, AReplacedLinesAudioStops) {
    // Set before Init, which comes after it on purpose. The last argument replaces a value already
    // there, and the variable stays set for later tests in the same process.
    setenv("KX_AUDIO_NULL", "1", 1);
    AudioSystem audio;
    ASSERT_TRUE(audio.Init());
    Folder folder;
    const std::string wav = (folder.dir / "line.wav").string();
    wavfile::WriteWav(wav, 16000, 1, 16000, [](std::uint32_t f, std::uint16_t) { return 0.3f * std::sin(0.1f * f); });
    Speakers s;
    // A file alone is enough for a line; the text may be empty.
    ASSERT_NE(s.Say("", 5, true, &audio, wav), 0);
    // The handle is kept now because the next line replaces this entry, and the check below needs
    // the old one.
    const std::int32_t handle = s.speech.lines.at(s.guard).voice_handle;
    ASSERT_TRUE(audio.LinePlaying(handle));
    EXPECT_EQ(s.speech.lines.at(s.guard).Track().source, "audio");
    EXPECT_EQ(s.Say("Next", 5, true, &audio), 2);
    EXPECT_FALSE(audio.LinePlaying(handle));
    EXPECT_EQ(s.ended, (std::vector<std::pair<std::int32_t, bool>>{{1, true}}));
    // Runs before the Folder's destructor deletes the recording.
    audio.Shutdown();
}

TEST(SpokenLineNetwork, AReceivedLineReplacesTheLocalOneAndIsNotSentBack) {
    Speakers s;
    s.speech.net_id_of = [&](entt::entity e) { return e == s.other ? 7 : 0; };
    s.speech.entity_of_net_id = [&](std::int32_t id) { return id == 7 ? s.other : entt::entity{entt::null}; };
    SayOptions local;
    local.text = "Mine";
    local.priority = 100000;
    // With interrupt off, an equal priority would be refused, so the message can replace this line
    // only because receiving it raises the priority.
    local.interrupt = false;
    local.to = s.other;
    local.mood = "happy";
    ASSERT_EQ(s.speech.Say(s.scene, nullptr, s.guard, local), 1);
    ASSERT_EQ(s.sent.size(), 1u);
    // A copy, not a reference: if SayJson did call the hook, sent would grow and could move its
    // elements.
    const nlohmann::json message = s.sent[0];
    EXPECT_EQ(message["to"], 7);
    EXPECT_EQ(message["mood"], "happy");
    EXPECT_EQ(message["mood_amount"], 1.0);
    // Keys for values that were not set are left out of the message.
    EXPECT_EQ(message.count("file"), 0u);
    EXPECT_EQ(message.count("pitch"), 0u);
    const std::int32_t id = s.speech.SayJson(s.scene, nullptr, s.guard, message);
    EXPECT_EQ(id, 2);
    EXPECT_EQ(s.sent.size(), 1u);                        // not sent back
    // The hook is taken away while a received line starts, so that it is not sent on, and must be
    // put back afterwards.
    EXPECT_TRUE(static_cast<bool>(s.speech.on_line_started));   // and the hook is back
    const SpokenLine& line = s.speech.lines.at(s.guard);
    // The message carried 100000; a received line gets 1048576 instead, which beats the local
    // line.
    EXPECT_EQ(line.priority, 1048576);
    EXPECT_EQ(line.to, s.other);
    EXPECT_EQ(line.mood, "happy");
    EXPECT_EQ(s.ended, (std::vector<std::pair<std::int32_t, bool>>{{1, true}}));
}

// The JSON library throws when a value has another type than the one asked for; a number is not
// taken as text, nor 1 as true.
TEST(SpokenLineNetwork, WrongTypedKeysRaiseTheTypeErrorAndStartNothing) {
    const char* messages[] = {R"({"text": 5})", R"({"text": "x", "volume": "loud"})", R"({"text": "x", "to": "a"})",
                              R"({"text": "x", "subtitle": 1})"};
    for (const char* text : messages) {
        Speakers s;
        s.speech.entity_of_net_id = [](std::int32_t) { return entt::entity{entt::null}; };
        EXPECT_THROW(s.speech.SayJson(s.scene, nullptr, s.guard, nlohmann::json::parse(text)), nlohmann::json::type_error)
            << text;
        EXPECT_TRUE(s.speech.lines.empty());
        // The hook has to be there after an exception too, or later local lines would no longer be
        // sent.
        EXPECT_TRUE(static_cast<bool>(s.speech.on_line_started)) << text;
    }
}

TEST(SpokenLineMessage, OptionalKeysOnlyWhenTheyApply) {
    Speakers s;
    SayOptions o;
    o.text = "Halt";
    o.file = "";
    o.duration = 2.0f;
    o.name = "Guard";
    o.range = 12.0f;
    o.tag = "warn";
    o.pitch = 1.25f;
    o.voice = "guard";
    o.subtitle = false;
    s.speech.Say(s.scene, nullptr, s.guard, o);
    ASSERT_EQ(s.sent.size(), 1u);
    // The whole object is compared, so an extra key fails as well: no "file" for an empty path, no
    // "to" and no "mood". The fractions, such as 1.25, are exact in binary, so turning a float
    // into a JSON number does not upset the comparison.
    const nlohmann::json expected = {{"text", "Halt"}, {"volume", 1.0},   {"subtitle", false}, {"bubble", false},
                                     {"priority", 0},  {"voice", "guard"}, {"pitch", 1.25},   {"duration", 2.0},
                                     {"name", "Guard"}, {"range", 12.0},  {"tag", "warn"}};
    EXPECT_EQ(s.sent[0], expected);
}

TEST(VoiceKeys, WhiteSpaceCollapsesAndCaseCounts) {
    // White space at the ends is dropped and each run inside counts as one space, so a line keeps
    // its recording when only its layout changes.
    EXPECT_EQ(VoiceKey("Hello there"), VoiceKey("  Hello \t\n there\r\n"));
    EXPECT_NE(VoiceKey("Hello there"), VoiceKey("hello there"));
    // FNV-1a 64 from the engine's own basis: the empty text is the basis itself.
    EXPECT_EQ(VoiceKey(""), "14650fb0739d0383");
    EXPECT_EQ(VoiceKey(" \t "), "14650fb0739d0383");
    std::uint64_t h = 0x14650FB0739D0383ull;
    // The expected key is worked out from the collapsed text "a b": each byte is XORed in and the
    // result multiplied, wrapping at 64 bits.
    for (const char c : std::string("a b")) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    // Sixteen hex digits, padded with zeros, and the terminator.
    char key[17];
    std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(h));
    EXPECT_EQ(VoiceKey("a   b"), key);
    EXPECT_EQ(VoiceKey("a   b").size(), 16u);
}

TEST(VoiceFiles, OggBeforeWavTheVoicesFolderFirstAndNoWayOut) {
    Folder folder;
    FaceSpeech speech;
    speech.settings.voice_folder = folder.dir.string();
    SayOptions o;
    o.text = "Hello there";
    const std::string key = VoiceKey(o.text);
    EXPECT_EQ(speech.VoiceFile(o, "guard"), "");
    const std::string rootWav = folder.Touch(key + ".wav");
    EXPECT_EQ(speech.VoiceFile(o, "guard"), rootWav);     // the folder itself after the voice's
    // VoiceFileIn looks only in the voice's own folder, while VoiceFile goes on to the root.
    EXPECT_EQ(speech.VoiceFileIn(o, "guard"), "");
    const std::string wav = folder.Touch("guard/" + key + ".wav");
    const std::string ogg = folder.Touch("guard/" + key + ".ogg");
    EXPECT_EQ(speech.VoiceFile(o, "guard"), ogg);
    EXPECT_EQ(speech.VoiceFileIn(o, "guard"), ogg);
    EXPECT_EQ(speech.VoiceFile(o, ""), rootWav);
    // This file exists, so "guard/../secret" would find it if the path were followed. The root
    // recording exists too, so an empty result also shows that a refused voice does not fall back
    // to the root.
    folder.Touch("secret/" + key + ".ogg");
    for (const char* voice : {"../secret", "guard/../secret", "/tmp", "a\\b", ".."}) {
        EXPECT_EQ(speech.VoiceFile(o, voice), "") << voice;
        EXPECT_EQ(speech.VoiceFileIn(o, voice), "") << voice;
    }
    o.text.clear();
    EXPECT_EQ(speech.VoiceFile(o, "guard"), "");
    (void)wav;
}

TEST(VoiceFiles, TheFallbackVoicePlaysWithItsPitchAndMissingLinesAreListedOnce) {
    Folder folder;
    Speakers s;
    s.speech.settings.voice_folder = folder.dir.string();
    // The assigned voice and its pitch, then the fallback voice and its pitch. The recording is
    // put only in the fallback's folder.
    s.speech.voices[s.guard] = {"guard", 1.1f, "old", 0.8f};
    const std::string fallback = folder.Touch("old/" + VoiceKey("Only old") + ".ogg");
    ASSERT_NE(s.Say("Only old"), 0);
    const SpokenLine& line = s.speech.lines.at(s.guard);
    EXPECT_EQ(line.voice, "old");
    EXPECT_FLOAT_EQ(line.pitch, 0.8f);
    EXPECT_EQ(line.file, fallback);
    EXPECT_EQ(line.voice_handle, 0);               // no audio system: timed from the text
    EXPECT_FLOAT_EQ(line.length, TextDuration("Only old"));
    EXPECT_EQ(line.Track().source, "text");
    EXPECT_TRUE(s.speech.missing.empty());
    // A text without any recording: the assigned voice and pitch, listed as missing once.
    ASSERT_NE(s.Say("Nobody recorded this"), 0);
    EXPECT_EQ(s.speech.lines.at(s.guard).voice, "guard");
    EXPECT_FLOAT_EQ(s.speech.lines.at(s.guard).pitch, 1.1f);
    ASSERT_NE(s.Say("Nobody recorded this"), 0);
    EXPECT_EQ(s.speech.missing, (std::vector<MissingLine>{{"Nobody recorded this", "guard"}}));
    // Fills the list to its limit with empty entries, so the next unrecorded line must not be
    // added.
    s.speech.missing.resize(kMostMissingLines);
    s.Say("Another");
    EXPECT_EQ(s.speech.missing.size(), kMostMissingLines);
}

TEST(SpokenLineStatus, StrongestVisemeListsAndStops) {
    Speakers s;
    EXPECT_EQ(s.Say(""), 0);   // neither text nor file
    // The empty line is refused but still uses up id 1, unlike a line refused for its priority, so
    // the next one gets id 2.
    EXPECT_EQ(s.speech.next_line_id, 2u);
    ASSERT_EQ(s.Say("Hello there"), 2);
    SayOptions second;
    second.text = "aaa";
    ASSERT_EQ(s.speech.Say(s.scene, nullptr, s.other, second), 3);
    LineStatus status;
    ASSERT_TRUE(s.speech.LineStatus(s.guard, status));
    EXPECT_EQ(status.id, 2);
    EXPECT_FLOAT_EQ(status.length, 0.65625f);
    EXPECT_FALSE(status.has_audio);
    EXPECT_EQ(status.source, "text");
    EXPECT_EQ(status.viseme, "S");   // the h of Hello
    // Moves the second line into its text by hand, since nothing here advances the time; its
    // viseme is then the one for "aaa".
    s.speech.lines.at(s.other).time = 0.05f;
    const auto list = s.speech.ListLines();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].first, s.guard);
    EXPECT_EQ(list[1].second.viseme, "AA");
    s.speech.StopSpeaking(nullptr, s.guard);
    EXPECT_FALSE(s.speech.LineStatus(s.guard, status));
    EXPECT_EQ(s.ended, (std::vector<std::pair<std::int32_t, bool>>{{2, true}}));
    s.speech.StopSpeaking(nullptr, s.guard);   // no line: nothing
    EXPECT_EQ(s.ended.size(), 1u);
    // Every line makes its speaker's face.
    EXPECT_EQ(s.speech.faces.count(s.other), 1u);
    // A dead speaker says nothing.
    s.scene.DestroyTree(s.other);
    // The entity is gone although its handle is still held, so Say has to check it before starting
    // anything.
    EXPECT_EQ(s.speech.Say(s.scene, nullptr, s.other, second), 0);
}
