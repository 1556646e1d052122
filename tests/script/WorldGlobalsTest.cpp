// World functions that act for the player or on the running game: teleporter pads and teleports,
// using objects, the flashlight, decals, level changes and the loading screen, kept player data,
// recordings, the renderers' probes and the queue of follow-up clips.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "ScriptTestHost.h"
#include "gameplay/Decals.h"
#include "render_data/RenderFlags.h"
#include "scene/components/Transform.h"
#include "scene/components/Physics.h"
#include "scene/components/World.h"
#include "scene/Persistence.h"
#include "scene/Teleporters.h"
#include "script/ApiSurface.h"

using namespace kx;
using scripttest::Host;
namespace fs = std::filesystem;

namespace {

// Makes a named entity with a physics body whose motion is set and whose other fields keep their
// defaults. The name lets a script reach it through find, and the returned handle lets the test
// read its components directly.
entt::entity WithBody(Host& h, const char* name, BodyMotion motion) {
    const entt::entity e = h.scene.CreateEntity(name);
    PhysicsBody body;
    body.motion = motion;
    h.scene.registry.emplace<PhysicsBody>(e, body);
    return e;
}

} // namespace

// One pad serves the whole test, so the calls build on each other: the first options table adds
// the Teleporter, and later ones change the fields they give.
TEST(WorldGlobals, TeleporterPadsAreSetUpInTheirOrderOnTriggersOnly) {
    Host h;
    h.Start();
    WithBody(h, "Wall", BodyMotion::Static);
    const entt::entity pad = WithBody(h, "Pad", BodyMotion::Trigger);
    // The wall has a body too, but a static one. The refusal must come back as nil and leave no
    // component behind, which the registry check confirms.
    EXPECT_EQ(h.Eval("teleporter(find('Wall'), {target = 'A'})"), "nil");
    EXPECT_FALSE(h.scene.registry.all_of<Teleporter>(h.scene.FindEntity("Wall")));
    EXPECT_EQ(h.Eval("teleporter(find('Pad'))"), "nil");   // no options: nothing added
    // An empty table is enough to add the component with its defaults, unlike the call without
    // options just before it.
    EXPECT_EQ(h.Eval("teleporter(find('Pad'), {}).cooldown"), "0.5");

    struct Case {
        const char* options;
        const char* target;
        const char* level;
        const char* spawn;
        const char* cooldown;
    };
    // The rows run in order on the same pad, and fields a row leaves out carry over. The cooldown
    // of -1 is held at 0.0 and still reads 0.0 two rows later. A lone target clears both level and
    // spawn, while a lone spawn keeps the level. A cooldown that is NaN or infinite leaves the 2.0
    // before it.
    const Case cases[] = {
        {"{target = 'Exit'}", "Exit", "", "", "0.5"},
        // target is applied before level: the level given beside it stays, the name is the spawn.
        {"{level = 'second.glb', target = 'Arrival', cooldown = -1}", "", "second.glb", "Arrival", "0.0"},
        {"{spawn = 'Gate'}", "", "second.glb", "Gate", "0.0"},
        {"{target = 'Back'}", "Back", "", "", "0.0"},
        {"{cooldown = 2, enabled = 'no', objects = 1}", "Back", "", "", "2.0"},
        {"{cooldown = 0/0}", "Back", "", "", "2.0"},
        {"{cooldown = 1/0}", "Back", "", "", "2.0"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(h.Run(std::string("t = teleporter(find('Pad'), ") + c.options + ")"), "") << c.options;
        EXPECT_EQ(h.Eval("t.target"), c.target) << c.options;
        EXPECT_EQ(h.Eval("t.level"), c.level) << c.options;
        EXPECT_EQ(h.Eval("t.spawn"), c.spawn) << c.options;
        EXPECT_EQ(h.Eval("t.cooldown"), c.cooldown) << c.options;
        // The flags start true and must stay so through the table, including the row that gives
        // enabled and objects values that aren't booleans.
        EXPECT_EQ(h.Eval("t.enabled and t.keep_velocity and t.objects"), "true") << c.options;
    }
    // Set by hand so that the next calls show what clears it: changing flags keeps it, while a new
    // spawn name resets it so that the destination is looked up again.
    h.scene.registry.get<Teleporter>(pad).resolved = true;
    ASSERT_EQ(h.Run("teleporter(find('Pad'), {keep_velocity = false, enabled = false})"), "");
    EXPECT_TRUE(h.scene.registry.get<Teleporter>(pad).resolved);   // the target didn't change
    // Without options the call now returns the existing teleporter instead of nil. The or gives
    // false only if both flags were turned off.
    EXPECT_EQ(h.Eval("teleporter(find('Pad')).enabled or teleporter(find('Pad')).keep_velocity"), "false");
    ASSERT_EQ(h.Run("teleporter(find('Pad'), {spawn = 'There'})"), "");
    EXPECT_FALSE(h.scene.registry.get<Teleporter>(pad).resolved);
    // Run returns the error message, or an empty string on success. A name is not accepted in
    // place of the entity: it raises instead of being looked up.
    EXPECT_NE(h.Run("teleporter('Pad')").find("expected Entity"), std::string::npos);
}

TEST(WorldGlobals, TeleportsBuildTheirDestinationAndAskTheTeleporters) {
    Host h;
    h.Start();
    const entt::entity box = WithBody(h, "Box", BodyMotion::Dynamic);
    // The context has no teleporters to ask yet, so the call answers false instead of raising.
    EXPECT_EQ(h.Eval("teleport(find('Box'), vec3(1, 2, 3))"), "false");   // no teleporters in this run
    Teleporters teleporters;
    teleporters.Reset(h.context);
    teleporters.Bind(h.scene, nullptr);
    h.context.teleporters = &teleporters;
    // Nothing moves yet: the teleporters answer false, whatever the destination.
    for (const char* target : {"vec3(1, 2, 3)", "find('Box')", "'Box'", "'Nowhere'", "42"})
        EXPECT_EQ(h.Eval(std::string("teleport(find('Box'), ") + target + ", {yaw = 90, keep_velocity = true})"), "false")
            << target;
    // A missing object to move is an error, whereas a destination that can't be found merely
    // answers false.
    EXPECT_NE(h.Run("teleport(nil, vec3(1, 2, 3))"), "");

    // An object's destination is its world position and heading; a gone one is none.
    Transform& t = h.scene.registry.get<Transform>(box);
    t.position = glm::vec3(4.0f, 1.0f, -2.0f);
    t.rotation = glm::angleAxis(glm::radians(30.0f), glm::vec3(0.0f, 1.0f, 0.0f));
    // The destination is given in world space, so the world transforms have to catch up with the
    // local values just written before it is read.
    h.scene.UpdateWorldTransforms();
    const TeleportDestination d = teleporters.DestinationOf(box);
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(d.entity, box);
    EXPECT_EQ(d.position, glm::vec3(4.0f, 1.0f, -2.0f));
    ASSERT_TRUE(d.has_heading);
    // The heading is the angle of the forward direction in the XZ plane, measured from +X toward
    // +Z. Unturned, -Z lies at -90. Turned by 30 degrees it is (-0.5, 0, -0.866), and
    // atan2(-0.866, -0.5) gives -120.
    EXPECT_NEAR(d.heading, -120.0f, 1e-3f);   // its -Z turned 30 degrees toward -X
    EXPECT_FALSE(teleporters.DestinationOf(entt::null).valid);
    h.scene.registry.destroy(box);
    EXPECT_FALSE(teleporters.DestinationOf(box).valid);
}

// The scripted door and its parent links are in place before Start. The knob has no script of its
// own, so a use of it has to climb to the door, and the handler gets the door as its entity, not
// the knob.
TEST(WorldGlobals, UseCallsTheNearestInteractionUpTheParents) {
    Host h;
    const entt::entity door = h.scene.CreateEntity("Door");
    h.scene.registry.emplace<Script>(
        door, Script{"door", "function on_interact(e, p) used = tostring(e) .. ' by ' .. tostring(p) end", ""});
    const entt::entity knob = h.scene.CreateEntity("Knob");
    h.scene.registry.emplace<Parent>(knob, Parent{door});
    h.scene.CreateEntity("Floor");
    // Two entities that are each other's parent.
    const entt::entity a = h.scene.CreateEntity("A"), b = h.scene.CreateEntity("B");
    h.scene.registry.emplace<Parent>(a, Parent{b});
    h.scene.registry.emplace<Parent>(b, Parent{a});
    h.context.player_entity = h.scene.CreateEntity("Player");
    h.Start();
    EXPECT_EQ(h.Eval("use(find('Knob'))"), "true");
    EXPECT_EQ(h.InstanceGlobal("door", "used"), "Entity(Door) by Entity(Player)");
    EXPECT_EQ(h.Eval("use(find('Floor'))"), "false");
    // The climb has to end even though A leads to B and B back to A. A walk that merely followed
    // parents until none was left would hang here.
    EXPECT_EQ(h.Eval("use(find('A'))"), "false");
    EXPECT_NE(h.Run("use('Knob')"), "");
}

TEST(WorldGlobals, TheFlashlightClampsItsSettingsAndKeepsItsBatteryRules) {
    Host h;
    h.Start();
    h.context.flashlight.battery = h.context.flashlight.battery_capacity = 20.0f;
    // Out-of-range values are moved to the nearest limit: angle 1 to 2, range 0 to 0.5, intensity
    // -5 to 0. The battery of 30 is not cut to the given maximum of 20; the maximum is raised to
    // 30 instead.
    ASSERT_EQ(h.Run("f = flashlight{angle = 1, range = 0, battery = 30, battery_max = 20, intensity = -5}"), "");
    EXPECT_EQ(h.Eval("f.angle .. ' ' .. f.range .. ' ' .. f.battery .. ' ' .. f.battery_max .. ' ' .. f.intensity"),
              "2.0 0.5 30.0 30.0 0.0");
    EXPECT_EQ(h.Eval("f.allowed"), "true");
    struct Case {
        const char* options;
        const char* battery;   // "nil": no battery keys
        const char* battery_max;
    };
    // Each row works on the flashlight the previous one left. A charge of 10 keeps the maximum at
    // 30, since max(10, 30) is 30. A negative charge removes the battery, so both keys read nil,
    // yet the later maximum of 40 is remembered and shows up once a charge of 0 brings the battery
    // back. Zero is thus an empty battery, not a missing one.
    const Case cases[] = {
        {"{battery = 10}", "10.0", "30.0"},          // the larger of it and the maximum so far
        {"{battery = 10, battery_max = 12}", "10.0", "12.0"},
        {"{battery_max = 50}", "10.0", "50.0"},
        {"{battery = 0/0, battery_max = 1/0}", "10.0", "50.0"},   // not finite: not given
        {"{battery = -5}", "nil", "nil"},
        {"{battery_max = 40}", "nil", "nil"},          // a maximum alone doesn't give a battery
        {"{battery = 0}", "0.0", "40.0"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(h.Run(std::string("f = flashlight") + c.options), "") << c.options;
        EXPECT_EQ(h.Eval("f.battery"), c.battery) << c.options;
        EXPECT_EQ(h.Eval("f.battery_max"), c.battery_max) << c.options;
    }
    // The upper limit for the angle is 170. Color channels are held at 0 from below but may exceed
    // 1, so (-1, 0.5, 2) becomes (0, 0.5, 2).
    EXPECT_EQ(h.Eval("flashlight{angle = 500, color = vec3(-1, 0.5, 2)}.angle"), "170.0");
    EXPECT_EQ(h.context.flashlight.color, glm::vec3(0.0f, 0.5f, 2.0f));
    EXPECT_EQ(h.Eval("flashlight(true).on"), "true");
    EXPECT_EQ(h.Eval("flashlight(false).on"), "false");
    EXPECT_EQ(h.Eval("flashlight('bright').on"), "false");   // anything else changes nothing
}

TEST(WorldGlobals, DecalOptionsReadTheirSizesAndAngles) {
    GlRendererActive = false;  // the bullet hole's pictures stay in memory
    Host h;
    h.Start();
    const entt::entity wall = h.scene.CreateEntity("Wall");
    struct Case {
        const char* options;
        glm::vec3 size;
        bool random;       // no rotation given: a random one
        float rotation;
    };
    // A single number gives width and height, with half of it as depth: 2 becomes (2, 2, 1), the
    // same proportions as the default. A vec3 is taken as it stands. Rotation is given in degrees
    // and stored in radians. The string '2' counts as absent, although Lua itself would convert it
    // in arithmetic.
    const Case cases[] = {
        {"{}", {0.12f, 0.12f, 0.06f}, true, 0.0f},
        {"{size = 2, rotation = 90}", {2.0f, 2.0f, 1.0f}, false, 1.5707963f},
        {"{size = vec3(1, 2, 3), rotation = -180}", {1.0f, 2.0f, 3.0f}, false, -3.1415927f},
        {"{size = '2', rotation = 'x'}", {0.12f, 0.12f, 0.06f}, true, 0.0f},
    };
    for (const Case& c : cases) {
        // Call leaves the options table on top of the Lua stack, where ReadDecalOptions reads it
        // at index -1. The pop afterwards keeps the stack level from row to row.
        ASSERT_EQ(h.Call(std::string("return ") + c.options, 1), "");
        const DecalRequest r = api::ReadDecalOptions(h.L(), -1, h.scene);
        lua_pop(h.L(), 1);
        EXPECT_EQ(r.size, c.size) << c.options;
        // A random angle can't be compared with a fixed value, so the check is that it lies in the
        // half-open range from 0 to a full turn.
        if (c.random)
            EXPECT_TRUE(r.rotation >= 0.0f && r.rotation < 6.2831853f) << c.options;
        else
            EXPECT_NEAR(r.rotation, c.rotation, 1e-6f) << c.options;
    }
    ASSERT_EQ(h.Call("return {at = vec3(1, 2, 3), normal = vec3(0, -1, 0), alpha = 0.5, color = vec3(1, 0, 0), "
                     "lifetime = 4, fade = 2, surface = false, on = find('Wall')}",
                     1),
              "");
    const DecalRequest r = api::ReadDecalOptions(h.L(), -1, h.scene);
    lua_pop(h.L(), 1);
    // Script vectors are turned into the scene's axes: (x, y, z) becomes (x, z, -y). So (1, 2, 3)
    // is stored as (1, 3, -2), and the normal (0, -1, 0) as (0, 0, 1). The size in the rows above
    // is not turned this way.
    EXPECT_EQ(r.position, glm::vec3(1.0f, 3.0f, -2.0f));
    EXPECT_EQ(r.normal, glm::vec3(0.0f, 0.0f, 1.0f));
    EXPECT_EQ(r.color, glm::vec4(1.0f, 0.0f, 0.0f, 0.5f));
    EXPECT_EQ(r.lifetime, 4.0f);
    EXPECT_EQ(r.fade, 2.0f);
    EXPECT_FALSE(r.surface);
    EXPECT_EQ(r.parent, wall);
    EXPECT_NE(h.Eval("spawn_decal({size = 1})"), "nil");
    EXPECT_NE(h.Run("spawn_decal(5)").find("expected table"), std::string::npos);
}

TEST(WorldGlobals, DecalPoolSizeCountAndClear) {
    GlRendererActive = false;
    Host h;
    h.Start();
    EXPECT_EQ(h.Eval("decal_pool()"), "256");
    // The pool holds at least one decal, so 0 becomes 1. That is why the two decals spawned next
    // count as one.
    EXPECT_EQ(h.Eval("decal_pool(0)"), "1");
    ASSERT_EQ(h.Run("first = spawn_decal({}); second = spawn_decal({})"), "");
    EXPECT_EQ(h.Eval("decal_count()"), "1");
    EXPECT_EQ(h.Eval("decal_pool(4)"), "4");
    // Six spawns into four places leave four decals. Clearing then empties the pool without
    // changing its size.
    ASSERT_EQ(h.Run("for i = 1, 6 do spawn_decal({at = vec3(i, 0, 0)}) end"), "");
    EXPECT_EQ(h.Eval("decal_count()"), "4");
    ASSERT_EQ(h.Run("clear_decals()"), "");
    EXPECT_EQ(h.Eval("decal_count()"), "0");
    EXPECT_EQ(h.Eval("decal_pool()"), "4");
}

TEST(WorldGlobals, LevelChangesWaitForTheFrameAndStayInsideTheGame) {
    Host h;
    const fs::path game = scripttest::FreshFolder();
    h.scene.level_folder = game.string();
    h.Start();
    // The call merely records a request in the context, so a second one in the same frame replaces
    // the level and the spawn name together.
    ASSERT_EQ(h.Run("load_level('first.glb'); load_level('second.glb', 'Arrival')"), "");
    EXPECT_EQ(h.context.requested_level, "second.glb");
    EXPECT_EQ(h.context.spawn_name, "Arrival");
    // The 5 is not a string and counts as no spawn name, which also has to clear the 'Arrival'
    // left from the call before.
    ASSERT_EQ(h.Run("load_level('levels/third.glb', 5)"), "");
    EXPECT_EQ(h.context.requested_level, "levels/third.glb");
    EXPECT_EQ(h.context.spawn_name, "");

    testing::internal::CaptureStderr();
    // A refused path is logged to stderr and does not raise, so Run still returns an empty string
    // and the script carries on.
    ASSERT_EQ(h.Run("load_level('../elsewhere.glb', 'X')"), "");
    ASSERT_EQ(h.Run("load_level('/etc/passwd')"), "");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("error Script load_level: \"../elsewhere.glb\" is outside the game's folder\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("\"/etc/passwd\" is outside"), std::string::npos) << log;
    EXPECT_EQ(h.context.requested_level, "levels/third.glb");   // refused: the last good one stays

    // The loading option goes through the global, whoever defined it; its errors are dropped.
    ASSERT_EQ(h.Run("load_level('second.glb', nil, {loading = 'wait.png', text = 'Going'})"), "");
    EXPECT_TRUE(h.context.loading_screen.active);
    EXPECT_EQ(h.context.loading_screen.image, (game / "wait.png").string());
    EXPECT_EQ(h.context.loading_screen.text, "Going");
    EXPECT_TRUE(h.context.loading_screen.show_progress);
    // The replacement records what it was given and then fails. load_level must have passed
    // loading on as image, still as the bare 'b.png', since joining it to the level's folder is
    // left to the built-in function. The failure must not reach the caller.
    ASSERT_EQ(h.Run("function loading_screen(t) seen = t.image .. ' ' .. tostring(t.progress) error('no') end"), "");
    ASSERT_EQ(h.Run("load_level('second.glb', nil, {loading = 'b.png', progress = false})"), "");
    EXPECT_EQ(h.Eval("seen"), "b.png false");
    EXPECT_NE(h.Run("load_level(5)").find("expected string"), std::string::npos);
}

TEST(WorldGlobals, TheLoadingScreenShowsAfreshOrHides) {
    Host h;
    h.scene.level_folder = "/games/quest";
    h.Start();
    // Leftovers of an earlier screen, planted so that the next call has something to reset. Both
    // must read 0 afterwards.
    h.context.loading_screen.progress = 0.7f;
    h.context.loading_screen.draws = 5;
    ASSERT_EQ(h.Run("s = loading_screen{text = 'Loading', hold = true, progress = false}"), "");
    EXPECT_EQ(h.Eval("tostring(s.active) .. ' ' .. s.progress"), "true 0.0");
    const LoadingScreen& screen = h.context.loading_screen;
    EXPECT_EQ(screen.text, "Loading");
    EXPECT_TRUE(screen.hold);
    EXPECT_FALSE(screen.show_progress);
    EXPECT_EQ(screen.draws, 0);
    EXPECT_EQ(screen.image, "");
    // Options are not merged with the previous screen: the text and hold set by the first call are
    // back at their defaults here.
    ASSERT_EQ(h.Run("loading_screen{image = 'art/wait.png'}"), "");
    EXPECT_EQ(screen.image, "/games/quest/art/wait.png");
    EXPECT_EQ(screen.text, "");
    EXPECT_FALSE(screen.hold);
    // Passing true does not show a screen, it leaves the state alone. It reads true while the
    // screen is still up, and false once the call with false has hidden it.
    EXPECT_EQ(h.Eval("loading_screen(true).active"), "true");
    EXPECT_EQ(h.Eval("loading_screen(false).active"), "false");
    EXPECT_EQ(h.Eval("loading_screen(true).active"), "false");
}

TEST(WorldGlobals, KeptPlayerDataComesFromTheStore) {
    Host h;
    h.Start();
    EXPECT_EQ(h.Eval("persist.player(1)"), "nil");   // no store in this run
    Persistence store;
    // The inner list of two strings becomes a JSON array, not a key and value, because its
    // elements aren't pairs themselves. Arrays reach Lua counted from 1, so items[2] is 'lamp',
    // and the whole number 12 prints without a decimal point.
    store.players[7].data = nlohmann::json{{"gold", 12}, {"items", {"rope", "lamp"}}};
    h.context.persistence = &store;
    EXPECT_EQ(h.Eval("persist.player(7).gold .. ' ' .. persist.player(7).items[2]"), "12 lamp");
    EXPECT_EQ(h.Eval("persist.player(8)"), "nil");
    // An unknown id answers nil, but one that isn't a whole number is an error.
    EXPECT_NE(h.Run("persist.player(7.5)"), "");
}

TEST(WorldGlobals, RecordingsAskWithTheirOptionsHeldInRange) {
    Host h;
    const fs::path level = scripttest::FreshFolder();
    h.scene.level_folder = level.string();
    h.Start();
    EXPECT_EQ(h.Eval("record().recording"), "false");
    // Stopping with nothing running counts as success, yet it must not leave a stop request behind
    // that could end the next recording.
    EXPECT_EQ(h.Eval("record(false)"), "true");
    EXPECT_FALSE(h.context.recording.stop);

    ASSERT_EQ(h.Eval("record{}"), "true");
    // A reference into the context, so the checks below see what each later call wrote.
    const RecordingRequest& r = h.context.recording;
    EXPECT_TRUE(r.start);
    EXPECT_EQ(r.path, (level / "recording.mp4").string());
    EXPECT_EQ(r.fps, 30);
    EXPECT_EQ(r.seconds, 5.0f);
    EXPECT_TRUE(r.hide_hud && r.audio && !r.realtime && !r.offscreen);
    // A start that has been asked for already counts as recording, before any recorder has picked
    // it up.
    EXPECT_EQ(h.Eval("record().recording"), "true");

    struct Case {
        const char* options;
        int width, height, fps;
        float seconds, fade_in, fov;
    };
    // Each row starts from the defaults, so seconds is 5 again after the row that set 0.05. Limits
    // seen here: seconds 0.05 to 3600, fps 1 to 240, width up to 16384, fov 0 to 170, with
    // negative heights and fades held at 0. A size must be a whole number: 640.0 passes, 360.5
    // counts as absent. NaN does too.
    const Case cases[] = {
        {"{seconds = 10000, fov = 200}", 0, 0, 30, 3600.0f, 0.0f, 170.0f},
        {"{seconds = 0, fps = 0, fade_in = -1, fov = -5}", 0, 0, 1, 0.05f, 0.0f, 0.0f},
        {"{fps = 1000, width = 100000, height = -4}", 16384, 0, 240, 5.0f, 0.0f, 0.0f},
        {"{width = 640.0, height = 360.5, seconds = 0/0, fade_in = 0.5, fov = 0/0}", 640, 0, 30, 5.0f, 0.5f, 0.0f},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(h.Eval(std::string("record") + c.options), "true") << c.options;
        EXPECT_EQ(r.width, c.width) << c.options;
        EXPECT_EQ(r.height, c.height) << c.options;
        EXPECT_EQ(r.fps, c.fps) << c.options;
        EXPECT_EQ(r.seconds, c.seconds) << c.options;
        EXPECT_EQ(r.fade_in, c.fade_in) << c.options;
        EXPECT_EQ(r.fov, c.fov) << c.options;
    }
    // A path outside the level's, game's and user folders asks for nothing.
    ASSERT_EQ(h.Eval("record{path = 'clips/a.mp4', seconds = 2}"), "true");
    EXPECT_EQ(r.path, (level / "clips/a.mp4").string());
    // The last path begins inside the level's folder and climbs out again, so looking at its first
    // part isn't enough.
    for (const char* path : {"'../b.mp4'", "'/tmp/c.mp4'", "'clips/../../d.mp4'"})
        EXPECT_EQ(h.Eval(std::string("record{path = ") + path + "}"), "false") << path;
    // A refused call leaves the earlier request whole, both its path and its 2 seconds.
    EXPECT_EQ(r.path, (level / "clips/a.mp4").string());
    EXPECT_EQ(r.seconds, 2.0f);

    // The view goes to a camera entity and comes back when the recorder reports the end; the
    // second callback replaced the first.
    h.scene.CreateEntity("Cam");
    ASSERT_EQ(h.Run("record{camera = find('Cam'), on_done = function() first = true end}"), "");
    ASSERT_EQ(h.Run("record{camera = find('Cam'), on_done = function(ok, p, m) done = tostring(ok) .. ' ' .. m end}"), "");
    EXPECT_TRUE(h.context.camera_override);
    h.context.recording_ok = true;
    h.context.recording_message = "written";
    // The raised counter is how the scripts learn of the end on their next Update. The result and
    // message are set first because the callback receives them then.
    ++h.context.recordings_finished;
    h.scripts.Update(0.01f);
    EXPECT_FALSE(h.context.camera_override);
    EXPECT_EQ(h.Eval("done"), "true written");
    EXPECT_EQ(h.Eval("first"), "nil");
    // A second end with no new request must not run the callback again, so done is cleared to make
    // a repeat visible.
    ++h.context.recordings_finished;
    ASSERT_EQ(h.Run("done = nil"), "");
    h.scripts.Update(0.01f);
    EXPECT_EQ(h.Eval("done"), "nil");   // once
}

TEST(WorldGlobals, ProbesAnswerWhenASamplerIsInstalled) {
    Host h;
    h.Start();
    // Even without a sampler two values come back, both nil, so a script can unpack them the same
    // way in either case.
    EXPECT_EQ(h.Eval("select('#', scene_sample(0.5, 0.5)) .. ' ' .. tostring(scene_sample(0.5, 0.5))"), "2 nil");
    EXPECT_EQ(h.Eval("select(2, spacewarp_sample(1, 0, 0))"), "nil");
    // The index is checked before the sampler is looked at, so 1.5 raises although none is
    // installed. Further down, 2.0 passes because it equals a whole number.
    EXPECT_NE(h.Run("spacewarp_sample(1.5, 0, 0)").find("fits exactly an integer"), std::string::npos);
    EXPECT_NE(h.Run("scene_sample('a', 0)"), "");
    // Results are simple functions of the arguments, so a swapped or lost one would show. For x of
    // 0 or less it fills in values but returns false, and the script must then see nil.
    h.context.scene_sampler = [](float x, float y, glm::vec2& value, float& extra) {
        value = glm::vec2(x * 2.0f, y);
        extra = 7.0f;
        return x > 0.0f;
    };
    h.context.spacewarp_sampler = [](int32_t index, float x, float y, glm::vec3& value, float& extra) {
        value = glm::vec3(x, y, float(index));
        extra = 0.25f;
        return true;
    };
    // The two-part value arrives as a vec3 with z at 0: (0.5, 0.25) gives (1, 0.25, 0). The extra
    // number comes as the second result.
    EXPECT_EQ(h.Eval("table.concat({tostring(scene_sample(0.5, 0.25)), select(2, scene_sample(0.5, 0.25))}, ' ')"),
              "vec3(1.000, 0.250, 0.000) 7.0");
    EXPECT_EQ(h.Eval("scene_sample(-1, 0)"), "nil");
    EXPECT_EQ(h.Eval("tostring(spacewarp_sample(2.0, 1, 3))"), "vec3(1.000, 3.000, 2.000)");
}

TEST(WorldGlobals, TheClipQueueDropsTheGoneAndHandsOnTheFinishedInOrder) {
    Host h;
    h.Start();
    const entt::entity a = h.scene.CreateEntity("A"), b = h.scene.CreateEntity("B"), c = h.scene.CreateEntity("C");
    const entt::entity gone = h.scene.CreateEntity("Gone");
    scripttest::AddRisingClip(h.scene, "Walk", b, 1.0f);
    // B has to be really playing the clip its queue entry waits for. A and C play nothing, which
    // counts as finished.
    ASSERT_TRUE(h.scene.PlayAnimation("Walk", AnimationOptions{true, 1.0f, 0.0f, false}, b));
    std::vector<FollowUpAnimation> queue = {
        {a, "Open", "Idle", 0.1f}, {gone, "Open", "Idle", 0.2f}, {b, "Walk", "Run", 0.3f}, {c, "Jump", "Land", 0.4f}};
    h.scene.registry.destroy(gone);
    // The queue is changed in place: due entries move to the result in their queue order, the
    // destroyed entity's entry vanishes from both, and B's stays until Walk ends.
    const std::vector<FollowUpAnimation> due = TakeDueAnimations(h.scene, queue);
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0].entity, a);
    EXPECT_EQ(due[1].entity, c);
    EXPECT_EQ(due[1].next, "Land");
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].entity, b);
    EXPECT_EQ(queue[0].fade, 0.3f);
}

