// What a host pays to send a mod to a joining player, against Debian's tools doing the same, and
// the host's look-ups in its position histories, against a hand-written search.
//   bench_HostModTransferBench --benchmark_filter=Send     a 20 MiB mod of 200 files: ZipFolder,
//                                                          Base64Encode and the 49,152-character
//                                                          pieces, and zip -r | base64 -w 49152
//   bench_HostModTransferBench --benchmark_filter=History  100,000 look-ups over 75 samples, ours
//                                                          and std::lower_bound with the same sums
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>

#include "base/Files.h"
#include "app/HostModJoin.h"
#include "dist/Signatures.h"
#include "dist/Zip.h"
#include "net/SnapshotWriter.h"

namespace fs = std::filesystem;

namespace {

// A 20 MiB mod of 200 files of noise, removed when the program ends.
struct ModFolder {
    // The process id in the name keeps two runs at once out of each other's folder. Members are
    // initialised in the order they are declared, so root must stay above mod, which is built from
    // it.
    fs::path root = fs::temp_directory_path() / ("kx_modsend_bench_" + std::to_string(::getpid()));
    fs::path mod = root / "bluepaint";
    ModFolder() {
        // Makes root and mod along with textures. An ofstream creates no folders, so this has to
        // come before any file is written.
        fs::create_directories(mod / "textures");
        // The fixed seed gives the same noise on every run, and noise leaves a compressor next to
        // nothing to save.
        std::mt19937 random(7);
        std::string bytes(20u << 20, '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        // Whole division: 20,971,520 / 200 gives 104,857 bytes a file, and the last 120 bytes of
        // noise go unused.
        const size_t each = bytes.size() / 200;
        for (int i = 0; i < 200; ++i)
            std::ofstream(mod / "textures" / ("t" + std::to_string(i) + ".bin"), std::ios::binary)
                .write(bytes.data() + i * each, static_cast<std::streamsize>(each));
        std::ofstream(mod / "mod.json") << R"({"id": "bluepaint", "version": "1.0"})";
    }
    ~ModFolder() {
        // With an error code remove_all reports failure instead of throwing, and an exception
        // leaving a destructor would end the program.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// The folder is written at the first call, so a run filtered to the History benchmarks never pays
// for it.
ModFolder& Mod() {
    static ModFolder folder;
    return folder;
}

void SendOurs(benchmark::State& state) {
    // The first call to Mod() writes the files here, ahead of the timed loop. The archive goes
    // beside the mod folder, not into it, so no pass packs an earlier archive.
    const fs::path zip = Mod().root / "ours.zip";
    size_t pieces = 0;
    for (auto _ : state) {
        std::string error;
        if (!kx::ZipFolder(Mod().mod, zip, &error)) state.SkipWithError(error.c_str());
        std::string bytes;
        kx::ReadWholeFile(zip, bytes);
        // 20,971,400 bytes of noise become about 27.96 million Base64 characters, which makes
        // roughly 570 pieces.
        pieces = kx::HostModJoin::Pieces(kx::Base64Encode(bytes)).size();
        benchmark::DoNotOptimize(pieces);
    }
    state.counters["pieces"] = static_cast<double>(pieces);
}
BENCHMARK(SendOurs)->Name("Send/ZipFolder+Base64+pieces")->Unit(benchmark::kMillisecond)->UseRealTime();

void SendDebian(benchmark::State& state) {
    // The old archive is removed first because zip would otherwise update it. The -0 stores the
    // files uncompressed, and the && chain passes any step's failure on to std::system.
    const std::string command = "cd '" + Mod().root.string() + "' && rm -f debian.zip && zip -q -r -0 debian.zip bluepaint" +
                                " && base64 -w 49152 debian.zip > debian.b64";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("zip or base64 failed");
}
// The tools run in child processes, whose work this process's CPU time leaves out, so wall time is
// what counts.
BENCHMARK(SendDebian)->Name("Send/zip -r | base64 -w 49152")->Unit(benchmark::kMillisecond)->UseRealTime();

// A history of 75 samples 1/60 s apart, and 100,000 times within it.
struct Histories {
    kx::net::PositionHistory history;
    std::vector<kx::Network::HistorySample> samples;
    std::vector<double> times;
    Histories() {
        for (int i = 0; i < 75; ++i) {
            kx::Network::HistorySample s;
            s.time = i / 60.0;
            s.position = glm::vec3(i * 0.1f, 0.0f, std::sin(i * 0.2f));
            const glm::quat q = glm::angleAxis(i * 0.05f, glm::vec3(0, 1, 0));
            s.rotation = {q.x, q.y, q.z, q.w};
            // Yaw passes 360 between samples 51 (357) and 52 (364, stored as 4), so the look-ups
            // also meet a wrapped angle.
            s.yaw = static_cast<float>(i * 7 % 360);
            s.crouching = i % 9 == 0;
            history.Push(s);
            samples.push_back(s);
        }
        std::mt19937 random(3);
        // The samples end at 74/60 = 1.233 s while the times run from -0.1 to 1.35, so about 15 %
        // of the look-ups fall outside the history and take an end sample.
        std::uniform_real_distribution<double> within(-0.1, 75 / 60.0 + 0.1);
        for (int i = 0; i < 100000; ++i) times.push_back(within(random));
    }
};

Histories& History() {
    static Histories h;
    return h;
}

void HistoryOurs(benchmark::State& state) {
    const Histories& h = History();
    for (auto _ : state) {
        kx::Network::HistorySample s;
        float sum = 0.0f;
        for (double t : h.times)
            if (h.history.Sample(t, s)) sum += s.position.x + s.yaw + s.rotation.w;
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(HistoryOurs)->Name("History/PositionHistory::Sample")->Unit(benchmark::kMicrosecond);

// The same interpolation written out over a plain vector.
kx::Network::HistorySample HandSample(const std::vector<kx::Network::HistorySample>& v, double t) {
    // These two returns leave only times strictly inside the history, so the search below finds
    // neither the first sample nor the end, and b - 1 and b are both valid. The vector must not be
    // empty.
    if (t <= v.front().time) return v.front();
    if (t >= v.back().time) return v.back();
    // The first sample at or after t. For t = 0.02 that is sample 2 (0.0333), a is sample 1
    // (0.0167) and e is 0.2, so position x becomes 0.1 + 0.2 * 0.1 = 0.12.
    const auto b = std::lower_bound(v.begin(), v.end(), t, [](const auto& s, double at) { return s.time < at; });
    const auto& a = *(b - 1);
    const float e = static_cast<float>((t - a.time) / std::max(0.000001, b->time - a.time));
    kx::Network::HistorySample s;
    s.time = t;
    // A flag can't be blended, so it switches halfway between the samples.
    s.crouching = e < 0.5f ? a.crouching : b->crouching;
    s.position = a.position + e * (b->position - a.position);
    s.pitch = a.pitch + e * (b->pitch - a.pitch);
    // The quaternion constructor takes w first, while the samples store x, y, z, w.
    const glm::quat q = glm::slerp(glm::quat(a.rotation.w, a.rotation.x, a.rotation.y, a.rotation.z),
                                   glm::quat(b->rotation.w, b->rotation.x, b->rotation.y, b->rotation.z), e);
    s.rotation = {q.x, q.y, q.z, q.w};
    // The remainder turns the short way round: from 357 to 4 the difference of -353 becomes 7, and
    // halfway the yaw is 360.5. The result isn't wrapped back below 360.
    s.yaw = a.yaw + e * std::remainder(b->yaw - a.yaw, 360.0f);
    return s;
}

void HistoryHand(benchmark::State& state) {
    const Histories& h = History();
    for (auto _ : state) {
        float sum = 0.0f;
        for (double t : h.times) {
            const kx::Network::HistorySample s = HandSample(h.samples, t);
            sum += s.position.x + s.yaw + s.rotation.w;
        }
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(HistoryHand)->Name("History/std::lower_bound by hand")->Unit(benchmark::kMicrosecond);

} // namespace
