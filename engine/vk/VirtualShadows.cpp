// The virtual shadow maps' page bookkeeping: pool, sun frame, windows, marks, casters,
// allocation and the page table.
#include "vk/VirtualShadows.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <glm/geometric.hpp>

namespace kx::vk {

namespace {

// A whole-value integer, or false.
bool ParseInt(const char* text, long& out) {
    if (!text || !*text) return false;
    // Cleared first because strtol sets errno on overflow but never resets it. The end checks then
    // refuse text such as "12abc", and `out` stays untouched on every failure.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0') return false;
    out = v;
    return true;
}

// Floors instead of truncating, so pages keep one width across zero: -0.3 at a step of 0.5 gives
// -1, where a plain cast would give 0 and merge two pages.
int32_t FloorDiv(float value, float step) { return int32_t(std::floor(value / step)); }

// The 30-bit two's complement field back to a signed value.
int32_t Signed30(uint64_t bits) {
    const uint32_t v = uint32_t(bits & 0x3FFFFFFFu);
    // Bit 29 is the field's sign. When it is set the two bits above are filled in, so 0x3FFFFFFF
    // becomes 0xFFFFFFFF, which is -1.
    return (v & 0x20000000u) ? int32_t(v | 0xC0000000u) : int32_t(v);
}

} // namespace

// Side of the square pool in texels, a whole number of pages. An environment value that doesn't
// parse or lies outside 1024 to 1048576 leaves the default of 8192, and the device's image limit
// caps either one.
uint32_t VsmPoolSize(uint32_t maxImageSide, uint32_t maxViewportSide, const EnvLookup& env) {
    uint32_t wanted = 8192;
    long v = 0;
    if (ParseInt(env ? env("KX_VSM_POOL") : nullptr, v) && v >= 1024 && v <= (1l << 20)) wanted = uint32_t(v);
    uint32_t n = std::min(maxImageSide, wanted);
    n -= n % kVsmPage;
    // The viewport limit has to cover the pool's side plus kVsmTexels, so the side shrinks page by
    // page until it does or one page is left. The sum is taken in 64 bits so that it can't wrap.
    if (n > kVsmPage)
        while (uint64_t(maxViewportSide) < uint64_t(n) + kVsmTexels) {
            n -= kVsmPage;
            if (n <= kVsmPage) break;
        }
    return n;
}

float VsmLevelBias(const EnvLookup& env) {
    const char* text = env ? env("KX_VSM_BIAS") : nullptr;
    if (!text || !*text) return 0.0f;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    // Trailing text, overflow, infinities, NaN and magnitudes beyond the number of levels all fall
    // back to no bias.
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v) || std::fabs(v) > double(kVsmLevels))
        return 0.0f;
    return float(v);
}

// Packs the level into the top 4 bits, then column and row as 30-bit two's complement fields.
// Columns and rows are absolute page numbers in the sun's frame, so a page keeps its key while the
// window moves over it. Level 2, column -1, row 3 stores 0x3FFFFFFF as its column, which
// VsmKeyColumn reads back as -1.
uint64_t VsmKey(int level, int32_t column, int32_t row) {
    return (uint64_t(uint32_t(level) & 0xFu) << 60) | (uint64_t(uint32_t(column) & 0x3FFFFFFFu) << 30) |
           uint64_t(uint32_t(row) & 0x3FFFFFFFu);
}
int VsmKeyLevel(uint64_t key) { return int(key >> 60); }
int32_t VsmKeyColumn(uint64_t key) { return Signed30(key >> 30); }
int32_t VsmKeyRow(uint64_t key) { return Signed30(key); }
// World width of one page, doubling per level: 0.5 at level 0, 4 at level 3.
float VsmPageSize(int level) { return 0.5f * std::ldexp(1.0f, level); }
float VsmLevelSize(int level) { return kVsmFirstLevelSize * std::ldexp(1.0f, level); }

