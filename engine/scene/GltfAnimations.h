#pragma once
// The animations of a glTF file being spawned become the scene's animation clips: one clip per
// glTF animation that drives at least one spawned node. The load also keeps every animated
// entity's load-time local transform as its kx::RestPose, attaches the named events of the
// scene key kx_anim_events, and lets the model's edited-clip file beside it change the clips.
// Main thread only; nothing here fails: unusable channels and entries are skipped, and a clip
// whose channels hold keys that aren't finite numbers warns once as it passes them over.
#include <cstddef>

namespace kx {

class Loader;

// Most keys one channel may hold, most morph weights (keys x targets) of one channel, and most
// floats all channels of one file may make; a channel past them is skipped, so a file can't
// make the engine allocate without bound (accessors without buffer data cost nothing to store).
constexpr size_t kMaxAnimationKeys = size_t(1) << 20;
constexpr size_t kMaxMorphWeightEntries = size_t(1) << 22;
constexpr size_t kMaxAnimationFloatsPerFile = size_t(1) << 26;
// Most events one clip takes from kx_anim_events.
constexpr size_t kMaxClipEvents = 4096;

// Appends the clips of the loader's document for the entities of its node pass.
void LoadAnimations(Loader& loader);

} // namespace kx
