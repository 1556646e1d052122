// The virtual texture's rules on the CPU: the page size and pool limits, page parents and keys,
// which decals lie flat enough to bake, the header while it is off, and the page cache's choice
// of pages to keep, evict and bake.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "vk/VirtualTexture.h"

namespace kx::vk::vt {
namespace {

TEST(VirtualTexture, PageSizeAndPoolLimits) {
    EXPECT_FLOAT_EQ(PageSize(0.02f), 0.05f);
    EXPECT_FLOAT_EQ(PageSize(2.0f), 2.0f);
    struct Case {
        int32_t setting;
        uint32_t maxImage, pages, across;
    } cases[] = {
        {10, 16384, 16, 4},      // below the floor
        {5000, 16384, 4096, 64}, // above the ceiling
        {1000, 16384, 1000, 32}, // 32 x 32 holds it
        {5000, 4096, 1024, 32},  // the device's largest image holds 32 pages across
    };
    for (const Case& c : cases) {
        const Pool p = PoolSize(c.setting, c.maxImage);
        EXPECT_EQ(p.pages, c.pages) << c.setting << " " << c.maxImage;
        EXPECT_EQ(p.across, c.across) << c.setting << " " << c.maxImage;
    }
}

TEST(VirtualTexture, ParentsKeysAndWindows) {
    const int64_t pages[][2] = {{-1, -1}, {-3, -2}, {-2, -1}, {0, 0}, {5, 2}};
    for (const auto& p : pages) EXPECT_EQ(Parent(p[0]), p[1]) << p[0];
    EXPECT_EQ(PageKey(3, -1, 2) >> 60, 3u);
    EXPECT_EQ((PageKey(3, -1, 2) >> 30) & ((1u << 30) - 1), (1u << 30) - 1) << "x -1 as 30 bits";
    EXPECT_EQ(PageKey(3, -1, 2) & ((1u << 30) - 1), 2u);
    EXPECT_NE(PageKey(0, 1, 0), PageKey(0, 0, 1));
    EXPECT_EQ(WindowOrigin(10.5, 1.0f), 10 - 32);
    EXPECT_EQ(WindowOrigin(-0.5, 2.0f), -1 - 32);
}

TEST(VirtualTexture, OnlyDecalsLyingFlatAreBaked) {
    const glm::mat4 upright(1.0f);
    EXPECT_TRUE(DecalLiesFlat(upright));
    const glm::mat4 tilted = glm::rotate(glm::mat4(1.0f), glm::radians(50.0f), glm::vec3(1.0f, 0.0f, 0.0f));
    EXPECT_NEAR(tilted[1].y, 0.643f, 1e-3f);
    EXPECT_FALSE(DecalLiesFlat(tilted)) << "tilted 50 degrees from vertical";
    EXPECT_TRUE(DecalLiesFlat(glm::scale(glm::rotate(glm::mat4(1.0f), glm::radians(40.0f), glm::vec3(0, 0, 1)),
                                         glm::vec3(3.0f))));
}

TEST(VirtualTexture, TheHeaderIsOffUntilItRuns) {
    HeaderInputs in;
    const auto off = MakeHeader(in);
    for (uint32_t w : off) EXPECT_EQ(w, 0u);
    in.on = true;
    in.page_size = 0.5f;
    in.atlas_across = 32;
    in.origins[0] = -40;
    const auto on = MakeHeader(in);
    EXPECT_EQ(on[0], 1u);
    EXPECT_EQ(on[1], 14u);
    EXPECT_EQ(on[2], 120u);
    EXPECT_EQ(on[3], 4u);
    EXPECT_EQ(std::bit_cast<float>(on[4]), 0.5f);
    EXPECT_EQ(on[5], 64u);
    EXPECT_EQ(std::bit_cast<float>(on[7]), 1.0f / 4096.0f);
    EXPECT_EQ(std::bit_cast<int32_t>(on[16]), -40);
}


// A 16-page pool of 1 m level-0 pages over a 64 m terrain tile round the origin, camera at the
// origin.
struct Cache : PageCache {
    explicit Cache(int32_t pages = 16) {
        Start(PoolSize(pages, 16384), 1.0f);
        RegisterTile(1, this, {-32.0f, -32.0f, 32.0f, 32.0f});
        BeginFrame({0.5, 0.5});
    }
    std::vector<uint32_t> Table() {
        std::vector<uint32_t> t(kTableWords, 0);
        FillTable(t.data());
        return t;
    }
    static size_t Slot(int level, int64_t x, int64_t z) {
        return size_t(level) * 4096 + size_t((z & 63) * 64 + (x & 63));
    }
};

TEST(VirtualTexturePages, ARequestedPageIsBakedWithItsParentsAndFadesIn) {
    Cache c;
    c.Request(0, 3, -2);
    EXPECT_EQ(c.PendingRequests(), 14u) << "the page and its parents up to level 13";
    c.Plan(14, {0.5, 0.5});
    ASSERT_EQ(c.BakeList().size(), 14u);
    EXPECT_EQ(c.PageOf(PageKey(13, 0, -1)), 0) << "the coarsest first, into page 0";
    EXPECT_EQ(c.PageOf(PageKey(0, 3, -2)), 13);
    EXPECT_EQ(c.PendingRequests(), 0u);
    const BakeWork w = c.TakeBakeWork();
    ASSERT_EQ(w.jobs.size(), 14u);
    const BakeJob& j = w.jobs.back();
    EXPECT_EQ(j.atlas[0], 128) << "page 13 of 4 across";
    EXPECT_EQ(j.atlas[1], 384);
    EXPECT_EQ(j.atlas[2], 0);
    EXPECT_FLOAT_EQ(j.rect[0], 3.0f - 4.0f / 120.0f) << "the page's corner less its border";
    EXPECT_FLOAT_EQ(j.rect[1], -2.0f - 4.0f / 120.0f);
    EXPECT_FLOAT_EQ(j.rect[2], 1.0f / 120.0f);
    EXPECT_EQ(j.counts[0], 1);
    EXPECT_EQ(w.lists[size_t(j.atlas[3])], 1u) << "the tile's material";
    // Each frame's table shows it a step more faded in: 0, 24, ... up to 255 after 11 frames.
    uint32_t fade = 0;
    for (int frame = 0; frame < 12; ++frame) {
        const auto t = c.Table();
        EXPECT_EQ(t[Cache::Slot(0, 3, -2)] & 0xFFFFu, 14u) << "physical page + 1";
        fade = t[Cache::Slot(0, 3, -2)] >> 16;
        EXPECT_EQ(fade, std::min(24u * uint32_t(frame), 255u));
    }
    EXPECT_EQ(fade, 255u);
}

TEST(VirtualTexturePages, CoarsestFirstThenNearestAndOnlyOverTerrain) {
    Cache c;
    c.Request(0, 40, 0);   // outside level 0's window (-32..31): a parent may still come
    c.Request(0, 1, 1);
    c.Request(0, 20, 20);
    c.Plan(3, {0.5, 0.5});
    ASSERT_EQ(c.BakeList().size(), 3u);
    EXPECT_GE(c.PageOf(PageKey(13, 0, 0)), 0) << "the coarsest level first";
    EXPECT_EQ(c.PageOf(PageKey(0, 40, 0)), -1);
    Cache far(64);
    far.Request(0, 31, 31);    // in the window, but the tile ends at 32 m: it is over terrain
    far.Request(1, -20, 15);   // level 1 pages of 2 m: -40 m is off the tile
    far.Plan(64, {0.5, 0.5});
    EXPECT_GE(far.PageOf(PageKey(0, 31, 31)), 0);
    EXPECT_EQ(far.PageOf(PageKey(1, -20, 15)), -1) << "no terrain under it: it leaves the waiting list";
}

TEST(VirtualTexturePages, TheLeastRecentlyUsedPagesMakeRoomAndAFullPoolRaisesTheBias) {
    Cache c;
    for (int x = 0; x < 16; ++x) c.Request(0, x, 0);
    c.Plan(64, {0.5, 0.5});
    EXPECT_EQ(c.FreePages(), 0u);
    EXPECT_EQ(c.ResidentPages(), 16u) << "levels 13 down to 2 fill the pool";
    // From now on only page (0, 0) of level 0 is asked for: its chain's pages stay in use, and
    // once the others have been idle for 30 frames they make room for its two finest pages.
    for (int f = 0; f < 40; ++f) {
        c.BeginFrame({0.5, 0.5});
        c.Request(0, 0, 0);
        c.Plan(1, {0.5, 0.5});
        if (f < 25) {
            EXPECT_EQ(c.PageOf(PageKey(0, 0, 0)), -1) << "nothing idle long enough yet";
        }
    }
    EXPECT_GE(c.PageOf(PageKey(0, 0, 0)), 0);
    EXPECT_GE(c.PageOf(PageKey(1, 0, 0)), 0);
    EXPECT_GE(c.PageOf(PageKey(2, 0, 0)), 0) << "the page in use stays";
    EXPECT_EQ(c.PageOf(PageKey(3, 1, 0)), -1) << "evicted: idle the longest";
    EXPECT_EQ(c.Stats().evicted, 2);
    EXPECT_GT(c.Bias(), 0.0f) << "the pool was under pressure";
    EXPECT_LE(c.Bias(), 4.0f);
}

TEST(VirtualTexturePages, PagesOutsideTheMovedWindowsAreFreed) {
    Cache c;
    c.Request(0, 0, 0);
    c.Plan(64, {0.5, 0.5});
    ASSERT_EQ(c.ResidentPages(), 14u);
    c.BeginFrame({100.5, 0.5});   // level 0's window now starts at page 68
    EXPECT_EQ(c.PageOf(PageKey(0, 0, 0)), -1);
    EXPECT_GE(c.PageOf(PageKey(13, 0, 0)), 0) << "the coarse windows still hold theirs";
}

TEST(VirtualTexturePages, RequestBitsAreReadThroughTheSlotsWindows) {
    Cache c;
    c.SaveOrigins(1);
    std::vector<uint32_t> bits(kRequestBytes / 4, 0);
    // Level 2 (4 m pages, window from page -32): slot x 62, z 1 is page x -2, z 1.
    const uint32_t b = 2 * 4096 + 1 * 64 + 62;
    bits[b / 32] |= 1u << (b % 32);
    c.BeginFrame({0.5, 0.5});
    EXPECT_EQ(c.ReadRequests(1, bits.data()), 1u);
    c.Plan(1, {0.5, 0.5});
    c.Plan(64, {0.5, 0.5});
    EXPECT_GE(c.PageOf(PageKey(2, -2, 1)), 0);
    EXPECT_GE(c.PageOf(PageKey(3, -1, 0)), 0) << "and its parent";
}

TEST(VirtualTexturePages, DecalsOnTerrainAreBakedAndTheirPagesRebaked) {
    Cache c;
    c.Request(0, 2, 2);
    c.Plan(64, {0.5, 0.5});
    c.TakeBakeWork();
    const int32_t page = c.PageOf(PageKey(0, 2, 2));
    ASSERT_GE(page, 0);
    DecalRecord rec;
    rec.color = {1, 0, 0, 1};
    const glm::mat4 onTerrain = glm::scale(glm::translate(glm::mat4(1.0f), {2.5f, 0.0f, 2.5f}), glm::vec3(0.8f));
    const glm::mat4 offTerrain = glm::translate(glm::mat4(1.0f), {100.0f, 0.0f, 0.0f});
    c.BeginDecals();
    c.TrackDecal(7, onTerrain, rec);
    c.TrackDecal(8, offTerrain, rec);
    c.EndDecals();
    EXPECT_TRUE(c.HasDecal(7));
    EXPECT_FALSE(c.HasDecal(8)) << "no terrain under it";
    EXPECT_TRUE(c.Rebake(uint32_t(page)));
    c.Plan(1, {0.5, 0.5});
    BakeWork w = c.TakeBakeWork();
    ASSERT_FALSE(w.jobs.empty());
    EXPECT_EQ(w.rebakes, 6) << "its pages of levels 0-5, where it covers at least 4 texels";
    EXPECT_EQ(w.jobs[0].counts[1], 1) << "the decal goes into the pages' bakes";
    ASSERT_EQ(w.decals.size(), 1u);
    EXPECT_EQ(w.decals[0].color, rec.color);
    EXPECT_FALSE(c.Rebake(uint32_t(page)));
    // The same record again changes nothing; a new colour bakes again; moved, it is dropped
    // (a later walk takes it anew); unseen, it goes too.
    const struct {
        glm::mat4 world;
        glm::vec4 color;
        bool rebaked, kept;
    } steps[] = {{onTerrain, rec.color, false, true},
                 {onTerrain, {0, 1, 0, 1}, true, true},
                 {glm::translate(onTerrain, {0.1f, 0, 0}), {0, 1, 0, 1}, true, false}};
    for (const auto& s : steps) {
        DecalRecord r = rec;
        r.color = s.color;
        c.BeginDecals();
        c.TrackDecal(7, s.world, r);
        c.EndDecals();
        EXPECT_EQ(c.Rebake(uint32_t(page)), s.rebaked);
        EXPECT_EQ(c.HasDecal(7), s.kept);
        c.TakeBakeWork();
        c.Plan(1, {0.5, 0.5});
        c.TakeBakeWork();
    }
    // At most 16 new decals a walk.
    c.BeginDecals();
    for (uint32_t id = 100; id < 140; ++id) c.TrackDecal(id, onTerrain, rec);
    c.EndDecals();
    EXPECT_EQ(c.BakedDecals(), 16u);
}

TEST(VirtualTexturePages, SwitchesAndTheLogLine) {
    EXPECT_TRUE(LogOn("1"));
    EXPECT_FALSE(LogOn("yes"));
    EXPECT_FALSE(LogOn(nullptr));
    EXPECT_EQ(DebugMode(false, "2"), 0u);
    EXPECT_EQ(DebugMode(true, nullptr), 1u);
    EXPECT_EQ(DebugMode(true, "3"), 3u);
    EXPECT_EQ(DebugMode(true, "9"), 1u);
    Cache c;
    c.Request(0, 0, 0);
    const std::string line = c.LogLine();
    EXPECT_EQ(line.rfind("vt: asked/kept/waiting L0 0/0/1 L1 0/0/1", 0), 0u) << line;
    EXPECT_NE(line.find("; free 16, bias 0.00"), std::string::npos) << line;
}

} // namespace
} // namespace kx::vk::vt
