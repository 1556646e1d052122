// The navigation object, its private state, the tile cache's plug-ins, the edge list and the
// random generator of the random-point queries.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>

#include <recastnavigation/DetourAlloc.h>
#include <recastnavigation/DetourCrowd.h>
#include <recastnavigation/DetourNavMeshBuilder.h>

#include "gameplay/NavigationDetail.h"

namespace kx {

// ---- the tile cache's plug-ins

LinearAllocator::LinearAllocator() {
    // Untouched: the tile cache writes what it takes before reading it, and pages no build
    // reaches are never faulted in (a start made 32 MiB of them resident for nothing).
    buffer_ = static_cast<unsigned char*>(std::aligned_alloc(32, kCapacity));
}

LinearAllocator::~LinearAllocator() { std::free(buffer_); }

// Hands out the buffer from front to back, moving fill_ on by the size rounded up to 16, so that
// with the 32-byte aligned base each block starts on a 16-byte boundary. A request for 20 bytes
// takes (20 + 15) & ~15 = 32. When the rest is too small, or the buffer could not be allocated, it
// returns null and leaves fill_ as it was.
void* LinearAllocator::alloc(const size_t size) {
    const size_t rounded = (size + 15) & ~size_t(15);
    if (!buffer_ || fill_ + rounded > kCapacity) return nullptr;
    void* at = buffer_ + fill_;
    fill_ += rounded;
    return at;
}

namespace {

// Layers are stored as they are, so both directions of the compressor share this copy. When the
// target is too small nothing is copied and written keeps its old value, so the status has to be
// checked before the size is used.
dtStatus CopyLayer(const unsigned char* from, int size, unsigned char* to, int capacity, int* written) {
    if (capacity < size) return DT_FAILURE;
    std::memcpy(to, from, static_cast<size_t>(size));
    *written = size;
    return DT_SUCCESS;
}

} // namespace

dtStatus PassThroughCompressor::compress(const unsigned char* buffer, const int bufferSize, unsigned char* compressed,
                                         const int maxCompressedSize, int* compressedSize) {
    return CopyLayer(buffer, bufferSize, compressed, maxCompressedSize, compressedSize);
}

dtStatus PassThroughCompressor::decompress(const unsigned char* compressed, const int compressedSize,
                                           unsigned char* buffer, const int maxBufferSize, int* bufferSize) {
    return CopyLayer(compressed, compressedSize, buffer, maxBufferSize, bufferSize);
}

// ---- the random generator

namespace {

std::mt19937& NavRandom() {
    // A single generator, made on first use from a fixed seed, so the sequence repeats from run to
    // run until SeedRandom restarts it.
    static std::mt19937 generator(12345u);
    return generator;
}

} // namespace

void SeedRandom(uint32_t seed) { NavRandom().seed(seed); }

// Keeps the top 24 of the 32 random bits, which a float holds exactly. The largest result is
// 16777215 / 16777216, so 1 is never returned; converting all 32 bits could round up to it.
float RandomUnit() { return static_cast<float>(NavRandom()() >> 8) * (1.0f / 16777216.0f); }

// ---- the private state

Navigation::Impl::Impl() {
    body_obstacles.max_load_factor(1.0f);
    // With a load factor of 1 and at least eight buckets, the first eight bodies go in without a
    // rehash.
    body_obstacles.rehash(8);
}

Navigation::Impl::~Impl() { Reset(); }

void Navigation::Impl::process(dtNavMeshCreateParams* params, unsigned char* polyAreas, unsigned short* polyFlags) {
    FlagPolygons(closed, params->polyCount, polyAreas, polyFlags);
    mesh_changed = true;
}

void Navigation::Impl::DropPendingRebuilds() {
    for (PendingRebuild& rebuild : pending) {
        if (!rebuild.task.valid()) continue;
        // The layer data comes from Detour's allocator and is held by raw pointer, so clearing the
        // list alone would leak it.
        for (NavLayer& layer : rebuild.task.get().layers) dtFree(layer.first);
    }
    pending.clear();
}

// Pending rebuilds go first, then the crowd while the mesh and query still exist, then the query
// before the mesh it points into. The pointers are nulled because the destructor calls this again
// after an explicit reset. The obstacle list survives here; Navigation::Reset clears it.
void Navigation::Impl::Reset() {
    DropPendingRebuilds();
    crowd.reset();
    if (query) dtFreeNavMeshQuery(query);
    if (tile_cache) dtFreeTileCache(tile_cache);
    if (navmesh) dtFreeNavMesh(navmesh);
    query = nullptr;
    tile_cache = nullptr;
    navmesh = nullptr;
    body_obstacles.clear();
    closed.fill(false);
}

// ---- the object

Navigation::Navigation() : impl_(std::make_unique<Impl>()) {}

Navigation::~Navigation() {
    impl_.reset();
    edges.clear();
}

bool Navigation::HasMesh() const { return impl_->navmesh != nullptr; }

bool Navigation::IsReady() const { return impl_->navmesh && impl_->query; }

bool Navigation::PolygonFlagged(uint64_t polygon) const {
    unsigned short flags = 0;
    // Detour rejects a reference whose tile has since been replaced, so a stale polygon reads as
    // not closed.
    if (!impl_->navmesh || dtStatusFailed(impl_->navmesh->getPolyFlags(static_cast<dtPolyRef>(polygon), &flags)))
        return false;
    return (flags & kNavClosed) != 0;
}

int32_t Navigation::ObstacleCount() const { return static_cast<int32_t>(impl_->obstacles.size()); }

int32_t Navigation::ClosedObstacleCount() const {
    return static_cast<int32_t>(std::count_if(impl_->obstacles.begin(), impl_->obstacles.end(),
                                              [](const NavObstacle& o) { return o.closed; }));
}

int32_t Navigation::CarvedBodyCount() const { return static_cast<int32_t>(impl_->body_obstacles.size()); }

int32_t Navigation::RebuildsInFlight() const { return static_cast<int32_t>(impl_->pending.size()); }

int32_t Navigation::PolygonCount() const { return static_cast<int32_t>(polygon_count); }

const std::vector<NavEdge>& Navigation::DebugSegments() const { return edges; }

void Navigation::SetCrowd(std::unique_ptr<NavCrowd> crowd) { impl_->crowd = std::move(crowd); }

bool Navigation::HasCrowd() const { return impl_->crowd != nullptr; }

void Navigation::Reset() {
    impl_->Reset();
    impl_->obstacles.clear();
    edges.clear();
    ++edge_version;
    polygon_count = 0;
}

namespace {

glm::vec3 RaisedVertex(const dtMeshTile& tile, unsigned short index) {
    const float* v = &tile.verts[index * 3];
    return glm::vec3(v[0], v[1] + 0.05f, v[2]);
}

} // namespace

void Navigation::RefreshMeshInfo() {
    edges.clear();
    ++edge_version;
    polygon_count = 0;
    // Zeroed before the mesh check, so that without a mesh the obstacles don't keep their old
    // counts.
    for (NavObstacle& obstacle : impl_->obstacles) obstacle.polygons = 0;
    const dtNavMesh* mesh = impl_->navmesh;
    if (!mesh) return;
    for (int t = 0; t < mesh->getMaxTiles(); ++t) {
        const dtMeshTile* tile = mesh->getTile(t);
        if (!tile || !tile->header) continue;
        const dtPolyRef base = mesh->getPolyRefBase(tile);
        for (int p = 0; p < tile->header->polyCount; ++p) {
            const dtPoly& poly = tile->polys[p];
            if (poly.getType() != DT_POLYTYPE_GROUND) continue;
            ++polygon_count;
            const unsigned char area = poly.getArea();
            // A polygon counts for an obstacle when it carries that obstacle's area; obstacles
            // sharing an area each get the count. Plain walkable ground skips the search.
            if (area != RC_WALKABLE_AREA)
                for (NavObstacle& obstacle : impl_->obstacles)
                    if (obstacle.area == area) ++obstacle.polygons;
            for (int k = 0; k < poly.vertCount; ++k) {
                NavEdge edge;
                edge.start = RaisedVertex(*tile, poly.verts[k]);
                edge.end = RaisedVertex(*tile, poly.verts[(k + 1) % poly.vertCount]);
                edge.polygon = base | static_cast<dtPolyRef>(p);
                // Zero means no neighbour. A side that may link to another tile has a non-zero
                // marker, so tile seams aren't borders. A side shared by two polygons is listed
                // once for each.
                edge.border = poly.neis[k] == 0;
                edges.push_back(edge);
            }
        }
    }
}

} // namespace kx
