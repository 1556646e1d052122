// A copy of a model's .glb with edited clips as glTF animations. The JSON chunk is parsed and
// written back, the binary chunk kept byte for byte with the new keys appended, so everything the
// export doesn't replace comes out as it went in.
#include "devtools/ClipExport.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <unordered_map>
#include <utility>

#include "base/Files.h"
#include "base/Log.h"
#include "scene/GltfAnimations.h"
#include "scene/GltfParse.h"
#include "scene/Utf8Path.h"

namespace kx {

namespace fs = std::filesystem;
using nlohmann::json;

static_assert(std::endian::native == std::endian::little, "the binary chunk is written as the host's floats");

namespace {

constexpr uint32_t kGlbMagic = 0x46546C67u;   // "glTF"
constexpr uint32_t kJsonChunk = 0x4E4F534Au;  // "JSON"
constexpr uint32_t kBinChunk = 0x004E4942u;   // "BIN\0"
constexpr size_t kGlbHeaderBytes = 12;
constexpr size_t kChunkHeaderBytes = 8;
constexpr int kFloatComponent = 5126;

uint32_t ReadU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void PutU32(std::string& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFFu));
}

// The same file on disk, by identity: a path that doesn't exist yet is never the model.
bool SameFile(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    const bool same = fs::equivalent(a, b, ec);
    return !ec && same;
}

// The temporary name the atomic replace writes first (ReplaceFileAtomically's "<path>.tmp").
fs::path TemporaryOf(const fs::path& out) {
    fs::path temp = out;
    temp += ".tmp";
    return temp;
}

bool Refuse(std::string* error, const std::string& why) {
    if (error) *error = why;
    return false;
}

// What the loader's animation budget counts for one channel: its keys and four numbers a key
// (its keys and the weights of every key for a morph channel).
size_t ChannelCost(const json& doc, const json& animation, const json& channel) {
    const json& accessors = doc["accessors"];
    const auto count = [&](const json& index) -> size_t {
        if (!index.is_number_unsigned() || index.get<size_t>() >= accessors.size()) return 0;
        const json& accessor = accessors[index.get<size_t>()];
        const auto c = accessor.is_object() ? accessor.find("count") : accessor.end();
        return c != accessor.end() && c->is_number_unsigned() ? c->get<size_t>() : 0;
    };
    const auto samplers = animation.find("samplers");
    const auto sampler = channel.find("sampler");
    if (samplers == animation.end() || !samplers->is_array() || sampler == channel.end() ||
        !sampler->is_number_unsigned() || sampler->get<size_t>() >= samplers->size())
        return 0;
    const json& s = (*samplers)[sampler->get<size_t>()];
    if (!s.is_object()) return 0;
    const size_t keys = count(s.value("input", json()));
    const auto target = channel.find("target");
    const bool weights = target != channel.end() && target->is_object() && target->value("path", "") == "weights";
    return keys + (weights ? count(s.value("output", json())) : keys * 4);
}

bool KeysAreFinite(const EditTrack& track) {
    for (size_t i = 0; i < track.keys.size(); ++i) {
        const TrackKey& k = track.keys[i];
        const float values[] = {track.times[i], k.translation.x, k.translation.y, k.translation.z, k.rotation.x,
                                k.rotation.y, k.rotation.z, k.rotation.w, k.scale.x, k.scale.y, k.scale.z};
        for (float v : values)
            if (!std::isfinite(v)) return false;
    }
    return true;
}

// The export's working state: the document, the binary chunk and the nodes by name.
class GlbClipExport {
public:
    enum class Path { Translation, Rotation, Scale };

    bool Read(const fs::path& source, std::string& why);
    bool PrepareDocument(std::string& why);
    // Room for the keys of every clip, so the binary data grows once.
    void ReserveFor(const std::vector<EditClip>& clips);
    // Step 9 for one clip: true when it added an animation; `why` set when it can't be exported.
    bool AddClip(const EditClip& clip, std::string& why);
    // Steps 10 to 12 and the loader's limits: the whole file's bytes, or empty with `why`.
    std::string Finish(std::string& why);

    uint64_t size_cap = kMaxGltfFileBytes;

private:
    void WalkChunks(const std::vector<uint8_t>& bytes);
    void MapNodes();
    void RemoveAnimationsNamed(const std::string& name);
    int AddFloatAccessor(const float* floats, size_t count, int components, const char* type, bool withMinMax);
    void AddAnimationChannel(const EditTrack& track, int times, int node, Path path, std::string& samplers,
                             int& samplerCount, std::string& channels);
    bool AnimationsWithinBudget(std::string& why) const;
    std::string DocumentText() const;
    std::string ArrayText(const json& elements, const std::string& added) const;

