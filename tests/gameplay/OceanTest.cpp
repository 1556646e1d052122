// The ocean's waves: the transform, the spectrum's hash and bands, the frame bookkeeping, the
// queries and the wave grid.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <vector>

#include "gameplay/Ocean.h"
#include "platform/Hashing.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/WorldSettings.h"

using namespace kx;
using Complex = std::complex<float>;

namespace {

// WorldSettings go in, and a spectrum, a frame of wave data and answers about the water surface
// come out. BuildSpectrum fills h0 and omega for three cascades of 64 by 64 texels. Update
// rebuilds them when an input changes and writes GpuData, version and dt for the given clock;
// Displacement, HeightAt, NormalAt and SurfaceVelocity then answer from that state, so they need
// an Update first. The transform, the texel hash and the grid mesh are static and are tested
// alone. The level of 2 set here is the offset that later height checks add.
WorldSettings OceanOn(float waves = 1.0f, float choppy = 1.0f, float wind = 7.0f) {
    WorldSettings w;
    w.ocean = true;
    w.ocean_level = 2.0f;
    w.ocean_waves = waves;
    w.ocean_choppy = choppy;
    w.ocean_wind = wind;
    return w;
}

// x[p] = sum over q of X[q] e^{+2 pi i p q / n}, in double precision.
std::vector<std::complex<double>> Dft(const std::vector<Complex>& in) {
    // The plain double sum takes n squared steps, which is fine for 64 values, and it shares no
    // code with Ocean::Fft. The output starts at zero, as a sized vector clears its elements.
    const size_t n = in.size();
    std::vector<std::complex<double>> out(n);
    for (size_t p = 0; p < n; ++p)
        for (size_t q = 0; q < n; ++q)
            out[p] += std::complex<double>(in[q]) * std::polar(1.0, 2.0 * 3.14159265358979 * double(p * q) / double(n));
    return out;
}

// Comparing bits is stricter than comparing floats: 0.0 and -0.0 are equal as floats but differ
// here.
uint32_t Bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

} // namespace

TEST(OceanFft, MatchesTheInverseDftWithoutScaling) {
    const int n = 64;
    std::vector<Complex> impulse(n), single(n), mixed(n);
    // An impulse at 0 must give 1 everywhere; a transform that scaled its result would give 1/64.
    impulse[0] = 1.0f;
    // A single entry away from 0 becomes a wave that turns with p, so a wrong sign in the exponent
    // would show.
    single[5] = Complex(0.5f, -0.25f);
    for (int q = 0; q < n; ++q) mixed[q] = Complex(std::sin(0.3f * q), std::cos(1.7f * q) * 0.5f);
    for (const auto* input : {&impulse, &single, &mixed}) {
        const auto expected = Dft(*input);
        std::vector<Complex> data = *input;
        Ocean::Fft(data.data(), n, 1);
        for (int p = 0; p < n; ++p) {
            // The tolerance is 1e-5 up to a magnitude of 1 and grows with the value above that, as
            // float rounding does.
            EXPECT_NEAR(data[p].real(), expected[p].real(), 1e-5 * std::max(1.0, std::abs(expected[p]))) << p;
            EXPECT_NEAR(data[p].imag(), expected[p].imag(), 1e-5 * std::max(1.0, std::abs(expected[p]))) << p;
        }
    }
    // A strided column transforms in place and leaves the values between alone.
    std::vector<Complex> strided(n * 3, Complex(7.0f, 7.0f));
    // The 64 values sit at every third place, and the places between hold 7 so that a stray write
    // would show.
    for (int q = 0; q < n; ++q) strided[q * 3] = single[q];
    Ocean::Fft(strided.data(), n, 3);
    const auto expected = Dft(single);
    for (int p = 0; p < n; ++p) {
        EXPECT_NEAR(strided[p * 3].real(), expected[p].real(), 1e-5);
        EXPECT_EQ(strided[p * 3 + 1], Complex(7.0f, 7.0f));
    }
}

