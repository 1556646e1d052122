// Clip playback against a plain sampling loop: 100 characters of 60 bones, each cross-fading
// two looping clips (a translation and a rotation channel per bone, 31 keys over a second).
// CrossFade/quillmoor runs Scene::UpdateAnimations; CrossFade/plain samples the same channels
// (binary search, lerp and slerp), blends the two clips by weight and writes each bone once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "scene/Scene.h"

namespace {

constexpr int kCharacters = 100;
constexpr int kBones = 60;
constexpr int kKeys = 31;
constexpr float kDuration = 1.0f;
constexpr float kDt = 1.0f / 60.0f;

kx::Clip::Channel MakeChannel(entt::entity target, kx::Clip::Path path, int bone, float phase) {
    kx::Clip::Channel c;
    c.target = target;
    c.path = path;
    for (int k = 0; k < kKeys; ++k) {
        const float t = kDuration * k / (kKeys - 1);
        c.times.push_back(t);
        const float a = 6.2831853f * t + phase + 0.1f * bone;
        if (path == kx::Clip::Path::Rotation) {
            const glm::vec3 axis = glm::normalize(glm::vec3(std::sin(a), 1.0f, std::cos(a)));
            const float half = 0.4f * std::sin(a);
            c.values.emplace_back(axis * std::sin(half), std::cos(half));
        } else {
            c.values.emplace_back(0.1f * std::sin(a), 0.2f + 0.05f * std::cos(a), 0.0f, 1.0f);
        }
    }
    return c;
}

// The characters, each a root with a chain of 60 bones, their two clips (walk and run) and both
// playing at half weight: a cross-fade that holds, so every frame blends the two.
struct Crowd {
    kx::Scene scene;
    std::vector<std::vector<entt::entity>> bones;

    Crowd() {
        for (int c = 0; c < kCharacters; ++c) {
            const entt::entity root = scene.CreateEntity("Character");
            std::vector<entt::entity> chain;
            entt::entity parent = root;
            for (int b = 0; b < kBones; ++b) {
                const entt::entity bone = scene.CreateEntity("Bone");
                scene.registry.emplace<kx::Parent>(bone, kx::Parent{parent});
                scene.registry.emplace<kx::RestPose>(bone);
                chain.push_back(bone);
                parent = bone;
            }
            for (float phase : {0.0f, 1.3f}) {
                kx::Clip clip;
                clip.name = phase == 0.0f ? "Walk" : "Run";
                clip.duration = kDuration;
                for (int b = 0; b < kBones; ++b) {
                    clip.channels.push_back(MakeChannel(chain[size_t(b)], kx::Clip::Path::Translation, b, phase));
                    clip.channels.push_back(MakeChannel(chain[size_t(b)], kx::Clip::Path::Rotation, b, phase));
                }
                scene.clips.push_back(std::move(clip));
                kx::PlayingClip p;
                p.clip = static_cast<std::int32_t>(scene.clips.size() - 1);
                p.loop = true;
                p.time = phase * 0.1f;
                p.weight = p.target = 0.5f;
                scene.playing.push_back(p);
            }
            bones.push_back(std::move(chain));
        }
    }
};

// The plain loop's sampler.
glm::vec4 SampleKeys(const kx::Clip::Channel& c, float t, bool rotation) {
    if (t <= c.times.front()) return c.values.front();
    if (t >= c.times.back()) return c.values.back();
    const size_t i = static_cast<size_t>(std::upper_bound(c.times.begin(), c.times.end(), t) - c.times.begin());
    const float u = (t - c.times[i - 1]) / std::max(1e-6f, c.times[i] - c.times[i - 1]);
    if (!rotation) return c.values[i - 1] + (c.values[i] - c.values[i - 1]) * u;
    return kx::SlerpShorter(c.values[i - 1], c.values[i], u);
}

void BM_UpdateAnimations(benchmark::State& state) {
    Crowd crowd;
    for (auto _ : state) {
        crowd.scene.UpdateAnimations(kDt);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kCharacters * kBones);
}

void BM_PlainSampling(benchmark::State& state) {
    Crowd crowd;
    kx::Storage<kx::Transform>& transforms = crowd.scene.registry.storage<kx::Transform>();
    std::vector<float> times(crowd.scene.playing.size(), 0.0f);
    for (auto _ : state) {
        for (size_t i = 0; i < times.size(); ++i) times[i] = std::fmod(times[i] + kDt, kDuration);
        for (int c = 0; c < kCharacters; ++c) {
            const kx::Clip& a = crowd.scene.clips[size_t(2 * c)];
            const kx::Clip& b = crowd.scene.clips[size_t(2 * c + 1)];
            const float ta = times[size_t(2 * c)], tb = times[size_t(2 * c + 1)];
            for (int bone = 0; bone < kBones; ++bone) {
                const size_t ti = size_t(2 * bone), ri = ti + 1;
                const glm::vec4 pa = SampleKeys(a.channels[ti], ta, false), pb = SampleKeys(b.channels[ti], tb, false);
                const glm::vec4 qa = SampleKeys(a.channels[ri], ta, true), qb = SampleKeys(b.channels[ri], tb, true);
                // The two clips' rotations summed by weight along the shorter arc, then normalised.
                const glm::vec4 q = glm::normalize(qa * 0.5f + (glm::dot(qa, qb) < 0.0f ? -qb : qb) * 0.5f);
                kx::Transform& t = transforms.get(crowd.bones[size_t(c)][size_t(bone)]);
                t.position = glm::vec3(pa + (pb - pa) * 0.5f);
                t.rotation = glm::quat(q.w, q.x, q.y, q.z);
            }
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kCharacters * kBones);
}

// Paired for bench/ratios.py: bench/ratios.py build-bench/bench/bench_AnimationBench quillmoor plain
BENCHMARK(BM_UpdateAnimations)->Name("CrossFade/quillmoor")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainSampling)->Name("CrossFade/plain")->Unit(benchmark::kMicrosecond);

} // namespace
