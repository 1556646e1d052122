// The destruction step after physics: the breaks, unbreaks and structure requests scripts queued,
// the breaks other players sent, the frame's contacts to the damage pass and the breakables, and
// in a multiplayer game the host's breakage and structure states that the clients follow.
#include "core/DestructionStep.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/Application.h"
#include "core/Log.h"
#include "scene/components/Physics.h"
#include "scene/components/World.h"

namespace kx {

namespace {

constexpr float kStructureCheckInterval = 0.1f;
// The shared "bk:" state holds only true or false, so a client that catches up on a break from it
// has no real strength or hit point. FollowHostBreakables uses this strength and the entity's own
// position instead.
constexpr float kJoinBreakStrength = 50.0f;
constexpr float kMinRequestRadius = 0.05f;
constexpr float kMaxRequestRadius = 1000.0f;
// Metres added on each side of a changed box, so a box from (0, 0, 0) to (4, 1, 4) rebuilds
// navigation from (-1, -1, -1) to (5, 2, 5).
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
    // The script host goes first. If the entity is still valid after that, it is taken apart here:
    // bodies and kept shapes of the whole tree go before DestroyTree, because afterwards the
    // descendants could no longer be listed and their physics data would stay behind.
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

// A missing key counts as success and leaves out at the caller's default; only a value of the
// wrong shape or one that isn't finite gives false. On false out may be partly written, so the
// caller has to drop the whole request.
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

// Follows the same rule as ReadPoint: an absent key keeps the default, a wrong type or a value
// that isn't finite fails.
bool ReadNumber(const nlohmann::json& message, const char* key, float& out) {
    const auto found = message.find(key);
    if (found == message.end()) return true;
    if (!found->is_number()) return false;
    out = found->get<float>();
    return std::isfinite(out);
}

// Zero stands for "no network id", both for an entity without Replicated and for one whose id
// isn't positive. Callers test the result directly, so no "bk:0" state is written or looked up.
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
    std::deque<double>& times = recent_[client];
    while (!times.empty() && (times.front() <= now - 1.0 || times.front() > now)) times.pop_front();
    if (times.size() >= per_second_) return false;
    times.push_back(now);
    return true;
}

// Has to pass before ClampedRequestRadius, since std::clamp can't bring a NaN into range.
bool FiniteRequest(const DestructionRequest& r) {
    return Finite(r.point) && Finite(r.box_min) && Finite(r.box_max) && std::isfinite(r.amount) &&
           std::isfinite(r.radius) && std::isfinite(r.impulse) && std::isfinite(r.expires);
}

// A radius of 0 becomes 0.05 and one of 5000 becomes 1000.
float ClampedRequestRadius(float radius) { return std::clamp(radius, kMinRequestRadius, kMaxRequestRadius); }

// The keys must match those StructureRequestFromMessage reads. The target travels as a structure
// name because an entity handle means nothing on another machine; without a target "s" is left
// out.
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
    // Relies on kStrain and kAnchorField being the lowest and highest kinds. A kind added outside
    // that range would be refused here even if ApplyStructureRequest had a case for it.
    if (r.kind < DestructionRequest::kStrain || r.kind > DestructionRequest::kAnchorField) return std::nullopt;
    float piece = -1.0f;
    if (!ReadPoint(message, "p", r.point) || !ReadPoint(message, "lo", r.box_min) ||
        !ReadPoint(message, "hi", r.box_max) || !ReadNumber(message, "a", r.amount) ||
        !ReadNumber(message, "r", r.radius) || !ReadNumber(message, "i", r.impulse) ||
        !ReadNumber(message, "u", r.expires) || !ReadNumber(message, "n", piece))
        return std::nullopt;
    r.piece = static_cast<std::int32_t>(piece);
    if (const auto name = message.find("s"); name != message.end()) {
        if (!name->is_string()) return std::nullopt;
        r.target = scene.FindEntity(name->get<std::string>());
        // A name that leads to no structure refuses the whole message. Carrying on would turn a
        // hit meant for one structure into a request with no proper target.
        if (!scene.HasStructure(r.target)) return std::nullopt;
    }
    return r;
}

