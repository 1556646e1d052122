#pragma once
// The level's baked light on Vulkan, and what the renderer makes of it before it reaches the GPU:
// floats as 16-bit halves for the RGBA16F images, and whether a lightmap fits the device's images.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "gameplay/LightProbes.h"
#include "vk/Context.h"

namespace kx {

struct CellLightingSet;
struct ProbeGridData;
struct WorldSettings;

namespace vk {

struct FrameBlock;

// Each value clamped to -60000..60000 and rounded to the nearest half (ties to even); values
// too small for a half subnormal become a signed zero, NaN stays NaN.
std::vector<uint16_t> ToHalfFloats(const float* values, size_t count);

// Whether a lightmap of width x height can be one image on a device whose 2D images reach
// `largestSide` texels.
bool LightmapFits(int width, int height, uint32_t largestSide);

// Whether the streamed cells' images need work this frame: a new cell table, changed cells, or
// lightmaps (size above 0) or probes (nx above 0) whose array hasn't been made. Otherwise the
// frame costs only this check.
bool CellLightingDue(bool newGeneration, bool cellsChanged, int lightmapSize, bool haveLightmapArray, int probesX,
                     bool haveProbeArray);

// What the renderer lends the baked light: one image descriptor written into every frame slot's
// scene set, the samplers, and the one-texel images bound while the level has none of its own.
struct BakedLightLending {
    std::function<void(uint32_t binding, VkImageView view, VkSampler sampler)> bindEverySlot;
    VkSampler clamped = VK_NULL_HANDLE, nearest = VK_NULL_HANDLE;
    VkImageView defaultLightmap = VK_NULL_HANDLE, defaultProbes = VK_NULL_HANDLE,
                defaultCellArrays = VK_NULL_HANDLE, defaultCellSlots = VK_NULL_HANDLE;
};

// The level's baked light on the GPU: its lightmap and light-probe grid, loaded when the level
// names another one (bindings 17 and 18), and the streamed cells' lighting, one array layer a
// cell made for the cell set's generation (bindings 25 to 27).
class BakedLight {
public:
    void Init(Context& device, BakedLightLending lending);
    void Release();
    // Loads what the level names when it names another lightmap or probe file; probe files come
    // through `reader` (none: they read as absent).
    void Update(const WorldSettings& world, const std::function<bool(const std::string&, ProbeGridData&)>& reader);
    // The streamed cells' lightmaps and probe grids into their arrays, layer by changed cell, and
    // the slot image; nothing without a started cell set.
    void UpdateCells(CellLightingSet* set);
    // The next Update loads the level's files again (a new level).
    void Forget();
    // The frame block's baked fields; `lightProbes` is the setting (off: the grids light nothing).
    void WriteFields(FrameBlock& block, bool lightProbes, const CellLightingSet* set) const;

    // The level's probe grid as it was uploaded (empty without one): what the scripts sample.
    const ProbeGridData& LevelProbeGrid() const { return probeGrid; }
    const Image& CellLightmaps() const { return cellLightmaps; }
    const Image& CellProbes() const { return cellProbes; }
    const Image& CellSlots() const { return cellSlots; }

private:
    void LoadLightmap();
    void LoadLightProbes(const std::function<bool(const std::string&, ProbeGridData&)>& reader);
    // The cell arrays made for the set (after a new generation dropped them).
    void MakeCellImages(const CellLightingSet& set);
    void UploadCells(CellLightingSet& set, const std::vector<int32_t>& cells);
    void BindCellImages();

    Context* device_ = nullptr;
    BakedLightLending lending_;
    Image lightmap;                       // the level's, RGBA16F; null: the default is bound
    std::string lightmapPath, probesPath;     // what the level named when they were last loaded
    Image probes;                         // the level's probe grid, RGBA16F 3D; null: the default is bound
    glm::vec4 probeOrigin{0.0f};              // the grid's corner and spacing in metres
    glm::vec4 probeDims{0.0f};                // its counts, w 1 while it lights the scene
    ProbeGridData probeGrid;                  // its texels on the CPU (empty: none)
    int32_t cellGeneration = -1;
    Image cellLightmaps;                  // RGBA16F array, lightmap size square
    Image cellProbes;                     // RGBA16F array, (nx x 9) x (ny x nz)
    Image cellSlots;                      // RG32F, one texel a grid cell
    glm::ivec3 cellProbeCounts{0};            // the counts the probe array was made for
};

} // namespace vk
} // namespace kx
