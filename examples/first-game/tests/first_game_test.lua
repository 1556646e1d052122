-- The sample game's own check, run from the game's folder in a run that has the player's body
-- (a window; xvfb-run -a gives a machine without a display a virtual one):
--   xvfb-run -a quillmoor --script tests/first_game_test.lua --timeout 120
-- It passes when it reaches quit(); an assert or error() fails it at once (exit code 2), and so
-- does running out of time. The crates fall onto the floor, the door stays shut until the player
-- comes near, then opens.
local door, crate, lamp, hum = find("Door"), find("Crate1"), find("Lamp"), find("Hum")
assert(door and crate and lamp and hum, "the level lacks its door, crate, lamp or sound")
assert(player, "the run has no player (a --server run has none: run the test with a window)")

local door_z, crate_z = door.position.z, crate.position.z

after(2.0, function()
    assert(crate.position.z < crate_z - 0.5, "the crate didn't fall")
    assert(math.abs(door.position.z - door_z) <= 0.01, "the door opened with nobody near")
    -- The player steps in front of the door.
    local at = door.position
    player.position = vec3(at.x, at.y - 1.5, player.position.z)
    after(2.5, function()
        assert(door.position.z >= door_z + 1.5, "the door didn't open for the player")
        print("first game: ok")
        quit()
    end)
end)
