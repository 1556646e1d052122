// The live link's server: its port, connections, greeting, line framing and output buffers.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "LivePeer.h"

namespace kx {
namespace {

using test::LiveLinkRig;
using test::LivePeer;

// The value is read as a leading number, so trailing text is dropped: "5000x" gives 5000. Only 1
// to 65535 count as a port. An unset variable, a text without digits, "0", "-4" and "70000" all
// fall back to 47777 and raise no error.
TEST(LiveLinkServer, PortFromTheEnvironment) {
    const struct {
        std::optional<std::string> given;
        int port;
    } cases[] = {
        {std::nullopt, 47777}, {"0", 47777}, {"70000", 47777}, {"letters", 47777},
        {"5000x", 5000},       {"1", 1},     {"65535", 65535}, {"-4", 47777},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given.value_or("(unset)"));
        EXPECT_EQ(LiveLinkServer::ChoosePort(c.given), c.port);
    }
}

TEST(LiveLinkServer, ListensOnceAndABusyPortDisablesTheSecond) {
    LiveLinkRig rig;
    ASSERT_TRUE(rig.listening);
    EXPECT_EQ(rig.server.Port(), rig.port);
    // A repeated Listen on a server that already listens reports success and leaves its port as it
    // is.
    EXPECT_TRUE(rig.server.Listen());  // already listening
    LiveLinkServer second;
    // The first server still holds the port here, so the second one's Listen fails. It then stays
    // off for good: its Poll does nothing and reports 0, so a caller may go on polling it every
    // frame.
    EXPECT_FALSE(second.Listen());
    EXPECT_FALSE(second.Listening());
    EXPECT_EQ(second.Poll(rig.scene, rig.physics), 0);
}

// All nine peers connect before the first Poll, so one Poll has to take in the whole queue. The
// eight accepted get ids 1 to 8 and the refused one uses up no id. That is why the late peer,
// which fills the freed place, is number 9 and not 10, and not the id of the peer that left.
TEST(LiveLinkServer, TheNinthConnectionIsRefusedAndIdsAreNeverReused) {
    LiveLinkRig rig;
    std::vector<std::unique_ptr<LivePeer>> peers;
    for (int i = 0; i < 9; ++i) peers.push_back(std::make_unique<LivePeer>(rig.port));
    rig.Poll();
    ASSERT_EQ(rig.server.ClientCount(), 8u);
    // Asking clears the flag: eight connections in one Poll give a single true, then false until
    // another peer connects.
    EXPECT_TRUE(rig.server.TakeConnected());
    EXPECT_FALSE(rig.server.TakeConnected());
    // The refused one is closed after its greeting never came.
    peers[8]->Drain();
    EXPECT_FALSE(peers[8]->Drain());
    EXPECT_TRUE(peers[8]->received.empty());
    EXPECT_EQ(rig.server.clients.back().id, 8);

    peers[2]->Close();
    rig.Poll();
    EXPECT_EQ(rig.server.ClientCount(), 7u);
    LivePeer late(rig.port);
    rig.Poll();
    ASSERT_EQ(rig.server.ClientCount(), 8u);
    EXPECT_EQ(rig.server.clients.back().id, 9);
}

// The level is set before anyone connects, so the server has to remember it for later peers. The
// ping is already waiting when the connection is accepted, and the level line must still come out
// ahead of any answer to it. The whole text is compared, which works because nlohmann's json
// writes its keys in sorted order: loads, name, op.
TEST(LiveLinkServer, TheLevelLineComesFirst) {
    LiveLinkRig rig;
    rig.server.SetLevel("Yard", 2);
    LivePeer peer(rig.port);
    peer.SendLine(R"({"op":"ping","seq":1})");
    rig.Poll();
    const std::vector<std::string> lines = peer.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], R"({"loads":2,"name":"Yard","op":"level"})");
    ASSERT_EQ(rig.server.edits.size(), 1u);
    // The edit carries the id of the connection it came from, and that id is what SendTo takes for
    // the answer.
    EXPECT_EQ(rig.server.edits[0].client, 1);
}

TEST(LiveLinkServer, LinesAreCutAtTheirNewlinesAcrossReads) {
    LiveLinkRig rig;
    rig.server.keep_messages = true;  // the lines of other ops show, as in the viewer
    LivePeer peer(rig.port);
    peer.Send(R"({"op":"first","n":)");
    rig.Poll();
    // Half a line has arrived. It must wait with its connection and not show up as a message.
    EXPECT_TRUE(rig.server.messages.empty());
    // The first bytes here finish the line begun in the earlier read. The carriage return before
    // its newline stays in the text, and the empty line at the end is dropped, so four newlines
    // give three messages.
    peer.Send("1}\r\n{\"op\":\"second\"}\n{\"op\":\"third\"}\n\n");
    rig.Poll();
    const std::vector<std::string> kept = rig.server.TakeMessages();
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0], "{\"op\":\"first\",\"n\":1}\r");
    EXPECT_EQ(kept[1], R"({"op":"second"})");
    EXPECT_EQ(kept[2], R"({"op":"third"})");
    EXPECT_TRUE(rig.server.messages.empty());
}

