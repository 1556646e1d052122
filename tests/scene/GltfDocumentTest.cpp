// The glTF file layer: the document read out of a .glb or .gltf file, its buffers where the file
// holds them, glTF's defaults for what a file leaves out, and files refused with the reason.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Base64Text.h"
#include "scene/GltfDocument.h"
#include "scene/GltfParse.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Three corners of three floats, 36 bytes in all; the sizes in the tests below are measured
// against this number.
const std::vector<uint8_t> kTriangle = [] {
    const float positions[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    std::vector<uint8_t> bytes(sizeof positions);
    std::memcpy(bytes.data(), positions, sizeof positions);
    return bytes;
}();

// Wraps the caller's buffer entry in a small complete document. The view and the accessor stay at
// 36 bytes, three vectors of 12, whatever the buffer says of itself, so a test can make the buffer
// alone wrong.
json TriangleDoc(json buffer) {
    json doc;
    doc["asset"] = {{"version", "2.0"}};
    // json::array is spelled out because nlohmann decides from the contents what a bare brace list
    // becomes, and a list of one element can end up as the element itself.
    doc["buffers"] = json::array({std::move(buffer)});
    doc["bufferViews"] = json::array({{{"buffer", 0}, {"byteLength", 36}}});
    doc["accessors"] = json::array({{{"bufferView", 0}, {"componentType", 5126}, {"count", 3}, {"type", "VEC3"}}});
    doc["meshes"] = json::array({{{"primitives", json::array({{{"attributes", {{"POSITION", 0}}}}})}}});
    doc["nodes"] = json::array({{{"mesh", 0}}});
    return doc;
}

// Lowest byte first, as the binary format wants it on any machine: 2 becomes 02 00 00 00.
void PutU32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// A binary file: header, the JSON chunk padded with spaces, then the binary chunk (its length
// field as given, so a test can make it lie).
std::string Glb(const json& doc, const std::vector<uint8_t>& bin, uint32_t binLength) {
    std::string text = doc.dump();
    while (text.size() % 4) text.push_back(' ');
    std::string out = "glTF";
    PutU32(out, 2);
    // The total counts the bytes really there: 12 of header, 8 in front of each chunk, and both
    // chunks. It doesn't use `binLength`, so a false length spoils the chunk's field and not the
    // header's.
    PutU32(out, static_cast<uint32_t>(12 + 8 + text.size() + 8 + bin.size()));
    PutU32(out, static_cast<uint32_t>(text.size()));
    out += "JSON" + text;
    PutU32(out, binLength);
    // The length is given because a string made from the literal alone would stop at its zero
    // byte.
    out += std::string("BIN\0", 4);
    out.append(bin.begin(), bin.end());
    return out;
}

class GltfDocumentTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Named after the running test, so tests running side by side don't share files.
        dir = fs::temp_directory_path() /
              ("kx_gltfdoc_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    // The stream is a temporary and closes at the end of its statement, so the bytes are on disk
    // before the path is handed to the parser. Binary mode keeps them unchanged.
    std::string Write(const std::string& name, const std::string& bytes) {
        const fs::path p = dir / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p.string();
    }
    fs::path dir;
};

TEST_F(GltfDocumentTest, TheBinaryChunkIsTheFirstBufferWhereTheFileHoldsIt) {
    std::vector<uint8_t> bin = kTriangle;
    bin.resize(40, 0xEE);  // padding past what the buffer says it holds
    // The chunk says 40 bytes and the buffer 36; the buffer's own number has to win, or the
    // padding would count as data.
    const kx::GltfParseResult parsed = kx::ParseGltf(Write("tri.glb", Glb(TriangleDoc({{"byteLength", 36}}), bin, 40)));
    ASSERT_NE(parsed.model, nullptr) << parsed.reason;
    const kx::gltf::Buffer& buffer = parsed.model->buffers.at(0);
    // A buffer holds its bytes either in `data` or in place within the file's bytes. Bytes() and
    // Size() answer for the in-place kind too, so readers should go through them and not through
    // `data`.
    EXPECT_NE(buffer.in_place, nullptr);
    EXPECT_TRUE(buffer.data.empty()) << "no copy of the chunk";
    ASSERT_EQ(buffer.Size(), 36u) << "only the bytes the buffer says it has";
    EXPECT_EQ(std::memcmp(buffer.Bytes(), kTriangle.data(), 36), 0);
    EXPECT_EQ(parsed.model->accessors.at(0).type, kx::gltf::kTypeVec3);
}

TEST_F(GltfDocumentTest, BrokenLayoutsAndBuffersAreRefusedWithTheReason) {
    // A buffer without a uri. In a binary file the chunk supplies its bytes; in a .gltf file the
    // same entry names no data.
    const json inBin = {{"byteLength", 36}};
    // The brackets balance, so the text is valid JSON and its depth of 200 is the one thing to
    // refuse.
    std::string deep(200, '[');
    deep += std::string(200, ']');
    struct Case {
        // Serves as the file's name on disk as well as the label in a failure message.
        const char* name;
        std::string bytes;
        kx::GltfParseError error;
        const char* reason;
    };
    // Layout and JSON faults report Parse, faults in a buffer's bytes report Buffers. The first
    // file has 15 bytes, fewer than the 20 that the header and the first chunk's head take; its
    // length is given so that the zero bytes stay in. The second is cut at 30, which leaves 10
    // bytes of a longer JSON chunk.
    const Case cases[] = {
        {"header cut short.glb", std::string("glTF\x02\0\0\0garbage", 15), kx::GltfParseError::Parse,
         "the binary header is cut short"},
        {"json past the end.glb", Glb(TriangleDoc(inBin), kTriangle, 36).substr(0, 30), kx::GltfParseError::Parse,
         "the JSON chunk runs past the end of the file"},
        {"bin past the end.glb", Glb(TriangleDoc(inBin), kTriangle, 400), kx::GltfParseError::Parse,
         "the binary chunk runs past the end of the file"},
        {"not an object.gltf", "[1, 2]", kx::GltfParseError::Parse, "its JSON is not an object"},
        {"too deep.gltf", deep, kx::GltfParseError::Parse, "its JSON is nested more than 100 deep"},
        {"buffer past the chunk.glb", Glb(TriangleDoc({{"byteLength", 100}}), kTriangle, 36),
         kx::GltfParseError::Buffers, "buffer 0 says it holds 100 bytes; it has 36"},
        {"no data.gltf", TriangleDoc(inBin).dump(), kx::GltfParseError::Buffers, "buffer 0 names no data"},
        {"second buffer in a binary file.glb",
         [&] {
             json doc = TriangleDoc(inBin);
             // The binary chunk stands in for the first buffer only, so a second one without a uri
             // has nothing to read.
             doc["buffers"].push_back({{"byteLength", 4}});
             return Glb(doc, kTriangle, 36);
         }(),
         kx::GltfParseError::Buffers, "buffer 1 names no data"},
        {"not base64.gltf", TriangleDoc({{"byteLength", 3}, {"uri", "data:application/octet-stream,abc"}}).dump(),
         kx::GltfParseError::Buffers, "buffer 0: its data URI isn't base64 data"},
        {"short data.gltf",
         TriangleDoc({{"byteLength", 40},
                      {"uri", "data:application/gltf-buffer;base64," + scenetest::Base64(kTriangle)}})
             .dump(),
         kx::GltfParseError::Buffers, "buffer 0 says it holds 40 bytes; it has 36"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const kx::GltfParseResult parsed = kx::ParseGltf(Write(c.name, c.bytes));
        // A refused file yields no model at all, so callers can test the pointer and never meet a
        // half-read document.
        EXPECT_EQ(parsed.model, nullptr);
        EXPECT_EQ(parsed.error, c.error);
        // The whole text is compared, with the buffer's index and both sizes in it, so rewording a
        // message means changing it here too.
        EXPECT_EQ(parsed.reason, c.reason);
    }
}

// What a file leaves out, or gives a value of the wrong type, reads as glTF's default; indices
// past the int range name nothing, and a list with one wrong element is left out whole.
TEST_F(GltfDocumentTest, MissingAndMistypedValuesTakeGltfDefaults) {
    json doc = TriangleDoc({{"byteLength", 36}, {"uri", "data:application/octet-stream;base64," +
                                                             scenetest::Base64(kTriangle)}});
    // The first material has the metallic-roughness object with a text for a number in it, and a
    // null cutoff. The second has no such object, and its colour list has one bad element.
    doc["materials"] = json::array({{{"pbrMetallicRoughness", {{"metallicFactor", "high"}}}, {"alphaCutoff", nullptr}},
                                    {{"doubleSided", true}, {"emissiveFactor", {1, "x", 0}}}});
    doc["samplers"] = json::array({json::object()});
    // This becomes accessor 1, with an unknown type, a negative count and no component type.
    doc["accessors"].push_back({{"type", "VEC5"}, {"count", -3}});
    // This becomes node 1. Its mesh is a float, and its skin and camera are integers too large for
    // an int in either direction.
    doc["nodes"].push_back({{"mesh", 1e20}, {"skin", 99999999999LL}, {"camera", -99999999999LL}, {"children", {0, "x"}}});
    doc["animations"] = json::array({{{"samplers", json::array({{{"input", 0}, {"output", 0}}})}}});
    doc["extensions"] = {{"KHR_lights_punctual", {{"lights", json::array({{{"type", "spot"}}, "junk"})}}}};
    const kx::GltfParseResult parsed = kx::ParseGltf(Write("defaults.gltf", doc.dump()));
    ASSERT_NE(parsed.model, nullptr) << parsed.reason;
    const kx::gltf::Model& m = *parsed.model;

    // The model fills in defaults either way, so this list is what still tells a material that had
    // the object (1) from one that didn't (0).
    EXPECT_EQ(parsed.facts.material_has_pbr, (std::vector<char>{1, 0}));
    const kx::gltf::Material& first = m.materials.at(0);
    EXPECT_EQ(first.pbr_metallic_roughness.metallic_factor, 1.0);
    EXPECT_EQ(first.pbr_metallic_roughness.base_color_factor, (std::vector<double>{1, 1, 1, 1}));
    EXPECT_EQ(first.alpha_cutoff, 0.5);
    EXPECT_EQ(first.alpha_mode, "OPAQUE");
    EXPECT_EQ(first.normal_texture.scale, 1.0);
    EXPECT_EQ(first.pbr_metallic_roughness.base_color_texture.index, -1);
    EXPECT_TRUE(m.materials.at(1).double_sided);
    // The good elements 1 and 0 are not kept: the result is the default and not (1, 0, 0).
    EXPECT_EQ(m.materials.at(1).emissive_factor, (std::vector<double>{0, 0, 0}));

    EXPECT_EQ(m.samplers.at(0).wrap_s, kx::gltf::kWrapRepeat);
    // glTF sets no default filter, so -1 stands for none given, unlike the wrap mode above, which
    // has a default.
    EXPECT_EQ(m.samplers.at(0).min_filter, -1);
    EXPECT_EQ(m.meshes.at(0).primitives.at(0).mode, kx::gltf::kModeTriangles);
    EXPECT_EQ(m.meshes.at(0).primitives.at(0).indices, -1);
    EXPECT_EQ(m.accessors.at(1).type, -1);
    // The count is unsigned, where -3 would wrap round to a huge number; it reads as 0.
    EXPECT_EQ(m.accessors.at(1).count, 0u);
    EXPECT_EQ(m.accessors.at(1).component_type, -1);

    const kx::gltf::Node& node = m.nodes.at(1);
    EXPECT_EQ(node.mesh, -1) << "a float is no index";
    // Held at the end of the int range. Cutting off the high bits instead could give a small index
    // that names a real skin.
    EXPECT_EQ(node.skin, INT_MAX);
    EXPECT_EQ(node.camera, -INT_MAX);
    EXPECT_TRUE(node.children.empty());

    EXPECT_EQ(m.animations.at(0).samplers.at(0).interpolation, "LINEAR");
    ASSERT_EQ(m.lights.size(), 2u);
    EXPECT_EQ(m.lights[0].type, "spot");
    EXPECT_EQ(m.lights[0].intensity, 1.0);
    // A quarter of pi, glTF's default for the outer cone.
    EXPECT_NEAR(m.lights[0].spot.outer_cone_angle, 0.785398, 1e-6);
    // The bad entry keeps its place as a light without a type, so the indices of lights after it
    // would not shift.
    EXPECT_EQ(m.lights[1].type, "");
    EXPECT_EQ(m.buffers.at(0).Size(), 36u);
}

} // namespace
