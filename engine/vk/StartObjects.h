#pragma once
// The device objects the renderer makes once at start-up and keeps until shutdown, each made
// from the context alone: the samplers, the descriptor set and pipeline layouts, the scene sets'
// pool, a frame in flight's buffers, the default images that stand in for the baked light, and
// the sprite quad.
#include <memory>

#include "vk/Catalogue.h"
#include "vk/Context.h"
#include "vk/FrameResources.h"

namespace kx {

class Mesh;

namespace vk {

// The samplers, in the order Samplers lists them; a handle the device refused stays null.
Samplers MakeSamplers(Context& context);
void DestroySamplers(VkDevice device, Samplers& samplers);

// The scene set's layout (bindings 0 to 33, uTextures[] last), the other sets' and the pipeline
// layouts over them; false when the scene's layout couldn't be made (the rest is then not tried).
bool MakeLayouts(Context& context, Layouts& layouts);
// Destroys every layout made, the catalogue's lamp culling pair too; every handle is null after.
void DestroyLayouts(VkDevice device, Layouts& layouts);

// The pool the frames' scene sets come from (null when the device refused it).
VkDescriptorPool MakeScenePool(Context& context);

// A frame in flight's buffers; false when one that every frame writes through is missing or
// unmapped (a frame without them can't be drawn).
bool MakeFrameBuffers(Context& context, PerFrame& frame);

// The one-texel images bound where no baked light is loaded: no light in the lightmap and the
// probe volume, no cell layers, and a slot table naming no cell (-1).
struct DefaultImages {
    Image lightmap, probes, cellArrays, cellSlots;

    void Make(Context& context);
    void Release(Context& context);
};

// The unit quad sprites are drawn with: centred, in the z = 0 plane facing +z, the picture's
// top-left corner at the quad's top-left, no lightmap coordinates.
std::shared_ptr<Mesh> MakeSpriteQuad();

} // namespace vk
} // namespace kx
