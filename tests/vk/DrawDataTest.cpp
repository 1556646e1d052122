// The per-draw records the Vulkan scene shaders read and the checks and choices made on the CPU
// before data reaches the GPU: record sizes, material records, meshes whose indices pass their
// vertices, stored texture levels, streaming's first levels and a mesh's UV density.
#include <gtest/gtest.h>

#include <cstring>

#include <memory>

#include <glm/gtc/packing.hpp>

#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "vk/ClusterLists.h"
#include "vk/DrawData.h"
#include "vk/FrameRules.h"

namespace kx::vk {
namespace {

// Feeds hand-built materials, lamps, meshes, clusters and texture levels to plain functions and
// compares the results with numbers worked out by hand, so no Vulkan device is needed. The tests
// share no data and can run in any order. The one global they touch is GlRendererActive, which
// each test that builds a Mesh turns off first instead of counting on an earlier test. The cluster
// tests follow one path: AppendClusters fills a ClusterLists, and ListFinestClusters picks from
// such lists what a draw shows. Packed fields are checked component by component, because shaders
// read them by position.
TEST(DrawData, RecordsHaveTheShadersSizesAndCarryTheMaterial) {
    static_assert(sizeof(MaterialRecord) == 352);
    static_assert(sizeof(PushBlock) == 128);
    static_assert(sizeof(LightRecord) == 80);
    Material m;
    m.base_color = {0.8f, 0.1f, 0.1f, 0.5f};
    m.metallic = 0.25f;
    m.roughness = 0.75f;
    m.alpha_mode = 1;
    m.alpha_cutoff = 0.3f;
    m.emissive = {1.0f, 2.0f, 3.0f};
    m.normal_scale = 0.5f;
    MaterialSlots slots;
    slots.baseColor = 11;
    slots.normal = 12;
    slots.occlusion = 13;
    const MaterialRecord r = MakeMaterialRecord(&m, slots);
    EXPECT_EQ(r.baseColor, m.base_color);
    EXPECT_EQ(r.emissive, glm::vec4(1.0f, 2.0f, 3.0f, 0.5f));
    EXPECT_EQ(r.params, glm::vec4(0.25f, 0.75f, 0.3f, 1.0f));
    EXPECT_EQ(r.tex, glm::ivec4(11, -1, 12, -1));
    EXPECT_EQ(r.params2.x, 13.0f);
    const MaterialRecord fallback = MakeMaterialRecord(nullptr, {});
    EXPECT_EQ(fallback.baseColor, glm::vec4(1.0f));
    EXPECT_EQ(fallback.tex, glm::ivec4(-1));
}

TEST(DrawData, AMeshWhoseIndicesPassItsVerticesIsRefused) {
    // The flag is global and stays off after this test, so it has to be set before the first Mesh
    // is built here.
    GlRendererActive = false;
    const auto make = [](std::vector<uint32_t> indices) {
        // Three vertices make 0 to 2 the valid indices, so the 3 used below is the smallest index
        // that must be refused.
        return std::make_shared<Mesh>(std::vector<Vertex>(3), std::move(indices));
    };
    EXPECT_TRUE(MeshIndicesFit(*make({0, 1, 2})));
    EXPECT_TRUE(MeshIndicesFit(*make({})));
    EXPECT_FALSE(MeshIndicesFit(*make({0, 1, 3})));
    auto clustered = make({0, 1, 2});
    clustered->vg_indices = {0, 1, 7};
    EXPECT_FALSE(MeshIndicesFit(*clustered)) << "cluster indices are checked too";
}

TEST(DrawData, ALampReachesWhereItsBrightestChannelFallsTo3Thousandths) {
    // With this intensity the 0.003 threshold is met at sqrt(0.0796 / 0.003) = 5.15 m, the
    // distance wanted below.
    const float white = 1.0f / (4.0f * 3.14159265f);
    struct Case {
        glm::vec3 intensity;
        float range, want;
    };
    // The cases cover the limits too: a huge intensity stops at 150 m and a tiny one still gets 1
    // m. Pure green reaches as far as white, since the brightest channel counts and not an
    // average. A range above 0 replaces the computed one, even for a lamp that would reach 150 m.
    for (const Case& c : {Case{glm::vec3(white), 0.0f, 5.15f}, Case{glm::vec3(1e6f), 0.0f, 150.0f},
                          Case{glm::vec3(1e-6f), 0.0f, 1.0f}, Case{glm::vec3(0.0f, white, 0.0f), 0.0f, 5.15f},
                          Case{glm::vec3(1e6f), 7.5f, 7.5f}})
        EXPECT_NEAR(LampRange(c.intensity, c.range), c.want, 0.01f) << c.intensity.g << " range " << c.range;
}

TEST(DrawData, AFrameIsPlainOnlyWhileNoLampHasATileACookieOrAnArea) {
    LightRecord point;
    // In params, z is the shadow tile, with -1 for none, and w is the lamp's type: 0 point, 1
    // spot, 2 area. The untouched dir.w has to count as no cookie, or this lamp would not be
    // plain.
    point.params = {0.0f, 0.0f, -1.0f, 0.0f};
    LightRecord spot = point;
    spot.params = {0.9f, 0.95f, -1.0f, 1.0f};
    EXPECT_TRUE(EveryLampPlain({})) << "no lamps";
    EXPECT_TRUE(EveryLampPlain({point, spot}));
    struct Case {
        const char* what;
        LightRecord lamp;
    };
    LightRecord tiled = point, tileZero = spot, cookie = spot, area = point;
    tiled.params.z = 3.0f;
    tileZero.params.z = 0.0f;   // the first tile is a tile
    cookie.dir.w = 1.0f;        // its texture slot + 1
    area.params.w = 2.0f;
    // The odd lamp sits between two plain ones, so a check that looked at just the first or last
    // lamp would fail here.
    for (const Case& c : {Case{"shadow tile", tiled}, Case{"tile 0", tileZero}, Case{"cookie", cookie},
                          Case{"area", area}})
        EXPECT_FALSE(EveryLampPlain({point, c.lamp, spot})) << c.what;
}

// The box a lamp must hold whole for the pixels to walk every lamp: the farthest corner counts,
// not the nearest one or the centre.
TEST(DrawData, LampsReachABoxOnlyWhenEverySphereHoldsItsFarthestCorner) {
    // The box is off centre in y, so the farthest corner depends on which side the lamp is.
    const glm::vec3 lo(-2.0f, 0.0f, -1.0f), hi(2.0f, 1.0f, 1.0f);
    const auto point = [](glm::vec3 at, float range, float type = 0.0f) {
        LightRecord l;
        l.posRange = glm::vec4(at, range);
        l.params = {0.0f, 0.0f, -1.0f, type};
        return l;
    };
    // The corners (2, 1, 1) and (-2, 1, -1) are 3 m from (0, -1, 0); the farthest one from
    // (0, 0.5, 0) is 2.29 m away.
    const LightRecord holds = point({0.0f, -1.0f, 0.0f}, 3.0f), inside = point({0.0f, 0.5f, 0.0f}, 2.2f);
    struct Case {
        const char* what;
        std::vector<LightRecord> lamps;
        bool reach;
    };
    // A sphere that just touches the corner counts as holding it, and one lamp that falls short
    // fails the whole set. An empty set gives false, not true by default. The area lamp's 100 m
    // would cover the box, so its type alone decides. The last lamp is 52.02 m from the corner
    // (-2, 1, 1): its 51.9 m range passes the near side but misses that corner.
    for (const Case& c : {Case{"no lamps", {}, false}, Case{"the corners on the sphere", {holds}, true},
                          Case{"a spot", {point({0.0f, -1.0f, 0.0f}, 3.0f, 1.0f)}, true},
                          Case{"inside the box but short of a corner", {holds, inside}, false},
                          Case{"an area lamp keeps its lists", {point({0.0f, 0.0f, 0.0f}, 100.0f, 2.0f)}, false},
                          Case{"far beyond", {point({50.0f, 0.0f, 0.0f}, 51.9f)}, false}})
        EXPECT_EQ(LampsReachBox(c.lamps, lo, hi), c.reach) << c.what;
}

TEST(DrawData, OnlyKxLampTilesOfExactly0TurnsTheLampListsOff) {
    EXPECT_FALSE(LampTilesAllowed("0"));
    // The text is compared, not its value as a number: "00" would parse to zero and still leaves
    // the lists on.
    for (const char* on : {"00", "", "1", "off"}) EXPECT_TRUE(LampTilesAllowed(on)) << '"' << on << '"';
    EXPECT_TRUE(LampTilesAllowed(nullptr)) << "unset";
}

TEST(DrawData, StreamedTexturesStartSmallAndRequestsPickTheirLevel) {
    struct Start {
        int size, levels, first;
    };
    // Loading starts at the first level of at most 256 texels: 4096 >> 4 = 256 and 300 >> 1 = 150,
    // while 40 is small enough at level 0. The 512 texture has a single level, so it starts there
    // although it is larger than that.
    for (const Start& s : {Start{4096, 13, 4}, Start{300, 9, 1}, Start{40, 6, 0}, Start{512, 1, 0}})
        EXPECT_EQ(StartingLevel(s.size, s.levels), s.first) << s.size << " with " << s.levels << " levels";
    struct Want {
        float request;
        int level;
    };
    // The choice is the coarsest level that still has the texels asked for: for 300 out of 2048,
    // level 2 has 512 and level 3 only 256. Requests beyond the full size stop at level 0, and a
    // tiny one stops at level 6 (32 texels), not at the last level.
    for (const Want& w : {Want{300.0f, 2}, Want{1e9f, 0}, Want{0.5f, 6}, Want{4096.0f, 0}})
        EXPECT_EQ(WantedFirstLevel({0, 12, 2048, w.request, 0}), w.level) << "request " << w.request;
    // With no stored levels the full chain counts, down to one texel along the longer side: 300,
    // 150, 75, 37, 18, 9, 4, 2, 1 makes 9.
    EXPECT_EQ(TextureLevels(300, 200, 0), 9);
    EXPECT_EQ(TextureLevels(300, 200, 3), 3) << "stored levels count as they are";
}

TEST(DrawData, StreamingFitsTheBudgetWithTheSmallestBias) {
    // A 1024-texel texture (11 levels) shown at full detail, asked for this frame; level l takes
    // 1024 >> l squared (x 4 bytes), summed over the levels from l on.
    StreamRecord asked{4, 11, 1024, 1e9f, 100};
    std::vector<uint64_t> bytes(11, 0);
    // Runs from the coarsest level up, because each sum builds on the one after it: bytes[10] = 4,
    // bytes[9] = 16 + 4 = 20, and so on to bytes[1] = 1398100.
    for (int l = 10; l >= 0; --l) bytes[size_t(l)] = (l < 10 ? bytes[size_t(l) + 1] : 0) + (1024ull >> l) * (1024ull >> l) * 4;
    EXPECT_EQ(StreamTarget(asked, 0, 100), 0) << "the wanted level";
    EXPECT_EQ(StreamTarget(asked, 3, 100), 2) << "each step past the first is one level coarser";
    EXPECT_EQ(StreamTarget(asked, 9, 100), 2) << "never coarser than the starting level";
    StreamRecord old = asked;
    old.lastRequest = 5;   // not asked for more than 90 frames
    EXPECT_EQ(StreamTarget(old, 0, 100), 4) << "stays where it is";
    old.firstLevel = 1;
    // A bias of 1 already drops a texture nobody asks for, while one in use keeps its wanted level
    // until bias 2. Idle textures therefore give up memory first.
    EXPECT_EQ(StreamTarget(old, 1, 100), 4) << "drops to the 64-texel level";
    const std::vector<StreamCandidate> one{{asked, bytes}};
    EXPECT_EQ(ChooseStreamBias(one, 0, ~0ull, 100), 0);
    // Bias 1 still targets level 0, which is over this budget; bias 2 targets level 1, which fills
    // it exactly.
    EXPECT_EQ(ChooseStreamBias(one, 0, bytes[1], 100), 2) << "the first bias whose target fits";
    // The 1000 bytes push level 1 over the budget, so level 2 with its 349524 bytes is needed,
    // which is bias 3.
    EXPECT_EQ(ChooseStreamBias(one, 1000, bytes[1], 100), 3) << "what doesn't stream counts too";
    EXPECT_EQ(ChooseStreamBias(one, 0, 10, 100), 16) << "nothing fits";
}

TEST(DrawData, ClustersGetLocalVertexListsAndMoveIntoTheSharedIndices) {
    GlRendererActive = false;
    std::vector<Vertex> vertices(6);
    Mesh mesh(vertices, {0, 1, 2});
    // Two clusters: a quad (two triangles sharing an edge) and one triangle.
    mesh.vg_indices = {0, 1, 2, 2, 1, 3, 3, 4, 5};
    mesh.vg_clusters.resize(2);
    mesh.vg_clusters[0].info = {0, 6, 0, 0};
    mesh.vg_clusters[1].info = {6, 3, 0, 0};
    ClusterLists lists;
    // The arguments 100 and 50 are where the mesh's vertices and indices begin in the shared
    // buffers. The return value is the position of its first cluster in the lists.
    EXPECT_EQ(AppendClusters(mesh, 100, 50, true, lists), 0u);
    ASSERT_EQ(lists.clusters.size(), 2u);
    EXPECT_EQ(lists.clusters[0].info.x, 53u) << "after the mesh's own three indices at 50";
    EXPECT_EQ(lists.clusters[1].info.x, 59u);
    // A meta entry holds the first local vertex, the vertex count, the first local triangle and
    // the triangle count.
    EXPECT_EQ(lists.meta[0], glm::uvec4(0, 4, 0, 2)) << "four distinct vertices, two triangles";
    EXPECT_EQ(lists.meta[1], glm::uvec4(4, 3, 2, 1));
    // Vertex 103 appears twice because each cluster has its own list, even for a vertex that both
    // use.
    EXPECT_EQ(lists.localVertices, (std::vector<uint32_t>{100, 101, 102, 103, 103, 104, 105}));
    // The second triangle (2, 1, 3) is packed with eight bits a corner, the first corner lowest.
    // The values are positions in the cluster's local list, not mesh indices.
    EXPECT_EQ(lists.localTriangles[1], 2u | 1u << 8 | 3u << 16);
    EXPECT_TRUE(lists.changed);
    // Without mesh shaders only the clusters are listed; the next mesh's start after these.
    EXPECT_EQ(AppendClusters(mesh, 0, 0, false, lists), 2u);
    EXPECT_EQ(lists.meta.size(), 2u);
}

// A cluster past what one mesh-shader workgroup takes is listed as pieces that do fit, each with
// the cluster's own record over its run of triangles, together drawing the same triangles.
TEST(DrawData, ClustersTooLargeForAWorkgroupAreListedAsPiecesThatFit) {
    GlRendererActive = false;
    struct Case {
        const char* what;
        uint32_t triangles;
        bool distinctCorners;   // every corner its own vertex, else all on vertices 0-2
        size_t pieces;
    };
    // With every corner distinct, vertices run out first: 40 triangles need 21 + 19, and 300 need
    // fourteen pieces of 21 and one of 6. On three shared vertices only the triangle limit can
    // split the 130.
    const Case cases[] = {
        {"fits", 21, true, 1},
        {"too many vertices", 40, true, 2},   // 21 triangles (63 vertices) a piece
        {"too many triangles", 130, false, 2},
        {"both", 300, true, 15},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<Vertex> vertices(k.triangles * 3);
        Mesh mesh(vertices, {0, 1, 2});
        for (uint32_t i = 0; i < k.triangles * 3; ++i) mesh.vg_indices.push_back(k.distinctCorners ? i : i % 3);
        mesh.vg_clusters.resize(1);
        mesh.vg_clusters[0].bounds = {1.0f, 2.0f, 3.0f, 4.0f};
        mesh.vg_clusters[0].info = {0, k.triangles * 3, 7, 9};
        ClusterLists lists;
        ASSERT_EQ(AppendClusters(mesh, 100, 50, true, lists), 0u);
        ASSERT_EQ(lists.clusters.size(), k.pieces);
        ASSERT_EQ(lists.meta.size(), k.pieces);
        // The first piece starts at 53, the index base 50 plus the mesh's own three indices.
        uint32_t nextIndex = 53, triangles = 0;
        for (size_t p = 0; p < k.pieces; ++p) {
            const VgCluster& c = lists.clusters[p];
            const glm::uvec4& m = lists.meta[p];
            EXPECT_LE(m.y, kMeshVertices);
            EXPECT_LE(m.w, kMeshTriangles);
            EXPECT_EQ(c.bounds, mesh.vg_clusters[0].bounds);
            EXPECT_EQ(c.info.z, 7u);
            EXPECT_EQ(c.info.w, 9u);
            EXPECT_EQ(c.info.x, nextIndex) << "piece " << p << " follows the one before";
            EXPECT_EQ(c.info.y, 3 * m.w);
            for (uint32_t t = 0; t < m.w; ++t)
                for (uint32_t corner = 0; corner < 3; ++corner) {
                    const uint32_t local = (lists.localTriangles[m.z + t] >> (8 * corner)) & 0xFFu;
                    // Stops the test before a bad local index could read past this piece's
                    // vertices in the line below.
                    ASSERT_LT(local, m.y);
                    // Taking 53 off turns the shared position back into one in vg_indices.
                    // Comparing corner by corner also proves that the winding order is kept.
                    EXPECT_EQ(lists.localVertices[m.x + local], 100 + mesh.vg_indices[c.info.x - 53 + 3 * t + corner]);
                }
            nextIndex += c.info.y;
            triangles += m.w;
        }
        // The sum shows that no triangle was lost or listed twice at a cut.
        EXPECT_EQ(triangles, k.triangles);
    }
}

TEST(DrawData, WithoutGpuCullingADrawListsItsClustersOfFullDetail) {
    ClusterLists lists;
    lists.clusters.resize(6);
    const float coarse = 0.25f;
    uint32_t coarseBits;
    // info.z is an integer field that carries a float's bits, so they are copied over unchanged; a
    // numeric conversion would turn 0.25 into 0.
    std::memcpy(&coarseBits, &coarse, sizeof coarseBits);
    lists.clusters[3].info.z = lists.clusters[4].info.z = coarseBits;   // simplified from 0-2
    std::vector<uint32_t> visible{7};   // an earlier draw's entry
    std::vector<ClusterBatch> batches;
    ClusterDrawRef draw;
    draw.clusterBase = 1;
    draw.clusterCount = 5;
    draw.object = 9;
    draw.material = 2;
    draw.doubleSided = true;
    ListFinestClusters(lists, draw, visible, batches);
    // The draw covers clusters 1 to 5. Those with 0 in info.z are full detail, so 3 and 4 are left
    // out, and the new entries go after the 7.
    EXPECT_EQ(visible, (std::vector<uint32_t>{7, 1, 2, 5}));
    ASSERT_EQ(batches.size(), 1u);
    // The batch starts at 1, the length of the visible list before this draw added to it.
    EXPECT_EQ(batches[0].firstCommand, 1u);
    EXPECT_EQ(batches[0].clusterCount, 3u);
    EXPECT_EQ(batches[0].object, 9u);
    EXPECT_EQ(batches[0].doubleSided, 1);
    // A draw whose range lies past the lists (a stale record) lists nothing and makes no batch.
    draw.clusterBase = 6;
    ListFinestClusters(lists, draw, visible, batches);
    EXPECT_EQ(batches.size(), 1u);
    EXPECT_EQ(visible.size(), 4u);
}

TEST(DrawData, StoredLevelsMustHoldWhatTheirExtentTakes) {
    // 8 x 8 BC7: 2 x 2 blocks, then 1 block for 4 x 4, 2 x 2 and 1 x 1.
    const std::vector<std::vector<uint8_t>> bc7 = {std::vector<uint8_t>(64), std::vector<uint8_t>(16),
                                                   std::vector<uint8_t>(16), std::vector<uint8_t>(16)};
    EXPECT_TRUE(StoredLevelsFit(bc7, 8, 8, 0, 0, 0));
    EXPECT_TRUE(StoredLevelsFit(bc7, 8, 8, 0, 0, 2));
    // At 16 x 16 the first level would take 4 x 4 blocks of 16 bytes, 256 in all, and only 64 are
    // there.
    EXPECT_FALSE(StoredLevelsFit(bc7, 16, 16, 0, 0, 0)) << "a level short of its extent";
    EXPECT_FALSE(StoredLevelsFit(bc7, 8, 8, 0, 0, 4)) << "no level to start at";
    // 12 x 12 ASTC 6x6: 2 x 2 blocks; 6 x 6: one.
    EXPECT_TRUE(StoredLevelsFit({std::vector<uint8_t>(64), std::vector<uint8_t>(16)}, 12, 12, 6, 6, 0));
    // One byte too many is refused as well: the size has to match exactly, not just be large
    // enough.
    EXPECT_FALSE(StoredLevelsFit({std::vector<uint8_t>(64), std::vector<uint8_t>(17)}, 12, 12, 6, 6, 0));
}

TEST(DrawData, UvDensityIsSurfacePerTextureArea) {
    GlRendererActive = false;
    auto box = MakeBoxMesh(glm::vec3(1.0f), 1.0f);
    const float d = MeshUvDensity(*box);
    EXPECT_GT(d, 0.0f);
    std::vector<Vertex> flat(3);
    flat[1].position = {1, 0, 0};
    flat[2].position = {0, 1, 0};
    // With no texture area there is nothing to divide by, and the answer is 0 instead of infinity.
    EXPECT_EQ(MeshUvDensity(Mesh(flat, {0, 1, 2})), 0.0f) << "UVs without area";
    flat[1].uv = {0.5f, 0.0f};
    flat[2].uv = {0.0f, 0.5f};
    // The triangle covers 0.5 square metres and 0.125 of the texture's area. The ratio is 4 and
    // its square root 2, so the density is a length in metres per texture width.
    EXPECT_NEAR(MeshUvDensity(Mesh(flat, {0, 1, 2})), 2.0f, 1e-5f) << "one metre per half a texture";
}

TEST(DrawData, TheSkyPictureIsResampledIntoTheEnvironmentMap) {
    // 2 x 1: red then blue; to 4 x 2 the seam wraps, so the edges blend both.
    const std::vector<float> rgb = {1, 0, 0, 0, 0, 1};
    const std::vector<uint16_t> out = ResampleToHalves(rgb, 2, 1, 4, 2);
    ASSERT_EQ(out.size(), 4u * 2u * 4u);
    // Each pixel is four half floats, RGBA, so a pixel's red is at four times its position.
    const auto red = [&](int x, int y) { return glm::unpackHalf1x16(out[size_t(y * 4 + x) * 4]); };
    // Pixel 0's centre falls at -0.25 in source texels: three quarters red and, across the seam,
    // one quarter blue. Clamping at the edge would give 1 here.
    EXPECT_NEAR(red(0, 0), 0.75f, 1e-3f);
    EXPECT_NEAR(red(1, 0), 0.75f, 1e-3f);
    EXPECT_NEAR(red(2, 1), 0.25f, 1e-3f);
    EXPECT_NEAR(red(3, 1), 0.25f, 1e-3f);
    EXPECT_EQ(glm::unpackHalf1x16(out[3]), 1.0f) << "alpha 1";
}

} // namespace
} // namespace kx::vk
