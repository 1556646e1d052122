// The interface's input events as replays keep them: 28 bytes each, and bad records skipped.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "ui/InterfaceEvents.h"

namespace kx::ui {
namespace {

TEST(InterfaceEvents, RecordsReadBackAndBadOnesAreSkipped) {
    const std::vector<InterfaceEvent> events = {
        {InterfaceEventKind::MousePos, 10.5f, 20.0f},
        {InterfaceEventKind::MouseButton, 0, 0, 1, true},
        {InterfaceEventKind::MouseWheel, 0.0f, -1.0f},
        {InterfaceEventKind::Key, 0, 0, 257, true},
        {InterfaceEventKind::Character, 0, 0, 0, false, 0x263A},
    };
    std::vector<uint8_t> bytes = EncodeInterfaceEvents(events);
    ASSERT_EQ(bytes.size(), events.size() * 28);
    const std::vector<uint8_t> good = bytes;
    auto record = [](uint32_t kind, uint32_t a, uint32_t b) {
        std::vector<uint8_t> r(28, 0);
        std::memcpy(r.data(), &kind, 4);
        std::memcpy(r.data() + 4, &a, 4);
        std::memcpy(r.data() + 8, &b, 4);
        return r;
    };
    const float nan = std::nanf("");
    uint32_t nanBits;
    std::memcpy(&nanBits, &nan, 4);
    const std::vector<uint8_t> bad[] = {
        record(9, 0, 0),          // unknown kind
        record(2, 5, 1),          // button 5 of 0..4
        record(4, 512, 1),        // key past the table
        record(4, 3, 2),          // a key state other than 0 or 1
        record(1, nanBits, 0),    // a position that isn't a number
        record(5, 0x110000, 0),   // past Unicode
    };
    for (const std::vector<uint8_t>& r : bad) bytes.insert(bytes.end(), r.begin(), r.end());
    bytes.insert(bytes.end(), good.begin(), good.begin() + 28);   // one more sound record
    bytes.push_back(1);                                          // and a stray byte
    const std::vector<InterfaceEvent> read = DecodeInterfaceEvents(bytes);
    ASSERT_EQ(read.size(), events.size() + 1);
    EXPECT_EQ(read[0].kind, InterfaceEventKind::MousePos);
    EXPECT_EQ(read[0].x, 10.5f);
    EXPECT_EQ(read[1].index, 1);
    EXPECT_TRUE(read[1].down);
    EXPECT_EQ(read[2].y, -1.0f);
    EXPECT_EQ(read[3].index, 257);
    EXPECT_EQ(read[4].character, 0x263Au);
    EXPECT_EQ(read[5].kind, InterfaceEventKind::MousePos);
}

} // namespace
} // namespace kx::ui
