# Loads the imported level, places a camera as the engine's --camera-yup does (position, yaw and
# pitch in degrees, vertical field of view 70, near 0.05, far 1000) and quits after the frames
# bench.json asks for, saving the last one when it names a "screenshot" file.
extends Spatial

var frames_left = 60
var screenshot = ""

func _ready():
	var file = File.new()
	file.open("res://bench.json", File.READ)
	var cfg = parse_json(file.get_as_text())
	file.close()
	frames_left = int(cfg["frames"])
	if cfg.has("screenshot"):
		screenshot = cfg["screenshot"]
	add_child(load("res://level.glb").instance())
	var camera = Camera.new()
	camera.fov = 70.0
	camera.near = 0.05
	camera.far = 1000.0
	add_child(camera)
	var p = cfg["camera"]
	var position = Vector3(p[0], p[1], p[2])
	var yaw = deg2rad(p[3])
	var pitch = deg2rad(p[4])
	var forward = Vector3(cos(pitch) * cos(yaw), sin(pitch), cos(pitch) * sin(yaw))
	camera.look_at_from_position(position, position + forward, Vector3.UP)
	camera.current = true

func _process(_delta):
	frames_left -= 1
	if frames_left <= 0:
		if screenshot != "":
			var image = get_viewport().get_texture().get_data()
			image.flip_y()
			image.save_png(screenshot)
		get_tree().quit()
