#pragma once
// An animation graph's parsed definition: parameters, and layers of states (each playing one clip
// or a blend space of clips) joined by transitions with conditions. Parsed once from a level's
// `kx_anim_graph` JSON and shared by every copy of the component; names and numbers only (clips
// and masks are matched when the graph binds).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kx {

struct AnimGraphDef {
    enum ParamType : std::int32_t { kFloat = 0, kBool = 1, kTrigger = 2 };
    // Where a parameter's value comes from each frame (unless a script set it).
    enum ParamSource : std::int32_t { kScript = 0, kSpeed, kForward, kSide, kVertical, kInAir, kTurn };
    enum MotionType : std::int32_t { kClip = 0, kBlend1d = 1, kBlend2d = 2 };
    enum ConditionOp : std::int32_t {
        kGreater = 0, kLess, kGreaterEqual, kLessEqual, kEqual, kNotEqual, kTrue, kFalse, kTriggered
    };

    struct Param {
        std::string name;
        std::int32_t type = kFloat;
        float default_value = 0.0f;
        std::int32_t source = kScript;
    };
    struct MotionPoint {
        std::string clip;
        float x = 0.0f;
        float y = 0.0f;
    };
    struct Motion {
        std::int32_t type = kClip;
        std::int32_t param_x = -1;
        std::int32_t param_y = -1;
        std::vector<MotionPoint> points;  // a one-parameter blend's sorted by x
    };
    struct State {
        std::string name;
        Motion motion;
        float speed = 1.0f;
        bool loop = true;
    };
    struct Condition {
        std::int32_t param = -1;
        std::int32_t op = kGreater;
        float value = 0.0f;
    };
    struct Transition {
        std::int32_t from = -1;       // -1: any state
        std::int32_t to = 0;
        float duration = 0.2f;        // seconds, never negative
        float exit_time = -1.0f;      // normalised state time; negative: none
        std::vector<Condition> conditions;
    };
    struct Layer {
        std::string name = "Layer";
        float weight = 1.0f;
        bool additive = false;
        std::vector<std::string> mask;  // object names; empty: the whole character
        bool mask_children = true;
        std::vector<State> states;
        std::int32_t start = 0;
        std::vector<Transition> transitions;
    };

    std::vector<Param> params;
    std::vector<Layer> layers;

    // The parameter of exactly that name; -1 when there is none.
    std::int32_t ParamIndex(std::string_view name) const;
};

// Fills `def` from a graph's JSON value; false, with the reason in *error when the failure has
// one, when the value is no graph. A member of the wrong JSON type is a failure too, with the
// JSON library's text. `def` is emptied first and is to be discarded after a failure.
bool ParseAnimGraph(const nlohmann::json& value, AnimGraphDef& def, std::string* error = nullptr);
// Fills `motion` from a state's motion object, looking its parameters up in `def`.
bool ParseStateMotion(const nlohmann::json& value, const AnimGraphDef& def, AnimGraphDef::Motion& motion,
                      std::string* error = nullptr);

} // namespace kx
