#!/usr/bin/python3
"""Launch to the first frame against Godot 3.2's, on the same Blender-made levels.

A launch is timed as a user sees it: from just before the program is started (exec) to the first
frame of the level presented in its 1280 x 720 window. Both programs run with the frame
benchmark's preloaded swap_times.so, which notes the steady clock as every glXSwapBuffers and
vkQueuePresentKHR returns (KX_SWAP_AFTER): the software rasterizer draws a frame inside the swap. The engine logs "First frame: ... ms after the start" right after it presents
its first frame: its frame is the last present noted before that line, and the run is stopped
there. Godot runs the frame benchmark's peer project (bench/frame/godot) told to "launch": its
script prints "First frame" in its first _process and quits, so the frame drawn after it is its
last swap. Both sides must load the same level: the engine's "Loaded ...: N meshes" and the peer's
"Level: N meshes" (its MeshInstance nodes) have to agree, or the benchmark stops.

Every run after one untimed warm-up run of each side (the engine's ends itself after 3 s) finds the caches a second launch finds: the
engine's user folder with its saved settings and pipeline cache, and one Mesa shader cache that
both sides share (first_start_bench.py times the first start on empty caches). Runs are
interleaved: each repetition runs every side of every level once in a random order. The table
gives each side's median and the median of the per-repetition ratios, with the load average,
for the wall time and for the CPU time of all the process's threads to its first frame (the
peer's to its end, a little after): on a loaded machine the CPU figures move far less. With both
renderers the Vulkan rows give their ratios over OpenGL's too (/opengl, cpu/gl).
The engine's own figure (from its start to the first frame) is given beside: what is left is the
time before the engine's start (exec, the dynamic loader, static initialisers).

The peer is Godot at its defaults on its GLES3 driver (--peers adds "gles2" and
"gles3-lowest", the frame benchmark's lowest settings); the engine runs on OpenGL (llvmpipe) and
Vulkan (lavapipe), --renderers chooses.

  xvfb-run -a -s "-screen 0 1280x720x24 -noreset" bench/frame/launch_bench.py build/bin/quillmoor \\
      [--reps 5] [--levels small,town] [--renderers opengl,vulkan] [--peers gles3]

--cold times first launches instead: every run gets an empty user folder and an empty Mesa shader
cache of its own (no warm-up runs), so the engine compiles its shaders and the driver its programs
again, and so does Godot.

--base runs a second engine binary (a copy made before a change) in every repetition as well, with
its own user folder (a SPIR-V cache shared by two binaries would hold one of them only)
(column /base: the engine over it, under the same load drift).

--tier ultra (or shared) starts the engine at that tier of the frame benchmark's: its row saved in
the settings.json of each engine run's user folder, written before every run, and the run's log
must name it; without, the engine starts at its own first-run choice (the lowest tier on llvmpipe).
The peer stays at its defaults.

--floor adds Vulkan's first-frame floor as a side (vk_first_frame_floor.c): a bare program that
makes the pipelines the engine's first frame draws with, from the engine's own SPIR-V and states
as a run under the capture layer (vk_pipeline_capture.c) wrote them, and draws once with each
before it presents. The capture is made once, by a first Vulkan launch of each level on empty
caches; every engine Vulkan run after it runs under the layer too, and the benchmark stops when a
run's first frame drew other pipelines or programs than the floor drew (their count and a hash
over their SPIR-V). With --cold the floor's runs get an empty Mesa shader cache each as well.
Column /floor: the engine's Vulkan launch over the floor's.

Needs what frame_bench.py needs (Blender, Godot 3.2, a C compiler); its levels and peer projects
go under --work (default /tmp/quillmoor-launch-bench).
"""
import argparse
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import frame_bench  # noqa: E402  (the levels, the peer projects and the swap shim)

PEERS = {"gles3": ("GLES3", False), "gles2": ("GLES2", False), "gles3-lowest": ("GLES3", True)}


