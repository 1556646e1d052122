// The plane cut's geometry: measuring part lists, triangulating cap outlines, slicing closed
// and concave bodies, and splitting a side into islands.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include <glm/geometric.hpp>

#include "physics/CapFill.h"
#include "physics/CutParts.h"
#include "physics/PlaneSlice.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"

namespace {

using kx::PartList;
using kx::Vertex;
using Part = kx::cut::MeshPart;

Vertex At(const glm::vec3& p) {
    Vertex v;
    v.position = p;
    return v;
}

// Faces wound so their normals point away from `inside`.
void AddQuad(Part& part, const glm::vec3& inside, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    // The quad is split along a–c, so its corners must be given in order round the edge, in either
    // direction. Each triangle is turned on its own by testing its normal against the direction
    // from `inside`, which must not lie in the quad's plane.
    for (const auto& t : {std::array<uint32_t, 3>{a, b, c}, std::array<uint32_t, 3>{a, c, d}}) {
        const glm::vec3 p0 = part.vertices[t[0]].position, p1 = part.vertices[t[1]].position,
                        p2 = part.vertices[t[2]].position;
        const bool outward = glm::dot(glm::cross(p1 - p0, p2 - p0), p0 - inside) > 0.0f;
        // Swapping the last two corners reverses the winding and keeps the same triangle.
        part.indices.insert(part.indices.end(), {t[0], outward ? t[1] : t[2], outward ? t[2] : t[1]});
    }
}

// A closed box of 8 shared corners and 12 triangles; `split` gives every face its own corners.
Part Box(glm::vec3 lo, glm::vec3 hi, int32_t group = 0, bool split = false) {
    // The midpoint serves as `inside` for all six faces because a box is convex.
    Part part;
    part.group = group;
    const glm::vec3 inside = 0.5f * (lo + hi);
    // The corner number's bits choose lo or hi: bit 0 for x, bit 1 for y, bit 2 for z. Corner 5 is
    // (hi.x, lo.y, hi.z).
    const auto corner = [&](int c) { return glm::vec3(c & 1 ? hi.x : lo.x, c & 2 ? hi.y : lo.y, c & 4 ? hi.z : lo.z); };
    // Each row goes round one face, starting with the one at lo.x. The rows needn't agree on
    // direction, as AddQuad turns the triangles.
    const int faces[6][4] = {{0, 2, 6, 4}, {1, 3, 7, 5}, {0, 1, 5, 4}, {2, 3, 7, 6}, {0, 1, 3, 2}, {4, 5, 7, 6}};
    if (!split)
        for (int c = 0; c < 8; ++c) part.vertices.push_back(At(corner(c)));
    for (const auto& f : faces) {
        if (split) {
            // With split, each face adds four vertices and indexes from its own base, 24 in all.
            // Faces then touch by position only, which tests whether corners are welded.
            const uint32_t base = static_cast<uint32_t>(part.vertices.size());
            for (int k = 0; k < 4; ++k) part.vertices.push_back(At(corner(f[k])));
            AddQuad(part, inside, base, base + 1, base + 2, base + 3);
        } else {
            AddQuad(part, inside, f[0], f[1], f[2], f[3]);
        }
    }
    return part;
}

// A U extruded along z: a base of 3 × 1 and two arms of 1 × 1 on it, depth 1 (volume 5).
Part UShape() {
    // The outline runs counter-clockwise, as EarClip needs; a clockwise one gives no triangles.
    // Its area is 3 for the base plus 1 for each arm.
    const std::vector<glm::vec2> outline = {{0, 0}, {3, 0}, {3, 2}, {2, 2}, {2, 1}, {1, 1}, {1, 2}, {0, 2}};
    std::vector<int32_t> face;
    kx::EarClip(outline, {0, 1, 2, 3, 4, 5, 6, 7}, face, 1e-5f);
    Part part;
    const uint32_t n = static_cast<uint32_t>(outline.size());
    // The first n vertices are the outline at z = 0, the next n the same outline at z = 1, so n +
    // i lies straight above i.
    for (float z : {0.0f, 1.0f})
        for (const glm::vec2& p : outline) part.vertices.push_back(At(glm::vec3(p, z)));
    for (size_t t = 0; t + 2 < face.size(); t += 3) {
        // The lower face is reversed to look towards -z, while the upper one keeps the
        // counter-clockwise order and looks towards +z.
        part.indices.insert(part.indices.end(), {uint32_t(face[t]), uint32_t(face[t + 2]), uint32_t(face[t + 1])});
        part.indices.insert(part.indices.end(), {n + face[t], n + face[t + 1], n + face[t + 2]});
    }
    // Each outline edge becomes a wall of two triangles, and the modulo joins the last corner to
    // the first. The edge from (0,0) to (3,0) gives a normal along -y, out of the body.
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t j = (i + 1) % n;
        part.indices.insert(part.indices.end(), {i, j, n + j, i, n + j, n + i});
    }
    return part;
}

