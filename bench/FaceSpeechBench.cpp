// The faces' frame and the lip sync of a sound.
//
// AnimateFace: one frame of 64 speaking faces, each a face mesh whose 60 shape keys fill the 16
// channels (the 15 that are ever filled) with 4 morph targets each, against its floor: the same
// sampling, smoothing, blink, saccade and mood arithmetic (with the frame time known only when
// run) written by hand, each face sampling its own copy of the line's track, with the morph
// writes (base, written, additive clamp) into flat arrays held in the face.
//
// Analyse: AnalyseLipSyncAudio of 60 s of 16 kHz speech-like noise, against its floor: the four
// filters (three BandPassBiquad band-passes and the high-pass) and the window rms over the same
// samples in one hand-written loop.
//
//   flock /tmp/bench.lock bench/ratios.py build/bench/bench_FaceSpeechBench quillmoor floor
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "Opaque.h"
#include "SameWork.h"
#include "gameplay/FaceSpeech.h"
#include "scene/Scene.h"
#include "scene/components/Render.h"

namespace {

constexpr int kFaces = 64;
constexpr int kTargetsAChannel = 4;
constexpr float kFrame = 1.0f / 60.0f;
// The check both sides make after the timing: from a fresh start, this many frames, with the
// weights of the targets the line and the mood drive (not the blinks, whose draws differ) summed
// after each.
constexpr int kCheckedFrames = 120;
constexpr int kBlinkChannels[] = {9, 10, 11};
bool DrivenByTheLine(int channel) {
    return std::find(std::begin(kBlinkChannels), std::end(kBlinkChannels), channel) == std::end(kBlinkChannels);
}

// One target name for each channel 1 to 15.
const char* const kChannelTargets[] = {"viseme_PP", "viseme_FF", "viseme_SS", "viseme_aa", "viseme_E",
                                       "viseme_O",  "viseme_U",  "jawOpen",   "eyeBlink_L", "eyeBlink_R",
                                       "blink",     "mouthSmile", "mouthFrown", "browDown", "browInnerUp"};

struct FaceLevel {
    kx::Scene scene;
    kx::FaceSpeech speech;
    std::vector<entt::entity> speakers;

    FaceLevel() {
        for (int f = 0; f < kFaces; ++f) {
            kx::Transform at;
            at.position = glm::vec3(static_cast<float>(f), 0.0f, 0.0f);
            const entt::entity root = scene.CreateEntity("Speaker", at);
            const entt::entity mesh = scene.CreateEntity("FaceMesh");
            scene.registry.emplace<kx::Parent>(mesh, kx::Parent{root});
            kx::MorphWeights& w = scene.registry.emplace<kx::MorphWeights>(mesh);
            for (int k = 0; k < kTargetsAChannel; ++k)
                w.target_names.insert(w.target_names.end(), std::begin(kChannelTargets), std::end(kChannelTargets));
            w.weights.assign(w.target_names.size(), 0.1f);
            scene.UpdateWorldTransforms();
            kx::SayOptions line;
            line.text = "A line long enough to keep every face talking for the whole run of the benchmark.";
            line.mood = "happy";
            speech.Say(scene, nullptr, root, line);
            speakers.push_back(root);
        }
    }
};

struct Speakers {
    FaceLevel level;
    struct Speaker {
        entt::entity entity;
        kx::FaceState* face;
        kx::SpokenLine* line;
    };
    std::vector<Speaker> speakers;
    float time = 0.0f;

