// The `face` table: channel names, rigs with their remaps, pinned channels, expressions and the
// library, face-capture takes from scripts with their callbacks, and the warnings it keeps.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <unistd.h>

#include "ScriptTestHost.h"
#include "dist/Mods.h"
#include "gameplay/FaceCapture.h"
#include "gameplay/FaceSpeech.h"
#include "scene/components/Render.h"
#include "script/SubsystemBindings.h"

using scripttest::Host;
namespace fs = scripttest::fs;

namespace {

// A character whose face mesh carries twelve channel names, and a plain prop, in a level folder
// of the test's own.
struct FaceHost : Host {
    kx::FaceSpeech speech;
    fs::path folder = scripttest::FreshFolder();
    entt::entity hero, mesh, prop;

    FaceHost() {
        // Set before Start, and the folder Write fills, so scripts can name their files bare, as
        // in 'take.csv'.
        scene.level_folder = folder.string();
        context.speech = &speech;
        hero = scene.CreateEntity("Hero");
        mesh = scene.CreateEntity("HeroFace");
        // The channels sit on a child of the hero, yet the scripts pass only `hero`: a rig finds
        // its morph targets through this link, and the FaceRig component itself lands on the hero.
        scene.registry.emplace<kx::Parent>(mesh, kx::Parent{hero});
        kx::MorphWeights& m = scene.registry.emplace<kx::MorphWeights>(mesh);
        // The spellings are mixed on purpose of the lookup: "eyeBlink_L" and "EyeBlinkRight" both
        // have to bind for the rig test to count twelve. Keep the order too, since jawOpen at
        // index 2 is read by number.
        m.target_names = {"eyeBlink_L",     "EyeBlinkRight", "jawOpen",      "mouthSmile_L",
                          "mouthSmile_R",   "mouthFrownLeft", "mouthFrownRight", "browInnerUp",
                          "browDownLeft",   "browDownRight",  "cheekPuff",     "mouthPucker"};
        m.weights.assign(m.target_names.size(), 0.0f);
        prop = scene.CreateEntity("Crate");
        kx::BuildExpressionTable();
        Start();
        SetEntity("hero", hero);
        SetEntity("prop", prop);
    }
    ~FaceHost() {
        // This runs before `speech` and the Host base are destroyed, so the scripts stop while
        // context.speech still points at a live object. The folder goes after them.
        scripts.Stop();
        fs::remove_all(folder);
    }
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before a script reads it. Binary mode keeps the newlines as given.
    void Write(const std::string& name, const std::string& text) { std::ofstream(folder / name, std::ios::binary) << text; }
    // One frame of the rigs: last frame's writes undone, then the mix.
    void Frame(float dt = 1.0f / 30.0f) {
        kx::RestoreArkitWrites(scene);
        // The step moves both fades and takes on, so a test passes 0.31 or 0.5 to jump ahead in
        // one call.
        kx::ApplyFaceCaptures(speech.face_captures, scene, dt, 0);
    }
    // Answers an empty text when nothing was reported, because back() on an empty vector is
    // undefined.
    std::string LastError() const { return context.script_errors.empty() ? "" : context.script_errors.back(); }
};

struct Case {
    const char* code;
    // Compared as the text of the Lua value, so the number's kind counts: an integer reads "12"
    // and a float "1.0".
    const char* result;
};

void ExpectAll(FaceHost& h, std::initializer_list<Case> cases) {
    // The cases run in order in one Lua state, so a later one sees what an earlier one defined or
    // loaded.
    for (const Case& c : cases) EXPECT_EQ(h.Eval(c.code), c.result) << c.code;
}

// A 2 s take at 30 fps with timecodes: jawOpen rising to 0.5, cheekPuff always 0.
std::string TimecodedTake() {
    std::string text = "Timecode,BlendShapeCount,JawOpen,CheekPuff,HeadYaw,HeadPitch,HeadRoll\n";
    // Both ends count: 61 rows from 0 to 60, which makes 61 frames but a length of 60 / 30 = 2 s.
    for (int f = 0; f <= 60; ++f) {
        // Seconds, then the frame within the second: row 45 gives "00:00:01:15".
        const std::string tc = "00:00:0" + std::to_string(f / 30) + ":" + std::to_string(f % 30);
        // Row 15 holds 0.5 * 15 / 60 = 0.125 for the jaw. The four zeros after it are CheekPuff
        // and the three head columns, which make the take report a head although it never turns.
        text += tc + ",52," + std::to_string(0.5 * f / 60.0) + ",0,0,0,0\n";
    }
    return text;
}

} // namespace

