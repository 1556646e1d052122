// Names turned into the 52 face channels: every naming scheme of the exporters, the sided and
// both-sided forms, the fallback words, and the mirror across the face.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../base/CaseName.h"
#include "gameplay/ArkitChannels.h"

using namespace kx;

namespace {

// One spelling and the channel indices it must give. The lists are compared as whole vectors, so
// order counts: "eyeBlink" has to give {0, 7}, not {7, 0}, and an empty list means the name
// resolves to nothing.
struct NameCase {
    const char* name;
    std::vector<std::int32_t> channels;
};

class ArkitChannelIndexCases : public testing::TestWithParam<NameCase> {};

TEST_P(ArkitChannelIndexCases, GivesTheChannelsTheNameMeans) {
    EXPECT_EQ(ArkitChannelIndex(GetParam().name), GetParam().channels) << GetParam().name;
}

// googletest wants each case name non-empty, unique and free of punctuation. Raw spellings such as
// "" or "._-|:" break that, so the last argument turns each one into a usable name.
INSTANTIATE_TEST_SUITE_P(
    Spellings, ArkitChannelIndexCases,
    testing::Values(
        // Eight spellings of eyeBlinkLeft.
        NameCase{"eyeBlinkLeft", {0}}, NameCase{"EyeBlinkLeft", {0}}, NameCase{"eye_blink_left", {0}},
        NameCase{"Face:eyeBlinkLeft", {0}}, NameCase{"blendShape1.eyeBlinkLeft", {0}}, NameCase{"EyeBlink_L", {0}},
        NameCase{"L_EyeBlink", {0}}, NameCase{"bs_eyeBlinkLeft", {0}},
        // Both sides and the fallback words.
        NameCase{"eyeBlink", {0, 7}}, NameCase{"Blink", {0, 7}}, NameCase{"browOuterUp", {44, 45}},
        NameCase{"BrowsUp", {43, 44, 45}}, NameCase{"mouthSmile", {23, 24}}, NameCase{"sneer", {49, 50}},
        // The trailing side letter, and the right-hand side word.
        NameCase{"jawL", {15}}, NameCase{"mouthSmile_R", {24}}, NameCase{"RightEyeBlink", {7}},
        NameCase{"EyeBlinkRight", {7}},
        // Names that mean no channel.
        NameCase{"mouthRoll", {}}, NameCase{"left", {}}, NameCase{"._-|:", {}}, NameCase{"", {}},
        NameCase{"Foo", {}},
        // A separator that ends the name is left in place; namespaces go.
        NameCase{"smile.", {23, 24}}, NameCase{"Body.Face:blendShape1.eyeBlink_L", {0}},
        NameCase{"ARKit.mouthClose", {18}}, NameCase{"bs_jawOpen", {17}}, NameCase{"shape_tongueOut", {51}}),
    [](const testing::TestParamInfo<NameCase>& info) { return test::SpelledName(info.param.name); });

// A separator cuts only when text follows it: "a.b|c" keeps "c", while "smile." keeps "smile".
// Underscores, spaces, hyphens and non-ASCII bytes never cut; they are dropped from what is kept,
// so "eyeBlink_L" ends as "eyeblinkl".
TEST(NormalizeChannelName, KeepsTheTextAfterTheLastSeparatorsLowerCasedLettersAndDigits) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"Body.Face:blendShape1.eyeBlink_L", "eyeblinkl"},
        {"a|b:c", "c"},
        {"a.b|c", "c"},
        {"smile.", "smile"},
        {"Mouth Smile-Left\xC3\xA9", "mouthsmileleft"},
        {"jaw:", "jaw"},
        {"x.y2", "y2"},
    };
    for (const auto& c : cases) EXPECT_EQ(NormalizeChannelName(c.in), c.out) << c.in;
}

// The texts are compared, not the pointers. An index outside 0 to 51 must give an empty string,
// since a null pointer would fail here too.
TEST(ArkitChannelName, NamesTheFixedOrderAndNothingOutsideIt) {
    EXPECT_STREQ(ArkitChannelName(0), "eyeBlinkLeft");
    EXPECT_STREQ(ArkitChannelName(17), "jawOpen");
    EXPECT_STREQ(ArkitChannelName(18), "mouthClose");
    EXPECT_STREQ(ArkitChannelName(43), "browInnerUp");
    EXPECT_STREQ(ArkitChannelName(51), "tongueOut");
    EXPECT_STREQ(ArkitChannelName(52), "");
    EXPECT_STREQ(ArkitChannelName(-1), "");
}

// Guards against a fallback word or side rule catching a full name: "browInnerUp" must give {43}
// alone, although "BrowsUp" gives three channels.
TEST(ArkitChannelName, EveryNameComesBackToItsOwnIndex) {
    for (std::int32_t i = 0; i < kArkitChannelCount; ++i)
        EXPECT_EQ(ArkitChannelIndex(ArkitChannelName(i)), std::vector<std::int32_t>{i}) << ArkitChannelName(i);
}

// Middle channels such as 17 map to themselves, and indices outside the range, 60 and -1, come
// back unchanged.
TEST(MirrorArkitChannel, SwapsSidesAndKeepsTheMiddle) {
    const struct {
        std::int32_t in, out;
    } cases[] = {{0, 7}, {7, 0}, {23, 24}, {44, 45}, {45, 44}, {17, 17}, {43, 43}, {51, 51}, {60, 60}, {-1, -1}};
    for (const auto& c : cases) EXPECT_EQ(MirrorArkitChannel(c.in), c.out) << c.in;
    // Mirroring twice must restore the index, which catches a left and right pair entered in one
    // direction only.
    for (std::int32_t i = 0; i < kArkitChannelCount; ++i) EXPECT_EQ(MirrorArkitChannel(MirrorArkitChannel(i)), i);
}

} // namespace
