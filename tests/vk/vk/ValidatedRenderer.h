#pragma once
// A fixture for the renderer's tests: OpenGL off, the headless surface and the validation
// layers on, the run's log captured; the renderer and the context go at the end (which answers
// whatever still waits) and the log must hold no validation message.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "render_data/RenderFlags.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "vk/VkRenderer.h"

#include "TestEnv.h"

namespace kx::vk::test {

class ValidatedRenderer : public testing::Test {
protected:
    void SetUp() override {
        GlRendererActive = false;
        env.Set("KX_VK_HEADLESS", "1").Set("KX_VK_VALIDATION", "1");
        testing::internal::CaptureStderr();
        captured = true;
    }
    void TearDown() override {
        renderer.Shutdown();
        context.Shutdown();
        const std::string log = Log();
        EXPECT_EQ(log.find("Vulkan validation:"), std::string::npos) << log;
    }
    // The log so far (the capture ends at the first call).
    std::string Log() {
        if (!captured) return logText;
        captured = false;
        logText = testing::internal::GetCapturedStderr();
        return logText;
    }

    UserDir folder;
    Env env;
    Context context;
    VkRenderer renderer;
    bool captured = false;
    std::string logText;
};

// The same with a scene whose emitters spawn at 60 frames a second: each Frame() draws one frame
// of it through the headless surface.
class ValidatedEmitterScene : public ValidatedRenderer {
protected:
    bool Start() { return context.Init(nullptr, true, nullptr) && renderer.Init(context); }
    // With `picture` the window's frame comes back as RGB rows, top first.
    void Frame(std::vector<uint8_t>* picture = nullptr, uint32_t* width = nullptr) {
        scene.UpdateWorldTransforms();
        scene.AccumulateEmitterSpawns(1.0f / 60.0f);
        if (!context.BeginFrame(true)) return;
        renderer.Render(scene, camera, 1.0f / 60.0f);
        renderer.PresentHud([](VkCommandBuffer) {});
        if (picture)
            context.SetReadback([picture, width](std::vector<uint8_t>& px, uint32_t w, uint32_t) {
                *picture = px;
                if (width) *width = w;
            });
        context.EndFrame();
    }
    // The emitter's ring as the pool holds it: twelve floats a particle.
    std::vector<float> Ring() {
        vkDeviceWaitIdle(context.device);
        const ParticleRecord& rec = renderer.particlePass.Frame().records.at(0);
        const VkDeviceSize bytes = VkDeviceSize(rec.range.y) * 48u;
        vk::Buffer host = context.CreateBuffer(bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
        context.SubmitNow([&](VkCommandBuffer cmd) {
            const VkBufferCopy region{VkDeviceSize(rec.range.x) * 48u, 0, bytes};
            vkCmdCopyBuffer(cmd, renderer.particlePass.Pool().buffer, host.buffer, 1, &region);
        });
        context.InvalidateBuffer(host);
        std::vector<float> out(size_t(bytes / 4));
        std::memcpy(out.data(), host.mapped, size_t(bytes));
        context.DestroyBuffer(host);
        return out;
    }

    Scene scene;
    Camera camera;
};

} // namespace kx::vk::test
