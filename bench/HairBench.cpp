// A groom of 2,000 strands of 16 points (10 % guides: 200 simulated strands, 3,200 vertices)
// hanging from a still root, stepped for 600 frames of 1/60 s at the full rate (360 sub-steps a
// second, 3,600 sub-steps): the engine's strand solver (every setting of a default groom: root
// motion share, gravity gradient, damping, stretch, bend, long-range attachments, the pull toward
// the rest pose, the velocity grid, and the followers drawn after every frame) against a
// hand-written loop doing the same stretch, bend and long-range projections over the same guide
// vertices held in plain arrays, with the same gravity, damping and prediction.
//
//   flock /tmp/bench.lock bench/ratios.py build/bench/bench_HairBench quillmoor arrays --repetitions 5
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "SameWork.h"
#include "physics/HairSolver.h"

namespace {

constexpr int kStrands = 2000;
constexpr int kPoints = 16;
constexpr int kFrames = 600;
constexpr float kFrame = 1.0f / 60.0f;
constexpr float kSegment = 0.01f;

// The strands stick out sideways from a 0.1 m ring, 1 cm a segment; bend compliance as a groom
// of stiffness 0.5 has it.
std::shared_ptr<kx::HairSettings> Groom() {
    auto s = std::make_shared<kx::HairSettings>();
    for (int i = 0; i < kStrands; ++i) {
        const float a = 6.2831853f * float(i) / float(kStrands);
        const glm::vec3 out(std::cos(a), 0.0f, std::sin(a));
        kx::HairStrand strand;
        strand.first = static_cast<std::uint32_t>(s->vertices.size());
        for (int k = 0; k < kPoints; ++k) s->vertices.push_back({out * (0.1f + kSegment * float(k)), k == 0 ? 0.0f : 1.0f});
        strand.end = static_cast<std::uint32_t>(s->vertices.size());
        s->strands.push_back(strand);
    }
    s->material.simulated = 0.1f;
    s->material.bend_compliance = std::pow(10.0f, -6.5f);
    s->material.collide = false;
    s->Prepare();
    return s;
}

// What both sides report after the timing: the guide vertices they move and the sub-steps of a
// second. (The engine's strands also pull toward their rest pose and share a velocity grid, which
// the arrays leave out, so their places are not compared.)
std::string HairWork(size_t guide_vertices, int substeps_a_second) {
    return std::to_string(guide_vertices) + " guide vertices, " + std::to_string(substeps_a_second) + " sub-steps a second";
}

void BM_Engine(benchmark::State& state) {
    const auto settings = Groom();
    for (auto _ : state) {
        kx::HairStrands hair(settings, glm::vec3(0.0f, 2.0f, 0.0f), glm::quat(1, 0, 0, 0));
        for (int f = 0; f < kFrames; ++f) hair.Update(kFrame, glm::vec3(0.0f, -9.81f, 0.0f), nullptr);
        benchmark::DoNotOptimize(hair.Points().data());
    }
    kx::HairStrands fresh(settings, glm::vec3(0.0f, 2.0f, 0.0f), glm::quat(1, 0, 0, 0));
    int substeps = 0;
    for (int f = 0; f < 60; ++f) {
        fresh.Update(kFrame, glm::vec3(0.0f, -9.81f, 0.0f), nullptr);
        substeps += fresh.SubStepsTaken();
    }
    bench::SameWork(state, "Hair", HairWork(fresh.GuidePositions().size(), substeps));
}

// The same guides in plain arrays.
struct Arrays {
    std::vector<float> x, y, z, vx, vy, vz, px, py, pz, w, length, path, bend, rx, ry, rz;
    std::vector<int> first;
};

void BM_Arrays(benchmark::State& state) {
    const auto settings = Groom();
    size_t vertices = 0;
    for (auto _ : state) {
        Arrays a;
        a.first.push_back(0);
        for (std::uint32_t g : settings->guides) {
            const kx::HairStrand& s = settings->strands[g];
            for (std::uint32_t i = s.first; i < s.end; ++i) {
                const glm::vec3 p = settings->vertices[i].position + glm::vec3(0.0f, 2.0f, 0.0f);
                a.x.push_back(p.x), a.y.push_back(p.y), a.z.push_back(p.z);
                a.w.push_back(i == s.first ? 0.0f : 1.0f);
                a.length.push_back(settings->rest_length[i]);
                a.path.push_back(settings->path_length[i]);
                a.bend.push_back(settings->bend_compliance[i]);
                const glm::vec3 d = settings->rest_direction[i];
                a.rx.push_back(d.x), a.ry.push_back(d.y), a.rz.push_back(d.z);
            }
            a.first.push_back(static_cast<int>(a.x.size()));
        }
        const size_t n = a.x.size();
        a.vx.assign(n, 0.0f), a.vy.assign(n, 0.0f), a.vz.assign(n, 0.0f);
        a.px = a.x, a.py = a.y, a.pz = a.z;
        const float h = 1.0f / 360.0f, damping = std::exp(-2.0f * h), alpha = 1e-8f / (h * h), inv_h2 = 1.0f / (h * h);
        const int substeps = kFrames * 6;
        for (int step = 0; step < substeps; ++step) {
            for (size_t k = 0; k < n; ++k) {
                if (a.w[k] == 0.0f) continue;
                a.vy[k] -= 9.81f * h;
                a.vx[k] *= damping, a.vy[k] *= damping, a.vz[k] *= damping;
                a.px[k] = a.x[k] + a.vx[k] * h, a.py[k] = a.y[k] + a.vy[k] * h, a.pz[k] = a.z[k] + a.vz[k] * h;
            }
            for (size_t g = 0; g + 1 < a.first.size(); ++g) {
                const int b = a.first[g], e = a.first[g + 1];
                for (int k = b + 1; k < e; ++k) {
                    const float dx = a.px[k] - a.px[k - 1], dy = a.py[k] - a.py[k - 1], dz = a.pz[k] - a.pz[k - 1];
                    const float l = std::sqrt(dx * dx + dy * dy + dz * dz), ws = a.w[k] + a.w[k - 1];
                    if (!(l > 1e-9f)) continue;
                    const float c = (l - a.length[k]) / (l * (ws + alpha));
                    a.px[k] -= a.w[k] * c * dx, a.py[k] -= a.w[k] * c * dy, a.pz[k] -= a.w[k] * c * dz;
                    a.px[k - 1] += a.w[k - 1] * c * dx, a.py[k - 1] += a.w[k - 1] * c * dy, a.pz[k - 1] += a.w[k - 1] * c * dz;
                }
                // Bend: each segment toward its rest direction turned as the segment before it.
                float brx = a.rx[b], bry = a.ry[b], brz = a.rz[b], bnx = brx, bny = bry, bnz = brz;
                for (int k = b + 1; k < e; ++k) {
                    float tx = a.rx[k], ty = a.ry[k], tz = a.rz[k];
                    if (k > b + 1) {
                        const float cs = brx * bnx + bry * bny + brz * bnz;
                        const float ax = bry * bnz - brz * bny, ay = brz * bnx - brx * bnz, az = brx * bny - bry * bnx;
                        const float dot = (ax * tx + ay * ty + az * tz) / (1.0f + cs);
                        const float cx = ay * tz - az * ty, cy = az * tx - ax * tz, cz = ax * ty - ay * tx;
                        const float ox = tx * cs + cx + ax * dot, oy = ty * cs + cy + ay * dot, oz = tz * cs + cz + az * dot;
                        tx = ox, ty = oy, tz = oz;
                    }
                    const float wp = a.w[k - 1] * 0.1f, d = a.w[k] + wp + a.bend[k] * inv_h2;
                    const float cx = (a.px[k] - (a.px[k - 1] + tx * a.length[k])) / d;
                    const float cy = (a.py[k] - (a.py[k - 1] + ty * a.length[k])) / d;
                    const float cz = (a.pz[k] - (a.pz[k - 1] + tz * a.length[k])) / d;
                    a.px[k] -= a.w[k] * cx, a.py[k] -= a.w[k] * cy, a.pz[k] -= a.w[k] * cz;
                    a.px[k - 1] += wp * cx, a.py[k - 1] += wp * cy, a.pz[k - 1] += wp * cz;
                    brx = a.rx[k], bry = a.ry[k], brz = a.rz[k];
                    const float sx = a.px[k] - a.px[k - 1], sy = a.py[k] - a.py[k - 1], sz = a.pz[k] - a.pz[k - 1];
                    const float sl = std::sqrt(sx * sx + sy * sy + sz * sz);
                    if (sl > 1e-10f) bnx = sx / sl, bny = sy / sl, bnz = sz / sl;
                    else bnx = brx, bny = bry, bnz = brz;
                }
                // Long-range attachments.
                for (int k = b + 1; k < e; ++k) {
                    const float dx = a.px[k] - a.px[b], dy = a.py[k] - a.py[b], dz = a.pz[k] - a.pz[b];
                    const float l2 = dx * dx + dy * dy + dz * dz;
                    if (l2 > a.path[k] * a.path[k]) {
                        const float s = a.path[k] / std::sqrt(l2);
                        a.px[k] = a.px[b] + dx * s, a.py[k] = a.py[b] + dy * s, a.pz[k] = a.pz[b] + dz * s;
                    }
                }
            }
            for (size_t k = 0; k < n; ++k) {
                if (a.w[k] == 0.0f) continue;
                a.vx[k] = (a.px[k] - a.x[k]) / h, a.vy[k] = (a.py[k] - a.y[k]) / h, a.vz[k] = (a.pz[k] - a.z[k]) / h;
                a.x[k] = a.px[k], a.y[k] = a.py[k], a.z[k] = a.pz[k];
            }
        }
        benchmark::DoNotOptimize(a.x.data());
        vertices = a.x.size();
    }
    bench::SameWork(state, "Hair", HairWork(vertices, 360));   // the sub-step is 1/360 s
}

} // namespace

BENCHMARK(BM_Engine)->Name("Hair/quillmoor")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Arrays)->Name("Hair/arrays")->Unit(benchmark::kMillisecond)->Iterations(1);
