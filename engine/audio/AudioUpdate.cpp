// The audio system's step of the frame, in its fixed order.
#include <algorithm>
#include <cmath>

#include "audio/AudioImpl.h"
#include "scene/Rooms.h"
#include "scene/Scene.h"

namespace kx {

namespace {

// One-shots that reached their end or were released go, with their filters.
void FreeFinishedVoices(AudioSystem::Impl& s) {
    std::erase_if(s.one_shots, [](const Voice& v) { return v.released || ma_sound_at_end(v.sound.get()); });
}

} // namespace

void AudioSystem::Update(Scene& scene, const glm::vec3& camera_position, const glm::vec3& camera_forward, float dt,
                         PhysicsWorld* physics) {
    Impl& s = *impl_;
    if (!s.ready) return;
    s.clock += std::max(0.0, double(dt));
    if (!s.output_started && !s.paused && s.clock >= s.next_try) TryStartOutput(true);
    UpdateBuses(dt);
    // A camera that scripts moved to a place that is not a number leaves the listener where it
    // last was, for the reverb and the walls as much as for the mixer.
    const glm::vec3& c = camera_position;
    const bool finite = std::isfinite(c.x) && std::isfinite(c.y) && std::isfinite(c.z);
    const glm::vec3 listener = finite ? camera_position : s.listener_previous;
    PlaceListenerAndVoices(*this, scene, listener, camera_forward, dt);
    BlendReverb(s, scene, listener, dt, Rooms::Find(scene));
    UpdateOcclusion(scene, listener, dt, physics);
    AdvancePlaylist(*this);
    UpdateScore(dt);
    FreeFinishedVoices(s);
}

} // namespace kx