TEST(FaceTable, NamesAndARigWithItsChannels) {
    FaceHost h;
    // Twelve of the 52 names bind, leaving 40 missing. Options are lenient: `speech` takes any
    // true value such as 'yes', and a `remap` that isn't a table leaves all twelve channels in
    // place.
    ExpectAll(h, {{"#face.names()", "52"},
                  {"face.names()[1]", "eyeBlinkLeft"},
                  {"face.names()[52]", "tongueOut"},
                  {"face.rig(hero).channels", "12"},
                  {"face.rig(hero).keys", "12"},
                  {"#face.rig(hero).bound", "12"},
                  {"#face.rig(hero).missing", "40"},
                  {"face.rig(hero).head", "false"},
                  {"face.rig(hero, {speech = 'yes'}).speech", "true"},
                  {"face.rig(hero, {speech = false}).speech", "false"},
                  {"face.rig(hero, {remap = 3}).channels", "12"},
                  {"face.rig(hero, {remap = {cheekPuff = ''}}).channels", "11"},
                  {"face.rig(nil)", "nil"}});
}

TEST(FaceTable, SetClampsReleaseFreesAndGetReadsTheNextFrame) {
    FaceHost h;
    EXPECT_EQ(h.Eval("face.get(hero, 'jawOpen')"), "nil") << "no rig yet, and get makes none";
    EXPECT_EQ(h.Run("face.set(hero, 'jawOpen', 0.7)"), "");
    // A set value reaches the mesh through the mix, so each check of a weight comes after a frame.
    h.Frame();
    EXPECT_EQ(h.Eval("string.format('%.2f', face.get(hero, 'jawOpen'))"), "0.70");
    EXPECT_NEAR(h.scene.registry.get<kx::MorphWeights>(h.mesh).weights[2], 0.7f, 1e-6f);
    // A name without a side drives both: mouthSmile sets the left and the right channel, with 1.7
    // held to 1 and -1 raised to 0.
    h.Run("face.set(hero, {mouthSmile = 1.7, cheekPuff = -1})");
    h.Frame();
    // Asking for one channel answers its value even at 0, while the table of all channels leaves
    // those at 0 out, hence "0.0" and nil for the same cheekPuff.
    ExpectAll(h, {{"face.get(hero, 'mouthSmileRight')", "1.0"}, {"face.get(hero, 'cheekPuff')", "0.0"},
                  {"face.get(hero).mouthSmileLeft", "1.0"}, {"face.get(hero).cheekPuff", "nil"}});
    h.Run("face.release(hero)");
    h.Frame();
    // A release keeps the rig, so this is 0.0 and not the nil of a face that has none.
    EXPECT_EQ(h.Eval("face.get(hero, 'jawOpen')"), "0.0");
    // Both calls come before the frame, so the 0.4 is dropped before it is ever mixed in.
    h.Run("face.set(hero, 'jawOpen', 0.4) face.set(hero, 'jawOpen', 'x')");
    h.Frame();
    EXPECT_EQ(h.Eval("face.get(hero, 'jawOpen')"), "0.0") << "a non-number releases the channel";
}

TEST(FaceTable, WarningsNameTheFaceAndTheLastSixAreKept) {
    FaceHost h;
    h.Run("face.set(hero, 'Gibberish', 1)");
    EXPECT_EQ(h.LastError(), "face: no ARKit channel called \"Gibberish\"");
    // With "Gibberish" that makes nine warnings. Keeping six drops the oldest three, Gibberish,
    // nope1 and nope2, so nope3 comes to the front.
    h.Run("for i = 1, 8 do face.set(hero, 'nope' .. i, 1) end");
    ASSERT_EQ(h.context.script_errors.size(), 6u);
    EXPECT_EQ(h.context.script_errors.front(), "face: no ARKit channel called \"nope3\"");
}

