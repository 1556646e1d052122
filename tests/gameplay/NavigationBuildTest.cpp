// The navigation world and its build: the tile cache's plug-ins, the random generator, the edge
// list, gathering the static geometry, the moving obstacles, the grid's tile bits, the navmesh
// tiles made on tasks and the summary lines of the build.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "NavLevel.h"
#include <recastnavigation/DetourAlloc.h>
#include <recastnavigation/DetourNavMeshBuilder.h>
#include <recastnavigation/DetourNavMeshQuery.h>
#include "render_data/Mesh.h"
#include "scene/AnimationClip.h"
#include "scene/NodeExtras.h"
#include "scene/components/Characters.h"
#include "scene/components/World.h"

namespace {

using namespace kx;
using test::NavLevel;

// A flat grid of nx × nz quads of `cell` metres, its top facing up, at the origin.
std::shared_ptr<Mesh> GridMesh(int nx, int nz, float cell) {
    std::vector<Vertex> vertices;
    std::vector<uint32_t> indices;
    // The grid needs one more vertex than quads along each axis. They are stored row by row, so
    // vertex (x, z) sits at index z * (nx + 1) + x. GridMesh(2, 2, ...) has nine of them, with
    // number 4 in the middle.
    for (int z = 0; z <= nz; ++z)
        for (int x = 0; x <= nx; ++x) {
            Vertex v;
            v.position = glm::vec3(x * cell, 0.0f, z * cell);
            vertices.push_back(v);
        }
    for (int z = 0; z < nz; ++z)
        for (int x = 0; x < nx; ++x) {
            // The corners of one quad: b is one step along x from a, c one row further along z, d
            // opposite a. With nx = 2, the quad at x = 1, z = 0 gets a = 1, b = 2, c = 4, d = 5.
            const uint32_t a = z * (nx + 1) + x, b = a + 1, c = a + (nx + 1), d = c + 1;
            // The order a, c, b makes the normal point to +y: the step along z crossed with the
            // step along x gives up. With the winding reversed the grid would face down and give
            // no walkable floor.
            indices.insert(indices.end(), {a, c, b, b, c, d});
        }
    return std::make_shared<Mesh>(std::move(vertices), std::move(indices));
}

// Makes a mesh object with a default physics body and no material. It doesn't refresh the world
// transforms, so a test that gathers from the scene itself has to call UpdateWorldTransforms or
// Build first.
entt::entity MeshEntity(Scene& scene, const std::string& name, std::shared_ptr<Mesh> mesh, const Transform& t = {}) {
    const entt::entity e = scene.CreateEntity(name, t);
    MeshRenderer renderer;
    renderer.parts.push_back(MeshPart{std::move(mesh), nullptr});
    scene.registry.emplace<MeshRenderer>(e, std::move(renderer));
    scene.registry.emplace<PhysicsBody>(e);
    return e;
}

// Before a build there is no navmesh to ask, so the queries have to answer with an empty optional
// or an empty path, and the counters have to read zero.
TEST(NavigationWorld, AFreshObjectIsEmpty) {
    Navigation nav;
    EXPECT_FALSE(nav.IsReady());
    EXPECT_FALSE(nav.HasCrowd());
    EXPECT_EQ(nav.PolygonCount(), 0);
    EXPECT_TRUE(nav.edges.empty());
    EXPECT_EQ(nav.ObstacleCount() + nav.ClosedObstacleCount() + nav.CarvedBodyCount() + nav.RebuildsInFlight(), 0);
    EXPECT_FALSE(nav.PolygonFlagged(1));
    EXPECT_FALSE(nav.NearestPoint(glm::vec3(0.0f)).has_value());
    EXPECT_FALSE(nav.RandomPoint(std::nullopt, 5.0f).has_value());
    EXPECT_TRUE(nav.FindPath(glm::vec3(0.0f), glm::vec3(1.0f)).empty());
}

TEST(NavigationWorld, LinearAllocatorStepsResetsAndRunsOut) {
    LinearAllocator a;
    ASSERT_NE(a.Buffer(), nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a.Buffer()) % 32, 0u);
    // Requests are rounded up to 16 bytes: one byte moves the mark to 16, and the next 17 bytes
    // take 32 and move it to 48.
    void* first = a.alloc(1);
    EXPECT_EQ(first, a.Buffer());
    EXPECT_EQ(a.Fill(), 16u);
    EXPECT_EQ(a.alloc(17), a.Buffer() + 16);
    EXPECT_EQ(a.Fill(), 48u);
    a.reset();
    EXPECT_EQ(a.alloc(40), a.Buffer()) << "after reset the buffer's start again";
    // With 48 bytes taken, a request for the whole capacity can't fit. It returns null and leaves
    // the mark alone, so a failed request costs no room.
    EXPECT_EQ(a.alloc(LinearAllocator::kCapacity), nullptr) << "passing 32 MiB";
    EXPECT_EQ(a.Fill(), 48u) << "the mark stays";
    a.reset();
    EXPECT_NE(a.alloc(LinearAllocator::kCapacity), nullptr) << "exactly 32 MiB fits";
    // Freeing a single block gives nothing back. The mark stays at the full capacity, and reset is
    // what makes the room usable again.
    a.free(first);
    EXPECT_EQ(a.Fill(), LinearAllocator::kCapacity);
}

TEST(NavigationWorld, PassThroughCompressorChecksCapacity) {
    PassThroughCompressor c;
    EXPECT_EQ(c.maxCompressedSize(1234), 1234);
    const unsigned char source[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The capacity is tried at exactly the source's eight bytes, one above and one below. The data
    // is copied unchanged, so eight bytes of room are enough and seven must fail.
    const struct {
        int capacity;
        bool ok;
    } cases[] = {{8, true}, {9, true}, {7, false}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.capacity);
        unsigned char out[9] = {};
        // Starting at -1 tells a size that was never written from a size of zero: on failure the
        // compressor has to leave the caller's variable as it was.
        int written = -1;
        EXPECT_EQ(dtStatusSucceed(c.compress(source, 8, out, k.capacity, &written)), k.ok);
        EXPECT_EQ(written, k.ok ? 8 : -1);
        EXPECT_EQ(out[0], k.ok ? 1 : 0) << "nothing written on failure";
        written = -1;
        unsigned char back[9] = {};
        EXPECT_EQ(dtStatusSucceed(c.decompress(source, 8, back, k.capacity, &written)), k.ok);
        if (k.ok) {
            EXPECT_EQ(back[7], 8);
        }
    }
}

TEST(NavigationWorld, SeedingTwiceRepeatsTheDraws) {
    // Seeds the shared generator and takes a run of draws. The seed alone must decide the run,
    // whatever was drawn before, because the second run with 77 starts after a thousand draws of
    // the first.
    auto draws = [](uint32_t seed) {
        SeedRandom(seed);
        std::vector<float> v;
        for (int i = 0; i < 1000; ++i) v.push_back(RandomUnit());
        return v;
    };
    const std::vector<float> a = draws(77), b = draws(77), c = draws(78);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    for (float x : a) {
        EXPECT_GE(x, 0.0f);
        EXPECT_LT(x, 1.0f);
    }
    std::mt19937 reference(77);
    SeedRandom(77);
    // A draw is the top 24 bits of one 32-bit output over 2^24. A float holds 24 bits exactly, so
    // the largest draw is (2^24 - 1) / 2^24, which stays below 1 and can't round up to it.
    EXPECT_FLOAT_EQ(RandomUnit(), float(reference() >> 8) / 16777216.0f);
}

