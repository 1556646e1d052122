# Loads the imported level, places a camera as the engine's --camera-yup does (position, yaw and
# pitch in degrees, vertical field of view 70, near 0.05, far 1000) and quits after the frames
# bench.json asks for, saving the last one when it names a "screenshot" file. Its "particles"
# list adds GPU particle emitters, the ones the engine's level holds. The pair's override.cfg
# (a copy of one of settings/*.cfg) sets the renderer's quality and, under [bench], the sky and
# effects of the environment and which lights cast shadows; what was drawn with is printed once
# as lines starting "bench:", read back from the running renderer. With "launch" it tells the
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
	set_light_shadows(level)
	if bench_setting("environment", false):
		var world = WorldEnvironment.new()
		world.environment = make_environment()
		add_child(world)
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
	print_settings(level)

func bench_setting(key, fallback):
	var name = "bench/" + key
	return ProjectSettings.get_setting(name) if ProjectSettings.has_setting(name) else fallback

# The engine's procedural sky as a ProceduralSky (the same three colours, the sun where the
# level's sun is) lighting the ambient as well; glow as the engine's bloom mixes it (0.06 of the
# level's bloom 0.6), the engine's filmic curve (Narkowicz's fit of ACES, which is Godot's ACES
# tone mapper), distance fog towards the horizon colour (near the engine's 1 - exp(-0.004 d)
# out to 600 m), and SSAO and screen-space reflections when the pair asks for them.
func make_environment():
	var sky = ProceduralSky.new()
	sky.sky_top_color = bench_setting("sky_top", Color(0.5, 0.7, 0.9))
	sky.sky_horizon_color = bench_setting("sky_horizon", Color(0.85, 0.9, 0.96))
	sky.ground_horizon_color = sky.sky_horizon_color
	sky.ground_bottom_color = bench_setting("sky_ground", Color(0.58, 0.56, 0.53))
	sky.sky_curve = 0.42
	sky.ground_curve = 0.15
	sky.texture_size = ProceduralSky.TEXTURE_SIZE_256
	var sun = find_sun(self)
	if sun != null:
		var to_sun = sun.global_transform.basis.z.normalized()
		sky.sun_latitude = rad2deg(asin(clamp(to_sun.y, -1.0, 1.0)))
		sky.sun_longitude = rad2deg(atan2(-to_sun.x, -to_sun.z))
	var env = Environment.new()
	env.background_mode = Environment.BG_SKY
	env.background_sky = sky
	env.background_energy = bench_setting("sky_energy", 1.0)
	env.ambient_light_sky_contribution = 1.0
	env.ambient_light_energy = bench_setting("ambient_energy", 1.0)
	env.tonemap_mode = Environment.TONE_MAPPER_ACES
	env.tonemap_exposure = 1.0
	env.tonemap_white = 12.0
	env.glow_enabled = bench_setting("glow", false)
	env.glow_blend_mode = Environment.GLOW_BLEND_MODE_ADDITIVE
	env.glow_bloom = 0.6
	env.glow_intensity = 0.06
	env.fog_enabled = bench_setting("fog_end", 0.0) > 0.0
	env.fog_color = sky.sky_horizon_color
	env.fog_sun_amount = 0.0
	env.fog_depth_enabled = true
	env.fog_depth_begin = 0.0
	env.fog_depth_end = bench_setting("fog_end", 600.0)
	env.fog_depth_curve = 0.6
	env.fog_height_enabled = false
	env.ssao_enabled = bench_setting("ssao", false)
	env.ssao_radius = 0.6
	env.ssao_intensity = 1.4
	env.ssao_quality = Environment.SSAO_QUALITY_HIGH
	env.ss_reflections_enabled = bench_setting("ssr", false)
	return env

func find_sun(node):
	if node is DirectionalLight:
		return node
	for child in node.get_children():
		var found = find_sun(child)
		if found != null:
			return found
	return null

# The level's sun casts shadows in the pair's cascades at the engine's split distances; lamps
# cast theirs when the pair asks for them. "sun_scale" turns the sun's illuminance into Godot's
# energy, which lights a surface without the engine's 1 / pi.
func set_light_shadows(node):
	if node is DirectionalLight:
		node.light_energy *= bench_setting("sun_scale", 1.0)
		node.shadow_enabled = bench_setting("sun_shadows", false)
		node.directional_shadow_mode = DirectionalLight.SHADOW_PARALLEL_4_SPLITS
		node.directional_shadow_max_distance = bench_setting("shadow_distance", 100.0)
		var splits = bench_setting("shadow_splits", [0.1, 0.2, 0.5])
		node.directional_shadow_split_1 = splits[0]
		node.directional_shadow_split_2 = splits[1]
		node.directional_shadow_split_3 = splits[2]
	elif node is Light:
		node.shadow_enabled = bench_setting("lamp_shadows", false)
	for child in node.get_children():
		set_light_shadows(child)

# Every key of the pair's override.cfg as the project's settings hold it ("same" when it equals
# the file's value), then the driver, the sizes, the environment and the lights as drawn.
func print_settings(level):
	var override = ConfigFile.new()
	if override.load("res://override.cfg") != OK:
		print("bench: no override.cfg")
	else:
		for section in override.get_sections():
			if section == "":
				continue
			for key in override.get_section_keys(section):
				var name = section + "/" + key
				var want = override.get_value(section, key)
				var got = ProjectSettings.get_setting(name) if ProjectSettings.has_setting(name) else null
				var same = typeof(got) == typeof(want) and got == want
				print("bench: setting %s = %s %s" % [name, str(got), "same" if same else "DIFFERENT from " + str(want)])
	print("bench: video driver %s on %s; viewport %s in a window of %s" % [
		["GLES3", "GLES2"][OS.get_current_video_driver()], VisualServer.get_video_adapter_name(),
		str(get_viewport().size), str(OS.window_size)])
	var env = get_viewport().world.environment
	if env == null:
		env = get_viewport().world.fallback_environment
	if env == null:
		print("bench: environment none")
	else:
		print("bench: environment background %d (sky %s), ambient %.2f, tone map %d, glow %s, SSAO %s, SSR %s, fog %s" % [
			env.background_mode, "yes" if env.background_sky != null else "no", env.ambient_light_energy,
			env.tonemap_mode, str(env.glow_enabled), str(env.ssao_enabled), str(env.ss_reflections_enabled),
			str(env.fog_enabled)])
	print_lights(level)

func print_lights(node):
	if node is Light:
		var line = "bench: light %s %s energy %.2f shadows %s" % [node.name, node.get_class(), node.light_energy,
			str(node.shadow_enabled)]
		if node is DirectionalLight:
			line += " mode %d splits %.4f %.4f %.4f max distance %.1f" % [node.directional_shadow_mode,
				node.directional_shadow_split_1, node.directional_shadow_split_2, node.directional_shadow_split_3,
				node.directional_shadow_max_distance]
		print(line)
	for child in node.get_children():
		print_lights(child)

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
