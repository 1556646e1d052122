/*
 * Reads and writes a JSON file of animation clips that sits beside a model, and edits and samples
 * the keys of their tracks. Reading goes from the file's bytes through a tolerant parse to
 * ClipFromJson, which skips malformed tracks and events instead of refusing the clip. Writing
 * builds the whole document in memory, puts it in a part file and renames that over the target. A
 * track keeps its times and keys in two parallel arrays with the times ascending; searching,
 * sampling and the default duration rely on the key methods keeping them so.
 */
#include "scene/AnimSidecar.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/Rotations.h"
#include "scene/GltfAnimations.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace kx {

namespace {

constexpr std::uintmax_t kMaxSidecarBytes = 64ull * 1024 * 1024;
constexpr float kReadEpsilon = 1e-6f;
constexpr float kShortestDuration = 1.0f / 30.0f;

bool SortsBefore(const ClipEvent& a, const ClipEvent& b) {
    if (a.time != b.time) return a.time < b.time;
    return a.name < b.name;
}

// ---- Reading ----

bool IsFiniteNumber(const json& v) { return v.is_number() && std::isfinite(v.get<double>()); }

bool ReadVector(const json& v, glm::vec3& out) {
    if (!v.is_array() || v.size() < 3) return false;
    for (size_t i = 0; i < 3; ++i)
        if (!IsFiniteNumber(v[i])) return false;
    out = glm::vec3(v[0].get<float>(), v[1].get<float>(), v[2].get<float>());
    return true;
}

bool ReadQuaternion(const json& v, glm::quat& out) {
    if (!v.is_array() || v.size() < 4) return false;
    for (size_t i = 0; i < 4; ++i)
        if (!IsFiniteNumber(v[i])) return false;
    // The file stores x, y, z, w, while glm's constructor takes w first.
    const glm::quat q(v[3].get<float>(), v[0].get<float>(), v[1].get<float>(), v[2].get<float>());
    const float length = glm::length(q);
    if (!(length >= 1e-6f)) return false;
    out = q / length;
    return true;
}

bool SameLengthArray(const json& track, const char* key, size_t count) {
    auto it = track.find(key);
    return it != track.end() && it->is_array() && it->size() == count;
}

// The index counts the file's arrays, not the keys stored so far. A malformed element leaves that
// part at TrackKey's default, and the key is still made with its other parts.
TrackKey ReadKey(const json& track, const EditTrack& t, size_t index) {
    TrackKey key;
    if (t.has_translation) ReadVector(track["t"][index], key.translation);
    if (t.has_rotation) ReadQuaternion(track["r"][index], key.rotation);
    if (t.has_scale) ReadVector(track["s"][index], key.scale);
    return key;
}

// A track object; false when it is skipped or ends without keys or parts.
bool TrackFromJson(const json& value, EditTrack& track) {
    if (!value.is_object()) return false;
    auto node = value.find("node");
    auto times = value.find("times");
    if (node == value.end() || !node->is_string() || times == value.end()) return false;
    track.node = node->get<std::string>();
    auto interpolation = value.find("interpolation");
    track.step = interpolation != value.end() && interpolation->is_string() && *interpolation == "step";
    if (!times->is_array()) return false;
    // Set before the loop because ReadKey indexes the arrays these flags vouch for. A channel
    // whose element count differs from that of times is left out whole.
    track.has_translation = SameLengthArray(value, "t", times->size());
    track.has_rotation = SameLengthArray(value, "r", times->size());
    track.has_scale = SameLengthArray(value, "s", times->size());
    for (size_t i = 0; i < times->size(); ++i) {
        // Skipping a bad time still advances i, so the channels stay aligned: times [0, null, 1]
        // give two keys, the second from element 2.
        if (!IsFiniteNumber((*times)[i])) continue;
        // The times may come in any order, as SetKey sorts them in. Of times within kReadEpsilon
        // the later element wins: [1, 0, 1] gives keys at 0 and 1, the latter from element 2.
        track.SetKey((*times)[i].get<float>(), ReadKey(value, track, i), kReadEpsilon);
    }
    return !track.keys.empty() && (track.has_translation || track.has_rotation || track.has_scale);
}

void ReadTracks(const json& value, EditClip& clip) {
    auto tracks = value.find("tracks");
    if (tracks == value.end() || !tracks->is_array()) return;
    for (const json& element : *tracks) {
        EditTrack track;
        if (TrackFromJson(element, track)) clip.tracks.push_back(std::move(track));
    }
}

float LatestKeyTime(const EditClip& clip) {
    float latest = 0.0f;
    for (const EditTrack& track : clip.tracks) latest = std::max(latest, track.times.back());
    return latest;
}

void ReadDuration(const json& value, EditClip& clip) {
    const float latest = LatestKeyTime(clip);
    auto duration = value.find("duration");
    clip.duration = duration != value.end() && IsFiniteNumber(*duration) ? duration->get<float>() : latest;
    // The fallback needs the tracks read already. A duration of -1 with the last key at 2 becomes
    // 2, and with the last key at 0.01 it becomes 1/30. A positive duration shorter than the last
    // key is kept.
    if (!(clip.duration > 0.0f)) clip.duration = std::max(kShortestDuration, latest);
}

void ReadEvents(const json& value, EditClip& clip) {
    auto events = value.find("events");
    if (events == value.end() || !events->is_array()) return;
    // Set even for an empty list, so that ClipToJson writes the empty list back rather than
    // dropping it.
    clip.has_events = true;
    for (const json& entry : *events) {
        // The cap counts accepted entries and applies before the sort, so what is cut goes by
        // place in the file, not by time.
        if (clip.events.size() >= kMaxClipEvents) break;
        if (!entry.is_array() || entry.size() != 2 || !IsFiniteNumber(entry[0]) || !entry[1].is_string()) continue;
        clip.events.push_back(ClipEvent{entry[0].get<float>(), entry[1].get<std::string>()});
    }
    std::sort(clip.events.begin(), clip.events.end(), SortsBefore);
}

// The whole file, or false when it can't be opened or is too large for a sidecar.
bool ReadFileBytes(const std::string& path, std::string& bytes, std::string& error) {
    // The size is asked first to refuse a huge file without reading it. If asking fails, the open
    // below decides, and the count after reading catches a file whose size wasn't known.
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (!ec && size > kMaxSidecarBytes) {
        error = "it is larger than 64 MiB";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "couldn't open it";
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (bytes.size() > kMaxSidecarBytes) {
        error = "it is larger than 64 MiB";
        return false;
    }
    return true;
}

// The end of the number token starting at `i` (JSON's grammar, leniently).
size_t NumberEnd(const std::string& text, size_t i) {
    size_t j = i;
    if (j < text.size() && text[j] == '-') ++j;
    while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == '.' || text[j] == 'e' ||
                               text[j] == 'E' || ((text[j] == '+' || text[j] == '-') && (text[j - 1] == 'e' || text[j - 1] == 'E'))))
        ++j;
    return j;
}

