// Sound in space: the velocity estimate, the listener and the voices that follow entities,
// walls counted by rays through the physics world and what they do to a voice's filter, the
// ray budget's turns, routing through the portals of rooms, and what a listener hears of a
// tone to its right and of one behind a wall.
#include <cmath>

#include <glm/gtc/matrix_transform.hpp>

#include "AudioTestKit.h"
#include "physics/PhysicsWorld.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/components/Transform.h"
#include "scene/components/Physics.h"
#include "scene/components/Audio.h"
#include "scene/Rooms.h"
#include "scene/Scene.h"
#include "../scene/BoxEntity.h"

using namespace kx;

namespace {

constexpr float kFrame = 1.0f / 60.0f;
const glm::vec3 kAhead(0.0f, 0.0f, -1.0f);

std::string Tone() { return (audiotest::kSounds / "tone.wav").string(); }

glm::vec3 SoundPosition(const Voice& v) {
    const ma_vec3f p = ma_sound_get_position(v.sound.get());
    return {p.x, p.y, p.z};
}

} // namespace

TEST(SpatialVelocity, EstimatesSmoothAndIgnoreTeleports) {
    struct Case {
        const char* what;
        bool has_previous;
        glm::vec3 previous, velocity, current;
        float dt;
        glm::vec3 expected;
    };
    const Case cases[] = {
        {"first estimate", false, {0, 0, 0}, {0, 0, 0}, {5, 0, 0}, 0.1f, {0, 0, 0}},
        {"a long frame takes the raw speed", true, {0, 0, 0}, {0, 0, 0}, {1, 0, 0}, 0.1f, {10, 0, 0}},
        {"half of a 0.06 s glide", true, {0, 0, 0}, {0, 0, 0}, {0, 0, 0.1f}, 0.03f, {0, 0, 10.0f / 6.0f}},
        {"149 m/s is motion", true, {0, 0, 0}, {0, 0, 0}, {0, 1.49f, 0}, 0.01f, {0, 149.0f / 6.0f, 0}},
        {"151 m/s is a teleport", true, {0, 0, 0}, {12, 0, 0}, {1.51f, 0, 0}, 0.01f, {10, 0, 0}},
        {"a frame of 0.0001 s has no speed", true, {0, 0, 0}, {6, 0, 0}, {1, 0, 0}, 0.0001f, {6.0f - 0.01f, 0, 0}},
    };
    for (const Case& c : cases) {
        glm::vec3 previous = c.previous, velocity = c.velocity;
        bool has_previous = c.has_previous;
        EstimateVelocity(c.dt, previous, velocity, has_previous, c.current);
        EXPECT_NEAR(velocity.x, c.expected.x, 1e-3f) << c.what;
        EXPECT_NEAR(velocity.y, c.expected.y, 1e-3f) << c.what;
        EXPECT_NEAR(velocity.z, c.expected.z, 1e-3f) << c.what;
        EXPECT_EQ(previous, c.current) << c.what;
        EXPECT_TRUE(has_previous) << c.what;
    }
}

TEST(SpatialParts, AnEntityBelongsToItselfAndItsAncestorsOnly) {
    Scene scene;
    Registry& r = scene.registry;
    const entt::entity root = scene.CreateEntity("root");
    const entt::entity arm = scene.CreateEntity("arm");
    const entt::entity hand = scene.CreateEntity("hand");
    const entt::entity other = scene.CreateEntity("other");
    r.emplace<Parent>(arm, Parent{root});
    r.emplace<Parent>(hand, Parent{arm});
    EXPECT_TRUE(IsSameOrAncestor(r, hand, hand));
    EXPECT_TRUE(IsSameOrAncestor(r, hand, root));
    EXPECT_FALSE(IsSameOrAncestor(r, root, hand));
    EXPECT_FALSE(IsSameOrAncestor(r, hand, other));
    EXPECT_FALSE(IsSameOrAncestor(r, entt::null, entt::null));
    // A parent loop ends after 63 links.
    const entt::entity a = scene.CreateEntity("a");
    const entt::entity b = scene.CreateEntity("b");
    r.emplace<Parent>(a, Parent{b});
    r.emplace<Parent>(b, Parent{a});
    EXPECT_FALSE(IsSameOrAncestor(r, a, other));
}

