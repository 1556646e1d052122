// The VR hands' table: bone names and sides, the hand frame, the finger bases and angles, and
// the built-in shapes.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "gameplay/VrHandTable.h"
#include "render_data/RenderFlags.h"

namespace kx {
namespace {

// Checks how bone names and controller curls become hand poses. Names are sorted to a finger and a
// side, with -1 for a refusal; palm points and finger bases are laid out for one design hand,
// mirrored by the side sign and turned into the hand's space; curls give three joint angles for
// each finger. Fingers run from index 0 to thumb 4, and hand 0 is the left. The last test checks
// the built-in palm and segment meshes.
TEST(VrHandNames, FingerOfBoneNameReadsTheFingerOrRefuses) {
    // Case and a rig's prefix don't matter, and little and pinky are one finger. A finger's name
    // without a segment number is refused, as on end, tip and nub bones; so is number zero, while
    // index10 passes because its number is ten.
    const struct {
        const char* name;
        int32_t finger;
    } cases[] = {
        {"index_01_l", 0},       {"Middle_02_R", 1},     {"ring.03.L", 2},       {"pinky_01_r", 3},
        {"LeftHandLittle1", 3},  {"thumb_03_r", 4},      {"DEF-index.01.L", 0},  {"index_00_l", -1},
        {"metacarpal_l", -1},    {"index_end_l", -1},    {"ThumbTip", -1},       {"index_nub", -1},
        {"hand.L", -1},          {"Index_0_l", -1},      {"index10", 0},         {"forearm", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(FingerOfBoneName(c.name), c.finger) << c.name;
}

TEST(VrHandNames, SideOfNameTakesWordsThenTheLastSingleLetter) {
    // l_hand_r has two single letters and the last one wins. The letter must stand alone: lower
    // arm and Gloves hold an l but stay at -1.
    const struct {
        const char* name;
        int32_t side;
    } cases[] = {
        {"hand.L", 0},        {"hand.R", 1},          {"index_01_l", 0},   {"thumb_03_r", 1},
        {"LeftHandIndex1", 0}, {"RightHandIndex1", 1}, {"Hand", -1},       {"ring_02", -1},
        {"l_hand_r", 1},      {"DEF-index.01.L", 0},  {"lower arm", -1},   {"Gloves", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(SideOfName(c.name), c.side) << c.name;
}

TEST(VrHandFrame, TheRotationIsProperAndThePalmPointMirrors) {
    for (float s : {-1.0f, 1.0f}) {
        const glm::mat3 r = HandFrameRotation(s);
        EXPECT_NEAR(glm::determinant(r), 1.0f, 1e-6f);
        EXPECT_NEAR(glm::length(r * glm::vec3(0.3f, -0.2f, 0.5f)), glm::length(glm::vec3(0.3f, -0.2f, 0.5f)), 1e-6f);
    }
    // A point on the palm: x mirrored, shifted, then turned (design y runs to -y, design x to -s·z).
    const glm::vec3 right = PalmToHand({0.031f, 0.046f, 0.0f}, 1.0f);
    const glm::vec3 left = PalmToHand({0.031f, 0.046f, 0.0f}, -1.0f);
    EXPECT_NEAR(right.x, 0.032f, 1e-6f);
    EXPECT_NEAR(right.y, -(0.046f - 0.035f), 1e-6f);
    EXPECT_NEAR(right.z, -0.031f, 1e-6f);
    EXPECT_NEAR(left.x, -0.032f, 1e-6f);
    EXPECT_NEAR(left.z, -0.031f, 1e-6f);
}

TEST(VrHandFrame, FingerBasePointsTheSegmentAlongTheFingersDirection) {
    for (int32_t hand = 0; hand < 2; ++hand)
        for (int32_t f = 0; f < kFingerCount; ++f) {
            const float s = SideSign(hand);
            const FingerBasePose base = FingerBase(hand, f, false);
            const glm::vec3 d = kFingerTable[f].direction;
            // The table holds one hand's directions, so x takes the side sign before the turn. A
            // segment runs along its own +y, which the base rotation must carry onto this
            // direction.
            const glm::vec3 expected = HandFrameRotation(s) * glm::normalize(glm::vec3(s * d.x, d.y, d.z));
            const glm::vec3 along = base.rotation * glm::vec3(0.0f, 1.0f, 0.0f);
            EXPECT_NEAR(glm::dot(along, expected), 1.0f, 1e-5f) << hand << " " << f;
            EXPECT_NEAR(glm::distance(base.position, PalmToHand(kFingerTable[f].base, s)), 0.0f, 1e-6f);
        }
    // The thumb's alternative base turns about its own direction.
    const glm::quat a = FingerBase(1, kThumb, false).rotation, b = FingerBase(1, kThumb, true).rotation;
    EXPECT_NEAR(glm::dot(a * glm::vec3(0, 1, 0), b * glm::vec3(0, 1, 0)), 1.0f, 1e-5f);
    // A quaternion and its negative are the same rotation, hence the absolute value; it must stay
    // below one for the two bases to differ.
    EXPECT_LT(std::fabs(glm::dot(a, b)), 0.9999f);
}

TEST(VrFingerAngles, CurlsAndTheItemBlendGiveTheJointAngles) {
    // Free fingers scale their full angles by the curl: index 0.15 x (70, 95, 55) = (10.5, 14.25,
    // 8.25). With h = 1 the index runs from (0, 70, 26) at no curl to (4, 80, 34) at full, so 0.15
    // gives (0.6, 71.5, 27.2). At h = 0.5 the two are averaged: (70 + 4) / 2 = 37.
    const struct {
        const char* what;
        float curls[5];
        float h;
        int32_t finger;
        float expected[3];
    } cases[] = {
        {"relaxed index", {0.15f, 0.15f, 0.15f, 0.15f, 0.3f}, 0.0f, 0, {10.5f, 14.25f, 8.25f}},
        {"full trigger", {1, 1, 1, 1, 0.3f}, 0.0f, 0, {70, 95, 55}},
        {"full grip middle", {1, 1, 1, 1, 0.3f}, 0.0f, 1, {75, 95, 55}},
        {"full grip ring", {1, 1, 1, 1, 0.3f}, 0.0f, 2, {78, 95, 55}},
        {"full grip little", {1, 1, 1, 1, 0.3f}, 0.0f, 3, {80, 95, 55}},
        {"thumb resting", {0, 0, 0, 0, 0.3f}, 0.0f, 4, {4.5f, 12, 18}},
        {"thumb on a button", {0, 0, 0, 0, 0.85f}, 0.0f, 4, {12.75f, 34, 51}},
        {"carrying, trigger released", {0.15f, 0, 0, 0, 0.3f}, 1.0f, 0, {0.6f, 71.5f, 27.2f}},
        {"carrying, trigger pulled", {1, 0, 0, 0, 0.3f}, 1.0f, 0, {4, 80, 34}},
        {"carrying middle", {0, 1, 0, 0, 0.3f}, 1.0f, 1, {10, 85, 0}},
        {"half carried", {1, 0, 0, 0, 0}, 0.5f, 0, {37, 87.5f, 44.5f}},
    };
    for (const auto& c : cases) {
        float angles[5][3];
        FingerAngles(c.curls, c.h, angles);
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(angles[c.finger][j], c.expected[j], 1e-4f) << c.what << " " << j;
    }
}

TEST(VrHandShapes, ThePalmsMirrorAndTheSegmentsSpanTheirLength) {
    GlRendererActive = false;  // meshes stay on the CPU
    const auto right = MakePalmMesh(1), left = MakePalmMesh(0);
    ASSERT_FALSE(right->indices.empty());
    EXPECT_EQ(right->indices.size(), left->indices.size());
    // The sides mirror across the hand's x; both thumbs lie toward the controller's forward (-z).
    EXPECT_NEAR(right->bounds_min.x, -left->bounds_max.x, 1e-5f);
    EXPECT_NEAR(right->bounds_min.z, left->bounds_min.z, 1e-5f);
    EXPECT_NEAR(right->bounds_min.y, left->bounds_min.y, 1e-5f);
    EXPECT_LT(right->bounds_min.z, -0.045f);
    // The cuff runs from the grip toward the wrist (+y in the hand's space), past the palm box.
    EXPECT_GT(right->bounds_max.y, 0.08f);
    // The mirrored side's triangles wind as the other side's do against their normals.
    int outwards[2] = {0, 0};
    for (int side = 0; side < 2; ++side) {
        const auto& mesh = side == 0 ? left : right;
        int& outward = outwards[side];
        int triangles = 0;
        for (size_t i = 0; i + 2 < mesh->indices.size(); i += 3, ++triangles) {
            const glm::vec3 a = mesh->vertices[mesh->indices[i]].position, b = mesh->vertices[mesh->indices[i + 1]].position,
                            c = mesh->vertices[mesh->indices[i + 2]].position;
            const glm::vec3 n = glm::cross(b - a, c - a);
            const glm::vec3 vn = mesh->vertices[mesh->indices[i]].normal;
            // A mirror reverses a triangle's winding, so the mirrored palm has to swap its index
            // order; if it didn't, its cross products would point against the normals and the
            // count would drop below half.
            if (glm::dot(n, vn) > 0.0f) ++outward;
        }
        EXPECT_GT(outward, triangles / 2);
    }
    EXPECT_EQ(outwards[0], outwards[1]);
    const auto segment = MakeFingerSegmentMesh(0.01f, 0.04f);
    // The length runs between the centres of the round ends, so each end adds the radius: from
    // -0.01 to 0.04 + 0.01.
    EXPECT_NEAR(segment->bounds_min.y, -0.01f, 1e-5f);
    EXPECT_NEAR(segment->bounds_max.y, 0.05f, 1e-5f);
    EXPECT_NEAR(segment->bounds_max.x, 0.01f, 1e-4f);
    EXPECT_NEAR(FingerSegmentRadius(4, 2), 0.011f * 0.8f, 1e-7f);
    EXPECT_NEAR(FingerSegmentRadius(0, 1), 0.0092f * 0.93f, 1e-7f);
}

} // namespace
} // namespace kx
