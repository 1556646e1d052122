// The navigation mesh build: gathering the static geometry, the tile layers of Recast, the tile
// cache and navmesh they go into, the moving obstacles, and agents joining the crowd.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include <glm/mat3x3.hpp>
#include <glm/mat4x4.hpp>
#include <recastnavigation/DetourAlloc.h>
#include <recastnavigation/DetourCommon.h>

#include "base/JobPool.h"
#include "base/Log.h"
#include "gameplay/NavigationDetail.h"
#include "render_data/Mesh.h"
#include "scene/NodeExtras.h"
#include "scene/Scene.h"
#include "scene/components/Characters.h"
#include "scene/components/Physics.h"
#include "scene/components/Render.h"
#include "scene/components/Transform.h"
#include "scene/components/World.h"

namespace kx {

// The parameter types here must match the definition's: a differing list would declare another
// overload, which compiles but fails at link time.
std::unique_ptr<NavCrowd> MakeDetourCrowd(dtNavMesh* navmesh, const dtNavMeshQuery* query, const dtQueryFilter* filter);

namespace {

// Compared with each axis of an entity's world box on its own, not with a distance. Near 1e6 a
// float steps by 0.0625 m, already a good part of the 0.2 m cells.
constexpr float kFarthest = 1e6f;

// The pointer leads into the component's own string, so it is good only until that component
// changes or goes; the callers here use it at once in a log call.
const char* NameOf(const Scene& scene, entt::entity entity) {
    const NameComponent* name = scene.registry.try_get<NameComponent>(entity);
    return name && !name->name.empty() ? name->name.c_str() : "(unnamed)";
}

// The world box of the eight corners of a local box under a matrix.
void WorldBox(const glm::mat4& world, const glm::vec3& lo, const glm::vec3& hi, glm::vec3& outMin, glm::vec3& outMax) {
    // The box starts inside out, so the first corner replaces both ends.
    outMin = glm::vec3(1e30f);
    outMax = glm::vec3(-1e30f);
    for (int corner = 0; corner < 8; ++corner) {
        // The three bits of the number choose the ends: corner 5 (binary 101) is hi.x, lo.y, hi.z.
        // All eight are needed, as a rotation can make any of them the outermost.
        const glm::vec3 p(corner & 1 ? hi.x : lo.x, corner & 2 ? hi.y : lo.y, corner & 4 ? hi.z : lo.z);
        const glm::vec3 w = glm::vec3(world * glm::vec4(p, 1.0f));
        outMin = glm::min(outMin, w);
        outMax = glm::max(outMax, w);
    }
}

// The union of the mesh parts' own boxes; false when there is no part with a box.
bool LocalBounds(const MeshRenderer& renderer, glm::vec3& lo, glm::vec3& hi) {
    lo = glm::vec3(1e30f);
    hi = glm::vec3(-1e30f);
    for (const MeshPart& part : renderer.parts) {
        // A box with min above max on x holds nothing; such a part is skipped like one without a
        // mesh.
        if (!part.mesh || part.mesh->bounds_min.x > part.mesh->bounds_max.x) continue;
        lo = glm::min(lo, part.mesh->bounds_min);
        hi = glm::max(hi, part.mesh->bounds_max);
    }
    // Without any usable part the box is still inside out (1e30 to -1e30), so this is false and
    // the outputs must not be used.
    return lo.x <= hi.x;
}

bool Finite(const glm::vec3& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

// One mesh part's triangles in world space; triangles touching a vertex that isn't finite are
// left out (false when there was any).
bool AppendPart(const Mesh& mesh, const glm::mat4& world, bool mirrored, std::vector<float>& verts,
                std::vector<int>& tris) {
    // Counts the vertices already in the list, so that several parts of one entity can be appended
    // one after another.
    const int base = static_cast<int>(verts.size() / 3);
    // Maps the mesh's vertex numbers to those in the output; -1 marks a vertex that was dropped.
    std::vector<int> index(mesh.vertices.size(), -1);
    int kept = 0;
    for (size_t i = 0; i < mesh.vertices.size(); ++i) {
        const glm::vec3 p = glm::vec3(world * glm::vec4(mesh.vertices[i].position, 1.0f));
        if (!Finite(p)) continue;
        // With 10 vertices in the list and the second of three dropped, the map reads 10, -1, 11:
        // the output stays without gaps.
        index[i] = base + kept++;
        verts.insert(verts.end(), {p.x, p.y, p.z});
    }
    bool clean = kept == static_cast<int>(mesh.vertices.size());
    // The test on t + 2 leaves out an incomplete triple at the end of the index list.
    for (size_t t = 0; t + 2 < mesh.indices.size(); t += 3) {
        const uint32_t a = mesh.indices[t], b = mesh.indices[t + 1], c = mesh.indices[t + 2];
        // An index past the vertices drops its triangle but doesn't turn the result false, which
        // tells of non-finite vertices alone. The check has to come before index[] is read.
        if (a >= index.size() || b >= index.size() || c >= index.size()) continue;
        if (index[a] < 0 || index[b] < 0 || index[c] < 0) continue;
        // A mirroring matrix reverses the winding. Swapping two corners turns it back; otherwise
        // the floor's normals would point down and the slope test in Rasterise would find nothing
        // walkable.
        if (mirrored) tris.insert(tris.end(), {index[a], index[c], index[b]});
        else tris.insert(tris.end(), {index[a], index[b], index[c]});
    }
    return clean;
}

} // namespace

// Any one of these components is enough. Both the static geometry and the moving obstacles ask
// here, so an entity excluded from one is excluded from the other.
bool NavExcluded(const Scene& scene, entt::entity entity) {
    return scene.registry.any_of<Template, NavAgent, StandIn, LayerOff>(entity);
}

namespace {

// One entity's part of the gathered geometry: its triangles in world space with indices of its own
// vertices, or the reason it was left out.
struct NavPiece {
    entt::entity entity = entt::null;
    // Taken while the pieces are collected, so the pool's tasks needn't ask the scene for it.
    glm::mat4 world{1.0f};
    bool mirrored = false;
    bool too_far = false;   // reaches past 1e6 m: left out
    bool clean = true;      // every vertex finite
    std::vector<float> verts;
    std::vector<int> tris;
};

// The static, still entities meeting the box, in the registry's order.
std::vector<NavPiece> NavPieces(const Scene& scene, const MovesRuleFn& moves, const glm::vec4* box) {
    std::vector<NavPiece> pieces;
    for (entt::entity e : scene.registry.view<PhysicsBody, MeshRenderer, WorldTransform>()) {
        const PhysicsBody& body = scene.registry.get<PhysicsBody>(e);
        const MeshRenderer& renderer = scene.registry.get<MeshRenderer>(e);
        // A static body that the rule says moves is left to FindMovingObstacles, which takes
        // exactly those; as both use the same rule, a body can't be floor and obstacle at once.
        if (body.motion != BodyMotion::Static || body.nav_ignore || NavExcluded(scene, e) || moves(e)) continue;
        const glm::mat4 world = scene.WorldMatrix(e);
        glm::vec3 lo, hi, wmin, wmax;
        if (!LocalBounds(renderer, lo, hi)) continue;
        WorldBox(world, lo, hi, wmin, wmax);
        // The box is laid out as min x, min z, max x, max z, and height isn't tested. Touching
        // counts as meeting: for x from 0 to 10, a piece starting at 10 stays and one starting at
        // 10.1 goes.
        if (box && (wmax.x < box->x || wmin.x > box->z || wmax.z < box->y || wmin.z > box->w)) continue;
        NavPiece& piece = pieces.emplace_back();
        piece.entity = e;
        piece.world = world;
        // A box that isn't finite is not called too far: the piece goes on to AppendPart, which
        // drops the bad vertices one by one and keeps the rest.
        piece.too_far = Finite(wmin) && Finite(wmax) &&
                        (glm::any(glm::greaterThan(glm::abs(wmin), glm::vec3(kFarthest))) ||
                         glm::any(glm::greaterThan(glm::abs(wmax), glm::vec3(kFarthest))));
        // The determinant is negative for an odd number of flipped axes: scale (-1, 1, 1) mirrors,
        // while (-1, -1, 1) is just a half turn and keeps the winding.
        piece.mirrored = glm::determinant(glm::mat3(world)) < 0.0f;
    }
    return pieces;
}

// The pieces' triangles, each entity's on a task of the job pool.
void TransformPieces(const Scene& scene, std::vector<NavPiece>& pieces) {
    // A task writes only to the pieces of its own index range and reads the registry, so no lock
    // is needed, but nothing may change the registry meanwhile.
    JobPool::ParallelFor(pieces.size(), 1, [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i) {
            NavPiece& piece = pieces[i];
            if (piece.too_far) continue;
            // AppendPart stands left of the && on purpose: the other way round, one part with a
            // bad vertex would short-circuit the call and lose the entity's remaining parts.
            for (const MeshPart& part : scene.registry.get<MeshRenderer>(piece.entity).parts)
                if (part.mesh) piece.clean = AppendPart(*part.mesh, piece.world, piece.mirrored, piece.verts, piece.tris) && piece.clean;
        }
    });
}

// The pieces joined in their order after what the lists hold, each piece's indices moved past the
// vertices before it (the lists one pass appending piece after piece makes).
void JoinPieces(const std::vector<NavPiece>& pieces, NavGeometry& geometry) {
    auto& verts = geometry.verts;
    auto& tris = geometry.tris;
    // Running starts, counted in floats for the vertices. With 30 floats in the list and pieces of
    // 9 and 12, they are 30, 39 and 51, and the pieces' first vertices are number 10 and 13.
    std::vector<size_t> vertStart(pieces.size() + 1, verts.size()), triStart(pieces.size() + 1, tris.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
        vertStart[i + 1] = vertStart[i] + pieces[i].verts.size();
        triStart[i + 1] = triStart[i] + pieces[i].tris.size();
    }
    // Both lists get their final size before the tasks start. Each task then fills its own
    // stretch, and no reallocation can move the memory under another.
    verts.resize(vertStart.back());
    tris.resize(triStart.back());
    JobPool::ParallelFor(pieces.size(), 1, [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i) {
            const NavPiece& piece = pieces[i];
            std::copy(piece.verts.begin(), piece.verts.end(), verts.begin() + std::ptrdiff_t(vertStart[i]));
            const int base = static_cast<int>(vertStart[i] / 3);
            for (size_t k = 0; k < piece.tris.size(); ++k) tris[triStart[i] + k] = piece.tris[k] + base;
        }
    });
}

} // namespace

