// Body shapes of the character creator: the values a body keeps, the creator keys of morph
// targets, the height scale, the skin reshaped about its joints, the shoulders' and hips' bone
// offsets over an animated pose, and what a changed or broken skin keeps.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "gameplay/BodyShape.h"
#include "scene/Scene.h"
#include "scene/components/Render.h"

namespace {

using kx::BodyMorph;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A humanoid skinned in its bind pose (Y up, its right on +X): hips, spine, chest, neck, head;
// clavicles on the chest with the arms; thighs, shins and feet on the hips. Every bone sits at its
// world place with no turn, so its inverse bind matrix is the translation back.
struct Body {
    kx::Scene scene;
    entt::entity root = scene.CreateEntity("Character");
    entt::entity mesh = scene.CreateEntity("BodyMesh");
    std::vector<entt::entity> joints;
    std::map<std::string, entt::entity> bones;

    Body() {
        scene.registry.emplace<kx::Parent>(mesh, kx::Parent{root});
        Bone("Hips", "", {0, 1.0f, 0});
        Bone("Spine", "Hips", {0, 1.2f, 0});
        Bone("Chest", "Spine", {0, 1.4f, 0});
        Bone("Neck", "Chest", {0, 1.55f, 0});
        Bone("Head", "Neck", {0, 1.65f, 0});
        for (const auto& [side, x] : {std::pair{"Left", -1.0f}, std::pair{"Right", 1.0f}}) {
            const std::string s = side;
            Bone(s + "Shoulder", "Chest", {0.05f * x, 1.45f, 0});
            Bone(s + "Arm", s + "Shoulder", {0.2f * x, 1.45f, 0});
            Bone(s + "ForeArm", s + "Arm", {0.2f * x, 1.15f, 0});
            Bone(s + "Hand", s + "ForeArm", {0.2f * x, 0.9f, 0});
            Bone(s + "UpLeg", "Hips", {0.1f * x, 1.0f, 0});
            Bone(s + "Leg", s + "UpLeg", {0.1f * x, 0.5f, 0});
            Bone(s + "Foot", s + "Leg", {0.1f * x, 0.08f, 0});
        }
        kx::Skin skin;
        skin.joints = joints;
        for (entt::entity j : joints) skin.inverse_bind.push_back(glm::inverse(scene.WorldMatrix(j)));
        scene.registry.emplace<kx::Skin>(mesh, skin);
    }
    void Bone(const std::string& name, const std::string& parent, glm::vec3 world) {
        const entt::entity p = parent.empty() ? root : bones.at(parent);
        kx::Transform t;
        t.position = world - glm::vec3(scene.WorldMatrix(p)[3]);
        const entt::entity e = scene.CreateEntity(name, t);
        scene.registry.emplace<kx::Parent>(e, kx::Parent{p});
        bones[name] = e;
        joints.push_back(e);
    }
    size_t Index(const std::string& name) const {
        return static_cast<size_t>(std::find(joints.begin(), joints.end(), bones.at(name)) - joints.begin());
    }
    const kx::Skin& Skin() const { return scene.registry.get<kx::Skin>(mesh); }
    BodyMorph& Morph() { return scene.registry.get<BodyMorph>(root); }
    void Set(const std::map<std::string, float>& values, bool replace = false) {
        kx::SetBodyMorphs(scene, root, values, replace);
    }
    // One frame's shape edits: off, (the clips would play here), back on.
    bool Frame() {
        kx::RestoreBodyShapeTransforms(scene);
        return kx::ApplyBodyShapes(scene);
    }
    // What the reshaping does to the vertices of a joint in the bind pose: the joint's bind
    // matrix times its new inverse bind matrix.
    glm::mat4 Deform(const std::string& name) const {
        const size_t i = Index(name);
        return glm::inverse(Morph0().skins[0].inverse_bind[i]) * Skin().inverse_bind[i];
    }
    const BodyMorph& Morph0() const { return scene.registry.get<BodyMorph>(root); }
    glm::vec3 Position(const std::string& name) const {
        return scene.registry.get<kx::Transform>(bones.at(name)).position;
    }
};

glm::vec3 Apply(const glm::mat4& m, glm::vec3 p) { return glm::vec3(m * glm::vec4(p, 1.0f)); }
glm::vec3 Turn(const glm::mat4& m, glm::vec3 d) { return glm::vec3(m * glm::vec4(d, 0.0f)); }

void ExpectNear(glm::vec3 a, glm::vec3 b, const char* what) {
    EXPECT_NEAR(a.x, b.x, 1e-4f) << what;
    EXPECT_NEAR(a.y, b.y, 1e-4f) << what;
    EXPECT_NEAR(a.z, b.z, 1e-4f) << what;
}

TEST(BodyShapeValues, NamesAreLoweredValuesClampedAndReplacedOnAsk) {
    Body b;
    b.Set({{"Nose", 0.5f}, {"weight", 2.5f}, {"muscle", kNaN},
           {"build", std::numeric_limits<float>::infinity()}, {"hips", -3.0f}});
    const BodyMorph& m = b.Morph();
    EXPECT_EQ(m.values, (std::map<std::string, float, std::less<>>{
                            {"build", 0.0f}, {"hips", -1.0f}, {"muscle", 0.0f}, {"nose", 0.5f}, {"weight", 1.0f}}));
    EXPECT_TRUE(m.dirty);
    EXPECT_FLOAT_EQ(kx::ValueOf(m, "weight"), 1.0f);
    EXPECT_FLOAT_EQ(kx::ValueOf(m, "height"), 0.0f);
    b.Set({{"height", 1.0f}}, true);
    EXPECT_EQ(b.Morph().values.size(), 1u);
    kx::SetBodyMorphs(b.scene, entt::null, {{"height", 1.0f}}, false);   // nothing for no entity

    // At most 256 names: the rest are ignored with one warning.
    std::map<std::string, float> many;
    for (int i = 0; i < 300; ++i) many["key" + std::to_string(i)] = 0.1f;
    testing::internal::CaptureStderr();
    b.Set(many);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(b.Morph().values.size(), kx::kMostBodyMorphNames);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("Body shape: Character keeps 256 morph names; 45 more were ignored"), std::string::npos) << err;
}

