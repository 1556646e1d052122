// The catalogue Init builds (each pipeline made by vk/PipelineMaker.h), with the checks that
// decide whether the renderer can start.
#include <algorithm>
#include <functional>
#include <set>

#include "base/Log.h"
#include "vk/PipelineBatch.h"
#include "vk/SceneDefines.h"
#include "vk/VkRenderer.h"

namespace kx {

namespace {

// "vk_mesh.frag (KX_SOLID KX_EXTRAS)": a program and the names its variant defines, for the log.
std::string PipelineName(const std::string& program, const std::string& defines) {
    std::string names;
    for (size_t at = defines.find("#define "); at != std::string::npos; at = defines.find("#define ", at)) {
        at += 8;
        const size_t end = defines.find_first_of(" \n", at);
        names += (names.empty() ? "" : " ") + defines.substr(at, end == std::string::npos ? end : end - at);
    }
    return names.empty() ? program : program + " (" + names + ")";
}

// A full-screen or compute pipeline of the catalogue queued on the batch.
void QueueFullscreen(VkRenderer& r, vk::PipelineBatch& batch, vk::PendingPipeline* slot, std::string fragment,
                     VkFormat format, int32_t blend, bool glSource) {
    std::string name = fragment;
    const vk::PipelineDesc desc = vk::PipelineMaker::FullscreenDesc(format, blend, glSource);
    batch.Add(
        slot, [&r, fragment, format, blend, glSource] { return r.pipeline_maker.MakeFullscreen(fragment, format, blend, glSource); },
        std::move(name), [&r, fragment, desc] { return r.pipeline_maker.ProgramsCompile("vk_fullscreen.vert", fragment, desc); });
}

void QueueCompute(VkRenderer& r, vk::PipelineBatch& batch, vk::PendingPipeline* slot, std::string name, bool glSource,
                  VkPipelineLayout layout) {
    std::string shown = name;
    batch.Add(
        slot, [&r, name, glSource, layout] { return r.pipeline_maker.MakeCompute(name, glSource, layout, nullptr); },
        std::move(shown), [&r, name, glSource] { return r.pipeline_maker.ComputeCompiles(name, glSource); });
}

} // namespace


vk::SceneDescs VkRenderer::SceneDescs() const {
    return {frameTargets.Formats().sceneColor, frameTargets.Formats().depth, int32_t(ctx_->sceneSamples)};
}

// ---- the catalogue

namespace {

void MakeLampCullLayout(VkRenderer& r, vk::Context& c) {
    r.layouts.lampCull = VK_NULL_HANDLE;
    VkDescriptorSetLayoutBinding b[2] = {
        {0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr}};
    VkDescriptorSetLayoutCreateInfo li{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    li.bindingCount = 2;
    li.pBindings = b;
    if (vkCreateDescriptorSetLayout(c.device, &li, nullptr, &r.layouts.lampCull) != VK_SUCCESS)
        r.layouts.lampCull = VK_NULL_HANDLE;
    r.layouts.lampCullPipeline = c.CreatePipelineLayout({r.layouts.lampCull}, 32);
}

// The fluid surface: the splat into the nearest depth and into thickness and motion, its
// smoothing, and the shading.
void QueueFluidSurfacePipelines(VkRenderer& r, vk::PipelineBatch& batch) {
    vk::Pipelines& p = r.pipelines;
    vk::PipelineDesc nearest;
    nearest.colorFormats = {VK_FORMAT_R32_SFLOAT};
    nearest.depthFormat = r.frameTargets.Formats().depth;
    nearest.depthTest = true;
    nearest.blend = 5;
    nearest.defines = "#define KX_SPLAT_NEAREST 1\n";
    vk::PipelineDesc amounts = nearest;
    amounts.colorFormats = {VK_FORMAT_R16_SFLOAT, VK_FORMAT_R16G16B16A16_SFLOAT};
    amounts.blend = 6;
    amounts.defines.clear();
    const std::string sv = "vk_fluid_splat.vert", sf = "vk_fluid_splat.frag";
    r.QueuePipeline(batch, &p.fluidSplat, sv, sf, nearest, r.layouts.scenePipeline);
    r.QueuePipeline(batch, &p.fluidSplatAmounts, sv, sf, amounts, r.layouts.scenePipeline);
    QueueFullscreen(r, batch, &p.fluidSmooth, "fluid_smooth.frag", VK_FORMAT_R32G32_SFLOAT, 0, true);
    vk::PipelineDesc surface;
    surface.colorFormats = {VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R16G16B16A16_SFLOAT};
    surface.writeMasks = {0xF, 0xC};
    surface.depthFormat = r.frameTargets.Formats().depth;
    surface.depthTest = surface.depthWrite = true;
    surface.blend = 1;
    surface.fragmentGlSource = true;
    r.QueuePipeline(batch, &p.fluidSurface, "vk_fullscreen.vert", "fluid_surface.frag", surface, r.layouts.postPipeline);
}

// The lit mesh program's variants go first: each is the longest job of the batch.
void QueueScenePipelines(VkRenderer& r, vk::Context& c, vk::PipelineBatch& batch) {
    vk::Pipelines& p = r.pipelines;
    const VkPipelineLayout scene = r.layouts.scenePipeline;
    const bool msaa = c.sceneSamples > 1;
    const vk::SceneDescs descs = r.SceneDescs();
    const vk::PipelineDesc base = descs.Scene(), transparent = descs.Transparent(), sky = descs.Sky(),
                       depth = descs.DepthOnly();
    vk::PipelineDesc equalDesc = base;
    equalDesc.depthEqual = true;
    const std::string mv = "vk_mesh.vert", mf = "vk_mesh.frag", sf = "vk_shadow.frag";
    const auto q = [&](vk::PendingPipeline* slot, const std::string& first, const std::string& fragment, const vk::PipelineDesc& d,
                       VkPipelineLayout layout) { r.QueuePipeline(batch, slot, first, fragment, d, layout); };

    q(&p.opaque, mv, mf, base, scene);
    q(&p.opaqueSolid, mv, mf, With(base, kSolid), scene);
    q(&p.opaqueExtras, mv, mf, With(base, kExtras), scene);
    q(&p.opaqueSolidExtras, mv, mf, With(base, std::string(kSolid) + kExtras), scene);
    q(&p.opaqueRequest, mv, mf, With(base, kRequest), scene);
    q(&p.opaqueSolidRequest, mv, mf, With(base, std::string(kSolid) + kRequest), scene);
    q(&p.blendedExtras, mv, mf, With(transparent, kExtras), scene);
    q(&p.spriteBatch, mv, mf, With(base, kSprites), scene);
    q(&p.blendedSpriteBatch, mv, mf, With(transparent, kSprites), scene);
    vk::PipelineDesc transparentDepth = With(transparent, kExtras);
    transparentDepth.depthWrite = true;
    q(&p.blendedExtrasDepth, mv, mf, transparentDepth, scene);
    q(&p.equal, mv, mf, With(equalDesc, kSolid), scene);
    q(&p.equalExtras, mv, mf, With(equalDesc, std::string(kSolid) + kExtras), scene);
    q(&p.equalRequest, mv, mf, With(equalDesc, std::string(kSolid) + kRequest), scene);
    // Virtual geometry by mesh shaders, where the device and the shading path allow it.
    const bool meshShaders = r.layouts.meshPipeline && !c.lean && !c.singleTarget;
    vk::PipelineDesc caster = descs.ShadowCaster(), pre = descs.DepthOnly(), opaque = base;
    caster.meshShader = pre.meshShader = opaque.meshShader = true;
    caster.vertexInput = pre.vertexInput = opaque.vertexInput = false;
    if (meshShaders) q(&p.vgOpaque, "vk_vg.mesh", mf, opaque, r.layouts.meshPipeline);
    if (msaa) {
        vk::PipelineDesc one = base;
        one.samples = 1;
        q(&p.opaqueOneSample, mv, mf, one, scene);
        q(&p.opaqueSolidOneSample, mv, mf, With(one, kSolid), scene);
    }

    q(&p.sky, "vk_fullscreen.vert", "vk_sky.frag", With(sky, "#define KX_FAR 1\n"), scene);
    q(&p.prepass, mv, sf, With(depth, kSolid), scene);
    q(&p.prepassCutout, mv, sf, With(depth, kCutout), scene);
    q(&p.shadowCaster, mv, sf, descs.ShadowCaster(), scene);
    if (meshShaders) {
        q(&p.vgShadowCaster, "vk_vg.mesh", sf, With(caster, kDepthOnly), r.layouts.meshPipeline);
        q(&p.vgPrepass, "vk_vg.mesh", sf, With(pre, std::string(kSolid) + kDepthOnly), r.layouts.meshPipeline);
    }

    const vk::PipelineDesc particles = descs.Particles();
    vk::PipelineDesc additive = particles;
    additive.blend = 2;
    q(&p.particles, "vk_particle.vert", "vk_particle.frag", particles, scene);
    q(&p.ribbons, "vk_ribbon.vert", "vk_particle.frag", particles, scene);
    q(&p.additiveParticles, "vk_particle.vert", "vk_particle.frag", additive, scene);
    q(&p.additiveRibbons, "vk_ribbon.vert", "vk_particle.frag", additive, scene);

    if (msaa) {
        vk::PipelineDesc prepassDesc = base;
        prepassDesc.writeMasks.assign(prepassDesc.colorFormats.size(), 0u);   // depth alone, every target kept
        prepassDesc.shadingRate = false;
        q(&p.msaaPrepass, mv, sf, With(prepassDesc, kSolid), scene);
        q(&p.msaaPrepassCutout, mv, sf, With(prepassDesc, kCutout), scene);
        if (meshShaders) {
            vk::PipelineDesc vg = With(prepassDesc, std::string(kSolid) + kDepthOnly);
            vg.meshShader = true;
            vg.vertexInput = false;
            q(&p.vgMsaaPrepass, "vk_vg.mesh", sf, vg, r.layouts.meshPipeline);
        }
        vk::PipelineDesc skyOne = With(sky, "#define KX_FAR 1\n");
        skyOne.samples = 1;
        q(&p.skyOneSample, "vk_fullscreen.vert", "vk_sky.frag", skyOne, scene);
    }
}

// Whether a catalogue pipeline is made or will be (vk::PipelineBatch::Usable).
using UsableTest = std::function<bool(const vk::PendingPipeline&)>;

// The cut-out pre-pass goes when an equal-depth pass it needs can't be made (no MSAA).
void DropCutoutPrepassWithoutEqual(VkRenderer& r, vk::Context& c, const UsableTest& usable) {
    vk::Pipelines& p = r.pipelines;
    if (c.sceneSamples > 1 || (usable(p.equal) && usable(p.equalExtras)) || !usable(p.prepassCutout)) return;
    const VkPipeline cutout = p.prepassCutout;
    p.prepassCutout = VK_NULL_HANDLE;
    // Frames in flight may have drawn with it once the start had let them.
    if (cutout) c.Defer([device = c.device, cutout] { vkDestroyPipeline(device, cutout, nullptr); });
}

// What the scene pipelines decide: the cut-out pre-pass, virtual geometry by mesh shaders, and
// whether the renderer can start (judged by `usable`: at the start, whether their programs compile).
bool SettleScenePipelines(VkRenderer& r, vk::Context& c, const UsableTest& usable) {
    vk::Pipelines& p = r.pipelines;
    const bool msaa = c.sceneSamples > 1;
    DropCutoutPrepassWithoutEqual(r, c, usable);
    r.meshShaderFlag = false;
    if (r.layouts.meshPipeline && !c.lean && !c.singleTarget) {
        r.meshShaderFlag = p.vgShadowCaster && p.vgPrepass && p.vgOpaque && (!msaa || p.vgMsaaPrepass);
        if (r.meshShaderFlag)
            Log(LogLevel::Info, "Vulkan: virtual geometry by mesh shaders (VK_EXT_mesh_shader)");
        else
            Log(LogLevel::Warn, "Vulkan: the mesh shader pipelines failed: virtual geometry by indirect draws");
    }
    if (msaa) {
        if (!usable(p.msaaPrepass) || !usable(p.opaqueOneSample) || !usable(p.skyOneSample) ||
            !usable(p.opaqueSolidOneSample) || !usable(p.msaaPrepassCutout) || !usable(p.equal)) {
            Log(LogLevel::Error, "Vulkan: a depth pre-pass or mirror pipeline couldn't be made");
            return false;
        }
    } else {
        r.one_sample_aliases_due = true;
    }
    if (!usable(p.opaqueSolid) || !usable(p.spriteBatch) || !usable(p.blendedSpriteBatch) || !usable(p.opaqueExtras) ||
        !usable(p.opaqueSolidExtras)) {
        Log(LogLevel::Error, "Vulkan: a mesh or sprite pipeline couldn't be made");
        return false;
    }
    return true;
}

void QueueFullscreenPipelines(VkRenderer& r, vk::Context& c, vk::PipelineBatch& batch) {
    vk::Pipelines& p = r.pipelines;
        const VkFormat rgba16 = VK_FORMAT_R16G16B16A16_SFLOAT;
    const auto q = [&](vk::PendingPipeline* slot, const std::string& fragment, VkFormat format, int32_t blend, bool glSource) {
        QueueFullscreen(r, batch, slot, fragment, format, blend, glSource);
    };
    q(&p.tonemap, "vk_tonemap.frag", c.swapchainFormat, 0, false);
    q(&p.tonemapHdr, "vk_tonemap.frag", rgba16, 0, false);
    q(&p.spatialUpscale, "vk_spatial_upscale.frag", c.swapchainFormat, 0, false);
    if (c.hdr10Format) q(&p.hdr10Compose, "vk_hdr_compose.frag", c.hdr10Format, 0, false);
    if (c.scrgbFormat) q(&p.scrgbCompose, "vk_hdr_compose.frag", c.scrgbFormat, 0, false);
    q(&p.eyeToWindow, "vk_mirror.frag", c.swapchainFormat, 0, false);
    q(&p.ssao, "vk_ssao.frag", VK_FORMAT_R8_UNORM, 0, false);
    q(&p.aoBlur, "vk_blur.frag", VK_FORMAT_R8_UNORM, 0, false);
    q(&p.bloomDown, "vk_bloom_down.frag", rgba16, 0, false);
    q(&p.bloomUp, "vk_bloom_up.frag", rgba16, 0, false);
    q(&p.taa, "vk_taa.frag", rgba16, 0, false);
    q(&p.motion, "vk_motion.frag", VK_FORMAT_R16G16_SFLOAT, 0, false);
    q(&p.ssr, "vk_ssr.frag", rgba16, 0, false);
    q(&p.ssrBlur, "ssr_blur.frag", rgba16, 0, true);
    q(&p.ssrComposite, "ssr_composite.frag", rgba16, 0, true);
    q(&p.sss, "sss.frag", rgba16, 0, true);
    q(&p.volumetric, "vk_volumetric.frag", rgba16, 0, false);
    // Spots' cookies are bindless textures: without descriptor indexing the fog goes without.
    if (c.descriptorIndexing) {
        vk::PipelineDesc cookies;
        cookies.colorFormats = {rgba16};
        cookies.defines = "#define KX_COOKIES 1\n";
        r.QueuePipeline(batch, &p.volumetricCookies, "vk_fullscreen.vert", "vk_volumetric.frag", cookies,
                      r.layouts.postPipeline);
    }
    q(&p.fogApply, "volumetric_apply.frag", rgba16, 4, true);
    q(&p.focus, "focus.frag", VK_FORMAT_R32_SFLOAT, 0, true);
    q(&p.dof, "dof.frag", rgba16, 0, true);
    q(&p.dofComposite, "dof_composite.frag", rgba16, 0, true);
    q(&p.motionBlur, "vk_motion_blur.frag", rgba16, 0, false);
    q(&p.luminance, "luminance.frag", VK_FORMAT_R32_SFLOAT, 0, true);
    q(&p.reduce, "vk_reduce.frag", VK_FORMAT_R32_SFLOAT, 0, false);
    q(&p.adapt, "vk_adapt.frag", VK_FORMAT_R32G32_SFLOAT, 0, false);
    vk::PipelineDesc atmosphere;
    atmosphere.colorFormats = {rgba16};
    r.QueuePipeline(batch, &p.atmosphere, "vk_fullscreen.vert", "vk_atmosphere.frag", atmosphere,
                  r.layouts.atmospherePipeline);
}

void QueueComputePipelines(VkRenderer& r, vk::Context& c, vk::PipelineBatch& batch) {
    vk::Pipelines& p = r.pipelines;
    const VkPhysicalDevice gpu = c.physicalDevice;
    QueueCompute(r, batch, &p.particleSim, "particle_sim.comp", true, nullptr);
    QueueCompute(r, batch, &p.particleKeys, "particle_keys.comp", true, nullptr);
    QueueCompute(r, batch, &p.particleSort, "particle_sort.comp", true, nullptr);
    MakeLampCullLayout(r, c);
    QueueCompute(r, batch, &p.lampCull, "vk_lamp_cull.comp", false, r.layouts.lampCullPipeline);
    QueueCompute(r, batch, &p.fluidSim, "fluid_sph.comp", true, nullptr);
    const auto blendable = [gpu](VkFormat f) {
        VkFormatProperties props{};
        vkGetPhysicalDeviceFormatProperties(gpu, f, &props);
        return (props.optimalTilingFeatures & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT) != 0;
    };
    if (blendable(VK_FORMAT_R32_SFLOAT) && blendable(VK_FORMAT_R16_SFLOAT)) QueueFluidSurfacePipelines(r, batch);
    QueueCompute(r, batch, &p.vgCull, "vk_vg_cull.comp", false, r.layouts.vgCullPipeline);
    QueueCompute(r, batch, &p.hairRibbons, "vk_hair_ribbons.comp", false, r.layouts.hairPipeline);
    QueueCompute(r, batch, &p.hzb, "vk_hzb.comp", false, r.layouts.hzbPipeline);
    QueueCompute(r, batch, &p.reflectionDenoise, "rt_refl_denoise.comp", false, r.layouts.denoisePipeline);
    if (c.shadingRate) QueueCompute(r, batch, &p.shadingRate, "vk_vrs.comp", false, r.layouts.shadingRatePipeline);
}

// The 35 pipelines the renderer can't run without, in the order they are checked.
std::vector<const vk::PendingPipeline*> CheckedPipelines(const vk::Pipelines& p) {
    return {&p.opaque,       &p.blendedExtras, &p.shadowCaster, &p.prepass,      &p.sky,
            &p.tonemap,      &p.atmosphere,    &p.ssao,         &p.aoBlur,       &p.bloomDown,
            &p.bloomUp,      &p.taa,           &p.particles,    &p.additiveParticles,
            &p.particleSim,  &p.particleKeys,  &p.particleSort, &p.ssr,          &p.ssrBlur,
            &p.ssrComposite, &p.sss,           &p.volumetric,   &p.fogApply,     &p.focus,
            &p.dof,          &p.dofComposite,  &p.motionBlur,   &p.luminance,    &p.reduce,
            &p.adapt,        &p.vgCull,        &p.blendedExtrasDepth, &p.eyeToWindow, &p.motion,
            &p.fluidSim};
}

// What an ordinary frame draws first, made first: the lit mesh programs, the sky, shadows and
// depth, the post chain, the lamp lists, the physical sky, the ambient occlusion and the sprite
// particles with their simulation and sort. The rest (the texture-request and equal-depth
// variants, sprites, ribbons, hair, fluids, clustered meshes' culling, the effects of the higher
// tiers, the ray tracers) start once these are made, so they don't take the cores from them on a
// busy machine; a frame that draws with one of them makes it then.
std::vector<const vk::PendingPipeline*> FirstFramePipelines(const vk::Pipelines& p) {
    // The depth-equal pass draws the solid meshes after a prepass: it is a first frame's too.
    return {&p.opaque,      &p.opaqueSolid,   &p.equal,       &p.opaqueExtras, &p.opaqueSolidExtras, &p.sky,
            &p.prepass,     &p.shadowCaster,  &p.taa,         &p.tonemap,      &p.bloomDown,         &p.bloomUp,
            &p.luminance,   &p.reduce,        &p.adapt,       &p.atmosphere,   &p.lampCull,          &p.particleSim,
            &p.particleKeys, &p.particleSort, &p.ssao,        &p.aoBlur,       &p.blendedExtras,     &p.particles,
            &p.additiveParticles};
}

bool CheckCataloguePipelines(const vk::Pipelines& p, const UsableTest& usable) {
    for (const vk::PendingPipeline* pipeline : CheckedPipelines(p))
        if (!usable(*pipeline)) {
            Log(LogLevel::Error, "Vulkan: one of the renderer's pipelines couldn't be made");
            return false;
        }
    return true;
}

} // namespace

// The catalogue and the ray tracers' pipelines are queued (InitRayTracing adds its own) and then
// made side by side while the start goes on.
void VkRenderer::QueueCatalogue() {
    vk::Context& c = *ctx_;
    QueueScenePipelines(*this, c, catalogue);
    QueueFullscreenPipelines(*this, c, catalogue);
    QueueComputePipelines(*this, c, catalogue);
}

void VkRenderer::StartCatalogue() {
    catalogueCount = catalogue.Size();
    PreferFirstFramePipelines();
    catalogue.NoteReads(true);
    // A core stays with the start, which reads the level meanwhile.
    catalogue.Start(std::max(vk::PipelineBatch::DefaultThreads(), 2u) - 1);
}

// What the start level's first frame read on its last start with this catalogue goes first, in
// the order it was read; a level without one gets the usual first set.
void VkRenderer::PreferFirstFramePipelines() {
    const std::filesystem::path& cache = ctx_->pipelineCachePath;
    first_frame.path = cache.empty() ? std::filesystem::path() : cache.parent_path() / "vulkan_first_frame.txt";
    first_frame.queue_hash = catalogue.QueueHash();
    first_frame.record.Load(first_frame.path);
    const vk::FirstFrameEntry* entry = first_frame.record.Find(start_level, first_frame.queue_hash);
    if (!entry) {
        catalogue.Prefer(FirstFramePipelines(pipelines));
        return;
    }
    catalogue.PreferQueued(entry->jobs);
    // The rest waits for the first frame: the level's read, the navigation build and that frame
    // have the cores (a frame that reads one of them after all makes it itself).
    catalogue.HoldRest();
    Log(LogLevel::Info, "Vulkan: %zu of %zu pipelines made first, those the level's first frame read last time",
        catalogue.PreferredCount(), catalogueCount);
}

// Called as each frame starts: the first frame's GPU frame is noted, and once a later one starts
// the rest of the catalogue is let go and the reads are kept. A catalogue all made before (its
// reads no longer noted) keeps nothing.
void VkRenderer::KeepFirstFrameReads() {
    if (!catalogue.Noting()) return;
    if (first_frame.gpu_frame == 0) first_frame.gpu_frame = ctx_->framesBegun;
    if (ctx_->framesBegun == first_frame.gpu_frame) return;
    catalogue.NoteReads(false);
    catalogue.ReleaseRest();
    LogFirstFrameReads();
    if (first_frame.path.empty() || catalogue.ReadJobs().empty()) return;
    if (first_frame.record.Keep({first_frame.queue_hash, catalogue.ReadJobs(), start_level}))
        first_frame.record.Save(first_frame.path);
}

// The debug log names what the first frame read, in the order it first read them.
void VkRenderer::LogFirstFrameReads() const {
    std::string names;
    for (size_t place : catalogue.ReadJobs()) names += (names.empty() ? "" : ", ") + catalogue.QueuedName(place);
    Log(LogLevel::Debug, "Vulkan: the first frame read %zu of %zu pipelines: %s", catalogue.ReadJobs().size(),
        catalogueCount, names.c_str());
}

// Before the first frame the checks ask only whether each pipeline's programs compile (from the
// SPIR-V cache, a lookup, on a second start); the pipelines go on being made while the frames are
// drawn, and a frame that draws with one waits for that one (vk/PendingPipeline.h).
bool VkRenderer::FinishCatalogue() {
    vk::Pipelines& p = pipelines;
    if (layouts.meshPipeline && !ctx_->lean && !ctx_->singleTarget)
        catalogue.Need({&p.vgShadowCaster, &p.vgPrepass, &p.vgOpaque, &p.vgMsaaPrepass}, vk::PipelineBatch::StartWaiting());
    const UsableTest usable = [this](const vk::PendingPipeline& pipeline) { return catalogue.Usable(pipeline); };
    return SettleScenePipelines(*this, *ctx_, usable) && CheckCataloguePipelines(p, usable);
}

// The same objects, copied by the first frame whose mirror runs, which draws with them (a copy of
// one still being made would keep its empty handle); before any scene set is swapped in, so they
// are the catalogue's own.
void VkRenderer::AliasOneSamplePipelines() {
    one_sample_aliases_due = false;
    pipelines.opaqueOneSample = VkPipeline(pipelines.opaque);
    pipelines.opaqueSolidOneSample = VkPipeline(pipelines.opaqueSolid);
    pipelines.skyOneSample = VkPipeline(pipelines.sky);
}

// Once every pipeline is made (at a frame's start, or `wait`ing at shutdown): the threads end, what
// the driver refused though its programs compiled is said, the ray tracers say how theirs came
// out and the pipeline cache is saved with all of them.
void VkRenderer::PollCatalogue(bool wait) {
    if (!catalogue.Started() || (!wait && !catalogue.AllMade())) return;
    catalogue.Finish();
    Log(LogLevel::Info, "Vulkan: %zu pipelines made in %.1f s", catalogueCount, catalogue.Seconds());
    const UsableTest made = [](const vk::PendingPipeline& pipeline) { return VkPipeline(pipeline) != VK_NULL_HANDLE; };
    DropCutoutPrepassWithoutEqual(*this, *ctx_, made);
    CheckCataloguePipelines(pipelines, made);
    SayRayTracingPipelines();
    if (!wait && ctx_->pipelineCache && !ctx_->pipelineCachePath.empty()) ctx_->SavePipelineCacheSoon(true);
}

void VkRenderer::QueuePipeline(vk::PipelineBatch& batch, vk::PendingPipeline* slot, std::string first,
                               std::string fragment, PipelineDesc desc, VkPipelineLayout layout) {
    std::string name = PipelineName(fragment, desc.defines);
    batch.Add(
        slot, [this, first, fragment, desc, layout] { return pipeline_maker.Make(first, fragment, desc, layout); },
        std::move(name), [this, first, fragment, desc] { return pipeline_maker.ProgramsCompile(first, fragment, desc); });
}

void VkRenderer::QueuePipeline(vk::PipelineBatch& batch, VkPipeline* slot, std::string first, std::string fragment,
                               PipelineDesc desc, VkPipelineLayout layout) {
    std::string name = PipelineName(fragment, desc.defines);
    batch.Add(
        slot,
        [this, first = std::move(first), fragment = std::move(fragment), desc = std::move(desc), layout] {
            return pipeline_maker.Make(first, fragment, desc, layout);
        },
        std::move(name));
}

void VkRenderer::DestroyPipelines() {
    const Pipelines& p = pipelines;
    // The one-sample entries are the ordinary ones on a device without MSAA: each goes once.
    const std::set<VkPipeline> all = {
        p.opaque, p.opaqueSolid, p.opaqueExtras, p.opaqueSolidExtras, p.opaqueRequest, p.opaqueSolidRequest,
        p.blendedExtras, p.spriteBatch, p.blendedSpriteBatch, p.blendedExtrasDepth, p.sky, p.prepass,
        p.prepassCutout, p.equal, p.equalExtras, p.equalRequest, p.shadowCaster, p.vgShadowCaster, p.vgPrepass,
        p.vgOpaque, p.particles, p.ribbons, p.additiveParticles, p.additiveRibbons, p.msaaPrepass,
        p.msaaPrepassCutout, p.vgMsaaPrepass, p.opaqueOneSample, p.opaqueSolidOneSample, p.skyOneSample, p.tonemap,
        p.tonemapHdr, p.spatialUpscale, p.hdr10Compose, p.scrgbCompose, p.eyeToWindow, p.ssao, p.aoBlur,
        p.bloomDown, p.bloomUp, p.taa, p.motion, p.ssr, p.ssrBlur, p.ssrComposite, p.sss, p.volumetric, p.volumetricCookies,
        p.fogApply, p.focus, p.dof, p.dofComposite, p.motionBlur, p.luminance, p.reduce, p.adapt, p.atmosphere, p.particleSim,
        p.particleKeys, p.particleSort, p.lampCull, p.fluidSim, p.fluidSplat, p.fluidSplatAmounts, p.fluidSmooth,
        p.fluidSurface, p.vgCull, p.hairRibbons, p.hzb, p.reflectionDenoise, p.shadingRate};
    for (VkPipeline pipeline : all)
        if (pipeline) vkDestroyPipeline(ctx_->device, pipeline, nullptr);
    pipelines = Pipelines{};
    sceneSets.Release();
    if (pass_grading.msaa.image && ctx_) ctx_->DestroyImage(pass_grading.msaa);
    pass_grading.set = nullptr;
    variants.Release();
}

// The scene pipelines of a scene set (vk/SceneSets.h): both eyes in one pass, or graded.
bool VkRenderer::BuildSceneSet(SceneSet& set, bool multiview, uint32_t gradedFormat) {
    const VkPipelineLayout layout = layouts.scenePipeline;
    const std::string mv = "vk_mesh.vert", mf = "vk_mesh.frag", sf = "vk_shadow.frag";
    VkPipeline* s = set.slots;
    vk::PipelineBatch batch;
    const auto make = [&](int slot, const std::string& first, const std::string& fragment, const PipelineDesc& d) {
        if (!s[slot]) QueuePipeline(batch, &s[slot], first, fragment, d, layout);
    };
    const vk::SceneDescs descs = SceneDescs();
    PipelineDesc base = descs.Scene();
    if (gradedFormat) base.colorFormats = {VkFormat(gradedFormat)};
    base.multiview = multiview;
    base.grade = gradedFormat != 0;
    make(0, mv, mf, base);
    make(1, mv, mf, With(base, kSolid));
    make(15, mv, mf, With(base, kExtras));
    make(16, mv, mf, With(base, std::string(kSolid) + kExtras));
    make(18, mv, mf, With(base, kRequest));
    make(19, mv, mf, With(base, std::string(kSolid) + kRequest));

    PipelineDesc transparent = base;
    transparent.depthWrite = false;
    transparent.blend = 1;
    transparent.writeMasks = {0xF, 0, 0, 0};
    make(2, mv, mf, With(transparent, kExtras));
    make(3, mv, mf, With(base, kSprites));
    make(4, mv, mf, With(transparent, kSprites));
    PipelineDesc transparentDepth = With(transparent, kExtras);
    transparentDepth.depthWrite = true;
    make(5, mv, mf, transparentDepth);

    PipelineDesc sky = descs.Sky();
    sky.colorFormats = base.colorFormats;
    sky.multiview = multiview;
    sky.grade = base.grade;
    make(6, "vk_fullscreen.vert", "vk_sky.frag", With(sky, "#define KX_FAR 1\n"));
    PipelineDesc depth = descs.DepthOnly();
    depth.multiview = multiview;
    make(7, mv, sf, With(depth, kSolid));

    PipelineDesc particles = transparent;
    particles.defines.clear();
    particles.vertexInput = false;
    particles.shadingRate = particles.densityMap = false;
    vk::ParticleMotion(particles);
    make(8, "vk_particle.vert", "vk_particle.frag", particles);
    make(10, "vk_ribbon.vert", "vk_particle.frag", particles);
    particles.blend = 2;
    make(9, "vk_particle.vert", "vk_particle.frag", particles);
    make(11, "vk_ribbon.vert", "vk_particle.frag", particles);

    const bool msaa = ctx_->sceneSamples != 1;
    if (msaa) {
        PipelineDesc prepass = base;
        prepass.writeMasks.assign(prepass.colorFormats.size(), 0u);
        prepass.shadingRate = false;
        make(12, mv, sf, With(prepass, kSolid));
        make(13, mv, sf, With(prepass, kCutout));
        PipelineDesc equal = base;
        equal.depthEqual = true;
        make(14, mv, mf, With(equal, kSolid));
        make(17, mv, mf, With(equal, std::string(kSolid) + kExtras));
        make(20, mv, mf, With(equal, std::string(kSolid) + kRequest));
    }
    batch.Run(vk::PipelineBatch::DefaultThreads());
    // Ribbons and the texture-request variants may be missing.
    bool ok = true;
    for (int slot : {0, 1, 15, 16, 2, 3, 4, 5, 6, 7, 8, 9}) ok = ok && s[slot];
    if (msaa)
        for (int slot : {12, 13, 14, 17}) ok = ok && s[slot];
    return ok;
}

} // namespace kx
