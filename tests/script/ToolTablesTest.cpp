// The scripts' smaller tables: the mods as the running game sees them, the data layers' states,
// bindings and members, the script files, console completion, the grapple's settings and state,
// and the shared pair-option reader.
#include <gtest/gtest.h>

#include <string>

#include "ScriptTestHost.h"
#include "dist/Mods.h"
#include "physics/Grapple.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "scene/components/World.h"
#include "scene/DataLayers.h"

using namespace kx;
using scripttest::Host;

namespace {

// Makes a layer whose initial, applied and wanted states agree, so a test that later finds them
// different knows its own call did it.
DataLayerInfo Layer(const char* name, LayerState state, const char* bind = "") {
    DataLayerInfo layer;
    layer.name = name;
    layer.initial = layer.applied = layer.state = state;
    layer.bind = bind;
    return layer;
}

} // namespace

// Both mods carry textures/a.png, so load order decides which one is used: a_more comes first and
// b_skin, being later, overrides it. The game's b.png has no rival and shows the fallback to the
// game's own file.
TEST(ToolTables, ModsAreListedInLoadOrderAndPathsResolveToTheOverridingMod) {
    const scripttest::fs::path root = scripttest::FreshFolder();
    const scripttest::fs::path game = root / "game";
    scripttest::WriteFile(game / "textures" / "a.png", "game's");
    scripttest::WriteFile(game / "textures" / "b.png", "game's");
    scripttest::WriteFile(game / "mods" / "b_skin" / "mod.json",
                          R"({"id": "b_skin", "name": "Skin", "version": "2.1", "permissions": ["net", "files", "audio"]})");
    scripttest::WriteFile(game / "mods" / "b_skin" / "textures" / "a.png", "skin's");
    scripttest::WriteFile(game / "mods" / "a_more" / "mod.json", R"({"id": "a_more", "author": "Ann"})");
    scripttest::WriteFile(game / "mods" / "a_more" / "textures" / "a.png", "more's");
    ModsOptions options;
    options.game_folder = game;
    options.mod_folders = {game / "mods"};
    options.settings = {{"enabled", {{"a_more", true}, {"b_skin", true}}}};
    Mods mods;
    mods.Resolve(options);
    // The active mods are a global pointer to this test's local object, so it is set back to null
    // at the end, before mods goes out of scope.
    SetActiveMods(&mods);

    Host h;
    h.scene.level_folder = game.string();
    h.context.game_folder = game.string();
    h.Start();
    EXPECT_EQ(h.Eval("#mods.list()"), "2");
    EXPECT_EQ(h.Eval("mods.list()[1].id .. ' ' .. mods.list()[1].author .. ' ' .. mods.list()[2].id"), "a_more Ann b_skin");
    // The permissions come back sorted, not in the order net, files, audio of mod.json.
    EXPECT_EQ(h.Eval("table.concat(mods.list()[2].permissions, ',')"), "audio,files,net");
    EXPECT_EQ(h.Eval("mods.list()[2].version .. tostring(mods.list()[2].active) .. tostring(mods.list()[2].pack)"),
              "2.1truefalse");
    EXPECT_EQ(h.Eval("mods.conflicts()[1].path .. ' ' .. table.concat(mods.conflicts()[1].mods, ',')"),
              "textures/a.png a_more,b_skin");
    const std::string skin = (game / "mods" / "b_skin" / "textures" / "a.png").string();
    // resolve returns two values, the path and the id of the mod that supplies it. Joined with a
    // bar, a file of the game itself ends in a bare bar, and a refused path leaves the bar alone.
    EXPECT_EQ(h.Eval("table.concat({mods.resolve('textures/a.png')}, '|')"), skin + "|b_skin");
    EXPECT_EQ(h.Eval("table.concat({mods.resolve('textures/./b.png')}, '|')"), (game / "textures/b.png").string() + "|");
    // Nothing outside the game's folders resolves.
    EXPECT_EQ(h.Eval("table.concat({mods.resolve('../../etc/passwd')}, '|')"), "|");
    EXPECT_EQ(h.Eval("table.concat({mods.resolve('/etc/passwd')}, '|')"), "|");
    EXPECT_EQ(h.context.script_errors.back(), "mods.resolve: /etc/passwd is outside the game's folder");

    // An unknown id must not mark the settings as changed; only the accepted call after it does.
    EXPECT_EQ(h.Eval("mods.enable('unknown', true)"), "false");
    EXPECT_FALSE(h.context.settings_changed);
    EXPECT_EQ(h.Eval("mods.enable('a_more', false)"), "true");
    EXPECT_TRUE(h.context.settings_changed);
    // Positions count from 1 as in Lua, so b_skin moves to the front. a_more keeps its place in
    // the order although it was just disabled.
    ASSERT_EQ(h.Run("mods.move('b_skin', 1)"), "");
    EXPECT_EQ(mods.order, (std::vector<std::string>{"b_skin", "a_more"}));
    h.context.refused_mods = {"x", "y", "z"};
    h.context.mod_status = "ready";
    // The script call only raises a request flag in the context; the test checks the flag, not a
    // reload.
    ASSERT_EQ(h.Run("mods.apply()"), "");
    EXPECT_TRUE(h.context.apply_mods_request);
    // The three answers run together: 3 refused mods, the third one "z", then the status "ready".
    EXPECT_EQ(h.Eval("#mods.refused() .. mods.refused()[3] .. mods.status()"), "3zready");
    SetActiveMods(nullptr);
    EXPECT_EQ(h.Eval("#mods.list() + #mods.conflicts()"), "0");
}

