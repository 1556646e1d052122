// The baked height grid and light-probe grid files: what they accept, how they are sampled at
// their edges and holes, and the probes' texture layout.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/vec2.hpp>

#include "gameplay/HeightGrid.h"
#include "gameplay/LightProbes.h"

namespace {

namespace fs = std::filesystem;

// Gives each test its own directory under the system's temporary one, named after the running test
// so that two tests can't overwrite each other's files. It is made before the test body and
// removed with everything in it afterwards.
class BakedFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("kx_baked_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    template <class T> static void Put(std::vector<uint8_t>& out, T value) {
        const size_t at = out.size();
        out.resize(at + sizeof(T));
        std::memcpy(out.data() + at, &value, sizeof(T));
    }
    // Replaces a file of the same name, so a loop can reuse one name for all its cases. The stream
    // is a temporary that closes at the end of its statement, so the bytes are on disk before the
    // path is returned.
    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) {
        const fs::path p = dir / name;
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return p.string();
    }
    fs::path dir;
};

// ---- height grids

struct Heights {
    // The defaults describe a valid 3 by 3 grid that covers x 10 to 14 and y 20 to 24. A stored
    // sample s stands for the height s * 0.5 - 1, so 24 means 11 m. Tests change single fields to
    // get a broken file.
    int32_t version = 1, width = 3, depth = 3;
    float origin_x = 10, origin_y = 20, spacing = 2, offset = -1, scale = 0.5f;
    std::vector<uint16_t> samples{0, 2, 4, 10, 12, 14, 20, 22, 24};
    // Lays out a 36-byte header (4 for the tag, 12 for the integers, 20 for the floats) followed
    // by two bytes a sample, 54 bytes with the defaults. Values are copied in the machine's own
    // byte order.
    std::vector<uint8_t> Bytes() const {
        std::vector<uint8_t> b{'K', 'X', 'H', 'T'};
        for (int32_t v : {version, width, depth}) {
            b.resize(b.size() + 4);
            std::memcpy(b.data() + b.size() - 4, &v, 4);
        }
        for (float f : {origin_x, origin_y, spacing, offset, scale}) {
            b.resize(b.size() + 4);
            std::memcpy(b.data() + b.size() - 4, &f, 4);
        }
        const size_t at = b.size();
        b.resize(at + samples.size() * 2);
        std::memcpy(b.data() + at, samples.data(), samples.size() * 2);
        return b;
    }
};

// Each case breaks one good file in its own way. The cut is taken off the end: 2 bytes lose the
// last sample, 30 leave 24 bytes and so end inside the header.
TEST_F(BakedFiles, HeightFilesAreAcceptedOnlyWhole) {
    struct Case { const char* what; Heights h; size_t cut; bool ok; };
    Heights v2, thin, flat, big;
    v2.version = 2;
    thin.width = 1;
    flat.spacing = 0;
    big.width = big.depth = 16385;
    const Case cases[] = {{"good", Heights{}, 0, true},      {"version 2", v2, 0, false},
                          {"width 1", thin, 0, false},       {"spacing 0", flat, 0, false},
                          {"beyond 16384", big, 0, false},   {"a sample short", Heights{}, 2, false},
                          {"header short", Heights{}, 30, false}};
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = c.h.Bytes();
        bytes.resize(bytes.size() - c.cut);
        Write("level.heights", bytes);
        kx::HeightGrid grid;
        // A leftover width shows that a failed read clears the grid instead of leaving old values
        // in it.
        grid.width = 7;
        // The reader is given the level's path and has to find the file of the same stem with the
        // .heights extension beside it.
        EXPECT_EQ(kx::ReadHeights(grid, (dir / "level.glb").string()), c.ok) << c.what;
        EXPECT_EQ(grid.width, c.ok ? 3 : 0) << c.what;
        EXPECT_EQ(grid.samples.size(), c.ok ? 9u : 0u) << c.what;
        if (c.ok) {
            EXPECT_EQ(grid.path, (dir / "level.heights").string());
        }
    }
    kx::HeightGrid grid;
    EXPECT_FALSE(kx::ReadHeights(grid, ""));
}

