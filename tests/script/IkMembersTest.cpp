// The IK and look members: what each call leaves in the character's kx::CharacterIK and the
// bones' kx::BoneOffset, the look_at turn of a whole entity, the eyes, and the warnings.
#include <gtest/gtest.h>

#include <cmath>

#include <glm/gtc/quaternion.hpp>

#include "ScriptTestHost.h"
#include "gameplay/CharacterIk.h"
#include "scene/components/Transform.h"
#include "scene/components/Animation.h"
#include "scene/components/Characters.h"
#include "script/ApiSurface.h"

using namespace kx;
using scripttest::Host;

namespace {

// "Hero" at the origin with a "Spine" holding a "Neck"; a "Cup" at script (1, 2, 0.5).
struct Rig : Host {
    // Parent links run from child to parent, so the neck reaches the hero through the spine; the
    // searches by bone name depend on that chain.
    entt::entity hero, spine, neck, cup;
    Rig() {
        hero = scene.CreateEntity("Hero");
        spine = scene.CreateEntity("Spine");
        scene.registry.emplace<Parent>(spine, Parent{hero});
        neck = scene.CreateEntity("Neck");
        scene.registry.emplace<Parent>(neck, Parent{spine});
        Transform at;
        // Script axes have z up: script (x, y, z) is engine (x, z, -y). Script (1, 2, 0.5) is
        // therefore engine (1, 0.5, -2), and the expected points in these tests follow the same
        // rule.
        at.position = glm::vec3(1.0f, 0.5f, -2.0f);
        cup = scene.CreateEntity("Cup", at);
        Start();
        SetEntity("hero", hero);
        SetEntity("neck", neck);
        SetEntity("cup", cup);
    }
    // The component must exist already: either a script call has created it or the test has added
    // it. EnTT's get doesn't check for a missing one in a release build, so a test that expects
    // none asks all_of instead.
    CharacterIK& Ik() { return scene.registry.get<CharacterIK>(hero); }
};

// The tolerance absorbs float rounding from the axis change. A NaN in either point compares false,
// so it fails the check.
bool Near(const glm::vec3& a, const glm::vec3& b) { return glm::length(a - b) < 1e-4f; }

} // namespace

TEST(IkMembers, TargetsAreEntitiesOrPointsAndOptionsOnlyFromATable) {
    Rig r;
    // This first call also creates the component, which is why the reference to the slot is taken
    // only afterwards; it then shows the effect of each later call.
    ASSERT_EQ(r.Eval("hero:head_look(vec3(1, 2, 3))"), "true");
    const IkTarget& look = r.Ik().look;
    EXPECT_TRUE(look.active);
    EXPECT_EQ(look.entity, entt::entity{entt::null});
    EXPECT_TRUE(Near(look.point, glm::vec3(1, 3, -2))) << "engine axes";
    // No update runs in this test, so `current` can reach 0.5 only because `instant` sets it
    // within the call. The pole changes axes like a point: script (0, 1, 0) becomes engine (0, 0,
    // -1).
    ASSERT_EQ(r.Eval("hero:head_look(vec3(0, 0, 1), {weight = 0.5, rotate = true, pole = vec3(0, 1, 0), instant = true})"),
              "true");
    EXPECT_FLOAT_EQ(look.weight, 0.5f);
    EXPECT_FLOAT_EQ(look.current, 0.5f);
    EXPECT_TRUE(look.rotate);
    EXPECT_TRUE(look.has_pole);
    EXPECT_TRUE(Near(look.pole, glm::vec3(0, 0, -1)));
    // Without options the weight, rotate and pole stay; an entity target clears the solver's flag.
    r.Ik().look.offset_captured = true;
    ASSERT_EQ(r.Eval("hero:head_look(cup)"), "true");
    EXPECT_EQ(look.entity, r.cup);
    EXPECT_FALSE(look.offset_captured);
    EXPECT_FLOAT_EQ(look.weight, 0.5f);
    EXPECT_TRUE(look.rotate);
    r.Ik().look.offset_captured = true;
    ASSERT_EQ(r.Eval("hero:head_look(cup)"), "true");
    EXPECT_TRUE(look.offset_captured) << "the same target keeps it";
    // A table without the keys sets their defaults; a pole that isn't a vec3 stays.
    ASSERT_EQ(r.Eval("hero:head_look(cup, {pole = 4})"), "true");
    EXPECT_FLOAT_EQ(look.weight, 1.0f);
    EXPECT_FALSE(look.rotate);
    EXPECT_TRUE(look.has_pole);
    // Anything else turns the slot off; instant then puts the current weight to 0.
    for (const char* call : {"hero:head_look(nil)", "hero:head_look(5)", "hero:head_look(vec3(0/0, 0, 0))",
                             "hero:head_look(nil, {instant = true})"})
        EXPECT_EQ(r.Eval(call), "false") << call;
    EXPECT_FALSE(look.active);
    EXPECT_FLOAT_EQ(look.current, 0.0f);
    // Destroyed last because the calls above need the cup. The script global still holds the old
    // handle, which must be recognised as gone.
    r.scene.registry.destroy(r.cup);
    EXPECT_EQ(r.Eval("hero:head_look(cup)"), "false") << "a gone entity";
}

