// The Entity members scripts place, hang, dress, push and animate objects with: transforms and
// the hierarchy, custom properties, copies, removal, attached scripts and seats; visibility,
// shadows, materials and lamps; bodies, clips and character animation; and the fixed values every
// member gives for an object that is gone.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>

#include "ScriptTestHost.h"
#include "physics/PhysicsWorld.h"
#include "render_data/Material.h"
#include "render_data/RenderFlags.h"
#include "scene/Components.h"
#include "script/ApiSurface.h"
#include "script/MaterialEdits.h"
#include "../scene/BoxEntity.h"

using namespace kx;
using scripttest::Host;

namespace {

// Vectors compared to three decimals without the sign of a zero.
constexpr const char* kNear = R"lua(
function near(v, x, y, z) return math.abs(v.x - x) < 1e-3 and math.abs(v.y - y) < 1e-3 and math.abs(v.z - z) < 1e-3 end
)lua";

// A NaN in either vector makes the comparison false, so a broken value fails the check instead of
// slipping through.
bool Near(const glm::vec3& a, const glm::vec3& b, float tolerance = 1e-4f) { return glm::length(a - b) < tolerance; }

// Gives the newest warning or error. The empty string for an empty list keeps back() from being
// called on an empty vector, which would be undefined.
std::string LastError(const Host& h) { return h.context.script_errors.empty() ? "" : h.context.script_errors.back(); }

std::shared_ptr<Material> MaterialNamed(const char* name, glm::vec3 emissive) {
    auto m = std::make_shared<Material>();
    m->name = name;
    m->emissive = emissive;
    return m;
}

// The part carries a material but no mesh, which is enough for tests that look at flags and
// material pointers. Entities given the same shared_ptr share one Material object, and the tests
// rely on that to tell an edited copy from the original.
entt::entity MeshEntity(Scene& scene, const char* name, std::shared_ptr<Material> material, entt::entity parent) {
    const entt::entity e = scene.CreateEntity(name);
    if (parent != entt::null) scene.registry.emplace<Parent>(e, Parent{parent});
    MeshRenderer mesh;
    mesh.parts.push_back(MeshPart{nullptr, std::move(material)});
    scene.registry.emplace<MeshRenderer>(e, std::move(mesh));
    return e;
}

} // namespace

// ---- transforms and the hierarchy

TEST(EntityMembers, TransformsReadBackInScriptAxesAndRefuseWhatIsNoNumber) {
    // Script writes are checked twice: through the component reference t, in engine axes, and by
    // reading the member back in script axes. A sign or swap that is wrong the same way in both
    // directions would pass the second check but not the first.
    Host h;
    const entt::entity crate = h.scene.CreateEntity("Crate");
    h.Start();
    h.SetEntity("crate", crate);
    ASSERT_EQ(h.Run(kNear), "");
    Transform& t = h.scene.registry.get<Transform>(crate);

    // Several angle triples can describe one rotation, so these stay in a range where the same
    // numbers come back.
    for (const char* angles : {"0, 0, 90", "30, -20, 45", "-60, 10, 170"}) {
        ASSERT_EQ(h.Run(std::string("crate.rotation = vec3(") + angles + ")"), "") << angles;
        EXPECT_EQ(h.Eval(std::string("near(crate.rotation, ") + angles + ")"), "true") << angles;
    }
    // Scales swap y and z without a sign; 0 stays invertible.
    ASSERT_EQ(h.Run("crate.scale = vec3(1, 2, 3)"), "");
    EXPECT_TRUE(Near(t.scale, glm::vec3(1, 3, 2)));
    EXPECT_EQ(h.Eval("near(crate.scale, 1, 2, 3)"), "true");
    ASSERT_EQ(h.Run("crate.scale = vec3(0, -2, 1)"), "");
    // Script (0, -2, 1) becomes engine (0, 1, -2), and the 0 is then raised to 1e-6. A negative
    // scale is kept, as a mirrored object can still be inverted.
    EXPECT_TRUE(Near(t.scale, glm::vec3(1e-6f, 1, -2)));

    // Values that are not numbers change nothing.
    const Transform before = t;
    ASSERT_EQ(h.Run("crate.rotation = vec3(0/0, 0, 0) crate.scale = vec3(1/0, 1, 1) crate:move(0/0, 0, 0) "
                    "crate:rotate(0, 1/0, 0)"),
              "");
    // One bad component rejects the whole call: in scale = vec3(1/0, 1, 1) the two good ones are
    // not stored either. The comparison covers the full Transform, so a partly applied rotation or
    // move would show as well.
    EXPECT_TRUE(t == before);

    ASSERT_EQ(h.Run("crate.rotation = vec3(0, 0, 0) crate:move(0, 0, 1)"), "");
    // One unit along script z is one unit along engine y, the vertical axis of both.
    EXPECT_TRUE(Near(t.position, glm::vec3(0, 1, 0)));
    EXPECT_EQ(h.Eval("near(crate.position, 0, 0, 1)"), "true");
    // The identity quaternion is w = 1 with three zeros, so a 1.0 at index 1 shows that the table
    // puts w first.
    EXPECT_EQ(h.Eval("crate.local_rotation[1] .. ' ' .. #crate.local_rotation"), "1.0 4");

    // A turn about the object's own vertical axis, whatever its tilt: its up stays.
    ASSERT_EQ(h.Run("crate.rotation = vec3(90, 0, 0) up, fwd = crate.up, crate.forward crate:rotate(0, 0, 90)"), "");
    // The crate is tipped by 90 degrees about x, so its own up axis lies level. A turn about the
    // world's vertical would swing that axis round; a turn about the crate's own axis leaves it
    // alone and moves forward by 90 degrees, which makes the dot product 0.
    EXPECT_EQ(h.Eval("near(crate.up, up.x, up.y, up.z)"), "true");
    EXPECT_EQ(h.Eval("math.abs(crate.forward:dot(fwd)) < 1e-3"), "true");
}

