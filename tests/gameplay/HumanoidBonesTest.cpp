// Humanoid bones by name: the names of many rigging tools read as parts and sides, and the
// skeleton found among a skin's joints (hips above or below a root, no hips name, no arms, a leg
// without a foot, equal depths, several skins, hierarchies too deep or cyclic to walk).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gameplay/HumanoidBones.h"
#include "scene/Scene.h"
#include "scene/components/Render.h"

namespace {

using kx::HumanoidPart;

TEST(HumanoidBoneNames, ReadAsTheirPartAndSide) {
    const struct {
        const char* name;
        HumanoidPart part;
        int side;
    } cases[] = {
        {"mixamorig:LeftUpLeg", HumanoidPart::UpperLeg, -1},
        {"mixamorig:RightHandThumb1", HumanoidPart::None, 1},   // a finger
        {"rig:sub:Neck", HumanoidPart::Neck, 0},                // the namespace cut at the last ':'
        {"DEF-upper_arm.L", HumanoidPart::UpperArm, -1},
        {"ORG-forearm.R", HumanoidPart::ForeArm, 1},
        {"def-b_spine", HumanoidPart::Spine, 0},                // prefixes one after another
        {"Bip01 R Thigh", HumanoidPart::UpperLeg, 1},
        {"Bip001 L Calf", HumanoidPart::LowerLeg, -1},
        {"Bip01 L Finger0", HumanoidPart::None, -1},
        {"j_RightFoot", HumanoidPart::Foot, 1},
        {"hand_end.R", HumanoidPart::None, 1},                  // the side is read before the rejection
        {"LeftToeBase", HumanoidPart::Toe, -1},
        {"foot_toe", HumanoidPart::Toe, 0},                     // toe before foot
        {"toe_end", HumanoidPart::None, 0},
        {"leg", HumanoidPart::LowerLeg, 0},
        {"Leg_L", HumanoidPart::LowerLeg, -1},
        {"arm", HumanoidPart::UpperArm, 0},
        {"legs", HumanoidPart::None, 0},                        // whole-name tests
        {"root", HumanoidPart::Hips, 0},
        {"Hip_L", HumanoidPart::Hips, -1},
        {"RootMotion", HumanoidPart::None, 0},
        {"pelvis", HumanoidPart::Hips, 0},
        {"left", HumanoidPart::None, 0},                        // not longer than the marker
        {"l_", HumanoidPart::None, 0},
        {"thigh_twist_01_l", HumanoidPart::None, -1},
        {"ik_foot_pole", HumanoidPart::None, 0},
        {"headtop", HumanoidPart::None, 0},
        {"Head", HumanoidPart::Head, 0},
        {"neck_head", HumanoidPart::Neck, 0},                   // neck before head
        {"clavicle_r", HumanoidPart::Shoulder, 1},
        {"jaw", HumanoidPart::None, 0},
        {"LeftEye", HumanoidPart::None, -1},
        {"Chest", HumanoidPart::Spine, 0},
        {"", HumanoidPart::None, 0},
    };
    for (const auto& c : cases) {
        int32_t side = 99;
        EXPECT_EQ(kx::ClassifyHumanoidBone(c.name, side), c.part) << c.name;
        EXPECT_EQ(side, c.side) << c.name;
    }
    // A name past 256 bytes is read as nothing at all.
    int32_t side = 99;
    EXPECT_EQ(kx::ClassifyHumanoidBone("Left" + std::string(253, 'x') + "Hand", side), HumanoidPart::None);
    EXPECT_EQ(side, 0);
    EXPECT_EQ(kx::ClassifyHumanoidBone("Left" + std::string(248, 'x') + "Hand", side), HumanoidPart::Hand);
}

// A skeleton put together bone by bone; the skin lists the bones in the order they were added.
struct Skeleton {
    kx::Scene scene;
    std::vector<entt::entity> joints;

