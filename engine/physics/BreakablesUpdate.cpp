// The breakables' per-frame update (impacts, piece bodies within the budget, debris clean-up,
// loose pieces), blasts, kill and sleep fields, and what scripts and other players read of
// structures.
#include <algorithm>
#include <cmath>
#include <tuple>

#include "physics/Breakables.h"
#include "physics/PhysicsWorld.h"
#include "scene/components/Physics.h"
#include "scene/components/Render.h"
#include "scene/components/Transform.h"
#include "scene/Scene.h"

namespace kx {

namespace {

constexpr float kMinBlastRadius = 0.1f;
constexpr float kBlastLift = 0.3f;

float Falloff(float distance, float radius) { return std::clamp(1.0f - distance / radius, 0.0f, 1.0f); }

bool Inside(const FieldBox& box, const glm::vec3& p) {
    return p.x >= box.min.x && p.x <= box.max.x && p.y >= box.min.y && p.y <= box.max.y && p.z >= box.min.z &&
           p.z <= box.max.z;
}

bool MeshHidden(const Scene& scene, entt::entity e) {
    const MeshRenderer* renderer = scene.registry.try_get<MeshRenderer>(e);
    return renderer && !renderer->visible;
}

glm::vec3 AwayFrom(const glm::vec3& centre, const glm::vec3& p) {
    const glm::vec3 d = p - centre;
    const float length = glm::length(d);
    return length > 0.001f ? d / length : glm::vec3(0.0f, 1.0f, 0.0f);
}

// A fallen piece the update keeps: ordered by when its body was asked for.
struct FallenEntry {
    float release_time;
    entt::entity root;
    std::int32_t index;
};

} // namespace

std::vector<ImpactBreak> Breakables::HandleImpacts(Scene& scene, PhysicsWorld& physics, BreakableEvents* events,
                                                   const std::vector<ImpactEvent>& contacts, float now,
                                                   const MayBreak& may_break) {
    std::vector<ImpactBreak> breaks;
    for (const ImpactEvent& contact : contacts) {
        const entt::entity held = physics.held_entity;
        if (held != entt::null && scene.registry.valid(held) && (contact.a == held || contact.b == held)) continue;
        ImpactOnEntity(scene, physics, events, contact, contact.a, contact.b, now, may_break, breaks);
        ImpactOnEntity(scene, physics, events, contact, contact.b, contact.a, now, may_break, breaks);
    }
    UpdateStructures(scene, physics, now);
    CountLoosePieces(scene, now);
    TrimLoosePieces(scene, now);
    FadeAndRemovePieces(scene, physics, events, now);
    return breaks;
}

void Breakables::UpdateStructures(Scene& scene, PhysicsWorld& physics, float now) {
    bodies_this_frame = 0;
    scene.UpdateWorldTransforms();
    MakeQueuedBodies(scene, physics);
    queued = static_cast<std::int32_t>(body_queue.size());
    most_bodies_in_a_frame = std::max(most_bodies_in_a_frame, bodies_this_frame);
    structures = static_cast<std::int32_t>(structure_records.size());
    DropExpiredFields(now);
    TrimFallenDebris(scene, physics);
}

// Bodies for the queued pieces, from the front, within the frame's budget.
void Breakables::MakeQueuedBodies(Scene& scene, PhysicsWorld& physics) {
    std::size_t taken = 0;
    while (taken < body_queue.size() && bodies_this_frame < bodies_per_frame) {
        const PieceBodyRequest request = body_queue[taken++];
        if (request.entity == entt::null || !scene.registry.valid(request.entity)) continue;
        if (!scene.registry.all_of<PhysicsBody>(request.entity)) continue;
        if (MeshHidden(scene, request.entity) || !physics.EnsureBody(scene, request.entity)) continue;
        ++bodies_this_frame;
        if (request.moving)
            physics.SetVelocity(request.entity, request.velocity);
        else
            physics.Freeze(request.entity);
    }
    body_queue.erase(body_queue.begin(), body_queue.begin() + static_cast<std::ptrdiff_t>(taken));
}

void Breakables::DropExpiredFields(float now) {
    auto expired = [now](const FieldBox& box) { return box.expiry >= 0.0f && box.expiry < now; };
    kill_fields.erase(std::remove_if(kill_fields.begin(), kill_fields.end(), expired), kill_fields.end());
    sleep_fields.erase(std::remove_if(sleep_fields.begin(), sleep_fields.end(), expired), sleep_fields.end());
}

// Fallen debris: killed in kill fields, culled when small and far, put to sleep in sleep fields,
// counted, trimmed to the most kept; records of vanished pieces become gone.
void Breakables::TrimFallenDebris(Scene& scene, PhysicsWorld& physics) {
    std::vector<FallenEntry> kept;
    std::int32_t sleeping = 0;
    for (auto& [root, record] : structure_records) {
        if (!scene.registry.valid(root)) continue;
        for (std::size_t i = 0; i < record.pieces.size(); ++i) {
            PieceRecord& piece = record.pieces[i];
            if (piece.state != 'f' || !scene.registry.valid(piece.entity)) continue;
            const glm::vec3 p(scene.WorldMatrix(piece.entity)[3]);
            if (std::any_of(kill_fields.begin(), kill_fields.end(), [&](const FieldBox& b) { return Inside(b, p); })) {
                GonePiece(scene, physics, root, piece);
                MarkChanged(root);
                ++killed;
                continue;
            }
            if (piece.volume < cull_volume && glm::length(p - viewer_position) > cull_distance) {
                GonePiece(scene, physics, root, piece);
                MarkChanged(root);
                ++culled;
                continue;
            }
            if (physics.IsDynamic(piece.entity))
                for (const FieldBox& field : sleep_fields)
                    if (Inside(field, p)) {
                        physics.SetVelocity(piece.entity, glm::vec3(0.0f));
                        physics.Freeze(piece.entity);
                    }
            if (physics.HasBody(piece.entity) && !physics.IsDynamic(piece.entity)) ++sleeping;
            kept.push_back({piece.release_time, root, static_cast<std::int32_t>(i)});
        }
    }
    loose = static_cast<std::int32_t>(kept.size());
    asleep = sleeping;
    if (max_debris > 0 && loose > max_debris) {
        std::sort(kept.begin(), kept.end(), [](const FallenEntry& x, const FallenEntry& y) {
            return std::make_tuple(x.release_time, entt::to_integral(x.root), x.index) <
                   std::make_tuple(y.release_time, entt::to_integral(y.root), y.index);
        });
        for (std::int32_t k = 0; k < loose - max_debris; ++k) {
            GonePiece(scene, physics, kept[k].root, structure_records[kept[k].root].pieces[kept[k].index]);
            MarkChanged(kept[k].root);
        }
    }
    for (auto& [root, record] : structure_records)
        for (PieceRecord& piece : record.pieces)
            if (piece.state == 'f' && !scene.registry.valid(piece.entity)) piece.state = 'g';
}

void Breakables::Blast(Scene& scene, PhysicsWorld& physics, BreakableEvents* events, const glm::vec3& centre,
                       float radius, float impulse, float damage, float now) {
    Registry& registry = scene.registry;
    const float r = std::max(kMinBlastRadius, radius);
    auto weight_of = [&](entt::entity e) {
        return Falloff(glm::length(glm::vec3(scene.WorldMatrix(e)[3]) - centre), r);
    };
    if (damage > 0.0f) Strain(scene, physics, events, entt::null, centre, damage, r, now, false);

    std::vector<std::pair<entt::entity, float>> to_break;
    registry.view<Breakable>().each([&](entt::entity e, const Breakable& breakable) {
        if (breakable.broken || registry.all_of<Structure>(e)) return;
        const float w = weight_of(e);
        if (w > 0.0f && breakable.strength > 0.0f && breakable.strength <= w * impulse)
            to_break.emplace_back(e, w * impulse);
    });
    for (const auto& [e, strength] : to_break) Break(scene, physics, events, e, centre, strength, now);

    registry.view<PhysicsBody>().each([&](entt::entity e, const PhysicsBody& body) {
        if (body.motion != BodyMotion::Dynamic || !physics.HasBody(e) || !physics.IsDynamic(e)) return;
        const float w = weight_of(e);
        if (w <= 0.0f) return;
        const glm::vec3 dir = AwayFrom(centre, glm::vec3(scene.WorldMatrix(e)[3]));
        physics.AddImpulse(e, (dir + glm::vec3(0.0f, kBlastLift, 0.0f)) * impulse * w);
    });

    for (PieceBodyRequest& request : body_queue) {
        if (!request.moving || request.entity == entt::null || !registry.valid(request.entity)) continue;
        const PhysicsBody* body = registry.try_get<PhysicsBody>(request.entity);
        if (!body) continue;
        const float w = weight_of(request.entity);
        if (w <= 0.0f) continue;
        const glm::vec3 dir = AwayFrom(centre, glm::vec3(scene.WorldMatrix(request.entity)[3]));
        request.velocity += dir * w * impulse / std::max(0.3f, body->mass);
    }
}

void Breakables::AddKillField(const glm::vec3& min, const glm::vec3& max, float expiry) {
    kill_fields.push_back({min, max, expiry});
}

void Breakables::AddSleepField(const glm::vec3& min, const glm::vec3& max, float expiry) {
    sleep_fields.push_back({min, max, expiry});
}

// ---- script views and the shared state

StructureSummary Breakables::StructureInfo(Scene& scene, const PhysicsWorld*, entt::entity entity) {
    StructureSummary summary;
    const entt::entity root = FindRoot(scene, entity);
    const StructureState* record = root != entt::null ? GetStructure(scene, root) : nullptr;
    if (!record) return summary;
    summary.found = true;
    summary.intact = record->intact;
    summary.strain = record->strain;
    summary.pieces = static_cast<std::int32_t>(record->pieces.size());
    summary.chunks = record->level1_count;
    for (const PieceRecord& piece : record->pieces) {
        if (piece.level == 1) {
            summary.standing += piece.state == 's';
            summary.fallen += piece.state == 'f';
            summary.released += piece.state == 'r';
        } else {
            summary.rubble += piece.state == 'f';
        }
    }
    summary.links = static_cast<std::int32_t>(record->links.size());
    for (const StructureLink& link : record->links) summary.links_broken += link.broken;
    return summary;
}

std::vector<StructurePiece> Breakables::PieceInfo(Scene& scene, const PhysicsWorld*, entt::entity entity) {
    std::vector<StructurePiece> entries;
    const entt::entity root = FindRoot(scene, entity);
    const StructureState* record = root != entt::null ? GetStructure(scene, root) : nullptr;
    if (!record) return entries;
    for (const PieceRecord& piece : record->pieces)
        entries.push_back({piece.entity, piece.level, piece.parent, piece.state, piece.damage, piece.anchored});
    return entries;
}

std::string Breakables::StructureStateString(entt::entity root) const {
    const auto found = structure_records.find(root);
    if (found == structure_records.end()) return {};
    std::string text;
    text.reserve(found->second.pieces.size() + 1);
    for (const PieceRecord& piece : found->second.pieces) text.push_back(piece.state);
    text.push_back(found->second.intact ? 'i' : 'b');
    return text;
}

void Breakables::ApplyStructureState(Scene& scene, PhysicsWorld& physics, BreakableEvents* events,
                                     entt::entity root, const std::string& text, float now) {
    const auto found = structure_records.find(root);
    if (found == structure_records.end()) return;
    StructureState& record = found->second;
    if (text.size() != record.pieces.size() + 1) return;
    if (text.back() == 'b' && record.intact) BreakStructure(scene, physics, events, root, record, now);
    for (std::size_t i = 0; i < record.pieces.size(); ++i) {
        PieceRecord& piece = record.pieces[i];
        const char wanted = text[i];
        if (wanted == piece.state) continue;
        const std::int32_t index = static_cast<std::int32_t>(i);
        if (piece.level == 1 && wanted == 'f') {
            FallPiece(scene, physics, record, index, now);
        } else if (piece.level == 1 && wanted == 'r') {
            ReleasePiece(scene, physics, root, record, index, piece.centre, now);
        } else if (wanted == 'g') {
            GonePiece(scene, physics, root, piece);
        }
    }
    changed_structures.erase(std::remove(changed_structures.begin(), changed_structures.end(), root),
                             changed_structures.end());
}

std::vector<entt::entity> Breakables::TakeChangedStructures() {
    std::vector<entt::entity> taken;
    taken.swap(changed_structures);
    return taken;
}

std::vector<ChangedGround> Breakables::TakeChangedGround() {
    std::vector<ChangedGround> taken;
    taken.swap(changed_ground);
    return taken;
}

void Breakables::ClearLevel() {
    structure_records.clear();
    piece_index.clear();
    body_queue.clear();
    kill_fields.clear();
    sleep_fields.clear();
    anchor_boxes.clear();
    changed_structures.clear();
    changed_ground.clear();
    warned_empty_structures_.clear();
    loose_breakable_pieces = 0;
}

} // namespace kx
