/*
 * Turns wind settings into a moving water surface and answers questions about its height, normal
 * and speed. Update drives it: it rebuilds the random spectrum when an input changes, then for
 * each cascade advances the spectrum to the clock, runs the inverse transforms and writes
 * displacement, slopes and fold into GpuData. The old displacements are saved in previous
 * beforehand, which is what the velocity is computed from. The const queries read these arrays
 * without changing them, so they describe the latest frame computed. The static grid functions are
 * independent of this state.
 */
#include "gameplay/Ocean.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <glm/geometric.hpp>

#include "render_data/Mesh.h"
#include "scene/WorldSettings.h"

namespace kx {

namespace {

using Complex = std::complex<float>;

constexpr float kNoSurface = -1e9f;
constexpr float kGravity = 9.81f;
constexpr float kTwoPi = 6.28318530717958647692f;
// Spectrum index 32 holds wavenumber zero; indices 0 to 63 stand for -32 to 31 steps.
constexpr int kHalf = Ocean::kGrid / 2;
constexpr float kGridCurve = 5.35f;

// A plain complex product (std::complex's operator* checks for infinities on every call).
inline Complex Mul(Complex a, Complex b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// i z.
inline Complex TimesI(Complex z) { return {-z.imag(), z.real()}; }

// Cascades follow one another, each stored row by row: cascade 1, row 2, column 3 is (64 + 2) * 64
// + 3 = 4227. GpuData holds two entries a texel, so its users double this.
inline int TexelIndex(int cascade, int row, int column) {
    return (cascade * Ocean::kGrid + row) * Ocean::kGrid + column;
}

// The second remainder brings negatives into range, since C++ keeps the sign: -1 becomes 63, and
// 64 becomes 0.
inline int Wrap(int v) { return (v % Ocean::kGrid + Ocean::kGrid) % Ocean::kGrid; }

// A repeating texel index and the fraction past it for grid coordinate g.
inline void GridCell(float g, int& i0, int& i1, float& f) {
    const float fl = std::floor(g);
    f = g - fl;
    // The remainder is taken before the cast to int, so a far-off coordinate can't overflow it.
    // For g = -0.25 the floor is -1, f is 0.75, i0 becomes 63 and i1 wraps to 0.
    i0 = static_cast<int>(std::fmod(static_cast<double>(fl), static_cast<double>(Ocean::kGrid)));
    if (i0 < 0) i0 += Ocean::kGrid;
    i1 = (i0 + 1) % Ocean::kGrid;
}

// The upper limit is exclusive, so a wavenumber of exactly 0.3 belongs to cascade 1 alone and no
// wave length is counted in two cascades.
bool InBand(int cascade, float k) { return k >= Ocean::kBandLow[cascade] && k < Ocean::kBandHigh[cascade]; }

// The Pierson-Moskowitz amplitude of one wave vector, spread about the wind direction a.
float SpectrumAmplitude(float kx, float kz, float k, float dk, const OceanInputs& in) {
    const float omega = std::sqrt(kGravity * k);
    // The peak frequency falls as the wind rises; the floor of 0.5 keeps the division finite in
    // calm air. A wind of 7 gives about 1.2 rad/s, a wavenumber near 0.146 and so waves of about
    // 43 m, which cascade 0 carries.
    const float omega_p = 8.38755f / std::max(0.5f, in.wind);
    const float ratio = omega_p / omega;
    const float s = 0.7795125f / std::pow(omega, 5.0f) * std::exp(-1.25f * ratio * ratio * ratio * ratio);
    // Converts the density over frequency to one over the wave vector: g / (2 omega) is the
    // derivative of omega by k, and the division by k spreads it around the circle. Both need k
    // above zero, which BuildSpectrum ensures.
    const float sk = s * kGravity / (2.0f * omega) / k;
    // Wave vectors more than 90 degrees off the wind direction clamp to 0 and keep only the small
    // constant part of the spread.
    const float cos_theta = std::max(0.0f, (kx * std::cos(in.direction) + kz * std::sin(in.direction)) / k);
    const float d = 0.5729578f * cos_theta * cos_theta + 0.0159155f;
    return std::sqrt(sk * d * dk * dk * 0.5f) * in.waves;
}

} // namespace

// Replaces each bad input on its own. A NaN let through would never equal itself, so
// SpectrumInputsDiffer would ask for a rebuild on every update.
OceanInputs FiniteOceanInputs(const WorldSettings& settings) {
    OceanInputs in;
    if (std::isfinite(settings.ocean_wind)) in.wind = settings.ocean_wind;
    if (std::isfinite(settings.ocean_direction)) in.direction = settings.ocean_direction;
    if (std::isfinite(settings.ocean_waves)) in.waves = settings.ocean_waves;
    if (std::isfinite(settings.ocean_choppy)) in.choppy = settings.ocean_choppy;
    return in;
}

float Ocean::TexelUniform(uint32_t cascade, uint32_t row, uint32_t column, uint32_t mix) {
    const uint32_t n = cascade * 906844735u - row * 1914803136u - column * 1640531535u;
    uint32_t x = n ^ mix;
    x ^= x >> 15;
    x *= 0x2C1B3C6Du;
    x ^= x >> 12;
    x *= 0x297A2D39u;
    x ^= x >> 15;
    // The half keeps the result above 0, so the logarithm in BuildSpectrum stays finite. The
    // smallest value is 0.5 / 16777216; the largest rounds to 1, whose logarithm is 0.
    return (static_cast<float>(x >> 8) + 0.5f) * (1.0f / 16777216.0f);
}

void Ocean::BuildSpectrum(const WorldSettings& settings) {
    const OceanInputs in = FiniteOceanInputs(settings);
    h0.assign(kTexels, Complex(0.0f, 0.0f));
    omega.assign(kTexels, 0.0f);
    for (int c = 0; c < kCascades; ++c) {
        // The wavenumber step of one texel. In cascade 0 it is about 0.0126, so the 31 steps on
        // the positive side reach 0.39, past the band's end at 0.3.
        const float dk = kTwoPi / kTileSize[c];
        for (int j = 0; j < kGrid; ++j)
            for (int i = 0; i < kGrid; ++i) {
                const float kx = static_cast<float>(i - kHalf) * dk, kz = static_cast<float>(j - kHalf) * dk;
                const float k = std::sqrt(kx * kx + kz * kz);
                const int t = TexelIndex(c, j, i);
                omega[t] = std::sqrt(kGravity * k);
                // Row and column 0 are their own mirror under the wrap, with no partner of
                // opposite sign, so they must stay empty for the transformed fields to be real.
                // The zero wavenumber has no direction. omega is already set for these texels.
                if (i == 0 || j == 0 || k < 1e-6f || !InBand(c, k)) continue;
                const float a = SpectrumAmplitude(kx, kz, k, dk, in);
                const float u1 = TexelUniform(c, j, i, 0x47BB0A3Au), u2 = TexelUniform(c, j, i, 0xCDA6D4B1u);
                // Box-Muller: two uniform numbers become two independent normal ones. The numbers
                // depend only on the texel, so equal settings give the same sea again.
                const float r = std::sqrt(-2.0f * std::log(u1)), phi = kTwoPi * u2;
                h0[t] = Complex(r * std::cos(phi) * a, r * std::sin(phi) * a);
            }
    }
    wind = in.wind;
    direction = in.direction;
    waves = in.waves;
    choppy = in.choppy;
    built = true;
}

bool Ocean::SpectrumInputsDiffer(const WorldSettings& settings) const {
    const OceanInputs in = FiniteOceanInputs(settings);
    return !built || !(in.wind == wind) || !(in.direction == direction) || !(in.waves == waves) ||
           !(in.choppy == choppy);
}

void Ocean::Update(const WorldSettings& settings, double clock) {
    on = settings.ocean;
    if (!on) return;
    level = settings.ocean_level;
    if (SpectrumInputsDiffer(settings)) {
        BuildSpectrum(settings);
        // Forces a new frame even if the clock hasn't moved, and makes dt 0, since the difference
        // between two different seas is not a velocity.
        last_time = -1.0;
    }
    if (clock == last_time) return;
    dt = last_time < 0.0 ? 0.0f : static_cast<float>(clock - last_time);
    last_time = clock;
    if (GpuData.size() != static_cast<size_t>(kGpuEntries)) GpuData.assign(kGpuEntries, glm::vec4(0.0f));
    previous.resize(kTexels);
    // Has to run before the cascades overwrite GpuData. Only field 0 is kept, hence every second
    // entry.
    for (int t = 0; t < kTexels; ++t) previous[t] = GpuData[static_cast<size_t>(t) * 2];
    // Wrapped in double before narrowing, because float steps grow with the value; below 100,000 s
    // they are at most 1/128 s.
    const float time = static_cast<float>(std::fmod(clock, 100000.0));
    std::vector<Complex> grids[3];
    for (int c = 0; c < kCascades; ++c) {
        SynthesiseCascade(c, time, grids);
        for (auto& grid : grids) Transform2D(grid);
        WriteCascade(c, grids);
        // Reads the displacements WriteCascade has just stored and fills the w it left at 0, so it
        // must come second.
        WriteFold(c);
    }
    ++version;
}

// The three packed spectra of a cascade at time t: A = h + i Dx, B = Dz + i Sx, C = Sz.
void Ocean::SynthesiseCascade(int c, float t, std::vector<Complex> grids[3]) const {
    for (int g = 0; g < 3; ++g) grids[g].assign(kGrid * kGrid, Complex(0.0f, 0.0f));
    const float dk = kTwoPi / kTileSize[c];
    const float lambda = choppy;
    for (int j = 0; j < kGrid; ++j)
        for (int i = 0; i < kGrid; ++i) {
            const int idx = TexelIndex(c, j, i);
            const float kx = static_cast<float>(i - kHalf) * dk, kz = static_cast<float>(j - kHalf) * dk;
            const float k = std::sqrt(kx * kx + kz * kz);
            const float phase = omega[idx] * t;
            const Complex e(std::cos(phase), std::sin(phase));
            // The texel of the opposite wave vector: index 33 pairs with 31, and 32 with itself.
            // Adding its conjugate makes h at -k the conjugate of h at k, which is what makes the
            // transformed height real.
            const Complex mirrored = std::conj(h0[TexelIndex(c, (kGrid - j) % kGrid, (kGrid - i) % kGrid)]);
            const Complex h = Mul(h0[idx], e) + Mul(mirrored, std::conj(e));
            Complex dx(0.0f, 0.0f), dz(0.0f, 0.0f);
            if (k > 1e-6f) {
                // A quarter turn of phase against the height moves points towards the crests,
                // sharpening them; choppy scales how far.
                dx = TimesI(h) * (lambda * kx / k);
                dz = TimesI(h) * (lambda * kz / k);
            }
            const Complex sx = TimesI(h) * kx, sz = TimesI(h) * kz;
            const int p = j * kGrid + i;
            // Each field is real after the transform, so two share one: the first comes back in
            // the real part and the one multiplied by i in the imaginary part. Five fields thus
            // need three transforms.
            grids[0][p] = h + TimesI(dx);
            grids[1][p] = dz + TimesI(sx);
            grids[2][p] = sz;
        }
}

// The rows' transforms, then the columns'. The rows go through the columns' pass on the
// transposed grid: the same arithmetic on each row as Fft's, to the bit.
void Ocean::Transform2D(std::vector<Complex>& grid) {
    Transpose(grid.data());
    FftColumns(grid.data());
    Transpose(grid.data());
    FftColumns(grid.data());
}

void Ocean::Transpose(Complex* grid) {
    // Starting past the diagonal swaps each pair once; a full loop would swap everything back.
    for (int j = 0; j < kGrid; ++j)
        for (int i = j + 1; i < kGrid; ++i) std::swap(grid[j * kGrid + i], grid[i * kGrid + j]);
}

// The 64 column transforms (stride 64) side by side: the same bit reversal, butterflies and
// twiddles as Fft on each column, with the columns innermost so that every step runs along a
// whole row of the grid. The result is Fft's on each column, to the bit.
void Ocean::FftColumns(Complex* grid) {
    constexpr int n = kGrid;
    // Puts the rows in bit-reversed order, with j counting in reversed bits: row 1 trades with row
    // 32, row 3 with row 48. The i < j test swaps each pair once.
    for (int i = 1, j = 0; i < n; ++i) {
        int bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap_ranges(grid + i * n, grid + (i + 1) * n, grid + j * n);
    }
    for (int m = 2; m <= n; m <<= 1) {
        const double angle = 6.283185307179586 / m;
        const Complex step(static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle)));
        Complex w(1.0f, 0.0f);
        for (int k = 0; k < m / 2; ++k) {
            for (int start = 0; start < n; start += m) {
                Complex* a = grid + (start + k) * n;
                Complex* b = grid + (start + k + m / 2) * n;
                for (int c = 0; c < n; ++c) {
                    const Complex t = Mul(w, b[c]);
                    // b is written first because it needs the old a.
                    b[c] = a[c] - t;
                    a[c] = a[c] + t;
                }
            }
            // The twiddle is built up by repeated float products, rounding included. Fft does the
            // same, and the bit-for-bit match holds only while both keep these steps.
            w = Mul(w, step);
        }
    }
}

