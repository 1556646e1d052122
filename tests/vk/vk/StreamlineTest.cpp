// The DLSS layer's per-frame calls through the stand-in interposer. The engine's own start never
// loads an interposer here (no NVIDIA GPU, no signed file), so these tests hand the opened
// stand-in to the layer and read what reached it from the stand-in's record.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <fstream>
#include <string>
#include <vector>

#include "TestEnv.h"
#include "ValidatedRenderer.h"
#include "vk/Upscalers.h"

namespace kx::vk {
namespace {

using test::Env;
using test::UserDir;

void* OpenStandin(const char* file) {
    const std::string library = std::string(KX_BIN_DIR) + "/vendor-standins/" + file;
    return dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
}

// The record's lines since the last call, those starting with `prefix`.
class Record {
public:
    explicit Record(std::string path) : path_(std::move(path)) {}
    // Reads the whole file again on each call and skips the lines already counted. Lines that
    // don't match `prefix` are used up too: after Take("sl evaluate") the tags sent before that
    // evaluation can't be read any more. A file that doesn't exist yet gives an empty list.
    std::vector<std::string> Take(const std::string& prefix = "sl ") {
        std::vector<std::string> all, out;
        std::ifstream in(path_);
        for (std::string line; std::getline(in, line);) all.push_back(line);
        for (size_t i = seen_; i < all.size(); ++i)
            if (all[i].rfind(prefix, 0) == 0) out.push_back(all[i]);
        seen_ = all.size();
        return out;
    }

private:
    std::string path_;
    // Counts lines of the file, not matches, so calls with different prefixes share one position.
    size_t seen_ = 0;
};

// Fake images: the layer only describes them to Streamline.
Image FakeImage(uint64_t handle, VkFormat format, uint32_t width, uint32_t height) {
    // The handles are made-up numbers that must never reach a real Vulkan call. They are non-null,
    // which the record shows as "image set", and the callers space them 0x100 apart so that no
    // view (handle + 1) equals another image.
    Image i;
    i.image = reinterpret_cast<VkImage>(handle);
    i.view = reinterpret_cast<VkImageView>(handle + 1);
    i.format = format;
    i.width = width;
    i.height = height;
    return i;
}

// Builds the full line for an exact comparison. The level is padded to five characters, so "warn "
// is followed by two spaces in the output.
std::string Log(const char* level, const std::string& text) { return "[Quillmoor] " + std::string(level) + " " + text + "\n"; }

TEST(Streamline, StartFailuresAreOneLineAndLeaveTheLayerOff) {
    UserDir user;
    Env env;
    env.Set("KX_STANDIN_RECORD", (user.dir / "record.txt").c_str());
    struct Case {
        const char* library;
        const char* init;
        std::string line;
    };
    // The first library opens but isn't an interposer, so the start ends at the function lookup
    // and its init value plays no part. The second has the functions and answers slInit with 5,
    // which has to appear in the logged line.
    const Case cases[] = {
        {"amd_fidelityfx_vk.dll", "0", Log("warn ", "Streamline: sl.interposer.dll lacks functions; not using it")},
        {"sl.interposer.dll", "5", Log("warn ", "Streamline: slInit failed (5); DLSS stays off")},
    };
    for (const Case& c : cases) {
        env.Set("KX_STANDIN_SL_INIT", c.init);
        void* library = OpenStandin(c.library);
        ASSERT_NE(library, nullptr) << c.library;
        // A new layer for each case, so one failed start can't influence the next.
        Dlss dlss;
        testing::internal::CaptureStderr();
        EXPECT_EQ(dlss.StartWith(library), nullptr) << c.library;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        EXPECT_FALSE(dlss.started);
    }
}

TEST(Streamline, WithoutTheFeaturesEveryCallStaysQuiet) {
    UserDir user;
    Env env;
    // With the features at 0 the start itself still succeeds: StartWith returns a library and
    // Vulkan goes through it, while all three features are reported as missing.
    env.Set("KX_STANDIN_RECORD", (user.dir / "record.txt").c_str()).Set("KX_STANDIN_SL_FEATURES", "0");
    Record record((user.dir / "record.txt").string());
    Dlss dlss;
    testing::internal::CaptureStderr();
    ASSERT_NE(dlss.StartWith(OpenStandin("sl.interposer.dll")), nullptr);
    dlss.SetDevice(VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              Log("info ", "Streamline: started (Vulkan goes through its interposer)") +
                  Log("info ", "Streamline: DLSS Super Resolution no, DLSS Frame Generation no, Reflex no"));
    // Drops what starting and setting the device recorded, so the empty record at the end speaks
    // for the per-frame calls alone.
    record.Take();
    dlss.NewFrame();
    dlss.SetReflexOptions(2, 60.0f);
    dlss.ReflexSleep();
    dlss.Marker(0);
    const Image picture = FakeImage(0x100, VK_FORMAT_R16G16B16A16_SFLOAT, 64, 64);
    EXPECT_FALSE(dlss.Evaluate(VK_NULL_HANDLE, {64, 64}, {96, 96}, 0.67f, {&picture, &picture, &picture, &picture}));
    EXPECT_FALSE(dlss.SetFrameGeneration(VK_NULL_HANDLE, true, {64, 64}, {96, 96}, {&picture, &picture, nullptr}));
    EXPECT_EQ(dlss.ReflexLatencyMs(), 0.0f);
    EXPECT_EQ(dlss.FramesPresented(), 0u);
    EXPECT_EQ(dlss.frame_token, nullptr);
    EXPECT_TRUE(record.Take().empty());
}

TEST(Streamline, PerFrameCallsPassWhatTheLayerSends) {
    UserDir user;
    Env env;
    env.Set("KX_STANDIN_RECORD", (user.dir / "record.txt").c_str()).Set("KX_STANDIN_SL_FEATURES", "1");
    Record record((user.dir / "record.txt").string());
    Dlss dlss;
    testing::internal::CaptureStderr();
    ASSERT_NE(dlss.StartWith(OpenStandin("sl.interposer.dll")), nullptr);
    dlss.SetDevice(VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  Log("info ", "Streamline: DLSS Super Resolution yes, DLSS Frame Generation yes, Reflex yes")),
              std::string::npos);
    const std::vector<std::string> init = record.Take();
    ASSERT_EQ(init.size(), 1u);
    // Only the start of the line is compared, up to the project's value; the api number is looked
    // up separately because it comes somewhere after that.
    EXPECT_EQ(init[0].rfind("sl init log 1 flags 3 features 4 engine Quillmoor project ", 0), 0u) << init[0];
    EXPECT_NE(init[0].find(" api 2 "), std::string::npos);

