// The environment data buffer's blocks: each at its place, tiling the buffer, and a producer's data
// cut at its block's end and the buffer's.
#include <gtest/gtest.h>

#include <vector>

#include "gameplay/Ocean.h"
#include "gameplay/Vegetation.h"
#include "render/EnvironmentData.h"

namespace kx {
namespace {

TEST(EnvironmentData, BlocksTileTheBufferInOrder) {
    const EnvironmentBlock order[] = {EnvironmentBlock::Ocean,       EnvironmentBlock::Weather,
                                      EnvironmentBlock::GroundHeader, EnvironmentBlock::GroundCells,
                                      EnvironmentBlock::CharacterSurfaces, EnvironmentBlock::Vegetation};
    // Each block must begin where the one before it ended, so a gap, an overlap or a changed order
    // fails here, and the sum must come to the whole buffer.
    uint32_t next = 0;
    for (EnvironmentBlock b : order) {
        EXPECT_EQ(EnvironmentBlockSpan(b).first, next);
        next += EnvironmentBlockSpan(b).count;
    }
    EXPECT_EQ(next, kEnvironmentEntries);
}

TEST(EnvironmentData, AProducerHandingMoreIsCutAtItsBlockAndTheBuffer) {
    std::vector<glm::vec4> buffer(kEnvironmentEntries, glm::vec4(0.0f));
    const std::vector<glm::vec4> weather(2000, glm::vec4(1.0f));
    // The weather block runs from 24576 up to 25606, which is 1030 entries, so the last 970 of the
    // 2000 are dropped. The checks below look at its last entry and at the neighbour on either
    // side.
    EXPECT_EQ(WriteEnvironmentBlock(buffer, EnvironmentBlock::Weather, weather), 1030u);
    EXPECT_EQ(buffer[24576 + 1029], glm::vec4(1.0f));
    EXPECT_EQ(buffer[25606], glm::vec4(0.0f)) << "the ground's header is untouched";
    EXPECT_EQ(buffer[24575], glm::vec4(0.0f));

    // The buffer ends ten entries into the vegetation block, so here the buffer's end cuts the
    // data before the block's does.
    std::vector<glm::vec4> short_buffer(43016 + 10, glm::vec4(0.0f));
    const std::vector<glm::vec4> vegetation(8234, glm::vec4(2.0f));
    EXPECT_EQ(WriteEnvironmentBlock(short_buffer, EnvironmentBlock::Vegetation, vegetation), 10u);
    std::vector<glm::vec4> tiny(4);
    // The block begins past the end of this buffer, so nothing may be written and the count is
    // zero.
    EXPECT_EQ(WriteEnvironmentBlock(tiny, EnvironmentBlock::Vegetation, vegetation), 0u);
    EXPECT_EQ(WriteEnvironmentBlock(buffer, EnvironmentBlock::GroundHeader, std::vector<glm::vec4>(1)), 1u);
}

TEST(EnvironmentData, TheOceanAndVegetationBlocksFitTheirProducers) {
    EXPECT_EQ(EnvironmentBlockSpan(EnvironmentBlock::Ocean).first, 0u);
    EXPECT_EQ(EnvironmentBlockSpan(EnvironmentBlock::Ocean).count, uint32_t(Ocean::kGpuEntries));
    EXPECT_EQ(EnvironmentBlockSpan(EnvironmentBlock::Vegetation).first, uint32_t(Vegetation::kGpuOffset));
    EXPECT_EQ(EnvironmentBlockSpan(EnvironmentBlock::Vegetation).count, uint32_t(Vegetation::kGpuEntries));
}

TEST(EnvironmentData, ARendererCopiesABlockWhenItsVersionMoves) {
    EnvironmentCopy copy;
    const struct {
        uint64_t version;
        bool copied;
    } frames[] = {{0, true}, {0, false}, {1, true}, {1, false}, {1, false}, {5, true}, {3, true}};
    // Stale remembers the version it is given, so asking twice with one version answers true only
    // the first time. It compares for a difference, not for a larger number: going from 5 back to
    // 3 copies again.
    for (const auto& f : frames) EXPECT_EQ(copy.Stale(f.version), f.copied) << f.version;
}

} // namespace
} // namespace kx
