/*
 * Turns the scene's mesh renderers into draw lists. Gather fills one scratch entry for each
 * renderer in parallel, then compares keys with the last frame: if they match, only moved
 * transforms are rewritten, otherwise items, batches and instances are built again. CullItemsRange
 * then writes into each item a mask of the views that see it, and the list builders select items
 * by that mask or by their own tests. All lists append to the same view arrays and hold only
 * ranges into them, so clearing those arrays ends every list built before.
 */
#include "render/GlDrawList.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "base/JobPool.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "scene/Camera.h"
#include "scene/components/Characters.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "scene/NodeExtras.h"
#include "scene/Rooms.h"
#include "scene/Scene.h"

namespace kx {

namespace {

// Frames a transform must stay the same before its slot is given a settle serial.
constexpr uint32_t kSettleFrames = 30;

uint64_t PointerBits(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

// The low 20 bits of an entity are its index; the rest is the version that changes when the index
// is used again. History slots are found by index alone, so users of a slot must compare the whole
// handle as well.
uint32_t EntityIndex(entt::entity e) { return static_cast<uint32_t>(entt::to_integral(e)) & 0xFFFFFu; }

// Height of the view in world units at a distance. An orthographic view has the same height
// everywhere, so distance doesn't affect the level of detail there.
float ViewHeightAt(const Camera& camera, float distance) {
    if (camera.orthographic) return camera.ortho_height;
    return 2.0f * camera.HalfExtentAt(distance, 1.0f).y;
}

// Half size of the upright box around a transformed box. The absolute values stop opposite signs
// from cancelling: half sizes (3, 1, 1) turned 90 degrees about z give (1, 3, 1). The translation
// is not applied.
glm::vec3 AbsTimes(const glm::mat4& m, const glm::vec3& h) {
    glm::vec3 out(0.0f);
    for (int r = 0; r < 3; ++r)
        out[r] = std::fabs(m[0][r]) * h.x + std::fabs(m[1][r]) * h.y + std::fabs(m[2][r]) * h.z;
    return out;
}

bool PartOpaque(const MeshPart& p) { return !BlendsOrTransmits(p.material.get()); }

} // namespace

// Shrinks every joint that is, or hangs below, a bone marked CameraHiddenBone, and returns whether
// there was one. The joints must already include the inverse bind matrices and be in world space,
// because they are scaled about a world position.
bool HideCameraBoneJoints(const Registry& registry, const Skin& skin, std::vector<glm::mat4>& joints) {
    const Registry* reg = &registry;
    bool changed = false;
    const size_t n = std::min(skin.joints.size(), joints.size());
    for (size_t k = 0; k < n; ++k) {
        entt::entity at = skin.joints[k];
        // Climbs from the joint to the nearest marked bone. Running out of parents makes the
        // entity null and ends the loop; the limit of 64 steps ends it even if the parents form a
        // ring.
        for (int depth = 0; depth < 64 && reg->valid(at); ++depth) {
            if (reg->all_of<CameraHiddenBone>(at)) break;
            const Parent* parent = reg->try_get<Parent>(at);
            at = parent ? parent->parent : entt::entity{entt::null};
        }
        if (!reg->valid(at) || !reg->all_of<CameraHiddenBone>(at)) continue;
        const WorldTransform* w = reg->try_get<WorldTransform>(at);
        // The whole chain shrinks towards the marked bone's position, so fingers below a hidden
        // hand gather at the hand and not each at its own joint.
        const glm::vec3 p = w ? glm::vec3(w->world[3]) : glm::vec3(joints[k][3]);
        // Moves the bone to the origin, scales by 0.001 and moves back: a vertex 2 units from the
        // bone ends 0.002 from it.
        joints[k] = glm::translate(glm::mat4(1.0f), p) * glm::scale(glm::mat4(1.0f), glm::vec3(0.001f)) *
                    glm::translate(glm::mat4(1.0f), -p) * joints[k];
        changed = true;
    }
    return changed;
}

// True when the box lies wholly behind the plane. With plane (1, 0, 0, 0) and a half width of 2, a
// centre at x = -3 is outside, since -2 > -3, and one at x = -1 is not. A box that just touches
// the plane counts as not outside.
bool BoxOutsidePlane(const glm::vec4& n, const glm::vec3& c, const glm::vec3& h) {
    return -(std::fabs(n.x) * h.x + std::fabs(n.y) * h.y + std::fabs(n.z) * h.z) > n.x * c.x + n.y * c.y + n.z * c.z + n.w;
}

// True unless some plane has the whole box behind it. A box near a corner can pass while lying
// outside the frustum, which costs a needless draw but never loses a visible one.
bool BoxInsidePlanes(const glm::vec4 planes[6], const glm::vec3& c, const glm::vec3& h) {
    for (int i = 0; i < 6; ++i)
        if (BoxOutsidePlane(planes[i], c, h)) return false;
    return true;
}

// Takes the six planes from the rows of a view-projection matrix, pointing inwards: left, right,
// bottom, top, near, far. The near plane is r3 + r2 because OpenGL's clip depth runs from -w to w.
void FrustumPlanes(const glm::mat4& m, glm::vec4 out[6]) {
    const glm::vec4 r0(m[0][0], m[1][0], m[2][0], m[3][0]);
    const glm::vec4 r1(m[0][1], m[1][1], m[2][1], m[3][1]);
    const glm::vec4 r2(m[0][2], m[1][2], m[2][2], m[3][2]);
    const glm::vec4 r3(m[0][3], m[1][3], m[2][3], m[3][3]);
    out[0] = r3 + r0;
    out[1] = r3 - r0;
    out[2] = r3 + r1;
    out[3] = r3 - r1;
    out[4] = r3 + r2;
    out[5] = r3 - r2;
    for (int i = 0; i < 6; ++i) {
        // Unit normals make the plane's result a distance in world units, which the sweep test in
        // CullItemsRange compares with a radius. A plane without a normal is left as it is, to
        // avoid dividing by zero.
        const float len = glm::length(glm::vec3(out[i]));
        if (len > 0.0f) out[i] /= len;
    }
}

bool MovedByWaves(const Material* material) {
    return material && static_cast<int>(material->motion.x + 0.5f) == MotionOcean;
}

// One such part is enough to keep the whole item out of the shared pre-pass list; NeedsOwnPrepass
// then reports it.
bool HasGpuMotionPart(const DrawItem& item) {
    if (!item.parts) return false;
    for (const MeshPart& p : *item.parts) {
        if (!p.material) continue;
        const int kind = static_cast<int>(p.material->motion.x);
        if (kind == MotionOcean || kind == MotionBend) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Gathering

glm::mat4 DrawGather::PreviousTransform(entt::entity e, const glm::mat4& world, bool forced) {
    // Returns last frame's matrix and stores this one. It must run once a frame for each entity: a
    // second call would find h.frame equal to the frame and return the current matrix, which means
    // no motion. Different entities may be handled on different threads, as each touches its own
    // slot.
    const uint32_t handle = static_cast<uint32_t>(entt::to_integral(e));
    const uint32_t index = EntityIndex(e);
    if (index >= history.size()) return world;
    TransformSlot& h = history[index];
    // The slot belonged to another entity that had the same index. Starting from a zero matrix
    // keeps the newcomer from inheriting its motion.
    if (h.entity != handle) h = TransformSlot{handle, glm::mat4(0.0f), 0, 0, 0};
    if (no_history) return world;
    // The stored matrix is last frame's only if it was written in the frame before: written in 9
    // it serves 10, but not 11. The copy is made before the slot is overwritten below.
    const glm::mat4 result = (h.frame + 1 == frame) ? h.matrix : world;
    h.frame = frame;
    bool differs = forced;
    for (int c = 0; c < 4 && !differs; ++c)
        for (int r = 0; r < 4; ++r)
            if (!(world[c][r] == h.matrix[c][r])) {
                differs = true;
                break;
            }
    if (differs) {
        h.matrix = world;
        h.unchanged = 0;
    } else if (h.unchanged < kSettleFrames) {
        // The serial is handed out once, on the frame that reaches 30; the counter then stays
        // there until the next move. The addition is atomic because gathering threads share the
        // counter.
        if (++h.unchanged == kSettleFrames) h.settle_serial = serial_counter.fetch_add(1) + 1;
    }
    return result;
}

// Null for an index beyond the history and for a slot that belongs to an earlier user of the
// index.
const TransformSlot* DrawGather::HistoryOf(entt::entity e) const {
    const uint32_t index = EntityIndex(e);
    if (index >= history.size()) return nullptr;
    const TransformSlot& h = history[index];
    return h.entity == static_cast<uint32_t>(entt::to_integral(e)) ? &h : nullptr;
}

// Fills the scratch entries of one range. It runs on several threads at once, so it may write only
// entry i of each array and the entity's own history slot.
void DrawGather::GatherRange(size_t first, size_t end, const Scene& scene, const Camera& camera) {
    const Registry& reg = scene.registry;
    for (size_t i = first; i < end; ++i) {
        const Gathered& g = gathered_[i];
        const entt::entity e = g.entity;
        const WorldTransform& T = *g.world;
        const MeshRenderer& R = *g.renderer;
        const Skin* skin = reg.try_get<Skin>(e);
        const bool skinned = skin != nullptr;
        const bool deforming = skinned || reg.all_of<MorphWeights>(e);
        glm::mat4 P = PreviousTransform(e, T.world, deforming);
        const float m = R.motion_blur;
        // Scales the motion by moving the previous matrix towards the current one: 0 gives no
        // motion, 0.5 half of it, and 1 skips the arithmetic.
        if (m != 1.0f) P = T.world + (P - T.world) * m;
        scratch_previous_[i] = P;
        const TransformSlot* slot = HistoryOf(e);
        // An object that stops still needs one more update. On the first still frame its previous
        // matrix becomes equal to the current one and must be written; unchanged is then 1. From
        // the second still frame on, both stored matrices are right and it can be left alone.
        moving_[i] = deforming || !slot || slot->unchanged < 2;

        DrawItem& item = scratch_[i];
        // An excluded renderer keeps a bare key holding only its entity. Hiding or showing it
        // therefore changes the key and forces the lists to be built again.
        item = DrawItem{};
        DrawKey& key = keys_[i];
        key = DrawKey{e, nullptr, 0, 0};
        const bool included = R.visible && !R.hidden && R.fade > 0.0f && !reg.all_of<Template>(e);
        if (!included) continue;
        item.included = true;
        item.entity = e;
        item.world = &T;
        item.renderer = &R;
        item.parts = &R.parts;
        item.hidden_from_main = R.hidden_from_camera && hide_camera_bones;
        item.lod = 0;
        const glm::vec3 pos(T.world[3]);
        const glm::vec3 toCam = pos - camera.position;
        item.distance2 = glm::dot(toCam, toCam);
        float f = R.fade;
        // Fades of 0.999 and more count as whole, so such an item can be batched. The sign carries
        // the direction: 0.4 on the way out is stored as -0.4, which also differs from 1 and keeps
        // the item single.
        if (f >= 0.999f) f = 1.0f;
        else if (R.fading_out) f = -f;
        item.fade = f;
        // A negative determinant means the transform mirrors, which reverses the triangles'
        // winding.
        item.mirrored = glm::determinant(glm::mat3(T.world)) < 0.0f;
        // A character's tinted mesh is drawn on its own, with its tint.
        const SurfaceTint* tint = reg.try_get<SurfaceTint>(e);
        item.singly = deforming || f != 1.0f || (tint && tint->on > 0.5f);
        bool cutout = false, blended = false, caster = false;
        for (const MeshPart& p : R.parts) {
            if (p.material && p.material->camera_cutout > 0.0f) cutout = true;
            if (BlendsOrTransmits(p.material.get())) blended = true;
            if (CastsShadow(R.cast_shadows, p.material.get()) && !MovedByWaves(p.material.get())) caster = true;
        }
        // A thing all of glass or blended surfaces is in no shadow list, nor the ocean: the depth
        // program can't move its grid with the waves, and the flat grid in the cascades would
        // shadow every trough below it.
        item.casts_shadows = caster;
        item.needs_own_pass = f != 1.0f || cutout;
        item.has_blended = blended;

        // The box starts inside out, so without a mesh it stays so and fails the test for a box
        // below. bounds_valid is then not set, and culling keeps the item.
        glm::vec3 lo(1e30f), hi(-1e30f);
        for (const MeshPart& p : R.parts) {
            if (!p.mesh) continue;
            lo = glm::min(lo, p.mesh->bounds_min);
            hi = glm::max(hi, p.mesh->bounds_max);
        }
        const bool empty = !(lo.x <= hi.x && lo.y <= hi.y && lo.z <= hi.z);
        if (!empty) {
            const glm::vec3 lc = (lo + hi) * 0.5f, lh = (hi - lo) * 0.5f;
            if (skinned && !skin->joints.empty()) {
                // The same limit as the joints that are drawn.
                const size_t n = std::min<size_t>(128, skin->joints.size());
                glm::vec3 plo(1e30f), phi(-1e30f);
                float smax = 0.0f;
                for (size_t k = 0; k < n; ++k) {
                    glm::mat4 J(1.0f);
                    const entt::entity je = skin->joints[k];
                    if (reg.valid(je))
                        if (const WorldTransform* jw = reg.try_get<WorldTransform>(je)) J = jw->world;
                    if (k < skin->inverse_bind.size()) J = J * skin->inverse_bind[k];
                    // A skin's joints carry its world transform: they say whether it mirrors.
                    if (k == 0) item.mirrored = glm::determinant(glm::mat3(J)) < 0.0f;
                    // Puts the mesh's centre where each joint would carry it. The box around those
                    // points, together with the largest axis scale, gives a bound without visiting
                    // any vertex.
                    const glm::vec3 p(J * glm::vec4(lc, 1.0f));
                    plo = glm::min(plo, p);
                    phi = glm::max(phi, p);
                    for (int c = 0; c < 3; ++c) smax = std::max(smax, glm::length(glm::vec3(J[c])));
                }
                // The scaled half diagonal plus half the spread of the centres, with 10 percent
                // and 0.05 to spare. A half diagonal of 1, scale 1 and a spread of 2 give (1 + 1)
                // * 1.1 + 0.05 = 2.25, used as a cube's half size.
                const float r = (glm::length(lh) * smax + glm::length(phi - plo) * 0.5f) * 1.1f + 0.05f;
                item.centre = (plo + phi) * 0.5f;
                item.half = glm::vec3(r);
                item.bounds_valid = true;
            } else if (!skinned) {
                item.centre = glm::vec3(T.world * glm::vec4(lc, 1.0f));
                item.half = AbsTimes(T.world, lh);
                item.bounds_valid = true;
                // Deforming meshes always keep their full parts.
                if (lods && !deforming && !R.lods.empty()) {
                    const float radius = glm::length(item.half);
                    const float d = std::max(0.001f, glm::length(item.centre - camera.position));
                    // With a bias of 1, lod_scale_ is 2 and this is the share of the view's height
                    // the bounding sphere covers: radius 1 in a view 10 high gives 0.2. A larger
                    // bias shrinks the figure and brings the coarser levels in sooner.
                    const float screen = radius * lod_scale_ / ViewHeightAt(camera, d);
                    // Relies on the thresholds falling from level to level. With 0.5, 0.25 and 0.1
                    // and a screen size of 0.2, the first two are passed and the item ends with
                    // lod 2 and the parts of lods[1]; lod 0 means the full mesh.
                    for (size_t k = 0; k < R.lods.size() && R.lods[k].screen > screen; ++k) {
                        item.parts = &R.lods[k].parts;
                        item.lod = static_cast<uint8_t>(k + 1);
                    }
                    if (R.shadow_lod >= 0 && item.casts_shadows) {
                        // The shadow level is clamped to the last one there is. It is used only if
                        // it is coarser than what the camera sees: with shadow_lod 1, an item at
                        // lod 0 or 1 gets the shadow parts of lods[1], while one at lod 2 casts
                        // with its own.
                        const int mm = std::min<int>(static_cast<int>(R.lods.size()) - 1, R.shadow_lod);
                        if (item.lod < mm + 1) item.shadow_parts = &R.lods[static_cast<size_t>(mm)].parts;
                    }
                }
            }
        }

        key.parts = item.parts;
        // The key covers what decides the batches: parts, shadow parts, meshes, materials,
        // blending and how the item is drawn. Transforms are left out on purpose, so that movement
        // alone doesn't rebuild the lists. Anything new that affects batching has to go into the
        // key, or stale batches will be kept.
        uint64_t hash = PointerBits(item.shadow_parts) * 0xd6e8feb86659fd93ull;
        // Mirrored adds 8, blended 4, and the last two bits are 3 for a single draw or 1 for a
        // batched one. An included item is therefore never 0, the value of an excluded one; a
        // mirrored batched item has 9.
        key.flags = static_cast<uint8_t>((item.mirrored ? 8 : 0) + (item.has_blended ? 4 : 0) + (item.singly ? 3 : 1));
        for (const MeshPart& p : *item.parts) {
            const uint64_t gval = PointerBits(p.material.get()) * 0xc2b2ae3d27d4eb4full ^
                                  PointerBits(p.mesh.get()) * 0x9e3779b97f4a7c15ull;
            const uint64_t blend = BlendsOrTransmits(p.material.get()) ? 1u : 0u;
            hash = (hash ^ (gval >> 31) ^ blend ^ gval) * 0x100000001b3ull;
        }
        key.hash = hash;
    }
}

DrawItem DrawGather::ShadowCopy(const DrawItem& item) const {
    DrawItem copy = item;
    copy.parts = item.shadow_parts;
    copy.shadow_parts = nullptr;
    copy.shadow_only = true;
    copy.casts_shadows = true;
    copy.has_blended = false;
    copy.needs_own_pass = false;
    copy.lod = 0;
    return copy;
}

// Finds or adds the batch of a mesh, material and winding, and returns its index. The table uses
// open addressing with linear probing, and its size must stay a power of two for the mask to work.
// A slot stores the index plus one, so 0 means empty.
uint32_t DrawGather::BatchFor(const Mesh* mesh, const Material* material, bool mirrored) {
    if (table_.empty()) table_.assign(256, BatchSlot{});
    const uint32_t mi = mirrored ? 1u : 0u;
    auto probe = [&](const Mesh* me, const Material* ma, uint32_t m) -> size_t {
        const uint64_t h = (PointerBits(me) * 0x9e3779b97f4a7c15ull ^ PointerBits(ma) * 0xc2b2ae3d27d4eb4full) + m;
        const size_t mask = table_.size() - 1;
        size_t s = static_cast<size_t>(h ^ (h >> 31)) & mask;
        while (table_[s].index_plus_one != 0 &&
               !(table_[s].mesh == me && table_[s].material == ma && table_[s].mirrored == m))
            s = (s + 1) & mask;
        return s;
    };
    size_t s = probe(mesh, material, mi);
    if (table_[s].index_plus_one != 0) return table_[s].index_plus_one - 1;
    // Keeps the table at most about half full, so a probe always ends at an empty slot. With 256
    // slots it grows when 128 batches exist, as 2 * 128 + 2 = 258.
    if (table_.size() < 2 * batches.size() + 2) {
        table_.assign(table_.size() * 2, BatchSlot{});
        for (size_t b = 0; b < batches.size(); ++b) {
            const uint32_t bm = batches[b].mirrored ? 1u : 0u;
            const size_t t = probe(batches[b].mesh, batches[b].material, bm);
            table_[t] = BatchSlot{batches[b].mesh, batches[b].material, static_cast<uint32_t>(b + 1), bm};
        }
        // The slot found before belongs to the old table size and means nothing after the growth.
        s = probe(mesh, material, mi);
    }
    batches.push_back(Batch{mesh, material, 0, 0, mirrored});
    // Read after the push_back, so size() is already the new index plus one.
    table_[s] = BatchSlot{mesh, material, static_cast<uint32_t>(batches.size()), mi};
    return static_cast<uint32_t>(batches.size() - 1);
}

// Gathers the scene's renderers and brings items, models and batches up to date. The scratch
// entries hold pointers to the components, so no WorldTransform or MeshRenderer may be added or
// removed while they are in use.
void DrawGather::Gather(Scene& scene, const Camera& camera) {
    items.clear();
    gathered_.clear();
    lod_reduced = 0;
    uint32_t highest = 0;
    auto view = scene.registry.view<WorldTransform, MeshRenderer>();
    for (entt::entity e : view) {
        gathered_.push_back(Gathered{e, &view.get<WorldTransform>(e), &view.get<MeshRenderer>(e)});
        highest = std::max(highest, EntityIndex(e));
    }
    // The history must have its full size before the parallel part: growing it there would move
    // slots that other threads are writing. It at least doubles, so a rising entity count doesn't
    // resize it each frame.
    if (!gathered_.empty() && history.size() <= highest)
        history.resize(std::max<size_t>(history.size() * 2, static_cast<size_t>(highest) + 1));
    const size_t n = gathered_.size();
    scratch_.assign(n, DrawItem{});
    scratch_previous_.assign(n, glm::mat4(1.0f));
    keys_.assign(n, DrawKey{});
    moving_.assign(n, 0);
    // The floor of 0.01 keeps a zero or negative bias from dividing by zero or turning the sizes
    // negative.
    lod_scale_ = 2.0f / std::max(0.01f, lod_bias);
    eye_ = camera.position;

    const Scene& cscene = scene;
    JobPool::ParallelFor(n, 256, [&](uint64_t a, uint64_t b) { GatherRange(a, b, cscene, camera); });

    // Keys are compared in order, so a changed iteration order also counts as a change. That is
    // needed, because item indices follow this order.
    const bool unchanged = keys_valid_ && keys_.size() == previous_keys_.size() &&
                           std::equal(keys_.begin(), keys_.end(), previous_keys_.begin());
    std::swap(keys_, previous_keys_);
    keys_valid_ = true;
    changed = !unchanged;
    // An empty range: the first min and max with a real index replace both ends.
    dirty_first = ~0ull;
    dirty_end = 0;

    // Items are refilled, since their distances, fades and pointers belong to this frame, while
    // batches and instances stay. This works only if the items come out in exactly the same order
    // as in the rebuilding branch below.
    if (unchanged) {
        for (size_t i = 0; i < n; ++i) {
            if (!scratch_[i].included) continue;
            const size_t at = items.size();
            items.push_back(scratch_[i]);
            if (scratch_[i].lod > 0) ++lod_reduced;
            // Must stay the same condition as in the rebuilding branch. A shadow copy added in one
            // and not the other would shift every index after it.
            const bool shadow = scratch_[i].shadow_parts && !scratch_[i].singly;
            if (shadow) {
                items.back().casts_shadows = false;
                items.push_back(ShadowCopy(scratch_[i]));
            }
            // Writes the item's matrices and, if there is one, its shadow copy's. The dirty range
            // is a single span: items moved at 5 and 10 give 5 to 11, with the still ones between
            // them included.
            if (moving_[i]) {
                for (size_t k = at; k < items.size() && k < models.size(); ++k) {
                    models[k] = scratch_[i].world->world;
                    previous_models[k] = scratch_previous_[i];
                }
                dirty_first = std::min<uint64_t>(dirty_first, at);
                dirty_end = std::max<uint64_t>(dirty_end, items.size());
            }
        }
    } else {
        models.clear();
        previous_models.clear();
        singles.clear();
        batches.clear();
        pending.clear();
        vg_draws.clear();
        if (table_.empty()) table_.assign(256, BatchSlot{});
        // Batch indices start again from zero, so no slot may keep an old one.
        std::fill(table_.begin(), table_.end(), BatchSlot{});
        for (size_t i = 0; i < n; ++i) {
            const DrawItem& src = scratch_[i];
            if (!src.included) continue;
            const uint32_t idx = static_cast<uint32_t>(items.size());
            items.push_back(src);
            models.push_back(src.world->world);
            previous_models.push_back(scratch_previous_[i]);
            if (src.lod > 0) ++lod_reduced;
            if (src.shadow_parts && !src.singly) {
                // The coarser copy casts the shadow in its place.
                items[idx].casts_shadows = false;
                const uint32_t sidx = static_cast<uint32_t>(items.size());
                items.push_back(ShadowCopy(src));
                models.push_back(src.world->world);
                previous_models.push_back(scratch_previous_[i]);
                AppendOpaqueParts(sidx, *src.shadow_parts, src.mirrored);
            }
            if (!src.singly) {
                AppendOpaqueParts(idx, *src.parts, src.mirrored);
            } else {
                // Drawn one by one, so it joins no batch.
                singles.push_back(idx);
            }
        }
    }

    // Every 120 frames, slots not written this frame are emptied, so entities that are gone don't
    // keep their matrices.
    if (frame % 120 == 0)
        for (TransformSlot& h : history)
            if (h.frame != frame) h = TransformSlot{};

    if (unchanged) return;
    // A counting sort by batch: count, turn the counts into starts, then fill. Items 4, 5, 6 in
    // batches 0, 1, 0 give starts 0 and 2 and instances {4, 6, 5}. In the fill, count serves as
    // the write position and ends at the full number again.
    for (Batch& b : batches) b.count = 0;
    for (uint64_t p : pending) ++batches[p >> 32].count;
    uint32_t running = 0;
    for (Batch& b : batches) {
        b.first = running;
        running += b.count;
        b.count = 0;
    }
    instances.assign(running, 0);
    for (uint64_t p : pending) {
        Batch& b = batches[p >> 32];
        instances[b.first + b.count++] = static_cast<uint32_t>(p & 0xFFFFFFFFu);
    }
    // A material's batches together, in the order the gathering first met the materials and,
    // within one, the batches: a fixed order where addresses are not, so two runs of a level draw
    // alike (surfaces at equal depths, a box's base on the floor, resolve the same way).
    std::unordered_map<const Material*, uint32_t> materialRank;
    // emplace keeps the first entry, so a material's rank is the index of its earliest batch.
    // Batches with materials A, B, A rank 0, 1, 0 and are ordered 0, 2, 1.
    for (uint32_t i = 0; i < batches.size(); ++i) materialRank.emplace(batches[i].material, i);
    batch_order.resize(batches.size());
    for (size_t i = 0; i < batch_order.size(); ++i) batch_order[i] = static_cast<uint32_t>(i);
    std::sort(batch_order.begin(), batch_order.end(), [&](uint32_t a, uint32_t b) {
        const uint32_t ra = materialRank[batches[a].material], rb = materialRank[batches[b].material];
        return ra != rb ? ra < rb : a < b;
    });
    // The order refers to batch indices that have just been reassigned.
    nearest_ready_ = false;
}

bool DrawGather::DrawnAsClusters(const Mesh& mesh, const Material* material, bool mirrored) const {
    // Cloth and hair rewrite their vertices every frame, a mirrored instance winds the other way
    // round, and the clusters are drawn by the lit program alone (no material graph's): these
    // are drawn whole.
    return virtual_geometry && !mesh.vg_clusters.empty() && mesh.vg_index_count > 0 && !mesh.dynamic &&
           !mesh.no_virtual_geometry && !mirrored && !(material && !material->graph.empty());
}

// Sends each opaque part either to the cluster draws or to a batch. A pending entry has the batch
// in its upper 32 bits and the item in its lower 32: item 7 in batch 2 is 0x200000007. The cluster
// draw keeps the address of the part's mesh pointer, so the parts must stay where they are while
// vg_draws is in use.
void DrawGather::AppendOpaqueParts(uint32_t item, const std::vector<MeshPart>& parts, bool mirrored) {
    for (const MeshPart& p : parts) {
        if (!p.mesh || !PartOpaque(p)) continue;
        if (DrawnAsClusters(*p.mesh, p.material.get(), mirrored))
            vg_draws.push_back(VgDraw{&p.mesh, p.material.get(), item});
        else
            pending.push_back(uint64_t(item) | (uint64_t(BatchFor(p.mesh.get(), p.material.get(), mirrored)) << 32));
    }
}

// Clears the history too, so an entity of the next level can't find a matrix left under the same
// handle.
void DrawGather::NewLevel() {
    Invalidate();
    vg_draws.clear();
    history.clear();
    items.clear();
}

// Sets each item's view mask, bit 0 for the camera and bits 1 to 4 for the cascades, and returns
// how many the camera doesn't see. It writes only the items of its range.
int32_t DrawGather::CullItemsRange(size_t first, size_t end, const CullSetup& s) {
    int32_t culled = 0;
    for (size_t i = first; i < end && i < items.size(); ++i) {
        DrawItem& item = items[i];
        // A room the camera can't see still casts its objects' shadows.
        const bool room_hidden =
            s.rooms && Rooms::HidesMember(*s.rooms, s.room_members ? s.room_members->try_get(item.entity) : nullptr);
        // Without bounds nothing can be ruled out, so every view keeps the item; only the camera's
        // bit is dropped when it is hidden from the main view.
        if (!item.bounds_valid) {
            item.view_mask = item.hidden_from_main || room_hidden ? 0xFFFFFFFEu : 0xFFFFFFFFu;
            continue;
        }
        uint32_t mask = 0;
        if (BoxInsidePlanes(s.camera_planes, item.centre, item.half) && !item.shadow_only && !item.hidden_from_main &&
            !room_hidden)
            mask |= 1u;
        else
            ++culled;
        // Independent of the camera's test: something out of sight can still throw a shadow into
        // view.
        if (s.sun_shadows && item.casts_shadows) {
            const float radius = glm::length(item.half);
            for (int c = 0; c < 4; ++c) {
                if (!BoxInsidePlanes(s.cascade_planes[c], item.centre, item.half)) continue;
                if (s.sweep) {
                    const float r = radius + s.margin[c];
                    // The shadow is the item swept along the sun's direction. Distance to a plane
                    // changes evenly along that path, so testing its two ends is enough.
                    const glm::vec3 swept = item.centre + s.sun_direction * s.sweep_length[c];
                    bool outside = false;
                    for (int p = 0; p < 6 && !outside; ++p) {
                        const glm::vec4& pl = s.receiver_planes[c][p];
                        const float d0 = glm::dot(glm::vec3(pl), item.centre) + pl.w;
                        const float d1 = glm::dot(glm::vec3(pl), swept) + pl.w;
                        // Left out only if both ends lie behind the same plane by more than this.
                        // With radius 2 and margin 0.5, r is 2.5 and the limit is -3.
                        if (std::max(d0, d1) < -(r + s.margin[c])) outside = true;
                    }
                    if (outside) continue;
                }
                mask |= 1u << (1 + c);
            }
        }
        item.view_mask = mask;
    }
    return culled;
}

// ---------------------------------------------------------------------------------------------
// Draw lists

void DrawGather::ClearViewArrays() {
    // The four arrays are cleared together. A DrawList holds ranges into them, and commands and
    // indirect must keep matching indices.
    commands.clear();
    indirect.clear();
    instance_indices.clear();
    single_indices.clear();
}

float DrawGather::ViewDistance2(const DrawItem& item) const {
    // Measured to the middle of the bounds where there are any, else the distance of the
    // transform's origin taken while gathering.
    if (!item.bounds_valid) return item.distance2;
    const glm::vec3 d = item.centre - eye_;
    return glm::dot(d, d);
}

void DrawGather::OrderNearestFirst() {
    // The main list and the pre-pass list of one gathering share the order.
    if (nearest_ready_) return;
    nearest_ready_ = true;
    // A batch none of whose items can be measured keeps the largest value and goes last in its
    // run.
    batch_nearest_.assign(batches.size(), std::numeric_limits<float>::max());
    for (size_t b = 0; b < batches.size(); ++b)
        for (uint32_t k = 0; k < batches[b].count; ++k) {
            const uint32_t idx = instances[batches[b].first + k];
            if (idx < items.size()) batch_nearest_[b] = std::min(batch_nearest_[b], ViewDistance2(items[idx]));
        }
    nearest_order_ = batch_order;
    // Runs of one material stay whole (one state change and one multi-draw each); ties keep the
    // gathering's order, so equal depths resolve alike from run to run.
    size_t run = 0;
    while (run < nearest_order_.size()) {
        size_t end = run + 1;
        const Material* m = batches[nearest_order_[run]].material;
        while (end < nearest_order_.size() && batches[nearest_order_[end]].material == m) ++end;
        std::stable_sort(nearest_order_.begin() + static_cast<std::ptrdiff_t>(run),
                         nearest_order_.begin() + static_cast<std::ptrdiff_t>(end),
                         [&](uint32_t a, uint32_t b) { return batch_nearest_[a] < batch_nearest_[b]; });
        run = end;
    }
}

// Appends the items that pass the test to the view arrays and returns the ranges they take up. The
// ends are exclusive, and an empty list has equal ends. The test must be given the element of
// items itself, as MarkedDrawList works out the index from its address.
template <class Test> DrawList DrawGather::Build(Test&& test, bool nearestFirst) {
    DrawList list;
    list.first_single = single_indices.size();
    for (uint32_t s : singles)
        if (test(items[s])) single_indices.push_back(s);
    list.end_single = single_indices.size();
    list.first_command = commands.size();
    if (nearestFirst) OrderNearestFirst();
    for (uint32_t b : nearestFirst ? nearest_order_ : batch_order) {
        const Batch& batch = batches[b];
        const size_t L = instance_indices.size();
        for (uint32_t k = 0; k < batch.count; ++k) {
            const uint32_t idx = instances[batch.first + k];
            if (test(items[idx])) instance_indices.push_back(idx);
        }
        const size_t n = instance_indices.size() - L;
        if (n == 0) continue;
        // Sorts only the entries this batch has just added; those of earlier batches lie before L.
        if (nearestFirst && n > 1)
            std::stable_sort(instance_indices.begin() + static_cast<std::ptrdiff_t>(L), instance_indices.end(),
                             [&](uint32_t a, uint32_t b) { return ViewDistance2(items[a]) < ViewDistance2(items[b]); });
        commands.push_back(DrawCommand{b, static_cast<uint32_t>(L), static_cast<uint32_t>(n)});
        IndirectCommand ic;
        ic.index_count = batch.mesh ? static_cast<uint32_t>(batch.mesh->indices.size()) : 0;
        ic.instance_count = static_cast<uint32_t>(n);
        ic.first_index = batch.mesh ? static_cast<uint32_t>(batch.mesh->index_start) : 0;
        ic.base_vertex = batch.mesh ? static_cast<uint32_t>(batch.mesh->vertex_start) : 0;
        // Where this command's items start in instance_indices. If 3 of a batch's 5 instances pass
        // when the array already holds 10, they take entries 10 to 12, with base 10 and count 3.
        ic.base_instance = static_cast<uint32_t>(L);
        indirect.push_back(ic);
    }
    list.end_command = commands.size();
    return list;
}

DrawList DrawGather::CascadeDrawList(int cascade) {
    // Bit 0 is the camera's, so cascade 2 is tested with 1 << 3 = 8.
    const uint32_t bit = 1u << (1 + cascade);
    return Build([bit](const DrawItem& it) { return it.casts_shadows && (it.view_mask & bit); });
}

// The camera's lists go nearest first within each material: a surface hidden behind one drawn
// before it fails the depth test before it is shaded, where drawn first it is shaded and then
// painted over (a software rasterizer tests depth per pixel block ahead of the lit program).
// What each pixel ends up showing stays the same; only the shading of hidden surfaces goes.
DrawList DrawGather::MainDrawList() {
    return Build([](const DrawItem& it) { return (it.view_mask & 1u) != 0; }, true);
}

DrawList DrawGather::PrepassDrawList() {
    // Leaves out what the shared depth program can't reproduce: fading or cut-out items and those
    // moved in the shader. NeedsOwnPrepass tests the same conditions, so the two must be changed
    // together.
    return Build([](const DrawItem& it) {
        return (it.view_mask & 1u) && !it.needs_own_pass && !HasGpuMotionPart(it);
    }, true);
}

bool DrawGather::NeedsOwnPrepass() const {
    for (const DrawItem& it : items)
        if ((it.view_mask & 1u) && (it.needs_own_pass || HasGpuMotionPart(it))) return true;
    return false;
}

// Selects items by a mark stored under their index. A wanted value of 0 takes every item with a
// nonzero mark, any other value only exact matches; items past the end of marks count as unmarked.
DrawList DrawGather::MarkedDrawList(const std::vector<uint8_t>& marks, int wanted) {
    const DrawItem* base = items.data();
    return Build([&](const DrawItem& it) {
        const size_t i = static_cast<size_t>(&it - base);
        const uint8_t m = i < marks.size() ? marks[i] : 0;
        return wanted == 0 ? m != 0 : m == wanted;
    });
}

// Selects what a mirror shows: never the mirror itself, always items without bounds, and otherwise
// those in the frustum that reach in front of its plane. At distance -1.5 an item of radius 2 is
// kept, and at -3 it is dropped.
DrawList DrawGather::MirrorDrawList(entt::entity mirror, const glm::vec4 frustum[6], const glm::vec4& plane) {
    return Build([&](const DrawItem& it) {
        if (it.entity == mirror) return false;
        if (!it.bounds_valid) return true;
        if (!BoxInsidePlanes(frustum, it.centre, it.half)) return false;
        const float radius = glm::length(it.half);
        return glm::dot(glm::vec3(plane), it.centre) + plane.w >= -radius;
    });
}

// Counts the drawn items, not the GL calls: 3 singles and commands of 4 and 5 instances give 12.
uint32_t DrawGather::DrawListCount(const DrawList& list) const {
    uint64_t n = list.end_single - list.first_single;
    for (uint64_t c = list.first_command; c < list.end_command && c < commands.size(); ++c) n += commands[c].instance_count;
    return static_cast<uint32_t>(n);
}

// Blended draws sort back to front by distance less their renderer's bias.
float DrawGather::SortDistance(const DrawItem& item) const {
    // At distance 5 a bias of 1 sorts as 4, so the item is drawn later, over things that are
    // really nearer than itself by less than the bias.
    return std::sqrt(item.distance2) - (item.renderer ? item.renderer->sort_bias : 0.0f);
}

} // namespace kx
