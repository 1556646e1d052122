// The destruction table from scripts: each command's queued record, the budgets and queries of a
// level without structures, breakables counting their damage into one break a frame, damage on
// damageable roots and their parts, and the lists the frame empties.
#include <gtest/gtest.h>

#include "ScriptTestHost.h"
#include "physics/Breakables.h"
#include "physics/Damage.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "scene/components/Physics.h"
#include "script/ApiSurface.h"

using namespace kx;
using scripttest::Host;

namespace {

// A host whose scene holds two loose boxes and a chain of three: bolt hangs from door, door from
// car. Each is also a script global under its member's name, so test code can say crate or bolt
// directly.
struct WreckLevel : Host {
    Breakables breakables;
    Damage damage;
    entt::entity crate, plain, car, door, bolt;

    entt::entity Mesh(const std::string& name, glm::vec3 position, entt::entity parent = entt::null) {
        Transform t;
        t.position = position;
        const entt::entity e = scene.CreateEntity(name, t);
        if (parent != entt::null) scene.registry.emplace<Parent>(e, Parent{parent});
        MeshRenderer renderer;
        renderer.parts.push_back(MeshPart{MakeBoxMesh(glm::vec3(0.5f), 1.0f), nullptr});
        scene.registry.emplace<MeshRenderer>(e, std::move(renderer));
        return e;
    }
    WreckLevel() {
        GlRendererActive = false;
        crate = Mesh("Crate", {0, 0.5f, 0});
        plain = Mesh("Plain", {3, 0.5f, 0});
        car = Mesh("Car", {6, 0.5f, 0});
        door = Mesh("Door", {6, 0.5f, 1}, car);
        bolt = Mesh("Bolt", {6, 0.5f, 1}, door);
        // Run once the whole chain exists, since a child's world transform depends on its parents.
        scene.UpdateWorldTransforms();
        // The context holds pointers to this struct's members, so a test takes a system away by
        // setting its pointer to null.
        context.breakables = &breakables;
        context.damage = &damage;
        // Not zero, so a duration shows up as an absolute time: 5 gives expires = 15, and 2 gives
        // 12.
        context.game_time = 10.0f;
        Start();
        for (auto [name, e] : {std::pair{"crate", crate}, {"plain", plain}, {"car", car}, {"door", door}, {"bolt", bolt}})
            SetEntity(name, e);
    }
};

void ExpectVec(const glm::vec3& got, const glm::vec3& want, const std::string& what) {
    EXPECT_FLOAT_EQ(got.x, want.x) << what;
    EXPECT_FLOAT_EQ(got.y, want.y) << what;
    EXPECT_FLOAT_EQ(got.z, want.z) << what;
}

} // namespace