// Measures with welding on, so parts that meet only by position count as joined. The cut area is
// handed back only if asked for.
float Volume(const PartList& parts, float* area = nullptr) {
    float volume = 0.0f, cut_area = 0.0f;
    kx::MeasureParts(parts, true, volume, cut_area);
    if (area) *area = cut_area;
    return volume;
}

// Closed: the signed volume is the same about two far-apart points.
void ExpectClosed(const PartList& parts) {
    // If a surface has a hole, moving the reference point changes the sum. The two points differ
    // by (7, -3, 5), so a missing face square to any axis shows: one of area 1 square to y would
    // shift the result by 1. The positive check also catches a body wound inside out.
    const double a = kx::SignedVolumeAbout(parts, glm::vec3(-3.0f, 1.0f, 2.0f));
    const double b = kx::SignedVolumeAbout(parts, glm::vec3(4.0f, -2.0f, 7.0f));
    EXPECT_NEAR(a, b, 1e-4);
    EXPECT_GT(a, 0.0);
}

// Counts parts flagged as caps, not cap triangles, so a cap part holding several loops counts
// once.
size_t CapParts(const PartList& parts) {
    size_t n = 0;
    for (const Part& p : parts) n += p.cap;
    return n;
}

TEST(MeasureParts, VolumesOfClosedBodiesCountEachBodyOnce) {
    const Part cube = Box(glm::vec3(0), glm::vec3(1));
    // Marking the whole cube as a cap makes all six unit faces count as cut area, hence 6.
    Part capped = cube;
    capped.cap = true;
    // Lies wholly inside the cube and shares its group, so it must add nothing to the volume.
    Part inner = Box(glm::vec3(0.3f), glm::vec3(0.6f));
    Part copy_group1 = cube;
    copy_group1.group = 1;
    // Coincident cubes in two groups count once, but in one group they share corners and their
    // volumes add up to 2. Moved apart, the copies of two groups count separately and also give 2.
    struct Case {
        const char* name;
        PartList parts;
        bool weld;
        float volume;
        float area;
    } cases[] = {
        {"cube welded", {cube}, true, 1.0f, 0.0f},
        {"cube unwelded", {cube}, false, 1.0f, 0.0f},
        {"capped cube has its faces as cut area", {capped}, true, 1.0f, 6.0f},
        {"coincident copies in two groups", {cube, copy_group1}, true, 1.0f, 0.0f},
        {"copies moved apart", {cube, Box(glm::vec3(3, 0, 0), glm::vec3(4, 1, 1), 1)}, true, 2.0f, 0.0f},
        {"coincident copies in one group share corners", {cube, cube}, true, 2.0f, 0.0f},
        {"inner shell of one group", {cube, inner}, true, 1.0f, 0.0f},
        {"faces with their own corners, welded", {Box(glm::vec3(0), glm::vec3(1), 0, true)}, true, 1.0f, 0.0f},
        {"faces with their own corners, one island a group", {Box(glm::vec3(0), glm::vec3(1), 0, true)}, false, 1.0f, 0.0f},
        {"nothing", {}, true, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        // Starting from -1 shows that both outputs are written even for an empty list, which must
        // give 0 and 0.
        float volume = -1.0f, area = -1.0f;
        kx::MeasureParts(c.parts, c.weld, volume, area);
        EXPECT_NEAR(volume, c.volume, 1e-4f) << c.name;
        EXPECT_NEAR(area, c.area, 1e-4f) << c.name;
    }
}

TEST(HullSamplePoints, KeepsTheFarthestPointOfEachCell) {
    Part single;
    single.vertices.push_back(At(glm::vec3(1, 2, 3)));
    // A single vertex has bounds of zero size and must still come back unchanged.
    const std::vector<glm::vec3> one = kx::HullSamplePoints({single}, 8);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], glm::vec3(1, 2, 3));
    // A box's corners are each alone in a corner cell, and the grid never goes below 2.
    EXPECT_EQ(kx::HullSamplePoints({Box(glm::vec3(0), glm::vec3(1))}, 8).size(), 8u);
    // Asking for a grid of 0 still gives two cells an axis, 2 × 2 × 2 = 8, so no corner of the box
    // is lost.
    EXPECT_EQ(kx::HullSamplePoints({Box(glm::vec3(0), glm::vec3(1))}, 0).size(), 8u);
    EXPECT_TRUE(kx::HullSamplePoints({}, 8).empty());
}