TEST(WorldGlobals, ARecordingsLookStartsFromTheLevelsGrading) {
    Host h;
    const fs::path level = scripttest::FreshFolder();
    h.scene.level_folder = level.string();
    // Values that differ from the usual 1.0, so that a look started from the level can be told
    // from one started from plain defaults.
    h.scene.environment.contrast = 1.3f;
    h.scene.environment.exposure = 0.8f;
    h.Start();
    const ShotLook& look = h.context.recording.look;
    struct Case {
        const char* options;
        float saturation, contrast, exposure;
        bool saturation_given, filmic, keep_grading, keep_exposure, auto_exposure;
    };
    // Each row begins again from the level's values. The tonemap name is matched by exact case:
    // 'Standard' leaves filmic on, 'standard' turns it off. A bare exposure is held at 0 from
    // below, but one inside a table may be -1. The auto key needs a real boolean, so 1 is ignored,
    // and the text 'warm' leaves the temperature at 6500.
    const Case cases[] = {
        {"{}", 1.0f, 1.3f, 0.8f, false, true, false, false, false},
        {"{grading = 'level', exposure = 'auto'}", 1.0f, 1.3f, 0.8f, false, true, false, false, false},
        {"{grading = 'view', exposure = 'view'}", 1.0f, 1.3f, 0.8f, false, true, true, true, false},
        {"{grading = {saturation = 0, tonemap = 'Standard'}, exposure = 2}", 0.0f, 1.3f, 2.0f, true, true, false, false, false},
        {"{grading = {contrast = 2, temperature = 'warm', tonemap = 'standard'}, exposure = -1}", 1.0f, 2.0f, 0.0f,
         false, false, false, false, false},
        {"{exposure = {exposure = -1, auto = true}}", 1.0f, 1.3f, -1.0f, false, true, false, false, true},
        {"{exposure = {auto = 1}}", 1.0f, 1.3f, 0.8f, false, true, false, false, false},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(h.Eval(std::string("record") + c.options), "true") << c.options;
        EXPECT_EQ(look.saturation, c.saturation) << c.options;
        EXPECT_EQ(look.contrast, c.contrast) << c.options;
        EXPECT_EQ(look.exposure, c.exposure) << c.options;
        EXPECT_EQ(look.temperature, 6500.0f) << c.options;
        EXPECT_EQ(look.saturation_given, c.saturation_given) << c.options;
        EXPECT_EQ(look.filmic, c.filmic) << c.options;
        EXPECT_EQ(look.keep_grading, c.keep_grading) << c.options;
        EXPECT_EQ(look.keep_exposure, c.keep_exposure) << c.options;
        EXPECT_EQ(look.auto_exposure, c.auto_exposure) << c.options;
    }
    // A grading string other than 'level' or 'view' is taken as the path of a lookup picture,
    // relative to the level's folder.
    ASSERT_EQ(h.Eval("record{grading = 'warm.png'}"), "true");
    EXPECT_EQ(look.lut, (level / "warm.png").string());
}

TEST(WorldGlobals, ConversionRowsCheckTheirPlacesBeforeTheirBodies) {
    Host h;
    h.Start();
    struct Case {
        const char* call;
        bool raises;
    };
    // A required place of the wrong kind raises, while an optional one is dropped. Numbers are not
    // accepted for required strings, although Lua's own conversion would allow it, so draw_rope(5)
    // fails.
    const Case cases[] = {
        {"draw_rope('k')", false},
        {"draw_rope('k', 5, vec3(0, 0, 1), 'thick')", false},   // optional places of another kind: absent
        {"draw_rope(5)", true},
        {"teleport(nil, 'Door')", true},
        {"load_level('x.glb', 5, 5)", false},
        {"load_level({})", true},
        {"spawn_model(5)", true},
        {"play_sound('a.wav', 'loud', 5, {})", false},
        {"play_sound()", true},
    };
    for (const Case& c : cases) EXPECT_EQ(h.Run(c.call).empty(), !c.raises) << c.call;
}