// A script point (x, y, z) is stored as (x, z, -y), so (1, 2, 3) becomes (1, 3, -2). A box comes
// from a centre and a half size whose signs are dropped: centre (1, 3, -2) with half size (1, 3,
// 2) spans (0, 0, -4) to (2, 6, 0), also when the script passes (-1, 2, -3). Optional values of a
// wrong type, such as 'wide' or 'big', fall back to the default.
TEST(DestructionCalls, EachCommandQueuesOneRecordWithItsFieldsInCallOrder) {
    WreckLevel level;
    const uint32_t crate = static_cast<uint32_t>(level.crate);
    // The value of expires in a record that has no end time.
    const float none = -1.0f;
    const struct Case {
        const char* code;
        int32_t kind;
        // 0xFFFFFFFF is the null entity, stored for nil and also for the string 'wall', which
        // raises no error.
        uint32_t target;
        glm::vec3 point, box_min, box_max;
        float amount, radius, impulse, expires;
        // Scripts count pieces from 1 and records from 0. The number is rounded first, so 2.6
        // becomes 3 and is stored as 2. -1 means that the command names no piece.
        int32_t piece;
    } cases[] = {
        {"destruction.strain(nil, vec3(1, 2, 3), 5)", 0, 0xFFFFFFFFu, {1, 3, -2}, {}, {}, 5, 1, 0, none, -1},
        {"destruction.strain('wall', vec3(0, 0, 0), 2, 4)", 0, 0xFFFFFFFFu, {}, {}, {}, 2, 4, 0, none, -1},
        {"destruction.weaken(crate, vec3(0, 0, 1), 3, 0)", 1, crate, {0, 1, 0}, {}, {}, 3, 0, 0, none, -1},
        {"destruction.weaken(crate, vec3(0, 0, 1), 3, 'wide')", 1, crate, {0, 1, 0}, {}, {}, 3, 1, 0, none, -1},
        {"destruction.blast(vec3(1, 2, 3), 5)", 2, 0xFFFFFFFFu, {1, 3, -2}, {}, {}, 400, 5, 2000, none, -1},
        {"destruction.blast(vec3(0, 0, 0), 5, {impulse = 'big', damage = 90})", 2, 0xFFFFFFFFu, {}, {}, {}, 90, 5, 2000,
         none, -1},
        {"destruction.remove(crate, 1)", 3, crate, {}, {}, {}, 0, 1, 0, none, 0},
        {"destruction.remove(crate, 2.6)", 3, crate, {}, {}, {}, 0, 1, 0, none, 2},
        {"destruction.kill_field(vec3(1, 2, 3), vec3(-1, 2, -3))", 5, 0xFFFFFFFFu, {}, {0, 0, -4}, {2, 6, 0}, 0, 1, 0,
         none, -1},
        {"destruction.kill_field(vec3(1, 2, 3), vec3(1, 2, 3), 5)", 5, 0xFFFFFFFFu, {}, {0, 0, -4}, {2, 6, 0}, 0, 1, 0, 15,
         -1},
        {"destruction.sleep_field(vec3(0, 0, 0), vec3(1, 1, 1))", 6, 0xFFFFFFFFu, {}, {-1, -1, -1}, {1, 1, 1}, 0, 1, 0,
         none, -1},
        {"destruction.sleep_field(vec3(0, 0, 0), vec3(1, 1, 1), 2)", 6, 0xFFFFFFFFu, {}, {-1, -1, -1}, {1, 1, 1}, 0, 1, 0,
         12, -1},
    };
    // The whole list runs before the queue is read, so finding case k at index k also proves the
    // call order.
    for (const Case& c : cases) ASSERT_EQ(level.Run(c.code), "") << c.code;
    const std::vector<DestructionRequest>& queued = level.context.destruction_requests;
    ASSERT_EQ(queued.size(), std::size(cases));
    for (size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        const DestructionRequest& r = queued[k];
        EXPECT_EQ(r.kind, c.kind) << c.code;
        EXPECT_EQ(static_cast<uint32_t>(r.target), c.target) << c.code;
        ExpectVec(r.point, c.point, c.code);
        ExpectVec(r.box_min, c.box_min, c.code);
        ExpectVec(r.box_max, c.box_max, c.code);
        EXPECT_FLOAT_EQ(r.amount, c.amount) << c.code;
        EXPECT_FLOAT_EQ(r.radius, c.radius) << c.code;
        EXPECT_FLOAT_EQ(r.impulse, c.impulse) << c.code;
        EXPECT_FLOAT_EQ(r.expires, c.expires) << c.code;
        EXPECT_EQ(r.piece, c.piece) << c.code;
    }
}

