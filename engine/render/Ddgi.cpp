/*
 * Decides which light probes to trace and which to clear, within a budget, and writes them to
 * work_list. Plan runs the steps in a fixed order: choose a layout, rebuild if its key changed,
 * scroll the cascades with the camera, set the budget, gather pending probes, trace those first
 * and spend what is left on refreshing. Probes sit in fixed slots, and `cells` records the grid
 * cell each slot was last traced for, so a mismatch is what makes a probe pending. The remaining
 * queries read the layout and cascade constants that the last Plan left.
 */
#include "render/Ddgi.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include <glm/gtc/quaternion.hpp>

#include "base/Log.h"

namespace kx {

// While this is true, NextKey turns the cache off and AdaptBudget ignores measured GPU time, so
// the amount of work doesn't depend on timing.
std::atomic<bool> RepeatableProbeLight{false};

namespace {

// Matches no real cell, since ScrollCascades clamps camera cells to within 1e9 of zero, far from
// INT_MIN.
constexpr glm::ivec3 kNoCell{INT_MIN, INT_MIN, INT_MIN};

// The C++ remainder takes the sign of the dividend: -3 % 8 is -3, which this turns into 5.
int32_t Wrap(int32_t v, int32_t n) {
    const int32_t r = v % n;
    return r < 0 ? r + n : r;
}

// Each tile takes tile + 2 texels a side and the last row may be part empty. With tile 6, 10
// columns and 25 probes there are (25 + 9) / 10 = 3 rows, giving 80 x 24.
glm::ivec2 AtlasSize(int32_t tile, int32_t columns, int32_t total) {
    const int32_t rows = (total + columns - 1) / columns;
    return {(tile + 2) * columns, (tile + 2) * rows};
}

bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

} // namespace

// A difference in any field compared here makes Plan rebuild the volume and drop its probe state.
// Floats are compared exactly; NextKey absorbs small changes of the box beforehand.
bool DdgiLayoutKey::operator==(const DdgiLayoutKey& o) const {
    return cascades == o.cascades && fitted == o.fitted && counts[0] == o.counts[0] && counts[1] == o.counts[1] &&
           counts[2] == o.counts[2] && spacing == o.spacing && box_min == o.box_min && box_max == o.box_max &&
           budget_cap == o.budget_cap && cache == o.cache;
}

// The limit is the smaller of two: the distance tiles that fit the image's height in rows of
// kTilesPerRow, and the indices that kIndexBits can number. The product is taken in 64 bits so it
// can't overflow before the minimum.
int32_t DdgiVolume::ProbeLimit(int32_t max_image_size) {
    const int32_t rows = std::max(1, max_image_size / (kDistanceTexels + 2));
    const int64_t byAtlas = static_cast<int64_t>(rows) * kTilesPerRow;
    return static_cast<int32_t>(std::min<int64_t>(byAtlas, int64_t(1) << kIndexBits));
}

// Covers the box with at most `limit` probes by widening the spacing 10 % at a time. A 10 x 10 x
// 10 box with limit 1000 and spacing 0 starts at 1.5: ceil(6.67) + 1 = 8 probes an axis, 512 in
// all, and a final spacing of 10 / 7.
DdgiFit DdgiVolume::FitGrid(const glm::vec3& box_min, const glm::vec3& box_max, float spacing, int32_t limit) {
    DdgiFit fit;
    glm::vec3 lo = box_min, hi = box_max;
    if (!Finite(lo) || !Finite(hi)) lo = glm::vec3(-0.5f), hi = glm::vec3(0.5f);
    limit = std::max(limit, 8);   // a 2 x 2 x 2 grid is the least
    // A flat or inverted box still gets an extent of 1 on each axis, so no spacing comes out as
    // zero.
    const glm::vec3 extent = glm::max(glm::vec3(1.0f), hi - lo);
    float x = spacing;
    // Written as a negation so that NaN also takes the automatic spacing, the cube root of the
    // volume per probe.
    if (!(x > 0.0f)) x = std::max(1.5f, std::cbrt(extent.x * extent.y * extent.z / static_cast<float>(limit)));
    for (;;) {
        // The cap of 1e6 keeps the float within int range and the product of three counts within
        // 64 bits. The loop ends because a growing x brings every count down to 2, and 2 x 2 x 2
        // is within the limit.
        for (int a = 0; a < 3; ++a)
            fit.counts[a] = std::max(2, static_cast<int32_t>(std::min(1e6f, std::ceil(extent[a] / x))) + 1);
        const int64_t total = int64_t(fit.counts.x) * fit.counts.y * fit.counts.z;
        if (total <= limit) {
            fit.total = static_cast<int32_t>(total);
            break;
        }
        x *= 1.1f;
    }
    // The spacing is taken again from the rounded counts so the last probe lands exactly on the
    // far side; it can differ from axis to axis. Counts of at least 2 rule out a division by zero.
    fit.spacing = extent / glm::vec3(fit.counts - 1);
    fit.origin = lo;
    fit.columns = std::min(fit.total, kTilesPerRow);
    fit.irradiance_size = AtlasSize(kIrradianceTexels, fit.columns, fit.total);
    fit.distance_size = AtlasSize(kDistanceTexels, fit.columns, fit.total);
    return fit;
}

// Rebuilds the layout from the key and forgets all probe state, so the next GatherPending finds
// every probe pending.
void DdgiVolume::Configure(const DdgiLayoutKey& k) {
    key = k;
    // The hardware flag isn't part of the key; Plan sets it just before this call, so it has to
    // survive the reset.
    const bool hardware = layout.hardware;
    layout = DdgiLayout{};
    layout.hardware = hardware;
    layout.cache = k.cache;
    layout.fitted = k.fitted;
    for (DdgiCascade& c : cascades) c = DdgiCascade{};
    if (k.fitted) {
        const DdgiFit fit = FitGrid(k.box_min, k.box_max, k.spacing, kFittedProbeLimit);
        layout.cascades = 1;
        layout.origin = fit.origin;
        layout.spacing = fit.spacing;
        layout.counts = fit.counts;
        layout.probes = fit.total;
        layout.columns = fit.columns;
        layout.irradiance_size = fit.irradiance_size;
        layout.distance_size = fit.distance_size;
        cascades[0].spacing = fit.spacing;
    } else {
        layout.cascades = std::clamp(k.cascades, 1, kMaxCascades);
        const float s = k.spacing > 0.0f ? k.spacing : 2.0f;
        glm::ivec3 counts(k.counts[0], k.counts[1], k.counts[2]);
        // Four cascades of 64^3 would outgrow a list entry's 19 bits and any atlas: the largest
        // count shrinks until the probes fit.
        const int64_t limit = ProbeLimit(max_image_size);
        const glm::ivec3 asked = counts;
        // Ties shrink x first, then y. With a limit of 524288, four cascades of 64 x 64 x 64 end
        // at 50 x 51 x 51, which is 520200 probes.
        while (int64_t(counts.x) * counts.y * counts.z * layout.cascades > limit) {
            int a = counts.x >= counts.y && counts.x >= counts.z ? 0 : (counts.y >= counts.z ? 1 : 2);
            if (counts[a] <= 4) break;
            --counts[a];
        }
        // The asked counts are remembered so that later rebuilds with the same ones don't log
        // again.
        if (counts != asked && asked != warned_counts) {
            warned_counts = asked;
            Log(LogLevel::Warn, "GI: %d cascades of %d x %d x %d probes don't fit the probe atlas; using %d x %d x %d",
                layout.cascades, asked.x, asked.y, asked.z, counts.x, counts.y, counts.z);
        }
        layout.counts = counts;
        layout.spacing = glm::vec3(s);
        layout.probes = counts.x * counts.y * counts.z * layout.cascades;
        layout.columns = std::min(layout.probes, kTilesPerRow);
        layout.irradiance_size = AtlasSize(kIrradianceTexels, layout.columns, layout.probes);
        layout.distance_size = AtlasSize(kDistanceTexels, layout.columns, layout.probes);
        // Each cascade doubles the spacing of the one before: 2, 4, 8, 16 for s = 2.
        for (int32_t c = 0; c < layout.cascades; ++c) cascades[c].spacing = glm::vec3(s * static_cast<float>(1 << c));
    }
    const int32_t total = layout.probes;
    // The cap is cut to the probe total here, but the key keeps the uncut value, so a small grid
    // doesn't look changed on the next Plan.
    budget_cap = k.budget_cap > 0 && k.budget_cap <= total ? k.budget_cap : (k.budget_cap > total ? total : 1);
    // One vec4 past the longest possible work list, which holds budget_cap traced and `total`
    // cleared entries, four to a vec4. A cap of 3072 with 4096 probes gives 7171 / 4 + 1 = 1793.
    ray_base = (budget_cap + total + 3) / 4 + 1;
    cells.assign(static_cast<size_t>(total), kNoCell);
    // Starting out invalid means that GatherPending queues these probes for tracing without also
    // listing them for clearing.
    invalid.assign(static_cast<size_t>(total), 1);
    visits.assign(static_cast<size_t>(total), 0);
    effective_budget = 0;
    most_traced = 0;
    scrolled = 0;
}

// Gives the one cell in the cascade's window that is congruent to the slot modulo the counts, so
// scrolling leaves most slots on their cell. With 8 probes along x and base 3, slot 1 holds cell 3
// + Wrap(-2, 8) = 9; at base 4 it still holds 9, while slot 3 goes from cell 3 to 11.
glm::ivec3 DdgiVolume::SlotCell(int32_t cascade, int32_t slot) const {
    const glm::ivec3 n = layout.counts;
    const glm::ivec3 s(slot % n.x, (slot / n.x) % n.y, slot / (n.x * n.y));
    const glm::ivec3 base = cascades[cascade].base;
    return base + glm::ivec3(Wrap(s.x - base.x, n.x), Wrap(s.y - base.y, n.y), Wrap(s.z - base.z, n.z));
}

// Queues a probe and marks its slot as holding `cell`, so it is no longer pending. The entry packs
// the index with the visits before this trace, capped at 15, so a new probe goes out with 0; the
// stored count stops at 255 instead of wrapping.
void DdgiVolume::Trace(int32_t probe, const glm::ivec3& cell) {
    const uint8_t v = visits[static_cast<size_t>(probe)];
    work_list.push_back(static_cast<float>(probe) + static_cast<float>(std::min<int>(v, 15)) * kVisitUnit);
    cells[static_cast<size_t>(probe)] = cell;
    invalid[static_cast<size_t>(probe)] = 0;
    if (v < 255) visits[static_cast<size_t>(probe)] = static_cast<uint8_t>(v + 1);
}

// The layout asked for: a grid fitted over a level small enough (unless cascades are running
// already and the choice is left open) or cascades. The budget's cap is left to the caller.
DdgiLayoutKey DdgiVolume::NextKey(const GiSettings& settings, const glm::vec3& box_min, const glm::vec3& box_max,
                                  bool hardwareRayTracing, bool has_cascades) const {
    bool fitted;
    // Zero leaves the choice to this method, a negative value asks for the fitted grid and a
    // positive one for that many cascades.
    if (settings.cascades == 0) {
        if (has_cascades && layout.probes > 0) fitted = false;
        else {
            const glm::vec3 e = box_max - box_min;
            fitted = e.x <= settings.fit_limit && e.y <= settings.fit_limit && e.z <= settings.fit_limit;
        }
    } else fitted = settings.cascades < 0;
    DdgiLayoutKey next;
    next.cascades =
        fitted ? 1 : (settings.cascades == 0 ? (hardwareRayTracing ? 4 : 3) : std::clamp(settings.cascades, 1, 4));
    next.fitted = fitted;
    // A fitted grid ignores the asked counts, so they are zeroed and changing them doesn't cause a
    // rebuild.
    for (int a = 0; a < 3; ++a) next.counts[a] = fitted ? 0 : std::clamp(settings.counts[a], 4, 64);
    next.spacing = settings.spacing;
    next.cache = settings.cache && !RepeatableProbeLight;
    if (fitted) {
        next.box_min = box_min;
        next.box_max = box_max;
        // Small changes of the level keep the grid.
        if (layout.fitted && layout.probes > 0) {
            // The box is measured against the one the grid was built for, not last frame's, so
            // slow drift adds up: a side that moved 1.5 keeps the grid, and at 2 or more it is
            // fitted anew.
            const glm::vec3 dMin = glm::abs(box_min - key.box_min), dMax = glm::abs(box_max - key.box_max);
            if (glm::all(glm::lessThan(dMin, glm::vec3(2.0f))) && glm::all(glm::lessThan(dMax, glm::vec3(2.0f)))) {
                next.box_min = key.box_min;
                next.box_max = key.box_max;
            }
        }
    }
    return next;
}

// Scrolling: a cascade follows the camera once it is more than one cell off its centre.
void DdgiVolume::ScrollCascades(const glm::vec3& camera, bool rebuilt) {
    if (layout.fitted) return;
    const glm::vec3 cam = Finite(camera) ? camera : glm::vec3(0.0f);
    for (int32_t k = 0; k < layout.cascades; ++k) {
        DdgiCascade& c = cascades[k];
        for (int a = 0; a < 3; ++a) {
            const double cellD = std::floor(double(cam[a]) / double(c.spacing[a]));
            // Clamped while still a double, since converting an out-of-range value to int is
            // undefined.
            const int32_t cell = static_cast<int32_t>(std::clamp(cellD, -1e9, 1e9));
            const int32_t half = layout.counts[a] / 2;
            // The one-cell slack stops a camera hovering on a cell border from scrolling the grid
            // back and forth. With 8 probes and base 0 the centre is cell 4: cell 5 changes
            // nothing, cell 6 moves the base to 2.
            if (rebuilt || std::abs(cell - c.base[a] - half) > 1) c.base[a] = cell - half;
        }
    }
}

// Each cascade's shader constants: first grid point, spacing and base cell (w 1 when fitted).
void DdgiVolume::UpdateCascadeConstants() {
    for (int32_t k = 0; k < layout.cascades; ++k) {
        DdgiCascade& c = cascades[k];
        if (layout.fitted) {
            c.constants[0] = glm::vec4(layout.origin, 0.0f);
            c.constants[1] = glm::vec4(c.spacing, 0.0f);
            c.constants[2] = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
        } else {
            // Uses the base that ScrollCascades has just set, so this has to run after it;
            // CascadeBox reads the result.
            c.constants[0] = glm::vec4(glm::vec3(c.base) * c.spacing, 0.0f);
            c.constants[1] = glm::vec4(c.spacing, 0.0f);
            c.constants[2] = glm::vec4(glm::vec3(c.base), 0.0f);
        }
    }
}

// The budget follows the GPU-time target by at most 15 % a frame, unless it is fixed.
void DdgiVolume::AdaptBudget(const GiSettings& settings, int32_t budget) {
    const float target = std::isfinite(settings.budget_ms) && !RepeatableProbeLight ? settings.budget_ms : 0.0f;
    if (adapting_budget <= 0.0f) adapting_budget = static_cast<float>(budget);
    // Without a target the budget is used as given. Otherwise the square root damps the step and
    // the clamp bounds it: a 2 ms target measured at 4 ms gives 0.71, raised to 0.85, so 1000
    // becomes 850.
    if (target <= 0.0f) adapting_budget = static_cast<float>(budget);
    else if (measured_ms > 0.0f && std::isfinite(measured_ms))
        adapting_budget *= std::clamp(std::sqrt(target / measured_ms), 0.85f, 1.15f);
    if (adapting_budget > static_cast<float>(budget_cap)) adapting_budget = static_cast<float>(budget_cap);
    else adapting_budget = std::max(adapting_budget, static_cast<float>(kMinBudget));
    // The cap is applied once more because kMinBudget may be above the cap of a small grid.
    effective_budget = std::min(static_cast<int32_t>(adapting_budget), budget_cap);
}

// Pending probes, outermost cascade first; a probe new to its slot is cleared once.
void DdgiVolume::GatherPending() {
    work_list.clear();
    pending.clear();
    clear_list_.clear();
    const int32_t per = PerCascade();
    for (int32_t k = layout.cascades - 1; k >= 0; --k) {
        for (int32_t s = 0; s < per; ++s) {
            const int32_t i = k * per + s;
            // The slot was last traced for the cell it still stands for, so its light holds.
            if (cells[static_cast<size_t>(i)] == SlotCell(k, s)) continue;
            pending.push_back(i);
            // Only a slot with light from another cell is cleared. It is then invalid, so waiting
            // several frames for its trace doesn't list it again.
            if (!invalid[static_cast<size_t>(i)]) {
                invalid[static_cast<size_t>(i)] = 1;
                visits[static_cast<size_t>(i)] = 0;
                clear_list_.push_back(i);
                ++scrolled;
            }
        }
    }
}

// Traces the first pending probes within the budget; answers how many.
int32_t DdgiVolume::TracePending() {
    const int32_t per = PerCascade();
    // Probes beyond the budget need no queue of their own: their cells still mismatch, so the next
    // GatherPending finds them again.
    const int32_t first = std::min(static_cast<int32_t>(pending.size()), effective_budget);
    for (int32_t n = 0; n < first; ++n) {
        const int32_t i = pending[static_cast<size_t>(n)];
        Trace(i, SlotCell(i / per, i % per));
    }
    still_pending = static_cast<int32_t>(pending.size()) - first;
    return first;
}

// Spare budget refreshes the cascades round-robin, finer ones more often (4/7, 2/7, 1/7 with three).
void DdgiVolume::RefreshCascades(int32_t left) {
    const int32_t per = PerCascade();
    const int32_t n = layout.cascades;
    // Shares are worked out from the starting amount, as `left` shrinks in the loop. With 700
    // spare, three cascades and enough probes in each, they get 400, 200 and 100.
    const int32_t r = left;
    const double w = static_cast<double>((1 << n) - 1);
    for (int32_t k = 0; k < n && left > 0; ++k) {
        int32_t share = k == n - 1 ? left
                                   : static_cast<int32_t>(std::round(static_cast<double>(1 << (n - 1 - k)) * r / w));
        // Capping at the cascade's probe count keeps this pass from tracing a probe twice.
        share = std::min({share, left, per});
        DdgiCascade& c = cascades[k];
        for (int32_t m = 0; m < share; ++m) {
            // The cursor carries on where the last refresh stopped: with 1000 probes, cursor 900
            // and share 400 it covers 900 to 999 and 0 to 299, and the cursor becomes 300.
            const int32_t s = (c.cursor + m) % per;
            Trace(k * per + s, SlotCell(k, s));
        }
        c.cursor = (c.cursor + share) % per;
        left -= share;
    }
}

// The traced entries, then the cleared ones, padded to whole vec4s.
void DdgiVolume::FinishWorkList() {
    // Counted before the cleared entries join the same list, which would otherwise count as
    // traced.
    traced = static_cast<int32_t>(work_list.size());
    most_traced = std::max(most_traced, traced);
    cleared = static_cast<int32_t>(clear_list_.size());
    for (int32_t i : clear_list_) work_list.push_back(static_cast<float>(i) + kClearMark);
    // The count leaves out the padding, whose 0.0 would otherwise read as probe 0 with no visits.
    list_entries = traced + cleared;
    while (work_list.size() % 4 != 0) work_list.push_back(0.0f);
}

// Returns true when the layout was rebuilt, which discards all earlier probe state.
bool DdgiVolume::Plan(const GiSettings& settings, const glm::vec3& camera, const glm::vec3& box_min,
                      const glm::vec3& box_max, bool hardwareRayTracing, bool has_cascades) {
    layout.hardware = hardwareRayTracing;
    DdgiLayoutKey next = NextKey(settings, box_min, box_max, hardwareRayTracing, has_cascades);
    // The budget and its cap.
    int32_t budget = settings.budget;
    if (budget <= 0) budget = next.fitted || hardwareRayTracing ? 1536 : settings.default_budget;
    // The cap is part of the key, so a changed budget can rebuild the whole volume. Twice the
    // budget leaves AdaptBudget room to grow: 1536 gives 3072, unless kMaxBudgetCap is lower.
    next.budget_cap = std::clamp(2 * budget, 16, kMaxBudgetCap);
    const bool rebuilt = layout.probes == 0 || next != key;
    if (rebuilt) Configure(next);
    moving_range = std::max(0.0f, std::isfinite(settings.moving_range) ? settings.moving_range : 0.0f);
    ScrollCascades(camera, rebuilt);
    UpdateCascadeConstants();
    AdaptBudget(settings, budget);
    GatherPending();
    const int32_t first = TracePending();
    const int32_t left = effective_budget - first;
    // Refreshing waits until no probe is pending, so new cells get their first light before old
    // ones are updated.
    if (still_pending == 0 && left > 0) RefreshCascades(left);
    FinishWorkList();
    return rebuilt;
}

// The centre in xyz and the full width along x in w; zero for a cascade that doesn't exist. With
// 16 probes at spacing 2 from x = -16, the centre is -1 and the width 30.
glm::vec4 DdgiVolume::CascadeBox(int32_t k) const {
    if (k < 0 || k >= layout.cascades || k >= kMaxCascades || layout.probes == 0) return glm::vec4(0.0f);
    const DdgiCascade& c = cascades[k];
    const glm::vec3 first(c.constants[0]);
    const glm::vec3 centre = first + 0.5f * glm::vec3(layout.counts - 1) * c.spacing;
    return glm::vec4(centre, static_cast<float>(layout.counts.x - 1) * c.spacing.x);
}

// Half the diagonal of the outermost cascade plus its larger horizontal half-width; 0 for a fitted
// grid. With 17 probes an axis at spacing 8 the half-widths are 64, giving about 110.9 + 64 =
// 174.9.
float DdgiVolume::Reach() const {
    if (layout.fitted || layout.cascades == 0 || layout.probes == 0) return 0.0f;
    const glm::vec3 h = glm::vec3(layout.counts - 1) * cascades[layout.cascades - 1].spacing * 0.5f;
    return glm::length(h) + std::max(h.x, h.z);
}

float DdgiVolume::MovingRange() const {
    if (layout.fitted || layout.cascades == 0 || layout.probes == 0) return 0.0f;
    // spacing.x serves for z too, because Configure gives a cascade the same spacing on all axes.
    // With 17 probes at spacing 2 the range is at most 16.
    const float whole = static_cast<float>(std::max(layout.counts.x, layout.counts.z) - 1) * cascades[0].spacing.x * 0.5f;
    return std::min(moving_range, whole);
}

void DdgiVolume::ShaderConstants(glm::vec4 out[12]) const {
    // Three vectors for each cascade, so cascade 2 starts at out[6]; unused cascades are zeroed so
    // no old constants remain.
    for (int32_t k = 0; k < kMaxCascades; ++k)
        for (int j = 0; j < 3; ++j) out[k * 3 + j] = k < layout.cascades ? cascades[k].constants[j] : glm::vec4(0.0f);
}

// Depends on `f` alone, so the same value gives the same rotation, and 0 gives the identity. The
// quaternion takes the cosine of the half angle first, then the axis scaled by its sine.
glm::mat3 DdgiRayRotation(float f) {
    const glm::vec3 axis = glm::normalize(glm::vec3(std::sin(1.7f * f), std::cos(2.3f * f), std::sin(0.9f * f) + 0.1f));
    const float angle = 2.39996f * f;
    const glm::vec3 v = axis * std::sin(angle * 0.5f);
    return glm::mat3_cast(glm::quat(std::cos(angle * 0.5f), v.x, v.y, v.z));
}

bool IsGiTimeZone(std::string_view zone, bool split) {
    if (zone == "GI probes") return true;
    // The prefix "GI floor" shuts out any longer name that starts with it, while "GI before" is
    // shut out only as a whole name.
    return split && zone.substr(0, 3) == "GI " && zone != "GI before" && zone.substr(0, 8) != "GI floor";
}

} // namespace kx
