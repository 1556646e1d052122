/*
 * Turns a morph-target, column or script name into face channel indices by normalising it and
 * trying ever looser spellings until one matches. The channel names double as the source of the
 * lookup table: their normalised forms become its keys, built on first use and unchanged
 * afterwards. An exact name is tried first, then a side letter or word, then both sides, then a
 * short list of everyday words, and the whole sequence runs again with an exporter prefix removed.
 * Mirroring reuses the same lookup after swapping the side at the end of a channel's name.
 */
#include "gameplay/ArkitChannels.h"

#include <array>
#include <unordered_map>
#include <utility>

namespace kx {

namespace {

// The position is the channel index, and the fallback lists spell those indices out, so reordering
// means changing both. Too many names would not compile; too few would leave null pointers at the
// end, which Direct() would read.
constexpr std::array<const char*, kArkitChannelCount> kChannelNames = {
    "eyeBlinkLeft",      "eyeLookDownLeft",    "eyeLookInLeft",     "eyeLookOutLeft",    "eyeLookUpLeft",
    "eyeSquintLeft",     "eyeWideLeft",        "eyeBlinkRight",     "eyeLookDownRight",  "eyeLookInRight",
    "eyeLookOutRight",   "eyeLookUpRight",     "eyeSquintRight",    "eyeWideRight",      "jawForward",
    "jawLeft",           "jawRight",           "jawOpen",           "mouthClose",        "mouthFunnel",
    "mouthPucker",       "mouthLeft",          "mouthRight",        "mouthSmileLeft",    "mouthSmileRight",
    "mouthFrownLeft",    "mouthFrownRight",    "mouthDimpleLeft",   "mouthDimpleRight",  "mouthStretchLeft",
    "mouthStretchRight", "mouthRollLower",     "mouthRollUpper",    "mouthShrugLower",   "mouthShrugUpper",
    "mouthPressLeft",    "mouthPressRight",    "mouthLowerDownLeft", "mouthLowerDownRight", "mouthUpperUpLeft",
    "mouthUpperUpRight", "browDownLeft",       "browDownRight",     "browInnerUp",       "browOuterUpLeft",
    "browOuterUpRight",  "cheekPuff",          "cheekSquintLeft",   "cheekSquintRight",  "noseSneerLeft",
    "noseSneerRight",    "tongueOut",
};

using DirectTable = std::unordered_map<std::string, std::int32_t>;
using FallbackTable = std::unordered_map<std::string, std::vector<std::int32_t>>;

// Keys go through the same normalisation as the names looked up, so "jawOpen" is stored as
// "jawopen" with 17.
const DirectTable& Direct() {
    static const DirectTable table = [] {
        DirectTable t;
        for (std::int32_t i = 0; i < kArkitChannelCount; ++i)
            t.emplace(NormalizeChannelName(kChannelNames[static_cast<std::size_t>(i)]), i);
        return t;
    }();
    return table;
}

// Keys must already be lower-case letters and digits, or no normalised name could equal them. The
// list is consulted last, so a word here cannot override a channel's own name.
const FallbackTable& Fallbacks() {
    static const FallbackTable table = {
        {"blink", {0, 7}},  {"eyesclosed", {0, 7}},   {"eyesclose", {0, 7}}, {"mouthopen", {17}},
        {"jawdown", {17}},  {"smile", {23, 24}},      {"frown", {25, 26}},   {"browsup", {43, 44, 45}},
        {"puff", {46}},     {"tongue", {51}},         {"sneer", {49, 50}},
    };
    return table;
}

std::int32_t LookUpDirect(const std::string& name) {
    const auto it = Direct().find(name);
    return it == Direct().end() ? -1 : it->second;
}

// A text shorter than the prefix is simply unequal, since substr stops at its end.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// "mouthsmilel" is "mouthsmileleft".
std::int32_t MatchTrailingSideLetter(const std::string& name) {
    if (name.size() <= 2) return -1;
    const char last = name.back();
    if (last != 'l' && last != 'r') return -1;
    return LookUpDirect(name.substr(0, name.size() - 1) + (last == 'l' ? "left" : "right"));
}

// "lefteyeblink" and "leyeblink" are "eyeblinkleft".
std::int32_t MatchLeadingSideWord(const std::string& name) {
    static constexpr std::pair<std::string_view, std::string_view> kPrefixes[] = {
        {"left", "left"}, {"right", "right"}, {"l", "left"}, {"r", "right"}};
    for (const auto& [prefix, side] : kPrefixes) {
        // At least four characters must remain after the side: "leftjaw" leaves only "jaw" and is
        // passed over.
        if (!StartsWith(name, prefix) || name.size() <= prefix.size() + 3) continue;
        const std::int32_t hit = LookUpDirect(name.substr(prefix.size()) + std::string(side));
        if (hit >= 0) return hit;
    }
    return -1;
}

// "mouthsmile" gives {23, 24}, left first.
std::vector<std::int32_t> MatchBothSides(const std::string& name) {
    std::vector<std::int32_t> found;
    for (const char* side : {"left", "right"}) {
        const std::int32_t hit = LookUpDirect(name + side);
        if (hit >= 0) found.push_back(hit);
    }
    return found;
}

} // namespace

const char* ArkitChannelName(std::int32_t index) {
    if (index < 0 || index >= kArkitChannelCount) return "";
    return kChannelNames[static_cast<std::size_t>(index)];
}

// The cuts run one after another, so "head|bs.jawOpen" becomes "jawOpen" at the dot. A separator
// at the very end cuts nothing and is dropped later with the other punctuation.
std::string NormalizeChannelName(std::string_view name) {
    for (const char separator : {'.', ':', '|'}) {
        const std::size_t at = name.rfind(separator);
        if (at != std::string_view::npos && at + 1 < name.size()) name = name.substr(at + 1);
    }
    return LowerLettersAndDigits(name);
}

std::string LowerLettersAndDigits(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Plain ASCII ranges keep the result independent of the locale; bytes of non-ASCII
        // characters are dropped.
        if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c - 'A' + 'a'));
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
    }
    return out;
}

