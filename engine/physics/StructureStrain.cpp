// Structures coming apart: strain from a point, the whole giving way to its standing pieces,
// pieces falling or giving way to their sub-pieces, the support check, and impacts on structures.
#include <algorithm>
#include <cmath>
#include <deque>

#include <nlohmann/json.hpp>

#include "physics/Breakables.h"
#include "physics/PhysicsWorld.h"
#include "scene/components/Physics.h"
#include "scene/components/Render.h"
#include "scene/components/Transform.h"
#include "scene/Scene.h"

namespace kx {

namespace {

// Falloff divides by the radius, so Strain raises smaller, zero or negative radii to this.
constexpr float kMinStrainRadius = 0.05f;
// Weakening stops at this share of a strength, so it never breaks anything by itself: a strength
// of 100 is worn to 95 at most, and a later ordinary strain of 5 finishes it.
constexpr float kWeakenCap = 0.95f;
constexpr int kMaxCollapsePasses = 16;
constexpr float kPieceDensity = 600.0f;
constexpr float kGrabbableVolume = 0.05f;
constexpr float kSameStructureFactor = 0.0125f;
constexpr float kForeignFactor = 0.25f;
constexpr float kImpactRadius = 1.0f;

// Full effect at distance 0, falling evenly to none at the radius: distance 0.25 with radius 1
// gives 0.75.
float Falloff(float distance, float radius) { return std::clamp(1.0f - distance / radius, 0.0f, 1.0f); }

void SetMeshVisible(Scene& scene, entt::entity e, bool visible) {
    if (MeshRenderer* renderer = scene.registry.try_get<MeshRenderer>(e)) renderer->visible = visible;
}

// A root without a Breakable, or with a strength of zero or less, uses the strength of a single
// piece.
float WholeStrength(const Scene& scene, entt::entity root, const Structure& settings) {
    const Breakable* breakable = scene.registry.try_get<Breakable>(root);
    return breakable && breakable->strength > 0.0f ? breakable->strength : settings.piece_strength;
}

// Callers treat 0 as no despawn time. The validity test matters because FallPiece can pass a null
// root.
float RootLifetime(const Scene& scene, entt::entity root) {
    const Breakable* breakable = scene.registry.valid(root) ? scene.registry.try_get<Breakable>(root) : nullptr;
    return breakable ? breakable->lifetime : 0.0f;
}

// Covers the level-1 pieces only. Without any, the box stays inside out (min above max), so
// callers check for pieces first.
void WholeBox(const StructureState& record, glm::vec3& min, glm::vec3& max) {
    min = glm::vec3(1e30f);
    max = glm::vec3(-1e30f);
    for (std::int32_t i = 0; i < record.level1_count; ++i) {
        min = glm::min(min, record.pieces[i].min);
        max = glm::max(max, record.pieces[i].max);
    }
}

PhysicsBody StandingPieceBody(float volume, float box_volume) {
    PhysicsBody body;
    body.motion = BodyMotion::Dynamic;
    body.shape = volume < box_volume ? BodyShape::Box : BodyShape::Convex;
    body.shrink = true;
    body.mass = std::max(0.3f, kPieceDensity * volume);
    body.friction = 0.75f;
    body.restitution = 0.1f;
    body.grabbable = volume < kGrabbableVolume;
    return body;
}

// States as the code sets them: 's' standing, 'f' fallen or flung loose, 'r' replaced by its
// sub-pieces, 'g' gone. Only standing pieces take damage, carry support or need it.
bool Standing(const StructureState& record, std::int32_t i) { return record.pieces[i].state == 's'; }

std::int32_t OtherEnd(const StructureLink& link, std::int32_t i) { return link.a == i ? link.b : link.a; }

// The standing pieces held up from an anchored one through pieces resting on each other.
std::vector<bool> SupportedPieces(const StructureState& record) {
    std::vector<bool> supported(record.level1_count, false);
    std::deque<std::int32_t> open;
    for (std::int32_t i = 0; i < record.level1_count; ++i)
        if (Standing(record, i) && record.pieces[i].anchored) {
            supported[i] = true;
            open.push_back(i);
        }
    // Breadth-first spread from the anchored pieces. Each piece is marked when queued, so it
    // enters the queue once and loops of links end.
    while (!open.empty()) {
        const std::int32_t i = open.front();
        open.pop_front();
        for (const std::int32_t l : record.pieces[i].links) {
            const StructureLink& link = record.links[l];
            const std::int32_t j = OtherEnd(link, i);
            // Sideways links are left out here. A piece held only from the side comes out
            // unsupported, and FallingPieces decides whether it may stay.
            if (link.broken || !link.vertical || supported[j] || !Standing(record, j)) continue;
            supported[j] = true;
            open.push_back(j);
        }
    }
    return supported;
}

// The unsupported standing pieces that fall: every group that is neither a short overhang from
// one support nor a short span between two or more.
std::vector<std::int32_t> FallingPieces(const StructureState& record, const Structure& settings,
                                        const std::vector<bool>& supported) {
    std::vector<std::int32_t> falling;
    std::vector<bool> grouped(record.level1_count, false);
    for (std::int32_t start = 0; start < record.level1_count; ++start) {
        if (!Standing(record, start) || supported[start] || grouped[start]) continue;
        std::vector<std::int32_t> group{start};
        std::vector<std::int32_t> supports;
        grouped[start] = true;
        // The group grows while it is walked, so the loop goes by index and reads the size afresh
        // each time.
        for (std::size_t k = 0; k < group.size(); ++k) {
            const std::int32_t i = group[k];
            for (const std::int32_t l : record.pieces[i].links) {
                const StructureLink& link = record.links[l];
                const std::int32_t j = OtherEnd(link, i);
                // Links in any direction join a group, unlike in SupportedPieces.
                if (link.broken || !Standing(record, j)) continue;
                if (supported[j]) {
                    // A support is counted once however many members touch it, and the walk does
                    // not go on through it, so groups on either side of a support stay separate.
                    if (std::find(supports.begin(), supports.end(), j) == supports.end()) supports.push_back(j);
                } else if (!grouped[j]) {
                    grouped[j] = true;
                    group.push_back(j);
                }
            }
        }
        const std::int32_t size = static_cast<std::int32_t>(group.size());
        // With overhang 2 and span 4, a group of three falls if one support touches it and stays
        // if two do. A group with no support always falls.
        const bool held = (supports.size() >= 1 && size <= settings.overhang) ||
                          (supports.size() >= 2 && size <= settings.span);
        if (!held) falling.insert(falling.end(), group.begin(), group.end());
    }
    return falling;
}

} // namespace

// Picks the pieces that would get a convex body when they spawn, using the same shape rule as
// SpawnPieceBody, and hands them to the physics world.
void Breakables::KeepStructureHulls(Scene& scene, PhysicsWorld& physics, entt::entity root) const {
    std::vector<entt::entity> pieces = ChildPieces(scene, root);
    // Fixed before sub-pieces are appended to the same vector, so the loop expands level-1 pieces
    // only and stops at two levels.
    const std::size_t level1 = pieces.size();
    for (std::size_t i = 0; i < level1; ++i)
        for (const entt::entity child : ChildPieces(scene, pieces[i])) pieces.push_back(child);
    std::vector<entt::entity> hulls;
    for (const entt::entity e : pieces) {
        glm::vec3 min, max;
        if (!scene.MeshWorldBounds(e, min, max)) continue;
        const glm::vec3 extent = max - min;
        if (StandingPieceBody(extent.x * extent.y * extent.z, box_volume).shape == BodyShape::Convex) hulls.push_back(e);
    }
    // A volume equal to the limit is not below it, so this sample body has the convex shape.
    physics.KeepShapes(scene, hulls, StandingPieceBody(box_volume, box_volume));
}

// Keeps each root in the list once, however often it changes.
void Breakables::MarkChanged(entt::entity root) {
    if (std::find(changed_structures.begin(), changed_structures.end(), root) == changed_structures.end())
        changed_structures.push_back(root);
}

// One box per object and frame, however many of its pieces moved.
void Breakables::MarkGroundChanged(entt::entity object, const glm::vec3& min, const glm::vec3& max) {
    for (ChangedGround& ground : changed_ground)
        if (ground.object == object) {
            ground.min = glm::min(ground.min, min);
            ground.max = glm::max(ground.max, max);
            return;
        }
    changed_ground.push_back({object, min, max});
}

// A null entity strains every structure in reach of the point; otherwise only the one the entity
// belongs to. Records are built here on first use.
void Breakables::Strain(Scene& scene, PhysicsWorld& physics, BreakableEvents* events, entt::entity entity,
                        const glm::vec3& point, float amount, float radius, float now, bool weaken) {
    std::vector<entt::entity> roots;
    if (entity == entt::null) {
        // The roots are gathered first, so the view is not being walked while breaking a structure
        // changes components.
        for (const entt::entity root : scene.registry.view<Structure>()) roots.push_back(root);
    } else if (const entt::entity root = FindRoot(scene, entity); root != entt::null) {
        roots.push_back(root);
    }
    const float r = std::max(kMinStrainRadius, radius);
    for (const entt::entity root : roots) {
        StructureState* record = GetStructure(scene, root);
        if (!record || record->pieces.empty()) continue;
        StrainRoot(scene, physics, events, root, *record, point, amount, r, now, weaken);
    }
}

// An intact structure takes strain as one body against its whole box. Once broken, strain goes to
// single pieces and links, and the blow that breaks it does both in the same call.
void Breakables::StrainRoot(Scene& scene, PhysicsWorld& physics, BreakableEvents* events, entt::entity root,
                            StructureState& record, const glm::vec3& point, float amount, float radius, float now,
                            bool weaken) {
    const Structure settings = scene.registry.get<Structure>(root);
    if (record.intact) {
        glm::vec3 min, max;
        WholeBox(record, min, max);
        const float w = Falloff(DistanceToBox(point, min, max), radius);
        if (w <= 0.0f) return;
        const float strength = WholeStrength(scene, root, settings);
        record.strain += w * amount;
        // Capped before the test below, so weakening adds up over calls without breaking the
        // whole.
        if (weaken) record.strain = std::min(record.strain, kWeakenCap * strength);
        MarkChanged(root);
        if (strength > record.strain || weaken) return;
        BreakStructure(scene, physics, events, root, record, now);
        // The pieces get the excess over the strength plus half the original blow. With strength
        // 10, earlier strain 8 and a blow of 6 at full weight, strain reaches 14, so 4 + 3 = 7
        // goes on to them.
        amount = std::max(record.strain - strength, 0.0f) + 0.5f * amount;
    }
    if (!StrainPieces(record, settings, point, amount, radius, weaken)) return;
    if (weaken) {
        MarkChanged(root);
        return;
    }
    // Releases wait until every piece and link has taken its share, so the order of the pieces
    // does not change who gets damaged.
    for (std::int32_t i = 0; i < record.level1_count; ++i)
        if (Standing(record, i) && record.pieces[i].damage >= settings.piece_strength)
            ReleasePiece(scene, physics, root, record, i, point, now);
    // Runs after the releases, because they break links and so take support away from neighbours.
    Collapse(scene, physics, events, root, record, now);
    MarkChanged(root);
}

// Damage to the standing pieces near the point and strain on their links; whether any was touched.
bool Breakables::StrainPieces(StructureState& record, const Structure& settings, const glm::vec3& point,
                              float amount, float radius, bool weaken) {
    bool touched = false;
    for (std::int32_t i = 0; i < record.level1_count; ++i) {
        PieceRecord& piece = record.pieces[i];
        if (piece.state != 's') continue;
        const float w = Falloff(DistanceToBox(point, piece.min, piece.max), radius);
        if (w <= 0.0f) continue;
        touched = true;
        piece.damage += w * amount;
        for (const std::int32_t l : piece.links) {
            StructureLink& link = record.links[l];
            if (link.broken) continue;
            // Each end adds half, so a link with both pieces at full weight takes the whole
            // amount, and one with a single piece in reach takes at most half.
            link.strain += 0.5f * w * amount;
            if (weaken) {
                link.strain = std::min(link.strain, kWeakenCap * settings.link_strength);
            } else if (link.strain >= settings.link_strength) {
                link.broken = true;
                ++links_broken;
            }
        }
        if (weaken) piece.damage = std::min(piece.damage, kWeakenCap * settings.piece_strength);
    }
    return touched;
}

// Swaps the whole for its level-1 pieces: the root loses its body and mesh, and each piece is
// shown and queued for a body that does not move yet. Collapse is left to the caller.
void Breakables::BreakStructure(Scene& scene, PhysicsWorld& physics, BreakableEvents* events, entt::entity root,
                                StructureState& record, float now) {
    if (!record.intact) return;
    record.intact = false;
    if (Breakable* breakable = scene.registry.try_get<Breakable>(root)) breakable->broken = true;
    glm::vec3 min, max;
    WholeBox(record, min, max);
    if (record.level1_count > 0) MarkGroundChanged(root, min, max);
    physics.RemoveBody(root);
    SetMeshVisible(scene, root, false);
    // SpawnPieceBody unparents the pieces, so world transforms are brought up to date before that.
    scene.UpdateWorldTransforms();
    for (std::int32_t i = 0; i < record.level1_count; ++i) {
        record.pieces[i].state = 's';
        SpawnPieceBody(scene, root, record.pieces[i], false, glm::vec3(0.0f), now);
    }
    if (events) events->FireEvent(root, "on_break");
    MarkChanged(root);
}

// Turns a piece into an object of its own: unparented, visible and with a PhysicsBody component.
// The physics body is only requested here, through body_queue.
void Breakables::SpawnPieceBody(Scene& scene, entt::entity root, PieceRecord& piece, bool moving,
                                const glm::vec3& velocity, float now) {
    Registry& registry = scene.registry;
    if (!registry.valid(piece.entity)) return;
    if (registry.all_of<Parent>(piece.entity)) scene.Unparent(piece.entity);
    SetMeshVisible(scene, piece.entity, true);
    registry.emplace_or_replace<PhysicsBody>(piece.entity, StandingPieceBody(piece.volume, box_volume));
    BreakablePiece& record = registry.get_or_emplace<BreakablePiece>(piece.entity);
    // A free piece fades from the size it has in the world.
    if (const Transform* t = registry.try_get<Transform>(piece.entity)) record.rest_scale = t->scale;
    if (moving) {
        // A standing piece has break time 0, so the floor keeps a piece that breaks loose at time
        // 0 distinct from it.
        record.break_time = std::max(now, 0.001f);
        const float lifetime = RootLifetime(scene, root);
        // With a lifetime of 10, a sub-piece despawns 10 after now and a level-1 piece 30 after.
        if (lifetime > 0.0f) record.despawn_time = now + lifetime * (piece.level == 2 ? 1.0f : 3.0f);
    } else {
        record.break_time = 0.0f;
    }
    piece.release_time = now;
    body_queue.push_back({piece.entity, moving, velocity});
}

// Lets a standing piece drop whole. Its links are broken so later support checks no longer pass
// through it.
void Breakables::FallPiece(Scene& scene, PhysicsWorld& physics, StructureState& record, std::int32_t index,
                           float now) {
    PieceRecord& piece = record.pieces[index];
    if (piece.state != 's') return;
    piece.state = 'f';
    ++fell;
    for (const std::int32_t l : piece.links) {
        if (record.links[l].broken) continue;
        record.links[l].broken = true;
        ++links_broken;
    }
    bool queued_body = false;
    // A piece can fall in the same call that broke the structure, while its body is still only a
    // request. The request is then switched to moving; otherwise the existing body is unfrozen.
    for (PieceBodyRequest& request : body_queue)
        if (request.entity == piece.entity) {
            request.moving = true;
            queued_body = true;
        }
    if (!queued_body && physics.HasBody(piece.entity)) physics.Unfreeze(piece.entity);
    // The root comes from the index because the piece was unparented when it spawned.
    const auto known = piece_index.find(piece.entity);
    const entt::entity root = known != piece_index.end() ? known->second.first : entt::null;
    MarkGroundChanged(root, piece.min, piece.max);
    Registry& registry = scene.registry;
    if (!registry.valid(piece.entity)) return;
    BreakablePiece& loose_piece = registry.get_or_emplace<BreakablePiece>(piece.entity);
    loose_piece.break_time = std::max(now, 0.001f);
    const float lifetime = RootLifetime(scene, root);
    if (lifetime > 0.0f) loose_piece.despawn_time = now + 3.0f * lifetime;
}

// Requests are blanked, not erased, so the queue keeps its length and order. Whoever removes a
// body calls this first, or a waiting request would still name the removed piece.
void Breakables::DropRequests(entt::entity entity) {
    for (PieceBodyRequest& request : body_queue)
        if (request.entity == entity) request.entity = entt::null;
}

// A piece with sub-pieces gives way to them, flung from the point; one without falls whole. Does
// nothing unless the piece is standing.
void Breakables::ReleasePiece(Scene& scene, PhysicsWorld& physics, entt::entity root, StructureState& record,
                              std::int32_t index, const glm::vec3& point, float now) {
    if (record.pieces[index].state != 's') return;
    if (record.pieces[index].children.empty()) {
        FallPiece(scene, physics, record, index, now);
        return;
    }
    PieceRecord& piece = record.pieces[index];
    piece.state = 'r';
    ++released;
    for (const std::int32_t l : piece.links) {
        if (record.links[l].broken) continue;
        record.links[l].broken = true;
        ++links_broken;
    }
    DropRequests(piece.entity);
    physics.RemoveBody(piece.entity);
    SetMeshVisible(scene, piece.entity, false);
    MarkGroundChanged(root, piece.min, piece.max);
    scene.UpdateWorldTransforms();
    const std::vector<std::int32_t> children = piece.children;
    for (const std::int32_t c : children) {
        PieceRecord& child = record.pieces[c];
        // Sub-pieces go straight to loose and never stand, so support checks stay a matter of
        // level 1.
        child.state = 'f';
        const glm::vec3 d = child.centre - point;
        const float dist = glm::length(d);
        // A sub-piece centred on the point has no direction to be flung in, so it goes straight
        // up.
        const glm::vec3 dir = dist > 0.001f ? d / dist : glm::vec3(0.0f, 1.0f, 0.0f);
        // The outward speed fades with distance and 1 is added upwards: at distance 2 it is 3 / 2
        // = 1.5 outwards, and at distance 0 it is 4 straight up.
        const glm::vec3 velocity = (3.0f / (1.0f + 0.5f * dist)) * dir + glm::vec3(0.0f, 1.0f, 0.0f);
        SpawnPieceBody(scene, root, child, true, velocity, now);
    }
}

// Drops whatever no longer holds, then works out support again from the links that are left, until
// a pass finds nothing or the pass limit is reached.
void Breakables::Collapse(Scene& scene, PhysicsWorld& physics, BreakableEvents* events, entt::entity root,
                          StructureState& record, float now) {
    const Structure settings = scene.registry.get<Structure>(root);
    std::int32_t total = 0;
    for (int pass = 0; pass < kMaxCollapsePasses; ++pass) {
        const std::vector<std::int32_t> falling = FallingPieces(record, settings, SupportedPieces(record));
        if (falling.empty()) break;
        for (const std::int32_t i : falling) FallPiece(scene, physics, record, i, now);
        total += static_cast<std::int32_t>(falling.size());
    }
    if (total <= 0) return;
    // Sent once with the sum over all passes, not once per pass.
    if (events) events->FireEventWith(root, "on_collapse", nlohmann::json{{"fell", total}});
    MarkChanged(root);
}

// Hides the piece and takes its body but keeps its record, since links, children and piece_index
// refer to records by position. Links are left to the caller.
void Breakables::GonePiece(Scene& scene, PhysicsWorld& physics, entt::entity, PieceRecord& piece) {
    piece.state = 'g';
    DropRequests(piece.entity);
    physics.RemoveBody(piece.entity);
    SetMeshVisible(scene, piece.entity, false);
}

// Takes one level-1 piece out of the structure. Gives false for an unknown structure, an index out
// of range, a sub-piece, or a piece already replaced or gone.
bool Breakables::RemovePiece(Scene& scene, PhysicsWorld& physics, BreakableEvents* events, entt::entity entity,
                             std::int32_t index, float now) {
    const entt::entity root = FindRoot(scene, entity);
    StructureState* record = root != entt::null ? GetStructure(scene, root) : nullptr;
    if (!record || index < 0 || index >= static_cast<std::int32_t>(record->pieces.size())) return false;
    // An intact structure is broken first, because its pieces are not standing on their own until
    // then.
    if (record->intact) BreakStructure(scene, physics, events, root, *record, now);
    PieceRecord& piece = record->pieces[index];
    if (piece.level != 1 || (piece.state != 's' && piece.state != 'f')) return false;
    // A fallen piece vanishes whole even if it has sub-pieces; only a standing one gives way to
    // them, flung from its own centre.
    if (piece.children.empty() || piece.state == 'f') {
        for (const std::int32_t l : piece.links) {
            if (record->links[l].broken) continue;
            record->links[l].broken = true;
            ++links_broken;
        }
        // A fallen piece had its ground marked when it fell.
        if (piece.state == 's') MarkGroundChanged(root, piece.min, piece.max);
        GonePiece(scene, physics, root, piece);
    } else {
        ReleasePiece(scene, physics, root, *record, index, piece.centre, now);
    }
    Collapse(scene, physics, events, root, *record, now);
    MarkChanged(root);
    return true;
}

// Turns a contact into strain around the contact point. Pieces that are no longer standing are
// ignored, so loose debris does not strain its old structure by itself.
void Breakables::StructureImpact(Scene& scene, PhysicsWorld& physics, BreakableEvents* events,
                                 const ImpactEvent& contact, entt::entity entity, entt::entity other,
                                 entt::entity root, float now, const MayBreak& may_break) {
    if (const auto known = piece_index.find(entity); known != piece_index.end()) {
        const StructureState& record = structure_records[known->second.first];
        if (record.pieces[known->second.second].state != 's') return;
    }
    const auto other_known = piece_index.find(other);
    const bool same_structure = other_known != piece_index.end() && other_known->second.first == root;
    // Pieces of one structure knocking together count a twentieth of a foreign hit: a contact of
    // strength 40 gives 0.5 instead of 10.
    const float factor = same_structure ? kSameStructureFactor : kForeignFactor;
    const float amount = factor * contact.strength;
    // Contacts under a tenth of the link strength are dropped, so light touches do not add up.
    // With link strength 10, a foreign hit needs a strength of 4 and one from the same structure
    // 80.
    if (amount < 0.1f * scene.registry.get<Structure>(root).link_strength) return;
    // Asked only for contacts strong enough to matter; without a callback the strain goes ahead.
    if (may_break && !may_break(root)) return;
    Strain(scene, physics, events, entity, contact.point, amount, kImpactRadius, now, false);
}

} // namespace kx
