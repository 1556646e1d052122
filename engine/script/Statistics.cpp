// What the engine is doing, for overlays, tests and benchmark scripts: the physics step's,
// the streaming world's, the frame's and the renderer's figures, each a new table read from its
// owner's counters at the call. Every key is always there: a source the run lacks gives 0,
// false or its stated text.
#include <algorithm>
#include <cstdint>
#include <string>

#include "gameplay/CellLighting.h"
#include "gameplay/Navigation.h"
#include "physics/PhysicsWorld.h"
#include "render_data/Mesh.h"
#include "render/Renderer.h"
#include "render_data/Texture.h"
#include "scene/Rooms.h"
#include "scene/Scene.h"
#include "scene/WorldStreaming.h"
#include "script/ApiSurface.h"
#include "script/BindingHelpers.h"
#include "script/GameContext.h"
#include "script/ScriptConversions.h"
#include "ui/ProcessMemory.h"
#include "scene/components/Render.h"

namespace kx {

namespace {

template <typename T> int64_t StorageSize(const Scene* scene) {
    if (!scene) return 0;
    // A component type that has no storage in this registry counts as 0, the same as a missing
    // scene.
    const auto* storage = scene->registry.find_storage<T>();
    return storage ? static_cast<int64_t>(storage->size()) : 0;
}

// The frame's GPU timer zones, name to milliseconds (a later zone of a name replaces an earlier).
void SetZonesField(lua_State* L, const std::vector<GpuZone>& zones) {
    // Expects the statistics table on top of the stack and leaves it there: the new table is
    // filled above it and then popped into its "gpu" field. The nesting keeps a zone named like
    // one of the figures, such as "draws", from overwriting that figure.
    lua_createtable(L, 0, static_cast<int>(zones.size()));
    for (const GpuZone& zone : zones) SetNumberField(L, zone.name.c_str(), zone.ms);
    lua_setfield(L, -2, "gpu");
}

// Up to four of the probe volume's cascades: each box's centre in script axes and its size.
void SetCascadeBoxesField(lua_State* L, const RenderStats& s) {
    // The limit keeps the loop within the first four boxes and turns a negative count into an
    // empty list. The "gi_cascades" figure is written without it, so a count of 6 would appear
    // there as 6 beside a list of four boxes.
    const int count = std::clamp(s.gi_cascades, 0, 4);
    lua_createtable(L, count, 0);
    for (int i = 0; i < count; ++i) {
        const glm::vec4& box = s.gi_cascade_boxes[i];
        // The first three components are the centre and go through the axis conversion; the fourth
        // is the size, a length that needs none.
        const glm::vec3 centre = ToScriptAxes(glm::vec3(box));
        lua_createtable(L, 0, 4);
        SetNumberField(L, "x", centre.x);
        SetNumberField(L, "y", centre.y);
        SetNumberField(L, "z", centre.z);
        SetNumberField(L, "size", box.w);
        // Pops the box's table into the list. Lua lists count from 1, so cascade 0 becomes entry
        // 1.
        lua_rawseti(L, -2, i + 1);
    }
    lua_setfield(L, -2, "gi_cascade_boxes");
}

// The renderer's counts up to the GPU zones, in the order scripts read them.
void SetDrawingFields(lua_State* L, const RenderStats& s, const GameContext& context) {
    // This and the other field groups write into the table on top of the stack and leave it there,
    // so they can follow one another on the same table. A key written twice would keep the later
    // value, so a new figure needs a name that none of the groups uses.
    SetIntegerField(L, "draws", s.draws);
    SetIntegerField(L, "instanced", s.instanced);
    SetIntegerField(L, "camera_objects", s.camera_objects);
    SetIntegerField(L, "camera_triangles", static_cast<long long>(s.camera_triangles));
    SetIntegerField(L, "lights", s.lights);
    SetIntegerField(L, "shadow_faces", s.shadow_faces);
    SetIntegerField(L, "shadow_redraws", s.shadow_redraws);
    SetNumberField(L, "shadow_ms", s.shadow_ms);
    SetIntegerField(L, "shadow_copies", s.shadow_copies);
    SetIntegerField(L, "sun_shadow_draws", s.sun_shadow_draws);
    SetIntegerField(L, "lamp_shadow_draws", s.lamp_shadow_draws);
    SetIntegerField(L, "sun_shadow_casters", s.sun_shadow_casters);
    SetIntegerField(L, "lamp_shadow_casters", s.lamp_shadow_casters);
    SetNumberField(L, "shadow_cpu_ms", s.shadow_cpu_ms);
    SetIntegerField(L, "culled", s.culled);
    // Both renderers skip the objects the rooms hide; the rooms count them (0 while not in use).
    const RoomCulling* rooms = context.scene ? Rooms::Find(*context.scene) : nullptr;
    // A hidden count left from a time when the rooms were active must not show once they are not,
    // so the flag is tested as well as the pointer.
    SetIntegerField(L, "room_hidden", rooms && rooms->active ? rooms->hidden : 0);
    SetIntegerField(L, "occluded", s.occluded);
    SetIntegerField(L, "occluders", s.occluders);
    SetNumberField(L, "occlusion_ms", s.occlusion_ms);
    SetNumberField(L, "occlusion_raster_ms", s.occlusion_raster_ms);
    SetBoolField(L, "occlusion_resting", s.occlusion_resting);
    SetIntegerField(L, "occluder_triangles", s.occluder_triangles);
    // Passed as a double, so scripts get a float here, while camera_triangles is handed over as an
    // integer.
    SetNumberField(L, "occluded_triangles", static_cast<double>(s.occluded_triangles));
    SetNumberField(L, "render_cpu_ms", s.render_cpu_ms);
    SetIntegerField(L, "lod_reduced", s.lod_reduced);
    // This figure and the next come from the renderer and the cell lighting themselves, not from
    // the statistics record, so each tests its own owner for null.
    SetIntegerField(L, "light_probes", context.renderer ? context.renderer->ActiveProbeGrid().ProbeCount() : 0);
    SetIntegerField(L, "cell_lighting", context.cell_lighting ? context.cell_lighting->UsedSlots() : 0);
    SetIntegerField(L, "particles", s.particles);
    SetIntegerField(L, "sprites", s.sprites);
    SetIntegerField(L, "sss", s.sss);
    SetIntegerField(L, "decals", s.decals);
    SetIntegerField(L, "gpu_waits", s.gpu_waits);
    SetIntegerField(L, "fluid_surfaces", s.fluid_surfaces);
    SetBoolField(L, "vrs", s.vrs);
    SetBoolField(L, "vrs_supported", s.vrs_supported);
    SetNumberField(L, "vrs_saved", s.vrs_saved);
    SetBoolField(L, "multiview", s.multiview);
    // A null name becomes an empty string, so scripts can compare the field as text without
    // testing for nil.
    SetStringField(L, "foveation", s.foveation ? s.foveation : "");
    SetBoolField(L, "spacewarp", s.spacewarp);
    SetBoolField(L, "depth_stored", s.depth_stored);
    SetBoolField(L, "graded", s.graded);
    SetBoolField(L, "half", s.half);
    // Values other than 1 and 2, 0 among them, read as "off".
    SetStringField(L, "clouds", s.clouds == 1 ? "volumetric" : s.clouds == 2 ? "layer" : "off");
    SetBoolField(L, "texture_streaming", s.texture_streaming);
    SetNumberField(L, "texture_mb", s.texture_mb);
    SetNumberField(L, "texture_budget_mb", s.texture_budget_mb);
    SetIntegerField(L, "textures_reduced", s.textures_reduced);
    SetBoolField(L, "memory_budget", s.memory_budget);
    SetBoolField(L, "async_compute", s.async_compute);
    SetBoolField(L, "lamp_tiles", s.lamp_tiles);
    SetIntegerField(L, "sun_shadow_size", s.sun_shadow_size);
}

// Ray tracing, virtual shadows and textures, the probe volume and virtual geometry.
void SetTracingFields(lua_State* L, const RenderStats& s) {
    // Unlike its neighbours this group takes no context: its figures come from the statistics
    // record, so with an empty record they are that record's initial values.
    SetIntegerField(L, "path_samples", s.path_samples);
    SetIntegerField(L, "gi_probes", s.gi_probes);
    SetIntegerField(L, "rt_cloth_kept", s.rt_cloth_kept);
    SetIntegerField(L, "rt_hair_tris", s.rt_hair_tris);
    SetNumberField(L, "rt_gather_ms", s.rt_gather_ms);
    SetIntegerField(L, "rt_hair_built", s.rt_hair_built);
    SetIntegerField(L, "rt_cloth_built", s.rt_cloth_built);
    SetIntegerField(L, "rt_skinned_built", s.rt_skinned_built);
    SetIntegerField(L, "rt_morph_built", s.rt_morph_built);
    SetBoolField(L, "rt_hardware", s.rt_hardware);
    SetBoolField(L, "rt_shadows", s.rt_shadows);
    SetIntegerField(L, "rt_lamp_shadows", s.rt_lamp_shadows);
    SetBoolField(L, "rt_denoised", s.rt_denoised);
    SetBoolField(L, "lean", s.lean);
    // A constant, not a counter: this function writes false on each call, whatever the record
    // holds.
    SetBoolField(L, "web", false);
    SetBoolField(L, "virtual_shadows", s.virtual_shadows);
    SetIntegerField(L, "vsm_pages", s.vsm_pages);
    SetIntegerField(L, "vsm_drawn", s.vsm_drawn);
    SetIntegerField(L, "vsm_requested", s.vsm_requested);
    SetIntegerField(L, "vsm_waiting", s.vsm_waiting);
    SetBoolField(L, "virtual_texture", s.virtual_texture);
    SetIntegerField(L, "vt_pages", s.vt_pages);
    SetIntegerField(L, "vt_pool", s.vt_pool);
    SetIntegerField(L, "vt_baked", s.vt_baked);
    SetIntegerField(L, "vt_rebaked", s.vt_rebaked);
    SetIntegerField(L, "vt_requested", s.vt_requested);
    SetIntegerField(L, "vt_waiting", s.vt_waiting);
    SetIntegerField(L, "vt_decals", s.vt_decals);
    SetIntegerField(L, "vt_tiles", s.vt_tiles);
    SetIntegerField(L, "vt_evicted", s.vt_evicted);
    SetIntegerField(L, "vt_baked_total", s.vt_baked_total);
    SetNumberField(L, "vt_bias", s.vt_bias);
    SetBoolField(L, "glossy_gi", s.glossy_gi);
    SetBoolField(L, "rt_reflection_lamps", s.rt_reflection_lamps);
    SetBoolField(L, "rt_reflections", s.rt_reflections);
    SetIntegerField(L, "gi_probes_moved", s.gi_probes_moved);
    SetIntegerField(L, "gi_probes_off", s.gi_probes_off);
    SetIntegerField(L, "gi_cascades", s.gi_cascades);
    SetBoolField(L, "gi_fitted", s.gi_fitted);
    SetIntegerField(L, "gi_traced", s.gi_traced);
    SetIntegerField(L, "gi_budget", s.gi_budget);
    SetIntegerField(L, "gi_cleared", s.gi_cleared);
    SetIntegerField(L, "gi_pending", s.gi_pending);
    SetNumberField(L, "gi_scrolled", s.gi_scrolled);
    SetIntegerField(L, "gi_most_traced", s.gi_most_traced);
    SetIntegerField(L, "gi_asleep", s.gi_asleep);
    SetIntegerField(L, "gi_skipped", s.gi_skipped);
    SetIntegerField(L, "gi_cache_hits", s.gi_cache_hits);
    SetIntegerField(L, "gi_cache_misses", s.gi_cache_misses);
    // Builds a nested list above the statistics table and pops it again, so the fields after it
    // still land in the right table.
    SetCascadeBoxesField(L, s);
    SetIntegerField(L, "rt_out_of_range", s.rt_out_of_range);
    SetIntegerField(L, "vg_instances", s.vg_instances);
    SetIntegerField(L, "vg_clusters", s.vg_clusters);
    SetIntegerField(L, "vg_triangles", s.vg_triangles);
    SetBoolField(L, "vg_mesh_shaders", s.vg_mesh_shaders);
    SetBoolField(L, "vg_mesh_supported", s.vg_mesh_supported);
    SetIntegerField(L, "vg_occluded", s.vg_occluded);
    SetBoolField(L, "vg_occlusion", s.vg_occlusion);
}

// The output: sizes, upscaling, frame generation, latency, HDR, exposure and navigation.
void SetOutputFields(lua_State* L, const RenderStats& s, const GameContext& context) {
    // May be null although the record is always a real object: RenderStatsTable puts an empty
    // record in its place but passes the context on unchanged. Values taken from the renderer
    // itself therefore need their own test and fallback below.
    const Renderer* renderer = context.renderer;
    SetIntegerField(L, "render_width", s.render_width);
    SetIntegerField(L, "render_height", s.render_height);
    SetStringField(L, "upscaler", s.upscaler ? s.upscaler : "");
    // Worked out from the renderer's present scale, not read from the record. Without a renderer
    // the scale counts as 1.0, and the name is the one that belongs to that scale.
    SetStringField(L, "upscaler_quality", UpscaleModeName(UpscaleModeFor(renderer ? renderer->render_scale : 1.0f)));
    SetBoolField(L, "frame_generation", s.frame_generation);
    SetStringField(L, "frame_generator", s.frame_generator ? s.frame_generator : "");
    SetBoolField(L, "frame_generation_available", context.frame_generation_available);
    // Three outcomes: a host without this function gives "off", a named mode gives its name, and
    // an empty name is stored as nil. Setting a field to nil leaves it out of a Lua table, so a
    // script then reads nil and not an empty string.
    if (context.latency_mode_name) {
        const std::string mode = context.latency_mode_name();
        if (mode.empty()) lua_pushnil(L);
        else lua_pushlstring(L, mode.data(), mode.size());
        lua_setfield(L, -2, "low_latency");
    } else {
        SetStringField(L, "low_latency", "off");
    }
    // This and the two fields after it ask functions that the host may leave unset. They are
    // tested before the call, and the fallbacks are 0, "off" and 0.
    SetNumberField(L, "latency_ms", context.measured_latency_ms ? context.measured_latency_ms() : 0.0f);
    SetStringField(L, "hdr", context.hdr_mode_name ? context.hdr_mode_name() : std::string("off"));
    SetNumberField(L, "presents", context.generated_frames ? static_cast<double>(context.generated_frames()) : 0.0);
    SetNumberField(L, "exposure", renderer ? renderer->Exposure() : 0.0f);
    const Navigation* navigation = context.navigation;
    // The three navigation figures are counted by the navigation object at this call, and are 0
    // when the run has none.
    SetIntegerField(L, "nav_obstacles", navigation ? navigation->ObstacleCount() : 0);
    SetIntegerField(L, "nav_blocked", navigation ? navigation->ClosedObstacleCount() : 0);
    SetIntegerField(L, "nav_carved", navigation ? navigation->CarvedBodyCount() : 0);
}

} // namespace

namespace api {

int PhysicsStatsTable(lua_State* L, ScriptSystem::Impl& host) {
    // Taken by value, so the table is filled from one copy of the counters, and a host without
    // physics gets a default record. The host's context is used without a test here and in the
    // other functions of this group, so it must be set before scripts can call them.
    const PhysicsStats s = host.context->physics ? host.context->physics->stats : PhysicsStats{};
    lua_createtable(L, 0, 15);
    SetNumberField(L, "step_ms", s.step_ms);
    SetNumberField(L, "cloth_ms", s.cloth_ms);
    SetNumberField(L, "hair_ms", s.hair_ms);
    SetNumberField(L, "hair_write_ms", s.hair_write_ms);
    SetIntegerField(L, "cloths", s.cloths);
    SetIntegerField(L, "cloth_full", s.cloth_full);
    SetIntegerField(L, "cloth_reduced", s.cloth_reduced);
    SetIntegerField(L, "cloth_frozen", s.cloth_frozen);
    SetIntegerField(L, "hairs", s.hairs);
    SetIntegerField(L, "hair_full", s.hair_full);
    SetIntegerField(L, "hair_reduced", s.hair_reduced);
    SetIntegerField(L, "hair_frozen", s.hair_frozen);
    SetIntegerField(L, "hair_hidden", s.hair_hidden);
    SetIntegerField(L, "hair_strands", s.hair_strands);
    SetIntegerField(L, "hair_points", s.hair_points);
    return 1;
}

int WorldStreamingTable(lua_State* L, ScriptSystem::Impl& host) {
    const GameContext& context = *host.context;
    const WorldStreaming* streaming = context.streaming;
    const Scene* scene = host.scene();
    // The second number only reserves room for the nine named fields. Lua grows a table when
    // needed, so a wrong figure costs time and not correctness, but it is best kept in step with
    // the fields below.
    lua_createtable(L, 0, 9);
    // Cells are all those the streaming world knows, whatever their condition; loaded, loading and
    // far are its own counts of cells in particular conditions. All four are 0 in a run without
    // streaming.
    SetIntegerField(L, "cells", streaming ? static_cast<long long>(streaming->cells.size()) : 0);
    SetIntegerField(L, "loaded", streaming ? streaming->LoadedCount() : 0);
    SetIntegerField(L, "loading", streaming ? streaming->PendingCount() : 0);
    SetIntegerField(L, "far", streaming ? streaming->FarOnlyCount() : 0);
    SetIntegerField(L, "cooked_textures", scene ? scene->cooked_textures : 0);
    // Counts the ForestTree components in the registry at this moment, while forest_trees_placed
    // is a number the scene keeps itself, so the two can differ.
    SetIntegerField(L, "forest_trees", StorageSize<ForestTree>(scene));
    SetIntegerField(L, "forest_trees_placed", scene ? scene->trees_placed : 0);
    // An object is counted by its Transform, so an entity without one is not included.
    SetIntegerField(L, "objects", StorageSize<Transform>(scene));
    SetIntegerField(L, "bodies", context.physics ? static_cast<long long>(context.physics->BodyCount()) : 0);
    return 1;
}

int PerfStats(lua_State* L, ScriptSystem::Impl& host) {
    const GameContext& context = *host.context;
    const ProcessMemoryFigures memory = ProcessMemoryMb();
    // The host's function writes both values through its arguments. They start at 0 so that a host
    // without one still reports numbers.
    double gpu_used = 0.0, gpu_budget = 0.0;
    if (context.gpu_memory) context.gpu_memory(gpu_used, gpu_budget);
    lua_createtable(L, 0, 8);
    SetNumberField(L, "frame_ms", context.frame_interval_ms);
    SetNumberField(L, "memory_mb", memory.working_set_mb);
    SetNumberField(L, "peak_memory_mb", memory.peak_working_set_mb);
    SetNumberField(L, "private_mb", memory.private_mb);
    // Meshes and textures are counted by their classes as a whole, not by scene, so those held
    // outside the current scene are included, just as the memory figures above are for the whole
    // process.
    SetIntegerField(L, "meshes", Mesh::LiveCount());
    SetIntegerField(L, "textures", Texture::LiveCount());
    SetNumberField(L, "gpu_memory_mb", gpu_used);
    SetNumberField(L, "gpu_budget_mb", gpu_budget);
    return 1;
}

// A host without a render object (a test's) reads an empty record.
int RenderStatsTable(lua_State* L, ScriptSystem::Impl& host) {
    const GameContext& context = *host.context;
    const RenderStats none;
    // The empty record is a named local so that this reference stays valid until the last group
    // has been written. The groups can then read the record without testing for a renderer.
    const RenderStats& s = context.renderer ? context.renderer->ActiveStats() : none;
    // Room for 128 named fields is reserved at once to spare the table repeated growth while the
    // groups fill it; it is not a limit.
    lua_createtable(L, 0, 128);
    SetDrawingFields(L, s, context);
    // Without a renderer an empty list is passed, so "gpu" is still a table and a script can walk
    // it without testing for nil.
    SetZonesField(L, context.renderer ? context.renderer->ActiveZones() : std::vector<GpuZone>{});
    SetTracingFields(L, s);
    SetOutputFields(L, s, context);
    return 1;
}

} // namespace api
} // namespace kx
