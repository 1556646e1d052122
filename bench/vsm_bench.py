#!/usr/bin/env python3
"""The sun's virtual shadow maps against the cascades alone on the red tower level
(tests/data/tower.glb, made by tests/data/make_level_tower.py: a floor, a red tower, coloured
blocks, a sun and a lamp) at 1280 x 720 with full shading (KX_LEAN=0) on lavapipe, the camera
still. Each run draws 100 frames; the casters stand still from frame 30 on, so the mean frame time
(the scripts' dt) of frames 50-100 is that of settled pages, which cost nothing more to draw; the
scripts' dt follows the presentation's pace, so the GPU's frame (the sum of the profiler's zones)
is reported beside it, with the two passes the maps add to (the pre-pass with the marking, and the
lit pass). The runs also report the most pages drawn in a measured frame (0 once
settled) and the resident pages.
Runs interleaved; run under the shared lock:

  flock /tmp/bench.lock bench/vsm_bench.py build/bin/quillmoor [--runs 3] [--floors]

With --floors the virtual runs also time the bare passes (KX_VSM_FLOORS=1): the marking in a zone
of its own, then the bare marking (each pixel's level choice and page bits, no sharing between
pixels) and the bare look-up (the lit shader's table reads and taps for every pre-pass pixel, with
nothing else of the lit pass), each after a bare marking that takes up the wait for the work
before it. Their zones stay out of the GPU frame's sum.
"""
import argparse
import os
import re
import statistics
import subprocess
import tempfile

SCRIPT = """local frame, sum, n, drawn = 0, 0, 0, 0
function on_update(dt)
    frame = frame + 1
    if frame == 1 then graphics{shadows = true, ssao = true, virtual_shadows = %s} end
    if frame > 50 then
        sum = sum + dt; n = n + 1
        drawn = math.max(drawn, render_stats().vsm_drawn)
    end
    if frame == 100 then
        local s = render_stats()
        print(string.format('frame_ms %%.3f virtual %%s drawn %%d pages %%d', 1000 * sum / n,
                            tostring(s.virtual_shadows), drawn, s.vsm_pages))
    end
end
"""


BARE = ("bare passes' wait", "bare virtual shadow look-up", "bare marking")


def run(binary, level, virtual, home, floors=False):
    script = os.path.join(home, "vsm_%s.lua" % virtual)
    with open(script, "w") as f:
        f.write(SCRIPT % ("true" if virtual else "false"))
    env = dict(os.environ, HOME=home, KX_USER_DIR=os.path.join(home, "user"), XDG_DATA_HOME=os.path.join(home, "data"),
               KX_LEAN="0")
    if floors and virtual:
        env["KX_VSM_FLOORS"] = "1"
    out = subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1280x720x24 -noreset", binary, level, "--vulkan",
                          "--size", "1280", "720", "--camera", "-1", "-7", "6", "90", "-35", "--frames", "100",
                          "--script", script, "--screenshot", os.path.join(home, "shot.png")],
                         env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=1200).stdout
    m = re.search(r"frame_ms ([0-9.]+) virtual (\w+) drawn (\d+) pages (\d+)", out)
    zones = re.search(r"GPU time by zone \(ms a frame\): (.*)", out)
    if not m or not zones:
        raise SystemExit("no figures in the run's log:\n" + out[-3000:])
    if (m.group(2) == "true") != virtual:
        raise SystemExit("the run drew with the other shadows")
    # The GPU's frame: the sum of the profiler's zones (each the median of its last 16 frames).
    # "virtual shadows" names the shadow step only in frames that draw pages; once none is drawn
    # in the measured frames its figure is that of earlier frames and stays out.
    figures = dict((k.strip(), float(v)) for k, v in re.findall(r"([^;:]+?) ([0-9.]+)(?:;|$)", zones.group(1)))
    if int(m.group(3)) == 0:
        figures.pop("virtual shadows", None)
    gpu = sum(v for k, v in figures.items() if k not in BARE)
    return float(m.group(1)), int(m.group(3)), int(m.group(4)), gpu, figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--floors", action="store_true")
    args = parser.parse_args()
    level = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "tower.glb")
    results = {True: [], False: []}
    with tempfile.TemporaryDirectory() as home:
        for _ in range(args.runs):
            for virtual in (True, False):
                results[virtual].append(run(args.binary, level, virtual, home, args.floors))
    for virtual in (True, False):
        passes = ", ".join("%s %.2f ms" % (z, statistics.median(r[4].get(z, 0.0) for r in results[virtual]))
                           for z in ("depth pre-pass + AO", "sky + opaque"))
        print("%-9s %s (medians)" % ("virtual" if virtual else "cascades", passes))
    if args.floors:
        print("virtual   " + ", ".join("%s %.2f ms" % (z, statistics.median(r[4].get(z, 0.0) for r in results[True]))
                                       for z in ("virtual shadow marking",) + BARE) + " (medians)")
    for virtual in (True, False):
        frames = [r[0] for r in results[virtual]]
        print("%-9s frame %.2f ms, GPU frame %.2f ms (medians of %d), most pages drawn in a settled frame %d, "
              "resident pages %d" %
              ("virtual" if virtual else "cascades", statistics.median(frames),
               statistics.median(r[3] for r in results[virtual]), len(frames),
               max(r[1] for r in results[virtual]), max(r[2] for r in results[virtual])))
    ratio = statistics.median(r[0] for r in results[True]) / statistics.median(r[0] for r in results[False])
    gpu = statistics.median(r[3] for r in results[True]) / statistics.median(r[3] for r in results[False])
    print("virtual maps / cascades alone, settled: frame %.3fx, GPU frame %.3fx (at most 1.1x wanted)" % (ratio, gpu))


if __name__ == "__main__":
    main()
