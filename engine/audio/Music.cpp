// Music tracks: one streamed track at a time on the music bus, cross-faded into the next, and
// the playlist that moves on by itself in order or shuffled.
#include <algorithm>
#include <cmath>

#include "audio/AudioImpl.h"

namespace kx {

namespace {

// The shuffle's pseudo-random number: the counter times the golden-ratio constant, 32 bits.
std::uint32_t ShuffleDraw(AudioSystem::Impl& s) {
    // The multiply runs in 64 bits and the cast keeps the low 32, so counter 1 gives 2654435761
    // and counter 2 gives 1013904226. The counter then steps, so the same starting counter repeats
    // the same sequence of draws.
    const std::uint32_t r = static_cast<std::uint32_t>(std::uint64_t(s.shuffle_counter) * 2654435761u);
    ++s.shuffle_counter;
    return r;
}

bool Playing(const Voice& v) { return v.sound && ma_sound_is_playing(v.sound.get()); }

} // namespace

// Engine frames in a fade, by way of whole milliseconds: 1.5 s at 48000 Hz is 1500 ms, or 72000
// frames. NaN, infinite, zero and negative lengths give 0, and so does anything under 1 ms;
// FadeOut takes 0 as an immediate stop.
std::uint64_t FadeFrames(const AudioSystem::Impl& s, float seconds) {
    if (!std::isfinite(seconds) || seconds <= 0.0f) return 0;
    const std::uint64_t ms = static_cast<std::uint64_t>(double(seconds) * 1000.0);
    return ms * ma_engine_get_sample_rate(&s.engine) / 1000;
}

// Only schedules the end of the sound, so the caller must keep the voice alive until then; that is
// why callers move it into fading_tracks.
void FadeOut(AudioSystem::Impl& s, Voice& voice, float seconds) {
    ma_sound* sound = voice.sound.get();
    if (!sound) return;
    const std::uint64_t frames = FadeFrames(s, seconds);
    if (frames == 0) {
        ma_sound_stop(sound);
        return;
    }
    // A start volume of -1 means the current one, so a track caught halfway through its fade-in
    // goes down from there without a jump.
    ma_sound_set_fade_in_pcm_frames(sound, -1.0f, 0.0f, frames);
    // The stop time is absolute on the engine's clock. Without it the sound would run on at volume
    // 0, and Playing would keep it in fading_tracks.
    ma_sound_set_stop_time_in_pcm_frames(sound, ma_engine_get_time_in_pcm_frames(&s.engine) + frames);
}

void AudioSystem::PlayMusic(const std::string& path, const MusicOptions& given) {
    Impl& s = *impl_;
    if (!s.ready) return;
    // A volume below 0 would turn the track's phase over rather than quieten it.
    MusicOptions options = given;
    options.volume = std::isfinite(options.volume) ? std::max(0.0f, options.volume) : 0.6f;
    if (s.score.playing) StopScore(options.fade);
    const std::uint64_t fade = FadeFrames(s, options.fade);
    // Asking for the track already playing only glides it to the new volume; it neither restarts
    // nor takes the other options.
    if (s.track.sound && s.track_name == path && ma_sound_is_playing(s.track.sound.get())) {
        ma_sound_set_fade_in_pcm_frames(s.track.sound.get(), -1.0f, options.volume, fade);
        s.music_options.volume = options.volume;
        return;
    }
    // The old track leaves before the new one loads, so a failed load below leaves no current
    // track and an empty name while the old one still fades out.
    if (s.track.sound) {
        FadeOut(s, s.track, options.fade);
        s.fading_tracks.push_back(std::move(s.track));
        s.track = Voice{};
        s.track_name.clear();
    }
    Voice v;
    if (!LoadSound(s, v, path, true, MA_SOUND_FLAG_NO_PITCH)) return;
    v.bus = kBusMusic;
    ma_sound* sound = v.sound.get();
    RouteVoice(s, v);
    // A looping track never reaches its end, which would hold up the playlist. Callers must
    // therefore fill or clear the playlist before calling PlayMusic.
    ma_sound_set_looping(sound, options.loop && s.playlist.size() < 2 ? MA_TRUE : MA_FALSE);
    ma_sound_set_spatialization_enabled(sound, MA_FALSE);
    if (options.start > 0.0f) {
        // Seeking counts frames at the source's own rate, not the engine's: 10 s into a 44100 Hz
        // file is frame 441000. If the rate can't be read, the track plays from its beginning.
        ma_uint32 rate = 0;
        ma_data_source* source = ma_sound_get_data_source(sound);
        if (source && ma_data_source_get_data_format(source, nullptr, nullptr, &rate, nullptr, 0) == MA_SUCCESS)
            ma_sound_seek_to_pcm_frame(sound, static_cast<ma_uint64>(double(options.start) * rate));
    }
    ma_sound_set_fade_in_pcm_frames(sound, 0.0f, options.volume, fade);
    ma_sound_start(sound);
    s.track = std::move(v);
    s.track_name = path;
    s.music_options = options;
}

void AudioSystem::PlaySingleTrack(const std::string& path, float volume, float fade) {
    // Emptied first, so that PlayMusic sees fewer than two entries and lets the track loop.
    impl_->playlist.clear();
    impl_->playlist_index = -1;
    PlayMusic(path, MusicOptions{volume, fade, true, 0.0f});
}

void AudioSystem::PlayTracks(const std::vector<std::string>& paths, const MusicOptions& options, bool shuffle) {
    Impl& s = *impl_;
    if (paths.empty()) {
        StopMusic(options.fade);
        return;
    }
    s.playlist = paths;
    s.shuffle = shuffle;
    const std::uint32_t n = static_cast<std::uint32_t>(paths.size());
    s.playlist_index = shuffle ? static_cast<std::int32_t>(ShuffleDraw(s) % n) : 0;
    MusicOptions passed = options;
    if (n >= 2) passed.loop = false;
    PlayMusic(paths[static_cast<std::size_t>(s.playlist_index)], passed);
}

void AudioSystem::QueueMusic(const std::string& path) {
    Impl& s = *impl_;
    // A track started on its own becomes entry 0, so the queued one follows it instead of
    // replacing it.
    if (s.playlist.empty() && !s.track_name.empty()) {
        s.playlist.push_back(s.track_name);
        s.playlist_index = 0;
    }
    s.playlist.push_back(path);
    if (s.track.sound && s.playlist.size() >= 2) ma_sound_set_looping(s.track.sound.get(), MA_FALSE);
    if (!s.track.sound) {
        s.playlist_index = static_cast<std::int32_t>(s.playlist.size() - 1);
        PlayMusic(path, s.music_options);
    }
}

void AudioSystem::NextTrack() {
    Impl& s = *impl_;
    if (s.playlist.empty()) return;
    const std::int32_t n = static_cast<std::int32_t>(s.playlist.size());
    std::int32_t next = (s.playlist_index + 1) % n;
    if (s.shuffle && n > 2) {
        // Draws among the other n - 1 tracks and steps over the current one, so none follows
        // itself: with n = 4 and index 1, draws 0, 1, 2 become 0, 2, 3. Two tracks simply
        // alternate.
        std::uint32_t r = ShuffleDraw(s) % static_cast<std::uint32_t>(n - 1);
        if (s.playlist_index >= 0 && r >= static_cast<std::uint32_t>(s.playlist_index)) ++r;
        next = static_cast<std::int32_t>(r);
    }
    s.playlist_index = next;
    MusicOptions options = s.music_options;
    // The start offset belongs to the first track only; later ones play from their beginning.
    options.start = 0.0f;
    PlayMusic(s.playlist[static_cast<std::size_t>(next)], options);
}

void AudioSystem::StopMusic(float fade) {
    Impl& s = *impl_;
    s.playlist.clear();
    s.playlist_index = -1;
    if (!s.track.sound) return;
    FadeOut(s, s.track, fade);
    s.fading_tracks.push_back(std::move(s.track));
    s.track = Voice{};
    s.track_name.clear();
}

MusicStatus AudioSystem::MusicInfo() const {
    const Impl& s = *impl_;
    MusicStatus status;
    if (ma_sound* sound = s.track.sound.get()) {
        status.track = s.track_name;
        ma_sound_get_cursor_in_seconds(sound, &status.position);
        ma_sound_get_length_in_seconds(sound, &status.length);
        status.volume = ma_sound_get_current_fade_volume(sound);
        status.target = s.music_options.volume;
        status.streamed = !s.track.decoded;
    }
    for (const Voice& v : s.fading_tracks) {
        // Voices that have stopped stay in the list until the next AdvancePlaylist, so they are
        // passed over here.
        if (!Playing(v)) continue;
        ++status.fading;
        status.fading_volume = std::max(status.fading_volume, ma_sound_get_current_fade_volume(v.sound.get()));
    }
    // Counts from 1 for display, with 0 for no playlist.
    status.index = s.playlist.empty() ? 0 : s.playlist_index + 1;
    status.count = static_cast<std::int32_t>(s.playlist.size());
    return status;
}

// The playlist moves on at the end of the track, or the fade's length before it so that the next
// one fades in over the end; finished fading tracks go.
void AdvancePlaylist(AudioSystem& audio) {
    AudioSystem::Impl& s = *audio.impl();
    if (ma_sound* sound = s.track.sound.get(); sound && s.playlist.size() >= 2) {
        float cursor = 0.0f, length = 0.0f;
        ma_sound_get_cursor_in_seconds(sound, &cursor);
        ma_sound_get_length_in_seconds(sound, &length);
        // With a fade of 2 s, a 180 s track hands over at 178 s. The lead is at least 0.05 s, even
        // without a fade.
        const float lead = std::max(0.05f, s.music_options.fade);
        // A length reported as 0 can't be compared with the cursor, so such a track moves on only
        // once it is at its end.
        if (ma_sound_at_end(sound) || (length > 0.0f && cursor >= length - lead)) audio.NextTrack();
    }
    // Runs after NextTrack, so a track stopped there without a fade is dropped in the same call.
    std::erase_if(s.fading_tracks, [](const Voice& v) { return !Playing(v); });
}

} // namespace kx
