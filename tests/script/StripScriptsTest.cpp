// The scripts' strips: spawn_strip's options and fall-backs, the Strip handle's members on a live
// strip and on a removed one, set_points and its dynamic mesh, set_parent keeping the ribbon in
// place, strip_stats, the settle job, the image path rule and the refusal of bad numbers.
#include <gtest/gtest.h>

#include <lua.h>

#include "ScriptTestHost.h"
#include "dist/Mods.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/Components.h"
#include "script/StripMeshes.h"

using scripttest::Host;
namespace fs = std::filesystem;

namespace {

// A host ready for strip scripts, which also reaches the C++ record behind a Lua handle, so a test
// can compare what the script reads with what the engine holds.
struct StripHost : Host {
    StripHost() {
        // Both flags are set before Start, so scripts find them in place from the first call on:
        // meshes stay on the CPU and textures need no real picture.
        kx::GlRendererActive = false;
        kx::HeadlessRun = true;
        context.scripts = &scripts;  // image paths go through the host's rule
        Start();
    }
    // The flag is global to the process, so it is put back for the tests that run after this one.
    ~StripHost() { kx::HeadlessRun = false; }
    // The record behind the handle in the global `name`.
    kx::StripData& Record(const char* name) {
        // The global has to hold a Strip handle. No type is checked, and for a value that is no
        // userdata lua_touserdata returns null, which is dereferenced below.
        lua_getglobal(L(), name);
        auto* handle = static_cast<std::shared_ptr<kx::StripData>*>(lua_touserdata(L(), -1));
        // The pointer stays good after the pop because the global still refers to the userdata,
        // which keeps it from being collected.
        lua_pop(L(), 1);
        return **handle;
    }
    // The settle job counts updates, so the number of calls matters here and not the time they add
    // up to.
    void RunFrames(int count) {
        for (int i = 0; i < count; ++i) scripts.Update(0.016f);
    }
};

TEST(StripScripts, NoOptionsMakeAValidStripThatDrawsNothing) {
    StripHost h;
    ASSERT_EQ(h.Run("s = spawn_strip()"), "");
    EXPECT_EQ(h.Eval("s.valid"), "true");
    EXPECT_EQ(h.Eval("s.count"), "0");
    EXPECT_EQ(h.Eval("s.length"), "0.0");
    // The script's visible tells what was asked for, so it stays true, while the renderer's own
    // flag checked below is false because there is nothing to draw.
    EXPECT_EQ(h.Eval("s.visible"), "true");
    // bounds gives two results even when there are none to give, so `lo, hi = s:bounds()` keeps
    // working; tostring shows the first, nil.
    EXPECT_EQ(h.Eval("select('#', s:bounds()) .. tostring(s:bounds())"), "2nil");
    const kx::StripData& r = h.Record("s");
    EXPECT_FALSE(h.scene.registry.get<kx::MeshRenderer>(r.entity).visible);
    EXPECT_EQ(h.scene.registry.get<kx::NameComponent>(r.entity).name, "Strip");
    EXPECT_EQ(h.Eval("getmetatable(s).__name"), "Strip");
    EXPECT_NE(h.Eval("Strip()").find("cannot call this constructor"), std::string::npos);
}

TEST(StripScripts, TwoPointsGiveALineAsWideAsTheDefault) {
    StripHost h;
    // Points may be plain tables or vec3 values, mixed in one list.
    ASSERT_EQ(h.Run("s = spawn_strip{points = {{0, 0, 0}, vec3(1, 0, 0)}} lo, hi = s:bounds()"), "");
    EXPECT_EQ(h.Eval("s.count"), "2");
    EXPECT_EQ(h.Eval("s.length"), "1.0");
    // The default normal is up, script +z, so the ribbon lies flat and its width of 0.048 goes
    // 0.024 to each side along y.
    EXPECT_EQ(h.Eval("lo"), "vec3(0.000, -0.024, 0.000)");
    EXPECT_EQ(h.Eval("hi"), "vec3(1.000, 0.024, 0.000)");
    const kx::StripData& r = h.Record("s");
    EXPECT_NEAR(r.vertices[2].uv.x, 10.0f, 1e-4f);
    EXPECT_GT(r.vertices[1].position.z, 0.0f - 1.0f);  // engine -z is the scripts' +y
    EXPECT_LT(r.vertices[1].position.z, 0.0f) << "v = 1 is the +y edge";
    EXPECT_TRUE(h.scene.registry.get<kx::MeshRenderer>(r.entity).visible);
}

TEST(StripScripts, FourPointsMeasureThePolyline) {
    StripHost h;
    ASSERT_EQ(h.Run("s = spawn_strip{points = {{0,0,0}, {3,0,0}, {3,4,0}, {3,4,2}}, width = 0.5}"), "");
    EXPECT_EQ(h.Eval("s.count"), "4");
    // The segments 3, 4 and 2 add up to 9. The distance between the two ends would be about 5.4.
    EXPECT_EQ(h.Eval("s.length"), "9.0");
    EXPECT_EQ(h.Eval("s.width"), "0.5");
    EXPECT_EQ(h.Eval("s.dynamic"), "false");
}

TEST(StripScripts, OptionsAndMembersClampTheirValues) {
    StripHost h;
    ASSERT_EQ(h.Run("s = spawn_strip{points = {{0,0,0}, {1,0,0}}, color = vec3(-1, 0.5, 2), lit = false, "
                    "roughness = 3, metallic = -1, closed = true, name = 'Road', shadows = false}"),
              "");
    const kx::StripData& r = h.Record("s");
    // The negative red is raised to 0 but the blue of 2 is kept, as emission may go above 1. The
    // base colour is black so that lights add nothing to it.
    EXPECT_EQ(r.material->base_color, glm::vec4(0, 0, 0, 1)) << "unlit: the colour is emission";
    EXPECT_EQ(r.material->emissive, glm::vec3(0, 0.5f, 2));
    EXPECT_EQ(r.material->roughness, 1.0f);
    EXPECT_EQ(r.material->metallic, 0.0f);
    EXPECT_TRUE(r.material->double_sided);
    EXPECT_EQ(h.Eval("s.closed"), "true");
    EXPECT_FALSE(h.scene.registry.get<kx::MeshRenderer>(r.entity).cast_shadows);
    EXPECT_EQ(h.scene.registry.get<kx::NameComponent>(r.entity).name, "Road");
    // The record is the same object, so r sees these changes. A width may be 0, but uv_length is
    // held at 0.0001 because u is a length divided by it.
    ASSERT_EQ(h.Run("s.width = -1 s.uv_length = 0 s.color = vec3(-1, 0.5, 2)"), "");
    EXPECT_EQ(h.Eval("s.width"), "0.0");
    EXPECT_NEAR(r.uv_length, 0.0001f, 1e-9f);
    // Reads back the colour that was set, although an unlit strip keeps it as emission and has a
    // black base colour.
    EXPECT_EQ(h.Eval("s.color"), "vec3(0.000, 0.500, 2.000)");
    EXPECT_NE(h.Run("s.width = 'wide'").find("number"), std::string::npos);
    EXPECT_NE(h.Run("s.count = 3"), "") << "count is read-only";
    // Called with a dot, the method gets no handle, and the error says so instead of doing
    // nothing.
    EXPECT_NE(h.Run("s.remove()").find("self"), std::string::npos);
}

// Bad lists, NaN, the points cap: a bad element leaves no points; bad numbers raise.
TEST(StripScripts, PointListsThatCannotBeReadLeaveNoPoints) {
    StripHost h;
    // The valid first point is dropped along with the bad element: the count is 0, not 1.
    EXPECT_EQ(h.Eval("spawn_strip{points = {vec3(0,0,0), 5}}.count"), "0");
    EXPECT_EQ(h.Eval("spawn_strip{points = 'road'}.count"), "0");
    // 0/0 is NaN in Lua. It is a number, so it passes as a point and is stopped by the check for
    // finite values, which raises an error instead of leaving the list empty.
    EXPECT_NE(h.Run("spawn_strip{points = {{0/0, 0, 0}, {1, 0, 0}}}").find("finite"), std::string::npos);
    EXPECT_NE(h.Run("spawn_strip{width = math.huge}").find("finite"), std::string::npos);
    // One point more than the limit of 65536.
    EXPECT_NE(h.Run("local p = {} for i = 1, 65537 do p[i] = {i, 0, 0} end spawn_strip{points = p}").find("65536"),
              std::string::npos);
}

TEST(StripScripts, SetPointsMakesTheStripDynamicAndItSettlesAfterItsQuietFrames) {
    StripHost h;
    // A single vec3 stands for the normals of all points. Script (0, -1, 0) is engine (0, 0, 1),
    // as script y is minus engine z.
    ASSERT_EQ(h.Run("s = spawn_strip{points = {{0,0,0}, {1,0,0}, {2,0,0}, {3,0,0}}, normals = vec3(0, -1, 0)}"), "");
    // Six points instead of four and no normals given, so the old normals cannot be matched to the
    // points.
    ASSERT_EQ(h.Run("s:set_points({{0,0,0}, {1,0,0}, {2,0,0}, {3,0,0}, {4,0,0}, {5,0,0}})"), "");
    EXPECT_EQ(h.Eval("s.valid"), "true");
    EXPECT_EQ(h.Eval("s.count"), "6");
    EXPECT_EQ(h.Eval("s.dynamic"), "true");
    EXPECT_EQ(h.Eval("strip_stats().dynamic"), "1");
    // Room for 32 sections of two vertices each, though only 6 sections are in use.
    EXPECT_EQ(h.Eval("strip_stats().vertices"), "64");
    // A different count: every normal becomes up; the same count keeps them.
    EXPECT_EQ(h.Record("s").normals[0], glm::vec3(0, 1, 0));
    // The first call sets two points with their normal, and the second brings the same number
    // without normals, so the normal set before has to survive it.
    ASSERT_EQ(h.Run("s:set_points({{0,0,0}, {1,0,0}}, vec3(0, -1, 0)) s:set_points({{0,0,0}, {2,0,0}})"), "");
    EXPECT_EQ(h.Record("s").normals[0], glm::vec3(0, 0, 1)) << "not normalised, kept";
    // The quiet frames alone leave the strip dynamic; the extra one settles it. Its two points
    // then take 4 vertices instead of 64.
    h.RunFrames(kx::kStripQuietFrames + 1);
    EXPECT_EQ(h.Eval("s.dynamic"), "false");
    EXPECT_EQ(h.Eval("strip_stats().dynamic"), "0");
    EXPECT_EQ(h.Eval("strip_stats().vertices"), "4");
}

TEST(StripScripts, SetParentKeepsTheRibbonInPlace) {
    StripHost h;
    kx::Transform t;
    t.position = {5, 1, 0};
    t.scale = glm::vec3(2.0f);
    const entt::entity cart = h.scene.CreateEntity("Cart", t);
    // Brings the cart's world transform up to date before set_parent needs it to work out where
    // the ribbon lies under its new parent.
    h.scene.UpdateWorldTransforms();
    ASSERT_EQ(h.Run("s = spawn_strip{points = {{0,0,0}, {1,0,0}}} a, b = s:bounds() s:set_parent('Cart') c, d = s:bounds()"),
              "");
    // The bounds are in world space. Without converting the points, the cart's scale of 2 and its
    // offset of (5, 1, 0) would move and stretch the ribbon.
    EXPECT_EQ(h.Eval("a"), h.Eval("c"));
    EXPECT_EQ(h.Eval("b"), h.Eval("d"));
    EXPECT_EQ(h.Record("s").parent, cart);
    // The length is measured in the world: the points are 0.5 apart under the cart, and its scale
    // of 2 makes that 1.0 again.
    EXPECT_EQ(h.Eval("s.length"), "1.0");
    ASSERT_EQ(h.Run("s:set_parent(nil)"), "");
    EXPECT_EQ(h.Record("s").parent, entt::null);
    // The link is held both in the record and as a component on the entity, and both have to go.
    EXPECT_FALSE(h.scene.registry.all_of<kx::Parent>(h.Record("s").entity));
}

TEST(StripScripts, ARemovedStripAnswersAsGone) {
    StripHost h;
    // The second strip stays alive, so that the totals below can be seen to drop by one instead of
    // to nothing.
    ASSERT_EQ(h.Run("s = spawn_strip{points = {{0,0,0}, {1,0,0}}} t = spawn_strip{}"), "");
    EXPECT_EQ(h.Eval("strip_stats().count"), "2");
    // Copied first, to ask the registry about the old id after the removal.
    const entt::entity e = h.Record("s").entity;
    // Removing twice is allowed and the second call does nothing. The handle itself lives on in
    // Lua and answers with defaults.
    ASSERT_EQ(h.Run("s:remove() s:remove()"), "");
    EXPECT_FALSE(h.scene.registry.valid(e));
    EXPECT_EQ(h.Eval("s.valid"), "false");
    EXPECT_EQ(h.Eval("s.visible"), "false");
    EXPECT_EQ(h.Eval("s.count"), "0");
    EXPECT_EQ(h.Eval("s:bounds()"), "nil");
    // Writes to a removed strip are ignored without an error, so a script that still holds the
    // handle does not stop.
    ASSERT_EQ(h.Run("s.width = 3 s:set_points({{0,0,0}, {1,0,0}})"), "");
    EXPECT_EQ(h.Eval("s.count"), "0");
    EXPECT_EQ(h.Eval("strip_stats().count"), "1");
    EXPECT_EQ(h.Eval("strip_stats().points"), "0");
}

// Headless, any bytes of a file make a (white) texture: what is tested is which file is read.
TEST(StripScripts, ImagesAreFoundBesideTheLevelSharedByPathAndMissingOnesWarn) {
    StripHost h;
    const auto folder = scripttest::FreshFolder();
    scripttest::WriteFile(folder / "road.png", "picture");
    // Set before the strips are spawned, since a relative image path is looked up in this folder.
    h.scene.level_folder = folder.string();
    ASSERT_EQ(h.Run("a = spawn_strip{texture = 'road.png'} b = spawn_strip{texture = 'road.png', "
                    "normal_map = 'road.png'}"),
              "");
    const kx::Material& a = *h.Record("a").material;
    const kx::Material& b = *h.Record("b").material;
    ASSERT_NE(a.base_color_texture, nullptr);
    EXPECT_EQ(a.base_color_texture, b.base_color_texture) << "one texture a path";
    ASSERT_NE(b.normal_texture, nullptr);
    // The same file is used as colour and as normal map, so the path alone cannot identify a
    // texture: the colour space counts as well.
    EXPECT_NE(b.normal_texture, b.base_color_texture) << "colour and linear are two textures";
    EXPECT_EQ(a.name, "road.png");

    // Captured around this one call only, so the log holds just its own warnings.
    testing::internal::CaptureStderr();
    ASSERT_EQ(h.Run("s = spawn_strip{texture = 'missing.png'}"), "");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("spawn_strip: image not found: " + (folder / "missing.png").string()), std::string::npos) << log;
    EXPECT_EQ(h.Record("s").material->base_color_texture, nullptr);
    // A missing image costs the strip its texture, not its existence.
    EXPECT_EQ(h.Eval("s.valid"), "true");
}

