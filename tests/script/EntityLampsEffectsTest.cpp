// The Entity members that reshape lamps, play sprite flip-books, steer particle emitters, set
// shape keys, motion blur and aim targets, and report cloth, fluid and hair: each against the
// component the renderers and simulations read.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "ScriptTestHost.h"
#include "dist/Mods.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/Components.h"

using namespace kx;
using scripttest::Host;

namespace {

// Radians in one degree. Light stores its cones as half angles in radians, while scripts give the
// full angle in degrees.
constexpr float kDegree = 3.14159265f / 180.0f;

// Uses the one name for both the entity and the Lua global, so it has to be a valid Lua identifier
// for scripts to reach the lamp by it.
entt::entity Lamp(Host& h, const char* name, LightKind kind) {
    const entt::entity e = h.scene.CreateEntity(name);
    Light light;
    light.kind = kind;
    h.scene.registry.emplace<Light>(e, light);
    h.SetEntity(name, e);
    return e;
}

} // namespace

TEST(EntityLamps, ConeRangeSunAndCookieFloorClampAndKeepTheBlend) {
    Host h;
    h.Start();
    const entt::entity spot = Lamp(h, "spot", LightKind::Spot);
    Lamp(h, "sun", LightKind::Sun);
    const Light& light = h.scene.registry.get<Light>(spot);

    struct Case {
        const char* code;
        const char* read;
        const char* expected;
    };
    // The rows run in order on the same two lamps, so each starts from what the rows before it
    // left. In Lua 0/0 is NaN, and the size still reads 180 after it.
    const Case cases[] = {
        {"spot.light_spot_size = 0", "spot.light_spot_size", "1.0"},
        {"spot.light_spot_size = 360", "spot.light_spot_size", "180.0"},
        {"spot.light_spot_size = 0/0", "spot.light_spot_size", "180.0"},
        {"spot.light_range = -4", "spot.light_range", "0.0"},
        {"spot.light_range = 12", "spot.light_range", "12.0"},
        {"spot.light_shadows = false", "spot.light_shadows", "false"},
        {"sun.sun_angle = 90", "sun.sun_angle", "60.0"},
        {"sun.sun_angle = -5", "sun.sun_angle", "0.0"},
        {"spot.light_cookie_floor = 3", "spot.light_cookie_floor", "1.0"},
        {"spot.light_cookie_floor = -1", "spot.light_cookie_floor", "0.0"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(h.Run(c.code), "") << c.code;
        const std::string read = h.Eval(c.read);
        // The numbers are compared with a tolerance, and a NaN read back would fail here. Both
        // "false" and any other word convert to 0, so the boolean row needs the text comparison
        // below.
        EXPECT_NEAR(std::atof(read.c_str()), std::atof(c.expected), 1e-3) << c.code;
        if (std::string(c.expected) == "false") {
            EXPECT_EQ(read, "false");
        }
    }

    // A lamp with blend 0.25 and size 60: inner 0.75 x 30 degrees; after size 90, 0.75 x 45.
    ASSERT_EQ(h.Run("spot.light_spot_size = 60 spot.light_spot_blend = 0.25"), "");
    EXPECT_NEAR(light.inner_cone, 0.75f * 30.0f * kDegree, 1e-5f);
    // Only the size is written, yet the inner cone has to follow. Left at 22.5 degrees inside a
    // half angle of 45, it would read as a blend of 0.5 instead of 0.25.
    ASSERT_EQ(h.Run("spot.light_spot_size = 90"), "");
    EXPECT_NEAR(light.inner_cone, 0.75f * 45.0f * kDegree, 1e-5f);
    EXPECT_NEAR(light.outer_cone, 45.0f * kDegree, 1e-5f);
    // The blend is what the inner cone leaves of the outer one: 1 - 33.75 / 45 = 0.25.
    EXPECT_NEAR(std::atof(h.Eval("spot.light_spot_blend").c_str()), 0.25, 1e-5);

    // Outer 0 reads blend 0; a missing lamp reads the neutral values.
    h.scene.registry.get<Light>(spot).outer_cone = 0.0f;
    // The blend is a ratio to the outer cone, so a cone of zero needs an answer of its own in
    // place of a division by zero.
    EXPECT_EQ(h.Eval("spot.light_spot_blend"), "0.0");
    h.SetEntity("plain", h.scene.CreateEntity("Plain"));
    // Lua can't join booleans or nil with "..", hence the tostring calls.
    EXPECT_EQ(h.Eval("plain.light_range .. ' ' .. tostring(plain.light_shadows) .. ' ' .. tostring(plain.light_cookie)"),
              "0.0 false nil");
}

TEST(EntityLamps, CookiesWarnOnceOffSpotsAndAnUnchangedPathKeepsThePicture) {
    Host h;
    // Relative cookie paths are resolved from this folder.
    h.scene.level_folder = "/games/castle/levels";
    h.Start();
    const entt::entity spot = Lamp(h, "spot", LightKind::Spot);
    const entt::entity point = Lamp(h, "Lamp", LightKind::Point);
    // A second, lower-case global for the same lamp. The warning below prints the entity's name,
    // "Lamp", not the global's.
    h.SetEntity("lamp", point);
    Light& light = h.scene.registry.get<Light>(spot);

    testing::internal::CaptureStderr();
    ASSERT_EQ(h.Run("lamp.light_cookie = 'bars.png' lamp.light_cookie = 'bars.png'"), "");
    // Another global for the same point lamp, with another path. Three refused writes in all must
    // leave a single line in the log, which the exact comparison below checks.
    ASSERT_EQ(h.Run("sun = lamp sun.light_cookie = 'other.png'"), "");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "[Quillmoor] warn  light_cookie: only spot lamps take a cookie (Lamp isn't one)\n");
    // Nothing was stored on the point lamp, not even the path as written.
    EXPECT_EQ(h.Eval("lamp.light_cookie"), "nil");

    ASSERT_EQ(h.Run("spot.light_cookie = 'bars.png'"), "");
    // Scripts read back the path as they wrote it; cookie_path holds the resolved file.
    EXPECT_EQ(h.Eval("spot.light_cookie"), "bars.png");
    EXPECT_EQ(light.cookie_path, "/games/castle/levels/bars.png");
    EXPECT_FALSE(light.cookie_loaded);
    // The renderer has loaded it: the same path again keeps the picture, a new one drops it.
    light.cookie_loaded = true;
    // A pointer that is merely not null, to stand for a loaded picture. It must not be
    // dereferenced, and the empty deleter keeps shared_ptr from freeing an address that was never
    // allocated.
    light.cookie_texture = std::shared_ptr<Texture>(reinterpret_cast<Texture*>(0x1), [](Texture*) {});
    ASSERT_EQ(h.Run("spot.light_cookie = 'bars.png'"), "");
    EXPECT_TRUE(light.cookie_loaded);
    EXPECT_NE(light.cookie_texture, nullptr);
    // An absolute path is taken as it is. As it differs from the last one, the flag and the
    // picture are both dropped, so the old picture can't pass for the new file.
    ASSERT_EQ(h.Run("spot.light_cookie = '/abs/rings.png'"), "");
    EXPECT_EQ(light.cookie_path, "/abs/rings.png");
    EXPECT_FALSE(light.cookie_loaded);
    EXPECT_EQ(light.cookie_texture, nullptr);
    // nil removes it, on any lamp.
    ASSERT_EQ(h.Run("spot.light_cookie = nil"), "");
    EXPECT_EQ(h.Eval("spot.light_cookie"), "nil");
    EXPECT_EQ(light.cookie_path, "");
}

