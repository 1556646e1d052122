#!/usr/bin/python3
"""Each pass of the lowest tier beside its floor, on llvmpipe at 1280 x 720.

The floor of a full-screen pass is the same pass reduced to its reads: a bare full-screen draw
into the same target formats and sizes, reading the same textures as many times, with no
arithmetic between the reads (pass_floors.c), each pass flushed as the frame's passes are. The
floor of "sun cascades" is the level's triangles depth-only into the four cascades' quarters of the
atlas, fitted as the engine fits them round the camera (with the level's sun). The floor of
"sky + opaque" is the level's own geometry (level_geometry.py: its triangles in its own
draws, from the camera the frame benchmark gives it) drawn nearest first after a covering sky
triangle, under the depth test into the G-buffer's colour and normal-and-motion attachments, with
a bare program that reads the base colour texture and the pixel's light cluster and its lamps
("geometry-vertex": the same program fetching the engine's 88-byte vertex, its seven attributes,
and passing as many values to the fragment stage as the engine's lean lit program; "geometry-stage":
that with the lit vertex stage's own reads and products, each draw an instance whose matrices are
read by its id, the normal matrix, the tangent, the UV transform, clip distance 0 and last frame's
clip position; "geometry-lit": that with the lean program's steps in their plainest form after the
reads: the roughness widened by the normal's change across the pixel (the lit programs' specular
anti-aliasing: every product of the roughness is then the pixel's own, as the programs' are), the sun's lobe, its
shadow from the cascades the cascade floor drew (on OpenGL one filtered comparison, on Vulkan the
lean tent's gathers), each of the cluster's lamps by the lean lobe and the ambient light (nine SH
terms and one read of the sky's picture at the pixel's roughness); on OpenGL the normal target as
the lit program writes it, the octahedral normal and the pixel's motion; on Vulkan the base colour through
the draw's material record and the bindless array, as the engine reads it; and the sky drawn last
with its own reads, the picture along the pixel's direction, where the other floors write a
constant under the level; "geometry-sky": "geometry-stage" with that sky alone);
"gbuffer" is the covering triangle alone (what writing each pixel once costs). On "particles",
"particles" is the floor of "transparent + particles": the level's 125,000 quads of a soft dot
through the order buffer, blended into the colour and (by coverage) the motion target, softened
by the pre-pass depth ("particles-hard": without that depth read). The engine's zones
are its GPU profiler's (median of the last 16 frames, from its log at exit), from runs of the frame benchmark's levels at the tier the
engine picks on llvmpipe. Runs alternate (engine, floors, engine, ...), each figure the median.
Beside each floor's time the floor tool gives its process's CPU time for the pass (the
rasterizer's threads run in that process).

A batched floor runs eight copies of its pass in a row, so each copy finds its inputs and output
in the CPU's caches where the previous one left them; the engine's frame runs each pass once,
after passes that evicted most of its data. Two floors meet the pass as the frame does: "cold",
the pass run once by itself after a sweep of the caches (a scratch block three times the last
level cache written from every core, floor_caches.h), and "frame", the floors in the frame's own
order in one sequence (cascades, sky + opaque, TAA, the exposure on Vulkan when the level meters
it, bloom, the tonemap), each reading what the one before wrote, each step's interval taken
between timestamps as the engine's profiler takes its zones (on OpenGL each frame ends with the
swap, which flushes the tonemap's scene in the window as the engine's swap does). Each row gives the zone over the
batched floor, over the cold floor and over the frame floor. The "-16f" floors are the bloom chain
and the tonemap (floors and the engine's programs) with the chain's levels in RGBA16F: the lines
after the table give each over the same pass on the engine's narrower R11F_G11F_B10F levels, time
and CPU time. Each repetition also runs the post chain's floors (and the engine's programs) at
the render size, 858 x 482 with no upscale, where Godot's fair peer runs its glow, tone map and
FXAA: the last lines give each pass there over the same pass at the output size.

The engine's lit pass samples the sun's atlas that the same frame's cascades drew into, and on
llvmpipe a draw binding a texture that a queued scene renders into waits in the call for all the
queued work; the lit pass's first draw then waits for the cascades, and its scene is binned only
after they are rasterised, not beside them. "geometry-lit" samples an atlas drawn long before and
doesn't wait. At the lowest tier three more floors do that work as the frame does (lines after the
table): "frame-lit-", the frame's sequence with the cascades drawn into the atlas and
"geometry-lit" in the sky + opaque step (its first draw waiting for them; TAA, bloom and the
tonemap as in "frame"), set against "sun cascades" and "sky + opaque"; and "cascades-lit", the
cascades and "geometry-lit" as one pass (batched and cold), set against those two zones summed
(the engine keeps a cascade's still casters and draws only its moving ones over them, where the
cascade floor draws every caster: the summed rows hold that difference for the engine, the lit
step's doesn't, its interval beginning where the cascades' rasterising ends). A line gives the
CPU's time in the lit floor's first draw: alone, after the cascades (cold) and in "frame-lit-".

With --tier ultra the engine runs its highest tier (the frame benchmark's saved ultra row: the full
render size, four 2,048-texel cascades over 200 m, the GI probes, ambient occlusion, reflections)
beside that tier's floors: "cascades" over 200 m at 2,048 texels; "prepass" the level's draws
depth-only at the render size ("prepass-program": with the engine's depth-only program); "ao" the
ambient occlusion and its blur at half the render size reduced to their reads, "ao-taps" the same
with the engine's sample count and spread, "ao-steps" the two passes' steps written out plainly in
the floor tool (the normal, the rotated frame, the 16 samples' projection, test and weight, the
blur's depth weights), "ao-program" the engine's occlusion programs in those passes; "prepass-ao"
the pre-pass and "ao" in a row, the floor of the zone "depth pre-pass + AO" ("prepass-ao-steps"
with "ao-steps"); a line after the table gives "ao-program" over "ao-steps", time and CPU time,
and how far the engine's occlusion lies from the steps' (the largest and the mean difference in
8-bit steps: the check that both did the same work);
and "geometry-lit", the floor of "sky + opaque", drawn as the tier draws it (from a copy of the
pre-pass depth, into the G-buffer's four attachments) with the lowest tier's steps and the
highest tier's reads and steps: the contact shadow's eight steps through the pre-pass depth, each
lamp's shadow from its cube face's tile of the lamps' atlas (the face's matrix from the lamps'
matrices, one filtered comparison), the GI probes' eight probes round the point lifted off the
surface (in the engine's layout as its log gives it: each probe's offset texel, its facing weight,
a distance read with the Chebyshev bound of the mean and mean square beyond the mean, an irradiance
read, the square roots blended), the occlusion's texel. The frame's sequence is then cascades, "prepass-ao",
"geometry-lit", TAA, bloom and the tonemap.

With --vulkan the engine's Vulkan renderer (on lavapipe) is measured against its own floors
(vk_pass_floors.c, shaders in floor_shaders/: the same passes reduced the same way, with Vulkan's
targets, sizes and load operations, each pass submitted and timed by itself), and in the same
alternation the OpenGL renderer against the OpenGL floors, so that each row shows Vulkan's zone,
its floor and their ratio, OpenGL's, and the lavapipe floor over the llvmpipe floor for the pass
("on engine vertex": "sky + opaque" over the floor on the engine's vertex, on each renderer).
Both floor tools also run the engine's own TAA, bloom and tonemap programs in the floors' passes
(as the renderer links them at this tier: the lean resolve; on Vulkan all four lean): the program
over the floor is the pass's arithmetic on the rasterizer, the zone over the program what the
engine's frame adds around it; "frame-program" is the frame's sequence with those programs in the
TAA, bloom and tonemap steps (on Vulkan with the engine's barriers). Without --vulkan the OpenGL
rows show them too.

Beside them the OpenGL floor tool runs "taa-steps" and "tonemap-steps": the lean resolve's and the
tonemap's steps in their plainest form after the bare floors' reads, written in pass_floors.c by
themselves (not the engine's source), with the engine's uniforms and the benchmark's look, so
that a pass is set against a floor doing the same work ("frame-steps-" in the frame's sequence,
bloom's bare floor between them). A line a pass gives the steps floor over the bare reads, the
engine's program over the steps floor (time and CPU time), the zone over it and over its frame
step, and the largest difference of a channel between the steps floor's picture and the
program's.

With --counts the OpenGL engine runs once a level (at the --tier asked for) with pass_counts.so
instead: each zone's draws, uniform calls, texture and buffer binds and program changes a frame,
and the rasterizer's own counts (vertices shaded, primitives into and out of clipping, fragments
shaded), beside the same counts for one run of the floor of "sky + opaque" and of the cascade
floor (at the highest tier the lit floor's and the pre-pass floor's too).

With --marks each repeat also runs the OpenGL engine with mark_times.so, which notes the CPU's
clock at each of the GPU profiler's marks and around each swap: llvmpipe rasterises the window's
last scene at the swap's flush, so the tonemap zone holds whatever the CPU does between the
tonemap's mark and the swap; the line gives that time beside the zone.

With --waits each repeat also runs the OpenGL engine and the floor tool with draw_waits.so, which
times each draw call on the CPU and the time it spent waiting (in pthread_cond_wait, where
llvmpipe's wait for queued work goes), zone by zone of the profiler's marks: the lines give
"sun cascades" and "sky + opaque" beside the cascades and lit steps of its last frame sequence
("frame-lit-"; at the highest tier "frame-steps-", the pre-pass and occlusion between), the draws, the first draw, the longest, all of them and the wait in them, so that
both sides are seen to wait for the cascades in the lit pass's first draw.

With --steps the lit pass is taken apart instead: both renderers run the level again with each of
the lean lit program's steps left out (the engine's KX_LIT_STEPS_OFF: "shadow" the sun's shadow
look-up, "sun" the sun's lobe with it, "lamps" the lamp walk, "ambient" the sky's light and its
reflection, "maps" the metal-roughness, normal, occlusion and emission textures; "all" every one
of them; beside them what the program keeps around the steps: "layers" the surface's layers, "motion"
the motion vectors, "sprites" the sprite batch's flat inputs, "vertex" the vertex stage's
morphs, skins, sprites and material motion; "bare" every one of these and the steps;
--sides picks the renderers), every run in a shuffled order within a repetition. A step's share is "sky + opaque"
with it less "sky + opaque" without it, over "sky + opaque"; what "all" leaves is the program
without its steps, the part the bare floor stands for; what "bare" leaves over the floor on the
engine's vertex ("geometry-vertex", each renderer's own floor, run in the same repetitions) is the
program's own, and over "geometry-stage" what the program does beyond the vertex stage's own work;
the whole pass over "geometry-lit" is what the program does beyond its steps' plainest form.
With --tier ultra (OpenGL only) the engine runs its highest tier's lit program the same way, and the
floor tool runs "geometry-lit" (the tier's lit floor) with each of its steps left out as the engine
leaves them out ("shadow" the cascade look-up, "sun" the lobe with its shadows, "lamps" the lamp walk
with the lamps' shadows, "ambient" the sky's light, its reflection and the GI probes; the floor reads
no material maps); a line a step gives its share of "sky + opaque" in ms over the same share of the
lit floor. The floors run after each repetition's engine runs (they take the GI layout from the
engine's log).

With --threads N every run (the engine's and the floor tools') has N rasterizer threads
(LP_NUM_THREADS). At 1 a zone and its floors time the work each pass does, far steadier under
load; with the rasterizer's own count they also hold how its threads take up each pass.

  xvfb-run -a -s "-screen 0 1280x720x24" bench/frame/pass_floors.py build/bin/quillmoor [--levels small,town]
      [--reps 3] [--tier ultra] [--vulkan] [--marks] [--waits] [--steps] [--counts] [--threads 1]
"""
import argparse
import os
import random
import re
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import frame_bench  # noqa: E402

