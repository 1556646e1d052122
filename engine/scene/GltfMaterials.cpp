/*
 * Turns a parsed glTF model's materials and images into engine materials and textures for one
 * load. LoadMaterial drives the work: it fills a material from the metallic-roughness block, then
 * the KHR extensions, then the kx_ extras, and finally clamps the numbers, so a later step can
 * overwrite what an earlier one set. Texture slots go through TextureFor, which looks for an
 * existing or prepared texture before decoding anything, while image files named by kx_ keys go
 * through LoadImageFile. Both share textures by path through the texture registry, and both ask
 * the decode budget before they decode a picture. The reader's own tables keep finished materials
 * and textures, so repeated requests return the same objects.
 */
#include "scene/GltfMaterials.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/Files.h"
#include "base/Log.h"
#include "render_data/Material.h"
#include "render_data/Texture.h"
#include "scene/Extras.h"
#include "scene/GltfAccessors.h"
#include "scene/GltfDocument.h"
#include "scene/GltfParse.h"
#include "scene/LevelKeyCheck.h"
#include "scene/LevelKeys.h"
#include "scene/River.h"
#include "scene/Utf8Path.h"

namespace kx {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;


// The fallback is a static empty object because a reference is returned: it has to outlive the
// call. Callers can then look up keys without first testing whether the material has extensions.
const json& ExtensionsOf(const gltf::Material& m) {
    static const json kNone = json::object();
    return m.extensions.is_object() ? m.extensions : kNone;
}

// The pointer leads into `object` and is good only while that JSON lives and is not changed. A key
// whose value is JSON null still gives a non-null pointer, so callers test the type of what they
// get.
const json* Member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A JSON array whose every element is a number (or boolean); false otherwise.
bool Numbers(const json& object, const char* key, std::vector<float>& out) {
    // `out` is emptied first, so one vector can serve several keys in turn. On failure it may hold
    // the elements read before the bad one, so use it only when the result is true. For example
    // [0.5, true] gives {0.5, 1}, [0.5, "a"] fails with 0.5 left behind, and [] succeeds with
    // nothing in it.
    out.clear();
    const json* v = Member(object, key);
    if (!v || !v->is_array()) return false;
    for (const json& e : *v) {
        if (e.is_boolean()) out.push_back(e.get<bool>() ? 1.0f : 0.0f);
        else if (e.is_number()) out.push_back(e.get<float>());
        else return false;
    }
    return true;
}

// The length must match exactly: with n = 3, an array of two or four numbers is refused as a whole
// instead of being padded or cut.
bool ExactNumbers(const json& object, const char* key, size_t n, std::vector<float>& out) {
    return Numbers(object, key, out) && out.size() == n;
}

// Element i of a JSON array of strings; empty when absent, short, or not a string.
std::string StringAt(const json& object, const char* key, size_t i) {
    const json* v = Member(object, key);
    if (!v || !v->is_array() || v->size() <= i || !(*v)[i].is_string()) return {};
    return (*v)[i].get<std::string>();
}

// Unlike Numbers, this looks at one element alone, so a bad neighbour does not spoil it. `out` is
// left untouched on failure.
bool NumberAt(const json& object, const char* key, size_t i, float& out) {
    const json* v = Member(object, key);
    if (!v || !v->is_array() || v->size() <= i) return false;
    const json& e = (*v)[i];
    if (e.is_boolean()) out = e.get<bool>() ? 1.0f : 0.0f;
    else if (e.is_number()) out = e.get<float>();
    else return false;
    return true;
}

float NumberOr(const json& object, const char* key, float fallback) { return ReadFloat(object, key, fallback); }

// A whole file a material names, through the game-path resolver; false when it can't be read.
bool ReadNamedFile(const std::string& path, std::vector<uint8_t>& out) {
    // An empty file counts as unreadable, so the caller moves on to its next candidate.
    return ReadWholeFile(PathFromUtf8(ResolveGameFile(path)), out, kMaxGltfFileBytes) &&
           !out.empty();
}


// A buffer view wins over a URI when an image has both. rfind with position 0 tests only the start
// of the string, so "data:" later in a file name does not matter.
bool IsExternal(const gltf::Image& image) {
    return image.buffer_view < 0 && !image.uri.empty() && image.uri.rfind("data:", 0) != 0;
}

// One material value read from the level: the glTF key it came from, its floats, their range
// and what a NaN becomes.
struct MaterialValue {
    const char* key;
    // Points at `count` adjacent floats inside the material itself, so clamping through it changes
    // the material directly.
    float* values;
    int count;
    float low, high, fallback;
};

// Returns a string of its own for each number, so several can be formatted within one log call
// without sharing a buffer.
std::string Shown(float v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", double(v));
    return text;
}

// Clamps the value's floats; true with the first one out of range and what it became.
bool ClampValue(const MaterialValue& v, float& given, float& used) {
    bool out = false;
    for (int i = 0; i < v.count; ++i) {
        float& x = v.values[i];
        // The test is written as "inside the range" so that NaN, which fails both comparisons,
        // falls through to the repair below. Infinities fall through too and are clamped to the
        // nearer end.
        if (x >= v.low && x <= v.high) continue;  // NaN is in no range
        const float was = x;
        x = std::isnan(x) ? v.fallback : std::clamp(x, v.low, v.high);
        // Only the first bad float is kept for the message, but the loop goes on and repairs the
        // rest. For a base colour of (1.5, 0.2, -1, 1) the material gets (1, 0.2, 0, 1) and the
        // caller hears of 1.5 becoming 1.
        if (!out) given = was, used = x;
        out = true;
    }
    return out;
}

} // namespace

