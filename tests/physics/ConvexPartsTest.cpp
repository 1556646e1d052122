// The convex parts of cut pieces: hull volumes, thinning, the sampled mesh's inside test and
// gathering, the splitter's choice of axis, and the decomposition's results and report.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>

#include "CutMeshes.h"
#include "physics/ConvexParts.h"

namespace {

using cutmesh::Soup;
using kx::ConvexParts;
using kx::ConvexPartsMesh;
using kx::ConvexPartsSplitter;
using kx::HullVolume;
using kx::ThinPointsByGrid;

std::vector<glm::vec3> BoxCorners(const glm::vec3& lo, const glm::vec3& hi) {
    std::vector<glm::vec3> out;
    for (int i = 0; i < 8; ++i) out.push_back({(i & 1) ? hi.x : lo.x, (i & 2) ? hi.y : lo.y, (i & 4) ? hi.z : lo.z});
    return out;
}

Soup Joined(const Soup& a, const Soup& b) {
    Soup s = a;
    const uint32_t base = static_cast<uint32_t>(s.positions.size());
    s.positions.insert(s.positions.end(), b.positions.begin(), b.positions.end());
    for (uint32_t i : b.indices) s.indices.push_back(base + i);
    return s;
}

// Runs ConvexParts with the report switched on and returns what it printed.
std::string Reported(const Soup& s, float volume, int32_t depth, std::vector<std::vector<glm::vec3>>* parts = nullptr) {
    setenv("KX_CONVEX_PARTS_LOG", "", 1);
    testing::internal::CaptureStdout();
    auto result = ConvexParts(s.positions, s.indices, {}, volume, depth);
    const std::string out = testing::internal::GetCapturedStdout();
    unsetenv("KX_CONVEX_PARTS_LOG");
    if (parts) *parts = std::move(result);
    return out;
}

size_t Count(const std::string& text, const std::string& word) {
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

TEST(HullVolume, MatchesExactVolumesOfBoxesAndPrisms) {
    std::vector<glm::vec3> box_with_inside = BoxCorners({-1, -2, -3}, {1, 2, 3});
    box_with_inside.push_back({0.1f, 0.2f, 0.3f});
    std::vector<glm::vec3> wedge = {{0, 0, 0}, {2, 0, 0}, {0, 3, 0}, {0, 0, 1}, {2, 0, 1}, {0, 3, 1}};
    const struct {
        const char* name;
        std::vector<glm::vec3> points;
        float volume;
    } cases[] = {
        {"unit box", BoxCorners({0, 0, 0}, {1, 1, 1}), 1.0f},
        {"box with an inner point", box_with_inside, 48.0f},
        {"small box", BoxCorners({0, 0, 0}, {0.01f, 0.02f, 0.03f}), 6e-6f},
        {"triangular prism", wedge, 3.0f},
        {"tetrahedron", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, 1.0f / 6.0f},
        {"three points", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, 0.0f},
        {"flat square", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0.5f, 0.5f, 0}}, 0.0f},
        {"not a number", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, NAN}}, 0.0f},
    };
    for (const auto& c : cases) EXPECT_NEAR(HullVolume(c.points), c.volume, 1e-5f * std::max(1.0f, c.volume)) << c.name;
}

TEST(ThinPointsByGrid, KeepsSmallListsAndTheFarthestPointOfEachCellInCellOrder) {
    const std::vector<glm::vec3> small = {{0, 0, 0}, {1, 1, 1}, {0.5f, 0.5f, 0.5f}};
    EXPECT_EQ(ThinPointsByGrid(small, 2), small);  // 3 points ≤ 2 × 2²

    // n = 2 over the unit box: (0, 0, 0) is farther than the earlier (0.25, 0.25, 0.25) in cell 0;
    // (0.75, 0, 0) and (1, 0.25, 0) are equally far in cell 1, so the first stays.
    const std::vector<glm::vec3> points = {{1, 1, 1},       {0.25f, 0.25f, 0.25f}, {0.75f, 0, 0},
                                           {0, 0, 0},       {1, 0.25f, 0},         {0.3f, 0.3f, 0.3f},
                                           {0.4f, 0.4f, 0.4f}, {0.1f, 0.2f, 0.3f}, {0.2f, 0.2f, 0.2f}};
    const std::vector<glm::vec3> expected = {{0, 0, 0}, {0.75f, 0, 0}, {1, 1, 1}};
    EXPECT_EQ(ThinPointsByGrid(points, 2), expected);

    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-3.0f, 5.0f);
    std::vector<glm::vec3> cloud(5000);
    for (glm::vec3& p : cloud) p = {u(rng), u(rng), u(rng)};
    EXPECT_LE(ThinPointsByGrid(cloud, 5).size(), 125u);
    EXPECT_LE(ThinPointsByGrid(cloud, 8).size(), 512u);
}