// A mixer with a scene and a physics world to put speakers and walls in.
class SpatialMixer : public audiotest::Mixer {
protected:
    void SetUp() override {
        audiotest::Mixer::SetUp();
        GlRendererActive = false;
        scene.environment.gravity = glm::vec3(0.0f);
    }

    entt::entity Box(const std::string& name, glm::vec3 at, glm::vec3 half, BodyMotion motion) {
        return test::AddBoxEntity(scene, name, at, half, motion);
    }
    // A wall across the way ahead (-z), 8 m wide and high, 0.2 m thick.
    entt::entity Wall(float z, BodyMotion motion = BodyMotion::Static) {
        return Box("wall", glm::vec3(0.0f, 0.0f, z), glm::vec3(4.0f, 4.0f, 0.1f), motion);
    }
    // A looping placed tone (radius 10: full up to 2.5 m, silent beyond 40 m), playing.
    std::int32_t Speaker(glm::vec3 at, entt::entity e = entt::null) {
        if (e == entt::null) {
            Transform t;
            t.position = at;
            e = scene.CreateEntity("speaker", t);
        }
        SoundSource s;
        s.sound = Tone();
        s.loop = true;
        s.autoplay = true;
        scene.registry.emplace<SoundSource>(e, s);
        scene.UpdateWorldTransforms();
        return audio_.PlaySpatial(scene, e, 0.0f);
    }
    void Build() {
        scene.UpdateWorldTransforms();
        physics.BuildLevel(scene);
    }
    void Frames(int n, PhysicsWorld* world, glm::vec3 listener = glm::vec3(0.0f)) {
        for (int i = 0; i < n; ++i) audio_.Update(scene, listener, kAhead, kFrame, world);
    }
    // Frames with their share of the mix rendered; returns the mix of the last `keep` frames.
    std::vector<float> Play(int n, int keep, PhysicsWorld* world) {
        std::vector<float> kept;
        for (int i = 0; i < n; ++i) {
            audio_.Update(scene, glm::vec3(0.0f), kAhead, kFrame, world);
            const std::vector<float> block = Render(800);
            if (i >= n - keep) kept.insert(kept.end(), block.begin(), block.end());
        }
        return kept;
    }
    Voice& VoiceAt(std::int32_t handle) { return Impl().voices.at(std::size_t(handle)); }

    Scene scene;
    PhysicsWorld physics;
};