TEST(IkMembers, HeadLookOptionsAndTheRelativeToError) {
    Rig r;
    // The chest share is held between 0 and 1: 3 ends at 1 here and -1 at 0 in the next call.
    ASSERT_EQ(r.Eval("hero:head_look(cup, {max_angle = 40, max_pitch = 20, chest = 3, relative_to = 'chest'})"), "true");
    EXPECT_FLOAT_EQ(r.Ik().max_angle, 40.0f);
    EXPECT_FLOAT_EQ(r.Ik().max_pitch, 20.0f);
    EXPECT_FLOAT_EQ(r.Ik().chest, 1.0f);
    EXPECT_TRUE(r.Ik().relative_to_chest);
    EXPECT_TRUE(r.context.script_errors.empty());
    // A wrong `relative_to` is reported in the context's error list, but the call still answers
    // true and applies the rest. The chest flag goes back to false, and the angle returns to its
    // default of 70 because this table doesn't give one.
    ASSERT_EQ(r.Eval("hero:head_look(cup, {relative_to = 'Chest', chest = -1})"), "true");
    EXPECT_FALSE(r.Ik().relative_to_chest);
    EXPECT_FLOAT_EQ(r.Ik().chest, 0.0f);
    EXPECT_FLOAT_EQ(r.Ik().max_angle, 70.0f);
    ASSERT_EQ(r.context.script_errors.size(), 1u);
    EXPECT_EQ(r.context.script_errors.back(), "head_look: relative_to is \"body\" or \"chest\", not \"Chest\"");
    // look_at with options, or with an entity, is the head's look too.
    ASSERT_EQ(r.Eval("hero:look_at(vec3(0, 10, 0), {})"), "true");
    EXPECT_TRUE(Near(r.Ik().look.point, glm::vec3(0, 0, -10)));
    ASSERT_EQ(r.Eval("hero:look_at(cup)"), "true");
    EXPECT_EQ(r.Ik().look.entity, r.cup);
    // The message names head_look although the script called look_at, since both end in the same
    // code.
    ASSERT_EQ(r.Eval("hero:look_at(cup, {relative_to = 'hips'})"), "true");
    EXPECT_EQ(r.context.script_errors.back(), "head_look: relative_to is \"body\" or \"chest\", not \"hips\"");
}

