#!/usr/bin/env python3
"""A streamed walk: the player runs through a row of streamed cells while the frame loop draws.

The level is bench/make_walk_level.py's (made into --level when missing). A script runs the
player along the row at 40 m/s, one step a frame by the frame's time, and notes every frame's
perf_stats().frame_ms and how many cells are loaded; the engine's own log gives each cell add's
main-thread time ("World streaming: Cell ... added in N ms", logged above 8 ms) and the profiler zone
"Cell add" the longest main-thread link work of a frame. Printed: the load
average, the cell adds, the frame time's median, p99 and p99 / median over the walk, the longest
frame, the longest cell add, and the worst ratio of a frame with a cell add to the median of the
eight frames around it.

  xvfb-run -a -s "-screen 0 1280x720x24 -noreset" bench/streamed_walk.py build/bin/quillmoor \\
      [--level build/bench_levels/walk] [--renderer opengl|vulkan] [--reps 1]
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile

WALK = r"""
local x, frames, times, loads, done, longest_add = 2, 0, {}, {}, false, 0
profiler.enable(true)
function on_update(dt)
  frames = frames + 1
  if frames < 30 then teleport(player, vec3(2, 32, 2)) return end
  local stats = perf_stats()
  times[#times + 1] = stats and stats.frame_ms or 0
  loads[#loads + 1] = streaming_settings().loaded
  for _, zone in ipairs(profiler.zones(0)) do
    if zone.name == 'Cell add' and zone.max > longest_add then longest_add = zone.max end
  end
  x = x + 40 * math.min(dt, 0.1)
  teleport(player, vec3(x, 32, 2))
  if x > %(end)f and not done then
    done = true
    print('walk times ' .. table.concat(times, ' '))
    print('walk loads ' .. table.concat(loads, ' '))
    print('walk longest cell add ' .. longest_add)
    quit()
  end
end
"""


def make_level(folder, cells):
    here = os.path.dirname(os.path.abspath(__file__))
    subprocess.run(["blender", "-b", "--factory-startup", "-P", os.path.join(here, "make_walk_level.py"), "--",
                    os.path.abspath(folder), str(cells)], check=True, stdout=subprocess.DEVNULL)


def run(exe, level, renderer, cells):
    with tempfile.TemporaryDirectory() as work:
        script = os.path.join(work, "walk.lua")
        with open(script, "w") as f:
            f.write(WALK % {"end": cells * 64.0 - 2.0})
        env = dict(os.environ, HOME=work, KX_USER_DIR=os.path.join(work, "user"),
                   XDG_DATA_HOME=os.path.join(work, "data"))
        out = subprocess.run([exe, os.path.join(level, "level.glb"), "--" + renderer, "--size", "1280", "720",
                              "--script", script, "--timeout", "300"],
                             capture_output=True, text=True, env=env, timeout=400)
    text = out.stdout + out.stderr
    times = re.search(r"walk times ([0-9. ]+)", text)
    loads = re.search(r"walk loads ([0-9 ]+)", text)
    if not times or not loads:
        sys.exit("the walk didn't finish:\n" + text[-3000:])
    adds = [float(m) for m in re.findall(r"World streaming: Cell \S+ added in ([0-9.]+) ms", text)]
    longest = re.search(r"walk longest cell add ([0-9.]+)", text)
    return ([float(t) for t in times.group(1).split()], [int(n) for n in loads.group(1).split()], adds,
            float(longest.group(1)) if longest else 0.0)


def report(times, loads, adds, longest_add):
    ordered = sorted(times)
    median = statistics.median(ordered)
    p99 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]
    added = [k for k in range(1, len(loads)) if loads[k] > loads[k - 1]]
    worst = 0.0
    for k in added:
        # The add shows in the frame after the update that made it.
        hit = max(times[k:k + 2]) if k + 1 < len(times) else times[k]
        around = times[max(0, k - 5):k - 1] + times[k + 3:k + 7]
        if around:
            worst = max(worst, hit / statistics.median(around))
    print("load %s" % " ".join("%.2f" % v for v in os.getloadavg()))
    print("frames %d, cell adds %d (logged above 8 ms: %d)" % (len(times), len(added), len(adds)))
    print("frame median %.2f ms, p99 %.2f ms, p99 / median %.2f, longest %.2f ms" % (median, p99, p99 / median, ordered[-1]))
    print("longest logged cell add %s" % ("%.1f ms" % max(adds) if adds else "none above 8 ms"))
    print("longest main-thread cell add in a frame (profiler zone \"Cell add\") %.2f ms" % longest_add)
    top = sorted(range(len(times)), key=lambda k: -times[k])[:8]
    print("longest frames (frame: ms, frames since the last add): " + ", ".join(
        "%d: %.1f (%s)" % (k, times[k], min([k - a for a in added if a <= k], default="-")) for k in sorted(top)))
    print("add frames: " + ", ".join("%.1f/%.1f" % (max(times[k:k + 2]), statistics.median(
        times[max(0, k - 5):k - 1] + times[k + 3:k + 7])) for k in added if k + 7 < len(times)))
    print("worst frame with a cell add over its neighbours %.2f" % worst)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("exe")
    parser.add_argument("--level", default="build/bench_levels/walk")
    parser.add_argument("--cells", type=int, default=8)
    parser.add_argument("--renderer", default="opengl", choices=["opengl", "vulkan"])
    parser.add_argument("--reps", type=int, default=1)
    args = parser.parse_args()
    if not os.path.exists(os.path.join(args.level, "level.glb")):
        make_level(args.level, args.cells)
    for _ in range(args.reps):
        report(*run(args.exe, args.level, args.renderer, args.cells))


if __name__ == "__main__":
    main()
