// The knife mesh's inside tests and signed distance through its fine grid.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include <glm/geometric.hpp>

#include "CutMeshes.h"
#include "base/Triangles.h"
#include "physics/knife/EditMesh.h"

namespace {

using kx::PartList;
using kx::knife::EditMesh;

// The default of 12 is a plain box's own face count, two triangles to a side; larger values give
// the same cube with finer faces, so tests can change the grid's load without changing the shape.
EditMesh UnitCube(size_t triangles = 12) {
    return EditMesh(PartList{cutmesh::PartOf(cutmesh::Subdivided(cutmesh::Box({0, 0, 0}, {1, 1, 1}), triangles))});
}

TEST(KnifeMeshInside, CubeCentreInsideAndPointsOffItOutside) {
    // The same points are asked of a coarse and a fine cube, since the answer must depend on the
    // solid and not on its triangulation. Group -1 counts the faces of every part.
    for (size_t triangles : {12u, 768u}) {
        const EditMesh cube = UnitCube(triangles);
        const struct {
            glm::vec3 p;
            bool inside;
        } cases[] = {
            {{0.5f, 0.5f, 0.5f}, true},   {{0.99f, 0.01f, 0.5f}, true}, {{1.001f, 0.5f, 0.5f}, false},
            {{0.5f, -0.001f, 0.5f}, false}, {{5, 5, 5}, false},          {{-3, 0.5f, 0.5f}, false},
        };
        for (const auto& c : cases) EXPECT_EQ(cube.IsInside(c.p, -1), c.inside) << triangles << ": " << c.p.x;
    }
    const EditMesh empty(PartList{});
    EXPECT_FALSE(empty.IsInside({0, 0, 0}, -1));
}

TEST(KnifeMeshInside, AFacePairOfOppositeWindingChangesNothing) {
    kx::cut::MeshPart part = cutmesh::PartOf(cutmesh::Box({0, 0, 0}, {1, 1, 1}));
    // Taken before the three vertices are added, so n is the index of the first of them.
    const uint32_t n = static_cast<uint32_t>(part.vertices.size());
    for (const glm::vec3& p : {glm::vec3(0.7f, 0.1f, 0.1f), glm::vec3(0.7f, 0.9f, 0.2f), glm::vec3(0.7f, 0.2f, 0.9f)}) {
        kx::Vertex v;
        v.position = p;
        part.vertices.push_back(v);
    }
    // The same triangle at x = 0.7 is added twice with opposite windings. Seen along x, each probe
    // below lies within its outline, three short of it and one beyond, so a line that way meets
    // both faces and their contributions have to cancel.
    part.indices.insert(part.indices.end(), {n, n + 1, n + 2, n, n + 2, n + 1});
    const EditMesh plain = UnitCube();
    const EditMesh paired(PartList{part});
    for (const glm::vec3& p : {glm::vec3(0.5f, 0.4f, 0.4f), glm::vec3(0.2f, 0.3f, 0.5f), glm::vec3(1.2f, 0.4f, 0.4f),
                               glm::vec3(0.6f, 0.5f, 0.5f)})
        EXPECT_EQ(paired.IsInside(p, -1), plain.IsInside(p, -1)) << p.x << " " << p.y;
}

TEST(KnifeMeshInside, GroupAndLabelFiltersCountOnlyTheirFaces) {
    // A part's position in the list is the group its faces answer to: 0 for the first box, 1 for
    // the second.
    const EditMesh two(PartList{cutmesh::PartOf(cutmesh::Box({0, 0, 0}, {1, 1, 1})),
                                cutmesh::PartOf(cutmesh::Box({2, 0, 0}, {3, 1, 1}))});
    const glm::vec3 in_first(0.5f, 0.5f, 0.5f), in_second(2.5f, 0.5f, 0.5f);
    EXPECT_TRUE(two.IsInside(in_first, 0));
    EXPECT_FALSE(two.IsInside(in_first, 1));
    EXPECT_TRUE(two.IsInside(in_second, 1));
    EXPECT_FALSE(two.IsInside(in_second, 0));
    EXPECT_TRUE(two.IsInside(in_second, -1));
    std::vector<int32_t> labels(two.faces.size());
    // Labels run parallel to the faces. The first box supplies faces 0 to 11 and gets 7, the
    // second gets 8, so asking for 8 at a point in the first box finds nothing around it.
    for (size_t f = 0; f < labels.size(); ++f) labels[f] = f < 12 ? 7 : 8;
    EXPECT_TRUE(two.IsInsideLabelled(in_first, labels, 7));
    EXPECT_FALSE(two.IsInsideLabelled(in_first, labels, 8));
}

TEST(KnifeMeshDistance, SignedDistanceInsideOnAndOffTheSurface) {
    const EditMesh cube = UnitCube(3072);
    // Distances are positive inside and negative outside. For (2, 2, 0.5) the nearest point is (1,
    // 1, 0.5) on an edge, an offset of (1, 1, 0), hence minus the root of 2.
    const struct {
        glm::vec3 p;
        float distance;
    } cases[] = {
        {{0.5f, 0.5f, 0.5f}, 0.5f},  {{0.5f, 1.0f, 0.5f}, 0.0f},    {{0.5f, 2.0f, 0.5f}, -1.0f},
        {{0.25f, 0.5f, 0.5f}, 0.25f}, {{12.0f, 0.5f, 0.5f}, -11.0f}, {{2, 2, 0.5f}, -std::sqrt(2.0f)},
    };
    for (const auto& c : cases) EXPECT_NEAR(cube.SignedDistance(c.p), c.distance, 1e-4f) << c.p.x << " " << c.p.y;
    // Points that aren't finite and meshes without faces give exactly -1e30, which reads as far
    // outside.
    EXPECT_EQ(cube.SignedDistance({NAN, 0, 0}), -1e30f);
    EXPECT_EQ(cube.SignedDistance({INFINITY, 0, 0}), -1e30f);
    EXPECT_EQ(EditMesh(PartList{}).SignedDistance({0, 0, 0}), -1e30f);
}

TEST(KnifeMeshDistance, AHollowShellAnswersFromItsCentre) {
    // A finely cut outer box around a tiny inner one: the rings from the centre stop at the grid.
    kx::cut::MeshPart outer = cutmesh::PartOf(cutmesh::Subdivided(cutmesh::Box({0, 0, 0}, {10, 10, 10}), 12000));
    const EditMesh shell(PartList{outer});
    EXPECT_NEAR(shell.SignedDistance({5, 5, 5}), 5.0f, 1e-3f);
    EXPECT_NEAR(shell.SignedDistance({5, 5, -20}), -20.0f, 1e-3f);
}

// The distance to the nearest live face, by every face.
float NearestFaceDistance(const EditMesh& mesh, const glm::vec3& p) {
    // Stays 1e30 when no face is alive. The result carries no sign, so callers compare it with the
    // magnitude of SignedDistance.
    float nearest = 1e30f;
    for (const EditMesh::Face& f : mesh.faces)
        if (f.alive)
            nearest = std::min(nearest, glm::length(kx::ClosestPointOnTriangle(p, mesh.positions[f.v[0]],
                                                                                     mesh.positions[f.v[1]],
                                                                                     mesh.positions[f.v[2]]) - p));
    return nearest;
}

TEST(KnifeMeshDistance, DeepInsideAndFarOutsideAFineBoxItIsTheNearestFace) {
    // Deep points are many cells from any face: past the first rings the search goes on through
    // the tree over the cells.
    const EditMesh box = UnitCube(12000);
    std::mt19937 rng(1160);
    std::uniform_real_distribution<float> deep(0.2f, 0.8f), around(-2.0f, 3.0f);
    for (int i = 0; i < 150; ++i) {
        // Odd rounds stay at least 0.2 from every side of the cube; even rounds range from -2 to 3
        // and mostly fall outside.
        const glm::vec3 p = i % 2 ? glm::vec3(deep(rng), deep(rng), deep(rng)) : glm::vec3(around(rng), around(rng), around(rng));
        const float d = box.SignedDistance(p);
        ASSERT_NEAR(std::fabs(d), NearestFaceDistance(box, p), 1e-5f) << p.x << " " << p.y << " " << p.z;
        // The nearest face gives only the magnitude, so the sign is checked against the inside
        // test.
        EXPECT_EQ(d > 0.0f, box.IsInside(p, -1));
    }
}

TEST(KnifeMeshDistance, FollowsEditsBetweenQueries) {
    EditMesh box = UnitCube(3072);
    const glm::vec3 probes[] = {{0.5f, 0.5f, 0.5f}, {0.5f, 1.3f, 0.5f}, {0.31f, 0.97f, 0.42f}, {3.0f, 1.6f, 0.5f},
                                {0.9f, 0.1f, 0.2f}};
    // Holds the mesh by reference, so each call compares the grid's answer with the faces as they
    // stand after the latest edit. Querying between edits also exposes anything an earlier query
    // left stale.
    const auto agrees = [&](const char* after) {
        for (const glm::vec3& p : probes)
            EXPECT_NEAR(std::fabs(box.SignedDistance(p)), NearestFaceDistance(box, p), 1e-5f) << after << ": " << p.x;
    };
    agrees("the build");
    // Faces split in place: new faces in cells the grid had.
    for (uint32_t face = 0; face < 40; ++face)
        if (box.faces[face].alive) box.SplitFace(face, (box.positions[box.faces[face].v[0]] + box.positions[box.faces[face].v[1]] +
                                                        box.positions[box.faces[face].v[2]]) / 3.0f);
    agrees("face splits");
    // The top face's vertices raised as the knife's gap moves them: the faces' boxes change
    // without the grid indexing them again.
    for (uint32_t v = 0; v < box.positions.size(); ++v)
        if (box.positions[v].y > 0.999f) {
            // The probe at y = 0.97 goes from 0.03 to 0.034 below the top, far more than the
            // tolerance of 1e-5.
            box.positions[v].y += 0.004f;
            // Side faces that touch the rim are refreshed too. A face with several raised corners
            // is refreshed once for each, the last time after its final corner has moved, so its
            // box ends up right.
            for (uint32_t face : box.vertex_faces[v]) box.RefreshFaceBox(face);
        }
    agrees("raised vertices");
    // A face far outside the grid so far: new cells and a wider grid.
    const uint32_t a = box.AddVertex({2.5f, 1.5f, 0.0f}), b = box.AddVertex({3.5f, 1.5f, 0.0f}),
                   c = box.AddVertex({3.0f, 1.5f, 1.0f});
    const uint32_t v[3] = {a, b, c}, corner[3] = {0, 0, 0};
    box.AddFace(v, corner, box.faces[100], kx::knife::kNone);
    agrees("a far face");
    // The probe lies 0.1 above the new triangle but about 2.09 from the cube, so this value can
    // only come from the added face.
    EXPECT_NEAR(box.SignedDistance({3.0f, 1.6f, 0.5f}), -0.1f, 1e-5f);
}

TEST(KnifeMeshDistance, AgreesWithTheNearestOfAllFaces) {
    const EditMesh u(PartList{cutmesh::PartOf(cutmesh::Subdivided(cutmesh::UPrism(), 1500))});
    std::mt19937 rng(116);
    std::uniform_real_distribution<float> coordinate(-1.0f, 4.0f);
    for (int i = 0; i < 300; ++i) {
        // Scaling z puts it between -0.8 and 1.7 while x and y keep the full range from -1 to 4.
        const glm::vec3 p(coordinate(rng), coordinate(rng), coordinate(rng) * 0.5f - 0.3f);
        float nearest = 1e30f;
        for (const EditMesh::Face& f : u.faces) {
            const glm::vec3 q =
                kx::ClosestPointOnTriangle(p, u.positions[f.v[0]], u.positions[f.v[1]], u.positions[f.v[2]]);
            nearest = std::min(nearest, glm::length(q - p));
        }
        const float d = u.SignedDistance(p);
        EXPECT_NEAR(std::fabs(d), nearest, 1e-5f) << p.x << " " << p.y << " " << p.z;
        EXPECT_EQ(d > 0.0f, u.IsInside(p, -1));
    }
}

} // namespace
