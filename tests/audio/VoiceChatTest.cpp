// Voice chat end to end inside one process: a host and clients wired through a test double of
// the network's voice transport, talking through the real codec into stream voices of a silent
// mixer. The gate and push-to-talk, the messages sent, the host's routing, loss and concealment,
// the pitch effect and the settings.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "VoiceWorld.h"
#include "audio/AudioImpl.h"
#include "audio/VoiceChatImpl.h"
#include "../base/TempFolder.h"
#include "WavFile.h"
#include "base/Log.h"

using namespace kx;
using voicetest::Side;
using voicetest::Talk;
using voicetest::World;

namespace {

// Frames are 960 samples each, 20 ms at 48 kHz. With a constant signal the RMS equals the value
// itself, so a test can set a level exactly against the gate.
std::vector<float> Constant(float value, int frames) { return std::vector<float>(static_cast<std::size_t>(960 * frames), value); }

} // namespace

// ---- capture and sending

TEST_F(World, TheToneSourceTakesItsFrequencyAndAmplitude) {
    // "tone:0" shares the expectations of plain "tone": a frequency of zero falls back to 440 Hz
    // instead of giving a flat signal.
    struct Case {
        const char* source;
        // Holds the sine's peak. The check below divides it by the square root of two, so 0.25 is
        // expected as a microphone level of about 0.177 and 0.5 as about 0.354.
        float rms;
        float hz;
    } cases[] = {{"tone", 0.25f, 440.0f}, {"tone:0", 0.25f, 440.0f}, {"tone:300:0.5", 0.5f, 300.0f}};
    for (const Case& c : cases) {
        setenv("KX_VOICE_SOURCE", c.source, 1);
        // Players, sides and sent messages all go, so the counters and the measured pitch of one
        // case can't leak into the next.
        hub.players.clear();
        sides.clear();
        hub.sent.clear();
        Add(1, 0.0f);
        Add(2, 5.0f);
        Chat(1).SetEnabled(true);
        Chat(1).SetOpenMode(true);
        Chat(2).SetEnabled(true);
        // Sixty steps against bounds of 50 sent and 40 heard: the slack covers the first steps,
        // when the receiver's state has yet to reach the host.
        for (int i = 0; i < 60; ++i) Step();
        const VoiceLocalStats local = Chat(1).LocalStats();
        EXPECT_EQ(local.source, "tone") << c.source;
        EXPECT_NEAR(local.mic_level, c.rms / std::sqrt(2.0f), 0.01f) << c.source;
        EXPECT_GT(local.sent, 50) << c.source;
        const VoicePlayerStats heard = Chat(2).PlayerStats(1);
        EXPECT_GT(heard.packets, 40) << c.source;
        // 25 Hz either way forgives the codec and the estimate, yet 300 and 440 stay far enough
        // apart that a wrong tone fails.
        EXPECT_NEAR(heard.pitch, c.hz, 25.0f) << c.source;
    }
    unsetenv("KX_VOICE_SOURCE");
}

TEST_F(World, TheOpenGateHoldsFifteenFramesThenEndsOnce) {
    Side& host = Add(1, 0.0f);
    host.chat.SetEnabled(true);
    host.chat.SetOpenMode(true);
    const std::vector<float> loud = Constant(0.0101f, 1);  // just above -40 dBFS, over the -45 gate
    // Thirty frames in one call, twice the hold, so the gate has to close partway through the
    // buffer. The 14 frames after the hold must add nothing to the count.
    const std::vector<float> quiet = Constant(0.0f, 30);
    host.chat.ProcessCaptured(loud.data(), loud.size());
    EXPECT_TRUE(host.chat.IsTalking(0));
    host.chat.ProcessCaptured(quiet.data(), quiet.size());
    EXPECT_FALSE(host.chat.IsTalking(0));
    EXPECT_EQ(host.chat.LocalStats().sent, 1 + 15 + 1);  // the loud frame, the hold, one end marker
}

TEST_F(World, PushToTalkSendsOnlyWhileHeld) {
    Side& client = Add(2, 0.0f);
    Add(1, 10.0f);
    // Open mode is left off, which makes this push-to-talk: the first five loud frames are dropped
    // whatever their level.
    client.chat.SetEnabled(true);
    const std::vector<float> loud = Constant(0.5f, 5);
    client.chat.ProcessCaptured(loud.data(), loud.size());
    EXPECT_EQ(client.chat.LocalStats().sent, 0);
    client.chat.SetTalk(true);
    client.chat.ProcessCaptured(loud.data(), loud.size());
    // Releasing the key leaves one end marker to send. The five loud frames handed over afterwards
    // add no more, hence 5 + 1.
    client.chat.SetTalk(false);
    client.chat.ProcessCaptured(loud.data(), loud.size());
    EXPECT_EQ(client.chat.LocalStats().sent, 5 + 1);
    ASSERT_FALSE(hub.sent.empty());
    // An end marker is the bare 6-byte header with no Opus data behind it. Bit 2 of the flags in
    // byte 5 marks the end of speech, and like other audio it goes unreliably.
    EXPECT_EQ(hub.sent.back().bytes.size(), 6u);
    EXPECT_EQ(hub.sent.back().bytes[5] & 2, 2);
    EXPECT_FALSE(hub.sent.back().reliable);
}

