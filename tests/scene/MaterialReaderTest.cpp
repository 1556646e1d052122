// glTF materials with the engine's material extras, from documents made in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "render_data/Material.h"
#include "render_data/RenderFlags.h"
#include "render_data/Texture.h"
#include "scene/GltfDocument.h"
#include "scene/GltfMaterials.h"
#include "scene/GltfParse.h"
#include "scene/River.h"

namespace kx {
namespace {

namespace fs = std::filesystem;

// Builds a binary PPM in which every sample has the same value, so one byte of the decoded picture
// tells which image it came from. A 2 by 2 picture is an 11-byte header and 12 bytes of samples,
// 23 in all.
std::vector<uint8_t> Ppm(int w, int h, uint8_t value) {
    std::string header = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    std::vector<uint8_t> out(header.begin(), header.end());
    // The cast comes first so that the whole product is computed in size_t and not in int.
    out.resize(out.size() + static_cast<size_t>(w) * h * 3, value);
    return out;
}

void WriteFile(const fs::path& p, const std::vector<uint8_t>& bytes) {
    // Parent folders are made on demand, so a test can write straight into a new folder such as
    // "rivers". The stream closes when the function returns, which puts the bytes on disk before a
    // reader opens the file.
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Each test fills `model_` through the Add functions, takes a reader from Reader() and checks the
// loaded material. GoogleTest makes a new fixture object for each test, so indices start at 0
// again.
class MaterialReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // These flags are globals shared by the tests in the process, and one test below turns
        // HeadlessRun on, so they are set again before each test.
        GlRendererActive = false;
        HeadlessRun = false;
        // The object's address and the test's name make the folder's name. The level is a
        // subfolder, so tests can put files above or beside it and still have them removed with
        // the root.
        root_ = fs::temp_directory_path() /
                ("kx_material_test_" + std::to_string(reinterpret_cast<uintptr_t>(this)) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        folder_ = root_ / "level";
        fs::create_directories(folder_);
    }
    void TearDown() override {
        // With an error code, remove_all reports a failure there and does not throw out of the
        // teardown.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // A material with the given extras text; returns its index.
    int AddMaterial(const std::string& extras, const std::string& name = "Surface") {
        kx::gltf::Material m;
        m.name = name;
        // The extras stay raw text, so a test can also hand over text that does not parse.
        m.extras_json_string = extras;
        // Growing the vector can move its elements, so a reference to an earlier material must not
        // be used after another one is added.
        model_.materials.push_back(m);
        return static_cast<int>(model_.materials.size()) - 1;
    }
    // An image embedded in the buffer and a texture naming it; returns the texture index.
    int AddEmbeddedTexture(uint8_t value) {
        // Embedded images share buffer 0, one behind the other.
        if (model_.buffers.empty()) model_.buffers.emplace_back();
        auto& buf = model_.buffers[0].data;
        const std::vector<uint8_t> bytes = Ppm(2, 2, value);
        kx::gltf::BufferView v;
        v.buffer = 0;
        // The offset is the buffer's size before the insert. With 2 by 2 images of 23 bytes, the
        // first view starts at 0 and the second at 23.
        v.byte_offset = buf.size();
        v.byte_length = bytes.size();
        buf.insert(buf.end(), bytes.begin(), bytes.end());
        model_.buffer_views.push_back(v);
        kx::gltf::Image image;
        image.buffer_view = static_cast<int>(model_.buffer_views.size()) - 1;
        image.mime_type = "image/x-portable-pixmap";
        model_.images.push_back(image);
        return AddTextureOf(static_cast<int>(model_.images.size()) - 1);
    }
    int AddExternalTexture(const std::string& uri) {
        kx::gltf::Image image;
        // Nothing is written to disk here, so the uri may name a file that does not exist.
        image.uri = uri;
        model_.images.push_back(image);
        return AddTextureOf(static_cast<int>(model_.images.size()) - 1);
    }
    int AddTextureOf(int image) {
        kx::gltf::Texture t;
        t.source = image;
        model_.textures.push_back(t);
        return static_cast<int>(model_.textures.size()) - 1;
    }
    GltfMaterialReader Reader(const std::string& sourceName = "") {
        // The source points at the fixture's model and facts, so edits to `model_` need no copying
        // into it. A reader returns the same material again for an index it has loaded, so loops
        // that refill `model_.materials` need a new reader for each case.
        GltfMaterialSource s;
        s.model = &model_;
        s.folder = folder_.string();
        s.source_name = sourceName;
        s.facts = &facts_;
        return GltfMaterialReader(std::move(s));
    }

    kx::gltf::Model model_;
    GltfFileFacts facts_;
    fs::path root_, folder_;
};

TEST_F(MaterialReaderTest, GltfValuesOverEngineDefaults) {
    const int plain = AddMaterial("");
    // This reference is valid only until the next AddMaterial, so the first material is filled in
    // completely before the blank one is added.
    kx::gltf::Material& g = model_.materials[static_cast<size_t>(plain)];
    g.pbr_metallic_roughness.base_color_factor = {0.2, 0.4, 0.6, 0.8};
    g.pbr_metallic_roughness.metallic_factor = 0.3;
    g.pbr_metallic_roughness.roughness_factor = 0.7;
    g.emissive_factor = {1.0, 0.5, 0.0};
    g.alpha_mode = "MASK";
    g.alpha_cutoff = 0.25;
    g.double_sided = true;
    g.normal_texture.scale = 0.5;
    g.extensions = nlohmann::json::parse(
        R"({"KHR_materials_emissive_strength":{"emissiveStrength":4},"KHR_materials_clearcoat":{"clearcoatFactor":0.6},)"
        R"("KHR_materials_anisotropy":{"anisotropyStrength":3,"anisotropyRotation":0.5},)"
        R"("KHR_materials_sheen":{"sheenColorFactor":[0.1,0.2,0.3]},"KHR_materials_transmission":{"transmissionFactor":0.9}})");
    const int blank = AddMaterial("");
    model_.materials[static_cast<size_t>(blank)].alpha_mode = "BLEND";
    // The flags are in material order. Only the second material is marked as having no
    // metallic-roughness values, which lets the reader tell absent values from written ones.
    facts_.material_has_pbr = {1, 0};  // the blank one writes no metallic-roughness values

    auto r = Reader();
    auto m = r.LoadMaterial(plain);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->name, "Surface");
    EXPECT_EQ(m->base_color, glm::vec4(0.2f, 0.4f, 0.6f, 0.8f));
    EXPECT_FLOAT_EQ(m->metallic, 0.3f);
    EXPECT_FLOAT_EQ(m->roughness, 0.7f);
    // The factor is multiplied by the extension's strength: (1, 0.5, 0) times 4 is (4, 2, 0).
    EXPECT_EQ(m->emissive, glm::vec3(4.0f, 2.0f, 0.0f));
    // The alpha mode becomes a number: MASK is 1 here and BLEND is 2 below.
    EXPECT_EQ(m->alpha_mode, 1);
    EXPECT_FLOAT_EQ(m->alpha_cutoff, 0.25f);
    EXPECT_TRUE(m->double_sided);
    EXPECT_FLOAT_EQ(m->normal_scale, 0.5f);
    EXPECT_FLOAT_EQ(m->clearcoat, 0.6f);
    // The clearcoat extension is present but gives no roughness, so glTF's default of 0 applies.
    // The blank material has no such extension and keeps the engine's 0.03.
    EXPECT_FLOAT_EQ(m->clearcoat_roughness, 0.0f);
    // The strength of 3 is clamped to 1, while the rotation of 0.5 passes unchanged.
    EXPECT_FLOAT_EQ(m->anisotropy, 1.0f);
    EXPECT_FLOAT_EQ(m->anisotropy_rotation, 0.5f);
    EXPECT_EQ(m->sheen_color, glm::vec3(0.1f, 0.2f, 0.3f));
    EXPECT_FLOAT_EQ(m->sheen_roughness, 0.0f);
    EXPECT_FLOAT_EQ(m->transmission, 0.9f);
    EXPECT_FLOAT_EQ(m->ior, 1.5f);
    EXPECT_EQ(r.LoadMaterial(plain), m) << "built once per load";

    auto b = r.LoadMaterial(blank);
    EXPECT_EQ(b->alpha_mode, 2);
    // glTF's own defaults for metallic and roughness are both 1. The blank material must get the
    // engine's 0 and 0.5 instead, or surfaces without written values would turn fully metallic.
    EXPECT_FLOAT_EQ(b->metallic, 0.0f);
    EXPECT_FLOAT_EQ(b->roughness, 0.5f);
    EXPECT_FLOAT_EQ(b->clearcoat_roughness, 0.03f);
    // An index on either side of the valid range gives an empty result, not a fallback material.
    EXPECT_FALSE(r.LoadMaterial(-1));
    EXPECT_FALSE(r.LoadMaterial(99));
}

TEST_F(MaterialReaderTest, SurfaceExtras) {
    struct Case {
        const char* extras;
        // The first number says which effect the other three belong to: 2 for wind, 3 for an
        // impostor, 4 for kx_impostor_oct, 5 for bend and 7 for hair wind. All zeros means no
        // effect.
        glm::vec4 motion;
        // A strength of 0 turns the deform off. The third number is 2 when it is left out, and a
        // fourth is ignored: [0.2, 0.5, 3, 9] gives (0.2, 0.5, 3, 0).
        glm::vec4 deform;
        float subsurface;
        glm::vec3 thin_color;
    };
    const glm::vec4 none(0.0f);
    const glm::vec3 white(1.0f);
    // Bend takes over the wind's numbers, so [0.3, 1, 0.5] gives (5, 0.3, 1, 0.5), or (5, 0, 1, 0)
    // when there is no wind. An impostor replaces both. Wind needs exactly three numbers: a
    // shorter list, a longer one or one holding text is dropped whole. Extras that are an array or
    // are cut off still give a material with its defaults.
    const Case cases[] = {
        {R"({})", none, none, 0, white},
        {R"({"kx_wind":[0.3,1,0.5]})", {2, 0.3f, 1, 0.5f}, none, 0, white},
        {R"({"kx_wind":[0.3,1,0.5],"kx_bend":true})", {5, 0.3f, 1, 0.5f}, none, 0, white},
        {R"({"kx_bend":true})", {5, 0, 1, 0}, none, 0, white},
        {R"({"kx_bend":2})", {5, 0, 1, 0}, none, 0, white},
        {R"({"kx_bend":"true"})", none, none, 0, white},
        {R"({"kx_wind":[0.3,1,0.5],"kx_bend":true,"kx_impostor":8})", {3, 8, 0, 0}, none, 0, white},
        {R"({"kx_wind":[1,2]})", none, none, 0, white},
        {R"({"kx_wind":[1,2,3,4]})", none, none, 0, white},
        {R"({"kx_wind":[1,"x",3]})", none, none, 0, white},
        {R"({"kx_hair_wind":[0.1,2,3]})", {7, 0.1f, 2, 3}, none, 0, white},
        {R"({"kx_impostor_oct":[12,3.5]})", {4, 12, 3.5f, 0}, none, 0, white},
        {R"({"kx_impostor":0})", none, none, 0, white},
        {R"({"kx_deform":[0,1]})", none, none, 0, white},
        {R"({"kx_deform":[0.2,0.5]})", none, {0.2f, 0.5f, 2, 0}, 0, white},
        {R"({"kx_deform":[0.2,0.5,3,9]})", none, {0.2f, 0.5f, 3, 0}, 0, white},
        {R"({"kx_subsurface":true,"kx_thin_color":[0.5,0.25,0]})", none, none, 1, {0.5f, 0.25f, 0}},
        {R"({"kx_subsurface":"much"})", none, none, 0, white},
        {R"([1,2,3])", none, none, 0, white},
        {R"({"kx_wind": [1,2,3)", none, none, 0, white},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extras);
        // Clearing the list makes the new material index 0 in every round.
        model_.materials.clear();
        const int i = AddMaterial(c.extras);
        auto r = Reader();
        auto m = r.LoadMaterial(i);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->motion, c.motion);
        EXPECT_EQ(m->deform, c.deform);
        EXPECT_EQ(m->subsurface, c.subsurface);
        EXPECT_EQ(m->thin_color, c.thin_color);
        // No case sets the radius, so it must stay at its default whatever the other keys do.
        EXPECT_FLOAT_EQ(m->subsurface_radius, 0.01f);
    }
}