TEST(BodyShapeValues, CreatorKeysOfMorphTargetNames) {
    const struct {
        const char* name;
        const char* key;
    } cases[] = {{"creator_nose", "nose"}, {"Body.cr_nose", "nose"}, {"CR_Jaw_Width", "jaw_width"},
                 {"nose", ""},             {"cr_", ""},            {"creator.nose", ""},
                 {"cr.", ""},              {"Head.creator_brows", "brows"}};
    for (const auto& c : cases) EXPECT_EQ(kx::CreatorKeyOf(c.name), c.key) << c.name;
}

TEST(BodyShapeHeight, ScalesTheBodyByEightPercentAUnitAndLeavesItAtZero) {
    const struct {
        float height;
        float scale;
    } cases[] = {{1.0f, 1.08f}, {-1.0f, 0.92f}, {0.5f, 1.04f}, {0.0f, 2.0f}};
    for (const auto& c : cases) {
        Body b;
        b.scene.registry.get<kx::Transform>(b.root).scale = glm::vec3(2.0f);
        b.Set({{"height", c.height}});
        b.Frame();
        b.Frame();   // the second frame starts from the first's base again
        const float expected = c.height == 0.0f ? 2.0f : 2.0f * c.scale;
        EXPECT_FLOAT_EQ(b.scene.registry.get<kx::Transform>(b.root).scale.y, expected) << c.height;
        EXPECT_EQ(b.Morph().height.applied, c.height != 0.0f);
        kx::RestoreBodyShapeTransforms(b.scene);
        EXPECT_FLOAT_EQ(b.scene.registry.get<kx::Transform>(b.root).scale.y, 2.0f) << c.height;
    }
}

TEST(BodyShapeSkin, WeightWidensTheHipsAndThighsWithoutLengtheningThem) {
    Body b;
    b.Set({{"weight", 1.0f}});
    b.Frame();
    const BodyMorph& m = b.Morph();
    ASSERT_TRUE(m.bound && m.humanoid_found);
    EXPECT_FALSE(m.dirty);
    ASSERT_EQ(m.skins.size(), 1u);
    // The hips: 1.12 across the body (1 + 0.12 weight) and 1.14 front to back, about the hips.
    const glm::mat4 hips = b.Deform("Hips");
    ExpectNear(Turn(hips, {1, 0, 0}), {1.12f, 0, 0}, "hips across");
    ExpectNear(Turn(hips, {0, 0, 1}), {0, 0, 1.14f}, "hips front");
    ExpectNear(Apply(hips, {0, 1, 0}), {0, 1, 0}, "about the hips");
    ExpectNear(Apply(hips, {0.15f, 1, 0}), {0.168f, 1, 0}, "a vertex on the hip's side");
    // The thighs: 15 % across their bone, not along it.
    const glm::mat4 thigh = b.Deform("LeftUpLeg");
    ExpectNear(Turn(thigh, {1, 0, 0}), {1.15f, 0, 0}, "thigh across");
    ExpectNear(Turn(thigh, {0, 0, 1}), {0, 0, 1.15f}, "thigh front");
    ExpectNear(Turn(thigh, {0, 1, 0}), {0, 1, 0}, "thigh along");
    ExpectNear(Apply(thigh, {-0.1f, 1, 0}), {-0.1f, 1, 0}, "about the thigh's top");
    // The head isn't a typed joint: untouched.
    ExpectNear(Turn(b.Deform("Head"), {1, 0, 0}), {1, 0, 0}, "head");

    // Back to 0: the loaded matrices exactly.
    b.Set({{"weight", 0.0f}});
    b.Frame();
    for (size_t i = 0; i < b.joints.size(); ++i) EXPECT_EQ(b.Skin().inverse_bind[i], m.skins[0].inverse_bind[i]) << i;
}

