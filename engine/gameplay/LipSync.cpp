/*
 * Builds tracks of mouth-shape frames for sounds and text lines, and blends a track into viseme
 * weights at a given time. LoadLipSync takes a sound's track from its JSON file, or from
 * LipSyncFromAudio when that gives none, and caches it under a mutex. The JSON path runs from
 * ReadLipSyncJson through ParseLipSyncJson to TrackOfDocument, where type faults travel as
 * exceptions and end in the parser's catch. LipSyncFromText instead walks the text unit by unit
 * and stamps frames. SampleLipSync reads either kind of track in the same way.
 */
#include "gameplay/LipSync.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/Files.h"
#include "base/Log.h"

namespace kx {

namespace {

// A name's position is its viseme index. IsVowel, the letter rules and kVisemeJaw lookups depend
// on this order, with rest at 0 and the vowels at 4 to 7.
constexpr const char* kVisemeNames[kVisemeCount] = {"rest", "MBP", "FV", "S", "AA", "E", "O", "U"};
constexpr float kSecondsPerWeight = 0.075f;
constexpr float kShortestText = 0.4f;

bool IsVowel(int viseme) { return viseme >= 4 && viseme <= 7; }

char LowerAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c); }

bool IsAsciiAlnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// ---- the file format

// A frame element as a number: booleans count as 0 or 1; anything else raises the reader's type
// error, which the caller turns into the warning.
double FrameNumber(const nlohmann::json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    return value.get<double>();
}

// Reads [viseme, strength, open, loud], where missing trailing elements get defaults: strength 1,
// open the jaw value of the viseme, loud the same as open. Null and {} count as an empty array and
// give a rest frame. A viseme number within the file's own name list is translated through remap.
// With the list ["U", "zz"], 0 becomes 7, while 1 becomes -1 for the unknown name and is then
// clamped to rest.
LipSyncFrame ReadFrame(const nlohmann::json& entry, const std::vector<int>& remap) {
    static const nlohmann::json kEmpty = nlohmann::json::array();
    const bool empty = entry.is_null() || (entry.is_object() && entry.empty());
    const nlohmann::json& element = empty ? kEmpty : entry;
    if (!element.is_array()) throw std::runtime_error("a frame is not an array");
    LipSyncFrame frame;
    // Clamped before the cast, since converting a double beyond the range of int is undefined.
    int v = element.size() > 0 ? static_cast<int>(std::trunc(std::clamp(FrameNumber(element[0]), -1e9, 1e9))) : 0;
    if (v >= 0 && v < static_cast<int>(remap.size())) v = remap[static_cast<std::size_t>(v)];
    v = std::clamp(v, 0, kVisemeCount - 1);
    frame.viseme = static_cast<std::uint8_t>(v);
    frame.strength = element.size() > 1 ? static_cast<float>(FrameNumber(element[1])) : 1.0f;
    frame.open = element.size() > 2 ? static_cast<float>(FrameNumber(element[2])) : kVisemeJaw[v];
    frame.loud = element.size() > 3 ? static_cast<float>(FrameNumber(element[3])) : frame.open;
    return frame;
}

std::vector<int> ReadVisemeRemap(const nlohmann::json& doc) {
    std::vector<int> remap;
    const auto it = doc.find("visemes");
    if (it == doc.end()) return remap;
    // get_ref throws when the value is not an array or a name is not a string, which rejects the
    // whole file.
    for (const nlohmann::json& name : it->get_ref<const nlohmann::json::array_t&>())
        remap.push_back(VisemeIndex(name.get_ref<const std::string&>()));
    return remap;
}

float NumberKey(const nlohmann::json& doc, const char* key, float fallback) {
    const auto it = doc.find(key);
    return it == doc.end() ? fallback : static_cast<float>(it->get<double>());
}