TEST_F(SpatialMixer, TheListenerFollowsTheCameraAndVoicesTheirEntities) {
    StartOfflineMix();
    const std::int32_t handle = Speaker(glm::vec3(3.0f, 0.0f, 0.0f));
    ASSERT_GE(handle, 0);
    const entt::entity speaker = VoiceAt(handle).entity;
    const entt::entity talker = scene.CreateEntity("talker");
    scene.UpdateWorldTransforms();
    const std::int32_t line = audio_.PlayLine(Tone(), 1.0f, talker, 0, 1.0f);
    ASSERT_GT(line, 0);
    audio_.doppler_scale = 0.5f;
    VoiceAt(handle).doppler = 3.0f;

    audio_.Update(scene, glm::vec3(1.0f, 2.0f, 3.0f), glm::vec3(1.0f, 0.0f, 0.0f), kFrame, nullptr);
    const ma_vec3f at = ma_engine_listener_get_position(&Impl().engine, 0);
    EXPECT_EQ(glm::vec3(at.x, at.y, at.z), glm::vec3(1.0f, 2.0f, 3.0f));
    const ma_vec3f facing = ma_engine_listener_get_direction(&Impl().engine, 0);
    EXPECT_EQ(glm::vec3(facing.x, facing.y, facing.z), glm::vec3(1.0f, 0.0f, 0.0f));
    EXPECT_FLOAT_EQ(ma_sound_get_doppler_factor(VoiceAt(handle).sound.get()), 1.5f);
    // A line is said at head height.
    EXPECT_EQ(SoundPosition(Impl().one_shots.at(0)), glm::vec3(0.0f, 1.6f, 0.0f));

    // The speaker moves 0.1 m a frame: its velocity glides towards 6 m/s.
    for (int i = 1; i <= 30; ++i) {
        scene.registry.get<Transform>(speaker).position = glm::vec3(3.0f + 0.1f * float(i), 0.0f, 0.0f);
        scene.UpdateWorldTransforms();
        audio_.Update(scene, glm::vec3(1.0f, 2.0f, 3.0f), kAhead, kFrame, nullptr);
    }
    const Voice& v = VoiceAt(handle);
    EXPECT_EQ(v.position, glm::vec3(6.0f, 0.0f, 0.0f));
    EXPECT_NEAR(v.velocity.x, 6.0f, 0.01f);
    EXPECT_NEAR(ma_sound_get_velocity(v.sound.get()).x, 6.0f, 0.01f);
    EXPECT_NEAR(audio_.DopplerInfo(handle).velocity.x, 6.0f, 0.01f);

    // Positions that are not numbers never reach the mixer: the voice keeps its last.
    scene.registry.get<Transform>(speaker).position = glm::vec3(NAN, 0.0f, 0.0f);
    scene.UpdateWorldTransforms();
    audio_.Update(scene, glm::vec3(INFINITY, 0.0f, 0.0f), kAhead, kFrame, nullptr);
    EXPECT_EQ(v.position, glm::vec3(6.0f, 0.0f, 0.0f));
    EXPECT_EQ(SoundPosition(v), glm::vec3(6.0f, 0.0f, 0.0f));
    EXPECT_EQ(ma_engine_listener_get_position(&Impl().engine, 0).x, 1.0f);
    EXPECT_GT(audio_.OcclusionInfo(handle).filter, 19000.0f);  // the walls and the air measured from there

    // A camera that jumps 100 m in a frame brings no velocity with it.
    audio_.Update(scene, glm::vec3(0.0f), kAhead, kFrame, nullptr);
    audio_.Update(scene, glm::vec3(100.0f, 0.0f, 0.0f), kAhead, kFrame, nullptr);
    EXPECT_LT(glm::length(Impl().listener_velocity), 1.0f);
}

TEST_F(SpatialMixer, AToneToTheRightIsLouderOnTheRight) {
    StartOfflineMix();
    ASSERT_GE(Speaker(glm::vec3(4.0f, 0.0f, 0.0f)), 0);
    const std::vector<float> mix = Play(30, 15, nullptr);
    const double left = audiotest::Rms(mix, 0, mix.size() / 2, 0);
    const double right = audiotest::Rms(mix, 0, mix.size() / 2, 1);
    EXPECT_GT(right, 0.05);
    EXPECT_GE(right, 2.5 * left);
}

