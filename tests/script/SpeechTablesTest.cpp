// The speech and barks tables: the speech settings and their clamps, what shows now, mouth
// tracks, voice folders, keys and files, the missing recordings and text durations; bark
// definitions with their lines, caps and conditions, triggers and their reasons, settings,
// statistics and the generator's seed.
#include <gtest/gtest.h>

#include <string>

#include "ScriptTestHost.h"
#include "gameplay/Barks.h"
#include "gameplay/FaceSpeech.h"
#include "script/SubsystemBindings.h"

using scripttest::Host;
namespace fs = scripttest::fs;

namespace {

// A guard beside the camera and a maid 60 m off, in a level folder of the test's own.
struct TablesHost : Host {
    kx::FaceSpeech speech;
    kx::Barks barks;
    // Each host gets its own folder, which is also the level folder, so relative paths in the
    // scripts resolve inside it and tests don't see each other's files.
    fs::path folder = scripttest::FreshFolder();
    entt::entity guard, maid;

    TablesHost() {
        scene.level_folder = folder.string();
        context.speech = &speech;
        context.barks = &barks;
        context.scripts = &scripts;
        guard = scene.CreateEntity("Guard");
        kx::Transform far;
        far.position = glm::vec3(0.0f, 0.0f, -60.0f);
        maid = scene.CreateEntity("Maid", far);
        // The maid's position is set on her local transform. This carries it into the world
        // transforms before any script asks how far away she is.
        scene.UpdateWorldTransforms();
        Start();
        SetEntity("guard", guard);
        SetEntity("maid", maid);
    }
    // Members of this struct are destroyed before the Host base. Stopping the scripts here ends
    // them while the speech and bark systems they point to are still alive, and the folder goes
    // last.
    ~TablesHost() {
        scripts.Stop();
        fs::remove_all(folder);
    }
    // Finds the text anywhere in a kept message, so prefixes don't matter. The speech errors were
    // seen to keep only the newest six, so a check belongs soon after its cause.
    bool Logged(const std::string& text) const {
        for (const std::string& e : context.script_errors)
            if (e.find(text) != std::string::npos) return true;
        return false;
    }
};

// An expression and the string Eval must give for it, so numbers are written as Lua prints them:
// "4.0" for a float and "8" for an integer.
struct Case {
    const char* code;
    const char* result;
};

// Cases run in order on one host, so a later case sees what the earlier ones changed, and
// reordering them can break a test. A failure prints its code and the rest still run.
void ExpectAll(TablesHost& h, std::initializer_list<Case> cases) {
    for (const Case& c : cases) EXPECT_EQ(h.Eval(c.code), c.result) << c.code;
}

} // namespace

// Each call applies its options and returns the resulting settings. The subtitle limit goes 20 to
// 8, stays 8 for the float 2.0, and goes 0 to 1. The string for bubbles is ignored, so they stay
// on.
TEST(SpeechTable, SettingsAreClampedAndMaxSubtitlesWantsAnInteger) {
    TablesHost h;
    ExpectAll(h, {{"speech.settings({scale = 10, max_subtitles = 20}).scale", "4.0"},
                  {"speech.settings().max_subtitles", "8"},
                  {"speech.settings({max_subtitles = 2.0}).max_subtitles", "8"},
                  {"speech.settings({max_subtitles = 0}).max_subtitles", "1"},
                  {"speech.settings({subtitles = false, range = 12, bubbles = 'no'}).range", "12.0"},
                  {"speech.settings('big').subtitles", "false"},
                  {"speech.settings().bubbles", "true"}});
    // Written past the script function, the low value is still raised to 0.3 on the next read. The
    // long decimal is the float 0.3 widened to a double and printed with 14 digits.
    h.speech.settings.scale = 0.1f;
    EXPECT_EQ(h.Eval("speech.settings().scale"), "0.30000001192093") << "clamped also without the key";
}

