# Sourced by the Blender export tests, whose arguments are BLENDER TEST_SCENE OUT_FOLDER: sets
# blender, test_scene, out and here (this folder), empties the out folder and gives export_level
# and timeout_for.
blender=$1
test_scene=$2
out=$3
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$out"
mkdir -p "$out"

# The engine as these tests run it: a dedicated server's run gets a free UDP port of its own
# unless it names one, so two tests' servers never try the default port at once.
test_scene="$out/engine.sh"
cat > "$test_scene" <<ENGINE
#!/bin/sh
for a in "\$@"; do [ "\$a" = --port ] && exec "$2" "\$@"; done
for a in "\$@"; do
    if [ "\$a" = --server ]; then
        port=\$(python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("", 0)); print(s.getsockname()[1])')
        exec "$2" "\$@" --port "\$port"
    fi
done
exec "$2" "\$@"
ENGINE
chmod +x "$test_scene"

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
