// The virtual texture's page geometry and header.
#include "vk/VirtualTexture.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <glm/geometric.hpp>

namespace kx::vk::vt {

// NaN and infinite settings fall back to 1 m, while zero and negative ones rise to 0.05 m, so the
// divisions by page size further down never meet a zero.
float PageSize(float setting) { return std::isfinite(setting) ? std::max(setting, 0.05f) : 1.0f; }

// The page count is clamped to 16..4096 and laid out in a square just large enough to hold it. A
// setting of 1000 gives 32 across and keeps 1000 pages, with the last row part empty. If the
// device's images stop at 2048 texels, across drops to 16 and the pool to 256 pages.
Pool PoolSize(int32_t setting, uint32_t max_image_dimension) {
    Pool p;
    p.pages = uint32_t(std::clamp(setting, 16, 4096));
    const auto root = uint32_t(std::ceil(std::sqrt(double(p.pages))));
    p.across = std::max(1u, std::min(root, max_image_dimension / uint32_t(kPageTexels)));
    p.pages = std::min(p.across * p.across, p.pages);
    return p;
}

// Plain division rounds towards zero and would give page -1 the parent 0. The negative branch
// rounds down instead: -1 and -2 give -1, -3 gives -2.
int64_t Parent(int64_t x) { return x >= 0 ? x / 2 : -((-x + 1) / 2); }

// Masking keeps the low 30 bits of two's complement, so x = -1 is stored as 0x3FFFFFFF and KeyX
// restores the sign. Levels end at 13, so no page's key can equal the all-ones kNoOwner.
uint64_t PageKey(int level, int64_t x, int64_t z) {
    constexpr uint64_t mask = (uint64_t(1) << 30) - 1;
    return (uint64_t(level & 15) << 60) | ((uint64_t(x) & mask) << 30) | (uint64_t(z) & mask);
}

// The camera's page has 32 pages before it and 31 after. With 1 m pages and the camera at 100.5,
// the window starts at 68 and ends at 131.
int64_t WindowOrigin(double camera, float page_size) {
    return int64_t(std::floor(camera / double(page_size))) - kWindow / 2;
}

// The comparison is signed, so an axis pointing down is rejected however vertical it is. A
// zero-length axis returns false before the division.
bool DecalLiesFlat(const glm::mat4& world) {
    const glm::vec3 axis(world[1]);
    const float len = glm::length(axis);
    return len > 0.0f && axis.y / len >= 0.7f;
}

// Floats and signed origins go in as raw bits, which the reader must reinterpret. The origins fill
// words 16 to 43 as x, z pairs per level; words not assigned here stay zero.
std::array<uint32_t, kHeaderWords> MakeHeader(const HeaderInputs& in) {
    std::array<uint32_t, kHeaderWords> h{};
    if (!in.on) return h;
    h[0] = 1;
    h[1] = kLevels;
    h[2] = kPayload;
    h[3] = kBorder;
    h[4] = std::bit_cast<uint32_t>(in.page_size);
    h[5] = kWindow;
    h[6] = in.atlas_across;
    h[7] = std::bit_cast<uint32_t>(in.atlas_across ? 1.0f / float(in.atlas_across * kPageTexels) : 0.0f);
    h[8] = in.debug;
    h[9] = in.frame;
    h[10] = std::bit_cast<uint32_t>(in.bias);
    h[13] = std::bit_cast<uint32_t>(in.pixel_at_1m);
    h[14] = in.orthographic ? 1u : 0u;
    for (int l = 0; l < kLevels; ++l) {
        h[size_t(16 + 2 * l)] = std::bit_cast<uint32_t>(in.origins[size_t(2 * l)]);
        h[size_t(17 + 2 * l)] = std::bit_cast<uint32_t>(in.origins[size_t(2 * l + 1)]);
    }
    return h;
}

// z and w hold reciprocals of the size: (100, 200, 0.01, 0.01) becomes x 100..200, z 200..300. A
// reciprocal of zero or less collapses that side to zero width instead of dividing by it.
Rect TileRect(const glm::vec4& r) {
    const float sx = r.z > 0.0f ? 1.0f / r.z : 0.0f, sz = r.w > 0.0f ? 1.0f / r.w : 0.0f;
    return {r.x, r.y, r.x + sx, r.y + sz};
}

// The box spans -1..1 on each local axis, and the low three bits of i pick the signs of a corner.
// The bounds start inverted so that the first corner replaces them; height is ignored.
Rect DecalBounds(const glm::mat4& world) {
    Rect b{1e30f, 1e30f, -1e30f, -1e30f};
    for (int i = 0; i < 8; ++i) {
        const glm::vec4 p = world * glm::vec4(i & 1 ? 1.0f : -1.0f, i & 2 ? 1.0f : -1.0f, i & 4 ? 1.0f : -1.0f, 1.0f);
        b.x0 = std::min(b.x0, p.x);
        b.z0 = std::min(b.z0, p.z);
        b.x1 = std::max(b.x1, p.x);
        b.z1 = std::max(b.z1, p.z);
    }
    return b;
}

bool LogOn(const char* value) { return value && std::strcmp(value, "1") == 0; }

// Only a lone digit from 1 to 3 selects a mode, so "12" falls back to 1. An empty string fails the
// first comparison, and its second character is never read.
uint32_t DebugMode(bool setting, const char* value) {
    if (!setting) return 0;
    if (value && value[0] >= '1' && value[0] <= '3' && value[1] == 0) return uint32_t(value[0] - '0');
    return 1;
}

int KeyLevel(uint64_t key) { return int(key >> 60); }
// Shifting left by 34 puts the field's sign bit in bit 63, and the signed shift back copies it
// down: 0x3FFFFFFF becomes -1.
int64_t KeyX(uint64_t key) { return int64_t(((key >> 30) & 0x3FFFFFFFu) << 34) >> 34; }
int64_t KeyZ(uint64_t key) { return int64_t((key & 0x3FFFFFFFu) << 34) >> 34; }

namespace {
constexpr uint64_t kNoOwner = ~uint64_t(0);
// Both are ages in frames. Past the first, an unrepeated request lapses and an unused page may be
// evicted; evicting a page last used within the second counts as pressure on the pool.
constexpr uint32_t kRecentFrames = 30, kPressureFrames = 120;
constexpr uint32_t kRequestWords = kRequestBytes / 4;
} // namespace

// The frame counter and the evicted and baked totals are not reset, so they run on across a
// restart.
void PageCache::Start(Pool pool, float page_size) {
    pool_ = pool;
    page_size_ = page_size;
    owner_.assign(pool.pages, kNoOwner);
    last_used_.assign(pool.pages, 0);
    fade_.assign(pool.pages, 0);
    rebake_.assign(pool.pages, 0);
    dirty_.assign(pool.pages, 0);
    free_.clear();
    for (uint32_t p = pool.pages; p-- > 0;) free_.push_back(p);   // page 0 is taken first
    resident_.clear();
    pending_.clear();
    wanted_.clear();
    tiles_.clear();
    decals_.clear();
    bake_.clear();
    bias_ = 0.0f;
    saved_origins_ = {};
}

float PageCache::PageSizeAt(int level) const { return page_size_ * float(uint32_t(1) << level); }

// This tests against the current origins, so the answer for a given page can change once
// BeginFrame moves the windows.
bool PageCache::InWindow(int level, int64_t x, int64_t z) const {
    const int64_t dx = x - origins_[size_t(2 * level)], dz = z - origins_[size_t(2 * level + 1)];
    return dx >= 0 && dx < kWindow && dz >= 0 && dz < kWindow;
}

// Products are taken in double and narrowed last. The far edges come from x + 1 and z + 1, so with
// no widening neighbouring pages share exactly the same edge value.
Rect PageCache::PageRect(int level, int64_t x, int64_t z, float widen_texels) const {
    const float size = PageSizeAt(level), widen = widen_texels * size / float(kPayload);
    return {float(double(x) * size) - widen, float(double(z) * size) - widen, float(double(x + 1) * size) + widen,
            float(double(z + 1) * size) + widen};
}

bool PageCache::OverTerrain(const Rect& r) const {
    for (const auto& [material, tile] : tiles_)
        if (tile.rect.Overlaps(r)) return true;
    return false;
}

int32_t PageCache::PageOf(uint64_t key) const {
    const auto it = resident_.find(key);
    return it == resident_.end() ? -1 : int32_t(it->second);
}

// The page must have an owner, since that key is what removes it from resident_; the erase
// therefore comes before the owner is cleared.
void PageCache::Evict(uint32_t page) {
    resident_.erase(owner_[page]);
    owner_[page] = kNoOwner;
    rebake_[page] = dirty_[page] = 0;
    fade_[page] = 0;
    free_.push_back(page);
    ++evicted_;
}

// A page also bakes a border of 4 texels from its neighbours' ground, so the search is widened by
// that much. With 1 m pages, a rectangle from 2 to 3 m reaches pages 1 to 3. Clamping to the
// window caps the lookups at 64 x 64, however large the rectangle is. `flags` is indexed by
// physical page.
void PageCache::MarkPagesUnder(const Rect& r, int level, std::vector<uint8_t>& flags) {
    if (resident_.empty()) return;
    const double size = PageSizeAt(level), border = double(kBorder) * size / kPayload;
    const int64_t ox = origins_[size_t(2 * level)], oz = origins_[size_t(2 * level + 1)];
    const int64_t x0 = std::max<int64_t>(int64_t(std::floor((r.x0 - border) / size)), ox);
    const int64_t x1 = std::min<int64_t>(int64_t(std::floor((r.x1 + border) / size)), ox + kWindow - 1);
    const int64_t z0 = std::max<int64_t>(int64_t(std::floor((r.z0 - border) / size)), oz);
    const int64_t z1 = std::min<int64_t>(int64_t(std::floor((r.z1 + border) / size)), oz + kWindow - 1);
    for (int64_t z = z0; z <= z1; ++z)
        for (int64_t x = x0; x <= x1; ++x) {
            const int32_t page = PageOf(PageKey(level, x, z));
            if (page >= 0 && PageRect(level, x, z, float(kBorder)).Overlaps(r)) flags[size_t(page)] = 1;
        }
}

bool PageCache::RegisterTile(uint32_t material, const void* identity, Rect rect) {
    const auto it = tiles_.find(material);
    if (it != tiles_.end() && it->second.identity == identity) return false;
    // The old rectangle is marked before it is overwritten, or pages under ground the tile no
    // longer covers would keep its texels.
    if (it != tiles_.end())
        for (int l = 0; l < kLevels; ++l) MarkPagesUnder(it->second.rect, l, dirty_);
    tiles_[material] = {rect, identity};
    for (int l = 0; l < kLevels; ++l) MarkPagesUnder(rect, l, dirty_);
    return true;
}

// A decal counts on a level only if it spans at least 4 of that level's texels. With 1 m pages, a
// 1 m decal reaches levels 0 to 4. TakeBakeWork uses the same threshold, and the two must stay
// equal so that the pages marked are the ones that list the decal.
void PageCache::MarkRebake(const BakedDecal& d) {
    const float texel0 = page_size_ / float(kPayload);
    for (int l = 0; l < kLevels && d.size >= 4.0f * texel0 * float(uint32_t(1) << l); ++l)
        MarkPagesUnder(d.bounds, l, rebake_);
}

// Bumping the walk number makes every stored decal count as unseen until TrackDecal stamps it
// again.
void PageCache::BeginDecals() {
    ++decal_walk_;
    decals_added_ = 0;
}

void PageCache::TrackDecal(uint32_t id, const glm::mat4& world, const DecalRecord& record) {
    const auto it = decals_.find(id);
    if (it != decals_.end()) {
        BakedDecal& d = it->second;
        if (d.world == world) {
            d.seen = decal_walk_;
            // Records are compared byte for byte, so any differing byte causes a rebake.
            if (std::memcmp(&d.record, &record, sizeof record) != 0) {
                d.record = record;
                MarkRebake(d);
            }
            return;
        }
        // Moved: its old pages lose it now, and a later walk takes it as a new decal.
        MarkRebake(d);
        decals_.erase(it);
        return;
    }
    // A decal turned away here is not remembered and can enter on a later walk. Those rejected
    // below for lying off the terrain don't use up the frame's allowance.
    if (decals_added_ >= kNewDecalsPerFrame || decals_.size() >= size_t(kMaxBakedDecals)) return;
    BakedDecal d;
    d.bounds = DecalBounds(world);
    if (!OverTerrain(d.bounds)) return;
    d.record = record;
    d.world = world;
    // The columns are half extents, so the shorter one is doubled: axes of 0.5 and 2 m give a size
    // of 1 m.
    d.size = 2.0f * std::min(glm::length(glm::vec3(world[0])), glm::length(glm::vec3(world[2])));
    d.seen = decal_walk_;
    MarkRebake(d);
    decals_.emplace(id, d);
    ++decals_added_;
}

// This must follow the walk's last TrackDecal call, because any decal not stamped by then is
// dropped and its pages are baked without it.
void PageCache::EndDecals() {
    for (auto it = decals_.begin(); it != decals_.end();) {
        if (it->second.seen == decal_walk_) {
            ++it;
            continue;
        }
        MarkRebake(it->second);
        it = decals_.erase(it);
    }
}

// Run this before the frame's requests, since it empties wanted_. Pending requests survive it. The
// camera's y is world z.
void PageCache::BeginFrame(glm::dvec2 camera) {
    ++frame_;
    wanted_.clear();
    asked_ = {};
    requested_ = 0;
    for (int l = 0; l < kLevels; ++l) {
        origins_[size_t(2 * l)] = WindowOrigin(camera.x, PageSizeAt(l));
        origins_[size_t(2 * l + 1)] = WindowOrigin(camera.y, PageSizeAt(l));
    }
    // The origins must already be updated here, as InWindow reads them.
    for (uint32_t page = 0; page < pool_.pages; ++page) {
        const uint64_t key = owner_[page];
        if (key != kNoOwner && !InWindow(KeyLevel(key), KeyX(key), KeyZ(key))) Evict(page);
    }
}

void PageCache::Request(int level, int64_t x, int64_t z) {
    for (int l = level; l < kLevels; ++l, x = Parent(x), z = Parent(z)) {
        const uint64_t key = PageKey(l, x, z);
        // A key already wanted had its parents requested at the same time, so the climb can stop.
        // From level 0, page (5, -3) climbs to (2, -2), (1, -1), then (0, -1).
        if (!wanted_.insert(key).second) return;
        const int32_t page = PageOf(key);
        if (page >= 0 && InWindow(l, x, z))
            last_used_[size_t(page)] = frame_;
        else
            pending_[key] = frame_;
    }
}

// A bit's index holds the level from bit 12 up, then six bits of z and six of x: bit 4227 is level
// 1, x slot 3, z slot 2. Slots are coordinates modulo 64, so the saved origin recovers the page:
// with origin 68, slot 3 is page 131.
uint32_t PageCache::ReadRequests(int slot, const uint32_t* bits) {
    const auto& origins = saved_origins_[size_t(slot)];
    uint32_t read = 0;
    for (uint32_t w = 0; w < kRequestWords; ++w) {
        for (uint32_t word = bits[w]; word != 0; word &= word - 1) {
            const uint32_t b = w * 32 + uint32_t(std::countr_zero(word));
            const int level = int(b >> 12);
            const int64_t sx = b & 63, sz = (b >> 6) & 63;
            const int64_t ox = origins[size_t(2 * level)], oz = origins[size_t(2 * level + 1)];
            ++asked_[size_t(level)];
            ++read;
            Request(level, ox + ((sx - ox) & 63), oz + ((sz - oz) & 63));
        }
    }
    requested_ = read;
    return read;
}

// Call this after the slot's old bits have been read; otherwise they would be resolved through the
// new windows.
void PageCache::SaveOrigins(int slot) { saved_origins_[size_t(slot)] = origins_; }

// Asking every frame keeps these pages' last use current, so the coarse levels round the camera
// are not evicted for lack of marks.
void PageCache::RequestCoarsePages(glm::dvec2 camera) {
    for (int l = 6; l < kLevels; ++l) {
        const double size = PageSizeAt(l);
        const int64_t cx = int64_t(std::floor(camera.x / size)), cz = int64_t(std::floor(camera.y / size));
        for (int64_t dz = -1; dz <= 1; ++dz)
            for (int64_t dx = -1; dx <= 1; ++dx)
                if (OverTerrain(PageRect(l, cx + dx, cz + dz, 0.0f))) Request(l, cx + dx, cz + dz);
    }
}

// Rebakes are all listed and don't count against the budget; dirty pages come next, and new pages
// get what is left. TakeBakeWork must run before the next Plan, because newly placed pages carry
// no flag and would drop out when bake_ is cleared.
void PageCache::Plan(int32_t budget, glm::dvec2 camera) {
    const size_t B = size_t(std::max(budget, 1));
    bake_.clear();
    for (uint32_t page = 0; page < pool_.pages; ++page)
        if (owner_[page] != kNoOwner && rebake_[page]) bake_.push_back(page);
    rebakes_ = int32_t(bake_.size());
    // Dirty pages beyond the budget keep their flag and are tried again next frame.
    for (uint32_t page = 0; page < pool_.pages && bake_.size() - size_t(rebakes_) < B; ++page)
        if (owner_[page] != kNoOwner && dirty_[page] && !rebake_[page]) bake_.push_back(page);

    struct Candidate {
        double priority;
        uint64_t key;
    };
    std::vector<Candidate> candidates;
    for (auto it = pending_.begin(); it != pending_.end();) {
        const uint64_t key = it->first;
        const int l = KeyLevel(key);
        const int64_t x = KeyX(key), z = KeyZ(key);
        if (!InWindow(l, x, z) || resident_.count(key) || frame_ - it->second > kRecentFrames) {
            it = pending_.erase(it);
            continue;
        }
        const double size = PageSizeAt(l);
        const double dx = (double(x) + 0.5) * size - camera.x, dz = (double(z) + 0.5) * size - camera.y;
        // The level outweighs any distance within a window: a level 3 page 10 pages away scores
        // 29,999,990, a level 2 page 1 away 19,999,999. Parents are thus placed before their
        // children, nearest first.
        candidates.push_back({double(l) * 1e7 - std::sqrt(dx * dx + dz * dz) / size, key});
        ++it;
    }
    // Breaking ties by key keeps the order independent of the hash map's iteration.
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.priority > b.priority || (a.priority == b.priority && a.key < b.key); });

    bool pressure = false, evictablesMade = false;
    std::vector<uint32_t> evictable;
    size_t nextEvictable = 0;
    for (const Candidate& c : candidates) {
        if (bake_.size() - size_t(rebakes_) >= B) break;
        const int l = KeyLevel(c.key);
        if (!OverTerrain(PageRect(l, KeyX(c.key), KeyZ(c.key), 0.0f))) {
            pending_.erase(c.key);
            continue;
        }
        if (free_.empty()) {
            // The eviction list is built once, at the first shortage, and then consumed oldest
            // first. Pages placed in this call have the current frame as last use and so can't be
            // on it.
            if (!evictablesMade) {
                evictablesMade = true;
                for (uint32_t page = 0; page < pool_.pages; ++page)
                    if (owner_[page] != kNoOwner && frame_ - last_used_[page] > kRecentFrames && !rebake_[page])
                        evictable.push_back(page);
                std::sort(evictable.begin(), evictable.end(), [&](uint32_t a, uint32_t b) {
                    return last_used_[a] < last_used_[b] || (last_used_[a] == last_used_[b] && a < b);
                });
            }
            if (nextEvictable >= evictable.size()) {
                if (pending_.size() > B) pressure = true;
                break;
            }
            const uint32_t victim = evictable[nextEvictable++];
            if (frame_ - last_used_[victim] <= kPressureFrames) pressure = true;
            Evict(victim);
        }
        const uint32_t page = free_.back();
        free_.pop_back();
        owner_[page] = c.key;
        last_used_[page] = frame_;
        fade_[page] = 0;
        rebake_[page] = dirty_[page] = 0;
        resident_[c.key] = page;
        pending_.erase(c.key);
        bake_.push_back(page);
    }
    // Under pressure the bias takes about 200 frames to climb from 0 to 4 and about 400 to fall
    // back. With neither condition met it holds, which keeps it from swinging.
    if (pressure)
        bias_ = std::min(bias_ + 0.02f, 4.0f);
    else if (free_.size() > pool_.pages / 8 || pending_.empty())
        bias_ = std::max(bias_ - 0.01f, 0.0f);
}

