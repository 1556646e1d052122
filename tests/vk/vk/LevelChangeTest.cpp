// The renderer's release of what the scene no longer holds and its level change, on lavapipe
// under the validation layers: ranges and slots start again after a level change, waiting
// read-backs are answered with no picture, a texture or mesh only the renderer holds is freed
// and its slot or range reused (a clustered mesh stays), and a second view in one GPU frame is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render_data/Texture.h"
#include "render_data/VirtualGeometry.h"
#include "scene/Camera.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "scene/Scene.h"
#include "vk/VkRenderer.h"

#include "ValidatedRenderer.h"

namespace kx {
namespace {

class VulkanLevelChange : public vk::test::ValidatedRenderer {
protected:
    void SetUp() override {
        ValidatedRenderer::SetUp();
        ASSERT_TRUE(context.Init(nullptr, true, nullptr));
        ASSERT_TRUE(renderer.Init(context));
    }
    // `n` GPU frames of the scene, without presentation.
    void Frames(int n) {
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(context.BeginFrame(false));
            renderer.Render(scene, camera, 1.0f / 60.0f);
            context.EndFrame();
        }
    }
    static std::shared_ptr<Texture> Colour(float r) { return Texture::FromColor(r, 0.5f, 0.25f, 1.0f, true); }

    Scene scene;
    Camera camera;
};

TEST_F(VulkanLevelChange, ANewLevelStartsTheRangesSlotsAndMaterialsAgain) {
    const std::shared_ptr<Mesh> first = MakeBoxMesh(glm::vec3(0.5f), 1.0f);
    const std::shared_ptr<Mesh> second = MakeBoxMesh(glm::vec3(1.0f), 1.0f);
    ASSERT_NE(renderer.MeshFor(*first), nullptr);
    const VkRenderer::GpuMesh* placed = renderer.MeshFor(*second);
    ASSERT_NE(placed, nullptr);
    EXPECT_GT(placed->firstVertex, 0u);
    const std::shared_ptr<Texture> a = Colour(0.1f), b = Colour(0.2f);
    EXPECT_EQ(renderer.textures.SlotFor(a, false), 11);
    EXPECT_EQ(renderer.textures.SlotFor(b, false), 12);
    EXPECT_EQ(renderer.MaterialFor(std::make_shared<Material>()), 1);
    Frames(1);
    for (VkRenderer::PerFrame& frame : renderer.frames) frame.renderedTarget = true;

    renderer.NewLevel();
    for (const VkRenderer::PerFrame& frame : renderer.frames) EXPECT_FALSE(frame.renderedTarget);
    EXPECT_EQ(renderer.textures.Table().images.size(), size_t(VkRenderer::kFixedTextureSlots));
    EXPECT_EQ(renderer.materials.size(), 1u);
    const std::shared_ptr<Mesh> next = MakeBoxMesh(glm::vec3(2.0f), 1.0f);
    placed = renderer.MeshFor(*next);
    ASSERT_NE(placed, nullptr);
    EXPECT_EQ(placed->firstVertex, 0u);
    EXPECT_EQ(placed->firstIndex, 0u);
    EXPECT_EQ(renderer.textures.SlotFor(Colour(0.3f), false), 11);
    EXPECT_EQ(renderer.MaterialFor(std::make_shared<Material>()), 1);
    // The new level draws over slots whose old views are gone.
    Frames(3);
}

TEST_F(VulkanLevelChange, WaitingReadBacksAreAnsweredWithNoPictureAtALevelChange) {
    struct Answer {
        int calls = 0;
        size_t bytes = 99;
        uint32_t width = 99, height = 99;
    };
    Answer capture, target;
    const auto answer = [](Answer& a) {
        return [&a](std::vector<uint8_t>& px, uint32_t w, uint32_t h) {
            ++a.calls;
            a.bytes = px.size();
            a.width = w;
            a.height = h;
        };
    };
    renderer.captures.Slot(0).callback = answer(capture);
    VkRenderer::TargetReadback request;
    request.buffer = context.CreateBuffer(64, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    request.width = request.height = 4;
    request.callback = answer(target);
    renderer.frames[1].targetReadbacks.push_back(request);

    renderer.NewLevel();
    for (const Answer* a : {&capture, &target}) {
        EXPECT_EQ(a->calls, 1);
        EXPECT_EQ(a->bytes, 0u);
        EXPECT_EQ(a->width, 0u);
        EXPECT_EQ(a->height, 0u);
    }
    Frames(2);   // nothing is answered twice
    EXPECT_EQ(capture.calls, 1);
    EXPECT_EQ(target.calls, 1);
}

TEST_F(VulkanLevelChange, ATextureOnlyTheRendererHoldsIsFreedAndItsSlotTakenAgain) {
    std::shared_ptr<Texture> dropped = Colour(0.4f);
    const std::shared_ptr<Texture> kept = Colour(0.6f);
    const std::shared_ptr<Material> material = std::make_shared<Material>();
    material->base_color_texture = kept;
    ASSERT_EQ(renderer.textures.SlotFor(dropped, false), 11);
    ASSERT_EQ(renderer.textures.SlotFor(kept, false), 12);
    const int32_t materialSlot = renderer.MaterialFor(material);
    std::shared_ptr<Material> gone = std::make_shared<Material>();
    const int32_t goneSlot = renderer.MaterialFor(gone);
    dropped.reset();
    gone.reset();
    // The scan runs at frame 30; the slots come back when that frame's slot has retired.
    Frames(30 - int(renderer.frameCounter % 30));
    EXPECT_EQ(renderer.textures.Table().images[11].image, VK_NULL_HANDLE);
    EXPECT_EQ(renderer.materials[size_t(goneSlot)], renderer.materials[0]);
    EXPECT_EQ(renderer.MaterialFor(material), materialSlot);
    EXPECT_NE(renderer.textures.Table().images[12].image, VK_NULL_HANDLE);
    Frames(2);
    EXPECT_EQ(renderer.textures.SlotFor(Colour(0.8f), false), 11);
    EXPECT_EQ(renderer.MaterialFor(std::make_shared<Material>()), goneSlot);
    EXPECT_EQ(renderer.textures.SlotFor(kept, false), 12);
    Frames(1);
}

// Meshes the scene drew and then let go: the plain one's ranges come back when frame 30's slot
// has retired; the one the scene still holds and the clustered one stay.
TEST_F(VulkanLevelChange, AMeshOnlyTheRendererHoldsGivesItsRangesBack) {
    std::shared_ptr<Mesh> dropped = MakeBoxMesh(glm::vec3(0.5f), 1.0f);
    const std::shared_ptr<Mesh> kept = MakeBoxMesh(glm::vec3(1.0f), 1.0f);
    std::shared_ptr<Mesh> clustered = MakeSphereMesh(1.0f, 16, 8);
    ASSERT_TRUE(InstallVirtualGeometry(*clustered));
    // One the CPU rewrites: its deforming record mustn't keep it alive.
    std::shared_ptr<Mesh> rewritten = MakeBoxMesh(glm::vec3(0.25f), 1.0f);
    rewritten->dynamic = true;
    const auto material = std::make_shared<Material>();
    std::vector<entt::entity> drawn;
    for (const std::shared_ptr<Mesh>& mesh : {dropped, kept, clustered, rewritten}) {
        MeshRenderer r;
        r.parts.push_back(MeshPart{mesh, material});
        drawn.push_back(scene.CreateEntity("Drawn", Transform{}));
        scene.registry.emplace<MeshRenderer>(drawn.back(), std::move(r));
    }
    scene.UpdateWorldTransforms();
    Frames(1);
    const auto placed = [&](const Mesh& m) { return renderer.geometry.gpu_meshes.count(m.id) == 1; };
    ASSERT_TRUE(placed(*dropped) && placed(*kept) && placed(*clustered) && placed(*rewritten));
    ASSERT_EQ(renderer.geometry.deforming_meshes.size(), 1u);
    const uint64_t droppedId = dropped->id, clusteredId = clustered->id, rewrittenId = rewritten->id;
    // Either freed range takes the next box: the lower one, first fit.
    const uint32_t freedVertex =
        std::min(renderer.geometry.gpu_meshes[droppedId].firstVertex, renderer.geometry.gpu_meshes[rewrittenId].firstVertex);
    for (entt::entity e : {drawn[0], drawn[2], drawn[3]}) scene.registry.remove<MeshRenderer>(e);
    dropped.reset();
    clustered.reset();
    rewritten.reset();
    Frames(30 - int(renderer.frameCounter % 30));
    EXPECT_EQ(renderer.geometry.gpu_meshes.count(droppedId), 0u);
    EXPECT_EQ(renderer.geometry.gpu_meshes.count(clusteredId), 1u);
    EXPECT_EQ(renderer.geometry.gpu_meshes.count(rewrittenId), 0u);
    EXPECT_TRUE(renderer.geometry.deforming_meshes.empty());
    EXPECT_TRUE(placed(*kept));
    Frames(2);
    const std::shared_ptr<Mesh> next = MakeBoxMesh(glm::vec3(0.5f), 1.0f);
    const VkRenderer::GpuMesh* again = renderer.MeshFor(*next);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->firstVertex, freedVertex);
    Frames(1);
}

TEST_F(VulkanLevelChange, ASecondViewInOneGpuFrameIsRefused) {
    ASSERT_TRUE(context.BeginFrame(false));
    renderer.Render(scene, camera, 1.0f / 60.0f);
    const uint64_t drawn = renderer.frameCounter;
    renderer.Render(scene, camera, 0.0f);
    context.EndFrame();
    EXPECT_EQ(renderer.frameCounter, drawn);
    EXPECT_NE(Log().find("a second view in one GPU frame was not drawn"), std::string::npos);
}

} // namespace
} // namespace kx