// The area is signed: (0,0), (1,0), (1,1) gives +0.5 and the reverse order -0.5. A total that
// matches the outline's area therefore also speaks for the winding of the triangles.
double Area(const std::vector<glm::vec2>& points, const std::vector<int32_t>& triangles) {
    double area = 0.0;
    for (size_t t = 0; t + 2 < triangles.size(); t += 3) {
        const glm::vec2 a = points[triangles[t]], b = points[triangles[t + 1]], c = points[triangles[t + 2]];
        area += 0.5 * ((b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x));
    }
    return area;
}

TEST(TriangulatePolygon, FillsOutlinesWithHolesAndStraightRuns) {
    // A 10 × 4 outline with two 2 × 2 holes side by side.
    const std::vector<glm::vec2> points = {{0, 0}, {10, 0}, {10, 4}, {0, 4}, {1, 1}, {1, 3}, {3, 3}, {3, 1},
                                           {6, 1}, {6, 3}, {8, 3}, {8, 1}};
    std::vector<int32_t> triangles;
    // The outer loop is counter-clockwise and both holes run clockwise. Each hole takes 4 from the
    // area of 40, leaving 32.
    kx::TriangulatePolygon(points, {0, 1, 2, 3}, {{4, 5, 6, 7}, {8, 9, 10, 11}}, triangles, 1e-4f);
    EXPECT_NEAR(Area(points, triangles), 40.0 - 8.0, 1e-3);
    for (size_t t = 0; t + 2 < triangles.size(); t += 3) {
        // The area alone could come out right with a triangle over a hole and a gap elsewhere, so
        // each triangle's centre is tested against both holes too.
        const glm::vec2 centre = (points[triangles[t]] + points[triangles[t + 1]] + points[triangles[t + 2]]) / 3.0f;
        const bool in_hole = (centre.x > 1 && centre.x < 3 && centre.y > 1 && centre.y < 3) ||
                             (centre.x > 6 && centre.x < 8 && centre.y > 1 && centre.y < 3);
        EXPECT_FALSE(in_hole) << "triangle " << t / 3;
    }
    // A square with a point on one side, nearly in line: every point is used, the area covered.
    const std::vector<glm::vec2> square = {{0, 0}, {1, 0}, {2, 0.000001f}, {2, 2}, {0, 2}};
    std::vector<int32_t> fill;
    // Point 1 bends the side by a cross product of only 0.000001, far below the tolerance of
    // 0.000028 passed in.
    kx::TriangulatePolygon(square, {0, 1, 2, 3, 4}, {}, fill, 1e-5f * 2.8f);
    EXPECT_NEAR(Area(square, fill), 4.0, 1e-3);
    // A cap that skipped the nearly straight point would have one long edge where the neighbouring
    // wall has two short ones, which can open a crack.
    for (int32_t id = 0; id < 5; ++id) EXPECT_NE(std::find(fill.begin(), fill.end(), id), fill.end()) << id;
    // A clockwise triangle gives nothing; a counter-clockwise one gives itself.
    std::vector<int32_t> none, itself;
    kx::EarClip(square, {0, 4, 3}, none, 1e-5f);
    kx::EarClip(square, {0, 3, 4}, itself, 1e-5f);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(itself, (std::vector<int32_t>{0, 3, 4}));
    EXPECT_TRUE(kx::SegmentsCross({0, 0}, {2, 2}, {0, 2}, {2, 0}));
    // Segments that only meet at a shared end, here (1,1), don't count as crossing.
    EXPECT_FALSE(kx::SegmentsCross({0, 0}, {1, 1}, {1, 1}, {2, 0}));
}

