// Destruction, teleporter, agent, animation, ragdoll and replication keys of a node.
#include <cmath>
#include <string>

#include "NodeKeysFixture.h"

namespace nodekeys_test {
namespace {

TEST_F(NodeKeys, DestructionRecords) {
    entt::entity e = Node();
    // kx_piece is the number 1, which switches the piece on just as true does. Fractions in
    // whole-number fields are cut toward zero: 2.9 gives 2, 3.7 gives 3 and -2.5 gives -2, where
    // rounding down would give -3.
    kx::ReadDestruction(loader, e,
                        {{"kx_breakable", true}, {"kx_break_strength", 40}, {"kx_piece", 1}, {"kx_level", 2.9},
                         {"kx_structure", true}, {"kx_overhang", 3.7}, {"kx_span", -2.5}, {"kx_anchored", false},
                         {"kx_anchor_field", true}, {"kx_field_size", 2.5}});
    ASSERT_NE(Get<kx::Breakable>(e), nullptr);
    EXPECT_FLOAT_EQ(Get<kx::Breakable>(e)->strength, 40.0f);
    // No key sets the lifetime, so this is the default, as is the piece strength of 150 below.
    EXPECT_FLOAT_EQ(Get<kx::Breakable>(e)->lifetime, 10.0f);
    EXPECT_EQ(Get<kx::BreakablePiece>(e)->level, 2);
    EXPECT_EQ(Get<kx::Structure>(e)->overhang, 3);
    EXPECT_EQ(Get<kx::Structure>(e)->span, -2);
    EXPECT_FALSE(Get<kx::Structure>(e)->anchored);
    EXPECT_FLOAT_EQ(Get<kx::Structure>(e)->piece_strength, 150.0f);
    // The single number 2.5 fills all three axes.
    EXPECT_EQ(Get<kx::AnchorField>(e)->half_size, glm::vec3(2.5f));

    entt::entity big = Node();
    kx::ReadDestruction(loader, big, {{"kx_piece", true}, {"kx_level", 1e20}, {"kx_structure", true}, {"kx_span", "wide"}});
    // Converting a floating-point value outside int's range is undefined behaviour in C++, so 1e20
    // has to be limited first.
    EXPECT_EQ(Get<kx::BreakablePiece>(big)->level, 2147483647);  // kept inside the integer range
    // A text where a number belongs falls back to the default span of 2 instead of failing the
    // read.
    EXPECT_EQ(Get<kx::Structure>(big)->span, 2);

    entt::entity none = Node();
    // A text does not switch a record on, and kx_level without kx_piece makes no piece.
    kx::ReadDestruction(loader, none, {{"kx_breakable", "yes"}, {"kx_level", 3}});
    EXPECT_EQ(Get<kx::Breakable>(none), nullptr);
    EXPECT_EQ(Get<kx::BreakablePiece>(none), nullptr);
    EXPECT_EQ(Get<kx::AnchorField>(none), nullptr);
}

TEST_F(NodeKeys, Teleporters) {
    struct Case {
        json keys;
        const char* target;
        bool hasPosition;
        glm::quat rotation;
    };
    // glm's constructor takes w first, and the four numbers of kx_teleport_rot come in the same
    // order, so {1, 0, 0, 0} is the identity.
    const glm::quat identity(1, 0, 0, 0);
    // A turn of 90 degrees uses the sine and cosine of 45 degrees, both sqrt(0.5).
    const float h = std::sqrt(0.5f);
    // With a level named, the target is the spawn name; without one, kx_teleport_target is used
    // even if a spawn is given. A rotation counts only beside a valid position, so a pos of two
    // numbers discards its rotation too. An all-zero rotation has no direction to normalise and
    // becomes the identity.
    const Case cases[] = {
        {{{"kx_teleport_level", "cave.glb"}, {"kx_teleport_target", "Door"}, {"kx_teleport_spawn", "Entry"}}, "Entry",
         false, identity},
        {{{"kx_teleport_target", "Door"}, {"kx_teleport_spawn", "Entry"}}, "Door", false, identity},
        {{{"kx_teleport_pos", {1, 2, 3}}, {"kx_teleport_rot", {1, 0, 0, 0}}}, "", true, identity},
        {{{"kx_teleport_rot", {0, 0, 0, 1}}}, "", false, identity},  // no position: ignored
        {{{"kx_teleport_pos", {1, 2, 3}}, {"kx_teleport_rot", {0, 0, 0, 0}}}, "", true, identity},
        // A quarter turn about Blender's Z (up) is a quarter turn about the engine's Y.
        {{{"kx_teleport_pos", {1, 2, 3}}, {"kx_teleport_rot", {h, 0, 0, h}}}, "", true, glm::quat(h, 0, h, 0)},
        {{{"kx_teleport_pos", {1, 2}}, {"kx_teleport_rot", {h, 0, 0, h}}}, "", false, identity},
        // Numbers past a float's range are no position and no rotation.
        {{{"kx_teleport_pos", {1e300, 2, 3}}}, "", false, identity},
        {{{"kx_teleport_pos", {1, 2, 3}}, {"kx_teleport_rot", {1e300, 0, 0, 1}}}, "", true, identity},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys.dump());
        json keys = c.keys;
        keys["kx_teleport"] = true;
        entt::entity e = Node();
        kx::ReadTeleporter(loader, e, keys);
        const kx::Teleporter* t = Get<kx::Teleporter>(e);
        // A null teleporter ends the whole test here, before the reads below.
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->target, c.target);
        EXPECT_EQ(t->has_position, c.hasPosition);
        if (c.hasPosition) {
            // Every row with a usable position has (1, 2, 3), hence one expected value: y and z
            // swap and the new z is negated.
            EXPECT_EQ(t->position, glm::vec3(1, 3, -2));
        }
        // A quaternion and its negation are the same rotation, but this compares component by
        // component, so the sign has to match as well.
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(t->rotation[i], c.rotation[i], 1e-5f) << i;
    }
    entt::entity e = Node();
    kx::ReadTeleporter(loader, e, {{"kx_teleport", true}, {"kx_teleport_cooldown", -1}, {"kx_teleport_keep", false}});
    EXPECT_FLOAT_EQ(Get<kx::Teleporter>(e)->cooldown, 0.0f);
    EXPECT_FALSE(Get<kx::Teleporter>(e)->keep);
    EXPECT_TRUE(Get<kx::Teleporter>(e)->objects);
    entt::entity huge = Node();
    // 1e300 is a valid double but overflows a float, so it is treated as absent, unlike -1 above,
    // which is limited to 0.
    kx::ReadTeleporter(loader, huge, {{"kx_teleport", true}, {"kx_teleport_cooldown", 1e300}});
    EXPECT_FLOAT_EQ(Get<kx::Teleporter>(huge)->cooldown, 0.5f) << "a cooldown past a float's range is the default";
}