TEST(EntityMembers, ParentsKeepTheWorldPoseAndNeverMakeALoop) {
    Host h;
    Transform placed;
    placed.position = glm::vec3(5, 0, 0);
    // The parent is both moved and turned, so a reparenting that skips either the offset or the
    // rotation gives a wrong world position.
    placed.rotation = glm::angleAxis(glm::radians(90.0f), glm::vec3(0, 1, 0));
    const entt::entity parent = h.scene.CreateEntity("Parent", placed);
    const entt::entity child = h.scene.CreateEntity("Child");
    h.scene.registry.get<Transform>(child).position = glm::vec3(1, 2, 3);
    const entt::entity grandchild = h.scene.CreateEntity("Grandchild");
    h.scene.registry.emplace<Parent>(grandchild, Parent{child});
    // A part knocked off the grandchild still counts as below it.
    const entt::entity part = h.scene.CreateEntity("Part");
    h.scene.registry.emplace<Parent>(part, Parent{grandchild});
    h.scene.Unparent(part);
    h.Start();
    for (auto [name, e] : {std::pair{"parent", parent}, {"child", child}, {"grandchild", grandchild}, {"part", part}})
        h.SetEntity(name, e);
    ASSERT_EQ(h.Run(kNear), "");

    // Clearing the parent of an entity that has none is allowed and leaves its pose as it was.
    ASSERT_EQ(h.Run("child:set_parent(nil)"), "");
    EXPECT_EQ(h.Eval("near(child.position, 1, -3, 2)"), "true");
    ASSERT_EQ(h.Run("child:set_parent(parent)"), "");
    EXPECT_EQ(h.Eval("child.parent == parent"), "true");
    EXPECT_EQ(h.Eval("near(child.position, 1, -3, 2)"), "true");
    // The world position (1, 2, 3) minus the parent's (5, 0, 0) is (-4, 2, 3), and undoing the 90
    // degree turn gives the local position (-3, 2, -4). The local numbers have to change for the
    // world pose to stay.
    EXPECT_FALSE(Near(h.scene.registry.get<Transform>(child).position, glm::vec3(1, 2, 3)));
    EXPECT_EQ(h.Eval("#parent:children() .. ' ' .. tostring(parent:children()[1] == child)"), "1 true");
    EXPECT_EQ(h.Eval("#grandchild:children()"), "0");
    // The name search goes below direct children and still reaches the detached Part, although
    // children() on Grandchild no longer lists it. The search leaves out the entity it starts
    // from, as the 'Child' case shows.
    EXPECT_EQ(h.Eval("parent:find_child('Part') == part"), "true");
    EXPECT_EQ(h.Eval("parent:find_child('Grandchild') == grandchild"), "true");
    EXPECT_EQ(h.Eval("child:find_child('Child')"), "nil");
    // The expression gives nil if the first comparison holds and Part has no parent; a failed
    // comparison would give false, so one value checks both.
    EXPECT_EQ(h.Eval("grandchild.parent == child and part.parent"), "nil");

    // Under its own descendant: refused with one warning, nothing changed.
    ASSERT_EQ(h.Run("parent:set_parent(grandchild) child:set_parent(child)"), "");
    EXPECT_FALSE(h.scene.registry.all_of<Parent>(parent));
    // One warning comes from each of the two calls: an entity counts as below itself, so
    // child:set_parent(child) is refused like a real loop.
    EXPECT_EQ(h.context.script_errors.size(), 2u);
    EXPECT_EQ(h.context.script_errors[0], "set_parent: Grandchild is below Parent");
    EXPECT_EQ(h.Eval("child.parent == parent"), "true");

    // A loop made before past these members doesn't hang them.
    h.scene.registry.emplace_or_replace<Parent>(parent, Parent{grandchild});
    // Parent, Child and Grandchild now form a ring. A name that doesn't exist forces the search
    // through the whole tree, so it has to remember where it has been or it would not return.
    EXPECT_EQ(h.Eval("parent:find_child('Nothing')"), "nil");
    EXPECT_EQ(h.Eval("#parent:children()"), "1");
    // Both directions meet the ring here: set_parent has to check the ancestors of Child, and
    // hiding Parent has to walk down through its descendants. Neither adds a warning.
    ASSERT_EQ(h.Run("part:set_parent(child) parent.visible = false"), "");
    EXPECT_EQ(h.context.script_errors.size(), 2u);
    ASSERT_EQ(h.Run("grandchild:set_parent(part)"), "");
    // Following parents from Part now leads to Child, Parent and then Grandchild, so putting
    // Grandchild under Part would close another loop.
    EXPECT_EQ(LastError(h), "set_parent: Part is below Grandchild");
}

TEST(EntityMembers, AnAttachedScriptIsLookedForInTheScriptsFolderThenTheLevels) {
    // Each file names where it was found; a relative name is looked for as require looks for a
    // module: the level's scripts folder first, then the level's folder.
    struct Case {
        const char* name;
        std::vector<const char*> files;   // under the level's folder
        const char* found;                // nullptr: refused
    };
    // The case with both files shows that the scripts folder wins. 'scripts/a.lua' has no match at
    // scripts/scripts/a.lua and is found from the level's folder instead. In the last case a.lua
    // does exist, but under other/, and subfolders are not searched.
    const Case cases[] = {
        {"a.lua", {"scripts/a.lua"}, "scripts/a.lua"},
        {"a.lua", {"a.lua"}, "a.lua"},
        {"a.lua", {"a.lua", "scripts/a.lua"}, "scripts/a.lua"},
        {"ai/a.lua", {"ai/a.lua", "scripts/ai/a.lua"}, "scripts/ai/a.lua"},
        {"scripts/a.lua", {"scripts/a.lua"}, "scripts/a.lua"},
        {"a.lua", {"scripts/b.lua", "other/a.lua"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.found ? std::string(" from ") + c.found : std::string(" refused")));
        // A new Host and folder for each case keep a script or file of one case from answering for
        // the next.
        Host h;
        const scripttest::fs::path level = scripttest::FreshFolder() / "level";
        for (const char* file : c.files)
            scripttest::WriteFile(level / file, std::string("function on_start(self) self.name = '") + file + "' end\n");
        // The folders are set before Start and attach_script, since relative names are resolved
        // against them.
        h.scene.level_folder = level.string();
        h.context.game_folder = level.string();
        const entt::entity crate = h.scene.CreateEntity("Crate");
        h.Start();
        h.SetEntity("crate", crate);
        EXPECT_EQ(h.Eval(std::string("crate:attach_script('") + c.name + "')"), c.found ? "true" : "false");
        // The attached script's on_start renames the crate to the path it was written to, so the
        // name tells which candidate ran. A refused script leaves the name alone.
        EXPECT_EQ(h.Eval("crate.name"), c.found ? c.found : "Crate");
        if (!c.found) {
            EXPECT_EQ(LastError(h), std::string("attach_script: can't read ") + c.name);
        }
    }
}