TEST(ConvexPartsMesh, InsideFollowsTheUAndGatherTakesSamplesThenInnerCorners) {
    const Soup u = cutmesh::UPrism();
    const ConvexPartsMesh mesh(u.positions, u.indices);
    const struct {
        glm::vec3 point;
        bool inside;
    } points[] = {
        {{0.25f, 1.5f, 0.5f}, true},   // left arm
        {{1.5f, 0.25f, 0.5f}, true},   // base
        {{2.75f, 2.9f, 0.2f}, true},   // right arm's tip
        {{1.5f, 2.0f, 0.5f}, false},   // the opening
        {{1.5f, 0.25f, 1.5f}, false},  // above the bounds
        {{-0.1f, 1.0f, 0.5f}, false},
    };
    for (const auto& p : points) EXPECT_EQ(mesh.Inside(p.point), p.inside) << p.point.x << " " << p.point.y;

    std::vector<uint32_t> all(mesh.Samples().size());
    for (uint32_t i = 0; i < all.size(); ++i) all[i] = i;
    kx::ConvexPartsRegion base;
    base.lo = {0.1f, 0.1f, 0.1f};
    base.hi = {2.9f, 0.45f, 0.9f};  // inside the base and within s of its top: every corner is in the piece
    mesh.Gather(base, all);
    ASSERT_FALSE(base.samples.empty());
    ASSERT_EQ(base.points.size(), base.samples.size() + 8);
    EXPECT_EQ(base.points.back(), base.hi);
    kx::ConvexPartsRegion opening;
    opening.lo = {1.2f, 1.5f, 0.3f};
    opening.hi = {1.8f, 2.5f, 0.7f};  // no surface within s: no samples and no corners either
    mesh.Gather(opening, all);
    EXPECT_TRUE(opening.samples.empty());
    EXPECT_TRUE(opening.points.empty());
}

TEST(ConvexPartsSplitter, HalvesAlongTheCheapestAxisAndTheEarlierOfEqualCosts) {
    const Soup u = cutmesh::UPrism();
    const ConvexPartsMesh mesh(u.positions, u.indices);
    std::vector<uint32_t> all(mesh.Samples().size());
    for (uint32_t i = 0; i < all.size(); ++i) all[i] = i;
    ConvexPartsSplitter splitter(mesh, 5, 4.0f);
    ConvexPartsSplitter::Halves halves;
    ASSERT_TRUE(splitter.BestHalves(mesh.Min(), mesh.Max(), all, halves));
    EXPECT_EQ(halves.axis, 0);  // two L halves hold less than a base and two arms
    EXPECT_LT(halves.cost, 0.8f * 9.0f);

    // A flat sheet: every half's hull is 0, so x and y cost the same and x is taken; z is too thin.
    const Soup sheet = cutmesh::Subdivided(
        {{{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}}, {0, 1, 2, 0, 2, 3}}, 32);
    const ConvexPartsMesh flat(sheet.positions, sheet.indices);
    std::vector<uint32_t> flat_all(flat.Samples().size());
    for (uint32_t i = 0; i < flat_all.size(); ++i) flat_all[i] = i;
    ConvexPartsSplitter flat_splitter(flat, 5, 1.0f);
    ConvexPartsSplitter::Halves flat_halves;
    ASSERT_TRUE(flat_splitter.BestHalves(flat.Min() - glm::vec3(1e-4f), flat.Max() + glm::vec3(1e-4f), flat_all,
                                         flat_halves));
    EXPECT_EQ(flat_halves.axis, 0);
    EXPECT_EQ(flat_halves.cost, 0.0f);
    // Its regions split down to the depth limit and, flat, leave no part.
    EXPECT_TRUE(flat_splitter.Split(flat.Min(), flat.Max(), flat_all, {}, 1.0f, 1));
    EXPECT_TRUE(flat_splitter.parts.empty());
}

TEST(ConvexParts, RefusesWhatOneHullServesAndBadInput) {
    const Soup cube = cutmesh::Box({0, 0, 0}, {1, 1, 1});
    Soup three = cube;
    three.indices.resize(9);
    Soup not_finite = cutmesh::UPrism();
    not_finite.positions[3].x = NAN;
    const struct {
        const char* name;
        Soup soup;
        float volume;
        bool reports;
    } cases[] = {
        {"a closed cube", cube, 1.0f, false},
        {"three triangles", three, 1.0f, false},
        {"no volume", cutmesh::UPrism(), 0.0f, false},
        {"a volume that is not a number", cutmesh::UPrism(), NAN, false},
        {"no positions", Soup{{}, cube.indices}, 1.0f, false},
        {"a position that is not a number", not_finite, cutmesh::kUArea, false},
    };
    for (const auto& c : cases) {
        std::vector<std::vector<glm::vec3>> parts{{}};
        EXPECT_EQ(Reported(c.soup, c.volume, 5, &parts), "") << c.name;
        EXPECT_TRUE(parts.empty()) << c.name;
    }
}

