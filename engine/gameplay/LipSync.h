#pragma once
// Lip-sync tracks: the mouth shapes of a spoken line as frames at a fixed rate, each naming one
// of eight visemes with how fully it is formed, how far the jaw opens and how loud it is.
//
// A line's track comes from a ".lip.json" file beside its sound, else from an analysis of the
// sound (LipSyncFromAudio), else, for lines without sound, from letter rules over its text.
// Tracks of sound files are cached for the whole run by path (LoadLipSync, safe from any thread);
// everything else here is pure. Nothing throws to its caller: a bad file logs one warning and
// the sound is analysed instead; a sound that can't be read gives an empty track (a closed mouth).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kx {

// The visemes by index: 0 rest, 1 MBP, 2 FV, 3 S (the consonants 1 to 3), 4 AA, 5 E, 6 O, 7 U
// (the vowels).
inline constexpr int kVisemeCount = 8;
// Each viseme's jaw opening when a frame doesn't give one.
inline constexpr std::array<float, kVisemeCount> kVisemeJaw = {0.0f, 0.0f, 0.12f, 0.22f, 1.0f, 0.5f, 0.7f, 0.35f};

struct LipSyncFrame {
    std::uint8_t viseme = 0;
    float strength = 0.0f;
    float open = 0.0f;
    float loud = 0.0f;
};

struct LipSyncTrack {
    float rate = 50.0f;      // frames per second; frame i covers the time i / rate
    float length = 0.0f;     // seconds
    std::string source;      // "file", "audio" or "text"
    std::vector<LipSyncFrame> frames;
};

// A track sampled at one time: the eight viseme weights (index 0 rest), the jaw opening and the
// loudness.
struct VisemeSample {
    std::array<float, kVisemeCount> weights{};
    float open = 0.0f;
    float loud = 0.0f;
};

// The largest ".lip.json" read, and the most frames taken from one; a larger file is refused
// with a warning and the sound is analysed instead.
inline constexpr std::uintmax_t kLipSyncFileBytes = std::uintmax_t{16} << 20;
inline constexpr std::size_t kLipSyncFileFrames = 1000000;

// The longest line a text track is made for, in seconds (a longer duration is taken as this).
inline constexpr float kLongestTextLine = 600.0f;

// The cached track of a sound file (the path as given), never null and valid for the whole run:
// the first call reads path + ".lip.json", else analyses the sound; an empty analysis is kept too.
const LipSyncTrack* LoadLipSync(const std::string& sound_path);
// Reads a ".lip.json" file into `out`; false when it can't be opened, has no frames or a rate of
// 0 or less (silently), or isn't the format ("Lip-sync: <path>: <reason>" logged).
bool ReadLipSyncJson(const std::string& path, LipSyncTrack& out);
// The same for a file's text already read (`path` names it in the warning).
bool ParseLipSyncJson(std::string_view text, const std::string& path, LipSyncTrack& out);
// A track made from a text by letter rules; a duration of 0 or less (or not a number) takes the
// text's natural length (TextDuration), one above kLongestTextLine is limited to it.
LipSyncTrack LipSyncFromText(std::string_view text, float duration);
VisemeSample SampleLipSync(const LipSyncTrack& track, float time);
// How long a text takes to say, in seconds; never below 0.4.
float TextDuration(std::string_view text);
// The share of speaking time one byte of text takes.
float CharacterWeight(unsigned char byte);
// 0 to 7 for a viseme name in any letter case; -1 for anything else.
int VisemeIndex(std::string_view name);
// The name of a viseme; "rest" outside 0 to 7.
const char* VisemeName(int index);

// ---- lip sync from sound

// One biquad filter: coefficients divided by a0, then the last two inputs and outputs.
struct Biquad {
    float b0 = 0.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
    float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;
    float Step(float x) {
        const float y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// A band-pass from `low` to `high` Hz with a constant 0 dB peak.
Biquad BandPassBiquad(float sample_rate, float low, float high);
// The high-pass of the analysis at `cutoff` Hz.
Biquad HighPassBiquad(float sample_rate, float cutoff);
// Decodes the sound to 16 kHz mono (at most 600 s) and analyses it; an unreadable file logs
// "Lip-sync: could not read <path>" and gives an empty track with no source.
LipSyncTrack LipSyncFromAudio(const std::string& path);
// The track of mono float samples: one frame per 20 ms window, classified by its band energies.
LipSyncTrack AnalyseLipSyncAudio(const float* samples, std::size_t count, float sample_rate);

} // namespace kx
