// The ray-tracing scene on OpenGL (its seven buffers and texture array) and the path tracer's
// program, with a real OpenGL 4.5 context (Mesa under Xvfb).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "base/Window.h"
#include "render_data/GlLoader.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render/PathTracer.h"
#include "render/RayScene.h"
#include "render_data/RenderFlags.h"
#include "render_data/Texture.h"
#include "scene/Camera.h"
#include "scene/Scene.h"

#include "../../render_data/Bc7Levels.h"
#include "scene/components/Render.h"

namespace kx {
namespace {

// One window and its OpenGL context serve every test of the suite. SetUpTestSuite makes them and
// keeps the outcome in ok_ and the captured log in log_, SetUp refuses to run a test body without
// them, and TearDown charges any OpenGL error left behind to the test that has just run.
class RaySceneGl : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        GlRendererActive = true;
        window_ = new Window();
        ::testing::internal::CaptureStderr();
        ok_ = window_->Create(64, 64, "Quillmoor test", false, false, false, kx::LoadGlContext);
        log_ = ::testing::internal::GetCapturedStderr();
    }
    static void TearDownTestSuite() {
        GlRendererActive = false;
        ForgetMeshGpuPool();   // the next suite's context starts its own shared mesh buffers
        window_->Destroy();
        delete window_;
        window_ = nullptr;
    }
    void SetUp() override {
        // A fatal failure here makes GoogleTest skip the test body, so no test calls OpenGL
        // without a context, and the log captured at creation is printed as the reason.
        ASSERT_TRUE(ok_) << log_;
        GlRendererActive = true;
    }
    // Reading the error also clears it, so one test's error isn't blamed on the next.
    void TearDown() override { EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR)); }

    // Asks the driver for the allocated size, not the renderer's own bookkeeping. Only the general
    // binding point is touched, and it is left at zero.
    static GLint BufferBytes(uint32_t buffer) {
        GLint size = 0;
        glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer);
        glGetBufferParameteriv(GL_SHADER_STORAGE_BUFFER, GL_BUFFER_SIZE, &size);
        glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
        return size;
    }

    static inline Window* window_ = nullptr;
    static inline bool ok_ = false;
    static inline std::string log_;
};

TEST_F(RaySceneGl, AnEmptySceneBindsSevenOneRecordBuffersAndOneLayer) {
    Scene scene;
    RayScene rs;
    EXPECT_TRUE(rs.UploadGl(scene));
    // Bytes of one record, in buffer order. The next test meets two of them again: 144 bytes for
    // each placed box at index 2 and 32 bytes for each node at index 3.
    const GLint records[7] = {32, 4, 144, 32, 48, 64, 64};
    for (int i = 0; i < 7; ++i) {
        // Fatal, because asking for the size of buffer 0 would itself raise an OpenGL error.
        ASSERT_NE(rs.gl_buffers[i], 0u) << i;
        EXPECT_EQ(BufferBytes(rs.gl_buffers[i]), records[i]) << i;
    }
    ASSERT_NE(rs.gl_texture_array, 0u);
    EXPECT_EQ(rs.gl_layer_count, 1);
    rs.Reset();
    for (uint32_t b : rs.gl_buffers) EXPECT_EQ(b, 0u);
    EXPECT_EQ(rs.gl_texture_array, 0u);
}

// Three entities share one mesh and one material, so the geometry and the picture are counted once
// (6 faces of 2 triangles make 12, and one layer) while the placed boxes are counted three times
// (3 * 144 = 432 bytes).
TEST_F(RaySceneGl, StaticGeometryIsSentOnceAndTexturesBecomeLayers) {
    Scene scene;
    auto box = MakeBoxMesh(glm::vec3(0.5f), 1.0f);
    auto material = std::make_shared<Material>();
    material->base_color_texture = Texture::FromRgba8(std::vector<uint8_t>(4 * 4 * 4, 200), 4, 4, true);
    for (int i = 0; i < 3; ++i) {
        const entt::entity e = scene.registry.create();
        scene.registry.emplace<MeshRenderer>(e).parts.push_back({box, material});
        scene.registry.emplace<WorldTransform>(e).world = glm::translate(glm::mat4(1.0f), glm::vec3(2.0f * i, 0, 0));
    }
    RayScene rs;
    rs.UploadGl(scene);
    EXPECT_EQ(rs.uploaded_geometry_version, 1);
    const uint32_t nodes = rs.gl_buffers[3];
    EXPECT_EQ(BufferBytes(nodes), static_cast<GLint>(rs.gl_node_capacity * 32));
    EXPECT_EQ(rs.gl_tri_capacity, 12u);
    EXPECT_EQ(BufferBytes(rs.gl_buffers[2]), 3 * 144);
    EXPECT_EQ(rs.gl_layer_count, 1);
    const uint32_t array = rs.gl_texture_array;
    // Nothing new: the geometry stays where it is; the per-frame arrays are replaced.
    EXPECT_FALSE(rs.UploadGl(scene));
    // An unchanged buffer name, array name and version number together show that the second call
    // neither remade nor resent anything.
    EXPECT_EQ(rs.gl_buffers[3], nodes);
    EXPECT_EQ(rs.gl_texture_array, array);
    EXPECT_EQ(rs.uploaded_texture_version, 1);
    // The layer holds the picture (200 of 255 in sRGB is about 0.58 linear).
    std::vector<float> texel(static_cast<size_t>(RayScene::kTextureSize) * RayScene::kTextureSize * 4);
    glBindTexture(GL_TEXTURE_2D_ARRAY, rs.gl_texture_array);
    // This call returns every layer of the array, so the vector, sized for a single layer, is
    // large enough only because the layer count was checked to be 1.
    glGetTexImage(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA, GL_FLOAT, texel.data());
    glBindTexture(GL_TEXTURE_2D_ARRAY, 0);
    EXPECT_NEAR(texel[0], 0.58f, 0.03f);
    // Alpha is not sRGB-encoded, so it comes back as plain 200 / 255, about 0.78, while red was
    // decoded to 0.58.
    EXPECT_NEAR(texel[3], 200.0f / 255.0f, 0.01f);
}

