#!/usr/bin/env python3
"""A small stand-in for the lobby server, for tests and for trying online games on one machine.

It lists the games hosts register, introduces a joining player to the host and relays the ENet
traffic of a pair that asks for it. It does what the engine relies on and nothing more:

- "list" is answered with "games" from the lobby's own address and port;
- every "host" is answered with "hosted" (the game's id and the address it was seen from);
- "join" for a known game is answered with "peer" to the joiner and "intro" to the host, and with
  "gone" for a game it doesn't know;
- "relay" is answered with "relayed" to the joiner and "relay" to the host (one token, one port),
  or with "norelay" when relaying is off;
- once the relay port has heard "relay_host" and "relay_client" with one token, every datagram
  from either of those two endpoints goes to the other unchanged.

It listens only on the address it is given and hands out only the addresses it saw. With
--cookie it answers a message without that cookie with {"op":"cookie"} and nothing else ("list"
never carries one and is always answered).

Usage: lobby_standin.py [--address 127.0.0.1] [--port 27970] [--relay-port 0] [--cookie TEXT]
                        [--no-relay] [--log FILE]
A port of 0 lets the system pick one. Once both sockets are bound it prints one line,
"lobby ADDRESS:PORT relay PORT", and flushes it, so a test knows where to send.
"""
import argparse
import json
import secrets
import select
import socket
import sys
import time

PREFIX = b"KXLB1 "
REGISTRATION_LIFE = 10.0   # seconds a game stays listed without a "host"
MAX_DATAGRAM = 65535


def encode(message):
    return PREFIX + json.dumps(message, separators=(",", ":"), sort_keys=True).encode()


