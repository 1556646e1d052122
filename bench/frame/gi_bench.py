#!/usr/bin/env python3
"""The probe lighting's cost on the frame benchmark's large level at 1280 x 720.

  xvfb-run -a -s "-screen 0 1280x720x24" flock /tmp/bench.lock bench/frame/gi_bench.py build/bin/quillmoor \\
      [--renderer=--opengl|--renderer=--vulkan] [--budget-ms 8] [--frames 150]

Runs the level with "gi" off (the peer) and with "gi" on and "gi_budget_ms" set, and reports the
settled GPU time of the "GI probes" zone against the target (the budget adapts towards it) and
the frame's GPU time with probes against the frame without them (the sum of the settled zones).
"""
import argparse
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CAMERA = ["0.0", "8.0", "24.0", "-90.0", "-18.43"]


def zones_of(log):
    zones = {}
    for line in log.splitlines():
        m = re.search(r"GPU time by zone \(ms a frame\): (.*)", line)
        if m:
            for part in m.group(1).split(";"):
                name, _, ms = part.strip().rpartition(" ")
                if name:
                    zones[name] = float(ms)
    return zones


def run(args, work, glb, gi):
    script = os.path.join(work, f"gi-{gi}.lua")
    with open(script, "w") as f:
        f.write("local frame = 0\nfunction on_update(dt)\n    frame = frame + 1\n")
        f.write(f"    if frame == 1 then graphics{{gi = {'true' if gi else 'false'}, gi_budget_ms = {args.budget_ms}}} end\n")
        f.write(f"    if frame == {args.frames - 1} then print('gi budget', render_stats().gi_budget) end\nend\n")
    cmd = [args.engine, glb, args.renderer, "--size", "1280", "720", "--camera-yup", *CAMERA, "--script", script,
           "--frames", str(args.frames), "--screenshot", os.path.join(work, f"gi-{gi}.png")]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=1800)
    budget = re.search(r"lua: gi budget\s+(\d+)", out.stderr)
    return zones_of(out.stderr), budget.group(1) if budget else "?"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("engine")
    parser.add_argument("--renderer", default="--opengl")
    parser.add_argument("--budget-ms", type=float, default=8.0)
    parser.add_argument("--frames", type=int, default=150)
    parser.add_argument("--work", default="/tmp/quillmoor-gi-bench")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    glb = os.path.join(args.work, "level_frame_large.glb")
    if not os.path.exists(glb):
        subprocess.run(["blender", "-b", "--factory-startup", "-P", os.path.join(HERE, "make_frame_level.py"), "--", glb],
                       capture_output=True, check=True)
    plain, _ = run(args, args.work, glb, False)
    lit, budget = run(args, args.work, glb, True)
    gi_ms = lit.get("GI probes", 0.0)
    frame_plain = sum(plain.values())
    frame_lit = sum(lit.values())
    print(f"GI probes zone: {gi_ms:.1f} ms against a target of {args.budget_ms:.1f} ms "
          f"({gi_ms / args.budget_ms:.2f} x); budget settled at {budget} probes a frame")
    print(f"frame GPU time: {frame_lit:.1f} ms with probes, {frame_plain:.1f} ms without "
          f"({frame_lit / max(frame_plain, 1e-3):.2f} x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
