#!/usr/bin/env python3
"""The benchmark runner's frame against the ordinary frame loop's on the same scene.

The runner (`quillmoor --benchmark --stage instancing`) builds the stage, warms up for 60 frames
and measures --frames frames, leaving out the one it takes its picture on; results.json holds
their mean frame time. Its peer is the same scene saved as a level by bench_stage_level (the
stage's own entities, materials, bodies, sun and environment, the same camera path frame by
frame) and played by the ordinary frame loop with --timeout at the same size, without the
overlay, the HUD or the player's body (the runner has none of them). A script there flies the stage's
camera path, takes the picture on the runner's picture frame and reads the frame loop's own
figure, perf_stats().frame_ms (the time between the starts of two frames, as the runner's frame
is the time between the ends of two): the mean over the same frames, the picture's left out.

Both draw with OpenGL under Xvfb from a user folder of the run's own (the same quality tier on
both). Runs alternate in a random order each repetition so a drift in the machine's load reaches
both; each prints the load average, both means, the entity, draw-call and light counts of both
sides and their ratio (runner over frame loop), and the end the median ratio. The two pictures
are kept under --work and their mean difference per channel printed; counts, frame numbers or pictures apart end
the run with exit code 1, as not the same work.

  xvfb-run -a -s "-screen 0 1280x720x24" bench/runner_frames.py build/bin/quillmoor \\
      build/bench/bench_stage_level [--frames 300] [--reps 3]
"""
import argparse
import json
import os
import random
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data"))
from png_red_halves_reader import read_png  # noqa: E402

WARM_UP = 60
# The mean difference per channel (0-255) two pictures of the same frame may have.
MOST_PICTURE_DIFFERENCE = 2.0

# The level's script: the stage's camera on every frame, the picture on the runner's picture
# frame, and every frame's interval; the driver picks the measured ones. perf_stats().frame_ms
# read on frame k (from 1) is frame k - 1's length.
SCRIPT = """local path = %(path)s
local frame, times, counts = 0, {}, nil
function on_update()
    frame = frame + 1
    if frame == 1 then ui.hud(false) end
    local at = path[math.min(frame, #path)]
    camera.set(vec3(at[1][1], at[1][2], at[1][3]), vec3(at[2][1], at[2][2], at[2][3]))
    if frame > 1 then times[#times + 1] = string.format('%%.4f', perf_stats().frame_ms) end
    if frame == %(picture)d then screenshot(%(shot)s) end
    if frame == %(picture)d + 2 then
        local r = render_stats()
        counts = string.format('{"entities": %%d, "draw_calls": %%d, "lights": %%d, "shadow_faces": %%d}',
                               world_streaming().objects, r.draws, r.lights, r.shadow_faces)
    end
    if frame == %(last)d then
        print('runner_frames counts ' .. counts)
        print('runner_frames times [' .. table.concat(times, ', ') .. ']')
        quit()
    end
end
"""


def load():
    return " ".join(open("/proc/loadavg").read().split()[:3])


def picture_difference(a, b):
    """The mean absolute difference of the RGB channels (0-255), or None for different sizes."""
    wa, ha, ca, ra = read_png(a)
    wb, hb, cb, rb = read_png(b)
    if (wa, ha) != (wb, hb):
        return None
    total = 0
    for la, lb in zip(ra, rb):
        for x in range(wa):
            for k in range(3):
                total += abs(la[x * ca + k] - lb[x * cb + k])
    return total / (wa * ha * 3)


def run_runner(args, env, out):
    cmd = [args.quillmoor, "--benchmark", "--opengl", "--size", str(args.size[0]), str(args.size[1]),
           "--stage", args.stage, "--bench-frames", str(args.frames), "--out", out]
    done = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=1800)
    if done.returncode != 0:
        sys.exit("the runner failed:\n" + done.stderr[-2000:])
    stage = json.load(open(os.path.join(out, "results.json")))["stages"][0]
    counts = {k: stage[k] for k in ("entities", "draw_calls", "lights", "shadow_faces")}
    return stage["avg_ms"], stage["frames"], counts, os.path.join(out, stage["screenshot"]), gpu_zones(done.stderr)