    // An animation made by this export, as the text it is written as.
    struct AddedAnimation {
        std::string name;
        std::string text;
        size_t cost = 0;   // what the loader's animation budget counts for it
    };

    json doc_;   // the model's own document
    std::vector<uint8_t> bin_;
    std::unordered_map<std::string, int> nodes_;
    std::vector<float> scratch_;   // one channel's values on their way into the binary data
    // What the export adds after the model's own buffer views, accessors and animations, written
    // as JSON text as it goes: thousands of small objects cost the JSON library far more to hold.
    size_t firstView_ = 0, firstAccessor_ = 0;
    int viewCount_ = 0, accessorCount_ = 0;
    std::string viewsText_, accessorsText_;
    std::vector<AddedAnimation> added_;
};

bool GlbClipExport::Read(const fs::path& source, std::string& why) {
    std::vector<uint8_t> bytes;
    const std::string notGlb = Utf8FromPath(source.filename()) + " isn't a binary glTF (.glb) file";
    // A file the loader wouldn't read either counts as unreadable.
    if (ReadWholeFileChecked(source, bytes, kMaxGltfFileBytes) != FileReadError::Ok) bytes.clear();
    if (bytes.size() < 20 || ReadU32(bytes.data()) != kGlbMagic || ReadU32(bytes.data() + 4) != 2) {
        why = notGlb;
        return false;
    }
    WalkChunks(bytes);
    if (!doc_.is_object()) {
        why = "couldn't read its glTF";
        return false;
    }
    return true;
}

// The chunks from offset 12: the last JSON chunk that parses is the document (one that doesn't
// parse leaves none), the first BIN chunk with data the binary data.
void GlbClipExport::WalkChunks(const std::vector<uint8_t>& bytes) {
    bool haveBin = false;
    size_t at = kGlbHeaderBytes;
    while (bytes.size() - at >= kChunkHeaderBytes) {
        const size_t length = ReadU32(bytes.data() + at);
        const uint32_t type = ReadU32(bytes.data() + at + 4);
        const size_t data = at + kChunkHeaderBytes;
        if (length > bytes.size() - data) break;
        if (type == kJsonChunk) {
            std::string why;
            const std::string_view text(reinterpret_cast<const char*>(bytes.data() + data), length);
            doc_ = GltfJsonWithinLimits(text, why) ? json::parse(text, nullptr, false) : json();
            if (doc_.is_discarded()) doc_ = json();
        } else if (type == kBinChunk && !haveBin && length > 0) {
            bin_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(data), bytes.begin() + static_cast<std::ptrdiff_t>(data + length));
            haveBin = true;
        }
        at = data + length;
    }
}

bool GlbClipExport::PrepareDocument(std::string& why) {
    json& buffers = doc_["buffers"];
    if (!buffers.is_array() || buffers.empty()) {
        buffers = json::array({json{{"byteLength", 0}}});
    } else if (!buffers[0].is_object()) {
        buffers[0] = json{{"byteLength", 0}};
    } else if (buffers[0].contains("uri")) {
        why = "its first buffer is a separate file (only a self-contained .glb can be exported)";
        return false;
    }
    for (const char* list : {"bufferViews", "accessors", "animations"})
        if (!doc_[list].is_array()) doc_[list] = json::array();
    MapNodes();
    bin_.resize((bin_.size() + 3) & ~size_t(3), 0);
    firstView_ = doc_["bufferViews"].size();
    firstAccessor_ = doc_["accessors"].size();
    return true;
}

void GlbClipExport::MapNodes() {
    const auto nodes = doc_.find("nodes");
    if (nodes == doc_.end() || !nodes->is_array()) return;
    for (size_t i = 0; i < nodes->size(); ++i) {
        const json& node = (*nodes)[i];
        if (!node.is_object()) continue;
        const auto name = node.find("name");
        if (name != node.end() && name->is_string()) nodes_.emplace(name->get<std::string>(), static_cast<int>(i));
    }
}

void GlbClipExport::ReserveFor(const std::vector<EditClip>& clips) {
    size_t floats = 0;
    for (const EditClip& clip : clips)
        for (const EditTrack& track : clip.tracks)
            floats += track.times.size() + track.keys.size() * (3u * track.has_translation + 4u * track.has_rotation + 3u * track.has_scale);
    bin_.reserve(bin_.size() + floats * sizeof(float));
}

// Animations that aren't objects have no name, so they stay as they are.
void GlbClipExport::RemoveAnimationsNamed(const std::string& name) {
    json& animations = doc_["animations"];
    for (size_t i = animations.size(); i-- > 0;) {
        const json& animation = animations[i];
        if (!animation.is_object()) continue;
        const auto found = animation.find("name");
        if (found != animation.end() && found->is_string() && found->get_ref<const std::string&>() == name)
            animations.erase(i);
    }
    std::erase_if(added_, [&](const AddedAnimation& animation) { return animation.name == name; });
}

