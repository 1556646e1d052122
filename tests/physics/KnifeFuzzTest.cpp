// Bounded random runs over the knife mesh: builds from random closed meshes and random soups,
// then random insertions and splits, with the mesh's invariants checked after every step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>
#include <map>
#include <random>

#include "CutMeshes.h"
#include "base/Triangles.h"
#include "physics/knife/EditMesh.h"

namespace {

using kx::PartList;
using kx::knife::EditMesh;

// Empty when every invariant holds, else the first broken one.
std::string BrokenInvariant(const EditMesh& mesh, bool closed) {
    // Counted afresh from the flags, so that the running total the edits maintain in alive_faces
    // can be compared with it.
    int32_t alive = 0;
    for (uint32_t id = 0; id < mesh.faces.size(); ++id) {
        const EditMesh::Face& f = mesh.faces[id];
        if (!f.alive) continue;
        ++alive;
        for (uint32_t v : f.v) {
            const auto& list = mesh.vertex_faces[v];
            // Zero means the corner has lost its face, two that the face was registered twice;
            // both would mislead a walk around the vertex.
            if (std::count(list.begin(), list.end(), id) != 1) return "live face " + std::to_string(id) + " not listed once";
        }
    }
    if (alive != mesh.alive_faces) return "aliveFaces " + std::to_string(mesh.alive_faces) + " != " + std::to_string(alive);
    // The same link seen from the vertex. The loop above skips dead faces, so only this one finds
    // an id left behind by a killed face, or by a face that no longer has this corner.
    for (uint32_t v = 0; v < mesh.vertex_faces.size(); ++v)
        for (uint32_t id : mesh.vertex_faces[v]) {
            const EditMesh::Face& f = mesh.faces[id];
            if (!f.alive || (f.v[0] != v && f.v[1] != v && f.v[2] != v)) return "vertex lists a wrong face";
        }
    // Marks are indexed by face id, and dead faces keep their ids, so the size follows all faces
    // and not just the live ones.
    if (mesh.face_mark.size() != mesh.faces.size()) return "faceMark size";
    // No boxes at all is a valid state. Once there is one, there must be one for every face, dead
    // ones included.
    if (!mesh.face_boxes.empty() && mesh.face_boxes.size() != mesh.faces.size()) return "faceBoxes size";
    for (uint32_t id = 0; id < mesh.face_boxes.size(); ++id) {
        const EditMesh::Face& f = mesh.faces[id];
        const glm::vec3 &a = mesh.positions[f.v[0]], &b = mesh.positions[f.v[1]], &c = mesh.positions[f.v[2]];
        // Compared without a tolerance: min and max return one of their inputs unchanged, so a
        // correct box matches to the bit.
        if (f.alive && (mesh.face_boxes[id].lo != glm::min(a, glm::min(b, c)) ||
                        mesh.face_boxes[id].hi != glm::max(a, glm::max(b, c))))
            return "face " + std::to_string(id) + "'s box isn't its vertices'";
    }
    // Only faces that existed when the sweep began may have children recorded; a key at or above
    // the base would be a face made during the sweep.
    for (const auto& [key, list] : mesh.sweep_children)
        if (key >= mesh.sweep_face_base) return "sweepChildren key past sweepFaceBase";
    // A random soup may have edges with one face or with three, so the edge count below would fail
    // on it without any fault in the mesh.
    if (!closed) return {};
    std::map<uint64_t, int> uses;
    // Neighbours with the same winding run their shared edge in opposite directions, so the count
    // reaches 2 only because the key is the same either way round.
    for (const EditMesh::Face& f : mesh.faces)
        if (f.alive)
            for (int k = 0; k < 3; ++k) ++uses[kx::knife::EdgeKey(f.v[k], f.v[(k + 1) % 3])];
    for (const auto& [edge, count] : uses)
        if (count != 2) return "edge used " + std::to_string(count) + " times";
    return {};
}

cutmesh::Soup RandomClosedMesh(std::mt19937& rng) {
    std::uniform_int_distribution<int> kind(0, 2), levels(0, 2);
    cutmesh::Soup s = kind(rng) == 0 ? cutmesh::Box({0, 0, 0}, {1, 2, 0.5f}) : kind(rng) == 1 ? cutmesh::UPrism(0.7f)
                                                                                              : cutmesh::LPrism(1.3f);
    for (int i = levels(rng); i > 0; --i) s = cutmesh::Subdivide(s);
    std::uniform_real_distribution<float> jitter(-0.004f, 0.004f);
    // Each position moves once, after the subdivision, so triangles that share an index move
    // together and no crack opens between them.
    for (glm::vec3& p : s.positions) p += glm::vec3(jitter(rng), jitter(rng), jitter(rng));
    return s;
}

cutmesh::Soup RandomSoup(std::mt19937& rng) {
    cutmesh::Soup s;
    std::uniform_real_distribution<float> coordinate(-1.0f, 1.0f);
    s.positions.resize(std::uniform_int_distribution<int>(3, 40)(rng));
    for (glm::vec3& p : s.positions) p = {coordinate(rng), coordinate(rng), coordinate(rng)};
    // From here on the input is bad on purpose: a NaN coordinate, and with six points or more a
    // huge one, which the mesh's build has to survive.
    s.positions[0].y = NAN;
    if (s.positions.size() > 5) s.positions[5] = {1e30f, 0.0f, -1e30f};
    // The upper bound is inclusive, so with 10 points an index of 10 can be drawn, one past the
    // end.
    std::uniform_int_distribution<uint32_t> index(0, static_cast<uint32_t>(s.positions.size()));
    // One index more than whole triangles need: a single triangle gets 4, and the last belongs to
    // none.
    s.indices.resize(3 * std::uniform_int_distribution<int>(1, 60)(rng) + 1);
    for (uint32_t& i : s.indices) i = index(rng);
    return s;
}

uint32_t RandomLiveFace(const EditMesh& mesh, std::mt19937& rng) {
    // The mesh must have at least one face, dead or alive: with none, size() - 1 wraps round to
    // the largest index.
    std::uniform_int_distribution<uint32_t> pick(0, static_cast<uint32_t>(mesh.faces.size() - 1));
    for (int tries = 0; tries < 64; ++tries) {
        const uint32_t f = pick(rng);
        if (mesh.faces[f].alive) return f;
    }
    // After 64 misses the mesh is mostly dead faces. The scan then finds a live one if there is
    // any, so kNone really means that none is left.
    for (uint32_t f = 0; f < mesh.faces.size(); ++f)
        if (mesh.faces[f].alive) return f;
    return kx::knife::kNone;
}

glm::vec3 PointIn(const EditMesh& mesh, uint32_t face, std::mt19937& rng) {
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    float a = u(rng), b = u(rng);
    // Folds the far half of the parallelogram back onto the triangle: (0.8, 0.7) becomes (0.2,
    // 0.3). The points stay evenly spread and no draw is thrown away.
    if (a + b > 1.0f) a = 1.0f - a, b = 1.0f - b;
    const EditMesh::Face& f = mesh.faces[face];
    const glm::vec3 p0 = mesh.positions[f.v[0]];
    return p0 + a * (mesh.positions[f.v[1]] - p0) + b * (mesh.positions[f.v[2]] - p0);
}

// One random edit: an insertion into a face of the sweep's start, an edge split or a face split.
void RandomEdit(EditMesh& mesh, std::mt19937& rng) {
    const uint32_t face = RandomLiveFace(mesh, rng);
    if (face == kx::knife::kNone) return;
    // A copy, because an edit that adds faces can move the vector's storage and leave a reference
    // dangling.
    const EditMesh::Face f = mesh.faces[face];
    switch (std::uniform_int_distribution<int>(0, 2)(rng)) {
    // The point is drawn in the live face, but the insertion is addressed by origin, the face it
    // descends from at the sweep's start.
    case 0: mesh.InsertInner(f.origin, PointIn(mesh, face, rng)); break;
    case 1: {
        const int k = std::uniform_int_distribution<int>(0, 2)(rng);
        // t can be 0, which asks for a split exactly at the edge's first corner.
        const float t = std::uniform_real_distribution<float>(0.0f, 1.0f)(rng);
        const glm::vec3 a = mesh.positions[f.v[k]], b = mesh.positions[f.v[(k + 1) % 3]];
        mesh.SplitEdge(f.v[k], f.v[(k + 1) % 3], a + t * (b - a));
        break;
    }
    default: mesh.SplitFace(face, PointIn(mesh, face, rng)); break;
    }
}

void StartSweep(EditMesh& mesh) {
    ++mesh.sweep_serial;
    // With 48 faces the base is 48: ids 0 to 47 are the sweep's start, later ones its products.
    // The children must be cleared along with it, as they were keyed against the previous base.
    mesh.sweep_face_base = static_cast<uint32_t>(mesh.faces.size());
    mesh.sweep_children.clear();
}

TEST(KnifeMeshFuzz, RandomEditsKeepTheInvariants) {
    // A fixed seed lets a failing run be repeated. Adding or removing a single draw anywhere in
    // the helpers changes every run after it.
    std::mt19937 rng(1190);
    for (int run = 0; run < 200; ++run) {
        // Runs 2, 5, 8 and so on take a soup: 66 of the 200, against 134 closed meshes.
        const bool closed = run % 3 != 2;
        const cutmesh::Soup soup = closed ? RandomClosedMesh(rng) : RandomSoup(rng);
        EditMesh mesh(PartList{cutmesh::PartOf(soup)});
        ASSERT_EQ(BrokenInvariant(mesh, closed), "") << "run " << run << " after the build";
        // A soup can lose all its triangles in the build, and RandomLiveFace can't take an empty
        // mesh.
        if (mesh.faces.empty()) continue;
        for (int step = 0; step < 60; ++step) {
            // Step 0 starts a sweep too, so the base is set before the first insertion; the next
            // ones start at 8, 16, up to 56.
            if (step % 8 == 0) StartSweep(mesh);
            RandomEdit(mesh, rng);
            ASSERT_EQ(BrokenInvariant(mesh, closed), "") << "run " << run << " step " << step;
        }
        // The queries and the labelling end on whatever the edits made.
        std::uniform_real_distribution<float> coordinate(-4.0f, 4.0f);
        for (int q = 0; q < 20; ++q) {
            const glm::vec3 p(coordinate(rng), coordinate(rng), coordinate(rng));
            const float d = mesh.SignedDistance(p);
            EXPECT_TRUE(d == -1e30f || std::isfinite(d));
            // Runs through -1, 0 and 1 as the second argument. The answer is dropped: the call
            // only has to come back.
            mesh.IsInside(p, q % 3 - 1);
            if (!closed) continue;
            // On a closed mesh the grid sees every face: the distance is the nearest face's.
            float nearest = 1e30f;
            // The reference answer, by brute force over every live face and without the grid.
            for (const EditMesh::Face& f : mesh.faces)
                if (f.alive)
                    nearest = std::min(nearest, glm::length(kx::ClosestPointOnTriangle(
                                                                p, mesh.positions[f.v[0]], mesh.positions[f.v[1]],
                                                                mesh.positions[f.v[2]]) - p));
            // Only the size of the distance is compared; a wrong sign would pass here.
            ASSERT_NEAR(std::fabs(d), nearest, 1e-4f) << "run " << run;
        }
        std::vector<std::vector<kx::cut::MeshPart>> pieces;
        kx::LabelKnifeParts(mesh, 0.0005f, pieces);
        for (const auto& piece : pieces)
            for (const kx::cut::MeshPart& part : piece)
                for (uint32_t i : part.indices) ASSERT_LT(i, part.vertices.size());
    }
}

// A closed surface of revolution: `rings` × `segments` quads on a torus of radii R and r, or a
// sphere of radius R (r = 0, poles welded by the mesh's build).
cutmesh::Soup Revolution(float R, float r, int rings, int segments) {
    cutmesh::Soup s;
    const float pi = 3.14159265f;
    const bool sphere = r == 0.0f;
    // A sphere needs a row for each pole, a torus wraps back to its first: 12 rings of 20 make 13
    // rows and 260 points, 10 rings of 24 make 240 points.
    const int rows = sphere ? rings + 1 : rings;
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < segments; ++j) {
            const float u = 2 * pi * j / segments;
            if (sphere) {
                // At the first and last row the sine is zero, or nearly so by rounding, so all
                // points of the row fall on the pole and one triangle of each quad there has no
                // area.
                const float v = pi * i / rings;
                s.positions.push_back({R * std::sin(v) * std::cos(u), R * std::cos(v), R * std::sin(v) * std::sin(u)});
            } else {
                const float v = 2 * pi * i / rings;
                s.positions.push_back({(R + r * std::cos(v)) * std::cos(u), r * std::sin(v), (R + r * std::cos(v)) * std::sin(u)});
            }
        }
    const int bands = sphere ? rings : rings;
    for (int i = 0; i < bands; ++i)
        for (int j = 0; j < segments; ++j) {
            const uint32_t a = i * segments + j, b = i * segments + (j + 1) % segments;
            // On a torus of 10 rows, ring 9 joins row 0 again. On a sphere i + 1 stays below rows,
            // so the remainder changes nothing.
            const uint32_t c = ((i + 1) % rows) * segments + (j + 1) % segments, d = ((i + 1) % rows) * segments + j;
            s.indices.insert(s.indices.end(), {a, b, c, a, c, d});
        }
    return s;
}

