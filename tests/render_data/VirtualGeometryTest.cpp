// The cluster hierarchy builder: the size threshold, the hierarchy's invariants on meshes of a
// few sizes and shapes, welding of split vertices, and installing on a mesh.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "base/Log.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "render_data/VirtualGeometry.h"

namespace {

using kx::Vertex;

float FloatOf(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// A wavy grid of cells x rows quads (two triangles each), shared vertices.
struct Grid {
    std::vector<Vertex> vertices;
    std::vector<uint32_t> indices;
};
Grid MakeGrid(int cells, int rows, bool splitSeams = false) {
    Grid g;
    auto vertexAt = [&](int x, int y) {
        Vertex v;
        v.position = glm::vec3(float(x), 0.3f * std::sin(float(x) * 0.7f) * std::cos(float(y) * 0.5f), float(y));
        v.uv = glm::vec2(float(x) / float(cells), float(y) / float(rows));
        return v;
    };
    if (!splitSeams) {
        for (int y = 0; y <= rows; ++y)
            for (int x = 0; x <= cells; ++x) g.vertices.push_back(vertexAt(x, y));
        auto id = [&](int x, int y) { return uint32_t(y * (cells + 1) + x); };
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cells; ++x) {
                g.indices.insert(g.indices.end(), {id(x, y), id(x + 1, y), id(x + 1, y + 1)});
                g.indices.insert(g.indices.end(), {id(x, y), id(x + 1, y + 1), id(x, y + 1)});
            }
    } else {
        // Every quad has its own four vertices (as a mesh with a UV seam on every edge).
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cells; ++x) {
                uint32_t base = uint32_t(g.vertices.size());
                for (auto [dx, dy] : {std::pair{0, 0}, {1, 0}, {1, 1}, {0, 1}}) {
                    Vertex v = vertexAt(x + dx, y + dy);
                    v.uv = glm::vec2(float(dx), float(dy));
                    g.vertices.push_back(v);
                }
                g.indices.insert(g.indices.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
            }
    }
    return g;
}

// Checks every invariant of a built hierarchy against its mesh.
void ExpectSound(const kx::VgHierarchy& h, const Grid& g) {
    ASSERT_FALSE(h.clusters.empty());
    EXPECT_GE(h.level_count, 1);
    EXPECT_LE(h.level_count, 24);
    ASSERT_GT(h.base_clusters, 0);
    ASSERT_LE(size_t(h.base_clusters), h.clusters.size());

    // Base level: every mesh triangle in exactly one base cluster.
    std::multiset<std::array<uint32_t, 3>> meshTris, baseTris;
    for (size_t i = 0; i < g.indices.size(); i += 3) {
        std::array<uint32_t, 3> t{g.indices[i], g.indices[i + 1], g.indices[i + 2]};
        std::rotate(t.begin(), std::min_element(t.begin(), t.end()), t.end());
        meshTris.insert(t);
    }
    size_t expectedStart = 0;
    for (size_t c = 0; c < h.clusters.size(); ++c) {
        const kx::VgCluster& cl = h.clusters[c];
        const uint32_t start = cl.info.x, count = cl.info.y;
        EXPECT_EQ(start, expectedStart) << "cluster " << c;  // runs are contiguous, in order
        expectedStart += count;
        ASSERT_LE(size_t(start) + count, h.indices.size());
        EXPECT_EQ(count % 3, 0u);
        EXPECT_LE(count / 3, 124u);
        std::set<uint32_t> distinct;
        for (uint32_t i = start; i < start + count; ++i) {
            ASSERT_LT(h.indices[i], g.vertices.size());
            distinct.insert(h.indices[i]);
        }
        EXPECT_LE(distinct.size(), 64u);
        const float selfError = FloatOf(cl.info.z), parentError = FloatOf(cl.info.w);
        EXPECT_GE(cl.self.w, 0.0f);
        EXPECT_GE(cl.parent.w, 0.0f);
        if (parentError >= 1e30f) {
            EXPECT_EQ(cl.parent, cl.self) << "root " << c;
        } else {
            EXPECT_GE(parentError, selfError) << "cluster " << c;
            // The group it went into covers the sphere it came from.
            EXPECT_GE(cl.parent.w + 1e-3f, glm::length(glm::vec3(cl.parent) - glm::vec3(cl.self)) + cl.self.w);
        }
        if (c < size_t(h.base_clusters)) {
            EXPECT_EQ(selfError, 0.0f);
            EXPECT_EQ(cl.self, cl.bounds);
            for (uint32_t i = start; i < start + count; i += 3) {
                std::array<uint32_t, 3> t{h.indices[i], h.indices[i + 1], h.indices[i + 2]};
                std::rotate(t.begin(), std::min_element(t.begin(), t.end()), t.end());
                baseTris.insert(t);
            }
        }
    }
    EXPECT_EQ(expectedStart, h.indices.size());
    EXPECT_EQ(baseTris, meshTris);
}

size_t Roots(const kx::VgHierarchy& h) {
    size_t roots = 0;
    for (const kx::VgCluster& c : h.clusters) roots += FloatOf(c.info.w) >= 1e30f ? 1 : 0;
    return roots;
}

TEST(VirtualGeometry, SizeThresholdIs248Triangles) {
    // 124 x 2 triangles, then the same with its last triangle dropped.
    Grid g = MakeGrid(62, 2);
    ASSERT_EQ(g.indices.size(), 744u);
    kx::VgHierarchy h = kx::BuildVgHierarchy(g.vertices, g.indices);
    EXPECT_FALSE(h.clusters.empty());
    EXPECT_GE(h.level_count, 1);

    g.indices.resize(741);
    h = kx::BuildVgHierarchy(g.vertices, g.indices);
    EXPECT_TRUE(h.clusters.empty());
    EXPECT_EQ(h.level_count, 0);
    EXPECT_EQ(h.base_clusters, 0);
    EXPECT_TRUE(h.indices.empty());

    EXPECT_TRUE(kx::BuildVgHierarchy({}, std::vector<uint32_t>(900, 0)).clusters.empty());
}

TEST(VirtualGeometry, HierarchyInvariantsHold) {
    struct Case {
        const char* name;
        int cells, rows;
        bool split;
    };
    for (const Case& c : {Case{"a few base clusters", 20, 10, false}, Case{"many levels", 80, 80, false},
                          Case{"long strip", 400, 2, false}, Case{"split vertices", 40, 40, true}}) {
        SCOPED_TRACE(c.name);
        Grid g = MakeGrid(c.cells, c.rows, c.split);
        kx::VgHierarchy h = kx::BuildVgHierarchy(g.vertices, g.indices);
        ExpectSound(h, g);
        // Something was simplified: there are clusters beyond the base level.
        EXPECT_GT(h.clusters.size(), size_t(h.base_clusters));
        EXPECT_GE(h.level_count, 2);
    }
}

TEST(VirtualGeometry, FewBaseClustersSimplifyAsOneGroup) {
    // 280 triangles: 3 or 4 clusters of at most 124 triangles -> one group in the first pass.
    Grid g = MakeGrid(14, 10);
    kx::VgHierarchy h = kx::BuildVgHierarchy(g.vertices, g.indices);
    ASSERT_GE(h.base_clusters, 2);
    ASSERT_LE(h.base_clusters, 4);
    // Every base cluster went into the same group: one parent sphere and one parent error.
    for (int c = 1; c < h.base_clusters; ++c) {
        EXPECT_EQ(h.clusters[size_t(c)].parent, h.clusters[0].parent);
        EXPECT_EQ(h.clusters[size_t(c)].info.w, h.clusters[0].info.w);
    }
    EXPECT_LT(FloatOf(h.clusters[0].info.w), 1e30f);
}

TEST(VirtualGeometry, SplitVerticesAreWeldedWhenSimplifying) {
    // Without welding every quad is its own island with a locked outline and nothing could be
    // simplified; welded, the grid is one surface and simplifies like the shared-vertex one.
    Grid split = MakeGrid(40, 40, true);
    kx::VgHierarchy h = kx::BuildVgHierarchy(split.vertices, split.indices);
    ExpectSound(h, split);
    EXPECT_GT(h.clusters.size(), size_t(h.base_clusters));
    // Simplified clusters name only the first vertex of each position.
    std::map<std::array<float, 3>, uint32_t> first;
    for (uint32_t v = 0; v < split.vertices.size(); ++v) {
        const glm::vec3& p = split.vertices[v].position;
        first.emplace(std::array<float, 3>{p.x, p.y, p.z}, v);
    }
    for (size_t c = size_t(h.base_clusters); c < h.clusters.size(); ++c)
        for (uint32_t i = h.clusters[c].info.x; i < h.clusters[c].info.x + h.clusters[c].info.y; ++i) {
            const glm::vec3& p = split.vertices[h.indices[i]].position;
            EXPECT_EQ(h.indices[i], (first[std::array<float, 3>{p.x, p.y, p.z}]));
        }
}

TEST(VirtualGeometry, AMeshInsideALargerVertexArrayBuildsAsItDoesAlone) {
    // A mesh part of a shared vertex array: the vertices around it belong to other parts, and
    // whatever they hold (far away, the same spot as one of ours, not even a number) changes
    // nothing of the part's hierarchy but the offset of its indices.
    const Grid alone = MakeGrid(40, 30);
    const kx::VgHierarchy expected = kx::BuildVgHierarchy(alone.vertices, alone.indices);
    ASSERT_GT(expected.clusters.size(), size_t(expected.base_clusters));
    struct Case {
        const char* name;
        glm::vec3 elsewhere;
    };
    for (const Case& c : {Case{"far away", glm::vec3(5000.0f, -300.0f, 20.0f)},
                          Case{"on the part's first vertex", alone.vertices[0].position},
                          Case{"not a number", glm::vec3(std::nanf(""))}}) {
        SCOPED_TRACE(c.name);
        Grid shared;
        Vertex other;
        other.position = c.elsewhere;
        const uint32_t before = 1000, after = 500;
        shared.vertices.assign(before, other);
        shared.vertices.insert(shared.vertices.end(), alone.vertices.begin(), alone.vertices.end());
        shared.vertices.insert(shared.vertices.end(), after, other);
        for (uint32_t i : alone.indices) shared.indices.push_back(i + before);

        const kx::VgHierarchy h = kx::BuildVgHierarchy(shared.vertices, shared.indices);
        ExpectSound(h, shared);
        EXPECT_EQ(h.level_count, expected.level_count);
        EXPECT_EQ(h.base_clusters, expected.base_clusters);
        ASSERT_EQ(h.clusters.size(), expected.clusters.size());
        ASSERT_EQ(h.indices.size(), expected.indices.size());
        for (size_t i = 0; i < h.clusters.size(); ++i) {
            EXPECT_EQ(h.clusters[i].bounds, expected.clusters[i].bounds) << i;
            EXPECT_EQ(h.clusters[i].info, expected.clusters[i].info) << i;
        }
        for (size_t i = 0; i < h.indices.size(); ++i) ASSERT_EQ(h.indices[i], expected.indices[i] + before) << i;
    }
}

TEST(VirtualGeometry, BadMeshesGiveNoHierarchy) {
    Grid g = MakeGrid(62, 2);
    g.indices[5] = uint32_t(g.vertices.size());  // names no vertex
    EXPECT_TRUE(kx::BuildVgHierarchy(g.vertices, g.indices).clusters.empty());

    // 1e30 is finite, but a triangle that far out has a normal that overflows.
    for (float bad : {std::nanf(""), INFINITY, 1.0e30f}) {
        Grid h = MakeGrid(62, 2);
        h.vertices[7].position.y = bad;
        EXPECT_TRUE(kx::BuildVgHierarchy(h.vertices, h.indices).clusters.empty());
    }

    // A trailing piece of a triangle is left out; the whole triangles are clustered.
    Grid t = MakeGrid(62, 2);
    t.indices.push_back(0);
    t.indices.push_back(1);
    kx::VgHierarchy r = kx::BuildVgHierarchy(t.vertices, t.indices);
    ASSERT_FALSE(r.clusters.empty());
    t.indices.resize(744);
    ExpectSound(r, t);
}

TEST(VirtualGeometry, DisconnectedPiecesEndWithSeveralRoots) {
    // Single triangles far apart: each group's outline is locked whole, nothing simplifies.
    Grid g;
    for (uint32_t t = 0; t < 300; ++t) {
        for (int k = 0; k < 3; ++k) {
            Vertex v;
            v.position = glm::vec3(float(t) * 10.0f + float(k == 1), float(k == 2), 0.0f);
            g.vertices.push_back(v);
        }
        g.indices.insert(g.indices.end(), {3 * t, 3 * t + 1, 3 * t + 2});
    }
    kx::VgHierarchy h = kx::BuildVgHierarchy(g.vertices, g.indices);
    ExpectSound(h, g);
    EXPECT_EQ(h.level_count, 1);
    EXPECT_EQ(h.clusters.size(), size_t(h.base_clusters));
    EXPECT_EQ(Roots(h), h.clusters.size());
}

TEST(VirtualGeometry, InstallLogsOnceAndSkipsMorphedOrClusteredMeshes) {
    kx::GlRendererActive = false;  // meshes without OpenGL objects
    ::testing::internal::CaptureStderr();
    Grid g = MakeGrid(62, 2);
    auto mesh = std::make_shared<kx::Mesh>(g.vertices, g.indices);
    EXPECT_TRUE(kx::InstallVirtualGeometry(*mesh));
    EXPECT_FALSE(mesh->vg_clusters.empty());
    EXPECT_FALSE(kx::InstallVirtualGeometry(*mesh));  // already clustered

    Grid small = MakeGrid(61, 2);
    small.indices.resize(741);
    auto tooSmall = std::make_shared<kx::Mesh>(small.vertices, small.indices);
    EXPECT_FALSE(kx::InstallVirtualGeometry(*tooSmall));
    EXPECT_TRUE(tooSmall->vg_clusters.empty());

    auto morphed = std::make_shared<kx::Mesh>(g.vertices, g.indices);
    morphed->SetMorphTargets({std::vector<glm::vec3>(g.vertices.size(), glm::vec3(0.1f))}, {});
    EXPECT_FALSE(kx::InstallVirtualGeometry(*morphed));
    EXPECT_TRUE(morphed->vg_clusters.empty());
    const std::string log = ::testing::internal::GetCapturedStderr();

    size_t found = 0;
    for (size_t at = log.find("Virtual geometry: "); at != std::string::npos; at = log.find("Virtual geometry: ", at + 1))
        ++found;
    EXPECT_EQ(found, 1u) << log;
    EXPECT_NE(log.find("[Quillmoor] info  Virtual geometry: 248 triangles -> "), std::string::npos) << log;
}

} // namespace