TEST(OceanFft, TheGridTransformIsRowsThenColumnsToTheBit) {
    std::vector<Complex> grid(64 * 64), expected;
    for (int i = 0; i < 64 * 64; ++i) grid[i] = Complex(std::sin(0.37f * i), std::cos(0.11f * i) - 0.2f);
    expected = grid;
    // Rows are 64 values side by side; a column starts at its own index and steps by 64. Doing
    // columns first would be equal on paper but would round differently, and the bit comparison
    // below would fail.
    for (int row = 0; row < 64; ++row) Ocean::Fft(expected.data() + row * 64, 64, 1);
    for (int column = 0; column < 64; ++column) Ocean::Fft(expected.data() + column, 64, 64);
    Ocean::Transform2D(grid);
    for (int i = 0; i < 64 * 64; ++i) {
        ASSERT_EQ(Bits(grid[i].real()), Bits(expected[i].real())) << i;
        ASSERT_EQ(Bits(grid[i].imag()), Bits(expected[i].imag())) << i;
    }
}

TEST(OceanSpectrum, TexelHashIsExactToTheBit) {
    // The expected values are floats written as their bits: 1056964608 would be 0.5, and the first
    // u1 is about 0.598. The last argument of TexelUniform is the seed, and two seeds give two
    // separate numbers for the same texel.
    const struct {
        uint32_t c, j, i;
        uint32_t u1, u2;   // float bits
    } cases[] = {
        {0, 1, 1, 1058613650u, 1050730055u},
        {1, 40, 7, 1059758880u, 1056980160u},
        {2, 63, 63, 1058784140u, 1033961028u},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Bits(Ocean::TexelUniform(c.c, c.j, c.i, 0x47BB0A3Au)), c.u1) << c.c << " " << c.j << " " << c.i;
        EXPECT_EQ(Bits(Ocean::TexelUniform(c.c, c.j, c.i, 0xCDA6D4B1u)), c.u2) << c.c << " " << c.j << " " << c.i;
    }
}

TEST(OceanSpectrum, EnergyOnlyInsideEachCascadesBandAwayFromRowAndColumnZero) {
    Ocean ocean;
    ocean.BuildSpectrum(OceanOn());
    int filled[3] = {};
    for (int c = 0; c < 3; ++c) {
        const float dk = 6.2831853f / Ocean::kTileSize[c];
        for (int j = 0; j < 64; ++j)
            for (int i = 0; i < 64; ++i) {
                // Index 32 is the centre, where k is 0. Index 0 stands for -32 and has no mirror
                // image, because the indices end at 63, which is +31; row and column 0 therefore
                // stay empty.
                const float kx = (i - 32) * dk, kz = (j - 32) * dk, k = std::sqrt(kx * kx + kz * kz);
                const Complex h = ocean.h0[(c * 64 + j) * 64 + i];
                // Deep water waves follow omega = sqrt(g k), and omega is filled for texels
                // outside the band too.
                EXPECT_FLOAT_EQ(ocean.omega[(c * 64 + j) * 64 + i], std::sqrt(9.81f * k));
                // A band includes its lower limit but not its upper one, so a wave exactly on a
                // limit shared by two bands would be counted once.
                const bool may = i != 0 && j != 0 && k >= 1e-6f && k >= Ocean::kBandLow[c] && k < Ocean::kBandHigh[c];
                if (!may) {
                    EXPECT_EQ(h, Complex(0.0f, 0.0f)) << c << " " << j << " " << i;
                }
                if (h != Complex(0.0f, 0.0f)) ++filled[c];
            }
    }
    // Without this an all-zero spectrum would pass the loop above.
    for (int c = 0; c < 3; ++c) EXPECT_GT(filled[c], 10) << "cascade " << c << " carries waves";

    // A wind below 0.5 m/s builds the spectrum of 0.5 m/s; waves scale every amplitude.
    Ocean slow, half, doubled;
    slow.BuildSpectrum(OceanOn(1.0f, 1.0f, 0.3f));
    half.BuildSpectrum(OceanOn(1.0f, 1.0f, 0.5f));
    doubled.BuildSpectrum(OceanOn(2.0f, 1.0f, 0.5f));
    EXPECT_EQ(slow.h0, half.h0);
    // A step of 97 shares no factor with 64, so the samples move through different columns instead
    // of staying in one.
    for (size_t t = 0; t < half.h0.size(); t += 97) EXPECT_FLOAT_EQ(doubled.h0[t].real(), 2.0f * half.h0[t].real());
}

