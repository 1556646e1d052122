// The VR hands: made at level start in fake VR, the gloves cut and rigged from their bone names,
// the fingers posed from trigger and grip, the wrap, snaps and aim dots.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include <glm/gtc/quaternion.hpp>

#include "../base/TempFolder.h"
#include "GloveFile.h"
#include "VrSteps.h"
#include "app/Application.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "gameplay/SeatedBodies.h"
#include "scene/components/Characters.h"
#include "scene/components/Vehicles.h"
#include "xr/XrState.h"

namespace kx {
namespace {

namespace fs = std::filesystem;
using vrtest::GloveNode;
using vrtest::SeatThePlayerIn;

// An application in fake VR (KX_FAKE_VR=1, no session) with its hands made.
class FakeVrHands : public testing::Test {
protected:
    void SetUp() override {
        GlRendererActive = false;
        env.Save("KX_FAKE_VR");
        platform::SetEnv("KX_FAKE_VR", "1");
        folder = coretest::FreshTempFolder("kx-vrhands-");
        app.context.game_folder = folder.string();
        app.camera.position = glm::vec3(0.0f, 1.6f, 0.0f);
        app.xr_play.CreateVrHands();
    }
    void TearDown() override { fs::remove_all(folder); }

    entt::entity Find(const char* name) const { return app.scene.FindEntity(name); }
    // One pose with the smoothing fully caught up (the last pose long ago).
    void Pose(int32_t hand, float trigger, float grip, bool thumb = false, bool tracked = true) {
        app.xr_play.vr_poses[hand].last_time = -1.0;
        app.xr_play.PoseVrHand(hand, trigger, grip, thumb, tracked);
    }
    float Curl(int32_t hand, int32_t finger) const { return app.context.vr_hands[hand].curl[finger]; }
    std::string WriteModel(const std::string& name, const std::vector<GloveNode>& nodes) {
        const fs::path path = folder / name;
        vrtest::WriteGlove(path, nodes);
        return path.string();
    }
    // Loads the model the choice names and returns what the log said.
    std::string Load(const std::string& choice) {
        app.context.vr_hands_model = choice;
        testing::internal::CaptureStderr();
        app.xr_play.LoadVrHands();
        return testing::internal::GetCapturedStderr();
    }
    int32_t GloveBones(int32_t hand) const {
        int32_t n = 0;
        for (entt::entity e : app.xr_play.vr_gloves[hand].bones) n += e != entt::null;
        return n;
    }

