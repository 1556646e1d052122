// The knife's part labelling: the build's labels, pieces that came apart, small and nested
// pieces, and the debug line of a call that is not apart.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "CutMeshes.h"
#include "physics/CutParts.h"
#include "physics/knife/EditMesh.h"

namespace {

using kx::PartList;
using kx::knife::EditMesh;

kx::cut::MeshPart Joined(const std::vector<cutmesh::Soup>& soups, int32_t group = 0) {
    cutmesh::Soup all;
    for (const cutmesh::Soup& s : soups) {
        const uint32_t base = static_cast<uint32_t>(all.positions.size());
        all.positions.insert(all.positions.end(), s.positions.begin(), s.positions.end());
        for (uint32_t i : s.indices) all.indices.push_back(base + i);
    }
    return cutmesh::PartOf(all, group);
}

// Every face labelled as one earlier piece, as after a cut that has not been labelled yet.
void OnePiece(EditMesh& mesh) {
    for (EditMesh::Face& f : mesh.faces) f.piece = 0;
}

// The summed volume of the piece's parts, each measured on its own.
float Volume(const std::vector<kx::cut::MeshPart>& piece) {
    float sum = 0.0f;
    for (const kx::cut::MeshPart& part : piece) {
        float volume = 0.0f, area = 0.0f;
        kx::MeasureParts({part}, true, volume, area);
        sum += volume;
    }
    return sum;
}

TEST(KnifeLabelling, TheBuildLabelsEveryIslandAndNeverSplits) {
    EditMesh mesh(PartList{Joined({cutmesh::Box({0, 0, 0}, {1, 1, 1}), cutmesh::Box({2, 0, 0}, {4, 1, 1})})});
    for (size_t f = 0; f < mesh.faces.size(); ++f) EXPECT_EQ(mesh.faces[f].piece, f < 12 ? 0 : 1) << f;
    EXPECT_FALSE(mesh.group_closed_ready);
    std::vector<std::vector<kx::cut::MeshPart>> pieces;
    EXPECT_FALSE(kx::LabelKnifeParts(mesh, 1e30f, pieces));
    EXPECT_TRUE(pieces.empty());
}

TEST(KnifeLabelling, ABarCutThroughComesApartLargerPieceFirst) {
    EditMesh mesh(PartList{Joined({cutmesh::Box({0, 0, 0}, {1, 1, 1}), cutmesh::Box({1.01f, 0, 0}, {3.01f, 1, 1})})});
    OnePiece(mesh);
    std::vector<std::vector<kx::cut::MeshPart>> pieces;
    ASSERT_TRUE(kx::LabelKnifeParts(mesh, 0.0005f, pieces));
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_NEAR(Volume(pieces[0]), 2.0f, 1e-4f);
    EXPECT_NEAR(Volume(pieces[1]), 1.0f, 1e-4f);
    // Each corner once per piece: 8 vertices, 12 triangles.
    ASSERT_EQ(pieces[1].size(), 1u);
    EXPECT_EQ(pieces[1][0].vertices.size(), 8u);
    EXPECT_EQ(pieces[1][0].indices.size(), 36u);
    for (const EditMesh::Face& f : mesh.faces) EXPECT_EQ(f.piece, 0);  // labels stay
    EXPECT_TRUE(mesh.group_closed_ready);
}

TEST(KnifeLabelling, AThinSliceIsNotApartAndKeepsALabelOfItsOwn) {
    EditMesh mesh(PartList{Joined({cutmesh::Box({0, 0, 0}, {0.01f, 1, 1}), cutmesh::Box({0.02f, 0, 0}, {2, 1, 1}),
                                   cutmesh::Box({2.01f, 0, 0}, {3, 1, 1})})});
    OnePiece(mesh);
    for (size_t f = 24; f < 36; ++f) mesh.faces[f].piece = 5;  // an earlier piece, away from the others
    std::vector<std::vector<kx::cut::MeshPart>> pieces;
    EXPECT_FALSE(kx::LabelKnifeParts(mesh, 0.05f, pieces));
    EXPECT_EQ(mesh.faces[0].piece, 0);
    EXPECT_EQ(mesh.faces[12].piece, 1);
    EXPECT_EQ(mesh.faces[24].piece, 2);
    // The big part is cut again later: the slice goes with the nearer new piece.
    for (size_t f = 12; f < 36; ++f) mesh.faces[f].piece = 1;
    ASSERT_TRUE(kx::LabelKnifeParts(mesh, 0.05f, pieces));
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].size(), 2u);  // the bar and the slice beside it, each its surface
    EXPECT_NEAR(Volume(pieces[0]), 1.98f + 0.01f, 1e-3f);
    EXPECT_NEAR(Volume(pieces[1]), 0.99f, 1e-3f);
}

TEST(KnifeLabelling, AnInnerShellOfAnotherGroupNestsInItsOuterShell) {
    EditMesh hollow(PartList{cutmesh::PartOf(cutmesh::Box({0, 0, 0}, {4, 4, 4}), 0),
                             cutmesh::PartOf(cutmesh::Box({1, 1, 1}, {3, 3, 3}), 1)});
    OnePiece(hollow);
    setenv("KX_KNIFE_DEBUG", "", 1);
    testing::internal::CaptureStderr();
    std::vector<std::vector<kx::cut::MeshPart>> pieces;
    EXPECT_FALSE(kx::LabelKnifeParts(hollow, 0.0005f, pieces));
    const std::string log = testing::internal::GetCapturedStderr();
    unsetenv("KX_KNIFE_DEBUG");
    EXPECT_NE(log.find("knife debug: not apart: 1 parts (0 tiny): [vol 64.00000, 1 labels, first 0]"), std::string::npos)
        << log;
    for (const EditMesh::Face& f : hollow.faces) EXPECT_EQ(f.piece, 0);

    // Two closed objects of one group are joined only by connectivity: apart.
    EditMesh same(PartList{Joined({cutmesh::Box({0, 0, 0}, {4, 4, 4}), cutmesh::Box({1, 1, 1}, {3, 3, 3})})});
    for (EditMesh::Face& f : same.faces) f.surface = 0;
    OnePiece(same);
    EXPECT_TRUE(kx::LabelKnifeParts(same, 0.0005f, pieces));
    EXPECT_EQ(pieces.size(), 2u);
}

TEST(KnifeLabelling, TheDebugLineCountsTinyPartsAndIsQuietWithoutTheSwitch) {
    EditMesh mesh(PartList{Joined({cutmesh::Box({0, 0, 0}, {1, 1, 1}), cutmesh::Box({3, 0, 0}, {3.01f, 0.01f, 0.01f})})});
    OnePiece(mesh);
    std::vector<std::vector<kx::cut::MeshPart>> pieces;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(kx::LabelKnifeParts(mesh, 0.0005f, pieces));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    OnePiece(mesh);
    setenv("KX_KNIFE_DEBUG", "1", 1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(kx::LabelKnifeParts(mesh, 0.0005f, pieces));
    const std::string log = testing::internal::GetCapturedStderr();
    unsetenv("KX_KNIFE_DEBUG");
    EXPECT_NE(log.find("info  knife debug: not apart: 2 parts (1 tiny): [vol 1.00000, 1 labels, first 0]\n"),
              std::string::npos)
        << log;
}

} // namespace