# Zone of the engine's profiler -> the floor that stands for it.
FLOOR_OF = {"sky + opaque": "geometry", "sun cascades": "cascades", "TAA": "taa", "exposure + bloom": "bloom",
            "tonemap": "tonemap", "transparent + particles": "particles"}
# At the highest tier (--tier ultra) the same, with the lit floor the floor of "sky + opaque" and
# the pre-pass and ambient occlusion's floors the floor of their zone.
ULTRA_FLOOR_OF = dict(FLOOR_OF, **{"sky + opaque": "geometry-lit", "depth pre-pass + AO": "prepass-ao"})
# The highest tier's floors of "depth pre-pass + AO" beside the zone's own: (floor, label).
PREPASS_AO_FLOORS = (("prepass", "the pre-pass alone"), ("ao", "the occlusion and its blur, their reads"),
                     ("ao-taps", "the same with the engine's taps"), ("ao-steps", "the occlusion's steps, plainly"),
                     ("prepass-ao-steps", "pre-pass and the occlusion's steps"),
                     ("prepass-program", "the engine's pre-pass program"),
                     ("ao-program", "the engine's occlusion programs"),
                     ("prepass-ao-program", "pre-pass and occlusion, engine programs"))
# The engine's depth-only and occlusion programs, for the highest tier's floors (linked with no
# defines, as the renderer links them).
GL_ULTRA_PROGRAMS = (("shadow.vert", ""), ("shadow.frag", ""), ("ssao.frag", ""), ("blur.frag", ""))
# The Vulkan renderer's zones -> its floors (its exposure and bloom are zones of their own).
VK_FLOOR_OF = {"sky + opaque": "geometry", "sun cascades": "cascades", "TAA": "taa", "exposure": "exposure",
               "bloom": "bloom", "tonemap": "tonemap"}
# A Vulkan zone -> the OpenGL zone of the same pass.
GL_ZONE_OF = {"exposure": None, "bloom": "exposure + bloom"}
# The Vulkan floors' shaders: (source, module, extra glslang arguments).
VK_SHADERS = [(name, name, []) for name in
              ("pass_full.vert", "pass_write.frag", "pass_scene.frag", "pass_taa.frag", "pass_down.frag", "pass_up.frag",
               "pass_tonemap.frag", "pass_luminance.frag", "pass_reduce.frag", "pass_geometry.vert",
               "pass_geometry.frag", "pass_geometry_vertex.vert", "pass_geometry_vertex.frag", "pass_geometry_stage.vert",
               "pass_shadow.vert", "pass_shadow_material.frag")]
VK_SHADERS += [("pass_full.vert", "pass_full_far.vert", ["-DFAR"]),
               ("pass_geometry_vertex.frag", "pass_geometry_stage.frag", ["-DSTAGE"]),
               ("pass_geometry_vertex.frag", "pass_geometry_lit.frag", ["-DSTAGE", "-DLIT"]),
               ("pass_sky_lit.frag", "pass_sky_lit.frag", []),
               ("pass_reduce.frag", "pass_reduce_adapt.frag", ["-DREDUCE_ADAPT"])]
