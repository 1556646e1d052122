// Breakable objects: breaking an object into its pieces, putting it back together, the impacts
// that break objects, and the loose pieces' limit, fading and removal.
#include <algorithm>
#include <cmath>

#include "base/Log.h"
#include "physics/Breakables.h"
#include "physics/PhysicsWorld.h"
#include "physics/Shatter.h"
#include "render_data/Mesh.h"
#include "scene/components/Physics.h"
#include "scene/components/Render.h"
#include "scene/components/Transform.h"
#include "scene/Scene.h"

namespace kx {

namespace {

constexpr float kPieceDensity = 400.0f;      // kg per cubic metre when the object has no mass
constexpr float kMinPieceMass = 0.2f;
constexpr float kMinPieceVolume = 0.0001f;
constexpr float kMinPieceSpeed = 2.5f;
constexpr float kMaxPieceSpeed = 25.0f;
// The fade scales by 1 - t with t in seconds, which reaches 0 at the end only while this is 1; the
// two have to change together.
constexpr float kFadeSeconds = 1.0f;
constexpr float kSmallestFade = 0.02f;

// The break's 32-bit linear congruential generator: draws in [0, 1).
class BreakRandom {
public:
    // The same entity breaking at the same millisecond gets the same draws. The time goes through
    // a 64-bit integer, so a large one wraps into 32 bits instead of overflowing the conversion:
    // 12.5 seconds becomes 12500.
    BreakRandom(float now, entt::entity entity)
        : state_(static_cast<std::uint32_t>(static_cast<std::int64_t>(std::trunc(static_cast<double>(now) * 1000.0))) -
                 entt::to_integral(entity) * 1640531535u) {}
    float Next() {
        state_ = state_ * 1664525u + 1013904223u;
        // Takes the upper 24 bits, since the low bits of such a generator repeat soonest. A float
        // holds 24 bits exactly, so the largest draw is 16777215 / 16777216 and never rounds up to
        // 1.
        return static_cast<float>(state_ >> 8) / 16777216.0f;
    }

private:
    std::uint32_t state_;
};

void SetMeshVisible(Scene& scene, entt::entity e, bool visible) {
    if (MeshRenderer* renderer = scene.registry.try_get<MeshRenderer>(e)) renderer->visible = visible;
}

// The piece's volume from its first mesh part's local box and its world scale; 0 without a mesh.
float PieceVolume(const Scene& scene, entt::entity piece) {
    const MeshRenderer* renderer = scene.registry.try_get<MeshRenderer>(piece);
    if (!renderer || renderer->parts.empty() || !renderer->parts[0].mesh) return 0.0f;
    const Mesh& mesh = *renderer->parts[0].mesh;
    // Bounds turned inside out, as an empty mesh may have, count as no extent, and the floor below
    // then applies. A box of 0.5 x 0.2 x 0.1 at scale 2 gives 1.0 * 0.4 * 0.2 = 0.08.
    const glm::vec3 extent = glm::max(mesh.bounds_max - mesh.bounds_min, glm::vec3(0.0f)) *
                             MatrixScale(scene.WorldMatrix(piece));
    return std::max(kMinPieceVolume, extent.x * extent.y * extent.z);
}

// Both the launch and HideWholePieces' early shape building use these settings, so the shapes kept
// ahead are asked for with the same settings as the bodies made later.
PhysicsBody LoosePieceBody(float mass) {
    PhysicsBody body;
    body.motion = BodyMotion::Dynamic;
    body.shape = BodyShape::Convex;
    body.shrink = true;
    body.grabbable = true;
    body.friction = 0.7f;
    body.restitution = 0.15f;
    body.mass = mass;
    return body;
}

bool IsLoose(const BreakablePiece& piece, float now) {
    // A break time of 0 marks a piece that is in its object or already gone. A negative despawn
    // time means no end is set; one that has been reached means the piece is fading and no longer
    // counts.
    return piece.break_time > 0.0f && (piece.despawn_time < 0.0f || piece.despawn_time > now);
}

bool ParentStillBroken(const Scene& scene, const BreakablePiece& piece) {
    // False as well when the object has been destroyed, which leaves its pieces nothing to return
    // to.
    if (!scene.registry.valid(piece.parent)) return false;
    const Breakable* breakable = scene.registry.try_get<Breakable>(piece.parent);
    return breakable && breakable->broken;
}

} // namespace

// ---- break and unbreak

bool Breakables::Break(Scene& scene, PhysicsWorld& physics, BreakableEvents* events, entt::entity entity,
                       const glm::vec3& point, float impulse, float now) {
    Registry& registry = scene.registry;
    if (registry.valid(entity)) {
        const entt::entity root = FindRoot(scene, entity);
        if (root != entt::null) {
            // A part of a structure doesn't break by itself: the hit becomes strain on the whole
            // structure. The false tells ImpactOnEntity and other callers that this call broke no
            // object.
            Strain(scene, physics, events, root, point, impulse, 1.5f, now, false);
            return false;
        }
    }
    if (!registry.valid(entity)) return false;
    Breakable* breakable = registry.try_get<Breakable>(entity);
    if (!breakable || breakable->broken) return false;

    breakable->broken = true;
    std::vector<entt::entity> pieces = TakePieces(scene, entity);
    if (pieces.empty()) pieces = ShatterForBreak(scene, entity);
    // Fetched again instead of using the pointer from above, because shattering changes the
    // registry and the pointer may no longer hold.
    registry.get<Breakable>(entity).pieces = pieces;
    glm::vec3 ground_min(0.0f), ground_max(0.0f);
    // Has to be read before LaunchPieces, which removes the body. Ground here is any object with a
    // body that isn't dynamic.
    const bool was_ground = physics.HasBody(entity) && !physics.IsDynamic(entity) &&
                            physics.GetBodyBounds(entity, ground_min, ground_max);
    LaunchPieces(scene, physics, entity, pieces, point, impulse, now);
    if (was_ground) MarkGroundChanged(entity, ground_min, ground_max);
    if (pieces.empty())
        Log(LogLevel::Warn, "'%s' broke, but it has no pieces and couldn't be shattered (no mesh, or too small)",
            scene.NameOf(entity).c_str());
    // Fired last, so a handler finds the pieces already flying. It fires even when there were
    // none, since the object is broken and hidden all the same.
    if (events) events->FireEvent(entity, "on_break");
    return true;
}

// An object broken without pieces of its own is shattered as a script's breakable{} would do it.
std::vector<entt::entity> Breakables::ShatterForBreak(Scene& scene, entt::entity entity) {
    const std::string name = scene.NameOf(entity);
    // The seed comes from the name alone, so neither the time nor the point of the hit affects it.
    const int made = ShatterObject(scene, entity, kDefaultShatterPieces, ShatterSeedOf(name));
    if (made <= 0) return {};
    Log(LogLevel::Info,
        "'%s' broke without exported pieces: shattered into %d (export its pieces as children with kx_piece, "
        "or shatter it ahead with breakable{pieces = n})",
        name.c_str(), made);
    return TakePieces(scene, entity);
}

// The object's pieces, each with its place under the object kept for unbreak.
std::vector<entt::entity> Breakables::TakePieces(Scene& scene, entt::entity entity) {
    std::vector<entt::entity> pieces;
    // Only direct children count as pieces; a piece deeper down isn't taken.
    for (const entt::entity child : scene.Children(entity)) {
        BreakablePiece* piece = scene.registry.try_get<BreakablePiece>(child);
        if (!piece) continue;
        piece->parent = entity;
        if (const Transform* t = scene.registry.try_get<Transform>(child)) {
            // This is the place relative to the object, so it must be read while the piece is
            // still its child. Unbreak can then rebuild the object wherever it stands by that
            // time.
            piece->rest_position = t->position;
            piece->rest_rotation = t->rotation;
            piece->rest_scale = t->scale;
        }
        piece->gone = false;
        pieces.push_back(child);
    }
    return pieces;
}

// The whole object goes; each piece becomes a free body flying from the point with the object's
// motion.
void Breakables::LaunchPieces(Scene& scene, PhysicsWorld& physics, entt::entity entity,
                              const std::vector<entt::entity>& pieces, const glm::vec3& point, float impulse,
                              float now) {
    Registry& registry = scene.registry;
    // Velocity, mass and lifetime are read before the body is removed; afterwards the velocity
    // would read as zero.
    const glm::vec3 inherited = physics.GetVelocity(entity);
    const PhysicsBody* own = registry.try_get<PhysicsBody>(entity);
    const float m0 = own && own->motion == BodyMotion::Dynamic ? own->mass : 0.0f;
    const float lifetime = registry.get<Breakable>(entity).lifetime;

    physics.RemoveBody(entity);
    SetMeshVisible(scene, entity, false);

    std::vector<float> volumes;
    volumes.reserve(pieces.size());
    float sum = 0.0f;
    for (const entt::entity piece : pieces) {
        volumes.push_back(PieceVolume(scene, piece));
        sum += volumes.back();
    }
    const float total_mass = m0 > 0.0f ? m0 : kPieceDensity * sum;
    // An impulse of 100 on 20 kg gives 3 * 100 / 20 = 15. An impulse of 10 would give 1.5 and is
    // raised to 2.5, so even a weak break visibly parts the pieces. Counting the mass as at least
    // 1 keeps tiny or empty objects from dividing by almost nothing.
    const float base_speed = std::clamp(3.0f * impulse / std::max(1.0f, total_mass), kMinPieceSpeed, kMaxPieceSpeed);

    BreakRandom random(now, entity);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const entt::entity piece = pieces[i];
        // Unparented before the body is made, because the body is built from the piece's own
        // transform, which must by then be its place in the world.
        scene.Unparent(piece);
        SetMeshVisible(scene, piece, true);
        // Shares the object's mass by volume: 10 kg over volumes of 0.03 and 0.01 gives 7.5 and
        // 2.5. Pieces raised to the minimum mass can bring the total above the object's. Without a
        // mass of its own, each piece is weighed by density.
        const float mass = m0 > 0.0f ? std::max(kMinPieceMass, m0 * volumes[i] / std::max(kMinPieceVolume, sum))
                                     : std::max(kMinPieceMass, kPieceDensity * volumes[i]);
        registry.emplace_or_replace<PhysicsBody>(piece, LoosePieceBody(mass));
        // The body must exist before SetVelocity below, which ignores an entity without one.
        physics.EnsureBody(scene, piece);

        const glm::vec3 d = glm::vec3(scene.WorldMatrix(piece)[3]) - point;
        const float dist = glm::length(d);
        // A piece right at the point has no direction to fly in and goes straight up.
        const glm::vec3 dir = dist > 0.001f ? d / dist : glm::vec3(0.0f, 1.0f, 0.0f);
        // Pieces farther from the point start slower: with a base speed of 15, one at a distance
        // of 2 gets 15 / 2 = 7.5.
        const float speed = base_speed / (1.0f + 0.5f * dist);
        // Drawn into named values to fix their order; as arguments of the constructor below they
        // could be evaluated in any order. Sideways the spread runs from -0.75 to 0.75, upwards
        // only from 0 to 0.75.
        const float r1 = random.Next(), r2 = random.Next(), r3 = random.Next();
        const glm::vec3 spread((r3 - 0.5f) * 1.5f, r2 * 0.75f, (r1 - 0.5f) * 1.5f);
        physics.SetVelocity(piece, inherited + speed * dir + spread);

        BreakablePiece& record = registry.get<BreakablePiece>(piece);
        // Never 0, even for a break at time 0, because IsLoose reads 0 as not broken off.
        record.break_time = std::max(now, 0.001f);
        // The draw spreads the ends over two seconds, so the pieces don't all vanish at once: a
        // lifetime of 10 from time 5 ends between 15 and 17. A lifetime of 0 or less sets no end.
        if (lifetime > 0.0f) record.despawn_time = now + lifetime + 2.0f * random.Next();
    }
    // The bodies are made from the entities' own transforms; the world ones follow once for all.
    scene.UpdateWorldTransforms();
}