    entt::entity Bone(const std::string& name, entt::entity parent = entt::null, bool joint = true) {
        const entt::entity e = scene.CreateEntity(name);
        if (parent != entt::null) scene.registry.emplace<kx::Parent>(e, kx::Parent{parent});
        if (joint) joints.push_back(e);
        return e;
    }
    // Hips, two spine bones, neck, head; per side a thigh, shin and foot, and with `arms` an upper
    // arm, forearm and hand on the chest.
    entt::entity Body(entt::entity parent, const std::string& hips_name = "Hips", bool arms = true) {
        hips = Bone(hips_name, parent);
        spine = Bone("Spine", hips);
        chest = Bone("Chest", spine);
        neck = Bone("Neck", chest);
        head = Bone("Head", neck);
        for (const char* side : {"Left", "Right"}) {
            const entt::entity thigh = Bone(std::string(side) + "UpLeg", hips);
            const entt::entity shin = Bone(std::string(side) + "Leg", thigh);
            Bone(std::string(side) + "Foot", shin);
            if (!arms) continue;
            const entt::entity upper = Bone(std::string(side) + "Arm", chest);
            const entt::entity fore = Bone(std::string(side) + "ForeArm", upper);
            Bone(std::string(side) + "Hand", fore);
        }
        return hips;
    }
    bool Find(kx::HumanoidBones& out) const { return kx::HumanoidBonesFromSkin(scene, joints, out); }
    entt::entity Named(const std::string& name) const { return scene.FindEntity(name); }