// Required arguments are strict: the string '5' isn't taken for a number, a plain table isn't a
// vec3, and the error names the argument's position. Optional ones are lenient: debris_limit(2.5)
// runs without an error.
TEST(DestructionCalls, WrongArgumentsRaiseBeforeAnythingIsQueued) {
    WreckLevel level;
    const struct {
        const char* code;
        const char* error;
    } cases[] = {
        {"destruction.blast(vec3(0, 0, 0), '5')", "stack index 2, expected number, received string: not a numeric type"},
        {"destruction.strain(nil, {1, 2, 3}, 5)", "stack index 2, expected vec3"},
        {"destruction.remove(5, 1)", "stack index 1, expected Entity"},
        {"destruction.kill_field(vec3(0, 0, 0))", "stack index 2, expected vec3"},
        {"destruction.budget(5)", ""},  // an optional table of another kind is absent
        {"debris_limit(2.5)", ""},
    };
    for (const auto& c : cases) {
        const std::string error = level.Run(c.code);
        // An empty expectation means that the call succeeds; otherwise the text just has to occur
        // somewhere in the message.
        if (*c.error == '\0')
            EXPECT_EQ(error, "") << c.code;
        else
            EXPECT_NE(error.find(c.error), std::string::npos) << c.code << ": " << error;
    }
    EXPECT_TRUE(level.context.destruction_requests.empty());
    // Non-finite numbers are no command at all.
    EXPECT_EQ(level.Run("destruction.blast(vec3(0, 0, 0), 0/0) destruction.strain(nil, vec3(1/0, 0, 0), 1)"), "");
    EXPECT_TRUE(level.context.destruction_requests.empty());
}

// Settings persist from call to call, so the order of these lines matters: max_debris, set to 0 by
// the second call, is still 0 in the third, and box_volume stays 1.0 after it. bodies_per_frame is
// held between 1 and 10000, max_debris between 0 and 10000. Fields left out or of a wrong type,
// like 'far', keep their value.
TEST(DestructionCalls, BudgetsClampAndReadBackAndQueriesAnswerForALevelWithoutStructures) {
    WreckLevel level;
    const auto budget = [&](const std::string& call) {
        return level.Eval("(function() local b = " + call +
                          " return b.bodies_per_frame .. ' ' .. b.max_debris .. ' ' .. b.cull_distance .. ' ' .. "
                          "b.cull_volume .. ' ' .. b.box_volume end)()");
    };
    // The volumes are 0.02 and 0.05 kept as 32-bit floats, and Lua prints them as doubles, which
    // shows the rounding. The counts are integers and print without ".0".
    EXPECT_EQ(budget("destruction.budget()"), "48 400 60.0 0.019999999552965 0.050000000745058");
    EXPECT_EQ(budget("destruction.budget{bodies_per_frame = 0, max_debris = -5}"), "1 0 60.0 0.019999999552965 0.050000000745058");
    EXPECT_EQ(budget("destruction.budget{bodies_per_frame = 1, cull_distance = 'far', box_volume = 1}"),
              "1 0 60.0 0.019999999552965 1.0");
    EXPECT_EQ(budget("destruction.budget{bodies_per_frame = 20000, max_debris = 99999}"),
              "10000 10000 60.0 0.019999999552965 1.0");
    EXPECT_EQ(level.breakables.bodies_per_frame, 10000);
    EXPECT_EQ(level.Eval("debris_limit(-1).limit .. ' ' .. debris_limit().loose"), "0 0");
    EXPECT_EQ(level.Eval("debris_limit(50).limit"), "50");
    EXPECT_EQ(level.Eval("destruction.info(crate)"), "nil");
    EXPECT_EQ(level.Eval("#destruction.pieces(crate)"), "0");
    EXPECT_EQ(level.Eval("(function() local n, sum = 0, 0 for k, v in pairs(destruction.stats()) do n = n + 1 sum = sum + v "
                         "end return n .. ' ' .. sum end)()"),
              "11 0");

    // Without the breakables system every query is empty or nil and changes nothing.
    level.context.breakables = nullptr;
    // next gives nil for an empty table, so the call still returns a table, which a script can
    // index without an error.
    EXPECT_EQ(level.Eval("next(destruction.budget{max_debris = 3})"), "nil");
    EXPECT_EQ(level.Eval("next(debris_limit(3))"), "nil");
    EXPECT_EQ(level.Eval("next(destruction.stats())"), "nil");
    // Still the values set earlier in this test, so the calls with 3 wrote nothing.
    EXPECT_EQ(level.breakables.max_debris, 10000);
    EXPECT_EQ(level.breakables.debris_limit, 50);
}