// The track of a parsed document; false for a rate of 0 or less or no frames. Type faults throw.
bool TrackOfDocument(const nlohmann::json& doc, const std::string& path, LipSyncTrack& out) {
    if (!doc.is_object()) throw std::runtime_error("the file is not a JSON object");
    LipSyncTrack track;
    track.rate = NumberKey(doc, "rate", 50.0f);
    const float length = NumberKey(doc, "length", 0.0f);
    const std::vector<int> remap = ReadVisemeRemap(doc);
    const auto frames = doc.find("frames");
    if (frames != doc.end()) {
        const auto& list = frames->get_ref<const nlohmann::json::array_t&>();
        if (list.size() > kLipSyncFileFrames) {
            Log(LogLevel::Warn, "Lip-sync: %s: %s", path.c_str(), "too large");
            return false;
        }
        track.frames.reserve(list.size());
        for (const nlohmann::json& entry : list) track.frames.push_back(ReadFrame(entry, remap));
    }
    // Returns without a warning, unlike the other rejections here. The negated test also catches a
    // NaN rate.
    if (!(track.rate > 0.0f) || track.frames.empty()) return false;
    // Without a usable length the frame count decides: 100 frames at 50 a second last 2 seconds.
    track.length = length > 0.0f ? length : static_cast<float>(track.frames.size()) / track.rate;
    track.source = "file";
    out = std::move(track);
    return true;
}

// ---- the text rules

struct TextUnit {
    int viseme = 0;
    int bytes = 1;
};

int VisemeOfLetter(char c) {
    switch (c) {
    case 'a': return 4;
    case 'b': case 'm': case 'p': return 1;
    case 'e': case 'i': case 'y': return 5;
    case 'f': case 'v': return 2;
    case 'o': case 'r': return 6;
    case 'q': case 'u': case 'w': return 7;
    // The remaining consonants and all digits share the S shape.
    default: return 3;
    }
}

// The letter pairs said as one sound; -1 when (c, c2) is none of them.
int VisemeOfPair(char c, char c2) {
    if (c == 't' && c2 == 'h') return 3;
    if ((c == 'c' || c == 's') && c2 == 'h') return 7;
    if (c == 'o' && c2 == 'o') return 7;
    if (c == 'e' && c2 == 'e') return 5;
    if (c == 'p' && c2 == 'h') return 2;
    return -1;
}

// Takes the sound starting at byte p, which must lie inside the text. Pairs are tried before
// single letters, so "sh" is one unit of two bytes and not S followed by another shape. The first
// byte of a multi-byte UTF-8 character stands for the whole of it and gets the E shape; its
// remaining bytes are left for the caller to skip.
TextUnit UnitAt(std::string_view text, std::size_t p) {
    const auto b = static_cast<unsigned char>(text[p]);
    if (b >= 0xC0) return {5, 1};
    if (!IsAsciiAlnum(b)) return {0, 1};
    const char c = LowerAscii(b);
    if (p + 1 < text.size()) {
        const int pair = VisemeOfPair(c, LowerAscii(static_cast<unsigned char>(text[p + 1])));
        if (pair >= 0) return {pair, 2};
    }
    return {VisemeOfLetter(c), 1};
}

// Gives a multi-byte character a weight of 1 on its first byte and 0 on the rest, so its length in
// bytes doesn't matter. TextDuration and UnitSeconds both count with it, which keeps their times
// comparable.
float ByteTime(unsigned char b) { return CharacterWeight(b) + (b >= 0xC0 ? 1.0f : 0.0f); }

float UnitSeconds(std::string_view text, std::size_t p, const TextUnit& unit, float scale) {
    float w = 0.0f;
    for (int i = 0; i < unit.bytes; ++i) w += ByteTime(static_cast<unsigned char>(text[p + static_cast<std::size_t>(i)]));
    // A pair is spoken faster than its two letters: "sh" weighs (0.7 + 0.7) * 0.75 = 1.05, about
    // 0.079 s at scale 1. TextDuration doesn't apply this factor, so text with pairs ends a little
    // before the track does.
    if (unit.bytes == 2) w *= 0.75f;
    return w * kSecondsPerWeight * scale;
}

// Writes the unit into the frames from t to t + u, both ends included. At 50 frames a second, t =
// 0.075 and u = 0.075 cover frames 3 to 7. A following sound starts at frame 7 again and
// overwrites it, so units must be stamped in time order. A rest unit writes nothing.
void StampUnit(LipSyncTrack& track, const TextUnit& unit, float t, float u, float jitter, int last_frame) {
    if (unit.viseme == 0) return;
    const bool vowel = IsVowel(unit.viseme);
    const int first = static_cast<int>(track.rate * t);
    const int last = std::min(static_cast<int>(track.rate * (t + u)), last_frame);
    for (int f = std::max(first, 0); f <= last; ++f) {
        LipSyncFrame& frame = track.frames[static_cast<std::size_t>(f)];
        frame.viseme = static_cast<std::uint8_t>(unit.viseme);
        frame.strength = vowel ? 1.0f : 0.8f;
        frame.open = (vowel ? 0.9f : 1.0f) * jitter * kVisemeJaw[unit.viseme];
        frame.loud = vowel ? 0.8f * jitter : 0.45f;
    }
}