// The first rule that hits decides, so the order matters: a complete name is never reinterpreted
// by the looser rules.
std::vector<std::int32_t> MatchNormalized(const std::string& normalized) {
    if (const std::int32_t direct = LookUpDirect(normalized); direct >= 0) return {direct};
    if (const std::int32_t sided = MatchTrailingSideLetter(normalized); sided >= 0) return {sided};
    if (const std::int32_t sided = MatchLeadingSideWord(normalized); sided >= 0) return {sided};
    if (std::vector<std::int32_t> both = MatchBothSides(normalized); !both.empty()) return both;
    const auto fallback = Fallbacks().find(normalized);
    if (fallback != Fallbacks().end()) return fallback->second;
    return {};
}

std::vector<std::int32_t> ArkitChannelIndex(std::string_view name) {
    const std::string normalized = NormalizeChannelName(name);
    if (normalized.empty()) return {};
    if (std::vector<std::int32_t> found = MatchNormalized(normalized); !found.empty()) return found;
    // Only one prefix is removed: "bsjawopen" finds 17, but "arkitfacejawopen" finds nothing.
    // Trying the whole name first keeps a prefix from being cut off a name that already matches.
    for (const std::string_view prefix : {"arkit", "blendshape", "bs", "face", "shape"}) {
        if (!StartsWith(normalized, prefix) || normalized.size() <= prefix.size() + 3) continue;
        if (std::vector<std::int32_t> found = MatchNormalized(normalized.substr(prefix.size())); !found.empty())
            return found;
    }
    return {};
}

// The side is compared with its capital, as the channel table writes it: 23, "mouthSmileLeft",
// becomes "mouthSmileRight" and gives 24. An index out of range has an empty name, matches no side
// and comes back unchanged.
std::int32_t MirrorArkitChannel(std::int32_t index) {
    const std::string_view name = ArkitChannelName(index);
    static constexpr std::pair<std::string_view, std::string_view> kSides[] = {{"Left", "Right"}, {"Right", "Left"}};
    for (const auto& [from, to] : kSides) {
        if (name.size() <= from.size() || name.substr(name.size() - from.size()) != from) continue;
        const std::vector<std::int32_t> mirrored =
            ArkitChannelIndex(std::string(name.substr(0, name.size() - from.size())) + std::string(to));
        return mirrored.empty() ? index : mirrored.front();
    }
    return index;
}

} // namespace kx