TEST(DestructionCalls, BreakablesCountTheirDamageAndQueueOneBreakAFrame) {
    WreckLevel level;
    // A shatter of one piece makes none; the component stays with the options.
    EXPECT_EQ(level.Eval("crate:breakable{pieces = 1, strength = 80, lifetime = 4}"), "0");
    ASSERT_TRUE(level.scene.registry.all_of<Breakable>(level.crate));
    EXPECT_FLOAT_EQ(level.scene.registry.get<Breakable>(level.crate).lifetime, 4.0f);
    // The crate shatters into its 12 pieces; a second call counts them and makes none.
    EXPECT_EQ(level.Eval("crate:breakable()"), "12");
    EXPECT_EQ(level.Eval("crate:breakable{pieces = 3}"), "12");
    // 500 is held to the limit of 64 pieces.
    EXPECT_EQ(level.Eval("plain:breakable{pieces = 500}"), "64");
    // The seed: the name's FNV-1a hash, or the option rounded.
    const struct {
        // A missing, non-number or NaN seed falls back to the hash of "a", the name passed below.
        // -1 wraps to 0xFFFFFFFF.
        const char* options;
        uint32_t seed;
    } seeds[] = {{"nil", 0xE40C292Cu}, {"{seed = 'x'}", 0xE40C292Cu}, {"{seed = 2.6}", 3u}, {"{seed = 7}", 7u},
                 {"{seed = -1}", 0xFFFFFFFFu}, {"{seed = 0/0}", 0xE40C292Cu}};
    lua_State* L = level.L();
    for (const auto& c : seeds) {
        ASSERT_EQ(level.Call("return " + std::string(c.options), 1), "");
        // Index 0 stands for a call without an options table, as in the nil row.
        const int options = lua_istable(L, -1) ? lua_gettop(L) : 0;
        EXPECT_EQ(api::ShatterSeed(L, options, "a"), c.seed) << c.options;
        lua_settop(L, 0);
    }

    // Hits of 50 and 40 past the strength of 80: the second queues the break at 80, a third in
    // the same frame queues no second one.
    EXPECT_EQ(level.Eval("crate:damage(vec3(1, 2, 3), 50)"), "true");
    EXPECT_TRUE(level.context.pending_breaks.empty());
    EXPECT_EQ(level.Eval("crate:damage(vec3(1, 2, 3), 40)"), "true");
    EXPECT_EQ(level.Eval("crate:damage(vec3(0, 0, 0), 100)"), "true");
    ASSERT_EQ(level.context.pending_breaks.size(), 1u);
    EXPECT_EQ(level.context.pending_breaks[0].entity, level.crate);
    // The point is the second hit's (1, 2, 3) in engine axes, not the third's origin: later hits
    // don't move a queued break.
    ExpectVec(level.context.pending_breaks[0].point, {1, 3, -2}, "break point");
    EXPECT_FLOAT_EQ(level.context.pending_breaks[0].impulse, 80.0f);
    // 50 + 40 + 100 = 190: the third hit still adds its damage although the break was already
    // queued.
    EXPECT_FLOAT_EQ(level.scene.registry.get<Breakable>(level.crate).damage_taken, 190.0f);

    // Once broken, hits are refused and mending is asked once.
    EXPECT_EQ(level.Eval("crate:unbreak()"), "false");
    // Set by hand, as queuing a break doesn't yet break the crate: unbreak still answered false
    // above.
    level.scene.registry.get<Breakable>(level.crate).broken = true;
    EXPECT_EQ(level.Eval("crate:damage(vec3(0, 0, 0), 10)"), "false");
    EXPECT_EQ(level.Eval("crate:unbreak()"), "true");
    EXPECT_EQ(level.Eval("crate:unbreak()"), "true");
    // Both calls answered true, yet the crate is in the list once.
    EXPECT_EQ(level.context.unbreak_requests, std::vector<entt::entity>{level.crate});

    // A broken breakable's pieces (children marked as pieces) are its count: the 12 it was cut
    // into and 3 more.
    for (int k = 0; k < 3; ++k) {
        const entt::entity piece = level.scene.CreateEntity("Crate_Piece0" + std::to_string(k));
        level.scene.registry.emplace<Parent>(piece, Parent{level.crate});
        level.scene.registry.emplace<BreakablePiece>(piece);
    }
    EXPECT_EQ(level.Eval("crate:breakable{pieces = 12}"), "15");
    EXPECT_EQ(level.Eval("find('Crate_Piece00'):breakable()"), "0");  // no mesh
}

