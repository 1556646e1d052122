// The 52-channel face rigs and their take files.
//
// Apply: ApplyFaceCaptures (with the restore of the frame before) over 32 rigs of 60 bound targets
// each, with 3 faded-in expression layers and a playing take, against its floor: the same
// two-stage smoothing, layer sums (with the mouth factor), interpolated take blend, overrides and
// mouthClose cap over 52-float arrays, and the same restore and writes over a flat weight array,
// written by hand. At most 1.5x.
//
// Load: LoadFaceCapture of a 10-minute 60 fps CSV (36,000 rows, 61 columns), against its floor, a
// hand-written strtof loop over the same fields. At most 2x.
//
//   flock /tmp/bench.lock bench/ratios.py build/bench/bench_FaceChannelsBench quillmoor floor
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "Opaque.h"
#include "SameWork.h"
#include "gameplay/FaceCapture.h"
#include "scene/Scene.h"
#include "scene/components/Render.h"

namespace {

constexpr int kRigs = 32, kTargets = 60, kChannels = kx::kArkitChannelCount;
const char* const kLayers[] = {"smile", "frown", "wink"};
// Each layer faded in to half its weight, so every update adds its row.
const kx::ExpressionLayer kFadedIn{0.0f, 0.5f, 0.0f, 0.0f};

std::shared_ptr<kx::FaceCapture> MakeTake() {
    auto take = std::make_shared<kx::FaceCapture>();
    for (int i = 0; i < 600; ++i) {
        kx::ArkitWeights row{};
        for (int c = 0; c < kChannels; ++c) row[static_cast<std::size_t>(c)] = 0.5f + 0.5f * std::sin(0.01f * i + c);
        take->frames.push_back(row);
        take->times.push_back(i / 60.0f);
    }
    take->rate = 60.0f;
    take->length = take->times.back();
    return take;
}

struct Rigs {
    kx::Scene scene;
    kx::FaceCaptureState state;
    Rigs() {
        kx::BuildExpressionTable();
        const auto take = MakeTake();
        for (int r = 0; r < kRigs; ++r) {
            const entt::entity root = scene.CreateEntity("Face");
            kx::MorphWeights& m = scene.registry.emplace<kx::MorphWeights>(root);
            for (int t = 0; t < kTargets; ++t) m.target_names.emplace_back(kx::ArkitChannelName(t % kChannels));
            m.weights.assign(kTargets, 0.0f);
            kx::FaceRig& rig = scene.registry.emplace<kx::FaceRig>(root);
            kx::BindArkitChannels(scene, root, rig);
            for (const char* layer : kLayers) rig.expressions[layer] = kFadedIn;
            rig.capture = take;
            rig.capture_loop = true;
        }
    }
};

// The check both sides make after the timing: from a fresh start, this many updates, with every
// bound target's weight summed after each.
constexpr int kCheckedUpdates = 120;

double EngineWeights(kx::Scene& scene) {
    double sum = 0.0;
    auto meshes = scene.registry.view<kx::MorphWeights>();
    for (const entt::entity e : meshes)
        for (const float w : meshes.get<kx::MorphWeights>(e).weights) sum += w;
    return sum;
}

void BM_ApplyFaceCaptures(benchmark::State& s) {
    Rigs rigs;
    for (auto _ : s) {
        kx::RestoreArkitWrites(rigs.scene);
        benchmark::DoNotOptimize(kx::ApplyFaceCaptures(rigs.state, rigs.scene, 1.0f / 60.0f, 1));
    }
    s.SetItemsProcessed(s.iterations() * kRigs);
    Rigs fresh;
    double sum = 0.0;
    for (int i = 0; i < kCheckedUpdates; ++i) {
        kx::RestoreArkitWrites(fresh.scene);
        kx::ApplyFaceCaptures(fresh.state, fresh.scene, 1.0f / 60.0f, 1);
        sum += EngineWeights(fresh.scene);
    }
    bench::SameWork(s, "ApplyFaceCaptures/weights", sum, 1e-5);
}
BENCHMARK(BM_ApplyFaceCaptures)->Name("ApplyFaceCaptures/quillmoor");

// The floor: flat arrays, the same arithmetic, no lookups by name.
struct FlatRig {
    float stage1[kChannels] = {}, smoothed[kChannels] = {}, weights[kChannels] = {}, overrides[kChannels];
    kx::ExpressionLayer layers[std::size(kLayers)];
    float time = 0.0f;
};

bool IsMouthChannel(int c) { return (c >= 14 && c <= 22) || (c >= 29 && c <= 40) || c == 46 || c == 51; }

void SmoothFlat(FlatRig& rig, float kBlink, float k, float w[]) {
    for (int c = 0; c < kChannels; ++c) {
        const float rate = (c == 0 || c == 7) ? kBlink : k;
        rig.stage1[c] += (0.0f - rig.stage1[c]) * rate;
        rig.smoothed[c] += (rig.stage1[c] - rig.smoothed[c]) * rate;
        w[c] = rig.smoothed[c];
    }
}

void AddFlatLayers(FlatRig& rig, const float* const rows[], const float mouth[], float dt, float w[]) {
    for (std::size_t l = 0; l < std::size(kLayers); ++l) {
        kx::ExpressionLayer& layer = rig.layers[l];
        layer.elapsed += dt;
        float v = layer.to;
        if (layer.duration > 0.0f && layer.elapsed < layer.duration) {
            const float t = layer.elapsed / layer.duration;
            v = layer.from + (layer.to - layer.from) * t * t * (3.0f - 2.0f * t);
        }
        if (std::fabs(v) < 0.0001f) continue;
        for (int c = 0; c < kChannels; ++c) w[c] += v * rows[l][c] * mouth[c];
    }
}

void BlendFlatTake(FlatRig& rig, const kx::FaceCapture& take, float dt, float w[]) {
    const std::size_t last = take.frames.size() - 1;
    const float x = std::max(0.0f, rig.time * take.rate);
    const std::size_t i = std::min(last, static_cast<std::size_t>(x)), j = std::min(last, i + 1);
    const float fraction = std::clamp(x - static_cast<float>(i), 0.0f, 1.0f);
    for (int c = 0; c < kChannels; ++c) {
        const auto ch = static_cast<std::size_t>(c);
        const float sample = take.frames[i][ch] + (take.frames[j][ch] - take.frames[i][ch]) * fraction;
        w[c] += (sample - w[c]) * 1.0f;
    }
    rig.time += dt;
    if (rig.time > take.length) rig.time = std::fmod(rig.time, take.length);
}

struct FlatRigs {
    std::shared_ptr<kx::FaceCapture> take = MakeTake();
    std::vector<FlatRig> rigs = std::vector<FlatRig>(kRigs);
    std::vector<float> weights = std::vector<float>(kRigs * kTargets), base = std::vector<float>(kRigs * kTargets),
                       written = std::vector<float>(kRigs * kTargets, -1.0f);
    std::vector<int> channelOf = std::vector<int>(kTargets);  // what binding by name gives each target
    const float* rows[std::size(kLayers)];

