// The host's routing (range, channels, mutes, the cap on talkers) and the receiver's loss
// detection, concealment and pitch effect, with messages from other machines read safely.
#include <gtest/gtest.h>

#include <string>

#include "VoiceWorld.h"
#include "audio/AudioImpl.h"
#include "audio/VoiceChatImpl.h"

using namespace kx;
using voicetest::Side;
using voicetest::Talk;
using voicetest::World;

namespace {

// The `true` says the sender wants to hear others. No listened channels are given; a test that
// needs them calls StateMessage itself.
std::vector<std::uint8_t> Listening(const std::string& channel = "", std::vector<std::int32_t> muted = {}) {
    return StateMessage(true, channel, muted, {});
}

} // namespace

// ---- receiving

TEST_F(World, LossAndConcealmentFollowTheSequenceNumbers) {
    // Each received number is compared with the newest one so far. From 10 to 30 the numbers 11 to
    // 29 are missing, so 19 are lost, but concealment stops at 5 frames. A repeated or older
    // number is dropped without counting. An end of speech isn't a packet, and the gap after it is
    // silence, not loss. From 65535 to 0 is a step of one.
    struct Case {
        const char* name;
        std::vector<int> sequence;  // -N: an end-of-speech message numbered N
        int packets, lost, concealed;
    } cases[] = {
        {"10 11 13", {10, 11, 13}, 3, 1, 1},
        {"a jump of 20", {10, 30}, 2, 19, 5},
        {"a duplicate and a late one", {10, 11, 11, 8}, 2, 0, 0},
        {"after the end of speech", {10, -11, 50}, 2, 0, 0},
        {"the wrap", {65535, 0}, 2, 0, 0},
    };
    for (const Case& c : cases) {
        sides.clear();
        Add(1, 0.0f);
        Side& me = Add(2, 0.0f);
        me.chat.SetEnabled(true);
        Talk talk;
        for (int s : c.sequence) {
            // Time moves by one 20 ms frame per message, also across the gaps, as the loss must
            // come from the numbers and not from the clock.
            hub.now += 0.02;
            me.chat.Receive(talk.Message(1, static_cast<std::uint16_t>(s < 0 ? -s : s), s < 0));
        }
        const VoicePlayerStats stats = me.chat.PlayerStats(1);
        EXPECT_EQ(stats.packets, c.packets) << c.name;
        EXPECT_EQ(stats.lost, c.lost) << c.name;
        EXPECT_EQ(stats.concealed, c.concealed) << c.name;
    }
}

TEST_F(World, HostileAudioMessagesAreDroppedUncounted) {
    Add(1, 0.0f);
    Side& me = Add(2, 0.0f);
    me.chat.SetEnabled(true);
    Talk talk;
    std::vector<std::uint8_t> big = talk.Message(1, 1);
    // Six header bytes stay in front, so the payload is 401 bytes, one over the limit.
    big.resize(6 + 401, 0x55);  // over the 400 bytes an Opus frame may take
    me.chat.OnMessage(1, big.data(), big.size());
    std::vector<std::uint8_t> garbage = talk.Message(1, 2);
    // The header is left as it was, so the message has to be refused for its payload alone.
    for (std::size_t i = 6; i < garbage.size(); ++i) garbage[i] = 0xFF;  // not an Opus frame
    me.chat.OnMessage(1, garbage.data(), garbage.size());
    // Three bytes, less than the 6-byte header: reading the sequence number or the flags would run
    // past the end.
    const std::uint8_t short_one[] = {0, 1, 0};
    me.chat.OnMessage(1, short_one, sizeof short_one);
    EXPECT_EQ(me.chat.PlayerStats(1).packets, 0);
    EXPECT_EQ(me.chat.LocalStats().received, 0);
}

