// The expression table with its built-in rows, emotion words, the fade of an expression layer and
// the speech shapes, blink and gaze as channel weights.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "gameplay/FaceExpressions.h"

using namespace kx;

namespace {

// The tests call the expression functions directly and compare the weights they give, by channel
// index, with numbers worked out by hand. Words become expression names, name and weight pairs
// become a row of channels, and a layer becomes one faded value. Speech, jaw, blink and gaze
// inputs pass through Shapes into an output array. The expression table is shared and can be
// modified, so the tests that use it run in a fixture that rebuilds it.
constexpr int kEyeBlinkLeft = 0, kEyeBlinkRight = 7, kJawOpen = 17, kMouthPressLeft = 35, kMouthPressRight = 36;

class FaceExpressions : public testing::Test {
protected:
    // Rebuilding on both sides keeps a row written by one test, such as "mad" below, from changing
    // the lookups of the next.
    void SetUp() override { BuildExpressionTable(); }
    void TearDown() override { BuildExpressionTable(); }
};

TEST_F(FaceExpressions, EmotionWordsBecomeExpressionNames) {
    // Case and a trailing exclamation mark don't matter, so "hostile!" gives "angry". A word with
    // neither a synonym nor a row, such as "bored", comes back as itself.
    const struct {
        const char* word;
        const char* expression;
    } cases[] = {{"Mad", "angry"},   {"ANGER", "angry"},   {"hostile!", "angry"}, {"JOY", "happy"},
                 {"none", "neutral"}, {"rest", "neutral"}, {"bored", "bored"},    {"Happy!", "happy"},
                 {"hurt", "pain"},    {"Shocked", "surprised"}};
    for (const auto& c : cases) EXPECT_EQ(EmotionFromWord(c.word), c.expression) << c.word;
}

TEST_F(FaceExpressions, AScriptRowWinsOverASynonymUntilTheTableIsRebuilt) {
    ExpressionTable()["mad"] = ExpressionFromPairs({{"jawOpen", 1.0f}});
    EXPECT_EQ(EmotionFromWord("mad"), "mad");
    BuildExpressionTable();
    EXPECT_EQ(EmotionFromWord("mad"), "angry");
    EXPECT_EQ(ExpressionTable().count("mad"), 0u);
}

TEST_F(FaceExpressions, TheTableHoldsTheThirteenBuiltInRows) {
    const char* names[] = {"angry", "determined", "disgust", "fear",  "frown",     "happy", "neutral",
                           "pain",  "sad",        "smile",   "smirk", "surprised", "wink"};
    std::vector<std::string> held;
    for (const auto& [name, weights] : ExpressionTable()) held.push_back(name);
    // Comparing whole vectors also fails on an extra, missing or reordered row, so the names above
    // must stay in the table's walking order, which is alphabetical.
    EXPECT_EQ(held, std::vector<std::string>(std::begin(names), std::end(names)));
    for (const float w : ExpressionTable().at("neutral")) EXPECT_EQ(w, 0.0f);
}

TEST_F(FaceExpressions, BuiltInRowsSetTheSidesTheirNamesMean) {
    const ArkitWeights& wink = ExpressionTable().at("wink");
    EXPECT_FLOAT_EQ(wink[kEyeBlinkLeft], 1.0f);
    EXPECT_FLOAT_EQ(wink[kEyeBlinkRight], 0.0f);
    EXPECT_FLOAT_EQ(wink[47], 0.4f);  // cheekSquintLeft
    EXPECT_FLOAT_EQ(wink[48], 0.0f);
    const ArkitWeights& smile = ExpressionTable().at("smile");
    EXPECT_FLOAT_EQ(smile[23], 0.8f);
    EXPECT_FLOAT_EQ(smile[24], 0.8f);
    EXPECT_FLOAT_EQ(smile[39], 0.1f);  // mouthUpperUp, both sides
    EXPECT_FLOAT_EQ(smile[40], 0.1f);
    const ArkitWeights& pain = ExpressionTable().at("pain");
    EXPECT_FLOAT_EQ(pain[kJawOpen], 0.1f);
    EXPECT_FLOAT_EQ(pain[43], 0.4f);
}

TEST(ExpressionFromPairs, ALaterPairOverwritesASharedChannelAndUnknownNamesChangeNothing) {
    // A name without a side sets both sides, so 23 and 24 start at 0.8 and the later pair then
    // replaces the right one with 0.2.
    const ArkitWeights w = ExpressionFromPairs({{"mouthSmile", 0.8f}, {"mouthSmileRight", 0.2f}, {"Foo", 1.0f}});
    EXPECT_FLOAT_EQ(w[23], 0.8f);
    EXPECT_FLOAT_EQ(w[24], 0.2f);
    float sum = 0.0f;
    for (const float v : w) sum += v;
    EXPECT_FLOAT_EQ(sum, 1.0f);
}

TEST(ExpressionLayerValue, FadesAlongASmoothstep) {
    const struct {
        ExpressionLayer layer;
        float value;
    } cases[] = {
        {{0.0f, 1.0f, 0.0f, 0.0f}, 1.0f},     {{0.0f, 1.0f, 0.15f, 0.3f}, 0.5f}, {{0.0f, 1.0f, 0.3f, 0.3f}, 1.0f},
        {{1.0f, 0.0f, 0.0f, 0.5f}, 1.0f},     {{0.2f, 0.6f, 0.25f, 1.0f}, 0.2f + 0.4f * 0.15625f},
        {{0.0f, 1.0f, -1.0f, 0.5f}, 0.0f},    {{0.5f, 0.25f, 9.0f, -1.0f}, 0.25f},
    };
    for (const auto& c : cases) EXPECT_NEAR(ExpressionLayerValue(c.layer), c.value, 1e-6f) << c.layer.elapsed;
}

struct Shapes {
    // Left uninitialised, so VisemesToArkit has to write each channel, including those whose
    // weight is zero.
    float out[kArkitChannelCount];
    Shapes(std::initializer_list<float> visemes, float jaw, float blink, float yaw, float pitch) {
        const std::vector<float> v(visemes);
        VisemesToArkit(v.data(), static_cast<int>(v.size()), jaw, blink, yaw, pitch, out);
    }
};

TEST(VisemesToArkit, NoInputGivesNoWeight) {
    const Shapes s({0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 0, 0);
    for (const float w : s.out) EXPECT_EQ(w, 0.0f);
}

TEST(VisemesToArkit, GazeLooksOutAndInAndUpAndDown) {
    // Yaw reaches full weight at 30 degrees and pitch at 25: 45 is clamped to 1, while -15 and
    // 12.5 give one half.
    const Shapes left({}, 0, 0, 45, 0);
    EXPECT_FLOAT_EQ(left.out[3], 1.0f);
    EXPECT_FLOAT_EQ(left.out[9], 1.0f);
    EXPECT_FLOAT_EQ(left.out[2], 0.0f);
    const Shapes right({}, 0, 0, -15, 0);
    EXPECT_FLOAT_EQ(right.out[2], 0.5f);
    EXPECT_FLOAT_EQ(right.out[10], 0.5f);
    EXPECT_FLOAT_EQ(right.out[3], 0.0f);
    const Shapes up({}, 0, 0, 0, 12.5f);
    EXPECT_FLOAT_EQ(up.out[4], 0.5f);
    EXPECT_FLOAT_EQ(up.out[11], 0.5f);
    const Shapes down({}, 0, 0, 0, -50);
    EXPECT_FLOAT_EQ(down.out[1], 1.0f);
    EXPECT_FLOAT_EQ(down.out[8], 1.0f);
}

TEST(VisemesToArkit, ClosedLipsHoldTheJawBack) {
    const Shapes s({0, 1, 0, 0, 0, 0, 0, 0}, 1, 0, 0, 0);
    EXPECT_NEAR(s.out[kJawOpen], 0.105f, 1e-6f);
    EXPECT_FLOAT_EQ(s.out[kMouthPressLeft], 0.55f);
    EXPECT_FLOAT_EQ(s.out[kMouthPressRight], 0.55f);
    EXPECT_FLOAT_EQ(s.out[18], 0.35f);  // mouthClose
    EXPECT_FLOAT_EQ(s.out[31], 0.3f);   // mouthRollLower
}

TEST(VisemesToArkit, VowelsOpenTheMouthAndSumsAreClamped) {
    const Shapes aa({0, 0, 0, 0, 1, 0, 0, 0}, 1, 2, 0, 0);
    EXPECT_FLOAT_EQ(aa.out[kJawOpen], 0.95f);
    EXPECT_FLOAT_EQ(aa.out[37], 0.3f);
    EXPECT_FLOAT_EQ(aa.out[kEyeBlinkLeft], 1.0f);
    EXPECT_FLOAT_EQ(aa.out[kEyeBlinkRight], 1.0f);
    // Two visemes at once add up, and they open the jaw to 0.5 although the jaw input is 0.
    const Shapes ou({0, 0, 0, 0, 0, 0, 1, 1}, 0, 0, 0, 0);
    EXPECT_FLOAT_EQ(ou.out[19], 0.9f);   // mouthFunnel
    EXPECT_FLOAT_EQ(ou.out[20], 0.95f);  // mouthPucker
    EXPECT_FLOAT_EQ(ou.out[kJawOpen], 0.5f);
}

TEST(VisemesToArkit, AShortListTreatsTheMissingWeightsAsZero) {
    const Shapes s({0, 0, 1}, 0, 0, 0, 0);  // rest, MBP, FV: FV at 1 and nothing past it
    EXPECT_FLOAT_EQ(s.out[31], 0.65f);
    EXPECT_FLOAT_EQ(s.out[39], 0.25f);
    EXPECT_FLOAT_EQ(s.out[kJawOpen], 0.1f);
    EXPECT_FLOAT_EQ(s.out[19], 0.0f);
}

TEST(VisemesToArkit, NanInputsCountAsZero) {
    // NaN fails ordinary comparisons, so a plain clamp can let it through; the equality check
    // below would then fail.
    const Shapes s({0, NAN, 0, 0, 0, 0, 0, 0}, NAN, NAN, NAN, NAN);
    for (const float w : s.out) EXPECT_EQ(w, 0.0f);
}

} // namespace
