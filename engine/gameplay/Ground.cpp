// The deformable ground's window of hollows: a 256 x 256 ring of 6 cm cells that follows the
// camera, pressed by feet, wheels, bodies and scripts, filling in again over each material's
// refill time, and written as one block for both renderers.
#include "gameplay/Ground.h"

#include <algorithm>
#include <cmath>

#include "base/Log.h"
#include "physics/PhysicsWorld.h"
#include "render_data/Material.h"
#include "scene/Components.h"
#include "scene/Scene.h"

namespace kx {

namespace {

constexpr int kHalfWindow = Ground::kGridSize / 2;
// Exponential decay doesn't reach zero by itself within a useful time; below 0.4 mm a cell is set
// to zero so that any_depth can turn off again.
constexpr float kVanishingDepth = 0.0004f;
constexpr float kRefillStep = 0.1f;
constexpr float kPressedDepth = 0.002f;
// Bounds each climb up the parents, so even a loop of parents ends.
constexpr int kParentLevels = 64;
// Cells this far from zero still leave room for the window and its moves in 64-bit arithmetic.
constexpr double kFarthestCell = 4.5e15;

// The built-in remainder keeps the sign of the value; here -1 mod 256 is 255, which lets negative
// cells wrap onto the ring.
int64_t FloorMod(int64_t value, int64_t modulus) {
    const int64_t r = value % modulus;
    return r < 0 ? r + modulus : r;
}

entt::entity ParentOf(const Scene& scene, entt::entity e) {
    const Parent* parent = scene.registry.try_get<Parent>(e);
    return parent ? parent->parent : entt::entity{entt::null};
}

// A far version of a streamed cell (or a part of one) is not ground anything presses.
bool InFarVersion(const Scene& scene, entt::entity e) {
    for (int level = 0; level < kParentLevels && scene.registry.valid(e); ++level) {
        if (scene.registry.any_of<StreamFar, StandIn>(e)) return true;
        e = ParentOf(scene, e);
    }
    return false;
}

// True when every number is finite; otherwise one warning names the first one that isn't.
bool FiniteArguments(const char* what, std::initializer_list<std::pair<const char*, float>> values) {
    for (const auto& [name, value] : values) {
        if (std::isfinite(value)) continue;
        Log(LogLevel::Warn, "%s: its %s is not a finite number (dropped)", what, name);
        return false;
    }
    return true;
}

// Visits the parts of every level of detail too, so that a rule reaches the materials shown at a
// distance.
template <typename Visit> void ForEachPart(MeshRenderer& renderer, Visit&& visit) {
    for (MeshPart& part : renderer.parts) visit(part);
    for (MeshLod& lod : renderer.lods)
        for (MeshPart& part : lod.parts) visit(part);
}

} // namespace

int32_t ParseGroundKind(const std::string& name, int32_t fallback) {
    if (name == "snow") return kGroundSnow;
    if (name == "mud") return kGroundMud;
    if (name == "sand" || name == "dirt" || name == "dust") return kGroundSand;
    return fallback;
}

const Material* DeformableMaterialOf(const Scene& scene, entt::entity entity) {
    // Climbs from the entity that was hit to the nearest one with a MeshRenderer. That one
    // decides: if none of its own parts is deformable the answer is null, and its parents are not
    // asked.
    for (int level = 0; level < kParentLevels; ++level) {
        if (!scene.registry.valid(entity)) return nullptr;
        if (const MeshRenderer* renderer = scene.registry.try_get<MeshRenderer>(entity)) {
            for (const MeshPart& part : renderer->parts)
                if (part.material && part.material->deform.x > 0.0f) return part.material.get();
            return nullptr;
        }
        entity = ParentOf(scene, entity);
    }
    return nullptr;
}

Ground::Ground() : depth(kCells, 0.0f), refill(kCells, 0.0f), gpu(kGpuFloats, 0.0f) {}

// Rounds down, so -0.01 lies in cell -1 and 1.0 in cell 16. Callers must rule out NaN first: clamp
// lets it through, and converting it to an integer is undefined.
int64_t Ground::CellOf(float coordinate) {
    const double cell = std::floor(static_cast<double>(coordinate / kCellSize));
    return static_cast<int64_t>(std::clamp(cell, -kFarthestCell, kFarthestCell));
}

// Cell (-1, 2) goes to slot 2 * 256 + 255 = 767. Cells 256 apart share a slot, so a slot means
// something only for a cell inside the window.
int Ground::SlotOf(int64_t i, int64_t j) {
    return static_cast<int>(FloorMod(j, kGridSize) * kGridSize + FloorMod(i, kGridSize));
}

bool Ground::InWindow(int64_t i, int64_t j) const {
    return OriginSet() && i >= origin_x && i < origin_x + kGridSize && j >= origin_z && j < origin_z + kGridSize;
}

bool Ground::FieldOn() const { return deform && (any_depth || has_deformable) && OriginSet(); }

// ---- the frame

void Ground::Update(Scene& scene, PhysicsWorld* physics, const Weather* weather, const WaterSampler* water,
                    const glm::vec3& camera, float dt) {
    // The window moves first, so that this frame's presses land in its new place, and the block is
    // written last, so that one write carries all changes of the frame.
    Recenter(camera);
    RebuildIfDue(scene, dt);
    for (TrackedBody& body : bodies) UpdateBody(scene, physics, weather, water, body, camera, dt);
    CountTints(scene);
    UpdateWheels(scene, physics, camera);
    Refill(dt);
    PrunePrints(scene);
    if (dirty) WriteGpuBlock();
}

void Ground::RebuildIfDue(Scene& scene, float dt) {
    rebuild_timer -= dt;
    if (rebuild_timer > 0.0f) return;
    rebuild_timer = 1.0f;
    RebuildBodies(scene);
    // Applies every rule again, so renderers that appeared since the last pass get theirs. The
    // flag is refreshed afterwards because it reads the values written here.
    ApplyDeformable(scene, nullptr);
    RefreshDeformableFlag(scene);
}

void Ground::RefreshDeformableFlag(Scene& scene) {
    bool found = false;
    for (entt::entity e : scene.registry.view<MeshRenderer>()) {
        for (const MeshPart& part : scene.registry.get<MeshRenderer>(e).parts)
            if (part.material && part.material->deform.x > 0.0f) found = true;
        if (found) break;
    }
    // FieldOn depends on this flag, so a change must reach the GPU header even when no cell
    // changed.
    if (found != has_deformable) dirty = true;
    has_deformable = found;
}

void Ground::CountTints(Scene& scene) {
    int32_t on = 0;
    for (entt::entity e : scene.registry.view<SurfaceTint>())
        if (scene.registry.get<SurfaceTint>(e).on > 0.5f) ++on;
    tinted = on;
}

// Hollows fill in by exp(-3 t / refill) every tenth of a second. The time while nothing is
// pressed is dropped, so a fresh hollow starts filling from the moment it was pressed.
void Ground::Refill(float dt) {
    if (!any_depth) {
        decay_accumulator = 0.0f;
        return;
    }
    decay_accumulator += std::max(0.0f, dt);
    if (decay_accumulator < kRefillStep) return;
    // Uses all the time gathered, not a fixed tenth, so the fill rate doesn't depend on the frame
    // length.
    const float t = decay_accumulator;
    decay_accumulator = 0.0f;
    // Neighbouring cells often share a refill time, so the exponential is worked out again only
    // when it differs from the last one used.
    float last_refill = -1.0f, factor = 1.0f;
    bool still = false;
    for (int k = 0; k < kCells; ++k) {
        float d = depth[k];
        if (d == 0.0f) continue;
        const float r = refill[k];
        // A refill time of zero means the hollow stays. Otherwise, with 60 s and a step of 0.1 s,
        // the factor is exp(-0.005), about 0.995; after the full 60 s about 5% of the depth is
        // left.
        if (r > 0.0f) {
            if (r != last_refill) {
                last_refill = r;
                factor = std::exp(-3.0f * t / r);
            }
            d *= factor;
            // The absolute value matters because rims are stored as negative depths and must fade
            // as well.
            if (std::fabs(d) < kVanishingDepth) d = 0.0f;
            depth[k] = d;
            dirty_rows.set(size_t(k / kGridSize));
            dirty = true;
        }
        // Hollows that don't refill count too, so any_depth stays on as long as one of them is in
        // the window.
        if (d != 0.0f) still = true;
    }
    any_depth = still;
}

void Ground::PrunePrints(Scene& scene) {
    // Print entities may be destroyed elsewhere; their handles are dropped here so that the list
    // doesn't keep growing with dead ones.
    std::erase_if(print_list, [&](entt::entity e) { return !scene.registry.valid(e); });
}

// The header, and behind it the depths of the slot rows that changed since the last write (all
// of them the first time the field is on, or after it was off).
void Ground::WriteGpuBlock() {
    ++version;
    dirty = false;
    const bool on = FieldOn();
    gpu[0] = static_cast<float>(origin_x);
    gpu[1] = static_cast<float>(origin_z);
    gpu[2] = kCellSize;
    gpu[3] = static_cast<float>(kGridSize);
    gpu[4] = on ? 1.0f : 0.0f;
    gpu[5] = 0.0f;
    gpu[6] = surfaces ? 1.0f : 0.0f;
    gpu[7] = 0.0f;
    // While the field is off only the header is written. Clearing gpu_depths_whole makes the next
    // write with the field on copy every row, whatever changed in between.
    if (!on) {
        gpu_depths_whole = false;
        return;
    }
    if (!gpu_depths_whole) MarkAllRows();
    for (int row = 0; row < kGridSize; ++row)
        if (dirty_rows.test(size_t(row)))
            std::copy_n(depth.begin() + row * kGridSize, kGridSize, gpu.begin() + kHeaderFloats + row * kGridSize);
    // Rows are unmarked only after they are copied; a write with the field off returns earlier and
    // keeps its marks.
    dirty_rows.reset();
    gpu_depths_whole = true;
}

// ---- the level

void Ground::Reset() {
    // Drops the print handles without destroying the entities, unlike Clear. It also forgets the
    // window's place and the deformable rules, and the zero timer makes the next Update rebuild at
    // once.
    print_list.clear();
    bodies.clear();
    deformable.clear();
    std::fill(depth.begin(), depth.end(), 0.0f);
    std::fill(refill.begin(), refill.end(), 0.0f);
    any_depth = false;
    origin_x = origin_z = kOriginUnset;
    decay_accumulator = 0.0f;
    MarkAllRows();
    dirty = true;
    rebuild_timer = 0.0f;
}

void Ground::Clear(Scene& scene) {
    // Destroys the prints but keeps the window, the tracked bodies and the rules. Old refill times
    // may stay behind, because cells of zero depth are skipped by Refill and a press that changes
    // a depth sets the time with it.
    for (entt::entity e : print_list)
        if (scene.registry.valid(e)) scene.registry.destroy(e);
    print_list.clear();
    std::fill(depth.begin(), depth.end(), 0.0f);
    any_depth = false;
    MarkAllRows();
    dirty = true;
}

// ---- the window

void Ground::Recenter(const glm::vec3& camera) {
    // A camera position that isn't finite leaves the window where it was.
    if (!std::isfinite(camera.x) || !std::isfinite(camera.z)) return;
    // The origin is the window's lowest corner, so the camera's cell lies 128 cells in from it on
    // both axes.
    const int64_t new_x = CellOf(camera.x) - kHalfWindow, new_z = CellOf(camera.z) - kHalfWindow;
    if (new_x == origin_x && new_z == origin_z) return;
    const bool was_set = OriginSet();
    const int64_t old_x = origin_x, old_z = origin_z;
    origin_x = new_x;
    origin_z = new_z;
    dirty = true;
    // With every depth at zero there is nothing to clear, and moving the origin is enough.
    if (!any_depth) return;
    // A move of 256 cells or more on either axis leaves no cell in common, so everything is wiped
    // instead of compared column by column.
    const auto far = [](int64_t a, int64_t b) { return a - b >= kGridSize || b - a >= kGridSize; };
    // was_set is tested first, so that no distance is worked out from the unset origin.
    if (!was_set || far(new_x, old_x) || far(new_z, old_z)) {
        std::fill(depth.begin(), depth.end(), 0.0f);
        any_depth = false;
        MarkAllRows();
        return;
    }
    ClearChangedColumns(old_x, new_x);
    ClearChangedRows(old_z, new_z);
}

// Slot column c held world column old + ((c - old) mod 256) and now holds new + ((c - new) mod 256).
void Ground::ClearChangedColumns(int64_t old_x, int64_t new_x) {
    if (old_x == new_x) return;
    for (int c = 0; c < kGridSize; ++c) {
        // Moving from 0 to 3, column 0 held cell 0 and now stands for cell 256, so it is cleared;
        // column 3 stands for cell 3 both times and keeps its hollows. Only columns 0 to 2 are
        // wiped.
        if (old_x + FloorMod(c - old_x, kGridSize) == new_x + FloorMod(c - new_x, kGridSize)) continue;
        for (int row = 0; row < kGridSize; ++row) depth[row * kGridSize + c] = refill[row * kGridSize + c] = 0.0f;
        // A column crosses every row, so all rows must be copied again.
        MarkAllRows();
    }
}

void Ground::ClearChangedRows(int64_t old_z, int64_t new_z) {
    if (old_z == new_z) return;
    for (int row = 0; row < kGridSize; ++row) {
        if (old_z + FloorMod(row - old_z, kGridSize) == new_z + FloorMod(row - new_z, kGridSize)) continue;
        std::fill_n(depth.begin() + row * kGridSize, kGridSize, 0.0f);
        std::fill_n(refill.begin() + row * kGridSize, kGridSize, 0.0f);
        // A row is contiguous in the block, so only the rows that changed are marked.
        dirty_rows.set(size_t(row));
    }
}

float Ground::DepthAt(float x, float z) const {
    if (!std::isfinite(x) || !std::isfinite(z)) return 0.0f;
    const int64_t i = CellOf(x), j = CellOf(z);
    // Outside the window the depth reads as 0, even if the ring slot is in use by another cell. On
    // a rim the result is negative.
    return InWindow(i, j) ? depth[SlotOf(i, j)] : 0.0f;
}

int Ground::PressedCells() const {
    // Counts cells deeper than 2 mm; rims, being negative, are left out.
    return static_cast<int>(std::count_if(depth.begin(), depth.end(), [](float d) { return d > kPressedDepth; }));
}

// ---- deformable materials

int Ground::SetDeformable(Scene& scene, const std::string& material, float depth_m, float refill_s, int32_t kind) {
    if (!FiniteArguments("Ground deformable", {{"depth", depth_m}, {"refill", refill_s}})) return 0;
    // Removes an earlier rule for this material first, so each name has at most one.
    std::erase_if(deformable, [&](const DeformableSurface& s) { return s.material == material; });
    deformable.push_back({material, std::max(0.0f, depth_m), std::max(0.0f, refill_s), kind});
    const int matched = ApplyDeformable(scene, &material);
    // A depth of zero or less switches the material off. Its rule had to be in the list while
    // ApplyDeformable ran, so that the zeros were written into the material; after that it has no
    // further use.
    if (depth_m <= 0.0f)
        std::erase_if(deformable, [&](const DeformableSurface& s) { return s.material == material; });
    // Makes the next Update rebuild at once, so has_deformable follows this change without waiting
    // for the one-second timer.
    rebuild_timer = 0.0f;
    return matched;
}

// With a null name all rules apply, otherwise only the named one. The result counts entities with
// at least one matching part, not parts or materials.
int Ground::ApplyDeformable(Scene& scene, const std::string* name) {
    int matched = 0;
    for (entt::entity e : scene.registry.view<MeshRenderer>()) {
        bool any = false;
        ForEachPart(scene.registry.get<MeshRenderer>(e), [&](MeshPart& part) {
            if (!part.material) return;
            for (const DeformableSurface& rule : deformable) {
                if (rule.material != part.material->name || (name && rule.material != *name)) continue;
                // Written into the material object itself, so every part that points to it
                // changes. The components are depth, refill time, kind and 0, and a depth above
                // zero is what marks a material as deformable elsewhere.
                part.material->deform = rule.depth > 0.0f ? glm::vec4(rule.depth, std::max(0.0f, rule.refill),
                                                                      static_cast<float>(rule.kind), 0.0f)
                                                          : glm::vec4(0.0f);
                any = true;
            }
        });
        if (any) ++matched;
    }
    return matched;
}

// A character's feet would otherwise find its own capsule (the player's, or one a script gave an
// animated character) as the ground they stand on.
GroundHit Ground::CastDown(const Scene& scene, const PhysicsWorld* physics, glm::vec3 origin, float length,
                           entt::entity ignore) const {
    if (!physics) return {};
    // Passes through at most three far versions on the way down; if the fourth hit is one too, the
    // result is no ground.
    for (int attempt = 0; attempt < 4 && length > 0.0f; ++attempt) {
        const std::optional<RayHit> hit = physics->RayCast(origin, glm::vec3(0.0f, -1.0f, 0.0f), length, ignore);
        if (!hit) return {};
        if (!InFarVersion(scene, hit->entity)) return {hit->entity, hit->point, hit->normal, true};
        // Starts again 1 cm below the surface just hit, so the next ray doesn't find it again.
        const float below = hit->point.y - 0.01f;
        // Must come before the origin moves, since it needs the old height. From height 10 with
        // length 5, a hit at 9 restarts at 8.99 with 3.99 left, so the ray ends at the same depth.
        length -= origin.y - below;
        origin.y = below;
    }
    return {};
}

const Material* Ground::MaterialUnder(Scene& scene, PhysicsWorld* physics, const glm::vec3& point, float distance,
                                      glm::vec3* hit_point, glm::vec3* hit_normal) const {
    if (!physics) return nullptr;
    // Starting 0.3 m higher finds ground that the point touches or has sunk into slightly; the
    // added length keeps the reach below the point at `distance`.
    const GroundHit hit = CastDown(scene, physics, point + glm::vec3(0.0f, 0.3f, 0.0f), distance + 0.3f);
    if (!hit.hit) return nullptr;
    // Point and normal are filled in for whatever ground was hit, even when the returned material
    // is null because that ground isn't deformable.
    if (hit_point) *hit_point = hit.point;
    if (hit_normal) *hit_normal = hit.normal;
    return DeformableMaterialOf(scene, hit.entity);
}

// ---- hollows

void Ground::Press(Scene& scene, PhysicsWorld* physics, const glm::vec3& p, float yaw, float length, float width,
                   float depth_m, bool force, entt::entity presser) {
    if (!OriginSet()) return;
    if (!FiniteArguments("Ground press", {{"x", p.x}, {"y", p.y}, {"z", p.z}, {"yaw", yaw}, {"length", length},
                                          {"width", width}, {"depth", depth_m}}))
        return;
    const Material* material = nullptr;
    if (physics) {
        // Searches from 0.3 m above the point to 0.6 m below it, leaving out the presser's own
        // body.
        const GroundHit hit = CastDown(scene, physics, p + glm::vec3(0.0f, 0.3f, 0.0f), 0.9f, presser);
        if (hit.hit) material = DeformableMaterialOf(scene, hit.entity);
    }
    // Without deformable ground the press is dropped unless it is forced.
    if (!material && !force) return;
    // The material's depth limits a press, even a forced one. A forced press elsewhere takes its
    // own depth and a refill time of 0, so it doesn't fill in.
    const float cap = material ? material->deform.x : depth_m;
    const float refill_time = material ? material->deform.y : 0.0f;
    if (!deform) return;
    PressCells(p, yaw, length, width, std::min(cap, std::max(0.0f, depth_m)), refill_time);
    ++presses;
    any_depth = true;
    dirty = true;
}

// The hollow is an ellipse along the yaw, smoothed towards its edge; around it a rim rises on
// cells that aren't pressed in, never lowering one.
void Ground::PressCells(const glm::vec3& p, float yaw, float length, float width, float d0, float refill_time) {
    // The rim reaches 1.6 times the half axes, and one more cell allows for rounding.
    const float reach = std::max(width, length) * 0.5f * 1.6f + kCellSize;
    // Clipping to the window keeps each slot to a single cell; past the edge, a cell would write
    // into the slot of one on the opposite side.
    const int64_t i0 = std::max(CellOf(p.x - reach), origin_x), i1 = std::min(CellOf(p.x + reach), origin_x + kGridSize - 1);
    const int64_t j0 = std::max(CellOf(p.z - reach), origin_z), j1 = std::min(CellOf(p.z + reach), origin_z + kGridSize - 1);
    const float s = std::sin(yaw), c = std::cos(yaw);
    // Half axes of at least 5 mm keep a zero length or width from dividing by zero.
    const float a = std::max(0.01f, length) * 0.5f, b = std::max(0.01f, width) * 0.5f;
    constexpr float kPi = 3.14159265358979f;
    for (int64_t j = j0; j <= j1; ++j) {
        dirty_rows.set(size_t(FloorMod(j, kGridSize)));
        // Measured from the cell's centre, in double precision so that large cell numbers don't
        // blur the small offset.
        const float dz = static_cast<float>((static_cast<double>(j) + 0.5) * kCellSize - p.z);
        for (int64_t i = i0; i <= i1; ++i) {
            const float dx = static_cast<float>((static_cast<double>(i) + 0.5) * kCellSize - p.x);
            // Turns the offset into the hollow's own axes and scales it, so L is 1 on the
            // ellipse's edge. At yaw 0 the length runs along z.
            const float u = (dz * c + dx * s) / a, v = (dx * c - dz * s) / b;
            const float L = std::sqrt(u * u + v * v);
            if (L >= 1.6f) continue;
            const int k = SlotOf(i, j);
            if (L < 1.0f) {
                // Full depth out to L = 0.6, then a smooth rise to the edge: at L = 0.8, t is 0.5
                // and the value is half of d0.
                const float t = std::clamp((L - 0.6f) / 0.4f, 0.0f, 1.0f);
                const float value = (1.0f - (3.0f - 2.0f * t) * t * t) * d0;
                // Keeps the deeper of the two, so repeated presses in one place don't add up.
                if (value > depth[k]) depth[k] = value;
                // Set even when the cell was already deeper, so the latest press decides how fast
                // it fills.
                refill[k] = refill_time;
            } else if (depth[k] <= 0.0f) {
                // Negative depth is raised ground. The rim is zero at L = 1 and L = 1.6 and
                // highest at 1.3, where a 0.1 m hollow raises it by 0.022 m.
                const float value = -0.22f * d0 * std::sin((L - 1.0f) / 0.6f * kPi);
                if (value < depth[k]) {
                    depth[k] = value;
                    refill[k] = refill_time;
                }
            }
        }
    }
}

} // namespace kx