TEST(ToolTables, DataLayersTakeStatesBindingsAndMembers) {
    Host h;
    DataLayers layers;
    layers.layers = {Layer("Bridge", LayerState::Active, "game.bridge.open"), Layer("Cave", LayerState::Loaded)};
    h.context.data_layers = &layers;
    h.context.data_layers_bound = true;
    const entt::entity deck = h.scene.CreateEntity("Deck");
    // Deck and its child Rail are both members of Bridge, yet layers.objects lists Deck alone: a
    // member under a member is not named again.
    h.scene.registry.emplace<DataLayer>(deck, DataLayer{"Bridge"});
    const entt::entity rail = h.scene.CreateEntity("Rail");
    h.scene.registry.emplace<Parent>(rail, Parent{deck});
    h.scene.registry.emplace<DataLayer>(rail, DataLayer{"Bridge"});
    const entt::entity rock = h.scene.CreateEntity("Rock");
    h.Start();
    h.SetEntity("rock", rock);

    EXPECT_EQ(h.Eval("layers.set('Bridge', 'open')"), "false");
    EXPECT_EQ(h.context.script_errors.back(), "layers.set: no state \"open\" (active, visible, loaded, unloaded)");
    // An unknown layer is refused quietly, so the error count stays at the one message from the
    // bad state name. A name of the wrong type, further down, makes the script itself fail.
    EXPECT_EQ(h.Eval("layers.set('Nowhere', 'loaded')"), "false");
    EXPECT_EQ(h.context.script_errors.size(), 1u);
    EXPECT_EQ(h.Eval("layers.set('Bridge', 'visible')"), "true");
    EXPECT_EQ(h.Eval("layers.get('Bridge') .. ' ' .. tostring(layers.get('Nowhere'))"), "visible nil");
    EXPECT_NE(h.Run("layers.set(1, 'loaded')"), "");

    EXPECT_EQ(h.Eval("#layers.list()"), "2");
    // set changes the wanted state only. The layer reads visible while applied and initial are
    // still active, because nothing in this test carries the change out.
    EXPECT_EQ(h.Eval("(function() local l = layers.list()[1] return l.name .. l.state .. l.applied .. l.initial .. l.bind end)()"),
              "Bridgevisibleactiveactivegame.bridge.open");
    EXPECT_EQ(h.Eval("layers.list()[2].bind"), "nil");
    EXPECT_EQ(h.Eval("#layers.objects('Bridge') .. layers.objects('Bridge')[1].name"), "1Deck");
    EXPECT_EQ(h.Eval("#layers.objects('Cave')"), "0");

    // A layer the level defines keeps its states and its save flag; a new one takes the options,
    // a saved state when it is saved, and its spawn function.
    EXPECT_EQ(h.Eval("layers.define('Cave', {initial = 'unloaded', save = false})"), "loaded");
    EXPECT_EQ(layers.layers[1].initial, LayerState::Loaded);
    EXPECT_TRUE(layers.layers[1].save);
    // Attic takes its saved state. Cellar has one too, but is defined with save = false, so its
    // initial state wins and it starts unloaded.
    layers.saved = {{"Attic", "visible"}, {"Cellar", "visible"}};
    EXPECT_EQ(h.Eval("layers.define('Shed')"), "active");
    EXPECT_EQ(h.Eval("layers.define('Attic')"), "visible");
    EXPECT_EQ(h.Eval("layers.define('Cellar', {initial = 'unloaded', save = false, spawn = function() end, "
                     "when_true = 'visible', bind = 'game.cellar'})"),
              "unloaded");
    const DataLayerInfo* cellar = layers.Find("Cellar");
    ASSERT_NE(cellar, nullptr);
    EXPECT_TRUE(cellar->scripted && !cellar->save && cellar->bind == "game.cellar");
    EXPECT_EQ(cellar->applied, LayerState::Unloaded);
    EXPECT_EQ(cellar->when_true, LayerState::Visible);
    EXPECT_TRUE(layers.IsUnloaded("Cellar"));
    EXPECT_EQ(h.impl().layer_spawners.count("Cellar"), 1u);
    // Drops Shed, Attic and Cellar again, so that index 0 is Bridge and index 1 is Cave for the
    // checks below.
    layers.layers.resize(2);

    EXPECT_EQ(h.Eval("layers.add('Nolayer', rock)"), "false");
    EXPECT_EQ(h.Eval("layers.add('Cave', rock)"), "true");
    EXPECT_EQ(h.scene.registry.get<DataLayer>(rock).layer, "Cave");

    // A client follows the host's layers: nothing set, a reset answers for the layer only.
    h.context.data_layers_bound = false;
    EXPECT_EQ(h.Eval("layers.set('Bridge', 'loaded')"), "false");
    EXPECT_EQ(h.context.script_errors.back(), "layers.set: a client follows the host's layers");
    // The answer is true because the layer exists, but its state stays at the visible set earlier.
    // Once the host is bound again, the same call brings back the initial active.
    EXPECT_EQ(h.Eval("layers.reset('Bridge')"), "true");
    EXPECT_EQ(layers.layers[0].state, LayerState::Visible);
    h.context.data_layers_bound = true;
    EXPECT_EQ(h.Eval("layers.reset('Bridge') and not layers.reset('Nowhere')"), "true");
    EXPECT_EQ(layers.layers[0].state, LayerState::Active);

    // Bound to a game key: the layer follows it within a quarter second.
    ASSERT_EQ(h.Run("game.door = {open = false}"), "");
    EXPECT_EQ(h.Eval("layers.bind('Cave', 'game.door.open', 'active', 'unloaded')"), "true");
    EXPECT_EQ(h.Eval("layers.bind('Nowhere', 'x')"), "false");
    // The first update after a bind reads the key at once, however short the step. After that the
    // key is read at intervals: 0.1 s is too soon to see the door open, 0.1 + 0.2 = 0.3 s is past
    // the quarter second.
    h.scripts.UpdateLayerBindings(0.01f);
    EXPECT_EQ(layers.layers[1].state, LayerState::Unloaded);
    ASSERT_EQ(h.Run("game.door.open = true"), "");
    h.scripts.UpdateLayerBindings(0.1f);
    EXPECT_EQ(layers.layers[1].state, LayerState::Unloaded);
    h.scripts.UpdateLayerBindings(0.2f);
    EXPECT_EQ(layers.layers[1].state, LayerState::Active);
    // A function instead: its state name is taken as it is.
    EXPECT_EQ(h.Eval("layers.bind('Cave', function() return 'visible' end)"), "true");
    // Even a step of zero reads the new binding, since binding again does not wait out the old
    // interval. A function has no key to show, so the bind text is empty.
    h.scripts.UpdateLayerBindings(0.0f);
    EXPECT_EQ(layers.layers[1].state, LayerState::Visible);
    EXPECT_EQ(layers.layers[1].bind, "");
}

