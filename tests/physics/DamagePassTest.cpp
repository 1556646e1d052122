// The frame's damage pass and damage between the players: set-up from custom properties,
// contacts as hits, who applies a hit, what the host shares, and received deltas and states,
// carried between scenes as text.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "physics/Damage.h"
#include "physics/PhysicsWorld.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/components/Physics.h"
#include "scene/components/Render.h"
#include "scene/components/Transform.h"
#include "scene/components/World.h"
#include "scene/NodeExtras.h"
#include "scene/Scene.h"

namespace {

using kx::Damage;
using kx::Damageable;
using nlohmann::json;

// A network that keeps what it is given as text, as it would travel.
class TextNetwork final : public kx::DamageNetwork {
public:
    // The scene is kept by reference and read whenever an id is asked for, so it must outlive the
    // network. Both flags stay public and changeable, so a test can drop the connection or change
    // roles halfway.
    TextNetwork(const kx::Scene& scene, bool connected, bool host) : scene_(scene), connected(connected), host(host) {}
    bool IsConnected() const override { return connected; }
    bool IsHost() const override { return host; }
    // A host answers for every entity at once through mine_on_host, while a client owns only what
    // a test puts into mine. A client therefore starts out owning nothing, not even its own car.
    bool IsMine(entt::entity e) const override { return host ? mine_on_host : mine.count(e) > 0; }
    // An entity without a Replicated component gets 0, so 0 can't be used as the id of a real
    // object in these tests.
    std::uint32_t NetIdOf(entt::entity e) const override {
        const kx::Replicated* r = scene_.registry.try_get<kx::Replicated>(e);
        return r ? static_cast<std::uint32_t>(r->id) : 0;
    }
    // The message is dumped to text straight away, so whoever reads it has to parse it again and
    // nothing that JSON can't carry slips across. The entity itself is reduced to its network id,
    // because entity values mean nothing in another machine's registry.
    void SendDamage(entt::entity e, const glm::vec3& p, float j, float r) override {
        sent.push_back(kx::DamageRequestMessage(NetIdOf(e), p, j, r).dump());
    }
    // Swapping with an empty list hands every waiting request over exactly once. A second call in
    // the same pass, or the next pass, finds nothing and can't apply a hit twice.
    std::vector<kx::DamageRequest> TakeDamageRequests() override {
        std::vector<kx::DamageRequest> out;
        out.swap(requests);
        return out;
    }
    void SendObjectEvent(entt::entity, const json& event) override { object_events.push_back(event.dump()); }
    void SetState(const std::string& key, const json& value) override { states[key] = value.dump(); }
    // A key that was never set gives a null value rather than an error. Each call parses the text
    // afresh, so a caller can change its result without touching what is stored.
    json State(const std::string& key) const override {
        const auto it = states.find(key);
        return it == states.end() ? json() : json::parse(it->second);
    }