// Files a mod names for a cookie stay inside the level's, the game's and the mod's own folders;
// the game's own scripts name any file.
TEST(EntityLamps, AModsCookiePathStaysInsideItsFolders) {
    // Declared before the host, so it is destroyed after it. SetActiveMods gets the address of
    // this local, which is why the test ends by setting it back to null.
    Mods mods;
    ModRecord record;
    record.id = "m1";
    record.active = record.enabled = true;
    record.folder = "/games/castle/mods/m1";
    mods.records.push_back(record);
    SetActiveMods(&mods);
    Host h;
    h.scene.level_folder = "/games/castle/levels";
    h.context.game_folder = "/games/castle";
    h.Start();
    const entt::entity spot = Lamp(h, "spot", LightKind::Spot);
    const Light& light = h.scene.registry.get<Light>(spot);
    struct Case {
        const char* path;
        const char* file;  // "" refused
    };
    // Relative paths start at the level's folder: "../mods/m1/rings.png" climbs to the game's
    // folder and down into the mod's own, while "../../elsewhere.png" ends in /games, one step
    // above the game.
    for (const Case& c : {Case{"bars.png", "/games/castle/levels/bars.png"}, Case{"../mods/m1/rings.png",
                                                                              "/games/castle/mods/m1/rings.png"},
                          Case{"/etc/passwd", ""}, Case{"../../../etc/passwd", ""}, Case{"../../elsewhere.png", ""}}) {
        // The write sits in on_start, so it runs as part of the mod's instance. The limits depend
        // on who runs the code, not on the lamp.
        const std::string script = std::string("function on_start() spot.light_cookie = '") + c.path + "' end";
        ASSERT_TRUE(h.impl().StartInstance(entt::null, "m1 (t.lua)", script, "", "m1")) << c.path;
        // The instance just started is the last in the list.
        h.impl().CallOnStart(h.impl().instances.back());
        // A refused path is still kept as the script wrote it; only the resolved file stays empty.
        EXPECT_EQ(light.cookie, c.path);
        EXPECT_EQ(light.cookie_path, c.file) << c.path;
    }
    // The same kind of path run outside a mod's instance is accepted, even while a mod is active.
    ASSERT_EQ(h.Run("spot.light_cookie = '/etc/hosts'"), "");
    EXPECT_EQ(light.cookie_path, "/etc/hosts");
    SetActiveMods(nullptr);
}