TEST(BodyShapeSkin, EachJointsScaleIsClampedAndShouldersLengthenTheClavicles) {
    Body b;
    b.Set({{"shoulders", 1.0f}});
    b.Frame();
    // The clavicle runs 0.15 m across the body; the torso is 0.65 m: 1 + 0.07 x 0.65 / 0.15.
    const glm::mat4 clavicle = b.Deform("RightShoulder");
    ExpectNear(Turn(clavicle, {1, 0, 0}), {1.0f + 0.07f * 0.65f / 0.15f, 0, 0}, "clavicle along");
    ExpectNear(Turn(clavicle, {0, 1, 0}), {0, 1, 0}, "clavicle across");

    // Values past the sliders' range (a component written directly) scale no joint past 1.6.
    b.Morph().values = {{"weight", 10.0f}, {"muscle", 10.0f}};
    b.Morph().dirty = true;
    b.Frame();
    ExpectNear(Turn(b.Deform("Hips"), {1, 0, 0}), {1.6f, 0, 0}, "hips across");   // 1 + 1.2
    ExpectNear(Turn(b.Deform("LeftArm"), {0, 0, 1}), {0, 0, 1.6f}, "upper arm across");
    ExpectNear(Turn(b.Deform("LeftArm"), {0, 1, 0}), {0, 1, 0}, "upper arm along");
    b.Morph().values = {{"build", -10.0f}};
    b.Morph().dirty = true;
    b.Frame();
    ExpectNear(Turn(b.Deform("LeftUpLeg"), {1, 0, 0}), {0.6f, 0, 0}, "thigh across");
}

TEST(BodyShapeBones, ShouldersAndHipsMoveApartWithoutFightingTheAnimation) {
    Body b;
    b.Set({{"shoulders", 1.0f}, {"hips", -1.0f}});
    EXPECT_TRUE(b.Frame());
    const BodyMorph& m = b.Morph();
    ASSERT_EQ(m.bone_offsets.size(), 4u);   // both upper arms and both thighs
    const glm::vec3 arm = {0.15f, 0, 0};    // the right upper arm's place on its clavicle
    // 0.07 of the 0.65 m torso outward; the hips 0.045 of it inward.
    ExpectNear(b.Position("RightArm"), arm + glm::vec3(0.07f * 0.65f, 0, 0), "right arm");
    ExpectNear(b.Position("LeftArm"), -arm - glm::vec3(0.07f * 0.65f, 0, 0), "left arm");
    ExpectNear(b.Position("RightUpLeg"), {0.1f - 0.045f * 0.65f, 0, 0}, "right thigh");
    // The next frame puts the bones back first and moves them again to the same place.
    b.Frame();
    ExpectNear(b.Position("RightArm"), arm + glm::vec3(0.07f * 0.65f, 0, 0), "right arm again");

    // A clip keys the shoulder elsewhere: the restore leaves it, the apply builds on it.
    kx::Transform& t = b.scene.registry.get<kx::Transform>(b.bones["RightArm"]);
    kx::RestoreBodyShapeTransforms(b.scene);
    ExpectNear(t.position, arm, "restored");
    t.position = arm + glm::vec3(0, 0.1f, 0);   // the clip's pose
    kx::ApplyBodyShapes(b.scene);
    ExpectNear(t.position, arm + glm::vec3(0.07f * 0.65f, 0.1f, 0), "over the clip");
    t.position = glm::vec3(0.3f, 0, 0);         // moved between the apply and the next restore
    kx::RestoreBodyShapeTransforms(b.scene);
    ExpectNear(t.position, {0.3f, 0, 0}, "left alone");
    kx::ApplyBodyShapes(b.scene);
    ExpectNear(t.position, {0.3f + 0.07f * 0.65f, 0, 0}, "the moved place is the new base");
}

