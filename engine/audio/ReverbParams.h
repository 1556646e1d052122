#pragma once

namespace kx {

// The reverb's seven parameters.
struct ReverbParams {
    float wet = 0.0f;            // level of the reverberated signal
    float room = 0.5f;           // room size (decay length), 0..1
    float damping = 0.5f;        // high-frequency damping of the tail, 0..1
    float pre_delay = 0.0f;      // seconds before the reverb starts (0..0.45 in use)
    float echo = 0.0f;           // level of the discrete echo
    float echo_delay = 0.3f;     // seconds between echoes (0.02..1.4 in use)
    float echo_feedback = 0.3f;  // share of each echo fed into the next (0..0.9 in use)
};

} // namespace kx
