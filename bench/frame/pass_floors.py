#!/usr/bin/python3
"""Each pass of the lowest tier beside its floor, on llvmpipe at 1280 x 720.

The floor of a full-screen pass is the same pass reduced to its reads: a bare full-screen draw
into the same target formats and sizes, reading the same textures as many times, with no
arithmetic between the reads (pass_floors.c), each pass flushed as the frame's passes are. The
floor of "sky + opaque" is the level's own geometry (level_geometry.py: its triangles in its own
draws, from the camera the frame benchmark gives it) drawn nearest first after a covering sky
triangle, under the depth test into the G-buffer's colour and normal-and-motion attachments, with
a bare program that reads the base colour texture and the pixel's light cluster and its lamps;
"gbuffer" is the covering triangle alone (what writing each pixel once costs). On "particles",
"particles" is the floor of "transparent + particles": the level's 125,000 quads of a soft dot
through the order buffer, blended into the colour and (by coverage) the motion target, softened
by the pre-pass depth ("particles-hard": without that depth read). The engine's zones
are its GPU profiler's (median of the last 16 frames, from its log at exit), from runs of the frame benchmark's levels at the tier the
engine picks on llvmpipe. Runs alternate (engine, floors, engine, ...), each figure the median.

  xvfb-run -a -s "-screen 0 1280x720x24" bench/frame/pass_floors.py build/bin/quillmoor [--levels small,town]
      [--reps 3]
"""
import argparse
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import frame_bench  # noqa: E402

# Zone of the engine's profiler -> the floor that stands for it.
FLOOR_OF = {"sky + opaque": "geometry", "TAA": "taa", "exposure + bloom": "bloom", "tonemap": "tonemap",
            "transparent + particles": "particles"}


def level_geometry(work, level):
    """The level's draws and lamps for the geometry floor, made once from the frame benchmark's .glb."""
    glb = frame_bench.make_level(work, level)
    out = os.path.join(work, f"geometry-{level}.bin")
    if not os.path.exists(out) or os.path.getmtime(out) < os.path.getmtime(glb):
        subprocess.run([sys.executable, os.path.join(HERE, "level_geometry.py"), glb, out], check=True)
    return out


def run_floors(work, level):
    binary = os.path.join(work, "pass_floors")
    source = os.path.join(HERE, "pass_floors.c")
    if not os.path.exists(binary) or os.path.getmtime(binary) < os.path.getmtime(source):
        subprocess.run(["cc", "-O2", "-o", binary, source, "-lGL", "-lX11", "-lm"], check=True)
    camera = [str(v) for v in frame_bench.LEVELS[level][1]]
    cmd = [binary, "1280", "720", "0.67", level_geometry(work, level), *camera]
    if level == "particles":
        cmd.append("particles")   # and the floor of its particle draw
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    return {name: float(ms) for name, ms in (line.split() for line in out.splitlines() if line.strip())}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("engine")
    parser.add_argument("--levels", default="small,town")
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--frames", type=int, default=60)
    parser.add_argument("--work", default="/tmp/quillmoor-frame-bench")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("No DISPLAY: run under xvfb-run -a -s \"-screen 0 1280x720x24\"")
    os.makedirs(args.work, exist_ok=True)
    bench_args = argparse.Namespace(engine=os.path.abspath(args.engine), engine_env=[], warmup=40)
    shim = frame_bench.build_shim(args.work)
    floors = {level: {} for level in args.levels.split(",")}
    zones = {level: {} for level in floors}
    for rep in range(args.reps):
        for level in zones:
            rc, _, _, text = frame_bench.run_engine(bench_args, args.work, shim, level, "low", args.frames,
                                                     f"floors-{level}-{rep}")
            if rc == 0:
                for name, ms in frame_bench.parse_zones(text).items():
                    zones[level].setdefault(name, []).append(ms)
            for name, ms in run_floors(args.work, level).items():
                floors[level].setdefault(name, []).append(ms)
    for level, z in zones.items():
        floor = {name: statistics.median(v) for name, v in floors[level].items()}
        print(f"\n{level} floors (ms, median of {args.reps}): " + ", ".join(f"{n} {v:.1f}" for n, v in floor.items()))
        print(f"{level}: zone, engine ms, floor ms, engine/floor")
        for name in sorted(z, key=lambda n: -statistics.median(z[n])):
            ms = statistics.median(z[name])
            f = floor.get(FLOOR_OF.get(name, ""))
            print(f"  {name:22} {ms:7.1f} " + (f"{f:7.1f} {ms / f:6.2f}x" if f else "      -      -"))


if __name__ == "__main__":
    main()
