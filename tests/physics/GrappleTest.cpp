// The grapple: the hook's flight out and back, the catch on a wall that swings or pulls the
// player, light bodies yanked and heavy ones held, anchors that move or go, the pull's hop (onto a
// ledge when there is one), the release with its hop, the refusals and the sounds.
#include <cmath>
#include <filesystem>
#include <fstream>

#include "PhysicsScene.h"
#include "physics/Grapple.h"

namespace physics_test {
namespace {

using kx::Grapple;

// Plays the grapple through its states, with a real player and physics world, and checks the hook,
// the rope, the player's velocity and the sounds. A test adds its boxes, calls Start, then shoots
// with Fire or skips the flight with AttachAt. Frames moves time on, physics first and grapple
// second; calling the grapple's Update alone shows what it does before physics reacts. Sounds
// aren't played: the callback handed to the grapple stores them as entries of this type.
struct PlayedSound {
    std::string sound;
    float volume = 0.0f;
    glm::vec3 at{0.0f};
};

class GrappleTest : public PhysicsScene {
protected:
    // A floor, what the test added, the player standing at the origin and the grapple made.
    void Start(const std::string& folder = "") {
        Floor();
        Build();
        player = scene.CreateEntity("Player", kx::Transform{});
        physics.CreatePlayer(glm::vec3(0.0f), player);
        Run(20);
        grapple.Create(scene, physics,
                       [this](const std::string& sound, float volume, const glm::vec3& at) {
                           played.push_back({sound, volume, at});
                       },
                       folder);
    }
    // An empty level again, for the next case of a table.
    void Fresh() {
        physics.RemovePlayer();
        scene.Clear();
        grapple = Grapple();
        played.clear();
    }
    // The rope starts 1.3 m above the player's position, which is at the feet. The shots in these
    // tests start elsewhere, mostly at 1.6 m, so the two points must not be mixed up when
    // distances are compared.
    glm::vec3 Hand() { return physics.PlayerPosition() + glm::vec3(0.0f, 1.3f, 0.0f); }
    // A frame: the physics step, then the grapple's update from the hand.
    void Frames(int n) {
        for (int i = 0; i < n; ++i) {
            Run(1);
            grapple.Update(kFrame, Hand());
        }
    }
    bool Visible(entt::entity e) { return scene.registry.get<kx::MeshRenderer>(e).visible; }
    // Rope segments stay in the scene and are shown or hidden as needed, so the rope's state is
    // read from their visibility, not from their number.
    int VisibleSegments() {
        int n = 0;
        for (entt::entity e : grapple.rope.segments) n += Visible(e) ? 1 : 0;
        return n;
    }
    // Velocity that waits for the next physics step. Checks on a hop read it right after Release
    // or Update, before a step can use it up.
    glm::vec3 PendingVelocity() { return Impl().player.pending_impulse; }

