// Sprites, crowd scenario points and trails, and virtual cameras from a node's keys.
#include <algorithm>
#include <cmath>
#include <iterator>

#include "base/Axes.h"
#include "base/Log.h"
#include "render_data/Texture.h"
#include "scene/Extras.h"
#include "scene/NodeKeys.h"
#include "scene/NodeKeysDetail.h"

namespace kx {
using namespace nodekeys;

namespace {

// An unknown name gives Orbit rather than an error. "orbit" itself has no test and also relies on
// that last line.
CameraBody BodyFrom(const std::string& s) {
    if (s == "fixed") return CameraBody::Fixed;
    if (s == "framing") return CameraBody::Framing;
    if (s == "dolly") return CameraBody::Dolly;
    if (s == "first_person") return CameraBody::FirstPerson;
    if (s == "group") return CameraBody::Group;
    return CameraBody::Orbit;
}

// Works as BodyFrom does, with Composer for "composer" and for names it doesn't know.
CameraAim AimFrom(const std::string& s) {
    if (s == "keep") return CameraAim::Keep;
    if (s == "look_at") return CameraAim::LookAt;
    if (s == "pov") return CameraAim::Pov;
    return CameraAim::Composer;
}

} // namespace

// Takes the first two elements and ignores further ones, unlike ReadLimitPair, which wants exactly
// two. If either isn't numeric the whole fallback is returned, so the result never mixes the key
// with the fallback.
glm::vec2 ReadVec2(const json& extras, const char* key, const glm::vec2& fallback) {
    const json* v = Find(extras, key);
    if (!v || !v->is_array() || v->size() < 2 || !IsNumeric((*v)[0]) || !IsNumeric((*v)[1])) return fallback;
    return glm::vec2(AsFloat((*v)[0]), AsFloat((*v)[1]));
}

// Looks up or loads the picture, then fills the sprite from its keys. A picture that can't be read
// doesn't stop this: the entity still gets a sprite, with no image and the default image_size.
void ReadSprite(Loader& loader, SpriteImageTable& images, entt::entity e, const json& x) {
    Sprite sp;
    const std::string path = loader.ResolveAssetPath(ReadString(x, "kx_sprite_image", ""));
    if (!path.empty()) {
        // The table has one entry per resolved path, so sprites that share a picture read it once.
        // A failed read is stored too, with a null texture, so its warning appears once per path
        // and not once per sprite.
        auto it = images.find(path);
        if (it == images.end()) {
            SpriteImage image;
            image.texture = ReadPicture(loader, path);
            if (image.texture) image.size = glm::ivec2(image.texture->width, image.texture->height);
            else Log(LogLevel::Warn, "Sprite image missing or unreadable: %s", path.c_str());
            it = images.emplace(path, std::move(image)).first;
        }
        sp.image = it->second.texture;
        if (sp.image) sp.image_size = it->second.size;
    }
    const glm::vec2 size = ReadVec2(x, "kx_sprite_size", sp.size);
    // Both sides stay above zero: a size of (0, -2) becomes (0.0001, 0.0001).
    sp.size = glm::vec2(std::max(0.0001f, size.x), std::max(0.0001f, size.y));
    sp.center = ZUpToYUp(ReadVec3(x, "kx_sprite_center", glm::vec3(0.0f)));
    const std::string axis = ReadString(x, "kx_sprite_axis", "y");
    // The key names an axis of the file's Z-up space, while axis_u and axis_v are already in Y-up.
    // The sprite's plane is square to the cross product of u and v: (1, 0, 0) for "x", the up axis
    // (0, 1, 0) for "z", and (0, 0, 1) for "y" and other values.
    if (axis == "x") {
        sp.axis_u = glm::vec3(0.0f, 0.0f, -1.0f);
        sp.axis_v = glm::vec3(0.0f, 1.0f, 0.0f);
    } else if (axis == "z") {
        sp.axis_u = glm::vec3(1.0f, 0.0f, 0.0f);
        sp.axis_v = glm::vec3(0.0f, 0.0f, -1.0f);
    } else {
        sp.axis_u = glm::vec3(1.0f, 0.0f, 0.0f);
        sp.axis_v = glm::vec3(0.0f, 1.0f, 0.0f);
    }
    // The color is taken only when its first four elements are all numeric, so it is never half
    // default.
    if (const json* c = Find(x, "kx_sprite_color"); c && c->is_array() && c->size() >= 4) {
        bool numeric = true;
        for (size_t i = 0; i < 4; ++i) numeric = numeric && IsNumeric((*c)[i]);
        if (numeric) sp.color = glm::vec4(AsFloat((*c)[0]), AsFloat((*c)[1]), AsFloat((*c)[2]), AsFloat((*c)[3]));
    }
    sp.brightness = ReadFloat(x, "kx_sprite_brightness", sp.brightness);
    const glm::vec2 grid = ReadVec2(x, "kx_sprite_grid", glm::vec2(1.0f));
    auto whole = [](float v) {
        // Whole part, at least 1; kept inside the integer range.
        if (!(v >= 1.0f)) return 1;
        // 2147483520 is the largest float below 2^31, so the cast can't overflow. A NaN has
        // already become 1, because the negated test above holds for it. A value of 4.9 gives 4.
        return v >= 2147483520.0f ? 2147483520 : static_cast<int32_t>(v);
    };
    sp.grid_cols = whole(grid.x);
    sp.grid_rows = whole(grid.y);
    const int32_t first = ReadInt(x, "kx_sprite_first", 1);
    // The key counts frames from 1 and the component from 0, so 3 becomes 2, while 0 and negative
    // values become 0.
    sp.first = first > 0 ? first - 1 : 0;
    sp.frame = sp.first;
    sp.count = std::max(1, ReadInt(x, "kx_sprite_count", 1));
    sp.fps = ReadFloat(x, "kx_sprite_fps", 0.0f);
    sp.time = 0.0f;
    sp.loop = ReadBool(x, "kx_sprite_loop", true);
    sp.playing = ReadBool(x, "kx_sprite_play", true);
    sp.layer = ReadInt(x, "kx_sprite_layer", 0);
    sp.order = ReadInt(x, "kx_sprite_order", 0);
    sp.pixelated = ReadBool(x, "kx_sprite_pixelated", false);
    sp.lit = ReadBool(x, "kx_sprite_lit", false);
    sp.cutout = ReadBool(x, "kx_sprite_cutout", false);
    sp.shadows = ReadBool(x, "kx_sprite_shadows", false);
    sp.flip_x = ReadBool(x, "kx_sprite_flip_x", false);
    sp.flip_y = ReadBool(x, "kx_sprite_flip_y", false);
    sp.visible = ReadBool(x, "kx_visible", true);
    loader.scene->registry.emplace_or_replace<Sprite>(e, std::move(sp));
}

// Reads two independent records, a scenario point and a trail. A node may carry both, and an empty
// kx_scenario doesn't keep the trail from being read.
void ReadScenario(Loader& loader, entt::entity e, const json& x) {
    Registry& reg = loader.scene->registry;
    const std::string type = ReadString(x, "kx_scenario", "");
    if (!type.empty()) {
        ScenarioPoint p;
        p.type = type;
        p.radius = std::max(0.0f, ReadFloat(x, "kx_scenario_radius", p.radius));
        if (const json* h = Find(x, "kx_scenario_hours");
            h && h->is_array() && h->size() == 2 && IsNumeric((*h)[0]) && IsNumeric((*h)[1])) {
            // The hours aren't sorted, so [22, 6] stays from 22 to 6.
            p.from = AsFloat((*h)[0]);
            p.to = AsFloat((*h)[1]);
        }
        p.who = ReadString(x, "kx_scenario_who", "");
        p.capacity = std::max(0, ReadInt(x, "kx_scenario_capacity", 0));
        if (const json* st = Find(x, "kx_scenario_stay");
            st && st->is_array() && st->size() == 2 && IsNumeric((*st)[0]) && IsNumeric((*st)[1])) {
            p.stay_min = std::max(0.0f, AsFloat((*st)[0]));
            // The maximum is raised to the minimum if it is lower, so [20, 5] gives a stay of 20
            // to 20.
            p.stay_max = std::max(p.stay_min, AsFloat((*st)[1]));
        }
        // The three names are taken together or not at all: a shorter list or a non-string element
        // keeps all the defaults.
        if (const json* c = Find(x, "kx_scenario_clips"); c && c->is_array() && c->size() == 3 &&
                                                          (*c)[0].is_string() && (*c)[1].is_string() &&
                                                          (*c)[2].is_string()) {
            p.enter = (*c)[0].get<std::string>();
            p.loop = (*c)[1].get<std::string>();
            p.exit = (*c)[2].get<std::string>();
        }
        p.place = ReadString(x, "kx_scenario_place", "");
        p.axis_z = ReadString(x, "kx_scenario_axis", "y") == "z";
        reg.emplace_or_replace<ScenarioPoint>(e, std::move(p));
    }

    const std::string kind = ReadString(x, "kx_trail", "");
    if (!kind.empty()) {
        TrailPath t;
        t.kind = kind;
        if (const json* v = Find(x, "kx_trail_points"); v && v->is_array() && v->size() > 2) {
            const std::vector<float> n = Numbers(x, "kx_trail_points");
            for (size_t i = 0; i + 3 <= n.size(); i += 3) t.points.push_back(ZUpToYUp(glm::vec3(n[i], n[i + 1], n[i + 2])));
        }
        t.width = std::max(0.5f, ReadFloat(x, "kx_trail_width", t.width));
        t.speed = std::max(0.0f, ReadFloat(x, "kx_trail_speed", t.speed));
        // One point makes no path, so a trail with fewer than two points adds no component.
        if (t.points.size() >= 2) reg.emplace_or_replace<TrailPath>(e, std::move(t));
    }
}

// The numbers of an array key, or none when one of them isn't finite (a huge value becomes an
// infinite float): such a camera value keeps its default.
std::vector<float> FiniteFloats(const json& x, const char* key) {
    std::vector<float> v = ReadFloats(x, key);
    if (!std::all_of(v.begin(), v.end(), [](float f) { return std::isfinite(f); })) v.clear();
    return v;
}

// The single-number form of the same rule. The fallback itself isn't tested, so callers must pass
// a finite one.
float FiniteFloat(const json& x, const char* key, float fallback) {
    const float v = ReadFloat(x, key, fallback);
    return std::isfinite(v) ? v : fallback;
}

// Fills a camera and the names of what it follows, looks at and groups; the names are stored as
// text and aren't resolved to entities here. Apart from the group and the path, a list key must
// have its exact length, otherwise that whole key is ignored and its defaults stay.
void ReadVirtualCamera(Loader& loader, entt::entity e, const json& x) {
    VirtualCameraSource src;
    VirtualCamera& c = src.camera;
    c.body = BodyFrom(ReadString(x, "kx_vcam", "orbit"));
    c.aim = AimFrom(ReadString(x, "kx_vcam_aim", "composer"));
    c.name = ReadString(x, "kx_vcam_name", "");
    c.priority = ReadInt(x, "kx_vcam_priority", c.priority);
    c.state = ReadString(x, "kx_vcam_state", "");
    src.follow_name = ReadString(x, "kx_vcam_follow", "");
    src.look_at_name = ReadString(x, "kx_vcam_look_at", "");
    bool capped = false;
    if (const json* g = Find(x, "kx_vcam_group"); g && g->is_array())
        for (const json& name : *g) {
            if (!name.is_string()) continue;
            // Names past the limit are skipped. The flag puts off the warning to the end, so that
            // a long group and a long path are logged once, together.
            if (src.group_names.size() < kMaxCameraList) src.group_names.push_back(name.get<std::string>());
            else capped = true;
        }

    // Vector keys keep only the numbers of their arrays (booleans and others are dropped).
    std::vector<float> v = FiniteFloats(x, "kx_vcam_pos");
    if (v.size() == 3) c.position = ZUpToYUp(glm::vec3(v[0], v[1], v[2]));
    v = FiniteFloats(x, "kx_vcam_dir");
    if (v.size() == 3) {
        const glm::vec3 d = ZUpToYUp(glm::vec3(v[0], v[1], v[2]));
        const float len = glm::length(d);
        // A zero vector has no direction, and the length of finite but huge numbers can overflow
        // to infinity. Both cases keep the default angles.
        if (len > 0.0f && std::isfinite(len)) {
            const glm::vec3 n = d / len;
            // Rounding can push n.y slightly past 1, where asin gives NaN, hence the clamp. The
            // angles are in degrees: d = (0, 0, -2) gives n = (0, 0, -1), a pitch of 0 and a yaw
            // of -90.
            const float pitch = std::asin(std::clamp(n.y, -1.0f, 1.0f)) * 57.29578f;
            const float yaw = std::atan2(n.z, n.x) * 57.29578f;
            c.angles = glm::vec3(pitch, yaw, 0.0f);
        }
    }
    c.fov = std::max(0.0f, FiniteFloat(x, "kx_vcam_fov", 0.0f));
    v = FiniteFloats(x, "kx_vcam_orbit");
    if (v.size() == 4) {
        c.distance = std::max(0.3f, v[0]);
        c.shoulder = v[1];
        c.pivot_height = v[2];
        // Switches travel as numbers in these lists, and above 0.5 means on; the dolly key below
        // works the same way.
        c.collide = v[3] > 0.5f;
    }
    v = FiniteFloats(x, "kx_vcam_offset");
    // The offset only has its last two numbers swapped, with no change of sign: [1, 2, 3] becomes
    // (1, 3, 2).
    if (v.size() == 3) c.offset = glm::vec3(v[0], v[2], v[1]);
    v = FiniteFloats(x, "kx_vcam_zones");
    if (v.size() == 7) {
        c.screen = glm::vec2(v[0], v[1]);
        c.dead_zone = glm::vec2(v[2], v[3]);
        c.soft_zone = glm::vec2(v[4], v[5]);
        c.damping = std::max(0.0f, v[6]);
    }
    v = FiniteFloats(x, "kx_vcam_path");
    // Needs at least two full points, otherwise the path stays empty.
    if (v.size() >= 6)
        for (size_t i = 0; i + 3 <= v.size(); i += 3) {
            // Tested only when another full point is waiting, so a path of exactly kMaxCameraList
            // points causes no warning.
            if (c.path.size() == kMaxCameraList) {
                capped = true;
                break;
            }
            c.path.push_back(ZUpToYUp(glm::vec3(v[i], v[i + 1], v[i + 2])));
        }
    v = FiniteFloats(x, "kx_vcam_dolly");
    if (v.size() == 3) {
        c.loop = v[0] > 0.5f;
        c.auto_dolly = v[1] > 0.5f;
        c.path_speed = v[2];
    }
    v = FiniteFloats(x, "kx_vcam_extra");
    if (v.size() == 4) {
        c.padding = std::max(0.5f, v[0]);
        c.look_ahead = std::max(0.0f, v[1]);
        c.speed_fov = v[2];
        c.noise = std::max(0.0f, v[3]);
    }
    v = FiniteFloats(x, "kx_vcam_confine");
    if (v.size() == 6) {
        const glm::vec3 a = ZUpToYUp(glm::vec3(v[0], v[1], v[2]));
        const glm::vec3 b = ZUpToYUp(glm::vec3(v[3], v[4], v[5]));
        c.confine = true;
        // The corners are sorted per component after the conversion, because a sign that flips
        // there would swap low and high. With a = (5, 0, 0) and b = (1, 2, 3), the box runs from
        // (1, 0, 0) to (5, 2, 3).
        c.confine_min = glm::min(a, b);
        c.confine_max = glm::max(a, b);
    }
    // The dolly's search and the group's framing stay bounded.
    if (capped)
        Log(LogLevel::Warn, "%s: a camera's path and group hold at most %d points and members; the rest are left out",
            NameOf(*loader.scene, e).c_str(), static_cast<int>(kMaxCameraList));
    loader.scene->registry.emplace_or_replace<VirtualCameraSource>(e, std::move(src));
}

} // namespace kx
