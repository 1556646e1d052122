// The plane slice against its peers. "slice": kx::SliceMesh with caps and kx::SeparateIslands on
// both sides, on a closed 100,000-triangle sphere cut through its middle and on a 50,000-triangle
// U cut across both arms; its peer is Blender 3.4's bmesh.ops.bisect_plane followed by
// bmesh.ops.edgeloop_fill on the same meshes, timed inside Blender's Python by
// bench/slice_blender_peer.py (the meshes are written for it when KX_SLICE_BENCH_MESHES names a
// folder). "gather": the script host's GatherWorldMeshes of a 30,000-vertex skinned mesh against a
// plain glm skinning loop ("glm") doing the same blend per vertex.
//
//   cmake -S . -B build -DKX_BENCH=ON && cmake --build build --target bench_SliceBench
//   KX_SLICE_BENCH_MESHES=/tmp/slice_meshes flock /tmp/bench.lock build/bench/bench_SliceBench
//   flock /tmp/bench.lock blender -b --factory-startup --python bench/slice_blender_peer.py -- /tmp/slice_meshes
//   flock /tmp/bench.lock bench/ratios.py build/bench/bench_SliceBench quillmoor glm
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/mat3x3.hpp>
#include <glm/mat4x4.hpp>

#include "physics/CapFill.h"
#include "physics/CutParts.h"
#include "physics/PlaneSlice.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "SameWork.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "scene/Scene.h"
#include "script/GameContext.h"
#include "script/ScriptHost.h"
#include "script/ScriptSystem.h"
#include "scene/Camera.h"

namespace {

using kx::PartList;
using kx::Vertex;

Vertex At(const glm::vec3& p) {
    Vertex v;
    v.position = p;
    // The U has a point at the origin, where normalising would divide by zero, so that one gets an
    // upward normal.
    v.normal = glm::length(p) > 0.0f ? glm::normalize(p) : glm::vec3(0, 1, 0);
    return v;
}

// A closed UV sphere of 2 × segments × (rings − 1) triangles, outward.
kx::cut::MeshPart Sphere(int segments, int rings) {
    // Vertex 0 is the top pole, then come rings − 1 rings of `segments` points, and the bottom
    // pole is last. Sphere(250, 201) has 200 × 250 + 2 = 50,002 vertices.
    kx::cut::MeshPart part;
    part.vertices.push_back(At({0, 1, 0}));
    for (int r = 1; r < rings; ++r) {
        const float phi = 3.14159265f * r / rings;
        for (int s = 0; s < segments; ++s) {
            const float theta = 6.2831853f * s / segments;
            part.vertices.push_back(At({std::sin(phi) * std::cos(theta), std::cos(phi), std::sin(phi) * std::sin(theta)}));
        }
    }
    part.vertices.push_back(At({0, -1, 0}));
    const uint32_t bottom = static_cast<uint32_t>(part.vertices.size() - 1);
    // Index of point s on ring r, for r from 1 to rings − 1. The modulo closes the seam without a
    // duplicate column: with 250 segments, ring(2, 250) is 1 + 250 + 0 = 251, the same as ring(2,
    // 0).
    const auto ring = [&](int r, int s) { return static_cast<uint32_t>(1 + (r - 1) * segments + (s % segments)); };
    for (int s = 0; s < segments; ++s) part.indices.insert(part.indices.end(), {0u, ring(1, s + 1), ring(1, s)});
    // Bands lie between neighbouring rings, one fewer than the rings: 199 × 250 × 2 = 99,500
    // triangles for the benchmark's sphere, and the two pole fans add 500.
    for (int r = 1; r < rings - 1; ++r)
        for (int s = 0; s < segments; ++s) {
            part.indices.insert(part.indices.end(), {ring(r, s), ring(r, s + 1), ring(r + 1, s + 1)});
            part.indices.insert(part.indices.end(), {ring(r, s), ring(r + 1, s + 1), ring(r + 1, s)});
        }
    for (int s = 0; s < segments; ++s) part.indices.insert(part.indices.end(), {bottom, ring(rings - 1, s), ring(rings - 1, s + 1)});
    return part;
}

// A U (a 3 × 1 base and two 1 × 1 arms on it, in x and y) extruded 1 along z: its outline cut into
// `per_unit` points a unit, the depth into `layers`; the two end faces ear-clipped.
kx::cut::MeshPart UShape(int per_unit, int layers) {
    // Counter-clockwise in x and y; the winding of the walls and of both end faces depends on it.
    const std::vector<glm::vec2> corners = {{0, 0}, {3, 0}, {3, 2}, {2, 2}, {2, 1}, {1, 1}, {1, 2}, {0, 2}};
    std::vector<glm::vec2> outline;
    for (size_t c = 0; c < corners.size(); ++c) {
        const glm::vec2 a = corners[c], b = corners[(c + 1) % corners.size()];
        const int steps = static_cast<int>(std::lround(glm::distance(a, b) * per_unit));
        // Each edge leaves out its end point, because the next edge starts there. The perimeter is
        // 12, so 63 points a unit give 756 distinct points.
        for (int k = 0; k < steps; ++k) outline.push_back(a + (b - a) * (static_cast<float>(k) / steps));
    }
    const uint32_t n = static_cast<uint32_t>(outline.size());
    kx::cut::MeshPart part;
    // One more copy of the outline than there are layers; point i of copy l has index l × n + i,
    // which the walls and end faces rely on. With 756 points and 32 layers the walls alone have
    // 756 × 32 × 2 = 48,384 triangles.
    for (int l = 0; l <= layers; ++l)
        for (const glm::vec2& p : outline) part.vertices.push_back(At({p, static_cast<float>(l) / layers}));
    for (int l = 0; l < layers; ++l)
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t j = (i + 1) % n, a = l * n, b = (l + 1) * n;
            part.indices.insert(part.indices.end(), {a + i, a + j, b + j, a + i, b + j, b + i});
        }
    // The loop lists the outline points in order, so the ear-clipped indices are also vertex
    // indices of the first copy, and adding `top` moves them to the last. Both end faces thus
    // share their rim with the walls, leaving the U closed.
    kx::Loop loop(n);
    for (uint32_t i = 0; i < n; ++i) loop[i] = static_cast<int32_t>(i);
    std::vector<int32_t> face;
    kx::EarClip(outline, loop, face, 1e-5f);
    const uint32_t top = layers * n;
    for (size_t t = 0; t + 2 < face.size(); t += 3) {
        // The face at z = 0 looks along -z, so its triangles are turned round; the one at z = 1
        // keeps the outline's winding.
        part.indices.insert(part.indices.end(), {uint32_t(face[t]), uint32_t(face[t + 2]), uint32_t(face[t + 1])});
        part.indices.insert(part.indices.end(), {top + face[t], top + face[t + 1], top + face[t + 2]});
    }
    return part;
}

