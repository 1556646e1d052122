// VR start and stop: the session on the run's renderer, the VR graphics set (the desktop's
// values kept for later), the sound on the headset; and at the stop everything given back.
#include <algorithm>
#include <string>
#include <vector>

#include "app/Application.h"
#include "base/Log.h"

namespace kx {

namespace {

// The light cutoff isn't among the kept desktop values, so the restore writes this constant.
constexpr float kDesktopLightCutoff = 0.003f;
constexpr float kLightVrLightCutoff = 0.03f;
constexpr int32_t kLightVrShadowResolution = 1024;
constexpr float kLightVrShadowDistance = 60.0f;

const char* AaName(int32_t aa) { return aa == 2 ? "TAA" : aa == 1 ? "MSAA" : "no AA"; }

// Steps 1 to 3: the session on the run's renderer; false leaves everything as it was.
bool StartSession(Application& app) {
    const float scale = app.xr_play.vr_state.resolution_scale;
    if (!app.using_vulkan) return app.xr.InitOpenGL(app.window.handle, app.options.title, scale);
    // The Vulkan session is made on the instance and device the renderer already has, so the
    // headset runtime must have been made ready before this point; OpenGL needs only the window.
    if (!app.xr.Ready()) {
        Log(LogLevel::Warn, "VR: with Vulkan, start the game with --vr to play in the headset");
        return false;
    }
    const vk::Context& c = app.vk_context;
    return app.xr.CreateVulkanSession(c.instance, c.physicalDevice, c.device, c.graphicsFamily, c.swapchainFormat, scale);
}

} // namespace

// Must run before ApplyVrRenderProfile, which overwrites these same settings; run after it, the VR
// values would be kept as the desktop's. A setting the profile newly changes needs a line here and
// in RestoreDesktopRenderSettings.
void XrPlay::KeepDesktopRenderSettings() {
    const RenderSettings& s = app.renderer.settings();
    VrKeptGraphics& k = vr_kept_desktop;
    k.aa = s.aa;
    k.render_scale = s.render_scale;
    k.ssr = s.ssr;
    k.motion_blur = s.motion_blur;
    k.dof = s.dof;
    k.vrs = s.vrs;
    k.occlusion = s.occlusion;
    k.volumetrics = s.volumetrics;
    k.gi = s.gi;
    k.contact_shadows = s.contact_shadows;
    k.ssao = s.ssao;
    k.shadow_resolution = s.shadow_resolution;
    k.shadow_distance = s.shadow_distance;
}

namespace {

void LogVrGraphics(const Application& app) {
    Log(LogLevel::Info,
        "VR: drawn with %s (the desktop's %s kept for later), without reflections, motion blur, depth of field, shading "
        "rates or occlusion culling%s",
        app.xr.Ready() ? "TAA" : "MSAA", AaName(app.xr_play.vr_kept_desktop.aa),
        app.xr_play.vr_graphics ? "; light: no fog volumes, GI, contact shadows or SSAO (--vr-graphics full for all)" : "");
}

// Step 8: the headset's own output, found by its id or by its name.
void SoundToHeadset(Application& app) {
    // The list of names is the second way to find the device, after the id. A failure is only
    // logged, and VR goes on.
    if (!app.audio.SetOutputDevice(app.xr.AudioDeviceId(), {"Oculus", "Rift", "Quest"}))
        Log(LogLevel::Info, "VR: the sound stays on the PC's output (no headset audio device found)");
}

// The game context's VR record as it is before VR ever ran.
void ResetVrRecord(GameContext& context) {
    // The defaults are read from a newly made context, so they follow the member initialisers of
    // GameContext and aren't repeated here.
    const GameContext fresh;
    context.vr_active = fresh.vr_active;
    std::copy(std::begin(fresh.vr_hand_valid), std::end(fresh.vr_hand_valid), std::begin(context.vr_hand_valid));
    std::copy(std::begin(fresh.vr_aim_origin), std::end(fresh.vr_aim_origin), std::begin(context.vr_aim_origin));
    std::copy(std::begin(fresh.vr_aim_direction), std::end(fresh.vr_aim_direction), std::begin(context.vr_aim_direction));
    context.vr_default_hand = fresh.vr_default_hand;
    context.vr_head_position = fresh.vr_head_position;
    context.vr_head_forward = fresh.vr_head_forward;
    context.vr_head_up = fresh.vr_head_up;
    context.vr_haptics.clear();
    for (int hand = 0; hand < 2; ++hand) {
        context.vr_hands[hand] = GameContext::VrHandState{};
        context.vr_snap[hand] = GameContext::VrSnapRequest{};
    }
}

} // namespace

void XrPlay::SetUpVr() {
    // Nothing has been changed yet when the session fails, so the game simply stays on the
    // desktop.
    if (!StartSession(app)) return;
    app.fake_stereo = false;  // the headset draws the eyes now
    app.window.SetVsync(false);
    KeepDesktopRenderSettings();
    ApplyVrRenderProfile();
    LogVrGraphics(app);
    SoundToHeadset(app);
    // The turn starts from the desktop camera's yaw, so the view keeps its heading. Calibration
    // and the known room position are cleared because values from an earlier session don't hold
    // for this one.
    vr_state.turn_angle = app.camera.yaw;
    vr_calibrated = false;
    vr_calibration_start = -1.0;
    vr_rig.room_head_known = false;
}

// Works in two parts: the first settings apply to every VR session, the rest only to the light
// profile. It reads the kept desktop shadow values, so KeepDesktopRenderSettings must have run.
void XrPlay::ApplyVrRenderProfile() {
    RenderSettings& s = app.renderer.settings();
    // 1 is MSAA, as in AaName.
    s.aa = 1;
    s.render_scale = 1.0f;
    s.vrs = false;
    s.dof = false;
    s.motion_blur = false;
    s.ssr = false;
    s.vr = true;
    s.occlusion = false;
    // With full graphics, SSAO, contact shadows, GI, volumetrics and the shadow settings stay as
    // the desktop had them.
    if (!vr_graphics) return;
    s.ssao = false;
    s.contact_shadows = false;
    s.gi = false;
    s.volumetrics = false;
    // The light profile only lowers: a desktop resolution of 2048 becomes 1024, while 512 stays
    // 512. Taking the kept value rather than the current one gives the same result when the
    // profile is applied again.
    s.shadow_resolution = std::min(vr_kept_desktop.shadow_resolution, kLightVrShadowResolution);
    s.shadow_distance = std::min(vr_kept_desktop.shadow_distance, kLightVrShadowDistance);
    s.fast_shadows = true;
    s.light_cutoff = kLightVrLightCutoff;
}

void XrPlay::RestoreDesktopRenderSettings() {
    RenderSettings& s = app.renderer.settings();
    const VrKeptGraphics& k = vr_kept_desktop;
    s.aa = k.aa;
    s.render_scale = k.render_scale;
    s.ssr = k.ssr;
    s.motion_blur = k.motion_blur;
    s.dof = k.dof;
    s.vrs = k.vrs;
    s.occlusion = k.occlusion;
    s.volumetrics = k.volumetrics;
    s.gi = k.gi;
    s.contact_shadows = k.contact_shadows;
    s.ssao = k.ssao;
    s.shadow_resolution = k.shadow_resolution;
    s.shadow_distance = k.shadow_distance;
    // These three have no kept value and go back to fixed desktop ones, whether or not the light
    // profile had set them.
    s.vr = false;
    s.fast_shadows = false;
    s.light_cutoff = kDesktopLightCutoff;
}

// Undoes SetUpVr. Without an active session it returns before touching anything, so kept values
// that were never filled can't reach the renderer.
void XrPlay::StopVr() {
    if (!app.xr.Active()) return;
    // Submitted frames may still use the session's images, so the GPU must finish before the
    // session ends.
    if (app.using_vulkan && app.vk_context.device) vkDeviceWaitIdle(app.vk_context.device);
    app.xr.EndSession();
    app.window.SetVsync(true);
    RestoreDesktopRenderSettings();
    app.audio.SetOutputDevice(std::wstring(), {});
    ReturnHeldItemsToBody();
    ResetVrRecord(app.context);
    // Untracked, the built-in hands and the gloves hide.
    for (int32_t hand = 0; hand < 2; ++hand) PoseVrHand(hand, 0.0f, 0.0f, false, false);
    Log(LogLevel::Info, "VR: off; playing on the desktop");
}

// Hangs each carried item on the body's hand bone again with the transform saved in its record,
// then forgets all carried state.
void XrPlay::ReturnHeldItemsToBody() {
    auto& registry = app.scene.registry;
    for (const VrCarriedItem& item : vr_carried) {
        // Any hand value other than 1 counts as hand 0, which keeps the index inside the array.
        const entt::entity bone = vr_body_hand_bones[item.hand == 1 ? 1 : 0];
        // The item or the bone may have been destroyed meanwhile; such an item is skipped here and
        // still leaves the list below.
        if (!registry.valid(item.entity) || !registry.valid(bone)) continue;
        // The parent and the transform change together, because the saved transform is relative to
        // the bone.
        registry.emplace_or_replace<Parent>(item.entity, Parent{bone});
        registry.emplace_or_replace<Transform>(item.entity, item.before);
    }
    vr_carried.clear();
    vr_carried_materials.clear();
    vr_carried_taken = false;
}

} // namespace kx
