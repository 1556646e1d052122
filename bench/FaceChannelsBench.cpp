// The 52-channel face rigs and their take files.
//
// Apply: ApplyFaceCaptures (with the restore of the frame before) over 32 rigs of 60 bound targets
// each, with 3 expression layers and a playing take, against its floor: the same two-stage
// smoothing, layer sums and take blend over 52-float arrays, and the same writes into a flat
// weight array, written by hand. At most 1.5x.
//
// Load: LoadFaceCapture of a 10-minute 60 fps CSV (36,000 rows, 61 columns), against its floor, a
// hand-written strtof loop over the same fields. At most 2x.
//
//   flock /tmp/bench.lock build/bench/bench_FaceChannelsBench
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gameplay/FaceCapture.h"
#include "scene/Scene.h"
#include "scene/components/Render.h"

namespace {

constexpr int kRigs = 32, kTargets = 60, kChannels = kx::kArkitChannelCount;
const char* const kLayers[] = {"smile", "frown", "wink"};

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
            for (const char* layer : kLayers) rig.expressions[layer] = kx::ExpressionLayer{0.0f, 0.5f, 0.0f, 1e9f};
            rig.capture = take;
            rig.capture_loop = true;
        }
    }
};

void BM_ApplyFaceCaptures(benchmark::State& s) {
    Rigs rigs;
    for (auto _ : s) {
        kx::RestoreArkitWrites(rigs.scene);
        benchmark::DoNotOptimize(kx::ApplyFaceCaptures(rigs.state, rigs.scene, 1.0f / 60.0f, 1));
    }
    s.SetItemsProcessed(s.iterations() * kRigs);
}
BENCHMARK(BM_ApplyFaceCaptures);

// The floor: flat arrays, the same arithmetic, no lookups by name.
void BM_ApplyFloor(benchmark::State& s) {
    kx::BuildExpressionTable();
    const auto take = MakeTake();
    std::vector<float> stage1(kRigs * kChannels), smoothed(kRigs * kChannels), weights(kRigs * kTargets);
    std::vector<float> base(kRigs * kTargets), written(kRigs * kTargets, -1.0f);
    std::vector<const float*> rows;
    for (const char* layer : kLayers) rows.push_back(kx::ExpressionTable().at(layer).data());
    float time = 0.0f;
    for (auto _ : s) {
        const float dt = 1.0f / 60.0f, k = 1.0f - std::exp(-dt / 0.035f);
        for (int r = 0; r < kRigs; ++r) {
            float w[kChannels];
            for (int c = 0; c < kChannels; ++c) {
                float& a = stage1[r * kChannels + c];
                float& b = smoothed[r * kChannels + c];
                a += (0.0f - a) * k;
                b += (a - b) * k;
                w[c] = b;
            }
            for (const float* row : rows)
                for (int c = 0; c < kChannels; ++c) w[c] += 0.5f * row[c];
            const std::size_t i = std::min<std::size_t>(take->frames.size() - 1, static_cast<std::size_t>(time * 60.0f));
            for (int c = 0; c < kChannels; ++c) {
                const float v = std::clamp(w[c], 0.0f, 1.0f);
                w[c] = v + (take->frames[i][static_cast<std::size_t>(c)] - v);
            }
            for (int t = 0; t < kTargets; ++t) {
                float& cur = weights[r * kTargets + t];
                if (cur == written[r * kTargets + t]) cur = base[r * kTargets + t];
                base[r * kTargets + t] = cur;
                cur = std::clamp(cur + w[t % kChannels], 0.0f, 1.0f);
                written[r * kTargets + t] = cur;
            }
        }
        time = std::fmod(time + 1.0f / 60.0f, take->length);
        benchmark::DoNotOptimize(weights.data());
    }
    s.SetItemsProcessed(s.iterations() * kRigs);
}
BENCHMARK(BM_ApplyFloor);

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
BENCHMARK(BM_LoadFaceCapture)->Unit(benchmark::kMillisecond);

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
BENCHMARK(BM_LoadFloor)->Unit(benchmark::kMillisecond);

} // namespace