    coretest::SavedEnv env;
    fs::path folder;
    Application app;
};

TEST_F(FakeVrHands, EveryLevelGetsTwoHiddenHandsWithFifteenSegmentsAndAimDots) {
    EXPECT_TRUE(app.xr_play.fake_vr);
    EXPECT_TRUE(app.xr_play.IsVrView());
    for (const char* name : {"VR Hand Left", "VR Hand Right", "VR Hand Right Index 1", "VR Hand Right Thumb 2",
                             "VR Hand Left Little 3", "VR Aim Dot", "VR Aim Dot Left"}) {
        const entt::entity e = Find(name);
        ASSERT_NE(e, entt::null) << name;
        const MeshRenderer& r = app.scene.registry.get<MeshRenderer>(e);
        EXPECT_FALSE(r.visible) << name;
        EXPECT_FALSE(r.cast_shadows) << name;
        ASSERT_EQ(r.parts.size(), 1u);
    }
    // Joints chain from the palm; the later joints sit at the previous segment's length.
    const entt::entity index2 = Find("VR Hand Right Index 2");
    EXPECT_EQ(app.scene.registry.get<Parent>(index2).parent, Find("VR Hand Right Index 1"));
    EXPECT_EQ(app.scene.registry.get<Parent>(Find("VR Hand Right Index 1")).parent, Find("VR Hand Right"));
    EXPECT_FLOAT_EQ(app.scene.registry.get<Transform>(index2).position.y, 0.04f);
    const glm::vec4 glove = app.scene.registry.get<MeshRenderer>(Find("VR Hand Left")).parts[0].material->base_color;
    EXPECT_EQ(glove, glm::vec4(0.2f, 0.15f, 0.11f, 1.0f));
    EXPECT_EQ(app.scene.registry.get<MeshRenderer>(Find("VR Aim Dot")).parts[0].material->emissive,
              glm::vec3(6.0f, 0.6f, 0.4f));
}

TEST_F(FakeVrHands, TheFakeVariableAimsItsNumberOfDegreesUp) {
    const struct {
        const char* value;
        float pitch;
    } cases[] = {{"1", 1.0f}, {"30", 30.0f}, {"yes", 0.0f}};
    for (const auto& c : cases) {
        platform::SetEnv("KX_FAKE_VR", c.value);
        app.xr_play.CreateVrHands();
        EXPECT_TRUE(app.xr_play.fake_vr) << c.value;
        EXPECT_FLOAT_EQ(app.xr_play.fake_vr_pitch, c.pitch) << c.value;
        app.camera.yaw = -90.0f, app.camera.pitch = 0.0f;
        app.xr_play.UpdateFakeVr();
        const glm::vec3 aim = app.context.vr_aim_direction[1];
        EXPECT_NEAR(glm::degrees(std::asin(aim.y)), c.pitch, 0.01f) << c.value;
    }
}

TEST_F(FakeVrHands, TheFakeHandsHangBeforeTheEyes) {
    app.camera.yaw = -90.0f, app.camera.pitch = 0.0f;
    app.xr_play.UpdateFakeVr();
    const glm::vec3 f = app.camera.Forward(), r = app.camera.Right(), u = glm::cross(r, f);
    const glm::vec3 eye = app.camera.position;
    EXPECT_NEAR(glm::distance(app.context.vr_hands[1].position, eye - 0.25f * u + 0.45f * f + 0.15f * r), 0.0f, 1e-5f);
    EXPECT_NEAR(glm::distance(app.context.vr_hands[0].position, eye - 0.25f * u + 0.45f * f - 0.15f * r), 0.0f, 1e-5f);
    EXPECT_TRUE(app.context.vr_head_valid);
    const glm::mat4 palm = app.scene.WorldMatrix(Find("VR Hand Right"));
    EXPECT_NEAR(glm::distance(glm::vec3(palm[3]), app.context.vr_hands[1].position), 0.0f, 1e-5f);
    EXPECT_TRUE(app.scene.registry.get<MeshRenderer>(Find("VR Hand Right")).visible);
    // The controllers' -z points up and a little ahead, as a held controller's does.
    EXPECT_NEAR(glm::distance(app.context.vr_hands[1].forward, glm::normalize(0.34f * f + 0.94f * u)), 0.0f, 1e-5f);
}

TEST_F(FakeVrHands, AScriptsNonFiniteHandCountsAsUntracked) {
    app.context.vr_fake.active = true;
    app.context.vr_fake.hands[1].has_at = true;
    app.context.vr_fake.hands[1].at = glm::vec3(std::nanf(""), 0.0f, 0.0f);
    app.xr_play.UpdateFakeVr();
    EXPECT_FALSE(app.context.vr_hands[1].active);
    EXPECT_TRUE(app.context.vr_hands[0].active);
    EXPECT_TRUE(std::isfinite(app.context.vr_hands[1].position.x));
}

TEST_F(FakeVrHands, TriggerGripAndThumbBendTheFingers) {
    const struct {
        const char* what;
        float trigger, grip;
        bool thumb;
        float curls[5];
    } cases[] = {
        {"relaxed", 0, 0, false, {33.0f, 33.75f, 34.2f, 34.5f, 34.5f}},
        {"full trigger and grip", 1, 1, false, {220, 225, 228, 230, 34.5f}},
        {"thumb on a button", 0, 0, true, {33.0f, 33.75f, 34.2f, 34.5f, 97.75f}},
        {"grip only", 0, 1, false, {33.0f, 225, 228, 230, 34.5f}},
    };
    for (const auto& c : cases) {
        Pose(1, c.trigger, c.grip, c.thumb);
        for (int f = 0; f < 5; ++f) EXPECT_NEAR(Curl(1, f), c.curls[f], 1e-3f) << c.what << " " << f;
    }
    // Untracked: the palm and its segments hide.
    Pose(1, 0, 0, false, false);
    EXPECT_FALSE(app.scene.registry.get<MeshRenderer>(Find("VR Hand Right")).visible);
    EXPECT_FALSE(app.scene.registry.get<MeshRenderer>(Find("VR Hand Right Index 3")).visible);
}

TEST_F(FakeVrHands, ACarriedItemClosesTheHandIntoItsHoldingPose) {
    const entt::entity gun = app.scene.CreateEntity("Gun");
    app.scene.registry.emplace<MeshRenderer>(gun);
    app.xr_play.vr_carried.push_back({1, gun, Transform{}, glm::vec3(1.0f)});
    app.xr_play.vr_carried_taken = true;
    Pose(1, 0, 0);   // the index settles at 0.15: (0.6, 71.5, 27.2)
    EXPECT_NEAR(Curl(1, 0), 0.6f + 71.5f + 27.2f, 1e-3f);
    EXPECT_NEAR(Curl(1, 1), 95.0f, 1e-3f);
    Pose(1, 1, 0);   // pulled: (4, 80, 34)
    EXPECT_NEAR(Curl(1, 0), 118.0f, 1e-3f);
    // The index's first joint carries the angle about the segment's own x.
    const glm::quat r = app.scene.registry.get<Transform>(Find("VR Hand Right Index 2")).rotation;
    EXPECT_NEAR(glm::degrees(glm::angle(r)), 80.0f, 1e-2f);
}

TEST_F(FakeVrHands, TheDesktopHeadsetMakesTheHandCarryingAnItemTheToolHand) {
    const entt::entity gun = app.scene.CreateEntity("Gun");
    app.scene.registry.emplace<MeshRenderer>(gun);
    app.xr_play.vr_carried.push_back({0, gun, Transform{}, glm::vec3(1.0f)});
    app.xr_play.vr_carried_taken = true;
    app.context.vr_default_hand = 1;
    app.xr_play.UpdateFakeVr();
    EXPECT_TRUE(app.context.vr_holds_tool[0]);
    EXPECT_FALSE(app.context.vr_holds_tool[1]);
    EXPECT_EQ(app.context.vr_default_hand, 0);
    // The left hand aims now: its dot shows, the right one's doesn't.
    EXPECT_TRUE(app.scene.registry.get<MeshRenderer>(Find("VR Aim Dot Left")).visible);
    EXPECT_FALSE(app.scene.registry.get<MeshRenderer>(Find("VR Aim Dot")).visible);
    // Put away (hidden), the right hand is the tool hand again.
    app.scene.registry.get<MeshRenderer>(gun).visible = false;
    app.xr_play.UpdateFakeVr();
    EXPECT_FALSE(app.context.vr_holds_tool[0]);
    EXPECT_EQ(app.context.vr_default_hand, 1);
}

// The player as nothing but a free camera: once the head is known, the desktop headset leaves the
// head and the hands where they are, takes only the script's trigger and grip, and shows no dot.
TEST_F(FakeVrHands, AFreeCameraKeepsTheHeadAndHandsAndTakesOnlyTheScriptedValues) {
    app.camera.yaw = -90.0f, app.camera.pitch = 0.0f;
    app.xr_play.UpdateFakeVr();
    EXPECT_TRUE(app.scene.registry.get<MeshRenderer>(Find("VR Aim Dot")).visible);
    const glm::vec3 head = app.context.vr_head_position, hand = app.context.vr_hands[1].position;
    app.context.free_camera = true;
    app.context.vr_fake.active = true;
    app.context.vr_fake.trigger = 0.7f;
    app.context.vr_fake.hands[0].grip = 0.4f;
    app.camera.position += glm::vec3(5.0f, 0.0f, 0.0f);
    app.xr_play.UpdateFakeVr();
    EXPECT_EQ(app.context.vr_head_position, head);
    EXPECT_EQ(app.context.vr_hands[1].position, hand);
    EXPECT_FLOAT_EQ(app.context.vr_hands[1].trigger, 0.7f);
    EXPECT_FLOAT_EQ(app.context.vr_hands[0].grip, 0.4f);
    EXPECT_FALSE(app.scene.registry.get<MeshRenderer>(Find("VR Aim Dot")).visible);
}

// A small rigged driver (the seat rig's bone names, five three-bone fingers a hand, a skin with
// its bind pose) seated as the player's body in a car at the origin with the default wheel.
struct SeatedDriver {
    Scene& scene;
    entt::entity root{entt::null};
    std::vector<entt::entity> joints;
    entt::entity Bone(const std::string& name, entt::entity parent, glm::vec3 offset) {
        const entt::entity e = scene.CreateEntity(name, Transform{offset});
        if (parent != entt::null) scene.registry.emplace<Parent>(e, Parent{parent});
        joints.push_back(e);
        return e;
    }
    explicit SeatedDriver(Scene& s) : scene(s) {
        root = scene.CreateEntity("Driver");
        const entt::entity hips = Bone("Hips", root, {0, 1.0f, 0});
        const entt::entity chest = Bone("Chest", Bone("Spine", hips, {0, 0.2f, 0}), {0, 0.2f, 0});
        Bone("Head", Bone("Neck", chest, {0, 0.15f, 0}), {0, 0.05f, 0});
        const glm::vec3 digits[] = {{0.02f, 0, -0.04f}, {0.09f, 0, -0.025f}, {0.095f, 0, 0}, {0.09f, 0, 0.02f}, {0.08f, 0, 0.04f}};
        const char* names[] = {"Thumb", "Index", "Middle", "Ring", "Pinky"};
        for (int i = 0; i < 2; ++i) {
            const float x = i == 0 ? -1.0f : 1.0f;
            const std::string side = i == 0 ? "Left" : "Right";
            const entt::entity thigh = Bone(side + "UpLeg", hips, {0.1f * x, -0.05f, 0});
            Bone(side + "Foot", Bone(side + "Leg", thigh, {0, -0.45f, 0.01f}), {0, -0.42f, -0.01f});
            const entt::entity upper = Bone(side + "Arm", chest, {0.2f * x, 0.1f, 0});
            const entt::entity hand = Bone(side + "Hand", Bone(side + "ForeArm", upper, {0.28f * x, 0, 0.01f}), {0.25f * x, 0, -0.01f});
            for (int d = 0; d < 5; ++d) {
                const std::string name = side + "Hand" + names[d];
                const entt::entity first = Bone(name + "1", hand, digits[d] * glm::vec3(x, 1, 1));
                Bone(name + "3", Bone(name + "2", first, {0.035f * x, 0, 0}), {0.028f * x, 0, 0});
            }
        }
        scene.UpdateWorldTransforms();
        std::vector<glm::mat4> binds;
        for (entt::entity j : joints) binds.push_back(glm::inverse(scene.WorldMatrix(j)));
        scene.registry.emplace<Skin>(scene.CreateEntity("DriverMesh"), Skin{joints, binds});
        scene.UpdateWorldTransforms();
    }
};

TEST_F(FakeVrHands, TheSeatedBodysHandsCloseOnTheWheelTheyReachAndRestOpenElsewhere) {
    auto& registry = app.scene.registry;
    const entt::entity car = app.scene.CreateEntity("car");
    Vehicle vehicle;
    vehicle.eye = glm::vec3(0.0f, 0.0f, 1.2f);
    registry.emplace<Vehicle>(car, vehicle);
    SeatedDriver driver(app.scene);
    app.player_play.player_body.avatar = driver.root;
    registry.emplace<SeatedOn>(driver.root, SeatedOn{car});
    app.scene.UpdateWorldTransforms();
    PoseSeatedBodies(app.scene, nullptr);
    // The wheel's right-hand side, 0.17 m out from its centre; the palm turned to the centre.
    const glm::vec3 rim = glm::vec3(0.0f, 1.2f, 0.0f) + glm::vec3(0.0f, -0.46f, -0.42f) + glm::vec3(0.17f, 0.0f, 0.0f);
    GripShape ring;
    ring.kind = GripKind::Ring;
    ring.center = rim - glm::vec3(0.17f, 0.0f, 0.0f);
    ring.axis = glm::normalize(glm::vec3(0.0f, 0.42f, 0.9f));
    ring.radius = 0.17f;
    const entt::entity tip = app.scene.FindEntity("RightHandMiddle3");
    const entt::entity middle = app.scene.FindEntity("RightHandMiddle1");
    const entt::entity thumb = app.scene.FindEntity("RightHandThumb1");
    GameContext::VrHandState& right = app.context.vr_hands[1];
    right.active = true;
    right.forward = glm::vec3(0.0f, 0.0f, -1.0f);
    right.up = glm::vec3(0.0f, 1.0f, 0.0f);
    const auto reach = [&](glm::vec3 at) {
        for (entt::entity j : driver.joints)
            if (registry.get<NameComponent>(j).name.find("RightHand") == 0 && j != app.scene.FindEntity("RightHand"))
                registry.get<Transform>(j).rotation = glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
        registry.clear<HandPin>();
        right.position = at;
        app.scene.UpdateWorldTransforms();
        app.xr_play.ReachSeatedHands(car);
        return std::fabs(GripShapeDistance(ring, glm::vec3(app.scene.WorldMatrix(tip)[3])));
    };
    const float away = reach(rim + glm::vec3(0.3f, 0.2f, 0.3f));
    // Far from every grip the fingers rest: 55 degrees a joint, the thumb's 25.
    EXPECT_NEAR(glm::degrees(glm::angle(registry.get<Transform>(middle).rotation)), 55.0f, 0.1f);
    EXPECT_NEAR(glm::degrees(glm::angle(registry.get<Transform>(thumb).rotation)), 25.0f, 0.1f);
    EXPECT_TRUE(registry.all_of<HandPin>(app.scene.FindEntity("RightHand")));
    const float held = reach(rim);
    EXPECT_GT(std::fabs(glm::degrees(glm::angle(registry.get<Transform>(middle).rotation)) - 55.0f), 1.0f);
    EXPECT_LT(held, 0.03f) << "away " << away;
    // The left hand isn't tracked: its fingers are the seat's.
    EXPECT_FALSE(registry.all_of<HandPin>(app.scene.FindEntity("LeftHand")));

    // Gripping the wheel 3 cm off its rim, the hand's grip point (55 % of the way from the wrist
    // to the middle finger's root) sits on the rim beside it; not gripping, the wrist stays on
    // the tracked hand.
    const glm::vec3 off = rim + glm::vec3(0.03f, 0.0f, 0.0f);
    const glm::vec3 onRim = rim + ring.axis * (ring.thickness + 0.012f);
    const auto gripPoint = [&] {
        const glm::vec3 wrist(app.scene.WorldMatrix(app.scene.FindEntity("RightHand"))[3]);
        return wrist + 0.55f * (glm::vec3(app.scene.WorldMatrix(middle)[3]) - wrist);
    };
    reach(off);
    EXPECT_GT(glm::distance(gripPoint(), onRim), 0.01f);
    app.xr_play.vr_steering_grip[1] = car;
    reach(off);
    EXPECT_LT(glm::distance(gripPoint(), onRim), 0.006f);
}

TEST_F(FakeVrHands, StopVrLeavesBothHandsHidden) {
    Pose(0, 0, 0), Pose(1, 0, 0);
    ASSERT_TRUE(app.scene.registry.get<MeshRenderer>(Find("VR Hand Left")).visible);
    // StopVr poses both hands with no input and untracked (it needs a session to stop; the
    // hands' part of it is this).
    for (int32_t hand = 0; hand < 2; ++hand) app.xr_play.PoseVrHand(hand, 0.0f, 0.0f, false, false);
    for (const char* name : {"VR Hand Left", "VR Hand Right", "VR Hand Left Thumb 1", "VR Hand Right Ring 2"})
        EXPECT_FALSE(app.scene.registry.get<MeshRenderer>(Find(name)).visible) << name;
}

// A box the hands can hold, at the right palm.
entt::entity MakeCrate(Application& app, const glm::vec3& at) {
    const entt::entity crate = app.scene.CreateEntity("Crate", Transform{at});
    MeshRenderer r;
    r.parts.push_back({MakeBoxMesh(glm::vec3(0.03f, 0.08f, 0.03f), 1.0f), nullptr});
    app.scene.registry.emplace<MeshRenderer>(crate, r);
    app.scene.UpdateWorldTransforms();
    return crate;
}

TEST_F(FakeVrHands, AWrapRebuildsOncePerRequestAndATriggerSnapKeepsTheIndex) {
    app.xr_play.UpdateFakeVr();
    const glm::vec3 palm(app.scene.WorldMatrix(Find("VR Hand Right"))[3]);
    const entt::entity crate = MakeCrate(app, palm + glm::vec3(0.0f, -0.04f, 0.0f));
    app.context.vr_wrap[1] = {crate, false};
    ++app.context.vr_hand_requests[1];
    Pose(1, 0, 0);
    Pose(1, 0, 0);
    EXPECT_EQ(app.context.vr_hands[1].wrap_recomputes, 1);
    ++app.context.vr_hand_requests[1];   // the script wraps the same crate again
    Pose(1, 0, 0);
    Pose(1, 0, 0);
    EXPECT_EQ(app.context.vr_hands[1].wrap_recomputes, 2);
    // A snap that leaves the index on the trigger: its pose, gap -1.
    app.context.vr_wrap[1] = {};
    app.context.vr_snap[1].entity = crate;
    app.context.vr_snap[1].trigger_only = true;
    app.context.vr_hands[1].trigger = 0.0f;
    Pose(1, 1, 1);
    Pose(1, 1, 1);
    EXPECT_FLOAT_EQ(app.context.vr_hands[1].gap[0], -1.0f);
    EXPECT_NEAR(Curl(1, 0), 0.6f + 71.5f + 27.2f, 0.01f);   // (4c, 70 + 10c, 26 + 8c) at c 0.15
}

TEST_F(FakeVrHands, ASnappedHandSitsAtItsPointAndGoesBackWhenTheSnapEnds) {
    app.xr_play.UpdateFakeVr();
    const entt::entity crate = MakeCrate(app, glm::vec3(2.0f, 1.0f, -1.0f));
    app.context.vr_snap[1].entity = crate;
    app.context.vr_snap[1].point = glm::vec3(0.0f, 0.1f, 0.0f);
    app.context.vr_snap[1].valid = true;
    app.xr_play.UpdateVrSnaps();
    EXPECT_NEAR(glm::distance(glm::vec3(app.scene.WorldMatrix(Find("VR Hand Right"))[3]), glm::vec3(2.0f, 1.1f, -1.0f)),
                0.0f, 1e-5f);
    // The crate moves: the hand goes with it, whatever the controller does.
    app.scene.registry.get<Transform>(crate).position = glm::vec3(3.0f, 1.0f, -1.0f);
    app.scene.UpdateWorldTransforms();
    app.context.vr_hands[1].position = glm::vec3(-5.0f, 0.0f, 0.0f);
    app.xr_play.UpdateVrSnaps();
    EXPECT_NEAR(glm::distance(glm::vec3(app.scene.WorldMatrix(Find("VR Hand Right"))[3]), glm::vec3(3.0f, 1.1f, -1.0f)),
                0.0f, 1e-5f);
    // The snap ends (its entity is gone): back to the controller, and the request is emptied.
    app.scene.DestroyTree(crate);
    app.xr_play.UpdateVrSnaps();
    EXPECT_NEAR(glm::distance(glm::vec3(app.scene.WorldMatrix(Find("VR Hand Right"))[3]), glm::vec3(-5.0f, 0.0f, 0.0f)),
                0.0f, 1e-5f);
    EXPECT_EQ(app.context.vr_snap[1].entity, entt::null);
}

TEST_F(FakeVrHands, ADotAimedAtTheSkyShowsSixtyMetresAway) {
    app.context.vr_head_valid = true;
    app.context.vr_hands[1].active = true;
    app.context.vr_default_hand = 1;
    app.context.vr_aim_origin[1] = app.camera.position;
    app.context.vr_aim_direction[1] = glm::vec3(0.0f, 1.0f, 0.0f);
    app.xr_play.UpdateAimDots();
    const entt::entity dot = Find("VR Aim Dot");
    ASSERT_TRUE(app.scene.registry.get<MeshRenderer>(dot).visible);
    const Transform& t = app.scene.registry.get<Transform>(dot);
    EXPECT_NEAR(t.position.y - app.camera.position.y, 59.98f, 1e-3f);
    EXPECT_NEAR(t.scale.x, 0.24f, 1e-3f);
    // The other hand neither aims nor holds anything: its dot stays hidden.
    EXPECT_FALSE(app.scene.registry.get<MeshRenderer>(Find("VR Aim Dot Left")).visible);
    // The pause menu hides them.
    app.paused = true;
    app.xr_play.UpdateAimDots();
    EXPECT_FALSE(app.scene.registry.get<MeshRenderer>(dot).visible);
}

std::vector<GloveNode> TwoSidedGlove() {
    std::vector<GloveNode> nodes;
    vrtest::AddGloveSide(nodes, "l");
    vrtest::AddGloveSide(nodes, "r");
    return nodes;
}

TEST_F(FakeVrHands, AGloveLoadsEachSideWithItsOwnPartsAndHidesTheBuiltInPalm) {
    const std::string path = WriteModel("gloves_test.glb", TwoSidedGlove());
    const std::string log = Load(path);
    EXPECT_NE(log.find("VR hands: " + path + "'s left hand, 15 finger bones, 1 parts"), std::string::npos) << log;
    EXPECT_NE(log.find("VR hands: " + path + "'s right hand, 15 finger bones, 1 parts"), std::string::npos) << log;
    for (int32_t hand = 0; hand < 2; ++hand) {
        const XrPlay::VrGlove& glove = app.xr_play.vr_gloves[hand];
        ASSERT_NE(glove.root, entt::null);
        EXPECT_EQ(GloveBones(hand), 15);
        EXPECT_EQ(app.scene.registry.get<Parent>(glove.root).parent, app.xr_play.vr_state.hands[hand]);
        const std::string mine = hand == 1 ? "hand.R" : "hand.L";
        EXPECT_EQ(app.scene.NameOf(glove.parts[0]), mine);
    }
    // The built-in palm hides while the glove shows; the same choice again loads nothing.
    Pose(1, 0, 0);
    EXPECT_FALSE(app.scene.registry.get<MeshRenderer>(Find("VR Hand Right")).visible);
    EXPECT_TRUE(app.scene.registry.get<MeshRenderer>(app.xr_play.vr_gloves[1].parts[0]).visible);
    EXPECT_FALSE(app.scene.registry.get<MeshRenderer>(Find("VR Hand Right Index 1")).visible);
    EXPECT_EQ(Load(path), "");
    // "gloves" destroys the model and brings the built-in hands back.
    const entt::entity root = app.xr_play.vr_gloves[1].root;
    Load("gloves");
    EXPECT_FALSE(app.scene.registry.valid(root));
    EXPECT_EQ(app.xr_play.vr_gloves[1].root, entt::null);
    Pose(1, 0, 0);
    EXPECT_TRUE(app.scene.registry.get<MeshRenderer>(Find("VR Hand Right")).visible);
}

TEST_F(FakeVrHands, BoneNamesPickTheChainsDefBonesAndTheNearestThree) {
    std::vector<GloveNode> nodes = {{"hand.L", -1, {0, 0, 0}, true},
                                    {"metacarpal_l", 0, {0, 0.05f, 0}},
                                    {"index_00_l", 1, {0, 0.02f, 0}},
                                    {"ORG-index.01.L", 2, {0, 0.02f, 0}},
                                    {"DEF-index.01.L", 2, {0, 0.02f, 0}},
                                    {"ring_01_l", 0, {0, 0.05f, 0}}};
    for (int j = 2; j <= 6; ++j) nodes.push_back({"ring_0" + std::to_string(j) + "_l", int(nodes.size()) - 1, {0, 0.02f, 0}});
    Load(WriteModel("bones.glb", nodes));
    const XrPlay::VrGlove& glove = app.xr_play.vr_gloves[0];
    ASSERT_NE(glove.root, entt::null);
    EXPECT_EQ(app.scene.NameOf(glove.bones[0]), "DEF-index.01.L");
    EXPECT_EQ(glove.bones[1], entt::null);
    EXPECT_EQ(app.scene.NameOf(glove.bones[6]), "ring_01_l");
    EXPECT_EQ(app.scene.NameOf(glove.bones[8]), "ring_03_l");
    EXPECT_EQ(GloveBones(0), 4);
    // The ring's bend axis crosses its direction (+y) with (0, 0, 1): x in the bone's frame.
    EXPECT_NEAR(glm::distance(glove.axes[6], glm::vec3(1, 0, 0)), 0.0f, 1e-5f);
    // Its tip is its last bone's child's place.
    EXPECT_NEAR(glm::distance(glove.tips[2], glm::vec3(0, 0.02f, 0)), 0.0f, 1e-5f);
}

TEST_F(FakeVrHands, AModelWithoutSidesWarnsForBothAndAGripPointSitsOnTheController) {
    std::string log = Load(WriteModel("sideless.glb", {{"Hand", -1, {0, 0, 0}, true}, {"index_01", 0, {0, 0.05f, 0}}}));
    EXPECT_NE(log.find("has no left hand (its parts' names say which: \"hand.L\", \"index_01_r\", \"LeftHandIndex1\"); "
                       "its glove stays"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("has no right hand"), std::string::npos);
    EXPECT_EQ(app.xr_play.vr_gloves[0].root, entt::null);
    EXPECT_EQ(app.scene.FindEntity("VR Hand Model Left"), entt::null);
    // Without a grip node the model's origin is the grip; with one, that point is.
    Load(WriteModel("nogrip.glb", {{"hand.R", -1, {0, 0, 0}, true}}));
    ASSERT_NE(app.xr_play.vr_gloves[1].root, entt::null);
    EXPECT_EQ(app.scene.registry.get<Transform>(app.xr_play.vr_gloves[1].root).position, glm::vec3(0.0f));
    Load(WriteModel("grip.glb", {{"hand.R", -1, {0, 0, 0}, true}, {"Grip.R", 0, {0.01f, 0.02f, 0.03f}}}));
    ASSERT_NE(app.xr_play.vr_gloves[1].root, entt::null);
    app.scene.UpdateWorldTransforms();
    const glm::vec3 grip(app.scene.WorldMatrix(app.scene.FindEntity("Grip.R"))[3]);
    const glm::vec3 palm(app.scene.WorldMatrix(app.xr_play.vr_state.hands[1])[3]);
    EXPECT_NEAR(glm::distance(grip, palm), 0.0f, 1e-5f);
}

TEST_F(FakeVrHands, AnUnreadableModelWarnsOnceAndTheBuiltInHandsStay) {
    const std::string missing = (folder / "missing.glb").string();
    EXPECT_NE(Load(missing).find("VR hands: couldn't read " + missing + "; the gloves stay"), std::string::npos);
    EXPECT_EQ(Load(missing), "");   // remembered as loaded: not tried every frame
    // Outside the game's folders it isn't read at all.
    const std::string outside = (fs::temp_directory_path() / "kx-no-such-hands.glb").string();
    EXPECT_NE(Load(outside).find("couldn't read"), std::string::npos);
}

TEST_F(FakeVrHands, TheToolHandCarriesOutsideTheBodyBelowTheHand) {
    app.scene.environment.player = false;   // the camera stands for the body
    app.context.vr_default_hand = 1;
    app.context.vr_holds_tool[1] = true;
    app.context.vr_hands[1].active = true;
    app.context.vr_hands[1].position = glm::vec3(0.1f, 1.2f, -0.1f);
    const float radius = app.player_play.PlayerBodyRadius();
    const glm::vec3 p = app.player_play.CarryPoint();
    EXPECT_NEAR(glm::length(glm::vec2(p.x, p.z)), radius + 0.35f, 1e-4f);
    EXPECT_NEAR(p.x, -p.z, 1e-5f);   // along the way from the body to the hand
    EXPECT_NEAR(p.y, 1.2f - (radius + 0.04f), 1e-5f);
    // A hand already out of reach of the body carries where it is.
    app.context.vr_hands[1].position = glm::vec3(0.0f, 1.2f, -1.0f);
    EXPECT_NEAR(glm::distance(app.player_play.CarryPoint(), glm::vec3(0.0f, 1.2f - (radius + 0.04f), -1.0f)), 0.0f, 1e-5f);
    // Untracked, the hand doesn't carry.
    app.context.vr_hands[1].active = false;
    EXPECT_GT(glm::distance(app.player_play.CarryPoint(), glm::vec3(0.0f, 1.2f - (radius + 0.04f), -1.0f)), 0.1f);
}

TEST_F(FakeVrHands, TheBodysArmsReachForTheTrackedHandsAndPinThem) {
    Registry& registry = app.scene.registry;
    const entt::entity shoulder = app.scene.CreateEntity("Arm", Transform{glm::vec3(0.2f, 1.4f, 0.0f)});
    const entt::entity elbow = app.scene.CreateEntity("Forearm", Transform{glm::vec3(0.3f, 0.0f, 0.0f)});
    const entt::entity hand = app.scene.CreateEntity("Hand", Transform{glm::vec3(0.3f, 0.0f, 0.0f)});
    registry.emplace<Parent>(elbow, Parent{shoulder});
    registry.emplace<Parent>(hand, Parent{elbow});
    app.scene.UpdateWorldTransforms();
    app.player_play.player_body.arms[1][0] = shoulder, app.player_play.player_body.arms[1][1] = elbow, app.player_play.player_body.arms[1][2] = hand;
    app.context.vr_hands[1].active = true;
    app.context.vr_hands[1].position = glm::vec3(0.5f, 1.2f, -0.3f);
    app.xr_play.ReachVrArms();
    EXPECT_TRUE(registry.all_of<HandPin>(hand));
    EXPECT_NEAR(glm::distance(glm::vec3(app.scene.WorldMatrix(hand)[3]), glm::vec3(0.5f, 1.2f, -0.3f)), 0.0f, 1e-3f);
    // The left hand has no arm: nothing to pin.
    size_t pinned = 0;
    for (entt::entity e : registry.view<HandPin>()) pinned += e != entt::null;
    EXPECT_EQ(pinned, 1u);
}

TEST_F(FakeVrHands, InAVehicleTheFakeHeadSitsAtItsEyePointAndTurnsWithIt) {
    auto& registry = app.scene.registry;
    const entt::entity car = app.scene.CreateEntity("car", Transform{glm::vec3(10.0f, 0.0f, 5.0f)});
    Vehicle vehicle;
    vehicle.eye = glm::vec3(0.3f, -0.2f, 1.1f);   // Blender axes: (x, z, -y) in the engine's
    registry.emplace<Vehicle>(car, vehicle);
    SeatThePlayerIn(app, car);
    ASSERT_EQ(app.camera_modes.DrivenVehicle(), car);
    for (float turn : {0.0f, 90.0f}) {
        const glm::quat q = glm::angleAxis(glm::radians(turn), glm::vec3(0.0f, 1.0f, 0.0f));
        registry.get<Transform>(car).rotation = q;
        app.scene.UpdateWorldTransforms();
        app.xr_play.UpdateFakeVr();
        const glm::vec3 eye = glm::vec3(10.0f, 0.0f, 5.0f) + q * glm::vec3(0.3f, 1.1f, 0.2f);
        EXPECT_NEAR(glm::distance(app.context.vr_head_position, eye), 0.0f, 1e-4f) << turn;
        EXPECT_NEAR(glm::distance(app.context.vr_head_forward, q * glm::vec3(0.0f, 0.0f, -1.0f)), 0.0f, 1e-4f) << turn;
    }
}

TEST(VrHandsSession, ASessionKeepsFakeVrOffAndNoHeadsetMakesNoHands) {
    GlRendererActive = false;
    coretest::SavedEnv env;
    env.Save("KX_FAKE_VR");
    platform::UnsetEnv("KX_FAKE_VR");
    Application app;
    app.xr_play.CreateVrHands();
    EXPECT_FALSE(app.xr_play.fake_vr);
    EXPECT_EQ(app.scene.FindEntity("VR Hand Right"), entt::null);
    EXPECT_EQ(app.xr_play.vr_state.hands[1], entt::null);
    // A session present: the variable can't turn fake VR on.
    platform::SetEnv("KX_FAKE_VR", "1");
    app.xr.State().session = reinterpret_cast<XrSession>(uintptr_t(1));
    app.xr_play.CreateVrHands();
    EXPECT_FALSE(app.xr_play.fake_vr);
    EXPECT_NE(app.scene.FindEntity("VR Hand Right"), entt::null);
    app.xr.State().session = XR_NULL_HANDLE;
}

} // namespace
} // namespace kx