TEST(FaceTable, ExpressionsFadeInByWordAndNeutralFadesAll) {
    FaceHost h;
    // 'hurt' is another word for the pain expression, and the listing uses the latter. A time of 0
    // has it at full strength after a single frame.
    h.Run("face.expression(hero, 'hurt', 1, 0)");
    h.Frame();
    ExpectAll(h, {{"face.expressions(hero).pain", "1.0"},
                  {"string.format('%.2f', face.get(hero, 'browInnerUp'))", "0.40"},
                  {"string.format('%.2f', face.get(hero, 'browDownLeft'))", "0.60"}});
    h.Run("face.expression(hero, 42)");  // not a string: neutral
    EXPECT_EQ(h.Eval("face.expressions(hero).pain"), "1.0") << "the fade starts from the current value";
    // No time was given for the neutral, so its default fade has to fit into this one step of 0.31
    // s. A longer default would leave pain in the table.
    h.Frame(0.31f);
    EXPECT_EQ(h.Eval("next(face.expressions(hero))"), "nil");
    // The name is lowered and loses its punctuation before the lookup, which is why the message
    // says "bored".
    h.Run("face.expression(hero, 'Bored!')");
    EXPECT_EQ(h.LastError(), "face: no expression called \"bored\" (face.define makes one)");
    h.Run("face.expression(hero, 'smile', 5, -2)");
    // Read without a frame in between: with a time of 0 the amount is in place at the call itself.
    EXPECT_EQ(h.Eval("face.expressions(hero).smile"), "1.0") << "amount clamped, time raised to 0";
    // Nothing has made a rig for the crate, yet the result can be indexed, so the answer there is
    // a table without entries and not nil.
    EXPECT_EQ(h.Eval("face.expressions(prop).smile"), "nil");
}

TEST(FaceTable, SpeechLayerAndTalking) {
    FaceHost h;
    EXPECT_EQ(h.Eval("face.speech_layer(hero)"), "nil");
    // Makes the rig, which speech_layer doesn't do by itself and which the registry.get below
    // requires.
    h.Eval("face.rig(hero)");
    kx::FaceRig& rig = h.scene.registry.get<kx::FaceRig>(h.hero);
    // Slot 17 counts from 0 and is jawOpen, the name the script reads it back under.
    rig.arkit_target[17] = 0.5f;
    rig.mouth_busy = 0.25f;
    // Channels at 0 are left out of this table as well, so cheekPuff is nil.
    ExpectAll(h, {{"face.speech_layer(hero).jawOpen", "0.5"}, {"face.speech_layer(hero).talking", "0.25"},
                  {"face.speech_layer(hero).cheekPuff", "nil"}});
}

TEST(FaceTable, TheLibraryIsDefinedLoadedAndListed) {
    FaceHost h;
    // The names come back in alphabetical order. A stored weight is a float, so 0.4 widens to
    // 0.40000000596046 in Lua, and define keeps a 3 as it is, without the clamp that face.set
    // applies.
    ExpectAll(h, {{"table.concat(face.defined(), ',')",
                   "angry,determined,disgust,fear,frown,happy,neutral,pain,sad,smile,smirk,surprised,wink"},
                  {"face.define('hurt').browInnerUp", "0.40000000596046"},
                  {"face.define('Grin!', {mouthSmile = 3}).mouthSmileLeft", "3.0"},
                  {"next(face.define('brand new'))", "nil"},
                  {"face.define('?!', {jawOpen = 0.5}).jawOpen", "0.5"},
                  {"#face.defined()", "15"}});
    // An "expressions" object is the whole library here, so the "smile" beside it is ignored and
    // its jawOpen stays nil.
    h.Write("one.json", R"({"expressions": {"sneer": {"noseSneer": 0.9}}, "smile": {"jawOpen": 1}})");
    // "expressions" is no object this time, so the top level is read instead. From "smile" only
    // jawOpen is taken: the true and the unknown name are skipped without failing the load.
    h.Write("two.json", R"({"expressions": 3, "smile": {"jawOpen": 1, "flag": true, "Foo": 2}})");
    h.Write("list.json", "[1, 2]");
    // A valid object, but none of its members is an object, which counts as a file without
    // expressions rather than a malformed one.
    h.Write("empty.json", R"({"a": 1})");
    ExpectAll(h, {{"face.load_expressions('one.json')", "true"},
                  {"face.define('sneer').noseSneerRight", "0.89999997615814"},
                  {"face.define('smile').jawOpen", "nil"},
                  {"face.load_expressions('two.json')", "true"},
                  {"face.define('smile').jawOpen", "1.0"},
                  {"face.load_expressions('list.json')", "false"}});
    EXPECT_EQ(h.LastError(), "face: load_expressions(list.json): expressions should be an object of objects");
    h.Run("face.load_expressions('empty.json')");
    EXPECT_EQ(h.LastError(), "face: load_expressions(empty.json): no expressions in it");
    h.Run("face.load_expressions('missing.json')");
    EXPECT_EQ(h.LastError(), "face: load_expressions(missing.json): can't read it");
    // A name of the wrong type raises a Lua error, unlike the bad files above, which only leave a
    // warning.
    EXPECT_NE(h.Eval("face.define(3)").find("error"), std::string::npos);
}

