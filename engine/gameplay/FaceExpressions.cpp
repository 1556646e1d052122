/*
 * Keeps a table of named facial expressions as ARKit channel weights, finds rows by name or loose
 * synonym, and computes channel weights from visemes, jaw, blink and gaze. The table is built on
 * first use and shared by all lookups; a build counter and the row count tell the memos when a
 * remembered row pointer may no longer hold. A lookup goes from the caller's memo to a per-thread
 * one and only then to the table and the synonyms. The viseme mixing doesn't use the table: it
 * sums contributions into a zeroed array and clamps at the end.
 */
#include "gameplay/FaceExpressions.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>

namespace kx {

namespace {

using Pairs = std::vector<std::pair<std::string_view, float>>;

// Names here must already be in ReduceWord's form, lowercase letters and digits, or
// EmotionFromWord can't match them. The empty "neutral" gives a row of zeros, so it is found like
// the others instead of coming back as null.
const std::vector<std::pair<const char*, Pairs>>& BuiltInRows() {
    static const std::vector<std::pair<const char*, Pairs>> rows = {
        {"neutral", {}},
        {"smile", {{"mouthSmile", 0.8f}, {"cheekSquint", 0.45f}, {"eyeSquint", 0.25f}, {"mouthDimple", 0.2f},
                   {"mouthUpperUp", 0.1f}}},
        {"frown", {{"mouthFrown", 0.75f}, {"browInnerUp", 0.35f}, {"browDown", 0.25f}, {"mouthShrugLower", 0.3f},
                   {"mouthPress", 0.15f}}},
        {"sad", {{"mouthFrown", 0.6f}, {"browInnerUp", 0.8f}, {"eyeLookDown", 0.2f}, {"eyeSquint", 0.1f},
                 {"mouthShrugLower", 0.35f}, {"mouthRollLower", 0.1f}, {"eyeBlink", 0.15f}}},
        {"angry", {{"browDown", 0.9f}, {"noseSneer", 0.5f}, {"eyeSquint", 0.45f}, {"mouthPress", 0.4f},
                   {"mouthFrown", 0.35f}, {"jawForward", 0.15f}, {"mouthUpperUp", 0.15f}, {"cheekSquint", 0.2f}}},
        {"fear", {{"browInnerUp", 0.9f}, {"browOuterUp", 0.45f}, {"eyeWide", 0.8f}, {"mouthStretch", 0.6f},
                  {"jawOpen", 0.12f}, {"mouthFrown", 0.2f}, {"mouthLowerDown", 0.2f}}},
        {"surprised", {{"browInnerUp", 0.8f}, {"browOuterUp", 0.8f}, {"eyeWide", 0.7f}, {"jawOpen", 0.3f},
                       {"mouthFunnel", 0.15f}, {"mouthLowerDown", 0.15f}}},
        {"disgust", {{"noseSneer", 0.8f}, {"mouthUpperUp", 0.55f}, {"browDown", 0.4f}, {"eyeSquint", 0.3f},
                     {"mouthFrown", 0.3f}, {"cheekSquint", 0.35f}, {"mouthShrugUpper", 0.2f}}},
        {"smirk", {{"mouthSmileLeft", 0.65f}, {"cheekSquintLeft", 0.3f}, {"mouthLeft", 0.2f},
                   {"browOuterUpRight", 0.2f}, {"eyeSquintLeft", 0.15f}, {"mouthDimpleLeft", 0.2f}}},
        {"pain", {{"eyeSquint", 0.8f}, {"browDown", 0.6f}, {"browInnerUp", 0.4f}, {"mouthStretch", 0.6f},
                  {"noseSneer", 0.4f}, {"jawOpen", 0.1f}, {"eyeBlink", 0.3f}, {"cheekSquint", 0.4f}}},
        {"wink", {{"eyeBlinkLeft", 1.0f}, {"cheekSquintLeft", 0.4f}, {"mouthSmileLeft", 0.35f}}},
        {"determined", {{"browDown", 0.5f}, {"mouthPress", 0.5f}, {"eyeSquint", 0.25f}, {"jawForward", 0.1f}}},
        {"happy", {{"mouthSmile", 0.9f}, {"cheekSquint", 0.6f}, {"eyeSquint", 0.4f}, {"browInnerUp", 0.15f},
                   {"mouthDimple", 0.25f}, {"jawOpen", 0.08f}, {"mouthUpperUp", 0.15f}}},
    };
    return rows;
}

// Keys are reduced words and values are names of built-in rows. EmotionFromWord asks the table
// first, so a row added under one of these keys takes precedence over the synonym.
const std::unordered_map<std::string, std::string>& Synonyms() {
    static const std::unordered_map<std::string, std::string> synonyms = {
        {"mad", "angry"},        {"anger", "angry"},   {"hostile", "angry"},    {"scared", "fear"},
        {"afraid", "fear"},      {"fearful", "fear"},  {"frightened", "fear"},  {"surprise", "surprised"},
        {"shocked", "surprised"}, {"pleased", "smile"}, {"friendly", "smile"},   {"joy", "happy"},
        {"worried", "frown"},    {"unhappy", "sad"},   {"disgusted", "disgust"}, {"hurt", "pain"},
        {"grim", "determined"},  {"rest", "neutral"},  {"none", "neutral"},
    };
    return synonyms;
}

ExpressionMap& TableStorage() {
    static ExpressionMap table;
    return table;
}

// Counts the rebuilds of the table: a row found before a rebuild may be gone after it.
std::uint64_t& TableBuilds() {
    static std::uint64_t builds = 0;
    return builds;
}

// The rows names were last resolved to, each slot holding the last name that fell in it. Valid for
// one build of the table and one row count: rows are only added or overwritten in place between
// rebuilds, so a found row stays where it is and only a new row can change what a name finds.
class RowMemo {
public:
    const ArkitWeights* Find(const std::string& name) {
        // Fetched before the counter is compared, because the first call builds the table and
        // raises the counter.
        const ExpressionMap& table = ExpressionTable();
        if (builds_ != TableBuilds() || rows_ != table.size()) Forget(table);
        Slot& slot = slots_[SlotOf(name)];
        // Names that share a slot replace each other, so the stored name has to be compared. A
        // name without a row is remembered too, as null.
        if (!slot.used || slot.name != name) slot = Slot{name, Resolve(table, name), true};
        return slot.row;
    }

private:
    struct Slot {
        std::string name;
        const ArkitWeights* row = nullptr;
        bool used = false;
    };
    static constexpr std::size_t kSlots = 32;

