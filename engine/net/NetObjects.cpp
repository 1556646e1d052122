// Shared state and object ownership: network ids and the registry, objects the host announces
// and removes, the owner table and every way an object changes hands (the host's gift, a
// client's touch with its local prediction, giving back at rest, a leaving owner).
#include <algorithm>
#include <cmath>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtx/norm.hpp>

#include "base/Log.h"
#include "net/NetRead.h"
#include "net/NetworkImpl.h"
#include "physics/PhysicsWorld.h"
#include "scene/NodeExtras.h"
#include "scene/Scene.h"
#include "scene/components/Transform.h"
#include "scene/components/Vehicles.h"
#include "scene/components/World.h"

namespace kx {

using net::Has;
using net::Member;

namespace {

// Counted down by RunPendingDestroys, so a removed object outlives its destroy message by this
// much dt.
constexpr float kDestroyDelay = 0.1f;
// A touch grant younger than this can be taken neither by another client nor by the host's own
// player, which keeps two players touching one object from swapping it every step.
constexpr float kTouchGrace = 0.5f;
constexpr float kTakeRetry = 1.0f;
// Added to the predict radius before an armed object is let go. With predict at 6, an object is
// armed below 6 and disarmed only from 9 on, so one lying at the edge doesn't flip each step.
constexpr float kArmedMargin = 3.0f;
constexpr float kResetDistance = 2.0f;
constexpr float kRestSpeed = 0.15f;
constexpr float kRestSpin = 0.5f;
constexpr float kRestAfter = 1.0f;
constexpr float kGiveBackAfter = 8.0f;
constexpr float kTakeRange = 50.0f;
// Marker in pending_takes for an object that is predicted here but not asked for. Any other value
// there is the clock reading at which the take was sent.
constexpr float kArmed = -1.0f;

glm::vec3 WorldPosition(const Scene& scene, entt::entity e) { return glm::vec3(scene.WorldMatrix(e)[3]); }

// The lengths of the matrix's three basis columns, which rotation leaves unchanged.
glm::vec3 WorldScale(const Scene& scene, entt::entity e) {
    const glm::mat4 m = scene.WorldMatrix(e);
    return {glm::length(glm::vec3(m[0])), glm::length(glm::vec3(m[1])), glm::length(glm::vec3(m[2]))};
}

// The shortest rotation from `from` to `to` as axis times angle.
glm::vec3 RotationError(const glm::quat& from, const glm::quat& to) {
    // The difference is taken on the left, so d * from gives to and the resulting axis is in world
    // space, as CorrectArmed needs when it adds the error to an angular velocity.
    glm::quat d = to * glm::inverse(from);
    // q and -q are the same rotation; the one with positive w turns by at most half a circle. For
    // a quarter turn w is 0.707, s is 0.707 and the angle comes out as 1.571.
    if (d.w < 0.0f) d = -d;
    const float s = std::sqrt(std::max(0.0f, 1.0f - d.w * d.w));
    const float angle = 2.0f * std::acos(std::clamp(d.w, -1.0f, 1.0f));
    // With almost no turn the axis is undefined and the division below would blow up, so the error
    // counts as zero.
    if (s < 1e-6f) return glm::vec3(0.0f);
    return glm::vec3(d.x, d.y, d.z) / s * angle;
}

} // namespace

// Scale is applied first, then rotation, then translation; another order would skew the object or
// swing it around the origin.
glm::mat4 PoseMatrix(const glm::vec3& position, const glm::quat& rotation, const glm::vec3& scale) {
    return glm::translate(glm::mat4(1.0f), position) * glm::mat4_cast(rotation) * glm::scale(glm::mat4(1.0f), scale);
}

// ---- ids and the registry

uint32_t Network::Impl::IdOf(entt::entity entity) const {
    // 0 stands for "no network id" throughout: no scene, a dead entity, no Replicated component or
    // a record not yet numbered all end there.
    if (!scene || entity == entt::null || !scene->registry.valid(entity)) return 0;
    const Replicated* r = scene->registry.try_get<Replicated>(entity);
    return r && r->id > 0 ? static_cast<uint32_t>(r->id) : 0;
}

// Unlike IdOf this can change state: on a hosting host an unnumbered object gets its ids here, on
// first use, and AssignIds announces it to the clients.
uint32_t Network::Impl::NetIdOf(entt::entity entity) {
    if (!scene || entity == entt::null || !scene->registry.valid(entity)) return 0;
    Registry& reg = scene->registry;
    const Replicated* r = reg.try_get<Replicated>(entity);
    if (!r) return 0;
    if (r->id == 0 && host && hosting && !reg.all_of<Template>(entity)) {
        entt::entity root = entity;
        // A part is numbered together with its root, so climb to the first record that isn't a
        // part. The step limit ends the walk even if the parent links form a loop.
        for (int step = 0; step < net::kParentWalkLimit && reg.get<Replicated>(root).part; ++step) {
            const Parent* parent = reg.try_get<Parent>(root);
            if (!parent || !reg.valid(parent->parent) || !reg.all_of<Replicated>(parent->parent)) break;
            root = parent->parent;
        }
        const Replicated& top = reg.get<Replicated>(root);
        if (top.id == 0 && !top.part && !reg.all_of<Template>(root)) AssignIds(root);
    }
    // Read again, because AssignIds numbers only the root and the parts its record lists; an
    // entity outside that list still yields 0.
    return IdOf(entity);
}

void Network::Impl::Register(uint32_t id, entt::entity entity) {
    objects[id] = entity;
    // Only the first registration of an id stores its pose. Registering the id again moves the
    // entry in objects to the new entity but leaves first_seen as it was.
    if (!first_seen.count(id) && scene) {
        glm::vec3 p;
        glm::quat q;
        p = WorldPosition(*scene, entity);
        q = scene->WorldRotation(entity);
        first_seen[id] = net::QuantiseObject(p, q, nullptr, nullptr, true, 0);
    }
}

// Numbers the root and then its parts in list order. With next_dynamic_id at 500 and two valid
// parts, the root gets 500 and the parts 501 and 502. The caller must make sure that root has a
// Replicated record.
void Network::Impl::AssignIds(entt::entity root) {
    Registry& reg = scene->registry;
    Replicated& record = reg.get<Replicated>(root);
    const uint32_t id = next_dynamic_id++;
    record.id = static_cast<int32_t>(id);
    Register(id, root);
    for (const entt::entity part : record.parts) {
        // A part that is gone uses up no number; SpawnJson writes 0 in its place.
        if (!reg.valid(part) || !reg.all_of<Replicated>(part)) continue;
        const uint32_t partId = next_dynamic_id++;
        reg.get<Replicated>(part).id = static_cast<int32_t>(partId);
        Register(partId, part);
    }
    // Sent last, since the message reads the part ids back from the records filled in above.
    SendToAll(SpawnJson(id, root), 0);
}

nlohmann::json Network::Impl::SpawnJson(uint32_t id, entt::entity root) const {
    const Registry& reg = scene->registry;
    const Replicated& record = reg.get<Replicated>(root);
    nlohmann::json parts = nlohmann::json::array();
    // Parts without an id are sent as 0 and not left out, because the client matches this list by
    // index with the entities it makes.
    for (const entt::entity part : record.parts) parts.push_back(IdOf(part));
    return {{"t", "spawn"},
            {"id", id},
            {"source", record.source},
            {"parts", parts},
            {"p", net::PointJson(WorldPosition(*scene, root))},
            {"q", net::QuatJson(scene->WorldRotation(root))},
            {"level", level_seq}};
}

// ---- what the host announces

void Network::Impl::ClientSpawn(const nlohmann::json& m) {
    const uint32_t id = net::UnsignedMember(m, "id", 0);
    // A spawn for another level than the host's current one is dropped, and so is a repeat of an
    // id already registered, which would otherwise create a second copy.
    if (!scene || net::UnsignedMember(m, "level", 0) != host_level_seq || id == 0 || objects.count(id)) return;
    // The rotation defaults to identity in x, y, z, w order, the order used in the message; glm's
    // constructor below wants w first.
    float p[3], q[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    if (!net::ReadLeading(Member(m, "p"), 3, p)) return;
    if (Has(m, "q") && !net::ReadLeading(Member(m, "q"), 4, q)) return;
    const glm::vec3 position(p[0], p[1], p[2]);
    const glm::quat rotation(q[3], q[0], q[1], q[2]);
    const std::string source = net::TextMember(m, "source");
    static constexpr const char kModel[] = "model:";
    // rfind with start position 0 can match only at the beginning, so this is a prefix test.
    if (source.rfind(kModel, 0) == 0)
        SpawnModelObject(id, source, Member(m, "parts"), position, rotation);
    else
        SpawnNamedObject(id, source, position, rotation);
}

bool Network::Impl::SpawnModelObject(uint32_t id, const std::string& source, const nlohmann::json& parts,
                                     const glm::vec3& p, const glm::quat& q) {
    // Cuts off the six characters of "model:", so "model:props/crate" leaves "props/crate".
    const std::string path = source.substr(6);
    std::vector<entt::entity> made;
    const entt::entity root = maker ? maker->SpawnModel(path, p, q, made) : entt::entity{entt::null};
    if (root == entt::null) {
        Log(LogLevel::Warn, "Multiplayer: can't load '%s'", path.c_str());
        return false;
    }
    Registry& reg = scene->registry;
    Replicated record;
    record.id = static_cast<int32_t>(id);
    record.source = source;
    reg.emplace_or_replace<Replicated>(root, std::move(record));
    Register(id, root);
    // Host and client may disagree on the number of parts; only the pairs present on both sides
    // are numbered.
    const size_t count = parts.is_array() ? std::min(parts.size(), made.size()) : 0;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t partId = net::UnsignedValue(parts[i], 0);
        // A 0 is the host's placeholder for a part without an id. Skipping it keeps the later
        // indices lined up.
        if (partId == 0 || !reg.valid(made[i])) continue;
        Replicated part;
        part.id = static_cast<int32_t>(partId);
        part.part = true;
        reg.emplace_or_replace<Replicated>(made[i], std::move(part));
        Register(partId, made[i]);
        FreezeIfDynamic(made[i]);
    }
    return true;
}

// Makes a copy of a named object or template, ties it to the host's id and freezes its body, since
// its motion is decided elsewhere until ownership or prediction releases it.
bool Network::Impl::SpawnNamedObject(uint32_t id, const std::string& source, const glm::vec3& p, const glm::quat& q) {
    const entt::entity copy = maker ? maker->SpawnNamed(source, p, q) : entt::entity{entt::null};
    if (copy == entt::null) {
        Log(LogLevel::Warn, "Multiplayer: can't spawn '%s' (no object or template of that name)", source.c_str());
        return false;
    }
    Replicated record;
    record.id = static_cast<int32_t>(id);
    record.source = source;
    scene->registry.emplace_or_replace<Replicated>(copy, std::move(record));
    Register(id, copy);
    FreezeIfDynamic(copy);
    return true;
}

void Network::Impl::ClientDestroy(const nlohmann::json& m) {
    if (net::UnsignedMember(m, "level", 0) != host_level_seq) return;
    const uint32_t id = net::UnsignedMember(m, "id", 0);
    // Only queued here; the entity stays registered until RunPendingDestroys finds its countdown
    // used up.
    if (objects.count(id)) pending_destroys.emplace_back(kDestroyDelay, id);
    // Ids from 1 to highest_level_id belong to the level itself. Their removal is noted even when
    // no such object is registered at the moment.
    if (id >= 1 && id <= highest_level_id) destroyed_level_objects.insert(id);
}

// Ticks every queued removal and rebuilds the list from those still waiting. With steps of 0.016 a
// delay of 0.1 has 0.004 left after six steps, and the object goes on the seventh.
void Network::Impl::RunPendingDestroys(float dt) {
    std::vector<std::pair<float, uint32_t>> kept;
    for (auto& [countdown, id] : pending_destroys) {
        countdown -= dt;
        if (countdown > 0.0f) {
            kept.emplace_back(countdown, id);
            continue;
        }
        entt::entity e = entt::null;
        if (Registered(id, e)) {
            if (maker)
                maker->DestroyEntity(e);
            else
                DestroyTree(e);
        }
        // Cleared even if the entity had already died by other means, so that the id doesn't
        // linger in the tables.
        objects.erase(id);
        object_samples.erase(id);
    }
    pending_destroys = std::move(kept);
}

void Network::Impl::FreezeIfDynamic(entt::entity entity) {
    if (physics && physics->HasBody(entity) && physics->IsDynamic(entity)) physics->Freeze(entity);
}

void Network::Impl::FreezeReplicated() {
    if (!scene) return;
    for (const auto& [id, e] : objects)
        if (scene->registry.valid(e)) FreezeIfDynamic(e);
}

// ---- owners

void Network::Impl::SetOwner(uint32_t id, int32_t owner, bool touch) {
    // Only client owners are stored. The host, player 1, is expressed by having no entry, and so
    // is any lower number.
    if (owner > 1)
        owners[id] = owner;
    else
        owners.erase(id);
    // The stored state describes the body under its former owner. It must go before
    // MoveBodyForOwner runs, which may write a fresh one.
    hand_over.erase(id);
    if (hosting) {
        // Only ownership won by touch is timed. A gift leaves no grant, and without one neither
        // HostTake nor HostOwnTouch will move the object away from its client.
        if (touch && owner > 1) {
            touch_grants[id] = clock;
        } else {
            touch_grants.erase(id);
            held.erase(id);
        }
    }
    entt::entity e = entt::null;
    if (Registered(id, e)) MoveBodyForOwner(id, e, touch);
}

// The body follows its owner: simulated here when it is this player's, else frozen, or kept
// simulated and armed while it lies near a client's player.
void Network::Impl::MoveBodyForOwner(uint32_t id, entt::entity e, bool touch) {
    object_samples.erase(id);
    // The body is simulated here from now on, so it is released and any waiting take is settled.
    // On a client a touch also starts the timer that GiveBackRested checks; a gift starts none.
    if (IsMineId(id)) {
        if (physics && physics->HasBody(e)) physics->Unfreeze(e);
        pending_takes.erase(id);
        if (!hosting && touch) touch_owned[id] = clock;
        return;
    }
    touch_owned.erase(id);
    // The object now belongs to someone else, so the local player can't keep carrying it.
    if (physics && physics->held_entity == e) physics->Drop(glm::vec3(0.0f));
    // The host doesn't predict, and a client has no use for predicting something out of reach; in
    // both cases the body just follows its owner's updates.
    if (hosting || !IsNearLocalPlayer(e, 0.0f)) {
        pending_takes.erase(id);
        FreezeIfDynamic(e);
        return;
    }
    // Near the player the body keeps running from its present state. Setting the entry to armed
    // also cancels a request still waiting, so a refused take can be sent again on the next touch.
    hand_over[id] = ReadBodyState(e);
    pending_takes[id] = kArmed;
}

// A loose body: dynamic (or frozen while another player simulates it), no vehicle, no parent.
bool Network::Impl::IsTakeable(entt::entity e) const {
    if (!scene || !physics || !scene->registry.valid(e)) return false;
    // A body frozen because another player simulates it is still a loose object.
    if (!physics->HasBody(e) || !(physics->IsDynamic(e) || physics->IsFrozen(e))) return false;
    if (scene->registry.all_of<Vehicle>(e)) return false;
    const Parent* parent = scene->registry.try_get<Parent>(e);
    return !parent || parent->parent == entt::null;
}

bool Network::Impl::IsNearLocalPlayer(entt::entity e, float margin) const {
    // A predict value of zero or less turns prediction off altogether, as does having no local
    // player.
    if (predict <= 0.0f || !local.present || !IsTakeable(e)) return false;
    return glm::distance(WorldPosition(*scene, e), local.position) < predict + margin;
}

Network::BodyState Network::Impl::ReadBodyState(entt::entity e) const {
    BodyState s;
    s.position = WorldPosition(*scene, e);
    s.rotation = scene->WorldRotation(e);
    if (physics && physics->HasBody(e)) {
        s.velocity = physics->GetVelocity(e);
        s.angular_velocity = physics->GetAngularVelocity(e);
    }
    s.valid = true;
    // The time stamp lets CarriedForward work out how old the state is.
    s.time = clock;
    return s;
}

// Ownership changes first, because SetOwner unfreezes the body once it is the host's; pose and
// velocities are then set on the released body. It also erases the hand_over entry, so state must
// not point into that table.
void Network::Impl::ReturnToHost(uint32_t id, const BodyState* state) {
    SetOwner(id, 1, false);
    SendToAll({{"t", "owner"}, {"id", id}, {"owner", 1}}, 0);
    entt::entity e = entt::null;
    // Without a state only the owner changes, and the body goes on from where the host has it.
    if (!state || !Registered(id, e)) return;
    // A BodyState carries no scale, so the entity's current one is put back into the matrix.
    scene->SetWorldMatrix(e, PoseMatrix(state->position, state->rotation, WorldScale(*scene, e)));
    if (physics && physics->HasBody(e)) {
        physics->Teleport(e, state->position, state->rotation);
        physics->SetVelocity(e, state->velocity);
        physics->SetAngularVelocity(e, state->angular_velocity);
    }
}

void Network::Impl::HostTake(int32_t from, const nlohmann::json& m) {
    const uint32_t id = net::UnsignedMember(m, "id", 0);
    entt::entity e = entt::null;
    if (!Registered(id, e) || !IsTakeable(e)) return;
    const int32_t owner = OwnerOfId(id);
    // A repeated request from the present owner needs no answer.
    if (owner == from) return;
    const auto taker = remotes.find(from);
    // Reach is judged by the position the host knows for the player; while that is unknown the
    // take is refused.
    const bool inReach = taker != remotes.end() && taker->second.position_known &&
                         glm::distance(taker->second.position, WorldPosition(*scene, e)) <= kTakeRange;
    const auto grant = touch_grants.find(id);
    // The host gives up what it owns unless its player is holding it. A client's object must have
    // come by touch, must not be held and must be past the grace time: granted at 12.0, it is
    // refused at 12.3 and free from 12.5.
    const bool hostLets = owner == 1 && !(physics && physics->held_entity == e);
    const bool clientLets = owner > 1 && grant != touch_grants.end() && !held.count(id) &&
                            clock - grant->second >= kTouchGrace;
    if (inReach && (hostLets || clientLets)) {
        SetOwner(id, from, true);
        SendToAll({{"t", "owner"}, {"id", id}, {"owner", from}, {"touch", true}}, 0);
        return;
    }
    // A refusal names the current owner to the asking player alone, which brings that client's
    // copy back in line through ClientOwner.
    SendToPlayer(from, {{"t", "owner"}, {"id", id}, {"owner", owner}});
}

void Network::Impl::HostReturn(int32_t from, const nlohmann::json& m) {
    const uint32_t id = net::UnsignedMember(m, "id", 0);
    // Only the present owner can return an object, so a message arriving after it has passed to
    // someone else changes nothing.
    if (OwnerOfId(id) != from || from == 1) return;
    BodyState s;
    float p[3];
    if (Has(m, "p") && !net::ReadLeading(Member(m, "p"), 3, p)) return;
    s.rotation = net::QuatOr(Member(m, "q"), glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
    s.position = net::LeadingVec3(Member(m, "p"));
    s.velocity = net::LeadingVec3(Member(m, "v"));
    s.angular_velocity = net::LeadingVec3(Member(m, "w"));
    // Each component must be a finite number before the state reaches physics, where one NaN or
    // infinity would spread through the simulation.
    for (const char* key : {"p", "v", "w", "q"})
        for (const nlohmann::json& n : Member(m, key))
            if (!n.is_number() || !std::isfinite(n.get<double>())) return;
    s.valid = true;
    s.time = clock;
    ReturnToHost(id, &s);
}

// The host's player takes back what it holds or touches of the objects clients got by touch.
void Network::Impl::HostOwnTouch() {
    if (!physics) return;
    physics->TakeTouchPairs();
    std::vector<entt::entity> touched = physics->PlayerTouchedEntities();
    if (physics->held_entity != entt::null) touched.push_back(physics->held_entity);
    for (const entt::entity e : touched) {
        const uint32_t id = IdOf(e);
        const auto grant = touch_grants.find(id);
        // The same grace time and held rule as in HostTake. Objects that were given have no grant
        // and stay with their client.
        if (id == 0 || grant == touch_grants.end() || held.count(id) || clock - grant->second < kTouchGrace) continue;
        const auto state = hand_over.find(id);
        const BodyState current = ReadBodyState(e);
        // Prefers the state in hand_over to the host's own view of the body. It is a copy because
        // ReturnToHost erases the entry before using the state.
        const BodyState kept = state != hand_over.end() ? state->second : current;
        ReturnToHost(id, &kept);
    }
}

void Network::Impl::ClientOwner(const nlohmann::json& m) {
    // A message without an owner counts as owner 1, which hands the object to the host.
    SetOwner(net::UnsignedMember(m, "id", 0), net::IntMember(m, "owner", 1), net::BoolMember(m, "touch"));
}

// A leaving player's objects all go back to the host.
void Network::Impl::GiveAllBack(int32_t player) {
    // The ids are gathered first, because SetOwner erases from owners and would invalidate the
    // loop's iterator.
    std::vector<uint32_t> theirs;
    for (const auto& [id, owner] : owners)
        if (owner == player) theirs.push_back(id);
    for (const uint32_t id : theirs) {
        SetOwner(id, 1, false);
        SendToAll({{"t", "owner"}, {"id", id}, {"owner", 1}}, 0);
    }
}

// Drops an id from the ownership, touch and sample tables together, so that nothing of it carries
// over. The entity itself is left alone.
void Network::Impl::ForgetObject(uint32_t id) {
    objects.erase(id);
    owners.erase(id);
    touch_grants.erase(id);
    held.erase(id);
    hand_over.erase(id);
    pending_takes.erase(id);
    touch_owned.erase(id);
    object_samples.erase(id);
    last_written.erase(id);
    cell_roots.erase(id);
}

// ---- the client's touch

void Network::Impl::ClientTouchStep(float dt) {
    if (!physics || !scene) return;
    std::vector<entt::entity> touched;
    // The order matters. Requests go out before new objects are armed, so a newly armed one is
    // asked for in a later step at the earliest. Touch timers are refreshed before GiveBackRested
    // reads them, so what is touched now isn't returned now.
    CollectTouched(touched);
    RequestTouched(touched);
    ArmNearObjects();
    CorrectPendingTakes(dt);
    GiveBackRested();
}

void Network::Impl::CollectTouched(std::vector<entt::entity>& touched) {
    if (physics->held_entity != entt::null) touched.push_back(physics->held_entity);
    for (const entt::entity e : physics->PlayerTouchedEntities()) touched.push_back(e);
    // Touch spreads through what this player already owns: a crate of ours pushed into another
    // crate makes that one touched too. Repeats in the list do no harm, as RequestTake sends only
    // while an entry is armed.
    for (const TouchPair& pair : physics->TakeTouchPairs()) {
        const uint32_t a = IdOf(pair.a), b = IdOf(pair.b);
        if (a != 0 && objects.count(a) && IsMineId(a)) touched.push_back(pair.b);
        if (b != 0 && objects.count(b) && IsMineId(b)) touched.push_back(pair.a);
    }
}

void Network::Impl::RequestTouched(const std::vector<entt::entity>& touched) {
    for (const entt::entity e : touched) {
        const uint32_t id = IdOf(e);
        if (id == 0 || !objects.count(id)) continue;
        if (IsMineId(id)) {
            // Continued contact restarts the clock for giving back. Objects owned by gift have no
            // timer and aren't given one.
            if (const auto owned = touch_owned.find(id); owned != touch_owned.end()) owned->second = clock;
        } else if (pending_takes.count(id)) {
            RequestTake(id);
        }
    }
}

void Network::Impl::RequestTake(uint32_t id) {
    const auto entry = pending_takes.find(id);
    // Only an armed entry is sent; storing the time below blocks further requests until the answer
    // comes or kTakeRetry has passed.
    if (entry == pending_takes.end() || entry->second != kArmed || !host_peer) return;
    SendTo(host_peer, {{"t", "take"}, {"id", id}});
    entry->second = clock;
}

void Network::Impl::ArmNearObjects() {
    for (const auto& [id, owner] : std::map<uint32_t, entt::entity>(objects.begin(), objects.end())) {
        entt::entity e = entt::null;
        if (IsMineId(id) || !Registered(id, e)) continue;
        const auto pending = pending_takes.find(id);
        if (pending == pending_takes.end()) {
            if (!IsNearLocalPlayer(e, 0.0f)) continue;
            // An object without a known state gets its pose recorded in this step and is armed in
            // the next, so that StartPrediction has something to begin from.
            if (!hand_over.count(id)) {
                BodyState s;
                s.position = WorldPosition(*scene, e);
                s.rotation = scene->WorldRotation(e);
                s.time = clock;
                hand_over[id] = s;
                continue;
            }
            pending_takes[id] = kArmed;
            StartPrediction(id, e);
        } else if (pending->second == kArmed && !IsNearLocalPlayer(e, kArmedMargin)) {
            pending_takes.erase(pending);
            FreezeIfDynamic(e);
        }
    }
}

// The state carried forward by the lead time (half the round trip and the simulated lag) plus
// its own age.
Network::BodyState Network::Impl::CarriedForward(const BodyState& s) const {
    // With a round trip of 0.1, no lag and a state 0.02 old, t is 0.05 + 0.02 = 0.07, so a body
    // moving at 10 is placed 0.7 ahead. Negative times count as zero.
    const float lead = std::max(0.0f, round_trip) * 0.5f + lag;
    const float t = lead + std::max(0.0f, clock - s.time);
    BodyState out = s;
    out.position = s.position + s.velocity * t;
    const float angle = glm::length(s.angular_velocity) * t;
    // Below this angle the turn is skipped, which also avoids normalising a zero spin vector.
    if (angle > 1e-6f)
        out.rotation = glm::normalize(glm::angleAxis(angle, glm::normalize(s.angular_velocity)) * s.rotation);
    return out;
}

void Network::Impl::StartPrediction(uint32_t id, entt::entity e) {
    const auto state = hand_over.find(id);
    if (state == hand_over.end() || !physics->HasBody(e)) return;
    // Released before the pose and velocities are set, so that the body carries on moving from
    // them.
    physics->Unfreeze(e);
    const BodyState ahead = CarriedForward(state->second);
    physics->Teleport(e, ahead.position, ahead.rotation);
    physics->SetVelocity(e, ahead.velocity);
    physics->SetAngularVelocity(e, ahead.angular_velocity);
}

void Network::Impl::CorrectPendingTakes(float dt) {
    // The exponential makes the pull independent of the step length: 0.016 gives about 0.15, and
    // two half steps close the same share of the gap as one full step.
    const float blend = 1.0f - std::exp(-10.0f * dt);
    for (auto it = pending_takes.begin(); it != pending_takes.end();) {
        entt::entity e = entt::null;
        if (!Registered(it->first, e) || IsMineId(it->first)) {
            it = pending_takes.erase(it);
            continue;
        }
        // An unanswered request goes back to armed, so the next touch sends it again.
        if (it->second != kArmed && clock - it->second > kTakeRetry) it->second = kArmed;
        const auto state = hand_over.find(it->first);
        // While a request is under way the body is left to the local simulation, so the push that
        // caused it isn't pulled back.
        if (it->second == kArmed && state != hand_over.end()) CorrectArmed(e, state->second, blend);
        ++it;
    }
}

// The locally simulated body is pulled toward where its owner has it now.
void Network::Impl::CorrectArmed(entt::entity e, const BodyState& state, float blend) {
    if (!physics->HasBody(e)) return;
    const BodyState target = CarriedForward(state);
    const glm::vec3 position = WorldPosition(*scene, e);
    const glm::quat rotation = scene->WorldRotation(e);
    const glm::vec3 error = target.position - position;
    // Too far off to steer back smoothly, so the body jumps to the target and takes over the
    // owner's velocities.
    if (glm::length(error) > kResetDistance) {
        physics->Teleport(e, target.position, target.rotation);
        physics->SetVelocity(e, state.velocity);
        physics->SetAngularVelocity(e, state.angular_velocity);
        return;
    }
    const glm::vec3 velocity = physics->GetVelocity(e), spin = physics->GetAngularVelocity(e);
    const glm::vec3 turn = RotationError(rotation, target.rotation);
    // When both sides are at rest and nearly agree the body is left alone; steering would keep
    // nudging it.
    const bool still = glm::length(state.velocity) < 0.05f && glm::length(velocity) < 0.05f &&
                       glm::length(spin) < 0.1f && glm::length(error) < 0.02f && glm::length(turn) < 0.02f;
    if (still) return;
    // The aim is the owner's velocity plus four times the error, so being 0.5 behind adds 2 to the
    // speed. Blend decides how much of that is taken on in this step.
    physics->SetVelocity(e, glm::mix(velocity, state.velocity + 4.0f * error, blend));
    physics->SetAngularVelocity(e, glm::mix(spin, state.angular_velocity + 4.0f * turn, blend));
}

void Network::Impl::GiveBackRested() {
    for (auto it = touch_owned.begin(); it != touch_owned.end();) {
        const uint32_t id = it->first;
        entt::entity e = entt::null;
        if (!IsMineId(id) || !Registered(id, e)) {
            it = touch_owned.erase(it);
            continue;
        }
        const BodyState s = ReadBodyState(e);
        const bool rest = glm::length(s.velocity) < kRestSpeed && glm::length(s.angular_velocity) < kRestSpin;
        // Time since the last touch, not since the object was won, because RequestTouched keeps
        // moving the stored value forward.
        const float since = clock - it->second;
        const bool holding = physics->held_entity == e;
        // A resting object goes back after 1 without touch, a moving one after 8 at the latest,
        // and one in the player's hand stays. Something rolling at 0.5 is thus kept at 3 and
        // returned once 8 has passed.
        if (holding || !((since > kRestAfter && rest) || since > kGiveBackAfter)) {
            ++it;
            continue;
        }
        SendTo(host_peer, {{"t", "return"}, {"id", id}, {"p", net::PointJson(s.position)}, {"q", net::QuatJson(s.rotation)},
                          {"v", net::PointJson(s.velocity)}, {"w", net::PointJson(s.angular_velocity)}});
        // The client treats the object as the host's at once, without waiting for an answer. The
        // state just sent seeds the prediction, and being armed lets a new touch ask for it again.
        it = touch_owned.erase(it);
        owners.erase(id);
        hand_over[id] = s;
        pending_takes[id] = kArmed;
    }
}

// ---- the face

entt::entity Network::EntityOf(uint32_t object) const {
    entt::entity e = entt::null;
    if (impl_->Registered(object, e)) return e;
    // Without a scene there is no registry to check against, so the plain table entry is returned.
    const auto found = impl_->objects.find(object);
    return found != impl_->objects.end() && !impl_->scene ? found->second : entt::entity{entt::null};
}

uint32_t Network::ObjectOf(entt::entity entity) const {
    // An entity with a network id counts only if that id is registered. Those without one may have
    // been added through RegisterObject and are searched for one by one.
    if (const uint32_t id = impl_->IdOf(entity)) return impl_->objects.count(id) ? id : 0;
    if (entity == entt::null) return 0;
    for (const auto& [object, e] : impl_->objects)
        if (e == entity) return object;
    return 0;
}

void Network::RegisterObject(uint32_t object, entt::entity entity) {
    if (entity == entt::null)
        impl_->objects.erase(object);
    else
        impl_->objects[object] = entity;
}

uint32_t Network::NetIdOf(entt::entity entity) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    return impl_->NetIdOf(entity);
}

void Network::Give(entt::entity entity, int32_t player) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    // In a session without a host object the local table is changed first and the session told
    // afterwards, if connected.
    if (!impl_->host && impl_->session) {
        const uint32_t object = ObjectOf(entity);
        if (object == 0) return;
        if (player > 1) impl_->owners[object] = player; else impl_->owners.erase(object);
        if (IsConnected()) impl_->session->Give(object, player);
        return;
    }
    if (!(impl_->host && impl_->hosting) && !impl_->dedicated) {
        Log(LogLevel::Warn, "Multiplayer: net.give only works on the host");
        return;
    }
    const uint32_t id = impl_->NetIdOf(entity);
    if (id == 0) {
        Log(LogLevel::Warn, "Multiplayer: net.give needs a replicated object (tick Replicate)");
        return;
    }
    // Player 0 means the host. A number that isn't connected also falls back to the host, with a
    // warning, so no object ends up with an absent owner.
    int32_t owner = player == 0 ? 1 : player;
    if (owner != 1 && !impl_->remotes.count(owner)) {
        Log(LogLevel::Warn, "Multiplayer: net.give to player %d: no such player", player);
        owner = 1;
    }
    impl_->SetOwner(id, owner, false);
    impl_->SendToAll({{"t", "owner"}, {"id", id}, {"owner", owner}}, 0);
}

