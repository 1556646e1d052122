// Edited clips in the scene: applying a model's sidecar over its clips, and the moves between the
// editable records and the scene's clips.
#include <algorithm>
#include <climits>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>

#include "base/Log.h"
#include "scene/AnimSidecar.h"
#include "scene/Scene.h"

namespace fs = std::filesystem;

namespace kx {

namespace {

// Applies a model's saved clip edits to the scene's clips, and turns scene clips back into
// editable records. ApplyAnimSidecar gets the file's content through a process-wide cache, matches
// each edited clip to a scene clip by name or action, builds the new clip with SceneClipFromEdit,
// and replaces or appends it. EditClipFromScene goes the other way: it groups a clip's channels by
// entity and samples them into full pose keys at merged times. The two meet at RestPose, which the
// first stores on animated entities and the second prefers as the pose for parts that no channel
// drives.
constexpr int kMaxAncestorLinks = 512;
// Seconds: a key time closer than this to the last kept one is merged into it.
constexpr float kThinning = 1e-5f;

// The process-wide cache of read sidecars: one entry per normalised path, replaced when the
// file's write time changes, never removed. A file that couldn't be read is kept with no clips.
class SidecarCache {
public:
    // The lock is held through the file read, so two threads asking for one file don't both read
    // it; callers for other files wait too. The shared pointer keeps the content alive for its
    // holder after the entry is replaced.
    std::shared_ptr<const AnimSidecar> Get(const std::string& model_path, const std::string& sidecar_path,
                                           fs::file_time_type time) {
        // Purely textual: "a/./b" and "a/x/../b" share the entry "a/b", but a relative and an
        // absolute path to one file get separate entries.
        const std::string key = fs::path(sidecar_path).lexically_normal().string();
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(key);
        // Compares for equality, not for newer, so putting an older copy of the file back also
        // causes a new read.
        if (it != entries_.end() && it->second.time == time) return it->second.sidecar;
        auto sidecar = Read(model_path, sidecar_path);
        // Failed reads are stored as well, so the warning is logged once per write time and not on
        // every load of the model.
        entries_[key] = Entry{time, sidecar};
        return sidecar;
    }

private:
    struct Entry {
        fs::file_time_type time;
        std::shared_ptr<const AnimSidecar> sidecar;
    };