// ---- the edge list

TEST_F(NavLevel, EdgesCloseEachPolygonAndMarkTheOutline) {
    Floor();
    ASSERT_TRUE(Build());
    ASSERT_TRUE(nav.IsReady());
    ASSERT_GT(nav.PolygonCount(), 1);
    // Grouping keeps the order of nav.edges within each polygon, which the ring check below
    // depends on.
    std::map<uint64_t, std::vector<NavEdge>> byPolygon;
    for (const NavEdge& e : nav.edges) byPolygon[e.polygon].push_back(e);
    EXPECT_EQ(int(byPolygon.size()), nav.PolygonCount());
    std::set<int> sizes;
    for (const auto& [poly, list] : byPolygon) {
        sizes.insert(int(list.size()));
        for (size_t k = 0; k < list.size(); ++k)
            EXPECT_EQ(list[k].end, list[(k + 1) % list.size()].start) << "edge k ends where k + 1 starts, the last at 0";
    }
    // The set is sorted, so its last element is the largest edge count. Without a polygon of four
    // or more edges the ring check would have covered triangles alone.
    EXPECT_GE(*sizes.rbegin(), 4) << "polygons of more than three vertices exist";
    // Edges on the eroded outline (0.35 m in from the floor's edge at 10 m) are borders; the
    // others are listed once per polygon, in opposite directions, neither a border.
    int borders = 0;
    for (const NavEdge& e : nav.edges) {
        EXPECT_NEAR(e.start.y, 0.05f, 0.15f) << "raised 0.05 m over the floor";
        if (e.border) {
            ++borders;
            const float out = std::max(std::abs(e.start.x), std::abs(e.start.z));
            EXPECT_NEAR(out, 9.65f, 0.25f);
            continue;
        }
        // An inner edge belongs to two polygons, each walking it its own way round, so its twin
        // starts where it ends and ends where it starts. Exactly one twin means no inner edge is
        // missing or listed twice.
        int twins = 0;
        for (const NavEdge& f : nav.edges)
            if (f.polygon != e.polygon && glm::length(f.start - e.end) < 1e-3f && glm::length(f.end - e.start) < 1e-3f)
            {
                ++twins;
                EXPECT_FALSE(f.border);
            }
        EXPECT_EQ(twins, 1);
    }
    EXPECT_GT(borders, 4);
}

// A hand-made tile: a pentagon and a quad of obstacle area 5 sharing an edge, and an off-mesh
// connection across the pentagon.
dtNavMesh* PentagonTile() {
    constexpr unsigned short kNone = 0xffff;
    // Vertices are in grid units of cs = 0.2 m across and ch = 0.1 m up, so (5, 0, 15) lies at (1,
    // 0, 3) in metres. Vertices 3 and 4 belong to both polygons.
    const unsigned short verts[] = {0, 0, 0, 0, 0, 10, 5, 0, 15, 10, 0, 10, 10, 0, 0, 20, 0, 10, 20, 0, 0};
    // Each polygon takes 2 * nvp = 12 numbers: six vertex indices, then the neighbour across each
    // of six edges, with 0xffff for none. The pentagon's fourth edge (3 to 4) names polygon 1, and
    // the quad's fourth (4 to 3) names polygon 0.
    const unsigned short polys[] = {0, 1, 2, 3, 4, kNone, kNone, kNone, kNone, 1, kNone, kNone,
                                    3, 5, 6, 4, kNone, kNone, kNone, kNone, kNone, 0, kNone, kNone};
    const unsigned char areas[] = {RC_WALKABLE_AREA, 5};
    const unsigned short flags[] = {kNavWalkable, kNavWalkable};
    // The connection starts inside the tile's bounds, which Detour needs in order to store it. It
    // becomes an extra polygon of the tile, and that is what the edge list and the polygon count
    // have to pass over.
    const float conVerts[] = {0.4f, 0.0f, 0.4f, 1.0f, 0.0f, 1.6f};
    const float conRad[] = {0.2f};
    const unsigned short conFlags[] = {kNavWalkable};
    const unsigned char conAreas[] = {RC_WALKABLE_AREA};
    const unsigned char conDir[] = {DT_OFFMESH_CON_BIDIR};
    const unsigned int conIds[] = {7};
    dtNavMeshCreateParams p{};
    p.verts = verts, p.vertCount = 7;
    p.polys = polys, p.polyAreas = areas, p.polyFlags = flags, p.polyCount = 2, p.nvp = 6;
    p.offMeshConVerts = conVerts, p.offMeshConRad = conRad, p.offMeshConFlags = conFlags;
    p.offMeshConAreas = conAreas, p.offMeshConDir = conDir, p.offMeshConUserID = conIds, p.offMeshConCount = 1;
    p.walkableHeight = 1.8f, p.walkableRadius = 0.35f, p.walkableClimb = 0.45f;
    p.bmax[0] = 4.0f, p.bmax[1] = 1.0f, p.bmax[2] = 3.0f;
    p.cs = 0.2f, p.ch = 0.1f, p.buildBvTree = true;
    unsigned char* data = nullptr;
    int size = 0;
    if (!dtCreateNavMeshData(&p, &data, &size)) return nullptr;
    dtNavMesh* mesh = dtAllocNavMesh();
    // DT_TILE_FREE_DATA hands the tile's memory to the navmesh, which frees it with itself, so
    // nothing here frees data after a successful init.
    if (dtStatusFailed(mesh->init(data, size, DT_TILE_FREE_DATA))) return nullptr;
    return mesh;
}

TEST_F(NavLevel, EachPolygonsEdgesInOrderWithoutTheOffMeshConnection) {
    dtNavMesh* mesh = PentagonTile();
    ASSERT_NE(mesh, nullptr);
    // The hand-made mesh takes the place of a built one, so RefreshMeshInfo can be tested on known
    // polygons without running a build.
    Impl().navmesh = mesh;
    NavObstacle gate;
    gate.area = 5;
    Impl().obstacles.push_back(gate);
    const int32_t version = nav.edge_version;
    // One call does three things checked below: it relists the edges, steps the version by one,
    // and recounts each obstacle's polygons by area id.
    nav.RefreshMeshInfo();
    EXPECT_EQ(nav.edge_version, version + 1);
    EXPECT_EQ(nav.PolygonCount(), 2) << "the off-mesh connection is no polygon";
    ASSERT_EQ(nav.edges.size(), 9u) << "five and four edges, none for the connection";
    // The pentagon's corners in metres, in the order of its vertex list. The fourth edge is the
    // one with a neighbour, so it alone is no border.
    const struct {
        glm::vec3 start, end;
        bool border;
    } pentagon[] = {{{0, 0, 0}, {0, 0, 2}, true},     {{0, 0, 2}, {1, 0, 3}, true}, {{1, 0, 3}, {2, 0, 2}, true},
                    {{2, 0, 2}, {2, 0, 0}, false},   {{2, 0, 0}, {0, 0, 0}, true}};
    for (int k = 0; k < 5; ++k) {
        SCOPED_TRACE(k);
        const glm::vec3 raise(0.0f, 0.05f, 0.0f);
        EXPECT_LT(glm::length(nav.edges[k].start - (pentagon[k].start + raise)), 1e-4f);
        EXPECT_LT(glm::length(nav.edges[k].end - (pentagon[k].end + raise)), 1e-4f);
        EXPECT_EQ(nav.edges[k].border, pentagon[k].border);
        EXPECT_EQ(nav.edges[k].polygon, nav.edges[0].polygon);
    }
    // The pentagon fills entries 0 to 4, so the quad starts at 5, and its fourth edge, the shared
    // one, is entry 5 + 3 = 8.
    EXPECT_NE(nav.edges[5].polygon, nav.edges[0].polygon);
    EXPECT_FALSE(nav.edges[8].border) << "the quad's side shared with the pentagon";
    EXPECT_EQ(Impl().obstacles[0].polygons, 1) << "the quad carries area 5";
}

