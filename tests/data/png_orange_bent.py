# Says whether two PNG screenshots of the character level (OpenGL's, then Vulkan's) show the same
# bent orange box: png_orange_bent.py OPENGL.png VULKAN.png. The box is skinned to two bones; with
# its head bone tilted the top edge slants, where an unskinned or collapsed box would stand level or
# be missing. The two pictures agree row by row on the box's left and right edges. Reads 8-bit RGB
# and RGBA PNGs with the standard library alone.
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from png_red_halves_reader import read_png  # noqa: E402


def orange_rows(path):
    """{y: (first x, last x)} of the orange pixels of each row."""
    width, height, channels, rows = read_png(path)
    found = {}
    for y, row in enumerate(rows):
        xs = [x for x in range(width) if row[x * channels] > 150 and 70 < row[x * channels + 1] < 200 and
              row[x * channels + 2] < 90 and row[x * channels] - row[x * channels + 2] > 100]
        if xs:
            found[y] = (xs[0], xs[-1])
    return found


def top_at(rows, x):
    """The first row whose orange span covers column x."""
    return min((y for y, (a, b) in rows.items() if a <= x <= b), default=None)


gl, vk = orange_rows(sys.argv[1]), orange_rows(sys.argv[2])
if len(gl) < 20 or len(vk) < 20:
    sys.exit(f"no box: {len(gl)} orange rows on OpenGL, {len(vk)} on Vulkan")
left = min(a for a, _ in vk.values())
right = max(b for _, b in vk.values())
span = right - left
slant = abs(top_at(vk, left + span // 5) - top_at(vk, right - span // 5))
shared = set(gl) & set(vk)
apart = sum(abs(gl[y][0] - vk[y][0]) + abs(gl[y][1] - vk[y][1]) for y in shared) / (2 * max(len(shared), 1))
print(f"rows OpenGL {len(gl)} Vulkan {len(vk)} shared {len(shared)}; edges apart {apart:.2f} px; top slant {slant} px")
sys.exit(0 if len(shared) >= 0.95 * max(len(gl), len(vk)) and apart <= 1.5 and slant >= 4 else 1)
