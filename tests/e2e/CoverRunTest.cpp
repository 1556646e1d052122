// A dedicated server on a Blender-made level with a breakable wall, a cover marker, a closed hut,
// a spot lamp and a sun: the marker makes a point facing the wall, cover points are found along
// the navigation mesh beside the wall, the best one against a threat beyond the wall is on the
// near side and protected, claims hold, the light is brighter at noon in the open than at
// midnight or inside the hut and brighter in the lamp's cone, and the wall's break sends its
// points dormant at the next frame.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "Process.h"

using e2e::Has;
using e2e::Result;

namespace {

// tests/data/make_level_cover.py.
const std::string kLevel = std::string(KX_TEST_DATA_DIR) + "/level_cover.glb";

const char* const kTestScript = R"lua(
local frames = 0
local wall = find('Wall')
local north, south = vec3(0, 6, 0), vec3(0, -3, 0)
local function wall_points()
    local n = 0
    for _, p in ipairs(cover.near(vec3(0, 0, 0), 8)) do if p.behind == 'Wall' then n = n + 1 end end
    return n
end
local noon_open, noon_hut
function on_update()
    frames = frames + 1
    if frames == 2 then
        local best = cover.find{near = south, from = north, max_dist = 10}
        local s = cover.stats()
        print('points', s.points > 0, s.found > 0)
        print('find', best ~= nil, best ~= nil and best.position.y < 0, best ~= nil and cover.protects(best.id, north))
        print('claim', cover.claim(best.id, 'brain1'), cover.owner(best.id), cover.claim(best.id, 'brain2'))
        print('behind the wall', wall_points() > 0)
        local marker
        for _, p in ipairs(cover.near(vec3(-3, -2, 0), 1.5)) do if p.marker then marker = p end end
        print('marker', cover.stats().markers, marker ~= nil and marker.height,
              marker ~= nil and marker.lean_left and marker.lean_right, marker ~= nil and marker.dir.y > 0.99)
        time_of_day.set(12)
    elseif frames == 4 then
        noon_open, noon_hut = perception.light(vec3(-5, 5, 0)), perception.light(vec3(8, 8, 0))
        time_of_day.set(0)
    elseif frames == 6 then
        local midnight = perception.light(vec3(-5, 5, 0))
        local lamp_in, lamp_out = perception.light(vec3(-8, -8, 0)), perception.light(vec3(-8, -2, 0))
        print('light', noon_open > midnight, noon_open > noon_hut, lamp_in > lamp_out)
        print(string.format('light values %.3f %.3f %.3f %.3f %.3f', noon_open, noon_hut, midnight, lamp_in, lamp_out))
        print('break', wall:break_apart(wall.position, 100000))
    elseif frames == 8 then
        local s = cover.stats()
        print('after the break', wall_points(), s.dropped > 0, s.dormant > 0, s.claimed)
        quit()
    end
end
)lua";

class CoverRun : public e2e::ScratchTest {
protected:
    CoverRun() : ScratchTest("kx_cover_") {}
};

TEST_F(CoverRun, FoundPointsProtectHoldClaimsAndGoWithTheirWallAndTheLightFollowsTheClockAndTheLamp) {
    {
        std::ofstream out(root_ / "work" / "test.lua", std::ios::binary);
        out << kTestScript;
    }
    const Result r = RunProcess(e2e::Bin(), {kLevel, "--server", "--script", "test.lua",
                                             "--timeout", e2e::HeadlessTimeout()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: points  true  true\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: find  true  true  true\n")) << "far side, protected: " << r.err;
    EXPECT_TRUE(Has(r.err, "lua: claim  true  brain1  false\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: behind the wall  true\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: marker  1  low  true  true\n")) << "facing the wall: " << r.err;
    EXPECT_TRUE(Has(r.err, "lua: light  true  true  true\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: break  true\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: after the break  0  true  true  0\n")) << r.err;
    EXPECT_FALSE(Has(r.err, "Timed out")) << r.err;
}

// Points found on the two faces of the wall each have an id of their own, and what cover.get and
// cover.protects answer for an id is about the point that has it: a point on a face is protected
// from a threat across the wall.
TEST_F(CoverRun, PointsOnTheTwoFacesOfAWallHaveIdsOfTheirOwn) {
    std::ofstream(root_ / "work" / "ids.lua", std::ios::binary) << R"lua(
local frames = 0
function on_update()
    frames = frames + 1
    if frames ~= 2 then return end
    cover.find{near = vec3(0, -3, 0), from = vec3(0, 6, 0), max_dist = 10}
    local ids, shared, sides, wrong = {}, 0, {0, 0}, 0
    for _, p in ipairs(cover.near(vec3(0, 0, 0), 8)) do
        if p.behind == 'Wall' then
            if ids[p.id] then shared = shared + 1 end
            ids[p.id] = true
            local side = p.position.y < 0 and 1 or 2
            if (cover.get(p.id).position - p.position):length() > 0.01 then wrong = wrong + 1 end
            -- A point on a face (not at the wall's ends) against a threat straight across.
            if math.abs(p.position.x) < 3.5 then
                sides[side] = sides[side] + 1
                local across = vec3(p.position.x, side == 1 and 6 or -6, 0)
                if not cover.protects(p.id, across) then wrong = wrong + 1 end
            end
        end
    end
    print('faces', sides[1] > 0, sides[2] > 0, shared, wrong)
    quit()
end
)lua";
    const Result r = RunProcess(e2e::Bin(), {kLevel, "--server", "--script", "ids.lua", "--timeout", e2e::HeadlessTimeout()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: faces  true  true  0  0\n")) << r.err;
}

} // namespace
