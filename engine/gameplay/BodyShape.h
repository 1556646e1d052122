#pragma once
// Body shapes from the character creator: a humanoid body takes a few named values in -1..1.
// Height scales the body's root; build, weight, muscle, shoulders and hips rescale the skin
// around its joints (new inverse bind matrices) and move the shoulders and hips apart; any value
// also drives the morph targets named for it ("creator_nose", "cr_nose", "Body.cr_nose"); the
// face sliders work through such targets only.
//
// The values live in a kx::BodyMorph on the character's root. BindBodyMorph finds what the body
// offers once (its skins, its humanoid bones, its creator morph targets); every frame
// RestoreBodyShapeTransforms takes the bone and height edits off before the clips play and
// ApplyBodyShapes puts them back after them, over whatever pose the clips gave. An edit that
// something else changed in between is left alone and becomes the next frame's base.
//
// Values come from scripts and other players: names are lower-cased, at most 256 are kept per
// body, every value is clamped and a non-finite one is stored as 0. A weight the creator leaves
// to others is written as NaN; the renderers read NaN as 0. Main thread only (the registry).
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "gameplay/HumanoidBones.h"
#include "scene/Entity.h"

namespace kx {

class Scene;

// One row of the character creator: its key, its label and whether it works through morph
// targets only.
struct CreatorSlider {
    std::string_view key;
    std::string_view label;
    bool shape = false;
};

// The eleven sliders in their order.
const std::vector<CreatorSlider>& CreatorSliders();

// The most morph names one body keeps.
inline constexpr std::size_t kMostBodyMorphNames = 256;

// A joint of a skin as the reshaping sees it: its kind, its place along the spine, the unit axis
// toward the next joint of its limb (zero when none), its bind position in the mesh's space and,
// for a clavicle, its length and how much of it lies across the body.
struct BodyJoint {
    enum Type : std::uint8_t { None, Hips, Spine, Neck, Clavicle, UpperArm, ForeArm, Thigh, Shin };
    std::int32_t joint = -1;   // index in the skin's joint list
    Type type = None;
    float place = 0.0f;
    glm::vec3 axis{0.0f};
    glm::vec3 position{0.0f};
    float clavicle_length = 0.0f;
    float clavicle_across = 0.0f;   // |side axis . axis|
};

struct BodyMorph {
    // A skin of the body: its entity, its inverse bind matrices as loaded, and the joints the
    // reshaping scales with the body's axes (side, up, front) and torso length (from the bind
    // pose; empty when the skin doesn't hold the hips, the head and both thighs).
    struct SkinRecord {
        entt::entity skin{entt::null};
        std::vector<glm::mat4> inverse_bind;
        std::vector<BodyJoint> joints;
        glm::vec3 side{1.0f, 0.0f, 0.0f};
        glm::vec3 up{0.0f, 1.0f, 0.0f};
        glm::vec3 front{0.0f, 0.0f, 1.0f};
        float torso = 0.0f;
    };
    // A bone moved by a value: its local offset per unit of value, the position it had before
    // (its base) and the one written.
    struct BoneOffset {
        entt::entity bone{entt::null};
        std::string key;
        glm::vec3 direction{0.0f};
        glm::vec3 base{0.0f};
        glm::vec3 written{0.0f};
        bool applied = false;
    };
    struct MorphBinding {
        entt::entity mesh{entt::null};
        std::int32_t target = 0;
        std::string key;
    };
    struct HeightState {
        glm::vec3 base{1.0f};
        glm::vec3 written{1.0f};
        bool applied = false;
    };

    std::map<std::string, float, std::less<>> values;
    bool dirty = true;    // the values changed: the skins are reshaped and the weights written
    bool bound = false;   // BindBodyMorph has run
    std::vector<SkinRecord> skins;
    std::vector<BoneOffset> bone_offsets;
    std::vector<MorphBinding> morph_bindings;
    std::vector<std::string> keys;   // the distinct creator keys of the body's morph targets
    HeightState height;
    // The body's humanoid bones, found when it was bound.
    HumanoidBones humanoid;
    bool humanoid_found = false;
};

// The creator key of a morph target's name ("creator_nose", "cr_nose", "body.cr_nose": "nose"),
// or "" when it names none.
std::string CreatorKeyOf(std::string_view name);
// The stored value of the key, 0 when it has none.
float ValueOf(const BodyMorph& morph, std::string_view key);

// Stores values on the entity's body (a kx::BodyMorph is added when it has none), replacing the
// old ones with `replace`, and marks it changed. Nothing for an invalid entity.
void SetBodyMorphs(Scene& scene, entt::entity entity, const std::map<std::string, float>& values, bool replace);
// Finds the body's skins, creator morph targets, humanoid bones and bone offsets again (the
// skins get their loaded matrices back first).
void BindBodyMorph(Scene& scene, entt::entity entity, BodyMorph& morph);
// The body's skins reshaped for its values: from their loaded inverse bind matrices, each
// humanoid joint scaled about itself across (and, for a clavicle, along) its bone. A skin whose
// joint count changed since binding is skipped.
void ReshapeSkin(Scene& scene, entt::entity entity, BodyMorph& morph);
// Takes off the bone offsets and height scale written last frame where they still stand.
void RestoreBodyShapeTransforms(Scene& scene);
// Binds, reshapes and writes morph weights where needed, then moves the bones and scales the
// bodies; true when it changed a transform.
bool ApplyBodyShapes(Scene& scene);

} // namespace kx
