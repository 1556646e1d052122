#pragma once
// The navigation's private state and the tile building it shares with its tasks: the tile
// cache's allocator, compressor and mesh process, the obstacle records, the geometry gathering
// and the navmesh tiles made on tasks. Read by Navigation's sources and its tests.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>
#include <recastnavigation/DetourNavMesh.h>
#include <recastnavigation/DetourNavMeshQuery.h>
#include <recastnavigation/DetourTileCache.h>
#include <recastnavigation/DetourTileCacheBuilder.h>
#include <recastnavigation/Recast.h>

#include "base/JobPool.h"
#include "gameplay/Navigation.h"

class dtCrowd;

namespace kx {

// The tile size in cells, the border cells around a tile, and the layers a tile may have.
constexpr int kNavTileCells = 48;
constexpr int kNavMaxLayers = 8;
constexpr int kNavMaxObstacleAreas = 62;
constexpr float kNavAgentRadius = 0.35f;
// The half extents of every nearest-polygon search.
constexpr float kNavSearchExtents[3] = {2.0f, 4.0f, 2.0f};
// Polygon flags: walkable, and closed by a moving obstacle.
constexpr unsigned short kNavWalkable = 1;
constexpr unsigned short kNavClosed = 2;

// The tile cache's scratch memory: one zero-filled buffer of 32 MiB handed out in 16-byte steps,
// emptied before each tile it builds.
class LinearAllocator : public dtTileCacheAlloc {
public:
    static constexpr size_t kCapacity = 32u * 1024u * 1024u;
    LinearAllocator();
    ~LinearAllocator() override;
    void reset() override { fill_ = 0; }
    void* alloc(const size_t size) override;
    void free(void*) override {}
    size_t Fill() const { return fill_; }
    const unsigned char* Buffer() const { return buffer_; }

private:
    unsigned char* buffer_ = nullptr;
    size_t fill_ = 0;
};

// Tile-cache layers kept as they are.
class PassThroughCompressor : public dtTileCacheCompressor {
public:
    int maxCompressedSize(const int bufferSize) override { return bufferSize; }
    dtStatus compress(const unsigned char* buffer, const int bufferSize, unsigned char* compressed,
                      const int maxCompressedSize, int* compressedSize) override;
    dtStatus decompress(const unsigned char* compressed, const int compressedSize, unsigned char* buffer,
                        const int maxBufferSize, int* bufferSize) override;
};

// A door-like object found at build time whose floor closes while it fills its footprint.
struct NavObstacle {
    entt::entity entity{entt::null};
    uint8_t area = 0;   // 1..62, the area its footprint is marked with
    glm::vec3 local_min{0.0f}, local_max{0.0f};
    glm::vec3 build_min{0.0f}, build_max{0.0f};
    int32_t polygons = 0;
    bool closed = false;
};

// A resting dynamic body carved out of the tile cache as a box obstacle.
struct BodyObstacle {
    uint32_t obstacle = 0;
    glm::vec3 centre{0.0f};
};

// One compressed tile-cache layer allocated with Detour's allocator.
using NavLayer = std::pair<unsigned char*, int32_t>;

// The layers of a range of tiles, and how many tiles a Recast step failed on.
struct NavTileLayers {
    std::vector<NavLayer> layers;
    int32_t failed = 0;
};

// A rebuild running on a task, over an inclusive range of tiles.
struct PendingRebuild {
    int32_t x0 = 0, z0 = 0, x1 = -1, z1 = -1;
    std::future<NavTileLayers> task;
};

// An obstacle's build box and area, marked into each tile built.
struct NavAreaBox {
    glm::vec3 min{0.0f}, max{0.0f};
    uint8_t area = 0;
};

// An inclusive range of tiles; empty when a last index is before its first.
struct NavTileRange {
    int32_t x0 = 0, z0 = 0, x1 = -1, z1 = -1;
    bool Empty() const { return x1 < x0 || z1 < z0; }
};

// A layer's navmesh tile made off the calling thread: the layer, its place, the tile's data (null
// for a layer without polygons; owned until it is added) and the status of the build.
struct NavMeshTile {
    dtCompressedTileRef layer = 0;
    int tx = 0, ty = 0, tlayer = 0;
    unsigned char* data = nullptr;
    int size = 0;
    dtStatus status = DT_SUCCESS;
    bool flagged = false;   // its polygons went through the flagging
};

// The mesh process's flags: walkable polygons get flag 1, those of a closed obstacle's area flags 3.
void FlagPolygons(const std::array<bool, 64>& closed, int count, const unsigned char* areas, unsigned short* flags);

// The navmesh tiles of every layer the tile cache holds at the places of a range, made on the job
// pool as the tile cache's build makes them (its obstacles marked, the polygons flagged by the
// closed table), in the order it builds them: place by place in row order.
std::vector<NavMeshTile> MakeNavMeshTiles(dtTileCache& cache, const NavTileRange& range,
                                          const std::array<bool, 64>& closed);

// Adds the made tiles to the navmesh in their order as the tile cache's build does: the old tile of
// each one's place and layer removed first, a tile without polygons leaving it empty. At the first
// failure at a place the place's later tiles are dropped. The places that failed.
int32_t AddNavMeshTiles(dtNavMesh& navmesh, std::vector<NavMeshTile>& tiles);

struct Navigation::Impl : dtTileCacheMeshProcess {
    Impl();
    ~Impl() override;
    // The tile cache's hook while it makes a navmesh tile: walkable polygons get flag 1, those
    // of a closed obstacle's area flags 3.
    void process(dtNavMeshCreateParams* params, unsigned char* polyAreas, unsigned short* polyFlags) override;
    // Frees the Detour objects (after waiting for the rebuild tasks), the carved bodies and the
    // closed table; the obstacle list stays.
    void Reset();
    void DropPendingRebuilds();