// Appends to what the geometry already holds. A null box takes the whole scene; otherwise an
// entity meeting the box gives all its triangles, not only those inside it.
void GatherNavGeometry(const Scene& scene, const MovesRuleFn& moves, const glm::vec4* box, NavGeometry& geometry) {
    std::vector<NavPiece> pieces = NavPieces(scene, moves, box);
    TransformPieces(scene, pieces);
    JoinPieces(pieces, geometry);
    // The warnings wait until the parallel work is over, so they come out in the pieces' order and
    // from the calling thread.
    for (const NavPiece& piece : pieces) {
        if (piece.too_far)
            Log(LogLevel::Warn, "Navmesh: '%s' reaches past 1e6 m; it is left out", NameOf(scene, piece.entity));
        else if (!piece.clean)
            Log(LogLevel::Warn, "Navmesh: '%s' has vertices that aren't finite; they are left out", NameOf(scene, piece.entity));
    }
}

// The smallest number of bits that counts 8 layer slots for each tile: 10 x 10 tiles need 800
// slots, so 10 bits (1024); 4 x 4 need exactly 128, so 7.
int32_t NavTileBits(int32_t across, int32_t down) {
    // Widened before multiplying: 20000 x 20000 x 8 is 3.2 billion, past the range of 32 bits.
    const int64_t slots = int64_t(across) * int64_t(down) * 8;
    if (slots <= 0) return 0;
    int32_t bits = 0;
    while ((int64_t(1) << bits) < slots) ++bits;
    return bits;
}

