// The audio system's device and mixer: bring-up and teardown, the output device and its
// retries, pause, time scale, the buses and the device thread's data callback.
#include "audio/AudioSystem.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cwctype>
#include <optional>

#include "audio/AudioImpl.h"
#include "audio/RecordingTap.h"
#include "base/FrameTiming.h"
#include "base/Log.h"
#include "platform/Platform.h"

namespace kx {

namespace {

// The position in this table is the bus number, so the order has to match kBusMaster (0) to
// kBusAmbience (4). ParseBus compares lower-cased input with these words, so an entry with a
// capital letter could not be matched.
constexpr const char* kBusNames[kBusCount] = {"master", "music", "effects", "voice", "ambience"};

// Written by the device thread only; read and reset by the main thread.
struct ThreadCounters {
    std::atomic<std::uint64_t> callbacks{0};
    std::atomic<std::uint64_t> frames{0};
    std::atomic<float> load{0.0f};
    std::atomic<float> peak_load{0.0f};
    std::atomic<float> max_gap{0.0f};
    std::atomic<float> buffer_ms{0.0f};
    std::atomic<double> previous_start{-1.0};  // negative: no callback yet
};

// A function-local static, so the counters are shared by every AudioSystem in the process and keep
// their values across Shutdown and a new Init.
ThreadCounters& Counters() {
    static ThreadCounters counters;
    return counters;
}

void RaiseTo(std::atomic<float>& value, float candidate) {
    float seen = value.load(std::memory_order_relaxed);
    // A failed exchange reloads `seen`, so the loop compares again with the newest value. If the
    // main thread resets the peak to 0 between the load and the exchange, the candidate is still
    // stored.
    while (candidate > seen && !value.compare_exchange_weak(seen, candidate, std::memory_order_relaxed)) {
    }
}

void CountCallback(double t0, std::uint32_t frames, std::uint32_t rate) {
    ThreadCounters& c = Counters();
    // How long the buffer lasts when played: 480 frames at 48000 Hz give 0.01 s. A rate of 0 is
    // taken as 48000, and the lower bound in the next division covers a callback of 0 frames.
    const double period = double(frames) / double(rate ? rate : 48000u);
    // 2.5 ms of work for a 10 ms buffer is a load of 0.25. Above 1 the callback took longer than
    // the audio it delivered.
    const float load = static_cast<float>((SteadySeconds() - t0) / std::max(1e-6, period));
    const double previous = c.previous_start.exchange(t0, std::memory_order_relaxed);
    // The gap runs from the start of one callback to the start of the next, in milliseconds, so a
    // steady device shows about one buffer period here.
    if (previous >= 0.0) RaiseTo(c.max_gap, static_cast<float>((t0 - previous) * 1000.0));
    RaiseTo(c.peak_load, load);
    const float smoothed = c.load.load(std::memory_order_relaxed);
    // The smoothing weight is the buffer's length in seconds, which gives a time constant of about
    // one second for any buffer size: a 10 ms buffer moves the average 1% of the way to the new
    // load. A separate load and store are enough because no other thread writes this value.
    c.load.store(smoothed + static_cast<float>(std::min(1.0, period)) * (load - smoothed), std::memory_order_relaxed);
    c.buffer_ms.store(static_cast<float>(period * 1000.0), std::memory_order_relaxed);
    c.callbacks.fetch_add(1, std::memory_order_relaxed);
    c.frames.fetch_add(frames, std::memory_order_relaxed);
}

// The device thread: mix, hand the buffer to a real-time recording, count.
void MixCallback(ma_device* device, void* output, const void*, ma_uint32 frames) {
    // Taken before mixing, so the measured load covers both the mix and the hand-over to the
    // recording tap.
    const double t0 = SteadySeconds();
    float* out = static_cast<float*>(output);
    ma_engine_read_pcm_frames(static_cast<ma_engine*>(device->pUserData), out, frames, nullptr);
    GatherDeviceBuffer(ProcessRecordingTap(), out, frames, device->playback.channels);
    CountCallback(t0, frames, device->sampleRate);
}

// Opens, but does not start, a playback device on the context, which must already be initialised;
// a null id means the default output. The caller sets `device_initialised`.
bool OpenDevice(AudioSystem::Impl& s, const ma_device_id* id) {
    ma_device_config config = ma_device_config_init(ma_device_type_playback);
    config.sampleRate = 48000;
    // MixCallback casts its output buffer to float, so the format has to stay f32.
    config.playback.format = ma_format_f32;
    config.playback.channels = 2;
    config.playback.pDeviceID = id;
    config.dataCallback = MixCallback;
    // Only the address is stored, so the device can be opened before the engine exists. The
    // callback does not run until the device is started, and by then the engine must be
    // initialised.
    config.pUserData = &s.engine;
    return ma_device_init(&s.context, &config, &s.device) == MA_SUCCESS;
}

void CloseContext(AudioSystem::Impl& s) {
    if (s.context_initialised) ma_context_uninit(&s.context);
    s.context_initialised = false;
}

// KX_AUDIO_NULL set, non-empty and not starting with "0".
bool SilentOutputForced() {
    const std::optional<std::string> value = platform::GetEnv("KX_AUDIO_NULL");
    // Only the first character counts: "1" and even "false" force the silent output, while "0" and
    // "01" do not.
    return value && !value->empty() && (*value)[0] != '0';
}

// The sound library's own error printing: kept in the log file for whoever looks into a sound
// problem, off the console, where it would print a screenful on every run without a sound card.
void LogSoundLibraryLine(const char* text) { Log(LogLevel::Debug, "Audio: %s", text); }

// A real device on any back end but the silent one, which is the fall-back that gets announced.
bool OpenRealDevice(AudioSystem::Impl& s) {
    platform::CaptureSoundLibraryMessages(&LogSoundLibraryLine);
    ma_backend backends[ma_backend_null + 1];
    size_t count = 0;
    if (ma_get_enabled_backends(backends, ma_backend_null + 1, &count) != MA_SUCCESS) return false;
    // std::remove keeps the order of the remaining back ends, so the library's priority among them
    // is unchanged.
    count = static_cast<size_t>(std::remove(backends, backends + count, ma_backend_null) - backends);
    if (count == 0 || ma_context_init(backends, static_cast<ma_uint32>(count), nullptr, &s.context) != MA_SUCCESS)
        return false;
    s.context_initialised = true;
    if (OpenDevice(s, nullptr)) return true;
    // The context is closed again so that OpenSilentDevice can initialise the same `s.context`.
    CloseContext(s);
    return false;
}

// The null back end discards the samples but keeps calling the data callback at the pace of a real
// device, so sounds still advance and end.
bool OpenSilentDevice(AudioSystem::Impl& s) {
    const ma_backend silent = ma_backend_null;
    if (ma_context_init(&silent, 1, nullptr, &s.context) != MA_SUCCESS) return false;
    s.context_initialised = true;
    if (OpenDevice(s, nullptr)) return true;
    CloseContext(s);
    return false;
}

// The engine on the device (which it neither owns nor starts), with the resource manager
// that loads its streams.
bool StartEngine(AudioSystem::Impl& s) {
    // The device's actual rate is read here, so the device must be open before the engine is
    // built.
    const ma_resource_manager_config resources = SoundResourceConfig(s.device.sampleRate);
    if (ma_resource_manager_init(&resources, &s.resources) != MA_SUCCESS) return false;
    s.resources_initialised = true;
    ma_engine_config config = ma_engine_config_init();
    config.listenerCount = 1;
    config.pDevice = &s.device;
    config.pResourceManager = &s.resources;
    // Without this flag ma_engine_init would start the device itself, before the mixer nodes
    // exist. Init starts it through TryStartOutput once the graph is linked.
    config.noAutoStart = MA_TRUE;
    s.engine_initialised = ma_engine_init(&config, &s.engine) == MA_SUCCESS;
    if (!s.engine_initialised) {
        // An engine that is given a resource manager does not own it, so it has to be released
        // separately, here and in StopEngine.
        ma_resource_manager_uninit(&s.resources);
        s.resources_initialised = false;
    }
    return s.engine_initialised;
}

void StopEngine(AudioSystem::Impl& s) {
    // The engine goes first because it uses the resource manager. The flags make a second call
    // harmless.
    if (s.engine_initialised) ma_engine_uninit(&s.engine);
    if (s.resources_initialised) ma_resource_manager_uninit(&s.resources);
    s.engine_initialised = false;
    s.resources_initialised = false;
}

// Also runs after a partial build, when some of the pointers are still null. It has to come before
// StopEngine, since the nodes belong to the engine's graph.
void DestroyMixerNodes(AudioSystem::Impl& s) {
    DestroyReverbNode(s.reverb);
    s.reverb = nullptr;
    for (FilterNode*& bus : s.buses) {
        DestroyFilterNode(bus);
        bus = nullptr;
    }
}

// The five buses and the reverb. Music and master never pass through the reverb; effects,
// voice and ambience always do.
bool BuildMixer(AudioSystem::Impl& s) {
    ma_node_graph* graph = ma_engine_get_node_graph(&s.engine);
    const float rate = static_cast<float>(ma_engine_get_sample_rate(&s.engine));
    for (FilterNode*& bus : s.buses) bus = CreateFilterNode(graph, rate);
    s.reverb = CreateReverbNode(graph, rate);
    // Every node is attempted before this single check, so one cleanup path covers whichever
    // creation failed.
    const bool complete = s.reverb && std::all_of(std::begin(s.buses), std::end(s.buses), [](FilterNode* b) { return b; });
    if (!complete) {
        DestroyMixerNodes(s);
        return false;
    }
    // Linked from the output end backwards: effects, voice and ambience feed the reverb, the
    // reverb and music feed master, and master feeds the engine's endpoint. Everything on a bus
    // therefore passes through master.
    LinkNodes(s.buses[kBusMaster], ma_engine_get_endpoint(&s.engine));
    LinkNodes(s.buses[kBusMusic], s.buses[kBusMaster]);
    LinkNodes(s.reverb, s.buses[kBusMaster]);
    for (std::int32_t bus : {kBusEffects, kBusVoice, kBusAmbience}) LinkNodes(s.buses[bus], s.reverb);
    return true;
}

void CloseDevice(AudioSystem::Impl& s) {
    if (s.device_initialised) ma_device_uninit(&s.device);
    s.device_initialised = false;
    s.output_started = false;
}

struct PlaybackDevice {
    ma_device_id id;
    std::string name;
};

// Enumeration callback; `user` is the vector SetOutputDevice passes in. Capture devices are
// skipped, and returning MA_TRUE keeps the enumeration going.
ma_bool32 CollectPlayback(ma_context*, ma_device_type type, const ma_device_info* info, void* user) {
    if (type == ma_device_type_playback)
        static_cast<std::vector<PlaybackDevice>*>(user)->push_back({info->id, info->name});
    return MA_TRUE;
}

// Compares the id, ignoring case, with a fixed-size array that may end in a zero. "AB" matches
// "ab" when both reach their terminator at index 2; "ab" against "abc" fails there.
bool SameWasapiId(const ma_device_id& device, const std::wstring& id) {
    const std::size_t slots = sizeof(device.wasapi) / sizeof(device.wasapi[0]);
    for (std::size_t i = 0; i < slots; ++i) {
        const wchar_t mine = i < id.size() ? id[i] : L'\0';
        const wchar_t theirs = static_cast<wchar_t>(device.wasapi[i]);
        if (std::towlower(static_cast<wint_t>(mine)) != std::towlower(static_cast<wint_t>(theirs))) return false;
        if (mine == L'\0') return true;
    }
    // Reached when every slot matched without a terminator. An id longer than the array has
    // characters that were not compared, so only an exact fit counts.
    return id.size() == slots;
}

// The device a change of output asks for, or none when nothing matches.
const PlaybackDevice* MatchDevice(const std::vector<PlaybackDevice>& devices, ma_backend backend, const std::wstring& id,
                                  const std::vector<std::string>& fragments) {
    // An id match on any device wins over the name fragments, which are tried only when no id
    // matched.
    if (!id.empty() && backend == ma_backend_wasapi)
        for (const PlaybackDevice& d : devices)
            if (SameWasapiId(d.id, id)) return &d;
    // Device order decides, not fragment order: with devices "Speakers" and "Headset" and
    // fragments "head" and "speak", "Speakers" is chosen.
    for (const PlaybackDevice& d : devices) {
        const std::string name = LowerCase(d.name);
        for (const std::string& fragment : fragments)
            if (name.find(LowerCase(fragment)) != std::string::npos) return &d;
    }
    return nullptr;
}

} // namespace

// ---- free functions

std::string LowerCase(std::string text) {
    // std::tolower is undefined for negative values other than EOF, so a char above 127 has to go
    // through unsigned char first.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool ParseBus(const std::string& name, std::int32_t& out) {
    std::string word = LowerCase(name);
    if (word == "sfx" || word == "effect") word = "effects";
    if (word == "ambient") word = "ambience";
    for (std::int32_t bus = 0; bus < kBusCount; ++bus) {
        if (word == kBusNames[bus]) {
            out = bus;
            return true;
        }
    }
    return false;
}

const char* BusName(std::int32_t bus) { return bus >= 0 && bus < kBusCount ? kBusNames[bus] : "?"; }

double SteadySeconds() { return SecondsNow(); }

double OutputRetryDelay(std::int32_t tries) {
    // Tries 0, 1 and 2 give 2, 4 and 8 s. From 3 on the clamp holds the power at 16, which the
    // minimum cuts to 10.
    return std::min(10.0, 2.0 * std::pow(2.0, std::clamp(tries, 0, 3)));
}

void ApplyVoicePitch(const AudioSystem::Impl& s, Voice& voice) {
    // Music ignores the time scale. For other buses the two factors multiply: a global pitch of
    // 0.5 and a voice pitch of 1.2 give 0.6.
    const float pitch = voice.bus == kBusMusic ? voice.pitch : s.global_pitch * voice.pitch;
    if (voice.sound && pitch > 0.0f) ma_sound_set_pitch(voice.sound.get(), pitch);
}

bool ReadMix(AudioSystem::Impl& s, float* out, std::uint32_t frames) {
    // This advances the same engine the device callback reads, so the two must not run together;
    // TryStartOutput and SetPaused leave the device stopped while an offline recording is armed.
    return ma_engine_read_pcm_frames(&s.engine, out, frames, nullptr) == MA_SUCCESS;
}

// ---- the object

AudioSystem::AudioSystem() : impl_(std::make_unique<Impl>()) {}

AudioSystem::~AudioSystem() {
    Shutdown();
    impl_.reset();
}

// Brings up context and device, then engine, then mixer, then output. A stage that fails undoes
// the earlier ones in reverse order and leaves `ready` false.
bool AudioSystem::Init() {
    Impl& s = *impl_;
    if (s.ready) return true;
    const bool forced = SilentOutputForced();
    if (forced || !OpenRealDevice(s)) {
        if (!OpenSilentDevice(s)) {
            Log(LogLevel::Warn, "Audio device unavailable - running without sound");
            return false;
        }
        if (forced) Log(LogLevel::Info, "Audio: mixing to a silent device (KX_AUDIO_NULL)");
        else Log(LogLevel::Warn, "Audio device unavailable - mixing to a silent one");
        s.device_silent = true;
    }
    s.device_initialised = true;

    if (!StartEngine(s)) {
        CloseDevice(s);
        CloseContext(s);
        Log(LogLevel::Warn, "Audio device unavailable - running without sound");
        return false;
    }
    if (!BuildMixer(s)) {
        Log(LogLevel::Warn, "Audio: couldn't build the mixer - running without sound");
        StopEngine(s);
        CloseDevice(s);
        CloseContext(s);
        return false;
    }
    // Has to be set before the next call, because TryStartOutput refuses to run on a system that
    // isn't ready. Its result is ignored: a failed start schedules a retry and Init still
    // succeeds.
    s.ready = true;
    TryStartOutput(false);
    return true;
}

bool AudioSystem::TryStartOutput(bool reopen) {
    Impl& s = *impl_;
    // An offline recording renders the graph itself; the device waits until it ends.
    if (!s.ready || OfflineRecordingArmed()) return false;
    if (reopen) {
        CloseDevice(s);
        s.device_initialised = OpenDevice(s, nullptr);
    }
    s.output_started = s.device_initialised && ma_device_start(&s.device) == MA_SUCCESS;
    if (s.output_started) {
        // `start_tries` counts failures, so a start after two of them is reported as try 3.
        if (s.start_tries > 0) Log(LogLevel::Info, "Audio: the output started (on try %d)", s.start_tries + 1);
        s.start_tries = 0;
    } else {
        // The delay uses the count before it is raised below, so the first failure waits 2 s and
        // the second 4 s. Only the first failure of a series is logged.
        s.next_try = s.clock + OutputRetryDelay(s.start_tries);
        if (s.start_tries++ == 0) Log(LogLevel::Warn, "Audio: the output didn't start; trying again (sounds play once it does)");
    }
    return s.output_started;
}

bool AudioSystem::SetOutputDevice(const std::wstring& id, const std::vector<std::string>& fragments) {
    Impl& s = *impl_;
    if (!s.ready) return false;
    std::string label = "the default output";
    std::optional<ma_device_id> chosen;
    if (!id.empty() || !fragments.empty()) {
        std::vector<PlaybackDevice> devices;
        // Lists the devices of the context that is already open, so the choice is limited to its
        // back end.
        if (ma_context_enumerate_devices(&s.context, CollectPlayback, &devices) != MA_SUCCESS) return false;
        const PlaybackDevice* match = MatchDevice(devices, s.context.backend, id, fragments);
        if (!match) return false;
        // The id is copied because `match` points into `devices`, which is gone at the end of this
        // block.
        chosen = match->id;
        label = match->name;
    }

    // The old device is closed only after a match was found, so a request that matches nothing
    // leaves playback alone. It must close before OpenDevice, which initialises the same
    // `s.device`.
    CloseDevice(s);
    if (!OpenDevice(s, chosen ? &*chosen : nullptr)) {
        Log(LogLevel::Warn, "Audio: couldn't open %s; back to the default output", label.c_str());
        if (!OpenDevice(s, nullptr)) {
            Log(LogLevel::Warn, "Audio device unavailable - running without sound");
            s.next_try = s.clock + 2.0;
            return false;
        }
        label = "the default output";
    }
    s.device_initialised = true;
    if (!s.paused) TryStartOutput(false);
    Log(LogLevel::Info, "Audio: playing through %s", label.c_str());
    return true;
}

void AudioSystem::SetPaused(bool paused) {
    Impl& s = *impl_;
    if (!s.ready) return;
    s.paused = paused;
    // `output_started` stays true through a pause: it records that the output did start, not that
    // it is running now, and so tells a resume whether a plain restart is enough.
    if (s.output_started) {
        if (paused) ma_device_stop(&s.device);
        else if (!OfflineRecordingArmed()) ma_device_start(&s.device);
    } else if (!paused) {
        // The output never started, so resuming makes a new attempt at once, reopening the default
        // output, instead of waiting for the scheduled retry.
        TryStartOutput(true);
    }
}

void AudioSystem::SetTimeScale(float scale) {
    Impl& s = *impl_;
    if (!s.ready || scale == s.time_scale) return;
    s.time_scale = scale;
    // A scale of 0.25 gives 0.5 and 4 gives 2; 0.1 would give 0.32 and is held at 0.4. The inner
    // maximum keeps a negative scale out of the square root, and the lower limit keeps the pitch
    // above 0, which ApplyVoicePitch requires.
    s.global_pitch = std::clamp(std::sqrt(std::max(0.0f, scale)), 0.4f, 2.0f);
    for (Voice& v : s.voices) ApplyVoicePitch(s, v);
    for (Voice& v : s.one_shots) ApplyVoicePitch(s, v);
}

void AudioSystem::Shutdown() {
    if (!impl_ || !impl_->ready) return;
    Impl& s = *impl_;
    // Sounds go before the nodes they play into, then the nodes, engine, device and context, the
    // reverse of Init. `ready` is cleared last.
    s.voices.clear();
    s.one_shots.clear();
    s.streams.clear();
    s.track = Voice{};
    s.track_name.clear();
    s.fading_tracks.clear();
    s.score.layers.clear();
    s.score.playing = false;
    s.score_fading.clear();
    DestroyMixerNodes(s);
    StopEngine(s);
    CloseDevice(s);
    CloseContext(s);
    s.ready = false;
}

bool AudioSystem::DeviceOpen() const { return impl_ && impl_->device_initialised; }
bool AudioSystem::Audible() const { return impl_ && impl_->device_initialised && !impl_->device_silent; }
bool AudioSystem::Ready() const { return impl_ && impl_->ready; }

// ---- buses

float& AudioSystem::BusVolume(std::int32_t bus) {
    // Anything that is not a bus falls back to master's slot, so the reference is always valid,
    // but writing through it with bus 5 or -1 changes the master volume.
    return impl_->user_volume[bus >= 0 && bus < kBusCount ? bus : kBusMaster];
}

float AudioSystem::BusLevel(std::int32_t bus) const {
    // The node pointers are null before BuildMixer and after Shutdown, so `ready` has to be
    // checked before one is used.
    if (!impl_->ready || bus < 0 || bus >= kBusCount) return 0.0f;
    return FilterLevel(impl_->buses[bus]);
}

AudioThreadStats AudioSystem::ThreadStats() const {
    // Each counter is loaded on its own while the device thread may be writing, so the copy can
    // mix values from two neighbouring callbacks.
    const ThreadCounters& c = Counters();
    AudioThreadStats stats;
    stats.callbacks = c.callbacks.load();
    stats.frames = c.frames.load();
    stats.load = c.load.load();
    stats.peak_load = c.peak_load.load();
    stats.max_gap = c.max_gap.load();
    stats.buffer_ms = c.buffer_ms.load();
    return stats;
}

float AudioSystem::ResetThreadPeaks() {
    ThreadCounters& c = Counters();
    c.max_gap.store(0.0f);
    // The exchange reads and clears the peak in one step, so a peak raised at that moment is
    // either returned or kept for the next call. The old longest gap is dropped; read ThreadStats
    // first if it is needed.
    return c.peak_load.exchange(0.0f);
}

} // namespace kx
