# Makes the small sound files of each format the audio tests and the sound loader's fuzzing
# start from: a quarter second of a 440 Hz tone at half scale, mono, 48 kHz, as WAV (written
# here), FLAC, MP3 and Ogg Vorbis (Blender's audio mixdown encodes them). Run headless:
#   blender -b --factory-startup -P tests/data/make_sounds.py -- tests/data/sounds
import math
import os
import struct
import sys
import wave

import bpy

out = sys.argv[sys.argv.index("--") + 1] if "--" in sys.argv else os.path.join(os.path.dirname(__file__), "sounds")
os.makedirs(out, exist_ok=True)

RATE = 48000
SECONDS = 0.25
wav = os.path.join(out, "tone.wav")
with wave.open(wav, "wb") as w:
    w.setnchannels(1)
    w.setsampwidth(2)
    w.setframerate(RATE)
    frames = (int(16384 * math.sin(2 * math.pi * 440 * i / RATE)) for i in range(int(RATE * SECONDS)))
    w.writeframes(b"".join(struct.pack("<h", s) for s in frames))

scene = bpy.context.scene
scene.render.fps = 24
scene.render.ffmpeg.audio_mixrate = RATE
scene.render.ffmpeg.audio_channels = "MONO"
scene.frame_start = 1
scene.frame_end = int(SECONDS * scene.render.fps)
scene.sequence_editor_create()
scene.sequence_editor.sequences.new_sound("tone", wav, 1, 1)
for name, container, codec in (("tone.flac", "FLAC", "FLAC"), ("tone.mp3", "MP3", "MP3"), ("tone.ogg", "OGG", "VORBIS")):
    bpy.ops.sound.mixdown(filepath=os.path.join(out, name), container=container, codec=codec, format="S16",
                          accuracy=1024, bitrate=64)