// ---- tile layers

namespace {

// One overload for each Recast type lets a single deleter serve every unique_ptr in BuildTile, so
// that its early returns free what was allocated so far.
struct HeightfieldDeleter {
    void operator()(rcHeightfield* p) const { rcFreeHeightField(p); }
    void operator()(rcCompactHeightfield* p) const { rcFreeCompactHeightfield(p); }
    void operator()(rcHeightfieldLayerSet* p) const { rcFreeHeightfieldLayerSet(p); }
};

// Builds the layers of a range of tiles from its own copies. The tiles don't read each other: each
// is taken alone by a free thread of the job pool, and the tiles' layers joined in the range's row
// order are the ones one pass over the range makes, in its order.
class TileLayerBuilder {
public:
    TileLayerBuilder(const rcConfig& config, const NavTileRange& range, const NavGeometry& geometry,
                     const std::vector<uint8_t>& mask, const std::vector<NavAreaBox>& areas,
                     dtTileCacheCompressor* compressor)
        : config_(config), range_(range), verts_(geometry.verts), tris_(geometry.tris), mask_(mask), areas_(areas),
          compressor_(compressor) {}

    NavTileLayers Run() {
        if (range_.Empty()) return {};
        BinTriangles();
        const int columns = range_.x1 - range_.x0 + 1;
        // Each tile has a result of its own, so the tasks need no lock and the order in which they
        // finish doesn't show.
        std::vector<NavTileLayers> built(bins_.size());
        EachOnPool(bins_.size(), [&](size_t slot) {
            // A tile without triangles or masked out gives no layers and isn't counted as failed.
            // Slots past the end of the mask are built, so an empty mask means every tile.
            if (bins_[slot].empty() || (slot < mask_.size() && !mask_[slot])) return;
            // Slots run along x first. For a range of x 4 to 6 from z 2, slot 5 is column 2 of row
            // 1: tile (6, 3).
            const int x = range_.x0 + int(slot % size_t(columns)), z = range_.z0 + int(slot / size_t(columns));
            if (!BuildTile(x, z, bins_[slot], built[slot])) ++built[slot].failed;
        });
        NavTileLayers out;
        for (NavTileLayers& tile : built) {
            // This copies pointers and sizes, not the compressed data, which stays where it was
            // allocated until AddTileLayers hands it to the tile cache or frees it.
            out.layers.insert(out.layers.end(), tile.layers.begin(), tile.layers.end());
            out.failed += tile.failed;
        }
        return out;
    }

private:
    float TileWidth() const { return kNavTileCells * config_.cs; }
    // With the 5 cells of 0.2 m from TileConfiguration this is 1 m on each side.
    float Border() const { return config_.borderSize * config_.cs; }

    // Every triangle goes into the bin of each tile its XZ extent reaches, a border wider, in the
    // triangles' order: blocks of triangles are binned on tasks and each tile's bins of the blocks
    // joined in block order.
    void BinTriangles() {
        const int columns = range_.x1 - range_.x0 + 1, rows = range_.z1 - range_.z0 + 1;
        const size_t tiles = size_t(columns) * size_t(rows), triangles = tris_.size() / 3;
        constexpr size_t kBlockTriangles = 32768;
        // The block count is rounded up: 70000 triangles make 3 blocks, the last with 4464. Each
        // block holds a bin for every tile of the range, so memory grows with blocks times tiles.
        std::vector<std::vector<std::vector<int>>> blocks((triangles + kBlockTriangles - 1) / kBlockTriangles);
        JobPool::ParallelFor(blocks.size(), 1, [&](uint64_t begin, uint64_t end) {
            for (uint64_t block = begin; block < end; ++block) {
                blocks[block].resize(tiles);
                BinBlock(block * kBlockTriangles, std::min(triangles, (block + 1) * kBlockTriangles), blocks[block]);
            }
        });
        bins_.assign(tiles, {});
        JobPool::ParallelFor(tiles, 16, [&](uint64_t begin, uint64_t end) {
            for (uint64_t slot = begin; slot < end; ++slot) {
                // The sizes are summed first so that each bin is allocated once.
                size_t count = 0;
                for (const auto& block : blocks) count += block[slot].size();
                bins_[slot].reserve(count);
                for (const auto& block : blocks) bins_[slot].insert(bins_[slot].end(), block[slot].begin(), block[slot].end());
            }
        });
    }

