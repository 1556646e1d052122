#!/usr/bin/python3
"""What the sky's cloud layers cost: the sky pass under a full cloud cover against the same sky
with clouds off, on OpenGL at 1280 x 720 (llvmpipe under Xvfb).

Both levels are the same empty scene with a sun, seen from a camera pitched 35 degrees up, so that
every pixel is sky; one sets kx_clouds "volumetric" with kx_cloud_cover 1, the other kx_clouds
"none". The engine is timed as frame_bench.py times it (the swap_times.c shim notes the clock at
every present; a run's interval is the median after the warm-up), and each run's "sky + opaque"
GPU zone (the median of its last 16 frames, from its log at exit) is the sky pass itself, there
being nothing opaque. Runs are interleaved, the pair's order random in every repetition, so a drift
in the machine's load reaches both sides alike. Both sides must have drawn the same frames, and
the clouded picture must show its clouds (a larger share of grey and white than the clear
one's, by 0.15 at the least). The table gives the medians, the median per-repetition extra cost
(clouds minus clear) and the load average before and after; the aim is at most 1.5 ms extra.

  flock /tmp/bench.lock xvfb-run -a -s "-screen 0 1280x720x24" bench/frame/sky_bench.py build/bin/quillmoor
"""
import argparse
import json
import os
import random
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from frame_bench import build_shim, parse_zones, run_quiet, settle_interval_ms  # noqa: E402

CAMERA = ["0", "2", "0", "-90", "35"]
SKY_ZONE = "sky + opaque"
AIM_MS = 1.5


def sky_level(work, clouds):
    """An empty level with a sun, its clouds full or off, as a glTF JSON file."""
    extras = {"kx_player": "none", "kx_clouds": "volumetric" if clouds else "none"}
    if clouds:
        extras["kx_cloud_cover"] = 1.0
    level = {
        "asset": {"version": "2.0"},
        "extensionsUsed": ["KHR_lights_punctual"],
        "extensions": {"KHR_lights_punctual": {"lights": [{"type": "directional", "intensity": 3.0}]}},
        "scene": 0,
        "scenes": [{"nodes": [0], "extras": extras}],
        "nodes": [{"name": "Sun", "rotation": [-0.3827, 0.0, 0.0, 0.9239],
                   "extensions": {"KHR_lights_punctual": {"light": 0}}}],
    }
    path = os.path.join(work, "clouds.gltf" if clouds else "clear.gltf")
    with open(path, "w") as f:
        json.dump(level, f)
    return path


def run(args, work, shim, level, tag):
    """One run: its swap interval (ms), its sky zone (ms) and the frames it presented."""
    swaps = os.path.join(work, f"swaps-{tag}.txt")
    log = os.path.join(work, f"{tag}.log")
    env = dict(os.environ, LD_PRELOAD=shim, KX_SWAP_TIMES=swaps, KX_USER_DIR=os.path.join(work, "user"))
    cmd = [args.engine, level, "--opengl", "--size", "1280", "720", "--frames", str(args.frames), "--screenshot",
           os.path.join(work, f"{tag}.png"), "--camera-yup", *CAMERA]
    rc = run_quiet(cmd, log, env)
    interval, _ = settle_interval_ms(swaps, args.warmup, 1)
    zones = {}
    with open(log, errors="replace") as f:
        for line in f:
            if "GPU time by zone (ms a frame):" in line:
                zones = parse_zones(line.split("):", 1)[1])
    if rc != 0 or interval is None or SKY_ZONE not in zones:
        sys.exit(f"the {tag} run failed or logged no \"{SKY_ZONE}\" zone (see {log})")
    with open(swaps) as f:
        presented = sum(1 for line in f if line.strip())
    return interval, zones[SKY_ZONE], presented


def grey_share(png):
    """The share of a picture's pixels that are grey or white rather than sky blue."""
    raw = subprocess.run(["convert", png, "-resize", "64x36!", "-depth", "8", "rgb:-"], capture_output=True,
                         check=True).stdout
    pixels = [raw[i:i + 3] for i in range(0, len(raw) - 2, 3)]
    grey = sum(1 for r, g, b in pixels if b - r < 40 and r > 60)
    return grey / max(len(pixels), 1)


def check_pictures(work):
    clouded, clear = grey_share(os.path.join(work, "clouds-0.png")), grey_share(os.path.join(work, "clear-0.png"))
    if clouded < clear + 0.15:
        sys.exit(f"the pictures don't show the work: grey share {clouded:.2f} under clouds, {clear:.2f} clear")
    return clouded, clear


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("engine")
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--frames", type=int, default=60)
    parser.add_argument("--warmup", type=int, default=20)
    parser.add_argument("--work", default="/tmp/quillmoor-sky-bench")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    shim = build_shim(args.work)
    levels = {"clouds": sky_level(args.work, True), "clear": sky_level(args.work, False)}
    load_before = os.getloadavg()
    got = {side: [] for side in levels}
    for rep in range(args.reps):
        order = list(levels)
        random.shuffle(order)
        for side in order:
            got[side].append(run(args, args.work, shim, levels[side], f"{side}-{rep}"))
        if got["clouds"][-1][2] != got["clear"][-1][2]:
            sys.exit(f"repetition {rep}: the two sides presented {got['clouds'][-1][2]} and {got['clear'][-1][2]} frames")
    load_after = os.getloadavg()
    clouded, clear = check_pictures(args.work)
    report(got, load_before, load_after, clouded, clear)


def report(got, load_before, load_after, clouded, clear):
    med = {side: (statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs))
           for side, runs in got.items()}
    extra_zone = statistics.median(c[1] - k[1] for c, k in zip(got["clouds"], got["clear"]))
    extra_frame = statistics.median(c[0] - k[0] for c, k in zip(got["clouds"], got["clear"]))
    print(f"load average {load_before[0]:.1f} before, {load_after[0]:.1f} after; "
          f"{len(got['clouds'])} interleaved pairs of {got['clouds'][0][2]} presented frames each")
    print(f"grey share of the pictures: {clouded:.2f} under clouds, {clear:.2f} clear")
    print(f"{'side':<8}{'frame ms':>10}{'sky ms':>10}")
    for side, (frame, sky) in med.items():
        print(f"{side:<8}{frame:>10.2f}{sky:>10.2f}")
    verdict = "within" if extra_zone <= AIM_MS else "over"
    print(f"extra of full cloud cover: {extra_zone:.2f} ms in the sky pass ({verdict} the {AIM_MS} ms aim), "
          f"{extra_frame:.2f} ms a frame")


if __name__ == "__main__":
    main()
