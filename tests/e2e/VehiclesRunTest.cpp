// Runs of the real engine on a Blender-made level of vehicles: what a server builds and warns
// about, and pictures of the car standing on its wheels beside the one-wheeled cart on the floor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "Process.h"
#include "Pictures.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Result;

namespace {

// tests/data/make_level_car.py: the red car and the blue one-wheeled cart side by side, a statue
// on a static body, a motorbike with three wheels and a tank with wheels on its left only.
const std::string kLevel = std::string(KX_TEST_DATA_DIR) + "/car.glb";

class VehiclesRun : public e2e::ScratchTest {
protected:
    VehiclesRun() : ScratchTest("kx_vehicles_") {}
};

TEST_F(VehiclesRun, AServerBuildsTheCarAndTheBikeAndNamesTheVehiclesItCantMake) {
    Result r = RunProcess(e2e::Bin(), {"--server", kLevel, "--timeout", "2"});
    EXPECT_EQ(r.code, 0) << r.err;
    for (const char* line : {"[Quillmoor] info  Physics: 6 bodies, 2 vehicles\n",
                             "[Quillmoor] warn  Vehicle 'Cart' has 1 wheels (tick Wheel on its wheel children)\n",
                             "[Quillmoor] warn  Vehicle 'Statue' needs a Dynamic body\n",
                             "[Quillmoor] warn  Motorbike 'Bike' has 3 wheels: it rides on the front and back ones\n",
                             "[Quillmoor] warn  Tracked vehicle 'Tank' has no wheels on one side\n"})
        EXPECT_TRUE(Has(r.err, line)) << line << r.err;
}

using e2e::Picture;

class VehiclesPictures : public VehiclesRun {
protected:
    void SetUp() override {
        if (!e2e::DisplayWrapper()) GTEST_SKIP() << "no display and no xvfb-run";
        VehiclesRun::SetUp();
    }

    // From behind the car and the cart, a metre above the floor, looking along the level's +Y.
    Picture Shot(int frames) {
        const fs::path out = root_ / ("car_" + std::to_string(frames) + ".png");
        e2e::RunOptions o;
        o.display = true;
        o.wrapper = e2e::DisplayWrapper().value_or("");
        o.seconds = e2e::WindowedWait();
        Result r = RunProcess(e2e::Bin(),
                              {"--opengl", kLevel, "--size", "640", "360", "--camera", "1.75", "-9", "1", "90", "-3",
                               "--screenshot", out.string(), "--frames", std::to_string(frames)},
                              o);
        EXPECT_EQ(r.code, 0) << r.err;
        Picture p = e2e::LoadPicture(out.string());
        if (p.rgb.empty()) ADD_FAILURE() << "no picture after " << frames << " frames\n" << r.err;
        return p;
    }
};

TEST_F(VehiclesPictures, TheCarStandsStillOnItsWheelsWhileTheCartLiesOnTheFloor) {
    const Picture early = Shot(240), later = Shot(300);
    ASSERT_FALSE(early.rgb.empty() || later.rgb.empty());
    const e2e::Blob car = early.Find(0), cart = early.Find(2), car_later = later.Find(0);
    ASSERT_GT(car.pixels, 300);
    ASSERT_GT(cart.pixels, 300);
    // The cart's underside is on the floor; the car's is well above it (rows grow downward),
    // with its tyres below it.
    EXPECT_GT(cart.bottom - car.bottom, 10) << "car bottom row " << car.bottom << ", cart " << cart.bottom;
    EXPECT_GT(early.Dark(static_cast<int>(car.x) - 60, static_cast<int>(car.x) + 60, car.bottom, car.bottom + 30), 60);
    // And it stays where it stands.
    EXPECT_LT(std::fabs(car_later.y - car.y), 1.5f);
    EXPECT_LT(std::fabs(car_later.x - car.x), 1.5f);
    EXPECT_LT(std::abs(car_later.bottom - car.bottom), 2);
}

} // namespace
