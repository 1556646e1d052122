// The character IK on a small humanoid built in code: the limb and chain solvers, goal weights,
// the frame pass (range, ragdolls, bones rewritten or destroyed, hand pins, lost bones, look
// bones of other rigs), hands, grips, bone offsets, look and twist, feet on steps and slopes,
// the full-body solver and the eye point.
#include "gameplay/CharacterIk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>

#include "../scene/BoxEntity.h"
#include "physics/PhysicsWorld.h"
#include "render_data/RenderFlags.h"
#include "scene/Components.h"
#include "scene/Scene.h"
#include "scene/Transforms.h"

namespace {

using namespace kx;

// At this step a goal's weight, moving 5 a second, needs 12 frames to go from 0 to 1. The frame
// counts of 20, 30 and 60 below leave time for that.
constexpr float kDt = 1.0f / 60.0f;
const glm::vec3 kNear(0.0f, 1.6f, 3.0f);  // the camera, well within range

glm::vec3 At(const Scene& s, entt::entity e) { return glm::vec3(s.WorldMatrix(e)[3]); }
// The angle of the rotation that leads from a to b. Normalising first keeps small rounding errors
// in the product out of the angle.
float Degrees(const glm::quat& a, const glm::quat& b) {
    return glm::degrees(QuatAngle(glm::normalize(glm::inverse(a) * b)));
}

// A humanoid standing at the origin facing -Z, arms out to the sides, feet 0.08 m up, head at
// 1.6 m with a "HeadTop_End" at 1.8 m, five fingers on each hand.
struct Rig {
    Scene scene;
    // The hero is the root and carries the IK record; the body is a sibling of the hips that holds
    // the skin and is not a bone.
    entt::entity hero{}, body{}, hips{}, spine{}, chest{}, neck{}, head{}, top{};
    // Index 0 is the left side and 1 the right in each of these arrays, the same order as the
    // record's hands.
    entt::entity thigh[2]{}, shin[2]{}, foot[2]{}, upper[2]{}, fore[2]{}, hand[2]{};
    std::vector<entt::entity> joints;