TEST_F(World, SimulatedLossDropsSomeAndTheRestIsConcealed) {
    // Needed just while the sides are added; clearing it afterwards doesn't switch the loss off
    // for `me`.
    setenv("KX_VOICE_LOSS", "0.3", 1);
    Add(1, 0.0f);
    Side& me = Add(2, 0.0f);
    unsetenv("KX_VOICE_LOSS");
    me.chat.SetEnabled(true);
    Talk talk;
    for (int s = 0; s < 200; ++s) {
        hub.now += 0.02;
        me.chat.Receive(talk.Message(1, static_cast<std::uint16_t>(s)));
    }
    const VoicePlayerStats stats = me.chat.PlayerStats(1);
    // On average 0.3 * 200 = 60 messages are dropped. The bounds of 30 and 90 lie more than four
    // standard deviations (about 6.5) away, so chance hardly ever fails the test.
    EXPECT_GT(stats.lost, 30);
    EXPECT_LT(stats.lost, 90);
    EXPECT_GT(stats.concealed, 0);
    // Losses are noticed from gaps between received numbers, so drops at either end go unseen and
    // the sum can fall a little short of 200.
    EXPECT_GE(stats.packets + stats.lost, 190);  // all but drops before the first and after the last
    EXPECT_LE(stats.packets + stats.lost, 200);
}

TEST_F(World, PitchBarelyOffOneLeavesTheVoiceAloneAndThreeActsAsTwo) {
    Add(1, 0.0f);
    // Each call uses a new side and a new Talk, so encoder and decoder start from the same state
    // and the samples of two runs can be compared for exact equality.
    auto played = [&](std::int32_t id, float pitch) {
        Side& me = Add(id, 0.0f);
        me.chat.SetEnabled(true);
        VoiceFilter filter;
        filter.pitch = pitch;
        me.chat.SetPlayerFilter(1, filter);
        Talk talk;
        for (int s = 0; s < 10; ++s) {
            hub.now += 0.02;
            me.chat.Receive(talk.Message(1, static_cast<std::uint16_t>(s)));
        }
        StreamVoice* stream = nullptr;
        for (auto& s : audio.impl()->streams) stream = s.get();  // the newest
        std::vector<float> out(ma_pcm_rb_available_read(&stream->source.ring));
        // With a threshold of zero the source doesn't wait for its jitter buffer to fill, and one
        // read returns everything the ring holds.
        stream->source.threshold.store(0);
        ReadPcmStream(stream->source, out.data(), out.size());
        return out;
    };
    const std::vector<float> plain = played(2, 1.0f);
    // Equality to the last sample shows that 1.005 bypasses the effect; even a slight shift would
    // change some samples.
    EXPECT_EQ(played(3, 1.005f), plain);
    const std::vector<float> two = played(4, 2.0f);
    EXPECT_NE(two, plain);
    EXPECT_EQ(played(5, 3.0f), two);
    // The limit is applied to the stored filter, so reading it back gives 2 and not the 3 that was
    // set.
    EXPECT_EQ(Chat(5).PlayerFilter(1).pitch, 2.0f);
}

// ---- routing

TEST_F(World, PositionalTalkCarriesOneTenthBeyondTheRange) {
    // The talker stands at 0 and the range is left at its default. A range of 30 carries to 30 *
    // 1.1 = 33, which lies between the listeners at 32 and 34.
    Side& host = Add(1, 0.0f);
    Add(2, 32.0f);
    Add(3, 34.0f);
    Add(4, 0.0f);
    for (std::int32_t id : {2, 3}) {
        const auto s = Listening();
        host.chat.OnMessage(id, s.data(), s.size());
    }
    Talk talk;
    host.chat.Route(4, talk.Message(4, 1));
    EXPECT_EQ(HeardBy(2, 4), 1);
    EXPECT_EQ(HeardBy(3, 4), 0);
}

TEST_F(World, ChannelsAndListenedChannelsReachAnyDistance) {
    Side& host = Add(1, 0.0f);
    Add(2, 500.0f);
    Add(3, 900.0f);
    Add(4, 1.0f);
    Add(5, 1.0f);
    // The talker's message holds no channel name. The host takes "red" from the state player 5
    // sent, so the states have to arrive before the talk.
    const auto red = Listening("red");
    host.chat.OnMessage(2, red.data(), red.size());
    const auto blue = StateMessage(true, "blue", {}, {"red"});
    host.chat.OnMessage(3, blue.data(), blue.size());
    const auto none = Listening("green");
    host.chat.OnMessage(4, none.data(), none.size());
    const auto talker = Listening("red");
    host.chat.OnMessage(5, talker.data(), talker.size());
    Talk talk;
    auto m = talk.Message(5, 1);
    // Without this bit the talk would be positional, and player 4, in the same place as the
    // talker, would be the one to hear it.
    m[5] |= 1;  // channel talk
    host.chat.OnMessage(5, m.data(), m.size());
    EXPECT_EQ(HeardBy(2, 5), 1);
    EXPECT_EQ(HeardBy(3, 5), 1);
    EXPECT_EQ(HeardBy(4, 5), 0);  // right beside the talker, on another channel
}

