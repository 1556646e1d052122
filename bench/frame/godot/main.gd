# Loads the imported level, places a camera as the engine's --camera-yup does (position, yaw and
# pitch in degrees, vertical field of view 70, near 0.05, far 1000) and quits after the frames
# bench.json asks for, saving the last one when it names a "screenshot" file. Its "particles"
# list adds GPU particle emitters, the ones the engine's level holds. With "launch" it tells the
# level's meshes and its first frame (the launch benchmark's marks).
extends Spatial

var frames_left = 60
var screenshot = ""
var launch = false

func _ready():
	var file = File.new()
	file.open("res://bench.json", File.READ)
	var cfg = parse_json(file.get_as_text())
	file.close()
	frames_left = int(cfg["frames"])
	if cfg.has("screenshot"):
		screenshot = cfg["screenshot"]
	var level = load("res://level.glb").instance()
	add_child(level)
	launch = cfg.has("launch")
	if launch:
		print("Level: %d meshes" % count_meshes(level))
	if cfg.has("particles"):
		for e in cfg["particles"]:
			add_child(make_emitter(e))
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

# GPU particles as the engine's emitter draws them: camera-facing unlit quads, blended and sorted
# by view depth, or added; born at a steady rate in a cone round up.
func make_emitter(e):
	var particles = Particles.new()
	particles.amount = int(e["amount"])
	particles.lifetime = e["lifetime"]
	particles.draw_order = Particles.DRAW_ORDER_INDEX if e["additive"] else Particles.DRAW_ORDER_VIEW_DEPTH
	particles.visibility_aabb = AABB(Vector3(-20, -20, -20), Vector3(40, 40, 40))
	var process = ParticlesMaterial.new()
	process.direction = Vector3(0, 1, 0)
	process.spread = e["spread"]
	process.initial_velocity = e["speed"]
	process.gravity = Vector3(0, 0, 0)
	var c = e["color"]
	process.color = Color(c[0], c[1], c[2], c[3])
	particles.process_material = process
	var quad = QuadMesh.new()
	quad.size = Vector2(e["size"], e["size"])
	var look = SpatialMaterial.new()
	look.flags_unshaded = true
	look.flags_transparent = true
	look.vertex_color_use_as_albedo = true
	look.params_billboard_mode = SpatialMaterial.BILLBOARD_PARTICLES
	if e["additive"]:
		look.params_blend_mode = SpatialMaterial.BLEND_MODE_ADD
	quad.material = look
	particles.draw_pass_1 = quad
	var p = e["position"]
	particles.translation = Vector3(p[0], p[1], p[2])
	return particles

func count_meshes(node):
	var count = 1 if node is MeshInstance else 0
	for child in node.get_children():
		count += count_meshes(child)
	return count

func _process(_delta):
	if launch:
		print("First frame")
		launch = false
	frames_left -= 1
	if frames_left <= 0:
		if screenshot != "":
			var image = get_viewport().get_texture().get_data()
			image.flip_y()
			image.save_png(screenshot)
		get_tree().quit()