TEST_F(NavLevel, ObstaclesSharingAnAreaCountItsPolygonsBoth) {
    Floor();
    Box("Door", {0.0f, 1.0f, 0.0f}, {1.0f, 1.0f, 1.0f}, BodyMotion::Kinematic);
    ASSERT_TRUE(Build());
    ASSERT_EQ(nav.ObstacleCount(), 1);
    const int polygons = Impl().obstacles[0].polygons;
    EXPECT_GT(polygons, 0);
    // A second obstacle with the same area and a count of zero. Both must end with the full count,
    // so a polygon has to be credited to each obstacle of its area and not just to the first one
    // found.
    NavObstacle twin = Impl().obstacles[0];
    twin.polygons = 0;
    Impl().obstacles.push_back(twin);
    nav.RefreshMeshInfo();
    EXPECT_EQ(Impl().obstacles[0].polygons, polygons);
    EXPECT_EQ(Impl().obstacles[1].polygons, polygons);
}

// ---- gathering

TEST_F(NavLevel, GatheringLeavesOutWhatDoesNotStandStill) {
    Floor();
    const entt::entity parent = scene.CreateEntity("Rig");
    scene.registry.emplace<Script>(parent);
    enum Kind { Ignored, Templated, StoodIn, Agent, LayerOff, Scripted, UnderScripted, Animated, Dynamic, Kinematic };
    const struct {
        Kind kind;
        const char* name;
        // Whether the box should become a moving obstacle. Something moved by a script, a scripted
        // parent, a clip or a kinematic body closes the mesh under it; the other kinds are neither
        // floor nor obstacle.
        bool obstacle;
    } cases[] = {{Ignored, "nav-ignore", false}, {Templated, "template", false}, {StoodIn, "stand-in", false},
                 {Agent, "agent", false},        {LayerOff, "layer off", false}, {Scripted, "script", true},
                 {UnderScripted, "scripted parent", true}, {Animated, "clip target", true},
                 {Dynamic, "dynamic", false},    {Kinematic, "kinematic", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own scene, so the components of one case can't affect the next.
        Scene fresh;
        test::AddBoxEntity(fresh, "Floor", {0.0f, -0.1f, 0.0f}, {10.0f, 0.1f, 10.0f}, BodyMotion::Static);
        const BodyMotion motion = c.kind == Dynamic ? BodyMotion::Dynamic : c.kind == Kinematic ? BodyMotion::Kinematic
                                                                                                  : BodyMotion::Static;
        test::BoxBody extra;
        if (c.kind == UnderScripted) {
            const entt::entity rig = fresh.CreateEntity("Rig");
            fresh.registry.emplace<Script>(rig);
            extra.parent = rig;
        }
        const entt::entity box = test::AddBoxEntity(fresh, "Box", {2.0f, 0.5f, 2.0f}, {0.5f, 0.5f, 0.5f}, motion, extra);
        if (c.kind == Ignored) fresh.registry.get<PhysicsBody>(box).nav_ignore = true;
        if (c.kind == Templated) fresh.registry.emplace<Template>(box);
        if (c.kind == StoodIn) fresh.registry.emplace<StandIn>(box);
        if (c.kind == Agent) fresh.registry.emplace<NavAgent>(box);
        // The enumerator LayerOff hides the component of the same name in this function, so the
        // type needs its namespace here.
        if (c.kind == LayerOff) fresh.registry.emplace<kx::LayerOff>(box);
        if (c.kind == Scripted) fresh.registry.emplace<Script>(box);
        // One clip with a single channel aimed at the box is enough to make it count as moving;
        // the clip doesn't have to be playing.
        if (c.kind == Animated) fresh.clips.emplace_back().channels.emplace_back().target = box;
        // Gathering works in world space, so the transforms are brought up to date after the last
        // entity is placed and before anything reads them.
        fresh.UpdateWorldTransforms();
        NavGeometry geometry;
        GatherNavGeometry(fresh, MovesRule(fresh), nullptr, geometry);
        const auto& tris = geometry.tris;
        // A box has twelve triangles and the floor is a box too: 12 * 3 = 36 indices. Had the
        // extra box got in, there would be 72.
        EXPECT_EQ(tris.size(), 36u) << "the floor's twelve triangles alone";
        Navigation n;
        ::testing::internal::CaptureStderr();
        // Gathering alone can't show what became of the box, since ignored and moving boxes are
        // both left out. The full build tells them apart by its obstacle count and its line about
        // the box.
        ASSERT_TRUE(n.Build(fresh));
        const std::string out = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(n.ObstacleCount(), c.obstacle ? 1 : 0);
        EXPECT_EQ(out.find("nav obstacle 'Box'") != std::string::npos, c.obstacle) << out;
    }
    (void)parent;
}

// A layer that is shown but idle keeps its objects underfoot; only a hidden layer's leave.
TEST_F(NavLevel, AnIdleLayersObjectStaysInTheGatheredGeometry) {
    // Both cases carry LayerInactive, and just the second adds LayerOff. 72 indices are the
    // floor's and the box's twelve triangles each; 36 are the floor's alone.
    const struct {
        bool off;
        std::size_t tris;
    } cases[] = {{false, 72u}, {true, 36u}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.off ? "hidden" : "idle");
        Scene fresh;
        test::AddBoxEntity(fresh, "Floor", {0.0f, -0.1f, 0.0f}, {10.0f, 0.1f, 10.0f}, BodyMotion::Static);
        const entt::entity box = test::AddBoxEntity(fresh, "Box", {2.0f, 0.5f, 2.0f}, {0.5f, 0.5f, 0.5f}, BodyMotion::Static);
        fresh.registry.emplace<LayerInactive>(box);
        if (c.off) fresh.registry.emplace<kx::LayerOff>(box);
        fresh.UpdateWorldTransforms();
        NavGeometry geometry;
        GatherNavGeometry(fresh, MovesRule(fresh), nullptr, geometry);
        EXPECT_EQ(geometry.tris.size(), c.tris);
    }
}

