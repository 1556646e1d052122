#!/usr/bin/env python3
"""Hostile files and options, run against the engine headless, with time, exit and peak memory.

    bench/hostile_inputs.py EXECUTABLE [WORK_FOLDER] [--only NAME,...]

Makes every attack's files in WORK_FOLDER (default: a fresh temporary folder), runs each one as
`EXECUTABLE --server --timeout 0.2 ...` under /usr/bin/time -v with a hard limit of 60 s, and
prints a Markdown table: wall time, how the run ended (exit code or signal), peak resident
memory, and the line that says what was refused (or what went wrong). Each run gets its own user
folder (KX_USER_DIR) and, for game.json attacks, its own data folder (a hard link of the
executable beside the game.json). A few attacks open an OpenGL window (`--opengl` instead of
`--server`): run the script under `xvfb-run -a`. Every run is held to 6 GB of address space so a
machine shared with others survives the engine of before its budgets. Nothing here is part of the
test suite: it measures.
"""
import base64
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

LIMIT_SECONDS = 60
# The machine is shared: no run may take more address space than this (the engine before its
# budgets asked for up to 30 GB).
LIMIT_BYTES = 6 << 30


def triangle_buffer():
    floats = [0, 0, 0, 1, 0, 0, 0, 1, 0]
    return struct.pack("<9f", *floats)


def base_doc():
    data = triangle_buffer()
    return {
        "asset": {"version": "2.0"},
        "buffers": [{"byteLength": len(data),
                     "uri": "data:application/octet-stream;base64," + base64.b64encode(data).decode()}],
        "bufferViews": [{"buffer": 0, "byteOffset": 0, "byteLength": len(data)}],
        "accessors": [{"bufferView": 0, "componentType": 5126, "count": 3, "type": "VEC3",
                       "min": [0, 0, 0], "max": [1, 1, 0]}],
        "meshes": [{"primitives": [{"attributes": {"POSITION": 0}}]}],
        "nodes": [],
        "scenes": [{"nodes": []}],
        "scene": 0,
    }


def write_json(path, doc):
    if os.path.exists(path):  # made by an earlier run in the same folder
        return
    with open(path, "w") as f:
        json.dump(doc() if callable(doc) else doc, f, separators=(",", ":"))


def flat_nodes(count, mesh):
    doc = base_doc()
    node = {"mesh": 0} if mesh else {}
    doc["nodes"] = [node] * count
    doc["scenes"][0]["nodes"] = list(range(count))
    return doc


def empty_accessors(count):
    """Primitives whose positions are accessors of 2^25 elements without a buffer view."""
    doc = base_doc()
    for i in range(count):
        doc["accessors"].append({"componentType": 5126, "count": 1 << 25, "type": "VEC3"})
        doc["meshes"].append({"primitives": [{"attributes": {"POSITION": len(doc["accessors"]) - 1}}]})
        doc["nodes"].append({"mesh": len(doc["meshes"]) - 1})
    doc["scenes"][0]["nodes"] = list(range(len(doc["nodes"])))
    return doc


def png_bomb(path, side):
    """A black RGBA picture of side x side pixels: about a megabyte that decodes to side^2 * 4."""
    if os.path.exists(path):
        return
    raw_row = b"\x00" * (side * 4 + 1)
    compressor = zlib.compressobj(9)
    chunks = []
    for _ in range(side):
        chunks.append(compressor.compress(raw_row))
    chunks.append(compressor.flush())
    idat = b"".join(chunks)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", idat))
        f.write(chunk(b"IEND", b""))