// A closed mesh and the plane that cuts it, dot(normal, p) = offset. The name also becomes the
// name of the exported file.
struct Case {
    const char* name;
    PartList parts;
    glm::vec3 normal;
    float offset;
};

std::vector<Case>& Cases() {
    // Runs once, on the first call, which Slice makes before its timed loop, so neither building
    // nor writing the meshes is measured. The order of the cases matters: the benchmarks pick them
    // by index.
    static std::vector<Case> cases = [] {
        std::vector<Case> out;
        out.push_back({"sphere", {Sphere(250, 201)}, glm::normalize(glm::vec3(0.3f, 1.0f, 0.2f)), 0.01f});
        // y = 1.5 crosses both arms halfway up, leaving two arm tips above and the base with two
        // stumps below. Outline points lie 1/63 apart and 1.5 × 63 = 94.5, so the plane passes
        // between points and not through them.
        out.push_back({"u", {UShape(63, 32)}, glm::vec3(0, 1, 0), 1.5f});
        if (const char* folder = std::getenv("KX_SLICE_BENCH_MESHES")) {
            for (const Case& c : out) {
                const std::string path = std::string(folder) + "/" + c.name + ".txt";
                FILE* f = std::fopen(path.c_str(), "w");
                // A file that can't be opened is passed over, and the benchmark still runs on the
                // mesh in memory.
                if (!f) continue;
                const kx::cut::MeshPart& part = c.parts[0];
                // Nine significant digits bring a float back exactly, so the peer can cut the same
                // mesh with the same plane. The face indices written below count from zero.
                std::fprintf(f, "plane %.9g %.9g %.9g %.9g\n", c.normal.x, c.normal.y, c.normal.z, c.offset);
                for (const Vertex& v : part.vertices) std::fprintf(f, "v %.9g %.9g %.9g\n", v.position.x, v.position.y, v.position.z);
                for (size_t t = 0; t + 2 < part.indices.size(); t += 3)
                    std::fprintf(f, "f %u %u %u\n", part.indices[t], part.indices[t + 1], part.indices[t + 2]);
                std::fclose(f);
            }
        }
        return out;
    }();
    return cases;
}

