// The camera and cameras tables: reading a camera table with its words, clamps and kept values,
// ids, lookups, states, blends and impulses; placing, locking, projecting and kicking the camera.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "ScriptTestHost.h"
#include "gameplay/CameraRig.h"
#include "gameplay/PlayerAvatar.h"
#include "scene/components/Transform.h"
#include "scene/components/Cameras.h"

namespace {

using scripttest::Host;

// Runs Lua snippets in a script host, then checks either the value a snippet answers or the C++
// state it changed in the rig, the player's avatar, the camera and the game context. SetUp puts
// the rig and the avatar in the context before it starts the host; both are held by pointer, so
// what a script changes shows in `rig` and `player` at once. Steps within a test share one script
// state and one rig, so globals such as `id` and the ids already given carry over from step to
// step. Another test begins with a new fixture.
class CameraTables : public ::testing::Test {
protected:
    void SetUp() override {
        h.context.camera_rig = &rig;
        h.context.player = &player;
        h.Start();
    }
    std::string Eval(const std::string& e) { return h.Eval(e); }
    double Number(const std::string& e) { return std::stod(Eval(e)); }
    // Returns what the code wrote to stderr. A script error is noted with EXPECT and the function
    // goes on, so the capture is still ended; gtest allows only one stderr capture at a time.
    std::string Logged(const std::string& code) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(h.Run(code), "");
        return testing::internal::GetCapturedStderr();
    }

    Host h;
    kx::CameraRig rig;
    kx::PlayerAvatar player;
};

TEST_F(CameraTables, IdsStartAtOneContinueAfterClearAndKeysFindByIdOrName) {
    EXPECT_EQ(Eval("cameras.add{name = 'a'}"), "1");
    EXPECT_EQ(Eval("cameras.add{name = 'b', priority = 20}"), "2");
    EXPECT_EQ(Eval("cameras.get('b').priority"), "20");
    EXPECT_EQ(Eval("cameras.get(1).name"), "a");
    EXPECT_EQ(Eval("cameras.get(99)"), "nil");
    // A boolean is neither an id nor a name, so it finds nothing and raises no error.
    EXPECT_EQ(Eval("cameras.get(true)"), "nil");
    EXPECT_EQ(Eval("cameras.set('zzz', {priority = 1})"), "false");
    EXPECT_EQ(Eval("cameras.set(1, {priority = 30})"), "true");
    // Ids count from 1 but entries from 0, so the camera with id 1 sits at index 0 here.
    EXPECT_EQ(rig.entries[0].priority, 30);
    // remove(false) matches no camera: it raises nothing and leaves b in place.
    ASSERT_EQ(h.Run("cameras.remove('a') cameras.remove(false)"), "");
    ASSERT_EQ(rig.entries.size(), 1u);
    // The count and the name are joined: one camera, named b, gives "1b".
    EXPECT_EQ(Eval("#cameras.list() .. cameras.list()[1].name"), "1b");
    ASSERT_EQ(h.Run("cameras.clear()"), "");
    // Ids 1 and 2 were given before the clear and aren't used again, so the next one is 3.
    EXPECT_EQ(Eval("cameras.add{}"), "3");
    // This isn't the 3.5 that a camera's distance field starts with: no rig update has run yet,
    // and -1 is also what cur_distance holds after a restart.
    EXPECT_EQ(Eval("cameras.get(3).distance"), "-1.0");
    // Eval hands back the text of a script error, so a raised error can be searched like an
    // answer.
    EXPECT_NE(Eval("cameras.add(5)").find("not a table"), std::string::npos);
}

