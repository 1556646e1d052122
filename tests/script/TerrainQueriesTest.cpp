// The terrain table: on a level without a height grid normals from the ground's ray, painted
// layers from a splat map; on a level with one its heights, normals and extent.
#include <gtest/gtest.h>

#include <stb_image_write.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>

#include "ScriptTestHost.h"
#include "physics/PhysicsWorld.h"
#include "render_data/Material.h"
#include "render_data/RenderFlags.h"
#include "../scene/BoxEntity.h"

using namespace kx;
using scripttest::Host;

namespace {

// A 40 m floor whose top is at script z = 0, painted by a 2 x 1 splat map (red west of x = 0,
// green east of it); a ramp 30 degrees up towards +y (script) at x = 100, and a bare block.
struct TerrainLevel : Host {
    PhysicsWorld physics;
    std::shared_ptr<Material> painted = std::make_shared<Material>();

    TerrainLevel() {
        GlRendererActive = false;
        const std::filesystem::path folder = scripttest::FreshFolder();
        const std::string splat = (folder / "splat.png").string();
        const unsigned char pixels[] = {255, 0, 0, 0, 0, 255, 0, 0};
        EXPECT_NE(stbi_write_png(splat.c_str(), 2, 1, 4, pixels, 8), 0);
        painted->name = "Meadow";
        painted->splat_path = splat;
        painted->splat_rect = glm::vec4(-20.0f, -20.0f, 1.0f / 40.0f, 1.0f / 40.0f);
        painted->splat_layer_names = {"grass", "rock", "", ""};

        const entt::entity floor =
            test::AddBoxEntity(scene, "Floor", {0, -0.5f, 0}, {20, 0.5f, 20}, BodyMotion::Static);
        scene.registry.get<MeshRenderer>(floor).parts[0].material = painted;
        test::BoxBody tilted;
        tilted.rotation = glm::angleAxis(glm::radians(30.0f), glm::vec3(1.0f, 0.0f, 0.0f));
        test::AddBoxEntity(scene, "Ramp", {100, 0, 0}, {5, 0.5f, 5}, BodyMotion::Static, tilted);
        test::AddBoxEntity(scene, "Block", {200, 0, 0}, {1, 1, 1}, BodyMotion::Static);
        scene.environment.gravity = glm::vec3(0.0f);
        scene.UpdateWorldTransforms();
        physics.BuildLevel(scene);
        context.physics = &physics;
        Start();
    }
};

} // namespace

TEST(TerrainQueries, NormalsComeFromTheGroundBelow) {
    TerrainLevel level;
    // Bullet's box faces give their normal to about 2e-5.
    EXPECT_EQ(level.Eval("(terrain.normal(3, 4) - vec3(0, 0, 1)):length() < 1e-4"), "true");
    // The ramp rises towards script +y: its top faces back down the slope.
    EXPECT_EQ(level.Eval("(terrain.normal(100, 0) - vec3(0, -0.5, 0.8660254)):length() < 1e-4"), "true");
    EXPECT_EQ(level.Eval("terrain.normal(500, 500)"), "nil");
    EXPECT_EQ(level.Eval("terrain.normal(0/0, 1)"), "nil");
    EXPECT_EQ(level.Eval("terrain.height(1/0, 1)"), "nil");
    EXPECT_NE(level.Run("terrain.normal('x', 1)"), "");
    // No grid beside this level: info without a point has nothing to tell.
    EXPECT_EQ(level.Eval("terrain.info()"), "nil");
    EXPECT_EQ(level.Eval("terrain.info(5)"), "nil");
    Host bare;
    bare.Start();
    EXPECT_EQ(bare.Eval("terrain.normal(0, 0)"), "nil");
}

