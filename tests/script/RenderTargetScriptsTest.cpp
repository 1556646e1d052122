// The scripts' render targets: render_target's options and their limits, the RenderTarget
// handle's members on a live and on a removed target, the static placement and the followed
// entity, hide lists, material overrides, the removal (by the handle and by a new level's
// binding) with its unbound screens and failed captures, the capture method and the stats.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <lua.h>

#include "ScriptTestHost.h"
#include "render_data/Material.h"
#include "render_data/RenderFlags.h"
#include "render_data/Texture.h"
#include "scene/Components.h"
#include "script/GameContext.h"
#include "script/RenderTargetScripts.h"
#include "script/ScriptConversions.h"
#include "script/SubsystemBindings.h"

using scripttest::Host;

namespace kx {
namespace {

// A host whose user folder is a fresh one, so captures of a target have a place to go.
struct TargetHost : Host {
    std::filesystem::path root = scripttest::FreshFolder();
    // The switches and KX_USER_DIR are set before Start so that the scripts never run with another
    // user folder. The variable and HeadlessRun belong to the whole process, which is why the
    // destructor puts them back.
    TargetHost() {
        GlRendererActive = false;
        HeadlessRun = true;
        setenv("KX_USER_DIR", root.c_str(), 1);
        context.title = "Targets";
        Start();
    }
    // The scripts stop before their folder is deleted. The remove_all overload with an error code
    // is used because an exception thrown out of a destructor would end the whole test program.
    ~TargetHost() {
        scripts.Stop();
        HeadlessRun = false;
        unsetenv("KX_USER_DIR");
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    // The target of the handle in the global `name` (null once it is removed).
    std::shared_ptr<RenderTargetView> Target(const char* name) {
        // The pop balances the push of lua_getglobal. The returned pointer shares ownership of the
        // view, so a test can go on looking at it after the script has removed the target.
        lua_getglobal(L(), name);
        std::shared_ptr<RenderTargetView> view = RenderTargetFromLua(L(), -1);
        lua_pop(L(), 1);
        return view;
    }
    entt::entity Child(const char* name, entt::entity parent) {
        const entt::entity e = scene.CreateEntity(name, Transform{});
        scene.registry.emplace<Parent>(e, Parent{parent});
        return e;
    }
    // The part has no mesh, since these tests look at the material alone. Being in a MeshRenderer
    // is what lets the removal of a target find a material that isn't in the target's own list.
    entt::entity MeshEntity(const char* name, std::shared_ptr<Material> material) {
        const entt::entity e = scene.CreateEntity(name, Transform{});
        MeshRenderer renderer;
        renderer.parts.push_back(MeshPart{nullptr, std::move(material)});
        scene.registry.emplace<MeshRenderer>(e, std::move(renderer));
        return e;
    }
};

// Compares by the distance between the two points, so rounding from normalising or from the change
// of axes passes up to 1e-5.
void ExpectVector(const glm::vec3& got, const glm::vec3& want, const char* what) {
    EXPECT_NEAR(glm::length(got - want), 0.0f, 1e-5f) << what << ": " << got.x << ", " << got.y << ", " << got.z;
}

// ---- render_target's options

TEST(RenderTargetScripts, NoOptionsGiveTheDefaultTarget) {
    // A number or a string in place of the options table counts as no options at all and raises
    // nothing. Each call gets a host of its own, so exactly one target is expected in the context.
    for (const char* call : {"render_target()", "render_target(5)", "render_target('big')"}) {
        SCOPED_TRACE(call);
        TargetHost h;
        ASSERT_EQ(h.Run(std::string("rt = ") + call), "");
        EXPECT_EQ(h.Eval("rt.width .. 'x' .. rt.height"), "640x360");
        EXPECT_EQ(h.Eval("rt.fps"), "0.0");
        EXPECT_EQ(h.Eval("rt.zoom"), "1.0");
        EXPECT_EQ(h.Eval("string.format('%.3f %.0f', rt.near, rt.far)"), "0.050 1000");
        EXPECT_EQ(h.Eval("rt.quality"), "low");
        EXPECT_EQ(h.Eval("string.format('%.2f', rt.brightness)"), "0.80");
        EXPECT_EQ(h.Eval("rt.enabled"), "true");
        EXPECT_EQ(h.Eval("rt.valid"), "true");
        EXPECT_EQ(h.Eval("rt.fov"), "60.0");
        EXPECT_EQ(h.Eval("rt.position"), "vec3(0.000, 0.000, 0.000)");
        // The scripts' forward is +Y, which is -Z in the engine's axes.
        EXPECT_EQ(h.Eval("rt.forward"), "vec3(0.000, 1.000, 0.000)");
        EXPECT_EQ(h.Eval("rt.offset"), "vec3(0.000, 0.000, 0.000)");
        EXPECT_EQ(h.Eval("rt.camera"), "nil");
        EXPECT_EQ(h.Eval("getmetatable(rt).__name"), "RenderTarget");
        const std::shared_ptr<RenderTargetView> t = h.Target("rt");
        ASSERT_NE(t, nullptr);
        ASSERT_NE(t->texture, nullptr);
        EXPECT_EQ(t->texture->width, 640);
        EXPECT_EQ(t->texture->height, 360);
        EXPECT_TRUE(t->look.keep_grading) << "a target without a grading looks like the main view";
        EXPECT_TRUE(t->look.keep_exposure);
        EXPECT_TRUE(t->low_quality);
        ExpectVector(t->up, {0, 1, 0}, "up is the scripts' +Z");
        ASSERT_EQ(h.context.render_targets.size(), 1u);
        // The context's list and the Lua handle share one object, so what a script changes through
        // the handle is what the context's list holds too.
        EXPECT_EQ(h.context.render_targets[0], t);
    }
}

TEST(RenderTargetScripts, OptionsAreClampedAndWrongTypesCountAsAbsent) {
    struct Case {
        const char* options;
        const char* expression;
        const char* value;
    };
    // Sizes are held between 16 and 2048 and must be Lua integers: 300.0 is a float, so the width
    // stays at its default of 640. A far plane that is too close moves to twice the near one, so
    // near = 1 with far = 0.01 gives 2. A NaN field of view falls back to 60, and 0 is no boolean,
    // so enabled stays true. A plain table isn't taken for a vec3. The hide value reads back as it
    // was given, even a 7 that hides nothing.
    const Case cases[] = {
        {"width = 4096", "rt.width", "2048"},
        {"width = 8", "rt.width", "16"},
        {"width = 300.0", "rt.width", "640"},
        {"height = 1", "rt.height", "16"},
        {"height = 512.0", "rt.height", "360"},
        {"fps = -3", "rt.fps", "0.0"},
        {"fps = 'fast'", "rt.fps", "0.0"},
        {"zoom = 0", "string.format('%.4f', rt.zoom)", "0.0100"},
        {"quality = 'HIGH'", "rt.quality", "low"},
        {"quality = 'high'", "rt.quality", "high"},
        {"near = 1, far = 0.01", "rt.far", "2.0"},
        {"near = 0", "string.format('%.4f', rt.near)", "0.0010"},
        {"brightness = -1", "rt.brightness", "0.0"},
        {"brightness = 'bright'", "string.format('%.2f', rt.brightness)", "0.80"},
        {"enabled = 0", "rt.enabled", "true"},
        {"enabled = false", "rt.enabled", "false"},
        {"fov = 200", "rt.fov", "170.0"},
        {"fov = 0", "rt.fov", "1.0"},
        {"fov = 0/0", "rt.fov", "60.0"},
        {"pos = vec3(1, 2, 3)", "rt.position", "vec3(1.000, 2.000, 3.000)"},
        {"pos = {1, 2, 3}", "rt.position", "vec3(0.000, 0.000, 0.000)"},
        {"offset = vec3(0, 0, 1)", "rt.offset", "vec3(0.000, 0.000, 1.000)"},
        {"camera = 'Nobody'", "rt.camera", "Nobody"},
        {"hide = 7", "rt.hide", "7"},
        {"grading = 'view', exposure = 2", "rt.grading .. ' ' .. rt.exposure", "view 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        TargetHost h;
        ASSERT_EQ(h.Run(std::string("rt = render_target{") + c.options + "}"), "");
        EXPECT_EQ(h.Eval(c.expression), c.value);
    }
}

TEST(RenderTargetScripts, TheCameraOptionComesAfterThePlacement) {
    TargetHost h;
    const entt::entity drone = h.scene.CreateEntity("Drone", Transform{});
    // Placing a target ends its following of an entity, and a Lua table has no order of its own.
    // Both options can work together only if the camera is applied last, however the script wrote
    // them.
    ASSERT_EQ(h.Run("a = render_target{look = vec3(5, 0, 0), camera = 'Drone'}"), "");
    EXPECT_EQ(h.Target("a")->camera_entity, drone) << "the placement would have stopped the following";
    EXPECT_EQ(h.Eval("a.camera"), "Drone");
    // This differs from assigning the same name later through rt.camera, which reads back as nil.
    ASSERT_EQ(h.Run("b = render_target{camera = 'Nobody'}"), "");
    EXPECT_EQ(h.Target("b")->camera_entity, entt::null);
    EXPECT_EQ(h.Eval("b.camera"), "Nobody") << "the option keeps the value even when it names nothing";
}

TEST(RenderTargetScripts, GradingAndExposureOptionsSetTheTargetsLook) {
    TargetHost h;
    // The two parts of the look are independent: a grading leaves the exposure following the main
    // view, and an exposure leaves the grading following it.
    ASSERT_EQ(h.Run("a = render_target{grading = {contrast = 1.4}} b = render_target{exposure = 3}"), "");
    const std::shared_ptr<RenderTargetView> a = h.Target("a"), b = h.Target("b");
    EXPECT_FALSE(a->look.keep_grading);
    EXPECT_FLOAT_EQ(a->look.contrast, 1.4f);
    EXPECT_TRUE(a->look.keep_exposure);
    EXPECT_TRUE(b->look.keep_grading);
    EXPECT_FALSE(b->look.keep_exposure);
    EXPECT_FLOAT_EQ(b->look.exposure, 3.0f);
    // nil follows the main view again.
    ASSERT_EQ(h.Run("a.grading = nil b.exposure = nil"), "");
    EXPECT_TRUE(a->look.keep_grading);
    EXPECT_TRUE(b->look.keep_exposure);
    EXPECT_EQ(h.Eval("a.grading"), "nil");
}

// ---- the handle's members

TEST(RenderTargetScripts, AssigningReadOnlyMembersOrWrongTypesRaises) {
    TargetHost h;
    ASSERT_EQ(h.Run("rt = render_target()"), "");
    // Assignments are stricter than the options of render_target: an offset given as a plain table
    // or a fov given as text raises here, where the options skip such a value without a word.
    for (const char* code : {"rt.width = 5", "rt.valid = false", "rt.position = vec3(1, 2, 3)", "rt.renders = 1",
                             "rt.fov = 'wide'", "rt.enabled = 1", "rt.quality = 5", "rt.offset = {0, 0, 1}"}) {
        SCOPED_TRACE(code);
        EXPECT_NE(h.Run(code), "");
    }
    EXPECT_EQ(h.Run("rt.hide = 'Nobody'"), "") << "hide takes any value, a name too";
    EXPECT_EQ(h.Eval("rt.hide"), "Nobody");
    // Called with a dot, the method gets no handle, and the error has to name the missing self.
    // The type can't be constructed from a script either; render_target is the way to get one.
    EXPECT_NE(h.Run("rt.remove()").find("self"), std::string::npos);
    EXPECT_NE(h.Eval("RenderTarget()").find("cannot call this constructor"), std::string::npos);
}

TEST(RenderTargetScripts, LensAssignmentsKeepTheirLimits) {
    struct Case {
        const char* code;
        const char* expression;
        const char* value;
    };
    // The far plane is kept at no less than twice the near one, whichever of them is set: near =
    // 600 lifts the default far of 1000 to 1200, and a later far = 1 ends at 1200 again. A NaN
    // zoom goes back to 1. The quality is compared with its case, so 'High' isn't 'high' and gives
    // low.
    const Case cases[] = {
        {"rt.fov = 200", "rt.fov", "170.0"},
        {"rt.fov = 0", "rt.fov", "1.0"},
        {"rt.zoom = 0", "string.format('%.4f', rt.zoom)", "0.0100"},
        {"rt.near = 600", "rt.near .. ' ' .. rt.far", "600.0 1200.0"},
        {"rt.near = 600 rt.far = 1", "rt.far", "1200.0"},
        {"rt.near = -1", "string.format('%.4f', rt.near)", "0.0010"},
        {"rt.fps = -2", "rt.fps", "0.0"},
        {"rt.brightness = -1", "rt.brightness", "0.0"},
        {"rt.quality = 'high'", "rt.quality", "high"},
        {"rt.quality = 'High'", "rt.quality", "low"},
        {"rt.enabled = false", "rt.enabled", "false"},
        {"rt.offset = vec3(1, 2, 3)", "rt.offset", "vec3(1.000, 2.000, 3.000)"},
        {"rt.zoom = 0/0", "rt.zoom", "1.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        TargetHost h;
        ASSERT_EQ(h.Run(std::string("rt = render_target() ") + c.code), "");
        EXPECT_EQ(h.Eval(c.expression), c.value);
    }
    TargetHost h;
    ASSERT_EQ(h.Run("rt = render_target() rt.offset = vec3(1, 2, 3)"), "");
    // Script (1, 2, 3) is stored as (1, 3, -2), although rt.offset reads back the numbers that the
    // script wrote.
    ExpectVector(h.Target("rt")->offset, {1, 3, -2}, "the offset is kept in the engine's axes");
}

// ---- placement

TEST(RenderTargetScripts, PlacementTablesSetTheStaticCamera) {
    struct Case {
        const char* code;
        glm::vec3 forward;   // scripts' axes
        glm::vec3 up;        // engine axes
    };
    // From (0, 0, 2) a look at (0, 10, 2) gives the direction (0, 1, 0). A look at the eye's own
    // position has no direction, so the one from before stays. Looking straight up can't use the
    // usual up vector, as the two would be parallel, so up becomes the scripts' +Y, (0, 0, -1) in
    // the engine. A rot wins over a look in the same table, and 90 degrees about the scripts' z
    // turns +Y to -X. A direction given as a plain table is ignored.
    const Case cases[] = {
        {"rt:set_camera{pos = vec3(0, 0, 2), look = vec3(0, 10, 2)}", {0, 1, 0}, {0, 1, 0}},
        {"rt:set_camera{dir = vec3(1, 0, 0)} rt:set_camera{pos = vec3(3, 3, 3), look = vec3(3, 3, 3)}", {1, 0, 0},
         {0, 1, 0}},
        {"rt:set_camera{dir = vec3(0, 0, 1)}", {0, 0, 1}, {0, 0, -1}},
        {"rt:set_camera{dir = vec3(1, 0, 0), up = vec3(0, 1, 0)}", {1, 0, 0}, {0, 0, -1}},
        {"rt:set_camera{look = vec3(5, 0, 0), rot = vec3(0, 0, 0)}", {0, 1, 0}, {0, 1, 0}},
        {"rt:set_camera{look = vec3(5, 0, 0), rot = vec3(0, 0, 90)}", {-1, 0, 0}, {0, 1, 0}},
        {"rt:set_camera{dir = {1, 0, 0}}", {0, 1, 0}, {0, 1, 0}},
        {"rt:set_camera(vec3(0, 0, 9))", {0, 1, 0}, {0, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        TargetHost h;
        ASSERT_EQ(h.Run(std::string("rt = render_target() ") + c.code), "");
        const std::shared_ptr<RenderTargetView> t = h.Target("rt");
        // The view keeps its direction in the engine's axes, so it is turned back for the
        // comparison, while the up vectors of the cases are written in engine axes already.
        ExpectVector(ToScriptAxes(t->forward), c.forward, "forward");
        ExpectVector(t->up, c.up, "up");
    }
}

TEST(RenderTargetScripts, APositionMovesTheEyeAndKeepsItsDirection) {
    TargetHost h;
    ASSERT_EQ(h.Run("rt = render_target{dir = vec3(1, 1, 0), up = vec3(0, 0, 1)} rt:set_camera(vec3(2, 3, 4))"), "");
    const std::shared_ptr<RenderTargetView> t = h.Target("rt");
    // Script (2, 3, 4) is (2, 4, -3) here. A lone position changes neither the direction nor the
    // up vector that the options set.
    ExpectVector(t->eye, {2, 4, -3}, "eye in the engine's axes");
    ExpectVector(ToScriptAxes(t->forward), glm::normalize(glm::vec3(1, 1, 0)), "forward");
    ExpectVector(t->up, {0, 1, 0}, "up");
    // The long form takes the position, the angles in degrees and the field of view.
    ASSERT_EQ(h.Run("rt:set_camera(vec3(0, 0, 0), vec3(0, 0, 90), 30)"), "");
    ExpectVector(ToScriptAxes(t->forward), {-1, 0, 0}, "turned by the angles");
    EXPECT_FLOAT_EQ(t->fov, 30.0f);
    // Neither a string nor a number is a position, so the eye stays at the origin where the call
    // before put it, and no error is raised.
    ASSERT_EQ(h.Run("rt:set_camera('nowhere') rt:set_camera(5)"), "");
    ExpectVector(t->eye, {0, 0, 0}, "other values place nothing");
}

TEST(RenderTargetScripts, FollowingAnEntityEndsWithTheNextPlacement) {
    TargetHost h;
    const entt::entity drone = h.scene.CreateEntity("Drone", Transform{});
    ASSERT_EQ(h.Run("rt = render_target() rt.camera = 'Drone'"), "");
    const std::shared_ptr<RenderTargetView> t = h.Target("rt");
    EXPECT_EQ(t->camera_entity, drone);
    EXPECT_EQ(h.Eval("rt.camera"), "Drone");
    // A static placement and a followed entity exclude each other, and the later one wins, so
    // placing the camera clears both the entity and what rt.camera reads back.
    ASSERT_EQ(h.Run("rt:set_camera{pos = vec3(1, 0, 0)}"), "");
    EXPECT_EQ(t->camera_entity, entt::null);
    EXPECT_EQ(h.Eval("rt.camera"), "nil");
    // An Entity value follows as well; a name that matches nothing stops the following.
    h.SetEntity("drone", drone);
    ASSERT_EQ(h.Run("rt.camera = drone"), "");
    EXPECT_EQ(t->camera_entity, drone);
    // The name finds nothing, so nothing is followed and the view falls back on the placement made
    // just before it.
    ASSERT_EQ(h.Run("rt:set_camera{pos = vec3(4, 0, 0)} rt.camera = 'Nobody'"), "");
    EXPECT_EQ(t->camera_entity, entt::null);
    EXPECT_EQ(h.Eval("rt.camera"), "nil");
    ExpectVector(t->eye, {4, 0, 0}, "the static placement stays");
}

// ---- hide lists

TEST(RenderTargetScripts, HideListsTakeSubtreesSortedAndOnce) {
    TargetHost h;
    const entt::entity car = h.scene.CreateEntity("Car", Transform{});
    const entt::entity wheel = h.Child("Wheel", car);
    const entt::entity door = h.Child("Door", car);
    const entt::entity tree = h.scene.CreateEntity("Tree", Transform{});
    h.SetEntity("car", car);
    // The list names the car twice, by name and as an entity, and holds the tree under a string
    // key, so every pair of the table has to be read and not just the numbered part. The car
    // brings its wheel and its door along, which makes four entities, each listed once.
    ASSERT_EQ(h.Run("rt = render_target{hide = {'Car', car, x = 'Tree'}}"), "");
    std::vector<entt::entity> want = {car, wheel, door, tree};
    // The hidden list is kept in entity order, which needn't be the order of creation, so the
    // expected list is sorted the same way.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(h.Target("rt")->hidden, want);
    // An assignment replaces the list instead of adding to it: the first value already clears the
    // four entities from above, although it names nothing itself.
    for (const char* value : {"5", "true", "'Nobody'", "nil", "{}"}) {
        SCOPED_TRACE(value);
        ASSERT_EQ(h.Run(std::string("rt.hide = ") + value), "");
        EXPECT_TRUE(h.Target("rt")->hidden.empty());
    }
    // Hiding reaches down the tree and never up: the door goes, while its parent and the wheel
    // beside it stay visible.
    ASSERT_EQ(h.Run("rt.hide = 'Door'"), "");
    EXPECT_EQ(h.Target("rt")->hidden, std::vector<entt::entity>{door});
    // Without a scene a name names nothing.
    h.context.scene = nullptr;
    ASSERT_EQ(h.Run("rt.hide = 'Car'"), "");
    // Put back before anything else uses the host.
    h.context.scene = &h.scene;
    EXPECT_TRUE(h.Target("rt")->hidden.empty());
}

// ---- material overrides

// The edit an override table makes, applied to a copy of a textured, graphed material.
Material Edited(const char* table) {
    TargetHost h;
    EXPECT_EQ(h.Run(std::string("edit = ") + table), "");
    lua_getglobal(h.L(), "edit");
    // The edit is called after the table has left the stack, so it can't depend on the index it
    // was read from. The material below starts with a texture, a graph and uneven values in place,
    // so that a field the edit leaves alone can be told from one it resets.
    const std::function<void(Material&)> edit = OverrideEdit(h.L(), -1);
    lua_pop(h.L(), 1);
    Material m;
    m.base_color = {0.2f, 0.3f, 0.4f, 0.7f};
    m.alpha_mode = 1;
    m.metallic = 0.5f;
    m.roughness = 0.5f;
    m.emissive = {0.1f, 0.1f, 0.1f};
    m.graph = "noise";
    m.base_color_texture = Texture::FromColor(1, 1, 1, 1, true);
    m.emissive_texture = Texture::FromColor(1, 1, 1, 1, true);
    edit(m);
    return m;
}

TEST(RenderTargetScripts, OverrideTablesEditTheTargetsCopyOfAMaterial) {
    // (1, 0.5, 0) times 4 is (4, 2, 0). Setting a glow drops the emissive texture and the graph,
    // so neither can decide the colour any more, but the base colour keeps its own texture.
    const Material lamp = Edited("{emission = vec3(1, 0.5, 0), strength = 4}");
    ExpectVector(lamp.emissive, {4, 2, 0}, "emission times strength");
    EXPECT_EQ(lamp.emissive_texture, nullptr);
    EXPECT_TRUE(lamp.graph.empty());
    EXPECT_NE(lamp.base_color_texture, nullptr) << "no colour given";

    // A strength without an emission works on white: (1, 1, 1) times 2.
    ExpectVector(Edited("{strength = 2}").emissive, {2, 2, 2}, "strength alone");
    // Each channel is cut off at 0 below, so -1 becomes 0, while 3 stays, as a glow may be
    // brighter than 1.
    ExpectVector(Edited("{emission = vec3(-1, 3, 0)}").emissive, {0, 3, 0}, "emission alone, no upper limit");

    // An alpha below 1 also changes alpha_mode from 1 to 2. At 1 the mode stays as it was, and 3
    // is first limited to 1 and then behaves the same, so an alpha that is too large doesn't
    // switch the mode.
    const Material see = Edited("{alpha = 0.5}");
    EXPECT_FLOAT_EQ(see.base_color.a, 0.5f);
    EXPECT_EQ(see.alpha_mode, 2);
    EXPECT_EQ(see.graph, "noise") << "alpha leaves the graph";
    const Material whole = Edited("{alpha = 1}");
    EXPECT_FLOAT_EQ(whole.base_color.a, 1.0f);
    EXPECT_EQ(whole.alpha_mode, 1);
    const Material over = Edited("{alpha = 3}");
    EXPECT_FLOAT_EQ(over.base_color.a, 1.0f);
    EXPECT_EQ(over.alpha_mode, 1);

    const Material clamped = Edited("{metallic = 2, roughness = -1}");
    EXPECT_FLOAT_EQ(clamped.metallic, 1.0f);
    EXPECT_FLOAT_EQ(clamped.roughness, 0.0f);

    // The channels are limited from below, so -1 gives 0, and the material's own alpha of 0.7
    // survives because a colour has three parts only.
    const Material red = Edited("{color = vec3(1, -1, 0)}");
    EXPECT_EQ(red.base_color, glm::vec4(1, 0, 0, 0.7f));
    EXPECT_EQ(red.base_color_texture, nullptr);
    EXPECT_TRUE(red.graph.empty());

    // Every field has the wrong type and each is skipped by itself. The graph must survive too: it
    // is dropped when a colour or glow is really applied, not when the key is merely present.
    const Material plain = Edited("{color = {1, 0, 0}, emission = 'red', alpha = 'half'}");
    EXPECT_EQ(plain.base_color, glm::vec4(0.2f, 0.3f, 0.4f, 0.7f)) << "a plain table is no colour";
    ExpectVector(plain.emissive, {0.1f, 0.1f, 0.1f}, "nothing changes");
    EXPECT_EQ(plain.graph, "noise");
}

TEST(RenderTargetScripts, SetOverrideKeepsOneEntryAnEntityAndItsSubtree) {
    TargetHost h;
    const entt::entity lamp = h.scene.CreateEntity("Lamp", Transform{});
    const entt::entity bulb = h.Child("Bulb", lamp);
    // The second call replaces the entry of the first. If both were kept, the list would grow with
    // every call from a script that animates its override.
    ASSERT_EQ(h.Run("rt = render_target() rt:set_override('Lamp', {strength = 1})"
                    " rt:set_override('Lamp', {strength = 2})"),
              "");
    const std::shared_ptr<RenderTargetView> t = h.Target("rt");
    ASSERT_EQ(t->overrides.size(), 1u);
    EXPECT_EQ(t->overrides[0].entity, lamp);
    EXPECT_EQ(t->overrides[0].entities, (std::vector<entt::entity>{lamp, bulb}));
    Material m;
    // The edit is run on a default material to see which of the two tables it came from: strength
    // 2 gives (2, 2, 2), where the first would have given (1, 1, 1).
    t->overrides[0].edit(m);
    ExpectVector(m.emissive, {2, 2, 2}, "the second entry");
    // A child attached later isn't in the entry.
    h.Child("Later", lamp);
    // The subtree is gathered when the override is set, so a script that attaches something
    // afterwards has to set the override again to include it.
    EXPECT_EQ(t->overrides[0].entities.size(), 2u);
    ASSERT_EQ(h.Run("rt:set_override('Nobody', {strength = 5})"), "");
    EXPECT_EQ(t->overrides.size(), 1u) << "a name that matches nothing changes nothing";
    // With nil the entry is taken away as a whole, for the bulb as well as for the lamp.
    ASSERT_EQ(h.Run("rt:set_override('Lamp', nil)"), "");
    EXPECT_TRUE(t->overrides.empty());
    ASSERT_EQ(h.Run("rt:set_override('Lamp', 'bright')"), "");
    EXPECT_TRUE(t->overrides.empty()) << "a string only removes";
}

TEST(RenderTargetScripts, TheOverrideSetReadsBackUntilASingleOverride) {
    TargetHost h;
    const entt::entity door = h.scene.CreateEntity("Door", Transform{});
    h.scene.CreateEntity("Wall", Transform{});
    h.SetEntity("door", door);
    // The keys of a set may be entities or names, mixed in one table.
    ASSERT_EQ(h.Run("set = {[door] = {color = vec3(1, 0, 0)}, Wall = {alpha = 0.5}} rt = render_target{override = set}"),
              "");
    const std::shared_ptr<RenderTargetView> t = h.Target("rt");
    EXPECT_EQ(t->overrides.size(), 2u);
    // Tables are compared by identity here, so this is the very table that the script assigned and
    // not a rebuilt one.
    EXPECT_EQ(h.Eval("rt.override == set"), "true");
    ASSERT_EQ(h.Run("rt.override = {[door] = {color = vec3(0, 1, 0)}}"), "");
    EXPECT_EQ(t->overrides.size(), 1u) << "an assignment replaces the whole set";
    // A single override changes the entries behind the set's back, so the stored table would no
    // longer describe them. That is why override reads nil afterwards, even though this call only
    // removed something.
    ASSERT_EQ(h.Run("rt:set_override(door, nil)"), "");
    EXPECT_TRUE(t->overrides.empty());
    EXPECT_EQ(h.Eval("rt.override"), "nil");
    ASSERT_EQ(h.Run("rt.override = set rt.override = nil"), "");
    EXPECT_TRUE(t->overrides.empty());
    // A value that is no table clears the overrides as nil does, but unlike after nil, the getter
    // hands back the value that was assigned.
    ASSERT_EQ(h.Run("rt.override = set rt.override = 5"), "");
    EXPECT_TRUE(t->overrides.empty());
    EXPECT_EQ(h.Eval("rt.override"), "5");
}

// ---- removal

TEST(RenderTargetScripts, RemovalUnbindsScreensAndFailsWaitingCapturesInOrder) {
    TargetHost h;
    // Both globals hold the same handle, so a removal through one has to show through the other.
    ASSERT_EQ(h.Run("rt = render_target() copy = rt"), "");
    const std::shared_ptr<RenderTargetView> t = h.Target("rt");
    auto wall = std::make_shared<Material>();
    wall->emissive_texture = t->texture;
    wall->emissive = glm::vec3(0.8f);
    auto poster = std::make_shared<Material>();
    poster->base_color_texture = t->texture;
    poster->emissive = glm::vec3(0.3f);
    auto copied = std::make_shared<Material>(*wall);   // shows it without being listed
    h.MeshEntity("Wall", wall);
    h.MeshEntity("Copy", copied);
    // These lists are filled by hand to give the removal something to clear. The wall can be
    // reached through this list and through the scene, the poster through this list alone because
    // no entity carries it, and the copied material through the scene alone. A removal that looked
    // in one place would leave one of them showing the dead target.
    t->display_materials = {wall, poster};
    t->capture_ids = {4, 7};
    // A shot with its own size waits in a separate list; its failure is reported after those of
    // the plain captures, hence the order 4, 7, 9.
    t->sized_shots.push_back({9, t->look, 32, 32});
    t->overrides.push_back({});
    // Read while the texture is still in use, to be compared after the removal.
    const int64_t textures = Texture::RenderTargetCount();

    ASSERT_EQ(h.Run("rt:remove()"), "");
    EXPECT_EQ(wall->emissive_texture, nullptr);
    // The glow goes to black together with the picture. Left at 0.8 without a texture, the screen
    // would shine as an even grey.
    EXPECT_EQ(wall->emissive, glm::vec3(0.0f));
    EXPECT_EQ(copied->emissive_texture, nullptr);
    EXPECT_EQ(copied->emissive, glm::vec3(0.0f));
    EXPECT_EQ(poster->base_color_texture, nullptr);
    EXPECT_EQ(poster->emissive, glm::vec3(0.3f)) << "a base-colour screen loses only the picture";
    EXPECT_TRUE(t->display_materials.empty());
    EXPECT_EQ(t->texture, nullptr);
    // One render target fewer, now that the view and the three materials have let go of the
    // texture.
    EXPECT_EQ(Texture::RenderTargetCount(), textures - 1);
    ASSERT_EQ(h.context.captured_pictures.size(), 3u);
    const uint64_t order[] = {4, 7, 9};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(h.context.captured_pictures[i].id, order[i]);
        EXPECT_EQ(h.context.captured_pictures[i].error, "the render target was removed");
        EXPECT_TRUE(h.context.captured_pictures[i].pixels.empty());
    }
    EXPECT_TRUE(t->capture_ids.empty() && t->sized_shots.empty() && t->overrides.empty());
    EXPECT_TRUE(h.context.render_targets.empty());

    // Again, and through the copy: nothing more changes.
    ASSERT_EQ(h.Run("rt:remove() copy:remove() copy.fov = 10 copy.enabled = true copy:set_camera(vec3(5, 5, 5))"
                    " copy:set_override('Wall', {strength = 1}) copy.override = {}"),
              "");
    // Still three: a second removal mustn't report the same captures as failed again. The other
    // calls in that script raise nothing and change nothing, so scripts that keep an old handle go
    // on running; the fov stays at 60 and the eye at the origin.
    EXPECT_EQ(h.context.captured_pictures.size(), 3u);
    EXPECT_FLOAT_EQ(t->fov, 60.0f);
    ExpectVector(t->eye, {0, 0, 0}, "no placement");
    EXPECT_EQ(h.Eval("copy.valid"), "false");
    // Reads false even though the script has just assigned true to it through the copy.
    EXPECT_EQ(h.Eval("rt.enabled"), "false");
    EXPECT_EQ(h.Eval("copy.width"), "640") << "getters answer from the last values";
    EXPECT_EQ(h.Target("copy"), nullptr);
}

TEST(RenderTargetScripts, ANewLevelRemovesEveryTargetAndForgetsItsCaptures) {
    TargetHost h;
    ASSERT_EQ(h.Run("a = render_target() b = render_target()"), "");
    const std::shared_ptr<RenderTargetView> a = h.Target("a");
    // A waiting capture, so that there is a failure the new level could wrongly inherit. The
    // pointer held here keeps the old view readable after Start has dropped it from the context.
    a->capture_ids = {1};
    // Set by hand to something other than zero, as nothing is drawn here; the zero after the
    // second Start then proves that the counter is reset.
    h.context.render_target_renders = 12;
    EXPECT_EQ(h.Eval("render_target_stats().count"), "2");
    EXPECT_EQ(h.Eval("render_target_stats().renders"), "12");
    // Starting the same host again stands for loading the next level. Both targets are removed by
    // it without any script asking.
    h.Start();
    EXPECT_TRUE(a->removed);
    EXPECT_EQ(a->texture, nullptr);
    EXPECT_TRUE(h.context.render_targets.empty());
    EXPECT_TRUE(h.context.captured_pictures.empty()) << "the old level's failure would reach a new request 1";
    EXPECT_EQ(h.Eval("render_target_stats().count"), "0");
    EXPECT_EQ(h.Eval("render_target_stats().renders"), "0");
    EXPECT_EQ(h.Eval("math.type(render_target_stats().textures)"), "integer");
    EXPECT_EQ(h.Eval("render_target_stats().gpu_ms"), "0.0");
}

// ---- the capture method

TEST(RenderTargetScripts, TheCaptureMethodHandsItselfToCapture) {
    TargetHost h;
    // The method writes itself into the target field of the table it was given and passes that
    // table on, so the caller sees the new field afterwards.
    ASSERT_EQ(h.Run("rt = render_target() t = {path = 'rt.png'} got = rt:capture(t)"), "");
    EXPECT_EQ(h.Eval("getmetatable(t.target).__name"), "RenderTarget") << "the caller's own table";
    EXPECT_NE(h.Eval("got").find("rt.png"), std::string::npos) << h.Eval("got");
    // One capture is now waiting on the target. No frame is drawn in this test, so it stays in the
    // list.
    EXPECT_EQ(h.Target("rt")->capture_ids.size(), 1u);
    // The method looks the global capture up on each call, so a script that clears or replaces it
    // changes what rt:capture does. Without one the answer is nil and no error is raised.
    ASSERT_EQ(h.Run("capture = nil got = rt:capture{path = 'again.png'}"), "");
    EXPECT_EQ(h.Eval("got"), "nil");
    testing::internal::CaptureStderr();
    // An error inside capture is caught and written to the log with the method's name. Run returns
    // an empty string, so the calling script went on and got nil.
    ASSERT_EQ(h.Run("capture = function() error('no film') end got = rt:capture()"), "");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(h.Eval("got"), "nil");
    EXPECT_NE(log.find("error rt:capture: "), std::string::npos) << log;
    EXPECT_NE(log.find("no film"), std::string::npos) << log;
}

TEST(RenderTargetScripts, CaptureRefusesARemovedTarget) {
    TargetHost h;
    // The reason arrives within the same Run, as no frame follows. Starting from 'none' tells a
    // callback that was never called from one that was called with nil.
    ASSERT_EQ(h.Run("rt = render_target() rt:remove() why = 'none'"
                    " rt:capture{path = 'x.png', on_done = function(p, reason) why = reason end}"),
              "");
    EXPECT_EQ(h.Eval("why"), "not a render target");
}

} // namespace
} // namespace kx
