// The live link's wire protocol: blob chunks, queued edits, direct edits and kept messages.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <glm/gtc/matrix_transform.hpp>

#include "../scene/BoxEntity.h"
#include "LivePeer.h"
#include "devtools/LiveJson.h"
#include "scene/Components.h"

namespace kx {
namespace {

using nlohmann::json;
using test::LiveLinkRig;
using test::LivePeer;

// Counts matches that don't overlap, since each search resumes past the whole match: "aa" is found
// once in "aaa". `what` mustn't be empty, as the search would then stay in place and the loop
// wouldn't end.
std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// A rig with one connected peer whose greeting is already read, so that what `Lines` returns later
// is answers alone. The base class is constructed first, which is why `port` is ready for the
// peer.
struct Linked : LiveLinkRig {
    Linked() : peer(port) {
        Poll();
        peer.Lines();  // the greeting
    }
    LivePeer peer;
};

TEST(LiveLinkProtocol, ChunksOutOfOrderMakeOneBlob) {
    // Also connects and drains the greeting, so the chunks below are the first thing the server
    // reads from this peer.
    Linked rig;
    // The second half goes first, so the bytes have to be placed by their offset; appended as they
    // came, they would read 5678901234.
    rig.peer.SendChunk("m", 10, 5, "56789");
    rig.peer.SendChunk("m", 10, 0, "01234");
    rig.peer.SendLine(R"({"op":"mesh","blob":"m","seq":1})");
    rig.Poll();
    ASSERT_EQ(rig.server.edits.size(), 1u);
    ASSERT_NE(rig.server.edits[0].blob, nullptr);
    EXPECT_EQ(std::string(rig.server.edits[0].blob->begin(), rig.server.edits[0].blob->end()), "0123456789");
    // Counts the bytes received, which here equals the blob's size since no byte came twice.
    EXPECT_EQ(rig.server.BlobBytes(), 10u);
    EXPECT_TRUE(rig.server.clients[0].blobs.empty()) << "the edit took the blob";
}

TEST(LiveLinkProtocol, BlobBytesArrivingOverManyPollsAreStoredWhole) {
    // Large enough for storage of its own; its header handled first, then its bytes in pieces
    // with a poll after each, the last piece followed by the edit in the same send.
    Linked rig;
    std::string bytes(3u << 20, '\0');
    // The value depends on the place within 256 bytes and on the 4096-byte block, so a piece
    // stored one such block off, or a single byte off, compares unequal.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + i / 4096);
    rig.peer.SendLine(json{{"op", "blob"}, {"id", "m"}, {"total", bytes.size()}, {"offset", 0}, {"bytes", bytes.size()}});
    rig.Poll();
    const std::size_t piece = 700001;
    std::size_t at = 0;
    // With 3145728 bytes and pieces of 700001 the loop sends four, up to 2800004. The remaining
    // 345724 go out below, joined to the edit's line, so the server has to find where the raw
    // bytes end and text begins again.
    for (; at + piece < bytes.size(); at += piece) {
        rig.peer.Send(bytes.substr(at, piece));
        rig.Poll();
    }
    rig.peer.Send(bytes.substr(at) + R"({"op":"mesh","blob":"m","seq":1})" "\n");
    // What was sent may not have arrived by the next poll, so a few more are allowed; the bound
    // turns a blob that never completes into a failed check instead of a hang.
    for (int i = 0; i < 100 && rig.server.edits.empty(); ++i) rig.Poll();
    ASSERT_EQ(rig.server.edits.size(), 1u);
    ASSERT_NE(rig.server.edits[0].blob, nullptr);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 3 MiB texts on a mismatch.
    EXPECT_TRUE(std::string(rig.server.edits[0].blob->begin(), rig.server.edits[0].blob->end()) == bytes);
    EXPECT_EQ(rig.server.BlobBytes(), bytes.size());
}

// The reader thread takes a blob far larger than the kernel holds while no frame polls, so the
// tool's send ends between frames. Its raw bytes stored in place, the next poll takes the whole
// blob; a header longer than the reader follows leaves the bytes for the frame to copy, at most
// 64 MiB of them a poll, in order.
TEST(LiveLinkProtocol, ABlobComesBetweenFramesAndEachPollTakesItsShare) {
    // 96 MiB is more than the share of one poll, so the two cases can be told apart by how much a
    // single poll adds.
    std::string bytes(96u << 20, '\0');
    // Marks one byte in 4093. That step doesn't divide a power of two, so the marks fall at
    // different places within pages and chunks and show a block that was misplaced.
    for (std::size_t i = 0; i < bytes.size(); i += 4093) bytes[i] = static_cast<char>(i / 4093);
    const struct {
        const char* what;
        // Added to the JSON as spaces, 100 KiB of them, which makes the header too long for the
        // reader to follow without changing what it says.
        std::size_t pad;  // of the header line
        bool placed;
    } cases[] = {{"placed", 0, true}, {"a long header", 100u << 10, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Linked rig;
        // Atomic because the tool's thread writes it while this thread reads it in the waiting
        // loop.
        std::atomic<bool> sent{false};
        // Send blocks while the socket is full. On a thread of its own it can be watched from
        // here, with no poll running to help it along.
        std::thread tool([&] {
            rig.peer.SendLine(json{{"op", "blob"}, {"id", "m"}, {"total", bytes.size()}, {"offset", 0},
                                   {"bytes", bytes.size()}, {"pad", std::string(c.pad, ' ')}});
            rig.peer.Send(bytes);
            rig.peer.SendLine(R"({"op":"mesh","blob":"m","seq":1})");
            sent = true;
        });
        // Waits up to ten seconds for the send to end, and polls nothing meanwhile.
        for (int i = 0; i < 1000 && !sent; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Has to be read before the first poll: polling drains the socket too, and `sent` would
        // then turn true even if the tool had been kept waiting for a frame.
        const bool sentWithoutPolls = sent;
        uint64_t most = 0, before = 0;
        for (int polls = 0; polls < 1000 && rig.server.edits.empty(); ++polls) {
            rig.PollOnce();
            // The largest growth of the received count in any one poll. Bytes stored by the reader
            // thread are counted when a poll takes them, which is what makes the two cases differ.
            most = std::max(most, rig.server.BlobBytes() - before);
            before = rig.server.BlobBytes();
        }
        // Joined before the ASSERT lines below, which may leave the function; a thread still
        // joinable at that point would end the program.
        tool.join();
        EXPECT_TRUE(sentWithoutPolls) << "the tool waited for the frame";
        if (c.placed) {
            EXPECT_GT(most, LiveLinkServer::kMaxReadPerPoll) << "the bytes in place are taken at once";
        } else {
            EXPECT_LE(most, LiveLinkServer::kMaxReadPerPoll);
        }
        ASSERT_EQ(rig.server.edits.size(), 1u);
        ASSERT_NE(rig.server.edits[0].blob, nullptr);
        EXPECT_TRUE(std::string(rig.server.edits[0].blob->begin(), rig.server.edits[0].blob->end()) == bytes);
    }
}

// Chunks of two blobs under one id with lines between them, a chunk sent twice, the whole sent
// at once or cut anywhere with a poll after each cut: each edit gets its blob as it was when the
// edit came, the lines are handled in their order, and a blob an edit took is never written again.
TEST(LiveLinkProtocol, ChunksAndTheLinesAroundThemArriveInOrderHoweverTheyAreCut) {
    const std::size_t chunk = 1u << 20;
    auto blob = [&](char seed) {
        std::string b(3 * chunk, '\0');
        // The seed shifts each byte, so the two blobs differ at every place and a byte left over
        // from the other one is noticed.
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(seed + i * 7 + i / 9973);
        return b;
    };
    const std::string first = blob('a'), second = blob('q');
    // Both blobs use the id "m" and the same total, so the server can tell them apart just by the
    // edit that took the first one.
    auto header = [&](std::size_t offset, std::size_t size) {
        return json{{"op", "blob"}, {"id", "m"}, {"total", 3 * chunk}, {"offset", offset}, {"bytes", size}}.dump() + "\n";
    };
    std::string wire;
    // Two of the three chunks, then a ping while the blob is still incomplete. The ping must be
    // queued at once and not held until the blob is whole.
    wire += header(0, chunk) + first.substr(0, chunk) + header(chunk, chunk) + first.substr(chunk, chunk);
    wire += R"({"op":"ping","seq":1})" "\n";
    wire += header(2 * chunk, chunk) + first.substr(2 * chunk);
    // Unlike the pings and mesh edits, a transform is applied during the poll and isn't queued. It
    // stands here as the one line that raises the count Poll returns.
    wire += R"({"op":"transform","name":"Cube","matrix":[1,0,0,0,0,1,0,0,0,0,1,0,3,4,5,1]})" "\n";
    // Takes the complete first blob out of the connection, so the next header under the same id
    // begins a new one.
    wire += R"({"op":"mesh","blob":"m","seq":2})" "\n";
    // Covers the first two thirds of the new blob with bytes that must all be gone in the end,
    // since the chunk that follows spans the whole.
    wire += header(0, 2 * chunk) + std::string(2 * chunk, 'z');  // overwritten by the chunk after
    wire += header(0, 3 * chunk) + second;
    wire += R"({"op":"mesh","blob":"m","seq":3})" "\n";
    // The whole wire at once, large pieces, and about two thousand small ones. Neither smaller
    // size divides a chunk, so the cuts fall at changing places, within raw bytes and across chunk
    // borders.
    for (const std::size_t cut : {wire.size(), std::size_t(700001), std::size_t(4099)}) {
        SCOPED_TRACE(cut);
        Linked rig;
        rig.scene.CreateEntity("Cube");
        int applied = 0;
        for (std::size_t at = 0; at < wire.size(); at += cut) {
            rig.peer.Send(wire.substr(at, cut));
            applied += rig.Poll();
        }
        // Gives bytes still on their way a chance to arrive, and keeps adding up, since the
        // transform may be applied in one of these polls.
        for (int i = 0; i < 100 && rig.server.edits.size() < 3; ++i) applied += rig.Poll();
        EXPECT_EQ(applied, 1);
        ASSERT_EQ(rig.server.edits.size(), 3u);
        EXPECT_EQ(rig.server.edits[0].message["seq"], 1);
        EXPECT_EQ(rig.server.edits[1].message["seq"], 2);
        EXPECT_EQ(rig.server.edits[2].message["seq"], 3);
        ASSERT_NE(rig.server.edits[1].blob, nullptr);
        ASSERT_NE(rig.server.edits[2].blob, nullptr);
        // Checked after the second blob has come in under the same id: had the server gone on
        // writing into the storage this edit holds, it would now show the later bytes.
        EXPECT_TRUE(std::string(rig.server.edits[1].blob->begin(), rig.server.edits[1].blob->end()) == first);
        EXPECT_TRUE(std::string(rig.server.edits[2].blob->begin(), rig.server.edits[2].blob->end()) == second);
        // Bytes received, not bytes kept: 3 chunks of the first blob, 2 that were overwritten and
        // 3 of the second.
        EXPECT_EQ(rig.server.BlobBytes(), 8 * chunk);
    }
}

// A connection that closes halfway through a blob goes with what came of it; the edits queued
// before stay, and the next connection starts clean.
TEST(LiveLinkProtocol, AConnectionClosedMidBlobGoesWithItsPartOfTheBlob) {
    Linked rig;
    rig.peer.SendLine(R"({"op":"delete","objects":["Crate"],"seq":1})");
    rig.peer.SendLine(json{{"op", "blob"}, {"id", "m"}, {"total", 1u << 20}, {"offset", 0}, {"bytes", 1u << 20}});
    // Less than a third of the announced 1 MiB, so the server is still expecting raw bytes when
    // the connection closes.
    rig.peer.Send(std::string(300000, 'h'));
    rig.peer.Close();
    // The close is noticed while polling, possibly some polls later, and the client is dropped
    // then.
    for (int i = 0; i < 100 && rig.server.ClientCount() > 0; ++i) rig.Poll();
    EXPECT_EQ(rig.server.ClientCount(), 0u);
    // The count belongs to the server, so it survives the connection whose bytes it counted.
    EXPECT_EQ(rig.server.BlobBytes(), 300000u);
    ASSERT_EQ(rig.server.edits.size(), 1u);
    EXPECT_EQ(rig.server.edits[0].message["op"], "delete");
    LivePeer next(rig.port);
    // Were the server still expecting raw bytes from the connection before, this line would be
    // swallowed as part of the blob. Queued, it makes two edits with the earlier delete.
    next.SendLine(R"({"op":"ping","seq":2})");
    rig.Poll();
    ASSERT_EQ(rig.server.ClientCount(), 1u);
    EXPECT_TRUE(rig.server.clients[0].blobs.empty());
    EXPECT_EQ(rig.server.edits.size(), 2u);
}

// An edit naming a blob that isn't whole is dropped, not kept waiting for the rest. The sender
// hears of it through `seq`; without one there is nothing to match an answer to, so none is sent.
TEST(LiveLinkProtocol, AnIncompleteBlobIsAnsweredOnlyWhenTheEditHasASeq) {
    const struct {
        const char* what;
        // Each chunk is an offset and its bytes, sent in this order before the edit.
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
        // In the case of the repeated chunk ten bytes arrive for a blob of ten, yet 5 to 9 were
        // not among them. Completeness therefore has to follow which places are filled, not the
        // sum of the sizes.
        for (const auto& [offset, bytes] : c.chunks) rig.peer.SendChunk("m", 10, offset, bytes);
        rig.peer.SendLine(std::string(c.edit));
        rig.Poll();
        EXPECT_TRUE(rig.server.edits.empty());
        EXPECT_TRUE(rig.server.clients[0].blobs.empty()) << "the partial blob is discarded";
        const std::vector<std::string> lines = rig.peer.Lines();
        if (*c.answer) {
            ASSERT_EQ(lines.size(), 1u);
            // Compared as whole text, which works because nlohmann's json writes an object's keys
            // in alphabetical order.
            EXPECT_EQ(lines[0], c.answer);
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

// A refused header still announces how many raw bytes follow, and those have to be passed over
// exactly, or the connection would lose its place between bytes and lines.
TEST(LiveLinkProtocol, ABadHeaderSkipsExactlyItsBytes) {
    // In turn: a total of 2^31 + 1; a chunk ending at 12 in a blob of 10; an offset whose sum with
    // the size wraps around 64 bits to 3, so a plain test of the sum against the total would let
    // it pass; and an empty id.
    const char* headers[] = {
        R"({"op":"blob","id":"m","total":2147483649,"offset":0,"bytes":4})",
        R"({"op":"blob","id":"m","total":10,"offset":8,"bytes":4})",
        R"({"op":"blob","id":"m","total":10,"offset":18446744073709551615,"bytes":4})",
        R"({"op":"blob","id":"","total":10,"offset":0,"bytes":4})",
    };
    for (const char* header : headers) {
        SCOPED_TRACE(header);
        Linked rig;
        rig.server.keep_messages = true;  // as the viewer does: the line after shows
        // The four raw bytes are `{"x"`, which look like the start of a line. Skip one too few or
        // too many and the line after them no longer parses, so the message checked below wouldn't
        // be kept.
        rig.peer.Send(std::string(header) + "\n{\"x\"" + "{\"op\":\"after\"}\n");
        rig.Poll();
        EXPECT_TRUE(rig.server.clients[0].blobs.empty());
        ASSERT_EQ(rig.server.messages.size(), 1u);
        EXPECT_EQ(rig.server.messages[0], R"({"op":"after"})");
    }
}

// A different total means a different blob: the five bytes held for the blob of 10 are discarded
// and the new one is complete with its four.
TEST(LiveLinkProtocol, AHeaderWithANewTotalStartsTheBlobAgain) {
    Linked rig;
    rig.peer.SendChunk("m", 10, 0, "01234");
    rig.peer.SendChunk("m", 4, 0, "abcd");
    rig.peer.SendLine(R"({"op":"mesh","blob":"m"})");
    rig.Poll();
    ASSERT_EQ(rig.server.edits.size(), 1u);
    EXPECT_EQ(std::string(rig.server.edits[0].blob->begin(), rig.server.edits[0].blob->end()), "abcd");
}

// One ping more than the queue holds, numbered 0 to 4096. The oldest makes way, so the front is 1
// and the latest is kept. TakeEdits hands all of them over and leaves the queue empty.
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

// The tool's (x, y, z) becomes (x, z, -y), so (3, 4, 5) ends at (3, 5, -4). The matrix comes
// column by column, with the translation in its elements 12 to 14.
TEST(LiveLinkProtocol, ATransformIsTurnedIntoTheEnginesAxes) {
    const json identity = json::array({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
    // Translation (3, 4, 5) in the tool's axes.
    const json moved = json::array({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 3, 4, 5, 1});
    // The quarter turn about x that leads from the tool's axes to the engine's. For most objects
    // it cancels out in an identity matrix; a light keeps it in its rotation, so even the identity
    // leaves it turned.
    const glm::mat4 turned = glm::rotate(glm::mat4(1.0f), -glm::half_pi<float>(), glm::vec3(1, 0, 0));
    const struct {
        const char* what;
        bool light;
        json matrix;
        glm::mat4 world;
        // What Poll returns: 1 when the edit was applied, 0 when it was refused as a whole.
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
        // Starts at twice the size so that a refused matrix can be told from an applied identity:
        // the refused cases expect the scale of 2 to remain, and the applied ones expect it
        // replaced.
        start.scale = glm::vec3(2.0f);
        const entt::entity e = rig.scene.CreateEntity("Cube", start);
        if (c.light) rig.scene.registry.emplace<Light>(e);
        rig.peer.SendLine(json{{"op", "transform"}, {"name", "Cube"}, {"matrix", c.matrix}});
        EXPECT_EQ(rig.Poll(), c.applied);
        // Read without an explicit update of the world transforms, so the edit has to show in the
        // world matrix right after the poll.
        const glm::mat4 w = rig.scene.WorldMatrix(e);
        for (int col = 0; col < 4; ++col)
            for (int row = 0; row < 4; ++row) EXPECT_NEAR(w[col][row], c.world[col][row], 1e-5f) << col << "," << row;
    }
}

// The scene and the physics each hold a position. If the edit changed the entity alone, the
// dynamic body would stay behind and could pull the crate back to where it was.
TEST(LiveLinkProtocol, ATransformMovesTheBodyToo) {
    Linked rig;
    const entt::entity crate = test::AddBoxEntity(rig.scene, "Crate", {0, 1, 0}, glm::vec3(0.5f), BodyMotion::Dynamic);
    rig.scene.UpdateWorldTransforms();
    // The body is built from the updated world transform, so the update has to come first.
    rig.physics.BuildLevel(rig.scene);
    ASSERT_TRUE(rig.physics.HasBody(crate));
    // Gives the crate a speed so that the zero checked at the end is the edit's doing: a body put
    // in a new place doesn't carry its old motion along.
    rig.physics.SetVelocity(crate, {0, 0, 4});
    rig.peer.SendLine(json{{"op", "transform"}, {"name", "Crate"},
                           {"matrix", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 10, 0, 2, 1}}});
    EXPECT_EQ(rig.Poll(), 1);
    glm::vec3 lo, hi;
    ASSERT_TRUE(rig.physics.GetBodyBounds(crate, lo, hi));
    // The middle of the body's bounds is its position. The tool's (10, 0, 2) becomes (10, 2, 0) in
    // the engine's axes.
    EXPECT_NEAR((lo.x + hi.x) * 0.5f, 10.0f, 1e-3f);
    EXPECT_NEAR((lo.y + hi.y) * 0.5f, 2.0f, 1e-3f);
    EXPECT_NEAR(glm::length(rig.physics.GetVelocity(crate)), 0.0f, 1e-4f);
}

// `spot_size` is the full angle, so 1.0 gives an outer cone of 0.5. The inner cone is the outer
// one times (1 - blend): 0.5 * 0.85 = 0.425 with the default blend, and 0 with a blend of 1. A
// blend without a size leaves both cones alone, and a range of -3 becomes 0.
TEST(LiveLinkProtocol, LightEditsSetWhatTheyName) {
    // Cones and range that differ from what the edits would set, so a value that was left alone
    // can be recognised. The intensity keeps its default, which the table expects to be 1.
    Light start;
    start.kind = LightKind::Spot;
    start.outer_cone = 0.6f;
    start.inner_cone = 0.5f;
    start.range = 7.0f;
    const struct {
        const char* what;
        json edit;
        // An edit with `energy` as a text counts 0, and its valid `range` of 2 isn't applied
        // either: the range stays 7. The edit goes through whole or not at all.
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
        // A copy, because the table is const; the op and the name are the same for each case and
        // are added here.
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

// A number too large for a float, or NaN, drops the whole edit with a warning naming the object
// and the key: nothing of it reaches the scene or the body.
TEST(LiveLinkProtocol, NumbersThatArentFiniteFloatsDropTheirEdit) {
    // Finite as the double that the JSON parser reads, but far past a float's largest value of
    // about 3.4e38, so converting it would give an infinite translation. The 3.5e38 below is just
    // past that limit and sits in the scale.
    json huge = json::array({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1e308, 4, 5, 1});
    json past = json::array({3.5e38, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
    const struct {
        const char* what;
        // The energy case carries a valid `range` as well, which must not be set. In the last case
        // both numbers fit a float, but the inner cone made from them, 1.5e38 * (1 - 1e38),
        // doesn't, so results need the check as much as the input does.
        json edit;
        const char* warning;
    } cases[] = {
        {"a matrix with 1e308", {{"op", "transform"}, {"name", "Crate"}, {"matrix", huge}},
         "the transform edit of Crate has a matrix that isn't a finite number"},
        {"a scale past a float's largest", {{"op", "transform"}, {"name", "Crate"}, {"matrix", past}},
         "the transform edit of Crate has a matrix that isn't a finite number"},
        {"energy 1e39", {{"op", "light"}, {"name", "Crate"}, {"energy", 1e39}, {"range", 2}},
         "the light edit of Crate has a energy that isn't a finite number"},
        {"a colour of -1e300", {{"op", "light"}, {"name", "Crate"}, {"color", {1, -1e300, 1}}},
         "the light edit of Crate has a color that isn't a finite number"},
        {"a spot blend of 1e38", {{"op", "light"}, {"name", "Crate"}, {"spot_size", 3e38}, {"spot_blend", 1e38}},
         "the light edit of Crate has a spot_blend that isn't a finite number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Linked rig;
        const entt::entity crate = test::AddBoxEntity(rig.scene, "Crate", {0, 1, 0}, glm::vec3(0.5f), BodyMotion::Dynamic);
        // The crate has both a body and a light, so one object can take the transform edits and
        // the light edits.
        rig.scene.registry.emplace<Light>(crate);
        // A copy, not a reference, since a reference would show the edited values and compare
        // equal to itself.
        const Light before = rig.scene.registry.get<Light>(crate);
        rig.scene.UpdateWorldTransforms();
        rig.physics.BuildLevel(rig.scene);
        ::testing::internal::CaptureStderr();
        rig.peer.SendLine(c.edit);
        EXPECT_EQ(rig.Poll(), 0);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(Count(log, c.warning), 1u) << log;
        // Brings the world matrix up to date first, so a local transform that the edit had changed
        // would show in the position below.
        rig.scene.UpdateWorldTransforms();
        const glm::vec3 at = glm::vec3(rig.scene.WorldMatrix(crate)[3]);
        EXPECT_EQ(at, glm::vec3(0, 1, 0));
        glm::vec3 lo, hi;
        ASSERT_TRUE(rig.physics.GetBodyBounds(crate, lo, hi));
        EXPECT_NEAR((lo.y + hi.y) * 0.5f, 1.0f, 1e-3f) << "the body stays";
        const Light& light = rig.scene.registry.get<Light>(crate);
        EXPECT_EQ(light.intensity, before.intensity);
        EXPECT_EQ(light.range, before.range);
        EXPECT_EQ(light.color, before.color);
        EXPECT_EQ(light.inner_cone, before.inner_cone);
    }
}

// The edit sets a flag on the mesh component. An object without one, like the lamp, and a name
// that no object has are both passed over, counted as 0 and without harm to the connection.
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

// The first line has a usable op, so the answer can say `what` failed and which key was wrong. The
// second has an op that isn't a text; it can't be recognised as an edit and gets no answer, even
// with a `seq`.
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

// A line nested past the network's limit is refused before it is parsed, whatever it is; an
// answer copies `seq` back only when it is a number or a short text.
TEST(LiveLinkProtocol, DeepLinesAreRefusedAndOnlySmallSeqsAreEchoed) {
    Linked rig;
    // 200000 levels would exhaust the stack of anything that walks them recursively, which is why
    // the depth has to be measured on the raw text, ahead of the parser.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    ::testing::internal::CaptureStderr();
    rig.peer.SendLine(R"({"op":"ping","seq":)" + deep + "}");
    rig.peer.SendLine(R"({"op":"mesh","blob":"none","seq":)" + deep + "}");
    // 60 arrays within the line's own object make 61 levels, below the limit of 64. The line is
    // parsed and handled, but its `seq` is neither a number nor a text and isn't copied back.
    const std::string sixty = std::string(60, '[') + std::string(60, ']');
    // One character past the longest text that is echoed; the one below has exactly that length
    // and does come back.
    const std::string longText = "\"" + std::string(livejson::kMaxEchoedText + 1, 's') + "\"";
    const std::string shortText = "\"" + std::string(livejson::kMaxEchoedText, 's') + "\"";
    for (const std::string& seq : {std::string("7"), std::string("2.5"), sixty, longText, shortText, std::string("{}")})
        rig.peer.SendLine(R"({"op":"mesh","blob":"none","seq":)" + seq + "}");
    rig.Poll();
    const std::string log = ::testing::internal::GetCapturedStderr();
    // One warning for each deep line, the ping as well as the mesh edit. Just the start of the log
    // goes into the failure message, as the lines themselves are huge.
    EXPECT_EQ(Count(log, "Live link: a line nested deeper than 64 levels - dropped"), 2u) << log.substr(0, 2000);
    EXPECT_EQ(rig.server.ClientCount(), 1u) << "the connection goes on";
    EXPECT_TRUE(rig.server.edits.empty());
    const std::vector<std::string> lines = rig.peer.Lines();
    ASSERT_EQ(lines.size(), 6u) << "the deep ones unanswered, each other one answered";
    // The closing brace is left off so that each check can add either a `seq` or the end of the
    // object.
    const std::string missing = R"({"error":"blob missing","ok":false,"op":"ack")";
    EXPECT_EQ(lines[0], missing + R"(,"seq":7})");
    EXPECT_EQ(lines[1], missing + R"(,"seq":2.5})");
    EXPECT_EQ(lines[2], missing + "}");
    EXPECT_EQ(lines[3], missing + "}");
    EXPECT_EQ(lines[4], missing + R"(,"seq":)" + shortText + "}");
    EXPECT_EQ(lines[5], missing + "}");
}

// Each Poll handles the first line and then lines while neither 2 ms nor 1 MiB of them have
// gone; the rest waits for the next Poll, in order, and every line is handled in the end.
TEST(LiveLinkProtocol, AFloodOfLinesIsHandledAFramesBudgetAtATime) {
    Linked rig;
    const entt::entity cube = rig.scene.CreateEntity("Cube");
    const std::string line = json{{"op", "transform"}, {"name", "Cube"},
                                  {"matrix", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}}}.dump() + "\n";
    // As many equal lines as fit in three times the bytes one poll handles, so the flood can't be
    // done in fewer than three polls.
    const int count = static_cast<int>((3 * LiveLinkServer::kPollLineBytes) / line.size());
    std::string flood;
    for (int i = 0; i < count; ++i) flood += line;
    // The one line that moves the cube elsewhere, to x = 7; the others all put it at 0. Were the
    // lines handled out of order, a later 0 would overwrite it.
    flood += json{{"op", "transform"}, {"name", "Cube"},
                  {"matrix", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 7, 0, 0, 1}}}.dump() + "\n";
    // Sent from a second thread because the flood may be more than the socket holds, and Send
    // would then wait for the polls made below.
    std::thread sender([&] { rig.peer.Send(flood); });
    // The bytes are checked before each line, so the line that crosses the limit is still handled;
    // hence one more than fit whole. The time limit can make a poll stop earlier, so this is an
    // upper bound.
    const int perPoll = static_cast<int>(LiveLinkServer::kPollLineBytes / line.size()) + 1;
    int applied = 0, polls = 0;
    // Ends when every line is applied, or after a number of polls that is far more than needed, so
    // a lost line fails the test instead of hanging it.
    while (applied < count + 1 && polls < 100000) {
        const int now = rig.PollOnce();
        EXPECT_LE(now, perPoll);
        applied += now;
        ++polls;
    }
    sender.join();
    EXPECT_EQ(applied, count + 1);
    EXPECT_GE(polls, 3);
    rig.scene.UpdateWorldTransforms();
    EXPECT_NEAR(rig.scene.WorldMatrix(cube)[3].x, 7.0f, 1e-5f) << "the last line came last";
}

// 300 messages of an op the server doesn't handle itself, of which 256 are kept. The last two
// lines, one that isn't JSON and one that isn't an object, must not upset the connection or add to
// the count.
TEST(LiveLinkProtocol, TheViewerKeepsOtherMessagesUpTo256) {
    Linked rig;
    rig.server.keep_messages = true;
    std::string lines;
    for (int i = 0; i < 300; ++i) lines += json{{"op", "pose"}, {"n", i}}.dump() + "\n";
    lines += "not json\n[1,2]\n";
    rig.peer.Send(lines);
    rig.Poll();
    EXPECT_EQ(rig.server.messages.size(), 256u);
}

// Only the viewer takes the lines of other ops: a game run keeps none, and the viewer no more
// than its bytes; taking them makes room again.
TEST(LiveLinkProtocol, OtherMessagesAreKeptOnlyForTheViewerAndWithinTheirBytes) {
    // The pad alone is a third of the limit and the JSON around it adds a few bytes, so two such
    // lines fit and a third just passes it. The short line after them fits again, which shows that
    // one refused message doesn't stop later ones.
    const std::string big = json{{"op", "pose"}, {"pad", std::string(LiveLinkServer::kMaxMessageBytes / 3, 'p')}}.dump();
    const std::string lines = big + "\n" + big + "\n" + big + "\n" + R"({"op":"pose"})" "\n";
    // Sent from threads of their own: more than the socket holds before the server reads.
    const auto sendAndPoll = [](Linked& rig, const std::string& bytes) {
        std::atomic<bool> sent{false};
        std::thread sender([&] {
            rig.peer.Send(bytes);
            sent = true;
        });
        while (!sent) rig.Poll();
        sender.join();
        // The sender being done doesn't mean that its lines were handled: some may still wait in
        // the client's input for a later poll, so polling goes on until that is empty.
        for (int i = 0; i < 100 && !rig.server.clients[0].input.empty(); ++i) rig.Poll();
        rig.Poll();
    };
    Linked game;
    // `keep_messages` is left as it is by default here, which is how a game run has it. The byte
    // count must stay 0 as well, since nothing was stored.
    sendAndPoll(game, lines);
    EXPECT_TRUE(game.server.messages.empty());
    EXPECT_EQ(game.server.message_bytes, 0u);

    Linked viewer;
    viewer.server.keep_messages = true;
    sendAndPoll(viewer, lines);
    ASSERT_EQ(viewer.server.messages.size(), 3u) << "the third big line passes the bytes kept";
    EXPECT_EQ(viewer.server.messages[2], R"({"op":"pose"})");
    // Called for its effect: taking the messages also gives back their bytes, so a big line fits
    // once more.
    viewer.server.TakeMessages();
    sendAndPoll(viewer, big + "\n");
    EXPECT_EQ(viewer.server.messages.size(), 1u);
}

// Each blob announced, or with a byte sent that the reader stores in place.
TEST(LiveLinkProtocol, ManyBlobsAtOnceCloseTheConnection) {
    for (const std::string sent : {"", "x"}) {
        SCOPED_TRACE(sent.size());
        Linked rig;
        std::string headers;
        // Runs to 64 inclusive, so 65 ids are opened on one connection. Each blob has a total of 4
        // and gets at most one byte, so none is completed and all of them are held at once.
        for (int i = 0; i <= 64; ++i)
            headers += json{{"op", "blob"}, {"id", "b" + std::to_string(i)}, {"total", 4}, {"offset", 0}, {"bytes", sent.size()}}.dump() + "\n" + sent;
        rig.peer.Send(headers);
        rig.Poll();
        EXPECT_EQ(rig.server.ClientCount(), 0u);
    }
}

// The blobs of every connection, and those edits took, share one cap: the largest blob. Each
// blob announced (its pages untouched), or with a byte sent that the reader stores in place.
TEST(LiveLinkProtocol, BlobsPastTheirTotalOverAllConnectionsCloseTheConnectionThatPassesIt) {
    for (const std::string sent : {"", "x"}) {
        SCOPED_TRACE(sent.size());
        Linked rig;
        LivePeer second(rig.port);
        // Lets the server accept the second peer before either sends, so the first one keeps the
        // id 1 that is checked further down.
        rig.Poll();
        auto header = [&](const char* id, uint64_t total) {
            return json{{"op", "blob"}, {"id", id}, {"total", total}, {"offset", 0}, {"bytes", sent.size()}}.dump() + "\n" + sent;
        };
        // In quarters the sums stay exact: one for each peer's blob and two for the one held
        // outside make up the whole cap.
        const uint64_t quarter = LiveLinkServer::kMaxBlobBytesInAll / 4;
        // Made by the test and attached to no connection, yet it counts, because the cap goes by
        // the blob storage alive and not by what the server lists.
        auto taken = std::make_shared<BlobBytes>(2 * quarter);  // as a queued edit or a preparation holds one
        rig.peer.Send(header("a", quarter));
        second.Send(header("b", quarter));
        rig.Poll();
        ASSERT_EQ(rig.server.ClientCount(), 2u) << "the cap itself may be held";
        // A single byte beyond the full cap. What counts is the announced total, not the bytes
        // that have come, so a header is enough to pass it.
        second.Send(header("c", 1));
        rig.Poll();
        ASSERT_EQ(rig.server.ClientCount(), 1u);
        EXPECT_EQ(rig.server.clients[0].id, 1) << "the connection past the cap goes, the other stays";
        taken.reset();  // the edit's blob went, and the closed connection's: there is room again
        // Freed by now are the two quarters of `taken` and the one of the closed connection. Blob
        // "a" still holds a quarter, and with these two more the sum is three quarters of the cap.
        rig.peer.Send(header("d", 2 * quarter));
        rig.Poll();
        EXPECT_EQ(rig.server.ClientCount(), 1u);
    }
}

// A line is handled once its newline comes, however many frames its bytes take.
TEST(LiveLinkProtocol, AHundredMegabyteLineIsReadOverFramesAndHandledWhenItsNewlineComes) {
    Linked rig;
    rig.scene.CreateEntity("Cube");
    // The object is whole JSON of over 100 MiB, nearly all of it in a key that the transform
    // doesn't use, so its size alone is what's tested.
    const std::string line = json{{"op", "transform"}, {"name", "Cube"},
                                  {"matrix", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 3, 4, 5, 1}},
                                  {"pad", std::string(100u << 20, 'p')}}.dump();
    // The newline goes last, so nothing can be applied until all the bytes have been read. The
    // send needs its own thread, since it waits for the polls below to make room.
    std::thread sender([&] { rig.peer.Send(line + "\n"); });
    int frames = 0, applied = 0;
    while (applied == 0 && frames < 100000) {
        applied = rig.PollOnce();
        ++frames;
    }
    sender.join();
    EXPECT_EQ(applied, 1);
    // The line can't have been read and handled within one frame; the frames before the last
    // returned 0 and kept what had come.
    EXPECT_GE(frames, 2);
    EXPECT_EQ(rig.server.ClientCount(), 1u);
    // Clearing a string keeps its capacity, so without giving the storage back a connection would
    // hold on to 100 MiB after one long line. The check allows a smaller buffer to remain.
    EXPECT_LT(rig.server.clients[0].input.capacity(), 8u << 20) << "the line's bytes went back";
}

} // namespace
} // namespace kx
