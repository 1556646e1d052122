#!/usr/bin/env python3
"""The probe lighting's cost on the frame benchmark's large level at 1280 x 720.

  xvfb-run -a -s "-screen 0 1280x720x24" flock /tmp/bench.lock bench/frame/gi_bench.py build/bin/quillmoor \\
      [--renderer=--opengl|--renderer=--vulkan] [--budget-ms 8] [--frames 150] [--split] [--floors]
      [--level large|town] [--tier ultra]

Runs the level with "gi" off (the peer) and with "gi" on and "gi_budget_ms" set, and reports the
settled GPU time of the "GI probes" zone against the target (the budget adapts towards it) and
the frame's GPU time with probes against the frame without them (the sum of the settled zones).
With --split the zone is reported by step (KX_GI_ZONES=1): the ray scene's upload and
acceleration build, the frame's inputs (lamps, parameters, work list), the trace, the probe
update (relocation, irradiance, distance) and the rest (the counting pass). With --floors
(KX_GI_FLOORS=1, after the probes' zone, not counted in it) the same rays traced bare through the
ray queries and the same top level built again, and the same probes relocated and blended again
by bare programs into spare atlases: the trace's, the build's and the update's floors. The budget
is printed every ten frames as it adapts. --level town runs the frame benchmark's town (made by
bench/make_town_level.py with its sun) from that benchmark's camera; --tier ultra runs with the
ultra row saved in a user folder of the run's own, as frame_bench.py does.
"""
import argparse
import os
import re
import json
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
# Each level: the Blender script that makes it, its extra arguments and the camera (Y-up x y z yaw
# pitch), as frame_bench.py has them.
LEVELS = {
    "large": (os.path.join(HERE, "make_frame_level.py"), [], ["0.0", "8.0", "24.0", "-90.0", "-18.43"]),
    "town": (os.path.join(ROOT, "bench", "make_town_level.py"), ["sun"], ["0.0", "20.0", "60.0", "-90.0", "-18.43"]),
}
# The ultra row as frame_bench.py saves it.
ULTRA = {"ssao": True, "ssr": True, "volumetrics": True, "motion_blur": True, "dof": True, "shadows": True,
         "vrs": True, "contact_shadows": True, "gi": True, "shadow_resolution": 2048, "shadow_distance": 200.0,
         "render_scale": 1.0, "bloom": True, "aa": "taa"}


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
    fixed = "".join(f", {key} = {value}" for key, value in (("gi_budget", args.budget), ("gi_cascades", args.cascades))
                    if value is not None) + "".join(f", {item}" for item in args.set)
    with open(script, "w") as f:
        f.write("local frame = 0\nfunction on_update(dt)\n    frame = frame + 1\n")
        f.write(f"    if frame == 1 then graphics{{gi = {'true' if gi else 'false'}, gi_budget_ms = {args.budget_ms}{fixed}}} end\n")
        # The budget as it adapts: every 10 frames and the last.
        f.write(f"    if frame % 10 == 0 or frame == {args.frames - 1} then\n"
                "        local s = render_stats()\n"
                "        print('gi budget', frame, s.gi_budget)\n"
                "        print('gi work', frame, s.gi_probes, s.gi_cascades, s.gi_traced)\n    end\nend\n")
    cmd = [args.engine, glb, args.renderer, "--size", "1280", "720", "--camera-yup", *LEVELS[args.level][2], "--script", script,
           "--frames", str(args.frames), "--screenshot", os.path.join(work, f"gi-{gi}.png")]
    env = dict(os.environ)
    if args.tier == "ultra":
        user = os.path.join(work, "user-ultra")
        # A run with a script keeps its settings in the game's "Tests" folder.
        for game in ("Quillmoor", "Quillmoor Tests"):
            os.makedirs(os.path.join(user, game), exist_ok=True)
            with open(os.path.join(user, game, "settings.json"), "w") as f:
                json.dump({"graphics": ULTRA}, f)
        env["KX_USER_DIR"] = user
    if args.split and gi:
        env["KX_GI_ZONES"] = "1"
    if args.floors and gi:
        env["KX_GI_FLOORS"] = "1"
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=1800, env=env)
    with open(os.path.join(work, f"gi-{gi}.log"), "w") as f:
        f.write(out.stderr)
    budgets = re.findall(r"lua: gi budget\s+(\d+)\s+(\d+)", out.stderr)
    work_done = re.findall(r"lua: gi work\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)", out.stderr)
    return zones_of(out.stderr), budgets, work_done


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
    parser.add_argument("--budget", type=int, default=None,
                        help="gi_budget: the probes traced a frame (the renderers' own choice without it)")
    parser.add_argument("--cascades", type=int, default=None,
                        help="gi_cascades (the renderers' own choice without it)")
    parser.add_argument("--set", action="append", default=[], metavar="KEY=VALUE",
                        help="another graphics setting for both runs (a Lua field, e.g. rt_hardware=false)")
    parser.add_argument("--probes-only", action="store_true",
                        help="the run with probes alone (no frame without them to compare)")
    parser.add_argument("--level", default="large", choices=sorted(LEVELS))
    parser.add_argument("--tier", default="level", choices=["level", "ultra"],
                        help="the level's own settings, or the ultra row saved in the run's user folder")
    parser.add_argument("--work", default="/tmp/quillmoor-gi-bench")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    maker, extra, _ = LEVELS[args.level]
    glb = os.path.join(args.work, "level_frame_large.glb" if args.level == "large" else f"level_{args.level}.glb")
    if not os.path.exists(glb):
        subprocess.run(["blender", "-b", "--factory-startup", "-P", maker, "--", glb, *extra],
                       capture_output=True, check=True)
    plain = {} if args.probes_only else run(args, args.work, glb, False)[0]
    lit, budgets, work_done = run(args, args.work, glb, True)
    if work_done:
        # What the probes did at the last frame: the probes, the cascades and those traced, for a
        # pair of runs (one a renderer) to compare.
        print("GI work: {} probes in {} cascades, {} traced a frame".format(*work_done[-1][1:]))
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
    if plain:
        print(f"frame GPU time: {frame_lit:.1f} ms with probes, {frame_plain:.1f} ms without "
              f"({frame_lit / max(frame_plain, 1e-3):.2f} x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
