// The Vulkan renderer's shared declarations.
// A stand-in body until its pass is written; the stage's interface is kept.
#include "cookie.glsl"
