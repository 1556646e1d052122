# Says whether both the left and the right half of a PNG screenshot hold a patch of red (red well
# above green and blue): png_red_halves.py FILE.png. Reads 8-bit RGB and RGBA PNGs with the
# standard library alone.
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from png_red_halves_reader import read_png  # noqa: E402

width, height, channels, rows = read_png(sys.argv[1])
red = [0, 0]
for row in rows:
    for x in range(width):
        r, g, b = row[x * channels:x * channels + 3]
        if r > 120 and r - max(g, b) > 50:
            red[0 if x < width // 2 else 1] += 1
print(f"{sys.argv[1]}: red pixels left {red[0]}, right {red[1]}")
sys.exit(0 if min(red) >= 200 else 1)
