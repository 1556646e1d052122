// Motion through the session: snapshots read on a client, client states on the host, the speed
// check's corrections, and the remote players' bodies with their clips, capsules and seats.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <unistd.h>

#include "../base/TempFolder.h"
#include "NetPeers.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/Scene.h"
#include "scene/components/Physics.h"
#include "scene/components/Render.h"

using kx::Network;
using namespace kx::net;

namespace {

namespace fs = std::filesystem;

// A body model: a root with the right arm's three bones, clips of the given names (each moves
// the root a little), and the scene's extras.
std::string BodyGltf(const std::vector<std::string>& clips, const nlohmann::json& extras) {
    // Times 0 and 1, then two positions.
    static const char* kBuffer = "data:application/octet-stream;base64,AAAAAAAAgD8AAAAAAAAAAAAAAAAAAAAAAACAPwAAAAA=";
    // Assembles a glTF 2.0 document as JSON. The links between its arrays are plain indices, so an
    // entry put in front of another shifts every reference to the later ones.
    nlohmann::json d;
    d["asset"] = {{"version", "2.0"}};
    d["buffers"] = nlohmann::json::array({{{"byteLength", 32}, {"uri", kBuffer}}});
    // Two views split the 32 bytes: 0 to 7 hold two float times and 8 to 31 hold two positions of
    // three floats. Offsets and lengths must keep adding up to the buffer's byteLength.
    d["bufferViews"] = nlohmann::json::array(
        {{{"buffer", 0}, {"byteOffset", 0}, {"byteLength", 8}}, {{"buffer", 0}, {"byteOffset", 8}, {"byteLength", 24}}});
    d["accessors"] = nlohmann::json::array(
        {{{"bufferView", 0}, {"componentType", 5126}, {"count", 2}, {"type", "SCALAR"}, {"min", {0}}, {"max", {1}}},
         {{"bufferView", 1}, {"componentType", 5126}, {"count", 2}, {"type", "VEC3"}}});
    // The children are indices into this same array, so the four nodes form one chain from 0 to 3.
    // ModelBodiesWithTheirOwnClips relies on the last name when it expects right_hand to be set.
    d["nodes"] = nlohmann::json::array({{{"name", "Root"}, {"children", {1}}},
                                        {{"name", "RightArm"}, {"children", {2}}},
                                        {{"name", "RightForeArm"}, {"children", {3}}},
                                        {{"name", "RightHand"}}});
    // The extras hang on the scene, not on a node or the asset; this is where a model's
    // kx_walk_speed is placed.
    d["scenes"] = nlohmann::json::array({{{"nodes", {0}}, {"extras", extras}}});
    d["scene"] = 0;
    d["animations"] = nlohmann::json::array();
    // Every clip reuses the same sampler input and output and the same target, node 0, so clips
    // differ in name only. An empty list still leaves a valid empty array.
    for (const std::string& name : clips)
        d["animations"].push_back(
            {{"name", name},
             {"samplers", nlohmann::json::array({{{"input", 0}, {"output", 1}}})},
             {"channels", nlohmann::json::array({{{"sampler", 0}, {"target", {{"node", 0}, {"path", "translation"}}}}})}});
    return d.dump();
}

// The folder carries the process id, so test programs running side by side don't overwrite each
// other's models. Within one process a repeated name replaces the earlier file, which is why each
// test picks its own. The stream is a temporary: it closes at the end of its statement, so the
// text is on disk before the path is returned.
fs::path WriteModel(const std::string& name, const std::string& text) {
    const fs::path dir = fs::temp_directory_path() / ("kx_netmotion_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    coretest::RemoveWhenTestPasses(dir);
    std::ofstream(dir / name) << text;
    return dir / name;
}

// A rig that finds clips by the player_ names, as the built-in one does, and keeps its picks.
class TestRig : public kx::AvatarRig {
public:
    explicit TestRig(std::string body) : body_(std::move(body)) {}
    std::string BuiltInBody() const override { return body_; }
    kx::RemoteClips FindClips(const kx::BodyClipMap& map, const std::function<bool(const std::string&)>& exists,
                              float walk, float run, float, std::vector<std::string>& missing) const override {
        kx::RemoteClips c;
        // Resolves one role in order: the name the map gives, if the model has it, then player_
        // plus the role, then an empty string. A mapped name that isn't there is added to missing
        // even when the fallback succeeds. With idle mapped to "Idle" and a model holding only
        // player_walk, "Idle" is reported and the slot comes back empty.
        const auto slot = [&](const char* role) {
            const auto found = map.clips.find(role);
            const std::string named = found != map.clips.end() ? found->second : "";
            if (!named.empty() && exists(named)) return named;
            if (!named.empty()) missing.push_back(named);
            return exists(std::string("player_") + role) ? std::string("player_") + role : std::string();
        };
        c.idle = slot("idle");
        c.walk = slot("walk");
        c.run = slot("run");
        c.jump = slot("jump");
        // Runs after walk is resolved, because it borrows it. Idle therefore stays empty only when
        // the model has neither an idle nor a walk clip, the case MissingClipsAreNamedOnce expects
        // to end in the rest pose.
        if (c.idle.empty()) c.idle = c.walk;
        c.walk_speed = walk;
        c.run_speed = run;
        return c;
    }
    // The order decides: being airborne beats any speed, but only when there is a jump clip;
    // without one the ground choices below apply. Running starts above one and a half times the
    // walking speed, so with walk 2.0 a speed of 3.0 still walks and 3.1 runs.
    std::pair<std::string, float> PickClip(float speed, bool airborne, const kx::RemoteClips& c, bool, float walk,
                                           float) const override {
        if (airborne && !c.jump.empty()) return {c.jump, 1.0f};
        if (speed < 0.1f) return {c.idle, 1.0f};
        return {speed > walk * 1.5f ? c.run : c.walk, 1.0f};
    }

    // Puts the body's position at the translation column of the seat's world matrix, leaving
    // rotation alone, and keeps the height it was handed for the test to compare.
    void SeatRoot(kx::Scene& scene, entt::entity seat, entt::entity body, float height) const override {
        seatedAt = height;
        scene.registry.get<kx::Transform>(body).position = glm::vec3(scene.WorldMatrix(seat)[3]);
    }
    // Counts its calls and returns a pointer that isn't null, so the session has something to hold
    // on to; the seat test expects one call over several frames.
    std::shared_ptr<void> FindSeatChains(kx::Scene&, entt::entity) const override {
        ++chainLookups;
        return std::make_shared<int>(0);
    }
    // Mutable because the overrides that write these two are const.
    mutable float seatedAt = 0.0f;
    mutable int chainLookups = 0;

private:
    std::string body_;
};

// Extent along y over all vertices. The bounds start inverted, so a mesh without vertices gives
// about -2e9 and fails any height comparison instead of passing as 0.
float MeshHeight(const kx::Mesh& mesh) {
    float lo = 1e9f, hi = -1e9f;
    for (const auto& v : mesh.vertices) {
        lo = std::min(lo, v.position.y);
        hi = std::max(hi, v.position.y);
    }
    return hi - lo;
}

// The members' order matters: impl refers into net, so net must be built first, and scene comes
// before net so that it is destroyed after it. The scene pointer is set straight on the
// implementation, with no SetLevel, and the renderer switch is global and stays off for the tests
// that follow.
struct Impl {
    kx::Scene scene;
    Network net;
    Network::Impl& impl = net.impl();
    Impl() {
        kx::GlRendererActive = false;   // meshes stay on the CPU
        impl.scene = &scene;
    }
};

// Builds a packet with exactly one player record and at most one object record; object id 0 means
// none, and the object count is then 0. seq is what a client compares with host_level_seq, and
// tick is what ack.newest becomes once the packet is accepted.
std::vector<uint8_t> SnapshotOf(uint32_t seq, uint32_t tick, uint32_t player, glm::vec3 at, uint32_t object = 0,
                                glm::vec3 object_at = {}) {
    std::vector<uint8_t> ps, os;
    EncodePlayerRecord(ps, player, QuantisePlayer(at, 0, 0, true, 0, 0, false, 0, 0, false), nullptr, 0);
    if (object)
        EncodeObjectRecord(os, object, QuantiseObject(object_at, glm::quat(1, 0, 0, 0), nullptr, nullptr, true, 0),
                           nullptr, 0);
    return WriteSnapshotPacket({seq, 1.0f, tick}, 1, ps, object ? 1 : 0, os);
}

} // namespace

TEST(NetMotion, SnapshotsOfAnotherLevelChangeNothing) {
    Impl t;
    t.impl.connected = true;
    t.impl.host_level_seq = 4;
    t.impl.local_id = 2;
    const std::vector<uint8_t> other = SnapshotOf(5, 10, 3, {1, 2, 3});
    t.impl.ReadSnapshot(1, other.data(), other.size());
    // Nothing of the refused packet may be kept. The next packet carries the same tick 10, so its
    // acceptance below also shows that the first one wasn't acknowledged.
    EXPECT_EQ(t.impl.ack.newest, 0u);
    EXPECT_TRUE(t.impl.remotes.empty());
    const std::vector<uint8_t> same = SnapshotOf(4, 10, 3, {1, 2, 3});
    t.impl.ReadSnapshot(1, same.data(), same.size());
    EXPECT_EQ(t.impl.ack.newest, 10u);
    ASSERT_EQ(t.impl.remotes.count(3), 1u);
    EXPECT_TRUE(t.impl.remotes[3].position_known);
    EXPECT_FLOAT_EQ(t.impl.remotes[3].position.z, 3.0f);
    EXPECT_NE(t.scene.FindEntity("Player 3"), entt::entity{entt::null});
    // A host reads no snapshot.
    t.impl.hosting = true;
    // Tick 11 is newer and the level number still matches, so the hosting flag alone explains why
    // ack.newest stays at 10.
    const std::vector<uint8_t> later = SnapshotOf(4, 11, 3, {5, 2, 3});
    t.impl.ReadSnapshot(1, later.data(), later.size());
    EXPECT_EQ(t.impl.ack.newest, 10u);
}

// The snapshots reach their remotes through an index beside the roster: a player who left and
// came back, one the roster made itself and one the session's reset forgot are each the roster's
// own remote when the next snapshot names them.
TEST(NetMotion, SnapshotsFindTheRostersRemotesAfterItChanges) {
    Impl t;
    t.impl.connected = true;
    t.impl.local_id = 2;
    uint32_t tick = 10;
    // Each call raises the tick first, so every packet is newer than the last. Its level number 0
    // goes with host_level_seq, which this test leaves at its default.
    const auto read = [&](uint32_t player, glm::vec3 at) {
        const std::vector<uint8_t> packet = SnapshotOf(0, ++tick, player, at);
        t.impl.ReadSnapshot(1, packet.data(), packet.size());
    };
    read(3, {1, 0, 0});
    read(4, {2, 0, 0});
    // Removing 3 and adding 5 straight after lets the allocator hand the freed memory to the new
    // remote. An index still pointing at the old 3 could then write into 5.
    t.impl.RemoveRemote(3);
    t.impl.EnsureRemote(5);   // the roster's own, with the freed node's size
    read(5, {5, 0, 0});
    read(3, {3, 0, 0});
    read(4, {4, 0, 0});
    ASSERT_EQ(t.impl.remotes.size(), 3u);
    // Every last position was sent with x equal to the player's id, so a record that landed in
    // another player's remote shows up as a wrong number.
    for (const int32_t id : {3, 4, 5}) {
        EXPECT_TRUE(t.impl.remotes[id].position_known) << id;
        EXPECT_FLOAT_EQ(t.impl.remotes[id].position.x, static_cast<float>(id)) << id;
        EXPECT_NE(t.impl.remotes[id].avatar, entt::entity{entt::null}) << id;
    }
    // The subscript creates the remote without going through EnsureRemote, so no index can have
    // been told of it. The next snapshot must adopt it; the size of 4 below would otherwise still
    // hide nothing, since x must read 6 in the roster's own entry.
    t.impl.remotes[6];   // made straight in the roster
    read(6, {6, 0, 0});
    EXPECT_FLOAT_EQ(t.impl.remotes[6].position.x, 6.0f);
    EXPECT_EQ(t.impl.remotes.size(), 4u);
    // Disconnect empties the roster and clears the connected state, which is set again by hand.
    // Player 4 was known before, so a remembered entry would receive the record in place of the
    // new remote, and the roster wouldn't hold exactly one player at x 7.
    t.net.Disconnect();
    t.impl.connected = true;
    read(4, {7, 0, 0});
    ASSERT_EQ(t.impl.remotes.size(), 1u);
    EXPECT_FLOAT_EQ(t.impl.remotes[4].position.x, 7.0f);
}

// A client's statistics: the player and object records it read in the last second, a bot (which
// draws nobody) as much as a drawing client, and the replicated objects it has heard of since it
// joined, which stay when a quiet second reads nothing.
TEST(NetMotion, ClientStatisticsCountTheRecordsRead) {
    for (const bool bot : {false, true}) {
        Impl t;
        t.impl.connected = true;
        t.impl.local_id = 2;
        t.net.SetBotMode(bot);
        uint32_t tick = 10;
        // Object 8 comes twice: three object records, but two distinct objects.
        for (const uint32_t object : {8u, 9u, 8u}) {
            // The tick is raised here and reused in the packet below, so the position's x and the
            // tick stay equal.
            const glm::vec3 at(static_cast<float>(++tick), 0, 0);
            const std::vector<uint8_t> packet = SnapshotOf(0, tick, 3, at, object, at);
            t.impl.ReadSnapshot(1, packet.data(), packet.size());
        }
        // A packet without an object separates the counters: snapshots and player records go to 4
        // while object records stay at 3.
        const std::vector<uint8_t> lone = SnapshotOf(0, ++tick, 4, {1, 0, 0});
        t.impl.ReadSnapshot(1, lone.data(), lone.size());
        // Two halves make up the one-second window. The counts are published only when it closes,
        // so after the first half Stats still shows 0.
        t.impl.UpdateStatistics(0.5f);
        EXPECT_EQ(t.net.Stats().object_records, 0) << "before the second is out, bot " << bot;
        t.impl.UpdateStatistics(0.5f);
        Network::StatsRecord s = t.net.Stats();
        EXPECT_EQ(s.snapshots, 4) << bot;
        EXPECT_EQ(s.player_records, 4) << bot;
        EXPECT_EQ(s.object_records, 3) << bot;
        EXPECT_EQ(s.objects_heard, 2) << bot;
        // A whole second without packets brings the per-second counts to 0, while objects_heard is
        // a running total and keeps its 2.
        t.impl.UpdateStatistics(1.0f);
        s = t.net.Stats();
        EXPECT_EQ(s.player_records, 0) << bot;
        EXPECT_EQ(s.object_records, 0) << bot;
        EXPECT_EQ(s.objects_heard, 2) << bot;
    }
}

TEST(NetMotion, OwnedObjectsAreNotMovedBySnapshots) {
    Impl t;
    t.impl.connected = true;
    t.impl.local_id = 2;
    const entt::entity mine = t.scene.CreateEntity("mine"), theirs = t.scene.CreateEntity("theirs");
    t.net.RegisterObject(7, mine);
    t.net.RegisterObject(8, theirs);
    // The owner equals local_id, so object 7 is this client's own; object 8 has no owner entry.
    t.impl.owners[7] = 2;
    // The object's id doubles as the tick, 7 and then 8, so the second packet is newer than the
    // first.
    for (const uint32_t id : {7u, 8u}) {
        const std::vector<uint8_t> packet = SnapshotOf(0, id, 3, {}, id, {4, 0, 0});
        t.impl.ReadSnapshot(1, packet.data(), packet.size());
    }
    // The record for the client's own object is dropped while reading: no sample is stored at all,
    // so UpdateRemoteObjects has nothing to apply to it later.
    EXPECT_EQ(t.impl.object_samples.count(7), 0u);
    ASSERT_EQ(t.impl.object_samples.count(8), 1u);
    t.impl.UpdateRemoteObjects(0.016f);
    EXPECT_FLOAT_EQ(t.scene.registry.get<kx::Transform>(theirs).position.x, 4.0f);
    EXPECT_FLOAT_EQ(t.scene.registry.get<kx::Transform>(mine).position.x, 0.0f);
}

TEST(NetMotion, DedicatedHostSendsNoPlayerOne) {
    Impl t;
    Network::LocalState local;
    local.present = true;
    // The same local state, with present set, is used for both calls, so only the dedicated flag
    // can make the list empty.
    EXPECT_EQ(t.impl.GatherPlayers(local).size(), 1u);
    t.impl.dedicated = true;
    EXPECT_TRUE(t.impl.GatherPlayers(local).empty());
}

TEST(NetMotion, ClientStateOnTheHost) {
    Impl t;
    t.impl.hosting = true;
    // The subscript puts player 2 in the roster, which makes it a sender the host knows; player 9
    // is never added.
    t.impl.remotes[2];
    Network::LocalState local;
    local.present = true;
    local.position = {3, 0, 4};
    local.crouching = true;
    const std::vector<uint8_t> packet = WriteClientState(1.0f, {}, local, 0, {});
    // The same bytes go in twice under different sender ids, the unknown one first, so a leak into
    // player 2 would show before its own state arrives.
    t.impl.ReadSnapshot(9, packet.data(), packet.size());   // an unknown sender: nothing
    EXPECT_FALSE(t.impl.remotes[2].position_known);
    t.impl.ReadSnapshot(2, packet.data(), packet.size());
    const auto& r = t.impl.remotes[2];
    EXPECT_TRUE(r.position_known);
    EXPECT_TRUE(r.crouching);
    EXPECT_EQ(r.position, glm::vec3(3, 0, 4));
    EXPECT_NE(r.avatar, entt::entity{entt::null});
    // No local player: the player part is left alone.
    local.present = false;
    // The position is changed along with present, so an x of 50 would give away a host that read
    // the player part anyway. The time moves on to 1.1, so this state is newer than the accepted
    // one.
    local.position = {50, 0, 0};
    const std::vector<uint8_t> absent = WriteClientState(1.1f, {}, local, 0, {});
    t.impl.ReadSnapshot(2, absent.data(), absent.size());
    EXPECT_EQ(t.impl.remotes[2].position, glm::vec3(3, 0, 4));
}

TEST(NetMotion, HeadlessBodiesAreCapsules) {
    Impl t;
    t.impl.headless = true;
    testing::internal::CaptureStderr();
    auto& r = t.impl.remotes[3];
    t.impl.MakeAvatar(3, r);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Multiplayer: player 3's body added"), std::string::npos);
    const entt::entity body = t.scene.FindEntity("Player 3"), collider = t.scene.FindEntity("Player 3 Collider");
    ASSERT_EQ(body, r.avatar);
    ASSERT_EQ(collider, r.collider);
    // With no model to show, the capsule itself is drawn; the test of model bodies expects the
    // same collider hidden.
    EXPECT_TRUE(t.scene.registry.get<kx::MeshRenderer>(collider).visible);
    const auto& physics = t.scene.registry.get<kx::PhysicsBody>(collider);
    EXPECT_EQ(physics.motion, kx::BodyMotion::Kinematic);
    EXPECT_EQ(physics.shape, kx::BodyShape::Capsule);
    EXPECT_TRUE(physics.nav_ignore);
    // No position has been received yet, and the collider's world matrix already holds y -1000,
    // far from the scene's origin, instead of standing there as an obstacle.
    EXPECT_FLOAT_EQ(t.scene.registry.get<kx::WorldTransform>(collider).world[3].y, -1000.0f);
    // A level without a player gets no body.
    Impl none;
    // Switching off the environment's player is enough: MakeAvatar returns with the remote still
    // in the roster but its avatar null.
    none.scene.environment.player = false;
    none.impl.MakeAvatar(4, none.impl.remotes[4]);
    EXPECT_EQ(none.impl.remotes[4].avatar, entt::entity{entt::null});
}

TEST(NetMotion, CrouchingCapsuleButNotWhileSeated) {
    Impl t;
    t.impl.headless = true;
    auto& r = t.impl.remotes[2];
    t.impl.MakeAvatar(2, r);
    // Looks the mesh up anew on each call, because a change of crouch may put another mesh in the
    // renderer and a kept pointer would go on measuring the old one.
    const auto mesh = [&] { return t.scene.registry.get<kx::MeshRenderer>(r.collider).parts[0].mesh; };
    EXPECT_NEAR(MeshHeight(*mesh()), 1.8f, 0.01f);
    t.impl.SetAvatarCrouch(r, true);
    EXPECT_NEAR(MeshHeight(*mesh()), 1.2f, 0.01f);
    // The body has to stand again before it is seated. Only from 1.8 can the last check tell an
    // ignored crouch from one left over.
    t.impl.SetAvatarCrouch(r, false);
    r.seated = true;
    t.impl.SetAvatarCrouch(r, true);
    EXPECT_NEAR(MeshHeight(*mesh()), 1.8f, 0.01f);
}

TEST(NetMotion, ModelBodiesWithTheirOwnClips) {
    // There is no player_run here, and the walking speed of 0.1 is below what the session accepts:
    // the check further down expects it raised to 0.3.
    const fs::path guy = WriteModel("guy.gltf", BodyGltf({"player_idle", "player_walk", "player_jump", "Walk"},
                                                         {{"kx_walk_speed", 0.1}}));
    Impl t;
    t.net.SetAvatarRig(std::make_unique<TestRig>(guy.string()));
    testing::internal::CaptureStderr();
    // The ids are chosen for their endings: "#net1", added later, is the beginning of "#net11".
    for (int id : {2, 3, 11}) t.impl.MakeAvatar(id, t.impl.remotes[id]);
    testing::internal::GetCapturedStderr();
    std::set<std::string> names;
    for (const auto& clip : t.scene.clips) names.insert(clip.name);
    for (const char* name : {"Walk#net2", "Walk#net3", "Walk#net11", "player_walk#net2"})
        EXPECT_EQ(names.count(name), 1u) << name;
    auto& two = t.impl.remotes[2];
    EXPECT_EQ(two.clip_suffix, "#net2");
    EXPECT_FLOAT_EQ(two.walk_speed, 0.3f);
    EXPECT_FLOAT_EQ(two.run_speed, 2.6f);
    // The remote's clip set holds the names as the model spells them. The suffix is kept apart in
    // clip_suffix and is part of the name only in the scene's list and in current_clip.
    EXPECT_EQ(two.clips.idle, "player_idle");
    EXPECT_FALSE(t.scene.registry.get<kx::MeshRenderer>(two.collider).visible);
    EXPECT_NE(two.right_hand, entt::entity{entt::null});
    // Removing player 1's body would blank only names ending in #net1; player 11's stay.
    auto& one = t.impl.remotes[1];
    t.impl.MakeAvatar(1, one);
    t.impl.RemoveAvatar(one);
    // The names are gathered afresh after the removal. Blanking a name leaves its entry in place,
    // which matters because scene.playing refers to clips by index, and erasing one would shift
    // those after it.
    names.clear();
    for (const auto& clip : t.scene.clips) names.insert(clip.name);
    EXPECT_EQ(names.count("Walk#net1"), 0u);
    EXPECT_EQ(names.count("Walk#net11"), 1u);
    EXPECT_EQ(t.scene.FindEntity("Player 1"), entt::entity{entt::null});
    EXPECT_EQ(one.avatar, entt::entity{entt::null});
}

TEST(NetMotion, MissingClipsAreNamedOnce) {
    const fs::path plain = WriteModel("plain.gltf", BodyGltf({"player_walk"}, nlohmann::json::object()));
    const fs::path odd = WriteModel("odd.gltf", BodyGltf({"Dance"}, nlohmann::json::object()));
    struct Case {
        fs::path model;
        bool restPose;
    };
    // Both models lack the mapped "Idle". The first has player_walk, which TestRig also uses for
    // idle, so the body still has a clip; the second has only "Dance", which matches no role, so
    // idle stays empty.
    for (const Case& c : {Case{plain, false}, Case{odd, true}}) {
        Impl t;
        // The rig offers no built-in body, so the model can only come from the remote's own look.
        t.net.SetAvatarRig(std::make_unique<TestRig>(""));
        auto& r = t.impl.remotes[2];
        r.look = c.model.string();
        r.look_clips.clips = {{"idle", "Idle"}};
        testing::internal::CaptureStderr();
        t.impl.MakeAvatar(2, r);
        const std::string log = testing::internal::GetCapturedStderr();
        const std::string missing = "has no clip named \"Idle\" (its clips map)";
        EXPECT_NE(log.find(missing), std::string::npos) << c.model;
        // The first and the last place where the text occurs are the same, so the message was
        // written exactly once.
        EXPECT_EQ(log.find(missing), log.rfind(missing));
        EXPECT_EQ(log.find("stands in its rest pose") != std::string::npos, c.restPose) << c.model;
        EXPECT_EQ(r.clips.idle.empty(), c.restPose);
    }
}

TEST(NetMotion, JumpFadesFasterThanRunning) {
    const fs::path guy = WriteModel("fade.gltf", BodyGltf({"player_idle", "player_walk", "player_run", "player_jump"},
                                                          nlohmann::json::object()));
    Impl t;
    t.net.SetAvatarRig(std::make_unique<TestRig>(guy.string()));
    auto& r = t.impl.remotes[2];
    t.impl.MakeAvatar(2, r);
    // A speed of 1.0 on the ground selects the walk and 5.0 the run; the flag after the speed
    // tells whether the body is grounded.
    t.impl.PoseAvatar(r, {}, 0, 1.0f, true, 0.016f, false);
    EXPECT_EQ(r.current_clip, "player_walk#net2");
    t.impl.PoseAvatar(r, {}, 0, 5.0f, true, 0.016f, false);
    EXPECT_EQ(r.current_clip, "player_run#net2");
    // Finds the entry that is fading in, meaning target weight 1 and a rate above 0, and turns the
    // rate into seconds: 4 per second gives 0.25. When no such entry exists it returns -1, which
    // matches neither expected time.
    const auto fadeOf = [&](const std::string& name) {
        for (const auto& playing : t.scene.playing)
            if (t.scene.clips[playing.clip].name == name && playing.target == 1.0f && playing.fade_rate > 0.0f)
                return 1.0f / playing.fade_rate;
        return -1.0f;
    };
    EXPECT_FLOAT_EQ(fadeOf("player_run#net2"), 0.25f);
    // The speed goes back to a walking one, so only leaving the ground can explain the change of
    // clip; a single step of 0.2 s is enough for it.
    t.impl.PoseAvatar(r, {}, 0, 1.0f, false, 0.2f, false);
    EXPECT_EQ(r.current_clip, "player_jump#net2");
    EXPECT_FLOAT_EQ(fadeOf("player_jump#net2"), 0.12f);
    // The same clip frame after frame plays on: no new entries pile up.
    const size_t entries = t.scene.playing.size();
    // 50 frames of 0.016 s make 0.8 s, well past the 0.12 s fade, so the count is compared both
    // during the fade and long after it.
    for (int frame = 0; frame < 50; ++frame) t.impl.PoseAvatar(r, {}, 0, 1.0f, false, 0.016f, false);
    EXPECT_EQ(t.scene.playing.size(), entries);
}

TEST(NetMotion, SeatedBodiesSitOnTheirRegisteredSeat) {
    Impl t;
    t.impl.headless = true;
    auto rig = std::make_unique<TestRig>("");
    // SetAvatarRig takes ownership, so a plain pointer is kept to read the rig's records. It is
    // valid for as long as the network holds that rig.
    TestRig* seen = rig.get();
    t.net.SetAvatarRig(std::move(rig));
    auto& r = t.impl.remotes[2];
    t.impl.MakeAvatar(2, r);
    kx::Transform at;
    at.position = {5, 1, 2};
    const entt::entity car = t.scene.CreateEntity("Car", at);
    t.net.RegisterObject(40, car);
    r.seat = 41;   // not registered: not seated
    t.impl.SeatAvatars();
    EXPECT_FALSE(r.seated);
    // The seat is written again on every frame, as a stream of states would do; setting the same
    // value must not start a new search for chains.
    for (int frame = 0; frame < 3; ++frame) {
        r.seat = 40;
        t.impl.SeatAvatars();
    }
    EXPECT_TRUE(r.seated);
    EXPECT_EQ(seen->chainLookups, 1);   // found once
    EXPECT_FLOAT_EQ(seen->seatedAt, 1.65f);
    // The car's own position, as TestRig's SeatRoot copies it from the seat's world matrix.
    EXPECT_EQ(t.scene.registry.get<kx::Transform>(r.avatar).position, glm::vec3(5, 1, 2));
    // A crouch while seated leaves the standing capsule; leaving the seat unseats.
    t.impl.SetAvatarCrouch(r, true);
    EXPECT_FALSE(r.collider_crouching);
    r.seat = 0;
    t.impl.SeatAvatars();
    EXPECT_FALSE(r.seated);
}

TEST(NetMotion, SpeedLimitsPerPlayer) {
    Network net;
    // Player 0 stands for everyone without a limit of their own. Setting a player's limit to 0
    // removes it, so player 3 falls back from 9 to the shared 7, and a negative shared limit is
    // stored as 0.
    net.SetMaxSpeed(0, 7);
    net.SetMaxSpeed(3, 9);
    EXPECT_FLOAT_EQ(net.MaxSpeed(3), 9.0f);
    net.SetMaxSpeed(3, 0);
    EXPECT_FLOAT_EQ(net.MaxSpeed(3), 7.0f);
    net.SetMaxSpeed(0, -2);
    EXPECT_FLOAT_EQ(net.MaxSpeed(0), 0.0f);
}

// Two engines' networks on loopback: each sees the other's player move, and the host puts back
// a client that runs too fast.
TEST(NetMotion, PlayersSeeEachOtherOverLoopback) {
    kx::GlRendererActive = false;
    kx::Scene hostScene, clientScene;
    Network host, client;
    host.SetLevel(&hostScene, "level.glb");
    client.SetLevel(&clientScene, "level.glb");
    host.impl().headless = client.impl().headless = true;
    const int port = nettest::HostAnywhere(host);
    ASSERT_GT(port, 0);
    ASSERT_TRUE(client.Join("127.0.0.1", port));
    Network::LocalState h, c;
    h.present = c.present = true;
    c.position = {10, 0, 0};
    std::vector<Network::Event> hostEvents, clientEvents;
    // Steps both networks at 0.016 s a frame and holds them to real time. TakeEvents hands events
    // over once, so they are collected on every step; otherwise those of earlier frames would be
    // lost to the checks.
    const auto step = [&](float seconds, const std::function<void(float)>& move) {
        const auto start = std::chrono::steady_clock::now();
        for (float t = 0; t < seconds; t += 0.016f) {
            move(t);
            host.Update(0.016f, h);
            client.Update(0.016f, c);
            for (auto& e : host.TakeEvents()) hostEvents.push_back(e);
            for (auto& e : client.TakeEvents()) clientEvents.push_back(e);
            // The deadline counts from the start of the run, not from the previous frame: the
            // tenth step ends at 160 ms. A slow frame is caught up instead of pushing all later
            // ones back.
            std::this_thread::sleep_until(start + std::chrono::microseconds(int((t + 0.016f) * 1e6f)));
        }
    };
    // The host moves one unit a second and its last t is 1.488, so a view about 0.1 s behind shows
    // it near 1.39. The client keeps still at x 10, which is why its check can be much tighter.
    step(1.5f, [&](float t) { h.position = {t, 0, 0}; });
    const entt::entity one = clientScene.FindEntity("Player 1"), two = hostScene.FindEntity("Player 2");
    ASSERT_NE(one, entt::entity{entt::null});
    ASSERT_NE(two, entt::entity{entt::null});
    EXPECT_NEAR(clientScene.registry.get<kx::Transform>(one).position.x, 1.4f, 0.3f);   // about 0.1 s behind
    EXPECT_NEAR(hostScene.registry.get<kx::Transform>(two).position.x, 10.0f, 1e-3f);
    EXPECT_GT(client.Stats().snapshots, 10);
    // Too fast for the host's limit: counted, and the client told where to be.
    host.SetMaxSpeed(0, 5);
    // Ten units a second is twice the limit of 5. The position is overwritten on each step, so
    // this client never obeys the correction and the host has to keep holding it back.
    step(1.0f, [&](float t) { c.position = {10 + 10 * t, 0, 0}; });
    bool speeding = false, placed = false;
    for (const auto& e : hostEvents) speeding = speeding || (e.name == "__speeding" && e.player == 2 && e.value > 5.0);
    for (const auto& e : clientEvents) placed = placed || (e.name == "__place" && e.value.value("why", "") == "speed");
    EXPECT_TRUE(speeding);
    EXPECT_TRUE(placed);
    EXPECT_GE(host.Stats().speeding, 1);
    // Held to the limit with its 1.25 margin and half a metre, short of the 20 m it ran.
    EXPECT_LT(host.impl().remotes[2].position.x, 10 + 5 * 1.25f * 1.0f + 0.5f);
}