int GlbClipExport::AddFloatAccessor(const float* floats, size_t count, int components, const char* type, bool withMinMax) {
    const size_t offset = bin_.size();
    const size_t length = count * sizeof(float);
    bin_.resize(offset + length);
    if (length > 0) std::memcpy(bin_.data() + offset, floats, length);
    const size_t view = firstView_ + static_cast<size_t>(viewCount_++);
    if (!viewsText_.empty()) viewsText_ += ',';
    viewsText_ += "{\"buffer\":0,\"byteLength\":" + std::to_string(length) + ",\"byteOffset\":" + std::to_string(offset) + "}";
    if (!accessorsText_.empty()) accessorsText_ += ',';
    accessorsText_ += "{\"bufferView\":" + std::to_string(view) + ",\"componentType\":" + std::to_string(kFloatComponent) +
                      ",\"count\":" + std::to_string(count / static_cast<size_t>(components)) + ",";
    if (withMinMax && count > 0) {
        const auto [low, high] = std::minmax_element(floats, floats + count);
        accessorsText_ += "\"max\":[" + json(*high).dump() + "],\"min\":[" + json(*low).dump() + "],";
    }
    accessorsText_ += std::string("\"type\":\"") + type + "\"}";
    return static_cast<int>(firstAccessor_) + accessorCount_++;
}

// The value accessor, the sampler and the channel of one path of a track.
void GlbClipExport::AddAnimationChannel(const EditTrack& track, int times, int node, Path path, std::string& samplers,
                                        int& samplerCount, std::string& channels) {
    const int components = path == Path::Rotation ? 4 : 3;
    std::vector<float>& values = scratch_;
    values.resize(track.keys.size() * static_cast<size_t>(components));
    float* out = values.data();
    for (const TrackKey& key : track.keys) {
        if (path == Path::Rotation) {
            *out++ = key.rotation.x;
            *out++ = key.rotation.y;
            *out++ = key.rotation.z;
            *out++ = key.rotation.w;
        } else {
            const glm::vec3& v = path == Path::Translation ? key.translation : key.scale;
            *out++ = v.x;
            *out++ = v.y;
            *out++ = v.z;
        }
    }
    const int output = AddFloatAccessor(values.data(), values.size(), components, components == 4 ? "VEC4" : "VEC3", false);
    const char* name = path == Path::Translation ? "translation" : path == Path::Rotation ? "rotation" : "scale";
    if (samplerCount > 0) {
        samplers += ',';
        channels += ',';
    }
    samplers += "{\"input\":" + std::to_string(times) + ",\"interpolation\":\"" + (track.step ? "STEP" : "LINEAR") +
                "\",\"output\":" + std::to_string(output) + "}";
    channels += "{\"sampler\":" + std::to_string(samplerCount++) + ",\"target\":{\"node\":" + std::to_string(node) +
                ",\"path\":\"" + name + "\"}}";
}

bool GlbClipExport::AddClip(const EditClip& clip, std::string& why) {
    RemoveAnimationsNamed(clip.name);
    std::string samplers, channels;
    int samplerCount = 0;
    size_t cost = 0;
    for (const EditTrack& track : clip.tracks) {
        const auto node = nodes_.find(track.node);
        if (track.keys.empty() || node == nodes_.end()) continue;
        if (track.keys.size() > kMaxAnimationKeys || track.times.size() != track.keys.size()) {
            why = "the track " + track.node + " of " + clip.name + " has more keys than a glTF animation loads";
            return false;
        }
        if (!KeysAreFinite(track)) {
            why = "the track " + track.node + " of " + clip.name + " has a key that isn't a finite number";
            return false;
        }
        const int times = AddFloatAccessor(track.times.data(), track.times.size(), 1, "SCALAR", true);
        const int before = samplerCount;
        if (track.has_translation) AddAnimationChannel(track, times, node->second, Path::Translation, samplers, samplerCount, channels);
        if (track.has_rotation) AddAnimationChannel(track, times, node->second, Path::Rotation, samplers, samplerCount, channels);
        if (track.has_scale) AddAnimationChannel(track, times, node->second, Path::Scale, samplers, samplerCount, channels);
        cost += static_cast<size_t>(samplerCount - before) * track.keys.size() * 5;
    }
    if (samplerCount == 0) return false;
    added_.push_back({clip.name, "{\"channels\":[" + channels + "],\"name\":" + json(clip.name).dump() + ",\"samplers\":[" + samplers + "]}", cost});
    return true;
}

