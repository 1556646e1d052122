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

With --whole each floor's cost is a difference of whole frames instead (lavapipe's timestamps
can't isolate one dispatch): five kinds of run interleaved, the cascades alone, the virtual maps,
and three where the maps run on a table of their own while the lit pass takes the cascades
(KX_VSM_FLOORS): with only the marking ("marking"), with the bare marking in its place ("mark"),
and with the marking and the bare look-up ("lookup"). The real marking's cost is marking -
cascades, the bare marking's mark - cascades, the bare look-up's lookup - marking, and the lit
pass's look-up over the cascades' virtual - marking.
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


def run(binary, level, virtual, home, floors=None):
    script = os.path.join(home, "vsm_%s.lua" % virtual)
    with open(script, "w") as f:
        f.write(SCRIPT % ("true" if virtual else "false"))
    env = dict(os.environ, HOME=home, KX_USER_DIR=os.path.join(home, "user"), XDG_DATA_HOME=os.path.join(home, "data"),
               KX_LEAN="0")
    if floors and virtual:
        env["KX_VSM_FLOORS"] = floors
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
    parser.add_argument("--whole", action="store_true")
    args = parser.parse_args()
    level = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "tower.glb")
    if args.whole:
        whole(args, level)
        return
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


KINDS = (("cascades", False, None), ("virtual", True, None), ("marking", True, "marking"), ("mark", True, "mark"),
         ("lookup", True, "lookup"))


def whole(args, level):
    results = dict((k[0], []) for k in KINDS)
    loads = []
    with tempfile.TemporaryDirectory() as home:
        for r in range(args.runs):
            # Each round in a turned order, so that no kind always follows the same one.
            order = KINDS[r % len(KINDS):] + KINDS[:r % len(KINDS)]
            for name, virtual, floors in order:
                loads.append(os.getloadavg()[0])
                results[name].append(run(args.binary, level, virtual, home, floors))
    print("load (1 min) %.1f to %.1f, median %.1f over the runs" % (min(loads), max(loads), statistics.median(loads)))
    gpu = dict((k, statistics.median(r[3] for r in v)) for k, v in results.items())
    dt = dict((k, statistics.median(r[0] for r in v)) for k, v in results.items())
    for name, _, _ in KINDS:
        zones = ", ".join("%s %.2f" % (z, statistics.median(r[4].get(z, 0.0) for r in results[name]))
                          for z in ("depth pre-pass + AO", "sky + opaque"))
        print("%-9s GPU frame %.2f ms, frame %.2f ms (medians of %d; %s ms), pages drawn settled %d, resident %d" %
              (name, gpu[name], dt[name], len(results[name]), zones, max(r[1] for r in results[name]),
               max(r[2] for r in results[name])))
    for what, a, b in (("the marking", "marking", "cascades"), ("the bare marking", "mark", "cascades"),
                       ("the bare look-up", "lookup", "marking"),
                       ("the lit look-up over the cascades'", "virtual", "marking")):
        print("%-36s GPU frame %+.2f ms, frame %+.2f ms (%s - %s)" % (what, gpu[a] - gpu[b], dt[a] - dt[b], a, b))
    print("virtual maps / cascades alone, settled: frame %.3fx, GPU frame %.3fx (at most 1.1x wanted)" %
          (dt["virtual"] / dt["cascades"], gpu["virtual"] / gpu["cascades"]))


if __name__ == "__main__":
    main()
