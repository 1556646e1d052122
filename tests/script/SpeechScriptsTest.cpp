// Entity speech and face options from scripts: say's first argument and options, on_done once
// each way, speaking, the reset of the bound state, and face's options and snapshot.
#include <gtest/gtest.h>

#include <string>

#include "ScriptTestHost.h"
#include "gameplay/CharacterIk.h"
#include "gameplay/FaceSpeech.h"
#include "scene/components/Render.h"
#include "script/SubsystemBindings.h"

using scripttest::Host;

namespace {

// A level with a guard (a head, a jaw, two eyes and a face mesh) and a second character, the
// scripts started over a face and speech system.
struct SpeechHost : Host {
    // The context keeps only a pointer to this member, so the host owns the system and has to
    // outlive every script call that reaches it.
    kx::FaceSpeech speech;
    entt::entity guard, maid;

    SpeechHost() {
        context.speech = &speech;
        guard = scene.CreateEntity("Guard");
        // The jaw and both eyes hang under the head, while the face mesh is a direct child of the
        // guard, so the search for a rig has to go through both levels.
        const entt::entity head = Bone("Head", guard);
        Bone("Jaw", head);
        Bone("Eye.L", head);
        Bone("Eye.R", head);
        const entt::entity mesh = Bone("Face", guard);
        kx::MorphWeights& m = scene.registry.emplace<kx::MorphWeights>(mesh);
        // Names and weights run in parallel, one weight for each name, so a target added here
        // needs the count in the assign below raised too.
        m.target_names = {"viseme_aa", "eyeBlink_L", "mouthSmile_L"};
        m.weights.assign(3, 0.0f);
        maid = scene.CreateEntity("Maid");
        Start();
        // Names are given to the entities only after Start. The reset test repeats that order,
        // setting the maid again after its second Start.
        SetEntity("guard", guard);
        SetEntity("maid", maid);
    }
    entt::entity Bone(const char* name, entt::entity parent) {
        const entt::entity e = scene.CreateEntity(name);
        scene.registry.emplace<kx::Parent>(e, kx::Parent{parent});
        return e;
    }
    // A frame of the lines and faces.
    void Frame(float dt) { speech.UpdateFaceRigs(scene, nullptr, {}, dt); }
};

} // namespace

TEST(ScriptSay, FileNamesAndTextsAsTheFirstArgument) {
    EXPECT_TRUE(kx::IsAudioFileName("line.OGG"));
    EXPECT_TRUE(kx::IsAudioFileName("a.flac"));
    EXPECT_FALSE(kx::IsAudioFileName(".ogg"));
    EXPECT_FALSE(kx::IsAudioFileName("hello"));
    SpeechHost h;
    ASSERT_EQ(h.Eval("guard:say('voice/HELLO.OGG')"), "1");
    EXPECT_EQ(h.speech.lines.at(h.guard).text, "");
    EXPECT_NE(h.speech.lines.at(h.guard).file.find("HELLO.OGG"), std::string::npos);
    ASSERT_EQ(h.Eval("maid:say('.ogg')"), "2");
    EXPECT_EQ(h.speech.lines.at(h.maid).text, ".ogg");
    EXPECT_EQ(h.speech.lines.at(h.maid).file, "");
    // Options: a file with a text, a float priority counts as absent, wrong types take defaults.
    ASSERT_EQ(h.Eval("guard:say('Words', {file = 'a.wav', text = 'Other words', priority = 1.0, volume = 'loud',"
                     " mood = 'happy', tag = 't', to = maid})"),
              "3");
    // The map holds one line for each speaker, so this entry is the third call's line in place of
    // the guard's first. The text option wins over the first argument 'Words'.
    const kx::SpokenLine& line = h.speech.lines.at(h.guard);
    EXPECT_EQ(line.text, "Other words");
    EXPECT_NE(line.file.find("a.wav"), std::string::npos);
    // Lua keeps 1.0 as a float, and priority takes only integers, so the default 0 stays. The
    // string given as volume likewise leaves 1.0.
    EXPECT_EQ(line.priority, 0);
    EXPECT_EQ(line.volume, 1.0f);
    EXPECT_EQ(line.mood, "happy");
    EXPECT_EQ(line.to, h.maid);
    EXPECT_EQ(h.Eval("guard:say(5)"), "false");   // neither text nor file
}

