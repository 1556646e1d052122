// Knife blade steps through small meshes: which faces a sweep cuts, how the chords' ends become
// vertices, the outline's polygons and caps, the split of the sides with its gap, the stroke's
// front and history, and the meshes the edited surface exports.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

#include <glm/geometric.hpp>

#include "CutMeshes.h"
#include "physics/knife/EditMesh.h"
#include "physics/knife/KnifeSweep.h"

namespace {

using kx::PartList;
using kx::knife::CutSettings;
using kx::knife::EditMesh;
using kx::knife::Stroke;
using kx::knife::SweepStats;

// A bar 2 m along x, 0.4 m thick; a blade in the plane x = `x` along z, lowered through y.
EditMesh Bar(int subdivisions = 1) {
    cutmesh::Soup s = cutmesh::Box({-1.0f, -0.2f, -0.2f}, {1.0f, 0.2f, 0.2f});
    for (int i = 0; i < subdivisions; ++i) s = cutmesh::Subdivide(s);
    return EditMesh(PartList{cutmesh::PartOf(s)});
}

struct Blade {
    glm::vec3 a, b;
};
Blade At(float x, float y, float half = 0.5f) { return {{x, y, -half}, {x, y, half}}; }

// Steps the stroke from blade to blade; the stats of every step summed.
SweepStats Cut(EditMesh& mesh, Stroke& stroke, const std::vector<Blade>& blades, const CutSettings& settings = {}) {
    SweepStats total;
    for (size_t i = 1; i < blades.size(); ++i) {
        SweepStats s;
        mesh.KnifeStep(stroke, blades[i - 1].a, blades[i - 1].b, blades[i].a, blades[i].b, settings, &s);
        total.chords += s.chords;
        total.cap_faces += s.cap_faces;
        total.split_vertices += s.split_vertices;
        total.missed_chords += s.missed_chords;
    }
    return total;
}

double Volume(const EditMesh& mesh) {
    double v = 0.0;
    for (const EditMesh::Face& f : mesh.faces)
        if (f.alive)
            v += glm::dot(mesh.positions[f.v[0]], glm::cross(mesh.positions[f.v[1]], mesh.positions[f.v[2]])) / 6.0;
    return v;
}

// Every edge of the live faces is used exactly twice.
bool Closed(const EditMesh& mesh) {
    std::map<uint64_t, int> uses;
    for (const EditMesh::Face& f : mesh.faces)
        if (f.alive)
            for (int k = 0; k < 3; ++k) ++uses[kx::knife::EdgeKey(f.v[k], f.v[(k + 1) % 3])];
    for (const auto& [edge, count] : uses)
        if (count != 2) return false;
    return true;
}

TEST(KnifeSweep, LoweringABladeThroughABarCutsItApart) {
    EditMesh mesh = Bar();
    const double before = Volume(mesh);
    Stroke stroke;
    CutSettings settings;
    settings.gap = 0.01f;
    const SweepStats stats = Cut(mesh, stroke, {At(0.1f, 0.5f), At(0.1f, 0.0f), At(0.1f, -0.5f)}, settings);
    EXPECT_GT(stats.chords, 0);
    EXPECT_GT(stats.cap_faces, 0);
    EXPECT_EQ(stats.missed_chords, 0);
    EXPECT_TRUE(Closed(mesh));
    // The gap takes 0.01 × 0.4 × 0.4 m³ out of the bar.
    EXPECT_NEAR(Volume(mesh), before - 0.01 * 0.16, 2e-4);
    std::vector<std::vector<kx::cut::MeshPart>> pieces;
    ASSERT_TRUE(kx::LabelKnifeParts(mesh, 0.0005f, pieces));
    EXPECT_EQ(pieces.size(), 2u);
}

// The stderr of a call with KX_KNIFE_DEBUG set to `value` (unset for null).
template <class F>
std::string DebugLog(const char* value, F&& call) {
    if (value) setenv("KX_KNIFE_DEBUG", value, 1);
    testing::internal::CaptureStderr();
    call();
    const std::string log = testing::internal::GetCapturedStderr();
    unsetenv("KX_KNIFE_DEBUG");
    return log;
}

// The corners of a blade sweep in one plane: from (c − u + w, c + u + w) to (c − u − w, c + u − w).
std::vector<Blade> SquareSweep(const glm::vec3& c, const glm::vec3& u, const glm::vec3& w) {
    return {{c - u + w, c + u + w}, {c - u - w, c + u - w}};
}

// ---- the step and the sweep

struct StepCase {
    const char* name;
    cutmesh::Soup solid;
    std::vector<Blade> blades;
    bool cuts;          // the step reports a cut
    bool chords;        // chords were kept
    bool caps;          // cap faces were added
    bool closed;        // the surface stays closed (a sheet inside doesn't)
};

TEST(KnifeStep, TableOfBladesAgainstClosedSolids) {
    const glm::vec3 corner(1.0f, 0.2f, 0.2f);
    const glm::vec3 u = glm::normalize(glm::vec3(1, -1, 0)) * 0.5f, w = glm::normalize(glm::vec3(1, 1, -2)) * 0.5f;
    const cutmesh::Soup bar = cutmesh::Subdivide(cutmesh::Box({-1.0f, -0.2f, -0.2f}, {1.0f, 0.2f, 0.2f}));
    const StepCase cases[] = {
        {"wholly outside", bar, {At(0.1f, 1.0f), At(0.1f, 0.6f)}, false, false, false, true},
        {"wholly inside", cutmesh::Box({-1, -1, -1}, {1, 1, 1}), {At(0.1f, 0.3f, 0.3f), At(0.1f, -0.3f, 0.3f)}, true,
         false, true, false},
        // The plane x = z / 2 passes through the vertices (0, ±0.2, 0) and along no edge.
        {"through existing vertices (kind-0 ends)", bar,
         {{{-0.3f, 0.5f, -0.6f}, {0.2f, 0.5f, 0.4f}}, {{-0.3f, -0.5f, -0.6f}, {0.2f, -0.5f, 0.4f}}}, true, true, true, true},
        // The plane x = 0 runs along edges of the subdivided bar: the crossing edges are the chords.
        {"along existing edges", bar, {At(0.0f, 0.5f), At(0.0f, -0.5f)}, true, true, true, true},
        {"touching a corner only", bar, SquareSweep(corner, u, w), false, false, false, true},
    };
    for (const StepCase& c : cases) {
        EditMesh mesh(PartList{cutmesh::PartOf(c.solid)});
        Stroke stroke;
        SweepStats stats;
        const Blade &from = c.blades[0], &to = c.blades[1];
        EXPECT_EQ(mesh.KnifeStep(stroke, from.a, from.b, to.a, to.b, {}, &stats), c.cuts) << c.name;
        EXPECT_EQ(stats.chords > 0, c.chords) << c.name;
        EXPECT_EQ(stats.cap_faces > 0, c.caps) << c.name;
        EXPECT_EQ(stats.missed_chords, 0) << c.name;
        EXPECT_EQ(Closed(mesh), c.closed) << c.name;
        if (!c.cuts) {
            EXPECT_TRUE(stroke.front.points.empty()) << c.name;
        }
        // The blades that pass right through the bar cut it apart.
        std::vector<std::vector<kx::cut::MeshPart>> pieces;
        EXPECT_EQ(kx::LabelKnifeParts(mesh, 0.0005f, pieces), c.chords) << c.name;
    }
}

TEST(KnifeStep, RefusesNonFiniteBladesAndEmptyMeshes) {
    EditMesh mesh = Bar();
    Stroke stroke;
    SweepStats stats;
    stats.chords = 7;
    const glm::vec3 bad(NAN, 0.0f, 0.0f);
    const size_t faces = mesh.faces.size();
    EXPECT_FALSE(mesh.KnifeStep(stroke, bad, {0, 0.5f, 0.5f}, {0, -0.5f, -0.5f}, {0, -0.5f, 0.5f}, {}, &stats));
    EXPECT_EQ(stats.chords, 0);
    EXPECT_FALSE(stroke.started);
    EXPECT_EQ(mesh.faces.size(), faces);
    EditMesh empty{PartList{}};
    EXPECT_FALSE(empty.KnifeStep(stroke, {0, 1, 0}, {0, 1, 1}, {0, -1, 0}, {0, -1, 1}, {}, nullptr));
}

TEST(KnifeStep, AChordShortenedBelowEpsilonByTheBladesEndIsDropped) {
    // The blade ends just past the bar's side z = 0.2: by half an epsilon the top face's chords
    // are too short to keep; by a hundred they are kept.
    const auto chords = [](float past) {
        EditMesh mesh = Bar(0);
        const float z = 0.2f - past * mesh.epsilon;
        Stroke stroke;
        SweepStats stats;
        mesh.KnifeStep(stroke, {0.1f, 0.5f, z}, {0.1f, 0.5f, 1.0f}, {0.1f, 0.0f, z}, {0.1f, 0.0f, 1.0f}, {}, &stats);
        return stats.chords;
    };
    EXPECT_GT(chords(100.0f), chords(0.5f));
}

TEST(KnifeSweep, TwoFacesOnACrossedEdgeShareOneNewVertex) {
    EditMesh mesh = Bar(0);
    const size_t before = mesh.positions.size();
    Stroke stroke;
    SweepStats stats;
    CutSettings settings;
    settings.gap = 0.0f;
    const glm::vec3 P[3] = {{0.1f, -1, -1}, {0.1f, 3, -1}, {0.1f, -1, 3}};
    kx::KnifeSweep(mesh, stroke, P, 0, 1, settings, stats);
    // The plane x = 0.1 crosses the four long edges and the four side diagonals, each once.
    EXPECT_EQ(stats.chords, 8);
    EXPECT_EQ(stats.missed_chords, 0);
    EXPECT_EQ(mesh.positions.size(), before + 8 + static_cast<size_t>(stats.split_vertices));
    EXPECT_EQ(stats.split_vertices, 8);
    EXPECT_NEAR(mesh.cap_area, 2 * 0.16f, 1e-5f);
}

TEST(KnifeStep, TurningTheBladeBackDropsTheFront) {
    EditMesh mesh = Bar();
    Stroke stroke;
    Cut(mesh, stroke, {At(0.1f, 0.5f), At(0.1f, 0.0f)});
    ASSERT_FALSE(stroke.front.points.empty());
    const std::string log = DebugLog("1", [&] { Cut(mesh, stroke, {At(0.1f, 0.0f), At(0.1f, 0.3f)}); });
    EXPECT_NE(log.find("points on its in-edge (turned back 1;"), std::string::npos) << log;
    EXPECT_EQ(DebugLog(nullptr, [&] { Cut(mesh, stroke, {At(0.1f, 0.3f), At(0.1f, 0.0f)}); }), "");
}

TEST(KnifeStep, ASecondStrokeAlongAnEntryEdgeResumesItsPoints) {
    EditMesh mesh = Bar();
    Stroke first;
    // The blade starts inside the bar: its first sweep files the entry edge's cut points.
    Cut(mesh, first, {At(0.1f, 0.03f), At(0.1f, -0.5f)});
    ASSERT_EQ(mesh.stroke_history.size(), 1u);
    EXPECT_EQ(mesh.stroke_history[0].points.size(), 2u);
    mesh.FinishStroke(first);
    const size_t filed = mesh.stroke_history.size();
    Stroke second;
    // Reversed and a little off the filed edge: still resumed, and the blade snaps onto it.
    const SweepStats stats =
        Cut(mesh, second, {{{0.1f, 0.035f, 0.6f}, {0.1f, 0.035f, -0.6f}}, {{0.1f, 0.5f, 0.5f}, {0.1f, 0.5f, -0.5f}}});
    EXPECT_TRUE(second.resumed);
    EXPECT_EQ(mesh.stroke_history.size(), filed - 1);
    EXPECT_EQ(stats.missed_chords, 0);
    EXPECT_TRUE(Closed(mesh));
    std::vector<std::vector<kx::cut::MeshPart>> pieces;
    EXPECT_TRUE(kx::LabelKnifeParts(mesh, 0.0005f, pieces));
}

TEST(KnifeStep, AZeroLengthFirstBladeResumesNothing) {
    EditMesh mesh = Bar();
    Stroke first;
    Cut(mesh, first, {At(0.1f, 0.0f), At(0.1f, -0.5f)});
    mesh.FinishStroke(first);
    ASSERT_EQ(mesh.stroke_history.size(), 1u);
    const kx::knife::Front filed = mesh.stroke_history[0];
    Stroke second;
    Cut(mesh, second, {{{0.1f, 0.0f, 0.0f}, {0.1f, 0.0f, 0.0f}}, At(0.1f, 0.5f)});
    EXPECT_FALSE(second.resumed);
    ASSERT_GE(mesh.stroke_history.size(), 1u);
    EXPECT_EQ(mesh.stroke_history[0].points, filed.points);
}

} // namespace