// ---- the step

bool Application::IsNetShared(entt::entity e) const {
    // Valid is tested before all_of, which must not be called with a dead handle. Offline this is
    // false for every entity, so all breaks then take the local path.
    return network.IsConnected() && scene.registry.valid(e) && scene.registry.all_of<Replicated>(e);
}

bool Application::IsDestructionAuthority() const { return !network.IsConnected() || network.IsHost(); }

// Tells the others twice: the message carries point and strength for players who are connected
// now, the "bk:" state remains for those who missed it and is picked up by FollowHostBreakables.
void Application::AnnounceBreak(entt::entity e, const glm::vec3& point, float strength) {
    network.SendBreak(e, point, strength);
    if (const std::uint32_t id = NetIdOf(scene, e)) network.SetState("bk:" + std::to_string(id), true);
}

// Queued and received breaks come before the contacts, so the impact pass already sees their
// result. Sharing and the ground rebuild come last because they collect what all the earlier steps
// changed.
void Application::UpdateDestruction() {
    const float t = context.game_time;
    DestructionQueues queues = TakeDestructionQueues();
    ScriptBreakableEvents events(*this);
    CarryOutBreaks(queues.breaks, events, t);
    CarryOutNetworkBreaks(events, t);
    CarryOutUnbreaks(queues.unbreaks, events);
    // On a client most of these are sent to the host instead of being applied; the host carries
    // them out in its own step and the result comes back as "st:" state.
    for (const DestructionRequest& request : queues.requests) HandleStructureRequest(request, IsDestructionAuthority());
    for (const CollisionEvent& hit : physics.TakeCollisions())
        scripts.FireCollision(ScriptContact{hit.a, hit.b, hit.point, hit.strength, hit.speed});
    // Taken once and kept, because both the damage pass and the breakables need the same contacts
    // and a second take would not return them again.
    const std::vector<ImpactEvent> contacts = physics.TakeContacts();
    ScriptDamageEvents damage_events(scripts);
    damage.Update(scene, &physics, &damage_events, contacts, t);
    breakables.viewer_position = camera.position;
    // On a client an impact may break only objects that are neither shared nor part of a
    // structure; for the rest it waits for the host's announcement or state. Offline and on the
    // host everything may break.
    const MayBreak may_break = [this](entt::entity e) {
        if (IsNetShared(e) && network.IsClient()) return false;
        return IsDestructionAuthority() || !scene.HasStructure(e);
    };
    for (const ImpactBreak& broke : breakables.HandleImpacts(scene, physics, &events, contacts, t, may_break))
        if (network.IsConnected() && scene.registry.all_of<Replicated>(broke.entity))
            AnnounceBreak(broke.entity, broke.point, broke.strength);
    ShareDestructionState(events, t);
    RebuildChangedGround();
}

// The queues are swapped out first: requests that callbacks of this pass queue wait a frame.
// Anchor fields and hits on structures join the destruction table's requests.
Application::DestructionQueues Application::TakeDestructionQueues() {
    DestructionQueues q;
    q.breaks.swap(context.pending_breaks);
    q.unbreaks.swap(context.unbreak_requests);
    q.requests.swap(context.destruction_requests);
    // Only anchor fields have a request to become; other kinds are counted as dropped. Anchors are
    // queued ahead of the structure hits below, so an anchor field is in place before hits of the
    // same frame are applied.
    for (const DestructionField& field : std::exchange(context.destruction_fields, {})) {
        if (field.kind != DestructionField::kAnchor) {
            ++context.fields_dropped;
            continue;
        }
        DestructionRequest r;
        r.kind = DestructionRequest::kAnchorField;
        r.box_min = field.min;
        r.box_max = field.max;
        q.requests.push_back(r);
    }
    for (const StructureHit& hit : std::exchange(context.structure_hits, {})) {
        DestructionRequest r;
        r.kind = DestructionRequest::kStrain;
        r.target = hit.entity;
        r.point = hit.point;
        r.amount = hit.strength;
        r.radius = hit.radius;
        q.requests.push_back(r);
    }
    return q;
}

