# What the end-to-end runs' stand-ins for the modelling tool share: checks that print
# "ok: <what>" or "FAILED: <what>: <why>" and count the failures, and a connection to the engine's
# live-link port (tried until it listens) that sends one JSON message a line.
import json
import socket
import sys
import time


class Checks:
    def __init__(self):
        self.failures = 0

    def check(self, what, condition, why=""):
        if condition:
            print("ok: " + what, flush=True)
        else:
            self.failures += 1
            print("FAILED: " + what + ": " + str(why), flush=True)


def connect(port, timeout):
    """The engine's socket and a reader of its lines; exits with 100 when nothing listens in 600 s."""
    deadline = time.time() + 600
    while time.time() < deadline:
        try:
            link = socket.create_connection(("127.0.0.1", port), timeout=timeout)
            return link, link.makefile("rb")
        except OSError:
            # Tried often, so that a run's client connects as the engine starts listening, before
            # its first frame: the greeting must name the level even then.
            time.sleep(0.02)
    print("FAILED: connect: nothing listened on port %d" % port, flush=True)
    sys.exit(100)


def send_line(link, message):
    link.sendall((json.dumps(message) + "\n").encode())