void Ocean::WriteCascade(int c, const std::vector<Complex> grids[3]) {
    for (int j = 0; j < kGrid; ++j)
        for (int i = 0; i < kGrid; ++i) {
            // The spectrum is stored with wavenumber zero at index 32 rather than 0, which
            // multiplies the transform's output by -1 on every texel where i + j is odd. This
            // undoes it.
            const float sigma = ((i + j) % 2 == 0) ? 1.0f : -1.0f;
            const int p = j * kGrid + i;
            const size_t out = static_cast<size_t>(TexelIndex(c, j, i)) * 2;
            const Complex a = grids[0][p], b = grids[1][p], cz = grids[2][p];
            // Unpacks the pairs made in SynthesiseCascade: height is the real part of the first
            // grid and x displacement its imaginary part. The second grid gives z displacement and
            // x slope.
            GpuData[out] = glm::vec4(sigma * a.imag(), sigma * a.real(), sigma * b.real(), 0.0f);
            GpuData[out + 1] = glm::vec4(sigma * b.imag(), sigma * cz.real(), 0.0f, 0.0f);
        }
}

// One minus the Jacobian of the horizontal displacement: above 0 where the surface folds.
void Ocean::WriteFold(int c) {
    // One over twice the texel spacing, for central differences. Cascade 0 has 500 / 64 = 7.8125 m
    // between texels, so g is 0.064. Neighbours wrap, as the tile repeats.
    const float g = static_cast<float>(kGrid) / (2.0f * kTileSize[c]);
    auto field = [&](int j, int i) -> const glm::vec4& {
        return GpuData[static_cast<size_t>(TexelIndex(c, Wrap(j), Wrap(i))) * 2];
    };
    std::vector<float> fold(kGrid * kGrid);
    for (int j = 0; j < kGrid; ++j)
        for (int i = 0; i < kGrid; ++i) {
            const float jxx = 1.0f + (field(j, i + 1).x - field(j, i - 1).x) * g;
            const float jzz = 1.0f + (field(j + 1, i).z - field(j - 1, i).z) * g;
            const float jxz = (field(j + 1, i).x - field(j - 1, i).x) * g;
            const float jzx = (field(j, i + 1).z - field(j, i - 1).z) * g;
            // Still water gives 0 and squeezed water more: with jxx 0.5, jzz 1 and no cross terms
            // it is 0.5. Above 1 the Jacobian is negative and the surface has turned over.
            fold[j * kGrid + i] = 1.0f - (jxx * jzz - jxz * jzx);
        }
    for (int j = 0; j < kGrid; ++j)
        for (int i = 0; i < kGrid; ++i) GpuData[static_cast<size_t>(TexelIndex(c, j, i)) * 2].w = fold[j * kGrid + i];
}

