# Sourced by the Blender export tests, whose arguments are BLENDER TEST_SCENE OUT_FOLDER: sets
# blender, test_scene, out and here (this folder), empties the out folder and gives export_level
# and timeout_for.
blender=$1
test_scene=$2
out=$3
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$out"
mkdir -p "$out"

# export_level MAKER.py FILE.glb: the maker script run headless in Blender writes out/FILE.glb;
# Blender's log ends the test when it fails or writes nothing.
export_level() {
    "$blender" -b --factory-startup -P "$here/$1" -- "$out/$2" >"$out/blender.log" 2>&1 || {
        tail -n 30 "$out/blender.log"
        exit 1
    }
    test -s "$out/$2"
}

# timeout_for QUIET: the --timeout of a run that ends by itself and takes about QUIET seconds on a
# quiet machine with the suite's two rasterizer threads (the figures the tests pass are at least
# what their runs took at a load of 15): five times that, the spare the test programs' runs get
# (kTimeToSpare, tests/e2e/Process.h), so a loaded machine doesn't end a run for its own load.
# Runs whose --timeout is their length (a server run of 1 s) keep it.
timeout_for() {
    echo $(($1 * 5))
}