void ClampMaterialValues(Material& m) {
    // A default-constructed material supplies most of the NaN replacements, so they follow the
    // engine's defaults if those change. The colours have fixed ones in the table: 1 for base and
    // diffuse transmission colour, 0 for emissive and sheen.
    const Material d;
    const float big = kLevelNumberLimit;
    const MaterialValue values[] = {
        {"baseColorFactor", &m.base_color[0], 4, 0.0f, 1.0f, 1.0f},
        {"metallicFactor", &m.metallic, 1, 0.0f, 1.0f, d.metallic},
        {"roughnessFactor", &m.roughness, 1, 0.0f, 1.0f, d.roughness},
        {"emissiveFactor", &m.emissive[0], 3, 0.0f, big, 0.0f},
        {"normalTexture.scale", &m.normal_scale, 1, -big, big, d.normal_scale},
        {"alphaCutoff", &m.alpha_cutoff, 1, 0.0f, 1.0f, d.alpha_cutoff},
        {"transmissionFactor", &m.transmission, 1, 0.0f, 1.0f, d.transmission},
        {"ior", &m.ior, 1, 1.0f, 10.0f, d.ior},
        {"clearcoatFactor", &m.clearcoat, 1, 0.0f, 1.0f, d.clearcoat},
        {"clearcoatRoughnessFactor", &m.clearcoat_roughness, 1, 0.0f, 1.0f, d.clearcoat_roughness},
        {"sheenColorFactor", &m.sheen_color[0], 3, 0.0f, 1.0f, 0.0f},
        {"sheenRoughnessFactor", &m.sheen_roughness, 1, 0.0f, 1.0f, d.sheen_roughness},
        {"anisotropyStrength", &m.anisotropy, 1, 0.0f, 1.0f, d.anisotropy},
        {"anisotropyRotation", &m.anisotropy_rotation, 1, -big, big, d.anisotropy_rotation},
        {"diffuseTransmissionFactor", &m.thin, 1, 0.0f, 1.0f, d.thin},
        {"diffuseTransmissionColorFactor", &m.thin_color[0], 3, 0.0f, 1.0f, 1.0f},
    };
    const std::string owner = m.name.empty() ? "Material" : m.name;
    for (const MaterialValue& v : values) {
        float given = 0.0f, used = 0.0f;
        // One warning covers a whole value: a colour with three bad channels is logged once, and a
        // value already in range is not logged.
        if (!ClampValue(v, given, used)) continue;
        Log(LogLevel::Warn, "%s: %s %s %s, outside %s to %s: %s is used", owner.c_str(), v.key, v.count > 1 ? "holds" : "is",
            Shown(given).c_str(), Shown(v.low).c_str(), Shown(v.high).c_str(), Shown(used).c_str());
    }
}

