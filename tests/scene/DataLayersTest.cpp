// The data layers' registry: the level's kx_layers with the saved states, declarations by
// scripts, the saved and shared state objects and the names of states.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "scene/DataLayers.h"
#include "scene/Loader.h"

namespace kx {
namespace {

using nlohmann::json;

// Loads the text with the saved states, the log's lines captured.
std::string LoadLogged(DataLayers& layers, const std::string& text, const json& saved = json()) {
    ::testing::internal::CaptureStderr();
    layers.Load(text, saved);
    return ::testing::internal::GetCapturedStderr();
}

// Parsing is exact in case and length, and a refused text leaves `out` as it was. Since `out`
// starts as Visible, the state alone can't tell "visible" from a refusal, so the returned flag is
// checked too.
TEST(DataLayers, StateNamesAreTheFourLowerCaseWords) {
    const struct {
        const char* text;
        bool accepted;
        LayerState state;
    } cases[] = {{"unloaded", true, LayerState::Unloaded}, {"loaded", true, LayerState::Loaded},
                 {"visible", true, LayerState::Visible},   {"active", true, LayerState::Active},
                 {"Active", false, LayerState::Visible},   {"", false, LayerState::Visible},
                 {"active ", false, LayerState::Visible}};
    for (const auto& c : cases) {
        LayerState out = LayerState::Visible;
        EXPECT_EQ(ParseLayerState(c.text, out), c.accepted) << c.text;
        EXPECT_EQ(out, c.state) << c.text;
        // A refused text has no way back: "Active" leaves Visible in `out`, whose name is
        // "visible".
        if (c.accepted) {
            EXPECT_STREQ(LayerStateName(out), c.text);
        }
    }
    // A value outside the enum is named "active", so the function has an answer for any number
    // cast to it.
    EXPECT_STREQ(LayerStateName(static_cast<LayerState>(7)), "active");
}

// Loading an empty text is still a reset. Records of the previous level and the two sets outside
// the class must go, or the loader would keep leaving out objects of the level before.
TEST(DataLayers, LevelWithoutLayersHasNoneAndEmptiesTheLoadersSets) {
    UnloadedLayers = {"Old"};
    LayerFilter = "Old";
    DataLayers layers;
    layers.layers.push_back(DataLayerInfo{});
    layers.changes.push_back(LayerChange{});
    EXPECT_EQ(LoadLogged(layers, ""), "");
    EXPECT_TRUE(layers.layers.empty());
    EXPECT_TRUE(layers.changes.empty());
    EXPECT_TRUE(UnloadedLayers.empty());
    EXPECT_TRUE(LayerFilter.empty());
}

// One broken text and three that are valid JSON but no object. Both kinds end in the same message
// and an empty list.
TEST(DataLayers, TextThatIsNoObjectIsOneErrorAndNoLayers) {
    for (const char* text : {"{not json", "[1, 2]", "\"Bridge\"", "7"}) {
        DataLayers layers;
        const std::string log = LoadLogged(layers, text);
        EXPECT_NE(log.find("error Data layers: kx_layers isn't JSON"), std::string::npos) << text << ": " << log;
        EXPECT_TRUE(layers.layers.empty()) << text;
    }
}

// A wrong value costs just that value, not the layer. "Visible" with a capital falls back to
// active, "gone" to unloaded, "no" to saving and 12 to no binding; Zeta, a bare 5, still becomes a
// layer with defaults throughout. In byte order capitals come first, so "bridge" follows "Zeta".
TEST(DataLayers, MembersReadInByteOrderWithDefaultsForWhatIsWrong) {
    DataLayers layers;
    const std::string log = LoadLogged(layers, R"({
        "bridge": {"initial": "loaded", "bind": "game.bridge_open", "when_false": "loaded"},
        "Zeta": 5,
        "Alpha": {"initial": "Visible", "when_true": 3, "when_false": "gone", "save": "no", "bind": 12},
        "Cave": {"initial": "unloaded", "save": false, "when_true": "visible"}})");
    // The log pads "info" with a second space to the width of "error", and the search needs both.
    EXPECT_NE(log.find("info  Data layers: 4"), std::string::npos) << log;
    // Stops the test here on a wrong count, because the loop below indexes four entries.
    ASSERT_EQ(layers.layers.size(), 4u);
    const struct {
        const char* name;
        LayerState initial, when_true, when_false;
        const char* bind;
        bool save;
    } expected[] = {
        {"Alpha", LayerState::Active, LayerState::Active, LayerState::Unloaded, "", true},
        {"Cave", LayerState::Unloaded, LayerState::Visible, LayerState::Unloaded, "", false},
        {"Zeta", LayerState::Active, LayerState::Active, LayerState::Unloaded, "", true},
        {"bridge", LayerState::Loaded, LayerState::Active, LayerState::Loaded, "game.bridge_open", true},
    };
    for (size_t i = 0; i < 4; ++i) {
        const DataLayerInfo& layer = layers.layers[i];
        EXPECT_EQ(layer.name, expected[i].name);
        EXPECT_EQ(layer.initial, expected[i].initial) << layer.name;
        EXPECT_EQ(layer.state, expected[i].initial) << layer.name;
        // Loading touches no objects, so even Cave, which starts unloaded, counts as applied
        // active until Refresh or Apply has done the work.
        EXPECT_EQ(layer.applied, LayerState::Active) << layer.name;
        EXPECT_EQ(layer.when_true, expected[i].when_true) << layer.name;
        EXPECT_EQ(layer.when_false, expected[i].when_false) << layer.name;
        EXPECT_EQ(layer.bind, expected[i].bind) << layer.name;
        EXPECT_EQ(layer.save, expected[i].save) << layer.name;
        EXPECT_FALSE(layer.scripted) << layer.name;
    }
}

// Kept takes the saved word over its own "initial". Unsaved ignores it, and an unknown word or a
// number leaves the level's state in place.
TEST(DataLayers, SavedStatesCountOnlyForLayersThatSave) {
    const json saved = {{"Kept", "active"}, {"Unsaved", "active"}, {"Bad", "open"}, {"Number", 1}};
    DataLayers layers;
    LoadLogged(layers,
               R"({"Kept": {"initial": "loaded"}, "Unsaved": {"initial": "loaded", "save": false},
                   "Bad": {"initial": "visible"}, "Number": {"initial": "visible"}})",
               saved);
    const struct {
        const char* name;
        LayerState state;
    } cases[] = {{"Kept", LayerState::Active}, {"Unsaved", LayerState::Loaded}, {"Bad", LayerState::Visible},
                 {"Number", LayerState::Visible}};
    for (const auto& c : cases) {
        const DataLayerInfo* layer = layers.Find(c.name);
        ASSERT_TRUE(layer) << c.name;
        EXPECT_EQ(layer->state, c.state) << c.name;
        // A saved state changes `state` and never `initial`. The names are wrapped in std::string
        // because comparing two char pointers would compare addresses.
        EXPECT_EQ(layer->initial, c.name == std::string("Kept") || c.name == std::string("Unsaved")
                                      ? LayerState::Loaded
                                      : LayerState::Visible)
            << c.name;
    }
    // The saved object is kept whole, with entries that weren't used, so that a layer declared
    // later can still find its state there.
    EXPECT_EQ(layers.saved, saved);
}