TEST(TerrainQueries, SurfacesWeighTheirPaintedLayers) {
    TerrainLevel level;
    ASSERT_EQ(level.Run("west, east = terrain.surface(-10, 3), terrain.info(10, 3)"), "");
    EXPECT_EQ(level.Eval("west.material .. ' ' .. west.layer .. ' ' .. west.weights.grass .. ' ' .. west.weights.rock"),
              "Meadow grass 1.0 0.0");
    EXPECT_EQ(level.Eval("east.layer .. ' ' .. east.weights.rock"), "rock 1.0");
    EXPECT_EQ(level.Eval("west.weights.layer3"), "nil");   // only the named channels
    EXPECT_EQ(level.Eval("terrain.surface(500, 0)"), "nil");
    EXPECT_EQ(level.Eval("next(terrain.surface(200, 0))"), "nil");   // a body without a material

    // Unnamed channels are red, green and blue, called by their number.
    level.painted->splat_layer_names = {"", "", "", ""};
    ASSERT_EQ(level.Run("w, e = terrain.surface(-10, 3), terrain.surface(10, 3)"), "");
    EXPECT_EQ(level.Eval("w.layer .. ' ' .. w.weights.layer1 .. ' ' .. w.weights.layer2 .. ' ' .. w.weights.layer3"),
              "layer1 1.0 0.0 0.0");
    EXPECT_EQ(level.Eval("w.weights.layer4"), "nil");
    EXPECT_EQ(level.Eval("e.layer"), "layer2");

    // A map that can't be read gives the material alone, and is not read again.
    level.painted->splat_path = "/no/such/splat.png";
    ASSERT_EQ(level.Run("s = terrain.surface(-10, 3)"), "");
    EXPECT_EQ(level.Eval("s.layer .. ' ' .. tostring(s.weights)"), "Meadow nil");
    EXPECT_EQ(level.impl().terrain.splat_maps.at("/no/such/splat.png").width, -1);
}

TEST(TerrainQueries, ABlackPixelWeighsNothingAndTheFirstLayerLeads) {
    TerrainLevel level;
    const std::string black = (scripttest::FreshFolder() / "black.png").string();
    const unsigned char pixel[] = {0, 0, 0, 0};
    ASSERT_NE(stbi_write_png(black.c_str(), 1, 1, 4, pixel, 4), 0);
    level.painted->splat_path = black;
    level.painted->splat_layer_names = {"", "", "", ""};
    ASSERT_EQ(level.Run("s = terrain.surface(0, 0)"), "");
    EXPECT_EQ(level.Eval("s.layer .. ' ' .. s.weights.layer1 .. ' ' .. s.weights.layer2 .. ' ' .. s.weights.layer3"),
              "layer1 0.0 0.0 0.0");
}

// A level with a baked grid beside it: the terrain table answers from the grid without rays.
TEST(TerrainQueries, ABakedGridAnswersWithoutPhysics) {
    const std::filesystem::path folder = scripttest::FreshFolder();
    std::string bytes = "KXHT";
    auto put = [&bytes](const void* p, size_t n) { bytes.append(static_cast<const char*>(p), n); };
    const int32_t header[3] = {1, 2, 2};
    const float floats[5] = {0.0f, 0.0f, 10.0f, 5.0f, 0.01f};   // origin, spacing, offset, scale
    const uint16_t samples[4] = {0, 1000, 0, 1000};              // 5 m on the west, 15 m on the east
    put(header, sizeof(header));
    put(floats, sizeof(floats));
    put(samples, sizeof(samples));
    std::ofstream(folder / "hills.heights", std::ios::binary) << bytes;
    Host h;
    h.scene.level_path = (folder / "hills.glb").string();
    h.Start();
    EXPECT_EQ(h.Eval("terrain.height(5, 5)"), "10.0");
    // At the west edge the slope is one-sided: 10 m up over the 10 m to the east.
    EXPECT_EQ(h.Eval("(terrain.normal(0, 5) - vec3(-0.7071068, 0, 0.7071068)):length() < 1e-5"), "true");
    EXPECT_EQ(h.Eval("terrain.normal(5, 5).z"), "1.0");   // no sample a spacing away on either side
    EXPECT_EQ(h.Eval("terrain.info().max"), "vec3(10.000, 10.000, 0.000)");
    EXPECT_EQ(h.Eval("terrain.info().cell"), "10.0");
    EXPECT_EQ(h.Eval("terrain.height(20, 5)"), "nil");   // beyond the grid, and no ground to hit
}
