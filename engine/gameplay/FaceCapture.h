#pragma once
// The 52-channel (ARKit-named) face rigs and the face-capture takes played on them. The rigs,
// their channel binding and the takes' playback come with the face-channels-and-takes work;
// until then no character gets a rig: the coverage count is 0, nothing is bound, applied or
// restored, and the capture state holds nothing. The face and speech system already calls each
// of these from its place.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "scene/Entity.h"

namespace kx {

class Scene;

// On a character whose morph targets follow the ARKit names: its 52 channels' bindings and the
// weights the face and captures ask for.
struct FaceRig {
    bool bound = false;                       // the channels have been bound to targets
    std::uint64_t covered = 0;                // bit i: channel i has at least one target
    float arkit_target[52] = {};              // what the face's speech layer asks for
    std::uint64_t target_stamp = 0;           // the frame `arkit_target` was written for
    float mouth_busy = 0.0f;                  // how much a line moves the mouth, 0 to 1
    std::map<std::string, float> moods;       // the face's mood weights, copied each frame
};

struct FaceCapture;

// What the face-capture player keeps between frames: the take-finished callback, the takes
// loaded this level by path and the next take id.
struct FaceCaptureState {
    std::function<void(std::int32_t take, bool interrupted)> on_take_done;
    std::map<std::string, std::shared_ptr<FaceCapture>> takes;
    std::int32_t next_take = 1;
};

// Forgets the level's takes and playback (the callback stays).
void ResetFaceCaptureState(FaceCaptureState& state);
// The number of distinct ARKit channels the morph targets of `root`'s subtree name.
int ArkitCoverage(const Scene& scene, entt::entity root);
// Binds a rig's 52 channels to the morph targets below `root`.
void BindArkitChannels(Scene& scene, entt::entity root, FaceRig& rig);
// Plays the takes and the face's speech layer into the rigs; true when any pose was written.
bool ApplyFaceCaptures(FaceCaptureState& state, Scene& scene, float dt, std::uint64_t frame);
// Puts back what the rigs wrote last frame.
void RestoreArkitWrites(Scene& scene);

} // namespace kx