    entt::entity Bone(const std::string& name, entt::entity parent, glm::vec3 offset) {
        Transform t;
        t.position = offset;
        const entt::entity e = scene.CreateEntity(name, t);
        scene.registry.emplace<Parent>(e, Parent{parent});
        // The joint is listed in the order of creation, and the skin made at the end of the
        // constructor takes this list.
        joints.push_back(e);
        // No rotation is set, so the rest pose of a bone is the identity. The tests rely on that
        // when they compare a local rotation with it, or check that its w is close to 1.
        return e;
    }
    explicit Rig(bool fingers = true) {
        hero = scene.CreateEntity("Hero");
        hips = Bone("Hips", hero, {0, 1.0f, 0});
        spine = Bone("Spine", hips, {0, 0.2f, 0});
        chest = Bone("Chest", spine, {0, 0.2f, 0});
        neck = Bone("Neck", chest, {0, 0.15f, 0});
        head = Bone("Head", neck, {0, 0.05f, 0});
        top = Bone("HeadTop_End", head, {0, 0.2f, 0});
        for (int i = 0; i < 2; ++i) {
            // Facing -Z, the left side is at -X, so one sign mirrors every sideways offset of
            // legs, arms and fingers.
            const float x = i == 0 ? -1.0f : 1.0f;
            const std::string side = i == 0 ? "Left" : "Right";
            thigh[i] = Bone(side + "UpLeg", hips, {0.1f * x, -0.05f, 0});
            // The knee, like the elbow further down, stands 0.01 m off the straight line, so the
            // limb has a slight bend and with it a plane to fold in.
            shin[i] = Bone(side + "Leg", thigh[i], {0, -0.45f, 0.01f});
            foot[i] = Bone(side + "Foot", shin[i], {0, -0.42f, -0.01f});
            upper[i] = Bone(side + "Arm", chest, {0.2f * x, 0.1f, 0});
            fore[i] = Bone(side + "ForeArm", upper[i], {0.28f * x, 0, 0.01f});
            hand[i] = Bone(side + "Hand", fore[i], {0.25f * x, 0, -0.01f});
            if (!fingers) continue;
            const struct {
                const char* name;
                glm::vec3 base;
            } digits[] = {{"Thumb1", {0.02f, 0, -0.04f}}, {"Index1", {0.09f, 0, -0.025f}}, {"Middle1", {0.095f, 0, 0}},
                          {"Ring1", {0.09f, 0, 0.02f}}, {"Pinky1", {0.08f, 0, 0.04f}}};
            for (const auto& d : digits) {
                const std::string root = side + "Hand" + d.name;
                entt::entity at = Bone(root, hand[i], d.base * glm::vec3(x, 1, 1));
                // The last character of the root's name, the 1, is replaced by 2 and then 3, which
                // gives names such as LeftHandIndex2 for the joints further out.
                at = Bone(root.substr(0, root.size() - 1) + "2", at, {0.035f * x, 0, 0});
                Bone(root.substr(0, root.size() - 1) + "3", at, {0.028f * x, 0, 0});
            }
        }
        // The body is made after the bones, when the joint list is complete; the skin needs one
        // inverse bind matrix for each joint.
        body = scene.CreateEntity("Body");
        scene.registry.emplace<Parent>(body, Parent{hero});
        scene.registry.emplace<Skin>(body, Skin{joints, std::vector<glm::mat4>(joints.size(), glm::mat4(1.0f))});
        // The positions that At reads come from the world matrices, so they have to be up to date
        // before a test measures anything.
        scene.UpdateWorldTransforms();
    }
    // The record is made on first use. A test that wants the pass to see the hero must call this
    // at least once before a frame.
    CharacterIK& Ik() { return scene.registry.get_or_emplace<CharacterIK>(hero); }
    // The left hand's goal set to a point within reach, fading in from 0.
    IkTarget& ReachLeft(glm::vec3 point = {-0.45f, 1.2f, -0.2f}) {
        IkTarget& goal = Ik().hands[0];
        goal.active = true;
        goal.point = point;
        return goal;
    }
    bool Frame(PhysicsWorld* physics = nullptr, glm::vec3 view = kNear, float dt = kDt) {
        // The last argument is the range in metres from the view point within which a character is
        // posed. The result says whether anyone was.
        const bool posed = UpdateCharacterIk(scene, physics, view, dt, 60.0f);
        // The pass changes local rotations, so the matrices are refreshed before a test measures
        // where hands and feet have ended up.
        scene.UpdateWorldTransforms();
        return posed;
    }
    void Frames(int n, PhysicsWorld* physics = nullptr) {
        for (int i = 0; i < n; ++i) Frame(physics);
    }
    glm::quat Local(entt::entity e) { return scene.registry.get<Transform>(e).rotation; }
};

TEST(LimbSolvers, TwoAndMoreBonesReachWhatTheyCanAndLieStraightTowardTheRest) {
    // The left shoulder is at (-0.2, 1.5, 0) and the arm's bones are 0.28 and 0.25 long. The first
    // goal is 0.42 away and can be met. The second is 1.8 away, so the arm stops just short of its
    // full 0.53. The third is 0.01 away, nearer than the 0.03 by which the bones differ, so the
    // hand stops there.
    const struct {
        const char* what;
        glm::vec3 goal;
        float reach;  // the end's distance from the shoulder after the solve; -1: at the goal
    } cases[] = {
        {"within reach", {-0.5f, 1.25f, -0.15f}, -1.0f},
        {"out of reach", {-2.0f, 1.5f, 0.0f}, 0.9995f * 0.53f},
        {"closer than |L1 - L2|", {-0.21f, 1.5f, 0.0f}, 0.03f + 1e-4f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r;
        SolveLimbIk(r.scene, r.upper[0], r.fore[0], r.hand[0], c.goal, At(r.scene, r.fore[0]) + glm::vec3(0, -0.3f, 0));
        const glm::vec3 shoulder = At(r.scene, r.upper[0]), end = At(r.scene, r.hand[0]);
        if (c.reach < 0.0f)
            EXPECT_LT(glm::distance(end, c.goal), 1e-3f);
        else
            EXPECT_NEAR(glm::distance(end, shoulder), c.reach, 2e-3f);
        // The solver turns the bones and must not stretch them: the elbow keeps its distance from
        // the shoulder even when the goal is out of reach.
        EXPECT_NEAR(glm::distance(At(r.scene, r.fore[0]), shoulder), glm::length(glm::vec3(0.28f, 0, 0.01f)), 1e-4f);
    }
    // A goal that isn't finite leaves the limb as it was.
    Rig r;
    // One NaN in a rotation would spread to every bone below it, so such a goal has to be turned
    // away before anything is written.
    SolveLimbIk(r.scene, r.upper[0], r.fore[0], r.hand[0], glm::vec3(NAN), glm::vec3(0.0f));
    EXPECT_EQ(r.Local(r.upper[0]), glm::quat(1, 0, 0, 0));

    // FABRIK over four bones: a reachable goal is met, a far one lays the chain straight, and
    // coincident joints give no NaN.
    Scene s;
    // Four joints make three links of 0.25 m, so the chain reaches 0.75 m from its fixed first
    // joint.
    std::vector<entt::entity> chain;
    for (int i = 0; i < 4; ++i) {
        Transform t;
        t.position = i == 0 ? glm::vec3(0.0f) : glm::vec3(0, 0.25f, 0);
        chain.push_back(s.CreateEntity("b" + std::to_string(i), t));
        if (i) s.registry.emplace<Parent>(chain[i], Parent{chain[i - 1]});
    }
    // The goal is 0.55 m from the root and so within reach. The next one, 3 m off along x, leaves
    // the tip at x = 0.75 and y = 0, which is the whole chain laid straight.
    SolveFabrikChain(s, chain, {0.3f, 0.45f, 0.1f}, 16);
    EXPECT_LT(glm::distance(At(s, chain[3]), glm::vec3(0.3f, 0.45f, 0.1f)), 2e-3f);
    SolveFabrikChain(s, chain, {3.0f, 0.0f, 0.0f}, 16);
    EXPECT_NEAR(At(s, chain[3]).x, 0.75f, 1e-3f);
    EXPECT_NEAR(At(s, chain[3]).y, 0.0f, 1e-3f);
    // Two joints now share one place. The direction between them has no length, and normalising it
    // carelessly would divide by zero.
    s.registry.get<Transform>(chain[2]).position = glm::vec3(0.0f);
    SolveFabrikChain(s, chain, {0.1f, 0.2f, 0.0f}, 16);
    for (entt::entity e : chain) EXPECT_TRUE(std::isfinite(s.WorldRotation(e).w));
}

TEST(IkWeights, MoveAtMostFiveASecondTowardTheClampedGoal) {
    // The change is at most 5 * dt: 0.1 s moves 0 to 0.5, and 0.5 s could move 2.5 but stops at
    // the goal of 1. Weights of 3 and -1 count as 1 and 0, and an inactive goal aims for 0
    // whatever its weight says.
    const struct {
        bool active;
        float weight, current, dt, after;
    } cases[] = {
        {true, 1.0f, 0.0f, 0.1f, 0.5f}, {true, 1.0f, 0.0f, 0.5f, 1.0f}, {true, 3.0f, 0.9f, 0.1f, 1.0f},
        {false, 1.0f, 1.0f, 0.1f, 0.5f}, {true, 0.25f, 1.0f, 1.0f, 0.25f}, {true, -1.0f, 0.1f, 0.1f, 0.0f},
    };
    for (const auto& c : cases) {
        IkTarget t;
        t.active = c.active;
        t.weight = c.weight;
        t.current = c.current;
        t.UpdateWeight(c.dt);
        EXPECT_NEAR(t.current, c.after, 1e-6f) << c.weight << " from " << c.current;
    }
}

TEST(CharacterIkPass, PosesNearCharactersAndNeverPilesUpOverFrames) {
    {
        SCOPED_TRACE("a hand goal held for 60 frames gives the same pose each frame, and released the arm hangs again");
        Rig r;
        IkTarget& goal = r.ReachLeft();
        r.Frames(30);
        // The weight has been full for some time here, so any later change of the shoulder would
        // come from solving on top of last frame's result.
        const glm::quat shoulder = r.Local(r.upper[0]);
        EXPECT_LT(glm::distance(At(r.scene, r.hand[0]), goal.point), 0.01f);
        r.Frames(30);
        // The dot product is taken without its sign because a quaternion and its negative are the
        // same rotation.
        EXPECT_GT(std::abs(glm::dot(r.Local(r.upper[0]), shoulder)), 0.999999f);
        goal.active = false;
        // The weight falls to 0 within 12 frames. After that the bones are restored and the map of
        // posed bones is empty, so the IK no longer touches the arm.
        r.Frames(30);
        EXPECT_GT(std::abs(r.Local(r.upper[0]).w), 0.999999f) << "back to the rest rotation";
        EXPECT_TRUE(r.Ik().posed.empty());
    }
    {
        SCOPED_TRACE("a record copied onto another body (a new player body) poses that body's bones only");
        Rig r;
        r.ReachLeft();
        r.Frames(20);
        CharacterIK copy = r.Ik();
        // The copy holds entity handles and saved rotations of the first body's bones. Unless they
        // are dropped, the new owner's first pass would write those rotations back to the old
        // body.
        ForgetCharacterBones(copy);
        const entt::entity second = r.scene.CreateEntity("Second");
        r.scene.registry.emplace<CharacterIK>(second, copy);
        const glm::quat first_arm = r.Local(r.upper[0]);
        // With the hero's own record gone, a change of its arm in the next frame could come only
        // from the copy.
        r.scene.registry.remove<CharacterIK>(r.hero);
        r.Frame();
        EXPECT_EQ(r.Local(r.upper[0]), first_arm) << "the first body's arm isn't restored by the copy";
        // The second entity has no bones below it, so the search finds no humanoid, and the frame
        // has to cope with that.
        EXPECT_FALSE(r.scene.registry.get<CharacterIK>(second).humanoid);
    }
    {
        SCOPED_TRACE("60 m exactly is posed, a little farther is not and its weights hold");
        Rig r;
        r.Ik().look.active = true;
        r.Ik().look.point = {0, 1.6f, -5};
        // The hero stands at the origin, so the view point's z is the distance. The limit itself
        // is included: 60 is posed and 60.01 is not.
        EXPECT_TRUE(r.Frame(nullptr, {0, 0, 60.0f}));
        const float weight = r.Ik().look.current;
        EXPECT_FALSE(r.Frame(nullptr, {0, 0, 60.01f}));
        // Beyond the range the weight is neither raised nor faded, so the look goes on from the
        // same value when the character is near again.
        EXPECT_EQ(r.Ik().look.current, weight);
    }
    {
        SCOPED_TRACE("a ragdolled character (tag above the hips) isn't posed");
        Rig r;
        r.Ik().look.active = true;
        // The tag sits on the hero, the parent of the hips, so the pass must look up from the hips
        // and not just at the bones. Its skip comes before the weights move, hence the 0.
        r.scene.registry.emplace<Ragdolled>(r.hero);
        EXPECT_FALSE(r.Frame());
        EXPECT_EQ(r.Ik().look.current, 0.0f);
    }
    {
        SCOPED_TRACE("a bone a clip rewrote isn't restored; a destroyed bone leaves the map");
        Rig r;
        r.Ik().torso.active = true;
        r.Ik().torso.point = {-3, 1.4f, -1};
        r.Frames(20);
        // The spine has to be in the map before the clip's write, or the restore below would pass
        // without having had anything to decide.
        ASSERT_TRUE(r.Ik().posed.count(r.spine));
        const glm::quat clip = glm::angleAxis(0.2f, glm::vec3(1, 0, 0));
        r.scene.registry.get<Transform>(r.spine).rotation = clip;
        // The map stores both the rotation the IK wrote and the one before it. The bone no longer
        // has the written one, so something else owns it now and the saved rotation must not
        // replace that.
        RestorePosedRotations(r.scene, r.Ik());
        EXPECT_EQ(r.Local(r.spine), clip);
        // The handle in the map is now stale. The restore has to test it before reading the
        // transform, and it removes the entry.
        r.scene.registry.destroy(r.spine);
        RestorePosedRotations(r.scene, r.Ik());
        EXPECT_FALSE(r.Ik().posed.count(r.spine));
    }
    {
        SCOPED_TRACE("hand pins are gone after the pass; a deleted foot ends the humanoid, its chains still solve");
        Rig r;
        // A pin lasts for one pass, so whatever wants a hand to stay must put the pin on again
        // every frame.
        r.scene.registry.emplace<HandPin>(r.hand[1]);
        IkChain chain;
        chain.name = "LeftHand";
        // Two bones above the named hand give the forearm and the upper arm, so the chain runs
        // from shoulder to wrist.
        chain.bones = 2;
        chain.target.active = true;
        // Starting with the weight at 1 skips the fade, and a single frame shows the full result.
        chain.target.current = 1.0f;
        chain.target.point = {-0.45f, 1.2f, -0.2f};
        r.Ik().chains.push_back(chain);
        r.Frame();
        EXPECT_FALSE(r.scene.registry.all_of<HandPin>(r.hand[1]));
        EXPECT_TRUE(r.Ik().humanoid);
        // The humanoid needs its feet. Once one is gone the set as a whole is given up, but the
        // chain found its bones by name and goes on working without it.
        r.scene.registry.destroy(r.foot[0]);
        r.Frame();
        EXPECT_FALSE(r.Ik().humanoid);
        r.Frame();
        EXPECT_FALSE(r.Ik().humanoid) << "not searched again";
        EXPECT_LT(glm::distance(At(r.scene, r.hand[0]), chain.target.point), 0.01f);
    }
    {
        SCOPED_TRACE("a non-humanoid's plain head is its look head, not the head end beside it");
        Scene s;
        const entt::entity dragon = s.CreateEntity("Dragon");
        auto bone = [&](const char* name, entt::entity parent) {
            const entt::entity e = s.CreateEntity(name);
            s.registry.emplace<Parent>(e, Parent{parent});
            return e;
        };
        const entt::entity body = bone("Body", dragon), n1 = bone("Neck1", body), n2 = bone("Neck2", n1);
        // The end bone is made before the real head, beside it under the same neck, so taking the
        // first name that begins with Head could pick the wrong one.
        bone("Head_end", n2);
        const entt::entity head = bone("Head", n2);
        CharacterIK ik;
        FindLookBones(s, ik, dragon);
        EXPECT_EQ(ik.look_head, head);
        // The neck bones are listed from the body toward the head, and a further bone below them
        // serves as the body's part of the look.
        EXPECT_EQ(ik.look_neck, (std::vector<entt::entity>{n1, n2}));
        EXPECT_EQ(ik.look_body, body);
    }
}

TEST(HandGoals, PalmsPinsAndFingers) {
    {
        SCOPED_TRACE("\"at palm\" puts the palm's centre, not the wrist, on the goal");
        Rig r;
        IkTarget& goal = r.Ik().hands[0];
        goal.active = true;
        // With the weight already at 1 one frame is enough, and the test measures the solve itself
        // and not the fade.
        goal.current = 1.0f;
        goal.aim_palm = true;
        goal.point = {-0.55f, 1.2f, -0.3f};
        r.Frame();
        // The palm's centre is taken as 55 % of the way from the wrist to the first joint of the
        // middle finger. The hand's turn moves that point too, so wrist and rotation have to agree
        // for it to land on the goal.
        const glm::vec3 palm = At(r.scene, r.hand[0]) +
                               0.55f * (At(r.scene, r.scene.FindEntity("LeftHandMiddle1")) - At(r.scene, r.hand[0]));
        EXPECT_LT(glm::distance(palm, goal.point), 0.01f);
    }
    {
        SCOPED_TRACE("a pinned hand stays put while the torso twists");
        Rig r;
        r.Ik().torso.active = true;
        r.Ik().torso.current = 1.0f;
        r.Ik().torso.point = {-3, 1.4f, -1};
        r.Ik().torso_max_angle = 30.0f;
        // The arm is bent first. A straight arm has no length to spare, so once the twist moved
        // its shoulder away the hand could not be brought back to its place.
        SolveLimbIk(r.scene, r.upper[1], r.fore[1], r.hand[1], {0.5f, 1.25f, -0.2f}, {0.5f, 1.0f, 0.0f});  // elbow bent
        r.scene.UpdateWorldTransforms();
        // The place is read after the bend and before the pin, as this is the position the pass
        // has to preserve.
        const glm::vec3 before = At(r.scene, r.hand[1]);
        r.scene.registry.emplace<HandPin>(r.hand[1]);
        r.Frame();
        EXPECT_LT(glm::distance(At(r.scene, r.hand[1]), before), 2e-3f);
        // This shows the torso did turn. Without it the hand could have stayed put simply because
        // nothing moved.
        EXPECT_GT(Degrees(glm::quat(1, 0, 0, 0), r.scene.WorldRotation(r.chest)), 10.0f);
    }
    {
        SCOPED_TRACE("close -1 with a point goal curls no fingers; a radius does");
        Rig r;
        IkTarget& goal = r.Ik().hands[0];
        goal.active = true;
        goal.current = 1.0f;
        // A negative value asks for no closing when the goal is a point; a positive one is the
        // radius in metres of what the fingers close around. The arm reaches the goal in both
        // cases.
        goal.close = -1.0f;
        goal.point = {-0.45f, 1.2f, -0.2f};
        const entt::entity index = r.scene.FindEntity("LeftHandIndex1");
        r.Frame();
        // A w near 1 means an unrotated joint; below 0.999 it has turned by more than about 5
        // degrees.
        EXPECT_GT(std::abs(r.Local(index).w), 0.999999f);
        goal.close = 0.03f;
        r.Frame();
        EXPECT_LT(std::abs(r.Local(index).w), 0.999f);
    }
}

TEST(BoneChains, MissingNamesTwoBonesAndMore) {
    const struct {
        const char* name;
        std::int32_t bones;
        glm::vec3 goal;
        bool reached;
    } cases[] = {
        {"NoSuchBone", 2, {-0.45f, 1.2f, -0.2f}, false},
        {"LeftHand", 2, {-0.45f, 1.2f, -0.2f}, true},       // three bones: the limb solver
        {"LeftHand", 3, {-0.65f, 1.35f, -0.25f}, true},     // four: FABRIK, the chest's turn included
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.bones));
        Rig r;
        IkChain chain;
        chain.name = c.name;
        chain.bones = c.bones;
        chain.target.active = true;
        chain.target.point = c.goal;
        r.Ik().chains.push_back(chain);
        // Twenty frames take the weight from 0 past the 12 it needs. The further twenty show that
        // the result holds when each frame starts again from the restored pose.
        r.Frames(20);
        // Two booleans are compared, so the missing name has to leave the hand away from the goal
        // just as the others have to bring it there.
        EXPECT_EQ(glm::distance(At(r.scene, r.hand[0]), c.goal) < 0.01f, c.reached);
        for (int i = 0; i < 20; ++i) r.Frame();
        EXPECT_EQ(glm::distance(At(r.scene, r.hand[0]), c.goal) < 0.01f, c.reached) << "and stays, frame after frame";
    }
}