TEST(ToolTables, LayerStateNames) {
    // Starts at a value the parser was not asked for, so a failed parse that wrote to its output
    // would show. Names are case-sensitive, and a value outside the enum is named "active".
    LayerState state = LayerState::Visible;
    EXPECT_FALSE(ParseLayerState("Active", state));
    EXPECT_EQ(state, LayerState::Visible);
    EXPECT_TRUE(ParseLayerState("unloaded", state));
    EXPECT_EQ(state, LayerState::Unloaded);
    EXPECT_STREQ(LayerStateName(LayerState::Loaded), "loaded");
    EXPECT_STREQ(LayerStateName(static_cast<LayerState>(9)), "active");
}

TEST(ToolTables, GrappleSettingsTakeTheirRulesAndTheStateAnswers) {
    Host h;
    Grapple grapple;
    h.context.grapple = &grapple;
    h.scene.level_folder = "/game/levels";
    const entt::entity crate = h.scene.CreateEntity("Crate");
    h.Start();
    h.SetEntity("crate", crate);

    // Numbers out of range are clamped without a message: width 2 becomes 0.5, range 0 becomes 1,
    // speed and volume stop at 0. Unknown words for mode and vr_button leave the setting as it was
    // and report an error. A sound name is joined to the level folder, and one that is not a
    // string counts as none.
    ASSERT_EQ(h.Run("grapple.enable{mode = 'yank', vr_button = 'thumb', width = 2, range = 0, speed = -1, hop = 7, "
                    "color = vec3(1, 0, 0), hook = false, volume = -2, fire_sound = 'boom.wav', catch_sound = 5}"),
              "");
    EXPECT_EQ(grapple.enabled, 1u);
    EXPECT_EQ(grapple.mode, "swing");
    EXPECT_EQ(grapple.vr_button, "trigger");
    EXPECT_EQ(grapple.width, 0.5f);
    EXPECT_EQ(grapple.range, 1.0f);
    EXPECT_EQ(grapple.speed, 0.0f);
    EXPECT_EQ(grapple.hop, 7.0f);
    EXPECT_EQ(grapple.color, glm::vec3(1, 0, 0));
    EXPECT_FALSE(grapple.hook);
    EXPECT_EQ(grapple.volume, 0.0f);
    EXPECT_EQ(grapple.fire_sound, "/game/levels/boom.wav");
    EXPECT_EQ(grapple.catch_sound, "");
    EXPECT_EQ(h.context.script_errors,
              (std::vector<std::string>{"grapple.enable: mode is \"swing\" or \"pull\", not \"yank\"",
                                        "grapple.enable: vr_button is \"trigger\" or \"grip\", not \"thumb\""}));
    ASSERT_EQ(h.Run("grapple.enable{mode = 'pull', width = 0.001, vr_button = 'grip'}"), "");
    EXPECT_EQ(grapple.mode, "pull");
    EXPECT_EQ(grapple.width, 0.002f);
    EXPECT_EQ(grapple.vr_button, "grip");

    // Hanging on the rope: the anchor in script axes, the caught entity while it exists.
    grapple.state = Grapple::kAttached;
    grapple.target = glm::vec3(1, 2, 3);
    grapple.hit_entity = crate;
    grapple.path = {glm::vec3(1, 2, 3)};
    // Engine (1, 2, 3) becomes script (1, -3, 2). The "and" passes the point on only if holding()
    // is true, so one string checks both.
    EXPECT_EQ(h.Eval("grapple.holding() and grapple.point()"), "vec3(1.000, -3.000, 2.000)");
    EXPECT_EQ(h.Eval("grapple.caught() == crate and #grapple.path()"), "1");
    EXPECT_EQ(h.Eval("grapple.length(5)"), "0.0");  // no physics world: no rope
    // hit_entity still holds the destroyed handle, so caught() has to check that the entity exists
    // before it answers.
    h.scene.registry.destroy(crate);
    EXPECT_EQ(h.Eval("grapple.caught()"), "nil");
    ASSERT_EQ(h.Run("grapple.release('true')"), "");
    EXPECT_EQ(grapple.state, Grapple::kIdle);
    EXPECT_EQ(h.Eval("tostring(grapple.holding()) .. tostring(grapple.point()) .. #grapple.path()"), "falsenil0");

    // Off lets go at once.
    grapple.state = Grapple::kAttached;
    ASSERT_EQ(h.Run("grapple.enable(false)"), "");
    EXPECT_EQ(grapple.enabled, 0u);
    EXPECT_EQ(grapple.state, Grapple::kIdle);
    EXPECT_EQ(h.Eval("grapple.enabled()"), "false");
    ASSERT_EQ(h.Run("grapple.enable()"), "");
    EXPECT_EQ(h.Eval("grapple.enabled()"), "true");
    // A zero direction is merely refused with false, unlike the non-finite ones below, which raise
    // an error.
    EXPECT_EQ(h.Eval("grapple.fire(vec3(0, 0, 0))"), "false");
    EXPECT_NE(h.Run("grapple.reel('fast')"), "");
    // A direction that is not finite is an argument error, and no hook flies.
    for (const char* bad : {"grapple.fire(vec3(0/0, 0, 1))", "grapple.fire(vec3(0, math.huge, 0))"}) {
        SCOPED_TRACE(bad);
        EXPECT_NE(h.Run(bad).find("not finite"), std::string::npos);
        EXPECT_EQ(grapple.state, Grapple::kIdle);
    }
}

