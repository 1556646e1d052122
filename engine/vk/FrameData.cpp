// The frame's uniform block, filled once a frame, and the entries that draw a view or read what
// the frames left.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <span>

#include <glm/common.hpp>
#include <glm/geometric.hpp>
#include <glm/mat4x4.hpp>
#include <glm/trigonometric.hpp>

#include "gameplay/Clouds.h"
#include "gameplay/Ground.h"
#include "gameplay/Ocean.h"
#include "gameplay/Vegetation.h"
#include "gameplay/Weather.h"
#include "render/DecalList.h"
#include "render/GlSky.h"
#include "render/RenderSettings.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "scene/components/Characters.h"
#include "vk/FrameSetup.h"
#include "vk/ProbeLight.h"
#include "vk/SceneGather.h"
#include "vk/VkRenderer.h"

namespace kx {


// The frame's decal records and cluster lists (bindings 28 and 29), with bindless slots for their
// pictures; normal maps are left out in lean mode. The decals drawn.
int32_t VkRenderer::UploadDecals(PerFrame& frame, Scene& scene, const Camera& camera, int views, float nearPlane,
                                 float farPlane) {
    const float aspect = frameTargets.Current().sceneColor.height > 0 ? float(frameTargets.Current().sceneColor.width) / float(frameTargets.Current().sceneColor.height)
                                                       : 1.0f;
    const float tanHalf = camera.orthographic ? 0.0f : std::tan(glm::radians(camera.VerticalFov()) * 0.5f);
    const glm::vec2 factors = camera.orthographic ? glm::vec2(0.0f) : glm::vec2(tanHalf * aspect, tanHalf);
    const glm::vec2 orthoHalf = camera.orthographic
                                    ? glm::vec2(camera.ortho_height * 0.5f * aspect, camera.ortho_height * 0.5f)
                                    : glm::vec2(0.0f);
    static const Registry kNoDecals;
    const bool on = options.decals && views == 1;
    // Decals baked into the virtual texture's pages get a second table without them.
    DecalBakedTest baked;
    if (VirtualTextureOn())
        baked = [this](entt::entity e) { return vt.Pages().HasDecal(uint32_t(entt::to_integral(e))); };
    decalList.Build(on ? scene.registry : kNoDecals, camera.ViewMatrix(), factors, orthoHalf, nearPlane, farPlane,
                    [this](const std::shared_ptr<Texture>& t) { return textures.SlotFor(t, false); }, !ctx_->lean, baked);
    const size_t recordBytes = decalList.records.size() * sizeof(DecalRecord);
    const size_t tableBytes = decalList.table.size() * sizeof(uint32_t);
    Grow(frame.decals, recordBytes, 28);
    Grow(frame.decalLists, tableBytes, 29);
    if (frame.decals.mapped && frame.decalLists.mapped) {
        std::memcpy(frame.decals.mapped, decalList.records.data(), recordBytes);
        std::memcpy(frame.decalLists.mapped, decalList.table.data(), tableBytes);
        ctx_->FlushBuffer(frame.decals);
        ctx_->FlushBuffer(frame.decalLists);
    }
    stats.decals = decalList.count;
    return decalList.count;
}

// The right eye's fields: its own camera in a two-view frame (jittered as the left eye, with last
// frame's matrix for its motion), else the one view's.
void VkRenderer::WriteRightEye(const ViewSetup& v, const Camera* cameras, int count) {
    vk::FrameBlock& b = frameBlock;
    if (count != 2) {
        b.viewProjR = b.viewProj;
        b.invViewProjR = b.invViewProj;
        b.invViewProjJR = b.invViewProjJ;
        b.curViewProjR = b.curViewProj;
        b.prevViewProjR = b.prevViewProj;
        b.cameraPosR = glm::vec4(cameras[0].position, 0.0f);
        return;
    }
    const vk::RightEyeMatrices m = vk::RightEyeMatricesOf(v.rightProjection, v.rightView, v.projection,
                                                          v.jitteredProjection, temporal.OtherEyePreviousViewProj());
    b.viewProjR = m.viewProj;
    b.invViewProjR = m.invViewProj;
    b.invViewProjJR = m.invViewProjJ;
    b.curViewProjR = m.curViewProj;
    b.prevViewProjR = m.prevViewProj;
    b.cameraPosR = glm::vec4(cameras[1].position, 0.0f);
}

void VkRenderer::WriteFrameBlock(FrameSetup& f, const ViewSetup& v, Scene& scene, const Camera* cameras, int count) {
    const Camera& camera = cameras[0];
    const WorldSettings& world = scene.environment;
    vk::Context& c = *ctx_;
    vk::FrameBlock& b = frameBlock;
    std::memset(&b, 0, sizeof b);

    // The cameras give OpenGL clip space; every Vulkan shader sees its own (y down, depth 0..1).
    b.viewProj = VkClipFromGl(v.viewProjJittered);
    b.curViewProj = VkClipFromGl(v.viewProj);
    b.invViewProj = glm::inverse(b.curViewProj);
    b.invViewProjJ = glm::inverse(b.viewProj);
    b.prevViewProj = VkClipFromGl(temporal.PreviousViewProj(v.viewProj));
    b.cameraPos = glm::vec4(camera.position, camera.orthographic ? 1.0f : 0.0f);
    const bool contactShadows = options.contact_shadows && options.ssao && v.hasSun;
    b.cameraForward = glm::vec4(camera.Forward(), contactShadows ? 1.0f : 0.0f);
    b.camRight = glm::vec4(camera.Right(), 0.0f);
    b.camUp = glm::vec4(camera.Up(), 0.0f);
    b.sunDir = v.hasSun ? glm::vec4(v.sunDirection, 1.0f) : glm::vec4(0.0f, -1.0f, 0.0f, 0.0f);
    b.sunColor = v.hasSun ? glm::vec4(v.sunColor, v.sunCastsShadows && options.sun_shadows ? 1.0f : 0.0f)
                          : glm::vec4(0.0f);
    for (int i = 0; i < 9; ++i) b.sh[i] = glm::vec4(environment.Sh()[i], 0.0f);
    const float mips = float(std::max(environment.Map().mip_levels, 1u) - 1);
    b.params = {environmentStrength, f.volumetricFog ? 0.0f : world.fog, v.skyBrightness, mips};
    b.params2 = {float(v.lampCount), 1.0f / float(std::max(shadows.SunCascades().width, 1u)), v.skyBrightness,
                 world.sky_physical ? 1.0f : 0.0f};
    b.params3 = {AoRuns() ? 1.0f : 0.0f, float(f.render.width), float(f.render.height), 8.0f};
    const bool sunSize = v.hasSun && !c.lean && !options.fast_shadows;
    const float halfAngle = std::clamp(v.sunAngle, 0.0f, float(M_PI) / 6.0f) * 0.5f;
    b.params4 = {0.0f, float(frameCounter % 1024), float(options.debug_view), sunSize ? std::tan(halfAngle) : 0.0f};
    b.rt = {rayTracing.sunShadowsThisFrame ? 1.0f : 0.0f, rayTracing.tracedLamps > 0 ? 1.0f : 0.0f,
            float(f.render.width), 0.0f};
    vk::WriteGiFields(gi, options.glossy_gi && !ctx_->lean && !ctx_->singleTarget, b);
    // Traced sun shadows reach past the cascades' distance, with or without cascades this frame.
    shadows.WriteFields(b, pipelines.shadowCaster != VK_NULL_HANDLE, rayTracing.sunShadowsThisFrame);
    baked.WriteFields(b, options.light_probes, cellLighting);
    WriteRightEye(v, cameras, count);
    elapsedTime += double(f.dt);
    const float now = float(std::fmod(elapsedTime, 3600.0));
    const bool screenSpaceSubsurface = options.sss && options.material_extras && !c.singleTarget && !c.lean &&
                                       count == 1 && c.sceneSamples == 1;
    lampListsOn = LampListsWanted(count);
    const bool everyLamp = SettleLampLists();
    b.materialFlags = {screenSpaceSubsurface ? 1.0f : 0.0f, options.material_extras ? 1.0f : 0.0f, now,
                       lampListsOn ? 1.0f : 0.0f};
    // The cluster grid the lamp and decal lists share: exponential slices from the near plane.
    const float nearPlane = std::max(camera.near_plane, 0.05f);
    const float farPlane = std::max(2.0f * nearPlane, std::min(camera.far_plane, 400.0f));
    b.decalGrid = {nearPlane, 24.0f / std::log(farPlane / nearPlane), 0.0f, c.lean ? 0.0f : 1.0f};
    b.decalGrid.z = float(UploadDecals(*f.frame, scene, camera, count, nearPlane, farPlane));
    // The clouds, with their noise image's texture index while the level has a cloud layer or
    // cirrus (the image is made once). Without the image neither casts a shadow.
    const bool cloudsDrawn = CloudModeFor(world, c.lean) != 0 || world.cirrus_cover > 0.0f;
    if (cloudsDrawn && !cloudNoiseMade) {
        cloudNoiseMade = true;
        cloudNoise = Clouds::NoiseTexture();
    }
    const bool noiseBound = cloudsDrawn && cloudNoise;
    const std::array<glm::vec4, 6> clouds =
        Clouds::Evaluate(world, c.lean, frameCounter, noiseBound ? int(textures.SlotFor(cloudNoise, false)) : 0);
    glm::vec4* cloudMembers[6] = {&b.clouds0, &b.clouds1, &b.clouds2, &b.clouds3, &b.clouds4, &b.clouds5};
    for (size_t i = 0; i < 6; ++i) *cloudMembers[i] = clouds[i];
    if (!noiseBound) b.clouds2.y = b.clouds3.x = 0.0f;
    stats.clouds = int32_t(clouds[1].z);
    // The clouds' last member leaves w free for the lit pixels' lamp flags: 1 every lamp is plain,
    // 2 every pixel walks every lamp.
    b.clouds5.w = (vk::EveryLampPlain(lampRecords) ? 1.0f : 0.0f) + (everyLamp ? 2.0f : 0.0f);
    b.gradeWB = glm::vec4(WhiteBalance(world.temperature, world.tint), world.exposure);
    b.grade = {world.saturation, world.contrast, world.vignette, world.filmic ? 1.0f : 0.0f};
    // The ocean and the trample map are on only when their data reached the buffer.
    const vk::EnvironmentFlags environmentOn = CopyEnvironmentData(*f.frame, scene);
    const bool ocean = world.ocean && environmentOn.ocean;
    b.ocean0 = {500.0f, 97.0f, 19.0f, ocean ? world.ocean_level : 0.0f};
    // z and w carry the night's stars for the sky: how much night, the sky's turn.
    b.ocean1 = {ocean ? world.ocean_foam : 0.0f, ocean ? 1.0f : 0.0f, world.night, world.day_angle};
    b.wind0 = {world.wind_direction.x, world.wind_direction.y, FiniteWind(world.wind_strength), now};
    b.wind1 = {lastFrameTime < 0.0 ? now : float(lastFrameTime), environmentOn.trample ? 1.0f : 0.0f, 0.0f, 0.0f};
    lastFrameTime = now;

    b.clipPlane = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
    const bool mirrorRuns = MirrorRuns(count);
    b.mirrorShown = glm::vec4(mirrorRuns ? 1.0f : 0.0f, 0.0f, 0.0f, 0.0f);

    PerFrame& frame = *f.frame;
    if (frame.frameUniforms.mapped) {
        std::memcpy(frame.frameUniforms.mapped, &b, sizeof b);
        c.FlushBuffer(frame.frameUniforms);
    }
    UpdateMirror(f, v, camera, b, mirrorRuns);
}

namespace {

std::span<const uint8_t> Vec4Bytes(const std::vector<glm::vec4>& v) {
    return {reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof(glm::vec4)};
}

// The ground's header flags and depths, and the surface of every drawn object whose mesh has a
// tint that is on (once per object).
void GatherGround(const Ground& ground, const Scene& scene, const vk::SceneGather* gather,
                  vk::EnvironmentSources& sources) {
    const std::vector<float>& block = ground.Gpu();
    if (block.size() != size_t(Ground::kGpuFloats)) return;
    sources.groundHeader = glm::vec4(block[0], block[1], block[2], block[3]);
    sources.groundOn = block[4] > 0.5f;
    sources.groundSurfaces = block[6] > 0.5f;
    sources.groundCells = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(block.data() + Ground::kHeaderFloats),
                                                   size_t(Ground::kCells) * sizeof(float));
    sources.groundVersion = ground.GpuVersion();
    if (!gather || !sources.groundSurfaces) return;
    std::vector<uint32_t> seen;
    for (const std::vector<vk::Draw>* list : {&gather->opaque, &gather->blended})
        for (const vk::Draw& d : *list) {
            const entt::entity owner{d.owner};
            const SurfaceTint* tint = scene.registry.valid(owner) ? scene.registry.try_get<SurfaceTint>(owner) : nullptr;
            if (!tint || tint->on <= 0.5f || std::find(seen.begin(), seen.end(), d.object) != seen.end()) continue;
            seen.push_back(d.object);
            sources.surfaces.push_back({d.object, glm::vec4(tint->feet, tint->height, 0.0f, 0.0f),
                                        glm::vec4(tint->wet, tint->dust, tint->mud, tint->wet_line)});
        }
}

} // namespace

