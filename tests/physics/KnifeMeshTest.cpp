// The knife's editable mesh: welding, dropped triangles, islands and orientation, the grids and
// chunks, and the elementary edits (faces added and killed, strokes filed).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include <glm/geometric.hpp>

#include "CutMeshes.h"
#include "base/Triangles.h"
#include "physics/knife/EditMesh.h"

namespace {

using kx::PartList;
using kx::knife::EditMesh;
using kx::knife::kNone;

// Builds EditMesh objects from hand-made parts and checks what the constructor derives from them,
// then calls the elementary edits and reads the mesh's arrays directly. Expected numbers come from
// simple shapes: a box gives 12 triangles, 8 welded positions and a known diagonal, on which the
// weld step and epsilon depend. SignedVolume tells which way a group faces, as a closed group
// wound outward sums to its positive volume and an inward one to the negative. The edit tests also
// cover the bookkeeping that must keep step with the faces: faces around a vertex, dirty chunks
// and sweep children. The last test needs no mesh and checks the closest point on a triangle.
double SignedVolume(const EditMesh& mesh, int32_t group) {
    double v = 0.0;
    // Each face adds the signed tetrahedron it spans with the origin. For a closed group the parts
    // outside cancel, so a unit cube standing at x = 2 still sums to 1.
    for (const EditMesh::Face& f : mesh.faces)
        if (f.alive && mesh.surfaces[f.surface].group == group)
            v += glm::dot(mesh.positions[f.v[0]], glm::cross(mesh.positions[f.v[1]], mesh.positions[f.v[2]])) / 6.0;
    return v;
}

TEST(KnifeMeshBuild, WeldsPositionsAndKeepsEveryCorner) {
    // A hard-edged cube: 24 corners on 8 positions.
    const EditMesh cube(PartList{cutmesh::HardBox({0, 0, 0}, {1, 1, 1})});
    // Six sides with four corners each make 24 corners, which meet in threes at the 8 places.
    EXPECT_EQ(cube.positions.size(), 8u);
    EXPECT_EQ(cube.corners.size(), 24u);
    EXPECT_EQ(cube.faces.size(), 12u);
    EXPECT_EQ(cube.alive_faces, 12);
    // v and corner are parallel: slot k of both must mean the same point, or attributes would be
    // read from the wrong place.
    for (const EditMesh::Face& f : cube.faces)
        for (int k = 0; k < 3; ++k) EXPECT_EQ(cube.corners[f.corner[k]].position, cube.positions[f.v[k]]);

    // Two parts of one group sharing positions: one set of vertices, each part's own corners.
    PartList halves{cutmesh::PartOf(cutmesh::Box({0, 0, 0}, {1, 1, 1})), cutmesh::PartOf(cutmesh::Box({0, 0, 0}, {1, 1, 1}))};
    // The first copy keeps its first six triangles and the second loses the same six, so together
    // they form one closed box.
    halves[0].indices.resize(18);
    halves[1].indices.erase(halves[1].indices.begin(), halves[1].indices.begin() + 18);
    const EditMesh joined(halves);
    EXPECT_EQ(joined.positions.size(), 8u);
    // Eight from each part: corners are not merged between parts even where their positions are.
    EXPECT_EQ(joined.corners.size(), 16u);
    EXPECT_EQ(joined.surfaces.size(), 1u);  // one connected piece of one group
}

TEST(KnifeMeshBuild, WeldsByRoundedKeyOnly) {
    // The unit box's weld step is √3 × 1e−5: 0.1 and 0.4 steps round together, 0.49 and 0.51
    // steps apart although they are closer.
    const double q = std::sqrt(3.0) * 1e-5;
    kx::cut::MeshPart part = cutmesh::PartOf(cutmesh::Box({0, 0, 0}, {1, 1, 1}));
    const uint32_t base = static_cast<uint32_t>(part.vertices.size());
    for (double steps : {0.1, 0.4, 0.49, 0.51}) {
        kx::Vertex v;
        // Lies on the box's own side, so the bounds, and with them the weld step, stay those of
        // the unit box.
        v.position = {static_cast<float>(steps * q), 0.5f, 0.0f};
        part.vertices.push_back(v);
    }
    kx::Vertex far;
    far.position = {0.0f, 0.7f, 0.0f};
    part.vertices.push_back(far);
    // The first triangle joins 0.1, 0.49 and the far vertex and the second 0.4, 0.51 and the far
    // one, so only the second still has three different positions after welding.
    part.indices.insert(part.indices.end(), {base, base + 2, base + 4, base + 1, base + 3, base + 4});
    const EditMesh mesh(PartList{part});
    // 8 box corners, (0.1, 0.4) welded to one, 0.49 with them (rounds to 0), 0.51 alone, the far one.
    EXPECT_EQ(mesh.positions.size(), 8u + 3u);
}

TEST(KnifeMeshBuild, DropsBadTrianglesAndPlacesNonFiniteVerticesAtTheOrigin) {
    // Placed away from the origin, so that a vertex moved to the origin would show up in
    // bounds_min.
    kx::cut::MeshPart part = cutmesh::PartOf(cutmesh::Box({1, 1, 1}, {2, 2, 2}));
    const uint32_t n = static_cast<uint32_t>(part.vertices.size());
    kx::Vertex bad;
    // One bad component is enough: the whole position is replaced, including the finite 1.5s.
    bad.position = {NAN, 1.5f, 1.5f};
    part.vertices.push_back(bad);
    part.indices.insert(part.indices.end(), {0, 1, n + 7,   // an index past the vertices
                                             0, 1, 1,       // collapsed
                                             0, 1, n,       // kept, with the vertex at the origin
                                             0, 1});        // an incomplete triangle
    const EditMesh mesh(PartList{part});
    // The box's 12 and the one triangle that uses the replaced vertex; the two leftover indices at
    // the end form nothing.
    EXPECT_EQ(mesh.faces.size(), 13u);
    EXPECT_EQ(mesh.bounds_min, glm::vec3(1.0f));  // the origin vertex doesn't widen the bounds
    EXPECT_EQ(mesh.positions.back(), glm::vec3(0.0f));
    EXPECT_EQ(mesh.corners.back().position, glm::vec3(0.0f));
    // The scale is the box's diagonal, √3. Had the origin vertex counted, the diagonal would be
    // 2√3 and epsilon twice as large.
    EXPECT_FLOAT_EQ(mesh.epsilon, static_cast<float>(2e-6 * std::sqrt(3.0)));
}

TEST(KnifeMeshBuild, EmptyForNoFiniteVertexAndRefusesHugeMeshesWithAWarning) {
    kx::cut::MeshPart nan_part;
    for (int i = 0; i < 3; ++i) {
        kx::Vertex v;
        v.position = {NAN, 0, 0};
        nan_part.vertices.push_back(v);
    }
    nan_part.indices = {0, 1, 2};
    kx::cut::MeshPart huge = cutmesh::PartOf(cutmesh::Box({0, 0, 0}, {1, 1, 1}));
    // One triangle over the limit. All of them are collapsed, so the warning depends on the number
    // passed in, not on the number that would be kept.
    huge.indices.assign(3 * (kx::knife::kMostTriangles + 1), 0);
    const struct {
        const char* name;
        PartList parts;
        bool warns;
    } cases[] = {
        {"no parts", {}, false},
        {"no triangles", {cutmesh::PartOf({{{0, 0, 0}, {1, 0, 0}}, {}})}, false},
        {"no finite vertex", {nan_part}, false},
        {"over a million triangles", {huge}, true},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        const EditMesh mesh(c.parts, "Crate");
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(mesh.faces.empty()) << c.name;
        // An empty mesh reports zero bounds, not the inverted or infinite ones a search over no
        // points could leave.
        EXPECT_EQ(mesh.bounds_min, glm::vec3(0.0f)) << c.name;
        EXPECT_EQ(mesh.bounds_max, glm::vec3(0.0f)) << c.name;
        // Compared in both directions: the refusal must name the mesh, and ordinary empty input
        // must not mention it.
        EXPECT_EQ(log.find("'Crate'") != std::string::npos, c.warns) << c.name << ": " << log;
    }
}

TEST(KnifeMeshBuild, NumbersIslandsAndTurnsInwardGroupsOutward) {
    // An inward cube (group 0), then two separate outward shells of source group 1, and an open
    // flat sheet of group 2, touching the first cube.
    kx::cut::MeshPart inward = cutmesh::PartOf(cutmesh::Box({0, 0, 0}, {1, 1, 1}), 0);
    // Swapping two indices of each triangle turns the cube inside out, giving it a signed volume
    // of -1.
    for (size_t t = 0; t < inward.indices.size(); t += 3) std::swap(inward.indices[t + 1], inward.indices[t + 2]);
    kx::cut::MeshPart shells = cutmesh::PartOf(cutmesh::Box({2, 0, 0}, {3, 1, 1}), 1);
    const cutmesh::Soup other = cutmesh::Box({4, 0, 0}, {5, 1, 1});
    // Taken before the second box's vertices are appended, since its indices have to be shifted by
    // the 8 already there.
    const uint32_t base = static_cast<uint32_t>(shells.vertices.size());
    const kx::cut::MeshPart second = cutmesh::PartOf(other);
    shells.vertices.insert(shells.vertices.end(), second.vertices.begin(), second.vertices.end());
    for (uint32_t i : other.indices) shells.indices.push_back(base + i);
    // Lies in the plane y = 0 through the origin, so its volume is exactly 0 and gives no reason
    // to turn it.
    const kx::cut::MeshPart sheet = cutmesh::PartOf({{{0, 0, 0}, {1, 0, 0}, {1, 0, -1}}, {0, 1, 2}}, 2);
    const EditMesh mesh(PartList{inward, shells, sheet});
    // Source groups 0, 1 and 2 become four, because the two shells of group 1 share no vertex and
    // are numbered separately.
    ASSERT_EQ(mesh.surfaces.size(), 4u);
    EXPECT_EQ(mesh.surfaces[0].group, 0);
    EXPECT_EQ(mesh.surfaces[1].group, 1);
    EXPECT_EQ(mesh.surfaces[2].group, 2);
    EXPECT_EQ(mesh.surfaces[3].group, 3);  // the sheet keeps apart from the cube it touches
    // Group 0 reaches +1 only by being turned, while the two shells had it from the start; turning
    // every group blindly would fail here.
    for (int32_t group : {0, 1, 2}) EXPECT_NEAR(SignedVolume(mesh, group), 1.0, 1e-5) << group;
    // The first face was turned: its second and third vertices and corners swapped.
    EXPECT_EQ(mesh.faces[0].corner[1], inward.indices[2]);
    EXPECT_EQ(mesh.faces[0].corner[2], inward.indices[1]);
    // The sheet (volume exactly 0) keeps its winding.
    const EditMesh::Face& last = mesh.faces.back();
    // Corners are numbered through the parts in order: 8 of the cube and 16 of the shells come
    // first, so the sheet starts at 24.
    const uint32_t sheet_base = static_cast<uint32_t>(inward.vertices.size() + shells.vertices.size());
    EXPECT_EQ(last.corner[1], sheet_base + 1);
    EXPECT_EQ(last.corner[2], sheet_base + 2);
}

TEST(KnifeMeshBuild, ChunkDimsFollowTriangleCountAndShape) {
    const kx::cut::MeshPart flat = cutmesh::PartOf({{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {0, 1, 2, 0, 2, 3}});
    const struct {
        const char* name;
        kx::cut::MeshPart part;
        glm::ivec3 dims;
    } cases[] = {
        {"a cube of 12 triangles", cutmesh::PartOf(cutmesh::Box({0, 0, 0}, {1, 1, 1})), {1, 1, 1}},
        {"a cube of 12288 triangles", cutmesh::PartOf(cutmesh::Subdivided(cutmesh::Box({0, 0, 0}, {1, 1, 1}), 12000)), {2, 2, 2}},
        {"a long bar", cutmesh::PartOf(cutmesh::Subdivided(cutmesh::Box({0, 0, 0}, {8, 1, 1}), 3000)), {4, 1, 1}},
        {"a flat square", flat, {4, 4, 1}},
    };
    // Both count and shape matter: the cube gains chunks with more triangles, the bar is divided
    // along its length only, and the flat square keeps a single layer in z even with two
    // triangles.
    for (const auto& c : cases) {
        const EditMesh mesh(PartList{c.part});
        EXPECT_EQ(mesh.chunk_dims, c.dims) << c.name;
        // The chunk number is used as an index into chunks, so it must stay in range; one failure
        // stops the test instead of repeating for thousands of faces.
        for (const EditMesh::Face& f : mesh.faces) ASSERT_LT(f.chunk, mesh.chunks.size()) << c.name;
    }
}

TEST(KnifeMeshBuild, FineCellFollowsTheMeanEdgeAndEveryFaceIsInTheGrid) {
    // Each subdivision multiplies the 12 triangles by four, so asking for 3000 gives 3072 after
    // four rounds, with sides halved to 1/16.
    const EditMesh mesh(PartList{cutmesh::PartOf(cutmesh::Subdivided(cutmesh::Box({0, 0, 0}, {1, 1, 1}), 3000))});
    // Edges of 1/16 and their diagonals: the cell is twice their mean, within [D / 256, D / 6].
    EXPECT_GT(mesh.cell_size, 2.0f / 16.0f);
    EXPECT_LT(mesh.cell_size, 2.0f * std::sqrt(2.0f) / 16.0f);
    // Marks, not counts, since a face may be listed in several cells.
    std::vector<int> seen(mesh.faces.size(), 0);
    for (const auto& [key, list] : mesh.grid)
        for (uint32_t f : list) seen[f] = 1;
    for (size_t f = 0; f < seen.size(); ++f) ASSERT_EQ(seen[f], 1) << f;
    // Each axis is offset by 2^20 and packed 21 bits apart, so cell 0 gives 2^20 shifted by 42, 21
    // and 0 bits.
    EXPECT_EQ(EditMesh::CellKey(0, 0, 0), (1ull << 62) + (1ull << 41) + (1ull << 20));
    // The offset makes -1 the plain value 2^20 - 1 in its own field, without borrowing from the
    // other axes.
    EXPECT_EQ(EditMesh::CellKey(-1, 0, 0), ((1ull << 20) - 1) * (1ull << 42) + (1ull << 41) + (1ull << 20));
    // Rounds down, so -0.01 falls in cell -1 and not 0. The huge coordinate is held at 1000000,
    // below the 2^20 at which a key field would overflow.
    EXPECT_EQ(mesh.CellOf({-0.01f, 0.0f, 1e30f}), glm::ivec3(-1, 0, 1000000));
}

TEST(KnifeMeshEdits, KillFaceOnceAndAddFaceUnderTheSweepOrigin) {
    EditMesh mesh(PartList{cutmesh::PartOf(cutmesh::Box({0, 0, 0}, {1, 1, 1}))});
    const uint32_t v0 = mesh.faces[0].v[0];
    const size_t around = mesh.vertex_faces[v0].size();
    mesh.KillFace(0);
    // The repeat must change nothing; counting it again would leave 10 alive.
    mesh.KillFace(0);
    EXPECT_EQ(mesh.alive_faces, 11);
    EXPECT_EQ(mesh.vertex_faces[v0].size(), around - 1);
    EXPECT_TRUE(mesh.chunks[mesh.faces[0].chunk].dirty);

    // A sweep starts: faces made from a face it made are filed under the first face.
    mesh.sweep_face_base = static_cast<uint32_t>(mesh.faces.size());
    mesh.sweep_children.clear();
    const uint32_t a = mesh.faces.size();
    mesh.SplitFace(1, (mesh.positions[mesh.faces[1].v[0]] + mesh.positions[mesh.faces[1].v[1]] +
                       mesh.positions[mesh.faces[1].v[2]]) / 3.0f);
    // Copied because AddFace appends to mesh.faces, which may move the storage a reference points
    // into.
    const EditMesh::Face child = mesh.faces[a];
    // The parent is itself a face of this sweep, so the origin has to be followed back to face 1,
    // not set to a.
    const uint32_t made = mesh.AddFace(child.v, child.corner, child, a);
    EXPECT_EQ(mesh.faces[made].origin, 1u);
    // Looked up with count, because operator[] would insert the very key that must be absent.
    ASSERT_EQ(mesh.sweep_children.count(a), 0u);
    EXPECT_EQ(mesh.sweep_children[1].back(), made);
    EXPECT_EQ(mesh.faces[a].origin, 1u);
    // The marks are indexed by face, so each added face needs a slot there too.
    EXPECT_EQ(mesh.face_mark.size(), mesh.faces.size());
    EXPECT_TRUE(mesh.HasEdge(child.v[0], child.v[1]));
    // Opposite corners of the cube share no face.
    const auto vertex_at = [&](const glm::vec3& p) {
        return static_cast<uint32_t>(std::find(mesh.positions.begin(), mesh.positions.end(), p) - mesh.positions.begin());
    };
    EXPECT_FALSE(mesh.HasEdge(vertex_at({0, 0, 0}), vertex_at({1, 1, 1})));
    EXPECT_TRUE(mesh.HasEdge(vertex_at({0, 0, 0}), vertex_at({1, 0, 0})));
}

TEST(KnifeMeshEdits, FinishStrokeFilesAtMost32FrontsAndResetsTheStroke) {
    EditMesh mesh(PartList{cutmesh::PartOf(cutmesh::Box({0, 0, 0}, {1, 1, 1}))});
    kx::knife::Stroke stroke;
    stroke.started = true;
    stroke.blade_dir = {0, 0, 1};
    stroke.has_last_normal = true;
    // Given a value unlike the default, so the reset below can be seen.
    stroke.front.a = {1, 2, 3};
    // The stroke is reset even though nothing is filed, so the caller can reuse it at once.
    mesh.FinishStroke(stroke);  // no points: nothing filed
    EXPECT_TRUE(mesh.stroke_history.empty());
    EXPECT_FALSE(stroke.started);
    EXPECT_EQ(stroke.blade_dir, glm::vec3(1, 0, 0));
    EXPECT_EQ(stroke.sweep_dir, glm::vec3(0, 1, 0));
    EXPECT_FALSE(stroke.has_last_normal);
    EXPECT_EQ(stroke.front.a, glm::vec3(0.0f));
    // One more than the history holds: filing the 33rd stroke drops the oldest, leaving 1 to 32 in
    // order.
    for (uint32_t i = 0; i < 33; ++i) {
        stroke.front.points = {{0, i}};
        mesh.FinishStroke(stroke);
        EXPECT_TRUE(stroke.front.points.empty());
    }
    ASSERT_EQ(mesh.stroke_history.size(), 32u);
    EXPECT_EQ(mesh.stroke_history.front().points[0].second, 1u);
    EXPECT_EQ(mesh.stroke_history.back().points[0].second, 32u);
}

TEST(KnifeMeshEdits, ReserveCornerSlotsGrowsByHalfAndSome) {
    EditMesh mesh(PartList{cutmesh::HardBox({0, 0, 0}, {1, 1, 1})});
    EXPECT_EQ(mesh.ReserveCornerSlots(5), 5u);
    // Sized from the 24 corners of the mesh and not from the 5 asked for: 24 + 24 / 2 + 64 = 100
    // slots.
    EXPECT_EQ(mesh.corner_slot.size(), 24u + 12u + 64u);
    // Both arrays are indexed by corner and have to grow together.
    EXPECT_EQ(mesh.corner_mark.size(), mesh.corner_slot.size());
}

TEST(KnifeMeshGeometry, ClosestPointOnTriangleByRegion) {
    const glm::vec3 a(0, 0, 0), b(2, 0, 0), c(0, 2, 0);
    // One point for each region: the three corners, the three edges and the inside. For (2, 2, 0)
    // the nearest place on the slanted edge x + y = 2 is (1, 1, 0); the last point only loses its
    // height of -4.
    const struct {
        glm::vec3 p, expected;
    } cases[] = {
        {{-1, -1, 3}, a},          {{3, -1, 0}, b},           {{-1, 3, 0}, c},
        {{1, -1, 1}, {1, 0, 0}},   {{-1, 1, 0}, {0, 1, 0}},   {{2, 2, 0}, {1, 1, 0}},
        {{0.5f, 0.5f, -4}, {0.5f, 0.5f, 0}},
    };
    for (const auto& t : cases) {
        const glm::vec3 q = kx::ClosestPointOnTriangle(t.p, a, b, c);
        EXPECT_LT(glm::length(q - t.expected), 1e-6f) << t.p.x << " " << t.p.y << " " << t.p.z;
    }
}

} // namespace