TEST(EntityMembers, PropsCopiesRemovalScriptsAndSeats) {
    Host h;
    const scripttest::fs::path folder = scripttest::FreshFolder();
    scripttest::WriteFile(folder / "levels" / "tick.lua", "function on_start(self) self.name = 'Ticked' end\n");
    // This file lies one level above the game folder. It exists and can be read, so when it is
    // refused further down, the reason is its place and not a missing file.
    scripttest::WriteFile(folder / "secret.lua", "print('outside')\n");
    h.scene.level_folder = (folder / "levels").string();
    h.context.game_folder = (folder / "levels").string();
    const entt::entity crate = h.scene.CreateEntity("Crate");
    // 3 and 4 are the short sides of a 3-4-5 triangle, so this place is exactly 5 from the origin.
    // The distance check at the end gives the car the same position.
    h.scene.registry.get<Transform>(crate).position = glm::vec3(3, 0, -4);
    h.scene.registry.emplace<CustomProps>(crate, CustomProps{R"({"hp": 5, "loot": {"gold": [1, 2]}})"});
    const entt::entity plain = h.scene.CreateEntity("Plain");
    // Text that doesn't parse as JSON has to give an empty table, so that scripts can index props
    // without a check.
    h.scene.registry.emplace<CustomProps>(plain, CustomProps{"{not json"});
    const entt::entity car = h.scene.CreateEntity("Car");
    h.scene.registry.emplace<Vehicle>(car);
    // Level data past the script host's caps: nesting beyond them ends as nil, too many values
    // give no table of them at all.
    const entt::entity deep = h.scene.CreateEntity("Deep");
    h.scene.registry.emplace<CustomProps>(deep, CustomProps{"{\"a\": " + std::string(400, '[') + std::string(400, ']') + "}"});
    std::string many = "{\"a\": [0";
    // With the first 0 this makes 1048577 values in one array, one more than 1 << 20.
    for (int i = 0; i < (1 << 20); ++i) many += ",0";
    const entt::entity huge = h.scene.CreateEntity("Huge");
    h.scene.registry.emplace<CustomProps>(huge, CustomProps{many + "]}"});
    h.Start();
    for (auto [name, e] : {std::pair{"crate", crate}, {"plain", plain}, {"car", car}, {"deep", deep}, {"huge", huge}})
        h.SetEntity(name, e);
    // Too deep and too many end differently: the 400 nested arrays still give a table whose outer
    // levels can be read, while the oversized data gives an empty props table.
    EXPECT_EQ(h.Eval("type(deep.props.a)"), "table");
    EXPECT_EQ(h.Eval("next(huge.props)"), "nil");

    // JSON arrays become Lua tables counted from 1, so gold[2] is the 2 of [1, 2] and the sum is 5
    // + 2 = 7.
    EXPECT_EQ(h.Eval("crate.props.hp + crate.props.loot.gold[2]"), "7");
    // Two reads give the same table. A new one for each read would lose whatever a script had
    // written into it.
    EXPECT_EQ(h.Eval("rawequal(crate.props, crate.props)"), "true");
    EXPECT_EQ(h.Eval("next(plain.props)"), "nil");
    // The car has no CustomProps component and still gets an empty table; nil is kept for an
    // entity that is gone.
    EXPECT_EQ(h.Eval("next(car.props)"), "nil");

    // An attached script starts at once; a second one, a missing file or one outside the game's
    // folders is refused with false.
    EXPECT_EQ(h.Eval("crate:attach_script('tick.lua')"), "true");
    EXPECT_EQ(h.Eval("crate.name"), "Ticked");
    EXPECT_EQ(h.Eval("crate:attach_script('tick.lua')"), "false");
    EXPECT_EQ(h.Eval("plain:attach_script('nope.lua')"), "false");
    EXPECT_EQ(LastError(h), "attach_script: can't read nope.lua");
    // Climbing out with .. is refused, and so is the absolute path below. The warning is the same
    // as for a missing file.
    EXPECT_EQ(h.Eval("plain:attach_script('../secret.lua')"), "false");
    EXPECT_EQ(LastError(h), "attach_script: can't read ../secret.lua");
    EXPECT_EQ(h.Eval("plain:attach_script('" + (folder / "secret.lua").string() + "')"), "false");

    // Seats: a vehicle links, anything else unlinks.
    ASSERT_EQ(h.Run("plain:sit_on(car)"), "");
    ASSERT_TRUE(h.scene.registry.all_of<SeatedOn>(plain));
    EXPECT_EQ(h.scene.registry.get<SeatedOn>(plain).vehicle, car);
    // The crate has no Vehicle component, so sitting on it removes the old link instead of keeping
    // the seat on the car.
    ASSERT_EQ(h.Run("plain:sit_on(crate)"), "");
    EXPECT_FALSE(h.scene.registry.all_of<SeatedOn>(plain));
    ASSERT_EQ(h.Run("plain:sit_on(car) plain:sit_on(nil)"), "");
    EXPECT_FALSE(h.scene.registry.all_of<SeatedOn>(plain));

    // A copy of the tree; a removal waits for the end of the update, and a gone entity counts as
    // standing at the origin.
    EXPECT_EQ(h.Eval("crate:clone().props.hp"), "5");
    // A second destroy in the same update is harmless. The crate stays valid with its props
    // readable until scripts.Update carries out the removal, so script code later in the frame can
    // still use it.
    ASSERT_EQ(h.Run("crate:destroy() crate:destroy()"), "");
    EXPECT_EQ(h.Eval("crate.valid and crate.props.hp"), "5");
    h.scripts.Update(0.016f);
    EXPECT_EQ(h.Eval("crate.valid"), "false");
    // The car stands at the origin here, where a gone entity is counted to be, so both directions
    // give 0. Once the car is moved to (3, 0, -4) the distance is the square root of 9 + 16, which
    // is 5.
    EXPECT_EQ(h.Eval("car:distance_to(crate) .. ' ' .. crate:distance_to(car)"), "0.0 0.0");
    h.scene.registry.get<Transform>(car).position = glm::vec3(3, 0, -4);
    EXPECT_EQ(h.Eval("car:distance_to(crate)"), "5.0");
}