// The order of the ends matters: Seg(0, 1) and Seg(1, 0) are opposite directions of one edge and
// cancel each other.
uint64_t Seg(int32_t a, int32_t b) { return kx::OutlineSegment(a, b); }

TEST(FillCapOutline, ClosesGapsCancelsDoublesAndCountsWhatItLeavesOut) {
    // A unit square in the plane z = 0 seen with u = x, v = y.
    const std::vector<glm::vec3> points = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    const glm::vec3 u(1, 0, 0), v(0, 1, 0);
    const std::vector<uint64_t> square = {Seg(0, 1), Seg(1, 2), Seg(2, 3), Seg(3, 0)};
    // In the cancelling row, Seg(1, 0) removes Seg(0, 1) and leaves three segments, so it expects
    // the same counts as the row with one missing: one loop, closed across the gap. Two segments
    // can't enclose an area, and they give no loop and no dropped count either.
    struct Case {
        const char* name;
        std::vector<uint64_t> segments;
        double area;
        kx::SliceStats stats;
    } cases[] = {
        {"square", square, 1.0, {1, 0, 0, 0, 0}},
        {"one segment missing, closed across the gap", {Seg(0, 1), Seg(1, 2), Seg(2, 3)}, 1.0, {1, 1, 0, 0, 0}},
        {"the same loop twice counts once", {Seg(0, 1), Seg(1, 2), Seg(2, 3), Seg(3, 0), Seg(0, 1), Seg(1, 2),
                                             Seg(2, 3), Seg(3, 0)}, 1.0, {1, 0, 0, 0, 0}},
        {"opposite segments cancel", {Seg(0, 1), Seg(1, 2), Seg(2, 3), Seg(3, 0), Seg(1, 0)}, 1.0, {1, 1, 0, 0, 0}},
        {"two segments give no cap", {Seg(0, 1), Seg(1, 2)}, 0.0, {0, 0, 0, 0, 0}},
        {"segments that all cancel leave no cap", {Seg(0, 1), Seg(1, 0), Seg(0, 1), Seg(1, 0)}, 0.0, {}},
    };
    for (const Case& c : cases) {
        // New stats for each row, so no count carries over from the one before.
        kx::SliceStats stats;
        const std::vector<int32_t> triangles = kx::FillCapOutline(c.segments, points, u, v, stats);
        std::vector<glm::vec2> flat;
        // With u along x and v along y, leaving out z gives the same coordinates the cap was laid
        // out in.
        for (const glm::vec3& p : points) flat.emplace_back(p.x, p.y);
        EXPECT_NEAR(Area(flat, triangles), c.area, 1e-5) << c.name;
        EXPECT_EQ(stats.loops, c.stats.loops) << c.name;
        EXPECT_EQ(stats.closed, c.stats.closed) << c.name;
        EXPECT_EQ(stats.dropped, c.stats.dropped) << c.name;
        EXPECT_EQ(stats.unfilled, 0) << c.name;
    }
    // A square hole in a square: the boundary keeps its hole.
    const std::vector<glm::vec3> ring = {{0, 0, 0}, {4, 0, 0}, {4, 4, 0}, {0, 4, 0}, {1, 1, 0}, {1, 3, 0}, {3, 3, 0}, {3, 1, 0}};
    kx::SliceStats stats;
    // The outer segments run counter-clockwise and the inner ones clockwise, which marks the hole.
    // The filled area is 16 - 4 = 12.
    const std::vector<int32_t> triangles = kx::FillCapOutline(
        {Seg(0, 1), Seg(1, 2), Seg(2, 3), Seg(3, 0), Seg(4, 5), Seg(5, 6), Seg(6, 7), Seg(7, 4)}, ring, u, v, stats);
    std::vector<glm::vec2> flat;
    for (const glm::vec3& p : ring) flat.emplace_back(p.x, p.y);
    EXPECT_NEAR(Area(flat, triangles), 12.0, 1e-4);
    // The hole is filled round as part of its outline, so it doesn't count as a second loop.
    EXPECT_EQ(stats.loops, 1);
    EXPECT_EQ(stats.dropped, 0);
}