    Speakers() {
        for (const entt::entity e : level.speakers)
            speakers.push_back({e, &level.speech.faces.at(e), &level.speech.lines.at(e)});
    }
    void Frame() {
        time = std::fmod(time + kFrame, 4.0f);   // within the line's 4.6 s
        for (const Speaker& s : speakers) {
            s.line->time = time;
            level.speech.AnimateFace(level.scene, s.entity, *s.face, s.line, kFrame);
        }
    }
    // The driven targets' weights over every face mesh (each mesh holds 4 rounds of the 15 names).
    double DrivenWeights() {
        double sum = 0.0;
        auto meshes = level.scene.registry.view<kx::MorphWeights>();
        for (const entt::entity e : meshes) {
            const kx::MorphWeights& w = meshes.get<kx::MorphWeights>(e);
            for (std::size_t i = 0; i < w.weights.size(); ++i)
                if (DrivenByTheLine(static_cast<int>(i % 15) + 1)) sum += w.weights[i];
        }
        return sum;
    }
};

void AnimateFaces(benchmark::State& state) {
    Speakers faces;
    for (auto _ : state) {
        faces.Frame();
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kFaces);
    Speakers fresh;
    double sum = 0.0;
    for (int i = 0; i < kCheckedFrames; ++i) fresh.Frame(), sum += fresh.DrivenWeights();
    bench::SameWork(state, "AnimateFace/weights", sum, 1e-5);
}
BENCHMARK(AnimateFaces)->Name("AnimateFace/quillmoor");

// ---- the floor

struct FlatFace {
    std::array<float, kx::kVisemeCount> visemes{};
    float jawOpen = 0, loudnessSlow = 0, emphasis = 0, talkTime = 0;
    float blinkTimer = 2, blinkPhase = -1, blinkWeight = 0;
    float saccadeTimer = 0.5f, saccadeYaw = 0, saccadePitch = 0, saccadeTargetYaw = 0, saccadeTargetPitch = 0;
    float mood = 0;
    // 4 rounds of the 15 channels' targets, flat in the face itself
    std::array<float, 60> weights, base, written;
};

float Draw(std::uint32_t& r) {
    r = r * 1664525u + 1013904223u;
    return static_cast<float>((r >> 8) / 16777215.0);
}

void FloorBlink(FlatFace& f, float dt, std::uint32_t& random) {
    f.blinkTimer -= dt;
    if (f.blinkTimer <= 0 && f.blinkPhase < 0) {
        f.blinkPhase = 0;
        f.blinkTimer = (0.4f + 1.2f * Draw(random)) * 4.0f;
        if (Draw(random) < 0.15f) f.blinkTimer = 0.25f;
    }
    if (f.blinkPhase >= 0) {
        f.blinkPhase += dt / 0.15f;
        if (f.blinkPhase >= 1) f.blinkPhase = -1, f.blinkWeight = 0;
        else
            f.blinkWeight = f.blinkPhase < 0.4f ? f.blinkPhase / 0.4f : std::max(0.0f, 1 - (f.blinkPhase - 0.4f) / 0.6f);
    }
}

void FloorSaccades(FlatFace& f, float dt, std::uint32_t& random) {
    f.saccadeTimer -= dt;
    if (f.saccadeTimer <= 0) {
        f.saccadeTimer = 0.4f + 1.6f * Draw(random);
        f.saccadeTargetPitch = (Draw(random) - 0.5f) * 5.0f;
        f.saccadeTargetYaw = (Draw(random) - 0.5f) * 8.0f;
        if (Draw(random) < 0.4f) f.saccadeTargetPitch = f.saccadeTargetYaw = 0;
    }
    const float step = std::min(25.0f * dt, 1.0f);
    f.saccadeYaw += (f.saccadeTargetYaw - f.saccadeYaw) * step;
    f.saccadePitch += (f.saccadeTargetPitch - f.saccadePitch) * step;
}

void FloorFace(FlatFace& f, const kx::LipSyncTrack& track, float time, float dt, std::uint32_t& random) {
    const kx::VisemeSample s = kx::SampleLipSync(track, time);
    const float quick = 1.0f - std::exp(-dt / 0.035f);
    for (int v = 0; v < kx::kVisemeCount; ++v) f.visemes[v] += (s.weights[v] - f.visemes[v]) * quick;
    f.jawOpen += (s.open - f.jawOpen) * quick;
    f.loudnessSlow += (s.loud - f.loudnessSlow) * (1.0f - std::exp(-dt / 0.3f));
    f.emphasis += (std::max(s.loud - f.loudnessSlow, 0.0f) - f.emphasis) * (1.0f - std::exp(-dt / 0.08f));
    f.talkTime += dt;
    FloorBlink(f, dt, random);
    FloorSaccades(f, dt, random);
    f.mood += (1.0f - f.mood) * (1.0f - std::exp(-4.0f * dt));
    float w[16] = {};
    for (int v = 1; v < kx::kVisemeCount; ++v) w[v] = f.visemes[v];
    w[8] = f.jawOpen * 0.5f;
    w[9] = w[10] = w[11] = f.blinkWeight;
    w[12] = f.mood;
    w[15] = std::min(1.5f * f.emphasis, 1.0f) * 0.5f;
    for (int c = 1; c < 16; ++c)
        for (int k = 0; k < kTargetsAChannel; ++k) {
            const std::size_t i = static_cast<std::size_t>(k * 15 + c - 1);
            float current = f.weights[i];
            if (current == f.written[i]) current = f.base[i];
            f.base[i] = current;
            f.written[i] = std::clamp(w[c] + current, 0.0f, 1.0f);
            f.weights[i] = f.written[i];
        }
}

struct FlatFaces {
    // Each face speaks its own line, as each speaker has its own track.
    const std::vector<kx::LipSyncTrack> tracks = std::vector<kx::LipSyncTrack>(
        kFaces,
        kx::LipSyncFromText("A line long enough to keep every face talking for the whole run of the benchmark.", 0.0f));
    std::vector<FlatFace> faces = std::vector<FlatFace>(kFaces);
    std::uint32_t random = 12345;
    float time = 0.0f;
    const float dt = bench::Opaque(kFrame);  // a frame's time, not known when compiled