def flac_silence(path, seconds, states_length=True, rate=48000, channels=2):
    """FLAC frames of 65,535 samples whose subframes are CONSTANT: hours of silence in kilobytes."""
    if os.path.exists(path):
        return

    def crc8(data):
        crc = 0
        for b in data:
            crc ^= b
            for _ in range(8):
                crc = ((crc << 1) ^ 0x07) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
        return crc

    def crc16(data):
        crc = 0
        for b in data:
            crc ^= b << 8
            for _ in range(8):
                crc = ((crc << 1) ^ 0x8005) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
        return crc

    def coded(v):
        if v < 0x80:
            return bytes([v])
        extra = 1 if v < 0x800 else 2 if v < 0x10000 else 3 if v < 0x200000 else 4
        out = [((0xFF00 >> (extra + 1)) & 0xFF) | (v >> (6 * extra))]
        out += [0x80 | ((v >> (6 * i)) & 0x3F) for i in range(extra - 1, -1, -1)]
        return bytes(out)

    block, frames = 65535, seconds * rate
    info = struct.pack(">HH", block, block) + b"\0" * 6
    info += struct.pack(">Q", (rate << 44) | ((channels - 1) << 41) | (15 << 36) | (frames if states_length else 0))
    out = [b"fLaC\x80\x00\x00\x22" + info + b"\0" * 16]
    number, left = 0, frames
    while left > 0:
        n = min(left, block)
        left -= n
        head = bytes([0xFF, 0xF8, 0x70, ((channels - 1) << 4) | 0x08]) + coded(number) + struct.pack(">H", n - 1)
        frame = head + bytes([crc8(head)]) + b"\0\0\0" * channels
        out.append(frame + struct.pack(">H", crc16(frame)))
        number += 1
    with open(path, "wb") as f:
        f.write(b"".join(out))


def sound_level(files):
    doc = base_doc()
    doc["nodes"] = [{"name": "S%d" % i, "extras": {"kx_sound": f, "kx_sound_autoplay": True}}
                    for i, f in enumerate(files)]
    doc["scenes"][0]["nodes"] = list(range(len(files)))
    return doc


def many_actions(count):
    doc = base_doc()
    actions = {"action_%d" % i: {"type": "button"} for i in range(count)}
    bindings = {"action_%d" % i: "key:E" for i in range(count)}
    doc["scenes"][0]["extras"] = {"kx_input_actions": json.dumps(
        {"actions": actions, "contexts": {"play": {"actions": bindings}}})}
    return doc


