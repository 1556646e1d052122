#pragma once
// The records the scene shaders read per draw, laid out as vk_common.glsl declares them: the
// 352-byte material, the 128-byte push block and the 80-byte lamp; and the check a mesh passes
// before its data reaches the GPU. No Vulkan here.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace kx {

struct Material;
class Mesh;

namespace vk {

struct MaterialRecord {
    glm::vec4 baseColor{1.0f};
    glm::vec4 emissive{0.0f};     // w normal-map scale
    glm::vec4 params{0.0f};       // metallic, roughness, alpha cutoff, alpha mode
    glm::ivec4 tex{-1};           // base colour, metallic-roughness, normal, emissive slots (-1 none)
    glm::vec4 params2{0.0f};      // occlusion slot, camera cutout distance, transmission, index of refraction
    glm::vec4 uvTransform{1.0f, 1.0f, 0.0f, 0.0f};
    glm::vec4 uvClamp{0.0f};
    glm::vec4 params3{0.0f};      // unlit factor, no ambient occlusion, mirror, distortion
    glm::vec4 extras[4] = {};
    glm::vec4 height{-1.0f, 0.0f, 0.5f, 0.0f};   // slot, depth, midlevel
    glm::ivec4 splatColor{-1};
    glm::ivec4 splatNormal{-1};
    glm::vec4 splatScale{4.0f};
    glm::vec4 splatRect{0.0f, 0.0f, 1.0f, 1.0f};
    glm::vec4 splatParams{-1.0f, 4.0f, 0.0f, 0.0f};   // the splat map's slot (-1: no terrain), side height, sharpness, 1 read through the virtual texture
    glm::vec4 motion{0.0f};
    glm::vec4 deform{0.0f};
    glm::vec4 splatMacro{0.0f};
    glm::vec4 splatRough{-1.0f};
};
static_assert(sizeof(MaterialRecord) == 352, "a material record is 352 bytes");

struct PushBlock {
    uint32_t object = 0xFFFFFFFFu;   // 0xFFFFFFFF: instanced, the index is instanceIds[gl_InstanceIndex]
    uint32_t material = 0;
    int32_t jointBase = -1;
    uint32_t view = 0;               // bits 0-15 view, 16-30 crossfade code, 31 sprite batch
    uint32_t morphCount = 0;
    uint32_t morphBase = 0;
    int32_t baseVertex = 0;
    uint32_t morphKeys[23] = {};
    uint32_t lamps[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
};
static_assert(sizeof(PushBlock) == 128, "the push block is 128 bytes");

struct LightRecord {
    glm::vec4 posRange{0.0f};
    glm::vec4 color{0.0f};
    glm::vec4 dir{0.0f};
    glm::vec4 params{0.0f};
    glm::vec4 axis{0.0f};
};
static_assert(sizeof(LightRecord) == 80, "a lamp record is 80 bytes");

// A listed lamp that may get a shadow map this frame (the shadow passes choose among them).
struct ShadowCandidate {
    int32_t lamp = -1;            // its index in the frame's lamp list
    bool spot = false, area = false;
    float distance = 0.0f;        // from the camera to the lamp, less its range
    float outerCone = 0.0f;       // radians
    uint32_t entity = 0;          // the lamp's entity
};

// A lamp's reach: the component's range when above 0, else where its brightest channel of
// radiant intensity falls to 0.003, kept within 1 to 150 m.
float LampRange(const glm::vec3& radiantIntensity, float componentRange);

// Whether every lamp is plain: a point lamp or spot without a cookie or a shadow tile (no area
// lamp). The lit pixels of such a frame take the short lamp body alone.
bool EveryLampPlain(const std::vector<LightRecord>& lamps);

// Whether every lamp's sphere holds the whole box lo .. hi (and none is an area lamp, whose light
// keeps to its lists): every cluster list of a view that sees only the box then holds every lamp,
// and its pixels may walk them all. False without lamps.
bool LampsReachBox(const std::vector<LightRecord>& lamps, const glm::vec3& lo, const glm::vec3& hi);

// Texture slots of a material's five images (-1: none), in the record's order: base colour,
// metallic-roughness, normal, emissive, occlusion.
struct MaterialSlots {
    int32_t baseColor = -1, metallicRoughness = -1, normal = -1, emissive = -1, occlusion = -1, height = -1;
    // Blended terrain's splat map and layers, or a river's flow map.
    int32_t splatMap = -1, flow = -1;
    glm::ivec4 splatColor{-1}, splatNormal{-1};
    bool virtualTexture = false;   // the terrain is read through the virtual texture
};

// The record of a material (null: the default white one).
MaterialRecord MakeMaterialRecord(const Material* material, const MaterialSlots& slots);

// Whether every index (and every cluster index) names one of the mesh's vertices.
bool MeshIndicesFit(const Mesh& mesh);

// ---- textures

// A texture's mip levels: its stored levels' count, else floor(log2(max(width, height, 1))) + 1.
int32_t TextureLevels(int32_t width, int32_t height, size_t storedLevels);
// The level a streamed texture starts at without a request: the first of 256 texels or less,
// never one whose next level would be under 32 texels, never past the last.
int32_t StartingLevel(int32_t size, int32_t levels);

// What streaming keeps of a texture in a slot.
struct StreamRecord {
    int32_t firstLevel = 0;   // first resident level
    int32_t levels = 1;
    int32_t size = 1;         // max(width, height, 1)
    float request = 0.0f;     // texels per unit of texture coordinate asked for
    uint64_t lastRequest = 0; // frame of the last request
};
// The first level a request asks for: 0 for a full-resolution request (1e8 or more), never past
// the level of 32 texels.
int32_t WantedFirstLevel(const StreamRecord& record);

// One streamed texture as the budget sees it: its record and the bytes its image takes from each
// first level on (levelBytes[l] for l in 0 .. levels - 1).
struct StreamCandidate {
    StreamRecord record;
    std::vector<uint64_t> levelBytes;
};
// The level streaming aims a candidate at under a detail bias (0 the wanted detail; each step
// coarser, never below the starting level for recently asked textures nor above the 64-texel
// level or the cap for the others).
int32_t StreamTarget(const StreamRecord& record, int32_t bias, uint64_t frame);
// The smallest bias 0 .. 15 whose targets fit the budget beside the bytes that don't stream;
// 16 when none does.
int32_t ChooseStreamBias(const std::vector<StreamCandidate>& candidates, uint64_t nonStreamed, uint64_t budget,
                         uint64_t frame);

// Whether stored compressed levels from `firstLevel` on hold exactly the bytes their extents
// take in blocks of blockWidth x blockHeight (16 bytes each; 0 x 0 is BC7's 4 x 4).
bool StoredLevelsFit(const std::vector<std::vector<uint8_t>>& levels, int32_t width, int32_t height,
                     int32_t blockWidth, int32_t blockHeight, int32_t firstLevel);

// A mesh's own-space units per unit of texture coordinate, from about 4,096 of its triangles;
// 0 when its UVs or its surface have no area.
float MeshUvDensity(const Mesh& mesh);

} // namespace vk
} // namespace kx