size_t GltfImageKeyHash::operator()(const std::pair<int, bool>& key) const {
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](uint8_t byte) {
        h ^= byte;
        h *= 1099511628211ull;
    };
    // The index is hashed byte by byte, lowest first, by shifting, so the result does not depend
    // on the machine's byte order. The colour space goes in as a fifth byte, which keeps the sRGB
    // and linear versions of an image apart.
    const uint32_t image = static_cast<uint32_t>(key.first);
    for (int i = 0; i < 4; ++i) mix(static_cast<uint8_t>(image >> (8 * i)));
    mix(key.second ? 1 : 0);
    return static_cast<size_t>(h);
}

std::string SplatLayerName(const std::string& path) {
    std::string name = Utf8FromPath(PathFromUtf8(path).stem());
    for (const char* suffix : {"_color", "_albedo", "_basecolor", "_diffuse", "_col"}) {
        const size_t n = std::char_traits<char>::length(suffix);
        // A name that consists of nothing but the suffix is kept, so the result does not become
        // empty here. Since the loop continues after a match, two suffixes can go:
        // "rock_col_color.png" becomes "rock_col" and then "rock", while "grass_albedo.png" simply
        // gives "grass".
        if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0) name.resize(name.size() - n);
    }
    return name;
}

GltfMaterialReader::GltfMaterialReader(GltfMaterialSource s) : source(std::move(s)) {}
GltfMaterialReader::~GltfMaterialReader() = default;

void GltfMaterialReader::Report(const std::string& line) {
    if (source.problems) source.problems->Report("%s", line.c_str());
    else Log(LogLevel::Error, "glTF: %s", line.c_str());
}

bool GltfMaterialReader::PixelsFit(const uint8_t* bytes, size_t length, const std::string& what) {
    // Must run before decoding, since its purpose is to refuse a picture before memory is spent on
    // its pixels.
    int width = 0, height = 0;
    // A picture the decoder doesn't know is refused by the decoder itself, with its reason.
    if (!source.budget || !EncodedImageSize(bytes, length, width, height)) return true;
    std::string why;
    // Four bytes a pixel are counted, in 64 bits so that large sizes do not overflow an int: 4096
    // by 4096 comes to 67,108,864 bytes.
    if (source.budget->Take(uint64_t(width) * uint64_t(height) * 4, why)) return true;
    Report(what + " can't be decoded: " + why);
    return false;
}

// A texture of pixels decoded ahead: taking them when they are given (the other colour space is
// then made from this texture's), else from their mip chain made ahead, else from the top level.
std::shared_ptr<Texture> GltfMaterialReader::TextureFromPrepared(GltfImagePixels& prepared, int imageIndex, bool srgb) {
    if (prepared.given) {
        auto made = Texture::FromRgba8(std::move(*prepared.given), prepared.width, prepared.height, srgb);
        // An empty list after the call shows that the texture really took the pixels. It is then
        // remembered by image index, because a request for the other colour space can no longer
        // find them in the prepared data.
        if (made && prepared.given->empty()) pixels_taken_by_[imageIndex] = made;
        return made;
    }
    if (const auto* chain = srgb ? prepared.srgb_mips : prepared.linear_mips; chain && !chain->empty())
        return Texture::FromRgba8Levels(prepared.pixels->data(), *chain, prepared.width, prepared.height, srgb);
    return Texture::FromRgba8(prepared.pixels->data(), prepared.width, prepared.height, srgb);
}