    entt::entity player{entt::null};
    Grapple grapple;
    std::vector<PlayedSound> played;
};

TEST_F(GrappleTest, AMissFliesToTheEndOfItsRangeAndComesBack) {
    Start();
    const glm::vec3 from(0.0f, 1.6f, 0.0f);
    EXPECT_FALSE(grapple.Fire(from, glm::vec3(0.0f, 2.0f, 0.0f), -1)) << "nothing up there";
    EXPECT_EQ(grapple.state, Grapple::kFlyingToNothing);
    // The direction given has a length of 2, but the target is 40 m away, not 80: the direction is
    // normalised first.
    EXPECT_EQ(grapple.target, from + glm::vec3(0.0f, 40.0f, 0.0f));
    // 150 m/s: 2.5 m a frame, out for 16 frames (0.267 s) and back for 16 more.
    struct Step {
        int frames;
        float out;
    };
    // The frames add up over the loop. After 16 the hook is at its full 40 m, after 24 back at 20
    // m, and after 31 it has travelled 77.5 of the 80 m, which leaves 2.5 m.
    for (const Step& s : {Step{8, 20.0f}, Step{8, 40.0f}, Step{8, 20.0f}, Step{7, 2.5f}}) {
        Frames(s.frames);
        ASSERT_EQ(grapple.state, Grapple::kFlyingToNothing);
        ASSERT_EQ(grapple.path.size(), 1u);
        EXPECT_NEAR(grapple.path[0].y - from.y, s.out, 1e-3f);
        EXPECT_NEAR(grapple.path[0].x, 0.0f, 1e-5f);
        EXPECT_GE(VisibleSegments(), 1);
        EXPECT_TRUE(Visible(grapple.rope.hook));
    }
    Frames(1);   // 0.533 s: home
    EXPECT_EQ(grapple.state, Grapple::kIdle);
    EXPECT_TRUE(grapple.path.empty());
    EXPECT_EQ(VisibleSegments(), 0);
    EXPECT_FALSE(Visible(grapple.rope.hook));
    EXPECT_FALSE(physics.IsPlayerRopeAttached());
}

TEST_F(GrappleTest, CatchingAWallSwingsOnAKeptRopeOrPullsThePlayerIn) {
    struct Case {
        const char* mode;
        bool pulled;
    };
    for (const Case& c : {Case{"swing", false}, Case{"pull", true}}) {
        SCOPED_TRACE(c.mode);
        Fresh();
        const entt::entity wall = Box("Wall", {0, 3, -10}, glm::vec3(4, 3, 0.2f), BodyMotion::Static);
        Start();
        // Chosen after Fresh and Start, because Fresh puts in a new Grapple and an earlier choice
        // would be lost.
        grapple.mode = c.mode;
        const glm::vec3 from(0.0f, 1.6f, 0.0f);
        ASSERT_TRUE(grapple.Fire(from, glm::vec3(0, 0.2f, -1), -1));
        EXPECT_EQ(grapple.state, Grapple::kFlyingToHit);
        EXPECT_EQ(grapple.hit_entity, wall);
        // The wall's near face is at z = -10 + 0.2 = -9.8, and the target sits 0.03 in front of
        // it, at -9.77.
        EXPECT_NEAR(grapple.target.z, -9.8f + 0.03f, 1e-3f) << "a little out of the wall";
        // The hook covers 2.5 m a frame. The target is just under 10 m away, so the flight takes 4
        // frames: after 3 it is still on its way, and the fourth attaches it.
        const int flight = static_cast<int>(std::ceil(grapple.distance / 2.5f));
        Frames(flight - 1);
        EXPECT_EQ(grapple.state, Grapple::kFlyingToHit);
        Frames(1);
        ASSERT_EQ(grapple.state, Grapple::kAttached);
        ASSERT_TRUE(physics.IsPlayerRopeAttached());
        ASSERT_FALSE(grapple.path.empty());
        EXPECT_NEAR(glm::length(grapple.path[0] - grapple.target), 0.0f, 1e-4f);
        const float length = physics.PlayerRopeLength();
        // The rope is measured from the hand, not from the point the shot started at.
        EXPECT_NEAR(length, glm::length(grapple.target - Hand()), 0.05f);
        // The rope from the hand to the hook, the hook on the wall.
        EXPECT_EQ(VisibleSegments(), 1);
        EXPECT_TRUE(Visible(grapple.rope.hook));
        EXPECT_NEAR(glm::length(scene.registry.get<kx::Transform>(grapple.rope.hook).position - grapple.target), 0.0f,
                    1e-4f);

        const float before = glm::length(grapple.target - Hand());
        Frames(120);
        const float after = glm::length(grapple.target - Hand());
        // Two seconds are enough to reel in the whole rope, so the pull may have ended by now.
        // That is why this case looks only at the distance gained and not at the state.
        if (c.pulled) {
            EXPECT_GT(before - after, 3.0f);
        } else {
            EXPECT_EQ(grapple.state, Grapple::kAttached);
            EXPECT_FLOAT_EQ(physics.PlayerRopeLength(), length) << "a swing keeps its rope";
        }
    }
}

TEST_F(GrappleTest, ALightBodyIsYankedTowardsTheHandAndAHeavyOneHoldsTheRope) {
    struct Case {
        float mass;
        bool yanked;
    };
    // The weight limit for yanking lies between these two masses.
    for (const Case& c : {Case{30.0f, true}, Case{50.0f, false}}) {
        SCOPED_TRACE(c.mass);
        Fresh();
        const entt::entity crate =
            Box("Crate", {0, 0.5f, -6}, glm::vec3(0.5f), BodyMotion::Dynamic, kx::BodyShape::Box, c.mass);
        Start();
        ASSERT_TRUE(grapple.Fire(glm::vec3(0, 1.0f, 0), glm::vec3(0, -0.5f, -6), -1));
        EXPECT_EQ(grapple.hit_entity, crate);
        // The near face of the crate is 5.5 m away: two frames reach 5 m, the third makes the
        // catch.
        Frames(3);
        if (c.yanked) {
            EXPECT_EQ(grapple.state, Grapple::kFlyingToNothing) << "the hook comes back";
            EXPECT_FALSE(physics.IsPlayerRopeAttached());
            const glm::vec3 v = physics.GetVelocity(crate);
            EXPECT_GT(v.z, 5.0f) << "towards the hand";
            EXPECT_LE(glm::length(v), 18.0f + 0.15f * 6.0f + 1.0f);
            // The hook flies home at the same 2.5 m a frame, so the way back takes three frames as
            // well.
            Frames(3);
            EXPECT_EQ(grapple.state, Grapple::kIdle);
        } else {
            EXPECT_EQ(grapple.state, Grapple::kAttached);
            EXPECT_TRUE(physics.IsPlayerRopeAttached());
            EXPECT_EQ(Impl().player.rope.anchor_entity, crate);
        }
    }
}

TEST_F(GrappleTest, TheRopeFollowsAMovingAnchor) {
    const entt::entity platform = Box("Platform", {0, 6, 0}, glm::vec3(1, 0.2f, 1), BodyMotion::Kinematic);
    Start();
    // The platform's underside is at 6 - 0.2 = 5.8, so the rope hangs from its lower face.
    // AttachAt needs no flight and attaches at once.
    grapple.AttachAt(glm::vec3(0, 5.8f, 0), platform, -1);
    ASSERT_EQ(grapple.state, Grapple::kAttached);
    EXPECT_EQ(grapple.hit_entity, platform);
    for (int i = 0; i < 30; ++i) {
        // The platform moves 0.025 m a frame, 0.75 m in all. The tolerance of 0.05 below is two
        // frames of that, so an anchor left at its first place would fail the check.
        scene.registry.get<kx::Transform>(platform).position.x += 1.5f * kFrame;
        Frames(1);
    }
    ASSERT_EQ(grapple.state, Grapple::kAttached);
    const float x = scene.registry.get<kx::Transform>(platform).position.x;
    EXPECT_NEAR(grapple.target.x, x, 0.05f);
    EXPECT_NEAR(grapple.path[0].x, x, 0.05f);
    EXPECT_NEAR(grapple.target.y, 5.8f, 0.01f);
}

TEST_F(GrappleTest, AnAnchorThatGoesLetsGoOfTheRopeAndAHookInFlightTakesThePoint) {
    const entt::entity post = Box("Post", {0, 3, -5}, glm::vec3(0.3f, 3, 0.3f), BodyMotion::Static);
    const entt::entity block = Box("Block", {0, 2, 5}, glm::vec3(1, 2, 0.3f), BodyMotion::Static);
    Start();
    // Mid-swing the post is destroyed: the rope goes that frame.
    grapple.AttachAt(glm::vec3(0, 4, -4.7f), post, -1);
    ASSERT_TRUE(physics.IsPlayerRopeAttached());
    scene.registry.destroy(post);
    // Only the grapple is updated, without a physics step, to show that it notices the missing
    // entity itself.
    grapple.Update(kFrame, Hand());
    EXPECT_EQ(grapple.state, Grapple::kIdle);
    EXPECT_FALSE(physics.IsPlayerRopeAttached());
    EXPECT_EQ(VisibleSegments(), 0);

    // The block goes while the hook flies to it: the hook hangs on the point it was going to.
    ASSERT_TRUE(grapple.Fire(glm::vec3(0, 1.6f, 0), glm::vec3(0, 0, 1), -1));
    ASSERT_EQ(grapple.hit_entity, block);
    const glm::vec3 point = grapple.target;
    scene.registry.destroy(block);
    // Unlike an attached rope, a hook in flight goes on: it forgets the entity but keeps the
    // target. This update takes it 2.5 m of the 4.7 or so to the point, and the next one gets it
    // there.
    grapple.Update(kFrame, Hand());
    EXPECT_EQ(grapple.hit_entity, entt::entity{entt::null});
    Frames(2);
    EXPECT_EQ(grapple.state, Grapple::kAttached);
    // Compared exactly, because a rope without an anchor entity has nothing to follow and its
    // target must stay put.
    EXPECT_EQ(grapple.target, point);
    EXPECT_EQ(Impl().player.rope.anchor_entity, entt::entity{entt::null});
}

TEST_F(GrappleTest, ReleasingHopsOnlyFromTheRopeAndBadShotsChangeNothing) {
    Start();
    // Attached half a metre from the anchor: the rope is a metre long.
    grapple.AttachAt(Hand() + glm::vec3(0, 0.5f, 0), entt::null, 1);
    ASSERT_EQ(grapple.state, Grapple::kAttached);
    EXPECT_EQ(grapple.owner, 1);
    // The anchor is only 0.5 m away, so the length isn't the plain distance here but is raised to
    // 1 m.
    EXPECT_FLOAT_EQ(physics.PlayerRopeLength(), 1.0f);
    EXPECT_FLOAT_EQ(Impl().player.rope.reel, 0.0f) << "swing mode keeps the length";

    const float nan = std::nanf("");
    // None of these can be turned into a unit direction: one has no length, one holds NaN and one
    // is infinite. Fire has to turn them down before it touches the rope that is already attached.
    for (const glm::vec3& direction : {glm::vec3(0.0f), glm::vec3(nan, 0, 1), glm::vec3(0, 0, INFINITY)})
        EXPECT_FALSE(grapple.Fire(glm::vec3(0, 1.6f, 0), direction, -1));
    EXPECT_FALSE(grapple.Fire(glm::vec3(nan, 1.6f, 0), glm::vec3(0, 0, 1), -1));
    EXPECT_EQ(grapple.state, Grapple::kAttached) << "bad shots leave the rope on";
    EXPECT_TRUE(physics.IsPlayerRopeAttached());

    // The hop is measured as a difference, so velocity that was already waiting doesn't count
    // towards the 4 m/s.
    const glm::vec3 pending = PendingVelocity();
    grapple.Release(true);
    EXPECT_EQ(grapple.state, Grapple::kIdle);
    EXPECT_FALSE(physics.IsPlayerRopeAttached());
    EXPECT_NEAR(PendingVelocity().y - pending.y, 4.0f, 1e-5f);

    // While the hook flies a release only cancels.
    grapple.Fire(glm::vec3(0, 1.6f, 0), glm::vec3(0, 1, 0), -1);
    const glm::vec3 flying = PendingVelocity();
    // Asks for a hop too, but there is no rope to jump from, so the waiting velocity must stay
    // exactly the same.
    grapple.Release(true);
    EXPECT_EQ(grapple.state, Grapple::kIdle);
    EXPECT_EQ(PendingVelocity(), flying);
}

TEST_F(GrappleTest, APullEndsInAHopTowardsTheAnchorOrOntoTheLedgeBeyondIt) {
    struct Case {
        const char* what;
        glm::vec3 anchor_from_hand;
        bool ledge;
        glm::vec3 hop;
    };
    // Marks the launch onto the ledge 1.5 m up, which rises 0.35 m above it against gravity from
    // where the feet stand (a hair above the floor).
    constexpr float kOntoTheLedge = -1.0f;
    // Length of the offset (0.3, 1), about 1.044. The hop is 6 m/s along it, so 5.75 up and 1.72
    // sideways. The sideways part is raised to 3 while the upward part stays. Straight above there
    // is no sideways direction to raise, so that case keeps 0.
    const float k = std::sqrt(0.3f * 0.3f + 1.0f);
    const Case cases[] = {
        {"straight above", {0, 1.0f, 0}, false, {0, 6, 0}},
        {"a little aside: at least 3 m/s sideways", {0.3f, 1.0f, 0}, false, {3, 6.0f / k, 0}},
        {"a ledge beyond", {0.6f, 0.2f, 0}, true, {2.5f, kOntoTheLedge, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        // The ledge begins at x = 1.8 - 1.2 = 0.6 with its top at 1.5, so the anchor, 0.6 aside
        // and 0.2 above the hand, sits at its upper edge.
        if (c.ledge) Box("Ledge", {1.8f, 0.75f, 0}, glm::vec3(1.2f, 0.75f, 1.0f), BodyMotion::Static);
        Start();
        grapple.mode = "pull";
        grapple.AttachAt(Hand() + c.anchor_from_hand, entt::null, -1);
        EXPECT_FLOAT_EQ(Impl().player.rope.reel, 15.0f) << "pull mode reels at the speed";
        // The anchors are about a metre away or less, near enough for the pull to end in this one
        // update. No physics step runs, so the hop is still waiting and can be read.
        grapple.Update(kFrame, Hand());
        EXPECT_EQ(grapple.state, Grapple::kIdle);
        EXPECT_FALSE(physics.IsPlayerRopeAttached());
        const glm::vec3 v = PendingVelocity();
        // The speed needed to rise a height h is the root of 2 × 9.81 × h. With the feet at 0, h
        // is 1.5 + 0.35 = 1.85 and the speed about 6.02 m/s.
        const float up = c.hop.y == kOntoTheLedge ? std::sqrt((1.5f - physics.PlayerPosition().y + 0.35f) * 19.62f) : c.hop.y;
        EXPECT_NEAR(v.x, c.hop.x, 1e-3f);
        EXPECT_NEAR(v.y, up, 1e-3f);
        EXPECT_NEAR(v.z, c.hop.z, 1e-3f);
        EXPECT_FLOAT_EQ(grapple.boost_time, 0.8f);
        // The sideways part of the hop is kept together with its time, so that it can be held
        // while the player is in the air.
        EXPECT_EQ(grapple.boost, glm::vec2(v.x, v.z));
        EXPECT_EQ(VisibleSegments(), 0) << "no rope after the hop";
    }
}

TEST_F(GrappleTest, TheHopsForwardSpeedIsHeldInTheAirAndEndsOnAnotherShot) {
    Start();
    Run(1);
    // Set by hand, as a hop would leave it, so the test needs no pull first.
    grapple.boost = glm::vec2(3.0f, 0.0f);
    grapple.boost_time = 0.8f;
    physics.SetPlayerVelocity(glm::vec3(0.0f, 5.0f, 0.0f));   // up, without the forward speed
    Run(1);
    // The forward speed is held only in the air, so the player must have left the floor before the
    // update.
    ASSERT_FALSE(physics.IsPlayerOnGround());
    grapple.Update(kFrame, Hand());
    EXPECT_EQ(PendingVelocity().x, 3.0f) << "the forward speed comes back";
    EXPECT_GT(grapple.boost_time, 0.0f);
    // The new shot ends the hold; the time is read after the next update.
    grapple.Fire(glm::vec3(0, 1.6f, 0), glm::vec3(0, 1, 0), -1);
    grapple.Update(kFrame, Hand());
    EXPECT_EQ(grapple.boost_time, 0.0f);
}

TEST_F(GrappleTest, SoundsPlayTheOverrideOrTheGamesOwnFileWhenItIsThere) {
    const std::filesystem::path folder = std::filesystem::path(::testing::TempDir()) / "grapple_sounds";
    std::filesystem::create_directories(folder / "sounds");
    // Four bytes are enough, because the callback only notes the path and nothing decodes the
    // file.
    std::ofstream(folder / "sounds" / "grapple_catch.wav") << "RIFF";
    Box("Wall", {0, 3, -4}, glm::vec3(4, 3, 0.2f), BodyMotion::Static);
    Start(folder.string());
    grapple.volume = 0.5f;
    // No file for the fire sound: silent; the catch sound from the game's folder.
    ASSERT_TRUE(grapple.Fire(glm::vec3(0, 1.6f, 0), glm::vec3(0, 0, -1), -1));
    EXPECT_TRUE(played.empty());
    // The wall's face is 3.8 m away, so the hook arrives in the second frame and the catch sound
    // is the first one heard.
    Frames(2);
    ASSERT_EQ(played.size(), 1u);
    EXPECT_EQ(played[0].sound, (folder / "sounds" / "grapple_catch.wav").string());
    EXPECT_EQ(played[0].volume, 0.5f);
    EXPECT_EQ(played[0].at, grapple.target);
    // A named sound replaces the file.
    grapple.fire_sound = "whoosh";
    // Firing again while attached starts a new shot, and its sound comes at once, at the point the
    // shot starts from and not at the target.
    grapple.Fire(glm::vec3(0, 1.6f, 0), glm::vec3(0, 0, -1), -1);
    ASSERT_EQ(played.size(), 2u);
    EXPECT_EQ(played[1].sound, "whoosh");
    EXPECT_EQ(played[1].at, glm::vec3(0, 1.6f, 0));
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace physics_test