// The flag passed to on_done tells whether the line was cut short. 'Hi' interrupts the first line,
// which gets true, and then runs to its own end and gets false. The refused call returns false,
// takes no id and never has its callback run.
TEST(ScriptSay, OnDoneRunsOnceEachWay) {
    SpeechHost h;
    ASSERT_EQ(h.Run("calls = {}\n"
                    "first = guard:say('Hello there', {on_done = function(i) calls[#calls + 1] = 'first ' .. tostring(i) end})\n"
                    "refused = guard:say('No', {interrupt = false, on_done = function(i) calls[#calls + 1] = 'refused' end})\n"
                    "second = guard:say('Hi', {on_done = function(i) calls[#calls + 1] = 'second ' .. tostring(i) end})"),
              "");
    EXPECT_EQ(h.Eval("first"), "1");
    EXPECT_EQ(h.Eval("refused"), "false");
    EXPECT_EQ(h.Eval("second"), "2");
    // No frame has run yet, so the interrupted line's callback doesn't wait for an update.
    EXPECT_EQ(h.Eval("table.concat(calls, ',')"), "first true");
    EXPECT_EQ(h.Eval("guard:speaking().source"), "text");
    // A hundred steps of 0.01 make one second, enough for the short 'Hi' to finish by itself.
    for (int i = 0; i < 100; ++i) h.Frame(0.01f);
    EXPECT_EQ(h.Eval("table.concat(calls, ',')"), "first true,second false");
    EXPECT_EQ(h.Eval("guard:speaking()"), "nil");
    // One more frame after the end shows that a finished line isn't reported again.
    h.Frame(0.01f);
    EXPECT_EQ(h.Eval("#calls"), "2");
}

// Seven failing callbacks go into a list that keeps six. The number in each message shows which
// one went: 'boom 6' is last and 'boom 0' has been dropped from the front.
TEST(ScriptSay, ErrorsInOnDoneAreReportedAndKeptSixDeep) {
    SpeechHost h;
    for (int i = 0; i < 7; ++i) {
        ASSERT_EQ(h.Run("guard:say('Line', {on_done = function() error('boom " + std::to_string(i) + "') end})"), "");
        // Stopping the line ends it at once, and that runs the on_done that raises the error.
        h.Run("guard:stop_speaking()");
    }
    ASSERT_EQ(h.context.script_errors.size(), 6u);
    EXPECT_EQ(h.context.script_errors.front().rfind("speech: ", 0), 0u);
    EXPECT_NE(h.context.script_errors.back().find("boom 6"), std::string::npos);
    EXPECT_EQ(h.context.script_errors.front().find("boom 0"), std::string::npos);
}

TEST(ScriptSay, SpeakingReportsTheLine) {
    SpeechHost h;
    ASSERT_EQ(h.Run("id = guard:say('Hello there', {tag = 'greet'})"), "");
    // One step of 0.1 s puts the line's time near 0.1. The check below allows a margin, since the
    // time is a float.
    h.Frame(0.1f);
    ASSERT_EQ(h.Run("s = guard:speaking()"), "");
    EXPECT_EQ(h.Eval("s.id"), "1");
    EXPECT_EQ(h.Eval("s.tag"), "greet");
    EXPECT_EQ(h.Eval("s.length"), "0.65625");
    EXPECT_EQ(h.Eval("s.audio"), "false");
    EXPECT_EQ(h.Eval("s.time > 0.09 and s.time < 0.11"), "true");
    // A chain of 'and' gives its last operand only when the earlier ones hold, so "string" proves
    // all three types at once. A jaw that wasn't a number would give "false".
    EXPECT_EQ(h.Eval("type(s.jaw) == 'number' and type(s.loud) == 'number' and type(s.viseme)"), "string");
    EXPECT_EQ(h.Eval("maid:speaking()"), "nil");
}

TEST(ScriptSay, AfterTheStateIsResetNothingIsAvailable) {
    SpeechHost h;
    ASSERT_EQ(h.Run("guard:say('Hello', {on_done = function() end})"), "");
    lua_State* L = h.L();
    // The Lua state stays open after the reset, so scripts can still call these functions. They
    // must answer false or nil instead of raising an error.
    kx::ResetSpeechBindings(L);
    EXPECT_EQ(h.Eval("maid:say('Hi')"), "false");
    EXPECT_EQ(h.Eval("guard:speaking()"), "nil");
    EXPECT_EQ(h.Eval("guard:face()"), "nil");
    for (int i = 0; i < 100; ++i) h.Frame(0.01f);   // its on_done is never delivered
    EXPECT_TRUE(h.context.script_errors.empty());
    // A new level's bind brings them back, with the old state's references forgotten.
    h.Start();
    h.SetEntity("maid", h.maid);
    EXPECT_NE(h.Eval("maid:say('Hi')"), "false");
}