TEST_F(NavLevel, AMirroredFloorWalksLikeItsTwin) {
    Transform mirrored;
    // A negative scale turns the winding round, so the triangles would face down and give no floor
    // unless gathering turned them back.
    mirrored.scale = glm::vec3(-1.0f, 1.0f, 1.0f);
    // Mirroring maps the grid's x from 0..6 to 0..-6, and the shift by 6 brings it back to 6..0.
    // The ground covered is therefore the twin's, and the polygon counts can be compared.
    mirrored.position = glm::vec3(6.0f, 0.0f, -3.0f);
    MeshEntity(scene, "Mirrored", GridMesh(6, 6, 1.0f), mirrored);
    ASSERT_TRUE(Build());
    const int polygons = nav.PolygonCount();
    EXPECT_GT(polygons, 0);
    ASSERT_TRUE(nav.NearestPoint({3.0f, 0.0f, 0.0f}).has_value());
    EXPECT_NEAR(nav.NearestPoint({3.0f, 0.5f, 0.0f})->y, 0.0f, 0.2f);
    Scene twin;
    Transform plain;
    plain.position = glm::vec3(0.0f, 0.0f, -3.0f);
    MeshEntity(twin, "Plain", GridMesh(6, 6, 1.0f), plain);
    twin.UpdateWorldTransforms();
    Navigation other;
    ASSERT_TRUE(other.Build(twin));
    EXPECT_EQ(other.PolygonCount(), polygons);
}

TEST_F(NavLevel, GeometryThatCantBeTrustedIsLeftOutWithAWarning) {
    Floor();
    std::shared_ptr<Mesh> broken = GridMesh(2, 2, 1.0f);
    // Vertex 4 is the middle of the 3 x 3 vertices. Six of the eight triangles touch it, and the
    // first one and the last one don't, so those two are kept.
    broken->vertices[4].position.x = std::numeric_limits<float>::quiet_NaN();
    MeshEntity(scene, "Broken", broken);
    Transform far;
    // Far beyond the limit of 1e6 m. Counted into the bounds, this small grid would stretch the
    // tile grid to about 2e6 / 9.6, or over 200,000 tiles across, and the build would be refused.
    far.position = glm::vec3(2e6f, 0.0f, 0.0f);
    MeshEntity(scene, "FarAway", GridMesh(1, 1, 1.0f), far);
    scene.UpdateWorldTransforms();
    NavGeometry geometry;
    ::testing::internal::CaptureStderr();
    GatherNavGeometry(scene, MovesRule(scene), nullptr, geometry);
    const auto& verts = geometry.verts;
    const auto& tris = geometry.tris;
    const std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("'Broken' has vertices that aren't finite"), std::string::npos) << out;
    EXPECT_NE(out.find("'FarAway' reaches past 1e6 m"), std::string::npos) << out;
    // 36 indices of the floor plus 6 of the broken grid make 42. A bad vertex costs the triangles
    // that use it, not the whole mesh, while the object too far out is dropped entirely.
    EXPECT_EQ(tris.size(), 36u + 3u * 2u) << "the floor and the broken grid's two corner triangles off the bad vertex";
    for (float v : verts) EXPECT_TRUE(std::isfinite(v));
    ASSERT_TRUE(Build());
    EXPECT_LT(std::abs(nav.NearestPoint({0.0f, 0.0f, 0.0f})->x), 10.0f);
}

TEST_F(NavLevel, QueriesWithPointsThatArentFiniteFindNothing) {
    Floor();
    ASSERT_TRUE(Build());
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Puts NaN, plus infinity and minus infinity on a different axis each, so a check that looks
    // at one coordinate or at NaN alone would fail here.
    for (const glm::vec3& bad : {glm::vec3(nan, 0, 0), glm::vec3(0, inf, 0), glm::vec3(0, 0, -inf)}) {
        EXPECT_FALSE(nav.NearestPoint(bad).has_value());
        EXPECT_FALSE(nav.RandomPoint(bad, 2.0f).has_value());
        EXPECT_TRUE(nav.FindPath(bad, glm::vec3(1, 0, 1)).empty());
        EXPECT_TRUE(nav.FindPath(glm::vec3(1, 0, 1), bad).empty());
    }
    // An ordinary point still finds the floor, which shows that the empty answers above came from
    // the points and not from a missing navmesh.
    EXPECT_TRUE(nav.NearestPoint({1.0f, 0.0f, 1.0f}).has_value());
}

// ---- the build

TEST_F(NavLevel, OnlyDynamicGeometryBuildsNothingSilently) {
    // A dynamic body is neither floor nor obstacle, so the build has no triangles at all. That
    // ends in false with nothing logged, as a level without ground is no error.
    Box("Crate", {0.0f, 0.5f, 0.0f}, {3.0f, 0.5f, 3.0f}, BodyMotion::Dynamic);
    EXPECT_FALSE(Build());
    EXPECT_FALSE(nav.IsReady());
    EXPECT_EQ(log, "");
}

TEST(NavigationBuild, TileBitsOfTheGrid) {
    const struct {
        // The bits are those needed to number the tiles plus three. 6 x 6 is 36 tiles, which need
        // 6 bits, so 9; 45 x 45 is 2025, just under 2^11, so 14; 50 x 50 is 2500, which needs 12,
        // so 15. A grid without tiles gives 0.
        int across, down, bits;
    } cases[] = {{0, 5, 0}, {1, 1, 3}, {6, 6, 9}, {50, 50, 15}, {45, 45, 14}};
    for (const auto& c : cases) EXPECT_EQ(NavTileBits(c.across, c.down), c.bits) << c.across << " x " << c.down;
}