// Each job's entries sit together in the shared list, tiles first, then decals, starting at
// atlas[3]. The bake list itself is left in place, since Stats reads it afterwards.
BakeWork PageCache::TakeBakeWork() {
    BakeWork work;
    work.rebakes = rebakes_;
    std::unordered_map<uint32_t, uint32_t> decalIndex;
    const float texel0 = page_size_ / float(kPayload);
    for (uint32_t page : bake_) {
        const uint64_t key = owner_[page];
        const int l = KeyLevel(key);
        const int64_t x = KeyX(key), z = KeyZ(key);
        const float size = PageSizeAt(l), texel = size / float(kPayload);
        const Rect widened = PageRect(l, x, z, float(kBorder));
        BakeJob job{};
        // Pages fill the atlas row by row: with 32 across, page 35 starts at texel (384, 128).
        job.atlas[0] = int32_t((page % pool_.across) * kPageTexels);
        job.atlas[1] = int32_t((page / pool_.across) * kPageTexels);
        job.atlas[2] = l;
        job.atlas[3] = int32_t(work.lists.size());
        job.rect[0] = float(double(x) * size) - float(kBorder) * texel;
        job.rect[1] = float(double(z) * size) - float(kBorder) * texel;
        job.rect[2] = texel;
        std::vector<uint32_t> materials;
        for (const auto& [material, tile] : tiles_)
            if (tile.rect.Overlaps(widened)) materials.push_back(material);
        std::sort(materials.begin(), materials.end());   // the same texels win on every bake
        work.lists.insert(work.lists.end(), materials.begin(), materials.end());
        job.counts[0] = int32_t(materials.size());
        std::vector<uint32_t> ids;
        for (const auto& [id, d] : decals_)
            if (d.size >= 4.0f * texel0 * float(uint32_t(1) << l) && d.bounds.Overlaps(widened)) ids.push_back(id);
        std::sort(ids.begin(), ids.end());   // decals blend in a fixed order
        for (uint32_t id : ids) {
            // A decal under several pages is stored once; later jobs reuse its index.
            const auto [it, added] = decalIndex.emplace(id, uint32_t(work.decals.size()));
            if (added) work.decals.push_back(decals_.at(id).record);
            work.lists.push_back(it->second);
        }
        job.counts[1] = int32_t(ids.size());
        work.jobs.push_back(job);
        rebake_[page] = dirty_[page] = 0;
    }
    baked_total_ += int64_t(work.jobs.size());
    return work;
}