bool Overflows(const std::string& token) {
    const bool exponent = token.find_first_of("eE") != std::string::npos;
    // The largest double has 309 digits before the point, so a shorter token without an exponent
    // can't overflow and skips strtod.
    if (!exponent && token.size() < 309) return false;
    return !std::isfinite(std::strtod(token.c_str(), nullptr));
}

// The text with every number too large for a double (1e400) written as null, which the reader
// then skips like any other entry that isn't a number. False when there was none.
bool NullOverflowingNumbers(std::string& text) {
    std::string out;
    out.reserve(text.size());
    bool inString = false, changed = false;
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (inString) {
            out += c;
            // An escaped character is copied along with its backslash, so an escaped quote doesn't
            // end the string and digits inside names stay as they are.
            if (c == '\\' && i + 1 < text.size()) out += text[++i];
            else if (c == '"') inString = false;
            ++i;
        } else if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
            const size_t end = NumberEnd(text, i);
            const std::string token = text.substr(i, end - i);
            const bool overflow = Overflows(token);
            out += overflow ? "null" : token;
            changed = changed || overflow;
            i = end;
        } else {
            inString = c == '"';
            out += c;
            ++i;
        }
    }
    if (changed) text.swap(out);
    return changed;
}

// The library refuses a whole document over one number too large for a double. The rewrite is a
// second try after a failed parse, so a well-formed file is parsed once and not scanned.
json ParseQuietly(const std::string& bytes) {
    try {
        json doc = json::parse(bytes, nullptr, false);
        if (!doc.is_discarded()) return doc;
        std::string nulled = bytes;
        if (!NullOverflowingNumbers(nulled)) return doc;
        return json::parse(nulled, nullptr, false);
    } catch (const std::exception&) {
        return json::value_t::discarded;
    }
}

void SetError(std::string* error, const std::string& text) {
    if (error) *error = text;
}

// ---- Writing ----

// The value rounded to six decimals, halves away from zero.
double Round6(double v) { return std::round(v * 1000000.0) / 1000000.0; }

