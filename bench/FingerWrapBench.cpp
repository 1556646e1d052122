// The finger wrap round a 20,000-triangle bottle against Bullet's triangle tree over the same
// triangles.
//
// "quillmoor_rebuild": 1,000 frames of HeldShape::Refresh and Rebuild with the hand moving 3 cm
// a frame round the bottle (each frame chooses and places its part again, and the tree is
// rebuilt). "bullet_build": btBvhTriangleMeshShape's buildOptimizedBvh over the bottle, 1,000
// times. "quillmoor_queries": WrapFinger for the five fingers at each of 1,000 hand places;
// "bullet_queries": the capsule boxes a curl sweeps (three segments at every 0.05 of the curl
// to 1.2, five fingers, the same hand places) put to processAllTriangles, each triangle met
// tested with the same segment-to-triangle distance.
//
//   bench/ratios.py build/bench/bench_FingerWrapBench quillmoor_queries bullet_queries
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include <BulletCollision/CollisionShapes/btBvhTriangleMeshShape.h>
#include <BulletCollision/CollisionShapes/btTriangleCallback.h>
#include <BulletCollision/CollisionShapes/btTriangleMesh.h>

#include "SameWork.h"
#include <glm/gtc/matrix_transform.hpp>

#include "gameplay/FingerWrap.h"
#include "gameplay/TriangleDistance.h"
#include "gameplay/VrHandTable.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/Scene.h"
#include "scene/components/Render.h"