void PageCache::FillTable(uint32_t* table) {
    for (const auto& [key, page] : resident_) {
        const int l = KeyLevel(key);
        const int64_t x = KeyX(key), z = KeyZ(key);
        if (!InWindow(l, x, z)) continue;
        // Within a window of 64 consecutive pages, each coordinate has its own slot modulo 64,
        // negatives included: -1 goes to slot 63. ReadRequests relies on the same layout.
        const size_t slot = size_t(l) * kWindow * kWindow + size_t((z & 63) * kWindow + (x & 63));
        // The page is stored plus one, which tells page 0 from an empty entry. Only resident
        // pages' slots are written, so the others keep what the caller put there.
        table[slot] = (uint32_t(fade_[page]) << 16) | (page + 1);
        // The entry holds the fade before this step: a new page first shows 0 and reaches 255 on
        // the twelfth call. Calling this more than once a frame would speed the fade up.
        fade_[page] = uint8_t(std::min(int(fade_[page]) + 24, 255));
    }
}

std::string PageCache::LogLine() const {
    std::array<uint32_t, 8> resident{}, pending{};
    for (const auto& [key, page] : resident_)
        if (KeyLevel(key) < 8) ++resident[size_t(KeyLevel(key))];
    for (const auto& [key, frame] : pending_)
        if (KeyLevel(key) < 8) ++pending[size_t(KeyLevel(key))];
    std::string levels;
    char part[64];
    for (int l = 0; l < 8; ++l) {
        std::snprintf(part, sizeof part, " L%d %u/%u/%u", l, asked_[size_t(l)], resident[size_t(l)], pending[size_t(l)]);
        levels += part;
    }
    char line[512];
    std::snprintf(line, sizeof line, "vt: asked/kept/waiting%s; free %zu, bias %.2f", levels.c_str(), free_.size(),
                  double(bias_));
    return line;
}

// `baked` includes the rebakes, and it describes the latest Plan.
PageStats PageCache::Stats() const {
    PageStats s;
    s.resident = int32_t(resident_.size());
    s.pool = int32_t(pool_.pages);
    s.baked = int32_t(bake_.size());
    s.rebaked = rebakes_;
    s.requested = int32_t(requested_);
    s.pending = int32_t(pending_.size());
    s.decals = int32_t(decals_.size());
    s.tiles = int32_t(tiles_.size());
    s.evicted = evicted_;
    s.baked_total = baked_total_;
    return s;
}

} // namespace kx::vk::vt
