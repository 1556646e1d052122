#!/usr/bin/env python3
"""Players in motion: a host and 16 clients, each in a network namespace of the benchmark's own,
with 16 moving players and 500 replicated objects of which 100 move, for 60 s; the bytes each
client receives a second (counted on its namespace's interface) and the host's CPU time a second.

  bench/players/players_bench.py build/bin [--seconds 60] [--clients 16] [--repetitions 1]
      [--peer-compression none|range_coder|fastlz|zlib|zstd]

Ours: quillmoor_server on the Blender-made level (make_players_level.py) with host.lua, which
moves the level's boxes Box001..Box100, and 16 `quillmoor --bot` clients whose bot.lua walks
each player round a 2 m circle of its own. The peer: Godot 3.2's high-level multiplayer over its
own ENet (Debian's godot3-server, headless), godot/main.gd, the same players and boxes with their
positions and rotations sent 20 times a second by rpc_unreliable (tools/setup.sh --bench installs
it). Both hosts run their frames at 30 a second. Godot's ENet compresses nothing unless
--peer-compression names one of its compressors (set alike on every side of Godot's).

Both sides must do the same work: every client reports each second the players it lists, the
player and box states it heard that second and the boxes it heard of; the medians over the
measured window must show all 16 players, every other player's state and every moving box's 20
times a second, and the 100 moving boxes heard of (the 400 still ones never need sending). A
side that falls short is an error, not a figure.

The namespaces: the benchmark runs itself again under `unshare` (user, network and mount
namespaces of its own), makes a host namespace and one per client there, each client joined to
the host by a veth pair of its own (10.78.N.2 to the host's 10.78.N.1), so nothing leaves the
machine. The window opens 3 s after the host has all its players in; every process is ended at
the end of each run. Everything it makes goes under --work (default /tmp/quillmoor-players-bench).
"""
import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PORT = 27990
SETTLE = 3.0
JOIN_WAIT = 120.0
# Per client and second, at least this share of what full work is: every other player's state
# and every moving box's, 20 times a second.
FULL_SHARE = 0.9
SENDS_A_SECOND = 20
MOVING_BOXES = 100


# ---- outside the namespaces: the level and the peer's project

def prepare(work, build):
    os.makedirs(work, exist_ok=True)
    level, maker = os.path.join(work, "players.glb"), os.path.join(HERE, "make_players_level.py")
    if not os.path.exists(level) or os.path.getmtime(level) < os.path.getmtime(maker):
        log = os.path.join(work, "blender.log")
        # Blender's own Python, not a Python manager's that runs this script (its glTF exporter
        # imports the system's numpy).
        env = {k: v for k, v in os.environ.items() if not k.startswith("PYENV")}
        env["PATH"] = os.pathsep.join(p for p in env.get("PATH", "").split(os.pathsep) if ".pyenv" not in p)
        with open(log, "w") as out:
            subprocess.run(["blender", "-b", "--factory-startup", "-P", maker, "--", level], check=True, stdout=out,
                           stderr=subprocess.STDOUT, env=env)
        if not os.path.exists(level) or os.path.getmtime(level) < os.path.getmtime(maker):
            sys.exit(f"Blender made no level (see {log})")
    project = os.path.join(work, "godot")
    shutil.rmtree(project, ignore_errors=True)
    shutil.copytree(os.path.join(HERE, "godot"), project)
    for program in ("quillmoor", "quillmoor_server"):
        if not os.access(os.path.join(build, program), os.X_OK):
            sys.exit(f"no {program} in {build}")
    if not shutil.which("godot3-server"):
        sys.exit("no godot3-server (Debian's godot3-server 3.2: tools/setup.sh --bench)")


# ---- inside: the namespaces

def host_ns():
    return "kxph"


def client_ns(n):
    return f"kxpc{n}"


