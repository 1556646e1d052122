// Every key the node key readers know, given values of every wrong JSON type and out-of-range
// numbers: the readers take their defaults or clamp, never throw and never crash.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "NodeKeysFixture.h"
#include "scene/LevelKeyCheck.h"
#include "scene/LevelKeys.h"

namespace nodekeys_test {
namespace {

// The hostile test walks this list by hand, so a key that a reader learns later is tried there
// only once its name stands here too. The range test further down doesn't use the list: it takes
// its keys from kx::LevelKeyGroups().
const char* const kKeys[] = {
    "kx_ai_agent", "kx_ai_height", "kx_ai_radius", "kx_ai_speed", "kx_anchor_field", "kx_anchored",
    "kx_anim_bands", "kx_anim_graph", "kx_anim_idle", "kx_anim_jump", "kx_anim_run",
    "kx_anim_run_speed", "kx_anim_walk", "kx_anim_walk_speed", "kx_behaviour",
    "kx_behaviour_blackboard", "kx_behaviour_team", "kx_break_lifetime", "kx_break_strength",
    "kx_breakable", "kx_cloth", "kx_cloth_bend", "kx_cloth_damping", "kx_cloth_density",
    "kx_cloth_friction", "kx_cloth_gravity", "kx_cloth_gusts", "kx_cloth_iterations",
    "kx_cloth_pin_reach", "kx_cloth_pins", "kx_cloth_stiffness", "kx_cloth_thickness", "kx_cloth_wind",
    "kx_field_size", "kx_hair", "kx_hair_bone", "kx_hair_collide", "kx_hair_color", "kx_hair_counts",
    "kx_hair_cpu_strands", "kx_hair_damping", "kx_hair_gravity", "kx_hair_hold", "kx_hair_lod",
    "kx_hair_points", "kx_hair_roughness", "kx_hair_simulated", "kx_hair_skin_follow",
    "kx_hair_skinned", "kx_hair_stiffness", "kx_hair_textured", "kx_hair_tip", "kx_hair_width",
    "kx_hair_wind", "kx_joint", "kx_joint_a", "kx_joint_ang", "kx_joint_ang_hi", "kx_joint_ang_lo",
    "kx_joint_b", "kx_joint_break", "kx_joint_collide", "kx_joint_enabled", "kx_joint_lin",
    "kx_joint_lin_hi", "kx_joint_lin_lo", "kx_joint_motor", "kx_joint_motor_max", "kx_joint_spring_d",
    "kx_joint_spring_k", "kx_joint_swing", "kx_joint_twist", "kx_level", "kx_link_strength",
    "kx_net_id", "kx_overhang", "kx_p_additive", "kx_p_attract", "kx_p_bounce", "kx_p_box",
    "kx_p_brightness", "kx_p_burst", "kx_p_burst_count", "kx_p_burst_from", "kx_p_burst_on",
    "kx_p_collide", "kx_p_color_curve", "kx_p_color_end", "kx_p_color_start", "kx_p_confine",
    "kx_p_confine_box", "kx_p_confine_center", "kx_p_container", "kx_p_container_open", "kx_p_drag",
    "kx_p_emitting", "kx_p_flip_cols", "kx_p_flip_fps", "kx_p_flip_rows", "kx_p_floor", "kx_p_fluid",
    "kx_p_fluid_collide", "kx_p_fluid_density", "kx_p_fluid_iterations", "kx_p_fluid_max_substeps",
    "kx_p_fluid_spacing", "kx_p_fluid_surface", "kx_p_fluid_tension", "kx_p_fluid_viscosity",
    "kx_p_friction", "kx_p_gravity", "kx_p_hit_count", "kx_p_hit_emitter", "kx_p_life",
    "kx_p_life_rand", "kx_p_lit", "kx_p_max", "kx_p_mesh", "kx_p_mesh_scale", "kx_p_mesh_spin",
    "kx_p_noise", "kx_p_noise_scale", "kx_p_radius", "kx_p_rate", "kx_p_render", "kx_p_ribbon_flat",
    "kx_p_ribbon_spacing", "kx_p_ribbon_uv_length", "kx_p_ribbon_uv_scroll", "kx_p_rot_max",
    "kx_p_rot_min", "kx_p_shape", "kx_p_size_curve", "kx_p_size_end", "kx_p_size_start", "kx_p_speed",
    "kx_p_speed_rand", "kx_p_spin_max", "kx_p_spin_min", "kx_p_spread", "kx_p_stretch", "kx_p_texture",
    "kx_p_vortex", "kx_particles", "kx_piece", "kx_piece_strength", "kx_ragdoll", "kx_replicate",
    "kx_reverb", "kx_rope", "kx_rope_bend", "kx_rope_break", "kx_rope_color", "kx_rope_end",
    "kx_rope_mass", "kx_rope_pin_end", "kx_rope_pin_start", "kx_rope_points", "kx_rope_radius",
    "kx_rope_segment", "kx_rope_start", "kx_rope_style", "kx_scenario", "kx_scenario_axis",
    "kx_scenario_capacity", "kx_scenario_clips", "kx_scenario_hours", "kx_scenario_place",
    "kx_scenario_radius", "kx_scenario_stay", "kx_scenario_who", "kx_script", "kx_sound",
    "kx_sound_autoplay", "kx_sound_bus", "kx_sound_cue", "kx_sound_doppler", "kx_sound_loop",
    "kx_sound_occlude", "kx_sound_radius", "kx_sound_spatial", "kx_sound_volume", "kx_span",
    "kx_sprite_axis", "kx_sprite_brightness", "kx_sprite_center", "kx_sprite_color", "kx_sprite_count",
    "kx_sprite_cutout", "kx_sprite_first", "kx_sprite_flip_x", "kx_sprite_flip_y", "kx_sprite_fps",
    "kx_sprite_grid", "kx_sprite_image", "kx_sprite_layer", "kx_sprite_lit", "kx_sprite_loop",
    "kx_sprite_order", "kx_sprite_pixelated", "kx_sprite_play", "kx_sprite_shadows", "kx_sprite_size",
    "kx_structure", "kx_teleport", "kx_teleport_cooldown", "kx_teleport_keep", "kx_teleport_level",
    "kx_teleport_objects", "kx_teleport_pos", "kx_teleport_rot", "kx_teleport_spawn",
    "kx_teleport_target", "kx_trail", "kx_trail_points", "kx_trail_speed", "kx_trail_width", "kx_vcam",
    "kx_vcam_aim", "kx_vcam_confine", "kx_vcam_dir", "kx_vcam_dolly", "kx_vcam_extra", "kx_vcam_follow",
    "kx_vcam_fov", "kx_vcam_group", "kx_vcam_look_at", "kx_vcam_name", "kx_vcam_offset",
    "kx_vcam_orbit", "kx_vcam_path", "kx_vcam_pos", "kx_vcam_priority", "kx_vcam_state",
    "kx_vcam_zones", "kx_vehicle", "kx_vehicle_4wd", "kx_vehicle_ai", "kx_vehicle_ai_speed",
    "kx_vehicle_damping", "kx_vehicle_drivable", "kx_vehicle_eye", "kx_vehicle_fuel",
    "kx_vehicle_gaits", "kx_vehicle_gearing", "kx_vehicle_grip", "kx_vehicle_kind",
    "kx_vehicle_lights_on", "kx_vehicle_max_rpm", "kx_vehicle_route", "kx_vehicle_route_loop",
    "kx_vehicle_stand", "kx_vehicle_steer", "kx_vehicle_stiffness", "kx_vehicle_suspension",
    "kx_vehicle_takeoff_speed", "kx_vehicle_thrust", "kx_vehicle_top_speed", "kx_vehicle_torque",
    "kx_vehicle_turn_rate", "kx_visible", "kx_wheel"};

// The keys that make a reader run at all.
const char* const kGates[] = {"kx_cloth", "kx_hair", "kx_rope", "kx_vehicle", "kx_wheel", "kx_particles",
                              "kx_p_fluid", "kx_breakable", "kx_piece", "kx_structure", "kx_anchor_field",
                              "kx_teleport", "kx_replicate", "kx_ai_agent", "kx_vehicle_drivable"};

// Puts one entity through the readers in a row with the same keys, so the later readers meet a
// node that may already carry the records of the earlier ones. An exception ends the chain at the
// reader that threw, and the readers after it don't see that document.
void RunEveryReader(kx::Loader& loader, kx::SpriteImageTable& images, entt::entity e, const json& x) {
    kx::ReadCloth(loader, e, x);
    kx::ReadHair(loader, e, x);
    kx::ReadJoint(loader, e, x);
    kx::ReadRope(loader, e, x);
    kx::ReadSprite(loader, images, e, x);
    kx::ReadScenario(loader, e, x);
    kx::ReadVirtualCamera(loader, e, x);
    kx::ReadVehicle(loader, e, x);
    kx::ReadDestruction(loader, e, x);
    kx::ReadTeleporter(loader, e, x);
    kx::ReadAgentsAndAnimation(loader, e, "Node", x);
    kx::AttachBuiltInVehicleScript(loader, e, "Node", x);
    kx::ReadSoundReverbParticles(loader, e, x);
}

// Each of the 15 values is tried with the gates left out and with the gates set, first key by key
// and then with the whole list filled in. Single keys show which one is at fault, since the
// failure message prints its name; the full documents reach code that needs several keys together.
TEST_F(NodeKeys, HostileValuesNeverThrow) {
    // The numbers are chosen to go wrong in a careless cast: -2147483649 is one below the smallest
    // 32-bit int, 18446744073709551615 is the largest 64-bit unsigned, and 1e300 is a finite
    // double far beyond float's 3.4e38. One text holds a written-out list, for a reader that would
    // parse a string a second time. The mixed arrays put a wrong type next to usable numbers, so
    // checking only the first element isn't enough.
    const std::vector<json> values = {
        json("text"), json::array({"a", 1, nullptr}), json::object({{"min", "x"}, {"preset", 3}}), json(nullptr),
        json(true), json(-1e300), json(1e300), json(int64_t(-2147483649LL)), json(uint64_t(18446744073709551615ULL)),
        json::array({1e300, -1e300, 1e300, 1e300, 1e300, 1e300, 1e300}), json::array(), json("[[\"a\", 1e300]]"),
        json::array({json::array({"a", -1e300}), json::array({1, 2})}), json::object({{"a", json::array({1e300, 1e300})}}),
        json::array({uint64_t(18446744073709551615ULL), 5, 3})};
    kx::SpriteImageTable images;
    for (const json& v : values) {
        SCOPED_TRACE(v.dump());
        json all = json::object(), gated = json::object();
        for (const char* key : kKeys) all[key] = v;
        gated = all;
        // Overwrites the hostile value in the gates, so a reader that turns away at a bad gate
        // goes on to its other keys, which still hold it. The copy in `all` keeps the hostile
        // value in the gates themselves.
        for (const char* key : kGates) gated[key] = true;
        // Walks the two documents by address, so that the loop below can tell them apart by
        // comparing pointers instead of contents.
        for (const json* x : {&all, &gated}) {
            // One key at a time, then all of them at once.
            for (const char* key : kKeys) {
                json one = json::object();
                if (x == &gated)
                    for (const char* g : kGates) one[g] = true;
                // Written after the gates on purpose: when the key is itself a gate, say kx_cloth,
                // the hostile value replaces its true while the other fourteen gates stay set.
                one[key] = v;
                ::testing::internal::CaptureStderr();
                // The readers may warn about such input, so stderr is caught and thrown away to
                // keep the test's output readable. EXPECT_NO_THROW swallows an exception and
                // carries on, so the capture is ended in any case; gtest allows only one stderr
                // capture at a time, and the next round starts its own.
                EXPECT_NO_THROW(RunEveryReader(loader, images, Node(), one)) << key;
                ::testing::internal::GetCapturedStderr();
            }
            ::testing::internal::CaptureStderr();
            EXPECT_NO_THROW(RunEveryReader(loader, images, Node(), *x));
            ::testing::internal::GetCapturedStderr();
        }
    }
    // Whatever came in, the counts that drive work stayed bounded.
    scene.registry.view<kx::ParticleEmitter>().each([](const kx::ParticleEmitter& p) {
        EXPECT_LE(p.max_particles, kx::kMaxEmitterParticles);
        EXPECT_LE(p.burst, kx::kMaxEmitterParticles);
        // The lower bound matters as much as the upper one: a huge count that wrapped to a
        // negative number in a cast would still pass the check against the maximum.
        EXPECT_GE(p.burst, 0);
    });
    scene.registry.view<kx::HairGroom>().each([](const kx::HairGroom& h) {
        // Summed in 64 bits because the counts are 32-bit: 4294967295 and 6 would add up to 5 in
        // 32 bits and seem to fit 8 points. Code that walks the strands by their counts would run
        // past the end of the points if the true total were larger.
        uint64_t total = 0;
        for (uint32_t c : h.counts) total += c;
        EXPECT_LE(total, h.points.size());
    });
}

// Infinities and NaN can't be written in a level's JSON text, but a document built in memory
// holds them: the clamp brings every number of every numeric key of every place into the key's
// range, and the object readers take what it gives.
TEST_F(NodeKeys, EveryNumericKeyIsBroughtIntoItsRange) {
    const double inf = std::numeric_limits<double>::infinity();
    // 1e20 fits a float but no 64-bit integer, and 3e38 is just below the largest float, so
    // doubling it gives infinity. NaN is there because it fails every ordered comparison: a clamp
    // written with plain < and > would let it through.
    const double values[] = {1e20, 3e38, inf, -inf, std::numeric_limits<double>::quiet_NaN()};
    kx::SpriteImageTable images;
    for (double v : values) {
        SCOPED_TRACE(v);
        for (const kx::LevelKeyGroup& group : kx::LevelKeyGroups()) {
            json given = json::object();
            for (const kx::LevelKey& key : group.keys) {
                if (!kx::IsNumericKey(key)) continue;
                // A plain number or integer key gets the bare value; the other numeric types get a
                // list of eight, so each element has to be clamped and not just the first.
                given[key.name] = key.type == kx::KeyType::Number || key.type == kx::KeyType::Integer
                                      ? json(v)
                                      : json::array({v, v, v, v, v, v, v, v});
            }
            kx::LevelKeyCheck check;
            json storage;
            ::testing::internal::CaptureStderr();
            // The result is a reference, so `given` and `storage` are declared beside it and have
            // to live as long as it is read. The stderr text is kept this time, because the
            // messages are checked below.
            const json& clamped = check.Clamp(group.place, "Node", given, storage);
            const std::string log = ::testing::internal::GetCapturedStderr();
            for (const kx::LevelKey& key : group.keys) {
                kx::NumberRange range{};
                if (!kx::KeyNumberRange(key, range)) continue;
                // at() throws when the name is missing, so this also demands that a key with a
                // range is one that IsNumericKey accepts and that the clamp hands it back.
                const json& value = clamped.at(key.name);
                // Wraps a bare number in a one-element list so that a single loop serves both
                // shapes. The conditional yields a json by value, and the range-for keeps that
                // temporary alive for the whole loop.
                for (const json& n : value.is_array() ? value : json::array({value})) {
                    const double d = n.get<double>();
                    EXPECT_TRUE(std::isfinite(d) && d >= range.low && d <= range.high) << key.name << " " << d;
                }
                // A clamped key has to be reported under the node's name as well. The test relies
                // on all five values lying outside each range: a range that admitted 1e20 would
                // leave the clamp nothing to report, and this line would fail.
                EXPECT_NE(log.find(std::string("Node: ") + key.name), std::string::npos) << key.name;
            }
            // The readers take a node's keys, so the groups of the other places end here, once
            // their numbers are checked.
            if (group.place != kx::KeyPlace::Node) continue;
            json gated = clamped;
            for (const char* g : kGates) gated[g] = true;
            ::testing::internal::CaptureStderr();
            EXPECT_NO_THROW(RunEveryReader(loader, images, Node(), gated)) << group.title;
            ::testing::internal::GetCapturedStderr();
        }
    }
    scene.registry.view<kx::HairGroom>().each([](const kx::HairGroom& h) { EXPECT_LE(h.width, 0.05f); });
    scene.registry.view<kx::ParticleEmitter>().each([](const kx::ParticleEmitter& p) {
        EXPECT_TRUE(std::isfinite(p.speed) && std::isfinite(p.size_start) && std::isfinite(p.radius));
    });
}

TEST_F(NodeKeys, HairCountsCannotOverflowTheirTotal) {
    // 8 points: 5 fits; the next count would wrap a 64-bit total back below the points.
    const std::string points(128, 'A');  // 96 bytes of zeros
    entt::entity e = Node();
    // The points are zeros, 8 of them. With wrapping 64-bit arithmetic, 5 + 18446744073709551615
    // gives 4, which looks as if it fits 8 points; the true total doesn't.
    kx::ReadHair(loader, e, {{"kx_hair_points", points}, {"kx_hair_counts", {5, uint64_t(18446744073709551615ULL)}}});
    ASSERT_NE(Get<kx::HairGroom>(e), nullptr);
    EXPECT_EQ(Get<kx::HairGroom>(e)->points.size(), 8u);
    // The bad count ends the list but doesn't cost the groom: the first strand of 5 stays, and the
    // remaining 3 points belong to no strand.
    EXPECT_EQ(Get<kx::HairGroom>(e)->counts, (std::vector<uint32_t>{5}));
}

} // namespace
} // namespace nodekeys_test