// Passing true leaves out layers that don't save. What's written is the requested state: Bridge
// reads "unloaded" although no Apply has run.
TEST(DataLayers, ToJsonGivesRequestedStatesWithOrWithoutUnsavedLayers) {
    DataLayers layers;
    LoadLogged(layers, R"({"Bridge": {}, "Signs": {"save": false, "initial": "visible"}})");
    layers.SetState("Bridge", LayerState::Unloaded);
    EXPECT_EQ(layers.ToJson(true), json({{"Bridge", "unloaded"}}));
    EXPECT_EQ(layers.ToJson(false), json({{"Bridge", "unloaded"}, {"Signs", "visible"}}));
    DataLayers none;
    // Without layers the result is an empty object rather than null, which json::object() tells
    // apart.
    EXPECT_EQ(none.ToJson(true), json::object());
}

// Restoring never creates a layer: D and A2 are skipped, and C keeps active because "closed" is no
// state.
TEST(DataLayers, RestoreTakesOnlyKnownLayersAndStateNames) {
    DataLayers layers;
    LoadLogged(layers, R"({"A": {}, "B": {"save": false}, "C": {}})");
    layers.Restore(json{{"A", "loaded"}, {"B", "visible"}, {"C", "closed"}, {"D", "loaded"}, {"A2", 1}});
    EXPECT_EQ(layers.Find("A")->state, LayerState::Loaded);
    EXPECT_EQ(layers.Find("B")->state, LayerState::Visible);  // the save flag plays no part
    EXPECT_EQ(layers.Find("C")->state, LayerState::Active);
    EXPECT_EQ(layers.layers.size(), 3u);
    // Null, an array and a bare string are ignored whole, which the unchanged states below
    // confirm.
    for (const json& other : {json(), json::array({"A", "unloaded"}), json("unloaded")}) layers.Restore(other);
    EXPECT_EQ(layers.ToJson(false), json({{"A", "loaded"}, {"B", "visible"}, {"C", "active"}}));
}

