#!/usr/bin/python3
"""The Vulkan particle passes of the frame benchmark's particles level beside their floors, on lavapipe.

The floors (vk_particle_floors.c, shaders in floor_shaders/) are the passes reduced to their
essential work: the bitonic sort of the same 131,072 entries with the same three modes, 512
invocations a group and blocks of 1,024; and the draw of the same 125,000 camera-facing quads
(six vertices an instance, each particle read through the order buffer) of a soft dot, softened
by the depth under each fragment and blended into the same RGBA16F colour and motion targets at
1280 x 720 ("draw1": the colour target alone; "draw4": the four scene targets bound as the engine
binds them, two masked off). The engine's figures are its GPU zones
("particles + fluids": simulation, keys and sort; "transparent + particles": the particle pass,
nothing else being transparent there), each the median of its last 16 frames, from runs of the
level at the lowest tier. Runs alternate (engine, floors, ...), each figure the median of --reps.

  xvfb-run -a -s "-screen 0 1280x720x24" bench/frame/particle_floors.py build/bin/quillmoor [--reps 3]
      [--threads 1]

--threads sets LP_NUM_THREADS for both sides (1: one rasterizer thread, far steadier under load);
--base runs a second engine binary (one made before a change) in every repetition too.
"""
import argparse
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import frame_bench  # noqa: E402

# (source, module, extra glslang arguments)
SHADERS = [(name, name, []) for name in
           ("floor_sort.comp", "floor_step.comp", "floor_keys.comp", "floor_particle.vert", "floor_particle.frag")]
SHADERS.append(("floor_particle.frag", "floor_particle4.frag", ["-DFOUR_TARGETS"]))
# Engine zone -> the floors that stand for it.
FLOORS_OF = {"particles + fluids": ("step + keys + sort",), "transparent + particles": ("draw", "draw4", "draw1")}


def build_floors(work):
    out = os.path.join(work, "particle-floors")
    os.makedirs(out, exist_ok=True)
    binary = frame_bench.build_c(os.path.join(out, "vk_particle_floors"), "vk_particle_floors.c", [],
                                 ["-lvulkan", "-lm"])
    for name, module, extra in SHADERS:
        src, spv = os.path.join(HERE, "floor_shaders", name), os.path.join(out, module + ".spv")
        if not os.path.exists(spv) or os.path.getmtime(spv) < os.path.getmtime(src):
            subprocess.run(["glslangValidator", "-V", "--target-env", "vulkan1.3", *extra, "-o", spv, src], check=True,
                           stdout=subprocess.DEVNULL)
    return binary, out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("engine")
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--frames", type=int, default=140, help="past the 120 frames the emitters need to fill")
    parser.add_argument("--threads", type=int, default=0, help="LP_NUM_THREADS for both sides (0: lavapipe's own)")
    parser.add_argument("--work", default="/tmp/quillmoor-frame-bench")
    parser.add_argument("--base", help="a second engine binary (the one before a change), run beside it")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("No DISPLAY: run under xvfb-run -a -s \"-screen 0 1280x720x24\"")
    os.makedirs(args.work, exist_ok=True)
    threads = [f"LP_NUM_THREADS={args.threads}"] if args.threads else []
    bench_args = argparse.Namespace(engine=os.path.abspath(args.engine), engine_env=threads, warmup=40)
    shim = frame_bench.build_shim(args.work)
    binary, shader_dir = build_floors(args.work)
    env = dict(os.environ, **dict(item.split("=", 1) for item in threads))
    sides = {"engine": bench_args.engine}
    if args.base:
        sides["base"] = os.path.abspath(args.base)
    zones, floors = {side: {} for side in sides}, {}
    for rep in range(args.reps):
        for side, engine in sides.items():
            rc, _, _, text, _ = frame_bench.run_engine(bench_args, args.work, shim, "particles", "low", args.frames,
                                                     f"particle-floors-{side}-{rep}", engine, "--vulkan")
            if rc == 0:
                for name, ms in frame_bench.parse_zones(text).items():
                    zones[side].setdefault(name, []).append(ms)
        out = subprocess.run([binary, shader_dir], capture_output=True, text=True, check=True, env=env).stdout
        for line in out.splitlines():
            if line.strip():
                name, ms = line.split()
                floors.setdefault(name, []).append(float(ms))
    floor = {name: statistics.median(v) for name, v in floors.items()}
    if all(n in floor for n in ("step", "keys", "sort")):
        floor["step + keys + sort"] = floor["step"] + floor["keys"] + floor["sort"]
    print(f"floors (ms, median of {args.reps}): " + ", ".join(f"{n} {v:.1f}" for n, v in floor.items()))
    base = zones.get("base", {})
    print("\nzone, engine ms" + (", base ms" if base else "") + ", floor, floor ms, engine/floor")
    engine = zones["engine"]
    for name in sorted(engine, key=lambda n: -statistics.median(engine[n])):
        ms = statistics.median(engine[name])
        row = f"  {name:24} {ms:7.1f}" + (f" {statistics.median(base[name]):7.1f}" if name in base else
                                           "        " if base else "")
        shown = [f for f in FLOORS_OF.get(name, ()) if f in floor]
        if not shown:
            print(row)
        for f in shown:
            print(f"{row}  {f:18} {floor[f]:7.1f} {ms / floor[f]:6.2f}x")

if __name__ == "__main__":
    main()
