// The live link's wire protocol: blob chunks, queued edits, direct edits and kept messages.
#include <gtest/gtest.h>

#include <thread>

#include <glm/gtc/matrix_transform.hpp>

#include "../scene/BoxEntity.h"
#include "LivePeer.h"
#include "scene/Components.h"

namespace kx {
namespace {

using nlohmann::json;
using test::LiveLinkRig;
using test::LivePeer;

struct Linked : LiveLinkRig {
    Linked() : peer(port) {
        Poll();
        peer.Lines();  // the greeting
    }
    LivePeer peer;
};

TEST(LiveLinkProtocol, ChunksOutOfOrderMakeOneBlob) {
    Linked rig;
    rig.peer.SendChunk("m", 10, 5, "56789");
    rig.peer.SendChunk("m", 10, 0, "01234");
    rig.peer.SendLine(R"({"op":"mesh","blob":"m","seq":1})");
    rig.Poll();
    ASSERT_EQ(rig.server.edits.size(), 1u);
    ASSERT_NE(rig.server.edits[0].blob, nullptr);
    EXPECT_EQ(std::string(rig.server.edits[0].blob->begin(), rig.server.edits[0].blob->end()), "0123456789");
    EXPECT_EQ(rig.server.BlobBytes(), 10u);
    EXPECT_TRUE(rig.server.clients[0].blobs.empty()) << "the edit took the blob";
}

TEST(LiveLinkProtocol, BlobBytesArrivingOverManyPollsAreStoredWhole) {
    // Large enough for storage of its own; its header handled first, then its bytes in pieces
    // with a poll after each, the last piece followed by the edit in the same send.
    Linked rig;
    std::string bytes(3u << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + i / 4096);
    rig.peer.SendLine(json{{"op", "blob"}, {"id", "m"}, {"total", bytes.size()}, {"offset", 0}, {"bytes", bytes.size()}});
    rig.Poll();
    const std::size_t piece = 700001;
    std::size_t at = 0;
    for (; at + piece < bytes.size(); at += piece) {
        rig.peer.Send(bytes.substr(at, piece));
        rig.Poll();
    }
    rig.peer.Send(bytes.substr(at) + R"({"op":"mesh","blob":"m","seq":1})" "\n");
    for (int i = 0; i < 100 && rig.server.edits.empty(); ++i) rig.Poll();
    ASSERT_EQ(rig.server.edits.size(), 1u);
    ASSERT_NE(rig.server.edits[0].blob, nullptr);
    EXPECT_TRUE(std::string(rig.server.edits[0].blob->begin(), rig.server.edits[0].blob->end()) == bytes);
    EXPECT_EQ(rig.server.BlobBytes(), bytes.size());
}

TEST(LiveLinkProtocol, AnIncompleteBlobIsAnsweredOnlyWhenTheEditHasASeq) {
    const struct {
        const char* what;
        std::vector<std::pair<uint64_t, std::string>> chunks;  // of a 10-byte blob
        const char* edit;
        const char* answer;  // "" for none
    } cases[] = {
        {"half of it, with seq", {{0, "01234"}}, R"({"op":"mesh","blob":"m","seq":7})",
         R"({"error":"blob missing","ok":false,"op":"ack","seq":7})"},
        {"half of it, without seq", {{0, "01234"}}, R"({"op":"mesh","blob":"m"})", ""},
        {"never sent", {}, R"({"op":"material","blob":"m","seq":"a"})",
         R"({"error":"blob missing","ok":false,"op":"ack","seq":"a"})"},
        {"one chunk sent twice", {{0, "01234"}, {0, "01234"}}, R"({"op":"mesh","blob":"m","seq":2})",
         R"({"error":"blob missing","ok":false,"op":"ack","seq":2})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Linked rig;
        for (const auto& [offset, bytes] : c.chunks) rig.peer.SendChunk("m", 10, offset, bytes);
        rig.peer.SendLine(std::string(c.edit));
        rig.Poll();
        EXPECT_TRUE(rig.server.edits.empty());
        EXPECT_TRUE(rig.server.clients[0].blobs.empty()) << "the partial blob is discarded";
        const std::vector<std::string> lines = rig.peer.Lines();
        if (*c.answer) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], c.answer);
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

TEST(LiveLinkProtocol, ABadHeaderSkipsExactlyItsBytes) {
    const char* headers[] = {
        R"({"op":"blob","id":"m","total":2147483649,"offset":0,"bytes":4})",
        R"({"op":"blob","id":"m","total":10,"offset":8,"bytes":4})",
        R"({"op":"blob","id":"m","total":10,"offset":18446744073709551615,"bytes":4})",
        R"({"op":"blob","id":"","total":10,"offset":0,"bytes":4})",
    };
    for (const char* header : headers) {
        SCOPED_TRACE(header);
        Linked rig;
        rig.peer.Send(std::string(header) + "\n{\"x\"" + "{\"op\":\"after\"}\n");
        rig.Poll();
        EXPECT_TRUE(rig.server.clients[0].blobs.empty());
        ASSERT_EQ(rig.server.messages.size(), 1u);
        EXPECT_EQ(rig.server.messages[0], R"({"op":"after"})");
    }
}

TEST(LiveLinkProtocol, AHeaderWithANewTotalStartsTheBlobAgain) {
    Linked rig;
    rig.peer.SendChunk("m", 10, 0, "01234");
    rig.peer.SendChunk("m", 4, 0, "abcd");
    rig.peer.SendLine(R"({"op":"mesh","blob":"m"})");
    rig.Poll();
    ASSERT_EQ(rig.server.edits.size(), 1u);
    EXPECT_EQ(std::string(rig.server.edits[0].blob->begin(), rig.server.edits[0].blob->end()), "abcd");
}

TEST(LiveLinkProtocol, TheQueueKeepsTheNewestEdits) {
    Linked rig;
    std::string lines;
    for (int i = 0; i < 4097; ++i) lines += json{{"op", "ping"}, {"seq", i}}.dump() + "\n";
    rig.peer.Send(lines);
    rig.Poll();
    ASSERT_EQ(rig.server.edits.size(), 4096u);
    EXPECT_EQ(rig.server.edits.front().message["seq"], 1);
    EXPECT_EQ(rig.server.edits.back().message["seq"], 4096);
    EXPECT_EQ(rig.server.TakeEdits().size(), 4096u);
    EXPECT_TRUE(rig.server.edits.empty());
}

TEST(LiveLinkProtocol, ATransformIsTurnedIntoTheEnginesAxes) {
    const json identity = json::array({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
    // Translation (3, 4, 5) in the tool's axes.
    const json moved = json::array({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 3, 4, 5, 1});
    const glm::mat4 turned = glm::rotate(glm::mat4(1.0f), -glm::half_pi<float>(), glm::vec3(1, 0, 0));
    const struct {
        const char* what;
        bool light;
        json matrix;
        glm::mat4 world;
        int applied;
    } cases[] = {
        {"identity", false, identity, glm::mat4(1.0f), 1},
        {"identity on a light", true, identity, turned, 1},
        {"moved", false, moved, glm::translate(glm::mat4(1.0f), {3, 5, -4}), 1},
        {"fifteen numbers", false, json::array({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0}), glm::scale(glm::mat4(1.0f), glm::vec3(2.0f)), 0},
        {"a text in it", false, json::array({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, "1"}), glm::scale(glm::mat4(1.0f), glm::vec3(2.0f)), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Linked rig;
        Transform start;
        start.scale = glm::vec3(2.0f);
        const entt::entity e = rig.scene.CreateEntity("Cube", start);
        if (c.light) rig.scene.registry.emplace<Light>(e);
        rig.peer.SendLine(json{{"op", "transform"}, {"name", "Cube"}, {"matrix", c.matrix}});
        EXPECT_EQ(rig.Poll(), c.applied);
        const glm::mat4 w = rig.scene.WorldMatrix(e);
        for (int col = 0; col < 4; ++col)
            for (int row = 0; row < 4; ++row) EXPECT_NEAR(w[col][row], c.world[col][row], 1e-5f) << col << "," << row;
    }
}

TEST(LiveLinkProtocol, ATransformMovesTheBodyToo) {
    Linked rig;
    const entt::entity crate = test::AddBoxEntity(rig.scene, "Crate", {0, 1, 0}, glm::vec3(0.5f), BodyMotion::Dynamic);
    rig.scene.UpdateWorldTransforms();
    rig.physics.BuildLevel(rig.scene);
    ASSERT_TRUE(rig.physics.HasBody(crate));
    rig.physics.SetVelocity(crate, {0, 0, 4});
    rig.peer.SendLine(json{{"op", "transform"}, {"name", "Crate"},
                           {"matrix", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 10, 0, 2, 1}}});
    EXPECT_EQ(rig.Poll(), 1);
    glm::vec3 lo, hi;
    ASSERT_TRUE(rig.physics.GetBodyBounds(crate, lo, hi));
    EXPECT_NEAR((lo.x + hi.x) * 0.5f, 10.0f, 1e-3f);
    EXPECT_NEAR((lo.y + hi.y) * 0.5f, 2.0f, 1e-3f);
    EXPECT_NEAR(glm::length(rig.physics.GetVelocity(crate)), 0.0f, 1e-4f);
}

TEST(LiveLinkProtocol, LightEditsSetWhatTheyName) {
    Light start;
    start.kind = LightKind::Spot;
    start.outer_cone = 0.6f;
    start.inner_cone = 0.5f;
    start.range = 7.0f;
    const struct {
        const char* what;
        json edit;
        int applied;
        float outer, inner, range, intensity;
    } cases[] = {
        {"spot_blend alone", {{"spot_blend", 0.5}}, 1, 0.6f, 0.5f, 7.0f, 1.0f},
        {"spot_size with the default blend", {{"spot_size", 1.0}}, 1, 0.5f, 0.425f, 7.0f, 1.0f},
        {"spot_size and spot_blend", {{"spot_size", 1.0}, {"spot_blend", 1.0}}, 1, 0.5f, 0.0f, 7.0f, 1.0f},
        {"range -3", {{"range", -3}}, 1, 0.6f, 0.5f, 0.0f, 1.0f},
        {"energy", {{"energy", 40}}, 1, 0.6f, 0.5f, 7.0f, 40.0f},
        {"energy of the wrong type", {{"energy", "40"}, {"range", 2}}, 0, 0.6f, 0.5f, 7.0f, 1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Linked rig;
        const entt::entity lamp = rig.scene.CreateEntity("Lamp");
        rig.scene.registry.emplace<Light>(lamp, start);
        json edit = c.edit;
        edit["op"] = "light";
        edit["name"] = "Lamp";
        rig.peer.SendLine(edit);
        EXPECT_EQ(rig.Poll(), c.applied);
        const Light& light = rig.scene.registry.get<Light>(lamp);
        EXPECT_NEAR(light.outer_cone, c.outer, 1e-6f);
        EXPECT_NEAR(light.inner_cone, c.inner, 1e-6f);
        EXPECT_FLOAT_EQ(light.range, c.range);
        EXPECT_FLOAT_EQ(light.intensity, c.intensity);
    }
}

TEST(LiveLinkProtocol, VisibleNeedsAMesh) {
    Linked rig;
    rig.scene.registry.emplace<Light>(rig.scene.CreateEntity("Lamp"));
    const entt::entity cube = rig.scene.CreateEntity("Cube");
    rig.scene.registry.emplace<MeshRenderer>(cube);
    rig.peer.SendLine(R"({"op":"visible","name":"Lamp","value":false})");
    rig.peer.SendLine(R"({"op":"visible","name":"Nobody","value":false})");
    EXPECT_EQ(rig.Poll(), 0);
    rig.peer.SendLine(R"({"op":"visible","name":"Cube","value":false})");
    EXPECT_EQ(rig.Poll(), 1);
    EXPECT_FALSE(rig.scene.registry.get<MeshRenderer>(cube).visible);
}

TEST(LiveLinkProtocol, AQueuedEditWithAKeyOfTheWrongTypeIsAnsweredAtOnce) {
    Linked rig;
    rig.peer.SendLine(R"({"op":"mesh","blob":5,"seq":3})");
    rig.peer.SendLine(R"({"op":7,"seq":4})");
    rig.Poll();
    EXPECT_TRUE(rig.server.edits.empty());
    const std::vector<std::string> lines = rig.peer.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], R"({"error":"a key has the wrong type: blob","ok":false,"op":"ack","seq":3,"what":"mesh"})");
}

TEST(LiveLinkProtocol, OtherMessagesAreKeptUpTo256) {
    Linked rig;
    std::string lines;
    for (int i = 0; i < 300; ++i) lines += json{{"op", "pose"}, {"n", i}}.dump() + "\n";
    lines += "not json\n[1,2]\n";
    rig.peer.Send(lines);
    rig.Poll();
    EXPECT_EQ(rig.server.messages.size(), 256u);
}

TEST(LiveLinkProtocol, ManyBlobsAtOnceCloseTheConnection) {
    Linked rig;
    std::string headers;
    for (int i = 0; i <= 64; ++i)
        headers += json{{"op", "blob"}, {"id", "b" + std::to_string(i)}, {"total", 4}, {"offset", 0}, {"bytes", 0}}.dump() + "\n";
    rig.peer.Send(headers);
    rig.Poll();
    EXPECT_EQ(rig.server.ClientCount(), 0u);
}

TEST(LiveLinkProtocol, BlobsPastFourGibibytesCloseTheConnection) {
    Linked rig;
    // Announced, not sent: their pages stay untouched.
    for (const char* id : {"a", "b"})
        rig.peer.SendLine(json{{"op", "blob"}, {"id", id}, {"total", 2147483648ull}, {"offset", 0}, {"bytes", 0}});
    rig.Poll();
    ASSERT_EQ(rig.server.ClientCount(), 1u) << "4 GiB in all may be held";
    rig.peer.SendLine(json{{"op", "blob"}, {"id", "c"}, {"total", 1}, {"offset", 0}, {"bytes", 0}});
    rig.Poll();
    EXPECT_EQ(rig.server.ClientCount(), 0u);
}

TEST(LiveLinkProtocol, AHundredMegabyteLineIsReadOverTwoFrames) {
    Linked rig;
    const std::string line = json{{"op", "big"}, {"pad", std::string(100u << 20, 'p')}}.dump();
    std::thread sender([&] { rig.peer.Send(line + "\n"); });
    int frames = 0;
    while (rig.server.messages.empty() && frames < 5000) {
        rig.Poll();
        ++frames;
        if (rig.server.messages.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sender.join();
    ASSERT_EQ(rig.server.messages.size(), 1u);
    EXPECT_EQ(rig.server.messages[0].size(), line.size());
    EXPECT_GE(frames, 2);
    EXPECT_EQ(rig.server.ClientCount(), 1u);
}

} // namespace
} // namespace kx
