// Meshes without a GPU: vertex layout, builders, bounds, tangents, shape keys.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>

#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"

namespace kx {
namespace {

// Builds small meshes whose geometry can be worked out by hand and compares the layouts, counts,
// bounds and packed arrays with those numbers. Tangents are reached by two routes: ComputeTangents
// in a single call, or PlanTangentPieces, then SumTangentPiece on each piece, then FinishTangents,
// and the two results must agree. Shape keys go in as one list of deltas per key and are read back
// from the packed vec4 array, where Bits recovers the integers stored in float components. The
// fixture clears the shared GlRendererActive flag before each test, so the cases do not depend on
// the order they run in.
class MeshTest : public ::testing::Test {
protected:
    void SetUp() override { GlRendererActive = false; }
};

// Copies the bytes instead of converting the value: an integer 3 stored in a float's bits is a
// tiny denormal, which a plain cast would turn into 0.
int32_t Bits(float f) {
    int32_t i;
    std::memcpy(&i, &f, sizeof i);
    return i;
}

TEST_F(MeshTest, VertexIsTwentyTwoFloatsInShaderOrder) {
    // The fields add up as 3 + 3 + 2 + 4 + 4 + 4 + 2 = 22 floats, 88 bytes. With the offsets below
    // this rules out padding, so a field added or moved has to be changed here too.
    EXPECT_EQ(sizeof(Vertex), 22 * sizeof(float));
    struct Field {
        size_t offset, expected;
        const char* name;
    };
    const Field fields[] = {{offsetof(Vertex, position), 0, "position"},  {offsetof(Vertex, normal), 12, "normal"},
                            {offsetof(Vertex, uv), 24, "uv"},              {offsetof(Vertex, tangent), 32, "tangent"},
                            {offsetof(Vertex, joints), 48, "joints"},      {offsetof(Vertex, weights), 64, "weights"},
                            {offsetof(Vertex, lightmap_uv), 80, "lightmap_uv"}};
    for (const Field& f : fields) EXPECT_EQ(f.offset, f.expected) << f.name;
    EXPECT_EQ(sizeof(VgCluster), 96u);
}

TEST_F(MeshTest, EmptyMeshKeepsInvertedBoundsAndIdsCount) {
    Mesh a({}, {});
    Mesh b({}, {});
    // Both bounds start inside out, so that the first vertex folded in by min and max would
    // replace them. With no vertices they stay that way, and min > max tells an empty mesh from
    // one at the origin.
    EXPECT_EQ(a.bounds_min, glm::vec3(1e30f));
    EXPECT_EQ(a.bounds_max, glm::vec3(-1e30f));
    // Holds because no other mesh is made between a and b.
    EXPECT_EQ(b.id, a.id + 1);
    EXPECT_GE(a.id, 1u);
}

TEST_F(MeshTest, BoxHasFacesInOrderAndWorldScaledUv) {
    auto box = MakeBoxMesh(glm::vec3(1.0f, 2.0f, 0.5f), 1.0f);
    // Corners are not shared between faces, as each face needs its own normal: 6 faces x 4
    // corners, and 6 x 2 triangles x 3 indices.
    ASSERT_EQ(box->vertices.size(), 24u);
    ASSERT_EQ(box->indices.size(), 36u);
    EXPECT_EQ(box->bounds_min, glm::vec3(-1.0f, -2.0f, -0.5f));
    EXPECT_EQ(box->bounds_max, glm::vec3(1.0f, 2.0f, 0.5f));
    const glm::vec3 order[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    for (int f = 0; f < 6; ++f) {
        for (int k = 0; k < 4; ++k) {
            const Vertex& v = box->vertices[static_cast<size_t>(f * 4 + k)];
            EXPECT_EQ(v.normal, order[f]) << "face " << f;
            // Each corner must lie on its face's plane. For -Y the half extents give a dot product
            // of -2, hence the fabs, while a corner at y = -2 gives +2.
            EXPECT_FLOAT_EQ(glm::dot(v.position, order[f]), std::fabs(glm::dot(glm::vec3(1, 2, 0.5f), order[f])));
            EXPECT_EQ(v.tangent.w, 1.0f);
            EXPECT_EQ(v.lightmap_uv, glm::vec2(-1.0f));
            EXPECT_EQ(v.weights, glm::vec4(0.0f));
        }
    }
    // +X face: tangent (0,0,-1) spans the z half extent 0.5, up (0,1,0) spans 2.
    EXPECT_EQ(box->vertices[0].uv, glm::vec2(-0.5f, -2.0f));
    // Corners 0 and 2 are opposite, so the texture runs over 1 x 4 units, the size of this face in
    // the world.
    EXPECT_EQ(box->vertices[2].uv, glm::vec2(0.5f, 2.0f));
    for (uint32_t i : box->indices) EXPECT_LT(i, 24u);

    auto unit = MakeBoxMesh(glm::vec3(1.0f), 1.0f);
    for (const Vertex& v : unit->vertices) {
        EXPECT_EQ(std::fabs(v.uv.x), 1.0f);
        EXPECT_EQ(std::fabs(v.uv.y), 1.0f);
    }
}

TEST_F(MeshTest, SphereAndCapsuleCounts) {
    auto sphere = MakeSphereMesh(1.0f, 4, 2);
    // The seam column is doubled so that u can end at its far edge: (4 + 1) columns x (2 + 1) rows
    // = 15. The 4 x 2 quads give 16 triangles, with the pole rows counted in full.
    EXPECT_EQ(sphere->vertices.size(), 15u);
    EXPECT_EQ(sphere->indices.size(), 16u * 3u);
    EXPECT_NEAR(sphere->bounds_max.y, 1.0f, 1e-6f);
    EXPECT_NEAR(sphere->bounds_min.y, -1.0f, 1e-6f);
    EXPECT_TRUE(MakeSphereMesh(1.0f, -1, 2)->vertices.empty());

    auto capsule = MakeCapsuleMesh(0.5f, 2.0f, 8, 3);  // rings rounded up to 4: 6 rows of 9
    EXPECT_EQ(capsule->vertices.size(), 54u);
    // Five bands lie between the 6 rows, each with 8 quads of two triangles. The ninth column is
    // the seam and adds vertices but no quads.
    EXPECT_EQ(capsule->indices.size(), 5u * 8u * 6u);
    // The capsule stands on y = 0 instead of being centred on the origin.
    EXPECT_NEAR(capsule->bounds_min.y, 0.0f, 1e-6f);
    EXPECT_NEAR(capsule->bounds_max.y, 2.0f, 1e-6f);
    EXPECT_FLOAT_EQ(capsule->vertices.front().uv.y, 0.0f);
    EXPECT_FLOAT_EQ(capsule->vertices.back().uv.y, 1.0f);
    for (uint32_t i : capsule->indices) EXPECT_LT(i, 54u);

    auto squat = MakeCapsuleMesh(0.5f, 0.5f, 8, 4);  // shorter than its diameter: a sphere
    // The radius wins over the height: the centre stays at half the height, 0.25, so the sphere
    // reaches from -0.25 to 0.75, below the base.
    for (const Vertex& v : squat->vertices)
        EXPECT_NEAR(glm::length(v.position - glm::vec3(0, 0.25f, 0)), 0.5f, 1e-5f);
}

// A unit quad in the XY plane facing +Z, with the given texture coordinates at its corners.
std::vector<Vertex> Quad(glm::vec2 uv0, glm::vec2 uv1, glm::vec2 uv2, glm::vec2 uv3) {
    std::vector<Vertex> v(4);
    const glm::vec3 p[4] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    const glm::vec2 uv[4] = {uv0, uv1, uv2, uv3};
    for (int i = 0; i < 4; ++i) {
        v[static_cast<size_t>(i)].position = p[i];
        v[static_cast<size_t>(i)].normal = glm::vec3(0, 0, 1);
        v[static_cast<size_t>(i)].uv = uv[i];
        // Cleared so that the tangents checked later can only come from ComputeTangents.
        v[static_cast<size_t>(i)].tangent = glm::vec4(0.0f);
    }
    return v;
}

TEST_F(MeshTest, TangentsOnAQuad) {
    struct Case {
        const char* name;
        glm::vec2 uv[4];
        glm::vec4 tangent;
    };
    // The tangent points where u grows, and w is the sign that makes cross(normal, tangent) * w
    // point where v grows. In the flipped case the cross product is +Y while v falls from 1 to 0
    // going up, so w is -1. With all uv equal there is no direction to find and a fixed one is
    // used.
    const Case cases[] = {
        {"u along x", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, {1, 0, 0, 1}},
        {"v flipped", {{0, 1}, {1, 1}, {1, 0}, {0, 0}}, {1, 0, 0, -1}},
        {"u along y", {{0, 0}, {0, -1}, {1, -1}, {1, 0}}, {0, 1, 0, 1}},
        {"degenerate uv falls back", {{0, 0}, {0, 0}, {0, 0}, {0, 0}}, {1, 0, 0, 1}},
    };
    // Index 7 is also past the quad's four vertices, so following it would read out of bounds.
    const std::vector<uint32_t> indices = {0, 1, 2, 0, 2, 3, 7};  // trailing partial triangle ignored
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = Quad(c.uv[0], c.uv[1], c.uv[2], c.uv[3]);
        ComputeTangents(v, indices);
        for (const Vertex& x : v) {
            EXPECT_NEAR(x.tangent.x, c.tangent.x, 1e-5f);
            EXPECT_NEAR(x.tangent.y, c.tangent.y, 1e-5f);
            EXPECT_NEAR(x.tangent.z, c.tangent.z, 1e-5f);
            EXPECT_EQ(x.tangent.w, c.tangent.w);
        }
    }
}

// Tangents summed in pieces (a large mesh on several threads) come out as those of one pass; a
// mesh whose triangles jump about its vertex list is left to the one pass.
TEST_F(MeshTest, TangentsInPiecesMatchOnePass) {
    // A wavy grid of 40 x 30 quads whose texture runs at an angle.
    const int cols = 40, rows = 30;
    std::vector<Vertex> grid;
    for (int y = 0; y <= rows; ++y)
        for (int x = 0; x <= cols; ++x) {
            Vertex v;
            v.position = glm::vec3(x, std::sin(x * 0.3f) * std::cos(y * 0.2f), y);
            v.normal = glm::normalize(glm::vec3(0.1f * std::cos(x * 0.3f), 1.0f, 0.05f * std::sin(y * 0.2f)));
            // The two uv gradients are never parallel (0.7 * 0.9 + 0.2 * 0.3 = 0.69), so no
            // triangle here falls back to the default tangent.
            v.uv = glm::vec2(0.7f * x + 0.2f * y, -0.3f * x + 0.9f * y);
            grid.push_back(v);
        }
    std::vector<uint32_t> indices;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            // A row holds cols + 1 = 41 vertices, so the first quad has a = 0, b = 1, c = 41 and d
            // = 42.
            const uint32_t a = static_cast<uint32_t>(y * (cols + 1) + x), b = a + 1, c = a + cols + 1, d = c + 1;
            indices.insert(indices.end(), {a, c, b, b, c, d});
        }
    std::vector<Vertex> onePass = grid;
    ComputeTangents(onePass, indices);

