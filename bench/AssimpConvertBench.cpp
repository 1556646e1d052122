// The viewer build's Assimp conversion against its floor, on an OBJ of 500,000 triangles (a
// 501 x 501 grid) in 20 materials, each naming its own texture by another machine's path.
// Convert/quillmoor runs ConvertWithAssimp (import, the texture search and embedding, the
// repairs, the export); Convert/floor runs Debian's `assimp export model.obj out.glb` on the same
// file (the budget: 1.3 x the floor; ours does more). That command runs none of the import's
// post-processing (no normals, tangents, shared vertices or cache order: a .glb a fifth the
// size), so Convert/floor_same_steps gives it the converter's ten steps as its options.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "viewer_import/AssimpConverter.h"

namespace fs = std::filesystem;

namespace {

constexpr int kGrid = 501;  // vertices on a side: 500 x 500 cells of two triangles
constexpr int kMaterials = 20;

void WriteTextures(const fs::path& dir, std::ofstream& mtl) {
    fs::create_directories(dir / "textures");
    for (int m = 0; m < kMaterials; ++m) {
        const std::string name = "tex" + std::to_string(m) + ".png";
        // The bytes are copied, not decoded, by either converter.
        std::ofstream(dir / "textures" / name, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << std::string(4096, char(m));
        mtl << "newmtl m" << m << "\nKd 1 1 1\nmap_Kd C:\\Art\\old\\" << name << "\n";
    }
}

void WriteGrid(std::ofstream& obj) {
    obj << "mtllib model.mtl\n";
    for (int z = 0; z < kGrid; ++z)
        for (int x = 0; x < kGrid; ++x) obj << "v " << x * 0.01 << " " << ((x * 7 + z * 13) % 17) * 0.001 << " " << z * 0.01 << "\n";
    for (int z = 0; z < kGrid; ++z)
        for (int x = 0; x < kGrid; ++x) obj << "vt " << x / double(kGrid - 1) << " " << z / double(kGrid - 1) << "\n";
    const int rowsPerMaterial = (kGrid - 1) / kMaterials;
    for (int z = 0; z < kGrid - 1; ++z) {
        if (z % rowsPerMaterial == 0) obj << "usemtl m" << z / rowsPerMaterial << "\n";
        for (int x = 0; x < kGrid - 1; ++x) {
            const int a = z * kGrid + x + 1, b = a + 1, c = a + kGrid, d = c + 1;
            obj << "f " << a << "/" << a << " " << c << "/" << c << " " << b << "/" << b << "\n";
            obj << "f " << b << "/" << b << " " << c << "/" << c << " " << d << "/" << d << "\n";
        }
    }
}

const fs::path& Folder() {
    static const fs::path dir = [] {
        const fs::path d = fs::temp_directory_path() / ("kx_assimp_bench_" + std::to_string(::getpid()));
        fs::create_directories(d);
        std::ofstream mtl(d / "model.mtl");
        WriteTextures(d, mtl);
        std::ofstream obj(d / "model.obj");
        WriteGrid(obj);
        return d;
    }();
    return dir;
}

void BM_Convert_quillmoor(benchmark::State& state) {
    const fs::path source = Folder() / "model.obj", output = Folder() / "ours.glb";
    for (auto _ : state) {
        std::string error;
        if (!kx::ConvertWithAssimp(source, output, error)) state.SkipWithError(error.c_str());
    }
    state.counters["MB out"] = static_cast<double>(fs::file_size(output)) / 1e6;
}

void RunAssimpCommand(benchmark::State& state, const std::string& options) {
    if (std::system("command -v assimp > /dev/null 2>&1") != 0) {
        state.SkipWithError("assimp-utils isn't installed");
        return;
    }
    const std::string command =
        "cd '" + Folder().string() + "' && assimp export model.obj floor.glb" + options + " > /dev/null 2>&1";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("assimp export failed");
    state.counters["MB out"] = static_cast<double>(fs::file_size(Folder() / "floor.glb")) / 1e6;
}

void BM_Convert_floor(benchmark::State& state) { RunAssimpCommand(state, ""); }
void BM_Convert_floor_same_steps(benchmark::State& state) {
    RunAssimpCommand(state, " -cts -jiv -tri -gsn -lbw -vds -icl -sbpt -fid -guv");
}

}  // namespace

BENCHMARK(BM_Convert_quillmoor)->Name("Convert/quillmoor")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Convert_floor)->Name("Convert/floor")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Convert_floor_same_steps)->Name("Convert/floor_same_steps")->Unit(benchmark::kMillisecond)->Iterations(3);
