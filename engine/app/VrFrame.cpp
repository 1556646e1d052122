// The headset's frame: the timing report, the VR body, both eyes drawn by the Vulkan renderer
// (one two-view pass, or one eye after the other) or the OpenGL one, the interface on the
// floating panel, and the left eye mirrored on the desktop window.
#include <algorithm>
#include <cmath>

#include <glm/gtc/matrix_transform.hpp>

#include "app/Application.h"
#include "base/Log.h"
#include "app/VrRules.h"
#include "render_data/GlLoader.h"
#include "render/GlScreenshot.h"
#include "ui/Interface.h"
#include "ui/InterfaceDrawing.h"
#include "vk/Renderer.h"

namespace kx {

namespace {

// Counted in summed frame time, not on a clock, so frames that ReportVrTiming turns away don't
// bring the report nearer.
constexpr double kReportSeconds = 10.0;
constexpr float kPanelWidth = 1.2f;

vk::Renderer::Target TargetOf(const Xr::Eye& eye) {
    vk::Renderer::Target t;
    t.image = eye.image;
    t.view = eye.view;
    // A negative size is raised to zero before the cast, as it would otherwise wrap to a huge
    // unsigned extent.
    t.width = uint32_t(std::max(eye.width, 0));
    t.height = uint32_t(std::max(eye.height, 0));
    t.layer = eye.layer;
    t.srgbView = eye.srgb_view;
    t.srgbArrayView = eye.srgb_array_view;
    t.srgbFormat = uint32_t(eye.srgb_format);
    return t;
}

// The SpaceWarp outputs: both layers (one pass for both eyes) or this eye's.
vk::Renderer::WarpTarget WarpOf(const Xr::Eye& eye, bool bothLayers) {
    vk::Renderer::WarpTarget w;
    w.colorImage = eye.motion_image;
    w.depthImage = eye.depth_image;
    // The views have to cover the same layers as firstLayer and layerCount below: the array views
    // go with layers 0 and 1 together, the single views with one. Drawn alone, an eye in layer 1
    // gives firstLayer 1 and layerCount 1.
    w.colorView = bothLayers ? eye.motion_array_view : eye.motion_view;
    w.depthView = bothLayers ? eye.depth_array_view : eye.depth_view;
    w.colorFormat = uint32_t(eye.motion_format);
    w.depthFormat = uint32_t(eye.depth_format);
    w.width = uint32_t(std::max(eye.motion_width, 0));
    w.height = uint32_t(std::max(eye.motion_height, 0));
    w.firstLayer = bothLayers ? 0 : eye.layer;
    w.layerCount = bothLayers ? 2 : 1;
    return w;
}

glm::quat RotationOf(const Xr::Eye& eye) {
    // The record stores x, y, z, w while glm's constructor takes w first, hence index 3 in front.
    return glm::quat(eye.orientation[3], eye.orientation[0], eye.orientation[1], eye.orientation[2]);
}

} // namespace

// A fifth of slack keeps ordinary jitter from counting. At 72 Hz the period is 13.9 ms, so a frame
// is late above about 16.7 ms.
bool VrFrameLate(double frameSeconds, double period) { return frameSeconds > 1.2 * period; }

// True when more than a tenth of the frames were late: of 720 frames, 73 late ones bring the
// advice and 72 don't. The 64-bit product can't overflow.
bool VrTimingAdvice(int32_t late, int32_t frames) { return int64_t(late) * 10 > int64_t(frames); }

// Finds the largest centred part of the eye image with the window's shape, so the mirror fills the
// window without stretching. A size of zero or less on either side returns the eye rectangle as
// given, which also keeps the divisions below from dividing by zero.
CropRect MirrorCrop(int32_t eyeWidth, int32_t eyeHeight, int32_t windowWidth, int32_t windowHeight) {
    CropRect r{0, 0, eyeWidth, eyeHeight};
    if (eyeWidth <= 0 || eyeHeight <= 0 || windowWidth <= 0 || windowHeight <= 0) return r;
    // Compares the two aspect ratios by cross multiplication, without rounding. A 2000x2000 eye in
    // a 1600x900 window gives 1,800,000 against 3,200,000, so the height is cut to 1125 and y
    // becomes 437.
    if (int64_t(eyeWidth) * windowHeight > int64_t(eyeHeight) * windowWidth) {
        r.width = int32_t(int64_t(eyeHeight) * windowWidth / windowHeight);
        r.x = (eyeWidth - r.width) / 2;
    } else {
        r.height = int32_t(int64_t(eyeWidth) * windowHeight / windowWidth);
        r.y = (eyeHeight - r.height) / 2;
    }
    return r;
}

void XrPlay::ReportVrTiming(float frameSeconds, float period) {
    // A runtime's period is outside input: none, or one beyond a second, leaves the report off.
    if (!(period > 0.0f && period <= 1.0f) || !std::isfinite(frameSeconds)) return;
    VrTiming& t = vr_timing;
    ++t.frames;
    t.sum += frameSeconds;
    t.worst = std::max(t.worst, double(frameSeconds));
    if (VrFrameLate(frameSeconds, period)) ++t.late;
    if (t.sum < kReportSeconds) return;
    Log(LogLevel::Info,
        "VR: %.1f ms a frame on average (the headset wants %.1f at %.0f Hz), worst %.1f; %d of %d frames late; physics "
        "%.2f ms a frame on the CPU%s",
        t.sum * 1000.0 / t.frames, period * 1000.0, 1.0 / period, t.worst * 1000.0, t.late, t.frames,
        t.physics_ms / t.frames,
        VrTimingAdvice(t.late, t.frames) ? ": try --vr-graphics light, a lower --vr-scale or the Low preset" : "");
    // The reset also clears physics_ms, so each report averages only its own frames.
    t = VrTiming{};
}

glm::mat4 XrPlay::VrRigPose() const {
    const glm::vec3 raised = vr_rig.origin + glm::vec3(0.0f, VrHeightLift(), 0.0f);
    return glm::translate(glm::mat4(1.0f), raised) * glm::mat4_cast(vr_rig.rotation);
}

// Starts from a copy of the game camera, so the clip planes and other settings carry over, and
// replaces its pose and projection with the eye's. The height lift is added in room space, before
// the rig's rotation and origin are applied.
Camera XrPlay::VrEyeCamera(const Xr::Eye& eye) const {
    Camera c = app.camera;
    const glm::vec3 room(eye.position[0], eye.position[1] + VrHeightLift(), eye.position[2]);
    const glm::quat q = vr_rig.rotation * RotationOf(eye);
    c.position = vr_rig.origin + vr_rig.rotation * room;
    c.fixed_view = true;
    c.fixed_forward = q * glm::vec3(0.0f, 0.0f, -1.0f);
    c.fixed_up = q * glm::vec3(0.0f, 1.0f, 0.0f);
    // The view matrix is the inverse of the eye's placement in the world, built from the same
    // position and rotation as the fixed vectors above.
    c.view = glm::inverse(glm::translate(glm::mat4(1.0f), c.position) * glm::mat4_cast(q));
    c.projection = Xr::Projection(eye, c.near_plane, c.far_plane);
    const glm::vec3 right = q * glm::vec3(1.0f, 0.0f, 0.0f);
    // Pitch scales both heights alike and cancels out. With right.y at 0.5 and up.y at 0.866 the
    // roll is 30 degrees.
    c.roll = glm::degrees(std::atan2(right.y, c.fixed_up.y));
    return c;
}

void XrPlay::DrawVrEyes(const std::array<Xr::Eye, 2>& eyes, float dt) {
    vk::Renderer& r = *app.vk_renderer;
    const bool acquired = app.vk_context.BeginFrame();
    // Without a window image the frame is begun again with false, so the headset still gets its
    // picture; the mirror and the screenshot are then left out. Nothing is drawn only when both
    // attempts fail.
    if (!acquired && !app.vk_context.BeginFrame(false)) return;
    Camera cameras[2] = {VrEyeCamera(eyes[0]), VrEyeCamera(eyes[1])};
    const vk::Renderer::Target targets[2] = {TargetOf(eyes[0]), TargetOf(eyes[1])};
    if (eyes[0].motion_image) {
        r.warp = WarpOf(eyes[0], true);
        r.SetRightEye(false);
    }
    r.RenderStereo(app.scene, cameras, targets, dt);
    // Cleared after the pass so that a later render can't write into this frame's motion and depth
    // images.
    r.warp = {};
    if (acquired) r.MirrorEye(targets[0]);
    if (eyes[1].menu_target) DrawVrPanel(*eyes[1].menu_target);
    EndVrDesktopFrame(acquired);
}

// Runs once per eye, each time with a Vulkan frame of its own. Only eye 0 tries for the window
// image, so the desktop is presented at most once per headset frame.
void XrPlay::DrawVrEye(int eye, const Xr::Eye& record, float dt) {
    vk::Renderer& r = *app.vk_renderer;
    const bool acquired = eye == 0 && app.vk_context.BeginFrame();
    if (!acquired && !app.vk_context.BeginFrame(false)) return;
    r.output = TargetOf(record);
    r.SelectEye(eye);
    r.SetRightEye(eye == 1);
    if (record.motion_image) r.warp = WarpOf(record, false);
    // Time advances with the first eye only; passing dt twice would run time-driven effects at
    // double speed.
    r.Render(app.scene, VrEyeCamera(record), eye == 0 ? dt : 0.0f);
    r.warp = {};
    r.output = {};
    if (acquired) r.MirrorEye(TargetOf(record));
    if (record.menu_target) DrawVrPanel(*record.menu_target);
    EndVrDesktopFrame(acquired);
}

void XrPlay::DrawVrPanel(const Xr::Eye& panel) {
    ui::InterfaceDrawing drawing;
    ui::CollectInterfaceDrawing(drawing);
    app.vk_renderer->DrawInterfaceInto(TargetOf(panel), drawing);
}

// Ends the Vulkan frame that DrawVrEyes or DrawVrEye began, so it must come last, after the mirror
// and the panel are recorded. Without a window image, a requested screenshot stays pending for a
// later frame.
void XrPlay::EndVrDesktopFrame(bool acquired) {
    if (!acquired) {
        app.vk_context.EndFrame();
        return;
    }
    // The window shows the mirrored eye; a screenshot of this frame is taken of it.
    const bool runShot = app.run.screenshot_mode && app.run.screenshot_frames + 1 >= std::max(app.options.frames, 1);
    const std::string path = runShot ? app.options.screenshot : app.run.frame_screenshot;
    // The run's own screenshot takes precedence; a single-frame request is then kept instead of
    // being dropped.
    if (!runShot) app.run.frame_screenshot.clear();
    app.run.shot_saved = false;
    if (!path.empty())
        app.vk_context.SetReadback([this, path](std::vector<uint8_t>& pixels, uint32_t w, uint32_t h) {
            app.run.shot_saved = WriteScreenshot(path, pixels, int(w), int(h), false);
        });
    app.vk_context.EndFrame();
    // The run's screenshot counts as written only if the readback has reported success by the time
    // EndFrame returns.
    if (runShot && app.run.shot_saved) app.run.screenshot_written = true;
}

void XrPlay::DrawVrEyeGl(int eye, const Xr::Eye& record, float dt) {
    app.renderer.output_framebuffer = record.framebuffer;
    app.renderer.Render(app.scene, VrEyeCamera(record), {record.width, record.height}, eye == 0 ? dt : 0.0f);
    app.renderer.output_framebuffer = 0;
    // The window shows the left eye, so the right one ends here.
    if (eye != 0) return;
    const auto [w, h] = app.window.FramebufferSize();
    const CropRect crop = MirrorCrop(record.width, record.height, w, h);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, record.framebuffer);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    glBlitFramebuffer(crop.x, crop.y, crop.x + crop.width, crop.y + crop.height, 0, 0, w, h, GL_COLOR_BUFFER_BIT,
                      GL_LINEAR);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

void XrPlay::RenderVr(float dt) {
    // The report times the frame as it was, not the step the simulation took (capped at 0.1 s).
    ReportVrTiming(float(app.run.last_frame_ms * 0.001), app.xr.FramePeriod());
    ApplyVrRenderProfile();
    UpdateVrBody();
    vr_panel.shown = ui::InterfaceHasDrawing() && vr_panel.placed;
    Xr::MenuPanel panel;
    panel.width = kPanelWidth;
    std::copy_n(&vr_panel.position.x, 3, panel.position);
    const glm::quat& q = vr_panel.rotation;
    panel.orientation[0] = q.x, panel.orientation[1] = q.y, panel.orientation[2] = q.z, panel.orientation[3] = q.w;
    if (app.using_vulkan && app.vk_renderer) {
        app.PrepareVulkanFrame();
        app.script_views.RenderTargets(dt);
        app.script_views.RenderViewShot();
        const glm::mat4 pose = VrRigPose();
        // The rig's movement since the last frame, expressed in the previous rig's space. It
        // covers turning and walking by the player, not head movement inside the room. The first
        // frame has no predecessor and reports no movement.
        const glm::mat4 delta = vr_previous_rig_set ? glm::inverse(vr_previous_rig) * pose : glm::mat4(1.0f);
        app.xr.SetSpaceWarpFrame(app.renderer.settings().spacewarp, glm::vec3(delta[3]), glm::quat_cast(delta),
                             app.camera.near_plane, app.camera.far_plane);
        vr_previous_rig = pose;
        vr_previous_rig_set = true;
        const Xr::MenuPanel* shown = vr_panel.shown ? &panel : nullptr;
        if (app.vk_renderer->UseMultiview(app.scene)) {
            app.xr.SubmitBothEyes([&](const std::array<Xr::Eye, 2>& eyes) { DrawVrEyes(eyes, dt); }, shown);
        } else {
            app.xr.SubmitEachEye([&](int eye, const Xr::Eye& record) { DrawVrEye(eye, record, dt); }, shown);
            // The loop ends on the right eye, so the renderer is put back to its left-eye state
            // for whatever draws next.
            app.vk_renderer->SetRightEye(false);
        }
        return;
    }
    if (!app.run.gl_context) return;
    app.script_views.ReadBackFrame();
    app.script_views.RenderTargets(dt);
    app.script_views.RenderViewShot();
    // Only the OpenGL path sets a draw callback; under Vulkan the panel is drawn through the eye
    // record's menu_target.
    panel.draw = [](uint32_t framebuffer, glm::ivec2 size) {
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        glViewport(0, 0, size.x, size.y);
        glDisable(GL_FRAMEBUFFER_SRGB);
        // Alpha zero leaves the panel transparent wherever the interface draws nothing.
        glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ui::DrawInterfaceOpenGl();
    };
    app.xr.SubmitEachEye([&](int eye, const Xr::Eye& record) { DrawVrEyeGl(eye, record, dt); },
                     vr_panel.shown ? &panel : nullptr);
    // The panel and the eyes leave their own framebuffer and viewport behind, so the window's are
    // restored.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    const auto [w, h] = app.window.FramebufferSize();
    glViewport(0, 0, w, h);
}

} // namespace kx