    // Without a frame token Reflex's calls send nothing.
    dlss.ReflexSleep();
    dlss.Marker(0);
    EXPECT_TRUE(record.Take().empty());
    // NewFrame fetches the token that the calls below carry; the word "token" in their record
    // lines shows that it was passed.
    dlss.NewFrame();
    ASSERT_NE(dlss.frame_token, nullptr);
    dlss.ReflexSleep();
    dlss.Marker(3);
    EXPECT_EQ(record.Take(), (std::vector<std::string>{"sl reflex sleep token", "sl marker 3 token"}));

    // Options go out only when they change; the cap becomes a limit in microseconds.
    dlss.SetReflexOptions(0, 0.0f);
    // Five calls leave three lines. The first (mode 0, no cap) matches the layer's initial state
    // and the third repeats the second. A cap of 60 gives 1000000 / 60 = 16666.7, cut to 16666,
    // and 144 gives 6944. Mode 7 is out of range and goes out as 0, yet its cap is kept.
    dlss.SetReflexOptions(1, 60.0f);
    dlss.SetReflexOptions(1, 60.0f);
    dlss.SetReflexOptions(2, 0.0f);
    dlss.SetReflexOptions(7, 144.0f);
    EXPECT_EQ(record.Take(), (std::vector<std::string>{
                                 "sl reflex options mode 1 limit 16666 markers 0 key 0 thread 0",
                                 "sl reflex options mode 2 limit 0 markers 0 key 0 thread 0",
                                 "sl reflex options mode 0 limit 6944 markers 0 key 0 thread 0",
                             }));
    // Two of the stand-in's five reports count: 4 ms and 2 ms.
    EXPECT_FLOAT_EQ(dlss.ReflexLatencyMs(), 3.0f);
    {
        // The inner scope clears the variable again at its end. With no reports there is nothing
        // to average, and the answer has to be 0 instead of a division by zero.
        Env noReports;
        noReports.Set("KX_STANDIN_SL_NO_REPORTS", "1");
        EXPECT_EQ(dlss.ReflexLatencyMs(), 0.0f);
    }

