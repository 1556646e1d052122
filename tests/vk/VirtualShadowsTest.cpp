// The virtual shadow maps' page bookkeeping: the pool's size, the page keys, the windows sliding
// with the camera, the marks read back under the table version they were made with, the
// allocation budget and eviction, and which pages a caster makes draw again.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <tuple>
#include <string>
#include <vector>

#include <glm/geometric.hpp>

#include "vk/VirtualShadows.h"

namespace kx::vk {
namespace {

EnvLookup EnvOf(std::map<std::string, std::string> vars) {
    return [vars](const char* name) -> const char* {
        const auto it = vars.find(name);
        return it == vars.end() ? nullptr : it->second.c_str();
    };
}

TEST(VirtualShadowPool, SizeFromTheDeviceAndTheSetting) {
    struct Case {
        const char* pool;
        uint32_t maxImage, maxViewport, expected;
    } cases[] = {
        {nullptr, 16384, 16384, 8192},   // the default
        {"4000", 16384, 16384, 3968},    // rounded down to whole pages
        {"900", 16384, 16384, 8192},     // below 1024: ignored
        {"12x", 16384, 16384, 8192},     // not a number: ignored
        {"16384", 8192, 16384, 8192},    // the device's largest image side
        {nullptr, 16384, 10240, 6144},   // viewports reach 4096 past the pool
        {nullptr, 16384, 4096, 128},     // stops at a page
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> vars;
        if (c.pool) vars["KX_VSM_POOL"] = c.pool;
        EXPECT_EQ(VsmPoolSize(c.maxImage, c.maxViewport, EnvOf(vars)), c.expected) << (c.pool ? c.pool : "default");
    }
    VsmPages pages;
    pages.Start(8192);
    EXPECT_EQ(pages.PageCount(), 4096u);
    EXPECT_EQ(pages.PagesPerRow(), 64u);

    EXPECT_EQ(VsmLevelBias(EnvOf({{"KX_VSM_BIAS", "-1.5"}})), -1.5f);
    for (const char* bad : {"nan", "1e9", "x", ""}) EXPECT_EQ(VsmLevelBias(EnvOf({{"KX_VSM_BIAS", bad}})), 0.0f) << bad;
}

TEST(VirtualShadowPool, KeysKeepNegativePageNumbers) {
    for (const auto& [l, c, r] : std::vector<std::tuple<int, int32_t, int32_t>>{
             {0, 0, 0}, {9, -1, 5}, {3, -536870912, 536870911}, {7, 123456, -98765}}) {
        const uint64_t key = VsmKey(l, c, r);
        EXPECT_EQ(VsmKeyLevel(key), l);
        EXPECT_EQ(VsmKeyColumn(key), c);
        EXPECT_EQ(VsmKeyRow(key), r);
    }
}

// The table entry of a level's slot.
float TableEntry(const std::vector<float>& table, int level, int32_t column, int32_t row) {
    return table[(2 + 32 * size_t(level) + (uint32_t(row) & 31u)) * kVsmTableWidth + (uint32_t(column) & 31u)];
}

struct Maps {
    VsmPages pages;
    glm::vec3 sun = glm::normalize(glm::vec3(0.3f, -1.0f, 0.2f));
    std::vector<float> table = std::vector<float>(kVsmTableBytes / 4);
    uint32_t slot = 0;

