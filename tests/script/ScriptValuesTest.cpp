// Script values: vec3 in full, Entity handles and their own members, the strict conversion of
// property writes and method arguments, and the errors scripts get for misuse.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include <glm/gtc/quaternion.hpp>

#include "ScriptTestHost.h"
#include "scene/Components.h"
#include "script/ApiSurface.h"
#include "script/CallForms.h"

using namespace kx;
using scripttest::Host;

namespace {

// One expression and its expected outcome. Host::Eval puts `code` inside tostring(...), so a
// statement has to be wrapped in a function that is called at once. That works only for statements
// expected to fail, because tostring raises its own error when it gets no value. Calls that
// succeed without results are therefore counted with select('#', ...), which gives 0.
struct Case {
    const char* code;
    const char* result;  // the value through tostring, or "error: " and the error's start
};

// Each case's expression through Host::Eval; an error matches by its start.
void ExpectCases(Host& h, std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
        const std::string got = h.Eval(c.code);
        const std::string want = c.result;
        // Only the beginning of an error is compared, so a case may leave out the end of a long
        // message. Other values have to match in full.
        if (want.rfind("error: ", 0) == 0)
            EXPECT_EQ(got.substr(0, want.size()), want) << c.code;
        else
            EXPECT_EQ(got, want) << c.code;
    }
}

// Each call makes a new userdata, so two globals set from the same entity are equal but not the
// same object. The entity need not exist in the scene, as the handle is only its number.
void SetGlobalEntity(Host& h, const char* name, entt::entity e) {
    ScriptSystem::Impl::EntityObject(h.L(), e);
    lua_setglobal(h.L(), name);
}

// A value of a handle type that holds 32 bits (a sound's entity, a knife cut's id).
void SetGlobalHandle(Host& h, const char* name, int metatable, uint32_t value) {
    // `metatable` is a reference into this state's registry, not a stack index. lua_setmetatable
    // pops the table fetched by lua_rawgeti and lua_setglobal pops the userdata, so the stack ends
    // as it began. The block holds just the 32 bits, with no user values.
    std::memcpy(lua_newuserdatauv(h.L(), sizeof(value), 0), &value, sizeof(value));
    lua_rawgeti(h.L(), LUA_REGISTRYINDEX, metatable);
    lua_setmetatable(h.L(), -2);
    lua_setglobal(h.L(), name);
}

// The text starts with the 7 characters "error: " that Host::Eval adds. A comparison with
// Host::Run, which returns the bare message, has to cut them off.
constexpr const char* kNoMatch = "error: sol: no matching function call takes this number of arguments and the specified types";

} // namespace

// ---- vec3

TEST(ScriptValues, Vec3IsMadeByCountAndPrintsThreeDecimals) {
    Host h;
    h.Start();
    // One number fills all three components, while two or four match no constructor. vec3.new
    // makes only the zero vector, called with a dot or a colon. The string '1' is refused although
    // Lua's own arithmetic would convert it. The large value at the end needs 44 characters for
    // each component, 142 for the whole text, so formatting can't assume short numbers.
    ExpectCases(h, {
                       {"vec3()", "vec3(0.000, 0.000, 0.000)"},
                       {"vec3(2)", "vec3(2.000, 2.000, 2.000)"},
                       {"vec3(1, 2.5, -3)", "vec3(1.000, 2.500, -3.000)"},
                       {"vec3.new()", "vec3(0.000, 0.000, 0.000)"},
                       {"vec3:new()", "vec3(0.000, 0.000, 0.000)"},
                       {"vec3(1, 2)", kNoMatch},
                       {"vec3(1, 2, 3, 4)", kNoMatch},
                       {"vec3('1')", kNoMatch},
                       {"vec3(1, 'x', 3)", kNoMatch},
                       {"vec3.new(1)", kNoMatch},
                       {"vec3:new(1)", kNoMatch},
                       // Narrowed to 32-bit floats, beyond their range to infinity.
                       {"vec3(0.1).x == 0.1", "false"},
                       {"vec3(1e40).x", "inf"},
                       {"vec3(-1e40).y", "-inf"},
                   });
    // The widest float prints whole.
    EXPECT_EQ(h.Eval("vec3(-3.4e38)"),
              "vec3(-339999995214436424907732413799364296704.000, -339999995214436424907732413799364296704.000, "
              "-339999995214436424907732413799364296704.000)");
}

