#pragma once
// The streamed cells' lighting as both renderers upload it: the slots that changed since the last
// frame are copied into the set the renderers read, every slot after a new generation.
namespace kx {

struct CellLighting;
struct CellLightingSet;

void MirrorCellLighting(CellLighting& lighting, CellLightingSet& set);

} // namespace kx