TEST(DestructionCalls, DamageableRootsTakeHitsAndReportTheirStateThroughTheirParts) {
    WreckLevel level;
    EXPECT_EQ(level.Eval("plain.damage_state"), "nil");
    EXPECT_EQ(level.Eval("plain:damage(vec3(0, 0, 0), 10)"), "false");
    // 'deep' is no number, so max_depth takes its default of 0.3, as radius takes 0.8. hinge = 0
    // turns the hinge off and leaves its strength at 250.
    EXPECT_EQ(level.Run("car:damageable{strength = 5, max_depth = 'deep'} door:detachable{hinge = 0, lifetime = 3}"), "");
    const Damageable& body = level.scene.registry.get<Damageable>(level.car);
    EXPECT_FLOAT_EQ(body.strength, 5.0f);
    EXPECT_FLOAT_EQ(body.max_depth, 0.3f);
    EXPECT_FLOAT_EQ(body.radius, 0.8f);
    // The reference points into the registry, so it shows what later script calls change on the
    // door without being fetched again.
    DamagePart& part = level.scene.registry.get<DamagePart>(level.door);
    EXPECT_FALSE(part.hinge);
    EXPECT_FLOAT_EQ(part.hinge_strength, 250.0f);
    EXPECT_FLOAT_EQ(part.strength, 400.0f);
    EXPECT_FLOAT_EQ(part.lifetime, 3.0f);
    // A positive hinge value does two jobs: it turns the hinge on and becomes its strength.
    ASSERT_EQ(level.Run("door:detachable{hinge = 120}"), "");
    EXPECT_TRUE(part.hinge);
    EXPECT_FLOAT_EQ(part.hinge_strength, 120.0f);

    // A hit anywhere below the root is taken by the root; the door holds both states.
    EXPECT_EQ(level.Eval("bolt:damage(vec3(0, 0, 0), 30, 2)"), "true");
    // 25 past the strength of 5 on the 800 kg car (no body): one dent, 25 / 20,000 of its health.
    EXPECT_EQ(level.Eval("(function() local s = door.damage_state return s.part.strength .. ' ' .. tostring(s.part.hinged) "
                         ".. ' ' .. s.dents .. ' ' .. s.parts_lost end)()"),
              "400.0 false 1 0");
    // 25 / 20000 = 0.00125, which leaves a health of about 0.99875.
    EXPECT_NEAR(level.scene.registry.get<Damageable>(level.car).health, 1.0f - 25.0f / 20000.0f, 1e-6f);
    EXPECT_EQ(level.Eval("car.damage_state.part"), "nil");

    // A hinged part is settled: a new call leaves it, a hit on it goes to its owner.
    part.hinged = true;
    part.owner = level.car;
    part.damage_taken = 70.0f;
    ASSERT_EQ(level.Run("door:detachable{strength = 1}"), "");
    EXPECT_FLOAT_EQ(part.strength, 400.0f);
    EXPECT_EQ(level.damage.RootOf(level.scene, level.door), level.car);
    level.scene.registry.get<Damageable>(level.car).health = 0.4f;
    // A repair asked of the bolt works on the root: health returns from 0.4 to 1, the dents go,
    // and the door's own damage is cleared.
    ASSERT_EQ(level.Run("bolt:repair()"), "");
    EXPECT_FLOAT_EQ(level.scene.registry.get<Damageable>(level.car).health, 1.0f);
    EXPECT_FLOAT_EQ(part.damage_taken, 0.0f);
    EXPECT_EQ(level.Eval("car.damage_state.dents"), "0");

    // detach knocks the part off once; the car counts it.
    EXPECT_EQ(level.Eval("door:detach(0.2)"), "true");
    EXPECT_TRUE(part.lost);
    // The part is already marked lost, so the second call is refused and the car's count stays at
    // 1.
    EXPECT_EQ(level.Eval("door:detach(0.2)"), "false");
    EXPECT_EQ(level.scene.registry.get<Damageable>(level.car).parts_lost, 1);

    // Without the damage system nothing is made and nothing reads.
    level.context.damage = nullptr;
    EXPECT_EQ(level.Eval("door.damage_state"), "nil");
    // The or moves on to damage because damageable gives nil or false here, so the false that
    // comes back is damage's own answer.
    EXPECT_EQ(level.Eval("plain:damageable() or plain:damage(vec3(0, 0, 0), 1)"), "false");
    EXPECT_FALSE(level.scene.registry.all_of<Damageable>(level.plain));
}