TEST(IkMembers, LookAtAPointTurnsTheEntityItself) {
    Rig r;
    // From the origin (3, 3, 0) lies on the diagonal, so the forward vector must have equal and
    // positive x and y.
    ASSERT_EQ(r.Eval("hero:look_at(vec3(3, 3, 0))"), "true");
    EXPECT_EQ(r.Eval("math.abs(hero.forward.x - hero.forward.y) < 1e-4 and hero.forward.x > 0"), "true");
    EXPECT_FALSE(r.scene.registry.all_of<CharacterIK>(r.hero)) << "no IK for the plain turn";
    // A copy and not a reference, because the last check compares against it. A target at the
    // entity's own position gives no direction, and neither does a NaN; both must leave the
    // rotation exactly as it was.
    const glm::quat before = r.scene.registry.get<Transform>(r.hero).rotation;
    EXPECT_EQ(r.Eval("hero:look_at(vec3(0, 0, 0))"), "false") << "where it stands";
    EXPECT_EQ(r.Eval("hero:look_at(vec3(0/0, 1, 0))"), "false");
    EXPECT_EQ(r.scene.registry.get<Transform>(r.hero).rotation, before);
}

TEST(IkMembers, HandsTakeTheirSideRotationAndClose) {
    Rig r;
    // Index 0 is the left hand and index 1 the right. The capital letter makes this the left one.
    ASSERT_EQ(r.Eval("hero:hand_ik('Right', cup)"), "true");
    EXPECT_TRUE(r.Ik().hands[0].active) << "only \"right\" is the right hand";
    EXPECT_FALSE(r.Ik().hands[1].active);
    // -1 stands for no amount given: `close` left out, true with an entity, or a value that isn't
    // a number or boolean. True with a bare point gives 0.02 instead, false gives 0, and a
    // negative number is raised to 0.
    struct Case {
        const char* call;
        float close;
    } closes[] = {
        {"hero:hand_ik('right', cup, {close = true})", -1.0f},
        {"hero:hand_ik('right', vec3(0, 1, 1), {close = true})", 0.02f},
        {"hero:hand_ik('right', cup, {close = false})", 0.0f},
        {"hero:hand_ik('right', cup, {close = -3})", 0.0f},
        {"hero:hand_ik('right', cup, {close = 0.4})", 0.4f},
        {"hero:hand_ik('right', cup, {close = 'tight'})", -1.0f},
        {"hero:hand_ik('right', cup)", -1.0f},
    };
    // The rows share one rig and write the same hand, so a value left over from the row before
    // would show wherever two neighbours differ.
    for (const Case& c : closes) {
        ASSERT_EQ(r.Eval(c.call), "true") << c.call;
        EXPECT_FLOAT_EQ(r.Ik().hands[1].close, c.close) << c.call;
    }
    const IkTarget& right = r.Ik().hands[1];
    // The vec3 is in degrees about script axes, so 90 about script z has to arrive as 90 about
    // engine y. The palm changes axes too, from (0, 0, -1) to (0, -1, 0).
    ASSERT_EQ(r.Eval("hero:hand_ik('right', cup, {rotation = vec3(0, 0, 90), fingers = vec3(1, 0, 0), "
                     "palm = vec3(0, 0, -1), at = 'palm'})"),
              "true");
    EXPECT_TRUE(right.has_rotation);
    // A quaternion and its negative are the same rotation, so the absolute dot product is compared
    // with 1 and not the components with each other.
    EXPECT_NEAR(std::abs(glm::dot(right.rotation, glm::angleAxis(glm::radians(90.0f), glm::vec3(0, 1, 0)))), 1.0f, 1e-5f);
    EXPECT_TRUE(right.has_frame);
    EXPECT_TRUE(Near(right.palm, glm::vec3(0, -1, 0)));
    EXPECT_TRUE(right.aim_palm);
    // A quaternion {w, x, y, z} in script axes: a quarter turn about script Z is one about engine Y.
    const float h = std::sqrt(0.5f);
    ASSERT_EQ(r.Eval("hero:hand_ik('right', cup, {rotation = {" + std::to_string(h) + ", 0, 0, " + std::to_string(h) +
                     "}, fingers = vec3(1, 0, 0)})"),
              "true");
    EXPECT_TRUE(right.has_rotation);
    EXPECT_NEAR(std::abs(glm::dot(right.rotation, glm::angleAxis(glm::radians(90.0f), glm::vec3(0, 1, 0)))), 1.0f, 1e-5f);
    // The previous call set both the frame and the palm aim, so false shows that a new table
    // replaces them and doesn't add to them.
    EXPECT_FALSE(right.has_frame) << "fingers only with a palm";
    EXPECT_FALSE(right.aim_palm);
    // The call before left a valid rotation in the slot, so the zero quaternion must clear it and
    // not just be ignored.
    ASSERT_EQ(r.Eval("hero:hand_ik('right', cup, {rotation = {0, 0, 0, 0}})"), "true");
    EXPECT_FALSE(right.has_rotation) << "a zero quaternion is no rotation";
}

