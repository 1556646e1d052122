// Voice chat heard on a sound card: a windowed run whose microphone is a 1 kHz tone, hosting a
// loopback game whose echo peer stands 3 m in front of the fixed camera and sends the talk back.
// The tone goes out encoded, comes back as the peer's voice through its jitter buffer, and
// reaches ALSA's file plugin; with simulated loss it is concealed and still heard; without the
// loopback there is no game and nothing is sent.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "Process.h"
#include "SoundCard.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Result;

namespace {

const char* const kScript = R"lua(
print('enable', voice.enable())
print('mode', voice.mode('open'))
after(4, function()
    local me, peer = voice.stats(), voice.stats(2)
    print('local', me.source, me.capturing, me.sent > 120, me.sent)
    print('peer', peer.packets > 120, peer.lost, peer.concealed, peer.jitter_ms < 20, peer.jitter_ms)
    print('talking', voice.talking(2))
    quit()
end)
)lua";

class VoiceRun : public e2e::ScratchTest {
protected:
    VoiceRun() : ScratchTest("kx_voice_") {}

    // A windowed run on the suite's display (a small window: the frame rate sets how evenly voice
    // is sent and taken) with a 1 kHz tone for a microphone, the card's
    // samples gathered from the start.
    Result Run(const std::string& env, std::vector<float>* card_samples = nullptr) {
        {
            std::ofstream out(root_ / "work" / "voice.lua", std::ios::binary);
            out << kScript;
        }
        const fs::path card = root_ / "card.raw";
        e2e::SoundCardWritingTo(root_ / "home", card);
        e2e::PacedSink sink(card);
        e2e::RunOptions o;
        o.display = true;
        o.wrapper = e2e::DisplayWrapper().value_or("");
        o.env = "PULSE_SERVER=unix:/nonexistent/quillmoor-test KX_VOICE_SOURCE=tone:1000:0.25 " + env;
        o.seconds = e2e::WindowedWait();
        const Result r = RunProcess(e2e::Bin(),
                                    {std::string(KX_TEST_DATA_DIR) + "/level.glb", "--opengl", "--size", "64", "36",
                                     "--script", "voice.lua", "--camera", "0", "0", "1.6", "90", "0",
                                     "--timeout", e2e::WindowedTimeout()},
                                    o);
        const std::vector<float> s = sink.Stop();
        if (card_samples) *card_samples = s;
        return r;
    }
};

// The level of the 1 kHz tone in a window of the card's samples (both channels summed), by
// correlation with a 1 kHz sine and cosine.
double ToneLevel(const std::vector<float>& s, std::size_t first, std::size_t count) {
    double c = 0.0, q = 0.0;
    for (std::size_t i = 0; i < count && 2 * (first + i) + 1 < s.size(); ++i) {
        const double v = double(s[2 * (first + i)]) + double(s[2 * (first + i) + 1]);
        const double w = 6.283185307179586 * 1000.0 * double(i) / 48000.0;
        c += v * std::cos(w);
        q += v * std::sin(w);
    }
    return 2.0 * std::sqrt(c * c + q * q) / double(count);
}

} // namespace

TEST_F(VoiceRun, TheTalkComesBackFromTheLoopbackPeerToTheSoundCard) {
    if (!e2e::DisplayWrapper()) GTEST_SKIP() << "no display and no xvfb-run";
    std::vector<float> s;
    const Result r = Run("KX_VOICE_LOOPBACK=0,3,1.6", &s);
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char* line : {"[Quillmoor] info  Voice: on\n", "[Quillmoor] info  Voice: loopback test peer at (0.00, 3.00, 1.60)\n",
                             "lua: enable  true\n", "lua: mode  open\n", "lua: local  tone  true  true", "lua: peer  true  0  0  true",
                             "lua: talking  true\n"})
        EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
    // The card is fed from the run's start; the tone comes back within about half a second of
    // the script switching voice on in the first frame, and plays on.
    const std::size_t tone = e2e::FirstSound(s, 0.01f);
    std::fprintf(stderr, "card %.2f s, tone from %.2f s\n", double(s.size() / 2) / 48000.0, double(tone) / 48000.0);
    ASSERT_GT(s.size() / 2, tone + 3 * 48000) << r.err;
    EXPECT_LT(tone, std::size_t(48000 * 3 / 2));
    EXPECT_LT(ToneLevel(s, tone > 9600 ? tone - 9600 : 0, 4800), 0.01);
    EXPECT_GT(ToneLevel(s, tone + 4800, 48000), 0.05) << r.err;
    EXPECT_GT(ToneLevel(s, tone + 2 * 48000, 48000), 0.05) << r.err;
}

TEST_F(VoiceRun, LostPacketsAreConcealedAndTheToneStillArrives) {
    if (!e2e::DisplayWrapper()) GTEST_SKIP() << "no display and no xvfb-run";
    std::vector<float> s;
    const Result r = Run("KX_VOICE_LOOPBACK=0,3,1.6 KX_VOICE_LOSS=0.3", &s);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::size_t at = r.err.find("lua: peer  ");
    ASSERT_NE(at, std::string::npos) << r.err;
    int lost = 0, concealed = 0;
    char packets[8] = {};
    ASSERT_EQ(std::sscanf(r.err.c_str() + at, "lua: peer  %7s  %d  %d", packets, &lost, &concealed), 3) << r.err;
    EXPECT_GT(lost, 0) << r.err;
    EXPECT_GT(concealed, 0) << r.err;
    const std::size_t tone = e2e::FirstSound(s, 0.01f);
    ASSERT_GT(s.size() / 2, tone + 3 * 48000) << r.err;
    EXPECT_GT(ToneLevel(s, tone + 48000, 96000), 0.03) << r.err;
}

TEST_F(VoiceRun, WithoutAGameNothingIsCapturedOrSent) {
    if (!e2e::DisplayWrapper()) GTEST_SKIP() << "no display and no xvfb-run";
    const Result r = Run("");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: enable  true\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: local  off  false  false  0\n")) << r.err;
    EXPECT_FALSE(Has(r.err, "loopback")) << r.err;
}