TEST(SliceMesh, CutsACubeIntoTwoClosedCappedHalves) {
    const PartList cube = {Box(glm::vec3(-0.5f), glm::vec3(0.5f))};
    kx::SliceResult result;
    kx::SliceStats stats;
    auto material = std::make_shared<kx::Material>();
    // The plane is given by a normal and its distance along that normal, here y = 0. Front is the
    // side the normal points to.
    ASSERT_TRUE(kx::SliceMesh(cube, glm::vec3(0, 1, 0), 0.0f, {material, 1.0f}, result, &stats));
    for (const PartList* side : {&result.front, &result.back}) {
        ExpectClosed(*side);
        float area = 0.0f;
        EXPECT_NEAR(Volume(*side, &area), 0.5f, 1e-5f);
        EXPECT_NEAR(area, 1.0f, 1e-5f);
        // Must hold before back() is read below: the cap is the last part in each side's list.
        ASSERT_EQ(CapParts(*side), 1u);
        EXPECT_EQ(side->back().material, material);
    }
    // A cap faces out of its own half, so the front half's cap points against the plane's normal
    // and the back half's along it.
    for (const Vertex& v : result.front.back().vertices) EXPECT_EQ(v.normal, glm::vec3(0, -1, 0));
    for (const Vertex& v : result.back.back().vertices) EXPECT_EQ(v.normal, glm::vec3(0, 1, 0));
    // Equals the uncut cube's own 12 triangles.
    EXPECT_EQ(stats.triangles, 12);
    EXPECT_EQ(stats.loops, 1);
    // The three counts are added because all of them must be zero when the outline closes by
    // itself.
    EXPECT_EQ(stats.closed + stats.dropped + stats.unfilled, 0);

    // Sliced again with the same material, each side's cap part grows instead of a new one.
    kx::SliceResult again;
    // The half cube has a cap already, and this plane at x = 0.1 cuts through that too. The sides
    // come to 0.4 × 0.5 = 0.2 and 0.6 × 0.5 = 0.3, together the 0.5 that went in.
    ASSERT_TRUE(kx::SliceMesh(result.front, glm::normalize(glm::vec3(1, 0, 0)), 0.1f, {material, 1.0f}, again, nullptr));
    EXPECT_EQ(CapParts(again.front), 1u);
    EXPECT_EQ(CapParts(again.back), 1u);
    ExpectClosed(again.front);
    ExpectClosed(again.back);
    EXPECT_NEAR(Volume(again.front) + Volume(again.back), 0.5f, 1e-5f);
    kx::SliceResult other;
    // Another material can't share the old cap's part, so the front side now holds one cap part
    // for each material.
    ASSERT_TRUE(kx::SliceMesh(result.front, glm::vec3(1, 0, 0), 0.1f, {std::make_shared<kx::Material>(), 1.0f}, other, nullptr));
    EXPECT_EQ(CapParts(other.front), 2u);
}

