# Compares two screenshots of one view block by block: png_darker_blocks.py A.png B.png TOP BOTTOM
# LEVELS. Over the rows from TOP to BOTTOM (fractions of the height), counts the 5 x 5 blocks of A
# whose mean brightness is more than LEVELS below B's; fails when any is.
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from png_red_halves_reader import read_png  # noqa: E402

a_width, a_height, a_channels, a_rows = read_png(sys.argv[1])
b_width, b_height, b_channels, b_rows = read_png(sys.argv[2])
if (a_width, a_height) != (b_width, b_height):
    sys.exit(f"{sys.argv[1]} is {a_width}x{a_height}, {sys.argv[2]} {b_width}x{b_height}")
top, bottom, levels = int(float(sys.argv[3]) * a_height), int(float(sys.argv[4]) * a_height), float(sys.argv[5])


def block(rows, channels, x0, y0):
    total = 0.0
    for y in range(y0, y0 + 5):
        for x in range(x0, x0 + 5):
            p = rows[y][x * channels:x * channels + 3]
            total += 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]
    return total / 25.0


darker = blocks = 0
for y in range(top, bottom - 4, 5):
    for x in range(0, a_width - 4, 5):
        blocks += 1
        darker += block(a_rows, a_channels, x, y) < block(b_rows, b_channels, x, y) - levels
print(f"{sys.argv[1]}: {darker} of {blocks} blocks darker than {sys.argv[2]}'s by more than {levels}")
sys.exit(1 if darker else 0)
