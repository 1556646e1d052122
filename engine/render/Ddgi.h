#pragma once
// The probe volume of the real-time global illumination, the CPU half both renderers share.
// Each frame `DdgiVolume::Plan` decides the probe layout (one grid fitted over a small level, or
// up to four nested cascades round the camera), scrolls the cascades with the camera by
// toroidal addressing so only the slabs that came in need new light, picks the probes traced
// this frame within a budget that can follow a GPU-time target, and writes the work list and
// the per-cascade shader constants the GPU passes read.
#include <atomic>
#include <cstdint>
#include <string_view>
#include <vector>

#include <glm/glm.hpp>

#include "render/RenderSettings.h"

namespace kx {

// Set for the run (screenshot runs), so two runs of the same frames light the probes alike: the
// budget stays at its target instead of following the measured GPU time, and there is no
// radiance cache, whose entries the rays of one pass share in the order the GPU runs them.
extern std::atomic<bool> RepeatableProbeLight;

// What a layout is built from: a change of any field rebuilds it.
struct DdgiLayoutKey {
    int32_t cascades = 0;
    bool fitted = false;
    int32_t counts[3] = {0, 0, 0};
    float spacing = 0.0f;
    glm::vec3 box_min{0.0f}, box_max{0.0f};   // used only when fitted
    int32_t budget_cap = 0;
    bool cache = true;

    bool operator==(const DdgiLayoutKey& o) const;
    bool operator!=(const DdgiLayoutKey& o) const { return !(*this == o); }
};

// A grid spanning a box exactly, with its atlas sizes.
struct DdgiFit {
    glm::vec3 origin{0.0f};
    glm::vec3 spacing{1.0f};
    glm::ivec3 counts{0};
    int32_t total = 0;
    int32_t columns = 1;
    glm::ivec2 irradiance_size{0}, distance_size{0};
};

struct DdgiLayout {
    glm::vec3 origin{0.0f};        // fitted grid only
    glm::vec3 spacing{1.0f};
    glm::ivec3 counts{0};          // per cascade
    int32_t probes = 0;            // counts product times cascades
    int32_t columns = 1;
    glm::ivec2 irradiance_size{0}, distance_size{0};
    int32_t cascades = 0;
    bool fitted = false;
    bool hardware = false;         // set each frame from the caller
    bool cache = true;
};

struct DdgiCascade {
    glm::vec3 spacing{1.0f};
    glm::ivec3 base{0};            // the world cell of the cascade's first grid point
    glm::vec4 constants[3] = {};   // first grid point, spacing, base cell (w 1 for a fitted grid)
    int32_t cursor = 0;            // round-robin refresh position
};

class DdgiVolume {
public:
    static constexpr int32_t kRaysPerProbe = 128;
    static constexpr int32_t kIrradianceTexels = 8;   // interior; tiles are 10 x 10 with the border
    static constexpr int32_t kDistanceTexels = 16;    // interior; tiles are 18 x 18
    static constexpr int32_t kTilesPerRow = 128;
    static constexpr int32_t kMaxCascades = 4;
    static constexpr int32_t kFittedProbeLimit = 8192;
    static constexpr int32_t kMinBudget = 32;
    static constexpr int32_t kMaxBudgetCap = 16384;
    // A list entry holds the probe index in its low 19 bits.
    static constexpr int32_t kIndexBits = 19;
    static constexpr float kVisitUnit = 524288.0f;    // 2^19
    static constexpr float kClearMark = 8388608.0f;   // 2^23

    // Plans one frame; true when the layout was rebuilt (the caller then remakes its atlases and
    // buffers from `layout` and uploads `work_list`).
    bool Plan(const GiSettings& settings, const glm::vec3& camera, const glm::vec3& box_min, const glm::vec3& box_max,
              bool hardwareRayTracing, bool has_cascades);
    void Configure(const DdgiLayoutKey& key);
    static DdgiFit FitGrid(const glm::vec3& box_min, const glm::vec3& box_max, float spacing, int32_t limit);

    // Centre of cascade k's box and, in w, its width along x; zeros for an index out of range.
    glm::vec4 CascadeBox(int32_t cascade) const;
    // How far from the camera the ray scene must hold geometry (0 for a fitted grid or none).
    float Reach() const;
    // The distance beyond which deformed objects leave the GI's ray scene (0 likewise).
    float MovingRange() const;

    // The 12 vec4 of `uDdgiCasc` (three per cascade; unused cascades zero).
    void ShaderConstants(glm::vec4 out[12]) const;
    // The most probes a layout holds: the 19 bits of a list entry and the rows of the distance
    // atlas that fit in `max_image_size` texels.
    static int32_t ProbeLimit(int32_t max_image_size);

    // The largest image side the device allows (set by the renderer before planning).
    int32_t max_image_size = 16384;

    DdgiLayoutKey key;
    float moving_range = 0.0f;
    DdgiLayout layout;
    DdgiCascade cascades[kMaxCascades];

    // Per probe.
    std::vector<glm::ivec3> cells;     // the world cell its stored light belongs to
    std::vector<uint8_t> invalid;
    std::vector<uint8_t> visits;

    // Per frame.
    std::vector<float> work_list;
    std::vector<int32_t> pending;
    int32_t traced = 0;
    int32_t list_entries = 0;
    int32_t ray_base = 1;              // in vec4s
    int32_t budget_cap = 1;
    int32_t effective_budget = 0;
    float adapting_budget = 0.0f;
    float measured_ms = 0.0f;          // set by the caller before Plan
    int32_t cleared = 0;
    int32_t still_pending = 0;
    int32_t most_traced = 0;
    int64_t scrolled = 0;
    // Counts asked for beyond ProbeLimit, warned about once.
    glm::ivec3 warned_counts{0};

private:
    int32_t PerCascade() const { return layout.counts.x * layout.counts.y * layout.counts.z; }
    glm::ivec3 SlotCell(int32_t cascade, int32_t slot) const;
    void Trace(int32_t probe, const glm::ivec3& cell);
    // Plan's steps, in their order.
    DdgiLayoutKey NextKey(const GiSettings& settings, const glm::vec3& box_min, const glm::vec3& box_max,
                          bool hardwareRayTracing, bool has_cascades) const;
    void ScrollCascades(const glm::vec3& camera, bool rebuilt);
    void UpdateCascadeConstants();
    void AdaptBudget(const GiSettings& settings, int32_t budget);
    void GatherPending();
    int32_t TracePending();
    void RefreshCascades(int32_t left);
    void FinishWorkList();
    std::vector<int32_t> clear_list_;
};

// The frame's rotation of the probes' ray directions (column-major).
glm::mat3 DdgiRayRotation(float frame);

// Whether a GPU zone is part of the probes' time the budget adapts to: "GI probes", and with the
// steps split into zones of their own (KX_GI_ZONES) every "GI ..." step but the one before them
// and the profiling floors (KX_GI_FLOORS), which run after the probes and are no part of them.
bool IsGiTimeZone(std::string_view zone, bool split);

} // namespace kx