void Slice(benchmark::State& state) {
    const Case& c = Cases()[static_cast<size_t>(state.range(0))];
    state.SetLabel(std::to_string(c.parts[0].indices.size() / 3) + " triangles");
    size_t pieces = 0;
    for (auto _ : state) {
        // The result is made and destroyed inside the loop, so its allocations are part of the
        // time; the source parts are const and serve every pass.
        kx::SliceResult result;
        kx::SliceStats stats;
        if (!kx::SliceMesh(c.parts, c.normal, c.offset, {nullptr, 1.0f}, result, &stats)) state.SkipWithError("no cut");
        pieces = kx::SeparateIslands(result.front, 0.0005f).size() + kx::SeparateIslands(result.back, 0.0005f).size();
        benchmark::DoNotOptimize(pieces);
    }
    state.counters["pieces"] = static_cast<double>(pieces);
}
BENCHMARK(Slice)->Name("slice/sphere")->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(Slice)->Name("slice/u")->Arg(1)->Unit(benchmark::kMillisecond);

// ---- gathering a skinned mesh

constexpr int kSkinVertices = 30000;
constexpr int kSkinJoints = 64;

// The context points at the scene and camera beside it, so a level must stay where it was built.
// The scripts are declared after all three and are therefore destroyed before them.
struct SkinnedLevel {
    kx::Scene scene;
    kx::Camera camera;
    kx::GameContext context;
    kx::ScriptSystem scripts;
    entt::entity mesh_entity = entt::null;
    std::vector<entt::entity> joints;
    std::shared_ptr<kx::Mesh> mesh;

    SkinnedLevel() {
        kx::GlRendererActive = false;
        context.scene = &scene;
        context.camera = &camera;
        std::vector<Vertex> vertices(kSkinVertices);
        for (int i = 0; i < kSkinVertices; ++i) {
            Vertex& v = vertices[i];
            v.position = glm::vec3(std::sin(i * 0.01f), i * 1e-4f, std::cos(i * 0.013f));
            v.normal = glm::normalize(v.position + glm::vec3(0.1f));
            // The offsets 0, 7, 19 and 31 differ modulo 64, so a vertex has four distinct joints:
            // vertex 60 gets 60, 3, 15 and 27. The weights below add up to 1, so the blend doesn't
            // scale the mesh's translation.
            v.joints = glm::vec4(i % kSkinJoints, (i + 7) % kSkinJoints, (i + 19) % kSkinJoints, (i + 31) % kSkinJoints);
            v.weights = glm::vec4(0.5f, 0.25f, 0.15f, 0.1f);
        }
        std::vector<uint32_t> indices;
        // Each vertex belongs to exactly one triangle, 10,000 in all.
        for (uint32_t i = 0; i + 2 < kSkinVertices; i += 3) indices.insert(indices.end(), {i, i + 1, i + 2});
        mesh = std::make_shared<kx::Mesh>(vertices, indices);
        for (int j = 0; j < kSkinJoints; ++j) {
            kx::Transform t;
            t.position = glm::vec3(j * 0.1f, std::sin(j * 0.3f), 0.0f);
            // The w, x, y, z given here aren't of unit length, hence the normalising. The turn
            // about x grows with j, so the joints' matrices differ.
            t.rotation = glm::normalize(glm::quat(1.0f, 0.01f * j, 0.02f, 0.0f));
            joints.push_back(scene.CreateEntity("Joint" + std::to_string(j), t));
        }
        mesh_entity = scene.CreateEntity("Skinned");
        kx::MeshRenderer renderer;
        renderer.parts.push_back(kx::MeshPart{mesh, nullptr});
        scene.registry.emplace<kx::MeshRenderer>(mesh_entity, std::move(renderer));
        kx::Skin skin;
        skin.joints = joints;
        // One matrix for each joint, in the order of `joints`. With identities, a joint's skinning
        // matrix is simply its world matrix.
        skin.inverse_bind.assign(kSkinJoints, glm::mat4(1.0f));
        scene.registry.emplace<kx::Skin>(mesh_entity, skin);
        // Has to follow the creation of the joints and precede the measuring, since the
        // hand-written blend reads their world matrices.
        scene.UpdateWorldTransforms();
        scripts.Start(context);
    }
};