    static std::shared_ptr<const AnimSidecar> Read(const std::string& model_path, const std::string& sidecar_path) {
        auto sidecar = std::make_shared<AnimSidecar>();
        std::string error;
        if (ReadAnimSidecar(sidecar_path, *sidecar, &error)) {
            Log(LogLevel::Info, "Animations beside %s: %zu edited clips (%s)", model_path.c_str(), sidecar->clips.size(),
                fs::path(sidecar_path).filename().string().c_str());
        } else {
            Log(LogLevel::Warn, "Animations beside %s: %s (%s)", model_path.c_str(), error.c_str(), sidecar_path.c_str());
            // Drops whatever was filled in before the failure, so callers see no clips rather than
            // half a file.
            sidecar->clips.clear();
        }
        return sidecar;
    }

    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

SidecarCache& Cache() {
    static SidecarCache cache;
    return cache;
}

bool SortsBefore(const ClipEvent& a, const ClipEvent& b) {
    // The name breaks ties because std::sort isn't stable; without it, events at the same time
    // could end up in either order.
    if (a.time != b.time) return a.time < b.time;
    return a.name < b.name;
}

// The last clip of that name from `firstClip` on, or -1.
long FindClip(const Scene& scene, const std::string& name, size_t firstClip) {
    // Counts down with i one past the clip looked at, so the unsigned index never wraps below
    // zero; a `firstClip` at or past the end gives -1.
    for (size_t i = scene.clips.size(); i > firstClip; --i)
        if (scene.clips[i - 1].name == name) return static_cast<long>(i - 1);
    return -1;
}

// The action's own name: what follows a clip name's last "|". Converters name one FBX take
// differently (Blender's importer "Hero|Hero|Walk", Assimp "Hero|Walk"), the action alike.
std::string_view ActionName(std::string_view clip) {
    // The result is a view into the caller's string and lives only as long as it does. A name
    // ending in "|" has an empty action name.
    const size_t bar = clip.rfind('|');
    return bar == std::string_view::npos ? clip : clip.substr(bar + 1);
}

// The one clip from `firstClip` on whose action name is the edited clip's; -1 when none or more
// than one has it.
long FindClipOfAction(const Scene& scene, const std::string& name, size_t firstClip) {
    const std::string_view action = ActionName(name);
    long found = -1;
    for (size_t i = firstClip; i < scene.clips.size(); ++i) {
        if (ActionName(scene.clips[i].name) != action) continue;
        // With two candidates the choice would be a guess, so the edited clip is appended instead
        // of overwriting one of them.
        if (found >= 0) return -1;
        found = static_cast<long>(i);
    }
    return found;
}

// Overwrites a found clip at its index, because playing clips and montages refer to clips by
// index. Appending can move the scene's clips in memory, so pointers to them don't survive this
// call.
void PutClip(Scene& scene, long found, Clip built) {
    if (found < 0) {
        scene.clips.push_back(std::move(built));
        return;
    }
    Clip& clip = scene.clips[static_cast<size_t>(found)];
    clip.name = std::move(built.name);
    clip.duration = built.duration;
    clip.channels = std::move(built.channels);
    clip.root_channel = built.root_channel;
    clip.events = std::move(built.events);
    // Drops the playback layout made from the old keys; the next SamplingKeys call makes it from
    // the new channels.
    clip.KeysChanged();
}

Clip::Channel TrackChannel(const EditTrack& track, entt::entity target, Clip::Path path) {
    Clip::Channel channel;
    channel.target = target;
    channel.path = path;
    channel.step = track.step;
    channel.times = track.times;
    channel.values.reserve(track.keys.size());
    for (const TrackKey& key : track.keys) {
        if (path == Clip::Path::Rotation) {
            glm::vec4 q(key.rotation.x, key.rotation.y, key.rotation.z, key.rotation.w);
            // q and -q are the same rotation. Each key is given the sign nearer to the key stored
            // before it, so neighbouring values can be blended along the short way: (0, 0, 0, 1)
            // followed by (0, 0, 0, -1) has a dot product of -1 and is stored as (0, 0, 0, 1)
            // twice.
            if (!channel.values.empty() && glm::dot(channel.values.back(), q) < 0.0f) q = -q;
            channel.values.push_back(q);
        } else {
            const glm::vec3& v = path == Clip::Path::Translation ? key.translation : key.scale;
            channel.values.emplace_back(v, 0.0f);
        }
    }
    return channel;
}

void AddTrackChannels(const EditTrack& track, entt::entity target, Clip& clip) {
    if (track.has_translation) clip.channels.push_back(TrackChannel(track, target, Clip::Path::Translation));
    if (track.has_rotation) clip.channels.push_back(TrackChannel(track, target, Clip::Path::Rotation));
    if (track.has_scale) clip.channels.push_back(TrackChannel(track, target, Clip::Path::Scale));
}

void KeepRestPose(Scene& scene, entt::entity e) {
    // The first stored rest pose wins. Applying clips again while the entity is in the middle of
    // an animation would otherwise record that passing pose as its rest. The entity must have a
    // Transform, which SceneClipFromEdit checks beforehand.
    if (scene.registry.all_of<RestPose>(e)) return;
    const Transform& t = scene.registry.get<Transform>(e);
    scene.registry.emplace<RestPose>(e, RestPose{t.position, t.rotation, t.scale});
}

int LiveAncestors(const Scene& scene, entt::entity e) {
    int count = 0;
    // The limit ends the walk if the parent links form a loop.
    for (int link = 0; link < kMaxAncestorLinks; ++link) {
        const Parent* parent = scene.registry.try_get<Parent>(e);
        if (!parent || !scene.registry.valid(parent->parent)) break;
        ++count;
        e = parent->parent;
    }
    return count;
}

std::int32_t RootChannel(const Scene& scene, const Clip& clip) {
    std::int32_t root = -1;
    int fewest = INT_MAX;
    for (size_t i = 0; i < clip.channels.size(); ++i) {
        if (clip.channels[i].path != Clip::Path::Translation) continue;
        const int depth = LiveAncestors(scene, clip.channels[i].target);
        // Strictly less, so the earlier channel wins a tie. With hips under 2 ancestors and a hand
        // under 6, the hips' channel is the root; without translation channels the result stays
        // -1.
        if (depth < fewest) {
            fewest = depth;
            root = static_cast<std::int32_t>(i);
        }
    }
    return root;
}

// ---- The editable form of a scene clip ----

struct EntityGroup {
    entt::entity entity;
    std::vector<const Clip::Channel*> channels;
};

// Groups come in the order of each entity's first channel, which becomes the track order. They
// point into `clip.channels`, so the clip must stay unchanged while they are in use.
std::vector<EntityGroup> GroupByEntity(const Clip& clip, const Scene& scene) {
    std::vector<EntityGroup> groups;
    for (const Clip::Channel& channel : clip.channels) {
        // A TrackKey has no place for morph weights; SceneClipFromEdit takes them from the
        // existing clip again.
        if (channel.path == Clip::Path::Weights || !scene.registry.valid(channel.target)) continue;
        auto it = std::find_if(groups.begin(), groups.end(),
                               [&](const EntityGroup& g) { return g.entity == channel.target; });
        if (it == groups.end()) {
            groups.push_back(EntityGroup{channel.target, {}});
            it = groups.end() - 1;
        }
        it->channels.push_back(&channel);
    }
    return groups;
}

TrackKey BasePose(const Scene& scene, entt::entity e) {
    // The rest pose comes first because the Transform may currently hold an animated pose.
    if (const RestPose* rest = scene.registry.try_get<RestPose>(e)) return TrackKey{rest->position, rest->rotation, rest->scale};
    if (const Transform* t = scene.registry.try_get<Transform>(e)) return TrackKey{t->position, t->rotation, t->scale};
    return TrackKey{};
}

std::vector<float> ThinnedTimes(const EntityGroup& group) {
    std::vector<float> all;
    for (const Clip::Channel* channel : group.channels) all.insert(all.end(), channel->times.begin(), channel->times.end());
    std::sort(all.begin(), all.end());
    std::vector<float> kept;
    for (float t : all)
        if (kept.empty() || t - kept.back() >= kThinning) kept.push_back(t);
    return kept;
}

// `key` comes in as the base pose, and only the parts that have a channel are overwritten.
TrackKey SampleGroup(const EntityGroup& group, TrackKey key, float time) {
    for (const Clip::Channel* channel : group.channels) {
        const glm::vec4 v = channel->Sample(time);
        if (channel->path == Clip::Path::Translation) {
            key.translation = glm::vec3(v);
        } else if (channel->path == Clip::Path::Rotation) {
            // Sampling can give a quaternion that isn't of unit length, since nearly equal keys
            // are lerped, or all zeros for a channel without keys. The first is normalised here
            // and the second becomes the identity. glm's constructor takes w first.
            const float length = glm::length(v);
            key.rotation = length > 0.0f ? glm::quat(v.w / length, v.x / length, v.y / length, v.z / length)
                                         : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
        } else {
            key.scale = glm::vec3(v);
        }
    }
    return key;
}

bool TrackFromGroup(const EntityGroup& group, const Scene& scene, EditTrack& track) {
    const NameComponent* name = scene.registry.try_get<NameComponent>(group.entity);
    if (!name || name->name.empty()) return false;
    track.node = name->name;
    track.step = true;
    track.has_translation = track.has_rotation = track.has_scale = false;
    for (const Clip::Channel* channel : group.channels) {
        // One flag serves the whole track, so it steps only if every channel does; a stepped
        // rotation beside a smooth translation becomes interpolated between the merged keys.
        track.step = track.step && channel->step;
        if (channel->path == Clip::Path::Translation) track.has_translation = true;
        else if (channel->path == Clip::Path::Rotation) track.has_rotation = true;
        else track.has_scale = true;
    }
    const TrackKey base = BasePose(scene, group.entity);
    for (float time : ThinnedTimes(group)) {
        track.times.push_back(time);
        track.keys.push_back(SampleGroup(group, base, time));
    }
    // Channels without keys yield no times, and a track without keys is left out.
    return !track.keys.empty();
}

} // namespace

size_t ApplyAnimSidecar(Scene& scene, const std::string& model_path, size_t firstClip, const NodeEntityFn& lookup) {
    if (model_path.empty()) return 0;
    const std::string sidecar_path = AnimSidecarPath(model_path);
    std::error_code ec;
    if (!fs::is_regular_file(sidecar_path, ec)) return 0;
    fs::file_time_type time = fs::last_write_time(sidecar_path, ec);
    // An unreadable write time becomes one fixed value, so repeated failures still find the same
    // cache entry.
    if (ec) time = fs::file_time_type::min();
    const std::shared_ptr<const AnimSidecar> sidecar = Cache().Get(model_path, sidecar_path, time);
    size_t applied = 0;
    // The search runs on the scene's current clips, so a later edited clip can also match one
    // appended earlier in this loop.
    for (const EditClip& edit : sidecar->clips) {
        long found = FindClip(scene, edit.name, firstClip);
        // Saved where another converter named the clip: the model's clip of the same action takes
        // the keys and keeps its own name, the one the game's scripts play here.
        const bool same_action = found < 0 && (found = FindClipOfAction(scene, edit.name, firstClip)) >= 0;
        Clip built = SceneClipFromEdit(edit, scene, lookup, found >= 0 ? &scene.clips[static_cast<size_t>(found)] : nullptr);
        // None of the tracks found its entity and there are no morph channels to carry over, so
        // the scene's clip stays as it is and isn't counted.
        if (built.channels.empty()) continue;
        if (same_action) built.name = scene.clips[static_cast<size_t>(found)].name;
        PutClip(scene, found, std::move(built));
        ++applied;
    }
    return applied;
}

Clip SceneClipFromEdit(const EditClip& edit, Scene& scene, const NodeEntityFn& lookup, const Clip* existing) {
    Clip clip;
    clip.name = edit.name;
    clip.duration = edit.duration;
    for (const EditTrack& track : edit.tracks) {
        if (track.keys.empty()) continue;
        const entt::entity e = lookup ? lookup(track.node) : entt::entity(entt::null);
        // A track whose node is missing here is skipped alone; the clip's other tracks still
        // apply.
        if (e == entt::null || !scene.registry.valid(e) || !scene.registry.all_of<Transform>(e)) continue;
        AddTrackChannels(track, e, clip);
        KeepRestPose(scene, e);
    }
    if (existing)
        for (const Clip::Channel& channel : existing->channels)
            if (channel.path == Clip::Path::Weights) clip.channels.push_back(channel);
    // Needs the finished channel list, because the result is an index into it.
    clip.root_channel = RootChannel(scene, clip);
    // An edited clip that has its own but empty event list removes the model's events; without
    // `has_events` the model's events stay.
    clip.events = edit.has_events || !existing ? edit.events : existing->events;
    std::sort(clip.events.begin(), clip.events.end(), SortsBefore);
    return clip;
}

EditClip EditClipFromScene(const Clip& clip, const Scene& scene) {
    EditClip edit;
    edit.name = clip.name;
    // A clip without a length gets one second, the default of a new EditClip.
    edit.duration = clip.duration > 0.0f ? clip.duration : 1.0f;
    edit.loop = true;
    edit.events = clip.events;
    // False for a clip without events, so applying the edit later falls back to the events of the
    // clip it replaces.
    edit.has_events = !clip.events.empty();
    for (const EntityGroup& group : GroupByEntity(clip, scene)) {
        EditTrack track;
        if (TrackFromGroup(group, scene, track)) edit.tracks.push_back(std::move(track));
    }
    return edit;
}

} // namespace kx