// The entity and at most 15 ancestors: 16 entities in all.
TEST(DestructionCalls, TheDamageableRootIsLookedForAtMostFifteenLevelsUp) {
    Scene scene;
    Damage damage;
    entt::entity at = scene.CreateEntity("Root");
    scene.registry.emplace<Damageable>(at);
    const entt::entity root = at;
    std::vector<entt::entity> chain{root};
    // chain[k] ends up k levels below the root, so index 15 is the last from which 15 steps up
    // reach it; index 16 needs one more and finds nothing.
    for (int k = 0; k < 17; ++k) {
        const entt::entity child = scene.CreateEntity("Link");
        scene.registry.emplace<Parent>(child, Parent{at});
        chain.push_back(at = child);
    }
    EXPECT_EQ(damage.RootOf(scene, chain[15]), root);
    EXPECT_EQ(damage.RootOf(scene, chain[16]), entt::entity{entt::null});
}

// A structure's summary and pieces answer from its record, built by the first question: a wall of
// two chunks, the first with a sub-piece, in script axes (Z up).
TEST(DestructionCalls, InfoAndPiecesAnswerFromTheStructuresRecord) {
    WreckLevel level;
    Scene& scene = level.scene;
    const entt::entity wall = scene.CreateEntity("Wall");
    scene.registry.emplace<Structure>(wall);
    const entt::entity left = level.Mesh("Wall.1", {0, 0.5f, 5}, wall);
    const entt::entity right = level.Mesh("Wall.2", {1, 0.5f, 5}, wall);
    // Hung from left and not from wall, which makes it level 2 with parent 1 in the list below.
    const entt::entity chip = level.Mesh("Chip", {0, 0, 0}, left);
    for (const entt::entity e : {left, right, chip}) scene.registry.emplace<BreakablePiece>(e);
    // World transforms must be current before the first question, since the pieces report world
    // positions.
    scene.UpdateWorldTransforms();
    level.SetEntity("wall", wall);
    level.SetEntity("chip", chip);
    // Asked through chip, two levels below the structure, and still answered for the whole wall: 3
    // pieces, of which 2 are chunks.
    EXPECT_EQ(level.Eval("(function() local i = destruction.info(chip) return tostring(i.intact) .. ' ' .. i.pieces .. "
                         "' ' .. i.chunks .. ' ' .. i.links .. ' ' .. i.standing end)()"),
              "true 3 2 1 0");
    // Wall.2 lies at z = 5 in engine axes, and script y is the negated z, hence -5.0.
    EXPECT_EQ(level.Eval("(function() local p = destruction.pieces(wall) return #p .. ' ' .. p[3].level .. ' ' .. "
                         "p[3].parent .. ' ' .. p[3].state .. ' ' .. tostring(p[1].anchored) .. ' ' .. p[2].position.y "
                         "end)()"),
              "3 2 1 held true -5.0");
    // The info call on chip and the pieces call on wall shared one record.
    EXPECT_EQ(level.breakables.structure_records.size(), 1u);
}
