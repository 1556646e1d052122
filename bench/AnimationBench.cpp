// Clip playback against its floor: 10, 100 and 1,000 characters of 60 bones, each cross-fading
// two looping clips (a translation and a rotation channel per bone, 31 keys over a second).
// CrossFade/quillmoor/N runs Scene::UpdateAnimations (once before the timing, so the clips' key
// layouts are made); CrossFade/floor/N holds the same keys in contiguous arrays (a clip's times
// once, its channels' values one after another), searches the keys once per clip, lerps and
// slerps, blends the two clips by weight and writes each bone once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "SameWork.h"
#include "scene/Scene.h"

namespace {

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

    explicit Crowd(int characters) {
        for (int c = 0; c < characters; ++c) {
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

// The floor's clip: its times once, then every channel's values, channel after channel.
struct FlatClip {
    std::vector<float> times;
    std::vector<glm::vec4> values;  // kKeys per channel: bone b's translation, then its rotation
};

FlatClip Flatten(const kx::Clip& clip) {
    FlatClip f;
    f.times = clip.channels[0].times;
    for (const kx::Clip::Channel& c : clip.channels) f.values.insert(f.values.end(), c.values.begin(), c.values.end());
    return f;
}

// The key after `t` and how far between it and the one before; at or past the ends, the end key.
struct Between {
    size_t i;
    float u;
};
Between Find(const std::vector<float>& times, float t) {
    if (!(t > times.front())) return {1, 0.0f};
    if (t >= times.back()) return {times.size() - 1, 1.0f};
    const size_t i = static_cast<size_t>(std::upper_bound(times.begin(), times.end(), t) - times.begin());
    return {i, (t - times[i - 1]) / std::max(1e-6f, times[i] - times[i - 1])};
}

// Every bone's position and rotation (on the hemisphere of positive w).
double Pose(const Crowd& crowd) {
    bench::Mix mix;
    for (const std::vector<entt::entity>& chain : crowd.bones)
        for (entt::entity bone : chain) {
            const kx::Transform& t = crowd.scene.registry.get<kx::Transform>(bone);
            const glm::quat q = t.rotation.w < 0.0f ? -t.rotation : t.rotation;
            for (float v : {t.position.x, t.position.y, t.position.z, q.x, q.y, q.z, q.w}) mix.Add(v);
        }
    return mix.sum;
}

// The frames a fresh crowd plays after the timing for the check, the same on both sides.
constexpr int kCheckFrames = 45;

void BM_UpdateAnimations(benchmark::State& state) {
    const int characters = static_cast<int>(state.range(0));
    Crowd crowd(characters);
    crowd.scene.UpdateAnimations(kDt);
    for (auto _ : state) {
        crowd.scene.UpdateAnimations(kDt);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * characters * kBones);
    Crowd fresh(characters);
    for (int frame = 0; frame < 1 + kCheckFrames; ++frame) fresh.scene.UpdateAnimations(kDt);
    bench::SameWork(state, "CrossFade/" + std::to_string(characters), Pose(fresh), 1e-5);
}

// The floor's crowd: the flat clips, each clip's time (clip i is playing entry i), and the bones'
// transforms.
struct FloorCrowd {
    std::vector<FlatClip> clips;
    std::vector<float> times;
    kx::Storage<kx::Transform>* transforms;

    explicit FloorCrowd(Crowd& crowd) : transforms(&crowd.scene.registry.storage<kx::Transform>()) {
        for (const kx::Clip& c : crowd.scene.clips) clips.push_back(Flatten(c));
        // Each clip from where the scene starts playing it (the run a little in).
        for (const kx::PlayingClip& p : crowd.scene.playing) times.push_back(p.time);
    }

    void Step(Crowd& crowd, int characters) {
        for (size_t i = 0; i < times.size(); ++i) times[i] = std::fmod(times[i] + kDt, kDuration);
        for (int c = 0; c < characters; ++c) {
            const FlatClip& a = clips[size_t(2 * c)];
            const FlatClip& b = clips[size_t(2 * c + 1)];
            const Between ka = Find(a.times, times[size_t(2 * c)]), kb = Find(b.times, times[size_t(2 * c + 1)]);
            const glm::vec4* va = a.values.data() + ka.i;
            const glm::vec4* vb = b.values.data() + kb.i;
            for (int bone = 0; bone < kBones; ++bone, va += 2 * kKeys, vb += 2 * kKeys) {
                const glm::vec4 pa = va[-1] + (va[0] - va[-1]) * ka.u, pb = vb[-1] + (vb[0] - vb[-1]) * kb.u;
                const glm::vec4 qa = kx::SlerpShorter(va[kKeys - 1], va[kKeys], ka.u);
                const glm::vec4 qb = kx::SlerpShorter(vb[kKeys - 1], vb[kKeys], kb.u);
                // The two clips' rotations summed by weight along the shorter arc, then normalised.
                const glm::vec4 q = glm::normalize(qa * 0.5f + (glm::dot(qa, qb) < 0.0f ? -qb : qb) * 0.5f);
                kx::Transform& t = transforms->get(crowd.bones[size_t(c)][size_t(bone)]);
                t.position = glm::vec3(pa + (pb - pa) * 0.5f);
                t.rotation = glm::quat(q.w, q.x, q.y, q.z);
            }
        }
    }
};

void BM_Floor(benchmark::State& state) {
    const int characters = static_cast<int>(state.range(0));
    Crowd crowd(characters);
    FloorCrowd floor(crowd);
    for (auto _ : state) {
        floor.Step(crowd, characters);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * characters * kBones);
    Crowd fresh(characters);
    FloorCrowd check(fresh);
    for (int frame = 0; frame < 1 + kCheckFrames; ++frame) check.Step(fresh, characters);
    bench::SameWork(state, "CrossFade/" + std::to_string(characters), Pose(fresh), 1e-5);
}

// Paired for bench/ratios.py: bench/ratios.py build-bench/bench/bench_AnimationBench quillmoor floor
BENCHMARK(BM_UpdateAnimations)->Name("CrossFade/quillmoor")->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Floor)->Name("CrossFade/floor")->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

} // namespace
