// The KXREPLAY file: its bytes, what it keeps of a frame, and the files a build can't play.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../base/TempFolder.h"
#include "scene/Replay.h"
#include "scene/ReplayFile.h"

namespace fs = std::filesystem;

namespace kx {
namespace {

// The process id in the folder name keeps test runs going on at the same time out of each other's
// files. Only the folder is created: the file itself may be absent, and a name used twice gives
// the same path, so a later write replaces the earlier file.
fs::path TempFile(const std::string& name) {
    const fs::path dir = fs::temp_directory_path() / ("kx_replayfile_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    coretest::RemoveWhenTestPasses(dir);
    return dir / name;
}

// Replaces the whole file. The zero-frames case relies on that: it follows a 1024-byte case at the
// same path and mustn't keep its tail. The stream closes on return, so a reader opened next sees
// all the bytes.
void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Appends the value's bytes as they lie in memory, so the argument's type decides the field's
// width. Callers spell out uint32_t{0} or 0.0f for that reason. Use it with plain number types
// only.
template <typename T> void Put(std::vector<uint8_t>& b, T v) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
    b.insert(b.end(), p, p + sizeof v);
}

// Builds the 16 bytes ahead of the level count: 8 of magic, 4 of version, 4 of event size. The
// defaults are values the reader accepts, so a test can spoil one field and know which one caused
// the refusal.
std::vector<uint8_t> Header(uint32_t version = 1, uint32_t eventSize = 28) {
    std::vector<uint8_t> b = {'K', 'X', 'R', 'E', 'P', 'L', 'A', 'Y'};
    Put(b, version);
    Put(b, eventSize);
    return b;
}

// One full frame and one default frame. BytesFollowTheLayout counts on the exact lengths used
// here, such as the 12 characters of the path, the 11 of the state and the note texts, so changing
// them means changing its sums.
ReplayLevel SampleLevel() {
    ReplayLevel level;
    level.level_path = "levels/a.glb";
    level.game_state = "{\"coins\":3}";
    level.seed = 1234;
    level.start_game_time = 2.5f;
    ReplayFrame f;
    f.time = 1.0f / 60.0f;
    f.input.keys[65] = 1;
    f.input.keys[0] = 1;
    f.input.keys[511] = 1;
    f.input.buttons[2] = 1;
    f.input.cursor = {640.5, 360.25};
    f.input.mouse_delta = {3.0f, -2.0f};
    f.pad.connected = true;
    f.pad.buttons[15] = true;
    f.pad.axes = {0.5f, -0.5f, 0.0f, 0.0f, -1.0f, 1.0f};
    // 56 bytes make two events of the 28 bytes that the header states.
    f.events.assign(56, 7);
    f.world_hash = 0xABCDEF0123456789ull;
    // The second note is empty on both sides, yet still has to be stored and read back as a note.
    f.notes = {{"score", "10"}, {"", ""}};
    level.frames = {f, ReplayFrame{}};
    return level;
}

TEST(ReplayFile, BytesFollowTheLayout) {
    const std::vector<uint8_t> bytes = EncodeReplay({SampleLevel()});
    const std::vector<uint8_t> header = Header();
    ASSERT_GE(bytes.size(), 20u);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), bytes.begin()));
    uint32_t levels = 0;
    // The level count sits right after the 16 header bytes, and the first level starts at 20.
    std::memcpy(&levels, bytes.data() + 16, 4);
    EXPECT_EQ(levels, 1u);
    // The first frame starts after the level's path, state, seed, time and frame count.
    const size_t frame = 20 + 4 + 12 + 4 + 11 + 4 + 4 + 4;
    // The sum above gives 63, and the key bits begin 4 bytes into the frame, at byte 67 of the
    // file.
    const uint8_t* keys = bytes.data() + frame + 4;
    EXPECT_EQ(keys[0], 0x01) << "key 0 is bit 0 of byte 0";
    EXPECT_EQ(keys[8], 0x02) << "key 65 is bit 1 of byte 8";
    // Key 511 is the last one: 511 = 63 * 8 + 7, so it's the top bit of byte 63.
    EXPECT_EQ(keys[63], 0x80);
    // 4 bytes and then 64 bytes of key bits put the mouse buttons at 68; button 2 is 1 << 2 =
    // 0x04.
    EXPECT_EQ(bytes[frame + 68], 0x04) << "mouse button 2";
    uint32_t eventBytes = 0;
    std::memcpy(&eventBytes, bytes.data() + frame + kReplayFrameFixedSize - 4, 4);
    EXPECT_EQ(eventBytes, 56u) << "the fixed part of a frame ends with its event byte count";
    // The second frame: no events and no notes, the smallest a frame is.
    const size_t first = kReplayFrameFixedSize + 56 + 8 + 4 + (4 + 5 + 4 + 2) + (4 + 4);
    // The exact total catches stray or missing bytes that the offset checks pass over. After its
    // fixed part the first frame has 56 + 8 + 4 + 15 + 8 = 91 bytes; the empty note still costs
    // two 4-byte lengths.
    EXPECT_EQ(bytes.size(), frame + first + kReplayFrameSmallestSize);
}

