/*
 * Checks the helpers around the Vulkan device on plain values, temporary files and
 * default-constructed contexts, without creating a device. File tests put the process id in the
 * path, so parallel runs don't collide, and tests of logged text capture stderr around the calls
 * and search what was written. The context tests set fields or call setters directly and then read
 * back the fields, figures or shader text that follow from them. Some state outlives a single
 * call, such as the repeat counts of validation messages and a context's change flags, so those
 * tests take a fresh id or clear the flag first.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "vk/Compat.h"
#include "vk/Context.h"
#include "vk/TextureHalving.h"

namespace kx::vk {
namespace {

namespace fs = std::filesystem;

// Builds the 16 bytes in front of the cache data: eight of magic, then the key with its lowest
// byte first, so 0x1122334455667788 is stored as 88 77 and so on up to 11. `magic` must have at
// least eight characters.
std::string Header(uint64_t key, const char* magic = "QMPCACH1") {
    std::string h(magic, 8);
    for (int i = 0; i < 8; ++i) h += char((key >> (8 * i)) & 0xFF);
    return h;
}

TEST(PipelineCacheFile, OnlyAWellFormedFileOfThisBuildReachesTheDriver) {
    const fs::path file = fs::temp_directory_path() / ("kx_pcache_" + std::to_string(::getpid()) + ".bin");
    const uint64_t key = 0x1122334455667788ull;
    struct Case {
        const char* what;
        std::string bytes;     // written as the file (empty with `sparse`: a file of that size)
        uint64_t sparse;
        bool missing;
        bool accepted;
        size_t dataSize;
    };
    // A bare 16-byte header is refused because it carries no data; one byte more is accepted with
    // size 1. The too long file is the limit plus 17 bytes: the header and one byte past the
    // largest data allowed.
    const Case cases[] = {
        {"missing", "", 0, true, false, 0},
        {"one byte", "Q", 0, false, false, 0},
        {"header only", Header(key), 0, false, false, 0},
        {"header and one byte", Header(key) + "x", 0, false, true, 1},
        {"another build", Header(key + 1) + "data", 0, false, false, 0},
        {"corrupt magic", Header(key, "QMPCACH0") + "data", 0, false, false, 0},
        {"good", Header(key) + std::string(1000, '\x5a'), 0, false, true, 1000},
        {"too long", "", PipelineCacheFile::kMaxData + 17, false, false, 0},
    };
    for (const Case& c : cases) {
        // Clears what the previous case wrote, which the missing case depends on.
        fs::remove(file);
        if (!c.missing) {
            std::ofstream out(file, std::ios::binary);
            out << c.bytes;
        }
        // Growing the empty file sets its size without this test having to write more than 64 MB.
        if (c.sparse) fs::resize_file(file, c.sparse);
        // Starts with three bytes so that a refused read is seen to empty the vector and not
        // merely leave it alone.
        std::vector<uint8_t> data = {1, 2, 3};
        testing::internal::CaptureStderr();
        EXPECT_EQ(PipelineCacheFile::Read(file, key, data), c.accepted) << c.what;
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(data.size(), c.dataSize) << c.what;
        // A missing file is the normal first run and stays silent; every other refusal is logged.
        const bool restart = log.find("Vulkan: the pipeline cache starts again (") != std::string::npos;
        EXPECT_EQ(restart, !c.accepted && !c.missing) << c.what << ": " << log;
        if (c.sparse) {
            // The grown file is all zeros, so its magic is wrong too. That the log names the size
            // shows the length is judged before the header.
            EXPECT_NE(log.find("(over 64 MB)"), std::string::npos);
        } else if (restart) {
            EXPECT_NE(log.find("(another build's shaders, or an older file)"), std::string::npos);
        }
    }
    fs::remove(file);
}

TEST(PipelineCacheFile, WriteReplacesTheFileThroughATemporary) {
    const fs::path file = fs::temp_directory_path() / ("kx_pcache_w_" + std::to_string(::getpid()) + ".bin");
    std::ofstream(file) << "old";
    const char data[5] = {'a', 'b', 'c', 'd', 'e'};
    ASSERT_TRUE(PipelineCacheFile::Write(file, 42, data, 5));
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
    std::vector<uint8_t> back;
    EXPECT_TRUE(PipelineCacheFile::Read(file, 42, back));
    EXPECT_EQ(std::string(back.begin(), back.end()), "abcde");
    // 16 bytes of header and 5 of data.
    EXPECT_EQ(fs::file_size(file), 21u);
    // A folder that can't take the temporary leaves the old file alone.
    EXPECT_FALSE(PipelineCacheFile::Write(file.parent_path() / "kx_no_such_dir" / "f.bin", 42, data, 5));
    fs::remove(file);
}

TEST(DownsampleRgba8, HalvesWithClampedEdgesAndSrgbAveraging) {
    int w = 0, h = 0;
    const uint8_t one[4] = {10, 20, 30, 40};
    // All samples clamp to the single texel, so the size stays 1 x 1 and the colour survives the
    // way to linear light and back.
    EXPECT_EQ(DownsampleRgba8(one, 1, 1, true, w, h), std::vector<uint8_t>({10, 20, 30, 40}));
    EXPECT_EQ(w, 1);
    EXPECT_EQ(h, 1);
    // 3 x 1: columns 0 and 1 only; rows clamp to row 0.
    const uint8_t row[12] = {0, 0, 0, 0, 100, 100, 100, 100, 255, 255, 255, 255};
    EXPECT_EQ(DownsampleRgba8(row, 3, 1, false, w, h), std::vector<uint8_t>({50, 50, 50, 50}));
    // Two black and two white texels: 188 in sRGB, 128 linearly; alpha is always linear.
    const uint8_t bw[16] = {0, 0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 0, 255, 255, 255, 255};
    // The linear mean 0.5 encodes to about 0.735 in sRGB, which is 188 of 255; alpha is averaged
    // as it stands, 127.5 rounded up to 128.
    EXPECT_EQ(DownsampleRgba8(bw, 2, 2, true, w, h), std::vector<uint8_t>({188, 188, 188, 128}));
    EXPECT_EQ(DownsampleRgba8(bw, 2, 2, false, w, h), std::vector<uint8_t>({128, 128, 128, 128}));
}

TEST(StreamOrder, MoreLevelsFirstThenHigherPriority) {
    std::vector<PendingUpgrade> p = {{3, 9.0f, 2}, {5, 1.0f, 1}, {4, 2.0f, 3}, {4, 7.0f, 3}};
    StreamOrder(p);
    // The entry four levels behind comes first although its priority, 1.0, is the lowest. The
    // other three are one level behind each, so priority decides among them: 9, 7, 2.
    EXPECT_EQ(p[0].currentLevel - p[0].wantedLevel, 4);
    EXPECT_FLOAT_EQ(p[1].priority, 9.0f);
    EXPECT_FLOAT_EQ(p[2].priority, 7.0f);
    EXPECT_FLOAT_EQ(p[3].priority, 2.0f);
}

TEST(CompatNarrowing, HighStageAndAccessBitsMapToTheirVulkan10Kin) {
    // The copy bit lies above the low 32 bits, so a plain cast to the Vulkan 1.0 flags would drop
    // it and leave a barrier that waits for nothing.
    EXPECT_EQ(Compat::NarrowStages(VK_PIPELINE_STAGE_2_COPY_BIT), VkPipelineStageFlags(VK_PIPELINE_STAGE_TRANSFER_BIT));
    EXPECT_EQ(Compat::NarrowStages(VK_PIPELINE_STAGE_2_INDEX_INPUT_BIT), VkPipelineStageFlags(VK_PIPELINE_STAGE_VERTEX_INPUT_BIT));
    EXPECT_EQ(Compat::NarrowStages(VK_PIPELINE_STAGE_2_PRE_RASTERIZATION_SHADERS_BIT),
              VkPipelineStageFlags(VK_PIPELINE_STAGE_VERTEX_SHADER_BIT));
    // Bits that exist in both versions pass through, and mapped ones are added to them.
    EXPECT_EQ(Compat::NarrowStages(VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_CLEAR_BIT),
              VkPipelineStageFlags(VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT));
    EXPECT_EQ(Compat::NarrowStages(0), 0u);
    EXPECT_EQ(Compat::NarrowAccess(VK_ACCESS_2_SHADER_SAMPLED_READ_BIT), VkAccessFlags(VK_ACCESS_SHADER_READ_BIT));
    EXPECT_EQ(Compat::NarrowAccess(VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT), VkAccessFlags(VK_ACCESS_SHADER_WRITE_BIT));
    EXPECT_EQ(Compat::NarrowAccess(VK_ACCESS_2_TRANSFER_WRITE_BIT), VkAccessFlags(VK_ACCESS_TRANSFER_WRITE_BIT));
}

TEST(CapturePixel, ChannelOrderAndHdrDecoding) {
    uint8_t rgb[3];
    const uint8_t bgra[4] = {1, 2, 3, 4};
    // The output is always in red, green, blue order, so red comes from the third byte here and
    // from the first in the RGBA case below.
    CapturePixel(bgra, VK_FORMAT_B8G8R8A8_UNORM, 0, 200, rgb);
    EXPECT_EQ(rgb[0], 3);
    EXPECT_EQ(rgb[2], 1);
    CapturePixel(bgra, VK_FORMAT_R8G8B8A8_UNORM, 0, 200, rgb);
    EXPECT_EQ(rgb[0], 1);
    EXPECT_EQ(rgb[2], 3);
    // scRGB 1.0 is 80 nits; with paper white 80 that is full white. Infinity counts as 65504.
    const uint16_t half[4] = {0x3C00, 0x7C00, 0x0000, 0x3C00};
    // 0x3C00 is 1.0 as a half float and 0x7C00 is infinity.
    CapturePixel(reinterpret_cast<const uint8_t*>(half), VK_FORMAT_R16G16B16A16_SFLOAT, 2, 80, rgb);
    EXPECT_EQ(rgb[0], 255);
    EXPECT_EQ(rgb[1], 255);
    EXPECT_EQ(rgb[2], 0);
    // HDR10 red at full code in A2B10G10R10 (R in the low bits) is far above paper white.
    const uint32_t red = 1023u;
    CapturePixel(reinterpret_cast<const uint8_t*>(&red), VK_FORMAT_A2B10G10R10_UNORM_PACK32, 1, 200, rgb);
    EXPECT_EQ(rgb[0], 255);
    EXPECT_EQ(rgb[2], 0);
    // The same bits in the other packing have blue in the low ten, so the full channel moves from
    // red to blue.
    CapturePixel(reinterpret_cast<const uint8_t*>(&red), VK_FORMAT_A2R10G10B10_UNORM_PACK32, 1, 200, rgb);
    EXPECT_EQ(rgb[2], 255);
    EXPECT_EQ(rgb[0], 0);
}

TEST(VendorName, KnownIdsAndTheRest) {
    EXPECT_EQ(VendorName(0x1002), "AMD");
    EXPECT_EQ(VendorName(0x10DE), "NVIDIA Corporation");
    EXPECT_EQ(VendorName(0x8086), "Intel");
    // An id without an entry gives a printable word and not an empty string.
    EXPECT_EQ(VendorName(0x13B5), "Unknown");
}

TEST(ValidationMessage, RepeatsAreLoggedAtTheFirstAndEveryHundredth) {
    VkDebugUtilsMessengerCallbackDataEXT data{};
    data.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT;
    static int32_t freshId = 0x7eadbe00;  // the count map lives for the process: a new id each run
    data.messageIdNumber = freshId++;
    data.pMessage = "the same fault";
    testing::internal::CaptureStderr();
    // Of 250 repeats, the 1st, 100th and 200th are logged, hence three lines. VK_FALSE is required
    // each time: it tells the validation layer not to abort the Vulkan call that raised the
    // message.
    for (int i = 0; i < 250; ++i)
        EXPECT_EQ(ValidationMessage(VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT,
                                    VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT, &data, nullptr),
                  VK_FALSE);
    const std::string log = testing::internal::GetCapturedStderr();
    size_t n = 0;
    for (size_t at = log.find("error Vulkan validation: the same fault"); at != std::string::npos;
         at = log.find("error Vulkan validation: the same fault", at + 1))
        ++n;
    EXPECT_EQ(n, 3u);
}

} // namespace
} // namespace kx::vk

namespace kx::vk {
namespace {

// A zone's figure at exit is the median of its last 16 frames past the run's first ten, so heavy
// first frames (pages, tiles and shaders still being made) don't linger in it.
TEST(GpuZoneTime, SettledFigureIsTheMedianOfTheLastSixteenFramesPastTheFirstTen) {
    Context::GpuTiming zone;
    zone.ms = 90.0f;
    // Writes the ring of 16 as frames come in, using the running frame count as the position. `ms`
    // is not touched, so the smoothed figure stays 90 and can't be mistaken for a median.
    const auto after = [&](int frames, float each) {
        for (int i = 0; i < frames; ++i) zone.recent[zone.frames++ % 16] = each;
    };
    after(10, 300.0f);
    EXPECT_EQ(zone.SettledMs(), 90.0f) << "no more than ten frames: the smoothed figure";
    after(1, 2.0f);
    // The ring still holds ten entries of 300 here; only the eleventh frame may count.
    EXPECT_EQ(zone.SettledMs(), 2.0f);
    after(6, 4.0f);
    EXPECT_EQ(zone.SettledMs(), 4.0f) << "seven frames past the ten: their median";
    // Twenty frames overwrite all 16 slots, so nothing from the slow start is left in the ring.
    after(20, 1.0f);
    after(7, 5.0f);
    EXPECT_EQ(zone.SettledMs(), 1.0f) << "nine of the last sixteen at 1 ms";
    after(1, 5.0f);
    EXPECT_EQ(zone.SettledMs(), 3.0f) << "an even split: the mean of the middle two";
}

// A CPU device's zone marks take the top of the pipe (each later stage would end the driver's
// batch of work at every mark); every other device's wait for the commands before them.
TEST(GpuZoneTime, MarksTakeTheTopOfThePipeOnlyOnACpuDevice) {
    const struct {
        VkPhysicalDeviceType type;
        VkPipelineStageFlags2 stage;
    } cases[] = {
        {VK_PHYSICAL_DEVICE_TYPE_CPU, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT},
        {VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT},
        {VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT},
        {VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT},
        {VK_PHYSICAL_DEVICE_TYPE_OTHER, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT},
    };
    for (const auto& c : cases) EXPECT_EQ(MarkStageFor(c.type), c.stage) << int(c.type);
}

TEST(ContextSettings, HdrAndLatencySettersClampAndFlagAChange) {
    Context c;
    c.SetHdr(1, 20, 5);
    EXPECT_EQ(c.hdrRequested, 1);
    EXPECT_TRUE(c.recreateSwapchain);
    // Both 20 and the lower peak of 5 are raised to 40. Further down, a peak of 20000 is held to
    // 10000.
    EXPECT_FLOAT_EQ(c.paperWhite, 40);
    EXPECT_FLOAT_EQ(c.peakNits, 40);
    c.SetHdr(1, 300, 20000);
    EXPECT_FLOAT_EQ(c.paperWhite, 300);
    EXPECT_FLOAT_EQ(c.peakNits, 10000);
    // The setter returns the figure in force: 5 is raised to 10, but 0 is kept as 0 and negative
    // values become 0.
    EXPECT_FLOAT_EQ(c.SetLatency(1, 5), 10);
    EXPECT_FLOAT_EQ(c.SetLatency(1, 0), 0);
    EXPECT_FLOAT_EQ(c.SetLatency(1, -3), 0);
    // Cleared by hand, since the calls above may have set it. The -3 below is clamped to the 0
    // already in force, so the comparison has to be made after clamping.
    c.latencyChanged = false;
    c.SetLatency(1, -3);
    EXPECT_FALSE(c.latencyChanged);  // unchanged settings change nothing
    // `SetHdr` left this set, so it is cleared to see the effect of `SetVsync` alone. Asking for
    // true changes nothing on a new context; false does.
    c.recreateSwapchain = false;
    c.SetVsync(true);
    EXPECT_FALSE(c.recreateSwapchain);
    c.SetVsync(false);
    EXPECT_TRUE(c.recreateSwapchain);
}

TEST(ContextSettings, ShaderPreambleFollowsTheDeviceAndRenderPath) {
    struct Case {
        bool descriptorIndexing, clip, lean, half, single;
        uint32_t samples;
        const char* expected;
        bool fragmentStores = true;
    };
    // Half floats add their define only together with lean. Lean and a single target together also
    // bring the vertex lamps and mobile defines, and multisampling is announced from two samples
    // up.
    const Case cases[] = {
        {true, true, false, false, false, 1, "#define A 1\n"},
        {true, true, false, false, false, 4, "#define A 1\n#define KX_MSAA 1\n"},
        {false, true, false, false, false, 1, "#define A 1\n#define KX_FIXED_TEXTURES 4096\n"},
        {true, false, false, false, false, 1, "#define A 1\n#define KX_NO_CLIP_DISTANCE 1\n"},
        {true, true, true, false, false, 1, "#define A 1\n#define KX_LEAN 1\n"},
        {true, true, true, true, false, 1, "#define A 1\n#define KX_LEAN 1\n#define KX_HALF 1\n"},
        {true, true, false, true, true, 1, "#define A 1\n#define KX_SINGLE_TARGET 1\n"},
        {true, true, true, false, true, 2,
         "#define A 1\n#define KX_LEAN 1\n#define KX_SINGLE_TARGET 1\n#define KX_VERTEX_LAMPS 1\n#define KX_MOBILE 1\n"
         "#define KX_MSAA 1\n"},
        // Without stores from fragment shaders, no shader writes a buffer there.
        {true, true, false, false, false, 1, "#define A 1\n#define KX_NO_FRAGMENT_STORES 1\n", false},
    };
    for (const Case& k : cases) {
        Context c;
        c.descriptorIndexing = k.descriptorIndexing;
        c.clipDistances = k.clip;
        c.lean = k.lean;
        c.halfFloats = k.half;
        c.singleTarget = k.single;
        c.sceneSamples = k.samples;
        c.fragmentStores = k.fragmentStores;
        // The whole text is compared, so the caller's own defines must come first and the order of
        // the added ones is fixed too.
        EXPECT_EQ(c.ShaderPreamble("#define A 1\n"), k.expected);
    }
}

} // namespace
} // namespace kx::vk