    // DLSS: the options once per mode and size, four tags valid until the evaluation.
    const Image colour = FakeImage(0x100, VK_FORMAT_R16G16B16A16_SFLOAT, 429, 241);
    // The inputs have the render size for scale 0.67 of 640x360: 428.8 rounds to 429 and 241.2 to
    // 241.
    const Image depth = FakeImage(0x200, VK_FORMAT_D32_SFLOAT, 429, 241);
    const Image motion = FakeImage(0x300, VK_FORMAT_R16G16_SFLOAT, 429, 241);
    const Image output = FakeImage(0x400, VK_FORMAT_R16G16B16A16_SFLOAT, 640, 360);
    const Dlss::Inputs in{&colour, &depth, &motion, &output};
    // Made up like the images; being non-null it is recorded as "cmd set".
    const auto cmd = reinterpret_cast<VkCommandBuffer>(uintptr_t(0x900));
    ASSERT_TRUE(dlss.Evaluate(cmd, {429, 241}, {640, 360}, 0.67f, in));
    const std::vector<std::string> first = record.Take();
    // One options line, four tags and the evaluation, in that order: the evaluation works on what
    // was set and tagged before it, so it has to come last.
    ASSERT_EQ(first.size(), 6u);
    // The mode follows from the scale: 0.67 gives mode 3 here, and 0.5 gives mode 1 further down.
    EXPECT_EQ(first[0], "sl dlss options viewport 0 mode 3 output 640x360 sharpness 0 pre-exposure 1 exposure 1 hdr 1 "
                        "auto-exposure 1 alpha 0");
    EXPECT_EQ(first[1], "sl tag viewport 0 token type 3 life 2 extent 0 0 429 241 image set 429x241 format 97 state 5 "
                        "usage 20 cmd set");
    // The output is the one tag with an empty extent; the three inputs carry the render size. The
    // format numbers are the VkFormat values given to FakeImage, such as 97 for
    // R16G16B16A16_SFLOAT.
    EXPECT_EQ(first[2], "sl tag viewport 0 token type 4 life 2 extent 0 0 0 0 image set 640x360 format 97 state 1 "
                        "usage 28 cmd set");
    EXPECT_EQ(first[3], "sl tag viewport 0 token type 0 life 2 extent 0 0 429 241 image set 429x241 format 126 state 5 "
                        "usage 36 cmd set");
    EXPECT_EQ(first[4], "sl tag viewport 0 token type 1 life 2 extent 0 0 429 241 image set 429x241 format 83 state 5 "
                        "usage 20 cmd set");
    EXPECT_EQ(first[5], "sl evaluate feature 0 token viewport 0 cmd set");
    ASSERT_TRUE(dlss.Evaluate(cmd, {429, 241}, {640, 360}, 0.67f, in));
    EXPECT_EQ(record.Take("sl dlss options").size(), 0u) << "same mode and size";
    // The output size stays the same, so it is the new render size and scale that make the options
    // go out again. The images keep their old size, which doesn't matter because only the options
    // line is read.
    ASSERT_TRUE(dlss.Evaluate(cmd, {320, 180}, {640, 360}, 0.5f, in));
    const std::vector<std::string> half = record.Take("sl dlss options");
    ASSERT_EQ(half.size(), 1u);
    EXPECT_NE(half[0].find(" mode 1 output 640x360 "), std::string::npos) << half[0];

