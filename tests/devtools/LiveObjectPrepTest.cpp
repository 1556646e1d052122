// The objects edit's preparation: the folder its file is written to, the file's name, and the
// task that writes, prepares and removes it without ever writing over or through another file.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "GlbMaker.h"
#include "ScratchFolder.h"
#include "devtools/LiveEdits.h"
#include "scene/Scene.h"

namespace kx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::GlbMaker;
using test::ScratchFolder;

// Reads in binary mode, so the bytes come back unchanged on every platform. A missing file reads
// as an empty text, which the comparisons below tell apart from the content they expect.
std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The blob holds its own copy of the bytes, so the source vector may go away.
std::shared_ptr<BlobBytes> BlobOf(const std::vector<uint8_t>& bytes) {
    return std::make_shared<BlobBytes>(bytes.begin(), bytes.end());
}

// A valid file of one node with a mesh. Each call makes a new blob, so no test sees one that an
// earlier preparation has used.
std::shared_ptr<BlobBytes> CrateFile() {
    GlbMaker glb;
    glb.Node({{"name", "Crate"}, {"mesh", glb.Mesh("Wood")}});
    return BlobOf(glb.Bytes());
}

// The sender chooses `dir`: it is taken only when it is a real folder in the level's folder or
// the user folder; else the level's folder, else the user folder, else nowhere.
TEST(LiveObjectPrep, TheFolderAskedForIsTakenOnlyInsideTheLevelsOrTheUserFolder) {
    ScratchFolder scratch("live_prep");
    const fs::path level = scratch.path / "level";
    const fs::path user = scratch.path / "user";
    const fs::path inLevel = level / "export";
    const fs::path inUser = user / "export";
    const fs::path outside = scratch.path / "outside";
    // The folders have to be there before the links below, which point at two of them.
    for (const fs::path& folder : {inLevel, inUser, outside}) fs::create_directories(folder);
    // This link stays inside the level's folder and the next one leads out of it. Both are
    // refused, so being a link is reason enough, wherever it points.
    fs::create_directory_symlink(inLevel, level / "link");
    fs::create_directory_symlink(outside, level / "way_out");
    std::ofstream(level / "file.txt") << "x";
    // The two flags say which folders exist for the case: a false levelFolder leaves the scene's
    // level_folder empty, as for the built-in level, and a false userFolder passes an empty text.
    const struct {
        const char* what;
        fs::path dir;
        bool levelFolder, userFolder;
        std::string expected;
    } cases[] = {
        {"a folder in the level's folder", inLevel, true, true, inLevel.string()},
        {"a folder in the user folder", inUser, true, true, inUser.string()},
        {"a folder outside both", outside, true, true, level.string()},
        {"a way out through the level's folder", level / ".." / "outside", true, true, level.string()},
        {"a folder behind a link out of the level's folder", level / "way_out" / ".", true, true, level.string()},
        {"a symbolic link to a folder", level / "link", true, true, level.string()},
        {"a missing folder", level / "missing", true, true, level.string()},
        {"a file", level / "file.txt", true, true, level.string()},
        {"none", "", true, true, level.string()},
        {"outside, and the built-in level", outside, false, true, user.string()},
        {"a link, and the built-in level", level / "link", false, true, user.string()},
        {"outside, without a level's or a user folder", outside, false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scene scene;
        if (c.levelFolder) scene.level_folder = level.string();
        EXPECT_EQ(LiveEdits::ObjectsFolder({{"dir", c.dir.string()}}, scene, c.userFolder ? user.string() : ""),
                  c.expected);
    }
    // A value of the wrong type counts like no folder at all: no exception, just the level's
    // folder.
    Scene scene;
    scene.level_folder = level.string();
    EXPECT_EQ(LiveEdits::ObjectsFolder({{"dir", 5}}, scene, user.string()), level.string()) << "a dir that isn't a text";
}

TEST(LiveObjectPrep, TemporaryNamesCountUpFromZeroWithTheStatesTag) {
    LiveEdits edits;
    // The tag is the low 16 bits of the object's address, written in decimal: an address ending in
    // 0x1234 gives 4660 and the name .quillmoor_live_4660_0.glb. It has to be worked out here
    // because the address changes from run to run.
    const std::string tag = std::to_string(reinterpret_cast<uintptr_t>(&edits) & 0xFFFFu);
    EXPECT_EQ(edits.NextTempGlbName(), ".quillmoor_live_" + tag + "_0.glb");
    EXPECT_EQ(edits.NextTempGlbName(), ".quillmoor_live_" + tag + "_1.glb");
    // The counter holds the next number to give out, not the last one given.
    EXPECT_EQ(edits.next_temp_id, 2);
}

TEST(LiveObjectPrep, AFileIsPreparedAndRemovedAgain) {
    ScratchFolder scratch("live_prep");
    const fs::path path = scratch.path / ".quillmoor_live_1_0.glb";
    // The result is usable although the file is already gone: preparing reads what it needs before
    // the file is removed.
    EXPECT_NE(LiveEdits::PrepareObjects(CrateFile(), path.string()), nullptr);
    EXPECT_FALSE(fs::exists(path));
}

TEST(LiveObjectPrep, NothingUsableGivesNothing) {
    ScratchFolder scratch("live_prep");
    const fs::path path = scratch.path / "x.glb";
    // Starts with the right four letters but is 7 bytes long, shorter than the 12-byte header of a
    // .glb, so a check of the letters alone would let it through.
    const std::vector<uint8_t> garbage{'g', 'l', 'T', 'F', 1, 2, 3};
    const struct {
        const char* what;
        std::shared_ptr<BlobBytes> blob;
    } cases[] = {{"no blob", nullptr}, {"an empty blob", std::make_shared<BlobBytes>()}, {"not a glb", BlobOf(garbage)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(LiveEdits::PrepareObjects(c.blob, path.string()), nullptr);
        // Garbage must leave no file behind either. The cases share one path, so a file left by
        // one would also block the next.
        EXPECT_FALSE(fs::exists(path));
    }
}

TEST(LiveObjectPrep, AnExistingFileOrLinkAtThePathIsNeverWrittenOver) {
    ScratchFolder scratch("live_prep");
    const fs::path victim = scratch.path / "victim.txt";
    std::ofstream(victim) << "keep me";
    const fs::path link = scratch.path / "link.glb";
    // Opening this path for writing in the usual way would follow the link and change the victim.
    fs::create_symlink(victim, link);
    const fs::path existing = scratch.path / "existing.glb";
    std::ofstream(existing) << "mine";
    EXPECT_EQ(LiveEdits::PrepareObjects(CrateFile(), link.string()), nullptr);
    EXPECT_EQ(LiveEdits::PrepareObjects(CrateFile(), existing.string()), nullptr);
    EXPECT_EQ(Slurp(victim), "keep me");
    EXPECT_EQ(Slurp(existing), "mine");
    // is_symlink looks at the link itself and doesn't follow it: the refused path is neither
    // replaced nor removed in the clean-up.
    EXPECT_TRUE(fs::is_symlink(link));
}

TEST(LiveObjectPrep, BlobsFromOneByteToAGibibyteArePrepared) {
    // Both ends belong to the range: 1 byte and 2^30 = 1,073,741,824 bytes fit, 0 and one byte
    // more than 2^30 don't. The 1 is made 64 bits wide before the shift, as shifting a 32-bit int
    // by 40 is undefined.
    const struct {
        uint64_t bytes;
        bool fits;
    } cases[] = {{0, false}, {1, true}, {uint64_t(1) << 30, true}, {(uint64_t(1) << 30) + 1, false},
                 {uint64_t(1) << 40, false}};
    for (const auto& c : cases) EXPECT_EQ(LiveEdits::ObjectsBlobFits(c.bytes), c.fits) << c.bytes;
}

} // namespace
} // namespace kx