    entt::entity hips = entt::null, spine = entt::null, chest = entt::null, neck = entt::null, head = entt::null;
};

TEST(HumanoidSkeleton, AFullBodyFillsEveryPart) {
    Skeleton s;
    s.Body(entt::null);
    kx::HumanoidBones b;
    ASSERT_TRUE(s.Find(b));
    EXPECT_EQ(b.hips, s.hips);
    EXPECT_EQ(b.head, s.head);
    EXPECT_EQ(b.spine, (std::vector<entt::entity>{s.spine, s.chest, s.neck}));
    EXPECT_EQ(b.neck, s.neck);
    EXPECT_EQ(b.legs[0].upper, s.Named("LeftUpLeg"));
    EXPECT_EQ(b.legs[0].lower, s.Named("LeftLeg"));
    EXPECT_EQ(b.legs[1].end, s.Named("RightFoot"));
    EXPECT_EQ(b.legs[1].tip, entt::entity{entt::null});
    EXPECT_EQ(b.arms[0].upper, s.Named("LeftArm"));
    EXPECT_EQ(b.arms[1].lower, s.Named("RightForeArm"));
    EXPECT_EQ(b.arms[1].end, s.Named("RightHand"));
    EXPECT_EQ(b.arms[1].tip, entt::entity{entt::null});
}

TEST(HumanoidSkeleton, TheSkeletonCasesOfOtherRigs) {
    {
        SCOPED_TRACE("a root above the pelvis: the root is the hips, the pelvis the first spine bone");
        Skeleton s;
        const entt::entity root = s.Bone("root");
        s.Body(root, "pelvis");
        kx::HumanoidBones b;
        ASSERT_TRUE(s.Find(b));
        EXPECT_EQ(b.hips, root);
        ASSERT_FALSE(b.spine.empty());
        EXPECT_EQ(b.spine.front(), s.hips);
    }
    {
        SCOPED_TRACE("no hips name: the last joint whose parent is no joint");
        Skeleton s;
        const entt::entity armature = s.Bone("Armature", entt::null, false);
        s.Body(armature, "Base");
        kx::HumanoidBones b;
        ASSERT_TRUE(s.Find(b));
        EXPECT_EQ(b.hips, s.hips);
    }
    {
        SCOPED_TRACE("legs but no arm bones: found, both arms null");
        Skeleton s;
        s.Body(entt::null, "Hips", false);
        kx::HumanoidBones b;
        ASSERT_TRUE(s.Find(b));
        EXPECT_EQ(b.arms[0].upper, entt::entity{entt::null});
        EXPECT_EQ(b.arms[1].end, entt::entity{entt::null});
    }
    {
        SCOPED_TRACE("an arm without a hand or a child to stand for it drops whole");
        Skeleton s;
        s.Body(entt::null);
        s.scene.registry.destroy(s.Named("LeftHand"));
        std::erase_if(s.joints, [&](entt::entity e) { return !s.scene.registry.valid(e); });
        kx::HumanoidBones b;
        ASSERT_TRUE(s.Find(b));
        EXPECT_EQ(b.arms[0].upper, entt::entity{entt::null});
        EXPECT_EQ(b.arms[0].lower, entt::entity{entt::null});
        EXPECT_EQ(b.arms[1].end, s.Named("RightHand"));
    }
    {
        SCOPED_TRACE("an unnamed child stands in for a missing foot");
        Skeleton s;
        s.Body(entt::null, "Hips", false);
        s.scene.registry.destroy(s.Named("LeftFoot"));
        std::erase_if(s.joints, [&](entt::entity e) { return !s.scene.registry.valid(e); });
        const entt::entity stub = s.Bone("Bone.007", s.Named("LeftLeg"));
        kx::HumanoidBones b;
        ASSERT_TRUE(s.Find(b));
        EXPECT_EQ(b.legs[0].end, stub);
    }
    {
        SCOPED_TRACE("a leg with no foot and nothing below the shin: not a humanoid");
        Skeleton s;
        s.Body(entt::null);
        s.scene.registry.destroy(s.Named("RightFoot"));
        std::erase_if(s.joints, [&](entt::entity e) { return !s.scene.registry.valid(e); });
        kx::HumanoidBones b;
        EXPECT_FALSE(s.Find(b));
    }
    {
        SCOPED_TRACE("two thighs of one side at one depth: the earlier joint");
        Skeleton s;
        s.Body(entt::null, "Hips", false);
        const entt::entity later = s.Bone("thigh.L", s.hips);
        s.Bone("shin.L", later);
        kx::HumanoidBones b;
        ASSERT_TRUE(s.Find(b));
        EXPECT_EQ(b.legs[0].upper, s.Named("LeftUpLeg"));
    }
    {
        SCOPED_TRACE("a head right under the hips, and a stale joint");
        Skeleton s;
        const entt::entity hips = s.Bone("Hips");
        s.Bone("Head", hips);
        kx::HumanoidBones b;
        EXPECT_FALSE(s.Find(b));
        Skeleton t;
        t.Body(entt::null);
        t.scene.registry.destroy(t.Named("LeftArm"));
        EXPECT_FALSE(t.Find(b));
    }
}

TEST(HumanoidSkeleton, TheFirstSkinOfTheDepthFirstWalkDecides) {
    Skeleton s;
    const entt::entity character = s.Bone("Character", entt::null, false);
    // The walk meets the character's first child first: a mesh that skins only a stump of the
    // skeleton, before the one that skins all of it.
    const entt::entity stump = s.Bone("Stump", character, false);
    const entt::entity whole = s.Bone("Body", character, false);
    s.Body(character);
    s.scene.registry.emplace<kx::Skin>(whole, kx::Skin{s.joints, {}});
    s.scene.registry.emplace<kx::Skin>(stump, kx::Skin{{s.hips}, {}});
    kx::HumanoidBones b;
    EXPECT_FALSE(kx::FindHumanoidBones(s.scene, character, b));
    s.scene.registry.remove<kx::Skin>(stump);
    ASSERT_TRUE(kx::FindHumanoidBones(s.scene, character, b));
    EXPECT_EQ(b.head, s.head);
    EXPECT_FALSE(kx::FindHumanoidBones(s.scene, s.Bone("Lonely", entt::null, false), b));
}

TEST(HumanoidSkeleton, CyclicAndDeepHierarchiesEndTheirWalks) {
    Skeleton s;
    s.Body(entt::null);
    // The hips hang under the head: every parent chain is a circle.
    s.scene.registry.emplace<kx::Parent>(s.hips, kx::Parent{s.head});
    kx::HumanoidBones b;
    (void)s.Find(b);   // ends, whatever it finds
    const entt::entity holder = s.Bone("Holder", entt::null, false);
    s.scene.registry.emplace<kx::Skin>(holder, kx::Skin{s.joints, {}});
    s.scene.registry.emplace<kx::Parent>(holder, kx::Parent{s.hips});
    (void)kx::FindHumanoidBones(s.scene, s.hips, b);

    // A head 100 links below the hips is too far to be found.
    Skeleton deep;
    entt::entity e = deep.Bone("Hips");
    for (int i = 0; i < 100; ++i) e = deep.Bone("Link", e);
    deep.Bone("Head", e);
    EXPECT_FALSE(deep.Find(b));
}

} // namespace
