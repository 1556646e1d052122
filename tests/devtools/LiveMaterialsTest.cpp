// The "material" edit: every used material of the name changes in place.
#include <gtest/gtest.h>

#include "LiveEditRig.h"
#include "devtools/LiveJson.h"

namespace kx {
namespace {

using nlohmann::json;
using test::LiveEditRig;

// Both objects hold the same material pointer, so writing to the material itself changes them
// together. The reply counts materials, not objects: two objects shown, one changed.
TEST(LiveMaterials, OneEditChangesEveryObjectSharingTheMaterial) {
    LiveEditRig rig;
    auto bark = rig.NamedMaterial("Bark");
    rig.Shown("Oak", MakeBoxMesh(glm::vec3(1), 1), bark);
    rig.Shown("Elm", MakeSphereMesh(1, 8, 4), bark);
    json reply;
    EXPECT_EQ(rig.edits.EditMaterial({{"name", "Bark"}, {"roughness", 0.2}, {"double_sided", true}}, rig.context,
                                     nullptr, reply),
              "");
    EXPECT_EQ(reply["changed"], 1u);
    EXPECT_FLOAT_EQ(bark->roughness, 0.2f);
    EXPECT_TRUE(bark->double_sided);
    EXPECT_EQ(rig.edits.materials, 1);
}

// A name doesn't identify one material: two separate ones called Metal are both edited, and the
// reply says 2. The metallic value is sent as a whole number, which has to be accepted where the
// material holds a float.
TEST(LiveMaterials, MaterialsOfOneNameFromTwoFilesBothChange) {
    LiveEditRig rig;
    auto a = rig.NamedMaterial("Metal"), b = rig.NamedMaterial("Metal");
    rig.Shown("Pipe", MakeBoxMesh(glm::vec3(1), 1), a);
    rig.Shown("Rail", MakeBoxMesh(glm::vec3(1), 1), b);
    json reply;
    rig.edits.EditMaterial({{"name", "Metal"}, {"metallic", 1}}, rig.context, nullptr, reply);
    EXPECT_EQ(reply["changed"], 2u);
    EXPECT_EQ(a->metallic, 1.0f);
    EXPECT_EQ(b->metallic, 1.0f);
}

// A colour list that is too short is skipped without an error, and the remaining keys still apply.
// The alpha starts at 0.5 so that a three-number colour shows whether it was left alone: {0.1,
// 0.2, 0.3} ends as {0.1, 0.2, 0.3, 0.5}. The emissive list has two numbers in every case, so it
// must never be written.
TEST(LiveMaterials, ColoursAreReadOnlyWhenLongEnough) {
    const struct {
        const char* what;
        json value;
        glm::vec4 colour;
    } cases[] = {
        {"three keep the alpha", {0.1, 0.2, 0.3}, {0.1f, 0.2f, 0.3f, 0.5f}},
        {"four set it", {0.1, 0.2, 0.3, 0.9}, {0.1f, 0.2f, 0.3f, 0.9f}},
        {"two change nothing", {0.1, 0.2}, {1.0f, 1.0f, 1.0f, 0.5f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LiveEditRig rig;
        auto red = rig.NamedMaterial("Red");
        red->base_color = {1, 1, 1, 0.5f};
        rig.Shown("Cube", MakeBoxMesh(glm::vec3(1), 1), red);
        json reply;
        EXPECT_EQ(rig.edits.EditMaterial({{"name", "Red"}, {"base_color", c.value}, {"emissive", {1, 2}}}, rig.context,
                                         nullptr, reply),
                  "");
        for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(red->base_color[i], c.colour[i]) << i;
        EXPECT_EQ(red->emissive, glm::vec3(0.0f)) << "two emissive numbers are kept out";
    }
}

// The search goes through objects that have a name, and looks at their overrides and decals too.
// In each case Paint can be reached by one route only, so a route left out of the search shows up
// as a material not found.
TEST(LiveMaterials, OverridesAndDecalsAreFoundButUnnamedObjectsAreNot) {
    const struct {
        const char* what;
        int holder;  // 0 an override, 1 a decal, 2 an object without a name
        bool found;
    } cases[] = {{"an override", 0, true}, {"a decal", 1, true}, {"an unnamed object", 2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LiveEditRig rig;
        auto paint = rig.NamedMaterial("Paint");
        if (c.holder == 0) {
            // The car's own part uses another material, Copy, which leaves the override as the
            // only way to Paint.
            const entt::entity e = rig.Shown("Car", MakeBoxMesh(glm::vec3(1), 1), rig.NamedMaterial("Copy"));
            rig.scene.registry.emplace<MaterialOverride>(e, MaterialOverride{{paint}});
        } else if (c.holder == 1) {
            rig.scene.registry.emplace<Decal>(rig.scene.CreateEntity("Splat"), Decal{paint});
        } else {
            // Built by hand because the entity must have no name. Its mesh does use Paint, yet the
            // edit has to pass it by and answer with an error.
            MeshRenderer renderer;
            renderer.parts.push_back(MeshPart{MakeBoxMesh(glm::vec3(1), 1), paint});
            rig.scene.registry.emplace<MeshRenderer>(rig.scene.NewEntity(), std::move(renderer));
        }
        json reply;
        const std::string error = rig.edits.EditMaterial({{"name", "Paint"}, {"ior", 1.2}}, rig.context, nullptr, reply);
        EXPECT_EQ(error.empty(), c.found) << error;
        // The fallback key is only present when the edit failed, so a missing key is read as
        // false.
        EXPECT_EQ(reply.value("fallback", false), !c.found);
        // An edit that finds nothing leaves the index of refraction at its default of 1.5.
        EXPECT_FLOAT_EQ(paint->ior, c.found ? 1.2f : 1.5f);
    }
}

// In a streamed level an object that uses the material may load later. The edit therefore still
// answers with the error and the fallback flag, but it is also stored under the material's name.
TEST(LiveMaterials, AStreamedLevelKeepsTheEditEvenWhenNothingUsesIt) {
    LiveEditRig rig;
    rig.Stream();
    json reply;
    EXPECT_EQ(rig.edits.EditMaterial({{"name", "Glass"}, {"ior", 1.4}}, rig.context, nullptr, reply),
              "no object in the game uses material Glass");
    EXPECT_EQ(reply["fallback"], true);
    // Checked before the lookup below, because operator[] on a map adds a missing key and would
    // hide that nothing was stored.
    ASSERT_EQ(rig.edits.material_edits.count("Glass"), 1u);
    EXPECT_EQ(rig.edits.material_edits["Glass"]["ior"], 1.4);
}

// The message mixes a good value with a bad one. Each type has to be checked before the first
// write, or metallic would already be 1 when roughness throws. The failure leaves EditMaterial as
// an exception and not as its returned error text, so a caller needs to catch it.
TEST(LiveMaterials, AWrongTypeChangesNothing) {
    LiveEditRig rig;
    auto red = rig.NamedMaterial("Red");
    rig.Shown("Cube", MakeBoxMesh(glm::vec3(1), 1), red);
    json reply;
    EXPECT_THROW(rig.edits.EditMaterial({{"name", "Red"}, {"metallic", 1}, {"roughness", "rough"}}, rig.context,
                                        nullptr, reply),
                 livejson::WrongKeyType);
    EXPECT_EQ(red->metallic, 0.0f);
}

} // namespace
} // namespace kx