# The engine's own programs run in the Vulkan floors' passes (lean, as lavapipe runs them): the
# pass's arithmetic on lavapipe, set against the bare reads.
ENGINE_PROGRAMS = ("vk_taa.frag", "vk_bloom_down.frag", "vk_bloom_up.frag", "vk_tonemap.frag")
# The engine's own OpenGL programs run in the OpenGL floors' passes, with the define lines the
# OpenGL renderer links them with at the lowest tier (lean shading on llvmpipe; the tonemap of the
# plain look, the frame benchmark's, sharpened after TAA): (source, defines).
GL_ENGINE_PROGRAMS = (("fullscreen.vert", ""), ("taa.frag", "#define KX_LEAN 1\n"), ("bloom_down.frag", ""),
                      ("bloom_up.frag", ""), ("tonemap.frag", "#define KX_PLAIN_LOOK 1\n"))
# The lowest tier on lavapipe (the lean shaders): two cascades of 1,024 over 60 m, four bloom levels.
VK_TIER = ["2", "1024", "60", "4"]


def level_geometry(work, level):
    """The level's draws and lamps for the geometry floor, made once from the frame benchmark's .glb."""
    glb = frame_bench.make_level(work, level)
    out = os.path.join(work, f"geometry-{level}.bin")
    maker = os.path.join(HERE, "level_geometry.py")
    if not os.path.exists(out) or os.path.getmtime(out) < max(os.path.getmtime(glb), os.path.getmtime(maker)):
        subprocess.run([sys.executable, maker, glb, out], check=True)
    return out


def parse_floors(out):
    """name -> (ms, cpu ms or None, ...) from a floor tool's lines."""
    floors = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 2:
            floors[parts[0]] = tuple(float(v) for v in parts[1:])
    return floors


def build_floors(work):
    """The OpenGL floor tool and, beside it, the engine's programs as the engine compiles them:
    includes expanded by its rule and its define lines after each source's first line."""
    out = os.path.join(work, "gl-pass-floors")
    os.makedirs(out, exist_ok=True)
    binary = frame_bench.build_c(os.path.join(out, "pass_floors"), "pass_floors.c", [], ["-lGL", "-lX11", "-lm"])
    for name, defines in GL_ENGINE_PROGRAMS + GL_ULTRA_PROGRAMS:
        text = expand_gl_includes(os.path.join(frame_bench.ROOT, "engine", "shaders"), name, 0)
        first, _, rest = text.partition("\n")
        with open(os.path.join(out, "engine_" + name), "w") as f:
            f.write(first + "\n" + defines + rest)
    return binary, out


def run_floors(work, level, probes=None, steps=False, env=None):
    """The OpenGL floors of the lowest tier, or with `probes` (the engine's GI layout, gi_layout())
    of the highest: at the full render size, "ultra" and the layout after the camera; `steps` (the
    highest tier) adds the lit floor with each of its steps left out; `env`: more environment."""
    binary, shaders = build_floors(work)
    camera = [str(v) for v in frame_bench.LEVELS[level][1]]
    cmd = [binary, shaders, "1280", "720", "1.0" if probes else "0.67", level_geometry(work, level), *camera]
    if probes:
        cmd += ["ultra", *[str(v) for v in probes]] + (["steps"] if steps else [])
    elif level == "particles":
        cmd.append("particles")   # and the floor of its particle draw
    return parse_floors(subprocess.run(cmd, capture_output=True, text=True, check=True,
                                       env=dict(os.environ, **(env or {}))).stdout)


def gi_layout(log):
    """The GI probes' layout the engine's log gives ("GI: ..."): probes a cascade on each axis, the
    first cascade's spacing and the cascades; one probe a level when the log names none."""
    with open(log, errors="replace") as f:
        text = f.read()
    m = re.search(r"GI: (\d+) cascades of (\d+) x (\d+) x (\d+) probes round the camera, ([\d.]+) m apart", text)
    if m:
        return [int(m.group(2)), int(m.group(3)), int(m.group(4)), float(m.group(5)), int(m.group(1))]
    m = re.search(r"GI: (\d+) x (\d+) x (\d+) probes, ([\d.]+) m apart", text)
    if m:
        return [int(m.group(1)), int(m.group(2)), int(m.group(3)), float(m.group(4)), 1]
    return [2, 2, 2, 1.0, 1]


# The lowest tier's render size at 1280 x 720 (render scale 0.67), where Godot's fair peer runs its
# glow, tone map and FXAA before it stretches the picture to the window.
RENDER_SIZE = (858, 482)


def run_post_floors_at_render_size(work):
    """The post chain's floors (TAA, bloom, tonemap, each with the engine's programs too) at the
    render size with no upscale: what the chain would cost run before a stretch to the window."""
    binary, shaders = build_floors(work)
    cmd = [binary, shaders, str(RENDER_SIZE[0]), str(RENDER_SIZE[1]), "1.0"]
    return parse_floors(subprocess.run(cmd, capture_output=True, text=True, check=True).stdout)


def print_post_at_render_size(output, render):
    """Each post pass at the render size over the same pass at the output size, time and CPU time."""
    for name in ("taa", "bloom", "tonemap", "taa-program", "bloom-program", "tonemap-program"):
        at_output, at_render = output.get(name), render.get(name)
        if not at_output or not at_render:
            continue
        print(f"  {name:22} at {RENDER_SIZE[0]} x {RENDER_SIZE[1]} {fmt(at_render[0])} over 1280 x 720"
              f" {fmt(at_output[0])} {ratio(at_render[0], at_output[0])}   cpu {fmt(at_render[1])} over"
              f" {fmt(at_output[1])} {ratio(at_render[1], at_output[1])}")


def print_ao_program_over_steps(floor):
    """The engine's occlusion programs over the floor doing their steps, time and CPU time, and how
    far their results lie apart (8-bit steps, largest and mean)."""
    program, steps, apart = floor.get("ao-program"), floor.get("ao-steps"), floor.get("ao-steps-difference")
    if not program or not steps:
        return
    print(f"  ao-program over ao-steps {fmt(program[0])} over {fmt(steps[0])} {ratio(program[0], steps[0])}"
          f"   cpu {fmt(program[1])} over {fmt(steps[1])} {ratio(program[1], steps[1])}"
          + (f"   results apart: largest {apart[0]:.0f}, mean {apart[1]:.3f} (8-bit steps)" if apart else ""))


def build_vk_floors(work):
    out = os.path.join(work, "vk-pass-floors")
    os.makedirs(out, exist_ok=True)
    binary = frame_bench.build_c(os.path.join(out, "vk_pass_floors"), "vk_pass_floors.c", [], ["-lvulkan", "-lX11", "-lm"])
    for name, module, extra in VK_SHADERS:
        src, spv = os.path.join(HERE, "floor_shaders", name), os.path.join(out, module + ".spv")
        with open(src) as f:
            inputs = [src] + [os.path.join(HERE, "floor_shaders", n) for n in re.findall(r'^#include "([^"]+)"', f.read(), re.M)]
        if not os.path.exists(spv) or os.path.getmtime(spv) < max(os.path.getmtime(i) for i in inputs):
            subprocess.run(["/usr/bin/glslangValidator", "-V", "--target-env", "vulkan1.3", *extra, "-o", spv, src],
                           check=True, stdout=subprocess.DEVNULL)
    for name in ENGINE_PROGRAMS:
        text = expand_includes(os.path.join(frame_bench.ROOT, "engine", "shaders"), name, set())
        text = text.replace("#version 460\n", "#version 460\n#define KX_LEAN 1\n", 1)
        src, spv = os.path.join(out, "engine_" + name), os.path.join(out, "engine_" + name + ".spv")
        with open(src, "w") as f:
            f.write(text)
        subprocess.run(["/usr/bin/glslangValidator", "-V", "--target-env", "vulkan1.3", "-o", spv, src], check=True,
                       stdout=subprocess.DEVNULL)
    return binary, out


