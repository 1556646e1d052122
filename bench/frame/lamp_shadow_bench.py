#!/usr/bin/python3
"""The Vulkan renderer's "lamp shadows" GPU zone with the static-caster cache against every tile
redrawn each frame (KX_LAMP_STATIC=0), on the frame benchmark's checker level (a floor, 300
objects, about 100k triangles, a sun and sixteen shadowed point lamps) with shadows on.

Each run draws the level at 1280 x 720 from the frame benchmark's camera; the zone's figure is the
renderer's smoothed GPU time (0.95 of the last value + 0.05 of the new one each frame) from its
log at exit. Redrawing costs the same every frame, so --frames suffice; the cached run goes on
for --settled frames, so that once the casters count as still (30 frames) and the static parts
are drawn once, the smoothed figure has forgotten the first frames' full redraws. Runs are interleaved (each repetition runs both
in a random order). The ratio is cached over redrawn, the median of the per-repetition ratios.

  xvfb-run -a -s "-screen 0 1280x720x24" bench/frame/lamp_shadow_bench.py build/bin/quillmoor [--reps 3]

Copy build/bin/quillmoor elsewhere first when the build may replace it meanwhile.
"""
import argparse
import json
import os
import random
import re
import shutil
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import frame_bench  # noqa: E402

ZONE = "lamp shadows"


def run(engine, work, glb, frames, cached, tag):
    user = os.path.join(work, "user")
    os.makedirs(os.path.join(user, "Quillmoor"), exist_ok=True)
    with open(os.path.join(user, "Quillmoor", "settings.json"), "w") as f:
        json.dump({"graphics": {"shadows": True, "shadow_cache": True}}, f)
    env = dict(os.environ, KX_USER_DIR=user)
    if not cached:
        env["KX_LAMP_STATIC"] = "0"
    log = os.path.join(work, f"lamp-{tag}.log")
    camera = [str(v) for v in frame_bench.LEVELS["checker"][1]]
    cmd = [engine, glb, "--vulkan", "--size", "1280", "720", "--camera-yup", *camera, "--frames", str(frames),
           "--screenshot", os.path.join(work, f"lamp-{tag}.png")]
    rc = frame_bench.run_quiet(cmd, log, env)
    with open(log, errors="replace") as f:
        for line in f:
            m = re.search(r"GPU time by zone \(ms a frame\): (.*)", line)
            if m:
                zones = frame_bench.parse_zones(m.group(1))
                return rc, zones.get(ZONE), zones
    return rc, None, {}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("engine")
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--frames", type=int, default=60, help="frames of a redrawing run")
    parser.add_argument("--settled", type=int, default=300, help="frames of a cached run")
    parser.add_argument("--work", default="/tmp/quillmoor-lamp-shadow-bench")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    glb = frame_bench.make_level(args.work, "checker")
    figures = {True: [], False: []}
    ratios = []
    for rep in range(args.reps):
        pair = {}
        for cached in random.sample([True, False], 2):
            frames = args.settled if cached else args.frames
            rc, ms, zones = run(args.engine, args.work, glb, frames, cached, f"{rep}-{int(cached)}")
            if rc != 0 or ms is None:
                sys.exit(f"run {rep} ({'cached' if cached else 'redrawn'}) failed: rc {rc}, zones {zones}")
            pair[cached] = ms
            figures[cached].append(ms)
        ratios.append(pair[True] / pair[False] if pair[False] > 0 else float("nan"))
        print(f"rep {rep}: cached {pair[True]:.3f} ms, redrawn {pair[False]:.3f} ms, ratio {ratios[-1]:.3f}")
    print(f"\n\"{ZONE}\" zone, median of {args.reps}: cached {statistics.median(figures[True]):.3f} ms, "
          f"redrawn (KX_LAMP_STATIC=0) {statistics.median(figures[False]):.3f} ms, "
          f"ratio {statistics.median(ratios):.3f} (target at most 0.5)")
    shutil.rmtree(os.path.join(args.work, "user"), ignore_errors=True)


if __name__ == "__main__":
    main()