bool Breakables::Unbreak(Scene& scene, PhysicsWorld& physics, BreakableEvents* events, entt::entity entity) {
    Registry& registry = scene.registry;
    if (!registry.valid(entity)) return false;
    Breakable* breakable = registry.try_get<Breakable>(entity);
    if (!breakable || !breakable->broken || FindRoot(scene, entity) != entt::null) return false;

    // Moved out because putting pieces back changes the registry; the component is then fetched
    // again, and its moved-from list is cleared to a known state.
    const std::vector<entt::entity> pieces = std::move(breakable->pieces);
    for (const entt::entity piece : pieces) PutPieceBack(scene, physics, entity, piece);
    breakable = &registry.get<Breakable>(entity);
    breakable->pieces.clear();
    breakable->broken = false;
    breakable->damage_taken = 0.0f;
    // An object hidden for another reason stays out of sight when it is whole again.
    if (MeshRenderer* renderer = registry.try_get<MeshRenderer>(entity); renderer && !renderer->hidden)
        renderer->visible = true;
    scene.UpdateWorldTransforms();
    // LaunchPieces removed only the body and left the component, so the settings to make it again
    // are still there.
    if (registry.all_of<PhysicsBody>(entity)) physics.EnsureBody(scene, entity);
    if (events) events->FireEvent(entity, "on_unbreak");
    return true;
}