def expand_includes(folder, name, seen):
    """The engine's shader with its #include lines replaced by the files, each once, as the engine
    expands them."""
    lines = []
    with open(os.path.join(folder, name)) as f:
        for line in f:
            m = re.match(r'\s*#include\s+"([^"]+)"', line)
            if not m:
                lines.append(line)
            elif m.group(1) not in seen:
                seen.add(m.group(1))
                lines.append(expand_includes(folder, m.group(1), seen))
    return "".join(lines)


def expand_gl_includes(folder, name, depth):
    """The engine's OpenGL shader with its #include lines (at a line's very start) replaced by the
    files as the OpenGL renderer expands them: files repeat, nesting stops at 8 levels."""
    lines = []
    with open(os.path.join(folder, name)) as f:
        for line in f:
            m = re.match(r'#include[^"]*"([^"]+)"', line) if depth < 8 else None
            lines.append(expand_gl_includes(folder, m.group(1), depth + 1) if m else line)
    return "".join(lines)


def run_vk_floors(work, level, exposure=True):
    """The Vulkan floors; `exposure`: whether the frame's sequence meters the exposure (as the
    engine does when the level asks for it)."""
    binary, shaders = build_vk_floors(work)
    camera = [str(v) for v in frame_bench.LEVELS[level][1]]
    cmd = [binary, shaders, "1280", "720", "0.67", level_geometry(work, level), *camera, *VK_TIER,
           "1" if exposure else "0"]
    return parse_floors(subprocess.run(cmd, capture_output=True, text=True, check=True).stdout)


def run_marks(args, bench_args, level, tag):
    """The engine's OpenGL run with mark_times.so: the GPU zones, and per frame (medians after the
    warm-up, the screenshot's frame left out) the CPU's time from the tonemap's mark (the frame's
    last) to the swap, from the mark before it (bloom's) to the tonemap's (recording the tonemap),
    and the swap's own time (its flush, the tonemap's rasterisation and the picture's copy)."""
    shim = frame_bench.build_c(os.path.join(args.work, "mark_times.so"), "mark_times.c", ["-shared", "-fPIC"], ["-ldl"])
    path = os.path.join(args.work, f"marks-{tag}.txt")
    marked = argparse.Namespace(**vars(bench_args))
    marked.engine_env = list(bench_args.engine_env) + [f"KX_MARK_TIMES={path}"]
    rc, _, _, text, _ = frame_bench.run_engine(marked, args.work, shim, level, "low", args.frames, tag, None, "--opengl")
    frames, marks = [], []
    try:
        with open(path) as f:
            for line in f:
                parts = line.split()
                if parts and parts[0] == "mark":
                    marks.append(int(parts[1]))
                elif parts and parts[0] == "swap":
                    if len(marks) >= 2:
                        entry, back = int(parts[1]), int(parts[2])
                        frames.append(((entry - marks[-1]) / 1e6, (marks[-1] - marks[-2]) / 1e6, (back - entry) / 1e6))
                    marks = []
    except OSError:
        pass
    frames = frames[frame_bench.warmup_for(bench_args, level):-1]
    medians = tuple(statistics.median(col) for col in zip(*frames)) if frames else (None,) * 3
    return (frame_bench.parse_zones(text) if rc == 0 else {}), medians


def print_marks(level, runs):
    """The tonemap zone beside the CPU's time from its mark to the swap (runs of run_marks)."""
    tonemap = [z["tonemap"] for z, _ in runs if "tonemap" in z]
    cols = [statistics.median(v) for v in zip(*[m for _, m in runs if m[0] is not None])] or [None] * 3
    print(f"  OpenGL with the marks noted ({level}, median of {len(runs)}): tonemap zone"
          f" {fmt(statistics.median(tonemap) if tonemap else None, 1)} ms; the CPU from the tonemap's mark to the"
          f" swap {fmt(cols[0], 1)}, from bloom's mark to the tonemap's {fmt(cols[1], 1)}, in the swap {fmt(cols[2], 1)}")


def median_floors(runs):
    """Each floor's figures, column by column the median over the runs."""
    names = list(dict.fromkeys(n for r in runs for n in r))
    return {n: tuple(statistics.median(col) for col in zip(*[r[n] for r in runs if n in r])) for n in names}


def fine_ms(v):
    return f"{v:.3f} ms" if v is not None else "-"


def fmt(v, width=7, suffix=""):
    return f"{v:{width}.1f}{suffix}" if v is not None else f"{'-':>{width + len(suffix)}}"


def ratio(a, b):
    return f"{a / b:6.2f}x" if a is not None and b else f"{'-':>7}"


