/*
 * Keeps converters in one shared vector and matches extensions against it by exact, case-sensitive
 * comparison, so a path's extension should go through LowerExtension before the lookups.
 */
#include "base/ModelConverters.h"

#include <cctype>
#include <set>

namespace kx {

std::vector<ModelConverter>& ModelConverters() {
    static std::vector<ModelConverter> converters;
    return converters;
}

void AddModelConverter(ModelConverter converter) { ModelConverters().push_back(std::move(converter)); }

// The result points into the registry's vector; a later AddModelConverter may reallocate it and
// leave the pointer dangling.
const ModelConverter* ConverterFor(const std::string& extension) {
    if (extension.empty()) return nullptr;
    for (const ModelConverter& converter : ModelConverters())
        for (const std::string& listed : converter.extensions)
            if (listed == extension) return &converter;
    return nullptr;
}

// "Ship.FBX" gives ".fbx", but a file named just ".fbx" has no extension and gives "".
std::string LowerExtension(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    // The unsigned char cast keeps bytes above 127 from reaching tolower as negative values, which
    // is undefined.
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

bool IsGltfExtension(const std::string& extension) { return extension == ".glb" || extension == ".gltf"; }

bool IsForeignListedExtension(const std::string& extension) {
    static const std::set<std::string> listed = {
        ".fbx",  ".obj", ".dae",  ".3ds",     ".stl", ".ply",  ".3mf", ".x3d",  ".x3db",
        ".blend", ".usd", ".usda", ".usdc",    ".usdz", ".abc", ".x",   ".lwo",  ".lws",
        ".ase",  ".dxf", ".off",  ".ms3d",    ".b3d", ".md2",  ".md3", ".md5mesh", ".smd",
        ".ac",   ".ogex", ".amf", ".iqm",     ".cob", ".m3d",  ".lxo"};
    return listed.count(extension) != 0;
}

bool IsListedModelExtension(const std::string& extension) {
    if (IsGltfExtension(extension)) return true;
    // Both tests must pass: an extension outside the set stays unlisted even when ConverterFor
    // finds a converter.
    return IsForeignListedExtension(extension) && ConverterFor(extension) != nullptr;
}

}  // namespace kx
