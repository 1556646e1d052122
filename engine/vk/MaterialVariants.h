#pragma once
// Materials drawn with pipelines of their own, as an object owning them: material graphs (one
// entry per distinct graph text, its pipelines built per variant on first use) and the extras and
// texture-request draws a bucket splits off for the catalogue's matching members.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vk/Context.h"
#include "vk/PendingPipeline.h"
#include "vk/PipelineDesc.h"

namespace kx {

struct Material;

namespace vk {

class PipelineBatch;
struct Draw;
struct Pipelines;
struct RunSettings;

// What the renderer lends the variants: the scene pipeline's description the graphs derive from,
// the scene program queued on a batch with the scene layout, and a list's planned draws recorded
// with the bound pipeline.
struct MaterialVariantLending {
    const PipelineDesc* sceneDesc = nullptr;
    std::function<void(PipelineBatch&, VkPipeline*, const PipelineDesc&)> queueScenePipeline;
    std::function<void(VkCommandBuffer, const std::vector<const Draw*>&, const RunSettings&)> recordDraws;
};

// Which variants the materials just uploaded take.
struct VariantChoice {
    bool extras = false;             // the material extras setting
    bool lean = false;               // a lean device: terrain and water take the extras pipelines
    bool textureRequests = false;    // blended terrain reads the virtual texture
};

class MaterialVariants {
public:
    static constexpr size_t kMaxGraphEntries = 64;

    void Init(Context& device, MaterialVariantLending lending);
    // Destroys every graph's pipelines and forgets the tables (the device kept for a rebuild).
    void Release();
    // The graph and variant tables of the materials just uploaded (index 0 the default).
    void Fill(const std::vector<std::shared_ptr<Material>>& materials, const VariantChoice& choice);
    // Draws a bucket with base, its graph, extras and request draws each with their own pipeline:
    // `variant` and `gradedFormat` are the scene set swapped in (0 ordinary, 1 multiview, 2 graded,
    // 3 graded multiview).
    void DrawBucket(VkCommandBuffer cmd, const Pipelines& pipelines, const PendingPipeline& base,
                    const std::vector<const vk::Draw*>& bucket, const RunSettings& run, int32_t variant,
                    uint32_t gradedFormat);

    // Per material: 0 none, 1 extras, 2 texture request.
    const std::vector<uint8_t>& Variants() const { return materialVariants; }

private:
    // Its pipelines per variant and kind (plain, early depth, equal depth).
    struct GraphEntry {
        std::string source;
        VkPipeline pipelines[4][3] = {};
        uint8_t failed = 0;
        uint8_t built[4] = {};
        uint32_t gradedFormats[2] = {};
    };
    int32_t RegisterGraph(const std::string& source);
    bool BuildGraphPipelines(GraphEntry& entry, int32_t variant, uint32_t gradedFormat);
    void DropGraphVariant(GraphEntry& entry, int32_t variant);
    // The bucket's graph draws, each graph's run with its pipeline; those without go back.
    void DrawGraphs(VkCommandBuffer cmd, int kind, const RunSettings& run, int32_t variant, uint32_t gradedFormat);

    Context* device_ = nullptr;
    MaterialVariantLending lending_;
    std::vector<GraphEntry> graphs;
    bool graphCapWarned = false;
    std::vector<int32_t> materialGraphs;     // per material: its graph's index, -1 none
    std::vector<uint8_t> materialVariants;
    std::vector<const vk::Draw*> extrasDraws, requestDraws, graphDraws, variantBucket;
};

} // namespace vk
} // namespace kx