TEST(SpeechTable, WhatShowsNowAndTheLinesSpoken) {
    TablesHost h;
    EXPECT_EQ(h.Eval("speech.subtitle()"), "nil");
    // These two fields are set by hand, so the script functions can be checked without drawing a
    // frame.
    h.speech.last_subtitle = "Guard: Hold the gate";
    h.speech.bubble_count = 2;
    ExpectAll(h, {{"speech.subtitle()", "Guard: Hold the gate"}, {"speech.bubbles()", "2"}});
    // The speakers differ, so the second line doesn't interrupt the first and both are listed, the
    // guard's first.
    h.Run("done = {} guard:say('Hold the gate', {on_done = function(i) done[#done + 1] = i end})"
          " maid:say('Coming', {tag = 'reply'})");
    ExpectAll(h, {{"#speech.lines()", "2"},
                  {"speech.lines()[1].who == guard", "true"},
                  {"speech.lines()[2].tag", "reply"},
                  {"speech.lines()[1].text", "Hold the gate"}});
    // Stopping everything counts as an interruption, so the guard's callback gets true, and it
    // runs once.
    h.Run("speech.stop_all()");
    ExpectAll(h, {{"#speech.lines()", "0"}, {"done[1]", "true"}, {"#done", "1"}});
}

// The viseme counts add up to the frame count, so each frame has one shape. Times before the start
// or past the end give the resting mouth: "rest", "0.0" and "0.0" join to "rest0.00.0". A second
// argument sets the length, here 3 s in place of the text's own.
TEST(SpeechTable, MouthTracksOfTextsAndOfSoundsThatCantBeRead) {
    TablesHost h;
    h.Run("t = speech.track('Hello there')");
    ExpectAll(h, {{"t.source", "text"}, {"t.rate", "50.0"}, {"t.length", "0.65625"},
                  {"t.frames > 0", "true"}, {"t.jaw_max > 0", "true"},
                  {"t.visemes.rest + t.visemes.AA + t.visemes.E + t.visemes.O + t.visemes.U + t.visemes.MBP + "
                   "t.visemes.FV + t.visemes.S == t.frames", "true"},
                  {"t.at(-1).viseme .. t.at(-1).jaw .. t.at(-1).loud", "rest0.00.0"},
                  {"t.at(t.length + 0.2).viseme", "rest"},
                  {"speech.track('Hi', 3).length", "3.0"}});
    // Run returns the error message, empty on success, so a non-empty result means the call was
    // refused.
    EXPECT_FALSE(h.Run("t.at('soon')").empty()) << "t must be a number";
    // The file exists but can't be decoded. That gives an empty track with the usual rate of 50,
    // not an error, unlike the number passed as the argument further down.
    scripttest::WriteFile(h.folder / "bad.wav", "not a sound");
    h.Run("b = speech.track('bad.wav')");
    ExpectAll(h, {{"b.frames", "0"}, {"b.length", "0.0"}, {"b.rate", "50.0"}, {"b.source", ""}});
    EXPECT_FALSE(h.Run("speech.track(5)").empty());
}

// A table without dir picks the default folder 'voice', and false switches the folders off. Values
// that are refused or not understood must leave the last good folder, 'lines', in place.
TEST(SpeechTable, VoiceFoldersStayInsideTheGame) {
    TablesHost h;
    EXPECT_EQ(h.Eval("speech.voices({})"), (h.folder / "voice").string());
    EXPECT_EQ(h.Eval("speech.voices(false)"), "nil");
    EXPECT_EQ(h.Eval("speech.voices('lines')"), (h.folder / "lines").string());
    EXPECT_EQ(h.Eval("speech.voices(true)"), (h.folder / "lines").string()) << "anything else changes nothing";
    // An absolute path and one that climbs out with '..' are both turned down.
    EXPECT_EQ(h.Eval("speech.voices('/etc')"), (h.folder / "lines").string());
    EXPECT_EQ(h.Eval("speech.voices({dir = '../..'})"), (h.folder / "lines").string());
    EXPECT_TRUE(h.Logged("outside the game's folder"));
    // The entry 5 isn't a string and is dropped from the list, which leaves only "wav".
    h.Run("speech.voices({dir = 'v', exts = {'wav', 5}})");
    EXPECT_EQ(h.speech.settings.extensions, std::vector<std::string>{"wav"});
}

