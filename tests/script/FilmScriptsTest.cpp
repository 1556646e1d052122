// The scripts' liquid films: spawn_film's options and their fall-backs, the LiquidFilm handle's
// members on a live film and on one that is gone, and the refusal of numbers that aren't finite.
#include <gtest/gtest.h>

#include <lua.h>

#include "ScriptTestHost.h"
#include "gameplay/LiquidFilm.h"
#include "render_data/RenderFlags.h"
#include "scene/Components.h"

using scripttest::Host;

namespace {

// A level's scripts over an empty scene, run without a renderer (films get no textures).
struct FilmHost : Host {
    FilmHost() {
        kx::GlRendererActive = false;
        kx::HeadlessRun = true;
        Start();
    }
    // The flag is global to the process, so it is put back for the tests that run after this one.
    ~FilmHost() { kx::HeadlessRun = false; }

    // The view covers a single component type, so the hint comes from that one pool.
    size_t Films() { return scene.registry.view<kx::LiquidFilmComp>().size_hint(); }
    // The film of the handle held in the global `name`.
    kx::LiquidFilm* Film(const char* name) {
        lua_getglobal(L(), name);
        // Anything but a userdata gives null, so a global that was never set ends as nullptr. The
        // block is read as starting with the entity, which the handle's binding has to keep true.
        auto* handle = static_cast<entt::entity*>(lua_touserdata(L(), -1));
        // The pointer outlives the pop because the global still holds the handle.
        lua_pop(L(), 1);
        // A removed film leaves a handle whose entity is no longer valid, so this has to come
        // before try_get.
        if (!handle || !scene.registry.valid(*handle)) return nullptr;
        auto* comp = scene.registry.try_get<kx::LiquidFilmComp>(*handle);
        return comp ? comp->film.get() : nullptr;
    }
    glm::vec3 Position(const char* name) {
        lua_getglobal(L(), name);
        // No checks here, unlike Film: the global must hold the handle of a live film.
        const entt::entity e = *static_cast<entt::entity*>(lua_touserdata(L(), -1));
        lua_pop(L(), 1);
        // Column 3 of the matrix is the translation, in the engine's axes.
        return glm::vec3(scene.WorldMatrix(e)[3]);
    }
};

TEST(FilmScripts, AnEmptyTableMakesAnUprightFilmAtTheOrigin) {
    FilmHost h;
    ASSERT_EQ(h.Run("f = spawn_film{}"), "");
    // The sides are whole cells of 0.003, the third number: 250 * 0.003 = 0.750 and 167 * 0.003 =
    // 0.501.
    EXPECT_EQ(h.Eval("f.size"), "vec3(0.750, 0.501, 0.003)");
    EXPECT_EQ(h.Eval("f:bounds()"), "nil");
    // A film without liquid answers one nil, not four of them.
    EXPECT_EQ(h.Eval("select('#', f:bounds())"), "1");
    EXPECT_EQ(h.Eval("table.concat({f:coverage()}, ' ')"), "0.0 0.0");
    EXPECT_EQ(h.Eval("table.concat({f:volume()}, ' ')"), "0.0 0.0");
    EXPECT_EQ(h.Eval("f.valid"), "true");
    EXPECT_EQ(h.Eval("f:stats().asleep"), "true");
    EXPECT_EQ(h.Eval("f:stats().cells_x .. 'x' .. f:stats().cells_y"), "250x167");
    // Upright in the scripts' X-Z plane: its normal is the scripts' -Y, the engine's +z.
    const kx::LiquidFilm* film = h.Film("f");
    ASSERT_NE(film, nullptr);
    EXPECT_EQ(film->params.y, glm::vec3(0.0f, 1.0f, 0.0f));
    // The default offset, which holds the film just off the surface. Passing offset = 0 takes it
    // away.
    EXPECT_NEAR(h.Position("f").z, 0.002f, 1e-6f);
    EXPECT_EQ(h.Eval("getmetatable(f).__name"), "LiquidFilm");
    EXPECT_NE(h.Eval("LiquidFilm()").find("cannot call this constructor"), std::string::npos);
}

TEST(FilmScripts, SpawningRefusesAnythingButATableAndAnOnThatNamesNothing) {
    FilmHost h;
    // A wrong argument is an error, while an `on` that finds nothing quietly answers nil. Neither
    // leaves a film behind, as the count below shows.
    EXPECT_NE(h.Run("spawn_film()").find("value is not a table"), std::string::npos);
    EXPECT_NE(h.Run("spawn_film(5)").find("value is not a table"), std::string::npos);
    EXPECT_EQ(h.Eval("spawn_film{on = 'nobody'}"), "nil");
    EXPECT_EQ(h.Eval("spawn_film{on = 5}"), "nil");
    EXPECT_EQ(h.Films(), 0u);

    const entt::entity wall = h.scene.CreateEntity("Wall");
    h.SetEntity("wall", wall);
    // `on` takes a name or an entity, and both make the film a child of the wall.
    ASSERT_EQ(h.Run("a = spawn_film{on = 'Wall'} b = spawn_film{on = wall}"), "");
    EXPECT_EQ(h.Films(), 2u);
    for (const char* name : {"a", "b"}) {
        lua_getglobal(h.L(), name);
        const entt::entity e = *static_cast<entt::entity*>(lua_touserdata(h.L(), -1));
        lua_pop(h.L(), 1);
        ASSERT_TRUE(h.scene.registry.all_of<kx::Parent>(e)) << name;
        EXPECT_EQ(h.scene.registry.get<kx::Parent>(e).parent, wall);
    }
}

struct OptionCase {
    const char* options;
    const char* expression;  // of the film `f`
    const char* want;
};

TEST(FilmScripts, OptionsReadTheirValueKindsAndFallBack) {
    // Sizes round to cells and have bounds: 0.001 rises to two cells, 0.006, and 10 falls to 1024
    // cells, 3.072. {u = 2} becomes 667 cells, 2.001, and leaves the other side at its default. A
    // vec3's third number isn't used, and a cell of 1 is held to 0.05.
    const OptionCase cases[] = {
        {"size = {0.001, 0.001}", "f.size", "vec3(0.006, 0.006, 0.003)"},
        {"size = {10, 10}", "f.size", "vec3(3.072, 3.072, 0.003)"},
        {"size = {u = 2}", "f.size", "vec3(2.001, 0.501, 0.003)"},
        {"size = vec3(0.3, 0.15, 9)", "f.size", "vec3(0.300, 0.150, 0.003)"},
        {"size = 'big'", "f.size", "vec3(0.750, 0.501, 0.003)"},
        {"cell = 1", "string.format('%.3f', f.size.z)", "0.050"},
        {"cell = '0.01'", "string.format('%.3f', f.size.z)", "0.003"},  // no text-to-number conversion
    };
    for (const OptionCase& c : cases) {
        // A new host for each case, so no film or global carries over.
        FilmHost h;
        SCOPED_TRACE(c.options);
        ASSERT_EQ(h.Run(std::string("f = spawn_film{") + c.options + "}"), "");
        EXPECT_EQ(h.Eval(c.expression), c.want);
    }
}

TEST(FilmScripts, SeedsColoursAndPointsAreReadAsTheirKindsAllow) {
    FilmHost h;
    // Only an integer counts as a seed: the float 2.0 falls back to the default 1, while -4 is an
    // integer and is raised to 0.
    ASSERT_EQ(h.Run("a = spawn_film{seed = 2.0} b = spawn_film{seed = -4} c = spawn_film{seed = 9}"), "");
    EXPECT_EQ(h.Film("a")->params.seed, 1);
    EXPECT_EQ(h.Film("b")->params.seed, 0);
    EXPECT_EQ(h.Film("c")->params.seed, 9);

    // One number fills all three parts of a colour. `both` wants a real boolean, so 1 leaves it
    // off. In dry_color the 0.1 is taken, and the text and the absent third part keep their
    // defaults, 0.22 and 0.17.
    ASSERT_EQ(h.Run("d = spawn_film{color = 0.5, both = 1, dry_color = {0.1, 'x'}}"), "");
    EXPECT_EQ(h.Film("d")->params.color, glm::vec3(0.5f));
    EXPECT_FALSE(h.Film("d")->params.both);
    EXPECT_EQ(h.Film("d")->params.dry_color, glm::vec3(0.1f, 0.22f, 0.17f));

    // Vectors read no named fields; the array is a script point, the engine's (x, z, -y).
    ASSERT_EQ(h.Run("e = spawn_film{at = {x = 1, y = 2, z = 3}, offset = 0} g = spawn_film{at = {1, 2, 3}, offset = 0}"), "");
    // With offset = 0 the positions show the point alone. The named fields are ignored, so `e`
    // stays at the origin.
    const glm::vec3 origin = h.Position("e"), point = h.Position("g");
    EXPECT_NEAR(glm::length(origin), 0.0f, 1e-6f);
    EXPECT_NEAR(point.x, 1.0f, 1e-6f);
    EXPECT_NEAR(point.y, 3.0f, 1e-6f);
    EXPECT_NEAR(point.z, -2.0f, 1e-6f);
}

TEST(FilmScripts, TheWindIsATwoVectorInTheFilmsAxes) {
    FilmHost h;
    // The third component is dropped on writing and reads back as 0.
    ASSERT_EQ(h.Run("f = spawn_film{} f.wind = vec3(1, 2, 3)"), "");
    EXPECT_EQ(h.Eval("f.wind"), "vec3(1.000, 2.000, 0.000)");
    EXPECT_EQ(h.Film("f")->wind, glm::vec2(1.0f, 2.0f));
    // Here named fields do count, unlike in `at`. The absent y becomes 0 and doesn't keep the 2
    // from before.
    ASSERT_EQ(h.Run("f.wind = {x = 0.5}"), "");
    EXPECT_EQ(h.Film("f")->wind, glm::vec2(0.5f, 0.0f));
    // nil is a value to set like another and calms the wind.
    ASSERT_EQ(h.Run("f.wind = nil"), "");
    EXPECT_EQ(h.Eval("f.wind"), "vec3(0.000, 0.000, 0.000)");
}

TEST(FilmScripts, PouringSamplingWipingAndMeasuring) {
    FilmHost h;
    ASSERT_EQ(h.Run("f = spawn_film{size = {0.3, 0.3}}"), "");
    ASSERT_EQ(h.Run("f:add(0, 0, 0.02, 0)"), "");  // an amount of 0 pours nothing
    EXPECT_EQ(h.Eval("f:volume()"), "0.0");
    // 0.0015 is half a cell of 0.003. With 100 cells to a side the origin lies on a cell edge, so
    // this is a cell's centre and the sample reads the full 2.000.
    ASSERT_EQ(h.Run("f:add(0.0015, 0.0015, 0.02, 2, 'fast')"), "");  // a text velocity counts as 0
    EXPECT_EQ(h.Eval("string.format('%.3f', f:sample(0.0015, 0.0015))"), "2.000");
    EXPECT_EQ(h.Eval("f:stats().asleep"), "false");
    // The script's volume is the film's own times a million, cubic metres to millilitres.
    const double poured = h.Film("f")->LiquidVolume() * 1e6;
    // Both sides go through the same Lua format, so only the value to six decimals is compared.
    EXPECT_EQ(h.Eval("string.format('%.6f', f:volume())"), h.Eval(std::string("string.format('%.6f', ") + std::to_string(poured) + ")"));
    EXPECT_EQ(h.Eval("select('#', f:bounds())"), "4");
    EXPECT_EQ(h.Eval("f:coverage(0.01) > 0"), "true");

    // A copy, as the wipes below change the film's heights in place.
    const std::vector<float> before = h.Film("f")->h;
    ASSERT_EQ(h.Run("f:wipe({0, -0.05}, {0, 0.05}, {0.01, 0.05}, {0.01, 0.05})"), "");  // b0 = b1: no blade
    EXPECT_EQ(h.Film("f")->h, before);
    // The blade travels from u = -0.03 to 0, across the left part of the pool poured with radius
    // 0.02. The last argument is no table, so the default share is kept.
    ASSERT_EQ(h.Run("f:wipe({-0.03, -0.05}, {-0.03, 0.05}, {0, -0.05}, {0, 0.05}, 3)"), "");  // keep 0.04
    EXPECT_NE(h.Film("f")->h, before);
    ASSERT_EQ(h.Run("f:clear()"), "");
    EXPECT_EQ(h.Eval("table.concat({f:volume()}, ' ')"), "0.0 0.0");

    // Required numbers are strict, unlike the velocity above: text, a missing argument and a call
    // with a dot each raise an error.
    EXPECT_NE(h.Run("f:add('here', 0, 0.02, 1)").find("expected number, received string"), std::string::npos);
    EXPECT_NE(h.Run("f:sample(0)").find("expected number, received no value"), std::string::npos);
    EXPECT_NE(h.Run("f.add(0, 0, 0.02, 1)").find("use ':'"), std::string::npos);
}

struct NonFiniteCase {
    const char* code;
    const char* named;
};

TEST(FilmScripts, NumbersThatArentFiniteAreRefusedByName) {
    // In Lua 0/0 is NaN and math.huge is infinity. The message names the argument, or for a point
    // the whole point, such as a0, and the options of spawn_film carry the word "option" before
    // theirs.
    const NonFiniteCase cases[] = {
        {"f:add(0/0, 0, 0.02, 1)", "u is not a finite number"},
        {"f:add(0, 0, math.huge, 1)", "radius is not a finite number"},
        {"f:add(0, 0, 0.02, -math.huge)", "amount is not a finite number"},
        {"f:add(0, 0, 0.02, 1, 0/0)", "vx is not a finite number"},
        {"f:add(0, 0, 0.02, 1, 0, 1e300)", "vy is not a finite number"},  // past a float's range
        {"f:sample(0, 0/0)", "v is not a finite number"},
        {"f:wipe({0/0, 0}, {0, 1}, {0, 0}, {0, 1})", "a0 is not a finite number"},
        {"f:wipe({0, 0}, {0, 1}, {0, 0}, vec3(0, 0/0, 0))", "b1 is not a finite number"},
        {"f:wipe({0, 0}, {0, 1}, {0, 0}, {0, 1}, {keep = 0/0})", "keep is not a finite number"},
        {"f:bounds(0/0)", "threshold is not a finite number"},
        {"f.wind = {0/0, 0}", "wind is not a finite number"},
        {"spawn_film{size = {0/0, 1}}", "option size is not a finite number"},
        {"spawn_film{cell = math.huge}", "option cell is not a finite number"},
        {"spawn_film{at = vec3(0, 0/0, 0)}", "option at is not a finite number"},
        {"spawn_film{color = 0/0}", "option color is not a finite number"},
    };
    for (const NonFiniteCase& c : cases) {
        FilmHost h;
        SCOPED_TRACE(c.code);
        ASSERT_EQ(h.Run("f = spawn_film{size = {0.1, 0.1}}"), "");
        // The streamed second run happens only when the check fails, so a passing case runs its
        // code once.
        EXPECT_NE(h.Run(c.code).find(c.named), std::string::npos) << h.Run(c.code);
        // The refusal has to come before any cell is written, since one NaN would spread to its
        // neighbours as the film flows.
        for (float v : h.Film("f")->h) ASSERT_TRUE(std::isfinite(v));
        // Still only `f`: a refused spawn_film leaves no half-made film behind.
        EXPECT_EQ(h.Films(), 1u);
    }
}

TEST(FilmScripts, AGoneFilmAnswersItsFixedValues) {
    FilmHost h;
    ASSERT_EQ(h.Run("f = spawn_film{} g = f f:remove()"), "");
    EXPECT_EQ(h.Films(), 0u);
    EXPECT_EQ(h.Eval("f.valid"), "false");
    EXPECT_EQ(h.Eval("g.valid"), "false");  // a copy of the handle too
    // Only all_ms is left in the stats, so a script must expect the other fields to be nil once
    // the film is gone.
    EXPECT_EQ(h.Eval("(function() local n = 0 for k in pairs(f:stats()) do n = n + 1 end return n end)()"), "1");
    EXPECT_EQ(h.Eval("type(f:stats().all_ms)"), "number");
    EXPECT_EQ(h.Eval("f:bounds()"), "nil");
    EXPECT_EQ(h.Eval("f.size"), "vec3(0.000, 0.000, 0.000)");
    EXPECT_EQ(h.Eval("f.wind"), "vec3(0.000, 0.000, 0.000)");
    EXPECT_EQ(h.Eval("table.concat({f:sample(0, 0)}, ' ')"), "0.0 0.0");
    // Every call on a gone film, a second remove included, does nothing and raises no error.
    EXPECT_EQ(h.Run("f:add(0, 0, 0.02, 1) f:remove() f:clear() f.wind = {1, 1}"), "");
}

TEST(FilmScripts, AScriptLoopStopsAtSixtyFourFilms) {
    FilmHost h;
    // Past the limit spawn_film answers nil instead of raising an error, so the loop runs through
    // all 70 turns and counts 64.
    ASSERT_EQ(h.Run("made = 0 for i = 1, 70 do if spawn_film{size = {0.01, 0.01}} then made = made + 1 end end"), "");
    EXPECT_EQ(h.Eval("made"), "64");
    EXPECT_EQ(h.Films(), 64u);
}

} // namespace
