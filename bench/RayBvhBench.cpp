// The ray tracers' hierarchy build (BuildBvh, the binned surface-area heuristic the scene build
// uses) over the million triangles of a Blender-made scene (bench/make_bvh_level.py), against
// Embree 3 building the same triangles on one thread at its medium quality. Beside the build
// times, the traversal cost of our tree: nodes and triangles tested per ray by 1 M random rays
// walked as the compute tracer walks them (nearer child first, a 32-entry stack).
// Make the scene with: cmake --build <dir> --target bench_bvh_level.
#include <benchmark/benchmark.h>

#include <embree3/rtcore.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "render_data/Mesh.h"
#include "render/RayScene.h"
#include "render_data/RenderFlags.h"
#include "scene/Gltf.h"
#include "scene/Scene.h"
#include "scene/components/Render.h"
#include "SameWork.h"

namespace {

using namespace kx;

// Triangle i is corners[3 * i] to corners[3 * i + 2] and its box is mins[i] to maxs[i], so one
// index serves all three arrays. Vertices shared between triangles are repeated.
struct Triangles {
    std::vector<glm::vec3> corners;  // three per triangle, world space
    std::vector<glm::vec3> mins, maxs;
};

// The static's initialiser runs on the first call only, and each benchmark calls this before its
// timed loop, so loading is never timed and all of them work on the same triangles.
const Triangles& Level() {
    static Triangles t = [] {
        Triangles out;
        GlRendererActive = false;
        const char* env = std::getenv("KX_BVH_LEVEL");
        const std::string path = env ? env : std::string(KX_BENCH_LEVELS_DIR) + "/bvh_level.glb";
        Scene scene;
        if (!LoadLevel(scene, path)) {
            std::fprintf(stderr, "no level at %s (cmake --build <dir> --target bench_bvh_level)\n", path.c_str());
            // Ending the process here keeps the benchmarks from going on with an empty triangle
            // list.
            std::exit(1);
        }
        auto view = scene.registry.view<MeshRenderer, WorldTransform>();
        for (auto e : view) {
            // Positions are taken to world space, so a mesh used by several entities adds its
            // triangles once for each of them.
            const glm::mat4& w = view.get<WorldTransform>(e).world;
            for (const MeshPart& part : view.get<MeshRenderer>(e).parts) {
                if (!part.mesh) continue;
                const Mesh& m = *part.mesh;
                // The bound drops an incomplete last triple: with 7 indices the loop takes i = 0
                // and 3, and stops at 6 because 8 < 7 fails.
                for (size_t i = 0; i + 2 < m.indices.size(); i += 3)
                    for (int k = 0; k < 3; ++k)
                        out.corners.push_back(glm::vec3(w * glm::vec4(m.vertices[m.indices[i + k]].position, 1.0f)));
            }
        }
        const size_t n = out.corners.size() / 3;
        out.mins.resize(n);
        out.maxs.resize(n);
        for (size_t i = 0; i < n; ++i) {
            const glm::vec3 &a = out.corners[3 * i], &b = out.corners[3 * i + 1], &c = out.corners[3 * i + 2];
            out.mins[i] = glm::min(a, glm::min(b, c));
            out.maxs[i] = glm::max(a, glm::max(b, c));
        }
        std::fprintf(stderr, "bvh level: %zu triangles\n", n);
        return out;
    }();
    return t;
}

// Both builds must hold every triangle once inside the same bounds: the triangles in the tree (ours
// checked to be a permutation of all of them) and the corners of the root's box summed.
void CheckTree(benchmark::State& state, size_t triangles, const glm::vec3& lo, const glm::vec3& hi) {
    bench::SameWork(state, "Bvh/triangles", static_cast<long long>(triangles));
    // The two corners carry different weights so that a shift of the whole box shows: moving it by
    // 1 along x changes the value by 1 - 3.1 = -2.1, where equal weights would cancel to 0.
    bench::SameWork(state, "Bvh/bounds", double(lo.x + lo.y + lo.z) - 3.1 * double(hi.x + hi.y + hi.z), 1e-6);
}

// Returns the length of the order if each entry is in range and new, else 0. With count 3, {2, 0,
// 1} gives 3, while {0, 0, 1} finds two new entries out of three and gives 0. A short order
// without repeats gives its own smaller length, which then differs from the full triangle count.
size_t TrianglesOnce(const std::vector<uint32_t>& order, size_t count) {
    std::vector<char> seen(count, 0);
    size_t once = 0;
    // The range test comes first, so an index past the end never reaches seen; the post-increment
    // marks the triangle as it is tested.
    for (uint32_t i : order) once += i < count && !seen[i]++;
    return once == order.size() ? once : 0;
}

void BM_BuildBvh(benchmark::State& state) {
    const Triangles& t = Level();
    std::vector<glm::vec3> mins(t.mins.size()), maxs(t.maxs.size());
    for (auto _ : state) {
        // The boxes from the corners, as the scene build makes them, then the tree.
        for (size_t i = 0; i < mins.size(); ++i) {
            // Embree is handed bare corners and has to find the bounds itself, so computing the
            // boxes belongs inside our timed loop too; the ready ones in t.mins and t.maxs only
            // give the sizes here.
            const glm::vec3 &a = t.corners[3 * i], &b = t.corners[3 * i + 1], &c = t.corners[3 * i + 2];
            mins[i] = glm::min(a, glm::min(b, c));
            maxs[i] = glm::max(a, glm::max(b, c));
        }
        std::vector<BvhNode> nodes;
        std::vector<uint32_t> order;
        benchmark::DoNotOptimize(BuildBvh(nodes, order, mins, maxs, 4, 0));
        state.counters["nodes"] = static_cast<double>(nodes.size());
    }
    state.counters["triangles"] = static_cast<double>(mins.size());
    std::vector<BvhNode> nodes;
    std::vector<uint32_t> order;
    // The loop's trees die with their iterations, so one more is built untimed for the check.
    // BuildBvh returns the root's index, and nodes is indexed only after the build has filled it.
    const BvhNode& root = nodes[BuildBvh(nodes, order, mins, maxs, 4, 0)];
    CheckTree(state, TrianglesOnce(order, mins.size()), root.bmin, root.bmax);
}
BENCHMARK(BM_BuildBvh)->Unit(benchmark::kMillisecond)->Iterations(5);

// The device is created once outside the loop; each iteration pays for a new scene, filling the
// buffers, the build and the release.
void BM_EmbreeMediumOneThread(benchmark::State& state) {
    const Triangles& t = Level();
    RTCDevice device = rtcNewDevice("threads=1");
    glm::vec3 lo(0.0f), hi(0.0f);
    for (auto _ : state) {
        RTCScene scene = rtcNewScene(device);
        rtcSetSceneBuildQuality(scene, RTC_BUILD_QUALITY_MEDIUM);
        RTCGeometry geom = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
        rtcSetGeometryBuildQuality(geom, RTC_BUILD_QUALITY_MEDIUM);
        const size_t n = t.corners.size() / 3;
        float* v = static_cast<float*>(
            rtcSetNewGeometryBuffer(geom, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 3 * sizeof(float), 3 * n));
        unsigned* idx = static_cast<unsigned*>(
            rtcSetNewGeometryBuffer(geom, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 3 * sizeof(unsigned), n));
        // Each triangle gets three vertices of its own, so the index buffer just counts up:
        // triangle 1 uses vertices 3, 4 and 5.
        for (size_t i = 0; i < 3 * n; ++i) {
            v[3 * i] = t.corners[i].x;
            v[3 * i + 1] = t.corners[i].y;
            v[3 * i + 2] = t.corners[i].z;
            idx[i] = static_cast<unsigned>(i);
        }
        // The geometry is committed after its buffers are filled and before the scene is, since
        // the scene's commit builds from committed geometry.
        rtcCommitGeometry(geom);
        rtcAttachGeometry(scene, geom);
        // The attached scene holds its own reference, so the geometry lives on until
        // rtcReleaseScene.
        rtcReleaseGeometry(geom);
        rtcCommitScene(scene);
        RTCBounds bounds;
        rtcGetSceneBounds(scene, &bounds);
        lo = {bounds.lower_x, bounds.lower_y, bounds.lower_z};
        hi = {bounds.upper_x, bounds.upper_y, bounds.upper_z};
        rtcReleaseScene(scene);
    }
    rtcReleaseDevice(device);
    CheckTree(state, t.corners.size() / 3, lo, hi);
}
BENCHMARK(BM_EmbreeMediumOneThread)->Unit(benchmark::kMillisecond)->Iterations(5);

// Slab test as the shaders do it: entry distance or 1e30.
float Box(const glm::vec3& o, const glm::vec3& inv, const BvhNode& n, float best) {
    // An inverted box counts as a miss. Without this test the per-axis min and max below would
    // swap its planes back and treat it as a real box.
    if (n.bmin.x > n.bmax.x) return 1e30f;
    const glm::vec3 t0 = (n.bmin - o) * inv, t1 = (n.bmax - o) * inv;
    const glm::vec3 tn = glm::min(t0, t1), tf = glm::max(t0, t1);
    // Entry is clamped to 0 for an origin inside the box, and exit to best, so boxes beyond the
    // nearest hit are rejected: a box spanning 2 to 4 along the ray is missed once best is 1.5.
    const float enter = std::max(std::max(tn.x, tn.y), std::max(tn.z, 0.0f));
    const float leave = std::min(std::min(tf.x, tf.y), std::min(tf.z, best));
    return enter <= leave ? enter : 1e30f;
}

void BM_TraverseOneMillionRays(benchmark::State& state) {
    const Triangles& t = Level();
    std::vector<BvhNode> nodes;
    std::vector<uint32_t> order;
    BuildBvh(nodes, order, t.mins, t.maxs, 4, 0);
    glm::vec3 lo(1e30f), hi(-1e30f);
    for (size_t i = 0; i < t.mins.size(); ++i) {
        lo = glm::min(lo, t.mins[i]);
        hi = glm::max(hi, t.maxs[i]);
    }
    // The fixed seed gives the same sequence of random numbers on every run, so the counts can be
    // compared between builds of the tree.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const int rays = 1000000;
    double nodeTests = 0, triTests = 0, hits = 0;
    for (auto _ : state) {
        nodeTests = triTests = hits = 0;
        for (int r = 0; r < rays; ++r) {
            const glm::vec3 o = lo + (hi - lo) * glm::vec3(unit(rng), unit(rng), unit(rng)) + glm::vec3(0, 0, 2);
            glm::vec3 d(unit(rng) * 2 - 1, unit(rng) * 2 - 1, unit(rng) * 2 - 1);
            // The bias tilts rays downward on average: z lies between -1.3 and 0.7 before
            // normalising, to go with origins raised by 2.
            d = glm::normalize(d + glm::vec3(0, 0, -0.3f));
            const glm::vec3 inv = 1.0f / d;
            float best = 1e30f;
            uint32_t stack[32];
            int sp = 0;
            stack[sp++] = 0;
            while (sp > 0) {
                const BvhNode& n = nodes[stack[--sp]];
                // An interior node counts once when popped, and its two children's boxes count as
                // two more tests, so each interior visit adds 3 and each leaf visit 1.
                ++nodeTests;
                if (n.count == 0) {
                    const uint32_t l = n.left_first;
                    const float tl = Box(o, inv, nodes[l], best), tr = Box(o, inv, nodes[l + 1], best);
                    nodeTests += 2;
                    const bool hl = tl < 1e29f, hr = tr < 1e29f;
                    // Two pushes need sp at 30 or less, when they fill at most entries 30 and 31,
                    // the last of the stack.
                    if (hl && hr && sp <= 30) {
                        // The farther child goes in first so the nearer is popped next; a hit
                        // found there lowers best and prunes boxes tested later.
                        stack[sp++] = tl < tr ? l + 1 : l;
                        stack[sp++] = tl < tr ? l : l + 1;
                    } else if ((hl || hr) && sp <= 31) {
                        stack[sp++] = hl ? l : l + 1;
                    }
                    continue;
                }
                // In a leaf left_first is a position in order, which maps it to the triangle's own
                // index.
                for (uint32_t k = n.left_first; k < n.left_first + n.count; ++k) {
                    ++triTests;
                    const uint32_t i = order[k];
                    const glm::vec3 v0 = t.corners[3 * i], e1 = t.corners[3 * i + 1] - v0, e2 = t.corners[3 * i + 2] - v0;
                    const glm::vec3 p = glm::cross(d, e2);
                    const float det = glm::dot(e1, p);
                    // A determinant near zero means the ray runs parallel to the triangle's plane.
                    // Its sign is not tested, so both faces can be hit.
                    if (std::fabs(det) < 1e-12f) continue;
                    const float invDet = 1.0f / det;
                    const glm::vec3 s = o - v0;
                    const float u = glm::dot(s, p) * invDet;
                    if (u < 0.0f || u > 1.0f) continue;
                    const glm::vec3 q = glm::cross(s, e1);
                    const float v = glm::dot(d, q) * invDet;
                    if (v < 0.0f || u + v > 1.0f) continue;
                    const float tt = glm::dot(e2, q) * invDet;
                    // Hits behind the origin or within 1e-4 of it are ignored; of the rest the
                    // nearest is kept.
                    if (tt > 1e-4f && tt < best) best = tt;
                }
            }
            // best stays at 1e30 when nothing was hit, so this adds 1 for a hit and 0 for a miss.
            hits += best < 1e29f;
        }
    }
    state.counters["nodes_per_ray"] = nodeTests / rays;
    state.counters["tris_per_ray"] = triTests / rays;
    state.counters["hit_share"] = hits / rays;
}
BENCHMARK(BM_TraverseOneMillionRays)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
