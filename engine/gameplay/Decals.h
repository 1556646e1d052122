#pragma once
// Decals placed at run time (scripts, lightning, footprints): a pooled projection box per decal,
// with the materials made for them.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "scene/Entity.h"

namespace kx {

class Registry;
class Scene;
class Texture;
struct Material;

// What a caller asks AddDecal for (engine axes).
struct DecalRequest {
    glm::vec3 position{0.0f};
    glm::vec3 normal{0.0f, 1.0f, 0.0f};      // the way the decal faces; need not be of unit length
    glm::vec3 size{0.12f, 0.12f, 0.06f};      // metres: the two extents across its face, then its depth
    float rotation = 0.0f;                    // radians about the normal
    std::shared_ptr<Material> material;       // none: the built-in bullet hole
    glm::vec4 color{1.0f};
    float lifetime = 0.0f;                    // seconds; 0 keeps it
    float fade = 1.0f;                        // seconds of fading out at the end of its life
    bool surface = true;                      // the decal sets the surface's roughness and metallic too
    entt::entity parent = entt::null;         // it follows this entity when valid
};

// The scene's run-time decals, oldest first, at most `limit` of them, and the materials made for
// pictures that scripts named. Kept once per scene, made on first use.
struct DecalPool {
    static constexpr std::int32_t kDefaultLimit = 256;
    // Script strings key the cache: past this many entries a material is made without being kept.
    static constexpr std::size_t kMaxCachedMaterials = 256;

    std::deque<entt::entity> decals;
    std::int32_t limit = kDefaultLimit;
    std::map<std::string, std::shared_ptr<Material>> materials;

    // Set when a decal went that the pool didn't remove itself, so the next prune walks the
    // list; the pool's own removals leave it as it is.
    bool stale = false;
    bool removing = false;
    void OnDecalGone(Registry&, entt::entity) {
        if (!removing) stale = true;
    }
};

// Places one pooled decal and returns its entity; the oldest pooled decal goes first when the
// pool is full.
entt::entity AddDecal(Scene& scene, const DecalRequest& request);
// Ages the pooled decals and destroys those whose life ran out; the frame's "Particles" zone.
void UpdateDecals(Scene& scene, float dt);
// Destroys every pooled decal; the limit and the materials stay.
void ClearDecals(Scene& scene);
// The most decals pooled at once (a value of 0 or less becomes 1); the oldest beyond it go.
void SetDecalLimit(Scene& scene, std::int32_t limit);
std::int32_t DecalLimit(Scene& scene);
// The pooled decals still alive.
std::int32_t DecalCount(Scene& scene);
// The scene's pool, made when absent.
DecalPool& DecalPoolOf(Scene& scene);
// Drops the pool's entries whose entity is gone or no longer has a decal, keeping the order.
void PruneDecals(Scene& scene, DecalPool& pool);

// The decal material of a picture and a normal map (file names as a script gives them), cached
// per scene by the pair.
std::shared_ptr<Material> DecalMaterialFor(Scene& scene, const std::string& image, const std::string& normal_map);
// The picture of a file as a texture; none (with a warning) for a missing, empty or too large one.
std::shared_ptr<Texture> LoadDecalImage(const std::string& path, bool srgb);
// The built-in bullet hole, shared while any decal holds it and made again, identical, after.
std::shared_ptr<Material> BulletHoleMaterial();

// The bullet hole's two 64 x 64 RGBA8 pictures: colour (with opacity) and normal.
struct BulletHolePixels {
    static constexpr int kSide = 64;
    std::vector<std::uint8_t> color;
    std::vector<std::uint8_t> normal;
};
BulletHolePixels MakeBulletHolePixels();

} // namespace kx