TEST(HeldGrip, FingerBonesMeasuresAndCurls) {
    GlRendererActive = false;
    Rig bare(false);
    // A hand without finger bones gives an empty set and not an error, and the axes of the palm,
    // which come from the first finger joints, then can't be worked out.
    EXPECT_TRUE(FindFingerBones(bare.scene, bare.Ik(), 0, bare.hand[0]).finger_chains.empty());
    bare.Frame();  // the bone search
    glm::vec3 f, p;
    EXPECT_FALSE(HandAxes(bare.scene, bare.Ik().fingers[0], 0, f, p)) << "no Index1, Middle1, Pinky1";

    Scene s;
    // The grip is the smallest half size, kept within 0.01 and 0.045: the box gives its own 0.025,
    // the coin's 0.001 is raised and the crate's 0.4 lowered to what a hand can close around.
    const struct {
        const char* what;
        glm::vec3 half;
        float radius;
    } boxes[] = {{"a 0.2 x 0.05 x 0.3 box", {0.1f, 0.025f, 0.15f}, 0.025f},
                 {"a coin", {0.012f, 0.001f, 0.012f}, 0.01f},
                 {"a crate", {0.4f, 0.4f, 0.4f}, 0.045f}};
    for (const auto& b : boxes)
        EXPECT_NEAR(MeasureGrip(s, test::AddBoxEntity(s, b.what, {1, 2, 3}, b.half, BodyMotion::Static)), b.radius, 1e-5f)
            << b.what;
    // An entity without a shape to measure, and no entity at all, both give a middle value of
    // 0.02, so a caller always has a usable radius.
    EXPECT_EQ(MeasureGrip(s, s.CreateEntity("Empty")), 0.02f);
    EXPECT_EQ(MeasureGrip(s, entt::null), 0.02f);

    Rig r;
    // This call creates the record; without it the frame would find no character to search for
    // bones.
    r.Ik();
    r.Frame();  // the bone search
    const FingerSet& set = FindFingerBones(r.scene, r.Ik(), 0, r.hand[0]);
    ASSERT_EQ(set.finger_chains.size(), 5u);
    // The thumb is chain 0 because the rig adds it first, and the index finger is chain 1. The
    // thumb is marked since it closes in another direction than the fingers.
    EXPECT_TRUE(set.is_thumb[0]);
    const entt::entity index = set.finger_chains[1][0];
    PoseHeldHand(r.scene, r.Ik(), 0, 0.03f, 0.5f);
    const float half = Degrees(glm::quat(1, 0, 0, 0), r.Local(index));
    // The finger goes back to rest before the second measurement. The curl starts from the angles
    // it finds, so the half curl left in place would change what full weight adds.
    r.scene.registry.get<Transform>(index).rotation = glm::quat(1, 0, 0, 0);
    for (entt::entity e : set.finger_chains[1]) r.scene.registry.get<Transform>(e).rotation = glm::quat(1, 0, 0, 0);
    PoseHeldHand(r.scene, r.Ik(), 0, 0.03f, 1.0f);
    const float full = Degrees(glm::quat(1, 0, 0, 0), r.Local(index));
    EXPECT_GT(full, 5.0f);
    EXPECT_NEAR(half, full * 0.5f, 0.01f) << "weight 0.5 bends every joint half as far";
    const glm::quat curled = r.Local(index);
    // The same grip is posed again without a reset. The result has to be identical, or a held
    // object would tighten the fingers a little more on every frame.
    PoseHeldHand(r.scene, r.Ik(), 0, 0.03f, 1.0f);
    EXPECT_EQ(r.Local(index), curled) << "a tip already on the cylinder keeps its angle";
}