// Sources are tried from cheapest to dearest: this load's table, the registry, the load's cooked
// data, pixels decoded ahead, the image file's own cooked cache, and last decoding the encoded
// bytes. Null means the slot stays empty, which callers must accept.
std::shared_ptr<Texture> GltfMaterialReader::TextureFor(int texture, bool srgb) {
    if (!source.model || texture < 0) return nullptr;
    const gltf::Model& model = *source.model;
    if (static_cast<size_t>(texture) >= model.textures.size()) {
        Report("texture " + std::to_string(texture) + " does not exist; its slot stays empty");
        return nullptr;
    }
    const int imageIndex = model.textures[static_cast<size_t>(texture)].source;
    if (imageIndex < 0) return nullptr;
    if (static_cast<size_t>(imageIndex) >= model.images.size()) {
        Report("texture " + std::to_string(texture) + " names image " + std::to_string(imageIndex) +
               ", which does not exist");
        return nullptr;
    }
    const gltf::Image* image = &model.images[static_cast<size_t>(imageIndex)];
    // The colour space is part of the key because the same image read as sRGB and as linear makes
    // two different textures.
    const auto tableKey = std::make_pair(imageIndex, srgb);
    if (auto it = texture_table.find(tableKey); it != texture_table.end()) return it->second;
    if (source.facts) {
        if (auto refused = source.facts->refused_images.find(imageIndex); refused != source.facts->refused_images.end()) {
            Report("image " + std::to_string(imageIndex) + " is left out: " + refused->second);
            // The null is stored on purpose: the next slot that uses this image finds the entry
            // and gets null without a second report.
            texture_table[tableKey] = nullptr;
            return nullptr;
        }
    }

    const bool external = IsExternal(*image);
    // An external image is keyed by its file path, so loads that name the same file share it. An
    // embedded one is keyed by source name and index, such as "level.glb#image3" for a source
    // named "level.glb". With no source name the key stays empty and the texture is shared only
    // within this load.
    std::string key;
    if (external) key = ImageFilePath(*image, source.folder);
    else if (!source.source_name.empty()) key = source.source_name + "#image" + std::to_string(imageIndex);

    if (!key.empty()) {
        bool cooked = false;
        if (auto alive = FindRegisteredTexture(key, srgb, &cooked)) {
            // A texture found in the registry counts towards cooked_count too when it was
            // registered as made from cooked data.
            if (cooked) ++cooked_count;
            texture_table[tableKey] = alive;
            return alive;
        }
    }

    std::shared_ptr<Texture> made;
    bool madeCooked = false;
    if (source.cooked) {
        if (const CookedTexture* c = source.cooked(imageIndex, srgb)) {
            made = TextureFromCooked(*c, srgb);
            madeCooked = made != nullptr;
        }
    }
    GltfImagePixels prepared;
    if (source.prepared_image) prepared = source.prepared_image(imageIndex);
    // If the other colour space has already taken this image's pixels, they are read back from
    // that texture. `given` is null here, so TextureFromPrepared goes through a const pointer and
    // leaves the first texture's pixels in place.
    if (auto taken = pixels_taken_by_.find(imageIndex);
        taken != pixels_taken_by_.end() && (!prepared.pixels || prepared.pixels->empty())) {
        prepared = GltfImagePixels{&taken->second->pixels, nullptr, taken->second->width, taken->second->height};
    }
    // The per-file cache is asked only when no pixels are at hand. It applies to external images
    // alone, since its entries are found by the file's path.
    if (!made && source.cooked_in_use && external && !prepared.pixels && source.read_image_cache && !key.empty()) {
        CookedTexture c;
        if (source.read_image_cache(key, srgb, c)) {
            made = TextureFromCooked(c, srgb);
            madeCooked = made != nullptr;
        }
    }
    if (madeCooked) ++cooked_count;

    const std::string what = "image " + std::to_string(imageIndex);
    if (!made) {
        // The list must hold at least width * height * 4 bytes, so 16 for a 2 by 2 image, as the
        // texture is built from a bare pointer and the two sizes. A shorter list is ignored and
        // the image is decoded from its own bytes.
        if (prepared.pixels && prepared.width > 0 && prepared.height > 0 &&
            prepared.pixels->size() >= static_cast<size_t>(prepared.width) * static_cast<size_t>(prepared.height) * 4) {
            made = TextureFromPrepared(prepared, imageIndex, srgb);
        } else if (image->buffer_view >= 0) {
            std::string why;
            const size_t view = static_cast<size_t>(image->buffer_view);
            // The view index is checked before its byte_length is read. An index outside the list
            // leaves `why` empty, which is how the report below tells a missing view from one
            // whose bytes could not be reached.
            const uint8_t* bytes = view < model.buffer_views.size()
                                       ? GltfViewBytes(model, image->buffer_view, 0, model.buffer_views[view].byte_length, why)
                                       : nullptr;
            if (!bytes)
                Report(what + " is left out: " + (why.empty() ? "its buffer view does not exist" : why));
            else if (PixelsFit(bytes, model.buffer_views[view].byte_length, what))
                made = Texture::FromEncoded(bytes, model.buffer_views[view].byte_length, srgb);
        } else {
            // The file as the level names it, through the game-path resolver; a "data:" URI
            // has no file (its pixels come only from decoding beforehand).
            const std::string file = external ? ResolveGameFile(key) : std::string();
            std::vector<uint8_t> bytes;
            if (file.empty() || !ReadWholeFile(PathFromUtf8(file), bytes, kMaxGltfFileBytes) ||
                bytes.empty()) {
                Log(LogLevel::Warn, "Missing texture file: %s", external ? file.c_str() : DecodeUri(image->uri).c_str());
            } else if (PixelsFit(bytes.data(), bytes.size(), what)) {
                made = Texture::FromEncoded(bytes.data(), bytes.size(), srgb);
            }
        }
    }
    // A failed image is not registered, so other loads are not handed the failure. The null does
    // go into this load's table, which keeps later slots from trying the image again.
    if (made && !key.empty()) RegisterTexture(key, srgb, made, madeCooked);
    texture_table[tableKey] = made;
    return made;
}