TEST(SliceMesh, PlanesThatMissTouchOrPassThroughCorners) {
    const PartList cube = {Box(glm::vec3(0), glm::vec3(1))};
    kx::SliceResult result;
    // Filled with sevens so that a write by a refused cut would show.
    kx::SliceStats stats{7, 7, 7, 7, 7};
    // Missing it, and touching one face from outside: nothing is cut, nothing is written.
    EXPECT_FALSE(kx::SliceMesh(cube, glm::vec3(0, 1, 0), 5.0f, {}, result, &stats));
    // Corners on the plane count as front. Here the bottom face lies on the plane and the rest
    // above it, so nothing is behind. The next call turns the normal round and puts the plane at y
    // = 1, which again leaves the whole cube in front.
    EXPECT_FALSE(kx::SliceMesh(cube, glm::vec3(0, 1, 0), 0.0f, {}, result, &stats));
    EXPECT_FALSE(kx::SliceMesh(cube, glm::vec3(0, -1, 0), -1.0f, {}, result, &stats));
    EXPECT_EQ(stats.loops, 7);
    EXPECT_TRUE(result.front.empty());
    // A diagonal plane through four corners: corners on the plane count as front, no cracks.
    ASSERT_TRUE(kx::SliceMesh(cube, glm::normalize(glm::vec3(1, 1, 0)), std::sqrt(0.5f), {}, result, &stats));
    ExpectClosed(result.front);
    ExpectClosed(result.back);
    EXPECT_NEAR(Volume(result.front) + Volume(result.back), 1.0f, 1e-4f);
    // A null cap material takes the group's own.
    auto own = std::make_shared<kx::Material>();
    // The slice below passes no cap material, so the cap must take this one from the part it
    // closes.
    PartList painted = cube;
    painted[0].material = own;
    ASSERT_TRUE(kx::SliceMesh(painted, glm::vec3(0, 0, 1), 0.5f, {}, result, nullptr));
    EXPECT_EQ(result.front.back().material, own);
}

TEST(SliceMesh, TwoGroupsAndConcaveBodiesGetACapPerOutline) {
    // Two boxes of two groups: two caps a side.
    const PartList pair = {Box(glm::vec3(0), glm::vec3(1), 0), Box(glm::vec3(2, 0, 0), glm::vec3(3, 1, 1), 1)};
    // The caps are made group by group, so the two boxes don't share one cap part even though one
    // plane cuts both. Each box leaves half its volume in front, 1 in all.
    kx::SliceResult result;
    ASSERT_TRUE(kx::SliceMesh(pair, glm::vec3(0, 1, 0), 0.5f, {}, result, nullptr));
    EXPECT_EQ(CapParts(result.front), 2u);
    EXPECT_NEAR(Volume(result.front), 1.0f, 1e-5f);
    // A U cut across both arms: one outline with two loops on the arms' side, both closed.
    const PartList u = {UShape()};
    // Checks the hand-built body first, so that a fault in UShape isn't taken for one in the
    // slice.
    EXPECT_NEAR(Volume(u), 5.0f, 1e-4f);
    kx::SliceStats stats;
    // At y = 1.5 the plane takes the top 0.5 of each arm: a volume of 2 × 0.5 = 1 in front and 5 -
    // 1 = 4 behind. Each arm has a 1 × 1 cut, so the cut area is 2.
    ASSERT_TRUE(kx::SliceMesh(u, glm::vec3(0, 1, 0), 1.5f, {}, result, &stats));
    EXPECT_EQ(stats.loops, 2);
    ExpectClosed(result.front);
    ExpectClosed(result.back);
    float arms_area = 0.0f;
    EXPECT_NEAR(Volume(result.front, &arms_area), 1.0f, 1e-4f);
    EXPECT_NEAR(arms_area, 2.0f, 1e-4f);
    EXPECT_NEAR(Volume(result.back), 4.0f, 1e-4f);
    // The two arm tops no longer touch, so they come apart as pieces of 0.5 each, both far above
    // the minimum of 0.0005. The lower side stays one piece because the base still joins the arms.
    const std::vector<PartList> arms = kx::SeparateIslands(result.front, 0.0005f);
    ASSERT_EQ(arms.size(), 2u);
    EXPECT_NEAR(Volume(arms[0]), 0.5f, 1e-4f);
    EXPECT_NEAR(Volume(arms[1]), 0.5f, 1e-4f);
    EXPECT_EQ(kx::SeparateIslands(result.back, 0.0005f).size(), 1u);
}