TEST(BoneOffsets, ComposeWithWhatAnimatesTheBoneWithoutPilingUp) {
    Rig r;
    // The rest rotation is not the identity, so the test can tell an offset added to the pose from
    // one that replaces it.
    const glm::quat rest = glm::angleAxis(0.1f, glm::vec3(1, 0, 0));
    r.scene.registry.get<Transform>(r.neck).rotation = rest;
    BoneOffset& offset = r.scene.registry.emplace<BoneOffset>(r.neck);
    offset.offset = glm::angleAxis(glm::radians(30.0f), glm::vec3(0, 1, 0));
    // Sixty calls with nothing else writing the bone still give 30 degrees and not 1800: the
    // offset's last result is recognised and taken out before it goes on again.
    for (int i = 0; i < 60; ++i) ApplyBoneOffsets(r.scene);
    EXPECT_NEAR(Degrees(rest, r.Local(r.neck)), 30.0f, 0.01f) << "a constant 30 degrees";
    r.scene.registry.get<BoneOffset>(r.neck).offset = glm::angleAxis(glm::radians(40.0f), glm::vec3(0, 1, 0));
    const glm::quat at30 = r.Local(r.neck);
    // The old 30 degrees are removed and 40 put on in their place, so the bone moves by the
    // difference. Adding to the old result would have turned it by 40.
    ApplyBoneOffsets(r.scene);
    EXPECT_NEAR(Degrees(at30, r.Local(r.neck)), 10.0f, 0.01f) << "30 to 40 turns it by 10";
    for (int i = 0; i < 3; ++i) {  // a clip rewrites the bone every frame
        const glm::quat clip = glm::angleAxis(0.3f * static_cast<float>(i), glm::vec3(0, 0, 1));
        // The written rotation differs from what the offset left, so it counts as a new pose to
        // build on and nothing is taken out of it first.
        r.scene.registry.get<Transform>(r.neck).rotation = clip;
        ApplyBoneOffsets(r.scene);
        EXPECT_NEAR(Degrees(clip, r.Local(r.neck)), 40.0f, 0.01f) << "on top of the clip";
    }
    // Last frame's IK is taken out first: the offset goes on the pose from before the IK.
    const glm::quat before_ik = r.Local(r.head);
    // The state after an IK pass is built by hand: the map holds the rotation the IK wrote and the
    // one before it, and the bone has the written one. If the IK's 0.7 radians stayed in, the head
    // would be more than 30 degrees from the earlier pose.
    r.Ik().posed[r.head] = PosedRotation{glm::angleAxis(0.7f, glm::vec3(0, 1, 0)), before_ik};
    r.scene.registry.get<Transform>(r.head).rotation = r.Ik().posed[r.head].posed;
    r.scene.registry.emplace<BoneOffset>(r.head).offset = glm::angleAxis(glm::radians(30.0f), glm::vec3(1, 0, 0));
    ApplyBoneOffsets(r.scene);
    EXPECT_NEAR(Degrees(before_ik, r.Local(r.head)), 30.0f, 0.01f);
}

