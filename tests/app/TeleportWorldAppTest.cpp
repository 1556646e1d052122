// A teleporter's other level must lie inside the game's folder.
#include <gtest/gtest.h>

#include "core/TeleportWorldApp.h"

namespace kx {
namespace {

TEST(TeleportWorldApp, OtherLevelsStayInsideTheGamesFolder) {
    struct Case {
        const char* folder;
        const char* level;
        bool inside;
    };
    const Case cases[] = {
        {"/games/quest", "levels/cave.glb", true},
        {"/games/quest", "cave.glb", true},
        {"/games/quest", "/games/quest/levels/cave.glb", true},
        {"/games/quest", "../other/cave.glb", false},
        {"/games/quest", "levels/../../other/cave.glb", false},
        {"/games/quest", "/etc/passwd", false},
        {"/games/quest", "/games/questline/cave.glb", false},
        {"", "cave.glb", false},
        {"/games/quest", "", false},
    };
    for (const Case& c : cases) EXPECT_EQ(LevelInsideFolder(c.folder, c.level), c.inside) << c.folder << " " << c.level;
}

} // namespace
} // namespace kx
