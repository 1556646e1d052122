#!/usr/bin/python3
"""Blended terrain against a plain ground, and Vulkan with the virtual texture against without it.

Blender makes a 200 m splat terrain with 64 decals, and the same ground with a plain material
(bench/frame/make_terrain_level.py). The engine draws them at 1280 x 720 and is timed as
frame_bench.py times it (the swap_times.c shim notes the clock at every present; a run's figure is
the median interval after the warm-up), runs interleaved:
- OpenGL at the lowest tier (KX_LEAN=1): the splat terrain / the plain ground (peer: the plain
  ground; the aim is at most 1.3x);
- Vulkan at full shading (KX_LEAN=0) on the splat terrain: "virtual_texture" on / off (peer: off;
  the aim is at most 0.8x).

  flock /tmp/bench.lock xvfb-run -a -s "-screen 0 1280x720x24" bench/frame/terrain_bench.py build/bin/quillmoor
"""
import argparse
import json
import os
import random
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from frame_bench import build_shim, run_quiet, settle_interval_ms  # noqa: E402

CAMERA = ["0", "-110", "25", "90", "-15"]


def make_levels(work):
    splat, plain = os.path.join(work, "splat.glb"), os.path.join(work, "plain.glb")
    if not (os.path.exists(splat) and os.path.exists(plain)):
        rc = run_quiet(["blender", "-b", "--factory-startup", "-P", os.path.join(HERE, "make_terrain_level.py"), "--",
                        splat, plain], os.path.join(work, "blender.log"))
        if rc != 0 or not os.path.exists(plain):
            sys.exit(f"Blender could not make the levels (see {work}/blender.log)")
    return splat, plain


def run(args, work, shim, level, renderer, lean, vt, tag):
    user = os.path.join(work, f"user-{tag}")
    os.makedirs(os.path.join(user, "Quillmoor"), exist_ok=True)
    with open(os.path.join(user, "Quillmoor", "settings.json"), "w") as f:
        json.dump({"graphics": {"virtual_texture": vt}}, f)
    swaps = os.path.join(work, f"swaps-{tag}.txt")
    env = dict(os.environ, LD_PRELOAD=shim, KX_SWAP_TIMES=swaps, KX_USER_DIR=user, KX_LEAN="1" if lean else "0")
    cmd = [args.engine, level, renderer, "--size", "1280", "720", "--frames", str(args.frames), "--screenshot",
           os.path.join(work, f"{tag}.png"), "--camera", *CAMERA]
    rc = run_quiet(cmd, os.path.join(work, f"{tag}.log"), env)
    interval, _ = settle_interval_ms(swaps, args.warmup, 1)
    if rc != 0 or interval is None:
        sys.exit(f"the {tag} run failed (see {work}/{tag}.log)")
    return interval


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("engine")
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--frames", type=int, default=40)
    parser.add_argument("--warmup", type=int, default=15)
    parser.add_argument("--work", default="/tmp/quillmoor-terrain-bench")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    shim = build_shim(args.work)
    splat, plain = make_levels(args.work)
    cases = {
        "gl-splat": (splat, "--opengl", True, False),
        "gl-plain": (plain, "--opengl", True, False),
        "vk-vt": (splat, "--vulkan", False, True),
        "vk-novt": (splat, "--vulkan", False, False),
    }
    times = {name: [] for name in cases}
    for rep in range(args.reps):
        order = list(cases)
        random.shuffle(order)
        for name in order:
            times[name].append(run(args, args.work, shim, *cases[name], f"{name}-{rep}"))
    for name in cases:
        print(f"{name:9s} frame {statistics.median(times[name]):8.1f} ms")
    gl = [s / p for s, p in zip(times["gl-splat"], times["gl-plain"])]
    vk = [a / b for a, b in zip(times["vk-vt"], times["vk-novt"])]
    print(f"OpenGL lowest tier, splat / plain: {statistics.median(gl):.2f}x (aim at most 1.3x)")
    print(f"Vulkan full shading, virtual texture on / off: {statistics.median(vk):.2f}x (aim at most 0.8x)")


if __name__ == "__main__":
    main()
