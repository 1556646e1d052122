// Script bone offsets composed with whatever animates the bone, without piling up over frames.
#include "gameplay/CharacterIk.h"
#include "gameplay/IkDetail.h"
#include "scene/components/Transform.h"
#include "scene/components/Animation.h"

namespace kx {

using namespace ik;

bool ApplyBoneOffsets(Scene& scene) {
    Storage<BoneOffset>* offsets = scene.registry.find_storage<BoneOffset>();
    if (!offsets || offsets->empty()) return false;
    bool wrote = false;
    // Last frame's IK is put back first, so the offsets compose with the animated pose.
    if (Storage<CharacterIK>* characters = scene.registry.find_storage<CharacterIK>())
        for (entt::entity e : *characters) wrote |= RestorePosedRotations(scene, characters->get(e));
    for (entt::entity e : *offsets) {
        BoneOffset& offset = offsets->get(e);
        Transform* t = scene.registry.try_get<Transform>(e);
        if (!t || !Finite(offset.offset)) continue;
        const bool untouched = offset.has_applied && std::abs(glm::dot(t->rotation, offset.written)) > 0.999999f;
        const glm::quat base = untouched ? NormalizedOrIdentity(offset.written * glm::inverse(offset.applied)) : t->rotation;
        t->rotation = NormalizedOrIdentity(base * offset.offset);
        offset.applied = offset.offset;
        offset.written = t->rotation;
        offset.has_applied = true;
        wrote = true;
    }
    return wrote;
}

} // namespace kx