void Breakables::PutPieceBack(Scene& scene, PhysicsWorld& physics, entt::entity object, entt::entity piece) {
    Registry& registry = scene.registry;
    if (!registry.valid(piece)) return;
    BreakablePiece* record = registry.try_get<BreakablePiece>(piece);
    // A piece that has been destroyed, or that belongs to another object by now, is left alone,
    // and the object is rebuilt without it.
    if (!record || record->parent != object) return;
    physics.RemoveBody(piece);
    registry.remove<PhysicsBody>(piece);
    registry.remove<DetachedFrom>(piece);
    registry.emplace_or_replace<Parent>(piece, Parent{object});
    Transform& t = registry.get_or_emplace<Transform>(piece);
    t.position = record->rest_position;
    t.rotation = record->rest_rotation;
    t.scale = record->rest_scale;
    SetMeshVisible(scene, piece, false);
    // Back to the values of a piece that never broke off, so it is neither counted as loose nor
    // faded.
    record->despawn_time = -1.0f;
    record->break_time = 0.0f;
    record->gone = false;
}

void Breakables::HideWholePieces(Scene& scene, PhysicsWorld& physics, entt::entity root) {
    Registry& registry = scene.registry;
    std::vector<entt::entity> launched;   // the pieces a break will launch, whose shapes are kept
    std::vector<entt::entity> structures;
    auto hide_under = [&](entt::entity whole) {
        const Breakable* breakable = registry.try_get<Breakable>(whole);
        // A structure always counts as whole here, a breakable only while unbroken, so the pieces
        // of a broken object stay as they are.
        const bool is_whole = registry.all_of<Structure>(whole) || (breakable && !breakable->broken);
        if (!is_whole) return;
        for (const entt::entity e : scene.Descendants(whole)) {
            if (!registry.all_of<BreakablePiece>(e)) continue;
            SetMeshVisible(scene, e, false);
            physics.RemoveBody(e);
        }
        if (registry.all_of<Structure>(whole)) {
            structures.push_back(whole);
        } else if (breakable && FindRoot(scene, whole) == entt::null) {
            // Only direct children, as in TakePieces, and only of objects outside a structure,
            // since Break doesn't launch the pieces of one inside.
            for (const entt::entity e : scene.Children(whole))
                if (registry.all_of<BreakablePiece>(e)) launched.push_back(e);
        }
    };
    if (root != entt::null) {
        for (const entt::entity e : scene.Descendants(root))
            if (registry.any_of<Breakable, Structure>(e)) hide_under(e);
        // Handled separately because the walk above looks only at what lies under the root.
        if (registry.valid(root)) hide_under(root);
    } else {
        // Listed first, so the views aren't being walked while bodies are removed.
        std::vector<entt::entity> wholes;
        for (const entt::entity e : registry.view<Breakable>()) wholes.push_back(e);
        for (const entt::entity e : registry.view<Structure>()) wholes.push_back(e);
        for (const entt::entity e : wholes) hide_under(e);
    }
    // The break then only makes the bodies: the hulls are what takes it longest.
    physics.KeepShapes(scene, launched, LoosePieceBody(kMinPieceMass));
    for (const entt::entity structure : structures) KeepStructureHulls(scene, physics, structure);
}

