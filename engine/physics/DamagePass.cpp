// The frame's damage pass (set-up, requests, contacts, hinges) and damage between the players:
// who applies a hit, what the host shares, and how a received delta or state is applied.
#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/Files.h"
#include "base/Log.h"
#include "physics/Damage.h"
#include "physics/PhysicsWorld.h"
#include "scene/components/Physics.h"
#include "scene/components/Transform.h"
#include "scene/components/World.h"
#include "scene/NodeExtras.h"
#include "scene/Scene.h"

namespace kx {

// Set-up runs first, even with nothing damageable in the scene, because it is the step that can
// create the first damageable object, which can then be hit in the same frame. The later steps are
// skipped until one exists. Requests from clients and this machine's own contacts both end in
// ApplyHit, so one path decides who applies a hit.
void Damage::Update(Scene& scene, PhysicsWorld* physics, DamageEvents* events, const std::vector<ImpactEvent>& contacts,
                    float time) {
    SetUpFromProperties(scene);
    if (scene.registry.view<Damageable>().size_hint() == 0) return;
    JoinSharedStates(scene, physics, events, time);
    ApplyRequests(scene, physics, events, time);
    ContactsToHits(scene, physics, events, contacts, time);
    CheckHinges(scene, events, time);
}

namespace {

// The pointer leads into the given object and is valid only as long as that object lives
// unchanged. Null covers a missing key, another type and a number that isn't finite.
const nlohmann::json* NumberUnder(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_number() && std::isfinite(it->get<double>()) ? &*it : nullptr;
}

} // namespace

void Damage::SetUpFromProperties(Scene& scene) {
    const auto props = scene.registry.view<CustomProps>();
    const std::uint64_t count = props.size_hint();
    // The properties are read again only when the number of entities that have them differs from
    // the last pass; in other frames this step costs one comparison.
    if (count == last_props_count) return;
    last_props_count = count;
    std::vector<std::pair<entt::entity, nlohmann::json>> found;
    for (const entt::entity e : props) {
        if (scene.registry.all_of<Template>(e)) continue;
        const std::string& text = props.get<CustomProps>(e).json;
        // A plain text search keeps the JSON parser away from properties that mention neither key.
        // It may let through a text that has the word elsewhere, which the key lookups below then
        // ignore.
        if (text.find("\"damageable\"") == std::string::npos && text.find("\"detachable\"") == std::string::npos)
            continue;
        std::string reason;
        nlohmann::json value = ParseJsonText(text, false, &reason);
        if (value.is_discarded()) {
            // The insert succeeds once per entity, so a text that can't be parsed is logged once
            // and not at every new pass.
            if (warned_properties_.insert(e).second)
                Log(LogLevel::Warn, "'%s': its custom properties don't parse (%s); it takes no damage",
                    NameOf(scene, e).c_str(), reason.c_str());
            continue;
        }
        if (value.is_object()) found.emplace_back(e, std::move(value));
    }
    // The components are added after the walk over the view, from parsed copies, so nothing is
    // added to the registry while it is being iterated. Entities that already have the component
    // keep their settings.
    for (const auto& [e, value] : found) {
        if (const nlohmann::json* n = NumberUnder(value, "damageable"); n && !scene.registry.all_of<Damageable>(e)) {
            DamageableSettings s;
            // A number above 1 is the strength itself: 5000 means hits above 5000 dent. The number
            // 1 is just a switch and leaves the strength at 0, which HitObject replaces by twice
            // the object's mass.
            s.strength = n->get<float>() > 1.0f ? n->get<float>() : 0.0f;
            if (const nlohmann::json* depth = NumberUnder(value, "damage_depth")) s.max_depth = depth->get<float>();
            MakeDamageable(scene, e, s);
        }
        if (const nlohmann::json* n = NumberUnder(value, "detachable"); n && !scene.registry.all_of<DamagePart>(e)) {
            DetachableSettings s;
            // At least 1, so a part marked with 0 or a negative number still needs some damage
            // before it gives way.
            s.strength = std::max(1.0f, n->get<float>());
            if (const nlohmann::json* hinge = NumberUnder(value, "detach_hinge"); hinge && hinge->get<float>() > 0.0f) {
                s.hinge = true;
                s.hinge_strength = hinge->get<float>();
            }
            s.lifetime = 0.0f;
            if (const nlohmann::json* life = NumberUnder(value, "detach_life")) s.lifetime = life->get<float>();
            MakeDetachable(scene, e, s);
        }
    }
}

void Damage::JoinSharedStates(Scene& scene, PhysicsWorld* physics, DamageEvents* events, float time) {
    // Runs once, on a connected client. As Update leaves early without damageable objects, the
    // flag stays unset until there is one to bring up to date.
    if (!network || !network->IsConnected() || network->IsHost() || joined) return;
    joined = true;
    std::vector<entt::entity> shared;
    // The entities are copied out first because applying a state adds components and detaches
    // parts.
    for (const entt::entity e : scene.registry.view<Replicated, Damageable>()) shared.push_back(e);
    for (const entt::entity e : shared) {
        const std::uint32_t id = network->NetIdOf(e);
        if (!id) continue;
        const nlohmann::json state = network->State(DamageStateKey(id));
        // An object that already has dents here is left alone, so the stored state doesn't go over
        // damage that has already arrived.
        if (state.is_object() && scene.registry.get<Damageable>(e).dents.empty())
            ApplyNetState(scene, physics, events, e, state, time);
    }
}

void Damage::ApplyRequests(Scene& scene, PhysicsWorld* physics, DamageEvents* events, float time) {
    if (!network || !network->IsHost()) return;
    // An entity can be destroyed between the queueing of a request and this pass, hence the
    // validity test.
    for (const DamageRequest& r : network->TakeDamageRequests())
        if (scene.registry.valid(r.entity)) ApplyHit(scene, physics, events, r.entity, r.point, r.strength, r.radius, time);
}

void Damage::ContactsToHits(Scene& scene, PhysicsWorld* physics, DamageEvents* events,
                            const std::vector<ImpactEvent>& contacts, float time) {
    const bool connected = network && network->IsConnected();
    for (const ImpactEvent& contact : contacts) {
        // Both sides of a contact can lead to the same object, such as a car's body and its own
        // door. The root of the first side is kept so that the second side doesn't count the same
        // contact twice.
        const entt::entity first = RootOf(scene, contact.a);
        for (const entt::entity entity : {contact.a, contact.b}) {
            const entt::entity object = RootOf(scene, entity);
            if (object == entt::null || (entity == contact.b && object == first)) continue;
            // In a connected game several machines can see the same contact. Each reports it just
            // for the replicated objects it owns, and ApplyHit then applies it on the host or
            // sends it there.
            if (connected && scene.registry.all_of<Replicated>(object) && !network->IsMine(object)) continue;
            ApplyHit(scene, physics, events, object, contact.point, contact.strength, 0.0f, time);
        }
    }
}

bool Damage::IsAuthority(const Scene& scene, entt::entity object) const {
    // The order matters: the network is only asked once it is known to exist, and an object that
    // isn't replicated is decided locally even on a client.
    return !network || !network->IsConnected() || !scene.registry.all_of<Replicated>(object) || network->IsHost();
}

// The event carries just the change, for players already in the game; the state under the object's
// key is rebuilt whole each time, so the latest one is enough for a player who joins. Without a
// network id there is no key, and only the event goes out.
void Damage::PublishState(Scene& scene, entt::entity object, const nlohmann::json& delta) {
    if (!network || !network->IsConnected() || !network->IsHost() || !scene.registry.all_of<Replicated>(object)) return;
    network->SendObjectEvent(object, {{"dmg", delta}});
    const Damageable* d = scene.registry.try_get<Damageable>(object);
    const std::uint32_t id = network->NetIdOf(object);
    if (!d || !id) return;
    nlohmann::json dents = nlohmann::json::array();
    for (const Dent& dent : d->dents) dents.push_back(DentToJson(dent));
    nlohmann::json parts = nlohmann::json::array();
    for (const entt::entity e : scene.registry.view<DamagePart>()) {
        const DamagePart& part = scene.registry.get<DamagePart>(e);
        // Parts are found by their owner field. Intact parts are not listed; a part that was
        // hinged and then lost counts as lost.
        if (part.owner == object && (part.lost || part.hinged))
            parts.push_back(nlohmann::json::array({NameOf(scene, e), part.lost ? "lost" : "hinge"}));
    }
    network->SetState(DamageStateKey(id), {{"health", d->health}, {"dents", dents}, {"parts", parts}});
}

// The received values are taken as results: health is set, not reduced, and no strength is
// compared with a threshold. Applying the same value twice therefore leaves the same dents and
// health. Scripts are told with an impulse of 0 and no point, as neither is part of the value.
void Damage::ApplyNetState(Scene& scene, PhysicsWorld* physics, DamageEvents* events, entt::entity entity,
                           const nlohmann::json& value, float time) {
    if (!value.is_object()) return;
    const entt::entity object = RootOf(scene, entity);
    if (object == entt::null) return;
    bool dents_changed = false;
    if (const auto dents = value.find("dents"); dents != value.end() && dents->is_array())
        dents_changed = ApplyNetDents(scene, object, *dents);
    if (const auto parts = value.find("parts"); parts != value.end() && parts->is_array())
        ApplyNetParts(scene, physics, events, object, *parts, time);
    // Fetched after the parts are handled, so the reference isn't held across the detach calls.
    Damageable& d = scene.registry.get<Damageable>(object);
    if (const nlohmann::json* health = NumberUnder(value, "health"))
        d.health = std::clamp(health->get<float>(), 0.0f, 1.0f);
    if (dents_changed) ApplyDents(scene, object);
    UpdateLevel(scene, object);
    FireDamaged(scene, events, object, 0.0f, nullptr);
}

// Received dents, checked as outside input: finite numbers, a unit direction, the depth and
// radius within the object's settings, and never more than 64 dents on the object.
bool Damage::ApplyNetDents(Scene& scene, entt::entity object, const nlohmann::json& dents) {
    std::size_t taken = 0;
    for (const nlohmann::json& element : dents) {
        // Only well-formed dents count towards the limit; malformed ones are passed over.
        if (taken >= kMaxDents) break;
        std::optional<Dent> dent = DentFromJson(element);
        if (!dent) continue;
        ++taken;
        PrepareMeshes(scene, object);
        Damageable& d = scene.registry.get<Damageable>(object);
        dent->depth = std::clamp(dent->depth, 0.0f, d.max_depth);
        // Twice the object's radius is also the widest that MakeDent derives from a hit's
        // strength.
        dent->radius = std::clamp(dent->radius, 0.0f, 2.0f * d.radius);
        const float length = glm::length(dent->direction);
        // A direction too short to normalize becomes straight down, the same fallback as in
        // MakeDent, instead of a division by nearly zero.
        dent->direction = length > 1e-6f ? dent->direction / length : glm::vec3(0.0f, -1.0f, 0.0f);
        bool overwrote = false;
        // Position identifies a dent: within 0.001 of an existing one it replaces it. That is how
        // a dent the host deepened arrives as the same dent and not as a second one.
        for (Dent& existing : d.dents)
            if (glm::distance(existing.point, dent->point) < 0.001f) {
                existing = *dent;
                overwrote = true;
            }
        if (overwrote) continue;
        // At the limit the oldest dents go first: of 64, the last 63 stay and the new one makes 64
        // again.
        if (d.dents.size() >= kMaxDents) d.dents.erase(d.dents.begin(), d.dents.end() - (kMaxDents - 1));
        d.dents.push_back(*dent);
    }
    return taken > 0;
}

void Damage::ApplyNetParts(Scene& scene, PhysicsWorld* physics, DamageEvents* events, entt::entity object,
                           const nlohmann::json& parts, float time) {
    for (const nlohmann::json& element : parts) {
        if (!element.is_array() || element.size() != 2 || !element[0].is_string() || !element[1].is_string()) continue;
        const std::string& name = element[0].get_ref<const std::string&>();
        const std::string& state = element[1].get_ref<const std::string&>();
        entt::entity found = entt::null;
        for (const entt::entity e : scene.registry.view<DamagePart>()) {
            const DamagePart& part = scene.registry.get<DamagePart>(e);
            // Lost parts are never matched, so a repeated "lost" entry does nothing. The owner is
            // tested as well as the root, which also finds parts whose parents don't lead to the
            // object. Among parts of the same name the first match is taken.
            if (!part.lost && NameOf(scene, e) == name && (RootOf(scene, e) == object || part.owner == object)) {
                found = e;
                break;
            }
        }
        if (found == entt::null) continue;
        // The entry holds no hit point, so the detach gets a point 0.1 below the part's origin.
        const glm::vec3 p = glm::vec3(scene.WorldMatrix(found)[3]) - glm::vec3(0.0f, 0.1f, 0.0f);
        const DamagePart& part = scene.registry.get<DamagePart>(found);
        // A force of 0 asks DetachPart for the hinge; the part's own strength, used below for
        // "lost", takes the place of the unknown impact. A hinged part ignores a second "hinge"
        // but can still become lost.
        if (state == "hinge" && !part.hinged)
            DetachPart(scene, physics, events, found, p, 0.0f, time);
        else if (state == "lost")
            DetachPart(scene, physics, events, found, p, part.strength, time);
    }
}

} // namespace kx
