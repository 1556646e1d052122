// Sound files into voices. Sounds come from levels, mods and packs, so any file may be cut
// short, corrupt, not a sound at all, or not a file: a level may name /dev/zero or a pipe. Each
// ends in a playable sound or a warning, and no file is waited on.
//
// Every file miniaudio opens goes through SoundFiles: regular files of at most
// kMaxSoundFileBytes, opened without blocking. Decoded sounds are read whole by miniaudio's
// decoders, piece by piece into memory of our own, and played from there; what all decoded
// sounds hold at once is capped (a few kilobytes of FLAC silence can claim hours of samples).
// miniaudio's resource manager would decode the same way, but on a file it fails to load it
// reads its bookkeeping after freeing it, and it sizes the memory by the length a file claims
// before reading any of it. Streams go through the resource manager, which reads them on its own
// thread.
#include <algorithm>
#include <filesystem>
#include <new>
#include <optional>
#include <vector>

#include "audio/AudioImpl.h"
#include "base/Log.h"
#include "dist/Mods.h"
#include "platform/Platform.h"

namespace kx {

namespace {

// ---- the files miniaudio reads

struct SoundFile {
    platform::FileHandle handle = platform::kInvalidFile;
    std::uint64_t size = 0;
    std::uint64_t cursor = 0;
};

SoundFile* Of(ma_vfs_file file) { return static_cast<SoundFile*>(file); }

ma_result OpenSoundFile(ma_vfs*, const char* path, ma_uint32 mode, ma_vfs_file* out) {
    if (!path || !out) return MA_INVALID_ARGS;
    *out = nullptr;
    if ((mode & MA_OPEN_MODE_WRITE) != 0) return MA_ACCESS_DENIED;
    platform::ReadStatus status = platform::ReadStatus::Failed;
    const platform::FileHandle handle = platform::OpenRegularFileForRead(std::filesystem::path(path), &status);
    if (handle == platform::kInvalidFile)
        return status == platform::ReadStatus::Missing ? MA_DOES_NOT_EXIST
               : status == platform::ReadStatus::NotRegular ? MA_INVALID_FILE
                                                            : MA_ERROR;
    std::uint64_t size = 0;
    SoundFile* file = nullptr;
    if (!platform::FileSize(handle, size) || size > kMaxSoundFileBytes ||
        !(file = new (std::nothrow) SoundFile{handle, size, 0})) {
        platform::CloseFile(handle);
        return size > kMaxSoundFileBytes ? MA_TOO_BIG : MA_ERROR;
    }
    *out = file;
    return MA_SUCCESS;
}

ma_result OpenSoundFileWide(ma_vfs*, const wchar_t*, ma_uint32, ma_vfs_file*) { return MA_NOT_IMPLEMENTED; }

ma_result CloseSoundFile(ma_vfs*, ma_vfs_file file) {
    if (!file) return MA_INVALID_ARGS;
    platform::CloseFile(Of(file)->handle);
    delete Of(file);
    return MA_SUCCESS;
}

ma_result ReadSoundFile(ma_vfs*, ma_vfs_file file, void* out, size_t size, size_t* read) {
    if (read) *read = 0;
    if (!file || (!out && size > 0)) return MA_INVALID_ARGS;
    SoundFile& f = *Of(file);
    const std::uint64_t left = f.cursor < f.size ? f.size - f.cursor : 0;
    const size_t n = static_cast<size_t>(std::min<std::uint64_t>(size, left));
    if (n == 0) return size == 0 ? MA_SUCCESS : MA_AT_END;
    // The size is the one seen at opening: a file that shrinks since reads as damaged.
    if (!platform::ReadAt(f.handle, f.cursor, out, n)) return MA_IO_ERROR;
    f.cursor += n;
    if (read) *read = n;
    return MA_SUCCESS;
}

ma_result WriteSoundFile(ma_vfs*, ma_vfs_file, const void*, size_t, size_t* written) {
    if (written) *written = 0;
    return MA_ACCESS_DENIED;
}

ma_result SeekSoundFile(ma_vfs*, ma_vfs_file file, ma_int64 offset, ma_seek_origin origin) {
    if (!file) return MA_INVALID_ARGS;
    SoundFile& f = *Of(file);
    const ma_int64 base = origin == ma_seek_origin_current ? static_cast<ma_int64>(f.cursor)
                          : origin == ma_seek_origin_end   ? static_cast<ma_int64>(f.size)
                                                           : 0;
    if ((offset < 0 && base + offset < 0) || (offset > 0 && offset > INT64_MAX - base)) return MA_INVALID_ARGS;
    f.cursor = static_cast<std::uint64_t>(base + offset);
    return MA_SUCCESS;
}

ma_result TellSoundFile(ma_vfs*, ma_vfs_file file, ma_int64* cursor) {
    if (!file || !cursor) return MA_INVALID_ARGS;
    *cursor = static_cast<ma_int64>(Of(file)->cursor);
    return MA_SUCCESS;
}

ma_result SoundFileInfo(ma_vfs*, ma_vfs_file file, ma_file_info* info) {
    if (!file || !info) return MA_INVALID_ARGS;
    info->sizeInBytes = Of(file)->size;
    return MA_SUCCESS;
}

ma_vfs_callbacks g_soundFiles = {OpenSoundFile, OpenSoundFileWide, CloseSoundFile, ReadSoundFile,
                                 WriteSoundFile, SeekSoundFile,     TellSoundFile,  SoundFileInfo};

// Whether the file may be a sound, before any decoder sees it; `problem` says why not (empty
// for a file that isn't there, which needs no words beyond the warning's).
bool MayBeASound(const std::filesystem::path& file, std::string& problem) {
    platform::ReadStatus status = platform::ReadStatus::Failed;
    const platform::FileHandle handle = platform::OpenRegularFileForRead(file, &status);
    if (handle == platform::kInvalidFile) {
        if (status == platform::ReadStatus::NotRegular) problem = "not a regular file (a folder, a device or a pipe)";
        else if (status != platform::ReadStatus::Missing) problem = platform::ErrorText(platform::LastError());
        return false;
    }
    std::uint64_t size = 0;
    const bool sized = platform::FileSize(handle, size);
    platform::CloseFile(handle);
    if (!sized) problem = "its size can't be read";
    else if (size > kMaxSoundFileBytes) problem = "larger than the 1 GiB a sound file may be";
    return problem.empty();
}

// ---- decoding whole files

constexpr ma_uint64 kPieceFrames = 65536;

const char* const kNotASound = "not a sound the engine reads (WAV, FLAC, MP3 or Ogg Vorbis), or damaged";

// A decoder over a file (through SoundFiles), closed when it goes.
class FileDecoder {
public:
    FileDecoder(ma_engine& engine, const std::string& file) {
        const ma_decoder_config config = SoundDecoderConfig(ma_engine_get_sample_rate(&engine));
        open_ = ma_decoder_init_vfs(SoundFiles(), file.c_str(), &config, &decoder_) == MA_SUCCESS;
    }
    ~FileDecoder() {
        if (open_) ma_decoder_uninit(&decoder_);
    }
    FileDecoder(const FileDecoder&) = delete;
    FileDecoder& operator=(const FileDecoder&) = delete;
    bool Open() const { return open_; }
    ma_decoder& operator*() { return decoder_; }

private:
    ma_decoder decoder_{};
    bool open_ = false;
};

// The frames left in the decoder, read and dropped; counting stops past `most`.
ma_uint64 CountFrames(ma_decoder& decoder, ma_uint64 most) {
    std::vector<float> scratch(static_cast<size_t>(kPieceFrames) * decoder.outputChannels);
    ma_uint64 count = 0;
    while (count <= most) {
        ma_uint64 got = 0;
        const ma_result result = ma_decoder_read_pcm_frames(&decoder, scratch.data(), kPieceFrames, &got);
        count += got;
        if (result != MA_SUCCESS || got < kPieceFrames) break;
    }
    return count;
}

std::shared_ptr<const DecodedFrames> DecodeWhole(AudioSystem::Impl& s, const std::string& file, std::string& problem) {
    std::optional<FileDecoder> decoder(std::in_place, s.engine, file);
    if (!decoder->Open()) {
        problem = kNotASound;
        return nullptr;
    }
    auto decoded = std::make_shared<DecodedFrames>();
    decoded->channels = (**decoder).outputChannels;
    decoded->rate = (**decoder).outputSampleRate;
    if (decoded->channels == 0 || decoded->channels > MA_MAX_CHANNELS || decoded->rate == 0) {
        problem = kNotASound;
        return nullptr;
    }
    const std::uint64_t frameBytes = std::uint64_t(decoded->channels) * sizeof(float);
    const std::uint64_t held = s.decoded_bytes.load();
    const std::uint64_t room = (s.decoded_limit > held ? s.decoded_limit - held : 0) / frameBytes;
    auto tooBig = [&] {
        problem = "it decodes to more than the " + std::to_string(s.decoded_limit >> 20) +
                  " MiB of samples the level's decoded sounds may hold";
        return nullptr;
    };
    // The length a file states is checked first. One that states none is counted through, so
    // that a file that would pass the share is refused without being held; then it is read
    // again. What a file really holds is counted as it decodes, whatever it stated.
    ma_uint64 length = 0;
    if (ma_decoder_get_length_in_pcm_frames(&**decoder, &length) != MA_SUCCESS || length == 0) {
        length = CountFrames(**decoder, room);
        if (length > room) return tooBig();
        decoder.emplace(s.engine, file);
        if (!decoder->Open()) {
            problem = kNotASound;
            return nullptr;
        }
    }
    if (length > room) return tooBig();

    ma_uint64 capacity = 0, count = 0;
    for (;;) {
        if (count > room) return tooBig();
        if (count == capacity) {
            const ma_uint64 grown =
                std::min<ma_uint64>(std::max<ma_uint64>({capacity + capacity / 2, length + 1, kPieceFrames}), room + 1);
            void* frames = ma_realloc(decoded->frames, static_cast<size_t>(grown * frameBytes), nullptr);
            if (!frames) {
                problem = "there's no memory to decode it";
                return nullptr;
            }
            decoded->frames = frames;
            capacity = grown;
        }
        ma_uint64 got = 0;
        const ma_uint64 want = capacity - count;
        const ma_result result = ma_decoder_read_pcm_frames(
            &**decoder, static_cast<float*>(decoded->frames) + count * decoded->channels, want, &got);
        count += got;
        if (result != MA_SUCCESS || got < want) break;
    }
    if (count > room) return tooBig();
    if (count > 0 && count < capacity)
        if (void* fitted = ma_realloc(decoded->frames, static_cast<size_t>(count * frameBytes), nullptr))
            decoded->frames = fitted;
    decoded->count = count;
    decoded->bytes = count * frameBytes;
    decoded->held = &s.decoded_bytes;
    s.decoded_bytes += decoded->bytes;
    return decoded;
}

// The voices already playing the file share what it decoded to.
std::shared_ptr<const DecodedFrames> Decoded(AudioSystem::Impl& s, const std::string& file, std::string& problem) {
    std::weak_ptr<const DecodedFrames>& cached = s.decoded_files[file];
    if (auto frames = cached.lock()) return frames;
    auto frames = DecodeWhole(s, file, problem);
    if (frames) cached = frames;
    else s.decoded_files.erase(file);
    return frames;
}

bool InitDecoded(AudioSystem::Impl& s, Voice& voice, ma_sound& sound, const std::string& file, ma_uint32 flags,
                 std::string& problem) {
    auto frames = Decoded(s, file, problem);
    if (!frames) return false;
    auto source = std::make_unique<DecodedSource>();
    if (ma_audio_buffer_ref_init(ma_format_f32, frames->channels, frames->frames, frames->count, &source->reader) !=
        MA_SUCCESS)
        return false;
    source->reader.sampleRate = frames->rate;
    source->frames = std::move(frames);
    if (ma_sound_init_from_data_source(&s.engine, &source->reader, MA_SOUND_FLAG_NO_DEFAULT_ATTACHMENT | flags,
                                       nullptr, &sound) != MA_SUCCESS)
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
    if (ma_decoder_init_vfs(SoundFiles(), file.c_str(), &config, &decoder) != MA_SUCCESS) return false;
    ma_decoder_uninit(&decoder);
    return true;
}

bool InitStreamed(AudioSystem::Impl& s, ma_sound& sound, const std::string& file, ma_uint32 flags, std::string& problem) {
    // miniaudio's stream loader, failing on its own thread, would keep writing into its record of
    // the stream after handing the failure back (and leave that record to us): the file is
    // tried here first, so that the loader only meets files it can open.
    if (!Decodable(s.engine, file)) {
        problem = kNotASound;
        return false;
    }
    return ma_sound_init_from_file(&s.engine, file.c_str(),
                                   MA_SOUND_FLAG_NO_DEFAULT_ATTACHMENT | MA_SOUND_FLAG_STREAM | flags, nullptr, nullptr,
                                   &sound) == MA_SUCCESS;
}

} // namespace

ma_vfs* SoundFiles() { return &g_soundFiles; }

DecodedFrames::~DecodedFrames() {
    ma_free(frames, nullptr);
    if (held) *held -= bytes;
}
DecodedSource::~DecodedSource() { ma_audio_buffer_ref_uninit(&reader); }

void SoundDeleter::operator()(ma_sound* sound) const {
    ma_sound_uninit(sound);
    delete sound;
}

bool LoadSound(AudioSystem::Impl& s, Voice& voice, const std::string& path, bool stream, ma_uint32 flags) {
    std::filesystem::path file(std::u8string(path.begin(), path.end()));
    if (const Mods* mods = ActiveMods()) file = mods->Redirect(file);
    auto* sound = new ma_sound{};
    bool loaded = false;
    std::string problem;
    if (!path.empty() && MayBeASound(file, problem))
        loaded = stream ? InitStreamed(s, *sound, file.string(), flags, problem)
                        : InitDecoded(s, voice, *sound, file.string(), flags, problem);
    if (!loaded) {
        delete sound;
        if (!s.unloadable_paths.insert(path).second) return false;
        Log(LogLevel::Warn, "Could not load sound %s", path.c_str());
        if (!problem.empty()) Log(LogLevel::Warn, "Sound %s: %s", path.c_str(), problem.c_str());
        return false;
    }
    voice.sound.reset(sound);
    return true;
}

} // namespace kx
