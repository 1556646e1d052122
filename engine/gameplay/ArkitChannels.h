#pragma once
// The 52 face channels every non-bone face signal travels on (recorded takes, expressions, the
// speech shapes and the weights written to morph targets), in ARKit's blend-shape order, and the
// turning of any morph-target, column or script name into the channels it means.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kx {

inline constexpr int kArkitChannelCount = 52;

// The channel's name, or "" for an index outside 0..51.
const char* ArkitChannelName(std::int32_t index);
// The part of a name after its last ".", ":" and "|" (each when text follows it), reduced to
// lower-cased ASCII letters and digits.
std::string NormalizeChannelName(std::string_view name);
// The text's letters in lower case and its digits; everything else left out.
std::string LowerLettersAndDigits(std::string_view text);
// The channels an already normalised name means: one for a channel's name (with its side given
// as a suffix, a prefix or a trailing letter), both sides for a sided name given without one,
// the fallback words' lists, else none.
std::vector<std::int32_t> MatchNormalized(const std::string& normalized);
// The channels a name means, also through the exporters' "arkit", "blendshape", "bs", "face" and
// "shape" prefixes. One index names that channel; several mean the name drives them all.
std::vector<std::int32_t> ArkitChannelIndex(std::string_view name);
// The same shape on the other side of the face; a channel without a side gives itself.
std::int32_t MirrorArkitChannel(std::int32_t index);

} // namespace kx
