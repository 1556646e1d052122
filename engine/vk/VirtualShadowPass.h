#pragma once
// The sun's virtual shadow maps on the GPU as a pass of their own: the page pool and page table,
// the per-frame update (the page bookkeeping of vk/VirtualShadows.h fed with the frame's casters
// and the marks read back, the table uploaded), the pages drawn after the lamp shadows, and the
// marking after the depth pre-pass. The renderer lends it what it draws with; what the later
// passes read comes back in a VirtualShadowFrame.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "vk/Context.h"
#include "vk/DrawRuns.h"
#include "vk/SceneGather.h"
#include "vk/VirtualShadows.h"

namespace kx {

struct Camera;

namespace vk {

// The frame slots the pass keeps its staging table, requests and read-back for.
constexpr uint32_t kVsmFrameSlots = 2;

// What the renderer shares with a pass at start-up: its compute pipelines (by shader name, on a
// layout), the nearest sampler and the bindless array's slots.
struct PassPools {
    std::function<VkPipeline(const std::string& shader, VkPipelineLayout layout)> makeCompute;
    std::function<void(uint32_t slot, VkImageView view, VkSampler sampler)> setTextureSlot;
    VkSampler nearest = VK_NULL_HANDLE;
};

// What decides, beside the device, whether a frame uses the maps.
struct VirtualShadowNeeds {
    bool setting = false;         // the virtual shadows option
    bool cascadesFitted = false;
    bool cascadesReused = false;
    bool cascadeLayers = false;   // four cascade layers to draw with
    bool sunShadows = false;      // a sun that casts shadows
    bool prepass = false;         // ambient occlusion on and the depth pre-pass drawn
    bool shadowCaster = false;    // the shadow caster pipeline
    int views = 1;
};

// The frame's inputs to the page update.
struct VirtualShadowInputs {
    bool on = false;              // VirtualShadowPass::Wanted
    const Camera* camera = nullptr;
    const SceneGather* gather = nullptr;
    glm::vec3 sunDirection{0.0f, -1.0f, 0.0f};
    float maxDistance = 0.0f;     // the cascades' reach
    float pixelPerMetre = 0.0f;   // a pixel's height at one metre
};

// What the update tells the frame's later passes and its statistics.
struct VirtualShadowFrame {
    bool on = false;              // this frame reads and draws the maps
    glm::mat4 levels[kVsmLevels]; // the level matrices (on)
    int32_t requested = 0, resident = 0, drawn = 0, waiting = 0;
};

// The renderer's drawing that the pages are drawn with.
struct VirtualShadowDraws {
    const SceneGather* gather = nullptr;
    bool casterReady = false;     // the shadow caster pipeline and the mesh buffers
    // A cleared depth pass over the image view's extent around the body.
    std::function<void(VkCommandBuffer, VkImageView, VkExtent2D, const std::function<void(VkCommandBuffer)>&)> depthPass;
    std::function<void(VkCommandBuffer, VkRect2D)> bindCaster;
    std::function<void(VkCommandBuffer, const std::vector<const Draw*>&, const RunSettings&)> recordDraws;
};

// The marking's inputs, after the depth pre-pass.
struct VirtualShadowMarking {
    bool prepassDrawn = false;
    VkDescriptorPool pool = VK_NULL_HANDLE;   // this frame's descriptor pool
    VkImageView depth = VK_NULL_HANDLE;       // the pre-pass depth
    VkExtent2D extent{1, 1};
    glm::mat4 inverseViewProj{1.0f};
    glm::vec3 eye{0.0f};
    bool softSun = false;                     // the penumbra's coarser pages are marked too
    glm::vec4 sun{0.0f};                      // towards the sun, and the tangent of its half angle
};

class VirtualShadowPass {
public:
    // The marking pipeline and each frame slot's staging table, request and read-back buffers;
    // the pool and the page table wait for the first frame that uses them.
    void Init(Context& device, const PassPools& pools);
    void Release();
    // Whether this frame uses the maps: the needs, and a device neither lean nor single-target
    // and with descriptor indexing.
    static bool Wanted(const Context& device, const VirtualShadowNeeds& needs);
    // The frame's pages: marks read back, casters tracked, pages allocated, the table uploaded and
    // the level matrices written. Off, the table reads as off.
    VirtualShadowFrame Update(VkCommandBuffer cmd, const VirtualShadowInputs& inputs);
    // The render list's pages into the pool: false when none is drawn this frame.
    bool Record(VkCommandBuffer cmd, const VirtualShadowDraws& draws);
    // The pages the pre-pass's pixels need, into this slot's request buffer and read-back. True
    // when the bare passes were timed (KX_VSM_FLOORS=1): they closed the pre-pass's zone.
    bool RecordMarking(VkCommandBuffer cmd, const VirtualShadowMarking& marking);

private:
    void ReadFloorsSetting();
    bool MakeImages();
    void UploadTable(VkCommandBuffer cmd, const Buffer& staging);
    void TrackCasters(const SceneGather& gather);
    // The casters of a level's window: the frame's shadow-casting draws and cluster draws.
    void CollectLevelCasters(const SceneGather& gather, int level);
    // One page of the render list drawn at place `at` of the scratch image; its copy into the pool.
    VkImageCopy DrawPage(VkCommandBuffer b, const VirtualShadowDraws& draws, const VsmPageDraw& d, uint32_t at,
                         uint32_t scratchRow, RunSettings& run);
    void CopyPagesIntoPool(VkCommandBuffer cmd, const std::vector<VkImageCopy>& copies);
    // False when nothing was marked (the maps off this frame).
    bool MarkPages(VkCommandBuffer cmd, const VirtualShadowMarking& marking);
    // With KX_VSM_FLOORS=1, the bare marking and the bare lit look-up over the same pre-pass, each
    // its own profiler zone, for the benchmark to set beside the real passes. `settle` (before the
    // marking): one bare marking that closes the pre-pass's zone, so that the next zones time their
    // own work alone (lavapipe's timestamps don't wait for the draws before them).
    void MeasureFloors(VkCommandBuffer cmd, const VirtualShadowMarking& marking, bool settle);
    // KX_VSM_FLOORS=lookup: the bare look-up after the marking.
    void LookUpBare(VkCommandBuffer cmd, const VirtualShadowMarking& marking);
    bool MakeFloors();
    // The bare look-up's output for a pre-pass of `extent`: false when it can't be made.
    bool FloorShade(VkExtent2D extent);
    // A set of this frame's pool for the marking's layouts: the pre-pass depth, the table, `buffer`
    // and (bare look-up) the page pool.
    VkDescriptorSet MarkingSet(const VirtualShadowMarking& marking, VkDescriptorSetLayout layout, VkBuffer buffer,
                               bool withPool);

