// 200 characters of 30 bones, each with a two-layer animation graph (a five-clip blend2d base and
// an override layer masked to the upper 15 bones), evaluated for 600 frames while their two blend
// parameters move. The peer is the loop one writes by hand for the same pose: the same weights,
// every channel of the weighted clips sampled with Clip::Channel::Sample, the rotations summed on
// one hemisphere and normalised, the masked layer slerped over them, the transforms written.
//
//   bench/ratios.py build/bench/bench_AnimGraphsBench graph peer
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>

#include <glm/gtc/quaternion.hpp>
#include <nlohmann/json.hpp>

#include "SameWork.h"
#include "gameplay/AnimGraphs.h"

namespace {

constexpr int kCharacters = 200;
constexpr int kBones = 30;
constexpr int kUpper = 15;          // the override layer's bones: the last 15
constexpr int kFrames = 600;
constexpr float kDt = 1.0f / 60.0f;
constexpr float kOverride = 0.7f;   // the override layer's weight
// The order matters: the first five pair by index with kPoints, and Aim must stay sixth, since the
// peer finds clips by position.
const char* const kClips[] = {"Idle", "WalkF", "WalkB", "WalkL", "WalkR", "Aim"};
const float kPoints[5][2] = {{0, 0}, {0, 1}, {0, -1}, {-1, 0}, {1, 0}};

// The scene both sides pose. roots and bones are indexed by character, and scene.clips holds six
// clips per character in kClips order.
struct Crowd {
    kx::Scene scene;
    std::vector<entt::entity> roots;
    std::vector<std::vector<entt::entity>> bones;

    Crowd() {
        nlohmann::json points = nlohmann::json::array();
        for (int i = 0; i < 5; ++i) points.push_back({{"clip", kClips[i]}, {"pos", {kPoints[i][0], kPoints[i][1]}}});
        // The mask names a single bone, and the peer overrides every bone from kUpper on, so the
        // literal Bone15 has to change together with kUpper.
        const nlohmann::json graph = {
            {"params", {{{"name", "x"}}, {{"name", "y"}}}},
            {"layers",
             {{{"name", "Base"}, {"states", {{{"name", "Move"}, {"motion", {{"type", "blend2d"}, {"x", "x"}, {"y", "y"}, {"points", points}}}}}}},
              {{"name", "Upper"}, {"weight", kOverride}, {"mask", {"Bone15"}},
               {"states", {{{"name", "Aim"}, {"motion", {{"clip", "Aim"}}}}}}}}}};
        const std::string text = graph.dump();
        for (int c = 0; c < kCharacters; ++c) {
            const entt::entity root = scene.CreateEntity("Character");
            roots.push_back(root);
            std::vector<entt::entity> chain;
            entt::entity parent = root;
            for (int b = 0; b < kBones; ++b) {
                const entt::entity bone = scene.CreateEntity("Bone" + std::to_string(b));
                // Each bone hangs from the one before, which puts Bone16 to Bone29 beneath Bone15.
                scene.registry.emplace<kx::Parent>(bone, kx::Parent{parent});
                chain.push_back(bone);
                parent = bone;
            }
            for (int k = 0; k < 6; ++k) {
                kx::Clip clip;
                clip.name = kClips[k];
                clip.duration = 1.0f;
                // Aim has channels for bones 15 to 29 only, so its channel 0 drives bone 15; the
                // other clips have one channel per bone, at the bone's own index.
                for (int b = (k == 5 ? kUpper : 0); b < kBones; ++b) {
                    kx::Clip::Channel channel;
                    channel.target = chain[static_cast<size_t>(b)];
                    channel.path = kx::Clip::Path::Rotation;
                    channel.times = {0.0f, 0.5f, 1.0f};
                    for (float t : channel.times) {
                        // The swing grows with the clip number, from 0.3 radians for Idle to 1.8
                        // for Aim, so a wrong blend weight changes the pose.
                        const glm::quat q = glm::angleAxis(0.3f * (k + 1) * std::sin(6.28f * t + b), glm::vec3(1, 0, 0));
                        channel.values.push_back({q.x, q.y, q.z, q.w});
                    }
                    clip.channels.push_back(channel);
                }
                scene.clips.push_back(clip);
            }
            scene.registry.emplace<kx::AnimGraph>(root).text = text;
            bones.push_back(chain);
        }
        scene.UpdateWorldTransforms();
    }

    // Every bone's rotation, each on the hemisphere of positive w (a rotation and its negation are
    // the same pose).
    double Pose() const {
        bench::Mix mix;
        for (const std::vector<entt::entity>& chain : bones)
            for (entt::entity bone : chain) {
                glm::quat q = scene.registry.get<kx::Transform>(bone).rotation;
                if (q.w < 0.0f) q = -q;
                for (float v : {q.x, q.y, q.z, q.w}) mix.Add(v);
            }
        return mix.sum;
    }

