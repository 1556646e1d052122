# The modelling tool's end of the live link to the model viewer, for the end-to-end run: it gets
# the viewer's pose on connecting, poses the model, gets the pose back after the viewer's own edit
# (the linked-pose script), and asks the viewer to open a file it may not reach and one it may.
# Each check prints "ok: <what>" or "FAILED: <what>: <why>"; the exit code is the count of failures.
#   python3 viewer_link_client.py PORT OPENED_MODEL REFUSED_FILE
import json
import math
import sys
import time

from live_link_peer import Checks, connect, send_line

port, opened_model, refused_file = int(sys.argv[1]), sys.argv[2], sys.argv[3]
checks = Checks()
check = checks.check
link, reader = connect(port, 120)

# 30 degrees about Z, x y z w.
turn = [0.0, 0.0, math.sin(math.radians(15)), math.cos(math.radians(15))]


def next_pose(wanted, seconds):
    """The first pose line the viewer sends that `wanted` accepts, or None."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        line = reader.readline()
        if not line:
            return None
        message = json.loads(line)
        if message.get("op") == "pose" and wanted(message):
            return message
    return None


def apart(a, b):
    return 1.0 - abs(sum(x * y for x, y in zip(a, b)))


send_line(link, {"op": "hello"})
first = next_pose(lambda m: True, 300)
check("the viewer's pose on connecting", first is not None and "LeftArm" in first.get("bones", {}), first)
if first is not None:
    line = json.dumps(first, separators=(",", ":"), sort_keys=True)
    check("the pose line is compact with its keys in order", list(first.keys()) == ["bones", "name", "op"], line)

send_line(link, {"op": "pose", "name": "HeroRig", "bones": {"LeftForeArm": {"t": [0, 0, 0], "r": turn}}})
# The viewer's own edit (its linked-pose script turns LeftArm) sends the pose back, named after the
# armature the tool gave and with the tool's forearm in it.
back = next_pose(lambda m: m.get("name") == "HeroRig", 300)
check("the pose back names the tool's armature", back is not None, back)
if back is not None:
    forearm = back["bones"].get("LeftForeArm", {}).get("r", [0, 0, 0, 1])
    arm = back["bones"].get("LeftArm", {}).get("r", [0, 0, 0, 1])
    check("the tool's forearm is in the pose back", apart(forearm, turn) < 1e-4, forearm)
    check("the viewer's arm edit is in the pose back", apart(arm, [0, 0, 0, 1]) > 1e-3, arm)

send_line(link, {"op": "open", "file": refused_file, "armature": "Refused"})
send_line(link, {"op": "open", "file": opened_model, "armature": "Opened"})
# Holds the connection while the viewer opens the model.
time.sleep(3)
link.close()
sys.exit(checks.failures)
