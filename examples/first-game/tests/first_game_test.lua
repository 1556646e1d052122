-- The sample game's own check, run by the engine's test command in this folder:
--   quillmoor --server --script tests/first_game_test.lua --timeout 30
-- The crates fall onto the floor, the door stays shut until the player comes near, then opens.
local door, crate, lamp, hum = find("Door"), find("Crate1"), find("Lamp"), find("Hum")

local function fail(why)
    print("first game: FAILED: " .. why)
    quit()
end

if not (door and crate and lamp and hum and player) then
    return fail("the level lacks its door, crate, lamp, sound or player")
end

local door_z, crate_z = door.position.z, crate.position.z

after(2.0, function()
    if crate.position.z > crate_z - 0.5 then return fail("the crate didn't fall") end
    if math.abs(door.position.z - door_z) > 0.01 then return fail("the door opened with nobody near") end
    -- The player steps in front of the door.
    local at = door.position
    player.position = vec3(at.x, at.y - 1.5, 0.0)
    after(2.5, function()
        if door.position.z < door_z + 1.5 then return fail("the door didn't open for the player") end
        print("first game: ok")
        quit()
    end)
end)
