// The player globals: the options and what they report, the body loader's calls and results,
// the hands, and the switches of controls, aim, flight, crouch and scripted movement.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ScriptTestHost.h"
#include "scene/components/Transform.h"

namespace {

using scripttest::Host;

class PlayerFunctions : public ::testing::Test {
protected:
    void SetUp() override { h.Start(); }
    std::string Eval(const std::string& e) { return h.Eval(e); }
    Host h;
};

TEST_F(PlayerFunctions, OptionsAreReadInOrderClampedAndReported) {
    const struct {
        const char* set;
        const char* read;
        double value;
    } cases[] = {
        {"{jump_height = 2}", "o.jump", 6.264184},
        {"{jump_height = 2}", "o.jump_height", 2.0},
        {"{jump = 3, jump_height = 1}", "o.jump", 4.429447},
        {"{max_slope = 95}", "o.max_slope_deg", 89.0},
        {"{max_slope = 30, max_slope_deg = 0}", "o.max_slope_deg", 1.0},
        {"{walk_speed = 500, sprint_speed = -1}", "o.walk_speed + o.sprint_speed", 100.0},
        {"{walk_speed = 0/0}", "o.walk_speed", 4.5},
        {"{crouch_speed = math.huge}", "o.crouch_speed", 2.2},
        {"{flight_speed = 0.1, flight_boost = 0}", "o.flight_speed + o.flight_boost", 1.5},
        {"{body_cutout = 3}", "o.body_cutout", 2.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set);
        ASSERT_EQ(h.Run("player_options{walk_speed = 4.5, sprint_speed = 8, crouch_speed = 2.2, jump = 5.5, "
                        "max_slope_deg = 50, flight_speed = 10, flight_boost = 2.5, body_cutout = 0.36}"),
                  "");
        ASSERT_EQ(h.Run(std::string("player_options") + c.set + " o = player_options()"), "");
        EXPECT_NEAR(std::stod(Eval(c.read)), c.value, 1e-4);
    }
    // Flags take booleans only.
    ASSERT_EQ(h.Run("player_options{fly = false, respawn_key = 1} o = player_options()"), "");
    EXPECT_EQ(Eval("tostring(o.fly) .. tostring(o.respawn_key)"), "falsetrue");
    // The requested eye height: 0.3 at the least, "auto" for the body's; the report gives the
    // frame's effective one.
    ASSERT_EQ(h.Run("player_options{eye_height = 0.1}"), "");
    EXPECT_FLOAT_EQ(h.context.movement.eye_height, 0.3f);
    ASSERT_EQ(h.Run("player_options{eye_height = 'auto'}"), "");
    EXPECT_FLOAT_EQ(h.context.movement.eye_height, 0.0f);
    EXPECT_EQ(Eval("player_options().eye_height"), "1.6499999761581");
    ASSERT_EQ(h.Run("n = 0 for _ in pairs(player_options()) do n = n + 1 end"), "");
    EXPECT_EQ(Eval("n"), "18");
}

TEST_F(PlayerFunctions, AnUnknownOptionIsNamedOnceAndTheKnownOnesStillApply) {
    testing::internal::CaptureStderr();
    ASSERT_EQ(h.Run("player_options{speed = 3, walk_speed = 2, vr_seated_body = false}"), "");
    ASSERT_EQ(h.Run("player_options{7}"), "");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[Quillmoor] warn  player_options: unknown option \"speed\" (respawn_key, carrying, fly"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("unknown option \"?\""), std::string::npos) << err;
    EXPECT_EQ(err.find("vr_seated_body\""), std::string::npos) << err;
    EXPECT_FLOAT_EQ(h.context.movement.walk_speed, 2.0f);
    EXPECT_FALSE(h.context.player_options.vr_seated_body);
}

TEST_F(PlayerFunctions, TheBodyLoaderIsCalledWithTheResolvedPathAndItsResultReturned) {
    std::vector<std::string> calls;
    bool answer = true;
    h.context.set_player_body = [&](const std::string& path) {
        calls.push_back(path);
        if (!answer) h.context.body_error = "couldn't read " + path;
        return answer;
    };
    h.scene.level_folder = "/games/castle";

    // An empty name with a new scale: no clip set read, one call with the empty path.
    EXPECT_EQ(Eval("select(1, player_body('', {scale = 2}))"), "true");
    EXPECT_EQ(calls, std::vector<std::string>{""});
    EXPECT_FLOAT_EQ(h.context.body_scale, 2.0f);

    // A new clip set on a named model drops the body on now first.
    calls.clear();
    testing::internal::CaptureStderr();
    ASSERT_EQ(h.Run("ok, why = player_body('knight.glb', {scale = 9, clips = {idle = 'Stand', swim = 'Paddle'}})"), "");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("player_body: clips = {...} takes idle"), std::string::npos) << err;
    EXPECT_EQ(calls, (std::vector<std::string>{"", "/games/castle/knight.glb"}));
    EXPECT_FLOAT_EQ(h.context.body_scale, 5.0f);
    EXPECT_EQ(h.context.body_clips.clips.at("idle"), "Stand");
    EXPECT_EQ(Eval("tostring(ok) .. tostring(why)"), "truenil");

    // The same again: nothing to drop.
    calls.clear();
    ASSERT_EQ(h.Run("player_body('knight.glb', {scale = 9, clips = {idle = 'Stand'}})"), "");
    EXPECT_EQ(calls, std::vector<std::string>{"/games/castle/knight.glb"});

    // A failed load: false and the loader's message; the clip set is emptied.
    answer = false;
    ASSERT_EQ(h.Run("ok, why = player_body('ghost.glb')"), "");
    EXPECT_EQ(Eval("tostring(ok) .. ' ' .. why"), "false couldn't read /games/castle/ghost.glb");
    EXPECT_TRUE(h.context.body_clips.clips.empty());
}

