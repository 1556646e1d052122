#pragma once
// Building and binding the clustered light grid of the OpenGL renderer (the record itself,
// `LightClusters`, is in render/Clusters.h). The view frustum is cut into 16 x 9 screen tiles
// and 24 depth slices spaced logarithmically between a near and a far distance; a compute pass
// lists, per cluster, the lamps whose bounding sphere touches it (at most 256, in light order).
// The light_grid functions are the same arithmetic on the CPU (tests, tools).
// Main thread only; the GL calls need the OpenGL context current.
#include <cstdint>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "render/Clusters.h"

namespace kx {

class Shader;

// One light of the frame as the cluster build and the lit shaders read it (std430, 80 bytes).
struct GpuLight {
    glm::vec4 pos_range{0.0f};  // world position, influence radius
    glm::vec4 color{0.0f};      // radiant intensity; w: a spot cookie's floor, else 0
    glm::vec4 dir{0.0f};        // facing direction; w: cookie layer + 1, else 0
    glm::vec4 params{0.0f};     // cos outer, cos inner (area: half width, half height); z first shadow tile; w type
    glm::vec4 axis{0.0f};       // area: width axis, w 1 disk; spot with cookie: x axis
};
static_assert(sizeof(GpuLight) == 80, "GpuLight is five vec4");

namespace light_grid {

constexpr int kTilesX = LightClusters::kTilesX;
constexpr int kTilesY = LightClusters::kTilesY;
constexpr int kSlices = LightClusters::kSlices;
constexpr int kClusters = LightClusters::kClusters;
constexpr int kMaxPerCluster = LightClusters::kMaxLightsPerCluster;
constexpr int kGroupSize = 64;
constexpr int kGroups = kClusters / kGroupSize;   // 54
constexpr uint32_t kRangesBytes = kClusters * 8u;
constexpr uint32_t kIndicesBytes = kClusters * kMaxPerCluster * 4u;

constexpr int ClusterIndex(int x, int y, int k) { return (k * kTilesY + y) * kTilesX + x; }

// The grid's depth range: near raised to at least 0.05, far to at least twice the near one,
// depth scale = 24 / ln(far / near).
struct DepthRange {
    float near_distance = 0.05f;
    float far_distance = 0.1f;
    float depth_scale = 0.0f;
};
DepthRange MakeDepthRange(float nearDistance, float farDistance);

// A cluster's view-space box (z negative in front of the camera). `tanHalf` is the tangent of
// the half field of view along x and y (0 for an orthographic camera), `orthoHalf` the half
// width and height of an orthographic view (0 for a perspective one).
struct Box {
    glm::vec3 min{0.0f};
    glm::vec3 max{0.0f};
};
Box ClusterBox(int cluster, const DepthRange& range, glm::vec2 tanHalf, glm::vec2 orthoHalf);

// Whether the sphere (view-space centre, radius) reaches the box: squared distance from the
// centre to the box at most the squared radius.
bool SphereTouchesBox(const glm::vec4& sphere, const Box& box);

// View-space spheres of the lights (view x position, range); one zero sphere for no lights.
std::vector<glm::vec4> ViewSpheres(const std::vector<GpuLight>& lights, const glm::mat4& view);

// What the compute pass writes, done on the CPU: per cluster the light indices in light order,
// at most 256. `lightCount` spheres are considered.
std::vector<std::vector<uint32_t>> AssignLights(const std::vector<glm::vec4>& spheres, uint32_t lightCount,
                                                const DepthRange& range, glm::vec2 tanHalf,
                                                glm::vec2 orthoHalf);

// Whether every light's sphere (position, range) holds the whole world box lo..hi, its eight
// corners within range. The lit programs then walk every light for every pixel in place of the
// pixel's cluster list (the same sum: a listed-out light is out of range there); false for no
// lights, more than a cluster can list, or an area light.
bool LightsReachBox(const std::vector<GpuLight>& lights, const glm::vec3& lo, const glm::vec3& hi);

// Whether every light is plain: a point light or a spot without a cookie or a shadow tile (no
// area lights). The lit programs then light them all with the short lamp body.
bool EveryLightPlain(const std::vector<GpuLight>& lights);

// The cluster (x, y, k) a lit fragment reads: fragment position in pixels, the screen size and
// the fragment's view depth (positive distance along the view axis).
glm::ivec3 FragmentCell(glm::vec2 fragment, glm::vec2 screenSize, float viewDepth, const DepthRange& range);

} // namespace light_grid

// Computes the grid on the GPU for one view: makes the buffers on the first call, uploads the
// lights (one zero record when there are none) and their view-space spheres, and runs the
// cluster program (LightClusters::Init must have linked it). Stores near, far and the depth
// scale in the record. Leaves the storage-buffer target unbound.
void BuildLightClusters(LightClusters& grid, const std::vector<GpuLight>& lights, const glm::mat4& view,
                        glm::vec2 tanHalf, glm::vec2 orthoHalf, float nearDistance, float farDistance);

// The two halves of BuildLightClusters: the lights with their spheres, near, far and the depth
// scale; then the cluster program over the uploaded spheres. A frame whose lit programs walk
// every lamp and that draws no fog reads no cluster list, and leaves the second half out.
void UploadClusterLights(LightClusters& grid, const std::vector<GpuLight>& lights, const glm::mat4& view,
                         float nearDistance, float farDistance);
void DispatchClusterGrid(LightClusters& grid, glm::vec2 tanHalf, glm::vec2 orthoHalf);

// Binds lights, ranges and indices to storage bindings 0, 1 and 2 for the lit programs.
void BindLightClusters(const LightClusters& grid);

// Sets uClusterDims (16, 9, 24), uClusterNear and uClusterScale on a program in use.
void SetClusterUniforms(Shader& program, const LightClusters& grid);

} // namespace kx
