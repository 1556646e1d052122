#pragma once
// The process-wide list of converters that turn foreign model files into binary glTF, and the
// questions the viewer asks of it: which converter opens an extension, which files belong in the
// model list.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kx {

struct ModelConverter {
    std::string name;                     // "Blender" or "Assimp"
    std::vector<std::string> extensions;  // lower case with the dot (".fbx"), in the converter's order
    // Writes a binary glTF at output; on failure returns false and may set a one-line reason.
    std::function<bool(const std::filesystem::path& source, const std::filesystem::path& output,
                       std::string& error)>
        convert;
};

// The registry, created on first use so that a converter registering from a static initialiser
// finds it whatever the order of initialisation.
std::vector<ModelConverter>& ModelConverters();
void AddModelConverter(ModelConverter converter);
// The first converter, in registry order, listing exactly this extension; null when none does.
const ModelConverter* ConverterFor(const std::string& extension);
// The file's extension with its dot, lower-cased A to Z only; empty when it has none.
std::string LowerExtension(const std::filesystem::path& path);
bool IsGltfExtension(const std::string& extension);
// The foreign extensions that may appear in the model list when a converter opens them.
bool IsForeignListedExtension(const std::string& extension);
bool IsListedModelExtension(const std::string& extension);

}  // namespace kx