    // Starts from the length and wraps on overflow, which is harmless for an unsigned type. "sad"
    // goes 3, 208, 6545, 202995, and 202995 % 32 is slot 19.
    static std::size_t SlotOf(const std::string& name) {
        std::size_t h = name.size();
        for (const char c : name) h = h * 31u + static_cast<unsigned char>(c);
        return h % kSlots;
    }
    static const ArkitWeights* Resolve(const ExpressionMap& table, const std::string& name) {
        // The table's names are already reduced words, which EmotionFromWord gives back as they are.
        auto row = table.find(name);
        // Reached by names that aren't spelled as in the table: "Mad!" is reduced to "mad", whose
        // synonym is "angry".
        if (row == table.end()) row = table.find(EmotionFromWord(name));
        return row == table.end() ? nullptr : &row->second;
    }
    void Forget(const ExpressionMap& table) {
        for (Slot& slot : slots_) slot.used = false;
        builds_ = TableBuilds();
        rows_ = table.size();
    }

    std::array<Slot, kSlots> slots_;
    // The largest value can't match the counter, which starts at 0, so the first Find sets up the
    // memo.
    std::uint64_t builds_ = ~std::uint64_t{0};
    std::size_t rows_ = 0;
};

// Expression names are a few letters long: compared in place, without a call.
bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

std::string ReduceWord(std::string_view word) {
    std::string out;
    for (const char c : word) {
        if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c - 'A' + 'a'));
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
    }
    return out;
}

// A NaN input counts as 0 rather than spreading into every channel.
float Clamp01(float v) { return !std::isnan(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f; }
// Only NaN is replaced; an infinity passes through, and the clamp in AddGaze turns it into full
// deflection.
float Finite(float v) { return std::isnan(v) ? 0.0f : v; }

// Adds instead of assigning, so several shapes can share a channel; out has to be zeroed
// beforehand.
void AddPair(float out[], int left, int right, float amount) {
    out[left] += amount;
    out[right] += amount;
}

// Step 2: the mouth rows, the jaw and the blinks. w[1..7] are MBP, FV, S, AA, E, O, U.
void AddMouthShapes(const float w[8], float jaw, float blink, float out[]) {
    AddPair(out, 35, 36, 0.55f * w[1]);
    out[18] += 0.35f * w[1] + 0.1f * w[3];
    out[31] += 0.65f * w[2] + 0.3f * w[1];
    out[32] += 0.2f * w[1];
    AddPair(out, 39, 40, 0.15f * w[4] + 0.25f * w[2] + 0.1f * w[5]);
    AddPair(out, 29, 30, 0.35f * w[3] + 0.45f * w[5]);
    AddPair(out, 23, 24, 0.12f * w[3] + 0.18f * w[5]);
    AddPair(out, 37, 38, 0.3f * w[4] + 0.2f * w[5] + 0.1f * w[6]);
    out[19] += 0.3f * w[7] + 0.6f * w[6];
    out[20] += 0.2f * w[6] + 0.75f * w[7];
    const float visemeJaw = 0.6f * w[4] + 0.25f * w[5] + 0.35f * w[6] + 0.15f * w[7] + 0.08f * w[3] + 0.1f * w[2];
    // The separate jaw input is damped by w[1], MBP: a full jaw adds 0.35 when w[1] is 0 but only
    // 0.35 * 0.3 = 0.105 when it is 1.
    out[17] += std::max(0.0f, visemeJaw) + 0.35f * jaw * (1.0f - 0.7f * w[1]);
    AddPair(out, 0, 7, blink);
}

// Steps 3 and 4: a positive yaw looks to the face's left, a positive pitch up.
void AddGaze(float gazeYaw, float gazePitch, float out[]) {
    // 30 is full deflection and larger angles stay there: a yaw of 15 puts 0.5 on channels 3 and
    // 9, one of -15 puts 0.5 on 2 and 10. Only one direction is ever raised, and 0 adds nothing to
    // either.
    const float y = std::clamp(Finite(gazeYaw) / 30.0f, -1.0f, 1.0f);
    if (y > 0.0f) AddPair(out, 3, 9, y);
    else AddPair(out, 2, 10, -y);
    const float p = std::clamp(Finite(gazePitch) / 25.0f, -1.0f, 1.0f);
    if (p > 0.0f) AddPair(out, 4, 11, p);
    else AddPair(out, 1, 8, -p);
}

} // namespace

