/*
 * Turns the parsed JSON of a glTF file into the plain records of Model. ReadDocument walks the
 * top-level arrays, and ReadArray sizes each record list and hands its objects to a reader for
 * that record, which fills fields through the Read overloads and Member. A missing or mistyped
 * value leaves the field's default, so malformed input yields default records and not an error.
 * Strings and "extensions" objects are moved out of the JSON, so the document is used up by one
 * pass and shouldn't be read again. References between records stay unchecked indices, with -1 for
 * none.
 */
#include "scene/GltfDocument.h"

#include <climits>
#include <cstdint>
#include <utility>


namespace kx::gltf {
using nlohmann::json;

// The type constants can't serve as counts: kTypeMat3 is 32 + 3 = 35, yet an element has 9
// components.
int ComponentsInType(int type) {
    switch (type) {
    case kTypeScalar: return 1;
    case kTypeVec2: return 2;
    case kTypeVec3: return 3;
    case kTypeVec4: return 4;
    case kTypeMat2: return 4;
    case kTypeMat3: return 9;
    case kTypeMat4: return 16;
    // The -1 that AccessorType gives for an unknown name ends here, so callers must expect 0
    // before dividing by the result.
    default: return 0;
    }
}

namespace {
// Declared early because IndexOf, which has to be visible outside, uses it before its definition.
// Both unnamed namespaces in this source are the same one, so this is the function defined below.
bool IntOf(const json& v, int& out);
} // namespace

// A result of -1 doesn't tell a bad value from a literal -1. The JSON parser stores 2.0 as a
// floating-point number, so that gives -1 too.
int IndexOf(const json& value) {
    int n = -1;
    return IntOf(value, n) ? n : -1;
}

namespace {

// Values of the wrong JSON type leave the record's default, as if the key were absent.

json* Member(json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    // Points into the document itself, which lets callers move the value out. A key holding JSON
    // null still gives a pointer; nullptr means there is no such key, or no object to look in.
    return it == object.end() ? nullptr : &*it;
}

// An integer clamped to the int range (past it, an index names nothing either way).
bool IntOf(const json& v, int& out) {
    // Must come before the signed test: is_number_integer is also true for unsigned values, and
    // one above the int64 range would turn negative if read as int64_t.
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        // For example, 3000000000 becomes 2147483647.
        out = u > uint64_t(INT_MAX) ? INT_MAX : static_cast<int>(u);
        return true;
    }
    if (v.is_number_integer()) {
        const int64_t i = v.get<int64_t>();
        // The lower bound is -INT_MAX and not INT_MIN, so a result can be negated without
        // overflow: -3000000000 becomes -2147483647.
        out = i < -INT_MAX ? -INT_MAX : i > INT_MAX ? INT_MAX : static_cast<int>(i);
        return true;
    }
    return false;
}

// IntOf writes only when it succeeds, so its result can be ignored here and the default survives.
void Read(json& o, const char* key, int& out) {
    if (json* v = Member(o, key)) IntOf(*v, out);
}

// Doesn't go through IntOf, whose clamp would cut byte offsets and counts at INT_MAX. A negative
// integer leaves the default, since a cast would make it a huge size.
void Read(json& o, const char* key, size_t& out) {
    json* v = Member(o, key);
    if (!v) return;
    if (v->is_number_unsigned()) out = static_cast<size_t>(v->get<uint64_t>());
    else if (v->is_number_integer() && v->get<int64_t>() >= 0) out = static_cast<size_t>(v->get<int64_t>());
}

void Read(json& o, const char* key, double& out) {
    json* v = Member(o, key);
    // is_number accepts integers as well, so a factor written as 1 is read as 1.0.
    if (v && v->is_number()) out = v->get<double>();
}

void Read(json& o, const char* key, bool& out) {
    json* v = Member(o, key);
    if (v && v->is_boolean()) out = v->get<bool>();
}

void Read(json& o, const char* key, std::string& out) {
    json* v = Member(o, key);
    // Moving leaves the document's string in an unspecified state, so a key should be read this
    // way only once.
    if (v && v->is_string()) out = std::move(v->get_ref<std::string&>());
}

// An array of numbers; one that holds anything else is left out whole.
void Read(json& o, const char* key, std::vector<double>& out) {
    json* v = Member(o, key);
    if (!v || !v->is_array()) return;
    // Collected aside so that a bad entry halfway can't leave a partial result: [1, 0.5, "x"] as a
    // baseColorFactor keeps the default of four ones. The length isn't checked, so [] replaces
    // that default with an empty vector and users must test the size.
    std::vector<double> numbers;
    numbers.reserve(v->size());
    for (const json& e : *v) {
        if (!e.is_number()) return;
        numbers.push_back(e.get<double>());
    }
    out = std::move(numbers);
}

void Read(json& o, const char* key, std::vector<int>& out) {
    json* v = Member(o, key);
    if (!v || !v->is_array()) return;
    std::vector<int> numbers;
    numbers.reserve(v->size());
    for (const json& e : *v) {
        int n = -1;
        // One bad entry drops the whole list. Skipping just that entry would shift the later ones,
        // and the position matters in lists such as a skin's joints.
        if (!IntOf(e, n)) return;
        numbers.push_back(n);
    }
    out = std::move(numbers);
}

// Unlike the number lists, this keeps the good entries and passes over the rest: ["a", 5, "b"]
// adds "a" and "b".
void Read(json& o, const char* key, std::vector<std::string>& out) {
    json* v = Member(o, key);
    if (!v || !v->is_array()) return;
    for (json& e : *v)
        if (e.is_string()) out.push_back(std::move(e.get_ref<std::string&>()));
}

// An attribute table: name to accessor; entries that aren't integers are left out.
std::map<std::string, int> Attributes(json& table) {
    std::map<std::string, int> out;
    if (!table.is_object()) return out;
    for (auto it = table.begin(); it != table.end(); ++it) {
        int n = -1;
        if (IntOf(it.value(), n)) out[it.key()] = n;
    }
    return out;
}

void ReadExtensions(json& o, Extensions& out) {
    json* v = Member(o, "extensions");
    // The whole subtree changes hands and the document keeps a null in its place, so later code
    // must look for extensions in the record.
    if (v && v->is_object()) out = std::move(*v);
}

void ReadExtras(json& o, std::string& out) {
    // Takes a value of any JSON type and copies it as text, so an explicit null becomes the text
    // null, while an absent key leaves the string as it was.
    if (json* v = Member(o, "extras")) out = v->dump();
}

// Calls `read` for every object of the top-level array `key`, into a record of its own (a
// value that isn't an object gives a record with every default).
template <class Record, class ReadOne>
void ReadArray(json& doc, const char* key, std::vector<Record>& out, ReadOne read) {
    json* list = Member(doc, key);
    if (!list || !list->is_array()) return;
    // Each entry keeps its slot, even a bad one, because other records refer to it by position:
    // [{}, 7, {}] gives three records, so index 2 still names the last.
    out.resize(list->size());
    for (size_t i = 0; i < list->size(); ++i) {
        json& o = (*list)[i];
        if (o.is_object()) read(o, out[i]);
    }
}

int AccessorType(const std::string& text) {
    static const std::pair<const char*, int> kTypes[] = {{"SCALAR", kTypeScalar}, {"VEC2", kTypeVec2},
                                                         {"VEC3", kTypeVec3},     {"VEC4", kTypeVec4},
                                                         {"MAT2", kTypeMat2},     {"MAT3", kTypeMat3},
                                                         {"MAT4", kTypeMat4}};
    for (const auto& [name, type] : kTypes)
        if (text == name) return type;
    return -1;
}

void ReadAccessor(json& o, Accessor& a) {
    Read(o, "name", a.name);
    Read(o, "bufferView", a.buffer_view);
    Read(o, "byteOffset", a.byte_offset);
    Read(o, "normalized", a.normalized);
    Read(o, "componentType", a.component_type);
    Read(o, "count", a.count);
    std::string type;
    Read(o, "type", type);
    // Assigned whether or not the key was there; an absent or unknown name gives -1, which is also
    // the record's default.
    a.type = AccessorType(type);
    Read(o, "min", a.min_values);
    Read(o, "max", a.max_values);
    json* sparse = Member(o, "sparse");
    if (!sparse || !sparse->is_object()) return;
    // Set as soon as "sparse" is an object. If its indices or values are missing, their
    // buffer_view stays -1, which whoever reads the accessor has to handle.
    a.sparse.is_sparse = true;
    Read(*sparse, "count", a.sparse.count);
    if (json* indices = Member(*sparse, "indices")) {
        Read(*indices, "bufferView", a.sparse.indices.buffer_view);
        Read(*indices, "byteOffset", a.sparse.indices.byte_offset);
        Read(*indices, "componentType", a.sparse.indices.component_type);
    }
    if (json* values = Member(*sparse, "values")) {
        Read(*values, "bufferView", a.sparse.values.buffer_view);
        Read(*values, "byteOffset", a.sparse.values.byte_offset);
    }
}

// Fills only the fields all texture references share. If the key is absent, index stays -1,
// meaning no texture.
void ReadTextureInfo(json& o, const char* key, TextureInfo& info) {
    json* v = Member(o, key);
    if (!v || !v->is_object()) return;
    Read(*v, "index", info.index);
    Read(*v, "texCoord", info.tex_coord);
    ReadExtensions(*v, info.extensions);
}

void ReadMaterial(json& o, Material& m) {
    Read(o, "name", m.name);
    Read(o, "emissiveFactor", m.emissive_factor);
    Read(o, "alphaMode", m.alpha_mode);
    Read(o, "alphaCutoff", m.alpha_cutoff);
    Read(o, "doubleSided", m.double_sided);
    if (json* pbr = Member(o, "pbrMetallicRoughness")) {
        PbrMetallicRoughness& p = m.pbr_metallic_roughness;
        Read(*pbr, "baseColorFactor", p.base_color_factor);
        ReadTextureInfo(*pbr, "baseColorTexture", p.base_color_texture);
        Read(*pbr, "metallicFactor", p.metallic_factor);
        Read(*pbr, "roughnessFactor", p.roughness_factor);
        ReadTextureInfo(*pbr, "metallicRoughnessTexture", p.metallic_roughness_texture);
    }
    ReadTextureInfo(o, "normalTexture", m.normal_texture);
    // Looked up again because ReadTextureInfo sees only the base type. This works after that call,
    // as it moved nothing but the extensions out of the object.
    if (json* normal = Member(o, "normalTexture")) Read(*normal, "scale", m.normal_texture.scale);
    ReadTextureInfo(o, "occlusionTexture", m.occlusion_texture);
    if (json* occlusion = Member(o, "occlusionTexture")) Read(*occlusion, "strength", m.occlusion_texture.strength);
    ReadTextureInfo(o, "emissiveTexture", m.emissive_texture);
    ReadExtensions(o, m.extensions);
    ReadExtras(o, m.extras_json_string);
}

void ReadMesh(json& o, Mesh& mesh) {
    Read(o, "name", mesh.name);
    Read(o, "weights", mesh.weights);
    ReadExtras(o, mesh.extras_json_string);
    json* prims = Member(o, "primitives");
    if (!prims || !prims->is_array()) return;
    mesh.primitives.resize(prims->size());
    for (size_t i = 0; i < prims->size(); ++i) {
        json& p = (*prims)[i];
        Primitive& prim = mesh.primitives[i];
        // The primitive stays in the list with its defaults, so later primitives keep their
        // positions.
        if (!p.is_object()) continue;
        if (json* attributes = Member(p, "attributes")) prim.attributes = Attributes(*attributes);
        Read(p, "material", prim.material);
        Read(p, "indices", prim.indices);
        Read(p, "mode", prim.mode);
        // Every entry adds a target, an empty one if it isn't an object, so that target numbers
        // still match the mesh's weights.
        json* targets = Member(p, "targets");
        if (targets && targets->is_array())
            for (json& t : *targets) prim.targets.push_back(Attributes(t));
    }
}

// The transform vectors have no defaults: an empty one means the file gave no usable value, which
// differs from a written identity.
void ReadNode(json& o, Node& n) {
    Read(o, "name", n.name);
    Read(o, "camera", n.camera);
    Read(o, "skin", n.skin);
    Read(o, "mesh", n.mesh);
    Read(o, "children", n.children);
    Read(o, "rotation", n.rotation);
    Read(o, "scale", n.scale);
    Read(o, "translation", n.translation);
    Read(o, "matrix", n.matrix);
    Read(o, "weights", n.weights);
    ReadExtensions(o, n.extensions);
    ReadExtras(o, n.extras_json_string);
}

void ReadAnimation(json& o, Animation& a) {
    Read(o, "name", a.name);
    if (json* channels = Member(o, "channels"); channels && channels->is_array()) {
        a.channels.resize(channels->size());
        for (size_t i = 0; i < channels->size(); ++i) {
            json& c = (*channels)[i];
            // An entry that isn't an object needs no test, since Member returns nullptr for it.
            // The number indexes this animation's own samplers, not the document's texture
            // samplers.
            Read(c, "sampler", a.channels[i].sampler);
            if (json* target = Member(c, "target")) {
                // Without a node, target_node stays -1 and CheckChannel skips the channel
                // silently.
                Read(*target, "node", a.channels[i].target_node);
                Read(*target, "path", a.channels[i].target_path);
            }
        }
    }
    if (json* samplers = Member(o, "samplers"); samplers && samplers->is_array()) {
        a.samplers.resize(samplers->size());
        for (size_t i = 0; i < samplers->size(); ++i) {
            json& s = (*samplers)[i];
            Read(s, "input", a.samplers[i].input);
            Read(s, "output", a.samplers[i].output);
            Read(s, "interpolation", a.samplers[i].interpolation);
        }
    }
}

void ReadCamera(json& o, Camera& c) {
    Read(o, "name", c.name);
    Read(o, "type", c.type);
    // Both projections are read whatever "type" says, so users must choose by c.type.
    if (json* p = Member(o, "perspective")) {
        Read(*p, "aspectRatio", c.perspective.aspect_ratio);
        Read(*p, "yfov", c.perspective.yfov);
        Read(*p, "zfar", c.perspective.zfar);
        Read(*p, "znear", c.perspective.znear);
    }
    if (json* p = Member(o, "orthographic")) {
        Read(*p, "xmag", c.orthographic.xmag);
        Read(*p, "ymag", c.orthographic.ymag);
        Read(*p, "zfar", c.orthographic.zfar);
        Read(*p, "znear", c.orthographic.znear);
    }
}

void ReadLight(json& o, Light& l) {
    Read(o, "name", l.name);
    Read(o, "type", l.type);
    Read(o, "color", l.color);
    Read(o, "intensity", l.intensity);
    Read(o, "range", l.range);
    if (json* spot = Member(o, "spot")) {
        Read(*spot, "innerConeAngle", l.spot.inner_cone_angle);
        Read(*spot, "outerConeAngle", l.spot.outer_cone_angle);
    }
    ReadExtras(o, l.extras_json_string);
}

} // namespace

