// The ray scene on Vulkan, on lavapipe under the validation layers: the texture array filled
// from the materials' textures (read from the mip level that matches a layer), a textured box
// traced with its texture's colours, and the acceleration structures (an empty top level sized
// for 64 instances, one bottom level for every instance of a static mesh, the opacity flags
// that send a material's candidate hits to the shaders).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render/RayScene.h"
#include "render_data/Texture.h"
#include "scene/Camera.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "scene/Scene.h"
#include "vk/Context.h"
#include "vk/VkRenderer.h"

#include "../../render_data/Bc7Levels.h"
#include "ValidatedRenderer.h"

namespace kx {
namespace {

class VulkanRayScene : public vk::test::ValidatedRenderer {
protected:
    void SetUp() override {
        ValidatedRenderer::SetUp();
        ASSERT_TRUE(context.Init(nullptr, true, nullptr));
        ASSERT_TRUE(renderer.Init(context));
        renderer.options.path_tracing = true;
        camera.position = glm::vec3(0, 0, 3);
    }
    void Frames(int n) {
        for (int i = 0; i < n; ++i) {
            scene.UpdateWorldTransforms();
            ASSERT_TRUE(context.BeginFrame(false));
            renderer.Render(scene, camera, 1.0f / 60.0f);
            context.EndFrame();
        }
        vkDeviceWaitIdle(context.device);
    }
    entt::entity Place(const std::shared_ptr<Mesh>& mesh, const std::shared_ptr<Material>& material, glm::vec3 at) {
        const entt::entity e = scene.registry.create();
        scene.registry.emplace<MeshRenderer>(e).parts.push_back({mesh, material});
        scene.registry.emplace<Transform>(e).position = at;
        scene.registry.emplace<WorldTransform>(e).world = glm::translate(glm::mat4(1.0f), at);
        return e;
    }
    // A half-float image's texels as floats (four a texel, layer after layer); the image is in
    // `layout` and is left in it.
    std::vector<float> ReadHalfImage(const vk::Image& image, VkImageLayout layout) {
        const VkDeviceSize texels = VkDeviceSize(image.width) * image.height * image.layers;
        vk::Buffer host = context.CreateBuffer(texels * 8, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
        context.SubmitNow([&](VkCommandBuffer cmd) {
            vk::ImageBarrier(cmd, image.image, layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                             VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                             VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
            VkBufferImageCopy region{};
            region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, image.layers};
            region.imageExtent = {image.width, image.height, 1};
            vkCmdCopyImageToBuffer(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, host.buffer, 1, &region);
            vk::ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, layout,
                             VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT,
                             VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT);
        });
        context.InvalidateBuffer(host);
        std::vector<uint16_t> halves(size_t(texels) * 4);
        std::memcpy(halves.data(), host.mapped, halves.size() * 2);
        context.DestroyBuffer(host);
        std::vector<float> out(halves.size());
        std::transform(halves.begin(), halves.end(), out.begin(), vk::HalfToFloat);
        return out;
    }
    // The frame slot that built a top level last (the one frame these tests draw).
    const auto* BuiltFrame() {
        for (const auto& f : renderer.RayTracingState().frames)
            if (f.top.handle) return &f;
        return decltype(&renderer.RayTracingState().frames[0])(nullptr);
    }

