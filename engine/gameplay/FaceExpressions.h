#pragma once
// Named expressions as 52 channel weights (built-in rows, extended by scripts until the next
// level start), free emotion words turned into expression names, the fade curve of an expression
// layer, and the speech shapes, blink and gaze of the face animation turned into channel weights.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gameplay/ArkitChannels.h"

namespace kx {

using ArkitWeights = std::array<float, kArkitChannelCount>;
using ExpressionMap = std::map<std::string, ArkitWeights>;

// One expression fading on one face.
struct ExpressionLayer {
    float from = 0.0f;      // weight when the fade started
    float to = 0.0f;        // weight the fade ends at
    float elapsed = 0.0f;   // seconds since the fade started
    float duration = 0.0f;  // seconds the fade takes
};

// The program's expression table (the built-in rows on the first call). Rows are only added or
// overwritten through it; BuildExpressionTable is what removes them.
ExpressionMap& ExpressionTable();
// Empties the table and puts the built-in rows back.
void BuildExpressionTable();
// The row a layer or mood name plays: the table's row of that name, else the row of what
// EmotionFromWord makes of it; null when neither is there. Names seen before are answered without
// a search until the table is rebuilt or gains a row.
const ArkitWeights* FindExpressionRow(const std::string& name);
// The row one layer's or mood's name was last found to, with the table's build and size then.
struct ExpressionRowMemo {
    std::string name;
    const ArkitWeights* row = nullptr;
    std::uint64_t builds = ~std::uint64_t{0};
    std::size_t rows = 0;
};
// FindExpressionRow through the memo: searched again only when the name differs from the memo's
// or the table was rebuilt or gained a row since.
const ArkitWeights* FindExpressionRow(const std::string& name, ExpressionRowMemo& memo);
// 52 weights from (channel name, weight) pairs; a later pair wins on a shared channel.
ArkitWeights ExpressionFromPairs(const std::vector<std::pair<std::string_view, float>>& pairs);
// The expression name a word means: a table row of that name, else its synonym, else the word
// reduced to lower-cased letters and digits. The name may be missing from the table.
std::string EmotionFromWord(std::string_view word);
// The layer's weight now: a smoothstep from `from` to `to`.
float ExpressionLayerValue(const ExpressionLayer& layer);
// Viseme weights (rest, MBP, FV, S, AA, E, O, U; missing ones are 0), jaw, blink and gaze (in
// degrees) as the 52 channel weights, each within [0, 1].
void VisemesToArkit(const float* visemes, int count, float jaw, float blink, float gazeYaw, float gazePitch,
                    float out[kArkitChannelCount]);

} // namespace kx