ExpressionMap& ExpressionTable() {
    // Initialising a local static runs the build once, even if several threads arrive together.
    // The comma expression only gives the void call a value to store.
    static const bool built = (BuildExpressionTable(), true);
    (void)built;
    return TableStorage();
}

void BuildExpressionTable() {
    // Uses TableStorage directly: the first build runs inside ExpressionTable's static
    // initialiser, and calling ExpressionTable from here would enter that initialiser again.
    ExpressionMap& table = TableStorage();
    // A rebuild can end with the same number of rows, so the row count alone wouldn't show the
    // memos that their pointers are stale. Rows added since the last build are lost.
    ++TableBuilds();
    table.clear();
    for (const auto& [name, pairs] : BuiltInRows()) table[name] = ExpressionFromPairs(pairs);
}

// Each thread has its own memo, so the slots need no lock. The result is null for an unknown name
// and must not be kept across a rebuild.
const ArkitWeights* FindExpressionRow(const std::string& name) {
    thread_local RowMemo memo;
    return memo.Find(name);
}

// For callers that ask for the same name again and again: a match costs a few comparisons and no
// hashing. The row count is part of the test so that a remembered null is dropped once a row is
// added.
const ArkitWeights* FindExpressionRow(const std::string& name, ExpressionRowMemo& memo) {
    const std::size_t rows = ExpressionTable().size();
    if (memo.builds == TableBuilds() && memo.rows == rows && SameName(memo.name, name)) return memo.row;
    memo.row = FindExpressionRow(name);
    memo.name = name;
    memo.builds = TableBuilds();
    memo.rows = rows;
    return memo.row;
}

// Assigns each weight to every channel its name gives, so a later pair overrides an earlier one on
// a shared channel. Channels that no pair names stay 0, and weights aren't clamped here.
ArkitWeights ExpressionFromPairs(const std::vector<std::pair<std::string_view, float>>& pairs) {
    ArkitWeights weights{};
    for (const auto& [name, weight] : pairs)
        for (const std::int32_t channel : ArkitChannelIndex(name)) weights[static_cast<std::size_t>(channel)] = weight;
    return weights;
}

// The result may be a name without a row: an unknown word comes back merely reduced, so "Very Sad"
// gives "verysad".
std::string EmotionFromWord(std::string_view word) {
    std::string reduced = ReduceWord(word);
    if (ExpressionTable().count(reduced)) return reduced;
    const auto synonym = Synonyms().find(reduced);
    if (synonym != Synonyms().end()) return synonym->second;
    return reduced;
}

float ExpressionLayerValue(const ExpressionLayer& layer) {
    // Catches a zero or negative duration before the division below.
    if (layer.duration <= 0.0f || layer.elapsed >= layer.duration) return layer.to;
    const float t = std::clamp(layer.elapsed / layer.duration, 0.0f, 1.0f);
    // Smoothstep easing, with no slope at either end: from 0 to 1, a quarter of the time gives
    // 0.0625 * 2.5 = 0.156 and half gives 0.5.
    return layer.from + (layer.to - layer.from) * t * t * (3.0f - 2.0f * t);
}

void VisemesToArkit(const float* visemes, int count, float jaw, float blink, float gazeYaw, float gazePitch,
                    float out[kArkitChannelCount]) {
    float w[8] = {};
    // Index 0 is never read. A null array or a count below 8 leaves the remaining weights at 0.
    for (int i = 1; i < 8; ++i) w[i] = (visemes && i < count) ? Clamp01(visemes[i]) : 0.0f;
    // Has to come before the helpers, which only add to what out holds.
    std::fill(out, out + kArkitChannelCount, 0.0f);
    AddMouthShapes(w, Clamp01(jaw), Clamp01(blink), out);
    AddGaze(gazeYaw, gazePitch, out);
    // Sums can pass 1: w[4], w[6] and jaw all at 1 give channel 17 0.6 + 0.35 + 0.35 = 1.3, cut to
    // 1 here.
    for (int i = 0; i < kArkitChannelCount; ++i) out[i] = Clamp01(out[i]);
}

} // namespace kx