// The key ignores spaces at the ends and treats a run of spaces and tabs as one space, but case
// matters. It is always 16 characters here in the test's terms, and recordings are named by it.
TEST(SpeechTable, VoiceKeysFilesAndTheirLookupOrder) {
    TablesHost h;
    ExpectAll(h, {{"speech.voice_key('  Hello \\t there\\n') == speech.voice_key('Hello there')", "true"},
                  {"speech.voice_key('hello there') ~= speech.voice_key('Hello there')", "true"},
                  {"#speech.voice_key('x')", "16"},
                  {"speech.voice_file('Halt')", "nil"}});
    const std::string key = kx::VoiceKey("Halt");
    h.Run("speech.voices('voice')");
    // Empty files are enough, since the lookup only needs them to exist. The shared folder has an
    // .ogg and the guard's own folder a .wav.
    scripttest::WriteFile(h.folder / "voice" / (key + ".ogg"), "");
    scripttest::WriteFile(h.folder / "voice" / "guard" / (key + ".wav"), "");
    // The folder is decided before the extension: the guard's .wav wins over the shared .ogg. The
    // maid has no folder of her own and falls back to the shared one.
    EXPECT_EQ(h.Eval("speech.voice_file('Halt', 'guard')"), (h.folder / "voice" / "guard" / (key + ".wav")).string());
    EXPECT_EQ(h.Eval("speech.voice_file('Halt', 'maid')"), (h.folder / "voice" / (key + ".ogg")).string());
    // With both kinds in the same folder, .ogg comes before .wav.
    scripttest::WriteFile(h.folder / "voice" / "guard" / (key + ".ogg"), "");
    EXPECT_EQ(h.Eval("speech.voice_file('Halt', 'guard')"), (h.folder / "voice" / "guard" / (key + ".ogg")).string());
}

TEST(SpeechTable, VoiceAssignmentsAndTheMissingRecordings) {
    TablesHost h;
    // The function returns the voice and then its pitch, and select(2, ...) takes the pitch, 1.0
    // when nothing was assigned.
    EXPECT_EQ(h.Eval("select(2, speech.voice(guard))"), "1.0");
    EXPECT_EQ(h.Eval("speech.voice(guard, 'guard', {pitch = 0.8, fallback = 'man'})"), "guard");
    EXPECT_FLOAT_EQ(h.speech.voices.at(h.guard).pitch, 0.8f);
    EXPECT_EQ(h.speech.voices.at(h.guard).fallback, "man");
    // The same unrecorded text is said twice but listed once, under the voice assigned above.
    h.Run("speech.voices('voice') guard:say('Nobody recorded this') guard:say('Nobody recorded this')");
    ExpectAll(h, {{"#speech.missing()", "1"},
                  {"speech.missing()[1].voice", "guard"},
                  {"speech.missing()[1].key == speech.voice_key('Nobody recorded this')", "true"}});
}

TEST(SpeechTable, TextDurations) {
    TablesHost h;
    // Very short texts get the minimum of 0.4 s, printed as the float's nearest value. 'Hello,
    // world.' and 'Hello there' both have ten letters and one space, so the comma and the full
    // stop account for the extra 0.47 s or so.
    ExpectAll(h, {{"speech.text_duration('')", "0.40000000596046"},
                  {"speech.text_duration('ok')", "0.40000000596046"},
                  {"string.format('%.4f', speech.text_duration('Hello, world.'))", "1.1288"},
                  {"speech.text_duration('Hello there')", "0.65625"}});
    EXPECT_FALSE(h.Run("speech.text_duration()").empty());
}

// The triggers inside the cases count in the statistics, so their order matters. The first is
// said, the second falls within the 4 s cooldown because the clock hasn't moved, and the maid's is
// too far: one said, two skipped. An empty voice name goes back to "default".
TEST(BarksTable, DefineTriggerAndCountTheReasons) {
    TablesHost h;
    ExpectAll(h, {{"barks.define({voice = 'guard', events = {spotted = {'There!', 'Over there!', 'I see you'}}, cooldown = 4})", "3"},
                  {"barks.voice(guard, 'guard', 'Guard')", "guard"},
                  {"barks.has('guard', 'spotted')", "true"},
                  {"barks.has('default', 'spotted')", "false"},
                  {"barks.trigger(guard, 'spotted') ~= nil", "true"},
                  {"select(2, barks.trigger(guard, 'spotted'))", "cooldown"},
                  {"barks.voice(maid, 'guard')", "guard"},
                  {"select(2, barks.trigger(maid, 'spotted'))", "far"},
                  {"barks.stats('spotted').said", "1"},
                  {"barks.stats('spotted').skipped", "2"},
                  {"barks.stats('spotted').reasons.cooldown + barks.stats('spotted').reasons.far", "2"},
                  {"barks.stats('never')", "nil"},
                  {"barks.voice(maid, '')", "default"}});
    // The third argument of barks.voice is the name shown with the line, and the event's name
    // becomes the line's tag.
    EXPECT_EQ(h.speech.lines.at(h.guard).name, "Guard");
    EXPECT_EQ(h.speech.lines.at(h.guard).tag, "spotted");
}