// Works in place and needs n to be a power of two, since both the bit reversal and the doubling
// stages rely on it.
void Ocean::Fft(Complex* data, int n, int stride) {
    for (int i = 1, j = 0; i < n; ++i) {
        int bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(data[i * stride], data[j * stride]);
    }
    // Each twiddle serves the butterflies at its place in every block of the stage, so the
    // blocks' butterflies don't wait on one another's twiddle.
    for (int m = 2; m <= n; m <<= 1) {
        const double angle = 6.283185307179586 / m;
        const Complex step(static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle)));
        Complex w(1.0f, 0.0f);
        for (int k = 0; k < m / 2; ++k) {
            for (int start = 0; start < n; start += m) {
                Complex& a = data[(start + k) * stride];
                Complex& b = data[(start + k + m / 2) * stride];
                const Complex t = Mul(w, b);
                b = a - t;
                a = a + t;
            }
            w = Mul(w, step);
        }
    }
}

glm::vec4 Ocean::Sample(int cascade, int field, float x, float z) const {
    // Before the first frame GpuData is empty, and a non-finite coordinate has no texel, so both
    // give zero rather than an index.
    if (GpuData.size() != static_cast<size_t>(kGpuEntries) || cascade < 0 || cascade >= kCascades || field < 0 ||
        field > 1 || !std::isfinite(x) || !std::isfinite(z))
        return glm::vec4(0.0f);
    const float s = kTileSize[cascade] / static_cast<float>(kGrid);
    int i0, i1, j0, j1;
    float fx, fz;
    // World metres become texels: x = 10 in cascade 0 is 1.28, blending texels 1 and 2 with
    // weights 0.72 and 0.28.
    GridCell(x / s, i0, i1, fx);
    GridCell(z / s, j0, j1, fz);
    auto t = [&](int i, int j) { return GpuData[static_cast<size_t>(TexelIndex(cascade, j, i)) * 2 + field]; };
    return ((1.0f - fx) * t(i0, j0) + fx * t(i1, j0)) * (1.0f - fz) + ((1.0f - fx) * t(i0, j1) + fx * t(i1, j1)) * fz;
}