    // A refused options call evaluates nothing; failed evaluations log three lines a process.
    {
        Env refuse;
        refuse.Set("KX_STANDIN_SL_DLSS_OPTIONS", "4");
        EXPECT_FALSE(dlss.Evaluate(cmd, {640, 360}, {640, 360}, 1.0f, in));
        EXPECT_TRUE(record.Take("sl evaluate").empty());
    }
    {
        Env fail;
        fail.Set("KX_STANDIN_SL_EVALUATE", "7");
        testing::internal::CaptureStderr();
        // Each of the four calls returns false, but only three log. As the limit counts for the
        // process, a test that made evaluations fail earlier in the same run would use up some of
        // these lines.
        for (int i = 0; i < 4; ++i) EXPECT_FALSE(dlss.Evaluate(cmd, {429, 241}, {640, 360}, 0.67f, in));
        const std::string line = Log("warn ", "Streamline: DLSS failed (7)");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), line + line + line);
    }

    // Frame generation: turning it on from Reflex off asks for Reflex options again, and while it
    // runs Reflex is never off.
    dlss.SetReflexOptions(0, 0.0f);
    // Clears the lines of the evaluations and of the Reflex call just above, so the next Take
    // starts at frame generation.
    record.Take();
    EXPECT_EQ(dlss.last_reflex_mode, 0);
    ASSERT_TRUE(dlss.SetFrameGeneration(cmd, true, {429, 241}, {640, 360}, {&depth, &motion, nullptr}));
    // -1 equals no mode, so the next SetReflexOptions is sent even if it asks for the same 0 as
    // before. That call then goes out as mode 1, because frame generation is running.
    EXPECT_EQ(dlss.last_reflex_mode, -1);
    EXPECT_EQ(record.Take(), (std::vector<std::string>{
                                 "sl dlssg options viewport 0 mode 1 frames 1",
                                 "sl tag viewport 0 token type 0 life 0 extent 0 0 429 241 image set 429x241 format 126 "
                                 "state 5 usage 36 cmd set",
                                 "sl tag viewport 0 token type 1 life 0 extent 0 0 429 241 image set 429x241 format 83 "
                                 "state 5 usage 20 cmd set",
                             }));
    dlss.SetReflexOptions(0, 0.0f);
    EXPECT_EQ(record.Take(), (std::vector<std::string>{"sl reflex options mode 1 limit 0 markers 0 key 0 thread 0"}));
    const Image hudless = FakeImage(0x500, VK_FORMAT_B8G8R8A8_UNORM, 640, 360);
    // Frame generation is already on, so no options line is repeated, and the null images are
    // passed over. This picture is tagged with the output size, where depth and motion had the
    // render size.
    ASSERT_TRUE(dlss.SetFrameGeneration(cmd, true, {429, 241}, {640, 360}, {nullptr, nullptr, &hudless}));
    EXPECT_EQ(record.Take(), (std::vector<std::string>{"sl tag viewport 0 token type 2 life 0 extent 0 0 640 360 image "
                                                       "set 640x360 format 44 state 5 usage 6 cmd set"}));
    EXPECT_TRUE(dlss.SetFrameGeneration(cmd, true, {429, 241}, {640, 360}, {}));
    EXPECT_TRUE(record.Take().empty()) << "no image, no call";
    EXPECT_EQ(dlss.FramesPresented(), 2u);
    // False means that frame generation isn't running now, not that the call failed. The images
    // passed along are not tagged.
    EXPECT_FALSE(dlss.SetFrameGeneration(cmd, false, {429, 241}, {640, 360}, {&depth, &motion, nullptr}));
    EXPECT_EQ(record.Take(), (std::vector<std::string>{"sl dlssg options viewport 0 mode 0 frames 1"}));

    // The camera: every matrix from the record, the lens identity, the history's step from the
    // two view-projections.
    Dlss::CameraConstants camera;
    // Steps of 5 hit elements 0, 5, 10 and 15, the diagonal of a 4x4 matrix, which makes all three
    // matrices identities.
    for (int i = 0; i < 16; i += 5) camera.projection[i] = camera.viewProj[i] = camera.previousViewProj[i] = 1.0f;
    // With the current view-projection an identity, the step to the previous frame is the previous
    // matrix itself, so its diagonal must read 2 1 1 1. The opposite direction would show 0.5
    // first.
    camera.previousViewProj[0] = 2.0f;
    camera.nearPlane = 0.1f;
    camera.farPlane = 500.0f;
    camera.verticalFov = 1.0f;
    camera.aspect = 16.0f / 9.0f;
    // Two different values with opposite signs reveal a swapped or negated axis, and both print
    // exactly.
    camera.jitter[0] = 0.25f;
    camera.jitter[1] = -0.5f;
    camera.reset = true;
    dlss.SetConstants(camera);
    EXPECT_EQ(record.Take(), (std::vector<std::string>{
                                 "sl constants viewport 0 token jitter 0.25 -0.5 mvec -1 -1 near 0.1 far 500 fov 1.0000 "
                                 "aspect 1.7778 reset 1 depth-inverted 0 motion-included 1 3d 0 lens 1 0 pinhole 0 0 "
                                 "to-previous-diagonal 2.0000 1.0000 1.0000 1.0000",
                             }));

    dlss.Shutdown();
    EXPECT_EQ(record.Take(), (std::vector<std::string>{"sl shutdown"}));
    // Shutdown has to clear the start flag and all three feature flags, so that nothing is offered
    // after the library has been shut down.
    EXPECT_FALSE(dlss.started || dlss.dlss_available || dlss.frame_generation_available || dlss.reflex_available);
}

