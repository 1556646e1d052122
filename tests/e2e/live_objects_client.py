# The modelling tool's end of the live link for the objects run: re-exports the level's crate as
# a sphere and sends a new lamp, as whole .glb files, and checks every answer. Each check prints
# "ok: <what>" or "FAILED: <what>: <why>"; the exit code is the count of failures.
#   python3 live_objects_client.py PORT DATA_FOLDER WATCHED_FOLDER EXPORT_FOLDER
# The lamp goes only once the level's script has taken its picture of the dark room: a file
# named before.png somewhere under WATCHED_FOLDER.
import json
import os
import sys
import time

from live_link_peer import Checks, connect, send_line

port = int(sys.argv[1])
data, watched, export_folder = sys.argv[2], sys.argv[3], sys.argv[4]


checks = Checks()
check = checks.check
link, reader = connect(port, 300)


def send(message):
    send_line(link, message)


def answer():
    return json.loads(reader.readline().decode())


def send_file(blob_id, name):
    with open(os.path.join(data, name), "rb") as f:
        bytes_ = f.read()
    send({"op": "blob", "id": blob_id, "total": len(bytes_), "offset": 0, "bytes": len(bytes_)})
    link.sendall(bytes_)


def describe(name, seq):
    send({"op": "ping", "seq": seq, "name": name})
    return answer().get("info", {})


def wait_for_picture(name):
    deadline = time.time() + 600
    while time.time() < deadline:
        for folder, _, files in os.walk(watched):
            if name in files:
                return True
        time.sleep(0.2)
    return False


answer()  # the level line
box = describe("Crate", 1)
check("the crate as the level has it", box.get("found") is True and box.get("triangles") == 12 and box.get("body") is True,
      box)

send_file("sphere", "live_crate_sphere.glb")
send({"op": "objects", "objects": ["Crate"], "blob": "sphere", "keep_materials": True, "dir": export_folder, "seq": 2})
sphere = answer()
check("the crate re-exported as a sphere", sphere.get("ok") is True and sphere.get("changed") == 1
      and sphere.get("created") == 0, sphere)
crate = describe("Crate", 3)
check("the crate's mesh is the sphere", crate.get("triangles", 0) > 100, crate)
check("the crate keeps its body and material", crate.get("body") is True
      and crate.get("material", {}).get("name") == "Wood", crate)
left = [f for f in os.listdir(export_folder) if f.startswith(".quillmoor_live_")]
check("the sent file is gone", not left, left)

check("the dark room's picture", wait_for_picture("before.png"), "no before.png under " + watched)
send_file("lamp", "live_lamp2.glb")
send({"op": "objects", "objects": [{"name": "Lamp2", "parent": "Room"}], "blob": "lamp", "dir": export_folder, "seq": 4})
lamp = answer()
check("the new lamp", lamp.get("ok") is True and lamp.get("created") == 1 and lamp.get("changed") == 0, lamp)
light = describe("Lamp2", 5)
check("the lamp shines", light.get("found") is True and light.get("light_energy", 0) > 0, light)

print("done", flush=True)
sys.exit(checks.failures)