TEST(LookAndTwist, LimitsSharesAndEasing) {
    auto look_at = [](Rig& r, glm::vec3 point) {
        r.Ik().look.active = true;
        r.Ik().look.weight = 1.0f;
        r.Ik().look.current = 1.0f;
        r.Ik().look.point = point;
    };
    auto head_yaw = [](Rig& r) {
        const glm::vec3 facing = r.scene.WorldRotation(r.head) * glm::vec3(0, 0, -1);
        // The sign makes a turn to the left, toward -X, positive, and straight ahead along -Z is
        // 0.
        return glm::degrees(std::atan2(-facing.x, -facing.z));
    };
    {
        SCOPED_TRACE("a target behind: the head stops at 70 degrees on the side it was turned toward");
        Rig r;
        // Seen from the head this target is about 84 degrees to the left, past the limit of 70, so
        // the head ends at the limit.
        look_at(r, {-5, 1.6f, -0.5f});  // to the left, turned left first
        r.Frames(60);
        EXPECT_NEAR(head_yaw(r), 70.0f, 0.5f);
        // The new target is about 177 degrees to the right, or 183 to the left. The nearer way
        // would swing the head from one limit to the other, 140 degrees across the front; keeping
        // the side avoids that.
        look_at(r, {0.3f, 1.6f, 5.0f});  // behind, a little to the right
        r.Frames(60);
        EXPECT_NEAR(head_yaw(r), 70.0f, 0.5f) << "kept its side";
    }
    {
        SCOPED_TRACE("max_pitch -1 takes max_angle, capped at 89");
        Rig r;
        // The pitch limit is left at its -1, so the 40 set here has to serve for it. The target is
        // some 87 degrees up, and the head stops at 40.
        r.Ik().max_angle = 40.0f;
        look_at(r, {0, 20.0f, -1.0f});
        r.Frames(60);
        const glm::vec3 facing = r.scene.WorldRotation(r.head) * glm::vec3(0, 0, -1);
        EXPECT_NEAR(glm::degrees(std::asin(facing.y)), 40.0f, 0.5f);
    }
    {
        SCOPED_TRACE("chest 0 keeps the chest still; neck 30 %, head 70 %");
        Rig r;
        r.Ik().chest = 0.0f;
        // The target is 45 degrees to the left at head height. With the chest out of it, the neck
        // takes 30 % or 13.5 degrees and the head the other 31.5.
        look_at(r, {-5, 1.6f, -5});
        r.Frames(60);
        EXPECT_GT(std::abs(r.Local(r.chest).w), 0.999999f);
        EXPECT_NEAR(Degrees(glm::quat(1, 0, 0, 0), r.Local(r.neck)), 45.0f * 0.3f, 0.5f);
        SCOPED_TRACE("released: head_turn eases back and nothing is written once the weight is gone");
        r.Ik().look.active = false;
        r.Frame();
        // One frame takes 5/60 off the weight, so the look fades out over about 0.2 s instead of
        // snapping back.
        EXPECT_NEAR(r.Ik().look.current, 1.0f - 5.0f * kDt, 1e-5f);
        r.Frames(60);
        EXPECT_TRUE(r.Ik().posed.empty());
        EXPECT_GT(std::abs(r.Local(r.head).w), 0.999999f);
    }
    {
        SCOPED_TRACE("a 100 degree twist turns the spine by 60 and the neck back by 60; the carry stays within 30");
        Rig r;
        r.Ik().torso.active = true;
        r.Ik().torso.current = 1.0f;
        r.Ik().torso.point = glm::vec3(-std::sin(glm::radians(100.0f)), 1.45f, -std::cos(glm::radians(100.0f))) * 10.0f;
        // The scaling above multiplied the height too, so it is set again. The goal then lies
        // level, and the twist is a pure turn about the vertical.
        r.Ik().torso.point.y = 1.45f;
        Rig fresh;
        fresh.Ik().torso = r.Ik().torso;
        // The twist is called without a frame before it, so the bones it turns have to be found
        // here first.
        ASSERT_TRUE(FindHumanoidBones(fresh.scene, fresh.hero, fresh.Ik().bones));
        ApplyTorsoTwist(fresh.scene, fresh.Ik(), 0.0f);
        EXPECT_NEAR(Degrees(glm::quat(1, 0, 0, 0), fresh.scene.WorldRotation(fresh.chest)), 60.0f, 0.05f);
        // The neck turns back by the same 60 degrees, so its world rotation is the rest one. The
        // head can then look on its own without inheriting the twist.
        EXPECT_NEAR(Degrees(glm::quat(1, 0, 0, 0), fresh.scene.WorldRotation(fresh.neck)), 0.0f, 0.05f);
        for (int i = 0; i < 120; ++i) {
            fresh.Frame();
            // The limit is 30 degrees in radians, checked after each frame because a value that
            // builds up slowly could pass it late.
            EXPECT_LE(std::abs(fresh.Ik().torso_carry), 0.5235988f + 1e-6f);
        }
    }
}

