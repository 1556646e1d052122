#pragma once
// The ocean: an endless water surface at the level's ocean height whose waves are synthesised
// from a wind-driven spectrum in three cascades (tiles of 500, 97 and 19 m, each a 64 x 64 grid
// holding only its own band of wavenumbers) and stepped by inverse FFTs on the CPU. GpuData is
// the block both renderers displace and shade the wave grid with; the queries below are the CPU
// twins of the shaders' sampling.
#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace kx {

class Mesh;
struct WorldSettings;

class Ocean {
public:
    static constexpr int kCascades = 3;
    static constexpr int kGrid = 64;
    static constexpr int kTexels = kCascades * kGrid * kGrid;   // 12,288
    static constexpr int kGpuEntries = kTexels * 2;             // 24,576 vec4
    static constexpr float kTileSize[kCascades] = {500.0f, 97.0f, 19.0f};
    static constexpr float kBandLow[kCascades] = {0.0f, 0.3f, 1.5f};
    static constexpr float kBandHigh[kCascades] = {0.3f, 1.5f, 1e9f};

    bool on = false;           // copied from the settings on every update
    float level = 0.0f;        // the still surface's height, metres
    double last_time = -1.0;   // the clock of the last computed frame; -1: none since the build
    uint64_t version = 0;      // rises with every computed frame
    // The spectrum's inputs as last built.
    float wind = 0.0f, direction = 0.0f, waves = 0.0f, choppy = 0.0f;
    bool built = false;
    std::vector<std::complex<float>> h0;      // [cascade][row][column]
    std::vector<float> omega;                 // the same indexing
    std::vector<glm::vec4> GpuData;           // two vec4 a texel: (dx, dy, dz, 1 - J), (dh/dx, dh/dz, 0, 0)
    std::vector<glm::vec4> previous;          // field 0 of every texel before the latest frame
    float dt = 0.0f;                          // between the latest two frames; 0 after a rebuild

    // Advances the waves to `clock` (seconds) under the level's settings.
    void Update(const WorldSettings& settings, double clock);
    // Rebuilds h0 and the dispersion from the settings.
    void BuildSpectrum(const WorldSettings& settings);

    // Bilinear, repeating sample of field 0 or 1 of a cascade at world (x, z).
    glm::vec4 Sample(int cascade, int field, float x, float z) const;
    // The summed displacement of the undisplaced point (x, z); zero when off or before a frame.
    glm::vec3 Displacement(float x, float z) const;
    // The surface height above (x, z); -1e9 while the ocean is off.
    float HeightAt(float x, float z) const;
    // The surface's unit normal there; (0, 1, 0) when off or before a frame.
    glm::vec3 NormalAt(float x, float z) const;
    // How fast the surface point that started at (x, z) moves, metres per second.
    glm::vec3 SurfaceVelocity(float x, float z) const;

    // The wave grid the renderers displace: (n + 1)^2 vertices packed near the centre.
    static std::shared_ptr<Mesh> BuildGridMesh(int rows, float half_size);
    // The grid's finest spacing: the distance from the centre to the next vertex.
    static float GridSpacing(int rows, float half_size);
    // In-place inverse DFT without the 1/n factor on `count` values spaced by `stride`.
    static void Fft(std::complex<float>* data, int count, int stride);
    // The per-texel uniform number of the spectrum's hash (mix: one of the two constants).
    static float TexelUniform(uint32_t cascade, uint32_t row, uint32_t column, uint32_t mix);

    // The steps of a frame for one cascade, in order: the three packed spectra at time t
    // (A = h + i Dx, B = Dz + i Sx, C = Sz), each transformed in 2D, written out with the
    // checkerboard sign, then the fold.
    void SynthesiseCascade(int cascade, float t, std::vector<std::complex<float>> grids[3]) const;
    static void Transform2D(std::vector<std::complex<float>>& grid);
    void WriteCascade(int cascade, const std::vector<std::complex<float>> grids[3]);
    void WriteFold(int cascade);
    // The 64 column transforms of a 64 x 64 grid (Fft with stride 64 on each column).
    static void FftColumns(std::complex<float>* grid);
    static void Transpose(std::complex<float>* grid);

private:
    bool SpectrumInputsDiffer(const WorldSettings& settings) const;
    glm::vec3 SumField0(const std::vector<glm::vec4>& data, int stride, float x, float z) const;
    glm::vec2 DisplacedStart(float x, float z, int iterations) const;
};

// The ocean inputs with a non-finite wind, direction, waves or choppy taken back to its default.
struct OceanInputs {
    float wind = 7.0f, direction = 0.0f, waves = 1.0f, choppy = 1.0f;
};
OceanInputs FiniteOceanInputs(const WorldSettings& settings);

} // namespace kx
