// The script host's knife service: an object replaced by a working entity that draws its
// editable mesh, blade strokes swept through that mesh at most once a frame, and the working
// entity replaced by physical pieces once a stroke cuts it apart.
#include <algorithm>
#include <chrono>
#include <cmath>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_inverse.hpp>
#include <glm/mat3x3.hpp>

#include "base/Log.h"
#include "physics/CutParts.h"
#include "physics/PhysicsWorld.h"
#include "physics/knife/EditMesh.h"
#include "render_data/Mesh.h"
#include "scene/NodeExtras.h"
#include "scene/Scene.h"
#include "scene/components/Physics.h"
#include "scene/components/Render.h"
#include "scene/components/Transform.h"
#include "script/GameContext.h"
#include "script/ScriptHost.h"

namespace kx {

namespace {

using Clock = std::chrono::steady_clock;

// Bounds the walk in CurrentCutEntity, so redirects that form a loop end after 64 steps instead of
// hanging the script.
constexpr int kMostRedirectSteps = 64;
// A blade must be strictly longer than this. KnifeStroke later divides by the local length, so
// this limit also keeps that divisor above zero.
constexpr float kShortestBlade = 0.0001f;     // local units
// Measured against the diagonal of the object's bounding box: with a diagonal of 2, a blade longer
// than 200 is ignored.
constexpr float kLongestBladeDiagonals = 100.0f;
constexpr float kContinuationReach = 0.1f;    // m
// Added to four times the source's face count: a mesh that began with 1,000 faces stops its knife
// above 204,000.
constexpr size_t kGrowthFaces = 200000;

double Milliseconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// A vector of nearly zero length comes back unchanged, since dividing by its length would fill the
// vertex with infinities or NaNs.
glm::vec3 Renormalised(const glm::vec3& v) {
    const float length2 = glm::dot(v, v);
    return length2 > 1e-20f ? v / std::sqrt(length2) : v;
}

// The parts moved from the working entity's local space into world space.
void ToWorld(std::vector<PartList>& pieces, const glm::mat4& world) {
    const glm::mat3 linear(world);
    // Normals need the inverse transpose to stay perpendicular under uneven scale, while tangents
    // lie in the surface and follow the plain matrix. With x doubled, normal (1,1,0) becomes
    // (0.5,1,0) and tangent (1,-1,0) becomes (2,-1,0), and their dot product is still 0.
    const glm::mat3 normals = glm::inverseTranspose(linear);
    for (PartList& piece : pieces)
        for (cut::MeshPart& part : piece)
            for (Vertex& v : part.vertices) {
                v.position = glm::vec3(world * glm::vec4(v.position, 1.0f));
                v.normal = Renormalised(normals * v.normal);
                v.tangent = glm::vec4(Renormalised(linear * glm::vec3(v.tangent)), v.tangent.w);
            }
}

// The extent along y, which is a world height only because SeparateKnifeParts calls ToWorld first.
float PieceHeight(const PartList& piece) {
    float lo = 1e30f, hi = -1e30f;
    for (const cut::MeshPart& part : piece)
        for (const Vertex& v : part.vertices) {
            lo = std::min(lo, v.position.y);
            hi = std::max(hi, v.position.y);
        }
    // Without any vertices lo stays above hi, and the height is 0 rather than a huge negative
    // number.
    return hi >= lo ? hi - lo : 0.0f;
}

} // namespace

// ---- the working entity

entt::entity ScriptSystem::Impl::BeginKnifeCut(entt::entity entity, bool collide) {
    // An entity that is already being cut keeps its mesh and the cuts made so far. The collide
    // argument has no effect in that case.
    if (volume_cache.count(entity)) return entity;
    Scene& s = *scene();
    Registry& registry = s.registry;
    if (entity == entt::null || !registry.valid(entity) || cut_pieces.count(entity) || registry.all_of<Template>(entity))
        return entt::null;
    const std::vector<entt::entity> connected = ConnectedParts(entity);
    PartList parts;
    bool cast_shadows = true;
    GatherWorldMeshes(connected, parts, &cast_shadows);
    if (parts.empty()) return entt::null;
    glm::vec3 lo, hi;
    if (!PartsBounds(parts, lo, hi)) return entt::null;
    // The vertices become offsets from the box centre, and the new entity is placed at that
    // centre, so nothing moves on screen. A box from x = 2 to 6 gets vertices from -2 to 2 and an
    // entity at x = 4.
    const glm::vec3 centre = 0.5f * (lo + hi);
    for (cut::MeshPart& part : parts)
        for (Vertex& v : part.vertices) v.position -= centre;

    auto mesh = std::make_shared<knife::EditMesh>(parts, s.NameOf(entity));
    // The last check that can fail. Each null return comes before RetireCutSource, so a refused
    // object is not retired.
    if (mesh->faces.empty()) return entt::null;
    KnifeWorkingMesh working;
    float cut_area = 0.0f;
    MeasureParts(parts, true, working.volume, cut_area);
    const PiecesPhysics physics = PiecesPhysicsOf(entity, connected);
    // Without a positive mass from physics, the mass is 1000 per unit of volume: 0.002 gives 2.
    working.mass = physics.mass > 0.0f ? physics.mass : 1000.0f * working.volume;
    working.friction = physics.friction;
    working.restitution = physics.restitution;
    working.cast_shadows = cast_shadows;
    working.base_name = PieceBaseName(entity, "_cut");
    working.source_faces = mesh->faces.size();
    working.diagonal = glm::length(hi - lo);
    working.mesh = std::move(mesh);
    // Physics values, base name and mesh are all taken from the source before this call, because
    // it is retired here.
    RetireCutSource(entity, connected);

    Transform transform;
    transform.position = centre;
    const entt::entity cut = s.CreateEntity(working.base_name + "_cut", transform);
    MeshRenderer renderer;
    renderer.cast_shadows = cast_shadows;
    registry.emplace<MeshRenderer>(cut, std::move(renderer));
    registry.emplace<Sliced>(cut);
    // RefreshCutMesh returns without drawing anything unless the record, the MeshRenderer and the
    // Sliced component all exist, so it comes after all three.
    volume_cache[cut] = std::move(working);
    RefreshCutMesh(cut);
    s.SetWorldMatrix(cut, transform.Matrix());
    // This body holds fixed friction and restitution. The source's own values wait in the working
    // record and go to the pieces at separation.
    if (collide) {
        PhysicsBody body;
        body.motion = BodyMotion::Static;
        body.shape = BodyShape::Mesh;
        body.mass = 1.0f;
        body.friction = 0.6f;
        body.restitution = 0.1f;
        body.grabbable = true;
        registry.emplace<PhysicsBody>(cut, std::move(body));
        if (context->physics) context->physics->EnsureBody(s, cut);
    }
    // Scripts may still hold the old entity; CurrentCutEntity follows this link to the working
    // one.
    entity_redirects[entity] = cut;
    return cut;
}

// Rebuilds the drawn parts from the edit mesh. The parts, groups and caps are parallel lists: the
// same index in each describes the same chunk, so they are cleared and filled together.
void ScriptSystem::Impl::RefreshCutMesh(entt::entity entity) {
    Registry& registry = scene()->registry;
    const auto found = volume_cache.find(entity);
    MeshRenderer* renderer = registry.try_get<MeshRenderer>(entity);
    Sliced* sliced = registry.try_get<Sliced>(entity);
    if (found == volume_cache.end() || !renderer || !sliced) return;
    knife::EditMesh& mesh = *found->second.mesh;
    renderer->parts.clear();
    sliced->groups.clear();
    sliced->caps.clear();
    for (const knife::EditMesh::ChunkMesh& chunk : mesh.ChunkMeshes()) {
        renderer->parts.push_back(MeshPart{chunk.mesh, chunk.material});
        sliced->groups.push_back(chunk.group);
        sliced->caps.push_back(chunk.cap ? 1 : 0);
    }
    sliced->volume = found->second.volume;
    sliced->cut_area = mesh.cap_area;
}

// Follows redirects to the entity that now stands for the given one. With source 5, working entity
// 9 and first piece 12, asking for 5 gives 9 while the cut is in progress and 12 after separation.
entt::entity ScriptSystem::Impl::CurrentCutEntity(entt::entity entity) {
    const Registry& registry = scene()->registry;
    entt::entity from = entt::null;  // the entity whose redirect led here
    for (int step = 0; step < kMostRedirectSteps; ++step) {
        const auto next = entity_redirects.find(entity);
        if (next == entity_redirects.end() || next->second == entity) break;
        if (registry.valid(entity) && volume_cache.count(entity)) break;  // a working entity
        from = entity;
        entity = next->second;
    }
    // A chain that ends at a destroyed entity leads nowhere: its last redirect goes.
    if (from != entt::null && !registry.valid(entity)) entity_redirects.erase(from);
    // An entity already replaced by pieces is refused even while it is still valid, since its
    // destruction is deferred.
    if (entity == entt::null || !registry.valid(entity) || cut_pieces.count(entity)) return entt::null;
    return entity;
}

// Erases records until there is room for one more, inactive knives first and active ones only if
// none is left. The map is ordered by id, so the lowest id goes first. The running knife is spared
// because KnifeStroke still writes to its record after the separation callback returns.
void ScriptSystem::Impl::MakeRoomForKnife() {
    while (knife_cuts.size() >= kMostKnifeRecords) {
        auto oldest = std::find_if(knife_cuts.begin(), knife_cuts.end(),
                                   [&](const auto& entry) { return !entry.second.active && entry.first != knife_running; });
        if (oldest == knife_cuts.end())
            oldest = std::find_if(knife_cuts.begin(), knife_cuts.end(),
                                  [&](const auto& entry) { return entry.first != knife_running; });
        // Only the running knife is left, so the limit gives way.
        if (oldest == knife_cuts.end()) return;
        knife_cuts.erase(oldest);
    }
}

// ---- strokes

namespace {

// Whether a fresh knife's first blade continues the last stroke another knife left on the mesh.
bool ContinuesLastStroke(const std::map<uint32_t, KnifeRecord>& knives, const KnifeRecord& knife,
                         const KnifeWorkingMesh& working, const glm::vec3& start, const glm::vec3& end, float scale,
                         uint64_t frame) {
    if (working.last_knife == static_cast<int32_t>(knife.id) || working.last_frame == kNeverFrame) return false;
    // The last stroke must be from this frame or the one before: after a stroke in frame 10,
    // frames 10 and 11 pass and 12 does not.
    if (working.last_frame + 1 < frame) return false;
    const auto other = knives.find(static_cast<uint32_t>(working.last_knife));
    if (other == knives.end() || other->second.active) return false;
    // The larger gap counts, so both blade ends must be close. Local gaps of 0.03 and 0.08
    // continue the stroke at scale 1, but at scale 2 the larger becomes 0.16 m and they don't.
    const float apart = std::max(glm::length(end - working.last_end), glm::length(start - working.last_start));
    return apart * scale <= kContinuationReach;
}

} // namespace

// Sweeps the blade from its previous position to this one through the working mesh. The result is
// empty unless this stroke separates the object; then it is the sequence of pieces.
lua::Ref ScriptSystem::Impl::KnifeStroke(KnifeRecord& knife, const glm::vec3& start, const glm::vec3& end) {
    knife.last_frame = frame_number;
    knife.stroke_queued = false;
    const Registry& registry = scene()->registry;
    const entt::entity object = knife.object;
    const auto found = volume_cache.find(object);
    if (!knife.active || !registry.valid(object) || cut_pieces.count(object) || found == volume_cache.end()) {
        knife.active = false;
        return {};
    }
    KnifeWorkingMesh& working = found->second;
    // Blade positions are kept in the object's local space, like the mesh, so moving the object
    // between strokes doesn't drag the sweep across it.
    const glm::mat4 to_local = glm::inverse(scene()->WorldMatrix(object));
    const glm::vec3 local_start = glm::vec3(to_local * glm::vec4(start, 1.0f));
    const glm::vec3 local_end = glm::vec3(to_local * glm::vec4(end, 1.0f));
    const float local_length = glm::length(local_end - local_start);
    // A blade that isn't a number anywhere, or far longer than the object, places nothing.
    if (!Finite(local_start) || !Finite(local_end) || !(local_length > kShortestBlade)) return {};
    if (local_length > kLongestBladeDiagonals * std::max(working.diagonal, 1e-4f)) return {};

    const uint64_t frame = frame_number;
    if (!knife.started) {
        // World units per local unit along this blade, used to compare local gaps with a reach in
        // metres.
        const float scale = glm::length(end - start) / local_length;
        const bool continues = ContinuesLastStroke(knife_cuts, knife, working, local_start, local_end, scale, frame);
        knife.started = true;
        // Read before the working record's last blade is overwritten below. Starting from the
        // other knife's final position closes the gap between the two strokes.
        knife.previous_start = continues ? working.last_start : local_start;
        knife.previous_end = continues ? working.last_end : local_end;
        working.last_start = local_start;
        working.last_end = local_end;
        working.last_knife = static_cast<int32_t>(knife.id);
        working.last_frame = frame;
        // A first blade with nothing to continue has no earlier position to sweep from, so it only
        // sets the start for the next call.
        if (!continues) return {};
    }
    const auto began = Clock::now();
    working.last_start = local_start;
    working.last_end = local_end;
    working.last_knife = static_cast<int32_t>(knife.id);
    working.last_frame = frame;

    std::shared_ptr<knife::EditMesh> mesh = working.mesh;  // held while the pieces replace the entity
    KnifeStats& stats = knife.stats;
    const bool changed = mesh->KnifeStep(knife.stroke, knife.previous_start, knife.previous_end, local_start, local_end,
                                         knife.settings, &stats.counts);
    const auto swept = Clock::now();
    // Advances even when the mesh did not change, so the next sweep begins where this one ended.
    knife.previous_start = local_start;
    knife.previous_end = local_end;
    ++stats.adds;
    stats.sweep_ms = Milliseconds(began, swept);
    stats.split_ms = stats.draw_ms = 0.0;

    lua::Ref result;
    if (mesh->faces.size() > 4 * working.source_faces + kGrowthFaces) {
        // An endless scribble: the knife stops before the mesh outgrows the machine.
        if (!working.grown_said)
            Log(LogLevel::Warn, "knife: %s has grown to %zu faces; its knife cut stops", scene()->NameOf(object).c_str(),
                mesh->faces.size());
        working.grown_said = true;
        knife.active = false;
        RefreshCutMesh(object);
    } else if (changed) {
        std::vector<PartList> pieces;
        const bool apart = LabelKnifeParts(*mesh, knife.min_volume, pieces);
        const auto labelled = Clock::now();
        stats.split_ms = Milliseconds(swept, labelled);
        if (apart) {
            // Saved and restored so that a stroke run from inside the callback leaves this knife
            // marked as running.
            const uint32_t previous = knife_running;
            knife_running = knife.id;
            // This erases the volume_cache entry, so the working reference must not be used after
            // it.
            result = SeparateKnifeParts(knife, pieces);
            knife_running = previous;
        } else {
            RefreshCutMesh(object);
            stats.draw_ms = Milliseconds(labelled, Clock::now());
        }
    }
    stats.last_ms = Milliseconds(began, Clock::now());
    stats.total_ms += stats.last_ms;
    // Separating strokes are timed apart and don't raise the worst time of ordinary ones, though
    // both count in the total.
    if (result.Empty()) stats.worst_ms = std::max(stats.worst_ms, stats.last_ms);
    else stats.separate_ms = stats.last_ms;
    return result;
}

// ---- the separation into pieces

lua::Ref ScriptSystem::Impl::SeparateKnifeParts(KnifeRecord& knife, std::vector<PartList>& parts) {
    Scene& s = *scene();
    const entt::entity object = knife.object;
    const KnifeWorkingMesh working = volume_cache.at(object);  // a copy: the record goes below
    // Comes before the measuring, so volumes, areas and heights are all in world units.
    ToWorld(parts, s.WorldMatrix(object));
    std::vector<float> volumes(parts.size(), 0.0f), areas(parts.size(), 0.0f);
    float total = 0.0f;
    for (size_t i = 0; i < parts.size(); ++i) {
        MeasureParts(parts[i], false, volumes[i], areas[i]);
        total += volumes[i];
    }
    lua_State* L = this->L();
    lua_createtable(L, static_cast<int>(parts.size()), 0);
    std::vector<entt::entity> pieces;
    std::vector<float> heights;
    for (size_t i = 0; i < parts.size(); ++i) {
        heights.push_back(PieceHeight(parts[i]));
        const std::string name = working.base_name + "_cut" + std::to_string(++slice_stats.piece_counter);
        // The mass is shared out by volume: pieces of 3 and 1 from a mass of 8 weigh 6 and 2. The
        // floor on the total avoids dividing zero by zero.
        const float mass = volumes[i] * working.mass / std::max(total, 1e-9f);
        const entt::entity piece =
            CreatePieceEntity(std::move(parts[i]), volumes[i], areas[i], mass, working.friction, working.restitution,
                              false, glm::vec3(0.0f), glm::vec3(0.0f), working.cast_shadows, name);
        pieces.push_back(piece);
        EntityObject(L, piece);
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    lua::Ref sequence = lua::Ref::Pop(L);
    SetEntityVisible(object, false);
    PhysicsWorld* physics = context->physics;
    // The old body fills the same space as the pieces, so it goes before they are swept; otherwise
    // they could rise out of it.
    if (physics) physics->RemoveBody(object);
    for (size_t i = 0; i < pieces.size() && physics; ++i) {
        // The pieces of one cut were one body: each rises out of other bodies, not out of its
        // siblings it touches along the cut.
        const float rise = physics->SweepBody(pieces[i], std::min(heights[i], 2.0f) + 0.02f, pieces);
        Transform* transform = s.registry.try_get<Transform>(pieces[i]);
        if (!(rise > 0.0f) || !transform) continue;
        transform->position.y += rise;
        // The transform, the world matrix and the physics body each hold the position, so all
        // three get the rise.
        s.SetWorldMatrix(pieces[i], transform->Matrix());
        physics->Teleport(pieces[i], transform->position, transform->rotation);
    }
    cut_pieces[object] = true;
    deferred_entities.push_back(object);
    volume_cache.erase(object);
    // An old handle can lead to one entity only, so it leads to the first piece.
    if (!pieces.empty()) entity_redirects[object] = pieces.front();
    // The knife is stopped and the records are settled before the callback, so a script that
    // strokes this knife again from there gets an empty result instead of a second separation.
    knife.active = false;
    knife.pieces = pieces;
    slice_done_this_frame = true;
    if (!knife.on_separate.Empty()) {
        std::vector<lua::Ref> args;
        // The callback gets its own reference, as the sequence is still to be returned.
        args.push_back(sequence.Copy());
        CallWithArgs(knife.on_separate, args, "cut on_separate");
    }
    return sequence;
}

} // namespace kx
