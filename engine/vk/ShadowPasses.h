#pragma once
// The raster shadows as a pass of their own: the sun's cascades (one depth array image, its side
// from the settings) with a still twin made when a cascade first keeps its still casters, and the
// lamps' 64-tile atlas with its static twin; what stands still is kept so that unchanged layers
// and tiles are copied or left alone instead of drawn again. The pass owns the images, the
// cascades fitted this frame with each layer's job and record, and the tiles' cache; the renderer
// lends it the caster pipeline's binding and its draw recording, and what the later passes read
// comes back in a ShadowFrame.
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "render/RenderStats.h"
#include "vk/Cascades.h"
#include "vk/Context.h"
#include "vk/DrawRuns.h"
#include "vk/FrameBlock.h"
#include "vk/LampShadows.h"
#include "vk/SceneGather.h"

namespace kx {
struct Camera;
}

namespace kx::vk {

struct VirtualShadowFrame;

// One depth attachment over the area, cleared or loaded, around the body.
void RenderDepthPass(VkCommandBuffer cmd, VkImageView view, VkOffset2D offset, VkExtent2D extent,
                     VkAttachmentLoadOp load, const std::function<void(VkCommandBuffer)>& body);

// The frame's inputs to the cascades' plan: what each layer already holds against what it would draw.
struct CascadePlanInputs {
    const SceneGather* gather = nullptr;
    glm::vec3 sunDirection{0.0f, -1.0f, 0.0f};   // the frame block's
    bool cache = false;                          // the shadow cache setting
    bool shadowSprites = false;                  // some sprite casts a shadow (never settled)
    std::function<bool(const Draw&)> movesOnGpu; // a draw whose material moves it on the GPU
    uint32_t clusterDetail = 0;                  // what else picks the clustered casters' clusters
};

// What the shadow passes tell the frame's later passes.
struct ShadowFrame {
    bool cascadesDue = false;   // some layer, or its still twin, is drawn whole (the culling lists their clusters)
    bool copiesDue = false;     // some layer is rebuilt from its still twin
};

// The renderer's drawing the shadow passes record with.
struct ShadowDraws {
    const SceneGather* gather = nullptr;
    RenderStats* stats = nullptr;
    bool casterPipeline = false;   // the shadow caster pipeline
    bool casterReady = false;      // it and the shared mesh buffers
    bool cache = false;         // the shadow cache setting (with the static atlas, unchanged tiles are kept)
    // The caster pipeline, the scene set and the mesh buffers over the area, drawing within the scissor.
    std::function<void(VkCommandBuffer, VkRect2D, VkRect2D)> bindCaster;
    std::function<void(VkCommandBuffer, const std::vector<const Draw*>&, const RunSettings&)> recordDraws;
    // A shadow set's culled clusters (1-4 a cascade, 5 the lamp tiles) into the bound depth pass.
    std::function<void(VkCommandBuffer, VkRect2D, int set, uint32_t view, const std::vector<int32_t>* only)>
        clusterCasters;
    // The frame's shadow-casting sprites into a cascade layer, within the scissor.
    std::function<void(VkCommandBuffer, VkRect2D area, VkRect2D scissor, uint32_t view)> sprites;
    bool shadowSprites = false;   // some sprite of the frame casts a shadow
    // The culling's lamp-tile batches (what BuildTileJobs hands each tile).
    const std::vector<int32_t>* lampBatches = nullptr;
};

class ShadowPasses {
public:
    // The images at the start side; the static atlas only when `staticAtlas`.
    void Init(Context& device, uint32_t side, bool staticAtlas);
    // Their first layouts (sampled, the static atlas a copy source).
    void SetInitialLayouts(VkCommandBuffer cmd) const;
    void Release();
    // The cascades made anew at `side`; false when they already have it or couldn't be made
    // (the caller then leaves the sets as they are).
    bool Resize(uint32_t side);
    // A new level: no tile and no cascade image is taken as drawn.
    void Forget();

    // The sun's cascades for the camera, or none when `fitted` is false. The right eye drawn one
    // eye at a time takes the left eye's (`reuseStored`).
    void FitCascades(const Camera& camera, CascadeInputs in, bool fitted, bool reuseStored);
    // This frame's lamp tiles from its candidates (the lamps' records get their tiles).
    void PlanLampTiles(const std::vector<ShadowCandidate>& candidates, std::vector<LightRecord>& lamps,
                       uint64_t frame);
    // Each cascade layer's job (CascadeMode): left as it is, drawn whole, its still casters drawn
    // into the still twin and copied, or the twin's copy taken; the moving casters are drawn over
    // a copy within the texels they cover now or covered last frame. Nothing when the cascades
    // are reused. Runs before the culling, which lists the clusters only for layers drawn whole.
    ShadowFrame PlanCascades(const CascadePlanInputs& in, RenderStats& stats, uint64_t frame);
    // The frame block's cascade fields and the sun's shadow switch (traced sun shadows reach past
    // the cascades).
    void WriteFields(FrameBlock& block, bool casterReady, bool tracedSun) const;
    // The tiles' matrices, and the virtual maps' levels after them, into the slot's buffer.
    void UploadLampMatrices(Context& device, Buffer& lampMatrices, const VirtualShadowFrame& virtualShadows);