TEST(ScriptFace, OptionsAndTheSnapshot) {
    SpeechHost h;
    ASSERT_EQ(h.Run("f = guard:face()"), "");
    // The chain yields the eye count, 2, only if jaw and head are also truthy.
    EXPECT_EQ(h.Eval("f.jaw and f.head and f.eyes"), "2");
    EXPECT_EQ(h.Eval("table.concat(f.shapes, ',')"), "viseme_aa,eyeBlink_L,mouthSmile_L");
    EXPECT_EQ(h.Eval("f.keys"), "3");
    EXPECT_EQ(h.Eval("f.mood"), "");
    EXPECT_EQ(h.Eval("f.ik_look"), "nil");
    EXPECT_EQ(h.Eval("f.visemes.rest"), "0.0");
    // The reference is kept through the script calls below, so each check reads what the call just
    // before it changed. The at call throws if the guard has no face state yet.
    const kx::FaceState& face = h.speech.faces.at(h.guard);
    ASSERT_EQ(h.Run("guard:face{blink_every = 0.1, nod = 2, blink = 'no', mood = 'happy'}"), "");
    // The asked 0.1 is below the shortest interval and is raised to 0.5. The string given for
    // blink isn't a boolean, so blinking stays on.
    EXPECT_EQ(face.blink_every, 0.5f);
    EXPECT_EQ(face.nod, 2.0f);
    EXPECT_TRUE(face.blink);
    EXPECT_EQ(face.mood, "happy");
    EXPECT_EQ(face.mood_amount, 1.0f);
    ASSERT_EQ(h.Run("guard:face{mood_amount = 0.3}"), "");   // without mood: nothing
    EXPECT_EQ(face.mood_amount, 1.0f);
    // A mood of false clears the name but still counts as given, so the amount beside it is taken
    // this time.
    ASSERT_EQ(h.Run("guard:face{mood = false, mood_amount = 0.3}"), "");
    EXPECT_EQ(face.mood, "");
    EXPECT_FLOAT_EQ(face.mood_amount, 0.3f);
    ASSERT_EQ(h.Run("guard:face{look = maid}"), "");
    EXPECT_TRUE(face.has_look_target);
    EXPECT_EQ(face.look_entity, h.maid);
    ASSERT_EQ(h.Run("guard:face{look = vec3(1, 2, 3)}"), "");
    EXPECT_TRUE(face.has_look_target);
    EXPECT_EQ(face.look_entity, entt::entity{entt::null});
    // Script vectors have z up and the engine has y up: (x, y, z) becomes (x, z, -y), so (1, 2, 3)
    // is stored as (1, 3, -2). A point also clears the entity looked at before.
    EXPECT_EQ(face.look_point, glm::vec3(1.0f, 3.0f, -2.0f));
    EXPECT_EQ(h.Eval("guard:face().looking"), "true");
    ASSERT_EQ(h.Run("guard:face{look = false}"), "");
    EXPECT_FALSE(face.has_look_target);
    // A timer of 3 shows the difference between the two calls below: blink_now = false leaves it
    // alone, and true sets it to 0 so that a blink is due.
    h.speech.faces.at(h.guard).blink_timer = 3.0f;
    ASSERT_EQ(h.Run("guard:face{blink_now = false}"), "");
    EXPECT_EQ(face.blink_timer, 3.0f);
    ASSERT_EQ(h.Run("guard:face{blink_now = true}"), "");
    EXPECT_EQ(face.blink_timer, 0.0f);
    // With a character IK component the snapshot tells its look.
    h.scene.registry.emplace<kx::CharacterIK>(h.guard).look.weight = 0.25f;
    EXPECT_EQ(h.Eval("guard:face().ik_look_weight"), "0.25");
    // The field was nil without the component. With it the answer is a boolean, false here
    // although the weight is 0.25.
    EXPECT_EQ(h.Eval("guard:face().ik_look"), "false");
}

// Setting a mood only names it, and the frames then blend it in. Sixty steps of 1/60 s make the
// second, and the check asks for more than 0.9, not for exactly 1.
TEST(ScriptFace, MoodsShowInTheSnapshotWithinASecond) {
    SpeechHost h;
    ASSERT_EQ(h.Run("guard:face{mood = 'happy'}"), "");
    for (int i = 0; i < 60; ++i) h.Frame(1.0f / 60.0f);
    EXPECT_EQ(h.Eval("guard:face().moods.happy > 0.9"), "true");
}