SkinnedLevel& Level() {
    // Built on first use and shared by both gather benchmarks, so they skin the same mesh and
    // joints. It is never deleted, so no destructor runs at exit.
    static SkinnedLevel* level = new SkinnedLevel();
    return *level;
}

// The check both sides make after the timing: the blended positions and normals, and the triangles.
void CheckGathered(benchmark::State& state, const std::vector<Vertex>& vertices, size_t indices) {
    // The sum gets a tolerance because two ways of computing the same blend may round differently.
    // For the triangles only the number of indices is compared, and tangents are left out.
    bench::Mix mix;
    for (const Vertex& v : vertices)
        for (int k = 0; k < 3; ++k) mix.Add(v.position[k]), mix.Add(v.normal[k]);
    bench::SameWork(state, "gather/vertices", mix.sum, 1e-5);
    bench::SameWork(state, "gather/indices", static_cast<long long>(indices));
}

void GatherQuillmoor(benchmark::State& state) {
    SkinnedLevel& level = Level();
    for (auto _ : state) {
        std::vector<kx::WorldMeshPart> parts;
        level.scripts.impl()->GatherWorldMeshes({level.mesh_entity}, parts, nullptr);
        benchmark::DoNotOptimize(parts.data());
    }
    // Gathered once more off the clock, so the check adds nothing to the time. More or fewer parts
    // than one would leave nothing comparable with the hand-written blend.
    std::vector<kx::WorldMeshPart> parts;
    level.scripts.impl()->GatherWorldMeshes({level.mesh_entity}, parts, nullptr);
    if (parts.size() == 1) CheckGathered(state, parts[0].vertices, parts[0].indices.size());
    else state.SkipWithError("the skinned mesh didn't gather as one part");
}
BENCHMARK(GatherQuillmoor)->Name("gather/quillmoor")->Unit(benchmark::kMicrosecond);

// The same blend written plainly: joint matrices, then per vertex the weighted matrix applied
// to the position, normal and tangent, renormalised, into a copy of the vertices.
struct Blended {
    std::vector<Vertex> vertices;
    std::vector<uint32_t> indices;
};
Blended BlendByHand(SkinnedLevel& level, const kx::Skin& skin) {
    std::vector<glm::mat4> matrices(skin.joints.size());
    // Inverse bind first, then the joint's world matrix, which takes a vertex from the bind pose
    // to the world. Doing it once per joint means 64 products rather than four for each of 30,000
    // vertices.
    for (size_t j = 0; j < skin.joints.size(); ++j) matrices[j] = level.scene.WorldMatrix(skin.joints[j]) * skin.inverse_bind[j];
    // Starts from a copy of the bind pose, so the shared mesh stays unchanged and passes don't
    // build on one another.
    Blended out{level.mesh->vertices, {}};
    for (Vertex& v : out.vertices) {
        glm::mat4 m(0.0f);
        // Joint indices are stored as floats and must be cast before indexing.
        for (int k = 0; k < 4; ++k) m += v.weights[k] * matrices[static_cast<int>(v.joints[k])];
        v.position = glm::vec3(m * glm::vec4(v.position, 1.0f));
        // mat3 drops the translation, which a direction mustn't take. A weighted sum of different
        // rotations shortens vectors, so the length is restored.
        v.normal = glm::normalize(glm::mat3(m) * v.normal);
        v.tangent = glm::vec4(glm::normalize(glm::mat3(m) * glm::vec3(v.tangent)), v.tangent.w);
        // The vertices are in world space now; clearing joints and weights leaves no skinning to
        // apply a second time.
        v.joints = glm::vec4(0.0f);
        v.weights = glm::vec4(0.0f);
    }
    out.indices = level.mesh->indices;
    return out;
}

void GatherGlm(benchmark::State& state) {
    SkinnedLevel& level = Level();
    const kx::Skin& skin = level.scene.registry.get<kx::Skin>(level.mesh_entity);
    for (auto _ : state) {
        Blended out = BlendByHand(level, skin);
        benchmark::DoNotOptimize(out.vertices.data());
        benchmark::DoNotOptimize(out.indices.data());
    }
    const Blended out = BlendByHand(level, skin);
    CheckGathered(state, out.vertices, out.indices.size());
}
BENCHMARK(GatherGlm)->Name("gather/glm")->Unit(benchmark::kMicrosecond);

} // namespace
