#pragma once
// Baked light and colour grading on OpenGL: the level's lightmap, its light-probe grid, the
// per-cell lightmaps and probe grids of streamed worlds, and the colour-grading look-up tables
// of the tone-mapping pass. Each loader is called every frame with the path the level names and
// does nothing while the path stays the same; the cell upload sends only the changed cells.
// Main thread only, with the OpenGL context current (except the plain-data helpers).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "gameplay/LightProbes.h"

namespace kx {

class Shader;

// Reads a light-probe file into a grid; false (after logging its own reason) when it cannot.
using ProbeGridReader = std::function<bool(const std::string& path, ProbeGridData& out)>;

// One slot of the streamed cells' lighting.
struct CellLightSlot {
    int32_t cell = -1;                  // below 0: the slot is free
    std::vector<float> lightmap_rgba;   // size x size RGBA floats; freed once uploaded
    ProbeGridData probes;               // the cell's probe grid (may be empty)
};

// The streamed cells' lighting as the renderer reads it. The owner fills it; the renderer takes
// the changed slots (TakeChangedSlots) and frees each uploaded lightmap copy.
struct CellLightingSet {
    bool active = false;
    int32_t generation = 0;             // changes when the cell set is rebuilt
    std::vector<CellLightSlot> slots;
    int32_t lightmap_size = 0;
    glm::ivec3 probe_dims{0};
    std::vector<float> table;           // two floats per grid cell
    int32_t table_width = 0, table_height = 0;
    // Read by SetCellLighting.
    glm::ivec2 grid_min{0};             // lowest cell x, z
    float cell_size = 64.0f;
    float probe_spacing = 0.0f;
    float bottom_height = 0.0f;
    std::vector<int32_t> changed_slots;

    // The sorted, duplicate-free changed slots; empties the set's own list.
    std::vector<int32_t> TakeChangedSlots();
};

// Picture strip of a grading table: N pixels high, N x N wide, tile i (from the left) is blue
// slice i; inside a tile x is red and y is green. Returns the 3D block (RGBA8, red fastest, then
// green, then blue), or empty when the strip is not of the size the tone-mapping pass samples
// (kGradingSize). Plain data: no GL.
constexpr int kGradingSize = 16;
std::vector<uint8_t> GradingBlockFromStrip(const uint8_t* rgba, int width, int height);

class GlBakedLight {
public:
    // Lightmap: RGB16F from the picture's float pixels; an empty path removes it. A picture that
    // does not load warns "Could not load lightmap %s" once per path change.
    void LoadLightmap(const std::string& path);
    // Probe grid: a 3D RGBA16F texture 9 x dims.x by dims.y by dims.z, read with probe_reader.
    void LoadLightProbes(const std::string& path);
    // Uploads the set's changed slots (all of them after a new generation). Null or inactive:
    // nothing.
    void UpdateCellLighting(CellLightingSet* set);
    // Switches the grading table to `path` (two tables are cached: switching back to the
    // previous one reloads nothing). Returns whether a table is current. A picture that does not
    // load or is not a 256 x 16 strip warns "Colour grading LUT %s must be a %dx%d strip" and
    // leaves no table.
    bool LoadGradingLut(const std::string& path);
    // A level change: the next frame loads whatever the new level names.
    void ResetPaths();
    // Deletes every texture (renderer shutdown, context current).
    void Release();

    // Uniforms of a program in use: uHasProbes, uProbeOrigin, uProbeSpacing, uProbeDims and the
    // probe texture on unit 11 (probesOn: the "light_probes" setting).
    void SetProbeGrid(Shader& program, bool probesOn);
    // uCellGrid, uCellProbe, uCellProbeDims, uHasCellLightmaps; units 17, 18, 19.
    void SetCellLighting(Shader& program, bool probesOn);

    // Reads the level's probe file. Until a reader is installed no grid loads (no probes).
    ProbeGridReader probe_reader;

    // Lightmap.
    std::string lightmap_path = "?";
    uint32_t lightmap = 0;
    // Light probes.
    std::string probes_path = "?";
    ProbeGridData probe_grid;
    uint32_t probe_texture = 0;
    // Cell lighting.
    CellLightingSet* cell_set = nullptr;   // the set last uploaded (not owned)
    int32_t cell_generation = -1;
    uint32_t cell_lightmaps = 0, cell_probes = 0, cell_table = 0;
    int32_t cell_lightmap_size = 0;
    glm::ivec3 cell_probe_dims{0};
    int32_t cell_layers = 0;   // the slot count the arrays were made for
    // Grading.
    uint32_t grading = 0, grading_previous = 0;
    std::string grading_path = "?", grading_previous_path = "?";
};

} // namespace kx