int32_t Network::OwnerOf(entt::entity entity) const {
    const uint32_t object = ObjectOf(entity);
    if (object == 0) return 1;
    if (impl_->session && !impl_->host) {
        // An answer of 0 from the session names no owner, and the local table decides instead.
        const int32_t owner = impl_->session->OwnerOf(object);
        if (owner != 0) return owner;
    }
    return impl_->OwnerOfId(object);
}

bool Network::IsMine(entt::entity entity) const {
    // Offline everything is the local player's, and so is anything that isn't a network object.
    if (!IsConnected()) return true;
    if (ObjectOf(entity) == 0) return true;
    return OwnerOf(entity) == LocalId();
}

int32_t Network::DriverOf(entt::entity entity) const {
    const uint32_t id = impl_->IdOf(entity);
    // Seats hold object ids. Testing id against 0 keeps an empty seat from matching an entity
    // without an id, and a local id of 0 is reported as player 1.
    if (impl_->local.present && id != 0 && impl_->local.seat == id) return LocalId() != 0 ? LocalId() : 1;
    if (id == 0) return 0;
    for (const auto& [player, remote] : impl_->remotes)
        if (remote.seat == id) return player;
    return 0;
}

void Network::SetState(const std::string& key, const nlohmann::json& value) {
    if (IsClient()) {
        Log(LogLevel::Warn, "Multiplayer: net.set(\"%s\") only works on the host (send the host a message instead)",
            key.c_str());
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    // Stored before any sending, so the value can be read back through State even with no
    // connection.
    impl_->state[key] = value;
    if ((impl_->host && impl_->hosting) || impl_->dedicated)
        impl_->SendToAll({{"t", "state"}, {"key", key}, {"value", value}}, 0);
    else if (impl_->session && impl_->session->IsActive() && impl_->session->Hosting())
        impl_->session->SendState(key, value);
}

nlohmann::json Network::State(const std::string& key) const {
    const auto found = impl_->state.find(key);
    // An unknown key gives a JSON null, the same as a key that was set to null.
    return found != impl_->state.end() ? *found : nlohmann::json();
}

} // namespace kx