TEST(OceanUpdate, FrameBookkeeping) {
    Ocean ocean;
    WorldSettings w = OceanOn();
    ocean.Update(w, 1.0);
    EXPECT_EQ(ocean.version, 1u);
    // There is no earlier frame to measure from, so dt is 0, and the surface velocity is zero for
    // the same reason.
    EXPECT_EQ(ocean.dt, 0.0f) << "the first frame after the build";
    // Three cascades of 64 * 64 texels with two vec4 each make 24576.
    EXPECT_EQ(ocean.GpuData.size(), 24576u);
    EXPECT_EQ(ocean.SurfaceVelocity(3.0f, 4.0f), glm::vec3(0.0f));
    ocean.Update(w, 1.0);
    EXPECT_EQ(ocean.version, 1u) << "the same clock computes nothing";
    ocean.Update(w, 1.25);
    EXPECT_EQ(ocean.version, 2u);
    EXPECT_FLOAT_EQ(ocean.dt, 0.25f);
    EXPECT_NE(ocean.SurfaceVelocity(3.0f, 4.0f), glm::vec3(0.0f));

    // Off and on again: the first frame back spans the pause.
    w.ocean = false;
    // An update with the ocean off computes nothing and keeps the last computed clock, 1.25. The
    // next frame's dt is therefore 9.25 - 1.25 = 8.
    ocean.Update(w, 5.0);
    EXPECT_EQ(ocean.version, 2u);
    w.ocean = true;
    ocean.Update(w, 9.25);
    EXPECT_FLOAT_EQ(ocean.dt, 8.0f);

    // A changed input rebuilds: dt 0 again.
    w.ocean_wind = 9.0f;
    ocean.Update(w, 9.5);
    EXPECT_EQ(ocean.dt, 0.0f);
    // Computed frames so far are those at 1.0, 1.25, 9.25 and 9.5; a rebuild doesn't start the
    // count again.
    EXPECT_EQ(ocean.version, 4u);

    // A NaN wind counts as the default: no rebuild every frame, the waves keep moving.
    w.ocean_wind = std::numeric_limits<float>::quiet_NaN();
    // NaN never equals itself, so comparing the raw setting with the stored one would rebuild in
    // every frame and hold dt at 0. The update at 10.0 rebuilds once, from 9 to the default 7, and
    // the one at 10.5 is an ordinary frame.
    ocean.Update(w, 10.0);
    ocean.Update(w, 10.5);
    EXPECT_FLOAT_EQ(ocean.dt, 0.5f);
    EXPECT_EQ(ocean.wind, 7.0f);
    EXPECT_TRUE(std::isfinite(ocean.HeightAt(1.0f, 2.0f)));
}

TEST(OceanUpdate, GpuDataIsTheSameOnEveryRun) {
    Ocean ocean;
    WorldSettings w = OceanOn(0.8f, 1.2f, 9.0f);
    w.ocean_direction = 0.7f;
    ocean.Update(w, 12.5);
    // The digest covers the raw bytes, so one changed bit in one value fails the test. Even a
    // reordered sum can do that, because it rounds differently.
    const auto digest = platform::Sha256::Of(ocean.GpuData.data(), ocean.GpuData.size() * sizeof(glm::vec4));
    EXPECT_EQ(platform::HexText(digest), "f3601b83b770e576026811ed701c1dc0445801f5661a2869aa585d4daae3f45f");
}

