// The vendor upscalers on Vulkan, through the stand-in libraries the build makes: without them
// the frame is TAA's and each library's absence is one line; beside a copy of the executable FSR
// and XeSS upscale the frame at render scale 0.67 and the picture still shows the tower level;
// every refusal (a damaged file, a missing entry point, a refused context or dispatch, a GPU the
// library turns down) is one line and TAA stays. The stand-ins record what they were handed.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Pictures.h"
#include "Process.h"

namespace fs = std::filesystem;
using e2e::Count;
using e2e::Has;
using e2e::Result;

namespace {

const std::string kTower = std::string(KX_TEST_DATA_DIR) + "/tower.glb";
const fs::path kStandins = e2e::Bin("vendor-standins");

using e2e::LoadPicture;
using e2e::Picture;

std::array<double, 3> Mean(const Picture& p) {
    std::array<double, 3> s{0, 0, 0};
    for (size_t i = 0; i < p.rgb.size(); ++i) s[i % 3] += p.rgb[i];
    for (double& v : s) v /= std::max<double>(1, double(p.w) * p.h);
    return s;
}

// Share of the picture the red tower covers.
double RedShare(const Picture& p) { return double(p.Find(0).pixels) / std::max(1.0, double(p.w) * p.h); }

// What "agrees with the TAA picture" means: the same mean colour within 12 levels, the red tower
// of a similar size at the same place.
void ExpectLikeTaa(const Picture& got, const Picture& taa) {
    ASSERT_EQ(got.w, taa.w);
    ASSERT_EQ(got.h, taa.h);
    const auto a = Mean(taa), b = Mean(got);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(b[k], a[k], 12.0) << "channel " << k;
    const e2e::Blob ra = taa.Find(0), rb = got.Find(0);
    ASSERT_GT(RedShare(taa), 0.005) << "the TAA picture shows the red tower";
    EXPECT_GT(rb.pixels, 0.6 * ra.pixels);
    EXPECT_LT(rb.pixels, 1.6 * ra.pixels);
    EXPECT_NEAR(rb.x / got.w, ra.x / taa.w, 0.03);
    EXPECT_NEAR(rb.y / got.h, ra.y / taa.h, 0.03);
}

std::vector<std::string> RecordLines(const fs::path& file, const std::string& prefix) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

// The value of key=value in a record line.
std::string Field(const std::string& line, const std::string& key) {
    const size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) return {};
    const size_t start = at + key.size() + 2;
    return line.substr(start, line.find(' ', start) - start);
}

class UpscalersRun : public e2e::WindowedTest {
protected:
    UpscalersRun() : WindowedTest("kx_upscalers_") {}

    void SetUp() override {
        WindowedTest::SetUp();
        if (IsSkipped()) return;
        // The engine looks beside itself: a linked copy of the executable in a folder of the
        // test's own, with the assets it reads.
        exe_ = root_ / "engine";
        fs::create_directories(exe_);
        std::error_code ec;
        fs::create_hard_link(e2e::Bin(), exe_ / "quillmoor", ec);
        if (ec) fs::copy_file(e2e::Bin(), exe_ / "quillmoor");
        fs::create_directory_symlink(e2e::Bin("assets"), exe_ / "assets");
    }

    void Settings(const std::string& upscaler) {
        const fs::path file = root_ / "home" / "user" / "Quillmoor" / "settings.json";
        fs::create_directories(file.parent_path());
        std::ofstream(file) << R"({"graphics": {"aa": "taa", "render_scale": 0.67, "upscaler": ")" << upscaler
                            << R"("}})";
    }

    void Beside(const fs::path& library) { fs::copy_file(library, exe_ / library.filename(), fs::copy_options::overwrite_existing); }

    // A run of the tower level at 640x360; the screenshot lands in `shot`.
    Result Run(const fs::path& shot, const std::string& env = "", int frames = 8) {
        e2e::RunOptions o;
        o.display = true;
        o.env = "KX_VK_VALIDATION=1 KX_STANDIN_RECORD=" + e2e::Quote(record().string()) + " " + env;
        o.wrapper = e2e::DisplayWrapper().value_or("");
        o.seconds = e2e::ValidatedWait();
        fs::remove(shot);
        Result r = RunProcess(exe_ / "quillmoor", {kTower, "--vulkan", "--size", "640", "360", "--frames",
                                                   std::to_string(frames), "--screenshot", shot.string()}, o);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_FALSE(Has(r.err, "Vulkan validation:")) << r.err;
        EXPECT_TRUE(fs::exists(shot)) << r.err;
        return r;
    }

    fs::path record() const { return root_ / "record.txt"; }
    fs::path exe_;
};

