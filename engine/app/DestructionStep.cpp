// The destruction step after physics: the breaks, unbreaks and structure requests scripts queued,
// the breaks other players sent, the frame's contacts to the damage pass and the breakables, and
// in a multiplayer game the host's breakage and structure states that the clients follow.
#include "app/DestructionStep.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/Application.h"
#include "base/Log.h"
#include "scene/components/Physics.h"
#include "scene/components/World.h"

namespace kx {

namespace {

constexpr float kStructureCheckInterval = 0.1f;
// A stored "bk:" state only says broken or whole, so a client that breaks an object to match it
// uses this fixed strength.
constexpr float kJoinBreakStrength = 50.0f;
constexpr float kMinRequestRadius = 0.05f;
constexpr float kMaxRequestRadius = 1000.0f;
constexpr float kNavigationMargin = 1.0f;

// What the damage model tells the scripts: on_damage and on_part_lost on the object.
class ScriptDamageEvents final : public DamageEvents {
public:
    explicit ScriptDamageEvents(ScriptSystem& scripts) : scripts_(scripts) {}
    void Damaged(entt::entity object, const nlohmann::json& state) override {
        scripts_.FireEventWith(object, "on_damage", state);
    }
    void PartLost(entt::entity object, const nlohmann::json& info) override {
        scripts_.FireEventWith(object, "on_part_lost", info);
    }

private:
    ScriptSystem& scripts_;
};

// What the breakables tell the scripts, through the script host, which also removes entities
// (the scene does while no script state exists).
class ScriptBreakableEvents final : public BreakableEvents {
public:
    explicit ScriptBreakableEvents(Application& app) : app_(app) {}
    void FireEvent(entt::entity entity, const std::string& name) override { app_.scripts.FireEvent(entity, name); }
    void FireEventWith(entt::entity entity, const std::string& name, const nlohmann::json& value) override {
        app_.scripts.FireEventWith(entity, name, value);
    }
    // The script host goes first. If the entity is still there afterwards, its bodies and kept
    // shapes are removed by hand, the descendants' as well, and all before DestroyTree, after
    // which the descendants could no longer be listed.
    void DestroyEntity(entt::entity entity) override {
        app_.scripts.DestroyEntity(entity);
        if (!app_.scene.registry.valid(entity)) return;
        for (const entt::entity e : app_.scene.Descendants(entity)) {
            app_.physics.RemoveBody(e);
            app_.physics.DropKeptShape(e);
        }
        app_.physics.RemoveBody(entity);
        app_.physics.DropKeptShape(entity);
        app_.scene.DestroyTree(entity);
    }

private:
    Application& app_;
};

bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

nlohmann::json PointJson(const glm::vec3& p) { return nlohmann::json::array({p.x, p.y, p.z}); }

// A missing key is a success that leaves `out` at the caller's default; a wrong type or length
// fails. The finite test runs on the converted floats. On failure `out` may be partly written.
bool ReadPoint(const nlohmann::json& message, const char* key, glm::vec3& out) {
    const auto found = message.find(key);
    if (found == message.end()) return true;
    if (!found->is_array() || found->size() != 3) return false;
    for (int i = 0; i < 3; ++i) {
        if (!(*found)[i].is_number()) return false;
        out[i] = (*found)[i].get<float>();
    }
    return Finite(out);
}

// Follows ReadPoint's rule: a missing key keeps the caller's value and still returns true.
bool ReadNumber(const nlohmann::json& message, const char* key, float& out) {
    const auto found = message.find(key);
    if (found == message.end()) return true;
    if (!found->is_number()) return false;
    out = found->get<float>();
    return std::isfinite(out);
}

// The entity must be live, as validity isn't tested here. Returns 0 when it has no id above zero.
std::uint32_t NetIdOf(const Scene& scene, entt::entity e) {
    const Replicated* replicated = scene.registry.try_get<Replicated>(e);
    return replicated && replicated->id > 0 ? static_cast<std::uint32_t>(replicated->id) : 0;
}

// The structure names held by one root alone; a name two roots share can't name a shared state.
std::map<std::string, int> StructureNameCounts(const Scene& scene) {
    std::map<std::string, int> counts;
    scene.registry.view<Structure>().each([&](entt::entity e, const Structure&) { ++counts[scene.NameOf(e)]; });
    return counts;
}

} // namespace

// ---- the request check and the "__st_req" message

bool ClientRequestGate::Admit(std::int32_t client, double now) {
    // A sliding window of one second for each client. With a limit of 2 and admissions at 10.0 and
    // 10.5, a request at 10.9 is refused and one at 11.0 passes, since 10.0 has dropped out. Times
    // later than now go as well, so a clock that was set back doesn't lock a client out. Refused
    // requests aren't recorded and so don't lengthen the wait.
    std::deque<double>& times = recent_[client];
    while (!times.empty() && (times.front() <= now - 1.0 || times.front() > now)) times.pop_front();
    if (times.size() >= per_second_) return false;
    times.push_back(now);
    return true;
}

// Covers the floating-point fields only; the kind and the piece are integers and can't be NaN.
bool FiniteRequest(const DestructionRequest& r) {
    return Finite(r.point) && Finite(r.box_min) && Finite(r.box_max) && std::isfinite(r.amount) &&
           std::isfinite(r.radius) && std::isfinite(r.impulse) && std::isfinite(r.expires);
}

// A radius of 0 becomes 0.05 and one of 5000 becomes 1000. NaN would come through unchanged, so
// FiniteRequest has to run first.
float ClampedRequestRadius(float radius) { return std::clamp(radius, kMinRequestRadius, kMaxRequestRadius); }

// The keys are those StructureRequestFromMessage reads, so the two must change together. The
// target entity isn't in the message: the structure travels by name, and "s" is left out when
// there is none.
nlohmann::json StructureRequestMessage(const DestructionRequest& r, const std::string& structure) {
    nlohmann::json message = {{"k", r.kind},         {"p", PointJson(r.point)}, {"lo", PointJson(r.box_min)},
                              {"hi", PointJson(r.box_max)}, {"a", r.amount},     {"r", r.radius},
                              {"i", r.impulse},      {"u", r.expires},          {"n", r.piece}};
    if (!structure.empty()) message["s"] = structure;
    return message;
}

std::optional<DestructionRequest> StructureRequestFromMessage(const nlohmann::json& message, const Scene& scene) {
    if (!message.is_object()) return std::nullopt;
    DestructionRequest r;
    const auto kind = message.find("k");
    if (kind == message.end() || !kind->is_number_integer()) return std::nullopt;
    r.kind = kind->get<std::int32_t>();
    // The test relies on kStrain being the lowest kind and kAnchorField the highest; a kind added
    // outside them is refused until the bounds move.
    if (r.kind < DestructionRequest::kStrain || r.kind > DestructionRequest::kAnchorField) return std::nullopt;
    // The piece is read through a float like the other numbers: a message without "n" gives -1,
    // and 3.7 is cut to 3.
    float piece = -1.0f;
    if (!ReadPoint(message, "p", r.point) || !ReadPoint(message, "lo", r.box_min) ||
        !ReadPoint(message, "hi", r.box_max) || !ReadNumber(message, "a", r.amount) ||
        !ReadNumber(message, "r", r.radius) || !ReadNumber(message, "i", r.impulse) ||
        !ReadNumber(message, "u", r.expires) || !ReadNumber(message, "n", piece))
        return std::nullopt;
    r.piece = static_cast<std::int32_t>(piece);
    // Without a name the request keeps its default target. A name that is given must find an
    // entity with a structure, or the whole message is refused instead of acting on something
    // else.
    if (const auto name = message.find("s"); name != message.end()) {
        if (!name->is_string()) return std::nullopt;
        r.target = scene.FindEntity(name->get<std::string>());
        if (!scene.HasStructure(r.target)) return std::nullopt;
    }
    return r;
}

// ---- the step

bool DestructionPlay::IsNetShared(entt::entity e) const {
    // Validity is tested before all_of, which needs a live entity, so callers may pass one that
    // has just been removed.
    return app.network.IsConnected() && app.scene.registry.valid(e) && app.scene.registry.all_of<Replicated>(e);
}

bool DestructionPlay::IsDestructionAuthority() const { return !app.network.IsConnected() || app.network.IsHost(); }

void DestructionPlay::AnnounceBreak(entt::entity e, const glm::vec3& point, float strength) {
    app.network.SendBreak(e, point, strength);
    // The flag stays in the shared state, where FollowHostBreakables compares it with the client's
    // own object. An entity without a network id has no key and gets only the message.
    if (const std::uint32_t id = NetIdOf(app.scene, e)) app.network.SetState("bk:" + std::to_string(id), true);
}

// The order matters. Breaks come before unbreaks, so an object in both queues is broken and then
// restored. Sharing and the navigation rebuild come last, so they take in what this frame's
// requests and contacts changed.
void DestructionPlay::UpdateDestruction() {
    const float t = app.context.game_time;
    DestructionQueues queues = TakeDestructionQueues();
    ScriptBreakableEvents events(app);
    CarryOutBreaks(queues.breaks, events, t);
    CarryOutNetworkBreaks(events, t);
    CarryOutUnbreaks(queues.unbreaks, events);
    for (const DestructionRequest& request : queues.requests) HandleStructureRequest(request, IsDestructionAuthority());
    for (const CollisionEvent& hit : app.physics.TakeCollisions())
        app.scripts.FireCollision(ScriptContact{hit.a, hit.b, hit.point, hit.strength, hit.speed});
    // Kept in a variable because the damage pass and the breakables both work from the same
    // contacts.
    const std::vector<ImpactEvent> contacts = app.physics.TakeContacts();
    ScriptDamageEvents damage_events(app.scripts);
    app.damage.Update(app.scene, &app.physics, &damage_events, contacts, t);
    app.breakables.viewer_position = app.camera.position;
    // On a client, a replicated object doesn't break from its own contacts but waits for the host,
    // and neither does a structure, replicated or not. An unreplicated object without a structure
    // still breaks locally. Offline and on the host everything may break.
    const MayBreak may_break = [this](entt::entity e) {
        if (IsNetShared(e) && app.network.IsClient()) return false;
        return IsDestructionAuthority() || !app.scene.HasStructure(e);
    };
    for (const ImpactBreak& broke : app.breakables.HandleImpacts(app.scene, app.physics, &events, contacts, t, may_break))
        if (app.network.IsConnected() && app.scene.registry.all_of<Replicated>(broke.entity))
            AnnounceBreak(broke.entity, broke.point, broke.strength);
    ShareDestructionState(events, t);
    RebuildChangedGround();
}

// The queues are swapped out first: requests that callbacks of this pass queue wait a frame.
// Anchor fields and hits on structures join the destruction table's requests.
DestructionPlay::DestructionQueues DestructionPlay::TakeDestructionQueues() {
    DestructionQueues q;
    q.breaks.swap(app.context.pending_breaks);
    q.unbreaks.swap(app.context.unbreak_requests);
    q.requests.swap(app.context.destruction_requests);
    for (const DestructionField& field : std::exchange(app.context.destruction_fields, {})) {
        // Only anchor fields have a matching request here; other kinds are counted as dropped.
        if (field.kind != DestructionField::kAnchor) {
            ++app.context.fields_dropped;
            continue;
        }
        DestructionRequest r;
        r.kind = DestructionRequest::kAnchorField;
        r.box_min = field.min;
        r.box_max = field.max;
        q.requests.push_back(r);
    }
    for (const StructureHit& hit : std::exchange(app.context.structure_hits, {})) {
        DestructionRequest r;
        // A hit on a structure becomes an ordinary strain request, so it passes the same checks as
        // a script's and goes to the host when this machine is a client.
        r.kind = DestructionRequest::kStrain;
        r.target = hit.entity;
        r.point = hit.point;
        r.amount = hit.strength;
        r.radius = hit.radius;
        q.requests.push_back(r);
    }
    return q;
}

// A client doesn't break a shared object itself: it asks the host, and the object breaks when the
// host's word comes back through CarryOutNetworkBreaks or the shared state. After a break
// IsNetShared is asked again, so an object that isn't shared, or that the break removed, isn't
// announced.
void DestructionPlay::CarryOutBreaks(const std::vector<BreakRequest>& breaks, BreakableEvents& events, float t) {
    for (const BreakRequest& request : breaks) {
        if (!app.scene.registry.valid(request.entity)) {
            ++app.context.breaks_dropped;
            continue;
        }
        if (IsNetShared(request.entity) && !app.network.IsHost()) {
            app.network.RequestBreak(request.entity, request.point, request.impulse);
            continue;
        }
        if (app.breakables.Break(app.scene, app.physics, &events, request.entity, request.point, request.impulse, t) &&
            IsNetShared(request.entity))
            AnnounceBreak(request.entity, request.point, request.impulse);
    }
}

// Requests from clients on the host, which checks them first; announcements on a client.
void DestructionPlay::CarryOutNetworkBreaks(BreakableEvents& events, float t) {
    const bool host = app.network.IsHost();
    for (const Network::ReceivedBreak& b : app.network.TakeBreaks()) {
        const bool sane = app.scene.registry.valid(b.entity) && app.scene.registry.all_of<Replicated>(b.entity) &&
                          Finite(b.point) && std::isfinite(b.strength);
        // Malformed breaks are dropped before the gate and cost no allowance. The gate also serves
        // TakeStructureRequestMessage, so a client's breaks and structure requests share one
        // limit; both pass game time, which a single window needs.
        if (!sane || (host && !client_request_gate.Admit(b.sender, t))) {
            ++app.context.breaks_dropped;
            continue;
        }
        // Only the host announces, so a client carrying out an announcement doesn't send it round
        // again.
        if (app.breakables.Break(app.scene, app.physics, &events, b.entity, b.point, b.strength, t) && host)
            AnnounceBreak(b.entity, b.point, b.strength);
    }
}

// A client's unbreak of a shared object is dropped and counted, not passed to the host as a break
// is.
void DestructionPlay::CarryOutUnbreaks(const std::vector<entt::entity>& unbreaks, BreakableEvents& events) {
    for (const entt::entity e : unbreaks) {
        if (!app.scene.registry.valid(e) || (IsNetShared(e) && !app.network.IsHost())) {
            ++app.context.unbreaks_dropped;
            continue;
        }
        if (!app.breakables.Unbreak(app.scene, app.physics, &events, e)) continue;
        // The key is set to false, not left alone, because FollowHostBreakables restores an object
        // only on a stored false.
        if (const std::uint32_t id = NetIdOf(app.scene, e); id && app.network.IsConnected())
            app.network.SetState("bk:" + std::to_string(id), false);
    }
}

void DestructionPlay::HandleStructureRequest(const DestructionRequest& request, bool authority) {
    // Must come before the clamp, which lets NaN through. Each bad request is counted, but the log
    // gets one line until StartDestructionLevel rearms it.
    if (!FiniteRequest(request)) {
        if (!warned_destruction_values) {
            Log(LogLevel::Warn, "Destruction: a request with a value that is not a number was dropped");
            warned_destruction_values = true;
        }
        ++app.context.requests_dropped;
        return;
    }
    DestructionRequest r = request;
    r.radius = ClampedRequestRadius(r.radius);
    // Kill and sleep fields are applied on whichever machine holds the request, client or host.
    // The other kinds change structures, which the host decides.
    const bool local_kind = r.kind == DestructionRequest::kKillField || r.kind == DestructionRequest::kSleepField;
    if (!authority && !local_kind) {
        // The root's name is sent, not the piece's, because the receiver accepts only an entity
        // that has a structure. With no live target or no root the name is empty and the message
        // has no "s".
        const entt::entity root = app.scene.registry.valid(r.target) ? app.breakables.FindRoot(app.scene, r.target) : entt::null;
        app.network.Send("__st_req", StructureRequestMessage(r, root != entt::null ? app.scene.NameOf(root) : ""), 1);
        return;
    }
    ApplyStructureRequest(r);
}

void DestructionPlay::ApplyStructureRequest(const DestructionRequest& r) {
    const float t = app.context.game_time;
    ScriptBreakableEvents events(app);
    switch (r.kind) {
    case DestructionRequest::kStrain:
    case DestructionRequest::kWeaken:
        // A null target is passed on, but a target that has been removed since the request was
        // queued ends it here.
        if (r.target != entt::null && !app.scene.registry.valid(r.target)) break;
        app.breakables.Strain(app.scene, app.physics, &events, r.target, r.point, r.amount, r.radius, t,
                          r.kind == DestructionRequest::kWeaken);
        break;
    case DestructionRequest::kBlast:
        app.breakables.Blast(app.scene, app.physics, &events, r.point, r.radius, r.impulse, r.amount, t);
        break;
    case DestructionRequest::kRemove:
        app.breakables.RemovePiece(app.scene, app.physics, &events, r.target, r.piece, t);
        break;
    case DestructionRequest::kAnchorField:
        app.breakables.AddAnchorField(app.scene, r.box_min, r.box_max);
        break;
    case DestructionRequest::kKillField:
        app.breakables.AddKillField(r.box_min, r.box_max, r.expires);
        break;
    case DestructionRequest::kSleepField:
        app.breakables.AddSleepField(r.box_min, r.box_max, r.expires);
        break;
    default:
        // Requests queued on this machine don't go through the message reader's range test, so an
        // unknown kind is caught and counted here.
        ++app.context.requests_dropped;
        break;
    }
}

// The message is decoded before the gate is asked, so an unreadable one costs the sender nothing.
// A good one is queued, not applied, so it runs at its place in UpdateDestruction, with the finite
// check and the clamp.
void DestructionPlay::TakeStructureRequestMessage(std::int32_t sender, const nlohmann::json& payload) {
    if (!app.network.IsHost()) return;
    std::optional<DestructionRequest> request = StructureRequestFromMessage(payload, app.scene);
    if (!request || !client_request_gate.Admit(sender, app.context.game_time)) {
        ++app.context.requests_dropped;
        return;
    }
    app.context.destruction_requests.push_back(*request);
}

// The host publishes every changed structure; a client follows the host's structures and
// breakables every 0.1 s of game time.
void DestructionPlay::ShareDestructionState(BreakableEvents& events, float t) {
    std::vector<entt::entity> changed = app.breakables.TakeChangedStructures();
    if (!app.network.IsConnected()) return;
    const std::map<std::string, int> names = StructureNameCounts(app.scene);
    // True only when exactly one root has the name, since the "st:" key is made from it. The set's
    // insert succeeds once per name, which keeps the warning from repeating each frame.
    auto shared_name = [&](entt::entity root) {
        const std::string name = app.scene.NameOf(root);
        const auto found = names.find(name);
        if (found != names.end() && found->second == 1) return true;
        if (warned_shared_structure_names.insert(name).second)
            Log(LogLevel::Warn, "Destruction: structures share the name '%s', so their state isn't shared", name.c_str());
        return false;
    };
    if (app.network.IsHost()) {
        // A root may have been removed after its change was recorded, so validity is tested before
        // its name is read.
        for (const entt::entity root : changed)
            if (app.scene.registry.valid(root) && shared_name(root))
                app.network.SetState("st:" + app.scene.NameOf(root), app.breakables.StructureStateString(root));
        return;
    }
    // Waits only while t is within the second before the next look. With the next look at 50.1, t
    // = 50.05 waits, but t = 0 after the clock restarted is below 49.1 and goes through, instead
    // of waiting 50 seconds.
    if (t < structure_check_time && t >= structure_check_time - 1.0f) return;
    structure_check_time = t + kStructureCheckInterval;
    FollowHostStructures(events, t, shared_name);
    FollowHostBreakables(events, t);
}

void DestructionPlay::FollowHostStructures(BreakableEvents& events, float t,
                                       const std::function<bool(entt::entity)>& shared_name) {
    const nlohmann::json& state = app.network.State();
    if (!state.is_object()) return;
    // The roots are gathered first, so no state is applied while the registry's view is being
    // walked.
    std::vector<entt::entity> roots;
    app.scene.registry.view<Structure>().each([&](entt::entity e, const Structure&) { roots.push_back(e); });
    for (const entt::entity root : roots) {
        const auto found = state.find("st:" + app.scene.NameOf(root));
        if (found == state.end() || !found->is_string() || !shared_name(root)) continue;
        // The text is compared with this machine's own state string, and only a difference is
        // applied, so a structure that already agrees with the host costs no rebuild.
        const std::string& text = found->get_ref<const std::string&>();
        // The record is built first: only a built record takes a state.
        if (!app.breakables.GetStructure(app.scene, root) || text == app.breakables.StructureStateString(root)) continue;
        app.breakables.ApplyStructureState(app.scene, app.physics, &events, root, text, t);
    }
}

void DestructionPlay::FollowHostBreakables(BreakableEvents& events, float t) {
    const nlohmann::json& state = app.network.State();
    if (!state.is_object()) return;
    std::vector<entt::entity> shared;
    app.scene.registry.view<Breakable, Replicated>().each([&](entt::entity e, const Breakable&, const Replicated&) {
        // Entities with a structure are left out because they follow their "st:" state. Those
        // without a network id have no "bk:" key to look up.
        if (!app.scene.HasStructure(e) && NetIdOf(app.scene, e)) shared.push_back(e);
    });
    for (const entt::entity e : shared) {
        const auto found = state.find("bk:" + std::to_string(NetIdOf(app.scene, e)));
        // A missing key means the host has said nothing about the object, so it stays as it is;
        // only a stored true or false changes it.
        if (found == state.end() || !found->is_boolean()) continue;
        const bool broken = app.scene.registry.get<Breakable>(e).broken;
        // Stored true with a whole object breaks it at its own world position, as the flag carries
        // no point. Stored false with a broken one restores it. When both agree nothing happens,
        // so repeated looks are harmless.
        if (found->get<bool>() && !broken)
            app.breakables.Break(app.scene, app.physics, &events, e, glm::vec3(app.scene.WorldMatrix(e)[3]), kJoinBreakStrength, t);
        else if (!found->get<bool>() && broken)
            app.breakables.Unbreak(app.scene, app.physics, &events, e);
    }
}

// Ground that breaks and collapses changed: one navigation rebuild per object, over its box
// grown by a metre, through the loaded cells when the world streams.
void DestructionPlay::RebuildChangedGround() {
    glm::vec3 lo, hi;
    // Stays empty when the streaming has no bounds. Otherwise it accepts only boxes for which
    // CellAt finds a cell.
    NavAreaFilter filter;
    if (app.streaming.Bounds(lo, hi)) {
        // The lambda holds this pointer by value, so it refers to no local variable and can still
        // be called by an asynchronous rebuild after this function returns.
        const WorldStreaming* world = &app.streaming;
        filter = [world](const glm::vec3& min, const glm::vec3& max) { return world->CellAt(min, max).found; };
    }
    // The margin goes on every side: a box from 2 to 5 along an axis is rebuilt from 1 to 6, so
    // the ground around the change is joined to it anew.
    for (const ChangedGround& ground : app.breakables.TakeChangedGround())
        app.navigation.RebuildAreaAsync(app.scene, ground.min - glm::vec3(kNavigationMargin),
                                    ground.max + glm::vec3(kNavigationMargin), filter);
}

// The handler keeps `this`, so this object must live as long as the network may call it. The host
// ignores the event, since it decides the damage itself, and an entity already gone is skipped.
void DestructionPlay::InstallDamageEvents() {
    app.network.OnObjectEvent("dmg", [this](entt::entity e, const nlohmann::json& delta) {
        if (app.network.IsHost() || !app.scene.registry.valid(e)) return;
        ScriptDamageEvents damage_events(app.scripts);
        app.damage.ApplyNetState(app.scene, &app.physics, &damage_events, e, delta, app.context.game_time);
    });
}

// The old records are cleared before the new level's pieces are hidden. The gate and the check
// time start afresh with the level, so a client looks at the host's state on its first step, and
// both warnings can be logged again.
void DestructionPlay::StartDestructionLevel() {
    app.breakables.ClearLevel();
    app.breakables.HideWholePieces(app.scene, app.physics);
    client_request_gate.Clear();
    structure_check_time = 0.0f;
    warned_shared_structure_names.clear();
    warned_destruction_values = false;
}

} // namespace kx