void ReadDocument(json& doc, Model& model, std::vector<char>& material_has_pbr) {
    ReadArray(doc, "accessors", model.accessors, ReadAccessor);
    ReadArray(doc, "animations", model.animations, ReadAnimation);
    ReadArray(doc, "buffers", model.buffers, [](json& o, Buffer& b) {
        Read(o, "name", b.name);
        Read(o, "uri", b.uri);
        json* length = Member(o, "byteLength");
        // A negative, fractional or non-numeric length counts as absent, and the flag sets that
        // apart from a stated length of 0.
        b.has_byte_length = length && length->is_number_unsigned();
        if (b.has_byte_length) b.byte_length = static_cast<size_t>(length->get<uint64_t>());
    });
    ReadArray(doc, "bufferViews", model.buffer_views, [](json& o, BufferView& v) {
        Read(o, "name", v.name);
        Read(o, "buffer", v.buffer);
        Read(o, "byteOffset", v.byte_offset);
        Read(o, "byteLength", v.byte_length);
        Read(o, "byteStride", v.byte_stride);
        Read(o, "target", v.target);
    });
    if (json* list = Member(doc, "materials"); list && list->is_array()) {
        material_has_pbr.assign(list->size(), 0);
        // Recorded separately because a Material can't show the difference between an absent
        // object and one that holds only default values. Any value under the key counts, even one
        // that isn't an object.
        for (size_t i = 0; i < list->size(); ++i) material_has_pbr[i] = Member((*list)[i], "pbrMetallicRoughness") != nullptr;
    }
    ReadArray(doc, "materials", model.materials, ReadMaterial);
    ReadArray(doc, "meshes", model.meshes, ReadMesh);
    ReadArray(doc, "nodes", model.nodes, ReadNode);
    ReadArray(doc, "textures", model.textures, [](json& o, Texture& t) {
        Read(o, "name", t.name);
        Read(o, "sampler", t.sampler);
        Read(o, "source", t.source);
        ReadExtensions(o, t.extensions);
    });
    ReadArray(doc, "images", model.images, [](json& o, Image& image) {
        Read(o, "name", image.name);
        Read(o, "uri", image.uri);
        Read(o, "mimeType", image.mime_type);
        Read(o, "bufferView", image.buffer_view);
    });
    ReadArray(doc, "skins", model.skins, [](json& o, Skin& s) {
        Read(o, "name", s.name);
        Read(o, "inverseBindMatrices", s.inverse_bind_matrices);
        Read(o, "skeleton", s.skeleton);
        Read(o, "joints", s.joints);
    });
    ReadArray(doc, "samplers", model.samplers, [](json& o, Sampler& s) {
        Read(o, "name", s.name);
        Read(o, "minFilter", s.min_filter);
        Read(o, "magFilter", s.mag_filter);
        Read(o, "wrapS", s.wrap_s);
        Read(o, "wrapT", s.wrap_t);
    });
    ReadArray(doc, "cameras", model.cameras, ReadCamera);
    ReadArray(doc, "scenes", model.scenes, [](json& o, Scene& s) {
        Read(o, "name", s.name);
        Read(o, "nodes", s.nodes);
        ReadExtras(o, s.extras_json_string);
    });
    Read(doc, "scene", model.default_scene);
    Read(doc, "extensionsUsed", model.extensions_used);
    Read(doc, "extensionsRequired", model.extensions_required);
    ReadExtras(doc, model.extras_json_string);
    ReadExtensions(doc, model.extensions);
    // Has to follow the ReadExtensions call above, which moved the lights from the document into
    // model.extensions. ReadLight in turn moves their strings out, so names and types are to be
    // taken from model.lights afterwards.
    if (json* lights = Member(model.extensions, "KHR_lights_punctual"))
        ReadArray(*lights, "lights", model.lights, ReadLight);
}

} // namespace kx::gltf
