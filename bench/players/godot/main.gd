# The peer of the players-in-motion benchmark, as a game made with Godot 3.2 would do it: the
# same 500 boxes as the engine's level (the middle 100 kinematic, moved by the host, the rest
# static), a kinematic capsule per player, and the states sent 20 times a second with
# rpc_unreliable on each node: the host sends each moving box's position and rotation to every
# client, each client its own player's to everybody (the host relays it to the other clients).
# KX_ROLE is "host" (with KX_PORT and KX_PLAYERS) or "client" (with KX_ADDRESS, KX_PORT,
# KX_CENTER_X and KX_CENTER_Y, the middle of its circle in the engine's script axes, Z up);
# KX_COMPRESSION, the same on every side, names ENet's compression (none, Godot's default, unless
# it says range_coder, fastlz, zlib or zstd).
extends Node

const COLUMNS = 25
const ROWS = 20
const SPACING = 1.2
const HEIGHT = 2.5
const OBJECTS = 500
const MOVING = 100
const SEND_INTERVAL = 0.05

var replicated = preload("res://replicated.gd")
var role = OS.get_environment("KX_ROLE")
var boxes = []
var homes = []
var players
var me = null
var center = Vector3()
var wanted = 0
var joined = 0
var send_clock = 0.0
var report_clock = 0.0
var last_player_updates = 0
var last_object_updates = 0

func _ready():
	Engine.target_fps = 30
	Engine.iterations_per_second = 30
	make_boxes()
	players = Spatial.new()
	players.name = "Players"
	add_child(players)
	var tree = get_tree()
	tree.connect("network_peer_connected", self, "_on_peer_connected")
	tree.connect("network_peer_disconnected", self, "_on_peer_disconnected")
	var peer = NetworkedMultiplayerENet.new()
	peer.compression_mode = compression(OS.get_environment("KX_COMPRESSION"))
	var port = int(OS.get_environment("KX_PORT"))
	if role == "host":
		wanted = int(OS.get_environment("KX_PLAYERS"))
		if peer.create_server(port, 32) != OK:
			print("godot host can't host on port ", port)
			tree.quit(1)
			return
		tree.network_peer = peer
		print("godot host on port ", port)
	else:
		center = Vector3(float(OS.get_environment("KX_CENTER_X")), 0.0, -float(OS.get_environment("KX_CENTER_Y")))
		tree.connect("connected_to_server", self, "_on_connected")
		peer.create_client(OS.get_environment("KX_ADDRESS"), port)
		tree.network_peer = peer

func compression(name):
	var modes = {"range_coder": NetworkedMultiplayerENet.COMPRESS_RANGE_CODER,
		"fastlz": NetworkedMultiplayerENet.COMPRESS_FASTLZ, "zlib": NetworkedMultiplayerENet.COMPRESS_ZLIB,
		"zstd": NetworkedMultiplayerENet.COMPRESS_ZSTD}
	return modes[name] if modes.has(name) else NetworkedMultiplayerENet.COMPRESS_NONE

# The grid's cells as the engine's level numbers them: the middle ten by ten first, then the rest
# row by row; Blender's (x, y, z) is Godot's (x, z, -y).
func make_boxes():
	var root = Spatial.new()
	root.name = "Objects"
	add_child(root)
	var shape = BoxShape.new()
	shape.extents = Vector3(0.25, 0.25, 0.25)
	var cells = []
	for r in range(5, 15):
		for c in range(7, 17):
			cells.append(Vector2(c, r))
	for r in range(ROWS):
		for c in range(COLUMNS):
			if not (c >= 7 and c < 17 and r >= 5 and r < 15):
				cells.append(Vector2(c, r))
	for i in range(OBJECTS):
		var body = KinematicBody.new() if i < MOVING else StaticBody.new()
		body.name = "Box%03d" % (i + 1)
		var collider = CollisionShape.new()
		collider.shape = shape
		body.add_child(collider)
		body.set_script(replicated)
		var cell = cells[i]
		body.translation = Vector3((cell.x - (COLUMNS - 1) / 2.0) * SPACING, HEIGHT, -(cell.y - (ROWS - 1) / 2.0) * SPACING)
		root.add_child(body)
		if i < MOVING:
			boxes.append(body)
			homes.append(body.translation)

func add_player(id):
	var body = KinematicBody.new()
	body.name = str(id)
	var collider = CollisionShape.new()
	var capsule = CapsuleShape.new()
	capsule.radius = 0.3
	capsule.height = 1.2
	collider.shape = capsule
	body.add_child(collider)
	body.set_script(replicated)
	body.set_network_master(id)
	players.add_child(body)
	return body

func _on_peer_connected(id):
	if id == 1 or players.has_node(str(id)):
		return
	add_player(id)
	if role == "host":
		joined += 1
		if joined == wanted:
			print("godot host all in ", joined)

func _on_peer_disconnected(id):
	if players.has_node(str(id)):
		players.get_node(str(id)).queue_free()

func _on_connected():
	var id = get_tree().get_network_unique_id()
	me = add_player(id)
	print("godot client joined as ", id)

func _process(delta):
	var a = OS.get_ticks_msec() / 1000.0
	if role == "host":
		move_boxes(a)
	elif me != null:
		me.translation = center + Vector3(2.0 * cos(a), 0.0, -2.0 * sin(a))
		me.rotation = Vector3(0.0, fposmod(a + PI / 2.0, TAU), 0.0)
	send_clock += delta
	if send_clock >= SEND_INTERVAL:
		send_clock = fmod(send_clock, SEND_INTERVAL)
		send_states()
	report_clock += delta
	if role != "host" and report_clock >= 1.0:
		report_clock -= 1.0
		report()

func move_boxes(a):
	var offset = Vector3(0.3 * cos(a), 0.0, -0.3 * sin(a))
	var turn = Vector3(0.0, fposmod(a, TAU), 0.0)
	for i in range(MOVING):
		boxes[i].translation = homes[i] + offset
		boxes[i].rotation = turn

func send_states():
	if role == "host":
		if joined == 0:
			return
		for box in boxes:
			box.rpc_unreliable("s", box.translation, box.rotation)
	elif me != null:
		me.rpc_unreliable("s", me.translation, me.rotation)

# Once a second: the players listed (this one too), the player and box states heard that second,
# and the boxes heard of since the start.
func report():
	var player_updates = 0
	var listed = 0
	for p in players.get_children():
		listed += 1
		player_updates += p.updates
	var object_updates = 0
	var objects_heard = 0
	for b in get_node("Objects").get_children():
		object_updates += b.updates
		if b.updates > 0:
			objects_heard += 1
	print("godot heard ", listed, " ", player_updates - last_player_updates, " ", object_updates - last_object_updates, " ", objects_heard)
	last_player_updates = player_updates
	last_object_updates = object_updates
