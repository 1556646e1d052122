#pragma once
// Scripts' edits of an object tree's materials: the options of set_material, applying them to
// the per-object copies, restoring the level's materials, and showing a render target's picture
// on matched materials. Main thread only.
#include <optional>
#include <string>

#include <glm/vec3.hpp>

#include "scene/Entity.h"

struct lua_State;

namespace kx {

class Scene;
struct GameContext;
struct Material;
struct RenderTargetView;

// The options of one set_material call, each absent when not given, of another type or not
// finite.
struct MaterialEdit {
    std::optional<glm::vec3> color, emission, sheen, thin_color;
    std::optional<float> strength, alpha, metallic, roughness, clearcoat, clearcoat_roughness, sheen_roughness,
        anisotropy, anisotropy_rotation, subsurface, subsurface_radius, thin, distort;
};

// Reads the options table at `table` (a table, or a userdata that behaves like one).
MaterialEdit ReadMaterialEdit(lua_State* L, int table);
// Applies the edit to a material, clamped; `recorded` is the material the part held before the
// object's first edit (null when there is none), whose alpha mode, transmission and index of
// refraction come back when alpha returns to 1 or the distortion to 0.
void ApplyMaterialEdit(const MaterialEdit& edit, Material& material, const Material* recorded);
// Every mesh of the tree: its materials copied at the first edit, then each part's edited.
void EditSubtreeMaterials(Scene& scene, entt::entity root, const MaterialEdit& edit);
// Every mesh of the tree that was edited gets its level materials back.
void ResetSubtreeMaterials(Scene& scene, entt::entity root);
// Shows the target's picture as emission on the tree's materials named `name` (or recorded under
// that name; "*" matches every material), unlit unless `lit`; without a target, the matched
// materials take back their colours and pictures from before the first edit. The matched count.
int ShowTargetOnMaterials(GameContext& context, entt::entity root, const std::string& name, RenderTargetView* target,
                          bool lit);

} // namespace kx