// The bilinear sum over the cascades of field 0's xyz in `data` (`stride` vec4 a texel).
glm::vec3 Ocean::SumField0(const std::vector<glm::vec4>& data, int stride, float x, float z) const {
    glm::vec3 sum(0.0f);
    // The size must match the stride: 2 for GpuData, 1 for previous. Anything else, such as an
    // array not yet filled, gives zero.
    if (data.size() != static_cast<size_t>(kTexels * stride) || !std::isfinite(x) || !std::isfinite(z)) return sum;
    for (int c = 0; c < kCascades; ++c) {
        const float s = kTileSize[c] / static_cast<float>(kGrid);
        int i0, i1, j0, j1;
        float fx, fz;
        GridCell(x / s, i0, i1, fx);
        GridCell(z / s, j0, j1, fz);
        auto t = [&](int i, int j) { return glm::vec3(data[static_cast<size_t>(TexelIndex(c, j, i)) * stride]); };
        sum += ((1.0f - fx) * t(i0, j0) + fx * t(i1, j0)) * (1.0f - fz) +
               ((1.0f - fx) * t(i0, j1) + fx * t(i1, j1)) * fz;
    }
    return sum;
}

glm::vec3 Ocean::Displacement(float x, float z) const {
    if (!on || version == 0) return glm::vec3(0.0f);
    return SumField0(GpuData, 2, x, z);
}