    const kx::Scene& scene_;
    bool connected, host;
    bool mine_on_host = true;
    std::set<entt::entity> mine;
    // What this machine has sent, in order: requests for the host in sent, and shared changes in
    // object_events. Nothing is delivered by itself; a test parses an entry and passes it to the
    // other machine.
    std::vector<std::string> sent, object_events;
    std::vector<kx::DamageRequest> requests;
    // Holds the latest text for each key, a new value replacing the old one. Copying this map to
    // another machine's network gives it what a player who has just joined would find.
    std::map<std::string, std::string> states;
};

// Keeps every callback in the order it came, so the tests can count the events as well as read
// them. An empty list shows that a hit was only passed on or had no effect.
class Recorded final : public kx::DamageEvents {
public:
    void Damaged(entt::entity object, const json& state) override { damaged.push_back({object, state}); }
    void PartLost(entt::entity object, const json& info) override { lost.push_back({object, info}); }
    std::vector<std::pair<entt::entity, json>> damaged, lost;
};

// One machine: a scene with a replicated car (network id 17, no body: 800 kg) carrying a door.
struct Machine {
    // The car's box reaches x = 1.0 and the door, 0.05 to either side of x = 1.05, spans 1.0 to
    // 1.1, so it lies flat against the car's side. The world transforms are updated last, once the
    // door has both its parent and its position; hits are given in world space and would otherwise
    // be measured against old places.
    Machine() {
        kx::GlRendererActive = false;
        car = scene.CreateEntity("Car");
        kx::MeshRenderer renderer;
        renderer.parts.push_back(kx::MeshPart{kx::MakeBoxMesh(glm::vec3(1.0f, 0.5f, 2.0f), 1.0f), nullptr});
        scene.registry.emplace<kx::MeshRenderer>(car, std::move(renderer));
        scene.registry.emplace<kx::Replicated>(car).id = 17;
        damage.MakeDamageable(scene, car, {});
        door = scene.CreateEntity("Door");
        scene.registry.emplace<kx::Parent>(door, kx::Parent{car});
        scene.registry.get<kx::Transform>(door).position = glm::vec3(1.05f, 0.0f, 0.0f);
        kx::MeshRenderer door_mesh;
        door_mesh.parts.push_back(kx::MeshPart{kx::MakeBoxMesh(glm::vec3(0.05f, 0.5f, 0.6f), 1.0f), nullptr});
        scene.registry.emplace<kx::MeshRenderer>(door, std::move(door_mesh));
        damage.MakeDetachable(scene, door, {});
        scene.UpdateWorldTransforms();
    }
    // Until this is called the machine plays offline. Damage gets only a plain pointer while net
    // keeps the ownership, so calling this again replaces the network and points damage at the new
    // one in the same step.
    void Connect(bool host) {
        net = std::make_unique<TextNetwork>(scene, true, host);
        damage.network = net.get();
    }
    void Pass(const std::vector<kx::ImpactEvent>& contacts = {}) { damage.Update(scene, nullptr, &events, contacts, 1.0f); }
    const Damageable& D() const { return scene.registry.get<Damageable>(car); }

