/*
 * Builds a glTF document in memory, as JSON plus one block of bytes, and writes it as text or
 * binary according to the file's extension. WriteModel computes the vertex, joint and clip arrays
 * and passes each to a Buffer, which packs the bytes and returns an accessor index; those indices
 * tie the mesh, skin and animations to their data. The buffer may be finished only after the last
 * array is added, because its length is recorded then, and the JSON may be dumped only after that.
 * Node numbers are fixed by order: Figure, Body, Head, Tail, then the bones.
 */
#pragma once
// A skinned model written as a glTF file for the crowd tests and benchmarks: a grid of
// triangles skinned to a "Head" joint (some vertices name a joint past the skin), a "Tail"
// joint, a material with a base colour, and clips that lift the head. With more joints, every
// vertex is shared by two neighbouring joints of the row.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace crowdtest {

// Columns and rows must be at least 1, since the vertex positions divide by them. The defaults
// give 66 vertices and 100 triangles. Fewer than two joints still yields Head and Tail. Each clip
// is a name and its length in seconds.
struct ModelSpec {
    int columns = 10, rows = 5;            // quads of the grid: 2 x columns x rows triangles
    float facing_degrees = 0.0f;           // the head stands this far round from +z
    int joints = 2;                        // Head, Tail, then a row of "Bone" joints
    std::vector<std::pair<std::string, float>> clips = {{"Idle", 1.0f}, {"Walk", 1.0f}};
};