def zip_bomb_mod(path, gib_tenths):
    """A mod zip of a few megabytes (random bytes, so it stays within 200 times its size) that
    unpacks to gib_tenths tenths of a GiB."""
    if os.path.exists(path):
        return
    import random
    import zipfile
    rng = random.Random(7)
    total = gib_tenths * (1 << 30) // 10 - (1 << 20)
    noise = rng.randbytes(total // 190)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        z.writestr("mod.json", json.dumps({"id": os.path.splitext(os.path.basename(path))[0]}))
        z.writestr("noise.bin", noise)
        with z.open("zeros.bin", "w", force_zip64=False) as f:
            piece = b"\0" * (1 << 20)
            for _ in range((total - len(noise)) >> 20):
                f.write(piece)


def copy_user(work, attack):
    """A prepare step: this run starts with the user folder another attack's run left (hard
    links, so the copies keep their times)."""
    def prepare(folder):
        shutil.rmtree(os.path.join(folder, "user"))
        shutil.copytree(os.path.join(work, "runs", attack, "user"), os.path.join(folder, "user"),
                        copy_function=os.link, symlinks=True)
    return prepare


def textured(count, image_names):
    doc = base_doc()
    doc["images"] = [{"uri": name} for name in image_names]
    doc["textures"] = [{"source": i} for i in range(len(image_names))]
    doc["materials"] = [{"pbrMetallicRoughness": {"baseColorTexture": {"index": i}}} for i in range(count)]
    doc["meshes"] = [{"primitives": [{"attributes": {"POSITION": 0}, "material": i}]} for i in range(count)]
    doc["nodes"] = [{"mesh": i} for i in range(count)]
    doc["scenes"][0]["nodes"] = list(range(count))
    return doc


def deep_value(depth):
    return "[" * depth + "]" * depth


class Attack:
    def __init__(self, name, what, args=None, level=None, game_json=None, settings=None, prepare=None,
                 as_nobody=False, check=None, windowed=False):
        self.name, self.what = name, what
        self.args = args or []
        self.level = level
        self.game_json = game_json  # text, or a callable(path) making the file
        self.settings = settings    # text, or a callable(path)
        self.prepare = prepare      # callable(folder) run before
        self.as_nobody = as_nobody
        self.check = check          # callable(folder, log) -> text about what was left behind
        self.windowed = windowed    # an OpenGL window (run this script under xvfb-run) instead of --server


def make_attacks(work):
    os.makedirs(work, exist_ok=True)
    a = []
    p = lambda name: os.path.join(work, name)

    write_json(p("nodes_100k.gltf"), lambda: flat_nodes(100_000, True))
    a.append(Attack("nodes-100k", "100,000 nodes sharing one mesh", level=p("nodes_100k.gltf")))
    write_json(p("unnamed_1m.gltf"), lambda: flat_nodes(1_000_000, False))
    a.append(Attack("unnamed-1m", "1,000,000 unnamed nodes", level=p("unnamed_1m.gltf")))
    write_json(p("accessor_1.gltf"), empty_accessors(1))
    a.append(Attack("accessor-2^25", "an accessor of 2^25 elements without a buffer view", level=p("accessor_1.gltf")))
    write_json(p("accessor_8.gltf"), empty_accessors(8))
    a.append(Attack("accessors-8", "eight such accessors", level=p("accessor_8.gltf")))

    os.makedirs(p("bombs"), exist_ok=True)
    for i in range(4):
        png_bomb(os.path.join(work, "bombs", "bomb%d.png" % i), 16384)
    write_json(p("bombs/bomb_1.gltf"), textured(1, ["bomb0.png"]))
    a.append(Attack("png-bomb", "a PNG of 16,384 x 16,384 pixels (1 MB)", level=p("bombs/bomb_1.gltf")))
    write_json(p("bombs/bomb_4.gltf"), textured(4, ["bomb%d.png" % i for i in range(4)]))
    a.append(Attack("png-bombs-4", "four of them", level=p("bombs/bomb_4.gltf")))
    a.append(Attack("png-bomb-window", "the PNG of 16,384 x 16,384, in an OpenGL window", level=p("bombs/bomb_1.gltf"),
                    windowed=True))
    a.append(Attack("png-bombs-4-window", "four of them, in an OpenGL window", level=p("bombs/bomb_4.gltf"),
                    windowed=True))

    def big():
        doc = base_doc()
        doc["nodes"] = [{"mesh": 0, "extras": {"kx_numbers": [0] * 50_000_000}}]
        doc["scenes"][0]["nodes"] = [0]
        return doc
    write_json(p("json_100mb.gltf"), big)
    a.append(Attack("json-100mb", "a level whose JSON is 100 MB", level=p("json_100mb.gltf")))

    deep_game = '{"title":"Deep","scene":"level.glb","packs":' + deep_value(100_000) + "}"
    a.append(Attack("game-json-deep", "game.json with a value 100,000 deep", game_json=deep_game))
    a.append(Attack("game-json-width", "game.json with a negative width", game_json='{"title":"W","width":-5}'))
    a.append(Attack("settings-deep-30k", "settings.json with a value 30,000 deep",
                    settings='{"graphics":{},"junk":' + deep_value(30_000) + "}", check=settings_size))
    a.append(Attack("settings-deep-100k", "settings.json with a value 100,000 deep",
                    settings='{"graphics":{},"junk":' + deep_value(100_000) + "}", check=settings_size))
    a.append(Attack("size-negative", "--size -5 -5", args=["--size", "-5", "-5"]))
    a.append(Attack("size-negative-window", "--size -5 -5, in an OpenGL window", args=["--size", "-5", "-5"],
                    windowed=True))
    a.append(Attack("game-json-width-window", "game.json with a negative width, in an OpenGL window",
                    game_json='{"title":"W","width":-5}', windowed=True))
    a.append(Attack("port-missing", "--port with no number before --timeout", args=["--port", "--timeout", "1"]))
    a.append(Attack("camera-short", "--camera with two numbers", args=["--camera", "1", "2"]))
    a.append(Attack("timeout-nan", "--timeout nan", args=["--timeout", "nan"]))
    a.append(Attack("timeout-negative", "--timeout -5", args=["--timeout", "-5"]))
    a.append(Attack("port-word", "--port abc", args=["--port", "abc"]))
    for kind, text in (("truncated", '{"graphics":{"ssao":tr'), ("binary", "\x00\x01\x02\xff"), ("array", "[1,2]")):
        a.append(Attack("settings-" + kind, "a %s settings.json" % kind, settings=text, check=settings_kept))
    a.append(Attack("settings-tmp-link", "a symbolic link at settings.json.tmp",
                    prepare=link_settings_tmp, check=link_target_intact))

    named = base_doc()
    named["nodes"] = [{"name": "Crate\n[Quillmoor] error forged line\x1b[31m", "mesh": 0,
                       "extras": {"kx_model": "missing\x1b]0;title\x07.glb", "kx_light_cookie": "c.png"},
                       "extensions": {"KHR_lights_punctual": {"light": 0}}}]
    named["extensions"] = {"KHR_lights_punctual": {"lights": [{"type": "point"}]}}
    named["scenes"][0]["nodes"] = [0]
    write_json(p("forged.gltf"), named)
    a.append(Attack("log-forging", "a node name with a line feed and escape codes", level=p("forged.gltf"),
                    check=forged_lines))

    a.append(Attack("game-json-fifo", "game.json as a FIFO", game_json=lambda path: os.mkfifo(path)))
    a.append(Attack("game-json-zero", "game.json linked to /dev/zero",
                    game_json=lambda path: os.symlink("/dev/zero", path)))
    os.makedirs(p("folder.glb"), exist_ok=True)
    a.append(Attack("level-folder", "a folder as the level", level=p("folder.glb")))
    if not os.path.exists(p("fifo.glb")):
        os.mkfifo(p("fifo.glb"))
    a.append(Attack("level-fifo", "a FIFO as the level", level=p("fifo.glb")))
    write_json(p("locked.gltf"), flat_nodes(1, True))
    os.chmod(p("locked.gltf"), 0)
    a.append(Attack("level-locked", "a level the user may not read", level=p("locked.gltf"), as_nobody=True))

    os.makedirs(p("sounds"), exist_ok=True)
    write_json(p("sound_zero.gltf"), sound_level(["/dev/zero"]))
    a.append(Attack("sound-dev-zero", "kx_sound \"/dev/zero\"", level=p("sound_zero.gltf")))
    write_json(p("sound_urandom.gltf"), sound_level(["sounds/" + "../" * 24 + "dev/urandom"]))
    a.append(Attack("sound-dev-urandom", "kx_sound \"sounds/../../../../dev/urandom\" (24 steps up)",
                    level=p("sound_urandom.gltf")))
    for i in range(3):
        flac_silence(p("sounds/silence%d.flac" % i), 4400)  # 1.7 GB each as floats
    write_json(p("sound_flac3.gltf"), sound_level(["sounds/silence%d.flac" % i for i in range(3)]))
    a.append(Attack("sound-flac-silence", "three FLAC files of silence (1.7 GB decoded each)",
                    level=p("sound_flac3.gltf")))
    flac_silence(p("sounds/unstated.flac"), 4400, states_length=False)
    write_json(p("sound_flac_unstated.gltf"), sound_level(["sounds/unstated.flac"]))
    a.append(Attack("sound-flac-unstated", "one such FLAC that doesn't state its length",
                    level=p("sound_flac_unstated.gltf")))
    write_json(p("actions_100k.gltf"), lambda: many_actions(100_000))
    a.append(Attack("input-actions-100k", "100,000 kx_input_actions, each bound in a context",
                    level=p("actions_100k.gltf")))
    os.makedirs(p("zipgame/mods"), exist_ok=True)
    for name in ("big_a", "big_b"):
        zip_bomb_mod(p("zipgame/mods/%s.zip" % name), 10)
    write_json(p("zipgame/level.gltf"), flat_nodes(1, True))
    a.append(Attack("zip-mods", "two 6.6 MB zip mods that unpack to 1 GiB each", level=p("zipgame/level.gltf")))
    a.append(Attack("zip-mods-again", "the same game started again", level=p("zipgame/level.gltf"),
                    prepare=copy_user(work, "zip-mods")))

    deep = base_doc()
    deep["nodes"] = [{"name": "N%d" % i, "children": [i + 1]} for i in range(69)] + [{"name": "N69", "mesh": 0}]
    deep["scenes"][0]["nodes"] = [0]
    write_json(p("deep_nodes.gltf"), deep)
    a.append(Attack("nodes-deep", "a node 70 below the root", level=p("deep_nodes.gltf")))
    return a


def forged_lines(folder, log):
    forged = any(l.startswith("[Quillmoor] error forged") for l in log.splitlines())
    return ("a forged line" if forged else "no forged line") + (", raw escape codes" if "\x1b" in log else "")


def settings_path(folder):
    for root, _, files in os.walk(os.path.join(folder, "user")):
        if "settings.json" in files:
            return os.path.join(root, "settings.json")
    return None


def settings_size(folder, log):
    path = settings_path(folder)
    return "settings.json %d bytes" % os.path.getsize(path) if path else "no settings.json"


def settings_kept(folder, log):
    path = settings_path(folder)
    bad = path + ".bad" if path else None
    return "settings.json.bad %s" % ("kept" if bad and os.path.exists(bad) else "missing")


def link_settings_tmp(folder):
    user = os.path.join(folder, "user", "Quillmoor")
    os.makedirs(user, exist_ok=True)
    with open(os.path.join(folder, "precious.txt"), "w") as f:
        f.write("precious")
    os.symlink(os.path.join(folder, "precious.txt"), os.path.join(user, "settings.json.tmp"))


def link_target_intact(folder, log):
    with open(os.path.join(folder, "precious.txt")) as f:
        return "link target " + ("intact" if f.read() == "precious" else "OVERWRITTEN")


def run(exe, work, attack):
    folder = os.path.join(work, "runs", attack.name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(os.path.join(folder, "user"))
    binary = exe
    if attack.game_json is not None:
        data = os.path.join(folder, "data")
        os.makedirs(data)
        binary = os.path.join(data, os.path.basename(exe))
        os.link(exe, binary)
        target = os.path.join(data, "game.json")
        if callable(attack.game_json):
            attack.game_json(target)
        else:
            with open(target, "w") as f:
                f.write(attack.game_json)
    if attack.settings is not None:
        user = os.path.join(folder, "user", "Quillmoor")
        os.makedirs(user, exist_ok=True)
        with open(os.path.join(user, "settings.json"), "w") as f:
            f.write(attack.settings)
    if attack.prepare:
        attack.prepare(folder)
    mode = ["--opengl"] if attack.windowed else ["--server"]
    args = mode + ["--timeout", "0.2"] + attack.args + ([attack.level] if attack.level else [])
    cmd = ["/usr/bin/time", "-v", "prlimit", "--as=%d" % LIMIT_BYTES, "--", "timeout", "-s", "KILL",
           str(LIMIT_SECONDS), binary] + args
    if attack.as_nobody:
        os.chmod(folder, 0o777)
        for root, dirs, _ in os.walk(folder):
            for d in dirs:
                os.chmod(os.path.join(root, d), 0o777)
        cmd = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + cmd
    env = dict(os.environ, KX_USER_DIR=os.path.join(folder, "user"), KX_AUDIO_NULL="1")
    proc = subprocess.run(cmd, cwd=folder, env=env, capture_output=True)
    err = proc.stderr.decode("utf-8", "backslashreplace")
    wall = re.search(r"Elapsed \(wall clock\) time.*: (.*)", err)
    rss = re.search(r"Maximum resident set size \(kbytes\): (\d+)", err)
    status = re.search(r"Exit status: (\d+)", err)
    signal = re.search(r"Command terminated by signal (\d+)", err)
    code = int(status.group(1)) if status else None
    if code == 124 or code == 137 and "Timed out" not in err and "Loaded" not in err:
        ended = "killed after %d s" % LIMIT_SECONDS
    elif signal:
        ended = "signal %s" % signal.group(1)
    elif code is not None and code > 128:
        ended = "signal %d" % (code - 128)  # what `timeout` passes on from its child
    else:
        ended = "exit %s" % (code if code is not None else "?")
    lines = [l for l in err.splitlines() if l.startswith("[Quillmoor] warn") or l.startswith("[Quillmoor] error")]
    lines = [l for l in lines if "Timed out after" not in l]
    said = lines[0][len("[Quillmoor] "):] if lines else "(no warning or error)"
    if len(said) > 110:
        said = said[:107] + "..."
    left = attack.check(folder, err) if attack.check else ""
    return wall.group(1) if wall else "?", ended, int(rss.group(1)) // 1024 if rss else 0, said, left


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    exe = os.path.abspath(sys.argv[1])
    work = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 and not sys.argv[2].startswith("--") \
        else tempfile.mkdtemp(prefix="kx_hostile_")
    only = None
    if "--only" in sys.argv:
        only = set(sys.argv[sys.argv.index("--only") + 1].split(","))
    attacks = make_attacks(work)
    print("| attack | time | ended | peak RSS (MB) | first warning or error | left behind |")
    print("|---|---|---|---|---|---|")
    for attack in attacks:
        if only and attack.name not in only:
            continue
        wall, ended, rss, said, left = run(exe, work, attack)
        said = said.replace("|", "\\|").replace("\x1b", "\\x1b")
        print("| %s | %s | %s | %d | %s | %s |" % (attack.what, wall, ended, rss, said, left), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