VsmSunFrame VsmFrameOf(const glm::vec3& sunDirection, const glm::vec3& camera) {
    VsmSunFrame f;
    const float length = glm::length(sunDirection);
    f.D = length > 0.0f && std::isfinite(length) ? sunDirection / length : glm::vec3(0.0f, -1.0f, 0.0f);
    // The helper axis must not be parallel to D, or the cross product below would vanish and
    // normalize would divide by zero. A nearly vertical sun therefore takes z in place of y.
    const glm::vec3 h = std::fabs(f.D.y) > 0.99f ? glm::vec3(0.0f, 0.0f, 1.0f) : glm::vec3(0.0f, 1.0f, 0.0f);
    f.R = glm::normalize(glm::cross(h, f.D));
    f.U = glm::cross(f.D, f.R);
    // The depth origin moves in steps of 2048, so small camera moves leave stored depths
    // comparable. A camera at depth 3000 rounds to 2048 and gets zMin -6144, which keeps it within
    // 1024 of the middle of the 16384 range.
    f.zMin = std::round(glm::dot(f.D, camera) / 2048.0f) * 2048.0f - 8192.0f;
    return f;
}

// The camera's own page less half a window on both axes. The window moves by whole pages only, so
// camera moves inside one page change nothing.
VsmWindow VsmWindowOf(int level, const VsmSunFrame& sun, const glm::vec3& camera) {
    const float page = VsmPageSize(level);
    return {FloorDiv(glm::dot(camera, sun.R), page) - kVsmPages / 2, FloorDiv(glm::dot(camera, sun.U), page) - kVsmPages / 2};
}

glm::mat4 VsmLevelMatrix(int level, const VsmSunFrame& sun, const VsmWindow& window) {
    const float L = VsmLevelSize(level), page = VsmPageSize(level);
    const float x0 = float(window.column) * page, y0 = float(window.row) * page;
    glm::mat4 m(0.0f);
    // Rows: x = 2 (R.P - x0) / L - 1, y = 1 - 2 (U.P - y0) / L, z = 2 (D.P - zMin) / 16384 - 1, w = 1.
    const glm::vec4 rx(sun.R * (2.0f / L), -2.0f * x0 / L - 1.0f);
    const glm::vec4 ry(sun.U * (-2.0f / L), 2.0f * y0 / L + 1.0f);
    const glm::vec4 rz(sun.D * (2.0f / kVsmDepthRange), -2.0f * sun.zMin / kVsmDepthRange - 1.0f);
    // glm indexes the column first, so each row vector is spread over the four columns. The bottom
    // row stays zero apart from w, which makes the projection orthographic.
    for (int c = 0; c < 4; ++c) {
        m[c][0] = rx[c];
        m[c][1] = ry[c];
        m[c][2] = rz[c];
    }
    m[3][3] = 1.0f;
    return m;
}

void VsmPages::Start(uint32_t poolSize) {
    poolSize_ = poolSize;
    perRow_ = poolSize / kVsmPage;
    const uint32_t pages = perRow_ * perRow_;
    owner_.assign(pages, kVsmFreePage);
    lastUsed_.assign(pages, 0);
    free_.clear();
    // Pushed from the highest down because Allocate takes from the back: page 0 is handed out
    // first.
    for (uint32_t p = pages; p > 0; --p) free_.push_back(p - 1);
    resident_.clear();
    wanted_.clear();
    casters_.clear();
    renderSet_.clear();
    renderList_.clear();
}

// Runs before the frame's marks and casters: they stamp pages with the new frame number and add to
// the render set emptied here.
void VsmPages::BeginFrame() {
    renderList_.clear();
    renderSet_.clear();
    ++frame_;
}

void VsmPages::FreeAll() {
    for (uint32_t p = 0; p < owner_.size(); ++p)
        if (owner_[p] != kVsmFreePage) {
            owner_[p] = kVsmFreePage;
            free_.push_back(p);
        }
    // The order pages are taken in is the fresh pool's again.
    std::sort(free_.begin(), free_.end(), std::greater<uint32_t>());
    resident_.clear();
}