    FlatFaces() {
        for (FlatFace& f : faces) f.weights.fill(0.1f), f.base.fill(0.0f), f.written.fill(-1.0f);
    }
    void Frame() {
        time = std::fmod(time + kFrame, 4.0f);
        for (std::size_t f = 0; f < faces.size(); ++f) FloorFace(faces[f], tracks[f], time, dt, random);
    }
    double DrivenWeights() const {
        double sum = 0.0;
        for (const FlatFace& f : faces)
            for (std::size_t i = 0; i < f.weights.size(); ++i)
                if (DrivenByTheLine(static_cast<int>(i % 15) + 1)) sum += f.weights[i];
        return sum;
    }
};

void AnimateFacesFloor(benchmark::State& state) {
    FlatFaces faces;
    for (auto _ : state) {
        faces.Frame();
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kFaces);
    FlatFaces fresh;
    double sum = 0.0;
    for (int i = 0; i < kCheckedFrames; ++i) fresh.Frame(), sum += fresh.DrivenWeights();
    bench::SameWork(state, "AnimateFace/weights", sum, 1e-5);
}
BENCHMARK(AnimateFacesFloor)->Name("AnimateFace/floor");

// ---- the sound analysis

std::vector<float> SpeechLikeNoise() {
    // Noise through a wandering band, its loudness rising and falling at syllable rate.
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> x(60 * 16000);
    kx::Biquad band = kx::BandPassBiquad(16000.0f, 300.0f, 2000.0f);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const float t = static_cast<float>(i) / 16000.0f;
        const float envelope = 0.5f + 0.5f * std::sin(2.0f * 3.14159265f * 4.0f * t);
        x[i] = 0.3f * envelope * band.Step(noise(rng));
    }
    return x;
}

void Analyse(benchmark::State& state) {
    const std::vector<float> x = SpeechLikeNoise();
    std::size_t windows = 0;
    for (auto _ : state) {
        kx::LipSyncTrack track = kx::AnalyseLipSyncAudio(x.data(), x.size(), 16000.0f);
        benchmark::DoNotOptimize(track.frames.data());
        windows = track.frames.size();
    }
    bench::SameWork(state, "Analyse", std::to_string(windows) + " windows");
}
BENCHMARK(Analyse)->Name("Analyse/quillmoor")->Unit(benchmark::kMillisecond);

void AnalyseFloor(benchmark::State& state) {
    const std::vector<float> x = SpeechLikeNoise();
    std::size_t windows = 0;
    for (auto _ : state) {
        kx::Biquad f[4] = {kx::BandPassBiquad(16000.0f, 150.0f, 500.0f), kx::BandPassBiquad(16000.0f, 500.0f, 1000.0f),
                           kx::BandPassBiquad(16000.0f, 1000.0f, 2500.0f), kx::HighPassBiquad(16000.0f, 3500.0f)};
        std::vector<float> rms, e(4 * (x.size() / 320 + 1));
        rms.reserve(x.size() / 320 + 1);
        for (std::size_t start = 0; start < x.size(); start += 320) {
            const std::size_t end = std::min(start + 320, x.size());
            double squares = 0.0;
            float* window = &e[4 * rms.size()];
            for (std::size_t i = start; i < end; ++i) {
                const float s = x[i];
                squares += static_cast<double>(s) * s;
                for (int k = 0; k < 4; ++k) {
                    const float y = f[k].Step(s);
                    window[k] += y * y;
                }
            }
            rms.push_back(static_cast<float>(std::sqrt(squares / static_cast<double>(end - start))));
        }
        benchmark::DoNotOptimize(rms.data());
        benchmark::DoNotOptimize(e.data());
        windows = rms.size();
    }
    bench::SameWork(state, "Analyse", std::to_string(windows) + " windows");
}
BENCHMARK(AnalyseFloor)->Name("Analyse/floor")->Unit(benchmark::kMillisecond);

} // namespace
