/*
 * Turns sensor contacts into moves of the player, its mount and loose objects. Update first brings
 * the touch list up to date, then sends each armed touch that may travel through Resolve and
 * Teleport, and last drops records of things that are gone or whose time is over. Teleport can
 * also be called directly, and it shares the cooldowns and touches with Update, so a direct move
 * disarms pending touches as well. Moves collect until TakeTeleports. Bind must come before any of
 * this has an effect: without a scene and a world both Update and Teleport return at once.
 */
#include "scene/Teleporters.h"

#include <algorithm>
#include <cmath>

#include <glm/gtc/matrix_transform.hpp>

#include "base/Log.h"
#include "scene/Scene.h"
#include "scene/Transforms.h"
#include "scene/components/Physics.h"
#include "scene/components/Transform.h"
#include "scene/components/World.h"

namespace kx {

namespace {

constexpr float kDegreesPerRadian = 57.29578f;
constexpr float kVerticalBelow = 0.001f;   // a direction this short on the ground plane has no yaw
constexpr float kFlatUp = 0.7f;            // +Y this long on the ground plane gives the heading
constexpr float kMovingFaster = 0.5f;      // m/s: a moving object heads where it moves
constexpr float kArrivalGrace = 1.0f;      // s, besides the arrival teleporter's cooldown
constexpr float kArrivalKept = 11.0f;      // s an arrival record is kept
constexpr float kHeldCooldown = 0.5f;      // the least a carried object waits
constexpr float kAboveFloor = 0.02f;       // m between an arriving body's underside and the floor
constexpr float kCellMargin = 1.0f;        // m around a fixed destination that must be loaded

glm::mat4 Pose(const glm::vec3& position, const glm::quat& rotation, const glm::vec3& scale) {
    return glm::translate(glm::mat4(1.0f), position) * glm::mat4_cast(rotation) * glm::scale(glm::mat4(1.0f), scale);
}

} // namespace

std::optional<float> YawOf(const glm::vec3& v) {
    if (std::hypot(v.x, v.z) < kVerticalBelow) return std::nullopt;
    return std::atan2(v.z, v.x) * kDegreesPerRadian;
}

// The +Y test comes first: once the up axis tips more than about 44 degrees from vertical, its
// ground length passes 0.7 and it gives the heading. An upright rotation falls through to -Z.
std::optional<float> HeadingOf(const glm::quat& q) {
    const glm::vec3 up = q * glm::vec3(0.0f, 1.0f, 0.0f);
    if (std::hypot(up.x, up.z) > kFlatUp) return std::atan2(up.z, up.x) * kDegreesPerRadian;
    return YawOf(q * glm::vec3(0.0f, 0.0f, -1.0f));
}

// The remainder picks the short way round: from 170 to -170 the difference is -340, which becomes
// a turn of 20.
float HeadingTurn(float from, float to) { return std::remainder(to - from, 360.0f); }

glm::quat TurnAboutUp(float degrees) {
    // Negated because headings grow from +X towards +Z, while a positive rotation about +Y takes
    // +X towards -Z. A turn of 90 thus takes +X to +Z.
    const float half = -degrees / kDegreesPerRadian * 0.5f;
    return glm::quat(std::cos(half), 0.0f, std::sin(half), 0.0f);
}

void Teleporters::Reset(GameContext& levelContext) {
    context = &levelContext;
    cooldowns.clear();
    touches.clear();
    moves.clear();
}

void Teleporters::Bind(Scene& levelScene, TeleportWorld* levelWorld) {
    scene = &levelScene;
    world = levelWorld;
}

bool Teleporters::Alive(entt::entity e) const { return scene && e != entt::null && scene->registry.valid(e); }

TeleportDestination Teleporters::DestinationOf(entt::entity entity) const {
    TeleportDestination d;
    if (!Alive(entity) || !scene->registry.all_of<WorldTransform>(entity)) return d;
    const glm::mat4 worldMatrix = scene->WorldMatrix(entity);
    d.valid = true;
    d.entity = entity;
    d.position = glm::vec3(worldMatrix[3]);
    if (const std::optional<float> heading = HeadingOf(MatrixRotation(worldMatrix))) {
        d.has_heading = true;
        d.heading = *heading;
    }
    // Things arrive standing on the floor of a trigger volume.
    const PhysicsBody* body = scene->registry.try_get<PhysicsBody>(entity);
    glm::vec3 lo(0.0f), hi(0.0f);
    if (body && body->motion == BodyMotion::Trigger && world && world->BodyBounds(entity, lo, hi))
        d.position = glm::vec3((lo.x + hi.x) * 0.5f, lo.y, (lo.z + hi.z) * 0.5f);
    return d;
}

// Another level wins over everything else, then a target found in this level, then the fixed
// position. The position also serves as the fallback when the named target isn't found; without
// one the result stays invalid.
TeleportDestination Teleporters::Resolve(entt::entity teleporter) const {
    TeleportDestination d;
    const Teleporter* t = Alive(teleporter) ? scene->registry.try_get<Teleporter>(teleporter) : nullptr;
    if (!t) return d;
    if (!t->level.empty()) {
        d.valid = true;
        d.level = t->level;
        d.spawn = t->target;
        return d;
    }
    if (!t->target.empty())
        if (const entt::entity target = scene->FindEntity(t->target); target != entt::null) return DestinationOf(target);
    if (t->has_position) {
        d.valid = true;
        d.position = t->position;
        if (const std::optional<float> heading = HeadingOf(t->rotation)) {
            d.has_heading = true;
            d.heading = *heading;
        }
    }
    return d;
}

void Teleporters::TouchBegins(entt::entity teleporter, entt::entity other, float now) {
    bool armed = true;
    const auto cooldown = cooldowns.find(other);
    if (cooldown != cooldowns.end() && cooldown->second.arrival == teleporter) {
        // Just arrived here: not sent straight back.
        cooldown->second.arrival = entt::null;
        const float wait = scene->registry.get<Teleporter>(teleporter).cooldown;
        armed = now - cooldown->second.arrival_time > kArrivalGrace + wait;
    }
    for (TeleportTouch& touch : touches)
        if (touch.teleporter == teleporter && touch.other == other) {
            // A repeated begin updates the existing entry, so a pair is listed once.
            touch.armed = armed;
            return;
        }
    touches.push_back({teleporter, other, armed});
}

void Teleporters::TouchEnds(entt::entity teleporter, entt::entity other) {
    touches.erase(std::remove_if(touches.begin(), touches.end(),
                                 [&](const TeleportTouch& t) { return t.teleporter == teleporter && t.other == other; }),
                  touches.end());
}

bool Teleporters::MayTravel(entt::entity teleporter, entt::entity other) const {
    // What the player holds is moved by CarryHeld along with the player, so its own touch must not
    // send it separately.
    if (other == world->Held()) return false;
    if (other == world->Player() || other == world->PlayerMount()) return true;
    return scene->registry.get<Teleporter>(teleporter).objects && world->IsDynamic(other);
}

void Teleporters::MoveArmedTouches(float now) {
    // A move disarms touches; the list is walked by index since Teleport edits the flags only.
    for (size_t i = 0; i < touches.size(); ++i) {
        // A copy, since Teleport changes the flags of the list's entries during the walk.
        const TeleportTouch touch = touches[i];
        if (!touch.armed || !Alive(touch.teleporter) || !Alive(touch.other)) continue;
        const Teleporter* t = scene->registry.try_get<Teleporter>(touch.teleporter);
        if (!t || !t->enabled || !MayTravel(touch.teleporter, touch.other)) continue;
        const auto cooldown = cooldowns.find(touch.other);
        // The touch stays armed while it waits, so something still standing in the volume is moved
        // once its cooldown ends. The same goes for a disabled teleporter that is enabled later.
        if (cooldown != cooldowns.end() && cooldown->second.until > now) continue;
        // Disarmed before the attempt, so a refused move or a missing destination isn't tried, or
        // logged, again every update.
        touches[i].armed = false;
        const TeleportDestination destination = Resolve(touch.teleporter);
        if (destination.valid) {
            Teleport(touch.other, destination, touch.teleporter, t->keep, t->cooldown);
            continue;
        }
        const NameComponent* name = scene->registry.try_get<NameComponent>(touch.teleporter);
        Log(LogLevel::Warn, "Teleporter %s: its destination \"%s\" isn't in the level",
            name ? name->name.c_str() : "(unnamed)", t->target.c_str());
    }
}

void Teleporters::DropGone(float now) {
    touches.erase(std::remove_if(touches.begin(), touches.end(),
                                 [&](const TeleportTouch& t) { return !Alive(t.teleporter) || !Alive(t.other); }),
                  touches.end());
    for (auto it = cooldowns.begin(); it != cooldowns.end();) {
        const TeleportCooldown& c = it->second;
        // An arrival record outlives its cooldown because TouchBegins still needs it to recognise
        // the touch on the arrival teleporter.
        const bool over = now > c.until && (c.arrival == entt::null || now - c.arrival_time > kArrivalKept);
        it = !Alive(it->first) || over ? cooldowns.erase(it) : std::next(it);
    }
}

void Teleporters::Update(const std::vector<TeleportContact>& contacts) {
    if (!scene || !world) return;
    const float now = world->GameTime();
    // All contacts are applied before anything moves, so an object that entered and left within
    // one batch isn't sent.
    for (const TeleportContact& c : contacts) {
        if (!Alive(c.sensor) || !scene->registry.all_of<Teleporter>(c.sensor)) continue;
        if (c.entered) TouchBegins(c.sensor, c.other, now);
        else TouchEnds(c.sensor, c.other);
    }
    MoveArmedTouches(now);
    DropGone(now);
}

// Moving the mount takes its rider along, so the player's touches are disarmed with it; otherwise
// one crossing could move the pair twice.
void Teleporters::DisarmTouchesOf(entt::entity e, bool mount_of_player) {
    const entt::entity player = world->Player();
    for (TeleportTouch& touch : touches)
        if (touch.other == e || (mount_of_player && touch.other == player)) touch.armed = false;
}

// The player's heading is the camera's, even while moving. For others the direction of travel
// counts above 0.5 m/s, and below that the way the object faces. With no heading at all, Teleport
// makes no turn.
std::optional<float> Teleporters::CurrentHeading(entt::entity e, bool is_player, const glm::vec3& v) const {
    if (is_player) return world->CameraYaw();
    if (std::hypot(v.x, v.z) > kMovingFaster) return YawOf(v);
    const glm::quat rotation = scene->WorldRotation(e);
    if (const std::optional<float> yaw = YawOf(rotation * glm::vec3(0.0f, 0.0f, -1.0f))) return yaw;
    return YawOf(rotation * glm::vec3(0.0f, 1.0f, 0.0f));   // -Z vertical: +Y, unless it too is
}

void Teleporters::CarryHeld(const glm::vec3& from, const glm::vec3& to, const glm::quat& turn, float cooldown,
                            float now) {
    const entt::entity held = world->Held();
    if (!Alive(held)) return;
    const glm::mat4 m = scene->WorldMatrix(held);
    // The offset from the player is turned with the view: an object 1 m towards +X of the old
    // position ends 1 m towards +Z of the new one after a turn of 90.
    const glm::vec3 position = to + turn * (glm::vec3(m[3]) - from);
    const glm::quat rotation = turn * MatrixRotation(m);
    scene->SetWorldMatrix(held, Pose(position, rotation, MatrixScale(m)));
    // The scene's matrix and the physics body are set to the same pose, so the two agree after the
    // jump.
    world->TeleportBody(held, position, rotation);
    world->BumpObjectEpoch(held);
    cooldowns[held] = TeleportCooldown{now + std::max(kHeldCooldown, cooldown), entt::null, 0.0f};
}

void Teleporters::MovePlayer(const glm::vec3& to, const glm::quat& turn, float degrees, const glm::vec3& velocity,
                             bool keep, float cooldown, float now) {
    // Read before the player moves, since CarryHeld measures the held object's offset from it.
    const glm::vec3 old = world->PlayerPosition();
    world->TeleportPlayer(to);
    if (keep) world->SetPlayerVelocity(turn * velocity);
    if (Transform* t = scene->registry.try_get<Transform>(world->Player())) t->position = to;
    world->TurnView(degrees);
    world->SnapCamera();
    CarryHeld(old, to, turn, cooldown, now);
}

void Teleporters::MoveObject(entt::entity e, const glm::vec3& to, const glm::quat& turn, const glm::vec3& velocity,
                             bool keep) {
    const glm::mat4 m = scene->WorldMatrix(e);
    const glm::quat rotation = turn * MatrixRotation(m);
    glm::vec3 position = to;
    glm::vec3 lo(0.0f), hi(0.0f);
    const bool dynamic = world->IsDynamic(e);
    // Lifts the origin by its height above the underside: an origin 0.5 m up arrives 0.52 m above
    // the destination. The turn is only about +Y, so the height measured in the old pose still
    // holds. Bodies that aren't dynamic arrive with their origin exactly on the point.
    if (dynamic && world->BodyBounds(e, lo, hi)) position.y += std::max(0.0f, m[3].y - lo.y) + kAboveFloor;
    // Taken before the body is moved, like the velocity the caller passes in.
    const glm::vec3 spin = world->AngularVelocity(e);
    scene->SetWorldMatrix(e, Pose(position, rotation, MatrixScale(m)));
    world->TeleportBody(e, position, rotation);
    if (keep && dynamic) {
        world->SetVelocity(e, turn * velocity);
        world->SetAngularVelocity(e, turn * spin);
    }
    if (e == world->PlayerMount() || e == world->CameraFollow()) world->SnapCamera();
}

bool Teleporters::Teleport(entt::entity e, const TeleportDestination& destination, entt::entity teleporter, bool keep,
                           float cooldown) {
    if (!scene || !world || !destination.valid) return false;
    const float now = world->GameTime();
    const entt::entity player = world->Player();
    const entt::entity mount = world->PlayerMount();
    if (e == player && Alive(mount)) e = mount;   // the player rides along
    if (!Alive(e) || !scene->registry.all_of<Transform>(e)) return false;
    const bool isPlayer = e == player;
    const bool isMount = e == mount && mount != entt::null;

    if (!destination.level.empty()) {
        // Nothing is moved here: the level switch places the player, and the move is recorded with
        // a null destination.
        if (!isPlayer || world->IsClient() || !world->RequestLevel(destination.level, destination.spawn)) return false;
        moves.push_back({e, teleporter, entt::null});
        return true;
    }
    if (!isPlayer) {
        if (!world->IsMine(e)) return false;
        const glm::vec3 margin(kCellMargin);
        // Only fixed points are checked, with a box reaching 1 m each way; a destination object is
        // already in the scene.
        if (destination.entity == entt::null && world->StreamsCells() &&
            !world->CellLoadedIn(destination.position - margin, destination.position + margin))
            return false;
    }
    // Comes after every refusal, so a failed call leaves the touches alone. It also covers other
    // teleporters the entity overlaps, which could otherwise move it again later in the same walk.
    DisarmTouchesOf(e, isMount);

    const glm::vec3 velocity = world->Velocity(e);
    const std::optional<float> heading = CurrentHeading(e, isPlayer, velocity);
    // Without a heading on both sides the thing keeps its facing and the direction of its
    // momentum.
    const float degrees = heading && destination.has_heading ? HeadingTurn(*heading, destination.heading) : 0.0f;
    const glm::quat turn = TurnAboutUp(degrees);
    if (isPlayer) {
        MovePlayer(destination.position, turn, degrees, velocity, keep, cooldown, now);
        world->BumpPlayerEpoch();
    } else {
        MoveObject(e, destination.position, turn, velocity, keep);
        if (isMount) world->BumpPlayerEpoch();
        world->BumpObjectEpoch(e);
    }
    const bool arrivesOnTeleporter = Alive(destination.entity) && scene->registry.all_of<Teleporter>(destination.entity);
    // Remembers the destination only when it is itself a teleporter, which is what keeps a linked
    // pair from sending things back and forth.
    cooldowns[e] = TeleportCooldown{now + cooldown, arrivesOnTeleporter ? destination.entity : entt::null, now};
    moves.push_back({e, teleporter, destination.entity});
    return true;
}

std::vector<TeleportMove> Teleporters::TakeTeleports() {
    std::vector<TeleportMove> out = std::move(moves);
    // A moved-from vector has no guaranteed contents, so it is emptied explicitly.
    moves.clear();
    return out;
}

} // namespace kx
