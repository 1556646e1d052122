// The frame's sprites: which are listed, their order for batching, their motion history, and
// the material record of a flip-book frame.
#include <gtest/gtest.h>

#include <memory>

#include "render/GlDrawList.h"
#include "render_data/RenderFlags.h"
#include "render_data/Texture.h"
#include "scene/Camera.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "scene/Scene.h"
#include "vk/DrawData.h"
#include "vk/Sprites.h"

namespace kx::vk {
namespace {

// A scene seen by a camera that doesn't move, run one frame at a time. The gather object and the
// frame number live on between runs, which is what gives sprites a history.
struct SpriteLevel {
    Scene scene;
    Camera camera;   // at (0, 1.7, 5) looking along -Z
    glm::vec4 planes[6];
    SpriteGather gather;
    std::vector<glm::mat4> instances, previous;
    uint64_t frame = 0;
    SpriteLevel() { FrustumPlanes(camera.ProjectionMatrix(16.0f / 9.0f) * camera.ViewMatrix(), planes); }
    entt::entity Add(float z, int layer, int order, bool cutout, std::shared_ptr<Texture> image = nullptr) {
        Transform t;
        // At the camera's height and straight ahead of it, so z alone sets the distance: -2 is 7
        // units away, and anything above 5 is behind.
        t.position = {0.0f, 1.7f, z};
        const entt::entity e = scene.CreateEntity("Sprite", t);
        Sprite s;
        s.layer = layer;
        s.order = order;
        s.cutout = cutout;
        s.image = std::move(image);
        scene.registry.emplace<Sprite>(e, s);
        return e;
    }
    void Run() {
        // Has to come before the gather, or it would work from the transforms of the frame before.
        scene.UpdateWorldTransforms();
        // Reset for each frame, so the sprites added by the last run don't pile up.
        instances.assign(3, glm::mat4(1.0f));   // the meshes' objects come first
        previous = instances;
        gather.Run(scene, camera, planes, nullptr, ++frame, instances, previous);
    }
};

TEST(Sprites, OrderedByLayerOrderCutoutsGroupedByImageThenFarFirst) {
    GlRendererActive = false;
    SpriteLevel l;
    auto a = std::make_shared<Texture>(), b = std::make_shared<Texture>();
    const entt::entity plain0 = l.Add(-2, 0, 0, false);
    const entt::entity layer1 = l.Add(-9, 1, 0, true, a);
    const entt::entity nearA = l.Add(-2, 0, 0, true, a), farA = l.Add(-6, 0, 0, true, a);
    const entt::entity nearB = l.Add(-3, 0, 0, true, b), farPlain = l.Add(-8, 0, 0, false);
    l.scene.registry.get<Sprite>(l.Add(-4, 0, 0, false)).color.a = 0.0f;   // invisible
    l.Add(20, 0, 0, false);                                                  // behind the camera
    l.Run();
    ASSERT_EQ(l.gather.sprites.size(), 6u);
    // Finds an entity's place in the list by address, since each entry points at the registry's
    // own component. -1, for one that isn't listed, fails the comparisons below.
    const auto at = [&](entt::entity e) {
        for (size_t i = 0; i < l.gather.sprites.size(); ++i)
            if (l.gather.sprites[i].sprite == &l.scene.registry.get<Sprite>(e)) return int(i);
        return -1;
    };
    // Cut-outs first, one image's sprites together (by image), far first within an image; then
    // the other sprites far first; then the next layer.
    const bool aFirst = a.get() < b.get();
    // The distances are 11 for farA, 8 for nearB and 7 for nearA. By distance alone nearB would
    // sit between the two sprites of image a and split their batch.
    const std::vector<int> cutouts = aFirst ? std::vector<int>{at(farA), at(nearA), at(nearB)}
                                            : std::vector<int>{at(nearB), at(farA), at(nearA)};
    EXPECT_EQ(cutouts, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(at(farPlain), 3);
    EXPECT_EQ(at(plain0), 4);
    // The farthest of them all and a cut-out, yet last: the layer outranks both.
    EXPECT_EQ(at(layer1), 5);
    // Objects follow the meshes' and advance by one in sprite order.
    for (size_t i = 0; i < l.gather.sprites.size(); ++i) EXPECT_EQ(l.gather.sprites[i].object, 3 + i);
    // Three meshes and six sprites; the invisible one and the one behind the camera take no place.
    EXPECT_EQ(l.instances.size(), 9u);
}

TEST(Sprites, ASpriteDrawnAgainAfterAGapHasNoMotion) {
    SpriteLevel l;
    const entt::entity e = l.Add(-3, 0, 0, false);
    l.Run();
    l.scene.registry.get<Transform>(e).position.x = 0.5f;
    l.Run();
    ASSERT_EQ(l.gather.sprites.size(), 1u);
    // Column 3 is the translation: the sprite is at 0.5 now and was at 0 a frame ago.
    EXPECT_EQ(l.gather.sprites[0].previous[3].x, 0.0f);
    l.scene.registry.get<Sprite>(e).visible = false;
    l.Run();
    EXPECT_TRUE(l.gather.sprites.empty());
    l.scene.registry.get<Sprite>(e).visible = true;
    l.scene.registry.get<Transform>(e).position.x = 1.0f;
    l.Run();
    ASSERT_EQ(l.gather.sprites.size(), 1u);
    // It was last drawn at 0.5, two frames back. Using that as the previous position would show a
    // jump to 1.0 as motion, so the current matrix stands in for it.
    EXPECT_EQ(l.gather.sprites[0].previous, l.gather.sprites[0].world);
}

TEST(Sprites, TheFrameRecordPicksTheGridCellAndFlips) {
    Sprite s;
    s.grid_cols = 4;
    s.grid_rows = 2;
    s.frame = 5;
    s.image_size = {64, 32};
    s.color = {1, 0.5f, 0.25f, 0.75f};
    s.brightness = 2.0f;
    MaterialRecord r = SpriteFrameRecord(s, 7);
    // Frame 5 in a grid of 4 by 2 is column 1, row 1. The first two numbers are a cell's size, 1/4
    // and 1/2, the last two its corner.
    EXPECT_EQ(r.uvTransform, glm::vec4(0.25f, 0.5f, 0.25f, 0.5f));
    // The cell's edges drawn in by half a texel of the 64 by 32 image, so that filtering doesn't
    // pick up the neighbouring cells.
    EXPECT_EQ(r.uvClamp, glm::vec4(0.25f + 0.5f / 64, 0.5f + 0.5f / 32, 0.5f - 0.5f / 64, 1.0f - 0.5f / 32));
    EXPECT_EQ(r.tex, glm::ivec4(7, -1, -1, -1));
    EXPECT_EQ(r.params.w, 2.0f);
    EXPECT_EQ(r.params3.x, 2.0f);
    EXPECT_EQ(r.baseColor, s.color);
    s.flip_x = true;
    s.pixelated = true;
    s.cutout = true;
    s.lit = true;
    s.frame = 99;   // past the grid: the last cell
    r = SpriteFrameRecord(s, 7);
    // Frame 99 becomes 7, column 3 of row 1, which starts at 0.75. Flipping negates the width and
    // starts from the right edge, 0.75 + 0.25 = 1.0, so u runs from 1.0 down to 0.75.
    EXPECT_EQ(r.uvTransform, glm::vec4(-0.25f, 0.5f, 1.0f, 0.5f));
    // A pixelated sprite gets the cell's exact edges, without the half texel. Lower and upper
    // limits keep their order although the sprite is flipped.
    EXPECT_EQ(r.uvClamp, glm::vec4(0.75f, 0.5f, 1.0f, 1.0f));
    EXPECT_EQ(r.params.w, 1.0f);
    EXPECT_EQ(r.params3.x, 0.0f);
}

} // namespace
} // namespace kx::vk