class Run:
    """One launch: the swaps noted, the log lines with the time each arrived (ns of the steady
    clock), and the time of the exec."""

    def __init__(self, cmd, env, mark, stop_at_mark, log, timeout=300):
        self.lines = []
        self.exec_ns = time.monotonic_ns()
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, text=True,
                             errors="replace")
        deadline = time.monotonic() + timeout
        self.mark_ns = None
        for line in p.stdout:
            now = time.monotonic_ns()
            self.lines.append(line)
            if self.mark_ns is None and mark in line:
                self.mark_ns = now
                if stop_at_mark:
                    p.kill()
                    break
            if time.monotonic() > deadline:
                p.kill()
                break
        self.lines += p.stdout.readlines() if p.stdout and not p.stdout.closed else []
        # The CPU time of all its threads, from the exec to the mark (the engine is stopped there)
        # or to its end (the peer quits after its first frame): under load it moves far less than
        # the wall time.
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        self.cpu_ms = (usage.ru_utime + usage.ru_stime) * 1000.0
        self.rc = p.returncode
        with open(log, "w") as f:
            f.writelines(self.lines)
        self.swaps = []
        try:
            with open(env["KX_SWAP_TIMES"]) as f:
                self.swaps = [int(line.split()[0]) for line in f if line.strip()]
        except OSError:
            pass

    def text(self):
        return "".join(self.lines)


def environment(work, shim, swaps, user="user", cold=None):
    """The run's folders; `cold` names a folder of the run's own that takes the user folder, the
    home and the Mesa shader cache, empty (a first launch)."""
    if cold:
        shutil.rmtree(cold, ignore_errors=True)
        work = cold
    home = os.path.join(work, "home")
    os.makedirs(home, exist_ok=True)
    return dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_CACHE_HOME=os.path.join(home, "cache"),
                KX_USER_DIR=os.path.join(work, user), MESA_SHADER_CACHE_DIR=os.path.join(work, "mesa-cache"),
                LD_PRELOAD=shim, KX_SWAP_TIMES=swaps, KX_SWAP_AFTER="1")


def cold_folder(args, tag):
    return os.path.join(args.work, "cold", tag) if args.cold else None


def fnv(data, h=1469598103934665603):
    for b in data:
        h = ((h ^ b) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return h


def first_frame_drawn(capture):
    """What a capture's first frame drew: (pipelines, distinct programs, hash over the programs'
    hashes sorted), as vk_first_frame_floor prints it."""
    stages, bound = {}, set()
    current = None
    with open(os.path.join(capture, "capture.txt")) as f:
        for line in f:
            w = line.split()
            if not w:
                continue
            if w[0] in ("gfx", "comp"):
                current = w[1]
                stages[current] = [w[4]] if w[0] == "comp" else []
            elif w[0] == "stage" and current:
                stages[current].append(w[2])
            elif w[0] == "bind" and w[2] == "0":
                bound.add(w[1])
    programs = sorted({h for p in bound for h in stages.get(p, [])})
    return len(bound), len(programs), "%016x" % fnv("".join(programs).encode())


def capture_env(args, env, capture, programs):
    """The capture layer on; `programs` has it write the SPIR-V too (the floor's capture)."""
    shutil.rmtree(capture, ignore_errors=True)
    os.makedirs(capture)
    return dict(env, VK_LAYER_PATH=args.layer_dir, VK_INSTANCE_LAYERS=CAPTURE_LAYER, KX_CAPTURE_DIR=capture,
                KX_CAPTURE_SPIRV="1" if programs else "0")


def save_tier(user, tier):
    """The tier's row as the bare level's saved settings (its folder is named "Quillmoor")."""
    folder = os.path.join(user, "Quillmoor")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "settings.json"), "w") as f:
        json.dump({"graphics": frame_bench.SAVED_TIERS[tier]}, f)