vk::EnvironmentFlags VkRenderer::CopyEnvironmentData(PerFrame& frame, const Scene& scene) {
    if (!frame.oceanWaves.mapped) return {};
    // The ocean's waves while it is on, the vegetation's trample map and wakes, the weather's
    // block, and the ground's depths with the characters' surfaces.
    vk::EnvironmentSources sources;
    if (ocean && ocean->on) sources.ocean = Vec4Bytes(ocean->GpuData);
    if (vegetation) {
        sources.trample = Vec4Bytes(vegetation->gpu);
        sources.trampleVersion = vegetation->version;
    }
    if (weather) {
        const Weather::GpuBlock& block = weather->Gpu();
        sources.weather = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(block.data()), sizeof block);
        sources.weatherVersion = weather->GpuVersion();
    }
    if (ground) GatherGround(*ground, scene, gather.get(), sources);
    const std::span<uint8_t> buffer(static_cast<uint8_t*>(frame.oceanWaves.mapped), vk::kEnvironmentBufferBytes);
    const vk::EnvironmentFlags flags = vk::CopyEnvironment(buffer, sources, frame.environment, ctx_->lean);
    ctx_->FlushBuffer(frame.oceanWaves);
    return flags;
}

bool VkRenderer::PixelsWalkEveryLamp() const {
    if (lampRecords.empty()) return false;
    if (!lampListsOn) return true;
    // The box around everything the camera draws: meshes, cluster draws and sprites.
    glm::vec3 lo(1e30f), hi(-1e30f);
    const auto take = [&](const glm::vec3& centre, const glm::vec3& half) {
        lo = glm::min(lo, centre - half);
        hi = glm::max(hi, centre + half);
    };
    const vk::SceneGather& g = *gather;
    for (const std::vector<vk::Draw>* list : {&g.opaque, &g.blended})
        for (const vk::Draw& d : *list)
            if (!d.shadowOnly) take(d.centre, d.half);
    for (const vk::ClusterDraw& d : g.clusters) take(d.centre, glm::vec3(d.radius));
    for (const vk::SpriteDraw& s : spriteGather.sprites)
        // A sprite may turn to face the camera: its box holds the quad in any turn.
        take(glm::vec3(s.world[3]),
             glm::vec3(0.5f * (glm::length(glm::vec3(s.world[0])) + glm::length(glm::vec3(s.world[1])))));
    return lo.x <= hi.x && vk::LampsReachBox(lampRecords, lo, hi);
}