def run_level(args, env, level, script, shot):
    cmd = [args.quillmoor, level, "--opengl", "--size", str(args.size[0]), str(args.size[1]), "--no-overlay",
           "--script", script, "--timeout", "1200"]
    done = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=1800)
    lines = {}
    for line in done.stderr.splitlines() + done.stdout.splitlines():
        if "runner_frames " in line:
            key, value = line.split("runner_frames ", 1)[1].split(" ", 1)
            lines[key] = json.loads(value)
    if done.returncode != 0 or "times" not in lines:
        sys.exit("the level run failed:\n" + done.stderr[-2000:])
    # times[i] is the length of frame i + 1 (from 1); the runner's measured frames are 61 to
    # 60 + frames, less its picture frame.
    picture = args.frames // 2 + WARM_UP + 1
    measured = [t for frame, t in enumerate(lines["times"], start=1)
                if WARM_UP < frame <= WARM_UP + args.frames and frame != picture]
    return statistics.mean(measured), len(measured), lines["counts"], shot, gpu_zones(done.stderr)


def gpu_zones(log):
    """The engine's own GPU zones, the line it logs at exit (the last frames' figures)."""
    for line in log.splitlines():
        if "GPU time by zone" in line:
            return line.split("GPU time by zone", 1)[1].strip()
    return "(no GPU zones logged)"


def write_level(args, work):
    stem = os.path.join(work, args.stage)
    frames = args.frames + WARM_UP
    subprocess.run([args.stage_level, args.stage, str(frames), stem], check=True)
    path = json.load(open(stem + "_camera.json"))
    lua_path = "{" + ",\n".join("{{%.6f, %.6f, %.6f}, {%.6f, %.6f, %.6f}}" % (*p, *l) for p, l in path) + "}"
    shot = os.path.join(work, "level_" + args.stage + ".png")
    script = os.path.join(work, args.stage + "_frames.lua")
    with open(script, "w") as f:
        f.write(SCRIPT % {"path": lua_path, "picture": args.frames // 2 + WARM_UP + 1, "shot": json.dumps(shot),
                          "last": frames + 1})
    return stem + ".gltf", script, shot, json.load(open(stem + "_counts.json"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("quillmoor")
    parser.add_argument("stage_level")
    parser.add_argument("--stage", default="instancing")
    parser.add_argument("--frames", type=int, default=300)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--size", type=int, nargs=2, default=[480, 270])
    parser.add_argument("--work", default="/tmp/quillmoor-runner-frames")
    args = parser.parse_args()
    args.quillmoor = os.path.abspath(args.quillmoor)
    os.makedirs(args.work, exist_ok=True)
    level, script, shot, built = write_level(args, args.work)
    print("stage %s as built: %s" % (args.stage, json.dumps(built)))
    home = os.path.join(args.work, "home")
    os.makedirs(home, exist_ok=True)
    env = dict(os.environ, HOME=home)
    ratios, mismatches = [], []
    for rep in range(args.reps):
        sides = ["runner", "level"]
        random.shuffle(sides)
        figures = {}
        for side in sides:
            before = load()
            if side == "runner":
                figures[side] = run_runner(args, env, os.path.join(args.work, "runner"))
            else:
                figures[side] = run_level(args, env, level, script, shot)
            print("  %-6s load %s  %.2f ms a frame over %d frames  %s" % (side, before, figures[side][0],
                                                                       figures[side][1], json.dumps(figures[side][2])))
        if figures["runner"][2] != figures["level"][2] or figures["runner"][1] != figures["level"][1]:
            mismatches.append(rep + 1)
        ratio = figures["runner"][0] / figures["level"][0]
        ratios.append(ratio)
        print("rep %d  runner %.2f ms  frame loop %.2f ms  ratio %.3f" % (rep + 1, figures["runner"][0],
                                                                       figures["level"][0], ratio))
        for side in ("runner", "level"):
            print("    %-6s GPU %s" % (side, figures[side][4]))
        sys.stdout.flush()
    difference = picture_difference(figures["runner"][3], figures["level"][3])
    print("pictures: %s and %s, mean difference %s per channel (0-255)" % (
        figures["runner"][3], figures["level"][3], "n/a (sizes differ)" if difference is None else "%.2f" % difference))
    print("median ratio runner / frame loop %.3f (at most 1.05 wanted); uptime: %s" % (
        statistics.median(ratios), subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()))
    # Not the same work: counts or frames apart, or pictures that differ by more than the
    # temporal filter's jitter can explain.
    if mismatches:
        print("NOT THE SAME WORK: the counts or the frame numbers differ in repetitions %s" % mismatches)
        return 1
    if difference is None or difference > MOST_PICTURE_DIFFERENCE:
        print("NOT THE SAME PICTURE: the mean difference is over %.1f" % MOST_PICTURE_DIFFERENCE)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
