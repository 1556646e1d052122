// Windowed runs of the model viewer on a folder with a skinned hero (red, with an Idle clip) and
// a crate (blue), both written here as small .glb files: what it lists, the title, the pictures of
// the stage and of the loading screen, the floor switched off, and a file named first.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Pictures.h"
#include "Process.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Picture;
using e2e::Result;

namespace {

template <class T> void Append(std::string& bin, const std::vector<T>& values) {
    bin.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
    while (bin.size() % 4) bin += '\0';
}

// A box of half size (hx, hy, hz) standing on y = 0 in one colour; skinned to one bone with an
// "Idle" clip turning it when `skinned`.
void WriteBoxGlb(const fs::path& file, float hx, float hy, float hz, const std::vector<float>& color, bool skinned) {
    std::vector<float> positions;
    for (int i = 0; i < 8; ++i) {
        positions.push_back(i & 1 ? hx : -hx);
        positions.push_back(i & 2 ? 2 * hy : 0.0f);
        positions.push_back(i & 4 ? hz : -hz);
    }
    const std::vector<uint16_t> indices = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                                           2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
    std::string bin;
    Append(bin, positions);
    Append(bin, indices);
    nlohmann::json views = {{{"buffer", 0}, {"byteOffset", 0}, {"byteLength", 96}},
                            {{"buffer", 0}, {"byteOffset", 96}, {"byteLength", 72}}};
    nlohmann::json accessors = {
        {{"bufferView", 0}, {"componentType", 5126}, {"count", 8}, {"type", "VEC3"},
         {"min", {-hx, 0.0f, -hz}}, {"max", {hx, 2 * hy, hz}}},
        {{"bufferView", 1}, {"componentType", 5123}, {"count", 36}, {"type", "SCALAR"}}};
    nlohmann::json attributes = {{"POSITION", 0}};
    nlohmann::json gltf = {{"asset", {{"version", "2.0"}}}, {"scene", 0}};
    gltf["materials"] = {{{"pbrMetallicRoughness", {{"baseColorFactor", color}, {"metallicFactor", 0.0}}}}};
    gltf["nodes"] = {{{"mesh", 0}, {"name", "Body"}}};
    gltf["scenes"] = {{{"nodes", {0}}}};
    if (skinned) {
        const size_t joints = bin.size();
        Append(bin, std::vector<uint8_t>(32, 0));
        const size_t weights = bin.size();
        std::vector<float> w;
        for (int i = 0; i < 8; ++i) w.insert(w.end(), {1.0f, 0.0f, 0.0f, 0.0f});
        Append(bin, w);
        const size_t times = bin.size();
        Append(bin, std::vector<float>{0.0f, 1.0f});
        const size_t turns = bin.size();
        Append(bin, std::vector<float>{0, 0, 0, 1, 0, 0.0998f, 0, 0.995f});
        views.push_back({{"buffer", 0}, {"byteOffset", joints}, {"byteLength", 32}});
        views.push_back({{"buffer", 0}, {"byteOffset", weights}, {"byteLength", 128}});
        views.push_back({{"buffer", 0}, {"byteOffset", times}, {"byteLength", 8}});
        views.push_back({{"buffer", 0}, {"byteOffset", turns}, {"byteLength", 32}});
        accessors.push_back({{"bufferView", 2}, {"componentType", 5121}, {"count", 8}, {"type", "VEC4"}});
        accessors.push_back({{"bufferView", 3}, {"componentType", 5126}, {"count", 8}, {"type", "VEC4"}});
        accessors.push_back({{"bufferView", 4}, {"componentType", 5126}, {"count", 2}, {"type", "SCALAR"}, {"min", {0.0}}, {"max", {1.0}}});
        accessors.push_back({{"bufferView", 5}, {"componentType", 5126}, {"count", 2}, {"type", "VEC4"}});
        attributes["JOINTS_0"] = 2;
        attributes["WEIGHTS_0"] = 3;
        gltf["nodes"][0]["skin"] = 0;
        gltf["nodes"].push_back({{"name", "Root"}});
        gltf["scenes"][0]["nodes"] = {0, 1};
        gltf["skins"] = {{{"joints", {1}}}};
        nlohmann::json idle;
        idle["name"] = "Idle";
        idle["samplers"] = nlohmann::json::array({{{"input", 4}, {"output", 5}}});
        idle["channels"] = nlohmann::json::array({{{"sampler", 0}, {"target", {{"node", 1}, {"path", "rotation"}}}}});
        gltf["animations"] = nlohmann::json::array({idle});
    }
    gltf["meshes"] = {{{"primitives", {{{"attributes", attributes}, {"indices", 1}, {"material", 0}}}}}};
    gltf["accessors"] = accessors;
    gltf["bufferViews"] = views;
    gltf["buffers"] = {{{"byteLength", bin.size()}}};
    std::string json = gltf.dump();
    while (json.size() % 4) json += ' ';
    auto u32 = [](std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    std::string glb = "glTF";
    u32(glb, 2);
    u32(glb, static_cast<uint32_t>(12 + 8 + json.size() + 8 + bin.size()));
    u32(glb, static_cast<uint32_t>(json.size()));
    glb += "JSON" + json;
    u32(glb, static_cast<uint32_t>(bin.size()));
    glb += std::string("BIN\0", 4) + bin;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << glb;
}

// The panel covers x 8 to 368 of the window.
constexpr int kRightOfPanel = 380;

class ModelViewerRun : public e2e::WindowedTest {
protected:
    ModelViewerRun() : WindowedTest("kx_model_viewer_") {}
    void SetUp() override {
        WindowedTest::SetUp();
        WriteBoxGlb(Models() / "chars" / "hero.glb", 0.3f, 0.9f, 0.2f, {0.9, 0.05, 0.05, 1.0}, true);
        WriteBoxGlb(Models() / "props" / "crate.glb", 0.5f, 0.5f, 0.5f, {0.05, 0.1, 0.9, 1.0}, false);
    }
    fs::path Models() const { return root_ / "work" / "models"; }
    std::string Path(const char* name) const { return (root_ / "work" / name).string(); }
    Result View(const std::string& what, const std::string& env = "") {
        return RunWindowed({"--viewer", what, "--opengl", "--size", "1280", "720", "--screenshot", Path("v.png"),
                            "--frames", "3"},
                           env);
    }
    // The lit grey floor's pixels in the bottom quarter of the picture (the ground of the sky
    // under the horizon is darker and browner).
    static int FloorPixels(const Picture& p) {
        return p.Count(kRightOfPanel, p.w, p.h * 3 / 4, p.h, [](int r, int g, int b) {
            return r > 185 && g > 185 && b > 185 && std::abs(r - b) < 20;
        });
    }
};

TEST_F(ModelViewerRun, ShowsTheCharacterFramedOnTheFloorAndTheLoadingScreen) {
    const Result r = View("models", "KX_VIEWER_SPLASH_SHOT=" + e2e::Quote(Path("s.png")));
    const std::string log = r.out + r.err;
    ASSERT_EQ(r.code, 0) << log;
    EXPECT_TRUE(Has(log, "Model viewer: 2 models under " + Models().string())) << log;
    const Picture v = e2e::LoadPicture(Path("v.png"));
    ASSERT_GT(v.w, 0);
    const int panel = v.Count(16, 360, 16, v.h - 16, [](int r, int g, int b) { return r < 70 && g < 70 && b < 80; });
    EXPECT_GT(panel, 344 * (v.h - 32) / 3) << "the dark panel is at the left";
    const e2e::Blob hero = v.Find(0, kRightOfPanel);
    ASSERT_GT(hero.pixels, 500) << "the red hero isn't in the picture";
    EXPECT_NEAR(hero.x, v.w / 2.0, v.w * 0.1);
    EXPECT_NEAR(hero.y, v.h / 2.0, v.h * 0.15);
    EXPECT_GT(hero.bottom - hero.top, v.h / 3) << "the framing fits the hero to the view's height";
    EXPECT_EQ(v.Find(2, kRightOfPanel).pixels, 0) << "only the hero is on the stage";
    const Picture s = e2e::LoadPicture(Path("s.png"));
    ASSERT_GT(s.w, 0) << "the splash picture was saved";
    EXPECT_EQ(s.Find(0).pixels, 0) << "the loading screen shows no model";

    const Result bare = View("models", "KX_VIEWER_LOOK=nofloor");
    ASSERT_EQ(bare.code, 0) << bare.out + bare.err;
    const Picture n = e2e::LoadPicture(Path("v.png"));
    EXPECT_GT(FloorPixels(v), FloorPixels(n) + 1000) << "the floor is gone with nofloor";
}

TEST_F(ModelViewerRun, AFileNamedFirstOpensFirst) {
    const Result r = View((Models() / "props" / "crate.glb").string());
    ASSERT_EQ(r.code, 0) << r.out + r.err;
    const Picture v = e2e::LoadPicture(Path("v.png"));
    EXPECT_GT(v.Find(2, kRightOfPanel).pixels, 500) << "the blue crate is shown";
    EXPECT_EQ(v.Find(0, kRightOfPanel).pixels, 0);
}

}  // namespace