const char* const kFsrAbsent = "[Quillmoor] info  FSR: amd_fidelityfx_vk.dll isn't next to the engine; the TAA upscaler stays\n";
const char* const kXessAbsent = "[Quillmoor] info  XeSS: libxess.dll isn't next to the engine\n";

TEST_F(UpscalersRun, FsrAndXessUpscaleBesideTheEngineAndTaaStaysWithout) {
    Settings("fsr");
    const Result taa = Run(root_ / "taa.png");
    EXPECT_EQ(Count(taa.err, kFsrAbsent), 1u) << taa.err;
    EXPECT_EQ(Count(taa.err, kXessAbsent), 1u) << taa.err;
    EXPECT_FALSE(Has(taa.err, "Streamline")) << taa.err;
    EXPECT_FALSE(Has(taa.err, "FSR: upscaler")) << taa.err;
    const Picture taaPicture = LoadPicture((root_ / "taa.png").string());

    for (const char* file : {"amd_fidelityfx_vk.dll", "libxess.dll", "sl.interposer.dll"}) Beside(kStandins / file);
    const Result fsr = Run(root_ / "fsr.png", "", 40);
    EXPECT_TRUE(Has(fsr.err, "[Quillmoor] info  FSR: upscaler made for 640x360 in ")) << fsr.err;
    EXPECT_TRUE(Has(fsr.err, "[Quillmoor] info  FSR: upscaler ready for 640x360 (stand-in 3.1.0, made ahead)\n"))
        << fsr.err;
    EXPECT_TRUE(Has(fsr.err, "[Quillmoor] info  FSR: stand-in upscaler made ?\n")) << "the library's message";
    EXPECT_TRUE(Has(fsr.err, "[Quillmoor] info  Streamline: no NVIDIA GPU here; DLSS and its Reflex stay off\n"))
        << fsr.err;
    EXPECT_FALSE(Has(fsr.err, "isn't next to the engine")) << fsr.err;
    ExpectLikeTaa(LoadPicture((root_ / "fsr.png").string()), taaPicture);

    const std::vector<std::string> creates = RecordLines(record(), "create upscale");
    ASSERT_FALSE(creates.empty());
    EXPECT_EQ(creates[0], "create upscale flags=0x61 max_render=640x360 max_upscale=640x360 backend=1 message=1");
    const std::vector<std::string> dispatches = RecordLines(record(), "dispatch");
    ASSERT_GE(dispatches.size(), 37u);
    std::vector<std::string> jitters;
    for (const std::string& d : dispatches) {
        EXPECT_EQ(Field(d, "render"), "429x241");
        EXPECT_EQ(Field(d, "upscale"), "640x360");
        EXPECT_EQ(Field(d, "mv_scale"), "-429,-241");
        EXPECT_EQ(Field(d, "output_state"), "2") << "the output in the general layout";
        EXPECT_LE(std::stod(Field(d, "sharpness")), 0.6);
        jitters.push_back(Field(d, "jitter"));
    }
    EXPECT_EQ(Field(dispatches[0], "reset"), "1") << "the first upscaled frame has no history";
    EXPECT_EQ(Field(dispatches[1], "reset"), "0");
    // 640 / 429 squared times 8, rounded up: 18 phases, then the sequence repeats.
    EXPECT_EQ(std::set<std::string>(jitters.begin(), jitters.begin() + 18).size(), 18u);
    for (size_t i = 18; i < jitters.size(); ++i) EXPECT_EQ(jitters[i], jitters[i - 18]) << i;

    Settings("xess");
    const Result xess = Run(root_ / "xess.png");
    EXPECT_TRUE(Has(xess.err, "[Quillmoor] info  XeSS: pipelines built ahead in ")) << xess.err;
    EXPECT_TRUE(Has(xess.err, "[Quillmoor] info  XeSS: upscaler ready for 640x360, quality (1.3.0), initialised in "))
        << xess.err;
    EXPECT_TRUE(Has(xess.err, " ms (pipelines built ahead)\n")) << xess.err;
    ExpectLikeTaa(LoadPicture((root_ / "xess.png").string()), taaPicture);
    const std::vector<std::string> inits = RecordLines(record(), "xess init");
    ASSERT_EQ(inits.size(), 1u);
    EXPECT_EQ(inits[0], "xess init output=640x360 quality=103 flags=256 cache=1");
    const std::vector<std::string> executes = RecordLines(record(), "xess execute");
    ASSERT_FALSE(executes.empty());
    EXPECT_EQ(Field(executes[0], "input"), "429x241");
    EXPECT_EQ(Field(executes[0], "reset"), "1");
    EXPECT_EQ(Field(executes[0], "depth_aspect"), "2");
}