    // The order matters on destruction: members go in reverse, so net, which refers to scene, is
    // gone before the scene is. For the same reason a connected machine has to stay where it was
    // built.
    kx::Scene scene;
    Damage damage;
    Recorded events;
    std::unique_ptr<TextNetwork> net;
    entt::entity car, door;
};

// Points and directions must match exactly even after a trip through JSON text, while depth and
// radius may differ by rounding. The size is asserted first because the loop indexes both lists; a
// failure there leaves this helper only, and the calling test goes on.
void ExpectSameDents(const Machine& a, const Machine& b) {
    ASSERT_EQ(a.D().dents.size(), b.D().dents.size());
    for (std::size_t i = 0; i < a.D().dents.size(); ++i) {
        EXPECT_EQ(a.D().dents[i].point, b.D().dents[i].point);
        EXPECT_EQ(a.D().dents[i].direction, b.D().dents[i].direction);
        EXPECT_FLOAT_EQ(a.D().dents[i].depth, b.D().dents[i].depth);
        EXPECT_FLOAT_EQ(a.D().dents[i].radius, b.D().dents[i].radius);
    }
}

TEST(DamagePass, CustomPropertiesSetObjectsUp) {
    struct Case {
        const char* text;
        bool damageable;
        float strength, max_depth;
        bool detachable;
        float part_strength;
        bool hinge;
        float lifetime;
    };
    // The rows fix how odd values read: damageable 1 leaves strength at 0, a larger number is the
    // strength itself, and true is refused because it isn't a number. A detachable of 0 becomes
    // strength 1, and a detach_hinge of 0 means no hinge. Text that doesn't parse sets nothing up.
    const Case cases[] = {
        {R"({"damageable": 1})", true, 0.0f, 0.3f, false, 0, false, 0},
        {R"({"damageable": 5000, "damage_depth": 0.5})", true, 5000.0f, 0.5f, false, 0, false, 0},
        {R"({"damageable": true})", false, 0, 0, false, 0, false, 0},
        {R"({"detachable": 0})", false, 0, 0, true, 1.0f, false, 0.0f},
        {R"({"detachable": 300, "detach_hinge": 120, "detach_life": 4})", false, 0, 0, true, 300.0f, true, 4.0f},
        {R"({"detachable": 300, "detach_hinge": 0})", false, 0, 0, true, 300.0f, false, 0.0f},
        {R"({"damageable": 1)", false, 0, 0, false, 0, false, 0},  // doesn't parse
        {R"({"other": "damageable"})", false, 0, 0, false, 0, false, 0},
    };
    kx::Scene scene;
    Damage damage;
    std::vector<entt::entity> entities;
    for (const Case& c : cases) {
        entities.push_back(scene.CreateEntity("Thing"));
        scene.registry.emplace<kx::CustomProps>(entities.back(), kx::CustomProps{c.text});
    }
    // This has the same properties as the first row and differs only in being a Template, so it
    // shows that the pass leaves templates alone.
    const entt::entity stamp = scene.CreateEntity("Stamp");
    scene.registry.emplace<kx::CustomProps>(stamp, kx::CustomProps{R"({"damageable": 1})"});
    scene.registry.emplace<kx::Template>(stamp);
    damage.Update(scene, nullptr, nullptr, {}, 0.0f);
    for (std::size_t i = 0; i < entities.size(); ++i) {
        const Case& c = cases[i];
        const Damageable* d = scene.registry.try_get<Damageable>(entities[i]);
        const kx::DamagePart* p = scene.registry.try_get<kx::DamagePart>(entities[i]);
        // Presence is asserted before the values, so below this point a null pointer means the row
        // expects no such component and its numbers are skipped.
        ASSERT_EQ(d != nullptr, c.damageable) << c.text;
        ASSERT_EQ(p != nullptr, c.detachable) << c.text;
        if (d) {
            EXPECT_FLOAT_EQ(d->strength, c.strength) << c.text;
            EXPECT_FLOAT_EQ(d->max_depth, c.max_depth) << c.text;
        }
        if (p) {
            EXPECT_FLOAT_EQ(p->strength, c.part_strength) << c.text;
            EXPECT_EQ(p->hinge, c.hinge) << c.text;
            EXPECT_FLOAT_EQ(p->lifetime, c.lifetime) << c.text;
        }
    }
    EXPECT_FALSE(scene.registry.all_of<Damageable>(stamp));
    // A later pass leaves what it set up; a new entity with properties is set up by the next.
    scene.registry.get<Damageable>(entities[0]).strength = 77.0f;
    const entt::entity spawned = scene.CreateEntity("Spawned");
    scene.registry.emplace<kx::CustomProps>(spawned, kx::CustomProps{R"({"damageable": 9})"});
    damage.Update(scene, nullptr, nullptr, {}, 0.0f);
    // The properties of this entity give strength 0, so the 77 written by hand survives only if
    // the second pass doesn't set the object up again.
    EXPECT_FLOAT_EQ(scene.registry.get<Damageable>(entities[0]).strength, 77.0f);
    ASSERT_TRUE(scene.registry.all_of<Damageable>(spawned));
    EXPECT_FLOAT_EQ(scene.registry.get<Damageable>(spawned).strength, 9.0f);
}

TEST(DamagePass, AContactDamagesEachObjectOnce) {
    Machine m;
    const entt::entity rock = m.scene.CreateEntity("Rock");
    // The car against its own door, then the car against a rock (the rock isn't damageable).
    m.Pass({{m.car, m.door, glm::vec3(0.0f, 0.4f, 0.0f), 9000.0f}, {rock, m.car, glm::vec3(0.0f, 0.4f, 1.8f), 9000.0f}});
    // The door belongs to the car, so the first contact names the same damageable object on both
    // sides and must count once; three dents would mean it was hit twice. The two points lie 1.8
    // apart, too far to merge. The car comes first in one contact and second in the other, which
    // covers both places.
    EXPECT_EQ(m.D().dents.size(), 2u);
    EXPECT_EQ(m.events.damaged.size(), 2u);
}

TEST(DamagePass, OfflineEveryMachineIsItsOwnAuthority) {
    Machine m;
    EXPECT_TRUE(m.damage.IsAuthority(m.scene, m.car));
    m.damage.ApplyHit(m.scene, nullptr, &m.events, m.car, glm::vec3(0.0f, 0.5f, 0.0f), 9000.0f, 0.0f, 1.0f);
    EXPECT_EQ(m.D().dents.size(), 1u);
    // The role is client on purpose: if only the role were looked at and not the connection, the
    // next hit would end up in sent instead of denting the car.
    m.Connect(false);
    m.net->connected = false;  // a network object, but no game
    m.damage.ApplyHit(m.scene, nullptr, &m.events, m.car, glm::vec3(0.0f, -0.5f, 0.0f), 9000.0f, 0.0f, 1.0f);
    // The second hit is 1.0 away from the first. At 9000 on 800 kg a dent's radius is 0.8 x (1 +
    // 7400 / 16000) = 1.17, and only hits within 30 % of that, about 0.35, would merge.
    EXPECT_EQ(m.D().dents.size(), 2u);
    EXPECT_TRUE(m.net->sent.empty());
    EXPECT_TRUE(m.net->object_events.empty());
}

// Follows one hit through the whole round: client request, host pass, shared delta, client again.
// The two machines have separate registries, and network id 17 is the only thing that ties their
// cars together.
TEST(DamagePass, AClientsHitGoesToTheHostAndTheHostsDeltaDentsBoth) {
    Machine host, client;
    host.Connect(true);
    client.Connect(false);
    EXPECT_FALSE(client.damage.IsAuthority(client.scene, client.car));
    // A script hit on the client: a request, nothing changes here.
    client.damage.ApplyHit(client.scene, nullptr, &client.events, client.car, glm::vec3(0.5f, 0.5f, 1.0f), 9000.0f,
                           0.0f, 1.0f);
    EXPECT_TRUE(client.D().dents.empty());
    ASSERT_EQ(client.net->sent.size(), 1u);
    // The contact of a replicated car that isn't the client's own is not its to report.
    client.Pass({{client.car, entt::null, glm::vec3(0.0f), 9000.0f}});
    EXPECT_EQ(client.net->sent.size(), 1u);
    // The request crosses as text; the host applies it in its pass and shares the result.
    const std::optional<kx::DamageRequest> request = kx::ReadDamageRequest(
        json::parse(client.net->sent[0]), [&](std::uint32_t id) { return id == 17 ? host.car : entt::entity{entt::null}; });
    ASSERT_TRUE(request);
    // The request is queued rather than applied by hand, so this also covers the pass fetching it
    // through TakeDamageRequests.
    host.net->requests.push_back(*request);
    host.Pass();
    ASSERT_EQ(host.D().dents.size(), 1u);
    // One hit is shared in two ways: as an object event for the players already in the game, and
    // as a state under "dmg:" and the network id for those who join later.
    ASSERT_EQ(host.net->object_events.size(), 1u);
    ASSERT_EQ(host.net->states.count("dmg:17"), 1u);
    const json state = json::parse(host.net->states["dmg:17"]);
    EXPECT_FLOAT_EQ(state["health"].get<float>(), host.D().health);
    EXPECT_EQ(state["dents"].size(), 1u);
    // The delta arrives on the client as an object event.
    client.damage.ApplyNetState(client.scene, nullptr, &client.events, client.car,
                                json::parse(host.net->object_events[0])["dmg"], 1.0f);
    ExpectSameDents(host, client);
    EXPECT_FLOAT_EQ(client.D().health, host.D().health);
    EXPECT_EQ(client.D().level, host.D().level);
    // Exactly one event in all: the client's own hit at the start, which became a request, must
    // not have fired any. The event for a received delta carries no point, unlike one for a hit
    // worked out on this machine.
    ASSERT_EQ(client.events.damaged.size(), 1u);
    EXPECT_FALSE(client.events.damaged[0].second.contains("point"));
    // The client's own car: its contacts go to the host as requests.
    client.net->mine.insert(client.car);
    client.Pass({{client.car, entt::null, glm::vec3(0.0f), 9000.0f}});
    EXPECT_EQ(client.net->sent.size(), 2u);
    // A host hit that dents nothing and moves no part sends nothing.
    host.damage.ApplyHit(host.scene, nullptr, &host.events, host.car, glm::vec3(0.0f), 100.0f, 0.0f, 1.0f);
    // The car weighs 800 kg and dents only above 2 x 800 = 1600, so 100 changes nothing and the
    // count stays at the one event sent before.
    EXPECT_EQ(host.net->object_events.size(), 1u);
}

// The joiner receives only the stored states, never the object events, so those states have to
// hold the full damage and not just the last change.
TEST(DamagePass, APlayerWhoJoinsLaterGetsTheDentsAndTheLostDoor) {
    Machine host, joiner;
    host.Connect(true);
    for (const glm::vec3 p : {glm::vec3(0.0f, 0.5f, 1.5f), glm::vec3(0.0f, 0.5f, -1.5f), glm::vec3(-1.0f, 0.0f, 0.0f)})
        host.damage.ApplyHit(host.scene, nullptr, &host.events, host.car, p, 9000.0f, 0.0f, 1.0f);
    // The door has no hinge and the car no body: it comes off at its strength.
    host.damage.ApplyHit(host.scene, nullptr, &host.events, host.car, glm::vec3(1.2f, 0.0f, 0.0f), 500.0f, 0.0f, 1.0f);
    ASSERT_TRUE(host.scene.registry.get<kx::DamagePart>(host.door).lost);
    // The hit of 500 on the door is below the car's threshold of 1600, so it takes the door off
    // without adding a fourth dent.
    ASSERT_EQ(host.D().dents.size(), 3u);
    joiner.Connect(false);
    joiner.net->states = host.net->states;
    joiner.Pass();
    ExpectSameDents(host, joiner);
    EXPECT_FLOAT_EQ(joiner.D().health, host.D().health);
    EXPECT_TRUE(joiner.scene.registry.get<kx::DamagePart>(joiner.door).lost);
    EXPECT_EQ(joiner.D().parts_lost, 1);
    EXPECT_TRUE(joiner.damage.joined);
    // Read once: a later pass doesn't apply it again.
    joiner.scene.registry.get<Damageable>(joiner.car).dents.clear();
    joiner.Pass();
    EXPECT_TRUE(joiner.D().dents.empty());
}

TEST(DamagePass, MalformedStatesAreSkippedElementByElement) {
    // NaN has no form in JSON text and would be dumped as null, so the rows that need it are built
    // as values instead of being parsed.
    const float nan = std::nanf("");
    struct Case {
        const char* what;
        json value;
        std::size_t dents;
        float health;
        bool door_lost;
    };
    json hundred = json::array();
    // A dent is eight numbers: point, direction, depth and radius. These are 10 apart with radius
    // 0.5, so none falls on another and the expected 64 comes from the dent limit alone.
    for (int i = 0; i < 100; ++i) hundred.push_back({10.0f * i, 0, 0, 0, -1, 0, 0.1, 0.5});
    const Case cases[] = {
        {"not an object", json::array({1, 2}), 0, 1.0f, false},
        {"dents of the wrong shape", json{{"dents", {{1, 2, 3}, "x", {0, 0, 0, 0, -1, 0, "deep", 1}}}}, 0, 1.0f, false},
        {"a number that isn't finite", json{{"dents", {{0, 0, 0, 0, -1, 0, nan, 1}}}, {"health", nan}}, 0, 1.0f, false},
        {"a good dent among bad ones", json{{"dents", {{1, 2}, {0, 0, 0, 0, -1, 0, 0.1, 1}}}}, 1, 1.0f, false},
        {"health that isn't a number", json{{"health", "low"}}, 0, 1.0f, false},
        {"health out of range", json{{"health", 7}}, 0, 1.0f, false},
        {"health taken", json{{"health", 0.25}}, 0, 0.25f, false},
        {"a list of a hundred dents", json{{"dents", hundred}}, 64, 1.0f, false},
        {"a part no object has", json::parse(R"({"parts": [["Wheel", "lost"]]})"), 0, 1.0f, false},
        {"parts of the wrong shape", json::parse(R"({"parts": [["Door"], ["Door", 3], "Door", {"Door": "lost"}]})"), 0, 1.0f, false},
        {"an unknown state", json::parse(R"({"parts": [["Door", "gone"]]})"), 0, 1.0f, false},
        {"the door lost", json::parse(R"({"parts": [["Door", "lost"]]})"), 0, 1.0f, true},
    };
    for (const Case& c : cases) {
        // A new machine for each row, since dents and a lost door would otherwise carry over into
        // the next one.
        Machine m;
        m.damage.ApplyNetState(m.scene, nullptr, &m.events, m.car, c.value, 1.0f);
        EXPECT_EQ(m.D().dents.size(), c.dents) << c.what;
        EXPECT_FLOAT_EQ(m.D().health, c.health) << c.what;
        EXPECT_EQ(m.scene.registry.get<kx::DamagePart>(m.door).lost, c.door_lost) << c.what;
    }
}

TEST(DamagePass, ReceivedDentsKeepWithinTheObjectsSettings) {
    Machine m;
    m.damage.ApplyNetState(m.scene, nullptr, &m.events, m.car,
                           json{{"dents", {{0, 0, 0, 0, -5, 0, 50, 900}, {3, 0, 0, 0, 0, 0, -1, -2}}}}, 1.0f);
    ASSERT_EQ(m.D().dents.size(), 2u);
    // Received numbers are brought into the object's range instead of being refused: depth 50
    // becomes max_depth 0.3, radius 900 becomes 1.6, twice the base radius of 0.8, and negative
    // ones become 0. The direction is brought to length 1, and a zero direction, which can't be,
    // turns into straight down.
    EXPECT_FLOAT_EQ(m.D().dents[0].depth, 0.3f);
    EXPECT_FLOAT_EQ(m.D().dents[0].radius, 1.6f);
    EXPECT_EQ(m.D().dents[0].direction, glm::vec3(0.0f, -1.0f, 0.0f));
    EXPECT_FLOAT_EQ(m.D().dents[1].depth, 0.0f);
    EXPECT_FLOAT_EQ(m.D().dents[1].radius, 0.0f);
    EXPECT_EQ(m.D().dents[1].direction, glm::vec3(0.0f, -1.0f, 0.0f));
    // A dent at the same place overwrites the old one.
    m.damage.ApplyNetState(m.scene, nullptr, &m.events, m.car, json{{"dents", {{0, 0, 0, 1, 0, 0, 0.2, 1}}}}, 1.0f);
    ASSERT_EQ(m.D().dents.size(), 2u);
    // The depth goes down from 0.3 to 0.2. A hit at the same place would only deepen the dent, but
    // a received dent is the host's result and replaces what is there.
    EXPECT_FLOAT_EQ(m.D().dents[0].depth, 0.2f);
}

TEST(DamagePass, RequestsReadOnlyWhenWellFormed) {
    const auto entity_of = [](std::uint32_t id) { return id == 17 ? entt::entity{5} : entt::entity{entt::null}; };
    const json good = kx::DamageRequestMessage(17, glm::vec3(1, 2, 3), 900.0f, 0.5f);
    EXPECT_EQ(good, json::parse(R"({"t": "damage", "id": 17, "p": [1.0, 2.0, 3.0], "j": 900.0, "r": 0.5})"));
    const std::optional<kx::DamageRequest> read = kx::ReadDamageRequest(good, entity_of);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->entity, entt::entity{5});
    EXPECT_EQ(read->point, glm::vec3(1, 2, 3));
    EXPECT_FLOAT_EQ(read->strength, 900.0f);
    // Strength and radius may be left out and then read as 0. Left out is not the same as wrong:
    // the refused list below has a strength that is present but isn't a number.
    const std::optional<kx::DamageRequest> bare =
        kx::ReadDamageRequest(json::parse(R"({"t": "damage", "id": 17, "p": [0, 0, 0]})"), entity_of);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->strength, 0.0f);
    EXPECT_EQ(bare->radius, 0.0f);
    // Each text breaks one rule: another message type, an id no entity has, two coordinates, a
    // coordinate given as a string, a strength that isn't a number, a negative id, and a list
    // where an object is expected.
    const char* refused[] = {
        R"({"t": "break", "id": 17, "p": [0, 0, 0]})",       R"({"t": "damage", "id": 18, "p": [0, 0, 0]})",
        R"({"t": "damage", "id": 17, "p": [0, 0]})",         R"({"t": "damage", "id": 17, "p": [0, "0", 0]})",
        R"({"t": "damage", "id": 17, "p": [0, 0, 0], "j": "hard"})", R"({"t": "damage", "id": -17, "p": [0, 0, 0]})",
        R"([1, 2, 3])",
    };
    for (const char* text : refused) EXPECT_FALSE(kx::ReadDamageRequest(json::parse(text), entity_of)) << text;
    EXPECT_FALSE(kx::ReadDamageRequest({{"t", "damage"}, {"id", 17}, {"p", {0, std::nanf(""), 0}}}, entity_of));
    // A request is taken from the object's owner or its driver. The last row shows that sender 0
    // is refused even though it equals both the owner and the driver, so 0 never matches as a
    // player.
    const struct {
        int sender, owner, driver;
        bool taken;
    } senders[] = {{2, 2, 0, true}, {3, 2, 3, true}, {3, 2, 0, false}, {0, 0, 0, false}};
    for (const auto& s : senders) EXPECT_EQ(kx::MayRequestDamage(s.sender, s.owner, s.driver), s.taken) << s.sender;
}

} // namespace
