#!/usr/bin/env python3
"""The Vulkan path tracer's frame at 320 x 180 on the red tower level (tests/data/tower.glb, made
by tests/data/make_level_tower.py: a floor, a red tower, coloured blocks, a sun and a lamp), with
lavapipe's hardware ray queries against the compute tracer over the same scene. Each run traces
60 frames; the mean frame time (the scripts' dt) of frames 20-60 and the GPU zone "path tracing"
are compared, runs interleaved. Run under the shared lock:

  flock /tmp/bench.lock bench/pathtrace_bench.py build/bin/quillmoor [--runs 3]
"""
import argparse
import os
import re
import statistics
import subprocess
import tempfile

SCRIPT = """local frame, sum, n = 0, 0, 0
function on_update(dt)
    frame = frame + 1
    if frame == 1 then graphics{aa = 'off', path_tracing = true, path_bounces = 2, rt_hardware = %s} end
    if frame > 20 then sum = sum + dt; n = n + 1 end
    if frame == 60 then print(string.format('frame_ms %%.3f hardware %%s', 1000 * sum / n,
                                             tostring(render_stats().rt_hardware))) end
end
"""


def run(binary, level, hardware, home):
    script = os.path.join(home, "pt_%s.lua" % hardware)
    with open(script, "w") as f:
        f.write(SCRIPT % ("true" if hardware else "false"))
    env = dict(os.environ, HOME=home, KX_USER_DIR=os.path.join(home, "user"), XDG_DATA_HOME=os.path.join(home, "data"))
    out = subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1280x720x24 -noreset", binary, level, "--vulkan",
                          "--size", "320", "180", "--frames", "60", "--script", script, "--screenshot",
                          os.path.join(home, "shot.png")],
                         env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600).stdout
    frame = re.search(r"frame_ms ([0-9.]+) hardware (\w+)", out)
    zone = re.search(r"path tracing ([0-9.]+)", out)
    if not frame or not zone:
        raise SystemExit("no figures in the run's log:\n" + out[-3000:])
    if (frame.group(2) == "true") != hardware:
        raise SystemExit("the run traced with the other tracer")
    return float(frame.group(1)), float(zone.group(1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    level = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "tower.glb")
    results = {True: [], False: []}
    with tempfile.TemporaryDirectory() as home:
        for _ in range(args.runs):
            for hardware in (True, False):
                results[hardware].append(run(args.binary, level, hardware, home))
    for hardware in (True, False):
        frames = [r[0] for r in results[hardware]]
        zones = [r[1] for r in results[hardware]]
        print("%-8s frame %.2f ms (median of %d), path tracing zone %.2f ms" %
              ("rayquery" if hardware else "compute", statistics.median(frames), len(frames), statistics.median(zones)))
    ratio_frame = statistics.median(r[0] for r in results[True]) / statistics.median(r[0] for r in results[False])
    ratio_zone = statistics.median(r[1] for r in results[True]) / statistics.median(r[1] for r in results[False])
    print("ray queries / compute tracer: frame %.2fx, path tracing zone %.2fx" % (ratio_frame, ratio_zone))


if __name__ == "__main__":
    main()