bool VsmPages::SetSun(const glm::vec3& sunDirection, const glm::vec3& camera) {
    const VsmSunFrame now = VsmFrameOf(sunDirection, camera);
    // The comparison is with the last accepted sun, not last frame's, so a slow drift adds up
    // until it passes about 0.1 degrees. A changed zMin counts too, since stored depths are
    // relative to it.
    if (sunValid_ && glm::dot(now.D, sun_.D) >= 0.9999985f && now.zMin == sun_.zMin) return false;
    FreeAll();
    wanted_.clear();
    casters_.clear();
    renderSet_.clear();
    sun_ = now;
    sunValid_ = true;
    // Slots recorded under the old version no longer match, so ReadMarks drops their marks: those
    // page numbers belong to the previous sun frame.
    ++version_;
    return true;
}

void VsmPages::SetWindows(const glm::vec3& camera) {
    for (int l = 0; l < kVsmLevels; ++l) windows_[l] = VsmWindowOf(l, sun_, camera);
}

// Turns a slot's request bits into page keys and returns how many were set. Resident pages are
// stamped as used this frame, which holds off their eviction; others become wanted if the current
// window still holds them. Call it after SetWindows and before RecordSlot overwrites the slot's
// saved windows.
uint32_t VsmPages::ReadMarks(uint32_t slot, const uint32_t* words) {
    slot %= kVsmSlots;
    if (!words || slotVersion_[slot] != version_) return 0;
    // Finds the one page number in the window starting at `first` that equals `s` modulo the
    // window's side. With 32 pages a side, first -5 and s 30 give -2.
    const auto wrap = [](int32_t first, int32_t s) { return first + (((s - first) % kVsmPages) + kVsmPages) % kVsmPages; };
    uint32_t marks = 0;
    for (uint32_t w = 0; w < kVsmRequestWords; ++w) {
        uint32_t bits = words[w];
        while (bits) {
            const uint32_t b = uint32_t(__builtin_ctz(bits));
            bits &= bits - 1;
            const uint32_t bit = w * 32 + b;
            // Each level owns 1024 bits, 32 rows of 32. Bit 1093 is level 1, row 2, column 5.
            const int level = int(bit / 1024);
            const int32_t sy = int32_t(bit / 32 % 32), sx = int32_t(bit % 32);
            // The marks were made against the windows of the frame that recorded this slot, which
            // may have moved since, so the saved ones undo the wrap.
            const VsmWindow& saved = slotWindows_[slot][level];
            const int32_t column = wrap(saved.column, sx), row = wrap(saved.row, sy);
            const uint64_t key = VsmKey(level, column, row);
            ++marks;
            if (const auto it = resident_.find(key); it != resident_.end())
                lastUsed_[it->second] = frame_;
            else if (windows_[level].Holds(column, row))
                wanted_.insert(key);
        }
    }
    return marks;
}

void VsmPages::RecordSlot(uint32_t slot) {
    slot %= kVsmSlots;
    slotVersion_[slot] = version_;
    for (int l = 0; l < kVsmLevels; ++l) slotWindows_[slot][l] = windows_[l];
}

void VsmPages::BeginCasters() { newCasters_.clear(); }

