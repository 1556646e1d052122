// Edited clips against their floors, on 40 clips x 60 tracks x 200 keys (translation and
// rotation per key), a sidecar of about 40 MB as compact JSON.
// Read/quillmoor runs ReadAnimSidecar of the written file; Read/floor is nlohmann's parse of the
// same bytes alone (the reader's budget: 1.5 x the floor).
// Apply/quillmoor runs ApplyAnimSidecar for one load of a level whose sidecar is cached (the
// clips built and put over the level's own); Apply/floor is the loader's own clip building from
// glTF buffers holding the same keys (the budget: 1.2 x the floor).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "SameWork.h"
#include "scene/AnimSidecar.h"
#include "scene/GltfAnimations.h"
#include "scene/GltfDocument.h"
#include "scene/Loader.h"
#include "scene/Scene.h"

namespace fs = std::filesystem;

namespace {

constexpr int kClips = 40;
constexpr int kTracks = 60;
constexpr int kKeys = 200;

std::string NodeName(int t) { return "Bone" + std::to_string(t); }

kx::TrackKey KeyAt(int clip, int track, int key) {
    const float a = 0.01f * key + 0.1f * track + clip;
    kx::TrackKey k;
    k.translation = {std::sin(a), 0.5f * std::cos(a), 0.25f * a};
    k.rotation = glm::normalize(glm::quat(std::cos(a), 0.0f, std::sin(a), 0.1f));
    return k;
}

// The sidecar beside <folder>/level.glb, written once.
const fs::path& SidecarFolder() {
    static const fs::path folder = [] {
        const fs::path dir = fs::temp_directory_path() / ("kx_sidecar_bench_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        kx::AnimSidecar sidecar;
        for (int c = 0; c < kClips; ++c) {
            kx::EditClip clip;
            clip.name = "Clip" + std::to_string(c);
            clip.duration = (kKeys - 1) / 30.0f;
            for (int t = 0; t < kTracks; ++t) {
                kx::EditTrack track;
                track.node = NodeName(t);
                for (int k = 0; k < kKeys; ++k) track.SetKey(k / 30.0f, KeyAt(c, t, k), 1e-6f);
                clip.tracks.push_back(std::move(track));
            }
            sidecar.clips.push_back(std::move(clip));
        }
        // Written compact (the writer's indented text of these keys passes the reader's 64 MiB).
        nlohmann::json clips = nlohmann::json::array();
        for (const kx::EditClip& clip : sidecar.clips) clips.push_back(kx::ClipToJson(clip));
        std::ofstream(dir / "level.anims.json", std::ios::binary)
            << nlohmann::json{{"quillmoor_anims", 1}, {"rest", nullptr}, {"clips", clips}}.dump();
        return dir;
    }();
    return folder;
}

// The clips a read holds: their shape (every name and how many numbers where) exactly, and the
// numbers as a sum, for the file's six decimals come back through floats a last digit off.
struct ClipsRead {
    bench::Digest shape;
    bench::Mix numbers;
    void Walk(const nlohmann::json& value) {
        if (value.is_number()) {
            numbers.Add(value.get<double>());
        } else if (value.is_string()) {
            shape.Add(value.get<std::string>());
        } else if (value.is_array() || value.is_object()) {
            shape.Add(value.size());
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (value.is_object()) shape.Add(it.key());
                Walk(*it);
            }
        } else {
            shape.Add(value.dump());
        }
    }
};

void CheckClips(benchmark::State& state, const nlohmann::json& clips) {
    ClipsRead read;
    read.Walk(clips);
    if (bench::SameWork(state, "Read", std::to_string(clips.size()) + " clips, " + read.shape.Hex()))
        bench::SameWork(state, "Read/numbers", read.numbers.sum, 1e-6);
}

void BM_Read_quillmoor(benchmark::State& state) {
    const std::string path = (SidecarFolder() / "level.anims.json").string();
    for (auto _ : state) {
        kx::AnimSidecar sidecar;
        benchmark::DoNotOptimize(kx::ReadAnimSidecar(path, sidecar));
        benchmark::DoNotOptimize(sidecar.clips.data());
    }
    state.counters["MB"] = static_cast<double>(fs::file_size(path)) / 1e6;
    kx::AnimSidecar sidecar;
    kx::ReadAnimSidecar(path, sidecar);
    nlohmann::json clips = nlohmann::json::array();
    for (const kx::EditClip& clip : sidecar.clips) clips.push_back(kx::ClipToJson(clip));
    CheckClips(state, clips);
}

void BM_Read_floor(benchmark::State& state) {
    const std::string path = (SidecarFolder() / "level.anims.json").string();
    for (auto _ : state) {
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        nlohmann::json doc = nlohmann::json::parse(bytes, nullptr, false);
        benchmark::DoNotOptimize(doc.size());
    }
    std::ifstream in(path, std::ios::binary);
    const nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
    CheckClips(state, doc.is_object() ? doc.value("clips", nlohmann::json::array()) : nlohmann::json());
}

// The level's nodes, one per track, spawned into a scene.
std::vector<entt::entity> SpawnNodes(kx::Scene& scene) {
    std::vector<entt::entity> nodes;
    for (int t = 0; t < kTracks; ++t) nodes.push_back(scene.CreateEntity(NodeName(t)));
    return nodes;
}

// The scene's clips: every channel's target, path and key count exactly, and the times and
// values as a sum (the sidecar keeps six decimals of the keys the glTF buffers hold whole).
void CheckSceneClips(benchmark::State& state, const kx::Scene& scene) {
    bench::Digest shape;
    bench::Mix keys;
    for (const kx::Clip& clip : scene.clips) {
        shape.Add(clip.name);
        for (const kx::Clip::Channel& c : clip.channels) {
            shape.Add(entt::to_integral(c.target));
            shape.Add(static_cast<int>(c.path));
            shape.Add(c.times.size());
            shape.Add(c.values.size());
            for (float t : c.times) keys.Add(t);
            // A translation's fourth number is unused (the loader leaves 1 there, the sidecar 0).
            const int used = c.path == kx::Clip::Path::Rotation ? 4 : 3;
            for (const glm::vec4& v : c.values)
                for (int k = 0; k < used; ++k) keys.Add(v[k]);
        }
        keys.Add(clip.duration);
    }
    if (bench::SameWork(state, "Apply", std::to_string(scene.clips.size()) + " clips, " + shape.Hex()))
        bench::SameWork(state, "Apply/keys", keys.sum, 1e-5);
}

void BM_Apply_quillmoor(benchmark::State& state) {
    const std::string model = (SidecarFolder() / "level.glb").string();
    {
        kx::Scene warm;
        SpawnNodes(warm);
        kx::ApplyAnimSidecar(warm, model, 0, [&](std::string_view n) { return warm.FindEntity(n); });  // cached now
    }
    kx::Scene scene;
    SpawnNodes(scene);
    size_t applied = 0;
    for (auto _ : state) {
        scene.clips.clear();
        applied = kx::ApplyAnimSidecar(scene, model, 0, [&](std::string_view n) { return scene.FindEntity(n); });
        benchmark::DoNotOptimize(scene.clips.data());
    }
    state.counters["clips"] = static_cast<double>(applied);
    CheckSceneClips(state, scene);
}

// A glTF document holding the same keys as buffers, one animation per clip.
kx::gltf::Model KeysAsGltf() {
    kx::gltf::Model m;
    m.buffers.emplace_back();
    auto& data = m.buffers[0].data;
    auto accessor = [&](const std::vector<float>& values, int type, size_t count) {
        kx::gltf::BufferView view;
        view.buffer = 0;
        view.byte_offset = data.size();
        view.byte_length = values.size() * 4;
        data.resize(data.size() + view.byte_length);
        std::memcpy(data.data() + view.byte_offset, values.data(), view.byte_length);
        m.buffer_views.push_back(view);
        kx::gltf::Accessor a;
        a.buffer_view = static_cast<int>(m.buffer_views.size() - 1);
        a.component_type = kx::gltf::kComponentFloat;
        a.type = type;
        a.count = count;
        m.accessors.push_back(a);
        return static_cast<int>(m.accessors.size() - 1);
    };
    for (int t = 0; t < kTracks; ++t) {
        kx::gltf::Node n;
        n.name = NodeName(t);
        m.nodes.push_back(n);
    }
    std::vector<float> times;
    for (int k = 0; k < kKeys; ++k) times.push_back(k / 30.0f);
    const int input = accessor(times, kx::gltf::kTypeScalar, kKeys);
    for (int c = 0; c < kClips; ++c) {
        kx::gltf::Animation anim;
        anim.name = "Clip" + std::to_string(c);
        for (int t = 0; t < kTracks; ++t) {
            std::vector<float> moves, turns;
            for (int k = 0; k < kKeys; ++k) {
                const kx::TrackKey key = KeyAt(c, t, k);
                moves.insert(moves.end(), {key.translation.x, key.translation.y, key.translation.z});
                turns.insert(turns.end(), {key.rotation.x, key.rotation.y, key.rotation.z, key.rotation.w});
            }
            const int outputs[2] = {accessor(moves, kx::gltf::kTypeVec3, kKeys), accessor(turns, kx::gltf::kTypeVec4, kKeys)};
            const char* paths[2] = {"translation", "rotation"};
            for (int p = 0; p < 2; ++p) {
                kx::gltf::AnimationSampler s;
                s.input = input;
                s.output = outputs[p];
                s.interpolation = "LINEAR";
                anim.samplers.push_back(s);
                kx::gltf::AnimationChannel ch;
                ch.sampler = static_cast<int>(anim.samplers.size() - 1);
                ch.target_node = t;
                ch.target_path = paths[p];
                anim.channels.push_back(ch);
            }
        }
        m.animations.push_back(std::move(anim));
    }
    return m;
}

void BM_Apply_floor(benchmark::State& state) {
    const kx::gltf::Model model = KeysAsGltf();
    kx::Scene scene;
    const std::vector<entt::entity> nodes = SpawnNodes(scene);
    for (auto _ : state) {
        scene.clips.clear();
        kx::Loader loader(scene, model, "/nonexistent", {}, nullptr);
        for (int t = 0; t < kTracks; ++t) loader.node_entities[t] = nodes[static_cast<size_t>(t)];
        kx::LoadAnimations(loader);
        benchmark::DoNotOptimize(scene.clips.data());
    }
    CheckSceneClips(state, scene);
}

}  // namespace

BENCHMARK(BM_Read_quillmoor)->Name("Read/quillmoor")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read_floor)->Name("Read/floor")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Apply_quillmoor)->Name("Apply/quillmoor")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Apply_floor)->Name("Apply/floor")->Unit(benchmark::kMillisecond);
