#pragma once
// The entity handle, for headers that name entities without the registry (scene/Registry.h).
//
// Entities are 32-bit handles: the low 20 bits are an index, the high 12 bits a version that
// advances every time an index is released, so a stale handle never matches a recycled one. The
// handle with all 20 index bits set is null; -1 (all 32 bits) therefore counts as null too.
#include <cstddef>
#include <cstdint>

namespace entt {

enum class entity : std::uint32_t {};

inline constexpr std::uint32_t entity_mask = 0xFFFFFu;   // 20 index bits
inline constexpr std::uint32_t version_mask = 0xFFFu;    // 12 version bits
inline constexpr std::uint32_t version_shift = 20u;

constexpr std::uint32_t to_integral(entity e) noexcept { return static_cast<std::uint32_t>(e); }
constexpr std::uint32_t to_entity(entity e) noexcept { return to_integral(e) & entity_mask; }
constexpr std::uint32_t to_version(entity e) noexcept { return to_integral(e) >> version_shift; }
constexpr entity make_entity(std::uint32_t index, std::uint32_t version) noexcept {
    return entity{(index & entity_mask) | ((version & version_mask) << version_shift)};
}

// The null handle. Comparisons with it look only at the index bits.
struct null_t {
    constexpr operator entity() const noexcept { return entity{0xFFFFFFFFu}; }
    constexpr bool operator==(null_t) const noexcept { return true; }
    friend constexpr bool operator==(entity e, null_t) noexcept { return to_entity(e) == entity_mask; }
};
inline constexpr null_t null{};

} // namespace entt

namespace kx {

// FNV-1a over an entity's four bytes: the hash of maps keyed by entity.
struct EntityHash {
    std::size_t operator()(entt::entity e) const noexcept {
        std::uint32_t h = 2166136261u;
        const std::uint32_t v = entt::to_integral(e);
        for (int i = 0; i < 4; ++i) {
            h ^= (v >> (8 * i)) & 0xFFu;
            h *= 16777619u;
        }
        return h;
    }
};

} // namespace kx