    // Goes by the triangle's bounding rectangle, so a long diagonal one also lands in tiles it
    // doesn't cross; that costs time but changes no result, as rasterising clips it.
    void BinBlock(size_t first, size_t last, std::vector<std::vector<int>>& bins) const {
        const int columns = range_.x1 - range_.x0 + 1;
        const float w = TileWidth(), b = Border();
        for (size_t t = first * 3; t < last * 3; t += 3) {
            float lx = 1e30f, hx = -1e30f, lz = 1e30f, hz = -1e30f;
            for (int k = 0; k < 3; ++k) {
                const float* v = &verts_[size_t(tris_[t + k]) * 3];
                lx = std::min(lx, v[0]), hx = std::max(hx, v[0]);
                lz = std::min(lz, v[2]), hz = std::max(hz, v[2]);
            }
            // For tiles 10 wide with a border of 1 from origin 0, a triangle from 9.5 to 12 gives
            // floor(0.85) = 0 and floor(1.3) = 1, so both tiles. Floor is needed because a cast
            // would round -0.5 up to tile 0. A triangle outside the range leaves the first tile
            // above the last, and the loops don't run.
            const int x0 = std::max(range_.x0, int(std::floor((lx - b - config_.bmin[0]) / w)));
            const int x1 = std::min(range_.x1, int(std::floor((hx + b - config_.bmin[0]) / w)));
            const int z0 = std::max(range_.z0, int(std::floor((lz - b - config_.bmin[2]) / w)));
            const int z1 = std::min(range_.z1, int(std::floor((hz + b - config_.bmin[2]) / w)));
            for (int z = z0; z <= z1; ++z)
                for (int x = x0; x <= x1; ++x) bins[size_t(z - range_.z0) * columns + (x - range_.x0)].push_back(int(t / 3));
        }
    }

    // The tile's configuration: its box grown by the border, the world's heights.
    rcConfig TileConfig(int x, int z) const {
        // The y bounds stay those of the whole world, so all tiles count their heights from the
        // same base. Width and height already include both borders and must agree with the box set
        // here.
        rcConfig c = config_;
        const float w = TileWidth(), b = Border();
        c.bmin[0] = x * w + config_.bmin[0] - b;
        c.bmin[2] = z * w + config_.bmin[2] - b;
        c.bmax[0] = (x + 1) * w + config_.bmin[0] + b;
        c.bmax[2] = (z + 1) * w + config_.bmin[2] + b;
        return c;
    }

    // The bin's triangles marked walkable by slope and rasterised, then filtered.
    bool Rasterise(rcContext& ctx, const rcConfig& c, const std::vector<int>& bin, rcHeightfield& hf) const {
        // Recast wants the tile's indices in one run, so they are copied out of the bin; the
        // vertices are the shared array for every tile.
        std::vector<int> tris;
        tris.reserve(bin.size() * 3);
        for (int t : bin) tris.insert(tris.end(), {tris_[t * 3], tris_[t * 3 + 1], tris_[t * 3 + 2]});
        // Area 0 is unwalkable. The call below raises only the triangles within the slope limit,
        // so steep ones are still rasterised as solid walls.
        std::vector<unsigned char> areas(bin.size(), 0);
        const int nv = int(verts_.size() / 3), nt = int(bin.size());
        rcMarkWalkableTriangles(&ctx, c.walkableSlopeAngle, verts_.data(), nv, tris.data(), nt, areas.data());
        if (!rcRasterizeTriangles(&ctx, verts_.data(), nv, tris.data(), areas.data(), nt, hf, c.walkableClimb))
            return false;
        // The order matters: this filter can make a low kerb above walkable floor walkable, and
        // the two after it take away ledges and places without headroom. Run last, it could bring
        // some of those back.
        rcFilterLowHangingWalkableObstacles(&ctx, c.walkableClimb, hf);
        rcFilterLedgeSpans(&ctx, c.walkableHeight, c.walkableClimb, hf);
        rcFilterWalkableLowHeightSpans(&ctx, c.walkableHeight, hf);
        return true;
    }

    // The floor under each obstacle, from 1 m below its bottom to a step above it.
    void MarkObstacleAreas(rcContext& ctx, rcCompactHeightfield& chf) const {
        // The box is widened by the agent's radius, since an agent's centre has to keep that far
        // away. For a bottom at 2.0 the marked heights are 1.0 to 2.55. Unwalkable spans keep
        // their area, and where boxes overlap the later obstacle wins.
        for (const NavAreaBox& a : areas_) {
            const float lo[3] = {a.min.x - kNavAgentRadius, a.min.y - 1.0f, a.min.z - kNavAgentRadius};
            const float hi[3] = {a.max.x + kNavAgentRadius, a.min.y + 0.45f + 0.1f, a.max.z + kNavAgentRadius};
            rcMarkBoxArea(&ctx, lo, hi, a.area, chf);
        }
    }

