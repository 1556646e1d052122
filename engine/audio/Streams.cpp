// Voice-chat streams: voices whose sound reads decoded speech from a jitter buffer that the main
// thread fills and the device thread drains.
#include <algorithm>
#include <cstring>

#include "audio/AudioImpl.h"

namespace kx {

namespace {

// SetStream turns seconds into ring frames with this rate and StreamBuffered turns frames back
// into seconds, so it must match the rate of the samples passed to WriteStream.
constexpr std::uint32_t kStreamRate = 48000;

// miniaudio hands back the address of `source.base` given to ma_sound_init_from_data_source, so
// this cast holds only while that base sits at the very start of PcmStreamSource.
PcmStreamSource& SourceOf(ma_data_source* data_source) { return *static_cast<PcmStreamSource*>(data_source); }

// ReadPcmStream pads with zeros whatever the ring lacks, so `out` is full and the whole of
// `frames` can be reported even when no speech has arrived.
ma_result OnStreamRead(ma_data_source* data_source, void* out, ma_uint64 frames, ma_uint64* read) {
    const ma_result result = ReadPcmStream(SourceOf(data_source), static_cast<float*>(out), frames);
    if (read) *read = frames;  // the source never ends
    return result;
}

ma_result OnStreamFormat(ma_data_source*, ma_format* format, ma_uint32* channels, ma_uint32* rate,
                         ma_channel* channel_map, size_t channel_map_capacity) {
    *format = ma_format_f32;
    *channels = 1;
    *rate = kStreamRate;
    if (channel_map && channel_map_capacity > 0) channel_map[0] = MA_CHANNEL_MONO;
    return MA_SUCCESS;
}

// Read and format only: no seeking, cursor, length or looping.
ma_data_source_vtable kStreamVtable = {OnStreamRead, nullptr, OnStreamFormat, nullptr, nullptr, nullptr, 0};

// Id 0 is what CreateStream returns on failure, so it finds nothing here and callers can pass it
// on unchecked.
const StreamVoice* FindStream(const AudioSystem::Impl& s, std::int32_t id) {
    if (id == 0) return nullptr;
    for (const auto& stream : s.streams)
        if (stream->id == id) return stream.get();
    return nullptr;
}

} // namespace

StreamParams::StreamParams() : entity(entt::null) {}

// Tears down from reader to storage: the sound pulls from the source, so it must be gone before
// the source and its ring are freed. `initialised` is still false when CreateStream gave up on the
// ring or the data source, and then there is nothing left to release here.
StreamVoice::~StreamVoice() {
    voice.sound.reset();
    voice.filter.reset();
    if (source.initialised) {
        ma_data_source_uninit(&source.base);
        ma_pcm_rb_uninit(&source.ring);
        source.initialised = false;
    }
}

// Device-thread side, with two states. While buffering it gives silence until `threshold` frames
// are waiting; then it copies from the ring until a read comes up short, which starts buffering
// again.
ma_result ReadPcmStream(PcmStreamSource& source, float* out, ma_uint64 frames) {
    ma_pcm_rb* ring = &source.ring;
    const std::uint32_t threshold = source.threshold.load(std::memory_order_relaxed);
    std::uint32_t available = ma_pcm_rb_available_read(ring);
    if (source.buffering.load() && available >= threshold) source.buffering.store(false);
    ma_uint64 copied = 0;
    if (!source.buffering.load()) {
        // Too much speech has piled up, so the oldest is skipped to bring the delay back. With a
        // threshold of 4800 and a cap of 14400, 15000 waiting frames lose 10200 and 4800 remain.
        if (available > source.cap.load(std::memory_order_relaxed)) {
            ma_pcm_rb_seek_read(ring, available - threshold);
            available = threshold;
        }
        // An acquired piece never crosses the ring's end, so a read that wraps round takes two
        // passes; a piece of 0 means the ring is empty.
        while (copied < frames) {
            ma_uint32 piece = static_cast<ma_uint32>(std::min<ma_uint64>(frames - copied, 0xFFFFFFFFu));
            void* data = nullptr;
            if (ma_pcm_rb_acquire_read(ring, &piece, &data) != MA_SUCCESS || piece == 0) break;
            std::memcpy(out + copied, data, piece * sizeof(float));
            ma_pcm_rb_commit_read(ring, piece);
            copied += piece;
        }
        if (copied < frames) source.buffering.store(true);  // ran dry: wait for the threshold again
    }
    // While buffering `copied` is still 0, so this silences the whole block.
    if (copied < frames) std::memset(out + copied, 0, (frames - copied) * sizeof(float));
    return MA_SUCCESS;
}

StreamVoice* FindStream(AudioSystem::Impl& s, std::int32_t id) {
    return const_cast<StreamVoice*>(FindStream(static_cast<const AudioSystem::Impl&>(s), id));
}

// Copies in until the ring is full and returns how much fitted; the tail that didn't fit is left
// to the caller. A ring takes one writing thread: the capture callback for the microphone, the
// caller of WriteStream for a stream.
std::uint32_t WriteMonoRing(ma_pcm_rb* ring, const float* samples, std::uint32_t count) {
    std::uint32_t written = 0;
    while (written < count) {
        ma_uint32 piece = count - written;
        void* data = nullptr;
        if (ma_pcm_rb_acquire_write(ring, &piece, &data) != MA_SUCCESS || piece == 0) break;
        std::memcpy(data, samples + written, piece * sizeof(float));
        ma_pcm_rb_commit_write(ring, piece);
        written += piece;
    }
    return written;
}

std::uint32_t WriteStream(AudioSystem::Impl& s, std::int32_t id, const float* samples, std::uint32_t count) {
    StreamVoice* stream = FindStream(s, id);
    if (!stream || !stream->source.initialised) return 0;
    return WriteMonoRing(&stream->source.ring, samples, count);
}

std::int32_t AudioSystem::CreateStream(std::int32_t bus) {
    Impl& s = *impl_;
    if (!s.ready) return 0;
    auto stream = std::make_unique<StreamVoice>();
    PcmStreamSource& source = stream->source;
    if (ma_pcm_rb_init_ex(ma_format_f32, 1, kStreamRingFrames, 1, 0, nullptr, nullptr, &source.ring) != MA_SUCCESS)
        return 0;
    ma_data_source_config config = ma_data_source_config_init();
    config.vtable = &kStreamVtable;
    if (ma_data_source_init(&config, &source.base) != MA_SUCCESS) {
        ma_pcm_rb_uninit(&source.ring);
        return 0;
    }
    // From here the destructor frees the ring and the data source, so the later early return needs
    // no cleanup of its own for them.
    source.initialised = true;

    Voice& v = stream->voice;
    v.sound.reset(new ma_sound{});
    if (ma_sound_init_from_data_source(&s.engine, &source.base,
                                       MA_SOUND_FLAG_NO_DEFAULT_ATTACHMENT | MA_SOUND_FLAG_NO_PITCH, nullptr,
                                       v.sound.get()) != MA_SUCCESS) {
        // The init failed, so there is no sound to uninitialise: release() steps round the
        // pointer's own deleter and only the memory is freed.
        delete v.sound.release();
        return 0;
    }
    // The master bus and numbers outside the range fall back to the voice bus.
    v.bus = bus > kBusMaster && bus < kBusCount ? bus : kBusVoice;
    v.spatial = true;
    v.doppler = 0.0f;
    v.filter.reset(CreateFilterNode(ma_engine_get_node_graph(&s.engine),
                                    static_cast<float>(ma_engine_get_sample_rate(&s.engine))));
    ma_sound* sound = v.sound.get();
    ma_sound_set_doppler_factor(sound, 0.0f);
    ma_sound_set_attenuation_model(sound, ma_attenuation_model_linear);
    RouteVoice(s, v);
    // Started once and left running: with an empty ring the source supplies silence, so speech can
    // begin at any time without another start.
    ma_sound_start(sound);

    stream->id = s.next_stream_id++;
    const std::int32_t id = stream->id;
    // The sound keeps the address of `source.base`. The list holds pointers, so the StreamVoice
    // stays where it is when the vector grows. SetStream looks the id up in this list and so has
    // to come after.
    s.streams.push_back(std::move(stream));
    SetStream(id, StreamParams{});
    return id;
}

void AudioSystem::SetStream(std::int32_t id, const StreamParams& params) {
    StreamVoice* stream = FindStream(*impl_, id);
    if (!stream) return;
    Voice& v = stream->voice;
    ma_sound* sound = v.sound.get();
    v.spatial = params.spatial;
    v.entity = params.entity;
    v.position = params.position;
    v.gain_factor = std::max(0.0f, params.volume);
    v.cutoff_limit = std::clamp(params.lowpass, 20.0f, 20000.0f);
    if (!(v.gain_factor >= 0.0f)) v.gain_factor = 0.0f;           // not a number
    // std::clamp passes NaN through, since comparisons with it are false; the negated test catches
    // it and opens the filter fully.
    if (!(v.cutoff_limit >= 20.0f)) v.cutoff_limit = 20000.0f;
    ma_sound_set_spatialization_enabled(sound, params.spatial ? MA_TRUE : MA_FALSE);
    if (params.spatial) {
        const float far = std::max(1.0f, params.range);
        ma_sound_set_max_distance(sound, far);
        // Keeps the near distance below the far one so the linear fade has a span: a range of 1
        // with a near of 5 gives 0.99.
        ma_sound_set_min_distance(sound, std::min(std::max(params.near, 0.1f), 0.99f * far));
        // A talker heard round a portal is placed by the per-frame update at its apparent position.
        if (!(v.route_mix > 0.0f)) ma_sound_set_position(sound, params.position.x, params.position.y, params.position.z);
    } else {
        // A flat voice drops what occlusion and portal routing left behind, or the old muffling
        // would stay on it; its filter is then set at once from the plain volume and lowpass.
        v.occluded = OcclusionState{};
        v.route_gain = 1.0f;
        v.route_cutoff = 20000.0f;
        v.route_mix = 0.0f;
        SetFilterGain(v.filter.get(), v.gain_factor);
        SetFilterCutoff(v.filter.get(), v.cutoff_limit);
    }
    const float delay = std::clamp(params.delay, 0.02f, 0.5f);
    // A delay of 0.1 s gives a threshold of 4800 frames and a cap of 14400, 0.2 s above it. NaN
    // survives the clamp, fails the comparison and becomes 0.06 s.
    const auto threshold = static_cast<std::uint32_t>((delay >= 0.02f ? delay : 0.06f) * float(kStreamRate));
    stream->source.threshold.store(threshold);
    stream->source.cap.store(threshold + 9600);
}

// Erasing the entry runs StreamVoice's destructor, which does the teardown; an unknown id changes
// nothing.
void AudioSystem::RemoveStream(std::int32_t id) {
    std::erase_if(impl_->streams, [id](const std::unique_ptr<StreamVoice>& stream) { return stream->id == id; });
}

float AudioSystem::StreamLevel(std::int32_t id) const {
    const StreamVoice* stream = FindStream(*impl_, id);
    return stream ? FilterLevel(stream->voice.filter.get()) : 0.0f;
}

OcclusionState AudioSystem::StreamOcclusion(std::int32_t id) const {
    const StreamVoice* stream = FindStream(*impl_, id);
    return stream ? stream->voice.occluded : OcclusionState{};
}

// Seconds of speech waiting, so 4800 frames read as 0.1. The device thread keeps draining, so the
// figure is a snapshot. The const_cast is there because miniaudio's query takes a mutable ring.
float AudioSystem::StreamBuffered(std::int32_t id) const {
    StreamVoice* stream = const_cast<StreamVoice*>(FindStream(*impl_, id));
    if (!stream || !stream->source.initialised) return 0.0f;
    return float(ma_pcm_rb_available_read(&stream->source.ring)) / float(kStreamRate);
}

} // namespace kx