    dtNavMesh* navmesh = nullptr;
    dtNavMeshQuery* query = nullptr;
    std::unique_ptr<NavCrowd> crowd;
    dtTileCache* tile_cache = nullptr;
    dtQueryFilter filter;
    PassThroughCompressor compressor;
    LinearAllocator allocator;
    std::array<bool, 64> closed{};
    rcConfig config{};
    int32_t tiles_across = 0, tiles_down = 0;
    bool mesh_changed = false;
    std::vector<NavObstacle> obstacles;
    std::unordered_map<entt::entity, BodyObstacle> body_obstacles;
    std::deque<PendingRebuild> pending;
    // Tiles whose Recast steps, layers or navmesh tiles failed since the build began.
    int32_t failed_tiles = 0;
    // The crowd-full line is written once a level.
    bool crowd_full_told = false;
};

// An allocator whose vectors leave the elements they grow by unset: the gathered geometry's lists
// are sized once and filled on tasks, which so fault their pages in on many threads rather than
// after one thread has zeroed them all. For trivial types only.
template <typename T>
struct GrowUnset : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = GrowUnset<U>;
    };
    GrowUnset() = default;
    template <typename U>
    GrowUnset(const GrowUnset<U>&) noexcept {}
    template <typename U>
    void construct(U* at) noexcept {
        ::new (static_cast<void*>(at)) U;
    }
    template <typename U, typename... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};

// The gathered static geometry in world space: vertices (x, y, z) and the triangles' vertex indices.
struct NavGeometry {
    std::vector<float, GrowUnset<float>> verts;
    std::vector<int, GrowUnset<int>> tris;
};

// Whether an entity moves: it or one of its 63 nearest ancestors has a script or is the target
// of an animation channel of the scene's clips (taken when the rule is made).
using MovesRuleFn = std::function<bool(entt::entity)>;
MovesRuleFn MovesRule(const Scene& scene);

// Excluded from navigation: templates, agents, stand-ins and entities of an inactive layer.
bool NavExcluded(const Scene& scene, entt::entity entity);

// Appends the static, still geometry (world space) whose world box meets the XZ box (min x, min
// z, max x, max z) when one is given. Mirrored objects' triangles are wound back; vertices that
// aren't finite and objects reaching past 1e6 m are left out with a warning.
void GatherNavGeometry(const Scene& scene, const MovesRuleFn& moves, const glm::vec4* box, NavGeometry& geometry);

// The layers of the tiles of a range, from copies only (it runs on tasks): triangles binned with
// the tile border, per tile of the mask a heightfield, its filters, the obstacles' areas marked
// and up to 8 layers.
NavTileLayers BuildTileLayers(const rcConfig& config, int x0, int z0, int x1, int z1, const NavGeometry& geometry,
                              const std::vector<uint8_t>& mask,
                              const std::vector<NavAreaBox>& areas, dtTileCacheCompressor* compressor);

// Calls `each` with every index of [0, count) on the job pool, each index taken alone by whichever
// thread is free, for a few hundred steps of uneven cost (a tile's build): the pool's chunks of
// many steps would leave threads idle at the end while one finishes its chunk. The first task
// takes a single index, which the pool's caller times before it shares the loop. Whatever thread
// runs it, every index is called once.
template <typename F>
void EachOnPool(size_t count, F&& each) {
    if (count == 0) return;
    std::atomic<size_t> next{0};
    const size_t tasks = std::min<size_t>(count, JobPool::Instance().WorkerCount() + 2);
    JobPool::ParallelFor(tasks, 1, [&](uint64_t begin, uint64_t end) {
        for (uint64_t task = begin; task < end; ++task)
            for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
                each(i);
                if (task == 0) break;
            }
    });
}

// The tile bits of a grid: log2 of the next power of two of tiles × 8 (0 without tiles).
int32_t NavTileBits(int32_t across, int32_t down);

// The tiles a box covers in a grid, and the XZ box (min x, min z, max x, max z) its geometry is
// gathered from, a border wider.
NavTileRange NavTileRangeOf(const rcConfig& config, int32_t across, int32_t down, const glm::vec3& min,
                            const glm::vec3& max);
glm::vec4 NavGatherBox(const rcConfig& config, const NavTileRange& range);

} // namespace kx