TEST(IkMembers, TwistChainsAndTheFullBody) {
    Rig r;
    // Set by hand so that the script's twist has something to take over: an explicit target must
    // end the torso's following of the aim.
    r.scene.registry.emplace<CharacterIK>(r.hero).torso_from_aim = true;
    ASSERT_EQ(r.Eval("hero:torso_twist(cup, {max_angle = 45})"), "true");
    EXPECT_FALSE(r.Ik().torso_from_aim);
    EXPECT_FLOAT_EQ(r.Ik().torso_max_angle, 45.0f);
    // 60 is the default and not a remnant: the 45 from the call before is replaced because a table
    // was passed.
    ASSERT_EQ(r.Eval("hero:torso_twist(cup, {})"), "true");
    EXPECT_FLOAT_EQ(r.Ik().torso_max_angle, 60.0f);

    // `chains` is how many the character has after the call. The first four rows name the same
    // bone and so reuse one entry; 'arm' adds the second. The bone count is held between 2 and 16.
    // The order matters for the fourth row: without a table it keeps the 5 of the row before it,
    // while a new chain starts at 2.
    struct Chain {
        const char* call;
        size_t chains;
        int bones;
    } chains[] = {
        {"hero:ik_chain('tail_05', vec3(0, 1, 0), {bones = 40})", 1, 16},
        {"hero:ik_chain('tail_05', vec3(0, 1, 0), {bones = 0})", 1, 2},
        {"hero:ik_chain('tail_05', vec3(0, 1, 0), {bones = 5})", 1, 5},
        {"hero:ik_chain('tail_05', vec3(0, 1, 0))", 1, 5},
        {"hero:ik_chain('arm', cup)", 2, 2},
    };
    for (const Chain& c : chains) {
        ASSERT_EQ(r.Eval(c.call), "true") << c.call;
        ASSERT_EQ(r.Ik().chains.size(), c.chains) << c.call;
        // back() is the chain just driven: the single entry for the first four rows, the newest
        // for the last.
        EXPECT_EQ(r.Ik().chains.back().bones, c.bones) << c.call;
    }
    EXPECT_EQ(r.Ik().chains[0].name, "tail_05");
    // At most 32 chains; the next new name answers false.
    testing::internal::CaptureStderr();
    // Two chains exist already, so bone1 to bone30 fill the 32 places and the last ten calls are
    // refused. The loop must still run through without an error.
    ASSERT_EQ(r.Run("for i = 1, 40 do hero:ik_chain('bone' .. i, cup) end"), "");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.Ik().chains.size(), 32u);
    EXPECT_EQ(r.Eval("hero:ik_chain('tail_05', cup)"), "true") << "an old chain is still driven";
    EXPECT_EQ(r.Eval("hero:ik_chain('another', cup)"), "false");
    size_t said = 0;
    for (size_t at = log.find("ik_chain: a character has at most 32 chains"); at != std::string::npos;
         at = log.find("ik_chain: a character has at most 32 chains", at + 1))
        ++said;
    // Ten refusals give one line, so a script that asks on each frame doesn't flood the log.
    EXPECT_EQ(said, 1u) << log;

    // Index 4 is the head's effector and index 0 the left hand's. Whatever the table doesn't name
    // must be off, and 12 iterations and pinned feet are the defaults.
    ASSERT_EQ(r.Run("hero:full_body_ik{head = vec3(0, 0, 2)}"), "");
    const CharacterIK& ik = r.Ik();
    EXPECT_TRUE(ik.full_body);
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(ik.effectors[i].active) << i;
    EXPECT_TRUE(ik.effectors[4].active);
    EXPECT_TRUE(Near(ik.effectors[4].point, glm::vec3(0, 2, 0)));
    EXPECT_FLOAT_EQ(ik.effectors[4].weight, 1.0f);
    EXPECT_EQ(ik.iterations, 12);
    EXPECT_TRUE(ik.pin_feet);
    // Each call states the full set of effectors: the head isn't named now, so its effector goes
    // off. The weight reaches both the hand and the body's own blend, and `instant` puts their
    // current values there at once. Iterations are held between 1 and 64.
    ASSERT_EQ(r.Run("hero:full_body_ik{left_hand = cup, iterations = 0, weight = 0.5, instant = true, pin_feet = false}"), "");
    EXPECT_EQ(ik.iterations, 1);
    EXPECT_TRUE(ik.effectors[0].active);
    EXPECT_FLOAT_EQ(ik.effectors[0].weight, 0.5f);
    EXPECT_FLOAT_EQ(ik.effectors[0].current, 0.5f);
    EXPECT_FALSE(ik.effectors[4].active);
    EXPECT_FLOAT_EQ(ik.full_body_current, 0.5f);
    EXPECT_FALSE(ik.pin_feet);
    ASSERT_EQ(r.Run("hero:full_body_ik{iterations = 100}"), "");
    EXPECT_EQ(ik.iterations, 64);
    ASSERT_EQ(r.Run("hero:full_body_ik(false)"), "");
    EXPECT_FALSE(ik.full_body);

    // foot_ik takes a boolean or a table of options, and a call without an argument switches it
    // off. The table names no step height, so 0.5 is the default.
    ASSERT_EQ(r.Run("hero:foot_ik(true)"), "");
    EXPECT_TRUE(ik.foot_enabled);
    ASSERT_EQ(r.Run("hero:foot_ik{weight = 0.7}"), "");
    EXPECT_FLOAT_EQ(ik.foot_weight, 0.7f);
    EXPECT_FLOAT_EQ(ik.max_step, 0.5f);
    ASSERT_EQ(r.Run("hero:foot_ik()"), "");
    EXPECT_FALSE(ik.foot_enabled);
}

