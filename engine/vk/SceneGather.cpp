/*
 * Turns a scene and a camera into the flat lists a renderer draws from: object matrices, joints,
 * and opaque, blended and cluster draws, with some texture detail requests, occlusion flags and a
 * chosen mirror on the way. Run drives it: Start resets per-call state, Collect lists the drawable
 * entities, and blocks of entries are prepared on the job pool using records kept per entity
 * index. Entries that append to shared lists are merged on the calling thread, the others are
 * placed by the workers. The opaque list is then put in key order and the blended one in distance
 * order before occlusion and mirror choice. Much of the state survives between calls, so an
 * unchanged scene can reuse last call's places instead of planning and sorting again.
 */
#include "vk/SceneGather.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include <glm/geometric.hpp>
#include <glm/gtc/packing.hpp>
#include <glm/matrix.hpp>

#include "base/JobPool.h"
#include "render/GlDrawList.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render/RenderSettings.h"
#include "scene/Camera.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "scene/NodeExtras.h"
#include "scene/Rooms.h"
#include "scene/Scene.h"

namespace kx::vk {

namespace {

constexpr int32_t kStillCalls = 30;
// A slot byte holds the bucket in its low two bits (0 no draw, 1 opaque, 2 blended, 3 clusters)
// and this flag on top for a visible draw with textures. An opaque draw that wants texture detail
// is thus 0x81, and BucketOf still gives 1.
constexpr uint8_t kStreamBit = 0x80;
// The detail value sent when the texel density or the pixel size is not above zero and the real
// quotient can't be formed.
constexpr float kFarRequest = 1000000000.0f;

uint32_t Handle(entt::entity e) { return uint32_t(entt::to_integral(e)); }
// The low 20 bits are the entity's index, which is reused after the entity dies. Records stored by
// index therefore also keep the whole handle and compare it, so a newcomer doesn't inherit its
// predecessor's data.
uint32_t IndexOf(entt::entity e) { return Handle(e) & 0xFFFFFu; }

// Half sizes of the axis-aligned box around a transformed box: taking absolute matrix elements
// adds up the worst corner on each axis. A quarter turn about z takes the half sizes (1, 2, 3) to
// (2, 1, 3).
glm::vec3 AbsTimes(const glm::mat4& m, const glm::vec3& h) {
    glm::vec3 out(0.0f);
    for (int r = 0; r < 3; ++r) out[r] = std::fabs(m[0][r]) * h.x + std::fabs(m[1][r]) * h.y + std::fabs(m[2][r]) * h.z;
    return out;
}

// Element by element as floats (0 equals -0, NaN equals nothing), four at a time.
bool SameMatrix(const glm::mat4& a, const glm::mat4& b) {
#if defined(__SSE2__)
    const float* x = &a[0][0];
    const float* y = &b[0][0];
    __m128 same = _mm_cmpeq_ps(_mm_loadu_ps(x), _mm_loadu_ps(y));
    for (int i = 4; i < 16; i += 4) same = _mm_and_ps(same, _mm_cmpeq_ps(_mm_loadu_ps(x + i), _mm_loadu_ps(y + i)));
    // Each compare leaves all bits set in the lanes that match, and the AND keeps a lane only if
    // it matched in all four columns. The mask is 0xF only when none of the 16 elements differed.
    return _mm_movemask_ps(same) == 0xF;
#else
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            if (!(a[c][r] == b[c][r])) return false;
    return true;
#endif
}

// A box counts only while min does not exceed max on any axis. A flat or single-point box is
// valid; an inverted one or one with a NaN is not.
bool MeshBoxValid(const Mesh& m) {
    return m.bounds_min.x <= m.bounds_max.x && m.bounds_min.y <= m.bounds_max.y && m.bounds_min.z <= m.bounds_max.z;
}

// The union of the parts' mesh boxes; false when no part has a mesh with a box.
bool PartsBox(const std::vector<MeshPart>& parts, glm::vec3& lo, glm::vec3& hi) {
    // The start values are inverted so that the first box replaces them whole. When the result is
    // false they stay inverted, so callers must not use lo and hi then.
    lo = glm::vec3(std::numeric_limits<float>::max());
    hi = -lo;
    bool any = false;
    for (const MeshPart& p : parts) {
        if (!p.mesh || !MeshBoxValid(*p.mesh)) continue;
        lo = glm::min(lo, p.mesh->bounds_min);
        hi = glm::max(hi, p.mesh->bounds_max);
        any = true;
    }
    return any;
}

// A mesh's box in the world under a matrix: centre, half sizes, the sphere around them and its
// centre's distance from the eye.
struct WorldBox {
    glm::vec3 centre{0.0f}, half{0.0f};
    float radius = 0.0f, distance = 0.0f;
};
// A mesh without a valid box shrinks to the matrix's translation with half sizes and radius 0. The
// radius is the length of the world half sizes, so the sphere holds the whole box: (3, 4, 0) gives
// 5.
WorldBox MeshWorldBox(const glm::mat4& W, const Mesh& m, const glm::vec3& eye) {
    const bool valid = MeshBoxValid(m);
    const glm::vec3 lc = valid ? (m.bounds_min + m.bounds_max) * 0.5f : glm::vec3(0.0f);
    const glm::vec3 lh = valid ? (m.bounds_max - m.bounds_min) * 0.5f : glm::vec3(0.0f);
    WorldBox b;
    b.centre = glm::vec3(W * glm::vec4(lc, 1.0f));
    b.half = AbsTimes(W, lh);
    b.radius = glm::length(b.half);
    b.distance = glm::length(eye - b.centre);
    return b;
}

// The normals point inwards and must have unit length for the comparison with the radius to be a
// distance. A sphere fails only when it lies wholly behind one plane, so one near a corner can
// pass though it is outside: the test errs towards keeping.
bool SphereInPlanes(const glm::vec4* planes, int count, const glm::vec3& c, float radius) {
    for (int i = 0; i < count; ++i)
        if (glm::dot(glm::vec3(planes[i]), c) + planes[i].w < -radius) return false;
    return true;
}

bool HasTextures(const Material* m) {
    return m && (m->base_color_texture || m->metallic_roughness_texture || m->normal_texture || m->emissive_texture ||
                 m->occlusion_texture || m->height_texture);
}

// Largest part count among the base and every level.
size_t SlotsOf(const MeshRenderer& r) {
    size_t n = r.parts.size();
    for (const MeshLod& l : r.lods) n = std::max(n, l.parts.size());
    return n;
}

int BucketOf(uint8_t slot) { return slot & 3; }

// Copies what a cluster record needs from a finished draw, so the draw's object index and bounds
// must be set before. An entity hidden by its room starts with hiddenInView set, the same flag
// occlusion culling sets later.
ClusterDraw ClusterOf(const Draw& d, const GatherMesh& gpu, bool roomHidden) {
    ClusterDraw c;
    c.clusterBase = gpu.clusterBase;
    c.clusterCount = gpu.clusterCount;
    c.vertexOffset = uint32_t(gpu.vertexOffset);
    c.object = d.object;
    c.material = d.material;
    c.castsShadow = d.castsShadow;
    c.doubleSided = d.doubleSided;
    c.mirrored = d.mirrored;
    c.centre = d.centre;
    c.radius = d.radius;
    c.hiddenInView = roomHidden;
    c.owner = d.owner;
    c.staticId = d.staticId;
    c.firstIndex = d.firstIndex;
    c.indexCount = d.indexCount;
    return c;
}

// A strict order that puts unskinned draws first and then brings equal materials and index ranges
// together. It must compare the same facts as the sort key in PlaceOpaque: a field added here but
// not there could change without a new sort being noticed.
bool DrawBefore(const Draw& a, const Draw& b) {
    const bool sa = a.jointBase >= 0, sb = b.jointBase >= 0;
    if (sa != sb) return sb;
    if (a.material != b.material) return a.material < b.material;
    if (a.vertexOffset != b.vertexOffset) return a.vertexOffset < b.vertexOffset;
    if (a.firstIndex != b.firstIndex) return a.firstIndex < b.firstIndex;
    if (a.indexCount != b.indexCount) return a.indexCount < b.indexCount;
    if (a.doubleSided != b.doubleSided) return a.doubleSided < b.doubleSided;
    // Mirrored copies of a mesh follow the others, so each kind makes one instanced run.
    return a.mirrored < b.mirrored;
}

// Whether a matrix's 3x3 has a negative determinant (a scale of -1 on an axis, as Blender and
// glTF write mirrored objects): its triangles wind the other way on screen.
bool Mirrors(const glm::mat4& m) {
    // This triple product is the determinant. A scale of (-1, 1, 1) gives -1 and mirrors, (-1, -1,
    // 1) gives +1 and doesn't, and a matrix flattened to 0 counts as not mirrored.
    return glm::dot(glm::vec3(m[0]), glm::cross(glm::vec3(m[1]), glm::vec3(m[2]))) < 0.0f;
}

} // namespace

// Zero means no fade, so the low 14 bits run from 1 to 16383 and even the faintest opacity is held
// at 1. Bit 14 carries the dither choice: opacity 0.5 gives 8192, or 24576 with it set.
uint32_t FadeCode(float opacity, bool dither) {
    if (opacity >= 0.999f) return 0;
    const int code = std::clamp(int(opacity * 16383.0f + 0.5f), 1, 16383);
    return uint32_t(code) + (dither ? 0x4000u : 0u);
}

// With a second view, being in either one is enough, since both are drawn from the same lists.
bool SceneGather::SphereVisible(const glm::vec3& c, float radius) const {
    if (SphereInPlanes(view_->planes, 6, c, radius)) return true;
    return view_->secondView && SphereInPlanes(view_->secondPlanes, 6, c, radius);
}

// Forgets what is remembered per entity. The first three arrays must be emptied together, because
// Collect looks at the size of bounds_ alone to decide whether to grow all three.
void SceneGather::NewLevel() {
    bounds_.clear();
    stillness_.clear();
    previous_.clear();
    skinHistory_.clear();
}

// The scene, camera, view and tables are kept as pointers for the helpers, so they must outlive
// the call. The scene's transforms and renderers must also stay where they are until it returns,
// as the entries point straight at them.
void SceneGather::Run(Scene& scene, const Camera& camera, const GatherView& view, const GatherOptions& options,
                      GatherTables& tables) {
    scene_ = &scene;
    camera_ = &camera;
    view_ = &view;
    options_ = options;
    tables_ = &tables;
    Start(scene, camera, options);
    Collect(scene);
    // The entries are prepared in blocks of `grain` on the job pool. While every block adds what
    // it added last call (a still level), each block places its records at last call's places
    // right after preparing them, while they are in its cache. Otherwise the merge plans where
    // each block's records go (doing the rendering thread's own work on the way) and the blocks
    // place them in parallel.
    const size_t size = std::max<uint32_t>(grain, 1);
    // The division rounds up: 100 entries at a grain of 32 make 4 blocks, the last with 4 entries.
    // A grain of 0 is taken as 1, here and in the other methods that turn a block into its entry
    // range.
    blocks_.assign((entries_.size() + size - 1) / size, Block{});
    // Workers write into the lists without resizing them, so last call's sizes must still hold.
    // The two instance lists may be longer, because matrices can have been appended after the
    // gathered objects.
    placeAsLastCall_ = !blocks_.empty() && lastBlocks_.size() == blocks_.size() && lastGrain_ == size &&
                       instances.size() >= lastTotals_.objects && previousInstances.size() >= lastTotals_.objects &&
                       opaque.size() == lastTotals_.opaque && blended.size() == lastTotals_.blended &&
                       clusters.size() == lastTotals_.clusters;
    // The key and reference arrays must have their size before the workers start, since a block
    // that matches last call fills them from inside PrepareBlock.
    if (placeAsLastCall_) UsePlacesFor(lastTotals_.opaque);
    JobPool::ParallelFor(blocks_.size(), 1, [&](uint64_t a, uint64_t b) {
        for (uint64_t k = a; k < b; ++k) PrepareBlock(size_t(k));
    });
    // One block that could not place itself sends the whole call through the merge, because the
    // offsets of the blocks after it may have moved. Blocks already placed are simply filled again
    // from their prepared draws.
    bool placed = placeAsLastCall_;
    for (const Block& b : blocks_) placed &= b.placed != 0;
    if (placed) {
        // PlanMerge adds these counts up on the other path, so they have to be added here when it
        // is skipped.
        for (const Block& b : blocks_) {
            stats.culledParts += b.culledParts;
            stats.lodInView += b.lodInView;
        }
        instances.resize(lastTotals_.objects);   // the sprites' matrices of last call go
        previousInstances.resize(lastTotals_.objects);
    } else {
        PlanMerge();
        JobPool::ParallelFor(blocks_.size(), 1, [&](uint64_t a, uint64_t b) {
            for (uint64_t k = a; k < b; ++k) FillBlock(size_t(k));
        });
    }
    lastBlocks_ = blocks_;
    lastGrain_ = size;
    RequestPreparedStreaming();
    // The order matters: Sort may rewrite every opaque draw from its source, which would lose
    // culled flags set earlier, and the occluders are rasterized with matrices the blocks have
    // just placed.
    Sort();
    if (occlusion_) CullOccluded();
    stats.occlusionResting = options.occlusion && options.occlusionAuto && occlusionGovernor.Resting();
    mirror = -1;
    mirrorMaterials.clear();
    if (options_.ssr && !camera.orthographic && !view.secondView) ChooseMirror();
    // Every 600th frame, stillness records of entities gone for more than two frames are freed.
    if (frame % 600 == 0)
        for (Stillness& s : stillness_)
            if (s.frame + 2 < frame) s = Stillness{};
}

// Empties the per-call lists and looks up what the workers will need, so that they read plain
// members instead of asking the registry for its storages.
void SceneGather::Start(Scene& scene, const Camera& camera, const GatherOptions& options) {
    // The instance lists and the opaque, blended and cluster draws keep their elements: the merge
    // sizes them to what it places and writes every element (no clearing pass over them).
    joints.clear();
    previousJoints.clear();
    occluders.clear();
    morphs.clear();
    tints.clear();
    stats = GatherStats{};
    // The remembered mesh and material are only good within one call: between calls an object may
    // be freed and another one allocated at the same address.
    lastMesh_ = nullptr;
    lastGpu_ = nullptr;
    lastDensity_ = -1.0f;
    lastMaterial_ = nullptr;
    lastMaterialIndex_ = 0;
    // In "auto" the governor rests the culling while it costs more than it saves.
    occlusion_ = options.occlusion && !view_->secondView &&
                 (!options.occlusionAuto || occlusionGovernor.ShouldRun());
    // Numbers the calls. CullBySphere compares an entity's last kept call with this minus one, so
    // it must rise exactly once per Run.
    ++counter_;
    const bool twoEyes = view_->secondView;
    bool mirrors = false;
    if (options.ssr && !camera.orthographic && !twoEyes) mirrors = scene.registry.view<Mirror>().begin() != scene.registry.view<Mirror>().end();
    // A mirror can show things that lie outside the camera's planes, so with screen reflections on
    // and a Mirror component present, nothing is dropped by its sphere.
    culling_ = options.skipUnseen && !mirrors;
    rooms_ = Rooms::Find(scene);
    const Registry& reg = scene.registry;
    // These storage pointers may be null, which PrepareEntry checks before each use.
    roomMembers_ = reg.find_storage<RoomMember>();
    templates_ = reg.find_storage<Template>();
    skins_ = reg.find_storage<Skin>();
    morphWeights_ = reg.find_storage<MorphWeights>();
    deformingTags_ = reg.find_storage<Deforming>();
    // Bones are hidden only in the player's own view with a target and only while some entity asks
    // for it; otherwise MergeSkin saves the second copy of the joints.
    hideBones_ = options.hideBones && view_->ownView && view_->ownViewTarget &&
                 scene.registry.view<CameraHiddenBone>().begin() != scene.registry.view<CameraHiddenBone>().end();
}

// Fixes the gathering order on which object indices and merge order rest, and makes the arrays
// large enough that workers can write to them without locks.
void SceneGather::Collect(Scene& scene) {
    entries_.clear();
    auto drawable = scene.registry.view<WorldTransform, MeshRenderer>();
    size_t slots = 0;
    uint32_t highest = 0;
    // (each() reads the lead storage's components in place and looks up only the other.)
    drawable.each([&](entt::entity e, const WorldTransform& t, const MeshRenderer& r) {
        Entry& entry = entries_.emplace_back();
        entry.entity = e;
        entry.world = &t.world;
        entry.renderer = &r;
        // A running sum gives each entry its own range in the per-part arrays. Entries needing 3,
        // 1 and 2 slots start at 0, 3 and 4, so no two workers touch the same slot.
        entry.firstSlot = uint32_t(slots);
        slots += SlotsOf(r);
        highest = std::max(highest, IndexOf(e));
    });
    if (entries_.empty()) return;
    // These arrays only grow and keep old contents. A reader must therefore rely on what this call
    // wrote, which is why PrepareDraws zeroes a slot before anything else.
    if (previousWorld_.size() < entries_.size()) previousWorld_.resize(entries_.size());
    if (partBounds_.size() < slots) {
        partBounds_.resize(slots);
        prepared_.resize(slots);
        slots_.resize(slots);
    }
    // Sized by the highest entity index, not by the number of entries. This must happen before the
    // parallel step, because growing would move records the workers refer to.
    if (bounds_.size() <= highest) {
        bounds_.resize(highest + 1);
        stillness_.resize(highest + 1);
        previous_.resize(highest + 1);
    }
}

// Runs on a worker. It prepares its entries, counts what they add, and places them at once if
// those counts equal last call's.
void SceneGather::PrepareBlock(size_t block) {
    const size_t size = std::max<uint32_t>(grain, 1);
    const size_t first = block * size, last = std::min(entries_.size(), first + size);
    // One cache per block, so consecutive entities with the same mesh skip the table lookup and
    // workers share nothing.
    LookupCache cache;
    PrepareGathered(first, last, cache);
    // What the block adds to the lists; entries the rendering thread must merge are counted then.
    Block& b = blocks_[block];
    for (size_t i = first; i < last; ++i) {
        Entry& e = entries_[i];
        if (!e.inUse) {
            b.culledParts += e.culledParts;
            continue;
        }
        ++b.objects;
        b.lodInView += e.lodInView;
        // Entries left to the calling thread are those not fully prepared (skins, shape keys,
        // meshes or materials not yet in the tables), those with separate shadow draws, and
        // occluder candidates. All of them append to shared lists.
        e.serial = !e.prepared || e.shadowParts || (e.occluderSize > 0.0f && !view_->secondView);
        if (e.serial) {
            // The block's draw counts leave this entry out for now; PlanMerge adds them once the
            // entry is merged. Its object is already counted.
            b.serial = 1;
            continue;
        }
        for (size_t j = 0; j < e.parts->size(); ++j) {
            const uint8_t slot = slots_[e.firstSlot + j];
            const int bucket = BucketOf(slot);
            e.opaqueCount += bucket == 1;
            e.blendedCount += bucket == 2;
            e.clusterCount += bucket == 3;
            if (slot & kStreamBit) b.streams = 1;
        }
        b.opaque += e.opaqueCount;
        b.blended += e.blendedCount;
        b.clusters += e.clusterCount;
    }
    // When the call can't reuse places, lastBlocks_ may have fewer elements than there are blocks,
    // so it is not indexed and the block stands in for itself.
    const Block& before = placeAsLastCall_ ? lastBlocks_[block] : b;
    if (placeAsLastCall_ && !b.serial && b.objects == before.objects && b.opaque == before.opaque &&
        b.blended == before.blended && b.clusters == before.clusters) {
        // Last call's offsets are right only if all earlier blocks match too, which Run checks
        // afterwards. Equal counts don't prove equal draws: PlaceOpaque finds changed keys.
        b.object = before.object;
        b.firstOpaque = before.firstOpaque;
        b.firstBlended = before.firstBlended;
        b.firstCluster = before.firstCluster;
        FillBlock(block);
        b.placed = 1;
    }
}

void SceneGather::PrepareGathered(size_t first, size_t last, LookupCache& cache) {
    for (size_t i = first; i < last; ++i) PrepareEntry(entries_[i], cache);
}

// Returns false when neither the view nor a shadow needs the entity; inView tells about the view
// alone. The world sphere is kept from call to call, so a still entity costs one matrix comparison
// instead of a pass over its parts.
bool SceneGather::CullBySphere(Entry& e, const MeshRenderer& r, bool& inView) {
    const uint32_t handle = Handle(e.entity);
    const glm::mat4& W = *e.world;
    BoundsCache& b = bounds_[IndexOf(e.entity)];
    if (b.entity != handle || !SameMatrix(b.world, W) || b.parts != &r.parts || b.count != r.parts.size()) {
        // The last kept call is carried over when the same entity merely moved. Otherwise anything
        // in motion would look newly visible and lose its previous matrix.
        const uint64_t seen = b.entity == handle ? b.seen : 0;
        // The centre starts at the matrix's translation, which is where an entity with no mesh box
        // is tested.
        b = BoundsCache{W, handle, uint32_t(r.parts.size()), &r.parts, seen, glm::vec3(W[3])};
        glm::vec3 lo, hi;
        if (PartsBox(r.parts, lo, hi)) {
            b.centre = glm::vec3(W * glm::vec4((lo + hi) * 0.5f, 1.0f));
            b.half = AbsTimes(W, (hi - lo) * 0.5f);
            b.radius = glm::length(b.half);
            // With a single part this box is also the part's own box. The mesh's id and revision
            // are noted so PrepareEntry can tell whether it may reuse it.
            if (r.parts.size() == 1) {
                b.meshId = r.parts[0].mesh->id;
                b.revision = r.parts[0].mesh->revision;
            }
        }
    }
    inView = SphereVisible(b.centre, b.radius);
    bool keep = inView;
    // A caster outside the view is kept if its sphere reaches a sun cascade or a shadow lamp's
    // range, as its shadow may still fall into view. A lamp with w 10 keeps a caster of radius 2
    // up to 12 away.
    if (!keep && r.cast_shadows) {
        if (view_->sunShadows)
            for (int c = 0; c < 4 && !keep; ++c) keep = SphereInPlanes(view_->cascadePlanes[c], 4, b.centre, b.radius);
        for (const glm::vec4& lamp : view_->shadowLamps) {
            if (keep) break;
            keep = glm::length(b.centre - glm::vec3(lamp)) <= b.radius + lamp.w;
        }
    }
    if (!keep) {
        e.culledParts = int32_t(r.parts.size());
        return false;
    }
    // An entity kept in call 41 and next in call 45 is newly visible, since 41 is not 44. It then
    // takes its current matrix as the previous one, so no jump across the gap shows as motion.
    e.newlyVisible = b.seen != counter_ - 1;
    b.seen = counter_;
    return true;
}

// Runs on workers and writes only to this entity's records and slots; the static id counter is
// atomic. An early return leaves inUse unset, and the entry then gets no object index.
void SceneGather::PrepareEntry(Entry& e, LookupCache& cache) {
    const MeshRenderer& r = *e.renderer;
    if (!r.visible || r.hidden || r.fade <= 0.0f || (templates_ && templates_->contains(e.entity))) return;
    // A room-hidden entity is not dropped here: FillDraw makes its draws shadow-only.
    e.roomHidden = rooms_ && Rooms::HidesMember(*rooms_, roomMembers_ ? roomMembers_->try_get(e.entity) : nullptr);
    const uint32_t index = IndexOf(e.entity), handle = Handle(e.entity);
    const glm::mat4& W = *e.world;
    e.skin = skins_ ? skins_->try_get(e.entity) : nullptr;
    // A skin's joints carry its matrix: the merge reads its mirroring from them.
    e.mirrored = (!e.skin || e.skin->joints.empty()) && Mirrors(W);
    bool sphereDone = false, inView = false;
    // Skinned entities skip this test because their joints can carry the vertices far from the
    // mesh's own box.
    if (culling_ && !e.skin) {
        if (!CullBySphere(e, r, inView)) return;
        sphereDone = true;
    }
    // From here on the entry takes one object index even if no part yields a draw. PlanMerge and
    // FillBlock both count by this flag and would disagree otherwise.
    e.inUse = 1;
    e.morph = morphWeights_ ? morphWeights_->try_get(e.entity) : nullptr;
    e.deforming = deformingTags_ && deformingTags_->contains(e.entity) ? 1 : 0;
    e.parts = &r.parts;
    if (options_.lods && !r.lods.empty() && !e.skin) ChooseLevel(e, r);

    // Stillness (30 unchanged calls earn a static id; a skin or shape keys never stand still) and
    // last call's matrix (an entity back in view starts from its current one). Both records are
    // written at every call that uses the entity, and the stillness one is also dropped on its
    // own: while it holds this entity, it holds the matrix the previous-matrix record holds, so
    // an entity that stands still touches only the one record.
    Stillness& s = stillness_[index];
    const bool fresh = s.entity != handle;
    glm::mat4 previous = W;
    if (!e.newlyVisible) {
        if (!fresh) previous = s.world;
        else if (const PreviousMatrix& p = previous_[index]; p.entity == handle) previous = p.world;
    }
    // The old record is read for the previous matrix just above, so it may only be replaced after
    // that.
    if (fresh) s = Stillness{W, handle, 0, 0, frame};
    s.frame = frame;
    const bool moved = fresh || !SameMatrix(s.world, W);
    if (moved) previous_[index] = PreviousMatrix{handle, W};
    if (moved || e.skin || e.morph || e.deforming) {
        s.world = W;
        s.unchanged = 0;
        s.staticId = 0;
    } else if (s.unchanged < kStillCalls && ++s.unchanged == kStillCalls) {
        // Ids start at 1 because 0 means not static. An entity first seen in call 1 and unmoved
        // since gets its id in call 31, and a single move takes it back to 0.
        s.staticId = staticIds_.fetch_add(1) + 1;
    }
    // Pulls the previous matrix towards the current one. With a motion blur of 0.5, a move from x
    // = 0 to x = 10 is recorded as coming from 5; with 0 nothing appears to move.
    if (r.motion_blur != 1.0f) previous = W + (previous - W) * r.motion_blur;
    previousWorld_[size_t(&e - entries_.data())] = previous;
    e.staticId = s.unchanged >= kStillCalls ? s.staticId : 0;

    // A skin's bounds come from its joints, which are only computed in the merge, so the entry
    // stays unprepared.
    if (e.skin) return;
    const std::vector<MeshPart>& parts = *e.parts;
    // A one-part entity's part box is the box its sphere was culled by: no second pass over it.
    const BoundsCache* whole = sphereDone && parts.size() == 1 && e.parts == &r.parts ? &bounds_[index] : nullptr;
    for (size_t j = 0; j < parts.size(); ++j) {
        if (!parts[j].mesh) continue;
        PartBounds& pb = partBounds_[e.firstSlot + j];
        if (whole && whole->meshId != 0 && whole->meshId == parts[j].mesh->id && whole->revision == parts[j].mesh->revision) {
            pb.centre = whole->centre;
            pb.half = whole->half;
            pb.radius = whole->radius;
            // The kept box does not depend on the eye, but the distance does and is measured anew.
            pb.distance = glm::length(camera_->position - pb.centre);
            pb.visible = inView;
            continue;
        }
        const WorldBox box = MeshWorldBox(W, *parts[j].mesh, camera_->position);
        pb.centre = box.centre;
        pb.half = box.half;
        pb.radius = box.radius;
        pb.distance = box.distance;
        pb.visible = SphereVisible(pb.centre, pb.radius);
    }
    // Entities with shape keys or deformation are left unprepared, because their draws need a
    // record in the shared morph list.
    if (!e.morph && !e.deforming) PrepareDraws(e, parts, cache);
    if (occlusion_ && !e.morph && !view_->secondView) OccluderSize(e);
}

// Judges whether an entity is big enough on screen to hide others, as its sphere's height over the
// view's height. Radius 3 at 11 from the eye is measured at 8; if the half extent there is 4, the
// size is 0.75 and well above the 0.15 limit.
void SceneGather::OccluderSize(Entry& e) const {
    glm::vec3 lo, hi;
    if (!PartsBox(e.renderer->parts, lo, hi)) return;
    const glm::mat4& W = *e.world;
    const glm::vec3 centre(W * glm::vec4((lo + hi) * 0.5f, 1.0f));
    const float radius = glm::length(AbsTimes(W, (hi - lo) * 0.5f));
    if (!SphereInPlanes(view_->planes, 6, centre, radius)) return;
    // Measured at the sphere's nearest point. The floor of 0.1 covers an eye close to or inside
    // the sphere, where the distance would be zero or negative.
    const float h = camera_->HalfExtentAt(std::max(0.1f, glm::length(camera_->position - centre) - radius), 1.0f).y;
    const float size = 2.0f * radius / (2.0f * h);
    if (size > 0.15f) e.occluderSize = size;
}

// Picks the part list by the sphere's share of the view height, measured at its centre. The caller
// makes sure there is at least one level, without which the size minus one below would wrap
// around.
bool SceneGather::ChooseLevel(Entry& e, const MeshRenderer& r) {
    glm::vec3 lo, hi;
    if (!PartsBox(r.parts, lo, hi)) return false;
    const glm::mat4& W = *e.world;
    const glm::vec3 centre(W * glm::vec4((lo + hi) * 0.5f, 1.0f));
    const float radius = glm::length(AbsTimes(W, (hi - lo) * 0.5f));
    const float d = glm::length(camera_->position - centre);
    const float h = camera_->HalfExtentAt(std::max(d, 0.001f), 1.0f).y;
    const float size = 2.0f * radius / (2.0f * h);
    size_t chosen = 0;
    // Walks on while a level's threshold is above the size. With thresholds 0.5 and 0.2, size 0.6
    // keeps the base, 0.3 takes the first level and 0.1 the second.
    for (size_t k = 0; k < r.lods.size() && !(r.lods[k].screen <= size); ++k) chosen = k + 1;
    if (chosen > 0) {
        e.parts = &r.lods[chosen - 1].parts;
        e.lodInView = SphereInPlanes(view_->planes, 6, centre, radius);
    }
    if (r.cast_shadows && r.shadow_lod >= 0) {
        const size_t k = std::min<size_t>(size_t(r.shadow_lod), r.lods.size() - 1);
        // Separate shadow parts are set only when coarser than the chosen level. If the view
        // already uses that level or a later one, its own draws cast the shadow.
        if (k + 1 > chosen) e.shadowParts = &r.lods[k].parts;
    }
    return true;
}

// Builds the entry's draws without an object index, which is known only once the blocks are laid
// out.
void SceneGather::PrepareDraws(Entry& e, const std::vector<MeshPart>& parts, LookupCache& cache) {
    // Everything must already be in the renderer's tables, else the merge does it on its thread.
    // The task remembers its last mesh and material from entity to entity.
    const MeshRenderer& r = *e.renderer;
    for (size_t j = 0; j < parts.size(); ++j) {
        uint8_t& slot = slots_[e.firstSlot + j];
        // Clears what an earlier call left here; a part without a mesh keeps 0 and is skipped by
        // all later steps.
        slot = 0;
        const MeshPart& part = parts[j];
        if (!part.mesh) continue;
        if (part.mesh.get() != cache.mesh) {
            cache.mesh = part.mesh.get();
            cache.gpu = tables_->FindMesh(*part.mesh);
        }
        if (part.material.get() != cache.material) {
            cache.material = part.material.get();
            cache.materialIndex = cache.material ? tables_->FindMaterial(cache.material) : 0;
        }
        const int32_t material = cache.materialIndex;
        // Gives up on the whole entry, not just this part: prepared stays unset, and
        // MergeUnprepared builds all its draws again with lookups that can add to the tables.
        if (!cache.gpu || material < 0) return;
        const GatherMesh& gpu = *cache.gpu;
        Draw& d = prepared_[e.firstSlot + j];
        d = Draw{};
        FillDraw(d, part, gpu, uint32_t(material), r, e.roomHidden, Handle(e.entity), e.staticId, -1);
        d.mirrored = e.mirrored;
        const PartBounds& pb = partBounds_[e.firstSlot + j];
        d.centre = pb.centre;
        d.radius = pb.radius;
        d.half = pb.half;
        d.distance = pb.distance;
        slot = uint8_t(DrawBucket(d, part.material.get(), *part.mesh, gpu, false));
        if (pb.visible && HasTextures(part.material.get())) slot |= kStreamBit;
    }
    e.prepared = 1;
}

// Sets what follows from the part, its material and its renderer. Callers add the object,
// mirroring, bounds and any morph slot.
void SceneGather::FillDraw(Draw& d, const MeshPart& part, const GatherMesh& gpu, uint32_t material,
                           const MeshRenderer& r, bool roomHidden, uint32_t owner, uint32_t staticId,
                           int32_t jointBase) const {
    const Material* m = part.material.get();
    d.material = material;
    d.firstIndex = gpu.firstIndex;
    d.indexCount = gpu.indexCount;
    d.vertexOffset = gpu.vertexOffset;
    d.jointBase = jointBase;
    d.doubleSided = m && m->double_sided;
    d.castsShadow = CastsShadow(r.cast_shadows, m);
    d.cutOut = m && m->camera_cutout > 0.0f;
    d.shadowOnly = (m && m->camera_cutout >= 100000.0f) || roomHidden;
    d.hiddenFromCamera = r.hidden_from_camera && view_->ownView;
    d.fade = FadeCode(r.fade, r.fading_out);
    // Must come after cutOut and fade, which it reads: either one makes the draw masked, whatever
    // the material's alpha mode.
    d.masked = d.cutOut || d.fade != 0 || (m && m->alpha_mode == 1);
    d.glass = m && m->transmission > 0.0f;
    d.owner = owner;
    d.staticId = staticId;
}

// Gives 2 for blended, 3 for clusters, 1 for plain opaque. It reads fields of the draw, so
// FillDraw must have run and the morph slot must be set, or a morphing mesh could end up among the
// clusters.
int SceneGather::DrawBucket(const Draw& d, const Material* m, const Mesh& mesh, const GatherMesh& gpu,
                            bool skinned) const {
    const int blend = BlendsOrTransmits(m) ? 1 : 0;
    if (blend) return 2;
    const bool splatVt = options_.virtualTexture && m && m->splat_map && m->virtual_texture;
    // Whatever rules clusters out falls back to plain opaque. The capacity must cover the base
    // plus the larger cluster count: base 900 with 50 uploaded and 120 in the mesh needs 1020, so
    // a capacity of 1000 refuses it.
    const bool clustered = !splatVt && options_.virtualGeometry && !view_->secondView && options_.meshShading &&
                           !skinned && d.morphSlot < 0 && !d.cutOut && d.fade == 0 && !d.hiddenFromCamera &&
                           !mesh.vg_clusters.empty() && !mesh.vg_indices.empty() && !mesh.dynamic &&
                           !mesh.no_virtual_geometry &&
                           tables_->ClusterCapacity() >=
                               std::max<size_t>(gpu.clusterCount, mesh.vg_clusters.size()) + gpu.clusterBase;
    return clustered ? 3 : 1;
}

void SceneGather::PlanMerge() {
    // In gathering order: each block's first object and records; the entries only the rendering
    // thread can merge make their records into the side lists here.
    sideOpaque_.clear();
    sideBlended_.clear();
    sideClusters_.clear();
    const size_t size = std::max<uint32_t>(grain, 1);
    uint32_t objects = 0, opaqueCount = 0, blendedCount = 0, clusterCount = 0;
    for (size_t k = 0; k < blocks_.size(); ++k) {
        Block& b = blocks_[k];
        // The running totals become the block's offsets: blocks with 3, 0 and 2 objects start at
        // 0, 3 and 3, with 5 in all. The workers can then write without overlap.
        b.object = objects;
        b.firstOpaque = opaqueCount;
        b.firstBlended = blendedCount;
        b.firstCluster = clusterCount;
        if (b.serial) {
            uint32_t object = objects;
            const size_t first = k * size, last = std::min(entries_.size(), first + size);
            for (size_t i = first; i < last; ++i) {
                Entry& e = entries_[i];
                if (!e.inUse) continue;
                if (e.serial) {
                    // Must run before the totals advance below, because only now is it known how
                    // many draws the entry adds.
                    MergeSerial(e, object);
                    b.opaque += e.opaqueCount;
                    b.blended += e.blendedCount;
                    b.clusters += e.clusterCount;
                }
                ++object;
            }
        }
        objects += b.objects;
        opaqueCount += b.opaque;
        blendedCount += b.blended;
        clusterCount += b.clusters;
        stats.culledParts += b.culledParts;
        stats.lodInView += b.lodInView;
    }
    // The lists get their final size before any worker writes, so none of them grows during the
    // parallel fill.
    instances.resize(objects);
    previousInstances.resize(objects);
    opaque.resize(opaqueCount);
    blended.resize(blendedCount);
    clusters.resize(clusterCount);
    lastTotals_ = Block{};
    lastTotals_.objects = objects;
    lastTotals_.opaque = opaqueCount;
    lastTotals_.blended = blendedCount;
    lastTotals_.clusters = clusterCount;
    UsePlacesFor(opaqueCount);
}

void SceneGather::UsePlacesFor(uint32_t opaqueCount) {
    sortKeys_.resize(opaqueCount);
    opaqueRefs_.resize(opaqueCount);
    // Last sort's places and keys can be compared one to one only if the number of opaque draws is
    // the same. Otherwise PlaceOpaque just records references and Sort does the rest.
    compareKeys_ = opaqueCount > 0 && placeOf_.size() == opaqueCount && lastSortKeys_.size() == opaqueCount;
}

// Merges one entry on the calling thread. Its draws lie together in the side lists, remembered as
// start and count, so FillBlock can copy them to their final range.
void SceneGather::MergeSerial(Entry& e, uint32_t object) {
    e.sideOpaque = uint32_t(sideOpaque_.size());
    e.sideBlended = uint32_t(sideBlended_.size());
    e.sideClusters = uint32_t(sideClusters_.size());
    int32_t jointBase = -1, otherJointBase = -1;
    if (e.skin && !e.skin->joints.empty()) MergeSkin(e, jointBase, otherJointBase);
    else if (e.occluderSize > 0.0f && !view_->secondView)
        occluders.push_back(OccluderCandidate{e.occluderSize, e.renderer, object});
    if (e.prepared) {
        const std::vector<MeshPart>& parts = *e.parts;
        for (size_t j = 0; j < parts.size(); ++j) {
            const uint8_t slot = slots_[e.firstSlot + j];
            if (!slot) continue;
            Draw d = prepared_[e.firstSlot + j];
            d.object = object;
            // The coarser shadow draws added below cast instead, so the entity doesn't cast twice.
            if (e.shadowParts) d.castsShadow = 0;
            if (slot & kStreamBit) RequestStreaming(e, parts[j], d, -1.0f);
            const int bucket = BucketOf(slot);
            Append(d, bucket, bucket == 3 ? tables_->FindMesh(*parts[j].mesh) : nullptr, e.roomHidden,
                   e.renderer->sort_bias);
        }
    } else {
        MergeUnprepared(e, object, jointBase, otherJointBase);
    }
    if (e.shadowParts) AddShadowLodDraws(e, object);
    e.opaqueCount = uint32_t(sideOpaque_.size()) - e.sideOpaque;
    e.blendedCount = uint32_t(sideBlended_.size()) - e.sideBlended;
    e.clusterCount = uint32_t(sideClusters_.size()) - e.sideClusters;
}

// Writes the block's part of the final lists. It must walk entries and parts just as they were
// counted, or it would run into the next block's range. Opaque draws can land outside that range,
// but placeOf_ holds each place once, so workers still don't collide.
void SceneGather::FillBlock(size_t block) {
    const size_t size = std::max<uint32_t>(grain, 1);
    const size_t first = block * size, last = std::min(entries_.size(), first + size);
    Block& b = blocks_[block];
    uint32_t object = b.object, op = b.firstOpaque, bl = b.firstBlended, cl = b.firstCluster;
    bool keysDiffer = false;
    for (size_t i = first; i < last; ++i) {
        const Entry& e = entries_[i];
        if (!e.inUse) continue;
        PlaceMatrices(e, object);
        if (e.serial) {
            for (uint32_t n = 0; n < e.opaqueCount; ++n)
                PlaceOpaque(op++, sideOpaque_[e.sideOpaque + n], sideOpaque_[e.sideOpaque + n].object, keysDiffer);
            std::copy_n(sideBlended_.begin() + e.sideBlended, e.blendedCount, blended.begin() + bl);
            std::copy_n(sideClusters_.begin() + e.sideClusters, e.clusterCount, clusters.begin() + cl);
            bl += e.blendedCount;
            cl += e.clusterCount;
        } else {
            const std::vector<MeshPart>& parts = *e.parts;
            for (size_t j = 0; j < parts.size(); ++j) {
                const uint8_t slot = slots_[e.firstSlot + j];
                const Draw& d = prepared_[e.firstSlot + j];
                switch (BucketOf(slot)) {
                case 1:
                    PlaceOpaque(op++, d, object, keysDiffer);
                    break;
                case 2:
                    blended[bl] = d;
                    blended[bl++].object = object;
                    break;
                case 3: {
                    const GatherMesh* gpu = tables_->FindMesh(*parts[j].mesh);
                    // The object index goes into a copy, as the prepared draw is only read here.
                    Draw placed = d;
                    placed.object = object;
                    clusters[cl++] = ClusterOf(placed, gpu ? *gpu : GatherMesh{}, e.roomHidden);
                    break;
                }
                default:
                    break;
                }
            }
        }
        ++object;
    }
    b.keysDiffer = keysDiffer;
}

void SceneGather::PlaceMatrices(const Entry& e, uint32_t object) {
    if (e.skin && !e.skin->joints.empty()) {
        // The joints carry the world transform.
        instances[object] = glm::mat4(1.0f);
        previousInstances[object] = glm::mat4(1.0f);
    } else {
        instances[object] = *e.world;
        previousInstances[object] = previousWorld_[size_t(&e - entries_.data())];
    }
}

inline SceneGather::SortKey SceneGather::KeyOf(const Draw& d) {
    return {uint64_t(d.material) << 32 | uint32_t(d.vertexOffset), uint64_t(d.firstIndex) << 32 | d.indexCount,
            uint8_t(d.mirrored << 2 | (d.jointBase >= 0) << 1 | d.doubleSided)};
}

void SceneGather::PlaceOpaque(uint32_t mergeIndex, const Draw& d, uint32_t object, bool& keysDiffer) {
    // While the keys are last call's, the record goes to the place last call's sort gave it (the
    // sort keeps merge order among equal keys, so a block's records go to a few runs of places).
    // The reference serves the sort when the keys changed.
    opaqueRefs_[mergeIndex] = OpaqueRef{&d, object};
    SortKey& key = sortKeys_[mergeIndex];
    key.a = uint64_t(d.material) << 32 | uint32_t(d.vertexOffset);
    key.b = uint64_t(d.firstIndex) << 32 | d.indexCount;
    // Mirrored is bit 2, skinned bit 1 and double-sided bit 0: a mirrored, double-sided, unskinned
    // draw gives 5. The key is only tested for equality, so just whether there are joints counts,
    // not where they start.
    key.flags = uint8_t(d.mirrored << 2 | (d.jointBase >= 0) << 1 | d.doubleSided);
    if (!compareKeys_) return;
    if (!(key == lastSortKeys_[mergeIndex])) keysDiffer = true;
    // Written even after a key has differed, which does no harm: one differing key anywhere makes
    // Sort rewrite the whole list from the references.
    Draw& placed = opaque[placeOf_[mergeIndex]];
    placed = d;
    placed.object = object;
}

// Runs on the calling thread after the parallel work, so the requests reach the tables one at a
// time. Blocks in which no slot carries the stream bit are passed over without reading their
// entries.
void SceneGather::RequestPreparedStreaming() {
    // Texture detail requests of the prepared draws (the serial entries asked in the merge).
    const size_t size = std::max<uint32_t>(grain, 1);
    for (size_t k = 0; k < blocks_.size(); ++k) {
        if (!blocks_[k].streams) continue;
        for (size_t i = k * size, last = std::min(entries_.size(), i + size); i < last; ++i) {
            const Entry& e = entries_[i];
            if (!e.inUse || e.serial) continue;
            for (size_t j = 0; j < e.parts->size(); ++j)
                if (slots_[e.firstSlot + j] & kStreamBit)
                    RequestStreaming(e, (*e.parts)[j], prepared_[e.firstSlot + j], -1.0f);
        }
    }
}

// Appends the entity's joint matrices, current and previous, to lists that stay parallel. It uses
// member scratch arrays and the shared history, so it must stay on one thread.
void SceneGather::MergeSkin(Entry& e, int32_t& jointBase, int32_t& otherJointBase) {
    const Skin& skin = *e.skin;
    jointBase = int32_t(joints.size());
    std::vector<glm::mat4>& current = currentJoints_;   // kept from call to call, like the history
    current.resize(skin.joints.size());
    for (size_t i = 0; i < skin.joints.size(); ++i) {
        const glm::mat4 inverseBind = i < skin.inverse_bind.size() ? skin.inverse_bind[i] : glm::mat4(1.0f);
        current[i] = scene_->WorldMatrix(skin.joints[i]) * inverseBind;
    }
    SkinHistory& history = skinHistory_[Handle(e.entity)];
    // A history with a different joint count can't be matched up. The current pose then serves as
    // the previous one and the joints count as changed.
    const bool usable = history.joints.size() == current.size();
    const std::vector<glm::mat4>& previous = usable ? history.joints : current;
    e.jointsChanged = !usable;
    for (size_t i = 0; i < current.size() && !e.jointsChanged; ++i) e.jointsChanged = !SameMatrix(current[i], previous[i]);
    joints.insert(joints.end(), current.begin(), current.end());
    const float blur = e.renderer->motion_blur;
    for (size_t i = 0; i < current.size(); ++i)
        previousJoints.push_back(blur != 1.0f ? current[i] + (previous[i] - current[i]) * blur : previous[i]);
    if (hideBones_) {
        std::vector<glm::mat4>& hidden = hiddenJoints_;
        hidden.assign(current.begin(), current.end());
        if (HideCameraBoneJoints(scene_->registry, skin, hidden)) {
            // The lists now hold two poses and the draw's main base moves to the one with hidden
            // bones. With 100 joints before and a skin of 50, the full pose starts at 100 and the
            // hidden one at 150.
            otherJointBase = jointBase;
            jointBase = int32_t(joints.size());
            joints.insert(joints.end(), hidden.begin(), hidden.end());
            previousJoints.insert(previousJoints.end(), hidden.begin(), hidden.end());
        }
    }
    // Must come last, since previous may refer to this very array and is read up to here.
    history.joints.assign(current.begin(), current.end());
    e.jointsComputed = true;
    // A rig mirrors as a whole (its armature scaled by -1): the first joint tells.
    e.mirrored = !current.empty() && Mirrors(current[0]);
}

// Builds draws on the calling thread, where meshes and materials can be added to the tables and
// records appended to the morph list.
void SceneGather::MergeUnprepared(Entry& e, uint32_t object, int32_t jointBase, int32_t otherJointBase) {
    const MeshRenderer& r = *e.renderer;
    const std::vector<MeshPart>& parts = e.parts ? *e.parts : r.parts;
    for (size_t j = 0; j < parts.size(); ++j) {
        const MeshPart& part = parts[j];
        if (!part.mesh) continue;
        if (part.mesh.get() != lastMesh_) {
            lastMesh_ = part.mesh.get();
            lastGpu_ = tables_->MeshFor(part.mesh);
            lastDensity_ = -1.0f;
        }
        if (!lastGpu_) continue;
        const GatherMesh gpu = *lastGpu_;
        // A null material is looked up each time, because null is also what lastMaterial_ holds
        // before anything has been looked up.
        if (!part.material || part.material.get() != lastMaterial_) {
            lastMaterial_ = part.material.get();
            lastMaterialIndex_ = tables_->MaterialIndex(part.material);
        }
        Draw d;
        d.object = object;
        FillDraw(d, part, gpu, lastMaterialIndex_, r, e.roomHidden, Handle(e.entity), e.staticId, jointBase);
        d.mirrored = e.mirrored;
        d.otherJointBase = otherJointBase;
        if (e.shadowParts) d.castsShadow = 0;
        const Mesh& mesh = *part.mesh;
        if (e.morph && mesh.morph_target_count > 0 && gpu.deltaBase >= 0) {
            int keys[kMaxMorphKeys];
            float weights[kMaxMorphKeys];
            const int n = StrongestMorphWeights(*e.morph, mesh.morph_target_count, keys, weights);
            if (n > 0) {
                MorphRecord record;
                record.count = uint32_t(n);
                record.deltaBase = uint32_t(gpu.deltaBase);
                record.vertexOffset = gpu.vertexOffset;
                // Each key packs its index in the low 16 bits and its weight as a half float in
                // the high 16: key 3 at weight 1.0 becomes 0x3C000003.
                for (int k = 0; k < n; ++k)
                    record.keys[k] = (uint32_t(keys[k]) & 0xFFFFu) | (uint32_t(glm::packHalf1x16(weights[k])) << 16);
                d.morphSlot = int32_t(morphs.size());
                morphs.push_back(record);
            }
        } else if (e.deforming && gpu.deformingBase >= 0) {
            MorphRecord record;
            // Only the top bit is set, which sets this record apart from one with shape keys,
            // whose count is their number.
            record.count = 0x80000000u;
            record.deltaBase = uint32_t(gpu.deformingBase);
            record.vertexOffset = gpu.vertexOffset;
            d.morphSlot = int32_t(morphs.size());
            morphs.push_back(record);
        }
        bool visible = false;
        if (e.skin) {
            SkinnedBounds(e, mesh, jointBase, d);
            visible = SphereVisible(d.centre, d.radius);
        } else {
            const PartBounds& pb = partBounds_[e.firstSlot + j];
            d.centre = pb.centre;
            d.radius = pb.radius;
            d.half = pb.half;
            d.distance = pb.distance;
            visible = pb.visible;
        }
        if (visible && HasTextures(part.material.get())) {
            if (lastDensity_ < 0.0f) lastDensity_ = e.skin ? 0.0f : tables_->UvDensity(mesh);
            RequestStreaming(e, part, d, lastDensity_);
        }
        Append(d, DrawBucket(d, part.material.get(), mesh, gpu, e.skin != nullptr), &gpu, e.roomHidden, r.sort_bias);
    }
}

// Bounds a posed mesh without visiting its vertices: the box centre is carried by each joint, and
// the sphere covers those points plus the largest joint scale times the box's half diagonal.
// Points at y 0 and 4, scale 1 and half diagonal 0.5 give radius 2.5, padded to 2.8.
void SceneGather::SkinnedBounds(const Entry& e, const Mesh& mesh, int32_t jointBase, Draw& d) const {
    const glm::vec3 lc = MeshBoxValid(mesh) ? (mesh.bounds_min + mesh.bounds_max) * 0.5f : glm::vec3(0.0f);
    const glm::vec3 lh = MeshBoxValid(mesh) ? (mesh.bounds_max - mesh.bounds_min) * 0.5f : glm::vec3(0.0f);
    if (!e.jointsComputed || jointBase < 0) {
        const WorldBox box = MeshWorldBox(*e.world, mesh, camera_->position);
        d.centre = box.centre;
        d.half = box.half;
        d.radius = 1000000000.0f;   // always visible
        d.distance = box.distance;
        return;
    }
    // The history was stored under the first joint base; the joints are the entity's own.
    const size_t count = e.skin->joints.size();
    // Uses the full pose when there is a second one, so hidden bones don't shape the bounds. The
    // caller must have set otherJointBase on the draw already.
    const size_t base = size_t(d.otherJointBase >= 0 ? d.otherJointBase : jointBase);
    glm::vec3 lo(std::numeric_limits<float>::max()), hi(-std::numeric_limits<float>::max());
    float scale = 0.0f;
    for (size_t k = 0; k < count && base + k < joints.size(); ++k) {
        const glm::mat4& J = joints[base + k];
        const glm::vec3 p(J * glm::vec4(lc, 1.0f));
        lo = glm::min(lo, p);
        hi = glm::max(hi, p);
        for (int c = 0; c < 3; ++c) scale = std::max(scale, glm::length(glm::vec3(J[c])));
    }
    const float radius = scale * glm::length(lh) + glm::length(hi - lo) * 0.5f;
    d.skinnedCentre = (lo + hi) * 0.5f;
    d.skinnedRadius = radius;
    d.centre = d.skinnedCentre;
    d.radius = radius * 1.1f + 0.05f;
    d.half = glm::vec3(d.radius);
    d.distance = glm::length(d.centre - camera_->position);
    d.jointsChanged = e.jointsChanged;
}

// Asks for detail as texels per screen pixel, taken at the sphere's nearest point so the closest
// surface decides. A mean scale of 2, density 0.5 and 0.01 world units per pixel give 100. A
// negative density means it still has to be looked up.
void SceneGather::RequestStreaming(const Entry& e, const MeshPart& part, const Draw& d, float density) {
    if (!part.material || !part.mesh) return;
    if (density < 0.0f) density = tables_->UvDensity(*part.mesh);
    const glm::mat4& W = *e.world;
    const float s = (glm::length(glm::vec3(W[0])) + glm::length(glm::vec3(W[1])) + glm::length(glm::vec3(W[2]))) / 3.0f;
    const float p = ViewHeightAt(*camera_, std::max(0.05f, d.distance - d.radius)) / std::max(1.0f, view_->renderHeight);
    tables_->RequestTextureDetail(*part.material, density > 0.0f && p > 0.0f ? s * density / p : kFarRequest);
}

// A cluster draw whose mesh record is null falls through to the opaque list, so it is still drawn.
void SceneGather::Append(const Draw& d, int bucket, const GatherMesh* gpu, bool roomHidden, float sortBias) {
    if (bucket == 3 && gpu) {
        sideClusters_.push_back(ClusterOf(d, *gpu, roomHidden));
    } else if (bucket == 2) {
        // A blended draw sorts by its distance less its renderer's bias (a liquid film over glass).
        sideBlended_.push_back(d);
        sideBlended_.back().distance -= sortBias;
    } else {
        sideOpaque_.push_back(d);
    }
}

// Adds the coarser level as draws that only cast shadows, sharing the entity's object index and so
// its matrix. They go straight to the opaque list, even if the mesh has clusters, and blending
// parts cast nothing here.
void SceneGather::AddShadowLodDraws(const Entry& e, uint32_t object) {
    const MeshRenderer& r = *e.renderer;
    const glm::mat4& W = *e.world;
    for (const MeshPart& part : *e.shadowParts) {
        if (!part.mesh || BlendsOrTransmits(part.material.get())) continue;
        const GatherMesh* gpu = tables_->MeshFor(part.mesh);
        if (!gpu) continue;
        const uint32_t material = tables_->MaterialIndex(part.material);
        Draw d;
        FillDraw(d, part, *gpu, material, r, e.roomHidden, Handle(e.entity), e.staticId, -1);
        d.mirrored = e.mirrored;
        d.object = object;
        // Clears the fade that FillDraw took from the renderer, so the shadow stays whole while
        // the entity fades.
        d.fade = 0;
        d.castsShadow = 1;
        d.shadowOnly = 1;
        const WorldBox box = MeshWorldBox(W, *part.mesh, camera_->position);
        d.centre = box.centre;
        d.half = box.half;
        d.radius = box.radius;
        d.distance = box.distance;
        sideOpaque_.push_back(d);
    }
}

void SceneGather::Sort() {
    // A still level merges the same sequence of sort keys every frame: the draws are then already
    // at last call's sorted places, and only a changed sequence pays for a sort and a copy of
    // every draw to its new place (in parallel, reading where they lie, writing in order).
    bool keysDiffer = !compareKeys_;
    for (const Block& b : blocks_) keysDiffer |= b.keysDiffer != 0;
    if (keysDiffer) {
        order_.resize(opaqueRefs_.size());
        for (size_t i = 0; i < order_.size(); ++i) order_[i] = uint32_t(i);
        // Sorts indices rather than draws. The index breaks ties, which keeps merge order among
        // equal draws and makes the result the same every time for the same input.
        std::sort(order_.begin(), order_.end(), [&](uint32_t a, uint32_t b) {
            const Draw &x = *opaqueRefs_[a].draw, &y = *opaqueRefs_[b].draw;
            return DrawBefore(x, y) || (!DrawBefore(y, x) && a < b);
        });
        placeOf_.resize(order_.size());
        // The inverse of the order: if order_ is {2, 0, 1}, placeOf_ is {1, 2, 0}. PlaceOpaque
        // uses it next call to go from merge index to sorted place.
        for (size_t i = 0; i < order_.size(); ++i) placeOf_[order_[i]] = uint32_t(i);
        // This call's keys become the ones to compare with. When no key differed both arrays are
        // equal, so the swap is needed only here.
        std::swap(sortKeys_, lastSortKeys_);
        constexpr uint64_t kCopyGrain = 1024;
        JobPool::ParallelFor(order_.size(), kCopyGrain, [&](uint64_t a, uint64_t b) {
            for (uint64_t i = a; i < b; ++i) {
                // The sources lie outside the opaque list, so writing one place can't spoil a draw
                // that another worker has yet to read.
                const OpaqueRef& ref = opaqueRefs_[order_[i]];
                Draw& d = opaque[i];
                d = *ref.draw;
                d.object = ref.object;
            }
        });
    }
    // Farthest first, so nearer surfaces blend over those behind them.
    const auto farther = [](const Draw& a, const Draw& b) { return a.distance > b.distance; };
    if (!std::is_sorted(blended.begin(), blended.end(), farther)) std::sort(blended.begin(), blended.end(), farther);
}

// Rasterizes the largest occluders into a small buffer and flags the draws whose boxes are hidden
// behind them. Draws are flagged, not removed, so they stay available to passes other than the
// main view.
void SceneGather::CullOccluded() {
    const auto start = std::chrono::steady_clock::now();
    int32_t drawn = 0, triangles = 0;
    std::atomic<int32_t> culled{0};
    std::atomic<int64_t> culledTriangles{0};
    if (!occluders.empty()) {
        // At most 48 occluders are drawn, the largest on screen first, which bounds the cost
        // however many candidates there are.
        const size_t n = std::min<size_t>(occluders.size(), 48);
        std::partial_sort(occluders.begin(), occluders.begin() + std::ptrdiff_t(n), occluders.end(),
                          [](const OccluderCandidate& a, const OccluderCandidate& b) { return a.size > b.size; });
        occlusionBuffer.Begin(view_->viewProj);
        for (size_t c = 0; c < n; ++c) {
            const MeshRenderer& r = *occluders[c].renderer;
            const std::vector<MeshPart>& parts = r.lods.empty() ? r.parts : r.lods.back().parts;
            bool any = false;
            for (const MeshPart& part : parts) {
                // Meshes with more than 12288 indices, that is 4096 triangles, are too costly to
                // rasterize here and hide nothing.
                if (!part.mesh || part.mesh->indices.size() > 0x3000) continue;
                // What can be seen through must not hide anything, so only plain opaque materials
                // count. A part without a material counts as opaque.
                if (part.material && (part.material->alpha_mode != 0 || part.material->transmission > 0.0f)) continue;
                triangles += occlusionBuffer.Rasterize(*part.mesh, instances[occluders[c].object]);
                // A broken mesh is refused; its draws are still tested and drawn.
                any = any || !occlusionBuffer.Refused();
            }
            if (any) ++drawn;
        }
    }
    stats.occludersDrawn = drawn;
    stats.occluderTriangles = triangles;
    const auto since = [&start] {
        // A steady clock never runs back; should it, the span counts 0 ms.
        return std::max(0.0f, std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - start).count());
    };
    stats.occlusionRasterMs = since();
    // Without a single drawn occluder nothing can be hidden, so the tests are skipped altogether.
    if (drawn > 0) {
        occlusionBuffer.BuildLevels();
        const OcclusionBuffer& buffer = occlusionBuffer;
        const glm::vec4* planes = view_->planes;
        JobPool::ParallelFor(opaque.size(), 256, [&](uint64_t a, uint64_t b) {
            int32_t count = 0;
            int64_t tris = 0;
            for (uint64_t i = a; i < b; ++i) {
                Draw& d = opaque[i];
                // Skinned and morphing draws are left visible. Draws outside the view are not
                // tested, so the counts hold only what the occluders hid.
                if (d.jointBase >= 0 || d.morphSlot >= 0 || !SphereInPlanes(planes, 6, d.centre, d.radius)) continue;
                if (buffer.TestBox(d.centre, d.half)) continue;
                d.culled = 1;
                ++count;
                tris += d.indexCount / 3;
            }
            culled.fetch_add(count, std::memory_order_relaxed);
            culledTriangles.fetch_add(tris, std::memory_order_relaxed);
        });
        for (ClusterDraw& c : clusters) {
            // A cluster draw carries a centre and radius but no half sizes, so a cube around its
            // sphere is tested. The cube is never smaller than the sphere, which errs towards
            // drawing.
            if (!SphereInPlanes(planes, 6, c.centre, c.radius) || buffer.TestBox(c.centre, glm::vec3(c.radius))) continue;
            c.hiddenInView = 1;
            culled.fetch_add(1, std::memory_order_relaxed);
        }
    }
    stats.occlusionCulled = culled.load();
    stats.occlusionCulledTriangles = culledTriangles.load();
    stats.occlusionMs = since();
    // Feeds the governor what rasterizing cost and what it saved; ShouldRun in Start decides from
    // this whether a later call culls at all.
    if (options_.occlusionAuto)
        occlusionGovernor.Update(occluders.empty() ? 0.0f : stats.occlusionRasterMs, stats.occlusionCulledTriangles,
                                 stats.occlusionCulled);
}