// These files have no glTF image index, so the registry alone prevents a second decode, and a
// failed file is tried again on the next call. The registry key is the joined path before the
// game-path resolver, while the resolved path is used for reading and messages.
std::shared_ptr<Texture> GltfMaterialReader::LoadImageFile(const std::string& path, bool srgb) {
    if (path.empty()) return nullptr;
    const std::string full = JoinLevelPath(source.folder, path);
    if (auto alive = FindRegisteredTexture(full, srgb)) return alive;
    const std::string file = ResolveGameFile(full);
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(PathFromUtf8(file), bytes, kMaxGltfFileBytes) || bytes.empty()) {
        Log(LogLevel::Warn, "Missing image: %s", file.c_str());
        return nullptr;
    }
    if (!PixelsFit(bytes.data(), bytes.size(), "image file " + file)) return nullptr;
    std::shared_ptr<Texture> t = Texture::FromEncoded(bytes.data(), bytes.size(), srgb);
    if (t) RegisterTexture(full, srgb, t, false);
    return t;
}

void GltfMaterialReader::ReadMetallicRoughness(int index, Material& m) {
    // Whether the material has metallic-roughness values at all is the file's to say: without
    // them the engine's own defaults stand, with them (even "{}") glTF's values and defaults.
    const gltf::Material& gm = source.model->materials[static_cast<size_t>(index)];
    const std::vector<char>* present = source.facts ? &source.facts->material_has_pbr : nullptr;
    // A material beyond the end of the list counts as having the values, the same as when there
    // are no facts at all.
    if (present && static_cast<size_t>(index) < present->size() && !(*present)[static_cast<size_t>(index)]) return;
    const gltf::PbrMetallicRoughness& pbr = gm.pbr_metallic_roughness;
    if (pbr.base_color_factor.size() == 4)
        m.base_color =
            glm::vec4(pbr.base_color_factor[0], pbr.base_color_factor[1], pbr.base_color_factor[2], pbr.base_color_factor[3]);
    m.metallic = static_cast<float>(pbr.metallic_factor);
    m.roughness = static_cast<float>(pbr.roughness_factor);
    m.base_color_texture = TextureFor(pbr.base_color_texture.index, true);
    m.metallic_roughness_texture = TextureFor(pbr.metallic_roughness_texture.index, false);
}