// Queues the resident pages under a sphere for redrawing, level by level. Pages not resident need
// nothing here, as Allocate queues every page it hands out. It reads the current sun frame and
// windows, so both must be set before casters are tracked.
void VsmPages::DirtyFootprint(const Sphere& s) {
    for (int l = 0; l < kVsmLevels; ++l) {
        const float page = VsmPageSize(l);
        const VsmWindow& w = windows_[l];
        const float x = glm::dot(s.centre, sun_.R), y = glm::dot(s.centre, sun_.U);
        // Clamped in floats first: a huge sphere must not overflow the page numbers.
        const auto first = [&](float v, int32_t lo) {
            return int32_t(std::clamp(std::floor(v / page), float(lo), float(lo + kVsmPages - 1)));
        };
        const int32_t c0 = first(x - s.radius, w.column), c1 = first(x + s.radius, w.column);
        const int32_t r0 = first(y - s.radius, w.row), r1 = first(y + s.radius, w.row);
        // Clamping has pulled a sphere wholly outside the window onto its edge pages; this test
        // keeps those from being redrawn for nothing.
        if ((x + s.radius) / page < float(w.column) || (x - s.radius) / page >= float(w.column + kVsmPages) ||
            (y + s.radius) / page < float(w.row) || (y - s.radius) / page >= float(w.row + kVsmPages))
            continue;
        for (int32_t r = r0; r <= r1; ++r)
            for (int32_t c = c0; c <= c1; ++c)
                if (const auto it = resident_.find(VsmKey(l, c, r)); it != resident_.end()) renderSet_.insert(it->second);
    }
}

void VsmPages::TrackCaster(uint64_t key, const glm::vec3& centre, float radius, bool moving) {
    // NaN or infinity would make the later conversion to page numbers undefined. A caster skipped
    // here but known from the last frame stays in casters_, so EndCasters treats it as gone.
    if (!std::isfinite(centre.x) || !std::isfinite(centre.y) || !std::isfinite(centre.z) || !std::isfinite(radius) ||
        radius < 0.0f)
        return;
    const Sphere now{centre, radius};
    if (const auto seen = newCasters_.find(key); seen != newCasters_.end()) {
        Sphere& s = seen->second;
        s.radius = std::max(s.radius, glm::distance(s.centre, centre) + radius);
        return;
    }
    if (const auto old = casters_.find(key); old == casters_.end()) {
        DirtyFootprint(now);
    } else {
        if (moving || old->second.centre != centre || old->second.radius != radius) {
            // Both places are redrawn: the old one to remove the shadow, the new one to add it.
            DirtyFootprint(old->second);
            DirtyFootprint(now);
        }
        // Seen casters leave the old map, so what remains in it at EndCasters are those that
        // vanished.
        casters_.erase(old);
    }
    newCasters_.emplace(key, now);
}

void VsmPages::EndCasters() {
    for (const auto& [key, sphere] : casters_) DirtyFootprint(sphere);
    casters_.swap(newCasters_);
    newCasters_.clear();
}

// Gives wanted pages a place in the pool, at most kVsmNewPagesPerFrame a call. Keys not served
// stay in wanted_ for a later frame. It runs after ReadMarks, whose stamps decide what may be
// evicted.
void VsmPages::Allocate() {
    std::vector<uint64_t> order;
    order.reserve(wanted_.size());
    for (auto it = wanted_.begin(); it != wanted_.end();) {
        const uint64_t key = *it;
        const int l = VsmKeyLevel(key);
        if (l >= kVsmLevels || !windows_[l].Holds(VsmKeyColumn(key), VsmKeyRow(key)) || resident_.count(key)) {
            it = wanted_.erase(it);
            continue;
        }
        order.push_back(key);
        ++it;
    }
    std::sort(order.begin(), order.end(), [](uint64_t a, uint64_t b) {
        const int la = VsmKeyLevel(a), lb = VsmKeyLevel(b);
        // Coarser levels go first, so when the cap or the pool runs out the pages covering the
        // most ground are already in.
        return la != lb ? la > lb : a < b;
    });
    std::vector<uint32_t> evictable;
    bool evictableBuilt = false;
    uint32_t made = 0;
    for (const uint64_t key : order) {
        if (made >= kVsmNewPagesPerFrame) break;
        if (free_.empty()) {
            // Built at most once a call, and only when the free list runs dry. Pages used within
            // the last kVsmUnusedFrames frames or queued for drawing are left out.
            if (!evictableBuilt) {
                evictableBuilt = true;
                for (uint32_t p = 0; p < owner_.size(); ++p)
                    if (owner_[p] != kVsmFreePage && lastUsed_[p] + kVsmUnusedFrames < frame_ && !renderSet_.count(p))
                        evictable.push_back(p);
                std::sort(evictable.begin(), evictable.end(),
                          [this](uint32_t a, uint32_t b) { return lastUsed_[a] > lastUsed_[b]; });
            }
            if (evictable.empty()) break;
            const uint32_t p = evictable.back();
            evictable.pop_back();
            resident_.erase(owner_[p]);
            owner_[p] = kVsmFreePage;
            free_.push_back(p);
        }
        const uint32_t p = free_.back();
        free_.pop_back();
        owner_[p] = key;
        lastUsed_[p] = frame_;
        resident_[key] = p;
        // The place may still hold another page's depths, so a new page is always drawn.
        renderSet_.insert(p);
        wanted_.erase(key);
        ++made;
    }
}

