#!/usr/bin/python3
"""The frame with clustered meshes culled on the GPU against the same level drawn whole.

Blender makes 200 spheres on a grid under a sun twice (tests/data/make_level_virtual.py): marked
kx_virtual and not. The engine draws each at 1280 x 720 with mesh shaders on (KX_LEAN=0, where
the clusters are culled on the GPU and drawn by mesh shaders; with --lean a lean device, which
has no mesh-shader pipelines and draws the culled clusters by counted indirect draws) and is
timed as frame_bench.py times it: the swap_times.c shim notes the clock at every present, and a
run's figure is the median interval after the warm-up. Runs are interleaved. With --opengl the
OpenGL renderer at its own tier on llvmpipe, where the clusters are culled by a compute pass and
drawn by counted multi-draws (plain ones with KX_NO_INDIRECT_COUNT=1 in the environment).

  xvfb-run -a -s "-screen 0 1280x720x24" bench/frame/virtual_bench.py build/bin/quillmoor [--reps 3] [--opengl]
"""
import argparse
import os
import random
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
from frame_bench import build_shim, run_quiet, settle_interval_ms  # noqa: E402


def make_levels(work):
    virtual, plain = os.path.join(work, "virtual_200.glb"), os.path.join(work, "plain_200.glb")
    script = os.path.join(ROOT, "tests", "data", "make_level_virtual.py")
    if not (os.path.exists(virtual) and os.path.exists(plain)):
        rc = run_quiet(["blender", "-b", "--factory-startup", "-P", script, "--", os.path.join(work, "row.glb"),
                        virtual, plain], os.path.join(work, "blender.log"))
        if rc != 0 or not os.path.exists(plain):
            sys.exit(f"Blender could not make the levels (see {work}/blender.log)")
    return virtual, plain


def run(args, work, shim, level, tag):
    swaps = os.path.join(work, f"swaps-{tag}.txt")
    env = dict(os.environ, LD_PRELOAD=shim, KX_SWAP_TIMES=swaps, KX_USER_DIR=os.path.join(work, "user"))
    if not args.opengl:
        env["KX_LEAN"] = "1" if args.lean else "0"
    cmd = [args.engine, level, "--opengl" if args.opengl else "--vulkan", "--size", "1280", "720", "--frames", str(args.frames), "--screenshot",
           os.path.join(work, f"{tag}.png")]
    rc = run_quiet(cmd, os.path.join(work, f"{tag}.log"), env)
    interval, cpu = settle_interval_ms(swaps, args.warmup, 1)
    if rc != 0 or interval is None:
        sys.exit(f"the {tag} run failed (see {work}/{tag}.log)")
    return interval, cpu


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("engine")
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--frames", type=int, default=60)
    parser.add_argument("--warmup", type=int, default=20)
    parser.add_argument("--work", default="/tmp/quillmoor-virtual-bench")
    parser.add_argument("--lean", action="store_true", help="lean shading: clusters by indirect draws")
    parser.add_argument("--opengl", action="store_true", help="the OpenGL renderer (its own tier and shading)")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    shim = build_shim(args.work)
    levels = dict(zip(("virtual", "plain"), make_levels(args.work)))
    times = {"virtual": [], "plain": []}
    ratios = []
    for rep in range(args.reps):
        order = list(levels)
        random.shuffle(order)
        got = {name: run(args, args.work, shim, levels[name], f"{name}-{rep}") for name in order}
        for name in levels:
            times[name].append(got[name])
        ratios.append(got["virtual"][0] / got["plain"][0])
    for name in levels:
        print(f"{name:8s} frame {statistics.median(t[0] for t in times[name]):8.1f} ms"
              f"  CPU {statistics.median(t[1] for t in times[name] if t[1] is not None):8.1f} ms")
    print(f"GPU-culled / whole: {statistics.median(ratios):.2f}x (per-repetition {', '.join(f'{r:.2f}' for r in ratios)})")


if __name__ == "__main__":
    main()
