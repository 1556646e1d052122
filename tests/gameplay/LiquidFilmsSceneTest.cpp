// Liquid films in a scene: the spawned entity, its axes, parent and quad, the per-frame driver's
// gravity, wind and inertia, the cap on films a scene holds, and the film's queries.
#include <gtest/gtest.h>

#include <cmath>

#include "gameplay/LiquidFilm.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/Components.h"
#include "scene/Scene.h"

namespace kx {
namespace {

// Spawns liquid films into a scene, drives them by hand and compares the results with values
// worked out beforehand. The fixture's tests spawn a film, move or update the scene, then read the
// world matrix or the film behind the component. HeadlessRun is a global consulted at spawn, so a
// test has to set it before spawning. The driver tests choose their own time step, which fixes the
// accelerations the films see. The query tests need no scene: they write thicknesses straight into
// a film's cells and read them back.
class LiquidFilmsSceneTest : public testing::Test {
protected:
    void SetUp() override {
        GlRendererActive = false;
        HeadlessRun = true;
    }
    void TearDown() override { HeadlessRun = false; }

    // The component holds the film through a pointer, so the reference is to the film itself, not
    // to the component's slot in the registry. The entity must carry a LiquidFilmComp.
    LiquidFilm& FilmOf(entt::entity e) { return *scene.registry.get<LiquidFilmComp>(e).film; }
    // Columns 0 to 2 are the film's x, y and normal in world space and column 3 is its position;
    // the cast drops the fourth component.
    glm::vec3 Column(entt::entity e, int c) { return glm::vec3(scene.WorldMatrix(e)[c]); }