// define returns how many lines it added: three for a and three for b make 6. Defining a again
// appends four lines, 3 + 4 = 7, and replaces the cooldown.
TEST(BarksTable, LinesFromStringsTablesAndFilesAndARedefinition) {
    TablesHost h;
    ExpectAll(h, {{"barks.define({events = {a = {'1', '2', '3'}, b = {'4', {text = '5', weight = 2}, {'6'}}}})", "6"},
                  {"barks.define({event = 'a', lines = {'7', '8', '9', '10'}, cooldown = 9})", "4"},
                  {"barks.define({event = 'one', lines = 'Hello'})", "1"},
                  {"barks.define({event = 'sound', lines = 'shout.wav'})", "1"},
                  {"barks.define({event = 'empty', lines = {}})", "0"},
                  {"select(2, barks.trigger(guard, 'empty'))", "none"}});
    // Definitions are keyed by voice and event, and a table that names no voice goes under
    // "default".
    const kx::BarkDefinition& a = h.barks.definitions.at({"default", "a"});
    EXPECT_EQ(a.lines.size(), 7u);
    EXPECT_FLOAT_EQ(a.cooldown, 9.0f);
    const kx::BarkDefinition& b = h.barks.definitions.at({"default", "b"});
    EXPECT_FLOAT_EQ(b.lines[1].weight, 2.0f);
    EXPECT_EQ(b.lines[2].text, "6");
    EXPECT_EQ(h.barks.definitions.at({"default", "one"}).lines[0].text, "Hello");
    // A string that is an audio file name becomes a line with a file and no text. Its path is
    // resolved in the level folder even though no such file was written.
    const kx::BarkLine& sound = h.barks.definitions.at({"default", "sound"}).lines[0];
    EXPECT_EQ(sound.text, "");
    EXPECT_EQ(sound.file, (h.folder / "shout.wav").string());
}

TEST(BarksTable, ConditionsByWhatTheyReturn) {
    TablesHost h;
    // A bare return passes while an explicit nil fails, and 0 passes because it is true in Lua. An
    // error counts as a failed condition and is also logged.
    struct Condition {
        const char* body;
        const char* reason;   // "" when it passes
    } conditions[] = {{"return", ""}, {"return nil", "condition"}, {"return false", "condition"},
                      {"return 0", ""}, {"error('broken')", "condition"}, {"return who == guard", ""}};
    int event = 0;
    for (const Condition& c : conditions) {
        // A new event for each case keeps one case's cooldown from blocking the next.
        const std::string name = "e" + std::to_string(event++);
        h.Run("barks.define({event = '" + name + "', lines = {'Hi'}, interrupt = true, when = function(who) " + c.body + " end})");
        // The clock is moved by hand, since no frames run here. With interrupt set as well, a line
        // from an earlier case doesn't stop this one.
        h.speech.clock += 1.0;
        // A bark that is said has no second result, so the 'or' turns nil into the empty string
        // the table expects.
        const std::string said = h.Eval("select(2, barks.trigger(guard, '" + name + "')) or ''");
        EXPECT_EQ(said, c.reason) << c.body;
    }
    EXPECT_TRUE(h.Logged("broken"));
    // This condition sits on the line, not on the event. With its only line ruled out, the event
    // reports the same reason.
    h.Run("barks.define({event = 'lines', lines = {{'No', when = function() return false end}}})");
    EXPECT_EQ(h.Eval("select(2, barks.trigger(guard, 'lines'))"), "condition");
}