def make_namespaces(clients):
    """A host namespace and one per client, on a tmpfs of this mount namespace's own, each client
    joined to the host by its own veth pair."""
    script = ["mount --make-rprivate /",
              "mkdir -p /run/netns 2>/dev/null || { mount -t tmpfs tmpfs /run && mkdir -p /run/netns; }",
              "mount -t tmpfs tmpfs /run/netns",
              f"ip netns add {host_ns()}", f"ip -n {host_ns()} link set lo up"]
    for n in range(1, clients + 1):
        c = client_ns(n)
        script += [f"ip netns add {c}", f"ip -n {c} link set lo up",
                   f"ip link add v{n} netns {host_ns()} type veth peer name eth0 netns {c}",
                   f"ip -n {host_ns()} addr add 10.78.{n}.1/24 dev v{n}", f"ip -n {host_ns()} link set v{n} up",
                   f"ip -n {c} addr add 10.78.{n}.2/24 dev eth0", f"ip -n {c} link set eth0 up"]
    subprocess.run(["sh", "-ec", "\n".join(script)], check=True)


def rx_bytes(n):
    out = subprocess.run(["ip", "-n", client_ns(n), "-j", "-s", "link", "show", "eth0"], check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    return json.loads(out)[0]["stats64"]["rx"]["bytes"]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def circle_centre(n):
    """Client n's circle: a 4 x 4 grid of points 5 m apart round the level's middle."""
    return ((n - 1) % 4 * 5.0 - 7.5, (n - 1) // 4 * 5.0 - 7.5)


class Side:
    """One engine's host and clients: their commands, started in their namespaces."""

    def __init__(self, name, work):
        self.name, self.work = name, work
        self.procs = []

    def log(self, who):
        return os.path.join(self.work, f"{self.name}-{who}.log")

    def spawn(self, ns, who, cmd, env):
        out = open(self.log(who), "w")
        full = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY") and not k.startswith("KX_")}
        full.update(HOME=os.path.join(self.work, "home"), XDG_DATA_HOME=os.path.join(self.work, "home", "data"), **env)
        p = subprocess.Popen(["ip", "netns", "exec", ns, *cmd], cwd=self.work, env=full, stdout=out,
                             stderr=subprocess.STDOUT, start_new_session=True)
        self.procs.append(p)
        return p

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGTERM)
        until = time.time() + 10
        for p in self.procs:
            try:
                p.wait(timeout=max(0.1, until - time.time()))
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        self.procs = []


class Ours(Side):
    def __init__(self, work, build, seconds):
        super().__init__("quillmoor", work)
        self.build, self.timeout = build, str(int(seconds + JOIN_WAIT + 60))

    def start_host(self, clients):
        with open(os.path.join(HERE, "host.lua")) as f:
            text = f.read().replace("local wanted = 16", f"local wanted = {clients}")
        with open(os.path.join(self.work, "host.lua"), "w") as f:
            f.write(text)
        return self.spawn(host_ns(), "host", [os.path.join(self.build, "quillmoor_server"), "players.glb", "--server",
                                              "--port", str(PORT), "--script", "host.lua", "--timeout", self.timeout],
                          {"KX_USER_DIR": os.path.join(self.work, "user-host")})

    def start_client(self, n):
        x, y = circle_centre(n)
        script = f"bot{n}.lua"
        with open(os.path.join(HERE, "bot.lua")) as f:
            text = f.read().replace("local CENTER_X, CENTER_Y = 0, 0", f"local CENTER_X, CENTER_Y = {x}, {y}")
        with open(os.path.join(self.work, script), "w") as f:
            f.write(text)
        return self.spawn(client_ns(n), f"client{n}",
                          [os.path.join(self.build, "quillmoor"), "players.glb", "--bot", "--join",
                           f"10.78.{n}.1:{PORT}", "--script", script, "--timeout", self.timeout],
                          {"KX_USER_DIR": os.path.join(self.work, f"user-{n}")})

    hosting = "Multiplayer: hosting on port"
    all_in = "lua: host all in"
    heard = re.compile(r"lua: bot heard\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)")


class Godot(Side):
    def __init__(self, work, compression):
        super().__init__("godot", work)
        self.compression = compression

    def start_host(self, clients):
        return self.spawn(host_ns(), "host", ["godot3-server", "--path", "godot"],
                          {"KX_ROLE": "host", "KX_PORT": str(PORT), "KX_PLAYERS": str(clients),
                           "KX_COMPRESSION": self.compression})

    def start_client(self, n):
        x, y = circle_centre(n)
        return self.spawn(client_ns(n), f"client{n}", ["godot3-server", "--path", "godot"],
                          {"KX_ROLE": "client", "KX_PORT": str(PORT), "KX_ADDRESS": f"10.78.{n}.1",
                           "KX_CENTER_X": str(x), "KX_CENTER_Y": str(y), "KX_COMPRESSION": self.compression})

    hosting = "godot host on port"
    all_in = "godot host all in"
    heard = re.compile(r"godot heard (\d+) (\d+) (\d+) (\d+)")


def wait_for(side, who, text, proc, seconds):
    until = time.time() + seconds
    while time.time() < until:
        with open(side.log(who), errors="replace") as f:
            if text in f.read():
                return True
        if proc.poll() is not None:
            return False
        time.sleep(0.1)
    return False


def run_side(side, clients, seconds):
    """One run: the host, its clients, the window; the figures and each client's reports."""
    try:
        host = side.start_host(clients)
        if not wait_for(side, "host", side.hosting, host, 60):
            raise RuntimeError(f"{side.name}: the host didn't start (see {side.log('host')})")
        for n in range(1, clients + 1):
            side.start_client(n)
        if not wait_for(side, "host", side.all_in, host, JOIN_WAIT):
            raise RuntimeError(f"{side.name}: the host never had its {clients} players in (see {side.log('host')})")
        time.sleep(SETTLE)
        marks = [os.path.getsize(side.log(f"client{n}")) for n in range(1, clients + 1)]
        rx0 = [rx_bytes(n) for n in range(1, clients + 1)]
        cpu0, t0 = cpu_seconds(host.pid), time.monotonic()
        time.sleep(seconds)
        rx1 = [rx_bytes(n) for n in range(1, clients + 1)]
        cpu1, t1 = cpu_seconds(host.pid), time.monotonic()
        for p in side.procs:
            if p.poll() is not None:
                raise RuntimeError(f"{side.name}: a run ended during the window (see {side.work})")
    finally:
        side.stop()
    wall = t1 - t0
    reports = []
    for n in range(1, clients + 1):
        with open(side.log(f"client{n}"), errors="replace") as f:
            f.seek(marks[n - 1])
            lines = [tuple(int(v) for v in m.groups()) for m in side.heard.finditer(f.read())]
        reports.append(lines)
    return {"rx": [(b - a) / wall for a, b in zip(rx0, rx1)], "cpu": (cpu1 - cpu0) / wall, "reports": reports}


def check_work(name, result, clients):
    """Every client's medians: all players listed, every other player's state and every moving
    box's 20 times a second, the moving boxes heard of."""
    want_players = (clients - 1) * SENDS_A_SECOND * FULL_SHARE
    want_objects = MOVING_BOXES * SENDS_A_SECOND * FULL_SHARE
    rows = []
    for n, lines in enumerate(result["reports"], start=1):
        if len(lines) < 3:
            raise RuntimeError(f"{name}: client {n} reported {len(lines)} seconds of the window")
        listed, players, objects, heard = (statistics.median(v) for v in zip(*lines))
        rows.append((listed, players, objects, heard))
        if listed != clients or players < want_players or objects < want_objects or heard != MOVING_BOXES:
            raise RuntimeError(f"{name}: client {n} heard less than the work (players listed {listed}, player "
                               f"states {players}/s, box states {objects}/s, boxes heard of {heard})")
    return [statistics.median(v) for v in zip(*rows)]


def inside(args):
    make_namespaces(args.clients)
    sides = [Ours(args.work, args.build, args.seconds), Godot(args.work, args.peer_compression)]
    results = {s.name: [] for s in sides}
    for rep in range(args.repetitions):
        for side in (sides if rep % 2 == 0 else list(reversed(sides))):
            r = run_side(side, args.clients, args.seconds)
            r["work"] = check_work(side.name, r, args.clients)
            results[side.name].append(r)
            print(f"  {side.name} run {rep + 1}: {statistics.mean(r['rx']):.0f} B/s a client, host CPU {r['cpu']:.4f} s/s",
                  flush=True)
    with open(os.path.join(args.work, "results.json"), "w") as f:
        json.dump(results, f, indent=1)


def summarise(work, seconds, clients, compression):
    with open(os.path.join(work, "results.json")) as f:
        results = json.load(f)
    ours, peer = results["quillmoor"], results["godot"]
    print(f"\n{clients} clients, {seconds:.0f} s a run, {len(ours)} run(s) each, Godot's ENet compression {compression}; "
          f"load average {' '.join(f'{v:.1f}' for v in os.getloadavg())}")
    print(f"{'':34} {'quillmoor':>12} {'godot 3.2':>12} {'ratio':>7} {'aim':>6}")
    rx_o = statistics.median(statistics.mean(r["rx"]) for r in ours)
    rx_p = statistics.median(statistics.mean(r["rx"]) for r in peer)
    cpu_o = statistics.median(r["cpu"] for r in ours)
    cpu_p = statistics.median(r["cpu"] for r in peer)
    print(f"{'bytes a client receives a second':34} {rx_o:12.0f} {rx_p:12.0f} {rx_o / rx_p:7.3f} {'0.5':>6}")
    print(f"{'  (fewest, most over clients)':34} {min(min(r['rx']) for r in ours):6.0f}-{max(max(r['rx']) for r in ours):<5.0f}"
          f" {min(min(r['rx']) for r in peer):6.0f}-{max(max(r['rx']) for r in peer):<5.0f}")
    print(f"{'host CPU seconds a second':34} {cpu_o:12.4f} {cpu_p:12.4f} {cpu_o / cpu_p:7.3f} {'1.0':>6}")
    print("work a client (medians): players listed, player states/s, box states/s, boxes heard of")
    for name, runs in (("quillmoor", ours), ("godot 3.2", peer)):
        w = [statistics.median(v) for v in zip(*(r["work"] for r in runs))]
        print(f"  {name:10} {w[0]:4.0f} {w[1]:6.0f} {w[2]:6.0f} {w[3]:4.0f}")
    return 0 if rx_o <= 0.5 * rx_p and cpu_o <= cpu_p else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", help="the folder of quillmoor and quillmoor_server (build/bin)")
    parser.add_argument("--seconds", type=float, default=60.0, help="the measured window (60 s; less for trying)")
    parser.add_argument("--clients", type=int, default=16)
    parser.add_argument("--repetitions", type=int, default=1)
    parser.add_argument("--work", default="/tmp/quillmoor-players-bench")
    parser.add_argument("--peer-compression", default="none", choices=["none", "range_coder", "fastlz", "zlib", "zstd"],
                        help="ENet's compression on Godot's side (none, its default)")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.build, args.work = os.path.abspath(args.build), os.path.abspath(args.work)
    if args.inside:
        return inside(args)
    prepare(args.work, args.build)
    subprocess.run(["unshare", "--user", "--map-root-user", "--net", "--mount", sys.executable, os.path.abspath(__file__),
                    args.build, "--seconds", str(args.seconds), "--clients", str(args.clients), "--repetitions",
                    str(args.repetitions), "--work", args.work, "--peer-compression", args.peer_compression, "--inside"],
                   check=True)
    return summarise(args.work, args.seconds, args.clients, args.peer_compression)


if __name__ == "__main__":
    sys.exit(main())