// A mod's strip may only read images of the game's, the level's and its own folders.
TEST(StripScripts, AModsImageOutsideItsFoldersIsRefusedWithOneWarning) {
    kx::Mods mods;
    kx::ModRecord record;
    // The same id is given to StartInstance below. It ties the running script to this record and
    // so to the rule for mods.
    record.id = "m1";
    record.active = record.enabled = true;
    mods.records.push_back(record);
    // Holds a pointer to the local above, so it is cleared at the end of the test, after the inner
    // block has destroyed the host.
    kx::SetActiveMods(&mods);
    {
        StripHost h;
        const auto folder = scripttest::FreshFolder();
        // A neighbour of the fresh folder, so it lies in none of the folders the mod may read. The
        // file there does exist, so a missing image is not the reason for the refusal.
        const auto outside = folder.parent_path() / (folder.filename().string() + "-elsewhere");
        coretest::RemoveWhenTestPasses(outside);
        scripttest::WriteFile(folder / "level" / "road.png", "picture");
        scripttest::WriteFile(outside / "secret.png", "picture");
        h.scene.level_folder = (folder / "level").string();
        // The game's folder is made the level's as well, which leaves a single folder that the mod
        // may read besides its own.
        h.context.game_folder = (folder / "level").string();
        // One image inside and two outside, the first by its absolute path and the second by
        // climbing out of the level folder with "../".
        const std::string code = "function on_start() inside = spawn_strip{texture = 'road.png'} "
                                 "refused = spawn_strip{texture = '" + (outside / "secret.png").string() + "', "
                                 "normal_map = '../" + (folder.filename().string() + "-elsewhere") + "/secret.png'} end";
        const entt::entity e = h.scene.registry.create();
        h.scene.registry.emplace<kx::Transform>(e);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(h.impl().StartInstance(e, "m1 (m1.lua)", code, "", "m1"));
        // The strips are spawned in on_start, so the images are looked up during this call, while
        // stderr is still captured.
        h.impl().CallOnStart(h.impl().instances.back());
        const std::string log = testing::internal::GetCapturedStderr();
        kx::ScriptInstance& mod = h.impl().instances.back();
        // A mod's globals live in its own environment, where Record cannot find them, so both
        // handles are copied to the real globals. lua_setglobal pops its value, which leaves the
        // environment on top for the next lua_getfield, and the last pop removes it.
        mod.env.Push(h.L());
        lua_getfield(h.L(), -1, "refused");
        lua_setglobal(h.L(), "refused");
        lua_getfield(h.L(), -1, "inside");
        lua_setglobal(h.L(), "inside");
        lua_pop(h.L(), 1);
        EXPECT_NE(h.Record("inside").material->base_color_texture, nullptr);
        EXPECT_EQ(h.Record("refused").material->base_color_texture, nullptr);
        EXPECT_EQ(h.Record("refused").material->normal_texture, nullptr);
        // Occurrences are counted because finding the text once would not show that both paths
        // were refused: the colour and the normal map each bring a warning.
        size_t warnings = 0;
        for (size_t at = log.find("spawn_strip: image outside"); at != std::string::npos;
             at = log.find("spawn_strip: image outside", at + 1))
            ++warnings;
        EXPECT_EQ(warnings, 2u) << "one for each refused path: " << log;
        fs::remove_all(outside);
    }
    kx::SetActiveMods(nullptr);
}

} // namespace
