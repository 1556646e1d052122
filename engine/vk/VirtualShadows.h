#pragma once
// The sun's virtual shadow maps before any command is recorded: a clipmap of ten 4096 x 4096
// virtual depth maps centred on the camera in a fixed frame of the sun's space, cut into pages of
// 128 x 128 texels that live in a physical pool. This keeps which pages are resident where, reads
// the pages the depth pre-pass marked, tracks the shadow casters so that only pages under moving
// casters are drawn again, chooses the pages to draw this frame (coarse levels first, a budget a
// frame, least recently used pages evicted) and fills the page table the shaders read. No Vulkan
// here: the renderer records what this decides (vk/VirtualShadowPass.cpp).
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "vk/FrameRules.h"

namespace kx::vk {

constexpr int kVsmLevels = 10;
constexpr uint32_t kVsmTexels = 4096;        // texels per level side
constexpr uint32_t kVsmPage = 128;           // texels per page side
constexpr int32_t kVsmPages = 32;            // pages per level side
constexpr float kVsmFirstLevelSize = 16.0f;  // level 0 covers 16 m; level l 16 x 2^l m
constexpr float kVsmDepthRange = 16384.0f;   // metres along the sun from zMin
constexpr uint32_t kVsmTableWidth = 32, kVsmTableHeight = 2 + 32 * kVsmLevels;
constexpr uint32_t kVsmTableBytes = kVsmTableWidth * kVsmTableHeight * 4;   // 41,216
constexpr uint32_t kVsmRequestWords = kVsmLevels * 32 * 32 / 32;            // one bit a page slot
constexpr uint32_t kVsmRequestBytes = kVsmRequestWords * 4;                 // 1,280
constexpr uint32_t kVsmNewPagesPerFrame = 96;
constexpr uint32_t kVsmUnusedFrames = 4;     // a page unused for more frames may be evicted
constexpr uint64_t kVsmFreePage = ~0ull;
constexpr uint32_t kVsmSlots = 2;            // frames in flight

// The pool's side in texels: the device's largest image side, or KX_VSM_POOL when it parses to
// 1024 or more (if smaller), else 8192, down to a multiple of 128; then shrunk by pages while the
// device's viewports can't reach 4096 texels past it (page viewports start up to a level's side
// before their page). 128 or less leaves the maps off.
uint32_t VsmPoolSize(uint32_t maxImageSide, uint32_t maxViewportSide, const EnvLookup& env);
// KX_VSM_BIAS: added to the level a pixel's footprint chooses (negative: finer); 0 unless it
// parses to a finite number within +-levels.
float VsmLevelBias(const EnvLookup& env);

// A page's key: the level in bits 60-63, its column in the level's grid of pages in bits 30-59
// and its row in bits 0-29 (both 30-bit two's complement).
uint64_t VsmKey(int level, int32_t column, int32_t row);
int VsmKeyLevel(uint64_t key);
int32_t VsmKeyColumn(uint64_t key);
int32_t VsmKeyRow(uint64_t key);
// A page's side in metres on that level, and the level's side.
float VsmPageSize(int level);
float VsmLevelSize(int level);

// The fixed frame of the sun's space: D towards the scene, R and U across it, and the depth origin
// zMin (snapped to 2048 m steps, 8192 m before the camera's depth).
struct VsmSunFrame {
    glm::vec3 R{1.0f, 0.0f, 0.0f}, U{0.0f, 1.0f, 0.0f}, D{0.0f, 0.0f, 1.0f};
    float zMin = 0.0f;
};
VsmSunFrame VsmFrameOf(const glm::vec3& sunDirection, const glm::vec3& camera);

// A level's window: its first page column and row; it holds 32 x 32 pages from there.
struct VsmWindow {
    int32_t column = 0, row = 0;
    bool Holds(int32_t c, int32_t r) const { return c >= column && c < column + kVsmPages && r >= row && r < row + kVsmPages; }
};
VsmWindow VsmWindowOf(int level, const VsmSunFrame& sun, const glm::vec3& camera);

// The level's orthographic view-projection along the sun (OpenGL conventions: the shadow vertex
// stage turns y over and moves depth to 0..1).
glm::mat4 VsmLevelMatrix(int level, const VsmSunFrame& sun, const VsmWindow& window);

// A page of the render list: where it lives in the pool and where it sits in its level's window.
struct VsmPageDraw {
    uint32_t page = 0;
    int32_t level = 0, column = 0, row = 0;
};

// What the page table's first row holds besides the sun frame.
struct VsmTableView {
    float pixel = 0.0f;        // a screen pixel's size one metre away (orthographic: a pixel's size)
    bool orthographic = false;
    float maxDistance = 0.0f;  // the cascades' reach
    float bias = 0.0f;
};

class VsmPages {
public:
    // A fresh pool of (n / 128)^2 pages: every page free, page 0 taken first.
    void Start(uint32_t poolSize);
    bool Started() const { return perRow_ > 0; }
    uint32_t PoolSize() const { return poolSize_; }
    uint32_t PagesPerRow() const { return perRow_; }
    uint32_t PageCount() const { return uint32_t(owner_.size()); }

