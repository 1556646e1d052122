#pragma once
// The clip editor's ways out for its clips besides the sidecar: a copy of the model's .glb in
// which the edited clips are real glTF animations (for other tools), and the action message that
// hands the working clip to the linked modelling tool.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scene/AnimSidecar.h"
#include "scene/GltfParse.h"

namespace kx {

// Writes a copy of the binary glTF `srcPath` to `outPath` with every clip as a glTF animation
// (an animation of the same name is replaced). The copy is written through a temporary file and
// a rename, never over the model itself, and only when the loader would read it again. On failure
// false with the reason in `error` (when given) and nothing written. The written file may hold at
// most `size_cap` bytes (what the loader reads, 1 GiB; tests give a small one).
bool ExportGlbWithClips(const std::string& srcPath, const std::string& outPath, const std::vector<kx::EditClip>& clips,
                        std::string* error, uint64_t size_cap = kMaxGltfFileBytes);

// The live-link message that hands `clip` to the modelling tool as an action of the armature
// `armature`: {"clip", "fps", "name", "op": "action", "rest"}. `rest` is the pose editor's rest
// pose (null without one).
nlohmann::json BuildBlenderAction(const kx::EditClip& clip, const std::string& armature, float fps,
                                  const nlohmann::json& rest);

}  // namespace kx
