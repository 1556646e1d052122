// Crowds against hand-written loops over plain arrays:
// - 5,000 wandering agents in 20 groups updated for 600 frames (steering, levels of detail and
//   figure posing) against a loop doing the same neighbour-map avoidance, wandering and
//   integration over the grid, with the same frame choice and part swap;
// - baking two 1 s clips of a 10,000-triangle, 40-bone model at 12 fps against a loop doing the
//   same CPU skinning of every frame over plain arrays after the same two meshoptimizer calls.
//
//   flock /tmp/bench.lock bench/ratios.py build/bench/bench_CrowdsBench quillmoor peer
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/mat3x3.hpp>
#include <glm/mat4x4.hpp>
#include <meshoptimizer.h>

#include "CrowdFigureModel.h"
#include "SameWork.h"
#include "gameplay/Crowds.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/Scene.h"

namespace {

// Both sides of the update read these constants, so 20 × 250 = 5,000 agents and 600 frames of 1/60
// s (10 s of crowd time) hold for the engine and the plain loops alike.
constexpr int kGroups = 20;
constexpr int kPerGroup = 250;
constexpr int kFrames = 600;
constexpr float kDt = 1.0f / 60.0f;

// The remainder picks the column and the integer division the row: group 7 stands at (120, 0, 60).
// Centres 60 m apart with 12 m discs leave 36 m between neighbouring groups, beyond the 3 m reach
// of avoidance, so the peer can treat one group at a time.
glm::vec3 GroupCentre(int g) { return glm::vec3(static_cast<float>(g % 5) * 60.0f, 0.0f, static_cast<float>(g / 5) * 60.0f); }

kx::CrowdFigure CodeFigure() {
    kx::CrowdFigure f;
    f.name = "people.glb";
    // The order matters: the peer picks clips by index, 0 for standing, 1 for walking and 2 for
    // running.
    for (const char* name : {"Idle", "Walk", "Run"}) {
        // The reference holds only until the next emplace_back, which may move the clips, so each
        // clip is filled within its own pass.
        kx::CrowdClip& c = f.clips.emplace_back();
        c.name = name;
        c.duration = 1.0f;
        // Twelve frames for a 1 s clip give the 12 fps that the peer's frame choice assumes; with
        // fewer, its index would run past the end.
        for (int i = 0; i < 12; ++i)
            c.frames.push_back({std::make_shared<kx::Mesh>(std::vector<kx::Vertex>(3), std::vector<uint32_t>{0, 1, 2})});
    }
    f.variants.push_back({std::make_shared<kx::Material>()});
    return f;
}

// What both sides of the update report: how many agents were moved for how many frames. (The
// two wander by random streams of their own, so their places are not compared.)
std::string UpdateWork(long long agents) { return std::to_string(agents) + " agents, " + std::to_string(kFrames) + " frames"; }

// The engine's crowds, spawned and settled before the timing.
void BM_Update_Quillmoor(benchmark::State& state) {
    kx::GlRendererActive = false;
    long long agents = 0;
    for (auto _ : state) {
        // Each pass builds its scene and crowd anew with the clock stopped, so every pass starts
        // from the same seeds and settings.
        state.PauseTiming();
        kx::Scene scene;
        kx::Crowds crowds;
        // The limit equals the whole crowd, 5,000, so it does not spread the spawning over later
        // frames.
        crowds.spawns_per_frame = kGroups * kPerGroup;
        crowds.figures.push_back(CodeFigure());
        for (int g = 0; g < kGroups; ++g) {
            kx::CrowdGroup o;
            o.figure = 0;
            o.count = kPerGroup;
            o.radius = 12.0f;
            o.centre = GroupCentre(g);
            o.seed = static_cast<uint32_t>(g + 1);
            crowds.Spawn(o);
        }
        float time = 0.0f;
        // These 21 untimed updates let the crowd settle. The argument advances the clock before
        // passing it, and the timed loop goes on from the same value, so time never jumps back.
        for (int i = 0; i < kGroups + 1; ++i) crowds.Update(scene, nullptr, glm::vec3(120, 1.7f, 90), kDt, time += kDt);
        state.ResumeTiming();
        for (int i = 0; i < kFrames; ++i) crowds.Update(scene, nullptr, glm::vec3(120, 1.7f, 90), kDt, time += kDt);
        benchmark::DoNotOptimize(crowds.agents);
        state.PauseTiming();
        agents = crowds.agents;
        // The timer has to run again before the pass ends, because the library stops it itself
        // after the last one.
        state.ResumeTiming();
    }
    bench::SameWork(state, "Update", UpdateWork(agents));
}

// The same work written out over plain arrays: one group at a time, a 2 m cell map of the
// starting positions, wandering, avoidance by the time of closest approach, the capped change of
// velocity, the grid's walkable check and height, the turn, the clip and frame, and the part swap.
struct PlainGroup {
    // Index i means the same agent in every array from position to part, so all of them must grow
    // together. The grid is square: columns also serves as its row count, and a cell's index is
    // col + row * columns.
    std::vector<glm::vec3> position, velocity, target;
    std::vector<float> heading, speed, wander, anim;
    std::vector<int> clip;
    std::vector<std::shared_ptr<kx::Mesh>> part;
    glm::vec3 centre{0.0f}, origin{0.0f};
    float cell = 0.5f;
    int columns = 0;
    std::vector<uint8_t> walkable;
    std::vector<float> heights;
    std::mt19937 random;
};

// In each frame a group's map is filled from the positions before anyone moves, then its agents
// move one by one in place. A later agent therefore sees the new places of earlier ones, though
// they are still filed under their old cells.
void BM_Update_Peer(benchmark::State& state) {
    kx::GlRendererActive = false;
    const kx::CrowdFigure figure = CodeFigure();
    long long agents = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<PlainGroup> groups(kGroups);
        for (int g = 0; g < kGroups; ++g) {
            PlainGroup& p = groups[static_cast<size_t>(g)];
            p.random.seed(static_cast<uint32_t>(g + 1));
            p.centre = GroupCentre(g);
            // 69 cells of 0.5 m span 34.5 m, and half of that is the 17.25 m taken off for the
            // origin. The centre thus falls in the middle of cell 34, and the 12 m disc has 5.25 m
            // to spare on each side.
            p.columns = 69;
            p.origin = p.centre - glm::vec3(17.25f, 0.0f, 17.25f);
            p.walkable.assign(static_cast<size_t>(p.columns * p.columns), 1);
            p.heights.assign(p.walkable.size(), 0.0f);
            for (int i = 0; i < kPerGroup; ++i) {
                // A spiral fills the disc: the square root keeps the density even, and the fixed
                // turn keeps neighbours in the list apart. Agent 0 starts about 0.54 m from the
                // centre, agent 249 about 11.99 m.
                const float r = 12.0f * std::sqrt((static_cast<float>(i) + 0.5f) / kPerGroup), a = static_cast<float>(i) * 2.39996f;
                p.position.push_back(p.centre + glm::vec3(std::cos(a) * r, 0, std::sin(a) * r));
                p.velocity.emplace_back(0.0f);
                p.target.emplace_back(0.0f);
                p.heading.push_back(0.0f);
                p.speed.push_back(1.4f);
                // Zero is already past at the first frame, so each agent draws a real target
                // before the placeholder in target is ever read.
                p.wander.push_back(0.0f);
                p.anim.push_back(0.0f);
                p.clip.push_back(0);
                p.part.push_back(nullptr);
            }
        }
        const glm::vec3 view(120, 1.7f, 90);
        float time = 0.0f;
        state.ResumeTiming();
        std::unordered_map<uint64_t, std::vector<int>> map;
        for (int frame = 0; frame < kFrames; ++frame) {
            time += kDt;
            for (PlainGroup& p : groups) {
                const size_t n = p.position.size();
                map.clear();
                for (size_t i = 0; i < n; ++i) {
                    // floor rather than a bare cast, since the first groups have negative
                    // coordinates: x = -0.5 belongs to cell -1, while truncation would put it in
                    // cell 0 with x = 0.5.
                    const auto cx = static_cast<int32_t>(std::floor(p.position[i].x / 2.0f)),
                               cz = static_cast<int32_t>(std::floor(p.position[i].z / 2.0f));
                    // The x cell fills the upper 32 bits and the z cell the lower. Going through
                    // uint32_t first stops a negative z cell from spreading its sign bits over the
                    // x half.
                    map[(static_cast<uint64_t>(static_cast<uint32_t>(cx)) << 32) | static_cast<uint32_t>(cz)].push_back(static_cast<int>(i));
                }
                // 24 random bits fit a float exactly, so the result lies in 0 to just under 1 and
                // never rounds up to 1.
                auto u = [&] { return static_cast<float>(p.random() & 0xFFFFFF) / 16777216.0f; };
                for (size_t i = 0; i < n; ++i) {
                    glm::vec3& x = p.position[i];
                    glm::vec3& v = p.velocity[i];
                    if (time >= p.wander[i]) {
                        // The next choice comes 3 to 9 s later, so in 10 s every agent chooses at
                        // least twice.
                        p.wander[i] = time + 3.0f + 6.0f * u();
                        const float r = 12.0f * std::sqrt(u()), a = 6.2832f * u();
                        // About a third of the choices take the agent's own place as the target,
                        // which leaves no pull and lets it stand still.
                        p.target[i] = u() < 0.35f ? x : p.centre + glm::vec3(std::cos(a) * r, 0, std::sin(a) * r);
                    }
                    glm::vec2 D(0.0f);
                    const glm::vec2 e(p.target[i].x - x.x, p.target[i].z - x.z);
                    // Within 0.8 m the target counts as reached. The test also keeps normalize
                    // away from a zero vector.
                    if (glm::length(e) > 0.8f) D = glm::normalize(e);
                    const auto cx = static_cast<int32_t>(std::floor(x.x / 2.0f)), cz = static_cast<int32_t>(std::floor(x.z / 2.0f));
                    // The block of 3 × 3 cells holds everyone filed within 2 m; from there to 3 m
                    // it depends on where in its cell the agent stands.
                    for (int dz = -1; dz <= 1; ++dz)
                        for (int dx = -1; dx <= 1; ++dx) {
                            const auto it = map.find((static_cast<uint64_t>(static_cast<uint32_t>(cx + dx)) << 32) |
                                                     static_cast<uint32_t>(cz + dz));
                            if (it == map.end()) continue;
                            for (int j : it->second) {
                                if (static_cast<size_t>(j) == i) continue;
                                const glm::vec2 d(p.position[j].x - x.x, p.position[j].z - x.z);
                                const float w = glm::length(d);
                                // The lower bound protects the divisions by w below, for two
                                // agents on the same spot.
                                if (w < 0.001f || w > 3.0f) continue;
                                const glm::vec3 G = v - p.velocity[j];
                                const float G2 = glm::dot(G, G);
                                // J is the time in seconds until the two are closest, held to 0 to
                                // 2 s, and c the offset between them then. With a neighbour 2 m
                                // ahead and closing at 1 m/s, J = 2 and c = 0: a head-on meeting.
                                const float J = G2 > 0.0001f ? std::clamp((G.x * d.x + G.z * d.y) / G2, 0.0f, 2.0f) : 0.0f;
                                const glm::vec2 c = d - J * glm::vec2(G.x, G.z);
                                const float k = glm::length(c);
                                if (k < 0.7f) {
                                    const float s = (0.7f - k) * 1.5f / (J + 1.0f);
                                    // In a head-on meeting c gives no direction, so the push goes
                                    // sideways to the neighbour. In the example above s = 0.7 *
                                    // 1.5 / 3 = 0.35; sooner meetings push harder.
                                    D += k > 0.001f ? s * (-c / k) : s * glm::vec2(-d.y / w, d.x / w);
                                }
                                // Apart from any prediction, agents closer than 0.6 m are pushed
                                // directly apart: at 0.3 m by 0.9.
                                if (w < 0.6f) D -= d / w * (0.6f - w) * 3.0f;
                            }
                        }
                    const float t = glm::length(D);
                    // A weak wish slows the agent and a strong one never speeds it past its own
                    // pace: t = 0.5 gives 0.7 m/s, t = 2 still 1.4 m/s.
                    const glm::vec2 want = t > 0.001f ? D / t * p.speed[i] * std::min(1.0f, t) : glm::vec2(0.0f);
                    glm::vec2 dv = want - glm::vec2(v.x, v.z);
                    const float l = glm::length(dv);
                    // Acceleration is capped at 3 m/s², or 0.05 m/s a frame, so reaching 1.4 m/s
                    // from rest takes about 28 frames.
                    if (l > 3.0f * kDt) dv *= 3.0f * kDt / l;
                    v.x += dv.x;
                    v.z += dv.y;
                    const glm::vec3 next = x + v * kDt;
                    const int col = static_cast<int>(std::floor((next.x - p.origin.x) / p.cell)),
                              row = static_cast<int>(std::floor((next.z - p.origin.z) / p.cell));
                    // The bounds come first, since the short circuit is what keeps a cell off the
                    // grid from being used as an index.
                    if (col >= 0 && row >= 0 && col < p.columns && row < p.columns && p.walkable[static_cast<size_t>(col + row * p.columns)]) {
                        x = next;
                        x.y = p.heights[static_cast<size_t>(col + row * p.columns)];
                    } else {
                        // A refused step leaves the agent where it was and drops its speed, so it
                        // has to accelerate afresh.
                        v = glm::vec3(0.0f);
                    }
                    const float speed = glm::length(glm::vec2(v.x, v.z));
                    if (speed > 0.15f) {
                        // Heading 0 faces +z. The difference is wrapped to the shorter way round:
                        // from 3.0 to -3.0 is -6.0, which becomes about 0.28. Each frame then
                        // turns a tenth of what is left.
                        float delta = std::atan2(v.x, v.z) - p.heading[i];
                        while (delta > 3.14159f) delta -= 6.28318f;
                        while (delta < -3.14159f) delta += 6.28318f;
                        p.heading[i] += std::min(6.0f * kDt, 1.0f) * delta;
                    }
                    p.clip[i] = speed < 0.25f ? 0 : (speed < 2.7f ? 1 : 2);
                    p.anim[i] += kDt;
                    // The view is 150 m from the centres of the corner groups, so only agents on
                    // their outer rims can fall outside this range and keep their last part.
                    if (glm::length(x - view) < 160.0f) {
                        const kx::CrowdClip& c = figure.clips[static_cast<size_t>(p.clip[i])];
                        const float rate = p.clip[i] == 0 ? 1.0f : std::clamp(glm::length(v) / 1.4f, 0.5f, 1.6f);
                        // At 1.3 s and rate 1, 12 * 1.3 = 15.6 is floored to 15 and wraps to frame
                        // 3. anim never goes down, so the index stays within 0 to 11.
                        const size_t f = static_cast<size_t>(std::fmod(std::floor(12.0f * p.anim[i] * rate), 12.0f));
                        p.part[i] = c.frames[f][0];
                    }
                }
            }
        }
        benchmark::DoNotOptimize(groups);
        state.PauseTiming();
        agents = 0;
        for (const PlainGroup& p : groups) agents += static_cast<long long>(p.position.size());
        state.ResumeTiming();
    }
    bench::SameWork(state, "Update", UpdateWork(agents));
}

