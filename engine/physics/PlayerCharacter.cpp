// The player's character: a capsule moved by the engine's own rules every substep (ground and
// air velocity, jumps, kept momentum, the rope, free movement, moving to a point), with an inner
// kinematic body that other bodies meet, the player's collision events and the sensors it enters.
#include "physics/PhysicsImpl.h"

#include <algorithm>
#include <cmath>

#include "base/Log.h"

namespace kx {

using namespace physics;

namespace {

constexpr glm::vec3 kUp{0.0f, 1.0f, 0.0f};
constexpr float kStandingHeight = 1.8f;
constexpr float kCrouchingHeight = 1.2f;
constexpr float kMaxGroundSpeed = 25.0f;
constexpr float kLeavingGround = 0.1f;        // m/s up from the ground: no longer standing on it
constexpr float kAirControl = 15.0f;          // substeps to reach the asked velocity in the air
constexpr float kCarriedInput = 75.0f;        // how little input steers carried momentum
constexpr float kFreeMoveEase = 12.0f;
constexpr float kMoveToMaxSpeed = 20.0f;
// Compared with a squared length, so a slide ends once it is down to 0.01 m/s.
constexpr float kMinMomentum = 0.0001f;       // squared m/s below which kept momentum is gone
constexpr float kMinImpulse = 1e-12f;
constexpr float kCrouchPenetration = 1.5f * 0.02f;   // 1.5 x the character's padding

constexpr float kRopeHold = 1.3f;             // where the rope holds the player, above the feet
constexpr float kMinRopeLength = 1.0f;
constexpr float kMaxRopeLength = 500.0f;
constexpr float kRopeSlack = 1.0f;            // reeling in stops this far beyond the wrapped length
constexpr float kUnwrapReach = 1.2f;
constexpr float kMinWrapRun = 0.5f;
constexpr float kWrapRayStart = 0.05f;
constexpr float kWrapRayShort = 0.3f;
constexpr float kMinWrapHit = 0.1f;
constexpr float kWrapLift = 0.04f;
constexpr float kMinFreeRope = 0.5f;
constexpr float kRopeStiffness = 0.5f;        // of the overstretch made good a substep
constexpr float kMaxRopePull = 30.0f;

// About 0.936 a substep: after 15 substeps a slide is down to about 37 % of its speed. It counts
// substeps, not seconds, so another substep length changes how long a slide lasts.
const float kSlideFade = std::exp(-1.0f / 15.0f);

bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// A vector within the limit, a zero one included, comes back as it is, so no zero length is
// divided by. (3, 4, 0) capped to 2.5 becomes (1.5, 2, 0).
glm::vec3 CapLength(const glm::vec3& v, float most) {
    const float length = glm::length(v);
    return length > most ? v * (most / length) : v;
}

CharacterSettings PlayerSettings(float max_slope_degrees) {
    CharacterSettings s;
    s.max_slope_cos = std::cos(glm::radians(max_slope_degrees));
    return s;
}

} // namespace

// ---- the world's side of the character

void PhysicsWorld::Impl::ReleasePlayer() {
    if (BodySlot* slot = bodies.Find(player.inner_body)) {
        // Bullet's world keeps a bare pointer to the body, so the body leaves the world before its
        // slot is destroyed.
        if (world) world->removeRigidBody(slot->body.get());
        bodies.Destroy(player.inner_body);
    }
    player.character.reset();
    player.entity = entt::null;
    player.inner_body = kNoBody;
    player.sensors.clear();
    player.collisions.clear();
    player.rope = PlayerRope{};
    listener.player_body = kNoBody;
}

namespace {

// The inner body at the character's place: moved (Bullet takes its velocity from the move) or,
// after a jump, placed.
void PlaceInnerBody(PhysicsWorld::Impl& m, bool placed) {
    BodySlot* slot = m.bodies.Find(m.player.inner_body);
    if (!slot || !m.player.character) return;
    const Character& c = *m.player.character;
    // The body's origin isn't the character's position: the shape's body_frame holds the offset
    // between them.
    const btTransform t(btQuaternion::getIdentity(), Bt(c.position + c.Shape()->body_frame.position));
    slot->body->setWorldTransform(t);
    if (placed) {
        // Bullet works out a kinematic body's velocity from the difference between its
        // interpolation transform and its world transform. Making them equal leaves no difference,
        // so a teleport doesn't strike nearby bodies like a very fast move.
        slot->body->setInterpolationWorldTransform(t);
        slot->body->setLinearVelocity(btVector3(0, 0, 0));
    }
    // Brings the broadphase box along at once, so a query made before the next simulation step
    // finds the body here.
    if (m.world) m.world->updateSingleAabb(slot->body.get());
}

// Puts the inner body back into the simulation on another layer or with another shape.
void ReAddInnerBody(PhysicsWorld::Impl& m, std::uint16_t layer, const std::shared_ptr<ColliderShape>& shape) {
    BodySlot* slot = m.bodies.Find(m.player.inner_body);
    if (!slot || !m.world) return;
    // Bullet fixes a body's collision group when the body is added, so a new layer takes a removal
    // and another add.
    m.world->removeRigidBody(slot->body.get());
    slot->layer = layer;
    if (shape) {
        // The slot shares ownership of the shape because Bullet keeps only a bare pointer to it.
        slot->shape = shape;
        slot->body->setCollisionShape(shape->bullet());
    }
    m.world->addRigidBody(slot->body.get(), 1 << layer, -1);
    PlaceInnerBody(m, true);
}

// Runs from the anchor through the bends in order and leaves out the player's end, so its length
// is the rope already laid out.
std::vector<glm::vec3> RopePolyline(const PlayerRope& rope) {
    std::vector<glm::vec3> line{rope.anchor};
    for (const RopeWrap& w : rope.wraps) line.push_back(w.point);
    return line;
}

// The rope of one substep: where its anchor is now, where it bends, how long it is, and how it
// holds the player: the base velocity `b` and steering `s` it leaves, and its pull `pull`.
void StepRope(PhysicsWorld& w, PhysicsWorld::Impl& m, glm::vec3& b, glm::vec3& s, glm::vec3& pull, float h) {
    PlayerRope& rope = m.player.rope;
    rope.previous_anchor = rope.anchor;
    if (rope.anchor_entity != entt::null) {
        const BodyRecord* record = m.FindBody(rope.anchor_entity);
        const btRigidBody* body = record && record->in_simulation ? m.RigidBody(*record) : nullptr;
        // An anchor body that is gone or out of the simulation drops the whole rope. The
        // velocities stay as the caller set them, so the player flies on with what it has.
        if (!body) {
            rope = PlayerRope{};
            return;
        }
        const Frame pose = m.PoseOf(*body, *m.Slot(*record)->shape);
        rope.anchor = pose.position + pose.rotation * rope.local_anchor;
    }
    const glm::vec3 q = m.player.character->position + kUp * kRopeHold;

    // Unwrapping: a bend the rope no longer goes round (or that reeling has reached) goes.
    while (!rope.wraps.empty()) {
        const RopeWrap& last = rope.wraps.back();
        const glm::vec3 before = rope.wraps.size() > 1 ? rope.wraps[rope.wraps.size() - 2].point : rope.anchor;
        // While reeling in, a bend within 1.2 m is let go whichever side the player is on, and the
        // point before it becomes the one the rope pulls to.
        if (rope.reel > 0.0f && glm::length(q - last.point) < kUnwrapReach) {
            rope.wraps.pop_back();
            continue;
        }
        // The stored normal is the cross product of both segments when the bend was made, so this
        // product starts out positive. It turns negative once the player has swung back past the
        // straight line. The loop then tries the bend before, so several can go in one substep.
        if (glm::dot(glm::cross(last.point - before, q - last.point), last.normal) >= 0.0f) break;
        rope.wraps.pop_back();
    }

    // Wrapping: something solid and still between the last bend and the player.
    if (rope.wraps.size() < kMaxRopeWraps) {
        const glm::vec3 e = rope.wraps.empty() ? rope.anchor : rope.wraps.back().point;
        const float run = glm::length(q - e);
        if (run >= kMinWrapRun) {
            const glm::vec3 along = (q - e) / run;
            // Starts 0.05 m beyond the last bend and ends 0.25 m short of the player. At the
            // shortest run allowed, 0.5 m, that leaves a ray of 0.2 m. RayCast leaves out the
            // inner body.
            const std::optional<RayHit> hit = w.RayCast(e + kWrapRayStart * along, along, run - kWrapRayShort, entt::null);
            // A bend is a fixed point in the world and wouldn't follow a dynamic body, so those
            // don't bend the rope.
            if (hit && hit->distance >= kMinWrapHit && !w.IsDynamic(hit->entity)) {
                const glm::vec3 n = hit->point + kWrapLift * hit->normal;
                const glm::vec3 bend = glm::cross(n - e, q - n);
                // On a nearly straight rope the cross product has no usable direction, and the
                // unwrapping test would have no side to compare with.
                if (glm::length(bend) >= 0.0001f) rope.wraps.push_back({n, bend});
            }
        }
    }

    const glm::vec3 e = rope.wraps.empty() ? rope.anchor : rope.wraps.back().point;
    const glm::vec3 d = q - e;
    const float dist = glm::length(d);
    float wrapped = 0.0f;
    const std::vector<glm::vec3> line = RopePolyline(rope);
    for (std::size_t i = 1; i < line.size(); ++i) wrapped += glm::length(line[i] - line[i - 1]);

    const float r = rope.reel;
    // Reeling in first drops the slack: with 20 m of rope, nothing wrapped and the player 12 m
    // out, a reel of 6 m/s at h = 1/60 goes straight to 11.9 m. A negative reel pays rope out.
    if (r > 0.0f) rope.length = std::max(wrapped + kRopeSlack, std::min(wrapped + dist, rope.length) - r * h);
    else if (r < 0.0f) rope.length = std::min(kMaxRopeLength, rope.length - r * h);

    // What the bends leave for the last stretch: 10 m of rope with 4 m wrapped leaves 6 m. The
    // floor keeps it positive when the bends have used up the length.
    const float free = std::max(rope.length - wrapped, kMinFreeRope);
    if (dist > free && dist > 0.001f) {
        const glm::vec3 n = d / dist;
        glm::vec3 v = b + s;
        // Takes away only the part of the velocity that leads away from the bend. Sideways and
        // inward motion stays, which lets the player swing.
        v -= n * std::max(0.0f, glm::dot(v, n));
        // Raises the inward speed to at least the reel speed: with r = 4 and no motion along the
        // rope, the product becomes -4.
        if (r > 0.0f && glm::dot(n, v) > -r) v -= n * (glm::dot(n, v) + r);
        // At h = 1/60 an overstretch of 0.5 m gives 15 m/s, which covers 0.25 m in the substep;
        // from 1 m on the cap holds. It is handed back separately so that StepPlayer can subtract
        // it after the move.
        pull = -n * std::min(kMaxRopePull, kRopeStiffness * (dist - free) / h);
        // The steering is already part of `v`; left in place it would count twice.
        s = glm::vec3(0.0f);
        b = v + pull;
    }
}

// Dynamic bodies the character newly touches, closing faster than the threshold.
void RecordPlayerCollisions(PhysicsWorld::Impl& m, const glm::vec3& character_velocity) {
    std::unordered_set<PhysicsBodyId> now;
    for (const CharacterContact& c : m.player.character->contacts()) {
        // The insert comes last in the condition, so a body counts once, at its first contact that
        // passes the other tests.
        if (!c.had_collision || !c.dynamic || c.body == kNoBody || !now.insert(c.body).second) continue;
        // A body touched in the last substep gives no event, even if it was too slow to count
        // then. The contact has to break for a substep first.
        if (m.player.collisions.count(c.body)) continue;
        const float speed = std::fabs(glm::dot(c.velocity - character_velocity, c.normal));
        if (speed < m.listener.collision_threshold) continue;
        const btRigidBody* body = btRigidBody::upcast(c.object);
        // The floor avoids a division by zero and limits the mass to 1,000,000. The event carries
        // speed times mass: 20 kg at 3 m/s gives 60.
        const float mass = body ? 1.0f / std::max(body->getInvMass(), 0.000001f) : 1.0f;
        std::lock_guard lock(m.listener.mutex);
        m.listener.collisions.push_back({m.player.inner_body, c.body, c.point, speed * mass, speed});
    }
    m.player.collisions = std::move(now);
}

// The sensors the character's shape overlaps now, against those of the last substep.
void UpdatePlayerSensors(PhysicsWorld::Impl& m) {
    // Ids only in the new set give an enter event, ids only in the old one a leave event. A body
    // without an entity gives neither, but the set still follows it.
    std::unordered_set<PhysicsBodyId> found;
    for (PhysicsBodyId id : m.player.character->Overlaps(true)) found.insert(id);
    for (PhysicsBodyId id : found)
        if (!m.player.sensors.count(id))
            if (const entt::entity sensor = m.EntityOfBody(id); sensor != entt::null)
                m.sensor_events.push_back({sensor, m.player.entity, true});
    for (PhysicsBodyId id : m.player.sensors)
        if (!found.count(id))
            if (const entt::entity sensor = m.EntityOfBody(id); sensor != entt::null)
                m.sensor_events.push_back({sensor, m.player.entity, false});
    m.player.sensors = std::move(found);
}

} // namespace

void PhysicsWorld::Impl::TellSoftBodiesOfPlayer() {
    if (!soft_bodies) return;
    const BodySlot* slot = bodies.Find(player.inner_body);
    const Character* c = player.character.get();
    const bool meets = c && !player.collision_off && c->Shape() && c->Shape()->bullet();
    // With collision off the body is still passed, but with a null shape and a zero position.
    soft_bodies->SetPlayer(slot ? slot->body.get() : nullptr, meets ? c->Shape()->bullet() : nullptr,
                           meets ? c->position + c->Shape()->body_frame.position : glm::vec3(0.0f));
}

// Builds the velocity from a base `b` (ground or air, gravity, jump, impulses) and a steering part
// `s`. The rope, free movement and moving to a point then change or replace both, in that order,
// so the last one wins. The velocity left after the move is where the next substep starts. With
// collision off nothing moves and a pending impulse waits.
void PhysicsWorld::Impl::StepPlayer(PhysicsWorld& w, MoveIntent& intent, float h) {
    if (!player.character || player.collision_off) return;
    PlayerState& p = player;
    Character& c = *p.character;
    PhysicsBodyId held = kNoBody;
    // The inner body stands where the character does, so the character would collide with it if it
    // weren't ignored.
    if (const BodyRecord* r = FindBody(w.held_entity)) held = r->body;
    c.SetIgnored(p.inner_body, held);

    // Ground and base velocity: what the ground does, a jump from it, or what the air leaves.
    c.UpdateGroundVelocity();
    const glm::vec3 v = c.velocity;
    const glm::vec3 vv = kUp * glm::dot(v, kUp);
    const glm::vec3 vh = v - vv;
    const glm::vec3 gv = CapLength(c.ground_velocity(), kMaxGroundSpeed);
    const bool on_ground = c.ground_state() == GroundState::OnGround;
    glm::vec3 b;
    // Just after a jump the state can still be on the ground. The upward speed relative to the
    // ground then leads to the other branch, which keeps the jump instead of overwriting it with
    // the ground's velocity.
    if (on_ground && vv.y - gv.y < kLeavingGround) {
        b = gv;
        if (intent.jump) b += intent.jump_speed * kUp;
        // Cleared only on the ground, and in the caller's intent, so further substeps don't jump
        // again while a request made in the air stays.
        intent.jump = false;
    } else {
        b = vv;
    }
    b += gravity * h;

    // Steering, with air control and carried momentum.
    glm::vec3 s = intent.desired_velocity;
    // Closes a fifteenth of the gap each substep: at 3 m/s and asking for 6 it gives 3.2, then
    // about 3.39.
    if (!on_ground) s = vh + (s - vh) / kAirControl;
    // Momentum from the rope outlives it: after a detach in the air it lasts until the player
    // lands or is guided.
    if (p.rope.attached) p.momentum = true;
    else if (on_ground) p.momentum = false;
    // Adds input to the present velocity instead of blending towards it, so a player who asks for
    // nothing isn't slowed down.
    if (p.momentum && !on_ground) s = vh + intent.desired_velocity / kCarriedInput;
    // Has to come before the impulse: SetPlayerVelocity stores its velocity there, and clearing
    // `b` and `s` later would wipe it out.
    if (p.velocity_reset) {
        p.velocity_reset = false;
        b = s = glm::vec3(0.0f);
    }

    // Pending impulses: on the ground a sideways one becomes a slide, anything else a launch.
    const glm::vec3 impulse = p.pending_impulse;
    if (glm::dot(impulse, impulse) > kMinImpulse) {
        p.pending_impulse = glm::vec3(0.0f);
        const float up = glm::dot(impulse, kUp);
        // On the ground (5, 0.5, 0) becomes a slide of 5 m/s with 0.5 m/s upwards, while (5, 3, 0)
        // goes whole into the base velocity. A downward part of a slide is dropped.
        if (on_ground && up < 1.0f) {
            p.kept_momentum += impulse - kUp * up;
            b += kUp * std::max(0.0f, up);
        } else {
            p.momentum = true;
            b += impulse;
        }
    }
    glm::vec3& kept = p.kept_momentum;
    if (glm::dot(kept, kept) <= kMinMomentum) {
        kept = glm::vec3(0.0f);
    } else if (!on_ground || p.momentum) {
        // A slide that runs off an edge is handed over once and cleared; from then on the
        // character's own velocity carries it.
        b += kept;
        kept = glm::vec3(0.0f);
        p.momentum = true;
    } else {
        // Added anew each substep, because the base velocity on the ground is rebuilt from the
        // ground and keeps nothing of the last slide.
        s += kept;
        kept *= kSlideFade;
    }

    glm::vec3 pull(0.0f);
    if (p.rope.attached) StepRope(w, *this, b, s, pull, h);
    if (intent.free_move) {
        p.momentum = false;
        // Starts from the velocity before this substep, so this substep's gravity, jump and
        // impulses have no effect.
        b = v + (intent.desired_velocity - v) / kFreeMoveEase;
        s = pull = glm::vec3(0.0f);
    }
    if (intent.move_to) {
        p.momentum = false;
        // The speed that covers what is left in one substep: 0.1 m at h = 1/60 takes 6 m/s, while
        // 1 m would take 60 and is capped at 20.
        b = CapLength((intent.target_point - c.position) / h, kMoveToMaxSpeed);
        s = pull = glm::vec3(0.0f);
    }

    const glm::vec3 asked = b + s;
    c.velocity = asked;
    CharacterMoveSettings move;
    const bool guided = intent.free_move || intent.move_to;
    const bool pulled = pull != glm::vec3(0.0f);
    if (guided || pulled) move.stick_down = glm::vec3(0.0f);
    c.Update(h, guided ? glm::vec3(0.0f) : gravity, move);
    // The rope's correction doesn't become momentum.
    if (pulled) c.velocity -= pull;

    p.previous_position = p.current_position;
    p.current_position = c.position;
    PlaceInnerBody(*this, false);

    if (listener.touch_tracking.load(std::memory_order_relaxed))
        for (const CharacterContact& contact : c.contacts())
            if (contact.had_collision && !contact.is_static)
                if (const entt::entity e = EntityOfBody(contact.body); e != entt::null) p.touched.insert(e);
    // Gets the asked velocity because the move may already have taken the impact out of
    // c.velocity.
    if (listener.collision_threshold > 0.0f) RecordPlayerCollisions(*this, asked);
    UpdatePlayerSensors(*this);
}

// ---- the public operations

void PhysicsWorld::CreatePlayer(const glm::vec3& position, entt::entity player) {
    Impl& m = *impl_;
    if (!m.world || !Finite(position)) return;
    // The former player goes first, so if the new body can't be added below, there is no player at
    // all.
    m.ReleasePlayer();
    PlayerState& p = m.player;
    p.crouched = false;
    p.collision_off = false;
    std::shared_ptr<ColliderShape> shape = MakePlayerCapsule(kStandingHeight);

    btRigidBody::btRigidBodyConstructionInfo info(0.0f, nullptr, shape->bullet());
    info.m_startWorldTransform = btTransform(btQuaternion::getIdentity(), Bt(position + shape->body_frame.position));
    auto body = std::make_unique<btRigidBody>(info);
    // Bullet marks a body of mass 0 as static, so that flag is swapped for the kinematic one.
    body->setCollisionFlags((body->getCollisionFlags() & ~btCollisionObject::CF_STATIC_OBJECT) |
                            btCollisionObject::CF_KINEMATIC_OBJECT);
    // Bullet stops taking a kinematic body's motion once it sleeps, so this one is kept awake.
    body->setActivationState(DISABLE_DEACTIVATION);
    body->setUserPointer(&m.listener);
    body->setUserIndex3(kWorldBodyMark);
    // Taken before the move below, which leaves `body` empty.
    btRigidBody* raw = body.get();
    const PhysicsBodyId id = m.bodies.Add(std::move(body), shape, kMovingLayer, false);
    if (id == kNoBody) {
        Log(LogLevel::Warn, "Out of physics bodies: no player character");
        return;
    }
    m.world->addRigidBody(raw, 1 << kMovingLayer, -1);

    p.character = std::make_unique<Character>(*m.world, &m.listener, shape, position, PlayerSettings(p.max_slope));
    p.character->SetIgnored(id, kNoBody);
    p.inner_body = id;
    m.listener.player_body = id;
    p.entity = player;
    p.sensors.clear();
    p.collisions.clear();
    p.previous_position = p.current_position = position;
    p.momentum = false;
    p.velocity_reset = false;
    p.pending_impulse = glm::vec3(0.0f);
    p.kept_momentum = glm::vec3(0.0f);
    p.rope = PlayerRope{};
}

void PhysicsWorld::RemovePlayer() { impl_->ReleasePlayer(); }

glm::vec3 PhysicsWorld::PlayerPosition() const {
    const PlayerState& p = impl_->player;
    if (!p.character) return glm::vec3(0.0f);
    // Between the last two substeps: from x = 2.0 to 2.4, an alpha of 0.25 gives 2.1.
    return glm::mix(p.previous_position, p.current_position, InterpolationAlpha());
}

bool PhysicsWorld::IsPlayerOnGround() const {
    const PlayerState& p = impl_->player;
    return p.character && p.character->ground_state() == GroundState::OnGround;
}

glm::vec3 PhysicsWorld::GetPlayerVelocity() const {
    const PlayerState& p = impl_->player;
    return p.character ? p.character->velocity : glm::vec3(0.0f);
}

void PhysicsWorld::SetPlayerVelocity(const glm::vec3& velocity) {
    PlayerState& p = impl_->player;
    if (!p.character || !Finite(velocity)) return;
    // Replaces impulses still waiting; the next StepPlayer clears the old velocity before it
    // applies this one. A later AddPlayerVelocity adds on top.
    p.pending_impulse = velocity;
    p.kept_momentum = glm::vec3(0.0f);
    p.velocity_reset = true;
    p.momentum = true;
}

void PhysicsWorld::AddPlayerVelocity(const glm::vec3& velocity) {
    PlayerState& p = impl_->player;
    if (!p.character || !Finite(velocity)) return;
    p.pending_impulse += velocity;
}

void PhysicsWorld::TeleportPlayer(const glm::vec3& position) {
    Impl& m = *impl_;
    PlayerState& p = m.player;
    if (!p.character || !Finite(position)) return;
    p.character->position = position;
    p.character->velocity = glm::vec3(0.0f);
    // With both equal, interpolation doesn't draw the player on the way between the two places.
    p.previous_position = p.current_position = position;
    p.rope = PlayerRope{};
    p.pending_impulse = glm::vec3(0.0f);
    PlaceInnerBody(m, true);
}

glm::vec3 PhysicsWorld::MovePlayerBy(const glm::vec3& displacement) {
    Impl& m = *impl_;
    PlayerState& p = m.player;
    if (!p.character || p.collision_off || !Finite(displacement)) return glm::vec3(0.0f);
    Character& c = *p.character;
    const glm::vec3 from = c.position;
    c.MoveBy(displacement);
    // Measured rather than assumed, as the move can end short of the displacement asked for.
    const glm::vec3 moved = c.position - from;
    // The step's interpolation goes on from where the move put it.
    p.previous_position += moved;
    p.current_position = c.position;
    PlaceInnerBody(m, true);
    return moved;
}

bool PhysicsWorld::SetPlayerCrouched(bool crouch) {
    Impl& m = *impl_;
    PlayerState& p = m.player;
    if (!p.character || crouch == p.crouched) return p.crouched;
    if (!p.standing_shape) {
        p.standing_shape = MakePlayerCapsule(kStandingHeight);
        p.crouching_shape = MakePlayerCapsule(kCrouchingHeight);
    }
    const std::shared_ptr<ColliderShape>& shape = crouch ? p.crouching_shape : p.standing_shape;
    // SetShape can refuse the new capsule. Nothing has changed by then, so the old state is
    // returned and the caller has to look at the result.
    if (!p.character->SetShape(shape, kCrouchPenetration)) return p.crouched;
    const BodySlot* slot = m.bodies.Find(p.inner_body);
    // Keeps the layer in use, so a change of height with collision off doesn't bring the body back
    // to the moving layer.
    ReAddInnerBody(m, slot ? slot->layer : static_cast<std::uint16_t>(kMovingLayer), shape);
    p.crouched = crouch;
    return p.crouched;
}

void PhysicsWorld::SetPlayerMaxSlope(float degrees) {
    PlayerState& p = impl_->player;
    if (!std::isfinite(degrees) || degrees == p.max_slope) return;
    // Stored without a character too, since CreatePlayer builds its settings from it.
    p.max_slope = degrees;
    if (p.character) p.character->settings.max_slope_cos = std::cos(glm::radians(degrees));
}

void PhysicsWorld::SetPlayerCollisionOff(bool off) {
    Impl& m = *impl_;
    PlayerState& p = m.player;
    if (!p.character || off == p.collision_off) return;
    // The body stays in the world, so queries can still find it while StepPlayer does nothing.
    ReAddInnerBody(m, off ? kHitboxLayer : kMovingLayer, nullptr);
    p.character->velocity = glm::vec3(0.0f);
    p.collision_off = off;
}

bool PhysicsWorld::IsPlayerCollisionOff() const { return impl_->player.character && impl_->player.collision_off; }

void PhysicsWorld::AttachPlayerRope(const glm::vec3& anchor, float length, entt::entity anchor_entity) {
    Impl& m = *impl_;
    PlayerRope& rope = m.player.rope;
    if (!Finite(anchor) || !std::isfinite(length)) return;
    rope = PlayerRope{};
    // Without a player the fields are filled in but the rope isn't attached, so StepPlayer doesn't
    // step it.
    rope.attached = m.player.character != nullptr;
    rope.anchor = rope.previous_anchor = anchor;
    rope.length = std::clamp(length, kMinRopeLength, kMaxRopeLength);
    if (anchor_entity == entt::null) return;
    const BodyRecord* record = m.FindBody(anchor_entity);
    const btRigidBody* body = record ? m.RigidBody(*record) : nullptr;
    // Without a body for the entity the rope still holds, at the fixed world point.
    if (!body) return;
    const Frame pose = m.PoseOf(*body, *m.Slot(*record)->shape);
    rope.anchor_entity = anchor_entity;
    // Kept in the body's frame: for an unturned body at (10, 0, 0), an anchor at (10, 2, 0) is
    // stored as (0, 2, 0). Once the body is at (12, 0, 0), StepRope puts the anchor at (12, 2, 0).
    rope.local_anchor = glm::inverse(pose.rotation) * (anchor - pose.position);
}

void PhysicsWorld::DetachPlayerRope() { impl_->player.rope = PlayerRope{}; }

bool PhysicsWorld::IsPlayerRopeAttached() const { return impl_->player.rope.attached; }

void PhysicsWorld::SetPlayerRopeLength(float length) {
    if (std::isfinite(length)) impl_->player.rope.length = std::clamp(length, kMinRopeLength, kMaxRopeLength);
}

float PhysicsWorld::PlayerRopeLength() const { return impl_->player.rope.length; }

void PhysicsWorld::SetPlayerRopeReel(float speed) {
    // Positive reels in, negative pays out. Attaching a rope resets this, so the speed is set
    // after the attach.
    if (std::isfinite(speed)) impl_->player.rope.reel = speed;
}

std::vector<glm::vec3> PhysicsWorld::PlayerRopeEnds() const {
    const PlayerRope& rope = impl_->player.rope;
    if (!rope.attached) return {};
    // Only the anchor is interpolated, since the bends are fixed in the world. The player's own
    // end isn't in the list.
    std::vector<glm::vec3> ends{glm::mix(rope.previous_anchor, rope.anchor, InterpolationAlpha())};
    for (const RopeWrap& w : rope.wraps) ends.push_back(w.point);
    return ends;
}

} // namespace kx
