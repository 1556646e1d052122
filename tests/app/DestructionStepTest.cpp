// The destruction step after physics: offline everything happens here; a client asks the host and
// follows its states; the host checks what clients ask and publishes what changed.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/Application.h"
#include "app/DestructionStep.h"
#include "render_data/RenderFlags.h"
#include "render_data/Mesh.h"
#include "scene/components/Physics.h"
#include "scene/components/Render.h"
#include "scene/components/World.h"
#include "../scene/BoxEntity.h"

namespace kx {
namespace {

// What a session double was asked to send, and what it hands over as received.
struct Sent {
    std::vector<NetBreak> breaks;
    std::vector<std::pair<std::string, nlohmann::json>> messages;
    std::vector<std::string> states;
    std::vector<NetBreak> incoming;
};

class SessionDouble : public NetSession {
public:
    SessionDouble(Sent& sent, bool hosting) : sent_(sent), hosting_(hosting) {}
    bool Host(int32_t, int32_t) override { return true; }
    bool Join(const std::string&, int32_t) override { return true; }
    bool JoinOnline(const std::string&) override { return false; }
    void Disconnect() override {}
    bool IsActive() const override { return true; }
    bool IsConnected() const override { return true; }
    bool Hosting() const override { return hosting_; }
    int32_t LocalId() const override { return hosting_ ? 1 : 2; }
    std::string RemoteUid(int32_t) const override { return ""; }
    void Place(uint32_t, const glm::vec3&, std::optional<float>) override {}
    void SendState(const std::string& key, const nlohmann::json&) override { sent_.states.push_back(key); }
    void SendName(const std::string&) override {}
    void SendHello(const std::string&, const nlohmann::json&, const std::string&) override {}
    void Give(uint32_t, int32_t) override {}
    int32_t OwnerOf(uint32_t) const override { return 1; }
    double Time() const override { return 0.0; }
    double ViewDelay() const override { return 0.0; }
    std::vector<LobbyGame> OnlineGames() const override { return {}; }
    OnlineStatus Status() const override { return {}; }
    void SendBreak(const NetBreak& message) override { sent_.breaks.push_back(message); }
    std::vector<NetBreak> TakeBreaks() override { return std::exchange(sent_.incoming, {}); }
    void SendMessage(const std::string& name, const nlohmann::json& value, int32_t, bool) override {
        sent_.messages.emplace_back(name, value);
    }

private:
    Sent& sent_;
    bool hosting_;
};

class DestructionStep : public ::testing::Test {
protected:
    void SetUp() override {
        GlRendererActive = false;
        app = std::make_unique<Application>();
        app->context.scene = &app->scene;
    }
    // A replicated static crate of two pieces, network object 7.
    entt::entity Crate(glm::vec3 at) {
        const entt::entity crate = test::AddBoxEntity(app->scene, "Crate", at, glm::vec3(0.5f, 0.25f, 0.25f),
                                                      BodyMotion::Static);
        app->scene.registry.emplace<Breakable>(crate);
        app->scene.registry.emplace<Replicated>(crate).id = 7;
        app->network.RegisterObject(7, crate);
        for (float x : {-0.25f, 0.25f})
            Piece("Crate.piece", crate, {x, 0, 0}, glm::vec3(0.25f));
        return crate;
    }
    entt::entity Piece(const std::string& name, entt::entity parent, glm::vec3 at, glm::vec3 half) {
        Transform t;
        t.position = at;
        const entt::entity e = app->scene.CreateEntity(name, t);
        app->scene.registry.emplace<Parent>(e, Parent{parent});
        MeshRenderer renderer;
        renderer.parts.push_back(MeshPart{MakeBoxMesh(half, 1.0f), nullptr});
        app->scene.registry.emplace<MeshRenderer>(e, std::move(renderer));
        app->scene.registry.emplace<BreakablePiece>(e);
        return e;
    }
    // Two stacked cubes, the lower on the ground.
    entt::entity Tower(const std::string& name = "Tower") {
        const entt::entity root = app->scene.CreateEntity(name);
        app->scene.registry.emplace<Structure>(root);
        Piece(name + ".a", root, {0, 0.5f, 0}, glm::vec3(0.5f));
        Piece(name + ".b", root, {0, 1.5f, 0}, glm::vec3(0.5f));
        return root;
    }
    void Start() {
        app->scene.UpdateWorldTransforms();
        app->physics.BuildLevel(app->scene);
        app->destruction.StartDestructionLevel();
    }
    void Join(bool hosting) { app->network.SetSession(std::make_unique<SessionDouble>(sent, hosting)); }
    DestructionRequest StrainAt(entt::entity target, glm::vec3 point, float amount) {
        DestructionRequest r;
        r.kind = DestructionRequest::kStrain;
        r.target = target;
        r.point = point;
        r.amount = amount;
        r.radius = 0.4f;
        return r;
    }
    DestructionRequest Field(DestructionRequest::Kind kind) {
        DestructionRequest r;
        r.kind = kind;
        r.box_min = glm::vec3(19.0f);   // away from everything
        r.box_max = glm::vec3(21.0f);
        return r;
    }
    bool Broken(entt::entity e) { return app->scene.registry.get<Breakable>(e).broken; }