// The layers of a range are the ones each of its tiles makes alone, in row order, whatever task
// built them: over a floor of more triangles than one binning block holds (the blocks' bins are
// joined), with crates that make the tiles differ, and with a mask that leaves tiles out.
TEST_F(NavLevel, ARangesLayersAreItsTilesOwnInRowOrder) {
    Transform at;
    at.position = glm::vec3(-20.0f, 0.0f, -20.0f);
    // 130 * 130 quads make 33,800 triangles, just over the 32,768 checked below, so the floor
    // alone already spills into a second binning block.
    MeshEntity(scene, "Floor", GridMesh(130, 130, 0.3f), at);
    for (int i = 0; i < 6; ++i)
        Box("Crate" + std::to_string(i), {-14.0f + 5.5f * i, 0.5f, -10.0f + 3.0f * i}, {0.8f, 0.5f, 0.8f});
    // The build leaves its settings, tile counts and compressor in Impl. The test reuses them with
    // freshly gathered geometry, so its tiles match the grid of the build.
    ASSERT_TRUE(Build());
    Navigation::Impl& impl = Impl();
    NavGeometry geometry;
    GatherNavGeometry(scene, MovesRule(scene), nullptr, geometry);
    const auto& tris = geometry.tris;
    ASSERT_GT(tris.size() / 3, 32768u);
    const int across = impl.tiles_across, down = impl.tiles_down;
    ASSERT_GE(across * down, 6);
    std::vector<uint8_t> mask(size_t(across) * size_t(down), 1);
    // The mask is indexed z * across + x, so this leaves out tile (1, 0) and tile (2, 1): one in
    // the first row and one in the second.
    mask[1] = mask[size_t(across) + 2] = 0;
    for (const bool masked : {false, true}) {
        SCOPED_TRACE(masked ? "masked" : "every tile");
        // An empty mask stands for every tile, not for none.
        const std::vector<uint8_t> used = masked ? mask : std::vector<uint8_t>{};
        NavTileLayers whole =
            BuildTileLayers(impl.config, 0, 0, across - 1, down - 1, geometry, used, {}, &impl.compressor);
        NavTileLayers alone;
        for (int z = 0; z < down; ++z)
            for (int x = 0; x < across; ++x) {
                if (masked && !mask[size_t(z) * across + x]) continue;
                NavTileLayers one = BuildTileLayers(impl.config, x, z, x, z, geometry, {}, {}, &impl.compressor);
                // This copies the pointers, not the bytes, so from here the list in alone is the
                // one that frees these layers. Appending row by row gives the order the range
                // build has to match.
                alone.layers.insert(alone.layers.end(), one.layers.begin(), one.layers.end());
                alone.failed += one.failed;
            }
        EXPECT_EQ(whole.failed, alone.failed);
        ASSERT_EQ(whole.layers.size(), alone.layers.size());
        EXPECT_GT(whole.layers.size(), 0u);
        for (size_t i = 0; i < whole.layers.size(); ++i) {
            // Sizes are compared first and end the test if they differ, because the memcmp after
            // it would otherwise read past the shorter layer.
            ASSERT_EQ(whole.layers[i].second, alone.layers[i].second) << "layer " << i;
            EXPECT_EQ(std::memcmp(whole.layers[i].first, alone.layers[i].first, size_t(whole.layers[i].second)), 0)
                << "layer " << i;
        }
        // The layers come from Detour's allocator and are freed with dtFree. The range build and
        // the single builds made separate copies, so both lists are released.
        for (NavLayer& layer : whole.layers) dtFree(layer.first);
        for (NavLayer& layer : alone.layers) dtFree(layer.first);
    }
}

// Gathering many objects at once gives each one's triangles as gathering it alone does: the
// world corners of every triangle, and as many triangles.
TEST_F(NavLevel, GatheringManyObjectsGivesEachOnesOwnTriangles) {
    using Corners = std::array<float, 9>;
    auto corners = [](const auto& verts, const auto& tris) {
        // A multiset ignores the order of the triangles, which gathering together may change, but
        // still counts duplicates, so a triangle gathered twice would show.
        std::multiset<Corners> out;
        for (size_t t = 0; t + 2 < tris.size(); t += 3) {
            Corners c{};
            for (int k = 0; k < 3; ++k)
                for (int a = 0; a < 3; ++a) c[size_t(k * 3 + a)] = verts[size_t(tris[t + k]) * 3 + a];
            out.insert(c);
        }
        return out;
    };
    std::multiset<Corners> expected;
    for (int i = 0; i < 8; ++i) {
        Transform t;
        t.position = glm::vec3(7.0f * i, 0.25f * i, -3.0f * i);
        // Grids 1, 4 and 7 are mirrored, so objects with turned winding are mixed among plain
        // ones.
        if (i % 3 == 1) t.scale = glm::vec3(-1.0f, 1.0f, 1.0f);
        MeshEntity(scene, "Grid" + std::to_string(i), GridMesh(2 + i, 3, 0.5f + 0.1f * i), t);
        Scene alone;
        MeshEntity(alone, "Grid", GridMesh(2 + i, 3, 0.5f + 0.1f * i), t);
        alone.UpdateWorldTransforms();
        NavGeometry geometry;
        GatherNavGeometry(alone, MovesRule(alone), nullptr, geometry);
        const auto& verts = geometry.verts;
        const auto& tris = geometry.tris;
        const std::multiset<Corners> own = corners(verts, tris);
        // The corners are compared as exact floats. That works because the same mesh and transform
        // go through the same sums in both scenes.
        expected.insert(own.begin(), own.end());
    }
    scene.UpdateWorldTransforms();
    NavGeometry geometry;
    // One vertex is already in the list, so the gathered indices have to start at 1. An index
    // counted from the start of the new vertices would be 0 and fail the check below.
    geometry.verts = {1.0f, 2.0f, 3.0f};   // what the lists held before stays first
    GatherNavGeometry(scene, MovesRule(scene), nullptr, geometry);
    auto& verts = geometry.verts;
    auto& tris = geometry.tris;
    EXPECT_EQ(verts[0], 1.0f);
    for (int index : tris) EXPECT_GE(index, 1);
    // Removes the vertex put in first and moves the indices down by one to match, so the corners
    // can be looked up as for a list that began empty.
    verts.erase(verts.begin(), verts.begin() + 3);
    for (int& index : tris) --index;
    EXPECT_EQ(tris.size() / 3, expected.size());
    EXPECT_EQ(corners(verts, tris), expected);
}

// ---- the navmesh tiles

// A navmesh of the build's parameters, empty.
dtNavMesh* EmptyMeshLike(const dtNavMesh& built) {
    dtNavMesh* mesh = dtAllocNavMesh();
    // Takes over the tile size, origin and limits but no tiles. With the same limits, tile
    // references are packed alike and can be compared between the meshes. The caller frees the
    // result.
    EXPECT_TRUE(dtStatusSucceed(mesh->init(built.getParams())));
    return mesh;
}

// What a navmesh holds: every tile slot's bytes (its links among them, so the order the tiles
// went in shows), the tile at each place and layer, the polygons, and a path's corridor and points.
struct MeshContents {
    std::vector<std::vector<unsigned char>> slots;
    std::vector<dtTileRef> places;
    int polygons = 0;
    std::vector<dtPolyRef> corridor;
    std::vector<float> points;
};

MeshContents ContentsOf(const dtNavMesh& mesh, int across, int down, const glm::vec3& from, const glm::vec3& to) {
    MeshContents out;
    for (int i = 0; i < mesh.getMaxTiles(); ++i) {
        const dtMeshTile* tile = mesh.getTile(i);
        // A slot without a header holds no tile. Skipping it leaves the used slots in their order.
        if (!tile->header) continue;
        out.slots.emplace_back(tile->data, tile->data + tile->dataSize);
        out.polygons += tile->header->polyCount;
    }
    for (int z = 0; z < down; ++z)
        for (int x = 0; x < across; ++x)
            for (int layer = 0; layer < kNavMaxLayers; ++layer) out.places.push_back(mesh.getTileRefAt(x, z, layer));
    dtNavMeshQuery* query = dtAllocNavMeshQuery();
    query->init(&mesh, 2048);
    dtQueryFilter filter;
    filter.setIncludeFlags(kNavWalkable);
    // Closed polygons are shut out of the path, so a tile that lost its closed flag could change
    // the route as well as the bytes.
    filter.setExcludeFlags(kNavClosed);
    // If no polygon is near an end, its reference stays 0, the path search fails with a count of
    // 0, and both lists are cut to nothing.
    dtPolyRef start = 0, end = 0;
    float startAt[3], endAt[3];
    query->findNearestPoly(&from.x, kNavSearchExtents, &filter, &start, startAt);
    query->findNearestPoly(&to.x, kNavSearchExtents, &filter, &end, endAt);
    out.corridor.resize(256);
    int count = 0;
    query->findPath(start, end, startAt, endAt, &filter, out.corridor.data(), &count, 256);
    out.corridor.resize(size_t(count));
    out.points.resize(64 * 3);
    int points = 0;
    query->findStraightPath(startAt, endAt, out.corridor.data(), count, out.points.data(), nullptr, nullptr, &points, 64);
    out.points.resize(size_t(points) * 3);
    dtFreeNavMeshQuery(query);
    return out;
}