TEST_F(SpatialMixer, WallsBetweenTheListenerAndAVoiceMuffleIt) {
    struct Case {
        const char* layout;
        float walls;
    };
    const Case cases[] = {
        {"one wall", 1.0f},         {"two walls", 2.0f},        {"three walls count two", 2.0f},
        {"a dynamic crate", 0.0f},  {"the speaker's own part", 0.0f}, {"the speaker's own body", 1.0f},
        {"closer than 0.3 m", 0.0f}, {"beyond its far distance", 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout);
        scene = Scene();
        scene.environment.gravity = glm::vec3(0.0f);
        PhysicsWorld world;
        audio_.StopAllSounds();
        const std::string layout = c.layout;
        glm::vec3 at(0.0f, 0.0f, -6.0f);
        entt::entity speaker = entt::null;
        if (layout == "one wall" || layout == "the speaker's own body") Wall(-3.0f);
        if (layout == "two walls" || layout == "three walls count two") {
            Wall(-2.0f);
            Wall(-4.0f);
        }
        if (layout == "three walls count two") Wall(-5.0f);
        if (layout == "a dynamic crate")
            Box("crate", glm::vec3(0.0f, 0.0f, -3.0f), glm::vec3(0.5f), BodyMotion::Dynamic);
        if (layout == "the speaker's own body")
            speaker = Box("radio", at, glm::vec3(0.5f), BodyMotion::Static);
        if (layout == "the speaker's own part") {
            Transform t;
            t.position = at;
            speaker = scene.CreateEntity("radio", t);
            const entt::entity shell = Wall(-3.0f);
            scene.registry.emplace<Parent>(shell, Parent{speaker});
            scene.registry.get<Transform>(shell).position = glm::vec3(0.0f, 0.0f, 3.0f);
        }
        if (layout == "closer than 0.3 m") {
            at = glm::vec3(0.0f, 0.0f, -0.25f);
            Box("plate", glm::vec3(0.0f, 0.0f, -0.1f), glm::vec3(1.0f, 1.0f, 0.02f), BodyMotion::Static);
        }
        if (layout == "beyond its far distance") {
            at = glm::vec3(0.0f, 0.0f, -45.0f);
            Wall(-3.0f);
        }
        scene.UpdateWorldTransforms();
        world.BuildLevel(scene);
        const std::int32_t handle = Speaker(at, speaker);
        ASSERT_GE(handle, 0);
        Frames(60, &world);
        const OcclusionState o = audio_.OcclusionInfo(handle);
        EXPECT_EQ(o.target, c.walls);
        EXPECT_NEAR(o.walls, c.walls, 1e-3f);
        EXPECT_EQ(o.route, c.walls > 0.0f ? 1 : 0);
        // One wall: 0.45 and 1,200 Hz; each further wall another 0.45 and half the cutoff.
        EXPECT_NEAR(o.volume, std::pow(0.45f, c.walls), 1e-3f);
        const float cutoff = c.walls == 0.0f ? 20000.0f : 1200.0f * std::pow(0.5f, c.walls - 1.0f);
        EXPECT_NEAR(o.cutoff, cutoff, cutoff * 1e-3f);
        EXPECT_NEAR(o.filter, std::min(o.air, o.cutoff), 1e-3f);
        const FilterNode* filter = VoiceAt(handle).filter.get();
        EXPECT_FLOAT_EQ(filter->effect.GainTarget(), o.volume);
        EXPECT_FLOAT_EQ(filter->effect.CutoffTarget(), std::max(20.0f, o.filter));
    }
}

TEST_F(SpatialMixer, WallTargetsKeepWithoutRaysAndClearWhenOcclusionIsOff) {
    Wall(-3.0f);
    Build();
    const std::int32_t handle = Speaker(glm::vec3(0.0f, 0.0f, -6.0f));
    Frames(1, &physics);
    EXPECT_EQ(audio_.OcclusionInfo(handle).target, 1.0f);
    EXPECT_EQ(audio_.occlusion.rays_used, 2);  // the wall, then the rest of the way
    // No physics world, or a budget of 0: no rays, the target stays and the walls still glide.
    Frames(30, nullptr);
    EXPECT_EQ(audio_.OcclusionInfo(handle).target, 1.0f);
    EXPECT_GT(audio_.OcclusionInfo(handle).walls, 0.9f);
    audio_.occlusion.rays = 0;
    Frames(1, &physics);
    EXPECT_EQ(audio_.occlusion.rays_used, 0);
    EXPECT_EQ(audio_.OcclusionInfo(handle).target, 1.0f);
    // Occlusion off: nothing is in the way any more.
    audio_.occlusion.enabled = false;
    Frames(60, &physics);
    EXPECT_EQ(audio_.OcclusionInfo(handle).target, 0.0f);
    EXPECT_EQ(audio_.OcclusionInfo(handle).walls, 0.0f);
    EXPECT_NEAR(audio_.OcclusionInfo(handle).volume, 1.0f, 1e-3f);
}

TEST_F(SpatialMixer, TheRayBudgetVisitsTheVoicesInTurn) {
    Wall(-3.0f);
    Build();
    std::vector<std::int32_t> handles;
    for (int i = 0; i < 4; ++i) handles.push_back(Speaker(glm::vec3(float(i) - 1.5f, 0.0f, -6.0f)));
    // One ray a frame finds one voice's wall: the voices take their turns.
    audio_.occlusion.rays = 1;
    for (int frame = 1; frame <= 4; ++frame) {
        Frames(1, &physics);
        EXPECT_EQ(audio_.occlusion.rays_used, 1);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(audio_.OcclusionInfo(handles[std::size_t(i)]).target, i < frame ? 1.0f : 0.0f)
                << "frame " << frame << " voice " << i;
    }
    EXPECT_EQ(Impl().occlusion_start, 0u);
    // Enough for all: two rays each (the wall, then the rest of the way).
    audio_.occlusion.rays = 16;
    Frames(1, &physics);
    EXPECT_EQ(audio_.occlusion.rays_used, 8);
}