// Every member of an entity that is gone gives its fixed value and changes nothing.
TEST(EntityMembers, GoneEntitiesGiveTheirDeadValues) {
    Host h;
    const entt::entity gone = h.scene.CreateEntity("Gone");
    h.scene.registry.emplace<Light>(gone);
    h.Start();
    h.SetEntity("gone", gone);
    // The entity is destroyed straight in the registry after the script got it, so the Lua
    // variable keeps a handle that no longer names anything. That is the state a script is in when
    // it holds on to a removed object.
    h.scene.registry.destroy(gone);
    // Some of these differ from what a living entity without the component gives: props is nil
    // here but an empty table there. Scale reads as 1 and not 0, and lists come back empty instead
    // of nil, so # still works on them.
    const std::pair<const char*, const char*> cases[] = {
        {"gone.rotation", "vec3(0.000, 0.000, 0.000)"}, {"gone.local_rotation", "nil"},
        {"gone.scale", "vec3(1.000, 1.000, 1.000)"},    {"gone.parent", "nil"},
        {"#gone:children()", "0"},                      {"gone:find_child('Gone')", "nil"},
        {"gone.props", "nil"},                          {"gone:clone()", "nil"},
        {"gone:attach_script('x.lua')", "false"},       {"gone.body_turn", "0.0"},
        {"gone.held", "false"},                         {"gone.net_id", "0"},
        {"gone.visible", "false"},                      {"gone.hidden_from_camera", "false"},
        {"gone:hide_bone_from_camera('Gone')", "false"}, {"gone.cast_shadow", "false"},
        {"gone:material()", "nil"},                     {"gone:set_material_texture('*', nil)", "0"},
        {"gone.light_energy", "0.0"},                   {"gone.light_color", "vec3(0.000, 0.000, 0.000)"},
        {"gone.light_spot_size", "0.0"},                {"gone.mass", "nil"},
        {"gone.velocity", "vec3(0.000, 0.000, 0.000)"}, {"gone.spin", "vec3(0.000, 0.000, 0.000)"},
        {"gone.lock_2d", "false"},                      {"gone:play_animation('Spin', true)", "false"},
        {"gone:crossfade('Spin')", "false"},            {"gone:animation_speed('Spin')", "nil"},
        {"gone:is_playing('Spin')", "false"},           {"#gone:animations()", "0"},
        {"gone.auto_animate", "false"},
    };
    for (const auto& [code, value] : cases) EXPECT_EQ(h.Eval(code), value) << code;
    ASSERT_EQ(h.Run("gone.rotation = vec3(1, 2, 3) gone.scale = vec3(2) gone:move(1, 1, 1) gone:destroy() "
                    "gone:set_parent(nil) gone.visible = true gone:set_material{color = vec3(1)} gone.light_energy = 3"),
              "");
    // Destroying a gone entity must not queue it again, and the writes must stay silent: none of
    // them adds a warning.
    EXPECT_TRUE(h.impl().deferred_entities.empty());
    EXPECT_TRUE(h.context.script_errors.empty());
}

// ---- appearance

TEST(EntityMembers, GroupsShowAndHideTheirMeshesAndReadTheirOwnShadow) {
    Host h;
    const entt::entity group = h.scene.CreateEntity("Group");
    const entt::entity shown = MeshEntity(h.scene, "Shown", MaterialNamed("Paint", glm::vec3(0)), group);
    const entt::entity off = MeshEntity(h.scene, "Off", MaterialNamed("Paint", glm::vec3(0)), group);
    // A mesh the level itself hides has to stay hidden when a script hides and shows the group
    // around it.
    h.scene.registry.get<MeshRenderer>(off).visible = false;  // the level's own choice
    h.scene.registry.emplace<ForestTree>(off);
    h.Start();
    h.SetEntity("group", group);
    h.SetEntity("shown", shown);
    const auto& a = h.scene.registry.get<MeshRenderer>(shown);
    const auto& b = h.scene.registry.get<MeshRenderer>(off);

    EXPECT_EQ(h.Eval("group.visible"), "true");
    // Visibility of a group is answered from the meshes below it, but cast_shadow reads the
    // entity's own mesh. The group has none and gives false although Shown casts a shadow.
    EXPECT_EQ(h.Eval("tostring(group.cast_shadow) .. ' ' .. tostring(shown.cast_shadow)"), "false true");
    ASSERT_EQ(h.Run("group.visible = false"), "");
    EXPECT_EQ(h.Eval("group.visible"), "false");
    // Hiding sets the hidden mark on meshes that were visible. Off was invisible already and gets
    // no mark, which is how showing the group later knows to leave it alone.
    EXPECT_TRUE(!a.visible && a.hidden && !b.visible && !b.hidden);
    ASSERT_EQ(h.Run("group.visible = true"), "");
    EXPECT_TRUE(a.visible && !a.hidden && !b.visible);
    ASSERT_EQ(h.Run("group:set_visible_tree(false) group:set_visible_tree(true)"), "");
    EXPECT_TRUE(a.visible && !b.visible);

    const int revision = h.scene.forest_revision;
    ASSERT_EQ(h.Run("group.cast_shadow = false group.hidden_from_camera = true"), "");
    // Unlike visibility, these two flags go to each mesh below, including the one the level hides.
    EXPECT_TRUE(!a.cast_shadows && !b.cast_shadows && a.hidden_from_camera && b.hidden_from_camera);
    EXPECT_FALSE(h.scene.registry.get<ForestTree>(off).cast_shadows);
    // ForestTree has a shadow flag of its own that has to follow the mesh's. The change is
    // announced through forest_revision, which goes up by one for the two writes together.
    EXPECT_EQ(h.scene.forest_revision, revision + 1);
    EXPECT_EQ(h.Eval("group.hidden_from_camera"), "true");
}