// Each way a library can fail: one line (the count matters: failures aren't retried every
// frame), no upscale recorded unless it was refused per frame, and the frame is TAA's.
TEST_F(UpscalersRun, EveryRefusalIsOneLineAndTaaStays) {
    struct Case {
        const char* name;
        const char* upscaler;
        const char* fsrLibrary;   // "", a stand-in's path below bin/vendor-standins, or "damaged"
        const char* env;
        const char* line;
        int times;
        bool upscaled;            // the stand-in upscaled frames all the same
    };
    const Case cases[] = {
        {"damaged file", "fsr", "damaged", "", kFsrAbsent, 1, false},
        {"missing entry point", "fsr", "missing/amd_fidelityfx_vk.dll", "",
         "[Quillmoor] warn  FSR: amd_fidelityfx_vk.dll is missing ffx-api functions; not using it\n", 1, false},
        {"create refused", "fsr", "amd_fidelityfx_vk.dll", "KX_STANDIN_FSR_CREATE=7",
         "[Quillmoor] warn  FSR: creating the upscaler failed (7); TAA stays\n", 1, false},
        {"dispatch refused", "fsr", "amd_fidelityfx_vk.dll", "KX_STANDIN_FSR_DISPATCH=5",
         "[Quillmoor] warn  FSR: dispatch failed (5)\n", 3, false},
        {"no pre-warm", "fsr", "amd_fidelityfx_vk.dll", "KX_FSR_PREWARM=0",
         "[Quillmoor] info  FSR: upscaler ready for 640x360 (stand-in 3.1.0)\n", 1, true},
        {"GPU refused by XeSS", "xess", "", "KX_STANDIN_XESS_DEVICE=-1",
         "[Quillmoor] info  XeSS: this GPU can't run it (unsupported GPU)\n", 1, false},
        {"XeSS context refused", "xess", "", "KX_STANDIN_XESS_CREATE=-2",
         "[Quillmoor] warn  XeSS: creating its context failed (unsupported driver); TAA stays\n", 1, false},
        {"XeSS init refused", "xess", "", "KX_STANDIN_XESS_INIT=-5 KX_XESS_PREWARM=0",
         "[Quillmoor] warn  XeSS: initialising it failed (error); TAA stays\n", 1, false},
    };
    Beside(kStandins / "libxess.dll");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings(c.upscaler);
        fs::remove(exe_ / "amd_fidelityfx_vk.dll");
        if (std::string(c.fsrLibrary) == "damaged")
            std::ofstream(exe_ / "amd_fidelityfx_vk.dll") << "not a library\n";
        else if (*c.fsrLibrary)
            fs::copy_file(kStandins / c.fsrLibrary, exe_ / "amd_fidelityfx_vk.dll");
        fs::remove(record());
        const Result r = Run(root_ / "shot.png", c.env);
        EXPECT_EQ(Count(r.err, c.line), size_t(c.times)) << r.err;
        const bool upscaled = (!RecordLines(record(), "dispatch render").empty() && !Has(c.env, "DISPATCH")) ||
                              (!RecordLines(record(), "xess execute").empty() && !Has(c.env, "EXECUTE"));
        EXPECT_EQ(upscaled, c.upscaled);
        EXPECT_GT(RedShare(LoadPicture((root_ / "shot.png").string())), 0.005) << "the tower shows";
    }
}

} // namespace
