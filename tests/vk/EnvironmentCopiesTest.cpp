// The environment data buffer's copies: each block comes from its system's data alone, so a
// block whose system hands nothing (or the wrong amount) keeps its flag off.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vk/EnvironmentCopies.h"

namespace kx::vk {
namespace {

// Runs CopyEnvironment on plain byte vectors and reads the result back as 16-byte entries, the
// unit in which the block positions are counted. The sources only refer to the test's vectors, so
// these must outlive the call, and a change to their bytes shows at the next copy. An
// EnvironmentSlot remembers between calls what its buffer already holds, so a slot and its buffer
// belong together, and a new buffer needs a new slot. The tests fill source and target with
// different bytes to tell copied, cleared and untouched apart.
glm::vec4 EntryAt(const std::vector<uint8_t>& buffer, size_t entry) {
    glm::vec4 v;
    std::memcpy(&v, buffer.data() + entry * 16, 16);
    return v;
}

// Fills the block with 7s, then writes the on value as a float into one component of its second
// entry. Weather keeps that value in w (3) and trample in x (0). The block must have at least 32
// bytes.
std::vector<uint8_t> Filled(size_t bytes, float header1, int component) {
    std::vector<uint8_t> data(bytes, 7);
    float on = header1;
    std::memcpy(data.data() + 16 + size_t(component) * 4, &on, 4);
    return data;
}

TEST(EnvironmentCopies, TheOceanIsOnOnlyWithWavesOfItsExactSize) {
    const struct {
        size_t bytes;
        // One entry too few or too many is refused just like no data, so a partial block is never
        // switched on.
        bool on;
    } cases[] = {{0, false}, {kOceanBytes - 16, false}, {kOceanBytes + 16, false}, {kOceanBytes, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::vector<uint8_t> buffer(kEnvironmentBufferBytes, 0);
        const std::vector<uint8_t> waves(c.bytes, 9);
        EnvironmentSources s;
        s.ocean = waves;
        EnvironmentSlot slot;
        EXPECT_EQ(CopyEnvironment(buffer, s, slot, false).ocean, c.on);
        EXPECT_EQ(buffer[0], c.on ? 9 : 0) << "other sizes leave the block as it was";
    }
}

TEST(EnvironmentCopies, WeatherAndTrampleFollowTheirOnFlags) {
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on);
        // The 5s differ from both the source's 7s and zero, so a skipped copy can be told from a
        // cleared header.
        std::vector<uint8_t> buffer(kEnvironmentBufferBytes, 5);
        const std::vector<uint8_t> weather = Filled(kWeatherBytes, on ? 1.0f : 0.0f, 3);
        const std::vector<uint8_t> trample = Filled(kTrampleBytes, on ? 1.0f : 0.0f, 0);
        EnvironmentSources s;
        s.weather = weather;
        s.trample = trample;
        EnvironmentSlot slot;
        EXPECT_EQ(CopyEnvironment(buffer, s, slot, false).trample, on);
        // Weather has no flag checked in the returned set; its state is read from the buffer's
        // header, so off has to be written there. Left alone, w would still hold the 5s.
        EXPECT_EQ(EntryAt(buffer, kWeatherFirst + 1).w, on ? 1.0f : 0.0f) << "off weather has its header zeroed";
        // Trample that is off leaves its block untouched, since the returned flag already says so.
        EXPECT_EQ(buffer[kTrampleFirst * 16], on ? 7 : 5);
    }
    // Nothing handed over at all: every flag off.
    std::vector<uint8_t> buffer(kEnvironmentBufferBytes, 0);
    EnvironmentSlot slot;
    const EnvironmentFlags none = CopyEnvironment(buffer, EnvironmentSources{}, slot, false);
    EXPECT_FALSE(none.ocean || none.trample);
    EXPECT_EQ(EntryAt(buffer, kGroundFirst + 1), glm::vec4(0.0f));
}

TEST(EnvironmentCopies, TheWeatherIsCopiedOncePerVersionWithinItsBlock) {
    std::vector<uint8_t> buffer(kEnvironmentBufferBytes, 0);
    std::vector<uint8_t> weather = Filled(kWeatherBytes, 1.0f, 3);
    EnvironmentSources s;
    s.weather = weather;
    s.weatherVersion = 2;
    EnvironmentSlot slot;
    CopyEnvironment(buffer, s, slot, false);
    EXPECT_EQ(buffer[(kWeatherFirst + 2) * 16], 7);
    EXPECT_EQ(buffer[kWeatherFirst * 16 + kWeatherBytes], 0) << "nothing past the block";
    // Byte 32 is the third entry, just past the header, so the on value stays as it was while the
    // contents change.
    std::memset(weather.data() + 32, 8, 16);
    CopyEnvironment(buffer, s, slot, false);
    EXPECT_EQ(buffer[(kWeatherFirst + 2) * 16], 7) << "the same version costs no copy";
    s.weatherVersion = 3;
    CopyEnvironment(buffer, s, slot, false);
    EXPECT_EQ(buffer[(kWeatherFirst + 2) * 16], 8);
    // Turned off and on again at the same version: copied again.
    std::vector<uint8_t> off = Filled(kWeatherBytes, 0.0f, 3);
    s.weather = off;
    // Switching off zeroes the header, so the slot must also forget the version it copied. If it
    // kept 3, the next call would skip the copy and the weather would stay off.
    CopyEnvironment(buffer, s, slot, false);
    EXPECT_EQ(EntryAt(buffer, kWeatherFirst + 1), glm::vec4(0.0f));
    s.weather = weather;
    CopyEnvironment(buffer, s, slot, false);
    EXPECT_EQ(EntryAt(buffer, kWeatherFirst + 1).w, 1.0f);
}

TEST(EnvironmentCopies, GroundCellsAreCopiedOncePerVersionAndNeverOnLeanShading) {
    std::vector<uint8_t> buffer(kEnvironmentBufferBytes, 0);
    std::vector<uint8_t> cells(kGroundCellBytes, 3);
    EnvironmentSources s;
    s.groundOn = true;
    s.groundHeader = glm::vec4(-10.0f, -10.0f, 0.1f, 256.0f);
    s.groundCells = cells;
    s.groundVersion = 4;
    EnvironmentSlot slot;
    CopyEnvironment(buffer, s, slot, false);
    EXPECT_EQ(EntryAt(buffer, kGroundFirst), s.groundHeader);
    // The ground block is a header entry, an entry of flags with x for the cells, and then the
    // cells themselves.
    EXPECT_EQ(EntryAt(buffer, kGroundFirst + 1).x, 1.0f);
    EXPECT_EQ(buffer[(kGroundFirst + 2) * 16], 3);
    // Assigning the same number of bytes keeps the vector's storage, so the sources still point at
    // valid cells.
    cells.assign(cells.size(), 6);
    CopyEnvironment(buffer, s, slot, false);
    EXPECT_EQ(buffer[(kGroundFirst + 2) * 16], 3) << "the same version costs no copy";
    s.groundVersion = 5;
    CopyEnvironment(buffer, s, slot, false);
    EXPECT_EQ(buffer[(kGroundFirst + 2) * 16], 6);
    // A fresh slot has no version yet, so a matching version can't be why the cells are missing
    // below.
    EnvironmentSlot leanSlot;
    std::vector<uint8_t> lean(kEnvironmentBufferBytes, 0);
    CopyEnvironment(lean, s, leanSlot, true);
    EXPECT_EQ(EntryAt(lean, kGroundFirst + 1).x, 0.0f);
    EXPECT_EQ(lean[(kGroundFirst + 2) * 16], 0);
}

TEST(EnvironmentCopies, CharactersFiveHundredAndTwelveApartShareASlotAndStaleSlotsAreCleared) {
    std::vector<uint8_t> buffer(kEnvironmentBufferBytes, 0);
    EnvironmentSources s;
    s.groundOn = true;
    // A character's place is its id mod 512, so 3 and 515 both land in place 3. Each place takes
    // two entries, here 6 and 7.
    s.surfaces = {{3, glm::vec4(0.5f, 0.25f, 0, 0), glm::vec4(1.0f)}, {515, glm::vec4(0.75f, 0.0f, 0, 0), glm::vec4(2.0f)}};
    EnvironmentSlot slot;
    CopyEnvironment(buffer, s, slot, false);
    EXPECT_EQ(EntryAt(buffer, kGroundFirst + 1).z, 1.0f);
    // The id is stored plus one (515 becomes 516), which leaves 0 to mean an empty place. A reader
    // can then tell which of the characters sharing a place owns it.
    EXPECT_EQ(EntryAt(buffer, kGroundSurfacesFirst + 6), glm::vec4(516.0f, 0.75f, 0.0f, 1.0f)) << "the later one wins";
    EXPECT_EQ(EntryAt(buffer, kGroundSurfacesFirst + 7), glm::vec4(2.0f));
    s.surfaces.clear();
    // The buffer keeps its contents between frames, so the slot has to know which places it filled
    // last time. Otherwise the character that left would still be found there.
    CopyEnvironment(buffer, s, slot, false);
    EXPECT_EQ(EntryAt(buffer, kGroundSurfacesFirst + 6).x, 0.0f) << "last frame's slot is cleared";
    EXPECT_EQ(EntryAt(buffer, kGroundFirst + 1).z, 0.0f);
    // Surfaces show on plain ground too: the depths off, the tints on.
    s.groundOn = false;
    s.groundSurfaces = true;
    s.surfaces = {{3, glm::vec4(0.5f, 1.8f, 0, 0), glm::vec4(1.0f)}};
    CopyEnvironment(buffer, s, slot, false);
    // x stays 0 because the cells are off, while z is 1 for the surfaces: the two are switched
    // separately.
    EXPECT_EQ(EntryAt(buffer, kGroundFirst + 1), glm::vec4(0.0f, 0.0f, 1.0f, 0.0f));
    EXPECT_EQ(EntryAt(buffer, kGroundSurfacesFirst + 6), glm::vec4(4.0f, 0.5f, 1.8f, 1.0f));
}

} // namespace
} // namespace kx::vk