def launch_engine(args, shim, level, glb, renderer, tag, binary, warm=False, user="user", capture=None,
                  programs=False):
    swaps = os.path.join(args.work, f"swaps-{tag}.txt")
    camera = [str(v) for v in frame_bench.LEVELS[level][1]]
    cmd = [binary, glb, "--" + renderer, "--size", "1280", "720", "--camera-yup", *camera]
    if warm:
        cmd += ["--timeout", "3"]   # it ends itself, saving its settings and caches as a run does at exit
    env = environment(args.work, shim, swaps, user, cold_folder(args, tag))
    if args.tier:
        save_tier(env["KX_USER_DIR"], args.tier)
    if capture:
        env = capture_env(args, env, capture, programs)
    run = Run(cmd, env, "First frame:", not warm, os.path.join(args.work, f"{tag}.log"))
    out = run.text()
    if args.tier and f"Graphics quality: {frame_bench.TIER_NAMES[args.tier]} (saved settings)" not in out:
        sys.exit(f"the engine's {renderer} launch of {level} didn't start at {args.tier} (see {args.work}/{tag}.log)")
    loaded = re.search(r"Loaded .*: (\d+) meshes", out)
    own = re.search(r"First frame: (\d+) ms after the start", out)
    before = [s for s in run.swaps if run.mark_ns is not None and s <= run.mark_ns]
    if not loaded or not own or not before:
        sys.exit(f"the engine's {renderer} launch of {level} gave no first frame (see {args.work}/{tag}.log)")
    got = {"ms": (before[-1] - run.exec_ns) / 1e6, "own_ms": float(own.group(1)), "meshes": int(loaded.group(1)),
           "cpu_ms": run.cpu_ms}
    if capture:
        got["drawn"] = first_frame_drawn(capture)
    return got


def launch_floor(args, shim, level, tag):
    swaps = os.path.join(args.work, f"swaps-{tag}.txt")
    env = environment(args.work, shim, swaps, cold=cold_folder(args, tag))
    run = Run([args.floor_binary, args.captures[level]], env, "First frame", False,
              os.path.join(args.work, f"{tag}.log"))
    drawn = re.search(r"pipelines (\d+) spirv (\d+) ([0-9a-f]+)", run.text())
    before = [s for s in run.swaps if run.mark_ns is not None and s <= run.mark_ns]
    if run.rc != 0 or not drawn or not before:
        sys.exit(f"the floor's launch of {level} gave no first frame (see {args.work}/{tag}.log)")
    return {"ms": (before[-1] - run.exec_ns) / 1e6, "meshes": args.capture_meshes[level], "cpu_ms": run.cpu_ms,
            "drawn": (int(drawn.group(1)), int(drawn.group(2)), drawn.group(3))}


CAPTURE_LAYER = "VK_LAYER_QUILLMOOR_capture"


def build_floor(args):
    """The capture layer with its manifest, and the floor."""
    args.layer_dir = os.path.join(args.work, "layer")
    os.makedirs(args.layer_dir, exist_ok=True)
    frame_bench.build_c(os.path.join(args.layer_dir, "libvk_pipeline_capture.so"), "vk_pipeline_capture.c",
                        ["-shared", "-fPIC", "-fvisibility=hidden"], ["-lpthread"])
    manifest = {"file_format_version": "1.1.2", "layer": {
        "name": CAPTURE_LAYER, "type": "GLOBAL", "library_path": "./libvk_pipeline_capture.so",
        "api_version": "1.3.239", "implementation_version": "1", "description": "the pipelines a program makes and binds",
        "functions": {"vkGetInstanceProcAddr": "CaptureGetInstanceProcAddr",
                      "vkGetDeviceProcAddr": "CaptureGetDeviceProcAddr"}}}
    with open(os.path.join(args.layer_dir, "capture_layer.json"), "w") as f:
        json.dump(manifest, f)
    args.floor_binary = frame_bench.build_c(os.path.join(args.work, "vk_first_frame_floor"), "vk_first_frame_floor.c",
                                            [], ["-lvulkan", "-lX11", "-lm", "-ldl"])


def capture_levels(args, shim, glbs, levels):
    """Each level's first frame as the engine draws it on empty caches, for the floor to draw."""
    args.captures, args.capture_meshes = {}, {}
    for level in levels:
        capture = os.path.join(args.work, "captures", level)
        cold = os.path.join(args.work, "cold", f"capture-{level}")
        shutil.rmtree(cold, ignore_errors=True)
        saved, args.cold = args.cold, True
        got = launch_engine(args, shim, level, glbs[level], "vulkan", f"capture-{level}", args.engine, capture=capture,
                            programs=True)
        args.cold = saved
        args.captures[level], args.capture_meshes[level] = capture, got["meshes"]
        print(f"{level}: the engine's first frame draws {got['drawn'][0]} pipelines of {got['drawn'][1]} programs "
              f"(SPIR-V hash {got['drawn'][2]})", file=sys.stderr, flush=True)