    std::unique_ptr<Application> app;
    Sent sent;
};

// Offline every request applies here and nothing is sent.
TEST_F(DestructionStep, OfflineEverythingHappensLocally) {
    const entt::entity crate = Crate({5, 0.25f, 0});
    const entt::entity tower = Tower();
    Start();
    app->context.pending_breaks.push_back({crate, {5, 0.25f, 0}, 200.0f});
    app->context.destruction_requests.push_back(StrainAt(tower, {0, 0.5f, 0}, 1000.0f));
    app->context.destruction_requests.push_back(Field(DestructionRequest::kKillField));
    app->destruction.UpdateDestruction();
    EXPECT_TRUE(Broken(crate));
    EXPECT_EQ(app->breakables.StructureStateString(tower), "ffb");
    EXPECT_EQ(app->breakables.kill_fields.size(), 1u);
    EXPECT_TRUE(app->context.pending_breaks.empty());
    EXPECT_TRUE(app->context.destruction_requests.empty());
    app->context.unbreak_requests.push_back(crate);
    app->destruction.UpdateDestruction();
    EXPECT_FALSE(Broken(crate));
    EXPECT_EQ(app->context.unbreaks_dropped, 0u);
    // Values that are not numbers would spread through every piece: dropped, said once.
    DestructionRequest bad = Field(DestructionRequest::kBlast);
    bad.impulse = std::numeric_limits<float>::quiet_NaN();
    app->context.destruction_requests = {bad, bad};
    testing::internal::CaptureStderr();
    app->destruction.UpdateDestruction();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(app->context.requests_dropped, 2u);
    EXPECT_NE(log.find("not a number was dropped"), std::string::npos) << log;
    EXPECT_EQ(log.find("not a number was dropped"), log.rfind("not a number was dropped")) << log;
}

// Pieces past their lifetime go, also in a run whose scripts haven't started.
TEST_F(DestructionStep, ExpiredPiecesAreDestroyed) {
    const entt::entity crate = Crate({5, 0.25f, 0});
    app->scene.registry.get<Breakable>(crate).lifetime = 0.5f;
    Start();
    app->context.pending_breaks.push_back({crate, {5, 0.25f, 0}, 200.0f});
    app->destruction.UpdateDestruction();
    const std::vector<entt::entity> pieces = app->scene.registry.get<Breakable>(crate).pieces;
    ASSERT_EQ(pieces.size(), 2u);
    app->scene.registry.remove<Breakable>(crate);   // no object left to keep them for
    app->context.game_time = 10.0f;
    app->destruction.UpdateDestruction();
    for (const entt::entity p : pieces) {
        EXPECT_FALSE(app->scene.registry.valid(p));
        EXPECT_FALSE(app->physics.HasBody(p));
    }
}

// The hulls of the crate's pieces and of the tower's chunks are made at the start; a crate
// destroyed whole by the scripts, or its broken pieces destroyed once their time is up (no
// scripts running), lets its pieces' hulls go at once; the tower's stay.
TEST_F(DestructionStep, DestroyingABreakableLetsGoOfItsPiecesHulls) {
    for (const bool by_scripts : {true, false}) {
        SCOPED_TRACE(by_scripts ? "destroyed whole by the scripts" : "broken pieces expired");
        SetUp();
        const entt::entity crate = Crate({5, 0.25f, 0});
        app->scene.registry.get<Breakable>(crate).lifetime = 0.5f;
        Tower();
        Start();
        EXPECT_EQ(app->physics.KeptShapeCount(), 4u);
        if (by_scripts) {
            app->context.physics = &app->physics;   // as the run hands it over
            testing::internal::CaptureStderr();
            app->scripts.Start(app->context);
            app->scripts.DestroyEntity(crate);
            testing::internal::GetCapturedStderr();
            EXPECT_FALSE(app->scene.registry.valid(crate));
        } else {
            app->context.pending_breaks.push_back({crate, {5, 0.25f, 0}, 200.0f});
            app->destruction.UpdateDestruction();
            EXPECT_EQ(app->physics.KeptShapeCount(), 4u) << "kept while the object may be put together again";
            app->scene.registry.remove<Breakable>(crate);
            app->context.game_time = 10.0f;
            app->destruction.UpdateDestruction();
        }
        EXPECT_EQ(app->physics.KeptShapeCount(), 2u) << "the tower's two chunks";
        app->scripts.Stop();
    }
}

// A client only asks: its break goes to the host, its unbreak is refused, its structure request
// travels as "__st_req" with the structure's name; its kill and sleep fields apply at once and
// are never sent.
TEST_F(DestructionStep, AClientAsksTheHostAndKeepsOnlyItsFields) {
    const entt::entity crate = Crate({5, 0.25f, 0});
    const entt::entity tower = Tower();
    Start();
    Join(false);
    app->context.pending_breaks.push_back({crate, {5, 0.25f, 0}, 200.0f});
    app->context.destruction_requests.push_back(StrainAt(app->scene.Children(tower)[0], {0, 0.5f, 0}, 1000.0f));
    app->context.destruction_requests.push_back(Field(DestructionRequest::kKillField));
    app->context.destruction_requests.push_back(Field(DestructionRequest::kSleepField));
    app->destruction.UpdateDestruction();
    EXPECT_FALSE(Broken(crate));
    ASSERT_EQ(sent.breaks.size(), 1u);
    EXPECT_EQ(sent.breaks[0].object, 7u);
    EXPECT_FLOAT_EQ(sent.breaks[0].strength, 200.0f);
    ASSERT_EQ(sent.messages.size(), 1u);
    EXPECT_EQ(sent.messages[0].first, "__st_req");
    EXPECT_EQ(sent.messages[0].second["s"], "Tower");
    EXPECT_EQ(sent.messages[0].second["k"], 0);
    EXPECT_EQ(app->breakables.StructureStateString(tower), "");
    EXPECT_EQ(app->breakables.kill_fields.size(), 1u);
    EXPECT_EQ(app->breakables.sleep_fields.size(), 1u);

    // The host's announcement breaks it here.
    sent.incoming.push_back({7, {5, 0.25f, 0}, 200.0f, 1});
    app->destruction.UpdateDestruction();
    EXPECT_TRUE(Broken(crate));
    app->context.unbreak_requests.push_back(crate);
    app->destruction.UpdateDestruction();
    EXPECT_TRUE(Broken(crate));
    EXPECT_EQ(app->context.unbreaks_dropped, 1u);
}

// A client that joins late finds the host's states: within 0.1 s each "bk:" true breakable
// breaks at its own position, and each structure takes its "st:" string (its record made first).
TEST_F(DestructionStep, ALateJoinerFollowsTheHostsStates) {
    const entt::entity crate = Crate({5, 0.25f, 0});
    const entt::entity tower = Tower();
    Start();
    Join(false);
    app->network.ReceiveState("bk:7", true);
    app->network.ReceiveState("st:Tower", "sfb");
    app->context.game_time = 0.05f;
    app->destruction.UpdateDestruction();
    EXPECT_TRUE(Broken(crate));
    EXPECT_EQ(app->breakables.StructureStateString(tower), "sfb");
    app->network.ReceiveState("bk:7", false);
    app->context.game_time = 0.1f;   // before the next look
    app->destruction.UpdateDestruction();
    EXPECT_TRUE(Broken(crate));
    app->context.game_time = 0.2f;
    app->destruction.UpdateDestruction();
    EXPECT_FALSE(Broken(crate));
}

// The host breaks what a client asks within the limit, announces it and sets "bk:"; it publishes
// a changed structure under "st:" and its name, unless two structures share the name.
TEST_F(DestructionStep, TheHostChecksRequestsAndPublishesStates) {
    const entt::entity crate = Crate({5, 0.25f, 0});
    const entt::entity tower = Tower();
    const entt::entity twin_a = Tower("Twin");
    Tower("Twin");
    Start();
    Join(true);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    sent.incoming = {{7, {5, 0.25f, 0}, nan, 2}, {99, {0, 0, 0}, 100.0f, 2}, {7, {5, 0.25f, 0}, 200.0f, 2}};
    app->context.destruction_requests.push_back(StrainAt(tower, {0, 0.5f, 0}, 1000.0f));
    app->context.destruction_requests.push_back(StrainAt(twin_a, {0, 0.5f, 0}, 1000.0f));
    testing::internal::CaptureStderr();
    app->destruction.UpdateDestruction();
    app->destruction.UpdateDestruction();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Broken(crate));
    ASSERT_EQ(sent.breaks.size(), 1u);
    EXPECT_EQ(app->network.State().value("bk:7", false), true);
    EXPECT_EQ(app->context.breaks_dropped, 1u);   // the one that isn't a number; 99 names nothing
    EXPECT_EQ(app->network.State().value("st:Tower", ""), "ffb");
    EXPECT_FALSE(app->network.State().contains("st:Twin"));
    EXPECT_EQ(log.find("share the name 'Twin'") == std::string::npos, false) << log;
}

// A client's "__st_req" messages reach the next destruction step, twenty a second at most; one
// that isn't a request is dropped.
TEST_F(DestructionStep, TheHostQueuesAClientsStructureRequestsWithinTheLimit) {
    const entt::entity tower = Tower();
    Start();
    Join(true);
    const nlohmann::json message = StructureRequestMessage(StrainAt(entt::null, {0, 0.5f, 0}, 1.0f), "Tower");
    for (int i = 0; i < 25; ++i) app->destruction.TakeStructureRequestMessage(2, message);
    app->destruction.TakeStructureRequestMessage(3, nlohmann::json{{"k", 9}});
    ASSERT_EQ(app->context.destruction_requests.size(), 20u);
    EXPECT_EQ(app->context.destruction_requests[0].target, tower);
    EXPECT_EQ(app->context.requests_dropped, 6u);
    app->destruction.UpdateDestruction();
    EXPECT_FLOAT_EQ(app->breakables.GetStructure(app->scene, tower)->strain, 20.0f);
}

TEST(ClientRequestGate, AtMostTwentyRequestsASecondPerClient) {
    ClientRequestGate gate;
    int admitted = 0;
    for (int i = 0; i < 25; ++i) admitted += gate.Admit(2, 10.0 + i * 0.01);
    EXPECT_EQ(admitted, 20);
    EXPECT_TRUE(gate.Admit(3, 10.1));
    EXPECT_FALSE(gate.Admit(2, 10.5));
    EXPECT_TRUE(gate.Admit(2, 11.05));
}

// A structure request read back from its message, and the messages a host refuses.
TEST(StructureRequestMessage, ARequestTravelsAndBadOnesAreRefused) {
    Scene scene;
    const entt::entity root = scene.CreateEntity("Tower");
    scene.registry.emplace<Structure>(root);
    DestructionRequest r;
    r.kind = DestructionRequest::kBlast;
    r.point = {1, 2, 3};
    r.amount = 400.0f;
    r.radius = 5.0f;
    r.impulse = 2000.0f;
    const std::optional<DestructionRequest> back = StructureRequestFromMessage(StructureRequestMessage(r, "Tower"), scene);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->kind, r.kind);
    EXPECT_EQ(back->target, root);
    EXPECT_EQ(back->point, r.point);
    EXPECT_FLOAT_EQ(back->impulse, 2000.0f);
    using nlohmann::json;
    const json refused[] = {
        json(3),
        json{{"k", 5}},
        json{{"k", 0}, {"p", {1, 2}}},
        json{{"k", 0}, {"a", "lots"}},
        json{{"k", 0}, {"s", "Nobody"}},
        json{{"p", {1, 2, 3}}},
    };
    for (const json& message : refused) EXPECT_FALSE(StructureRequestFromMessage(message, scene)) << message.dump();
    EXPECT_FLOAT_EQ(ClampedRequestRadius(0.0f), 0.05f);
    EXPECT_FLOAT_EQ(ClampedRequestRadius(5000.0f), 1000.0f);
    r.amount = std::numeric_limits<float>::infinity();
    EXPECT_FALSE(FiniteRequest(r));
}

} // namespace
} // namespace kx
