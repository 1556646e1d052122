// The grapple from the hands: the trigger's hold time before a hand fires, the release by the
// firing hand, the pull hand over hand with its smoothing and reel cap; the desktop headset's
// aiming hand for the grapple key, the pick-up and the flashlight; the other players' ropes and
// when this player's rope is sent.
#include "VrSteps.h"

#include <string>

#include "../scene/BoxEntity.h"
#include "app/RopeSending.h"
#include "physics/PhysicsWorld.h"
#include "render_data/RenderFlags.h"
#include "scene/components/World.h"

namespace kx {
namespace {

using vrtest::SetPose;

constexpr float kFrame = 1.0f / 60.0f;

// A focused session over a floor with the player at the origin and a wall 10 m along -Z; the
// room's axes are the world's and the heights are not raised.
class GrappleVr : public vrtest::VrSteps {
protected:
    void SetUp() override {
        GlRendererActive = false;
        VrSteps::SetUp();
        app.xr_play.vr_state.turn_angle = -90.0f;
        app.scene.environment.player = true;
        app.camera.yaw = -90.0f;
        test::AddBoxEntity(app.scene, "Floor", {0.0f, -0.5f, 0.0f}, {30.0f, 0.5f, 30.0f}, BodyMotion::Static);
        test::AddBoxEntity(app.scene, "Wall", {0.0f, 3.0f, -10.0f}, {10.0f, 3.0f, 0.2f}, BodyMotion::Static);
        app.context.player_entity = app.scene.CreateEntity("Player", Transform{});
        app.scene.UpdateWorldTransforms();
        app.physics.BuildLevel(app.scene);
        app.physics.CreatePlayer(glm::vec3(0.0f), app.context.player_entity);
        for (int i = 0; i < 30; ++i) {
            MoveIntent still;
            app.physics.Step(kFrame, app.scene, still);
        }
        app.grapple.Create(app.scene, app.physics, nullptr, "");
        app.grapple.enabled = 1;
        // The right hand held before the chest, aiming at the wall.
        HandAt(true, {0.2f, 1.3f, -0.3f});
    }
    void HandAt(bool right, glm::vec3 offset) {
        const int32_t hand = right ? 1 : 0;
        SetPose(Hand(right).grip, offset);
        SetPose(Hand(right).aim, offset);
        app.context.vr_hands[hand].active = true;
        app.context.vr_hands[hand].position = app.physics.PlayerPosition() + offset;
        app.context.vr_aim_origin[hand] = app.physics.PlayerPosition() + offset;
        app.context.vr_aim_direction[hand] = glm::vec3(0.0f, 0.0f, -1.0f);
    }
    void Frames(float seconds) {
        for (float t = 0.0f; t < seconds - 1e-4f; t += kFrame) app.player_play.UpdateGrapple(kFrame);
    }
    int Pulses(float strength) const {
        int n = 0;
        for (const GameContext::VrPulse& p : app.context.vr_haptics) n += std::fabs(p.strength - strength) < 1e-6f;
        return n;
    }
};

TEST_F(GrappleVr, AHandFiresOnlyAfterHoldingNothingForFourTenthsOfASecond) {
    Frames(0.3f);
    Hand(true).trigger = 1.0f;
    app.player_play.UpdateGrapple(kFrame);
    EXPECT_EQ(app.grapple.state, Grapple::kIdle);   // 0.32 s
    Hand(true).trigger = 0.0f;
    Frames(0.1f);
    Hand(true).trigger = 1.0f;
    app.player_play.UpdateGrapple(kFrame);
    ASSERT_NE(app.grapple.state, Grapple::kIdle);   // 0.43 s
    EXPECT_EQ(app.grapple.owner, 1);
    EXPECT_TRUE(app.player_play.grapple_held);
    ASSERT_EQ(Pulses(0.3f), 1);
    EXPECT_FLOAT_EQ(app.context.vr_haptics[0].seconds, 0.05f);
    // The rope leaves the firing hand.
    EXPECT_EQ(app.net_play.grapple_rope_points.back(), app.context.vr_hands[1].position);
    // Holding something restarts the time: the left hand holds, then fires too soon.
    app.context.vr_hands[0].active = true;
    app.context.vr_hands[0].holding = true;
    HandAt(false, {-0.2f, 1.3f, -0.3f});
    Frames(0.5f);
    app.context.vr_hands[0].holding = false;
    Frames(0.2f);
    Hand(false).trigger = 1.0f;
    app.player_play.UpdateGrapple(kFrame);
    EXPECT_EQ(app.grapple.owner, 1);
}

TEST_F(GrappleVr, TheTriggersAreTheHandsOwnWhenTheGrappleIsOnTheGripInAClimbingLevel) {
    app.context.player_options.climb = true;
    app.grapple.vr_button = "grip";
    Frames(0.5f);
    Hand(true).trigger = 1.0f;
    app.player_play.UpdateGrapple(kFrame);
    EXPECT_EQ(app.grapple.state, Grapple::kIdle);
}

TEST_F(GrappleVr, TheFiringHandsReleaseLetsGoWithoutAHop) {
    app.grapple.AttachAt(glm::vec3(0.0f, 3.0f, -9.8f), entt::null, 1);
    app.xr_play.vr_grapple.last_trigger[1] = 1.0f;
    app.xr_play.vr_grapple.last_trigger[0] = 1.0f;
    Hand(true).trigger = Hand(false).trigger = 1.0f;
    app.player_play.UpdateGrapple(kFrame);
    Hand(false).trigger = 0.0f;   // the other hand lets go: nothing
    app.player_play.UpdateGrapple(kFrame);
    EXPECT_EQ(app.grapple.state, Grapple::kAttached);
    Hand(true).trigger = 0.0f;
    app.player_play.UpdateGrapple(kFrame);
    EXPECT_EQ(app.grapple.state, Grapple::kIdle);
    EXPECT_FALSE(app.player_play.grapple_held);
}

TEST_F(GrappleVr, PullingTheRopeInIsSmoothedAndItsReelIsCappedAtTwiceTheSpeed) {
    app.grapple.AttachAt(glm::vec3(0.0f, 3.0f, -9.8f), entt::null, 1);
    app.player_play.UpdateGrapple(kFrame);   // the hand's first place
    ASSERT_TRUE(app.xr_play.vr_grapple.last_hand_valid);
    EXPECT_FLOAT_EQ(app.xr_play.vr_grapple.pull_speed, 0.0f);
    // Each frame the hand moves 5 cm away from the anchor: 3 m/s, risen to by 25/s.
    const glm::vec3 feet = app.physics.PlayerPosition();
    const auto away = [&](float metres) {
        const glm::vec3 hand = feet + glm::vec3(0.2f, 1.3f, -0.3f);
        const glm::vec3 d = glm::normalize(glm::vec3(0.0f, 3.0f, -9.8f) - hand);
        return glm::vec3(0.2f, 1.3f, -0.3f) - metres * d;
    };
    struct Step {
        float moved;     // m since the last frame
        float pull;      // the pull speed after it
        float reel;
    };
    const float rise = 25.0f * kFrame, fall = 6.0f * kFrame;
    const float first = 3.0f * rise, second = first + (3.0f - first) * rise, third = second * (1.0f - fall);
    const float fourth = third + (0.29f / kFrame - third) * rise;
    const Step steps[] = {
        {0.05f, first, 6.0f * first},
        {0.10f, second, 6.0f * second},
        {0.10f, third, 6.0f * third},            // the hand stopped: the pull falls by 6/s
        {0.39f, fourth, 30.0f},                   // 17.4 m/s: the reel stops at 2 x 15
        {1.00f, fourth * (1.0f - fall), 6.0f * fourth * (1.0f - fall)},   // a 61 cm jump is no pull
    };
    for (const Step& s : steps) {
        HandAt(true, away(s.moved));
        app.player_play.UpdateGrapple(kFrame);
        EXPECT_NEAR(app.xr_play.vr_grapple.pull_speed, s.pull, 1e-3f) << s.moved;
        EXPECT_NEAR(app.xr_play.vr_grapple.reel, std::min(s.reel, 30.0f), 1e-2f) << s.moved;
    }
    EXPECT_EQ(Pulses(0.4f), 1);   // the first frame of pulling
    // The hand lost: the reel goes back to 0 and the pull ends.
    Hand(true).grip.valid = false;
    app.context.vr_hands[1].active = false;
    app.player_play.UpdateGrapple(kFrame);
    EXPECT_FLOAT_EQ(app.xr_play.vr_grapple.pull_speed, 0.0f);
    EXPECT_FLOAT_EQ(app.xr_play.vr_grapple.reel, 0.0f);
    EXPECT_FALSE(app.xr_play.vr_grapple.last_hand_valid);
}

TEST_F(GrappleVr, TheDesktopHeadsetsGrappleKeyFiresAlongTheAimingHand) {
    app.xr.State().running = false;
    app.xr_play.fake_vr = true;
    app.context.vr_aim_direction[1] = glm::normalize(glm::vec3(0.3f, 0.1f, -1.0f));
    app.input.prev_down.fill(false);
    app.input.prev_held.fill(false);
    app.input.down.fill(false);
    app.input.down[static_cast<size_t>(kActionGrapple)] = true;
    app.player_play.UpdateGrapple(kFrame);
    ASSERT_NE(app.grapple.state, Grapple::kIdle);
    EXPECT_EQ(app.grapple.owner, 1);
    EXPECT_NEAR(app.grapple.origin.x, app.context.vr_aim_origin[1].x, 1e-5f);
    EXPECT_GT(app.grapple.target.x, 2.0f);   // along the hand, not the view
    app.xr_play.fake_vr = false;
}

TEST_F(GrappleVr, TheDesktopHeadsetsFlashlightSitsOnTheRightHandAlongItsX) {
    app.xr.State().running = false;
    app.xr_play.fake_vr = true;
    const entt::entity hand = app.xr_play.vr_state.hands[1] = app.scene.CreateEntity("VR Hand Right", Transform{});
    Transform& t = app.scene.registry.get<Transform>(hand);
    t.position = glm::vec3(0.4f, 1.2f, -0.5f);
    t.rotation = glm::angleAxis(glm::radians(90.0f), glm::vec3(0.0f, 1.0f, 0.0f));   // +X turned to -Z
    app.scene.UpdateWorldTransforms();
    app.context.flashlight.allowed = app.context.flashlight.on = true;
    app.player_play.UpdateFlashlight(kFrame);
    const entt::entity light = app.context.flashlight.entity;
    ASSERT_TRUE(app.scene.registry.valid(light));
    const Transform& lamp = app.scene.registry.get<Transform>(light);
    EXPECT_NEAR(glm::distance(lamp.position, t.position), 0.0f, 1e-5f);
    const glm::vec3 shines = lamp.rotation * glm::vec3(0.0f, 0.0f, -1.0f);
    EXPECT_NEAR(shines.z, -1.0f, 1e-4f);
    app.xr_play.fake_vr = false;
}

TEST_F(GrappleVr, ThePickUpAimsFromTheAimingHandWithNoReach) {
    app.xr.State().running = false;
    app.xr_play.fake_vr = true;
    // A crate to the right, 2 m along the hand's aim; the view looks ahead at nothing near.
    const glm::vec3 origin = app.context.vr_aim_origin[1];
    const glm::vec3 along = glm::normalize(glm::vec3(1.0f, 0.0f, -0.2f));
    app.context.vr_aim_direction[1] = along;
    app.context.player_options.carrying = true;
    const entt::entity crate = test::AddBoxEntity(app.scene, "Crate", origin + 2.0f * along, glm::vec3(0.2f),
                                                  BodyMotion::Dynamic);
    app.scene.registry.get<PhysicsBody>(crate).grabbable = true;
    app.scene.UpdateWorldTransforms();
    ASSERT_TRUE(app.physics.EnsureBody(app.scene, crate));
    app.camera.position = app.player.EyePosition(app.physics);
    app.player_play.UpdatePickUp();
    EXPECT_EQ(app.player_play.focused_entity, crate);
    EXPECT_NE(app.context.interaction_prompt.find("Pick up"), std::string::npos);
    // Out of the hand's 3 m: nothing, although the camera stands further back.
    app.context.vr_aim_origin[1] = origin - 1.5f * along;
    app.player_play.UpdatePickUp();
    EXPECT_EQ(app.player_play.focused_entity, entt::entity{entt::null});
    app.xr_play.fake_vr = false;
}

TEST_F(GrappleVr, OtherPlayersRopesAreMadeShapedHiddenAndDestroyed) {
    auto player = [](int32_t id, std::vector<glm::vec3> rope) {
        NetPlayer p;
        p.id = id;
        p.avatar = static_cast<entt::entity>(100 + id);
        p.rope = std::move(rope);
        return p;
    };
    const float nan = std::nanf("");
    NetPlayer local;   // the local player has no avatar: no rope visual of its own
    local.rope = {glm::vec3(0.0f), glm::vec3(1.0f)};
    app.net_play.ShowRemoteRopes({local, player(7, {{0.0f, 5.0f, -9.0f}, {nan, 1.0f, 0.0f}, {0.0f, 1.5f, 0.0f}}),
                         player(9, {})});
    ASSERT_EQ(app.net_play.remote_ropes.size(), 1u);
    const RopeLine& rope = app.net_play.remote_ropes.at(7);
    EXPECT_EQ(rope.name, "Grapple Rope Player 7");
    ASSERT_EQ(rope.segments.size(), 1u);   // the point that isn't finite is left out
    ASSERT_TRUE(app.scene.registry.valid(rope.segments[0]));
    EXPECT_TRUE(app.scene.registry.get<MeshRenderer>(rope.segments[0]).visible);
    // The rope let go: hidden, kept.
    app.net_play.ShowRemoteRopes({player(7, {}), player(9, {})});
    ASSERT_EQ(app.net_play.remote_ropes.size(), 1u);
    const entt::entity segment = app.net_play.remote_ropes.at(7).segments[0];
    EXPECT_FALSE(app.scene.registry.get<MeshRenderer>(segment).visible);
    // The player left: its rope goes.
    app.net_play.ShowRemoteRopes({player(9, {})});
    EXPECT_TRUE(app.net_play.remote_ropes.empty());
    EXPECT_FALSE(app.scene.registry.valid(segment));
}

TEST(RopeSending, AnUnchangedRopeGoesAboutOnceASecondAndAMovingOneAtMostEveryTenth) {
    RopeSendRule rule;
    std::vector<glm::vec3> rope = {{0.0f, 5.0f, 0.0f}, {0.0f, 1.0f, 0.0f}};
    std::vector<double> sends;
    double t = 0.0;
    for (int i = 0; i < 300; ++i, t += 1.0 / 60.0)   // five seconds, unchanged
        if (rule.Due(rope, 1.0f / 60.0f)) sends.push_back(t);
    ASSERT_GE(sends.size(), 5u);
    EXPECT_LE(sends.size(), 6u);
    for (size_t i = 1; i < sends.size(); ++i) EXPECT_NEAR(sends[i] - sends[i - 1], 1.0, 0.02);
    // Moving 5 cm every frame: at most every 0.1 s.
    sends.clear();
    for (int i = 0; i < 120; ++i, t += 1.0 / 60.0) {
        rope[1].x += 0.05f;
        if (rule.Due(rope, 1.0f / 60.0f)) sends.push_back(t);
    }
    ASSERT_GE(sends.size(), 16u);
    for (size_t i = 1; i < sends.size(); ++i) EXPECT_GE(sends[i] - sends[i - 1], 0.1 - 1e-6);
    // A 2 cm creep is no change; a point more, or the rope let go, is.
    struct Case {
        std::vector<glm::vec3> rope;
        bool sent;
    };
    const std::vector<glm::vec3> last = rule.Sent();
    const Case cases[] = {
        {{last[0], last[1] + glm::vec3(0.02f, 0.0f, 0.0f)}, false},
        {{last[0], last[1], glm::vec3(0.0f)}, true},
        {{}, true},
    };
    for (const Case& c : cases) {
        RopeSendRule fresh = rule;
        for (int i = 0; i < 12; ++i) fresh.Due(last, 1.0f / 60.0f);   // past the 0.1 s gap, short of a resend
        EXPECT_EQ(fresh.Due(c.rope, 1.0f / 60.0f), c.sent) << c.rope.size();
    }
    // Empty after being sent empty: quiet.
    RopeSendRule empty;
    EXPECT_FALSE(empty.Due({}, 1.0f));
}

} // namespace
} // namespace kx
