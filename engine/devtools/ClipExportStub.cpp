// Stand-ins for the export and the action message until they are built: weak, so the real
// definitions replace them at link time. The export writes nothing; the action is null.
#include <nlohmann/json.hpp>

#include "devtools/ClipExport.h"

namespace kx {

__attribute__((weak)) bool ExportGlbWithClips(const std::string&, const std::string&, const std::vector<kx::EditClip>&, std::string* error) {
    if (error) *error = "exporting clips into a .glb isn't built yet";
    return false;
}

__attribute__((weak)) nlohmann::json BuildBlenderAction(const kx::EditClip&, const std::string&, float, const nlohmann::json&) {
    return nullptr;
}

}  // namespace kx