TEST(IkMembers, ThePlayersCallsDriveItsBody) {
    Rig r;
    const entt::entity body = r.scene.CreateEntity("Body");
    r.context.player_entity = r.hero;
    // The script still calls on the hero, but because that is the context's player entity, the
    // component has to appear on the entity this callback returns.
    r.context.player_entity_of = [&] { return body; };
    ASSERT_EQ(r.Eval("hero:head_look(cup)"), "true");
    EXPECT_TRUE(r.scene.registry.all_of<CharacterIK>(body));
    EXPECT_FALSE(r.scene.registry.all_of<CharacterIK>(r.hero));
    // A gone entity has no IK at all.
    r.scene.registry.destroy(r.hero);
    // The expected answer is picked from the call's text: those containing "bone" or "eye" answer
    // nil, the others false. A call added here with either word in a name would be held to nil as
    // well.
    for (const char* call : {"hero:head_look(cup)", "hero:hand_ik('left', cup)", "hero:torso_twist(cup)",
                             "hero:ik_chain('x', cup)", "hero:bone_offset('Neck')", "hero:eye_position()"})
        EXPECT_EQ(r.Eval(call), std::string(call).find("bone") != std::string::npos ||
                                        std::string(call).find("eye") != std::string::npos
                                    ? "nil"
                                    : "false")
            << call;
}

