#pragma once
// Rivers and the level's water. A river is a mesh whose material carries a flow map: its
// surface is rasterised once onto the map's cells, so that its height, current, depth and foam
// can be looked up anywhere on it, and points along it are picked for the river sounds. `Water`
// is the one query over all of it: the highest surface among the rivers and the ocean.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "physics/PhysicsWorld.h"
#include "scene/Entity.h"

namespace kx {

class Ocean;
class Scene;
struct MeshRenderer;
struct RiverFlow;
struct WorldTransform;

class River {
public:
    entt::entity entity = entt::null;
    std::shared_ptr<RiverFlow> flow;
    std::vector<float> heights;            // width x height, NaN where the mesh doesn't cover a centre
    float min_x = 1e30f, min_z = 1e30f, max_x = -1e30f, max_z = -1e30f, max_y = -1e30f, min_y = 1e30f;
    std::vector<glm::vec4> sound_points;   // (x, y, z, score)
    bool keep = false;

    // Fills the heights, bounds and sound points from the renderer's parts that carry the flow.
    void Build(const MeshRenderer& renderer, const WorldTransform& world);
    // True with `out` filled when (x, z) is on this river.
    bool Sample(float x, float z, WaterSample& out) const;

    float CellWidth() const;    // tx, metres
    float CellDepth() const;    // tz, metres

private:
    void ResetGrid();
    void RasteriseTriangle(const glm::vec3 corners[3]);
    void PickSoundPoints();
    float HeightAtCell(int column, int row) const;   // NaN outside the grid
    glm::vec4 Texel(int column, int row) const;      // RGBA 0..1, the indices clamped into the map
    glm::vec3 SurfaceNormal(float gx, float gz, float height, float& dhdx, float& dhdz) const;
    glm::vec2 ShallowsPush(float gx, float gz, float depth01) const;
};

// The flowing water's and the white water's loudness near a listener, and where it comes from.
struct RiverSound {
    float river = 0.0f, rapids = 0.0f;
    glm::vec3 direction{0.0f};
};

class Rivers {
public:
    std::vector<River> list;
    uint64_t renderers = 0;    // MeshRenderer components at the last rebuild
    int32_t frames = 0;        // since the last rebuild

    // Brings the list up to date with the scene's river meshes.
    void Sync(Scene& scene);
    RiverSound SoundAt(const glm::vec3& listener, float radius) const;

private:
    void Rebuild(Scene& scene);
    bool UsableFlow(const RiverFlow& flow, const std::string& material);
    std::set<const RiverFlow*> warned_;
};

// Whether a flow map can make a river: at least 2 x 2 texels, all its pixels, a finite rect of
// positive size.
bool RiverFlowUsable(const RiverFlow& flow);

class Water : public WaterSampler {
public:
    const Ocean* ocean = nullptr;
    const Rivers* rivers = nullptr;

    bool Any() const override;
    bool Sample(float x, float z, WaterSample& out) const override;
};

} // namespace kx
