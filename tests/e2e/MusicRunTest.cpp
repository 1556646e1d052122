// The interactive score and sound cues in a run of the real engine, heard on a stand-in sound
// card (ALSA's file plugin): a level's script defines a score of a 440 Hz pad always heard and a
// 1000 Hz lead that joins at high intensity, plays it calm, raises the intensity after 3 s and
// reads the beat grid; the same script checks a sequence cue, a cooldown and seeded shuffles.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>

#include "../audio/Goertzel.h"
#include "../audio/WavFile.h"
#include "Process.h"
#include "SoundCard.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Result;

namespace {

constexpr double kPi = 3.14159265358979323846;

using goertzel::Amplitude;

const char* const kScript = R"lua(
music.define({name = 'calm', bpm = 120, fade = 0, rise = 0.01, layers = {
  {name = 'pad', file = 'pad.wav'},
  {name = 'lead', file = 'lead.wav', fade_in = {0.5, 0.6}},
}})
print('play', music.play('calm', {intensity = 0}))

audio.cue('steps', {pick = 'sequence', clips = {'a.wav', 'b.wav', 'c.wav'}, volume = 0})
local picks = {}
for i = 1, 3 do
  play_cue('steps')
  picks[i] = audio.cue_stats('steps').last[1].file
end
print('sequence', table.concat(picks, ' '))

audio.cue('door', {clips = {'a.wav'}, cooldown = 1, volume = 0})
print('cooldown', play_cue('door'), play_cue('door'), audio.cue_stats('door').skipped)

local function shuffled()
  audio.seed_cues(7)
  audio.cue('mix', {clips = {'a.wav', 'b.wav', 'c.wav'}, volume = 0})
  local out = {}
  for i = 1, 6 do play_cue('mix'); out[i] = audio.cue_stats('mix').last[1].file end
  return table.concat(out, ' ')
end
print('seeded', shuffled() == shuffled())

local t, raised, told = 0, false, 0
function on_update(dt)
  t = t + dt
  if t >= 1 and told == 0 then
    told = 1
    local i = music.info()
    print('first', string.format('%.3f', i.beats), i.bar, i.beat, i.seconds_per_beat)
  elseif t >= 2 and told == 1 then
    told = 2
    local i = music.info()
    print('second', string.format('%.3f', i.beats), i.bar, i.beat)
  end
  if t >= 3 and not raised then
    raised = true
    music.intensity(1, true)
    print('raised', music.intensity())
  end
  if t >= 5.5 then quit() end
end
)lua";

class MusicRun : public e2e::ScratchTest {
protected:
    MusicRun() : ScratchTest("kx_music_") {}
    fs::path Work(const std::string& name) const { return root_ / "work" / name; }
    void Tone(const std::string& name, double hz, double seconds) {
        wavfile::WriteWav(Work(name), 48000, 1, static_cast<std::uint32_t>(seconds * 48000.0),
                          [hz](std::uint32_t f, std::uint16_t) { return 0.5f * float(std::sin(2.0 * kPi * hz * f / 48000.0)); });
    }
};

} // namespace

TEST_F(MusicRun, TheScoreFollowsItsIntensityOnTheSoundCardAndCuesKeepTheirRules) {
    if (!e2e::DisplayWrapper()) GTEST_SKIP() << "no display and no xvfb-run";
    Tone("pad.wav", 440, 2);
    Tone("lead.wav", 1000, 2);
    for (const char* clip : {"a.wav", "b.wav", "c.wav"}) Tone(clip, 300, 0.1);
    std::ofstream(Work("music.gltf")) << R"({"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}],
                                            "nodes": [{"name": "Floor"}]})";
    std::ofstream(Work("music.lua")) << kScript;

    const fs::path card = root_ / "card.raw";
    e2e::SoundCardWritingTo(root_ / "home", card);
    e2e::PacedSink sink(card);
    ASSERT_TRUE(sink.Opened());
    e2e::RunOptions o;
    o.display = true;
    o.wrapper = e2e::DisplayWrapper().value_or("");
    o.env = "PULSE_SERVER=unix:/nonexistent/quillmoor-test";
    o.seconds = e2e::WindowedWait();
    const Result r = RunProcess(e2e::Bin(), {Work("music.gltf").string(), "--opengl", "--size", "320", "180", "--script",
                                             "music.lua", "--timeout", e2e::WindowedTimeout()},
                                o);
    const std::vector<float> s = sink.Stop();
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string all = r.err + r.out;
    for (const char* line : {"lua: play  true\n", "lua: sequence  a.wav b.wav c.wav\n", "lua: cooldown  true  false  1\n",
                             "lua: seeded  true\n", "lua: raised  1.0\n"})
        EXPECT_TRUE(Has(all, line)) << line << "\n" << all;

    // The grid counts two beats a second of the mixer's clock, with bar and beat from it in 4/4
    // (a second of the script's time is a little more of the clock's on a busy machine, whose
    // frame times are cut to 0.1 s).
    const auto grid = [&](const std::string& tag) {
        std::array<double, 4> v{-1.0, 0.0, 0.0, 0.0};
        const std::size_t at = all.find("lua: " + tag + "  ");
        if (at != std::string::npos) std::istringstream(all.substr(at + tag.size() + 7)) >> v[0] >> v[1] >> v[2] >> v[3];
        return v;
    };
    const auto first = grid("first"), second = grid("second");
    EXPECT_NEAR(second[0] - first[0], 2.0, 0.5) << all;
    EXPECT_EQ(first[3], 0.5) << all;  // seconds a beat
    for (const auto& g : {first, second}) {
        EXPECT_GT(g[0], 0.0) << all;
        EXPECT_EQ(g[1], std::floor(g[0] / 4.0) + 1.0) << all;
        EXPECT_EQ(g[2], std::floor(std::fmod(g[0], 4.0)) + 1.0) << all;
    }

    // On the card: the pad alone until the intensity rose (3 s of script time: not before 2 s of
    // the card's, whose clock runs ahead of the frames by what it buffers), then the lead at its
    // level beside it.
    const std::size_t start = e2e::FirstSound(s, 0.01f);
    const std::size_t frames = s.size() / 2;
    ASSERT_GT(frames, start + 48000 * 3) << "the card received " << frames << " frames\n" << all;
    const double pad = Amplitude(s, start + 24000, 48000, 440);
    EXPECT_NEAR(pad, 0.5 * 0.6, 0.03);
    std::size_t onset = frames;
    for (std::size_t at = start; at + 12000 <= frames; at += 12000)
        if (Amplitude(s, at, 12000, 1000) > pad / 2) {
            onset = at;
            break;
        }
    EXPECT_GE(onset, start + 2 * 48000) << all;
    EXPECT_LT(Amplitude(s, start + 24000, std::min<std::size_t>(onset, start + 3 * 48000) - start - 36000, 1000), 0.01);
    ASSERT_GT(frames, onset + 36000 + 24000) << "the card received " << frames << " frames\n" << all;
    EXPECT_NEAR(Amplitude(s, onset + 24000, 24000, 1000), pad, 0.03);
    EXPECT_NEAR(Amplitude(s, onset + 24000, 24000, 440), pad, 0.03);
}
