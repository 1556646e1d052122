# Checks a screenshot for a cinematic's letterbox over a red target: png_letterbox.py FILE.png
# bars|nobars. "bars": the top and bottom 12 % of the rows are black and most of the middle of
# the picture is red; "nobars": the middle isn't red.
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from png_red_halves_reader import read_png  # noqa: E402

width, height, channels, rows = read_png(sys.argv[1])


def pixel(x, y):
    return rows[y][x * channels:x * channels + 3]


def red(p):
    return p[0] > 120 and p[0] - max(p[1], p[2]) > 50


bar = int(height * 0.12)
inside = [(x, y) for y in range(bar + 2, height - bar - 2) for x in range(width)]
middle = [(x, y) for y in range(height * 2 // 5, height * 3 // 5) for x in range(width * 2 // 5, width * 3 // 5)]
middle_red = sum(red(pixel(x, y)) for x, y in middle) / len(middle)
dark_bars = all(max(pixel(x, y)) < 8 for y in list(range(0, bar - 1)) + list(range(height - bar + 1, height))
                for x in range(0, width, 7))
print(f"{sys.argv[1]}: middle red {middle_red:.2f}, bars black {dark_bars}")
if sys.argv[2] == "bars":
    sys.exit(0 if dark_bars and middle_red > 0.9 else 1)
sys.exit(0 if middle_red < 0.1 else 1)
