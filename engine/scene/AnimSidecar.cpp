#include "scene/AnimSidecar.h"

namespace kx {

// The clip editor's file format belongs to the model viewer, which is not part of this build
// yet: until it is, edited clips are not applied and the clips stay as the file gives them.
bool ApplyAnimSidecar(Scene&, const std::string&, size_t, const std::function<entt::entity(std::string_view)>&) {
    return false;
}

} // namespace kx