TEST(ScriptValues, Vec3ArithmeticMakesNewValues) {
    Host h;
    h.Start();
    ASSERT_EQ(h.Run("a = vec3(1, 2, 3); b = vec3(4, 5, 6); nan = vec3(0/0, 0, 0)"), "");
    // Multiplication takes a number on either side or two vectors, so a wrong operand gets the
    // general no-match text. Addition, subtraction and division name the operand that failed by
    // its stack index: 2 for `a + 1`, but 1 for `1 - a`. Negation flips the sign of zeros too,
    // which is why -vec3(0, 1, 0) prints -0.000.
    ExpectCases(h, {
                       {"a + b", "vec3(5.000, 7.000, 9.000)"},
                       {"b - a", "vec3(3.000, 3.000, 3.000)"},
                       {"a * 2", "vec3(2.000, 4.000, 6.000)"},
                       {"2 * a", "vec3(2.000, 4.000, 6.000)"},
                       {"a * vec3(2)", "vec3(2.000, 4.000, 6.000)"},
                       {"a / 2", "vec3(0.500, 1.000, 1.500)"},
                       {"a / 0", "vec3(inf, inf, inf)"},
                       {"-vec3(0, 1, 0)", "vec3(-0.000, -1.000, -0.000)"},
                       {"a", "vec3(1.000, 2.000, 3.000)"},  // the operands stay
                       {"a == vec3(1, 2, 3)", "true"},
                       {"a == b", "false"},
                       {"nan == vec3(nan.x, 0, 0)", "false"},
                       {"a + 1", "error: stack index 2, expected vec3, received number: value is not a valid userdata"},
                       {"1 - a", "error: stack index 1, expected vec3, received number"},
                       {"a * 'x'", kNoMatch},
                       {"a / b", "error: stack index 2, expected number, received userdata: not a numeric type"},
                       {"getmetatable(a).__mul(a)", kNoMatch},
                   });
}

TEST(ScriptValues, Vec3Methods) {
    Host h;
    h.Start();
    // A vector as short as 1e-9 comes back from normalized() unchanged instead of being stretched
    // to length 1, and the zero vector stays zero. lerp doesn't clamp: 0 to 10 at 1.5 gives 15.
    // Its ends are compared with == because at 0 and 1 it must return the exact endpoints, where
    // the rounding of a + (b - a) * t could miss the second.
    ExpectCases(h, {
                       {"vec3(3, 4, 0):length()", "5.0"},
                       {"vec3(0, 3, 4):normalized()", "vec3(0.000, 0.600, 0.800)"},
                       {"vec3():normalized()", "vec3(0.000, 0.000, 0.000)"},
                       {"vec3(1e-9, 0, 0):normalized().x == vec3(1e-9, 0, 0).x", "true"},
                       {"vec3(1, 2, 3):dot(vec3(4, 5, 6))", "32.0"},
                       {"vec3(1, 0, 0):cross(vec3(0, 1, 0))", "vec3(0.000, 0.000, 1.000)"},
                       {"vec3(1, 1, 1):distance(vec3(1, 4, 5))", "5.0"},
                       {"vec3(0, 0, 0):lerp(vec3(10, 0, 0), 1.5)", "vec3(15.000, 0.000, 0.000)"},
                       {"vec3(0.1, 0.2, 0.3):lerp(vec3(7), 0) == vec3(0.1, 0.2, 0.3)", "true"},
                       {"vec3(0.1, 0.2, 0.3):lerp(vec3(0.7), 1) == vec3(0.7)", "true"},
                       {"vec3(1):dot({x = 1, y = 1, z = 1})", "error: stack index 2, expected vec3, received table"},
                       {"vec3(1):lerp(vec3(2), '0.5')", "error: stack index 3, expected number, received string"},
                       {"vec3(1).length()",
                        "error: sol: received nil for 'self' argument (use ':' for accessing member functions, make "
                        "sure member variables are preceeded by the actual object with '.' syntax)"},
                       {"vec3.length(5)", "error: stack index 1, expected vec3, received number"},
                   });
}

TEST(ScriptValues, Vec3FieldsReadWriteAndCallForm) {
    Host h;
    h.Start();
    // The two ways to write a field: assignment for y, and the call form vec3.z(v, 30) for z. A
    // call with the vector alone reads.
    ASSERT_EQ(h.Run("v = vec3(1, 2, 3); v.y = 20; vec3.z(v, 30)"), "");
    // The cases run in order on the same v. The select line writes 7 to x through the call form,
    // and the last case reads it back. Reading the unknown field w gives nil, but writing it is an
    // error.
    ExpectCases(h, {
                       {"v", "vec3(1.000, 20.000, 30.000)"},
                       {"vec3.x(v)", "1.0"},
                       {"v.w", "nil"},
                       {"(function() v.x = '5' end)()",
                        "error: stack index 3, expected number, received string: not a numeric type"},
                       {"(function() v.w = 5 end)()",
                        "error: sol: cannot set (new_index) into this object: no defined new_index operation"},
                       {"vec3.x()", kNoMatch},
                       {"vec3.x(v, 1, 2)", kNoMatch},
                       {"vec3.x(v, '1')", kNoMatch},
                       {"vec3.x(5)", kNoMatch},
                       {"select('#', vec3.x(v, 7))", "0"},
                       {"v.x", "7.0"},
                   });
}

// ---- Entity values