TEST(BodyShapeMorphTargets, CreatorTargetsFollowTheirValuesAndLeaveZerosToOthers) {
    Body b;
    kx::MorphWeights weights;
    weights.weights = {0.25f};
    weights.target_names = {"Smile", "creator_nose", "Body.cr_nose", "jaw"};
    b.scene.registry.emplace<kx::MorphWeights>(b.mesh, weights);
    b.Set({{"nose", 0.5f}});
    b.Frame();
    const BodyMorph& m = b.Morph();
    EXPECT_EQ(m.keys, std::vector<std::string>{"nose"});
    ASSERT_EQ(m.morph_bindings.size(), 2u);
    const std::vector<float>& w = b.scene.registry.get<kx::MorphWeights>(b.mesh).weights;
    ASSERT_EQ(w.size(), 3u);
    EXPECT_FLOAT_EQ(w[0], 0.25f);   // not the creator's
    EXPECT_FLOAT_EQ(w[1], 0.5f);
    EXPECT_FLOAT_EQ(w[2], 0.5f);
    b.Set({{"nose", 0.0f}});
    b.Frame();
    EXPECT_TRUE(std::isnan(w[1]) && std::isnan(w[2]));   // left to others: the renderers read 0
}

TEST(BodyShapeSkin, AChangedOrBrokenSkinKeepsItsMatrices) {
    {
        SCOPED_TRACE("a joint added since binding: the skin is skipped");
        Body b;
        b.Set({{"weight", 1.0f}});
        b.Frame();
        kx::Skin& skin = b.scene.registry.get<kx::Skin>(b.mesh);
        skin.joints.push_back(b.root);
        skin.inverse_bind.push_back(glm::mat4(1.0f));
        const std::vector<glm::mat4> before = skin.inverse_bind;
        b.Set({{"weight", -1.0f}});
        kx::ApplyBodyShapes(b.scene);
        EXPECT_EQ(skin.inverse_bind, before);
    }
    {
        SCOPED_TRACE("a joint matrix that can't be inverted keeps its own");
        Body b;
        kx::Skin& skin = b.scene.registry.get<kx::Skin>(b.mesh);
        const size_t shin = b.Index("LeftLeg");
        skin.inverse_bind[shin] = glm::mat4(0.0f);
        b.Set({{"weight", 1.0f}});
        kx::ApplyBodyShapes(b.scene);
        EXPECT_EQ(skin.inverse_bind[shin], glm::mat4(0.0f));
        for (const glm::mat4& m : skin.inverse_bind)
            for (int c = 0; c < 4; ++c)
                for (int r = 0; r < 4; ++r) EXPECT_TRUE(std::isfinite(m[c][r]));
        // The thigh above it has no axis toward it: scaled across the torso's up instead.
        ExpectNear(Turn(b.Deform("LeftUpLeg"), {0, 1, 0}), {0, 1, 0}, "thigh along up");
        ExpectNear(Turn(b.Deform("LeftUpLeg"), {1, 0, 0}), {1.15f, 0, 0}, "thigh across");
    }
    {
        SCOPED_TRACE("no humanoid: no reshaping and no offsets, but height still works");
        Body b;
        b.scene.registry.destroy(b.bones["Head"]);
        b.Set({{"weight", 1.0f}, {"height", 1.0f}});
        kx::Skin& skin = b.scene.registry.get<kx::Skin>(b.mesh);
        const std::vector<glm::mat4> before = skin.inverse_bind;
        b.Frame();
        EXPECT_FALSE(b.Morph().humanoid_found);
        EXPECT_EQ(skin.inverse_bind, before);
        EXPECT_TRUE(b.Morph().bone_offsets.empty());
        EXPECT_FLOAT_EQ(b.scene.registry.get<kx::Transform>(b.root).scale.x, 1.08f);
    }
}

TEST(BodyShapeValues, TheCreatorsSlidersInTheirOrder) {
    const std::vector<kx::CreatorSlider>& sliders = kx::CreatorSliders();
    ASSERT_EQ(sliders.size(), 11u);
    EXPECT_EQ(sliders[0].key, "height");
    EXPECT_EQ(sliders[6].label, "Jaw width");
    for (size_t i = 0; i < sliders.size(); ++i) EXPECT_EQ(sliders[i].shape, i >= 6) << i;
    EXPECT_EQ(sliders[10].key, "eye_spacing");
}

} // namespace
