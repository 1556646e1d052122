// The export of edited clips into a copy of a model's .glb against its floor, on a 70-bone
// character with 20 edited clips of 120 keys a bone (translation and rotation).
// Export/quillmoor runs ExportGlbWithClips (the model read, its JSON parsed, the accessors and
// animations added, the result checked against the loader's limits, written through a temporary
// file, flushed and renamed). Export/floor packs the same accessors' bytes and writes them with a
// bare fwrite. Before timing, the floor's bytes are checked to be the export's new binary data.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "devtools/ClipExport.h"
#include "scene/AnimSidecar.h"

namespace fs = std::filesystem;

namespace {

constexpr int kBones = 70;
constexpr int kClips = 20;
constexpr int kKeys = 120;

std::string BoneName(int b) { return "Bone" + std::to_string(b); }

void PutU32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }

fs::path Folder() {
    static const fs::path folder = [] {
        const fs::path dir = fs::temp_directory_path() / ("kx_clip_export_bench_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        return dir;
    }();
    return folder;
}

// The character: a chain of 70 bones under a root, each one unit above its parent, and a
// 1 KiB binary chunk standing for its mesh.
const std::string& CharacterPath() {
    static const std::string path = [] {
        nlohmann::json nodes = nlohmann::json::array();
        nodes.push_back({{"name", "Hero"}, {"children", {1}}});
        for (int b = 0; b < kBones; ++b) {
            nlohmann::json node = {{"name", BoneName(b)}, {"translation", {0, 1, 0}}};
            if (b + 1 < kBones) node["children"] = {b + 2};
            nodes.push_back(node);
        }
        const nlohmann::json doc = {{"asset", {{"version", "2.0"}}}, {"scene", 0}, {"scenes", {{{"nodes", {0}}}}},
                                    {"nodes", nodes}, {"buffers", {{{"byteLength", 1024}}}}};
        std::string text = doc.dump();
        text.resize((text.size() + 3) & ~size_t(3), ' ');
        std::string glb;
        PutU32(glb, 0x46546C67u);
        PutU32(glb, 2);
        PutU32(glb, static_cast<uint32_t>(28 + text.size() + 1024));
        PutU32(glb, static_cast<uint32_t>(text.size()));
        PutU32(glb, 0x4E4F534Au);
        glb += text;
        PutU32(glb, 1024);
        PutU32(glb, 0x004E4942u);
        glb += std::string(1024, '\x7f');
        const fs::path file = Folder() / "hero.glb";
        std::ofstream(file, std::ios::binary) << glb;
        return file.string();
    }();
    return path;
}

const std::vector<kx::EditClip>& Clips() {
    static const std::vector<kx::EditClip> clips = [] {
        std::vector<kx::EditClip> made;
        for (int c = 0; c < kClips; ++c) {
            kx::EditClip clip;
            clip.name = "Clip" + std::to_string(c);
            clip.duration = (kKeys - 1) / 30.0f;
            for (int b = 0; b < kBones; ++b) {
                kx::EditTrack track;
                track.node = BoneName(b);
                track.step = (b % 7) == 0;
                for (int k = 0; k < kKeys; ++k) {
                    const float a = 0.01f * k + 0.1f * b + c;
                    kx::TrackKey key;
                    key.translation = {std::sin(a), 1.0f, 0.25f * a};
                    key.rotation = glm::normalize(glm::quat(std::cos(a), 0.0f, std::sin(a), 0.1f));
                    track.times.push_back(k / 30.0f);
                    track.keys.push_back(key);
                }
                clip.tracks.push_back(std::move(track));
            }
            made.push_back(std::move(clip));
        }
        return made;
    }();
    return clips;
}

// The floor's bytes: for every track its times, its translations and its rotations, in the
// export's order.
std::vector<float> PackAccessors(const std::vector<kx::EditClip>& clips) {
    std::vector<float> out;
    for (const kx::EditClip& clip : clips)
        for (const kx::EditTrack& track : clip.tracks) {
            out.insert(out.end(), track.times.begin(), track.times.end());
            for (const kx::TrackKey& k : track.keys) out.insert(out.end(), {k.translation.x, k.translation.y, k.translation.z});
            for (const kx::TrackKey& k : track.keys)
                out.insert(out.end(), {k.rotation.x, k.rotation.y, k.rotation.z, k.rotation.w});
        }
    return out;
}

bool WriteFloor(const fs::path& path, const std::vector<kx::EditClip>& clips) {
    const std::vector<float> floats = PackAccessors(clips);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    const bool written = std::fwrite(floats.data(), sizeof(float), floats.size(), file) == floats.size();
    return std::fclose(file) == 0 && written;
}

std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Both sides write the same accessor bytes: the export's binary chunk is the model's 1 KiB
// followed by exactly the floor's file.
void CheckSameWork() {
    static const bool checked = [] {
        const fs::path out = Folder() / "hero.edited.glb", floor = Folder() / "floor.bin";
        std::string error;
        if (!kx::ExportGlbWithClips(CharacterPath(), out.string(), Clips(), &error) || !WriteFloor(floor, Clips())) {
            std::fprintf(stderr, "the export or the floor failed: %s\n", error.c_str());
            std::abort();
        }
        const std::string glb = Slurp(out), bin = Slurp(floor);
        uint32_t jsonLength = 0;
        std::memcpy(&jsonLength, glb.data() + 12, 4);
        const std::string chunk = glb.substr(20 + jsonLength + 8);
        if (chunk.size() != 1024 + bin.size() || chunk.compare(1024, bin.size(), bin) != 0) {
            std::fprintf(stderr, "the export's binary data isn't the floor's bytes\n");
            std::abort();
        }
        return true;
    }();
    benchmark::DoNotOptimize(checked);
}

void BM_Export_quillmoor(benchmark::State& state) {
    CheckSameWork();
    const std::string out = (Folder() / "hero.edited.glb").string();
    for (auto _ : state) {
        std::string error;
        benchmark::DoNotOptimize(kx::ExportGlbWithClips(CharacterPath(), out, Clips(), &error));
    }
    state.counters["MB"] = static_cast<double>(fs::file_size(out)) / 1e6;
}

void BM_Export_floor(benchmark::State& state) {
    CheckSameWork();
    const fs::path out = Folder() / "floor.bin";
    for (auto _ : state) benchmark::DoNotOptimize(WriteFloor(out, Clips()));
    state.counters["MB"] = static_cast<double>(fs::file_size(out)) / 1e6;
}

}  // namespace

BENCHMARK(BM_Export_quillmoor)->Name("Export/quillmoor")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Export_floor)->Name("Export/floor")->Unit(benchmark::kMillisecond);
