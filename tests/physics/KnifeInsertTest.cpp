// Points inserted into the knife mesh: snapping to corners and edges, edge splits with and
// without seams, face splits keeping their winding, and the blending helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <glm/geometric.hpp>

#include "CutMeshes.h"
#include "physics/knife/EditMesh.h"

namespace {

using kx::PartList;
using kx::Vertex;
using kx::knife::EditMesh;
using kx::knife::kNone;

// Builds small meshes, pushes points into them with InsertInner, SplitEdge or SplitFace, and
// compares the returned vertex and the grown arrays with results worked out by hand. Square
// supplies an open sheet with or without a texture seam, and cutmesh::Box a closed cube of 12
// triangles on 8 vertices. A split face stays in mesh.faces with alive cleared while its pieces
// are appended, so the tests read both alive_faces and faces.size(). Where a second point goes
// into a face already split, StartSweep has to run before the first insertion.
Vertex Corner(const glm::vec3& p, const glm::vec2& uv) {
    Vertex v;
    v.position = p;
    v.normal = {0, 0, 1};
    v.uv = uv;
    return v;
}

// A unit square in z = 0 of two triangles sharing the diagonal 0–2; `seam` gives each triangle
// its own corners with different texture coordinates.
EditMesh Square(bool seam) {
    // Counter-clockwise seen from +z, so both triangles face +z; the edge split test relies on
    // that when it checks the sign of z.
    const glm::vec3 p[4] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    if (!seam) {
        kx::cut::MeshPart part;
        for (int i = 0; i < 4; ++i) part.vertices.push_back(Corner(p[i], glm::vec2(p[i])));
        part.indices = {0, 1, 2, 0, 2, 3};
        return EditMesh(PartList{part});
    }
    kx::cut::MeshPart part;
    for (int i : {0, 1, 2}) part.vertices.push_back(Corner(p[i], glm::vec2(p[i])));
    // Corners at 0 and 2 are repeated with u shifted by 5, giving six corners on four welded
    // positions. v is left alone, so a midpoint blend has uv.y 0.5 on either side of the seam.
    for (int i : {0, 2, 3}) part.vertices.push_back(Corner(p[i], glm::vec2(p[i]) + glm::vec2(5, 0)));
    part.indices = {0, 1, 2, 3, 4, 5};
    return EditMesh(PartList{part});
}

// Not normalised: the length is twice the area, and the direction follows the order of v, so a
// flipped face gives the opposite vector.
glm::vec3 Normal(const EditMesh& mesh, const EditMesh::Face& f) {
    return glm::cross(mesh.positions[f.v[1]] - mesh.positions[f.v[0]], mesh.positions[f.v[2]] - mesh.positions[f.v[0]]);
}

// Must run before the insertions: the face count taken here separates the faces that existed at
// the start from the pieces made later, which are filed under them in sweep_children.
void StartSweep(EditMesh& mesh) {
    ++mesh.sweep_serial;
    mesh.sweep_face_base = static_cast<uint32_t>(mesh.faces.size());
    mesh.sweep_children.clear();
}

TEST(KnifeInsertHelpers, WeightsDistancesAndBlends) {
    const glm::vec3 a(0, 0, 0), b(1, 0, 0), c(0, 1, 0);
    // The height of 3 above the plane drops out; the weights are 0.25 for b, 0.5 for c and 1 -
    // 0.75 = 0.25 for a.
    EXPECT_EQ(kx::knife::Barycentric({0.25f, 0.5f, 3.0f}, a, b, c), glm::vec3(0.25f, 0.25f, 0.5f));
    // Three points on one line span no area to divide by; the hugely negative weights fail any
    // test for a point inside.
    EXPECT_EQ(kx::knife::Barycentric({0.5f, 0.5f, 0}, a, b, glm::vec3(2, 0, 0)), glm::vec3(-1e30f));
    float t = -1.0f;
    // The closest point is clamped to the end b, one unit across and one up from there, hence the
    // root of 2 and t = 1.
    EXPECT_FLOAT_EQ(kx::knife::PointSegmentDistance({2, 1, 0}, a, b, t), std::sqrt(2.0f));
    EXPECT_EQ(t, 1.0f);
    EXPECT_FLOAT_EQ(kx::knife::PointSegmentDistance({0, 3, 0}, a, a, t), 3.0f);
    EXPECT_EQ(t, 0.0f);
    EXPECT_EQ(kx::knife::NormalizeOr({0, 0, 0}, {1, 2, 3}), glm::vec3(1, 2, 3));
    EXPECT_EQ(kx::knife::NormalizeOr({0, 0, NAN}, {1, 2, 3}), glm::vec3(1, 2, 3));
    EXPECT_EQ(kx::knife::NormalizeOr({0, 3, 0}, {1, 2, 3}), glm::vec3(0, 1, 0));
    Vertex v0 = Corner(a, {0, 0}), v1 = Corner(b, {1, 0}), v2 = Corner(c, {0, 1});
    v0.joints = {3, 0, 0, 0};
    v1.normal = {1, 0, 0};
    const Vertex mixed = kx::knife::InterpolateCorner(v0, v1, v2, {0.5f, 0.5f, 0.0f});
    // Position and joints are not blended: halfway would be (0.5, 0, 0), yet the first corner's
    // place comes back. Only uv and normal show the 0.5 weights.
    EXPECT_EQ(mixed.position, a);
    EXPECT_EQ(mixed.joints, v0.joints);
    EXPECT_EQ(mixed.uv, glm::vec2(0.5f, 0.0f));
    EXPECT_NEAR(glm::length(mixed.normal - glm::normalize(glm::vec3(1, 0, 1))), 0.0f, 1e-6f);
}

TEST(KnifeInsert, SnapsToACornerWithoutAddingAnything) {
    EditMesh mesh = Square(false);
    const size_t vertices = mesh.positions.size(), faces = mesh.faces.size();
    // One epsilon along +x lies just outside the square, but still close enough to be taken as the
    // corner.
    const uint32_t v = mesh.InsertInner(0, mesh.positions[mesh.faces[0].v[1]] + glm::vec3(mesh.epsilon, 0, 0));
    EXPECT_EQ(v, mesh.faces[0].v[1]);
    EXPECT_EQ(mesh.positions.size(), vertices);
    EXPECT_EQ(mesh.faces.size(), faces);
    EXPECT_EQ(mesh.alive_faces, 2);
}

TEST(KnifeInsert, APointOnASharedEdgeSplitsBothFacesWithOneCornerPerSide) {
    const struct {
        bool seam;
        size_t new_corners;
    } cases[] = {{false, 1}, {true, 2}};
    for (const auto& c : cases) {
        EditMesh mesh = Square(c.seam);
        const size_t corners = mesh.corners.size();
        // Half an epsilon above the diagonal is about 0.35 epsilon away from it, so the point
        // counts as on the edge although it lies slightly across from face 0.
        const uint32_t v = mesh.InsertInner(0, {0.5f, 0.5f + 0.5f * mesh.epsilon, 0.0f});
        ASSERT_NE(v, kNone) << c.seam;
        EXPECT_EQ(mesh.positions.size(), 5u) << c.seam;
        // Splitting one face from inside would also leave four alive (2 - 1 + 3); the four faces
        // around v, checked below, are what prove that both sides of the edge were split.
        EXPECT_EQ(mesh.alive_faces, 4) << c.seam;
        EXPECT_EQ(mesh.corners.size(), corners + c.new_corners) << c.seam;
        EXPECT_EQ(mesh.vertex_faces[v].size(), 4u) << c.seam;
        for (const EditMesh::Face& f : mesh.faces)
            if (f.alive) {
                EXPECT_GT(Normal(mesh, f).z, 0.0f) << c.seam;
            }
        // The new corners lie halfway between their sides' corners.
        for (size_t k = corners; k < mesh.corners.size(); ++k)
            EXPECT_NEAR(mesh.corners[k].uv.y, 0.5f, 1e-4f) << c.seam;
    }
}

TEST(KnifeInsert, AnInnerPointTurnsOneFaceIntoThreeKeepingTheWinding) {
    EditMesh mesh(PartList{cutmesh::PartOf(cutmesh::Box({0, 0, 0}, {1, 1, 1}))});
    // A copy, because the insertion appends to mesh.faces and may move its storage, and the old
    // vertices are needed afterwards.
    const EditMesh::Face old = mesh.faces[4];
    const glm::vec3 normal = glm::normalize(Normal(mesh, old));
    // Weights 1/4, 1/2 and 1/4 keep the point well away from edges and corners, so nothing snaps.
    const glm::vec3 p = (mesh.positions[old.v[0]] + mesh.positions[old.v[1]] * 2.0f + mesh.positions[old.v[2]]) / 4.0f;
    const size_t corners = mesh.corners.size();
    const uint32_t v = mesh.InsertInner(4, p);
    ASSERT_EQ(v, 8u);
    EXPECT_EQ(mesh.corners.size(), corners + 1);
    EXPECT_EQ(mesh.alive_faces, 14);
    EXPECT_FALSE(mesh.faces[4].alive);
    ASSERT_EQ(mesh.faces.size(), 15u);
    // Piece k keeps the old edge from k to k + 1 and ends in the new vertex, which preserves the
    // winding.
    const uint32_t expected[3][3] = {{old.v[0], old.v[1], v}, {old.v[1], old.v[2], v}, {old.v[2], old.v[0], v}};
    for (int k = 0; k < 3; ++k) {
        const EditMesh::Face& f = mesh.faces[12 + k];
        EXPECT_EQ(f.v[0], expected[k][0]);
        EXPECT_EQ(f.v[1], expected[k][1]);
        EXPECT_EQ(f.v[2], expected[k][2]);
        EXPECT_GT(glm::dot(glm::normalize(Normal(mesh, f)), normal), 0.999f);
        // No seam runs through the inside of a face, so the three pieces share one new corner.
        EXPECT_EQ(f.corner[2], corners);
    }
}

TEST(KnifeInsert, ASecondInsertionIntoTheStartFaceFindsThePieceTheFirstMade) {
    EditMesh mesh = Square(false);
    StartSweep(mesh);
    const uint32_t first = mesh.InsertInner(0, {0.7f, 0.2f, 0.0f});
    // Face 0 is dead by now, yet is still named as the start; the piece holding the point is
    // reached through its sweep children.
    const uint32_t second = mesh.InsertInner(0, {0.8f, 0.5f, 0.0f});
    ASSERT_NE(first, kNone);
    ASSERT_NE(second, kNone);
    EXPECT_NE(first, second);
    EXPECT_EQ(mesh.alive_faces, 6);
    EXPECT_EQ(mesh.sweep_children.size(), 1u);
    // Three pieces from each insertion. The one killed by the second split stays listed, and its
    // own pieces go under face 0, not under a key of their own.
    EXPECT_EQ(mesh.sweep_children[0].size(), 6u);
    for (const auto& [key, list] : mesh.sweep_children) EXPECT_LT(key, mesh.sweep_face_base);
}

TEST(KnifeInsert, SplitEdgeRefusesUnconnectedVerticesAndBlendsAZeroLengthEdgeAtItsStart) {
    EditMesh mesh(PartList{cutmesh::PartOf(cutmesh::Box({0, 0, 0}, {1, 1, 1}))});
    const auto vertex_at = [&](const glm::vec3& p) {
        return static_cast<uint32_t>(std::find(mesh.positions.begin(), mesh.positions.end(), p) - mesh.positions.begin());
    };
    const size_t vertices = mesh.positions.size();
    // Opposite corners of the cube share no face, so there is no edge to split and no vertex may
    // be added.
    EXPECT_EQ(mesh.SplitEdge(vertex_at({0, 0, 0}), vertex_at({1, 1, 1}), {0.5f, 0.5f, 0.5f}), kNone);
    EXPECT_EQ(mesh.positions.size(), vertices);

    const uint32_t a = vertex_at({0, 0, 0}), b = vertex_at({1, 0, 0});
    // Only the position moves; the faces still join a and b, so the edge is found but has no
    // length to measure the blend along.
    mesh.positions[b] = mesh.positions[a];  // the edge collapses
    const uint32_t face = mesh.vertex_faces[a][0];
    const int at_a = mesh.faces[face].v[0] == a ? 0 : mesh.faces[face].v[1] == a ? 1 : 2;
    // Length 2 makes a plain copy of the normal distinguishable from a renormalised one.
    mesh.corners[mesh.faces[face].corner[at_a]].normal = {0, 0, 2};
    const size_t corners = mesh.corners.size();
    ASSERT_NE(mesh.SplitEdge(a, b, {0.3f, 0, 0}), kNone);
    ASSERT_GT(mesh.corners.size(), corners);
    const Vertex& made = mesh.corners[corners];
    EXPECT_EQ(made.uv, mesh.corners[mesh.faces[face].corner[at_a]].uv);
    EXPECT_EQ(made.normal, glm::vec3(0, 0, 1));  // the corner at a's, renormalised
}

TEST(KnifeInsert, AFailedInsertionLogsOnlyUnderTheDebugSwitch) {
    EditMesh mesh = Square(false);
    // Killed without being split, so there are no pieces to search when the point is inserted.
    mesh.KillFace(1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(mesh.InsertInner(1, {0.2f, 0.8f, 0}), kNone);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Set after a quiet call in the same process, so the switch cannot be remembered from the
    // first use.
    setenv("KX_KNIFE_DEBUG", "", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(mesh.InsertInner(1, {0.2f, 0.8f, 0}), kNone);
    const std::string log = testing::internal::GetCapturedStderr();
    // The environment belongs to the whole process; left set, it would break tests that expect a
    // silent stderr.
    unsetenv("KX_KNIFE_DEBUG");
    EXPECT_NE(log.find("knife debug: InsertInner(1, 0.200000 0.800000 0.000000): 0 candidates, origin alive 0"),
              std::string::npos)
        << log;
    EXPECT_EQ(mesh.SplitFace(1, {0.2f, 0.8f, 0}), kNone);  // a dead face is not split again
}

} // namespace