TEST(OceanQueries, OffAndChoppyZeroAndPeriodicity) {
    Ocean off;
    // The height when off lies far below any ordinary point, so a comparison with it finds that
    // point above the water.
    EXPECT_EQ(off.HeightAt(1.0f, 2.0f), -1e9f);
    EXPECT_EQ(off.NormalAt(1.0f, 2.0f), glm::vec3(0.0f, 1.0f, 0.0f));
    EXPECT_EQ(off.Displacement(1.0f, 2.0f), glm::vec3(0.0f));
    EXPECT_EQ(off.SurfaceVelocity(1.0f, 2.0f), glm::vec3(0.0f));

    // Switched off after frames: the buffers stay, the queries answer "off".
    Ocean ocean;
    WorldSettings w = OceanOn();
    ocean.Update(w, 3.0);
    // The second frame gives the water a velocity; without it the zero expected after switching
    // off would prove nothing.
    ocean.Update(w, 3.1);
    w.ocean = false;
    ocean.Update(w, 3.2);
    EXPECT_EQ(ocean.HeightAt(1.0f, 2.0f), -1e9f);
    EXPECT_EQ(ocean.Displacement(1.0f, 2.0f), glm::vec3(0.0f));
    EXPECT_EQ(ocean.SurfaceVelocity(1.0f, 2.0f), glm::vec3(0.0f));
    EXPECT_EQ(ocean.NormalAt(1.0f, 2.0f), glm::vec3(0.0f, 1.0f, 0.0f));

    // Choppy 0: no sideways motion, no fold, the height is the height field at the point.
    Ocean flat;
    flat.Update(OceanOn(1.0f, 0.0f), 4.0);
    float largest = 0.0f;
    // A step of 2 visits the first vec4 of each texel, which holds the displacement in x, y and z
    // and the fold in w.
    for (size_t t = 0; t < flat.GpuData.size(); t += 2) {
        EXPECT_NEAR(flat.GpuData[t].x, 0.0f, 1e-6f);
        EXPECT_NEAR(flat.GpuData[t].z, 0.0f, 1e-6f);
        EXPECT_NEAR(flat.GpuData[t].w, 0.0f, 1e-6f);
        largest = std::max(largest, std::abs(flat.GpuData[t].y));
    }
    EXPECT_GT(largest, 0.05f) << "the waves still rise and fall";
    for (const glm::vec2 p : {glm::vec2(3.3f, -8.1f), glm::vec2(120.0f, 45.5f)})
        EXPECT_NEAR(flat.HeightAt(p.x, p.y), 2.0f + flat.Displacement(p.x, p.y).y, 1e-6f);

    // Cascade 0 repeats every 500 m; the sum over all three too (97 and 19 don't divide 500,
    // so only cascade 0 is compared).
    for (const glm::vec2 p : {glm::vec2(3.3f, -8.1f), glm::vec2(-77.0f, 250.25f)})
        for (const glm::vec2 shift : {glm::vec2(500.0f, 0.0f), glm::vec2(0.0f, -1000.0f)}) {
            // The shifts are one tile forward and two tiles back, so wrapping is tried in both
            // directions.
            const glm::vec4 a = ocean.Sample(0, 0, p.x, p.y), b = ocean.Sample(0, 0, p.x + shift.x, p.y + shift.y);
            for (int k = 0; k < 4; ++k) EXPECT_NEAR(a[k], b[k], 2e-4f * std::max(1.0f, std::abs(a[k])));
        }
}

TEST(OceanQueries, HeightFollowsTheDisplacedSurfaceAndTheNormalIsUnit) {
    Ocean ocean;
    ocean.Update(OceanOn(1.0f, 1.0f, 12.0f), 20.0);
    for (const glm::vec2 p : {glm::vec2(0.0f), glm::vec2(13.7f, -42.0f), glm::vec2(301.0f, 5.5f)}) {
        // The point the iteration found moves onto (x, z) and its height is the answer.
        glm::vec2 u = p;
        // The search looks for the rest point u whose sideways displacement carries it onto p,
        // starting from p itself. HeightAt is compared almost exactly below, so a different number
        // of rounds there may need the same change here.
        for (int n = 0; n < 4; ++n) u = p - glm::vec2(ocean.Displacement(u.x, u.y).x, ocean.Displacement(u.x, u.y).z);
        const glm::vec3 d = ocean.Displacement(u.x, u.y);
        EXPECT_FLOAT_EQ(ocean.HeightAt(p.x, p.y), 2.0f + d.y);
        EXPECT_NEAR(u.x + d.x, p.x, 0.05f);
        const glm::vec3 n = ocean.NormalAt(p.x, p.y);
        EXPECT_NEAR(glm::length(n), 1.0f, 1e-5f);
        // A y above 0.5 keeps the slope under 60 degrees and shows that the normal points up.
        EXPECT_GT(n.y, 0.5f);
    }
}