TEST_F(SpatialMixer, AWallHalfWayToAToneTakesItsLevelToAboutFourTenths) {
    StartOfflineMix();
    const std::int32_t handle = Speaker(glm::vec3(0.0f, 0.0f, -6.0f));
    ASSERT_GE(handle, 0);
    const std::vector<float> open = Play(40, 20, &physics);
    const double clear = audiotest::Rms(open, 0, open.size() / 2, 0);
    ASSERT_GT(clear, 0.05);
    Wall(-3.0f);
    Build();
    const std::vector<float> walled = Play(60, 20, &physics);
    EXPECT_NEAR(audiotest::Rms(walled, 0, walled.size() / 2, 0) / clear, 0.4, 0.05);
}

// Two rooms 10 m across side by side along x, joined by a doorway at x = 5.
class RoutingMixer : public SpatialMixer {
protected:
    RoutingMixer() {
        for (float x : {0.0f, 10.0f}) {
            Room room;
            room.to_box = glm::inverse(glm::scale(glm::translate(glm::mat4(1.0f), glm::vec3(x, 0.0f, 0.0f)),
                                                  glm::vec3(5.0f)));
            room.reverb = "off";
            rooms.rooms.push_back(room);
        }
        Portal door;
        door.center = glm::vec3(5.0f, 0.0f, 0.0f);
        door.front = 1;
        door.back = 0;
        rooms.portals.push_back(door);
    }
    // Frames with the rooms, no rays: the walls in the way are what the test says.
    void Route(std::int32_t handle, float walls, int frames) {
        for (int i = 0; i < frames; ++i) {
            VoiceAt(handle).occluded.target = walls;
            OccludeVoices(audio_, scene, glm::vec3(0.0f), kFrame, nullptr, &rooms);
        }
    }
    RoomCulling rooms;
};