TEST(ScriptValues, EntityHandlesCompareByAll32BitsAndKeepNoEntityAlive) {
    Host h;
    const entt::entity crate = h.scene.CreateEntity("Crate");
    const entt::entity blank = h.scene.CreateEntity("");
    const entt::entity gone = h.scene.CreateEntity("Gone");
    h.Start();
    SetGlobalEntity(h, "a", crate);
    SetGlobalEntity(h, "b", crate);
    SetGlobalEntity(h, "blank", blank);
    SetGlobalEntity(h, "gone", gone);
    // The handle was put into Lua before this, so the script keeps a value whose entity no longer
    // exists.
    h.scene.registry.destroy(gone);
    // The recycled index under a new version is another entity.
    const entt::entity reused = h.scene.CreateEntity("Reused");
    // Both entities must share the index part for the cases below to mean anything. If the
    // registry hadn't reused it, `gone` and `reused` would differ even in a comparison that
    // ignores the version.
    ASSERT_EQ(entt::to_entity(reused), entt::to_entity(gone));
    SetGlobalEntity(h, "reused", reused);
    // Lua calls __eq only when both operands are of the same basic type, here userdata. `a == 1`
    // is therefore plainly false, while `a == vec3()` reaches the metamethod and raises an error.
    // The first operand's metamethod is used, so swapping the sides changes the expected type in
    // the message.
    ExpectCases(h, {
                       {"a == b and not rawequal(a, b) and a.key == b.key", "true"},
                       {"gone == reused", "false"},
                       {"gone.key ~= reused.key", "true"},
                       {"a", "Entity(Crate)"},
                       {"blank", "Entity()"},
                       {"gone", "Entity(destroyed)"},
                       {"gone.valid", "false"},
                       {"reused.valid", "true"},
                       {"gone.position", "vec3(0.000, 0.000, 0.000)"},
                       {"gone.forward", "vec3(0.000, 0.000, 0.000)"},
                       {"gone:distance_to(a)", "0.0"},
                       {"a == 1", "false"},
                       {"a == vec3()", "error: stack index 2, expected Entity, received userdata"},
                       {"vec3() == a", "error: stack index 2, expected vec3, received userdata"},
                       {"Entity()", "error: sol: cannot call this constructor (tagged as non-constructible)"},
                   });
    // Writing to a destroyed entity is ignored without an error, so a script may keep using an old
    // handle.
    EXPECT_EQ(h.Run("gone.position = vec3(1, 2, 3)"), "");
}

TEST(ScriptValues, KeysAreNonNegativeHandles) {
    Host h;
    h.Start();
    const struct {
        uint32_t index, version;
        const char* key;
    } cases[] = {{5, 1, "1048581"}, {5, 2048, "2147483653"}, {0xFFFFE, 4095, "4294967294"}};
    // The index takes the low 20 bits and the version the 12 above: 5 + 1 * 1048576 = 1048581.
    // Version 2048 sets bit 31, giving 2147483653, which would turn negative if the key passed
    // through a signed 32-bit integer. No such entities are created; the key comes from the handle
    // alone.
    for (const auto& c : cases) {
        SetGlobalEntity(h, "e", entt::make_entity(c.index, c.version));
        EXPECT_EQ(h.Eval("e.key"), c.key);
        EXPECT_EQ(h.Eval("math.type(e.key)"), "integer");
    }
}

TEST(ScriptValues, ThePlayerAnswersByHandleEvenWhenGone) {
    Host h;
    const entt::entity player = h.scene.CreateEntity("Player");
    const entt::entity other = h.scene.CreateEntity("Other");
    h.context.player_entity = player;
    h.Start();
    SetGlobalEntity(h, "other", other);
    ExpectCases(h, {{"player.is_player", "true"}, {"other.is_player", "false"}, {"other.on_ground", "false"},
                    {"player.on_ground", "false"}});  // no physics world: nobody stands
    h.scene.registry.destroy(player);
    // The two answers part once the entity is destroyed: `valid` turns false, while `is_player`
    // still compares equal to the handle in the context.
    ExpectCases(h, {{"player.valid", "false"}, {"player.is_player", "true"}});
}

TEST(ScriptValues, PositionsAreWorldPointsInScriptAxes) {
    Host h;
    const entt::entity parent = h.scene.CreateEntity("Parent");
    const entt::entity child = h.scene.CreateEntity("Child");
    Transform& placed = h.scene.registry.get<Transform>(parent);
    placed.position = glm::vec3(1.0f, 2.0f, 3.0f);  // engine axes
    h.scene.registry.get<Transform>(child).position = glm::vec3(0.0f, 1.0f, 0.0f);
    h.scene.registry.emplace<Parent>(child, Parent{parent});
    h.Start();
    SetGlobalEntity(h, "parent", parent);
    SetGlobalEntity(h, "child", child);
    // An engine point (x, y, z) reads as (x, -z, y) in a script, so the parent's (1, 2, 3) becomes
    // (1, -3, 2). The child adds its local (0, 1, 0) first, which makes (1, 3, 3) in the engine
    // and (1, -3, 3) here.
    ExpectCases(h, {
                       {"parent.position", "vec3(1.000, -3.000, 2.000)"},
                       {"child.position", "vec3(1.000, -3.000, 3.000)"},
                       {"Entity.position(parent)", "vec3(1.000, -3.000, 2.000)"},
                   });
    // A move in script axes, kept under the parent; a point that is not finite changes nothing.
    ASSERT_EQ(h.Run("child.position = vec3(4, 5, 6)"), "");
    EXPECT_EQ(h.Eval("child.position"), "vec3(4.000, 5.000, 6.000)");
    // The script's (4, 5, 6) is (4, 6, -5) in engine axes. Taking away the parent's (1, 2, 3)
    // leaves (3, 4, -8), the local position that has to be stored for the child to appear at the
    // requested world point.
    const glm::vec3 local = h.scene.registry.get<Transform>(child).position;
    EXPECT_NEAR(local.x, 3.0f, 1e-5f);
    EXPECT_NEAR(local.y, 4.0f, 1e-5f);
    EXPECT_NEAR(local.z, -8.0f, 1e-5f);
    // The second point is written as a finite Lua number, but 1e40 becomes infinity when vec3
    // narrows it to a float, so the check has to look at the converted value.
    ASSERT_EQ(h.Run("child.position = vec3(0/0, 1, 1); child.position = vec3(1e40, 0, 0)"), "");
    EXPECT_EQ(h.Eval("child.position"), "vec3(4.000, 5.000, 6.000)");
    ASSERT_EQ(h.Run("Entity.position(parent, vec3(7, 8, 9))"), "");
    EXPECT_EQ(h.Eval("parent.position"), "vec3(7.000, 8.000, 9.000)");
    EXPECT_EQ(h.Eval("(function() parent.position = {x = 1, y = 2, z = 3} end)()"),
              "error: stack index 3, expected vec3, received table: value is not a valid userdata ");
}