    // Up to 8 compressed layers of the tile.
    void AppendLayers(const rcHeightfieldLayerSet& set, int x, int z, NavTileLayers& out) const {
        // Layers above the limit are dropped; NavTileBits reserves 8 slots a tile to match.
        for (int i = 0; i < std::min(set.nlayers, kNavMaxLayers); ++i) {
            const rcHeightfieldLayer& layer = set.layers[i];
            dtTileCacheLayerHeader header{};
            // The tile cache refuses a layer whose magic or version differs.
            header.magic = DT_TILECACHE_MAGIC;
            header.version = DT_TILECACHE_VERSION;
            // The tile cache counts in two dimensions, so its y is the world's z here.
            header.tx = x, header.ty = z, header.tlayer = i;
            dtVcopy(header.bmin, layer.bmin);
            dtVcopy(header.bmax, layer.bmax);
            // The header keeps sizes in single bytes, so a tile can't be wider than 255 cells.
            header.width = static_cast<unsigned char>(layer.width);
            header.height = static_cast<unsigned char>(layer.height);
            header.minx = static_cast<unsigned char>(layer.minx), header.maxx = static_cast<unsigned char>(layer.maxx);
            header.miny = static_cast<unsigned char>(layer.miny), header.maxy = static_cast<unsigned char>(layer.maxy);
            header.hmin = static_cast<unsigned short>(layer.hmin), header.hmax = static_cast<unsigned short>(layer.hmax);
            unsigned char* data = nullptr;
            int size = 0;
            if (dtStatusSucceed(dtBuildTileCacheLayer(compressor_, &header, layer.heights, layer.areas, layer.cons, &data, &size)))
                out.layers.emplace_back(data, size);
        }
    }

    // One tile, with a Recast context of its own.
    bool BuildTile(int x, int z, const std::vector<int>& bin, NavTileLayers& out) const {
        // False turns off Recast's logging and timers.
        rcContext ctx(false);
        const rcConfig c = TileConfig(x, z);
        std::unique_ptr<rcHeightfield, HeightfieldDeleter> hf(rcAllocHeightfield());
        if (!hf || !rcCreateHeightfield(&ctx, *hf, c.width, c.height, c.bmin, c.bmax, c.cs, c.ch)) return false;
        if (!Rasterise(ctx, c, bin, *hf)) return false;
        std::unique_ptr<rcCompactHeightfield, HeightfieldDeleter> chf(rcAllocCompactHeightfield());
        if (!chf || !rcBuildCompactHeightfield(&ctx, c.walkableHeight, c.walkableClimb, *hf, *chf)) return false;
        // The compact field now holds all that the later steps read. Freeing the spans here keeps
        // memory down while many tiles are built at once.
        hf.reset();
        // Takes 2 cells, 0.4 m, off every edge, so that an agent's centre on the mesh keeps clear
        // of the walls.
        if (!rcErodeWalkableArea(&ctx, c.walkableRadius, *chf)) return false;
        // Has to come before the layers are built, because they take over the areas of the compact
        // field.
        MarkObstacleAreas(ctx, *chf);
        std::unique_ptr<rcHeightfieldLayerSet, HeightfieldDeleter> set(rcAllocHeightfieldLayerSet());
        // The border is cut off here; it served only to make filtering and erosion at the tile's
        // edge see the neighbouring geometry.
        if (!set || !rcBuildHeightfieldLayers(&ctx, *chf, c.borderSize, c.walkableHeight, *set)) return false;
        AppendLayers(*set, x, z, out);
        return true;
    }

    // The references mean that config, geometry, mask and areas must outlive the builder;
    // BuildTileLayers creates and runs it within one expression.
    const rcConfig& config_;
    NavTileRange range_;
    const decltype(NavGeometry::verts)& verts_;
    const decltype(NavGeometry::tris)& tris_;
    const std::vector<uint8_t>& mask_;
    const std::vector<NavAreaBox>& areas_;
    dtTileCacheCompressor* compressor_;
    // Triangle numbers for each tile, in the same slot order as the mask. Filled before the tiles
    // start and only read by them.
    std::vector<std::vector<int>> bins_;
};

} // namespace

// Both ends of the tile range are included. The tile cache and navmesh aren't touched, and the
// tasks share the one compressor, so it must stand being called from several threads at once.
NavTileLayers BuildTileLayers(const rcConfig& config, int x0, int z0, int x1, int z1, const NavGeometry& geometry,
                              const std::vector<uint8_t>& mask, const std::vector<NavAreaBox>& areas,
                              dtTileCacheCompressor* compressor) {
    return TileLayerBuilder(config, NavTileRange{x0, z0, x1, z1}, geometry, mask, areas, compressor).Run();
}

// One byte a tile, x first, as the builder numbers its slots: 1 builds, 0 skips. The filter sees
// the tile's box without its border and with the world's full height; without a filter everything
// is built.
std::vector<uint8_t> Navigation::TileMask(int x0, int z0, int x1, int z1, const NavAreaFilter& filter) const {
    const int columns = std::max(0, x1 - x0 + 1), rows = std::max(0, z1 - z0 + 1);
    std::vector<uint8_t> mask(size_t(columns) * size_t(rows), 1);
    if (!filter) return mask;
    const rcConfig& c = impl_->config;
    const float w = kNavTileCells * c.cs;
    for (int z = z0; z <= z1; ++z)
        for (int x = x0; x <= x1; ++x) {
            const glm::vec3 lo(x * w + c.bmin[0], c.bmin[1], z * w + c.bmin[2]);
            const glm::vec3 hi((x + 1) * w + c.bmin[0], c.bmax[1], (z + 1) * w + c.bmin[2]);
            mask[size_t(z - z0) * columns + (x - x0)] = filter(lo, hi) ? 1 : 0;
        }
    return mask;
}

namespace {

std::vector<NavAreaBox> AreaBoxes(const std::vector<NavObstacle>& obstacles) {
    std::vector<NavAreaBox> boxes;
    // Uses the box from when the obstacle was found, not where it stands now, so tiles rebuilt
    // later mark the same floor as their neighbours.
    for (const NavObstacle& o : obstacles) boxes.push_back({o.build_min, o.build_max, o.area});
    return boxes;
}

} // namespace

