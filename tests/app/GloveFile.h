/*
 * Builds a skeleton as a flat list of nodes and writes it as one binary glTF file. AddGloveSide
 * appends a hand and its finger chains, then WriteGlove turns the list into JSON followed by a
 * buffer with one triangle. A node is known by its position in the list, so nodes are only
 * appended, a parent before its children.
 */
#pragma once
// A hands model written for the tests: named nodes in a tree, some with a one-triangle mesh.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kx {
namespace vrtest {

struct GloveNode {
    std::string name;
    int parent = -1;            // index of an earlier node; -1: a root
    float at[3] = {0, 0, 0};    // local translation
    bool mesh = false;
};

// Nodes name their parent but glTF lists children, so the whole list is searched for each node.
// Parents -1, 0, 0 give the scene root [0] and node 0 the children [1,2].
inline void WriteGlove(const std::filesystem::path& path, const std::vector<GloveNode>& nodes) {
    std::string json = R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[)";
    bool first = true;
    for (size_t i = 0; i < nodes.size(); ++i)
        if (nodes[i].parent < 0) json += (first ? "" : ",") + std::to_string(i), first = false;
    json += "]}],\"nodes\":[";
    for (size_t i = 0; i < nodes.size(); ++i) {
        const GloveNode& n = nodes[i];
        json += (i ? ",{" : "{") + std::string("\"name\":\"") + n.name + "\",\"translation\":[" + std::to_string(n.at[0]) +
                "," + std::to_string(n.at[1]) + "," + std::to_string(n.at[2]) + "]";
        if (n.mesh) json += ",\"mesh\":0";
        std::string children;
        for (size_t j = 0; j < nodes.size(); ++j)
            if (nodes[j].parent == int(i)) children += (children.empty() ? "" : ",") + std::to_string(j);
        // glTF allows no empty children array, so a leaf leaves the key out.
        if (!children.empty()) json += ",\"children\":[" + children + "]";
        json += "}";
    }
    json += R"(],"meshes":[{"primitives":[{"attributes":{"POSITION":0},"indices":1}]}],)"
            R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3","min":[0,0,0],"max":[0.02,0.02,0]},)"
            R"({"bufferView":1,"componentType":5123,"count":3,"type":"SCALAR"}],)"
            R"("bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":36},{"buffer":0,"byteOffset":36,"byteLength":6}],)"
            R"("buffers":[{"byteLength":44}]})";
    while (json.size() % 4) json += ' ';
    // Nine floats take 36 bytes and three indices 6; two zero bytes round 42 up to a multiple of
    // 4. The offsets and lengths in the JSON must match this layout.
    std::vector<uint8_t> bin(44, 0);
    const float positions[9] = {0, 0, 0, 0.02f, 0, 0, 0, 0.02f, 0};
    const uint16_t indices[3] = {0, 1, 2};
    std::memcpy(bin.data(), positions, sizeof positions);
    std::memcpy(bin.data() + 36, indices, sizeof indices);
    auto u32 = [](std::ofstream& out, uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    std::ofstream out(path, std::ios::binary);
    u32(out, 0x46546C67u);
    u32(out, 2);
    // Three leading numbers take 12 bytes, and each chunk has 8 before its data. The JSON size
    // already includes its padding.
    u32(out, uint32_t(12 + 8 + json.size() + 8 + bin.size()));
    u32(out, uint32_t(json.size()));
    u32(out, 0x4E4F534Au);
    out.write(json.data(), std::streamsize(json.size()));
    u32(out, uint32_t(bin.size()));
    u32(out, 0x004E4942u);
    out.write(reinterpret_cast<const char*>(bin.data()), std::streamsize(bin.size()));
}

// A hand for one side ("l" or "r"): hand.L with its mesh, and three bones for each finger.
inline void AddGloveSide(std::vector<GloveNode>& nodes, const std::string& side) {
    const int hand = int(nodes.size());
    nodes.push_back({side == "l" ? "hand.L" : "hand.R", -1, {side == "l" ? -0.2f : 0.2f, 0, 0}, true});
    const char* fingers[5] = {"index", "middle", "ring", "pinky", "thumb"};
    for (int f = 0; f < 5; ++f) {
        int parent = hand;
        for (int j = 1; j <= 3; ++j) {
            const int me = int(nodes.size());
            GloveNode n{std::string(fingers[f]) + "_0" + std::to_string(j) + "_" + side, parent};
            // Translations are relative to the parent, so only a finger's first bone is offset
            // sideways, from -0.03 (index) to 0.05 (thumb).
            n.at[0] = j == 1 ? 0.02f * float(f) - 0.03f : 0.0f;
            n.at[1] = j == 1 ? 0.09f : 0.03f;
            n.at[2] = f == 4 && j == 1 ? 0.03f : 0.0f;
            nodes.push_back(n);
            parent = me;
        }
    }
}

} // namespace vrtest
} // namespace kx