TEST(ReplayFile, AFrameReadsBackAsItWasRecorded) {
    Replay written;
    written.path = TempFile("round.kxreplay").string();
    written.levels = {SampleLevel()};
    ASSERT_TRUE(WriteReplayFile(written));
    Replay read;
    ASSERT_TRUE(ReadReplayFile(read, written.path));
    ASSERT_EQ(read.levels.size(), 1u);
    const ReplayLevel& level = read.levels[0];
    EXPECT_EQ(level.level_path, "levels/a.glb");
    EXPECT_EQ(level.game_state, "{\"coins\":3}");
    EXPECT_EQ(level.seed, 1234);
    EXPECT_EQ(level.start_game_time, 2.5f);
    ASSERT_EQ(level.frames.size(), 2u);
    const ReplayFrame& f = level.frames[0];
    const ReplayFrame& want = written.levels[0].frames[0];
    EXPECT_EQ(f.input.keys, want.input.keys);
    EXPECT_EQ(f.input.buttons, want.input.buttons);
    EXPECT_EQ(f.input.cursor, want.input.cursor);
    EXPECT_EQ(f.input.mouse_delta, want.input.mouse_delta);
    EXPECT_TRUE(f.pad.connected);
    EXPECT_EQ(f.pad.buttons, want.pad.buttons);
    EXPECT_EQ(f.pad.axes, want.pad.axes);
    EXPECT_EQ(f.events, want.events);
    EXPECT_EQ(f.world_hash, want.world_hash);
    EXPECT_EQ(f.notes, want.notes);
    // A successful write must not leave its temporary neighbour behind.
    EXPECT_FALSE(fs::exists(written.path + ".tmp"));
}