TEST(IkMembers, BoneOffsetsStoreReadBackAndClear) {
    Rig r;
    // One capture spans the whole test, because the number of warnings is counted at the end
    // across many calls. Nothing in between may start another.
    testing::internal::CaptureStderr();
    ASSERT_EQ(r.Run("a = hero:bone_offset('Neck', vec3(0, 30, 0))"), "");
    EXPECT_EQ(r.Eval("math.abs(a.x) < 1e-3 and math.abs(a.y - 30) < 1e-3 and math.abs(a.z) < 1e-3"), "true");
    EXPECT_EQ(r.Eval("math.abs(hero:bone_offset('Neck').y - 30) < 1e-3"), "true");
    const BoneOffset& offset = r.scene.registry.get<BoneOffset>(r.neck);
    // Unlike a hand's rotation, the offset is not changed from script to engine axes: the 30
    // degrees stay about y.
    EXPECT_NEAR(std::abs(glm::dot(offset.offset, glm::angleAxis(glm::radians(30.0f), glm::vec3(0, 1, 0)))), 1.0f, 1e-6f);
    // Degrees read back through the standard conversion, for angles inside its range.
    for (const char* angles : {"10, 20, 30", "-40, 15, 70", "0, 0, -90"}) {
        // Called on the bone itself, without a name, the offset goes to that very entity.
        ASSERT_EQ(r.Run(std::string("v = neck:bone_offset(vec3(") + angles + "))"), "") << angles;
        // Eval takes an expression, so the local has to sit in a function that is called on the
        // spot.
        EXPECT_EQ(r.Eval(std::string("(function() local e = vec3(") + angles +
                         ") return (v - e):length() < 1e-3 end)()"),
                  "true")
            << angles;
    }
    // A {w, x, y, z} quaternion, normalised and not converted.
    ASSERT_EQ(r.Run("neck:bone_offset({2, 0, 0, 0})"), "");
    EXPECT_NEAR(r.scene.registry.get<BoneOffset>(r.neck).offset.w, 1.0f, 1e-6f);
    // Clearing: an applied offset whose rotation still stands is taken back out of the bone.
    BoneOffset& applied = r.scene.registry.get<BoneOffset>(r.neck);
    const glm::quat base = glm::angleAxis(0.3f, glm::vec3(1, 0, 0));
    applied.applied = glm::angleAxis(0.5f, glm::vec3(0, 1, 0));
    applied.written = base * applied.applied;
    applied.has_applied = true;
    r.scene.registry.get<Transform>(r.neck).rotation = applied.written;
    EXPECT_EQ(r.Eval("hero:bone_offset('Neck', false)"), "nil");
    EXPECT_FALSE(r.scene.registry.all_of<BoneOffset>(r.neck));
    EXPECT_NEAR(std::abs(glm::dot(r.scene.registry.get<Transform>(r.neck).rotation, base)), 1.0f, 1e-6f);
    EXPECT_EQ(r.Eval("hero:bone_offset('Neck')"), "nil");
    // One the animation moved on since keeps the bone as it is.
    ASSERT_EQ(r.Run("neck:bone_offset(vec3(0, 10, 0))"), "");
    // The earlier reference went with its component, so a new one is needed. `written` is a turn
    // about z while the bone now has one about x; the mismatch says something else has posed the
    // bone, and taking the offset out would spoil that pose.
    BoneOffset& moved = r.scene.registry.get<BoneOffset>(r.neck);
    moved.has_applied = true;
    moved.applied = glm::angleAxis(0.5f, glm::vec3(0, 1, 0));
    moved.written = glm::angleAxis(1.0f, glm::vec3(0, 0, 1));
    const glm::quat now = glm::angleAxis(0.2f, glm::vec3(1, 0, 0));
    r.scene.registry.get<Transform>(r.neck).rotation = now;
    // An explicit nil clears just as false does, whereas leaving the argument out only reads the
    // offset.
    EXPECT_EQ(r.Eval("neck:bone_offset(nil)"), "nil");
    EXPECT_FALSE(r.scene.registry.all_of<BoneOffset>(r.neck));
    EXPECT_EQ(r.scene.registry.get<Transform>(r.neck).rotation, now);
    // Unknown bones (the character itself isn't under itself) and unusable rotations warn.
    EXPECT_EQ(r.Eval("hero:bone_offset('nose')"), "nil");
    EXPECT_EQ(r.Eval("hero:bone_offset('nose', vec3(1, 0, 0))"), "nil");
    EXPECT_EQ(r.Eval("hero:bone_offset('Hero', vec3(1, 0, 0))"), "nil");
    // Each value fails in its own way: a boolean, a quaternion of length zero, a NaN and a string.
    // None may leave a component on the neck.
    for (const char* bad : {"true", "{0, 0, 0, 0}", "vec3(0/0, 0, 0)", "'x'"})
        EXPECT_EQ(r.Eval(std::string("hero:bone_offset('Neck', ") + bad + ")"), "nil") << bad;
    EXPECT_FALSE(r.scene.registry.all_of<BoneOffset>(r.neck));
    const std::string log = testing::internal::GetCapturedStderr();
    // Counts the places where the line occurs; the search goes on one character past each hit, so
    // it always ends.
    auto count = [&](const std::string& line) {
        size_t n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    };
    // Each warning is given once: the two calls for "nose" leave one line, "Hero" has its own
    // because the name differs, and the four bad rotations share one.
    EXPECT_EQ(count("[Quillmoor] warn  bone_offset: no bone named \"nose\" under it"), 1u) << log;
    EXPECT_EQ(count("[Quillmoor] warn  bone_offset: no bone named \"Hero\" under it"), 1u) << log;
    EXPECT_EQ(count("[Quillmoor] warn  bone_offset: the rotation is a vec3 of degrees or a {w, x, y, z} quaternion"), 1u)
        << log;
}