void Application::CarryOutBreaks(const std::vector<BreakRequest>& breaks, BreakableEvents& events, float t) {
    for (const BreakRequest& request : breaks) {
        if (!scene.registry.valid(request.entity)) {
            ++context.breaks_dropped;
            continue;
        }
        // A client doesn't break a shared object itself. It asks the host, and the break happens
        // here once the announcement arrives in CarryOutNetworkBreaks.
        if (IsNetShared(request.entity) && !network.IsHost()) {
            network.RequestBreak(request.entity, request.point, request.impulse);
            continue;
        }
        // Announced only when Break reports success, so a request for something that did not break
        // sends nothing.
        if (breakables.Break(scene, physics, &events, request.entity, request.point, request.impulse, t) &&
            IsNetShared(request.entity))
            AnnounceBreak(request.entity, request.point, request.impulse);
    }
}

// Requests from clients on the host, which checks them first; announcements on a client.
void Application::CarryOutNetworkBreaks(BreakableEvents& events, float t) {
    const bool host = network.IsHost();
    for (const Network::ReceivedBreak& b : network.TakeBreaks()) {
        const bool sane = scene.registry.valid(b.entity) && scene.registry.all_of<Replicated>(b.entity) &&
                          Finite(b.point) && std::isfinite(b.strength);
        // The order matters: a malformed break is dropped before Admit and so uses up none of the
        // sender's allowance. The gate applies on the host only, as a client has to follow all of
        // the host's announcements.
        if (!sane || (host && !client_request_gate.Admit(b.sender, t))) {
            ++context.breaks_dropped;
            continue;
        }
        if (breakables.Break(scene, physics, &events, b.entity, b.point, b.strength, t) && host)
            AnnounceBreak(b.entity, b.point, b.strength);
    }
}

// No message goes out for an unbreak. The host sets the "bk:" state to false and clients restore
// the object at their next FollowHostBreakables. A client's own unbreak of a shared object is
// dropped and counted.
void Application::CarryOutUnbreaks(const std::vector<entt::entity>& unbreaks, BreakableEvents& events) {
    for (const entt::entity e : unbreaks) {
        if (!scene.registry.valid(e) || (IsNetShared(e) && !network.IsHost())) {
            ++context.unbreaks_dropped;
            continue;
        }
        if (!breakables.Unbreak(scene, physics, &events, e)) continue;
        if (const std::uint32_t id = NetIdOf(scene, e); id && network.IsConnected())
            network.SetState("bk:" + std::to_string(id), false);
    }
}

void Application::HandleStructureRequest(const DestructionRequest& request, bool authority) {
    if (!FiniteRequest(request)) {
        // Warns once per level, as StartDestructionLevel resets the flag, while the counter goes
        // up for each dropped request.
        if (!warned_destruction_values) {
            Log(LogLevel::Warn, "Destruction: a request with a value that is not a number was dropped");
            warned_destruction_values = true;
        }
        ++context.requests_dropped;
        return;
    }
    DestructionRequest r = request;
    r.radius = ClampedRequestRadius(r.radius);
    // Kill and sleep fields are applied on the machine that queued them, even on a client; the
    // other kinds change structures and belong to the host.
    const bool local_kind = r.kind == DestructionRequest::kKillField || r.kind == DestructionRequest::kSleepField;
    if (!authority && !local_kind) {
        // The target may be a single piece, so its root is looked up first: the host finds
        // structures by the root's name. With no valid target an empty name is sent.
        const entt::entity root = scene.registry.valid(r.target) ? breakables.FindRoot(scene, r.target) : entt::null;
        network.Send("__st_req", StructureRequestMessage(r, root != entt::null ? scene.NameOf(root) : ""), 1);
        return;
    }
    ApplyStructureRequest(r);
}