    // The cascade layers' jobs: a layer drawn whole only when something casts into it, or until
    // it has been cleared once; then the layers' records for the next frame.
    void DrawSunCascades(VkCommandBuffer cmd, const ShadowFrame& frame, int cascades, const ShadowDraws& draws);
    // How many cascade layers the last frame drew or cleared.
    int LayersDrawn() const { return layersDrawn; }
    // The tiles that changed; false when no tile is drawn (the zone stays closed).
    bool DrawLampShadows(VkCommandBuffer cmd, const ShadowDraws& draws, uint64_t frame);

    // What the passes and the sets read.
    const Image& SunCascades() const { return sunCascades; }
    const Image& LampAtlas() const { return lampAtlas; }
    const Image& StaticLampAtlas() const { return staticLampAtlas; }
    size_t CascadeLayers() const { return layerViews.size(); }
    // This frame's cascades (null: none fitted).
    const CascadeSet* Fitted() const { return fitted ? &cascades : nullptr; }
    const LampTilePlan& Tiles() const { return tilePlan; }

private:
    void MakeCascades(uint32_t side);
    void DestroyCascades();
    void PlanCascadeJob(const CascadePlanInputs& in, int cascade);
    // The still twin at the cascades' side with its layer views; false when it couldn't be made.
    bool MakeStillCascades();
    void DestroyStillCascades();
    // Forgets what every layer holds.
    void ForgetCascades();
    // Bit c: something may cast into layer c this frame.
    uint32_t CastLayers(const ShadowDraws& draws, int count) const;
    void DrawShadowList(VkCommandBuffer cmd, VkRect2D area, VkRect2D scissor, const std::vector<const Draw*>& list,
                        uint32_t view, const ShadowDraws& draws);
    // The layer's opaque draws by index (all that cast into it when `indices` is null) into shadowList.
    void ListCascadeDraws(int cascade, const std::vector<uint32_t>* indices, const SceneGather& gather);
    void FillStillLayers(VkCommandBuffer cmd, uint32_t layers, const ShadowDraws& draws);
    // The still twin's texels into the layers it rebuilds; false when nothing was copied.
    bool CopyStillTexels(VkCommandBuffer cmd, uint32_t layers);
    void DrawWholeLayer(VkCommandBuffer cmd, int cascade, const ShadowDraws& draws);
    void DrawMovingCasters(VkCommandBuffer cmd, int cascade, const ShadowDraws& draws);
    // What each layer drawn or copied now holds; kept only with the cache on (`keep`).
    void NoteCascadeRecords(int count, bool keep);
    void DrawLampTile(VkCommandBuffer cmd, VkImageView atlas, int32_t tile, VkAttachmentLoadOp load,
                      const std::vector<const Draw*>& list, const std::vector<int32_t>& batches,
                      const ShadowDraws& draws);
    void DrawCachedTiles(VkCommandBuffer cmd, const ShadowDraws& draws);
    void DrawWholeTiles(VkCommandBuffer cmd, const ShadowDraws& draws);
    float FinishShadowTime();

    Context* device_ = nullptr;
    Image sunCascades, lampAtlas, staticLampAtlas;
    std::vector<VkImageView> layerViews;
    CascadeSet cascades;                  // fitted this frame
    bool fitted = false;
    glm::vec3 cascadeCamera{0.0f};        // the camera this frame's cascades were fitted from
    CascadeSet storedCascades;            // what the cascade image was last drawn with
    bool storedValid = false;
    // One cascade layer's job this frame: its casters sorted and its mode (CascadeMode; -1 left
    // alone, 0 drawn whole, 1 its still twin filled and copied, 2 the twin's copy taken).
    struct CascadeJob {
        CascadeCasters casters;
        int mode = -1;
    };
    CascadeJob cascadeJobs[4];
    CascadeRecord cascadeRecords[4];      // what each layer holds (invalid: draw it again)
    Image stillCascades;                  // the layers' still casters alone, a copy source between frames
    std::vector<VkImageView> stillViews;
    bool stillDefined = false;            // the twin has left its first, undefined layout
    bool stillRefused = false;            // the device couldn't make the twin: layers are drawn whole
    std::vector<uint8_t> cascadeMasks;
    uint32_t clearLayers = 0;             // bit c: layer c holds nothing but its clear
    int layersDrawn = 0;
    LampTileState lampTiles;              // the tile map and each tile's cache record
    LampTilePlan tilePlan;                // this frame's tiles
    std::vector<TileJob> tileJobs;
    std::vector<const Draw*> shadowList;
    std::vector<glm::mat4> lampMatrixScratch;
    std::chrono::steady_clock::time_point shadowStart;   // this frame's shadow recording began
    uint64_t shadowStartFrame = 0;
    float shadowCpuMs = 0.0f;
};

} // namespace kx::vk
