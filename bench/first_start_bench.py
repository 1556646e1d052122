#!/usr/bin/env python3
"""The first start on an empty pipeline cache: seconds from the engine's first log line to its
first frame (a one-frame screenshot run of the red tower level, tests/data/tower.glb, saved) and
the share of them the pipelines take, at the lowest and the highest tier on both renderers. Each
run has a user folder of its own (no vulkan_pipelines.bin, no vulkan_shaders.bin; at the highest
tier the settings page's file, at the lowest none, which is the first run's tier on lavapipe) and a Mesa shader cache of its own, so the driver compiles every program again.
The pipelines' time is the Vulkan catalogue's ("Vulkan: %d pipelines made in %.1f s") and the
OpenGL program build's ("OpenGL: programs built in %.1f s"); both sides of a pair draw the same
level at the same tier (checked in the log). Full shading (KX_LEAN=0) unless --lean.
Runs interleaved; run under the shared lock:

  flock /tmp/bench.lock bench/first_start_bench.py build/bin/quillmoor [--runs 3] [--lean]
"""
import argparse
import os
import re
import statistics
import subprocess
import tempfile
import time

TIERS = {
    "low": None,   # no settings: the first run's tier on a software rasterizer
    "ultra": '{"graphics": {"ssao": true, "ssr": true, "volumetrics": true, "motion_blur": true, "dof": true,'
             ' "shadows": true, "vrs": true, "contact_shadows": true, "gi": true, "shadow_resolution": 2048,'
             ' "shadow_distance": 200.0, "render_scale": 1.0, "bloom": true, "aa": "taa"}}',
}
MADE = {"vulkan": r"Vulkan: (\d+) pipelines made in ([0-9.]+) s", "opengl": r"OpenGL: ()programs built in ([0-9.]+) s"}


def run(binary, level, renderer, tier, lean):
    with tempfile.TemporaryDirectory() as home:
        user = os.path.join(home, "user", "Quillmoor")
        os.makedirs(user)
        if TIERS[tier]:
            with open(os.path.join(user, "settings.json"), "w") as f:
                f.write(TIERS[tier])
        env = dict(os.environ, HOME=home, KX_USER_DIR=os.path.join(home, "user"),
                   XDG_DATA_HOME=os.path.join(home, "data"), MESA_SHADER_CACHE_DIR=os.path.join(home, "mesa"),
                   KX_LEAN="1" if lean else "0")
        shot = os.path.join(home, "shot.png")
        p = subprocess.Popen(["xvfb-run", "-a", "-s", "-screen 0 1280x720x24 -noreset", binary, level, "--" + renderer,
                              "--size", "1280", "720", "--frames", "1", "--screenshot", shot],
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        first = frame = None
        lines = []
        deadline = time.monotonic() + 1200
        for line in p.stdout:
            now = time.monotonic()
            lines.append(line)
            if first is None and line.startswith("[Quillmoor]"):
                first = now
            if "Saved screenshot" in line and frame is None:
                frame = now
            if now > deadline:
                p.kill()
                break
        p.wait()
    out = "".join(lines)
    made = re.search(MADE[renderer], out)
    quality = re.search(r"Graphics quality: (\w+)", out)
    if first is None or frame is None or not made or not quality:
        raise SystemExit("no figures in the run's log:\n" + out[-3000:])
    if quality.group(1) != tier:
        raise SystemExit("the run drew at %s, not %s" % (quality.group(1), tier))
    return frame - first, float(made.group(2)), int(made.group(1) or 0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--lean", action="store_true")
    args = parser.parse_args()
    level = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "tower.glb")
    results = {}
    for _ in range(args.runs):
        for tier in ("low", "ultra"):
            for renderer in ("vulkan", "opengl"):
                results.setdefault((tier, renderer), []).append(run(args.binary, level, renderer, tier, args.lean))
    for tier in ("low", "ultra"):
        for renderer in ("vulkan", "opengl"):
            r = results[(tier, renderer)]
            first, made = statistics.median(x[0] for x in r), statistics.median(x[1] for x in r)
            what = "%d pipelines" % r[0][2] if renderer == "vulkan" else "programs"
            print("%-5s %-6s first frame %.1f s, %s %.1f s (%.0f %% of it) (medians of %d)" %
                  (tier, renderer, first, what, made, 100 * made / first, len(r)))
        vk, gl = (statistics.median(x[0] for x in results[(tier, k)]) for k in ("vulkan", "opengl"))
        print("%-5s Vulkan / OpenGL to the first frame: %.2fx" % (tier, vk / gl))


if __name__ == "__main__":
    main()
