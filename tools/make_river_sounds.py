#!/usr/bin/env python3
# Makes the engine's two river loops in assets/sounds: "river_loop.wav", the low rush of flowing
# water (noise through two low-pass stages), and "rapids_loop.wav", the hiss of white water
# (noise through one gentler stage with a slow swell). Each is 2 s of 16-bit mono at 22,050 Hz,
# its last quarter second faded into its first so that it loops without a click. The same files
# on every run (a fixed seed). Run: tools/make_river_sounds.py
import math
import os
import random
import struct

RATE, SECONDS, FADE = 22050, 2.0, 0.25
here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "assets", "sounds")


def noise(seed, stages, k, swell):
    rng = random.Random(seed)
    n = int(RATE * (SECONDS + FADE))
    state = [0.0] * stages
    out = []
    for i in range(n):
        v = rng.uniform(-1.0, 1.0)
        for s in range(stages):
            state[s] += k * (v - state[s])
            v = state[s]
        out.append(v * (1.0 + swell * math.sin(2.0 * math.pi * i / (RATE * SECONDS))))
    body, tail = out[: int(RATE * SECONDS)], out[int(RATE * SECONDS):]
    for i, t in enumerate(tail):
        w = i / len(tail)
        body[i] = body[i] * w + t * (1.0 - w)
    peak = max(abs(v) for v in body)
    return [0.7 * v / peak for v in body]


def write_wav(path, samples):
    data = b"".join(struct.pack("<h", int(32767 * v)) for v in samples)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, RATE, RATE * 2, 2, 16))
        f.write(b"data" + struct.pack("<I", len(data)) + data)


os.makedirs(here, exist_ok=True)
write_wav(os.path.join(here, "river_loop.wav"), noise(116, 2, 0.08, 0.15))
write_wav(os.path.join(here, "rapids_loop.wav"), noise(117, 1, 0.5, 0.3))