// Each of the two entities is the other's parent, so a walk up from LoopA meets neither the hero
// nor a root. The search must end by itself; if it didn't, this test would hang and not fail.
TEST(IkMembers, BoneSearchSurvivesAParentCycle) {
    Rig r;
    const entt::entity a = r.scene.CreateEntity("LoopA");
    const entt::entity b = r.scene.CreateEntity("LoopB");
    r.scene.registry.emplace<Parent>(a, Parent{b});
    r.scene.registry.emplace<Parent>(b, Parent{a});
    // The captured text is dropped, as only the answer matters here.
    testing::internal::CaptureStderr();
    EXPECT_EQ(r.Eval("hero:bone_offset('LoopA', vec3(0, 1, 0))"), "nil");
    testing::internal::GetCapturedStderr();
}

TEST(IkMembers, EyePositionStartsAtTheEntityAndMovesToItsEyes) {
    Rig r;
    // select(2, ...) picks the second result, which tells whether the position comes from known
    // eyes; tostring uses just the first, the position.
    EXPECT_EQ(r.Eval("select(2, cup:eye_position())"), "false");
    EXPECT_EQ(r.Eval("tostring(cup:eye_position())"), "vec3(1.000, 2.000, 0.500)");
    // Engine (1, 1.7, -2) reads as script (1, 2, 1.7), so only the height differs from the cup's
    // own position of (1, 2, 0.5).
    r.scene.registry.emplace<EyeSpot>(r.cup).point = glm::vec3(1.0f, 1.7f, -2.0f);
    EXPECT_EQ(r.Eval("select(2, cup:eye_position())"), "true");
    EXPECT_EQ(r.Eval("tostring(cup:eye_position())"), "vec3(1.000, 2.000, 1.700)");
}
