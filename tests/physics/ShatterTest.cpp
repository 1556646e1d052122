// Shattering at run time: the refusals, the seeds, the cells' cuts and caps, and the pieces made.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "physics/Breakables.h"
#include "physics/Shatter.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/components/Physics.h"
#include "scene/components/Render.h"
#include "scene/components/Transform.h"
#include "scene/Scene.h"

namespace {

using kx::Vertex;

// Meshes made here stay on the CPU.
class Shatter : public ::testing::Test {
protected:
    // Runs before every TEST_F body, so the flag is already false when a test makes its first
    // mesh.
    void SetUp() override { kx::GlRendererActive = false; }
};

// Gives the object one part with a null material. The mesh pointer is moved into the renderer, so
// a table that keeps its own copy can still read the mesh after the scene is gone.
entt::entity MeshObject(kx::Scene& scene, const std::string& name, std::shared_ptr<kx::Mesh> mesh) {
    const entt::entity e = scene.CreateEntity(name);
    kx::MeshRenderer renderer;
    renderer.parts.push_back(kx::MeshPart{std::move(mesh), nullptr});
    scene.registry.emplace<kx::MeshRenderer>(e, std::move(renderer));
    return e;
}

// A flat grid of n × n squares, two triangles each, at y = 0.
std::shared_ptr<kx::Mesh> Grid(int n, float size) {
    // Corners are shared between squares, so there are (n + 1)² vertices and 2n² triangles;
    // Grid(317, ...) makes 200,978 triangles. n must be at least 1, since each position divides by
    // it.
    std::vector<Vertex> vertices;
    std::vector<std::uint32_t> indices;
    for (int z = 0; z <= n; ++z)
        for (int x = 0; x <= n; ++x) {
            Vertex v;
            // size * x is worked out first and is a float, so dividing by n doesn't truncate. With
            // n = 2 and size 2 the columns lie at 0, 1 and 2.
            v.position = glm::vec3(size * x / n, 0.0f, size * z / n);
            vertices.push_back(v);
        }
    for (int z = 0; z < n; ++z)
        for (int x = 0; x < n; ++x) {
            // Vertices are stored row by row, n + 1 to a row. With n = 2, the square at x = 1, z =
            // 1 has a = 4, b = 5, c = 7 and d = 8. The order a, c, b makes the triangles face +y.
            const std::uint32_t a = z * (n + 1) + x, b = a + 1, c = a + n + 1, d = c + 1;
            indices.insert(indices.end(), {a, c, b, b, c, d});
        }
    return std::make_shared<kx::Mesh>(std::move(vertices), std::move(indices));
}

// Collects the pieces whose Parent is this object. The result is in the registry's own order, not
// by name, so callers must sort or search.
std::vector<entt::entity> PiecesOf(kx::Scene& scene, entt::entity object) {
    std::vector<entt::entity> pieces;
    auto view = scene.registry.view<kx::BreakablePiece, kx::Parent>();
    for (const entt::entity e : view)
        if (view.get<kx::Parent>(e).parent == object) pieces.push_back(e);
    return pieces;
}

// The volume a closed, outward-facing mesh encloses.
double Volume(const kx::Mesh& mesh) {
    // Adds up signed tetrahedra from the origin to each triangle: corners (1,0,0), (0,1,0),
    // (0,0,1) give 1/6. Triangles facing the origin subtract what lies outside the body, so the
    // sum is the volume only if the mesh is closed, and it is negative if the winding is inside
    // out. Doubles keep rounding small over many triangles.
    double v = 0.0;
    for (std::size_t i = 0; i + 2 < mesh.indices.size(); i += 3) {
        const glm::dvec3 a = mesh.vertices[mesh.indices[i]].position;
        const glm::dvec3 b = mesh.vertices[mesh.indices[i + 1]].position;
        const glm::dvec3 c = mesh.vertices[mesh.indices[i + 2]].position;
        v += glm::dot(a, glm::cross(b, c)) / 6.0;
    }
    return v;
}

TEST_F(Shatter, RefusesWhatCannotBeCut) {
    struct Case {
        const char* what;
        std::shared_ptr<kx::Mesh> mesh;
        int pieces;
    };
    std::vector<Vertex> three(9);
    // Integer division spreads the nine corners over a 2 × 1 × 1 box, with i = 5 landing at (2, 1,
    // 0). The bounds therefore have a real size, unlike those of the next case.
    for (int i = 0; i < 9; ++i) three[i].position = glm::vec3(i % 3, i / 3 % 2, i / 6);
    std::vector<Vertex> dot(12);
    // Four triangles, one more than the case before, but all their corners lie at x = 0 or x =
    // 0.0001.
    for (int i = 0; i < 12; ++i) dot[i].position = glm::vec3(0.0001f * (i % 2), 0.0f, 0.0f);
    std::vector<std::uint32_t> twelve{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    const Case cases[] = {
        {"one piece", kx::MakeBoxMesh(glm::vec3(0.5f), 1.0f), 1},
        {"three triangles", std::make_shared<kx::Mesh>(three, std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}), 12},
        {"no volume and a point's size", std::make_shared<kx::Mesh>(dot, twelve), 12},
        {"more triangles than shatter", Grid(317, 4.0f), 12},
    };
    for (const Case& c : cases) {
        // Each row gets its own scene, so a piece made by one row can't be counted in another.
        kx::Scene scene;
        const entt::entity object = MeshObject(scene, "Crate", c.mesh);
        EXPECT_EQ(kx::ShatterObject(scene, object, c.pieces, 7u), 0) << c.what;
        EXPECT_TRUE(PiecesOf(scene, object).empty()) << c.what;
    }
}

TEST_F(Shatter, CutsACubeIntoHiddenClosedPiecesThatFillIt) {
    kx::Scene scene;
    const entt::entity crate = MeshObject(scene, "Crate", kx::MakeBoxMesh(glm::vec3(0.5f), 1.0f));
    // The box takes half extents, so 0.5 makes a cube of side 1, and the piece volumes below must
    // add up to 1.
    ASSERT_EQ(kx::ShatterObject(scene, crate, 12, kx::ShatterSeedOf("Crate")), 12);
    std::vector<std::string> names;
    double total = 0.0;
    for (const entt::entity piece : PiecesOf(scene, crate)) {
        names.push_back(scene.registry.get<kx::NameComponent>(piece).name);
        const kx::MeshRenderer& renderer = scene.registry.get<kx::MeshRenderer>(piece);
        EXPECT_FALSE(renderer.visible);
        ASSERT_EQ(renderer.parts.size(), 1u);
        const kx::Mesh& mesh = *renderer.parts[0].mesh;
        // A closed mesh has the same volume wherever its origin is, so the local vertices can be
        // measured without applying the piece's Transform.
        const double volume = Volume(mesh);
        EXPECT_GT(volume, 0.0) << names.back();
        total += volume;
        // Convex: every vertex lies behind the plane of every cap face.
        int cap_vertices = 0;
        for (const Vertex& v : mesh.vertices) {
            // A lightmap_uv of -1 marks the vertices of cap faces. Those from the cube's own
            // surface are skipped here, as only the caps' normals are tested as cutting planes.
            if (v.lightmap_uv != glm::vec2(-1.0f)) continue;
            ++cap_vertices;
            for (const Vertex& w : mesh.vertices)
                EXPECT_LE(glm::dot(v.normal, w.position - v.position), 1e-4f) << names.back();
        }
        EXPECT_GE(cap_vertices, 3) << names.back();
        // The piece sits at its own centre: its local vertices straddle the origin.
        EXPECT_LT(glm::length(mesh.bounds_min + mesh.bounds_max), 1e-4f);
    }
    // Gaps between the cells would bring the sum below 1, overlaps would raise it above.
    EXPECT_NEAR(total, 1.0, 1e-3);
    // The pieces come in registry order. Two-digit numbers make text order match number order, so
    // Piece02 sorts before Piece10 and names[i] can be compared with number i.
    std::sort(names.begin(), names.end());
    for (int i = 0; i < 12; ++i) {
        char expected[32];
        std::snprintf(expected, sizeof expected, "Crate_Piece%02d", i);
        EXPECT_EQ(names[i], expected);
    }
}

TEST_F(Shatter, TheSameNameAndSeedCutTheSamePieces) {
    // Each call builds and cuts a new crate in a scene of its own, so the two results share
    // nothing but the name, the size and the seed.
    auto bounds = [] {
        kx::Scene scene;
        const entt::entity crate = MeshObject(scene, "Crate", kx::MakeBoxMesh(glm::vec3(0.5f, 0.3f, 0.4f), 1.0f));
        kx::ShatterObject(scene, crate, 12, kx::ShatterSeedOf("Crate"));
        std::vector<glm::vec3> out;
        for (const entt::entity piece : PiecesOf(scene, crate)) {
            const kx::Mesh& mesh = *scene.registry.get<kx::MeshRenderer>(piece).parts[0].mesh;
            // Each mesh is centred on its own origin, so its bounds alone tell only its size.
            // Adding the position also makes a piece that moved show up as a difference.
            out.push_back(scene.registry.get<kx::Transform>(piece).position + mesh.bounds_min);
            out.push_back(scene.registry.get<kx::Transform>(piece).position + mesh.bounds_max);
        }
        return out;
    };
    const std::vector<glm::vec3> first = bounds();
    // Two corners for each of 12 pieces. Without this check, two empty results would compare equal
    // and pass.
    EXPECT_EQ(first.size(), 24u);
    EXPECT_EQ(first, bounds());
}

TEST_F(Shatter, PieceCountsAndNames) {
    // A row gives a range because fewer pieces than asked may come out: 40 to 64 when a hundred
    // are asked, 2 to 4 for the thin grid. The nameless box must give exactly 3.
    struct Case {
        const char* what;
        std::string name;
        std::shared_ptr<kx::Mesh> mesh;
        int pieces;
        int least, most;
        const char* first;
    };
    const Case cases[] = {
        {"a hundred asked make at most 64", "Crate", kx::MakeBoxMesh(glm::vec3(1.0f), 1.0f), 100, 40, 64, "Crate_Piece00"},
        {"a thin grid takes its seeds without the inside test", "Floor", Grid(2, 2.0f), 4, 2, 4, "Floor_Piece00"},
        {"an object without a name", "", kx::MakeBoxMesh(glm::vec3(0.5f), 1.0f), 3, 3, 3, "Breakable_Piece00"},
    };
    for (const Case& c : cases) {
        kx::Scene scene;
        const entt::entity object = MeshObject(scene, c.name, c.mesh);
        const int made = kx::ShatterObject(scene, object, c.pieces, 99u);
        EXPECT_GE(made, c.least) << c.what;
        EXPECT_LE(made, c.most) << c.what;
        EXPECT_EQ(static_cast<int>(PiecesOf(scene, object).size()), made) << c.what;
        // The name may be on any of the pieces, as their order isn't fixed, so all of them are
        // searched.
        bool found = false;
        for (const entt::entity piece : PiecesOf(scene, object))
            found |= scene.registry.get<kx::NameComponent>(piece).name == c.first;
        EXPECT_TRUE(found) << c.what;
    }
}

TEST_F(Shatter, RayParityTellsInsideFromOutside) {
    const std::shared_ptr<kx::Mesh> mesh = kx::MakeBoxMesh(glm::vec3(1.0f), 1.0f);
    const kx::Mesh& box = *mesh;
    std::vector<glm::vec3> corners;
    // InsideTriangleSoup takes three corners in a row for each triangle and no indices, so the
    // shared vertices are written out again for every use.
    for (const std::uint32_t i : box.indices) corners.push_back(box.vertices[i].position);
    // The box reaches from -1 to 1 on each axis. A ray from inside leaves through the surface
    // once, an odd count; from outside it crosses an even number of times or not at all. Each
    // outside point is past the box on just one axis.
    const struct {
        glm::vec3 point;
        bool inside;
    } cases[] = {
        {{0.1f, 0.13f, -0.31f}, true}, {{0.9f, -0.3f, 0.2f}, true}, {{-0.95f, 0.7f, -0.6f}, true},
        {{1.5f, 0.0f, 0.0f}, false}, {{-1.5f, 0.2f, 0.1f}, false}, {{0.0f, 2.0f, 0.0f}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kx::InsideTriangleSoup(corners, c.point), c.inside) << c.point.x << " " << c.point.y << " " << c.point.z;
}

TEST_F(Shatter, ClippingBlendsTheNewCorners) {
    // Only b, at x = 1, is cut off by the plane x = 0. The result is a, the cut on a–b, the cut on
    // b–c, then c. The first cut lies halfway, so uv.x is 0.5, and the blended normal (0.5, 0.5,
    // 0) is only about 0.71 long until it is normalised.
    Vertex a, b, c;
    a.position = {-1, 0, 0};
    b.position = {1, 0, 0};
    c.position = {-1, 1, 0};
    a.uv = {0, 0};
    b.uv = {1, 0};
    a.normal = {0, 1, 0};
    b.normal = {1, 0, 0};
    b.joints = glm::vec4(5.0f);
    const kx::CellPlane keep_negative_x{{1, 0, 0}, 0.0f};
    const std::vector<Vertex> out = kx::ClipPolygonByPlane({a, b, c}, keep_negative_x);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].position, a.position);
    EXPECT_NEAR(out[1].position.x, 0.0f, 1e-6f);
    EXPECT_NEAR(out[1].uv.x, 0.5f, 1e-6f);
    EXPECT_NEAR(glm::length(out[1].normal), 1.0f, 1e-5f);  // the blended normal is normalised
    EXPECT_EQ(out[1].joints, a.joints);                     // joints come from the kept corner
    // No polygon, and one wholly on the removed side, both give an empty list.
    EXPECT_TRUE(kx::ClipPolygonByPlane({}, keep_negative_x).empty());
    EXPECT_TRUE(kx::ClipPolygonByPlane({b}, keep_negative_x).empty());
}

TEST_F(Shatter, RandomAndSeedFollowTheirFormulas) {
    // One step from state 0 must leave 1013904223. The result is the state's top 24 bits over
    // 2^24, about 0.23607 here. It stays below 1, and 24 bits fit a float exactly.
    std::uint32_t state = 0;
    const float first = kx::ShatterRandom(state);
    EXPECT_EQ(state, 1013904223u);
    EXPECT_FLOAT_EQ(first, static_cast<float>(1013904223u >> 8) / 16777216.0f);
    // Pinned values make a change to the seed function show up here; another seed for the same
    // name could cut an object into different pieces.
    EXPECT_EQ(kx::ShatterSeedOf(""), 2166136261u);
    EXPECT_EQ(kx::ShatterSeedOf("a"), 0xe40c292cu);
}

} // namespace
