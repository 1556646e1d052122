// Sound files into voices. Sounds come from levels, mods and packs, so any file may be cut
// short, corrupt or not a sound at all: each ends in a playable sound or one warning.
//
// Decoded sounds are read whole by miniaudio's decoders into memory of our own and played from
// there. miniaudio's resource manager would do the same, but on a file it fails to load it reads
// its bookkeeping after freeing it, and it sizes the memory by the length a file claims before
// reading any of it; reading until the data ends has neither fault. Streams go through the
// resource manager, which reads them on its own thread.
#include <filesystem>

#include "audio/AudioImpl.h"
#include "core/Log.h"
#include "dist/Mods.h"

namespace kx {

namespace {

std::shared_ptr<const DecodedFrames> DecodeWhole(ma_engine& engine, const std::string& file) {
    ma_decoder_config config = SoundDecoderConfig(ma_engine_get_sample_rate(&engine));
    auto decoded = std::make_shared<DecodedFrames>();
    if (ma_decode_file(file.c_str(), &config, &decoded->count, &decoded->frames) != MA_SUCCESS) return nullptr;
    decoded->channels = config.channels;
    decoded->rate = config.sampleRate;
    if (decoded->channels == 0 || decoded->channels > MA_MAX_CHANNELS || decoded->rate == 0) return nullptr;
    return decoded;
}

// The voices already playing the file share what it decoded to.
std::shared_ptr<const DecodedFrames> Decoded(AudioSystem::Impl& s, const std::string& file) {
    std::weak_ptr<const DecodedFrames>& cached = s.decoded_files[file];
    if (auto frames = cached.lock()) return frames;
    auto frames = DecodeWhole(s.engine, file);
    if (frames) cached = frames;
    else s.decoded_files.erase(file);
    return frames;
}

bool InitDecoded(AudioSystem::Impl& s, Voice& voice, ma_sound& sound, const std::string& file) {
    auto frames = Decoded(s, file);
    if (!frames) return false;
    auto source = std::make_unique<DecodedSource>();
    if (ma_audio_buffer_ref_init(ma_format_f32, frames->channels, frames->frames, frames->count, &source->reader) !=
        MA_SUCCESS)
        return false;
    source->reader.sampleRate = frames->rate;
    source->frames = std::move(frames);
    if (ma_sound_init_from_data_source(&s.engine, &source->reader, MA_SOUND_FLAG_NO_DEFAULT_ATTACHMENT, nullptr,
                                       &sound) != MA_SUCCESS)
        return false;
    voice.decoded = std::move(source);
    return true;
}

// The decoders the resource manager's thread will use accept the file. (Opened through the
// file system layer like the streams are: miniaudio's own file-path opening frees a decoder it
// could not finish setting up twice, the second time through a wrong pointer.)
bool Decodable(ma_engine& engine, const std::string& file) {
    ma_decoder_config config = SoundDecoderConfig(ma_engine_get_sample_rate(&engine));
    ma_decoder decoder;
    if (ma_decoder_init_vfs(nullptr, file.c_str(), &config, &decoder) != MA_SUCCESS) return false;
    ma_decoder_uninit(&decoder);
    return true;
}

bool InitStreamed(AudioSystem::Impl& s, ma_sound& sound, const std::string& file) {
    // miniaudio's stream loader, failing on its own thread, would keep writing into its record of
    // the stream after handing the failure back (and leave that record to us): the file is
    // tried here first, so that the loader only meets files it can open.
    if (!Decodable(s.engine, file)) return false;
    return ma_sound_init_from_file(&s.engine, file.c_str(), MA_SOUND_FLAG_NO_DEFAULT_ATTACHMENT | MA_SOUND_FLAG_STREAM,
                                   nullptr, nullptr, &sound) == MA_SUCCESS;
}

} // namespace

DecodedFrames::~DecodedFrames() { ma_free(frames, nullptr); }
DecodedSource::~DecodedSource() { ma_audio_buffer_ref_uninit(&reader); }

void SoundDeleter::operator()(ma_sound* sound) const {
    ma_sound_uninit(sound);
    delete sound;
}

bool LoadSound(AudioSystem::Impl& s, Voice& voice, const std::string& path, bool stream) {
    std::filesystem::path file(std::u8string(path.begin(), path.end()));
    if (const Mods* mods = ActiveMods()) file = mods->Redirect(file);
    auto* sound = new ma_sound{};
    bool loaded = false;
    if (!path.empty())
        loaded = stream ? InitStreamed(s, *sound, file.string()) : InitDecoded(s, voice, *sound, file.string());
    if (!loaded) {
        delete sound;
        Log("warn ", "Could not load sound %s", path.c_str());
        return false;
    }
    voice.sound.reset(sound);
    return true;
}

} // namespace kx