void VkRenderer::Render(Scene& scene, const Camera& camera, float dt) { RenderViews(scene, &camera, 1, dt); }

glm::vec3 VkRenderer::SkyAmbient(const glm::vec3& direction) const {
    const float length = glm::length(direction);
    if (!(length > 0.0f)) return glm::vec3(0.0f);
    return environment.Ambient(direction / length) * environmentStrength;
}

bool VkRenderer::SceneSample(glm::vec2 uv, glm::vec4& out) {
    if (!ctx_ || !scene_readback.buffer.mapped || !scene_readback.width || !scene_readback.height) return false;
    vkDeviceWaitIdle(ctx_->device);
    ctx_->InvalidateBuffer(scene_readback.buffer);
    const uint32_t w = scene_readback.width, h = scene_readback.height;
    const size_t at = vk::ReadbackTexel(uv, w, h);
    const auto* bytes = static_cast<const uint8_t*>(scene_readback.buffer.mapped);
    uint16_t texel[4];
    std::memcpy(texel, bytes + at * 8, sizeof texel);
    const uint8_t* depths = bytes + size_t(w) * h * 8;
    float depth = 0.0f;
    if (scene_readback.depth_bytes == 2) {
        uint16_t d;
        std::memcpy(&d, depths + at * 2, 2);
        depth = float(d) / 65535.0f;
    } else {
        std::memcpy(&depth, depths + at * 4, 4);
    }
    out = {vk::HalfToFloat(texel[2]), vk::HalfToFloat(texel[3]), 0.0f, depth};
    return true;
}

} // namespace kx
