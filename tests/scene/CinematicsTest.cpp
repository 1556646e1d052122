// The playing cinematic's letterbox and HUD flag, as the HUD reads them.
#include <gtest/gtest.h>

#include <cmath>

#include "scene/Cinematics.h"

namespace kx {
namespace {

TEST(Cinematics, LetterboxOfThePlayingCinematicHeldToItsRange) {
    Cinematics cinematics;
    cinematics.list = {{"intro"}, {"outro"}, {"odd"}};
    cinematics.list[0].letterbox = 0.12f;
    cinematics.list[1].letterbox = 0.6f;
    cinematics.list[2].letterbox = std::nanf("");
    cinematics.list[2].hide_hud = false;
    EXPECT_EQ(cinematics.Letterbox(), 0.0f) << "nothing plays";
    EXPECT_FALSE(cinematics.HidesHud());
    const float expected[] = {0.12f, 0.4f, 0.0f};
    for (int i = 0; i < 3; ++i) {
        cinematics.playing = i;
        EXPECT_FLOAT_EQ(cinematics.Letterbox(), expected[i]) << i;
    }
    EXPECT_FALSE(cinematics.HidesHud());
    cinematics.playing = 0;
    EXPECT_TRUE(cinematics.HidesHud());
    cinematics.playing = 7;
    EXPECT_EQ(cinematics.Letterbox(), 0.0f) << "an index past the list";
}

} // namespace
} // namespace kx