// Sampling is bilinear over the samples that exist. At (11, 21) all four corners weigh 0.25; the
// hole drops out and the rest is divided by the remaining 0.75, giving (-1 + 0 + 4) / 3 = 1 m. On
// the hole itself no weight is left, so there is no height.
TEST_F(BakedFiles, HeightsSampleEdgesAndHoles) {
    Heights h;
    h.samples[4] = 65535;  // the middle sample is a hole
    Write("level.heights", h.Bytes());
    kx::HeightGrid grid;
    ASSERT_TRUE(kx::ReadHeights(grid, (dir / "level.gltf").string()));
    auto height = [](uint16_t s) { return s * 0.5f - 1.0f; };
    struct Case { const char* what; float x, y; bool found; float h; } cases[] = {
        {"first corner", 10, 20, true, height(0)},
        {"last corner", 14, 24, true, height(24)},
        {"last column", 14, 21, true, (height(4) + height(14)) / 2},
        {"between two", 11, 20, true, (height(0) + height(2)) / 2},
        {"one hole renormalised", 11, 21, true, (height(0) + height(2) + height(10)) / 3},
        {"on the hole", 12, 22, false, 0},
        {"just outside", 14.01f, 22, false, 0},
        {"before the origin", 9.99f, 22, false, 0},
    };
    for (const Case& c : cases) {
        // Far from every expected height, so a Sample that returned true without writing its
        // result would be noticed.
        float got = -100.0f;
        EXPECT_EQ(grid.Sample(c.x, c.y, got), c.found) << c.what;
        if (c.found) {
            EXPECT_NEAR(got, c.h, 1e-5f) << c.what;
        }
    }
    Heights holes;
    // Samples 0, 1, 3 and 4 are the corners of the first cell. With all four missing there is
    // nothing to renormalise, and the division by zero weight must be avoided by returning false.
    holes.samples = {65535, 65535, 4, 65535, 65535, 14, 20, 22, 24};
    Write("level.heights", holes.Bytes());
    ASSERT_TRUE(kx::ReadHeights(grid, (dir / "level.gltf").string()));
    float got = 0;
    EXPECT_FALSE(grid.Sample(11, 21, got));
}

TEST_F(BakedFiles, NormalsTakeOneSidedSlopesAtTheEdges) {
    Heights h;  // height rises 1 m per 2 m along x and 5 m per 2 m along y
    Write("level.heights", h.Bytes());
    kx::HeightGrid grid;
    ASSERT_TRUE(kx::ReadHeights(grid, (dir / "level.gltf").string()));
    // The normal is (-dh/dx, -dh/dy, 1) normalised. Along x the samples rise by 2, or 1 m, over 2
    // m, a slope of 0.5; along y they rise by 10, or 5 m, a slope of 2.5. The surface is a plane,
    // so corners and middle must agree. Dividing a one-sided difference by two spacings would
    // halve the slope at the edges.
    const glm::vec3 expected = glm::normalize(glm::vec3(-0.5f, -2.5f, 1.0f));
    for (glm::vec2 at : {glm::vec2(12, 22), glm::vec2(10, 20), glm::vec2(14, 24), glm::vec2(14, 21)}) {
        glm::vec3 n;
        ASSERT_TRUE(grid.NormalAt(at.x, at.y, n)) << at.x << "," << at.y;
        EXPECT_NEAR(n.x, expected.x, 1e-5f);
        EXPECT_NEAR(n.y, expected.y, 1e-5f);
        EXPECT_NEAR(n.z, expected.z, 1e-5f);
    }
    glm::vec3 n;
    EXPECT_FALSE(grid.NormalAt(30, 30, n));
}

// ---- light probes

struct Probes {
    // Defaults for a file with a 36-byte header, then all the coefficients of all probes, then all
    // their free distances. Two probes take 36 + 54 * 4 + 12 * 4 = 300 bytes. The lists are not
    // tied to the dimensions, which is how tests make short files.
    uint32_t version = 2;
    int32_t dims[3] = {2, 1, 1};
    float origin[3] = {0, 0, 0};
    float spacing = 1.0f;
    std::vector<float> coefficients;   // 27 a probe
    std::vector<float> free;           // 6 a probe
    std::vector<uint8_t> Bytes() const {
        std::vector<uint8_t> b{'K', 'X', 'L', 'P'};
        auto put = [&b](const void* p, size_t n) {
            if (n == 0) return;   // an empty list has no data to copy
            b.resize(b.size() + n);
            std::memcpy(b.data() + b.size() - n, p, n);
        };
        put(&version, 4);
        put(dims, 12);
        put(origin, 12);
        put(&spacing, 4);
        put(coefficients.data(), coefficients.size() * 4);
        put(free.data(), free.size() * 4);
        return b;
    }
};