void Application::ApplyStructureRequest(const DestructionRequest& r) {
    const float t = context.game_time;
    ScriptBreakableEvents events(*this);
    switch (r.kind) {
    case DestructionRequest::kStrain:
    case DestructionRequest::kWeaken:
        // A null target is passed on to Strain as it is, but a handle whose entity has since been
        // destroyed ends the case.
        if (r.target != entt::null && !scene.registry.valid(r.target)) break;
        breakables.Strain(scene, physics, &events, r.target, r.point, r.amount, r.radius, t,
                          r.kind == DestructionRequest::kWeaken);
        break;
    case DestructionRequest::kBlast:
        breakables.Blast(scene, physics, &events, r.point, r.radius, r.impulse, r.amount, t);
        break;
    case DestructionRequest::kRemove:
        breakables.RemovePiece(scene, physics, &events, r.target, r.piece, t);
        break;
    case DestructionRequest::kAnchorField:
        breakables.AddAnchorField(scene, r.box_min, r.box_max);
        break;
    case DestructionRequest::kKillField:
        breakables.AddKillField(r.box_min, r.box_max, r.expires);
        break;
    case DestructionRequest::kSleepField:
        breakables.AddSleepField(r.box_min, r.box_max, r.expires);
        break;
    default:
        ++context.requests_dropped;
        break;
    }
}

// Only queues the request; it is checked again, clamped and applied through HandleStructureRequest
// when UpdateDestruction next takes the queues. Parsing comes before Admit, so unreadable messages
// don't count against the sender's allowance.
void Application::TakeStructureRequestMessage(std::int32_t sender, const nlohmann::json& payload) {
    if (!network.IsHost()) return;
    std::optional<DestructionRequest> request = StructureRequestFromMessage(payload, scene);
    if (!request || !client_request_gate.Admit(sender, context.game_time)) {
        ++context.requests_dropped;
        return;
    }
    context.destruction_requests.push_back(*request);
}

// The host publishes every changed structure; a client follows the host's structures and
// breakables every 0.1 s of game time.
void Application::ShareDestructionState(BreakableEvents& events, float t) {
    // Taken before the connection test, so the list is emptied in single player and on clients as
    // well and can't grow there.
    std::vector<entt::entity> changed = breakables.TakeChangedStructures();
    if (!network.IsConnected()) return;
    const std::map<std::string, int> names = StructureNameCounts(scene);
    auto shared_name = [&](entt::entity root) {
        const std::string name = scene.NameOf(root);
        const auto found = names.find(name);
        if (found != names.end() && found->second == 1) return true;
        // The insert succeeds only the first time a name is seen, which limits the warning to one
        // per name and level. Two roots called "Tower" give a count of 2, and neither is shared.
        if (warned_shared_structure_names.insert(name).second)
            Log(LogLevel::Warn, "Destruction: structures share the name '%s', so their state isn't shared", name.c_str());
        return false;
    };
    if (network.IsHost()) {
        for (const entt::entity root : changed)
            if (scene.registry.valid(root) && shared_name(root))
                network.SetState("st:" + scene.NameOf(root), breakables.StructureStateString(root));
        return;
    }
    // With the next check due at 12.1, a step at 12.05 waits. A time more than a second before the
    // due time, such as 3.0, means the clock went back, and the check runs at once instead of
    // staying silent until 12.1.
    if (t < structure_check_time && t >= structure_check_time - 1.0f) return;
    structure_check_time = t + kStructureCheckInterval;
    FollowHostStructures(events, t, shared_name);
    FollowHostBreakables(events, t);
}