// ---- baking

struct BakeModel {
    // The constructor writes the model file, 100 × 50 squares of two triangles each, and keeps the
    // path that the writer returns.
    std::string path;
    BakeModel() {
        crowdtest::ModelSpec spec;
        spec.columns = 100;
        spec.rows = 50;
        spec.joints = 40;
        spec.clips = {{"Idle", 1.0f}, {"Walk", 1.0f}};
        const std::filesystem::path file = std::filesystem::temp_directory_path() / "kx_crowds_bench_model.glb";
        path = crowdtest::WriteModel(file, spec);
    }
};
const BakeModel& Model() {
    // Built at the first call and kept, so the file is written once and both bakes read the same
    // one.
    static const BakeModel model;
    return model;
}

// What both bakes made: the frames, and each frame's vertices and triangles.
struct BakedFrame {
    size_t vertices = 0, triangles = 0;
};
// Every frame is spelled out, so a difference in a single one shows: 30 vertices and 10 triangles
// add " 30/10".
std::string BakeWork(const std::vector<BakedFrame>& frames) {
    std::string text = std::to_string(frames.size()) + " frames:";
    for (const BakedFrame& f : frames) text += " " + std::to_string(f.vertices) + "/" + std::to_string(f.triangles);
    return text;
}

void BM_Bake_Quillmoor(benchmark::State& state) {
    kx::GlRendererActive = false;
    kx::Scene scene;
    kx::CrowdBakeOptions options;
    options.clips = {"Idle", "Walk"};
    for (auto _ : state) {
        kx::Crowds crowds;
        benchmark::DoNotOptimize(crowds.Bake(scene, Model().path, options));
    }
    // One more bake outside the timing supplies the counts. at() throws if the bake left no figure
    // or a frame has no part.
    kx::Crowds crowds;
    crowds.Bake(scene, Model().path, options);
    std::vector<BakedFrame> frames;
    for (const kx::CrowdClip& clip : crowds.figures.at(0).clips)
        for (const auto& parts : clip.frames) frames.push_back({parts.at(0)->vertices.size(), parts.at(0)->indices.size() / 3});
    bench::SameWork(state, "Bake", BakeWork(frames));
}