TEST_F(World, TheCapOnTalkersKeepsTheNearest) {
    Side& host = Add(1, 100.0f);
    Add(2, 0.0f);    // the listener
    Add(3, 10.0f);   // A
    Add(4, 20.0f);   // B, farther
    Add(5, 5.0f);    // C, nearer
    // One place per listener. The talkers are 10, 20 and 5 away from player 2, all well within
    // range, so the cap alone decides who is heard.
    host.chat.SetMaxVoices(1);
    const auto s = Listening();
    host.chat.OnMessage(2, s.data(), s.size());
    Talk talk;
    host.chat.Route(3, talk.Message(3, 1));
    host.chat.Route(4, talk.Message(4, 1));
    EXPECT_EQ(HeardBy(2, 3), 1);
    EXPECT_EQ(HeardBy(2, 4), 0);
    EXPECT_EQ(host.chat.LocalStats().skipped, 1);
    host.chat.Route(5, talk.Message(5, 1));
    // Talker 3 speaks again while 5 holds the place, so its count stays at the 1 from before.
    host.chat.Route(3, talk.Message(3, 2));
    EXPECT_EQ(HeardBy(2, 5), 1);
    EXPECT_EQ(HeardBy(2, 3), 1);  // C took its place
    hub.now += 0.5;               // C falls silent: the place is free again
    host.chat.Route(4, talk.Message(4, 2));
    EXPECT_EQ(HeardBy(2, 4), 1);
}

TEST_F(World, AMuteReachesTheHostWithTheNextState) {
    Add(1, 0.0f);
    Side& listener = Add(2, 1.0f);
    Add(3, 2.0f);
    listener.chat.SetEnabled(true);
    Step();
    Step();
    Talk talk;
    // Sent from player 3's own transport to the host, so it passes through the routing. The two
    // steps give it time to reach the host and then the listener.
    auto say = [&](std::uint16_t n) {
        const auto m = talk.Message(3, n);
        sides[3]->network.SendVoice(0, m.data(), m.size(), false);
        Step();
        Step();
    };
    say(1);
    EXPECT_EQ(HeardBy(2, 3), 1);
    listener.chat.SetMuted(3, true);
    Step();
    Step();
    say(2);
    // Still 1: the host itself held the second message back. Had the listener just ignored it, the
    // count would be 2.
    EXPECT_EQ(HeardBy(2, 3), 1);
    EXPECT_EQ(listener.chat.PlayerStats(3).packets, 0);  // muting released the talker at once
}

TEST_F(World, StateMessagesAreReadOnlyAsFarAsTheyAreComplete) {
    // Layout, as the cases show it: type 1, listening flag, channel length and name, number of
    // mutes with two bytes each, number of listened channels with a length and name each. A
    // channel cut short rejects the message. Later lists keep their complete entries: of {3, 7, 0,
    // 9} player 7 is kept and the lone 9 dropped. A count of 200 with nothing after it adds none.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool read;
        std::string channel;
        std::size_t muted, listened;
    } cases[] = {
        {"too short for its channel", {1, 1, 5, 'a', 'b'}, false, "", 0, 0},
        {"mutes cut short", {1, 1, 1, 'a', 3, 7, 0, 9}, true, "a", 1, 0},
        {"a listened channel cut short", {1, 1, 0, 0, 2, 1, 'x', 4, 'y'}, true, "", 0, 1},
        {"K larger than what follows", {1, 1, 0, 0, 200}, true, "", 0, 0},
    };
    for (const Case& c : cases) {
        VoiceRoute route;
        // Cleared first, so that `true` afterwards can only come from the message.
        route.listening = false;
        EXPECT_EQ(ReadStateMessage(c.bytes.data(), c.bytes.size(), route), c.read) << c.name;
        EXPECT_EQ(route.listening, c.read) << c.name;
        EXPECT_EQ(route.channel, c.channel) << c.name;
        EXPECT_EQ(route.muted.size(), c.muted) << c.name;
        EXPECT_EQ(route.listened.size(), c.listened) << c.name;
    }
}