def launch_peer(args, shim, level, project, tag):
    swaps = os.path.join(args.work, f"swaps-{tag}.txt")
    with open(os.path.join(project, "bench.json"), "w") as f:
        json.dump({"frames": 1, "camera": frame_bench.LEVELS[level][1], "launch": True}, f)
    cmd = ["godot3", "--path", project, "--audio-driver", "Dummy"]
    run = Run(cmd, environment(args.work, shim, swaps, cold=cold_folder(args, tag)), "First frame", False,
              os.path.join(args.work, f"{tag}.log"))
    meshes = re.search(r"Level: (\d+) meshes", run.text())
    if run.rc != 0 or run.mark_ns is None or not meshes or not run.swaps:
        sys.exit(f"Godot's launch of {level} gave no first frame (see {args.work}/{tag}.log)")
    # The script quits in the first frame's _process: the frame drawn after it is the last swap.
    return {"ms": (run.swaps[-1] - run.exec_ns) / 1e6, "meshes": int(meshes.group(1)), "cpu_ms": run.cpu_ms}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("engine", help="build/bin/quillmoor")
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--levels", default="small,town")
    parser.add_argument("--renderers", default="opengl,vulkan")
    parser.add_argument("--peers", default="gles3", help="of " + ", ".join(PEERS))
    parser.add_argument("--work", default="/tmp/quillmoor-launch-bench")
    parser.add_argument("--cold", action="store_true", help="first launches: empty caches for every run, no warm-up")
    parser.add_argument("--base", help="a second engine binary (the one before a change), run in every repetition too")
    parser.add_argument("--tier", choices=sorted(frame_bench.SAVED_TIERS),
                        help="the engine's tier, saved in its user folder (default: its own first-run choice)")
    parser.add_argument("--floor", action="store_true", help="Vulkan's first-frame floor as a side (needs --renderers vulkan)")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit('No DISPLAY: run under xvfb-run -a -s "-screen 0 1280x720x24 -noreset"')
    args.engine = os.path.abspath(args.engine)
    args.work = os.path.abspath(args.work)
    if args.base:
        args.base = os.path.abspath(args.base)
    os.makedirs(args.work, exist_ok=True)
    shim = frame_bench.build_shim(args.work)
    levels = args.levels.split(",")
    renderers = args.renderers.split(",")
    peers = args.peers.split(",")
    for peer in peers:
        if peer not in PEERS:
            parser.error(f"no peer {peer!r} (there are {', '.join(PEERS)})")
    glbs = {level: frame_bench.make_level(args.work, level) for level in levels}
    projects = {(level, peer): frame_bench.make_peer_project(args.work, level, glbs[level], *PEERS[peer])
                for level in levels for peer in peers}
    sides = [("engine", r) for r in renderers] + ([("base", r) for r in renderers] if args.base else []) + [
        ("peer", p) for p in peers]
    if args.floor:
        if "vulkan" not in renderers:
            parser.error("--floor compares the engine's Vulkan launch: give --renderers with vulkan")
        build_floor(args)
        capture_levels(args, shim, glbs, levels)
        sides.append(("floor", "vulkan"))

    def launch(level, side, tag, warm=False):
        kind, name = side
        if kind == "floor":
            return launch_floor(args, shim, level, f"{tag}-floor")
        if kind in ("engine", "base"):
            binary = args.engine if kind == "engine" else args.base
            # Each binary keeps its own user folder: its SPIR-V cache holds its own shaders alone,
            # and a shared one would have each side compile what the other's run replaced.
            user = "user" if kind == "engine" else "user-base"
            capture = os.path.join(args.work, "captures", f"{tag}-{kind}") if args.floor and name == "vulkan" else None
            return launch_engine(args, shim, level, glbs[level], name, f"{tag}-{kind}", binary, warm, user, capture)
        return launch_peer(args, shim, level, projects[(level, name)], tag)

    for level in levels if not args.cold else []:   # the caches a second launch finds
        for side in sides:
            launch(level, side, f"warmup-{level}-{side[1]}", True)
    results = {level: {side: [] for side in sides} for level in levels}
    loads = []
    rng = random.Random()
    for rep in range(args.reps):
        order = [(level, side) for level in levels for side in sides]
        rng.shuffle(order)
        for level, side in order:
            got = launch(level, side, f"{level}-{side[1]}-{rep}")
            results[level][side].append(got)
        loads.append(os.getloadavg()[0])
        for level in levels:
            meshes = {" ".join(side): results[level][side][-1]["meshes"] for side in sides}
            if len(set(meshes.values())) != 1:
                sys.exit(f"the sides loaded different levels for {level}: meshes {meshes}")
            drawn = {" ".join(side): results[level][side][-1]["drawn"] for side in sides
                     if "drawn" in results[level][side][-1] and side[0] != "base"}
            if len(set(drawn.values())) > 1:
                sys.exit(f"the engine's first frame and the floor drew different pipelines on {level}: {drawn}")
        print(f"rep {rep} " + "; ".join(
            f"{level} " + " ".join(f"{' '.join(side)} {results[level][side][-1]['ms']:.0f}" for side in sides)
            for level in levels) + f" load {loads[-1]:.1f}", file=sys.stderr, flush=True)

    gl_pair = "opengl" in renderers and "vulkan" in renderers
    print(f"\n{'first ' if args.cold else ''}launch to the first frame presented, ms (medians of {args.reps}; ratios are medians of the "
          f"per-repetition ratios); load average {min(loads):.1f}-{max(loads):.1f}" +
          (f"; the engine at {args.tier}" if args.tier else ""))
    print(f"{'level':6} {'side':14} {'meshes':>6} {'launch':>8} {'own':>8} {'cpu':>8} " +
          " ".join(f"{'/' + p:>14}" for p in peers) + (f" {'/base':>8} {'cpu/base':>8}" if args.base else "") +
          (f" {'/floor':>8}" if args.floor else "") + (f" {'/opengl':>8} {'cpu/gl':>8}" if gl_pair else ""))
    def per_rep(runs, other, key):
        return statistics.median(a[key] / b[key] for a, b in zip(runs, other))

    for level in levels:
        for side in sides:
            runs = results[level][side]
            ms = statistics.median(r["ms"] for r in runs)
            own = statistics.median(r["own_ms"] for r in runs) if side[0] in ("engine", "base") else None
            ratios = [statistics.median(a["ms"] / b["ms"] for a, b in zip(runs, results[level][("peer", p)]))
                      for p in peers]
            cpu = statistics.median(r["cpu_ms"] for r in runs)
            base = ""
            if args.base and side[0] == "engine":
                other = results[level][("base", side[1])]
                base = " %7.2fx %7.2fx" % (per_rep(runs, other, "ms"), per_rep(runs, other, "cpu_ms"))
            opengl = ""
            if gl_pair and side[0] in ("engine", "base") and side[1] == "vulkan":
                other = results[level][(side[0], "opengl")]
                opengl = " %7.2fx %7.2fx" % (per_rep(runs, other, "ms"), per_rep(runs, other, "cpu_ms"))
            floor = ""
            if args.floor and side[1] == "vulkan" and side[0] != "floor":
                floor = " %7.2fx" % statistics.median(
                    a["ms"] / b["ms"] for a, b in zip(runs, results[level][("floor", "vulkan")]))
            print(f"{level:6} {side[0] + ' ' + side[1]:14} {runs[0]['meshes']:>6} {ms:>8.0f} " +
                  (f"{own:>8.0f} " if own is not None else f"{'-':>8} ") + f"{cpu:>8.0f} " +
                  " ".join(f"{r:>13.2f}x" for r in ratios) + base + floor + opengl)


if __name__ == "__main__":
    sys.exit(main())
