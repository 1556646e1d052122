#pragma once
// Shadow bookkeeping of the OpenGL frame that needs no OpenGL: the sun's four cascades fitted to
// the camera, the lamp atlas's tile table (64 tiles of 512 x 512 in 4096 x 4096), the choice of
// the lamps that get shadows this frame, their face matrices, and the per-face cache records
// that let a face whose static casters did not change keep its tile.
#include <cstdint>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "scene/Entity.h"

namespace kx {

struct Camera;

constexpr int kLampTiles = 64;
constexpr int kLampTileSize = 512;
constexpr int kLampTilesPerRow = 8;
constexpr int kLampAtlasSize = 4096;

struct CascadeSet {
    glm::mat4 matrix[4] = {glm::mat4(1.0f), glm::mat4(1.0f), glm::mat4(1.0f), glm::mat4(1.0f)};
    glm::vec4 splits{0.0f};
    glm::vec4 texel{0.0f};
    glm::vec4 depth{0.0f};
};

// Fits the four cascades: `sun_direction` is the way the light travels (unit), `resolution`
// the texels along one side of one cascade.
void SunCascades(CascadeSet& out, const glm::vec3& sun_direction, const Camera& camera, float aspect,
                 float shadow_distance, int32_t resolution);

struct ShadowCandidate {
    entt::entity entity{entt::null};
    uint32_t light = 0;     // index in the frame's light list
    bool spot = false;
    float score = 0.0f;     // distance to the camera minus range
    float outer_angle = 0.0f;
};

// The candidates taken this frame, in order: at most 64 faces in all (6 for point and area
// lights, 1 for spots); a candidate that does not fit is skipped and the walk goes on.
std::vector<ShadowCandidate> ChooseShadowLamps(std::vector<ShadowCandidate> candidates);

struct LampFaceRecord {
    uint64_t key = 0;
    glm::mat4 matrix{1.0f};
    glm::vec4 clip{0.0f, 0.0f, 0.0f, 1.0f};
    uint64_t static_hash = 0;
    bool has_dynamic = false;
    bool valid = false;
    bool static_cached = false;
};

class ShadowTileTable {
public:
    struct Assignment {
        uint64_t key = 0;
        int32_t first = 0;
        int32_t count = 0;
        uint64_t frame = 0;
    };
    // The first tile of the entry with this key and count, stamped with `frame`; -1 for none.
    int32_t Find(uint64_t key, int32_t count, uint64_t frame);
    // A run of `count` tiles for the key (free ones first, then ones held by lamps of earlier
    // frames); -1 when every run is taken this frame. Invalidates the run's face records.
    int32_t Allocate(uint64_t key, int32_t count, uint64_t frame, LampFaceRecord records[kLampTiles]);
    void Clear() { assignments.clear(); }
    std::vector<Assignment> assignments;
};

// The view-projection of lamp face `face` (0 .. 5 cube faces +x, -x, +y, -y, +z, -z; a spot
// has one face along its facing, 2 x its outer angle + `spot_margin` radians wide, 170 degrees
// at most).
glm::mat4 LampFaceMatrix(const glm::vec3& position, float range, bool spot, const glm::vec3& facing,
                         float outer_angle, int face, float spot_margin = 0.06981317f);

// Whether a face's cached record still describes it (exact compares; NaN never matches).
bool FaceRecordMatches(const LampFaceRecord& r, uint64_t key, const glm::mat4& m, const glm::vec4& clip,
                       uint64_t static_hash);

// One static caster's share of a face's static hash.
uint64_t StaticCasterHash(uint32_t entity_handle, uint32_t settle_serial);

// What one sun cascade's quarter of the shadow texture (its layer of the Vulkan cascade image)
// holds, noted when it was drawn: its matrix, the camera it was drawn from (level-of-detail
// choices follow it), the resolution, its still casters' hash and count, whether moving casters
// were drawn over them, and whether the cascades' still layer holds its still casters alone.
struct CascadeRecord {
    glm::mat4 matrix{1.0f};
    glm::vec3 camera{0.0f};
    int32_t resolution = 0;
    uint64_t static_hash = 0;
    uint32_t casters = 0;
    bool has_dynamic = false;
    bool valid = false;
    bool static_cached = false;
    glm::ivec4 moving{0};   // texels of the quarter its moving casters cover (x0, y0, x1, y1)
};

// The texels (x0, y0, x1, y1, half-open, clamped to 0 .. resolution) of a cascade's quarter that
// a box (centre, half size) may cover, one texel wider all round; x0 >= x1 when it covers none.
glm::ivec4 CascadeTexels(const glm::mat4& matrix, const glm::vec3& centre, const glm::vec3& half, int32_t resolution);
// The smallest rectangle holding both (an empty one adds nothing).
glm::ivec4 UniteTexels(const glm::ivec4& a, const glm::ivec4& b);

// Whether a cascade's record was drawn through this matrix from this camera at this resolution
// (exact float comparison, NaN counting as different).
bool CascadeFitMatches(const CascadeRecord& r, const glm::mat4& matrix, const glm::vec3& camera, int32_t resolution);
// Whether a cascade's record still describes it: the same fit and the same still casters.
bool CascadeRecordMatches(const CascadeRecord& r, const glm::mat4& matrix, const glm::vec3& camera,
                          int32_t resolution, uint64_t static_hash, uint32_t casters);

// Which job a shadow view whose still casters may be cached needs: -1 none (left alone), 0 draw
// all casters, 1 draw the still casters into the still layer and copy, 2 copy the cached still
// layer; moving casters are drawn over the copy in 1 and 2.
int KeepMode(bool cache_on, bool has_static_layer, bool record_matches, bool had_dynamic, bool static_cached,
             bool has_dynamic, bool dynamic_virtual_geometry);

// Which job a face needs (KeepMode with the face's record).
int FaceMode(bool cache_on, bool has_static_atlas, bool record_matches, const LampFaceRecord& record,
             bool has_dynamic, bool dynamic_virtual_geometry);

// Which job a sun cascade needs (KeepMode with the cascade's record). A cascade is drawn whole
// when it has no still casters (copying an empty layer costs more than clearing) and when its fit
// changed since it was drawn (a moving camera's cascades would fill the still layer every frame
// and never copy it again); its still layer is filled once the fit holds for a second frame.
int CascadeMode(bool cache_on, bool has_static_layer, bool fit_matches, bool record_matches,
                const CascadeRecord& record, bool has_dynamic, bool dynamic_virtual_geometry, uint32_t still_casters);

} // namespace kx