namespace {

// A square ring 3 × 3 m with a 1 × 1 m hole, extruded from z = 0 to 1, wound outward.
cutmesh::Soup RingPrism() {
    cutmesh::Soup s;
    const glm::vec2 outer[4] = {{0, 0}, {3, 0}, {3, 3}, {0, 3}}, inner[4] = {{1, 1}, {2, 1}, {2, 2}, {1, 2}};
    for (float z : {0.0f, 1.0f}) {
        for (const glm::vec2& p : outer) s.positions.push_back({p.x, p.y, z});
        for (const glm::vec2& p : inner) s.positions.push_back({p.x, p.y, z});
    }
    // Outer i: i (bottom) / i + 8 (top); inner i: 4 + i / 12 + i.
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t j = (i + 1) % 4;
        s.indices.insert(s.indices.end(), {i, j, j + 8, i, j + 8, i + 8});                      // outer wall
        s.indices.insert(s.indices.end(), {4 + i, 12 + j, 4 + j, 4 + i, 12 + i, 12 + j});       // inner wall
        s.indices.insert(s.indices.end(), {8 + i, 8 + j, 12 + j, 8 + i, 12 + j, 12 + i});       // top ring
        s.indices.insert(s.indices.end(), {i, 4 + j, j, i, 4 + i, 4 + j});                      // bottom ring
    }
    return s;
}