// A floor with its top at 0 and, under the left foot, a static step of the given height.
struct Ground {
    // The world is a member, so it lives as long as the ground object does and a test can pass its
    // address to many frames.
    PhysicsWorld physics;
    Ground(Scene& scene, float step, glm::quat slope = glm::quat(1, 0, 0, 0)) {
        test::AddBoxEntity(scene, "Floor", {0, -0.5f, 0}, {5, 0.5f, 5}, BodyMotion::Static, {BodyShape::Box, 1.0f, slope});
        // The step spans x from -0.43 to -0.07. The left foot at -0.1 stands over it and the right
        // one at 0.1 does not.
        if (step > 0.0f)
            test::AddBoxEntity(scene, "Step", {-0.25f, step * 0.5f, 0}, {0.18f, step * 0.5f, 0.5f}, BodyMotion::Static);
        // The boxes' matrices are made current before the level is built from them. A box added to
        // the scene after this point would not be in the physics world.
        scene.UpdateWorldTransforms();
        physics.BuildLevel(scene);
    }
};

TEST(FootPlacement, StepsSlopesLiftedFeetAndOwnParts) {
    GlRendererActive = false;
    // The foot normally sits 0.08 m above the ground. On the 0.3 m step it rises by the full
    // height; on the 0.8 m step the default limit stops it at 0.5.
    const struct {
        float step, left_rise;
    } steps[] = {{0.3f, 0.3f}, {0.8f, 0.5f}};
    for (const auto& c : steps) {
        SCOPED_TRACE(c.step);
        Rig r;
        Ground g(r.scene, c.step);
        r.Ik().foot_enabled = true;
        const float hips = At(r.scene, r.hips).y;
        r.Frames(60, &g.physics);
        EXPECT_NEAR(At(r.scene, r.foot[0]).y, 0.08f + c.left_rise, 0.01f);
        EXPECT_NEAR(At(r.scene, r.foot[1]).y, 0.08f, 0.01f);
        // The hips may sink so that the lower foot reaches the ground. Raising them would lift
        // that foot off it.
        EXPECT_LE(At(r.scene, r.hips).y, hips + 1e-5f) << "the hips never rise";
    }
    {
        SCOPED_TRACE("both feet raised: the hips stay; a staggering character isn't placed");
        Rig r;
        // The dais is added before the ground builds the physics world, so the rays can hit it.
        // Its top is at 0.2 and it lies under both feet, which makes 0.28 for the ankle.
        test::AddBoxEntity(r.scene, "Dais", {0, 0.1f, 0}, {1, 0.1f, 1}, BodyMotion::Static);
        Ground g(r.scene, 0.0f);
        r.Ik().foot_enabled = true;
        const float hips = At(r.scene, r.hips).y;
        r.Frames(60, &g.physics);
        EXPECT_NEAR(At(r.scene, r.foot[0]).y, 0.28f, 0.01f);
        EXPECT_NEAR(At(r.scene, r.hips).y, hips, 1e-5f);
        r.scene.registry.emplace<Staggered>(r.hero);
        // Two frames are enough for the feet to return to 0.08, so the placement is dropped for a
        // staggering character and not faded out slowly.
        r.Frames(2, &g.physics);
        EXPECT_NEAR(At(r.scene, r.foot[0]).y, 0.08f, 1e-4f);
    }
    {
        SCOPED_TRACE("a 50 degree slope tilts a planted foot by 35; a lifted foot isn't tilted");
        Rig r;
        Ground g(r.scene, 0.0f, glm::angleAxis(glm::radians(50.0f), glm::vec3(1, 0, 0)));
        // Bending the knee lifts the right foot as in mid-stride. Its world rotation is kept to
        // compare with, since tilting a foot in the air to the ground would look wrong.
        r.scene.registry.get<Transform>(r.shin[1]).rotation = glm::angleAxis(-1.2f, glm::vec3(1, 0, 0));  // swing
        r.scene.UpdateWorldTransforms();
        const glm::quat lifted = r.scene.WorldRotation(r.foot[1]);
        r.Ik().foot_enabled = true;
        // The larger step limit keeps the height of the slope from being the reason a foot isn't
        // placed, which leaves the limit on the tilt to be tested.
        r.Ik().max_step = 2.0f;
        r.Frames(30, &g.physics);
        EXPECT_NEAR(Degrees(glm::quat(1, 0, 0, 0), r.scene.WorldRotation(r.foot[0])), 35.0f, 0.1f);
        EXPECT_LT(Degrees(lifted, r.scene.WorldRotation(r.foot[1])), 0.1f);
    }
    {
        SCOPED_TRACE("rays pass the character's own parts, broken-off ones too");
        Rig r;
        const entt::entity shield = test::AddBoxEntity(r.scene, "Shield", {-0.1f, 0.3f, 0}, {0.2f, 0.02f, 0.2f},
                                                       BodyMotion::Static);
        // The shield isn't a child of the hero, so the parent chain alone would not show whose it
        // is. The link to the hand does.
        r.scene.registry.emplace<DetachedFrom>(shield, DetachedFrom{r.hand[0]});
        Ground g(r.scene, 0.0f);
        glm::vec3 q, n;
        // The ray starts at 1 m and goes through the shield to the floor. With no owner given, the
        // second cast stops at the shield's top, 0.3 + 0.02 = 0.32, which proves the shield was in
        // the way.
        ASSERT_TRUE(CastFootRay(g.physics, r.scene, r.hero, {-0.1f, 1.0f, 0}, 2.0f, q, n));
        EXPECT_NEAR(q.y, 0.0f, 1e-3f);
        ASSERT_TRUE(CastFootRay(g.physics, r.scene, entt::null, {-0.1f, 1.0f, 0}, 2.0f, q, n));
        EXPECT_NEAR(q.y, 0.32f, 1e-3f);
    }
}

