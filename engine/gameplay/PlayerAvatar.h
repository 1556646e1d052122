#pragma once
// The local player's controller and movement settings; the frame copies the game
// context's player options into it every frame.
namespace kx {

struct PlayerAvatar {
    static constexpr float kStandingEyeHeight = 1.65f;

    float walk_speed = 4.5f;
    float sprint_speed = 8.0f;
    float run_speed = 12.0f;
    float eye_height = kStandingEyeHeight;
    float crouch_speed = 2.2f;
    float eye_scale = 1.0f;          // eye height / 1.65
    bool flying = false;
    bool fly = true;
    float ground_time = -1.0f;
    float vertical_speed = 0.0f;
    float fall_distance = 0.0f;
    float step_height_scale = 1.2f;  // the three figures below are the controller's own
    float radius_scale = 1.45f;
    float air_control = 3.0f;
    bool in_flight = false;
    bool flight = false;
    bool flight_requested = false;
    float flight_speed = 10.0f;
    float flight_boost = 2.5f;
    bool crouching = false;
    bool crouch = true;
    bool sprinting = false;
    bool can_sprint = true;
    bool first_person_lock = false;
    float swim_speed = 3.5f;
    float swim_depth = 0.35f;
    bool swimming = false;

    // The eye height the frame chooses: the context's when above 0, else the body's
    // when above 0, else the standing eye height.
    static float ChooseEyeHeight(float context_eye_height, float body_eye_height) {
        if (context_eye_height > 0.0f) return context_eye_height;
        if (body_eye_height > 0.0f) return body_eye_height;
        return kStandingEyeHeight;
    }
};

} // namespace kx