json VectorJson(const glm::vec3& v) { return json::array({Round6(v.x), Round6(v.y), Round6(v.z)}); }
// Keeps the x, y, z, w order ReadQuaternion expects. Rounding can leave the length slightly off 1,
// which the reader's normalising makes good.
json QuaternionJson(const glm::quat& q) { return json::array({Round6(q.x), Round6(q.y), Round6(q.z), Round6(q.w)}); }

json TrackToJson(const EditTrack& track) {
    json out = json::object();
    out["node"] = track.node;
    out["interpolation"] = track.step ? "step" : "linear";
    json times = json::array(), t = json::array(), r = json::array(), s = json::array();
    for (size_t i = 0; i < track.keys.size(); ++i) {
        times.push_back(Round6(track.times[i]));
        t.push_back(VectorJson(track.keys[i].translation));
        r.push_back(QuaternionJson(track.keys[i].rotation));
        s.push_back(VectorJson(track.keys[i].scale));
    }
    out["times"] = std::move(times);
    // Each channel got one element per key, so its length matches times, as SameLengthArray
    // demands when the file is read back.
    if (track.has_translation) out["t"] = std::move(t);
    if (track.has_rotation) out["r"] = std::move(r);
    if (track.has_scale) out["s"] = std::move(s);
    return out;
}

bool WritePartFile(const std::string& part, const std::string& text) {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the buffered bytes, so the stream is tested afterwards: a full disk may show
    // up only here.
    out.close();
    return static_cast<bool>(out);
}

// Moves the part file over the target; a target that is a regular file may be deleted for a
// second try, a folder never is.
bool ReplaceWithPart(const std::string& part, const std::string& target, std::string& reason) {
    std::error_code ec;
    fs::rename(part, target, ec);
    if (!ec) return true;
    std::error_code status;
    if (fs::is_regular_file(fs::symlink_status(target, status))) {
        std::error_code removed;
        fs::remove(target, removed);
        ec.clear();
        fs::rename(part, target, ec);
        if (!ec) return true;
    }
    reason = ec.message();
    return false;
}

} // namespace

// ---- Key operations ----

int EditTrack::FindKey(float time, float epsilon) const {
    // The times are ascending: only the keys around [time - epsilon, time + epsilon] can be
    // near enough (one more on each side against rounding), still tested in index order.
    const size_t first = static_cast<size_t>(std::lower_bound(times.begin(), times.end(), time - epsilon) - times.begin());
    const size_t last = static_cast<size_t>(std::upper_bound(times.begin(), times.end(), time + epsilon) - times.begin());
    int best = -1;
    float bestDistance = 0.0f;
    for (size_t i = first > 0 ? first - 1 : 0; i < std::min(times.size(), last + 1); ++i) {
        const float distance = std::fabs(times[i] - time);
        if (distance > epsilon) continue;
        // The <= gives a tie to the later key: with times 1.0 and 1.5, time 1.25 and epsilon 0.25,
        // both are 0.25 away and index 1 is returned.
        if (best < 0 || distance <= bestDistance) {
            best = static_cast<int>(i);
            bestDistance = distance;
        }
    }
    return best;
}

void EditTrack::SetKey(float time, const TrackKey& key, float epsilon) {
    const int found = FindKey(time, epsilon);
    if (found >= 0) {
        // The stored time stays: with epsilon 0.1, a key set at 1.05 replaces the one at 1.0 and
        // remains at 1.0.
        keys[static_cast<size_t>(found)] = key;
        return;
    }
    const auto at = std::upper_bound(times.begin(), times.end(), time);
    // Taken before the insert, which invalidates the iterator. The same index keeps keys parallel
    // to times.
    const auto index = at - times.begin();
    times.insert(at, time);
    keys.insert(keys.begin() + index, key);
}

void EditTrack::RemoveKey(int index) {
    if (index < 0 || static_cast<size_t>(index) >= times.size()) return;
    times.erase(times.begin() + index);
    keys.erase(keys.begin() + index);
}

TrackKey EditTrack::Sample(float time) const {
    if (keys.empty()) return TrackKey{};
    // Written so that a time that isn't a number gives the first key, never a read past the end.
    if (!(time > times.front())) return keys.front();
    if (time >= times.back()) return keys.back();
    // The returns above leave time inside the range, so b is at least 1 and at most the last
    // index, and a is valid. With times 1, 2, 4 and time 2.5, b is 2, a is 1 and f is 0.25.
    const size_t b = static_cast<size_t>(std::upper_bound(times.begin(), times.end(), time) - times.begin());
    const size_t a = b - 1;
    if (step) return keys[a];
    const float f = (time - times[a]) / std::max(1e-6f, times[b] - times[a]);
    TrackKey out;
    out.translation = (1.0f - f) * keys[a].translation + f * keys[b].translation;
    out.scale = (1.0f - f) * keys[a].scale + f * keys[b].scale;
    out.rotation = SlerpShorterNormalised(keys[a].rotation, keys[b].rotation, f);
    return out;
}