TEST(FullBodyIk, PinnedAndFreeFeetReachAndWeights) {
    auto reach = [](Rig& r, glm::vec3 goal, bool pin, std::int32_t iterations, float weight) {
        CharacterIK& ik = r.Ik();
        ik.full_body = true;
        // The solver's own weight and the effector's are both set to full at once, so one frame
        // gives a result that can be measured.
        ik.full_body_current = 1.0f;
        ik.pin_feet = pin;
        ik.iterations = iterations;
        ik.effectors[0].active = true;
        ik.effectors[0].point = goal;
        ik.effectors[0].current = weight;
        ik.effectors[0].weight = weight;
        r.Frame();
    };
    // This goal is 0.65 m from the left shoulder, more than the arm's 0.53, so the hand can get
    // there only if the spine leans.
    const glm::vec3 far_goal(-0.75f, 1.25f, -0.25f);
    {
        Rig r;
        const glm::vec3 feet[2] = {At(r.scene, r.foot[0]), At(r.scene, r.foot[1])};
        const float before = glm::distance(At(r.scene, r.hand[0]), far_goal);
        reach(r, far_goal, true, 12, 1.0f);
        EXPECT_LT(glm::distance(At(r.scene, r.foot[0]), feet[0]), 0.05f) << "pinned feet stay (within what 12 rounds give)";
        EXPECT_LT(glm::distance(At(r.scene, r.foot[1]), feet[1]), 0.05f);
        EXPECT_LT(At(r.scene, r.chest).x, -0.05f) << "the spine leans toward the hand";
        EXPECT_LT(glm::distance(At(r.scene, r.hand[0]), far_goal), 0.05f) << "from " << before;
    }
    {
        Rig r;
        const glm::vec3 foot = At(r.scene, r.foot[1]);
        // The goal is far outside what the body can reach with its feet in place. With the pins
        // off, the pull goes on through the hips to the legs.
        reach(r, glm::vec3(-2.0f, 1.0f, -0.4f), false, 12, 1.0f);
        EXPECT_LT(At(r.scene, r.foot[1]).x, foot.x - 0.05f) << "free feet follow the body";
        const glm::vec3 shoulder = At(r.scene, r.upper[0]), elbow = At(r.scene, r.fore[0]), wrist = At(r.scene, r.hand[0]);
        // A dot product above 0.99 means the two arm bones point the same way to within about 8
        // degrees.
        EXPECT_GT(glm::dot(glm::normalize(elbow - shoulder), glm::normalize(wrist - elbow)), 0.99f) << "pulled straight";
    }
    {
        Rig r;
        const glm::vec3 start = At(r.scene, r.hand[0]);
        const glm::vec3 goal(-0.6f, 1.3f, -0.2f);
        // Many rounds are used so that what remains is the weight's effect and not a solve cut
        // short. The hand starts at (-0.73, 1.5, 0), so half-way to the goal is (-0.665, 1.4,
        // -0.1).
        reach(r, goal, true, 64, 0.5f);
        EXPECT_LT(glm::distance(At(r.scene, r.hand[0]), (start + goal) * 0.5f), 0.02f) << "weight 0.5 aims halfway";
        Rig none;
        const glm::quat before = none.Local(none.spine);
        reach(none, goal, true, 0, 1.0f);
        EXPECT_GT(std::abs(glm::dot(none.Local(none.spine), before)), 0.999999f) << "no rounds, no change";
    }
}