TEST(ScriptValues, AxesTurnWithTheEntity) {
    Host h;
    const entt::entity turned = h.scene.CreateEntity("Turned");
    // A quarter turn about the script's up axis (the engine's +Y).
    h.scene.registry.get<Transform>(turned).rotation = glm::angleAxis(glm::radians(90.0f), glm::vec3(0, 1, 0));
    // The scale must not reach the axes, which stay of length 1.
    h.scene.registry.get<Transform>(turned).scale = glm::vec3(3.0f);
    // A body facing the other way (a half turn about up), which only non-players' axes take.
    const glm::quat half_turn = glm::angleAxis(glm::radians(180.0f), glm::vec3(0, 1, 0));
    const entt::entity fronted = h.scene.CreateEntity("Fronted");
    h.scene.registry.emplace<BodyFront>(fronted, BodyFront{half_turn});
    // A child whose parent lies on its side: the composed rotation turns its up.
    const entt::entity parent = h.scene.CreateEntity("Parent");
    // The quarter turn about the engine's X takes up from +Y to +Z, which is (0, -1, 0) in script
    // axes. The child has no rotation of its own, so its expected up comes entirely from the
    // parent.
    h.scene.registry.get<Transform>(parent).rotation = glm::angleAxis(glm::radians(90.0f), glm::vec3(1, 0, 0));
    const entt::entity child = h.scene.CreateEntity("Child");
    h.scene.registry.emplace<Parent>(child, Parent{parent});
    const entt::entity gone = h.scene.CreateEntity("Gone");
    const entt::entity player = h.scene.CreateEntity("Player");
    // The player gets the same half turn as `fronted`, to show that its axes leave it out.
    h.scene.registry.emplace<BodyFront>(player, BodyFront{half_turn});
    h.context.player_entity = player;
    h.camera.yaw = 0.0f;  // looking along the engine's +X, 30 degrees up
    h.camera.pitch = 30.0f;
    h.Start();
    SetGlobalEntity(h, "turned", turned);
    SetGlobalEntity(h, "fronted", fronted);
    SetGlobalEntity(h, "child", child);
    SetGlobalEntity(h, "gone", gone);
    h.scene.registry.destroy(gone);
    // Rounded to three decimals, without the sign of a zero.
    ASSERT_EQ(h.Run("function r(v) local function c(x) return math.floor(x * 1000 + 0.5) / 1000 + 0 end "
                    "return vec3(c(v.x), c(v.y), c(v.z)) end"),
              "");
    // Forward is the engine's -Z. The quarter turn takes it to -X, hence (-1, 0, 0), and the
    // body's half turn to +Z, hence (0, -1, 0). The player's forward follows the camera instead:
    // yaw 0 and pitch 30 give (cos 30, sin 30, 0) in the engine, so (0.866, 0, 0.5). Its right and
    // up don't follow the camera: looking along +X would put right at (0, -1, 0), not (1, 0, 0).
    ExpectCases(h, {
                       {"r(turned.forward)", "vec3(-1.000, 0.000, 0.000)"},
                       {"r(turned.right)", "vec3(0.000, 1.000, 0.000)"},
                       {"r(turned.up)", "vec3(0.000, 0.000, 1.000)"},
                       {"r(fronted.forward)", "vec3(0.000, -1.000, 0.000)"},
                       {"r(fronted.right)", "vec3(-1.000, 0.000, 0.000)"},
                       {"r(child.up)", "vec3(0.000, -1.000, 0.000)"},
                       {"gone.forward", "vec3(0.000, 0.000, 0.000)"},
                       {"r(player.forward)", "vec3(0.866, 0.000, 0.500)"},
                       {"r(player.right)", "vec3(1.000, 0.000, 0.000)"},
                       {"r(player.up)", "vec3(0.000, 0.000, 1.000)"},
                   });
}