TEST(BarksTable, DefinitionsKeepToTheirCaps) {
    TablesHost h;
    h.Run("many = {} for i = 1, 1100 do many[i] = 'line ' .. i end");
    // The return value counts the lines kept, not the 1,100 offered. A full event then adds none
    // and returns 0.
    EXPECT_EQ(h.Eval("barks.define({event = 'crowd', lines = many})"), "1024");
    EXPECT_EQ(h.Eval("barks.define({event = 'crowd', lines = {'more'}})"), "0");
    EXPECT_EQ(h.barks.definitions.at({"default", "crowd"}).lines.size(), 1024u);
    // Past 4,096 definitions a new event keeps nothing; an existing one still takes lines.
    h.Run("for i = 1, 4100 do barks.define({event = 'e' .. i, lines = 'x'}) end");
    // 'crowd' already holds one place, so e1 to e4095 fill the rest and e4096 to e4100 are left
    // out.
    EXPECT_EQ(h.barks.definitions.size(), 4096u);
    EXPECT_EQ(h.Eval("barks.define({event = 'one more', lines = 'x'})"), "0");
    EXPECT_EQ(h.Eval("barks.has('default', 'one more')"), "false");
    EXPECT_EQ(h.Eval("barks.define({event = 'e1', lines = 'y'})"), "1");
    // Each match adds 1. The line limit was passed by two calls, the 1,100 lines and then 'more',
    // yet only one warning may appear.
    int warnings = 0;
    for (const std::string& e : h.context.script_errors) warnings += e.find("too many bark lines") != std::string::npos;
    EXPECT_EQ(warnings, 1) << "said once";
}

TEST(BarksTable, SettingsSeedTriggerAnyAndArgumentErrors) {
    TablesHost h;
    // A limit of 0 becomes 1 and a negative gap becomes 0. The float 3.0 is ignored, so the limit
    // is still 1 in the last case.
    ExpectAll(h, {{"barks.settings({max_at_once = 0, gap = -1}).max_at_once", "1"},
                  {"barks.settings().gap", "0.0"},
                  {"barks.settings({hearing = 80, max_at_once = 3.0}).hearing", "80.0"},
                  {"barks.settings().max_at_once", "1"}});
    // An integer is required here too, but a float raises an error instead of being passed over as
    // in the settings.
    EXPECT_FALSE(h.Run("barks.seed(3.0)").empty());
    EXPECT_FALSE(h.Run("barks.define(5)").empty());
    EXPECT_FALSE(h.Run("barks.trigger(guard)").empty());
    EXPECT_FALSE(h.Run("barks.has('default')").empty());
    // Hearing goes back from 80 to 45, which puts the maid at 60 m out of reach again for the last
    // checks.
    h.Run("barks.settings({max_at_once = 4, gap = 0, hearing = 45}) "
          "barks.define({event = 'pick', lines = {'a', 'b', 'c', 'd', 'e'}, cooldown = 0})");
    // Seeds the generator and joins the results of four triggers. Before each one the guard is
    // silenced, the clock jumps 30 s and the list of recent lines is emptied, so nothing but the
    // seed can make two runs differ.
    const auto sequence = [&] {
        h.Run("barks.seed(5)");
        std::string out;
        for (int i = 0; i < 4; ++i) {
            h.speech.StopSpeaking(nullptr, h.guard);
            h.speech.clock += 30.0;
            h.barks.definitions.at({"default", "pick"}).recent.clear();
            out += h.Eval("barks.trigger(guard, 'pick')");
        }
        return out;
    };
    EXPECT_EQ(sequence(), sequence());
    // The last sequence leaves the guard speaking, so he is silenced and the clock moved on before
    // he is offered as a candidate.
    h.speech.StopSpeaking(nullptr, h.guard);
    h.speech.clock += 30.0;
    // Candidates that can't speak are passed over, here the maid and the 5 that is no entity, and
    // the one who spoke is returned. An empty list gives nil.
    EXPECT_EQ(h.Eval("barks.trigger_any({maid, guard, 5}, 'pick') == guard"), "true")
        << "the maid is too far";
    EXPECT_EQ(h.Eval("barks.trigger_any({}, 'pick')"), "nil");
}
