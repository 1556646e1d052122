#pragma once
// The virtual texture's geometry and bookkeeping rules for blended terrain: page sizes, the pool's
// size, page keys and parents, the windows round the camera, which decals may be baked into the
// pages, and the header the scene shaders read (rvt.glsl). The pool, the bake pass and the
// request read-back are the renderer's (VkRenderer::UpdateVt).
#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>

#include "render/DecalList.h"

namespace kx::vk::vt {

constexpr int kLevels = 14;
constexpr int kPageTexels = 128, kPayload = 120, kBorder = 4;
constexpr int kWindow = 64;                       // pages across a level's window
constexpr int kMaxBakedDecals = 512, kNewDecalsPerFrame = 16;
constexpr uint32_t kHeaderWords = 64;
constexpr uint32_t kTableWords = kLevels * kWindow * kWindow;   // 57,344
constexpr uint32_t kRequestOffset = 229632, kRequestBytes = 7168, kBufferBytes = 236800;

// The level-0 page size in metres from the setting: at least 0.05 m.
float PageSize(float setting);

// The pool's physical pages and how many lie across each atlas image.
struct Pool {
    uint32_t pages = 0, across = 0;
};
Pool PoolSize(int32_t setting, uint32_t max_image_dimension);

// A page coordinate's parent one level up: floor(x / 2).
int64_t Parent(int64_t x);
// The key of page (x, z) of a level: level in bits 60-63, x and z as signed 30-bit fields.
uint64_t PageKey(int level, int64_t x, int64_t z);
// A level's window's first page along an axis round the camera's coordinate.
int64_t WindowOrigin(double camera, float page_size);

// Whether a decal under its world matrix lies flat enough to be baked into the ground's pages:
// its projection axis (the matrix's y column) within about 45 degrees of straight up.
bool DecalLiesFlat(const glm::mat4& world);

// The header the scene shaders read; off (word 0 zero) while the virtual texture doesn't run.
struct HeaderInputs {
    bool on = false;
    float page_size = 1.0f;
    uint32_t atlas_across = 0;     // pages per atlas row
    uint32_t debug = 0;
    uint32_t frame = 0;
    float bias = 0.0f;
    float pixel_at_1m = 0.0f;
    bool orthographic = false;
    std::array<int32_t, 2 * kLevels> origins{};   // each level's window's first page x, z
};
std::array<uint32_t, kHeaderWords> MakeHeader(const HeaderInputs& in);

// A rectangle on the ground (world x, z).
struct Rect {
    float x0 = 0.0f, z0 = 0.0f, x1 = 0.0f, z1 = 0.0f;
    bool Overlaps(const Rect& o) const { return x0 < o.x1 && o.x0 < x1 && z0 < o.z1 && o.z0 < z1; }
};
// A terrain material's rectangle from its splat rectangle (corner x, z, 1 / size, 1 / size).
Rect TileRect(const glm::vec4& splat_rect);
// A decal box's x, z bounds over its 8 corners.
Rect DecalBounds(const glm::mat4& world);

// One page's bake as vk_rvt_bake.comp reads it (48 bytes).
struct BakeJob {
    int32_t atlas[4];   // first atlas texel x, y (border included), level, first list entry
    float rect[4];      // world x, z of the first texel's corner, texel size in metres, 0
    int32_t counts[4];  // terrain tiles, decals, 0, 0
};
static_assert(sizeof(BakeJob) == 48, "a bake job is 48 bytes");

// What the bake records for a frame: its jobs, their lists (tiles' material indices, then decal
// indices into `decals`) and the decal records.
struct BakeWork {
    std::vector<BakeJob> jobs;
    std::vector<uint32_t> lists;
    std::vector<DecalRecord> decals;
    int32_t rebakes = 0;
};

// The frame overlay's figures.
struct PageStats {
    int32_t resident = 0, pool = 0, baked = 0, rebaked = 0, requested = 0, pending = 0, decals = 0, tiles = 0;
    int64_t evicted = 0, baked_total = 0;
};

// The pool's bookkeeping on the CPU: which virtual page each physical page holds, the pages
// asked for, the terrain tiles and decals baked into them, and each frame's choice of pages to
// keep, evict and bake. The renderer moves its results to and from the GPU.
class PageCache {
public:
    static constexpr int kSlots = 2;   // frames in flight, each with its own read-back

    // A new pool: every page free (page 0 taken first), nothing resident, asked for, registered
    // or baked.
    void Start(Pool pool, float page_size);
    bool Started() const { return pool_.pages > 0; }
    const Pool& PoolShape() const { return pool_; }
    float Level0PageSize() const { return page_size_; }
    float PageSizeAt(int level) const;
    uint32_t Frame() const { return frame_; }
    float Bias() const { return bias_; }
    size_t FreePages() const { return free_.size(); }
    size_t ResidentPages() const { return resident_.size(); }
    size_t PendingRequests() const { return pending_.size(); }

