// Loading a level against the floor of the same work: the floor reads the file, parses it with
// tinygltf and decodes its images with stb_image (four channels, as the engine asks); the engine
// loads it into a fresh scene with images decoded on the CPU (no OpenGL context, not a headless
// run), and drops it again. Both run in this process, one after the other, on Blender-made
// levels of 100k, 1M and 2M triangles with a 1024 x 1024 texture ("bench_levels" makes them).
//
//   cmake --build build-bench --target bench_levels bench_LevelLoadBench
//   bench/ratios.py build-bench/bench/bench_LevelLoadBench quillmoor floor
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <stb_image.h>

#include "render/RenderFlags.h"
#include "scene/Gltf.h"
#include "scene/Scene.h"

// The floor's parser, compiled here alone: images decoded by the callback below, no file access.
#define TINYGLTF_IMPLEMENTATION
#define TINYGLTF_NO_STB_IMAGE
#define TINYGLTF_NO_STB_IMAGE_WRITE
#define TINYGLTF_NO_EXTERNAL_IMAGE
#define TINYGLTF_NO_FS
#define TINYGLTF_NO_INCLUDE_STB_IMAGE
#define TINYGLTF_NO_INCLUDE_STB_IMAGE_WRITE
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <fstream>  // the writer needs it even without the default file functions
#include <tiny_gltf.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

namespace fs = std::filesystem;

std::string LevelsFolder() {
    if (const char* folder = std::getenv("KX_LOAD_LEVELS")) return folder;
    return KX_BENCH_LEVELS_DIR;
}

std::vector<unsigned char> ReadWhole(const std::string& path) {
    std::vector<unsigned char> bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        std::fseek(f, 0, SEEK_END);
        bytes.resize(static_cast<size_t>(std::ftell(f)));
        std::fseek(f, 0, SEEK_SET);
        if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) bytes.clear();
        std::fclose(f);
    }
    return bytes;
}

bool DecodeWithStb(tinygltf::Image* image, const int, std::string*, std::string*, int, int,
                   const unsigned char* bytes, int size, void*) {
    int w = 0, h = 0, channels = 0;
    stbi_uc* pixels = stbi_load_from_memory(bytes, size, &w, &h, &channels, 4);
    if (!pixels) return false;
    image->width = w;
    image->height = h;
    image->component = 4;
    image->bits = 8;
    image->image.assign(pixels, pixels + size_t(w) * size_t(h) * 4);
    stbi_image_free(pixels);
    return true;
}

void Floor(benchmark::State& state, const std::string& path) {
    for (auto _ : state) {
        const std::vector<unsigned char> bytes = ReadWhole(path);
        tinygltf::TinyGLTF parser;
        parser.SetImageLoader(&DecodeWithStb, nullptr);
        tinygltf::Model model;
        std::string err, warn;
        if (bytes.empty() || !parser.LoadBinaryFromMemory(&model, &err, &warn, bytes.data(),
                                                          static_cast<unsigned>(bytes.size()))) {
            state.SkipWithError(("the floor can't parse " + path + ": " + err).c_str());
            break;
        }
        benchmark::DoNotOptimize(model.images.data());
    }
}

void Engine(benchmark::State& state, const std::string& path) {
    kx::GlRendererActive = false;  // no context here: pixels stay on the CPU
    kx::HeadlessRun = false;       // images are decoded, as a run that draws decodes them
    for (auto _ : state) {
        kx::Scene scene;
        if (!kx::LoadLevel(scene, path)) {
            state.SkipWithError(("the engine can't load " + path).c_str());
            break;
        }
        benchmark::DoNotOptimize(&scene);
    }
}

const int registered = [] {
    for (const char* size : {"100k", "1M", "2M"}) {
        const std::string path = (fs::path(LevelsFolder()) / (std::string("level_") + size + ".glb")).string();
        auto floor = benchmark::RegisterBenchmark((std::string("level/floor/") + size).c_str(),
                                                  [path](benchmark::State& s) { Floor(s, path); });
        auto engine = benchmark::RegisterBenchmark((std::string("level/quillmoor/") + size).c_str(),
                                                   [path](benchmark::State& s) { Engine(s, path); });
        for (auto* b : {floor, engine}) b->Unit(benchmark::kMillisecond);
    }
    return 0;
}();

} // namespace
