# The modelling tool's end of the live link for the streamed run: re-exports the crate of a
# streamed cell as a sphere, then signals the level's script to walk the player away (the cell
# unloads, the crate with it; the script then walks back and the cell loads again), and checks that the edit was made
# again on the reloaded crate. The signals are moves of the level's object "Signal" (up 10 m:
# walk away; up 20 m: done). Each check prints "ok: <what>" or "FAILED: <what>: <why>"; the exit
# code is the count of failures.
#   python3 live_stream_client.py PORT DATA_FOLDER EXPORT_FOLDER
import json
import os
import sys
import time

from live_link_peer import Checks, connect, send_line

port = int(sys.argv[1])
data, export_folder = sys.argv[2], sys.argv[3]

checks = Checks()
check = checks.check
link, reader = connect(port, 300)
seq = 0


def send(message):
    send_line(link, message)


def answer():
    return json.loads(reader.readline().decode())


def describe(name):
    global seq
    seq += 1
    send({"op": "ping", "seq": seq, "name": name})
    reply = answer()
    return reply.get("info", {}), reply.get("stats", {})


def signal(height):
    send({"op": "transform", "name": "Signal", "matrix": [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, height, 1]})


def wait_for(name, wanted, seconds=600):
    """Describes the object until `wanted(info)` holds; the last description and statistics."""
    deadline = time.time() + seconds
    info, stats = describe(name)
    while not wanted(info) and time.time() < deadline:
        time.sleep(0.05)
        info, stats = describe(name)
    return info, stats


answer()  # the level line
crate, _ = wait_for("Crate", lambda i: i.get("found") is True, 300)
check("the streamed crate as its cell has it", crate.get("found") is True and crate.get("triangles") == 12, crate)

with open(os.path.join(data, "live_crate_sphere.glb"), "rb") as f:
    sphere_bytes = f.read()
send({"op": "blob", "id": "sphere", "total": len(sphere_bytes), "offset": 0, "bytes": len(sphere_bytes)})
link.sendall(sphere_bytes)
seq += 1
send({"op": "objects", "objects": ["Crate"], "blob": "sphere", "dir": export_folder, "seq": seq})
edit = answer()
check("the crate re-exported as a sphere", edit.get("ok") is True and edit.get("changed") == 1, edit)
crate, stats = describe("Crate")
check("the crate's mesh is the sphere", crate.get("triangles", 0) > 100, crate)
check("nothing replayed yet", stats.get("replayed") == 0, stats)
left = [f for f in os.listdir(export_folder) if f.startswith(".quillmoor_live_")]
check("the sent file is gone", not left, left)

signal(10)
gone, _ = wait_for("Crate", lambda i: i.get("found") is False)
check("the crate goes with its cell", gone.get("found") is False, gone)

back, stats = wait_for("Crate", lambda i: i.get("found") is True and i.get("triangles", 0) > 100)
check("the reloaded crate is the sphere again", back.get("found") is True and back.get("triangles", 0) > 100, back)
check("the edit was made again", stats.get("replayed", 0) >= 1, stats)
check("its body came with it", back.get("body") is True, back)

signal(20)
print("done", flush=True)
sys.exit(checks.failures)
