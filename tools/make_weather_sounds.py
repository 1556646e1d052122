#!/usr/bin/env python3
# Makes the engine's weather sounds in assets/sounds, the ones a game without its own "sounds"
# folder copies plays: "rain_loop.wav" (bright noise with scattered drop ticks), "wind_loop.wav"
# (dark noise that swells and falls) and two thunder claps, "thunder_1.wav" and "thunder_2.wav"
# (a crack and a rumble that dies away). 16-bit mono at 22,050 Hz; the loops are 2 s with their last
# quarter second faded into their first so that they loop without a click. The same files on every
# run (fixed seeds). Run: tools/make_weather_sounds.py
import math
import os
import random
import struct

RATE, FADE = 22050, 0.25
here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "assets", "sounds")


def low_pass(samples, k):
    state, out = 0.0, []
    for v in samples:
        state += k * (v - state)
        out.append(state)
    return out


def white(rng, n):
    return [rng.uniform(-1.0, 1.0) for _ in range(n)]


def rain(seed, seconds):
    rng = random.Random(seed)
    n = int(RATE * (seconds + FADE))
    hiss = white(rng, n)
    body = low_pass(hiss, 0.6)
    out = [h - 0.5 * b for h, b in zip(hiss, body)]  # the rush of many drops: the highs kept
    for _ in range(int(60 * seconds)):  # the nearer drops, short decaying ticks
        start, size = rng.randrange(n), rng.uniform(0.5, 2.0)
        for i in range(min(200, n - start)):
            out[start + i] += size * math.exp(-i / 25.0) * rng.uniform(-1.0, 1.0)
    return out


def wind(seed, seconds):
    rng = random.Random(seed)
    n = int(RATE * (seconds + FADE))
    dark = low_pass(low_pass(white(rng, n), 0.03), 0.05)
    # one slow swell over the loop, so that its ends meet
    return [v * (1.0 + 0.5 * math.sin(2.0 * math.pi * i / (RATE * seconds))) for i, v in enumerate(dark)]


def thunder(seed, seconds):
    rng = random.Random(seed)
    n = int(RATE * seconds)
    crack = white(rng, n)
    rumble = low_pass(low_pass(white(rng, n), 0.02), 0.03)
    peak = max(abs(v) for v in rumble)
    out = []
    for i in range(n):
        t = i / RATE
        out.append(crack[i] * math.exp(-t / 0.08) * 0.6 + rumble[i] / peak * math.exp(-t / (seconds * 0.35)))
    return out


def looped(samples, seconds):
    length = int(RATE * seconds)
    body, tail = samples[:length], samples[length:]
    for i, t in enumerate(tail):
        w = i / len(tail)
        body[i] = body[i] * w + t * (1.0 - w)
    return body


def normalised(samples, level):
    peak = max(abs(v) for v in samples)
    return [level * v / peak for v in samples]


def write_wav(path, samples):
    data = b"".join(struct.pack("<h", int(32767 * v)) for v in samples)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, RATE, RATE * 2, 2, 16))
        f.write(b"data" + struct.pack("<I", len(data)) + data)


os.makedirs(here, exist_ok=True)
write_wav(os.path.join(here, "rain_loop.wav"), normalised(looped(rain(121, 2.0), 2.0), 0.6))
write_wav(os.path.join(here, "wind_loop.wav"), normalised(looped(wind(122, 2.0), 2.0), 0.7))
write_wav(os.path.join(here, "thunder_1.wav"), normalised(thunder(123, 2.5), 0.9))
write_wav(os.path.join(here, "thunder_2.wav"), normalised(thunder(124, 3.0), 0.9))
