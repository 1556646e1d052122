// Sounds and voices: loading, the ways a sound starts (by name, from a scene object, as a
// one-shot, as a spoken line), the handle controls and the level-start pass.
#include <algorithm>
#include <cmath>
#include <vector>

#include <glm/geometric.hpp>

#include "audio/AudioImpl.h"
#include "base/Log.h"
#include "scene/components/Transform.h"
#include "scene/components/Audio.h"
#include "scene/Scene.h"
#include "scene/WorldSettings.h"

namespace kx {

namespace {

// The bus a caller asked for, or the operation's own when it gave 0 or no bus at all.
std::int32_t BusOr(std::int32_t bus, std::int32_t fallback) {
    // The master bus is refused too, so the result can index s.buses as long as the fallback is a
    // valid bus.
    return bus > kBusMaster && bus < kBusCount ? bus : fallback;
}

void GiveFilter(AudioSystem::Impl& s, Voice& voice) {
    voice.filter.reset(CreateFilterNode(ma_engine_get_node_graph(&s.engine),
                                        static_cast<float>(ma_engine_get_sample_rate(&s.engine))));
}

void PlaceSound(Voice& voice, const glm::vec3& position) {
    // Kept in the voice as well as in the sound, so the two must change together.
    voice.position = position;
    ma_sound_set_position(voice.sound.get(), position.x, position.y, position.z);
}

// A handle is an index into voices, and a slot without a sound counts as released. The pointer
// holds only until the vector grows or is cleared.
Voice* Handle(std::vector<Voice>& voices, std::int32_t handle) {
    // The negative test comes first, because the cast would turn -1 into a huge index.
    if (handle < 0 || static_cast<std::size_t>(handle) >= voices.size()) return nullptr;
    Voice& v = voices[static_cast<std::size_t>(handle)];
    return v.sound ? &v : nullptr;
}

// Keeps the voice in the first slot a released voice left, else at the end; its handle.
std::int32_t Keep(std::vector<Voice>& voices, Voice&& voice) {
    // Slots are reused and not erased, since erasing one would shift the handles of all later
    // voices.
    for (std::size_t i = 0; i < voices.size(); ++i) {
        if (voices[i].sound) continue;
        voices[i] = std::move(voice);
        return static_cast<std::int32_t>(i);
    }
    voices.push_back(std::move(voice));
    return static_cast<std::int32_t>(voices.size() - 1);
}

const Voice* Line(const std::vector<Voice>& one_shots, std::int32_t id) {
    // 0 is what PlayLine returns on failure, so it must not match a one-shot.
    if (id == 0) return nullptr;
    for (const Voice& v : one_shots)
        if (v.line_id == id) return &v;
    return nullptr;
}

} // namespace

// Links sound to filter to bus, or sound straight to bus. The callers create the filter first,
// because the path is chosen by whether it exists.
void RouteVoice(AudioSystem::Impl& s, Voice& voice) {
    ma_node* bus = s.buses[BusOr(voice.bus, kBusEffects)];
    if (voice.filter) {
        LinkNodes(voice.sound.get(), voice.filter.get());
        LinkNodes(voice.filter.get(), bus);
    } else {
        LinkNodes(voice.sound.get(), bus);
    }
}

// The sound comes back looping, at volume 0 and not started: it is heard only after SetVolume and
// StartSound.
std::int32_t AudioSystem::Play(const std::string& path, std::int32_t bus) {
    Impl& s = *impl_;
    if (!s.ready) return -1;
    Voice v;
    if (!LoadSound(s, v, path, true)) return -1;
    v.bus = BusOr(bus, kBusAmbience);
    ma_sound* sound = v.sound.get();
    ma_sound_set_looping(sound, MA_TRUE);
    ma_sound_set_volume(sound, 0.0f);
    ma_sound_set_spatialization_enabled(sound, MA_FALSE);
    RouteVoice(s, v);
    return Keep(s.voices, std::move(v));
}

std::int32_t AudioSystem::PlaySpatial(Scene& scene, entt::entity entity, float range) {
    Impl& s = *impl_;
    SoundSource* source = scene.registry.try_get<SoundSource>(entity);
    if (!source || !s.ready || source->sound.empty()) return -1;
    Voice v;
    if (!LoadSound(s, v, source->sound, source->loop && !source->spatial)) return -1;
    std::int32_t bus = kNoBus;
    // An unknown bus name and the master bus both end up on effects.
    if (!ParseBus(source->bus, bus) || bus == kBusMaster) bus = kBusEffects;
    v.bus = bus;
    v.spatial = source->spatial;
    v.entity = entity;
    v.pitch = source->pitch;
    v.occlusion = source->occlude;
    v.doppler = source->doppler;
    if (v.spatial) GiveFilter(s, v);

    ma_sound* sound = v.sound.get();
    ma_sound_set_looping(sound, source->loop ? MA_TRUE : MA_FALSE);
    ma_sound_set_volume(sound, source->volume);
    ma_sound_set_spatialization_enabled(sound, v.spatial ? MA_TRUE : MA_FALSE);
    ApplyVoicePitch(s, v);
    if (v.spatial) {
        // With a range the sound fades in a straight line to silence: 20 gives full volume up to 2
        // and nothing from 20 on. Without one the object's radius sets an inverse curve: a radius
        // of 8 gives a minimum of 2 and a maximum of 32.
        if (range > 0.0f) {
            ma_sound_set_attenuation_model(sound, ma_attenuation_model_linear);
            ma_sound_set_min_distance(sound, std::max(0.5f, 0.1f * range));
            ma_sound_set_max_distance(sound, std::max(1.0f, range));
        } else {
            ma_sound_set_attenuation_model(sound, ma_attenuation_model_inverse);
            ma_sound_set_min_distance(sound, std::max(0.5f, source->radius / 4.0f));
            ma_sound_set_max_distance(sound, 4.0f * source->radius);
        }
        // The fourth column of the world matrix is the object's position.
        PlaceSound(v, glm::vec3(scene.WorldMatrix(entity)[3]));
    }
    RouteVoice(s, v);
    // A source without autoplay still gets its handle, and StartSound can start it later.
    if (source->autoplay) ma_sound_start(sound);
    source->voice = Keep(s.voices, std::move(v));
    return source->voice;
}

// Plays once and gives no handle: the voice goes to one_shots, out of reach of the handle
// controls. Without a position it plays unspatialised and has no filter.
void AudioSystem::PlayAt(const std::string& path, float volume, std::optional<glm::vec3> position, std::int32_t bus,
                         const PlayOptions& options) {
    Impl& s = *impl_;
    if (!s.ready) return;
    Voice v;
    if (!LoadSound(s, v, path, false)) return;
    v.bus = BusOr(bus, kBusEffects);
    v.spatial = position.has_value();
    v.pitch = options.pitch;
    if (v.spatial) GiveFilter(s, v);

    ma_sound* sound = v.sound.get();
    ma_sound_set_volume(sound, volume);
    ma_sound_set_spatialization_enabled(sound, v.spatial ? MA_TRUE : MA_FALSE);
    ApplyVoicePitch(s, v);
    if (v.spatial) {
        if (options.range > 0.0f) {
            ma_sound_set_attenuation_model(sound, ma_attenuation_model_linear);
            // The minimum must stay below the maximum, or the linear fade has no length to divide
            // by. A range of 5 with near 10 gives 4.95; near 0 gives 0.1.
            ma_sound_set_min_distance(sound, std::min(0.99f * options.range, std::max(options.near, 0.1f)));
            ma_sound_set_max_distance(sound, options.range);
        } else {
            // Here the sound keeps its default attenuation model, and a near of 0 or less keeps
            // the default minimum distance.
            if (options.near > 0.0f) ma_sound_set_min_distance(sound, options.near);
            ma_sound_set_rolloff(sound, options.rolloff);
        }
        PlaceSound(v, *position);
    }
    RouteVoice(s, v);
    ma_sound_start(sound);
    s.one_shots.push_back(std::move(v));
}

void AudioSystem::StartSound(std::int32_t handle, bool rewind) {
    Voice* v = Handle(impl_->voices, handle);
    if (!v) return;
    // Without rewind a stopped sound goes on from where it was, since stopping doesn't move its
    // position.
    if (rewind && ma_sound_get_data_source(v->sound.get())) ma_sound_seek_to_pcm_frame(v->sound.get(), 0);
    ma_sound_start(v->sound.get());
}

void AudioSystem::Stop(std::int32_t handle) {
    if (Voice* v = Handle(impl_->voices, handle)) ma_sound_stop(v->sound.get());
}

void AudioSystem::Release(std::int32_t handle) {
    // Assigning an empty voice frees the sound and its filter but keeps the slot, so other handles
    // stay valid and Keep can fill it again.
    if (Voice* v = Handle(impl_->voices, handle)) *v = Voice{};
}

bool AudioSystem::IsPlaying(std::int32_t handle) const {
    const Voice* v = Handle(impl_->voices, handle);
    return v && ma_sound_is_playing(v->sound.get());
}

void AudioSystem::SetVolume(std::int32_t handle, float volume) {
    // The order of the arguments also turns NaN into 0, because std::max returns its first one
    // when the comparison fails.
    if (Voice* v = Handle(impl_->voices, handle)) ma_sound_set_volume(v->sound.get(), std::max(0.0f, volume));
}

void AudioSystem::SetPitch(std::int32_t handle, float pitch) {
    Voice* v = Handle(impl_->voices, handle);
    if (!v) return;
    v->pitch = std::clamp(pitch, 0.05f, 8.0f);
    ApplyVoicePitch(*impl_, *v);
}

void AudioSystem::SetPan(std::int32_t handle, float pan) {
    Voice* v = Handle(impl_->voices, handle);
    // A pan that is not a number would turn the whole mix into noise for good.
    if (v) ma_sound_set_pan(v->sound.get(), std::isnan(pan) ? 0.0f : std::clamp(pan, -1.0f, 1.0f));
}

float AudioSystem::SoundLevel(std::int32_t handle) const {
    const Voice* v = Handle(impl_->voices, handle);
    return v ? FilterLevel(v->filter.get()) : 0.0f;
}

OcclusionState AudioSystem::OcclusionInfo(std::int32_t handle) const {
    const Voice* v = Handle(impl_->voices, handle);
    return v ? v->occluded : OcclusionState{};
}

DopplerReport AudioSystem::DopplerInfo(std::int32_t handle) const {
    const Voice* v = Handle(impl_->voices, handle);
    DopplerReport report;
    if (!v || !v->spatial) return report;
    const Impl& s = *impl_;
    report.pitch = v->sound->engineNode.spatializer.dopplerPitch;
    report.velocity = v->velocity;
    // Uses the previous positions of listener and voice.
    const glm::vec3 towards = s.listener_previous - v->previous_position;
    const float distance = glm::length(towards);
    // Positive when the two draw closer: a voice moving at 5 straight towards a listener at rest
    // gives 5. At almost no distance there is no direction to divide by, so the speed keeps its
    // default.
    if (distance > 0.0001f) report.speed = glm::dot(v->velocity - s.listener_velocity, towards) / distance;
    return report;
}

void AudioSystem::StopAllSounds() {
    // Must come before the sweep below: a decoded file expires only once the voices that share it
    // are gone. Handles given out earlier are no longer valid.
    impl_->voices.clear();
    std::erase_if(impl_->decoded_files, [](const auto& file) { return file.second.expired(); });
}

void AudioSystem::StartLevel(Scene& scene) {
    StopAllSounds();
    impl_->script_zones.clear();
    SetReverb(scene.environment.reverb_default);
    impl_->reverb_started = false;  // the new level's reverb applies at once
    // Cues are defined before the test for ready, so they exist even when sound can't play.
    for (const SoundCue& cue : scene.environment.sound_cues) DefineCue(cue);
    if (!impl_->ready) return;
    std::vector<entt::entity> sources;  // the storage from its last element to its first
    for (entt::entity e : scene.registry.view<SoundSource>()) sources.push_back(e);
    for (entt::entity e : sources) {
        // Range 0 selects the fade by the object's radius. A result of 0 is a valid handle, so
        // only negative values are failures.
        if (PlaySpatial(scene, e, 0.0f) >= 0) continue;
        // The loader's lines name the file; the object and its key are where the game maker fixes it.
        const SoundSource& source = scene.registry.get<SoundSource>(e);
        const NameComponent* name = scene.registry.try_get<NameComponent>(e);
        // An object with no sound named also fails in PlaySpatial, but that is no error and gets
        // no warning.
        if (!source.sound.empty())
            Log(LogLevel::Warn, "%s: its kx_sound names %s, which can't be loaded", name ? name->name.c_str() : "(unnamed)",
                source.sound.c_str());
    }
}

// ---- spoken lines

std::int32_t AudioSystem::PlayLine(const std::string& path, float volume, entt::entity speaker, std::int32_t bus,
                                   float pitch) {
    Impl& s = *impl_;
    if (!s.ready) return 0;
    Voice v;
    if (!LoadSound(s, v, path, false)) return 0;
    v.bus = BusOr(bus, kBusVoice);
    // A line without a speaker plays unspatialised, with no filter.
    v.spatial = speaker != entt::null;
    v.entity = speaker;
    v.pitch = pitch;
    // Taken only after the file has loaded, so a failed line uses up no id.
    v.line_id = s.next_line_id++;
    if (v.spatial) GiveFilter(s, v);
    ma_sound* sound = v.sound.get();
    ma_sound_set_volume(sound, volume);
    ma_sound_set_spatialization_enabled(sound, v.spatial ? MA_TRUE : MA_FALSE);
    ApplyVoicePitch(s, v);
    ma_sound_set_min_distance(sound, 2.0f);
    RouteVoice(s, v);
    ma_sound_start(sound);
    // Read before the voice is moved from.
    const std::int32_t id = v.line_id;
    s.one_shots.push_back(std::move(v));
    return id;
}

void AudioSystem::StopLine(std::int32_t id) {
    if (id == 0) return;
    for (Voice& v : impl_->one_shots) {
        if (v.line_id != id) continue;
        ma_sound_stop(v.sound.get());
        // Makes LinePlaying false at once. The voice itself stays in one_shots, so this loop
        // erases nothing.
        v.released = true;
        return;
    }
}

// Gives 0 for an unknown id, a line without a data source and a length that can't be told. 96000
// frames at 48000 Hz give 2 seconds.
float AudioSystem::LineLength(std::int32_t id) const {
    const Voice* v = Line(impl_->one_shots, id);
    ma_data_source* source = v ? ma_sound_get_data_source(v->sound.get()) : nullptr;
    if (!source) return 0.0f;
    ma_uint64 frames = 0;
    ma_uint32 rate = 0;
    if (ma_data_source_get_length_in_pcm_frames(source, &frames) != MA_SUCCESS || frames == 0) return 0.0f;
    if (ma_data_source_get_data_format(source, nullptr, nullptr, &rate, nullptr, 0) != MA_SUCCESS || rate == 0)
        return 0.0f;
    return static_cast<float>(double(frames) / double(rate));
}

bool AudioSystem::LinePlaying(std::int32_t id) const {
    const Voice* v = Line(impl_->one_shots, id);
    if (!v || v->released) return false;
    // Goes by the end of the sound and not by whether it is running. A sound without a data source
    // has no end to reach, so it counts as playing until it is released or gone.
    return !ma_sound_get_data_source(v->sound.get()) || !ma_sound_at_end(v->sound.get());
}

float AudioSystem::LinePosition(std::int32_t id) const {
    const Voice* v = Line(impl_->one_shots, id);
    float seconds = 0.0f;
    // The cast is needed because miniaudio takes a non-const sound. An unknown id leaves the
    // position at 0.
    if (v) ma_sound_get_cursor_in_seconds(const_cast<ma_sound*>(v->sound.get()), &seconds);
    return seconds;
}

} // namespace kx
