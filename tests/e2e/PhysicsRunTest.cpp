// Runs of the real engine on a Blender-made physics level: the level's bodies and the collider
// that can't be made, and pictures of its cubes falling and coming to rest.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "Process.h"
#include "Pictures.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Result;

namespace {

// tests/data/make_level_physics.py: a floor, a static block, the dynamic cubes Drop (red, from
// 4.5 m), Stack (blue, from 6.5 m, lands on Drop) and Tumble (green, lands on the block), a
// trigger they fall through and a mesh of two points.
const std::string kLevel = std::string(KX_TEST_DATA_DIR) + "/level_physics.glb";
// tests/data/make_level_board.py: a 6 m red board falls flat onto the player's head at one end and a
// 1.8 m pillar at the other; the "_none" level is the same without a player.
const std::string kBoard = std::string(KX_TEST_DATA_DIR) + "/level_board.glb";
const std::string kBoardNoPlayer = std::string(KX_TEST_DATA_DIR) + "/level_board_none.glb";

class PhysicsRun : public e2e::ScratchTest {
protected:
    PhysicsRun() : ScratchTest("kx_physics_") {}
};

TEST_F(PhysicsRun, AServerBuildsTheLevelsBodiesAndNamesTheColliderItCantMake) {
    Result r = RunProcess(e2e::Bin(), {"--server", kLevel, "--timeout", "2"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "[Quillmoor] info  Physics: 6 bodies, 0 vehicles\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "[Quillmoor] warn  Collider for 'Empty' failed: ")) << r.err;
}

using e2e::Blob;
using e2e::Picture;

class PhysicsPictures : public PhysicsRun {
protected:
    void SetUp() override {
        if (!e2e::DisplayWrapper()) GTEST_SKIP() << "no display and no xvfb-run";
        PhysicsRun::SetUp();
    }

    // From the front, a little above the floor, looking along the level's +Y.
    Picture Shot(int frames, const std::string& level = kLevel,
                 const std::vector<std::string>& camera = {"1.5", "-10", "3", "90", "-8"}) {
        const fs::path out = root_ / (fs::path(level).stem().string() + "_" + std::to_string(frames) + ".png");
        e2e::RunOptions o;
        o.display = true;
        o.wrapper = e2e::DisplayWrapper().value_or("");
        o.seconds = e2e::WindowedWait();
        std::vector<std::string> args{"--opengl", level, "--size", "640", "360", "--camera"};
        args.insert(args.end(), camera.begin(), camera.end());
        for (const std::string& a : {std::string("--screenshot"), out.string(), std::string("--frames"),
                                     std::to_string(frames)})
            args.push_back(a);
        Result r = RunProcess(e2e::Bin(), args, o);
        EXPECT_EQ(r.code, 0) << r.err;
        Picture p = e2e::LoadPicture(out.string());
        if (p.rgb.empty()) ADD_FAILURE() << "no picture after " << frames << " frames\n" << r.err;
        return p;
    }
};

TEST_F(PhysicsPictures, CubesFallThroughTheTriggerAndComeToRestOnTheFloorAndEachOther) {
    const Picture start = Shot(2), rest = Shot(150), later = Shot(210);
    ASSERT_FALSE(start.rgb.empty() || rest.rgb.empty() || later.rgb.empty());
    const Blob red0 = start.Find(0), blue0 = start.Find(2), green0 = start.Find(1);
    const Blob red = rest.Find(0), blue = rest.Find(2), green = rest.Find(1);
    for (const Blob* b : {&red0, &blue0, &green0, &red, &blue, &green}) ASSERT_GT(b->pixels, 100);
    // High at the start (picture rows grow downward), far lower at rest.
    EXPECT_GT(red.y - red0.y, 60.0f) << red0.y << " then " << red.y;
    EXPECT_GT(blue.y - blue0.y, 60.0f) << blue0.y << " then " << blue.y;
    EXPECT_GT(green.y - green0.y, 30.0f) << green0.y << " then " << green.y;
    // At rest the blue cube sits on the red one, the green one on the grey block beside them.
    EXPECT_LT(std::fabs(blue.x - red.x), 12.0f);
    EXPECT_LT(blue.y, red.y - 15.0f);
    EXPECT_GT(green.x, red.x + 40.0f);
    EXPECT_LT(green.y, red.y - 5.0f);
    // Resting stays resting: a second later the picture is the same.
    long difference = 0;
    for (size_t i = 0; i < rest.rgb.size(); ++i) difference += std::abs(int(rest.rgb[i]) - int(later.rgb[i]));
    EXPECT_LT(static_cast<double>(difference) / static_cast<double>(rest.rgb.size()), 0.5);
}

TEST_F(PhysicsRun, AServerRunsTheBoardLevel) {
    Result r = RunProcess(e2e::Bin(), {"--server", kBoard, "--timeout", "2"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "[Quillmoor] info  Physics: 3 bodies, 0 vehicles\n")) << r.err;
}

TEST_F(PhysicsPictures, TheBoardRestsLevelOnThePlayerAndTipsWithoutOne) {
    // How much lower (picture rows) the board's left end shows than its right end.
    auto left_drop = [](const Picture& p) {
        const Blob board = p.Find(0);
        EXPECT_GT(board.pixels, 200);
        const int middle = static_cast<int>(board.x);
        const Blob left = p.Find(0, 0, middle - 40), right = p.Find(0, middle + 40);
        EXPECT_GT(left.pixels, 20);
        EXPECT_GT(right.pixels, 20);
        return left.y - right.y;
    };
    const std::vector<std::string> camera{"0", "-9", "1.5", "90", "0"};
    const Picture held = Shot(180, kBoard, camera), tipped = Shot(180, kBoardNoPlayer, camera);
    ASSERT_FALSE(held.rgb.empty() || tipped.rgb.empty());
    EXPECT_LT(std::fabs(left_drop(held)), 3.0f);
    EXPECT_GT(left_drop(tipped), 20.0f);
}

} // namespace
