// The mod manager's two costs that grow with content: hashing a mod's files at every resolve
// (against the system's sha256sum over the same file) and redirecting every game file a level
// opens (against one stat of the same path, the least a lookup on disk could cost).
//   bench_ModsBench --benchmark_filter=Hash     1 GiB file, ours and sha256sum's
//   bench_ModsBench --benchmark_filter=Redirect 100,000 lookups over 20 mods, and as many stats
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dist/Mods.h"
#include "SameWork.h"

namespace fs = std::filesystem;

namespace {

// A scratch folder removed when the program ends.
struct Scratch {
    fs::path root = fs::temp_directory_path() / ("kx_mods_bench_" + std::to_string(::getpid()));
    Scratch() { fs::create_directories(root); }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};
Scratch& Folder() {
    static Scratch scratch;
    return scratch;
}

void Touch(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// 1 GiB of noise, written once.
const fs::path& BigFile() {
    static const fs::path file = [] {
        const fs::path p = Folder().root / "big.bin";
        std::ofstream out(p, std::ios::binary);
        std::vector<uint64_t> piece(1 << 17);  // 1 MiB
        uint64_t state = 0x9E3779B97F4A7C15ull;
        for (int mib = 0; mib < 1024; ++mib) {
            for (uint64_t& word : piece) {
                state ^= state << 13, state ^= state >> 7, state ^= state << 17;
                word = state;
            }
            out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size() * 8));
        }
        return p;
    }();
    return file;
}

void BM_HashOneGiB(benchmark::State& state) {
    const fs::path& file = BigFile();
    std::string digest;
    for (auto _ : state) benchmark::DoNotOptimize(digest = kx::Sha256File(file));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (int64_t(1) << 30));
    bench::SameWork(state, "HashOneGiB", digest);
}
BENCHMARK(BM_HashOneGiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The digest sha256sum prints for the file.
std::string Sha256sumOf(const fs::path& file) {
    const std::string command = "sha256sum '" + file.string() + "'";
    std::string digest(64, '\0');
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) return {};
    const size_t read = std::fread(digest.data(), 1, digest.size(), out);
    ::pclose(out);
    digest.resize(read);
    return digest;
}

void BM_HashOneGiBWithSha256sum(benchmark::State& state) {
    const std::string command = "sha256sum '" + BigFile().string() + "' > /dev/null";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (int64_t(1) << 30));
    bench::SameWork(state, "HashOneGiB", Sha256sumOf(BigFile()));
}
BENCHMARK(BM_HashOneGiBWithSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// A game of 2,000 files and 20 active mods of 200 files each; half the game paths asked for
// are carried by some mod (every mod overrides its own stretch), half are the game's own.
struct ModdedGame {
    kx::Mods mods;
    std::vector<fs::path> asked;  // the game paths looked up, absolute
    ModdedGame() {
        const fs::path game = Folder().root / "game";
        for (int i = 0; i < 2000; ++i) Touch(game / "levels" / ("file" + std::to_string(i) + ".glb"), "g");
        kx::ModsOptions options;
        options.game_folder = game;
        options.mod_folders = {game / "mods"};
        options.cache_folder = Folder().root / "cache";
        for (int m = 0; m < 20; ++m) {
            const fs::path mod = game / "mods" / ("mod" + std::to_string(m));
            Touch(mod / "mod.json", "{}");
            for (int i = 0; i < 200; ++i)
                Touch(mod / "levels" / ("file" + std::to_string((m * 50 + i) % 1000) + ".glb"), "m");
        }
        mods.Resolve(options);
        for (int i = 0; i < 2000; ++i) asked.push_back(game / "levels" / ("file" + std::to_string(i) + ".glb"));
    }
};
ModdedGame& Game() {
    static ModdedGame game;
    return game;
}

constexpr int kLookups = 100000;

void BM_Redirect100kOver20Mods(benchmark::State& state) {
    ModdedGame& game = Game();
    for (auto _ : state)
        for (int i = 0; i < kLookups; ++i) benchmark::DoNotOptimize(game.mods.Redirect(game.asked[i % game.asked.size()]));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kLookups);
}
BENCHMARK(BM_Redirect100kOver20Mods)->Unit(benchmark::kMillisecond);

void BM_Stat100k(benchmark::State& state) {
    ModdedGame& game = Game();
    struct stat info {};
    for (auto _ : state)
        for (int i = 0; i < kLookups; ++i) benchmark::DoNotOptimize(::stat(game.asked[i % game.asked.size()].c_str(), &info));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kLookups);
}
BENCHMARK(BM_Stat100k)->Unit(benchmark::kMillisecond);

} // namespace
