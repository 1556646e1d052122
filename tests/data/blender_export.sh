# Sourced by the Blender export tests, whose arguments are BLENDER TEST_SCENE OUT_FOLDER: sets
# blender, test_scene, out and here (this folder), empties the out folder and gives export_level.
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