    std::vector<TangentPiece> pieces = PlanTangentPieces(indices, grid.size(), 7);
    ASSERT_EQ(pieces.size(), 7u);
    EXPECT_EQ(pieces.front().first_triangle, 0u);
    EXPECT_EQ(pieces.back().end_triangle, indices.size() / 3);
    // Sums go into the piece, and vertices on a border between pieces get a share from more than
    // one. All pieces must therefore be summed before FinishTangents joins them.
    for (TangentPiece& piece : pieces) SumTangentPiece(grid, indices, piece);
    FinishTangents(grid, pieces);
    for (size_t i = 0; i < grid.size(); ++i) {
        SCOPED_TRACE(i);
        // Adding the same shares in another order may round differently, hence the tolerance; w is
        // a sign and must match exactly.
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(grid[i].tangent[c], onePass[i].tangent[c], 1e-5f);
        EXPECT_EQ(grid[i].tangent.w, onePass[i].tangent.w);
    }

    // Every triangle reaching from the first vertices to the last: each window would span them all.
    std::vector<uint32_t> jumping;
    for (uint32_t k = 0; k + 2 < grid.size() / 2; k += 3) jumping.insert(jumping.end(), {k, static_cast<uint32_t>(grid.size()) - 1 - k, k + 1});
    EXPECT_TRUE(PlanTangentPieces(jumping, grid.size(), 4).empty());
}

TEST_F(MeshTest, ShapeKeysPackOnlyMovedVertices) {
    Mesh m(std::vector<Vertex>(5), {});
    std::vector<std::vector<glm::vec3>> pos = {
        {{0, 0, 0}, {1, 0, 0}, {0, 0, 0}, {0, 2, 0}, {0, 0, 0}},
        {{0, 0, 0}, {0, 0, 3}, {1e-10f, 0, 0}},  // shorter list; a delta below the threshold
    };
    // The first key has no normals at all. In the second, vertex 4 moves by its normal alone,
    // which is enough to earn it a slot.
    std::vector<std::vector<glm::vec3>> nrm = {{}, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 1, 0}}};
    m.SetMorphTargets(pos, nrm);
    EXPECT_EQ(m.morph_target_count, 2);
    EXPECT_EQ(m.morphed_count, 3);
    // Vertices 1, 3 and 4 move in at least one key and are numbered in vertex order; -1 marks one
    // that stays put.
    EXPECT_EQ(m.morph_slot, (std::vector<int32_t>{-1, 0, -1, 1, 2}));
    // 1 header + ceil(5/4) slot entries + 2 * M * K deltas.
    ASSERT_EQ(m.morph_data.size(), 1u + 2u + 2u * 3u * 2u);
    EXPECT_EQ(Bits(m.morph_data[0].x), 3);
    EXPECT_EQ(Bits(m.morph_data[0].y), 2);
    // Slots are packed four to a vec4, so vertex 1 is the y of the first entry and vertex 4 the x
    // of the second.
    EXPECT_EQ(Bits(m.morph_data[1].y), 0);
    EXPECT_EQ(Bits(m.morph_data[2].x), 2);
    // Deltas start at 3, after the header and two slot entries, and go key by key, a position then
    // a normal for each slot. entry(1, 0) is 3 + 3 * 2 = 9; the normal of key 1, slot 2 is 14, the
    // last of the 15.
    auto entry = [&](int key, int slot) { return m.morph_data[static_cast<size_t>(3 + (3 * key + slot) * 2)]; };
    EXPECT_EQ(entry(0, 0), glm::vec4(1, 0, 0, 0));
    EXPECT_EQ(entry(0, 1), glm::vec4(0, 2, 0, 0));
    EXPECT_EQ(entry(1, 0), glm::vec4(0, 0, 3, 0));
    EXPECT_EQ(m.morph_data[static_cast<size_t>(3 + (3 * 1 + 2) * 2 + 1)], glm::vec4(0, 1, 0, 0));

    Mesh still(std::vector<Vertex>(2), {});
    still.SetMorphTargets({{{1e-10f, 0, 0}, {0, 0, 0}}}, {});
    EXPECT_EQ(still.morphed_count, 0);
    EXPECT_EQ(still.morph_slot, (std::vector<int32_t>{-1, -1}));
}