bool GlbClipExport::AnimationsWithinBudget(std::string& why) const {
    size_t cost = 0;
    for (const AddedAnimation& animation : added_) cost += animation.cost;
    for (const json& animation : doc_["animations"]) {
        const auto channels = animation.is_object() ? animation.find("channels") : animation.end();
        if (channels == animation.end() || !channels->is_array()) continue;
        for (const json& channel : *channels)
            if (channel.is_object()) cost += ChannelCost(doc_, animation, channel);
    }
    if (cost <= kMaxAnimationFloatsPerFile) return true;
    why = "its animations would hold more than " + std::to_string(kMaxAnimationFloatsPerFile) + " numbers";
    return false;
}

// The model's elements of one of the lists the export adds to, then the added ones.
std::string GlbClipExport::ArrayText(const json& elements, const std::string& added) const {
    std::string text = "[";
    for (const json& element : elements) {
        if (text.size() > 1) text += ',';
        text += element.dump();
    }
    if (!added.empty()) text += (text.size() > 1 ? "," : "") + added;
    return text + "]";
}

// The document as the JSON library writes it compactly (members in byte order), with the added
// buffer views, accessors and animations after the model's own.
std::string GlbClipExport::DocumentText() const {
    std::string animations;
    for (const AddedAnimation& animation : added_) animations += (animations.empty() ? "" : ",") + animation.text;
    std::string text = "{";
    for (auto it = doc_.begin(); it != doc_.end(); ++it) {
        if (text.size() > 1) text += ',';
        text += json(it.key()).dump() + ':';
        if (it.key() == "bufferViews") text += ArrayText(it.value(), viewsText_);
        else if (it.key() == "accessors") text += ArrayText(it.value(), accessorsText_);
        else if (it.key() == "animations") text += ArrayText(it.value(), animations);
        else text += it.value().dump();
    }
    return text + "}";
}

std::string GlbClipExport::Finish(std::string& why) {
    if (doc_["animations"].empty() && added_.empty()) doc_.erase("animations");
    else if (!AnimationsWithinBudget(why)) return {};
    doc_["buffers"][0]["byteLength"] = bin_.size();
    std::string text = DocumentText();
    std::string loaderWhy;
    if (!GltfJsonWithinLimits(text, loaderWhy)) {
        why = "the exported glTF wouldn't load: " + loaderWhy;
        return {};
    }
    text.resize((text.size() + 3) & ~size_t(3), ' ');
    const uint64_t total = kGlbHeaderBytes + 2 * kChunkHeaderBytes + uint64_t(text.size()) + bin_.size();
    if (total > size_cap || total > UINT32_MAX) {
        why = "the exported file would be larger than " + std::to_string(size_cap >> 20) + " MB (" +
              std::to_string(size_cap) + " bytes)";
        return {};
    }
    std::string file;
    file.reserve(static_cast<size_t>(total));
    PutU32(file, kGlbMagic);
    PutU32(file, 2);
    PutU32(file, static_cast<uint32_t>(total));
    PutU32(file, static_cast<uint32_t>(text.size()));
    PutU32(file, kJsonChunk);
    file += text;
    PutU32(file, static_cast<uint32_t>(bin_.size()));
    PutU32(file, kBinChunk);
    file.append(reinterpret_cast<const char*>(bin_.data()), bin_.size());
    return file;
}

}  // namespace

bool ExportGlbWithClips(const std::string& srcPath, const std::string& outPath, const std::vector<kx::EditClip>& clips,
                        std::string* error, uint64_t size_cap) {
    const fs::path source = PathFromUtf8(srcPath), out = PathFromUtf8(outPath);
    // The replace makes "<out>.tmp" first and removes whatever is there, so that name is the
    // model's too.
    if (SameFile(source, out) || SameFile(source, TemporaryOf(out))) return Refuse(error, "won't write over the model itself");
    GlbClipExport exporter;
    exporter.size_cap = size_cap;
    std::string why;
    if (!exporter.Read(source, why) || !exporter.PrepareDocument(why)) return Refuse(error, why);
    exporter.ReserveFor(clips);
    int written = 0;
    for (const EditClip& clip : clips) {
        if (exporter.AddClip(clip, why)) ++written;
        if (!why.empty()) return Refuse(error, why);
    }
    const std::string bytes = exporter.Finish(why);
    if (bytes.empty()) return Refuse(error, why);
    FileFailure failure;
    if (!ReplaceFileAtomically(out, bytes, failure)) return Refuse(error, "couldn't write " + outPath);
    Log(LogLevel::Info, "Exported %s with %d edited clips", outPath.c_str(), written);
    return true;
}

json BuildBlenderAction(const EditClip& clip, const std::string& armature, float fps, const json& rest) {
    return json{{"clip", ClipToJson(clip)}, {"fps", fps}, {"name", armature}, {"op", "action"}, {"rest", rest}};
}

}  // namespace kx
