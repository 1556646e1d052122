// The flip-book step: cells of a looping run, a run that stops on its last cell as soon as it
// reaches it, a run past the grid, and frames kept inside the grid.
#include <gtest/gtest.h>

#include "gameplay/SpriteFlipbooks.h"
#include "scene/components/Render.h"
#include "scene/Scene.h"

using namespace kx;

TEST(SpriteFlipbooks, RunsStepLoopStopAndStayInsideTheGrid) {
    struct Case {
        const char* what;
        int cols, rows, first, count;
        float fps;
        bool loop;
        float time;  // seconds played before the step of 0.05 s
        int frame;
        bool playing;
    };
    const Case cases[] = {
        {"looping, 0.25 s in", 4, 2, 3, 4, 10, true, 0.20f, 5, true},
        {"looping, wrapped at 0.45 s", 4, 2, 3, 4, 10, true, 0.40f, 3, true},
        {"not looping, stops on reaching the last cell", 4, 2, 0, 4, 10, false, 0.26f, 3, false},
        {"not looping, one cell before", 4, 2, 0, 4, 10, false, 0.20f, 2, true},
        {"past the grid shows its last cell", 4, 2, 6, 4, 10, true, 0.25f, 7, true},
        {"one cell never moves", 1, 1, 0, 1, 10, true, 5.0f, 0, true},
        {"0 fps never moves", 4, 2, 2, 4, 0, true, 5.0f, 2, true},
    };
    for (const Case& c : cases) {
        Scene scene;
        const entt::entity e = scene.CreateEntity("Sheet");
        Sprite& s = scene.registry.emplace<Sprite>(e);
        s.grid_cols = c.cols;
        s.grid_rows = c.rows;
        s.first = s.frame = c.first;
        s.count = c.count;
        s.fps = c.fps;
        s.loop = c.loop;
        s.time = c.time;
        s.playing = true;
        UpdateSpriteFlipbooks(scene, 0.05f);
        EXPECT_EQ(s.frame, c.frame) << c.what;
        EXPECT_EQ(s.playing, c.playing) << c.what;
    }
    // A stopped sprite's frame is still held inside the grid.
    Scene scene;
    Sprite& s = scene.registry.emplace<Sprite>(scene.CreateEntity("Odd"));
    s.grid_cols = 2;
    s.playing = false;
    s.frame = 9;
    UpdateSpriteFlipbooks(scene, 0.05f);
    EXPECT_EQ(s.frame, 1);
    s.frame = -3;
    UpdateSpriteFlipbooks(scene, 0.05f);
    EXPECT_EQ(s.frame, 0);
}