TEST(ScriptValues, PausedScriptsSkipTheirUpdateByHandle) {
    Host h;
    const entt::entity e = h.scene.CreateEntity("Ticker");
    // The script counts its own updates in a global of its instance's environment, so the tests
    // below read it with InstanceGlobal and not with Eval.
    h.scene.registry.emplace<Script>(e, Script{"ticker.lua", "ticks = 0 function on_update(self) ticks = ticks + 1 end", ""});
    const entt::entity gone = h.scene.CreateEntity("Gone");
    h.Start();
    SetGlobalEntity(h, "e", e);
    SetGlobalEntity(h, "gone", gone);
    h.scripts.Update(0.1f);
    EXPECT_EQ(h.InstanceGlobal("ticker.lua", "ticks"), "1");
    ASSERT_EQ(h.Run("e.script_paused = true"), "");
    h.scripts.Update(0.1f);
    // Still 1, because the update was skipped. After the pause the count goes on to 2, so the
    // instance kept its state and the missed update isn't made up for.
    EXPECT_EQ(h.InstanceGlobal("ticker.lua", "ticks"), "1");
    EXPECT_EQ(h.Eval("e.script_paused"), "true");
    ASSERT_EQ(h.Run("Entity.script_paused(e, false)"), "");
    h.scripts.Update(0.1f);
    EXPECT_EQ(h.InstanceGlobal("ticker.lua", "ticks"), "2");
    h.scene.registry.destroy(gone);
    // The flag can be set and read back for an entity that is already destroyed, so it can't
    // depend on a component of that entity.
    ASSERT_EQ(h.Run("gone.script_paused = true"), "");
    EXPECT_EQ(h.Eval("gone.script_paused"), "true");
    // The number 1 counts as true in a Lua condition, but a boolean property takes only real
    // booleans.
    EXPECT_EQ(h.Eval("(function() e.script_paused = 1 end)()"),
              "error: stack index 3, expected boolean, received number: not a boolean ");
}

TEST(ScriptValues, ColoursAreReadAsStored) {
    Host h;
    const entt::entity lamp = h.scene.CreateEntity("Lamp");
    h.scene.registry.emplace<Light>(lamp).color = glm::vec3(1.0f, 0.5f, 0.25f);
    const entt::entity sign = h.scene.CreateEntity("Sign");
    // The alpha of 0.1 has no place in the vec3 that scripts read and is left out.
    h.scene.registry.emplace<Sprite>(sign).color = glm::vec4(0.25f, 0.5f, 0.75f, 0.1f);
    h.Start();
    SetGlobalEntity(h, "lamp", lamp);
    SetGlobalEntity(h, "sign", sign);
    // Colours share the vec3 type with positions but must not go through the change of axes, which
    // would turn (1, 0.5, 0.25) into (1, -0.25, 0.5). An entity without a Light answers zero.
    ExpectCases(h, {{"lamp.light_color", "vec3(1.000, 0.500, 0.250)"},
                    {"sign.sprite_color", "vec3(0.250, 0.500, 0.750)"},
                    {"sign.light_color", "vec3(0.000, 0.000, 0.000)"}});
}

TEST(ScriptValues, SoundAndKnifeHandlesAnswerFromTheirRecords) {
    Host h;
    const entt::entity sound = h.scene.NewEntity();  // no Transform: a sound's entity needs none here
    h.scene.registry.emplace<SoundSource>(sound).volume = 0.25f;
    h.Start();
    // The metatable references belong to this Lua state, so they can be read only once Start has
    // been called.
    const LuaState& state = LuaState::Of(h.L());
    SetGlobalHandle(h, "sound", state.sound_handle_metatable, entt::to_integral(sound));
    // Three situations for a cut: 7 has an active record, 8 a finished one, and 9 gets none at
    // all. A handle without a record answers like a finished cut and raises no error.
    h.impl().knife_cuts[7].active = true;
    h.impl().knife_cuts[8].active = false;
    SetGlobalHandle(h, "cut", state.knife_cut_metatable, 7);
    SetGlobalHandle(h, "finished", state.knife_cut_metatable, 8);
    SetGlobalHandle(h, "unknown", state.knife_cut_metatable, 9);
    ExpectCases(h, {{"sound.volume", "0.25"}, {"cut.active", "true"}, {"finished.active", "false"},
                    {"unknown.active", "false"}, {"select('#', cut:add(vec3(), vec3()))", "2"},
                    {"cut:add(vec3(), 1)", "error: stack index 3, expected vec3, received number"},
                    {"sound:attach(vec3())", "error: stack index 2, expected Entity, received userdata"}});
    h.scene.registry.destroy(sound);
    // The handle outlives its sound here too: the volume reads 0.0 instead of the 0.25 set before.
    EXPECT_EQ(h.Eval("sound.volume"), "0.0");
}

// ---- properties: the three ways and the value types

