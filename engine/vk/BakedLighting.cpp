// The level's lightmap and light-probe grid on Vulkan: loaded when the level names another one,
// a lightmap refused when a side is beyond the device's images, both stored as halves. Probe
// files come through the renderer's probe reader, which OpenGL shares: while none is installed
// they read as absent (the default grid stays bound), as on OpenGL. The streamed cells' lighting
// comes from the cell set OpenGL reads too: one array layer a cell, uploaded as cells change.
#include "vk/BakedLighting.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/Log.h"
#include "gameplay/LightProbes.h"
#include "render/GlBakedLight.h"
#include "render_data/Texture.h"
#include "scene/WorldSettings.h"
#include "vk/FrameBlock.h"

namespace kx {

namespace vk {

namespace {

// Works on the float's bits: 1/3 has exponent 125 and mantissa 0x2AAAAB, giving exponent 13 and
// 0x155, so 0x3555; the dropped 0x0AAB is under half a step and adds nothing.
uint16_t ToHalf(float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    // Moves the sign from bit 31 to bit 15, where a half keeps it.
    const uint32_t sign = (bits >> 16) & 0x8000u;
    // Handled before the clamp, which can't bring a NaN into range.
    if (std::isnan(value)) return uint16_t(sign | 0x7E00u);
    // Infinities become 60000 or -60000 as well, so no result is a half infinity; the largest
    // finite half is 65504.
    value = std::clamp(value, -60000.0f, 60000.0f);
    std::memcpy(&bits, &value, sizeof bits);
    // Changes the exponent's bias from 127 to 15: for 1.0 it goes from 127 to 15, and the half is
    // 0x3C00.
    const int32_t exponent = int32_t((bits >> 23) & 0xFFu) - 127 + 15;
    uint32_t mantissa = bits & 0x7FFFFFu;
    if (exponent >= 1) {
        // Normal: drop 13 bits, rounding to nearest, ties to even (a carry may lift the exponent).
        uint32_t half = (uint32_t(exponent) << 10) | (mantissa >> 13);
        const uint32_t rest = mantissa & 0x1FFFu;
        if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;
        return uint16_t(sign | half);
    }
    // Below 2^-25, less than half the smallest subnormal of 2^-24, so it rounds to zero. The test
    // also keeps the shift below at 24 or less.
    if (exponent < -10) return uint16_t(sign);
    // Subnormal: the implicit one joins the mantissa, shifted into place with the same rounding.
    mantissa |= 0x800000u;
    // Runs from 14 at exponent 0 to 24 at exponent -10. 2^-24 has exponent -9 and shift 23, and
    // 0x800000 >> 23 gives 1, the smallest subnormal.
    const uint32_t shift = uint32_t(14 - exponent);
    uint32_t half = mantissa >> shift;
    const uint32_t rest = mantissa & ((1u << shift) - 1u), halfway = 1u << (shift - 1u);
    // A carry from 0x3FF gives 0x400, which is the encoding of the smallest normal half, so it
    // needs no special case.
    if (rest > halfway || (rest == halfway && (half & 1u))) ++half;
    return uint16_t(sign | half);
}

} // namespace

std::vector<uint16_t> ToHalfFloats(const float* values, size_t count) {
    std::vector<uint16_t> out(count);
    for (size_t i = 0; i < count; ++i) out[i] = ToHalf(values[i]);
    return out;
}

bool LightmapFits(int width, int height, uint32_t largestSide) {
    // Zero and negative sides are refused before the casts to unsigned; Vulkan has no images with
    // an empty side.
    return width > 0 && height > 0 && uint32_t(width) <= largestSide && uint32_t(height) <= largestSide;
}

bool CellLightingDue(bool newGeneration, bool cellsChanged, int lightmapSize, bool haveLightmapArray, int probesX,
                     bool haveProbeArray) {
    return newGeneration || cellsChanged || (lightmapSize > 0 && !haveLightmapArray) ||
           (probesX > 0 && !haveProbeArray);
}

void BakedLight::Init(Context& device, BakedLightLending lending) {
    // Only the pointer is kept, so the device must outlive this object. No image is made or bound
    // here.
    device_ = &device;
    lending_ = std::move(lending);
}

// Only the images go. The remembered paths stay, so Update loads the same names again only after
// Forget.
void BakedLight::Release() {
    if (!device_) return;
    for (Image* i : {&lightmap, &probes, &cellLightmaps, &cellProbes, &cellSlots}) device_->DestroyImage(*i);
}

void BakedLight::Forget() {
    // Must differ from the empty string as well: a new level that names no lightmap still has to
    // get past Update's comparison and drop the old image.
    lightmapPath.assign(1, '?');
    probesPath.assign(1, '?');
}

void BakedLight::UpdateCells(CellLightingSet* set) {
    if (!device_ || !set || !set->active) return;
    // Kept in a local because both the check below and the upload need the list.
    std::vector<int32_t> cells = set->TakeChangedSlots();
    const glm::ivec3 counts = set->probe_dims;
    // A grid with any side at zero or less counts as having no probes.
    const bool probesMade = counts.x > 0 && counts.y > 0 && counts.z > 0;
    if (!CellLightingDue(set->generation != cellGeneration, !cells.empty(), set->lightmap_size,
                         cellLightmaps.image != VK_NULL_HANDLE, probesMade ? counts.x : 0,
                         cellProbes.image != VK_NULL_HANDLE))
        return;
    // Earlier frames may still read the layers about to change.
    vkDeviceWaitIdle(device_->device);
    const uint32_t layers = uint32_t(set->slots.size());
    // A new generation may have other sizes and slots, so the old arrays can't be reused.
    // Destroying them first matters, because MakeCellImages fills in only images that are null.
    if (set->generation != cellGeneration) {
        cellGeneration = set->generation;
        for (Image* i : {&cellLightmaps, &cellProbes, &cellSlots}) device_->DestroyImage(*i);
        // Reset with the array, so the counts never describe one that is gone.
        cellProbeCounts = glm::ivec3(0);
        // The changed slots are replaced by all of them, since the new arrays hold none of the
        // cells yet.
        cells.clear();
        for (uint32_t i = 0; i < layers; ++i) cells.push_back(int32_t(i));
    }
    // In this order: the upload needs the arrays, and the descriptors need the views of the images
    // that now exist.
    MakeCellImages(*set);
    UploadCells(*set, cells);
    BindCellImages();
}

void BakedLight::MakeCellImages(const CellLightingSet& cellSet) {
    Context& c = *device_;
    const CellLightingSet* set = &cellSet;
    const uint32_t layers = uint32_t(set->slots.size());
    const glm::ivec3 counts = set->probe_dims;
    const bool probesMade = counts.x > 0 && counts.y > 0 && counts.z > 0;
    const VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    const uint32_t size = uint32_t(std::max(set->lightmap_size, 0));
    // Zero sides or layers are not valid in Vulkan, so such a set goes without the array and the
    // default stays bound.
    if (!cellLightmaps.image && size > 0 && layers > 0) {
        cellLightmaps = c.CreateImage(size, size, VK_FORMAT_R16G16B16A16_SFLOAT, usage, 1, layers,
                                      VK_IMAGE_VIEW_TYPE_2D_ARRAY);
        // A new image's contents are undefined, and slots without a cell or with refused data get
        // no upload of their own.
        if (cellLightmaps.image) c.ClearLayers(cellLightmaps);
    }
    if (!cellProbes.image && probesMade && layers > 0) {
        // The depth slices are stacked along the height: 4x3x2 probes make a layer of 36x6 texels.
        cellProbes = c.CreateImage(uint32_t(counts.x) * 9u, uint32_t(counts.y * counts.z), VK_FORMAT_R16G16B16A16_SFLOAT,
                                   usage, 1, layers, VK_IMAGE_VIEW_TYPE_2D_ARRAY);
        if (cellProbes.image) {
            c.ClearLayers(cellProbes);
            // Recorded only once the array exists; UploadCells checks each cell's grid against
            // these counts, not the set's.
            cellProbeCounts = counts;
        }
    }
    if (!cellSlots.image && set->table_width > 0 && set->table_height > 0)
        cellSlots = c.CreateImage(uint32_t(set->table_width), uint32_t(set->table_height), VK_FORMAT_R32G32_SFLOAT,
                                  usage);
}

void BakedLight::UploadCells(CellLightingSet& cellSet, const std::vector<int32_t>& cells) {
    Context& c = *device_;
    CellLightingSet* set = &cellSet;
    const uint32_t layers = uint32_t(set->slots.size());
    const uint32_t size = uint32_t(std::max(set->lightmap_size, 0));
    // Four floats a texel: a 128x128 lightmap must have exactly 65536.
    const size_t lightmapFloats = size_t(size) * size * 4u;
    // Nine texels a probe: 4x3x2 probes need 216 texels, 864 halves.
    const size_t probeTexels = size_t(std::max(cellProbeCounts.x * cellProbeCounts.y * cellProbeCounts.z, 0)) * 9u;
    for (const int32_t s : cells) {
        if (s < 0 || uint32_t(s) >= layers) continue;
        CellLightSlot& cell = set->slots[size_t(s)];
        // A negative number marks a slot without a cell; its layer is left as it is.
        if (cell.cell < 0) continue;
        // A cell the table gained since the arrays were made has no layer of its own until the
        // next table.
        if (cellLightmaps.image && uint32_t(s) < cellLightmaps.layers && !cell.lightmap_rgba.empty()) {
            // The upload reads this many floats, so a shorter or longer buffer is refused instead
            // of being read past its end or skewed.
            if (cell.lightmap_rgba.size() == lightmapFloats) {
                const std::vector<uint16_t> halves = ToHalfFloats(cell.lightmap_rgba.data(), lightmapFloats);
                c.UploadLayer(cellLightmaps, uint32_t(s), halves.data(), halves.size() * sizeof(uint16_t));
            } else {
                Log(LogLevel::Warn, "Cell lighting: slot %d's lightmap is not %dx%d", s, int(size), int(size));
            }
        }
        // On the GPU or refused, the CPU copy goes.
        std::vector<float>().swap(cell.lightmap_rgba);
        // Unlike the lightmap, the probe data stays in the cell after the upload.
        if (cellProbes.image && uint32_t(s) < cellProbes.layers && !cell.probes.Empty()) {
            if (cell.probes.dims == cellProbeCounts && cell.probes.coefficients.size() == probeTexels) {
                // Reads the four-component coefficients as one flat run of floats.
                const std::vector<uint16_t> halves = ToHalfFloats(&cell.probes.coefficients[0].x, probeTexels * 4);
                c.UploadLayer(cellProbes, uint32_t(s), halves.data(), halves.size() * sizeof(uint16_t));
            } else {
                Log(LogLevel::Warn, "Cell lighting: slot %d's probe grid does not match %dx%dx%d", s, cellProbeCounts.x,
                    cellProbeCounts.y, cellProbeCounts.z);
            }
        }
    }
    const size_t slotFloats = size_t(std::max(set->table_width, 0)) * size_t(std::max(set->table_height, 0)) * 2u;
    // The whole table goes up on each call, even for a single changed cell: two floats a grid
    // cell, so 16x16 cells take 512. A table shorter than that is not uploaded.
    if (cellSlots.image && set->table.size() >= slotFloats && slotFloats > 0)
        c.UploadImage(cellSlots, {set->table.data()}, {slotFloats * sizeof(float)}, false);
}

void BakedLight::BindCellImages() {
    const BakedLightLending& l = lending_;
    // Each binding gets the lent default when its image is null, so none is left pointing at a
    // destroyed view.
    l.bindEverySlot(25, cellLightmaps.image ? cellLightmaps.view : l.defaultCellArrays, l.clamped);
    l.bindEverySlot(26, cellProbes.image ? cellProbes.view : l.defaultCellArrays, l.nearest);
    l.bindEverySlot(27, cellSlots.image ? cellSlots.view : l.defaultCellSlots, l.nearest);
}

void BakedLight::Update(const WorldSettings& world,
                        const std::function<bool(const std::string&, ProbeGridData&)>& reader) {
    // Leaves before the wait below, so frames in which neither name changed don't stall the GPU.
    if (!device_ || (world.lightmap == lightmapPath && world.light_probes == probesPath)) return;
    Context& c = *device_;
    // The images are about to be replaced while earlier frames may still read them.
    vkDeviceWaitIdle(c.device);
    if (world.lightmap != lightmapPath) {
        // Remembered before the load, so a file that fails is not tried again each frame; the
        // default stays bound until the name changes or Forget is called.
        lightmapPath = world.lightmap;
        c.DestroyImage(lightmap);
        if (!lightmapPath.empty()) LoadLightmap();
    }
    if (world.light_probes != probesPath) {
        probesPath = world.light_probes;
        c.DestroyImage(probes);
        // Cleared along with the image, so a failed load leaves WriteFields reporting no grid and
        // the scripts an empty one.
        probeOrigin = probeDims = glm::vec4(0.0f);
        probeGrid = ProbeGridData{};
        if (!probesPath.empty()) LoadLightProbes(reader);
    }
    // Both are written even if only one name changed; the unchanged one just gets its present view
    // again.
    lending_.bindEverySlot(17, lightmap.image ? lightmap.view : lending_.defaultLightmap, lending_.clamped);
    lending_.bindEverySlot(18, probes.image ? probes.view : lending_.defaultProbes, lending_.clamped);
}

void BakedLight::LoadLightProbes(const std::function<bool(const std::string&, ProbeGridData&)>& reader) {
    ProbeGridData grid;
    // Loads into a local, so the members change only on success. An empty reader, a failed read
    // and an empty grid all end quietly with no probes.
    if (!reader || !reader(probesPath, grid) || grid.Empty()) return;
    // Nine texels a probe across, the probes' rows down and their slices deep: the layout the
    // reader gives, as OpenGL uploads it.
    const size_t texels = size_t(grid.ProbeCount()) * 9u;
    if (grid.coefficients.size() != texels) {
        Log(LogLevel::Warn, "Light probes %s: the grid's coefficients do not match its size", probesPath.c_str());
        return;
    }
    const std::vector<uint16_t> halves = ToHalfFloats(&grid.coefficients[0].x, texels * 4);
    // A real 3D image, unlike the cells' flattened layers: 4x3x2 probes make 36x3x2 texels.
    probes = device_->CreateImage(uint32_t(grid.dims.x) * 9u, uint32_t(grid.dims.y), VK_FORMAT_R16G16B16A16_SFLOAT,
                               VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, 1, uint32_t(grid.dims.z),
                               VK_IMAGE_VIEW_TYPE_3D);
    if (!probes.image) return;
    device_->UploadImage(probes, {halves.data()}, {halves.size() * sizeof(uint16_t)}, false);
    probeOrigin = glm::vec4(grid.origin, grid.spacing);
    // The w of 1 is the flag that the grid lights the scene; WriteFields clears it in the block
    // when the setting is off.
    probeDims = glm::vec4(glm::vec3(grid.dims), 1.0f);
    // Kept only once the image exists, so the scripts never sample a grid the GPU doesn't have.
    probeGrid = std::move(grid);
    Log(LogLevel::Info, "Light probes: %s (%dx%dx%d, %.2f m)", probesPath.c_str(), grid.dims.x, grid.dims.y, grid.dims.z,
        double(grid.spacing));
}

void BakedLight::LoadLightmap() {
    Context& c = *device_;
    PictureFile picture;
    std::string why;
    const bool read = ReadPictureFile(lightmapPath, 4, true, picture, why);
    const int w = picture.width, h = picture.height;
    if (!read || !LightmapFits(w, h, c.properties.limits.maxImageDimension2D)) {
        Log(LogLevel::Warn, "Could not load lightmap %s", lightmapPath.c_str());
        // A lightmap that was read but is too large may have no reason to add, so this line
        // appears only when there is one.
        if (!why.empty()) Log(LogLevel::Warn, "Lightmap %s: %s", lightmapPath.c_str(), why.c_str());
        return;
    }
    float* pixels = picture.Floats();
    // Multiplied as size_t, since the product of two large sides can overflow an int.
    const size_t texels = size_t(w) * size_t(h);
    // Sets the fourth channel to 1 whatever the file held there.
    for (size_t i = 0; i < texels; ++i) pixels[i * 4 + 3] = 1.0f;
    const std::vector<uint16_t> halves = ToHalfFloats(pixels, texels * 4);
    // Frees the float copy before the image is made and filled. `pixels` points into it and must
    // not be used from here on.
    picture = PictureFile{};
    lightmap = c.CreateImage(uint32_t(w), uint32_t(h), VK_FORMAT_R16G16B16A16_SFLOAT,
                             VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT);
    if (!lightmap.image) {
        Log(LogLevel::Warn, "Could not load lightmap %s", lightmapPath.c_str());
        return;
    }
    c.UploadImage(lightmap, {halves.data()}, {halves.size() * sizeof(uint16_t)}, false);
    Log(LogLevel::Info, "Baked lighting: %s (%dx%d)", lightmapPath.c_str(), w, h);
}

void BakedLight::WriteFields(FrameBlock& b, bool lightProbes, const CellLightingSet* set) const {
    // Tells the shaders whether binding 17 holds the level's own lightmap or the default.
    b.params4.x = lightmap.image ? 1.0f : 0.0f;
    b.probeOrigin = probeOrigin;
    b.probeDims = probeDims;
    // With "light_probes" off the grid stays loaded but lights nothing.
    if (!lightProbes) b.probeDims.w = 0.0f;
    // After the set starts a new generation, the images still belong to the old table until
    // UpdateCells runs. Zeroed fields keep the two from being mixed, so UpdateCells should come
    // first in a frame.
    if (!set || !set->active || set->generation != cellGeneration) {
        b.cellGrid = b.cellProbe = b.cellProbeDims = glm::vec4(0.0f);
        return;
    }
    b.cellGrid = glm::vec4(float(set->grid_min.x), float(set->grid_min.y), float(set->table_width),
                           float(set->table_height));
    // The setting turns off the cells' probes only; their lightmaps keep their own flag in
    // cellProbeDims.w.
    const bool probesLight = cellProbes.image && lightProbes;
    b.cellProbe = glm::vec4(set->cell_size, set->probe_spacing, set->bottom_height, probesLight ? 1.0f : 0.0f);
    // Uses the counts the array was made with, so the shaders' addressing matches the image.
    b.cellProbeDims = glm::vec4(glm::vec3(cellProbeCounts), cellLightmaps.image ? 1.0f : 0.0f);
}

} // namespace vk
} // namespace kx