TEST(ToolTables, ScriptFilesAndConsoleCompletion) {
    Host h;
    const scripttest::fs::path folder = scripttest::FreshFolder();
    scripttest::WriteFile(folder / "door.lua", "function on_start(self) require('helpers') end\n");
    scripttest::WriteFile(folder / "scripts" / "helpers.lua", "return {}\n");
    h.scene.level_folder = folder.string();
    h.context.script_files = true;
    const entt::entity door = h.scene.CreateEntity("Door");
    h.scene.registry.emplace<Script>(door, Script{"Door (door.lua)", "", (folder / "door.lua").string()});
    h.Start({{"inline", "x = 1"}});
    // Two files: the entity's door.lua and the helpers module. The inline script passed to Start
    // has no file and is not listed.
    EXPECT_EQ(h.Eval("#scripts.files()"), "2");
    EXPECT_EQ(h.Eval("(function() local f = scripts.files()[1] return f.name .. '|' .. f.file .. '|' .. tostring(f.module) end)()"),
              "Door (door.lua)|" + (folder / "door.lua").string() + "|false");
    EXPECT_EQ(h.Eval("(function() local f = scripts.files()[2] return f.name .. '|' .. tostring(f.module) end)()"), "helpers|true");
    EXPECT_EQ(h.Eval("table.concat(console.complete('scripts.fi'), ',')"), "scripts.files");
    EXPECT_NE(h.Run("console.complete(5)"), "");
}