TEST(EntityMembers, MaterialEditsGoToCopiesWithTheirClampsAndComeBack) {
    Host h;
    const auto red = MaterialNamed("Red", glm::vec3(1, 0, 0));
    // These three values are set by hand so that the later cases can tell a return to the
    // material's own values from a return to fixed defaults.
    red->alpha_mode = 1;
    red->transmission = 0.2f;
    red->ior = 1.4f;
    const auto white = MaterialNamed("White", glm::vec3(1, 1, 1));
    const entt::entity group = h.scene.CreateEntity("Group");
    const entt::entity a = MeshEntity(h.scene, "A", red, group);
    const entt::entity b = MeshEntity(h.scene, "B", white, group);
    // A level of detail of its own, sharing the red material.
    MeshLod lod;
    // Red is used by A and by this level of detail, so an edit through the group has to reach lods
    // as well as parts, or the object would change its look with distance.
    lod.parts.push_back(MeshPart{nullptr, red});
    h.scene.registry.get<MeshRenderer>(b).lods.push_back(lod);
    h.Start();
    h.SetEntity("group", group);
    h.SetEntity("a", a);
    // The material is looked up anew on each call, because edits and resets replace the pointer
    // held by the part. An index of -1 means the base parts, others pick a level of detail.
    const auto material = [&](entt::entity e, int lod_index = -1) -> Material& {
        auto& mesh = h.scene.registry.get<MeshRenderer>(e);
        return *(lod_index < 0 ? mesh.parts[0] : mesh.lods[lod_index].parts[0]).material;
    };

    ASSERT_EQ(h.Run("group:set_material{strength = 2}"), "");
    EXPECT_TRUE(Near(material(a).emissive, glm::vec3(2, 0, 0)));
    // Strength is the length of the emissive vector, and its direction is kept. White has length
    // sqrt(3), so scaling it to 2 gives 2 / sqrt(3), about 1.155, in each channel. A plain
    // multiplication would have given 2.
    EXPECT_TRUE(Near(material(b).emissive, glm::vec3(2.0f / std::sqrt(3.0f))));
    EXPECT_TRUE(Near(red->emissive, glm::vec3(1, 0, 0)));  // the level's material is untouched
    // Reading splits the stored (2, 0, 0) back into a strength of 2 and the colour (1, 0, 0).
    EXPECT_EQ(h.Eval("a:material().strength .. ' ' .. tostring(a:material().emission)"), "2.0 vec3(1.000, 0.000, 0.000)");
    EXPECT_EQ(h.Eval("group:material().name"), "Red");

    const struct {
        const char* options;
        float alpha;
        int mode;
        float transmission, ior;
    } cases[] = {
        {"alpha = 0.5", 0.5f, 2, 0.2f, 1.4f},
        {"alpha = 1", 1.0f, 1, 0.2f, 1.4f},
        {"alpha = -3", 0.0f, 2, 0.2f, 1.4f},
        {"distort = 0.5", 0.0f, 2, 0.5f, 1.11f},
        {"distort = 0", 0.0f, 2, 0.2f, 1.4f},
        {"alpha = 'x', distort = 0/0", 0.0f, 2, 0.2f, 1.4f},
    };
    // The rows build on each other, so alpha stays 0 through the distort rows. Alpha below 1
    // switches the mode to 2, and alpha 1 gives back the material's own mode 1. Distort 0.5 sets
    // transmission and ior, and 0 restores 0.2 and 1.4. A string or NaN leaves its value as it
    // was.
    for (const auto& c : cases) {
        ASSERT_EQ(h.Run(std::string("a:set_material{") + c.options + "}"), "") << c.options;
        const Material& m = material(a);
        EXPECT_FLOAT_EQ(m.base_color.a, c.alpha) << c.options;
        EXPECT_EQ(m.alpha_mode, c.mode) << c.options;
        EXPECT_NEAR(m.transmission, c.transmission, 1e-5f) << c.options;
        EXPECT_NEAR(m.ior, c.ior, 1e-5f) << c.options;
    }
    ASSERT_EQ(h.Run("group:set_material{color = vec3(0, 0, 1), metallic = 4, sheen = vec3(-1, 0.5, 2), "
                    "roughness = -1, subsurface_radius = -2, thin_color = vec3(0.5)}"),
              "");
    // Setting a colour replaces red, green and blue and keeps alpha. This copy was not part of the
    // alpha rows and still has 1, while A's copy keeps its 0, as a check further down shows.
    EXPECT_EQ(material(b, 0).base_color, glm::vec4(0, 0, 1, 1));
    EXPECT_EQ(material(a).metallic, 4.0f) << "stored as given";
    EXPECT_EQ(material(a).roughness, -1.0f);
    // Sheen is cut off below 0 but not above 1: (-1, 0.5, 2) is stored as (0, 0.5, 2).
    EXPECT_EQ(material(a).sheen_color, glm::vec3(0, 0.5f, 2));
    EXPECT_EQ(material(a).subsurface_radius, 0.0f);

    // Nothing matched: nothing changes; no target: the matched take back colour and emission.
    EXPECT_EQ(h.Eval("group:set_material_texture('Nothing', nil)"), "0");
    EXPECT_EQ(material(a).base_color, glm::vec4(0, 0, 1, 0));
    // The two matches are A's part and B's level of detail, both copies of Red. B's base part is
    // White and keeps its blue.
    EXPECT_EQ(h.Eval("group:set_material_texture('Red', nil)"), "2");
    EXPECT_EQ(material(a).base_color, red->base_color);
    EXPECT_EQ(material(b, 0).base_color, red->base_color);
    EXPECT_EQ(material(b).base_color, glm::vec4(0, 0, 1, 1));

    ASSERT_EQ(h.Run("group:reset_material()"), "");
    // The comparison is between pointers: a reset puts the level's own Material objects back
    // instead of copying their values into the edited ones. The MaterialOverride component goes
    // with it, so no old edit is left to be applied later.
    EXPECT_EQ(h.scene.registry.get<MeshRenderer>(a).parts[0].material, red);
    EXPECT_EQ(h.scene.registry.get<MeshRenderer>(b).parts[0].material, white);
    EXPECT_EQ(h.scene.registry.get<MeshRenderer>(b).lods[0].parts[0].material, red);
    EXPECT_FALSE(h.scene.registry.all_of<MaterialOverride>(b));
}

