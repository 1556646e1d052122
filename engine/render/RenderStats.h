/*
 * Holds a frame's counters, timings, feature flags and short texts in one plain value that owns no
 * memory. The initialisers beside the members define the empty state, and Reset returns to it by
 * assigning a fresh object, so whatever isn't written again afterwards reads as its starting
 * value.
 */
#pragma once
// The frame statistics both renderers fill and the scripts read through render_stats.
#include <cstdint>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace kx {

// Give a new number or flag its own initialiser: Reset would zero it anyway, but a local declared
// without braces would start with an indeterminate value.
struct RenderStats {
    int32_t draws = 0, gpu_waits = 0, culled = 0, lights = 0, shadow_faces = 0, shadow_redraws = 0;
    float shadow_ms = 0.0f;
    int32_t shadow_copies = 0, sun_shadow_draws = 0, lamp_shadow_draws = 0, sun_shadow_casters = 0,
            lamp_shadow_casters = 0;
    float shadow_cpu_ms = 0.0f;
    int32_t instanced = 0, camera_objects = 0;
    // 3,000 objects of 1,000,000 triangles make 3,000,000,000, past the 2,147,483,647 an int32_t
    // holds.
    uint64_t camera_triangles = 0;
    int32_t occluded = 0, occluders = 0;
    float occlusion_ms = 0.0f, occlusion_raster_ms = 0.0f;
    int32_t occluder_triangles = 0;
    // Signed, unlike camera_triangles: in mixed arithmetic this side turns unsigned, so 100 - 150
    // wraps to a huge number instead of giving -50.
    int64_t occluded_triangles = 0;
    bool occlusion_resting = false;
    float render_cpu_ms = 0.0f;
    int32_t lod_reduced = 0, particles = 0, sprites = 0, sss = 0, decals = 0, fluid_surfaces = 0;
    bool vrs = false, vrs_supported = false, multiview = false, spacewarp = false, graded = false,
         depth_stored = false, half = false, async_compute = false, lamp_tiles = false;
    int32_t sun_shadow_size = 0;
    bool texture_streaming = false;
    float texture_mb = 0.0f, texture_budget_mb = 0.0f;
    int32_t textures_reduced = 0;
    bool memory_budget = false;
    // Only the pointer is stored and copied, so the text must outlive every copy of the stats, as
    // a string literal does. Compare contents, not pointers.
    const char* foveation = "off";
    int32_t path_samples = 0, gi_probes = 0;
    bool rt_hardware = false;
    int32_t rt_cloth_kept = 0, rt_hair_tris = 0;
    float rt_gather_ms = 0.0f;
    int32_t rt_hair_built = 0, rt_cloth_built = 0, rt_skinned_built = 0, rt_morph_built = 0;
    int32_t gpu_skinned_vertices = 0;   // vertices the skinning dispatch placed for the raster views
    bool rt_shadows = false, rt_reflections = false;
    int32_t rt_lamp_shadows = 0;
    bool rt_denoised = false, lean = false, glossy_gi = false, virtual_shadows = false;
    int32_t vsm_pages = 0, vsm_drawn = 0, vsm_requested = 0, vsm_waiting = 0;
    bool virtual_texture = false;
    int32_t vt_pages = 0, vt_pool = 0, vt_baked = 0, vt_rebaked = 0, vt_requested = 0, vt_waiting = 0,
            vt_decals = 0, vt_tiles = 0, vt_evicted = 0, vt_baked_total = 0;
    float vt_bias = 0.0f;
    bool rt_reflection_lamps = false;
    int32_t gi_probes_moved = 0, gi_probes_off = 0, gi_cascades = 0;
    bool gi_fitted = false;
    int32_t gi_traced = 0, gi_budget = 0, gi_cleared = 0, gi_pending = 0, gi_most_traced = 0;
    double gi_scrolled = 0.0;
    int32_t gi_asleep = 0, gi_skipped = 0, gi_cache_hits = 0, gi_cache_misses = 0;
    glm::vec4 gi_cascade_boxes[4] = {};
    int32_t rt_out_of_range = 0, vg_instances = 0, vg_clusters = 0, vg_triangles = 0;
    bool vg_mesh_shaders = false, vg_mesh_supported = false;
    int32_t vg_occluded = 0;
    bool vg_occlusion = false;
    float vrs_saved = 0.0f;
    int32_t render_width = 0, render_height = 0;
    const char* upscaler = "off";
    bool frame_generation = false;
    int32_t clouds = 0;
    // Zero rather than a unit vector until it is filled, so normalising it then would divide by
    // zero.
    glm::vec3 sun_direction{0.0f};
    const char* frame_generator = "off";

    // Numbers and flags to zero, the string empty, the two text fields "off".
    void Reset() { *this = RenderStats{}; }
};

} // namespace kx
