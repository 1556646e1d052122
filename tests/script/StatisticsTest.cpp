// The statistics tables: every key there with its Lua type whatever the run lacks, and the
// figures that are read from somewhere other than a plain counter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ScriptTestHost.h"
#include "physics/PhysicsWorld.h"
#include "render_data/RenderFlags.h"
#include "render/Renderer.h"
#include "../scene/BoxEntity.h"

using namespace kx;
using scripttest::Host;

namespace {

// Every key of a statistics table with its type as math.type or type gives it.
struct Key {
    // The Lua field name. It is appended to "t." to build an expression, so it has to be a plain
    // Lua identifier.
    const char* name;
    // Integer and float are kept apart because Lua 5.4 prints and divides them differently: a
    // count given as 3.0 would fail against "integer".
    const char* type;   // "integer", "float", "boolean", "string", "table"
};

// The length of each of these lists is part of the check, as Mismatches also compares it with the
// number of keys in the Lua table. A key added to physics_stats() must be added here too, or the
// test fails with "16 keys" against the 15 listed.
const Key kPhysicsKeys[] = {
    {"step_ms", "float"},       {"cloth_ms", "float"},      {"hair_ms", "float"},      {"hair_write_ms", "float"},
    {"cloths", "integer"},      {"cloth_full", "integer"},  {"cloth_reduced", "integer"}, {"cloth_frozen", "integer"},
    {"hairs", "integer"},       {"hair_full", "integer"},   {"hair_reduced", "integer"}, {"hair_frozen", "integer"},
    {"hair_hidden", "integer"}, {"hair_strands", "integer"}, {"hair_points", "integer"},
};
const Key kStreamingKeys[] = {
    {"cells", "integer"},   {"loaded", "integer"},       {"loading", "integer"},
    {"far", "integer"},     {"cooked_textures", "integer"}, {"forest_trees", "integer"},
    {"forest_trees_placed", "integer"}, {"objects", "integer"}, {"bodies", "integer"},
};
const Key kPerfKeys[] = {
    {"frame_ms", "float"}, {"memory_mb", "float"}, {"peak_memory_mb", "float"}, {"private_mb", "float"},
    {"meshes", "integer"}, {"textures", "integer"}, {"gpu_memory_mb", "float"}, {"gpu_budget_mb", "float"},
};
// The type is the one the script sees, not the one the name suggests: occluded_triangles is listed
// as a float while occluder_triangles and camera_triangles are integers.
const Key kRenderKeys[] = {
    {"draws", "integer"}, {"instanced", "integer"}, {"camera_objects", "integer"}, {"camera_triangles", "integer"},
    {"lights", "integer"}, {"shadow_faces", "integer"}, {"shadow_redraws", "integer"}, {"shadow_ms", "float"},
    {"shadow_copies", "integer"}, {"sun_shadow_draws", "integer"}, {"lamp_shadow_draws", "integer"},
    {"sun_shadow_casters", "integer"}, {"lamp_shadow_casters", "integer"}, {"shadow_cpu_ms", "float"},
    {"culled", "integer"}, {"room_hidden", "integer"}, {"occluded", "integer"}, {"occluders", "integer"},
    {"occlusion_ms", "float"},
    {"occlusion_raster_ms", "float"}, {"occlusion_resting", "boolean"}, {"occluder_triangles", "integer"},
    {"occluded_triangles", "float"}, {"render_cpu_ms", "float"}, {"lod_reduced", "integer"},
    {"light_probes", "integer"}, {"cell_lighting", "integer"}, {"particles", "integer"}, {"sprites", "integer"},
    {"sss", "integer"}, {"decals", "integer"}, {"gpu_waits", "integer"}, {"fluid_surfaces", "integer"},
    {"vrs", "boolean"}, {"vrs_supported", "boolean"}, {"vrs_saved", "float"}, {"multiview", "boolean"},
    {"foveation", "string"}, {"spacewarp", "boolean"}, {"depth_stored", "boolean"}, {"graded", "boolean"},
    {"half", "boolean"}, {"clouds", "string"}, {"texture_streaming", "boolean"}, {"texture_mb", "float"},
    {"texture_budget_mb", "float"}, {"textures_reduced", "integer"}, {"memory_budget", "boolean"},
    {"async_compute", "boolean"}, {"lamp_tiles", "boolean"}, {"sun_shadow_size", "integer"}, {"gpu", "table"},
    {"path_samples", "integer"}, {"gi_probes", "integer"}, {"rt_cloth_kept", "integer"}, {"rt_hair_tris", "integer"},
    {"rt_gather_ms", "float"}, {"rt_hair_built", "integer"}, {"rt_cloth_built", "integer"},
    {"rt_skinned_built", "integer"}, {"rt_morph_built", "integer"}, {"rt_hardware", "boolean"},
    {"rt_shadows", "boolean"}, {"rt_lamp_shadows", "integer"}, {"rt_denoised", "boolean"}, {"lean", "boolean"},
    {"web", "boolean"}, {"virtual_shadows", "boolean"}, {"vsm_pages", "integer"}, {"vsm_drawn", "integer"},
    {"vsm_requested", "integer"}, {"vsm_waiting", "integer"}, {"virtual_texture", "boolean"}, {"vt_pages", "integer"},
    {"vt_pool", "integer"}, {"vt_baked", "integer"}, {"vt_rebaked", "integer"}, {"vt_requested", "integer"},
    {"vt_waiting", "integer"}, {"vt_decals", "integer"}, {"vt_tiles", "integer"}, {"vt_evicted", "integer"},
    {"vt_baked_total", "integer"}, {"vt_bias", "float"}, {"glossy_gi", "boolean"}, {"rt_reflection_lamps", "boolean"},
    {"rt_reflections", "boolean"}, {"gi_probes_moved", "integer"}, {"gi_probes_off", "integer"},
    {"gi_cascades", "integer"}, {"gi_fitted", "boolean"}, {"gi_traced", "integer"}, {"gi_budget", "integer"},
    {"gi_cleared", "integer"}, {"gi_pending", "integer"}, {"gi_scrolled", "float"}, {"gi_most_traced", "integer"},
    {"gi_asleep", "integer"}, {"gi_skipped", "integer"}, {"gi_cache_hits", "integer"}, {"gi_cache_misses", "integer"},
    {"gi_cascade_boxes", "table"}, {"rt_out_of_range", "integer"}, {"vg_instances", "integer"},
    {"vg_clusters", "integer"}, {"vg_triangles", "integer"}, {"vg_mesh_shaders", "boolean"},
    {"vg_mesh_supported", "boolean"}, {"vg_occluded", "integer"}, {"vg_occlusion", "boolean"},
    {"render_width", "integer"}, {"render_height", "integer"}, {"upscaler", "string"},
    {"upscaler_quality", "string"}, {"frame_generation", "boolean"}, {"frame_generator", "string"},
    {"frame_generation_available", "boolean"}, {"low_latency", "string"}, {"latency_ms", "float"},
    {"hdr", "string"}, {"presents", "float"}, {"exposure", "float"}, {"nav_obstacles", "integer"},
    {"nav_blocked", "integer"}, {"nav_carved", "integer"},
};

// The keys of the table the call returns that are missing or of another type, and the count of
// keys it has beyond the list ("" when it holds exactly the list).
template <size_t N> std::string Mismatches(Host& h, const std::string& call, const Key (&keys)[N]) {
    // Differences are collected instead of stopping at the first, so that one failed run names
    // each wrong key.
    std::string out;
    // The table goes into the global t once and the checks below read that copy, so they all
    // describe the same call. EXPECT is used because ASSERT can only return from a function
    // without a result.
    EXPECT_EQ(h.Run("t = " + call), "");
    for (const Key& k : keys) {
        const std::string name = std::string("t.") + k.name;
        // math.type gives "integer" or "float" for numbers and nil for other values, and then type
        // takes over. A missing key therefore comes out as "nil", for example "draws is nil; ".
        const std::string type = h.Eval("math.type(" + name + ") or type(" + name + ")");
        if (type != k.type) out += std::string(k.name) + " is " + type + "; ";
    }
    // The keys are strings, which the # operator does not count, so pairs walks them. This finds
    // keys beyond the list, which the loop above cannot see. A missing key shows up in both
    // messages.
    const std::string count = h.Eval("(function() local n = 0 for _ in pairs(t) do n = n + 1 end return n end)()");
    if (count != std::to_string(N)) out += count + " keys";
    return out;
}

} // namespace