// Selects from the sorted draws what a mirror's view can show, leaving out the mirror itself,
// shadow-only draws, and whatever lies outside the planes or wholly behind the glass. The mirror
// is given by entity index, so the owner's handle is masked to match.
std::vector<Draw> MirrorDrawList(const std::vector<Draw>& draws, uint32_t mirrorIndex, const glm::vec4 (&planes)[6],
                                 const glm::vec4& mirrorPlane) {
    std::vector<Draw> kept;
    for (const Draw& d : draws) {
        if ((d.owner & 0xFFFFFu) == mirrorIndex || d.shadowOnly) continue;
        if (!SphereInPlanes(planes, 6, d.centre, d.radius)) continue;
        if (glm::dot(glm::vec3(mirrorPlane), d.centre) + mirrorPlane.w < -d.radius) continue;
        kept.push_back(d);
        // The reflection shows the full pose, including bones hidden from the camera. Both bases
        // are zero or more, so the draw still sorts among the skinned ones.
        if (d.otherJointBase >= 0) kept.back().jointBase = d.otherJointBase;
    }
    return kept;
}

// Reflects points through a plane with a unit normal. For (0, 1, 0, -2), the plane y = 2, a point
// at y = 5 goes to -5 + 4 = -1, as far below the plane as it was above.
glm::mat4 MirrorReflection(const glm::vec4& plane) {
    const glm::vec3 n(plane);
    glm::mat4 reflect(glm::mat3(1.0f) - 2.0f * glm::outerProduct(n, n));
    reflect[3] = glm::vec4(-2.0f * plane.w * n, 1.0f);
    return reflect;
}