// Two probes along x: the first all 1 in c0, the second all 3.
Probes TwoProbes(float freeTowardsEachOther = 10.0f) {
    Probes p;
    p.coefficients.assign(54, 0.0f);
    // The first three floats of a probe are the red, green and blue of c0, and the second probe's
    // begin at 27. The comma joins both assignments into the one loop body.
    for (int c = 0; c < 3; ++c) p.coefficients[c] = 1.0f, p.coefficients[27 + c] = 3.0f;
    // Six distances a probe, with -x at 0 and +x at 1. At 10 m nothing is blocked between probes 1
    // m apart, so only the two set below can put a wall between them.
    p.free.assign(12, 10.0f);
    p.free[1] = freeTowardsEachOther;       // probe 0 towards +x
    p.free[6 + 0] = freeTowardsEachOther;   // probe 1 towards -x
    return p;
}

TEST_F(BakedFiles, ProbeFilesWarnAndStayEmptyWhenBroken) {
    Probes v3 = TwoProbes(), zero = TwoProbes(), shortCoefficients = TwoProbes(), shortFree = TwoProbes();
    v3.version = 3;
    zero.dims[1] = 0;
    // 40 of the 54 coefficients and no distances, so the file ends in the first block; the next
    // case ends in the second, with 8 of 12.
    shortCoefficients.coefficients.resize(40);
    shortCoefficients.free.clear();
    shortFree.free.resize(8);
    Probes huge = TwoProbes();
    // The product is 2 to the power 60, which wraps to 0 in 32 bits. A size check done in such a
    // type would ask for no data and accept the file.
    huge.dims[0] = huge.dims[1] = huge.dims[2] = 1 << 20;   // x*y*z far beyond the file (and 32 bits)
    struct Case { const char* what; Probes p; const char* warning; } cases[] = {
        {"version 3", v3, "Could not read light probes"},
        {"a dim of 0", zero, "Could not read light probes"},
        {"short coefficients", shortCoefficients, "are truncated"},
        {"short free distances", shortFree, "are truncated"},
        {"dims beyond the file", huge, "are truncated"},
    };
    for (const Case& c : cases) {
        const std::string path = Write("p.kxlp", c.p.Bytes());
        kx::LightProbeGrid grid;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(kx::ReadLightProbes(grid, path)) << c.what;
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.warning), std::string::npos) << c.what << ": " << log;
        EXPECT_NE(log.find(path), std::string::npos);
        EXPECT_TRUE(grid.Empty());
        // Sampling an empty grid has to give black rather than index into empty lists.
        EXPECT_EQ(grid.Sample(glm::vec3(0.5f, 0, 0))[0], glm::vec3(0.0f));
    }
}