    // Both sides take their parameters from here, so they blend alike. Characters are staggered by
    // 0.01 s: at frame 0, character 0 gets (0, 1), exactly on WalkF, while character 100 gets
    // about (0.84, 0.76), between points.
    static glm::vec2 Params(int frame, int c) {
        const float t = frame * kDt + c * 0.01f;
        return {std::sin(t), std::cos(0.7f * t)};
    }
};

void BM_Graphs(benchmark::State& state) {
    double pose = 0.0;
    for (auto _ : state) {
        // A new crowd per iteration makes each one replay the same 600 frames from the same start,
        // so the pose kept from the last iteration stands for them all.
        state.PauseTiming();
        Crowd crowd;
        // Left out of the timing, but it still advances the graphs by kDt, which the peer's
        // starting clocks have to match.
        kx::UpdateAnimGraphs(crowd.scene, kDt);  // binds
        state.ResumeTiming();
        for (int frame = 0; frame < kFrames; ++frame) {
            for (int c = 0; c < kCharacters; ++c) {
                kx::AnimGraph& g = crowd.scene.registry.get<kx::AnimGraph>(crowd.roots[static_cast<size_t>(c)]);
                const glm::vec2 p = Crowd::Params(frame, c);
                g.SetParam("x", p.x);
                g.SetParam("y", p.y);
            }
            kx::UpdateAnimGraphs(crowd.scene, kDt);
        }
        state.PauseTiming();
        benchmark::DoNotOptimize(crowd.scene.registry.get<kx::Transform>(crowd.bones[0][5]).rotation.x);
        pose = crowd.Pose();
        state.ResumeTiming();
    }
    bench::SameWork(state, "Evaluate", pose, 1e-5);
    // One item is one character for one frame, 120,000 per iteration.
    state.SetItemsProcessed(state.iterations() * kFrames * kCharacters);
}

void BM_Peer(benchmark::State& state) {
    // The Base layer's motion built by hand. param_x and param_y are indexes into params.params,
    // and the points follow kClips order, so weight k belongs to clip k.
    kx::AnimGraphDef::Motion motion;
    motion.type = kx::AnimGraphDef::kBlend2d;
    motion.param_x = 0;
    motion.param_y = 1;
    for (int i = 0; i < 5; ++i) motion.points.push_back({kClips[i], kPoints[i][0], kPoints[i][1]});
    double pose = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        Crowd crowd;
        std::vector<float> time(kCharacters, kDt);  // the graph's binding call has run a frame
        // Only carries the two parameters into MotionWeights; one serves the whole crowd because
        // both are overwritten before each call.
        kx::AnimGraph params;
        params.params = {0.0f, 0.0f};
        std::vector<glm::quat> sum(kBones);
        state.ResumeTiming();
        for (int frame = 0; frame < kFrames; ++frame) {
            for (int c = 0; c < kCharacters; ++c) {
                const glm::vec2 p = Crowd::Params(frame, c);
                params.params[0] = p.x;
                params.params[1] = p.y;
                const std::vector<float> w = kx::MotionWeights(motion, params);
                float& t = time[static_cast<size_t>(c)];
                t += kDt;
                // One looping phase drives every clip of the character. The clock moves before
                // sampling, so frame 0 reads at 2/60 s, and frame 59, at 61/60, wraps to 1/60.
                const float s = (t - std::floor(t)) * 1.0f;
                // The sums are shared by all characters and must start from zero for each.
                std::fill(sum.begin(), sum.end(), glm::quat(0, 0, 0, 0));
                float total = 0.0f;
                for (int k = 0; k < 5; ++k) {
                    if (w[static_cast<size_t>(k)] <= 0.0001f) continue;
                    // Six clips per character: character 2's WalkB is clip 2 * 6 + 2 = 14, and its
                    // Aim is 17.
                    const kx::Clip& clip = crowd.scene.clips[static_cast<size_t>(c * 6 + k)];
                    for (int b = 0; b < kBones; ++b) {
                        const glm::vec4 v = clip.channels[static_cast<size_t>(b)].Sample(s * clip.duration);
                        glm::quat q(v.w, v.x, v.y, v.z);
                        // q and -q are the same rotation, yet added at equal weight they would
                        // cancel to zero, so q is flipped towards the sum so far. The first
                        // weighted clip has nothing to be compared with, hence the test on total.
                        if (total > 0.0f && glm::dot(sum[static_cast<size_t>(b)], q) < 0.0f) q = -q;
                        sum[static_cast<size_t>(b)] += q * w[static_cast<size_t>(k)];
                    }
                    total += w[static_cast<size_t>(k)];
                }
                const kx::Clip& aim = crowd.scene.clips[static_cast<size_t>(c * 6 + 5)];
                for (int b = 0; b < kBones; ++b) {
                    kx::Transform& bone = crowd.scene.registry.get<kx::Transform>(crowd.bones[static_cast<size_t>(c)][static_cast<size_t>(b)]);
                    // Normalising removes the scale of the weighted sum, so there is no division
                    // by total.
                    glm::quat q = glm::normalize(sum[static_cast<size_t>(b)]);
                    if (b >= kUpper) {
                        // Aim's channels start at kUpper: bone 20 reads channel 5.
                        const glm::vec4 v = aim.channels[static_cast<size_t>(b - kUpper)].Sample(s * aim.duration);
                        // The slerp goes 0.7 of the way from the base pose to Aim, and bones below
                        // kUpper keep the base pose.
                        q = glm::normalize(glm::slerp(q, glm::quat(v.w, v.x, v.y, v.z), kOverride));
                    }
                    bone.rotation = q;
                }
            }
        }
        state.PauseTiming();
        benchmark::DoNotOptimize(crowd.scene.registry.get<kx::Transform>(crowd.bones[0][5]).rotation.x);
        pose = crowd.Pose();
        state.ResumeTiming();
    }
    // Same label and tolerance as in BM_Graphs, so the two poses are held to one another.
    bench::SameWork(state, "Evaluate", pose, 1e-5);
    state.SetItemsProcessed(state.iterations() * kFrames * kCharacters);
}

// Named in a pair for bench/ratios.py: Evaluate/graph and Evaluate/peer.
BENCHMARK(BM_Graphs)->Name("Evaluate/graph")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Peer)->Name("Evaluate/peer")->Unit(benchmark::kMillisecond);

} // namespace