// No physics, renderer or callback is put into the context here, so the tables have to fill each
// key from defaults. Scripts can then read a figure without testing for nil first.
TEST(Statistics, EveryKeyIsThereWithoutAStreamingWorldNavigationOrRenderer) {
    Host h;
    h.Start();
    EXPECT_EQ(Mismatches(h, "physics_stats()", kPhysicsKeys), "");
    EXPECT_EQ(Mismatches(h, "world_streaming()", kStreamingKeys), "");
    EXPECT_EQ(Mismatches(h, "perf_stats()", kPerfKeys), "");
    EXPECT_EQ(Mismatches(h, "render_stats()", kRenderKeys), "");
    EXPECT_EQ(h.Eval("render_stats().web"), "false");
    // The three names are joined without a separator. Joining also proves that none of them is
    // nil, since Lua raises an error on concatenating nil.
    EXPECT_EQ(h.Eval("render_stats().low_latency .. render_stats().hdr .. render_stats().clouds"), "offoffoff");
}

TEST(Statistics, StreamingCountsObjectsAndBodiesWhileItsCellsAreNone) {
    GlRendererActive = false;
    // Declared before the host, so it is destroyed after it: the host's context holds a plain
    // pointer to it.
    PhysicsWorld physics;
    Host h;
    for (int i = 0; i < 3; ++i)
        test::AddBoxEntity(h.scene, ("Box" + std::to_string(i)).c_str(), {float(i), 1, 0}, glm::vec3(0.5f),
                           BodyMotion::Dynamic);
    // An entity without a box: it counts as an object but gets no body, which is why the two
    // figures below differ, 4 against 3.
    h.scene.CreateEntity("Empty");
    // The boxes' world transforms are brought up to date before the bodies are built from the
    // scene.
    h.scene.UpdateWorldTransforms();
    physics.BuildLevel(h.scene);
    h.context.physics = &physics;
    h.Start();
    EXPECT_EQ(h.Eval("world_streaming().objects .. ' ' .. world_streaming().bodies"), "4 3");
    EXPECT_EQ(h.Eval("world_streaming().cells + world_streaming().loaded + world_streaming().far"), "0");
    // Written straight into the record, so no simulation step is needed. 1.5 is exact in binary
    // and prints unchanged, and the integer 12 prints without ".0".
    physics.stats.step_ms = 1.5f;
    physics.stats.hair_points = 12;
    EXPECT_EQ(h.Eval("physics_stats().step_ms .. ' ' .. physics_stats().hair_points"), "1.5 12");
    // One call: the figures of two calls come from two readings, and memory may grow between them.
    EXPECT_EQ(h.Eval("(function() local p = perf_stats() return p.memory_mb > 10 and p.peak_memory_mb >= p.memory_mb end)()"),
              "true");
}