TEST(ConvexParts, SplitsAUIntoSmallPartsThatFollowItAndReportsThem) {
    const Soup u = cutmesh::UPrism();
    std::vector<std::vector<glm::vec3>> parts;
    const std::string report = Reported(u, cutmesh::kUArea, 5, &parts);
    ASSERT_GE(parts.size(), 2u);
    float sum = 0.0f;
    for (const auto& part : parts) {
        EXPECT_LE(part.size(), 125u);
        const float v = HullVolume(part);
        EXPECT_GT(v, 0.0f);
        sum += v;
        // The first halving is along x at 1.5: no part reaches across it.
        float lo = 1e30f, hi = -1e30f;
        for (const glm::vec3& p : part) lo = std::min(lo, p.x), hi = std::max(hi, p.x);
        EXPECT_TRUE(hi <= 1.5f + 0.07f || lo >= 1.5f - 0.07f) << lo << ".." << hi;
    }
    EXPECT_LT(sum, 1.3f * cutmesh::kUArea);
    EXPECT_EQ(report.rfind("ConvexParts: 28 tris (", 0), 0u) << report;
    EXPECT_NE(report.find(std::to_string(parts.size()) + " parts ("), std::string::npos) << report;
    EXPECT_EQ(Count(report, "\n  part "), parts.size());
    // The same without the report switched on.
    EXPECT_EQ(ConvexParts(u.positions, u.indices, {}, cutmesh::kUArea, 5).size(), parts.size());
}

TEST(ConvexParts, EmptyWhenTheRootStaysWholeOrOnlyOnePartIsMade) {
    // Depth 0: the root is never split; the search still reports its 0 parts.
    std::vector<std::vector<glm::vec3>> parts{{}};
    const std::string root = Reported(cutmesh::UPrism(), cutmesh::kUArea, 0, &parts);
    EXPECT_TRUE(parts.empty());
    EXPECT_NE(root.find(", 0 parts ("), std::string::npos) << root;

    // A cube beside a flat sheet: the sheet's half is flat and vanishes, leaving one part.
    const Soup sheet = {{{3, 0, 0.5f}, {4, 0, 0.5f}, {4, 1, 0.5f}, {3, 1, 0.5f}}, {0, 1, 2, 0, 2, 3}};
    const std::string one = Reported(Joined(cutmesh::Box({0, 0, 0}, {1, 1, 1}), sheet), 1.0f, 5, &parts);
    EXPECT_TRUE(parts.empty());
    EXPECT_NE(one.find(", 1 parts ("), std::string::npos) << one;

    // Two cubes at opposite corners: the empty quarters are dropped, one part each remains.
    const Soup apart = Joined(cutmesh::Box({0, 0, 0}, {1, 1, 1}), cutmesh::Box({3, 3, 0}, {4, 4, 1}));
    const auto two = ConvexParts(apart.positions, apart.indices, {}, 2.0f, 5);
    ASSERT_EQ(two.size(), 2u);
    for (const auto& part : two) EXPECT_NEAR(HullVolume(part), 1.0f, 0.1f);
}

TEST(ConvexParts, WholeHullFromThinnedPositionsWhenFewerThanFourHullPoints) {
    // Three hull points can't make a hull: the positions are used, and the U still splits; four
    // hull points of a box around the U's base make a hull too small to call for a search.
    const Soup u = cutmesh::UPrism();
    const std::vector<glm::vec3> three = {{0, 0, 0}, {3, 0, 0}, {0, 3, 0}};
    EXPECT_GE(ConvexParts(u.positions, u.indices, three, cutmesh::kUArea, 5).size(), 2u);
    const std::vector<glm::vec3> small_hull = BoxCorners({0, 0, 0}, {3, 0.5f, 1});
    EXPECT_TRUE(ConvexParts(u.positions, u.indices, small_hull, cutmesh::kUArea, 5).empty());
}

TEST(ConvexPartsFuzz, RandomSoupsEndWithSmallParts) {
    std::mt19937 rng(119);
    for (int run = 0; run < 150; ++run) {
        std::uniform_int_distribution<int> count(3, 60);
        std::uniform_real_distribution<float> coordinate(-2.0f, 2.0f);
        Soup s;
        s.positions.resize(count(rng));
        for (glm::vec3& p : s.positions) p = {coordinate(rng), coordinate(rng), coordinate(rng)};
        if (run % 10 == 0) s.positions[0] = {1e20f, -1e20f, 0.0f};
        std::uniform_int_distribution<uint32_t> index(0, static_cast<uint32_t>(s.positions.size()) + (run % 3));
        s.indices.resize(3 * std::uniform_int_distribution<int>(4, 80)(rng) + run % 3);
        for (uint32_t& i : s.indices) i = index(rng);
        const float volume = std::uniform_real_distribution<float>(0.001f, 2.0f)(rng);
        for (const auto& part : ConvexParts(s.positions, s.indices, {}, volume, run % 7)) EXPECT_LE(part.size(), 125u);
    }
}

} // namespace
