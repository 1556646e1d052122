#!/usr/bin/python3
"""The OpenGL frame's time against Godot 3.2 on the same Blender-made levels: Godot at its lowest
settings, and Godot drawing what the engine's tier draws (the fair pairs).

Both programs draw the same .glb at 1280 x 720 from the same camera on the same software
rasterizer, and both are timed the same way: a preloaded library (swap_times.c) notes the steady
clock and the process's CPU time at every glXSwapBuffers, and a run's figures are the median
interval between swaps and the median CPU time between swaps after the warm-up frames (the CPU
time, the rasterizer threads' included, moves far less with the machine's load than the interval). Runs are interleaved (every repetition runs each pair once, engine and peer in a
random order), so a drift in the machine's load reaches both halves of a pair alike. The table
gives each pair's medians, the median of the per-repetition ratios (engine over peer) and the
engine's own GPU zones (each the median of its last 16 frames, from its log at exit). The
warm-up runs past the 30 frames after which the engine caches unmoving lamp-shadow casters.

  xvfb-run -a -s "-screen 0 1280x720x24" bench/frame/frame_bench.py build/bin/quillmoor [--reps 5]
      [--base /tmp/quillmoor-before]

--base runs a second engine binary (a copy made before a change) in every pair as well, so that a
change is measured against its predecessor under the same load drift (columns base/peer and
engine/base). For such a comparison, --no-peer leaves Godot out and --engine-env LP_NUM_THREADS=1
has llvmpipe draw on one thread: its CPU time a frame then moves far less with the machine's load
(about 8 % run to run against 15-25 % with every core), which shows changes of 10 % or more. --vulkan times the engine's Vulkan renderer (on lavapipe) and also runs its OpenGL
one (on llvmpipe) in every pair (column engine/opengl), and prints both renderers' GPU zones side by
side (each zone's per-repetition Vulkan/OpenGL ratio). --extras also runs the engine on a copy of
each level whose every material has a clear coat and a sheen (column extras/engine: what the
material extras cost). The "checker" level is the large one with
a checker-textured floor; "particles" holds 40 alpha-blended and 10 additive emitters of 2,500
particles each (--levels particles --tiers low), which Godot draws with its own GPU Particles.

The first peer is Godot 3.2 turned all the way down, on each of its two drivers: a project with
quality/driver/driver_name "GLES2" or "GLES3" and godot/settings/lowest.cfg as its override.cfg
(force_vertex_shading on, MSAA 0, anisotropy 1, shadow filter mode 0, framebuffer allocation 2,
no environment: no sky, no effects, no shadows). Both run in every pair (columns gles2 and gles3)
and the peer of a repetition is the faster of the two (engine/peer), except on "particles", whose
peer is GLES3 alone (Godot's GLES2 driver draws no GPU Particles). That peer draws another picture
than the engine's tiers do; the fair peer (column fair, ratio engine/fair) draws the tier's: beside
"low", godot/settings/low.cfg (the engine's procedural sky as a ProceduralSky lighting the
ambient, the sun's shadows in four cascades over 60 m at the engine's split distances with one
filtered comparison a pixel, per-pixel lighting, glow, the engine's filmic curve, FXAA for TAA, at
the tier's render scale, 858 x 482 stretched to the window); beside "ultra", godot/settings/high.cfg
(shadows on every light with PCF13, SSAO, SSR, glow, the 200 m cascades); both on GLES3. Each
peer prints what it drew with (its override's keys as Godot reads them back, the driver, the view
size, the environment, each light's shadows) and the engine logs its tier; a side whose log
disagrees with its pair gets no time and the benchmark fails. The last repetition's pictures
of every side are listed at the end (engine-<level>-<tier>-<rep>-<side>.png and peer-...).
"town" is the level-start benchmark's Blender town (about 300 meshes) with a sun added, seen
from 60 m;
"occluded" holds 200 boxes behind a wall, "unoccluded" the same with occlusion culling off and
"wall" the wall without the boxes (the floor of culling them).
"busy" (make_busy_level.py) holds a crowd of 200 baked figures wandering a 25 m disc, 12 rigged
dummies gone limp as ragdolls (its log must count all 12 lying, or the run fails) and two cloths on an 80 m floor, seen from 34 m; "bare" is the same
level without its figures (the floor, the sun and the cloths): run them with --levels busy,bare
--no-peer and the line busy/bare gives each side's median of the per-repetition ratios, the GPU
zones of each level telling where the figures' time goes.

(Debian's python3, as the shebang says: Blender takes numpy from its packages.)

Needs Blender (makes the levels), Godot 3.2 (Debian's godot3, whose editor imports the level)
and a C compiler. Everything it makes goes under --work (default /tmp/quillmoor-frame-bench).
The engine's tier: "low" is its own choice on llvmpipe (no saved settings); "ultra" writes the
ultra row into a settings.json of its own user folder; "shared" writes the low row without TAA
and bloom, which Godot doesn't run here, at full size: nearly the work both share.
"""
import argparse
import json
import os
import random
import re
import shutil
import statistics
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))

