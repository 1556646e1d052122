// Bounded random runs over the knife mesh: builds from random closed meshes and random soups,
// then random insertions and splits, with the mesh's invariants checked after every step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>
#include <map>
#include <random>

#include "CutMeshes.h"
#include "physics/knife/EditMesh.h"

namespace {

using kx::PartList;
using kx::knife::EditMesh;

// Empty when every invariant holds, else the first broken one.
std::string BrokenInvariant(const EditMesh& mesh, bool closed) {
    int32_t alive = 0;
    for (uint32_t id = 0; id < mesh.faces.size(); ++id) {
        const EditMesh::Face& f = mesh.faces[id];
        if (!f.alive) continue;
        ++alive;
        for (uint32_t v : f.v) {
            const auto& list = mesh.vertexFaces[v];
            if (std::count(list.begin(), list.end(), id) != 1) return "live face " + std::to_string(id) + " not listed once";
        }
    }
    if (alive != mesh.aliveFaces) return "aliveFaces " + std::to_string(mesh.aliveFaces) + " != " + std::to_string(alive);
    for (uint32_t v = 0; v < mesh.vertexFaces.size(); ++v)
        for (uint32_t id : mesh.vertexFaces[v]) {
            const EditMesh::Face& f = mesh.faces[id];
            if (!f.alive || (f.v[0] != v && f.v[1] != v && f.v[2] != v)) return "vertex lists a wrong face";
        }
    if (mesh.faceMark.size() != mesh.faces.size()) return "faceMark size";
    for (const auto& [key, list] : mesh.sweepChildren)
        if (key >= mesh.sweepFaceBase) return "sweepChildren key past sweepFaceBase";
    if (!closed) return {};
    std::map<uint64_t, int> uses;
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
    for (glm::vec3& p : s.positions) p += glm::vec3(jitter(rng), jitter(rng), jitter(rng));
    return s;
}

cutmesh::Soup RandomSoup(std::mt19937& rng) {
    cutmesh::Soup s;
    std::uniform_real_distribution<float> coordinate(-1.0f, 1.0f);
    s.positions.resize(std::uniform_int_distribution<int>(3, 40)(rng));
    for (glm::vec3& p : s.positions) p = {coordinate(rng), coordinate(rng), coordinate(rng)};
    s.positions[0].y = NAN;
    if (s.positions.size() > 5) s.positions[5] = {1e30f, 0.0f, -1e30f};
    std::uniform_int_distribution<uint32_t> index(0, static_cast<uint32_t>(s.positions.size()));
    s.indices.resize(3 * std::uniform_int_distribution<int>(1, 60)(rng) + 1);
    for (uint32_t& i : s.indices) i = index(rng);
    return s;
}

uint32_t RandomLiveFace(const EditMesh& mesh, std::mt19937& rng) {
    std::uniform_int_distribution<uint32_t> pick(0, static_cast<uint32_t>(mesh.faces.size() - 1));
    for (int tries = 0; tries < 64; ++tries) {
        const uint32_t f = pick(rng);
        if (mesh.faces[f].alive) return f;
    }
    for (uint32_t f = 0; f < mesh.faces.size(); ++f)
        if (mesh.faces[f].alive) return f;
    return kx::knife::kNone;
}

glm::vec3 PointIn(const EditMesh& mesh, uint32_t face, std::mt19937& rng) {
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    float a = u(rng), b = u(rng);
    if (a + b > 1.0f) a = 1.0f - a, b = 1.0f - b;
    const EditMesh::Face& f = mesh.faces[face];
    const glm::vec3 p0 = mesh.positions[f.v[0]];
    return p0 + a * (mesh.positions[f.v[1]] - p0) + b * (mesh.positions[f.v[2]] - p0);
}

// One random edit: an insertion into a face of the sweep's start, an edge split or a face split.
void RandomEdit(EditMesh& mesh, std::mt19937& rng) {
    const uint32_t face = RandomLiveFace(mesh, rng);
    if (face == kx::knife::kNone) return;
    const EditMesh::Face f = mesh.faces[face];
    switch (std::uniform_int_distribution<int>(0, 2)(rng)) {
    case 0: mesh.InsertInner(f.origin, PointIn(mesh, face, rng)); break;
    case 1: {
        const int k = std::uniform_int_distribution<int>(0, 2)(rng);
        const float t = std::uniform_real_distribution<float>(0.0f, 1.0f)(rng);
        const glm::vec3 a = mesh.positions[f.v[k]], b = mesh.positions[f.v[(k + 1) % 3]];
        mesh.SplitEdge(f.v[k], f.v[(k + 1) % 3], a + t * (b - a));
        break;
    }
    default: mesh.SplitFace(face, PointIn(mesh, face, rng)); break;
    }
}

void StartSweep(EditMesh& mesh) {
    ++mesh.sweepSerial;
    mesh.sweepFaceBase = static_cast<uint32_t>(mesh.faces.size());
    mesh.sweepChildren.clear();
}

TEST(KnifeMeshFuzz, RandomEditsKeepTheInvariants) {
    std::mt19937 rng(1190);
    for (int run = 0; run < 200; ++run) {
        const bool closed = run % 3 != 2;
        const cutmesh::Soup soup = closed ? RandomClosedMesh(rng) : RandomSoup(rng);
        EditMesh mesh(PartList{cutmesh::PartOf(soup)});
        ASSERT_EQ(BrokenInvariant(mesh, closed), "") << "run " << run << " after the build";
        if (mesh.faces.empty()) continue;
        for (int step = 0; step < 60; ++step) {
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
            mesh.IsInside(p, q % 3 - 1);
            if (!closed) continue;
            // On a closed mesh the grid sees every face: the distance is the nearest face's.
            float nearest = 1e30f;
            for (const EditMesh::Face& f : mesh.faces)
                if (f.alive)
                    nearest = std::min(nearest, glm::length(kx::knife::ClosestPointOnTriangle(
                                                                p, mesh.positions[f.v[0]], mesh.positions[f.v[1]],
                                                                mesh.positions[f.v[2]]) - p));
            ASSERT_NEAR(std::fabs(d), nearest, 1e-4f) << "run " << run;
        }
        std::vector<std::vector<kx::cut::MeshPart>> pieces;
        kx::LabelKnifeParts(mesh, 0.0005f, pieces);
        for (const auto& piece : pieces)
            for (const kx::cut::MeshPart& part : piece)
                for (uint32_t i : part.indices) ASSERT_LT(i, part.vertices.size());
    }
}

} // namespace
