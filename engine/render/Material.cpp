/*
 * Classifies a material by alpha mode or transmission; null counts as neither.
 */
#include "render/Material.h"

#include "render/Texture.h"

namespace kx {

bool BlendsOrTransmits(const Material* m) { return m && (m->alpha_mode == 2 || m->transmission > 0.0f); }

} // namespace kx