# Each level: the Blender script that makes it, and a camera in the engine's Y-up axes
# (x y z yaw pitch, degrees; yaw -90 looks along -Z) that both programs take.
LEVELS = {
    "small": (os.path.join(ROOT, "tests", "data", "make_level_spinner.py"), [0.0, 4.0, 9.0, -90.0, -15.26]),
    "large": (os.path.join(HERE, "make_frame_level.py"), [0.0, 8.0, 24.0, -90.0, -18.43]),
    "checker": (os.path.join(HERE, "make_frame_level.py"), [0.0, 8.0, 24.0, -90.0, -18.43], ["checker"]),
    "particles": (os.path.join(HERE, "make_particles_level.py"), [0.0, 4.0, 14.0, -90.0, -12.0]),
    "town": (os.path.join(ROOT, "bench", "make_town_level.py"), [0.0, 20.0, 60.0, -90.0, -18.43], ["sun"]),
    # 200 boxes behind a wall, with occlusion culling as the tier sets it and with the level's
    # kx_occlusion "off" (--levels occluded,unoccluded --no-peer: the first over the second);
    # "wall" is the same level without the boxes, the floor of culling them (what "occluded" costs
    # when every hidden box costs nothing).
    "occluded": (os.path.join(HERE, "make_occlusion_level.py"), [0.0, 1.7, 0.0, -90.0, 0.0]),
    "unoccluded": (os.path.join(HERE, "make_occlusion_level.py"), [0.0, 1.7, 0.0, -90.0, 0.0], ["off"]),
    "wall": (os.path.join(HERE, "make_occlusion_level.py"), [0.0, 1.7, 0.0, -90.0, 0.0], ["empty"]),
    # 200 crowd figures, 12 ragdolls and two cloths on a floor (--levels busy,bare --no-peer: the
    # first over the second); "bare" is the same level without its figures, the floor the crowd's
    # levels of detail and the shadows' own level are measured against.
    "busy": (os.path.join(HERE, "make_busy_level.py"), [0.0, 6.0, 34.0, -90.0, -10.0]),
    "bare": (os.path.join(HERE, "make_busy_level.py"), [0.0, 6.0, 34.0, -90.0, -10.0], ["bare"]),
}

# Godot 3.2 at its lowest settings, on each driver: the peer project's override of that pair
# (godot/settings/lowest.cfg).
PEER_DRIVERS = ["GLES2", "GLES3"]
LOWEST = "lowest"
# The fair peer of an engine tier: Godot drawing what that tier draws (godot/settings/<name>.cfg,
# on GLES3, the driver with Godot's effects): beside the lowest tier "low" (a sky, the sun's shadows
# in four cascades, per-pixel lighting, glow and the filmic tone curve at the tier's render scale),
# beside ultra "high" (shadows on every light, its best filter, SSAO, SSR, glow).
FAIR = {"low": "low", "ultra": "high"}
# What the engine's log names each tier ("Graphics quality: ..."): the saved shared row is none
# of the four.
TIER_NAMES = {"low": "low", "ultra": "ultra", "shared": "custom"}