// Works in two steps: the layers go into the tile cache, then the navmesh tiles of the range are
// made from the cache. The result counts accepted layers, not tiles.
int32_t Navigation::AddTileLayers(int x0, int z0, int x1, int z1, NavTileLayers& layers) {
    int32_t accepted = 0;
    for (NavLayer& layer : layers.layers) {
        // With this flag the cache owns the data once it accepts it. On refusal the ownership
        // stays here, hence the dtFree below.
        if (dtStatusSucceed(impl_->tile_cache->addTile(layer.first, layer.second, DT_COMPRESSEDTILE_FREE_DATA, nullptr))) {
            ++accepted;
        } else {
            dtFree(layer.first);
            ++impl_->failed_tiles;
        }
    }
    // Each pointer now belongs to the cache or has been freed, so the caller's list must not keep
    // them.
    layers.layers.clear();
    std::vector<NavMeshTile> tiles = MakeNavMeshTiles(*impl_->tile_cache, NavTileRange{x0, z0, x1, z1}, impl_->closed);
    // Only ever raised here, so a change stays noted over several calls until it is cleared
    // elsewhere, as Build does.
    for (const NavMeshTile& tile : tiles) impl_->mesh_changed = impl_->mesh_changed || tile.flagged;
    impl_->failed_tiles += AddNavMeshTiles(*impl_->navmesh, tiles);
    impl_->failed_tiles += layers.failed;
    return accepted;
}

// The parallel work happens in BuildTileLayers, and only AddTileLayers changes the tile cache and
// mesh. The mask and boxes are temporaries that live until the first call has returned, which is
// as long as the builder needs them.
int32_t Navigation::BuildTiles(int x0, int z0, int x1, int z1, const NavGeometry& geometry,
                               const NavAreaFilter& filter) {
    NavTileLayers layers = BuildTileLayers(impl_->config, x0, z0, x1, z1, geometry, TileMask(x0, z0, x1, z1, filter),
                                           AreaBoxes(impl_->obstacles), &impl_->compressor);
    return AddTileLayers(x0, z0, x1, z1, layers);
}

// ---- the build

namespace {

rcConfig TileConfiguration() {
    rcConfig c{};
    c.cs = 0.2f;
    c.ch = 0.1f;
    c.walkableSlopeAngle = 45.0f;
    c.walkableHeight = 18;
    c.walkableClimb = 4;
    c.walkableRadius = 2;
    c.maxEdgeLen = 60;
    c.maxSimplificationError = 1.3f;
    c.minRegionArea = 64;
    c.mergeRegionArea = 400;
    c.maxVertsPerPoly = 6;
    c.tileSize = kNavTileCells;
    // Wider than the erosion radius, so that erosion starting at the outer edge of the border
    // can't reach the tile itself.
    c.borderSize = c.walkableRadius + 3;
    c.width = c.tileSize + 2 * c.borderSize;
    c.height = c.tileSize + 2 * c.borderSize;
    c.detailSampleDist = 0.0f;
    c.detailSampleMaxError = 0.0f;
    return c;
}

} // namespace

// Collects the kinematic bodies and the static ones the rule says move. It must run before the
// tiles are built, as their floor is marked with the area numbers given out here.
void Navigation::FindMovingObstacles(Scene& scene, const MovesRuleFn& moves) {
    bool told = false;
    for (entt::entity e : scene.registry.view<PhysicsBody, MeshRenderer, WorldTransform>()) {
        const PhysicsBody& body = scene.registry.get<PhysicsBody>(e);
        const MeshRenderer& renderer = scene.registry.get<MeshRenderer>(e);
        const bool kinematic = body.motion == BodyMotion::Kinematic;
        if ((!kinematic && body.motion != BodyMotion::Static) || NavExcluded(scene, e)) continue;
        if (!kinematic && !moves(e)) continue;
        NavObstacle o;
        if (!LocalBounds(renderer, o.local_min, o.local_max)) continue;
        // Each obstacle needs an area number of its own, so the ones past the limit are skipped,
        // with a single warning that names the first.
        if (impl_->obstacles.size() >= size_t(kNavMaxObstacleAreas)) {
            if (!told)
                Log(LogLevel::Warn, "Navmesh: more than 62 moving obstacles; '%s' and the ones after it don't close the mesh",
                    NameOf(scene, e));
            told = true;
            continue;
        }
        o.entity = e;
        // The size is below the limit here, so the numbers are 1, 2, 3 and so on in list order. 0
        // is left out because it means unwalkable.
        o.area = static_cast<uint8_t>(impl_->obstacles.size() % kNavMaxObstacleAreas + 1);
        // The world box of this moment is kept with the local one; it decides which floor belongs
        // to the obstacle.
        WorldBox(scene.WorldMatrix(e), o.local_min, o.local_max, o.build_min, o.build_max);
        impl_->obstacles.push_back(o);
    }
}