// The peer goes out of scope with its line still unread, so the next Poll finds both the data and
// the close. It has to handle the data first: dropping the client at once would lose the edit.
TEST(LiveLinkServer, ALineSentBeforeACloseIsStillHandled) {
    LiveLinkRig rig;
    {
        LivePeer peer(rig.port);
        rig.Poll();
        peer.SendLine(R"({"op":"delete","objects":["Crate"],"seq":4})");
    }
    rig.Poll();
    EXPECT_EQ(rig.server.ClientCount(), 0u);
    ASSERT_EQ(rig.server.edits.size(), 1u);
    // Its answer has nowhere to go.
    EXPECT_FALSE(rig.server.SendTo(rig.server.edits[0].client, R"({"op":"ack"})"));
}

// The 200 lines come to 60,000,000 bytes, which are meant to outrun what the socket takes while
// nobody reads. SendTo must go on reporting true, and the slow client must stay connected, since
// clients[0] is read after each send.
TEST(LiveLinkServer, APeerThatNeverReadsKeepsAtMostFourMebibytesWaiting) {
    LiveLinkRig rig;
    LivePeer peer(rig.port);
    rig.Poll();
    const std::string line(300000, 'x');
    std::size_t largest = 0;
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(rig.server.SendTo(1, line));
        largest = std::max(largest, rig.server.clients[0].output.size());
    }
    EXPECT_GT(largest, 0u) << "the socket took everything: the backlog was never tested";
    // The bound leaves room for one whole line and its newline above the limit, 300,001 bytes, as
    // a line may be added while the backlog is still just under it.
    EXPECT_LE(largest, LiveLinkServer::kMaxOutputBacklog + line.size() + 1);
}

TEST(LiveLinkServer, TheLevelIsAnnouncedOnlyWhenItChanges) {
    LiveLinkRig rig;
    LivePeer peer(rig.port);
    rig.Poll();
    // Emptied here, or the greeting would be counted with the first step's lines.
    peer.Lines();  // the greeting
    // The steps run in order on one server, each measured against the one before. A higher load
    // count under the same name is announced, and so is a new name with the same count; only an
    // exact repeat is silent. No Poll runs between SetLevel and the read, so SetLevel has to send
    // the line itself.
    const struct {
        const char* name;
        int loads;
        const char* sent;  // "" for nothing
    } steps[] = {
        {"Yard", 1, R"({"loads":1,"name":"Yard","op":"level"})"},
        {"Yard", 1, ""},
        {"Yard", 2, R"({"loads":2,"name":"Yard","op":"level"})"},
        {"Dock", 2, R"({"loads":2,"name":"Dock","op":"level"})"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.name) + " " + std::to_string(step.loads));
        rig.server.SetLevel(step.name, step.loads);
        const std::vector<std::string> lines = peer.Lines();
        if (*step.sent == 0) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], step.sent);
        }
    }
}

TEST(LiveLinkServer, BroadcastWithoutClientsSaysSo) {
    LiveLinkRig rig;
    EXPECT_FALSE(rig.server.Broadcast(R"({"op":"pose"})"));
    LivePeer peer(rig.port);
    rig.Poll();
    EXPECT_TRUE(rig.server.Broadcast(R"({"op":"pose"})"));
}

// The body holds two well-formed edit lines after the HTTP headers. Closing the connection must
// also throw away what is left of its input: if the server just skipped the lines it can't parse,
// the delete would reach edits.
TEST(LiveLinkServer, AWebPageRequestIsClosedWithoutEffect) {
    LiveLinkRig rig;
    LivePeer page(rig.port);
    page.Send("POST / HTTP/1.1\r\nHost: 127.0.0.1:47777\r\nContent-Type: text/plain\r\n\r\n"
              "{\"op\":\"delete\",\"objects\":[\"Pillar\"]}\n{\"op\":\"transform\",\"name\":\"Pillar\"}\n");
    rig.Poll();
    EXPECT_EQ(rig.server.ClientCount(), 0u);
    EXPECT_TRUE(rig.server.edits.empty());
    EXPECT_TRUE(rig.server.messages.empty());
}

TEST(LiveLinkServer, ALineWaitingPastItsCapClosesTheConnection) {
    LiveLinkRig rig;
    LivePeer peer(rig.port);
    rig.Poll();
    // More than a waiting line may hold, without its newline, from a thread of its own.
    std::thread sender([&] {
        const std::string piece(1 << 20, 'a');
        for (std::size_t sent = 0; sent <= LiveLinkServer::kMaxWaitingLine; sent += piece.size())
            if (platform::SendSome(peer.socket, piece.data(), piece.size()) <= 0) return;
    });
    // The server has to read while the sender is still writing, so this polls until the client is
    // dropped. It gives up after 2000 rounds of at least 2 ms, about four seconds.
    for (int i = 0; i < 2000 && rig.server.ClientCount() > 0; ++i) {
        rig.Poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // An ASSERT would return from the test here with the thread still joinable, and destroying
    // such a std::thread ends the program.
    EXPECT_EQ(rig.server.ClientCount(), 0u);
    // Must come before the join: a send still blocked on a full socket is released by the
    // shutdown, and without it the join could wait forever.
    platform::ShutdownSocket(peer.socket);
    sender.join();
}

} // namespace
} // namespace kx