TEST_F(MeshTest, UpdateVerticesNeedsTheSameCount) {
    std::vector<Vertex> v(3);
    Mesh m(v, {0, 1, 2});
    v[1].position = glm::vec3(4, 5, 6);
    // Two vertices for a mesh of three: the call is ignored, and the unchanged revision shows it.
    m.UpdateVertices(std::vector<Vertex>(2));
    EXPECT_EQ(m.revision, 0);
    m.UpdateVertices(v);
    EXPECT_EQ(m.revision, 1);
    EXPECT_EQ(m.bounds_max, glm::vec3(4, 5, 6));
    EXPECT_EQ(m.bounds_min, glm::vec3(0));
}

TEST_F(MeshTest, VirtualGeometryIsTakenOver) {
    Mesh m(std::vector<Vertex>(3), {0, 1, 2});
    std::vector<VgCluster> clusters(2);
    m.SetVirtualGeometry(clusters, {0, 1, 2});
    // The caller's vector is emptied although no std::move was written, so do not go on using the
    // clusters after handing them over.
    EXPECT_TRUE(clusters.empty());
    EXPECT_EQ(m.vg_clusters.size(), 2u);
    EXPECT_EQ(m.vg_indices, (std::vector<uint32_t>{0, 1, 2}));
}

} // namespace
} // namespace kx