TEST(EntitySprites, FramesAreOneBasedAndRunsClampToTheSheet) {
    Host h;
    h.Start();
    const entt::entity e = h.scene.CreateEntity("Sheet");
    Sprite sheet;
    // Four columns by two rows give eight frames, 1 to 8 for scripts and 0 to 7 in the component.
    sheet.grid_cols = 4;
    sheet.grid_rows = 2;
    sheet.count = 8;
    // Starts stopped, so the first call has to be what sets it playing.
    sheet.playing = false;
    h.scene.registry.emplace<Sprite>(e, sheet);
    h.SetEntity("s", e);
    const Sprite& sprite = h.scene.registry.get<Sprite>(e);

    // play_sprite(first, count): first and count clamped to the 4 x 2 sheet.
    struct Case {
        const char* call;
        int first;  // 0-based
        int count;
    };
    // Frame 7 is index 6 with two frames left, so a count of 5 becomes 2. Frame 20 becomes the
    // last, index 7, with one left. 2.6 rounds to 3, index 2. The last two calls name neither
    // first nor count and keep 2 and 2 from the call before, so the order of the cases matters.
    for (const Case& c : {Case{"s:play_sprite(7, 5, 10)", 6, 2}, Case{"s:play_sprite(0, 3)", 0, 3},
                          Case{"s:play_sprite(20)", 7, 1}, Case{"s:play_sprite{first = 2.6, count = 2}", 2, 2},
                          Case{"s:play_sprite{fps = 4}", 2, 2}, Case{"s:play_sprite('x')", 2, 2}}) {
        ASSERT_EQ(h.Run(c.call), "") << c.call;
        EXPECT_EQ(sprite.first, c.first) << c.call;
        // Playing begins at the first frame of the run, wherever the sprite stood before.
        EXPECT_EQ(sprite.frame, c.first) << c.call;
        EXPECT_EQ(sprite.count, c.count) << c.call;
        EXPECT_TRUE(sprite.playing) << c.call;
    }
    // Set by the fifth call; the last one, with its string argument, left it alone.
    EXPECT_FLOAT_EQ(sprite.fps, 4.0f);
    EXPECT_EQ(h.Eval("s.sprite_playing"), "true");

    // Writing a frame clamps 0 up to 1 and also stops the flip-book.
    ASSERT_EQ(h.Run("s.sprite_frame = 0"), "");
    EXPECT_EQ(h.Eval("s.sprite_frame"), "1");
    EXPECT_FALSE(sprite.playing);
    // play_sprite(2) replaces the frame set before it, and stop_sprite holds the frame reached
    // instead of going back to the first.
    ASSERT_EQ(h.Run("s.sprite_frame = 99 s:play_sprite(2) s:stop_sprite()"), "");
    EXPECT_EQ(h.Eval("s.sprite_frame"), "2");
    EXPECT_EQ(h.Eval("s.sprite_playing"), "false");

    ASSERT_EQ(h.Run("s.sprite_color = vec3(2, -1, 0.5) s.sprite_alpha = 3 s.sprite_flip_x = true "
                    "s.sprite_layer = 4 s.sprite_order = -2 s.sprite_pixelated = true s.sprite_lit = true "
                    "s.sprite_shadows = true"),
              "");
    // Colour has a floor of 0 but may exceed 1, so the 2 stays; alpha is held to 1.
    EXPECT_EQ(sprite.color, glm::vec4(2, 0, 0.5f, 1));
    EXPECT_TRUE(sprite.flip_x && sprite.pixelated && sprite.lit && sprite.shadows);
    EXPECT_EQ(h.Eval("s.sprite_layer .. ' ' .. s.sprite_order .. ' ' .. tostring(s.sprite_flip_y)"), "4 -2 false");

    h.SetEntity("plain", h.scene.CreateEntity("Plain"));
    // Without a Sprite the frame reads 0, a number no real frame has, since scripts count from 1.
    EXPECT_EQ(h.Eval("plain.sprite_frame .. ' ' .. tostring(plain.sprite_color)"), "0 vec3(0.000, 0.000, 0.000)");
}