TEST(OceanGrid, SinhSpacingAndLayout) {
    GlRendererActive = false;   // no GL context: the mesh stays on the CPU
    const int n = 4;
    const float r = 100.0f;
    const auto mesh = Ocean::BuildGridMesh(n, r);
    // Four cells a side need 5 * 5 = 25 vertices, and 4 * 4 cells of two triangles need 96
    // indices. Vertices run along x first, so 12 is the centre and 13 its neighbour in x.
    ASSERT_EQ(mesh->vertices.size(), 25u);
    ASSERT_EQ(mesh->indices.size(), 96u);
    EXPECT_NEAR(mesh->vertices[0].position.x, -r, 1e-3f);
    EXPECT_NEAR(mesh->vertices[24].position.z, r, 1e-3f);
    EXPECT_NEAR(mesh->vertices[12].position.x, 0.0f, 1e-5f) << "the centre vertex";
    EXPECT_NEAR(mesh->vertices[13].position.x, Ocean::GridSpacing(n, r), 1e-4f);
    // GridSpacing is the step next to the centre, the smallest one: sinh(2.675) * 100 / sinh(5.35)
    // is about 6.86, where even spacing would give 50.
    EXPECT_NEAR(Ocean::GridSpacing(n, r), std::sinh(2.0f / 4.0f * 5.35f) * r / std::sinh(5.35f), 1e-5f);
    for (const Vertex& v : mesh->vertices) {
        EXPECT_EQ(v.lightmap_uv, glm::vec2(-1.0f, -1.0f));
        EXPECT_EQ(v.uv, glm::vec2(v.position.x, v.position.z));
        EXPECT_EQ(v.position.y, 0.0f);
    }
    // The first cell: (a, b, a + 1), (a + 1, b, b + 1).
    const std::vector<uint32_t> first(mesh->indices.begin(), mesh->indices.begin() + 6);
    // The next row starts n + 1 = 5 vertices later, so a = 0 and b = 5. The order of the corners
    // sets which side of the triangle faces up.
    EXPECT_EQ(first, (std::vector<uint32_t>{0, 5, 1, 1, 5, 6}));
    // The spacing grows towards the rim.
    EXPECT_LT(mesh->vertices[13].position.x - mesh->vertices[12].position.x,
              mesh->vertices[14].position.x - mesh->vertices[13].position.x);
}

TEST(OceanUpdate, WaveHeightsMatchTheWindsSeaState) {
    // A fully developed sea under a 7 m/s wind has a significant wave height 4 sigma of about
    // 0.21 U^2 / g = 1.05 m; the three cascades together come close to it.
    Ocean ocean;
    ocean.Update(OceanOn(1.0f, 1.0f, 7.0f), 30.0);
    double sum = 0.0, squares = 0.0;
    int n = 0;
    // The samples cover one repeat of the largest cascade, 136 * 122 = 16592 points, and n is
    // counted in the inner loop's step.
    for (float x = 0.0f; x < 500.0f; x += 3.7f)
        for (float z = 0.0f; z < 500.0f; z += 4.1f, ++n) {
            const float h = ocean.Displacement(x, z).y;
            sum += h;
            squares += double(h) * h;
        }
    // Sigma is the root of the mean square less the squared mean. The limits of 0.6 and 1.6 leave
    // room around 1.05 because this is one moment of one random sea.
    const double mean = sum / n, sigma = std::sqrt(squares / n - mean * mean);
    EXPECT_NEAR(mean, 0.0, 0.05);
    EXPECT_GT(4.0 * sigma, 0.6);
    EXPECT_LT(4.0 * sigma, 1.6);
}