TEST_F(NodeKeys, BehaviourAndCharacterAnimation) {
    entt::entity e = Node();
    // The bands arrive as JSON inside a text. Of the four entries, [1, 2] has no name and ["trot",
    // true] has no number, so both are skipped; "run" at 0.05 is kept but raised to 0.1.
    kx::ReadAgentsAndAnimation(loader, e, "Guard",
                               {{"kx_behaviour", "patrol"}, {"kx_behaviour_team", "red"}, {"kx_anim_walk", "Walk"},
                                {"kx_anim_bands", "[[\"walk\", 1.2], [\"run\", 0.05], [1, 2], [\"trot\", true]]"},
                                {"kx_anim_walk_speed", 1.1}, {"kx_ai_agent", true}, {"kx_ai_speed", 5}});
    EXPECT_EQ(Get<kx::BehaviourSource>(e)->graph, "patrol");
    EXPECT_EQ(Get<kx::BehaviourSource>(e)->team, "red");
    const kx::CharacterAnimation& a = *Get<kx::CharacterAnimation>(e);
    EXPECT_EQ(a.walk, "Walk");
    EXPECT_EQ(a.idle, "");
    EXPECT_FLOAT_EQ(a.walk_speed, 1.1f);
    EXPECT_FLOAT_EQ(a.run_speed, 4.0f);
    ASSERT_EQ(a.bands.size(), 2u);
    EXPECT_EQ(a.bands[0].name, "walk");
    EXPECT_FLOAT_EQ(a.bands[0].value, 1.2f);
    EXPECT_EQ(a.bands[1].name, "run");
    EXPECT_FLOAT_EQ(a.bands[1].value, 0.1f);
    // Only the speed was given, so the radius and acceleration show their defaults.
    EXPECT_FLOAT_EQ(Get<kx::NavAgent>(e)->speed, 5.0f);
    EXPECT_FLOAT_EQ(Get<kx::NavAgent>(e)->radius, 0.4f);
    EXPECT_FLOAT_EQ(Get<kx::NavAgent>(e)->accel, 10.0f);

    // An array value works as the text does; broken text gives no bands; an empty graph no source.
    for (const json& bands : {json::array({json::array({"walk", 2})}), json("[[broken"), json(7)}) {
        SCOPED_TRACE(bands.dump());
        entt::entity f = Node();
        // kx_anim_idle is there so that the animation component exists whatever the bands hold;
        // the next line dereferences it unchecked.
        kx::ReadAgentsAndAnimation(loader, f, "F", {{"kx_anim_idle", "Idle"}, {"kx_anim_bands", bands}, {"kx_behaviour", ""}});
        EXPECT_EQ(Get<kx::CharacterAnimation>(f)->bands.size(), bands.is_array() ? 1u : 0u);
        EXPECT_EQ(Get<kx::BehaviourSource>(f), nullptr);
    }
    entt::entity none = Node();
    // A walk or idle clip brought the component in above; a run clip alone does not. A numeric
    // kx_behaviour is not a graph name, so it adds no source.
    kx::ReadAgentsAndAnimation(loader, none, "N", {{"kx_anim_run", "Run"}, {"kx_behaviour", 3}});
    EXPECT_EQ(Get<kx::CharacterAnimation>(none), nullptr);
    EXPECT_EQ(Get<kx::BehaviourSource>(none), nullptr);
    EXPECT_EQ(Get<kx::NavAgent>(none), nullptr);
}