// The peer reads the same mesh data from plain arrays (the model's grid, its 40 joints' bind
// places and the two clips' head motion), reduces it with the same two meshoptimizer calls and
// skins 24 frames into new vertex lists.
void BM_Bake_Peer(benchmark::State& state) {
    kx::GlRendererActive = false;
    kx::Scene scene;
    std::vector<kx::Vertex> vertices;
    std::vector<uint32_t> indices;
    {
        kx::Crowds probe;
        kx::CrowdBakeOptions options;
        options.clips = {"Idle"};
        options.triangles = 1 << 30;   // unreduced: the model's own vertices and indices
        probe.Bake(scene, Model().path, options);
        vertices = probe.figures[0].clips[0].frames[0][0]->vertices;
        indices = probe.figures[0].clips[0].frames[0][0]->indices;
        // Every vertex gets two joints whose weights sum to 1, the second wrapping from 39 to 0.
        // The skinning loop relies on this sum, because it does not normalise.
        for (size_t i = 0; i < vertices.size(); ++i) {
            vertices[i].joints = glm::vec4(static_cast<float>(i % 40), static_cast<float>((i + 1) % 40), 0, 0);
            vertices[i].weights = glm::vec4(0.6f, 0.4f, 0, 0);
        }
    }
    std::vector<glm::mat4> bind(40), world(40);
    for (int j = 0; j < 40; ++j) bind[static_cast<size_t>(j)] = glm::mat4(1.0f);
    // One bake: the reduced triangles and the skinned frames.
    const auto bake = [&](std::vector<uint32_t>& reduced, std::vector<std::vector<kx::Vertex>>& frames) {
        // K is a quarter of the indices, rounded down to whole triangles: 30,000 indices give
        // 7,500.
        const size_t n = indices.size(), K = 3 * (static_cast<size_t>(static_cast<double>(n) * 0.25) / 3);
        std::vector<uint32_t> sloppy(n);
        // meshopt_simplify needs room for as many indices as it is given, so the list starts at
        // full size and is cut to the count returned.
        reduced.assign(n, 0);
        reduced.resize(meshopt_simplify(reduced.data(), indices.data(), n, &vertices[0].position.x, vertices.size(),
                                        sizeof(kx::Vertex), K, 0.05f, 0, nullptr));
        // The error limit can stop the first call early. More than a quarter over the goal (above
        // 9,375 for K = 7,500), the sloppy call, which ignores the mesh's connections, goes on
        // from the reduced list; its result counts only if it is smaller and not empty.
        if (reduced.size() > K + K / 4) {
            const size_t s = meshopt_simplifySloppy(sloppy.data(), reduced.data(), reduced.size(), &vertices[0].position.x,
                                                    vertices.size(), sizeof(kx::Vertex), K, 1.0f, nullptr);
            if (s > 0 && s < reduced.size()) reduced.assign(sloppy.begin(), sloppy.begin() + static_cast<std::ptrdiff_t>(s));
        }
        std::unordered_map<uint32_t, uint32_t> number;
        std::vector<uint32_t> kept;
        // Vertices are renumbered by first use, in place through the reference: 7, 9, 7 becomes 0,
        // 1, 0 with kept = 7, 9. Unused vertices are thus never skinned.
        for (uint32_t& i : reduced) {
            const auto [it, added] = number.emplace(i, static_cast<uint32_t>(kept.size()));
            if (added) kept.push_back(i);
            i = it->second;
        }
        frames.clear();
        for (int frame = 0; frame < 24; ++frame) {
            for (int j = 0; j < 40; ++j) {
                world[static_cast<size_t>(j)] = glm::mat4(1.0f);
                // Column 3 of a glm matrix is its translation. The remainder restarts the motion
                // for the second clip, so frames 6 and 18 both rise by 0.1 m.
                world[static_cast<size_t>(j)][3] = glm::vec4(0.0f, 0.2f * static_cast<float>(frame % 12) / 12.0f, 0.0f, 1.0f);
                world[static_cast<size_t>(j)] = world[static_cast<size_t>(j)] * bind[static_cast<size_t>(j)];
            }
            std::vector<kx::Vertex> out;
            out.reserve(kept.size());
            for (uint32_t vi : kept) {
                kx::Vertex v = vertices[vi];
                glm::mat4 M(0.0f);
                // All four influences are summed, even those of weight zero, and the clamp keeps
                // any joint number inside the 40 matrices.
                for (int k = 0; k < 4; ++k) M += v.weights[k] * world[static_cast<size_t>(std::clamp(static_cast<int>(v.joints[k]), 0, 39))];
                // The plain upper 3 × 3 part serves for normals because the joints only translate;
                // uneven scaling would need the inverse transpose.
                const glm::mat3 N(M);
                v.position = glm::vec3(M * glm::vec4(v.position, 1.0f));
                v.normal = glm::normalize(N * v.normal);
                v.tangent = glm::vec4(glm::normalize(N * glm::vec3(v.tangent)), v.tangent.w);
                // The pose is now in the position itself, so the copy no longer carries joints or
                // weights.
                v.joints = v.weights = glm::vec4(0.0f);
                out.push_back(v);
            }
            frames.push_back(std::move(out));
        }
    };
    for (auto _ : state) {
        std::vector<uint32_t> reduced;
        std::vector<std::vector<kx::Vertex>> frames;
        bake(reduced, frames);
        benchmark::DoNotOptimize(frames);
    }
    std::vector<uint32_t> reduced;
    std::vector<std::vector<kx::Vertex>> frames;
    bake(reduced, frames);
    std::vector<BakedFrame> made;
    // All 24 frames share one index list, hence the same triangle count for each.
    for (const std::vector<kx::Vertex>& out : frames) made.push_back({out.size(), reduced.size() / 3});
    bench::SameWork(state, "Bake", BakeWork(made));
}

} // namespace

// The name before the slash pairs the two sides, and the one after it is what the command at the
// top passes to the ratio script.
BENCHMARK(BM_Update_Quillmoor)->Name("Update/quillmoor")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Update_Peer)->Name("Update/peer")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bake_Quillmoor)->Name("Bake/quillmoor")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bake_Peer)->Name("Bake/peer")->Unit(benchmark::kMillisecond);