TEST(EntityMembers, RenderTargetsShowOnMatchedMaterialsAndMoveBetweenTargets) {
    Host h;
    const auto screen = MaterialNamed("Screen", glm::vec3(0));
    // An alpha other than 1 shows that the picture replaces the colour but keeps the material's
    // transparency.
    screen->base_color = glm::vec4(0.5f, 0.5f, 0.5f, 0.8f);
    const entt::entity tv = h.scene.CreateEntity("TV");
    const entt::entity left = MeshEntity(h.scene, "Left", screen, tv);
    const entt::entity right = MeshEntity(h.scene, "Right", screen, tv);
    MeshEntity(h.scene, "Frame", MaterialNamed("Frame", glm::vec3(0)), tv);
    auto first = std::make_shared<RenderTargetView>();
    auto second = std::make_shared<RenderTargetView>();
    second->brightness = 3.0f;
    h.context.render_targets = {first, second};

    first->brightness = 2.0f;
    // This calls the function directly, without a running script. The two screens match by
    // material name; Frame's material doesn't.
    EXPECT_EQ(ShowTargetOnMaterials(h.context, tv, "Screen", first.get(), false), 2);
    // The reference is to the edited copy on Left and is used until the end of the test, so the
    // later calls have to change that copy in place.
    const Material& shown = *h.scene.registry.get<MeshRenderer>(left).parts[0].material;
    EXPECT_EQ(shown.emissive, glm::vec3(2.0f));
    // Unlit, the base colour goes black and the picture is carried by emission, whose level is the
    // target's brightness of 2.
    EXPECT_EQ(shown.base_color, glm::vec4(0, 0, 0, 0.8f));
    EXPECT_EQ(first->display_materials.size(), 2u);
    // The list is expected in rising entity order, so the expected value is sorted instead of
    // relying on the order of creation.
    EXPECT_EQ(first->display_entities, (std::vector<entt::entity>{std::min(left, right), std::max(left, right)}));

    // Onto another target, lit: off the first one's list.
    EXPECT_EQ(ShowTargetOnMaterials(h.context, tv, "Screen", second.get(), true), 2);
    // A material shows one target at a time. If it stayed on the first target's list, both would
    // go on treating it as their display.
    EXPECT_TRUE(first->display_materials.empty());
    EXPECT_EQ(second->display_materials.size(), 2u);
    EXPECT_EQ(shown.emissive, glm::vec3(3.0f));
    // The star matches any name, so Frame is counted as the third. A null target takes the
    // materials off the second target's list and gives back their original colours.
    EXPECT_EQ(ShowTargetOnMaterials(h.context, tv, "*", nullptr, false), 3);
    EXPECT_TRUE(second->display_materials.empty());
    EXPECT_EQ(shown.base_color, screen->base_color);
}

TEST(EntityMembers, BonesHiddenFromTheOwnCameraAndLamps) {
    Host h;
    const entt::entity body = h.scene.CreateEntity("Body");
    const entt::entity head = h.scene.CreateEntity("Head");
    h.scene.registry.emplace<Parent>(head, Parent{body});
    const entt::entity lamp = h.scene.CreateEntity("Lamp");
    h.scene.registry.emplace<Light>(lamp);
    h.Start();
    h.SetEntity("body", body);
    h.SetEntity("lamp", lamp);

    // The result says whether the bone was found, not whether anything changed: showing a bone
    // that was not hidden still gives true.
    EXPECT_EQ(h.Eval("body:hide_bone_from_camera('Head', false)"), "true");
    EXPECT_EQ(h.Eval("body:hide_bone_from_camera('Head')"), "true");
    EXPECT_TRUE(h.scene.registry.all_of<CameraHiddenBone>(head));
    EXPECT_EQ(h.Eval("body:hide_bone_from_camera('Head', false)"), "true");
    EXPECT_FALSE(h.scene.registry.all_of<CameraHiddenBone>(head));
    EXPECT_EQ(h.Eval("body:hide_bone_from_camera('Nose')"), "false");
    // An unknown bone gives false and also a warning that names it, so a misspelt name in a level
    // script can be traced.
    EXPECT_EQ(LastError(h), "hide_bone_from_camera: no bone named \"Nose\" under it");

    ASSERT_EQ(h.Run("lamp.light_energy = -5 lamp.light_color = vec3(-1, 0.5, 2)"), "");
    EXPECT_EQ(h.Eval("lamp.light_energy"), "0.0");
    // The negative channel is raised to 0, but 2 is kept: light colours may go above 1.
    EXPECT_EQ(h.Eval("lamp.light_color"), "vec3(0.000, 0.500, 2.000)");
    EXPECT_EQ(h.Eval("math.floor(lamp.light_spot_size + 0.5)"), "90");
    ASSERT_EQ(h.Run("lamp.light_energy = 0/0 lamp.light_energy = 4"), "");
    EXPECT_EQ(h.scene.registry.get<Light>(lamp).intensity, 4.0f);
    // The body has no Light, and reading gives the same 0.0 as a lamp that is off.
    EXPECT_EQ(h.Eval("body.light_energy"), "0.0");
}

// ---- physics bodies

namespace {

// A static floor and a 2 kg crate that hangs clear of it: the crate is centred at height 1 with a
// half size of 0.25, and the floor's top is at 0. No contact disturbs the velocities the test
// sets.
struct BodyLevel : Host {
    PhysicsWorld physics;
    entt::entity floor, crate;

    BodyLevel() {
        GlRendererActive = false;
        floor = test::AddBoxEntity(scene, "Floor", {0, -0.5f, 0}, {20, 0.5f, 20}, BodyMotion::Static);
        test::BoxBody heavy;
        heavy.mass = 2.0f;
        crate = test::AddBoxEntity(scene, "Crate", {0, 1, 0}, glm::vec3(0.25f), BodyMotion::Dynamic, heavy);
        // Without gravity a velocity read back is the one that was written. It is set before
        // BuildLevel and Start so that it holds from the beginning.
        scene.environment.gravity = glm::vec3(0.0f);
        scene.UpdateWorldTransforms();
        physics.BuildLevel(scene);
        context.physics = &physics;
        Start();
        SetEntity("floor", floor);
        SetEntity("crate", crate);
    }
};

} // namespace

