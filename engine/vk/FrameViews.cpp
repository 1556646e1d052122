// One recorded frame: the set-up, the anti-aliasing and render-size choice, the read-backs of the
// slot's last frame, the view, the sky's light, the passes in their fixed order with their
// profiler marks, the post chain and what the next frame keeps.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/mat4x4.hpp>
#include <glm/matrix.hpp>

#include "base/Log.h"
#include "render/GlFogTonemap.h"
#include "render/GlSky.h"
#include "scene/Camera.h"
#include "scene/Rooms.h"
#include "scene/Scene.h"
#include "scene/components/Effects.h"
#include "vk/DrawRuns.h"
#include "vk/EffectRules.h"
#include "vk/FrameRules.h"
#include "vk/FrameSetup.h"
#include "vk/VkRenderer.h"

namespace kx {

namespace {

bool Skipped(const char* step) { return vk::SkipPass(step); }

// The six frustum planes of a view-projection, each divided by its normal's length.
void FrustumPlanes(const glm::mat4& m, glm::vec4 planes[6]) {
    const glm::mat4 t = glm::transpose(m);
    planes[0] = t[3] + t[0];
    planes[1] = t[3] - t[0];
    planes[2] = t[3] + t[1];
    planes[3] = t[3] - t[1];
    planes[4] = t[3] + t[2];
    planes[5] = t[3] - t[2];
    for (int i = 0; i < 6; ++i) planes[i] /= std::max(glm::length(glm::vec3(planes[i])), 1e-20f);
}

} // namespace

void VkRenderer::RenderViews(Scene& scene, const Camera* cameras, int count, float dt) {
    if (!ctx_ || !cameras || count < 1) return;
    if (!OwnGpuFrame()) return;
    // The meshes and textures the frame meets for the first time go up in one submission.
    const vk::UploadBatch uploads(*ctx_);
    ReserveLevelGeometry(scene);
    FrameSetup f;
    StartFrame(f, scene, cameras[0].position, count, dt);
    ReadFinishedFrame(*f.frame);
    ViewSetup v;
    SetUpView(f, v, scene, cameras, count);
    if (!output.image) vk::UpscalePasses::SendDlssCamera(UpscaleViewOf(f, v, cameras[0]), f.dlssFrameGeneration);
    rayTracing.lampSlotsWanted = count == 1 && traces.LampShadowsTraced(TraceNeeds(), cameras[0]);
    LightTheSky(f, v, scene);
    // The reference path tracer replaces the frame when it gives a picture.
    Picture traced;
    if (options.path_tracing && !cameras[0].orthographic && count == 1 && PathTrace(f.cmd, *f.frame, scene, cameras[0], f.outputSize, traced)) {
        temporal.Histories().taa = false;
        ctx_->Timestamp("path tracing");
        PostChain(f.cmd, traced, scene.environment, f.dt, 0.0f);
        FinishFrame(f, v, false);
        return;
    }
    RecordPasses(f, v, scene, cameras, count);
    FinishFrame(f, v, true);
}

// Each view needs a GPU frame of its own: a second one would reset the slot's pool and rewrite
// the buffers at offset 0 under the first one's recorded commands.
bool VkRenderer::OwnGpuFrame() {
    if (viewsFrame == ctx_->framesBegun) {
        static bool logged = false;
        if (!logged) Log(LogLevel::Error, "Vulkan: a second view in one GPU frame was not drawn");
        logged = true;
        return false;
    }
    viewsFrame = ctx_->framesBegun;
    return true;
}

void VkRenderer::StartFrame(FrameSetup& f, Scene& scene, const glm::vec3& eye, int count, float dt) {
    vk::Context& c = *ctx_;
    f.start = std::chrono::steady_clock::now();
    KeepFirstFrameReads();
    PollCatalogue(false);
    ResizeShadows();
    f.twoViews = count == 2;
    f.dt = dt;
    ++frameCounter;
    f.cmd = c.Cmd();
    f.frame = &frames[c.frameIndex];
    PerFrame& frame = *f.frame;
    if (frame.pool) vkResetDescriptorPool(c.device, frame.pool, 0);
    openFrame = c.frameIndex;
    if (frame.renderedTarget) renderTargetGpuMs = c.frameGpuMs;
    frame.renderedTarget = renderingTarget;
    ReleaseUnused();
    if (output.image) {
        VkMemoryBarrier2 all{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
        all.srcStageMask = all.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        all.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
        all.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
        VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        di.memoryBarrierCount = 1;
        di.pMemoryBarriers = &all;
        vkCmdPipelineBarrier2(f.cmd, &di);
    }
    UploadDeforming(f.cmd, frame);
    textures.UploadEdits(f.cmd, frame.textureEditStaging);
    UpdateHairRibbons(f.cmd, frame, scene, eye);

    f.outputSize = output.image ? VkExtent2D{std::max(output.width, 1u), std::max(output.height, 1u)}
                                : VkExtent2D{std::max(c.swapchainExtent.width, 1u), std::max(c.swapchainExtent.height, 1u)};
    ChooseUpscaling(f);
    ChooseFrameGeneration(f);
    f.render = vk::ChooseRenderSize(f.outputSize.width, f.outputSize.height, options.render_scale, f.scalingAllowed,
                                    f.upscalerRuns);
    const VkExtent2D render{f.render.width, f.render.height};
    EnsureTargets(f.outputSize, render, f.twoViews ? 2u : 1u);
    if (frame.targetsSeen != frameTargets.Current().sceneColor.image) PointSetsAtTargets(frame);
    if (f.upscalerRuns || f.dlssFrameGeneration || f.fsrFrameGeneration)
        EnsureFsrTargets(f.outputSize, render, f.upscalerRuns, f.dlssFrameGeneration || f.fsrFrameGeneration);

    stats.Reset();
    stats.render_width = int32_t(render.width);
    stats.render_height = int32_t(render.height);
    renderSize = render;
    const vk::TextureStreamFrame streamed = textures.Stream(f.cmd);
    stats.texture_budget_mb = streamed.budgetMb;
    stats.textures_reduced += streamed.reduced;
    stats.texture_mb = streamed.megabytes;

    spatialThisFrame = !options.taa && f.render.scaled && options.spatial_upscale && !output.image &&
                       pipelines.spatialUpscale;
    stats.upscaler = vk::AntiAliasingName(upscalerMode, options.taa, spatialThisFrame);
    stats.frame_generation = f.dlssFrameGeneration || f.fsrFrameGeneration;
    stats.frame_generator = f.dlssFrameGeneration ? "dlss" : f.fsrFrameGeneration ? "fsr" : "off";
    stats.multiview = f.twoViews;
    stats.async_compute = c.asyncCompute;
    stats.lean = c.lean;

    // Hardware ray queries need their pipelines, which come with the ray tracing work.
    f.hardwareRayQueries = false;
    const WorldSettings& world = scene.environment;
    baked.Update(world, probeReader);
    baked.UpdateCells(cellLighting);
    grading.Use(*ctx_, world.grade_lut);
    // The scene shaders leave the fog to the volumetric pass only when that pass draws it.
    f.volumetricFog = vk::VolumetricFogRuns(options.volumetrics, world.fog_volumetric, world.fog) &&
                      effects.FogBuilt(frameTargets.Current(), frameTargets.Formats().hdr);
    // Reflections run when ssr and TAA are both on: the ray-traced image is only another source
    // for that pass, not a switch of its own.
    f.reflections = options.ssr && options.taa;
}

void VkRenderer::ChooseUpscaling(FrameSetup& f) {
    f.scalingAllowed = options.taa || (ctx_->singleTarget && !output.image);
    uint32_t mode = 0;
    if (options.taa && !output.image && !perEyeMode) {
        upscaling.fsr.Prewarm(*ctx_, f.outputSize);
        upscaling.xess.Prewarm(*ctx_, f.outputSize);
        if (options.upscaler == 1 && upscaling.fsr.Ensure(*ctx_, f.outputSize))
            mode = 1;
        else if (options.upscaler == 2 && upscaling.xess.Init(*ctx_, f.outputSize, options.render_scale))
            mode = 2;
        else if (options.upscaler == 3 && vk::Dlss::Get().Available())
            mode = 3;
    }
    if (mode == 0 || mode != upscalerMode) temporal.Histories().upscaler = false;
    upscalerMode = mode;
    f.upscalerRuns = mode != 0;
}

void VkRenderer::ChooseFrameGeneration(FrameSetup& f) {
    vk::Context& c = *ctx_;
    const vk::Dlss& dlss = vk::Dlss::Get();
    const bool possible = options.frame_generation && options.taa && !perEyeMode && !output.image;
    f.dlssFrameGeneration = possible && c.hdrMode == 0 && dlss.frame_generation_available && options.frame_generator != 1;
    // FSR's frame generator presents through its own swapchain; the context makes it at the next
    // frame when the choice changes, and keeps the driver's when it can't be made.
    const bool fsrWanted = possible && c.hdrMode == 0 && !f.dlssFrameGeneration && options.frame_generator != 2 &&
                           c.CanUseFsr();
    vk::FrameGenerator& generator = upscaling.fsrFrameGenerator;
    generator.Attach(c);
    c.SetFrameGenerator(fsrWanted ? &generator : nullptr);
    f.fsrFrameGeneration = fsrWanted && c.providerInUse == &generator && generator.Ready();
}

void VkRenderer::ReadFinishedFrame(PerFrame& frame) {
    vk::Context& c = *ctx_;
    captures.Answer(c, uint32_t(&frame - frames));
    std::vector<TargetReadback> requests = std::move(frame.targetReadbacks);
    frame.targetReadbacks.clear();
    for (TargetReadback& r : requests) {
        std::vector<uint8_t> pixels;
        if (r.buffer.mapped) {
            c.InvalidateBuffer(r.buffer);
            pixels = vk::RgbFromFourBytes(static_cast<const uint8_t*>(r.buffer.mapped), r.width, r.height, r.blueFirst);
        }
        DeferDestroy(r.buffer);
        if (r.callback) r.callback(pixels, r.width, r.height);
    }
    if (frame.exposurePending) {
        frame.exposurePending = false;
        c.InvalidateBuffer(frame.exposureReadback);
        float value = 1.0f;
        std::memcpy(&value, frame.exposureReadback.mapped, sizeof value);
        post.Exposure().TakeReadBack(value);
    }
    if (frame.skyPending) {
        frame.skyPending = false;
        c.InvalidateBuffer(frame.skyReadback);
        environment.ReadSkyLevel(frame.skyReadback.mapped);
    }
}

void VkRenderer::SetUpView(FrameSetup& f, ViewSetup& v, Scene& scene, const Camera* cameras, int count) {
    const Camera& camera = cameras[0];
    v.rooms = Rooms::Update(scene, camera, f.render.aspect);
    v.view = camera.ViewMatrix();
    v.projection = camera.ProjectionMatrix(f.render.aspect);
    v.viewProj = v.projection * v.view;
    v.jitteredProjection = v.projection;
    if (options.taa) {
        const vk::Jitter j = temporal.NextJitter(v.projection, f.render.width, f.render.height, f.upscalerRuns,
                                                 f.outputSize.width);
        v.jitteredProjection = j.projection;
        v.jitterPixels = j.pixels;
        v.jitterUv = j.uv;
    }
    v.viewProjJittered = v.jitteredProjection * v.view;
    // A cut also drops last frame's depth pyramid: the occlusion test would read another view,
    // and in a two-view frame the right eye's histories.
    if (temporal.FollowCamera(camera)) {
        gpuCull.ForgetPyramid();
        if (count == 2) temporal.ForgetOtherEye();
    }
    if (output.image) {
        const int eyes = count == 2 ? 2 : 1;
        for (int e = 0; e < eyes; ++e) {
            const glm::mat4 p = e == 0 ? v.projection : cameras[1].ProjectionMatrix(f.render.aspect);
            shadingRates.SetLensCentre(count == 2 ? e : int(eyeIndex & 1),
                                       {(1.0f - p[2][0]) * 0.5f, (1.0f + p[2][1]) * 0.5f});
        }
    }
    if (ctx_->densityMap) shadingRates.UpdateDensity(renderSize, options.foveation);
    FrustumPlanes(v.viewProj, v.planes);
    v.rightViewProj = v.viewProj;
    v.twoViews = count == 2;
    if (count == 2) {
        v.rightView = cameras[1].ViewMatrix();
        v.rightProjection = cameras[1].ProjectionMatrix(f.render.aspect);
        v.rightViewProj = v.rightProjection * v.rightView;
        // The jitter is a shift in clip space: the right eye is drawn with the left eye's.
        v.rightViewProjJittered = v.jitteredProjection * glm::inverse(v.projection) * v.rightViewProj;
        FrustumPlanes(v.rightViewProj, v.rightPlanes);
    }
    f.depthOfField = options.dof && !camera.orthographic;
}

void VkRenderer::LightTheSky(FrameSetup& f, ViewSetup& v, Scene& scene) {
    const WorldSettings& world = scene.environment;
    GatherLamps(scene, v);
    PlanLampShadows();
    if (v.hasSun) {
        v.skySunDirection = -v.sunDirection;
        v.skySunColor = v.sunColor;
    } else {
        const float length = glm::length(world.sky_sun_dir);
        v.skySunDirection = length > 0.0f ? world.sky_sun_dir / length : glm::normalize(glm::vec3(0.4f, 0.7f, 0.6f));
        v.skySunColor = glm::vec3(3.0f);
    }
    PerFrame& slot = frames[ctx_->frameIndex];
    environment.Update(f.cmd, world, v.skySunDirection, v.skySunColor,
                       {&pipelines.atmosphere, layouts.atmospherePipeline, &slot.skyReadback, &slot.skyPending});
    if (v.hasSun && world.sky_physical) v.sunColor *= SunTransmittance(world, -v.sunDirection);
    const float boost = std::clamp(world.sky_boost, 0.0f, 1.0f);
    float ambient = world.ambient;
    if (!world.sky_texture.empty() || world.sky_physical) {
        v.skyBrightness = (6.0f * boost + 1.0f) * world.sky_strength;
        ambient = world.sky_strength * world.ambient / 0.6f;
    } else {
        v.skyBrightness = std::max(0.2f, ambient) * 1.2f * (6.0f * boost + 1.0f);
    }
    environmentStrength = (4.0f * boost + 1.0f) * ambient;
    f.depthOfField = f.depthOfField && vk::DepthOfFieldRuns(true, world.dof, false, world.dof_focus, world.dof_fstop);
    rtInputs.sunDirection = v.skySunDirection;
    rtInputs.sunColor = v.hasSun ? v.sunColor : glm::vec3(0.0f);
    rtInputs.sunAngle = v.hasSun ? v.sunAngle : 0.0f;
    rtInputs.skyBrightness = v.skyBrightness;
    rtInputs.environmentStrength = environmentStrength;
}

void VkRenderer::RecordPasses(FrameSetup& f, ViewSetup& v, Scene& scene, const Camera* cameras, int count) {
    PrepareFrameData(f, v, scene, cameras, count);
    RecordShadowPasses(f, v, cameras[0]);
    RecordScenePasses(f, v, scene, cameras, count);
    RecordAfterScene(f, v, scene, cameras, count);
}

void VkRenderer::HandOffToCompute(FrameSetup& f) {
    if (ctx_->asyncCompute) f.cmd = ctx_->SplitGraphics();
}

void VkRenderer::PrepareFrameData(FrameSetup& f, ViewSetup& v, Scene& scene, const Camera* cameras, int count) {
    vk::Context& c = *ctx_;
    VkCommandBuffer cmd = f.cmd;
    rtInputs.cameraPosition = cameras[0].position;
    GatherDraws(scene, v, cameras[0], count);
    UpdateProbes(cmd, v, scene, cameras[0], count);
    UploadDrawData(cmd);
    VtDecals(scene, VirtualTextureOn() && options.decals);
    UpdateVirtualShadows(f, v, cameras[0], count);
    shadows.UploadLampMatrices(*ctx_, frames[ctx_->frameIndex].lampMatrices, f.virtualShadows);
    rayTracing.sunShadowsThisFrame =
        count == 1 && traces.SunShadowsTraced(TraceNeeds(), v.hasSun && v.sunCastsShadows, cameras[0]);
    stats.rt_shadows = rayTracing.sunShadowsThisFrame;
    WriteFrameBlock(f, v, scene, cameras, count);
    // The same switches as the passes that read them (the skin's blur, DrawReflections).
    f.skinScatters = frameBlock.materialFlags.x > 0.5f && DrawnMaterialScatters();
    f.reflectionInputsRead = f.skinScatters || f.reflections;
    SimulateParticles(cmd, scene, cameras[0].position);
    c.Timestamp("particles + fluids");
    // Buffers grow while no pass has bound the frame's sets; then the held-back writes go in.
    UploadDrawBuffersAndCull(cmd);
    FlushFrameSetWrites(*f.frame);
    // The bake binds the frame's scene set, so it comes once the set's writes are in.
    UpdateVt(cmd, VirtualTextureOn(), cameras[0],
             2.0f * cameras[0].HalfExtentAt(1.0f, f.render.aspect).y / float(std::max(f.render.height, 1u)));
    c.Timestamp("virtual texture");
}

void VkRenderer::RecordShadowPasses(FrameSetup& f, ViewSetup& v, const Camera& camera) {
    vk::Context& c = *ctx_;
    VkCommandBuffer cmd = f.cmd;
    CullLamps(cmd, v, camera, f.render.aspect);
    f.shadows = v.hasSun && v.sunCastsShadows ? PlanSunCascades() : vk::ShadowFrame{};
    CullOnGpu(f, v, camera);
    c.Timestamp("shadow culling");
    const vk::ShadowDraws shadowDraws = LentToShadows();
    if (v.hasSun && v.sunCastsShadows) {
        shadows.DrawSunCascades(cmd, f.shadows, start.cascades, shadowDraws);
        c.Timestamp("sun cascades");
    }
    if (shadows.DrawLampShadows(cmd, shadowDraws, frameCounter)) c.Timestamp("lamp shadows");
    BuildCameraList(v);
    c.Timestamp(DrawVirtualShadowPages(cmd) ? "virtual shadows" : "shadows");
}

void VkRenderer::RecordScenePasses(FrameSetup& f, ViewSetup& v, Scene& scene, const Camera* cameras, int count) {
    vk::Context& c = *ctx_;
    // Both eyes in one scene pass, or the eye image graded by the scene shaders: that set of
    // pipelines stands in for the scene passes.
    const bool twoViewPass = count == 2 && UseMultiview(scene);
    f.gradedInPass = ChooseGradeInPass(f, scene, count, twoViewPass);
    SceneSet* swapped = f.gradedInPass ? pass_grading.set : twoViewPass ? sceneSets.Multiview() : nullptr;
    if (swapped)
        sceneSets.Swap(pipelines, *swapped, f.gradedInPass ? 2 + (count == 2 ? 1 : 0) : 1, f.gradedInPass ? output.srgbFormat : 0);
    sceneViewMask = twoViewPass ? 3u : 0u;
    DepthPrepassAndAo(f.cmd, v, f.culling);
    TraceShadows(f.cmd, scene, v, cameras[0]);
    if (!MarkVirtualShadowPages(f.cmd, v, cameras[0])) c.Timestamp("depth pre-pass + AO");
    // The asynchronous compute hand-offs: the rest of the frame records into what they return.
    HandOffToCompute(f);
    if (warp.colorImage && warp.width && warp.height) {
        DrawSpaceWarp(f.cmd);
        c.Timestamp("SpaceWarp");
    }
    if (f.mirror.on && DrawMirror(f.cmd)) c.Timestamp("mirror");
    PrepareShadingRates(f, f.cmd, scene.environment);
    HandOffToCompute(f);
    fluidSurfaces.SetView({v.view, v.jitteredProjection, cameras[0].orthographic, v.hasSun, v.sunDirection, v.sunColor});
    DrawScene(f.cmd, f, cameras[0], !Skipped("sky"), !Skipped("blend"), !Skipped("particles"));
    c.Timestamp("sky + opaque");
    vt.CopyFeedback(f.cmd);
    DrawTransparent(f.cmd);
    c.Timestamp("transparent + particles");
    if (swapped) sceneSets.Swap(pipelines, *swapped, 0, 0);
    sceneViewMask = 0;
    if (f.skinScatters &&
        effects.Subsurface(f.cmd, frameTargets.Current(), frameTargets.Formats().hdr, v.projection, cameras[0]))
        c.Timestamp("subsurface");
}

void VkRenderer::RecordAfterScene(FrameSetup& f, ViewSetup& v, Scene& scene, const Camera* cameras, int count) {
    vk::Context& c = *ctx_;
    VkCommandBuffer cmd = f.cmd;
    scenePicture = nullptr;
    if (count == 2) {
        FinishEyes(f, v, scene, cameras);
        c.Timestamp("eyes: reflections + fog + TAA + motion blur + DOF + post");
    } else {
        if (f.reflections) {
            DrawReflections(cmd, scene, v, cameras[0], f.render.aspect, vk::ViewImagesOf(frameTargets.Current(), 0));
            c.Timestamp("reflections");
        }
        if (f.volumetricFog) {
            DrawVolumetricFog(cmd, scene.environment, vk::ViewImagesOf(frameTargets.Current(), 0));
            c.Timestamp("volumetric fog");
        }
        ResolveTemporal(f, v, cameras[0], count);
        const vk::ViewImages view = vk::ViewImagesOf(frameTargets.Current(), 0);
        const vk::LensInputs lens{taaPicture, &options, &scene.environment, &cameras[0], f.depthOfField, f.dt,
                                  frameCounter, &view, false};
        taaPicture = effects.MotionBlurAndDof(cmd, frameTargets.Current(), lens);
        RunPostChains(f, scene, count);
        c.Timestamp("motion blur + DOF");
    }
    if (f.dlssFrameGeneration || f.fsrFrameGeneration) {
        vk::UpscalePasses::CopyHudless(cmd, c, frameTargets.Current().hudless);
        if (f.dlssFrameGeneration && !output.image)
            vk::UpscalePasses::DlssFrameGeneration(cmd, frameTargets.Current(), UpscaleViewOf(f, v, cameras[0]), true, true);
        c.Timestamp("HUD-less copy");
    }
}

// What follows the main scene pass before the subsurface pass: the particles' own pass, which
// reads the finished depth (with MSAA they were in the main pass), the liquid surfaces after
// them, and the one-shot readback of the scene targets.
void VkRenderer::DrawTransparent(VkCommandBuffer cmd) {
    if (!Skipped("particles")) {
        if (ctx_->sceneSamples <= 1) DrawParticlePass(cmd);
        DrawFluidSurfaces(cmd);
    }
    if (sceneReadbackRequest) ReadBackSceneTargets(cmd);
}

void VkRenderer::SimulateParticles(VkCommandBuffer cmd, Scene& scene, const glm::vec3& camera) {
    const Pipelines& p = pipelines;
    vk::ParticleSimulation in{&frames[ctx_->frameIndex], &scene, camera, int64_t(frameCounter), &p.particleSim,
                              &p.particleKeys, &p.particleSort, &p.ribbons, &p.additiveRibbons, layouts.particle,
                              layouts.particlePipeline, &fluidPass};
    stats.particles += int32_t(std::min<int64_t>(particlePass.Simulate(cmd, in), 0x7FFFFFFF));
}

void VkRenderer::DrawFluidSurfaces(VkCommandBuffer cmd) {
    vk::FrameTargets& t = frameTargets.Current();
    if (!pass_grading.fluid_surfaces || pass_grading.on || sceneViewMask != 0 || t.views != 1 || !t.normalMotion.image) return;
    if (!vk::FluidSurfacePass::AnyDrawn(particlePass.Frame())) return;
    if (!frameTargets.EnsureFluid({t.sceneColor.width, t.sceneColor.height})) return;
    PerFrame& frame = frames[ctx_->frameIndex];
    FlushFrameSetWrites(frame);
    const Pipelines& p = pipelines;
    const vk::FluidSurfaceInputs in{p.fluidSplat,        p.fluidSplatAmounts,   p.fluidSmooth,
                                    p.fluidSurface,      layouts.scenePipeline, layouts.postPipeline,
                                    samplers.clamped,    samplers.environment,  &t,
                                    frame.sceneSets[0],  environment.Map().view, environment.Sh()[0],
                                    environmentStrength, &particlePass.Frame()};
    const int drawn = fluidSurfaces.Record(cmd, in);
    stats.draws += 7 * drawn;
    stats.fluid_surfaces += drawn;
}

vk::ScreenTraceNeeds VkRenderer::TraceNeeds() const {
    vk::ScreenTraceNeeds needs;
    needs.options = &options;
    needs.targets = &frameTargets.Current();
    // The masks are traced from one depth a pixel: the pre-pass's, or with MSAA the one-sample
    // pre-pass the ambient occlusion draws.
    needs.depthDrawn = PrepassRuns() || AoPrepassRuns();
    needs.vertexLamps = start.vertex_lamps;
    needs.denoiser = ctx_->singleTarget ? nullptr : &pipelines.reflectionDenoise;
    return needs;
}

vk::ScreenTraceView VkRenderer::TraceView(VkExtent2D size, const glm::mat4& viewProj, const Camera& camera) const {
    vk::ScreenTraceView view;
    view.targets = &frameTargets.Current();
    view.size = size;
    view.invViewProj = glm::inverse(viewProj);
    view.cameraPosition = camera.position;
    view.frame = frameCounter;
    view.light = &rtInputs;
    return view;
}

void VkRenderer::TraceShadows(VkCommandBuffer cmd, Scene& scene, const ViewSetup& v, const Camera& camera) {
    if (!prepassDrawn || (!rayTracing.sunShadowsThisFrame && rayTracing.tracedLamps <= 0)) return;
    const vk::Image& depth = frameTargets.Current().depth;
    const vk::ScreenTraceView view = TraceView({depth.width, depth.height}, v.viewProjJittered, camera);
    if (rayTracing.sunShadowsThisFrame) traces.TraceSunShadows(cmd, scene, view);
    if (rayTracing.tracedLamps > 0)
        traces.TraceLampShadows(cmd, scene, view, frames[ctx_->frameIndex].lights.buffer,
                                int32_t(lampRecords.size()));
}

void VkRenderer::UpdateProbes(VkCommandBuffer cmd, const ViewSetup& v, Scene& scene, const Camera& camera, int count) {
    vk::Context& c = *ctx_;
    gi.Skip();
    if (!options.gi || options.path_tracing || camera.orthographic) return;
    // The probes go on the frame's second command buffer, which runs after the depth pre-pass,
    // unless the traced shadows read the ray scene before that.
    const vk::ScreenTraceNeeds needs = TraceNeeds();
    const bool shadowsTraced = (count == 1 && traces.SunShadowsTraced(needs, v.hasSun && v.sunCastsShadows, camera)) ||
                               traces.LampShadowsTraced(needs, camera);
    const VkCommandBuffer giCmd = shadowsTraced ? VK_NULL_HANDLE : c.FrameCommands();
    UpdateGi(giCmd ? giCmd : cmd, scene, rtInputs, giCmd != VK_NULL_HANDLE);
    c.Timestamp("GI probes");
    if (!gi.Ran() || gi.OwnCommands()) return;
    RayTracingGpu::Frame& f = rayTracing.frames[c.frameIndex];
    gi.RecordFloors(cmd, rayTracing.hardware && f.top.handle,
                    [this, &f](VkCommandBuffer b) { accels.BuildTopLevelFloor(b, rayTracing, f); });
}

vk::UpscaleView VkRenderer::UpscaleViewOf(const FrameSetup& f, const ViewSetup& v, const Camera& camera) const {
    vk::UpscaleView view;
    view.render = {f.render.width, f.render.height};
    view.output = f.outputSize;
    view.renderScale = f.render.scale;
    view.dt = f.dt;
    view.jitterPixels = v.jitterPixels;
    view.projection = v.projection;
    view.viewProj = v.viewProj;
    view.previousViewProj = temporal.PreviousViewProj(v.viewProj);
    view.camera = &camera;
    view.upscalerHistory = temporal.Histories().upscaler;
    view.taaHistory = temporal.Histories().taa;
    view.mode = upscalerMode;
    view.sharpness = options.sharpness;
    return view;
}

void VkRenderer::ResolveTemporal(FrameSetup& f, const ViewSetup& v, const Camera& camera, int count) {
    vk::Context& c = *ctx_;
    vk::FrameTargets& t = frameTargets.Current();
    bool upscaled = false;
    taaPicture = nullptr;
    if (f.upscalerRuns || f.dlssFrameGeneration || f.fsrFrameGeneration)
        temporal.CopyMotionVectors(f.cmd, t.normalMotion, t.motionVectors);
    // The history is left as it was when the upscaler has no images to work in.
    if (f.upscalerRuns && t.upscaled.image && t.motionVectors.image) {
        upscaled = upscaling.Upscale(f.cmd, UpscaleViewOf(f, v, camera), t, ScenePicture());
        temporal.Histories().upscaler = upscaled;
        if (upscaled) taaPicture = &t.upscaled;
    }
    if (upscaled) c.Timestamp(upscalerMode == 3 ? "DLSS" : upscalerMode == 2 ? "XeSS" : "FSR");
    if (f.fsrFrameGeneration) {
        if (!upscaling.FrameGenerationInputs(f.cmd, UpscaleViewOf(f, v, camera), t))
            stats.frame_generation = false;
        c.Timestamp("frame generation");
    }
    const bool dlssGenerates =
        !output.image &&
        vk::UpscalePasses::DlssFrameGeneration(f.cmd, t, UpscaleViewOf(f, v, camera), f.dlssFrameGeneration, false);
    if (!dlssGenerates && f.dlssFrameGeneration) stats.frame_generation = false;
    // A two-view frame resolves each eye in turn (FinishEyes).
    if (options.taa && !upscaled && count == 1)
        taaPicture = temporal.Resolve(f.cmd, t.history,
                                      {&ScenePicture(), &t.normalMotion, &t.depth, v.jitterUv});
    else
        temporal.Histories().taa = false;
    c.Timestamp("TAA");
}

// Each eye in turn on its own layers: its reflections and fog, TAA, motion blur and depth of
// field and its post chain, the eye's record loaded as the output. Both eyes focus where the
// left eye's focus pass puts the focus this frame.
void VkRenderer::FinishEyes(FrameSetup& f, const ViewSetup& v, Scene& scene, const Camera* cameras) {
    if (f.gradedInPass) return;
    const Target saved = output;
    const float sharpen = SharpeningOf(f);
    for (int eye = 0; eye < 2; ++eye) {
        const vk::ViewImages in = vk::ViewImagesOf(frameTargets.Current(), eye);
        scenePicture = nullptr;
        if (f.reflections) DrawReflections(f.cmd, scene, v, cameras[eye], f.render.aspect, in);
        if (f.volumetricFog) DrawVolumetricFog(f.cmd, scene.environment, in);
        const vk::Image* resolved = ResolveEye(f, v, in);
        const vk::Image* shown = resolved ? resolved : scenePicture ? scenePicture : &in.sceneColor;
        if (resolved) {
            const vk::LensInputs lens{resolved, &options, &scene.environment, &cameras[eye], f.depthOfField, f.dt,
                                      frameCounter, &in, eye == 1};
            shown = effects.MotionBlurAndDof(f.cmd, frameTargets.Current(), lens);
        }
        output = eyes[eye];
        PostChain(f.cmd, {shown->image, shown->view, shown->width, shown->height}, scene.environment,
                  eye == 0 ? f.dt : 0.0f, resolved ? sharpen : 0.0f);
    }
    output = saved;
    scenePicture = nullptr;
    taaPicture = nullptr;
}

// One eye's TAA: the left eye's into the view's history pair, the right's into the other pair
// with its own half of the histories. Null when TAA is off or can't run (the eye's history is
// then dropped).
const vk::Image* VkRenderer::ResolveEye(FrameSetup& f, const ViewSetup& v, const vk::ViewImages& in) {
    FrameTargets& t = frameTargets.Current();
    if (!options.taa) {
        if (in.eye == 0) temporal.Histories().taa = false;
        else temporal.ForgetOtherEyeTaa();
        return nullptr;
    }
    const vk::Image& picture = scenePicture ? *scenePicture : in.sceneColor;
    const vk::TaaInputs inputs{&picture, &in.normalMotion, &in.depth, v.jitterUv};
    const vk::Image* resolved = in.eye == 0 ? temporal.Resolve(f.cmd, t.history, inputs)
                                            : temporal.ResolveOtherEye(f.cmd, t.otherHistory, inputs);
    ctx_->Timestamp("TAA");
    return resolved;
}

void VkRenderer::PrepareShadingRates(FrameSetup& f, VkCommandBuffer cmd, const WorldSettings& world) {
    vk::Context& c = *ctx_;
    vk::ShadingRateInputs in;
    // From one view's history: a two-view frame's eyes take none.
    in.wanted = options.vrs && options.taa && temporal.Histories().taa && !f.upscalerRuns && !f.render.scaled &&
                !f.twoViews;
    in.slot = uint32_t(c.frameIndex) % kFramesInFlight;
    in.pool = f.frame->pool;
    in.extent = {f.render.width, f.render.height};
    in.history = frameTargets.Current().history[temporal.View().taaHistory].view;
    in.normalMotion = frameTargets.Current().normalMotion.view;
    in.adapted = (post.Exposure().Ready() ? post.Exposure().Adapted() : textures.Table().images[0]).view;
    in.clamped = samplers.clamped;
    in.nearest = samplers.nearest;
    in.exposure = world.exposure;
    in.threshold = options.vrs_threshold;
    in.autoExposure = world.auto_exposure;
    in.foveation = options.foveation;
    in.eyeTarget = output.image != VK_NULL_HANDLE;
    in.eye = eyeIndex;
    f.shadingRates = shadingRates.Update(cmd, in);
    if (f.shadingRates.prepared) {
        c.Timestamp("shading rates");
        stats.vrs_saved = f.shadingRates.saved;
    }
    stats.vrs = f.shadingRates.prepared;
    stats.vrs_supported = f.shadingRates.supported;
    stats.foveation = f.shadingRates.foveation;
}

// The post chain's sharpening after TAA: none without it or after an upscaler.
float VkRenderer::SharpeningOf(const FrameSetup& f) const {
    if (!options.taa || f.upscalerRuns) return 0.0f;
    return std::min(0.6f, (1.0f - f.render.scale) * 0.6f + options.sharpness);
}

void VkRenderer::RunPostChains(FrameSetup& f, const Scene& scene, int count) {
    if (f.gradedInPass) return;
    // A two-view frame runs the chain per eye (FinishEyes).
    if (count == 2) return;
    const WorldSettings& world = scene.environment;
    const float sharpen = SharpeningOf(f);
    const vk::Image& shown = taaPicture ? *taaPicture : ScenePicture();
    const Picture picture{shown.image, shown.view, shown.width, shown.height};
    PostChain(f.cmd, picture, world, f.dt, sharpen);
}

void VkRenderer::FinishFrame(FrameSetup& f, const ViewSetup& v, bool keepViewProj) {
    ctx_->FlushBuffer(f.frame->instances);
    if (keepViewProj) temporal.KeepViewProj(v.viewProj);
    if (keepViewProj && v.twoViews) temporal.KeepOtherEyeViewProj(v.rightViewProj);
    const float ms =
        std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - f.start).count();
    cpuFrameMs = cpuFrameMs > 0.0f ? 0.95f * cpuFrameMs + 0.05f * ms : ms;
    stats.render_cpu_ms = cpuFrameMs;
}

// Every effect draws each eye of a two-view frame on its own layers: only the path tracer, which
// traces one view, keeps the eyes apart.
bool VkRenderer::UseMultiview(const Scene&) {
    if (!ctx_ || !options.multiview || !ctx_->multiview || sceneSets.MultiviewFailed()) return false;
    if (options.path_tracing) return false;
    return sceneSets.Multiview() != nullptr;
}

bool VkRenderer::GradeInPassDisabled() {
    static const bool disabled = vk::GradeInPassDisabledBy(vk::ProcessEnv);
    return disabled;
}

bool VkRenderer::EnsureGradedPipelines(bool bothEyes, uint32_t format) {
    pass_grading.set = ctx_ && format != 0 ? sceneSets.Graded(bothEyes, format) : nullptr;
    return pass_grading.set != nullptr;
}

bool VkRenderer::FluidSurfacesDrawn(int count) const {
    // The surface writes the normal-and-motion target, which single-target devices don't have.
    if (!options.fluid_surfaces || count != 1 || ctx_->singleTarget) return false;
    const bool drawn = std::any_of(particlePass.Frame().draws.begin(), particlePass.Frame().draws.end(), [](const ParticleDraw& d) {
        return !d.ribbon && d.count > 0 && d.emitter && d.emitter->fluid && d.emitter->fluid_surface;
    });
    // The pipelines are read (waited for while they are made) only for a frame with a surface.
    return drawn && pipelines.fluidSplat && pipelines.fluidSplatAmounts && pipelines.fluidSmooth && pipelines.fluidSurface;
}

bool VkRenderer::ChooseGradeInPass(const FrameSetup& f, const Scene& scene, int count, bool bothEyesInOnePass) {
    const WorldSettings& world = scene.environment;
    vk::GradeInPassFacts facts;
    facts.setting = options.grade_in_pass;
    facts.disabled = GradeInPassDisabled();
    facts.singleTarget = ctx_->singleTarget;
    facts.outputTarget = output.image && (count == 1 || (eyes[1].image && bothEyesInOnePass));
    facts.taa = options.taa;
    facts.upscaler = f.upscalerRuns;
    facts.frameGeneration = f.dlssFrameGeneration || f.fsrFrameGeneration;
    facts.volumetricFog = f.volumetricFog;
    facts.reflections = f.reflections;
    facts.depthOfField = f.depthOfField;
    facts.bloom = options.bloom && world.bloom > 0.0f;
    facts.autoExposure = world.auto_exposure;
    facts.gradingTable = grading.Loaded();
    facts.fluidSurface = pass_grading.fluid_surfaces = FluidSurfacesDrawn(count);
    facts.colourFilter = !vk::ColourFilterIsIdentity(options.colour_filter);
    glm::vec4 glitch(0.0f);
    glm::vec2 seed(0.0f);
    GlitchParams(world, options.reduce_flashing, glitch, seed);
    facts.glitch = glitch.x > 0.0f;
    facts.glassInView = GlassInView();
    facts.debugView = options.debug_view;
    facts.scaled = f.render.width != f.outputSize.width || f.render.height != f.outputSize.height;
    const bool bothEyes = count == 2;
    pass_grading.on = vk::GradeInPass(facts, [&] { return EnsureGradedPipelines(bothEyes, output.srgbFormat); });
    if (!pass_grading.on) pass_grading.set = nullptr;
    stats.graded = pass_grading.on;
    stats.half = ctx_->lean && ctx_->halfFloats;
    return pass_grading.on;
}

} // namespace kx
