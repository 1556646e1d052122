// The renderer's upscale in place of TAA through the FSR stand-in (handed to the engine as its
// table; the library rule itself is exercised by the end-to-end runs): the render size at scale
// 0.67 held to at least 1/3 of the output, the first frame and the frame after a camera cut ask
// the library to drop its history, and a refused dispatch asks again on the next frame.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "scene/Camera.h"
#include "scene/Scene.h"
#include "vk/Upscalers.h"

#include "FsrStandin.h"
#include "ValidatedRenderer.h"

namespace kx::vk {
namespace {

class UpscaleFrames : public test::ValidatedRenderer {
protected:
    void SetUp() override {
        ValidatedRenderer::SetUp();
        env.Set("KX_STANDIN_RECORD", (folder.dir / "record.txt").c_str());
        table = test::LoadFsrStandin();
        ASSERT_NE(table.dispatch, nullptr) << "the stand-in library is built";
        SetFsrFunctionsForTest(&table);
    }
    void TearDown() override {
        ValidatedRenderer::TearDown();
        SetFsrFunctionsForTest(nullptr);
    }
    void Frame() {
        ASSERT_TRUE(context.BeginFrame(true));
        renderer.Render(scene, camera, 1.0f / 60.0f);
        context.EndFrame();
        camera.cut = false;
    }
    std::vector<std::string> Dispatches() {
        std::vector<std::string> out;
        std::ifstream in(folder.dir / "record.txt");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("dispatch ", 0) == 0) out.push_back(line);
        return out;
    }
    static std::string Field(const std::string& line, const std::string& key) {
        const size_t at = line.find(" " + key + "=") + key.size() + 2;
        return line.substr(at, line.find(' ', at) - at);
    }

    FsrApi table;
    Scene scene;
    Camera camera;
};

TEST_F(UpscaleFrames, RendersAtTheScaleAndResetsAfterACut) {
    env.Set("KX_FSR_PREWARM", "0");
    ASSERT_TRUE(context.Init(nullptr, true, nullptr));
    ASSERT_TRUE(renderer.Init(context));
    renderer.options.taa = true;
    renderer.options.upscaler = 1;
    renderer.options.render_scale = 0.67f;
    for (int i = 0; i < 3; ++i) Frame();
    camera.position += glm::vec3(10.0f, 0.0f, 0.0f);   // a jump of more than 4 m
    Frame();
    Frame();
    renderer.options.render_scale = 0.1f;   // held to a third of the output
    Frame();
    const std::vector<std::string> d = Dispatches();
    ASSERT_EQ(d.size(), 6u) << Log();
    const VkExtent2D out = context.swapchainExtent;
    const auto side = [](uint32_t s, double scale) { return std::to_string(uint32_t(std::lround(s * scale))); };
    EXPECT_EQ(Field(d[0], "render"), side(out.width, 0.67f) + "x" + side(out.height, 0.67f));
    EXPECT_EQ(Field(d[0], "upscale"), std::to_string(out.width) + "x" + std::to_string(out.height));
    const char* resets[] = {"1", "0", "0", "1", "0"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Field(d[i], "reset"), resets[i]) << i;
    EXPECT_EQ(Field(d[5], "render"), side(out.width, 1.0f / 3.0f) + "x" + side(out.height, 1.0f / 3.0f));
    EXPECT_EQ(renderer.stats.upscaler, std::string("fsr"));
}

TEST_F(UpscaleFrames, ARefusedDispatchAsksForAResetNextTime) {
    env.Set("KX_FSR_PREWARM", "0").Set("KX_STANDIN_FSR_DISPATCH", "9");
    ASSERT_TRUE(context.Init(nullptr, true, nullptr));
    ASSERT_TRUE(renderer.Init(context));
    renderer.options.taa = true;
    renderer.options.upscaler = 1;
    renderer.options.render_scale = 0.67f;
    Frame();
    Frame();
    const std::vector<std::string> d = Dispatches();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(Field(d[1], "reset"), "1");
}

} // namespace
} // namespace kx::vk
