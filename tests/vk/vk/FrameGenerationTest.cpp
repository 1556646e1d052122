// FSR frame generation taking over the swapchain, through the stand-in library. The GPU here has
// one graphics queue, so the engine never offers FSR frame generation in a run; this test lends
// queue 0 as the second and third queue and hands the stand-in's table to the engine in place of
// a library beside the executable.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FsrStandin.h"
#include "TestEnv.h"
#include "vk/Context.h"
#include "vk/Upscalers.h"

namespace kx::vk {
namespace {

using test::Env;
using test::UserDir;

std::vector<std::string> Lines(const std::filesystem::path& file, const std::string& prefix) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

// One frame cleared to grey, prepared for generation or not.
void Frame(Context& c, FrameGenerator& g, bool prepare, bool reset) {
    ASSERT_TRUE(c.BeginFrame(true));
    const VkCommandBuffer cmd = c.Cmd();
    ImageBarrier(cmd, c.swapchainImages[c.imageIndex], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                 VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, 0, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                 VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    BeginColourRendering(cmd, c.swapchainViews[c.imageIndex], c.swapchainExtent, VK_ATTACHMENT_LOAD_OP_CLEAR,
                         VkClearColorValue{{0.5f, 0.5f, 0.5f, 1.0f}});
    vkCmdEndRendering(cmd);
    if (prepare) {
        FrameGenerator::PrepareInputs in;
        in.reset = reset;
        EXPECT_TRUE(g.Prepare(cmd, c.swapchainExtent, in));
    }
    c.EndFrame();
}

TEST(FrameGeneration, TakesOverTheSwapchainGeneratesFramesAndTearsDownInOrder) {
    UserDir user;
    Env env;
    const std::filesystem::path record = user.dir / "record.txt";
    env.Set("KX_VK_HEADLESS", "1").Set("KX_STANDIN_RECORD", record.c_str());
    const FsrApi table = test::LoadFsrStandin();
    ASSERT_NE(table.dispatch, nullptr) << "the stand-in library is built";

    Context c;
    ASSERT_TRUE(c.Init(nullptr, true, nullptr));
    SetFsrFunctionsForTest(&table);
    EXPECT_FALSE(c.CanUseFsr()) << "one graphics queue: no frame generation";
    c.graphicsQueue2 = c.graphicsQueue3 = c.graphicsQueue;
    EXPECT_TRUE(c.CanUseFsr());

    FrameGenerator g;
    g.Attach(c);
    c.SetFrameGenerator(&g);
    testing::internal::CaptureStderr();
    Frame(c, g, true, false);   // the swapchain is made again, through the provider
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[Quillmoor] info  FSR: frame generation ready for " + std::to_string(c.swapchainExtent.width) +
                       "x" + std::to_string(c.swapchainExtent.height) + " (vsync)\n"),
              std::string::npos)
        << log;
    ASSERT_EQ(c.providerInUse, &g);
    EXPECT_TRUE(g.Ready());
    const auto created = Lines(record, "create swapchain");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_NE(created[0].find("queues=1,0,1,1"), std::string::npos) << "game, no async compute, present, acquire";

    Frame(c, g, true, true);    // a camera cut: the next generated frame drops its history
    Frame(c, g, true, false);
    const uint64_t before = g.LastPresentCount();
    EXPECT_EQ(before, 6u) << "three rendered frames, each with a generated one";
    Frame(c, g, false, false);  // no prepare data: presented without interpolation
    EXPECT_EQ(g.LastPresentCount(), before + 1);
    Frame(c, g, true, false);   // prepared again: generation is back on
    EXPECT_EQ(g.LastPresentCount(), before + 3);
    EXPECT_GT(g.LastPresentCount(), uint64_t(c.framesPresented));

    const auto generated = Lines(record, "generate");
    ASSERT_EQ(generated.size(), 4u);
    EXPECT_EQ(generated[0], "generate reset=0 result=0");
    EXPECT_EQ(generated[1], "generate reset=1 result=0");
    EXPECT_EQ(generated[2], "generate reset=0 result=0");
    const auto configures = Lines(record, "configure");
    bool offBeforeUnprepared = false;
    for (const std::string& line : configures) offBeforeUnprepared |= line.rfind("configure enabled=0", 0) == 0;
    EXPECT_TRUE(offBeforeUnprepared);

    env.Set("KX_FSR_DEBUG", "1");
    testing::internal::CaptureStderr();
    c.StopFrameGeneration();
    log = testing::internal::GetCapturedStderr();
    const char* const steps[] = {"waiting for the GPU", "destroying its context", "destroying its swapchain", "done"};
    size_t at = 0;
    for (const char* step : steps) {
        const size_t found = log.find(std::string("[Quillmoor] info  FSR debug: frame generation teardown: ") + step + "\n", at);
        ASSERT_NE(found, std::string::npos) << step << "\n" << log;
        at = found + 1;
    }
    EXPECT_EQ(c.providerInUse, nullptr);
    EXPECT_FALSE(g.Ready());
    c.graphicsQueue2 = c.graphicsQueue3 = VK_NULL_HANDLE;
    c.Shutdown();
    SetFsrFunctionsForTest(nullptr);
}

} // namespace
} // namespace kx::vk