// The tiles made on the job pool and added in order give the navmesh the tile cache's own build
// makes one tile at a time: over a floor with a bridge (places of two layers), a closed door
// (polygons flagged closed) and the tile cache's obstacles (marked in the layers they touch unless
// being taken out), the same bytes in every tile slot, the same tile at every place, the same path.
TEST_F(NavLevel, TilesMadeOnTasksMakeTheNavmeshOneTileAtATimeDoes) {
    Floor(14.0f);
    // The slab spans 2.3 to 2.5 m over the floor, leaving walkable ground both under it and on
    // top, so the tiles it crosses hold two layers.
    Box("Bridge", {-2.0f, 2.4f, 0.0f}, {9.0f, 0.1f, 1.5f});
    Box("Door", {6.0f, 1.0f, -9.0f}, {1.0f, 1.0f, 0.3f}, BodyMotion::Kinematic);
    ASSERT_TRUE(Build());
    Navigation::Impl& impl = Impl();
    ASSERT_EQ(nav.ClosedObstacleCount(), 1);
    // The crate carved, a post carved then being taken out and a stool being carved: the last two
    // straddle a tile border and are still in the middle of their update.
    dtTileCache& cache = *impl.tile_cache;
    const float crateMin[3] = {-1.0f, 0.0f, 4.0f}, crateMax[3] = {1.0f, 1.0f, 6.0f};
    const float postMin[3] = {-5.0f, 0.0f, -8.0f}, postMax[3] = {-3.8f, 1.0f, -6.8f};
    const float stoolMin[3] = {4.6f, 0.0f, 8.0f}, stoolMax[3] = {5.8f, 1.0f, 9.2f};
    dtObstacleRef crate = 0, post = 0, stool = 0;
    ASSERT_TRUE(dtStatusSucceed(cache.addBoxObstacle(crateMin, crateMax, &crate)));
    ASSERT_TRUE(dtStatusSucceed(cache.addBoxObstacle(postMin, postMax, &post)));
    bool upToDate = false;
    // An added obstacle is just a request until update takes it up, and each update rebuilds at
    // most one tile, so it takes several calls. The limit of 16 keeps a stuck cache from looping
    // forever.
    for (int i = 0; i < 16 && !upToDate; ++i) cache.update(0.0f, impl.navmesh, &upToDate);
    ASSERT_TRUE(upToDate);
    ASSERT_TRUE(dtStatusSucceed(cache.removeObstacle(post)));
    ASSERT_TRUE(dtStatusSucceed(cache.addBoxObstacle(stoolMin, stoolMax, &stool)));
    // One update takes up both requests but rebuilds a single tile. Each box touches more than one
    // tile, so both are caught half done, as the next two checks confirm.
    cache.update(0.0f, impl.navmesh, &upToDate);
    ASSERT_EQ(cache.getObstacleByRef(post)->state, DT_OBSTACLE_REMOVING);
    ASSERT_EQ(cache.getObstacleByRef(stool)->state, DT_OBSTACLE_PROCESSING);
    int twoLayered = 0;
    for (int z = 0; z < impl.tiles_down; ++z)
        for (int x = 0; x < impl.tiles_across; ++x) {
            dtCompressedTileRef refs[kNavMaxLayers];
            // Adds 1 for each place where the cache holds more than one layer. Without such a
            // place the comparison would say nothing about layers.
            twoLayered += cache.getTilesAt(x, z, refs, kNavMaxLayers) > 1;
        }
    ASSERT_GT(twoLayered, 0);

    // Both meshes start empty, since the built one has had tiles replaced by the updates and its
    // slots and salts would no longer match.
    dtNavMesh* alone = EmptyMeshLike(*impl.navmesh);
    for (int z = 0; z < impl.tiles_down; ++z)
        for (int x = 0; x < impl.tiles_across; ++x)
            ASSERT_TRUE(dtStatusSucceed(cache.buildNavMeshTilesAt(x, z, alone)));
    dtNavMesh* onTasks = EmptyMeshLike(*impl.navmesh);
    std::vector<NavMeshTile> tiles =
        MakeNavMeshTiles(cache, NavTileRange{0, 0, impl.tiles_across - 1, impl.tiles_down - 1}, impl.closed);
    // Tasks may finish in any order, but the tiles are added afterwards in one sequence. Slots and
    // links depend on that order, so the byte comparison below relies on it.
    EXPECT_EQ(AddNavMeshTiles(*onTasks, tiles), 0);

    const glm::vec3 from(0.0f, 0.0f, 2.5f), to(0.0f, 0.0f, 7.5f);   // across the crate
    const MeshContents expected = ContentsOf(*alone, impl.tiles_across, impl.tiles_down, from, to);
    const MeshContents made = ContentsOf(*onTasks, impl.tiles_across, impl.tiles_down, from, to);
    // A straight path has two points, or six floats. More than that shows the crate was really
    // carved, since it covers z from 4 to 6 on the line from 2.5 to 7.5.
    EXPECT_GT(expected.points.size(), 2u * 3u) << "the path bends round the crate";
    EXPECT_EQ(made.polygons, expected.polygons);
    EXPECT_EQ(made.places, expected.places);
    ASSERT_EQ(made.slots.size(), expected.slots.size());
    for (size_t i = 0; i < made.slots.size(); ++i) EXPECT_TRUE(made.slots[i] == expected.slots[i]) << "tile slot " << i;
    EXPECT_EQ(made.corridor, expected.corridor);
    EXPECT_EQ(made.points, expected.points);
    dtFreeNavMesh(alone);
    dtFreeNavMesh(onTasks);
}

// Every index is called once, on the pool's threads or, inside a loop already running on the
// pool, on the caller's alone.
TEST(NavigationTiles, EachOnPoolCallsEveryIndexOnce) {
    for (const size_t count : {size_t(0), size_t(1), size_t(3), size_t(1000)}) {
        for (const bool nested : {false, true}) {
            SCOPED_TRACE(std::to_string(count) + (nested ? " inside a loop" : ""));
            // The counters are atomic because the calls may come from several threads at once.
            // With a count of 0 the list is empty and the loop must simply return.
            std::vector<std::atomic<int>> calls(count);
            auto run = [&] { EachOnPool(count, [&](size_t i) { calls[i].fetch_add(1); }); };
            // The outer loop has two indices, and the inner loop runs just in the block that
            // starts at 0. Running it in both would count every index twice.
            if (nested) JobPool::ParallelFor(2, 1, [&](uint64_t begin, uint64_t) { if (begin == 0) run(); });
            else run();
            for (size_t i = 0; i < count; ++i) ASSERT_EQ(calls[i].load(), 1) << "index " << i;
        }
    }
}