    Context* device_ = nullptr;
    PassPools pools_;
    VsmPages pages;
    bool poolMade = false, onLastFrame = false;
    bool onThisFrame = false;                 // this frame reads and draws the maps
    Image pool, table, scratch;               // scratch: pages drawn before their copy into the pool
    uint32_t poolSize = 0;
    float bias = 0.0f;                        // KX_VSM_BIAS
    VkDescriptorSetLayout markSetLayout = VK_NULL_HANDLE;
    VkPipelineLayout markLayout = VK_NULL_HANDLE;
    VkPipeline markPipeline = VK_NULL_HANDLE;
    Buffer staging[kVsmFrameSlots], requests[kVsmFrameSlots], readback[kVsmFrameSlots];
    std::vector<Draw> clusterCasters;         // a level's cluster draws as whole draws
    std::vector<const Draw*> levelCasters, pageCasters;
    // KX_VSM_FLOORS=1 (benchmarks): the marking and the lit look-up as bare passes, timed.
    bool floors = false;
    VkDescriptorSetLayout floorSetLayout = VK_NULL_HANDLE;
    VkPipelineLayout floorLayout = VK_NULL_HANDLE;
    VkPipeline floorMark = VK_NULL_HANDLE, floorLit = VK_NULL_HANDLE;
    Buffer floorBits, floorShade;
    // KX_VSM_FLOORS=marking|mark|lookup (whole-frame benchmarks): the lit shader takes the
    // cascades (its table, slot 8, reads as off) while the maps run on a table of their own,
    // with the marking, the bare marking in its place, or the marking and the bare look-up.
    int wholeFrame = 0;
    Image ownTable;
};

} // namespace vk
} // namespace kx
