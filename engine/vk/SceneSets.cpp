// The scene pipelines rebuilt for both eyes in one pass, or with the tonemapper's grading in the
// scene shaders: made the first frame that may use them, swapped in place of the catalogue's
// members around the scene passes of the frames that need them.
#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <utility>

#include "core/Log.h"
#include "render/GlFogTonemap.h"
#include "scene/Scene.h"
#include "scene/components/Effects.h"
#include "vk/FrameRules.h"
#include "vk/FrameSetup.h"
#include "vk/PipelineBatch.h"
#include "vk/SceneDefines.h"
#include "vk/SceneSets.h"
#include "vk/VkRenderer.h"

namespace kx {

namespace {

// The catalogue member each slot stands in for, in slot order.
std::array<VkPipeline*, vk::kSceneSetSlots> CatalogueSlots(vk::Pipelines& p) {
    return {&p.opaque,          &p.opaqueSolid,       &p.blendedExtras,     &p.spriteBatch,
            &p.blendedSpriteBatch, &p.blendedExtrasDepth, &p.sky,            &p.prepass,
            &p.particles,       &p.additiveParticles, &p.ribbons,           &p.additiveRibbons,
            &p.msaaPrepass,     &p.msaaPrepassCutout, &p.equal,             &p.opaqueExtras,
            &p.opaqueSolidExtras, &p.equalExtras,     &p.opaqueRequest,     &p.opaqueSolidRequest,
            &p.equalRequest};
}

} // namespace

bool VkRenderer::BuildSceneSet(SceneSet& set, bool multiview, uint32_t gradedFormat) {
    const VkPipelineLayout layout = layouts.scenePipeline;
    const std::string mv = "vk_mesh.vert", mf = "vk_mesh.frag", sf = "vk_shadow.frag";
    VkPipeline* s = set.slots;
    vk::PipelineBatch batch;
    const auto make = [&](int slot, const std::string& first, const std::string& fragment, const PipelineDesc& d) {
        if (!s[slot]) QueuePipeline(batch, &s[slot], first, fragment, d, layout);
    };
    PipelineDesc base = SceneDesc();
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

    PipelineDesc sky = SkyDesc();
    sky.colorFormats = base.colorFormats;
    sky.multiview = multiview;
    sky.grade = base.grade;
    make(6, "vk_fullscreen.vert", "vk_sky.frag", With(sky, "#define KX_FAR 1\n"));
    PipelineDesc depth = DepthOnlyDesc();
    depth.multiview = multiview;
    make(7, mv, sf, With(depth, kSolid));

    PipelineDesc particles = transparent;
    particles.defines.clear();
    particles.vertexInput = false;
    particles.shadingRate = particles.densityMap = false;
    ParticleMotion(particles);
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

bool VkRenderer::UseMultiview(const Scene& scene) {
    if (!ctx_ || !options.multiview || !ctx_->multiview || sceneSets.MultiviewFailed()) return false;
    if (options.taa || options.ssr || options.path_tracing) return false;
    const WorldSettings& world = scene.environment;
    if (options.dof && world.dof) return false;
    if (options.volumetrics && world.fog_volumetric && world.fog > 0.0f) return false;
    return sceneSets.Multiview() != nullptr;
}

bool VkRenderer::GradeInPassDisabled() {
    static const bool disabled = vk::GradeInPassDisabledBy(vk::ProcessEnv);
    return disabled;
}

bool VkRenderer::EnsureGradedPipelines(bool bothEyes, uint32_t format) {
    gradedSet = ctx_ && format != 0 ? sceneSets.Graded(bothEyes, format) : nullptr;
    return gradedSet != nullptr;
}

bool VkRenderer::FluidSurfacesDrawn(int count) const {
    // The surface writes the normal-and-motion target, which single-target devices don't have.
    if (!pipelines.fluidSplat || !pipelines.fluidSplatAmounts || !pipelines.fluidSmooth || !pipelines.fluidSurface ||
        !options.fluid_surfaces || count != 1 || ctx_->singleTarget)
        return false;
    return std::any_of(particlePass.Frame().draws.begin(), particlePass.Frame().draws.end(), [](const ParticleDraw& d) {
        return !d.ribbon && d.count > 0 && d.emitter && d.emitter->fluid && d.emitter->fluid_surface;
    });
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
    facts.gradingTable = grading.image.image != VK_NULL_HANDLE;
    facts.fluidSurface = fluidSurfacesOn = FluidSurfacesDrawn(count);
    facts.colourFilter = !vk::ColourFilterIsIdentity(options.colour_filter);
    glm::vec4 glitch(0.0f);
    glm::vec2 seed(0.0f);
    GlitchParams(world, options.reduce_flashing, glitch, seed);
    facts.glitch = glitch.x > 0.0f;
    facts.glassInView = GlassInView();
    facts.debugView = options.debug_view;
    facts.scaled = f.render.width != f.outputSize.width || f.render.height != f.outputSize.height;
    const bool bothEyes = count == 2;
    gradeInPass = vk::GradeInPass(facts, [&] { return EnsureGradedPipelines(bothEyes, output.srgbFormat); });
    if (!gradeInPass) gradedSet = nullptr;
    stats.graded = gradeInPass;
    stats.half = ctx_->lean && ctx_->halfFloats;
    return gradeInPass;
}

namespace vk {

void SceneSets::Init(VkDevice device, SceneSetBuilder build) {
    device_ = device;
    build_ = std::move(build);
}

void SceneSets::Destroy(SceneSet& set) {
    for (VkPipeline& p : set.slots) {
        if (p && device_) vkDestroyPipeline(device_, p, nullptr);
        p = VK_NULL_HANDLE;
    }
}

void SceneSets::Release() {
    Destroy(multiview_);
    multiviewBuilt_ = false;
    for (GradedSet(&mode)[kGradedFormats] : graded_) {
        for (GradedSet& g : mode) {
            Destroy(g.set);
            g = {};
        }
    }
    gradedFailed_[0].clear();
    gradedFailed_[1].clear();
}

void SceneSets::Swap(Pipelines& catalogue, SceneSet& set, int32_t variant, uint32_t gradedFormat) {
    const std::array<VkPipeline*, kSceneSetSlots> members = CatalogueSlots(catalogue);
    for (int i = 0; i < kSceneSetSlots; ++i) std::swap(*members[size_t(i)], set.slots[i]);
    if (variant_ != 0) {
        variant_ = 0;
        gradedFormat_ = 0;
    } else {
        variant_ = variant;
        gradedFormat_ = gradedFormat;
    }
}

SceneSet* SceneSets::Multiview() {
    if (multiviewFailed_ || !build_) return nullptr;
    if (multiviewBuilt_) return &multiview_;
    const auto start = std::chrono::steady_clock::now();
    if (!build_(multiview_, true, 0)) {
        Destroy(multiview_);
        Log(LogLevel::Warn, "Vulkan: the multiview pipelines failed: each eye is drawn in a pass of its own");
        multiviewFailed_ = true;
        return nullptr;
    }
    const float ms = float(std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now() - start).count()) / 1e6f;
    Log(LogLevel::Info, "Vulkan: multiview on (both eyes in one scene pass; its pipelines took %.0f ms)", double(ms));
    multiviewBuilt_ = true;
    return &multiview_;
}

SceneSets::GradedSet& SceneSets::FreePlace(GradedSet* sets) {
    // A free place, else the set used longest ago, which earlier frames may still be drawing with.
    GradedSet* place = &sets[0];
    for (int i = 0; i < kGradedFormats; ++i) {
        if (sets[i].format == 0) {
            place = &sets[i];
            break;
        }
        if (sets[i].lastUsed < place->lastUsed) place = &sets[i];
    }
    if (place->format != 0) {
        if (device_) vkDeviceWaitIdle(device_);
        Destroy(place->set);
        place->format = 0;
    }
    return *place;
}

SceneSet* SceneSets::Graded(bool bothEyes, uint32_t format) {
    if (format == 0 || !build_) return nullptr;
    GradedSet* sets = graded_[bothEyes ? 1 : 0];
    for (int i = 0; i < kGradedFormats; ++i) {
        if (sets[i].format == format) {
            sets[i].lastUsed = ++gradedUses_;
            return &sets[i].set;
        }
    }
    std::vector<uint32_t>& failed = gradedFailed_[bothEyes ? 1 : 0];
    for (uint32_t f : failed)
        if (f == format) return nullptr;
    GradedSet& place = FreePlace(sets);
    const auto start = std::chrono::steady_clock::now();
    if (!build_(place.set, bothEyes, format)) {
        Destroy(place.set);
        failed.push_back(format);
        Log(LogLevel::Warn, "Vulkan: the graded scene pipelines failed: graded by the tonemapper as before");
        return nullptr;
    }
    const float ms = float(std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now() - start).count()) / 1e6f;
    place.format = format;
    place.lastUsed = ++gradedUses_;
    Log(LogLevel::Info, "Vulkan: graded in the scene pass (%s; its pipelines took %.0f ms)", bothEyes ? "both eyes" : "an eye",
        double(ms));
    return &place.set;
}

} // namespace vk

} // namespace kx