def main_vulkan(args, bench_args, shim, levels):
    runs = {(level, side): {"zones": [], "floors": [], "cpu": [], "interval": []}
            for level in levels for side in ("vulkan", "opengl")}
    for rep in range(args.reps):
        for level in levels:
            for side in ("vulkan", "opengl"):
                got = runs[(level, side)]
                rc, interval, cpu, text, _ = frame_bench.run_engine(bench_args, args.work, shim, level, "low", args.frames,
                                                                  f"floors-{side}-{level}-{rep}", None, f"--{side}")
                zones = frame_bench.parse_zones(text) if rc == 0 else {}
                if rc == 0:
                    got["zones"].append(zones)
                    got["interval"].append(interval)
                    got["cpu"].append(cpu)
                got["floors"].append(run_vk_floors(args.work, level, "exposure" in zones or rc != 0)
                                     if side == "vulkan" else run_floors(args.work, level))
                if side == "opengl" and args.marks:
                    got.setdefault("marks", []).append(run_marks(args, bench_args, level, f"marks-{level}-{rep}"))
    for level in levels:
        vk, gl = runs[(level, "vulkan")], runs[(level, "opengl")]
        vf, gf = median_floors(vk["floors"]), median_floors(gl["floors"])

        def zone(side, name):
            values = [z[name] for z in side["zones"] if name and name in z]
            return statistics.median(values) if values else None

        def frame(side, key):
            values = [v for v in side[key] if v is not None]
            return statistics.median(values) if values else None

        print(f"\n{level} (median of {args.reps}; ms a frame): Vulkan interval {fmt(frame(vk, 'interval'))}, "
              f"CPU {fmt(frame(vk, 'cpu'))}; OpenGL interval {fmt(frame(gl, 'interval'))}, CPU {fmt(frame(gl, 'cpu'))}")
        print("  Vulkan floors (ms, CPU ms): " + ", ".join(f"{n} {v[0]:.1f}/{v[1]:.1f}" for n, v in vf.items()
                                                         if len(v) > 2))
        print("  OpenGL floors (ms, CPU ms): " + ", ".join(f"{n} {v[0]:.1f}/{v[1]:.1f}" for n, v in gf.items()
                                                         if len(v) > 2))
        print("  Vulkan frame sequence (ms): " + ", ".join(f"{n[6:]} {v[0]:.1f}" for n, v in vf.items()
                                                         if n.startswith("frame-") and len(v) == 1))
        print("  OpenGL frame sequence (ms): " + ", ".join(f"{n[6:]} {v[0]:.1f}" for n, v in gf.items()
                                                         if n.startswith("frame-") and len(v) == 1))
        print(f"  {'pass':16} {'vk zone':>7} {'vk floor':>8} {'vk/fl':>7} {'gl zone':>7} {'gl floor':>8} {'gl/fl':>7}"
              f" {'lvp/llvm':>8}   {'vk fl cpu':>9} {'gl fl cpu':>9} {'cpu lvp/llvm':>12}")
        # (the row's name, the zone set against the floor, the floor)
        rows = [(z, z, VK_FLOOR_OF[z]) for z in VK_FLOOR_OF] + [
            ("(write)", None, "write"), ("(gbuffer)", None, "gbuffer"), ("(geometry-clear)", None, "geometry-clear"),
            ("(on engine vertex)", "sky + opaque", "geometry-vertex"),
            ("(on engine stage)", "sky + opaque", "geometry-stage"), ("(on lit floor)", "sky + opaque", "geometry-lit")]
        for name, zone_name, floor in rows:
            gl_zone_name = GL_ZONE_OF.get(zone_name, zone_name) if zone_name else None
            v_ms, g_ms = zone(vk, zone_name), zone(gl, gl_zone_name)
            v_floor = vf.get(floor, (None, None))
            g_floor = gf.get(floor if floor != "geometry-clear" else "geometry", (None, None)) if name != "exposure" else (None, None)
            print(f"  {name:16} {fmt(v_ms)} {fmt(v_floor[0], 8)} {ratio(v_ms, v_floor[0])} {fmt(g_ms)} {fmt(g_floor[0], 8)}"
                  f" {ratio(g_ms, g_floor[0])} {ratio(v_floor[0], g_floor[0]):>8}   {fmt(v_floor[1], 9)} {fmt(g_floor[1], 9)}"
                  f" {ratio(v_floor[1], g_floor[1]):>12}")
        # The engine's own programs in the floors' passes: the zone over the program run bare, the
        # program over the floor (its arithmetic); "+ barriers": a barrier into and out of each step
        # (Vulkan's; OpenGL has none to add).
        print(f"  {'engine program':26} {'vk zone':>7} {'program':>8} {'zone/pr':>7} {'+barriers':>9} {'pr/floor':>8}"
              f"   {'gl zone':>7} {'program':>8} {'zone/pr':>7} {'pr/floor':>8}")
        for name, floor in (("TAA", "taa"), ("bloom", "bloom"), ("tonemap", "tonemap")):
            program, barriers = vf.get(floor + "-program", (None,))[0], vf.get(floor + "-program-barriers", (None,))[0]
            base = vf.get(floor, (None,))[0]
            g_zone, g_program = zone(gl, GL_ZONE_OF.get(name, name)), gf.get(floor + "-program", (None,))[0]
            print(f"  {name:26} {fmt(zone(vk, name))} {fmt(program, 8)} {ratio(zone(vk, name), program)} "
                  f"{fmt(barriers, 9)} {ratio(program, base):>8}   {fmt(g_zone)} {fmt(g_program, 8)}"
                  f" {ratio(g_zone, g_program)} {ratio(g_program, gf.get(floor, (None,))[0]):>8}")
        # The zones against the floors as the frame meets its passes: alone after the sweep of the
        # caches ("cold") and in the frame's sequence ("frame"; "fr-prog": with the engine's
        # programs), beside the batched floor.
        print(f"  {'as the frame meets it':16} {'vk zone':>7} {'batched':>7} {'z/bat':>6} {'cold':>6} {'z/cold':>6}"
              f" {'frame':>6} {'z/fr':>6} {'fr-prog':>7} {'z/frp':>6}   {'gl zone':>7} {'batched':>7} {'z/bat':>6}"
              f" {'cold':>6} {'z/cold':>6} {'frame':>6} {'z/fr':>6} {'fr-prog':>7} {'z/frp':>6}")
        for name, floor in VK_FLOOR_OF.items():
            gl_zone_name = GL_ZONE_OF.get(name, name)
            v_ms, g_ms = zone(vk, name), zone(gl, gl_zone_name)
            v_floor = vf.get(floor, (None,) * 5)
            v_frame, v_prog = vf.get("frame-" + floor, (None,))[0], vf.get("frame-program-" + floor, (None,))[0]
            g_floor = gf.get(floor, (None,) * 3) if gl_zone_name else (None,) * 3
            g_frame = gf.get("frame-" + floor, (None,))[0] if gl_zone_name else None
            g_prog = gf.get("frame-program-" + floor, (None,))[0] if gl_zone_name else None
            print(f"  {name:16} {fmt(v_ms)} {fmt(v_floor[0])} {ratio(v_ms, v_floor[0]):>6} {fmt(v_floor[4], 6)}"
                  f" {ratio(v_ms, v_floor[4]):>6} {fmt(v_frame, 6)} {ratio(v_ms, v_frame):>6} {fmt(v_prog)}"
                  f" {ratio(v_ms, v_prog):>6}   {fmt(g_ms)} {fmt(g_floor[0])} {ratio(g_ms, g_floor[0]):>6}"
                  f" {fmt(g_floor[2], 6)} {ratio(g_ms, g_floor[2]):>6} {fmt(g_frame, 6)} {ratio(g_ms, g_frame):>6}"
                  f" {fmt(g_prog)} {ratio(g_ms, g_prog):>6}")
        print(f"  frame sequence total: Vulkan {fmt(vf.get('frame-total', (None,))[0])}"
              f" (with the engine's programs {fmt(vf.get('frame-program-total', (None,))[0])}),"
              f" OpenGL {fmt(gf.get('frame-total', (None,))[0])}"
              f" (with the engine's programs {fmt(gf.get('frame-program-total', (None,))[0])})")
        # The tonemap into a window's own swapchain image, as the engine's writes it; the cascades
        # with the engine's caster fragment stage (a material read and a discard never taken).
        window, program = vf.get("tonemap-window", (None, None)), vf.get("tonemap-program-window", (None, None))
        print(f"  tonemap into the window's image: floor {fmt(window[0], 1)} (cold {fmt(window[1], 1)}), engine program"
              f" {fmt(program[0], 1)} (cold {fmt(program[1], 1)}); zone over the program there"
              f" {ratio(zone(vk, 'tonemap'), program[0]).strip()} (cold {ratio(zone(vk, 'tonemap'), program[1]).strip()})")
        fragment = vf.get("cascades-fragment", (None,) * 5)
        recorded = vf.get("cascades-recorded", (None,) * 5)
        print(f"  cascades with the casters' fragment stage: {fmt(fragment[0], 1)} (cold {fmt(fragment[4], 1)});"
              f" recorded as the engine records them: {fmt(recorded[0], 1)} (cold {fmt(recorded[4], 1)});"
              f" zone over that cold {ratio(zone(vk, 'sun cascades'), recorded[4]).strip()}")
        others = sorted(set(n for z in vk["zones"] for n in z) - set(VK_FLOOR_OF), key=lambda n: -(zone(vk, n) or 0))
        print("  other Vulkan zones: " + ", ".join(f"{n} {zone(vk, n):.1f}" for n in others))
        others = sorted(set(n for z in gl["zones"] for n in z) - set(FLOOR_OF), key=lambda n: -(zone(gl, n) or 0))
        print("  other OpenGL zones: " + ", ".join(f"{n} {zone(gl, n):.1f}" for n in others))
        if args.marks:
            print_marks(level, gl["marks"])