namespace {

using namespace kx;

constexpr int kFrames = 1000;
constexpr int kSides = 5000;   // 4 triangles a side: 20,000
constexpr float kRadius = 0.035f, kHeight = 0.25f;

std::shared_ptr<Mesh> Bottle() {
    std::vector<Vertex> v;
    std::vector<uint32_t> idx;
    auto add = [&](const glm::vec3& p) {
        Vertex x;
        x.position = p;
        v.push_back(x);
        idx.push_back(uint32_t(v.size() - 1));
    };
    for (int i = 0; i < kSides; ++i) {
        const float a = 6.2831853f * float(i) / kSides, b = 6.2831853f * float(i + 1) / kSides;
        const glm::vec3 pa(kRadius * std::cos(a), 0, kRadius * std::sin(a)), pb(kRadius * std::cos(b), 0, kRadius * std::sin(b));
        const glm::vec3 up(0, kHeight, 0);
        add(pa), add(pb + up), add(pb);
        add(pa), add(pa + up), add(pb + up);
        add(up), add(pb + up), add(pa + up);
        add(glm::vec3(0)), add(pa), add(pb);
    }
    return std::make_shared<Mesh>(std::move(v), std::move(idx));
}

// The hand at frame i: beside the bottle's side, going round it and up and down.
glm::mat4 HandAt(int i) {
    const float a = 0.857f * float(i % 7), y = 0.06f + 0.03f * float(i % 4);
    const glm::vec3 at((kRadius + 0.05f) * std::cos(a), y, (kRadius + 0.05f) * std::sin(a));
    const glm::vec3 z = glm::normalize(glm::vec3(std::cos(a), 0.0f, std::sin(a)));   // palm toward the bottle's axis
    const glm::vec3 x(0, 1, 0), yAxis = glm::cross(z, x);
    glm::mat4 m(glm::vec4(x, 0), glm::vec4(yAxis, 0), glm::vec4(z, 0), glm::vec4(at, 1));
    return m;
}

std::vector<FingerChain> Fingers(const glm::mat4& hand) {
    std::vector<FingerChain> out;
    for (int f = 0; f < kFingerCount; ++f) {
        const FingerBasePose base = FingerBase(1, f, false);
        FingerChain c;
        c.base = hand * glm::translate(glm::mat4(1.0f), base.position) * glm::mat4_cast(base.rotation);
        c.positions[1] = glm::vec3(0, kFingerTable[f].lengths[0], 0);
        c.positions[2] = glm::vec3(0, kFingerTable[f].lengths[1], 0);
        c.tip = glm::vec3(0, kFingerTable[f].lengths[2], 0);
        for (int j = 0; j < 3; ++j) {
            c.thickness[j] = FingerSegmentRadius(f, j);
            c.max_angle[j] = 1.1f * kFingerTable[f].max_bend[j];
            c.relaxed[j] = 0.25f * kFingerTable[f].max_bend[j];
            c.curled[j] = kFingerTable[f].max_bend[j];
        }
        out.push_back(c);
    }
    return out;
}

struct BottleScene {
    BottleScene() {
        GlRendererActive = false;
        mesh = Bottle();
        bottle = scene.CreateEntity("Bottle");
        MeshRenderer r;
        r.parts.push_back({mesh, nullptr});
        scene.registry.emplace<MeshRenderer>(bottle, r);
        scene.UpdateWorldTransforms();
    }
    Scene scene;
    std::shared_ptr<Mesh> mesh;
    entt::entity bottle;
};

void BM_quillmoor_rebuild(benchmark::State& state) {
    BottleScene s;
    for (auto _ : state) {
        HeldShape shape;
        for (int i = 0; i < kFrames; ++i) {
            shape.Refresh(s.scene, s.bottle, glm::mat4(1.0f), 0.0);
            shape.Rebuild(glm::vec3(HandAt(i)[3]), 0.17f);
        }
        benchmark::DoNotOptimize(shape.bvh.nodes.size());
    }
}

struct BulletBottle {
    explicit BulletBottle(const Mesh& m) {
        for (size_t i = 0; i + 2 < m.indices.size(); i += 3) {
            const glm::vec3 &a = m.vertices[m.indices[i]].position, &b = m.vertices[m.indices[i + 1]].position,
                            &c = m.vertices[m.indices[i + 2]].position;
            triangles.addTriangle(btVector3(a.x, a.y, a.z), btVector3(b.x, b.y, b.z), btVector3(c.x, c.y, c.z), false);
        }
    }
    btTriangleMesh triangles{true, false};
};

void BM_bullet_build(benchmark::State& state) {
    BottleScene s;
    BulletBottle b(*s.mesh);
    for (auto _ : state)
        for (int i = 0; i < kFrames; ++i) {
            btBvhTriangleMeshShape shape(&b.triangles, true, true);
            benchmark::DoNotOptimize(shape.getOptimizedBvh());
        }
}

void BM_quillmoor_queries(benchmark::State& state) {
    BottleScene s;
    std::vector<HeldShape> shapes(kFrames);
    for (int i = 0; i < kFrames; ++i) {
        shapes[i].Refresh(s.scene, s.bottle, glm::mat4(1.0f), 0.0);
        shapes[i].Rebuild(glm::vec3(HandAt(i)[3]), 0.17f);
    }
    for (auto _ : state)
        for (int i = 0; i < kFrames; ++i)
            for (const FingerChain& c : Fingers(HandAt(i))) benchmark::DoNotOptimize(WrapFinger(c, shapes[i].bvh));
    long long touching = 0;
    for (int i = 0; i < kFrames; ++i)
        for (const FingerChain& c : Fingers(HandAt(i))) touching += WrapFinger(c, shapes[i].bvh).contact ? 1 : 0;
    bench::SameWork(state, "queries", touching);
}

struct CapsuleTest : btTriangleCallback {
    glm::vec3 p, q;
    float r = 0.0f;
    bool hit = false;
    void processTriangle(btVector3* t, int, int) override {
        if (hit) return;
        hit = SegmentTriangleDistanceSq(p, q, {t[0].x(), t[0].y(), t[0].z()}, {t[1].x(), t[1].y(), t[1].z()},
                                        {t[2].x(), t[2].y(), t[2].z()}) < r * r;
    }
};

// Whether the finger's sweep meets the bottle: the curl's capsule boxes at every 0.05 of the curl
// to 1.2, each triangle met tested with the segment-to-triangle distance.
bool SweepTouches(const FingerChain& c, const btBvhTriangleMeshShape& shape) {
    bool touched = false;
    for (int k = 0; k <= 24; ++k) {
        const float angles[3] = {0.05f * k * c.max_angle.x, 0.05f * k * c.max_angle.y, 0.05f * k * c.max_angle.z};
        const FingerChain::Posed posed = c.Pose(angles);
        for (int seg = 0; seg < 3; ++seg) {
            CapsuleTest test;
            test.p = posed.joints[seg], test.q = posed.End(seg), test.r = c.thickness[seg];
            const glm::vec3 lo = glm::min(test.p, test.q) - glm::vec3(test.r), hi = glm::max(test.p, test.q) + glm::vec3(test.r);
            shape.processAllTriangles(&test, btVector3(lo.x, lo.y, lo.z), btVector3(hi.x, hi.y, hi.z));
            benchmark::DoNotOptimize(test.hit);
            touched = touched || test.hit;
        }
    }
    return touched;
}

void BM_bullet_queries(benchmark::State& state) {
    BottleScene s;
    BulletBottle b(*s.mesh);
    btBvhTriangleMeshShape shape(&b.triangles, true, true);
    for (auto _ : state)
        for (int i = 0; i < kFrames; ++i)
            for (const FingerChain& c : Fingers(HandAt(i))) SweepTouches(c, shape);
    long long touching = 0;
    for (int i = 0; i < kFrames; ++i)
        for (const FingerChain& c : Fingers(HandAt(i))) touching += SweepTouches(c, shape) ? 1 : 0;
    bench::SameWork(state, "queries", touching);
}

BENCHMARK(BM_quillmoor_rebuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bullet_build)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_quillmoor_queries)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bullet_queries)->Unit(benchmark::kMillisecond);

} // namespace