// Runs after the ordinary material values are read, because it replaces the base colour with the
// splat layers. If the map does not load, it returns before changing anything else.
void GltfMaterialReader::ReadSplat(const json& ex, const std::string& splat, Material& m) {
    std::vector<float> v;
    m.splat_map = LoadImageFile(splat, false);
    // Without its map (the loader has said why) the terrain keeps its own plain material.
    if (!m.splat_map) return;
    m.splat_path = JoinLevelPath(source.folder, splat);
    for (size_t i = 0; i < 4; ++i) {
        const std::string color = StringAt(ex, "kx_splat_colors", i);
        if (!color.empty()) m.splat_layer_names[i] = SplatLayerName(color);
        const std::string normal = StringAt(ex, "kx_splat_normals", i);
        if (!color.empty()) m.splat_color[i] = LoadImageFile(color, true);
        if (!normal.empty()) m.splat_normal[i] = LoadImageFile(normal, false);
        // Each layer stands alone: a missing or non-numeric scale leaves that layer's default and
        // does not affect the other three.
        float scale = 0.0f;
        if (NumberAt(ex, "kx_splat_scales", i, scale)) m.splat_scale[i] = scale;
    }
    if (ExactNumbers(ex, "kx_splat_rect", 3, v)) {
        const float s = std::max(v[2], 0.001f);
        // The key holds x, y and the side of a square. The second axis is negated, so its lower
        // edge becomes -(y + side), and the side is stored as a reciprocal: [10, 20, 100] gives
        // (10, -120, 0.01, 0.01). The minimum side of 0.001 prevents a division by zero.
        m.splat_rect = glm::vec4(v[0], -(v[1] + s), 1.0f / s, 1.0f / s);
    }
    m.splat_side_height = ReadFloat(ex, "kx_splat_side_height", m.splat_side_height);
    // The plain base colour texture is dropped and the factor set to white. A kx_bake_base_color
    // key, read later in LoadMaterial, can still fill the slot again.
    m.base_color_texture.reset();
    m.base_color = glm::vec4(1.0f);
    m.splat_sharpness = ReadFloat(ex, "kx_splat_sharpness", m.splat_sharpness);
    if (Numbers(ex, "kx_splat_macro", v) && v.size() >= 2) m.splat_macro = glm::vec4(v[0], v[1], 0.0f, 0.0f);
    if (ExactNumbers(ex, "kx_splat_roughness", 4, v)) m.splat_rough = {v[0], v[1], v[2], v[3]};
    m.virtual_texture = ReadBool(ex, "kx_virtual_texture", m.virtual_texture);
}

void GltfMaterialReader::ReadRiver(const json& river, Material& m) {
    // The flow map is looked for in the glTF's folder, then in its parent; each candidate goes
    // through the game-path resolver, and the first file that reads is taken. Its pixels are the
    // water's data (its current, foam and depth), decoded in headless runs too.
    const std::string flow = ReadString(river, "flow", "");
    std::vector<uint8_t> bytes;
    if (!flow.empty()) {
        const std::string parent = Utf8FromPath(PathFromUtf8(source.folder).parent_path());
        // The glTF's own folder comes first, so a flow map there hides one of the same name in the
        // parent.
        for (const std::string& dir : {source.folder, parent})
            if (ReadNamedFile(JoinLevelPath(dir, flow), bytes)) break;
    }
    std::vector<float> rect;
    std::vector<uint8_t> pixels;
    int w = 0, h = 0;
    // The order matters: the cheap checks come first, the budget is asked only for a river with a
    // valid rect, and decoding happens only if the budget agrees. When any part fails, the
    // material keeps the values it had before the river was read.
    if (!flow.empty() && !bytes.empty() && ExactNumbers(river, "rect", 4, rect) &&
        PixelsFit(bytes.data(), bytes.size(), "the flow map " + flow) &&
        DecodeImageData(bytes.data(), bytes.size(), pixels, w, h) && w > 1 && h > 1) {
        auto rf = std::make_shared<RiverFlow>();
        // The key holds two corners, x0, y0, x1, y1. The second axis is negated, so -y1 is the
        // lower edge, and the extents are stored as reciprocals: [0, 10, 50, 30] gives (0, -30,
        // 0.02, 0.05). The 0.001 floor covers corners that coincide or are swapped.
        rf->rect = glm::vec4(rect[0], -rect[3], 1.0f / std::max(rect[2] - rect[0], 0.001f),
                             1.0f / std::max(rect[3] - rect[1], 0.001f));
        rf->max_speed = ReadFloat(river, "max_speed", rf->max_speed);
        rf->depth = ReadFloat(river, "depth", rf->depth);
        rf->speed = ReadFloat(river, "speed", rf->speed);
        rf->foam = ReadFloat(river, "foam", rf->foam);
        rf->width = w;
        rf->height = h;
        m.river_flow_texture = Texture::FromRgba8(pixels.data(), w, h, false);
        m.river_rect = rf->rect;
        m.motion = glm::vec4(MotionRiver, rf->max_speed, rf->foam, rf->depth);
        // The pixels are moved only after the texture has been made from them, and `rf` only after
        // its fields have been copied into the material. Swapping either pair would read an
        // emptied object.
        rf->pixels = std::move(pixels);
        m.river_flow = std::move(rf);
        m.double_sided = true;
    } else {
        Log(LogLevel::Warn, "River %s: its flow map %s is missing or unreadable (drawn as still water)", m.name.c_str(),
            flow.c_str());
    }
}