TEST(ScriptValues, PropertyWritesTakeOnlyTheirValueType) {
    Host h;
    const entt::entity e = h.scene.CreateEntity("Thing");
    h.Start();
    SetGlobalEntity(h, "e", e);
    // A second handle to the same entity, so that the table of values also has a userdata that is
    // not a vec3.
    SetGlobalEntity(h, "other", e);
    ASSERT_EQ(h.Run("v = vec3(1)"), "");
    // One property of each value type, written with one value of each Lua kind.
    const struct {
        const char* property;
        const char* expected;  // the argument error's expected type, then its reason
    } types[] = {
        {"light_range", "number, received %s: not a numeric type"},
        {"sprite_frame", "number, received %s: not a numeric type that fits exactly an integer (number maybe has "
                         "significant decimals)"},
        {"visible", "boolean, received %s: not a boolean"},
        {"name", "string, received %s: not a string"},
        {"position", "vec3, received %s: value is not a valid userdata"},
        {"hair_lod", "table, received %s: value is not a table or a userdata that can behave like one"},
        {"light_cookie", nullptr},
    };
    // Every value is tried on every property. 2.0 is whole but is refused by the integer property,
    // because only Lua's integer subtype counts. Both userdata pass as a table for hair_lod, while
    // position takes only the vec3.
    const struct {
        const char* value;
        const char* lua_type;
        const char* accepted_by;  // the properties that take it
    } values[] = {
        {"2", "number", "light_range sprite_frame light_cookie"},
        {"2.0", "number", "light_range light_cookie"},
        {"2.5", "number", "light_range light_cookie"},
        {"'3'", "string", "name light_cookie"},
        {"true", "boolean", "visible light_cookie"},
        {"nil", "nil", "light_cookie"},
        {"{}", "table", "hair_lod light_cookie"},
        {"v", "userdata", "position hair_lod light_cookie"},
        {"other", "userdata", "hair_lod light_cookie"},
    };
    for (const auto& t : types) {
        for (const auto& v : values) {
            const std::string code = std::string("e.") + t.property + " = " + v.value;
            const std::string accepted = std::string(" ") + v.accepted_by + " ";
            // The blanks around both texts make this a search for a whole word, so a property
            // can't match as part of a longer name.
            const bool takes = accepted.find(std::string(" ") + t.property + " ") != std::string::npos;
            std::string want;
            // light_cookie has no expected text, and a null format must not reach snprintf. Each
            // row of `values` therefore has to list it among the properties that accept the value.
            if (!takes) {
                char reason[256];
                std::snprintf(reason, sizeof(reason), t.expected, v.lua_type);
                // The message itself ends in a blank, and Run's text is compared in full.
                want = std::string("stack index 3, expected ") + reason + " ";
            }
            EXPECT_EQ(h.Run(code), want) << code;
            // The call form takes the same values and refuses the others without a reason.
            const std::string call = std::string("Entity.") + t.property + "(e, " + v.value + ")";
            // An explicit nil still counts as an argument, so Entity.visible(e, nil) is a refused
            // write and not a read. substr(7) drops "error: ", which Run doesn't add.
            EXPECT_EQ(h.Run(call), takes ? "" : std::string(kNoMatch).substr(7)) << call;
        }
    }
}

TEST(ScriptValues, PropertyMisuseRaisesTheBindingLibrarysTexts) {
    Host h;
    const entt::entity e = h.scene.CreateEntity("Thing");
    h.Start();
    SetGlobalEntity(h, "e", e);
    // Reading an unknown name gives nil, while writing it, or writing over a method, is an error.
    // ragdoll_state has its own message when called without an entity, different from that of
    // light_range. The -0.000 in the last case comes from the change of axes, which negates the
    // engine's z of 0.
    ExpectCases(h, {
                       {"(function() e.valid = false end)()", "error: sol: cannot write to a readonly property"},
                       {"(function() e.key = 1 end)()", "error: sol: cannot write to a readonly property"},
                       {"(function() e.nosuch = 1 end)()",
                        "error: sol: cannot set (new_index) into this object: no defined new_index operation on "
                        "usertype"},
                       {"(function() e.move = 1 end)()", "error: sol: cannot set (new_index) into this object"},
                       {"e.nosuch", "nil"},
                       {"Entity.light_range()", kNoMatch},
                       {"Entity.light_range(e, 1, 2)", kNoMatch},
                       {"Entity.light_range(vec3(), 1)", kNoMatch},
                       {"Entity.ragdoll_state()", "error: sol: cannot read from a writeonly property"},
                       {"Entity.ragdoll_state(e, 1)", kNoMatch},
                       {"Entity.ragdoll_state(e)", "off"},
                       {"select('#', Entity.light_range(e, 3))", "0"},
                       {"getmetatable(e).__index(vec3(), 'valid')", "error: sol: 'self' argument is lua_nil (bad '.' access?)"},
                       {"getmetatable(e).position(e)", "vec3(0.000, -0.000, 0.000)"},
                   });
}

// ---- method calls