    explicit Maps(uint32_t pool = 8192) { pages.Start(pool); }
    // One frame's update without casters: the slot's marks (if any), then allocation.
    void Frame(const glm::vec3& camera, const std::vector<uint32_t>* marks = nullptr) {
        pages.BeginFrame();
        pages.SetSun(sun, camera);
        pages.SetWindows(camera);
        pages.ReadMarks(slot, marks ? marks->data() : nullptr);
        pages.RecordSlot(slot);
        pages.Allocate();
        pages.BuildRenderList();
        pages.FillTable(table.data(), {});
        slot ^= 1u;
    }
    // The request bits marking a page of a level's window.
    std::vector<uint32_t> Mark(int level, int32_t column, int32_t row) const {
        std::vector<uint32_t> words(kVsmRequestWords, 0);
        const uint32_t bit = uint32_t(level) * 1024 + (uint32_t(row) & 31u) * 32 + (uint32_t(column) & 31u);
        words[bit / 32] |= 1u << (bit % 32);
        return words;
    }
};

TEST(VirtualShadowPages, ACameraMovingSidewaysKeepsItsPagesAndSlots) {
    Maps m;
    const glm::vec3 start(10.0f, 2.0f, -3.0f);
    m.Frame(start);
    const VsmWindow w = m.pages.Window(2);
    const uint64_t key = VsmKey(2, w.column + 16, w.row + 16);
    m.pages.Want(key);
    m.Frame(start);
    const int64_t page = m.pages.PageOf(key);
    ASSERT_EQ(page, 0) << "page 0 is taken first";
    EXPECT_EQ(TableEntry(m.table, 2, w.column + 16, w.row + 16), 1.0f);

    // A page and a half along R: the level's window slides by one page, the page stays where it
    // is in the pool and in the table.
    const glm::vec3 moved = start + m.pages.Sun().R * (1.5f * VsmPageSize(2));
    m.Frame(moved);
    EXPECT_EQ(m.pages.Window(2).column, w.column + 1);
    EXPECT_EQ(m.pages.Window(2).row, w.row);
    EXPECT_EQ(m.pages.PageOf(key), page);
    EXPECT_EQ(TableEntry(m.table, 2, w.column + 16, w.row + 16), 1.0f);
    EXPECT_TRUE(m.pages.RenderList().empty()) << "nothing is drawn again";
    // Row 1 holds the windows' corners in metres.
    EXPECT_FLOAT_EQ(m.table[kVsmTableWidth + 4], float(w.column + 1) * VsmPageSize(2));
}

TEST(VirtualShadowPages, MarksComeBackThroughTheirSlotUnderTheSameVersion) {
    Maps m;
    const glm::vec3 camera(0.0f);
    m.Frame(camera);   // slot 0
    m.Frame(camera);   // slot 1
    const VsmWindow w = m.pages.Window(0);
    std::vector<uint32_t> marks = m.Mark(0, w.column + 3, w.row + 30);
    m.Frame(camera, &marks);   // slot 0 again: its marks were made under this version
    EXPECT_GE(m.pages.PageOf(VsmKey(0, w.column + 3, w.row + 30)), 0);
    ASSERT_EQ(m.pages.RenderList().size(), 1u);
    EXPECT_EQ(m.pages.RenderList()[0].column, 3);
    EXPECT_EQ(m.pages.RenderList()[0].row, 30);

    // The sun turns: every page goes, and marks of the old sun frame are dropped.
    m.sun = glm::normalize(m.sun + glm::vec3(0.01f, 0.0f, 0.0f));
    std::vector<uint32_t> stale = m.Mark(0, w.column + 4, w.row + 4);
    m.Frame(camera, &stale);
    EXPECT_EQ(m.pages.Resident(), 0u);
    EXPECT_EQ(m.pages.Waiting(), 0u);
    for (size_t i = 2 * kVsmTableWidth; i < m.table.size(); ++i) ASSERT_EQ(m.table[i], 0.0f) << "only the cascades";
    // A turn well under 0.1 degree keeps the frame.
    const uint32_t version = m.pages.TableVersion();
    m.sun = glm::normalize(m.sun + glm::vec3(0.0f, 0.0f, 0.0001f));
    m.Frame(camera);
    EXPECT_EQ(m.pages.TableVersion(), version);
    // zMin steps by 2048 m along the sun: a reset.
    m.Frame(camera + m.pages.Sun().D * 2048.0f);
    EXPECT_EQ(m.pages.TableVersion(), version + 1);
}

TEST(VirtualShadowPages, NinetySixNewPagesAFrameCoarsestFirstThenLeastRecentlyUsedEvicted) {
    Maps m(256);   // a pool of four pages
    const glm::vec3 camera(0.0f);
    m.Frame(camera);
    for (int l = 0; l < 3; ++l)
        for (int32_t i = 0; i < 40; ++i) m.pages.Want(VsmKey(l, m.pages.Window(l).column + i % 32, m.pages.Window(l).row + i / 32));
    m.Frame(camera);
    EXPECT_EQ(m.pages.Resident(), 4u);
    for (const VsmPageDraw& d : m.pages.RenderList()) EXPECT_EQ(d.level, 2) << "coarsest first";
    EXPECT_EQ(m.pages.Waiting(), 116u) << "no page is old enough to evict";

    Maps big;
    big.Frame(camera);
    for (int32_t i = 0; i < 200; ++i) big.pages.Want(VsmKey(1, big.pages.Window(1).column + i % 32, big.pages.Window(1).row + i / 32));
    big.Frame(camera);
    EXPECT_EQ(big.pages.RenderList().size(), 96u);
    EXPECT_EQ(big.pages.Waiting(), 104u);

    // Five frames on, the pages unused since are evicted, least recently used first.
    for (int f = 0; f < 4; ++f) m.Frame(camera);
    m.Frame(camera);
    EXPECT_EQ(m.pages.Resident(), 4u);
    for (const VsmPageDraw& d : m.pages.RenderList()) EXPECT_EQ(d.level, 2);
    EXPECT_EQ(m.pages.RenderList().size(), 4u) << "all four evicted for newer wanted pages";
}

TEST(VirtualShadowPages, OnlyTheFootprintOfAMovingCasterIsDrawnAgain) {
    Maps m;
    const glm::vec3 camera(0.0f);
    m.Frame(camera);
    // Every page of levels 0 and 4 resident.
    for (int l : {0, 4})
        for (int32_t r = 0; r < 32; ++r)
            for (int32_t c = 0; c < 32; ++c) m.pages.Want(VsmKey(l, m.pages.Window(l).column + c, m.pages.Window(l).row + r));
    for (int f = 0; f < 30; ++f) m.Frame(camera);
    ASSERT_EQ(m.pages.Resident(), 2048u);
    const auto casterFrame = [&](const glm::vec3& centre, float radius, bool moving) {
        m.pages.BeginFrame();
        m.pages.SetSun(m.sun, camera);
        m.pages.SetWindows(camera);
        m.pages.BeginCasters();
        m.pages.TrackCaster(7, glm::vec3(0.0f), 500.0f, false);   // a static floor
        m.pages.TrackCaster(8, centre, radius, moving);
        m.pages.TrackCaster(9, glm::vec3(std::numeric_limits<float>::quiet_NaN()), 1.0f, true);
        m.pages.EndCasters();
        m.pages.Allocate();
        m.pages.BuildRenderList();
        return m.pages.RenderList().size();
    };
    EXPECT_EQ(casterFrame(glm::vec3(0.0f), 0.2f, false), 2048u) << "new casters draw their footprint";
    EXPECT_EQ(casterFrame(glm::vec3(0.0f), 0.2f, false), 0u) << "static pages cost nothing once drawn";
    // A 0.2 m sphere at the origin touches up to 2 x 2 pages of level 0 (0.5 m pages) and one of
    // level 4 (8 m pages); moving it by 0.1 m dirties its old and new squares.
    const size_t moved = casterFrame(glm::vec3(0.1f, 0.0f, 0.0f), 0.2f, true);
    EXPECT_GE(moved, 8u);
    EXPECT_LE(moved, 16u);
    EXPECT_EQ(casterFrame(glm::vec3(0.1f, 0.0f, 0.0f), 0.2f, false), 0u);
}

TEST(VirtualShadowPages, LevelMatricesMapTheWindowOntoClipSpace) {
    const VsmSunFrame sun = VsmFrameOf(glm::vec3(0.0f, -1.0f, 0.0f), glm::vec3(3.0f, 7.0f, -2.0f));
    EXPECT_NEAR(std::fabs(glm::dot(sun.R, sun.U)), 0.0f, 1e-6f);
    EXPECT_FLOAT_EQ(sun.zMin, -8192.0f);
    const VsmWindow w = VsmWindowOf(3, sun, glm::vec3(3.0f, 7.0f, -2.0f));
    const glm::mat4 m = VsmLevelMatrix(3, sun, w);
    const float page = VsmPageSize(3), L = VsmLevelSize(3);
    const glm::vec3 corner = sun.R * (float(w.column) * page) + sun.U * (float(w.row) * page) + sun.D * (sun.zMin + 1024.0f);
    const glm::vec4 a = m * glm::vec4(corner, 1.0f);
    EXPECT_NEAR(a.x, -1.0f, 1e-4f);
    EXPECT_NEAR(a.y, 1.0f, 1e-4f);
    EXPECT_NEAR(a.z, 2.0f * 1024.0f / 16384.0f - 1.0f, 1e-4f);
    const glm::vec4 b = m * glm::vec4(corner + sun.R * L + sun.U * L, 1.0f);
    EXPECT_NEAR(b.x, 1.0f, 1e-4f);
    EXPECT_NEAR(b.y, -1.0f, 1e-4f);
}

} // namespace
} // namespace kx::vk
