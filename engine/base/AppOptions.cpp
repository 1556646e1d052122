#include "base/AppOptions.h"

namespace kx {

// Below the scene, whose level settings switch the body in force.
std::string GameDefaultBody = "default_guy.glb";
std::string DefaultBody = "default_guy.glb";
std::string AssetsFolder;

} // namespace kx
