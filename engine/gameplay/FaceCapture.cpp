#include "gameplay/FaceCapture.h"

namespace kx {

void ResetFaceCaptureState(FaceCaptureState& state) {
    state.takes.clear();
}

int ArkitCoverage(const Scene&, entt::entity) { return 0; }

void BindArkitChannels(Scene&, entt::entity, FaceRig&) {}

bool ApplyFaceCaptures(FaceCaptureState&, Scene&, float, std::uint64_t) { return false; }

void RestoreArkitWrites(Scene&) {}

} // namespace kx
