// The ragdoll members and push: what each call hands the ragdoll system, what characters
// without a ragdoll read, and a push that slides a crate in a real physics world.
#include <gtest/gtest.h>

#include "ScriptTestHost.h"
#include "physics/PhysicsWorld.h"
#include "physics/Ragdolls.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "script/ApiSurface.h"
#include "../scene/BoxEntity.h"

using namespace kx;
using scripttest::Host;

namespace {

struct PushLevel : Host {
    PhysicsWorld physics;
    Ragdolls ragdolls;
    MoveIntent move;
    entt::entity crate;
    // The steps depend on each other: the world transforms are worked out once the boxes exist,
    // the physics world is built from the scene after that, and the ragdolls attach to a world
    // that is already built. The context gets both pointers before Start, and the global crate is
    // set after it, when there is a Lua state to hold it.
    PushLevel() {
        GlRendererActive = false;
        test::AddBoxEntity(scene, "Floor", {0, -0.5f, 0}, {50, 0.5f, 50}, BodyMotion::Static);
        crate = test::AddBoxEntity(scene, "Crate", {0, 0.5f, 0}, glm::vec3(0.5f), BodyMotion::Dynamic,
                                   {BodyShape::Box, 10.0f});
        scene.UpdateWorldTransforms();
        physics.BuildLevel(scene);
        ragdolls.Attach(physics);
        context.physics = &physics;
        context.ragdolls = &ragdolls;
        Start();
        SetEntity("crate", crate);
    }
};

// The options as ragdoll{} and active_ragdoll{} read them.
LimpOptions Read(Host& host, const std::string& table, bool active) {
    // The call leaves the table, or nil, on top of the stack, and its index goes to the reader.
    // For active_ragdoll a nil is passed as index 0, which stands for a call without an argument,
    // while the plain reader gets the nil itself. The pop leaves the stack as it was, as each case
    // reuses the same state.
    lua_State* L = host.L();
    EXPECT_EQ(host.Call("return " + table, 1), "") << table;
    const int top = lua_gettop(L);
    LimpOptions limp = active ? api::ReadActiveRagdollOptions(L, lua_isnil(L, top) ? 0 : top)
                              : api::ReadRagdollOptions(L, top);
    lua_pop(L, 1);
    return limp;
}

TEST(RagdollMembers, OptionsBecomeLimpOptions) {
    PushLevel level;
    struct Case {
        const char* table;
        bool active;
        float get_up, strength, blend, mass;
    };
    // A get_up of -1 means that none was asked for, so a negative time is raised to 0 and can't be
    // mistaken for it; true stands for 1.5. In the plain reader active = true gives a strength of
    // 0.8, a negative strength or mass becomes 0, and a NaN blend keeps the default of 0.1. The
    // active reader takes its strength from strength and ignores blend: 1 was given and 0.05
    // stays.
    const Case cases[] = {
        {"nil", false, -1.0f, 0.0f, 0.1f, 0.0f},
        {"{get_up = true}", false, 1.5f, 0.0f, 0.1f, 0.0f},
        {"{get_up = -4}", false, 0.0f, 0.0f, 0.1f, 0.0f},
        {"{get_up = false, active = true, blend = 0.3}", false, -1.0f, 0.8f, 0.3f, 0.0f},
        {"{active = -2, mass = -5, blend = 0/0}", false, -1.0f, 0.0f, 0.1f, 0.0f},
        {"nil", true, -1.0f, 0.8f, 0.05f, 0.0f},
        {"{strength = 0.4, mass = 70, blend = 1, get_up = 2}", true, 2.0f, 0.4f, 0.05f, 70.0f},
    };
    for (const Case& c : cases) {
        const LimpOptions limp = Read(level, c.table, c.active);
        EXPECT_FLOAT_EQ(limp.get_up, c.get_up) << c.table;
        EXPECT_FLOAT_EQ(limp.active, c.strength) << c.table;
        EXPECT_FLOAT_EQ(limp.blend, c.blend) << c.table;
        EXPECT_FLOAT_EQ(limp.mass, c.mass) << c.table;
        EXPECT_FLOAT_EQ(limp.active_time, 1.2f) << c.table;
        EXPECT_FLOAT_EQ(limp.get_up_blend, 0.6f) << c.table;
    }
    // Vectors change axes on the way in: script (x, y, z) becomes engine (x, z, -y), so (1, 2, 3)
    // arrives as (1, 3, -2) and the point (0, 1, 0) as (0, 0, -1).
    const LimpOptions hit = Read(level, "{impulse = vec3(1, 2, 3), at = vec3(0, 1, 0), bone = 'spine', get_up_back = 'up'}", false);
    EXPECT_EQ(hit.impulse, glm::vec3(1, 3, -2));
    EXPECT_TRUE(hit.has_point);
    EXPECT_EQ(hit.point, glm::vec3(0, 0, -1));
    EXPECT_EQ(hit.bone, "spine");
    EXPECT_EQ(hit.get_up_back, "up");
}

TEST(RagdollMembers, WithoutARagdollEverythingReadsOff) {
    PushLevel level;
    const std::pair<const char*, const char*> reads[] = {
        {"crate:ragdoll()", "false"},          {"crate:ragdoll(false)", "false"},
        {"crate:active_ragdoll{}", "false"},   {"crate:get_up('stand')", "false"},
        {"crate:get_up{blend = 1}", "false"},  {"crate.ragdolled", "false"},
        {"crate.ragdoll_state", "off"},        {"crate.ragdoll_settled", "false"},
        {"crate.face_up", "false"},            {"#crate:ragdoll_bones()", "0"},
    };
    // The crate is a plain box that never had a ragdoll. Each call has to answer and not raise, so
    // scripts can ask any entity, and the bones come back as an empty list and not nil.
    for (auto [expression, value] : reads) EXPECT_EQ(level.Eval(expression), value) << expression;
    EXPECT_EQ(level.Run("crate.ragdolled = true"), "sol: cannot write to a readonly property");
}

TEST(RagdollMembers, PushSlidesTheCrate) {
    PushLevel level;
    ASSERT_EQ(level.Run("crate:push(vec3(0, 40, 0))"), "");
    ASSERT_EQ(level.Run("crate:push(vec3(0/0, 0, 0))"), "");   // refused: NaN would spread
    // 120 steps of 1/60 s, two seconds in all, give the crate time to slide.
    for (int i = 0; i < 120; ++i) {
        level.physics.Step(1.0f / 60.0f, level.scene, level.move);
        level.scene.UpdateWorldTransforms();
    }
    const glm::vec3 p = level.scene.WorldMatrix(level.crate)[3];
    EXPECT_LT(p.z, -0.5f);   // script +Y is engine -Z
    // The NaN was in x, so a finite x shows that the second push never got into the simulation.
    EXPECT_TRUE(std::isfinite(p.x));
    EXPECT_NE(level.Run("crate:push()"), "");
}

} // namespace