    // The start of a frame: the render list cleared, the frame counter bumped.
    void BeginFrame();
    // The sun frame for this frame; true when it reset (no frame yet, the sun turned by about
    // 0.1 degree or more, or zMin stepped): every page freed, the wanted set and the casters
    // forgotten, the table version bumped.
    bool SetSun(const glm::vec3& sunDirection, const glm::vec3& camera);
    // The ten windows from the camera.
    void SetWindows(const glm::vec3& camera);
    // The marks this frame slot's last frame made (320 words), when they were made under the
    // current table version; otherwise nothing (marks of an older sun frame are dropped). Resident
    // pages marked are used this frame; others in the current window are wanted. Returns the
    // number of marks read.
    uint32_t ReadMarks(uint32_t slot, const uint32_t* words);
    // This frame's version and windows for the slot (version 0: the maps were off).
    void RecordSlot(uint32_t slot);
    void RecordSlotOff(uint32_t slot) { slotVersion_[slot % kVsmSlots] = 0; }

    // Casters: a frame's worth of TrackCaster calls between BeginCasters and EndCasters. A key new
    // since last frame dirties its footprint, a known one its old and new footprints when it moves
    // or its sphere changed, and keys not seen again theirs. A sphere that is not finite is left
    // out (it would dirty every page).
    void BeginCasters();
    void TrackCaster(uint64_t key, const glm::vec3& centre, float radius, bool moving);
    void EndCasters();

    // The wanted pages allocated (at most 96, coarsest level first, evicting pages unused for more
    // than 4 frames when the pool is full) and the render list built, sorted by level.
    void Allocate();
    void BuildRenderList();

    // The page table (32 x 322 floats) for the frame.
    void FillTable(float* table, const VsmTableView& view) const;
    glm::mat4 LevelMatrix(int level) const { return VsmLevelMatrix(level, sun_, windows_[level]); }

    const std::vector<VsmPageDraw>& RenderList() const { return renderList_; }
    const VsmSunFrame& Sun() const { return sun_; }
    const VsmWindow& Window(int level) const { return windows_[level]; }
    uint32_t TableVersion() const { return version_; }
    uint32_t FrameCounter() const { return frame_; }
    size_t Resident() const { return resident_.size(); }
    size_t Waiting() const { return wanted_.size(); }
    // The physical page of a key, or -1.
    int64_t PageOf(uint64_t key) const;
    // Marks a page wanted directly (the marks' path without a read-back; tests).
    void Want(uint64_t key) { wanted_.insert(key); }

private:
    struct Sphere {
        glm::vec3 centre{0.0f};
        float radius = 0.0f;
    };
    void FreeAll();
    void DirtyFootprint(const Sphere& s);

    uint32_t poolSize_ = 0, perRow_ = 0;
    std::vector<uint64_t> owner_;
    std::vector<uint32_t> free_;
    std::vector<uint32_t> lastUsed_;
    std::unordered_map<uint64_t, uint32_t> resident_;
    std::unordered_set<uint64_t> wanted_;
    VsmSunFrame sun_;
    bool sunValid_ = false;
    uint32_t version_ = 1;
    VsmWindow windows_[kVsmLevels];
    uint32_t slotVersion_[kVsmSlots] = {0, 0};
    VsmWindow slotWindows_[kVsmSlots][kVsmLevels];
    uint32_t frame_ = 0;
    std::unordered_map<uint64_t, Sphere> casters_, newCasters_;
    std::unordered_set<uint32_t> renderSet_;
    std::vector<VsmPageDraw> renderList_;
};

} // namespace kx::vk