// Takes the mirror in view whose centre is nearest to the eye and stores its index, plane and
// materials. Run has set the index to -1 and emptied the materials, which is the result when none
// qualifies.
void SceneGather::ChooseMirror() {
    const Registry& reg = scene_->registry;
    auto mirrors = reg.view<Mirror, WorldTransform, MeshRenderer>();
    float best = std::numeric_limits<float>::max();
    for (entt::entity e : mirrors) {
        const MeshRenderer& r = mirrors.get<MeshRenderer>(e);
        if (!r.visible || r.hidden || r.parts.empty()) continue;
        glm::vec3 lo, hi;
        if (!PartsBox(r.parts, lo, hi)) continue;
        const glm::mat4& W = mirrors.get<WorldTransform>(e).world;
        const glm::vec3 centre(W * glm::vec4((lo + hi) * 0.5f, 1.0f));
        const float radius = glm::length(AbsTimes(W, (hi - lo) * 0.5f));
        if (!SphereInPlanes(view_->planes, 6, centre, radius)) continue;
        const Mirror& m = mirrors.get<Mirror>(e);
        // The inverse transpose keeps the normal perpendicular to the surface under uneven
        // scaling. A result of length zero can't be normalized and drops the mirror.
        glm::vec3 normal = glm::transpose(glm::inverse(glm::mat3(W))) * m.normal;
        if (glm::length(normal) <= 0.0f) continue;
        normal = glm::normalize(normal);
        const glm::vec3 p(W * glm::vec4(m.point, 1.0f));
        // Turns the normal to the eye's side, so a mirror works from both sides and MirrorDrawList
        // drops what is behind it as seen from the camera.
        if (glm::dot(camera_->position - p, normal) < 0.0f) normal = -normal;
        const float d = glm::length(camera_->position - centre);
        if (d >= best) continue;
        best = d;
        mirror = int32_t(IndexOf(e));
        // The plane gives signed distance: normal (0, 0, 1) through z = 3 has w = -3, so an eye at
        // z = 5 is at +2.
        mirrorPlane = glm::vec4(normal, -glm::dot(normal, p));
        // A nearer mirror replaces an earlier find, so its materials must go first. The pointers
        // are borrowed from the renderer's parts and may be null.
        mirrorMaterials.clear();
        for (const MeshPart& part : r.parts) mirrorMaterials.push_back(part.material.get());
    }
}

} // namespace kx::vk