TEST(Statistics, RenderFiguresReadTheActiveRecordAndTheSettings) {
    Host h;
    Renderer renderer;
    h.context.renderer = &renderer;
    h.Start();
    // A render scale and the quality name the script should get for it.
    struct Case {
        float scale;
        const char* quality;
    };
    // The name is found from the scale with some tolerance: 0.668 still counts as "quality", while
    // 0.7, only 0.032 away, matches no preset and gives "custom". The scale changes between calls,
    // so the name has to be worked out on each call.
    for (const Case& c : {Case{0.668f, "quality"}, Case{0.7f, "custom"}, Case{0.5f, "performance"}, Case{1.0f, "native"}}) {
        renderer.render_scale = c.scale;
        EXPECT_EQ(h.Eval("render_stats().upscaler_quality"), c.quality) << c.scale;
    }

    // The Vulkan renderer's record replaces the object's own while it is handed over.
    RenderStats vulkan;
    vulkan.draws = 7;
    // Stored as a number but given to scripts as a name: 2 reads as "layer" below.
    vulkan.clouds = 2;
    // More cascades than the four boxes filled in below. The script's list still has length 4, so
    // its length does not follow this figure.
    vulkan.gi_cascades = 6;
    for (int i = 0; i < 4; ++i) vulkan.gi_cascade_boxes[i] = glm::vec4(1.0f + i, 2.0f, 3.0f, 10.0f * (i + 1));
    renderer.external_stats = &vulkan;
    const std::vector<GpuZone> zones = {{"shadows", 1.5f}, {"scene", 2.0f}, {"shadows", 0.5f}};
    // The renderer keeps only pointers to the record and the zones, so both locals have to outlive
    // the calls that read them.
    renderer.external_zones = &zones;
    h.context.frame_generation_available = true;
    h.context.latency_mode_name = [] { return std::string("reflex"); };
    h.context.hdr_mode_name = [] { return std::string("hdr10"); };
    // Returned as an integer 2, but presents is a float key, so the script reads 2.0.
    h.context.generated_frames = [] { return uint64_t(2); };
    // One snapshot in r serves the checks that follow. ASSERT, since without the table each of
    // them would fail with an unrelated error.
    ASSERT_EQ(h.Run("r = render_stats()"), "");
    EXPECT_EQ(h.Eval("r.draws .. ' ' .. r.clouds .. ' ' .. #r.gi_cascade_boxes"), "7 layer 4");
    // Lua's index 2 is i = 1, stored as (2, 2, 3) with size 20. Script x is engine x, script y is
    // minus engine z and script z is engine y, which gives 2, -3, 2.
    EXPECT_EQ(h.Eval("r.gi_cascade_boxes[2].x .. ' ' .. r.gi_cascade_boxes[2].y .. ' ' .. r.gi_cascade_boxes[2].z .. "
                     "' ' .. r.gi_cascade_boxes[2].size"),
              "2.0 -3.0 2.0 20.0")
        << "centres in script axes";
    // The values tell the cases apart: adding the two shadows zones would give 2.0 and keeping the
    // first 1.5.
    EXPECT_EQ(h.Eval("r.gpu.shadows .. ' ' .. r.gpu.scene"), "0.5 2.0") << "a later zone of a name replaces it";
    // tostring is needed for the boolean, which Lua does not concatenate.
    EXPECT_EQ(h.Eval("tostring(r.frame_generation_available) .. ' ' .. r.low_latency .. ' ' .. r.hdr .. ' ' .. r.presents"),
              "true reflex hdr10 2.0");
    h.context.latency_mode_name = [] { return std::string(); };
    EXPECT_EQ(h.Eval("render_stats().low_latency"), "nil") << "a callback that names no mode";

    // The probe count is the probe grid's.
    renderer.external_stats = nullptr;
    ProbeGridData& grid = renderer.frame.baked.probe_grid;
    grid.dims = {3, 2, 4};
    // Nine coefficients for each of the 3 * 2 * 4 = 24 probes, so the array's size agrees with
    // dims.
    grid.coefficients.assign(9 * 3 * 2 * 4, glm::vec4(0.0f));
    // With the pointer cleared, the renderer's own record counts again: draws is 0, not the 7 of
    // the record handed over before.
    EXPECT_EQ(h.Eval("render_stats().light_probes .. ' ' .. render_stats().draws"), "24 0");
}
