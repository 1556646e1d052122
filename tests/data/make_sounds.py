# Makes the small sound files of each format the audio tests and the sound loader's fuzzing
# start from, as WAV (written here), FLAC, MP3 and Ogg Vorbis (Blender's audio mixdown encodes
# them): "tone", a quarter second of a 440 Hz tone at half scale, mono, 48 kHz, and "chirp", a
# tenth of a second of a rising stereo sweep at 22,050 Hz; "float.wav" is the chirp as 32-bit
# float samples. "wind.ogg" (half a second of soft noise, stereo, 44.1 kHz) is the looping
# sound that make_level_keys.py's level names. Run headless:
#   blender -b --factory-startup -P tests/data/make_sounds.py -- tests/data/sounds
import math
import os
import random
import struct
import sys

import bpy

out = sys.argv[sys.argv.index("--") + 1] if "--" in sys.argv else os.path.join(os.path.dirname(__file__), "sounds")
os.makedirs(out, exist_ok=True)


def write_wav(path, rate, channels, seconds, sample, float_samples=False):
    frames = int(rate * seconds)
    with open(path, "wb") as f:
        width = 4 if float_samples else 2
        data = bytearray()
        for i in range(frames):
            for c in range(channels):
                v = sample(i / rate, c)
                data += struct.pack("<f", v) if float_samples else struct.pack("<h", int(32767 * v))
        fmt = struct.pack("<HHIIHH", 3 if float_samples else 1, channels, rate, rate * channels * width,
                          channels * width, 8 * width)
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data)


def tone(t, c):
    return 0.5 * math.sin(2 * math.pi * 440 * t)


def chirp(t, c):
    return 0.4 * math.sin(2 * math.pi * (300 + 4000 * t) * t + c)


noise = random.Random(7)


def wind(t, c):
    return 0.2 * (noise.random() * 2 - 1)


ALL = ("flac", "mp3", "ogg")
scene = bpy.context.scene
scene.render.fps = 40
scene.frame_start = 1
scene.sequence_editor_create()
for name, rate, channels, seconds, sample, formats in (("tone", 48000, 1, 0.25, tone, ALL),
                                                      ("chirp", 22050, 2, 0.1, chirp, ALL),
                                                      ("wind", 44100, 2, 0.5, wind, ("ogg",))):
    wav = os.path.join(out, name + ".wav")
    write_wav(wav, rate, channels, seconds, sample)
    scene.render.ffmpeg.audio_mixrate = rate
    scene.render.ffmpeg.audio_channels = "MONO" if channels == 1 else "STEREO"
    scene.frame_end = int(seconds * scene.render.fps)
    for strip in list(scene.sequence_editor.sequences):
        scene.sequence_editor.sequences.remove(strip)
    scene.sequence_editor.sequences.new_sound(name, wav, 1, 1)
    for container, codec, extension in (("FLAC", "FLAC", "flac"), ("MP3", "MP3", "mp3"), ("OGG", "VORBIS", "ogg")):
        if extension not in formats:
            continue
        bpy.ops.sound.mixdown(filepath=os.path.join(out, name + "." + extension), container=container, codec=codec,
                              format="S16", accuracy=1024, bitrate=64)
write_wav(os.path.join(out, "float.wav"), 22050, 2, 0.1, chirp, float_samples=True)
os.remove(os.path.join(out, "wind.wav"))