TEST_F(MaterialReaderTest, DiffuseTransmissionAndThin) {
    struct Case {
        const char* extensions;
        const char* extras;
        float thin;
        glm::vec3 color;
    };
    // The extension's factor becomes `thin`, and kx_thin wins over it: 0.9 is used, not 0.4. An
    // extension without a factor gives 0. A colour with only two components is ignored whole,
    // which leaves white.
    const Case cases[] = {
        {R"({"KHR_materials_diffuse_transmission":{}})", "", 0.0f, glm::vec3(1)},
        {R"({"KHR_materials_diffuse_transmission":{"diffuseTransmissionFactor":0.4,"diffuseTransmissionColorFactor":[1,0,0]}})",
         "", 0.4f, glm::vec3(1, 0, 0)},
        {R"({"KHR_materials_diffuse_transmission":{"diffuseTransmissionFactor":0.4}})", R"({"kx_thin":0.9})", 0.9f,
         glm::vec3(1)},
        {R"({"KHR_materials_diffuse_transmission":{"diffuseTransmissionColorFactor":[1,0]}})", "", 0.0f, glm::vec3(1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extensions);
        model_.materials.clear();
        const int i = AddMaterial(c.extras);
        model_.materials[0].extensions = nlohmann::json::parse(c.extensions);
        // The reader is a temporary that ends with this statement, so the material has to stay
        // usable without it.
        auto m = Reader().LoadMaterial(i);
        EXPECT_FLOAT_EQ(m->thin, c.thin);
        EXPECT_EQ(m->thin_color, c.color);
    }
}

TEST_F(MaterialReaderTest, SplatLayerNames) {
    // The folder and extension go first, then the suffixes. The results fit _color being tried
    // before _col, each once: "rock_col_color" loses both, but "rock_color_col" loses only _col. A
    // suffix that is the whole name stays, as in "_color", and case matters, as in "Sand_Color".
    const std::pair<const char*, const char*> cases[] = {
        {"textures/grass_basecolor.png", "grass"}, {"rock_col_color.png", "rock"}, {"rock_color_col.png", "rock_color"},
        {"_color.png", "_color"},                    {"Sand_Color.png", "Sand_Color"}, {"mud_diffuse.jpg", "mud"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(SplatLayerName(path), name) << path;
}

TEST_F(MaterialReaderTest, BlendedTerrain) {
    WriteFile(folder_ / "splat.ppm", Ppm(4, 4, 1));
    WriteFile(folder_ / "grass_color.ppm", Ppm(2, 2, 2));
    WriteFile(folder_ / "grass_n.ppm", Ppm(2, 2, 3));
    const int i = AddMaterial(
        R"({"kx_splat":"splat.ppm","kx_splat_colors":["grass_color.ppm","",7],"kx_splat_normals":["grass_n.ppm"],)"
        R"("kx_splat_scales":[2,-3],"kx_splat_rect":[10,20,100],"kx_splat_side_height":6,"kx_splat_sharpness":0.1,)"
        R"("kx_splat_macro":[0.5,80,9],"kx_splat_roughness":[1,2,3,4],"kx_virtual_texture":false})");
    // The material gets a tint and a texture of its own, so the checks below show that the terrain
    // drops them, not that they were never there.
    model_.materials[0].pbr_metallic_roughness.base_color_factor = {0.1, 0.2, 0.3, 0.4};
    model_.materials[0].pbr_metallic_roughness.base_color_texture.index = AddEmbeddedTexture(9);
    auto m = Reader().LoadMaterial(i);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->splat_map);
    EXPECT_EQ(m->splat_path, (folder_ / "splat.ppm").lexically_normal().string());
    EXPECT_EQ(m->splat_layer_names[0], "grass");
    EXPECT_EQ(m->splat_layer_names[1], "");
    EXPECT_TRUE(m->splat_color[0]);
    // Layer colours are read as sRGB, while the normal maps further down must stay linear because
    // they hold directions.
    EXPECT_TRUE(m->splat_color[0]->srgb);
    EXPECT_FALSE(m->splat_color[1]);
    EXPECT_TRUE(m->splat_normal[0]);
    EXPECT_FALSE(m->splat_normal[0]->srgb);
    // Only two scales are given. The other two layers take 4, and the negative value is kept as it
    // is.
    EXPECT_EQ(m->splat_scale, (std::array<float, 4>{2, -3, 4, 4}));
    // The rectangle [10, 20, 100] is a corner and a size. The second axis changes sign, so its
    // start is -(20 + 100) = -120, and the size is stored as its inverse, 1 / 100.
    EXPECT_EQ(m->splat_rect, glm::vec4(10, -120, 0.01f, 0.01f));
    EXPECT_FLOAT_EQ(m->splat_side_height, 6.0f);
    EXPECT_FLOAT_EQ(m->splat_sharpness, 0.1f);
    // Only the first two numbers are used; the 9 is dropped.
    EXPECT_EQ(m->splat_macro, glm::vec4(0.5f, 80, 0, 0));
    EXPECT_EQ(m->splat_rough, (std::array<float, 4>{1, 2, 3, 4}));
    EXPECT_FALSE(m->virtual_texture);
    EXPECT_FALSE(m->base_color_texture) << "the layers give the colour";
    // The factor, alpha included, goes back to white; otherwise it would tint the blended layers.
    EXPECT_EQ(m->base_color, glm::vec4(1.0f));

    model_.materials.clear();
    // A size of 0 is raised to 0.001 so that the inverse stays finite: the start becomes -(0 +
    // 0.001) and the scale 1 / 0.001 = 1000. The margin below allows for float rounding.
    AddMaterial(R"({"kx_splat":"splat.ppm","kx_splat_rect":[0,0,0]})");
    const glm::vec4 rect = Reader().LoadMaterial(0)->splat_rect;
    EXPECT_FLOAT_EQ(rect.y, -0.001f);
    EXPECT_NEAR(rect.z, 1000.0f, 0.01f);
    EXPECT_NEAR(rect.w, 1000.0f, 0.01f);
}

// A terrain whose splat map is missing or undecodable keeps its own plain look (the loader warns).
TEST_F(MaterialReaderTest, ATerrainWithoutItsSplatMapStaysPlain) {
    // This file exists but does not decode, so the loop covers both ways of failing: no file and
    // no picture.
    WriteFile(folder_ / "broken.png", std::vector<uint8_t>{0x89, 0x50, 0x4e, 0x47, 1, 2, 3, 4});
    for (const char* map : {"nothere.png", "broken.png"}) {
        model_.materials.clear();
        const int i = AddMaterial(std::string(R"({"kx_splat":")") + map + R"(","kx_splat_rect":[0,0,8]})");
        // The tint is not white, so a material wrongly treated as blended terrain, whose factor is
        // reset, would fail the colour check.
        model_.materials[0].pbr_metallic_roughness.base_color_factor = {0.1, 0.2, 0.3, 1.0};
        ::testing::internal::CaptureStderr();
        auto m = Reader().LoadMaterial(i);
        // The capture ends before the first ASSERT. A failed ASSERT leaves the test at once, and a
        // capture left open would break the next one.
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(m);
        EXPECT_FALSE(m->splat_map) << map;
        EXPECT_EQ(m->base_color, glm::vec4(0.1f, 0.2f, 0.3f, 1.0f)) << map;
        EXPECT_NE(log.find("warn"), std::string::npos) << map;
    }
}

TEST_F(MaterialReaderTest, TexturesArePerImageAndColourSpace) {
    // One image fills four slots, so a difference between the textures can only come from the
    // slot's use.
    const int tex = AddEmbeddedTexture(50);
    const int i = AddMaterial("");
    auto& pbr = model_.materials[0].pbr_metallic_roughness;
    pbr.base_color_texture.index = tex;
    pbr.metallic_roughness_texture.index = tex;
    model_.materials[0].emissive_texture.index = tex;
    model_.materials[0].occlusion_texture.index = tex;
    auto r = Reader("crate.glb");
    auto m = r.LoadMaterial(i);
    ASSERT_TRUE(m->base_color_texture);
    ASSERT_TRUE(m->metallic_roughness_texture);
    // Base colour and emission share an sRGB texture, while metallic-roughness and occlusion share
    // a linear one. Using a single texture for all four would make the GPU convert data that is
    // not colour.
    EXPECT_NE(m->base_color_texture, m->metallic_roughness_texture);
    EXPECT_EQ(m->base_color_texture, m->emissive_texture);
    EXPECT_EQ(m->metallic_roughness_texture, m->occlusion_texture);
    EXPECT_TRUE(m->base_color_texture->srgb);
    // The byte is stored as it was in the image; the colour space is only a flag on the texture.
    EXPECT_EQ(m->base_color_texture->pixels[0], 50);

    // A second load of the same source shares the registered textures.
    auto again = Reader("crate.glb").LoadMaterial(i);
    EXPECT_EQ(again->base_color_texture, m->base_color_texture);
    // The registered name is the source's name with the image's index, and the flag picks the
    // colour space, here the linear one.
    EXPECT_EQ(FindRegisteredTexture("crate.glb#image0", false), m->metallic_roughness_texture);
    // Without a source name nothing is shared across loads.
    EXPECT_NE(Reader().LoadMaterial(i)->base_color_texture, m->base_color_texture);
}

// Pixels decoded ahead that the load gives up are taken by the first texture of the image; the
// image's other colour space still gets the same pixels, not a decode of the file's.
TEST_F(MaterialReaderTest, PixelsGivenUpServeBothColourSpaces) {
    const int tex = AddEmbeddedTexture(50);
    AddMaterial("");
    model_.materials[0].pbr_metallic_roughness.base_color_texture.index = tex;
    model_.materials[0].pbr_metallic_roughness.metallic_roughness_texture.index = tex;
    // The prepared pixels are 77 and the embedded file's are 50, so the value shows which of the
    // two was used. Four bytes per pixel make 16.
    std::vector<uint8_t> decoded(2 * 2 * 4, 77);
    GltfMaterialSource s;
    s.model = &model_;
    s.folder = folder_.string();
    // The callback refers to `decoded` by reference, so the vector has to outlive the reader. For
    // any other image it returns an empty result, which offers no prepared pixels.
    s.prepared_image = [&](int image) {
        GltfImagePixels p;
        if (image == 0) p = GltfImagePixels{&decoded, &decoded, 2, 2};
        return p;
    };
    GltfMaterialReader r(std::move(s));
    auto m = r.LoadMaterial(0);
    ASSERT_TRUE(m->base_color_texture && m->metallic_roughness_texture);
    EXPECT_NE(m->base_color_texture, m->metallic_roughness_texture);
    // The second texture is checked as well, because the first may already have taken the pixels.
    // A fallback to the file would show 50 here.
    for (const auto& t : {m->base_color_texture, m->metallic_roughness_texture})
        EXPECT_EQ(t->pixels, std::vector<uint8_t>(16, 77));
}

TEST_F(MaterialReaderTest, CookedDataIsPreferredAndCounted) {
    const int tex = AddEmbeddedTexture(50);
    AddMaterial("");
    model_.materials[0].pbr_metallic_roughness.base_color_texture.index = tex;
    CookedTexture cooked;
    cooked.width = cooked.height = 4;
    // A single level is given, so the texture's level count below shows that the cooked data
    // reached it.
    cooked.levels.push_back(CookedLevel{4, 4, std::vector<uint8_t>(16, 7)});
    GltfMaterialSource s;
    s.model = &model_;
    s.folder = folder_.string();
    // Cooked data is offered only for image 0 in sRGB; a null pointer means there is none. The
    // result points at the local `cooked`, which must live as long as the reader uses it.
    s.cooked = [&](int image, bool srgb) -> const CookedTexture* { return image == 0 && srgb ? &cooked : nullptr; };
    GltfMaterialReader r(std::move(s));
    auto m = r.LoadMaterial(0);
    ASSERT_TRUE(m->base_color_texture);
    EXPECT_EQ(m->base_color_texture->levels.size(), 1u);
    EXPECT_EQ(r.cooked_count, 1);
}

// Values out of range are clamped where the level is read (a NaN takes the engine's default),
// with one warning naming the material, the key and the number used; both renderers then draw
// the same material.
TEST_F(MaterialReaderTest, OutOfRangeValuesAreClampedWithOneWarning) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::function<void(kx::gltf::Material&)> set;
        // Reduces what is checked to one number, adding up channels where a colour has more than
        // one value out of range.
        std::function<float(const Material&)> read;
        float used;
        const char* warning;  // empty: none
    };
    // A colour is clamped channel by channel, but its one warning names the first bad value. For
    // "Tinted", the NaN becomes 1 and the 2 becomes 1, so green plus blue is 2. For "Velvet", [3,
    // -1, 0.5] becomes (1, 0, 0.5), which adds up to 1.5.
    const Case cases[] = {
        {"Rough", [](auto& g) { g.pbr_metallic_roughness.roughness_factor = -0.5; },
         [](const Material& m) { return m.roughness; }, 0.0f, "Rough: roughnessFactor is -0.5, outside 0 to 1: 0 is used"},
        {"Coat", [](auto& g) { g.extensions = nlohmann::json::parse(R"({"KHR_materials_clearcoat":{"clearcoatFactor":1.7}})"); },
         [](const Material& m) { return m.clearcoat; }, 1.0f, "Coat: clearcoatFactor is 1.7, outside 0 to 1: 1 is used"},
        {"Shiny", [nan](auto& g) { g.pbr_metallic_roughness.metallic_factor = nan; },
         [](const Material& m) { return m.metallic; }, 0.0f, "Shiny: metallicFactor is nan, outside 0 to 1: 0 is used"},
        {"Tinted", [nan](auto& g) { g.pbr_metallic_roughness.base_color_factor = {0.5, nan, 2.0, 1.0}; },
         [](const Material& m) { return m.base_color.g + m.base_color.b; }, 2.0f,
         "Tinted: baseColorFactor holds nan, outside 0 to 1: 1 is used"},
        {"Velvet", [](auto& g) { g.extensions = nlohmann::json::parse(R"({"KHR_materials_sheen":{"sheenColorFactor":[3,-1,0.5]}})"); },
         [](const Material& m) { return m.sheen_color.r + m.sheen_color.g + m.sheen_color.b; }, 1.5f,
         "Velvet: sheenColorFactor holds 3, outside 0 to 1: 1 is used"},
        {"Plain", [](auto& g) { g.pbr_metallic_roughness.roughness_factor = 1.0; },
         [](const Material& m) { return m.roughness; }, 1.0f, ""},
    };
    // The materials are added in the order of the cases to an empty list, so a case's index is
    // also its material's index below.
    for (const Case& c : cases) c.set(model_.materials[size_t(AddMaterial("", c.name))]);
    auto r = Reader();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStderr();
        auto m = r.LoadMaterial(int(i));
        // The second load falls inside the same capture, so a repeated warning would raise the
        // count.
        r.LoadMaterial(int(i));
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(m);
        EXPECT_FLOAT_EQ(c.read(*m), c.used);
        // Counts every line on stderr, so other output during the load would fail the check too.
        const size_t warnings = std::count(log.begin(), log.end(), '\n');
        if (*c.warning) {
            EXPECT_NE(log.find(c.warning), std::string::npos) << log;
            EXPECT_EQ(warnings, 1u) << log;
        } else {
            EXPECT_EQ(warnings, 0u) << log;
        }
    }
}

