// The developer overlays: statistics (top left) with the navmesh lines and the "World" window,
// the profiler (bottom right) and the behaviour view (top right).
#include <algorithm>
#include <filesystem>

#include "app/Application.h"
#include "app/DevTools.h"
#include "base/Profiler.h"
#include "input/InputMap.h"
#include "ui/Interface.h"
#include "vk/Renderer.h"

namespace kx {

void DeveloperTools::DrawStats() {
    float w = 0.0f, h = 0.0f;
    // Without a display size there is nothing to place the window against, so the navmesh lines
    // are skipped along with the statistics.
    if (!ui::InterfaceDisplaySize(w, h)) return;
    if (app.context.navmesh_lines) DrawNavmeshLines();

    StatsInputs in;
    // Only the bare file name is shown: "levels/harbour.json" becomes "harbour".
    in.level = std::filesystem::path(app.options.level).stem().string();
    in.fps = ui::InterfaceFrameRate();
    const RenderStats& stats = app.using_vulkan && app.vk_renderer ? app.vk_renderer->stats : app.renderer.ActiveStats();
    in.draws = stats.draws;
    in.culled = stats.culled;
    in.instanced = stats.instanced;
    in.lights = stats.lights;
    in.shadow_faces = stats.shadow_faces;
    in.bodies = static_cast<int32_t>(app.physics.BodyCount());
    // This stays in the engine's own axes; StatsRows reorders them for display.
    in.camera = app.camera.position;
    in.fly = app.player.free_fly;
    in.on_ground = app.physics.IsPlayerOnGround();
    const bool vr = app.xr.Running();
    for (const GameContext::ControlHint& hint : app.context.control_hints)
        in.hints.push_back(ControlName(app.input, hint.action, vr) + " " + hint.label);
    in.streams = !app.streaming.cells.empty();
    in.cells = static_cast<int32_t>(app.streaming.cells.size());
    in.cells_loaded = app.streaming.LoadedCount();
    in.cells_loading = app.streaming.PendingCount();
    in.navmesh = app.navigation.IsReady();
    in.polygons = app.navigation.PolygonCount();
    in.obstacles = app.navigation.ObstacleCount();
    in.closed_obstacles = app.navigation.ClosedObstacleCount();
    in.live_link = !app.live_link.clients.empty();
    in.gamepad = app.input.pad.connected;
    // The notice text is kept after its time runs out, so the timer alone decides whether it still
    // shows.
    if (notice_time > 0.0f) in.flash = notice;
    // The pause menu has the screen: the overlays that would lie over it wait until it closes.
    const ui::ScreenRect& menu = app.menus.pause_menu.window_rect;
    ui::DrawOverlayWindow("##stats", {10.0f, 10.0f, 0.0f, 0.0f, 0.55f, 0.0f}, StatsRows(in), menu);

    if (!app.paused) return;
    // A reference, not a copy: the tuning window gets pointers into the live scene, camera and
    // renderer, so what it writes through them takes effect there directly.
    WorldSettings& env = app.scene.environment;
    ui::WorldTuning tuning;
    tuning.sky_zenith = &env.sky_zenith.x;
    tuning.sky_horizon = &env.sky_horizon.x;
    tuning.ground = &env.ground.x;
    tuning.ambient = &env.ambient;
    tuning.exposure = &env.exposure;
    tuning.bloom = &env.bloom;
    tuning.fog = &env.fog;
    tuning.fov = &app.camera.fov;
    tuning.ssao = &app.renderer.ssao;
    tuning.bloom_on = &app.renderer.bloom;
    tuning.point_shadows = &app.renderer.shadows;
    ui::DrawWorldTuningWindow(tuning, menu);
}

void DeveloperTools::DrawNavmeshLines() {
    float w = 0.0f, h = 0.0f;
    if (!ui::InterfaceDisplaySize(w, h)) return;
    const auto [fbw, fbh] = app.window.FramebufferSize();
    // A minimised window can report a height of 0; taking at least 1 keeps the division finite.
    const float aspect = static_cast<float>(fbw) / static_cast<float>(std::max(fbh, 1));
    const glm::mat4 viewProjection = app.camera.ProjectionMatrix(aspect) * app.camera.ViewMatrix();
    std::vector<ui::ScreenLine> lines;
    for (const Navigation::DebugSegment& segment : app.navigation.DebugSegments()) {
        // The distance is measured to the start point alone, so a segment starting 61 units away
        // is left out even when its end is nearer.
        if (glm::length(segment.start - app.camera.position) > 60.0f) continue;
        glm::vec2 a, b;
        // Both ends have to project. A segment with one end behind the camera is dropped whole
        // rather than cut, since ProjectToDisplay leaves its output unset when it fails.
        if (!ProjectToDisplay(viewProjection, segment.start, w, h, a) || !ProjectToDisplay(viewProjection, segment.end, w, h, b))
            continue;
        const bool flagged = app.navigation.PolygonFlagged(segment.polygon);
        ui::ScreenLine line{a.x, a.y, b.x, b.y};
        if (flagged) {
            // Flagged polygons get a thicker, more opaque red-orange line so that they stand out
            // among the thin cyan ones.
            line.r = 255, line.g = 60, line.b = 40, line.a = 220, line.thickness = 2.0f;
        } else {
            line.r = 40, line.g = 220, line.b = 255, line.a = 140, line.thickness = 1.0f;
        }
        lines.push_back(line);
    }
    ui::DrawBackgroundLines(lines);
}

void DeveloperTools::DrawProfiler() {
    float w = 0.0f, h = 0.0f;
    if (!ui::InterfaceDisplaySize(w, h)) return;
    ProfilerInputs in;
    in.fps = ui::InterfaceFrameRate();
    // The CPU list is cut to 14 zones here, while the GPU list goes over in full and ProfilerRows
    // shortens it.
    in.zones = CpuProfiler::TopZones(14);
    // The GPU timings come from whichever renderer is active, and both kinds are reduced to name
    // and milliseconds so that ProfilerRows needn't know which one ran.
    if (app.using_vulkan && app.vk_renderer) {
        for (const vk::Context::GpuTiming& t : app.vk_context.gpuTimings) in.gpu.emplace_back(t.name, t.ms);
    } else {
        for (const GpuZone& zone : app.renderer.ActiveZones()) in.gpu.emplace_back(zone.name, zone.ms);
    }
    // The virtual texture's counters while Vulkan reads terrain through it.
    if (app.using_vulkan && app.vk_renderer && app.vk_renderer->stats.virtual_texture) {
        const RenderStats& s = app.vk_renderer->stats;
        in.virtual_texture = true;
        // ProfilerRows reads these by index, so the order is a contract between the two: 4 is
        // requested, 5 is waiting, 8 is evicted. A counter inserted in the middle would shift the
        // labels of those after it.
        const int32_t counts[9] = {s.vt_pages,  s.vt_pool,  s.vt_baked, s.vt_rebaked, s.vt_requested,
                                   s.vt_waiting, s.vt_decals, s.vt_tiles, s.vt_evicted};
        std::copy(std::begin(counts), std::end(counts), in.vt);
    }
    ui::DrawOverlayWindow("##profiler", {w - 10.0f, h - 10.0f, 1.0f, 1.0f, 0.6f, 0.0f}, ProfilerRows(in),
                          app.menus.pause_menu.window_rect);
}

void DeveloperTools::DrawBehaviourView() {
    float w = 0.0f, h = 0.0f;
    if (!ui::InterfaceDisplaySize(w, h)) return;
    // The view may be invalid when there is no agent to show; BehaviourRows then returns a single
    // line of help.
    const BehaviourView view = app.scripts.BehaviourDebugView(app.player_play.focused_entity);
    // The width follows the display until the text has enough room. At font scale 1, a display
    // 1280 wide gives 0.42 * 1280 = 537.6, while 1920 would give 806.4 and is held to 460 + 120 =
    // 580.
    const float width = std::min(0.42f * w, 460.0f * ui::FontGlobalScale() + 120.0f);
    ui::DrawOverlayWindow("Behaviour", {w - width - 10.0f, 60.0f, 0.0f, 0.0f, 0.78f, width}, BehaviourRows(view),
                          app.menus.pause_menu.window_rect);
}

} // namespace kx