TEST(EntityParticles, BurstsTintsAndSettingsRoundTrip) {
    Host h;
    // A fresh folder, so the texture named further down isn't there to be found.
    h.scene.level_folder = scripttest::FreshFolder().string();
    h.Start();
    const entt::entity e = h.scene.CreateEntity("Smoke");
    ParticleEmitter emitter;
    // Also the ceiling for the particles waiting to be emitted.
    emitter.max_particles = 50;
    emitter.flip_cols = 4;
    emitter.flip_rows = 4;
    h.scene.registry.emplace<ParticleEmitter>(e, emitter);
    h.SetEntity("p", e);
    const ParticleEmitter& smoke = h.scene.registry.get<ParticleEmitter>(e);

    // Without a count, emit asks for 20.
    ASSERT_EQ(h.Run("p:emit()"), "");
    EXPECT_EQ(smoke.pending, 20);
    ASSERT_EQ(h.Run("p:emit(-5)"), "");
    EXPECT_EQ(smoke.pending, 20);
    // 20 + 25 + 25 would be 70; the pending count stops at the emitter's 50.
    ASSERT_EQ(h.Run("p:emit(25) p:emit(25)"), "");
    EXPECT_EQ(smoke.pending, 50);
    // Adding the largest 64-bit integer to the 50 already waiting would overflow a plain sum, so
    // the result has to stay at the ceiling.
    ASSERT_EQ(h.Run("p:emit(math.maxinteger)"), "");
    EXPECT_EQ(smoke.pending, 50);

    struct Tint {
        const char* value;
        glm::vec4 stored;
    };
    // The cases share one emitter. A short table fills up with 1, a single number makes a grey,
    // and negative entries become 0. NaN and a string change nothing, so the last two still show
    // the tint from "{1, 2, 3, -4}".
    for (const Tint& t : {Tint{"{0.5}", {0.5f, 1, 1, 1}}, Tint{"0.3", {0.3f, 0.3f, 0.3f, 1}},
                          Tint{"vec3(2, -1, 0)", {2, 0, 0, 1}}, Tint{"{1, 2, 3, -4}", {1, 2, 3, 0}},
                          Tint{"0/0", {1, 2, 3, 0}}, Tint{"'red'", {1, 2, 3, 0}}}) {
        ASSERT_EQ(h.Run(std::string("p.particle_tint = ") + t.value), "") << t.value;
        EXPECT_EQ(smoke.tint, t.stored) << t.value;
    }
    EXPECT_EQ(h.Eval("table.concat(p.particle_tint, ' ')"), "1.0 2.0 3.0 0.0");
    // A negative rate becomes 0, while a NaN scale ends as the neutral 1.
    ASSERT_EQ(h.Run("p.particle_rate = -3 p.particle_scale = 0/0 p.emitting = false"), "");
    EXPECT_EQ(h.Eval("p.particle_rate .. ' ' .. p.particle_scale .. ' ' .. tostring(p.emitting)"), "0.0 1.0 false");

    ASSERT_EQ(h.Run("p:particle_settings{confine = 'keep', confine_box = vec3(2, 3, -4), "
                    "confine_center = vec3(1, 2, 3), rotation = {10, 'x'}, spin = {-5, 5}}"),
              "");
    // The centre is a position, so its axes swap with a sign: (1, 2, 3) becomes (1, 3, -2).
    EXPECT_EQ(smoke.confine_center, glm::vec3(1, 3, -2));
    // The box is a size, so y and z swap without a sign and the negative -4 becomes 0: (2, 3, -4)
    // is stored as (2, 0, 3).
    EXPECT_EQ(smoke.confine_box, glm::vec3(2, 0, 3));
    ASSERT_EQ(h.Run("g = p:get_particle_settings()"), "");
    EXPECT_EQ(h.Eval("g.confine .. ' ' .. tostring(g.confine_box) .. ' ' .. tostring(g.confine_center)"),
              "keep vec3(2.000, 3.000, 0.000) vec3(1.000, 2.000, 3.000)");
    // The 'x' in rotation is no number, so the upper end reads 360 while the 10 beside it is kept.
    EXPECT_EQ(h.Eval("table.concat(g.rotation, ' ') .. ' ' .. table.concat(g.spin, ' ')"), "10.0 360.0 -5.0 5.0");
    // An unknown mode turns confinement off; the earlier 'keep' doesn't survive it.
    ASSERT_EQ(h.Run("p:particle_settings{confine = 'bounce'}"), "");
    EXPECT_EQ(h.Eval("p:get_particle_settings().confine"), "none");

    // A texture that can't be read is reported; the flip-book stays until one is read.
    testing::internal::CaptureStderr();
    // Run returns no error: a missing picture is logged and the script carries on.
    ASSERT_EQ(h.Run("p:particle_settings{texture = 'nope.png'}"), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Quillmoor] error Script particle_settings: can't read nope.png\n");
    EXPECT_EQ(smoke.flip_cols, 4);
    EXPECT_EQ(h.Eval("p:get_particle_settings().texture"), "");

    h.SetEntity("plain", h.scene.CreateEntity("Plain"));
    EXPECT_EQ(h.Eval("tostring(plain:get_particle_settings()) .. ' ' .. plain.particle_scale .. ' ' .. "
                     "table.concat(plain.particle_tint, ' ')"),
              "nil 1.0 1.0 1.0 1.0 1.0");
}