    // A terrain material (its index in the frame's material table) over its rectangle: registered
    // once; the resident pages under it are baked again. A material whose table entry changed
    // registers anew. Returns whether it was new.
    bool RegisterTile(uint32_t material, const void* identity, Rect rect);
    // Drops the tiles whose materials are gone (`alive` false for them), their pages baked again.
    template <class Alive> void DropTiles(const Alive& alive);
    size_t Tiles() const { return tiles_.size(); }

    // The scene's decals, once a frame: each flat decal on terrain with its current record, then
    // the end of the walk, which forgets the decals not seen.
    void BeginDecals();
    void TrackDecal(uint32_t id, const glm::mat4& world, const DecalRecord& record);
    void EndDecals();
    bool HasDecal(uint32_t id) const { return decals_.count(id) != 0; }
    size_t BakedDecals() const { return decals_.size(); }

    // A new frame round the camera: the windows move and the pages outside them are freed.
    void BeginFrame(glm::dvec2 camera);
    const std::array<int64_t, 2 * kLevels>& Origins() const { return origins_; }
    // The request bits (kRequestBytes) the GPU set during this slot's previous frame; their
    // pages are found through the windows as they were then. Returns the bits read.
    uint32_t ReadRequests(int slot, const uint32_t* bits);
    // Keeps this frame's windows for the slot's next read-back.
    void SaveOrigins(int slot);
    // A page and its parents up to the coarsest level are wanted this frame.
    void Request(int level, int64_t x, int64_t z);
    // Levels 6-13: the 3 x 3 pages round the camera over terrain.
    void RequestCoarsePages(glm::dvec2 camera);
    // Chooses the pages to bake this frame within `budget` besides rebakes (evicting the least
    // recently used when the pool is full) and moves the level bias; then lists their jobs.
    void Plan(int32_t budget, glm::dvec2 camera);
    BakeWork TakeBakeWork();
    // The page table (kTableWords) for the resident pages inside their windows; each shown page
    // fades in a step further.
    void FillTable(uint32_t* table);
    // "vt: ..." every 60th frame: requested, resident and pending per level 0-7, free, bias.
    std::string LogLine() const;
    PageStats Stats() const;

    // The physical page holding a virtual page; -1 when it isn't resident.
    int32_t PageOf(uint64_t key) const;
    bool Rebake(uint32_t page) const { return rebake_[page] != 0; }
    bool Dirty(uint32_t page) const { return dirty_[page] != 0; }
    const std::vector<uint32_t>& BakeList() const { return bake_; }

private:
    struct BakedDecal {
        DecalRecord record;
        Rect bounds;
        glm::mat4 world{1.0f};
        float size = 0.0f;
        uint64_t seen = 0;
    };
    struct Tile {
        Rect rect;
        const void* identity = nullptr;
    };
    bool InWindow(int level, int64_t x, int64_t z) const;
    Rect PageRect(int level, int64_t x, int64_t z, float widen_texels) const;
    bool OverTerrain(const Rect& r) const;
    void Evict(uint32_t page);
    void MarkRebake(const BakedDecal& d);
    void MarkPagesUnder(const Rect& r, int level, std::vector<uint8_t>& flags);

    Pool pool_;
    float page_size_ = 1.0f;
    uint32_t frame_ = 0;
    float bias_ = 0.0f;
    std::vector<uint64_t> owner_;
    std::vector<uint32_t> last_used_;
    std::vector<uint8_t> fade_, rebake_, dirty_;
    std::vector<uint32_t> free_;
    std::unordered_map<uint64_t, uint32_t> resident_;
    std::unordered_map<uint64_t, uint32_t> pending_;
    std::unordered_set<uint64_t> wanted_;
    std::unordered_map<uint32_t, Tile> tiles_;
    std::unordered_map<uint32_t, BakedDecal> decals_;
    uint64_t decal_walk_ = 0;
    int32_t decals_added_ = 0;
    std::array<int64_t, 2 * kLevels> origins_{};
    std::array<std::array<int64_t, 2 * kLevels>, kSlots> saved_origins_{};
    std::array<uint32_t, kLevels> asked_{};
    std::vector<uint32_t> bake_;
    int32_t rebakes_ = 0;
    uint32_t requested_ = 0;
    int64_t evicted_ = 0, baked_total_ = 0;
};

template <class Alive> void PageCache::DropTiles(const Alive& alive) {
    for (auto it = tiles_.begin(); it != tiles_.end();) {
        if (alive(it->first, it->second.identity)) {
            ++it;
            continue;
        }
        for (int l = 0; l < kLevels; ++l) MarkPagesUnder(it->second.rect, l, dirty_);
        it = tiles_.erase(it);
    }
}

// KX_VT_LOG "1": the pool's figures every 60th frame. KX_VT_DEBUG: the debug view (1-3) shown
// while the vt_debug setting is on, 1 when unset or out of range; 0 with the setting off.
bool LogOn(const char* value);
uint32_t DebugMode(bool setting, const char* value);

// The key's level and page coordinates.
int KeyLevel(uint64_t key);
int64_t KeyX(uint64_t key);
int64_t KeyZ(uint64_t key);

} // namespace kx::vk::vt