// Each layer is read from the mip level that matches its 512 texels: a 2048 texture from level
// 2, one of 512 from level 0, a smaller one from level 0 stretched (every level its own colour).
TEST_F(RaySceneGl, LayersAreReadFromTheMipThatMatchesTheirSize) {
    // Indexed by mip level: the colour a layer shows tells which level it was read from.
    const std::vector<std::array<uint8_t, 4>> colours = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255},
                                                         {255, 255, 0, 255}};
    struct Case {
        int size;
        // The level expected to be read: 2048 halved twice is 512, so level 2. A picture of 512 or
        // less has no larger level to skip and uses level 0.
        int level;
    } cases[] = {{2048, 2}, {512, 0}, {256, 0}};
    Scene scene;
    std::vector<test::Bc7Levels> textures;
    auto box = MakeBoxMesh(glm::vec3(0.5f), 1.0f);
    for (const Case& c : cases) {
        textures.push_back(test::MakeBc7Levels(c.size, colours));
        ASSERT_TRUE(textures.back().texture);
        auto material = std::make_shared<Material>();
        material->base_color_texture = textures.back().texture;
        const entt::entity e = scene.registry.create();
        scene.registry.emplace<MeshRenderer>(e).parts.push_back({box, material});
        scene.registry.emplace<WorldTransform>(e);
    }
    RayScene rs;
    rs.UploadGl(scene);
    ASSERT_EQ(rs.gl_layer_count, 3);
    // With 512 texels a side this is 512 * 512 * 4 = 1048576 floats for each layer.
    const size_t layerFloats = static_cast<size_t>(RayScene::kTextureSize) * RayScene::kTextureSize * 4;
    std::vector<float> texels(layerFloats * 3);
    glBindTexture(GL_TEXTURE_2D_ARRAY, rs.gl_texture_array);
    glGetTexImage(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA, GL_FLOAT, texels.data());
    glBindTexture(GL_TEXTURE_2D_ARRAY, 0);
    for (size_t i = 0; i < textures.size(); ++i) {
        // A layer's number is the texture's position in rs.textures, so it is looked up instead of
        // being taken from the order in which the entities were made.
        const auto at = std::find(rs.textures.begin(), rs.textures.end(), textures[i].texture);
        ASSERT_NE(at, rs.textures.end());
        // Half a layer further on is the first texel of the middle row (row 256 of 512). The
        // offset is a multiple of four, so it lands on a red value.
        const float* texel = &texels[size_t(at - rs.textures.begin()) * layerFloats + layerFloats / 2];
        const auto& want = colours[size_t(cases[i].level)];
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(texel[k], want[size_t(k)] / 255.0f, 0.02f) << cases[i].size << " " << k;
    }
}

TEST_F(RaySceneGl, ThePathTracerSeesTheRedBoxAndTheSkyAroundIt) {
    Scene scene;
    auto box = MakeBoxMesh(glm::vec3(0.5f), 1.0f);
    auto red = std::make_shared<Material>();
    red->base_color = {1, 0, 0, 1};
    // Emission alone brings red to 2, above the 1.5 asked for at the centre, and adds nothing to
    // green.
    red->emissive = {2, 0, 0};
    const entt::entity e = scene.registry.create();
    scene.registry.emplace<MeshRenderer>(e).parts.push_back({box, red});
    scene.registry.emplace<WorldTransform>(e);
    Camera cam;
    cam.position = glm::vec3(0, 0, 3);
    RayScene rs;
    PathTracer tracer;
    tracer.bounces = 1;
    PathTraceSky sky;
    // The sky takes only the OpenGL name, so this pointer has to stay alive until the last Trace
    // call.
    auto white = Texture::FromRgba8(std::vector<uint8_t>(16, 255), 2, 2, false);
    sky.environment = white->gl_name;
    // Scene, camera and size stay the same over the four calls, so the samples add up to 4 instead
    // of starting again.
    for (int i = 0; i < 4; ++i) tracer.Trace(scene, rs, cam, 32, 16, sky);
    ASSERT_FALSE(tracer.disabled);
    ASSERT_NE(tracer.output_image, 0u);
    EXPECT_EQ(tracer.accumulation.samples, 4);
    std::vector<float> px(32 * 16 * 4);
    glBindTexture(GL_TEXTURE_2D, tracer.output_image);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_FLOAT, px.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    // Column 16 of row 8 in the 32 x 16 picture, float 1088 of the array: the box covers it, while
    // the first pixel lies outside the box and shows the sky.
    const float* centre = &px[(8 * 32 + 16) * 4];
    const float* corner = &px[0];
    EXPECT_GT(centre[0], 1.5f);
    EXPECT_LT(centre[1], 0.5f);
    EXPECT_NEAR(corner[0], 1.0f, 0.05f);  // the white sky at strength 1
    EXPECT_NEAR(corner[1], 1.0f, 0.05f);
    tracer.Release();
    EXPECT_EQ(tracer.output_image, 0u);
}

} // namespace
} // namespace kx