// The undisplaced start of the surface point that the waves carried over (x, z).
glm::vec2 Ocean::DisplacedStart(float x, float z, int iterations) const {
    // Looks for the u with u + D(u) = (x, z) by repeated substitution, starting at the point
    // itself. Each pass takes the displacement at the latest guess and subtracts it from the
    // target, so more passes cost more sampling but land closer.
    glm::vec2 u(x, z);
    for (int n = 0; n < iterations; ++n) {
        const glm::vec3 d = Displacement(u.x, u.y);
        u = glm::vec2(x - d.x, z - d.z);
    }
    return u;
}

float Ocean::HeightAt(float x, float z) const {
    if (!on) return kNoSurface;
    const glm::vec2 u = DisplacedStart(x, z, 4);
    // Before the first frame the displacement is zero, so the result is the still level.
    return level + Displacement(u.x, u.y).y;
}

glm::vec3 Ocean::NormalAt(float x, float z) const {
    if (!on || version == 0) return glm::vec3(0.0f, 1.0f, 0.0f);
    const glm::vec2 u = DisplacedStart(x, z, 3);
    glm::vec2 s(0.0f);
    for (int c = 0; c < kCascades; ++c) s += glm::vec2(Sample(c, 1, u.x, u.y));
    // The y of 1 keeps the length from being zero. An x slope of 0.75 alone gives (-0.75, 1, 0),
    // of length 1.25, and so (-0.6, 0.8, 0).
    return glm::normalize(glm::vec3(-s.x, 1.0f, -s.y));
}