void VsmPages::BuildRenderList() {
    renderList_.clear();
    for (const uint32_t p : renderSet_) {
        const uint64_t key = owner_[p];
        if (key == kVsmFreePage) continue;
        const int l = VsmKeyLevel(key);
        const int32_t c = VsmKeyColumn(key), r = VsmKeyRow(key);
        // Draws are placed relative to the window, so a page outside it has no position to be
        // drawn at; it goes back to the free list.
        if (l >= kVsmLevels || !windows_[l].Holds(c, r)) {
            resident_.erase(key);
            owner_[p] = kVsmFreePage;
            free_.push_back(p);
            continue;
        }
        renderList_.push_back({p, l, c - windows_[l].column, r - windows_[l].row});
    }
    // Groups the draws by level and fixes their order, whatever order the set yields.
    std::sort(renderList_.begin(), renderList_.end(), [](const VsmPageDraw& a, const VsmPageDraw& b) {
        return a.level != b.level ? a.level < b.level : a.page < b.page;
    });
}

// Row 0 holds the frame's constants, row 1 each window's corner in world units, and then come 32
// rows per level of page entries. `t` must have room for kVsmTableBytes.
void VsmPages::FillTable(float* t, const VsmTableView& view) const {
    std::memset(t, 0, kVsmTableBytes);
    t[0] = 2.0f;
    for (int k = 0; k < 3; ++k) {
        t[1 + k] = sun_.R[k];
        t[4 + k] = sun_.U[k];
        t[7 + k] = sun_.D[k];
    }
    t[10] = kVsmFirstLevelSize;
    t[11] = float(kVsmLevels);
    t[12] = sun_.zMin;
    t[13] = 1.0f / kVsmDepthRange;
    t[14] = view.pixel;
    t[15] = view.orthographic ? 1.0f : 0.0f;
    t[16] = float(perRow_);
    t[17] = view.maxDistance;
    t[18] = view.bias;
    float* corners = t + kVsmTableWidth;
    for (int l = 0; l < kVsmLevels; ++l) {
        corners[2 * l] = float(windows_[l].column) * VsmPageSize(l);
        corners[2 * l + 1] = float(windows_[l].row) * VsmPageSize(l);
    }
    for (const auto& [key, page] : resident_) {
        const int l = VsmKeyLevel(key);
        const int32_t c = VsmKeyColumn(key), r = VsmKeyRow(key);
        // Entries wrap modulo 32, so a resident page outside the window would land on the entry of
        // a page inside it.
        if (l >= kVsmLevels || !windows_[l].Holds(c, r)) continue;
        const uint32_t sx = uint32_t(c) & 31u, sy = uint32_t(r) & 31u;
        // Stored plus one, so the zero left by memset means no page. Level 1, column -2, row 5
        // goes to table row 39, entry 30.
        t[(2 + 32 * uint32_t(l) + sy) * kVsmTableWidth + sx] = float(page + 1);
    }
}

int64_t VsmPages::PageOf(uint64_t key) const {
    const auto it = resident_.find(key);
    return it == resident_.end() ? -1 : int64_t(it->second);
}

} // namespace kx::vk