// Random blade paths through a box, a sphere and a torus: after every step the mesh keeps its
// invariants, and every chord end that did not resolve was counted as missed (its debug line).
TEST(KnifeSweepFuzz, RandomBladePathsKeepTheInvariants) {
    std::mt19937 rng(1191);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const cutmesh::Soup solids[] = {cutmesh::Subdivide(cutmesh::Box({-0.6f, -0.4f, -0.5f}, {0.6f, 0.4f, 0.5f})),
                                    Revolution(0.7f, 0.0f, 12, 20), Revolution(0.6f, 0.25f, 10, 24)};
    // Must be set before the first step: the lines counted below are debug output.
    setenv("KX_KNIFE_DEBUG", "1", 1);
    // Summed over all 24 runs and checked at the end, so that cuts which keep every invariant but
    // separate nothing still fail the test.
    int apart = 0;
    for (int run = 0; run < 24; ++run) {
        EditMesh mesh(PartList{cutmesh::PartOf(solids[run % 3])});
        ASSERT_FALSE(mesh.faces.empty());
        kx::knife::Stroke stroke;
        kx::knife::CutSettings settings;
        settings.gap = std::uniform_real_distribution<float>(0.0f, 0.02f)(rng);
        // A blade longer than the solid, turning and moving across it.
        glm::vec3 centre(unit(rng) * 0.3f, 1.2f, unit(rng) * 0.3f), axis = glm::normalize(glm::vec3(unit(rng), 0.2f * unit(rng), unit(rng)) + glm::vec3(1e-3f));
        // The blade starts at height 1.2, above the tallest solid's 0.7. At about 0.15 down a step
        // it ends near -1.8 after 20 steps, below all of them, give or take the random drift.
        glm::vec3 velocity(0.1f * unit(rng), -0.15f, 0.1f * unit(rng));
        glm::vec3 a0 = centre - 1.5f * axis, b0 = centre + 1.5f * axis;
        for (int step = 0; step < 20; ++step) {
            velocity += glm::vec3(0.01f * unit(rng), 0.01f * unit(rng), 0.01f * unit(rng));
            axis = glm::normalize(axis + glm::vec3(0.03f * unit(rng), 0.02f * unit(rng), 0.03f * unit(rng)));
            centre += velocity;
            const glm::vec3 a1 = centre - 1.5f * axis, b1 = centre + 1.5f * axis;
            kx::knife::SweepStats stats;
            // Captured step by step, so that the lines found belong to the same step as the stats.
            testing::internal::CaptureStderr();
            mesh.KnifeStep(stroke, a0, b0, a1, b1, settings, &stats);
            const std::string log = testing::internal::GetCapturedStderr();
            // The next step starts where this one ended, so the blade's path has no gaps.
            a0 = a1;
            b0 = b1;
            // Checked as an open mesh, so the faces on each edge are not counted here.
            ASSERT_EQ(BrokenInvariant(mesh, false), "") << "run " << run << " step " << step;
            size_t lines = 0;
            // Each missed chord must print exactly one of the two phrases; a line holding both
            // would count twice.
            for (const char* what : {"lost an end", "knife debug: missed chord"})
                for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++lines;
            ASSERT_EQ(lines, static_cast<size_t>(stats.missed_chords)) << "run " << run << " step " << step;
            ASSERT_LE(stats.missed_chords, stats.chords);
            // One NaN or infinite coordinate is enough to spoil the sum, so a single test covers
            // all three.
            for (const glm::vec3& p : mesh.positions) ASSERT_TRUE(std::isfinite(p.x + p.y + p.z));
            // After steps 4, 9, 14 and 19: the same stroke object goes on being used after it is
            // finished, and the last finish comes before the export.
            if (step % 5 == 4) mesh.FinishStroke(stroke);
        }
        for (const kx::cut::MeshPart& part : mesh.ExportPieces())
            for (uint32_t i : part.indices) ASSERT_LT(i, part.vertices.size());
        std::vector<std::vector<kx::cut::MeshPart>> pieces;
        apart += kx::LabelKnifeParts(mesh, 0.0005f, pieces);
        for (const auto& piece : pieces)
            for (const kx::cut::MeshPart& part : piece)
                for (uint32_t i : part.indices) ASSERT_LT(i, part.vertices.size());
    }
    unsetenv("KX_KNIFE_DEBUG");
    // Most paths go right through their solid.
    EXPECT_GT(apart, 12);
}

} // namespace
