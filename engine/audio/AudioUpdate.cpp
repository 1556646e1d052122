// The audio system's step of the frame, in its fixed order, and the parts of the mix that
// other parts of the system keep (buses, reverb, occlusion, music, cues).
#include <algorithm>

#include "audio/AudioImpl.h"
#include "scene/Scene.h"

namespace kx {

namespace {

// The listener at the camera and the voices that follow their entities. Nothing moves yet:
// voices stay where they started and the listener at the origin.
void PlaceListenerAndVoices(AudioSystem::Impl&, Scene&, const glm::vec3&, const glm::vec3&, float) {}

// The reverb blend from the zones around the listener. No zones are read yet: the reverb keeps
// its first parameters (dry).
void BlendReverb(AudioSystem::Impl&, Scene&, const glm::vec3&, float) {}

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
    PlaceListenerAndVoices(s, scene, camera_position, camera_forward, dt);
    BlendReverb(s, scene, camera_position, dt);
    UpdateOcclusion(scene, camera_position, dt, physics);
    AdvancePlaylist(s);
    UpdateScore(dt);
    FreeFinishedVoices(s);
}

// Snapshots, ducking and the bus gains: not kept yet, so every bus stays at its first gain (1)
// and its open filter.
float AudioSystem::UpdateBuses(float) { return 0.0f; }

// Occlusion through walls and routing through portals: not traced yet; voices keep gain 1.
void AudioSystem::UpdateOcclusion(Scene&, const glm::vec3&, float, PhysicsWorld*) { occlusion.rays_used = 0; }

// The interactive score: none is defined yet.
void AudioSystem::UpdateScore(float) {}

// Reverb presets are not kept yet: the reverb stays dry whatever the level names.
void AudioSystem::SetReverb(const std::string&) {}

// Cues are not kept yet.
void AudioSystem::DefineCue(const SoundCue&) {}

} // namespace kx