// ---- sampling

void InterpolateOpenLoud(const LipSyncTrack& track, float x, int i, VisemeSample& out) {
    const auto at = [&](int j, bool open) {
        // Frames outside the track read as 0, so the mouth closes past the last frame.
        if (j < 0 || j >= static_cast<int>(track.frames.size())) return 0.0f;
        const LipSyncFrame& f = track.frames[static_cast<std::size_t>(j)];
        return open ? f.open : f.loud;
    };
    const float a = x - static_cast<float>(i);
    out.open = at(i, true) + (at(i + 1, true) - at(i, true)) * a;
    out.loud = at(i, false) + (at(i + 1, false) - at(i, false)) * a;
}

// Weighs each viseme by its nearest frames, falling off linearly to 0 at e + 1 frames from x. At
// 50 frames a second e is 3; for x = 10.25, frame 10 counts 0.9375 and frame 12 counts 0.5625. The
// maximum is kept, not the sum, so a long run of one shape doesn't pile up. Rest is skipped
// because NormaliseVisemes derives it.
void GatherNearbyVisemes(const LipSyncTrack& track, float x, int i, VisemeSample& out) {
    const int e = std::max(1, static_cast<int>(track.rate * 0.06f));
    const int count = static_cast<int>(track.frames.size());
    for (int j = std::max(i - e, 0); j <= i + e + 1 && j < count; ++j) {
        const LipSyncFrame& f = track.frames[static_cast<std::size_t>(j)];
        if (f.viseme == 0 || f.viseme >= kVisemeCount) continue;
        const float near = std::max(0.0f, 1.0f - std::fabs(static_cast<float>(j) - x) / static_cast<float>(e + 1));
        out.weights[f.viseme] = std::max(out.weights[f.viseme], near * f.strength);
    }
}

// Scales the shapes down only when they exceed 1 together, then gives rest what is left. Weights
// 0.9 and 0.6 become 0.6 and 0.4 with rest 0; a lone 0.3 stays and leaves rest 0.7.
void NormaliseVisemes(VisemeSample& out) {
    float s = 0.0f;
    for (int v = 1; v < kVisemeCount; ++v) s += out.weights[v];
    if (s > 1.0f)
        for (float& w : out.weights) w /= s;
    out.weights[0] = std::max(0.0f, 1.0f - std::min(s, 1.0f));
}

std::mutex& CacheMutex() {
    static std::mutex mutex;
    return mutex;
}

// A std::map keeps its elements in place as others are added, which the pointers handed out by
// LoadLipSync rely on. Access it only with CacheMutex held.
std::map<std::string, LipSyncTrack>& Cache() {
    static std::map<std::string, LipSyncTrack> cache;
    return cache;
}

} // namespace

// The lock is held through reading and analysis, so a second caller for the same sound waits and
// finds the finished track. The mutex is not recursive: nothing called from here may call
// LoadLipSync. A cached track is not reread when its file changes.
const LipSyncTrack* LoadLipSync(const std::string& sound_path) {
    std::lock_guard<std::mutex> lock(CacheMutex());
    auto& cache = Cache();
    const auto found = cache.find(sound_path);
    if (found != cache.end()) return &found->second;
    LipSyncTrack track;
    if (!ReadLipSyncJson(sound_path + ".lip.json", track)) track = LipSyncFromAudio(sound_path);
    return &cache.emplace(sound_path, std::move(track)).first->second;
}

bool ReadLipSyncJson(const std::string& path, LipSyncTrack& out) {
    std::string text;
    const FileReadError status = ReadWholeFileChecked(std::filesystem::path(path), text, kLipSyncFileBytes);
    if (status == FileReadError::TooBig) {
        Log(LogLevel::Warn, "Lip-sync: %s: %s", path.c_str(), "too large");
        return false;
    }
    // Other read failures, such as a missing file, stay silent because LoadLipSync then falls back
    // to the audio.
    if (status != FileReadError::Ok) return false;
    return ParseLipSyncJson(text, path, out);
}