// ---- impacts

void Breakables::ImpactOnEntity(Scene& scene, PhysicsWorld& physics, BreakableEvents* events,
                                const ImpactEvent& contact, entt::entity entity, entt::entity other, float now,
                                const MayBreak& may_break, std::vector<ImpactBreak>& breaks) {
    Registry& registry = scene.registry;
    if (!registry.valid(entity)) return;
    const entt::entity root = FindRoot(scene, entity);
    if (root != entt::null) {
        StructureImpact(scene, physics, events, contact, entity, other, root, now, may_break);
        return;
    }
    const Breakable* breakable = registry.try_get<Breakable>(entity);
    // A strength of 0 or less means impacts never break the object, though a direct call to Break
    // still can. An impact equal to the strength is enough: at 50, one of 50 breaks it and one of
    // 49 doesn't.
    if (!breakable || breakable->broken || breakable->strength <= 0.0f || breakable->strength > contact.strength)
        return;
    // Asked last, so the callback hears only of impacts strong enough to break the object. Without
    // a callback the break is allowed.
    if (may_break && !may_break(entity)) return;
    if (Break(scene, physics, events, entity, contact.point, contact.strength, now))
        breaks.push_back({entity, contact.point, contact.strength});
}

// ---- loose pieces

void Breakables::CountLoosePieces(Scene& scene, float now) {
    std::int32_t count = 0;
    scene.registry.view<BreakablePiece>().each([&](const BreakablePiece& piece) { count += IsLoose(piece, now); });
    // TrimLoosePieces works from this number, so the count has to be taken before it runs.
    loose_breakable_pieces = count;
}