# The particles level's emitters as make_particles_level.py places them (Y-up axes), for Godot,
# whose importer drops the nodes' kx_ keys.
PARTICLE_EMITTERS = [
    {"position": [((i % 10) - 4.5) * 2.0, 0.5, -((i // 10) * 3.0 - 4.0)], "amount": 2500, "lifetime": 2.0,
     "speed": 1.5, "spread": 25.0, "size": 0.25, "additive": i >= 40,
     "color": [1.0, 0.5, 0.2, 0.6] if i >= 40 else [0.4, 0.6, 0.9, 0.5]}
    for i in range(50)]

ULTRA = {"ssao": True, "ssr": True, "volumetrics": True, "motion_blur": True, "dof": True, "shadows": True,
         "vrs": True, "contact_shadows": True, "gi": True, "shadow_resolution": 2048, "shadow_distance": 200.0,
         "render_scale": 1.0, "bloom": True, "aa": "taa"}
# The low row without TAA and bloom, which Godot doesn't run here, drawn at full size as Godot
# draws it: nearly the work both programs share (the engine still draws its sky and sun shadows,
# which a saved settings file can't turn off).
SHARED = {"ssao": False, "ssr": False, "volumetrics": False, "motion_blur": False, "dof": False, "shadows": False,
          "vrs": False, "contact_shadows": False, "gi": False, "shadow_resolution": 1024, "shadow_distance": 60.0,
          "render_scale": 1.0, "bloom": False, "aa": "off"}
SAVED_TIERS = {"ultra": ULTRA, "shared": SHARED}

# Warm-up frames a level needs at the least. The engine steps 1/60 s a frame while it takes a
# screenshot, so the particles level's emitters (lives of 2 s) hold their 2,500 particles each
# only from frame 120 on; before that fewer particles are drawn than the peer draws.
LEVEL_WARMUP = {"particles": 125}
# Frames a level's run needs at the least, however slow: the busy level counts its limp dummies a
# second in (frame 60).
LEVEL_LEAST_FRAMES = {"busy": 65}


def warmup_for(args, level):
    return max(args.warmup, LEVEL_WARMUP.get(level, 0))


def run_quiet(cmd, log, env=None, timeout=900):
    # A start that could not open the display (it happens now and then on a busy Xvfb) is tried
    # once more.
    for attempt in range(2):
        with open(log, "w") as out:
            rc = subprocess.run(cmd, stdout=out, stderr=subprocess.STDOUT, env=env, timeout=timeout).returncode
        with open(log, errors="replace") as f:
            if rc == 0 or "Failed to open display" not in f.read():
                return rc
        time.sleep(2)
    return rc


def build_c(binary, source, flags, libs):
    """Compiles one of this folder's C tools into `binary` when it is missing or older than its
    source or any header of this folder the source includes."""
    path = os.path.join(HERE, source)
    with open(path) as f:
        headers = re.findall(r'^#include "([^"]+)"', f.read(), re.M)
    inputs = [path] + [os.path.join(HERE, h) for h in headers]
    if not os.path.exists(binary) or os.path.getmtime(binary) < max(os.path.getmtime(i) for i in inputs):
        subprocess.run(["cc", *flags, "-O2", "-o", binary, path, *libs], check=True)
    return binary


def build_shim(work):
    return build_c(os.path.join(work, "swap_times.so"), "swap_times.c", ["-shared", "-fPIC"], ["-ldl"])


def make_level(work, name):
    glb = os.path.join(work, "levels", f"{name}.glb")
    script = LEVELS[name][0]
    if not os.path.exists(glb) or os.path.getmtime(glb) < os.path.getmtime(script):
        os.makedirs(os.path.dirname(glb), exist_ok=True)
        extra = LEVELS[name][2] if len(LEVELS[name]) > 2 else []
        rc = run_quiet(["blender", "-b", "--factory-startup", "-P", script, "--", glb, *extra], glb + ".log")
        if rc != 0 or not os.path.exists(glb):
            sys.exit(f"Blender could not make {glb} (see {glb}.log)")
    return glb


def extras_level(work, name):
    """The level with every material given a clear coat and a sheen (KHR_materials_clearcoat and
    KHR_materials_sheen written into its glTF, as an exporter that writes both would)."""
    glb = make_level(work, name)
    out = os.path.join(work, "levels", f"{name}-extras.glb")
    if os.path.exists(out) and os.path.getmtime(out) >= os.path.getmtime(glb):
        return out
    with open(glb, "rb") as f:
        data = f.read()
    length = struct.unpack_from("<I", data, 12)[0]
    doc = json.loads(data[20:20 + length])
    for m in doc.get("materials", []):
        ext = m.setdefault("extensions", {})
        ext["KHR_materials_clearcoat"] = {"clearcoatFactor": 1.0, "clearcoatRoughnessFactor": 0.1}
        ext["KHR_materials_sheen"] = {"sheenColorFactor": [0.5, 0.5, 0.5], "sheenRoughnessFactor": 0.5}
    used = doc.setdefault("extensionsUsed", [])
    used += [e for e in ("KHR_materials_clearcoat", "KHR_materials_sheen") if e not in used]
    text = json.dumps(doc, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 4)
    rest = data[20 + length:]
    body = struct.pack("<II", len(text), 0x4E4F534A) + text + rest
    with open(out, "wb") as f:
        f.write(struct.pack("<III", 0x46546C67, 2, 12 + len(body)) + body)
    return out


def settings_file(settings):
    return os.path.join(HERE, "godot", "settings", f"{settings}.cfg")


def apply_settings(project, driver, settings):
    """project.godot's driver, and the pair's settings as the project's override.cfg (which Godot
    reads over project.godot); with no settings, Godot at its defaults."""
    path = os.path.join(project, "project.godot")
    with open(path) as f:
        lines = [line for line in f.read().splitlines() if not line.startswith("quality/")]
    # Godot's editor drops a section left empty when it saves the project (an imported project
    # whose only rendering keys were the quality ones taken out above): it comes back here.
    if "[rendering]" not in lines:
        lines += ["", "[rendering]"]
    at = lines.index("[rendering]") + 1
    lines[at:at] = [f'quality/driver/driver_name="{driver}"']
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    override = os.path.join(project, "override.cfg")
    if settings:
        shutil.copy(settings_file(settings), override)
    elif os.path.exists(override):
        os.remove(override)


def make_fair_project(work, name, lowest_project, settings):
    """The level's GLES3 peer project, already imported, copied with the fair pair's settings."""
    project = os.path.join(work, f"peer-{name}-{settings}")
    marker = os.path.join(project, ".imported")
    newest = max(os.path.getmtime(os.path.join(lowest_project, ".imported")),
                 os.path.getmtime(settings_file(settings)))
    if not (os.path.exists(marker) and os.path.getmtime(marker) >= newest):
        shutil.rmtree(project, ignore_errors=True)
        shutil.copytree(lowest_project, project)
        os.remove(marker)
    for f in ("main.gd", "main.tscn"):
        shutil.copy(os.path.join(HERE, "godot", f), project)
    apply_settings(project, "GLES3", settings)
    open(marker, "w").close()
    return project


def make_peer_project(work, name, glb, driver, lowest=True):
    """A copy of the peer project holding the level at the driver's lowest settings (or its
    defaults), imported once by Godot's editor."""
    project = os.path.join(work, f"peer-{name}-{driver.lower()}" + ("" if lowest else "-defaults"))
    marker = os.path.join(project, ".imported")
    if os.path.exists(marker) and os.path.getmtime(marker) >= os.path.getmtime(glb):
        # An imported project keeps its level but takes this folder's scene, script and settings.
        for f in ("main.gd", "main.tscn"):
            shutil.copy(os.path.join(HERE, "godot", f), project)
        apply_settings(project, driver, LOWEST if lowest else None)
        return project
    shutil.rmtree(project, ignore_errors=True)
    shutil.copytree(os.path.join(HERE, "godot"), project)
    shutil.copy(glb, os.path.join(project, "level.glb"))
    apply_settings(project, driver, LOWEST if lowest else None)
    # The editor sometimes hangs on its way out after importing (it keeps logging free_static
    # errors): once the imported scene has stood unchanged for a few seconds it is stopped.
    def imported():
        folder = os.path.join(project, ".import")
        return os.path.isdir(folder) and any(f.endswith(".scn") for f in os.listdir(folder))

    with open(os.path.join(project, "import.log"), "w") as out:
        editor = subprocess.Popen(["godot3", "--path", project, "--editor", "--quit", "--audio-driver", "Dummy"],
                                  stdout=out, stderr=subprocess.STDOUT)
        seen = None
        for _ in range(1200):
            if editor.poll() is not None:
                break
            if imported():
                seen = seen or time.time()
                if time.time() - seen > 5:
                    break
            time.sleep(0.5)
        if editor.poll() is None:
            editor.terminate()
            try:
                editor.wait(timeout=10)
            except subprocess.TimeoutExpired:
                editor.kill()
                editor.wait()
    if not imported():
        sys.exit(f"Godot did not import {glb} (see {project}/import.log)")
    open(marker, "w").close()
    return project


def read_settings(settings):
    """The pair's settings file as {"section/key": value text}."""
    keys, section = {}, ""
    with open(settings_file(settings)) as f:
        for line in f:
            line = line.strip()
            if line.startswith("[") and line.endswith("]"):
                section = line[1:-1]
            elif "=" in line and not line.startswith(";") and section:
                key, _, value = line.partition("=")
                keys[f"{section}/{key}"] = value.strip().strip('"')
    return keys


def peer_problems(log, settings, driver):
    """What the peer's log says it drew with that differs from the pair's settings: a key of the
    override Godot reads back otherwise, another driver or view size, an environment (sky and
    effects) where none is asked for or none where one is, a light's shadows other than asked
    (and, in a fair pair, no shadowed sun)."""
    want = read_settings(settings)
    with open(log, errors="replace") as f:
        lines = [line.strip()[len("bench: "):] for line in f if line.startswith("bench: ")]
    problems = [f"Godot read back {line}" for line in lines if line.startswith("setting ") and " DIFFERENT " in line]
    if sum(line.startswith("setting ") for line in lines) != len(want):
        problems.append(f"Godot read back {sum(line.startswith('setting ') for line in lines)} of the "
                        f"{len(want)} settings in {settings}.cfg")
    size = (want.get("display/window/size/width", "1280"), want.get("display/window/size/height", "720"))
    view = f"viewport ({size[0]}, {size[1]}) in a window of (1280, 720)"
    if not any(line.startswith(f"video driver {driver} ") and view in line for line in lines):
        problems.append(f"not drawn on {driver} at {size[0]} x {size[1]} in a 1280 x 720 window")
    sky = want.get("bench/environment") == "true"
    if not any(line.startswith("environment ") and (("(sky yes)" in line) if sky else line == "environment none")
               for line in lines):
        problems.append("no sky" if sky else "an environment where none is asked for")
    for line in lines:
        m = re.match(r"light (\S+) (\w+) .*shadows (True|False)", line)
        if m:
            key = "bench/sun_shadows" if m.group(2) == "DirectionalLight" else "bench/lamp_shadows"
            if (m.group(3) == "True") != (want.get(key) == "true"):
                problems.append(f"light {m.group(1)} drew shadows {m.group(3)}, not as {key} asks")
    if want.get("bench/sun_shadows") == "true" and not any(
            re.match(r"light \S+ DirectionalLight .*shadows True", line) for line in lines):
        problems.append("no sun with shadows")
    return problems


def engine_problems(log, tier, level):
    """The engine's tier as its log names it, when that is not the tier asked for, and on the busy
    level its dummies when not all of them lie limp."""
    with open(log, errors="replace") as f:
        text = f.read()
    named = re.findall(r"Graphics quality: (\w+)", text)
    problems = [] if named == [TIER_NAMES[tier]] else [f"the engine's log names tier {named}, not {TIER_NAMES[tier]}"]
    if level == "busy":
        limp = re.findall(r"busy level: (\d+) of (\d+) dummies limp", text)
        if len(limp) != 1 or limp[0][0] != limp[0][1]:
            problems.append(f"the busy level's dummies are not all limp: {limp or 'no count in the log'}")
    return problems


def settle_interval_ms(swaps_file, warmup, trailing):
    """The median swap interval and the median process CPU time between swaps (ms) after `warmup`
    frames, leaving out the last `trailing` ones; (None, None) without swaps."""
    try:
        with open(swaps_file) as f:
            stamps = [[int(v) for v in line.split()] for line in f if line.strip()]
    except (OSError, ValueError):
        return None, None
    stamps = stamps[warmup:len(stamps) - trailing]
    intervals = [(b[0] - a[0]) / 1e6 for a, b in zip(stamps, stamps[1:])]
    cpu = [(b[1] - a[1]) / 1e6 for a, b in zip(stamps, stamps[1:]) if len(a) > 1 and len(b) > 1]
    return (statistics.median(intervals) if intervals else None), (statistics.median(cpu) if cpu else None)


def run_engine(args, work, shim, level, tier, frames, tag, engine=None, renderer="--opengl", glb=None):
    user = os.path.join(work, f"user-{tier}")
    if tier in SAVED_TIERS:
        # The bare level's user folder is named after the game, "Quillmoor" for a level without a
        # game.json; it is made before the first run, and every folder made there gets the row.
        os.makedirs(os.path.join(user, "Quillmoor"), exist_ok=True)
        for sub in [os.path.join(user, d) for d in os.listdir(user)] or []:
            if os.path.isdir(sub):
                with open(os.path.join(sub, "settings.json"), "w") as f:
                    json.dump({"graphics": SAVED_TIERS[tier]}, f)
    swaps = os.path.join(work, f"swaps-{tag}.txt")
    log = os.path.join(work, f"engine-{tag}.log")
    env = dict(os.environ, LD_PRELOAD=shim, KX_SWAP_TIMES=swaps, KX_USER_DIR=user)
    env.update(item.split("=", 1) for item in args.engine_env)
    camera = [str(v) for v in LEVELS[level][1]]
    cmd = [engine or args.engine, glb or make_level(work, level), renderer, "--size", "1280", "720", "--camera-yup", *camera,
           "--frames", str(frames), "--screenshot", os.path.join(work, f"engine-{tag}.png")]
    rc = run_quiet(cmd, log, env)
    problems = engine_problems(log, tier, level) if rc == 0 else []
    zones = ""
    with open(log, errors="replace") as f:
        for line in f:
            m = re.search(r"GPU time by zone \(ms a frame\): (.*)", line)
            if m:
                zones = m.group(1).strip()
    return rc, *settle_interval_ms(swaps, warmup_for(args, level), 1), zones, problems


def run_peer(args, work, shim, project, level, frames, tag, settings, driver):
    swaps = os.path.join(work, f"swaps-{tag}.txt")
    with open(os.path.join(project, "bench.json"), "w") as f:
        cfg = {"frames": frames, "camera": LEVELS[level][1], "screenshot": os.path.join(work, f"peer-{tag}.png")}
        if level == "particles":
            cfg["particles"] = PARTICLE_EMITTERS
        json.dump(cfg, f)
    env = dict(os.environ, LD_PRELOAD=shim, KX_SWAP_TIMES=swaps)
    log = os.path.join(work, f"peer-{tag}.log")
    rc = run_quiet(["godot3", "--path", project, "--audio-driver", "Dummy"], log, env)
    problems = peer_problems(log, settings, driver) if rc == 0 else []
    return rc, *settle_interval_ms(swaps, warmup_for(args, level), 1), problems


def parse_zones(text):
    zones = {}
    for part in text.split(";"):
        part = part.strip()
        if part:
            name, _, ms = part.rpartition(" ")
            zones[name] = float(ms)
    return zones


def print_level_over_floor(results, tiers, sides, level, floor):
    """A level over its floor level (the busy level over the same level without its figures), each
    side's median of the per-repetition ratios, when both levels were run."""
    for tier in tiers:
        a, b = results.get((level, tier)), results.get((floor, tier))
        if not a or not b:
            continue
        cells = []
        for side in sides:
            for suffix in ("", "_cpu"):
                values = [x / y for x, y in zip(a[side + suffix], b[side + suffix]) if x and y]
                cells.append(f"{side}{suffix.replace('_', ' ')} {statistics.median(values):.2f}x" if values else "-")
        print(f"{level}/{floor} {tier:6} " + ", ".join(cells))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("engine", help="build/bin/quillmoor")
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--levels", default="small,large")
    parser.add_argument("--tiers", default="low,ultra")
    parser.add_argument("--frames", type=int, default=70, help="frames a run (fewer for slow pairs, see --budget)")
    # Past the frames in which the engine recognises unmoving lamp-shadow casters (30), so that
    # both programs are timed in the steady state a player sees.
    parser.add_argument("--warmup", type=int, default=40)
    parser.add_argument("--budget", type=float, default=60.0, help="seconds of frames an engine run may take")
    parser.add_argument("--work", default="/tmp/quillmoor-frame-bench")
    parser.add_argument("--json", help="also write every run's figures here")
    parser.add_argument("--vulkan", action="store_true",
                        help="time the engine's Vulkan renderer, with its OpenGL one as a further side")
    parser.add_argument("--base", help="a second engine binary (the one before a change), run in every pair too")
    parser.add_argument("--engine-env", action="append", default=[], metavar="NAME=VALUE",
                        help="environment for the engine's runs (base and opengl included), e.g. LP_NUM_THREADS=1")
    parser.add_argument("--no-peer", action="store_true", help="leave Godot out (an engine/base comparison only)")
    parser.add_argument("--extras", action="store_true",
                        help="also run the engine on each level with every material clear-coated and sheened "
                             "(column extras/engine)")
    args = parser.parse_args()
    for item in args.engine_env:
        if "=" not in item:
            parser.error(f"--engine-env takes NAME=VALUE, not {item!r}")
    if not os.environ.get("DISPLAY"):
        sys.exit("No DISPLAY: run under xvfb-run -a -s \"-screen 0 1280x720x24\"")
    args.engine = os.path.abspath(args.engine)
    if args.base:
        args.base = os.path.abspath(args.base)
    os.makedirs(args.work, exist_ok=True)
    shim = build_shim(args.work)
    levels = args.levels.split(",")
    tiers = args.tiers.split(",")
    peers = [] if args.no_peer else [d.lower() for d in PEER_DRIVERS]
    projects = {(level, d.lower()): make_peer_project(args.work, level, make_level(args.work, level), d)
                for level in levels for d in PEER_DRIVERS if not args.no_peer}
    # The fair peers, one a tier that has one: Godot drawing what the tier draws.
    fair = [] if args.no_peer or not any(t in FAIR for t in tiers) else ["fair"]
    for level in levels if fair else []:
        for tier in tiers:
            if tier in FAIR:
                projects[(level, FAIR[tier])] = make_fair_project(args.work, level, projects[(level, "gles3")],
                                                                  FAIR[tier])

    pairs = [(level, tier) for level in levels for tier in tiers]
    frames = {pair: max(args.frames, warmup_for(args, pair[0]) + 30, LEVEL_LEAST_FRAMES.get(pair[0], 0)) for pair in pairs}
    sides_run = ["engine"] + peers + fair + (["base"] if args.base else []) + (
        ["opengl"] if args.vulkan else []) + (["extras"] if args.extras else [])
    kept = sides_run + (["peer"] if peers else [])
    results = {pair: {**{side: [] for side in kept}, **{side + "_cpu": [] for side in kept}, "zones": [], "zone_pairs": []}
               for pair in pairs}
    rng = random.Random()
    failed = []
    for rep in range(args.reps):
        order = pairs[:]
        rng.shuffle(order)
        for level, tier in order:
            tag = f"{level}-{tier}-{rep}"
            sides = [side for side in sides_run if side != "fair" or tier in FAIR]
            rng.shuffle(sides)
            got = {}
            for side in sides:
                if side in peers or side == "fair":
                    settings, driver = (FAIR[tier], "GLES3") if side == "fair" else (LOWEST, side.upper())
                    project = projects[(level, FAIR[tier] if side == "fair" else side)]
                    rc, ms, cpu, problems = run_peer(args, args.work, shim, project, level, frames[(level, tier)],
                                                     f"{tag}-{side}", settings, driver)
                else:
                    binary = args.base if side == "base" else args.engine
                    renderer = "--vulkan" if args.vulkan and side != "opengl" else "--opengl"
                    glb = extras_level(args.work, level) if side == "extras" else None
                    rc, ms, cpu, zones, problems = run_engine(args, args.work, shim, level, tier, frames[(level, tier)],
                                                              f"{tag}-{side}", binary, renderer, glb)
                    if side == "engine" and ms is not None and rc == 0:
                        results[(level, tier)]["zones"].append(parse_zones(zones))
                    if side == "opengl" and ms is not None and rc == 0:
                        got["opengl_zones"] = parse_zones(zones)
                # A side that did not draw what its pair asks for has no time: its problems are
                # printed and the benchmark ends with an error.
                got[side] = ms if rc == 0 and not problems else None
                got[side + "_cpu"] = cpu if rc == 0 and not problems else None
                if rc != 0:
                    print(f"  {side} run {tag} failed (exit {rc}); see {args.work}", file=sys.stderr)
                for problem in problems:
                    print(f"  {side} run {tag} did not draw what the pair asks for: {problem}", file=sys.stderr)
                if rc != 0 or problems:
                    failed.append(f"{tag}-{side}")
            if peers:
                # The peer of the pair is the faster of its drivers, among those that draw the
                # level: Godot's GLES2 driver has no GPU Particles, so the particles level's peer
                # is GLES3 alone.
                drawing = [p for p in peers if not (level == "particles" and p == "gles2")]
                for suffix in ("", "_cpu"):
                    times = [got[p + suffix] for p in drawing if got.get(p + suffix)]
                    got["peer" + suffix] = min(times) if times else None
            # The two renderers' zones of one repetition side by side (each pass's ratio in the
            # same load), when both runs gave theirs.
            gl_zones = got.pop("opengl_zones", None)
            if gl_zones and got.get("engine") and results[(level, tier)]["zones"]:
                results[(level, tier)]["zone_pairs"].append((results[(level, tier)]["zones"][-1], gl_zones))
            for key in got:
                results[(level, tier)][key].append(got[key])
            # A slow pair runs fewer frames from the next repetition on, within the time budget.
            if got.get("engine"):
                frames[(level, tier)] = max(warmup_for(args, level) + 15, LEVEL_LEAST_FRAMES.get(level, 0),
                                            min(frames[(level, tier)], int(args.budget * 1000 / got["engine"])))
            load = os.getloadavg()[0]
            print(f"rep {rep} {level:5} {tier:5} " + " ".join(f"{side} {fmt(got.get(side))} (cpu {fmt(got.get(side + '_cpu'))})"
                                                       for side in sides_run) + f" load {load:.1f}",
                  file=sys.stderr, flush=True)

    print(f"\nload average now {os.getloadavg()[0]:.1f} ({time.strftime('%H:%M')}); median swap interval and "
          "median process CPU time a frame, ms; ratios are medians of the per-repetition ratios")
    peer = not args.no_peer
    columns = ([("engine", "peer")] if peer else []) + ([("engine", "fair")] if fair else []) + (
        [("base", "peer")] if args.base and peer else []) + (
        [("engine", "base")] if args.base else []) + ([("engine", "opengl")] if args.vulkan else []) + (
        [("extras", "engine")] if args.extras else [])
    header = f"{'level':6} {'tier':6} " + " ".join(f"{s:>9} {s + ' cpu':>9}" for s in sides_run)
    print(header + " " + " ".join(f"{a + '/' + b:>12} {'cpu':>6}" for a, b in columns))
    for pair in pairs:
        r = results[pair]

        def med(values):
            values = [v for v in values if v]
            return statistics.median(values) if values else None

        def ratio(a, b):
            values = [x / y for x, y in zip(r[a], r[b]) if x and y]
            return f"{statistics.median(values):.2f}x" if values else "-"

        line = f"{pair[0]:6} {pair[1]:6} " + " ".join(f"{fmt(med(r[s])):>9} {fmt(med(r[s + '_cpu'])):>9}"
                                                       for s in sides_run)
        print(line + " " + " ".join(f"{ratio(a, b):>12} {ratio(a + '_cpu', b + '_cpu'):>6}" for a, b in columns))
    print_level_over_floor(results, tiers, sides_run, "busy", "bare")
    for pair in pairs:
        zones = results[pair]["zones"]
        names = []
        for z in zones:
            names += [n for n in z if n not in names]
        medians = {n: statistics.median([z[n] for z in zones if n in z]) for n in names}
        total = sum(medians.values())
        listed = ", ".join(f"{n} {medians[n]:.1f}" for n in sorted(names, key=lambda n: -medians[n]))
        print(f"\nGPU zones, {pair[0]} {pair[1]} (median of runs, ms; sum {total:.1f}): {listed}")
        if results[pair]["zone_pairs"]:
            print_zone_pairs(results[pair]["zone_pairs"])
    print_screenshots(args, pairs, sides_run)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({f"{k[0]}/{k[1]}": v for k, v in results.items()}, f, indent=1)
    if failed:
        print(f"\n{len(failed)} runs failed or did not draw what their pair asks for: {', '.join(failed)}")
        return 1
    return 0


def print_screenshots(args, pairs, sides_run):
    """The last repetition's picture of each side of each pair (the fair peer of the lowest tier
    draws at the tier's render size and is stretched to the window, so its picture is that size)."""
    print("\nScreenshots (last repetition):")
    for level, tier in pairs:
        tag = f"{level}-{tier}-{args.reps - 1}"
        engine_sides = ("engine", "base", "opengl", "extras")
        shots = [(side, os.path.join(args.work, f"{'engine' if side in engine_sides else 'peer'}-{tag}-{side}.png"))
                 for side in sides_run]
        listed = ", ".join(f"{side} {path}" for side, path in shots if os.path.exists(path))
        print(f"  {level} {tier}: {listed}")


def same_zones(vulkan):
    """Vulkan's zones under OpenGL's names: its exposure and bloom are one zone there."""
    out = dict(vulkan)
    if "exposure" in out or "bloom" in out:
        out["exposure + bloom"] = out.pop("exposure", 0.0) + out.pop("bloom", 0.0)
    return out


def print_zone_pairs(zone_pairs):
    """Each zone's Vulkan and OpenGL time (medians of the repetitions) and the median of the
    per-repetition ratios, the costliest first; a zone only one renderer has shows "-"."""
    pairs = [(same_zones(v), g) for v, g in zone_pairs]
    names = list(dict.fromkeys(n for v, g in pairs for n in list(v) + list(g)))

    def median_of(side, name):
        values = [p[side][name] for p in pairs if name in p[side]]
        return statistics.median(values) if values else None

    rows = []
    for name in names:
        vk, gl = median_of(0, name), median_of(1, name)
        ratios = [v[name] / g[name] for v, g in pairs if v.get(name, 0) > 0.05 and g.get(name, 0) > 0.05]
        rows.append((name, vk, gl, f"{statistics.median(ratios):.2f}x" if ratios else "-"))
    rows.sort(key=lambda r: -max(r[1] or 0.0, r[2] or 0.0))
    print(f"  {'zone':26} {'vulkan':>9} {'opengl':>9} {'vk/gl':>7}")
    for name, vk, gl, ratio in rows:
        print(f"  {name:26} {fmt(vk) if vk is not None else '-':>9} {fmt(gl) if gl is not None else '-':>9} {ratio:>7}")


def fmt(ms):
    return f"{ms:.1f}" if ms else "-"


if __name__ == "__main__":
    sys.exit(main())