TEST(ReplayFile, FilesThatCantBePlayedLeaveTheLevelsAsTheyWere) {
    // Stops just short of the frame count, so that the two cases built from it can each append
    // their own.
    std::vector<uint8_t> oneLevelNoFrames = Header();
    Put(oneLevelNoFrames, uint32_t{1});
    for (int i = 0; i < 2; ++i) Put(oneLevelNoFrames, uint32_t{0});   // path, state
    Put(oneLevelNoFrames, int32_t{5});
    Put(oneLevelNoFrames, 0.0f);
    std::vector<uint8_t> hugeFrameCount = oneLevelNoFrames;
    Put(hugeFrameCount, uint32_t{4000000000u});
    // The count ends at byte 40, which leaves 984 bytes for four billion frames. The reader has to
    // refuse the count against the bytes left.
    hugeFrameCount.resize(1024, 0);
    std::vector<uint8_t> zeroFrames = oneLevelNoFrames;
    Put(zeroFrames, uint32_t{0});
    std::vector<uint8_t> levelCountZero = Header();
    Put(levelCountZero, uint32_t{0});
    std::vector<uint8_t> hugeLevelCount = Header();
    Put(hugeLevelCount, uint32_t{0xFFFFFFFFu});
    std::vector<uint8_t> wrongMagic = Header();
    wrongMagic[0] = 'Q';
    Put(wrongMagic, uint32_t{0});
    std::vector<uint8_t> shortHeader = Header();
    // Twelve bytes hold the magic and version but no event size. That is reported as an unplayable
    // file, while a whole header without a level count is reported as cut short.
    shortHeader.resize(12);

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool plays;
        // Part of the expected log text; not looked at when the file plays.
        const char* message;
    };
    const Case cases[] = {
        {"header only", Header(), false, "is cut short or empty"},
        {"level count 0", levelCountZero, false, "is cut short or empty"},
        {"level count past the file", hugeLevelCount, false, "is cut short or empty"},
        {"version 2", Header(2), false, "isn't a replay this build can play"},
        {"event size 32", Header(1, 32), false, "isn't a replay this build can play"},
        {"wrong magic", wrongMagic, false, "isn't a replay this build can play"},
        {"short header", shortHeader, false, "isn't a replay this build can play"},
        {"4,000,000,000 frames in 1 KB", hugeFrameCount, false, "is cut short or empty"},
        {"a level of zero frames", zeroFrames, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = TempFile("case.kxreplay");
        WriteBytes(path, c.bytes);
        Replay replay;
        // Loaded beforehand so both outcomes show: a refused file must leave seed 1234 in place,
        // and the playable one must replace the sample's two frames with none.
        replay.levels = {SampleLevel()};
        ::testing::internal::CaptureStderr();
        const bool plays = ReadReplayFile(replay, path.string());
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(plays, c.plays);
        if (c.plays) {
            ASSERT_EQ(replay.levels.size(), 1u);
            EXPECT_TRUE(replay.levels[0].frames.empty());
        } else {
            EXPECT_NE(log.find(c.message), std::string::npos) << log;
            ASSERT_EQ(replay.levels.size(), 1u);
            EXPECT_EQ(replay.levels[0].seed, 1234) << "a failed read keeps the loaded levels";
        }
    }
    Replay replay;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(ReadReplayFile(replay, TempFile("absent.kxreplay").string()));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Replay: no file"), std::string::npos);
}

TEST(ReplayFile, EveryCutOfAFileIsRefused) {
    const std::vector<uint8_t> whole = EncodeReplay({SampleLevel()});
    // Decoding starts at offset 16, past the header, so the shortest cut has no level count at all
    // and the longest lacks just the last byte.
    for (size_t size = 16; size < whole.size(); ++size) {
        ReplayReader reader(whole.data(), size, 16);
        std::vector<ReplayLevel> levels;
        EXPECT_FALSE(DecodeReplayLevels(reader, levels)) << size;
    }
    // The uncut bytes must decode, which shows that the refusals above came from the cut and not
    // from the data.
    ReplayReader reader(whole.data(), whole.size(), 16);
    std::vector<ReplayLevel> levels;
    EXPECT_TRUE(DecodeReplayLevels(reader, levels));
}

TEST(ReplayFile, AFailedWriteKeepsTheOldRecording) {
    const fs::path dir = TempFile("as_folder");
    Replay replay;
    replay.path = dir.string();
    // The inner folder is also the witness: finding it afterwards shows that the failed write
    // cleared nothing at the target path.
    fs::create_directories(dir / "inside");   // a folder can't be replaced by the file
    replay.levels = {SampleLevel()};
    EXPECT_FALSE(WriteReplayFile(replay));
    EXPECT_TRUE(fs::is_directory(dir / "inside"));
}

} // namespace
} // namespace kx
