#pragma once
// The floor of a level load, for the benchmarks that time one: the whole file read into memory,
// tinygltf's parser (its implementation compiled into each benchmark program that includes this,
// from its one source file) with
// images decoded by stb_image to four channels, as the engine asks.
#include <cstdio>
#include <string>
#include <vector>

#include <stb_image.h>

// Images decoded by the callback below, no file access.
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

namespace gltffloor {

inline std::vector<unsigned char> ReadWhole(const std::string& path) {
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

inline bool DecodeWithStb(tinygltf::Image* image, const int, std::string*, std::string*, int, int,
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

// The file read and parsed, its images decoded; false with the parser's reason in `err`.
inline bool ParseWhole(const std::string& path, tinygltf::Model& model, std::string& err) {
    const std::vector<unsigned char> bytes = ReadWhole(path);
    tinygltf::TinyGLTF parser;
    parser.SetImageLoader(&DecodeWithStb, nullptr);
    std::string warn;
    return !bytes.empty() &&
           parser.LoadBinaryFromMemory(&model, &err, &warn, bytes.data(), static_cast<unsigned>(bytes.size()));
}

} // namespace gltffloor