// The renderer with Streamline started: DLSS in place of the TAA resolve at the render scale,
// the camera each frame, DLSS frame generation's images after the upscale and after the HUD-less
// copy, and the presented count read back.
class DlssFrames : public test::ValidatedRenderer {
protected:
    // The renderer and context go first, as their Vulkan calls pass through the interposer. The
    // layer is one shared object for the process, so it is shut down here to keep it from staying
    // started for the next test.
    void TearDown() override {
        ValidatedRenderer::TearDown();
        Dlss::Get().Shutdown();
    }
};

TEST_F(DlssFrames, EvaluateInPlaceOfTaaAndTagFrameGeneration) {
    env.Set("KX_STANDIN_RECORD", (folder.dir / "record.txt").c_str()).Set("KX_STANDIN_SL_FEATURES", "1");
    Record record((folder.dir / "record.txt").string());
    // Must come before context.Init, so that the instance and device are made through the
    // interposer. Availability is asked after it, once the layer has a device.
    ASSERT_NE(Dlss::Get().StartWith(OpenStandin("sl.interposer.dll")), nullptr);
    ASSERT_TRUE(context.Init(nullptr, true, nullptr));
    ASSERT_TRUE(Dlss::Get().Available()) << Log();
    ASSERT_TRUE(renderer.Init(context));
    renderer.options.taa = true;
    // Upscaler 3 and frame generator 2 are the choices that the statistics below report as "dlss".
    renderer.options.upscaler = 3;
    renderer.options.render_scale = 0.67f;
    renderer.options.frame_generation = true;
    renderer.options.frame_generator = 2;
    Scene scene;
    Camera camera;
    record.Take();
    for (int i = 0; i < 2; ++i) {
        // Comes before the rendering because the frame's constants and tags carry its token.
        Dlss::Get().NewFrame();
        ASSERT_TRUE(context.BeginFrame(true));
        renderer.Render(scene, camera, 1.0f / 60.0f);
        context.EndFrame();
    }
    const std::vector<std::string> lines = record.Take();
    // Counts lines by how they start. The space at the end of some prefixes keeps a number from
    // matching a longer one that begins with the same digits.
    const auto count = [&](const std::string& prefix) {
        size_t n = 0;
        for (const std::string& l : lines) n += l.rfind(prefix, 0) == 0;
        return n;
    };
    EXPECT_EQ(count("sl constants"), 2u);
    EXPECT_EQ(count("sl evaluate feature 0"), 2u);
    // Two evaluations but one options line, since mode and size don't change between the frames;
    // the frame generation options behave the same way.
    EXPECT_EQ(count("sl dlss options"), 1u);
    EXPECT_EQ(count("sl dlssg options viewport 0 mode 1"), 1u);
    EXPECT_EQ(count("sl tag viewport 0 token type 2 "), 2u) << "the HUD-less picture each frame";
    const VkExtent2D out = context.swapchainExtent;
    // The window's size isn't fixed here, so the expected render size is worked out from the
    // swapchain and rounded to the nearest pixel per side.
    const std::string render = std::to_string(uint32_t(std::lround(out.width * 0.67f))) + " " +
                               std::to_string(uint32_t(std::lround(out.height * 0.67f)));
    EXPECT_EQ(count("sl tag viewport 0 token type 3 life 2 extent 0 0 " + render + " "), 2u);
    EXPECT_EQ(renderer.stats.upscaler, std::string("dlss"));
    EXPECT_TRUE(renderer.stats.frame_generation);
    EXPECT_EQ(renderer.stats.frame_generator, std::string("dlss"));
    // Two rendered frames with one generated frame each make four.
    EXPECT_EQ(Dlss::Get().FramesPresented(), 4u);
}

} // namespace
} // namespace kx::vk