TEST(FaceTable, ACapturePlaysReportsAndCallsBackOnce) {
    FaceHost h;
    h.Write("take.csv", TimecodedTake());
    // `done` and `info` are globals so that the later snippets, each run on its own, can still
    // read them.
    h.Run("done = 0 info = face.capture(hero, 'take.csv', {on_done = function() done = done + 1 end})");
    ExpectAll(h, {{"info.fps", "30.0"}, {"info.frames", "61"}, {"info.id", "1"}, {"info.source", "csv"},
                  {"info.head", "true"}, {"string.format('%.2f', info.length)", "2.00"}});
    h.Frame(0.5f);
    EXPECT_EQ(h.Eval("face.capturing(hero).time"), "0.5");
    EXPECT_EQ(h.Eval("face.capturing(hero).file").find("take.csv") != std::string::npos, true);
    // Four more steps bring the time to 2.5 s, past the end of the 2 s take, so the callback has
    // run and nothing is playing.
    for (int i = 0; i < 4; ++i) h.Frame(0.5f);
    ExpectAll(h, {{"done", "1"}, {"face.capturing(hero)", "nil"}});
    // A frame after the end must not call it a second time.
    h.Frame(0.5f);
    EXPECT_EQ(h.Eval("done"), "1");
    // The parentheses cut the results to the first one, the summary. Its peak for jawOpen is the
    // last row's 0.5, a channel that never leaves 0 has no entry, and a take that is only read
    // gets no id.
    ExpectAll(h, {{"select(1, face.read_capture('take.csv')).peak.jawOpen", "0.5"},
                  {"select(1, face.read_capture('take.csv')).peak.cheekPuff", "nil"},
                  {"select(1, face.read_capture('take.csv')).id", "nil"}});
}

TEST(FaceTable, CaptureOptionsFailuresAndSharedTakes) {
    FaceHost h;
    h.Write("take.csv", TimecodedTake());
    // No value rises above 0, so the table of peaks comes out empty.
    h.Write("zero.csv", "jawOpen\n0\n-1\n");
    h.Write("bad.json", R"({"fps": "fast", "frames": []})");
    // Each option wants its own kind: 1 is no boolean and '2' is no number, so loop and speed keep
    // their defaults. The weight is a number and is taken.
    h.Run("face.capture(hero, 'take.csv', {loop = 1, speed = '2', weight = 3})");
    const kx::FaceRig& rig = h.scene.registry.get<kx::FaceRig>(h.hero);
    EXPECT_FALSE(rig.capture_loop);
    EXPECT_EQ(rig.capture_speed, 1.0f);
    EXPECT_EQ(rig.capture_weight, 3.0f) << "stored unclamped";
    EXPECT_EQ(h.Eval("face.capture(prop, 'take.csv').frames"), "61");
    // Takes are shared, so the crate's capture adds no second entry.
    EXPECT_EQ(h.speech.face_captures.takes.size(), 1u) << "one load for two faces";
    h.Run("face.stop_capture(hero)");
    EXPECT_EQ(h.Eval("face.capturing(hero)"), "nil");
    EXPECT_EQ(h.Eval("next(select(1, face.read_capture('zero.csv')).peak)"), "nil");
    const entt::entity plain = h.scene.CreateEntity("Plain");
    h.SetEntity("plain", plain);
    // select(2, ...) picks the error text, and rfind with position 0 equal to 0 tests that the
    // text starts so.
    EXPECT_EQ(h.Eval("select(2, face.capture(plain, 'nothing.csv'))").rfind("can't read ", 0), 0u);
    EXPECT_TRUE(h.scene.registry.all_of<kx::FaceRig>(plain)) << "a bad path leaves the rig made";
    EXPECT_EQ(h.LastError().rfind("face: capture(nothing.csv): can't read ", 0), 0u) << h.LastError();
    // Playing and reading hand the script the same message for a broken file.
    EXPECT_EQ(h.Eval("select(2, face.capture(hero, 'bad.json'))"), h.Eval("select(2, face.read_capture('bad.json'))"));
    EXPECT_NE(h.Eval("select(2, face.read_capture('bad.json'))").find("type must be number"), std::string::npos);
    // The object is at fault here although the file is good.
    EXPECT_EQ(h.Eval("select(2, face.capture(nil, 'take.csv'))"), "not an object");
}

