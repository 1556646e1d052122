/*
 * Turns the frame's shadow candidates into atlas tiles, and those tiles into draw jobs, as plain
 * data. PlanLampTiles fills the plan that BuildTileJobs, DrawnTileRecord and LampMatrices read,
 * and leaves each lamp's first tile in params.z. GiveTracedLampSlots has to follow it, because it
 * folds that tile number into its own value. Across frames only LampTileState lasts:
 * DrawnTileRecord makes the kind of record that BuildTileJobs later compares with a tile to decide
 * whether it can be skipped.
 */
#include "vk/LampShadows.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

#include "render/GlDrawList.h"
#include "vk/SceneGather.h"

namespace kx::vk {

namespace {

// With a zero normal the distance is 1 for every point, so this plane never rejects a caster.
const glm::vec4 kNoClip(0.0f, 0.0f, 0.0f, 1.0f);
// 2 x outer angle + this: the spot's picture reaches a little past its cone.
constexpr float kSpotMargin = 0.05f;

int32_t TileCount(const ShadowCandidate& c) { return c.spot ? 1 : 6; }

// light holds the index into the candidate list, not the lamp's record, so the chosen ones can be
// traced back to their candidates.
kx::ShadowCandidate AsGl(const vk::ShadowCandidate& c, uint32_t index) {
    kx::ShadowCandidate g;
    g.light = index;
    g.spot = c.spot;
    g.score = c.distance;
    return g;
}

// The matrices, clip planes, spheres and keys of one lamp's tiles.
void FillTiles(const vk::ShadowCandidate& c, const LightRecord& lamp, int32_t first, LampTilePlan& plan) {
    const glm::vec3 position(lamp.posRange);
    // A range of 0.05 becomes 0.2, in the matrices as well as in the sphere that gathers casters.
    const float reach = std::max(lamp.posRange.w, 0.2f);
    const glm::vec3 facing(lamp.dir);
    const glm::vec4 sphere(position, reach);
    plan.spheres.push_back(sphere);
    const int32_t count = TileCount(c);
    for (int32_t face = 0; face < count; ++face) {
        const int32_t t = first + face;
        plan.matrix[t] = LampFaceMatrix(position, reach, c.spot, facing, c.outerCone, face, kSpotMargin);
        // What lies more than 2 cm behind an area lamp's face casts nothing.
        plan.clip[t] = c.area ? glm::vec4(facing, 0.02f - glm::dot(facing, position)) : kNoClip;
        plan.sphere[t] = sphere;
        // Entity 5, face 3 gives 43; a factor of 8 leaves room for six faces, and widening first
        // keeps large entity numbers from wrapping.
        plan.key[t] = uint64_t(c.entity) * 8u + uint64_t(face);
        plan.used.push_back(t);
    }
}

// Exact equality is enough, since the faces of one lamp hold copies of the same sphere.
bool SameSphere(const glm::vec4& a, const glm::vec4& b) { return a == b; }

} // namespace

void PlanLampTiles(std::vector<ShadowCandidate> candidates, std::vector<LightRecord>& lamps, uint64_t frame,
                   LampTileState& state, LampTilePlan& plan) {
    plan.used.clear();
    plan.spheres.clear();
    for (int t = 0; t < kLampTiles; ++t) {
        plan.matrix[t] = glm::mat4(0.0f);
        plan.clip[t] = kNoClip;
        plan.sphere[t] = glm::vec4(0.0f);
        plan.key[t] = 0;
    }
    // The nearest first within the budget: the OpenGL renderer's walk.
    std::vector<kx::ShadowCandidate> walk;
    walk.reserve(candidates.size());
    for (uint32_t i = 0; i < candidates.size(); ++i) walk.push_back(AsGl(candidates[i], i));
    const std::vector<kx::ShadowCandidate> chosen = ChooseShadowLamps(std::move(walk));
    std::vector<const vk::ShadowCandidate*> taken;
    taken.reserve(chosen.size());
    // These pointers lead into candidates, which must not be resized or moved from until the tiles
    // are filled.
    for (const kx::ShadowCandidate& g : chosen) taken.push_back(&candidates[g.light]);

    std::vector<int32_t> first(taken.size(), -1);
    bool full = false;
    // All lamps look for the run they already hold before any lamp takes a new one.
    for (size_t i = 0; i < taken.size(); ++i) first[i] = state.map.Find(taken[i]->entity, TileCount(*taken[i]), frame);
    for (size_t i = 0; i < taken.size(); ++i)
        if (first[i] < 0) {
            first[i] = state.map.Allocate(taken[i]->entity, TileCount(*taken[i]), frame, state.cache);
            full = full || first[i] < 0;
        }
    if (full) {
        // The runs are scattered: start the map again, which packs them from tile 0.
        state.map.Clear();
        // Clearing the map gives even lamps that had found their run a new one, so no old record
        // may vouch for a tile's picture.
        for (LampFaceRecord& r : state.cache) r.valid = false;
        for (size_t i = 0; i < taken.size(); ++i)
            first[i] = state.map.Allocate(taken[i]->entity, TileCount(*taken[i]), frame, state.cache);
    }
    for (size_t i = 0; i < taken.size(); ++i) {
        const vk::ShadowCandidate& c = *taken[i];
        // A lamp left without a run or without a valid record adds nothing to plan.used, so no job
        // is built for it.
        if (first[i] < 0 || c.lamp < 0 || size_t(c.lamp) >= lamps.size()) continue;
        // A bare tile is at most 63 and the smallest encoded value is 1 x 1024 - 1 = 1023, so
        // 1022.5 separates the two.
        LightRecord& lamp = lamps[size_t(c.lamp)];
        // A value of 1022.5 or more already carries a ray-traced slot with its tile.
        if (lamp.params.z < 1022.5f) lamp.params.z = float(first[i]);
        FillTiles(c, lamp, first[i], plan);
    }
}

int32_t GiveTracedLampSlots(const std::vector<ShadowCandidate>& candidates, std::vector<LightRecord>& lamps) {
    std::vector<const ShadowCandidate*> order;
    order.reserve(candidates.size());
    for (const ShadowCandidate& c : candidates)
        if (c.lamp >= 0 && size_t(c.lamp) < lamps.size()) order.push_back(&c);
    // Lamps at equal distance keep the candidates' order, so the same input gives the same slots.
    std::stable_sort(order.begin(), order.end(),
                     [](const ShadowCandidate* a, const ShadowCandidate* b) { return a->distance < b->distance; });
    int32_t slots = 0;
    for (const ShadowCandidate* c : order) {
        if (slots == kTracedLampSlots) break;
        glm::vec4& params = lamps[size_t(c->lamp)].params;
        // Expects a bare tile or a negative value here. Tile 7 in slot 2 becomes 3 x 1024 + 7 =
        // 3079; no tile in slot 0 becomes 1023.
        const float tile = params.z >= 0.0f ? std::floor(params.z + 0.5f) : -1.0f;
        params.z = float(slots + 1) * 1024.0f + tile;
        ++slots;
    }
    return slots;
}

LampMaskLayout ChooseLampMaskLayout(uint32_t renderWidth, uint32_t renderHeight, uint32_t largestSide) {
    // The products are taken in 64 bits so that four large sides can't wrap. For 3840 x 2160, a
    // limit of 16384 gives 4 columns (15360 x 2160), 8192 gives 2 (7680 x 4320), and 4096 gives
    // none, as four stacked heights need 8640.
    const uint64_t w = renderWidth, h = renderHeight, largest = largestSide;
    for (const uint32_t columns : {4u, 2u, 1u}) {
        const uint32_t rows = 4u / columns;
        if (w * columns <= largest && h * rows <= largest)
            return {columns, uint32_t(w * columns), uint32_t(h * rows)};
    }
    return {};
}

bool AddCasterSignature(TileJob& job, uint32_t identity, uint32_t staticId) {
    if (staticId == 0) {
        job.moving = true;
        return false;
    }
    const uint64_t m = ((uint64_t(identity) << 32) ^ uint64_t(staticId)) * 0x9e3779b97f4a7c15ull;
    // A sum doesn't depend on the order of the casters, and two equal terms don't cancel out as
    // they would with xor.
    job.signature += m ^ (m >> 29);
    return true;
}

// Needs planes of unit length facing inwards. A sphere of radius 2 whose centre is 1.5 outside a
// plane is kept, one 2.5 outside is dropped.
bool TileCasterTest(const glm::vec4 planes[6], const glm::vec4& clip, const glm::vec3& centre, float radius) {
    for (int i = 0; i < 6; ++i)
        if (glm::dot(glm::vec3(planes[i]), centre) + planes[i].w < -radius) return false;
    return glm::dot(glm::vec3(clip), centre) + clip.w >= -radius;
}

void BuildTileJobs(const LampTilePlan& plan, const std::vector<const Draw*>& draws, bool cacheOn,
                   const LampFaceRecord cache[kLampTiles], std::vector<TileJob>& jobs,
                   const std::vector<ClusterDraw>& clusters, const std::vector<int32_t>& lampBatch) {
    jobs.clear();
    std::vector<const Draw*> near;
    std::vector<size_t> nearClusters;
    // A radius of -1 matches no lamp, whose reach is at least 0.2, so the first tile always
    // gathers its neighbours.
    glm::vec4 lastSphere(-1.0f);
    for (const int32_t t : plan.used) {
        // A point lamp's six faces share one look at the lamp's neighbourhood.
        if (!SameSphere(plan.sphere[t], lastSphere)) {
            lastSphere = plan.sphere[t];
            near.clear();
            const glm::vec3 lamp(lastSphere);
            for (const Draw* d : draws)
                if (d->castsShadow && glm::distance(d->centre, lamp) <= lastSphere.w + d->radius) near.push_back(d);
            nearClusters.clear();
            for (size_t i = 0; i < clusters.size(); ++i) {
                const ClusterDraw& d = clusters[i];
                if (d.castsShadow && glm::distance(d.centre, lamp) <= lastSphere.w + d.radius) nearClusters.push_back(i);
            }
        }
        glm::vec4 planes[6];
        FrustumPlanes(plan.matrix[t], planes);
        TileJob job;
        job.tile = t;
        for (const Draw* d : near) {
            if (!TileCasterTest(planes, plan.clip[t], d->centre, d->radius)) continue;
            (AddCasterSignature(job, d->owner, d->staticId) ? job.staticDraws : job.movingDraws).push_back(d);
        }
        // Clustered casters sign the tile too: one that moves brings the tile back.
        for (const size_t i : nearClusters) {
            const ClusterDraw& d = clusters[i];
            if (!TileCasterTest(planes, plan.clip[t], d.centre, d.radius)) continue;
            const bool still = AddCasterSignature(job, d.owner, d.staticId);
            // A cluster draw without a batch still counts in the signature; it just isn't drawn by
            // this job.
            const int32_t batch = i < lampBatch.size() ? lampBatch[i] : -1;
            if (batch >= 0) (still ? job.staticBatches : job.movingBatches).push_back(batch);
        }
        // The signature covers still casters only. When a moving one leaves, has_dynamic from the
        // last drawing still forces a redraw, which removes its shadow; the static part is drawn
        // again only if the static atlas lacks it.
        const LampFaceRecord& r = cache[t];
        if (cacheOn && FaceRecordMatches(r, plan.key[t], plan.matrix[t], plan.clip[t], job.signature)) {
            // Nothing moves now nor moved last time: the atlas holds the right picture.
            if (!job.moving && !r.has_dynamic) continue;
            job.redrawStatic = !r.static_cached;
        }
        // A tile with no casters gets a job too when its record doesn't match, since the atlas may
        // still hold another picture there.
        jobs.push_back(std::move(job));
    }
}

// Must be given the same plan and job the tile was drawn from, or a later match would keep a wrong
// picture.
LampFaceRecord DrawnTileRecord(const LampTilePlan& plan, const TileJob& job, bool staticPart) {
    LampFaceRecord r;
    r.key = plan.key[job.tile];
    r.matrix = plan.matrix[job.tile];
    r.clip = plan.clip[job.tile];
    r.static_hash = job.signature;
    r.has_dynamic = job.moving;
    r.valid = true;
    r.static_cached = staticPart;
    return r;
}

void LampMatrices(const LampTilePlan& plan, std::vector<glm::mat4>& out) {
    out.assign(202, glm::mat4(0.0f));
    for (const int32_t t : plan.used) {
        out[size_t(t)] = plan.matrix[t];
        // Tile 5 has its matrix in entry 5 and its plane in column 0 of entry 69.
        out[size_t(64 + t)][0] = plan.clip[t];
    }
}

} // namespace kx::vk