TEST(EntityShapes, TargetsBlurAimAndLayers) {
    Host h;
    h.Start();
    const entt::entity face = h.scene.CreateEntity("Face");
    MorphWeights morph;
    morph.weights = {0.1f, 0.2f, 0.3f};
    // "smile" appears twice so that looking up a name has two possible answers.
    morph.target_names = {"smile", "blink", "smile"};
    h.scene.registry.emplace<MorphWeights>(face, morph);
    h.SetEntity("f", face);
    const MorphWeights& m = h.scene.registry.get<MorphWeights>(face);

    // Shapes count from 1, so with three targets both 0 and 4 are outside.
    EXPECT_EQ(h.Eval("f:set_shape(0, 1)"), "false");
    EXPECT_EQ(h.Eval("f:set_shape(4, 1)"), "false");
    EXPECT_EQ(h.Eval("f:set_shape('frown', 1)"), "false");
    EXPECT_EQ(h.Eval("f:set_shape(3, 0.9)"), "true");
    ASSERT_EQ(m.extra_weights.size(), 3u);
    // The first write sizes the list for all the targets, and NaN marks those no script has set. A
    // 0 couldn't do that, being a weight a script may want.
    EXPECT_TRUE(std::isnan(m.extra_weights[0]));
    // Two targets named "smile": the write takes the later one, the read the earlier one.
    EXPECT_EQ(h.Eval("f:set_shape('smile', 0.5)"), "true");
    EXPECT_FLOAT_EQ(m.extra_weights[2], 0.5f);
    // The earlier "smile" has no script value, so its own weight of 0.1 shows.
    EXPECT_NEAR(std::atof(h.Eval("f:get_shape('smile')").c_str()), 0.1, 1e-6);
    EXPECT_NEAR(std::atof(h.Eval("f:get_shape(3)").c_str()), 0.5, 1e-6);
    // Leaving out the value takes the script's weight away again, and target 3 falls back to its
    // own 0.3.
    EXPECT_EQ(h.Eval("f:set_shape('smile')"), "true");
    EXPECT_NEAR(std::atof(h.Eval("f:get_shape(3)").c_str()), 0.3, 1e-6);
    EXPECT_EQ(h.Eval("f:get_shape('frown')"), "0.0");

    // Motion blur down the tree.
    const entt::entity body = h.scene.CreateEntity("Body");
    h.scene.registry.emplace<MeshRenderer>(body);
    const entt::entity arm = h.scene.CreateEntity("Arm");
    h.scene.registry.emplace<Parent>(arm, Parent{body});
    h.scene.registry.emplace<MeshRenderer>(arm);
    h.SetEntity("body", body);
    // 20 is held to 8, and the call returns the value it applied. The arm gets it too, through its
    // Parent component.
    EXPECT_EQ(h.Eval("body:motion_blur(20)"), "8.0");
    EXPECT_FLOAT_EQ(h.scene.registry.get<MeshRenderer>(arm).motion_blur, 8.0f);
    // This entity has no MeshRenderer, and the call without an argument just reads the neutral 1.
    EXPECT_EQ(h.Eval("f:motion_blur()"), "1.0");

    ASSERT_EQ(h.Run("f.aim_target = {radius = 0}"), "");
    // The radius of 0 is raised to 0.05; the height wasn't given and takes its default of 1.2.
    EXPECT_EQ(h.Eval("string.format('%.2f %.2f', f.aim_target.radius, f.aim_target.height)"), "0.05 1.20");
    // true brings the default radius of 0.5, not the 0.05 set just before.
    ASSERT_EQ(h.Run("f.aim_target = true"), "");
    EXPECT_EQ(h.Eval("f.aim_target.radius"), "0.5");
    ASSERT_EQ(h.Run("f.aim_target = false"), "");
    EXPECT_EQ(h.Eval("f.aim_target"), "nil");

    h.scene.registry.emplace<DataLayer>(face).layer = "night";
    EXPECT_EQ(h.Eval("f.layer .. ' ' .. tostring(f.layer_active)"), "night true");
    // The layer counts as active until this component is there; the layer's name plays no part.
    h.scene.registry.emplace<LayerInactive>(face);
    EXPECT_EQ(h.Eval("f.layer_active"), "false");
    // The global in Lua outlives the entity, and the reads below must cope with that. The
    // reference m may not be used from here on. Blur now reads 0, where the living entity without
    // a renderer gave 1.
    h.scene.registry.destroy(face);
    EXPECT_EQ(h.Eval("tostring(f.layer) .. ' ' .. tostring(f.layer_active) .. ' ' .. f:motion_blur()"),
              "nil true 0.0");
}

