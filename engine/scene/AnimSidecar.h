#pragma once
// Edited clips saved beside a model by the model viewer's clip editor (hero.anims.json beside
// hero.glb): the editable clip records, their key operations, the file's reader and writer, and
// the moves between these records and the scene's clips.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>
#include <nlohmann/json_fwd.hpp>

#include "scene/AnimationClip.h"
#include "scene/Entity.h"

namespace kx {

class Scene;

using ClipEvent = Clip::Event;

// A node's full local pose at one key; all three parts are kept whatever the track's flags use.
struct TrackKey {
    glm::vec3 translation{0.0f, 0.0f, 0.0f};
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};  // (x, y, z, w) = (0, 0, 0, 1)
    glm::vec3 scale{1.0f, 1.0f, 1.0f};
};

// The keys of one node. `times` is ascending and as long as `keys`; every operation keeps it so.
struct EditTrack {
    std::string node;
    bool step = false;
    bool has_translation = true;
    bool has_rotation = true;
    bool has_scale = false;
    std::vector<float> times;
    std::vector<TrackKey> keys;

    // Replaces the pose of the nearest key within `epsilon` (the later one on a tie), keeping its
    // time; otherwise inserts the key before the first later time.
    void SetKey(float time, const TrackKey& key, float epsilon);
    // Does nothing for an index out of range.
    void RemoveKey(int index);
    // The nearest key within `epsilon` (the later one on a tie), or -1.
    int FindKey(float time, float epsilon) const;
    // The pose at `time`: clamped to the end keys, held for step, else lerped and slerped.
    TrackKey Sample(float time) const;
};

struct EditClip {
    std::string name;
    float duration = 1.0f;
    bool loop = true;
    std::vector<EditTrack> tracks;
    std::vector<ClipEvent> events;  // sorted by time, then name
    bool has_events = false;         // the clip carries its own events (maybe none)

    // The first track of exactly that node name, or null.
    EditTrack* FindTrack(std::string_view nodeName);
    const EditTrack* FindTrack(std::string_view nodeName) const;
};

// The content of one sidecar file. `rest` is the clip editor's stored rest pose, kept and written
// back as it stands (null pointer: none).
struct AnimSidecar {
    std::vector<EditClip> clips;
    std::shared_ptr<nlohmann::json> rest;
};

// hero.glb -> hero.anims.json in the same folder (the stem loses only its last extension).
std::string AnimSidecarPath(const std::string& model_path);
// Fills `sidecar` from the file; on failure false with "couldn't open it", "it is larger than
// 64 MiB" or "it isn't a Quillmoor animations file" in `error` (when given).
bool ReadAnimSidecar(const std::string& path, AnimSidecar& sidecar, std::string* error = nullptr);
// Writes through "<path>.part" and a rename; on failure false with "couldn't write <part>" or
// "couldn't replace <path>: <reason>".
bool WriteAnimSidecar(const std::string& path, const AnimSidecar& sidecar, std::string* error = nullptr);
// One clip object of the file; false when it isn't a usable clip (no name).
bool ClipFromJson(const nlohmann::json& value, EditClip& clip);
nlohmann::json ClipToJson(const EditClip& clip);

// The scene entity a node name stands for; the null entity for a name it doesn't know.
using NodeEntityFn = std::function<entt::entity(std::string_view name)>;

// Puts the clips of the sidecar beside `model_path` over the scene's clips from `firstClip` on:
// a clip of the same name is replaced in place (else the one clip of the same action, the name's
// part after its last "|", keeping its own name), others are appended. The file is read once per
// write time for the whole process. Returns the number of clips applied.
size_t ApplyAnimSidecar(Scene& scene, const std::string& model_path, size_t firstClip, const NodeEntityFn& lookup);
// The scene clip of an edited clip; entities it animates get a RestPose when they have none.
// `existing` (the model's clip of that name, or null) gives the morph channels and, without
// events of the edited clip's own, the events.
Clip SceneClipFromEdit(const EditClip& edit, Scene& scene, const NodeEntityFn& lookup, const Clip* existing);
// The editable form of a scene clip: one track per named entity it animates.
EditClip EditClipFromScene(const Clip& clip, const Scene& scene);

} // namespace kx