TEST_F(World, TheSequenceNumberWraps) {
    Side& client = Add(2, 0.0f);
    Add(1, 10.0f);
    // Numbering starts at 0, so 65537 sends use 0 to 65535 and then 0 again. Null samples take a
    // number too, which spares encoding that many frames.
    for (int i = 0; i < 65537; ++i) client.chat.SendFrame(nullptr, true);
    const auto& last = hub.sent.back().bytes;
    const auto& before = hub.sent[hub.sent.size() - 2].bytes;
    // The number sits in bytes 3 and 4, low byte first: 255 and 255 give 65535, and the next
    // message has 0 and 0.
    EXPECT_EQ(before[3] | (before[4] << 8), 65535);
    EXPECT_EQ(last[3] | (last[4] << 8), 0);
}

TEST_F(World, AClientResendsItsStateAfterEveryChange) {
    Side& client = Add(2, 0.0f);
    Add(1, 10.0f);
    // Counts reliable messages whose first byte is 1, the type of a state message. Leaving out
    // sender 1 instead of asking for sender 2 matters, because the last change makes the client
    // send as player 3.
    auto states = [&] {
        int n = 0;
        for (const auto& p : hub.sent) n += p.from != 1 && p.bytes[0] == 1 && p.reliable;
        return n;
    };
    Step();
    // The second step shows that an unchanged state isn't sent again: the count must still be 1.
    Step();
    EXPECT_EQ(states(), 1);
    // Order matters here: the changes add up, and the new transport comes last so that the state
    // sent under id 3 has to carry everything set before it.
    const std::function<void()> changes[] = {
        [&] { client.chat.SetChannel("red"); },   [&] { client.chat.SetListen("blue", true); },
        [&] { client.chat.SetMuted(7, true); },   [&] { client.chat.SetEnabled(true); },
        [&] { client.network.SetVoiceTransport(std::make_unique<voicetest::HubTransport>(hub, 3)); },
    };
    int expected = 1;
    for (const auto& change : changes) {
        change();
        Step();
        Step();
        // Exactly one more per change, even over two steps, so the count ends at 1 + 5 = 6.
        EXPECT_EQ(states(), ++expected);
    }
    // The last state holds what was set: on, "red", player 7 muted, "blue" listened.
    std::vector<std::uint8_t> last;
    for (const auto& p : hub.sent)
        if (p.from == 3 && p.bytes[0] == 1) last = p.bytes;
    EXPECT_EQ(last, StateMessage(true, "red", {7}, {"blue"}));
}

TEST_F(World, ADedicatedServerNeverCapturesButStillRoutes) {
    // Set while the sides are added, so the server has a tone it could send and its zero count
    // below means something. The clients aren't in open mode and don't talk by themselves; the
    // speech comes from `talk`.
    setenv("KX_VOICE_SOURCE", "tone", 1);
    Side& server = Add(1, 0.0f, true);
    Add(2, 0.0f);
    Add(3, 5.0f);
    unsetenv("KX_VOICE_SOURCE");
    server.chat.SetEnabled(true);
    server.chat.SetOpenMode(true);
    Chat(2).SetEnabled(true);
    Chat(3).SetEnabled(true);
    Talk talk;
    for (int i = 0; i < 20; ++i) {
        Step();
        const auto m = talk.Message(2, static_cast<std::uint16_t>(i));
        sides[2]->network.SendVoice(0, m.data(), m.size(), false);
    }
    // The last message was sent after the loop's final step, so one more is needed to route it. Of
    // 20 messages more than 15 must arrive, which leaves room for those sent before player 3 was
    // known to listen.
    Step();
    EXPECT_FALSE(server.chat.LocalStats().capturing);
    EXPECT_EQ(server.chat.LocalStats().sent, 0);
    EXPECT_GT(server.chat.LocalStats().forwarded, 15);
    EXPECT_GT(Chat(3).PlayerStats(2).packets, 15);
}

