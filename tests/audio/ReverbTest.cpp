// The reverb's presets and script zones, the blend of presets by where the listener stands
// (small spaces first, the default preset taking the rest), zones that can't take part, and a
// cave's tail ringing on in the mix.
#include <glm/gtc/matrix_transform.hpp>

#include "AudioTestKit.h"
#include "scene/components/Transform.h"
#include "scene/components/Audio.h"
#include "scene/Rooms.h"
#include "scene/Scene.h"

using namespace kx;

namespace {

float WeightOf(const ReverbStatus& status, const std::string& preset) {
    for (const ZoneContribution& c : status.contributions)
        if (c.preset == preset) return c.weight;
    return 0.0f;
}

// A scene reverb zone: the default box (-1..1) on a node placed and scaled as given.
entt::entity Zone(Scene& scene, const std::string& preset, glm::vec3 at, glm::vec3 scale, float blend) {
    Transform t;
    t.position = at;
    t.scale = scale;
    const entt::entity e = scene.CreateEntity("zone", t);
    ReverbZone z;
    z.preset = preset;
    z.blend = blend;
    scene.registry.emplace<ReverbZone>(e, z);
    scene.UpdateWorldTransforms();
    return e;
}

} // namespace

TEST(ReverbPresets, NamesIgnoreCaseAndScriptZonesKeepTheirBoxes) {
    AudioSystem audio;
    ReverbParams cave;
    ASSERT_TRUE(audio.ReverbPreset("CAVE", cave));
    EXPECT_FLOAT_EQ(cave.wet, 0.42f);
    EXPECT_FLOAT_EQ(cave.echo_delay, 0.09f);
    for (const char* name : {"none", "room", "hall", "canyon", "outdoors"}) {
        ReverbParams p;
        EXPECT_TRUE(audio.ReverbPreset(name, p)) << name;
    }

    // "Hall" replaces the built-in "hall"; a name never defined leaves the output alone.
    ReverbParams mine;
    mine.wet = 0.9f;
    audio.DefineReverbPreset("Hall", mine);
    ReverbParams read;
    ASSERT_TRUE(audio.ReverbPreset("HALL", read));
    EXPECT_FLOAT_EQ(read.wet, 0.9f);
    EXPECT_EQ(audio.impl()->presets.count("Hall"), 0u);
    read.wet = -5.0f;
    EXPECT_FALSE(audio.ReverbPreset("cathedral", read));
    EXPECT_FLOAT_EQ(read.wet, -5.0f);

    EXPECT_EQ(audio.DefaultReverb(), "none");
    audio.SetReverb("cave");
    EXPECT_EQ(audio.DefaultReverb(), "cave");
    audio.SetReverb("");
    EXPECT_EQ(audio.DefaultReverb(), "none");

    // Sizes count by their length; a negative blend is 0; ids grow and removal keeps the order.
    const std::int32_t a = audio.AddReverbZone(glm::vec3(0.0f), glm::vec3(-4.0f, 2.0f, 2.0f), "hall", -3.0f);
    const std::int32_t b = audio.AddReverbZone(glm::vec3(10.0f, 0.0f, 0.0f), glm::vec3(2.0f), "room", 1.0f);
    const std::int32_t c = audio.AddReverbZone(glm::vec3(20.0f, 0.0f, 0.0f), glm::vec3(2.0f), "cave", 1.0f);
    EXPECT_EQ(b, a + 1);
    std::vector<ScriptReverbZone>& zones = audio.impl()->script_zones;
    EXPECT_EQ(zones[0].min, glm::vec3(-2.0f, -1.0f, -1.0f));
    EXPECT_EQ(zones[0].max, glm::vec3(2.0f, 1.0f, 1.0f));
    EXPECT_EQ(zones[0].blend, 0.0f);
    audio.RemoveReverbZone(b);
    audio.RemoveReverbZone(b);
    audio.RemoveReverbZone(999);
    ASSERT_EQ(zones.size(), 2u);
    EXPECT_EQ(zones[0].id, a);
    EXPECT_EQ(zones[1].id, c);
}