TEST_F(World, AClientTakesTheHostsSettings) {
    Side& host = Add(1, 0.0f);
    Side& client = Add(2, 0.0f);
    host.chat.SetRange(50.0f);
    host.chat.SetMaxVoices(3);
    for (int i = 0; i < 6; ++i) Step();
    EXPECT_EQ(client.chat.Range(), 50.0f);
    EXPECT_EQ(client.chat.MaxVoices(), 3);
    client.chat.SetRange(5.0f);  // a client's own changes are ignored
    EXPECT_EQ(client.chat.Range(), 50.0f);
    // Type 2 is the settings message. This one ends too early to hold them, and the range of 50
    // must survive it.
    const std::uint8_t short_settings[] = {2, 0, 0};
    client.chat.OnMessage(1, short_settings, sizeof short_settings);
    EXPECT_EQ(client.chat.Range(), 50.0f);
}

TEST_F(World, TalkingEndsAQuarterSecondAfterTheLastMessageAndMutingStopsAtOnce) {
    Add(1, 0.0f);
    Side& me = Add(2, 0.0f);
    me.chat.SetEnabled(true);
    Talk talk;
    auto say = [&](std::uint16_t n, bool end = false) {
        hub.now += 0.02;
        me.chat.Receive(talk.Message(1, n, end));
    };
    say(1);
    say(2);
    EXPECT_TRUE(me.chat.IsTalking(1));
    // 0.24 s after the last message still counts as talking and 0.26 s doesn't, which brackets the
    // quarter second.
    hub.now += 0.24;
    EXPECT_TRUE(me.chat.IsTalking(1));
    hub.now += 0.02;
    EXPECT_FALSE(me.chat.IsTalking(1));
    say(3);
    say(4, true);
    EXPECT_FALSE(me.chat.IsTalking(1));  // at once after the end of speech

    // The talker's stream outlives the end of its speech, so it is part of this count and muting
    // must bring the count down by one.
    const std::size_t streams = audio.impl()->streams.size();
    say(5);
    me.chat.SetMuted(1, true);
    EXPECT_EQ(audio.impl()->streams.size(), streams - 1);
    EXPECT_FALSE(me.chat.IsTalking(1));
    me.chat.SetMuted(1, false);
    EXPECT_EQ(me.chat.PlayerStats(1).packets, 0);  // not back until it talks again
    // A new stream and new statistics: the count restarts at 1 instead of going on from the five
    // messages before the mute.
    say(6);
    EXPECT_EQ(me.chat.PlayerStats(1).packets, 1);
    EXPECT_EQ(audio.impl()->streams.size(), streams);
}

TEST_F(World, ATalkerWhoLeavesIsReleasedAndItsRouteForgotten) {
    Side& host = Add(1, 0.0f);
    host.chat.SetEnabled(true);
    Add(2, 3.0f);
    Talk talk;
    const auto state = Listening();
    host.chat.OnMessage(2, state.data(), state.size());
    // Without this step the host wouldn't count itself among the listeners yet, and the message
    // below would open no stream.
    Step();  // the host's own listening is taken at its update
    const std::size_t streams = audio.impl()->streams.size();
    const auto m = talk.Message(2, 1);
    host.chat.OnMessage(2, m.data(), m.size());
    Step();
    EXPECT_EQ(audio.impl()->streams.size(), streams + 1);
    EXPECT_EQ(host.chat.PlayerStats(2).packets, 1);
    // No end of speech was sent, so the release has to come from the host noticing at its next
    // update that the player is gone.
    hub.players.erase(2);  // left mid-speech
    Step();
    EXPECT_EQ(audio.impl()->streams.size(), streams);
    EXPECT_EQ(host.chat.PlayerStats(2).packets, 0);
    host.chat.OnMessage(2, m.data(), m.size());  // a stray message of the player who left
    EXPECT_EQ(host.chat.PlayerStats(2).packets, 0);
}