TEST(ScriptValues, MethodsCheckTheirReceiverAndArgumentsBeforeTheBody) {
    Host h;
    const entt::entity a = h.scene.CreateEntity("A");
    const entt::entity b = h.scene.CreateEntity("B");
    h.scene.registry.get<Transform>(b).position = glm::vec3(3.0f, 0.0f, -4.0f);
    h.Start();
    SetGlobalEntity(h, "a", a);
    SetGlobalEntity(h, "b", b);
    // Only a nil or missing receiver gets this hint about the colon. A receiver of another type is
    // reported as a wrong argument at stack index 1.
    const char* const kNilSelf =
        "error: sol: received nil for 'self' argument (use ':' for accessing member functions, make sure member "
        "variables are preceeded by the actual object with '.' syntax)";
    // The receiver takes stack index 1, so a method's arguments are counted from 2: in a:move(1,
    // 'x', 3) the bad one is at 3, and a:move(1, 2) lacks the one at 4. With a dot in place of the
    // colon, as in a.stop_animation('walk'), the string lands in the receiver's place. The
    // distance is that from (0, 0, 0) to (3, 0, -4), which is 5.
    ExpectCases(h, {
                       {"a:distance_to(b)", "5.0"},
                       {"b:distance_to(a)", "5.0"},
                       {"Entity.distance_to(a, b)", "5.0"},
                       {"a.distance_to()", kNilSelf},
                       {"a.distance_to(nil, b)", kNilSelf},
                       {"a.stop_animation('walk')", "error: stack index 1, expected Entity, received string"},
                       {"a.distance_to(vec3(), b)", "error: stack index 1, expected Entity, received userdata"},
                       {"a:distance_to(vec3())", "error: stack index 2, expected Entity, received userdata"},
                       {"a:distance_to()", "error: stack index 2, expected Entity, received no value"},
                       {"a:move(1, 'x', 3)", "error: stack index 3, expected number, received string: not a numeric type"},
                       {"a:move(1, 2)", "error: stack index 4, expected number, received no value"},
                       {"a:leap('1')", "error: stack index 2, expected number, received string"},
                       {"a:set_lights(nil)", "error: stack index 2, expected boolean, received nil"},
                       {"a:anim_trigger(5)", "error: stack index 2, expected string, received number"},
                       {"a:set_joint(5)", "error: stack index 2, expected table, received number"},
                       // Optional places never fail.
                       {"select('#', a:drive(1, 0, 'x', {}))", "0"},
                       {"select('#', a:emit(2.0))", "0"},
                       {"select('#', a:push(vec3(), 5))", "0"},
                       // Neutral answers of bodies that belong to other systems.
                       {"a:children() ~= nil and #a:children()", "0"},
                       {"select('#', a:eye_position())", "2"},
                       // The later registration of look_at (a target of any kind, then options).
                       {"a:look_at({})", "false"},
                   });
}

// The conversion of every kind of place, required and optional, of a value of every Lua kind.
TEST(ScriptValues, ArgumentConversionByPlaceKind) {
    Host h;
    const entt::entity e = h.scene.CreateEntity("E");
    h.Start();
    lua_State* L = h.L();
    SetGlobalEntity(h, "e", e);
    ASSERT_EQ(h.Run("v = vec3(1, 2, 3)"), "");
    // convert(form, ...) gives, per place, "-" when absent, else its converted value's text.
    lua_pushcfunction(L, [](lua_State* S) -> int {
        const std::string form = lua_tostring(S, 1);
        // A failed conversion must leave this function as a Lua error, so that Eval can return its
        // text like that of a real call.
        return lua::Guarded(S, [&] {
            CallArgs args;
            // The form string itself is argument 1, so the places begin at stack index 2. That is
            // why the expected errors count from 2.
            ConvertArguments(S, form.c_str(), 2, args);
            std::string out;
            for (int i = 0; i < args.count; ++i) {
                const CallArg& arg = args[i];
                // Upper case marks an optional place of the same kind, so the case is dropped to
                // choose how to print. The cast to unsigned char is needed because tolower is
                // undefined for negative values.
                const char kind = static_cast<char>(std::tolower(static_cast<unsigned char>(form[static_cast<size_t>(i)])));
                std::string text = "-";
                // An absent place prints "-", which keeps it apart from a place of kind 'a' that
                // was given nil and prints "nil".
                if (arg.given) {
                    switch (kind) {
                    case 'n': text = std::to_string(arg.number); break;
                    case 'i': text = std::to_string(arg.integer); break;
                    case 's': text = std::string(arg.text); break;
                    case 'b': text = arg.boolean ? "true" : "false"; break;
                    case 'v': text = Vec3Text(arg.vector); break;
                    case 'e': text = std::to_string(entt::to_integral(arg.entity)); break;
                    // For tables, functions and values of any type, the argument is looked up on
                    // the stack by its index, and the type name shows that the index is right. It
                    // is "no value" where the call passed nothing.
                    default: text = luaL_typename(S, arg.index); break;
                    }
                }
                out += (i ? "," : "") + text;
            }
            // The count covers everything after the fixed places, nil included, so 1, nil, 'x'
            // gives 3. With nothing left over no bar is written, and the result is just "f".
            if (args.rest) out += "|" + std::to_string(args.RestCount());
            lua_pushlstring(S, out.data(), out.size());
            return 1;
        });
    });
    lua_setglobal(L, "convert");
    const std::string handle = std::to_string(entt::to_integral(e));
    struct Row {
        const char* call;
        std::string result;
    };
    // An optional place that doesn't fit is passed over but still uses up its argument. In
    // convert('NNn', 'x', nil, 3) the first two print "-" and the required third still finds the 3
    // at stack index 4. false counts as given for 'A', only nil and nothing are absent.
    const Row rows[] = {
        {"convert('n', 2)", "2.000000"},
        {"convert('n', 2.5)", "2.500000"},
        {"convert('n', 1e40)", "inf"},
        {"convert('n', '2')", "error: stack index 2, expected number, received string: not a numeric type "},
        {"convert('i', 7)", "7"},
        {"convert('i', 2.0)", "error: stack index 2, expected number, received number: not a numeric type that fits"},
        {"convert('s', 'x')", "x"},
        {"convert('s', 5)", "error: stack index 2, expected string, received number: not a string "},
        {"convert('b', false)", "false"},
        {"convert('b', nil)", "error: stack index 2, expected boolean, received nil: not a boolean "},
        {"convert('t', {})", "table"},
        {"convert('t', v)", "userdata"},
        {"convert('t', 'x')", "error: stack index 2, expected table, received string: value is not a table"},
        {"convert('v', v)", "vec3(1.000, 2.000, 3.000)"},
        {"convert('v', {x = 1, y = 2, z = 3})", "error: stack index 2, expected vec3, received table"},
        {"convert('e', e)", handle},
        {"convert('e', v)", "error: stack index 2, expected Entity, received userdata"},
        {"convert('f', print)", "function"},
        {"convert('f', 1)", "error: stack index 2, expected function, received number: not a callable function "},
        {"convert('a', nil)", "nil"},
        {"convert('a')", "no value"},
        // Optional places: absent for nothing, nil and another kind, still taking their place.
        {"convert('NNn', 'x', nil, 3)", "-,-,3.000000"},
        {"convert('I', 2.0)", "-"},
        {"convert('I', 2)", "2"},
        {"convert('VS', 5, 'a')", "-,a"},
        {"convert('TB', 'x', 1)", "-,-"},
        {"convert('E', v)", "-"},
        {"convert('A', nil)", "-"},
        {"convert('A', false)", "boolean"},
        {"convert('F', 'x')", "-"},
        // The rest of the arguments, nil included.
        {"convert('s*', 'f', 1, nil, 'x')", "f|3"},
        {"convert('s*', 'f')", "f"},
    };
    for (const Row& r : rows) {
        const std::string got = h.Eval(r.call);
        if (r.result.rfind("error: ", 0) == 0)
            EXPECT_EQ(got.substr(0, r.result.size()), r.result) << r.call;
        else
            EXPECT_EQ(got, r.result) << r.call;
    }
    // Integer32 keeps the low 32 bits and reads them as signed: 2^32 + 7 gives 7, and 0xFFFFFFFF
    // gives -1. Nothing is clamped or refused.
    EXPECT_EQ(Integer32((lua_Integer{1} << 32) + 7), 7);
    EXPECT_EQ(Integer32(-1), -1);
    EXPECT_EQ(Integer32(0xFFFFFFFFll), -1);
}