TEST(ToolTables, PairOptionsTakeATableOrOneNumber) {
    Host h;
    h.Start();
    lua_State* L = h.L();
    const struct {
        const char* table;
        float first, second;
    } cases[] = {
        {"{screen = {0.25, 0.75}}", 0.25f, 0.75f}, {"{screen = 0.4}", 0.4f, 0.4f},
        {"{screen = {nil, 0.6}}", -1.0f, 0.6f},   {"{screen = 'wide'}", -1.0f, -1.0f},
        {"{}", -1.0f, -1.0f},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(h.Call(std::string("return ") + c.table, 1), "");
        // The -1 marks a value the reader left alone. It writes only what it finds: {nil, 0.6}
        // sets the second and keeps the first, one number sets both, and a string or a missing key
        // sets neither.
        float first = -1.0f, second = -1.0f;
        // The table is passed by its absolute index, which stays right while the reader pushes
        // values of its own. The pop after it removes just the table, so the reader has to leave
        // the stack as it found it.
        ScriptSystem::Impl::ReadPairOption(L, lua_gettop(L), "screen", first, second);
        lua_pop(L, 1);
        EXPECT_FLOAT_EQ(first, c.first) << c.table;
        EXPECT_FLOAT_EQ(second, c.second) << c.table;
    }
}