TEST_F(PlayerFunctions, OneEntityIsNeverInBothHands) {
    const entt::entity box = h.scene.CreateEntity("Box", kx::Transform{});
    const entt::entity shelf = h.scene.CreateEntity("Shelf", kx::Transform{});
    h.scene.registry.get<kx::Transform>(shelf).position = glm::vec3(1.0f, 2.0f, 3.0f);
    h.scene.registry.emplace<kx::Parent>(box, kx::Parent{shelf});
    ASSERT_EQ(h.Run("box = find('Box')"), "");
    EXPECT_EQ(Eval("player_hold(box)"), "true");
    // It left the shelf where it stood.
    EXPECT_FALSE(h.scene.registry.all_of<kx::Parent>(box));
    EXPECT_EQ(h.scene.WorldMatrix(box)[3], glm::vec4(1.0f, 2.0f, 3.0f, 1.0f));
    EXPECT_EQ(Eval("player_hold(box, {hand = 'left', grip = vec3(0, 1, 0), close = false})"), "true");
    EXPECT_EQ(h.context.hands[1].entity, entt::entity{entt::null});
    EXPECT_EQ(h.context.hands[0].entity, box);
    EXPECT_EQ(h.context.hands[0].grip, glm::vec3(0.0f, 0.0f, -1.0f));
    EXPECT_FLOAT_EQ(h.context.hands[0].close, 0.0f);
    EXPECT_EQ(Eval("player_held('left') == box"), "true");
    EXPECT_EQ(Eval("player_held()"), "nil");
    // A destroyed entity is held no more, though the record still names it.
    h.scene.registry.destroy(box);
    EXPECT_EQ(Eval("player_held('left')"), "nil");
    EXPECT_EQ(Eval("player_hold(nil, {hand = 'left'})"), "false");
    EXPECT_EQ(h.context.hands[0].entity, entt::entity{entt::null});
}

TEST_F(PlayerFunctions, TheSwitchesStoreTheirFlagsForThePlayersSide) {
    // The setters take exactly one boolean.
    EXPECT_EQ(Eval("pcall(player_controls, nil)"), "false");
    EXPECT_NE(Eval("select(2, pcall(player_crouch))").find("boolean"), std::string::npos);
    ASSERT_EQ(h.Run("player_controls(false) player_crouch(true) show_player_body(false) player_aim(true, 'bow') player_aim(true)"), "");
    EXPECT_FALSE(h.context.player_input);
    EXPECT_TRUE(h.context.crouch_request);
    EXPECT_FALSE(h.context.show_player_body);
    EXPECT_EQ(h.context.player_options.aim_text, "bow");

    // Flight: a request is stored; it is granted only with the flight option.
    EXPECT_EQ(Eval("player_flying(true)"), "false");
    EXPECT_EQ(h.context.flight_request, 1);
    h.context.player_options.flight = true;
    EXPECT_EQ(Eval("player_flying(true)"), "true");
    h.context.flying = true;
    h.context.flight_request = -1;
    EXPECT_EQ(Eval("player_flying('yes')"), "true");
    EXPECT_EQ(h.context.flight_request, -1);

    // Scripted movement: active exactly when x is given.
    ASSERT_EQ(h.Run("move_player(0.5, 1, true)"), "");
    EXPECT_TRUE(h.context.scripted_move && h.context.scripted_move_run);
    ASSERT_EQ(h.Run("move_player(nil, 1)"), "");
    EXPECT_FALSE(h.context.scripted_move);
    EXPECT_FLOAT_EQ(h.context.scripted_move_y, 1.0f);
    ASSERT_EQ(h.Run("move_player()"), "");
    EXPECT_FALSE(h.context.scripted_move);
    EXPECT_FLOAT_EQ(h.context.scripted_move_y, 0.0f);

    h.context.crouching = true;
    h.context.aim_amount = 0.5f;
    h.context.player_animation.clip = "player_walk";
    h.context.player_animation.rate = -1.25f;
    EXPECT_EQ(Eval("player_crouching()"), "true");
    EXPECT_EQ(Eval("player_aim_amount()"), "0.5");
    EXPECT_EQ(Eval("player_animation().clip .. ' ' .. player_animation().rate"), "player_walk -1.25");
    EXPECT_EQ(Eval("player_animation().sprint_speed"), "nil");
    h.scene.title = "castle";
    EXPECT_EQ(Eval("level_name()"), "castle");
    // Without a physics world nobody is seated.
    EXPECT_EQ(Eval("player_seated(true)"), "false");
}

} // namespace