void Application::FollowHostStructures(BreakableEvents& events, float t,
                                       const std::function<bool(entt::entity)>& shared_name) {
    const nlohmann::json& state = network.State();
    if (!state.is_object()) return;
    // The roots are collected first because applying a state can change the scene, which must not
    // happen while the view is being walked.
    std::vector<entt::entity> roots;
    scene.registry.view<Structure>().each([&](entt::entity e, const Structure&) { roots.push_back(e); });
    for (const entt::entity root : roots) {
        const auto found = state.find("st:" + scene.NameOf(root));
        if (found == state.end() || !found->is_string() || !shared_name(root)) continue;
        const std::string& text = found->get_ref<const std::string&>();
        // The record is built first: only a built record takes a state.
        if (!breakables.GetStructure(scene, root) || text == breakables.StructureStateString(root)) continue;
        breakables.ApplyStructureState(scene, physics, &events, root, text, t);
    }
}

void Application::FollowHostBreakables(BreakableEvents& events, float t) {
    const nlohmann::json& state = network.State();
    if (!state.is_object()) return;
    std::vector<entt::entity> shared;
    scene.registry.view<Breakable, Replicated>().each([&](entt::entity e, const Breakable&, const Replicated&) {
        // Parts of structures are left out because they follow the "st:" states; handling them
        // here too would give them two sources.
        if (!scene.HasStructure(e) && NetIdOf(scene, e)) shared.push_back(e);
    });
    for (const entt::entity e : shared) {
        const auto found = state.find("bk:" + std::to_string(NetIdOf(scene, e)));
        if (found == state.end() || !found->is_boolean()) continue;
        const bool broken = scene.registry.get<Breakable>(e).broken;
        // Acts only where the host's value and the local one differ, so an object already broken
        // by an announcement isn't broken a second time.
        if (found->get<bool>() && !broken)
            breakables.Break(scene, physics, &events, e, glm::vec3(scene.WorldMatrix(e)[3]), kJoinBreakStrength, t);
        else if (!found->get<bool>() && broken)
            breakables.Unbreak(scene, physics, &events, e);
    }
}

// Ground that breaks and collapses changed: one navigation rebuild per object, over its box
// grown by a metre, through the loaded cells when the world streams.
void Application::RebuildChangedGround() {
    // Without streaming Bounds gives false and the filter stays empty. With it, the filter keeps a
    // pointer to streaming, which must outlive any use the asynchronous rebuild makes of it.
    glm::vec3 lo, hi;
    NavAreaFilter filter;
    if (streaming.Bounds(lo, hi)) {
        const WorldStreaming* world = &streaming;
        filter = [world](const glm::vec3& min, const glm::vec3& max) { return world->CellAt(min, max).found; };
    }
    for (const ChangedGround& ground : breakables.TakeChangedGround())
        navigation.RebuildAreaAsync(scene, ground.min - glm::vec3(kNavigationMargin),
                                    ground.max + glm::vec3(kNavigationMargin), filter);
}

// The handler captures this, so the application has to outlive it. The host ignores the deltas; a
// client applies them with its own event adapter, so its scripts get their damage events too.
void Application::InstallDamageEvents() {
    network.OnObjectEvent("dmg", [this](entt::entity e, const nlohmann::json& delta) {
        if (network.IsHost() || !scene.registry.valid(e)) return;
        ScriptDamageEvents damage_events(scripts);
        damage.ApplyNetState(scene, &physics, &damage_events, e, delta, context.game_time);
    });
}

// Clears what belongs to the previous level. A check time of 0 lets a client follow the host's
// state in its first step, and the empty name set allows each warning once more.
void Application::StartDestructionLevel() {
    breakables.ClearLevel();
    breakables.HideWholePieces(scene, physics);
    client_request_gate.Clear();
    structure_check_time = 0.0f;
    warned_shared_structure_names.clear();
    warned_destruction_values = false;
}

} // namespace kx
