// Edited clips in the scene. Applying them comes next: until then the clips stay as the file
// gives them.
#include "scene/AnimSidecar.h"

namespace kx {

size_t ApplyAnimSidecar(Scene&, const std::string&, size_t, const NodeEntityFn&) { return 0; }

} // namespace kx