TEST_F(World, ASoundFileStandsInForTheMicrophoneUnlessItCantBeReadOrIsTooLong) {
    const std::filesystem::path folder = coretest::FreshTempFolder("kx-voice-source-");
    wavfile::WriteWav(folder / "hum.wav", 48000, 1, 4800, [](std::uint32_t f, std::uint16_t) {
        return 0.4f * std::sin(6.2831853f * 200.0f * float(f) / 48000.0f);
    });
    // Ten minutes and a second at 1 kHz: small on disk, too long once decoded.
    wavfile::WriteWav(folder / "long.wav", 1000, 1, 601000, [](std::uint32_t, std::uint16_t) { return 0.1f; });
    struct Case {
        std::string file;
        const char* source;
        const char* reason;  // of the warning, "" for none
    } cases[] = {
        {(folder / "hum.wav").string(), "file", ""},
        {(folder / "missing.wav").string(), "silence", "not a sound the engine reads, or missing"},
        {(folder / "long.wav").string(), "silence", "longer than the 10 minutes a stand-in for the microphone may be"},
    };
    for (const Case& c : cases) {
        setenv("KX_VOICE_SOURCE", c.file.c_str(), 1);
        sides.clear();
        // Capturing ends before the first Step, so the warning has to come while the side is added
        // or enabled, not later when audio is first needed.
        testing::internal::CaptureStderr();
        Add(1, 0.0f).chat.SetEnabled(true);
        const std::string log = testing::internal::GetCapturedStderr();
        Step();
        EXPECT_EQ(Chat(1).LocalStats().source, c.source) << c.file;
        const std::string warning =
            "[Quillmoor] warn  Voice: KX_VOICE_SOURCE's file can't be read (" + c.file + "): silence instead\n";
        // Both sides are booleans: the warning must be there when a reason is given and must be
        // absent for the readable file.
        EXPECT_EQ(log.find(warning) != std::string::npos, *c.reason != '\0') << log;
        if (*c.reason) {
            // The newline pins the reason to the end of its log line.
            EXPECT_NE(log.find(std::string(c.reason) + "\n"), std::string::npos) << log;
        }
    }
    unsetenv("KX_VOICE_SOURCE");
    std::filesystem::remove_all(folder);
}

TEST_F(World, TheMicrophoneOpensOnTheDefaultDeviceOrWarnsOnce) {
    // ALSA is the back end (no PulseAudio server); its default capture device is a null one, or
    // with an empty configuration there is none.
    coretest::SavedEnv env;
    // Saved before the test changes them, since they belong to the whole process and would
    // otherwise affect later tests.
    for (const char* name : {"HOME", "ALSA_CONFIG_PATH", "PULSE_SERVER", "KX_AUDIO_NULL"}) env.Save(name);
    const std::filesystem::path home = coretest::FreshTempFolder("kx-voice-mic-");
    std::ofstream(home / ".asoundrc") << "pcm.!default {\n  type null\n}\n";
    std::ofstream(home / "empty.conf") << "# no devices\n";
    setenv("HOME", home.c_str(), 1);
    setenv("PULSE_SERVER", "unix:/nonexistent/quillmoor-test", 1);
    unsetenv("KX_AUDIO_NULL");
    struct Case {
        bool devices;
        const char* source;
        const char* line;
    } cases[] = {{true, "microphone", "[Quillmoor] info  Voice: microphone open ("},
                 {false, "none", "[Quillmoor] warn  Voice: no microphone could be opened\n"}};
    for (const Case& c : cases) {
        // The empty file takes the place of ALSA's main configuration, so no default device gets
        // defined. With the variable unset, ALSA reads its usual files and the .asoundrc in HOME.
        if (c.devices) unsetenv("ALSA_CONFIG_PATH");
        else setenv("ALSA_CONFIG_PATH", (home / "empty.conf").c_str(), 1);
        sides.clear();
        Side& host = Add(1, 0.0f);
        host.chat.SetEnabled(true);
        testing::internal::CaptureStderr();
        for (int i = 0; i < 5; ++i) Step(1.0);  // tries at 0, 2 and 4 s
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(host.chat.LocalStats().source, c.source) << log;
        const std::size_t at = log.find(c.line);
        EXPECT_NE(at, std::string::npos) << log;
        // Searching on from just after the first match proves there is no second line, although
        // the failing case tries three times.
        EXPECT_EQ(log.find(c.line, at + 1), std::string::npos) << log;  // once
        testing::internal::CaptureStderr();
        host.chat.SetEnabled(false);
        const std::string closing = testing::internal::GetCapturedStderr();
        // Closing is logged just when a microphone was open; disabling after failed attempts stays
        // silent.
        EXPECT_EQ(closing.find("Voice: microphone closed") != std::string::npos, c.devices) << closing;
    }
    std::filesystem::remove_all(home);
}
