// Slicing from scripts: the pieces, their names, measures, masses and velocities, the one slice
// a frame, the refusals, the gathered world meshes and the cap materials.
#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include "ScriptTestHost.h"
#include "physics/CutParts.h"
#include "physics/PhysicsWorld.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "scene/components/Physics.h"
#include "scene/NodeExtras.h"
#include "script/BindingHelpers.h"
#include "../scene/BoxEntity.h"

using namespace kx;
using scripttest::Host;

namespace {

// A level with two dynamic boxes to cut and a static one that is there for its material. The
// entities are in place and their world transforms updated before the physics level is built, and
// the script globals are set after Start.
struct SliceLevel : Host {
    PhysicsWorld physics;
    entt::entity faller, crate, swatch;
    std::shared_ptr<Material> cap_red = std::make_shared<Material>();

    SliceLevel() {
        GlRendererActive = false;
        // A cube with half extents of 0.5 centred at height 3, so it spans 2.5 to 3.5 and holds 1
        // cubic metre at mass 10. In scripts that height is z, which is why the tests cut at z =
        // 3.
        faller = test::AddBoxEntity(scene, "Faller", {0, 3, 0}, glm::vec3(0.5f), BodyMotion::Dynamic,
                                    {BodyShape::Box, 10.0f});
        crate = test::AddBoxEntity(scene, "Crate", {3, 0.5f, 0}, glm::vec3(0.5f), BodyMotion::Dynamic,
                                   {BodyShape::Box, 4.0f});
        cap_red->name = "CapRed";
        swatch = test::AddBoxEntity(scene, "Swatch", {-3, 0.5f, 0}, glm::vec3(0.2f), BodyMotion::Static);
        // A cap material given by name is looked up among the level's materials, so some mesh in
        // the scene has to carry it.
        scene.registry.get<MeshRenderer>(swatch).parts[0].material = cap_red;
        scene.UpdateWorldTransforms();
        physics.BuildLevel(scene);
        context.physics = &physics;
        Start();
        SetEntity("faller", faller);
        SetEntity("crate", crate);
    }
};

TEST(Slicing, ACubeBecomesTwoMeasuredCappedHalvesSharingItsMassAndVelocity) {
    SliceLevel level;
    level.physics.SetVelocity(level.faller, glm::vec3(1.0f, -2.0f, 0.0f));
    // The plane passes through the cube's centre, so each half should measure 0.5 and the cut face
    // 1 by 1. The normal has length 2 on purpose: a slice has to use its direction alone.
    ASSERT_EQ(level.Run(R"(
        done = nil
        a, b, extras = faller:slice{point = vec3(0, 0, 3), normal = vec3(0, 0, 2), cap_material = "CapRed",
                                    on_done = function(p, q, r) done = {p, q, r} end}
        info = a:cut_info()
        stats = slice_stats()
    )"), "");
    EXPECT_EQ(level.Eval("a"), "Entity(Faller_slice1)");
    EXPECT_EQ(level.Eval("b"), "Entity(Faller_slice2)");
    EXPECT_EQ(level.Eval("#extras"), "0");
    // The frame's first slice runs inside the call, so on_done has already fired when slice
    // returns, with the same two pieces and the same extras table.
    EXPECT_EQ(level.Eval("done[1] == a and done[2] == b and done[3] == extras"), "true");
    EXPECT_EQ(level.Eval("math.abs(a.volume - 0.5) < 1e-4 and math.abs(b.volume - 0.5) < 1e-4"), "true");
    EXPECT_EQ(level.Eval("math.abs(a.cut_area - 1) < 1e-4"), "true");
    EXPECT_EQ(level.Eval("math.abs(info.area - 1) < 1e-4 and info.spread < 1e-6"), "true");
    // The first piece lies on the side the normal points to, here the upper one. Its cut face
    // looks out of the piece, against the normal given, so z is -1; it has unit length although
    // the input did not.
    EXPECT_EQ(level.Eval("math.abs(info.normal.z + 1) < 1e-6 and math.abs(info.normal.x) + math.abs(info.normal.y) < 1e-6"), "true");
    EXPECT_EQ(level.Eval("a.position.z > b.position.z"), "true");
    // Each side came out as one connected island, and the plane crossed the surface in a single
    // closed loop.
    EXPECT_EQ(level.Eval("stats.count == 1 and stats.islands == 2 and stats.queued == 0 and stats.loops == 1"), "true");
    EXPECT_EQ(level.Eval("stats.triangles"), "12");

    const entt::entity upper = level.scene.FindEntity("Faller_slice1");
    // Mass is shared out by volume: 10 × 0.5 / 1 = 5.
    EXPECT_NEAR(level.physics.GetMass(upper), 5.0f, 1e-3f);
    const glm::vec3 velocity = level.physics.GetVelocity(upper);
    EXPECT_NEAR(velocity.x, 1.0f, 1e-4f);
    EXPECT_NEAR(velocity.y, -2.0f, 1e-4f);
    // The cut faces are drawn with the level's own material, shared.
    const MeshRenderer& renderer = level.scene.registry.get<MeshRenderer>(upper);
    // The cap is the last part of a piece's renderer. Comparing pointers shows that the material
    // was shared, not copied.
    EXPECT_EQ(renderer.parts.back().material, level.cap_red);
    // The cube is hidden at once, without a body, and gone once the update has drained.
    const MeshRenderer& cube = level.scene.registry.get<MeshRenderer>(level.faller);
    EXPECT_FALSE(cube.visible);
    EXPECT_TRUE(cube.hidden);
    EXPECT_FALSE(level.physics.HasBody(level.faller));
}

TEST(Slicing, OneSliceAFrameAndTheOthersWaitInOrder) {
    SliceLevel level;
    // The first call uses up this frame's slice. The second names an object that is already cut
    // and the third has no normal, so both are refused at once and never reach the queue. The last
    // three wait, which makes queued 3, even though two of them name the same crate: whether a
    // target can still be cut is decided when its turn comes.
    ASSERT_EQ(level.Run(R"(
        order = {}
        a, b = faller:slice{point = vec3(0, 0, 3), normal = vec3(0, 0, 1)}
        again = {faller:slice{point = vec3(0, 0, 3), normal = vec3(0, 0, 1)}}
        no_normal = {crate:slice{point = vec3(3, 0, 0.5)}}
        q1 = {crate:slice{point = vec3(3, 0, 0.5), normal = vec3(0, 0, 1),
                          on_done = function(p, q) order[#order + 1] = tostring(p) .. " " .. tostring(q) end}}
        gone = {crate:slice{point = vec3(3, 0, 0.5), normal = vec3(0, 0, 1),
                            on_done = function(p) order[#order + 1] = "refused " .. tostring(p) end}}
        q2 = {a:slice{point = vec3(0, 0, 3.25), normal = vec3(0, 0, 1),
                      on_done = function(p, q) order[#order + 1] = tostring(p) .. " " .. tostring(q) end}}
        waiting = slice_stats().queued
    )"), "");
    EXPECT_EQ(level.Eval("#again + #no_normal"), "0");
    // A waiting slice returns nil and the word 'queued', which lets a script tell it from a
    // refusal.
    EXPECT_EQ(level.Eval("q1[1] == nil and q1[2] == 'queued' and q1[3] == nil"), "true");
    EXPECT_EQ(level.Eval("waiting"), "3");
    EXPECT_EQ(level.Eval("#order"), "0");
    level.scripts.Update(0.016f);
    // Piece numbers run on through the level instead of starting again for each object: the faller
    // took 1 and 2, so the crate gets 3 and 4.
    EXPECT_EQ(level.Eval("order[1]"), "Entity(Crate_slice3) Entity(Crate_slice4)");
    EXPECT_EQ(level.Eval("#order"), "1");
    // The cut object stays in the registry, hidden, until an update removes it.
    EXPECT_FALSE(level.scene.registry.valid(level.faller));
    level.scripts.Update(0.016f);
    // The next request finds the crate already cut: its on_done hears of it, and it does not use
    // up the frame, so the upper half is sliced in the same update.
    EXPECT_EQ(level.Eval("order[2]"), "refused nil");
    // The upper half spans 3 to 3.5 and is cut in its middle at 3.25. Its pieces are named after
    // Faller, not Faller_slice1, because the earlier suffix is dropped first.
    EXPECT_EQ(level.Eval("order[3]"), "Entity(Faller_slice5) Entity(Faller_slice6)");
    // Refusals are not counted: the three are the faller, the crate and the faller's upper half.
    EXPECT_EQ(level.Eval("slice_stats().count"), "3");
}

TEST(Slicing, RefusedSlicesChangeNothing) {
    SliceLevel level;
    // The swatch has a drawable mesh like the others, so the Template component is what gets it
    // refused.
    level.scene.registry.emplace<Template>(level.swatch);
    level.SetEntity("swatch", level.swatch);
    // The cube ends at height 3.5. A plane at 10 misses it, and one at 3.45 leaves a slab of 0.05
    // × 1 × 1 = 0.05, under the 0.1 asked for. In Lua 0/0 is a NaN and 1/0 is infinity, so neither
    // raises an error by itself.
    struct Case {
        const char* name;
        const char* call;
    } cases[] = {
        {"a plane that misses", "faller:slice{point = vec3(0, 0, 10), normal = vec3(0, 0, 1)}"},
        {"a side below the minimum volume", "faller:slice{point = vec3(0, 0, 3.45), normal = vec3(0, 0, 1), min_volume = 0.1}"},
        {"a zero normal", "faller:slice{point = vec3(0, 0, 3), normal = vec3(0, 0, 0)}"},
        {"a normal that is not a number", "faller:slice{point = vec3(0, 0, 3), normal = vec3(0, 0, 0/0)}"},
        {"a point at infinity", "faller:slice{point = vec3(0, 0, 1/0), normal = vec3(0, 0, 1)}"},
        {"a template", "swatch:slice{point = vec3(-3, 0, 0.5), normal = vec3(0, 0, 1)}"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(level.Run(std::string("r = {") + c.call + "}"), "") << c.name;
        EXPECT_EQ(level.Eval("#r"), "0") << c.name;
        // An update after each case would run a slice that had been queued instead of refused, and
        // the checks below the loop would then see its effects. It also gives each case a frame of
        // its own.
        level.scripts.Update(0.016f);
    }
    EXPECT_TRUE(level.scene.registry.get<MeshRenderer>(level.faller).visible);
    EXPECT_TRUE(level.physics.HasBody(level.faller));
    EXPECT_EQ(level.Eval("slice_stats().count"), "0");
    // islands = false keeps a side whole; a string counts as absent (true).
    ASSERT_EQ(level.Run("a, b, x = faller:slice{point = vec3(0, 0, 3), normal = vec3(0, 0, -1), islands = 'no'}"), "");
    // The normal points down this time, so the first piece is the lower half: the order of the
    // pieces follows the normal, not the height.
    EXPECT_EQ(level.Eval("a.position.z < b.position.z"), "true");
}

TEST(Slicing, AnObjectTooBigToCutIsRefusedWithAWarning) {
    SliceLevel level;
    std::vector<Vertex> vertices(3);
    vertices[1].position = glm::vec3(1, 0, 0);
    vertices[2].position = glm::vec3(0, 1, 0);
    std::vector<uint32_t> indices;
    // The <= makes one triangle more than the limit, the smallest count that is refused, and the
    // warning prints it as 200001. The triangles all use the same three vertices, so only the
    // index list grows large.
    for (size_t t = 0; t <= kMaxSliceTriangles; ++t) indices.insert(indices.end(), {0, 1, 2});
    // Only the drawn mesh is swapped and the body stays a box, so the limit is shown to count the
    // renderer's triangles.
    level.scene.registry.get<MeshRenderer>(level.crate).parts[0].mesh = std::make_shared<Mesh>(vertices, indices);
    testing::internal::CaptureStderr();
    ASSERT_EQ(level.Run("r = {crate:slice{point = vec3(3, 0, 0.5), normal = vec3(1, 0, 0)}}"), "");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(level.Eval("#r"), "0");
    EXPECT_NE(log.find("slice: Crate has 200001 triangles"), std::string::npos) << log;
    // The refusal comes before anything is changed, so the crate is still shown.
    EXPECT_TRUE(level.scene.registry.get<MeshRenderer>(level.crate).visible);
}

TEST(Slicing, PiecesAreNamedAfterTheObjectWithoutItsEarlierSuffix) {
    SliceLevel level;
    ScriptSystem::Impl& host = level.impl();
    // A suffix is dropped only when digits, and nothing else, follow it. "_slice" with no number
    // and "_sliceX" count as part of the object's own name.
    const std::pair<const char*, const char*> cases[] = {
        {"Crate_slice12", "Crate"}, {"Crate_slice", "Crate_slice"}, {"Crate_sliceX", "Crate_sliceX"}};
    for (const auto& [name, base] : cases) {
        const entt::entity e = level.scene.CreateEntity(name);
        EXPECT_EQ(host.PieceBaseName(e, "_slice"), base) << name;
    }
    const entt::entity nameless = level.scene.CreateEntity("x");
    // CreateEntity gives a name, so the component is taken off to reach the fallback name.
    level.scene.registry.remove<NameComponent>(nameless);
    EXPECT_EQ(host.PieceBaseName(nameless, "_slice"), "Sliced");
}

// ---- gathering

struct GatherLevel : Host {
    // A box with no material, a unit cube before scaling, so its volume can be read off the scale.
    // No body is made, since gathering works from the scene's meshes alone.
    entt::entity Box(const char* name, glm::vec3 position, glm::vec3 scale = glm::vec3(1.0f)) {
        Transform t;
        t.position = position;
        t.scale = scale;
        const entt::entity e = scene.CreateEntity(name, t);
        MeshRenderer renderer;
        renderer.parts.push_back(MeshPart{MakeBoxMesh(glm::vec3(0.5f), 1.0f), nullptr});
        scene.registry.emplace<MeshRenderer>(e, std::move(renderer));
        return e;
    }
    // World matrices are refreshed first, because the gathered vertices are in world space and a
    // box made just before would otherwise still have a stale matrix.
    std::vector<WorldMeshPart> Gather(const std::vector<entt::entity>& entities, bool* shadows = nullptr) {
        scene.UpdateWorldTransforms();
        std::vector<WorldMeshPart> parts;
        impl().GatherWorldMeshes(entities, parts, shadows);
        return parts;
    }
    GatherLevel() {
        GlRendererActive = false;
        Start();
    }
};

TEST(GatherWorldMeshes, TakesDrawableMeshesIntoWorldSpaceWithTheirCutGroups) {
    GatherLevel level;
    const entt::entity plain = level.Box("Plain", {2, 0, 0});
    const entt::entity never = level.Box("Collision", {0, 0, 0});
    auto& never_renderer = level.scene.registry.get<MeshRenderer>(never);
    // With visible off and hidden left unset, this mesh was never meant to be drawn. Hidden
    // further down has both set, the state a script's hiding leaves, and is still taken.
    never_renderer.visible = false;
    never_renderer.cast_shadows = false;
    const entt::entity hidden = level.Box("Hidden", {0, 0, 0});
    level.scene.registry.get<MeshRenderer>(hidden).visible = false;
    level.scene.registry.get<MeshRenderer>(hidden).hidden = true;
    const entt::entity mirrored = level.Box("Mirrored", {0, 0, 0}, {-1, 1, 1});

    // Never shown: nothing, and the first taken entity's shadow flag; a script-hidden one counts.
    bool shadows = false;
    // The entity that is skipped comes first and casts no shadow, so a true flag can only come
    // from Plain. Group numbers go on from one entity to the next: Plain gets 0 and Hidden gets 1.
    std::vector<WorldMeshPart> parts = level.Gather({never, plain, hidden}, &shadows);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_TRUE(shadows);
    EXPECT_EQ(parts[0].group, 0);
    EXPECT_EQ(parts[1].group, 1);
    // Plain stands at x = 2 with no turn or scale, so each vertex moves by exactly 2.
    EXPECT_NEAR(parts[0].vertices[0].position.x, 2.0f + level.scene.registry.get<MeshRenderer>(plain).parts[0].mesh->vertices[0].position.x, 1e-5f);
    // A mirrored mesh is rewound, so it still measures positive.
    parts = level.Gather({mirrored});
    float volume = 0.0f, area = 0.0f;
    // A scale of -1 on one axis turns the triangles inside out, and the signed volume would come
    // out as -1 if their order were kept.
    MeasureParts(parts, true, volume, area);
    EXPECT_NEAR(volume, 1.0f, 1e-4f);
    // Rewinding swaps the second and third index of a triangle, so slot 1 now holds what the
    // source has in slot 2.
    EXPECT_EQ(parts[0].indices[1], level.scene.registry.get<MeshRenderer>(mirrored).parts[0].mesh->indices[2]);

    // Stored groups 3, 3 and 5 make two numbers; a record of the wrong length is ignored.
    auto& renderer = level.scene.registry.get<MeshRenderer>(plain);
    renderer.parts.push_back(renderer.parts[0]);
    renderer.parts.push_back(renderer.parts[0]);
    // The record needs one entry for each part, so the renderer is grown to three parts first.
    // Stored groups are renumbered in order of appearance, 3 to 0 and 5 to 1, and the second list
    // marks the middle part as a cap.
    level.scene.registry.emplace<Sliced>(plain, Sliced{{3, 3, 5}, {0, 1, 0}, 1.0f, 1.0f});
    parts = level.Gather({plain});
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].group, 0);
    EXPECT_EQ(parts[1].group, 0);
    EXPECT_EQ(parts[2].group, 1);
    EXPECT_TRUE(parts[1].cap);
    // Two entries for three parts cannot be matched up, so the whole record is dropped, caps
    // included, and the parts fall back to one group.
    level.scene.registry.replace<Sliced>(plain, Sliced{{3, 5}, {1, 1}, 1.0f, 1.0f});
    parts = level.Gather({plain});
    for (const WorldMeshPart& p : parts) {
        EXPECT_EQ(p.group, 0);
        EXPECT_FALSE(p.cap);
    }
    // An empty list leaves the output and the flag as they were.
    shadows = false;
    parts = level.Gather({}, &shadows);
    EXPECT_TRUE(parts.empty());
    EXPECT_FALSE(shadows);
}

TEST(GatherWorldMeshes, SkinsOnTheCpuAndFallsBackToTheWorldMatrixWithoutWeights) {
    GatherLevel level;
    Transform at;
    at.position = glm::vec3(0, 5, 0);
    const entt::entity joint = level.scene.CreateEntity("Joint", at);
    Transform flipped;
    flipped.position = glm::vec3(10, 0, 0);
    // The entity is both moved and mirrored, so a vertex placed by its matrix lands far from one
    // placed by the joint, and the winding check at the end has a mirror to ignore.
    flipped.scale = glm::vec3(-1, 1, 1);
    const entt::entity skinned = level.scene.CreateEntity("Skinned", flipped);
    std::vector<Vertex> vertices(3);
    vertices[1].position = glm::vec3(1, 0, 0);
    vertices[2].position = glm::vec3(0, 1, 0);
    for (int k = 0; k < 2; ++k) vertices[k].weights = glm::vec4(1, 0, 0, 0);  // the third has no weight
    vertices[0].normal = glm::vec3(0);  // no direction at all: straight up
    MeshRenderer renderer;
    renderer.parts.push_back(MeshPart{std::make_shared<Mesh>(vertices, std::vector<uint32_t>{0, 1, 2}), nullptr});
    level.scene.registry.emplace<MeshRenderer>(skinned, std::move(renderer));
    // The skin has one joint and no inverse bind matrices, so the joint's world matrix is used as
    // it is.
    level.scene.registry.emplace<Skin>(skinned, Skin{{joint}, {}});
    const std::vector<WorldMeshPart> parts = level.Gather({skinned});
    ASSERT_EQ(parts.size(), 1u);
    // The joint adds 5 to y, and the entity's own offset of 10 plays no part: (1, 0, 0) becomes
    // (1, 5, 0). The unweighted vertex (0, 1, 0) goes through the entity's matrix instead and
    // lands at (10, 1, 0).
    EXPECT_EQ(parts[0].vertices[1].position, glm::vec3(1, 5, 0));   // by the joint
    EXPECT_EQ(parts[0].vertices[2].position, glm::vec3(10, 1, 0));  // by the entity's matrix
    // A zero normal cannot be scaled to unit length without dividing by zero, so it is replaced by
    // up.
    EXPECT_EQ(parts[0].vertices[0].normal, glm::vec3(0, 1, 0));
    // The weights are cleared because the vertices are already in world space, and skinning them
    // again would move them twice.
    EXPECT_EQ(parts[0].vertices[1].weights, glm::vec4(0));
    EXPECT_EQ(parts[0].indices, (std::vector<uint32_t>{0, 1, 2}));  // a skinned mesh keeps its winding
}

// ---- cap materials

TEST(CapMaterials, NamesAreFoundOnceAndTablesBuildOneMaterialPerImageSet) {
    SliceLevel level;
    ScriptSystem::Impl& host = level.impl();
    // Runs a Lua expression, reads the material from the one value it leaves on the stack and then
    // pops it, so the stack is level again however often this is called.
    const auto read = [&](const std::string& code) {
        EXPECT_EQ(level.Call("return " + code, 1), "");
        std::shared_ptr<Material> m = host.ReadCapMaterial(level.L(), lua_gettop(level.L()));
        lua_pop(level.L(), 1);
        return m;
    };
    EXPECT_EQ(read("'CapRed'"), level.cap_red);
    // A name that was found is remembered under a key with a "name:" prefix, which keeps it apart
    // from the keys made for tables.
    EXPECT_EQ(host.slice_groups.count("name:CapRed"), 1u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(read("'NoSuch'"), nullptr);
    // A miss is not remembered, so the second lookup searches and warns again.
    EXPECT_EQ(read("'NoSuch'"), nullptr);
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string warning = "[Quillmoor] warn  slice: no material called 'NoSuch' in the level (the cut's faces get the mesh's own)";
    EXPECT_NE(log.find(warning), std::string::npos) << log;
    // The second search starts one character past the first hit, so it cannot find the same
    // warning twice.
    EXPECT_NE(log.find(warning, log.find(warning) + 1), std::string::npos) << "warned every time";
    // A value that is neither a name nor a table gives no material.
    EXPECT_EQ(read("42"), nullptr);

    // The colour is stored without an axis conversion and gets an alpha of 1. The negative height
    // scale is raised to 0, and metallic and roughness, which the table leaves out, become 0 and
    // 0.6.
    const std::shared_ptr<Material> blue = read("{name = 'Blue', color = vec3(0, 0, 1), height = 'h.png', height_scale = -2}");
    ASSERT_TRUE(blue);
    EXPECT_EQ(blue->name, "Blue");
    EXPECT_EQ(blue->base_color, glm::vec4(0, 0, 1, 1));
    EXPECT_EQ(blue->metallic, 0.0f);
    EXPECT_EQ(blue->roughness, 0.6f);
    EXPECT_EQ(blue->height_scale, 0.0f);
    // The key is built from the images alone, so the red asked for here is ignored and the blue
    // material comes back. A table with no images has another key and gets a material of its own.
    EXPECT_EQ(read("{color = vec3(1, 0, 0), height = 'h.png'}"), blue);  // same images: the first's material
    EXPECT_NE(read("{}"), blue);
    EXPECT_EQ(read("{}")->name, "slice cap");

    // A picture wider than the level loader decodes (20,000 pixels) is refused with its warning;
    // the material is made without it.
    const auto folder = scripttest::FreshFolder();
    std::string bomb = "\x89PNG\r\n\x1a\n";
    // The lengths are passed explicitly because a string built from a plain literal would end at
    // the first zero byte. The header's width, 0x4e20, is 20,000.
    bomb += std::string("\0\0\0\x0dIHDR", 8) + std::string("\0\0\x4e\x20\0\0\0\x01\x08\x06\0\0\0", 13) + "crc!";
    scripttest::WriteFile(folder / "bomb.png", bomb);
    testing::internal::CaptureStderr();
    const std::shared_ptr<Material> refused = read("{base_color = '" + (folder / "bomb.png").string() + "'}");
    const std::string bomb_log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(refused);
    // A picture that fails to load costs the material its texture, not its existence.
    EXPECT_FALSE(refused->base_color_texture);
    EXPECT_NE(bomb_log.find("Could not decode image: image too large"), std::string::npos) << bomb_log;

    // Script-made keys stop being kept at the cap, and the materials are still made.
    for (int i = 0; i < 80; ++i) EXPECT_TRUE(read("{base_color = 'missing" + std::to_string(i) + ".png'}"));
    EXPECT_EQ(host.slice_groups.size(), kMaxCapMaterials);
}

TEST(CapMaterials, MetallicRoughnessTextureTakesTheRoughnessSizeAndNearestMetallicPixels) {
    const auto picture = [](int w, int h, auto red) {
        CapImage image;
        image.width = w;
        image.height = h;
        // Every byte starts at 7 and only red is overwritten, so a 255 in the result has to be
        // written by the combining step and cannot be copied from an input.
        image.pixels.assign(static_cast<size_t>(w) * h * 4, 7);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) image.pixels[(static_cast<size_t>(y) * w + x) * 4] = red(x, y);
        return image;
    };
    GlRendererActive = false;
    const CapImage roughness = picture(64, 64, [](int x, int) { return uint8_t(x); });
    // The red value names its own pixel within a band of four rows: column 5 of row 1 is 5 + 32 =
    // 37. The largest is 31 + 96 = 127, which fits a byte.
    const CapImage metallic = picture(32, 32, [](int x, int y) { return uint8_t(x + 32 * (y % 4)); });
    CapImage combined;
    CapMetallicRoughness(roughness, metallic, combined);
    ASSERT_EQ(combined.width, 64);
    ASSERT_EQ(combined.height, 64);
    // The row length of 64 is fixed here, so this helper fits only the first result; the smaller
    // one below is indexed directly.
    const auto px = [&](int x, int y) { return &combined.pixels[(static_cast<size_t>(y) * 64 + x) * 4]; };
    // Green takes the roughness picture's red and blue takes the metallic picture's red, while red
    // and alpha are filled with 255.
    EXPECT_EQ(px(10, 0)[1], 10);
    EXPECT_EQ(px(10, 0)[2], 5);   // each metallic pixel covers 2 × 2
    // Pixel (11, 3) halves to metallic pixel (5, 1), rounding down, whose red is 5 + 32.
    EXPECT_EQ(px(11, 3)[2], 5 + 32);
    EXPECT_EQ(px(10, 0)[0], 255);
    EXPECT_EQ(px(10, 0)[3], 255);
    // Only a metallic picture: its size, green 255.
    CapMetallicRoughness({}, metallic, combined);
    EXPECT_EQ(combined.width, 32);
    EXPECT_EQ(combined.pixels[1], 255);
    // This is the blue byte of the fourth pixel in the first row, where the metallic red equals
    // its column, 3.
    EXPECT_EQ(combined.pixels[2 + 4 * 3], 3);
    // With neither picture there is no size to take, so the call reports that it made nothing.
    EXPECT_FALSE(CapMetallicRoughness({}, {}, combined));
}

} // namespace
