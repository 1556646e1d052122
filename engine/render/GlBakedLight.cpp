/*
 * Turns baked lighting data into OpenGL textures and binds them, with their uniforms, for the
 * shaders. The path-driven loaders compare the requested path with the stored one, record it, and
 * then replace the texture, where name 0 means there is none. Streamed cells go through
 * UpdateCellLighting, which keeps one array layer per slot and remembers the set. SetCellLighting
 * later reads that set's grid values, so an update has to come before the bind, and the set must
 * outlive both.
 */
#include "render/GlBakedLight.h"

#include <algorithm>
#include <utility>

#include "base/Log.h"
#include "render_data/GlLoader.h"
#include "render/Renderer.h"
#include "render/Shader.h"
#include "render_data/Texture.h"

namespace kx {

namespace {

// Zeroing the name matters as much as the deletion: the loaders and setters here test for 0 to
// tell whether a texture exists.
void DeleteTexture(uint32_t& name) {
    if (name) glDeleteTextures(1, &name);
    name = 0;
}

// Works on whatever is bound to target. These textures have a single level, and OpenGL's default
// minifying filter expects mipmaps, so without this they would be incomplete and not sample
// properly.
void ClampAndFilter(GLenum target, GLenum filter) {
    glTexParameteri(target, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(filter));
    glTexParameteri(target, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(filter));
    glTexParameteri(target, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(target, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(target, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
}

// Nine entries per probe, the count both uploads rely on. A 4 x 2 x 3 grid gives 24 * 9 = 216,
// which equals the texels of its 36 x 2 x 3 texture. The factors are widened first so the product
// does not overflow an int.
size_t ProbeEntries(glm::ivec3 dims) {
    if (dims.x <= 0 || dims.y <= 0 || dims.z <= 0) return 0;
    return static_cast<size_t>(dims.x) * static_cast<size_t>(dims.y) * static_cast<size_t>(dims.z) * 9u;
}

} // namespace

std::vector<int32_t> CellLightingSet::TakeChangedSlots() {
    std::vector<int32_t> out = std::move(changed_slots);
    // A moved-from vector has unspecified contents, so it is cleared explicitly.
    changed_slots.clear();
    std::sort(out.begin(), out.end());
    // unique drops only neighbouring duplicates, hence the sort before it: {5, 2, 5} becomes {2,
    // 5, 5} and then {2, 5}.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<uint8_t> GradingBlockFromStrip(const uint8_t* rgba, int width, int height) {
    const int n = height;
    if (!rgba || n != kGradingSize || width != n * n) return {};
    std::vector<uint8_t> block(static_cast<size_t>(n) * n * n * 4);
    for (int z = 0; z < n; ++z)
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                // Strip rows run across all the tiles, while the block stores whole slices. For x
                // 3, y 2, z 1 the source pixel is 2 * 256 + 19 = 531 and the target is (1 * 16 +
                // 2) * 16 + 3 = 291. Rows must be tightly packed, four bytes a pixel.
                const uint8_t* src = rgba + (static_cast<size_t>(y) * width + static_cast<size_t>(z * n + x)) * 4;
                uint8_t* dst = block.data() + ((static_cast<size_t>(z) * n + y) * n + x) * 4;
                std::copy(src, src + 4, dst);
            }
    return block;
}

void GlBakedLight::LoadLightmap(const std::string& path) {
    if (path == lightmap_path) return;
    // Recorded before the file is read, so a picture that fails is not read again each frame. The
    // old texture goes first too, and a failure therefore leaves no lightmap.
    lightmap_path = path;
    DeleteTexture(lightmap);
    if (path.empty()) return;
    PictureFile picture;
    std::string why;
    if (!ReadPictureFile(path, 3, true, picture, why)) {
        Log(LogLevel::Warn, "Could not load lightmap %s", path.c_str());
        Log(LogLevel::Warn, "Lightmap %s: %s", path.c_str(), why.c_str());
        return;
    }
    const int w = picture.width, h = picture.height;
    glGenTextures(1, &lightmap);
    glBindTexture(GL_TEXTURE_2D, lightmap);
    // A row takes 12 bytes a pixel, already a multiple of 4, so this alignment matches tightly
    // packed floats.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB16F, w, h, 0, GL_RGB, GL_FLOAT, picture.Floats());
    ClampAndFilter(GL_TEXTURE_2D, GL_LINEAR);
    glBindTexture(GL_TEXTURE_2D, 0);
    Log(LogLevel::Info, "Baked lighting: %s (%dx%d)", path.c_str(), w, h);
}

void GlBakedLight::LoadLightProbes(const std::string& path) {
    if (path == probes_path) return;
    probes_path = path;
    probe_grid = ProbeGridData{};
    DeleteTexture(probe_texture);
    // The path is already recorded here, so a reader installed later is not asked until the path
    // changes or ResetPaths runs.
    if (path.empty() || !probe_reader) return;
    ProbeGridData grid;
    if (!probe_reader(path, grid)) return;
    // The upload reads as many entries as dims implies; a shorter vector would be read past its
    // end.
    if (grid.Empty() || grid.coefficients.size() != ProbeEntries(grid.dims)) {
        Log(LogLevel::Warn, "Light probes %s: the grid's coefficients do not match its size", path.c_str());
        return;
    }
    probe_grid = std::move(grid);
    glGenTextures(1, &probe_texture);
    glBindTexture(GL_TEXTURE_3D, probe_texture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexImage3D(GL_TEXTURE_3D, 0, GL_RGBA16F, 9 * probe_grid.dims.x, probe_grid.dims.y, probe_grid.dims.z, 0,
                 GL_RGBA, GL_FLOAT, probe_grid.coefficients.data());
    ClampAndFilter(GL_TEXTURE_3D, GL_LINEAR);
    glBindTexture(GL_TEXTURE_3D, 0);
    Log(LogLevel::Info, "Light probes: %s (%dx%dx%d, %.2f m)", path.c_str(), probe_grid.dims.x, probe_grid.dims.y,
        probe_grid.dims.z, static_cast<double>(probe_grid.spacing));
}

void GlBakedLight::UpdateCellLighting(CellLightingSet* set) {
    // Stored even when null or inactive, so that SetCellLighting turns the cell lighting off.
    cell_set = set;
    if (!set || !set->active) return;
    // Taken after the active test, so an inactive set keeps its list of changes until it is active
    // again.
    std::vector<int32_t> slots = set->TakeChangedSlots();
    const int32_t slotCount = static_cast<int32_t>(set->slots.size());
    // More slots in the same generation: the arrays grow and keep the layers already uploaded
    // (their pixels were freed on the CPU).
    if (set->generation == cell_generation && slotCount > cell_layers) {
        auto grow = [&](uint32_t& array, int32_t w, int32_t h, GLenum filter) {
            if (!array) return;
            const uint32_t bigger = MakeArrayTexture(w, h, slotCount, filter);
            if (cell_layers > 0)
                glCopyImageSubData(array, GL_TEXTURE_2D_ARRAY, 0, 0, 0, 0, bigger, GL_TEXTURE_2D_ARRAY, 0, 0, 0, 0, w,
                                   h, cell_layers);
            glDeleteTextures(1, &array);
            array = bigger;
        };
        grow(cell_lightmaps, cell_lightmap_size, cell_lightmap_size, GL_LINEAR);
        grow(cell_probes, 9 * cell_probe_dims.x, cell_probe_dims.y * cell_probe_dims.z, GL_NEAREST);
        // Set after both grow calls, which still need the old count. Going from 8 to 12 slots
        // copies 8 layers, and the other 4 are filled as changed slots.
        cell_layers = slotCount;
    }
    // A new generation re-uploads everything.
    if (set->generation != cell_generation) {
        cell_generation = set->generation;
        cell_layers = slotCount;
        DeleteTexture(cell_lightmaps);
        DeleteTexture(cell_probes);
        cell_lightmap_size = 0;
        cell_probe_dims = glm::ivec3(0);
        // The new arrays start without the old layers, so every slot is visited. Lightmap copies
        // were released after their upload, so the owner has to fill them again when it changes
        // the generation.
        slots.clear();
        for (int32_t i = 0; i < slotCount; ++i) slots.push_back(i);
    }
    if (cell_lightmaps == 0 && set->lightmap_size > 0 && slotCount > 0) {
        cell_lightmap_size = set->lightmap_size;
        cell_lightmaps = MakeArrayTexture(cell_lightmap_size, cell_lightmap_size, slotCount, GL_LINEAR);
    }
    if (cell_probes == 0 && set->probe_dims.x > 0 && set->probe_dims.y > 0 && set->probe_dims.z > 0 &&
        slotCount > 0) {
        cell_probe_dims = set->probe_dims;
        // One layer holds a whole grid with its z slices stacked vertically: dims 4 x 3 x 2 give
        // 36 x 6 texels.
        cell_probes = MakeArrayTexture(9 * cell_probe_dims.x, cell_probe_dims.y * cell_probe_dims.z, slotCount,
                                       GL_NEAREST);
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    const size_t lightmapFloats = static_cast<size_t>(cell_lightmap_size) * cell_lightmap_size * 4u;
    bool any = false;
    for (int32_t s : slots) {
        if (s < 0 || s >= slotCount) continue;
        // Set before the free-slot test, so a slot that was just freed still causes the table to
        // be sent again.
        any = true;
        CellLightSlot& slot = set->slots[static_cast<size_t>(s)];
        if (slot.cell < 0) continue;
        if (cell_lightmaps && !slot.lightmap_rgba.empty()) {
            if (slot.lightmap_rgba.size() == lightmapFloats) {
                glBindTexture(GL_TEXTURE_2D_ARRAY, cell_lightmaps);
                glTexSubImage3D(GL_TEXTURE_2D_ARRAY, 0, 0, 0, s, cell_lightmap_size, cell_lightmap_size, 1, GL_RGBA,
                                GL_FLOAT, slot.lightmap_rgba.data());
            } else {
                Log(LogLevel::Warn, "Cell lighting: slot %d's lightmap is not %dx%d", s, cell_lightmap_size,
                    cell_lightmap_size);
            }
        }
        // Swapping with a temporary gives the memory back, which clear() would not. It also runs
        // when the size was wrong; the probe grid stays in the slot.
        std::vector<float>().swap(slot.lightmap_rgba);
        if (cell_probes && !slot.probes.Empty()) {
            if (slot.probes.dims == cell_probe_dims &&
                slot.probes.coefficients.size() == ProbeEntries(cell_probe_dims)) {
                glBindTexture(GL_TEXTURE_2D_ARRAY, cell_probes);
                glTexSubImage3D(GL_TEXTURE_2D_ARRAY, 0, 0, 0, s, 9 * cell_probe_dims.x,
                                cell_probe_dims.y * cell_probe_dims.z, 1, GL_RGBA, GL_FLOAT,
                                slot.probes.coefficients.data());
            } else {
                Log(LogLevel::Warn, "Cell lighting: slot %d's probe grid does not match %dx%dx%d", s, cell_probe_dims.x,
                    cell_probe_dims.y, cell_probe_dims.z);
            }
        }
    }
    glBindTexture(GL_TEXTURE_2D_ARRAY, 0);
    // Two floats per entry: a 10 x 8 table needs at least 160, or the upload would read beyond the
    // vector.
    if (any && set->table_width > 0 && set->table_height > 0 &&
        set->table.size() >= static_cast<size_t>(set->table_width) * set->table_height * 2u) {
        if (cell_table == 0) glGenTextures(1, &cell_table);
        glBindTexture(GL_TEXTURE_2D, cell_table);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RG32F, set->table_width, set->table_height, 0, GL_RG, GL_FLOAT,
                     set->table.data());
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glBindTexture(GL_TEXTURE_2D, 0);
    }
}

bool GlBakedLight::LoadGradingLut(const std::string& path) {
    if (path == grading_path) return grading != 0;
    // With A current and B previous, asking for B swaps them and returns. Asking for C makes A the
    // previous table, deletes B and loads C in its place.
    std::swap(grading, grading_previous);
    std::swap(grading_path, grading_previous_path);
    if (path == grading_path) return grading != 0;
    grading_path = path;
    DeleteTexture(grading);
    if (path.empty()) return false;
    PictureFile picture;
    std::string why;
    std::vector<uint8_t> block = ReadPictureFile(path, 4, false, picture, why)
                                     ? GradingBlockFromStrip(picture.Bytes(), picture.width, picture.height)
                                     : std::vector<uint8_t>{};
    if (block.empty()) {
        Log(LogLevel::Warn, "Colour grading LUT %s must be a %dx%d strip", path.c_str(), kGradingSize * kGradingSize,
            kGradingSize);
        // The reason stays empty when the picture was read but has the wrong size.
        if (!why.empty()) Log(LogLevel::Warn, "Colour grading LUT %s: %s", path.c_str(), why.c_str());
        return false;
    }
    glGenTextures(1, &grading);
    glBindTexture(GL_TEXTURE_3D, grading);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexImage3D(GL_TEXTURE_3D, 0, GL_RGBA8, kGradingSize, kGradingSize, kGradingSize, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 block.data());
    ClampAndFilter(GL_TEXTURE_3D, GL_LINEAR);
    glBindTexture(GL_TEXTURE_3D, 0);
    return true;
}

void GlBakedLight::ResetPaths() {
    // The textures stay alive until the next load replaces them. The previous grading path is
    // kept, so that cached table can still be switched back to.
    lightmap_path = "?";
    probes_path = "?";
    grading_path = "?";
}

void GlBakedLight::Release() {
    DeleteTexture(lightmap);
    DeleteTexture(probe_texture);
    DeleteTexture(cell_lightmaps);
    DeleteTexture(cell_probes);
    DeleteTexture(cell_table);
    DeleteTexture(grading);
    DeleteTexture(grading_previous);
    probe_grid = ProbeGridData{};
    // A set's generation starts at 0, so -1 makes the next active set count as new and upload in
    // full.
    cell_generation = -1;
    cell_lightmap_size = 0;
    cell_probe_dims = glm::ivec3(0);
    cell_layers = 0;
    cell_set = nullptr;
    lightmap_path = probes_path = grading_path = grading_previous_path = "?";
}

void GlBakedLight::SetProbeGrid(Shader& program, bool probesOn) {
    const bool on = probesOn && probe_texture != 0;
    program.SetInt("uHasProbes", on ? 1 : 0);
    program.SetVec3("uProbeOrigin", probe_grid.origin);
    program.SetFloat("uProbeSpacing", probe_grid.spacing);
    program.SetVec3("uProbeDims", glm::vec3(probe_grid.dims));
    glActiveTexture(GL_TEXTURE11);
    glBindTexture(GL_TEXTURE_3D, probe_texture);
    // The loaders bind without choosing a unit, so unit 0 is made active again to keep them off
    // unit 11.
    glActiveTexture(GL_TEXTURE0);
}

void GlBakedLight::SetCellLighting(Shader& program, bool probesOn) {
    const CellLightingSet* s = cell_set;
    // Cell probes depend on this as well: without a lightmap array they are not bound, even if
    // their own array exists.
    const bool loaded = s && s->active && cell_lightmaps != 0;
    if (loaded) {
        program.SetVec4("uCellGrid", glm::vec4(s->grid_min.x, s->grid_min.y, s->table_width, s->table_height));
        program.SetVec4("uCellProbe", glm::vec4(s->cell_size, s->probe_spacing, s->bottom_height,
                                                cell_probes != 0 && probesOn ? 1.0f : 0.0f));
    } else {
        program.SetVec4("uCellGrid", glm::vec4(0.0f));
        program.SetVec4("uCellProbe", glm::vec4(0.0f));
    }
    program.SetVec3("uCellProbeDims", glm::vec3(cell_probe_dims));
    program.SetInt("uHasCellLightmaps", loaded ? 1 : 0);
    glActiveTexture(GL_TEXTURE17);
    glBindTexture(GL_TEXTURE_2D_ARRAY, loaded ? cell_lightmaps : 0);
    glActiveTexture(GL_TEXTURE18);
    glBindTexture(GL_TEXTURE_2D_ARRAY, loaded ? cell_probes : 0);
    glActiveTexture(GL_TEXTURE19);
    glBindTexture(GL_TEXTURE_2D, loaded ? cell_table : 0);
    glActiveTexture(GL_TEXTURE0);
}

} // namespace kx