TEST(ReverbBlend, SmallerSpacesComeFirstAndTheDefaultTakesTheRest) {
    AudioSystem audio;
    AudioSystem::Impl& s = *audio.impl();
    Scene scene;
    // A small cave (4 m across, blend 1) inside a big hall (40 m across, blend 2), both scene
    // zones, and a script zone of the same size as the hall elsewhere.
    Zone(scene, "cave", glm::vec3(0.0f), glm::vec3(2.0f), 1.0f);
    Zone(scene, "hall", glm::vec3(0.0f), glm::vec3(20.0f), 2.0f);
    audio.AddReverbZone(glm::vec3(100.0f, 0.0f, 0.0f), glm::vec3(10.0f), "Room", 2.0f);
    audio.SetReverb("outdoors");

    struct Case {
        const char* where;
        glm::vec3 listener;
        float cave, hall, room, outdoors;
    };
    const Case cases[] = {
        // Near the cave's centre it takes everything.
        {"cave centre", {0.0f, 0.0f, 0.0f}, 1.0f, 0.0f, 0.0f, 0.0f},
        // Half a metre inside the cave's side face: half the cave, the hall the rest.
        {"cave edge", {1.5f, 0.0f, 0.0f}, 0.5f, 0.5f, 0.0f, 0.0f},
        // One metre inside the hall's face (blend 2): half the hall, the default the rest.
        {"hall edge", {19.0f, 0.0f, 0.0f}, 0.0f, 0.5f, 0.0f, 0.5f},
        // Depth is horizontal: near the top of the cave it still takes everything.
        {"cave ceiling", {0.0f, 1.99f, 0.0f}, 1.0f, 0.0f, 0.0f, 0.0f},
        {"script zone", {100.0f, 0.0f, 4.0f}, 0.0f, 0.0f, 0.5f, 0.5f},
        {"nowhere", {0.0f, 0.0f, 60.0f}, 0.0f, 0.0f, 0.0f, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        BlendReverb(s, scene, c.listener, 1.0f / 60.0f, nullptr);
        const ReverbStatus status = audio.ReverbInfo();
        EXPECT_NEAR(WeightOf(status, "cave"), c.cave, 1e-4f);
        EXPECT_NEAR(WeightOf(status, "hall"), c.hall, 1e-4f);
        EXPECT_NEAR(WeightOf(status, "Room"), c.room, 1e-4f);
        EXPECT_NEAR(WeightOf(status, "outdoors"), c.outdoors, 1e-4f);
    }

    // The target is the weighted sum; echo delay and feedback are weighted by echo level, and
    // without any echo they are 0.3.
    BlendReverb(s, scene, glm::vec3(1.5f, 0.0f, 0.0f), 1.0f / 60.0f, nullptr);
    ReverbStatus status = audio.ReverbInfo();
    EXPECT_NEAR(status.target.wet, 0.5f * 0.42f + 0.5f * 0.32f, 1e-5f);
    EXPECT_NEAR(status.target.echo, 0.5f * 0.12f, 1e-5f);
    EXPECT_NEAR(status.target.echo_delay, 0.09f, 1e-5f);
    EXPECT_NEAR(status.target.echo_feedback, 0.35f, 1e-5f);
    BlendReverb(s, scene, glm::vec3(0.0f, 0.0f, 60.0f), 1.0f / 60.0f, nullptr);
    status = audio.ReverbInfo();
    EXPECT_FLOAT_EQ(status.target.wet, 0.06f);
    EXPECT_FLOAT_EQ(status.target.echo_delay, 0.3f);
    EXPECT_FLOAT_EQ(status.target.echo_feedback, 0.3f);
}

TEST(ReverbBlend, TheFirstFrameJumpsThenItGlidesAndMissingPresetsAreNone) {
    AudioSystem audio;
    AudioSystem::Impl& s = *audio.impl();
    Scene scene;
    audio.SetReverb("cave");
    BlendReverb(s, scene, glm::vec3(0.0f), 0.1f, nullptr);
    EXPECT_FLOAT_EQ(audio.ReverbInfo().current.wet, 0.42f);
    // A name in no table blends as "none", keeping its own name in the report.
    audio.SetReverb("cathedral");
    BlendReverb(s, scene, glm::vec3(0.0f), 0.1f, nullptr);
    const ReverbStatus status = audio.ReverbInfo();
    EXPECT_FLOAT_EQ(status.target.wet, 0.0f);
    EXPECT_NEAR(status.current.wet, 0.42f * std::exp(-0.4f), 1e-5f);
    EXPECT_FLOAT_EQ(WeightOf(status, "cathedral"), 1.0f);
    // A level start takes the new target at once.
    scene.environment.reverb_default = "hall";
    audio.StartLevel(scene);
    EXPECT_EQ(audio.DefaultReverb(), "hall");
    BlendReverb(s, scene, glm::vec3(0.0f), 0.1f, nullptr);
    EXPECT_FLOAT_EQ(audio.ReverbInfo().current.wet, 0.32f);
}

TEST(ReverbBlend, ZonesWithoutAnInverseOrOutsideTheirRoomsTakeNoPart) {
    AudioSystem audio;
    AudioSystem::Impl& s = *audio.impl();
    Scene scene;
    // A zone scaled to 0 has no inverse: its NaNs would silence the whole mix.
    Zone(scene, "cave", glm::vec3(0.0f), glm::vec3(0.0f, 1.0f, 1.0f), 1.0f);
    BlendReverb(s, scene, glm::vec3(0.0f), 0.1f, nullptr);
    ReverbStatus status = audio.ReverbInfo();
    EXPECT_FLOAT_EQ(WeightOf(status, "none"), 1.0f);
    EXPECT_FLOAT_EQ(status.target.wet, 0.0f);

    // Rooms are zones too: 10 m across, fading in over 1 m; "off" and inactive rooms are none.
    RoomCulling rooms;
    Room room;
    room.to_box = glm::inverse(glm::scale(glm::mat4(1.0f), glm::vec3(5.0f)));
    room.reverb = "hall";
    rooms.rooms.push_back(room);
    room.reverb = "cave";
    room.active = false;
    rooms.rooms.push_back(room);
    room.reverb = "off";
    room.active = true;
    rooms.rooms.push_back(room);
    BlendReverb(s, scene, glm::vec3(4.5f, 0.0f, 0.0f), 0.1f, &rooms);
    status = audio.ReverbInfo();
    EXPECT_NEAR(WeightOf(status, "hall"), 0.5f, 1e-5f);
    EXPECT_NEAR(WeightOf(status, "none"), 0.5f, 1e-5f);
    EXPECT_FLOAT_EQ(WeightOf(status, "cave"), 0.0f);
    EXPECT_EQ(status.contributions.size(), 2u);
}

class ReverbMixer : public audiotest::Mixer {};

// The scene's own rooms: the listener's room sets the reverb, faded in over its blend distance
// from the box's side faces.
TEST_F(ReverbMixer, TheListenersRoomSetsTheReverbFadedInAtItsEdges) {
    StartOfflineMix();
    AudioSystem& audio = audio_;
    Scene scene;
    // A: 10 m across round the origin; B: 10 m across round x = 30, fading in over 2 m.
    const int a = Rooms::AddRoom(scene, "A", glm::scale(glm::mat4(1.0f), glm::vec3(5.0f)));
    const int b = Rooms::AddRoom(scene, "B", glm::scale(glm::translate(glm::mat4(1.0f), {30, 0, 0}), glm::vec3(5.0f)));
    RoomCulling& rooms = RoomRegistry::Current(scene);
    rooms.rooms[size_t(a)].reverb = "cave";
    rooms.rooms[size_t(b)].reverb = "hall";
    rooms.rooms[size_t(b)].reverb_blend = 2.0f;
    struct Case {
        glm::vec3 listener;
        float cave, hall;
    };
    const Case cases[] = {
        {{0, 0, 0}, 1.0f, 0.0f},   {{30, 0, 0}, 0.0f, 1.0f},     {{34, 0, 0}, 0.0f, 0.5f},
        {{30, 0, -34.5f}, 0.0f, 0.0f}, {{30, 0, 4.5f}, 0.0f, 0.25f}, {{20, 0, 0}, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.listener.x << ", " << c.listener.z);
        audio.Update(scene, c.listener, glm::vec3(0, 0, -1), 0.1f, nullptr);
        const ReverbStatus status = audio.ReverbInfo();
        EXPECT_NEAR(WeightOf(status, "cave"), c.cave, 1e-4f);
        EXPECT_NEAR(WeightOf(status, "hall"), c.hall, 1e-4f);
    }
    // A room set to "off" gives none.
    rooms.rooms[size_t(b)].reverb = "off";
    audio.Update(scene, glm::vec3(30, 0, 0), glm::vec3(0, 0, -1), 0.1f, nullptr);
    EXPECT_FLOAT_EQ(WeightOf(audio.ReverbInfo(), "hall"), 0.0f);
}

TEST_F(ReverbMixer, ABeepInACaveRingsOnIntoTheSilenceAfterIt) {
    // A tenth of a second of 440 Hz, unplaced on the effects bus, then silence.
    audiotest::WriteWav(File("beep.wav"), 48000, 1, 4800, [](std::uint32_t f, std::uint16_t) {
        return 0.5f * static_cast<float>(std::sin(6.283185307179586 * 440.0 * f / 48000.0));
    });
    auto tail = [&](bool cave) {
        Scene scene;
        if (cave) Zone(scene, "cave", glm::vec3(0.0f), glm::vec3(10.0f), 2.0f);
        StartOfflineMix();
        audio_.Update(scene, glm::vec3(0.0f), glm::vec3(0, 0, -1), 1.0f / 60.0f, nullptr);
        Render(4800);  // the reverb's glide to its parameters, in silence
        audio_.PlayAt(File("beep.wav"), 1.0f, std::nullopt, 0, {});
        Render(4800);
        const std::vector<float> after = Render(9600);
        return audiotest::Rms(after, 1200, 8400, 0);
    };
    const double dry = tail(false);
    const double wet = tail(true);
    EXPECT_LT(dry, 1e-4);
    EXPECT_GT(wet, 0.01);
}
