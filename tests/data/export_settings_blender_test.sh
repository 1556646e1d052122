#!/bin/sh
# Exports tests/data/make_level_exports.py's level with the installed Blender in four export
# settings and loads each in a dedicated server's run: the docs' settings load without a word of
# these, and each mistaken one gets its warning once, the level loading as it is.
#   export_settings_blender_test.sh BLENDER QUILLMOOR OUT_FOLDER
set -eu
blender=$1
quillmoor=$2
out=$3
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$out"
mkdir -p "$out"
"$blender" -b --factory-startup -P "$here/make_level_exports.py" -- "$out" >"$out/blender.log" 2>&1 || {
    tail -n 30 "$out/blender.log"
    exit 1
}

# load FILE: a short server run of the level on a free UDP port of its own (so another test's
# server on the default port is never in its way); its log in out/FILE.log.
load() {
    port=$(python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("", 0)); print(s.getsockname()[1])')
    HOME="$out/home" "$quillmoor" "$out/$1" --server --port "$port" --timeout 1 >"$out/$1.log" 2>&1 || {
        cat "$out/$1.log"
        exit 1
    }
    grep -qF "info  Loaded $out/$1: 2 meshes, 3 lights" "$out/$1.log" || { echo "$1 didn't load whole"; cat "$out/$1.log"; exit 1; }
}
# expect FILE LINE: the run's log has the line exactly once.
expect() {
    n=$(grep -cF -- "$2" "$out/$1.log" || true)
    [ "$n" = 1 ] || { echo "$1: $n times: $2"; cat "$out/$1.log"; exit 1; }
}
load raw.glb

# Blender 3.4 writes a 200 W point lamp as 200 * 683 / (4 pi) candela in "Standard" (and the sun of
# strength 3 as 2049 lux).
load standard.glb
expect standard.glb "warn  Lamp: its strength 10870.3 looks like physical units (candela, as Blender's glTF export writes lamps with Lighting Mode \"Standard\"); the engine reads Blender's own numbers: export with Lighting Mode \"Raw (Deprecated)\""

load zup.glb
expect zup.glb "warn  $out/zup.glb: its floor Floor stands on its side, as in Blender's Z-up axes: export with Transform > +Y Up on"

load noprops.glb
expect noprops.glb "warn  $out/noprops.glb has no kx_ key at all: if it should, it may have been exported without Custom Properties (Include > Data > Custom Properties)"

# Each mistake is named only in the level that has it.
for file in raw.glb standard.glb zup.glb noprops.glb; do
    for word in "physical units" "stands on its side" "no kx_ key"; do
        case "$file:$word" in standard.glb:physical*|zup.glb:stands*|noprops.glb:no*) continue ;; esac
        if grep -qF "$word" "$out/$file.log"; then echo "$file: $word"; cat "$out/$file.log"; exit 1; fi
    done
done
