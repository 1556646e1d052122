// The navmesh tiles of the tile cache's layers: each layer's tile made on a task of the job pool
// as the tile cache's own build makes it (the layer decompressed, its obstacles marked, regions,
// contours and polygons, the polygons flagged), then added to the navmesh on the calling thread
// in the order the tile cache's build adds them, so the navmesh is the one it makes.
#include <recastnavigation/DetourAlloc.h>
#include <recastnavigation/DetourCommon.h>
#include <recastnavigation/DetourNavMeshBuilder.h>

#include "base/JobPool.h"
#include "gameplay/NavigationDetail.h"

namespace kx {

void FlagPolygons(const std::array<bool, 64>& closed, int count, const unsigned char* areas, unsigned short* flags) {
    for (int i = 0; i < count; ++i) {
        if (areas[i] == 0) continue;
        flags[i] = kNavWalkable;
        if (areas[i] < closed.size() && closed[areas[i]]) flags[i] = kNavWalkable | kNavClosed;
    }
}

namespace {

// The most layers the tile cache's build takes at one place.
constexpr int kLayersAtAPlace = 32;

// A tile's layer, contours and polygons, given back to the allocator they came from.
struct TileScratch {
    explicit TileScratch(dtTileCacheAlloc* from) : alloc(from) {}
    ~TileScratch() {
        dtFreeTileCachePolyMesh(alloc, mesh);
        dtFreeTileCacheContourSet(alloc, contours);
        dtFreeTileCacheLayer(alloc, layer);
    }
    TileScratch(const TileScratch&) = delete;
    TileScratch& operator=(const TileScratch&) = delete;
    dtTileCacheAlloc* alloc;
    dtTileCacheLayer* layer = nullptr;
    dtTileCacheContourSet* contours = nullptr;
    dtTileCachePolyMesh* mesh = nullptr;
};

// The scratch memory of the tiles made on this thread.
LinearAllocator& ThreadScratch() {
    thread_local LinearAllocator scratch;
    return scratch;
}

bool Touches(const dtTileCacheObstacle& obstacle, dtCompressedTileRef ref) {
    for (int i = 0; i < obstacle.ntouched; ++i)
        if (obstacle.touched[i] == ref) return true;
    return false;
}

// The footprint of every obstacle of the tile cache that touches the layer cleared from the layer,
// as the tile cache's build clears it.
void MarkObstacles(const dtTileCache& cache, dtCompressedTileRef ref, const float* origin, dtTileCacheLayer& layer) {
    const dtTileCacheParams& params = *cache.getParams();
    for (int i = 0; i < cache.getObstacleCount(); ++i) {
        const dtTileCacheObstacle& ob = *cache.getObstacle(i);
        if (ob.state == DT_OBSTACLE_EMPTY || ob.state == DT_OBSTACLE_REMOVING || !Touches(ob, ref)) continue;
        if (ob.type == DT_OBSTACLE_CYLINDER)
            dtMarkCylinderArea(layer, origin, params.cs, params.ch, ob.cylinder.pos, ob.cylinder.radius, ob.cylinder.height, 0);
        else if (ob.type == DT_OBSTACLE_BOX)
            dtMarkBoxArea(layer, origin, params.cs, params.ch, ob.box.bmin, ob.box.bmax, 0);
        else if (ob.type == DT_OBSTACLE_ORIENTED_BOX)
            dtMarkBoxArea(layer, origin, params.cs, params.ch, ob.orientedBox.center, ob.orientedBox.halfExtents,
                          ob.orientedBox.rotAux, 0);
    }
}

// The layer's polygons: decompressed, its obstacles marked, regions, contours and polygon mesh.
dtStatus BuildLayerPolygons(dtTileCache& cache, dtCompressedTileRef ref, const dtCompressedTile& tile, TileScratch& s) {
    const dtTileCacheParams& params = *cache.getParams();
    const int climbCells = static_cast<int>(params.walkableClimb / params.ch);
    dtStatus status = dtDecompressTileCacheLayer(s.alloc, cache.getCompressor(), tile.data, tile.dataSize, &s.layer);
    if (dtStatusFailed(status)) return status;
    MarkObstacles(cache, ref, tile.header->bmin, *s.layer);
    status = dtBuildTileCacheRegions(s.alloc, *s.layer, climbCells);
    if (dtStatusFailed(status)) return status;
    s.contours = dtAllocTileCacheContourSet(s.alloc);
    if (!s.contours) return DT_FAILURE | DT_OUT_OF_MEMORY;
    status = dtBuildTileCacheContours(s.alloc, *s.layer, climbCells, params.maxSimplificationError, *s.contours);
    if (dtStatusFailed(status)) return status;
    s.mesh = dtAllocTileCachePolyMesh(s.alloc);
    if (!s.mesh) return DT_FAILURE | DT_OUT_OF_MEMORY;
    return dtBuildTileCachePolyMesh(s.alloc, *s.contours, *s.mesh);
}

// The navmesh data of a layer's polygons, flagged by the closed table.
dtStatus CreateTileData(const dtTileCacheParams& params, const dtTileCacheLayerHeader& header, dtTileCachePolyMesh& mesh,
                        const std::array<bool, 64>& closed, NavMeshTile& out) {
    dtNavMeshCreateParams create{};
    create.verts = mesh.verts;
    create.vertCount = mesh.nverts;
    create.polys = mesh.polys;
    create.polyAreas = mesh.areas;
    create.polyFlags = mesh.flags;
    create.polyCount = mesh.npolys;
    create.nvp = DT_VERTS_PER_POLYGON;
    create.walkableHeight = params.walkableHeight;
    create.walkableRadius = params.walkableRadius;
    create.walkableClimb = params.walkableClimb;
    create.tileX = header.tx;
    create.tileY = header.ty;
    create.tileLayer = header.tlayer;
    create.cs = params.cs;
    create.ch = params.ch;
    create.buildBvTree = false;
    dtVcopy(create.bmin, header.bmin);
    dtVcopy(create.bmax, header.bmax);
    FlagPolygons(closed, mesh.npolys, mesh.areas, mesh.flags);
    out.flagged = true;
    return dtCreateNavMeshData(&create, &out.data, &out.size) ? DT_SUCCESS : DT_FAILURE;
}

// One layer's tile, made with the allocator's memory (emptied first).
void MakeTile(dtTileCache& cache, const std::array<bool, 64>& closed, LinearAllocator& alloc, NavMeshTile& out) {
    const dtCompressedTile* tile = cache.getTileByRef(out.layer);
    if (!tile || !tile->header) {
        out.status = DT_FAILURE | DT_INVALID_PARAM;
        return;
    }
    alloc.reset();
    TileScratch scratch(&alloc);
    out.status = BuildLayerPolygons(cache, out.layer, *tile, scratch);
    if (dtStatusFailed(out.status) || scratch.mesh->npolys == 0) return;
    out.status = CreateTileData(*cache.getParams(), *tile->header, *scratch.mesh, closed, out);
}

// The layers at each place of the range, place by place in row order, each place's in the order
// the tile cache lists them.
std::vector<NavMeshTile> ListLayers(const dtTileCache& cache, const NavTileRange& range) {
    std::vector<NavMeshTile> tiles;
    for (int z = range.z0; z <= range.z1; ++z)
        for (int x = range.x0; x <= range.x1; ++x) {
            dtCompressedTileRef refs[kLayersAtAPlace];
            const int count = cache.getTilesAt(x, z, refs, kLayersAtAPlace);
            for (int i = 0; i < count; ++i) {
                NavMeshTile& tile = tiles.emplace_back();
                tile.layer = refs[i];
                tile.tx = x, tile.ty = z;
                const dtCompressedTile* compressed = cache.getTileByRef(refs[i]);
                tile.tlayer = compressed && compressed->header ? compressed->header->tlayer : 0;
            }
        }
    return tiles;
}

} // namespace

std::vector<NavMeshTile> MakeNavMeshTiles(dtTileCache& cache, const NavTileRange& range,
                                          const std::array<bool, 64>& closed) {
    std::vector<NavMeshTile> tiles = ListLayers(cache, range);
    EachOnPool(tiles.size(), [&](size_t i) { MakeTile(cache, closed, ThreadScratch(), tiles[i]); });
    return tiles;
}

int32_t AddNavMeshTiles(dtNavMesh& navmesh, std::vector<NavMeshTile>& tiles) {
    int32_t failed = 0;
    bool placeFailed = false;
    for (size_t i = 0; i < tiles.size(); ++i) {
        NavMeshTile& tile = tiles[i];
        const bool newPlace = i == 0 || tile.tx != tiles[i - 1].tx || tile.ty != tiles[i - 1].ty;
        if (newPlace) placeFailed = false;
        if (placeFailed || dtStatusFailed(tile.status)) {
            if (!placeFailed) ++failed;
            placeFailed = true;
            dtFree(tile.data);
            tile.data = nullptr;
            continue;
        }
        navmesh.removeTile(navmesh.getTileRefAt(tile.tx, tile.ty, tile.tlayer), nullptr, nullptr);
        if (tile.data && dtStatusFailed(navmesh.addTile(tile.data, tile.size, DT_TILE_FREE_DATA, 0, nullptr))) {
            dtFree(tile.data);
            ++failed;
            placeFailed = true;
        }
        tile.data = nullptr;
    }
    return failed;
}

} // namespace kx
