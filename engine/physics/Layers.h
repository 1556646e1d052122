#pragma once
// Object layers and the rules of which layers meet. Every body is on one object layer; the
// broad phase keeps two groups, the fixed geometry and everything that moves.
#include <cstdint>

namespace kx::physics {

enum ObjectLayer : std::uint16_t {
    kStaticLayer = 0,   // static bodies and static triggers
    kMovingLayer = 1,   // dynamic and kinematic bodies, animated triggers, the player, ragdolls, cloth
    kHitboxLayer = 2,   // kinematic hitboxes on bones; the player while its collision is off
    kHairLayer = 3,     // hair
};
inline constexpr int kLayerCount = 4;

enum BroadPhaseGroup : int { kBroadPhaseStatic = 0, kBroadPhaseMoving = 1 };

constexpr BroadPhaseGroup BroadPhaseOf(std::uint16_t layer) {
    return layer == kStaticLayer ? kBroadPhaseStatic : kBroadPhaseMoving;
}
constexpr const char* BroadPhaseName(int group) { return group == kBroadPhaseStatic ? "Static" : "Moving"; }

// Whether a body on `layer` looks for partners in broad-phase group `group`: hitboxes look for
// none, hair only among moving things, and static things never meet static things.
constexpr bool LayerMeetsGroup(std::uint16_t layer, int group) {
    if (layer == kHitboxLayer) return false;
    if (layer == kHairLayer) return group == kBroadPhaseMoving;
    return layer == kMovingLayer || group == kBroadPhaseMoving;
}

// Whether bodies of two layers collide: hair meets hitboxes only (and not hair), hitboxes meet
// nothing else, and of the rest at least one must be moving.
constexpr bool LayersCollide(std::uint16_t a, std::uint16_t b) {
    if (a == kHairLayer || b == kHairLayer) return (a == kHairLayer ? b : a) == kHitboxLayer;
    if (a == kHitboxLayer || b == kHitboxLayer) return false;
    return a == kMovingLayer || b == kMovingLayer;
}

// Both rules together, as a pair found from either body's side.
constexpr bool PairCollides(std::uint16_t a, std::uint16_t b) {
    return LayersCollide(a, b) && (LayerMeetsGroup(a, BroadPhaseOf(b)) || LayerMeetsGroup(b, BroadPhaseOf(a)));
}

} // namespace kx::physics