TEST(DataLayers, DeclareKeepsAnExistingLayerAndEntersANewUnloadedOne) {
    DataLayers layers;
    // The saved states name two layers the level doesn't have. They count for nothing until a
    // script declares those names.
    LoadLogged(layers, R"({"Town": {"initial": "visible"}})", json{{"Cellar", "unloaded"}, {"Attic", "loaded"}});
    layers.SetState("Town", LayerState::Loaded);

    // For a known layer the asked state and save flag are ignored; the call does no more than mark
    // it as scripted. Town keeps loaded, not the unloaded asked for here.
    DataLayerInfo* town = layers.Declare("Town", LayerState::Unloaded, false, true);
    ASSERT_EQ(town, layers.Find("Town"));
    EXPECT_EQ(town->state, LayerState::Loaded);
    EXPECT_EQ(town->initial, LayerState::Visible);
    EXPECT_EQ(town->applied, LayerState::Active);
    EXPECT_TRUE(town->save);
    EXPECT_TRUE(town->scripted);
    EXPECT_FALSE(DataLayers::IsUnloaded("Town"));

    // For a new layer `initial` takes what the script asked, while `state` may come from the saved
    // states: Cellar asks for active and stays unloaded. Attic doesn't save, so its saved "loaded"
    // is passed over.
    const struct {
        const char* name;
        LayerState asked;
        bool save;
        LayerState state;
        bool unloaded;
    } cases[] = {
        {"Cellar", LayerState::Active, true, LayerState::Unloaded, true},   // the saved state wins
        {"Attic", LayerState::Unloaded, false, LayerState::Unloaded, true}, // not saved: as asked
        {"Shed", LayerState::Visible, true, LayerState::Visible, false},
    };
    for (const auto& c : cases) {
        const DataLayerInfo* layer = layers.Declare(c.name, c.asked, c.save, false);
        ASSERT_TRUE(layer) << c.name;
        EXPECT_EQ(layer->state, c.state) << c.name;
        EXPECT_EQ(layer->initial, c.asked) << c.name;
        // A new layer starts as applied unloaded, unlike one read from the level, because nothing
        // of it has been built. For Shed the next Apply then has a step from unloaded to visible
        // to carry out.
        EXPECT_EQ(layer->applied, LayerState::Unloaded) << c.name;
        EXPECT_EQ(DataLayers::IsUnloaded(c.name), c.unloaded) << c.name;
    }
    EXPECT_EQ(layers.layers.size(), 4u);
    EXPECT_TRUE(layers.SetState("Shed", LayerState::Active));
    // Names are matched by case, and an unknown one is reported with false instead of being
    // created.
    EXPECT_FALSE(layers.SetState("shed", LayerState::Active));
    // Cellar and Attic are still in the set shared with the loader, and no fixture in these tests
    // clears it for the next one.
    UnloadedLayers.clear();
}

} // namespace
} // namespace kx