// A tile of one square polygon at a place and layer of a 10 m grid.
NavMeshTile SquareTile(int x, int z, int layer) {
    // Corners are counted from the tile's low corner, and with cs = 1 ten units are the full 10 m,
    // so the polygon covers its whole tile.
    const unsigned short verts[] = {0, 0, 0, 0, 0, 10, 10, 0, 10, 10, 0, 0};
    constexpr unsigned short kNone = 0xffff;
    const unsigned short polys[] = {0, 1, 2, 3, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone};
    const unsigned char areas[] = {RC_WALKABLE_AREA};
    const unsigned short flags[] = {kNavWalkable};
    dtNavMeshCreateParams p{};
    p.verts = verts, p.vertCount = 4;
    p.polys = polys, p.polyAreas = areas, p.polyFlags = flags, p.polyCount = 1, p.nvp = 6;
    p.walkableHeight = 1.8f, p.walkableRadius = 0.35f, p.walkableClimb = 0.45f;
    p.tileX = x, p.tileY = z, p.tileLayer = layer;
    // The tile at x = 2 covers 20 to 30 m. Each layer lies 1 m above the one below, so layers of
    // one place don't share a height.
    p.bmin[0] = 10.0f * x, p.bmin[1] = float(layer), p.bmin[2] = 10.0f * z;
    p.bmax[0] = p.bmin[0] + 10.0f, p.bmax[1] = p.bmin[1] + 1.0f, p.bmax[2] = p.bmin[2] + 10.0f;
    p.cs = 1.0f, p.ch = 0.1f;
    NavMeshTile tile;
    tile.tx = x, tile.ty = z, tile.tlayer = layer;
    // Detour allocates the data and the returned tile owns it until it is given to a navmesh or
    // freed with dtFree.
    EXPECT_TRUE(dtCreateNavMeshData(&p, &tile.data, &tile.size));
    return tile;
}