TEST_F(CameraTables, ATableIsReadWithItsWordsClampsAndKeptValues) {
    using kx::VirtualCamera;
    // Each row is the text of a camera table and a check of the entry it makes. Note the vector
    // rows: offset swaps y and z without a change of sign, (1, 2, 3) to (1, 3, 2), while places
    // such as path points and the confine box also negate the new z.
    const struct Case {
        const char* table;
        std::function<void(const VirtualCamera&)> check;
    } cases[] = {
        {"{distance = 0.1, noise_frequency = 0, path_position = 2}",
         [](const VirtualCamera& c) {
             // Low values come up to a floor and path_position comes down to 1, here from 2.
             EXPECT_FLOAT_EQ(c.distance, 0.3f);
             EXPECT_FLOAT_EQ(c.noise_frequency, 0.01f);
             EXPECT_EQ(c.path_position, 1.0f);
         }},
        {"{padding = 0.1, damping = -3, look_ahead = -1, look_ahead_smoothing = -1, noise = -2}",
         [](const VirtualCamera& c) {
             EXPECT_EQ(c.padding, 0.5f);
             // Each of the five...
             EXPECT_EQ(c.damping + c.look_ahead + c.look_ahead_smoothing + c.noise, 0.0f);
         }},
        {"{body = 'rail', aim = 'none'}",
         [](const VirtualCamera& c) {
             // rail and none are second words for dolly and keep; the refusal messages list only
             // the latter. The next two rows do the same for third_person, hard_look_at and
             // hard_lock.
             EXPECT_EQ(c.body, kx::CameraBody::Dolly);
             EXPECT_EQ(c.aim, kx::CameraAim::Keep);
         }},
        {"{body = 'third_person', aim = 'hard_look_at'}",
         [](const VirtualCamera& c) {
             EXPECT_EQ(c.body, kx::CameraBody::Orbit);
             EXPECT_EQ(c.aim, kx::CameraAim::LookAt);
         }},
        {"{body = 'hard_lock', aim = 'pov'}",
         [](const VirtualCamera& c) {
             EXPECT_EQ(c.body, kx::CameraBody::FirstPerson);
             EXPECT_EQ(c.aim, kx::CameraAim::Pov);
         }},
        {"{distance = 0/0, fov = math.huge, priority = 'x', position = vec3(0/0, 0, 0)}",
         [](const VirtualCamera& c) {
             // Not-a-number, infinity and a string are passed over, so the fields keep their
             // starting values: 3.5, 0 and 10.
             EXPECT_EQ(c.distance, 3.5f);
             EXPECT_EQ(c.fov, 0.0f);
             EXPECT_EQ(c.priority, 10);
             EXPECT_EQ(c.position, glm::vec3(0.0f));
         }},
        {"{offset = vec3(1, 2, 3)}", [](const VirtualCamera& c) { EXPECT_EQ(c.offset, glm::vec3(1, 3, 2)); }},
        {"{screen = 0.25, dead_zone = {0.2, 0.3}, soft_zone = {'x', 0.9}}",
         [](const VirtualCamera& c) {
             // One number fills both parts. In a pair each part is read by itself: the 'x' leaves
             // soft_zone's first part at its 0.6, while 0.9 is taken.
             EXPECT_EQ(c.screen, glm::vec2(0.25f, 0.25f));
             EXPECT_EQ(c.dead_zone, glm::vec2(0.2f, 0.3f));
             EXPECT_EQ(c.soft_zone, glm::vec2(0.6f, 0.9f));
         }},
        {"{look = vec3(0, 5, 0), direction = vec3(1, 0, 0)}",
         [](const VirtualCamera& c) { EXPECT_EQ(c.angles, glm::vec3(0.0f)) << "direction is read after look and wins"; }},
        {"{look = vec3(0, 5, 0)}",
         [](const VirtualCamera& c) { EXPECT_NEAR(c.angles.y, -90.0f, 1e-3f) << "script +Y is engine -Z"; }},
        {"{path = {vec3(1, 2, 3), 'x', vec3(4, 5, 6)}, loop = true}",
         [](const VirtualCamera& c) {
             // The string in the middle is skipped, so the third item lands at index 1. This
             // ASSERT leaves only the lambda, which is enough to guard the index below.
             ASSERT_EQ(c.path.size(), 2u);
             EXPECT_EQ(c.path[1], glm::vec3(4, 6, -5));
             EXPECT_TRUE(c.loop);
         }},
        {"{confine = {min = vec3(5, 0, 0), max = vec3(-5, 3, 2)}}",
         [](const VirtualCamera& c) {
             EXPECT_TRUE(c.confine);
             // The corners are turned first, to (5, 0, 0) and (-5, 2, -3), and then sorted axis by
             // axis. Turning negates z, so even corners given in order in the script need the
             // sort.
             EXPECT_EQ(c.confine_min, glm::vec3(-5, 0, -3));
             EXPECT_EQ(c.confine_max, glm::vec3(5, 2, 0));
         }},
        {"{confine = {min = vec3(5, 0, 0)}}", [](const VirtualCamera& c) { EXPECT_FALSE(c.confine); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        // Emptied for each row, so that entries[0] is the camera this row added.
        rig.entries.clear();
        ASSERT_EQ(h.Run(std::string("cameras.add") + c.table), "");
        ASSERT_EQ(rig.entries.size(), 1u);
        c.check(rig.entries[0]);
    }
    // A script vector (x, y, z) is the engine's (x, z, -y); `look` aims from the position read
    // before it.
    rig.entries.clear();
    ASSERT_EQ(h.Run("cameras.add{position = vec3(1, 2, 3), look = vec3(1, 2, 10)}"), "");
    EXPECT_EQ(rig.entries[0].position, glm::vec3(1, 3, -2));
    // The target is 7 straight above the position, hence 90. Aimed from the origin instead, the
    // pitch would be about 77.
    EXPECT_NEAR(rig.entries[0].angles.x, 90.0f, 1e-3f);
    // confine false turns a box off.
    ASSERT_EQ(h.Run("cameras.set(cameras.list()[1].id, {confine = {min = vec3(0, 0, 0), max = vec3(1, 1, 1)}})"), "");
    EXPECT_TRUE(rig.entries[0].confine);
    ASSERT_EQ(h.Run("cameras.set(cameras.list()[1].id, {confine = false})"), "");
    EXPECT_FALSE(rig.entries[0].confine);
}

TEST_F(CameraTables, BadWordsAreSaidAddNothingKeepTheKindAndLongListsAreCapped) {
    // A description with a word the rig refuses adds no camera: the refusal is said and the
    // answer is nil.
    struct Case {
        const char* table;
        const char* said;
    };
    // The second row has a good body, so one bad word is enough to refuse the whole table.
    const Case cases[] = {
        {"{body = 'bogus'}", "[Quillmoor] error Script cameras: no body \"bogus\" (fixed, orbit, framing, dolly, "
                             "first_person, group)\n"},
        {"{body = 'fixed', aim = 'watch'}", "[Quillmoor] error Script cameras: no aim \"watch\" (composer, look_at, "
                                            "pov, keep)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        // `refused` is a global because the Eval below is a separate chunk and couldn't see a
        // local.
        const std::string err = Logged(std::string("refused = cameras.add") + c.table);
        EXPECT_NE(err.find(c.said), std::string::npos) << err;
        EXPECT_EQ(h.Eval("refused"), "nil");
        EXPECT_TRUE(rig.entries.empty());
    }

    // Changed with a bad word, a camera keeps its kind.
    ASSERT_EQ(h.Run("id = cameras.add{body = 'orbit'}"), "");
    ASSERT_EQ(rig.entries.size(), 1u);
    const std::string err = Logged("cameras.set(id, {body = 'bogus', aim = 'watch'})");
    EXPECT_NE(err.find("no body \"bogus\""), std::string::npos) << err;
    EXPECT_EQ(rig.entries[0].body, kx::CameraBody::Orbit);
    // No aim was given at the add, so Composer is the one the camera started with; the bad word
    // left it alone.
    EXPECT_EQ(rig.entries[0].aim, kx::CameraAim::Composer);

    // A path past 4,096 points keeps the first 4,096, with one warning.
    const std::string capped = Logged("local p = {} for i = 1, 5000 do p[i] = vec3(i, 0, 0) end cameras.set(id, {path = p})");
    EXPECT_EQ(rig.entries[0].path.size(), kx::kMaxCameraList);
    // Point i has x = i, so a last x of 4096 shows that the front of the list was kept, not its
    // end.
    EXPECT_EQ(rig.entries[0].path.back().x, 4096.0f);
    const size_t first = capped.find("at most 4096 points and members");
    EXPECT_NE(first, std::string::npos) << capped;
    // Searching on from just past the first hit shows that the 904 dropped points don't each bring
    // a warning.
    EXPECT_EQ(capped.find("at most 4096", first + 1), std::string::npos) << capped;
}

TEST_F(CameraTables, RestartMakesTheCameraColdAndTheEntryTablesReadTheRig) {
    // With a cut there is no blend to wait for, so a single Update brings the view to the camera's
    // own position.
    rig.default_blend.style = "cut";
    ASSERT_EQ(h.Run("id = cameras.add{name = 'n', body = 'fixed', position = vec3(1, 2, 3)}"), "");
    rig.Update(h.scene, nullptr, h.camera, 0.1f, 1.5f, false, 0.0f, 0.0f, 1.0f);
    EXPECT_TRUE(rig.entries[0].warm);
    EXPECT_EQ(Eval("cameras.get(id).live"), "true");
    EXPECT_EQ(Eval("cameras.get(id).position"), Eval("vec3(1, 2, 3)"));
    // Id 1, name n and state on_foot, joined without spaces.
    EXPECT_EQ(Eval("cameras.live().id .. cameras.live().name .. cameras.live().state"), "1non_foot");
    EXPECT_EQ(Eval("cameras.view().placed"), "true");
    EXPECT_EQ(Eval("cameras.view().position"), Eval("vec3(1, 2, 3)"));
    // The player's own pose is back before the scripts run; they read the view the rig drew.
    h.camera.position = glm::vec3(0.0f);
    EXPECT_EQ(Eval("camera.position()"), Eval("vec3(1, 2, 3)"));
    ASSERT_EQ(h.Run("cameras.set(id, {priority = 11})"), "");
    // An ordinary change leaves a warm camera warm; it takes restart to make it cold and put
    // cur_distance back to -1.
    EXPECT_TRUE(rig.entries[0].warm);
    ASSERT_EQ(h.Run("cameras.set('n', {restart = true})"), "");
    EXPECT_FALSE(rig.entries[0].warm);
    EXPECT_EQ(rig.entries[0].cur_distance, -1.0f);
    // With nothing live the table has no name.
    rig.Clear();
    // live() must still answer a table here: indexing nil would give an error text instead of
    // "nil".
    EXPECT_EQ(Eval("cameras.live().name"), "nil");
}

TEST_F(CameraTables, StatesBlendsAndImpulses) {
    EXPECT_EQ(Eval("cameras.state('cutscene')"), "cutscene");
    // Without an argument the state is only read; false goes back to on_foot.
    EXPECT_EQ(Eval("cameras.state()"), "cutscene");
    EXPECT_EQ(Eval("cameras.state(false)"), "on_foot");

    ASSERT_EQ(h.Run("cameras.blend{curve = {0, 'x', 0.5, 1}}"), "");
    // A curve without a style makes the style custom. The 'x' is dropped, which leaves three of
    // the four points, and the time not given stays at 0.6.
    EXPECT_EQ(rig.default_blend.style, "custom");
    EXPECT_EQ(rig.default_blend.curve.size(), 3u);
    EXPECT_FLOAT_EQ(rig.default_blend.time, 0.6f);
    ASSERT_EQ(h.Run("cameras.blend{style = 'linear', time = -2}"), "");
    EXPECT_EQ(rig.default_blend.style, "linear");
    EXPECT_EQ(rig.default_blend.time, 0.0f);
    // By now the default is linear with time 0, so an ease style on the pair can't have come from
    // it.
    ASSERT_EQ(h.Run("cameras.blend('a', 'b', {time = 2})"), "");
    const kx::CameraBlend& pair = rig.BlendFor("a", "b");
    EXPECT_EQ(pair.style, "ease") << "a pair starts from the ease blend, not the default";
    EXPECT_EQ(pair.time, 2.0f);

    ASSERT_EQ(h.Run("cameras.impulse({strength = -1, radius = 0, duration = 0}, {strength = 9})"), "");
    ASSERT_EQ(h.Run("cameras.impulse(vec3(1, 2, 3), {strength = 2})"), "");
    ASSERT_EQ(rig.impulses.size(), 2u);
    EXPECT_FALSE(rig.impulses[0].positional) << "a table first is the options; the second is ignored";
    // The strength goes from -1 up to 0. A 9 here would mean that the second table had been read.
    EXPECT_EQ(rig.impulses[0].strength, 0.0f);
    EXPECT_FLOAT_EQ(rig.impulses[0].radius, 0.1f);
    EXPECT_FLOAT_EQ(rig.impulses[0].duration, 0.02f);
    // A vector first makes the impulse positional, and it is turned to engine axes like a camera's
    // position.
    EXPECT_TRUE(rig.impulses[1].positional);
    EXPECT_EQ(rig.impulses[1].position, glm::vec3(1, 3, -2));
    EXPECT_EQ(rig.impulses[1].strength, 2.0f);
}

TEST_F(CameraTables, SetAimsAndResetsRollAndTheAnchorIsTakenOnlyFromALiveEntity) {
    // All four start away from zero, so that what camera.set resets (roll and fov_extra) can be
    // told from what it leaves when no target is given (yaw and pitch).
    h.camera.yaw = 30.0f;
    h.camera.pitch = 10.0f;
    h.camera.roll = 5.0f;
    h.camera.fov_extra = 7.0f;
    ASSERT_EQ(h.Run("camera.set(vec3(1, 2, 3))"), "");
    EXPECT_EQ(h.camera.position, glm::vec3(1, 3, -2));
    EXPECT_EQ(h.camera.yaw, 30.0f);
    EXPECT_EQ(h.camera.pitch, 10.0f);
    EXPECT_EQ(h.camera.roll, 0.0f);
    EXPECT_EQ(h.camera.fov_extra, 0.0f);
    EXPECT_TRUE(h.context.script_camera);
    ASSERT_EQ(h.Run("camera.set(vec3(0, 0, 0), vec3(0, 0, 5), 12)"), "");
    EXPECT_FLOAT_EQ(h.camera.pitch, 90.0f);
    // The direction straight up leaves yaw open, so a fixed value is expected, not the 30 set
    // above.
    EXPECT_FLOAT_EQ(h.camera.yaw, -90.0f) << "straight up looks yaw -90";
    EXPECT_EQ(h.camera.roll, 12.0f);

    const entt::entity e = h.scene.CreateEntity("Anchor");
    h.scene.registry.get<kx::Transform>(e).position = glm::vec3(4, 5, 6);
    // The position was written straight into the component, so the world transforms are brought up
    // to date before a script uses the entity.
    h.scene.UpdateWorldTransforms();
    h.SetEntity("anchor", e);
    ASSERT_EQ(h.Run("camera.set(vec3(0, 0, 0), nil, nil, anchor)"), "");
    EXPECT_EQ(h.context.camera_anchor, e);
    EXPECT_EQ(h.context.camera_anchor_position, glm::vec3(4, 5, 6));
    h.scene.registry.destroy(e);
    // The script still holds its value for the destroyed entity. The call raises no error, and it
    // replaces the earlier anchor with null instead of leaving it in force.
    ASSERT_EQ(h.Run("camera.set(vec3(0, 0, 0), nil, nil, anchor)"), "");
    EXPECT_EQ(h.context.camera_anchor, entt::entity{entt::null});
}

TEST_F(CameraTables, MountClampsItsOptionsAndAttachKeepsOneRecordAnEntity) {
    const entt::entity e = h.scene.CreateEntity("Cart");
    h.SetEntity("cart", e);
    ASSERT_EQ(h.Run("camera.mount(cart, vec3(0, 0, 1), {lean = 3, pitch = -100, fov = 50, shake = -1, look = false})"), "");
    // A reference to the context's own record, not a copy. The values below are the limits that 3,
    // -100, 50 and -1 were brought to.
    const kx::CameraMount& m = h.context.camera_mount;
    EXPECT_EQ(m.entity, e);
    EXPECT_EQ(m.offset, glm::vec3(0, 0, 1)) << "kept in script axes";
    EXPECT_EQ(m.lean, 1.0f);
    EXPECT_EQ(m.pitch, -80.0f);
    EXPECT_EQ(m.fov, 40.0f);
    EXPECT_EQ(m.shake, 0.0f);
    EXPECT_FALSE(m.look);
    ASSERT_EQ(h.Run("camera.set(vec3(0, 0, 0))"), "");
    // Placing the camera by script ends the mount.
    EXPECT_EQ(h.context.camera_mount.entity, entt::entity{entt::null});

    ASSERT_EQ(h.Run("camera.attach(cart, vec3(1, 0, 0)) camera.attach(cart, vec3(0, 1, 0), vec3(0, 0, 90))"), "");
    ASSERT_EQ(h.context.camera_attachments.size(), 1u);
    // The second attach replaced the first: its (0, 1, 0) is kept in engine axes as (0, 0, -1),
    // unlike the mount's offset above.
    EXPECT_EQ(h.context.camera_attachments[0].offset, glm::vec3(0, 0, -1));
    // false in place of the offset takes the entity's record away.
    ASSERT_EQ(h.Run("camera.attach(cart, false)"), "");
    EXPECT_TRUE(h.context.camera_attachments.empty());
}

TEST_F(CameraTables, ViewsLocksAndTheOrthographicHeight) {
    EXPECT_EQ(Eval("camera.lock_view('first')"), "first");
    testing::internal::CaptureStderr();
    // Under the lock the answer is the view in force, not the one asked for. The two calls after
    // it are mistakes: each is reported and the lock holds.
    EXPECT_EQ(Eval("camera.view('third')"), "first");
    EXPECT_EQ(Eval("camera.lock_view(true)"), "first");
    EXPECT_EQ(Eval("camera.view{facing = 'sideways'}"), "first");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Script camera.lock_view: use \"first\", or nil to unlock"), std::string::npos) << err;
    EXPECT_NE(err.find("Script camera.view: facing is \"camera\" or \"move\", not \"sideways\""), std::string::npos) << err;
    // Unlocking has to come before the next call, which would otherwise answer "first" again.
    EXPECT_EQ(Eval("camera.lock_view(nil)"), "nil");
    EXPECT_EQ(Eval("camera.view{mode = 'third', distance = 0.2, shoulder = -1, switch = false, facing = 'move'}"), "third");
    // The distance of 0.2 comes up to its floor of 0.5; the shoulder's -1 is within its range.
    EXPECT_EQ(player.third_person_distance, 0.5f);
    EXPECT_EQ(player.shoulder, -1.0f);
    EXPECT_FALSE(player.view_switch);
    EXPECT_TRUE(player.facing_move);
    EXPECT_EQ(Eval("camera.can_switch_view()"), "false");

    // A size of 0 becomes 0.01. It is held as a float, and Lua prints that float widened to a
    // double, hence the odd digits.
    EXPECT_EQ(Eval("camera.ortho(0)"), "0.0099999997764826");
    EXPECT_EQ(Eval("camera.ortho(false)"), "nil");
    // true turns the orthographic view on again with the size it had before.
    EXPECT_EQ(Eval("camera.ortho(true)"), "0.0099999997764826");
    EXPECT_EQ(Eval("camera.ortho{size = 10}"), "10.0");
    // select(2, ...) starts at the second answer: it is the size of 10 just set, whatever the
    // distance of 50.
    EXPECT_EQ(Eval("select(2, camera.view_size(50))"), "10.0");
    EXPECT_EQ(Eval("camera.perspective(200)"), "200.0");
    // camera.perspective also ends the orthographic view. Its 200 comes back whole, while fov
    // below is held to 1 to 179.
    EXPECT_FALSE(h.camera.orthographic);
    EXPECT_EQ(Eval("camera.fov(0.5)"), "1.0");
    EXPECT_EQ(Eval("camera.fov(200)"), "179.0");
}

TEST_F(CameraTables, ToScreenBehindTheCameraAndKickRecoveryTotals) {
    h.camera.position = glm::vec3(0.0f);
    h.camera.yaw = -90.0f;   // looking along engine -Z: script +Y
    h.camera.pitch = 0.0f;
    // select('#') counts nils too, so behind the camera there are still three answers, the first
    // of them nil.
    EXPECT_EQ(Eval("select('#', camera.to_screen(vec3(0, -5, 0)))"), "3");
    EXPECT_EQ(Eval("table.concat({tostring(camera.to_screen(vec3(0, -5, 0)))})"), "nil");
    ASSERT_EQ(h.Run("x, y, on = camera.to_screen(vec3(0, 5, 0))"), "");
    // Ahead on the axis is the middle of the screen, 0.5 of each side. The third answer is nil
    // here; the calls below that pass a view table get true or false.
    EXPECT_EQ(Eval("math.abs(x - 0.5) < 1e-6 and math.abs(y - 0.5) < 1e-6 and on == nil"), "true");
    ASSERT_EQ(h.Run("x, y, on = camera.to_screen(vec3(0, 5, 0), {pos = vec3(0, 0, 0), dir = vec3(0, -1, 0)})"), "");
    EXPECT_EQ(Eval("tostring(x) .. tostring(y) .. tostring(on)"), "nilnilfalse");
    ASSERT_EQ(h.Run("x, y, on = camera.to_screen(vec3(0, 5, 0), {look = vec3(0, 5, 0), width = 200, height = 100})"), "");
    // With a width and height the answers are in pixels: half of 200 and half of 100.
    EXPECT_EQ(Eval("x .. ' ' .. y .. ' ' .. tostring(on)"), "100.0 50.0 true");

    // The rig's projection: nil, nil behind its last view.
    rig.last_output.yaw = -90.0f;
    // Only the rig's last output is turned here, by hand, as no Update has run in this test.
    EXPECT_EQ(Eval("cameras.to_screen(vec3(0, 5, 0))"), "0.5");
    EXPECT_EQ(Eval("cameras.to_screen(vec3(0, -5, 0))"), "nil");

    ASSERT_EQ(h.Run("camera.kick(100, 10)"), "");
    EXPECT_EQ(h.camera.pitch, 89.0f);
    EXPECT_EQ(h.camera.yaw, -100.0f);
    // Without a third argument 0.6 of the kick is to be recovered. It is counted from the 100
    // asked for, not the 89 that the pitch limit allowed; yaw gives 0.6 of -10.
    EXPECT_FLOAT_EQ(h.context.kick_pitch_total, 60.0f);
    EXPECT_FLOAT_EQ(h.context.kick_yaw_total, -6.0f);
    ASSERT_EQ(h.Run("camera.kick(10, 0, 5)"), "");
    // A recover of 5 counts as 1, so the whole 10 is added to 60. Unclamped, the total would be
    // 110.
    EXPECT_FLOAT_EQ(h.context.kick_pitch_total, 70.0f) << "recover is clamped to 1";
    EXPECT_NE(Eval("camera.kick('x')").find("number"), std::string::npos);
}

} // namespace