def decode(data):
    if len(data) <= len(PREFIX) or not data.startswith(PREFIX):
        return None
    try:
        message = json.loads(data[len(PREFIX):].decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None
    return message if isinstance(message, dict) else None


def text(message, key):
    value = message.get(key)
    return value if isinstance(value, str) else ""


def number(message, key, default=0):
    value = message.get(key)
    return int(value) if isinstance(value, (int, float)) and not isinstance(value, bool) else default


def texts(message, key):
    value = message.get(key)
    return [v for v in value if isinstance(v, str)] if isinstance(value, list) else []


class Game:
    def __init__(self, game_id, key):
        self.id = game_id
        self.key = key
        self.seen = ("", 0)
        self.port = 0
        self.local = []
        self.host = ""
        self.players = 0
        self.max = 0
        self.info = {}
        self.renewed = 0.0

    def listing(self):
        return {"id": self.id, "host": self.host, "players": self.players, "max": self.max, "info": self.info}


class Relay:
    """One relay port: endpoints register with a token and are then forwarded to each other."""

    def __init__(self, sock, log):
        self.sock = sock
        self.log = log
        self.waiting = {}      # token -> {"host": endpoint, "client": endpoint}
        self.partner = {}      # endpoint -> endpoint

    def receive(self, data, source):
        message = decode(data)
        op = text(message, "op") if message else ""
        if op in ("relay_host", "relay_client"):
            self.register(op[len("relay_"):], text(message, "token"), source)
            return
        to = self.partner.get(source)
        if to:
            self.sock.sendto(data, to)

    def register(self, side, token, source):
        if not token:
            return
        ends = self.waiting.setdefault(token, {})
        ends[side] = source
        if "host" in ends and "client" in ends and ends["host"] != ends["client"]:
            self.partner[ends["host"]] = ends["client"]
            self.partner[ends["client"]] = ends["host"]
            self.log("relay %s paired %s:%d with %s:%d" % (token, *ends["host"], *ends["client"]))


class Lobby:
    def __init__(self, args):
        self.args = args
        self.log_file = open(args.log, "a", buffering=1) if args.log else None
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((args.address, args.port))
        self.relay = None
        if not args.no_relay:
            relay_sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            relay_sock.bind((args.address, args.relay_port))
            self.relay = Relay(relay_sock, self.log)
        self.games = {}        # id -> Game
        self.by_key = {}       # host key -> id
        self.next_id = 1

    def log(self, line):
        if self.log_file:
            self.log_file.write("%.3f %s\n" % (time.monotonic(), line))

    def send(self, message, to):
        self.sock.sendto(encode(message), to)
        self.log("-> %s:%d %s" % (to[0], to[1], message.get("op")))

    def serve(self):
        port = self.sock.getsockname()[1]
        relay_port = self.relay.sock.getsockname()[1] if self.relay else 0
        print("lobby %s:%d relay %d" % (self.args.address, port, relay_port), flush=True)
        sockets = [self.sock] + ([self.relay.sock] if self.relay else [])
        while True:
            ready, _, _ = select.select(sockets, [], [], 1.0)
            self.expire()
            for sock in ready:
                data, source = sock.recvfrom(MAX_DATAGRAM)
                if sock is self.sock:
                    self.receive(data, source)
                else:
                    self.relay.receive(data, source)

    def expire(self):
        now = time.monotonic()
        for game in [g for g in self.games.values() if now - g.renewed > REGISTRATION_LIFE]:
            self.forget(game)

    def forget(self, game):
        self.games.pop(game.id, None)
        self.by_key.pop(game.key, None)

    def receive(self, data, source):
        message = decode(data)
        if message is None:
            return
        op = text(message, "op")
        self.log("<- %s:%d %s" % (source[0], source[1], op))
        if op == "list":
            self.send({"op": "games", "games": [g.listing() for g in self.games.values()]}, source)
            return
        if self.args.cookie and message.get("cookie") != self.args.cookie:
            self.send({"op": "cookie", "cookie": self.args.cookie}, source)
            return
        handler = {"host": self.on_host, "bye": self.on_bye, "join": self.on_join, "relay": self.on_relay}.get(op)
        if handler:
            handler(message, source)

    def on_host(self, message, source):
        key = text(message, "key")
        game_id = self.by_key.get(key)
        if game_id is None:
            game_id = "g%d" % self.next_id
            self.next_id += 1
            self.by_key[key] = game_id
            self.games[game_id] = Game(game_id, key)
        game = self.games[game_id]
        game.seen = source
        game.port = number(message, "port", source[1])
        game.local = texts(message, "local")
        game.host = text(message, "host")
        game.players = number(message, "players")
        game.max = number(message, "max")
        info = message.get("info")
        game.info = info if isinstance(info, dict) else {}
        game.renewed = time.monotonic()
        self.send({"op": "hosted", "id": game_id, "public": "%s:%d" % source}, source)

    def on_bye(self, message, source):
        game_id = self.by_key.get(text(message, "key"))
        if game_id and self.games[game_id].seen == source:
            self.forget(self.games[game_id])

    def on_join(self, message, source):
        game = self.games.get(text(message, "id"))
        if not game:
            self.send({"op": "gone", "id": text(message, "id")}, source)
            return
        self.send({"op": "peer", "addr": game.seen[0], "port": game.seen[1], "local": game.local,
                   "lport": game.port, "you": source[0]}, source)
        self.send({"op": "intro", "addr": source[0], "port": source[1], "local": texts(message, "local"),
                   "lport": number(message, "lport", source[1])}, game.seen)

    def on_relay(self, message, source):
        game_id = text(message, "id")
        game = self.games.get(game_id)
        if not game:
            self.send({"op": "gone", "id": game_id}, source)
            return
        if not self.relay:
            self.send({"op": "norelay", "id": game_id}, source)
            return
        token = secrets.token_hex(8)
        relay_port = self.relay.sock.getsockname()[1]
        self.send({"op": "relayed", "port": relay_port, "token": token}, source)
        self.send({"op": "relay", "port": relay_port, "token": token}, game.seen)


def main():
    parser = argparse.ArgumentParser(description="A stand-in lobby server for Quillmoor's online games.")
    parser.add_argument("--address", default="127.0.0.1", help="the one address it listens on")
    parser.add_argument("--port", type=int, default=27970)
    parser.add_argument("--relay-port", type=int, default=0)
    parser.add_argument("--cookie", default="", help="demand this cookie before answering")
    parser.add_argument("--no-relay", action="store_true", help="answer relay requests with norelay")
    parser.add_argument("--log", default="", help="append what comes and goes to this file")
    args = parser.parse_args()
    try:
        Lobby(args).serve()
    except KeyboardInterrupt:
        return 0
    except OSError as error:
        print("lobby_standin: %s" % error, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