// The same graph is given once as a JSON group and once as text, and both must store equivalent
// text.
TEST_F(NodeKeys, GraphAndRagdollTextsMatchWhateverTheirForm) {
    const json graph = {{"states", {{"idle", {{"clip", "Idle"}}}}}, {"start", "idle"}, {"name", "Gärtner"}};
    entt::entity asGroup = Node();
    entt::entity asText = Node();
    kx::ReadAgentsAndAnimation(loader, asGroup, "A", {{"kx_anim_graph", graph}, {"kx_ragdoll", graph}});
    kx::ReadAgentsAndAnimation(loader, asText, "B", {{"kx_anim_graph", graph.dump(2)}, {"kx_ragdoll", graph.dump()}});
    // The stored texts differ in whitespace, indented against compact, so they are compared after
    // parsing.
    EXPECT_EQ(json::parse(Get<kx::AnimGraph>(asGroup)->text), json::parse(Get<kx::AnimGraph>(asText)->text));
    EXPECT_EQ(Get<kx::AnimGraph>(asText)->text, graph.dump(2));  // text is kept as written
    EXPECT_EQ(Get<kx::AnimGraph>(asGroup)->text.find('\n'), std::string::npos);  // compact
    EXPECT_NE(Get<kx::AnimGraph>(asGroup)->text.find("Gärtner"), std::string::npos);  // UTF-8 kept
    // Here both sides are compact, and nlohmann's default object keeps its keys sorted, so the
    // plain strings can be compared.
    EXPECT_EQ(Get<kx::RagdollRig>(asGroup)->text, Get<kx::RagdollRig>(asText)->text);
    // Reading the keys only stores the text: no definition is built and no attempt is marked.
    EXPECT_EQ(Get<kx::RagdollRig>(asGroup)->def, nullptr);
    EXPECT_FALSE(Get<kx::RagdollRig>(asGroup)->tried);

    // A second ragdoll key replaces the first record.
    kx::ReadAgentsAndAnimation(loader, asGroup, "A", {{"kx_ragdoll", "{}"}});
    // EnTT's plain emplace requires that the entity does not hold the component yet, so a repeated
    // read depends on a replacing form.
    EXPECT_EQ(Get<kx::RagdollRig>(asGroup)->text, "{}");
}

TEST_F(NodeKeys, Replication) {
    struct Case {
        json keys;
        json vehicle;  // null: no vehicle
        int32_t id;    // -1: not replicated
    };
    // A negative id becomes 0. A drivable or AI vehicle is replicated without kx_replicate and
    // still takes its kx_net_id, while a plain vehicle is not. Since 0 is a real result, -1 stands
    // for no record.
    const Case cases[] = {
        {{{"kx_replicate", true}, {"kx_net_id", -7}}, nullptr, 0},
        {{{"kx_replicate", true}, {"kx_net_id", 12}}, nullptr, 12},
        {{{"kx_replicate", "true"}}, nullptr, -1},
        {json::object(), {{"kx_vehicle", true}, {"kx_vehicle_drivable", true}}, 0},
        {{{"kx_net_id", 5}}, {{"kx_vehicle", true}, {"kx_vehicle_ai", true}}, 5},
        {json::object(), {{"kx_vehicle", true}}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys.dump() + " " + c.vehicle.dump());
        entt::entity e = Node("Car");
        // The vehicle keys go only to ReadVehicle, so the second reader can learn of the vehicle
        // only from what is already on the entity. Swapping the two calls would break the vehicle
        // rows.
        if (!c.vehicle.is_null()) kx::ReadVehicle(loader, e, c.vehicle);
        kx::ReadAgentsAndAnimation(loader, e, "Car", c.keys);
        const kx::Replicated* r = Get<kx::Replicated>(e);
        ASSERT_EQ(r != nullptr, c.id >= 0);
        // Reached with null only when the row expects no record, so the loop moves on to the next
        // row.
        if (!r) continue;
        EXPECT_EQ(r->id, static_cast<uint32_t>(c.id));
        EXPECT_EQ(r->source, "Car");
        EXPECT_TRUE(r->parts.empty());
        EXPECT_FALSE(r->part);
    }
}

} // namespace
} // namespace nodekeys_test
