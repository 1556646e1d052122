// Headless runs of the real engine (a bot, which has a player, and a dedicated server) on a Blender-made level with a wall ahead of the player and a
// car with its own lamps and steering wheel: the grapple flies, catches the wall, pulls the
// player in, lets go with a hop and comes back from the open sky; the car's lamps follow its
// lights and brakes and its steering wheel turns four times the wheels' angle.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "Process.h"

using e2e::Has;
using e2e::Result;

namespace {

// tests/data/make_level_grapple.py.
const std::string kLevel = std::string(KX_TEST_DATA_DIR) + "/level_grapple.glb";

// The wall's near face is the plane y = 9.8 (script axes).
const char* const kGrappleScript = R"lua(
local t, phase, at = 0, 'settle', 0
local nearest, from, fired, flew, held, frames
local function to_wall() return 9.8 - player.position.y end
local function next_phase(name) phase, at = name, t end
function on_update(dt)
    t = t + dt
    if phase == 'settle' and t > 0.5 and player.on_ground then
        local ok, message = pcall(grapple.fire, vec3(0 / 0, 1, 0))
        print('refused', ok, message:find('not finite') ~= nil, grapple.holding(), #grapple.path())
        grapple.enable{mode = 'pull'}
        from = to_wall()
        print('fire', grapple.fire(vec3(0, 9.8, 2.5) - camera.position()))
        next_phase('flying')
    elseif phase == 'flying' then
        frames = (frames or 0) + 1
        if not grapple.holding() and #grapple.path() == 1 then flew = true end
        if grapple.holding() then
            -- Quick, in time or (on a busy machine's long frames) within two of them.
            print('caught', flew, t - at < 0.2 or frames <= 2)
            nearest = to_wall()
            next_phase('pulled')
        elseif t - at > 1 then
            print('never caught'); quit()
        end
    elseif phase == 'pulled' then
        nearest = math.min(nearest, to_wall())
        -- Pulled up to the hook, the player drops from it: the swing starts once it stands again.
        if t - at >= 2 and player.on_ground then
            print(string.format('pulled in %.2f', from - nearest))
            grapple.enable{mode = 'swing'}
            grapple.fire(vec3(0, 9.8, 2.5) - camera.position())
            next_phase('swing')
        end
    elseif phase == 'swing' and grapple.holding() then
        grapple.release(true)
        print('released', grapple.holding())
        next_phase('hop')
    elseif phase == 'hop' and t - at > 0.1 then
        print(string.format('hop %.2f', player.velocity.z))
        print('sky', grapple.fire(vec3(0, 0, 1)))
        flew, held = false, false
        next_phase('sky')
    elseif phase == 'sky' then
        if #grapple.path() == 1 then flew = true end
        held = held or grapple.holding()
        if t - at > 1 then
            print('back', flew, held, #grapple.path())
            quit()
        end
    elseif t > 10 then
        print('stuck in ' .. phase); quit()
    end
end
)lua";

const char* const kCarScript = R"lua(
local car = find('Car')
local head, tail, brake = find('Head_Light.L'), find('TailLight'), find('Brake-Light')
local front, wheel = find('Front Headlight'), find('SteeringWheel')
local t, phase, rest = 0, 0, nil
local function lamps(label)
    print(string.format('%s %.2f %.2f %.2f %.2f', label, head.light_energy, tail.light_energy,
                        brake.light_energy, front.light_energy))
end
function on_update(dt)
    t = t + dt
    if phase == 0 and t > 1 then
        print('fitted', car.vehicle.lights_fitted)
        lamps('off')
        rest = wheel.local_rotation
        car:set_lights(true)
        phase, t = 1, 0
    elseif phase == 1 and t > 0.2 then
        lamps('lights')
        phase, t = 2, 0
    elseif phase == 2 then
        car:drive(0, 1, 1)
        if t > 1 then
            lamps('braking')
            local q = wheel.local_rotation
            local dot = math.abs(q[1] * rest[1] + q[2] * rest[2] + q[3] * rest[3] + q[4] * rest[4])
            print(string.format('steering %.3f %.3f', 2 * math.deg(math.acos(math.min(1, dot))),
                                math.abs(car.vehicle.steer_angle)))
            print(string.format('rim %.4f %.4f', car.vehicle.wheel_radius, car.vehicle.wheel_tube))
            quit()
        end
    end
end
)lua";

class GrappleRun : public e2e::ScratchTest {
protected:
    GrappleRun() : ScratchTest("kx_grapple_") {}

    // A headless run of the level with the script: `role` "--server" (no player of its own) or
    // "--bot" (a player, whose bot script stays idle without a connection).
    Result Run(const char* role, const char* script) const {
        std::ofstream(root_ / "work" / "test.lua") << script;
        return RunProcess(e2e::Bin(), {role, kLevel, "--script", "test.lua", "--timeout", e2e::HeadlessTimeout()});
    }
    // The numbers printed after "lua: " + label.
    static std::vector<double> Numbers(const std::string& log, const std::string& label) {
        std::smatch m;
        std::vector<double> out;
        if (!std::regex_search(log, m, std::regex("lua: " + label + "((?: -?[0-9.]+)+)\n"))) return out;
        const std::string numbers = m[1];
        static const std::regex kNumber("-?[0-9.]+");
        for (std::sregex_iterator it(numbers.begin(), numbers.end(), kNumber), end; it != end; ++it)
            out.push_back(std::stod(it->str()));
        return out;
    }
};

TEST_F(GrappleRun, TheHookCatchesTheWallPullsThePlayerInLetsGoWithAHopAndComesBackFromTheSky) {
    const Result r = Run("--bot", kGrappleScript);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: refused  false  true  false  0\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: fire  true\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: caught  true  true\n")) << "it flies, then holds: " << r.err;
    const std::vector<double> pulled = Numbers(r.err, "pulled in");
    ASSERT_EQ(pulled.size(), 1u) << r.err;
    EXPECT_GT(pulled[0], 3.0) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: released  false\n")) << r.err;
    const std::vector<double> hop = Numbers(r.err, "hop");
    ASSERT_EQ(hop.size(), 1u) << r.err;
    EXPECT_GT(hop[0], 1.0) << "upwards: " << r.err;
    EXPECT_TRUE(Has(r.err, "lua: sky  false\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: back  true  false  0\n")) << "out and back, never holding: " << r.err;
}

TEST_F(GrappleRun, TheCarsLampsFollowItsLightsAndBrakesAndItsSteeringWheelTurnsFourTimesTheWheels) {
    const Result r = Run("--server", kCarScript);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: fitted  3\n")) << "\"Front Headlight\" is no lamp: " << r.err;
    struct Case {
        const char* label;
        double head, tail, brake;
    };
    for (const Case& c : {Case{"off", 0, 0, 0}, Case{"lights", 40, 3, 0}, Case{"braking", 40, 12, 8}}) {
        const std::vector<double> lamps = Numbers(r.err, c.label);
        ASSERT_EQ(lamps.size(), 4u) << c.label << "\n" << r.err;
        EXPECT_NEAR(lamps[0], c.head, 1e-2) << c.label;
        EXPECT_NEAR(lamps[1], c.tail, 1e-2) << c.label;
        EXPECT_NEAR(lamps[2], c.brake, 1e-2) << c.label;
        EXPECT_NEAR(lamps[3], 5.0, 1e-2) << c.label << ": not a lamp, untouched";
    }
    const std::vector<double> steering = Numbers(r.err, "steering");
    ASSERT_EQ(steering.size(), 2u) << r.err;
    EXPECT_GT(steering[1], 5.0) << "the wheels steer: " << r.err;
    EXPECT_NEAR(steering[0], 4.0 * steering[1], 0.05) << r.err;
    // The ring's rim 20.5 cm out and 17.5 cm in: held at 0.93 x 20.5 cm, its tube 1.5 cm.
    const std::vector<double> rim = Numbers(r.err, "rim");
    ASSERT_EQ(rim.size(), 2u) << r.err;
    EXPECT_NEAR(rim[0], 0.93 * 0.205, 1e-3) << r.err;
    EXPECT_NEAR(rim[1], 0.015, 1e-3) << r.err;
}

} // namespace
