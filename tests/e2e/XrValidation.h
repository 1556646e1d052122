#pragma once
// Shared by the VR runs: the OpenXR core validation layer (Debian's openxr-layer-corevalidation)
// enabled over a run through the loader's environment, and what it reported.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Process.h"

namespace e2e {

// The folders the loader reads explicit layers' manifests from on this system.
inline const char* const kXrExplicitLayerFolders[] = {
    "/usr/share/openxr/1/api_layers/explicit.d",
    "/usr/local/share/openxr/1/api_layers/explicit.d",
    "/etc/openxr/1/api_layers/explicit.d",
};

// The core validation layer's name as its manifest gives it; empty when no manifest of it is
// installed or its library is missing.
inline std::string CoreValidationLayer() {
    for (const char* folder : kXrExplicitLayerFolders) {
        std::error_code ec;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
            if (entry.path().extension() != ".json") continue;
            std::ifstream in(entry.path());
            const nlohmann::json manifest = nlohmann::json::parse(in, nullptr, false);
            if (!manifest.is_object() || !manifest.contains("api_layer")) continue;
            const nlohmann::json& layer = manifest["api_layer"];
            const std::string name = layer.value("name", "");
            fs::path library = layer.value("library_path", "");
            if (library.is_relative()) library = entry.path().parent_path() / library;
            if (name.find("core_validation") != std::string::npos && fs::exists(library)) return name;
        }
    }
    return {};
}

// The environment words that enable `layer` over a run, its report written as text to `report`,
// and the loader telling on standard output which layers it loaded.
inline std::string WithValidationLayer(const std::string& layer, const fs::path& report) {
    return "XR_ENABLE_API_LAYERS=" + Quote(layer) + " XR_CORE_VALIDATION_EXPORT_TYPE=text" +
           " XR_CORE_VALIDATION_FILE_NAME=" + Quote(report.string()) + " XR_LOADER_DEBUG=info";
}

// The loader said it put the layer in the run's call chain.
inline bool ValidationLayerLoaded(const Result& r, const std::string& layer) {
    return Has(r.out + r.err, "succeeded loading layer " + layer);
}

// The report's messages of one severity ("VALID_ERROR", "VALID_WARNING"): the first line of
// each. The layer writes its report only once it has something to say.
inline std::vector<std::string> ValidationMessages(const fs::path& report, const std::string& severity) {
    std::vector<std::string> out;
    std::ifstream in(report);
    for (std::string line; std::getline(in, line);)
        if (line.find("[" + severity + " ") != std::string::npos) out.push_back(line);
    return out;
}

// The report's first lines, for a failure's text.
inline std::string ValidationReport(const fs::path& report, int lines = 40) {
    std::ifstream in(report);
    std::string out;
    for (std::string line; lines-- > 0 && std::getline(in, line);) out += line + "\n";
    return out;
}

} // namespace e2e
