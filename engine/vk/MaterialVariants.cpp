// Materials drawn with pipelines of their own: material graphs (one entry per distinct graph
// text, its pipelines built per variant on first use) and the extras and texture-request draws a
// bucket splits off for the catalogue's matching members.
#include "vk/MaterialVariants.h"

#include <cstdint>
#include <string>

#include "base/Log.h"
#include "render_data/Material.h"
#include "vk/Catalogue.h"
#include "vk/DrawRuns.h"
#include "vk/PipelineBatch.h"
#include "vk/SceneDefines.h"
#include "vk/SceneGather.h"

namespace kx::vk {

// Stores the device by address, so it has to outlive this object. Until Init has run,
// BuildGraphPipelines fails on the null device_.
void MaterialVariants::Init(Context& device, MaterialVariantLending lending) {
    device_ = &device;
    lending_ = std::move(lending);
}

// Looks the text up before anything else, so materials with the same graph share one entry. A
// failed entry stays in the list, which keeps its text from being compiled again: the next lookup
// finds it and returns -1. Indices stay valid until Release, since entries are only ever appended.
int32_t MaterialVariants::RegisterGraph(const std::string& source) {
    for (size_t i = 0; i < graphs.size(); ++i)
        if (graphs[i].source == source) return graphs[i].failed ? -1 : int32_t(i);
    // Failed entries count towards the cap as well. A text that is already registered still
    // resolves when the list is full, because the search comes first.
    if (graphs.size() >= kMaxGraphEntries) {
        if (!graphCapWarned) {
            graphCapWarned = true;
            Log(LogLevel::Warn, "More than %zu material graphs: the further ones are drawn without their graph",
                kMaxGraphEntries);
        }
        return -1;
    }
    // The text comes from levels and mods and goes to the shader compiler as one define: only what
    // a graph builder writes, on one line.
    if (!GraphTextIsSafe(source)) {
        Log(LogLevel::Warn, "A material graph's text was refused (it must be one line of at most %zu characters of "
                     "shading expressions): it's drawn without it",
            kMaxGraphText);
        GraphEntry refused;
        refused.source = source;
        refused.failed = 1;
        graphs.push_back(std::move(refused));
        return -1;
    }
    // The entry is built in place, and nothing may be appended to graphs while the reference is in
    // use. Only the ordinary variant is built here, as a test of the text; the others wait for
    // DrawGraphs.
    graphs.emplace_back();
    GraphEntry& entry = graphs.back();
    entry.source = source;
    if (!BuildGraphPipelines(entry, 0, 0)) {
        Log(LogLevel::Warn, "A material graph's shaders failed to build: it's drawn without it");
        entry.failed = 1;
        return -1;
    }
    return int32_t(graphs.size() - 1);
}

// Bit 0 of the variant selects multiview and values from 2 up select grading, so 3 is both.
// Success means the plain and early-depth pipelines exist; the equal-depth one isn't counted, as a
// single-sample device has none.
bool MaterialVariants::BuildGraphPipelines(GraphEntry& entry, int32_t variant, uint32_t gradedFormat) {
    if (variant < 0 || variant > 3 || !device_ || !lending_.sceneDesc) return false;
    PipelineDesc desc = *lending_.sceneDesc;
    desc.multiview = (variant & 1) != 0;
    // A graded variant writes one colour target of the given format. The format is kept under
    // variant - 2 (variant 3 uses slot 1) so that DrawGraphs can tell when it has changed.
    if (variant >= 2) {
        desc.colorFormats = {VkFormat(gradedFormat)};
        desc.writeMasks.clear();
        desc.grade = true;
        entry.gradedFormats[variant - 2] = gradedFormat;
    }
    // Set before the outcome is known: a failed build isn't tried again on each draw, and its null
    // pipelines send the draws back to the base pipeline.
    entry.built[variant] = 1;
    const std::string defines =
        std::string(kExtras) + "#define KX_GRAPH 1\n#define KX_GRAPH_FUNCTION " + entry.source + "\n";
    VkPipeline* p = entry.pipelines[variant];
    PipelineBatch batch;
    // The batch gets the addresses of the entry's own slots, which are read as soon as Run
    // returns, so the entry mustn't move in between.
    lending_.queueScenePipeline(batch, &p[0], With(desc, defines));
    lending_.queueScenePipeline(batch, &p[1], With(desc, std::string(kSolid) + defines));
    if (device_->sceneSamples != 1) {
        PipelineDesc equal = With(desc, std::string(kSolid) + defines);
        equal.depthEqual = true;
        lending_.queueScenePipeline(batch, &p[2], equal);
    }
    batch.Run(PipelineBatch::DefaultThreads());
    return p[0] && p[1];
}

// Doesn't wait for the GPU: the caller must know that no submitted work still uses these
// pipelines. Clearing built makes the next draw of this variant build it again.
void MaterialVariants::DropGraphVariant(GraphEntry& entry, int32_t variant) {
    for (VkPipeline& p : entry.pipelines[variant]) {
        if (p && device_) vkDestroyPipeline(device_->device, p, nullptr);
        p = VK_NULL_HANDLE;
    }
    entry.built[variant] = 0;
}

void MaterialVariants::Release() {
    // The entries hold raw handles without a destructor, so the pipelines must be destroyed before
    // the list is cleared. device_ and lending_ are kept, and Fill can follow without another
    // Init.
    for (GraphEntry& entry : graphs)
        for (int32_t v = 0; v < 4; ++v) DropGraphVariant(entry, v);
    graphs.clear();
    graphCapWarned = false;
    materialGraphs.clear();
    materialVariants.clear();
}

// Both tables are replaced, index for index with materials, and null materials keep -1 and 0. The
// graph entries of earlier fills stay, so a repeated text reuses its pipelines.
void MaterialVariants::Fill(const std::vector<std::shared_ptr<Material>>& materials, const VariantChoice& choice) {
    materialGraphs.assign(materials.size(), -1);
    materialVariants.assign(materials.size(), 0);
    for (size_t i = 1; i < materials.size(); ++i) {
        const Material* m = materials[i].get();
        if (!m) continue;
        // Rounds the float to the nearest whole number before comparing it with the motion kinds:
        // 2.9999 becomes 3, where a plain cast would give 2.
        const int motion = int(m->motion.x + 0.5f);
        const bool terrain = m->splat_map != nullptr;
        // The first match wins: blended terrain with a virtual texture takes 1 on a lean device,
        // and 2 only when neither case above applies.
        if (choice.extras && MaterialHasExtras(*m)) materialVariants[i] = 1;
        else if (choice.lean && (terrain || motion == MotionOcean || motion == MotionRiver)) materialVariants[i] = 1;
        else if (choice.textureRequests && terrain && m->virtual_texture) materialVariants[i] = 2;
        // Independent of the variant, so a material may have both. DrawBucket takes graph draws
        // out first, and the variant counts only if the graph's pipeline is missing.
        if (choice.extras && !m->graph.empty()) materialGraphs[i] = RegisterGraph(m->graph);
    }
}

void MaterialVariants::DrawGraphs(VkCommandBuffer cmd, int kind, const RunSettings& run, int32_t variant,
                                  uint32_t gradedFormat) {
    TakeGraphDraws(variantBucket, materialGraphs, SkipPass("graph"), graphDraws);
    // Walks runs of neighbouring draws with the same graph, binding once per run: graphs 0, 0, 2
    // give the runs [0, 2) and [2, 3). The index isn't checked, so graphDraws may hold only draws
    // whose material has a graph.
    for (size_t first = 0; first < graphDraws.size();) {
        const int32_t g = materialGraphs[graphDraws[first]->material];
        size_t end = first + 1;
        while (end < graphDraws.size() && materialGraphs[graphDraws[end]->material] == g) ++end;
        GraphEntry& entry = graphs[size_t(g)];
        const int32_t v = variant;
        // A pipeline is tied to its colour format, so a new graded format means rebuilding.
        // Earlier frames may still be using the old pipelines, hence the wait before they are
        // destroyed.
        if (v >= 2 && entry.built[v] && entry.gradedFormats[v - 2] != gradedFormat) {
            vkDeviceWaitIdle(device_->device);
            DropGraphVariant(entry, v);
        }
        if (!entry.built[v]) BuildGraphPipelines(entry, v, gradedFormat);
        const VkPipeline pipeline = entry.pipelines[v][kind];
        if (pipeline) {
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
            std::vector<const vk::Draw*> runDraws(graphDraws.begin() + ptrdiff_t(first),
                                                  graphDraws.begin() + ptrdiff_t(end));
            lending_.recordDraws(cmd, runDraws, run);
        } else {
            // Back in the bucket before DrawBucket splits off the variants, so these draws can
            // still take an extras or request pipeline.
            variantBucket.insert(variantBucket.end(), graphDraws.begin() + ptrdiff_t(first),
                                 graphDraws.begin() + ptrdiff_t(end));
        }
        first = end;
    }
}

void MaterialVariants::DrawBucket(VkCommandBuffer cmd, const Pipelines& pipelines, const PendingPipeline& base,
                                  const std::vector<const vk::Draw*>& bucket, const RunSettings& run, int32_t variant,
                                  uint32_t gradedFormat) {
    // Which catalogue member the base is, told without reading the others (each read waits for
    // its pipeline while it is being made).
    const int kind = &base == &pipelines.opaque ? 0 : &base == &pipelines.opaqueSolid ? 1 : &base == &pipelines.equal ? 2 : -1;
    // The lists are members so that their storage is reused from bucket to bucket; their contents
    // last for one call only.
    variantBucket.assign(bucket.begin(), bucket.end());
    extrasDraws.clear();
    requestDraws.clear();
    if (kind >= 0) {
        DrawGraphs(cmd, kind, run, variant, gradedFormat);
        TakeVariantDraws(variantBucket, materialVariants, extrasDraws, requestDraws);
    }
    // A variant pipeline is read (and so waited for, while it is still being made) only when
    // the bucket has draws for it: the first frame doesn't wait for the texture-request ones.
    const PendingPipeline& extrasSlot = kind == 0 ? pipelines.opaqueExtras : kind == 1 ? pipelines.opaqueSolidExtras
                                                                                    : pipelines.equalExtras;
    // With kind -1 both slots name the equal-depth members, but the two lists are empty then and
    // neither slot is read.
    const PendingPipeline& requestsSlot = kind == 0 ? pipelines.opaqueRequest : kind == 1 ? pipelines.opaqueSolidRequest
                                                                                       : pipelines.equalRequest;
    const VkPipeline extras = extrasDraws.empty() ? VK_NULL_HANDLE : VkPipeline(extrasSlot);
    const VkPipeline requests = requestDraws.empty() ? VK_NULL_HANDLE : VkPipeline(requestsSlot);
    // A list whose pipeline is missing (a set made without MSAA) goes with the base pipeline.
    if (!extras) variantBucket.insert(variantBucket.end(), extrasDraws.begin(), extrasDraws.end());
    if (!requests) variantBucket.insert(variantBucket.end(), requestDraws.begin(), requestDraws.end());
    // Draws without a variant pipeline have joined variantBucket by now, so skipping a null entry
    // below doesn't lose them.
    const std::pair<const std::vector<const vk::Draw*>*, VkPipeline> lists[3] = {
        {&variantBucket, VkPipeline(base)}, {&extrasDraws, extras}, {&requestDraws, requests}};
    for (const auto& [list, pipeline] : lists) {
        if (list->empty() || !pipeline) continue;
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        lending_.recordDraws(cmd, *list, run);
    }
}

} // namespace kx::vk
