/*
 * Reads cinematics from JSON and plays one at a time against a clock. Play saves the caller's
 * flags and the camera's field of view, then sets the clock; each TakeEvents call moves it on,
 * poses the tracks, collects the marks due and picks the cut, from which ApplyCamera poses the
 * camera. Finish puts back what Play saved and queues an end event in `pending`, which TakeEvents
 * hands out. Skip and Stop just leave requests for the next TakeEvents.
 */
#include "scene/Cinematics.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>
#include <nlohmann/json.hpp>

#include "base/Log.h"
#include "scene/Scene.h"

namespace kx {

namespace {

using nlohmann::json;

constexpr float kMaxLetterbox = 0.4f;
constexpr float kStartEarly = 0.000001f;   // marks at the start time fire in the first update
// A cut may take force this many seconds early, so rounding in the summed time doesn't hold the
// shot before it for another frame.
constexpr float kCutSlack = 0.0001f;
constexpr float kDegreesPerRadian = 57.29578f;
constexpr float kRadiansPerDegree = 0.017453292f;

// A number that isn't finite as a float gives the fallback too, so the timeline's sums start from
// finite values.
float NumberOr(const json& o, const char* key, float fallback) {
    const auto it = o.find(key);
    if (it == o.end() || !it->is_number()) return fallback;
    const float v = it->get<float>();
    return std::isfinite(v) ? v : fallback;
}

bool BoolOr(const json& o, const char* key, bool fallback) {
    const auto it = o.find(key);
    return it != o.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::string TextOr(const json& o, const char* key) {
    const auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The objects of an array member; anything else in it is skipped.
std::vector<const json*> ObjectsOf(const json& o, const char* key) {
    // These point into `o` and are good only while it lives unchanged.
    std::vector<const json*> out;
    const auto it = o.find(key);
    if (it == o.end() || !it->is_array()) return out;
    for (const json& entry : *it)
        if (entry.is_object()) out.push_back(&entry);
    return out;
}

CinematicTrack ReadTrack(const json& o) {
    CinematicTrack t;
    t.object = TextOr(o, "object");
    t.clip = TextOr(o, "clip");
    t.start = NumberOr(o, "start", 0.0f);
    // A track without an end gets its start, which makes it a still: its clip time stays at
    // `clip_start`.
    t.end = NumberOr(o, "end", t.start);
    t.clip_start = NumberOr(o, "clip_start", 0.0f);
    t.speed = NumberOr(o, "speed", 1.0f);
    t.hold = BoolOr(o, "hold", true);
    return t;
}

// Stable, because order among equal times matters: of two cuts at the same time, TakeEvents picks
// the later one in the file.
template <typename T> void SortByTime(std::vector<T>& v) {
    std::stable_sort(v.begin(), v.end(), [](const T& a, const T& b) { return a.time < b.time; });
}

Cinematic ReadCinematic(const std::string& name, const json& o) {
    Cinematic c;
    c.name = name;
    c.duration = NumberOr(o, "duration", 0.0f);
    c.skippable = BoolOr(o, "skippable", true);
    c.hide_hud = BoolOr(o, "hide_hud", true);
    c.letterbox = std::clamp(NumberOr(o, "letterbox", 0.0f), 0.0f, kMaxLetterbox);
    for (const json* cut : ObjectsOf(o, "cuts"))
        c.cuts.push_back({NumberOr(*cut, "time", 0.0f), TextOr(*cut, "camera"), NumberOr(*cut, "fov", 0.0f)});
    for (const json* track : ObjectsOf(o, "tracks")) c.tracks.push_back(ReadTrack(*track));
    for (const json* mark : ObjectsOf(o, "events"))
        c.marks.push_back({NumberOr(*mark, "time", 0.0f), TextOr(*mark, "name")});
    SortByTime(c.cuts);
    SortByTime(c.marks);
    return c;
}

} // namespace

std::vector<Cinematic> ReadCinematics(const std::string& text, std::string* warning) {
    std::vector<Cinematic> out;
    if (text.empty()) return out;
    // With exceptions off, bad syntax gives a discarded value, which isn't an object, so it takes
    // the same path as valid JSON of another type.
    const json doc = json::parse(text, nullptr, false);
    if (!doc.is_object()) {
        if (warning) *warning = "Cinematics: kx_cinematics isn't JSON";
        return out;
    }
    for (auto it = doc.begin(); it != doc.end(); ++it)
        if (it->is_object()) out.push_back(ReadCinematic(it.key(), *it));
    return out;
}

void Cinematics::Load(const std::string& text) {
    list.clear();
    playing = -1;
    pending.clear();
    saved = false;
    stop_requested = skip_requested = false;
    if (text.empty()) return;
    std::string warning;
    list = ReadCinematics(text, &warning);
    if (!warning.empty()) {
        Log(LogLevel::Warn, "%s", warning.c_str());
        return;
    }
    Log(LogLevel::Info, "Cinematics: %zu in the level", list.size());
}

bool Cinematics::Play(const std::string& name, CinematicFlags flags, float from) {
    int32_t index = -1;
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].name == name) index = static_cast<int32_t>(i);
    if (index < 0) return false;
    // Must come before the saving below: Finish writes the old values back through the flags'
    // references, so the copies taken next are the game's state and not the ended cinematic's.
    if (playing >= 0) Finish(flags, true);
    if (!saved) {
        saved_scripted_camera = flags.scripted_camera;
        saved_player_controls = flags.player_controls;
        saved_fov = camera.fov;
        saved = true;
    }
    const Cinematic& c = list[static_cast<size_t>(index)];
    playing = index;
    time = std::isfinite(from) ? std::max(from, 0.0f) : 0.0f;
    // The count of earlier marks is the index of the first one still due, as marks are sorted.
    // With marks at 0, 2 and 5 and a start at 2 it is 1, so the mark at 2 still fires. It has to
    // be counted before `time` is moved back below.
    next_mark = static_cast<int32_t>(
        std::count_if(c.marks.begin(), c.marks.end(), [this](const CinematicMark& m) { return m.time < time; }));
    current_cut = -1;
    skip_requested = false;
    track_started.assign(c.tracks.size(), false);
    // Without cuts there is no shot to show, so the camera logic stays as the game had it.
    flags.scripted_camera = !c.cuts.empty() || saved_scripted_camera;
    flags.player_controls = false;
    time -= kStartEarly;
    Log(LogLevel::Info, "Cinematic \"%s\" (%.1f s)", c.name.c_str(), static_cast<double>(c.duration));
    return true;
}

void Cinematics::Skip() {
    if (IsSkippable()) skip_requested = true;
}

void Cinematics::Stop() {
    // A stop asked for while none plays would end the next one in its first frame: it is dropped.
    if (playing >= 0) stop_requested = true;
}

std::vector<CinematicEvent> Cinematics::TakeEvents(float dt, Scene& scene, CinematicFlags flags) {
    // Taken before the check for a playing cinematic, so an end queued by Play or Finish outside
    // this call is still delivered.
    std::vector<CinematicEvent> events = std::move(pending);
    pending.clear();
    if (!Playing()) return events;
    auto takeEnd = [&] {
        events.insert(events.end(), pending.begin(), pending.end());
        pending.clear();
    };
    // A stop ends the cinematic where it stands: the clock doesn't move, no more marks fire and
    // the tracks aren't posed again.
    if (stop_requested) {
        stop_requested = false;
        Finish(flags, true);
        takeEnd();
        return events;
    }
    const Cinematic& c = list[static_cast<size_t>(playing)];
    const bool skipping = skip_requested;
    // A skip jumps to the end instead, so the marks on the way still fire, flagged as skipped, and
    // the tracks take their final poses. Skipping at 3 s of 10 fires a mark at 5 but not one at
    // 12.
    time = skipping ? c.duration : time + (std::isfinite(dt) ? dt : 0.0f);
    const float t = std::min(c.duration, time);
    UpdateTracks(scene, t);
    for (; next_mark < static_cast<int32_t>(c.marks.size()) && t >= c.marks[static_cast<size_t>(next_mark)].time;
         ++next_mark)
        events.push_back({c.name, c.marks[static_cast<size_t>(next_mark)].name, skipping, false});
    int32_t cut = -1;
    // The cuts are sorted, so the last match is the one in force. With cuts at 0 and 4, a `t` of
    // 3.99995 already picks the second.
    for (size_t i = 0; i < c.cuts.size(); ++i)
        if (c.cuts[i].time <= t + kCutSlack) cut = static_cast<int32_t>(i);
    if (cut != current_cut) {
        current_cut = cut;
        camera.snap = true;
    }
    if (time >= c.duration) {
        Finish(flags, skipping);
        takeEnd();
    }
    return events;
}

// Clips are started at speed 0 and their times written here on each update, so a pose follows from
// `t` alone and starting midway or skipping needs no replay. `playing` must be a valid index.
void Cinematics::UpdateTracks(Scene& scene, float t) {
    const Cinematic& c = list[static_cast<size_t>(playing)];
    for (size_t i = 0; i < c.tracks.size(); ++i) {
        const CinematicTrack& track = c.tracks[i];
        if (t < track.start) continue;
        const entt::entity e = scene.FindEntity(track.object);
        if (t > track.end && !track.hold && track_started[i]) {
            scene.StopAnimation(track.clip, 0.0f, e);
            continue;
        }
        if (!track_started[i]) {
            // Set before the attempt, so a missing object or clip is logged once and not on each
            // update.
            track_started[i] = true;
            AnimationOptions still;
            still.speed = 0.0f;
            if (e == entt::null || !scene.PlayAnimation(track.clip, still, e)) {
                Log(LogLevel::Warn, "Cinematic \"%s\": no animation \"%s\" on %s", c.name.c_str(), track.clip.c_str(),
                    track.object.c_str());
                continue;
            }
        }
        // With start 2, end 5, speed 2 and clip_start 1, a `t` of 3 gives clip time 3, and from 5
        // onward it stays at 7. The clip's own duration limits it further below.
        const float clipTime = (std::min(track.end, t) - track.start) * track.speed + track.clip_start;
        for (PlayingClip& entry : scene.playing) {
            if (entry.clip < 0 || static_cast<size_t>(entry.clip) >= scene.clips.size()) continue;
            const Clip& clip = scene.clips[static_cast<size_t>(entry.clip)];
            if (clip.name != track.clip || !scene.ClipAffects(clip, e)) continue;
            entry.time = std::clamp(clipTime, 0.0f, clip.duration);
            entry.speed = 0.0f;
            entry.loop = false;
            entry.weight = entry.target = 1.0f;
        }
    }
}

bool Cinematics::ApplyCamera(const Scene& scene) {
    const CinematicCut* cut = CurrentCut();
    if (!cut) return false;
    const entt::entity e = scene.FindEntity(cut->camera);
    if (e == entt::null) return false;
    const glm::mat4 m = scene.WorldMatrix(e);
    camera.position = glm::vec3(m[3]);
    // The object looks along its local -Z, and normalizing takes out its scale.
    const glm::vec3 f = glm::normalize(-glm::vec3(m[2]));
    const glm::vec3 up = glm::normalize(glm::vec3(m[1]));
    camera.pitch = std::asin(std::clamp(f.y, -1.0f, 1.0f)) * kDegreesPerRadian;
    // Within about 0.8 degrees of straight up or down, x and z are too small to give a steady
    // heading, so the last yaw is kept.
    if (std::fabs(f.y) < 0.9999f) camera.yaw = std::atan2(f.z, f.x) * kDegreesPerRadian;
    const float yaw = camera.yaw * kRadiansPerDegree;
    const glm::vec3 right(-std::sin(yaw), 0.0f, std::cos(yaw));
    // The up direction this yaw and pitch would have without roll. Roll is the angle of the
    // object's up from it toward `right`: 0 when they agree, 90 when up lies along `right`.
    const glm::vec3 upright = glm::cross(right, f);
    camera.roll = std::atan2(glm::dot(up, right), glm::dot(up, upright)) * kDegreesPerRadian;
    if (cut->fov > 0.0f) {
        camera.fov = cut->fov;
        camera.fov_offset = 0.0f;
    }
    return true;
}

void Cinematics::Finish(CinematicFlags flags, bool skipped) {
    const Cinematic* c = Playing();
    if (!c) return;
    const std::string name = c->name;
    playing = -1;
    skip_requested = false;
    // Clearing `saved` lets the next Play take fresh copies. The snap marks the jump back from the
    // cinematic's pose.
    if (saved) {
        flags.scripted_camera = saved_scripted_camera;
        flags.player_controls = saved_player_controls;
        camera.fov = saved_fov;
        camera.roll = 0.0f;
        camera.snap = true;
        saved = false;
    }
    pending.push_back({name, std::string(), skipped, true});
    Log(LogLevel::Info, "Cinematic \"%s\" %s", name.c_str(), skipped ? "skipped" : "ended");
}

const Cinematic* Cinematics::Find(const std::string& name) const {
    for (const Cinematic& c : list)
        if (c.name == name) return &c;
    return nullptr;
}

// The pointer is into `list`, so it doesn't outlast a Load.
const Cinematic* Cinematics::Playing() const {
    return playing >= 0 && static_cast<size_t>(playing) < list.size() ? &list[static_cast<size_t>(playing)] : nullptr;
}

// `current_cut` keeps its value after Finish, so the check on Playing is what ends the shot.
const CinematicCut* Cinematics::CurrentCut() const {
    const Cinematic* c = Playing();
    if (!c || current_cut < 0 || static_cast<size_t>(current_cut) >= c->cuts.size()) return nullptr;
    return &c->cuts[static_cast<size_t>(current_cut)];
}

bool Cinematics::IsSkippable() const {
    const Cinematic* c = Playing();
    return c && c->skippable;
}

// The upper limit is applied here as well as in reading, since `list` is public and can be filled
// by other means.
float Cinematics::Letterbox() const {
    const Cinematic* c = Playing();
    if (!c) return 0.0f;
    return c->letterbox > 0.0f ? std::min(c->letterbox, kMaxLetterbox) : 0.0f;  // NaN and negatives draw no bars
}

bool Cinematics::HidesHud() const {
    const Cinematic* c = Playing();
    return c && c->hide_hud;
}

} // namespace kx
