-- The door swings open when the player comes near.
function on_start()
    print("door ready")
end