std::shared_ptr<Material> GltfMaterialReader::LoadMaterial(int index) {
    if (!source.model || index < 0 || static_cast<size_t>(index) >= source.model->materials.size()) return nullptr;
    // Asking again returns the same shared object, so a change made through one holder is seen by
    // all who use this glTF material.
    if (auto it = materials.find(index); it != materials.end()) return it->second;
    const gltf::Material& gm = source.model->materials[static_cast<size_t>(index)];
    auto m = std::make_shared<Material>();
    m->name = gm.name;

    ReadMetallicRoughness(index, *m);
    m->normal_texture = TextureFor(gm.normal_texture.index, false);
    m->normal_scale = static_cast<float>(gm.normal_texture.scale);
    m->occlusion_texture = TextureFor(gm.occlusion_texture.index, false);
    m->emissive_texture = TextureFor(gm.emissive_texture.index, true);
    if (gm.emissive_factor.size() == 3)
        m->emissive = glm::vec3(gm.emissive_factor[0], gm.emissive_factor[1], gm.emissive_factor[2]);

    const json& ext = ExtensionsOf(gm);
    if (const json* e = Member(ext, "KHR_materials_emissive_strength"))
        m->emissive *= NumberOr(*e, "emissiveStrength", 1.0f);

    // An alpha mode other than "MASK" or "BLEND", an empty one included, is treated as opaque.
    m->alpha_mode = gm.alpha_mode == "MASK" ? 1 : gm.alpha_mode == "BLEND" ? 2 : 0;
    m->alpha_cutoff = static_cast<float>(gm.alpha_cutoff);
    m->double_sided = gm.double_sided;

    if (const json* e = Member(ext, "KHR_materials_transmission")) m->transmission = NumberOr(*e, "transmissionFactor", 0.0f);
    if (const json* e = Member(ext, "KHR_materials_ior")) m->ior = NumberOr(*e, "ior", 1.5f);
    if (const json* e = Member(ext, "KHR_materials_clearcoat")) {
        m->clearcoat = NumberOr(*e, "clearcoatFactor", 0.0f);
        m->clearcoat_roughness = NumberOr(*e, "clearcoatRoughnessFactor", 0.0f);
    }
    if (const json* e = Member(ext, "KHR_materials_sheen")) {
        m->sheen_color = ReadVec3(*e, "sheenColorFactor", glm::vec3(0.0f));
        m->sheen_roughness = NumberOr(*e, "sheenRoughnessFactor", 0.0f);
    }
    if (const json* e = Member(ext, "KHR_materials_anisotropy")) {
        m->anisotropy = std::clamp(NumberOr(*e, "anisotropyStrength", 0.0f), 0.0f, 1.0f);
        m->anisotropy_rotation = NumberOr(*e, "anisotropyRotation", 0.0f);
    }
    if (const json* e = Member(ext, "KHR_materials_diffuse_transmission")) {
        if (e->is_object()) {
            m->thin = NumberOr(*e, "diffuseTransmissionFactor", 0.0f);
            std::vector<float> c;
            if (ExactNumbers(*e, "diffuseTransmissionColorFactor", 3, c)) m->thin_color = glm::vec3(c[0], c[1], c[2]);
        }
    }

    const json parsedKeys = ReadExtras(gm.extras_json_string);
    const std::string owner = gm.name.empty() ? "Material" : gm.name;
    LevelKeyCheck unchecked;
    json clampedKeys;
    // `ex` is a reference, so the parsed and clamped JSON are kept as locals for as long as keys
    // are read from it. Without a checker from the load, a local one does the clamping and the
    // check below is skipped.
    const json& ex = (source.keys ? *source.keys : unchecked).Clamp(KeyPlace::Material, owner, parsedKeys, clampedKeys);
    if (source.keys) source.keys->Check(KeyPlace::Material, owner, ex);
    std::vector<float> v;
    m->subsurface = ReadFloat(ex, "kx_subsurface", 0.0f);
    m->subsurface_radius = ReadFloat(ex, "kx_subsurface_radius", m->subsurface_radius);
    // The fallback is the value already in the material, so this key overrides the diffuse
    // transmission factor only when it is present.
    m->thin = ReadFloat(ex, "kx_thin", m->thin);
    // The motion vector holds one kind in x and its parameters in y, z and w, so a material has a
    // single motion. The keys are read in rising precedence: wind, hair wind, bend, impostor,
    // octahedral impostor, and the river further down.
    if (ExactNumbers(ex, "kx_wind", 3, v)) m->motion = glm::vec4(MotionWind, v[0], v[1], v[2]);
    if (ExactNumbers(ex, "kx_hair_wind", 3, v)) m->motion = glm::vec4(MotionHairWind, v[0], v[1], v[2]);
    if (ReadBool(ex, "kx_bend", false)) {
        // Bend keeps the parameters of plain wind and changes only the kind: kx_wind [2, 0.5, 1]
        // with kx_bend gives (MotionBend, 2, 0.5, 1). After hair wind, or with no wind, it gets 0,
        // 1, 0.
        m->motion = m->motion.x == static_cast<float>(MotionWind)
                        ? glm::vec4(MotionBend, m->motion.y, m->motion.z, m->motion.w)
                        : glm::vec4(MotionBend, 0.0f, 1.0f, 0.0f);
    }
    if (const float imp = ReadFloat(ex, "kx_impostor", 0.0f); imp > 0.0f) m->motion = glm::vec4(MotionImpostor, imp, 0, 0);
    if (ExactNumbers(ex, "kx_impostor_oct", 2, v)) m->motion = glm::vec4(MotionImpostorOct, v[0], v[1], 0.0f);
    // Needs at least two numbers, the first above zero, and the third is 2 when left out: [0.3, 1]
    // gives (0.3, 1, 2, 0).
    if (Numbers(ex, "kx_deform", v) && v.size() >= 2 && v[0] > 0.0f)
        m->deform = glm::vec4(v[0], v[1], v.size() >= 3 ? v[2] : 2.0f, 0.0f);
    // A parameter that isn't a finite number moves nothing.
    for (int i = 1; i < 4; ++i)
        if (!std::isfinite(m->motion[i])) m->motion[i] = 0.0f;
    for (int i = 0; i < 4; ++i)
        if (!std::isfinite(m->deform[i])) m->deform[i] = 0.0f;
    if (ExactNumbers(ex, "kx_thin_color", 3, v)) m->thin_color = glm::vec3(v[0], v[1], v[2]);

    if (const std::string height = ReadString(ex, "kx_height", ""); !height.empty()) {
        m->height_texture = LoadImageFile(height, false);
        m->height_scale = ReadFloat(ex, "kx_height_scale", m->height_scale);
        m->height_mid = ReadFloat(ex, "kx_height_mid", m->height_mid);
    }

    // Splat comes before the bake keys, so a baked texture replaces what the splat left in the
    // same slot.
    if (const std::string splat = ReadString(ex, "kx_splat", ""); !splat.empty()) ReadSplat(ex, splat, *m);
    if (const json* river = Member(ex, "kx_river"); river && river->is_object()) ReadRiver(*river, *m);

    m->graph = ReadString(ex, "kx_graph", m->graph);

    if (const std::string p = ReadString(ex, "kx_bake_base_color", ""); !p.empty()) {
        m->base_color_texture = LoadImageFile(p, true);
        // White lets the baked colour show unscaled, while the alpha factor is kept. If the bake
        // does not load, the slot is empty and the earlier factor still gives a colour.
        if (m->base_color_texture) m->base_color = glm::vec4(1.0f, 1.0f, 1.0f, m->base_color.a);
    }
    if (const std::string p = ReadString(ex, "kx_bake_roughness_metallic", ""); !p.empty()) {
        m->metallic_roughness_texture = LoadImageFile(p, false);
        // Both factors become 1 because glTF multiplies them with the texture; an earlier metallic
        // of 0 would otherwise cancel the baked values.
        if (m->metallic_roughness_texture) m->metallic = m->roughness = 1.0f;
    }
    if (const std::string p = ReadString(ex, "kx_bake_emission", ""); !p.empty()) {
        m->emissive_texture = LoadImageFile(p, true);
        // The strength replaces the earlier emissive factor in all three channels, so an emissive
        // of 0 does not black out the bake.
        if (m->emissive_texture) m->emissive = glm::vec3(ReadFloat(ex, "kx_bake_emission_strength", 1.0f));
    }

    // Has to be the last change, since the extensions, extras and bakes above all write values it
    // limits. The emissive colour, for example, is checked after its strength has been multiplied
    // in.
    ClampMaterialValues(*m);
    return materials[index] = m;
}

} // namespace kx
