#pragma once
// Small binary glTF files made in the test, as an exporter writes them: triangle meshes in
// named materials, nodes with extras and children, lamps; written as .glb bytes, and prepared
// as the loader prepares a level file.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scene/Gltf.h"
#include "scene/Loader.h"

namespace kx::test {

class GlbMaker {
public:
    // A mesh of `triangles` triangles (a list without indices, side by side along x) in a
    // material of that name and colour; its index.
    int Mesh(const std::string& material, int triangles = 1, const std::vector<float>& color = {1, 1, 1, 1}) {
        const std::size_t offset = bin_.size();
        for (int t = 0; t < triangles; ++t) {
            const float x = static_cast<float>(t);
            const float p[9] = {x, 0.0f, 0.0f, x + 1.0f, 0.0f, 0.0f, x, 1.0f, 0.0f};
            Append(p, sizeof p);
        }
        const int view = static_cast<int>(doc_["bufferViews"].size());
        doc_["bufferViews"].push_back({{"buffer", 0}, {"byteOffset", offset}, {"byteLength", bin_.size() - offset}});
        const int accessor = static_cast<int>(doc_["accessors"].size());
        doc_["accessors"].push_back({{"bufferView", view}, {"componentType", 5126}, {"count", 3 * triangles},
                                     {"type", "VEC3"}, {"min", {0, 0, 0}}, {"max", {triangles, 1, 0}}});
        const int mesh = static_cast<int>(doc_["meshes"].size());
        doc_["meshes"].push_back({{"primitives", nlohmann::json::array({{{"attributes", {{"POSITION", accessor}}},
                                                                          {"material", MaterialIndex(material, color)}}})}});
        return mesh;
    }
    // A point lamp of that strength; the index to name in a node's KHR_lights_punctual.
    int Lamp(float intensity) {
        nlohmann::json& lights = doc_["extensions"]["KHR_lights_punctual"]["lights"];
        lights.push_back({{"type", "point"}, {"intensity", intensity}, {"color", {1, 1, 1}}});
        return static_cast<int>(lights.size()) - 1;
    }
    // A node (glTF node JSON: name, mesh, translation, extras, extensions); a root unless a later
    // Child call puts it under another.
    int Node(nlohmann::json node) {
        doc_["nodes"].push_back(std::move(node));
        const int index = static_cast<int>(doc_["nodes"].size()) - 1;
        roots_.push_back(index);
        return index;
    }
    void Child(int parent, int child) {
        doc_["nodes"][parent]["children"].push_back(child);
        std::erase(roots_, child);
    }

    std::vector<uint8_t> Bytes() const {
        nlohmann::json doc = doc_;
        doc["asset"] = {{"version", "2.0"}};
        doc["scenes"] = nlohmann::json::array({{{"nodes", roots_}}});
        doc["scene"] = 0;
        std::vector<uint8_t> bin = bin_;
        bin.resize((bin.size() + 3) & ~std::size_t(3), 0);
        doc["buffers"] = nlohmann::json::array({{{"byteLength", bin.size()}}});
        if (doc["extensions"].is_null()) doc.erase("extensions");
        else doc["extensionsUsed"] = {"KHR_lights_punctual"};
        std::string text = doc.dump();
        text.resize((text.size() + 3) & ~std::size_t(3), ' ');
        std::vector<uint8_t> out;
        const uint32_t total = static_cast<uint32_t>(12 + 8 + text.size() + 8 + bin.size());
        Word(out, 0x46546C67u);
        Word(out, 2);
        Word(out, total);
        Word(out, static_cast<uint32_t>(text.size()));
        Word(out, 0x4E4F534Au);
        out.insert(out.end(), text.begin(), text.end());
        Word(out, static_cast<uint32_t>(bin.size()));
        Word(out, 0x004E4942u);
        out.insert(out.end(), bin.begin(), bin.end());
        return out;
    }
    // Written into the folder and prepared there (the file stays for the test's folder to remove).
    std::shared_ptr<PreparedGltf> Prepare(const std::filesystem::path& folder, const std::string& name = "made.glb") const {
        const std::filesystem::path path = folder / name;
        const std::vector<uint8_t> bytes = Bytes();
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return PrepareGltf(path.string());
    }

private:
    // One material a name, as an exporter shares it between meshes.
    int MaterialIndex(const std::string& name, const std::vector<float>& color) {
        nlohmann::json& materials = doc_["materials"];
        for (std::size_t i = 0; i < materials.size(); ++i)
            if (materials[i]["name"] == name) return static_cast<int>(i);
        materials.push_back({{"name", name}, {"pbrMetallicRoughness", {{"baseColorFactor", color}}}});
        return static_cast<int>(materials.size()) - 1;
    }
    void Append(const void* data, std::size_t size) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        bin_.insert(bin_.end(), bytes, bytes + size);
    }
    static void Word(std::vector<uint8_t>& out, uint32_t value) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }

    nlohmann::json doc_ = {{"bufferViews", nlohmann::json::array()}, {"accessors", nlohmann::json::array()},
                           {"materials", nlohmann::json::array()}, {"meshes", nlohmann::json::array()},
                           {"nodes", nlohmann::json::array()}};
    std::vector<uint8_t> bin_;
    std::vector<int> roots_;
};

} // namespace kx::test