TEST(SeparateIslands, SplitsKeepsNestedAndGivesSmallIslandsAway) {
    const Part big = Box(glm::vec3(0), glm::vec3(2));
    // An island smaller than min_volume is given to a larger one. A box of side 0.05 has a volume
    // of 0.000125, below the 0.001 asked, so it joins the big box; two such boxes alone stay
    // apart, as neither has a large one to join. Boxes nested in another stay with it and add
    // nothing to the measured volume.
    struct Case {
        const char* name;
        PartList parts;
        float min_volume;
        std::vector<float> volumes;  // largest first
    } cases[] = {
        {"a closed box stays whole", {big}, 0.0005f, {8.0f}},
        {"two boxes far apart, larger first", {Box(glm::vec3(5), glm::vec3(6)), big}, 0.0005f, {8.0f, 1.0f}},
        {"a box inside another's box stays with it", {big, Box(glm::vec3(0.5f), glm::vec3(1))}, 0.0005f, {8.0f}},
        {"a small box next to a large one joins it", {big, Box(glm::vec3(2.5f, 0, 0), glm::vec3(2.55f, 0.05f, 0.05f))},
         0.001f, {8.0f}},
        {"two small boxes stay apart",
         {Box(glm::vec3(0), glm::vec3(0.05f)), Box(glm::vec3(1, 0, 0), glm::vec3(1.05f, 0.05f, 0.05f))}, 0.001f,
         {0.000125f, 0.000125f}},
        {"three nested boxes make one piece",
         {Box(glm::vec3(0.5f), glm::vec3(1.5f)), big, Box(glm::vec3(0.8f), glm::vec3(1.0f))}, 0.0005f, {8.0f}},
        {"faces with their own corners are one island", {Box(glm::vec3(0), glm::vec3(1), 0, true)}, 0.0005f, {1.0f}},
    };
    for (const Case& c : cases) {
        const std::vector<PartList> pieces = kx::SeparateIslands(c.parts, c.min_volume);
        // Has to stop the test on a mismatch, because the loop below uses the same index in both
        // lists.
        ASSERT_EQ(pieces.size(), c.volumes.size()) << c.name;
        // The pieces must come largest first, even where the table gives the smaller box first.
        // The tolerance of 0.0002 leaves room for the 0.000125 that the joined small box may add
        // to the 8.
        for (size_t i = 0; i < pieces.size(); ++i) EXPECT_NEAR(Volume(pieces[i]), c.volumes[i], 2e-4f) << c.name;
    }
    // With no parts there is no piece at all, rather than one empty piece.
    EXPECT_TRUE(kx::SeparateIslands({}, 0.0005f).empty());
}

} // namespace
