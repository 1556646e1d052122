#!/bin/sh
# Exports tests/data/make_level_car.py's level with the installed Blender and runs a dedicated
# server on it: the fresh export builds and warns as the committed car.glb does.
#   vehicles_blender_test.sh BLENDER QUILLMOOR OUT_FOLDER
set -eu
. "$(dirname "$0")/blender_export.sh"
quillmoor=$test_scene   # the shared script's name for the second argument
export_level make_level_car.py car.glb
mkdir -p "$out/home"
HOME="$out/home" KX_USER_DIR="$out/home/user" "$quillmoor" --server "$out/car.glb" --timeout 2 \
    >"$out/run.log" 2>&1 || { cat "$out/run.log"; exit 1; }
for line in "info  Physics: 6 bodies, 2 vehicles" "warn  Vehicle 'Cart' has 1 wheels (tick Wheel on its wheel children)" \
    "warn  Vehicle 'Statue' needs a Dynamic body" "warn  Motorbike 'Bike' has 3 wheels: it rides on the front and back ones" \
    "warn  Tracked vehicle 'Tank' has no wheels on one side"; do
    [ "$(grep -c "$line" "$out/run.log")" = 1 ] || { echo "not once: $line"; cat "$out/run.log"; exit 1; }
done
