#pragma once
// The lamps' shadow tiles on Vulkan, before any command is recorded: which shadowing lamps get
// tiles of the 64-tile atlas this frame (nearest first), which tiles they keep or take, each
// tile's matrix, clip plane and cache key, the casters each tile draws, and whether a tile can be
// left as it is or copied from the static atlas. The tile map and the per-tile cache records are
// the OpenGL renderer's (render/GlShadows.h). No Vulkan here.
#include <cstdint>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

#include "render/GlShadows.h"
#include "vk/DrawData.h"
#include "vk/SceneGather.h"

namespace kx::vk {

// The tiles of one frame.
struct LampTilePlan {
    glm::mat4 matrix[kLampTiles];
    glm::vec4 clip[kLampTiles];
    glm::vec4 sphere[kLampTiles];   // the lamp's position and max(range, 0.2)
    uint64_t key[kLampTiles] = {};  // lamp entity x 8 + cube face
    std::vector<int32_t> used;      // the tiles in the order they were filled
    std::vector<glm::vec4> spheres; // one per shadowed lamp, for the draw gathering
};

// What the tiles keep across frames.
struct LampTileState {
    ShadowTileTable map;            // runs keyed by the lamp entity
    LampFaceRecord cache[kLampTiles];
};

// Chooses the shadowed lamps among the candidates (a budget of 64 tiles: a spot takes one, a
// point or area lamp six; nearest first, a lamp that does not fit is skipped), keeps or takes
// their tiles (packing the map from tile 0 again when a run can't be found), writes each one's
// first tile into its lamp record's params.z and fills the tiles.
void PlanLampTiles(std::vector<ShadowCandidate> candidates, std::vector<LightRecord>& lamps, uint64_t frame,
                   LampTileState& state, LampTilePlan& plan);

// The up to 16 ray-traced lamp-shadow slots, after the tiles: the candidates nearest first (taken
// or not) get slots 0..15, encoded in params.z as (slot + 1) x 1024 + first tile, or
// (slot + 1) x 1024 - 1 without a tile. The number of slots given.
inline constexpr int32_t kTracedLampSlots = 16;
int32_t GiveTracedLampSlots(const std::vector<ShadowCandidate>& candidates, std::vector<LightRecord>& lamps);

// The traced lamps' mask holds four groups of four slots, each group a render-sized block. The
// blocks lie side by side when four render widths fit in the device's largest image, else two by
// two, else stacked; 0 when none of those fits. The shaders find the layout from the mask's size.
struct LampMaskLayout {
    uint32_t columns = 0, width = 0, height = 0;   // blocks across (4, 2, 1 or 0) and the mask's size
};
LampMaskLayout ChooseLampMaskLayout(uint32_t renderWidth, uint32_t renderHeight, uint32_t largestSide);

// One tile to draw this frame.
struct TileJob {
    int32_t tile = 0;
    std::vector<const Draw*> staticDraws, movingDraws;
    std::vector<int32_t> staticBatches, movingBatches;   // the lamp set's cluster batches
    uint64_t signature = 0;
    bool moving = false;             // some caster has not stood still yet
    bool redrawStatic = true;        // the static atlas's tile must be drawn again
};

// Signs a caster into the job: false (and the job has moving casters) for a static id of 0.
bool AddCasterSignature(TileJob& job, uint32_t identity, uint32_t staticId);

// Whether a sphere lies inside the tile's six frustum planes and on the kept side of its clip plane.
bool TileCasterTest(const glm::vec4 planes[6], const glm::vec4& clip, const glm::vec3& centre, float radius);

// The jobs of the frame's used tiles with their casters among `draws` and `clusters` (those that
// cast shadows; `lampBatch` gives a cluster draw's batch in the lamp set, or -1), dropping the
// tiles whose cached picture is still right while the static cache is on, and keeping the static
// atlas's part where it holds this tile already.
void BuildTileJobs(const LampTilePlan& plan, const std::vector<const Draw*>& draws, bool cacheOn,
                   const LampFaceRecord cache[kLampTiles], std::vector<TileJob>& jobs,
                   const std::vector<ClusterDraw>& clusters = {}, const std::vector<int32_t>& lampBatch = {});

// The tile's cache record after it was drawn.
LampFaceRecord DrawnTileRecord(const LampTilePlan& plan, const TileJob& job, bool staticPart);

// The 202 matrices of the lamp-matrix buffer: the used tiles' matrices (0..63) and clip planes
// in column 0 of entries 64..127; (0, 0, 0, 1) there for tiles without one; zero elsewhere.
void LampMatrices(const LampTilePlan& plan, std::vector<glm::mat4>& out);

} // namespace kx::vk
