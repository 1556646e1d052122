#pragma once
// Edited clips leaving the viewer: baked into a copy of the model as glTF animations, or handed to
// the modelling tool as an action over the live link.
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "scene/AnimSidecar.h"

namespace kx {

// A copy of the .glb at srcPath (or the .gltf's .glb) written to outPath with each clip as a glTF
// animation; false with the reason in `error` when nothing was written.
bool ExportGlbWithClips(const std::string& srcPath, const std::string& outPath, const std::vector<kx::EditClip>& clips, std::string* error);
// The live-link "action" message of a clip for the armature of that name: its frame rate, the
// editor's rest pose (null for none) and the clip.
nlohmann::json BuildBlenderAction(const kx::EditClip& clip, const std::string& armature, float fps, const nlohmann::json& rest);

}  // namespace kx
