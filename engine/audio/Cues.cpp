// Sound cues: named sound events of clips in layers, one clip chosen per layer on each play by
// sequence or by weight, with varied volume and pitch, a cooldown and an instance limit.
//
// The choices are drawn whether or not the mixer runs, so a game's sequence of picks doesn't
// depend on the sound card.
#include <algorithm>
#include <cmath>

#include "audio/AudioImpl.h"

namespace kx {

namespace {

// Uniform in [0, 1): the top 24 bits of the generator's next output.
float Uniform(std::mt19937& random) { return static_cast<float>(random() >> 8) * (1.0f / 16777216.0f); }
// Uniform in [-1, 1).
float Signed(std::mt19937& random) { return 2.0f * Uniform(random) - 1.0f; }

// One-shots of the cue that haven't reached their end (a voice without a source counts).
std::int32_t LiveVoices(const AudioSystem::Impl& s, const std::string& cue) {
    std::int32_t live = 0;
    for (const Voice& v : s.one_shots) {
        if (v.cue != cue) continue;
        const bool at_end = v.sound && ma_sound_get_data_source(v.sound.get()) && ma_sound_at_end(v.sound.get());
        live += !at_end;
    }
    return live;
}

// The layer's chosen clip among its clip indices (definition order).
std::int32_t Choose(CueState& cue, std::int32_t layer, const std::vector<std::int32_t>& clips, std::mt19937& random) {
    const SoundCue& d = cue.definition;
    const auto last = cue.last_picks.find(layer);
    if (d.pick == "sequence") {
        // Sequence goes through the layer's clips and wraps: with clips 0, 2, 5, a last pick of 2
        // gives 5, and 5 gives 0. It draws nothing from the generator.
        if (last == cue.last_picks.end()) return clips.front();
        const auto at = std::find(clips.begin(), clips.end(), last->second);
        return at == clips.end() || at + 1 == clips.end() ? clips.front() : *(at + 1);
    }
    std::vector<std::int32_t> candidates = clips;
    // Shuffle leaves out the clip picked last, so none plays twice running; a layer of one clip
    // has to repeat.
    if (d.pick == "shuffle" && clips.size() >= 2 && last != cue.last_picks.end())
        std::erase(candidates, last->second);
    if (candidates.empty()) candidates = clips;
    auto weight = [&](std::int32_t i) {
        const float w = d.clips[static_cast<std::size_t>(i)].weight;
        return std::isfinite(w) ? std::max(0.0f, w) : 0.0f;
    };
    float sum = 0.0f;
    for (std::int32_t i : candidates) sum += weight(i);
    // Walks the weights until the draw is used up: with weights 1 and 3 and a draw of 0.5, v
    // starts at 2, drops to 1, then to -2, so the second clip is taken.
    float v = Uniform(random) * std::max(1e-6f, sum);
    for (std::int32_t i : candidates) {
        v -= weight(i);
        if (v <= 0.0f) return i;
    }
    // Reached when rounding leaves a little of v over, or when the weights are all 0 and nothing
    // was subtracted.
    return candidates.back();
}

} // namespace

void AudioSystem::DefineCue(const SoundCue& definition) {
    CueState& cue = impl_->cues[definition.name];
    cue.definition = definition;
    // The picks are indices into the old clip list, so they can't outlive it. The play counts and
    // the time of the last play stay, so a cooldown under way still holds.
    cue.last_picks.clear();
}

// False means the cue is unknown, cooling down or at its limit. True means the play was accepted,
// even if no voice could be started.
bool AudioSystem::PlayCue(const std::string& name, std::optional<glm::vec3> position, float volume) {
    Impl& s = *impl_;
    const auto found = s.cues.find(name);
    if (found == s.cues.end()) return false;
    CueState& cue = found->second;
    const SoundCue& d = cue.definition;

    std::int32_t highest = 0;
    for (const SoundClip& clip : d.clips) highest = std::max(highest, clip.layer);
    const std::int32_t live = LiveVoices(s, name);
    // Voices are turned into plays, rounded up, with layers taken to number from 1: two layers and
    // three live voices give (2 + 3 - 1) / 2 = 2 instances.
    const std::int32_t instances = highest == 0 ? 0 : (highest + live - 1) / highest;
    // The clock moves once a frame, so any cooldown stops a second play in the same frame. A
    // skipped play leaves last_play alone, so repeated tries don't extend the wait.
    if ((d.cooldown > 0.0f && s.clock - cue.last_play < double(d.cooldown)) ||
        (d.max_instances > 0 && instances >= d.max_instances)) {
        ++cue.skipped;
        return false;
    }
    cue.last_play = s.clock;
    ++cue.plays;
    cue.last.clear();

    std::int32_t bus = kNoBus;
    if (!ParseBus(d.bus, bus) || bus == kBusMaster) bus = kBusEffects;

    // The map visits layers in ascending order, which fixes the order of the random draws.
    std::map<std::int32_t, std::vector<std::int32_t>> layers;
    for (std::size_t i = 0; i < d.clips.size(); ++i) layers[d.clips[i].layer].push_back(static_cast<std::int32_t>(i));

    const float call_volume = std::isfinite(volume) ? volume : 1.0f;
    for (const auto& [layer, clips] : layers) {
        const std::int32_t index = Choose(cue, layer, clips, s.cue_random);
        cue.last_picks[layer] = index;
        // Both numbers are drawn even when the variances are 0, and in separate statements, so
        // each layer uses up the generator in the same order.
        const float s1 = Signed(s.cue_random);
        const float s2 = Signed(s.cue_random);
        // With variance 0.2, s1 at -0.5, volume 0.8 and a call volume of 1, the gain is 0.9 * 0.8
        // = 0.72.
        const float gain = std::max(0.0f, (1.0f + d.volume_variance * s1) * d.volume * call_volume);
        const float pitch = std::clamp((1.0f + d.pitch_variance * s2) * d.pitch, 0.05f, 8.0f);
        const SoundClip& clip = d.clips[static_cast<std::size_t>(index)];
        // Recorded before anything is loaded, so the report also lists clips that don't sound. A
        // pitch that is not a number passes through the clamp and becomes 1 here.
        cue.last.push_back({clip.file, layer, std::isfinite(gain) ? gain : 0.0f, std::isfinite(pitch) ? pitch : 1.0f});
        if (!s.ready) continue;

        Voice v;
        if (!LoadSound(s, v, clip.file, false)) continue;
        v.bus = bus;
        v.cue = name;
        v.pitch = cue.last.back().pitch;
        v.spatial = position.has_value();
        ma_sound* sound = v.sound.get();
        if (v.spatial) {
            v.filter.reset(CreateFilterNode(ma_engine_get_node_graph(&s.engine),
                                            static_cast<float>(ma_engine_get_sample_rate(&s.engine))));
            v.position = *position;
            ma_sound_set_position(sound, position->x, position->y, position->z);
            ma_sound_set_attenuation_model(sound, ma_attenuation_model_inverse);
            // A radius of 8 gives full volume within 2 units and a falloff that stops at 32.
            ma_sound_set_min_distance(sound, std::max(0.5f, d.radius / 4.0f));
            ma_sound_set_max_distance(sound, 4.0f * d.radius);
        }
        ma_sound_set_spatialization_enabled(sound, v.spatial ? MA_TRUE : MA_FALSE);
        ma_sound_set_volume(sound, cue.last.back().volume);
        ApplyVoicePitch(s, v);
        RouteVoice(s, v);
        // Started only after volume, pitch and routing are set, so the first samples are already
        // right. The sound sits behind a pointer, so moving the voice doesn't move what the mixer
        // reads.
        ma_sound_start(sound);
        s.one_shots.push_back(std::move(v));
    }
    return true;
}

CueReport AudioSystem::CueStats(const std::string& name) const {
    const Impl& s = *impl_;
    CueReport report;
    const auto found = s.cues.find(name);
    if (found == s.cues.end()) return report;
    report.plays = found->second.plays;
    report.skipped = found->second.skipped;
    report.last = found->second.last;
    // Counts voices, not plays: one play of a cue with three layers can show as 3.
    report.playing = LiveVoices(s, name);
    return report;
}

bool AudioSystem::HasCue(const std::string& name) const { return impl_->cues.count(name) > 0; }

// The generator is shared by all cues, so a play of one shifts the draws of the next. Seeding
// doesn't clear the last picks, which still steer sequence and shuffle.
void AudioSystem::SeedCues(std::uint32_t seed) { impl_->cue_random.seed(seed); }

} // namespace kx