TEST(FaceTable, AFailingOnDoneIsReportedAndIdsRunOnAcrossLevels) {
    FaceHost h;
    // A take of one frame, so the first step already ends it and calls on_done.
    h.Write("one.csv", "jawOpen\n1\n");
    EXPECT_EQ(h.Eval("face.capture(hero, 'one.csv', {on_done = function() error('boom') end}).id"), "1");
    h.Frame();
    EXPECT_NE(h.LastError().find("boom"), std::string::npos) << h.LastError();
    // Well under the six that are kept, so a repeated failure would show as a larger count.
    const std::size_t errors = h.context.script_errors.size();
    h.Frame();
    EXPECT_EQ(h.context.script_errors.size(), errors);
    // A reset for a new level doesn't start the ids over, so an id a script kept can't match a
    // later take.
    h.speech.ResetForScene();
    EXPECT_EQ(h.Eval("face.capture(hero, 'one.csv').id"), "2");
}

// A mod's take and expressions paths stay inside the game's and the mod's folders: a file outside
// them fails with the read's own message and a line of its own saying why, while the game's own
// scripts read the same file.
TEST(FaceTable, AModsPathsOutsideTheGamesFoldersAreRefusedSayingWhy) {
    FaceHost h;
    kx::Mods mods;
    kx::ModRecord record;
    record.id = "m1";
    record.active = record.enabled = true;
    mods.records.push_back(record);
    // Holds a pointer to the local `mods`, so it has to be cleared before the test returns.
    kx::SetActiveMods(&mods);
    h.context.scripts = &h.scripts;  // as the engine's run sets it: paths resolve by the running mod
    // A sibling of the level's folder, hence outside it, with the process id keeping parallel runs
    // apart.
    const fs::path outside = h.folder.parent_path() / ("kx_face_elsewhere-" + std::to_string(::getpid()));
    const std::string take = (outside / "take.csv").string(), faces = (outside / "faces.json").string();
    scripttest::WriteFile(outside / "take.csv", TimecodedTake());
    scripttest::WriteFile(outside / "faces.json", R"({"sneer": {"noseSneer": 0.9}})");
    const std::string why = "\n" + take + " is outside the game's and the mod's folders";
    ASSERT_TRUE(h.impl().StartInstance(entt::null, "m1 (t.lua)",
                                       "function on_start() read, read_error = face.read_capture('" + take +
                                           "') played, play_error = face.capture(hero, '" + take +
                                           "') loaded = face.load_expressions('" + faces + "') end",
                                       "", "m1"));
    // StartInstance only loads the script and its function; on_start runs here, on the instance
    // just added.
    h.impl().CallOnStart(h.impl().instances.back());
    struct Case {
        const char* global;
        // An owning string, since the expected texts are joined from the path at run time.
        std::string value;
    };
    for (const Case& c : {Case{"read", "nil"}, Case{"read_error", "can't read " + take + why},
                          Case{"played", "nil"}, Case{"play_error", "can't read " + take + why},
                          Case{"loaded", "false"}})
        EXPECT_EQ(h.InstanceGlobal("m1 (t.lua)", c.global), c.value) << c.global;
    const std::vector<std::string>& errors = h.context.script_errors;
    // Stops the test before size() - 2 could wrap around below zero.
    ASSERT_GE(errors.size(), 2u);
    EXPECT_EQ(errors[errors.size() - 2], "face: capture(" + take + "): can't read " + take + why);
    EXPECT_EQ(errors.back(), "face: load_expressions(" + faces + "): can't read it\n" + faces +
                                 " is outside the game's and the mod's folders");
    // Eval runs outside the mod's instance, so the same path is allowed and the file opens.
    EXPECT_EQ(h.Eval("select(1, face.read_capture('" + take + "')).frames"), "61") << "the game's own script";
    EXPECT_EQ(h.Eval("face.load_expressions('" + faces + "')"), "true");
    kx::SetActiveMods(nullptr);
    // FaceHost removes only its own folder, so this one is removed here.
    fs::remove_all(outside);
}
