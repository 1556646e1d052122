#!/usr/bin/env python3
"""The probe lighting's cost on the frame benchmark's large level at 1280 x 720.

  xvfb-run -a -s "-screen 0 1280x720x24" flock /tmp/bench.lock bench/frame/gi_bench.py build/bin/quillmoor \\
      [--renderer=--opengl|--renderer=--vulkan] [--budget-ms 8] [--frames 150] [--split] [--floors]

Runs the level with "gi" off (the peer) and with "gi" on and "gi_budget_ms" set, and reports the
settled GPU time of the "GI probes" zone against the target (the budget adapts towards it) and
the frame's GPU time with probes against the frame without them (the sum of the settled zones).
With --split the zone is reported by step (KX_GI_ZONES=1): the ray scene's upload and
acceleration build, the frame's inputs (lamps, parameters, work list), the trace, the probe
update (relocation, irradiance, distance) and the rest (the counting pass). With --floors
(KX_GI_FLOORS=1, after the probes' zone, not counted in it) the same rays traced bare through the
ray queries and the same top level built again, and the same probes relocated and blended again
by bare programs into spare atlases: the trace's, the build's and the update's floors. The budget
is printed every ten frames as it adapts.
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
        # The budget as it adapts: every 10 frames and the last.
        f.write(f"    if frame % 10 == 0 or frame == {args.frames - 1} then\n"
                "        print('gi budget', frame, render_stats().gi_budget)\n    end\nend\n")
    cmd = [args.engine, glb, args.renderer, "--size", "1280", "720", "--camera-yup", *CAMERA, "--script", script,
           "--frames", str(args.frames), "--screenshot", os.path.join(work, f"gi-{gi}.png")]
    env = dict(os.environ)
    if args.split and gi:
        env["KX_GI_ZONES"] = "1"
    if args.floors and gi:
        env["KX_GI_FLOORS"] = "1"
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=1800, env=env)
    budgets = re.findall(r"lua: gi budget\s+(\d+)\s+(\d+)", out.stderr)
    return zones_of(out.stderr), budgets


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("engine")
    parser.add_argument("--renderer", default="--opengl")
    parser.add_argument("--budget-ms", type=float, default=8.0)
    parser.add_argument("--frames", type=int, default=150)
    parser.add_argument("--split", action="store_true",
                        help="split the probes' zone into its steps (ray scene, inputs, trace, update)")
    parser.add_argument("--floors", action="store_true",
                        help="also time the floors: the frame's rays traced bare, its top level built again from "
                             "the same records (Vulkan with ray queries) and its probes relocated and blended bare")
    parser.add_argument("--work", default="/tmp/quillmoor-gi-bench")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    glb = os.path.join(args.work, "level_frame_large.glb")
    if not os.path.exists(glb):
        subprocess.run(["blender", "-b", "--factory-startup", "-P", os.path.join(HERE, "make_frame_level.py"), "--", glb],
                       capture_output=True, check=True)
    plain, _ = run(args, args.work, glb, False)
    lit, budgets = run(args, args.work, glb, True)
    budget = budgets[-1][1] if budgets else "?"
    steps = ["GI before", "GI ray scene", "GI inputs", "GI trace", "GI update", "GI probes"]
    gi_ms = sum(lit.get(name, 0.0) for name in steps[1:])
    if args.split:
        print("GI steps: " + "; ".join(f"{name} {lit.get(name, 0.0):.2f} ms" for name in steps))
    if args.floors:
        floors = {name: ms for name, ms in lit.items() if name.startswith("GI floor")}
        print("GI floors: " + ("; ".join(f"{name[10:]} {ms:.2f} ms" for name, ms in floors.items()) or "none ran"))
        for step, floor in (("GI trace", "GI floor: bare trace"), ("GI update", "GI floor: bare update")):
            if step in lit and floor in floors:
                print(f"{step[3:]} / its floor: {lit[step]:.2f} / {floors[floor]:.2f} ms = "
                      f"{lit[step] / max(floors[floor], 1e-3):.2f} x")
    if budgets:
        print("budget by frame: " + " ".join(f"{frame}:{b}" for frame, b in budgets))
    frame_plain = sum(plain.values())
    frame_lit = sum(ms for name, ms in lit.items() if not name.startswith("GI floor"))
    print(f"GI probes zone: {gi_ms:.1f} ms against a target of {args.budget_ms:.1f} ms "
          f"({gi_ms / args.budget_ms:.2f} x); budget settled at {budget} probes a frame")
    print(f"frame GPU time: {frame_lit:.1f} ms with probes, {frame_plain:.1f} ms without "
          f"({frame_lit / max(frame_plain, 1e-3):.2f} x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