// Past the limit, the earliest broken pieces start to fade now.
void Breakables::TrimLoosePieces(Scene& scene, float now) {
    // A limit below 1 means no limit.
    if (debris_limit < 1 || loose_breakable_pieces <= debris_limit) return;
    std::vector<std::pair<float, entt::entity>> loose_pieces;
    scene.registry.view<BreakablePiece>().each([&](entt::entity e, const BreakablePiece& piece) {
        if (IsLoose(piece, now)) loose_pieces.emplace_back(piece.break_time, e);
    });
    std::sort(loose_pieces.begin(), loose_pieces.end(), [](const auto& x, const auto& y) {
        // Pieces of one break share their break time, so the entity number settles which go first
        // and the order is the same on each run of the sort.
        if (x.first != y.first) return x.first < y.first;
        return entt::to_integral(x.second) < entt::to_integral(y.second);
    });
    // 130 loose pieces with a limit of 100 start 30 fading. A despawn time of now already fails
    // IsLoose, so the next count leaves them out.
    const std::size_t excess = static_cast<std::size_t>(loose_breakable_pieces - debris_limit);
    for (std::size_t i = 0; i < excess && i < loose_pieces.size(); ++i)
        scene.registry.get<BreakablePiece>(loose_pieces[i].second).despawn_time = now;
}

void Breakables::FadeAndRemovePieces(Scene& scene, PhysicsWorld& physics, BreakableEvents* events, float now) {
    Registry& registry = scene.registry;
    // Destroying entities inside the loop would change the storage being walked, so they are
    // gathered and removed after it.
    std::vector<entt::entity> doomed;
    registry.view<BreakablePiece, Transform>().each([&](entt::entity e, BreakablePiece& piece, Transform& transform) {
        if (piece.gone) {
            // A piece that is gone stays as a hidden entity while its object is broken, because
            // Unbreak can still bring it back. Once the object no longer is, the piece is
            // destroyed.
            if (!ParentStillBroken(scene, piece)) doomed.push_back(e);
            return;
        }
        if (piece.despawn_time < 0.0f || piece.despawn_time > now) return;
        const float t = now - piece.despawn_time;
        if (t < kFadeSeconds) {
            // Shrinks from the size it flies at: its rest scale times its object's.
            glm::vec3 size = piece.rest_scale;
            if (registry.valid(piece.parent)) size *= MatrixScale(scene.WorldMatrix(piece.parent));
            // A quarter of a second in, the piece has 0.75 of its size. The floor of 0.02 keeps
            // the scale from getting to zero, which would leave a matrix that can't be inverted.
            transform.scale = size * std::max(1.0f - t, kSmallestFade);
            return;
        }
        if (ParentStillBroken(scene, piece)) {
            physics.RemoveBody(e);
            SetMeshVisible(scene, e, false);
            // From here the branch at the top handles the piece, and with a break time of 0 it no
            // longer counts as loose.
            piece.gone = true;
            piece.despawn_time = -1.0f;
            piece.break_time = 0.0f;
        } else {
            doomed.push_back(e);
        }
    });
    for (const entt::entity e : doomed) {
        // Destroying an earlier entity in the list may have taken this one with it.
        if (!registry.valid(e)) continue;
        if (events) {
            events->DestroyEntity(e);
        } else {
            physics.RemoveBody(e);
            scene.DestroyTree(e);
        }
    }
}

} // namespace kx
