/*
 * Holds three Lua scripts as raw string literals; each function returns a pointer to its literal,
 * which lives as long as the program. The scripts share one shape: on_update reads self.vehicle,
 * leaves when it is nil, and turns keys or the route into at most one drive or fly call per
 * update. Their axis helper gives 1, -1 or 0, and opposite keys cancel out. The pilot and the
 * driver test state.driver before state.ai, so a player at the controls overrides the route.
 */
#include "scripts/VehicleScripts.h"

namespace kx {

// W alone asks for 0.5 and W with left shift for 1, while S gives -0.5 whether or not shift is
// held. With no driver the script passes 1 as the third argument on every update.
const char* BuiltInRiderScript() {
    return R"lua(-- Built-in rider: horses (kx_vehicle_kind "horse") with kx_vehicle_drivable.
-- While the player rides, the movement keys ask for a gait; Space asks for a leap.

local function axis(positive, negative)
    local v = 0
    if input.down(positive) then v = v + 1 end
    if input.down(negative) then v = v - 1 end
    return v
end

function on_update(dt)
    local state = self.vehicle
    if state == nil then return end
    if state.driver == 0 then
        self:drive(0, 0, 1)
        return
    end
    local throttle = axis("W", "S")
    if input.down("LEFT_SHIFT") and throttle > 0 then throttle = 1 else throttle = throttle * 0.5 end
    self:drive(throttle, axis("D", "A"), 0)
    if input.pressed("SPACE") then self:leap(1.0) end
end
)lua";
}

// The player's throttle is kept between updates and moves by 0.5 a second, so going from 0 to 1
// takes two seconds. On a route, a point counts as reached within 20 units measured flat (400 is
// 20 squared), so height doesn't matter. The climb input is 0.05 per unit of height, limited to 1:
// a goal 10 units higher gives 0.5.
const char* BuiltInPilotScript() {
    return R"lua(-- Built-in pilot: planes and rockets (kx_vehicle_kind "plane" or "rocket") with
-- kx_vehicle_drivable or kx_vehicle_ai. The player flies with the keyboard; the AI follows
-- kx_vehicle_route at kx_vehicle_ai_speed.

local throttle = 0
local target = 1

local function axis(positive, negative)
    local v = 0
    if input.down(positive) then v = v + 1 end
    if input.down(negative) then v = v - 1 end
    return v
end

local function fly_route(state)
    local route = state.route
    if route == nil or #route == 0 then
        self:fly(0, 0, 0, 0, 1)
        return
    end
    local p = self.position
    local goal = route[target]
    local dx, dz = goal.x - p.x, goal.z - p.z
    if dx * dx + dz * dz < 400 then
        target = target + 1
        if target > #route then target = state.route_loop and 1 or #route end
    end
    local want = state.ai_speed > 0 and state.ai_speed or 30
    local climb = (goal.y - p.y) * 0.05
    self:fly(state.speed < want and 1 or 0.3, math.max(-1, math.min(1, climb)), 0, 0, 0)
end

function on_update(dt)
    local state = self.vehicle
    if state == nil then return end
    if state.driver ~= 0 then
        throttle = math.max(0, math.min(1, throttle + axis("LEFT_SHIFT", "LEFT_CONTROL") * dt * 0.5))
        self:fly(throttle, axis("S", "W"), axis("D", "A"), axis("E", "Q"), input.down("B") and 1 or 0)
    elseif state.ai then
        fly_route(state)
    else
        self:fly(0, 0, 0, 0, 1)
    end
end
)lua";
}

// S brakes while the speed is above 0.5 and only below that passes a negative throttle. On a
// route, points are reached within 4 units measured flat, and steering is 0.2 times the sideways
// offset, so 5 units or more gives full lock. An ai_speed of 0 falls back to 8.
const char* BuiltInDriverScript() {
    return R"lua(-- Built-in driver: cars, motorbikes and tracked vehicles (and horses only the AI rides)
-- with kx_vehicle_drivable or kx_vehicle_ai. The player drives with the keyboard; the AI
-- follows kx_vehicle_route at kx_vehicle_ai_speed.

local target = 1

local function axis(positive, negative)
    local v = 0
    if input.down(positive) then v = v + 1 end
    if input.down(negative) then v = v - 1 end
    return v
end

local function drive_route(state)
    local route = state.route
    if route == nil or #route == 0 then
        self:drive(0, 0, 1, 1)
        return
    end
    local p = self.position
    local goal = route[target]
    local dx, dz = goal.x - p.x, goal.z - p.z
    if dx * dx + dz * dz < 16 then
        target = target + 1
        if target > #route then
            if state.route_loop then target = 1 else self:drive(0, 0, 1, 1) return end
        end
    end
    local forward = self.forward
    local side = forward.x * dz - forward.z * dx
    local steer = math.max(-1, math.min(1, side * 0.2))
    local want = state.ai_speed > 0 and state.ai_speed or 8
    if state.speed < want then self:drive(0.6, steer, 0) else self:drive(0, steer, 0.3) end
end

function on_update(dt)
    local state = self.vehicle
    if state == nil then return end
    if state.driver ~= 0 then
        local throttle = axis("W", "S")
        local brake = 0
        if throttle < 0 and state.speed > 0.5 then throttle, brake = 0, 1 end
        self:drive(throttle, axis("D", "A"), brake, input.down("SPACE") and 1 or 0)
        if input.pressed("L") then self:set_lights(not state.lights) end
    elseif state.ai then
        drive_route(state)
    end
end
)lua";
}

} // namespace kx