// Gives the first track of that name. The pointer leads into the tracks vector, so adding or
// removing tracks can invalidate it.
EditTrack* EditClip::FindTrack(std::string_view nodeName) {
    for (EditTrack& track : tracks)
        if (track.node == nodeName) return &track;
    return nullptr;
}

const EditTrack* EditClip::FindTrack(std::string_view nodeName) const {
    return const_cast<EditClip*>(this)->FindTrack(nodeName);
}

// ---- The file ----

std::string AnimSidecarPath(const std::string& model_path) {
    const fs::path model(model_path);
    // "models/fox.glb" gives "models/fox.anims.json". The extension is dropped, so a fox.gltf in
    // the same folder shares that file.
    return (model.parent_path() / (model.stem().string() + ".anims.json")).string();
}

bool ClipFromJson(const json& value, EditClip& clip) {
    if (!value.is_object()) return false;
    auto name = value.find("name");
    if (name == value.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) return false;
    // Reset only after the name has passed, so a rejected value leaves clip alone. The tracks must
    // be read before the duration, which may fall back to their latest key.
    clip = EditClip{};
    clip.name = name->get<std::string>();
    auto loop = value.find("loop");
    clip.loop = loop == value.end() || !loop->is_boolean() || loop->get<bool>();
    ReadTracks(value, clip);
    ReadDuration(value, clip);
    ReadEvents(value, clip);
    return true;
}

bool ReadAnimSidecar(const std::string& path, AnimSidecar& sidecar, std::string* error) {
    sidecar = AnimSidecar{};
    std::string bytes, reason;
    if (!ReadFileBytes(path, bytes, reason)) {
        SetError(error, reason);
        return false;
    }
    json doc = ParseQuietly(bytes);
    // A failed parse gives a discarded value, which isn't an object and so ends here too. The
    // marker's presence is tested, not its value.
    if (!doc.is_object() || !doc.contains("quillmoor_anims")) {
        SetError(error, "it isn't a Quillmoor animations file");
        return false;
    }
    // Kept as raw JSON, which WriteAnimSidecar puts back without the rounding that clips get.
    if (doc.contains("rest") && doc["rest"].is_object()) sidecar.rest = std::make_shared<json>(std::move(doc["rest"]));
    if (doc.contains("clips") && doc["clips"].is_array()) {
        for (const json& element : doc["clips"]) {
            EditClip clip;
            if (ClipFromJson(element, clip)) sidecar.clips.push_back(std::move(clip));
        }
    }
    return true;
}

json ClipToJson(const EditClip& clip) {
    json out = json::object();
    out["name"] = clip.name;
    out["duration"] = Round6(clip.duration);
    out["loop"] = clip.loop;
    json tracks = json::array();
    for (const EditTrack& track : clip.tracks)
        if (!track.keys.empty()) tracks.push_back(TrackToJson(track));
    out["tracks"] = std::move(tracks);
    if (clip.has_events) {
        json events = json::array();
        for (const ClipEvent& event : clip.events) events.push_back(json::array({Round6(event.time), event.name}));
        out["events"] = std::move(events);
    }
    return out;
}

bool WriteAnimSidecar(const std::string& path, const AnimSidecar& sidecar, std::string* error) {
    json doc = json::object();
    doc["quillmoor_anims"] = 1;
    doc["rest"] = sidecar.rest ? *sidecar.rest : json(nullptr);
    json clips = json::array();
    for (const EditClip& clip : sidecar.clips) clips.push_back(ClipToJson(clip));
    doc["clips"] = std::move(clips);
    // With the replace handler, bytes in a name that aren't valid UTF-8 become replacement
    // characters, where the default handler would throw.
    const std::string text = doc.dump(1, ' ', false, json::error_handler_t::replace);
    // The part lies in the target's own folder, so the rename needn't cross file systems, and the
    // target keeps its old content until the new text is fully written.
    const std::string part = path + ".part";
    if (!WritePartFile(part, text)) {
        SetError(error, "couldn't write " + part);
        return false;
    }
    std::string reason;
    if (!ReplaceWithPart(part, path, reason)) {
        SetError(error, "couldn't replace " + path + ": " + reason);
        return false;
    }
    return true;
}

} // namespace kx
