// The export of edited clips into a copy of a model's .glb: the animations it adds and replaces,
// the file it writes and loads again, the models and paths it refuses, and the action message
// that hands a clip to the modelling tool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <nlohmann/json.hpp>

#include "ScratchFolder.h"
#include "devtools/ClipExport.h"
#include "scene/AnimationClip.h"
#include "scene/Gltf.h"
#include "scene/GltfAnimations.h"
#include "scene/Scene.h"
#include "scene/components/Transform.h"

namespace kx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Opens in binary so the bytes arrive unchanged. A file that can't be opened gives an empty
// string, not an error, which lets the refusal test compare a missing model before and after.
std::string Slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces whatever the file held. The stream is a temporary, so it is flushed and closed when the
// statement ends, and the next line can already read the file.
void Spit(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

// Copies four bytes in the host's order, which matches a .glb's little-endian fields on a
// little-endian machine. The caller must make sure that at + 4 lies within the string.
uint32_t U32(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

void PutU32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }

// A .glb of that document and binary chunk (left out when `bin` is null), as an exporter writes it.
std::string Glb(const json& doc, const std::string* bin) {
    // The padded length is what goes into the chunk header, so the padding has to come before the
    // sizes are written. Rounding is up to a multiple of 4: 41 characters become 44. Spaces are
    // used because a JSON parser skips them.
    std::string text = doc.dump();
    text.resize((text.size() + 3) & ~size_t(3), ' ');
    std::string data = bin ? *bin : std::string();
    // The binary chunk is filled up with zero bytes, so 5 bytes of data give a chunk of 8. A test
    // that needs an unpadded chunk has to append it by hand.
    data.resize((data.size() + 3) & ~size_t(3), '\0');
    std::string out;
    PutU32(out, 0x46546C67u);
    PutU32(out, 2);
    // The total counts the 12-byte file header, 8 bytes of header for the JSON chunk and its text,
    // and the same again for the binary chunk when there is one.
    PutU32(out, static_cast<uint32_t>(12 + 8 + text.size() + (bin ? 8 + data.size() : 0)));
    PutU32(out, static_cast<uint32_t>(text.size()));
    PutU32(out, 0x4E4F534Au);
    out += text;
    if (bin) {
        PutU32(out, static_cast<uint32_t>(data.size()));
        PutU32(out, 0x004E4942u);
        out += data;
    }
    return out;
}

// The written file taken apart: its document and binary chunk.
struct GlbParts {
    json doc;
    std::string bin;
    // These are the lengths as the headers state them, kept apart from the real sizes so that a
    // test can compare the two.
    uint32_t total = 0, jsonLength = 0, binLength = 0;
};
// Expects the JSON chunk first and a binary chunk straight after it, and checks neither chunk
// type; the test of the two chunks does that.
GlbParts Parts(const std::string& bytes) {
    GlbParts parts;
    // 28 bytes are the file header and two empty chunks (12 + 8 + 8). Anything shorter, such as
    // the empty string of a missing file, gives a null document and zero lengths.
    if (bytes.size() < 28) return parts;
    parts.total = U32(bytes, 8);
    parts.jsonLength = U32(bytes, 12);
    // With exceptions turned off, broken JSON yields a discarded value, so a test fails on its own
    // expectation instead of on a throw.
    parts.doc = json::parse(bytes.substr(20, parts.jsonLength), nullptr, false);
    // The JSON text starts at byte 20, so the second chunk's header follows it: length first, then
    // type, then the data 8 bytes on.
    const size_t bin = 20 + parts.jsonLength;
    parts.binLength = U32(bytes, bin);
    parts.bin = bytes.substr(bin + 8, parts.binLength);
    return parts;
}

// Reads the accessor's whole buffer view as floats and ignores count, type and any offset of the
// accessor itself. That fits accessors that have a view to themselves: three VEC4 keys are a view
// of 48 bytes and come back as 12 floats.
std::vector<float> Floats(const GlbParts& parts, int accessor) {
    const json& a = parts.doc["accessors"][accessor];
    const json& view = parts.doc["bufferViews"][a["bufferView"].get<int>()];
    std::vector<float> out(view["byteLength"].get<size_t>() / 4);
    std::memcpy(out.data(), parts.bin.data() + view["byteOffset"].get<size_t>(), out.size() * 4);
    return out;
}

glm::quat TurnZ(float degrees) { return glm::angleAxis(glm::radians(degrees), glm::vec3(0, 0, 1)); }

// Keys of one node at the times, each a turn about Z by the given degrees and a move up by it.
EditTrack Track(const std::string& node, const std::vector<float>& times, const std::vector<float>& degrees) {
    // Both lists must be equally long, since the times set the number of keys and the degrees are
    // read by the same index. A key of 45 degrees also moves up by 0.5. Scale and the track's
    // flags keep their defaults.
    EditTrack track;
    track.node = node;
    for (size_t i = 0; i < times.size(); ++i) {
        TrackKey key;
        key.rotation = TurnZ(degrees[i]);
        key.translation = glm::vec3(0.0f, degrees[i] / 90.0f, 0.0f);
        track.times.push_back(times[i]);
        track.keys.push_back(key);
    }
    return track;
}

// The duration keeps its default; a test that depends on it sets it afterwards.
EditClip ClipOf(const std::string& name, std::vector<EditTrack> tracks) {
    EditClip clip;
    clip.name = name;
    clip.tracks = std::move(tracks);
    return clip;
}

class ClipExport : public ::testing::Test {
protected:
    // A model: Hero with the children Hips and Arm, and a second node named Arm; one mesh-less
    // buffer of 8 bytes, and the animations "walk" and "run" moving Hips.
    void SetUp() override {
        // The length is passed because the bytes start with zeros: built from the literal alone,
        // the string would end at the first one and be empty.
        const std::string times = std::string("\0\0\0\0\0\0\x80\x3f", 8);
        // Tests refer to nodes by index: Hero 0, Hips 1, the Arm under Hero 2, the root Arm 3.
        // Only node 2 has a translation, which tells the two Arms apart after loading.
        model = {{"asset", {{"version", "2.0"}}},
                 {"scene", 0},
                 {"scenes", json::array({{{"nodes", {0, 3}}}})},
                 {"nodes", json::array({{{"name", "Hero"}, {"children", {1, 2}}},
                                        {{"name", "Hips"}},
                                        {{"name", "Arm"}, {"translation", {0, 1, 0}}},
                                        {{"name", "Arm"}}})},
                 {"buffers", json::array({{{"byteLength", 8}}})},
                 {"bufferViews", json::array({{{"buffer", 0}, {"byteOffset", 0}, {"byteLength", 8}}})},
                 {"accessors", json::array({{{"bufferView", 0}, {"componentType", 5126}, {"count", 2}, {"type", "SCALAR"},
                                             {"min", {0}}, {"max", {1}}}})},
                 {"animations", json::array({Animation("walk"), Animation("run")})}};
        bin = times;
        // The file is written from the members as they are now. A test that changes the model or
        // the data later has to write the source again.
        Write(model, &bin);
    }
    static json Animation(const std::string& name) {
        // Input and output share accessor 0, so "walk" and "run" differ in name alone, and one
        // accessor is the base count for the tests that count what an export adds.
        return {{"name", name},
                {"samplers", json::array({{{"input", 0}, {"output", 0}, {"interpolation", "LINEAR"}}})},
                {"channels", json::array({{{"sampler", 0}, {"target", {{"node", 1}, {"path", "translation"}}}}})}};
    }
    void Write(const json& doc, const std::string* data) const { Spit(Source(), Glb(doc, data)); }
    fs::path Source() const { return scratch.path / "hero.glb"; }
    fs::path Out() const { return scratch.path / "hero.edited.glb"; }
    bool Export(const std::vector<EditClip>& clips, std::string* error = nullptr) const {
        return ExportGlbWithClips(Source().string(), Out().string(), clips, error);
    }

    test::ScratchFolder scratch{"clip_export"};
    json model;
    std::string bin;
};

// One track's flags and interpolation, and the samplers and channels they make.
struct FlagsCase {
    // The paths and value types are parallel lists in the order the channels are expected:
    // translation, rotation, scale.
    bool step, translation, rotation, scale;
    const char* interpolation;
    std::vector<std::string> paths;
    std::vector<std::string> valueTypes;
};

TEST_F(ClipExport, EachFlagOfATrackBecomesAChannelWithTheTracksInterpolation) {
    const FlagsCase cases[] = {
        {true, false, true, false, "STEP", {"rotation"}, {"VEC4"}},
        {false, false, true, false, "LINEAR", {"rotation"}, {"VEC4"}},
        {true, true, true, true, "STEP", {"translation", "rotation", "scale"}, {"VEC3", "VEC4", "VEC3"}},
        {false, true, false, true, "LINEAR", {"translation", "scale"}, {"VEC3", "VEC3"}},
        {true, false, false, false, "", {}, {}},
    };
    // Each round exports from the same untouched source over the previous output, so the counts
    // start from the same base and don't add up between cases.
    for (const FlagsCase& c : cases) {
        EditTrack track = Track("Arm", {0.0f, 0.25f, 1.0f}, {0.0f, 30.0f, 90.0f});
        track.step = c.step;
        track.has_translation = c.translation;
        track.has_rotation = c.rotation;
        track.has_scale = c.scale;
        ASSERT_TRUE(Export({ClipOf("Wave", {track})}));
        const GlbParts parts = Parts(Slurp(Out()));
        const json& animations = parts.doc.value("animations", json::array());
        // The model has one accessor, so the times land at index 1 and the values follow. With
        // three paths the file holds 1 + 1 + 3 = 5 accessors.
        const size_t accessorsBefore = model["accessors"].size();
        // The times accessor is added even when no path uses it.
        ASSERT_EQ(parts.doc["accessors"].size(), accessorsBefore + 1 + c.paths.size());
        const json& times = parts.doc["accessors"][accessorsBefore];
        EXPECT_EQ(times["type"], "SCALAR");
        EXPECT_EQ(times["min"], json::array({0.0}));
        EXPECT_EQ(times["max"], json::array({1.0}));
        EXPECT_EQ(Floats(parts, static_cast<int>(accessorsBefore)), (std::vector<float>{0.0f, 0.25f, 1.0f}));
        if (c.paths.empty()) {
            EXPECT_EQ(animations.size(), 2u) << "nothing to animate adds no animation";
            continue;
        }
        ASSERT_EQ(animations.size(), 3u);
        const json& wave = animations[2];
        EXPECT_EQ(wave["name"], "Wave");
        ASSERT_EQ(wave["channels"].size(), c.paths.size());
        for (size_t i = 0; i < c.paths.size(); ++i) {
            const json& channel = wave["channels"][i];
            // The sampler is reached through the channel's own index, so the check doesn't depend
            // on samplers and channels being in the same order.
            const json& sampler = wave["samplers"][channel["sampler"].get<size_t>()];
            EXPECT_EQ(channel["target"]["path"], c.paths[i]);
            EXPECT_EQ(channel["target"]["node"], 2) << "the first node of the name";
            EXPECT_EQ(sampler["interpolation"], c.interpolation);
            EXPECT_EQ(sampler["input"], accessorsBefore);
            const json& values = parts.doc["accessors"][sampler["output"].get<size_t>()];
            EXPECT_EQ(values["type"], c.valueTypes[i]);
            EXPECT_EQ(values["count"], 3);
            // glTF asks for min and max on an animation's input times, not on its output values.
            EXPECT_FALSE(values.contains("min"));
        }
    }
}

TEST_F(ClipExport, RotationsAreWrittenXyzwAndTheFileHoldsTwoWholeChunks) {
    EditTrack track = Track("Arm", {0.0f, 1.0f}, {0.0f, 90.0f});
    // With translation off, the clip's first sampler is the rotation, which the lookup of sampler
    // 0 below relies on.
    track.has_translation = false;
    ASSERT_TRUE(Export({ClipOf("Wave", {track})}));
    const std::string bytes = Slurp(Out());
    const GlbParts parts = Parts(bytes);
    EXPECT_EQ(parts.total, bytes.size());
    EXPECT_EQ(parts.jsonLength % 4, 0u);
    EXPECT_EQ(parts.binLength % 4, 0u);
    EXPECT_EQ(U32(bytes, 16), 0x4E4F534Au);
    EXPECT_EQ(U32(bytes, 20 + parts.jsonLength + 4), 0x004E4942u);
    EXPECT_EQ(parts.total, 28 + parts.jsonLength + parts.binLength);
    // The buffer's stated length has to grow with the chunk, or the new views would reach past the
    // end of the buffer.
    EXPECT_EQ(parts.doc["buffers"][0]["byteLength"], parts.binLength);
    EXPECT_EQ(parts.bin.substr(0, 8), bin) << "the model's own data stays where it was";
    const json& sampler = parts.doc["animations"][2]["samplers"][0];
    const std::vector<float> values = Floats(parts, sampler["output"].get<int>());
    const glm::quat q = TurnZ(90.0f);
    ASSERT_EQ(values.size(), 8u);
    // Floats 4 to 7 are the second key, about 0, 0, 0.707, 0.707 for 90 degrees. Written with w
    // first it would begin with 0.707, and this line would fail.
    EXPECT_EQ(values[4], q.x);
    EXPECT_EQ(values[5], q.y);
    EXPECT_NEAR(values[6], q.z, 1e-7);
    EXPECT_NEAR(values[7], q.w, 1e-7);
}

TEST_F(ClipExport, AnExportLoadsAgainAndPlaysTheClipsRotation) {
    EditTrack linear = Track("Arm", {0.0f, 0.4f, 1.0f}, {0.0f, 20.0f, 90.0f});
    // The two tracks have equal keys and differ in node and stepping, so mixing them up on the way
    // through the file shows in the sampled angle.
    EditTrack held = Track("Hips", {0.0f, 0.4f, 1.0f}, {0.0f, 20.0f, 90.0f});
    held.step = true;
    ASSERT_TRUE(Export({ClipOf("Walk2", {linear, held})}));

    Scene scene;
    ASSERT_TRUE(LoadLevel(scene, Out().string()));
    // Points into the scene's clip list, so nothing may add or remove clips while it is in use.
    const Clip* walk2 = nullptr;
    for (const Clip& clip : scene.clips)
        if (clip.name == "Walk2") walk2 = &clip;
    ASSERT_NE(walk2, nullptr) << "the engine loads the exported clip";
    const entt::entity hips = scene.FindEntity("Hips");
    int checked = 0;
    for (const Clip::Channel& channel : walk2->channels) {
        if (channel.path != Clip::Path::Rotation) continue;
        // A channel that doesn't target Hips is taken for the Arm track, and its rest position
        // then proves which of the two Arms it moves.
        const EditTrack& track = channel.target == hips ? held : linear;
        if (channel.target != hips) {
            const RestPose* rest = scene.registry.try_get<RestPose>(channel.target);
            ASSERT_NE(rest, nullptr);
            EXPECT_EQ(rest->position, glm::vec3(0, 1, 0)) << "the first node named Arm";
        }
        EXPECT_EQ(channel.step, track.step);
        // 0.5 s lies between keys on purpose. The stepped track still holds 20 degrees there,
        // while the linear one is a sixth of the way from 20 to 90, near 31.7.
        const glm::vec4 loaded = channel.Sample(0.5f);
        const glm::quat edited = track.Sample(0.5f).rotation;
        // A quaternion and its negative are the same rotation, hence the absolute value. The dot
        // product is the cosine of half the angle between them, so 0.999 allows about 5 degrees,
        // less than the 11.7 between held and linear.
        const float dot = std::abs(loaded.x * edited.x + loaded.y * edited.y + loaded.z * edited.z + loaded.w * edited.w);
        EXPECT_GT(dot, 1.0f - 1e-3f) << track.node;
        ++checked;
    }
    // Without this count the test would pass on a clip that loaded with no rotation channels.
    EXPECT_EQ(checked, 2);
}

TEST_F(ClipExport, AnAnimationOfTheSameNameIsReplacedAndTheOthersKept) {
    ASSERT_TRUE(Export({ClipOf("walk", {Track("Arm", {0.0f, 1.0f}, {0.0f, 45.0f})})}));
    const GlbParts parts = Parts(Slurp(Out()));
    const json& animations = parts.doc["animations"];
    ASSERT_EQ(animations.size(), 2u);
    // The old "walk" is taken out and the new one goes to the end, so "run" moves from index 1 to
    // 0. It still refers to accessors and nodes by index, which is why neither list may shift.
    EXPECT_EQ(animations[0], model["animations"][1]) << "run, unchanged, on its old accessors";
    EXPECT_EQ(animations[1]["name"], "walk");
    EXPECT_EQ(parts.doc["accessors"][0], model["accessors"][0]) << "the old walk's accessor stays";
    EXPECT_EQ(parts.doc["nodes"], model["nodes"]);
}

TEST_F(ClipExport, ALaterClipOfTheSameNameReplacesAnEarlierOneOfTheSameExport) {
    EditTrack first = Track("Arm", {0.0f, 1.0f}, {0.0f, 45.0f}), second = Track("Hips", {0.0f, 2.0f}, {0.0f, 90.0f});
    // Rotation alone makes two accessors per clip, times and values, which the index arithmetic
    // below counts on.
    first.has_translation = second.has_translation = false;
    ASSERT_TRUE(Export({ClipOf("Wave", {first}), ClipOf("Bow", {first}), ClipOf("Wave", {second})}));
    const GlbParts parts = Parts(Slurp(Out()));
    const json& animations = parts.doc["animations"];
    ASSERT_EQ(animations.size(), 4u);
    EXPECT_EQ(animations[2]["name"], "Bow");
    EXPECT_EQ(animations[3]["name"], "Wave");
    EXPECT_EQ(animations[3]["channels"][0]["target"]["node"], 1) << "the later Wave, on Hips";
    // The earlier Wave's accessors stay, unused, so the later one's come after them.
    EXPECT_EQ(parts.doc["accessors"].size(), 1u + 3 * 2);
    // Accessor 0 is the model's, the first Wave takes 1 and 2, Bow 3 and 4, and the later Wave 5
    // and 6, with its times first.
    EXPECT_EQ(animations[3]["samplers"][0]["input"], 5);
    EXPECT_EQ(Floats(parts, 5), (std::vector<float>{0.0f, 2.0f}));
}

TEST_F(ClipExport, AClipsNameIsWrittenAsJsonText) {
    // The quotes, backslash and newline must be escaped in JSON, while the two-byte UTF-8
    // character has to survive as it is.
    const std::string name = "Say \"hi\"\\ \xC3\xBC\n";
    ASSERT_TRUE(Export({ClipOf(name, {Track("Arm", {0.0f, 1.0f}, {0.0f, 45.0f})})}));
    const GlbParts parts = Parts(Slurp(Out()));
    ASSERT_TRUE(parts.doc.is_object());
    EXPECT_EQ(parts.doc["animations"][2]["name"], name);
}

TEST_F(ClipExport, AClipOfUnknownNodesOnlyRemovesItsOldAnimation) {
    // "Tail" names no node of the model and "walk" has no tracks, so neither clip yields a
    // channel. Unlike a known node with its flags off, an unknown node doesn't even add a times
    // accessor.
    ASSERT_TRUE(Export({ClipOf("run", {Track("Tail", {0.0f, 1.0f}, {0.0f, 45.0f})}), ClipOf("walk", {})}));
    const GlbParts parts = Parts(Slurp(Out()));
    EXPECT_FALSE(parts.doc.contains("animations")) << "both were replaced by nothing, and no empty list is left";
    EXPECT_EQ(parts.doc["accessors"].size(), 1u);
}

TEST_F(ClipExport, NoClipsWriteTheSameModel) {
    ASSERT_TRUE(Export({}));
    const GlbParts parts = Parts(Slurp(Out()));
    EXPECT_EQ(parts.doc, model);
    EXPECT_EQ(parts.bin, bin);
}

TEST_F(ClipExport, AModelWithoutBuffersOrBinaryChunkGetsOneBufferForTheNewKeys) {
    json bare = model;
    bare.erase("buffers");
    bare.erase("bufferViews");
    bare.erase("accessors");
    bare.erase("animations");
    Write(bare, nullptr);
    EditTrack track = Track("Arm", {0.0f, 1.0f}, {0.0f, 45.0f});
    track.has_translation = false;
    ASSERT_TRUE(Export({ClipOf("Wave", {track})}));
    const GlbParts parts = Parts(Slurp(Out()));
    ASSERT_EQ(parts.doc["buffers"].size(), 1u);
    // Two times of 4 bytes and two rotations of 16 make 40 bytes. With no earlier data to keep,
    // the first view starts at 0.
    EXPECT_EQ(parts.doc["buffers"][0]["byteLength"], 2 * 4 + 2 * 16);
    EXPECT_EQ(parts.binLength, 40u);
    EXPECT_EQ(parts.doc["bufferViews"][0]["byteOffset"], 0);
}

TEST_F(ClipExport, TheModelsDataIsPaddedBeforeTheNewKeys) {
    bin = std::string("\x01\x02\x03\x04\x05", 5);
    model["buffers"][0]["byteLength"] = 5;
    model["bufferViews"][0]["byteLength"] = 5;
    // The chunk as a careless exporter leaves it: five bytes, the JSON saying five.
    std::string bytes = Glb(model, nullptr);
    // The chunk is appended by hand because the helper would pad it to 8 bytes. The total in the
    // header was computed without it and is corrected at byte 8 below.
    PutU32(bytes, 5);
    PutU32(bytes, 0x004E4942u);
    bytes += bin;
    const uint32_t total = static_cast<uint32_t>(bytes.size());
    std::memcpy(bytes.data() + 8, &total, 4);
    Spit(Source(), bytes);
    ASSERT_TRUE(Export({ClipOf("Wave", {Track("Arm", {0.0f, 1.0f}, {0.0f, 45.0f})})}));
    const GlbParts parts = Parts(Slurp(Out()));
    EXPECT_EQ(parts.bin.substr(0, 8), std::string("\x01\x02\x03\x04\x05\0\0\0", 8));
    // View 0 is the model's, so view 1 is the first new one. It starts at 8 and not at 5, which
    // keeps its floats on a 4-byte boundary.
    EXPECT_EQ(parts.doc["bufferViews"][1]["byteOffset"], 8);
}

// A model or a path that can't be exported, and the message it gives.
struct RefusedCase {
    const char* what;
    // Runs after the fixture has written a good model. It may damage that file or point the source
    // or output elsewhere, since both paths are passed by reference.
    std::function<void(const fs::path& folder, fs::path& source, fs::path& out)> arrange;
    // Empty stands for a failed write, whose message contains the output path and is put together
    // in the loop.
    std::string message;
};

TEST_F(ClipExport, RefusedExportsSayWhyAndWriteNothing) {
    json uriBuffer = model;
    uriBuffer["buffers"][0]["uri"] = "hero.bin";
    const std::string uriModel = Glb(uriBuffer, nullptr);
    // 120 arrays inside one another. The test can build this because nlohmann's parser has no
    // depth limit of its own, so the refusal comes from the export.
    std::string deep = "{\"asset\":{\"version\":\"2.0\"},\"extras\":" + std::string(120, '[') + std::string(120, ']') + "}";
    const RefusedCase cases[] = {
        {"its own path", [](const fs::path&, fs::path& s, fs::path& o) { o = s; }, "won't write over the model itself"},
        {"a hard link to it",
         [](const fs::path& f, fs::path& s, fs::path& o) {
             // The two paths differ but name one file, so comparing path text wouldn't catch this
             // case.
             o = f / "link.glb";
             fs::create_hard_link(s, o);
         },
         "won't write over the model itself"},
        {"the model as the temporary name",
         [](const fs::path& f, fs::path& s, fs::path& o) {
             // An export to out.glb goes through out.glb.tmp. With the model under that name,
             // writing the temporary would destroy it although the output path itself is
             // different.
             fs::rename(s, f / "out.glb.tmp");
             s = f / "out.glb.tmp";
             o = f / "out.glb";
         },
         "won't write over the model itself"},
        {"a text glTF",
         [](const fs::path& f, fs::path& s, fs::path&) {
             s = f / "hero.gltf";
             Spit(s, "{\"asset\":{\"version\":\"2.0\"}}");
         },
         "hero.gltf isn't a binary glTF (.glb) file"},
        {"19 bytes",
         [](const fs::path&, fs::path& s, fs::path&) { Spit(s, Slurp(s).substr(0, 19)); },
         "hero.glb isn't a binary glTF (.glb) file"},
        {"version 1",
         [](const fs::path&, fs::path& s, fs::path&) {
             std::string bytes = Slurp(s);
             // Byte 4 is the low byte of the version in the file header; the rest of the file
             // stays valid.
             bytes[4] = 1;
             Spit(s, bytes);
         },
         "hero.glb isn't a binary glTF (.glb) file"},
        {"a missing model", [](const fs::path& f, fs::path& s, fs::path&) { s = f / "gone.glb"; },
         "gone.glb isn't a binary glTF (.glb) file"},
        {"a separate buffer file", [&](const fs::path&, fs::path& s, fs::path&) { Spit(s, uriModel); },
         "its first buffer is a separate file (only a self-contained .glb can be exported)"},
        {"JSON that doesn't parse",
         [](const fs::path&, fs::path& s, fs::path&) {
             std::string bytes = Slurp(s);
             // Byte 20 is the opening brace of the JSON. The headers and lengths still agree, so
             // the failure can come from parsing alone.
             bytes[20] = '!';
             Spit(s, bytes);
         },
         "couldn't read its glTF"},
        {"JSON nested deeper than the loader reads",
         [&](const fs::path&, fs::path& s, fs::path&) { Spit(s, Glb(json::parse(deep), nullptr)); },
         "couldn't read its glTF"},
        {"a JSON array",
         [](const fs::path&, fs::path& s, fs::path&) { Spit(s, Glb(json::array({1, 2}), nullptr)); },
         "couldn't read its glTF"},
        {"an output folder that isn't there",
         [](const fs::path& f, fs::path&, fs::path& o) { o = f / "no" / "such" / "out.glb"; },
         ""},
    };
    for (const RefusedCase& c : cases) {
        // Restores the model for the next case, as the previous round emptied the folder. It is a
        // plain call of the fixture's method, so the scratch folder stays the same.
        SetUp();
        fs::path source = Source(), out = Out();
        c.arrange(scratch.path, source, out);
        // Taken after the arrangement, because many cases change the source on purpose and the
        // export is judged by what it finds.
        const std::string sourceBytes = Slurp(source);
        const bool existed = fs::exists(out);
        const std::string outBefore = existed ? Slurp(out) : std::string();
        std::string error;
        EXPECT_FALSE(ExportGlbWithClips(source.string(), out.string(), {ClipOf("Wave", {Track("Arm", {0, 1}, {0, 9})})}, &error))
            << c.what;
        EXPECT_EQ(error, c.message.empty() ? "couldn't write " + out.string() : c.message) << c.what;
        EXPECT_EQ(Slurp(source), sourceBytes) << c.what << ": the model is untouched";
        EXPECT_EQ(fs::exists(out), existed) << c.what;
        if (existed) {
            EXPECT_EQ(Slurp(out), outBefore) << c.what;
        }
        // Links and renamed models must not reach the next case. The expectations above don't
        // leave the loop when they fail, so this clearing runs after a failed case too.
        for (const auto& entry : fs::directory_iterator(scratch.path)) fs::remove_all(entry.path());
    }
}

// Clips the loader would refuse or skip are refused before anything is written.
TEST_F(ClipExport, KeysTheLoaderWouldNotTakeAreRefused) {
    EditTrack nan = Track("Arm", {0.0f, 1.0f}, {0.0f, 45.0f});
    // One bad component in the second key is enough, which shows that the check looks past the
    // first key.
    nan.keys[1].rotation.x = std::nanf("");
    EditTrack many;
    many.node = "Arm";
    many.times.resize(kMaxAnimationKeys + 1);
    many.keys.resize(kMaxAnimationKeys + 1);
    // Ascending times, 60 to the second, leave the number of keys as the reason for the refusal.
    for (size_t i = 0; i < many.times.size(); ++i) many.times[i] = static_cast<float>(i) / 60.0f;
    struct Case {
        EditTrack track;
        std::string message;
    } cases[] = {
        {nan, "the track Arm of Wave has a key that isn't a finite number"},
        {many, "the track Arm of Wave has more keys than a glTF animation loads"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(Export({ClipOf("Wave", {c.track})}, &error));
        EXPECT_EQ(error, c.message);
        EXPECT_FALSE(fs::exists(Out()));
    }
    // At the limit, the clip loads.
    many.times.pop_back();
    // Times and keys are shortened together, since they must stay equally long. The copies in the
    // cases above are unaffected.
    many.keys.pop_back();
    EXPECT_TRUE(Export({ClipOf("Wave", {many})}));
}

TEST_F(ClipExport, AnExportReplacesAnEarlierOneWithoutLeavingItsTemporary) {
    // The old content isn't a .glb, so the export can't depend on reading what it replaces.
    Spit(Out(), "an earlier export");
    ASSERT_TRUE(Export({ClipOf("Wave", {Track("Arm", {0, 1}, {0, 9})})}));
    EXPECT_EQ(Parts(Slurp(Out())).doc["animations"][2]["name"], "Wave");
    EXPECT_FALSE(fs::exists(scratch.path / "hero.edited.glb.tmp"));
}

// The written file may come to the size cap and not a byte more (1 GiB, the loader's; here the
// size of one export): past it the export is refused and nothing is written.
TEST_F(ClipExport, AnExportPastTheSizeCapIsRefused) {
    const std::vector<EditClip> clips = {ClipOf("Wave", {Track("Arm", {0, 1}, {0, 9})})};
    ASSERT_TRUE(Export(clips));
    // The size is measured instead of written down, so the test holds when the exported JSON
    // changes length.
    const uint64_t size = fs::file_size(Out());
    fs::remove(Out());
    std::string error;
    EXPECT_TRUE(ExportGlbWithClips(Source().string(), Out().string(), clips, &error, size)) << error;
    EXPECT_EQ(fs::file_size(Out()), size);
    // Removed so that the check after the refused export can't be satisfied or spoiled by the file
    // of the accepted one.
    fs::remove(Out());
    EXPECT_FALSE(ExportGlbWithClips(Source().string(), Out().string(), clips, &error, size - 1));
    // The export is far smaller than a megabyte, so the rounded figure is 0 and the byte count in
    // brackets carries the real limit.
    EXPECT_EQ(error, "the exported file would be larger than 0 MB (" + std::to_string(size - 1) + " bytes)");
    EXPECT_FALSE(fs::exists(Out()));
}

TEST(BlenderAction, HoldsTheClipTheArmatureTheRateAndTheRestPose) {
    EditClip clip = ClipOf("Walk", {Track("Arm", {0.0f, 0.5f}, {0.0f, 30.0f})});
    clip.duration = 0.5f;
    const json rest = {{"Arm", {{"r", {0, 0, 0, 1}}, {"t", {0, 1, 0}}}}};
    // One case has no rest pose, given as JSON null. The "rest" key is still expected then, so the
    // message has five keys either way.
    const struct {
        float fps;
        json rest;
    } cases[] = {{24.0f, nullptr}, {30.0f, rest}};
    for (const auto& c : cases) {
        const json action = BuildBlenderAction(clip, "HeroRig", c.fps, c.rest);
        EXPECT_EQ(action["op"], "action");
        // The outer name is the armature's; the clip's own name, "Walk", travels inside "clip".
        EXPECT_EQ(action["name"], "HeroRig");
        EXPECT_EQ(action["fps"], c.fps);
        EXPECT_EQ(action["rest"], c.rest);
        EXPECT_EQ(action["clip"], ClipToJson(clip));
        EXPECT_EQ(action.size(), 5u);
        // Searching backwards from position 0 can match at the start alone, so this is a prefix
        // test. nlohmann's objects sort their keys, which puts "clip" before "fps", "name", "op"
        // and "rest".
        EXPECT_EQ(action.dump().rfind("{\"clip\":", 0), 0u) << "compact, keys in byte order";
    }
}

}  // namespace
}  // namespace kx