// The probes stand at x = 0 and x = 1 with c0 of 1 and 3, so at 0.25 plain interpolation gives
// 0.75 * 1 + 0.25 * 3 = 1.5. The y and z axes have a single probe each, so any position there
// clamps to it.
TEST_F(BakedFiles, ProbesSampleTrilinearlyClampedAndAroundWalls) {
    Probes v1 = TwoProbes();
    v1.version = 1;
    v1.free.clear();
    struct Case { const char* what; Probes p; glm::vec3 at; float c0; } cases[] = {
        {"version 1: plain trilinear", v1, {0.25f, 0, 0}, 1.5f},
        {"clamped before the grid", TwoProbes(), {-5, 3, -2}, 1.0f},
        {"clamped past the grid", TwoProbes(), {7, -3, 9}, 3.0f},
        {"open space", TwoProbes(), {0.5f, 0, 0}, 2.0f},
        // The two see only 0.2 m towards each other: 0.75 m from probe 1 it is left out and probe
        // 0, 0.25 m away, fades; 0.7 m from probe 0 only probe 1 is left.
        {"a wall between the probes", TwoProbes(0.2f), {0.25f, 0, 0}, 1.0f},
        {"near the far probe", TwoProbes(0.2f), {0.7f, 0, 0}, 3.0f},
        // Both see nothing: the second, plain pass.
        {"every corner blocked", TwoProbes(-5.0f), {0.25f, 0, 0}, 1.5f},
    };
    for (const Case& c : cases) {
        kx::LightProbeGrid grid;
        ASSERT_TRUE(kx::ReadLightProbes(grid, Write("p.kxlp", c.p.Bytes()))) << c.what;
        const kx::ShCoefficients sh = grid.Sample(c.at);
        EXPECT_NEAR(sh[0].x, c.c0, 1e-5f) << c.what;
        EXPECT_NEAR(sh[0].z, c.c0, 1e-5f) << c.what;
        // The renderers' layout samples the same.
        EXPECT_NEAR(kx::LightProbes::Sample(grid.GpuData(), c.at)[0].y, c.c0, 1e-5f) << c.what;
    }
    kx::LightProbeGrid grid;
    ASSERT_TRUE(kx::ReadLightProbes(grid, Write("p.kxlp", v1.Bytes())));
    // Version 1 stores no distances. The reader fills in 10000 for all 2 * 6 directions, so far
    // that no probe is ever blocked and the sampling stays plain.
    EXPECT_EQ(grid.free_distances, std::vector<float>(12, 10000.0f));
}

TEST_F(BakedFiles, ProbeTexelsLayNineTilesARow) {
    Probes p;
    p.dims[0] = 2;
    p.dims[1] = 1;
    p.dims[2] = 2;
    // Each value is its own position in the file, so a texel shows where it was read from: probe 3
    // starts at 3 * 27 = 81. Distances count from 1000, and probe 3's start at 1000 + 3 * 6 =
    // 1018.
    for (int k = 0; k < 4 * 27; ++k) p.coefficients.push_back(float(k));
    for (int k = 0; k < 4 * 6; ++k) p.free.push_back(1000.0f + k);
    kx::LightProbeGrid grid;
    ASSERT_TRUE(kx::ReadLightProbes(grid, Write("p.kxlp", p.Bytes())));
    const std::vector<glm::vec4> t = grid.GpuCoefficients();
    // A row is nine tiles of two texels, one texel for each probe along x, and there is a row for
    // each y and z pair: 2 * 9 * 2 = 36 texels.
    ASSERT_EQ(t.size(), 2u * 9 * 2);
    // Probe 3 is (1, 0, 1): row 1, texel 1 of each tile.
    const size_t row = 18;
    EXPECT_EQ(t[row + 0 * 2 + 1], glm::vec4(81, 82, 83, 84));
    // Tiles 0 to 6 pack the 27 coefficients four to a texel. The seventh holds the last three,
    // from 81 + 24 = 105, and pads with 0.
    EXPECT_EQ(t[row + 6 * 2 + 1], glm::vec4(105, 106, 107, 0));
    // The six distances fill tile 7 and half of tile 8.
    EXPECT_EQ(t[row + 7 * 2 + 1], glm::vec4(1018, 1019, 1020, 1021));
    EXPECT_EQ(t[row + 8 * 2 + 1], glm::vec4(1022, 1023, 0, 0));
    EXPECT_EQ(t[0 + 8 * 2 + 0], glm::vec4(1004, 1005, 0, 0));
}

// For a direction along z only coefficients 0, 2 and 6 contribute; all others have a factor of x,
// y or x² - y². They hold 1, 3 and 7 here, and the last term's 3z² - 1 gives the factor 2.
TEST(Sh9, StraightUpUsesTheZonalTerms) {
    kx::ShCoefficients c;
    for (size_t k = 0; k < 9; ++k) c[k] = glm::vec3(float(k + 1));
    const glm::vec3 up = kx::EvaluateSh9(c, glm::vec3(0, 0, 1));
    EXPECT_NEAR(up.x, 1 * 0.282095f + 3 * 0.488603f + 7 * 0.315392f * 2.0f, 1e-4f);
    // The constant term now adds about -28.2 against 5.9 from the other two. The negative sum must
    // come out as exactly 0.
    c[0] = glm::vec3(-100.0f);
    EXPECT_EQ(kx::EvaluateSh9(c, glm::vec3(0, 0, 1)).x, 0.0f);
}

} // namespace
