/*
 * Tests the viewer's model search on real files written to a temporary folder: which models count
 * as characters, which folders and files the walk leaves out, and how results are grouped, capped
 * and sorted. WriteGlb and WriteText build the inputs, creating parent folders as they go, and the
 * fixture gives each test an empty root that is removed afterwards. The last test needs no files:
 * a second thread hands over a list through a promise while the test counts the loading frames
 * drawn.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <atomic>
#include <future>
#include <thread>

#include "base/ModelConverters.h"
#include "viewer/ModelSearch.h"

namespace kx {
namespace {
namespace fs = std::filesystem;

// A .glb holding only a JSON chunk.
void WriteGlb(const fs::path& file, const std::string& json) {
    fs::create_directories(file.parent_path());
    // Chunks in a .glb are aligned to 4 bytes, and a JSON chunk is padded with spaces so that it
    // still parses. The 22 bytes of kPropJson grow to 24, which makes its file 12 + 8 + 24 = 44
    // bytes long.
    std::string chunk = json;
    while (chunk.size() % 4) chunk += ' ';
    // Appends v lowest byte first, as the format stores its integers, whatever the byte order of
    // the machine: 44 becomes 2c 00 00 00.
    auto u32 = [](std::string& out, uint32_t v) {
        for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i) & 0xff);
    };
    std::string bytes = "glTF";
    u32(bytes, 2);
    // The total covers the 12-byte header, the 8-byte chunk header and the padded text, so it has
    // to be taken after the padding.
    u32(bytes, static_cast<uint32_t>(12 + 8 + chunk.size()));
    u32(bytes, static_cast<uint32_t>(chunk.size()));
    bytes += "JSON";
    bytes += chunk;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // caller can read the file at once.
    std::ofstream(file, std::ios::binary) << bytes;
}

void WriteText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Body skinned, a hat on the head bone (node 2, a joint).
const char* kHeroJson = R"({"nodes":[{"mesh":0,"skin":0},{"children":[2]},{"children":[3]},{"mesh":1}],
                            "skins":[{"joints":[1,2]}]})";
const char* kPropJson = R"({"nodes":[{"mesh":0}]})";

class ModelSearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep tests that run at the same time out of each
        // other's folders.
        root = fs::temp_directory_path() / ("kx_model_search_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that died before TearDown may have left files under the same name, and they would
        // change the counts the tests expect.
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }
    fs::path root;
};

TEST_F(ModelSearchTest, CharacterTestCountsSkinnedAndBoneCarriedMeshes) {
    struct Case { const char* name; std::string json; bool character; };
    // Node 0 is skinned and hangs under joint 1; the loop adds ten plain meshes, so 11 nodes carry
    // a mesh and one of them is skinned.
    std::string level = R"({"nodes":[{"mesh":0,"skin":0},{"children":[0]})";
    for (int i = 0; i < 10; ++i) level += R"(,{"mesh":1})";
    level += R"(],"skins":[{"joints":[1]}]})";
    // S counts skinned meshes, A meshes carried by a joint and M all meshes; the expected values
    // fit 2 x (S + A) >= M. The hero gives 4 against 2. halfSkinned gives 2 against 2, so exactly
    // half is enough. jointOutOfRange gives 2 against 3, because joints 9 and -1 name no node and
    // carry nothing. In nodeNotObject and skinNotObject the one mesh is skinned and would pass by
    // count, so a single malformed entry must turn the whole file down.
    const Case cases[] = {
        {"hero", kHeroJson, true},                                     // S 1, A 1, M 2
        {"flagLevel", level, false},                                   // 2 x 1 < 11
        {"prop", kPropJson, false},                                    // no skins
        {"skinsNoNodes", R"({"skins":[{"joints":[0]}]})", false},      // S 0
        {"nodesNotArray", R"({"nodes":{},"skins":[]})", false},
        {"nodeNotObject", R"({"nodes":[{"mesh":0,"skin":0},7],"skins":[{"joints":[]}]})", false},
        {"skinNotObject", R"({"nodes":[{"mesh":0,"skin":0}],"skins":[3]})", false},
        {"jointOutOfRange", R"({"nodes":[{"mesh":0,"skin":0},{"mesh":1},{"mesh":2}],"skins":[{"joints":[9,-1]}]})", false},
        {"halfSkinned", R"({"nodes":[{"mesh":0,"skin":0},{"mesh":1}],"skins":[{}]})", true},
    };
    for (const Case& c : cases) {
        fs::path file = root / (std::string(c.name) + ".glb");
        WriteGlb(file, c.json);
        EXPECT_EQ(IsCharacterModel(file), c.character) << c.name;
    }
}

TEST_F(ModelSearchTest, CharacterTestReadsGltfTextAndRejectsTheRest) {
    WriteText(root / "hero.gltf", kHeroJson);
    WriteText(root / "broken.gltf", "{\"skins\": [");
    // The same JSON as hero.gltf, so only the extension can make the answer differ.
    WriteText(root / "hero.obj", kHeroJson);
    EXPECT_TRUE(IsCharacterModel(root / "hero.gltf"));
    EXPECT_FALSE(IsCharacterModel(root / "broken.gltf"));
    EXPECT_FALSE(IsCharacterModel(root / "hero.obj"));
    EXPECT_FALSE(IsCharacterModel(root / "missing.glb"));
}

// Files around the size one read takes whole: the JSON is read to its end past the first read,
// a binary chunk after it is left out, and the size stored is the file's own.
TEST_F(ModelSearchTest, LargeFilesAreReadToTheEndOfTheirJsonAndSizedExactly) {
    // A text of 64 MiB or more is not read, so it is no character however it ends.
    struct Case { const char* name; size_t padding; bool text; bool character = true; };
    // The JSON around the padding is 128 bytes, so a text file is padding + 128 bytes long:
    // edgeText is 4198 bytes, and hugeText ends 128 bytes past 64 MiB.
    const Case cases[] = {{"small", 10, false}, {"edge", 4050, false}, {"large", 70000, false},
                          {"smallText", 10, true}, {"edgeText", 4070, true}, {"largeText", 70000, true},
                          {"hugeText", size_t(64) << 20, true, false}};
    for (const Case& c : cases) {
        // A hero whose skin's name pads the JSON; the character test needs the skins at its end.
        const std::string json = std::string(R"({"nodes":[{"mesh":0,"skin":0},{"children":[2]},{"children":[3]},{"mesh":1}],)") +
                                 R"("asset":{"generator":")" + std::string(c.padding, 'x') + R"("},"skins":[{"joints":[1,2]}]})";
        const fs::path file = root / (std::string(c.name) + (c.text ? ".gltf" : ".glb"));
        if (c.text) {
            WriteText(file, json);
        } else {
            WriteGlb(file, json);
            // The explicit 12 keeps the embedded zero bytes; without it the string would end after
            // its first byte. The total in the header was written before this append and doesn't
            // count these bytes, so the expected size can only come from the file itself. The
            // "{bad" would break the parse if it were read as part of the JSON.
            std::ofstream(file, std::ios::binary | std::ios::app) << std::string("\x08\0\0\0BIN\0{bad", 12);
        }
        const ModelFile model = MakeModelFile(file, "g");
        EXPECT_EQ(model.character, c.character) << c.name;
        EXPECT_EQ(IsCharacterModel(file), c.character) << c.name;
        EXPECT_EQ(model.size, fs::file_size(file)) << c.name;
        EXPECT_EQ(model.name, c.name);
    }
    // A file that can't be sized gets the largest value, which keeps it apart from an empty file
    // of size 0.
    EXPECT_EQ(MakeModelFile(root / "missing.glb", "g").size, ~0ull);
}

TEST_F(ModelSearchTest, SkippedFolders) {
    struct Case { const char* folder; bool skipped; };
    // The pairs mark where each rule ends: "build" matches as a prefix in any letter case, so
    // Buildings is skipped and buil is not; "dist" has to be the whole name, so distant stays;
    // ".cells" is matched as written, so town.CELLS stays.
    const Case cases[] = {{"a/.git", true},        {"a/build", true},       {"a/build-x", true},
                          {"a/Buildings", true},   {"a/buil", false},       {"a/node_modules", true},
                          {"a/CMakeFiles", true},  {"a/_deps", true},       {"a/e2e_tmp", true},
                          {"a/town.cells", true},  {"a/town.CELLS", false}, {"a/cars", false},
                          {"a/dist", true},        {"a/__pycache__", true}, {"a/distant", false}};
    for (const Case& c : cases) EXPECT_EQ(ShouldSkipFolder(c.folder), c.skipped) << c.folder;
}

TEST_F(ModelSearchTest, SearchGroupsByFolderAndLeavesOutSkippedAndTemporaryFiles) {
    fs::path assets = root / "assets";
    WriteGlb(assets / "crate.glb", kPropJson);
    WriteGlb(assets / "cars" / "sport" / "car.glb", kPropJson);
    WriteGlb(assets / "cars" / "car.tmp.glb", kPropJson);
    for (const char* skipped : {"build-x", ".git", "node_modules", "buildings", "town.cells"})
        WriteGlb(assets / skipped / "car.glb", kPropJson);
    WriteText(assets / "notes.txt", "x");
    WriteText(assets / "tree.fbx", "x");  // no converter registered
    std::vector<ModelFile> list;
    // With an empty label, files directly in the folder are grouped under the folder's own name,
    // while deeper ones use their path below it, without that name.
    SearchModelFolder(assets, "", list);
    ASSERT_EQ(list.size(), 2u);
    // Sorted here so that the checks by index don't depend on the order in which the folder is
    // walked.
    std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.group < b.group; });
    EXPECT_EQ(list[0].group, "assets");
    EXPECT_EQ(list[0].name, "crate");
    EXPECT_EQ(list[1].group, "cars/sport");
    EXPECT_EQ(list[1].size, fs::file_size(assets / "cars" / "sport" / "car.glb"));
    list.clear();
    // A label replaces the folder's name and is also put before the groups of subfolders:
    // cars/sport becomes mygame/cars/sport.
    SearchModelFolder(assets, "mygame", list);
    std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.group < b.group; });
    EXPECT_EQ(list[0].group, "mygame");
    EXPECT_EQ(list[1].group, "mygame/cars/sport");
    list.clear();
    SearchModelFolder(root / "nowhere", "", list);
    EXPECT_TRUE(list.empty());
}

// The cap bounds the walk: files that aren't models count too, so a folder of pictures stops the
// search as soon as one of models would.
TEST_F(ModelSearchTest, TheWalkStopsAfterItsCountOfFilesModelsOrNot) {
    const fs::path folder = root / "walk";
    for (int i = 0; i < 6; ++i) WriteText(folder / ("picture" + std::to_string(i) + ".png"), "x");
    WriteGlb(folder / "crate.glb", kPropJson);
    // The folder holds 7 files, six pictures and one model. A cap of 7 is reached but not passed,
    // so there is no warning; a cap of 6 is passed by the seventh file even though just one of
    // them is a model.
    const struct {
        size_t most;
        bool stopped;
    } cases[] = {{7, false}, {6, true}, {3, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.most);
        std::vector<ModelFile> list;
        testing::internal::CaptureStderr();
        SearchModelFolder(folder, "", list, c.most);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.find("more than " + std::to_string(c.most) + " model files under") != std::string::npos,
                  c.stopped)
            << log;
        // A stopped walk may or may not have met crate.glb, since folder order is unspecified, so
        // the list is checked only for the full walk.
        if (!c.stopped) {
            EXPECT_EQ(list.size(), 1u);
        }
    }
}

TEST_F(ModelSearchTest, CheckoutSearchAddsSiblingGamesUnlessNamedExplicitly) {
    fs::path checkout = root / "engine_checkout";
    // These folders make the checkout recognisable as an engine root; mygame lacks them, so the
    // lookup there gives an empty path.
    fs::create_directories(checkout / "engine" / "src");
    fs::create_directories(checkout / "samples");
    WriteGlb(checkout / "samples" / "hero.glb", kHeroJson);
    WriteGlb(root / "mygame" / "levels" / "castle.glb", kPropJson);
    WriteGlb(root / "mygame" / "robot.glb", kPropJson);
    fs::create_directories(root / "mygame" / "scripts");
    WriteGlb(root / "notes" / "levels" / "x.glb", kPropJson);  // no scripts folder: not a game
    EXPECT_EQ(FindEngineRoot(checkout / "samples"), checkout);
    EXPECT_EQ(FindEngineRoot(root / "mygame"), fs::path());
    EXPECT_EQ(SiblingGameFolders(checkout), std::vector<fs::path>{root / "mygame"});

    // The result is sorted by group, so the games beside the checkout come before its samples
    // here. Passing true, as for a folder the user named, leaves the siblings out and only
    // hero.glb remains.
    std::vector<ModelFile> all = FindModels(checkout, false);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].group, "mygame");
    EXPECT_EQ(all[1].group, "mygame/levels");
    EXPECT_EQ(all[2].group, "samples");
    EXPECT_TRUE(all[2].character);
    EXPECT_FALSE(all[0].own);
    EXPECT_EQ(FindModels(checkout, true).size(), 1u);
}

TEST_F(ModelSearchTest, SortIgnoresLetterCase) {
    // b/Alpha and B/alpha have to be two separate files, so the count of 5 needs a file system
    // that tells letter case apart.
    for (const char* name : {"b/Zeta", "B/alpha", "a/Beta", "A/apple", "b/Alpha"})
        WriteGlb(root / (std::string(name) + ".glb"), kPropJson);
    std::vector<ModelFile> list = FindModels(root, true);
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0].name, "apple");
    EXPECT_EQ(list[1].name, "Beta");
    // These two are equal once case is ignored, so either order is right. A sort by bytes would
    // put B/alpha second, ahead of a/Beta.
    EXPECT_TRUE((list[2].name == "alpha" && list[3].name == "Alpha") || (list[2].name == "Alpha" && list[3].name == "alpha"));
    EXPECT_EQ(list[4].name, "Zeta");
}

// The window closed while "Finding models..." is drawn: no more loading frames, but the search's
// list is still waited for and taken.
TEST(ModelViewerStart, ClosingWhileFindingStillWaitsForTheSearch) {
    std::promise<std::vector<ModelFile>> found;
    std::future<std::vector<ModelFile>> search = found.get_future();
    std::atomic<bool> closing{false};
    int frames = 0;
    // The finder delivers only after the third frame has set closing, so the list can't arrive
    // while frames are still being drawn. The flag is atomic because both threads use it.
    std::thread finder([&] {
        while (!closing) std::this_thread::yield();
        std::vector<ModelFile> models(2);
        models[0].name = "hero";
        models[1].name = "crate";
        found.set_value(models);   // only after the window was closed
    });
    const std::vector<ModelFile> models = AwaitModelSearch(search, [&] { return closing.load(); }, [&] {
        if (++frames == 3) closing = true;
    });
    // Joined before the assertions: ASSERT_EQ returns from the test when it fails, and destroying
    // a thread that is still joinable ends the program.
    finder.join();
    EXPECT_EQ(frames, 3) << "no loading frame after the close";
    ASSERT_EQ(models.size(), 2u) << "the search's list is taken all the same";
    EXPECT_EQ(models[1].name, "crate");

    std::promise<std::vector<ModelFile>> ready;
    ready.set_value(std::vector<ModelFile>(1));
    std::future<std::vector<ModelFile>> done = ready.get_future();
    frames = 0;
    EXPECT_EQ(AwaitModelSearch(done, [] { return false; }, [&] { ++frames; }).size(), 1u);
    EXPECT_EQ(frames, 0) << "a finished search draws no loading frame";
}

}  // namespace
}  // namespace kx