// Three bytes become four characters of six bits each: 77, 97, 110 split into 19, 22, 5, 46 and
// give "TWFu". One or two bytes left over are filled up with zero bits and marked with "=", so 77
// alone gives "TQ==". Empty input gives an empty string.
inline std::string Base64(const std::vector<uint8_t>& in) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // The sum is on the left because `in.size() - 2` would wrap round for inputs shorter than two
    // bytes.
    for (; i + 2 < in.size(); i += 3) {
        const uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        for (int s = 18; s >= 0; s -= 6) out += k[(v >> s) & 63];
    }
    if (i + 1 == in.size()) {
        const uint32_t v = in[i] << 16;
        out += k[(v >> 18) & 63];
        out += k[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        const uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
        out += k[(v >> 18) & 63];
        out += k[(v >> 12) & 63];
        out += k[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// The class holds only the bytes; views and accessors go into the document passed in. All calls on
// one Buffer therefore need the same document, or the returned indices and offsets won't match.
class Buffer {
public:
    // Appends the values as one accessor; its index.
    template <class T>
    int Add(nlohmann::json& doc, const std::vector<T>& values, int componentType, const char* type, size_t count,
            const nlohmann::json& extra = nlohmann::json::object()) {
        while (bytes_.size() % 4) bytes_.push_back(0);
        // The offset is taken after padding to a multiple of 4, as glTF wants accessor data
        // aligned to its component size. With 6 bytes stored, the next array starts at 8.
        const size_t offset = bytes_.size();
        bytes_.resize(offset + values.size() * sizeof(T));
        std::memcpy(bytes_.data() + offset, values.data(), values.size() * sizeof(T));
        doc["bufferViews"].push_back({{"buffer", 0}, {"byteOffset", offset}, {"byteLength", values.size() * sizeof(T)}});
        // `count` is in elements and not in single values: 66 VEC3 positions are 198 floats. The
        // view index is that of the view pushed just above.
        nlohmann::json a = {{"bufferView", doc["bufferViews"].size() - 1},
                            {"componentType", componentType},
                            {"count", count},
                            {"type", type}};
        // Merges in optional keys, used here for the min and max that glTF requires on positions
        // and on animation times.
        a.update(extra);
        doc["accessors"].push_back(a);
        return static_cast<int>(doc["accessors"].size()) - 1;
    }
    // The buffer inline (a .gltf); for a .glb, `binary` receives it and the buffer has no uri.
    void Finish(nlohmann::json& doc, std::vector<uint8_t>* binary = nullptr) const {
        // The copy is padded before its size is recorded, so `byteLength` agrees with the chunk
        // written to the file. A buffer without a uri refers to the binary chunk of a .glb.
        if (binary) {
            *binary = bytes_;
            while (binary->size() % 4) binary->push_back(0);
            doc["buffers"] = nlohmann::json::array({{{"byteLength", binary->size()}}});
            return;
        }
        doc["buffers"] = nlohmann::json::array(
            {{{"byteLength", bytes_.size()}, {"uri", "data:application/octet-stream;base64," + Base64(bytes_)}}});
    }

private:
    std::vector<uint8_t> bytes_;
};

// Returns the path as a string. Only the exact extension ".glb" gives a binary file; every other
// one gets JSON with the buffer inline.
inline std::string WriteModel(const std::filesystem::path& file, const ModelSpec& spec) {
    using nlohmann::json;
    json doc;
    doc["asset"] = {{"version", "2.0"}};
    doc["bufferViews"] = json::array();
    doc["accessors"] = json::array();
    Buffer buffer;

    std::vector<float> positions, normals, weights;
    std::vector<uint16_t> joints;
    std::vector<uint32_t> indices;
    const int cols = spec.columns, rows = spec.rows;
    // Both loops include their upper bound, since a grid of quads has one more vertex than quads
    // along each side: 10 by 5 quads need 11 by 6 vertices.
    for (int r = 0; r <= rows; ++r)
        for (int c = 0; c <= cols; ++c) {
            const float x = static_cast<float>(c) / static_cast<float>(cols) - 0.5f;
            const float y = 1.6f * static_cast<float>(r) / static_cast<float>(rows);
            positions.insert(positions.end(), {x, y, 0.02f * std::sin(7.0f * x + 3.0f * y)});
            normals.insert(normals.end(), {0.0f, 0.0f, 1.0f});
            if (spec.joints <= 2) {
                // Every seventh vertex names joint 7 of a two-joint skin: it counts as the last.
                joints.insert(joints.end(), {static_cast<uint16_t>((c + r) % 7 == 0 ? 7 : 0), 0, 0, 0});
                weights.insert(weights.end(), {1.0f, 0.0f, 0.0f, 0.0f});
            } else {
                // The second joint wraps round at the end of the row. With 5 joints and 10
                // columns, the vertex at c = 4, r = 1 gets 14 % 5 = 4 and is shared with joint 0.
                // The weights 0.6 and 0.4 add up to 1, as skinning needs.
                const uint16_t j = static_cast<uint16_t>((c + r * cols) % spec.joints);
                joints.insert(joints.end(), {j, static_cast<uint16_t>((j + 1) % spec.joints), 0, 0});
                weights.insert(weights.end(), {0.6f, 0.4f, 0.0f, 0.0f});
            }
        }
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            // A row holds cols + 1 vertices, so the vertex above is that many further on. With 10
            // columns, r = 1 and c = 2 give a = 13, b = 14, d = 24, e = 25. Both triangles run
            // counter-clockwise seen from +z, in agreement with the normals.
            const uint32_t a = static_cast<uint32_t>(r * (cols + 1) + c), b = a + 1,
                           d = a + static_cast<uint32_t>(cols + 1), e = d + 1;
            indices.insert(indices.end(), {a, b, e, a, e, d});
        }
    const size_t n = positions.size() / 3;
    // The bounds are written by hand and must enclose the grid: x within 0.5, y from 0 to 1.6, and
    // a ripple in z of at most 0.02. The component code must fit the vector's element type, here
    // 5126 for float, as Add has no check for it.
    const int pos = buffer.Add(doc, positions, 5126, "VEC3", n, {{"min", {-0.5, 0.0, -0.05}}, {"max", {0.5, 1.6, 0.05}}});
    const int nor = buffer.Add(doc, normals, 5126, "VEC3", n);
    const int jo = buffer.Add(doc, joints, 5123, "VEC4", n);
    const int we = buffer.Add(doc, weights, 5126, "VEC4", n);
    const int ind = buffer.Add(doc, indices, 5125, "SCALAR", indices.size());

    const float a = spec.facing_degrees * 3.14159265f / 180.0f;
    // At 0 degrees the head is at (0, 1.6, 0.5), at 90 degrees at (0.5, 1.6, 0). Only its place
    // shows the facing, as no joint is rotated.
    const std::vector<float> head = {0.5f * std::sin(a), 1.6f, 0.5f * std::cos(a)};
    const std::vector<float> tail = {0.0f, 1.0f, 0.0f};
    std::vector<std::vector<float>> places = {head, tail};
    for (int j = 2; j < spec.joints; ++j) places.push_back({0.02f * static_cast<float>(j), 1.2f, 0.0f});
    std::vector<float> ibm;
    // Each matrix moves by the negative of the joint's place and is stored column by column, so
    // the translation comes last. The joints hang directly under the unmoved root, so at rest the
    // two cancel and the mesh keeps its shape.
    for (const auto& t : places) ibm.insert(ibm.end(), {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -t[0], -t[1], -t[2], 1});
    const int ibmAccessor = buffer.Add(doc, ibm, 5126, "MAT4", places.size());

    doc["materials"] = json::array({{{"name", "Skin"}, {"pbrMetallicRoughness", {{"baseColorFactor", {0.5, 0.6, 0.7, 1.0}}}}}});
    doc["meshes"] = json::array({{{"primitives", json::array({{{"attributes",
                                                                 {{"POSITION", pos}, {"NORMAL", nor}, {"JOINTS_0", jo},
                                                                  {"WEIGHTS_0", we}}},
                                                                {"indices", ind},
                                                                {"material", 0}}})}}});
    // The root's children start with node 1, the body; the joints are appended in the loop.
    json jointNodes = json::array(), children = json::array({1});
    doc["nodes"] = json::array({{{"name", "Figure"}}, {{"name", "Body"}, {"mesh", 0}, {"skin", 0}}});
    for (size_t j = 0; j < places.size(); ++j) {
        const char* name = j == 0 ? "Head" : (j == 1 ? "Tail" : nullptr);
        doc["nodes"].push_back({{"name", name ? std::string(name) : "Bone" + std::to_string(j)}, {"translation", places[j]}});
        // Joint j is node 2 + j because Figure and Body take the first two places. Inserting a
        // node before them would shift the skin, the root's children and the animation target.
        jointNodes.push_back(2 + j);
        children.push_back(2 + j);
    }
    doc["nodes"][0]["children"] = children;
    doc["skins"] = json::array({{{"joints", jointNodes}, {"inverseBindMatrices", ibmAccessor}}});
    doc["animations"] = json::array();
    for (const auto& [name, duration] : spec.clips) {
        const int in = buffer.Add(doc, std::vector<float>{0.0f, duration}, 5126, "SCALAR", 2,
                                  {{"min", {0.0}}, {"max", {duration}}});
        // Two keys raise the head by 0.2 m over the clip and leave x and z alone. The channel
        // targets node 2, the head, so the other joints stand still.
        const int out = buffer.Add(doc, std::vector<float>{head[0], head[1], head[2], head[0], head[1] + 0.2f, head[2]},
                                   5126, "VEC3", 2);
        doc["animations"].push_back({{"name", name},
                                     {"samplers", json::array({{{"input", in}, {"output", out}}})},
                                     {"channels", json::array({{{"sampler", 0},
                                                                {"target", {{"node", 2}, {"path", "translation"}}}}})}});
    }
    doc["scenes"] = json::array({{{"nodes", {0}}}});
    doc["scene"] = 0;
    if (file.extension() != ".glb") {
        buffer.Finish(doc);
        // The stream is a temporary and closes at the end of this statement, so the file is
        // complete before the path is returned.
        std::ofstream(file, std::ios::binary) << doc.dump();
        return file.string();
    }
    // A binary file as exporters write them: the header, the JSON chunk, the buffer's chunk.
    std::vector<uint8_t> bin;
    // This must come before the dump, since it adds the "buffers" entry to the document.
    buffer.Finish(doc, &bin);
    // The text is padded with spaces, which JSON ignores, so that the chunk's length is a multiple
    // of 4 as the binary format requires.
    std::string text = doc.dump();
    while (text.size() % 4) text += ' ';
    auto word = [](std::ofstream& out, uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    std::ofstream out(file, std::ios::binary);
    word(out, 0x46546C67u);
    word(out, 2);
    // The total counts the 12-byte header and 8 bytes in front of each chunk. Text of 1000 bytes
    // and a buffer of 2000 give 12 + 8 + 1000 + 8 + 2000 = 3028.
    word(out, static_cast<uint32_t>(12 + 8 + text.size() + 8 + bin.size()));
    word(out, static_cast<uint32_t>(text.size()));
    word(out, 0x4E4F534Au);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Each chunk is its length, its type and then its data, and the JSON chunk has to come first.
    word(out, static_cast<uint32_t>(bin.size()));
    word(out, 0x004E4942u);
    out.write(reinterpret_cast<const char*>(bin.data()), static_cast<std::streamsize>(bin.size()));
    return file.string();
}

} // namespace crowdtest
