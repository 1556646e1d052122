// The per-draw records the scene shaders read, filled from the engine's own data.
#include "vk/DrawData.h"
#include "vk/ClusterLists.h"

#include "base/Log.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <glm/common.hpp>
#include <glm/geometric.hpp>

namespace kx::vk {

MaterialRecord MakeMaterialRecord(const Material* m, const MaterialSlots& slots) {
    MaterialRecord r;
    r.tex = {slots.baseColor, slots.metallicRoughness, slots.normal, slots.emissive};
    r.params2.x = float(slots.occlusion);
    // Without a material the texture slots still count, next to a roughness and cutoff of 0.5 and
    // an index of refraction of 1.5; the other fields keep the record's defaults.
    if (!m) {
        r.params = {0.0f, 0.5f, 0.5f, 0.0f};
        r.params2.w = 1.5f;
        return r;
    }
    r.baseColor = m->base_color;
    r.emissive = glm::vec4(m->emissive, m->normal_scale);
    r.params = {m->metallic, m->roughness, m->alpha_cutoff, float(m->alpha_mode)};
    r.params2 = {float(slots.occlusion), m->camera_cutout, m->transmission, m->ior};
    r.params3 = {0.0f, 0.0f, m->mirror ? 1.0f : 0.0f, m->distort};
    r.motion = m->motion;
    r.deform = m->deform;
    const std::array<glm::vec4, 4> extras = PackExtras(*m);
    for (int i = 0; i < 4; ++i) r.extras[i] = extras[size_t(i)];
    if (slots.height >= 0 && m->height_scale > 0.0f) r.height = {float(slots.height), m->height_scale, m->height_mid, 0.0f};
    // The river case below reuses splatColor.x and splatRect, so the two cases exclude each other.
    // A material with a splat map but no slot for it gets neither.
    if (m->splat_map) {
        if (slots.splatMap >= 0) {
            r.splatColor = slots.splatColor;
            r.splatNormal = slots.splatNormal;
            r.splatScale = {m->splat_scale[0], m->splat_scale[1], m->splat_scale[2], m->splat_scale[3]};
            r.splatRect = m->splat_rect;
            r.splatParams = {float(slots.splatMap), m->splat_side_height, m->splat_sharpness,
                             slots.virtualTexture ? 1.0f : 0.0f};
            r.splatMacro = m->splat_macro;
            r.splatRough = {m->splat_rough[0], m->splat_rough[1], m->splat_rough[2], m->splat_rough[3]};
        }
    } else if (int(m->motion.x + 0.5f) == MotionRiver && slots.flow >= 0) {
        r.splatColor.x = slots.flow;
        r.splatRect = m->river_rect;
    }
    return r;
}

// An empty list passes. The negated comparison on params.z also turns down a NaN.
bool EveryLampPlain(const std::vector<LightRecord>& lamps) {
    for (const LightRecord& l : lamps)
        if (static_cast<int>(l.params.w + 0.5f) == 2 || l.dir.w > 0.5f || !(l.params.z < 0.0f)) return false;
    return true;
}

// True only if each lamp's range encloses the whole box, not merely touches it. A lamp whose
// params.w rounds to 2 rules the box out.
bool LampsReachBox(const std::vector<LightRecord>& lamps, const glm::vec3& lo, const glm::vec3& hi) {
    if (lamps.empty()) return false;
    for (const LightRecord& l : lamps) {
        if (static_cast<int>(l.params.w + 0.5f) == 2) return false;
        const glm::vec3 c(l.posRange);
        // The box's farthest corner from the lamp, axis by axis.
        const glm::vec3 far = glm::max(glm::abs(lo - c), glm::abs(hi - c));
        // With the lamp at the origin and a box from (1, 0, 0) to (3, 4, 0), the far corner gives
        // 9 + 16 = 25, so a range of 5 just passes.
        if (!(glm::dot(far, far) <= l.posRange.w * l.posRange.w)) return false;
    }
    return true;
}

float LampRange(const glm::vec3& I, float componentRange) {
    if (componentRange > 0.0f) return componentRange;
    const float brightest = std::max({I.r, I.g, I.b, 0.0f});
    // The distance at which intensity over distance squared falls to 0.003: a brightest channel of
    // 3 gives sqrt(1000), about 31.6. From 67.5 up the cap of 150 holds, and black gives 1. The
    // 0.0f among the maxima keeps negative channels out of the square root.
    return std::clamp(std::sqrt(brightest / 0.003f), 1.0f, 150.0f);
}

// Both index lists point into the same vertices, so both are checked; empty lists pass.
bool MeshIndicesFit(const Mesh& mesh) {
    const size_t count = mesh.vertices.size();
    for (uint32_t i : mesh.indices)
        if (i >= count) return false;
    for (uint32_t i : mesh.vg_indices)
        if (i >= count) return false;
    return true;
}

int32_t TextureLevels(int32_t width, int32_t height, size_t storedLevels) {
    if (storedLevels > 0) return int32_t(storedLevels);
    const int32_t size = std::max({width, height, 1});
    // 1024 x 512 gives log2(1024) + 1 = 11 levels; a size of zero counts as 1 and gives one.
    return int32_t(std::floor(std::log2(double(size)))) + 1;
}

// Steps down until the size is 256 or less or the levels run out: 4096 with 13 levels starts at
// level 4, with only 3 levels at level 2.
int32_t StartingLevel(int32_t size, int32_t levels) {
    int32_t l = 0;
    while ((size >> l) > 256 && (size >> (l + 1)) >= 32 && l + 1 < levels) ++l;
    return l;
}

int32_t WantedFirstLevel(const StreamRecord& r) {
    if (r.request >= 1e8f) return 0;
    // The coarsest level that may be wanted: the last one still at least 32 across, within the
    // stored levels.
    int32_t cap = 0;
    while ((r.size >> (cap + 1)) >= 32 && cap + 1 < r.levels) ++cap;
    // Size 2048 with a request of 500 gives log2(4.096), so level 2. A request above the size
    // gives a negative level, raised to 0 below; one near zero gives a huge level, held at the
    // cap.
    const int32_t want = int32_t(std::floor(std::log2(double(r.size) / std::max(1e-6, double(r.request)))));
    return cap < want ? cap : std::max(want, 0);
}

namespace {

// Lists one cluster's local vertices and triangles for the mesh shader, split into pieces of at
// most kMeshVertices vertices and kMeshTriangles triangles, each a copy of the cluster's record
// over its run of triangles: the pieces keep the cluster's spheres, cone and errors, so the
// culling decides for each exactly as for the whole, and nothing goes undrawn.
void AppendMeshShaderPieces(const Mesh& m, VgCluster c, uint32_t firstVertex, uint32_t shift, ClusterLists& lists) {
    const uint32_t triangles = c.info.y / 3;
    const auto cornerVertex = [&](uint32_t t, uint32_t k) {
        const size_t at = size_t(c.info.x) + 3 * t + k;
        // An index past the end of the list falls back to the mesh's first vertex instead of
        // reading out of bounds.
        return firstVertex + (at < m.vg_indices.size() ? m.vg_indices[at] : 0u);
    };
    uint32_t pieces = 0;
    uint32_t pieceStart = 0, start = uint32_t(lists.localVertices.size()), triStart = uint32_t(lists.localTriangles.size());
    const auto closePiece = [&](uint32_t end) {
        const uint32_t vertices = uint32_t(lists.localVertices.size()) - start;
        // Each piece adds one meta entry and one cluster together, so both lists stay in step as
        // long as they are filled with mesh shaders on throughout.
        lists.meta.emplace_back(start, vertices, triStart, end - pieceStart);
        VgCluster piece = c;
        piece.info.x = c.info.x + 3 * pieceStart + shift;
        piece.info.y = 3 * (end - pieceStart);
        lists.clusters.push_back(piece);
        ++pieces;
        pieceStart = end;
        start = uint32_t(lists.localVertices.size());
        triStart = uint32_t(lists.localTriangles.size());
    };
    for (uint32_t t = 0; t < triangles; ++t) {
        // Looked up anew at each use, because push_back may move the storage and closing a piece
        // moves `start`.
        const auto begin = [&] { return lists.localVertices.begin() + start; };
        uint32_t added = 0;
        for (uint32_t k = 0; k < 3; ++k) {
            const uint32_t v = cornerVertex(t, k);
            bool repeated = std::find(begin(), lists.localVertices.end(), v) != lists.localVertices.end();
            // A corner that repeats within its own triangle isn't in the list yet, so it is
            // compared with the earlier corners to be counted once.
            for (uint32_t j = 0; j < k && !repeated; ++j) repeated = cornerVertex(t, j) == v;
            added += repeated ? 0u : 1u;
        }
        const uint32_t held = uint32_t(lists.localVertices.size()) - start;
        // With a limit of 64, a piece holding 63 vertices closes before a triangle that brings two
        // new ones. The first test keeps a piece from closing empty. Vertices shared with the
        // closed piece are listed again in the next.
        if (t > pieceStart && (held + added > kMeshVertices || t - pieceStart == kMeshTriangles)) closePiece(t);
        uint32_t packed = 0;
        for (uint32_t k = 0; k < 3; ++k) {
            const uint32_t v = cornerVertex(t, k);
            const auto found = std::find(begin(), lists.localVertices.end(), v);
            // Taken before the push, so for a new vertex it is already the place it is about to
            // get.
            const uint32_t local = uint32_t(found - begin());
            if (found == lists.localVertices.end()) lists.localVertices.push_back(v);
            // Eight bits per corner: local vertices 5, 6 and 7 pack to 0x070605.
            packed |= (local & 0xFFu) << (8 * k);
        }
        lists.localTriangles.push_back(packed);
    }
    // Closes the last run; a cluster without triangles still yields one empty piece.
    closePiece(triangles);
    if (pieces > 1) {
        // Named once per cluster the content made too large, though its pieces are drawn.
        std::vector<uint32_t> all;
        for (uint32_t t = 0; t < triangles; ++t)
            for (uint32_t k = 0; k < 3; ++k)
                if (std::find(all.begin(), all.end(), cornerVertex(t, k)) == all.end()) all.push_back(cornerVertex(t, k));
        // A split forced by the triangle limit alone stays silent.
        if (all.size() > kMeshVertices)
            Log(LogLevel::Warn, "Virtual geometry: a cluster with %u vertices (mesh shaders take 64)", uint32_t(all.size()));
    }
}

} // namespace

// Returns where this mesh's clusters begin in the shared list. With mesh shaders a cluster may
// become several entries, so the number added can exceed the mesh's own cluster count.
uint32_t AppendClusters(const Mesh& m, uint32_t firstVertex, uint32_t firstIndex, bool meshShaders,
                        ClusterLists& lists) {
    const uint32_t first = uint32_t(lists.clusters.size());
    // The cluster indices sit right behind the mesh's ordinary ones in the index buffer:
    // firstIndex 1000 and 300 indices turn a cluster's start of 12 into 1312.
    const uint32_t shift = firstIndex + uint32_t(m.indices.size());
    for (VgCluster c : m.vg_clusters) {
        if (meshShaders) {
            AppendMeshShaderPieces(m, c, firstVertex, shift, lists);
            continue;
        }
        c.info.x += shift;
        lists.clusters.push_back(c);
    }
    lists.changed = lists.changed || !m.vg_clusters.empty();
    return first;
}

void ListFinestClusters(const ClusterLists& lists, const ClusterDrawRef& draw, std::vector<uint32_t>& visible,
                        std::vector<ClusterBatch>& batches) {
    ClusterBatch batch;
    batch.object = draw.object;
    batch.material = draw.material;
    // The batch owns one unbroken run of `visible`: with 10 entries there already and 5 added, it
    // starts at 10 and counts 5.
    batch.firstCommand = uint32_t(visible.size());
    // Equals the batch's own index, which holds because an empty batch isn't pushed and so uses up
    // no slot.
    batch.countSlot = uint32_t(batches.size());
    batch.doubleSided = draw.doubleSided ? 1 : 0;
    batch.mirrored = draw.mirrored ? 1 : 0;
    const size_t end = std::min<size_t>(size_t(draw.clusterBase) + draw.clusterCount, lists.clusters.size());
    for (size_t c = draw.clusterBase; c < end; ++c)
        if (lists.clusters[c].info.z == 0u) visible.push_back(uint32_t(c));   // a self error of 0.0f
    batch.clusterCount = uint32_t(visible.size()) - batch.firstCommand;
    if (batch.clusterCount > 0) batches.push_back(batch);
}

int32_t StreamTarget(const StreamRecord& r, int32_t bias, uint64_t frame) {
    const int32_t want = WantedFirstLevel(r);
    // A request made at frame 100 counts as recent up to and including frame 190.
    const bool recent = r.lastRequest + 90 >= frame;
    // Without memory pressure a texture can only get finer; nothing resident is dropped.
    if (bias == 0) return recent ? std::min(r.firstLevel, want) : r.firstLevel;
    int32_t cap = 0;
    while ((r.size >> (cap + 1)) >= 32 && cap + 1 < r.levels) ++cap;
    int32_t floorLevel = 0;
    while ((r.size >> floorLevel) > 64 && floorLevel + 1 < r.levels) ++floorLevel;
    floorLevel = std::min(floorLevel, cap);
    const int32_t low = StartingLevel(r.size, r.levels);
    // Under pressure, size 4096 with a wanted level of 2 and 13 levels goes to level 2, 3, then 4
    // for a bias of 1, 2 and 3, and stays at its starting level from there. Textures not asked for
    // lately drop to about 64 across at once, or stay where they are if already coarser.
    return recent ? std::min(low, want + bias - 1) : std::max(r.firstLevel, floorLevel);
}

// Tries the mildest bias first and returns the first whose total fits the budget; 16 means that
// none did.
int32_t ChooseStreamBias(const std::vector<StreamCandidate>& candidates, uint64_t nonStreamed, uint64_t budget,
                         uint64_t frame) {
    for (int32_t bias = 0; bias < 16; ++bias) {
        uint64_t total = nonStreamed;
        for (const StreamCandidate& c : candidates) {
            const int32_t level = std::clamp(StreamTarget(c.record, bias, frame), 0, int32_t(c.levelBytes.size()) - 1);
            // One entry is added per texture, so it has to hold the whole cost of starting at that
            // level.
            if (!c.levelBytes.empty()) total += c.levelBytes[size_t(level)];
        }
        if (total <= budget) return bias;
    }
    return 16;
}

bool StoredLevelsFit(const std::vector<std::vector<uint8_t>>& levels, int32_t width, int32_t height,
                     int32_t blockWidth, int32_t blockHeight, int32_t firstLevel) {
    const int64_t bw = blockWidth > 0 ? blockWidth : 4, bh = blockHeight > 0 ? blockHeight : 4;
    if (firstLevel < 0 || size_t(firstLevel) >= levels.size()) return false;
    for (size_t i = size_t(firstLevel); i < levels.size(); ++i) {
        const int64_t w = std::max<int64_t>(int64_t(width) >> i, 1), h = std::max<int64_t>(int64_t(height) >> i, 1);
        // Partial blocks count as whole ones at 16 bytes each: 10 x 6 in 4 x 4 blocks takes 3 * 2
        // * 16 = 96 bytes, and its next level, 5 x 3, takes 32.
        const int64_t bytes = ((w + bw - 1) / bw) * ((h + bh - 1) / bh) * 16;
        if (int64_t(levels[i].size()) != bytes) return false;
    }
    return true;
}

float MeshUvDensity(const Mesh& mesh) {
    const bool indexed = !mesh.indices.empty();
    const size_t n = indexed ? mesh.indices.size() : mesh.vertices.size();
    // Samples evenly spaced triangles to bound the cost on large meshes: 10000 triangles give a
    // step of 2, so 5000 are read.
    const size_t triangles = n / 3, step = std::max<size_t>(1, triangles / 4096);
    double surface = 0.0, uv = 0.0;
    for (size_t t = 0; t < triangles; t += step) {
        size_t corner[3];
        bool inside = true;
        for (size_t k = 0; k < 3; ++k) {
            corner[k] = indexed ? mesh.indices[t * 3 + k] : t * 3 + k;
            inside = inside && corner[k] < mesh.vertices.size();
        }
        if (!inside) continue;
        const Vertex &a = mesh.vertices[corner[0]], &b = mesh.vertices[corner[1]], &c = mesh.vertices[corner[2]];
        surface += glm::length(glm::cross(b.position - a.position, c.position - a.position));
        const glm::vec2 e1 = b.uv - a.uv, e2 = c.uv - a.uv;
        // The absolute value keeps mirrored UVs from cancelling the others.
        uv += std::abs(double(e1.x) * e2.y - double(e1.y) * e2.x);
    }
    // Length per UV unit. Both sums hold doubled areas, so the factor cancels: a 2 x 2 quad over
    // the full UV square gives sqrt(8 / 2) = 2. Without usable UV or surface area the result is 0.
    return uv > 1e-12 && surface > 0.0 ? float(std::sqrt(surface / uv)) : 0.0f;
}

} // namespace kx::vk
