// The developer overlays: statistics (top left) with the navmesh lines and the "World" window,
// the profiler (bottom right) and the behaviour view (top right).
#include <algorithm>
#include <filesystem>

#include "core/Application.h"
#include "core/DevTools.h"
#include "core/Profiler.h"
#include "input/InputMap.h"
#include "ui/Interface.h"
#include "vk/Renderer.h"

namespace kx {

void Application::DrawStats() {
    float w = 0.0f, h = 0.0f;
    // Without a usable display size there is nothing to lay out against, so the whole overlay,
    // navmesh lines included, is skipped for this frame.
    if (!ui::InterfaceDisplaySize(w, h)) return;
    if (context.navmesh_lines) DrawNavmeshLines();

    StatsInputs in;
    in.level = std::filesystem::path(options.level).stem().string();
    in.fps = ui::InterfaceFrameRate();
    const RenderStats& stats = using_vulkan && vk_renderer ? vk_renderer->stats : renderer.ActiveStats();
    in.draws = stats.draws;
    in.culled = stats.culled;
    in.instanced = stats.instanced;
    in.lights = stats.lights;
    in.shadow_faces = stats.shadow_faces;
    in.bodies = static_cast<int32_t>(physics.BodyCount());
    in.camera = camera.position;
    in.fly = player.free_fly;
    in.on_ground = physics.IsPlayerOnGround();
    const bool vr = xr.Running();
    // The control's name is looked up each time the statistics are drawn, so a hint shows what the
    // action is called for the present input, VR included.
    for (const GameContext::ControlHint& hint : context.control_hints)
        in.hints.push_back(ControlName(input, hint.action, vr) + " " + hint.label);
    in.streams = !streaming.cells.empty();
    in.cells = static_cast<int32_t>(streaming.cells.size());
    in.cells_loaded = streaming.LoadedCount();
    in.cells_loading = streaming.PendingCount();
    in.navmesh = navigation.IsReady();
    in.polygons = navigation.PolygonCount();
    in.obstacles = navigation.ObstacleCount();
    in.closed_obstacles = navigation.ClosedObstacleCount();
    in.live_link = !live_link.clients.empty();
    in.gamepad = input.pad.connected;
    if (notice_time > 0.0f) in.flash = notice;
    // The pause menu has the screen: the overlays that would lie over it wait until it closes.
    const ui::ScreenRect& menu = pause_menu.window_rect;
    ui::DrawOverlayWindow("##stats", {10.0f, 10.0f, 0.0f, 0.0f, 0.55f, 0.0f}, StatsRows(in), menu);

    if (!paused) return;
    WorldSettings& env = scene.environment;
    ui::WorldTuning tuning;
    // The window gets pointers into the live settings and edits them in place, with no step to
    // copy values back. For colours the address of x stands for three floats in a row, which is
    // how glm::vec3 stores them.
    tuning.sky_zenith = &env.sky_zenith.x;
    tuning.sky_horizon = &env.sky_horizon.x;
    tuning.ground = &env.ground.x;
    tuning.ambient = &env.ambient;
    tuning.exposure = &env.exposure;
    tuning.bloom = &env.bloom;
    tuning.fog = &env.fog;
    tuning.fov = &camera.fov;
    tuning.ssao = &renderer.ssao;
    tuning.bloom_on = &renderer.bloom;
    tuning.point_shadows = &renderer.shadows;
    ui::DrawWorldTuningWindow(tuning, menu);
}

void Application::DrawNavmeshLines() {
    float w = 0.0f, h = 0.0f;
    if (!ui::InterfaceDisplaySize(w, h)) return;
    const auto [fbw, fbh] = window.FramebufferSize();
    // A minimised window can have a framebuffer height of 0; the lower limit of 1 prevents a
    // division by zero.
    const float aspect = static_cast<float>(fbw) / static_cast<float>(std::max(fbh, 1));
    const glm::mat4 viewProjection = camera.ProjectionMatrix(aspect) * camera.ViewMatrix();
    std::vector<ui::ScreenLine> lines;
    for (const Navigation::DebugSegment& segment : navigation.DebugSegments()) {
        // Distance is measured from the segment's start alone, so one that starts 61 units away is
        // left out even when its end is closer.
        if (glm::length(segment.start - camera.position) > 60.0f) continue;
        glm::vec2 a, b;
        // Both ends must project. A segment with one end that doesn't is dropped whole, not
        // clipped at the edge of the view.
        if (!ProjectToDisplay(viewProjection, segment.start, w, h, a) || !ProjectToDisplay(viewProjection, segment.end, w, h, b))
            continue;
        // Segments of flagged polygons are drawn red and thicker so that they stand out from the
        // cyan ones.
        const bool flagged = navigation.PolygonFlagged(segment.polygon);
        ui::ScreenLine line{a.x, a.y, b.x, b.y};
        if (flagged) {
            line.r = 255, line.g = 60, line.b = 40, line.a = 220, line.thickness = 2.0f;
        } else {
            line.r = 40, line.g = 220, line.b = 255, line.a = 140, line.thickness = 1.0f;
        }
        lines.push_back(line);
    }
    ui::DrawBackgroundLines(lines);
}

void Application::DrawProfiler() {
    float w = 0.0f, h = 0.0f;
    if (!ui::InterfaceDisplaySize(w, h)) return;
    ProfilerInputs in;
    in.fps = ui::InterfaceFrameRate();
    in.zones = CpuProfiler::TopZones(14);
    // The GPU times come from whichever renderer is active; both lists are brought to the same
    // name and milliseconds pairs, so ProfilerRows needn't know the difference.
    if (using_vulkan && vk_renderer) {
        for (const vk::Context::GpuTiming& t : vk_context.gpuTimings) in.gpu.emplace_back(t.name, t.ms);
    } else {
        for (const GpuZone& zone : renderer.ActiveZones()) in.gpu.emplace_back(zone.name, zone.ms);
    }
    // The virtual texture's counters while Vulkan reads terrain through it.
    if (using_vulkan && vk_renderer && vk_renderer->stats.virtual_texture) {
        const RenderStats& s = vk_renderer->stats;
        in.virtual_texture = true;
        // The order is part of the contract: the values go into in.vt by position, so a counter
        // added or moved here needs the same change where the rows are built.
        const int32_t counts[9] = {s.vt_pages,  s.vt_pool,  s.vt_baked, s.vt_rebaked, s.vt_requested,
                                   s.vt_waiting, s.vt_decals, s.vt_tiles, s.vt_evicted};
        std::copy(std::begin(counts), std::end(counts), in.vt);
    }
    ui::DrawOverlayWindow("##profiler", {w - 10.0f, h - 10.0f, 1.0f, 1.0f, 0.6f, 0.0f}, ProfilerRows(in),
                          pause_menu.window_rect);
}

void Application::DrawBehaviourView() {
    float w = 0.0f, h = 0.0f;
    if (!ui::InterfaceDisplaySize(w, h)) return;
    const BehaviourView view = scripts.BehaviourDebugView(focused_entity);
    // The smaller of two limits wins. At font scale 1 a display 1920 wide allows 806 but gets 580,
    // which puts the left edge at 1330; one 1280 wide gets about 538.
    const float width = std::min(0.42f * w, 460.0f * ui::FontGlobalScale() + 120.0f);
    ui::DrawOverlayWindow("Behaviour", {w - width - 10.0f, 60.0f, 0.0f, 0.0f, 0.78f, width}, BehaviourRows(view),
                          pause_menu.window_rect);
}

} // namespace kx