bool Navigation::MakeTileCacheAndMesh(int tileBits) {
    const rcConfig& c = impl_->config;
    dtTileCacheParams tcp{};
    // The tile cache and the navmesh below must agree on origin and tile size, or the tiles would
    // land in the wrong place.
    dtVcopy(tcp.orig, c.bmin);
    tcp.cs = c.cs;
    tcp.ch = c.ch;
    tcp.width = c.tileSize;
    tcp.height = c.tileSize;
    // These are lengths in metres, not cells as in rcConfig: 1.8 is the 18 cells of 0.1, and 0.45
    // / 0.1 cut to a whole number is the 4 cells of climb.
    tcp.walkableHeight = 1.8f;
    tcp.walkableRadius = kNavAgentRadius;
    tcp.walkableClimb = 0.45f;
    tcp.maxSimplificationError = c.maxSimplificationError;
    tcp.maxTiles = 1 << tileBits;
    tcp.maxObstacles = 256;
    impl_->tile_cache = dtAllocTileCache();
    // The cache keeps plain pointers to the allocator, the compressor and the impl object, so
    // these must live as long as it does. On failure Build calls Reset.
    if (!impl_->tile_cache ||
        dtStatusFailed(impl_->tile_cache->init(&tcp, &impl_->allocator, &impl_->compressor, impl_.get())))
        return false;
    dtNavMeshParams params{};
    dtVcopy(params.orig, c.bmin);
    params.tileWidth = c.tileSize * c.cs;
    params.tileHeight = c.tileSize * c.cs;
    params.maxTiles = 1 << tileBits;
    // Tile and polygon numbers share 22 bits of a 32-bit polygon reference, leaving 10 for the
    // salt that exposes stale ones. 10 tile bits allow 4096 polygons a tile, 14 only 256, which is
    // why Build stops there.
    params.maxPolys = 1 << (22 - tileBits);
    impl_->navmesh = dtAllocNavMesh();
    return impl_->navmesh && dtStatusSucceed(impl_->navmesh->init(&params));
}

void Navigation::MakeQueryAndCrowd() {
    impl_->query = dtAllocNavMeshQuery();
    impl_->query->init(impl_->navmesh, 4096);
    // A polygon needs a walkable flag and no closed one; the exclusion wins, so closing an
    // obstacle's polygons blocks them without removing them.
    impl_->filter.setIncludeFlags(kNavWalkable);
    impl_->filter.setExcludeFlags(kNavClosed);
    impl_->crowd = MakeDetourCrowd(impl_->navmesh, impl_->query, &impl_->filter);
    // A new crowd may warn once more when it is full.
    impl_->crowd_full_told = false;
}

void Navigation::SettleObstacles(Scene& scene) {
    std::vector<NavObstacle>& list = impl_->obstacles;
    // An obstacle without polygons has nothing to close. The rest keep their area numbers, so
    // after this an obstacle's number needn't be its place in the list plus one.
    list.erase(std::remove_if(list.begin(), list.end(), [](const NavObstacle& o) { return o.polygons == 0; }), list.end());
    // Sets the states before the lines below print them as closed or open.
    UpdateObstacleStates(scene, true);
    for (const NavObstacle& o : list)
        Log(LogLevel::Info, "  nav obstacle '%s': %d polygons, %s", NameOf(scene, o.entity), o.polygons,
            o.closed ? "closed" : "open");
}

// Resets and collects first, then adds, so no agent joins while the storage is being walked.
// Templates are reset too but don't join. The result counts the agents tried, including any the
// crowd refused.
size_t Navigation::AddLevelAgents(Scene& scene) {
    std::vector<entt::entity> collected;
    const auto& storage = scene.registry.storage<NavAgent>();
    // Goes from the last to the first, the order an entt view would give. It decides who gets a
    // place when the crowd is too small.
    for (size_t i = storage.size(); i-- > 0;) {
        const entt::entity e = storage.data()[i];
        scene.registry.get<NavAgent>(e).crowd_index = -1;   // the crowd is new: nobody is in it yet
        if (!scene.registry.all_of<Template>(e)) collected.push_back(e);
    }
    for (entt::entity e : collected) AddAgent(scene, e);
    return collected.size();
}

// Returns false without a usable mesh. Giving both corners selects streaming, where the grid spans
// the given box and the build may start empty, to be filled cell by cell.
bool Navigation::Build(Scene& scene, const glm::vec3* boxMin, const glm::vec3* boxMax, const NavAreaFilter& filter) {
    Reset();
    const auto started = std::chrono::steady_clock::now();
    impl_->failed_tiles = 0;
    // One corner alone counts as no box at all.
    const bool streaming = boxMin && boxMax;
    const MovesRuleFn moves = MovesRule(scene);
    NavGeometry geometry;
    GatherNavGeometry(scene, moves, nullptr, geometry);
    const int triangles = int(geometry.tris.size() / 3);
    // Without streaming nothing could add floor later, so an empty level ends here, with the old
    // mesh already cleared by Reset.
    if (triangles == 0 && !streaming) return false;
    FindMovingObstacles(scene, moves);

    impl_->config = TileConfiguration();
    rcConfig& c = impl_->config;
    if (triangles > 0) {
        rcCalcBounds(geometry.verts.data(), int(geometry.verts.size() / 3), c.bmin, c.bmax);
        // The grid's origin and size are fixed from here on, so it has to cover the streaming box
        // as well as the geometry loaded so far.
        if (streaming)
            for (int k = 0; k < 3; ++k) c.bmin[k] = std::min(c.bmin[k], (*boxMin)[k]), c.bmax[k] = std::max(c.bmax[k], (*boxMax)[k]);
    } else {
        // With no vertices there is nothing for rcCalcBounds to read, so the box alone gives the
        // bounds.
        for (int k = 0; k < 3; ++k) c.bmin[k] = (*boxMin)[k], c.bmax[k] = (*boxMax)[k];
    }
    int gw = 0, gh = 0;
    rcCalcGridSize(c.bmin, c.bmax, c.cs, &gw, &gh);
    // Rounded up, so one cell past two full tiles makes a third.
    impl_->tiles_across = (gw + kNavTileCells - 1) / kNavTileCells;
    impl_->tiles_down = (gh + kNavTileCells - 1) / kNavTileCells;
    int tileBits = NavTileBits(impl_->tiles_across, impl_->tiles_down);
    // 14 bits are 16384 slots, or 2048 tiles of 8 layers. A fixed level of 2049 tiles is refused;
    // a streamed one goes on with 14 bits, and the tiles present at any one time have to share
    // those slots.
    if (tileBits > 14) {
        if (!streaming) {
            Log(LogLevel::Warn, "Level too large for the navmesh (%d x %d tiles); navigation disabled", impl_->tiles_across,
                impl_->tiles_down);
            Reset();
            return false;
        }
        tileBits = 14;
    }
    if (!MakeTileCacheAndMesh(tileBits)) {
        Reset();
        return false;
    }
    const int layers = triangles > 0 ? BuildTiles(0, 0, impl_->tiles_across - 1, impl_->tiles_down - 1, geometry, filter) : 0;
    // Filling the mesh for the first time may have raised this; it isn't a change to an existing
    // mesh, so it is cleared.
    impl_->mesh_changed = false;
    // Comes before the test of polygon_count and before SettleObstacles, which drops obstacles by
    // their polygon count.
    RefreshMeshInfo();
    if (polygon_count == 0 && !streaming) {
        Log(LogLevel::Warn, "Navmesh is empty (no walkable static geometry)");
        Reset();
        return false;
    }
    // The order is fixed: the query and crowd need the finished navmesh, and the agents come last
    // because AddAgent refuses everyone while there is no crowd.
    MakeQueryAndCrowd();
    SettleObstacles(scene);
    const size_t agentCount = AddLevelAgents(scene);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    // The count mixes failed tiles with single layers the cache refused, so it can exceed the
    // number of tiles touched.
    const std::string failed = impl_->failed_tiles > 0 ? ", " + std::to_string(impl_->failed_tiles) + " tiles failed" : "";
    Log(LogLevel::Info, "Navmesh: %d polygons in %d tiles (%d layers) from %d triangles in %.0f ms, %zu agents, %zu moving obstacles%s%s",
        int(polygon_count), impl_->tiles_across * impl_->tiles_down, layers, triangles, ms, agentCount,
        impl_->obstacles.size(), streaming ? " (streaming: rebuilt cell by cell)" : "", failed.c_str());
    return true;
}