def print_lit_after_cascades(zones, floor):
    """The lit pass as the frame meets it after the cascades: "sky + opaque" and "sun cascades" over
    the lit floor's frame sequence ("frame-lit-": the cascades drawn into the atlas, then the lit
    floor sampling it, its first draw waiting for them), and the two zones summed over the floor of
    both ("cascades-lit": batched, cold, and the frame sequence's two steps summed)."""
    lit, cascades = zones.get("sky + opaque"), zones.get("sun cascades")
    if not lit or "frame-lit-geometry-lit" not in floor:
        return
    for name, step in (("sky + opaque", "geometry-lit"), ("sun cascades", "cascades")):
        ms = statistics.median(zones[name]) if zones.get(name) else None
        frame = floor["frame-lit-" + step][0]
        print(f"  {name:22} {fmt(ms)} over the lit floor's frame step {fmt(frame)} {ratio(ms, frame)}"
              f"   (the frame: cascades into the atlas, then the lit floor sampling it)")
    if not cascades or "cascades-lit" not in floor:
        return
    both = statistics.median(a + b for a, b in zip(cascades, lit))
    f = floor["cascades-lit"]
    frame = floor["frame-lit-cascades"][0] + floor["frame-lit-geometry-lit"][0]
    print(f"  cascades + sky + opaque {fmt(both, 6)} {fmt(f[0])} {ratio(both, f[0])} {fmt(f[2])} {ratio(both, f[2])}"
          f" {fmt(frame)} {ratio(both, frame)}   (the zones summed against cascades-lit: batched, cold, the frame's"
          f" two steps)")
    alone, after, frame = (fine_ms(floor.get(n, (None,))[0]) for n in ("geometry-lit-wait", "cascades-lit-wait",
                                                                         "frame-lit-wait"))
    print(f"  the lit floor's first draw (CPU): alone {alone}, after the cascades {after} (cold), in the frame's"
          f" sequence {frame}")


def run_engine_under(args, bench_args, level, tag, shim, setting):
    """The engine's OpenGL run at the tier asked for with `shim` preloaded and `setting` (NAME=value)
    in its environment: the profiler's zone names in their first-seen order (none if it failed)."""
    shimmed = argparse.Namespace(**vars(bench_args))
    shimmed.engine_env = list(bench_args.engine_env) + [setting]
    rc, _, _, text, _ = frame_bench.run_engine(shimmed, args.work, shim, level, args.tier, args.frames, tag, None,
                                               "--opengl")
    return list(frame_bench.parse_zones(text)) if rc == 0 else []


def build_waits_shim(work):
    return frame_bench.build_c(os.path.join(work, "draw_waits.so"), "draw_waits.c", ["-shared", "-fPIC"], ["-ldl"])


def read_waits(path, first_frame):
    """draw_waits.so's lines from `first_frame` on: zone index -> the frames' (draws, first draw,
    longest draw, all draws, waited in the draws) in ms."""
    per_zone = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if parts[0] == "zone" and int(parts[1]) >= first_frame:
                draws, *times = (int(v) for v in parts[3:8])
                per_zone.setdefault(int(parts[2]), []).append((draws, *(t / 1e6 for t in times)))
    return per_zone


def run_waits(args, bench_args, level, tag):
    """The engine's OpenGL run with draw_waits.so at the tier asked for, and the floor tool's under
    it (whose last frames are its last frame sequence, with the lit floor after the cascades:
    "frame-lit-" at the lowest tier, "frame-steps-" with the pre-pass and occlusion between them at
    the highest): zone name -> the medians over the frames after the warm-up of its draws and of
    their CPU times (WAIT_COLUMNS), the floor's steps as "floor cascades" and "floor geometry-lit"."""
    shim = build_waits_shim(args.work)
    path = os.path.join(args.work, f"waits-{tag}.txt")
    names = run_engine_under(args, bench_args, level, tag, shim, f"KX_DRAW_WAITS={path}")
    medians = lambda rows: [statistics.median(col) for col in zip(*rows)]   # noqa: E731
    got = {names[z]: medians(rows) for z, rows in read_waits(path, frame_bench.warmup_for(bench_args, level)).items()
           if z < len(names)}
    floor_path = os.path.join(args.work, f"waits-floor-{tag}.txt")
    ultra = args.tier == "ultra"
    floors = run_floors(args.work, level, gi_layout(os.path.join(args.work, f"engine-{tag}.log")) if ultra else None,
                        env={"LD_PRELOAD": shim, "KX_DRAW_WAITS": floor_path})
    if ("frame-steps-cascades" if ultra else "frame-lit-cascades") not in floors:
        return got   # a level without a sun: no lit floor after cascades
    per_zone = read_waits(floor_path, 0)
    for z, step in enumerate(("cascades", "prepass-ao", "geometry-lit") if ultra else ("cascades", "geometry-lit")):
        if per_zone.get(z):
            got["floor " + step] = medians(per_zone[z][-FLOOR_FRAMES:])
    return got


# The floor tool's timed frames a sequence (its batches), and draw_waits' columns after the draws.
FLOOR_FRAMES = 9
WAIT_COLUMNS = ("first draw", "longest", "all draws", "waited in draws")


def print_waits(runs):
    """The CPU's time in the draws of "sun cascades" and "sky + opaque" beside the same for the lit
    floor's frame sequence, both under draw_waits.so (runs of run_waits, medians)."""
    for name, label in (("sun cascades", "sun cascades"), ("floor cascades", "floor's cascades step"),
                        ("sky + opaque", "sky + opaque"), ("floor geometry-lit", "floor's lit step")):
        got = [r[name] for r in runs if name in r]
        if not got:
            continue
        draws, *times = (statistics.median(col) for col in zip(*got))
        print(f"  {label:22} draw calls' CPU time, median of {len(got)}: {draws:.0f} draws, "
              + ", ".join(f"{c} {fine_ms(t)}" for c, t in zip(WAIT_COLUMNS, times)))


COUNT_COLUMNS = ("draws", "uniform calls", "texture binds", "buffer binds", "program changes", "vertices shaded",
                 "primitives in", "primitives out", "fragments shaded")


def run_counts(args, bench_args, level, tag):
    """The OpenGL engine's run with pass_counts.so at the tier asked for: each zone's median counts
    over the frames after the warm-up (name -> the COUNT_COLUMNS), the zones named in their
    first-seen order; and the engine's log."""
    shim = frame_bench.build_c(os.path.join(args.work, "pass_counts.so"), "pass_counts.c", ["-shared", "-fPIC"], ["-ldl"])
    path = os.path.join(args.work, f"counts-{tag}.txt")
    names = run_engine_under(args, bench_args, level, tag, shim, f"KX_PASS_COUNTS={path}")
    per_zone = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if parts[0] == "zone" and int(parts[1]) >= frame_bench.warmup_for(bench_args, level):
                per_zone.setdefault(int(parts[2]), []).append([int(v) for v in parts[3:]])
    counts = {names[z]: [statistics.median(col) for col in zip(*rows)] for z, rows in per_zone.items() if z < len(names)}
    return counts, os.path.join(args.work, f"engine-{tag}.log")