// ---- the outline

TEST(KnifeOutline, CapAreasOfTheOutlinesShapes) {
    struct Case {
        const char* name;
        cutmesh::Soup solid;
        glm::vec3 P[3];
        float capArea;  // both sides
    };
    const Case cases[] = {
        // One chain crossing P from edge to edge, closed by the rim on one side.
        {"one chain", cutmesh::Box({-1, -0.2f, -0.2f}, {1, 0.2f, 0.2f}), {{0.1f, 0, -1}, {0.1f, 0, 1}, {0.1f, 1, 0}},
         2 * 0.4f * 0.2f},
        // Two chains of opposite direction through a slab 2 cm thick.
        {"thin slab", cutmesh::Box({-1, -0.01f, -1}, {1, 0.01f, 1}), {{0.1f, -1, -0.5f}, {0.1f, -1, 0.5f}, {0.1f, 3, 0}},
         2 * 0.02f * 0.75f},
        // The ring's outer loop is a polygon, its inner loop a hole of it.
        {"ring", RingPrism(), {{-1, -1, 0.5f}, {9, -1, 0.5f}, {-1, 9, 0.5f}}, 2 * 8.0f},
        // P wholly inside without chords: the rim polygon.
        {"inside", cutmesh::Box({-1, -1, -1}, {1, 1, 1}), {{0, -0.5f, -0.5f}, {0, 0.5f, -0.5f}, {0, -0.5f, 0.5f}}, 2 * 0.5f},
    };
    for (const Case& c : cases) {
        EditMesh mesh(PartList{cutmesh::PartOf(c.solid)});
        Stroke stroke;
        SweepStats stats;
        kx::KnifeSweep(mesh, stroke, c.P, 0, 1, CutSettings{}, stats);
        EXPECT_NEAR(mesh.cap_area, c.capArea, 1e-3f) << c.name;
        EXPECT_EQ(stats.missed_chords, 0) << c.name;
    }
}