TEST(EntityMatter, ClothFluidAndHairReportWhatTheComponentsHold) {
    Host h;
    h.Start();
    // Adding 0.0 turns a negative zero, which flipping an axis can produce, into a plain one.
    // Otherwise the text would hold "-0.000" and the comparisons would fail.
    ASSERT_EQ(h.Run("function show(v) return string.format('(%.3f, %.3f, %.3f)', v.x + 0.0, v.y + 0.0, v.z + 0.0) end"),
              "");
    const entt::entity sheet = h.scene.CreateEntity("Sheet");
    h.scene.registry.emplace<Cloth>(sheet);
    h.SetEntity("c", sheet);
    // A cloth without a mesh has no vertices, so its bounds are nil and not a box at the origin.
    EXPECT_EQ(h.Eval("c.cloth.vertices .. ' ' .. tostring(c.cloth.built) .. ' ' .. tostring(c.cloth.min)"), "0 false nil");
    ASSERT_EQ(h.Run("c.cloth_wind = vec3(1, 2, 3)"), "");
    EXPECT_EQ(h.Eval("c.cloth_wind"), "vec3(1.000, 2.000, 3.000)");
    EXPECT_EQ(h.scene.registry.get<Cloth>(sheet).wind, glm::vec3(1, 3, -2));

    // With a mesh: the vertices through the world matrix, in script axes.
    GlRendererActive = false;
    std::vector<Vertex> vertices(2);
    vertices[0].position = glm::vec3(0, 0, 0);
    vertices[1].position = glm::vec3(2, 4, -6);
    MeshRenderer mesh;
    // The triangle has no area; only the two vertex positions matter here.
    mesh.parts.push_back(MeshPart{std::make_shared<Mesh>(vertices, std::vector<uint32_t>{0, 1, 0}), nullptr});
    h.scene.registry.emplace<MeshRenderer>(sheet, std::move(mesh));
    h.scene.registry.get<Transform>(sheet).position = glm::vec3(1, 0, 0);
    // Moved by (1, 0, 0), the vertices lie at (1, 0, 0) and (3, 4, -6) in the engine, which is (1,
    // 0, 0) and (3, 6, 4) for scripts. The middle is halfway between those two corners.
    EXPECT_EQ(h.Eval("c.cloth.vertices .. ' ' .. show(c.cloth.min) .. ' ' .. show(c.cloth.max) .. ' ' .. "
                     "show(c.cloth.middle)"),
              "2 (1.000, 0.000, 0.000) (3.000, 6.000, 4.000) (2.000, 3.000, 2.000)");

    const entt::entity water = h.scene.CreateEntity("Water");
    h.scene.registry.emplace<ParticleEmitter>(water).fluid = true;
    h.SetEntity("w", water);
    // The table exists as soon as the emitter is a fluid, with zeros until statistics arrive.
    EXPECT_EQ(h.Eval("w.fluid.particles .. ' ' .. w.fluid.rebakes"), "0 0");
    // Once its statistics come back, the table tells them (bounds in script axes).
    ParticleEmitter& running = h.scene.registry.get<ParticleEmitter>(water);
    running.stats_valid = true;
    running.particle_count = 1000, running.non_finite = 2, running.outside = 3, running.above_top = 4;
    // Script y is the engine's -z, so the flip swaps the ends: the script's lowest y, -2, comes
    // from the engine's highest z, 2.
    running.fluid_min = glm::vec3(-1, 0, -2), running.fluid_max = glm::vec3(1, 0.5f, 2);
    running.mean_height = 0.25f;
    EXPECT_EQ(h.Eval("w.fluid.particles .. ' ' .. w.fluid.bad .. ' ' .. w.fluid.outside .. ' ' .. w.fluid.above .. ' ' "
                     ".. w.fluid.height .. ' ' .. show(w.fluid.min) .. ' ' .. show(w.fluid.max)"),
              "1000 2 3 4 0.25 (-1.000, -2.000, 0.000) (1.000, 2.000, 0.500)");
    // An entity that is no fluid has no table at all.
    EXPECT_EQ(h.Eval("c.fluid"), "nil");

    const entt::entity hair = h.scene.CreateEntity("Hair");
    h.scene.registry.emplace<HairGroom>(hair);
    h.SetEntity("hair", hair);
    // A start below 0 becomes 0, and an end of 0 reads as a billion, in effect no end.
    ASSERT_EQ(h.Run("hair.hair_lod = {-3, 0}"), "");
    EXPECT_EQ(h.Eval("table.concat(hair.hair_lod, ' ')"), "0.0 1000000000.0");
    // With one number only the start changes; the end still reads a billion.
    ASSERT_EQ(h.Run("hair.hair_lod = {5} hair.hair_gpu = false"), "");
    EXPECT_EQ(h.Eval("table.concat(hair.hair_lod, ' ') .. ' ' .. tostring(hair.hair_gpu)"), "5.0 1000000000.0 false");
    EXPECT_EQ(h.Eval("tostring(hair.hair.built) .. ' ' .. tostring(hair.hair.shown)"), "false false");
    EXPECT_EQ(h.Eval("tostring(c.hair_gpu) .. ' ' .. tostring(c.hair_lod) .. ' ' .. tostring(c.hair)"), "nil nil nil");

    // A built groom as its ribbons show it: two strands of two and three points, their points
    // in engine axes (x, z, -y of the script's).
    const entt::entity drawn = h.scene.CreateEntity("Hair_hair");
    // Two vertices for each of the five points, one on either side of the ribbon.
    std::vector<Vertex> ribbon(10);
    std::vector<std::uint32_t> indices;
    // One quad of two triangles for each segment, from the first vertex of its upper point. The
    // strand of two points owns vertices 0 to 3 and the strand of three 4 to 9. No quad starts at
    // 2, as that would join the strands.
    for (std::uint32_t first : {0u, 4u, 6u}) indices.insert(indices.end(), {first, first + 2, first + 1, first + 1, first + 2, first + 3});
    MeshRenderer ribbons;
    ribbons.parts.push_back({std::make_shared<Mesh>(std::move(ribbon), std::move(indices)), nullptr});
    h.scene.registry.emplace<MeshRenderer>(drawn, std::move(ribbons));
    HairGroom& groom = h.scene.registry.get<HairGroom>(hair);
    groom.drawn = drawn;
    groom.swing = 0.25f;
    // Each strand runs from root to tip: the first two points, then the other three. The roots
    // average (0.5, 2, 0) and the tips (0.5, 1, 0), which scripts read as (0.5, 0, 2) and (0.5, 0,
    // 1).
    groom.world_points = {{0, 2, 0}, {0, 1, 0}, {1, 2, 0}, {1, 1.5f, 0}, {1, 1, 0}};
    ASSERT_EQ(h.Run("t = hair.hair"), "");
    EXPECT_EQ(h.Eval("tostring(t.built) .. ' ' .. tostring(t.shown) .. ' ' .. t.strands .. "
                     "' ' .. t.points .. ' ' .. t.swing .. ' ' .. show(t.roots) .. ' ' .. show(t.tips) .. ' ' .. "
                     "show(t.min) .. ' ' .. show(t.max)"),
              "true true 2 5 0.25 (0.500, 0.000, 2.000) (0.500, 0.000, 1.000) (0.000, 0.000, 1.000) "
              "(1.000, 0.000, 2.000)");
    // Hidden by distance, the groom is no longer shown although its ribbons still exist.
    groom.hidden_by_range = true;
    EXPECT_EQ(h.Eval("tostring(hair.hair.shown)"), "false");
    // The groom still names the destroyed entity as its ribbons, so a handle alone must not count
    // as built.
    h.scene.registry.destroy(drawn);
    EXPECT_EQ(h.Eval("tostring(hair.hair.built) .. ' ' .. tostring(hair.hair.gpu) .. ' ' .. tostring(hair.hair.shown)"),
              "false false false");
}
