/*
 * Keeps a camera-centred window of column heights filled a few rays at a time, and turns those
 * heights into how open a point is to the sky. Update moves the window's origin first, because
 * both the static-body check and the ray pass work from it. The check comes before the rays, so
 * heights cast this frame are not wiped by a change noticed in the same frame. Slots are reused by
 * wrapped coordinates and carry their column, so moving the camera costs rays only for columns
 * that newly came in.
 */
#include "gameplay/ShelterGrid.h"

#include <algorithm>
#include <cmath>

#include "physics/PhysicsWorld.h"

namespace kx {

namespace {

constexpr float kRayStartAbove = 200.0f;   // a ray starts this far above the camera...
constexpr float kRayLength = 1000.0f;      // ...and looks this far down
constexpr float kBoxHalfHeight = 500.0f;   // the static bodies watched, above and below the camera

float Smooth01(float t) {
    t = std::clamp(t, 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

// Floor, not truncation, keeps columns equally wide across zero: -0.3 m gives column -1, while a
// cast alone would give 0.
std::int32_t CellOf(float coordinate) {
    return static_cast<std::int32_t>(std::floor(coordinate / ShelterGrid::kCellSize));
}

} // namespace

const std::array<glm::ivec2, ShelterGrid::kCells>& ShelterScanOrder() {
    static const std::array<glm::ivec2, ShelterGrid::kCells> order = [] {
        std::array<glm::ivec2, ShelterGrid::kCells> offsets;
        for (int dz = 0, i = 0; dz < ShelterGrid::kSide; ++dz)
            for (int dx = 0; dx < ShelterGrid::kSide; ++dx) offsets[static_cast<size_t>(i++)] = {dx, dz};
        const auto distance = [](const glm::ivec2& o) {
            const float x = static_cast<float>(o.x) - 31.5f, z = static_cast<float>(o.y) - 31.5f;
            return x * x + z * z;
        };
        // Offsets 31 and 32 on each axis tie at distance 0.5 squared cells; the stable sort keeps
        // ties in row order, so (31, 31) is first.
        std::stable_sort(offsets.begin(), offsets.end(),
                         [&](const glm::ivec2& a, const glm::ivec2& b) { return distance(a) < distance(b); });
        return offsets;
    }();
    return order;
}

int ShelterGrid::SlotIndex(std::int32_t x, std::int32_t z) {
    // C++ remainders keep the sign, so the side is added before the second modulo: column -1 gives
    // -1, then 63.
    const auto wrap = [](std::int32_t v) { return ((v % kSide) + kSide) % kSide; };
    return wrap(z) * kSide + wrap(x);
}

void ShelterGrid::Clear() { slots_.fill(Slot{}); }

bool ShelterGrid::Known(std::int32_t x, std::int32_t z) const {
    const Slot& s = slots_[static_cast<size_t>(SlotIndex(x, z))];
    return s.x == x && s.z == z;
}

void ShelterGrid::Update(const PhysicsWorld* physics, const glm::vec3& camera) {
    rays_ = 0;
    if (!physics) return;
    origin_x_ = CellOf(camera.x) - kSide / 2;
    origin_z_ = CellOf(camera.z) - kSide / 2;
    FollowStaticBodies(*physics, camera);
    CastColumns(*physics, camera);
}

// A static body that came, went, moved or changed shape in the window's box leaves every height
// suspect.
void ShelterGrid::FollowStaticBodies(const PhysicsWorld& physics, const glm::vec3& camera) {
    const glm::vec3 lo(static_cast<float>(origin_x_) * kCellSize, camera.y - kBoxHalfHeight,
                       static_cast<float>(origin_z_) * kCellSize);
    const glm::vec3 hi = lo + glm::vec3(kSide * kCellSize, 2.0f * kBoxHalfHeight, kSide * kCellSize);
    const std::uint64_t signature = physics.StaticBodiesSignature(lo, hi);
    if (signature == signature_) return;
    signature_ = signature;
    Clear();
}

void ShelterGrid::CastColumns(const PhysicsWorld& physics, const glm::vec3& camera) {
    for (const glm::ivec2& offset : ShelterScanOrder()) {
        const std::int32_t x = origin_x_ + offset.x, z = origin_z_ + offset.y;
        if (Known(x, z)) continue;
        // Known columns cost nothing; only a needed ray meets the limit. An empty window of 4096
        // columns takes 16 updates at 256 rays.
        if (rays_ == kRaysPerFrame) return;
        ++rays_;
        const glm::vec3 from((static_cast<float>(x) + 0.5f) * kCellSize, camera.y + kRayStartAbove,
                             (static_cast<float>(z) + 0.5f) * kCellSize);
        const std::optional<RayHit> hit = physics.RayCastAny(from, glm::vec3(0.0f, -1.0f, 0.0f), kRayLength);
        // A miss is stored too, which makes the column known and keeps it from being cast again
        // each frame.
        slots_[static_cast<size_t>(SlotIndex(x, z))] = Slot{x, z, hit ? hit->point.y : kNoSurface};
    }
}

float ShelterGrid::CellExposure(std::int32_t x, std::int32_t z, float y) const {
    // The 64-bit difference can't overflow for a column far from the window.
    const std::int64_t dx = std::int64_t{x} - origin_x_, dz = std::int64_t{z} - origin_z_;
    if (dx < 0 || dz < 0 || dx >= kSide || dz >= kSide || !Known(x, z)) return 1.0f;
    const float top = slots_[static_cast<size_t>(SlotIndex(x, z))].top;
    // With a top at 3.0 m, a point at 2.4 m gives 0, 2.65 m gives 0.5 and 2.9 m or higher gives 1.
    const float below = top - 0.6f, above = top - 0.1f;
    return Smooth01((y - below) / (above - below));
}

float ShelterGrid::Exposure(const glm::vec3& point) const {
    // The half shifts whole numbers onto column centres: x = 1.5 m gives u = 1.5, halfway between
    // columns 1 and 2, centred at 1.125 m and 1.875 m.
    const float u = point.x / kCellSize - 0.5f, v = point.z / kCellSize - 0.5f;
    const float fu0 = std::floor(u), fv0 = std::floor(v);
    const auto i = static_cast<std::int32_t>(fu0), k = static_cast<std::int32_t>(fv0);
    const float fu = u - fu0, fv = v - fv0;
    const float e00 = CellExposure(i, k, point.y), e10 = CellExposure(i + 1, k, point.y);
    const float e01 = CellExposure(i, k + 1, point.y), e11 = CellExposure(i + 1, k + 1, point.y);
    return ((1.0f - fu) * e00 + fu * e10) * (1.0f - fv) + ((1.0f - fu) * e01 + fu * e11) * fv;
}

int ShelterGrid::CountCells() const {
    int known = 0;
    for (std::int32_t dz = 0; dz < kSide; ++dz)
        for (std::int32_t dx = 0; dx < kSide; ++dx) known += Known(origin_x_ + dx, origin_z_ + dz) ? 1 : 0;
    return known;
}

} // namespace kx