TEST(EyePoint, SpotsEyesHeadsAndAgents) {
    Scene s;
    auto node = [&](const char* name, entt::entity parent, glm::vec3 at) {
        Transform t;
        t.position = at;
        const entt::entity e = s.CreateEntity(name, t);
        if (parent != entt::null) s.registry.emplace<Parent>(e, Parent{parent});
        return e;
    };
    glm::vec3 p;
    const entt::entity spotted = node("Spotted", entt::null, {0, 0, 0});
    s.registry.emplace<EyeSpot>(spotted, EyeSpot{{1, 2, 3}});
    EXPECT_TRUE(s.EyePosition(spotted, p));
    EXPECT_EQ(p, glm::vec3(1, 2, 3));
    // The spot answers before any search for eye bones, so no record of found bones is made for
    // this entity.
    EXPECT_FALSE(s.registry.all_of<EyeRig>(spotted));

    const entt::entity twin = node("Twin", entt::null, {0, 0, 0});
    const entt::entity left = node("LeftEye", twin, {-0.03f, 1.6f, 0.1f});
    // This name begins with "eye" but is no eyeball, and the mesh below isn't one either. They
    // stand far away, so counting one of them would pull the midpoint well off.
    node("eyeLookIn_R", twin, {5, 5, 5});
    const entt::entity mesh = node("Eyes_Mesh", twin, {7, 7, 7});
    s.registry.emplace<MeshRenderer>(mesh);
    node("eye.R", twin, {0.03f, 1.6f, 0.1f});
    EXPECT_TRUE(s.EyePosition(twin, p));
    EXPECT_LT(glm::distance(p, glm::vec3(0, 1.6f, 0.1f)), 1e-5f) << "the midpoint of two eyes";

    const entt::entity cyclops = node("Cyclops", entt::null, {0, 0, 0});
    node("eyeball_c", cyclops, {0, 2, 0.1f});
    EXPECT_TRUE(s.EyePosition(cyclops, p));
    EXPECT_LT(glm::distance(p, glm::vec3(0, 2, 0.1f)), 1e-5f);

    Rig r;  // head at 1.6, HeadTop_End at 1.8
    EXPECT_TRUE(r.scene.EyePosition(r.hero, p));
    // The eyes are taken at 45 % of the way from the head joint to its end: 1.6 + 0.45 * 0.2 =
    // 1.69.
    EXPECT_NEAR(p.y, 1.69f, 1e-4f);
    r.scene.registry.destroy(r.top);
    std::vector<entt::entity>& skin = r.scene.registry.get<Skin>(r.body).joints;
    // The joint is taken out of the skin as well, so the skin doesn't list a destroyed entity. The
    // bones found before are stale, and the search has to run again.
    skin.erase(std::find(skin.begin(), skin.end(), r.top));
    EXPECT_TRUE(r.scene.EyePosition(r.hero, p)) << "a destroyed bone: found again, the plain head";
    // Without an end bone the height is the head joint plus 0.09, which for this rig comes to the
    // same 1.69.
    EXPECT_NEAR(p.y, 1.69f, 1e-4f);

    const entt::entity walker = node("Walker", entt::null, {0, 0, 0});
    // An agent without bones has its eyes at 93 % of its height: 1.8 * 0.93 = 1.674.
    s.registry.emplace<NavAgent>(walker).height = 1.8f;
    EXPECT_TRUE(s.EyePosition(walker, p));
    EXPECT_NEAR(p.y, 1.674f, 1e-4f);
    const entt::entity rock = node("Rock", entt::null, {4, 5, 6});
    // Nothing here tells where eyes would be, so the result is false, yet the point is still set
    // to the entity's own place and a caller may use it.
    EXPECT_FALSE(s.EyePosition(rock, p));
    EXPECT_EQ(p, glm::vec3(4, 5, 6));
    EXPECT_FALSE(s.EyePosition(entt::null, p));

    // The left eye was found and remembered earlier. Its loss has to be noticed, and the one eye
    // that is left gives the point instead of the midpoint.
    s.registry.destroy(left);
    EXPECT_TRUE(s.EyePosition(twin, p));
    EXPECT_LT(glm::distance(p, glm::vec3(0.03f, 1.6f, 0.1f)), 1e-5f) << "one eye left";
}

} // namespace