TEST(KnifeOutline, ADanglingChainOfAnOpenSheetMakesNoCap) {
    kx::cut::MeshPart sheet;
    for (const glm::vec3& p : {glm::vec3(-0.5f, 0, -0.5f), glm::vec3(0.5f, 0, -0.5f), glm::vec3(0.5f, 0, 0.5f),
                               glm::vec3(-0.5f, 0, 0.5f)}) {
        kx::Vertex v;
        v.position = p;
        sheet.vertices.push_back(v);
    }
    sheet.indices = {0, 2, 1, 0, 3, 2};
    EditMesh mesh(PartList{sheet});
    Stroke stroke;
    const SweepStats stats = Cut(mesh, stroke, {At(0.1f, 0.5f, 1.0f), At(0.1f, -0.5f, 1.0f)});
    EXPECT_GT(stats.chords, 0);
    EXPECT_EQ(stats.cap_faces, 0);
}

// Three boxes lying in one another, joined into one surface by a fin at their far end: a sweep
// that reaches into all three sees their chains' ends not alternate along its edge.
cutmesh::Soup NestedBoxes() {
    cutmesh::Soup all;
    const glm::vec3 lows[3] = {{-1, -0.2f, -0.2f}, {-1, -0.3f, -0.3f}, {-1, -0.25f, -0.1f}};
    const glm::vec3 highs[3] = {{1, 0.2f, 0.2f}, {1, 0.1f, 0.1f}, {1, 0.15f, 0.15f}};
    for (int b = 0; b < 3; ++b) {
        const cutmesh::Soup box = cutmesh::Box(lows[b], highs[b]);
        const uint32_t base = static_cast<uint32_t>(all.positions.size());
        all.positions.insert(all.positions.end(), box.positions.begin(), box.positions.end());
        for (uint32_t i : box.indices) all.indices.push_back(base + i);
    }
    const auto find = [&](const glm::vec3& p) {
        for (uint32_t i = 0; i < all.positions.size(); ++i)
            if (all.positions[i] == p) return i;
        return 0u;
    };
    all.indices.insert(all.indices.end(), {find({1, 0.2f, 0.2f}), find({1, 0.1f, -0.3f}), find({1, -0.25f, 0.15f})});
    return all;
}

