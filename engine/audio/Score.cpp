// The interactive score: layers that loop in sync on the music bus, heard by their intensity
// windows and sections; sections that change on bar lines; stingers on the beat or the bar that
// duck the layers while they sound. Time is the engine's clock in frames; the beat grid starts
// at the score's origin.
#include <algorithm>
#include <cmath>

#include "audio/AudioImpl.h"

namespace kx {

namespace {

float Smoothstep(float t) {
    t = std::clamp(t, 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

// 0 below the window, 1 above it, smooth inside; a window without width is a step at `from`.
float Ramp(const float window[2], float x) {
    // Taking the step here also keeps the division below away from a width of 0.
    if (window[1] <= window[0]) return x >= window[0] ? 1.0f : 0.0f;
    return Smoothstep((x - window[0]) / (window[1] - window[0]));
}

std::uint32_t Rate(const AudioSystem::Impl& s) { return ma_engine_get_sample_rate(&s.engine); }
std::uint64_t Now(const AudioSystem::Impl& s) { return ma_engine_get_time_in_pcm_frames(&s.engine); }
// At 48000 Hz and 120 bpm a beat is 24000 frames, and a bar of 4 beats 96000. Both stay doubles,
// because most tempos give no whole number of frames.
double FramesPerBeat(const Score& score, std::uint32_t rate) { return double(rate) * 60.0 / double(score.bpm); }
double FramesPerBar(const Score& score, std::uint32_t rate) { return score.beats * FramesPerBeat(score, rate); }

// Fades the sound out over `frames` from `at` and stops it then.
void FadeOutAt(Voice& voice, std::uint64_t at, std::uint64_t frames) {
    ma_sound* sound = voice.sound.get();
    if (!sound) return;
    // A start volume of -1 tells miniaudio to fade from wherever the sound's fade is now, so one
    // still fading in doesn't jump.
    ma_sound_set_fade_start_in_pcm_frames(sound, -1.0f, 0.0f, frames, at);
    ma_sound_set_stop_time_in_pcm_frames(sound, at + frames);
}

// A layer's sound: decoded, looping on the music bus at volume 0, starting at `start`, fading in
// over `fade` frames from then when that is above 0. No sound when the file didn't load.
Voice StartLayerSound(AudioSystem::Impl& s, const std::string& file, std::uint64_t start, std::uint64_t fade) {
    Voice v;
    if (!LoadSound(s, v, file, false, MA_SOUND_FLAG_NO_PITCH)) return v;
    v.bus = kBusMusic;
    ma_sound* sound = v.sound.get();
    RouteVoice(s, v);
    ma_sound_set_looping(sound, MA_TRUE);
    ma_sound_set_spatialization_enabled(sound, MA_FALSE);
    // Volume and fade are separate gains that miniaudio multiplies. The layer stays silent until
    // UpdateScore sets its volume, and the scheduled fade runs independently of that.
    ma_sound_set_volume(sound, 0.0f);
    if (fade > 0) ma_sound_set_fade_start_in_pcm_frames(sound, 0.0f, 1.0f, fade, start);
    // The start time is set before the sound is started, so that it waits for `start`. Layers
    // given the same frame begin together and stay in sync.
    ma_sound_set_start_time_in_pcm_frames(sound, start);
    ma_sound_start(sound);
    return v;
}

// Stopped, at its end or past its scheduled stop.
bool Finished(const Voice& v, std::uint64_t now) {
    ma_sound* sound = v.sound.get();
    // An empty voice counts as finished, so it is cleared out with the rest.
    if (!sound) return true;
    return ma_sound_at_end(sound) || ma_node_get_state(sound) == ma_node_state_stopped ||
           now >= ma_node_get_state_time(sound, ma_node_state_stopped);
}

bool HasSection(const Score& score, const std::string& section) {
    return std::any_of(score.layers.begin(), score.layers.end(),
                       [&](const ScoreLayer& l) { return !l.section.empty() && l.section == section; });
}

} // namespace

// With a fade-in window of 0.2..0.4 and a fade-out of 0.8..1.0, the layer is silent up to 0.2, at
// half at 0.3, full from 0.4 to 0.8 and silent again at 1.0.
float LayerWeight(const ScoreLayer& layer, float x) {
    return Ramp(layer.fade_in, x) * (1.0f - Ramp(layer.fade_out, x));
}

// The first grid line at least 0.03 s ahead, which leaves time to schedule a sound. At 48000 Hz
// with origin 0 and a period of 24000, a `now` of 47000 looks from 48440 on and gets 72000, not
// the line at 48000. Counting whole periods from the origin keeps rounding errors from adding up.
// Mode 0, or an origin still to come, gives the later of the lead time and the origin.
std::uint64_t NextGridTime(std::uint64_t now, std::uint64_t origin, double period, std::uint32_t rate,
                           std::int32_t mode) {
    const std::uint64_t ahead = now + static_cast<std::uint64_t>(0.03 * double(rate));
    if (mode > 0 && period > 0.0 && origin < ahead)
        return origin + static_cast<std::uint64_t>(std::llround(std::ceil(double(ahead - origin) / period) * period));
    return std::max(ahead, origin);
}

// Brings tempo, beats and gains into range before storing, since the beat grid divides by the
// tempo and ScoreInfo by the beats. A score already playing keeps its own copy, so redefining its
// name changes nothing until it is started afresh.
void AudioSystem::DefineScore(Score score) {
    score.bpm = std::isfinite(score.bpm) ? std::clamp(score.bpm, 20.0f, 400.0f) : 100.0f;
    score.beats = std::clamp(score.beats, 1, 16);
    // Gains below 0 (or not numbers) would turn the layers' phase over or silence the bus.
    auto gain = [](float& v, float fallback) { v = std::isfinite(v) ? std::max(0.0f, v) : fallback; };
    gain(score.volume, 0.6f);
    for (ScoreLayer& layer : score.layers) gain(layer.volume, 1.0f);
    for (Stinger& stinger : score.stingers) gain(stinger.volume, 1.0f);
    // Without a start section, the first layer that names one decides it.
    if (score.section.empty())
        for (const ScoreLayer& layer : score.layers)
            if (!layer.section.empty()) {
                score.section = layer.section;
                break;
            }
    const std::string name = score.name;
    impl_->scores[name] = std::move(score);
}

bool AudioSystem::HasScore(const std::string& name) const { return impl_->scores.count(name) > 0; }

bool AudioSystem::PlayScore(const std::string& name, const std::string& section, float intensity) {
    Impl& s = *impl_;
    const auto found = s.scores.find(name);
    if (!s.ready || found == s.scores.end()) return false;
    const Score& definition = found->second;
    ScoreState& st = s.score;
    // From here on a negative intensity means "not given".
    if (!std::isfinite(intensity)) intensity = -1.0f;
    // Asking for the score that already plays doesn't restart it: only the intensity target and
    // the section can change, the section on a bar line.
    if (st.playing && st.score.name == name) {
        if (intensity >= 0.0f) st.target = std::clamp(intensity, 0.0f, 1.0f);
        if (!section.empty()) SetSection(section, false);
        return true;
    }
    if (s.track.sound) StopMusic(definition.fade);

    const std::uint32_t rate = Rate(s);
    const std::uint64_t now = Now(s);
    std::uint64_t start = now + static_cast<std::uint64_t>(0.03 * double(rate));
    // A score that follows a playing one inherits its intensity unless the caller gave one;
    // otherwise a missing intensity clamps to 0.
    const bool keep = st.playing && intensity < 0.0f;
    if (!st.layers.empty()) {
        // The new score comes in on the old one's next bar line, worked out with the old tempo and
        // origin, so this has to happen before the state is reset below. A score that was already
        // stopped and is only fading isn't waited for.
        if (st.playing) start = NextGridTime(now, st.origin, FramesPerBar(st.score, rate), rate, 2);
        const std::uint64_t f = static_cast<std::uint64_t>(std::max(0.05f, definition.fade) * float(rate));
        for (PlayingLayer& layer : st.layers) {
            FadeOutAt(layer.voice, start, f);
            // The old voices move to the fading list, which keeps them alive until their scheduled
            // stop has passed.
            s.score_fading.push_back(std::move(layer.voice));
        }
        st.layers.clear();
    }
    const float old_intensity = st.intensity, old_target = st.target;
    st = ScoreState{};
    st.score = definition;
    st.playing = true;
    st.origin = start;
    if (keep) {
        st.intensity = old_intensity;
        st.target = old_target;
    } else {
        st.intensity = st.target = std::clamp(intensity, 0.0f, 1.0f);
    }
    st.fade = 0.0f;
    st.fade_target = 1.0f;
    st.fade_time = definition.fade;
    st.section = section.empty() ? definition.section : section;
    for (const ScoreLayer& layer : definition.layers) {
        // Layers without a section play in all of them; the others start only with their own.
        if (!layer.section.empty() && layer.section != st.section) continue;
        Voice v = StartLayerSound(s, layer.file, start, 0);
        // A layer whose file didn't load is left out and the rest of the score plays on.
        if (!v.sound) continue;
        st.layers.push_back({layer, std::move(v), LayerWeight(layer, st.intensity)});
    }
    return true;
}

// Schedules the change on the audio clock at once, so it lands on the right frame however uneven
// the updates are. Returns false when no layer of the playing score has that section.
bool AudioSystem::SetSection(const std::string& name, bool now) {
    Impl& s = *impl_;
    ScoreState& st = s.score;
    if (!s.ready || !st.playing || !HasSection(st.score, name)) return false;
    // Compared with the pending section when there is one, so repeating a request doesn't schedule
    // the change again.
    if (name == (st.pending.empty() ? st.section : st.pending)) return true;
    const std::uint32_t rate = Rate(s);
    const std::uint64_t at = NextGridTime(Now(s), st.origin, FramesPerBar(st.score, rate), rate, now ? 0 : 2);
    // Outgoing and incoming layers share this 0.25 s, 12000 frames at 48000 Hz, so they cross-fade
    // from the same frame.
    const std::uint64_t x = static_cast<std::uint64_t>(0.25 * double(rate));
    for (PlayingLayer& layer : st.layers) {
        if (layer.layer.section.empty() || layer.layer.section == name) continue;
        FadeOutAt(layer.voice, at, x);
        s.score_fading.push_back(std::move(layer.voice));
    }
    // Voices moved to the fading list leave an empty sound behind; those entries must go, because
    // UpdateScore sets the volume of every layer's sound.
    std::erase_if(st.layers, [](const PlayingLayer& l) { return !l.voice.sound; });
    for (const ScoreLayer& layer : st.score.layers) {
        if (layer.section != name) continue;
        const bool playing = std::any_of(st.layers.begin(), st.layers.end(),
                                         [&](const PlayingLayer& l) { return l.layer.name == layer.name; });
        if (playing) continue;
        Voice v = StartLayerSound(s, layer.file, at, x);
        if (!v.sound) continue;
        st.layers.push_back({layer, std::move(v), LayerWeight(layer, st.intensity)});
    }
    // `section` itself still names the old one until UpdateScore sees the clock reach
    // `switch_time`.
    st.pending = name;
    st.switch_time = at;
    return true;
}

void AudioSystem::SetIntensity(float intensity, bool now) {
    if (!std::isfinite(intensity)) return;
    ScoreState& st = impl_->score;
    st.target = std::clamp(intensity, 0.0f, 1.0f);
    if (now) st.intensity = st.target;
}

// `at` picks the moment: 0 is as soon as possible, 1 the next beat, 2 or more the next bar, and a
// negative value takes the stinger's own setting.
bool AudioSystem::PlayStinger(const std::string& name, std::int32_t at) {
    Impl& s = *impl_;
    ScoreState& st = s.score;
    if (!s.ready || !st.playing) return false;
    const auto stinger = std::find_if(st.score.stingers.begin(), st.score.stingers.end(),
                                      [&](const Stinger& x) { return x.name == name; });
    if (stinger == st.score.stingers.end()) return false;
    if (at < 0) at = stinger->at;
    const std::uint32_t rate = Rate(s);
    const std::uint64_t now = Now(s);
    const double beat = FramesPerBeat(st.score, rate);
    const double period = at >= 2 ? FramesPerBar(st.score, rate) : beat;
    const std::uint64_t t = NextGridTime(now, st.origin, period, rate, at);

    Voice v;
    if (!LoadSound(s, v, stinger->file, false, MA_SOUND_FLAG_NO_PITCH)) return false;
    v.bus = kBusMusic;
    ma_sound* sound = v.sound.get();
    RouteVoice(s, v);
    ma_sound_set_spatialization_enabled(sound, MA_FALSE);
    // Set once and not touched by UpdateScore, so the stinger isn't ducked along with the layers,
    // nor turned down when the score stops.
    ma_sound_set_volume(sound, st.score.volume * stinger->volume);
    ma_sound_set_start_time_in_pcm_frames(sound, t);
    ma_sound_start(sound);
    if (stinger->duck < 1.0f) {
        ma_uint64 length = 0;
        ma_sound_get_length_in_pcm_frames(sound, &length);
        // A duck still running or to come is widened rather than replaced: at frame 3000, a window
        // of 1000..5000 joined by a stinger at 4000..9000 becomes 1000..9000. The level is that of
        // the latest stinger.
        st.duck_from = st.duck_to > now ? std::min(st.duck_from, t) : t;
        st.duck_to = std::max<std::uint64_t>(st.duck_to, t + length);
        st.duck_level = std::clamp(stinger->duck, 0.0f, 1.0f);
    }
    s.score_fading.push_back(std::move(v));
    ++st.stingers;
    st.last_stinger = name;
    st.last_stinger_beat = t > st.origin ? double(t - st.origin) / beat : 0.0;
    return true;
}

// Only sets the fade in motion; the layers sound on until UpdateScore has brought it to 0. A fade
// of 0, or one that isn't a number, ends them at the next update.
void AudioSystem::StopScore(float fade) {
    ScoreState& st = impl_->score;
    if (!st.playing) return;
    st.playing = false;
    st.pending.clear();
    st.fade_target = 0.0f;
    st.fade_time = std::isfinite(fade) ? std::max(0.0f, fade) : 0.0f;
}

ScoreStatus AudioSystem::ScoreInfo() const {
    const Impl& s = *impl_;
    const ScoreState& st = s.score;
    ScoreStatus status;
    // A stopped score is still reported while its layers fade out; after that the status stays at
    // its defaults.
    if (!s.ready || (!st.playing && st.layers.empty())) return status;
    const std::uint32_t rate = Rate(s);
    const std::uint64_t now = Now(s);
    status.name = st.score.name;
    status.section = st.section;
    status.pending = st.pending;
    status.intensity = st.intensity;
    status.target = st.target;
    status.volume = st.fade;
    // Counted in doubles from 64-bit frames: a score left playing for days keeps its beat.
    status.beats = now > st.origin ? double(now - st.origin) / FramesPerBeat(st.score, rate) : 0.0;
    // Bars and beats count from 1: 9.5 beats into a score with 4 to the bar is bar 3, beat 2.
    status.bar = static_cast<std::int32_t>(std::floor(status.beats / st.score.beats)) + 1;
    status.beat = static_cast<std::int32_t>(std::floor(std::fmod(status.beats, double(st.score.beats)))) + 1;
    status.seconds_per_beat = 60.0f / st.score.bpm;
    status.duck = st.duck;
    status.stingers = st.stingers;
    status.section_changes = st.section_changes;
    status.last_stinger = st.last_stinger;
    status.last_stinger_beat = st.last_stinger_beat;
    for (const PlayingLayer& layer : st.layers) {
        const bool started = layer.voice.sound && ma_sound_is_playing(layer.voice.sound.get()) && now >= st.origin;
        status.layers.push_back({layer.layer.name, layer.layer.section, layer.weight, started});
    }
    return status;
}

void AudioSystem::UpdateScore(float dt) {
    Impl& s = *impl_;
    if (!s.ready) return;
    ScoreState& st = s.score;
    const std::uint64_t t = Now(s);
    // Done before the early return below, so stingers and old layers are released even when no
    // score is left.
    std::erase_if(s.score_fading, [t](const Voice& v) { return Finished(v, t); });
    if (st.layers.empty() && !st.playing) return;
    if (!st.pending.empty() && t >= st.switch_time) {
        st.section = st.pending;
        st.pending.clear();
        ++st.section_changes;
    }
    dt = std::isfinite(dt) ? std::max(0.0f, dt) : 0.0f;
    // The time constant differs for rising and falling: after that many seconds about 63% of the
    // gap is closed. The floor of 0.01 s keeps the division valid.
    const float T = std::max(0.01f, st.target > st.intensity ? st.score.rise : st.score.fall);
    st.intensity += (st.target - st.intensity) * (1.0f - std::exp(-dt / T));
    // The exponential only creeps up on its target, so the last bit is snapped.
    if (std::fabs(st.target - st.intensity) < 0.002f) st.intensity = st.target;
    if (st.fade_time <= 0.0f) {
        st.fade = st.fade_target;
    } else {
        // The score's fade is linear: over 2 s, a `dt` of 0.1 moves it by 0.05, stopping at the
        // target.
        const float step = dt / st.fade_time;
        st.fade = st.fade < st.fade_target ? std::min(st.fade_target, st.fade + step)
                                           : std::max(st.fade_target, st.fade - step);
    }
    const bool ducked = t >= st.duck_from && t < st.duck_to;
    // Closes a share of the gap at each update, a quarter for a `dt` of 0.03; from 0.12 s on it
    // lands at once instead of overshooting.
    st.duck += ((ducked ? st.duck_level : 1.0f) - st.duck) * std::min(1.0f, dt / 0.12f);
    for (PlayingLayer& layer : st.layers) {
        layer.weight = LayerWeight(layer.layer, st.intensity);
        // The sound is there for each layer, since PlayScore and SetSection add only loaded voices
        // and drop the emptied ones.
        ma_sound_set_volume(layer.voice.sound.get(),
                            layer.weight * layer.layer.volume * st.fade * st.duck * st.score.volume);
    }
    // The layers go only once the fade has made them silent; with the list empty, later updates
    // return early and ScoreInfo reports nothing.
    if (!st.playing && st.fade <= 0.0f) st.layers.clear();
}

} // namespace kx
