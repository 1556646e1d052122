// The splash's size rule and text conversion; a test run has no display, so no window opens.
#include "app/Splash.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace kx;

TEST(Splash, PictureIsNeverEnlargedAndFillsAtMostSixtyPercent) {
    struct Case {
        int pw, ph, sw, sh;
        int w, h, x, y;
    };
    // On 1920x1080 the limit is 1152x648. 4000x3000 shrinks by 0.216, the smaller of the two
    // ratios, to 864x648, centred at (1920 - 864) / 2 = 528. 100000x10 would be 0.1 high and is
    // kept at 1.
    const Case cases[] = {
        {4000, 3000, 1920, 1080, 864, 648, 528, 216},
        {400, 300, 1920, 1080, 400, 300, 760, 390},
        {1, 1, 1920, 1080, 1, 1, 959, 539},
        {100000, 10, 1920, 1080, 1152, 1, 384, 539},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pw << "x" << c.ph);
        const SplashPlacement p = PlaceSplash(c.pw, c.ph, c.sw, c.sh);
        EXPECT_EQ(p.width, c.w);
        EXPECT_EQ(p.height, c.h);
        EXPECT_EQ(p.x, c.x);
        EXPECT_EQ(p.y, c.y);
    }
}

// Broken input never fails the conversion: each broken sequence here, even the three-byte overlong
// one, becomes a single U+FFFD and the text after it is kept.
TEST(Splash, Utf8ToWide) {
    EXPECT_EQ(Utf8ToWide(""), u"");
    EXPECT_EQ(Utf8ToWide("\xC3\xA9"), u"\u00E9");
    EXPECT_EQ(Utf8ToWide("a\xFF" "b"), u"a\uFFFD" "b");
    EXPECT_EQ(Utf8ToWide("\xC3"), u"\uFFFD");                 // cut short
    EXPECT_EQ(Utf8ToWide("\xE0\x80\xAF"), u"\uFFFD");            // overlong
    EXPECT_EQ(Utf8ToWide("\xF0\x9F\x98\x80"), u"\U0001F600");  // a surrogate pair
}

// Show reports failure by a null pointer, so callers have to test the result.
TEST(Splash, AMissingPictureGivesNoSplash) {
    EXPECT_EQ(Splash::Show("/nonexistent/splash.png", "Loading"), nullptr);
}