TEST(KnifeOutline, ASurfaceLyingInItselfIsClosedPartByPartUnlessOnePartIsAsked) {
    const glm::vec3 P[3] = {{0.1f, 0, -2}, {0.1f, 3, 0}, {0.1f, 0, 2}};
    const auto sweep = [&](bool onePart, float& capArea) {
        EditMesh mesh(PartList{cutmesh::PartOf(NestedBoxes())});
        Stroke stroke;
        SweepStats stats;
        if (onePart) setenv("KX_KNIFE_ONE_PART", "1", 1);
        const std::string log = DebugLog("1", [&] { kx::KnifeSweep(mesh, stroke, P, 0, 1, CutSettings{}, stats); });
        unsetenv("KX_KNIFE_ONE_PART");
        capArea = mesh.cap_area;
        return log.find("the surface lies in itself here: 3 chains in 3 parts") != std::string::npos;
    };
    float parts = 0.0f, one = 0.0f;
    EXPECT_TRUE(sweep(false, parts));
    EXPECT_FALSE(sweep(true, one));
    // Part by part, each box's section above the sweep's edge is capped on its own.
    EXPECT_NEAR(parts, 2 * (0.4f * 0.2f + 0.4f * 0.1f + 0.25f * 0.15f), 1e-3f);
}

// ---- the separation

std::vector<uint32_t> CapFaces(const EditMesh& mesh) {
    std::vector<uint32_t> out;
    for (uint32_t f = 0; f < mesh.faces.size(); ++f)
        if (mesh.faces[f].alive && mesh.surfaces[mesh.faces[f].surface].cap) out.push_back(f);
    return out;
}