TEST_F(RoutingMixer, ASoundInTheNextRoomIsHeardThroughTheDoorway) {
    struct Case {
        const char* what;
        glm::vec3 at;
        float bend, path;
        glm::vec3 heard;
    };
    const float corner = 5.0f + 4.0f * std::sqrt(2.0f);
    const Case cases[] = {
        {"straight through", {8.0f, 0.0f, 0.0f}, 0.0f, 8.0f, {8.0f, 0.0f, 0.0f}},
        // Half a right angle at the doorway; heard from the doorway's way at the path's length.
        {"round the corner", {9.0f, 0.0f, 4.0f}, 0.5f, corner, {corner, 0.0f, 0.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        audio_.StopAllSounds();
        const std::int32_t handle = Speaker(c.at);
        Route(handle, 1.0f, 90);
        const OcclusionState o = audio_.OcclusionInfo(handle);
        EXPECT_EQ(o.route, 2);
        EXPECT_EQ(o.portals, 1);
        EXPECT_NEAR(o.path, c.path, 1e-4f);
        EXPECT_NEAR(o.bend, c.bend, 1e-4f);
        EXPECT_NEAR(o.volume, std::pow(0.7f, c.bend), 1e-3f);
        EXPECT_NEAR(o.cutoff, 20000.0f * std::pow(2500.0f / 20000.0f, c.bend), 2.0f);
        EXPECT_NEAR(glm::distance(o.apparent, c.heard), 0.0f, 1e-2f);
        EXPECT_NEAR(glm::distance(SoundPosition(VoiceAt(handle)), c.heard), 0.0f, 1e-2f);
    }
}

TEST_F(RoutingMixer, ASoundWithNoOpenWayIsSealedAndOneInTheSameRoomGoesStraight) {
    rooms.portals[0].open = false;
    const std::int32_t next_room = Speaker(glm::vec3(8.0f, 0.0f, 0.0f));
    const std::int32_t same_room = Speaker(glm::vec3(-3.0f, 0.0f, 0.0f));
    Route(next_room, 0.0f, 90);
    OcclusionState o = audio_.OcclusionInfo(next_room);
    EXPECT_EQ(o.route, 3);
    EXPECT_NEAR(o.sealed, 1.0f, 1e-3f);
    EXPECT_NEAR(o.volume, 0.45f, 1e-3f);  // heard through one closed wall
    EXPECT_NEAR(o.cutoff, 1200.0f, 2.0f);
    o = audio_.OcclusionInfo(same_room);
    EXPECT_EQ(o.route, 0);
    EXPECT_EQ(o.sealed, 0.0f);
    EXPECT_NEAR(o.volume, 1.0f, 1e-3f);
    // A wall in the same room is only a wall.
    Route(same_room, 1.0f, 1);
    EXPECT_EQ(audio_.OcclusionInfo(same_room).route, 1);
    // Without portals there is no routing: the walls alone decide.
    audio_.occlusion.portals = false;
    Route(next_room, 0.0f, 90);
    EXPECT_EQ(audio_.OcclusionInfo(next_room).route, 0);
    EXPECT_NEAR(audio_.OcclusionInfo(next_room).volume, 1.0f, 1e-3f);
}

// The scene's rooms route the mix itself: a tone in the next room, heard through the doorway
// while it is open, is sealed off and muffled while it is shut.
TEST_F(SpatialMixer, ASoundInTheNextRoomIsQuieterThroughTheShutDoorway) {
    StartOfflineMix();
    for (float x : {0.0f, 10.0f})
        Rooms::AddRoom(scene, x == 0.0f ? "A" : "B",
                       glm::scale(glm::translate(glm::mat4(1.0f), glm::vec3(x, 0.0f, 0.0f)), glm::vec3(5.0f)));
    ASSERT_EQ(Rooms::AddPortal(scene, "door",
                               {glm::vec3(5, -1, 1), glm::vec3(5, -1, -1), glm::vec3(5, 1, -1), glm::vec3(5, 1, 1)}),
              0);
    RoomCulling& rooms = RoomRegistry::Current(scene);
    ASSERT_NE(rooms.portals[0].front, rooms.portals[0].back);
    const std::int32_t handle = Speaker(glm::vec3(8.0f, 0.0f, 0.0f));
    ASSERT_GE(handle, 0);
    const std::vector<float> open = Play(60, 20, nullptr);
    const double through_open = audiotest::Rms(open, 0, open.size() / 2, 1);
    EXPECT_EQ(audio_.OcclusionInfo(handle).route, 0);
    rooms.portals[0].open = false;
    const std::vector<float> shut = Play(90, 20, nullptr);
    const double through_shut = audiotest::Rms(shut, 0, shut.size() / 2, 1);
    EXPECT_EQ(audio_.OcclusionInfo(handle).route, 3);
    ASSERT_GT(through_open, 0.02);
    EXPECT_LT(through_shut, 0.6 * through_open);
}

TEST_F(SpatialMixer, AVoiceChatStreamIsOccludedWhileItPlaysAndLeftAloneWhileStarved) {
    Wall(-3.0f);
    Build();
    StartOfflineMix();  // the test alone reads the stream
    const std::int32_t id = audio_.CreateStream(0);
    ASSERT_GT(id, 0);
    StreamParams params;
    params.position = glm::vec3(0.0f, 0.0f, -6.0f);
    audio_.SetStream(id, params);
    const std::vector<float> speech(9600, 0.1f);
    WriteStream(Impl(), id, speech.data(), static_cast<std::uint32_t>(speech.size()));
    Frames(1, &physics);
    EXPECT_EQ(audio_.StreamOcclusion(id).target, 1.0f);

    // Empty for over half a second: starved, and the rays pass it by even once it moves into
    // the open behind the listener.
    PcmStreamSource& source = FindStream(Impl(), id)->source;
    std::vector<float> drained(9600);
    ReadPcmStream(source, drained.data(), drained.size());
    Frames(40, &physics);
    params.position = glm::vec3(0.0f, 0.0f, 6.0f);
    audio_.SetStream(id, params);
    Frames(1, &physics);
    EXPECT_EQ(audio_.StreamOcclusion(id).target, 1.0f);
    // Speech again: the next rays find the way clear.
    WriteStream(Impl(), id, speech.data(), static_cast<std::uint32_t>(speech.size()));
    Frames(1, &physics);
    EXPECT_EQ(audio_.StreamOcclusion(id).target, 0.0f);
}
