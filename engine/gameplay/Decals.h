#pragma once
// Decals placed at run time (scripts, lightning, footprints): a pooled projection box per decal,
// with the materials made for them.
#include <memory>
#include <string>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "scene/Entity.h"

namespace kx {

class Scene;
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
    bool surface = true;                      // only surfaces facing it take the decal
    entt::entity parent = entt::null;         // it follows this entity when valid
};

// Places one pooled decal; its entity, or null when none was made. The placement and the pool
// belong to the decal system's own work, which isn't built yet: no decal is made.
entt::entity AddDecal(Scene& scene, const DecalRequest& request);
// The decal material of a picture and a normal map (file names as a script gives them), cached
// per scene; none while the decal materials aren't built.
std::shared_ptr<Material> DecalMaterialFor(Scene& scene, const std::string& image, const std::string& normal_map);

} // namespace kx
