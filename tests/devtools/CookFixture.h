#pragma once
// Small hand-made levels for the cooking tests: a glTF with an embedded picture in a buffer view and
// an external picture under textures/, pictures written as PNG, and a temporary folder per test.
#include <gtest/gtest.h>
#include <stb_image_write.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kx::test {

inline std::vector<uint8_t> SolidPicture(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
    std::vector<uint8_t> px(size_t(w) * size_t(h) * 4);
    for (size_t i = 0; i < px.size(); i += 4) px[i] = r, px[i + 1] = g, px[i + 2] = b, px[i + 3] = a;
    return px;
}

// 5 x 3, dark except its last column (250, 10, ...).
inline std::vector<uint8_t> SolidPictureForTests(int w, int h) {
    std::vector<uint8_t> px = SolidPicture(w, h, 20, 200, 20);
    for (int y = 0; y < h; ++y) px[(size_t(y) * size_t(w) + size_t(w - 1)) * 4] = 250, px[(size_t(y) * size_t(w) + size_t(w - 1)) * 4 + 1] = 10;
    return px;
}

inline std::vector<uint8_t> PngBytes(const std::vector<uint8_t>& rgba, int w, int h) {
    std::vector<uint8_t> out;
    stbi_write_png_to_func(
        [](void* context, void* data, int size) {
            auto* v = static_cast<std::vector<uint8_t>*>(context);
            v->insert(v->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
        },
        &out, w, h, 4, rgba.data(), w * 4);
    return out;
}

inline void WriteBytes(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// One material slot of a fixture level: which glTF key, and which image (0 embedded, 1 external).
struct SlotUse {
    std::string key;  // "base", "mr", "normal", "occlusion", "emissive"
    int image;
};

class CookFolder : public ::testing::Test {
protected:
    void SetUp() override {
        root = std::filesystem::temp_directory_path() /
               ("kx_cook_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    // A level "cook.gltf" with image 0 embedded (a w0 x h0 PNG in cook.bin) and image 1 the file
    // `externalUri` (a 20 x 12 PNG under the level's folder), one material per slot use.
    std::filesystem::path WriteLevel(const std::vector<SlotUse>& slots, const std::string& externalUri = "textures/stone.png",
                                     int w0 = 16, int h0 = 16, const std::string& name = "cook.gltf") {
        const std::vector<uint8_t> embedded = PngBytes(SolidPicture(w0, h0, 230, 20, 20), w0, h0);
        WriteBytes(root / "cook.bin", embedded);
        if (externalUri.rfind("data:", 0) != 0)
            WriteBytes(root / "textures" / "stone.png", PngBytes(SolidPicture(20, 12, 20, 20, 230), 20, 12));
        std::string materials;
        for (size_t i = 0; i < slots.size(); ++i) {
            const std::string tex = "{\"index\":" + std::to_string(slots[i].image) + "}";
            std::string body;
            if (slots[i].key == "base") body = "\"pbrMetallicRoughness\":{\"baseColorTexture\":" + tex + "}";
            if (slots[i].key == "mr") body = "\"pbrMetallicRoughness\":{\"metallicRoughnessTexture\":" + tex + "}";
            if (slots[i].key == "normal") body = "\"normalTexture\":" + tex;
            if (slots[i].key == "occlusion") body = "\"occlusionTexture\":" + tex;
            if (slots[i].key == "emissive") body = "\"emissiveTexture\":" + tex;
            materials += (i ? "," : "") + std::string("{") + body + "}";
        }
        const std::string json = std::string("{\"asset\":{\"version\":\"2.0\"},") +
            "\"buffers\":[{\"uri\":\"cook.bin\",\"byteLength\":" + std::to_string(embedded.size()) + "}]," +
            "\"bufferViews\":[{\"buffer\":0,\"byteLength\":" + std::to_string(embedded.size()) + "}]," +
            "\"images\":[{\"bufferView\":0,\"mimeType\":\"image/png\"},{\"uri\":\"" + externalUri + "\"}]," +
            "\"textures\":[{\"source\":0},{\"source\":1}]," + "\"materials\":[" + materials + "]}";
        const std::filesystem::path level = root / name;
        std::ofstream(level) << json;
        return level;
    }

    std::filesystem::path root;
};

} // namespace kx::test