bool ParseLipSyncJson(std::string_view text, const std::string& path, LipSyncTrack& out) {
    try {
        return TrackOfDocument(nlohmann::json::parse(text.begin(), text.end()), path, out);
    } catch (const std::exception& e) {
        Log(LogLevel::Warn, "Lip-sync: %s: %s", path.c_str(), e.what());
        return false;
    }
}

float CharacterWeight(unsigned char b) {
    switch (b) {
    case ',': case ':': case ';': return 2.6f;
    case '!': case '.': case '?': return 4.0f;
    case '\t': case '\n': case ' ': return 0.55f;
    case '-': return 1.2f;
    default: break;
    }
    if (b >= 0x80) return 0.0f;
    if (!IsAsciiAlnum(b)) return 0.3f;
    switch (LowerAscii(b)) {
    case 'a': case 'e': case 'i': case 'o': case 'u': case 'y': return 1.0f;
    default: return 0.7f;
    }
}

float TextDuration(std::string_view text) {
    float weight = 0.0f;
    for (const char c : text) weight += ByteTime(static_cast<unsigned char>(c));
    // "Hi." weighs 0.7 + 1 + 4 = 5.7 and lasts 0.4275 s. Empty text gets the minimum, so
    // LipSyncFromText never divides by 0.
    return std::max(kSecondsPerWeight * weight, kShortestText);
}

LipSyncTrack LipSyncFromText(std::string_view text, float duration) {
    LipSyncTrack track;
    track.rate = 50.0f;
    track.source = "text";
    const float natural = TextDuration(text);
    // A script's duration is outside input: no text line lasts longer than the longest sound
    // analysed, so a huge or infinite one can't ask for billions of frames.
    duration = std::min(duration, kLongestTextLine);
    // A duration of 0 or less, or NaN, selects the natural length.
    track.length = duration > 0.0f ? duration : natural;
    const float scale = duration > 0.0f ? duration / natural : 1.0f;
    const int last_frame = static_cast<int>(std::ceil(track.length * track.rate));
    // One frame more than the rounded-up count, so that last_frame is itself a valid index.
    track.frames.assign(static_cast<std::size_t>(last_frame) + 1, LipSyncFrame{});
    std::uint32_t hash = 2166136261u;
    float t = 0.0f;
    std::size_t p = 0;
    while (p < text.size()) {
        const TextUnit unit = UnitAt(text, p);
        const float u = UnitSeconds(text, p, unit, scale);
        // An FNV-1a hash over the first byte of each unit so far. It varies the jaw between 0.75
        // and 1 without a random source, so the same text gives the same movement.
        hash = (hash ^ static_cast<unsigned char>(text[p])) * 16777619u;
        const float jitter = static_cast<float>(hash % 1000u) * 0.25f / 999.0f + 0.75f;
        StampUnit(track, unit, t, u, jitter, last_frame);
        // Also steps over UTF-8 continuation bytes, which carry no time of their own.
        p += static_cast<std::size_t>(unit.bytes);
        while (p < text.size() && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) ++p;
        t += u;
    }
    return track;
}

VisemeSample SampleLipSync(const LipSyncTrack& track, float time) {
    VisemeSample out;
    // Up to 0.1 s past the end is still sampled, which lets the last shapes fade out instead of
    // cutting off.
    if (track.frames.empty() || !(track.rate > 0.0f) || time < 0.0f || time > track.length + 0.1f) return out;
    const float x = time * track.rate;
    const int i = static_cast<int>(std::floor(x));
    InterpolateOpenLoud(track, x, i, out);
    GatherNearbyVisemes(track, x, i, out);
    // Must come last, as it turns the raw weights gathered above into shares.
    NormaliseVisemes(out);
    return out;
}

// Compares without regard to ASCII case. Unknown names give -1, which ReadFrame turns into rest.
int VisemeIndex(std::string_view name) {
    for (int i = 0; i < kVisemeCount; ++i) {
        const std::string_view known = kVisemeNames[i];
        if (known.size() != name.size()) continue;
        bool same = true;
        for (std::size_t c = 0; c < name.size() && same; ++c)
            same = LowerAscii(static_cast<unsigned char>(name[c])) == LowerAscii(static_cast<unsigned char>(known[c]));
        if (same) return i;
    }
    return -1;
}

const char* VisemeName(int index) { return index >= 0 && index < kVisemeCount ? kVisemeNames[index] : "rest"; }

} // namespace kx