// Global functions whose conversion the layer does check before their (neutral) bodies.
TEST(ScriptValues, ConvertedGlobalFunctions) {
    Host h;
    h.Start();
    // These functions have no receiver, so their first argument is at stack index 1. Some wrong
    // kinds pass without an error, such as the 'x' given to ui.bar, and the call then returns its
    // usual number of results.
    ExpectCases(h, {
                       {"mods.resolve(5)", "error: stack index 1, expected string, received number"},
                       {"scene_sample(1)", "error: stack index 2, expected number, received no value: not a numeric type"},
                       {"select('#', ui.bar('hp', 'x', 1))", "0"},
                       {"input.define_context('c', 5)",
                        "error: stack index 2, expected table, received number: value is not a table"},
                       {"input.define_context(5, {})", "error: stack index 1, expected string"},
                       {"select('#', terrain.info())", "1"},
                       {"spawn('Crate', 5)", "nil"},
                       {"light_probe({})", "error: stack index 1, expected vec3, received table"},
                       {"select('#', player_body(1))", "2"},
                       {"net.off(1, 'not a function')", "0"},
                   });
}

// Every Entity member is registered in order, look_at once (the later), the method kinds with
// call forms and the read-write properties with a value type.
TEST(ScriptValues, EveryMemberHasItsForm) {
    size_t rows = 0;
    for (MemberList list : {kEntityMembers, kEntityCuttingMembers, kEntityKnifeMembers, kEntityDestructionMembers,
                            kEntityCharacterMembers, kEntityMotionMembers, kEntityTextureMembers, kEntitySpeechMembers,
                            kSoundHandleMembers, kKnifeCutMembers, kVec3Fields, kVec3Methods}) {
        for (const ApiMember& m : list) {
            ++rows;
            // This has to be an ASSERT, since the checks below read the form through strlen and
            // would crash on a null.
            ASSERT_NE(m.form, nullptr) << m.name;
            EXPECT_LE(std::strlen(m.form), size_t{kMaxCallPlaces}) << m.name;
            // A read-write property has exactly one letter, the type of the value it takes. Every
            // other kind that is not a method must have an empty form.
            const size_t letters = m.kind == MemberKind::ReadWrite ? 1u : 0u;
            if (m.kind != MemberKind::Method) {
                EXPECT_EQ(std::strlen(m.form), letters) << m.name;
            }
            // Small letters are required places, capitals optional ones, and * stands for the rest
            // of the arguments. A letter outside this set would have no conversion among those
            // tested above.
            for (const char* p = m.form; *p; ++p) EXPECT_NE(std::string("nisbtvefa*NISBTVEFA").find(*p), std::string::npos) << m.name;
        }
    }
    // The sum is 215 over all the lists. Adding or removing a member anywhere changes it, so this
    // number has to be changed along with the lists.
    EXPECT_EQ(rows, 191u + 9u + 6u + 3u + 6u);
}
