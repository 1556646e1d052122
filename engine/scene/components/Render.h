#pragma once
// What the renderers draw: meshes and their levels of detail, materials, lights, mirrors, decals,
// skins and sprites.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <glm/glm.hpp>

#include "scene/Entity.h"

namespace kx {

class Mesh;
struct Material;
class Texture;

// Tag: a bone of the player's own body that the first-person camera must not see (the head); the
// primary view shrinks every joint under it to a point.
struct CameraHiddenBone {};

// Tag: the entity's meshes are rewritten by the CPU at run time (cloth, points turned into
// strips); the renderer follows their last positions for the motion of the deformation.
struct Deforming {};

struct MeshPart {
    std::shared_ptr<Mesh> mesh;
    std::shared_ptr<Material> material;
};

struct MeshLod {
    std::vector<MeshPart> parts;
    float screen = 0.25f;  // screen-size threshold of this level
};

struct MeshRenderer {
    std::vector<MeshPart> parts;
    std::vector<MeshLod> lods;     // sorted by `screen`, largest first
    bool cast_shadows = true;
    std::int8_t shadow_lod = -1;   // -1: not set
    bool visible = true;
    bool hidden = false;           // hidden by a script
    float fade = 1.0f;             // 0..1
    bool fading_out = false;
    float motion_blur = 1.0f;
    bool hidden_from_camera = false;
    std::uint32_t extra = 0;
    bool keep_hidden = false;      // hidden in its model file: showing the model leaves it hidden
    float sort_bias = 0.0f;        // how much nearer a blended draw counts when sorted (liquid films)
};

// The materials a mesh's parts held before a script's first change to them (the main parts in
// order, then each level of detail's); the parts hold copies of their own meanwhile.
struct MaterialOverride {
    std::vector<std::shared_ptr<Material>> materials;
};

enum class LightKind : std::int32_t { Sun = 0, Point = 1, Spot = 2, Area = 3 };

struct Light {
    LightKind kind = LightKind::Point;
    glm::vec3 color{1.0f, 1.0f, 1.0f};
    float intensity = 1.0f;
    float range = 0.0f;
    float inner_cone = 0.0f;    // radians, half-angle
    float outer_cone = 0.785f;  // radians, half-angle
    glm::vec2 area_size{0.0f, 0.0f};
    float sun_angle = 0.0f;
    bool disk = false;
    bool cast_shadows = true;
    std::string cookie;         // as written in the level
    std::string cookie_path;    // resolved
    float cookie_floor = 0.0f;  // 0..1
    std::shared_ptr<Texture> cookie_texture;
    bool cookie_loaded = false;
};

// An instanced forest tree's own record: its forest's shadow rules, its own shadow flag and the
// switch values of its first four levels of detail before the scene's scale.
struct ForestTree {
    float shadow_distance = 0.0f;   // the forest's; 0 or less: none of its own
    bool cast_shadows = true;
    std::uint8_t lod_count = 0;     // at most 4
    std::int8_t shadow_lod = -1;    // the forest's
    float lod_switch[4] = {0.0f, 0.0f, 0.0f, 0.0f};
};

struct Mirror {
    glm::vec3 normal{0.0f, 0.0f, 1.0f};  // mesh-local plane normal
    glm::vec3 point{0.0f, 0.0f, 0.0f};   // mesh-local point of the plane
};

struct Decal {
    std::shared_ptr<Material> material;
    glm::vec4 color{1.0f, 1.0f, 1.0f, 1.0f};
    float angle = 0.2f;
    bool surface = true;
    bool visible = true;
    float age = 0.0f;
    float lifetime = 0.0f;  // 0 keeps it
    float fade = 1.0f;
    bool spawned = false;
};

struct MorphWeights {
    std::vector<float> weights;
    std::vector<float> extra_weights;
    std::vector<std::string> target_names;
};

struct Skin {
    std::vector<entt::entity> joints;  // glTF joint order; at most 128 are supported
    std::vector<glm::mat4> inverse_bind;
};

struct Sprite {
    std::shared_ptr<Texture> image;
    glm::ivec2 image_size{1, 1};
    glm::vec2 size{1.0f, 1.0f};
    glm::vec3 center{0.0f, 0.0f, 0.0f};
    glm::vec3 axis_u{1.0f, 0.0f, 0.0f};
    glm::vec3 axis_v{0.0f, 1.0f, 0.0f};
    glm::vec4 color{1.0f, 1.0f, 1.0f, 1.0f};
    float brightness = 1.0f;
    std::int32_t grid_cols = 1;
    std::int32_t grid_rows = 1;
    std::int32_t frame = 0;
    std::int32_t first = 0;
    std::int32_t count = 1;
    float fps = 0.0f;
    bool loop = true;
    bool playing = true;
    float time = 0.0f;
    bool flip_x = false;
    bool flip_y = false;
    std::int32_t layer = 0;
    std::int32_t order = 0;
    bool pixelated = false;
    bool lit = false;
    bool cutout = false;
    bool shadows = false;
    bool visible = true;

    // The current flip-book frame's cell: uv = scale (xy) and offset (zw), flips mirrored inside
    // the cell; clamp = the unflipped cell (min xy, max zw), inset by half a texel unless
    // pixelated so filtering never reads the neighbouring frame.
    void FrameUV(glm::vec4& uv, glm::vec4& clamp) const;
};

// The sprite's unit quad (-0.5..0.5 in x and y) placed in the world: its axes scaled by its size,
// its normal, its centre offset, then `world`.
glm::mat4 SpriteMatrix(const Sprite& sprite, const glm::mat4& world);

} // namespace kx
