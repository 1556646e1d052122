#pragma once
// kx::Material: glTF metallic-roughness with the KHR factors the engine reads and the engine's
// own surface data (moving vertices, parallax, blended terrain, river water, material graphs).
// Always held by std::shared_ptr; one per glTF material per load.
#include <array>
#include <cstddef>
#include <memory>
#include <string>

#include <glm/glm.hpp>

namespace kx {

class Texture;
struct RiverFlow;

// Kinds of Material::motion.x.
enum MaterialMotion : int {
    MotionNone = 0,
    MotionOcean = 1,
    MotionWind = 2,
    MotionImpostor = 3,
    MotionImpostorOct = 4,
    MotionBend = 5,
    MotionRiver = 6,
    MotionHairWind = 7,
};

struct Material {
    std::string name;
    glm::vec4 base_color{1.0f, 1.0f, 1.0f, 1.0f};
    float metallic = 0.0f;
    float roughness = 0.5f;
    glm::vec3 emissive{0.0f};
    float normal_scale = 1.0f;
    int alpha_mode = 0;  // 0 opaque, 1 mask, 2 blend
    float alpha_cutoff = 0.5f;
    bool double_sided = false;
    float camera_cutout = 0.0f;
    float transmission = 0.0f;
    float distort = 0.0f;
    float ior = 1.5f;
    bool mirror = false;
    float clearcoat = 0.0f;
    float clearcoat_roughness = 0.03f;
    glm::vec3 sheen_color{0.0f};
    float sheen_roughness = 0.3f;
    float anisotropy = 0.0f;
    float anisotropy_rotation = 0.0f;
    float subsurface = 0.0f;
    float subsurface_radius = 0.01f;
    float thin = 0.0f;
    glm::vec3 thin_color{1.0f};
    std::shared_ptr<Texture> height_texture;
    float height_scale = 0.05f;
    float height_mid = 0.5f;
    std::string graph;
    glm::vec4 motion{0.0f};
    glm::vec4 deform{0.0f};
    std::shared_ptr<Texture> splat_map;
    std::string splat_path;
    std::array<std::string, 4> splat_layer_names;
    std::array<std::shared_ptr<Texture>, 4> splat_color;
    std::array<std::shared_ptr<Texture>, 4> splat_normal;
    std::array<float, 4> splat_scale{4.0f, 4.0f, 4.0f, 4.0f};
    glm::vec4 splat_rect{0.0f, 0.0f, 1.0f, 1.0f};
    float splat_side_height = 4.0f;
    float splat_sharpness = 0.3f;
    glm::vec4 splat_macro{0.0f, 40.0f, 0.0f, 0.0f};
    std::array<float, 4> splat_rough{-1.0f, -1.0f, -1.0f, -1.0f};
    bool virtual_texture = true;
    std::shared_ptr<Texture> river_flow_texture;
    glm::vec4 river_rect{0.0f, 0.0f, 1.0f, 1.0f};
    std::shared_ptr<RiverFlow> river_flow;
    std::shared_ptr<Texture> base_color_texture;          // sRGB
    std::shared_ptr<Texture> metallic_roughness_texture;  // linear
    std::shared_ptr<Texture> normal_texture;              // linear
    std::shared_ptr<Texture> emissive_texture;            // sRGB
    std::shared_ptr<Texture> occlusion_texture;           // linear
};

// A surface of the transparent pass: it blends (alpha mode 2) or lets light through (glass). A
// part without a material is opaque.
bool BlendsOrTransmits(const Material* material);

// Whether a part in this material is drawn into the shadow maps of an object that casts
// shadows. Blended and glass surfaces let the light through and cast none; alpha-tested ones
// cast, and the depth-only shaders cut them as their alpha does. Both renderers gather their
// shadow casters by this rule.
inline bool CastsShadow(bool objectCasts, const Material* material) {
    return objectCasts && !BlendsOrTransmits(material);
}

// Whether a material graph's text may go into a shader: one line of at most kMaxGraphText
// characters, made only of what a graph builder writes (letters, digits, spaces and the
// punctuation of shading-language statements), with balanced braces and no comments. No line
// break, '#', backslash or quote can get in, so the text can't end the define it is placed in,
// add preprocessor lines or continue onto the program's own lines.
constexpr size_t kMaxGraphText = 16384;
// Distinct material graphs a renderer builds programs for; any further one is drawn without it.
constexpr size_t kMaxGraphs = 64;
bool GraphTextIsSafe(const std::string& text);

// Whether a material uses the lit program's extras (clearcoat, sheen, anisotropy, subsurface,
// thin transmission, parallax height or a material graph).
bool MaterialHasExtras(const Material& m);

// The material's extras as the lit shaders read them: (clear coat, its roughness, sheen roughness,
// anisotropy), (sheen colour, anisotropy rotation), (subsurface, radius, thin transmission, 1 when
// it has any extra), (thin colour, 0).
std::array<glm::vec4, 4> PackExtras(const Material& m);

// An alpha-tested surface (alpha mode 1): its holes are cut wherever its depth is drawn.
inline bool CutsOut(const Material* material) { return material && material->alpha_mode == 1; }

} // namespace kx