def floors_for_tier(args, level, log):
    """The floors of the tier asked for: at the highest with the GI layout the engine's log gives."""
    return run_floors(args.work, level, gi_layout(log) if args.tier == "ultra" else None)


def main_counts(args, bench_args, levels):
    """What the engine's zones send and rasterise against the floors', one counted run a level (at
    the highest tier the pre-pass floors' counts too)."""
    for level in levels:
        zones, log = run_counts(args, bench_args, level, f"counts-{args.tier}-{level}")
        floors = floors_for_tier(args, level, log)
        print(f"\n{level}: counts a frame (median after the warm-up)")
        for name, values in zones.items():
            print(f"  {name:22} " + ", ".join(f"{c} {v:.0f}" for c, v in zip(COUNT_COLUMNS, values)))
        for floor, label in GEOMETRY_FLOORS + (("cascades", "floor of sun cascades"),
                                               ("prepass", "floor of the pre-pass"),
                                               ("prepass-program", "with the depth-only program")):
            counts = floors.get(floor + "-counts")
            if counts:
                print(f"  {label:22} " + ", ".join(f"{c} {v:.0f}" for c, v in zip(COUNT_COLUMNS[5:], counts)))


# The floors of "sky + opaque": the bare program on the floor's 32-byte vertex, on the engine's, on
# the engine's with the lit vertex stage's own work, that with the sky's reads, and that with the
# lean program's steps too.
GEOMETRY_FLOORS = (("geometry", "floor of sky + opaque"), ("geometry-vertex", "on the engine's vertex"),
                   ("geometry-stage", "with the engine's vertex stage"), ("geometry-sky", "that with the sky's reads"),
                   ("geometry-lit", "with the lit steps"))
LIT_STEPS = ("shadow", "sun", "lamps", "ambient", "maps")
# What the program keeps around its steps, left out for measurement too ("bare": these and every step).
AROUND_STEPS = ("layers", "motion", "sprites", "vertex")


def main_steps(args, bench_args, shim, levels):
    """The lit pass's zone with each step of the lit program left out, on both renderers (at the
    highest tier on OpenGL, beside the lit floor with each of its steps left out)."""
    variants = ("",) + LIT_STEPS + ("all",) + AROUND_STEPS + ("bare",)
    ultra = args.tier == "ultra"
    sides = ["opengl"] if ultra else args.sides.split(",")
    zone = {(level, side, v): [] for level in levels for side in sides for v in variants}
    floors = {level: [] for level in levels}
    logs = {}
    for rep in range(args.reps):
        # At the highest tier the floors take the GI layout from the engine's log: each level's
        # floors run after the repetition's engine runs, in a shuffled order of levels.
        runs = list(zone)
        random.shuffle(runs)
        last = [(level, "floors", None) for level in levels]
        random.shuffle(last)
        runs = runs + last if ultra else random.sample(runs + last, len(runs) + len(last))
        for level, side, off in runs:
            if side == "floors":
                probes = (gi_layout(logs[level]) if level in logs else [2, 2, 2, 1.0, 1]) if ultra else None
                floors[level].append({side: run_floors(args.work, level, probes, ultra) if side == "opengl" else
                                      run_vk_floors(args.work, level) for side in sides})
                continue
            run_args = argparse.Namespace(**vars(bench_args))
            every = {"all": LIT_STEPS, "bare": LIT_STEPS + AROUND_STEPS}
            run_args.engine_env = list(bench_args.engine_env) + [
                "KX_LIT_STEPS_OFF=" + (",".join(every[off]) if off in every else off)]
            tag = f"steps-{args.tier}-{side}-{level}-{off or 'none'}-{rep}"
            rc, _, _, text, _ = frame_bench.run_engine(run_args, args.work, shim, level, args.tier, args.frames, tag,
                                                        None, f"--{side}")
            if rc == 0:   # every run of a level has the same GI layout
                logs[level] = os.path.join(args.work, f"engine-{tag}.log")
            ms = frame_bench.parse_zones(text).get("sky + opaque") if rc == 0 else None
            if ms is not None:
                zone[(level, side, off)].append(ms)
    for level in levels:
        print(f"\n{level}: \"sky + opaque\" (ms, median of {args.reps}) with every step, without each, and the step's share")
        for side in sides:
            full = zone[(level, side, "")]
            if not full:
                print(f"  {side}: no run")
                continue
            whole = statistics.median(full)
            cells = [f"{side:7} whole {whole:6.1f}"]
            for off in variants[1:]:
                got = zone[(level, side, off)]
                if not got:
                    cells.append(f"{off} -")
                    continue
                without = statistics.median(got)
                cells.append(f"{off} {without:6.1f} ({(whole - without) / whole * 100:4.1f} %)")
            print("  " + ", ".join(cells))
            if floors[level]:
                floor = median_floors([f[side] for f in floors[level]])
                print_step_floors(floor, whole, zone[(level, side, "bare")])
                if ultra:
                    print_each_step_over_floor(floor, whole, {off: zone[(level, side, off)] for off in variants[1:]})


def print_step_floors(floor, whole, bare):
    """The lit pass whole and with every step out ("bare") against both floors of it, on its renderer."""
    bare_ms = statistics.median(bare) if bare else None
    for name, label in GEOMETRY_FLOORS:
        ms = floor.get(name, (None,))[0]
        print(f"  {label:32} {fmt(ms)} ms: whole/floor {ratio(whole, ms).strip()}, bare/floor {ratio(bare_ms, ms).strip()}")


def print_each_step_over_floor(floor, whole, without):
    """Each step of the lit pass against the same step of the lit floor (the highest tier): the
    step's share of "sky + opaque" (the pass with it less the pass without it) over the lit floor
    with it less the lit floor without it ("geometry-lit-off-" the step); no ratio where either
    share is not above 0 (the runs' noise larger than the step)."""
    lit = floor.get("geometry-lit", (None,))[0]
    for step in LIT_STEPS + ("all",):
        off = floor.get("geometry-lit-off-" + step, (None,))[0]
        ms = whole - statistics.median(without[step]) if without.get(step) else None
        step_floor = lit - off if lit is not None and off is not None else None
        print(f"  step {step:8} engine {fmt(ms)} ms, floor {fmt(step_floor)} ms"
              + (f" (lit floor without it {fmt(off).strip()})" if off is not None else " (the floor has no such step)")
              + f": step over its floor {ratio(ms, step_floor).strip() if (ms or 0) > 0 and (step_floor or 0) > 0 else '-'}")


# The post zones with a steps floor: zone -> the floor's name.
STEPS_FLOORS = (("TAA", "taa"), ("tonemap", "tonemap"))


def print_steps_floors(floor, zones):
    """Each post pass against its steps floor (the Part's steps in their plainest form after the
    bare reads): the steps over the bare reads, the engine's program over the steps, the zone over
    the steps and over the frame's steps sequence, time and CPU time."""
    for zone_name, name in STEPS_FLOORS:
        steps, bare, program = floor.get(name + "-steps"), floor.get(name), floor.get(name + "-program")
        if not steps or not bare:
            continue
        ms = statistics.median(zones[zone_name]) if zones.get(zone_name) else None
        frame = floor.get("frame-steps-" + name, (None,))[0]
        difference = floor.get(name + "-steps-difference", (None,))[0]
        program = program or (None, None)
        print(f"  {zone_name:22} steps floor {fmt(steps[0], 1)} ms, cpu {fmt(steps[1], 1)}: over the bare reads"
              f" {ratio(steps[0], bare[0]).strip()}, cpu {ratio(steps[1], bare[1]).strip()}; the program over it"
              f" {ratio(program[0], steps[0]).strip()}, cpu {ratio(program[1], steps[1]).strip()}; the zone over it"
              f" {ratio(ms, steps[0]).strip()}, over the frame's steps {fmt(frame, 1).strip()}"
              f" {ratio(ms, frame).strip()}; largest difference from the program's picture"
              f" {difference if difference is not None else '-'}")


