// The audio system's step of the frame, in its fixed order, and the parts of the mix that
// other parts of the system keep (music, score, cues).
#include <algorithm>

#include "audio/AudioImpl.h"
#include "scene/Rooms.h"
#include "scene/Scene.h"

namespace kx {

namespace {

// The music playlist's advance. No music plays yet.
void AdvancePlaylist(AudioSystem::Impl&) {}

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
    PlaceListenerAndVoices(*this, scene, camera_position, camera_forward, dt);
    BlendReverb(s, scene, camera_position, dt, Rooms::Find(scene));
    UpdateOcclusion(scene, camera_position, dt, physics);
    AdvancePlaylist(s);
    UpdateScore(dt);
    FreeFinishedVoices(s);
}

// The interactive score: none is defined yet.
void AudioSystem::UpdateScore(float) {}

// Cues are not kept yet.
void AudioSystem::DefineCue(const SoundCue&) {}

} // namespace kx