    Scene scene;
    Camera camera;
};

// Every level its own colour: the layers show which one the copy read.
const std::vector<std::array<uint8_t, 4>> kLevelColours = {
    {255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 0, 255}};

TEST_F(VulkanRayScene, TexturesBecomeLayersReadFromTheMipThatMatchesTheLayer) {
    struct Case {
        int size;
        int level;
    } cases[] = {{2048, 2}, {512, 0}, {256, 0}};
    std::vector<test::Bc7Levels> textures;
    const std::shared_ptr<Mesh> box = MakeBoxMesh(glm::vec3(0.5f), 1.0f);
    for (const Case& c : cases) {
        textures.push_back(test::MakeBc7Levels(c.size, kLevelColours));
        ASSERT_TRUE(textures.back().texture);
        textures.back().texture->keep_full_resolution = true;
        auto material = std::make_shared<Material>();
        material->base_color_texture = textures.back().texture;
        Place(box, material, glm::vec3(0, 0, -4));
    }
    Frames(1);
    const auto& rt = renderer.RayTracingState();
    ASSERT_EQ(rt.textures.layers, 3u);
    EXPECT_EQ(rt.textureVersion, rt.scene.texture_version);
    const std::vector<float> texels = ReadHalfImage(rt.textures, VK_IMAGE_LAYOUT_GENERAL);
    const size_t layerFloats = size_t(RayScene::kTextureSize) * RayScene::kTextureSize * 4;
    for (size_t i = 0; i < textures.size(); ++i) {
        const auto at = std::find(rt.scene.textures.begin(), rt.scene.textures.end(), textures[i].texture);
        ASSERT_NE(at, rt.scene.textures.end());
        const size_t layer = size_t(at - rt.scene.textures.begin());
        for (const size_t texel : {size_t(0), layerFloats / 8 + 40, layerFloats / 4 - 4}) {
            const float* t = &texels[layer * layerFloats + texel];
            const auto& want = kLevelColours[size_t(cases[i].level)];
            for (int k = 0; k < 4; ++k)
                EXPECT_NEAR(t[k], want[size_t(k)] / 255.0f, 0.01f) << cases[i].size << " channel " << k;
        }
    }
}

// A box whose texture is red on the left half and blue on the right, traced under the sky: its
// front face shows both colours, not the white of an empty layer.
TEST_F(VulkanRayScene, ATexturedBoxTracesWithItsTexturesColours) {
    std::vector<uint8_t> pixels = {255, 0, 0, 255, 0, 0, 255, 255};
    auto material = std::make_shared<Material>();
    material->base_color_texture = Texture::FromRgba8(pixels.data(), 2, 1, false);
    material->roughness = 1.0f;
    Place(MakeBoxMesh(glm::vec3(0.5f), 1.0f), material, glm::vec3(0.0f));
    Frames(4);
    const auto& rt = renderer.RayTracingState();
    ASSERT_TRUE(rt.output.image);
    EXPECT_TRUE(renderer.stats.rt_hardware);
    const std::vector<float> px = ReadHalfImage(rt.output, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    const int w = int(rt.output.width), h = int(rt.output.height);
    // The front face spans about a third of the height round the centre; two patches a quarter
    // of its width left and right of the middle.
    const int half = int(0.17f * float(h)) / 2;
    auto patch = [&](int cx) {
        glm::vec3 sum(0.0f);
        for (int y = h / 2 - 2; y <= h / 2 + 2; ++y)
            for (int x = cx - 2; x <= cx + 2; ++x) sum += glm::make_vec3(&px[(size_t(y) * size_t(w) + size_t(x)) * 4]);
        return sum / 25.0f;
    };
    const glm::vec3 left = patch(w / 2 - half), right = patch(w / 2 + half);
    const glm::vec3 reddish = left.r > right.r ? left : right, bluish = left.r > right.r ? right : left;
    EXPECT_GT(reddish.r, 0.05f);
    EXPECT_GT(reddish.r, 4.0f * reddish.b) << "the red half";
    EXPECT_GT(bluish.b, 0.05f);
    EXPECT_GT(bluish.b, 4.0f * bluish.r) << "the blue half";
    EXPECT_LT(std::max(reddish.g, bluish.g), 0.25f * std::max(reddish.r, bluish.b));
}

TEST_F(VulkanRayScene, AnEmptySceneBuildsATopLevelOfNoInstancesSizedForSixtyFour) {
    Frames(1);
    EXPECT_TRUE(renderer.stats.rt_hardware);
    const auto* f = BuiltFrame();
    ASSERT_NE(f, nullptr);
    for (const vk::Buffer* b : {&f->topNodes, &f->topIndex, &f->instances, &f->materials}) EXPECT_GE(b->size, 4u);
    EXPECT_TRUE(renderer.RayTracingState().staticBlas.empty());
    // The size the device gives a top level of 64 instances.
    VkAccelerationStructureGeometryKHR g{};
    g.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR;
    g.geometryType = VK_GEOMETRY_TYPE_INSTANCES_KHR;
    g.geometry.instances.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_INSTANCES_DATA_KHR;
    VkAccelerationStructureBuildGeometryInfoKHR bi{};
    bi.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR;
    bi.type = VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR;
    bi.flags = VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR;
    bi.geometryCount = 1;
    bi.pGeometries = &g;
    const uint32_t capacity = 64;
    VkAccelerationStructureBuildSizesInfoKHR sizes{};
    sizes.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_SIZES_INFO_KHR;
    vkGetAccelerationStructureBuildSizesKHR(context.device, VK_ACCELERATION_STRUCTURE_BUILD_TYPE_DEVICE_KHR, &bi,
                                            &capacity, &sizes);
    EXPECT_EQ(f->top.size, sizes.accelerationStructureSize);
}

// Instances of one static mesh share its one bottom level; the material decides each
// instance's opacity flag (mask, blend, a camera cutout or transmission let rays through).
TEST_F(VulkanRayScene, InstancesShareAStaticBottomLevelAndMaterialsThatLetRaysThroughAreNotOpaque) {
    struct Case {
        const char* name;
        int alphaMode;
        float cutout, transmission;
        bool opaque;
    } cases[] = {{"opaque", 0, 0, 0, true},     {"mask", 1, 0, 0, false},        {"blend", 2, 0, 0, false},
                 {"cutout", 0, 2.0f, 0, false}, {"transmission", 0, 0, 0.5f, false}};
    const std::shared_ptr<Mesh> box = MakeBoxMesh(glm::vec3(0.5f), 1.0f);
    float x = -4.0f;
    for (const Case& c : cases) {
        auto material = std::make_shared<Material>();
        material->alpha_mode = c.alphaMode;
        material->camera_cutout = c.cutout;
        material->transmission = c.transmission;
        Place(box, material, glm::vec3(x += 1.5f, 0, -6));
    }
    Frames(1);
    const auto& rt = renderer.RayTracingState();
    ASSERT_EQ(rt.scene.instances.size(), std::size(cases));
    ASSERT_EQ(rt.staticBlas.size(), 1u) << "one bottom level for the one mesh";
    const VkDeviceAddress blas = rt.staticBlas.begin()->second.address;
    const auto* f = BuiltFrame();
    ASSERT_NE(f, nullptr);
    const auto* records = static_cast<const VkAccelerationStructureInstanceKHR*>(f->topInstances.mapped);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const VkAccelerationStructureInstanceKHR& r = records[i];
        EXPECT_EQ(r.accelerationStructureReference, blas) << cases[i].name;
        const uint32_t index = r.instanceCustomIndex;
        ASSERT_LT(index, rt.scene.instances.size());
        const RtMaterial& m = rt.scene.materials[rt.scene.instances[index].material];
        // Which case this record is: the materials keep their fields.
        const Case* c = std::find_if(std::begin(cases), std::end(cases), [&](const Case& k) {
            return int(m.params.w) == k.alphaMode && m.flags.z == k.cutout && m.flags.w == k.transmission;
        });
        ASSERT_NE(c, std::end(cases));
        EXPECT_EQ((r.flags & VK_GEOMETRY_INSTANCE_FORCE_OPAQUE_BIT_KHR) != 0, c->opaque) << c->name;
        EXPECT_EQ((r.flags & VK_GEOMETRY_INSTANCE_FORCE_NO_OPAQUE_BIT_KHR) != 0, !c->opaque) << c->name;
        EXPECT_NE(r.flags & VK_GEOMETRY_INSTANCE_TRIANGLE_FACING_CULL_DISABLE_BIT_KHR, 0u);
    }
}

// A still level keeps each frame slot's top level; a moved instance builds them again, from
// records that carry the new place.
TEST_F(VulkanRayScene, AStillLevelKeepsItsTopLevelsAndAMovedInstanceRebuildsThem) {
    const std::shared_ptr<Mesh> box = MakeBoxMesh(glm::vec3(0.5f), 1.0f);
    const entt::entity e = Place(box, std::make_shared<Material>(), glm::vec3(0, 0, -6));
    const auto builds = [&] {
        uint32_t n = 0;
        for (const auto& f : renderer.RayTracingState().frames) n += f.topBuilds;
        return n;
    };
    Frames(int(VkRenderer::kFramesInFlight));
    const uint32_t first = builds();
    EXPECT_EQ(first, uint32_t(VkRenderer::kFramesInFlight)) << "one build a slot";
    Frames(3 * int(VkRenderer::kFramesInFlight));
    EXPECT_EQ(builds(), first) << "nothing moved: nothing built";

    scene.registry.get<Transform>(e).position = glm::vec3(2, 0, -6);
    scene.registry.get<WorldTransform>(e).world = glm::translate(glm::mat4(1.0f), glm::vec3(2, 0, -6));
    Frames(int(VkRenderer::kFramesInFlight));
    EXPECT_EQ(builds(), first + uint32_t(VkRenderer::kFramesInFlight));
    for (const auto& f : renderer.RayTracingState().frames) {
        ASSERT_EQ(f.topCopy.size(), 1u);
        EXPECT_FLOAT_EQ(f.topCopy[0].transform.matrix[0][3], 2.0f);
    }
}

// A new level numbers its geometry and textures from the start again: the bottom levels and the
// texture array made for the last level's numbers go with it.
TEST_F(VulkanRayScene, ANewLevelDropsTheBottomLevelsAndTheTextureArrayOfTheLastOne) {
    auto textured = [](uint8_t r, uint8_t g) {
        auto material = std::make_shared<Material>();
        const uint8_t texel[4] = {r, g, 0, 255};
        material->base_color_texture = Texture::FromRgba8(texel, 1, 1, false);
        return material;
    };
    Place(MakeBoxMesh(glm::vec3(0.5f), 1.0f), textured(255, 0), glm::vec3(0, 0, -4));
    Frames(1);
    const auto& rt = renderer.RayTracingState();
    ASSERT_EQ(rt.staticBlas.size(), 1u);
    const int32_t textureVersion = rt.textureVersion;

    renderer.NewLevel();
    EXPECT_TRUE(rt.staticBlas.empty());
    scene.registry.clear();
    Place(MakeBoxMesh(glm::vec3(1.0f, 0.25f, 0.5f), 1.0f), textured(0, 255), glm::vec3(0, 0, -4));
    Frames(1);
    EXPECT_EQ(rt.textureVersion, textureVersion) << "the same number, for the new level's textures";
    ASSERT_EQ(rt.staticBlas.size(), 1u);
    EXPECT_EQ(rt.staticBlasVersion, rt.scene.geometry_version);
    const std::vector<float> texels = ReadHalfImage(rt.textures, VK_IMAGE_LAYOUT_GENERAL);
    EXPECT_NEAR(texels[0], 0.0f, 0.01f);
    EXPECT_NEAR(texels[1], 1.0f, 0.01f) << "the new level's green, not the last one's red";
}

// Probes in cascades round the camera limit the ray scene to their reach, but only while GI is
// the one traced effect: with the traced shadows on as well, everything is in it again.
TEST_F(VulkanRayScene, TheSceneKeepsToTheProbesReachOnlyWhileGiIsTheOneTracedEffect) {
    renderer.options.path_tracing = false;
    renderer.options.gi = true;
    renderer.options.gi_settings.cascades = 2;
    const std::shared_ptr<Mesh> box = MakeBoxMesh(glm::vec3(0.5f), 1.0f);
    Place(box, std::make_shared<Material>(), glm::vec3(0, -1, -3));
    Place(box, std::make_shared<Material>(), glm::vec3(0, 0, -2000));
    Frames(2);
    const auto& rt = renderer.RayTracingState();
    EXPECT_TRUE(rt.limited);
    EXPECT_GT(rt.scene.reach, 0.0f);
    EXPECT_EQ(rt.scene.centre, camera.position);
    EXPECT_EQ(rt.scene.out_of_range, 1) << "the far box";
    EXPECT_EQ(rt.scene.instance_count, 1);

    renderer.options.rt_shadows = true;
    Frames(1);
    EXPECT_FALSE(rt.limited);
    EXPECT_EQ(rt.scene.reach, 0.0f);
    EXPECT_EQ(rt.scene.out_of_range, 0);
    EXPECT_EQ(rt.scene.instance_count, 2);
}

} // namespace
} // namespace kx
