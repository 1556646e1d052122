// The captures' outputs on a headless device: a capture drawn red reads back as red RGB rows of
// its size in both byte orders, and every capture that will not be read (a later one in its
// slot, a new size, a release) is answered once, with no pixels and 0 x 0.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vk/CaptureOutputs.h"
#include "vk/Context.h"

#include "TestEnv.h"

namespace kx::vk::test {
namespace {

struct Answer {
    int calls = 0;
    std::vector<uint8_t> pixels;
    uint32_t width = 99, height = 99;
    Renderer::PixelsCallback Callback() {
        return [this](std::vector<uint8_t>& px, uint32_t w, uint32_t h) {
            ++calls;
            pixels = px;
            width = w;
            height = h;
        };
    }
    bool Unanswered() const { return calls == 0; }
    bool AnsweredEmpty() const { return calls == 1 && pixels.empty() && width == 0 && height == 0; }
};

class CaptureOutputsVk : public ::testing::Test {
protected:
    void SetUp() override {
        env.Set("KX_VK_HEADLESS", "1");
        testing::internal::CaptureStderr();
        const bool device = context.Init(nullptr, true, nullptr);
        const std::string log = testing::internal::GetCapturedStderr();
        if (!device) GTEST_SKIP() << "no Vulkan device: " << log;
    }
    void TearDown() override {
        if (context.device) captures.Release(context);
        context.Shutdown();
    }

public:
    // The capture image cleared to `colour` through its view, then its copy into `slot`.
    void DrawAndRead(VkClearColorValue colour, uint32_t slot, Renderer::PixelsCallback callback) {
        const Renderer::Target target = captures.Target();
        context.SubmitNow([&](VkCommandBuffer cmd) {
            BeginColourRendering(cmd, target.view, {target.width, target.height}, VK_ATTACHMENT_LOAD_OP_CLEAR, colour);
            vkCmdEndRendering(cmd);
            captures.RecordReadback(cmd, slot, std::move(callback));
        });
    }

    Env env;
    Context context;
    CaptureOutputs captures;
};

TEST_F(CaptureOutputsVk, ARedCaptureReadsBackAsRedRowsOfItsSize) {
    for (const VkFormat format : {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM}) {
        SCOPED_TRACE(format == VK_FORMAT_B8G8R8A8_UNORM ? "blue first" : "red first");
        ASSERT_TRUE(captures.Prepare(context, {6, 4}, format));
        EXPECT_EQ(captures.Target().width, 6u);
        Answer answer;
        DrawAndRead({{1.0f, 0.0f, 0.0f, 1.0f}}, 1, answer.Callback());
        EXPECT_TRUE(answer.Unanswered());   // until the slot's frame has retired
        captures.Answer(context, 1);
        ASSERT_EQ(answer.calls, 1);
        EXPECT_EQ(answer.width, 6u);
        EXPECT_EQ(answer.height, 4u);
        ASSERT_EQ(answer.pixels.size(), 6u * 4u * 3u);
        for (size_t i = 0; i < answer.pixels.size(); i += 3) {
            EXPECT_EQ(answer.pixels[i], 255);
            EXPECT_EQ(answer.pixels[i + 1], 0);
            EXPECT_EQ(answer.pixels[i + 2], 0);
        }
        captures.Answer(context, 1);   // nothing is answered twice
        EXPECT_EQ(answer.calls, 1);
    }
}

TEST_F(CaptureOutputsVk, ACaptureThatWillNotBeReadIsAnsweredOnceWithNothing) {
    struct Case {
        const char* name;
        void (*overtake)(CaptureOutputsVk&);
    };
    const Case cases[] = {
        {"a later capture in its slot",
         [](CaptureOutputsVk& t) { t.DrawAndRead({{0.0f, 1.0f, 0.0f, 1.0f}}, 0, nullptr); }},
        {"a new size", [](CaptureOutputsVk& t) { ASSERT_TRUE(t.captures.Prepare(t.context, {8, 8}, VK_FORMAT_B8G8R8A8_UNORM)); }},
        {"every capture cancelled", [](CaptureOutputsVk& t) { t.captures.CancelAll(); }},
        {"the outputs released", [](CaptureOutputsVk& t) { t.captures.Release(t.context); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(captures.Prepare(context, {4, 4}, VK_FORMAT_B8G8R8A8_UNORM));
        Answer answer;
        DrawAndRead({{1.0f, 1.0f, 1.0f, 1.0f}}, 0, answer.Callback());
        c.overtake(*this);
        EXPECT_TRUE(answer.AnsweredEmpty());
        captures.Answer(context, 0);
        EXPECT_EQ(answer.calls, 1);
    }
}

} // namespace
} // namespace kx::vk::test
