#!/bin/sh
# Runs a command on a virtual display of its own. The X server picks a free display number
# itself (-displayfd), so runs started side by side never race for the same one as xvfb-run -a
# can. KX_OWN_DISPLAY_SCREEN gives the screen's size and depth (1280x720x24 without it), for a
# window wider or taller than that.
set -u
dir=$(mktemp -d) || exit 1
Xvfb -displayfd 3 -screen 0 "${KX_OWN_DISPLAY_SCREEN:-1280x720x24}" -nolisten tcp -noreset 3>"$dir/number" 2>"$dir/server.log" &
server=$!
tries=0
while [ ! -s "$dir/number" ]; do
    if ! kill -0 "$server" 2>/dev/null || [ "$tries" -ge 300 ]; then
        echo "own-display: the virtual display did not start" >&2
        cat "$dir/server.log" >&2
        kill "$server" 2>/dev/null
        rm -rf "$dir"
        exit 1
    fi
    tries=$((tries + 1))
    sleep 0.1
done
DISPLAY=":$(head -n 1 "$dir/number")"
export DISPLAY
"$@"
code=$?
kill "$server" 2>/dev/null
wait "$server" 2>/dev/null
rm -rf "$dir"
exit "$code"