    FlatRigs() {
        kx::BuildExpressionTable();
        for (FlatRig& rig : rigs) {
            std::fill(std::begin(rig.overrides), std::end(rig.overrides), std::numeric_limits<float>::quiet_NaN());
            std::fill(std::begin(rig.layers), std::end(rig.layers), kFadedIn);
        }
        for (int t = 0; t < kTargets; ++t) channelOf[static_cast<std::size_t>(t)] = t % kChannels;
        for (std::size_t l = 0; l < std::size(kLayers); ++l) rows[l] = kx::ExpressionTable().at(kLayers[l]).data();
    }

    void Update(float dt) {
        // The restore of the frame before: what is still the rig's own goes back to its base.
        for (std::size_t t = 0; t < weights.size(); ++t) {
            if (weights[t] == written[t]) weights[t] = base[t];
            written[t] = -1.0f;
        }
        const float kBlink = 1.0f - std::exp(-dt / 0.012f), k = 1.0f - std::exp(-dt / 0.035f);
        const float m = 0.0f;  // the speech layer is not live
        float mouth[kChannels];
        for (int c = 0; c < kChannels; ++c) mouth[c] = IsMouthChannel(c) ? 1.0f - 0.7f * m : 1.0f;
        for (int r = 0; r < kRigs; ++r) {
            FlatRig& rig = rigs[static_cast<std::size_t>(r)];
            float w[kChannels];
            SmoothFlat(rig, kBlink, k, w);
            AddFlatLayers(rig, rows, mouth, dt, w);
            for (float& v : w) v = std::clamp(v, 0.0f, 1.0f);
            BlendFlatTake(rig, *take, dt, w);
            for (int c = 0; c < kChannels; ++c)
                if (!std::isnan(rig.overrides[c])) w[c] = rig.overrides[c];
            w[18] = std::min(w[18], w[17]);  // mouthClose under jawOpen
            std::copy(w, w + kChannels, rig.weights);
            for (int t = 0; t < kTargets; ++t) {
                float& cur = weights[r * kTargets + t];
                if (cur == written[r * kTargets + t]) cur = base[r * kTargets + t];
                base[r * kTargets + t] = cur;
                cur = std::clamp(cur + w[channelOf[static_cast<std::size_t>(t)]], 0.0f, 1.0f);
                written[r * kTargets + t] = cur;
            }
        }
    }
};

void BM_ApplyFloor(benchmark::State& s) {
    FlatRigs floor;
    const float dt = bench::Opaque(1.0f / 60.0f);  // a frame's time, not known when compiled
    for (auto _ : s) {
        floor.Update(dt);
        benchmark::DoNotOptimize(floor.weights.data());
        benchmark::DoNotOptimize(floor.rigs.data());
    }
    s.SetItemsProcessed(s.iterations() * kRigs);
    FlatRigs fresh;
    double sum = 0.0;
    for (int i = 0; i < kCheckedUpdates; ++i) {
        fresh.Update(dt);
        for (const float w : fresh.weights) sum += w;
    }
    bench::SameWork(s, "ApplyFaceCaptures/weights", sum, 1e-5);
}
BENCHMARK(BM_ApplyFloor)->Name("ApplyFaceCaptures/floor");

const std::string& TakeFile() {
    static const std::string path = [] {
        const std::string p = (std::filesystem::temp_directory_path() / "kx_face_take_bench.csv").string();
        std::ofstream out(p, std::ios::binary);
        out << "Timecode,BlendShapeCount";
        for (int c = 0; c < kChannels; ++c) out << ',' << kx::ArkitChannelName(c);
        out << ",HeadYaw,HeadPitch,HeadRoll,LeftEyeYaw,LeftEyePitch,RightEyeYaw,RightEyePitch\n";
        char cell[32];
        for (int f = 0; f < 36000; ++f) {
            std::snprintf(cell, sizeof cell, "00:%02d:%02d:%02d.000", f / 3600, (f / 60) % 60, f % 60);
            out << cell << ",61";
            for (int c = 0; c < kChannels + 7; ++c) {
                std::snprintf(cell, sizeof cell, ",%.6f", 0.5 + 0.5 * std::sin(0.001 * f + c));
                out << cell;
            }
            out << '\n';
        }
        return p;
    }();
    return path;
}

void BM_LoadFaceCapture(benchmark::State& s) {
    const std::string& path = TakeFile();
    for (auto _ : s) {
        kx::FaceCapture take;
        if (!kx::LoadFaceCapture(path, take, nullptr)) s.SkipWithError("the take didn't read");
        benchmark::DoNotOptimize(take.frames.data());
    }
}
BENCHMARK(BM_LoadFaceCapture)->Name("LoadFaceCapture/quillmoor")->Unit(benchmark::kMillisecond);

// The floor: the file read whole, every field after the first two through strtof.
void BM_LoadFloor(benchmark::State& s) {
    const std::string& path = TakeFile();
    for (auto _ : s) {
        std::ifstream in(path, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<float> values;
        values.reserve(36000 * 61);
        const char* p = std::strchr(text.c_str(), '\n') + 1;
        while (*p) {
            for (int skip = 0; skip < 2; ++skip) p = std::strchr(p, ',') + 1;
            while (*p && *p != '\n') {
                char* end = nullptr;
                values.push_back(std::strtof(p, &end));
                p = *end == ',' ? end + 1 : end;
            }
            if (*p == '\n') ++p;
        }
        benchmark::DoNotOptimize(values.data());
    }
}
BENCHMARK(BM_LoadFloor)->Name("LoadFaceCapture/floor")->Unit(benchmark::kMillisecond);

} // namespace