def print_wide_bloom(floor):
    """The bloom chain and the tonemap with the chain's levels in RGBA16F over the same passes with
    the engine's R11F_G11F_B10F levels: floors and the engine's programs, time and CPU time."""
    for name in ("bloom", "tonemap", "bloom-program", "tonemap-program"):
        narrow, wide = floor.get(name), floor.get(name + "-16f")
        if not narrow or not wide:
            continue
        print(f"  {name:22} RGBA16F levels {fmt(wide[0])} over R11F_G11F_B10F {fmt(narrow[0])}"
              f" {ratio(wide[0], narrow[0])}   cpu {fmt(wide[1])} over {fmt(narrow[1])} {ratio(wide[1], narrow[1])}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("engine")
    parser.add_argument("--levels", default="small,town")
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--frames", type=int, default=60)
    parser.add_argument("--tier", choices=("low", "ultra"), default="low",
                        help="the engine's tier: the lowest (its own choice on llvmpipe) or the highest, each beside"
                             " its own floors (OpenGL only)")
    parser.add_argument("--work", default="/tmp/quillmoor-frame-bench")
    parser.add_argument("--vulkan", action="store_true",
                        help="Vulkan's zones against its floors on lavapipe, beside OpenGL's against theirs")
    parser.add_argument("--steps", action="store_true",
                        help="the lit pass with each step of the lean program left out, on both renderers")
    parser.add_argument("--sides", default="vulkan,opengl", help="the renderers --steps runs")
    parser.add_argument("--counts", action="store_true",
                        help="count each zone's draws, state calls and pipeline statistics (pass_counts.c) beside the"
                             " floor's statistics for sky + opaque")
    parser.add_argument("--marks", action="store_true",
                        help="also run the OpenGL engine with mark_times.so: the CPU's time from the tonemap's mark"
                             " to the swap, which llvmpipe's tonemap zone holds")
    parser.add_argument("--waits", action="store_true",
                        help="also run the OpenGL engine with draw_waits.so: the CPU's time in each zone's draws"
                             " (the lit pass's wait for the cascades) beside the lit floor's")
    parser.add_argument("--threads", type=int, default=0,
                        help="LP_NUM_THREADS for the engine and the floor tools (0: the rasterizer's own count)")
    args = parser.parse_args()
    if args.threads:
        os.environ["LP_NUM_THREADS"] = str(args.threads)   # inherited by every run below
    if not os.environ.get("DISPLAY"):
        sys.exit("No DISPLAY: run under xvfb-run -a -s \"-screen 0 1280x720x24\"")
    os.makedirs(args.work, exist_ok=True)
    bench_args = argparse.Namespace(engine=os.path.abspath(args.engine), engine_env=[], warmup=40)
    shim = frame_bench.build_shim(args.work)
    if args.steps:
        return main_steps(args, bench_args, shim, args.levels.split(","))
    if args.counts:
        return main_counts(args, bench_args, args.levels.split(","))
    if args.vulkan:
        return main_vulkan(args, bench_args, shim, args.levels.split(","))
    floors = {level: [] for level in args.levels.split(",")}
    zones = {level: {} for level in floors}
    marks = {level: [] for level in floors}
    waits = {level: [] for level in floors}
    render_size_floors = []
    ultra = args.tier == "ultra"
    floor_of = ULTRA_FLOOR_OF if ultra else FLOOR_OF
    for rep in range(args.reps):
        if not ultra:   # the highest tier renders at the output size
            render_size_floors.append(run_post_floors_at_render_size(args.work))
        for level in zones:
            tag = f"floors-{args.tier}-{level}-{rep}"
            rc, _, _, text, _ = frame_bench.run_engine(bench_args, args.work, shim, level, args.tier, args.frames,
                                                     tag, None, "--opengl")
            if rc == 0:
                for name, ms in frame_bench.parse_zones(text).items():
                    zones[level].setdefault(name, []).append(ms)
            probes = gi_layout(os.path.join(args.work, f"engine-{tag}.log")) if ultra else None
            floors[level].append(run_floors(args.work, level, probes))
            if args.marks:
                marks[level].append(run_marks(args, bench_args, level, f"marks-{level}-{rep}"))
            if args.waits:
                waits[level].append(run_waits(args, bench_args, level, f"waits-{args.tier}-{level}-{rep}"))
    for level, z in zones.items():
        floor = median_floors(floors[level])
        print(f"\n{level} floors (ms, median of {args.reps}): " + ", ".join(f"{n} {v[0]:.1f}" for n, v in floor.items()))
        print(f"{level}: zone, engine ms, floor ms, engine/floor; alone after the caches' sweep (cold), engine/cold;"
              f" in the frame's sequence (frame), engine/frame; the engine's program in the floor's pass"
              f" (program), engine/program; in the frame's sequence with the engine's programs (fr-prog),"
              f" engine/fr-prog")
        for name in sorted(z, key=lambda n: -statistics.median(z[n])):
            ms = statistics.median(z[name])
            f = floor.get(floor_of.get(name, ""), (None,) * 3)
            frame = floor.get("frame-" + floor_of.get(name, ""), (None,))[0]
            program = floor.get(floor_of.get(name, "-") + "-program", (None,))[0]
            frame_program = floor.get("frame-program-" + floor_of.get(name, ""), (None,))[0]
            print(f"  {name:22} {ms:7.1f} {fmt(f[0])} {ratio(ms, f[0])} {fmt(f[2])} {ratio(ms, f[2])}"
                  f" {fmt(frame)} {ratio(ms, frame)} {fmt(program)} {ratio(ms, program)} {fmt(frame_program)}"
                  f" {ratio(ms, frame_program)}")
        beside = (("sky + opaque", GEOMETRY_FLOORS[:-1] if ultra else GEOMETRY_FLOORS[1:]),
                  ("depth pre-pass + AO", PREPASS_AO_FLOORS if ultra else ()))
        for zone_name, others in beside:
            if zone_name not in z:
                continue
            ms = statistics.median(z[zone_name])
            for name, label in others:
                on = floor.get(name, (None,) * 3)
                print(f"  {zone_name:22} {ms:7.1f} {fmt(on[0])} {ratio(ms, on[0])} {fmt(on[2])}"
                      f" {ratio(ms, on[2])}   (against the floor {label})")
        if not ultra:
            print_lit_after_cascades(z, floor)
        if ultra:
            print_ao_program_over_steps(floor)
        if args.waits:
            print_waits(waits[level])
        print(f"  frame sequence total {fmt(floor.get('frame-total', (None,))[0])}"
              f" (with the engine's programs {fmt(floor.get('frame-program-total', (None,))[0])})")
        print_steps_floors(floor, z)
        print_wide_bloom(floor)
        if render_size_floors:
            print_post_at_render_size(floor, median_floors(render_size_floors))
        if args.marks:
            print_marks(level, marks[level])


if __name__ == "__main__":
    main()
