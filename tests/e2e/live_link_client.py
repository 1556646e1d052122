# The modelling tool's end of the live link for the end-to-end run: connects to the engine's port
# (trying until it listens), sends edits over loopback TCP and checks every answer. Each check
# prints "ok: <what>" or "FAILED: <what>: <why>"; the exit code is the count of failures.
#   python3 live_link_client.py PORT
import json
import re
import socket
import struct
import sys

from live_link_peer import Checks, connect, send_line

port = int(sys.argv[1])
checks = Checks()
check = checks.check
link, reader = connect(port, 120)


def send(message):
    send_line(link, message)


def answer():
    return reader.readline().decode().rstrip("\n")


def blob(name, data):
    send({"op": "blob", "id": name, "total": len(data), "offset": 0, "bytes": len(data)})
    link.sendall(data)


# One triangle: positions, normals and indices, 84 bytes.
triangle = struct.pack("<9f", 0, 0, 0, 1, 0, 0, 0, 1, 0) + struct.pack("<9f", *([0, 0, 1] * 3)) + struct.pack("<3I", 0, 1, 2)

level = answer()
check("the level line", re.fullmatch(r'\{"loads":1,"name":"[^"]*","op":"level"\}', level), level)

send({"op": "ping", "seq": 1})
ping = answer()
check("the ping's answer", ping.startswith('{"ok":true,"op":"ack","pending":0,"seq":1,"stats":{')
      and ping.endswith('},"what":"ping"}'), ping)

# The tool's matrix, column-major: a move to (3, 4, 5).
send({"op": "transform", "name": "RedCube", "matrix": [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 3, 4, 5, 1]})

send({"op": "material", "name": "Red", "base_color": [0.1, 0.9, 0.1], "seq": 2})
material = json.loads(answer())
check("the material edit", material.get("ok") is True and material.get("changed") == 1, material)

blob("tri", triangle)
send({"op": "mesh", "objects": ["RedCube"], "verts": 3, "tris": 1, "blob": "tri", "seq": 3})
mesh = json.loads(answer())
check("the mesh edit", mesh.get("ok") is True and mesh.get("triangles") == 1 and mesh.get("vertices") == 3, mesh)

blob("short", triangle[:83])
send({"op": "mesh", "objects": ["RedCube"], "verts": 3, "tris": 1, "blob": "short", "seq": 4})
short = json.loads(answer())
check("the short mesh", short.get("ok") is False and short.get("error") == "the mesh's arrays are short (83 of 84 bytes)",
      short)

send({"op": "ping", "seq": 5, "name": "RedCube"})
info = json.loads(answer()).get("info", {})
check("the cube's description", info.get("found") is True and info.get("triangles") == 1, info)

# A web page's request: closed without doing anything.
page = socket.create_connection(("127.0.0.1", port), timeout=120)
page.sendall(b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n\r\n"
             b'{"op":"delete","objects":["Pillar"],"seq":99}\n')
closed, got = False, b""
try:
    while True:
        piece = page.recv(65536)
        if not piece:
            closed = True
            break
        got += piece
except OSError as e:
    got += str(e).encode()
check("the web page's connection closed", closed, got)
send({"op": "ping", "seq": 6, "name": "Pillar"})
pillar = json.loads(answer()).get("info", {})
check("the pillar still there after the page", pillar.get("found") is True, pillar)

send({"op": "delete", "objects": ["Pillar"], "seq": 7})
deleted = json.loads(answer())
check("the delete", deleted.get("ok") is True and deleted.get("changed") == 1, deleted)

print("done", flush=True)
sys.exit(checks.failures)