// ---- agents joining the crowd

namespace {

// The lowest world height of the entity's own mesh vertices, or none without vertices.
std::optional<float> FeetHeight(const Scene& scene, entt::entity entity, const glm::mat4& world) {
    const MeshRenderer* renderer = scene.registry.try_get<MeshRenderer>(entity);
    if (!renderer) return std::nullopt;
    float lowest = 1e30f;
    for (const MeshPart& part : renderer->parts) {
        if (!part.mesh) continue;
        // Every vertex goes through the world matrix, so the result is right for a rotated or
        // scaled mesh. Meshes of child entities aren't looked at.
        for (const Vertex& v : part.mesh->vertices) lowest = std::min(lowest, (world * glm::vec4(v.position, 1.0f)).y);
    }
    // Still at the starting value means no vertex was seen; comparing with 1e29 avoids relying on
    // exact float equality.
    if (lowest > 1e29f) return std::nullopt;
    return lowest;
}

// Both ranges grow with speed but have a floor from the radius. For speed 5 and radius 0.4,
// collision is max(6, 4.8) = 6 and path max(20, 12) = 20; at speed 1 the floors 4.8 and 12 apply.
NavCrowd::AgentParams ParamsOf(const NavAgent& agent) {
    NavCrowd::AgentParams p;
    p.radius = agent.radius;
    p.height = agent.height;
    p.max_speed = agent.speed;
    p.max_acceleration = agent.accel;
    p.collision_range = std::max(1.2f * agent.speed, 12.0f * agent.radius);
    p.path_range = std::max(4.0f * agent.speed, 30.0f * agent.radius);
    return p;
}

} // namespace

// Gives code outside this file the same values AddAgent uses.
NavCrowd::AgentParams CrowdParamsOf(const NavAgent& agent) { return ParamsOf(agent); }

// A crowd_index of 0 or more means the agent is already in, so a second call returns false and
// changes nothing. Without a crowd or a NavAgent it returns false too.
bool Navigation::AddAgent(Scene& scene, entt::entity entity) {
    NavAgent* agent = scene.registry.valid(entity) ? scene.registry.try_get<NavAgent>(entity) : nullptr;
    if (!impl_->crowd || !agent || agent->crowd_index >= 0) return false;
    const glm::mat4 world = scene.WorldMatrix(entity);
    const glm::vec3 origin(world[3]);
    const float feet = FeetHeight(scene, entity, world).value_or(origin.y);
    // The height of the origin above the feet: origin at 3.0 and lowest vertex at 2.1 give 0.9.
    // Without vertices the origin counts as the feet and the offset is 0.
    agent->foot_offset = origin.y - feet;
    glm::vec3 start(origin.x, feet, origin.z);
    // Snaps the start to the mesh; when no point is near, the agent is still added at its feet.
    if (const std::optional<glm::vec3> nearest = impl_->crowd->NearestPoint(start)) start = *nearest;
    agent->crowd_index = impl_->crowd->AddAgent(start, ParamsOf(*agent));
    // A negative index means there was no place. The warning comes once for each crowd, though
    // later agents are refused as well.
    if (agent->crowd_index < 0 && !impl_->crowd_full_told) {
        Log(LogLevel::Warn, "Navigation: the crowd is full (%d agents); %s doesn't walk the mesh", NavCrowd::kCapacity,
            NameOf(scene, entity));
        impl_->crowd_full_told = true;
    }
    return agent->crowd_index >= 0;
}

} // namespace kx