    Scene scene;
};

void ExpectNear(const glm::vec3& a, const glm::vec3& b, float tolerance = 1e-5f) {
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
    EXPECT_NEAR(a.z, b.z, tolerance);
}

// The wanted axes always form a right-handed set: the normal is want_x cross want_y. For the
// upright x, (0, 1, 0) x (0, 0, -1) = (-1, 0, 0).
struct AxesCase {
    const char* name;
    glm::vec3 x, y;
    glm::vec3 want_x, want_y, want_normal;
};

TEST_F(LiquidFilmsSceneTest, DegenerateAxesFallBack) {
    // A y that runs along x leaves no plane, so another one takes its place: +y as a rule, but -z
    // when x itself is upright. In the skewed case y = (1, 1, 0) loses its part along x, (1, 0,
    // 0), and (0, 1, 0) is left, while x shrinks from length 2 to 1.
    const AxesCase cases[] = {
        {"the defaults", {1, 0, 0}, {0, 1, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
        {"no x", {0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
        {"y along x", {1, 0, 0}, {2, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
        {"y along an upright x", {0, 1, 0}, {0, 3, 0}, {0, 1, 0}, {0, 0, -1}, {-1, 0, 0}},
        {"skewed y made square", {2, 0, 0}, {1, 1, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
    };
    for (const AxesCase& c : cases) {
        SCOPED_TRACE(c.name);
        LiquidFilmParams p;
        p.x = c.x;
        p.y = c.y;
        p.offset = 0.0f;
        const entt::entity e = SpawnLiquidFilm(scene, entt::null, p);
        ASSERT_NE(e, entt::null);
        ExpectNear(Column(e, 0), c.want_x);
        ExpectNear(Column(e, 1), c.want_y);
        ExpectNear(Column(e, 2), c.want_normal);
    }
}

TEST_F(LiquidFilmsSceneTest, AFilmFloatsOffItsSurfaceAndFollowsItsObject) {
    Transform wall_place;
    wall_place.position = {5.0f, 0.0f, 0.0f};
    const entt::entity wall = scene.CreateEntity("Wall", wall_place);
    LiquidFilmParams p;
    p.at = {0.0f, 1.0f, 0.0f};
    p.x = {0.0f, 0.0f, 1.0f};
    p.y = {0.0f, 1.0f, 0.0f};  // normal: z x y = -x
    const entt::entity e = SpawnLiquidFilm(scene, wall, p);
    EXPECT_EQ(scene.registry.get<NameComponent>(e).name, "LiquidFilm");
    ASSERT_TRUE(scene.registry.all_of<Parent>(e));
    EXPECT_EQ(scene.registry.get<Parent>(e).parent, wall);
    // The place `at` is relative to the wall at x = 5, and the default offset moves the film 2 mm
    // along its normal -x: 5 - 0.002 = 4.998. No UpdateWorldTransforms runs first, so the matrix
    // must already include the parent.
    ExpectNear(glm::vec3(scene.WorldMatrix(e)[3]), {5.0f - 0.002f, 1.0f, 0.0f});

    // The handle is kept after the wall is destroyed and passed on purpose: a stale parent must be
    // noticed, and `at` then counts in world space.
    scene.registry.destroy(wall);
    const entt::entity alone = SpawnLiquidFilm(scene, wall, p);  // a gone object: no parent
    EXPECT_FALSE(scene.registry.all_of<Parent>(alone));
    ExpectNear(glm::vec3(scene.WorldMatrix(alone)[3]), {-0.002f, 1.0f, 0.0f});
}

TEST_F(LiquidFilmsSceneTest, AHeadlessFilmHasNoMeshButAWindowedOneAQuadOfItsGrid) {
    const entt::entity bare = SpawnLiquidFilm(scene, entt::null, LiquidFilmParams{});
    EXPECT_FALSE(scene.registry.all_of<MeshRenderer>(bare));
    EXPECT_FALSE(FilmOf(bare).with_textures);

    // Flipped in the middle of the test, because the choice between a bare film and a drawn one is
    // made at spawn. TearDown sets the same value again.
    HeadlessRun = false;
    LiquidFilmParams p;
    p.size = {0.3f, 0.15f};
    p.cell = 0.01f;
    p.sort_bias = 0.7f;
    const entt::entity drawn = SpawnLiquidFilm(scene, entt::null, p);
    ASSERT_TRUE(scene.registry.all_of<MeshRenderer>(drawn));
    const MeshRenderer& renderer = scene.registry.get<MeshRenderer>(drawn);
    ASSERT_EQ(renderer.parts.size(), 1u);
    EXPECT_FALSE(renderer.cast_shadows);
    EXPECT_FLOAT_EQ(renderer.sort_bias, 0.7f);
    EXPECT_EQ(renderer.parts[0].material, FilmOf(drawn).material);
    const Mesh& quad = *renderer.parts[0].mesh;
    ASSERT_EQ(quad.vertices.size(), 4u);
    // Two triangles share the diagonal from corner 0 to corner 2. The corners run
    // counter-clockwise seen from the normal's side, and their uv runs from (0, 0) to (1, 1).
    EXPECT_EQ(quad.indices, (std::vector<uint32_t>{0, 1, 2, 0, 2, 3}));
    // The grid has 30 x 15 cells, and the quad is one texel wider on each side: 32 x 17. Half of
    // that at 1 cm gives 0.16 and 0.085.
    ExpectNear(quad.vertices[0].position, {-0.16f, -0.085f, 0.0f});  // 32 x 17 texels of 1 cm
    ExpectNear(quad.vertices[2].position, {0.16f, 0.085f, 0.0f});
    EXPECT_EQ(quad.vertices[1].uv, glm::vec2(1.0f, 0.0f));
    EXPECT_EQ(quad.vertices[3].uv, glm::vec2(0.0f, 1.0f));
}

TEST_F(LiquidFilmsSceneTest, EachFilmFeelsGravityAndWindInItsOwnAxes) {
    EXPECT_EQ(LiquidFilmsTotalMs(), 0.0f);
    UpdateLiquidFilms(scene, 1.0f / 60.0f);
    EXPECT_EQ(LiquidFilmsTotalMs(), 0.0f);

    const entt::entity wall = SpawnLiquidFilm(scene, entt::null, LiquidFilmParams{});  // facing +z
    LiquidFilmParams lying;
    lying.y = {0.0f, 0.0f, -1.0f};  // normal +y: lying face up
    const entt::entity floor = SpawnLiquidFilm(scene, entt::null, lying);
    FilmOf(floor).wind = {1.0f, -2.0f};
    scene.UpdateWorldTransforms();
    UpdateLiquidFilms(scene, 1.0f / 60.0f);
    ExpectNear(FilmOf(wall).gravity, {0.0f, -9.81f, 0.0f});
    // World gravity (0, -9.81, 0) has no part along this film's x or y and points against its
    // normal, so it gives (0, 0, -9.81). The wind is already in the film's axes and adds to the
    // first two components.
    ExpectNear(FilmOf(floor).gravity, {1.0f, -2.0f, -9.81f});
    EXPECT_GE(LiquidFilmsTotalMs(), 0.0f);
}

TEST_F(LiquidFilmsSceneTest, InertiaCountsTheObjectsAccelerationFromTheThirdUpdate) {
    const entt::entity cart = scene.CreateEntity("Cart", Transform{});
    LiquidFilmParams p;
    p.inertia = 1.0f;
    const entt::entity e = SpawnLiquidFilm(scene, cart, p);
    LiquidFilm& film = FilmOf(e);
    const float dt = 0.1f;
    // The cart speeds up along +x at 10 m/s^2: positions 0, 0.1, 0.3, 0.6, ...
    float x = 0.0f, v = 0.0f;
    // A velocity takes two positions and an acceleration two velocities, so the first two updates
    // must leave the acceleration at zero. From 0, 0.1 and 0.3 come velocities of 1 and 2 m/s, and
    // (2 - 1) / 0.1 = 10.
    for (int update = 0; update < 3; ++update) {
        scene.registry.get<Transform>(cart).position.x = x;
        UpdateLiquidFilms(scene, dt);
        if (update < 2) {
            EXPECT_EQ(film.smoothed_acceleration, glm::vec3(0.0f)) << "update " << update;
        }
        // The speed grows before the position moves, which makes the differences between positions
        // give back exactly 10 m/s^2.
        v += 10.0f * dt;
        x += v * dt;
    }
    // The third update saw an acceleration of 10: a fifth of it, smoothed, counts against gravity.
    EXPECT_NEAR(film.smoothed_acceleration.x, 2.0f, 1e-3f);
    EXPECT_NEAR(film.gravity.x, -2.0f, 1e-3f);

    // With no inertia the driver takes no motion samples, so even a jump of 5 m within one step
    // leaves gravity as it was.
    LiquidFilm& still = FilmOf(SpawnLiquidFilm(scene, cart, LiquidFilmParams{}));  // inertia 0
    scene.registry.get<Transform>(cart).position.x += 5.0f;
    UpdateLiquidFilms(scene, dt);
    EXPECT_EQ(still.motion_samples, 0);
    EXPECT_NEAR(still.gravity.x, 0.0f, 1e-6f);
}

TEST_F(LiquidFilmsSceneTest, AScenesFilmsAreCappedAtSixtyFour) {
    for (int i = 0; i < kMaxLiquidFilms; ++i) {
        LiquidFilmParams p;
        // Three by three cells keep the many films cheap.
        p.size = {0.01f, 0.01f};
        ASSERT_NE(SpawnLiquidFilm(scene, entt::null, p), entt::null) << i;
    }
    // The second refusal shows that the first changed nothing, and the count below that neither
    // left a component behind.
    EXPECT_EQ(SpawnLiquidFilm(scene, entt::null, LiquidFilmParams{}), entt::null);
    EXPECT_EQ(SpawnLiquidFilm(scene, entt::null, LiquidFilmParams{}), entt::null);
    EXPECT_EQ(scene.registry.view<LiquidFilmComp>().size_hint(), static_cast<size_t>(kMaxLiquidFilms));
}

TEST(LiquidFilmQueries, AnEmptyFilmAnswersNothing) {
    const LiquidFilm film(LiquidFilmParams{}, false);
    FilmRect r;
    EXPECT_FALSE(film.Bounds(0.0f, r));
    EXPECT_EQ(film.Coverage(0.0f, false), 0.0f);
    EXPECT_EQ(film.Coverage(0.0f, true), 0.0f);
    EXPECT_EQ(film.LiquidVolume(), 0.0);
    EXPECT_EQ(film.ResidueVolume(), 0.0);
    // Starts at a value no query returns, so that a 0 afterwards proves the film wrote it.
    float dried = -1.0f;
    EXPECT_EQ(film.Sample({0.0f, 0.0f}, &dried), 0.0f);
    EXPECT_EQ(dried, 0.0f);
}

TEST(LiquidFilmQueries, SamplesBoundsCoverageAndVolumesReadTheCells) {
    LiquidFilmParams p;
    p.size = {0.06f, 0.06f};  // 20 x 20 cells of 3 mm
    // The cells are filled without RefreshTiles, so the queries below can't lean on the tiles'
    // summaries.
    LiquidFilm film(p, false);
    // The four central cells (9, 9) .. (10, 10), 1, 2, 3 and 4 mm.
    film.h[static_cast<size_t>(film.Index(9, 9))] = 0.001f;
    film.h[static_cast<size_t>(film.Index(10, 9))] = 0.002f;
    film.h[static_cast<size_t>(film.Index(9, 10))] = 0.003f;
    film.h[static_cast<size_t>(film.Index(10, 10))] = 0.004f;
    film.residue[static_cast<size_t>(film.Index(0, 0))] = 0.0004f;
    // Thickness is stored in metres and sampled in millimetres. The origin is the corner shared by
    // the four cells: (1 + 2 + 3 + 4) / 4 = 2.5.
    EXPECT_NEAR(film.Sample({0.0f, 0.0f}), 2.5f, 1e-4f);  // a quarter of each
    EXPECT_NEAR(film.Sample({0.0015f, 0.0015f}), 4.0f, 1e-4f);  // on a cell centre
    float dried = 0.0f;
    // The centre of cell (0, 0): 0.5 * 0.003 - 0.03 = -0.0285 on both axes.
    EXPECT_NEAR(film.Sample({-0.0285f, -0.0285f}, &dried), 0.0f, 1e-6f);
    EXPECT_NEAR(dried, 0.4f, 1e-4f);
    // The film's corner lies half a cell beyond that centre on both axes. Neighbours outside the
    // grid count as empty, so the weight is 0.5 * 0.5 and 0.4 mm becomes 0.1.
    EXPECT_NEAR(film.Sample({-0.03f, -0.03f}, &dried), 0.0f, 1e-6f);
    EXPECT_NEAR(dried, 0.1f, 1e-4f);  // off the outer centres it fades
    EXPECT_EQ(film.Sample({5.0f, 5.0f}), 0.0f);

    FilmRect r;
    ASSERT_TRUE(film.Bounds(0.0f, r));
    // The bounds cover whole cells, not centres: cells 9 and 10 reach from 9 * 0.003 - 0.03 =
    // -0.003 to 11 * 0.003 - 0.03 = 0.003.
    EXPECT_NEAR(r.min.x, -0.003f, 1e-6f);
    EXPECT_NEAR(r.max.y, 0.003f, 1e-6f);
    ASSERT_TRUE(film.Bounds(2.5f, r));  // only the 3 and 4 mm cells: the row above the centre
    EXPECT_NEAR(r.min.y, 0.0f, 1e-6f);
    // A cell has to be thicker than the threshold, so the 4 mm cell doesn't count at 4 mm.
    EXPECT_FALSE(film.Bounds(4.0f, r));

    EXPECT_FLOAT_EQ(film.Coverage(0.0f, false), 4.0f / 400.0f);
    EXPECT_FLOAT_EQ(film.Coverage(-5.0f, false), 4.0f / 400.0f);  // negative counts as 0
    EXPECT_FLOAT_EQ(film.Coverage(1.5f, false), 3.0f / 400.0f);
    // The flag switches from liquid to residue, which lies in a single cell of the 400.
    EXPECT_FLOAT_EQ(film.Coverage(0.0f, true), 1.0f / 400.0f);
    // The thicknesses add up to 10 mm, times a cell's area of 0.003 * 0.003 = 9e-6 square metres.
    EXPECT_NEAR(film.LiquidVolume(), 0.010 * 9e-6, 1e-12);
    EXPECT_NEAR(film.ResidueVolume(), 0.0004 * 9e-6, 1e-13);

    film.Clear();
    EXPECT_EQ(film.LiquidVolume(), 0.0);
    EXPECT_EQ(film.ResidueVolume(), 0.0);
}

} // namespace
} // namespace kx
