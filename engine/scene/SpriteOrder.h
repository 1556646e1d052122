#pragma once
// The order both renderers draw sprites in.
#include "scene/components/Render.h"

namespace kx {

// Whether sprite a (at view depth depthA) draws before b: layer, then order, then cutouts before
// blended sprites; cutouts grouped by picture so they batch, and far to near so blended ones
// compose.
bool SpriteDrawsBefore(const Sprite& a, float depthA, const Sprite& b, float depthB);

} // namespace kx