TEST(EntityMembers, BodiesTakeVelocitiesSpinsPushesAndLocksInScriptAxes) {
    BodyLevel h;
    ASSERT_EQ(h.Run(kNear), "");
    EXPECT_EQ(h.Eval("crate.mass"), "2.0");
    // A static body has no mass to report, so the floor gives nil and not 0.
    EXPECT_EQ(h.Eval("floor.mass"), "nil");

    ASSERT_EQ(h.Run("crate.velocity = vec3(1, 2, 3)"), "");
    EXPECT_TRUE(Near(h.physics.GetVelocity(h.crate), glm::vec3(1, 3, -2)));
    EXPECT_EQ(h.Eval("near(crate.velocity, 1, 2, 3)"), "true");
    ASSERT_EQ(h.Run("crate.velocity = vec3(0/0, 0, 0) crate:impulse(0, 0, 2)"), "");
    // The NaN velocity is dropped and the old (1, 3, -2) stays. The impulse of 2 along script z on
    // a mass of 2 adds 1 to engine y, which gives 4; had the NaN been stored, the result would be
    // NaN too.
    EXPECT_TRUE(Near(h.physics.GetVelocity(h.crate), glm::vec3(1, 4, -2)));

    ASSERT_EQ(h.Run("crate.spin = vec3(0, 0, 90)"), "");
    // Scripts give spin in degrees per second and the body takes radians: 90 about script z is
    // half of pi about engine y.
    EXPECT_TRUE(Near(h.physics.GetAngularVelocity(h.crate), glm::vec3(0, glm::half_pi<float>(), 0)));
    EXPECT_EQ(h.Eval("near(crate.spin, 0, 0, 90)"), "true");

    // True is short for "plane", while false and 'off' both read back as false. A number or an
    // unknown word also leaves the crate unlocked. The rows run on one crate, so each has to
    // replace the lock before it.
    const std::pair<const char*, const char*> locks[] = {
        {"true", "plane"}, {"'top_fixed'", "top_fixed"}, {"'off'", "false"}, {"'fixed'", "fixed"},
        {"false", "false"}, {"'top'", "top"}, {"3", "false"}, {"'sideways'", "false"},
    };
    for (const auto& [value, read] : locks) {
        ASSERT_EQ(h.Run(std::string("crate.lock_2d = ") + value), "") << value;
        EXPECT_EQ(h.Eval("crate.lock_2d"), read) << value;
    }
    // Comparing the whole list shows that the unknown word gives one warning and that the number 3
    // is turned down silently.
    EXPECT_EQ(h.context.script_errors,
              std::vector<std::string>{
                  "lock_2d: use \"plane\", \"fixed\", \"top\", \"top_fixed\" or false, not \"sideways\""});

    ASSERT_EQ(h.Run("crate:set_physics(false)"), "");
    EXPECT_FALSE(h.physics.IsBodyEnabled(h.crate));
    ASSERT_EQ(h.Run("crate:set_physics(true)"), "");
    EXPECT_TRUE(h.physics.IsBodyEnabled(h.crate));
    EXPECT_EQ(h.Eval("crate.held"), "false");
    // Held is not stored on the entity: it compares the crate with the one entity the physics
    // world is holding.
    h.physics.held_entity = h.crate;
    EXPECT_EQ(h.Eval("crate.held"), "true");
}

// ---- clips and character animation

namespace {

// An object with three clips that turn it: Spin lasts half a second, Idle and Walk a second.
struct ClipLevel : Host {
    entt::entity spinner, mover;

    // Adds a clip with one rotation channel that goes from no turn to 90 degrees about engine y.
    // Quaternions are written x, y, z, w here, as the first key (0, 0, 0, 1) shows. The channel's
    // target decides whose clip it is, and the script members pick clips by that.
    void AddClip(const char* name, float seconds, entt::entity target) {
        Clip clip;
        clip.name = name;
        clip.duration = seconds;
        Clip::Channel channel;
        channel.target = target;
        channel.path = Clip::Path::Rotation;
        channel.times = {0.0f, seconds};
        channel.values = {{0, 0, 0, 1}, {0, 0.7071f, 0, 0.7071f}};
        clip.channels.push_back(channel);
        scene.clips.push_back(clip);
    }

    ClipLevel() {
        spinner = scene.CreateEntity("Spinner");
        mover = scene.CreateEntity("Mover");
        AddClip("Spin", 0.5f, spinner);
        AddClip("Idle", 1.0f, spinner);
        AddClip("Walk", 1.0f, mover);
        Start();
        SetEntity("spinner", spinner);
        SetEntity("mover", mover);
    }

    const PlayingClip* Playing(const char* name) const {
        // A clip that is fading out can still be in the list with a target of 0, and it doesn't
        // count here. The result points into the vector scene.playing, so it must not be used
        // after another clip has been started.
        for (const PlayingClip& p : scene.playing)
            if (scene.clips[p.clip].name == name && p.target > 0.0f) return &p;
        return nullptr;
    }
};

} // namespace

TEST(EntityMembers, ClipsCrossfadeTimeAndStopOnTheirOwnObject) {
    ClipLevel h;
    EXPECT_EQ(h.Eval("spinner:crossfade('Idle')"), "true");
    const PlayingClip* idle = h.Playing("Idle");
    ASSERT_NE(idle, nullptr);
    EXPECT_TRUE(idle->loop);
    // The default fade is 0.3 seconds, kept as a rate of 1 / 0.3 per second. Looping is the
    // default for a crossfade as well.
    EXPECT_NEAR(idle->fade_rate, 1.0f / 0.3f, 1e-4f);
    EXPECT_EQ(h.Eval("spinner:crossfade('Walk')"), "false");  // another object's clip
    EXPECT_EQ(h.Eval("spinner:is_playing('Idle') and not mover:is_playing('Idle')"), "true");
    EXPECT_EQ(h.Eval("spinner:animation_speed('Idle')"), "1.0");
    EXPECT_EQ(h.Eval("spinner:animation_speed('Idle', 2)"), "true");
    EXPECT_EQ(h.Eval("spinner:animation_speed('Idle')"), "2.0");
    // For a clip that isn't playing, reading the speed gives nil and setting it gives false, so a
    // script can tell that nothing was changed.
    EXPECT_EQ(h.Eval("spinner:animation_speed('Spin')"), "nil");
    EXPECT_EQ(h.Eval("spinner:animation_speed('Spin', 2)"), "false");
    EXPECT_EQ(h.Eval("table.concat(spinner:animations(), ' ')"), "Spin Idle");
    EXPECT_EQ(h.Eval("table.concat(mover:animations(), ' ')"), "Walk");
    ASSERT_EQ(h.Run("spinner:stop_animation('Idle')"), "");
    EXPECT_EQ(h.Eval("spinner:is_playing('Idle')"), "false");
    ASSERT_EQ(h.Run("spinner:crossfade('Idle', 0, false) spinner:stop_animation('Idle', 0.5)"), "");
    ASSERT_NE(h.scene.playing.size(), 0u);
    // The rate is the inverse of the fade time given to stop_animation: 1 / 0.5 = 2. The entry is
    // still in the list, because a stopped clip fades out before it leaves.
    EXPECT_NEAR(h.scene.playing.back().fade_rate, 2.0f, 1e-4f);
}