glm::vec3 Ocean::SurfaceVelocity(float x, float z) const {
    // Needs two computed frames of the same spectrum; dt is 0 right after a rebuild, which also
    // guards the division.
    if (!on || version < 2 || dt == 0.0f) return glm::vec3(0.0f);
    return (SumField0(GpuData, 2, x, z) - SumField0(previous, 1, x, z)) / dt;
}

std::shared_ptr<Mesh> Ocean::BuildGridMesh(int n, float half_size) {
    n = std::max(1, n);
    // Scales the sinh curve to end exactly at half_size on either side. With an even n the middle
    // vertex sits at 0, and spacing grows outwards from there.
    const float scale = half_size / std::sinh(kGridCurve);
    std::vector<float> at(static_cast<size_t>(n) + 1);
    for (int q = 0; q <= n; ++q)
        at[q] = std::sinh((2.0f * static_cast<float>(q) / static_cast<float>(n) - 1.0f) * kGridCurve) * scale;
    std::vector<Vertex> vertices;
    vertices.reserve(static_cast<size_t>(n + 1) * (n + 1));
    for (int r = 0; r <= n; ++r)
        for (int q = 0; q <= n; ++q) {
            Vertex v;
            v.position = glm::vec3(at[q], 0.0f, at[r]);
            v.normal = glm::vec3(0.0f, 1.0f, 0.0f);
            v.uv = glm::vec2(at[q], at[r]);
            v.tangent = glm::vec4(1.0f, 0.0f, 0.0f, 1.0f);
            v.lightmap_uv = glm::vec2(-1.0f, -1.0f);
            vertices.push_back(v);
        }
    std::vector<uint32_t> indices;
    indices.reserve(static_cast<size_t>(n) * n * 6);
    for (int r = 0; r < n; ++r)
        for (int q = 0; q < n; ++q) {
            const uint32_t a = static_cast<uint32_t>(r * (n + 1) + q), b = static_cast<uint32_t>((r + 1) * (n + 1) + q);
            // Both triangles wind from +z towards +x, so their right-handed normals point up. For
            // n = 1 the indices are 0, 2, 1 and 1, 2, 3.
            indices.insert(indices.end(), {a, b, a + 1, a + 1, b, b + 1});
        }
    return std::make_shared<Mesh>(std::move(vertices), std::move(indices));
}

float Ocean::GridSpacing(int n, float half_size) {
    // Must use the same curve and clamp as BuildGridMesh. For n = 100 and a half size of 1000 m it
    // gives about 1.02 m, against 20 m for even spacing.
    return std::sinh(2.0f / static_cast<float>(std::max(1, n)) * kGridCurve) * half_size / std::sinh(kGridCurve);
}

} // namespace kx