TEST(KnifeSeparation, ASlabCutThroughPartsByTheGapWithCapsFacingAway) {
    for (float gap : {0.01f, 0.0f}) {
        EditMesh mesh = Bar();
        Stroke stroke;
        CutSettings settings;
        settings.gap = gap;
        const SweepStats stats = Cut(mesh, stroke, {At(0.1f, 0.5f), At(0.1f, -0.5f)}, settings);
        EXPECT_GT(stats.split_vertices, 0);
        std::set<uint32_t> onCut;
        for (uint32_t f : CapFaces(mesh)) {
            const EditMesh::Face& fc = mesh.faces[f];
            const glm::vec3 n = glm::cross(mesh.positions[fc.v[1]] - mesh.positions[fc.v[0]],
                                           mesh.positions[fc.v[2]] - mesh.positions[fc.v[0]]);
            for (uint32_t v : fc.v) onCut.insert(v);
            if (glm::length(n) < 1e-6f) continue;  // a sliver of collinear rim points
            // The piece beyond the plane (+x) has its cap facing −x, moved half the gap its way.
            const float x = n.x < 0.0f ? 0.1f + 0.5f * gap : 0.1f - 0.5f * gap;
            for (uint32_t v : fc.v) {
                EXPECT_NEAR(mesh.positions[v].x, x, 1e-6f) << "gap " << gap;
            }
        }
        // Every vertex on the cut got one copy: the sides share none.
        EXPECT_EQ(static_cast<int32_t>(onCut.size()), 2 * stats.split_vertices) << "gap " << gap;
        EXPECT_TRUE(Closed(mesh));
        std::vector<std::vector<kx::cut::MeshPart>> pieces;
        EXPECT_TRUE(kx::LabelKnifeParts(mesh, 0.0005f, pieces)) << "gap " << gap;
    }
}

TEST(KnifeSeparation, ACutEndingInsideKeepsOneCopyAtItsEnd) {
    EditMesh mesh = Bar();
    Stroke stroke;
    CutSettings settings;
    settings.gap = 0.01f;
    Cut(mesh, stroke, {At(0.1f, 0.5f), At(0.1f, 0.0f)}, settings);
    ASSERT_EQ(stroke.front.points.size(), 2u);
    for (const auto& [group, v] : stroke.front.points) EXPECT_FLOAT_EQ(mesh.positions[v].x, 0.1f);
    EXPECT_TRUE(Closed(mesh));
    std::vector<std::vector<kx::cut::MeshPart>> pieces;
    EXPECT_FALSE(kx::LabelKnifeParts(mesh, 0.0005f, pieces));
    // A stroke that began outside files no entry front.
    EXPECT_TRUE(mesh.stroke_history.empty());
}

TEST(KnifeSeparation, CapTextureCoordinatesOfConsecutiveSweepsLineUp) {
    EditMesh mesh = Bar();
    Stroke stroke;
    CutSettings settings;
    settings.cap_uv_scale = 2.0f;
    Cut(mesh, stroke, {At(0.1f, 0.5f), At(0.1f, 0.1f), At(0.1f, -0.05f), At(0.1f, -0.5f)}, settings);
    const std::vector<uint32_t> caps = CapFaces(mesh);
    ASSERT_FALSE(caps.empty());
    std::set<int32_t> sweeps;
    for (uint32_t f : caps) {
        const EditMesh::Face& fc = mesh.faces[f];
        sweeps.insert(fc.sweep);
        for (int k = 0; k < 3; ++k) {
            const glm::vec3 p = mesh.positions[fc.v[k]];
            const kx::Vertex& corner = mesh.corners[fc.corner[k]];
            EXPECT_NEAR(corner.uv.x, glm::dot(p, stroke.blade_dir) * 2.0f, 1e-5f);
            EXPECT_NEAR(corner.uv.y, glm::dot(p, stroke.sweep_dir) * 2.0f, 1e-5f);
            EXPECT_EQ(corner.lightmap_uv, glm::vec2(-1.0f));
        }
    }
    EXPECT_GT(sweeps.size(), 2u);
}

} // namespace