TEST(EntityMembers, AOneShotChainsItsNextClipUntilAnotherPlayReplacesIt) {
    ClipLevel h;
    EXPECT_EQ(h.Eval("spinner:play_animation('Spin', {next = 'Idle'})"), "true");
    // The follow-up waits in a queue of the script host, with a default fade of 0.25 seconds,
    // until the first clip is over.
    ASSERT_EQ(h.impl().follow_up_animations.size(), 1u);
    EXPECT_EQ(h.impl().follow_up_animations[0].next, "Idle");
    EXPECT_FLOAT_EQ(h.impl().follow_up_animations[0].fade, 0.25f);
    h.scripts.Update(0.016f);
    EXPECT_EQ(h.Playing("Idle"), nullptr);  // Spin still plays
    // Clip time moves on in UpdateAnimations, not in scripts.Update. 0.6 seconds takes Spin past
    // its 0.5, and the scripts.Update after it finds the clip finished and starts Idle.
    h.scene.UpdateAnimations(0.6f);
    h.scripts.Update(0.016f);
    const PlayingClip* idle = h.Playing("Idle");
    ASSERT_NE(idle, nullptr);
    EXPECT_TRUE(idle->loop);
    // The fade of 0.25 seconds becomes a rate of 4, and the queue is emptied so that the chain
    // doesn't fire twice.
    EXPECT_FLOAT_EQ(idle->fade_rate, 4.0f);
    EXPECT_TRUE(h.impl().follow_up_animations.empty());

    // A second play before the end: no chain; a looping clip or an unknown one never chains.
    const std::pair<const char*, size_t> plays[] = {
        {"spinner:play_animation('Spin', {next = 'Idle', fade = 0.5}) ", 1},
        {"spinner:play_animation('Spin', {fade = 0.1})", 0},
        {"spinner:play_animation('Spin', {next = 'Idle', loop = true})", 0},
        {"spinner:play_animation('Nothing', {next = 'Idle'})", 0},
        {"mover:play_animation('Walk', {next = ''})", 0},
    };
    // The order matters: the first row leaves one entry behind, and the second has to remove it by
    // playing the same clip again. An empty next name queues nothing either.
    for (const auto& [code, queued] : plays) {
        ASSERT_EQ(h.Run(code), "") << code;
        EXPECT_EQ(h.impl().follow_up_animations.size(), queued) << code;
    }
    EXPECT_EQ(h.Eval("spinner:play_animation('Idle', true, 2)"), "true");
    ASSERT_NE(h.Playing("Idle"), nullptr);
    EXPECT_TRUE(h.Playing("Idle")->loop);
    EXPECT_FLOAT_EQ(h.Playing("Idle")->speed, 2.0f);
    // When the second argument is a table, the speed 2 after it is ignored and the clip runs at
    // 1.0. The positional speed counts in the short form with true, as tested just above.
    EXPECT_EQ(h.Eval("spinner:play_animation('Idle', {loop = true}, 2) and spinner:animation_speed('Idle')"), "1.0");
}

// The clip a running motion matcher of an ancestor plays counts as playing.
TEST(EntityMembers, MotionMatchersOfAncestorsAnswerIsPlaying) {
    ClipLevel h;
    const entt::entity rider = h.scene.CreateEntity("Rider");
    // The matcher sits on the parent while the question is put to the child, so is_playing has to
    // look up the hierarchy.
    h.scene.registry.emplace<Parent>(h.spinner, Parent{rider});
    MotionMatcher& matcher = h.scene.registry.emplace<MotionMatcher>(rider);
    matcher.clip_name = "Jog";
    EXPECT_EQ(h.Eval("spinner:is_playing('Jog')"), "false");  // no database: it isn't running
    matcher.built = true;
    EXPECT_EQ(h.Eval("spinner:is_playing('Jog')"), "true");
    EXPECT_EQ(h.Eval("spinner:is_playing('Run')"), "false");
    // A suspended matcher still has its database and clip name, but it no longer counts as
    // playing.
    matcher.suspended = true;
    EXPECT_EQ(h.Eval("spinner:is_playing('Jog')"), "false");
}

TEST(EntityMembers, CharacterAnimationTakesItsClipsSpeedsAndBands) {
    ClipLevel h;
    ASSERT_EQ(h.Run("mover:animate_character{idle = 'Idle', walk = 'Walk', run = 5, walk_speed = 2, "
                    "bands = {{'Walk', 0.05}, 'bad', {'Run', 3}, {1, 2}, {'Sprint', 0/0}}}"),
              "");
    const CharacterAnimation& anim = h.scene.registry.get<CharacterAnimation>(h.mover);
    EXPECT_EQ(anim.idle, "Idle");
    EXPECT_EQ(anim.walk, "Walk");
    // The 5 is not a string and is not turned into "5": the name stays empty. The run speed was
    // not given and keeps its default of 4.
    EXPECT_EQ(anim.run, "");
    EXPECT_EQ(anim.walk_speed, 2.0f);
    EXPECT_EQ(anim.run_speed, 4.0f);
    // Two of the five bands survive. 'bad' is not a table, {1, 2} has no string for a name, and
    // Sprint's value is NaN. Walk's 0.05 is raised to 0.1.
    ASSERT_EQ(anim.bands.size(), 2u);
    EXPECT_EQ(anim.bands[0].name, "Walk");
    EXPECT_FLOAT_EQ(anim.bands[0].value, 0.1f);
    EXPECT_EQ(anim.bands[1].name, "Run");
    EXPECT_TRUE(anim.auto_animate);

    // A current clip is put in by hand so that there is something to clear. Switching auto_animate
    // off has to empty it, or a name from before the pause would be left standing.
    h.scene.registry.get<CharacterAnimation>(h.mover).current = "Walk";
    ASSERT_EQ(h.Run("mover.auto_animate = false spinner.auto_animate = true"), "");
    EXPECT_FALSE(anim.auto_animate);
    EXPECT_EQ(anim.current, "");
    // The spinner has no CharacterAnimation, so setting auto_animate to true does not create one
    // and it reads as false.
    EXPECT_EQ(h.Eval("tostring(mover.auto_animate) .. ' ' .. tostring(spinner.auto_animate)"), "false false");
}
