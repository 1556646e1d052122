# Says whether the second PNG screenshot shows clearly more red (red well above green and blue)
# than the first: png_red_wider.py PLAIN.png WIDER.png. Reads 8-bit RGB and RGBA PNGs with the
# standard library alone.
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from png_red_halves_reader import read_png  # noqa: E402


def red_pixels(path):
    width, height, channels, rows = read_png(path)
    count = 0
    for row in rows:
        for x in range(width):
            r, g, b = row[x * channels:x * channels + 3]
            if r > 120 and r - max(g, b) > 50:
                count += 1
    return count


plain, wider = red_pixels(sys.argv[1]), red_pixels(sys.argv[2])
print(f"red pixels: {sys.argv[1]} {plain}, {sys.argv[2]} {wider}")
sys.exit(0 if plain >= 200 and wider >= plain * 1.1 else 1)