// Adding counts a place once at its first failure and drops the place's later tiles; a tile
// without polygons empties its place and layer; the navmesh refusing a tile counts as a failure.
TEST(NavigationTiles, AddingCountsEachFailedPlaceOnceAndDropsItsLaterTiles) {
    enum Kind { Made, Failed, Empty, Refused };
    struct Step {
        int x, layer;
        Kind kind;
    };
    // In the case where the first layer fails, place 0 fails at layers 0 and 2 but counts once,
    // and layer 1 is dropped though it was made. When a later layer fails, the layer already added
    // stays.
    const struct {
        const char* name;
        std::vector<Step> steps;
        int32_t failed;
        std::vector<std::pair<int, int>> present;   // places (x) and layers that hold a tile after
    } cases[] = {
        {"all made", {{0, 0, Made}, {0, 1, Made}, {1, 0, Made}}, 0, {{0, 0}, {0, 1}, {1, 0}, {2, 0}}},
        {"a later layer fails", {{0, 0, Made}, {0, 1, Failed}, {1, 0, Made}}, 1, {{0, 0}, {1, 0}, {2, 0}}},
        {"the first layer fails", {{0, 0, Failed}, {0, 1, Made}, {0, 2, Failed}, {1, 0, Made}}, 1, {{1, 0}, {2, 0}}},
        {"two places fail", {{0, 0, Failed}, {1, 0, Failed}}, 2, {{2, 0}}},
        {"a layer without polygons", {{2, 0, Empty}, {1, 0, Made}}, 0, {{1, 0}}},
        {"the navmesh refuses", {{2, 0, Refused}, {2, 1, Made}, {1, 0, Made}}, 1, {{1, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dtNavMeshParams params{};
        params.tileWidth = params.tileHeight = 10.0f;
        params.maxTiles = 16;
        params.maxPolys = 16;
        dtNavMesh mesh;
        ASSERT_TRUE(dtStatusSucceed(mesh.init(&params)));
        // Place 2, layer 0 is filled beforehand, so a case that doesn't touch place 2 keeps it. An
        // empty tile removes it, and so does a refused one: the old tile goes before the new one
        // is tried.
        NavMeshTile old = SquareTile(2, 0, 0);   // there before the tiles at place 2 come
        ASSERT_TRUE(dtStatusSucceed(mesh.addTile(old.data, old.size, DT_TILE_FREE_DATA, 0, nullptr)));
        std::vector<NavMeshTile> tiles;
        for (const Step& step : c.steps) {
            NavMeshTile tile = SquareTile(step.x, 0, step.layer);
            // Detour checks the header's magic number before it takes a tile, so zeroing it makes
            // addTile fail on data that is otherwise complete.
            if (step.kind == Refused) reinterpret_cast<dtMeshHeader*>(tile.data)->magic = 0;
            // Failed and empty tiles both come without data. The status alone tells them apart:
            // without a failure there, missing data means that the layer has no polygons.
            if (step.kind == Failed || step.kind == Empty) dtFree(tile.data), tile.data = nullptr, tile.size = 0;
            if (step.kind == Failed) tile.status = DT_FAILURE | DT_OUT_OF_MEMORY;
            tiles.push_back(tile);
        }
        EXPECT_EQ(AddNavMeshTiles(mesh, tiles), c.failed);
        // The navmesh owns the data it accepted, and data that was dropped or refused has to be
        // freed. Null pointers in the list mean that nothing can be freed a second time.
        for (const NavMeshTile& tile : tiles) EXPECT_EQ(tile.data, nullptr) << "every tile's data handed on or freed";
        std::vector<std::pair<int, int>> present;
        for (int x = 0; x < 3; ++x)
            for (int layer = 0; layer < 3; ++layer)
                if (mesh.getTileAt(x, 0, layer)) present.emplace_back(x, layer);
        std::sort(present.begin(), present.end());
        std::vector<std::pair<int, int>> expected = c.present;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(present, expected);
    }
}

TEST_F(NavLevel, SummaryLineReportsTheTrianglesTilesAndObstacles) {
    Transform at;
    at.position = glm::vec3(-10.0f, 0.0f, -10.0f);
    // The door is kinematic, so its twelve triangles don't count and the summary must read exactly
    // 1000. 20 m over tiles of 9.6 m takes three and 16 m takes two, so six tiles.
    MeshEntity(scene, "Ground", GridMesh(25, 20, 0.8f), at);   // 1,000 triangles, 20 x 16 m
    Box("Door", {0.0f, 1.0f, -5.0f}, {0.5f, 1.0f, 0.5f}, BodyMotion::Kinematic);
    ASSERT_TRUE(Build());
    EXPECT_NE(log.find("  nav obstacle 'Door': "), std::string::npos) << log;
    EXPECT_NE(log.find(" polygons, closed"), std::string::npos) << log;
    const size_t line = log.find("Navmesh: ");
    ASSERT_NE(line, std::string::npos) << log;
    // Cuts out the summary line alone, so the searches below can't be satisfied by the obstacle
    // lines around it.
    const std::string summary = log.substr(line, log.find('\n', line) - line);
    EXPECT_NE(summary.find("in 6 tiles"), std::string::npos) << summary;   // 3 x 2 tiles of 9.6 m
    EXPECT_NE(summary.find("from 1000 triangles"), std::string::npos) << summary;
    EXPECT_NE(summary.find("0 agents, 1 moving obstacles"), std::string::npos) << summary;
    EXPECT_EQ(summary.find("streaming"), std::string::npos);
    EXPECT_EQ(summary.find("failed"), std::string::npos);
    EXPECT_EQ(nav.ClosedObstacleCount(), 1);
}

TEST_F(NavLevel, AFootprintOnNoFloorIsDropped) {
    Floor();
    // The floor ends at 10 m, so no polygon lies under the lift. An obstacle that marks no polygon
    // has nothing to close, so it is neither kept nor reported.
    Box("Lift", {40.0f, 1.0f, 40.0f}, {1.0f, 1.0f, 1.0f}, BodyMotion::Kinematic);
    ASSERT_TRUE(Build());
    EXPECT_EQ(nav.ObstacleCount(), 0);
    EXPECT_EQ(log.find("nav obstacle"), std::string::npos) << log;
}

// Detour has 64 area ids. 0 means unwalkable and 63 is the plain walkable area, which leaves 62
// for obstacles of their own.
TEST_F(NavLevel, AreaIdsStopAtSixtyTwoObstacles) {
    Floor(12.0f);
    // Eight rows of eight posts, 3 m apart from -10.5 to 10.5, all stand on the 12 m floor. None
    // is dropped for missing ground, so the limit alone decides the count.
    for (int i = 0; i < 64; ++i)
        Box("Post" + std::to_string(i), {-10.5f + (i % 8) * 3.0f, 0.5f, -10.5f + (i / 8) * 3.0f}, {0.3f, 0.5f, 0.3f},
            BodyMotion::Kinematic);
    ASSERT_TRUE(Build());
    const size_t warning = log.find("more than 62 moving obstacles; '");
    ASSERT_NE(warning, std::string::npos) << log;
    EXPECT_EQ(log.find("more than 62", warning + 1), std::string::npos) << "one warning";
    const size_t name = warning + std::string("more than 62 moving obstacles; '").size();
    // The name between the quotes is that of the first obstacle left out. It is read from the log
    // because the order in which the bodies are visited isn't assumed here.
    const std::string left = log.substr(name, log.find('\'', name) - name);
    EXPECT_NE(log.find("' and the ones after it don't close the mesh"), std::string::npos);
    EXPECT_EQ(nav.ObstacleCount(), 62);
    for (const NavObstacle& o : Impl().obstacles) EXPECT_NE(scene.registry.get<NameComponent>(o.entity).name, left);
    std::set<int> areas;
    for (const NavObstacle& o : Impl().obstacles) areas.insert(o.area);
    EXPECT_EQ(areas.size(), 62u) << "no two obstacles share an area";
}

TEST_F(NavLevel, ALevelTooLargeIsRefusedUnlessItStreams) {
    Transform at;
    at.position = glm::vec3(0.0f, 0.0f, 0.0f);
    MeshEntity(scene, "Ground", GridMesh(2, 2, 4.0f), at);
    Transform corner;
    corner.position = glm::vec3(470.0f, 0.0f, 470.0f);
    MeshEntity(scene, "FarCorner", GridMesh(2, 2, 4.0f), corner);   // 478 m across: 50 x 50 tiles
    // Without an area filter the whole 478 m square counts as one level: 478 / 9.6 rounds up to 50
    // tiles a side, which is refused although just two small grids stand in it.
    EXPECT_FALSE(Build());
    EXPECT_NE(log.find("Level too large for the navmesh (50 x 50 tiles); navigation disabled"), std::string::npos) << log;
    EXPECT_FALSE(nav.IsReady());
    const glm::vec3 lo(0.0f, -1.0f, 0.0f), hi(478.0f, 1.0f, 478.0f);
    // Lets through what starts within 10 m of the origin on both axes. The far grid starts at 470
    // m and waits, as it would in a cell that isn't loaded yet.
    const NavAreaFilter nearOrigin = [](const glm::vec3& min, const glm::vec3&) { return min.x < 10.0f && min.z < 10.0f; };
    ASSERT_TRUE(Build(&lo, &hi, nearOrigin));
    EXPECT_TRUE(nav.IsReady());
    // The count is that of the whole grid given by lo and hi, 50 * 50, not of the tiles that got
    // geometry.
    EXPECT_NE(log.find("in 2500 tiles"), std::string::npos) << log;
    EXPECT_NE(log.find(" (streaming: rebuilt cell by cell)"), std::string::npos) << log;
    EXPECT_TRUE(nav.NearestPoint({4.0f, 0.0f, 4.0f}).has_value());
    EXPECT_FALSE(nav.NearestPoint({474.0f, 0.0f, 474.0f}).has_value()) << "the far tile waits for its cell";
    EXPECT_EQ(dtNavMesh().getMaxTiles(), 0);
    // 2500 tiles would ask for 15 bits, as in the tile bits test, but the mesh is made with 2^14 =
    // 16,384 slots. That still leaves more than six layers for each place.
    EXPECT_EQ(Impl().navmesh->getMaxTiles(), 1 << 14);
}

TEST_F(NavLevel, AStreamingLevelWithNoCellLoadedIsReadyAndEmpty) {
    const glm::vec3 lo(-50.0f, -5.0f, -50.0f), hi(50.0f, 5.0f, 50.0f);
    // The filter turns everything down, yet the build succeeds: the bounds are known, so the grid
    // can be set up for cells to come. 100 m over 9.6 m takes 11 tiles a side, 121 in all.
    ASSERT_TRUE(Build(&lo, &hi, [](const glm::vec3&, const glm::vec3&) { return false; }));
    EXPECT_TRUE(nav.IsReady());
    EXPECT_EQ(nav.PolygonCount(), 0);
    EXPECT_NE(log.find("Navmesh: 0 polygons in 121 tiles (0 layers) from 0 triangles"), std::string::npos) << log;
    // The line break straight after the streaming note shows that nothing, such as a count of
    // failures, follows it.
    EXPECT_NE(log.find("moving obstacles (streaming: rebuilt cell by cell)\n"), std::string::npos) << log;
}

TEST_F(NavLevel, ABuildStartsOverFromNothing) {
    Floor();
    Box("Door", {0.0f, 1.0f, 0.0f}, {1.0f, 1.0f, 1.0f}, BodyMotion::Kinematic);
    ASSERT_TRUE(Build());
    const int polygons = nav.PolygonCount();
    const int32_t version = nav.edge_version;
    // Building again over a finished build must not add to it: the obstacle count stays 1 and the
    // polygons don't double.
    ASSERT_TRUE(Build());
    EXPECT_EQ(nav.PolygonCount(), polygons);
    EXPECT_EQ(nav.ObstacleCount(), 1);
    // The version keeps rising across builds and isn't reset, so whoever remembers the last one
    // sees that the edges were made anew even when they are equal.
    EXPECT_GT(nav.edge_version, version);
    scene.registry.clear();
    // A failed build doesn't fall back on the previous navmesh. The old state goes first, so the
    // object ends up as empty as a fresh one.
    EXPECT_FALSE(Build());
    EXPECT_FALSE(nav.IsReady());
    EXPECT_EQ(nav.ObstacleCount(), 0);
    EXPECT_TRUE(nav.edges.empty());
}

} // namespace