TEST_F(MaterialReaderTest, MissingFilesLeaveSlotsEmptyWithOneWarning) {
    WriteFile(folder_ / "baked.ppm", Ppm(2, 2, 4));
    // The uri is percent-encoded; the file looked for, and named in the warning, is "missing
    // file.png".
    const int ext = AddExternalTexture("missing%20file.png");
    const int data = AddExternalTexture("data:image/png;base64,AAAA");
    // The first material's baked colour is missing and its baked emission exists; the second one's
    // baked colour exists. Both also name the same missing texture and the same data uri, so a
    // warning given per material would show up twice.
    AddMaterial(R"({"kx_bake_base_color":"nothere.png","kx_bake_emission":"baked.ppm","kx_bake_emission_strength":3})");
    AddMaterial(R"({"kx_bake_base_color":"baked.ppm"})");
    for (auto& g : model_.materials) {
        g.pbr_metallic_roughness.base_color_factor = {0.5, 0.5, 0.5, 0.5};
        g.pbr_metallic_roughness.base_color_texture.index = ext;
        g.normal_texture.index = data;
    }
    auto r = Reader();
    ::testing::internal::CaptureStderr();
    auto a = r.LoadMaterial(0);
    auto b = r.LoadMaterial(1);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(a->base_color_texture);
    EXPECT_EQ(a->base_color, glm::vec4(0.5f)) << "a baked image that can't load keeps the factor";
    EXPECT_TRUE(a->emissive_texture);
    // The material has no emissive factor of its own, and glTF's default is black. The baked image
    // sets it to the strength in all three channels, since black would hide the picture.
    EXPECT_EQ(a->emissive, glm::vec3(3.0f));
    EXPECT_TRUE(b->base_color_texture);
    // A baked colour that loads replaces the factor's colour with white but keeps its alpha of
    // 0.5.
    EXPECT_EQ(b->base_color, glm::vec4(1, 1, 1, 0.5f));
    EXPECT_FALSE(a->normal_texture);

    // Counts how often the text occurs in the log, moving on one character after each match.
    auto count = [&](const std::string& text) {
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    // Each names the file it looked for.
    EXPECT_EQ(count("Missing image: " + (folder_ / "nothere.png").string()), 1u) << log;
    EXPECT_EQ(count("Missing texture file: " + (folder_ / "missing file.png").string()), 1u) << log;
    EXPECT_EQ(count("Missing texture file: data:image/png;base64,AAAA"), 1u) << log;
}

TEST_F(MaterialReaderTest, RiverFlowMap) {
    // The level folder has no flow.ppm, so the bare name in the first case is found only if the
    // folder above is searched too.
    WriteFile(root_ / "flow.ppm", Ppm(4, 2, 128));  // one folder above the level
    WriteFile(root_ / "rivers" / "flow.ppm", Ppm(4, 2, 128));
    // This picture decodes, but it is a single pixel wide and is refused as a flow map.
    WriteFile(folder_ / "tiny.ppm", Ppm(1, 4, 128));
    struct Case {
        const char* extras;
        bool river;
    };
    // A river needs both a usable flow map and a rectangle of four numbers. When either is
    // missing, the material still loads, but as still water.
    const Case cases[] = {
        {R"({"kx_river":{"flow":"flow.ppm","rect":[0,0,10,20],"max_speed":2,"foam":0.5,"depth":3}})", true},
        {R"({"kx_river":{"flow":"flow.ppm"}})", false},
        {R"({"kx_river":{"flow":"flow.ppm","rect":[0,0,10]}})", false},
        {R"({"kx_river":{"flow":"tiny.ppm","rect":[0,0,10,20]}})", false},
        {R"({"kx_river":{"flow":"none.ppm","rect":[0,0,10,20]}})", false},
        {R"({"kx_river":{"flow":"../rivers/flow.ppm","rect":[0,0,10,20],"max_speed":2,"foam":0.5,"depth":3}})",
         true},  // a sibling folder
        {R"({"kx_river":{"flow":"/etc/passwd","rect":[0,0,10,20]}})", false},  // read, but no picture
        {R"({"kx_river":{"rect":[0,0,10,20]}})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extras);
        model_.materials.clear();
        AddMaterial(c.extras, "Stream");
        ::testing::internal::CaptureStderr();
        auto m = Reader().LoadMaterial(0);
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(m);
        if (c.river) {
            ASSERT_TRUE(m->river_flow);
            EXPECT_EQ(m->river_flow->width, 4);
            // The three-channel file is expanded to four bytes per pixel: 4 times 2 times 4 is 32.
            EXPECT_EQ(m->river_flow->pixels.size(), 4u * 2u * 4u);
            // The rectangle [0, 0, 10, 20] has a width and a height. The second axis changes sign,
            // so it starts at -(0 + 20) = -20, and the sizes are stored as 1 / 10 and 1 / 20.
            EXPECT_EQ(m->river_rect, glm::vec4(0, -20, 0.1f, 0.05f));
            // Kind 6 marks a river, followed by its top speed, foam and depth.
            EXPECT_EQ(m->motion, glm::vec4(6, 2, 0.5f, 3));
            EXPECT_FLOAT_EQ(m->river_flow->speed, 1.5f);
            // The material did not ask for this; being a river turns it on.
            EXPECT_TRUE(m->double_sided);
            EXPECT_TRUE(m->river_flow_texture);
            EXPECT_EQ(log.find("River"), std::string::npos) << log;
        } else {
            EXPECT_FALSE(m->river_flow);
            EXPECT_FALSE(m->river_flow_texture);
            // The speed, foam and depth must not remain without a map, so the whole effect stays
            // at zero.
            EXPECT_EQ(m->motion, glm::vec4(0));
            EXPECT_NE(log.find("River Stream: its flow map"), std::string::npos) << log;
            EXPECT_NE(log.find("(drawn as still water)"), std::string::npos) << log;
        }
    }

    // A headless run (a dedicated server) reads the map's pixels all the same: they are the
    // water's current and depth, not only a picture.
    HeadlessRun = true;
    model_.materials.clear();
    AddMaterial(cases[0].extras, "Stream");
    auto headless = Reader().LoadMaterial(0);
    // The global is put back before the ASSERT, which could otherwise leave the test with it still
    // on.
    HeadlessRun = false;
    ASSERT_TRUE(headless && headless->river_flow);
    EXPECT_EQ(headless->river_flow->width, 4);
    EXPECT_EQ(headless->river_flow->height, 2);
}

} // namespace
} // namespace kx
