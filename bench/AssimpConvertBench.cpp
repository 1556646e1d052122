// The viewer build's Assimp conversion against Assimp doing the same work, on an OBJ of 500,000
// triangles (a 501 x 501 grid) in 20 materials, each naming its own texture by another machine's
// path. Convert/quillmoor runs ConvertWithAssimp (import, the texture search and embedding, the
// repairs, the export). Convert/assimp is Assimp's library alone with the converter's importer
// properties and ten post-processing steps, its own texture-embedding step and the same glTF
// export, on a copy of the model whose materials name the textures where they lie (Assimp's
// embedding only looks there). Before timing, both outputs are read back and must hold the same
// meshes, vertices, triangles, materials and embedded texture bytes (the budget: 1.3 x Assimp).
// Convert/command and Convert/command_same_steps run Debian's `assimp export model.obj out.glb`,
// bare and with the ten steps as its options, for reference: the command can't set the
// importer's properties nor embed the textures.
#include <benchmark/benchmark.h>

#include <assimp/Exporter.hpp>
#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "viewer_import/AssimpConverter.h"

namespace fs = std::filesystem;

namespace {

constexpr int kGrid = 501;  // vertices on a side: 500 x 500 cells of two triangles
constexpr int kMaterials = 20;

// The textures in textures/, and two material files: model.mtl names them by another machine's
// paths, local.mtl where they are.
void WriteTextures(const fs::path& dir) {
    fs::create_directories(dir / "textures");
    std::ofstream foreign(dir / "model.mtl"), local(dir / "local.mtl");
    for (int m = 0; m < kMaterials; ++m) {
        const std::string name = "tex" + std::to_string(m) + ".png";
        // The bytes are copied, not decoded, by either converter.
        std::ofstream(dir / "textures" / name, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << std::string(4096, char(m));
        foreign << "newmtl m" << m << "\nKd 1 1 1\nmap_Kd C:\\Art\\old\\" << name << "\n";
        local << "newmtl m" << m << "\nKd 1 1 1\nmap_Kd textures/" << name << "\n";
    }
}

void WriteGrid(std::ofstream& obj, const std::string& mtl) {
    obj << "mtllib " << mtl << "\n";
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

// Imports as the converter does, embeds with Assimp's own step and exports the same .glb.
bool AssimpAlone(const fs::path& source, const fs::path& output) {
    Assimp::Importer importer;
    importer.SetPropertyInteger("PP_SBP_REMOVE", aiPrimitiveType_POINT | aiPrimitiveType_LINE);
    importer.SetPropertyFloat("PP_GSN_MAX_SMOOTHING_ANGLE", 80.0f);
    importer.SetPropertyInteger("PP_LBW_MAX_WEIGHTS", 4);
    importer.SetPropertyInteger("IMPORT_FBX_PRESERVE_PIVOTS", 0);
    importer.SetPropertyInteger("AI_CONFIG_FBX_CONVERT_TO_M", 1);
    constexpr unsigned kSteps = aiProcess_CalcTangentSpace | aiProcess_JoinIdenticalVertices | aiProcess_Triangulate |
                                aiProcess_GenSmoothNormals | aiProcess_LimitBoneWeights | aiProcess_ValidateDataStructure |
                                aiProcess_ImproveCacheLocality | aiProcess_SortByPType | aiProcess_FindInvalidData |
                                aiProcess_GenUVCoords | aiProcess_EmbedTextures;
    const aiScene* scene = importer.ReadFile(source.string(), kSteps);
    return scene && Assimp::Exporter().Export(scene, "glb2", output.string()) == aiReturn_SUCCESS;
}

// What a written .glb holds, read back without any post-processing.
std::string Contents(const fs::path& glb) {
    Assimp::Importer importer;
    const aiScene* scene = importer.ReadFile(glb.string(), 0);
    if (!scene) return "unreadable";
    size_t vertices = 0, faces = 0, textureBytes = 0, withNormals = 0, withTangents = 0;
    for (unsigned i = 0; i < scene->mNumMeshes; ++i) {
        vertices += scene->mMeshes[i]->mNumVertices;
        faces += scene->mMeshes[i]->mNumFaces;
        withNormals += scene->mMeshes[i]->HasNormals();
        withTangents += scene->mMeshes[i]->HasTangentsAndBitangents();
    }
    for (unsigned i = 0; i < scene->mNumTextures; ++i) textureBytes += scene->mTextures[i]->mWidth;
    std::ostringstream out;
    out << scene->mNumMeshes << " meshes (" << withNormals << " with normals, " << withTangents << " with tangents), "
        << vertices << " vertices, " << faces << " triangles, " << scene->mNumMaterials << " materials, "
        << scene->mNumTextures << " textures of " << textureBytes << " bytes";
    return out.str();
}

struct Prepared {
    fs::path dir;
    std::string sameWork;  // empty when both sides write the same model, else what differs
};

// The models and outputs go when the program ends.
struct RemovedAtExit {
    fs::path dir;
    ~RemovedAtExit() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

const Prepared& Folder() {
    static const Prepared prepared = [] {
        Prepared p;
        p.dir = fs::temp_directory_path() / ("kx_assimp_bench_" + std::to_string(::getpid()));
        fs::create_directories(p.dir);
        static const RemovedAtExit removed{p.dir};
        WriteTextures(p.dir);
        {
            std::ofstream obj(p.dir / "model.obj"), local(p.dir / "local.obj");
            WriteGrid(obj, "model.mtl");
            WriteGrid(local, "local.mtl");
        }
        std::string error;
        if (!kx::ConvertWithAssimp(p.dir / "model.obj", p.dir / "ours.glb", error)) return p.sameWork = error, p;
        if (!AssimpAlone(p.dir / "local.obj", p.dir / "assimp.glb")) return p.sameWork = "Assimp alone failed", p;
        const std::string ours = Contents(p.dir / "ours.glb"), theirs = Contents(p.dir / "assimp.glb");
        std::fprintf(stderr, "ours:   %s\nAssimp: %s\n", ours.c_str(), theirs.c_str());
        if (ours != theirs || ours.find(" 20 textures of 82080 bytes") == std::string::npos)
            p.sameWork = "the outputs differ: " + ours + " against " + theirs;
        return p;
    }();
    return prepared;
}

bool Ready(benchmark::State& state) {
    if (Folder().sameWork.empty()) return true;
    state.SkipWithError(Folder().sameWork.c_str());
    return false;
}

void BM_Convert_quillmoor(benchmark::State& state) {
    if (!Ready(state)) return;
    const fs::path source = Folder().dir / "model.obj", output = Folder().dir / "ours.glb";
    for (auto _ : state) {
        std::string error;
        if (!kx::ConvertWithAssimp(source, output, error)) state.SkipWithError(error.c_str());
    }
    state.counters["MB out"] = static_cast<double>(fs::file_size(output)) / 1e6;
}

void BM_Convert_assimp(benchmark::State& state) {
    if (!Ready(state)) return;
    const fs::path source = Folder().dir / "local.obj", output = Folder().dir / "assimp.glb";
    for (auto _ : state)
        if (!AssimpAlone(source, output)) state.SkipWithError("Assimp alone failed");
    state.counters["MB out"] = static_cast<double>(fs::file_size(output)) / 1e6;
}

void RunAssimpCommand(benchmark::State& state, const std::string& options) {
    if (std::system("command -v assimp > /dev/null 2>&1") != 0) {
        state.SkipWithError("assimp-utils isn't installed");
        return;
    }
    const std::string command =
        "cd '" + Folder().dir.string() + "' && assimp export model.obj command.glb" + options + " > /dev/null 2>&1";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("assimp export failed");
    state.counters["MB out"] = static_cast<double>(fs::file_size(Folder().dir / "command.glb")) / 1e6;
}

void BM_Convert_command(benchmark::State& state) { RunAssimpCommand(state, ""); }
void BM_Convert_command_same_steps(benchmark::State& state) {
    RunAssimpCommand(state, " -cts -jiv -tri -gsn -lbw -vds -icl -sbpt -fid -guv");
}

}  // namespace

BENCHMARK(BM_Convert_quillmoor)->Name("Convert/quillmoor")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Convert_assimp)->Name("Convert/assimp")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Convert_command)->Name("Convert/command")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Convert_command_same_steps)->Name("Convert/command_same_steps")->Unit(benchmark::kMillisecond)->Iterations(3);
